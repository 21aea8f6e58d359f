// Block-list query protocol: request names and answer records, both halves.
#include "network/sbl_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "network/base32.h"
#include "qelsdk_base.h"
#include "urlencode.h"

namespace {

constexpr const char* kFile = "sbl_protocol";
constexpr uint32_t kVersion = 0x01020000u;
constexpr uint32_t kRevision = 16954;

// Payload sizes: a hexadecimal name of at most 256 characters carries at
// most 128 bytes; the local buffers have room for the whole budget.
constexpr size_t kPayloadMax = 256;
// A hexadecimal name has a dot after every 60 digits: 61 characters per
// label with its dot.
constexpr uint32_t kHexLabelStride = 61;
// z-base-32 request text: labels of 63 characters, each followed by a dot.
constexpr uint32_t kDigestLabelStride = ZBASE32_LABEL_LEN + 1;
// Bytes of the decoded binary-digest payload.
constexpr uint32_t kDigestPayloadMax = 255;
// The "04" in front of a binary-digest request's z-base-32 text.
constexpr uint32_t kDigestPrefixLen = 2;
// Bytes per text-digest entry on the wire: the kind byte and 32 characters.
constexpr uint32_t kMsgblEntrySize = 1 + SBLP_MAX_DIGEST_LEN;
// Binary digests of kinds 0 to 5 carry 16 bytes and this highest kind carries
// SBLP_DIGEST_SIZE_MAX, as DigestSize tells. Text-digest requests accept the same range of kinds
// when they are packed.
constexpr uint32_t kMaxDigestKind = 6;

constexpr const char* kBadParams = "function received bad parameters";
constexpr const char* kNoBuffer = "not enough buffer for prepare to encoding";

#define SBLP_LOG_ERROR(code, ...) QELSDK_ERROR(kFile, __func__, __LINE__, 0, (code), __VA_ARGS__)
#define SBLP_LOG_INFO(...) QELSDK_INFO(kFile, __func__, __LINE__, __VA_ARGS__)

// Plain ASCII folding that does not depend on a locale; bytes above 127 pass through unaltered.
unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

void CopyLower(unsigned char* out, const char* in, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = LowerAscii(static_cast<unsigned char>(in[i]));
}

// The NUL goes to out[n], so out needs room for n + 1 characters.
void CopyLowerText(char* out, const unsigned char* in, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<char>(LowerAscii(in[i]));
  out[n] = '\0';
}

// Payload bytes of a binary digest of `kind`; 0 for an invalid kind.
uint32_t DigestSize(int32_t kind) {
  // The kind is signed because ParseDigestRequest hands over a sign-extended byte: 0xFF arrives as
  // -1 and gets size 0, which stops its walk.
  if (kind >= 0 && kind < static_cast<int32_t>(kMaxDigestKind)) return 16;
  if (kind == static_cast<int32_t>(kMaxDigestKind)) return SBLP_DIGEST_SIZE_MAX;
  return 0;
}

// Writes `payload` as hexadecimal labels into buf; *len: capacity in, name
// length out.
int EncodeHexName(char* buf, uint32_t* len, const unsigned char* payload, uint32_t size) {
  // The callers have cut *len to SBLP_MAX_NAME_HEX and measured the payload against
  // sblp_calc_available before this point, so the casts to int see small values.
  const int rc = encode_sbl(nullptr, 0, reinterpret_cast<const char*>(payload), 0,
                            static_cast<int>(size), buf, static_cast<int>(*len), 1);
  if (rc < 0) {
    // The name did not fit: no length to report.
    *len = 0;
    return SBLP_FAILED;
  }
  *len = static_cast<uint32_t>(rc);
  return SBLP_OK;
}

// Shares the address budget `a` between the sender (*s) and recipient (*r)
// lengths: a side shorter than half keeps its length and leaves the rest to
// the other.
void AlignAddresses(int32_t* s, int32_t* r, int32_t a) {
  // With a = 17 the half is 8. Lengths 20 and 5 become 12 and 5, lengths 20 and 30 become 8 and 9,
  // and lengths 6 and 7 stay as they are. For a budget of 0 or more the two results together never
  // exceed a.
  const int32_t h = a / 2;
  if (h <= 0) {
    *s = 0;
    *r = 0;
  } else if (*s == 0 && *r >= a) {
    *r = a;
  } else if (*r == 0 && *s >= a) {
    *s = a;
  } else if (*s >= h && *r >= h) {
    *s = h;
    *r = a - h;
  } else if (*s >= h) {
    // The recipient is below half here, so the sender may take what it leaves and is cut only when
    // longer than that.
    if (a - *r < *s) *s = a - *r;
  } else if (*r >= h) {
    if (a - *s < *r) *r = a - *s;
  }
}

// Appends a length byte and up to `n` lower-cased characters of `text`
// against the remaining budget *budget (which covers the length byte).
void AppendField(unsigned char* payload, uint32_t* pos, const char* text, int32_t n,
                 int32_t* budget) {
  // A field of length 0 still needs its length byte, and a longer one needs room for at least one
  // character behind it. With less budget nothing is written.
  if (n < 0 || (n == 0 && *budget <= 0) || (n > 0 && *budget <= 1)) return;
  // The budget counts the length byte, so n characters fit only when the budget is above n. With a
  // budget of 6, a text of 9 is cut to its first 5 characters and the budget ends at 0.
  const int32_t k = (*budget > n) ? n : *budget - 1;
  payload[(*pos)++] = static_cast<unsigned char>(k);
  CopyLower(payload + *pos, text, static_cast<uint32_t>(k));
  *pos += static_cast<uint32_t>(k);
  *budget -= k + 1;
}

// Builds the payload as type byte, IP text, sender and recipient, with a length byte in front of
// each text, then turns it into hexadecimal labels. The IP text must fit whole or the call fails
// with SBLP_NOMEM; sender and recipient are shortened to share whatever room is left.
int PrepareBlQuery(char* buf, uint32_t* len, const char* ip, int32_t ip_len, const char* sender,
                   int32_t sender_len, const char* rcpt, int32_t rcpt_len) {
  if (buf == nullptr || len == nullptr || *len == 0 || ip == nullptr || ip_len <= 0 ||
      sender_len < 0 || rcpt_len < 0 || (sender == nullptr && sender_len > 0) ||
      (rcpt == nullptr && rcpt_len > 0)) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
    return SBLP_BAD_PARAM;
  }
  // Cuts the caller's capacity to the longest name allowed, so a larger buffer does not give a
  // longer payload. The lowered value stays in *len when the call then fails for lack of room.
  if (*len > SBLP_MAX_NAME_HEX) *len = SBLP_MAX_NAME_HEX;
  int32_t budget = static_cast<int32_t>(sblp_calc_available(*len));
  // The type byte and three length bytes besides the address text.
  if (static_cast<int64_t>(ip_len) + 4 > budget) {
    SBLP_LOG_ERROR(SBLP_NOMEM, "%s", kNoBuffer);
    return SBLP_NOMEM;
  }
  unsigned char payload[kPayloadMax];
  uint32_t pos = 0;
  payload[pos++] = SBLP_REQUEST_SBL;
  payload[pos++] = static_cast<unsigned char>(ip_len);
  CopyLower(payload + pos, ip, static_cast<uint32_t>(ip_len));
  pos += static_cast<uint32_t>(ip_len);
  budget -= ip_len + 2;
  int32_t s = sender_len;
  int32_t r = rcpt_len;
  if (s > 0 || r > 0) AlignAddresses(&s, &r, budget - 2);
  AppendField(payload, &pos, sender, s, &budget);
  AppendField(payload, &pos, rcpt, r, &budget);
  return EncodeHexName(buf, len, payload, pos);
}

