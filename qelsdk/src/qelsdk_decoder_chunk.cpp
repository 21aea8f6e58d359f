/*
 * UTF-8 chunk production: the one call through which the message lexer reads
 * message text. Each call hands out the next chunk of the current unit into
 * the caller's buffer: header blocks raw, bodies transfer-decoded and
 * converted to UTF-8, envelope fields with their white space normalised and
 * header fields with encoded words decoded (qelsdk_decoder_rfc2047.cpp).
 *
 * The call also feeds the body callbacks and the body buffer, stops at
 * multipart boundaries, enforces the message size limit and keeps the
 * unconsumed input between the host's chunks (inbuf). The end of a unit is
 * found first and the pending output drained before the end is reported;
 * every body, field and envelope field ends with a line feed.
 */
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

// Outcome of one path run over inbuf.
struct PathResult {
  int code = QELSDK_EDEC_OK;
  unsigned consumed = 0;
  unsigned produced = 0;
};

bool IsTextUnit(int part) {
  return part == BODY_INACT || part == FIELD_INACT || part == ENVFIELD_INACT;
}

// Records a boundary line found at a line start.
int CheckBoundary(qelsdk_decoder *d, const char *p, const char *end, const char **lf) {
  mp_item *item = nullptr;
  int closing = 0;
  int r = qelsdk_decode_check_boundary(d, p, end, &item, &closing, lf);
  if (r == QELSDK_DEC_BOUND_YES) {
    d->mpstack.mproot = item;
    d->flags &= ~DEC_BOF;
    if (closing) d->flags |= DEC_EPILOGUE;
  }
  return r;
}

// Header block: raw text, scanned line by line for boundary lines and the
// empty line while a multipart is open.
PathResult HeaderPath(qelsdk_decoder *d, char *out, unsigned size) {
  PathResult res;
  const unsigned full = d->inbuf_len - d->read;
  const char *p = d->inbuf + d->read;
  const char *pend = p + full;
  const bool skip = (d->flags & DEC_SKIP_PART) != 0;
  // Only `size` bytes fit the output; a skipped header writes nothing, so
  // all of it is considered. Boundary lines are decided on all the input.
  const unsigned limit = (!skip && full > size) ? size : full;
  unsigned take = full;
  if (d->mpstack.mproot != nullptr && !(d->flags & DEC_HDR_BODY) && full > 0) {
    const char *lf = nullptr;
    take = 0;
    bool done = false;
    if (d->flags & DEC_BOF) {
      int r = CheckBoundary(d, p, pend, &lf);
      if (r == QELSDK_DEC_BOUND_UNDECIDED) {
        res.code = QELSDK_EDEC_NO_INPUT;
        done = true;
      } else if (r == QELSDK_DEC_BOUND_YES) {
        d->next_part = const_cast<char *>(lf);
        res.code = QELSDK_EDEC_BOUNDARY;
        done = true;
      } else {
        d->flags &= ~DEC_BOF;
      }
    }
    while (!done) {
      const char *nl = static_cast<const char *>(std::memchr(p + take, '\n', full - take));
      if (nl == nullptr) {
        take = full;
        break;
      }
      const unsigned at = static_cast<unsigned>(nl - p);
      if (at >= limit) {
        take = limit;
        break;
      }
      if (nl + 1 == pend) {
        // The next line start cannot be decided yet.
        take = at;
        res.code = QELSDK_EDEC_NO_INPUT;
        break;
      }
      if (!skip && nl[1] == '\r' && nl + 2 == pend) {
        // A carriage return after the line feed may begin the empty line
        // of a CRLF header: undecided until the byte after it arrives, so
        // that the block is cut at the same place whatever the pieces.
        take = at;
        res.code = QELSDK_EDEC_NO_INPUT;
        break;
      }
      if ((nl[1] == '\n' || (nl[1] == '\r' && nl[2] == '\n')) && !skip) {
        // The header's empty line ("\n\n" or "\n\r\n", where the lexer
        // finds the body's start too): the rest passes unchanged. Left to
        // the line scan, a CRLF header's body would be searched for
        // boundary lines as long as it came with the header, so a boundary
        // line in it could end the header unit, and make another multipart
        // the root, only when the message came in large enough pieces.
        d->flags |= DEC_HDR_BODY;
        take = full;
        break;
      }
      // A skipped block keeps looking for its boundary past empty lines, as
      // it does when the text after them arrives in a later chunk.
      int r = CheckBoundary(d, nl + 1, pend, &lf);
      if (r == QELSDK_DEC_BOUND_UNDECIDED) {
        take = at;
        res.code = QELSDK_EDEC_NO_INPUT;
        break;
      }
      if (r == QELSDK_DEC_BOUND_YES) {
        take = at + 1;
        d->next_part = const_cast<char *>(lf);
        res.code = QELSDK_EDEC_BOUNDARY;
        break;
      }
      take = at + 1;
    }
  }
  if (take > limit) {
    take = limit;
    res.code = QELSDK_EDEC_NO_OUTPUT;
  }
  res.consumed = take;
  if (!skip) {
    std::memcpy(out, p, take);
    res.produced = take;
  }
  return res;
}

