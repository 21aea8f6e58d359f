// Fuzzes the header-chain checker's address and domain helpers with
// arbitrary text.
//
// Input layout: byte 0 holds the domain flags (bits 0..2: truncate, lower
// case, cut dots) and the size of the "www." buffer (bits 3..7, times 9);
// the rest is the text (cut at its first NUL). Every helper runs on a heap
// copy of exactly the text's size, so any read or write past it is caught.
// Checked: a reversed address reverses back; offsets of a normalised domain
// lie inside it in order; a "www." name fits its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mhchecklib.h"

namespace {

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

char *Copy(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0] & 7u;
  const unsigned www_len = (data[0] >> 3) * 9u;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, std::strlen(text.c_str()));

  char *t = Copy(text);
  const bool valid = mhchecklib_check_IP4(t) == 0;
  char rev[16];
  if (mhchecklib_reverse_IP4(t, rev, sizeof rev) != nullptr) {
    Check(valid, "reversed an invalid address");
    Check(std::strlen(rev) == text.size(), "reversal changed the length");
    char back[16];
    if (mhchecklib_check_IP4(rev) == 0) {
      Check(mhchecklib_reverse_IP4(rev, back, sizeof back) != nullptr, "no reversal back");
      Check(text == back, "reversal is not its own inverse");
    }
  }
  for (unsigned part = 0; part <= 4; ++part) {
    const int shift = mhchecklib_IP4_part_shift(t, part);
    Check(shift <= static_cast<int>(text.size()), "part offset past the text");
    Check(shift < 0 || valid, "part offset of an invalid address");
  }
  (void)mhchecklib_get_trunc_IP(t, 2);
  std::free(t);

  char *d = Copy(text);
  unsigned tr = 0, tld = 0;
  const MHChErrT r = mhchecklib_trunc_and_low_domain(d, &tr, &tld, flags & 1, flags & 2, flags & 4);
  if (r == MHCheck_Ok && (flags & 1)) {
    const size_t len = std::strlen(d);
    Check(tr <= tld && tld <= len, "domain offsets out of order");
    Check(tld != 0 || tr == 0, "registrable part without a suffix");
  }
  std::free(d);
  const MHChErrT cd = mhchecklib_check_domain(text.c_str());
  Check(cd != MHCheck_Ok || text.size() < MAX_DOMAIN_LEN_RFC, "overlong domain accepted");

  char *e = Copy(text);
  unsigned ulen = 0, dlen = 0, etr = 0, etld = 0;
  char *edom = nullptr;
  if (mhchecklib_parseEmail(e, &ulen, &edom, &dlen, &etr, &etld) == MHChEmailErr_Ok) {
    Check(ulen >= 1 && ulen <= 255 && dlen >= 1 && dlen <= 256, "address part lengths");
    Check(edom == e + ulen + 1, "domain part is not after the first at sign");
    Check(etr <= std::strlen(edom), "address domain offset");
  }
  std::free(e);

  char *w = static_cast<char *>(std::malloc(www_len == 0 ? 1 : www_len));
  if (mhchecklib_get_www(w, text.c_str(), www_len) != nullptr) {
    Check(text.size() + 5 <= www_len && std::strncmp(w, "www.", 4) == 0, "www. name");
  }
  std::free(w);

  for (int type = 0; type <= 4; ++type) {
    char *v = Copy(text);
    MHChDomainS ds{v, 0, 0};
    char *tv = mhchecklib_get_trunc_value(type, &ds);
    if (tv != nullptr) Check(tv == v + ds.tr_shift && ds.tr_shift <= std::strlen(v), "truncated value");
    std::free(v);
  }
  return 0;
}