// The payload is the type byte, a length byte and the lower-cased domain. Unlike sender and
// recipient in PrepareBlQuery, the domain is never shortened: it fits whole or the call returns
// SBLP_NOMEM.
int PrepareDnsbl8Query(char* buf, uint32_t* len, const char* domain, int32_t domain_len) {
  if (buf == nullptr || len == nullptr || *len == 0 || domain == nullptr || domain_len <= 0) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
    return SBLP_BAD_PARAM;
  }
  if (*len > SBLP_MAX_NAME_HEX) *len = SBLP_MAX_NAME_HEX;
  const int32_t budget = static_cast<int32_t>(sblp_calc_available(*len));
  // Widened to 64 bits so that a domain_len near the top of int32_t cannot wrap and slip under the
  // budget.
  if (static_cast<int64_t>(domain_len) + 2 > budget) {
    SBLP_LOG_ERROR(SBLP_NOMEM, "%s", kNoBuffer);
    return SBLP_NOMEM;
  }
  unsigned char payload[kPayloadMax];
  payload[0] = SBLP_REQUEST_BL8;
  payload[1] = static_cast<unsigned char>(domain_len);
  CopyLower(payload + 2, domain, static_cast<uint32_t>(domain_len));
  return EncodeHexName(buf, len, payload, static_cast<uint32_t>(domain_len) + 2);
}

