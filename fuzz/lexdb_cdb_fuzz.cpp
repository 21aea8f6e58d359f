// Fuzzes the lexeme-file readers over arbitrary record values.
//
// Input layout: byte 0 selects the mode. Mode bit 0 clear: the rest is split
// into records at 0xFF bytes, each record being a key of (first byte % 8 + 1)
// bytes and the remaining bytes as its value; bit 1 adds the version record
// of major version 3 (values read in the current layout) or leaves it out
// (the older layout). Mode bit 0 set: the rest is the whole .cdb file. Every
// key is then looked up through the storage, the search and the container
// interface, and every record position is read back by offset.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lexdb_fuzz_files.h"
#include "lexdb_internal.h"
#include "lexemes_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = lexdb_fuzz::File("f.cdb");
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> keys;
  if (data[0] & 1) {
    lexdb_fuzz::Write(path, rest.data(), rest.size());
    for (size_t i = 0; i + 4 <= rest.size() && keys.size() < 16; i += 7) keys.push_back(rest.substr(i, 4));
  } else {
    std::vector<std::pair<std::string, std::string>> records;
    if (data[0] & 2) records.emplace_back(std::string(4, '\0'), std::string("\x03\x01\x00\x00", 4));
    size_t start = 0;
    while (start < rest.size() && records.size() < 64) {
      size_t end = rest.find('\xff', start);
      if (end == std::string::npos) end = rest.size();
      const std::string item = rest.substr(start, end - start);
      start = end + 1;
      if (item.empty()) continue;
      const size_t klen = std::min<size_t>(item.size(), static_cast<unsigned char>(item[0]) % 8 + 1);
      records.emplace_back(item.substr(0, klen), item.substr(klen));
      keys.push_back(item.substr(0, klen));
    }
    lexdb_fuzz::WriteCdb(path, records);
  }

  LEX_STORAGE s = lex_storage_init(path.c_str(), nullptr, nullptr);
  if (s == nullptr) return 0;
  LEX_SEARCH x = lex_search_init(s);
  t_lex_context* c = lexemes_init_search(s);
  if (x == nullptr || c == nullptr) std::abort();
  for (const std::string& k : keys) {
    uint32_t id = 0, dsize = 0;
    const void* d = nullptr;
    const int r = lex_search_alone(x, LEX_LEXEME, k.data(), static_cast<uint32_t>(k.size()), &id, &d, &dsize);
    if (r == 1 && dsize != 0 && d == nullptr) std::abort();
    QELSDK_MSG_TRUST_CLASS t;
    int uid = 0, wc = 0;
    lexemes_check_alone_ext(c, 20, k.data(), static_cast<int>(k.size()), &t, &uid);
    lexemes_check_first_ext(c, 20, k.data(), static_cast<int>(k.size()), &t, &uid, &wc);
    lexemes_check_first_ext(c, 5, k.data(), static_cast<int>(k.size()), &t, &uid, &wc);
    // Reading a record by its offset, and by offsets near it.
    struct cdb probe;
    cdb_clone(&probe, &s->cdb_lex);
    for (uint32_t delta : {0u, 1u, 7u, 8u}) {
      lex_t lx;
      const char* key = nullptr;
      uint32_t klen = 0, ds = 0;
      const unsigned char* dd = nullptr;
      lex_get_lexeme_common(&probe, id + delta, &key, &klen, &lx, &dd, &ds, lex_db_version(s) >> 24);
    }
  }
  lexemes_deinit_search(c);
  lex_search_close(x);
  lex_storage_close(s);
  return 0;
}
