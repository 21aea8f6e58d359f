// SDK field: a token trust class. Packed as type, rule id (big-endian) and
// one byte holding the case flag in bit 7 and the score in bits 0-6.
#include <stdio.h>
#include <string.h>

#include "lexpkf_common_internal.h"
#include "qelsdk_coding_internal.h"

using lexpkf::BadParam;
using lexpkf::ClearCounters;
using lexpkf::EmitText;
using lexpkf::SetCounters;

namespace {

// Converts one fixed-size trust class record between its 6-byte memory form, its 4-byte packed
// form and a line of four numbers. Since both binary sizes are constant, pack, unpack and parse
// can report the needed size before converting anything. Parse reads the first three numbers with
// Field and Separator in turn and handles the last one itself, because that one ends in white
// space, not a comma. The output is written after all checks have passed.
constexpr const char kSrc[] = "lexpkf_sdk.cpp";
constexpr uint32_t kPacked = 4;
constexpr uint32_t kField = sizeof(lexpkf_sdk_t);
static_assert(sizeof(lexpkf_sdk_t) == 6, "SDK field is 6 bytes in memory");
constexpr unsigned kMaxScore = 127;

// Spaces and tabs, a comma, spaces and tabs; false when the comma is absent.
bool Separator(const char *text, uint32_t tlen, uint32_t *pos) {
  while (*pos < tlen && lexpkf::IsBlank(text[*pos])) ++*pos;
  if (*pos >= tlen || text[*pos] != ',') return false;
  ++*pos;
  while (*pos < tlen && lexpkf::IsBlank(text[*pos])) ++*pos;
  return true;
}

// One number at *pos (automatic base, at most 8 digits) no larger than max,
// followed by a comma, space or tab. False on any violation.
bool Field(const char *text, uint32_t tlen, uint32_t *pos, uint32_t max, uint32_t *value) {
  int seen = 0, over = 0;
  const uint32_t used = lexpk_strn2uint32(text + *pos, tlen - *pos, 0, 8, value, &seen, &over);
  // The position moves on just after the number is accepted, so on these failures it still points
  // at the start of the number.
  if (!seen || over || *value > max) return false;
  *pos += used;
  // A number that runs up to the end of the text is refused, since another value has to follow it.
  // The delimiter itself is left for Separator to consume.
  return *pos < tlen && (text[*pos] == ',' || lexpkf::IsBlank(text[*pos]));
}

}  // namespace

extern "C" {

int lexpkf_sdk_pack(void *out, uint32_t osize, uint32_t *written, const void *field,
                    uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || fsize != kField)
    return BadParam(kSrc, __LINE__, __func__, "No data to pack or data size is invalid");
  lexpkf_sdk_t f;
  memcpy(&f, field, sizeof f);
  // A score above 127 would spill into bit 7 and be read back as the case flag.
  if (f.score > kMaxScore) return BadParam(kSrc, __LINE__, __func__, "Score is invalid");
  SetCounters(written, kPacked, read, kField);
  if (out == nullptr || osize < kPacked) return LEX_NOMEM;
  auto *o = static_cast<unsigned char *>(out);
  o[0] = f.type;
  qelsdk_put_u16be(o + 1, f.rule_id);
  // Type 1, rule 0x0203, case flag set and score 100 pack to 01 02 03 e4, the last byte being 0x80
  // | 0x64. A nonzero case flag of another value is reduced to the single bit.
  o[3] = static_cast<unsigned char>((f.case_sens ? 0x80u : 0u) | f.score);
  return LEX_OK;
}

int lexpkf_sdk_unpack(void *out, uint32_t osize, uint32_t *written, const void *data,
                      uint32_t dsize, uint32_t *read) {
  ClearCounters(written, read);
  // Extra bytes after the first four are allowed, because the unpacker passes everything up to the
  // end of the record and learns from the read counter where this field stops.
  if (data == nullptr || dsize < kPacked)
    return BadParam(kSrc, __LINE__, __func__, "No data to unpack or data size is invalid");
  SetCounters(written, kField, read, kPacked);
  if (out == nullptr || osize < kField) return LEX_NOMEM;
  const auto *d = static_cast<const unsigned char *>(data);
  lexpkf_sdk_t f;
  f.type = d[0];
  f.rule_id = qelsdk_get_u16be(d + 1);
  // Takes the shared byte apart again: 0xe4 gives case flag 1 and score 100.
  f.case_sens = (d[3] & 0x80u) ? 1 : 0;
  f.score = d[3] & 0x7fu;
  f.__pad = 0;
  memcpy(out, &f, sizeof f);
  return LEX_OK;
}

