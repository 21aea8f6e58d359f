// The message walk of the pattern scanner: feeds the headers, the decoded
// Subject and From values and the decoded body of every leaf part to the
// automaton in the right condition, enters attached messages, and fills the
// hit table and the pre-filter bit mask.
//
// Each body part and each Subject value is scanned twice: a keyword pass
// whose keyword tokens set bits of the pre-filter bit mask, then the
// pattern pass whose tokens are hits. Decoded parts are written over
// already-scanned bytes at the start of the level's buffer, so the message
// is never copied.
#include <stdlib.h>
#include <string.h>

#include "psdk_internal.h"
#include "psdk_table_internal.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_coding.h"

namespace {

constexpr const char *kSrc = "psdk_walk.cpp";

// Start value of the pre-filter bit mask.
constexpr unsigned char kBitmaskStart[PSDK_PREFILTER_BYTES] = {
    0x04, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x20, 0x02, 0x01, 0x00, 0x18, 0x00,
    0x00, 0x00, 0x00, 0xa3, 0xf0, 0xff, 0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x04, 0x00, 0x00,
    0x00, 0x00, 0xd8, 0x01, 0x00, 0x00, 0x00, 0x9c, 0x01, 0x00, 0x20, 0x00, 0xdc, 0x21, 0x02,
    0x08, 0xa0, 0xf9, 0x41, 0x00, 0x12, 0x40, 0x04, 0x06, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x84, 0xc0, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xbc, 0x3a};

// Token codes outside the automaton's structural set.
constexpr int kHitOffset = PSDK_HIT_TOKEN_OFFSET;
// Next reports charset names under this code; psdk_scan_message takes kHitOffset off again, so the
// recorded type is PSDK_TYPE_CHARSET.
constexpr int kCharsetHit = kHitOffset + PSDK_TYPE_CHARSET;
constexpr int kCharsetAlt = 273;
constexpr int kKeywordFirst = PSDK_KEYWORD_TOKEN_BASE;
// The 476 body and 240 subject keywords give tokens 84059 to 84774, and the last body keyword is
// 84059 + 476 - 1 = 84534. Next drops codes above this bound.
constexpr int kKeywordLast = PSDK_KEYWORD_TOKEN_BASE + PSDK_KEYWORD_COUNT - 1;
// The last body keyword also counts as a pattern hit.
constexpr int kKeywordAlsoHit = PSDK_KEYWORD_TOKEN_BASE + PSDK_BODY_KEYWORD_COUNT - 1;
// Header names before the Subject and From values ("Subject:", "From:").
constexpr size_t kSubjectName = 8;
constexpr size_t kFromName = 5;
constexpr int kAttachedMessage = 5;

// What one step of the walk ends with.
enum Step { kHit, kEnd, kFail };

bool IsOtherTransferEncoding(int code) {
  return (code >= 260 && code <= PSDK_CTE_OTHER) || code == 274;
}

// Installs `len` bytes at `text` (two NULs after them) as the automaton's
// input in `condition` with part kind `part`. False when refused.
bool Install(psdk_pooled *s, char *text, size_t len, int condition, int part) {
  // A refused buffer leaves the condition and act_msg_part as they were.
  if (psdk_lexer_scan_buffer(&s->rec, text, len) != 0) return false;
  psdk_lexer_set_condition(&s->rec, condition);
  s->rec.act_msg_part = part;
  return true;
}

// Parks the automaton on the dummy buffer and returns how many bytes of
// the current input it had consumed.
size_t Park(psdk_pooled *s) {
  // The count must be read before the switch, as afterwards it would refer to the dummy buffer.
  // Callers add it to bufpos, which then points behind the bytes already scanned.
  const size_t used = psdk_lexer_consumed(&s->rec);
  psdk_lexer_scan_buffer(&s->rec, s->dummy, 0);
  return used;
}

// One past the last byte of the current level, not of the whole message: inside an attached
// message buf and buflen describe its decoded text. ResumeHeaders writes two NULs from here, so
// those two bytes must be writable.
char *LevelEnd(const psdk_pooled *s) { return s->buf + s->buflen; }

void PushStacks(psdk_pooled *s, mp_stacks *e) {
  e->next = s->stacks;
  s->stacks = e;
}

// Reads next before a node is relinked. The caller's list head still points at a recycled node
// afterwards, so it must be overwritten, as PopRfc822 and psdk_walk_release do.
void ReleaseStacks(psdk_pooled *s, mp_stacks *list) {
  while (list != nullptr) {
    mp_stacks *n = list->next;
    list->next = s->stacks_free;
    s->stacks_free = list;
    list = n;
  }
}

void ReleaseBounds(psdk_pooled *s, mp_bound *list) {
  while (list != nullptr) {
    mp_bound *n = list->next;
    list->next = s->rec.bound_free;
    s->rec.bound_free = list;
    list = n;
  }
}

// Leaves the current nesting level: its boundaries and decoders go to the
// free lists and the enclosing message's state comes back.
void PopRfc822(psdk_pooled *s) {
  // Callers check that rfc822_stack is not null. bufpos is not restored here: PartEnd sets it from
  // the next_part that comes back with the enclosing level.
  mp_rfc822 *r = s->rfc822_stack;
  ReleaseBounds(s, s->rec.bound_stack);
  ReleaseStacks(s, s->stacks);
  s->buf = r->buf;
  s->buflen = r->buflen;
  s->next_part = r->next_part;
  s->rec.bound_stack = r->bound_stack;
  s->stacks = r->stacks;
  s->rfc822_stack = r->next;
  r->next = s->rfc822_free;
  s->rfc822_free = r;
  --s->rfc822_depth;
}

// Takes a node from the free list, or allocates one when the list is empty. Its content is stale
// or uninitialised either way, so the caller has to fill in the fields, next included. A failed
// allocation is logged and yields null, on which the callers end the walk.
template <typename T>
T *TakeNode(T **free_list, const char *name) {
  T *n = *free_list;
  if (n != nullptr) {
    *free_list = n->next;
    return n;
  }
  n = static_cast<T *>(malloc(sizeof(T)));
  if (n == nullptr) qelsdk_assert_log(kSrc, "psdk_next_token", __LINE__, name);
  return n;
}

// Turns automaton tokens into state changes on the pooled scanner. The step methods share one
// convention: kHit tells the loop in Next to go on, while kEnd and kFail leave it. All state lies
// in the scanner.
class Walk {
 public:
  explicit Walk(psdk_pooled *s) : s_(s) {}

