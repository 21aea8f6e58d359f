// Fuzzes the database export over damaged phrase indexes and lexeme files.
//
// Input layout (shared with the phrase-index harness, whose seeds fit): byte
// 0: bit 0 selects the dictionary layout (set: current, with a version
// record; clear: older, little-endian values), bit 1 gives every word data
// of its own (a packed record with SDK and RAW fields); byte 1: the number
// of dictionary words n (mod 8, plus 1); then for each word i ("w" and the
// digit i) 5 bytes: its flags byte and its 4-byte entry point (big-endian in
// the current layout; in the older one the flags byte chooses the value
// length 4, 8 or 12, the word's phrase number is i + 1). The rest is the
// .phi file. The database is exported through every interface: text lines,
// records, the source text, the packed-data interface and the field-file
// exporter. Every export must end; a line of the source text must hold a
// comma.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lexdb_fuzz_files.h"
#include "lexemes.h"
#include "lexsdk.h"
#include "qelsdk_coding_internal.h"

namespace {

int HexText(const unsigned char* data, uint32_t dsize, char* out, uint32_t osize, uint32_t* written,
            void*) {
  *written = 2 * dsize;
  if (*written > osize) return 1;
  for (uint32_t i = 0; i < dsize; ++i) {
    out[2 * i] = "0123456789abcdef"[data[i] >> 4];
    out[2 * i + 1] = "0123456789abcdef"[data[i] & 15];
  }
  return 0;
}

int Count(void* ctx, const char* key, uint32_t klen, const unsigned char* data, uint32_t dsize) {
  if ((klen != 0 && key == nullptr) || (dsize != 0 && data == nullptr)) std::abort();
  ++*static_cast<unsigned long*>(ctx);
  return klen % 5 == 0 ? 1 : 0;  // some records refused: skipped with a warning
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool current = data[0] & 1;
  const unsigned n = data[1] % 8 + 1;
  if (size < 2 + 5 * n) return 0;
  std::vector<std::pair<std::string, std::string>> records;
  if (current) records.emplace_back(std::string(4, '\0'), std::string("\x03\x01\x00\x00", 4));
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* w = data + 2 + 5 * i;
    std::string value;
    if (current) {
      const unsigned char flags = (data[0] & 2) ? (w[0] | 0x40) : w[0];
      value.push_back(static_cast<char>(flags));
      if (flags & 0x10) value.append(reinterpret_cast<const char*>(w + 1), 4);
      // Section (0, 0) with RAW {0xAB} and SDK {type 1, rule 0x0304, case 1, score 1}.
      if (flags & 0x40) value.append("\x00\x00\xc0\x01\xab\x01\x03\x04\x81", 9);
    } else {
      unsigned char v[12] = {1, 2, 3, 4};
      qelsdk_put_u32le(v + 4, i + 1);
      std::memcpy(v + 8, w + 1, 4);
      value.assign(reinterpret_cast<const char*>(v), 4 + 4 * (w[0] % 3));
    }
    records.emplace_back("w" + std::to_string(i), value);
  }
  const std::string cdb = lexdb_fuzz::File("f.cdb"), phi = lexdb_fuzz::File("f.phi");
  lexdb_fuzz::WriteCdb(cdb, records);
  lexdb_fuzz::Write(phi, data + 2 + 5 * n, size - 2 - 5 * n);

  LEX_STORAGE s = lex_storage_init(cdb.c_str(), phi.c_str(), nullptr);
  if (s == nullptr) return 0;
  FILE* out = std::tmpfile();
  if (out == nullptr) std::abort();
  lex_export(s, out, LEX_ALL, HexText, nullptr);
  unsigned long seen = 0;
  lex_export_ext(s, LEX_ALL, Count, &seen);
  LEXPK_EXPORTER exp = lexpk_exporter_init();
  if (exp == nullptr || lexpk_exporter_set_default_file(exp, out) != LEX_OK) std::abort();
  lex_export_ext(s, LEX_ALL, lexpk_exporter_export, exp);
  lexpk_exporter_free(exp);
  lex_storage_close(s);

  LEXSDK_STORAGE st = lexsdk_storage_init(cdb.c_str(), phi.c_str(), nullptr);
  if (st != nullptr) {
    lexsdk_storage_export(st, LEXSDK_ALL, Count, &seen);
    lexsdk_storage_close(st);
  }
  std::fclose(out);

  // The source text: written whole or not at all, every line with a comma.
  const std::string dir = cdb.substr(0, cdb.rfind('/'));
  const std::string text = lexdb_fuzz::File("f.txt");
  if (lexemes_export_file(dir.c_str(), "f", LEX_ALL, text.c_str()) == LEX_OK) {
    FILE* t = std::fopen(text.c_str(), "rb");
    if (t == nullptr) std::abort();
    char line[8192];
    while (std::fgets(line, sizeof line, t) != nullptr)
      if (std::strchr(line, ',') == nullptr) std::abort();
    std::fclose(t);
    std::remove(text.c_str());
  }
  return 0;
}
