/*
 * MIME decoder state: lifecycle of the decoder record, the units of a message
 * (header block, body, header field, envelope field), the stack of open MIME
 * parts with charset inheritance, the per-part switches, the settings and the
 * body buffer kept for the body callbacks.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "qelsdk_base.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

// An explicit list: a type missing here gets no inherited or default charset in
// qelsdk_decode_mpstack_push, whose fallback runs only when this returns true.
bool IsTextType(int cntype) {
  return cntype == QELSDK_DEC_CNTYPE_HTML || cntype == QELSDK_DEC_CNTYPE_TEXT_PLAIN ||
         cntype == QELSDK_DEC_CNTYPE_TEXT || cntype == QELSDK_DEC_CNTYPE_DELIVERY ||
         cntype == QELSDK_DEC_CNTYPE_DISPOS_NOTIF;
}

// First non-empty charset name walking from the innermost multipart down; an
// embedded message ends the walk (its parts do not inherit from outside).
const char *InheritedCharset(const qelsdk_decoder *d) {
  // Starts at mproot, not at the top of the stack, so leaf items above the current multipart are
  // not looked at. The walk then visits everything below mproot, whatever its type.
  for (const mp_item *it = d->mpstack.mproot; it != nullptr; it = it->next) {
    if (it->cntype == QELSDK_DEC_CNTYPE_MESSAGE) return nullptr;
    if (it->converter.charset[0] != '\0') return it->converter.charset;
  }
  return nullptr;
}

// A released item: no type, encoding THENCODING, no boundary, no converter.
void ResetItem(qelsdk_decoder *d, mp_item *it) {
  it->cntype = 0;
  it->encoding = THENCODING;
  it->boundlen = 0;
  // The converter has to be handed back before the memset, which would wipe the only reference the
  // item has to it.
  qelsdk_iconv_unlock_utf8(d->qelsdk, &it->converter, &d->cached_iconv);
  std::memset(&it->converter, 0, sizeof(it->converter));
}

// Gives an item that failed to be pushed back: to the free list when it came
// from there, else to the heap.
void DiscardItem(qelsdk_decoder *d, mp_item *it, bool from_free_list) {
  // The reset comes first in both cases: it gives the converter back, which must happen before the
  // item's memory can be freed.
  ResetItem(d, it);
  if (from_free_list) {
    it->next = d->mpstack.free;
    d->mpstack.free = it;
  } else {
    std::free(it);
  }
}

// Common part of the four unit starts.
int StartUnit(qelsdk_decoder *d, unsigned offset) {
  // An offset may only move back within what is already written, since it becomes the new end of
  // the data. With written at 100, offset 40 is accepted and offset 101 is refused.
  if (d == nullptr || offset > d->written) return QELSDK_INVPARAM;
  // Written data that has not been read yet would be lost by resetting both positions, so a unit
  // can start only when the two are equal.
  if (d->written != d->read) return QELSDK_FAIL;
  d->read = offset;
  d->written = offset;
  d->next_part = nullptr;
  // DEC_BOF makes the transfer decoders test the very first input byte for a boundary line;
  // without it a part with an empty body would run past its own boundary.
  d->flags |= DEC_BOF;
  d->flags &= ~(DEC_LOCK | DEC_SKIP_PART | DEC_EPILOGUE | DEC_NEWLINE_WRITTEN | DEC_NOICONV);
  return QELSDK_OK;
}

// Goes through the normal pop, so items land on the free list for reuse. If a multipart was on the
// stack, the last pop leaves DEC_LAST_BOUND set; a caller that goes on decoding has to clear it.
void PopAll(qelsdk_decoder *d) {
  while (d->mpstack.stack != nullptr) qelsdk_decode_mpstack_pop(d);
  d->mpstack.mproot = nullptr;
  d->mpstack.level = 0;
}

}  // namespace

extern "C" {

// Sets up the links and the stack only. The body buffer fields and cached_iconv keep what the
// record held, and qelsdk_decode_free later releases them, so the caller must pass a record in
// which they are already valid, for example zeroed.
int qelsdk_decode_init(qelsdk_decoder *d, qel_sdk *qelsdk, qel_scanner *scanninfo) {
  if (d == nullptr || qelsdk == nullptr || scanninfo == nullptr) return QELSDK_INVPARAM;
  d->qelsdk = qelsdk;
  d->scanninfo = scanninfo;
  d->mpstack.stack = nullptr;
  d->mpstack.mproot = nullptr;
  d->mpstack.free = nullptr;
  d->mpstack.level = 0;
  d->flags |= DEC_ERR_RECOVERY;
  return QELSDK_OK;
}

int qelsdk_decode_start(qelsdk_decoder *d) {
  if (d == nullptr) return QELSDK_INVPARAM;
  // Emptying the stack first: popping the last multipart would otherwise
  // leave DEC_LAST_BOUND set for the new message.
  PopAll(d);
  // Error recovery is the one setting that survives from message to message. The callback bits are
  // rebuilt below from the handle, so a callback registered after this point goes unnoticed until
  // the next start.
  d->flags = (d->flags & DEC_ERR_RECOVERY) | DEC_BOF;
  const qel_sdk *h = d->qelsdk;
  if (h != nullptr) {
    if (h->body_callback) d->flags |= DEC_BODY_CB;
    if (h->body_chunk_callback) d->flags |= DEC_BODY_CHUNK_CB;
    if (h->field_chunk_callback) d->flags |= DEC_FIELD_CHUNK_CB;
    if (h->envfield_chunk_callback) d->flags |= DEC_ENVFIELD_CHUNK_CB;
    if (h->body_utf8chunk_callback) d->flags |= DEC_BODY_UTF8CHUNK_CB;
  }
  d->convbuf_len = 0;
  d->written = 0;
  d->read = 0;
  d->inbuf_len = 0;
  d->next_part = nullptr;
  d->in = d->inpos = nullptr;
  d->inlen = d->inrest = 0;
  // DEC_BOF is set, so the reset also clears the field's white-space state.
  qelsdk_rfc2047_reset_state(d);
  std::memset(d->inbuf, 0, sizeof(d->inbuf));
  d->act_msg_part = HEADER_INACT;
  d->body_buf_written = 0;
  // The default charset lasts for one message: qelsdk_decode_set_default_charset has to be called
  // after this function, not before it.
  d->default_charset[0] = '\0';
  d->flags |= DEC_BOF;
  return QELSDK_OK;
}

int qelsdk_decode_set_input(qelsdk_decoder *d, const char *in, unsigned size) {
  if (d == nullptr) return QELSDK_INVPARAM;
  // Once the outermost multipart is closed or the message has ended, further input is dropped and
  // still reported as OK. Only qelsdk_decode_start opens the decoder for input again.
  if (d->flags & (DEC_LAST_BOUND | DEC_MSG_TERMINATED)) return QELSDK_OK;
  d->in = d->inpos = in;
  d->inlen = d->inrest = (in != nullptr) ? size : 0;
  // Null or empty input is the end-of-message signal, so a caller must not pass an empty chunk
  // merely because no data has arrived yet.
  if (d->inlen == 0) d->flags |= DEC_MSG_TERMINATED;
  return QELSDK_OK;
}

int qelsdk_decode_finish(qelsdk_decoder *d) {
  if (d == nullptr) return QELSDK_INVPARAM;
  PopAll(d);
  qelsdk_rfc2047_reset_state(d);
  return QELSDK_OK;
}

// Releases what the record owns but not the record itself. The stack is unlinked by hand instead
// of popped, because a pop would lock a converter again for each new top.
void qelsdk_decode_free(qelsdk_decoder *d) {
  if (d == nullptr) return;
  qelsdk_rfc2047_reset_state(d);
  qelsdk_iconv_unlock_utf8(d->qelsdk, &d->cached_iconv, nullptr);
  while (d->mpstack.stack != nullptr) {
    mp_item *it = d->mpstack.stack;
    d->mpstack.stack = it->next;
    qelsdk_iconv_unlock_utf8(d->qelsdk, &it->converter, nullptr);
    std::free(it);
  }
  // A converter parked in the slot by the pops above goes back to the pool.
  qelsdk_iconv_unlock_utf8(d->qelsdk, &d->cached_iconv, nullptr);
  // Items on this list went through ResetItem, which gave up their converters, so only their
  // memory is left to release.
  while (d->mpstack.free != nullptr) {
    mp_item *it = d->mpstack.free;
    d->mpstack.free = it->next;
    std::free(it);
  }
  d->mpstack.mproot = nullptr;
  d->mpstack.level = 0;
  if (d->body_buf_size != 0 || d->body_buf != nullptr) std::free(d->body_buf);
  d->body_buf = nullptr;
  d->body_buf_size = 0;
  d->body_buf_written = 0;
}

int qelsdk_decode_start_header(qelsdk_decoder *d, unsigned offset) {
  int r = StartUnit(d, offset);
  if (r != QELSDK_OK) return r;
  d->flags &= ~DEC_HDR_BODY;
  d->act_msg_part = HEADER_INACT;
  return QELSDK_OK;
}

int qelsdk_decode_start_body(qelsdk_decoder *d, unsigned offset) {
  int r = StartUnit(d, offset);
  if (r != QELSDK_OK) return r;
  // DEC_BASE64_PAD must go: while it is set the Base64 decoder returns at once without consuming
  // anything, so a second Base64 body would yield no data.
  d->flags &= ~(DEC_BASE64_PAD | DEC_ERR_SKIP_PART | DEC_FILTER_PART);
  d->convbuf_len = 0;
  d->act_msg_part = BODY_INACT;
  return QELSDK_OK;
}

int qelsdk_decode_start_field(qelsdk_decoder *d, unsigned offset) {
  int r = StartUnit(d, offset);
  if (r != QELSDK_OK) return r;
  // Has to follow StartUnit: the reset clears the white-space state only while DEC_BOF is set.
  qelsdk_rfc2047_reset_state(d);
  d->act_msg_part = FIELD_INACT;
  // StartUnit clears DEC_NOICONV, so the scanner's setting is applied again for each field.
  if (d->scanninfo != nullptr && d->scanninfo->skip_ordinary) d->flags |= DEC_NOICONV;
  return QELSDK_OK;
}

int qelsdk_decode_start_envfield(qelsdk_decoder *d, unsigned offset) {
  int r = StartUnit(d, offset);
  if (r != QELSDK_OK) return r;
  d->flags &= ~DEC_RFC2047_SPACE;
  d->act_msg_part = ENVFIELD_INACT;
  d->rfc2047_lastobj = QELSDK_RFC2047_OBJ_NOTHING;
  return QELSDK_OK;
}

int qelsdk_decode_next_part(qelsdk_decoder *d) {
  if (d == nullptr) return QELSDK_INVPARAM;
  if (d->next_part == nullptr) return QELSDK_PASS;
  // Read before the pop below, because popping the current multipart clears DEC_EPILOGUE.
  const bool epilogue = (d->flags & DEC_EPILOGUE) != 0;
  // After the last boundary nothing more belongs to a part, so buffered and pending input is
  // discarded. Otherwise reading resumes at next_part, which must point into inbuf: a pointer 120
  // bytes into it gives read = 120.
  if (d->flags & DEC_LAST_BOUND) {
    d->written = d->read = 0;
    d->inrest = 0;
    d->inbuf_len = 0;
  } else {
    d->read = static_cast<uint32_t>(d->next_part - d->inbuf);
  }
  d->flags |= DEC_BOF;
  d->flags &= ~(DEC_LOCK | DEC_NEWLINE_WRITTEN | DEC_SKIP_PART | DEC_NOICONV | DEC_HDR_BODY);
  d->next_part = nullptr;
  // A closing boundary was seen: one item leaves the stack and the text up to the next boundary is
  // skipped. This stands after the flag reset above, which would otherwise clear DEC_SKIP_PART
  // again.
  if (epilogue) {
    qelsdk_decode_mpstack_pop(d);
    d->flags |= DEC_SKIP_PART;
  }
  d->act_msg_part = HEADER_INACT;
  return QELSDK_OK;
}

// Puts a new part on top of the stack. The stack links and the previous top stay untouched until
// all checks have passed, so a failed push leaves the open parts as they were.
int qelsdk_decode_mpstack_push(qelsdk_decoder *d, int cntype, int encoding, const char *charset,
                               const char *boundary, unsigned boundlen) {
  if (d == nullptr) return QELSDK_INVPARAM;
  const bool multipart = cntype == QELSDK_DEC_CNTYPE_MULTIPART;
  if (multipart && boundary == nullptr) return QELSDK_EDEC_INVPARAM;
  if (d->mpstack.level >= QELSDK_DEC_MAX_DEPTH) return QELSDK_EDEC_INVPARAM;
  // Only multiparts have a boundary; a zero length also keeps the copy below from touching a null
  // boundary pointer.
  if (!multipart) boundlen = 0;

  bool from_free_list = false;
  mp_item *it = d->mpstack.free;
  if (it != nullptr) {
    d->mpstack.free = it->next;
    from_free_list = true;
  } else {
    it = static_cast<mp_item *>(std::calloc(1, sizeof(mp_item)));
    if (it == nullptr) return QELSDK_EDEC_NOMEMORY;
  }
  it->next = nullptr;

  bool inherited = false;
  // A charset named by the part itself wins. Otherwise the enclosing multiparts are asked, then
  // the default charset; both count as inherited, even when the default is empty.
  if ((charset == nullptr || charset[0] == '\0') && IsTextType(cntype)) {
    charset = InheritedCharset(d);
    if (charset == nullptr) charset = d->default_charset;
    inherited = true;
  }
  // The previous top's charset name may be the inherited one: copy it before
  // the converter of the previous top moves.
  char name[QELSDK_DEC_CHARSET_SIZE + 1];
  const char *use = nullptr;
  if (charset != nullptr) {
    size_t n = strnlen(charset, QELSDK_DEC_CHARSET_SIZE);
    if (n >= QELSDK_DEC_CHARSET_SIZE) {
      // Longer than 63 characters: the converter pool refuses it.
      use = charset;
    } else {
      std::memcpy(name, charset, n);
      name[n] = '\0';
      use = name;
    }
  }
  std::memset(&it->converter, 0, sizeof(it->converter));
  int r = qelsdk_iconv_lock_utf8(d->qelsdk, use, &d->cached_iconv, &it->converter);
  // These two results do not stop the push: the item still goes on the stack and the call returns
  // 0.
  if (r != 0 && r != QELSDK_EDEC_INVCHARSET && r != QELSDK_EDEC_NO_INPUT) {
    DiscardItem(d, it, from_free_list);
    return r;
  }
  if (boundlen > QELSDK_DEC_MAX_BOUNDARY) {
    DiscardItem(d, it, from_free_list);
    return QELSDK_EDEC_INVPARAM;
  }
  mp_item *prev = d->mpstack.stack;
  // Only the top item keeps its converter; the one below parks its own in the cache slot. Its
  // charset name has to stay in the item, since pop uses it to lock the converter again.
  if (prev != nullptr) qelsdk_iconv_unlock_utf8(d->qelsdk, &prev->converter, &d->cached_iconv);
  if (boundlen > 0) std::memcpy(it->boundary, boundary, boundlen);
  it->boundlen = static_cast<uint16_t>(boundlen);
  it->cntype = cntype;
  it->encoding = encoding;
  it->next = prev;
  d->mpstack.stack = it;
  d->mpstack.level++;
  if (inherited)
    d->flags |= DEC_CHARSET_INHERITED;
  else
    d->flags &= ~DEC_CHARSET_INHERITED;
  if (multipart) {
    d->mpstack.mproot = it;
    d->flags |= DEC_PREAMBLE;
  } else {
    d->flags &= ~DEC_PREAMBLE;
  }
  return 0;
}

// Removes the top item and makes the one below usable again. With a text part in an inner
// multipart in an outer one, the first pop leaves mproot alone, the second moves it to the outer
// multipart, and the third sets DEC_LAST_BOUND.
void qelsdk_decode_mpstack_pop(qelsdk_decoder *d) {
  if (d == nullptr || d->mpstack.stack == nullptr) return;
  mp_item *it = d->mpstack.stack;
  d->mpstack.stack = it->next;
  d->mpstack.level--;
  d->flags &= ~(DEC_CHARSET_INHERITED | DEC_PREAMBLE);
  // The top need not be mproot: a boundary line of an outer multipart moves mproot down at once,
  // and popping the inner items then leaves it there.
  if (it == d->mpstack.mproot) {
    d->flags &= ~DEC_EPILOGUE;
    mp_item *root = d->mpstack.stack;
    while (root != nullptr && root->cntype != QELSDK_DEC_CNTYPE_MULTIPART) root = root->next;
    d->mpstack.mproot = root;
    if (root == nullptr) d->flags |= DEC_LAST_BOUND;
  }
  ResetItem(d, it);
  it->next = d->mpstack.free;
  d->mpstack.free = it;
  mp_item *top = d->mpstack.stack;
  if (top != nullptr && top->converter.charset[0] != '\0') {
    // The name is copied out because the lock writes to the same converter the name is stored in.
    char name[QELSDK_DEC_CHARSET_SIZE];
    std::memcpy(name, top->converter.charset, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    qelsdk_iconv_lock_utf8(d->qelsdk, name, &d->cached_iconv, &top->converter);
  }
}

int qelsdk_decode_mpstack_isempty(const qelsdk_decoder *d) {
  return (d == nullptr || d->mpstack.stack == nullptr) ? 1 : 0;
}

mp_item *qelsdk_decode_mpstack_top(const qelsdk_decoder *d) {
  return d ? d->mpstack.stack : nullptr;
}

int qelsdk_decode_mpstack_level(const qelsdk_decoder *d) { return d ? d->mpstack.level : 0; }

mp_item *qelsdk_decode_mpstack_next(const qelsdk_decoder *d) {
  return (d && d->mpstack.stack) ? d->mpstack.stack->next : nullptr;
}

mp_item *qelsdk_decode_mpstack_mproot(const qelsdk_decoder *d) {
  return (d && d->mpstack.stack) ? d->mpstack.mproot : nullptr;
}

// An empty stack gives 0, which email_decode treats as pass-through.
int qelsdk_decode_get_encoding(const qelsdk_decoder *d) {
  return (d && d->mpstack.stack) ? d->mpstack.stack->encoding : 0;
}

// The result points into the top item and changes with it, so copy the name if it is needed after
// a push or pop. A part without a charset gives an empty string, not null.
const char *qelsdk_decode_get_charset(const qelsdk_decoder *d) {
  return (d && d->mpstack.stack) ? d->mpstack.stack->converter.charset : nullptr;
}

mp_iconv_scan *qelsdk_decode_get_converter(qelsdk_decoder *d) {
  return (d && d->mpstack.stack) ? &d->mpstack.stack->converter : nullptr;
}

int qelsdk_decode_charset_inherited(const qelsdk_decoder *d) {
  return (d && (d->flags & DEC_CHARSET_INHERITED)) ? 1 : 0;
}

int qelsdk_decode_ispreamble(const qelsdk_decoder *d) {
  return (d && (d->flags & DEC_PREAMBLE)) ? 1 : 0;
}

const char *qelsdk_decode_mpstack_tryinherit_charset(const qelsdk_decoder *d) {
  return d ? InheritedCharset(d) : nullptr;
}

int qelsdk_decode_item_cntype(const mp_item *item) { return item ? item->cntype : 0; }

int qelsdk_decode_item_encoding(const mp_item *item) { return item ? item->encoding : 0; }

void qelsdk_decode_skip_part(qelsdk_decoder *d) {
  if (d) d->flags |= DEC_SKIP_PART;
}

// Stays set until qelsdk_decode_start_body or qelsdk_decode_start clears it;
// qelsdk_decode_next_part does not.
void qelsdk_decode_filter_part(qelsdk_decoder *d) {
  if (d) d->flags |= DEC_FILTER_PART;
}

void qelsdk_decode_noiconv(qelsdk_decoder *d) {
  if (d) d->flags |= DEC_NOICONV;
}

void qelsdk_decode_set_err_recovery(qelsdk_decoder *d, int recovery) {
  if (d == nullptr) return;
  if (recovery)
    d->flags |= DEC_ERR_RECOVERY;
  else
    d->flags &= ~DEC_ERR_RECOVERY;
}

int qelsdk_decode_get_err_recovery(const qelsdk_decoder *d) {
  if (d == nullptr) return QELSDK_INVPARAM;
  // Returns the flag bit as it is, not reduced to 1.
  return static_cast<int>(d->flags & DEC_ERR_RECOVERY);
}

int qelsdk_decode_set_default_charset(qelsdk_decoder *d, const char *charset) {
  if (d == nullptr) return QELSDK_INVPARAM;
  if (charset == nullptr) {
    d->default_charset[0] = '\0';
    return QELSDK_OK;
  }
  // Looking one byte past the limit is enough to tell a name that just fits from one that is too
  // long. A refused name leaves the earlier setting in place.
  size_t n = strnlen(charset, QELSDK_DEC_MAX_DEFAULT_CHARSET + 1);
  if (n > QELSDK_DEC_MAX_DEFAULT_CHARSET) return QELSDK_INVPARAM;
  std::memcpy(d->default_charset, charset, n + 1);
  return QELSDK_OK;
}

// The buffer stays owned by the decoder and may move or vanish with the next append or reset. Go
// by the size: append writes no terminator. Each output pointer may be null.
int qelsdk_decode_get_body_buffer(qelsdk_decoder *d, const char **buf, unsigned *size,
                                  int *truncated) {
  if (d == nullptr) return QELSDK_INVPARAM;
  if (!(d->flags & DEC_BODY_CB)) return QELSDK_FAIL;
  if (buf) *buf = d->body_buf;
  if (size) *size = d->body_buf_written;
  if (truncated) *truncated = (d->flags & DEC_BODY_TRUNCATED) ? 1 : 0;
  return QELSDK_OK;
}

void qelsdk_decode_reset_body_buffer(qelsdk_decoder *d) {
  if (d == nullptr) return;
  d->body_buf_written = 0;
  const unsigned soft = d->qelsdk ? d->qelsdk->body_buf_soft_limit : 0;
  if (d->body_buf == nullptr || soft == 0) return;
  // body_buf_size counts usable bytes, two fewer than allocated. With 20478 usable and a soft
  // limit of 8192, the 20480-byte block shrinks to 8192 and 8190 stay usable.
  const unsigned allocated = d->body_buf_size + 2;
  if (soft >= allocated) return;
  QELSDK_INFO(__FILE__, __func__, __LINE__,
              "body buffer (size: %d bytes) is larger than soft limit (%d bytes), reducing size",
              static_cast<int>(allocated), static_cast<int>(soft));
  char *p = static_cast<char *>(std::realloc(d->body_buf, soft));
  if (p == nullptr) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_NMEM,
                 "not enough memory for body callback buffer, requested: %d bytes",
                 static_cast<int>(soft));
    // A failed realloc leaves the old block allocated, so it is released here; the next append
    // then starts from an empty buffer.
    std::free(d->body_buf);
    d->body_buf = nullptr;
    d->body_buf_size = 0;
    return;
  }
  d->body_buf = p;
  // A soft limit below 2 bytes leaves no usable room.
  d->body_buf_size = soft >= 2 ? soft - 2 : 0;
}

int qelsdk_decode_body_buffer_append(qelsdk_decoder *d, const char *data, unsigned len) {
  d->flags &= ~DEC_BODY_TRUNCATED;
  if (len == 0) return QELSDK_EDEC_OK;
  // Summed in 64 bits so that two large 32-bit lengths cannot wrap and pass the size test.
  const uint64_t need = static_cast<uint64_t>(d->body_buf_written) + len;
  if (need > d->body_buf_size) {
    const unsigned allocated_now = d->body_buf ? d->body_buf_size + 2 : 0;
    // Rounds need plus the two reserved bytes up to whole 4096-byte blocks: 4094 gives 4096, 4095
    // gives 8192.
    uint64_t want = (need + 4097) / 4096 * 4096;
    const unsigned hard = d->qelsdk ? d->qelsdk->body_buf_hard_limit : 0;
    if (hard != 0 && hard < want) {
      QELSDK_INFO(__FILE__, __func__, __LINE__,
                  "requested buffer for body callback (requested size: %d bytes, current size: "
                  "%d bytes) is larger than hard limit (%d bytes), truncating body",
                  static_cast<int>(want), static_cast<int>(allocated_now), static_cast<int>(hard));
      // Growth stops at the hard limit and the rest is cut. With 8000 bytes written, 5000 more and
      // a limit of 10000, want drops from 16384 to 10000, 9998 become usable, 1998 are copied and
      // DEC_BODY_TRUNCATED is set.
      want = hard;
    }
    if (want > UINT32_MAX) want = UINT32_MAX;
    if (want > allocated_now) {
      char *p = static_cast<char *>(std::realloc(d->body_buf, static_cast<size_t>(want)));
      if (p == nullptr) {
        QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_NMEM,
                     "not enough memory for body callback buffer, requested size: %d bytes",
                     static_cast<int>(want));
        // The old buffer and its contents remain valid, and none of the new data has been added.
        return QELSDK_EDEC_NOMEMORY;
      }
      d->body_buf = p;
      d->body_buf_size = want >= 2 ? static_cast<uint32_t>(want - 2) : 0;
    }
  }
  unsigned room = d->body_buf_size > d->body_buf_written ? d->body_buf_size - d->body_buf_written : 0;
  unsigned n = len < room ? len : room;
  if (n > 0) std::memcpy(d->body_buf + d->body_buf_written, data, n);
  d->body_buf_written += n;
  if (n < len) d->flags |= DEC_BODY_TRUNCATED;
  return QELSDK_EDEC_OK;
}

void qelsdk_decode_report_error(qelsdk_decoder *d, const char *charset, unsigned encoding,
                                int code) {
  if (d == nullptr || d->qelsdk == nullptr || d->qelsdk->decode_err_callback == nullptr) return;
  qel_scanner *s = d->scanninfo;
  d->qelsdk->decode_err_callback(s, s ? s->ucontext : nullptr, charset, encoding, code);
}

}  // extern "C"