  // Drives the automaton until it has a hit to record (kHit, with the code,
  // text and length) or the walk ends (kEnd) or fails (kFail).
  Step Next(int *code, const char **text, size_t *len);

 private:
  Step RecordNow(const char *text, size_t len, int code);
  Step BodyStart();
  Step PartEnd();
  Step ResumeHeaders(const char *what);
  Step SubjectStep(const char *t, size_t n);
  Step FromStep(const char *t, size_t n);
  Step Boundary(const char *t, size_t n);
  bool Keyword(int code);

  psdk_pooled *s_;
};

// Records a value directly, without a return through Next. The type is computed as in
// psdk_scan_message.
Step Walk::RecordNow(const char *text, size_t len, int code) {
  const PSDK_FEATURE_TYPE type = static_cast<PSDK_FEATURE_TYPE>((code - kHitOffset) & 0xFFFF);
  return psdk_msg_incr(&s_->scan_hash, text, static_cast<int>(len), type) == 0 ? kHit : kFail;
}

// Bits are ORed in, so a bit once set stays set for the rest of the message and repeated keywords
// change nothing. Returns true just for token 84534, which Next then reports as a hit too.
bool Walk::Keyword(int code) {
  const psdk_bit_pair *pairs = nullptr;
  const int n = psdk_keyword_bits_of(s_->rec.automaton->table, code, &pairs);
  for (int i = 0; i < n; ++i) {
    if (pairs[i].byte < PSDK_PREFILTER_BYTES) s_->pref_bitmask[pairs[i].byte] |= pairs[i].mask;
  }
  return code == kKeywordAlsoHit;
}

// Goes back from a decoded header value to the raw headers at bufpos, which SubjectStep or
// FromStep moved past the value. The two NULs are written first because Install needs them behind
// the text. A bufpos beyond the level gives an empty input.
Step Walk::ResumeHeaders(const char *what) {
  char *end = LevelEnd(s_);
  end[0] = '\0';
  end[1] = '\0';
  size_t rest = s_->bufpos < end ? static_cast<size_t>(end - s_->bufpos) : 0;
  if (s_->bufpos > end) s_->bufpos = end;
  if (!Install(s_, s_->bufpos, rest, PSDK_IN_HEADERS, PSDK_PART_HEADERS)) {
    QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1,
                 "%s: Error to run yyp_scan_buffer(scanninfo->bufpos,...).", what);
    return kEnd;
  }
  return kHit;  // the walk goes on
}

