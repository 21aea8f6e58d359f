// Fuzzes verification of whole messages against a fixed RSA-2048 key.
//
// Input layout: byte 0 picks the piece size of a second, chunked intake
// (1 to 64 bytes); the rest is the message. The verdict of the one-call
// interface must be one of the verdicts a message can earn and must equal
// the verdict of the same message fed in pieces; the signature records it
// leaves must be well-formed for every accessor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dkim.h"
#include "dkim_fuzz_key.h"

namespace {

[[noreturn]] void Fail(const char *what, int code) {
  std::fprintf(stderr, "%s (%d)\n", what, code);
  std::abort();
}

bool Verdict(DKIM_ERR rc) {
  switch (rc) {
    case DKIM_OK:
    case DKIM_BADSIG:
    case DKIM_NOSIG:
    case DKIM_NOKEY:
    case DKIM_CANTVRFY:
    case DKIM_SYNTAX:
    case DKIM_REVOKED:
    case DKIM_OLD_SIG_ONLY:
      return true;
    default:
      return false;
  }
}

void CheckRecords(DKIM *d, unsigned pick) {
  DKIM_SIGINFO **sigs = nullptr;
  int n = 0;
  if (dkim_getsiglist(d, &sigs, &n) != DKIM_OK) return;
  for (int i = 0; i < n; ++i) {
    const int err = dkim_sig_geterror(sigs[i]);
    if (err < -1 || err > DKIM_SIGERROR_LAST) Fail("signature error out of range", err);
    const int bh = dkim_sig_getbh(sigs[i]);
    if (bh < -1 || bh > 1) Fail("body hash state out of range", bh);
    unsigned char ident[64];
    unsigned len = 1 + pick % sizeof ident;
    const DKIM_ERR rc = dkim_sig_getidentity(d, sigs[i], ident, &len);
    if (rc == DKIM_OK && len > 1 + pick % sizeof ident) Fail("identity longer than its buffer", static_cast<int>(len));
    dkim_sig_hdrsigned(sigs[i], reinterpret_cast<const unsigned char *>("from"));
    const unsigned char *dom = dkim_sig_getdomain(sigs[i]);
    if (dom != nullptr && std::strlen(reinterpret_cast<const char *>(dom)) != dkim_sig_getdomlen(sigs[i]))
      Fail("domain length differs", 0);
  }
  char *ptrs[4];
  int cnt = 4;
  if (dkim_ohdrs(d, nullptr, ptrs, &cnt) == DKIM_OK) {
    // Every piece handed out is a terminated string inside the handle.
    size_t total = 0;
    for (int i = 0; i < cnt && i < 4; ++i) total += std::strlen(ptrs[i]);
    if (cnt < 0 || total > 65536) Fail("copied headers out of range", cnt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static DKIM_LIB *lib = dkim_lib_init();
  const char *msg = reinterpret_cast<const char *>(data + 1);
  const unsigned len = static_cast<unsigned>(size - 1);
  const DKIM_ERR whole = dkim_verify_message(lib, msg, len, kFuzzRecord);
  if (len == 0) {
    if (whole != DKIM_BAD_PARAM) Fail("empty message not refused", whole);
    return 0;
  }
  if (!Verdict(whole)) Fail("unexpected verdict", whole);

  DKIM_ERR st = DKIM_OK;
  DKIM *d = dkim_verify(lib, "fuzz", &st);
  if (d == nullptr) Fail("no handle", st);
  dkim_set_public_key(d, kFuzzRecord, sizeof kFuzzRecord - 1);
  const unsigned piece = 1 + data[0] % 64;
  DKIM_ERR rc = DKIM_OK;
  for (unsigned off = 0; off < len && rc == DKIM_OK; off += piece)
    rc = dkim_chunk(d, data + 1 + off, len - off < piece ? len - off : piece);
  if (rc == DKIM_OK) rc = dkim_chunk(d, nullptr, 0);
  if (rc == DKIM_OK) rc = dkim_eom(d);
  if (rc != whole) Fail("verdict depends on the pieces", rc * 100 + whole);
  CheckRecords(d, data[0]);
  dkim_free(d);
  return 0;
}
