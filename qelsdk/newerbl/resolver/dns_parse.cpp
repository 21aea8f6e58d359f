// DNS message parser (RFC 1035 4.1; EDNS0 options of RFC 6891 6.1).
//
// Every packet is hostile. Names are walked with a cap on compression
// pointers (100 when decompressing, 99 when counting, walking or comparing)
// so pointer loops end; a pointer is any length byte of 0x40 or more, and
// its offset must lie at or above the header and below the end. Every read
// is checked against `end` before it happens. A malformed name or record
// gives DNS_E_PROTOCOL and leaves the caller's cursor where it was. Record
// counts come from the header and are never trusted: each record consumes
// bytes, so a count larger than the packet ends the walk with an error.
#include <cstring>

#include "dns.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr unsigned kMaxJumpsGet = 100;   // decompression
constexpr unsigned kMaxJumpsWalk = 99;   // counting, walking, comparing
constexpr int kTtlNone = 0x7FFFFFFF;

inline bool is_pointer(dnsc_t c) { return c >= 0x40; }
inline unsigned pointer_offset(const dnsc_t* p) { return (static_cast<unsigned>(p[0] & 0x3f) << 8) | p[1]; }
inline unsigned fold(dnsc_t c) { return qelsdk_ascii_isupper(c) ? c - 'A' + 'a' : c; }

// Follows pointers at p until a label length or zero byte. Returns that
// position, or null with *err set (-3 malformed, -7 pointer without a
// packet). A null `end` trusts the bytes.
const dnsc_t* resolve(const dnsc_t* pkt, const dnsc_t* p, const dnsc_t* end, unsigned hsize, unsigned* jumps,
                      unsigned max_jumps, int* err) {
  for (;;) {
    if (end != nullptr && p >= end) {
      *err = DNS_E_PROTOCOL;
      return nullptr;
    }
    if (!is_pointer(*p)) return p;
    if (pkt == nullptr) {
      *err = DNS_E_BADQUERY;
      return nullptr;
    }
    if ((end != nullptr && p + 1 >= end) || ++*jumps > max_jumps) {
      *err = DNS_E_PROTOCOL;
      return nullptr;
    }
    const unsigned off = pointer_offset(p);
    if (off < hsize || (end != nullptr && off >= static_cast<unsigned long>(end - pkt))) {
      *err = DNS_E_PROTOCOL;
      return nullptr;
    }
    p = pkt + off;
  }
}

// Position after the label at p (a label length byte), checking that the
// label and the byte after it lie before end; null when they do not.
const dnsc_t* after_label(const dnsc_t* p, const dnsc_t* end) {
  const unsigned len = *p;
  if (end != nullptr && end - p <= static_cast<long>(len) + 1) return nullptr;
  return p + len + 1;
}

unsigned section_count(const dns_parse* p, int slot) { return qelsdk_get_u16be(p->dnsp_pkt + 4 + 2 * slot); }

// After the current section ran out: records the start of every following
// slot up to the next one with records. False when none has records.
bool look_ahead(dns_parse* p) {
  for (int s = (p->dnsp_sec & 7) + 1; s <= 3; ++s) {
    if (p->dnsp_secs[s] == nullptr) p->dnsp_secs[s] = p->dnsp_cur;
    if (section_count(p, s) != 0) return true;
  }
  return false;
}

// Moves to the next slot with records when the current one is exhausted.
// False when there is none (the iteration is then over).
bool enter_section(dns_parse* p) {
  if (p->dnsp_rrls > 0) return true;
  const int slot = p->dnsp_sec & 7;
  for (int s = slot + 1; s <= 3; ++s) {
    if (p->dnsp_secs[s] == nullptr) p->dnsp_secs[s] = p->dnsp_cur;
    const unsigned n = section_count(p, s);
    if (n != 0) {
      p->dnsp_sec += s - slot;
      p->dnsp_rrls = static_cast<int>(n);
      p->dnsp_cur = p->dnsp_secs[s];
      return true;
    }
  }
  p->dnsp_rrl = 0;
  return false;
}

// Moves past the record just read (ending at next).
void advance(dns_parse* p, const dnsc_t* next) {
  p->dnsp_cur = next;
  --p->dnsp_rrl;
  --p->dnsp_rrls;
  if (p->dnsp_rrls <= 0 && !look_ahead(p)) p->dnsp_rrl = 0;
}

}  // namespace

