// The per-message DKIM handle: creation and release, field-by-field intake
// (header fields, end of headers, body pieces, end of message), the raw-text
// parser that finds fields and the blank line itself, and small accessors.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// States of the raw-text header parser.
enum ChunkState : uint16_t {
  kInLine = 0,       // inside a line
  kAfterCr = 1,      // after a CR inside a line
  kLineStart = 2,    // at the start of a line
  kCrAtStart = 3,    // after a CR at the start of a line
};

constexpr unsigned char kCr = '\r';

void FreeHeaders(DKIM *dkim) {
  DKIM_HEADER *h = dkim->dkim_hhead;
  while (h != nullptr) {
    DKIM_HEADER *next = h->hdr_next;
    free(h->hdr_text);
    free(h->hdr_lower_name);
    free(h);
    h = next;
  }
  dkim->dkim_hhead = dkim->dkim_htail = nullptr;
}

void FreeSets(DKIM *dkim) {
  DKIM_SET *s = dkim->dkim_sethead;
  while (s != nullptr) {
    DKIM_SET *next = s->set_next;
    dkim_set_free(dkim, s);
    s = next;
  }
  dkim->dkim_sethead = dkim->dkim_settail = nullptr;
}

bool IsSigning(const DKIM *dkim) { return (dkim->dkim_flags & DKIM_MODE_SIGN_FLAG) != 0; }
bool IsVerifying(const DKIM *dkim) { return (dkim->dkim_flags & DKIM_MODE_VERIFY_FLAG) != 0; }
bool IsCanonOnly(const DKIM *dkim) { return (dkim->dkim_flags & DKIM_MODE_CANON_FLAG) != 0; }

void SetChunkState(DKIM *dkim, dkim_flags_t state) {
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_CHUNKSTATE_MASK) | state;
}

// Hands the field assembled by the raw-text parser to dkim_header, without
// its line ending when `strip` is set. An empty buffer hands nothing.
DKIM_ERR FlushField(DKIM *dkim, bool strip) {
  int len = dkim_dstring_len(dkim->dkim_hdrbuf);
  const unsigned char *text = dkim_dstring_get(dkim->dkim_hdrbuf);
  if (strip && len > 0 && text[len - 1] == '\n') {
    len -= (dkim->dkim_chunk_full_crlf && len >= 2 && text[len - 2] == '\r') ? 2 : 1;
  }
  if (len <= 0) return DKIM_OK;
  const DKIM_ERR rc = dkim_header(dkim, text, static_cast<unsigned int>(len));
  // A DKIM-Signature field that does not parse is kept, marked bad, and
  // left out of the signature list; the rest of the message still counts.
  return rc == DKIM_SYNTAX ? DKIM_OK : rc;
}

// Appends one byte to the field being assembled; bytes past the longest
// field are dropped.
DKIM_ERR AppendFieldByte(DKIM *dkim, unsigned char c) {
  if (dkim_dstring_len(dkim->dkim_hdrbuf) >= kDkimMaxHeaderField - 1) return DKIM_OK;
  return dkim_dstring_cat1(dkim->dkim_hdrbuf, c) == 1 ? DKIM_OK : DKIM_NORESOURCE;
}

// Appends a run of bytes to the field being assembled, as many as fit
// below the longest field.
DKIM_ERR AppendFieldRun(DKIM *dkim, const unsigned char *p, unsigned int n) {
  const int have = dkim_dstring_len(dkim->dkim_hdrbuf);
  const unsigned int room = have >= kDkimMaxHeaderField - 1 ? 0u : static_cast<unsigned int>(kDkimMaxHeaderField - 1 - have);
  if (n > room) n = room;
  if (n == 0) return DKIM_OK;
  return dkim_dstring_catn(dkim->dkim_hdrbuf, p, n) == 1 ? DKIM_OK : DKIM_NORESOURCE;
}

