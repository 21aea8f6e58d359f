// Fuzzes the key record parser and the key checks: a fixed message signed
// with a fixed RSA-2048 key is verified against the fuzzed record text, and
// the text is also read as the character-strings of one or two DNS TXT
// records.
//
// A record must give one of the verdicts a key can cause, and may verify the
// message only when it carries the real key (bytes outside the Base64
// alphabet inside p= are passed over). TXT reading must never write
// past its output and must give the strings joined.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim_fuzz_key.h"

namespace {

[[noreturn]] void Fail(const char *what, int code) {
  std::fprintf(stderr, "%s (%d)\n", what, code);
  std::abort();
}

void FuzzTxt(const uint8_t *data, size_t size) {
  // Joined strings are never longer than the record.
  std::vector<unsigned char> out(size + 1 + 8, 0xA5);
  unsigned len = static_cast<unsigned>(size + 1);
  const unsigned char *rd[2] = {data, data};
  unsigned lens[2] = {static_cast<unsigned>(size), static_cast<unsigned>(size)};
  const DKIM_CBSTAT st = dkim_txt_to_key(rd, lens, 1, out.data(), &len);
  if (st == DKIM_CBSTAT_CONTINUE) {
    if (len > size || out[len] != 0) Fail("joined text longer than its record", static_cast<int>(len));
    std::string joined;
    for (size_t r = 0; r < size;) {
      const size_t n = data[r++];
      joined.append(reinterpret_cast<const char *>(data + r), n);
      r += n;
    }
    if (joined != std::string(reinterpret_cast<char *>(out.data()), len)) Fail("strings not joined", 0);
  } else if (st != DKIM_CBSTAT_ERROR) {
    Fail("unexpected TXT result", st);
  }
  for (size_t i = size + 1; i < out.size(); ++i)
    if (out[i] != 0xA5) Fail("TXT reading wrote past its output", static_cast<int>(i));
  len = static_cast<unsigned>(size + 1);
  if (dkim_txt_to_key(rd, lens, 2, out.data(), &len) != DKIM_CBSTAT_MULTIANS) Fail("two records not refused", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static DKIM_LIB *lib = dkim_lib_init();
  FuzzTxt(data, size);
  const std::string record(reinterpret_cast<const char *>(data), size);
  const std::string text(record.c_str());  // the record is a C string
  const DKIM_ERR rc = dkim_verify_message(lib, kFuzzSigned, sizeof kFuzzSigned - 1, text.c_str());
  switch (rc) {
    case DKIM_OK: {
      // Base64 decoding passes over bytes outside its alphabet, so the
      // alphabet's characters of the record must hold the key.
      std::string bare;
      for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') bare += c;
      if (bare.find(kFuzzP) == std::string::npos) Fail("a record without the key verified", 0);
      break;
    }
    case DKIM_BADSIG:
    case DKIM_NOKEY:
    case DKIM_CANTVRFY:
    case DKIM_REVOKED:
      break;
    case DKIM_BAD_PARAM:
      if (!text.empty()) Fail("record refused as an argument", rc);
      break;
    default:
      Fail("unexpected verdict", rc);
  }
  return 0;
}
