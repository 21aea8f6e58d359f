// Configured tables of a context: name servers, root servers, local
// interfaces, the search list and the cost zone. Each table is fixed in
// size; a full table refuses further entries with DNS_E_NOBUFS.
#include <cstring>

#include "dns_ctx_internal.h"

namespace {

// A clean IPv4 socket address: family, port and address of `sa`, the rest
// zero, so entries compare and hash by their meaningful bytes only.
dns_sockaddr clean_sa(const dns_sockaddr* sa) {
  dns_sockaddr out;
  std::memset(&out, 0, sizeof out);
  out.sin.sin_family = AF_INET;
  out.sin.sin_port = sa->sin.sin_port;
  out.sin.sin_addr = sa->sin.sin_addr;
  return out;
}

bool text_to_sa(const char* text, dns_sockaddr* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sin.sin_family = AF_INET;
  return dns_pton(AF_INET, text, &sa->sin.sin_addr) == 1;
}

int add_sa(dns_sockaddr* table, int32_t* n, const dns_sockaddr* sa) {
  if (!dns_sa_is4(sa)) return DNS_E_AFNOSUP;
  if (*n >= DNS_MAXSERV) return DNS_E_NOBUFS;
  table[(*n)++] = clean_sa(sa);
  return *n;
}

// Copies whole 16-byte entries while they fit; see dns_get_serv.
int get_table(const dns_sockaddr* table, int n, void* buf, unsigned* size, bool strict) {
  const unsigned need = static_cast<unsigned>(n) * sizeof(dns_sockaddr);
  const unsigned space = buf != nullptr && size != nullptr ? *size : 0;
  if (buf != nullptr) {
    auto* out = static_cast<unsigned char*>(buf);
    for (int i = 0; i < n && (static_cast<unsigned>(i) + 1) * sizeof(dns_sockaddr) <= space; ++i)
      std::memcpy(out + static_cast<size_t>(i) * sizeof(dns_sockaddr), &table[i], sizeof(dns_sockaddr));
  }
  if (size != nullptr) *size = need;
  if ((buf != nullptr || strict) && space < need) return DNS_E_NOBUFS;
  return n;
}

// Opens one socket of `proto` on the interface address and closes it
// again, reporting both to the debug callback: 0, or DNS_E_FAIL.
int probe_iface(dns_ctx* ctx, const dns_sockaddr& addr, dns_proto proto) {
  dns_sockaddr local = addr;
  const dnsock_t sock = dns_mksock(ctx, proto, &local);
  if (sock < 0) return DNS_E_FAIL;
  dns_dnet ev;
  std::memset(&ev, 0, sizeof ev);
  ev.dnsd_sock = sock;
  ev.dnsd_lsa = &local;
  ev.dnsd_proto = proto;
  dns_debug(ctx, nullptr, DNS_D_NET_SOCKOPEN, &ev);
  dns_closesock(sock);
  dns_debug(ctx, nullptr, DNS_D_NET_SOCKCLOSE, &ev);
  return 0;
}

}  // namespace

extern "C" int dns_sa_cmp(const dns_sockaddr* a, const dns_sockaddr* b) {
  // Port and address are both in network order, so comparing their bytes
  // orders them numerically.
  const int c = std::memcmp(&a->sin.sin_port, &b->sin.sin_port, sizeof a->sin.sin_port);
  if (c != 0) return c;
  return std::memcmp(&a->sin.sin_addr, &b->sin.sin_addr, sizeof a->sin.sin_addr);
}

extern "C" int dns_add_serv(dns_ctx* ctx, const char* text) {
  ctx = dns_ctxp(ctx);
  if (text == nullptr) return dns_add_serv_s(ctx, nullptr);
  dns_sockaddr sa;
  if (!text_to_sa(text, &sa)) return DNS_E_INVAL;
  return dns_add_serv_s(ctx, &sa);
}

extern "C" int dns_add_serv_s(dns_ctx* ctx, const dns_sockaddr* sa) {
  ctx = dns_ctxp(ctx);
  if (sa == nullptr) {
    ctx->dnsc_nserv = ctx->dnsc_servi = 0;
    return 0;
  }
  return add_sa(ctx->dnsc_serv, &ctx->dnsc_nserv, sa);
}

extern "C" int dns_add_root(dns_ctx* ctx, const char* text) {
  ctx = dns_ctxp(ctx);
  if (text == nullptr) return dns_add_root_s(ctx, nullptr);
  dns_sockaddr sa;
  if (!text_to_sa(text, &sa)) return DNS_E_INVAL;
  return dns_add_root_s(ctx, &sa);
}

extern "C" int dns_add_root_s(dns_ctx* ctx, const dns_sockaddr* sa) {
  ctx = dns_ctxp(ctx);
  if (sa == nullptr) {
    ctx->dnsc_nroot = ctx->dnsc_rooti = 0;
    return 0;
  }
  return add_sa(ctx->dnsc_root, &ctx->dnsc_nroot, sa);
}

extern "C" int dns_add_iface(dns_ctx* ctx, const char* text, unsigned nudp, unsigned ntcp) {
  ctx = dns_ctxp(ctx);
  if (text == nullptr) return dns_add_iface_s(ctx, nullptr, nudp, ntcp);
  dns_sockaddr sa;
  if (!text_to_sa(text, &sa)) return DNS_E_INVAL;
  return dns_add_iface_s(ctx, &sa, nudp, ntcp);
}