// The end of the headers in raw-text intake.
DKIM_ERR ChunkEndOfHeaders(DKIM *dkim) {
  DKIM_ERR rc = FlushField(dkim, true);
  if (rc != DKIM_OK) return rc;
  rc = dkim_eoh(dkim);
  if (rc != DKIM_OK) return rc;
  SetChunkState(dkim, DKIM_CHUNKSTATE_BODY_FLAG);
  return DKIM_OK;
}

// Runs the header parser over `buf`; *used receives the bytes consumed when
// the blank line ending the headers was found (else all of them).
DKIM_ERR ChunkHeaders(DKIM *dkim, const unsigned char *buf, unsigned int len, unsigned int *used,
                      bool *ended) {
  *ended = false;
  uint16_t sm = dkim->dkim_chunksm;
  for (unsigned int i = 0; i < len; ++i) {
    const unsigned char c = buf[i];
    DKIM_ERR rc = DKIM_OK;
    switch (sm) {
      case kInLine: {
        // The rest of the line up to its CR or LF goes in as one run.
        unsigned int j = i;
        while (j < len && buf[j] != '\r' && buf[j] != '\n') ++j;
        if (j > i) {
          rc = AppendFieldRun(dkim, buf + i, j - i);
          if (rc != DKIM_OK) return rc;
          dkim->dkim_chunk_full_crlf = 0;  // the line holds more than its end
          if (j == len) {
            i = j - 1;
            break;
          }
        }
        i = j;
        rc = AppendFieldByte(dkim, buf[j]);
        sm = buf[j] == '\r' ? kAfterCr : kLineStart;
        break;
      }
      case kAfterCr:
        rc = AppendFieldByte(dkim, c);
        if (c == '\n') {
          sm = kLineStart;
          dkim->dkim_chunk_full_crlf = 1;
        } else if (c != '\r') {
          sm = kInLine;
        }
        break;
      case kLineStart:
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
          rc = AppendFieldByte(dkim, c);  // a continuation line
          sm = kInLine;
        } else if (c == '\r') {
          sm = kCrAtStart;
        } else if (c == '\n') {
          dkim->dkim_chunksm = sm;
          *used = i + 1;
          *ended = true;
          return ChunkEndOfHeaders(dkim);
        } else {
          rc = FlushField(dkim, true);
          if (rc != DKIM_OK) return rc;
          dkim_dstring_blank(dkim->dkim_hdrbuf);
          rc = AppendFieldByte(dkim, c);
          sm = kInLine;
        }
        break;
      case kCrAtStart:
        if (c == '\n') {
          dkim->dkim_chunksm = sm;
          *used = i + 1;
          *ended = true;
          return ChunkEndOfHeaders(dkim);
        }
        // A lone CR at the start of a line starts the next field.
        rc = FlushField(dkim, true);
        if (rc != DKIM_OK) return rc;
        dkim_dstring_blank(dkim->dkim_hdrbuf);
        rc = AppendFieldByte(dkim, kCr);
        if (rc == DKIM_OK) rc = AppendFieldByte(dkim, c);
        sm = c == '\r' ? kAfterCr : c == '\n' ? kLineStart : kInLine;
        break;
    }
    if (rc != DKIM_OK) return rc;
    if (sm == kInLine) dkim->dkim_chunk_full_crlf = 0;
  }
  dkim->dkim_chunksm = sm;
  *used = len;
  return DKIM_OK;
}

// A body piece in raw-text intake. A CR ending the piece is held back and
// passed on before the next piece, so a CR LF split between pieces arrives
// in order; the canonicalisers keep their own state across pieces, so the
// held CR is streamed on its own and a piece of any size is accepted.
DKIM_ERR ChunkBody(DKIM *dkim, const unsigned char *buf, unsigned int len) {
  if (len == 0) return DKIM_OK;
  if (dkim->dkim_chunk_lastchar == '\r') {
    dkim->dkim_chunk_lastchar = 0;
    const DKIM_ERR rc = dkim_body(dkim, &kCr, 1);
    if (rc != DKIM_OK) return rc;
  }
  if (buf[len - 1] == '\r') {
    dkim->dkim_chunk_lastchar = '\r';
    --len;
  }
  if (len == 0) return DKIM_OK;
  return dkim_body(dkim, buf, len);
}

}  // namespace

