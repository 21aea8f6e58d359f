// Query objects, the pool of query handles of shared queries, query keys
// (comparison and hash) and the request packet of a query.
#include <cstring>

#include "dns_ctx_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

// With a = 8, 13 becomes 20 / 8 * 8 = 16, while 16 stays 16.
constexpr size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Bytes in front of a query for its recursion or search block.
size_t prefix_size(int32_t flags) {
  // DNS_RCRS wins when both flags are set. dns_query_free repeats this calculation from the
  // query's flags, so these two bits must not change after allocation in a way that alters the
  // size.
  if ((static_cast<uint32_t>(flags) & DNS_RCRS) != 0) return round_up(sizeof(dns_rc), alignof(dns_query));
  if ((static_cast<uint32_t>(flags) & DNS_SRCH) != 0) return round_up(sizeof(dns_srch), alignof(dns_query));
  return 0;
}

// Key order of two server lists: entry by entry, a list that ends first is
// smaller; null equals empty.
int svlist_cmp(const dns_serv* l1, const dns_serv* l2) {
  const dns_serv* a = dns_svlist_first(const_cast<dns_serv*>(l1));
  const dns_serv* b = dns_svlist_first(const_cast<dns_serv*>(l2));
  while (a != nullptr && b != nullptr) {
    // Position matters: the same servers in another order make a different key.
    if (int c = dns_sa_cmp(&a->dnsv_sa, &b->dnsv_sa)) return c;
    a = dns_svlist_next(const_cast<dns_serv*>(l1), const_cast<dns_serv*>(a));
    b = dns_svlist_next(const_cast<dns_serv*>(l2), const_cast<dns_serv*>(b));
  }
  if (a == nullptr && b == nullptr) return 0;
  return a == nullptr ? -1 : 1;
}

constexpr uint32_t kMurmurM = 0x5BD1E995u;
constexpr int kMurmurR = 24;

}  // namespace

// Makes one zeroed block holding the optional prefix, the query and a copy of its name, so a
// single free releases them. Returns null when memory runs out.
extern "C" dns_query* dns_query_new(dns_ctx* ctx, int32_t flags, int qcls, int qtyp, const dnsc_t* qdn) {
  ctx = dns_ctxp(ctx);
  const bool rcrs = (static_cast<uint32_t>(flags) & DNS_RCRS) != 0;
  const bool srch = !rcrs && (static_cast<uint32_t>(flags) & DNS_SRCH) != 0;
  const size_t pre = prefix_size(flags);
  const unsigned dnlen = dns_dnlen(qdn);
  // A search query gets dnsc_srchmax spare bytes, which lets its name grow in place.
  const size_t room = dnlen + (srch ? static_cast<size_t>(ctx->dnsc_srchmax) : 0);
  size_t body = offsetof(dns_query, dnsq_dn) + room;
  // The name starts inside the structure, so a short one could end before the structure does; the
  // block must still cover all of it.
  if (body < sizeof(dns_query)) body = sizeof(dns_query);
  auto* base = static_cast<unsigned char*>(dns_calloc(1, pre + body));
  if (base == nullptr) return nullptr;
  auto* q = reinterpret_cast<dns_query*>(base + pre);
  // Marks the query as not scheduled; a zeroed parent would read as that of a tree root.
  q->dnsq_alink.rb_parent = reinterpret_cast<dns_wsize_t>(&q->dnsq_alink);
  q->dnsq_deadline = dns_tv_zero;
  q->dnsq_flags = flags;
  q->dnsq_typ = static_cast<uint16_t>(qtyp);
  q->dnsq_cls = static_cast<uint16_t>(qcls);
  std::memcpy(q->dnsq_dn, qdn, dnlen);
  q->dnsq_qdn = q->dnsq_dn;
  dns_dl_init(&q->dnsq_requests);
  // A shared query collects handles from the pool in a list, while an unshared one has a single
  // embedded handle that points back to it.
  if ((flags & DNS_SHARED) != 0) {
    dns_dl_init(&q->dnsq_shr.dnsqs_slink);
    dns_dl_init(&q->dnsq_shr.dnsqs_hlist);
    q->dnsq_shr.dnsqs_svlist = nullptr;
  } else {
    q->dnsq_hdl.dnsqh_q = q;
  }
  // dns_query_free walks this list until it is empty, which a zeroed link does not express.
  if (rcrs) dns_dl_init(&dns_query_rc(q)->dnsrc_cnames);
  return q;
}

