// Fuzzes the reader of the zones configuration text of the DNS lookup
// service. The input is the file text. A text that reads must save and read
// back into the same nine lists of names, and every zone number of a list
// must name a zone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dudi_internal.h"
#include "fuzz_input_file.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The names of the nine block-list lists, in list order.
std::vector<std::vector<std::string>> Lists(DUDI d) {
  std::vector<std::vector<std::string>> out;
  for (DUDI_TYPE t = ERBLT_BL_MIN; t <= ERBLT_BL_MAX; ++t) {
    const dudi_zones* z = dudi_zonesmap_list(&d->zonesmap, t);
    if (z == nullptr) Fail("list missing");
    if (z->count < 0 || z->count > d->max_zones) Fail("count out of range");
    std::vector<std::string> names;
    for (int32_t i = 0; i < z->count; ++i) {
      const char* n = dudi_zonesmap_zone(d, z->zone_numbs[i]);
      if (n == nullptr || z->zone_numbs[i] == 0) Fail("zone number names no zone");
      names.emplace_back(n);
    }
    out.push_back(names);
  }
  return out;
}

DUDI Context() {
  static DUDI d = [] {
    DUDI c = nullptr;
    if (dudi_init_ext(&c, 4, 0, 3, 0) != ERBLE_OK) Fail("context");
    return c;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_util::InputPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  DUDI d = Context();
  const DUDI_ERR rc = dudi_zonesmap_init_cfg(d, path.c_str());
  if (rc != ERBLE_OK) {
    if (rc != ERBLE_FILE && rc != ERBLE_NOMEM) Fail("unexpected result");
    if (d->zonesmap.initialized) Fail("failed read left a map");
    dudi_zonesmap_init(d);
    return 0;
  }
  const auto first = Lists(d);
  const std::string saved = path + ".saved";
  if (dudi_zonesmap_save_cfg(d, saved.c_str()) != ERBLE_OK) Fail("save");
  if (dudi_zonesmap_init_cfg(d, saved.c_str()) != ERBLE_OK) Fail("saved text does not read");
  std::remove(saved.c_str());
  if (Lists(d) != first) Fail("lists differ after saving and reading back");
  return 0;
}
