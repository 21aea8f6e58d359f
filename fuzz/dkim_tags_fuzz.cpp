// Fuzzes the DKIM tag=value parser over signature fields, key records and
// policy records, the header intake that parses DKIM-Signature fields, the
// quoted-printable and Base64 decoders and the address splitter.
//
// Input layout: byte 0 picks the set type (bits 0-1), a check-only parse
// (bit 2) and the decoders' output size (bits 3-7); the rest is the text.
// A parse result must be 0, 5 or 6; a good set must hold its required tags
// and values without whitespace whose lengths match; a bad set stays listed
// and marked; the decoders must not write past their output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim_internal.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckSet(DKIM_SET *set) {
  for (dkim_plist *pl = set->set_plist; pl != nullptr; pl = pl->plist_next) {
    if (std::strlen(reinterpret_cast<const char *>(pl->plist_value)) != pl->plist_value_len)
      Fail("value length differs from its text");
    for (unsigned i = 0; i < pl->plist_value_len; ++i)
      if (dkim_is_space(pl->plist_value[i])) Fail("whitespace left in a value");
  }
}

void FuzzSet(const std::string &text, dkim_set_t type, int is_syntax) {
  DKIM_LIB *lib = dkim_lib_init();
  if (lib == nullptr) Fail("no context");
  DKIM_ERR st = DKIM_OK;
  DKIM *dkim = dkim_new(lib, "fuzz", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  if (dkim == nullptr) Fail("no handle");
  const DKIM_ERR rc = dkim_process_set(dkim, type, reinterpret_cast<const unsigned char *>(text.data()),
                                       static_cast<unsigned>(text.size()), nullptr, is_syntax);
  if (text.empty()) {
    if (rc != DKIM_BAD_PARAM) Fail("empty text not refused");
  } else if (rc != DKIM_OK && rc != DKIM_SYNTAX && rc != DKIM_NORESOURCE) {
    Fail("unexpected parse result");
  }
  DKIM_SET *set = dkim_set_first(dkim, DKIM_SETTYPE_ANY);
  if (is_syntax || text.empty()) {
    if (set != nullptr) Fail("a checked-only set was kept");
  } else {
    if (set == nullptr || dkim_set_next(set, DKIM_SETTYPE_ANY) != nullptr) Fail("set not listed once");
    if ((rc == DKIM_OK) == (dkim_set_isbad(set) == 1)) Fail("bad mark disagrees with the result");
    CheckSet(set);
    if (rc == DKIM_OK && type == DKIM_SETTYPE_SIGNATURE) {
      for (const char *tag : {"s", "h", "d", "b", "v", "a", "c", "q"})
        if (dkim_get_char_param(set, tag) == nullptr) Fail("good signature lacks a tag");
    }
    if (rc == DKIM_OK && type == DKIM_SETTYPE_KEY) {
      for (const char *tag : {"g", "k", "s"})
        if (dkim_get_char_param(set, tag) == nullptr) Fail("key lacks a default");
    }
  }
  // The same text as a DKIM-Signature field gives the same verdict.
  if (type == DKIM_SETTYPE_SIGNATURE && !text.empty()) {
    const std::string field = "DKIM-Signature:" + text;
    const DKIM_ERR hrc = dkim_header(dkim, reinterpret_cast<const unsigned char *>(field.data()),
                                     static_cast<unsigned>(field.size()));
    if (hrc != rc && rc != DKIM_NORESOURCE && hrc != DKIM_NORESOURCE) Fail("header and set disagree");
    if (dkim_get_header_by_id(dkim, DKIM_MAIN_HEADER_DKIM, 0) == nullptr) Fail("field not kept");
  }
  dkim_free(dkim);
  dkim_lib_close(lib);
}

void FuzzDecoders(const std::string &text, int outlen) {
  const std::string z(text.c_str());  // up to the first NUL
  std::vector<unsigned char> out(static_cast<size_t>(outlen) + 16, 0xA5);
  const int q = dkim_qp_decode(reinterpret_cast<const unsigned char *>(z.c_str()), out.data(), outlen);
  if (q > outlen) Fail("qp wrote more than its room");
  for (size_t i = static_cast<size_t>(outlen); i < out.size(); ++i)
    if (out[i] != 0xA5) Fail("qp wrote past its buffer");
  std::fill(out.begin(), out.end(), 0xA5);
  if (outlen > 0) {
    const int b = dkim_base64_decode(reinterpret_cast<const unsigned char *>(z.c_str()), out.data(),
                                     static_cast<unsigned>(outlen));
    if (b > outlen) Fail("base64 wrote more than its room");
    for (size_t i = static_cast<size_t>(outlen); i < out.size(); ++i)
      if (out[i] != 0xA5) Fail("base64 wrote past its buffer");
    if (b > 0) {
      // What decodes encodes to the same alphabet characters (padding aside).
      std::vector<unsigned char> enc(static_cast<size_t>(b) / 3 * 4 + 8);
      const int e = dkim_base64_encode(out.data(), static_cast<unsigned>(b), enc.data(),
                                       static_cast<unsigned>(enc.size()));
      std::vector<unsigned char> back(static_cast<size_t>(b) + 3);
      if (e <= 0 ||
          dkim_base64_decode(enc.data(), back.data(), static_cast<unsigned>(back.size())) != b ||
          std::memcmp(back.data(), out.data(), static_cast<size_t>(b)) != 0)
        Fail("base64 round trip differs");
    }
  }
  std::string addr = z;
  char *user = nullptr;
  char *domain = nullptr;
  const int rc = rfc2822_mailbox_split(addr.data(), &user, &domain);
  if (rc < 0 || rc > 3) Fail("address split gave an unknown code");
  const char *lo = addr.data();
  const char *hi = addr.data() + addr.size();
  if ((user != nullptr && (user < lo || user > hi)) || (domain != nullptr && (domain < lo || domain > hi)))
    Fail("address parts point outside the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const int pick = data[0] & 3;
  const dkim_set_t type = pick == 1 ? DKIM_SETTYPE_KEY : pick == 2 ? DKIM_SETTYPE_POLICY : DKIM_SETTYPE_SIGNATURE;
  FuzzSet(text, type, (data[0] >> 2) & 1);
  FuzzDecoders(text, (data[0] >> 3) * 3);
  return 0;
}