// Closes the current part and finds where to go on. With no next part in this level it leaves
// attached messages one by one until an enclosing level has one; if the outermost level has none
// either, the walk ends. After the last part of an attached message, for example, PopRfc822 brings
// back the next_part saved on entry.
Step Walk::PartEnd() {
  if (s_->stacks != nullptr) {
    mp_stacks *top = s_->stacks;
    s_->stacks = top->next;
    top->next = s_->stacks_free;
    s_->stacks_free = top;
  }
  while (s_->next_part == nullptr) {
    if (s_->rfc822_stack == nullptr) return kEnd;
    PopRfc822(s_);
  }
  // A skip covers one part, so the flag is cleared before the next part's headers are scanned.
  s_->rec.skip_part = 0;
  s_->bufpos = s_->next_part;
  // Cleared once used, or the next PartEnd would resume at the same place.
  s_->next_part = nullptr;
  char *end = LevelEnd(s_);
  if (s_->bufpos > end) s_->bufpos = end;
  if (!Install(s_, s_->bufpos, static_cast<size_t>(end - s_->bufpos), PSDK_IN_HEADERS,
               PSDK_PART_HEADERS)) {
    QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1,
                 "BODYEND: Error to run yyp_scan_buffer(scanninfo->next_part,...)");
    return kEnd;
  }
  return kHit;
}

