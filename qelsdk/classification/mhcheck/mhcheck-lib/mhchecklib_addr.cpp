// Address and domain helpers of the header-chain checker: IPv4 texts,
// domain normalisation and e-mail splitting (see mhchecklib_types.h).
#include <cstdint>
#include <cstring>

#include "mhchecklib_internal.h"
#include "qelsdk_tld.h"

namespace {

// Checks, reverses and splits IPv4 texts, and brings domain names into one form with offsets to
// their shorter tails. The address helpers let mhchecklib_check_IP4 judge the text before they
// look for its dots, and the domain and e-mail helpers all go through
// mhchecklib_trunc_and_low_domain, so the rules for names live in one place. Nothing is kept
// between calls, but several functions change the caller's text in place or return a pointer into
// it.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns -1 for a digit outside the base as well, so '8' ends an octal part just as a letter
// would.
int DigitValue(char c, unsigned base) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return -1;
  }
  return static_cast<unsigned>(v) < base ? v : -1;
}

// Limit of the last part by the number of parts before it: the last part
// fills the remaining bytes of the address.
constexpr uint64_t kLastPartMax[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};

// Changes ASCII letters only and does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

namespace mhch {

size_t BoundedLength(const char *s, size_t limit) {
  // Returns `limit` itself when no end is found, so callers pass their maximum plus one and treat
  // a larger length as too long.
  const void *nul = std::memchr(s, '\0', limit);
  return nul == nullptr ? limit : static_cast<size_t>(static_cast<const char *>(nul) - s);
}

bool ReverseIP4(const char *ip, char *out, size_t out_size, unsigned *tr_shift,
                unsigned *tld_shift) {
  // Looks only at length and dots, not at digits. Input and output must not overlap, as the parts
  // are copied while the source is still being read.
  if (ip == nullptr || out == nullptr) return false;
  const size_t len = BoundedLength(ip, MHCH_MAX_IP4_TEXT + 1);
  if (len == 0 || len > MHCH_MAX_IP4_TEXT || out_size < len + 1) return false;
  size_t dots[3];
  unsigned ndots = 0;
  for (size_t i = 0; i < len; ++i) {
    if (ip[i] != '.') continue;
    if (ndots == 3) return false;
    dots[ndots++] = i;
  }
  if (ndots != 3) return false;
  // Part k spans [begin[k], end[k]).
  const size_t begin[4] = {0, dots[0] + 1, dots[1] + 1, dots[2] + 1};
  const size_t end[4] = {dots[0], dots[1], dots[2], len};
  size_t w = 0;
  for (int k = 3; k >= 0; --k) {
    std::memcpy(out + w, ip + begin[k], end[k] - begin[k]);
    w += end[k] - begin[k];
    if (k > 0) out[w++] = '.';
  }
  out[w] = '\0';
  const size_t last_len = end[3] - begin[3];
  const size_t third_len = end[2] - begin[2];
  if (tr_shift != nullptr) *tr_shift = static_cast<unsigned>(last_len + 1);
  if (tld_shift != nullptr) *tld_shift = static_cast<unsigned>(last_len + 1 + third_len + 1);
  return true;
}

}  // namespace mhch

extern "C" {

int mhchecklib_check_IP4(const char *ip) {
  if (ip == nullptr) return -1;
  const char *p = ip;
  size_t len = std::strlen(p);
  // An IPv6 form of an IPv4 address: "::a.b.c.d" or "::ffff:a.b.c.d".
  if (len > 2 && p[0] == ':' && p[1] == ':') {
    p += 2;
    len -= 2;
    if (len > 5 && std::strncmp(p, "ffff:", 5) == 0) {
      p += 5;
      len -= 5;
    }
  }
  if (*p == '\0') return -1;
  unsigned parts = 0;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p < '0' || *p > '9') return -1;
    unsigned base = 10;
    // A leading 0 selects octal and 0x hexadecimal: "010" is 8 and "0x10" is 16. A lone "0" is
    // valid, since value is already 0 and no further digit is required.
    if (*p == '0') {
      base = 8;
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
      }
    }
    // The leading "0" of an octal or hexadecimal part is itself a digit.
    uint64_t value = 0;
    unsigned digits = 0;
    int d;
    while ((d = DigitValue(*p, base)) >= 0) {
      value = value * base + static_cast<unsigned>(d);
      // Tested after every digit, so the next multiplication stays far inside 64 bits however long
      // the part is.
      if (value > 0xFFFFFFFFu) return -1;
      ++p;
      ++digits;
    }
    // "0x" needs a hexadecimal digit after it, as inet_aton does.
    if (base == 16 && digits == 0) return -1;
    if (*p == '.') {
      // A part followed by a dot is one byte, and a fourth dot is refused.
      if (parts == 3 || value > 0xFF) return -1;
      ++parts;
      ++p;
      continue;
    }
    if (*p != '\0') return -1;
    return value <= kLastPartMax[parts] ? 0 : -1;
  }
}

