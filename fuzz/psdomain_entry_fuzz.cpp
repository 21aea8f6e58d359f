// Fuzzes psdomain_add_transform_entry with a fuzzed expression and program.
//
// Input layout: bytes 0-1 the length of the expression (little-endian, cut
// to what is there), then the expression, then the program. Checks: the
// result is one of the documented codes; an accepted entry can carry a
// hoster and converts a fixed URL set, a refused one stores nothing (its
// id takes no hoster); everything is freed (leak checker).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "urlencode.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t elen = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  if (elen > size - 2) elen = size - 2;
  const char *expr = reinterpret_cast<const char *>(data + 2);
  const char *prog = expr + elen;
  const size_t plen = size - 2 - elen;
  int err = 0;
  PSDOM h = psdomain_init(nullptr, &err);
  if (h == nullptr) return 0;
  psdomain_set_match_limit(h, 20000);
  psdom_error_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  PSDOM_INIT in = psdomain_incremental_init_ext(h, &ctx);
  if (in == nullptr) {
    psdomain_close(h);
    return 0;
  }
  const int rc = psdomain_add_transform_entry(in, 5, expr, static_cast<unsigned>(elen), prog,
                                              static_cast<unsigned>(plen));
  // A second entry through the same state must still work.
  if (psdomain_add_transform_entry(in, 6, "^(.*)$", 6, "$1", 2) != PSDOM_OK)
    Fail("state unusable after an entry");
  psdomain_incremental_close(in);
  const int hr = psdomain_add_hoster_entry(h, "fuzz.test", 9, 5);
  if (rc == PSDOM_OK) {
    if (hr != PSDOM_OK) Fail("accepted entry not stored");
    static const char *const kUrls[] = {"http://fuzz.test/", "http://a.fuzz.test/~x/y?z=1",
                                        "https://www.fuzz.test:81/A%2fB"};
    for (const char *url : kUrls) {
      char *out = nullptr;
      int len = 0;
      const int c = url_to_psdomain(h, url, static_cast<int>(strlen(url)), &out, &len);
      if (c == PSDOM_OK && (out == nullptr || strlen(out) != static_cast<size_t>(len) || len > 230))
        Fail("bad result");
      if (c != PSDOM_OK && out != nullptr) Fail("result on failure");
      psdomain_free_result(out);
    }
  } else {
    if (rc != PSDOM_PARSE && rc != PSDOM_REGEXP && rc != PSDOM_INVINSTRUCTION && rc != PSDOM_NMEM)
      Fail("undocumented result");
    if (hr != PSDOM_INVPARAM) Fail("refused entry stored");
    if (memchr(ctx.err_info, '\0', sizeof ctx.err_info) == nullptr) Fail("message not terminated");
  }
  psdomain_close(h);
  return 0;
}