// The entries follow the type byte one after another, a kind byte and then the digest text in
// lower case. No entry count is written.
int PrepareMsgblQuery(char* buf, uint32_t* len, const SBLP_MSGBL_ENTRY* entries, uint32_t count) {
  bool ok = buf != nullptr && len != nullptr && *len != 0 && entries != nullptr && count >= 1 &&
            count <= SBLP_TRANSMIT_DIGEST_COUNT;
  // The loop runs only while ok holds, so a null array or a count out of range is never walked.
  for (uint32_t i = 0; ok && i < count; ++i) {
    ok = entries[i].kind <= kMaxDigestKind && entries[i].digest[0] != '\0' &&
         entries[i].digest_len >= 1 && entries[i].digest_len <= SBLP_MAX_DIGEST_LEN;
  }
  if (!ok) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
    return SBLP_BAD_PARAM;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += entries[i].digest_len + 1;
  if (*len > SBLP_MAX_NAME_HEX) *len = SBLP_MAX_NAME_HEX;
  // The total already holds a kind byte per entry, and the 1 added here is the request's type
  // byte. Two digests of 32 characters make a total of 66 and need 67 bytes.
  if (total + 1 > sblp_calc_available(*len)) {
    SBLP_LOG_ERROR(SBLP_NOMEM, "%s", kNoBuffer);
    return SBLP_NOMEM;
  }
  unsigned char payload[kPayloadMax];
  uint32_t pos = 0;
  payload[pos++] = SBLP_REQUEST_MSGBL;
  for (uint32_t i = 0; i < count; ++i) {
    payload[pos++] = static_cast<unsigned char>(entries[i].kind);
    CopyLower(payload + pos, entries[i].digest, entries[i].digest_len);
    pos += entries[i].digest_len;
  }
  return EncodeHexName(buf, len, payload, pos);
}

// Characters (with the NUL) of a type-4 name whose payload is `payload`
// bytes: the prefix, the z-base-32 text and one dot per further label.
uint32_t DigestNameSize(uint32_t payload) {
  // The prefix is counted with the text because it sits in the first label. A sum of 130
  // characters fills 3 labels, which takes 2 dots and, with the NUL, 133 characters.
  const uint32_t chars = kDigestPrefixLen + zbase32_encoded_len(payload);
  return chars + (zbase32_divceil(chars, ZBASE32_LABEL_LEN) - 1) + 1;
}

// Packs as many digests as fit, taken from the front, and reports their number through *count, so
// a caller with more has to send the rest in another request. The name is "04" followed by the
// z-base-32 text of kind bytes and digest data; the dots are put in last.
int PrepareDigestQuery(char* buf, uint32_t* len, const SBLP_DIGEST_ENTRY* entries,
                       uint32_t* count) {
  if (buf == nullptr || len == nullptr || *len == 0 || entries == nullptr || count == nullptr ||
      *count == 0 || *count > SBLP_MAX_DIGESTS_PER_QUERY) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
    return SBLP_BAD_PARAM;
  }
  if (*len > SBLP_MAX_NAME_DIGEST) *len = SBLP_MAX_NAME_DIGEST;
  // Take digests in order while the whole dotted name and its NUL fit.
  uint32_t fit = 0;
  uint32_t payload_size = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    // The kind is checked ahead of the room test, so a bad kind fails the whole call once the loop
    // reaches it, even when good digests came first. Entries behind the first one that does not
    // fit are not looked at.
    const uint32_t size = DigestSize(static_cast<int32_t>(entries[i].kind));
    if (entries[i].kind > kMaxDigestKind || size == 0) {
      SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
      return SBLP_BAD_PARAM;
    }
    // The whole name is measured anew for each digest, because characters and dots do not grow in
    // even steps with the payload.
    if (*len < DigestNameSize(payload_size + 1 + size)) break;
    payload_size += 1 + size;
    ++fit;
  }
  if (fit == 0) {
    SBLP_LOG_ERROR(SBLP_NOMEM, "given buffer is too small to encode all digests");
    return SBLP_NOMEM;
  }
  unsigned char payload[kPayloadMax];
  uint32_t pos = 0;
  for (uint32_t i = 0; i < fit; ++i) {
    const uint32_t size = DigestSize(static_cast<int32_t>(entries[i].kind));
    payload[pos++] = static_cast<unsigned char>(entries[i].kind);
    std::memcpy(payload + pos, entries[i].data, size);
    pos += size;
  }
  buf[0] = '0';
  buf[1] = '4';
  // The room offered to the encoder leaves out the prefix but not the dots still to be inserted;
  // DigestNameSize has already counted those.
  uint32_t text_len = *len - kDigestPrefixLen;
  if (zbase32_encode_str(payload, pos, buf + kDigestPrefixLen, &text_len) != ZBASE32_OK) {
    SBLP_LOG_ERROR(SBLP_FAILED, "unable to encode digests");
    return SBLP_FAILED;
  }
  // Split prefix and text into labels of 63 characters, last label first.
  const uint32_t chars = text_len + kDigestPrefixLen;
  const uint32_t dots = zbase32_divceil(chars, ZBASE32_LABEL_LEN) - 1;
  buf[chars + dots] = '\0';
  // Each label shifts right by its own number, so starting at the last one keeps text that has not
  // moved yet from being overwritten. For 130 characters, 126 to 129 move to 128 with a dot at
  // 127, then 63 to 125 move to 64 with a dot at 63.
  for (uint32_t label = dots; label > 0; --label) {
    const uint32_t from = label * ZBASE32_LABEL_LEN;
    const uint32_t size = (label == dots) ? chars - from : ZBASE32_LABEL_LEN;
    std::memmove(buf + from + label, buf + from, size);
    buf[from + label - 1] = '.';
  }
  *len = chars + dots;
  *count = fit;
  return SBLP_OK;
}

