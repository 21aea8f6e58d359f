// Fuzzes the phrase index reader and the phrase search over damaged indexes.
//
// Input layout: byte 0: bit 0 selects the dictionary layout (set: current,
// with a version record; clear: older, little-endian values); byte 1: the
// number of dictionary words n (mod 8, plus 1); then for each word i ("w"
// followed by the digit i) 5 bytes: its flags byte and its 4-byte entry
// point (big-endian in the current layout; little-endian in the older one,
// where the flags byte chooses the value length 4, 8 or 12 and the word's
// phrase number is i + 1). The rest is the .phi file. A text of words drawn
// from the dictionary (and an unknown word) is fed through the container
// interface and the phrase search, with whole-phrase look-ups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lexdb_fuzz_files.h"
#include "lexemes.h"
#include "qelsdk_coding_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool current = data[0] & 1;
  const unsigned n = data[1] % 8 + 1;
  if (size < 2 + 5 * n) return 0;
  std::vector<std::pair<std::string, std::string>> records;
  if (current) records.emplace_back(std::string(4, '\0'), std::string("\x03\x01\x00\x00", 4));
  std::vector<std::string> words;
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* w = data + 2 + 5 * i;
    std::string key = "w" + std::to_string(i);
    std::string value;
    if (current) {
      value.push_back(static_cast<char>(w[0]));
      if (w[0] & 0x10) value.append(reinterpret_cast<const char*>(w + 1), 4);
      if (w[0] & 0x40) value.append("\x00\x00\x40\x01\x02\x03\x04", 7);
    } else {
      unsigned char v[12] = {1, 2, 3, 4};
      qelsdk_put_u32le(v + 4, i + 1);
      std::memcpy(v + 8, w + 1, 4);
      value.assign(reinterpret_cast<const char*>(v), 4 + 4 * (w[0] % 3));
    }
    records.emplace_back(key, value);
    words.push_back(key);
  }
  words.push_back("unknown");
  const std::string cdb = lexdb_fuzz::File("f.cdb"), phi = lexdb_fuzz::File("f.phi");
  lexdb_fuzz::WriteCdb(cdb, records);
  lexdb_fuzz::Write(phi, data + 2 + 5 * n, size - 2 - 5 * n);

  LEX_STORAGE s = lex_storage_init(cdb.c_str(), phi.c_str(), nullptr);
  if (s == nullptr) return 0;
  lex_set_chr_frame(s, 6);
  t_lex_context* c = lexemes_init_search(s);
  LEX_SEARCH x = lex_search_init(s);
  if (c == nullptr || x == nullptr) std::abort();
  lexemes_search_setopt(c, data[0] & 2 ? PHRS_LEAFONLY : PHRS_DEFAULT);
  // A text of 40 words chosen by the index bytes themselves.
  std::string text;
  for (size_t i = 0; i < 40; ++i) {
    const std::string& w = words[data[(i * 7) % size] % words.size()];
    text += w + " ";
    QELSDK_MSG_TRUST_CLASS t;
    int uid = 0, wc = 0, cc = 0, lc = 0;
    const uint32_t *chr = nullptr, *lex = nullptr;
    int r = lexemes_check_first_ext(c, 20, w.data(), static_cast<int>(w.size()), &t, &uid, &wc);
    for (int guard = 0; r != 0 && guard < 100000; ++guard) {
      r = lexemes_check_next_with_coherency(c, &t, &uid, &wc, &cc, &chr, &lc, &lex);
      if (r < 0) {
        lexemes_restart_search(c);
        break;
      }
      for (int k = 0; k < cc; ++k) (void)chr[k];
      for (int k = 0; k < lc; ++k) (void)lex[k];
    }
  }
  QELSDK_MSG_TRUST_CLASS t;
  lexemes_check_phrase(c, text.data(), static_cast<int>(text.size()), &t);
  lexemes_check_phrase(c, text.data(), 8, &t);
  for (const std::string& w : words) {
    const char* word = nullptr;
    uint32_t len = 0, id = 0;
    const void* d = nullptr;
    uint32_t ds = 0;
    lex_search_alone(x, LEX_LEXEME, w.data(), static_cast<uint32_t>(w.size()), &id, &d, &ds);
    (void)word;
    (void)len;
  }
  lex_search_close(x);
  lexemes_deinit_search(c);
  lex_storage_close(s);
  return 0;
}