extern "C" int dns_getdn_(const dnsc_t* pkt, const dnsc_t** cur, const dnsc_t* end, dnsc_t* dn, unsigned dnsiz,
                          unsigned hsize) {
  if (cur == nullptr || *cur == nullptr || end == nullptr || dn == nullptr || *cur >= end) return DNS_E_PROTOCOL;
  const unsigned limit = dnsiz < DNS_MAXDN ? dnsiz : DNS_MAXDN;
  const int too_long = dnsiz < DNS_MAXDN ? DNS_E_NOBUFS : DNS_E_PROTOCOL;
  const dnsc_t* p = *cur;
  const dnsc_t* after = nullptr;  // position after the first pointer
  unsigned jumps = 0;
  unsigned out = 0;
  for (;;) {
    const unsigned c = *p;
    if (is_pointer(*p)) {
      if (pkt == nullptr) return DNS_E_BADQUERY;
      if (p + 1 >= end || ++jumps > kMaxJumpsGet) return DNS_E_PROTOCOL;
      if (after == nullptr) after = p + 2;
      const unsigned off = pointer_offset(p);
      if (off < hsize || off >= static_cast<unsigned long>(end - pkt)) return DNS_E_PROTOCOL;
      p = pkt + off;
      continue;
    }
    if (c == 0) {
      if (out + 1 > limit) return too_long;
      dn[out++] = 0;
      *cur = after != nullptr ? after : p + 1;
      return static_cast<int>(out);
    }
    if (end - p < static_cast<long>(c) + 1) return DNS_E_PROTOCOL;  // label past the end
    if (out + 1 + c >= limit) return too_long;  // no room left for the zero byte
    std::memcpy(dn + out, p, c + 1);
    out += c + 1;
    p += c + 1;
    if (p >= end) return DNS_E_PROTOCOL;  // the next length byte is missing
  }
}

extern "C" int dns_getdn(const dnsc_t* pkt, const dnsc_t** cur, const dnsc_t* end, dnsc_t* dn, unsigned dnsiz) {
  return dns_getdn_(pkt, cur, end, dn, dnsiz, DNS_HSIZE);
}

extern "C" int dns_skipdn_(const dnsc_t* pkt, const dnsc_t** cur, const dnsc_t* end, unsigned hsize) {
  if (cur == nullptr || *cur == nullptr || end == nullptr || *cur >= end) return DNS_E_PROTOCOL;
  const dnsc_t* p = *cur;
  for (;;) {
    if (is_pointer(*p)) {
      if (pkt == nullptr) return DNS_E_BADQUERY;
      if (p + 1 >= end) return DNS_E_PROTOCOL;
      const unsigned off = pointer_offset(p);
      if (off < hsize || off >= static_cast<unsigned long>(end - pkt)) return DNS_E_PROTOCOL;
      p += 2;
      break;
    }
    if (*p == 0) {
      ++p;
      break;
    }
    p = after_label(p, end);
    if (p == nullptr) return DNS_E_PROTOCOL;
  }
  const int n = static_cast<int>(p - *cur);
  *cur = p;
  return n;
}

extern "C" int dns_skipdn(const dnsc_t* pkt, const dnsc_t** cur, const dnsc_t* end) {
  return dns_skipdn_(pkt, cur, end, DNS_HSIZE);
}

namespace {

// Walks a packet name summing its decompressed length and labels.
int measure(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, unsigned hsize, int* labels) {
  if (cur == nullptr) return DNS_E_PROTOCOL;
  unsigned jumps = 0;
  int err = 0;
  long len = 0;
  int n = 0;
  const dnsc_t* p = resolve(pkt, cur, end, hsize, &jumps, kMaxJumpsWalk, &err);
  while (p != nullptr) {
    if (*p == 0) {
      *labels = n;
      return static_cast<int>(len + 1);
    }
    len += *p + 1;
    ++n;
    const dnsc_t* next = after_label(p, end);
    if (next == nullptr) return DNS_E_PROTOCOL;
    p = resolve(pkt, next, end, hsize, &jumps, kMaxJumpsWalk, &err);
  }
  return err;
}

}  // namespace