DKIM_ERR dkim_set_canon_only(DKIM *dkim) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags & DKIM_STATE_INIT_FLAG) == 0) return DKIM_INVALID;
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_MODE_MASK) | DKIM_MODE_CANON_FLAG;
  return DKIM_OK;
}

extern "C" {

DKIM *dkim_new(DKIM_LIB *lib, const char *id, dkim_canon_t hdrcanon_alg,
               dkim_canon_t bodycanon_alg, dkim_alg_t sign_alg, DKIM_ERR *statp) {
  if (lib == nullptr || statp == nullptr) return nullptr;
  auto *dkim = static_cast<DKIM *>(calloc(1, sizeof(DKIM)));
  if (dkim == nullptr) {
    dkim_log_nomem("dkim_new", __LINE__, sizeof(DKIM));
    *statp = DKIM_NORESOURCE;
    return nullptr;
  }
  dkim->dkim_id = id;
  dkim->dkim_hdrcanonalg = hdrcanon_alg;
  dkim->dkim_bodycanonalg = bodycanon_alg;
  dkim->dkim_signalg = sign_alg;
  dkim->dkim_querymethod = DKIM_QUERY_DNS;
  dkim->dkim_flags = DKIM_STATE_INIT_FLAG | DKIM_MODE_UNKNOWN_FLAG | DKIM_CHUNKSTATE_INIT_FLAG |
                     DKIM_PRESULT_NONE_FLAG;
  dkim->dkim_presult = -1;
  dkim->dkim_margin = 75;
  dkim->dkim_signlen = kDkimNoLimit;
  dkim->dkim_libhandle = lib;
  *statp = DKIM_OK;
  return dkim;
}

DKIM_ERR dkim_free(DKIM *dkim) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  dkim_siglist_free(dkim);
  FreeHeaders(dkim);
  FreeSets(dkim);
  dkim_canon_cleanup(dkim);
  if (dkim->dkim_key != nullptr) {
    OPENSSL_cleanse(dkim->dkim_key, dkim->dkim_keylen);
    free(dkim->dkim_key);
  }
  free(dkim->dkim_b64sig);
  free(dkim->dkim_selector);
  free(dkim->dkim_domain);
  free(dkim->dkim_user);
  free(dkim->dkim_sender);
  free(dkim->dkim_signer);
  free(dkim->dkim_hdrlist);
  free(dkim->dkim_keyname);
  free(dkim->dkim_zdecode);
  dkim_dstring_free(dkim->dkim_hdrbuf);
  dkim_dstring_free(dkim->dkim_canonbuf);
  free(dkim);
  return DKIM_OK;
}