extern "C" int dns_add_iface_s(dns_ctx* ctx, const dns_sockaddr* sa, unsigned nudp, unsigned ntcp) {
  ctx = dns_ctxp(ctx);
  dns_ifqueue& q = ctx->dnsc_ifq4;
  if (sa == nullptr) {
    q.dnsifq_end = q.dnsifq_udp = q.dnsifq_tcp = q.dnsifq_ifaces;
    return 0;
  }
  if (!dns_sa_is4(sa)) return DNS_E_AFNOSUP;
  dns_sockaddr addr = clean_sa(sa);
  addr.sin.sin_port = 0;
  if (nudp != 0 && probe_iface(ctx, addr, DNS_PT_UDP) != 0) return DNS_E_FAIL;
  if (ntcp != 0 && probe_iface(ctx, addr, DNS_PT_TCP) != 0) return DNS_E_FAIL;
  if (q.dnsifq_end >= q.dnsifq_ifaces + DNS_MAXIFACE) return DNS_E_NOBUFS;
  q.dnsifq_end->dnsif_sa = addr;
  q.dnsifq_end->dnsif_ludp = nudp;
  q.dnsifq_end->dnsif_ltcp = ntcp;
  ++q.dnsifq_end;
  return static_cast<int>(q.dnsifq_end - q.dnsifq_ifaces);
}

extern "C" int dns_get_serv(dns_ctx* ctx, void* buf, unsigned* size) {
  ctx = dns_ctxp(ctx);
  return get_table(ctx->dnsc_serv, ctx->dnsc_nserv, buf, size, false);
}

extern "C" int dns_get_root(dns_ctx* ctx, void* buf, unsigned* size) {
  ctx = dns_ctxp(ctx);
  return get_table(ctx->dnsc_root, ctx->dnsc_nroot, buf, size, false);
}

extern "C" int dns_get_iface(dns_ctx* ctx, void* buf, unsigned* size) {
  ctx = dns_ctxp(ctx);
  const dns_ifqueue& q = ctx->dnsc_ifq4;
  dns_sockaddr addrs[DNS_MAXIFACE];
  const int n = static_cast<int>(q.dnsifq_end - q.dnsifq_ifaces);
  for (int i = 0; i < n; ++i) addrs[i] = q.dnsifq_ifaces[i].dnsif_sa;
  return get_table(addrs, n, buf, size, true);
}

extern "C" int dns_get_ifcap(dns_ctx* ctx, const dns_sockaddr* sa, unsigned* nudp, unsigned* ntcp) {
  ctx = dns_ctxp(ctx);
  if (!dns_sa_is4(sa)) return DNS_E_AFNOSUP;
  const dns_ifqueue& q = ctx->dnsc_ifq4;
  for (const dns_iface* i = q.dnsifq_ifaces; i < q.dnsifq_end; ++i) {
    if (i->dnsif_sa.sin.sin_addr.s_addr != sa->sin.sin_addr.s_addr) continue;
    if (nudp != nullptr) *nudp = i->dnsif_ludp;
    if (ntcp != nullptr) *ntcp = i->dnsif_ltcp;
    return 1;
  }
  return 0;
}

extern "C" int dns_add_srch(dns_ctx* ctx, const char* text) {
  ctx = dns_ctxp(ctx);
  if (text == nullptr) {
    std::memset(ctx->dnsc_srchbuf, 0, sizeof ctx->dnsc_srchbuf);
    ctx->dnsc_srchend = ctx->dnsc_srchbuf;
    ctx->dnsc_srchmax = 0;
    return 0;
  }
  dnsc_t dn[DNS_MAXDN];
  const int n = dns_ptodn(text, 0, dn, sizeof dn, nullptr);
  if (n <= 0) return DNS_E_INVAL;
  // The last byte of the buffer stays free: a zero byte always follows the
  // last name.
  const size_t used = static_cast<size_t>(ctx->dnsc_srchend - ctx->dnsc_srchbuf);
  if (used + static_cast<size_t>(n) > sizeof ctx->dnsc_srchbuf - 1) return DNS_E_INVAL;
  std::memcpy(ctx->dnsc_srchend, dn, static_cast<size_t>(n));
  ctx->dnsc_srchend += n;
  *ctx->dnsc_srchend = 0;
  if (n > ctx->dnsc_srchmax) ctx->dnsc_srchmax = n;
  return 0;
}

extern "C" int dns_set_cost_zone(dns_ctx* ctx, const char* text) {
  ctx = dns_ctxp(ctx);
  dns_free(ctx->dnsc_costdn);
  ctx->dnsc_costdn = nullptr;
  if (text == nullptr) return 0;
  dnsc_t dn[DNS_MAXDN];
  const int n = dns_ptodn(text, 0, dn, sizeof dn, nullptr);
  if (n <= 0) return DNS_E_INVAL;
  // The wire form of a text name is at most two bytes longer than the text.
  const size_t cap = std::strlen(text) + 2;
  auto* zone = static_cast<dnsc_t*>(dns_malloc(cap > static_cast<size_t>(n) ? cap : static_cast<size_t>(n)));
  if (zone == nullptr) return DNS_E_NOMEM;
  std::memcpy(zone, dn, static_cast<size_t>(n));
  ctx->dnsc_costdn = zone;
  return 0;
}
