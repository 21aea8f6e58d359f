// Fuzzes the server and client decoders of the block-list query protocol.
//
// Byte 0 chooses the decoder; the rest is a request name (sblp_unpack_request)
// or answer octets (sblp_unpack_response). What decodes is packed again and
// decoded once more, and must come back the same: request fields (where the
// repacked name carries them whole) and answer records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/sbl_protocol.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Takes an explicit length, so the text needs no NUL, and folds only ASCII letters, whatever the
// locale: 'Q' becomes 'q', while bytes above 'Z' stay as they are.
std::string Lower(const char* p, size_t n) {
  std::string s(p, n);
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// A bracket at either end is enough, so "<a" counts. The length test comes first because text[len
// - 1] would read before the buffer for an empty field.
bool HasBrackets(const char* text, int32_t len) {
  return len > 0 && (text[0] == '<' || text[len - 1] == '>');
}

// Expects a request that sblp_unpack_request has just accepted; FuzzRequest has already stopped on
// any type outside the four known ones, so the default case below means SBLP_REQUEST_DIGEST.
void CheckRequestRoundTrip(SBLP_REQUEST first) {
  char name[SBLP_MAX_NAME_HEX + 8];
  std::memset(name, 0x7f, sizeof name);
  uint32_t len = SBLP_MAX_NAME_HEX;
  // The packer gets its own writable copy, so first stays the reference for the comparisons, while
  // the digest count left in packed is taken as the number sent.
  SBLP_REQUEST packed = first;
  const int rc = sblp_pack_request(name, &len, &packed);
  // The last eight bytes lie beyond the length passed in and must still hold 0x7f. They are tested
  // before the result code, so a pack that fails is checked for overruns too.
  for (size_t i = SBLP_MAX_NAME_HEX; i < sizeof name; ++i)
    if (name[i] != 0x7f) Fail("packer wrote past its buffer");
  // Being decodable does not oblige a request to be packable, so a refusal ends the check quietly.
  if (rc != SBLP_OK) return;
  // The length must stay below the limit to leave room for the NUL, and testing it first keeps
  // name[len] inside the array.
  if (len >= SBLP_MAX_NAME_HEX || name[len] != '\0') Fail("packed name not terminated");
  SBLP_REQUEST second{};
  if (sblp_unpack_request(&second, name, len) != SBLP_OK) Fail("packed request does not decode");
  if (second.type != first.type) Fail("request type changed");
  switch (first.type) {
    case SBLP_REQUEST_SBL: {
      const auto& a = first.u.sbl;
      const auto& b = second.u.sbl;
      if (std::strcmp(a.ip, b.ip) != 0) Fail("address changed");
      // Whole fields only when nothing was cut and no bracket is dropped.
      const int32_t payload = 4 + a.ip_len + a.sender_len + a.rcpt_len;
      if (payload <= static_cast<int32_t>(sblp_calc_available(SBLP_MAX_NAME_HEX)) &&
          !HasBrackets(a.sender, a.sender_len) && !HasBrackets(a.rcpt, a.rcpt_len)) {
        // Lengths are compared before bytes, so each memcmp runs over a size both sides share.
        if (a.sender_len != b.sender_len ||
            std::memcmp(a.sender, b.sender, static_cast<size_t>(a.sender_len)) != 0 ||
            a.rcpt_len != b.rcpt_len ||
            std::memcmp(a.rcpt, b.rcpt, static_cast<size_t>(a.rcpt_len)) != 0)
          Fail("address fields changed");
      }
      break;
    }
    case SBLP_REQUEST_BL8:
      if (first.u.bl8.domain_len != second.u.bl8.domain_len ||
          std::memcmp(first.u.bl8.domain, second.u.bl8.domain,
                      static_cast<size_t>(first.u.bl8.domain_len)) != 0)
        Fail("domain changed");
      break;
    case SBLP_REQUEST_MSGBL:
      if (first.u.msgbl.count != second.u.msgbl.count) Fail("digest count changed");
      for (uint32_t i = 0; i < first.u.msgbl.count; ++i) {
        const auto& a = first.u.msgbl.entries[i];
        const auto& b = second.u.msgbl.entries[i];
        // The packer lower-cases digest text; the server keeps it.
        if (a.kind != b.kind || Lower(a.digest, a.digest_len) != std::string(b.digest, b.digest_len))
          Fail("text digest changed");
      }
      break;
    default:
      if (second.u.digest.count != packed.u.digest.count) Fail("digest count differs from sent");
      // Runs to the decoded count, so digests that were not sent are not compared.
      for (uint32_t i = 0; i < second.u.digest.count; ++i) {
        const auto& a = first.u.digest.entries[i];
        const auto& b = second.u.digest.entries[i];
        // The compared size follows the kind: 60 bytes for kind 6, 16 for the rest.
        if (a.kind != b.kind || std::memcmp(a.data, b.data, a.kind == 6 ? 60 : 16) != 0)
          Fail("binary digest changed");
      }
      break;
  }
}

void FuzzRequest(const uint8_t* data, size_t size) {
  // Keeps up to four bytes over the limit, so overlong names still reach the decoder and must give
  // SBLP_BAD_PARAM.
  if (size > SBLP_MAX_NAME_HEX + 4) size = SBLP_MAX_NAME_HEX + 4;
  const std::string name(reinterpret_cast<const char*>(data), size);
  SBLP_REQUEST request{};
  const int rc = sblp_unpack_request(&request, name.data(), static_cast<uint32_t>(name.size()));
  if (rc < SBLP_OK || rc > SBLP_FAILED) Fail("unknown result code");
  if (size > SBLP_MAX_NAME_HEX && rc != SBLP_BAD_PARAM) Fail("overlong name accepted");
  if (rc != SBLP_OK) return;
  switch (request.type) {
    case SBLP_REQUEST_SBL:
      if (request.u.sbl.ip_len < 1 || request.u.sbl.ip_len > SBLP_MAX_IP_LEN ||
          !sblp_is_ip(request.u.sbl.ip))
        Fail("bad address accepted");
      break;
    case SBLP_REQUEST_MSGBL:
      if (request.u.msgbl.count > SBLP_TRANSMIT_DIGEST_COUNT) Fail("too many text digests");
      break;
    case SBLP_REQUEST_DIGEST:
      if (request.u.digest.count > SBLP_MAX_DIGESTS_PER_QUERY) Fail("too many digests");
      break;
    case SBLP_REQUEST_BL8:
      break;
    default:
      Fail("unknown type accepted");
  }
  CheckRequestRoundTrip(request);
}

void FuzzResponse(const uint8_t* data, size_t size) {
  // Counts whole four-octet records, at most 64: 11 bytes give 2 records with 3 bytes ignored, and
  // 300 bytes give 64 rather than 75.
  const uint32_t n = static_cast<uint32_t>(size / 4 > 64 ? 64 : size / 4);
  SBLP_RESPONSE first[65];
  // Zeroed because the final memcmp covers whole structures, including any bytes the decoder
  // leaves unset.
  std::memset(first, 0, sizeof first);
  uint32_t count = n;
  const int rc = sblp_unpack_response(first, &count, data, n);
  if (n == 0) {
    if (rc != SBLP_NODATA) Fail("empty answer not no-data");
    return;
  }
  if (rc == SBLP_BAD_PARAM || rc == SBLP_NOMEM || rc == SBLP_FAILED) Fail("answer refused");
  // Success must account for every record and any other code for fewer: with n = 3, SBLP_OK needs
  // a count of 3, other codes 0 to 2.
  if (rc == SBLP_OK ? count != n : count >= n) Fail("record count wrong");
  if (count == 0) return;
  unsigned char octets[4 * 64];
  uint32_t written = count;
  if (sblp_pack_response(octets, &written, first, count) != SBLP_OK || written != count)
    Fail("decoded records do not pack");
  SBLP_RESPONSE second[65];
  std::memset(second, 0, sizeof second);
  uint32_t again = count;
  if (sblp_unpack_response(second, &again, octets, count) != SBLP_OK || again != count)
    Fail("packed records do not decode");
  if (std::memcmp(first, second, sizeof(SBLP_RESPONSE) * count) != 0)
    Fail("records changed in a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap round.
  if (size < 1) return 0;
  if (data[0] & 1) {
    FuzzResponse(data + 1, size - 1);
  } else {
    FuzzRequest(data + 1, size - 1);
  }
  return 0;
}
