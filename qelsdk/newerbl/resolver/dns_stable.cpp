// The socket table: every UDP socket of a context, bound on the configured
// interfaces on random ports, the ready set a send picks from, the tree of
// sockets in use (by descriptor) and the released sockets waiting to be
// closed. A UDP socket that carried a send leaves the ready set and is
// replaced by a newly opened one while free slots last, so source ports
// keep changing.
#include <cstring>

#include "dns_engine_internal.h"
#include "dns_random_internal.h"

namespace {

// Keeps a fixed array of socket slots per protocol and moves each slot between a free list, the
// tree of active sockets and the released list. sbr_mksock fills a slot with a bound descriptor,
// activate puts it in the tree, and dns_stable_release moves an idle one to the released list. Its
// descriptor stays open there until dns_stable_recycle closes it and returns the slot to its free
// list. The lists share one link per slot, so a slot can be on one list at a time. Opens, closes
// and changes of awaited events go to the context's poll manager callback.
dns_sock* sock_of_alink(dns_rb_node* n) { return n == nullptr ? nullptr : DNS_CONTAINER(n, dns_sock, dnss_alink); }
dns_sock* sock_of_ilink(dns_dlink* l) { return DNS_CONTAINER(l, dns_sock, dnss_ilink); }

// A node whose parent link points at itself is in no tree. The root has a null parent, so the two
// states can't be confused.
bool detached(const dns_sock* s) { return s->dnss_alink.rb_parent == reinterpret_cast<dns_wsize_t>(&s->dnss_alink); }

// The local address is built from the slot's interface and port, so a close has to be reported
// before sbr_closesock clears them.
void report_sock(dns_ctx* ctx, int code, dns_sock* s) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock_sa(s, &lsa);
  dns_dnet d = {s->dnss_sock, &lsa, nullptr, s->dnss_proto, 0, nullptr, 0};
  dns_debug(ctx, nullptr, code, &d);
}

// The callback also gets the address of dnss_upmctx, where it can keep its own per-socket data
// until the slot is closed.
void pm(dns_ctx* ctx, int code, dns_sock* s, int events) {
  if (ctx->dnsc_upmfn == nullptr) return;
  dns_ios ios = {s->dnss_sock, events};
  _dns_upm_manage(ctx, code, &ios, &s->dnss_upmctx);
}

// The descriptor is the tree key, so it must be set before this call and must not change while the
// socket is linked.
void activate(dns_stable* st, dns_sock* s) {
  dns_rb_node** at = &st->dnsst_active.rb_node;
  dns_rb_node* parent = nullptr;
  while (*at != nullptr) {
    parent = *at;
    at = s->dnss_sock < sock_of_alink(*at)->dnss_sock ? &(*at)->rb_left : &(*at)->rb_right;
  }
  s->dnss_alink.rb_parent = reinterpret_cast<dns_wsize_t>(parent);
  s->dnss_alink.rb_left = s->dnss_alink.rb_right = nullptr;
  *at = &s->dnss_alink;
  // The node goes in as a leaf first; the rebalancing may then turn it or its neighbours and
  // change the root.
  dns_rb_insert_color(&s->dnss_alink, &st->dnsst_active);
}

void remove_active(dns_stable* st, dns_sock* s) {
  if (detached(s)) return;
  dns_rb_erase(&s->dnss_alink, &st->dnsst_active);
  // Restoring the self link makes a second removal a harmless no-op, which the close paths rely
  // on.
  s->dnss_alink.rb_parent = reinterpret_cast<dns_wsize_t>(&s->dnss_alink);
}

// Appends to the tail of the released list, so sockets are later closed in the order they were
// released. The descriptor remains valid for poll manager calls made after this.
void inactivate(dns_stable* st, dns_sock* s) {
  remove_active(st, s);
  dns_dl_insert_before(&st->dnsst_rlsd, &s->dnss_ilink);
}

// The quota counts sockets the interface may still open: sbr_mksock takes one and sbr_closesock
// gives it back.
uint32_t& quota(dns_iface* f, dns_proto proto) { return proto == DNS_PT_UDP ? f->dnsif_ludp : f->dnsif_ltcp; }

