// Fuzzes the IP-range file reader: the input is the .ips file; addresses
// taken from the range records themselves (their bounds and neighbours) and
// a few fixed ones are looked up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipstorage.h"
#include "lexdb_fuzz_files.h"
#include "qelsdk_coding_internal.h"

namespace {

std::string Dotted(uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                ip & 255);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = lexdb_fuzz::File("f.ips");
  lexdb_fuzz::Write(path, data, size);
  IP_STORAGE s = ip_storage_init(path.c_str());
  if (s == nullptr) return 0;
  const size_t base = ip_storage_db_version(s) >> 24 == 3 ? 16 : 4;
  for (size_t off = base; off + 4 <= size && off < base + 64 * 4; off += 4) {
    const uint32_t be = qelsdk_get_u32be(data + off), le = qelsdk_get_u32le(data + off);
    for (uint32_t ip : {be, be - 1, be + 1, le, le - 1, le + 1}) {
      const void* d = nullptr;
      uint32_t ds = 0, id = 0;
      const int r = ip_storage_search_ext(s, Dotted(ip).c_str(), &d, &ds, &id);
      if (r == 1) {
        // The data lies inside the file.
        const auto* p = static_cast<const uint8_t*>(d);
        if (ds != 0 && p == nullptr) std::abort();
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < ds; ++i) sink = static_cast<uint8_t>(sink ^ p[i]);
        if (id < base || id >= size) std::abort();
      }
    }
  }
  for (const char* a : {"0.0.0.0", "255.255.255.255", "10.1.2.3", "1.2.3", "1.2.3.4:25"})
    ip_storage_search(s, a, nullptr, nullptr);
  ip_storage_close(s);
  return 0;
}