// Value of a hexadecimal digit as the name decoder reads it: characters
// other than 0-9 and a-f count as their code minus 55.
int HexValue(unsigned char c) {
  // The minus 55 makes upper-case letters work: 'A' is 65 and gives 10. A character such as '-'
  // comes out as -10, so the type number built from two of them can be negative.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return static_cast<int>(c) - 55;
}

// Reads an address field at payload[*pos]: a length byte and its text, one
// leading "<" and one trailing ">" dropped. False when it runs past `end`.
bool ReadAddressField(const unsigned char* payload, uint32_t* pos, uint32_t end, char* out,
                      int32_t* out_len) {
  if (*pos >= end) return false;
  // Read as signed, so a length byte of 128 or more turns negative and is refused.
  const int32_t n = static_cast<int8_t>(payload[*pos]);
  if (n < 0 || *pos + 1 + static_cast<uint32_t>(n) > end) return false;
  uint32_t start = *pos + 1;
  uint32_t size = static_cast<uint32_t>(n);
  // The brackets are taken off separately, so a field with only one of them loses just that one.
  // "<a@b>" behind a length byte of 5 yields "a@b" with length 3, and *pos still moves on by 6.
  if (size > 0 && payload[start] == '<') {
    ++start;
    --size;
  }
  if (size > 0 && payload[start + size - 1] == '>') --size;
  CopyLowerText(out, payload + start, size);
  *out_len = static_cast<int32_t>(size);
  *pos += 1 + static_cast<uint32_t>(n);
  return true;
}

// Reads what PrepareBlQuery wrote behind the type byte. Sender and recipient must both be present,
// if only as a length byte of zero, and the recipient must end exactly at the end of the payload.
// The request may be partly filled when this returns SBLP_CORRUPTEDREQ.
int ParseIpRequest(SBLP_REQUEST* request, const unsigned char* payload, uint32_t end) {
  uint32_t pos = 0;
  if (end == 0) return SBLP_CORRUPTEDREQ;
  const int32_t ip_len = static_cast<int8_t>(payload[0]);
  // The address must leave room for the address fields behind it.
  if (ip_len <= 0 || ip_len > SBLP_MAX_IP_LEN || 1 + static_cast<uint32_t>(ip_len) >= end)
    return SBLP_CORRUPTEDREQ;
  CopyLowerText(request->u.sbl.ip, payload + 1, static_cast<uint32_t>(ip_len));
  request->u.sbl.ip_len = ip_len;
  pos = 1 + static_cast<uint32_t>(ip_len);
  // The order matters: the first read moves pos to the recipient's length byte, and the test for
  // the end makes sense only after both reads.
  if (!ReadAddressField(payload, &pos, end, request->u.sbl.sender, &request->u.sbl.sender_len) ||
      !ReadAddressField(payload, &pos, end, request->u.sbl.rcpt, &request->u.sbl.rcpt_len) ||
      pos != end || !sblp_is_ip(request->u.sbl.ip)) {
    return SBLP_CORRUPTEDREQ;
  }
  return SBLP_OK;
}

// Entries on the wire have a fixed size of 33 bytes, so their number comes from a division: 66
// bytes are two entries. It is tested against SBLP_TRANSMIT_DIGEST_COUNT before any entry is
// written.
int ParseMsgblRequest(SBLP_REQUEST* request, const unsigned char* payload, uint32_t end) {
  const uint32_t count = end / kMsgblEntrySize;
  if (count > SBLP_TRANSMIT_DIGEST_COUNT) {
    request->u.msgbl.count = 0;
    SBLP_LOG_ERROR(SBLP_NOMEM, "something wrong, can't handle %u digests in one request",
                   static_cast<unsigned>(count));
    return SBLP_NOMEM;
  }
  if (count * kMsgblEntrySize != end) {
    request->u.msgbl.count = 0;
    return SBLP_FAILED;
  }
  request->u.msgbl.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* entry = payload + i * kMsgblEntrySize;
    SBLP_MSGBL_ENTRY& out = request->u.msgbl.entries[i];
    // The kind byte is sign-extended, so 0xFF becomes 0xFFFFFFFF and not 255.
    out.kind = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(entry[0])));
    // Copied as it stands, without the lower-casing that IP and domain texts get.
    std::memcpy(out.digest, entry + 1, SBLP_MAX_DIGEST_LEN);
    out.digest[SBLP_MAX_DIGEST_LEN] = '\0';
    out.digest_len = SBLP_MAX_DIGEST_LEN;
  }
  return SBLP_OK;
}

