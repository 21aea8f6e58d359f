/*
 * Header fields with MIME encoded words (RFC 2047: =?charset?B?text?= and
 * =?charset?Q?text?=). The field is unfolded, runs of white space become one
 * blank (white space between two encoded words is dropped, RFC 2047 6.2),
 * and encoded words are decoded and converted to UTF-8. All state survives
 * between calls, so a word may be split across host chunks.
 *
 * Broken words (charset name too long, bad encoding letter, missing "?",
 * converter failure, decoding that yields nothing) are skipped up to their
 * "?=" and reported through the decode-error callback; the rest of the field
 * is decoded normally.
 */
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

constexpr unsigned kMaxCharsetName = QELSDK_DEC_CHARSET_SIZE - 1;

inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Bytes of a field's plain text that go out as they are: all but white
// space, line ends and the "=" that may open an encoded word.
struct OrdinaryTable {
  bool v[256];
};
constexpr OrdinaryTable MakeOrdinaryTable() {
  OrdinaryTable t{};
  for (int c = 0; c < 256; ++c) t.v[c] = true;
  constexpr char kStops[] = {'\t', ' ', '\r', '\n', '='};
  for (char c : kStops) t.v[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr OrdinaryTable kOrdinary = MakeOrdinaryTable();

// End of the field starting at p in [p, bufend): the line feed that is not
// followed by TAB or blank (recorded in the decoder as the unit's end), or,
// with that not known yet, a line feed at the very end (undecided) or
// bufend.
const char *FieldEnd(qelsdk_decoder *d, const char *p, const char *bufend) {
  const char *q = p;
  while (q < bufend) {
    q = static_cast<const char *>(std::memchr(q, '\n', static_cast<size_t>(bufend - q)));
    if (q == nullptr) return bufend;
    if (q + 1 == bufend) return q;
    if (q[1] != '\t' && q[1] != ' ') {
      d->next_part = const_cast<char *>(q);
      d->flags |= DEC_LOCK;
      return q;
    }
    ++q;
  }
  return bufend;
}

}  // namespace

extern "C" void qelsdk_rfc2047_reset_state(qelsdk_decoder *d) {
  if (d == nullptr) return;
  d->rfc2047_state = RFC2047_START;
  qelsdk_iconv_unlock_utf8(d->qelsdk, &d->rfc2047_iconv, &d->cached_iconv);
  std::memset(&d->rfc2047_iconv, 0, sizeof(d->rfc2047_iconv));
  std::memset(d->rfc2047_charset, 0, sizeof(d->rfc2047_charset));
  d->rfc2047_charset_len = 0;
  d->rfc2047_encoding = 0;
  d->convbuf_len = 0;
  d->flags &= ~(DEC_BASE64_PAD | DEC_ERR_SKIP_PART | DEC_RFC2047_PIECES);
  if (d->flags & DEC_BOF) {
    d->flags &= ~(DEC_BOF | DEC_RFC2047_SPACE);
    d->rfc2047_lastobj = QELSDK_RFC2047_OBJ_NOTHING;
  }
}

// Closing "?=" search of the current word (contract in the header).
extern "C" int qelsdk_rfc2047_endsearch(qelsdk_decoder *d, const char **pos, const char *end,
                                        int skip) {
  const char *q = *pos;
  while (q < end) {
    if (*q != '?') {
      ++q;
      continue;
    }
    if (q + 1 >= end) break;  // a "?" at the end: "=" may follow
    if (q[1] == '=' && (!skip || d->rfc2047_state >= RFC2047_DECODING)) {
      if (!skip) {
        *pos = q;
        return QELSDK_EDEC_OK;
      }
      qelsdk_rfc2047_reset_state(d);
      *pos = q + 2;
      return QELSDK_EDEC_OK;
    }
    if (skip && d->rfc2047_state < RFC2047_DECODING) ++d->rfc2047_state;
    ++q;
  }
  *pos = q;
  if (d->flags & DEC_LOCK) {
    if (skip) *pos = end;
    return QELSDK_EDEC_OK;
  }
  if (skip) d->flags |= DEC_ERR_SKIP_PART;
  return QELSDK_EDEC_NO_INPUT;
}

namespace {

class FieldWriter {
 public:
  FieldWriter(qelsdk_decoder *d, char *out, unsigned size) : d_(d), out_(out), size_(size) {}

  unsigned produced() const { return o_; }
  unsigned room() const { return size_ - o_; }
  // Whether decoded text went out (only that may hold line ends).
  bool decoded() const { return decoded_; }

  // Plain text bytes from q on while they are ordinary (see kOrdinary), as
  // Plain writes them; returns the position of the first byte not taken.
  // Stops early, with *full set, when the output cannot take the next one.
  const char *PlainRun(const char *q, const char *end, bool *full) {
    if (q >= end || !kOrdinary.v[static_cast<unsigned char>(*q)]) return q;
    if (!Plain(*q)) {
      *full = true;
      return q;
    }
    ++q;
    while (q < end && kOrdinary.v[static_cast<unsigned char>(*q)]) {
      if (o_ >= size_) {
        *full = true;
        return q;
      }
      out_[o_++] = *q++;
    }
    return q;
  }

  // Plain text byte; false when the output is full.
  bool Plain(char c) {
    if (c == '\t' || c == ' ') {
      d_->flags |= DEC_RFC2047_SPACE;
      return true;
    }
    if (c == '\r' || c == '\n') return true;
    const bool space = (d_->flags & DEC_RFC2047_SPACE) != 0;
    if (o_ + (space ? 2u : 1u) > size_) return false;
    if (space) {
      out_[o_++] = ' ';
      d_->flags &= ~DEC_RFC2047_SPACE;
    }
    out_[o_++] = c;
    d_->rfc2047_lastobj = QELSDK_RFC2047_OBJ_NENCODED;
    return true;
  }

  // Converts the decoded bytes pending in convbuf. Returns false when the
  // output is full with bytes still pending.
  bool FlushDecoded(int *conv_code) {
    *conv_code = QELSDK_EDEC_OK;
    if (d_->convbuf_len == 0) return true;
    if ((d_->flags & DEC_RFC2047_SPACE) && d_->rfc2047_lastobj != QELSDK_RFC2047_OBJ_ENCODED) {
      if (o_ >= size_) return false;
      out_[o_++] = ' ';
    }
    d_->flags &= ~DEC_RFC2047_SPACE;
    // Later pieces of the same word take no blank.
    d_->rfc2047_lastobj = QELSDK_RFC2047_OBJ_ENCODED;
    mp_iconv_scan *cd = (d_->flags & DEC_NOICONV) ? nullptr : &d_->rfc2047_iconv;
    size_t rd = 0, wr = 0;
    int r = qelsdk_iconv_decode(cd, d_->convbuf, d_->convbuf_len, out_ + o_, size_ - o_, &rd, &wr);
    if (wr > 0) decoded_ = true;
    o_ += static_cast<unsigned>(wr);
    if (rd > 0) {
      std::memmove(d_->convbuf, d_->convbuf + rd, d_->convbuf_len - rd);
      d_->convbuf_len -= static_cast<unsigned>(rd);
    }
    *conv_code = r;
    if (r == QELSDK_EDEC_NO_OUTPUT) return d_->convbuf_len == 0;
    return true;
  }

 private:
  qelsdk_decoder *d_;
  char *out_;
  unsigned size_;
  unsigned o_ = 0;
  bool decoded_ = false;
};

// Reports a broken word and starts skipping it.
int BreakWord(qelsdk_decoder *d, int code) {
  qelsdk_decode_report_error(d, d->rfc2047_charset, static_cast<unsigned>(d->rfc2047_encoding),
                             code);
  d->flags |= DEC_ERR_SKIP_PART;
  d->convbuf_len = 0;
  return code;
}

// The charset name of the word is complete: report it, pick the converter.
// Returns 0, or the code of a broken word or a failed report.
int CharsetComplete(qelsdk_decoder *d) {
  char *name = d->rfc2047_charset;
  unsigned len = d->rfc2047_charset_len;
  // "charset*language" (RFC 2231): the language suffix is dropped.
  if (char *star = static_cast<char *>(std::memchr(name, '*', len))) len = static_cast<unsigned>(star - name);
  name[len] = '\0';
  d->rfc2047_charset_len = len;
  for (unsigned i = 0; i < len; ++i) name[i] = AsciiUpper(name[i]);
  // No name: no converter can be opened for it, so the word is skipped as a
  // converter failure (not as a name that is too long).
  if (len == 0) return BreakWord(d, QELSDK_EDEC_ICONV);
  if (scanner_add_fieldcharset_to_stats(d->scanninfo, name, static_cast<int>(len)) != 0) {
    qelsdk_decode_report_error(d, name, static_cast<unsigned>(d->rfc2047_encoding),
                               QELSDK_EDEC_EXTERNAL);
    return QELSDK_EDEC_EXTERNAL;
  }
  if (d->flags & DEC_NOICONV) return QELSDK_EDEC_OK;
  if (std::strcmp(name, "UTF-8") == 0) {
    scanner_set_field_umode(d->scanninfo);
    return QELSDK_EDEC_OK;
  }
  char lookup[QELSDK_DEC_CHARSET_SIZE];
  std::memcpy(lookup, name, len + 1);
  int r = qelsdk_iconv_lock_utf8(d->qelsdk, lookup, &d->cached_iconv, &d->rfc2047_iconv);
  if (r == QELSDK_EDEC_OK) {
    if (d->rfc2047_iconv.current != nullptr) scanner_set_field_umode(d->scanninfo);
    return QELSDK_EDEC_OK;
  }
  if (r == QELSDK_EDEC_INVCHARSET) return QELSDK_EDEC_OK;  // taken without conversion
  return BreakWord(d, QELSDK_EDEC_ICONV);
}

// Decodes the next piece of the word's encoded text [q, stop) into convbuf.
// Q-encoding turns "_" into a blank (RFC 2047 4.2) before the escapes are
// decoded, so that "=5F" stays an underscore. Returns the email_decode code.
int DecodePiece(qelsdk_decoder *d, const char *q, unsigned n, bool word_ends, unsigned *read) {
  const unsigned room = QELSDK_DEC_CONVBUF_SIZE - d->convbuf_len;
  if (n > room) n = room;
  *read = 0;
  if (n == 0) return QELSDK_EDEC_NO_OUTPUT;
  char tmp[QELSDK_DEC_CONVBUF_SIZE];
  const char *src = q;
  int enc = d->rfc2047_encoding;
  if (enc == THEQUOTEDP) {
    for (unsigned i = 0; i < n; ++i) tmp[i] = (q[i] == '_') ? ' ' : q[i];
    src = tmp;
  }
  // Encoded words never end at a boundary: decode without a multipart root.
  mp_item *root = d->mpstack.mproot;
  const uint32_t bof = d->flags & DEC_BOF;
  d->mpstack.mproot = nullptr;
  d->flags &= ~DEC_BOF;
  unsigned rd = 0, wr = 0;
  int r = email_decode(d, enc, src, n, d->convbuf + d->convbuf_len, nullptr, &rd, &wr);
  d->mpstack.mproot = root;
  d->flags |= bof;
  d->convbuf_len += wr;
  if (r == QELSDK_EDEC_NO_INPUT && word_ends && rd < n && enc != THEQUOTEDP &&
      QELSDK_DEC_CONVBUF_SIZE - d->convbuf_len >= 3) {
    // A last quantum without padding still yields the bytes it carries.
    d->convbuf_len += email_decode_base64_tail(src + rd, n - rd, d->convbuf + d->convbuf_len);
    rd = n;
    r = QELSDK_EDEC_OK;
  }
  *read = rd;
  return r;
}

}  // namespace

extern "C" int qelsdk_decode_field_path(qelsdk_decoder *d, char *out, unsigned size,
                                        unsigned *consumed, unsigned *produced) {
  const char *p = d->inbuf + d->read;
  const char *bufend = d->inbuf + d->inbuf_len;
  // 1. End of the field: a line feed not followed by TAB or blank.
  const char *fend = d->next_part != nullptr ? d->next_part : FieldEnd(d, p, bufend);
  if (fend < p) fend = p;
  const bool end_known = (d->flags & DEC_LOCK) != 0;

  FieldWriter w(d, out, size);
  const char *q = p;
  int code = QELSDK_EDEC_OK;
  bool stop = false;
  // The input ends inside an encoded word: at the known end of the field
  // the word is dropped, otherwise decoding waits for more input.
  const auto input_ends_in_word = [&] {
    if (end_known) {
      qelsdk_rfc2047_reset_state(d);
      q = fend;
    } else {
      code = QELSDK_EDEC_NO_INPUT;
    }
    stop = true;
  };

  // 2. Continue skipping a broken word.
  if (d->flags & DEC_ERR_SKIP_PART) {
    d->flags &= ~DEC_ERR_SKIP_PART;
    int r = qelsdk_rfc2047_endsearch(d, &q, fend, 1);
    if (r == QELSDK_EDEC_NO_INPUT) {
      code = QELSDK_EDEC_NO_INPUT;
      stop = true;
    } else if (d->rfc2047_state != RFC2047_START) {
      // The field ended inside the broken word: the word is dropped.
      qelsdk_rfc2047_reset_state(d);
      q = fend;
    }
  }

  // 3. Plain text and encoded words.
  while (!stop && (q < fend || d->convbuf_len > 0) && w.room() > 0) {
    switch (d->rfc2047_state) {
      case RFC2047_START: {
        while (q < fend) {
          bool full = false;
          q = w.PlainRun(q, fend, &full);
          if (full) {
            code = QELSDK_EDEC_NO_OUTPUT;
            stop = true;
            break;
          }
          if (q >= fend) break;
          if (*q == '=') {
            if (q + 1 >= fend) {
              if (!end_known) {
                code = QELSDK_EDEC_NO_INPUT;
                stop = true;
                break;
              }
            } else if (q[1] == '?') {
              // An encoded word starts a chunk of its own: its charset may
              // switch the field to UTF-8 scanning, and the lexer applies
              // the switch to the chunk it is handed next, so the text
              // before the word is always scanned in the field's previous
              // mode, however the message was cut into pieces.
              if (w.produced() > 0) {
                stop = true;
                break;
              }
              qelsdk_rfc2047_reset_state(d);
              d->rfc2047_state = RFC2047_CHARSET;
              q += 2;
              break;
            }
          }
          if (!w.Plain(*q)) {
            code = QELSDK_EDEC_NO_OUTPUT;
            stop = true;
            break;
          }
          ++q;
        }
        if (q >= fend && d->rfc2047_state == RFC2047_START) stop = true;
        break;
      }
      case RFC2047_CHARSET: {
        while (q < fend && *q != '?') {
          if (d->rfc2047_charset_len >= kMaxCharsetName) break;
          d->rfc2047_charset[d->rfc2047_charset_len++] = *q++;
        }
        if (q < fend && *q != '?') {
          // Longer than 63 characters.
          code = BreakWord(d, QELSDK_EDEC_INVCHARSET);
          stop = true;
          break;
        }
        if (q >= fend) {
          input_ends_in_word();
          break;
        }
        int r = CharsetComplete(d);
        // The "?" moves the word on, also when it is broken.
        ++q;
        d->rfc2047_state = RFC2047_ENCODING;
        if (r != QELSDK_EDEC_OK) {
          code = r;
          stop = true;
        }
        break;
      }
      case RFC2047_ENCODING: {
        if (fend - q < 2) {
          input_ends_in_word();
          break;
        }
        const char c = *q;
        if (c == 'B' || c == 'b') {
          d->rfc2047_encoding = THEBASE64;
        } else if (c == 'Q' || c == 'q') {
          d->rfc2047_encoding = THEQUOTEDP;
        } else {
          if (c != '?') ++q;
          code = BreakWord(d, QELSDK_EDEC_INVENCODING);
          stop = true;
          break;
        }
        ++q;
        if (*q != '?') {
          // The encoded text has begun without its "?": its "?=" ends it.
          d->rfc2047_state = RFC2047_DECODING;
          code = BreakWord(d, QELSDK_EDEC_FORMERR);
          stop = true;
          break;
        }
        ++q;
        d->rfc2047_state = RFC2047_DECODING;
        break;
      }
      case RFC2047_DECODING: {
        // Decoded bytes of the word still pending go out first.
        int fc = QELSDK_EDEC_OK;
        if (!w.FlushDecoded(&fc)) {
          code = QELSDK_EDEC_NO_OUTPUT;
          stop = true;
          break;
        }
        if (fc == QELSDK_EDEC_EXTERNAL) {
          qelsdk_decode_report_error(d, d->rfc2047_charset,
                                     static_cast<unsigned>(d->rfc2047_encoding), fc);
          d->convbuf_len = 0;
        }
        // Encoded text runs to the next "?=".
        const char *e = q;
        qelsdk_rfc2047_endsearch(d, &e, fend, 0);
        const bool word_ends = e + 1 < fend && e[0] == '?' && e[1] == '=';
        // The text decoded now is the last of the word: its "?=" or, for an
        // overlong word, the end of the field.
        bool last_piece = word_ends;
        if (!word_ends) {
          // Wait for the word's end, so that a word decodes the same however
          // the input is split; only an overlong word is decoded in pieces.
          // Once one piece has gone out, the rest of that word is decoded to
          // the field end too: whether the first piece went out before the
          // field end was seen depends on the split, so dropping the rest
          // would make the output depend on it as well.
          const bool overlong = (d->flags & DEC_RFC2047_PIECES) ||
                                static_cast<size_t>(e - q) >= QELSDK_DEC_CONVBUF_SIZE / 2;
          if (!overlong) {
            input_ends_in_word();
            break;
          }
          d->flags |= DEC_RFC2047_PIECES;
          last_piece = end_known;
          if (!last_piece && q >= e) {
            code = QELSDK_EDEC_NO_INPUT;  // the next piece is not there yet
            stop = true;
            break;
          }
        }
        if (last_piece && q >= e) {
          // A multi-byte sequence cut at the end of the word is dropped.
          q = word_ends ? e + 2 : e;
          d->convbuf_len = 0;
          d->flags &= ~DEC_RFC2047_SPACE;
          d->rfc2047_lastobj = QELSDK_RFC2047_OBJ_ENCODED;
          qelsdk_rfc2047_reset_state(d);
          break;
        }
        unsigned rd = 0;
        const unsigned before = d->convbuf_len;
        int dr = DecodePiece(d, q, static_cast<unsigned>(e - q), last_piece, &rd);
        q += rd;
        if (dr != QELSDK_EDEC_OK && dr != QELSDK_EDEC_NO_INPUT && dr != QELSDK_EDEC_BASE64PAD &&
            dr != QELSDK_EDEC_BASE64INV && dr != QELSDK_EDEC_QTPRINV)
          qelsdk_decode_report_error(d, d->rfc2047_charset,
                                     static_cast<unsigned>(d->rfc2047_encoding), dr);
        const bool progress = dr == QELSDK_EDEC_OK && rd > 0;  // e.g. blanks only
        if (d->convbuf_len == before && !progress) {
          if (dr == QELSDK_EDEC_NO_INPUT && !last_piece) {
            code = QELSDK_EDEC_NO_INPUT;  // more input completes the quantum
          } else {
            // Nothing decodes: the rest of the word is skipped.
            code = BreakWord(d, dr == QELSDK_EDEC_OK || dr == QELSDK_EDEC_NO_INPUT
                                    ? QELSDK_EDEC_FORMERR
                                    : dr);
          }
          stop = true;
        }
        break;
      }
      default:
        qelsdk_rfc2047_reset_state(d);
        break;
    }
  }

  // 4. End of the field: pending white space becomes one trailing blank.
  unsigned o = w.produced();
  if (code != QELSDK_EDEC_NO_OUTPUT && end_known && q >= fend && d->convbuf_len == 0 &&
      !(d->flags & DEC_ERR_SKIP_PART)) {
    bool done = true;
    if (d->flags & DEC_RFC2047_SPACE) {
      if (o < size) {
        out[o++] = ' ';
      } else {
        code = QELSDK_EDEC_NO_OUTPUT;
        done = false;
      }
    }
    if (done) {
      d->flags &= ~(DEC_LOCK | DEC_RFC2047_SPACE);
      if (d->rfc2047_state != RFC2047_START) qelsdk_rfc2047_reset_state(d);
      if (code == QELSDK_EDEC_NO_INPUT) code = QELSDK_EDEC_OK;
    }
  }
  *produced = o;
  if (d->next_part != nullptr && !(d->flags & DEC_LOCK) &&
      (code == QELSDK_EDEC_OK || code == QELSDK_EDEC_NO_INPUT))
    code = QELSDK_EDEC_BOUNDARY;
  *consumed = static_cast<unsigned>(q - p);

  // 5. Field-chunk callback, then line ends inside decoded words become blanks.
  if (*produced > 0 && (d->flags & DEC_FIELD_CHUNK_CB)) {
    if (scanner_field_chunk_callback(d->scanninfo, out, static_cast<int>(*produced)) != 0)
      code = QELSDK_EDEC_EXTERNAL;
  }
  // Plain text reaches the output without its line ends.
  if (w.decoded()) {
    for (unsigned i = 0; i < *produced; ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  return code;
}
