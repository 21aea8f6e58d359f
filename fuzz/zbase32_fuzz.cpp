// Fuzzes the z-base-32 decoders and encoders.
//
// Byte 0 chooses the output capacity; the rest is decoded as text (plain and
// with labels) and encoded as bytes. No call may write past its capacity;
// decoded text must encode back to itself, and encoded bytes must decode
// back to themselves (plus one zero byte of spare bits at most).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/base32.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr unsigned char kCanary = 0x7f;

void CheckCanary(const std::vector<unsigned char>& buf, uint32_t capacity) {
  for (size_t i = capacity; i < buf.size(); ++i)
    if (buf[i] != kCanary) Fail("wrote past the capacity");
}

// Encodes `n` bytes without labels; the text, or empty on failure.
std::vector<char> EncodePlain(const unsigned char* data, uint32_t n) {
  std::vector<char> text(zbase32_encoded_len(n) + 1);
  uint32_t len = static_cast<uint32_t>(text.size());
  if (zbase32_encode_str(data, n, text.data(), &len) != ZBASE32_OK) Fail("encode failed");
  text.resize(len);
  return text;
}

void FuzzDecode(const char* text, uint32_t n, uint32_t capacity, bool labels) {
  std::vector<unsigned char> out(capacity + 16, kCanary);
  uint32_t len = capacity;
  const int rc = labels ? zbase32_decode(text, n, out.data(), &len)
                        : zbase32_decode_str(text, n, out.data(), &len);
  CheckCanary(out, capacity);
  if (rc != ZBASE32_OK) return;
  if (len + 1 > capacity || out[len] != 0) Fail("decoded bytes not terminated in capacity");
  // Gather the characters the decoder read.
  std::vector<char> chars;
  for (uint32_t i = 0; i < n; ++i)
    if (!labels || i % (ZBASE32_LABEL_LEN + 1) != ZBASE32_LABEL_LEN) chars.push_back(text[i]);
  if (len != zbase32_decoded_len(static_cast<uint32_t>(chars.size()))) Fail("decoded length");
  // The decoded bytes are the text's bits padded with zeros, so encoding
  // them starts with the same characters.
  const std::vector<char> again = EncodePlain(out.data(), len);
  if (again.size() < chars.size() || std::memcmp(again.data(), chars.data(), chars.size()) != 0)
    Fail("decoded text does not encode back");
}

void FuzzEncode(const unsigned char* data, uint32_t n, uint32_t capacity) {
  std::vector<unsigned char> buf(capacity + 16, kCanary);
  uint32_t len = capacity;
  const int rc = zbase32_encode(data, n, reinterpret_cast<char*>(buf.data()), &len);
  CheckCanary(buf, capacity);
  if (rc != ZBASE32_OK) return;
  std::vector<unsigned char> back(n + 2, kCanary);
  uint32_t back_len = static_cast<uint32_t>(back.size());
  if (zbase32_decode(reinterpret_cast<const char*>(buf.data()), len, back.data(), &back_len) !=
      ZBASE32_OK)
    Fail("encoded text does not decode");
  if (back_len < n || back_len > n + 1 || std::memcmp(back.data(), data, n) != 0 ||
      (back_len > n && back[n] != 0))
    Fail("bytes changed in a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0] == 0xff ? 4096u : data[0] * 3u;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const uint32_t n = static_cast<uint32_t>(size - 1);
  FuzzDecode(text, n, capacity, false);
  FuzzDecode(text, n, capacity, true);
  FuzzEncode(data + 1, n, capacity);
  return 0;
}