extern "C" int dns_pdnlen_(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, unsigned hsize) {
  int labels;
  return measure(pkt, cur, end, hsize, &labels);
}

extern "C" int dns_pdnlen(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end) {
  return dns_pdnlen_(pkt, cur, end, DNS_HSIZE);
}

extern "C" int dns_pdnlabels_(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, unsigned hsize) {
  int labels = 0;
  const int r = measure(pkt, cur, end, hsize, &labels);
  return r < 0 ? r : labels;
}

extern "C" int dns_pdnlabels(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end) {
  return dns_pdnlabels_(pkt, cur, end, DNS_HSIZE);
}

extern "C" const dnsc_t* dns_pdnnextlabel_(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, unsigned hsize,
                                           unsigned* njmp) {
  if (cur == nullptr) return nullptr;
  unsigned jumps = 0;
  int err = 0;
  const dnsc_t* p = resolve(pkt, cur, end, hsize, &jumps, kMaxJumpsWalk, &err);
  if (p == nullptr || *p == 0) return nullptr;
  const dnsc_t* next = after_label(p, end);
  if (next == nullptr) return nullptr;
  p = resolve(pkt, next, end, hsize, &jumps, kMaxJumpsWalk, &err);
  if (p != nullptr && njmp != nullptr) *njmp = jumps;
  return p;
}

extern "C" const dnsc_t* dns_pdnnextlabel(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end) {
  return dns_pdnnextlabel_(pkt, cur, end, DNS_HSIZE, nullptr);
}

extern "C" const dnsc_t* dns_pdnlevellabel_(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, unsigned level,
                                            unsigned nlab, unsigned hsize, unsigned* njmp) {
  if (cur == nullptr) return nullptr;
  if (nlab == 0) {
    const int n = dns_pdnlabels_(pkt, cur, end, hsize);
    if (n < 0) return nullptr;
    nlab = static_cast<unsigned>(n);
  }
  if (level >= nlab) {
    if (njmp != nullptr) *njmp = 0;
    return cur;
  }
  unsigned jumps = 0;
  int err = 0;
  const dnsc_t* p = resolve(pkt, cur, end, hsize, &jumps, kMaxJumpsWalk, &err);
  for (unsigned left = nlab; p != nullptr && left > level; --left) {
    if (*p == 0) return nullptr;  // fewer labels than the caller said
    const dnsc_t* next = after_label(p, end);
    if (next == nullptr) return nullptr;
    p = resolve(pkt, next, end, hsize, &jumps, kMaxJumpsWalk, &err);
  }
  if (p != nullptr && njmp != nullptr) *njmp = jumps;
  return p;
}

extern "C" const dnsc_t* dns_pdnlevellabel(const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, unsigned level,
                                           unsigned nlab) {
  return dns_pdnlevellabel_(pkt, cur, end, level, nlab, DNS_HSIZE, nullptr);
}

extern "C" int dns_pdncmp_(const dnsc_t* pkt1, const dnsc_t* cur1, const dnsc_t* end1, unsigned hsize1,
                           const dnsc_t* pkt2, const dnsc_t* cur2, const dnsc_t* end2, unsigned hsize2) {
  if (cur1 == nullptr) return -1;
  if (cur2 == nullptr) return 1;
  const dnsc_t* p1 = cur1;
  const dnsc_t* p2 = cur2;
  unsigned j1 = 0, j2 = 0;
  int err = 0;
  for (;;) {
    if (end1 != nullptr && p1 >= end1) return -1;
    if (end2 != nullptr && p2 >= end2) return 1;
    // Two pointers to one offset of one buffer: the rest is the same name.
    if (pkt1 != nullptr && pkt1 == pkt2 && is_pointer(*p1) && is_pointer(*p2) &&
        (end1 == nullptr || p1 + 1 < end1) && (end2 == nullptr || p2 + 1 < end2) &&
        pointer_offset(p1) == pointer_offset(p2) && pointer_offset(p1) >= hsize1 && pointer_offset(p2) >= hsize2)
      return 0;
    p1 = resolve(pkt1, p1, end1, hsize1, &j1, kMaxJumpsWalk, &err);
    if (p1 == nullptr) return -1;
    p2 = resolve(pkt2, p2, end2, hsize2, &j2, kMaxJumpsWalk, &err);
    if (p2 == nullptr) return 1;
    const unsigned l1 = *p1, l2 = *p2;
    if (l1 == 0 || l2 == 0) return static_cast<int>(l1) - static_cast<int>(l2);
    if (end1 != nullptr && end1 - p1 <= static_cast<long>(l1) + 1) return -1;
    if (end2 != nullptr && end2 - p2 <= static_cast<long>(l2) + 1) return 1;
    const unsigned n = l1 < l2 ? l1 : l2;
    for (unsigned i = 1; i <= n; ++i) {
      const int d = static_cast<int>(fold(p1[i])) - static_cast<int>(fold(p2[i]));
      if (d != 0) return d;
    }
    if (l1 != l2) return static_cast<int>(l1) - static_cast<int>(l2);
    p1 += l1 + 1;
    p2 += l2 + 1;
  }
}