// Opens slot s on the next interface with quota left, starting at the
// protocol's cursor. 0 or a negative status; DNS_E_TEMPFAIL when the walk
// found no usable interface.
int sbr_mksock(dns_stable* st, dns_sock* s, int rdi) {
  dns_ctx* ctx = st->dnsst_ctx;
  dns_ifqueue* q = st->dnsst_sbr4.dnsbr_ifq;
  if (q == nullptr) return DNS_E_TEMPFAIL;
  dns_iface** cursor = s->dnss_proto == DNS_PT_UDP ? &q->dnsifq_udp : &q->dnsifq_tcp;
  if (q->dnsifq_end == q->dnsifq_ifaces || *cursor >= q->dnsifq_end) return DNS_E_TEMPFAIL;
  dns_iface* f = *cursor;
  for (;;) {
    if (quota(f, s->dnss_proto) > 0) {
      // The port is cleared in a copy, which leaves the interface's configured address as it is.
      // The port kept in the slot is read from this copy after the call.
      dns_sockaddr sa = f->dnsif_sa;
      sa.sin.sin_port = 0;
      const dnsock_t fd = dns_mksock(ctx, s->dnss_proto, &sa);
      if (fd >= 0) {
        s->dnss_sock = fd;
        s->dnss_iface = f;
        s->dnss_port = ntohs(sa.sin.sin_port);
        --quota(f, s->dnss_proto);
        dns_iface* next = *cursor + 1;
        *cursor = next >= q->dnsifq_end ? q->dnsifq_ifaces : next;
        if (s->dnss_proto == DNS_PT_UDP && rdi >= 0) {
          dns_udpsock*& slot = st->dnsst_sbr4.dnsbr_udprd[rdi];
          // The former occupant of the ready slot loses its index, so dns_stable_release can
          // retire it once it is idle. The cast below needs the dns_sock to be the first member of
          // dns_udpsock.
          if (slot != nullptr) slot->dnsus_x.dnsdx_udprdi = -1;
          slot = reinterpret_cast<dns_udpsock*>(s);
          slot->dnsus_x.dnsdx_udprdi = rdi;
        }
        // The socket is added with no events; callers request the ones they want once it is in
        // place.
        pm(ctx, DNS_PM_ADD, s, 0);
        report_sock(ctx, DNS_D_NET_SOCKOPEN, s);
        return 0;
      }
      // Only a temporary failure lets the walk go on to the next interface; another error ends it
      // at once.
      if (fd != DNS_E_TEMPFAIL) return fd;
    }
    ++f;
    if (f >= q->dnsifq_end) f = q->dnsifq_ifaces;
    // Coming back to the cursor means each interface had its one chance, so the loop ends even
    // when all quotas are used up.
    if (f == *cursor) return DNS_E_TEMPFAIL;
  }
}

// Closes the descriptor and resets the slot, but touches neither tree nor lists. The socket must
// be out of the tree already, because its key becomes -1 here.
void sbr_closesock(dns_stable* st, dns_sock* s) {
  dns_ctx* ctx = st->dnsst_ctx;
  if (s->dnss_proto == DNS_PT_UDP) {
    dns_udpx* x = dns_sock_udpx(s);
    if (x->dnsdx_udprdi >= 0) {
      // An emptied ready slot reads as null, so dns_stable_sock can't hand out a closed socket.
      st->dnsst_sbr4.dnsbr_udprd[x->dnsdx_udprdi] = nullptr;
      x->dnsdx_udprdi = -1;
    }
  } else {
    dns_tcp_reset(s);
  }
  // The poll manager hears of the removal while the descriptor is still open, before the system
  // can reuse its number.
  pm(ctx, DNS_PM_DELETE, s, 0);
  s->dnss_upmctx = nullptr;
  dns_closesock(s->dnss_sock);
  s->dnss_sock = -1;
  if (s->dnss_iface != nullptr) ++quota(s->dnss_iface, s->dnss_proto);
  s->dnss_iface = nullptr;
  s->dnss_port = 0;
}