// Runs when a part's headers end: decodes the body and notes where the next part starts, then
// skips the body, enters it as an attached message or prepares its scan passes. next_part is set
// before that choice, so PartEnd can go on from it in each case.
Step Walk::BodyStart() {
  s_->rec.act_msg_part = PSDK_PART_BODY;
  // The automaton is taken off this buffer before the decoder writes to its start.
  s_->bufpos += Park(s_);
  char *end = LevelEnd(s_);
  if (s_->bufpos >= end) {
    s_->bufpos = end;
    // Cleared so that the type found in these headers does not carry over to the next part.
    s_->rec.attach_type = 0;
    return PartEnd();
  }
  mp_stacks *entry = TakeNode(&s_->stacks_free, "stacks");
  if (entry == nullptr) return kEnd;
  entry->decode = s_->have_scanned_decode ? s_->scanned_decode : nullptr;
  PushStacks(s_, entry);
  // The encoding belongs to this part alone; a later part without its own encoding header must
  // fall back to psdk_dummy_decode.
  s_->scanned_decode = nullptr;
  s_->have_scanned_decode = 0;

  const psdk_decoder decode = entry->decode != nullptr ? entry->decode : psdk_dummy_decode;
  char *next = nullptr;
  const size_t inlen = static_cast<size_t>(end - s_->bufpos);
  const int out = decode(s_->buf, s_->bufpos, static_cast<int>(inlen), &s_->rec, &next, nullptr);
  if (next != nullptr && next > end) {
    QELSDK_INFO(kSrc, "psdk_next_token", __LINE__,
                "next part pointer is invalid %d bytes after message end.",
                static_cast<int>(next - end));
  }
  // A next part at or beyond the level's end is dropped, and PartEnd then looks in the enclosing
  // levels.
  s_->next_part = next != nullptr && next < end ? next : nullptr;
  if (out <= 0) {
    s_->rec.attach_type = 0;
    return PartEnd();
  }
  // A real decoder leaves its output at the start of the level's buffer, so scanning moves there.
  // With psdk_dummy_decode the text is scanned where it stands.
  if (entry->decode != nullptr) s_->bufpos = s_->buf;
  const size_t outlen = static_cast<size_t>(out);

  // A part already marked for skipping makes no draw, and skip_bodies 0 turns the drawing off.
  // Otherwise a draw below skip_bodies skips the body; later parts are still reached through
  // next_part.
  if (s_->rec.skip_part || (s_->skip_bodies != 0 && psdk_draw(s_) < s_->skip_bodies)) {
    ++s_->parts_skipped;
    s_->rec.skip_part = 1;
    s_->rec.attach_type = 0;
    return PartEnd();
  }
  ++s_->parts_processed;
  int sbody = 1;
  // An attached message becomes a level of its own: its decoded bytes serve as the buffer, and the
  // outer buffer, boundaries, decoders and next part are saved for PopRfc822. At
  // PSDK_MAX_RFC822_DEPTH no new level is opened and the text is scanned as an ordinary body.
  if (s_->rec.attach_type == kAttachedMessage && s_->rfc822_depth < PSDK_MAX_RFC822_DEPTH) {
    mp_rfc822 *level = TakeNode(&s_->rfc822_free, "rfc822");
    if (level == nullptr) return kEnd;
    level->buf = s_->buf;
    level->next_part = s_->next_part;
    level->buflen = s_->buflen;
    level->bound_stack = s_->rec.bound_stack;
    level->stacks = s_->stacks;
    level->next = s_->rfc822_stack;
    s_->rfc822_stack = level;
    ++s_->rfc822_depth;
    s_->buf = s_->bufpos;
    s_->buflen = outlen;
    s_->next_part = nullptr;
    s_->rec.bound_stack = nullptr;
    s_->stacks = nullptr;
    sbody = 0;
  }
  s_->rec.attach_type = 0;
  s_->bufpos[outlen] = '\0';
  s_->bufpos[outlen + 1] = '\0';
  // Kept so that PSDK_PREBODYEND can start the pattern pass on the same text. With reserve_sbody 0
  // that pass reads the text as headers, which is how an attached message is entered after the
  // keyword pass has seen it whole.
  s_->reserve_scanlen = outlen;
  s_->reserve_bufpos = s_->bufpos;
  s_->reserve_sbody = sbody;
  if (s_->body_prescan) {
    s_->body_prescan = 0;
    if (Install(s_, s_->bufpos, outlen, PSDK_IN_BODY_PREFILTER, PSDK_PART_BODY_PREFILTER))
      return kHit;
    QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1, "Body pre-scanning failed.");
  }
  // Nothing is installed here: Next does it at the top of its loop, choosing buffer and condition
  // from act_msg_part.
  s_->rec.act_msg_part = PSDK_PART_BODY;
  s_->pcre_scan_started = 1;
  return kHit;
}

// Decodes the value into conv_buf and scans it there, first for keywords, then for patterns. A
// token of 8 bytes or fewer has an empty value; "Subject: hi" has 11 bytes and leaves " hi", 3
// bytes.
Step Walk::SubjectStep(const char *t, size_t n) {
  s_->rec.act_msg_part = PSDK_PART_SUBJECT;
  const char *value = n > kSubjectName ? t + kSubjectName : t + n;
  const size_t vlen = n > kSubjectName ? n - kSubjectName : 0;
  int r = psdk_rfc2047_decode_chunk(s_->rec.psdk, s_->conv_buf, PSDK_SUBJECT_DECODED_MAX, value,
                                    vlen);
  if (r == -2) {
    // Undecodable: the raw value is the hit, and the headers go on.
    const size_t keep = vlen > PSDK_MAX_HIT ? PSDK_MAX_HIT : vlen;
    if (RecordNow(value, keep, kHitOffset + PSDK_TYPE_RAW_SUBJECT) == kFail) return kFail;
    psdk_lexer_set_condition(&s_->rec, PSDK_IN_HEADERS);
    s_->rec.act_msg_part = PSDK_PART_HEADERS;
    return kHit;
  }
  // Negative results other than -2 count as a full buffer. The two NULs below come after that, so
  // conv_buf needs PSDK_SUBJECT_DECODED_MAX + 2 bytes.
  if (r < 0) r = PSDK_SUBJECT_DECODED_MAX;
  s_->bufpos += Park(s_);
  const size_t len = static_cast<size_t>(r);
  s_->conv_buf[len] = '\0';
  s_->conv_buf[len + 1] = '\0';
  s_->reserve_scanlen = len;
  if (s_->subj_prescan) {
    s_->subj_prescan = 0;
    // Both NULs are copied too, so PSDK_PRESUBJEND can put the value back ready to install.
    memcpy(s_->reserve_conv_buf, s_->conv_buf, len + 2);
    s_->reserve_bufpos = s_->bufpos;
    if (!Install(s_, s_->conv_buf, len, PSDK_IN_SUBJECT_PREFILTER,
                 PSDK_PART_SUBJECT_PREFILTER)) {
      QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1, "Error to run subject prefilter.");
      return kEnd;
    }
    return kHit;
  }
  if (!Install(s_, s_->conv_buf, len, PSDK_IN_SUBJECT, PSDK_PART_SUBJECT)) {
    QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1,
                 "THESUBJECT: Error to run yyp_scan_buffer(scanninfo->conv_buf,...).");
    return kEnd;
  }
  return kHit;
}