// Envelope field: unfolded, runs of white space become one blank, line ends
// are dropped.
PathResult EnvFieldPath(qelsdk_decoder *d, char *out, unsigned size) {
  PathResult res;
  const char *p = d->inbuf + d->read;
  const char *bufend = d->inbuf + d->inbuf_len;
  // End of the field: a line feed followed by something other than TAB or
  // blank (a fold continues the field).
  const char *fend = bufend;
  bool end_known = d->next_part != nullptr;
  if (end_known) {
    fend = d->next_part;
  } else {
    for (const char *q = p; q < bufend; ++q) {
      if (*q != '\n') continue;
      if (q + 1 == bufend) {
        fend = q;  // undecided: stop before the line feed
        break;
      }
      if (q[1] != '\t' && q[1] != ' ') {
        d->next_part = const_cast<char *>(q);
        d->flags |= DEC_LOCK;
        end_known = true;
        fend = q;
        break;
      }
    }
  }
  if (fend < p) fend = p;
  unsigned o = 0;
  const char *q = p;
  bool out_full = false;
  for (; q < fend; ++q) {
    const char c = *q;
    if (c == '\t' || c == ' ') {
      d->flags |= DEC_RFC2047_SPACE;
      continue;
    }
    if (c == '\r' || c == '\n') continue;
    const unsigned need = (d->flags & DEC_RFC2047_SPACE) ? 2u : 1u;
    if (o + need > size) {
      out_full = true;
      break;
    }
    if (d->flags & DEC_RFC2047_SPACE) {
      out[o++] = ' ';
      d->flags &= ~DEC_RFC2047_SPACE;
    }
    out[o++] = c;
    d->rfc2047_lastobj = QELSDK_RFC2047_OBJ_NENCODED;
  }
  res.consumed = static_cast<unsigned>(q - p);
  if (out_full) {
    res.code = QELSDK_EDEC_NO_OUTPUT;
  } else {
    res.code = end_known ? QELSDK_EDEC_OK : QELSDK_EDEC_NO_INPUT;
    if (end_known && (d->flags & DEC_LOCK)) {
      if (d->flags & DEC_RFC2047_SPACE) {
        if (o < size) {
          out[o++] = ' ';
        } else {
          res.code = QELSDK_EDEC_NO_OUTPUT;
        }
      }
      if (res.code != QELSDK_EDEC_NO_OUTPUT) d->flags &= ~(DEC_LOCK | DEC_RFC2047_SPACE);
    }
    if (d->next_part != nullptr && !(d->flags & DEC_LOCK)) res.code = QELSDK_EDEC_BOUNDARY;
  }
  res.produced = o;
  if (o > 0 && (d->flags & DEC_ENVFIELD_CHUNK_CB)) {
    if (scanner_envfield_chunk_callback(d->scanninfo, out, static_cast<int>(o)) != 0)
      res.code = QELSDK_EDEC_EXTERNAL;
  }
  return res;
}