// Unlinks the query from neither tree nor bucket and returns no pool handles, so callers must do
// that beforehand.
extern "C" void dns_query_free(dns_ctx* /*ctx*/, dns_query* q) {
  if (q == nullptr) return;
  if ((static_cast<uint32_t>(q->dnsq_flags) & DNS_RCRS) != 0) {
    dns_rc* rc = dns_query_rc(q);
    dns_rc_clearns(rc);
    dns_free(rc->dnsrc_ns);
    while (!dns_dl_empty(&rc->dnsrc_cnames)) {
      dns_dlink* l = rc->dnsrc_cnames.next;
      dns_dl_remove(l);
      dns_free(DNS_CONTAINER(l, dns_cn, dnscn_link));
    }
  }
  dns_free(reinterpret_cast<unsigned char*>(q) - prefix_size(q->dnsq_flags));
}

// Keeps the pointer array for reuse and frees only its entries; the zero count prevents a second
// call from freeing them again.
extern "C" void dns_rc_clearns(dns_rc* rc) {
  for (unsigned i = 0; i < rc->dnsrc_nns; ++i) dns_free(rc->dnsrc_ns[i]);
  rc->dnsrc_nns = 0;
}

// ---------------------------------------------------------------------------
// Handle pool

extern "C" int dns_hpool_init(dns_hpool* p) {
  dns_dl_init(&p->dnshl_free);
  p->dnshl_chunks = nullptr;
  p->dnshl_nused = 0;
  return 0;
}

// Frees whole chunks, so handles still in use become invalid too. The pool is then empty and can
// be used again.
extern "C" void dns_hpool_free(dns_hpool* p) {
  dns_chunk* c = p->dnshl_chunks;
  while (c != nullptr) {
    dns_chunk* next = c->next;
    dns_free(c);
    c = next;
  }
  dns_hpool_init(p);
}

extern "C" uint32_t dns_hpool_nused(const dns_hpool* p) { return p->dnshl_nused; }

// The query must be a shared one, since the handle is appended to its dnsqs_hlist. A slot's one
// link serves either the free list or a query's list. Null means a new chunk could not be
// allocated, with the pool unchanged.
extern "C" dns_qhdl* dns_qhdl_new(dns_hpool* p, dns_query* q) {
  if (dns_dl_empty(&p->dnshl_free)) {
    auto* chunk = static_cast<dns_chunk*>(dns_calloc(1, sizeof(dns_chunk) + sizeof(dns_qhslot) * DNS_POOL_CHUNK));
    if (chunk == nullptr) return nullptr;
    chunk->next = p->dnshl_chunks;
    p->dnshl_chunks = chunk;
    auto* slots = reinterpret_cast<dns_qhslot*>(chunk + 1);
    for (int i = 0; i < DNS_POOL_CHUNK; ++i) dns_dl_insert_before(&p->dnshl_free, &slots[i].dnsqhs_link);
  }
  dns_qhslot* s = DNS_CONTAINER(p->dnshl_free.next, dns_qhslot, dnsqhs_link);
  dns_dl_remove(&s->dnsqhs_link);
  std::memset(&s->dnsqhs_h, 0, sizeof s->dnsqhs_h);
  s->dnsqhs_h.dnsqh_q = q;
  dns_dl_insert_before(&q->dnsq_shr.dnsqs_hlist, &s->dnsqhs_link);
  ++p->dnshl_nused;
  return &s->dnsqhs_h;
}

// Accepts only handles from dns_qhdl_new, because it steps back from the handle to its surrounding
// slot. The slot joins the tail of the free list, while new handles are taken from the front.
extern "C" void dns_qhdl_free(dns_hpool* p, dns_qhdl* qh) {
  dns_qhslot* s = DNS_CONTAINER(qh, dns_qhslot, dnsqhs_h);
  dns_dl_remove(&s->dnsqhs_link);
  std::memset(&s->dnsqhs_h, 0, sizeof s->dnsqhs_h);
  dns_dl_insert_before(&p->dnshl_free, &s->dnsqhs_link);
  --p->dnshl_nused;
}

