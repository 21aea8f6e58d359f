// DNS message builder (RFC 1035 4.1, name compression 4.1.4; OPT records of
// RFC 6891 6.1.2). Records go section by section into the caller's buffer,
// every name compressed against the names already written. Nothing is ever
// written past the buffer's end, no pointer is written to an offset that 14
// bits cannot hold, and a call that fails leaves the packet exactly as it
// was, so the caller can retry the same record in a larger buffer.
#include <cstring>
#include <new>
#include <vector>

#include "dns.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr unsigned kMaxPointer = 0x3fff;  // 14-bit offsets

// A caller's wire name measured once: length, label count and where each
// label starts. False when it is not well formed within 255 bytes.
struct NameShape {
  unsigned len = 0;
  unsigned labels = 0;
  uint8_t start[DNS_MAXDN / 2 + 1];  // offset of label i
};

bool measure_dn(const dnsc_t* dn, NameShape* shape) {
  unsigned n = 0, l = 0;
  for (;;) {
    if (n >= DNS_MAXDN) return false;
    const unsigned c = dn[n];
    if (c == 0) break;
    if (c > DNS_MAXLABEL || n + 1 + c >= DNS_MAXDN) return false;
    shape->start[l++] = static_cast<uint8_t>(n);
    n += 1 + c;
  }
  shape->len = n + 1;
  shape->labels = l;
  return true;
}

bool measure_dn(const dnsc_t* dn, unsigned* len, unsigned* labels) {
  NameShape shape;
  if (!measure_dn(dn, &shape)) return false;
  *len = shape.len;
  *labels = shape.labels;
  return true;
}

inline unsigned fold(dnsc_t c) { return qelsdk_ascii_isupper(c) ? c - 'A' + 'a' : c; }