char *mhchecklib_reverse_IP4(const char *ip, char *ip_r, unsigned len) {
  if (ip == nullptr || ip_r == nullptr) return nullptr;
  if (mhchecklib_check_IP4(ip) != 0) return nullptr;
  // Reverse into a local buffer first so a refused text writes nothing.
  char buf[MHCH_MAX_IP4_TEXT + 1];
  // Short forms such as "10.1" pass the check above but are refused here, because reversing needs
  // all three dots.
  if (!mhch::ReverseIP4(ip, buf, sizeof buf, nullptr, nullptr)) return nullptr;
  const size_t need = std::strlen(buf) + 1;
  if (len < need) return nullptr;
  std::memcpy(ip_r, buf, need);
  return ip_r;
}

int mhchecklib_IP4_part_shift(const char *ip, unsigned part) {
  if (ip == nullptr || part > 3 || mhchecklib_check_IP4(ip) != 0) return -1;
  if (part == 0) return 0;
  unsigned seen = 0;
  for (const char *p = ip; *p != '\0'; ++p) {
    if (*p == '.' && ++seen == part) return static_cast<int>(p - ip + 1);
  }
  return -1;
}

char *mhchecklib_get_trunc_IP(char *ip, unsigned part) {
  const int shift = mhchecklib_IP4_part_shift(ip, part);
  return shift < 0 ? nullptr : ip + shift;
}

MHChErrT mhchecklib_trunc_and_low_domain(char *domain, unsigned *tr_len_out,
                                         unsigned *tld_len_out, unsigned trunc_fl,
                                         unsigned low_fl, unsigned dot_cut_fl) {
  if (domain == nullptr || (trunc_fl && tr_len_out == nullptr)) return MHCheckErr_NullPointer;
  size_t len = std::strlen(domain);
  if (len == 0) return MHCheckErr_InvParam;
  // Asking for the offsets also cuts the trailing dots, however many there are. A text of dots
  // only ends up empty and fails.
  if ((trunc_fl || dot_cut_fl) && domain[len - 1] == '.') {
    while (len > 0 && domain[len - 1] == '.') --len;
    domain[len] = '\0';
    if (len == 0) return MHCheckErr_Fail;
  }
  if (low_fl) {
    for (size_t i = 0; i < len; ++i) domain[i] = Lower(domain[i]);
  }
  if (!trunc_fl) return MHCheck_Ok;
  // The TLD check refuses names above 255 characters; a longer text never
  // reaches it with a length that does not fit its argument.
  const unsigned check_len = len > 0xFFFF ? 0xFFFFu : static_cast<unsigned>(len);
  // Runs on the text already cut and lowered, so a name refused here has still been changed in the
  // caller's buffer.
  const int r = qelsdk_check_tld_internal(domain, check_len, tr_len_out);
  if (r == QELSDK_CTLD_OK) {
    // The second offset is the one after the next dot: for "mail.example.com" with a first offset
    // of 5 ("example.com") the dot is at 12 and the result is 13 ("com").
    const char *dot = std::strchr(domain + *tr_len_out, '.');
    if (dot == nullptr) return MHCheckErr_Fail;
    if (tld_len_out != nullptr) *tld_len_out = static_cast<unsigned>(dot - domain + 1);
    return MHCheck_Ok;
  }
  // A name that is itself a top-level domain is accepted, with both offsets 0, so the shortened
  // form is the whole name.
  if (r == QELSDK_CTLD_ISTLD) {
    *tr_len_out = 0;
    if (tld_len_out != nullptr) *tld_len_out = 0;
    return MHCheck_Ok;
  }
  return MHCheckErr_Fail;
}

