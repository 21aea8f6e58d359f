// Domain names in wire form (RFC 1035 3.1): length-prefixed labels of 1 to
// 63 bytes ending with the zero-length root label, at most 255 bytes in all.
// Conversions to and from the master-file text form, comparisons that fold
// only the ASCII letters, and reverse-lookup names (RFC 1035 3.5, RFC 3596
// 2.5). The functions taking a wire name trust it to be well formed: names
// from packets are validated by the parser first.
#include <cstring>

#include "dns.h"
#include "qelsdk_coding_internal.h"

extern "C" {
const dnsc_t dns_inaddr_arpa_dn[14] = {7, 'i', 'n', '-', 'a', 'd', 'd', 'r', 4, 'a', 'r', 'p', 'a', 0};
const dnsc_t dns_ip6_arpa_dn[10] = {3, 'i', 'p', '6', 4, 'a', 'r', 'p', 'a', 0};
}

namespace {

// Bytes other than A to Z come back unchanged, so an order built on folded bytes is that of the
// lower-case forms: '_' (0x5f) sorts before 'A', which counts as 0x61.
inline unsigned fold(dnsc_t c) { return qelsdk_ascii_isupper(c) ? c - 'A' + 'a' : c; }

// Characters written with a plain backslash in text form.
inline bool special(dnsc_t c) {
  return c == '"' || c == '$' || c == '.' || c == ';' || c == '@' || c == '\\';
}

// Text length of one label byte in text form.
inline unsigned text_width(dnsc_t c) {
  // The widths must stay in step with put_text, since dns_dntop_size promises the length that
  // to_text will write.
  if (c < 0x21 || c > 0x7e) return 4;
  return special(c) ? 2 : 1;
}

// Appends the text of one byte at out; returns the characters written.
unsigned put_text(dnsc_t c, char* out) {
  // A fixed three digits keep a following digit from joining the number: byte 7 before a '1'
  // becomes \0071, which dns_ptodn reads back as the same two bytes.
  if (c < 0x21 || c > 0x7e) {
    out[0] = '\\';
    out[1] = static_cast<char>('0' + c / 100);
    out[2] = static_cast<char>('0' + c / 10 % 10);
    out[3] = static_cast<char>('0' + c % 10);
    return 4;
  }
  if (special(c)) {
    out[0] = '\\';
    out[1] = static_cast<char>(c);
    return 2;
  }
  out[0] = static_cast<char>(c);
  return 1;
}

// Shared by dns_dntop and dns_dntop_abs.
int to_text(const dnsc_t* dn, char* name, unsigned namesiz, bool abs) {
  // Zero tells the caller that a larger buffer may help; from DNS_MAXNAME up the result is an
  // error instead. Null arguments get the same answer.
  const int too_small = namesiz < DNS_MAXNAME ? 0 : DNS_E_NOBUFS;
  if (dn == nullptr || name == nullptr) return too_small;
  unsigned pos = 0;
  char piece[4];
  for (const dnsc_t* p = dn; *p != 0; p += *p + 1) {
    if (p != dn) {
      // Two characters must fit here, the dot and the closing NUL.
      if (pos + 2 > namesiz) return too_small;
      name[pos++] = '.';
    }
    for (unsigned i = 1; i <= *p; ++i) {
      const unsigned n = put_text(p[i], piece);
      if (pos + n + 1 > namesiz) return too_small;
      std::memcpy(name + pos, piece, n);
      pos += n;
    }
  }
  if (abs) {
    // For the root name the loop above writes nothing, so this dot is the whole text "." and 2 is
    // returned; without abs the root is the empty string and 1 is returned.
    if (pos + 2 > namesiz) return too_small;
    name[pos++] = '.';
  }
  if (pos + 1 > namesiz) return too_small;
  name[pos] = '\0';
  return static_cast<int>(pos + 1);
}

// Writes the zone after reverse labels ending at `p`; shared by the
// reverse-name builders taking a wire zone.
int append_zone(dnsc_t* dn, dnsc_t* p, const dnsc_t* zone, unsigned dnsiz, unsigned cap) {
  if (p == nullptr) return 0;
  const unsigned zl = dns_dnlen(zone);
  // With 255 bytes or more on offer the name itself is too long and no retry can succeed, hence
  // -1; a smaller buffer gives 0.
  if (static_cast<unsigned>(p - dn) + zl > cap) return dnsiz >= DNS_MAXDN ? -1 : 0;
  std::memcpy(p, zone, zl);
  return static_cast<int>(p - dn + zl);
}

// The zone as text after reverse labels ending at `p`, kept within 255
// bytes in all.
int append_text_zone(dnsc_t* dn, dnsc_t* p, const char* tname, unsigned dnsiz) {
  if (p == nullptr) return 0;
  const unsigned used = static_cast<unsigned>(p - dn);
  unsigned room = dnsiz - used;
  // The labels use at most 64 bytes, so the subtraction from 255 cannot wrap; after an IPv6
  // address 191 bytes remain for the zone.
  if (room > DNS_MAXDN - used) room = DNS_MAXDN - used;
  const int r = dns_ptodn(tname, 0, p, room, nullptr);
  if (r > 0) return static_cast<int>(used) + r;
  // dns_ptodn saw only the remaining room, always below 255, so it reports any overflow as 0. The
  // caller's full size decides here whether that means a small buffer or an impossible name.
  if (r == 0) return dnsiz >= DNS_MAXDN ? -1 : 0;
  return r;
}

}  // namespace

