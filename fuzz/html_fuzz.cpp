// Fuzzes the HTML scanner with HTML bodies played through the test driver
// (which takes the message scanner's part).
//
// Input layout: byte 0 holds the number of chunk sizes (bits 0..2), the
// text buffer size (bits 3..4) and the part's charset (bits 5..7); then that
// many bytes, each a chunk size minus 1; the rest is the body. The body is
// scanned fed whole and fed in the chunk sizes; both runs must end normally
// and give the same words and events. The chunked run is made once more by
// a scanner that takes the lexer's joined matches one by one (tag names
// with their "<", skipped values with their quotes, tag names with their
// delimiters): it must give exactly the same text, events, anchor flags
// and drains.
//
// UTF-7 text is handed to the converter up to its last blank or line feed
// (and where the raw text buffer filled, for a longer run), at the same
// places however the body was chunked, so whole and chunked text agree for
// it too, broken runs included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelsdk/src/html_driver.h"
#include "qelsdk_html_internal.h"

namespace {

using html_test::HtmlEnv;
using html_test::HtmlRun;
using html_test::RunOptions;

// At least 4 bytes: one converted character must fit the buffer.
constexpr int kOutSizes[] = {1022, 4, 7, 300};
// Two spellings of UTF-7 (the alias is resolved by the library), and
// multi-byte charsets whose sequences a cut may split.
const char *const kCharsets[] = {nullptr,  "utf-8",     "windows-1251", "iso-8859-1",
                                 "utf-7",  "shift_jis", "gb18030",      "unicode-1-1-utf-7"};

std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '|' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool Normal(const HtmlRun &r) { return r.error == 0 && r.chunk_error == 0 && r.finished; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned nchunks = data[0] & 7u;
  if (size < 1 + nchunks) return 0;
  RunOptions opt;
  opt.out_size = kOutSizes[(data[0] >> 3) & 3u];
  opt.charset = kCharsets[(data[0] >> 5) & 7u];
  std::vector<size_t> chunks;
  for (unsigned i = 0; i < nchunks; ++i) chunks.push_back(size_t{data[1 + i]} + 1);
  const std::string body(reinterpret_cast<const char *>(data) + 1 + nchunks, size - 1 - nchunks);

  static HtmlEnv *env = new HtmlEnv();
  const HtmlRun whole = env->Run(body, opt);
  if (!Normal(whole)) {
    std::fprintf(stderr, "whole run: error %d chunk %d finished %d\n", whole.error,
                 whole.chunk_error, whole.finished);
    std::abort();
  }
  opt.chunks = chunks;
  const HtmlRun split = env->Run(body, opt);
  if (!Normal(split) || Words(split.text) != Words(whole.text) || split.events != whole.events) {
    std::fprintf(stderr, "chunked run differs\n");
    std::abort();
  }
  static HtmlEnv *single = [] {
    auto *e = new HtmlEnv();
    html_set_one_by_one(e->html(), 1);
    return e;
  }();
  const HtmlRun one_by_one = single->Run(body, opt);
  if (one_by_one.text != split.text || one_by_one.events != split.events ||
      one_by_one.anchor_flags != split.anchor_flags || one_by_one.eouts != split.eouts ||
      one_by_one.error != split.error || one_by_one.finished != split.finished) {
    std::fprintf(stderr, "run with matches one by one differs\n");
    std::abort();
  }
  return 0;
}
