// Fuzzes the database build from text: the input is a source text, built
// with lexemes_create_database_fp into a temporary directory; a trio that
// builds is opened and searched for every word and address of the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lexdb_fuzz_files.h"
#include "lexemes.h"
#include "qelsdk_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int quiet = qelsdk_syslog_level(0);
  (void)quiet;
  const std::string dir = lexdb_fuzz::File("");
  FILE* src = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (src == nullptr) return 0;
  const int rc = lexemes_create_database_fp(src, dir.c_str(), "f", dir.c_str(), 10, 1);
  std::fclose(src);
  if (rc != 0) return 0;
  t_lex_container* c = lexemes_init_by_name(dir.c_str(), 0, "f");
  if (c == nullptr) return 0;  // an input without entries leaves no files
  t_lex_context* x = lexemes_init_search(c);
  if (x == nullptr) std::abort();
  // Every token of the input, split at blanks, commas and line ends, as a
  // word and as an address; completed phrases are taken after each.
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(" \t,\r\n", i);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t,\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string tok = text.substr(start, end - start);
    QELSDK_MSG_TRUST_CLASS t;
    int id = 0, wc = 0;
    int r = lexemes_check_first_ext(x, 20, tok.data(), static_cast<int>(tok.size()), &t, &id, &wc);
    if (r < 0) std::abort();  // a freshly built trio is never damaged
    while (r > 0) {
      int cc = 0, lc = 0;
      const uint32_t *chr = nullptr, *lex = nullptr;
      r = lexemes_check_next_with_coherency(x, &t, &id, &wc, &cc, &chr, &lc, &lex);
      if (r < 0) std::abort();
    }
    // Not every token is an address: only the call itself is exercised.
    lexemes_check_alone(x, 5, tok.data(), static_cast<int>(tok.size()), &t);
    i = end;
  }
  lexemes_deinit_search(x);
  lexemes_deinit(c);
  for (const char* ext : {"f.cdb", "f.phi", "f.ips"}) unlink((dir + ext).c_str());
  return 0;
}