// Skip scan of a body after a decoding error or Base64 padding: consumes the
// available input without output, looking only for a boundary line.
// Returns true when the scan stopped (boundary found or undecidable).
bool SkipScan(qelsdk_decoder *d, const char *p, unsigned avail, unsigned *consumed) {
  if (d->mpstack.mproot == nullptr) {
    *consumed = avail;
    return false;
  }
  const char *end = p + avail;
  const char *lf = nullptr;
  const char *q = p;
  if (d->flags & DEC_BOF) {
    int r = CheckBoundary(d, q, end, &lf);
    if (r == QELSDK_DEC_BOUND_UNDECIDED) {
      *consumed = 0;
      return true;
    }
    d->flags &= ~DEC_BOF;
    if (r == QELSDK_DEC_BOUND_YES) {
      d->flags &= ~DEC_BASE64_PAD;
      d->flags |= DEC_LOCK;
      d->next_part = const_cast<char *>(lf);
      *consumed = static_cast<unsigned>(lf - p);
      return true;
    }
  }
  while (q < end) {
    const char *nl = static_cast<const char *>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
    if (nl == nullptr) {
      q = end;
      break;
    }
    int r = CheckBoundary(d, nl + 1, end, &lf);
    if (r == QELSDK_DEC_BOUND_UNDECIDED) {
      *consumed = static_cast<unsigned>(nl - p);
      return true;
    }
    if (r == QELSDK_DEC_BOUND_YES) {
      d->flags &= ~DEC_BASE64_PAD;
      d->flags |= DEC_LOCK;
      d->next_part = const_cast<char *>(lf);
      *consumed = static_cast<unsigned>(lf - p);
      return true;
    }
    q = nl + 1;
  }
  *consumed = static_cast<unsigned>(q - p);
  return false;
}

bool MessageComplete(const qelsdk_decoder *d) {
  return (d->flags & DEC_MSG_TERMINATED) && d->inrest == 0;
}