// Counts the closing zero byte too, so the root name has length 1.
extern "C" unsigned dns_dnlen(const dnsc_t* dn) {
  const dnsc_t* p = dn;
  while (*p != 0) p += *p + 1;
  return static_cast<unsigned>(p - dn) + 1;
}

extern "C" unsigned dns_dnlabels(const dnsc_t* dn) {
  unsigned n = 0;
  for (const dnsc_t* p = dn; *p != 0; p += *p + 1) ++n;
  return n;
}

// The result may be the root label itself; null comes only when dn already stands on the root.
extern "C" const dnsc_t* dns_dnnextlabel(const dnsc_t* dn) { return *dn != 0 ? dn + *dn + 1 : nullptr; }

extern "C" const dnsc_t* dns_dnlevellabel(const dnsc_t* dn, unsigned level) {
  const unsigned n = dns_dnlabels(dn);
  if (n < level) return nullptr;
  for (unsigned i = 0; i < n - level; ++i) dn += *dn + 1;
  return dn;
}

extern "C" unsigned dns_dnequal(const dnsc_t* dn1, const dnsc_t* dn2) {
  const dnsc_t* a = dn1;
  const dnsc_t* b = dn2;
  for (;;) {
    if (*a != *b) return 0;
    // Equality returns the length of the name, which is at least 1 even for the root and so always
    // counts as true.
    if (*a == 0) return static_cast<unsigned>(a - dn1) + 1;
    // Equal bytes need no folding; only where they differ is case looked at.
    for (unsigned i = 1; i <= *a; ++i)
      if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return 0;
    a += *a + 1;
    b += *b + 1;
  }
}

// Returns how many labels ldn has in front of the suffix, so 0 means equal names and -1 no match.
// Aligning by label count keeps the match on label boundaries: notexample.com does not end with
// example.com.
extern "C" int dns_dnsuffix(const dnsc_t* ldn, const dnsc_t* sdn) {
  const unsigned nl = dns_dnlabels(ldn);
  const unsigned ns = dns_dnlabels(sdn);
  if (ns > nl) return -1;
  const dnsc_t* suffix = dns_dnlevellabel(ldn, ns);
  return dns_dnequal(suffix, sdn) != 0 ? static_cast<int>(nl - ns) : -1;
}

// Labels are compared from the leftmost one, content before length, so "b" sorts after "ab". This
// is not the canonical DNSSEC order, which starts at the rightmost label.
extern "C" int dns_dncmp(const dnsc_t* dn1, const dnsc_t* dn2) {
  const dnsc_t* a = dn1;
  const dnsc_t* b = dn2;
  for (;;) {
    if (*a == 0 || *b == 0) {
      if (*a == *b) return 0;
      return *a == 0 ? -1 : 1;  // fewer labels first
    }
    const unsigned la = *a, lb = *b;
    const unsigned n = la < lb ? la : lb;
    for (unsigned i = 1; i <= n; ++i) {
      // fold returns unsigned, so both sides are converted first to let the difference go
      // negative.
      const int d = static_cast<int>(fold(a[i])) - static_cast<int>(fold(b[i]));
      if (d != 0) return d;
    }
    if (la != lb) return static_cast<int>(la) - static_cast<int>(lb);  // shorter label first
    a += la + 1;
    b += lb + 1;
  }
}

extern "C" void dns_dnup(dnsc_t* dn) {
  for (dnsc_t* p = dn; *p != 0; p += *p + 1)
    for (unsigned i = 1; i <= *p; ++i)
      if (qelsdk_ascii_islower(p[i])) p[i] = static_cast<dnsc_t>(p[i] - 'a' + 'A');
}

extern "C" void dns_dnlw(dnsc_t* dn) {
  for (dnsc_t* p = dn; *p != 0; p += *p + 1)
    for (unsigned i = 1; i <= *p; ++i)
      if (qelsdk_ascii_isupper(p[i])) p[i] = static_cast<dnsc_t>(p[i] - 'A' + 'a');
}