// Takes the ready set's sockets out of use and closes them.
void sbr_cleanup_udprd(dns_stable* st, bool report) {
  dns_sbr& b = st->dnsst_sbr4;
  for (uint32_t i = 0; i < b.dnsbr_nudprd; ++i) {
    dns_udpsock* u = b.dnsbr_udprd[i];
    // Slots are null when dns_stable_init failed before filling them.
    if (u == nullptr) continue;
    dns_sock* s = &u->dnsus_s;
    remove_active(st, s);
    pm(st->dnsst_ctx, DNS_PM_DROP, s, DNS_IO_IN);
    pm(st->dnsst_ctx, DNS_PM_MODIFY, s, 0);
    if (report) report_sock(st->dnsst_ctx, DNS_D_NET_SOCKCLOSE, s);
    sbr_closesock(st, s);
  }
}

// The counts say how many slots of each array were initialised, so a half-built table can be
// freed. With 0 and 0 only the arrays themselves are released.
void free_slots(dns_stable* st, uint32_t nudp_inited, uint32_t ntcp_inited) {
  for (uint32_t i = 0; i < nudp_inited; ++i) dns_udp_destroy(&st->dnsst_udpsock[i]);
  for (uint32_t i = 0; i < ntcp_inited; ++i) dns_tcp_destroy(&st->dnsst_tcpsock[i]);
  dns_free(st->dnsst_udpsock);
  dns_free(st->dnsst_tcpsock);
  dns_free(st->dnsst_sbr4.dnsbr_udprd);
}

bool udp_has_queue(dns_sock* s) { return !dns_dl_empty(&dns_sock_udpx(s)->dnsdx_oqueue); }

}  // namespace

// A slot without an interface gives the IPv4 wildcard address. The port is kept in host order and
// converted here.
extern "C" void dns_sock_sa(const dns_sock* s, dns_sockaddr* sa) {
  std::memset(sa, 0, sizeof *sa);
  if (s->dnss_iface != nullptr) *sa = s->dnss_iface->dnsif_sa;
  sa->sin.sin_family = AF_INET;
  sa->sin.sin_port = htons(static_cast<uint16_t>(s->dnss_port));
}

extern "C" void _dns_upm_manage(dns_ctx* ctx, int code, dns_ios* ios, void** sdata) {
  if (ctx->dnsc_upmfn != nullptr) ctx->dnsc_upmfn(ctx, code, ios, sdata, ctx->dnsc_upmctx);
}

// Leaves an empty tree, self-linked list heads and a null context. Failed initialisation also ends
// here, so the table then counts as closed and dns_stable_destroy has nothing to release.
extern "C" void dns_stable_reset(dns_stable* st) {
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  dns_dl_init(&st->dnsst_rlsd);
  dns_dl_init(&st->dnsst_tcpfree);
  dns_dl_init(&st->dnsst_udpfree);
}

extern "C" int dns_stable_open(const dns_stable* st) { return st->dnsst_nudpsock + st->dnsst_ntcpsock > 0 ? 1 : 0; }

