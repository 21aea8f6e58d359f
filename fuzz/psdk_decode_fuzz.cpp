// Fuzzes the pattern scanner's part decoders: base64, quoted-printable and
// the identity decoder with and without an open boundary, in normal and in
// chunked mode, and the RFC 2047 decoder of header values.
//
// Input layout: byte 0 picks the decoder (bits 0..1), chunked mode (bit 2)
// and an open boundary (bit 3); byte 1 is the boundary length (mod 16, taken
// from the input's start) or, for RFC 2047, the output size. The rest is the
// input. Checks: nothing is written or read outside the buffers (the
// sanitizers see exact-size allocations), decoding in place gives the same
// bytes as into a separate buffer, the output is never longer than the input,
// and the stop position lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "psdk_decode_internal.h"

namespace {

const psdk_decoder kDecoders[] = {psdk_base64_decode, psdk_quotedpr_decode, psdk_dummy_decode};

int Run(psdk_decoder d, char *out, char *in, size_t len, const mp_bound *b, bool chunked,
        char **next, size_t *read) {
  p_scanner s;
  std::memset(&s, 0, sizeof s);
  mp_bound copy;
  if (b != nullptr) {
    copy = *b;
    copy.next = nullptr;
    s.bound_stack = &copy;
  }
  return d(out, in, static_cast<int>(len), b != nullptr ? &s : nullptr, next,
           chunked ? read : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const unsigned which = data[0] & 3u;
  const bool chunked = (data[0] & 4u) != 0;
  const size_t len = size - 2;
  const char *input = reinterpret_cast<const char *>(data) + 2;

  if (which == 3) {
    const size_t out_len = data[1];
    char *out = static_cast<char *>(std::malloc(out_len ? out_len : 1));
    const int n = psdk_rfc2047_decode_chunk(nullptr, out, out_len, input, len);
    if (n < -2 || (n >= 0 && static_cast<size_t>(n) > out_len)) std::abort();
    std::free(out);
    return 0;
  }

  mp_bound bound{};
  const mp_bound *b = nullptr;
  if (data[0] & 8u) {
    bound.bound_len = static_cast<uint16_t>(std::min<size_t>(data[1] % 16, len));
    std::memcpy(bound.bound, input, bound.bound_len);
    b = &bound;
  }
  char *in1 = static_cast<char *>(std::malloc(len ? len : 1));
  char *out1 = static_cast<char *>(std::malloc(len ? len : 1));
  char *in2 = static_cast<char *>(std::malloc(len ? len : 1));
  std::memcpy(in1, input, len);
  std::memcpy(in2, input, len);
  char *next1 = nullptr, *next2 = nullptr;
  size_t read1 = 0, read2 = 0;
  const int n1 = Run(kDecoders[which], out1, in1, len, b, chunked, &next1, &read1);
  const int n2 = Run(kDecoders[which], in2, in2, len, b, chunked, &next2, &read2);
  if (n1 < 0 || static_cast<size_t>(n1) > len || n1 != n2) std::abort();
  if (which != 2 && std::memcmp(out1, in2, static_cast<size_t>(n1)) != 0) std::abort();
  if (next1 < in1 || next1 > in1 + len || next2 - in2 != next1 - in1) std::abort();
  if (chunked && (read1 > len || read1 != read2)) std::abort();
  std::free(in1);
  std::free(out1);
  std::free(in2);
  return 0;
}