// Splits the decoded bytes back into kinds and data. A zero byte left behind one 16-byte digest
// reads as kind 0, wants 16 bytes with none left, and ends the walk with pos at the end, which
// counts as success. A stop with bytes left over gives SBLP_FAILED, though the digests read so far
// stay in the request.
int ParseDigestRequest(SBLP_REQUEST* request, const unsigned char* payload, uint32_t end) {
  uint32_t pos = 0;
  uint32_t count = 0;
  // The walk ends at an invalid kind or one whose data runs past the end,
  // that kind byte consumed: this takes up the spare byte z-base-32
  // decoding leaves behind the last whole digest.
  while (count < SBLP_MAX_DIGESTS_PER_QUERY && pos < end) {
    const int32_t kind = static_cast<int8_t>(payload[pos++]);
    const uint32_t size = DigestSize(kind);
    // pos is at most end here, so the subtraction cannot wrap.
    if (size == 0 || size > end - pos) break;
    SBLP_DIGEST_ENTRY& out = request->u.digest.entries[count];
    out.kind = static_cast<uint32_t>(kind);
    std::memcpy(out.data, payload + pos, size);
    pos += size;
    ++count;
  }
  // A full request stops at its eighth digest, in front of that spare
  // byte; a single zero byte there is the encoder's fill.
  if (count == SBLP_MAX_DIGESTS_PER_QUERY && end - pos == 1 && payload[pos] == 0) ++pos;
  request->u.digest.count = count;
  if (pos != end) {
    SBLP_LOG_ERROR(SBLP_FAILED, "unexpected data after %u digests", static_cast<unsigned>(count));
    return SBLP_FAILED;
  }
  return SBLP_OK;
}

uint32_t OctetsToAddress(const unsigned char* o) {
  return static_cast<uint32_t>(o[0]) << 24 | static_cast<uint32_t>(o[1]) << 16 |
         static_cast<uint32_t>(o[2]) << 8 | o[3];
}

// Inverse of OctetsToAddress, used by EncodeRecord to write the status addresses.
void AddressToOctets(uint32_t address, unsigned char* o) {
  o[0] = static_cast<unsigned char>(address >> 24);
  o[1] = static_cast<unsigned char>(address >> 16);
  o[2] = static_cast<unsigned char>(address >> 8);
  o[3] = static_cast<unsigned char>(address);
}

// One pattern of the three-bit field is set aside for the unknown type. PackContentType does the
// reverse, so the two must change together.
int32_t UnpackContentType(unsigned bits) {
  return bits == SBLP_CONTENT_TYPE_UNKNOWN_PACKED ? SBLP_CONTENT_TYPE_UNKNOWN
                                                  : static_cast<int32_t>(bits);
}

// A value other than SBLP_CONTENT_TYPE_UNKNOWN keeps only its low three bits, so 10 would go out
// as 2.
unsigned PackContentType(int32_t value) {
  return value == SBLP_CONTENT_TYPE_UNKNOWN ? SBLP_CONTENT_TYPE_UNKNOWN_PACKED
                                            : static_cast<unsigned>(value) & 7u;
}

// Tests for nonzero instead of shifting the value, so a 2 in a flag field cannot spill into a
// neighbouring bit.
unsigned Flag(int32_t value, unsigned bit) { return value != 0 ? bit : 0u; }

// The top two bits of the first octet pick the layout, and each of their four values names one, so
// no input is refused. Status addresses must be filtered out beforehand, as sblp_unpack_response
// does, or they would be read as ordinary records. The shifts here have to match those in
// EncodeRecord.
void DecodeRecord(const unsigned char* o, SBLP_RESPONSE* r) {
  const int32_t type = o[0] >> 6;
  r->type = type;
  switch (type) {
    case SBLP_RESPONSE_T0:
      r->u.t0.rcpt_repute = (o[0] >> 1) & 0x1f;
      r->u.t0.flag_bit6 = (o[1] >> 6) & 1;
      r->u.t0.flag_bit5 = (o[1] >> 5) & 1;
      r->u.t0.flag_bit4 = (o[1] >> 4) & 1;
      r->u.t0.spf = (o[1] >> 1) & 7;
      r->u.t0.flag_bit0 = o[1] & 1;
      r->u.t0.country = o[2];
      r->u.t0.weight = o[3];
      break;
    case SBLP_RESPONSE_T1:
      r->u.t1.flag_bit0 = o[0] & 1;
      r->u.t1.value_octet2 = o[1];
      r->u.t1.weight_octet3 = o[2];
      r->u.t1.weight_octet4 = o[3];
      break;
    case SBLP_RESPONSE_BL8:
      r->u.bl8.flag_high = (o[0] >> 5) & 1;
      // The value is split over two octets, five high bits here and three low bits at the top of
      // the next. 85 travels as 10 and 5, and 10 * 8 + 5 gives 85 again.
      r->u.bl8.lang = ((o[0] & 0x1f) << 3) | (o[1] >> 5);
      r->u.bl8.content_type = UnpackContentType((o[1] >> 2) & 7u);
      r->u.bl8.flag_bit1 = (o[1] >> 1) & 1;
      r->u.bl8.flag_bit0 = o[1] & 1;
      r->u.bl8.country = o[2];
      r->u.bl8.weight = o[3];
      break;
    default:  // SBLP_RESPONSE_MSGBL
      r->u.msgbl.lang = ((o[0] & 0x1f) << 3) | (o[1] >> 5);
      // The content type sits one bit lower than in the BL8 layout.
      r->u.msgbl.content_type = UnpackContentType((o[1] >> 1) & 7u);
      r->u.msgbl.flag_bit0 = o[1] & 1;
      r->u.msgbl.country = o[2];
      r->u.msgbl.weight = o[3];
      break;
  }
}