extern "C" int dns_pdncmp(const dnsc_t* pkt1, const dnsc_t* cur1, const dnsc_t* end1, const dnsc_t* pkt2,
                          const dnsc_t* cur2, const dnsc_t* end2) {
  return dns_pdncmp_(pkt1, cur1, end1, DNS_HSIZE, pkt2, cur2, end2, DNS_HSIZE);
}

extern "C" int dns_getrr(const dnsc_t* pkt, const dnsc_t** cur, const dnsc_t* end, int sec, dns_rr* rr) {
  if (cur == nullptr || rr == nullptr || end == nullptr) return DNS_E_PROTOCOL;
  const dnsc_t* p = *cur;
  if (dns_getdn(pkt, &p, end, rr->dnsrr_dn, DNS_MAXDN) <= 0) return DNS_E_PROTOCOL;
  if (end - p < 4) return DNS_E_PROTOCOL;
  rr->dnsrr_typ = qelsdk_get_u16be(p);
  rr->dnsrr_cls = qelsdk_get_u16be(p + 2);
  p += 4;
  if ((sec & 7) == DNS_S_QD) {
    rr->dnsrr_ttl = 0;
    rr->dnsrr_dsz = 0;
    rr->dnsrr_dptr = nullptr;
    rr->dnsrr_dend = nullptr;
  } else {
    if (end - p < 6) return DNS_E_PROTOCOL;
    rr->dnsrr_ttl = static_cast<int32_t>(qelsdk_get_u32be(p));
    const unsigned dsz = qelsdk_get_u16be(p + 4);
    p += 6;
    if (end - p < static_cast<long>(dsz)) return DNS_E_PROTOCOL;
    rr->dnsrr_dsz = dsz;
    rr->dnsrr_dptr = p;
    rr->dnsrr_dend = p + dsz;
    p += dsz;
  }
  *cur = p;
  return 0;
}

extern "C" int dns_initparse(dns_parse* p, const dnsc_t* pkt, const dnsc_t* end, const dnsc_t* cur) {
  if (p == nullptr) return DNS_E_INVAL;
  std::memset(p, 0, sizeof *p);
  p->dnsp_pkt = pkt;
  p->dnsp_end = end;
  p->dnsp_qcls = DNS_C_ANY;
  p->dnsp_qtyp = DNS_T_ANY;
  if (pkt == nullptr || end == nullptr || end < pkt) return DNS_E_INVAL;
  if (end - pkt <= DNS_HSIZE) return DNS_E_PROTOCOL;
  p->dnsp_secs[0] = pkt + DNS_HSIZE;
  const int opcode = (pkt[DNS_H_F1] & DNS_HF1_OPCODE) >> 3;
  int start;
  if (cur != nullptr) {
    if (cur < pkt + DNS_HSIZE || cur > end) return DNS_E_INVAL;
    p->dnsp_secs[1] = cur;
    start = opcode == DNS_O_UPDATE ? DNS_S_PR : DNS_S_AN;
  } else {
    start = opcode == DNS_O_UPDATE ? DNS_S_ZN : DNS_S_QD;
  }
  return dns_rewind_sec(p, start);
}

extern "C" void dns_parse_filter(dns_parse* p, const dnsc_t* qdn, int cls, int typ) {
  if (p == nullptr) return;
  p->dnsp_qdn = qdn;
  p->dnsp_qcls = cls == 0 ? DNS_C_ANY : cls;
  p->dnsp_qtyp = typ == 0 ? DNS_T_ANY : typ;
}

