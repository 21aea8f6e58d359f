// Fuzzes loading a DNS cache dump into a lookup context: the input is the
// dump file. Whatever loads must then answer look-ups of the loaded cache
// without reading past its records, and a context that loaded must save a
// dump that loads again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dudi_internal.h"
#include "fuzz_input_file.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Looks a few names up and reads every record found into a small buffer.
void LookUps(DUDI d) {
  static const char* const kNames[] = {"a.test", "five.test", "2.0.0.127.bl.test", "test", "www.test"};
  static const int kTypes[] = {DNS_T_A, DNS_T_TXT, DNS_T_MX, DNS_T_CNAME, DNS_T_NS};
  dns_cacher* cr = dns_cache_cacher(d->cache);
  for (const char* name : kNames) {
    unsigned char dn[DNS_MAXDN];
    if (dns_ptodn(name, 0, dn, sizeof dn, nullptr) <= 0) Fail("name");
    for (int typ : kTypes) {
      dns_cdata* cd = dns_cdata_init(256);
      if (cd == nullptr) return;
      if (dns_cdata_setdn(cd, dn) == 0) {
        dns_cdata_setcls(cd, DNS_C_IN);
        dns_cdata_settyp(cd, typ);
        dns_cdata_setflags(cd, DNS_CD_XSEARCH | DNS_CD_EXPIRED);
        if (dns_cacher_get(cr, cd, dns_gettime(nullptr)) > 0) {
          unsigned char buf[512];
          dns_rr rr{};
          for (int i = 0; i < 64; ++i) {
            rr.dnsrr_dptr = buf;
            rr.dnsrr_dsz = sizeof buf;
            const int r = dns_cdata_nextrr(cd, &rr);
            if (r != 1) break;
            if (rr.dnsrr_dsz > sizeof buf) Fail("record larger than its buffer");
          }
        }
      }
      dns_cdata_free(cd);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_util::InputPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  DUDI d = nullptr;
  if (dudi_init_ext(&d, 4, 1 << 16, 1, 0) != ERBLE_OK) Fail("context");
  const DUDI_ERR rc = dudi_cacheload(d, path.c_str());
  if (rc < ERBLE_OK || rc > ERBLE_NOPARSER) Fail("result out of range");
  LookUps(d);
  if (rc == ERBLE_OK) {
    const std::string saved = path + ".saved";
    if (dudi_cachesave(d, saved.c_str()) != ERBLE_OK) Fail("save after load");
    DUDI again = nullptr;
    if (dudi_init_ext(&again, 4, 1 << 16, 1, 0) != ERBLE_OK) Fail("context");
    if (dudi_cacheload(again, saved.c_str()) != ERBLE_OK) Fail("saved dump does not load");
    std::remove(saved.c_str());
    dudi_free(again);
  }
  dudi_free(d);
  return 0;
}
