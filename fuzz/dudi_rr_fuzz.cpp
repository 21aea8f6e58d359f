// Fuzzes the reader of the answer-record file layout of the DNS lookup
// service. Byte 0 picks the record type; the rest is the file. A record
// that reads must write back and read again into the same bytes, and its
// used size must stay within its allocation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dudi.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr DUDI_TYPE kTypes[] = {ERBLT_DNS_A,   ERBLT_DNS_AAAA, ERBLT_DNS_NS,  ERBLT_DNS_CNAME,
                                ERBLT_DNS_PTR, ERBLT_DNS_MX,   ERBLT_DNS_SRV, ERBLT_DNS_TXT,
                                ERBLT_DNS_ETXT, ERBLT_PKT,     ERBLT_DNS_SOA};

// The bytes dudi_rr_write gives for rr.
std::string Written(DUDI_TYPE t, DUDI_RR* rr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  if (m == nullptr) Fail("memstream");
  if (dudi_rr_write(t, rr, m) != ERBLE_OK) Fail("a record that was read does not write");
  std::fclose(m);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

void CheckSize(DUDI_RR rr) {
  uint32_t size, written;
  std::memcpy(&size, rr, 4);
  std::memcpy(&written, static_cast<const char*>(rr) + 4, 4);
  if (written > size || size > DUDI_RR_MAX) Fail("record larger than its allocation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const DUDI_TYPE t = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 1), size - 1 == 0 ? 1 : size - 1, "rb");
  if (f == nullptr) return 0;
  if (size == 1) std::fgetc(f);  // an empty file
  DUDI_RR rr = nullptr;
  const DUDI_ERR rc = dudi_rr_read(t, &rr, f);
  std::fclose(f);
  if (rc == ERBLE_OK) {
    CheckSize(rr);
    const std::string once = Written(t, &rr);
    FILE* g = fmemopen(const_cast<char*>(once.data()), once.size() == 0 ? 1 : once.size(), "rb");
    if (g == nullptr) Fail("fmemopen");
    DUDI_RR again = nullptr;
    if (dudi_rr_read(t, &again, g) != ERBLE_OK) Fail("written record does not read back");
    std::fclose(g);
    CheckSize(again);
    if (Written(t, &again) != once) Fail("record changed through write and read");
    DUDI_RR copy = nullptr;
    if (dudi_rr_dup(t, &again, &copy) != ERBLE_OK) Fail("dup");
    if (Written(t, &copy) != once) Fail("copy differs");
    dudi_rr_free(&copy);
    dudi_rr_free(&again);
  } else if (rc != ERBLE_FILE && rc != ERBLE_NOMEM && rc != ERBLE_FAIL) {
    Fail("unexpected result");
  }
  dudi_rr_free(&rr);
  return 0;
}
