// Fuzzes the MIME decoder with whole messages played through the test
// driver (which takes the message lexer's part).
//
// Input layout: byte 0 holds the number of chunk sizes (bits 0..2) and the
// output buffer size (bits 3..4); then that many bytes, each a chunk size
// minus 1; the rest is the message. The message is decoded fed whole and fed
// in the chunk sizes; both runs must end normally and give identical output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecoderEnv;
using decoder_test::DriveResult;
using decoder_test::MimeDriver;

constexpr unsigned kOutSizes[] = {1022, 8, 16, 300};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned nchunks = data[0] & 7u;
  const unsigned out_size = kOutSizes[(data[0] >> 3) & 3u];
  if (size < 1 + nchunks) return 0;
  std::vector<size_t> chunks;
  for (unsigned i = 0; i < nchunks; ++i) chunks.push_back(size_t{data[1 + i]} + 1);
  const std::string msg(reinterpret_cast<const char *>(data) + 1 + nchunks, size - 1 - nchunks);

  DecoderEnv env;
  env.Start();
  const DriveResult whole = MimeDriver(env).Run(msg, {});
  if (whole.stuck != 0) {
    std::fprintf(stderr, "whole message: decoder stopped on code %d\n", whole.stuck);
    std::abort();
  }
  if (chunks.empty() && out_size == kOutSizes[0]) return 0;
  env.Start();
  const DriveResult split = MimeDriver(env, out_size).Run(msg, chunks);
  if (split.stuck != 0) {
    std::fprintf(stderr, "chunked message: decoder stopped on code %d\n", split.stuck);
    std::abort();
  }
  if (whole.limited || split.limited) return 0;
  if (decoder_test::RawText(whole) != decoder_test::RawText(split)) {
    std::fprintf(stderr, "chunked output differs from whole output (output size %u)\n", out_size);
    std::abort();
  }
  return 0;
}