// Part body: transfer decoding into convbuf, body buffer and callbacks, then
// conversion into the caller's buffer.
PathResult BodyPath(qelsdk_decoder *d, char *out, unsigned size) {
  PathResult res;
  const unsigned avail = (d->flags & DEC_LOCK) ? 0 : d->inbuf_len - d->read;
  const char *p = d->inbuf + d->read;
  mp_item *top = d->mpstack.stack;
  qel_scanner *s = d->scanninfo;
  const uint32_t cb_mask = DEC_BODY_CB | DEC_BODY_CHUNK_CB | DEC_BODY_UTF8CHUNK_CB;
  int encoding = top ? top->encoding : 0;
  if ((d->flags & DEC_SKIP_PART) && !(d->flags & DEC_FILTER_PART) && !(d->flags & cb_mask))
    encoding = 0;
  const char *charset = top ? top->converter.charset : nullptr;

  unsigned consumed = 0;
  unsigned o = 0;
  bool input_done = false;
  int code = QELSDK_EDEC_OK;

  while (((!input_done && consumed < avail) || d->convbuf_len > 0) && o < size) {
    const unsigned before = d->convbuf_len;
    if (!input_done && consumed < avail) {
      const bool skipping =
          (d->flags & DEC_ERR_SKIP_PART) || ((d->flags & DEC_BASE64_PAD) && encoding != 0 &&
                                             encoding != THEQUOTEDP);
      if (!skipping) {
        const unsigned room = QELSDK_DEC_CONVBUF_SIZE - d->convbuf_len;
        const unsigned n = (avail - consumed) < room ? (avail - consumed) : room;
        if (n > 0) {
          const char *next = nullptr;
          unsigned rd = 0, wr = 0;
          int r = email_decode(d, encoding, p + consumed, n, d->convbuf + d->convbuf_len, &next,
                               &rd, &wr);
          consumed += rd;
          d->convbuf_len += wr;
          switch (r) {
            case QELSDK_EDEC_OK:
              break;
            case QELSDK_EDEC_BOUNDARY:
              input_done = true;
              if (next != nullptr) {
                d->flags |= DEC_LOCK;
                d->next_part = const_cast<char *>(next);
              } else {
                code = QELSDK_EDEC_NO_INPUT;
              }
              break;
            case QELSDK_EDEC_NO_INPUT:
              input_done = true;
              code = QELSDK_EDEC_NO_INPUT;
              // At the end of the message a Base64 quantum that lacks symbols
              // still yields the bytes its symbols carry.
              if (MessageComplete(d) && encoding != 0 && encoding != THEQUOTEDP) {
                const char *q = p + consumed;
                const char *stop = q;
                const char *end = p + avail;
                while (stop < end && *stop != '\n') ++stop;
                const unsigned room2 = QELSDK_DEC_CONVBUF_SIZE - d->convbuf_len;
                if (room2 >= 3) {
                  d->convbuf_len += email_decode_base64_tail(
                      q, static_cast<unsigned>(stop - q), d->convbuf + d->convbuf_len);
                  consumed = static_cast<unsigned>(stop - p);
                }
              }
              break;
            case QELSDK_EDEC_BASE64PAD:
            case QELSDK_EDEC_BASE64INV:
            case QELSDK_EDEC_QTPRINV:
              qelsdk_decode_report_error(d, charset, static_cast<unsigned>(encoding), r);
              if (r != QELSDK_EDEC_BASE64PAD) d->flags |= DEC_ERR_SKIP_PART;
              break;
            default:
              qelsdk_decode_report_error(d, charset, static_cast<unsigned>(encoding), r);
              d->flags |= DEC_ERR_SKIP_PART;
              break;
          }
        }
      }
      const bool skip_now = (d->flags & DEC_ERR_SKIP_PART) ||
                            ((d->flags & DEC_BASE64_PAD) && encoding != 0 && encoding != THEQUOTEDP);
      if (skip_now && !input_done && consumed < avail) {
        unsigned c = 0;
        if (SkipScan(d, p + consumed, avail - consumed, &c)) {
          input_done = true;
          if (d->next_part == nullptr) code = QELSDK_EDEC_NO_INPUT;
        }
        consumed += c;
      }
    }
    const unsigned newly = d->convbuf_len - before;
    const char *fresh = d->convbuf + before;
    if (newly > 0) {
      if ((d->flags & DEC_BODY_CB) || (d->flags & DEC_FILTER_PART)) {
        if (qelsdk_decode_body_buffer_append(d, fresh, newly) != QELSDK_EDEC_OK) {
          qelsdk_decode_report_error(d, charset, static_cast<unsigned>(encoding),
                                     QELSDK_EDEC_NOMEMORY);
          res.consumed = consumed;
          res.produced = o;
          res.code = QELSDK_EDEC_NOMEMORY;
          return res;
        }
      }
      if (d->flags & DEC_BODY_CHUNK_CB) {
        int cr = scanner_body_chunk_callback(s, fresh, static_cast<int>(newly));
        if (cr != 0) {
          QELSDK_INFO(__FILE__, __func__, __LINE__,
                      "scanner_body_chunk_callback() returned an error, code: %d", cr);
          qelsdk_decode_report_error(d, charset, static_cast<unsigned>(encoding),
                                     QELSDK_EDEC_EXTERNAL);
          res.consumed = consumed;
          res.produced = o;
          res.code = QELSDK_EDEC_EXTERNAL;
          return res;
        }
      }
      if ((d->flags & DEC_SKIP_PART) && s != nullptr && s->skip_part == 1 &&
          (d->flags & DEC_BODY_UTF8CHUNK_CB)) {
        int cr = scanner_body_utf8chunk_callback(s, fresh, static_cast<int>(newly));
        if (cr != 0)
          QELSDK_INFO(__FILE__, __func__, __LINE__,
                      "scanner_body_utf8chunk_callback() returned an error, code: %d", cr);
      }
    }
    if (d->flags & (DEC_SKIP_PART | DEC_FILTER_PART)) {
      d->convbuf_len = 0;
      if (newly == 0 && (input_done || consumed >= avail)) break;
      continue;
    }
    if (d->convbuf_len == 0) {
      if (input_done || consumed >= avail) break;
      continue;
    }
    size_t rd = 0, wr = 0;
    mp_iconv_scan *cd = (top != nullptr && !(d->flags & DEC_NOICONV)) ? &top->converter : nullptr;
    size_t conv_len = d->convbuf_len;
    const bool last_text = (d->flags & (DEC_LOCK | DEC_LIMLOCK)) ||
                           (MessageComplete(d) && (input_done || consumed >= avail));
    // A UTF-7 converter is handed whole lines: a line feed ends every
    // Base64 run, so the text converts the same however it was cut.
    if (!last_text && qelsdk_iconv_converts_whole_lines(cd)) {
      const void *lf = memrchr(d->convbuf, '\n', d->convbuf_len);
      if (lf != nullptr) {
        conv_len = static_cast<size_t>(static_cast<const char *>(lf) - d->convbuf) + 1;
      } else if (d->convbuf_len < QELSDK_DEC_CONVBUF_SIZE) {
        // The line goes on in input not decoded yet.
        if (input_done || consumed >= avail) {
          code = QELSDK_EDEC_NO_INPUT;
          break;
        }
        continue;
      }
    }
    int r = qelsdk_iconv_decode(cd, d->convbuf, conv_len, out + o, size - o, &rd, &wr);
    if (wr > 0 && (d->flags & DEC_BODY_UTF8CHUNK_CB)) {
      int cr = scanner_body_utf8chunk_callback(s, out + o, static_cast<int>(wr));
      if (cr != 0)
        QELSDK_INFO(__FILE__, __func__, __LINE__,
                    "scanner_body_utf8chunk_callback() returned an error, code: %d", cr);
    }
    o += static_cast<unsigned>(wr);
    if (rd > 0) {
      // Usually all of it was converted: nothing to move.
      if (rd < d->convbuf_len) std::memmove(d->convbuf, d->convbuf + rd, d->convbuf_len - rd);
      d->convbuf_len -= static_cast<unsigned>(rd);
    }
    if (r != QELSDK_EDEC_OK) {
      // Every conversion code is reported as it happens: -1 when the
      // caller's buffer is full, -4 when a multi-byte sequence is cut at the
      // end of the pending bytes, -3 when the converter fails. Reporting
      // changes nothing in the text handed out, which stays the same for any
      // chunking of the input.
      qelsdk_decode_report_error(d, charset, static_cast<unsigned>(encoding), r);
      if (r == QELSDK_EDEC_NO_OUTPUT) {
        code = QELSDK_EDEC_NO_OUTPUT;
      } else if (r == QELSDK_EDEC_NO_INPUT) {
        // The cut sequence is completed by the next decoded bytes, unless
        // the part has ended.
        if (d->flags & DEC_LOCK) {
          d->convbuf_len = 0;
        } else if (input_done || consumed >= avail) {
          code = QELSDK_EDEC_NO_INPUT;
        } else if (rd == 0 && d->convbuf_len >= QELSDK_DEC_CONVBUF_SIZE) {
          // No room left for the bytes that would complete the sequence:
          // the converter cannot progress, so the part is given up.
          d->convbuf_len = 0;
          d->flags |= DEC_ERR_SKIP_PART;
        } else {
          continue;  // more decoded bytes complete the sequence
        }
      } else {
        d->convbuf_len = 0;
        d->flags |= DEC_ERR_SKIP_PART;
      }
      break;
    }
  }
  if ((d->flags & DEC_LOCK) && d->convbuf_len == 0) d->flags &= ~DEC_LOCK;
  if (d->next_part != nullptr && !(d->flags & DEC_LOCK)) code = QELSDK_EDEC_BOUNDARY;
  if (code == QELSDK_EDEC_OK && o >= size && (d->convbuf_len > 0 || consumed < avail))
    code = QELSDK_EDEC_NO_OUTPUT;
  res.code = code;
  res.consumed = consumed;
  res.produced = o;
  return res;
}

}  // namespace