DKIM_ERR dkim_header(DKIM *dkim, const unsigned char *hdr, unsigned int len) {
  if (dkim == nullptr || hdr == nullptr || len == 0) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags & (DKIM_STATE_INIT_FLAG | DKIM_STATE_HEADER_FLAG)) == 0)
    return DKIM_BAD_PARAM;
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_INIT_FLAG) | DKIM_STATE_HEADER_FLAG;

  const auto *colon = static_cast<const unsigned char *>(memchr(hdr, ':', len));
  uint32_t namelen = colon == nullptr ? len : static_cast<uint32_t>(colon - hdr);
  // Whitespace before the colon is not part of the name; an 8-bit byte ends
  // the walk back and stays in the name.
  while (colon != nullptr && namelen > 0) {
    const unsigned char c = hdr[namelen - 1];
    if (c >= 128 || !dkim_is_space(c)) break;
    --namelen;
  }
  auto *h = static_cast<DKIM_HEADER *>(calloc(1, sizeof(DKIM_HEADER)));
  if (h == nullptr) {
    dkim_log_nomem("dkim_header", __LINE__, sizeof(DKIM_HEADER));
    return DKIM_NORESOURCE;
  }
  h->hdr_text = dkim_strdup(hdr, len);
  h->hdr_lower_name = static_cast<unsigned char *>(malloc(namelen + 1u));
  if (h->hdr_text == nullptr || h->hdr_lower_name == nullptr) {
    if (h->hdr_lower_name == nullptr) dkim_log_nomem("dkim_header", __LINE__, namelen + 1u);
    free(h->hdr_text);
    free(h->hdr_lower_name);
    free(h);
    return DKIM_NORESOURCE;
  }
  for (uint32_t i = 0; i < namelen; ++i) h->hdr_lower_name[i] = dkim_ascii_lower(hdr[i]);
  h->hdr_lower_name[namelen] = '\0';
  h->hdr_textlen = len;
  h->hdr_namelen = namelen;
  h->hdr_colon = colon == nullptr ? nullptr : h->hdr_text + (colon - hdr);
  if (dkim->dkim_htail == nullptr) {
    dkim->dkim_hhead = h;
  } else {
    dkim->dkim_htail->hdr_next = h;
  }
  dkim->dkim_htail = h;
  ++dkim->dkim_hdrcnt;

  if (colon != nullptr &&
      dkim_name_to_code(sigheaders, h->hdr_lower_name, namelen) == DKIM_MAIN_HEADER_DKIM) {
    const unsigned int vlen = len - static_cast<unsigned int>(colon - hdr) - 1;
    if (vlen == 0) return DKIM_SYNTAX;  // nothing after the colon: no tags at all
    return dkim_process_set(dkim, DKIM_SETTYPE_SIGNATURE, h->hdr_colon + 1, vlen, h, 0);
  }
  return DKIM_OK;
}

DKIM_ERR dkim_eoh(DKIM *dkim) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  if (IsCanonOnly(dkim)) {
    if ((dkim->dkim_flags & (DKIM_STATE_EOH2_FLAG | DKIM_STATE_BODY_FLAG |
                             DKIM_STATE_EOM2_FLAG | DKIM_STATE_UNUSABLE_FLAG)) != 0)
      return DKIM_INVALID;
    const DKIM_ERR rc = dkim_canon_runheaders(dkim, 0);
    if (rc != DKIM_OK) {
      dkim->dkim_flags |= DKIM_STATE_UNUSABLE_FLAG;
      return rc;
    }
    dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_HEADER_FLAG & ~DKIM_STATE_INIT_FLAG) |
                       DKIM_STATE_EOH2_FLAG;
    return DKIM_OK;
  }
  if (IsSigning(dkim)) return dkim_eoh_sign(dkim);
  if (IsVerifying(dkim)) return dkim_eoh_verify(dkim);
  return DKIM_INTERNAL;
}

DKIM_ERR dkim_body(DKIM *dkim, const unsigned char *buf, unsigned int buflen) {
  if (dkim == nullptr || buf == nullptr) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags &
       (DKIM_STATE_EOM1_FLAG | DKIM_STATE_EOM2_FLAG | DKIM_STATE_UNUSABLE_FLAG)) != 0)
    return DKIM_INVALID;
  if ((dkim->dkim_flags & DKIM_STATE_BODY_FLAG) == 0) {
    dkim->dkim_flags = (dkim->dkim_flags & ~(DKIM_STATE_HEADER_FLAG | DKIM_STATE_EOH1_FLAG |
                                             DKIM_STATE_EOH2_FLAG)) |
                       DKIM_STATE_BODY_FLAG;
  }
  if ((dkim->dkim_flags & DKIM_SKIPBODY_FLAG) != 0) return DKIM_OK;
  return dkim_canon_bodychunk(dkim, buf, buflen);
}