extern "C" int dns_stable_init(dns_stable* st, dns_ctx* ctx) {
  dns_stable_reset(st);
  st->dnsst_ctx = ctx;
  dns_ifqueue* q = &ctx->dnsc_ifq4;
  uint32_t nudp = 0;
  uint32_t ntcp = 0;
  for (dns_iface* f = q->dnsifq_ifaces; f < q->dnsifq_end; ++f) {
    nudp += f->dnsif_ludp;
    ntcp += f->dnsif_ltcp;
  }
  if (q->dnsifq_end == q->dnsifq_ifaces || nudp + ntcp == 0) {
    dns_stable_reset(st);
    return DNS_E_NOIFACE;
  }
  // Without UDP sockets every query goes by TCP; without TCP sockets none
  // does.
  if (nudp == 0) ctx->dnsc_flags |= static_cast<int32_t>(DNS_NO512 | DNS_NOEDNS0);
  if (ntcp == 0) ctx->dnsc_flags |= static_cast<int32_t>(DNS_NOTCP);
  // A quota of 0 counts as 1, which avoids a division by zero. With 256 UDP sockets and a quota of
  // 8, 32 are ready and 224 stay free; with 4 sockets the quotient 0 is raised to 1.
  const uint32_t rz = ctx->dnsc_rzquota != 0 ? ctx->dnsc_rzquota : 1;
  uint32_t nrd = nudp / rz;
  if (nrd == 0 && nudp > 0) nrd = 1;
  dns_udpsock** rd = nullptr;
  if (nrd > 0) {
    rd = static_cast<dns_udpsock**>(dns_calloc(nrd, sizeof(dns_udpsock*)));
    if (rd == nullptr) {
      dns_stable_reset(st);
      return DNS_E_NOMEM;
    }
  }
  st->dnsst_sbr4.dnsbr_ifq = q;
  st->dnsst_sbr4.dnsbr_udprd = rd;
  st->dnsst_sbr4.dnsbr_nudprd = nrd;
  // Local ports come from the CSPRNG through the bind callback; the
  // generators only pick among ready sockets.
  uint32_t seed = 0;
  // If the system's random source fails, a time-based seed takes its place. The second generator
  // is seeded from the first, so the first must be seeded before it.
  if (dns_csprng32(&seed) != 0) {
    dns_mt_tmseed(&st->dnsst_rport);
    seed = dns_mt_rand32(&st->dnsst_rport);
  }
  dns_mt_xkseed(&st->dnsst_rport, seed);
  dns_mt_xkseed(&st->dnsst_rsock, dns_mt_rand32(&st->dnsst_rport));
  if (nudp > 0) {
    st->dnsst_udpsock = static_cast<dns_udpsock*>(dns_calloc(nudp, sizeof(dns_udpsock)));
    if (st->dnsst_udpsock == nullptr) {
      free_slots(st, 0, 0);
      dns_stable_reset(st);
      return DNS_E_NOMEM;
    }
    // The reply table buckets are shared out among the UDP sockets, with at least one for each.
    const uint32_t rtsize = DNS_RTABLE_BUCKETS / nudp != 0 ? DNS_RTABLE_BUCKETS / nudp : 1;
    for (uint32_t i = 0; i < nudp; ++i) {
      const int rc = dns_udp_init(&st->dnsst_udpsock[i], rtsize);
      if (rc != 0) {
        free_slots(st, i, 0);
        dns_stable_reset(st);
        return rc;
      }
    }
  }
  if (ntcp > 0) {
    st->dnsst_tcpsock = static_cast<dns_tcpsock*>(dns_calloc(ntcp, sizeof(dns_tcpsock)));
    if (st->dnsst_tcpsock == nullptr) {
      free_slots(st, nudp, 0);
      dns_stable_reset(st);
      return DNS_E_NOMEM;
    }
    for (uint32_t i = 0; i < ntcp; ++i) {
      const int rc = dns_tcp_init(&st->dnsst_tcpsock[i]);
      if (rc != 0) {
        free_slots(st, nudp, i + 1);
        dns_stable_reset(st);
        return rc;
      }
    }
    for (uint32_t i = 0; i < ntcp; ++i) dns_dl_insert_before(&st->dnsst_tcpfree, &st->dnsst_tcpsock[i].dnsts_s.dnss_ilink);
  }
  st->dnsst_nudpsock = nudp;
  st->dnsst_ntcpsock = ntcp;
  // The poll manager is opened before the first socket is added to it, and closed only after the
  // last one is deleted.
  _dns_upm_manage(ctx, DNS_PM_OPEN, nullptr, nullptr);
  for (uint32_t i = 0; i < nrd; ++i) {
    dns_sock* s = &st->dnsst_udpsock[i].dnsus_s;
    int rc = sbr_mksock(st, s, static_cast<int>(i));
    if (rc != 0) {
      if (rc == DNS_E_PROTONOSUP) rc = DNS_E_FAIL;
      sbr_cleanup_udprd(st, false);
      _dns_upm_manage(ctx, DNS_PM_CLOSE, nullptr, nullptr);
      free_slots(st, nudp, ntcp);
      dns_stable_reset(st);
      return rc;
    }
    activate(st, s);
    pm(ctx, DNS_PM_REQUEST, s, DNS_IO_IN);
    pm(ctx, DNS_PM_MODIFY, s, DNS_IO_IN);
  }
  // The remaining slots hold no descriptor yet; dns_stable_aquire opens them as replacements.
  for (uint32_t i = nrd; i < nudp; ++i) dns_dl_insert_before(&st->dnsst_udpfree, &st->dnsst_udpsock[i].dnsus_s.dnss_ilink);
  return 0;
}

