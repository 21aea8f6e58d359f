// Fuzzes the packed-record unpacker and the field text parsers.
//
// The input is walked as a record (every section and field, each unpacked),
// then sections and fields are looked up directly by pairs taken from the
// input; finally the input is parsed as the text of each field type and a
// successful parse is printed and parsed again, which must give the same
// field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lexpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LEXPK_UNPACKER u = lexpk_unpacker_init();
  if (u == nullptr) std::abort();
  const uint32_t n = static_cast<uint32_t>(size);
  std::vector<unsigned char> out(1 << 16);
  if (lexpk_unpacker_set_data(u, data, n) == 0) {
    for (int s = 0; s < 300; ++s) {
      for (int f = lexpk_unpacker_section_rewind(u), g = 0; f >= 0 && f != LEXPK_NOFIELD && g < 10;
           f = lexpk_unpacker_next_field(u), ++g) {
        uint32_t w = 0;
        const int r = lexpk_unpacker_unpack(u, out.data(), static_cast<uint32_t>(out.size()), &w);
        if (r == 0 && w > out.size()) std::abort();
        const void* p = nullptr;
        uint32_t ps = 0;
        if (lexpk_unpacker_get(u, &p, &ps) == 0) {
          const auto* b = static_cast<const uint8_t*>(p);
          if (b < data || b + ps > data + size) std::abort();
        }
      }
      if (lexpk_unpacker_next_section(u) != 1) break;
    }
    for (size_t i = 0; i + 1 < size && i < 32; i += 2) {
      if (lexpk_unpacker_set_section(u, data[i], data[i + 1]) == 1)
        lexpk_unpacker_set_field(u, data[i] % 6);
    }
  }
  for (int fid = 0; fid <= LEXPK_LATEST; ++fid) {
    uint32_t w = 0, r = 0;
    if (lexpk_parse(fid, out.data(), static_cast<uint32_t>(out.size()), &w,
                    reinterpret_cast<const char*>(data), n, &r) != LEX_OK || w == 0)
      continue;
    if (r > n || w > out.size()) std::abort();
    std::vector<char> text(1 << 18);
    uint32_t tw = 0, tr = 0;
    if (lexpk_print(fid, text.data(), static_cast<uint32_t>(text.size()), &tw, out.data(), w, &tr) != LEX_OK)
      continue;
    if (fid == LEXPK_SDK) text[tw++] = '\n';
    std::vector<unsigned char> again(out.size());
    uint32_t w2 = 0, r2 = 0;
    if (lexpk_parse(fid, again.data(), static_cast<uint32_t>(again.size()), &w2, text.data(), tw, &r2) != LEX_OK)
      std::abort();
    if (w2 != w || std::memcmp(again.data(), out.data(), w) != 0) std::abort();
  }
  return 0;
}