DKIM_ERR dkim_eom(DKIM *dkim) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  const dkim_flags_t chunk = dkim->dkim_flags & DKIM_CHUNKSTATE_MASK;
  if (IsCanonOnly(dkim)) {
    if (chunk != DKIM_CHUNKSTATE_INIT_FLAG && chunk != DKIM_CHUNKSTATE_DONE_FLAG)
      return DKIM_INVALID;
    if ((dkim->dkim_flags & (DKIM_STATE_EOM2_FLAG | DKIM_STATE_UNUSABLE_FLAG)) != 0)
      return DKIM_INVALID;
    // Fields given without an end of headers still get their header streams.
    if ((dkim->dkim_flags & (DKIM_STATE_EOH2_FLAG | DKIM_STATE_BODY_FLAG)) == 0) {
      const DKIM_ERR rc = dkim_eoh(dkim);
      if (rc != DKIM_OK) return rc;
    }
    const DKIM_ERR rc = dkim_canon_closebody(dkim);
    if (rc != DKIM_OK) {
      dkim->dkim_flags |= DKIM_STATE_UNUSABLE_FLAG;
      return rc;
    }
    dkim->dkim_flags |= DKIM_STATE_EOM2_FLAG | DKIM_BODYDONE_FLAG;
    return DKIM_OK;
  }
  if (IsSigning(dkim)) return dkim_eom_sign(dkim);
  if (IsVerifying(dkim)) return dkim_eom_verify(dkim);
  return DKIM_INTERNAL;
}

DKIM_ERR dkim_chunk(DKIM *dkim, const unsigned char *buf, unsigned int buflen) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  const bool end = buf == nullptr || buflen == 0;
  if ((dkim->dkim_flags & DKIM_CHUNKSTATE_INIT_FLAG) != 0) {
    if (dkim->dkim_hdrbuf == nullptr) {
      dkim->dkim_hdrbuf = dkim_dstring_new(1024, kDkimMaxHeaderField);
      if (dkim->dkim_hdrbuf == nullptr) return DKIM_NORESOURCE;
    } else {
      dkim_dstring_blank(dkim->dkim_hdrbuf);
    }
    // The first byte of the message is at the start of a line, so a message
    // that opens with its blank line has no header fields.
    dkim->dkim_chunksm = kLineStart;
    dkim->dkim_chunk_full_crlf = 0;
    SetChunkState(dkim, DKIM_CHUNKSTATE_HEADER_FLAG);
  }
  const dkim_flags_t chunk = dkim->dkim_flags & DKIM_CHUNKSTATE_MASK;
  if (!end) {
    if (chunk == DKIM_CHUNKSTATE_HEADER_FLAG) {
      unsigned int used = 0;
      bool ended = false;
      const DKIM_ERR rc = ChunkHeaders(dkim, buf, buflen, &used, &ended);
      if (rc != DKIM_OK || !ended || used == buflen) return rc;
      // The rest of the piece after the blank line, as it is.
      return dkim_body(dkim, buf + used, buflen - used);
    }
    if (chunk == DKIM_CHUNKSTATE_BODY_FLAG) return ChunkBody(dkim, buf, buflen);
    return DKIM_INTERNAL;
  }
  if (chunk == DKIM_CHUNKSTATE_HEADER_FLAG) {
    // No blank line: the headers end with the input. A line ending closing
    // the last field is not part of it, as with a blank line.
    const bool at_line_start =
        dkim->dkim_chunksm == kLineStart || dkim->dkim_chunksm == kCrAtStart;
    DKIM_ERR rc = FlushField(dkim, at_line_start);
    if (rc != DKIM_OK) return rc;
    rc = dkim_eoh(dkim);
    if (rc != DKIM_OK) return rc;
  } else if (chunk == DKIM_CHUNKSTATE_BODY_FLAG && dkim->dkim_chunk_lastchar == '\r') {
    dkim->dkim_chunk_lastchar = 0;
    const DKIM_ERR rc = dkim_body(dkim, &kCr, 1);
    if (rc != DKIM_OK) return rc;
  }
  SetChunkState(dkim, DKIM_CHUNKSTATE_DONE_FLAG);
  return DKIM_OK;
}