// ---------------------------------------------------------------------------
// Keys

extern "C" int dns_query_cmp(const dnsc_t* qdn1, int qcls1, int qtyp1, int32_t qflags1, const dns_serv* svlist1,
                             const dnsc_t* qdn2, int qcls2, int qtyp2, int32_t qflags2, const dns_serv* svlist2) {
  // Flags outside DNS_QKEY_FLAGS do not keep two queries from being equal.
  const int32_t f1 = static_cast<int32_t>(static_cast<uint32_t>(qflags1) & DNS_QKEY_FLAGS);
  const int32_t f2 = static_cast<int32_t>(static_cast<uint32_t>(qflags2) & DNS_QKEY_FLAGS);
  if (f1 != f2) return f1 < f2 ? -1 : 1;
  if (qcls1 != qcls2) return qcls1 < qcls2 ? -1 : 1;
  if (qtyp1 != qtyp2) return qtyp1 < qtyp2 ? -1 : 1;
  if (int c = dns_dncmp(qdn1, qdn2)) return c;
  return svlist_cmp(svlist1, svlist2);
}

extern "C" uint32_t dns_qkey_murmur(const dnsc_t* key, unsigned len) {
  uint32_t h = len;  // seed 0
  const dnsc_t* p = key;
  unsigned n = len;
  for (; n >= 4; n -= 4, p += 4) {
    // Reading big-endian makes the result independent of the host's byte order.
    uint32_t k = qelsdk_get_u32be(p);
    k *= kMurmurM;
    k ^= k >> kMurmurR;
    k *= kMurmurM;
    h *= kMurmurM;
    h ^= k;
  }
  // One to three bytes remain, placed low byte first: a 6-byte key runs one full round, then mixes
  // in p[1] << 8 and p[0] before the multiplication.
  switch (n) {
    case 3:
      h ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= kMurmurM;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= kMurmurM;
  h ^= h >> 15;
  return h;
}

// Writes the key into the context's own buffer and hashes it, so two calls on one context must not
// overlap. On failure *hash is left unwritten.
extern "C" int dns_query_hash(dns_ctx* ctx, const dnsc_t* qdn, int qcls, int qtyp, int32_t qflags,
                              const dns_serv* svlist, uint32_t* hash) {
  ctx = dns_ctxp(ctx);
  const unsigned dnlen = dns_dnlen(qdn);
  // Two flag bytes, two zeros, class and type make 8; a 13-byte name and two servers bring the
  // total to 8 + 13 + 16 = 37.
  size_t need = 8 + dnlen;
  for (const dns_serv* s = dns_svlist_first(const_cast<dns_serv*>(svlist)); s != nullptr;
       s = dns_svlist_next(const_cast<dns_serv*>(svlist), const_cast<dns_serv*>(s))) {
    // A server's 8-byte entry has room for an IPv4 address only.
    if (!dns_sa_is4(&s->dnsv_sa)) return DNS_E_AFNOSUP;
    need += 8;
  }
  if (need > ctx->dnsc_hbsiz) {
    // The result goes to a local first, so a failed reallocation leaves the old buffer and size
    // usable.
    auto* b = static_cast<dnsc_t*>(dns_realloc(ctx->dnsc_hbuf, need));
    if (b == nullptr) return DNS_E_NOMEM;
    ctx->dnsc_hbuf = b;
    ctx->dnsc_hbsiz = static_cast<uint32_t>(need);
  }
  dnsc_t* k = ctx->dnsc_hbuf;
  const uint32_t f = static_cast<uint32_t>(qflags);
  // Only these flag bits enter the hash: 0xFFFF0000 yields 0xF3 and 0xDE. A bit that dns_query_cmp
  // ignores must not get in, or equal queries would land in different buckets.
  k[0] = static_cast<dnsc_t>((f >> 24) & 0xF3);
  k[1] = static_cast<dnsc_t>((f >> 16) & 0xDE);
  // The buffer is reused, so even unused key bytes have to be written.
  k[2] = k[3] = 0;
  qelsdk_put_u16be(k + 4, static_cast<uint16_t>(qcls));
  qelsdk_put_u16be(k + 6, static_cast<uint16_t>(qtyp));
  std::memcpy(k + 8, qdn, dnlen);
  // Names that differ only in letter case must hash alike.
  dns_dnlw(k + 8);
  dnsc_t* w = k + 8 + dnlen;
  for (const dns_serv* s = dns_svlist_first(const_cast<dns_serv*>(svlist)); s != nullptr;
       s = dns_svlist_next(const_cast<dns_serv*>(svlist), const_cast<dns_serv*>(s))) {
    w[0] = AF_INET & 0xFF;  // the family, low byte first
    w[1] = AF_INET >> 8;
    std::memcpy(w + 2, &s->dnsv_sa.sin.sin_addr, 4);
    std::memcpy(w + 6, &s->dnsv_sa.sin.sin_port, 2);
    w += 8;
  }
  *hash = dns_qkey_murmur(k, static_cast<unsigned>(need));
  return 0;
}

// ---------------------------------------------------------------------------
// Request packets

namespace {
constexpr unsigned kOptLen = 11;  // root owner, type, class, TTL, data length
}

extern "C" unsigned dns_query_pktlen(const dns_ctx* /*ctx*/, const dns_query* q, const dns_request* r) {
  // The 16 is the 12-byte header plus type and class: a 13-byte name needs 29 bytes, or 40 with
  // the OPT record.
  return dns_dnlen(q->dnsq_qdn) + 16 + (r->dnsr_EDNS0 ? kOptLen : 0);
}

// Returns the packet length or DNS_E_NOBUFS. The header is assembled locally and copied last, so
// on failure the header area of pkt is untouched, though bytes behind it may have been written.
extern "C" int dns_query_pkt(const dns_ctx* ctx, const dns_query* q, const dns_request* r, dnsc_t* pkt, unsigned plen) {
  ctx = dns_ctxp(const_cast<dns_ctx*>(ctx));
  // Leaves at least one byte after the header, so the remaining length passed on below cannot
  // wrap.
  if (plen <= DNS_HSIZE) return DNS_E_NOBUFS;
  const uint32_t f = static_cast<uint32_t>(q->dnsq_flags);
  dnsc_t hdr[DNS_HSIZE] = {0};
  qelsdk_put_u16be(hdr + DNS_H_QID, r->dnsr_id);
  if ((f & (DNS_NORD | DNS_RCRS)) == 0) hdr[DNS_H_F1] |= DNS_HF1_RD;
  if ((f & DNS_AAONLY) != 0) hdr[DNS_H_F1] |= DNS_HF1_AA;
  // The opcode sits in bits 3 to 6 of this header byte.
  if ((f & DNS_DCACHE) != 0) hdr[DNS_H_F1] |= static_cast<dnsc_t>(DNS_O_DCACHE << 3);
  qelsdk_put_u16be(hdr + DNS_H_QDCNT, 1);
  dnsc_t* cur = pkt + DNS_HSIZE;
  const dnsc_t* end = pkt + plen;
  const unsigned n = dns_dntodn(q->dnsq_qdn, cur, static_cast<unsigned>(end - cur));
  if (n == 0) return DNS_E_NOBUFS;
  cur += n;
  if (end - cur < 4) return DNS_E_NOBUFS;
  qelsdk_put_u16be(cur, q->dnsq_typ);
  qelsdk_put_u16be(cur + 2, q->dnsq_cls);
  cur += 4;
  if (r->dnsr_EDNS0) {
    if (end - cur < static_cast<ptrdiff_t>(kOptLen)) return DNS_E_NOBUFS;
    cur[0] = 0;
    qelsdk_put_u16be(cur + 1, DNS_T_OPT);
    // In an OPT record the class field carries the UDP payload size the sender accepts.
    qelsdk_put_u16be(cur + 3, static_cast<uint16_t>(ctx->dnsc_udpbuf));
    cur[5] = 0;  // extended response code
    cur[6] = 0;  // version
    // This is the lower half of the TTL field, where EDNS keeps its flags.
    qelsdk_put_u16be(cur + 7, (f & DNS_DO) != 0 ? DNS_X_DO : 0);
    qelsdk_put_u16be(cur + 9, 0);
    cur += kOptLen;
    qelsdk_put_u16be(hdr + DNS_H_ARCNT, 1);
  }
  std::memcpy(pkt, hdr, DNS_HSIZE);
  return static_cast<int>(cur - pkt);
}