MHChErrT mhchecklib_check_domain(const char *domain) {
  if (domain == nullptr) return MHCheckErr_NullPointer;
  const size_t len = mhch::BoundedLength(domain, MAX_DOMAIN_LEN_RFC);
  // A length equal to the buffer size is refused too, which leaves room for the terminator copied
  // below. Working on a copy keeps the argument unchanged.
  if (len >= MAX_DOMAIN_LEN_RFC) return MHCheckErr_InvParam;
  char copy[MAX_DOMAIN_LEN_RFC];
  std::memcpy(copy, domain, len + 1);
  unsigned tr = 0, tld = 0;
  return mhchecklib_trunc_and_low_domain(copy, &tr, &tld, 1, 1, 1);
}

MHChEmailErrT mhchecklib_parseEmail(char *email, unsigned *user_len, char **domain,
                                    unsigned *domain_len, unsigned *tr_len_out,
                                    unsigned *tld_len_out) {
  if (email == nullptr || user_len == nullptr || domain == nullptr || domain_len == nullptr ||
      tr_len_out == nullptr) {
    return MHChEmailErr_NullPointer;
  }
  // Splits at the first '@' without writing a terminator, so the user part is valid only together
  // with user_len.
  char *at = std::strchr(email, '@');
  if (at == nullptr) return MHChEmailErr_NoAt;
  const size_t ulen = static_cast<size_t>(at - email);
  if (ulen == 0 || ulen > MHCH_MAX_USER_LEN) return MHChEmailErr_BadUser;
  char *dom = at + 1;
  const size_t dlen = mhch::BoundedLength(dom, MAX_DOMAIN_LEN_RFC + 1);
  if (dlen == 0 || dlen > MAX_DOMAIN_LEN_RFC) return MHChEmailErr_BadDomain;
  *domain = dom;
  *user_len = static_cast<unsigned>(ulen);
  *domain_len = static_cast<unsigned>(dlen);
  // Normalises the domain inside the caller's e-mail text and leaves the user part as it is. The
  // outputs above are already set if this refuses the name.
  if (mhchecklib_trunc_and_low_domain(dom, tr_len_out, tld_len_out, 1, 1, 1) != MHCheck_Ok) {
    return MHChEmailErr_BadDomain;
  }
  return MHChEmailErr_Ok;
}

char *mhchecklib_get_trunc_domain(PMHChDomainS d) {
  if (d == nullptr || d->value == nullptr) return nullptr;
  unsigned tr = 0, tld = 0;
  // The text is changed in place, while the two offsets in `d` are updated only on success.
  if (mhchecklib_trunc_and_low_domain(d->value, &tr, &tld, 1, 1, 1) != MHCheck_Ok) return nullptr;
  d->tr_shift = tr;
  d->tld_shift = tld;
  return d->value + tr;
}

char *mhchecklib_get_trunc_value(int type, PMHChDomainS d) {
  if (d == nullptr || d->value == nullptr) return nullptr;
  switch (type) {
    case MHChDNSObj_IP: {
      const int tr = mhchecklib_IP4_part_shift(d->value, 1);
      const int tld = mhchecklib_IP4_part_shift(d->value, 2);
      if (tr < 0 || tld < 0) return nullptr;
      d->tr_shift = static_cast<unsigned>(tr);
      d->tld_shift = static_cast<unsigned>(tld);
      return d->value + tr;
    }
    case MHChDNSObj_Domain:
      return mhchecklib_get_trunc_domain(d);
    case MHChDNSObj_Binary:
      // Binary values have no parts to drop, so the whole value is returned.
      d->tr_shift = 0;
      d->tld_shift = 0;
      return d->value;
    default:
      return nullptr;
  }
}

char *mhchecklib_get_www(char *www_domain, const char *domain, unsigned www_len) {
  if (www_domain == nullptr || domain == nullptr) return nullptr;
  const size_t limit = www_len < MAX_DOMAIN_LEN_RFC ? www_len : MAX_DOMAIN_LEN_RFC;
  const size_t len = mhch::BoundedLength(domain, MAX_DOMAIN_LEN_RFC);
  // The prefix, the name and the terminator must all fit: "example.com" needs 16 bytes, and a
  // www_len of 15 is refused before anything is written.
  if (len + 4 >= limit) return nullptr;
  std::memcpy(www_domain, "www.", 4);
  std::memcpy(www_domain + 4, domain, len + 1);
  return www_domain;
}

}  // extern "C"
