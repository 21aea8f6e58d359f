// Fuzzes the pseudo-domain rule loader with a whole rule file.
//
// The input is written to a temporary file and loaded with
// psdomain_init_ext. Checks: a failed load returns null with an error
// code and a NUL-terminated message; a successful one converts a few fixed
// URLs, every result being NUL-terminated, at most 253 characters and
// freed without a leak (the leak checker watches the handle too).
#include <unistd.h>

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
  char path[] = "/tmp/psdomain_rules_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!written) {
    unlink(path);
    return 0;
  }
  psdom_error_ctx ctx;
  int err = 0;
  PSDOM h = psdomain_init_ext(path, &err, &ctx);
  unlink(path);
  if (memchr(ctx.err_info, '\0', sizeof ctx.err_info) == nullptr) Fail("message not terminated");
  if (h == nullptr) {
    if (err != PSDOM_PARSE && err != PSDOM_NMEM) Fail("unexpected load error");
    return 0;
  }
  static const char *const kUrls[] = {"http://www.example.com/", "http://a.b.example.com/~u/x?y",
                                      "https://10.0.0.1:8080/p", "ftp://user@host.test/a%20b"};
  for (const char *url : kUrls) {
    char *out = nullptr;
    int len = 0;
    const int rc = url_to_psdomain(h, url, static_cast<int>(strlen(url)), &out, &len);
    if (rc == PSDOM_OK) {
      if (out == nullptr || len < 0 || len > 253 || strlen(out) != static_cast<size_t>(len))
        Fail("bad result");
    } else if (out != nullptr || len != 0) {
      Fail("result on failure");
    }
    psdomain_free_result(out);
    (void)psdomain_domain_is_hoster(h, url + 7);
  }
  psdomain_close(h);
  return 0;
}
