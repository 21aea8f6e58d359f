// Fuzzes the signature-header parser through dkim_get_domain_selector.
//
// Input layout: byte 0 picks the output buffer's size (1 to 256 bytes); the
// rest is the whole DKIM-Signature field. The call must give one of its
// documented results, never write past the buffer, report the size it
// needs when the buffer is short, and give the same name when called again
// with that size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"

namespace {

[[noreturn]] void Fail(const char *what, int code) {
  std::fprintf(stderr, "%s (%d)\n", what, code);
  std::abort();
}

// Asks for the name with a buffer of exactly `size` bytes and checks the
// bytes after it stay untouched.
DKIM_ERR Ask(DKIM_LIB *lib, const char *field, unsigned len, int *size, std::string *name) {
  std::vector<char> buf(static_cast<size_t>(*size) + 8, '\x5a');
  const int given = *size;
  const DKIM_ERR rc = dkim_get_domain_selector(lib, field, len, buf.data(), size);
  for (size_t i = static_cast<size_t>(given); i < buf.size(); ++i)
    if (buf[i] != '\x5a') Fail("wrote past the buffer", given);
  if (rc == DKIM_OK) {
    if (*size < 0 || *size >= given || std::strlen(buf.data()) != static_cast<size_t>(*size))
      Fail("reported length differs from the name", *size);
    *name = buf.data();
  }
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static DKIM_LIB *lib = dkim_lib_init();
  const char *field = reinterpret_cast<const char *>(data + 1);
  const unsigned len = static_cast<unsigned>(size - 1);
  int bufsize = 1 + data[0];
  std::string name;
  const DKIM_ERR rc = Ask(lib, field, len, &bufsize, &name);
  switch (rc) {
    case DKIM_OK:
      if (name.find("._domainkey.") == std::string::npos) Fail("name without _domainkey", 0);
      break;
    case DKIM_SMALL_BUFFER: {
      if (bufsize <= 1 + data[0]) Fail("size needed not larger", bufsize);
      std::string again;
      int need = bufsize;
      if (Ask(lib, field, len, &need, &again) != DKIM_OK || need != bufsize - 1) Fail("retry with the size failed", need);
      break;
    }
    case DKIM_BADSIG:
    case DKIM_SYNTAX:
    case DKIM_INTERNAL:
      break;
    case DKIM_BAD_PARAM:
      if (len != 0) Fail("field refused as an argument", rc);
      break;
    default:
      Fail("unexpected result", rc);
  }
  return 0;
}
