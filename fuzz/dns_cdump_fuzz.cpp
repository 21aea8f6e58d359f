// Fuzzes the cache dump reader: the input is written to a file and read as
// a dump. Every section is selected in turn (forward, then backward), its
// user data read, its records walked with a view and loaded into a small
// multi-FIFO cache. Whatever the file holds, the walk must end, nothing may
// be read outside the file, and the cache must stay structurally sound and
// usable (its lock released) after every load.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dns.h"
#include "dns_cache.h"
#include "fuzz_input_file.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr dns_time kNow = 800000000;

void Walk(dns_cdump* d, dns_cache* cache, dns_cdata* cd, bool forward) {
  int r = forward ? dns_cdump_first_cache(d) : dns_cdump_last_cache(d);
  for (int n = 0; r == 1; ++n) {
    if (n > 1000) Fail("section walk does not end");
    unsigned char ud[64];
    uint32_t written = 0;
    (void)dns_cdump_get_udata(d, ud, sizeof ud, &written);
    if (dns_cdview* v = dns_cdump_cview_open(d)) {
      for (int k = dns_cdump_cview_first(v, cd); k == 1; k = dns_cdump_cview_next(v, cd)) {
        dnsc_t buf[1024];
        dns_rr rr{};
        rr.dnsrr_dptr = buf;
        rr.dnsrr_dsz = sizeof buf;
        while (dns_cdata_nextrr(cd, &rr) == 1) rr.dnsrr_dsz = sizeof buf;
      }
      dns_cdump_cview_close(v);
    }
    (void)dns_cdump_load_cache(d, cache);
    if (dns_cache_verify(cache) != 0) Fail("cache unsound after a load");
    if (dns_cache_wrlock(cache) != 0) Fail("lock not released");
    dns_cache_wrunlock(cache);
    r = forward ? dns_cdump_next_cache(d) : dns_cdump_prev_cache(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_util::InputPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  dns_cdump* d = dns_cdump_load_init(fd, kNow);
  close(fd);
  if (d == nullptr) return 0;
  const dns_ctbnd classes[] = {{60, 1}, {3600, 1}};
  dns_cache* cache = dns_cache_init_ttlbnd(4096, classes, 2);
  dns_cdata* cd = dns_cdata_init(0);
  if (cache == nullptr || cd == nullptr) Fail("no memory");
  Walk(d, cache, cd, true);
  Walk(d, cache, cd, false);
  dns_cdump_load_finish(d);
  dns_cdata_free(cd);
  dns_cache_destroy(cache);
  return 0;
}