// Works like SubjectStep, but without a keyword pass. On success it leaves the decoded value in
// conv_buf, and the act_msg_part set here makes Next install it in PSDK_IN_FROM.
Step Walk::FromStep(const char *t, size_t n) {
  s_->rec.act_msg_part = PSDK_PART_FROM;
  const char *value = n > kFromName ? t + kFromName : t + n;
  const size_t vlen = n > kFromName ? n - kFromName : 0;
  const int r =
      psdk_rfc2047_decode_chunk(s_->rec.psdk, s_->conv_buf, PSDK_FROM_DECODED_MAX, value, vlen);
  if (r < 0) {
    // Undecodable or too long: the whole raw value is the hit.
    if (RecordNow(value, vlen, PSDK_FROM) == kFail) return kFail;
    psdk_lexer_set_condition(&s_->rec, PSDK_IN_HEADERS);
    s_->rec.act_msg_part = PSDK_PART_HEADERS;
    return kHit;
  }
  s_->bufpos += Park(s_);
  const size_t len = static_cast<size_t>(r);
  s_->conv_buf[len] = '\0';
  s_->conv_buf[len + 1] = '\0';
  s_->reserve_scanlen = len;
  s_->pcre_scan_started = 1;
  return kHit;
}

// Pushes a boundary onto the current level's stack, newest first. Quotes are taken off by length:
// "abc" with its quotes has 5 bytes and yields 3. The length is signed so that a lone quote gives
// -1, which is logged and ignored.
Step Walk::Boundary(const char *t, size_t n) {
  long len = static_cast<long>(n);
  if (n > 0 && t[0] == '"') {
    ++t;
    len -= 2;
    if (len < 0) {
      QELSDK_INFO(kSrc, "psdk_next_token", __LINE__, "Found boundary with zero length");
      return kHit;
    }
  }
  if (len > PSDK_MAX_BOUNDARY) {
    QELSDK_INFO(kSrc, "psdk_next_token", __LINE__, "the bound ID length %d is too long",
                static_cast<int>(len));
    // An oversized boundary ends the walk; psdk_scan_message still returns 0 and the hits recorded
    // so far remain.
    return kEnd;
  }
  mp_bound *b = TakeNode(&s_->rec.bound_free, "bound");
  if (b == nullptr) return kEnd;
  b->bound_len = static_cast<uint16_t>(len);
  memcpy(b->bound, t, static_cast<size_t>(len));
  b->bound[len] = '\0';
  b->next = s_->rec.bound_stack;
  s_->rec.bound_stack = b;
  return kHit;
}