extern "C" int dns_rewind_sec(dns_parse* p, int sec) {
  if (p == nullptr || p->dnsp_pkt == nullptr) return DNS_E_INVAL;
  const int slot = sec & 7;
  if (slot > 3 || sec < 0) return DNS_E_INVAL;
  if (p->dnsp_secs[slot] == nullptr) {
    // Walk the section before it; skipping its records records where the
    // following sections start. Recursion depth is at most three.
    if (dns_rewind_sec(p, sec - 1) < 0) return DNS_E_PROTOCOL;
    int r;
    while ((r = dns_skiprr(p)) > 0) {
    }
    if (r < 0 || p->dnsp_secs[slot] == nullptr) return DNS_E_PROTOCOL;
  }
  p->dnsp_cur = p->dnsp_secs[slot];
  p->dnsp_sec = sec;
  p->dnsp_rrl = p->dnsp_rrls = static_cast<int>(section_count(p, slot));
  p->dnsp_nrr = 0;
  p->dnsp_nalias = 0;
  p->dnsp_ttl = kTtlNone;
  // An empty section still records where the following ones start.
  if (p->dnsp_rrls == 0) look_ahead(p);
  return 0;
}

extern "C" int dns_rewind(dns_parse* p) {
  const int r = dns_rewind_sec(p, DNS_S_QD);
  if (r < 0) return r;
  p->dnsp_rrl = 0;
  for (int s = 0; s < 4; ++s) p->dnsp_rrl += static_cast<int>(section_count(p, s));
  return 0;
}

extern "C" int dns_skiprr(dns_parse* p) {
  if (p == nullptr || p->dnsp_rrl <= 0) return 0;
  if (!enter_section(p)) return 0;
  const dnsc_t* q = p->dnsp_cur;
  if (dns_skipdn(p->dnsp_pkt, &q, p->dnsp_end) < 0) return DNS_E_PROTOCOL;
  const long left = p->dnsp_end - q;
  if ((p->dnsp_sec & 7) == DNS_S_QD) {
    if (left < 4) return DNS_E_PROTOCOL;
    q += 4;
  } else {
    if (left < 10) return DNS_E_PROTOCOL;
    const unsigned dsz = qelsdk_get_u16be(q + 8);
    if (left - 10 < static_cast<long>(dsz)) return DNS_E_PROTOCOL;
    q += 10 + dsz;
  }
  advance(p, q);
  return 1;
}

extern "C" int dns_nextrr(dns_parse* p, dns_rr* rr) {
  if (p == nullptr || rr == nullptr) return DNS_E_INVAL;
  while (p->dnsp_rrl > 0) {
    if (!enter_section(p)) return 0;
    const dnsc_t* q = p->dnsp_cur;
    if (dns_getrr(p->dnsp_pkt, &q, p->dnsp_end, p->dnsp_sec, rr) < 0) return DNS_E_PROTOCOL;
    const bool owner_matches = p->dnsp_qdn == nullptr || dns_dnequal(p->dnsp_qdn, rr->dnsrr_dn) != 0;
    bool matched = false;
    if (owner_matches && (p->dnsp_qcls == DNS_C_ANY || p->dnsp_qcls == rr->dnsrr_cls) &&
        (p->dnsp_qtyp == DNS_T_ANY || p->dnsp_qtyp == rr->dnsrr_typ)) {
      matched = true;
      if ((p->dnsp_sec & 7) != DNS_S_QD && rr->dnsrr_ttl < p->dnsp_ttl) p->dnsp_ttl = rr->dnsrr_ttl;
      ++p->dnsp_nrr;
    } else if (owner_matches && p->dnsp_qdn != nullptr && p->dnsp_sec == DNS_S_AN &&
               rr->dnsrr_typ == DNS_T_CNAME && p->dnsp_nrr == 0 && p->dnsp_nalias >= 0) {
      // Follow the alias: the rest of the answer is about its target.
      const dnsc_t* d = rr->dnsrr_dptr;
      dnsc_t target[DNS_MAXDN];
      if (dns_getdn(p->dnsp_pkt, &d, p->dnsp_end, target, DNS_MAXDN) <= 0 || d != rr->dnsrr_dend)
        return DNS_E_PROTOCOL;
      std::memcpy(p->dnsp_dnbuf, target, sizeof target);
      ++p->dnsp_nalias;
      p->dnsp_qdn = p->dnsp_dnbuf;
      if (rr->dnsrr_ttl < p->dnsp_ttl) p->dnsp_ttl = rr->dnsrr_ttl;
    }
    advance(p, q);
    if (matched) return 1;
  }
  return 0;
}