extern "C" int qelsdk_decode_next_utf8_chunk(qelsdk_decoder *d, char *out, unsigned size,
                                             unsigned *result) {
  if (result) *result = 0;
  if (d == nullptr || result == nullptr || (out == nullptr && size > 0))
    return QELSDK_EDEC_INVPARAM;
  if (size == 0) return QELSDK_EDEC_NO_OUTPUT;
  qel_scanner *s = d->scanninfo;
  const unsigned limit = d->qelsdk ? static_cast<unsigned>(d->qelsdk->msg_limit) : 0;
  int recoverable_errors = 0;

  for (;;) {
    const bool text_unit = IsTextUnit(d->act_msg_part);
    // 2. Pending end of the unit.
    if (d->next_part != nullptr && !(d->flags & DEC_LOCK)) {
      if (text_unit && !(d->flags & DEC_NEWLINE_WRITTEN)) {
        out[0] = '\n';
        d->flags |= DEC_NEWLINE_WRITTEN;
        *result = 1;
        return QELSDK_EDEC_OK;
      }
      return QELSDK_EDEC_BOUNDARY;
    }
    // 3. Drop the consumed front of inbuf (next_part must stay valid while
    // an end is recorded).
    if (d->next_part == nullptr && d->read > 0) {
      const unsigned rest = d->inbuf_len > d->read ? d->inbuf_len - d->read : 0;
      if (rest > 0) std::memmove(d->inbuf, d->inbuf + d->read, rest);
      d->inbuf_len = rest;
      d->read = 0;
      d->written = 0;
    }
    // 4. Refill from the host's chunk, within the message size limit.
    unsigned take = d->inrest;
    const unsigned space = QELSDK_DEC_INBUF_SIZE - d->inbuf_len;
    if (take > space) take = space;
    if (limit != 0 && s != nullptr) {
      if (d->flags & DEC_LIMLOCK) {
        take = 0;
      } else if (s->msg_read >= limit) {
        d->flags |= DEC_LIMLOCK;
        take = 0;
      } else if (static_cast<uint64_t>(s->msg_read) + take >= limit) {
        d->flags |= DEC_LIMLOCK;
        take = limit - s->msg_read;
      }
    }
    if (take > 0) {
      std::memcpy(d->inbuf + d->inbuf_len, d->inpos, take);
      d->inpos += take;
      d->inrest -= take;
      d->inbuf_len += take;
      if (s != nullptr) s->msg_read += take;
    }
    // 5. Run the path of the current unit.
    PathResult pr;
    switch (d->act_msg_part) {
      case BODY_INACT:
        pr = BodyPath(d, out, size);
        break;
      case FIELD_INACT: {
        unsigned c = 0, w = 0;
        pr.code = qelsdk_decode_field_path(d, out, size, &c, &w);
        pr.consumed = c;
        pr.produced = w;
        break;
      }
      case ENVFIELD_INACT:
        pr = EnvFieldPath(d, out, size);
        break;
      default:
        pr = HeaderPath(d, out, size);
        break;
    }
    d->read += pr.consumed;
    d->written = pr.produced;
    // 6. Output produced.
    if (pr.produced > 0) {
      *result = pr.produced;
      if (text_unit) {
        if (out[pr.produced - 1] == '\n')
          d->flags |= DEC_NEWLINE_WRITTEN;
        else
          d->flags &= ~DEC_NEWLINE_WRITTEN;
      }
      return QELSDK_EDEC_OK;
    }
    // 7. Nothing produced: a finished unit still ends with a line feed.
    if (text_unit && !(d->flags & DEC_NEWLINE_WRITTEN)) {
      const bool unit_ended = d->next_part != nullptr && !(d->flags & DEC_LOCK);
      const bool msg_done = MessageComplete(d) && d->read >= d->inbuf_len &&
                            (pr.code == QELSDK_EDEC_OK || pr.code == QELSDK_EDEC_NO_INPUT);
      if (unit_ended || msg_done) {
        out[0] = '\n';
        d->flags |= DEC_NEWLINE_WRITTEN;
        d->written = 1;
        *result = 1;
        return QELSDK_EDEC_OK;
      }
    }
    // 8. Codes.
    switch (pr.code) {
      case QELSDK_EDEC_OK:
      case QELSDK_EDEC_NO_INPUT:
        if (pr.consumed != 0) {
          recoverable_errors = 0;
          continue;
        }
        if (MessageComplete(d)) {
          // Bytes held back at the end of the message are dropped; the unit
          // still ends with a line feed.
          d->inbuf_len = 0;
          d->read = 0;
          d->written = 0;
          d->convbuf_len = 0;
          d->mpstack.mproot = nullptr;
          if (text_unit && !(d->flags & DEC_NEWLINE_WRITTEN)) {
            out[0] = '\n';
            d->flags |= DEC_NEWLINE_WRITTEN;
            d->written = 1;
            *result = 1;
            return QELSDK_EDEC_OK;
          }
          return QELSDK_EDEC_NO_INPUT;
        }
        if (d->flags & DEC_LIMLOCK) return QELSDK_EDEC_LIMIT;
        if (d->inrest > QELSDK_DEC_INBUF_SIZE - d->inbuf_len) {
          QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_EDEC_NO_INPUT,
                       "Decoder: not enough space to save chunk rest, error code: %d.",
                       pr.code);
          return QELSDK_EDEC_INTERNAL;
        }
        if (d->inrest > 0) {
          std::memcpy(d->inbuf + d->inbuf_len, d->inpos, d->inrest);
          d->inbuf_len += d->inrest;
          if (s != nullptr) s->msg_read += d->inrest;
          d->inpos += d->inrest;
          d->inrest = 0;
        }
        return QELSDK_EDEC_NO_INPUT;
      case QELSDK_EDEC_NO_OUTPUT:
      case QELSDK_EDEC_INTERNAL:
      case QELSDK_EDEC_EXTERNAL:
      case QELSDK_EDEC_NOMEMORY:
        return pr.code;
      case QELSDK_EDEC_BOUNDARY:
        if (d->next_part == nullptr) qelsdk_assert_log(__FILE__, __func__, __LINE__, "decoder->next_part");
        return pr.code;
      default:
        if (pr.code < QELSDK_EDEC_FORMERR || pr.code > 0) {
          QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, pr.code, "Decoder: strange error code");
          return QELSDK_EDEC_INTERNAL;
        }
        if (pr.consumed != 0) recoverable_errors = 0;
        if (++recoverable_errors > 1) {
          QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, pr.code,
                       "Decoder: unable to handle error, error code: %d.", pr.code);
          return QELSDK_EDEC_INTERNAL;
        }
        continue;
    }
  }
}