Step Walk::Next(int *code, const char **text, size_t *len) {
  for (;;) {
    // Installs the pass prepared by BodyStart, FromStep or the end of a keyword pass. The flag is
    // cleared first so that later rounds go on reading the same input.
    if (s_->pcre_scan_started) {
      s_->pcre_scan_started = 0;
      const int part = s_->rec.act_msg_part;
      if (part == PSDK_PART_BODY) {
        const bool body = s_->reserve_sbody != 0;
        if (!Install(s_, s_->bufpos, s_->reserve_scanlen, body ? PSDK_IN_BODY : PSDK_IN_HEADERS,
                     body ? PSDK_PART_BODY : PSDK_PART_HEADERS)) {
          QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1,
                       "THEBODY: Error to run yyp_scan_buffer(scanninfo->bufpos,...).");
          return kEnd;
        }
      } else if (part == PSDK_PART_SUBJECT || part == PSDK_PART_FROM) {
        const bool subject = part == PSDK_PART_SUBJECT;
        if (!Install(s_, s_->conv_buf, s_->reserve_scanlen,
                     subject ? PSDK_IN_SUBJECT : PSDK_IN_FROM, part)) {
          QELSDK_ERROR(kSrc, "psdk_next_token", __LINE__, 0, 1,
                       subject ? "THESUBJECT: Error to run yyp_scan_buffer(scanninfo->conv_buf,...)."
                               : "THEFROM: Error to run yyp_scan_buffer(scanninfo->conv_buf,...)");
          return kEnd;
        }
      }
    }
    const char *t = "";
    size_t n = 0;
    const int c = psdk_lexer_next(&s_->rec, &t, &n);
    Step st = kHit;
    switch (c) {
      case PSDK_MSGEND:
        // An attached message that ends inside its headers: the enclosing
        // message goes on with its next part.
        if (s_->rfc822_stack == nullptr) return kEnd;
        st = PartEnd();
        break;
      case PSDK_BODY:
        st = BodyStart();
        break;
      case PSDK_CTE_BASE64:
        // Noted for BodyStart, which applies it once the headers end, so the last encoding seen
        // before the body counts.
        s_->scanned_decode = psdk_base64_decode;
        s_->have_scanned_decode = 1;
        break;
      case PSDK_CTE_QP:
        s_->scanned_decode = psdk_quotedpr_decode;
        s_->have_scanned_decode = 1;
        break;
      case PSDK_BOUNDARY:
        st = Boundary(t, n);
        break;
      case PSDK_CHARSET:
      case kCharsetAlt: {
        // The name is upper-cased in place in the scanned buffer, so utf-8 and UTF-8 are recorded
        // as the same text. Names shorter than 2 characters are dropped, quotes not counted.
        char *v = const_cast<char *>(t);
        if (n > 0 && v[0] == '"') {
          if (n < 3) break;
          ++v;
          n -= 2;
        }
        for (size_t i = 0; i < n; ++i)
          v[i] = static_cast<char>(qelsdk_ascii_toupper(static_cast<unsigned char>(v[i])));
        if (n < 2) break;
        *code = kCharsetHit;
        *text = v;
        *len = n > PSDK_MAX_HIT ? PSDK_MAX_HIT : n;
        return kHit;
      }
      case PSDK_ATTACHNAME:
      case PSDK_INLINE:
      case PSDK_FILENAME:
        break;
      case PSDK_SUBJECT:
        st = SubjectStep(t, n);
        break;
      case PSDK_FROM:
        st = FromStep(t, n);
        break;
      case PSDK_SUBJEND:
        st = ResumeHeaders("SUBJEND");
        break;
      case PSDK_FROMEND:
        st = ResumeHeaders("FROMEND");
        break;
      case PSDK_BODYEND:
        st = PartEnd();
        break;
      case PSDK_PREBODYEND:
        // Back to the start of the same body for the pattern pass, with body_prescan set again for
        // the next body.
        s_->bufpos = s_->reserve_bufpos;
        s_->body_prescan = 1;
        s_->rec.act_msg_part = PSDK_PART_BODY;
        s_->pcre_scan_started = 1;
        break;
      case PSDK_PRESUBJEND:
        memcpy(s_->conv_buf, s_->reserve_conv_buf, s_->reserve_scanlen + 2);
        s_->bufpos = s_->reserve_bufpos;
        s_->subj_prescan = 1;
        s_->rec.act_msg_part = PSDK_PART_SUBJECT;
        s_->pcre_scan_started = 1;
        break;
      default:
        if (IsOtherTransferEncoding(c) || c > kKeywordLast) break;
        // Keywords set mask bits and go no further, apart from the one that doubles as a hit. What
        // remains must have 2 bytes or more and not start with a NUL.
        if (c >= kKeywordFirst && !Keyword(c)) break;
        if (n < 2 || t[0] == '\0') break;
        *code = c;
        *text = t;
        *len = n > PSDK_MAX_HIT ? PSDK_MAX_HIT : n;
        return kHit;
    }
    if (st != kHit) return st;
  }
}

}  // namespace