extern "C" void dns_stable_destroy(dns_stable* st) {
  if (st->dnsst_ctx == nullptr) {
    dns_stable_reset(st);
    return;
  }
  // Every live connection is given up first; its slot is then released.
  for (dns_sock* s = dns_stable_first(st); s != nullptr;) {
    // The successor is fetched first, since giving up a connection may take s out of the tree.
    dns_sock* next = dns_stable_next(st, s);
    if (s->dnss_proto == DNS_PT_TCP) dns_tcp_abort(st->dnsst_ctx, s);
    s = next;
  }
  dns_stable_recycle(st);
  sbr_cleanup_udprd(st, true);
  // Any socket still active (requests outstanding) is closed as well.
  while (dns_rb_node* n = dns_rb_first(&st->dnsst_active)) {
    dns_sock* s = sock_of_alink(n);
    remove_active(st, s);
    report_sock(st->dnsst_ctx, DNS_D_NET_SOCKCLOSE, s);
    sbr_closesock(st, s);
  }
  // Tree nodes and list links live inside the slot arrays, so these go only after the sockets are
  // closed.
  free_slots(st, st->dnsst_nudpsock, st->dnsst_ntcpsock);
  _dns_upm_manage(st->dnsst_ctx, DNS_PM_CLOSE, nullptr, nullptr);
  dns_stable_reset(st);
}

// Returns a newly opened TCP socket or a randomly picked ready UDP socket, or null when there is
// none. The TCP socket isn't in the tree until dns_stable_aquire puts it there.
extern "C" dns_sock* dns_stable_sock(dns_stable* st, int af, dns_proto proto) {
  if (af != AF_INET || st->dnsst_sbr4.dnsbr_ifq == nullptr) return nullptr;
  const dns_ifqueue* q = st->dnsst_sbr4.dnsbr_ifq;
  if (q->dnsifq_end == q->dnsifq_ifaces) return nullptr;
  if (proto == DNS_PT_TCP) {
    if (dns_dl_empty(&st->dnsst_tcpfree)) return nullptr;
    dns_sock* s = sock_of_ilink(st->dnsst_tcpfree.next);
    if (sbr_mksock(st, s, -1) != 0) return nullptr;
    // The slot leaves the free list only after the open succeeded, so a failure loses nothing.
    dns_dl_remove(&s->dnss_ilink);
    return s;
  }
  if (proto != DNS_PT_UDP) return nullptr;
  const dns_sbr& b = st->dnsst_sbr4;
  if (b.dnsbr_nudprd == 0) return nullptr;
  dns_udpsock* u = b.dnsbr_udprd[dns_mt_rand32(&st->dnsst_rsock) % b.dnsbr_nudprd];
  return u != nullptr ? &u->dnsus_s : nullptr;
}

extern "C" void dns_stable_aquire(dns_stable* st, dns_sock* s, int ioevt) {
  dns_ctx* ctx = st->dnsst_ctx;
  if (s->dnss_proto == DNS_PT_TCP) {
    const int state = dns_sock_tcpx(s)->dnssx_state;
    if (state == DNS_TCP_CONN) activate(st, s);
    pm(ctx, DNS_PM_MODIFY, s, dns_tcp_iolist(state));
    pm(ctx, DNS_PM_REQUEST, s, ioevt);
    return;
  }
  if (s->dnss_proto != DNS_PT_UDP) return;
  // These events are taken as already awaited. With ioevt DNS_IO_OUT and an empty queue, OUT is
  // requested and the set becomes IN and OUT; with a filled queue nothing is sent. A caller that
  // queues first would therefore get no request for OUT.
  const int needed = DNS_IO_IN | (udp_has_queue(s) ? DNS_IO_OUT : 0);
  const int extra = ioevt & ~needed;
  if (extra != 0) {
    pm(ctx, DNS_PM_REQUEST, s, extra);
    pm(ctx, DNS_PM_MODIFY, s, extra | needed);
  }
  dns_udpx* x = dns_sock_udpx(s);
  // Without a free slot the socket keeps its ready place and can be picked again.
  if (x->dnsdx_udprdi < 0 || dns_dl_empty(&st->dnsst_udpfree)) return;
  dns_sock* n = sock_of_ilink(st->dnsst_udpfree.next);
  // The new socket takes over the ready index. If the open fails, the old one stays in place, as
  // the slot changes only on success.
  if (sbr_mksock(st, n, x->dnsdx_udprdi) != 0) return;
  dns_dl_remove(&n->dnss_ilink);
  activate(st, n);
  pm(ctx, DNS_PM_REQUEST, n, DNS_IO_IN);
  pm(ctx, DNS_PM_MODIFY, n, DNS_IO_IN);
}