extern "C" int dns_initxparse(dns_xparse* xp, const dns_rr* rr) {
  if (xp == nullptr || rr == nullptr || rr->dnsrr_typ != DNS_T_OPT) return DNS_E_INVAL;
  if ((rr->dnsrr_dptr == nullptr && rr->dnsrr_dsz != 0) ||
      (rr->dnsrr_dptr != nullptr &&
       (rr->dnsrr_dend < rr->dnsrr_dptr || static_cast<unsigned long>(rr->dnsrr_dend - rr->dnsrr_dptr) != rr->dnsrr_dsz)))
    return DNS_E_FORMERR;
  if (rr->dnsrr_dn[0] != 0) return DNS_E_PROTOCOL;
  const uint32_t ttl = static_cast<uint32_t>(rr->dnsrr_ttl);
  if ((ttl & DNS_X_VER) != 0) return DNS_E_NOSYS;
  xp->dnsxp_xver = 0;
  xp->dnsxp_udpsiz = static_cast<unsigned>(rr->dnsrr_cls);
  xp->dnsxp_rcx = ttl >> 24;
  xp->dnsxp_xflags = ttl & DNS_X_DO;
  xp->dnsxp_dptr = rr->dnsrr_dptr;
  xp->dnsxp_dend = rr->dnsrr_dptr != nullptr ? rr->dnsrr_dend : nullptr;
  xp->dnsxp_cur = xp->dnsxp_dptr;
  xp->dnsxp_qxopt = DNS_XO_ANY;
  xp->dnsxp_nxr = 0;
  return 0;
}

extern "C" void dns_xrewind(dns_xparse* xp) {
  if (xp == nullptr) return;
  xp->dnsxp_cur = xp->dnsxp_dptr;
  xp->dnsxp_nxr = 0;
}

extern "C" void dns_xparse_filter(dns_xparse* xp, int qxopt) {
  if (xp != nullptr) xp->dnsxp_qxopt = qxopt;
}

namespace {

// Reads the option at xp's position into xr without moving: 1, 0 at the
// end, DNS_E_FORMERR.
int peek_option(const dns_xparse* xp, dns_xr* xr) {
  const dnsc_t* c = xp->dnsxp_cur;
  if (c == nullptr || c >= xp->dnsxp_dend) return 0;
  if (xp->dnsxp_dend - c < DNS_XR_HSZ) return DNS_E_FORMERR;
  const unsigned vsz = qelsdk_get_u16be(c + DNS_XR_VSZ);
  if (xp->dnsxp_dend - c - DNS_XR_HSZ < static_cast<long>(vsz)) return DNS_E_FORMERR;
  xr->dnsxr_opt = qelsdk_get_u16be(c + DNS_XR_OPT);
  xr->dnsxr_vsz = vsz;
  xr->dnsxr_vptr = c + DNS_XR_HSZ;
  xr->dnsxr_vend = c + DNS_XR_HSZ + vsz;
  return 1;
}

}  // namespace

extern "C" int dns_nextxr(dns_xparse* xp, dns_xr* xr) {
  if (xp == nullptr || xr == nullptr) return DNS_E_INVAL;
  for (;;) {
    dns_xr x;
    const int r = peek_option(xp, &x);
    if (r <= 0) return r;
    xp->dnsxp_cur = x.dnsxr_vend;
    if (xp->dnsxp_qxopt == DNS_XO_ANY || xp->dnsxp_qxopt == x.dnsxr_opt) {
      *xr = x;
      ++xp->dnsxp_nxr;
      return 1;
    }
  }
}

extern "C" int dns_skipxr(dns_xparse* xp) {
  if (xp == nullptr) return DNS_E_INVAL;
  dns_xr x;
  const int r = peek_option(xp, &x);
  if (r <= 0) return r;
  xp->dnsxp_cur = x.dnsxr_vend;
  return 1;
}