extern "C" {

void psdk_init_bitmask(unsigned char *bitmask) {
  if (bitmask != nullptr) memcpy(bitmask, kBitmaskStart, sizeof kBitmaskStart);
}

// The result points into the scanner itself, so it changes as scanning goes on and starts over at
// psdk_walk_reset.
const unsigned char *psdk_get_pre_filter_bitmask(PSDK_SCANNER scanner) {
  return scanner != nullptr ? psdk_pooled_of(scanner)->pref_bitmask : nullptr;
}

// Prepares the walk state for a new message. The list heads are simply nulled, so
// psdk_walk_release has to come first if nodes are still on them, or those nodes are lost. buf,
// buflen and bufpos are not set here.
void psdk_walk_reset(psdk_pooled *s) {
  s->next_part = nullptr;
  s->scanned_decode = nullptr;
  s->have_scanned_decode = 0;
  s->stacks = nullptr;
  s->rfc822_stack = nullptr;
  s->rfc822_depth = 0;
  s->rec.bound_stack = nullptr;
  s->pcre_scan_started = 0;
  s->reserve_scanlen = 0;
  s->reserve_sbody = 0;
  s->reserve_bufpos = nullptr;
  s->body_prescan = 1;
  s->subj_prescan = 1;
  psdk_init_bitmask(s->pref_bitmask);
}

void psdk_walk_release(psdk_pooled *s) {
  while (s->rfc822_stack != nullptr) PopRfc822(s);
  // Attached levels are popped before this, as they hold lists of their own. Nulling the heads
  // lets a second call find nothing to do.
  ReleaseStacks(s, s->stacks);
  s->stacks = nullptr;
  ReleaseBounds(s, s->rec.bound_stack);
  s->rec.bound_stack = nullptr;
}

void psdk_walk_free_lists(psdk_pooled *s) {
  // The release comes first because the loops below free what is on the free lists and nothing
  // else.
  psdk_walk_release(s);
  for (mp_stacks *n = s->stacks_free; n != nullptr;) {
    mp_stacks *next = n->next;
    free(n);
    n = next;
  }
  s->stacks_free = nullptr;
  for (mp_rfc822 *n = s->rfc822_free; n != nullptr;) {
    mp_rfc822 *next = n->next;
    free(n);
    n = next;
  }
  s->rfc822_free = nullptr;
  for (mp_bound *n = s->rec.bound_free; n != nullptr;) {
    mp_bound *next = n->next;
    free(n);
    n = next;
  }
  s->rec.bound_free = nullptr;
}

// Returns 0 when the walk ends, -1 for a null scanner and 1 when a hit cannot be recorded. A walk
// ended early by a failed allocation or a refused buffer also gives 0.
int psdk_scan_message(PSDK_SCANNER scanner) {
  if (scanner == nullptr) return -1;
  psdk_pooled *s = psdk_pooled_of(scanner);
  // A draw equal to skip_messages skips too, unlike the body test in BodyStart, which needs a
  // smaller draw.
  if (s->skip_messages != 0 && psdk_draw(s) <= s->skip_messages) {
    s->ignore_stats = 1;
    return 0;
  }
  Walk walk(s);
  for (;;) {
    int code = 0;
    const char *text = nullptr;
    size_t len = 0;
    const Step st = walk.Next(&code, &text, &len);
    if (st == kEnd) return 0;
    if (st == kFail) return 1;
    // Keyword codes exceed 16 bits, so the mask matters: 84534 - 4096 = 80438 becomes type 14902.
    const PSDK_FEATURE_TYPE type = static_cast<PSDK_FEATURE_TYPE>((code - kHitOffset) & 0xFFFF);
    if (psdk_msg_incr(&s->scan_hash, text, static_cast<int>(len), type) != 0) return 1;
  }
}

}  // extern "C"