// Writes one record; false for an unknown type.
bool EncodeRecord(const SBLP_RESPONSE* r, unsigned char* o) {
  // The octets are built in wider values and cut to eight bits at the end, so a weight of 300
  // would go out as 44. For an unknown type the function returns before it writes to o.
  unsigned o0 = 0;
  unsigned o1 = 0;
  unsigned o2 = 0;
  unsigned o3 = 0;
  switch (r->type) {
    case SBLP_RESPONSE_T0:
      o0 = (static_cast<unsigned>(r->u.t0.rcpt_repute) & 0x1fu) << 1;
      o1 = Flag(r->u.t0.flag_bit6, 0x40) | Flag(r->u.t0.flag_bit5, 0x20) |
           Flag(r->u.t0.flag_bit4, 0x10) | (static_cast<unsigned>(r->u.t0.spf) & 7u) << 1 |
           Flag(r->u.t0.flag_bit0, 0x01);
      o2 = static_cast<unsigned>(r->u.t0.country);
      o3 = static_cast<unsigned>(r->u.t0.weight);
      break;
    case SBLP_RESPONSE_T1:
      // The type goes into the top two bits: 0x40 here, 0x80 for BL8 and 0xC0 for MSGBL, while T0
      // leaves them clear.
      o0 = 0x40u | Flag(r->u.t1.flag_bit0, 0x01);
      o1 = static_cast<unsigned>(r->u.t1.value_octet2);
      o2 = static_cast<unsigned>(r->u.t1.weight_octet3);
      o3 = static_cast<unsigned>(r->u.t1.weight_octet4);
      break;
    case SBLP_RESPONSE_BL8: {
      const unsigned lang = static_cast<unsigned>(r->u.bl8.lang);
      // A lang of 85 with flag_high set gives 0x80 + 0x20 + 0x0A = 0xAA, and its low three bits
      // put 0xA0 into the next octet.
      o0 = 0x80u | Flag(r->u.bl8.flag_high, 0x20) | ((lang >> 3) & 0x1fu);
      o1 = (lang & 7u) << 5 | PackContentType(r->u.bl8.content_type) << 2 |
           Flag(r->u.bl8.flag_bit1, 0x02) | Flag(r->u.bl8.flag_bit0, 0x01);
      o2 = static_cast<unsigned>(r->u.bl8.country);
      o3 = static_cast<unsigned>(r->u.bl8.weight);
      break;
    }
    case SBLP_RESPONSE_MSGBL: {
      const unsigned lang = static_cast<unsigned>(r->u.msgbl.lang);
      o0 = 0xC0u | ((lang >> 3) & 0x1fu);
      o1 = (lang & 7u) << 5 | PackContentType(r->u.msgbl.content_type) << 1 |
           Flag(r->u.msgbl.flag_bit0, 0x01);
      o2 = static_cast<unsigned>(r->u.msgbl.country);
      o3 = static_cast<unsigned>(r->u.msgbl.weight);
      break;
    }
    case SBLP_RESPONSE_IGNORE:
      // A status has no fields: the whole address is the code, so it is written directly and the
      // assignments below the switch are skipped.
      AddressToOctets(SBLP_RESPONSE_IP_IGNORE, o);
      return true;
    case SBLP_RESPONSE_NODATA:
      AddressToOctets(SBLP_RESPONSE_IP_NODATA, o);
      return true;
    case SBLP_RESPONSE_CORRUPTEDREQ:
      AddressToOctets(SBLP_RESPONSE_IP_CORRUPTEDREQ, o);
      return true;
    default:
      return false;
  }
  o[0] = static_cast<unsigned char>(o0);
  o[1] = static_cast<unsigned char>(o1);
  o[2] = static_cast<unsigned char>(o2);
  o[3] = static_cast<unsigned char>(o3);
  return true;
}