extern "C" unsigned dns_dntodn(const dnsc_t* sdn, dnsc_t* ddn, unsigned ddnsiz) {
  const unsigned n = dns_dnlen(sdn);
  if (ddnsiz < n) return 0;
  // memmove allows the two buffers to overlap.
  std::memmove(ddn, sdn, n);
  return n;
}

extern "C" unsigned dns_dncat(const dnsc_t* sdn, dnsc_t* ddn, unsigned ddnsiz) {
  const unsigned dl = dns_dnlen(ddn);
  const unsigned sl = dns_dnlen(sdn);
  // The root byte of ddn is overwritten by the first byte of sdn, so it counts once: www (5 bytes)
  // and example.com (13) give 17. On failure ddn is left as it was.
  const unsigned need = dl - 1 + sl;
  // A result above 255 bytes would not be a domain name at all.
  if (ddnsiz < need || need > DNS_MAXDN) return 0;
  std::memmove(ddn + dl - 1, sdn, sl);
  return need;
}

extern "C" dnsc_t* dns_dndup(const dnsc_t* dn) {
  if (dn == nullptr) return nullptr;
  const unsigned n = dns_dnlen(dn);
  dnsc_t* copy = static_cast<dnsc_t*>(dns_calloc(1, n));
  if (copy != nullptr) std::memcpy(copy, dn, n);
  return copy;
}

// Returns the wire length, 0 when a larger buffer could help, or -1 for bad text or a name over
// 255 bytes. On 0 and -1 dn may hold a partial name and *isabs is not set.
extern "C" int dns_ptodn(const char* name, unsigned namelen, dnsc_t* dn, unsigned dnsiz, int* isabs) {
  if (name == nullptr || dn == nullptr) return -1;
  // A length of 0 means NUL-terminated text, so the text must have a terminator in that case.
  if (namelen == 0) namelen = static_cast<unsigned>(std::strlen(name));
  if (dnsiz == 0) return 0;
  const unsigned usable = dnsiz < DNS_MAXDN ? dnsiz : DNS_MAXDN;
  if (namelen == 0 || (namelen == 1 && name[0] == '.')) {
    dn[0] = 0;
    if (isabs != nullptr) *isabs = 1;
    return 1;
  }
  const dnsc_t* const last = dn + usable - 1;  // reserved for the zero byte
  dnsc_t* lenp = dn;                           // length byte of the open label
  dnsc_t* d = dn + 1;
  bool ended_with_dot = false;
  const char* s = name;
  const char* const e = name + namelen;
  while (s < e) {
    unsigned c = static_cast<unsigned char>(*s++);
    if (c == '.') {
      const unsigned llen = static_cast<unsigned>(d - lenp - 1);
      // Rejects a leading dot and two dots in a row, as a zero length inside the name would end it
      // early.
      if (llen == 0 || llen > DNS_MAXLABEL) return -1;
      *lenp = static_cast<dnsc_t>(llen);
      // No bounds check is needed: lenp is at most last, and any further character is refused
      // before it is stored. "a." fits in 3 bytes because the byte reserved here becomes the root.
      lenp = d++;
      ended_with_dot = true;
      continue;
    }
    ended_with_dot = false;
    if (d >= last) return dnsiz >= DNS_MAXDN ? -1 : 0;
    if (c == '\\') {
      if (s == e) return -1;
      if (qelsdk_ascii_isdigit(static_cast<unsigned char>(*s))) {
        unsigned v = 0;
        // One to three digits are taken. An escaped \046 yields a dot as label data, since the
        // separator test has already been passed.
        for (int i = 0; i < 3 && s < e && qelsdk_ascii_isdigit(static_cast<unsigned char>(*s)); ++i)
          v = v * 10 + static_cast<unsigned>(*s++ - '0');
        if (v > 255) return -1;
        c = v;
      } else {
        c = static_cast<unsigned char>(*s++);
      }
    }
    *d++ = static_cast<dnsc_t>(c);
  }
  int length;
  if (ended_with_dot) {
    *lenp = 0;
    length = static_cast<int>(lenp - dn) + 1;
  } else {
    const unsigned llen = static_cast<unsigned>(d - lenp - 1);
    // The length cannot be zero here, because the text ended in a character that was stored in
    // this label.
    if (llen > DNS_MAXLABEL) return -1;
    *lenp = static_cast<dnsc_t>(llen);
    *d = 0;
    length = static_cast<int>(d - dn) + 1;
  }
  // A relative name gets its root byte as well, so this flag is the one trace of whether the text
  // ended with a dot.
  if (isabs != nullptr) *isabs = ended_with_dot ? 1 : 0;
  return length;
}

extern "C" int dns_dntop(const dnsc_t* dn, char* name, unsigned namesiz) {
  return to_text(dn, name, namesiz, false);
}

extern "C" int dns_dntop_abs(const dnsc_t* dn, char* name, unsigned namesiz) {
  return to_text(dn, name, namesiz, true);
}