// Whether the label at `a` (in the packet) equals the label at `b`,
// ignoring ASCII case; both length bytes included.
inline bool same_label(const dnsc_t* a, const dnsc_t* b) {
  if (a[0] != b[0]) return false;
  for (unsigned i = 1; i <= a[0]; ++i)
    if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Whether the name at `sp` in the packet (pointers followed, at most 99,
// each to an offset at or above hsize; every byte read below end) equals
// the plain wire name `np`, ignoring ASCII case. A fault is a mismatch.
bool packet_name_equals(const dnsc_t* pkt, const dnsc_t* sp, const dnsc_t* end, unsigned hsize, const dnsc_t* np) {
  unsigned jumps = 0;
  const long limit = end - pkt;
  for (;;) {
    while (*sp >= 0x40) {
      if (end - sp < 2 || ++jumps > 99) return false;
      const unsigned off = (static_cast<unsigned>(*sp & 0x3f) << 8) | sp[1];
      if (off < hsize || static_cast<long>(off) >= limit) return false;
      sp = pkt + off;
    }
    const unsigned c = *sp;
    if (c != *np) return false;
    if (c == 0) return true;
    if (end - sp <= static_cast<long>(c) + 1) return false;
    for (unsigned i = 1; i <= c; ++i)
      if (sp[i] != np[i] && fold(sp[i]) != fold(np[i])) return false;
    sp += c + 1;
    np += c + 1;
  }
}

// Positions *sp at the entry's label that has k labels after it, walking
// only labels written in place: 1, 0 when the suffix lies behind a pointer,
// or -3 for a malformed name.
int align_entry(const dnsc_t* end, unsigned slab, unsigned k, const dnsc_t** sp) {
  const dnsc_t* at = *sp;
  for (unsigned skip = slab - k; skip > 0; --skip) {
    if (*at >= 0x40) return 0;
    if (*at == 0 || end - at <= *at + 1) return DNS_E_PROTOCOL;
    at += 1 + *at;
  }
  *sp = at;
  return *at >= 0x40 ? 0 : 1;
}

// The best compression target for `dn` among the table entries: returns the
// number of labels of the longest suffix found (0: none) and its offset.
// -3 when an entry leads to a malformed name.
//
// For each entry the stored name and the new one are aligned on the smaller
// label count; then leading labels are dropped from both until the rest is
// equal, walking the stored name only across labels written in place (a
// part behind a pointer is an entry of its own). The entry with the most
// common labels wins, the earlier one on a tie. A quick comparison of the
// first label rejects most entries before the full name comparison.
int find_suffix(const dnsc_t* pkt, const dnsc_t* end, const dns_dnl* dnl, unsigned ndnl, const dnsc_t* dn,
                const NameShape& shape, unsigned hsize, unsigned* offset) {
  const unsigned nlab = shape.labels;
  const long limit = end - pkt;
  auto usable = [&](unsigned i) {
    const unsigned link = dnl[i].dnsl_link;
    return link >= hsize && dnl[i].dnsl_nlab != 0 && static_cast<long>(link) < limit;
  };
  // Owner names mostly repeat a name written in full before. The first
  // entry holding all of it is what the search below would settle on (it
  // stops at the first full match, and entries before one cannot beat it),
  // so it is looked for first, with the same checks in the same order.
  for (unsigned i = 0; i < ndnl; ++i) {
    const unsigned slab = dnl[i].dnsl_nlab;
    if (!usable(i) || slab < nlab) continue;
    const dnsc_t* sp = pkt + dnl[i].dnsl_link;
    const int a = align_entry(end, slab, nlab, &sp);
    if (a < 0) return a;
    if (a == 0) continue;
    const bool fits = *sp != 0 && end - sp > static_cast<long>(*sp) + 1;
    if (fits && same_label(sp, dn) && static_cast<unsigned>(sp - pkt) <= kMaxPointer &&
        packet_name_equals(pkt, sp, end, hsize, dn)) {
      *offset = static_cast<unsigned>(sp - pkt);
      return static_cast<int>(nlab);
    }
  }
  unsigned best = 0;
  for (unsigned i = 0; i < ndnl && best < nlab; ++i) {
    if (!usable(i)) continue;
    const unsigned slab = dnl[i].dnsl_nlab;
    const unsigned k = slab < nlab ? slab : nlab;
    if (k <= best) continue;  // cannot beat the candidate we have
    // Align: skip slab - k labels written in place.
    const dnsc_t* sp = pkt + dnl[i].dnsl_link;
    const int a = align_entry(end, slab, k, &sp);
    if (a < 0) return a;
    if (a == 0) continue;  // the suffix lies behind a pointer
    const dnsc_t* np = dn + shape.start[nlab - k];
    for (unsigned m = k; m > best; --m) {
      const unsigned c = *sp;
      const bool fits = c != 0 && end - sp > static_cast<long>(c) + 1;
      if (fits && same_label(sp, np) && static_cast<unsigned>(sp - pkt) <= kMaxPointer &&
          packet_name_equals(pkt, sp, end, hsize, np)) {
        best = m;
        *offset = static_cast<unsigned>(sp - pkt);
        break;
      }
      if (!fits || sp[1 + c] >= 0x40) break;
      sp += 1 + c;
      np += 1 + *np;
    }
  }
  return static_cast<int>(best);
}

// Reads a name of the source record's data at *s (through the source
// packet when there is one, else a plain name within the data).
bool source_name(const dns_parse* p, const dns_rr* rr, const dnsc_t** s, dnsc_t* dn) {
  const dnsc_t* c = *s;
  if (rr->dnsrr_dptr == nullptr || c >= rr->dnsrr_dend) return false;
  const int r = p != nullptr ? dns_getdn(p->dnsp_pkt, &c, p->dnsp_end, dn, DNS_MAXDN)
                             : dns_getdn(nullptr, &c, rr->dnsrr_dend, dn, DNS_MAXDN);
  if (r <= 0 || c > rr->dnsrr_dend) return false;
  *s = c;
  return true;
}

struct Snapshot {
  dnsc_t* cur;
  unsigned ndnl;
  unsigned nalias;
  dnsc_t counts[8];
};

Snapshot save(const dns_packet* pk) {
  Snapshot s{pk->dnspk_cur, pk->dnspk_ndnl, pk->dnspk_nalias, {}};
  std::memcpy(s.counts, pk->dnspk_pkt + DNS_H_QDCNT, 8);
  return s;
}

int restore(dns_packet* pk, const Snapshot& s, int status) {
  pk->dnspk_cur = s.cur;
  pk->dnspk_ndnl = s.ndnl;
  pk->dnspk_nalias = s.nalias;
  std::memcpy(pk->dnspk_pkt + DNS_H_QDCNT, s.counts, 8);
  return status;
}

bool authority_type(int typ) {
  return typ == DNS_T_NS || typ == DNS_T_RRSIG || typ == DNS_T_NSEC || typ == DNS_T_NSEC3 || typ == DNS_T_NSEC3PARAM;
}

}  // namespace

extern "C" int dns_putdn_size_(const dnsc_t* pkt, const dnsc_t* end, const dns_dnl* dnl, unsigned ndnl, const dnsc_t* dn,
                               unsigned hsize) {
  NameShape shape;
  if (dn == nullptr || !measure_dn(dn, &shape)) return DNS_E_PROTOCOL;
  if (shape.labels == 0 || ndnl == 0 || pkt == nullptr || dnl == nullptr || end == nullptr)
    return static_cast<int>(shape.len);
  unsigned offset = 0;
  const int m = find_suffix(pkt, end, dnl, ndnl, dn, shape, hsize, &offset);
  if (m < 0) return m;
  if (m == 0) return static_cast<int>(shape.len);
  return static_cast<int>(shape.start[shape.labels - static_cast<unsigned>(m)] + 2u);
}

extern "C" int dns_putdn_size(const dnsc_t* pkt, const dnsc_t* end, const dns_dnl* dnl, unsigned ndnl, const dnsc_t* dn) {
  return dns_putdn_size_(pkt, end, dnl, ndnl, dn, DNS_HSIZE);
}

extern "C" int dns_putdn_(dnsc_t* pkt, dnsc_t** cur, const dnsc_t* end, dns_dnl* dnl, unsigned dnll, unsigned* ndnl,
                          const dnsc_t* dn, unsigned hsize) {
  if (pkt == nullptr || cur == nullptr || *cur == nullptr || end == nullptr || dn == nullptr) return DNS_E_INVAL;
  NameShape shape;
  if (!measure_dn(dn, &shape)) return DNS_E_PROTOCOL;
  const unsigned len = shape.len, nlab = shape.labels;
  const unsigned used = ndnl != nullptr && dnl != nullptr ? *ndnl : 0;
  unsigned offset = 0;
  int m = 0;
  if (nlab != 0 && used != 0) {
    m = find_suffix(pkt, *cur, dnl, used, dn, shape, hsize, &offset);
    if (m < 0) return m;
  }
  const unsigned literal_labels = nlab - static_cast<unsigned>(m);
  const unsigned literal = m == 0 ? len : shape.start[literal_labels];
  const unsigned total = m == 0 ? len : literal + 2;
  if (end < *cur || static_cast<unsigned long>(end - *cur) < total) return DNS_E_NOBUFS;
  dnsc_t* at = *cur;
  std::memcpy(at, dn, literal);
  if (m != 0) {
    at[literal] = static_cast<dnsc_t>(0xc0 | (offset >> 8));
    at[literal + 1] = static_cast<dnsc_t>(offset & 0xff);
  }
  // Enter the name when it wrote a label of its own and a pointer can reach
  // it.
  const unsigned here = static_cast<unsigned>(at - pkt);
  if (literal_labels != 0 && dnl != nullptr && ndnl != nullptr && *ndnl < dnll && here <= kMaxPointer) {
    dnl[*ndnl].dnsl_link = static_cast<uint16_t>(here);
    dnl[*ndnl].dnsl_nlab = static_cast<uint16_t>(nlab);
    ++*ndnl;
  }
  *cur = at + total;
  return static_cast<int>(total);
}

extern "C" int dns_putdn(dnsc_t* pkt, dnsc_t** cur, const dnsc_t* end, dns_dnl* dnl, unsigned dnll, unsigned* ndnl,
                         const dnsc_t* dn) {
  return dns_putdn_(pkt, cur, end, dnl, dnll, ndnl, dn, DNS_HSIZE);
}

extern "C" int dns_initpacket(dns_packet* pk, dnsc_t* pkt, unsigned size, const dnsc_t* qdn, int qtyp, int qcls) {
  if (pk == nullptr || pkt == nullptr || qdn == nullptr) return DNS_E_INVAL;
  if (size <= 11) return DNS_E_NOBUFS;
  unsigned len, nlab;
  if (!measure_dn(qdn, &len, &nlab)) return DNS_E_INVAL;
  if (size <= 22 + len) return DNS_E_NOBUFS;
  std::memset(pkt, 0, DNS_HSIZE);
  std::memcpy(pkt + DNS_HSIZE, qdn, len);
  qelsdk_put_u16be(pkt + DNS_HSIZE + len, static_cast<uint16_t>(qtyp));
  qelsdk_put_u16be(pkt + DNS_HSIZE + len + 2, static_cast<uint16_t>(qcls));
  qelsdk_put_u16be(pkt + DNS_H_QDCNT, 1);
  pk->dnspk_pkt = pkt;
  pk->dnspk_cur = pkt + DNS_HSIZE + len + 4;
  pk->dnspk_end = pkt + size;
  pk->dnspk_dnl[0].dnsl_link = DNS_HSIZE;
  pk->dnspk_dnl[0].dnsl_nlab = static_cast<uint16_t>(nlab);
  pk->dnspk_ndnl = 1;
  pk->dnspk_nalias = 0;
  pk->dnspk_sec = DNS_S_AN;
  return static_cast<int>(DNS_HSIZE + len + 4);
}

extern "C" int dns_end_section(dns_packet* pk, int next) {
  if (pk == nullptr || (next & 7) > 4 || next < 0) return DNS_E_INVAL;
  if (next == DNS_S_ALL) {
    dnsc_t* pkt = pk->dnspk_pkt;
    if (qelsdk_get_u16be(pkt + DNS_H_ANCNT) != 0 || qelsdk_get_u16be(pkt + DNS_H_NSCNT) != 0 ||
        (pkt[DNS_H_F2] & DNS_HF2_RCODE) == DNS_R_NXDOMAIN)
      pkt[DNS_H_F1] |= DNS_HF1_QR;
    pk->dnspk_end = pk->dnspk_cur;
  }
  pk->dnspk_sec = next;
  return next;
}

extern "C" int dns_addrr_(dns_packet* pk, const dns_parse* p, dns_rr* rr, int save_copy) {
  if (pk == nullptr || rr == nullptr || pk->dnspk_pkt == nullptr) return DNS_E_INVAL;
  const int sec = pk->dnspk_sec;
  const int slot = sec & 7;
  if (slot > 3 || sec < 0) return DNS_E_BADQUERY;
  if (slot == DNS_S_QD) return DNS_E_PROTOCOL;
  dnsc_t* pkt = pk->dnspk_pkt;
  if (sec == DNS_S_AN && rr->dnsrr_typ == DNS_T_CNAME && pk->dnspk_nalias != qelsdk_get_u16be(pkt + DNS_H_ANCNT))
    return DNS_E_PROTOCOL;
  if (sec == DNS_S_NS && !authority_type(rr->dnsrr_typ) &&
      !(rr->dnsrr_typ == DNS_T_SOA && qelsdk_get_u16be(pkt + DNS_H_NSCNT) == 0))
    return DNS_E_PROTOCOL;
  if (rr->dnsrr_dptr == nullptr ? rr->dnsrr_dsz != 0
                                : rr->dnsrr_dend < rr->dnsrr_dptr ||
                                      static_cast<unsigned long>(rr->dnsrr_dend - rr->dnsrr_dptr) != rr->dnsrr_dsz)
    return DNS_E_PROTOCOL;

  const Snapshot before = save(pk);
  dnsc_t* const start = pk->dnspk_cur;
  dnsc_t* const end = pk->dnspk_end;
  auto put = [&](const dnsc_t* dn) {
    return dns_putdn(pkt, &pk->dnspk_cur, end, pk->dnspk_dnl, DNS_PK_NDNL, &pk->dnspk_ndnl, dn);
  };
  int r = put(rr->dnsrr_dn);
  if (r < 0) return restore(pk, before, r);
  if (end - pk->dnspk_cur < 10) return restore(pk, before, DNS_E_NOBUFS);
  dnsc_t* fixed = pk->dnspk_cur;
  qelsdk_put_u16be(fixed, static_cast<uint16_t>(rr->dnsrr_typ));
  qelsdk_put_u16be(fixed + 2, static_cast<uint16_t>(rr->dnsrr_cls));
  qelsdk_put_u32be(fixed + 4, static_cast<uint32_t>(rr->dnsrr_ttl));
  pk->dnspk_cur += 10;
  dnsc_t* const data = pk->dnspk_cur;

  const dnsc_t* s = rr->dnsrr_dptr;
  const dnsc_t* const send = rr->dnsrr_dend;
  dnsc_t dn[DNS_MAXDN];
  // Copies `n` bytes of the source data as they are.
  auto copy = [&](long n) -> int {
    if (n < 0 || send - s < n) return DNS_E_PROTOCOL;
    if (end - pk->dnspk_cur < n) return DNS_E_NOBUFS;
    if (n > 0) std::memcpy(pk->dnspk_cur, s, static_cast<size_t>(n));
    pk->dnspk_cur += n;
    s += n;
    return 0;
  };
  auto name = [&]() -> int {
    if (!source_name(p, rr, &s, dn)) return DNS_E_PROTOCOL;
    return put(dn);
  };
  switch (rr->dnsrr_typ) {
    case DNS_T_NS: case DNS_T_MD: case DNS_T_MF: case DNS_T_CNAME:
    case DNS_T_MB: case DNS_T_MG: case DNS_T_MR: case DNS_T_PTR:
      r = name();
      break;
    case DNS_T_SOA:
      r = name();
      if (r >= 0) r = name();
      if (r >= 0) r = send - s == 20 ? copy(20) : DNS_E_PROTOCOL;
      break;
    case DNS_T_MINFO:
      r = name();
      if (r >= 0) r = name();
      break;
    case DNS_T_MX:
    case DNS_T_SRV: {
      const long n = rr->dnsrr_typ == DNS_T_MX ? 2 : 6;
      r = send - s > n ? copy(n) : DNS_E_PROTOCOL;
      if (r >= 0) r = name();
      break;
    }
    default:
      r = copy(send - s);
      break;
  }
  if (r >= 0 && s != send) r = DNS_E_PROTOCOL;  // data beyond the fields its type has
  if (r < 0) return restore(pk, before, r);
  const unsigned dlen = static_cast<unsigned>(pk->dnspk_cur - data);
  qelsdk_put_u16be(fixed + 8, static_cast<uint16_t>(dlen & 0xffff));
  dnsc_t* count = pkt + DNS_H_QDCNT + 2 * slot;
  qelsdk_put_u16be(count, static_cast<uint16_t>(qelsdk_get_u16be(count) + 1));
  if (sec == DNS_S_AN && rr->dnsrr_typ == DNS_T_CNAME) ++pk->dnspk_nalias;
  if (save_copy) {
    rr->dnsrr_dptr = data;
    rr->dnsrr_dend = pk->dnspk_cur;
    rr->dnsrr_dsz = dlen;
  }
  return static_cast<int>(pk->dnspk_cur - start);
}

extern "C" int dns_addrr(dns_packet* pk, const dns_parse* p, const dns_rr* rr) {
  // Without `save` the record is only read.
  return dns_addrr_(pk, p, const_cast<dns_rr*>(rr), 0);
}

extern "C" int dns_addrr_size(const dns_packet* pk, const dns_parse* p, const dns_rr* rr) {
  if (pk == nullptr || rr == nullptr || pk->dnspk_pkt == nullptr) return DNS_E_INVAL;
  // The same decisions as dns_addrr, made by writing the record after a
  // copy of the packet so far into a buffer with room for any record.
  try {
    const size_t used = static_cast<size_t>(pk->dnspk_cur - pk->dnspk_pkt);
    std::vector<dnsc_t> scratch(used + 10 + DNS_MAXDN + 2 * DNS_MAXDN + 65536);
    std::memcpy(scratch.data(), pk->dnspk_pkt, used);
    dns_packet copy = *pk;
    copy.dnspk_pkt = scratch.data();
    copy.dnspk_cur = scratch.data() + used;
    copy.dnspk_end = scratch.data() + scratch.size();
    return dns_addrr_(&copy, p, const_cast<dns_rr*>(rr), 0);
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

extern "C" int dns_addOPT(dnsc_t* pkt, dnsc_t** cur, const dnsc_t* end, const dns_rr* rr) {
  if (pkt == nullptr || cur == nullptr || *cur == nullptr || end == nullptr || rr == nullptr) return DNS_E_INVAL;
  if (rr->dnsrr_typ != DNS_T_OPT || rr->dnsrr_dn[0] != 0) return DNS_E_PROTOCOL;
  if (rr->dnsrr_dptr == nullptr ? rr->dnsrr_dsz != 0
                                : rr->dnsrr_dend < rr->dnsrr_dptr ||
                                      static_cast<unsigned long>(rr->dnsrr_dend - rr->dnsrr_dptr) != rr->dnsrr_dsz ||
                                      rr->dnsrr_dsz > 0xffff)
    return DNS_E_PROTOCOL;
  if (end < *cur || static_cast<unsigned long>(end - *cur) < rr->dnsrr_dsz + 11ul) return DNS_E_NOBUFS;
  dnsc_t* c = *cur;
  c[0] = 0;
  qelsdk_put_u16be(c + 1, DNS_T_OPT);
  qelsdk_put_u16be(c + 3, static_cast<uint16_t>(rr->dnsrr_cls));
  qelsdk_put_u32be(c + 5, static_cast<uint32_t>(rr->dnsrr_ttl));
  qelsdk_put_u16be(c + 9, static_cast<uint16_t>(rr->dnsrr_dsz));
  if (rr->dnsrr_dsz != 0) std::memcpy(c + 11, rr->dnsrr_dptr, rr->dnsrr_dsz);
  *cur = c + 11 + rr->dnsrr_dsz;
  qelsdk_put_u16be(pkt + DNS_H_ARCNT, static_cast<uint16_t>(qelsdk_get_u16be(pkt + DNS_H_ARCNT) + 1));
  return 0;
}

extern "C" int dns_initxbuild(dns_xbuild* xb, dnsc_t* dptr, unsigned dsz, unsigned xver, unsigned udpsiz, unsigned rcx,
                              unsigned xflags) {
  if (xb == nullptr || (dsz != 0 && dptr == nullptr)) return DNS_E_INVAL;
  if (xver != 0) return DNS_E_NOSYS;
  if (udpsiz > 0xffff || (xflags & ~DNS_X_DO) != 0 || rcx > 0xff) return DNS_E_PROTOCOL;
  // The option data is at most 255 bytes.
  if (dsz > 255) dsz = 255;
  xb->dnsxb_xver = xver;
  xb->dnsxb_udpsiz = udpsiz;
  xb->dnsxb_rcx = rcx;
  xb->dnsxb_xflags = xflags;
  xb->dnsxb_dptr = dptr;
  xb->dnsxb_dend = dptr != nullptr ? dptr + dsz : nullptr;
  xb->dnsxb_cur = dptr;
  return 0;
}

extern "C" int dns_addxr(dns_xbuild* xb, const dns_xr* xr) {
  if (xb == nullptr || xr == nullptr) return DNS_E_INVAL;
  if (xr->dnsxr_vsz > 0xffff || (xr->dnsxr_vsz != 0 && xr->dnsxr_vptr == nullptr)) return DNS_E_PROTOCOL;
  if (xb->dnsxb_dptr == nullptr || xb->dnsxb_dend - xb->dnsxb_cur < static_cast<long>(DNS_XR_HSZ + xr->dnsxr_vsz))
    return DNS_E_NOBUFS;
  qelsdk_put_u16be(xb->dnsxb_cur + DNS_XR_OPT, static_cast<uint16_t>(xr->dnsxr_opt));
  qelsdk_put_u16be(xb->dnsxb_cur + DNS_XR_VSZ, static_cast<uint16_t>(xr->dnsxr_vsz));
  if (xr->dnsxr_vsz != 0) std::memcpy(xb->dnsxb_cur + DNS_XR_HSZ, xr->dnsxr_vptr, xr->dnsxr_vsz);
  xb->dnsxb_cur += DNS_XR_HSZ + xr->dnsxr_vsz;
  return 0;
}

extern "C" int dns_finxbuild(dns_xbuild* xb, dns_rr* rr) {
  if (xb == nullptr || rr == nullptr) return DNS_E_INVAL;
  rr->dnsrr_dn[0] = 0;
  rr->dnsrr_typ = DNS_T_OPT;
  rr->dnsrr_cls = static_cast<int>(xb->dnsxb_udpsiz);
  rr->dnsrr_ttl = static_cast<int32_t>(xb->dnsxb_rcx << 24 | xb->dnsxb_xver << 16 |
                                       ((xb->dnsxb_xflags & DNS_X_DO) != 0 ? DNS_X_DO : 0u));
  rr->dnsrr_dptr = xb->dnsxb_dptr;
  rr->dnsrr_dend = xb->dnsxb_cur;
  rr->dnsrr_dsz = xb->dnsxb_dptr != nullptr ? static_cast<unsigned>(xb->dnsxb_cur - xb->dnsxb_dptr) : 0;
  return 0;
}