int lexpkf_sdk_print(char *out, uint32_t osize, uint32_t *written, const void *field,
                     uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || fsize != kField)
    return BadParam(kSrc, __LINE__, __func__, "No data to print or data size is invalid");
  lexpkf_sdk_t f;
  memcpy(&f, field, sizeof f);
  if (f.score > kMaxScore) return BadParam(kSrc, __LINE__, __func__, "Invalid score value");
  char text[32];
  // The text order is type, score, rule, case, unlike the packed order, and must match what the
  // parser expects. The longest text, such as "255,127,65535,255", has 17 characters and fits the
  // buffer.
  const int n = snprintf(text, sizeof text, "%u,%u,%u,%u", static_cast<unsigned>(f.type),
                         static_cast<unsigned>(f.score), static_cast<unsigned>(f.rule_id),
                         static_cast<unsigned>(f.case_sens));
  return EmitText(out, osize, written, text, static_cast<uint32_t>(n), read, kField);
}

// "type,score,rule_id,case" with optional blanks around the commas, an
// optional leading comma, numbers in automatic base, and at least one blank
// or line end after the last number.
int lexpkf_sdk_parse(void *out, uint32_t osize, uint32_t *written, const char *text,
                     uint32_t tlen, uint32_t *read) {
  ClearCounters(written, read);
  if (text == nullptr || tlen == 0) return BadParam(kSrc, __LINE__, __func__, "No CSV to parse");
  // The buffer is tested before the text is looked at, so a measuring call succeeds in giving the
  // size even for malformed text and reports nothing as read.
  if (out == nullptr || osize < kField) {
    SetCounters(written, kField, read, 0);
    return LEX_NOMEM;
  }
  // From here "1,100,515,1" followed by a line end gives type 1, score 100, rule 515 (0x0203) and
  // case flag 1.
  uint32_t pos = lexpkf::SkipLeadingComma(text, tlen, 0);
  uint32_t type = 0, score = 0, rule = 0, cs = 0;
  if (!Field(text, tlen, &pos, 0xff, &type))
    return BadParam(kSrc, __LINE__, __func__, "Invalid type value");
  if (!Separator(text, tlen, &pos))
    return BadParam(kSrc, __LINE__, __func__, "Invalid input format");
  if (!Field(text, tlen, &pos, kMaxScore, &score))
    return BadParam(kSrc, __LINE__, __func__, "Invalid score value");
  if (!Separator(text, tlen, &pos))
    return BadParam(kSrc, __LINE__, __func__, "Invalid input format");
  if (!Field(text, tlen, &pos, 0xffff, &rule))
    return BadParam(kSrc, __LINE__, __func__, "Invalid rule id value");
  if (!Separator(text, tlen, &pos))
    return BadParam(kSrc, __LINE__, __func__, "Invalid input format");
  int seen = 0;
  // This number has no upper limit of its own, as any nonzero value is stored as 1.
  const uint32_t used = lexpk_strn2uint32(text + pos, tlen - pos, 0, 8, &cs, &seen, nullptr);
  if (!seen) return BadParam(kSrc, __LINE__, __func__, "Invalid case sensitivity value");
  pos += used;
  // Text that stops right after the last digit is refused; at least one white space character has
  // to follow.
  if (pos >= tlen || !lexpkf::IsLineSpace(text[pos]))
    return BadParam(kSrc, __LINE__, __func__, "Invalid case sensitivity value");
  while (pos < tlen && lexpkf::IsLineSpace(text[pos])) ++pos;
  lexpkf_sdk_t f;
  f.type = static_cast<unsigned char>(type);
  f.score = static_cast<unsigned char>(score);
  f.rule_id = static_cast<uint16_t>(rule);
  f.case_sens = cs ? 1 : 0;
  f.__pad = 0;
  memcpy(out, &f, sizeof f);
  // The read count includes the white space skipped after the last number, so a caller can
  // continue from there with the next record.
  SetCounters(written, kField, read, pos);
  return LEX_OK;
}

}  // extern "C"