DKIM_ERR dkim_set_user_context(DKIM *dkim, const void *ctx) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  dkim->dkim_user_context = ctx;
  return DKIM_OK;
}

const void *dkim_get_user_context(DKIM *dkim) {
  return dkim == nullptr ? nullptr : dkim->dkim_user_context;
}

int dkim_getmode(DKIM *dkim) {
  if (dkim == nullptr || (dkim->dkim_flags & DKIM_MODE_UNKNOWN_FLAG) != 0) return DKIM_MODE_UNKNOWN;
  if (IsSigning(dkim)) return DKIM_MODE_SIGN;
  if (IsVerifying(dkim)) return DKIM_MODE_VERIFY;
  return DKIM_MODE_UNKNOWN;
}

const char *dkim_getdomain(DKIM *dkim) {
  return dkim == nullptr ? nullptr : reinterpret_cast<const char *>(dkim->dkim_domain);
}

int dkim_getpresult(DKIM *dkim) { return dkim == nullptr ? -1 : dkim->dkim_presult; }

unsigned int dkim_minbody(DKIM *dkim) { return dkim_canon_minbody(dkim); }

DKIM_ERR dkim_set_margin(DKIM *dkim, unsigned int margin) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  if (!IsSigning(dkim) ||
      (dkim->dkim_flags & (DKIM_STATE_UNUSABLE_FLAG | DKIM_STATE_EOM2_FLAG)) != 0)
    return DKIM_INVALID;
  dkim->dkim_margin = static_cast<uint16_t>(margin);
  return DKIM_OK;
}

DKIM_ERR dkim_set_signer(DKIM *dkim, const char *signer) {
  if (dkim == nullptr || signer == nullptr) return DKIM_BAD_PARAM;
  if (!IsSigning(dkim)) return DKIM_INVALID;
  const size_t n = strlen(signer);
  auto *copy = static_cast<unsigned char *>(malloc(n + 1));
  if (copy == nullptr) {
    dkim_log_nomem("dkim_set_signer", __LINE__, n + 1);
    return DKIM_NORESOURCE;
  }
  memcpy(copy, signer, n + 1);
  free(dkim->dkim_signer);
  dkim->dkim_signer = copy;
  dkim->dkim_signer_size = static_cast<uint32_t>(n + 1);
  return DKIM_OK;
}

DKIM_ERR dkim_set_public_key(DKIM *dkim, const char *key, unsigned int key_len) {
  if (dkim == nullptr || key == nullptr || key_len == 0 || !IsVerifying(dkim))
    return DKIM_BAD_PARAM;
  unsigned char *copy = dkim_strdup(reinterpret_cast<const unsigned char *>(key), key_len);
  if (copy == nullptr) return DKIM_NORESOURCE;
  if (dkim->dkim_key != nullptr) {
    OPENSSL_cleanse(dkim->dkim_key, dkim->dkim_keylen);
    free(dkim->dkim_key);
  }
  dkim->dkim_key = copy;
  dkim->dkim_keylen = key_len;
  return DKIM_OK;
}

DKIM_ERR dkim_set_public_key_name(DKIM *dkim, const char *key_name) {
  if (dkim == nullptr || key_name == nullptr || !IsVerifying(dkim)) return DKIM_BAD_PARAM;
  unsigned char *copy =
      dkim_strdup(reinterpret_cast<const unsigned char *>(key_name), static_cast<unsigned int>(strlen(key_name)));
  if (copy == nullptr && *key_name != '\0') return DKIM_NORESOURCE;
  if (copy == nullptr) return DKIM_BAD_PARAM;
  free(dkim->dkim_keyname);
  dkim->dkim_keyname = copy;
  return DKIM_OK;
}

}  // extern "C"