// Works on a local copy, because both decoding branches rework the text in place and name need not
// end in a NUL. The length must be at most SBLP_MAX_NAME_HEX, which sblp_unpack_request checks.
// The first two characters choose between z-base-32 and hexadecimal decoding.
int UnpackRequest(SBLP_REQUEST* request, const char* name, uint32_t name_len) {
  // Two characters give the type.
  if (name_len < 2) return SBLP_CORRUPTEDREQ;
  char local[SBLP_MAX_NAME_HEX + 1];
  std::memcpy(local, name, name_len);
  local[name_len] = '\0';
  const int type = HexValue(static_cast<unsigned char>(local[0])) * 16 +
                   HexValue(static_cast<unsigned char>(local[1]));
  // Set before the rest is checked, so request->type holds this number even when decoding then
  // fails.
  request->type = static_cast<uint32_t>(type);

  if (type == SBLP_REQUEST_DIGEST) {
    // Drop the label dots (counted from the start of the name), then decode
    // the z-base-32 text behind the prefix.
    if (name_len % kDigestLabelStride == 0) return SBLP_CORRUPTEDREQ;
    uint32_t chars = 0;
    for (uint32_t i = 0; i < name_len; ++i) {
      // Positions 63, 127, 191 and so on must hold a dot; a dot elsewhere is passed on to the
      // decoder. The write index never runs ahead of i, so the text can be closed up in place.
      if (i % kDigestLabelStride == ZBASE32_LABEL_LEN) {
        if (local[i] != '.') return SBLP_CORRUPTEDREQ;
        continue;
      }
      local[chars++] = local[i];
    }
    unsigned char payload[kDigestPayloadMax];
    uint32_t size = sizeof payload;
    if (chars <= kDigestPrefixLen ||
        zbase32_decode_str(local + kDigestPrefixLen, chars - kDigestPrefixLen, payload, &size) !=
            ZBASE32_OK) {
      return SBLP_CORRUPTEDREQ;
    }
    return ParseDigestRequest(request, payload, size);
  }

  if (type < SBLP_REQUEST_SBL || type > SBLP_REQUEST_MSGBL) {
    SBLP_LOG_ERROR(SBLP_FAILED, "unable to determine type of request, %d", type);
    return SBLP_FAILED;
  }
  // Decodes over the text, so from here on local holds bytes with the type at payload[0]. That is
  // why the parsers get payload + 1 and size - 1.
  const int decoded = decode_sbl(nullptr, nullptr, local, static_cast<int>(name_len));
  if (decoded <= 0) return SBLP_CORRUPTEDREQ;
  const unsigned char* payload = reinterpret_cast<const unsigned char*>(local);
  const uint32_t size = static_cast<uint32_t>(decoded);
  switch (type) {
    case SBLP_REQUEST_SBL:
      return ParseIpRequest(request, payload + 1, size - 1);
    case SBLP_REQUEST_BL8: {
      // The length byte has to account exactly for what follows it: a payload of 13 bytes needs an
      // 11 there.
      if (size < 2 || size - 2 != payload[1]) return SBLP_CORRUPTEDREQ;
      const uint32_t domain_len = payload[1];
      CopyLowerText(request->u.bl8.domain, payload + 2, domain_len);
      request->u.bl8.domain_len = static_cast<int32_t>(domain_len);
      return SBLP_OK;
    }
    default:  // SBLP_REQUEST_MSGBL
      if ((size - 1) % kMsgblEntrySize != 0) return SBLP_CORRUPTEDREQ;
      return ParseMsgblRequest(request, payload + 1, size - 1);
  }
}

}  // namespace

extern "C" {

// Payload bytes that fit a hexadecimal name of len characters. One position is set aside for each
// started group of 61, and two digits make a byte: 256 characters give (256 - 5) / 2 = 125, while
// 61 and 62 both give 30. Zero is answered first because len - 1 would wrap.
uint32_t sblp_calc_available(uint32_t len) {
  if (len == 0) return 0;
  return (len - ((len - 1) / kHexLabelStride + 1)) / 2;
}

// *len is the buffer's capacity going in and the name's length coming out. The upper bounds tested
// here protect reads from the arrays inside the request; negative lengths are left to the
// builders, which refuse them.
int sblp_pack_request(char* buf, uint32_t* len, SBLP_REQUEST* request) {
  if (buf == nullptr || len == nullptr || request == nullptr) return SBLP_BAD_PARAM;
  switch (request->type) {
    case SBLP_REQUEST_SBL: {
      // The lengths must stay inside the request's own fields.
      const auto& q = request->u.sbl;
      if (q.ip_len > SBLP_MAX_IP_LEN || q.sender_len >= static_cast<int32_t>(sizeof q.sender) ||
          q.rcpt_len >= static_cast<int32_t>(sizeof q.rcpt)) {
        SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
        return SBLP_BAD_PARAM;
      }
      return PrepareBlQuery(buf, len, q.ip, q.ip_len, q.sender, q.sender_len, q.rcpt, q.rcpt_len);
    }
    case SBLP_REQUEST_BL8:
      if (request->u.bl8.domain_len > SBLP_MAX_DOMAIN_LEN) {
        SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
        return SBLP_BAD_PARAM;
      }
      return PrepareDnsbl8Query(buf, len, request->u.bl8.domain, request->u.bl8.domain_len);
    case SBLP_REQUEST_MSGBL:
      return PrepareMsgblQuery(buf, len, request->u.msgbl.entries, request->u.msgbl.count);
    case SBLP_REQUEST_DIGEST:
      // The count is passed by address, so after success the request tells how many of its digests
      // went into the name.
      return PrepareDigestQuery(buf, len, request->u.digest.entries, &request->u.digest.count);
    default:
      SBLP_LOG_ERROR(SBLP_FAILED, "unable to determine type of request, %d",
                     static_cast<int>(request->type));
      return SBLP_FAILED;
  }
}

// Turns answer addresses of four octets into records until one of them is a status code. *count
// must come in as at least n and goes out as the number of records filled: a code at index 2 is
// returned with *count at 2 and records 0 and 1 usable.
int sblp_unpack_response(SBLP_RESPONSE* records, uint32_t* count, const unsigned char* octets,
                         uint32_t n) {
  if (records == nullptr || count == nullptr || octets == nullptr || *count < n) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, "bad parameter");
    return SBLP_BAD_PARAM;
  }
  if (n == 0) {
    *count = 0;
    SBLP_LOG_INFO("nothing to do, zero number of IPs");
    return SBLP_NODATA;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char* o = octets + 4 * static_cast<size_t>(i);
    int code = SBLP_OK;
    // The full address is compared first, because the top two bits of a status address would also
    // pick a record layout.
    switch (OctetsToAddress(o)) {
      case SBLP_RESPONSE_IP_NODATA: code = SBLP_NODATA; break;
      case SBLP_RESPONSE_IP_IGNORE: code = SBLP_IGNORED; break;
      case SBLP_RESPONSE_IP_CORRUPTEDREQ: code = SBLP_CORRUPTEDREQ; break;
      default: break;
    }
    if (code != SBLP_OK) {
      SBLP_LOG_INFO("received answer (number [%u]) is code from server, value = %d",
                    static_cast<unsigned>(i), code);
      *count = i;
      return code;
    }
    SBLP_LOG_INFO("answer type %d", o[0] >> 6);
    DecodeRecord(o, &records[i]);
  }
  *count = n;
  return SBLP_OK;
}

