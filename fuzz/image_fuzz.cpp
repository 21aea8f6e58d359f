// Fuzzes the image statistics: the JPEG, PNG and GIF size readers, the GIF
// frame walk and LZW pixel count, and the folding into per-format and
// aggregate figures.
//
// Input layout: byte 0 selects the format hint ((byte % 4) - 1, so -1 to 2);
// the rest is the image part. The part is measured twice into one set of
// figures, as two images of one message, then the aggregate is taken. Every
// figure must be a finite number, minima may not exceed maxima, the counts
// must add up, and the size outputs must be the figures stored.
//
// Seeds (fuzz/corpus/image/): small pictures of tests/tools/gen_images.py
// and hand-made headers (huge sizes, lying lengths, corrupt LZW codes),
// each behind its hint byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/ollog.h"
#include "scoring/olmessageparse.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

using Stats = std::map<std::string, double>;

double Get(const Stats& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

// Formats every log line (so its arguments are checked) and discards it.
Orlinde::OLLog& DiscardingLog() {
  static Orlinde::OLLog log;
  static const bool ready = [] {
    log.setFilename("/dev", "null");
    log.verbosity = 8;
    return true;
  }();
  (void)ready;
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 24)) return 0;
  const int hint = data[0] % 4 - 1;
  const char* part = reinterpret_cast<const char*>(data + 1);
  const int partSize = static_cast<int>(size - 1);

  Orlinde::OLMessageParse parse;
  parse.log = &DiscardingLog();
  Stats stats;
  unsigned h1 = 0;
  unsigned w1 = 0;
  unsigned h2 = 0;
  unsigned w2 = 0;
  parse.get_img_info(hint, part, partSize, stats, h1, w1);
  parse.get_img_info(hint, part, partSize, stats, h2, w2);
  if (hint < 0) {
    if (!stats.empty()) Fail("a part without a format hint was measured");
    return 0;
  }
  if (h1 != h2 || w1 != w2) Fail("the same part measured twice gave two sizes");

  // The same bytes through the readers directly, in a buffer of exactly
  // their size.
  const auto* bytes = data + 1;
  const auto n = static_cast<unsigned>(partSize);
  unsigned h = 1;
  unsigned w = 1;
  parse.extract_jpeg_info(bytes, n, h, w);
  parse.extract_png_info(bytes, n, h, w);
  int extra = 0;
  uint64_t pixels = 0;
  if (parse.extract_gif_info(bytes, n, extra, h, w, pixels) && extra < 0)
    Fail("negative frame count");

  const char* prefixes[] = {"jpg_", "gif_", "png_"};
  double measured = 0;
  for (const char* prefix : prefixes) {
    const std::string pre = prefix;
    const double count = Get(stats, pre + "count");
    if (count != 0 && count != 2) Fail("an image counted other than twice");
    measured += count;
    if (count == 0) continue;
    if (Get(stats, pre + "height_min") != h1 || Get(stats, pre + "height_max") != h1 ||
        Get(stats, pre + "width_min") != w1 || Get(stats, pre + "width_max") != w1)
      Fail("stored size differs from the size output");
    for (const char* quantity : {"compr", "area"}) {
      const double lo = Get(stats, pre + quantity + "_min");
      const double hi = Get(stats, pre + quantity + "_max");
      const double avg = Get(stats, pre + quantity + "_avg");
      if (!(lo >= 0) || !(hi >= lo) || !std::isfinite(hi) || !(avg >= lo && avg <= hi))
        Fail("figure out of order or not finite");
    }
  }
  parse.get_img_aggregate_info(stats);
  if (Get(stats, "img_count") != measured) Fail("img_count differs from the images measured");
  for (const auto& [key, value] : stats)
    if (!std::isfinite(value) || value < 0) Fail("a figure is negative or not finite");
  if (stats.count("img_area_avg") == 0 || stats.count("img_height_max") == 0)
    Fail("aggregate figures missing");
  return 0;
}
