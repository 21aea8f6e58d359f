// Fuzzes url_to_psdomain and url_to_psdomain_with_ht over arbitrary URLs
// with a fixed rule set that uses every program step.
//
// Input layout: byte 0 picks the maximum length (1 .. 253); the rest is the
// URL. Checks: a result is NUL-terminated, at most the maximum long, and
// nothing is returned on failure; psdomain_to_url_simple on a result never
// writes past its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "urlencode.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

PSDOM MakeHandle() {
  int err = 0;
  PSDOM h = psdomain_init(nullptr, &err);
  if (h == nullptr) Fail("no handle");
  psdomain_set_match_limit(h, 20000);
  static const struct {
    htype_t id;
    const char *expr, *prog;
  } kEntries[] = {
      {0, "^[a-z]+://(?:www\\.)?([^/:]+)(?::\\d+)?(/[^?]*)?", "${encode_lower($1)}${ifexists($2, \".\", \"\")}${encode_ifexists($2, $2, \"\")}"},
      {1, "^https?://[^/]+/~([^/?]+)(?:/(.*))?", "${get_hoster()}.${tolower($1)}.${md5($2)}"},
      {2, "^https?://([a-z0-9-]+)\\.[^/]+/(\\w+)?(.*)", "${encode_lower_ifexists($2, $2, $3, \"x\")}-$1.${encode($3)}"},
      {3, "^(.*)$", "$1"},
  };
  PSDOM_INIT in = psdomain_incremental_init(h);
  for (const auto &e : kEntries) {
    if (psdomain_add_transform_entry(in, e.id, e.expr, static_cast<unsigned>(strlen(e.expr)), e.prog,
                                     static_cast<unsigned>(strlen(e.prog))) != PSDOM_OK)
      Fail("entry refused");
  }
  psdomain_incremental_close(in);
  psdomain_add_hoster_entry(h, "users.test", 10, 1);
  psdomain_add_hoster_entry(h, "pages.test", 10, 2);
  psdomain_add_hoster_entry(h, "all.test", 8, 3);
  return h;
}

void Check(int rc, char *out, int len, int max) {
  if (rc == PSDOM_OK) {
    if (out == nullptr || len < 0 || len > max || strlen(out) != static_cast<size_t>(len))
      Fail("bad result");
    std::vector<char> buf(static_cast<size_t>(len) + 8 + 4, '\x7e');
    psdomain_to_url_simple(out, static_cast<unsigned>(len), "users.test", 10, buf.data(),
                           len + 8);
    for (size_t i = static_cast<size_t>(len) + 8; i < buf.size(); ++i)
      if (buf[i] != '\x7e') Fail("wrote past the buffer");
  } else if (out != nullptr || len != 0) {
    Fail("result on failure");
  }
  psdomain_free_result(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static PSDOM h = MakeHandle();
  if (size < 1) return 0;
  const int max = 1 + data[0] % 253;
  psdomain_set_max_psdom_len(h, max);
  const char *url = reinterpret_cast<const char *>(data + 1);
  const int url_len = static_cast<int>(size - 1);
  char *out = nullptr;
  int len = 0;
  // The results are read after each call returns.
  int rc = url_to_psdomain(h, url, url_len, &out, &len);
  Check(rc, out, len, max);
  out = nullptr;
  len = 0;
  rc = url_to_psdomain_with_ht(h, url, url_len, "pages.test", 10, 2, &out, &len);
  Check(rc, out, len, 230);
  return 0;
}
