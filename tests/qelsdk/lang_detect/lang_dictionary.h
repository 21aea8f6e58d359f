// Builds lexeme databases whose words carry a LANGDETECT field, through the
// database's own text import: each line "<word>,<data>", where the data is
// hex items (language << 8 | weight) separated by blanks, or "raw:<text>"
// for a record with a RAW field only. Shared by the tests and the fuzzer.
#ifndef ORLINDE_TESTS_QELSDK_LANG_DETECT_LANG_DICTIONARY_H_
#define ORLINDE_TESTS_QELSDK_LANG_DETECT_LANG_DICTIONARY_H_

#include <cstdio>
#include <cstring>
#include <string>

#include "lexemes.h"

namespace lang_test {

// Converts one data text ("1 2232": hex (language << 8 | weight) items)
// into a record with its LANGDETECT field in section (0, 0); "raw:<text>"
// gives a record with a RAW field only.
inline int LangDetectData(const char *text, uint32_t len, unsigned char *out, uint32_t osize,
                          uint32_t *written, void *ctx) {
  auto packer = static_cast<LEXPK_PACKER>(ctx);
  lexpk_packer_reset(packer);
  int rc;
  if (len > 4 && std::memcmp(text, "raw:", 4) == 0) {
    rc = lexpk_packer_add(packer, 0, 0, LEXPK_RAW, text + 4, len - 4);
  } else {
    lexpkf_lang_t entries[255];
    uint32_t bytes = 0, read = 0;
    rc = lexpk_parse(LEXPK_LANG, entries, sizeof entries, &bytes, text, len, &read);
    if (rc == LEX_OK) rc = lexpk_packer_add(packer, 0, 0, LEXPK_LANG, entries, bytes);
  }
  const unsigned char *packed = nullptr;
  uint32_t size = 0;
  if (rc == LEX_OK) rc = lexpk_packer_pack(packer, &packed, &size);
  if (rc != LEX_OK) return -1;
  *written = size;
  if (size > osize) return -1;
  std::memcpy(out, packed, size);
  return 0;
}

// Builds the trio with default names in `dir` from the import text at `src`.
inline bool BuildDictionary(const std::string &dir, const std::string &src) {
  LEXPK_PACKER packer = lexpk_packer_init();
  LEX_IMPORT ictx = lex_import_init_dir(dir.c_str(), nullptr, dir.c_str(), 0, 0);
  bool ok = packer != nullptr && ictx != nullptr;
  if (ok) {
    lex_import_set_callback(ictx, LangDetectData);
    lex_import_set_ucontext(ictx, packer);
    FILE *f = std::fopen(src.c_str(), "r");
    ok = f != nullptr && lex_import_file(ictx, f, 0) == 0;
    if (f != nullptr) std::fclose(f);
    ok = ok && lex_import_create_db(ictx) == 0;
  }
  lex_import_close(ictx);
  lexpk_packer_free(packer);
  return ok;
}

}  // namespace lang_test

#endif  // ORLINDE_TESTS_QELSDK_LANG_DETECT_LANG_DICTIONARY_H_
