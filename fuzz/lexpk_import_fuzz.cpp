// Fuzzes the field-file importer of packed records.
//
// Input layout: byte 0: bit i (0 to 4) marks field file i as presorted (read
// as it is) instead of sorted; bit 5 adds the last file a second time as an
// NCLASS file of section (1, 0), which merges with an NCLASS file 3. The
// rest is split at 0xFF bytes into up to five field files; file i holds
// field id i of section (i % 2, 0).
// Every record handed out must unpack, go through the field-file exporter,
// and, when every file was sorted, come in strictly ascending key order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lexdb_fuzz_files.h"
#include "lexpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> files;
  size_t start = 0;
  while (files.size() < 5 && start <= rest.size()) {
    size_t end = rest.find('\xff', start);
    if (end == std::string::npos) end = rest.size();
    files.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  LEXPK_IMPORTER imp = lexpk_importer_init();
  if (imp == nullptr) std::abort();
  bool all_sorted = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = lexdb_fuzz::File(("pk" + std::to_string(i)).c_str());
    lexdb_fuzz::Write(path, files[i].data(), files[i].size());
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::abort();
    const bool presorted = data[0] & (1u << i);
    all_sorted = all_sorted && !presorted;
    if (lexpk_importer_add_file(imp, static_cast<unsigned char>(i % 2), 0, static_cast<int>(i), f,
                                presorted ? 0xFFFFFFFFu : 3u, 1) != LEX_OK)
      std::abort();
    if ((data[0] & 0x20) && i + 1 == files.size() &&
        lexpk_importer_add_file(imp, 1, 0, LEXPK_NCLASS, f, 3, 1) != LEX_OK)
      std::abort();
    std::fclose(f);
    std::remove(path.c_str());
  }
  if (lexpk_importer_process(imp) != 0) std::abort();
  LEXPK_EXPORTER exp = lexpk_exporter_init();
  FILE* out = std::tmpfile();
  LEXPK_UNPACKER u = lexpk_unpacker_init();
  if (exp == nullptr || out == nullptr || u == nullptr ||
      lexpk_exporter_set_default_file(exp, out) != LEX_OK)
    std::abort();
  std::string last;
  bool first = true;
  for (int guard = 0; guard < 100000; ++guard) {
    LEX_TYPE type = 0;
    const char* key = nullptr;
    uint32_t klen = 0, dsize = 0;
    const unsigned char* rec = nullptr;
    const int r = lexpk_importer_get_rec(imp, &type, &key, &klen, &rec, &dsize);
    if (r == 0) break;
    if (r != 1 || klen == 0 || dsize == 0 || type != LEX_ALL) std::abort();
    const std::string k(key, klen);
    if (all_sorted && !first && !(last < k)) std::abort();
    first = false;
    last = k;
    if (lexpk_unpacker_set_data(u, rec, dsize) != LEX_OK) std::abort();
    // Refused only for a key holding CR, or a merged field printing longer
    // than a line may be.
    const int e = lexpk_exporter_export(exp, key, klen, rec, dsize);
    if (e != LEX_OK && e != LEX_NOMEM && k.find('\r') == std::string::npos) std::abort();
  }
  if (lexpk_exporter_flush(exp) != LEX_OK) std::abort();
  lexpk_unpacker_free(u);
  lexpk_exporter_free(exp);
  std::fclose(out);
  lexpk_importer_free(imp);
  return 0;
}