extern "C" void dns_stable_release(dns_stable* st, dns_sock* s, int ioevt) {
  if (s->dnss_proto == DNS_PT_TCP) {
    const int state = dns_sock_tcpx(s)->dnssx_state;
    if (state == DNS_TCP_CLOSE || state == DNS_TCP_ABORT) inactivate(st, s);
    pm(st->dnsst_ctx, DNS_PM_DROP, s, ioevt);
    pm(st->dnsst_ctx, DNS_PM_MODIFY, s, dns_tcp_iolist(state) & ~ioevt);
    return;
  }
  if (s->dnss_proto != DNS_PT_UDP) return;
  dns_udpx* x = dns_sock_udpx(s);
  // Queued sends need both directions; outstanding replies or a ready place need input only. A
  // socket with none of these is retired. If OUT is released with an empty queue and three replies
  // due, OUT is dropped and IN remains.
  int needed = 0;
  if (udp_has_queue(s)) {
    needed = DNS_IO_IN | DNS_IO_OUT;
  } else if (dns_rtable_count(&x->dnsdx_rtable) > 0 || x->dnsdx_udprdi >= 0) {
    needed = DNS_IO_IN;
  } else {
    inactivate(st, s);
  }
  if ((ioevt & ~needed) != 0) {
    pm(st->dnsst_ctx, DNS_PM_DROP, s, ioevt & ~needed);
    pm(st->dnsst_ctx, DNS_PM_MODIFY, s, needed);
  }
}

extern "C" void dns_stable_recycle(dns_stable* st) {
  while (!dns_dl_empty(&st->dnsst_rlsd)) {
    dns_sock* s = sock_of_ilink(st->dnsst_rlsd.next);
    dns_dl_remove(&s->dnss_ilink);
    report_sock(st->dnsst_ctx, DNS_D_NET_SOCKCLOSE, s);
    sbr_closesock(st, s);
    // The protocol survives the close and selects the free list the slot returns to.
    dns_dl_insert_before(s->dnss_proto == DNS_PT_UDP ? &st->dnsst_udpfree : &st->dnsst_tcpfree, &s->dnss_ilink);
  }
}

// Skips the released list and puts the slot straight on the TCP free list, so s must be a TCP
// socket that is in neither the tree nor a list.
extern "C" void dns_stable_abort(dns_stable* st, dns_sock* s) {
  sbr_closesock(st, s);
  dns_dl_insert_before(&st->dnsst_tcpfree, &s->dnss_ilink);
}

// Follows the order set up by activate. A released socket is no longer found, even while its
// descriptor is still open.
extern "C" dns_sock* dns_stable_search(dns_stable* st, dnsock_t fd) {
  dns_rb_node* n = st->dnsst_active.rb_node;
  while (n != nullptr) {
    dns_sock* s = sock_of_alink(n);
    if (fd == s->dnss_sock) return s;
    n = fd < s->dnss_sock ? n->rb_left : n->rb_right;
  }
  return nullptr;
}

extern "C" dns_sock* dns_stable_first(dns_stable* st) { return sock_of_alink(dns_rb_first(&st->dnsst_active)); }
extern "C" dns_sock* dns_stable_last(dns_stable* st) { return sock_of_alink(dns_rb_last(&st->dnsst_active)); }
// The socket must still be in the tree, so a loop that may remove it has to step on first.
extern "C" dns_sock* dns_stable_next(dns_stable* /*st*/, dns_sock* s) { return sock_of_alink(dns_rb_next(&s->dnss_alink)); }
extern "C" dns_sock* dns_stable_prev(dns_stable* /*st*/, dns_sock* s) { return sock_of_alink(dns_rb_prev(&s->dnss_alink)); }
