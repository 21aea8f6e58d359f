// OLBase64: Base64 encoding and decoding and Base32 encoding (RFC 4648
// alphabets, "=" fill, no line breaks). All operations are static, keep no
// state and are safe for concurrent use.
#ifndef ORLINDE_ENGINE_OLBASE64_H_
#define ORLINDE_ENGINE_OLBASE64_H_

#include <cstddef>
#include <string>
#include <vector>

namespace Orlinde {

class OLBase64 {
 public:
  OLBase64() = delete;

  // Replaces `out` with the Base64 form of the input: 4 characters per 3
  // bytes, a final single byte gives 2 characters and "==", a final pair 3
  // characters and "="; the empty input gives "". Returns true (false only
  // when memory runs out; `out` then empty).
  static bool encode(std::string& out, const std::string& in);
  static bool encode(std::string& out, const std::vector<char>& in);
  static bool encode(std::string& out, const void* data, size_t length);

  // Replaces `out` with the bytes of the Base64 text. Characters that are
  // neither in the alphabet nor "=" (line breaks, blanks, bytes >= 0x80) are
  // skipped; "=" counts as a position in its group of four but adds no byte;
  // an incomplete trailing group gives what its positions allow ("QQ" gives
  // one byte). Malformed input gives fewer or different bytes, never an
  // error. Returns true (false only when memory runs out; `out` then empty).
  static bool decode(std::vector<char>& out, const std::string& in);
  static bool decode(std::string& out, const std::string& in);

  // Replaces `out` with the Base32 form of the input: 8 characters per 5
  // bytes, a final group of 1..4 bytes gives 2, 4, 5 or 7 characters and "="
  // up to 8; the empty input gives "". Returns true (false only when memory
  // runs out; `out` then empty).
  static bool b32encode(std::string& out, const std::string& in);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLBASE64_H_
