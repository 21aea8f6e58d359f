// Fuzzes the IP-range text import: the input is a text of range lines,
// imported (data text stored as it is) and built; a built file must hold
// sorted, non-overlapping ranges, each found again by its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipstorage.h"
#include "lexdb_fuzz_files.h"
#include "qelsdk_base.h"

namespace {

// Reports the length needed before testing the buffer, so on a return of 1 the caller still learns
// how much room the text takes.
int TextAsData(const char* text, uint32_t len, unsigned char* out, uint32_t osize,
               uint32_t* written, void*) {
  *written = len;
  if (len > osize) return 1;
  std::memcpy(out, text, len);
  return 0;
}

struct Walk {
  IP_STORAGE s;
  bool have_prev = false;
  uint32_t prev_last = 0;
};

uint32_t Parse(const char* p, const char** end) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char* e = nullptr;
    v = v << 8 | static_cast<uint32_t>(std::strtoul(p, &e, 10));
    p = e + 1;
  }
  *end = p - 1;
  return v;
}

int CheckRange(void* ctx, const char* key, uint32_t klen, const unsigned char* data,
               uint32_t dsize) {
  auto* w = static_cast<Walk*>(ctx);
  const std::string k(key, klen);
  const char* e = nullptr;
  const uint32_t first = Parse(k.c_str(), &e);
  const uint32_t last = Parse(e + 1, &e);
  if (first > last || (w->have_prev && first <= w->prev_last) || dsize == 0 || data == nullptr)
    std::abort();
  w->have_prev = true;
  w->prev_last = last;
  const std::string a = k.substr(0, k.find('-')), b = k.substr(k.find('-') + 1);
  for (const std::string& addr : {a, b}) {
    const void* d = nullptr;
    uint32_t n = 0;
    // The sizes are compared first, so memcmp never reads beyond the shorter data.
    if (ip_storage_search(w->s, addr.c_str(), &d, &n) != 1 || n != dsize ||
        std::memcmp(d, data, n) != 0)
      std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int quiet = qelsdk_syslog_level(0);
  (void)quiet;
  const std::string dir = lexdb_fuzz::File("");
  const std::string path = dir + "f.ips";
  IP_IMPORT w = ip_import_init(path.c_str(), dir.c_str());
  if (w == nullptr) std::abort();
  ip_import_set_callback(w, TextAsData);
  // The first half line by line, the rest as a stream.
  const size_t half = size / 2;
  size_t i = 0;
  int rc = 0;
  // A line that crosses the midpoint is cut there, and its tail becomes the first line of the
  // stream. Any error but LEX_BADPAR ends the loop and skips the stream too.
  while (i < half && rc == 0) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data + i, '\n', half - i));
    const size_t end = nl ? static_cast<size_t>(nl - data) : half;
    if (end > i) rc = ip_import_line(w, reinterpret_cast<const char*>(data + i),
                                     static_cast<uint32_t>(end - i), 0);
    if (rc == LEX_BADPAR) rc = 0;  // longer than a line may be
    i = end + 1;
  }
  // False only for empty input, which keeps a zero length from fmemopen.
  if (rc == 0 && size > half) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data + half), size - half, "rb");
    if (f) {
      rc = ip_import_file(w, f, 0);
      std::fclose(f);
    }
  }
  const int built = ip_import_create_db(w);
  ip_import_close(w);
  if (built == 0) {
    IP_STORAGE s = ip_storage_init(path.c_str());
    if (s != nullptr) {
      Walk walk{s};
      if (ip_storage_export_ext(s, CheckRange, &walk) != 0) std::abort();
      ip_storage_close(s);
    }
  }
  unlink(path.c_str());
  return 0;
}