int sblp_pack_response(unsigned char* octets, uint32_t* count, const SBLP_RESPONSE* records,
                       uint32_t n) {
  if (octets == nullptr || count == nullptr || records == nullptr) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, "%s", kBadParams);
    return SBLP_BAD_PARAM;
  }
  // Leaves *count as it was, whereas sblp_unpack_response sets it to 0 when there is nothing to
  // do.
  if (n == 0) {
    SBLP_LOG_INFO("nothing to do, zero number of responses");
    return SBLP_NODATA;
  }
  if (*count < n) {
    SBLP_LOG_ERROR(SBLP_BAD_PARAM, " response_count > *IPCount");
    return SBLP_BAD_PARAM;
  }
  // *count is set only after the loop, so on a failure it still holds the capacity, although the
  // octets of the records before the failing one are already written.
  for (uint32_t i = 0; i < n; ++i) {
    if (records[i].type == SBLP_RESPONSE_UNKNOWN) return SBLP_BAD_PARAM;
    if (!EncodeRecord(&records[i], octets + 4 * static_cast<size_t>(i))) {
      SBLP_LOG_ERROR(SBLP_FAILED, "unable to determine type of a response");
      return SBLP_FAILED;
    }
  }
  *count = n;
  return SBLP_OK;
}

int sblp_unpack_request(SBLP_REQUEST* request, const char* name, uint32_t name_len) {
  // The length test protects the fixed buffer into which UnpackRequest copies the name.
  if (request == nullptr || name == nullptr || name_len > SBLP_MAX_NAME_HEX) return SBLP_BAD_PARAM;
  const int rc = UnpackRequest(request, name, name_len);
  if (rc == SBLP_CORRUPTEDREQ) SBLP_LOG_ERROR(rc, "corrupted request of %u characters", static_cast<unsigned>(name_len));
  return rc;
}

// Packs the inputs into one byte. level fills bits 2 and 3, and levels other than 100, 2 and 3
// leave both clear. With a and d nonzero, b and c zero and level 3, the result is 0x80 + 0x20 +
// 0x0C = 0xAC.
unsigned char sblp_dnsbl7_build_flags(unsigned char a, unsigned char level, unsigned char b,
                                      unsigned char c, unsigned char d) {
  unsigned flags = 0;
  if (a != 0) flags |= 0x20;
  if (level == 100) flags |= 0x04;
  else if (level == 2) flags |= 0x08;
  else if (level == 3) flags |= 0x0C;
  if (b != 0) flags |= 0x02;
  if (c != 0) flags |= 0x01;
  if (d != 0) flags |= 0x80;
  return static_cast<unsigned char>(flags);
}

// Walks the text once without copying it. A text that is too short, such as "1.2", fails because
// its NUL is not the dot expected there.
int sblp_is_ip(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    // A part needs at least one digit, so "1..2.3" stops here at its second part.
    if (*p < '0' || *p > '9') return 0;
    // No part wraps round: a value above 255 fails as soon as it is seen.
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (value > 255) return 0;
      ++p;
    }
  }
  return 1;
}

uint32_t sblp_version(void) { return kVersion; }
uint32_t sblp_rev(void) { return kRevision; }

}  // extern "C"
