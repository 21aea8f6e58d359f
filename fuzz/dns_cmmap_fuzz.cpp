// Fuzzes the opening of memory-mapped cache files: the input is written to
// a file that is opened as a mapped cache (reuse only, any user header
// size) and as a mapped cache of the resolver's format. A file that is
// accepted must pass the structural check, and look-ups, writes, deletes
// and a full iteration must stay inside the mapping; writing must keep the
// store sound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dns.h"
#include "dns_cache.h"
#include "fuzz_input_file.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr dns_time kNow = 800000000;

void Exercise(dns_cstorage* st) {
  if (dns_cstorage_verify(st) != 0) Fail("accepted file fails the check");
  dns_cstorage_iter it;
  for (int r = dns_cstorage_iter_init(&it, st, kNow); r == 1; r = dns_cstorage_iter_next(&it, st)) {
    const void *k = nullptr, *v = nullptr;
    uint16_t kl = 0;
    uint32_t vl = 0;
    int ttl = 0;
    if (dns_cstorage_iter_get(&it, st, &k, &kl, &v, &vl, &ttl) != 0) Fail("iterator lost its record");
    uint32_t dlen = 0;
    (void)dns_cstorage_get(st, k, kl, DNS_TIME_MIN, &dlen, nullptr, kNow);
  }
  for (int i = 0; i < 8; ++i) {
    const std::string key = "key" + std::to_string(i);
    (void)dns_cstorage_put(st, key.data(), static_cast<uint16_t>(key.size()), "value", 5, i * 1000, nullptr, kNow);
    uint32_t dlen = 0;
    (void)dns_cstorage_get(st, key.data(), static_cast<uint16_t>(key.size()), 0, &dlen, nullptr, kNow);
  }
  (void)dns_cstorage_delete(st, "key3", 4, kNow);
  if (dns_cstorage_verify(st) != 0) Fail("writes broke the store");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_util::InputPath();
  for (int round = 0; round < 2; ++round) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (round == 0) {
      dns_cstorage* st = dns_cstorage_init_mmap(path.c_str(), 0, DNS_CS_UHSZ_ANY, DNS_MMF_PRIVATE);
      if (st != nullptr) {
        Exercise(st);
        dns_cstorage_destroy(st);
      }
    } else {
      dns_cache* c = dns_cache_init_mmap(0, path.c_str(), DNS_MMF_PRIVATE);
      if (c != nullptr) {
        Exercise(dns_cache_storage(c));
        dns_cdata* cd = dns_cdata_init(0);
        static const dnsc_t kName[] = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
        dns_cdata_setdn(cd, kName);
        dns_cdata_settyp(cd, DNS_T_A);
        dns_cdata_setflags(cd, DNS_CD_XSEARCH | DNS_CD_FORCE_EXPIRED);
        (void)dns_cacher_get(dns_cache_cacher(c), cd, kNow);
        dns_cdata_free(cd);
        dns_cache_destroy(c);
      }
    }
  }
  return 0;
}