extern "C" unsigned dns_dntop_size(const dnsc_t* dn) {
  unsigned total = 0;
  for (const dnsc_t* p = dn; *p != 0; p += *p + 1) {
    if (p != dn) ++total;
    for (unsigned i = 1; i <= *p; ++i) total += text_width(p[i]);
  }
  ++total;  // NUL
  // Counts the NUL, and so equals what dns_dntop returns when the buffer is large enough.
  return total > DNS_MAXNAME ? 0 : total;
}

extern "C" const char* dns_dntosp(const dnsc_t* dn) {
  // Each thread has its own buffer and the next call on that thread overwrites it; dns_dntosp_abs
  // uses a separate one, so one result of each can be held together.
  static thread_local char buf[DNS_MAXNAME];
  return dns_dntop(dn, buf, sizeof buf) > 0 ? buf : nullptr;
}

extern "C" const char* dns_dntosp_abs(const dnsc_t* dn) {
  static thread_local char buf[DNS_MAXNAME];
  return dns_dntop_abs(dn, buf, sizeof buf) > 0 ? buf : nullptr;
}

extern "C" dnsc_t* dns_a4todn_(const void* addr, dnsc_t* dn, const dnsc_t* dne) {
  const unsigned char* b = static_cast<const unsigned char*>(addr);
  for (int i = 3; i >= 0; --i) {
    const unsigned v = b[i];
    const unsigned len = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    if (dne - dn < static_cast<long>(len + 1)) return nullptr;
    *dn++ = static_cast<dnsc_t>(len);
    if (len == 3) *dn++ = static_cast<dnsc_t>('0' + v / 100);
    if (len >= 2) *dn++ = static_cast<dnsc_t>('0' + v / 10 % 10);
    *dn++ = static_cast<dnsc_t>('0' + v % 10);
  }
  return dn;
}

extern "C" dnsc_t* dns_a6todn_(const void* addr, dnsc_t* dn, const dnsc_t* dne) {
  // The 32 one-digit labels take 64 bytes, and at least one more must remain for the root byte of
  // a zone.
  if (dne - dn <= 64) return nullptr;
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* b = static_cast<const unsigned char*>(addr);
  // Last byte first and low half first: 0x1a gives the label "a", then "1".
  for (int i = 15; i >= 0; --i) {
    *dn++ = 1;
    *dn++ = static_cast<dnsc_t>(kHex[b[i] & 15]);
    *dn++ = 1;
    *dn++ = static_cast<dnsc_t>(kHex[b[i] >> 4]);
  }
  return dn;
}

extern "C" int dns_a4todn(const void* addr, const dnsc_t* tdn, dnsc_t* dn, unsigned dnsiz) {
  // The cap limits the whole name to 255 bytes however large the buffer is, and append_zone still
  // needs dnsiz to tell its two failures apart.
  const unsigned cap = dnsiz < DNS_MAXDN ? dnsiz : DNS_MAXDN;
  return append_zone(dn, dns_a4todn_(addr, dn, dn + cap), tdn != nullptr ? tdn : dns_inaddr_arpa_dn, dnsiz,
                     cap);
}

extern "C" int dns_a6todn(const void* addr, const dnsc_t* tdn, dnsc_t* dn, unsigned dnsiz) {
  const unsigned cap = dnsiz < DNS_MAXDN ? dnsiz : DNS_MAXDN;
  return append_zone(dn, dns_a6todn_(addr, dn, dn + cap), tdn != nullptr ? tdn : dns_ip6_arpa_dn, dnsiz,
                     cap);
}

extern "C" int dns_satodn(const dns_sockaddr* sa, const dnsc_t* tdn, dnsc_t* dn, unsigned dnsiz) {
  // Only IPv4 socket addresses are accepted; every other family returns -1.
  if (sa == nullptr || sa->sa.sa_family != AF_INET) return -1;
  return dns_a4todn(&sa->sin.sin_addr, tdn, dn, dnsiz);
}

extern "C" int dns_a4ptodn(const void* addr, const char* tname, dnsc_t* dn, unsigned dnsiz) {
  if (tname == nullptr) return dns_a4todn(addr, nullptr, dn, dnsiz);
  // The end passed here is not capped at 255, as the address labels stay far below it;
  // append_text_zone applies the limit to the zone.
  return append_text_zone(dn, dns_a4todn_(addr, dn, dn + dnsiz), tname, dnsiz);
}

extern "C" int dns_a6ptodn(const void* addr, const char* tname, dnsc_t* dn, unsigned dnsiz) {
  if (tname == nullptr) return dns_a6todn(addr, nullptr, dn, dnsiz);
  return append_text_zone(dn, dns_a6todn_(addr, dn, dn + dnsiz), tname, dnsiz);
}
