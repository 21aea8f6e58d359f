// Fuzzes the data-set 5 reader of the country ranges.
//
// Byte 0 bit 0: the rest is the file itself (gzip container and lines), or
// the text that is gzip-compressed first (lines only; compressed in memory,
// since the data-file writer syncs every file it commits). A file
// that fails to read must leave the ranges loaded before it in use; text
// read through the gzip reader and through the plain-text reader must give
// the same ranges, checked by looking up every number the text holds and
// its neighbours.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "network/olipranges.h"

#include "fuzz_input_file.h"

namespace {

using fuzz_util::InputPath;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void WriteRaw(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// `text` as one gzip member.
std::string Gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string& BaselinePath() {
  static const std::string path = [] {
    static fuzz_util::InputFile file;
    if (!Orlinde::OLgzbf::fromString("16777216,16777471,de\n", file.path)) std::abort();
    return file.path;
  }();
  return path;
}

const std::string& PlainPath() {
  static fuzz_util::InputFile file;
  return file.path;
}

// Every run of digits in the text (up to 64), with its neighbours.
std::vector<uint32_t> Probes(const std::string& text) {
  std::vector<uint32_t> out;
  uint64_t v = 0;
  bool in = false;
  for (size_t i = 0; i <= text.size() && out.size() < 192; ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c >= '0' && c <= '9') {
      v = in ? v * 10 + static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - '0');
      if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
      in = true;
    } else if (in) {
      const uint32_t a = static_cast<uint32_t>(v);
      out.push_back(a);
      out.push_back(a - 1);
      out.push_back(a + 1);
      in = false;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Orlinde::OLLog log;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  Orlinde::OLIPRanges ranges("/nonexistent", "/nonexistent", log);
  if (!ranges.readCompressedCSV(BaselinePath())) Fail("baseline does not load");

  if ((data[0] & 1) == 0) {
    WriteRaw(InputPath(), body);
    if (!ranges.readCompressedCSV(InputPath())) {
      std::string code;
      if (!ranges.findCountry(code, 16777300u) || code != "de") Fail("failed read lost the ranges");
    }
    return 0;
  }

  WriteRaw(InputPath(), Gzip(body));
  if (!ranges.readCompressedCSV(InputPath())) Fail("written file does not read");
  WriteRaw(PlainPath(), body);
  Orlinde::OLIPRanges plain("/nonexistent", "/nonexistent", log);
  if (!plain.readCSV(PlainPath())) Fail("plain text does not read");
  if (plain.size() != ranges.size()) Fail("readers disagree on the number of ranges");
  for (uint32_t a : Probes(body)) {
    std::string x;
    std::string y;
    const bool fx = ranges.findCountry(x, a);
    const bool fy = plain.findCountry(y, a);
    if (fx != fy || x != y) Fail("readers disagree on a look-up");
  }
  return 0;
}
