// TCP transport: one request per connection (RFC 1035 section 4.2.2). A
// connection is opened without blocking, the request is written with its
// two-byte length, the length-prefixed reply is read, checked like a UDP
// reply (identifier, question, fit to the request) and the connection is
// shut down. One deadline covers connecting, writing and reading. Every
// failure detaches the request from its query and gives the connection up;
// the engine then decides what the query does.
#include <cstring>

#include "dns_engine_internal.h"
#include "qelsdk_coding.h"

namespace {

// Buffer size of an idle slot.
constexpr uint32_t kIdleBuf = 50;
// Error number reported when a buffer cannot grow (no buffer space).
constexpr int kNoBufs = 105;

// Events each state wants, by state.
constexpr int kIoList[6] = {0, DNS_IO_IN | DNS_IO_OUT | DNS_IO_ERR, DNS_IO_IN | DNS_IO_OUT | DNS_IO_ERR,
                            DNS_IO_IN | DNS_IO_ERR, DNS_IO_IN | DNS_IO_ERR, 0};

// Needs a non-null socket, since its local address and descriptor are read; r may be null, and
// then no remote address is reported. Callers report before they detach, because detaching frees
// r.
void report_net(dns_ctx* ctx, dns_query* q, int code, dns_sock* s, const dns_request* r, int err,
                const dnsc_t* pkt, unsigned len) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock_sa(s, &lsa);
  const dns_sockaddr* rsa = r != nullptr && r->dnsr_serv != nullptr ? &r->dnsr_serv->dnsv_sa : nullptr;
  dns_dnet d = {s->dnss_sock, &lsa, rsa, DNS_PT_TCP, err, pkt, len};
  dns_debug_q(ctx, q, code, &d);
}

void report_pkt(dns_ctx* ctx, dns_query* q, int code, dns_sock* s, const dns_request* r, const dnsc_t* pkt,
                unsigned len, dns_msec rtt) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock_sa(s, &lsa);
  const dns_sockaddr* rsa = r != nullptr && r->dnsr_serv != nullptr ? &r->dnsr_serv->dnsv_sa : nullptr;
  dns_dpkt d = {pkt, len, &lsa, rsa, DNS_PT_TCP, rtt};
  dns_debug_q(ctx, q, code, &d);
}

dns_query* query_of(const dns_tcpx* x) { return x->dnssx_r != nullptr ? x->dnssx_r->dnsr_q : nullptr; }

// Makes the buffer hold need bytes, keeping its contents and positions.
bool ensure_buf(dns_tcpx* x, uint32_t need) {
  // The buffer only grows here, to exactly the size asked for; dns_tcp_reset shrinks it again.
  // Growing may move the block, so both positions are saved as offsets and rebased on the new
  // address. On failure the old buffer, size and positions all stay valid.
  if (need <= x->dnssx_size) return true;
  // An idle slot has no positions yet.
  const size_t cur = x->dnssx_cur != nullptr ? static_cast<size_t>(x->dnssx_cur - x->dnssx_pkt) : 0;
  const size_t end = x->dnssx_end != nullptr ? static_cast<size_t>(x->dnssx_end - x->dnssx_pkt) : 0;
  auto* p = static_cast<dnsc_t*>(dns_realloc(x->dnssx_pkt, need));
  if (p == nullptr) return false;
  x->dnssx_pkt = p;
  x->dnssx_size = need;
  x->dnssx_cur = p + cur;
  x->dnssx_end = p + end;
  return true;
}

// Takes the request off the connection and out of its query (which frees
// it and renews the query's deadline).
void detach(dns_ctx* ctx, dns_tcpx* x) {
  // Both links between connection and request are cut before the request is freed, so neither side
  // keeps a stale pointer. A second call finds dnssx_r null and does nothing. Callers must not use
  // r afterwards.
  dns_request* r = x->dnssx_r;
  x->dnssx_r = nullptr;
  if (r == nullptr) return;
  r->dnsr_s = nullptr;
  if (r->dnsr_q != nullptr) {
    dns_query_rdel(ctx, r->dnsr_q, r);
  } else {
    dns_request_free(&ctx->dnsc_rpool, r);
  }
}

// Gives the connection up: no further reply processing for these events.
void give_up(dns_ctx* ctx, dns_sock* s, int* ioevt, int events) {
  // The events passed in must be the ones held for the current state, normally its kIoList entry,
  // so that what was acquired is released. Setting *ioevt to 0 keeps dns_ioevent from going on to
  // dns_input; callers outside the event path pass null.
  dns_tcpx* x = dns_sock_tcpx(s);
  if (ioevt != nullptr) *ioevt = 0;
  detach(ctx, x);
  x->dnssx_state = DNS_TCP_ABORT;
  dns_stable_release(&ctx->dnsc_stable, s, events);
}

// The error number of a connection that signalled a failure.
int failure_errno(dns_sock* s, int ioevt) {
  // With ERR set, the socket's pending error is fetched; with only IN, a one-byte read brings the
  // error out. That read may consume a byte of data, which does no harm because the callers give
  // the connection up. A plain hang-up or an end of stream yields 0.
  int err = 0;
  if ((ioevt & DNS_IO_ERR) != 0) {
    if (dns_getsockopt(s->dnss_sock, DNS_SO_ERROR, &err) != 0) err = 0;
  } else if ((ioevt & DNS_IO_IN) != 0) {
    unsigned char b;
    int e = 0;
    if (dns_recv(s->dnss_sock, &b, 1, &e) < 0) err = e;
  }
  return err;
}

void count_rcvd_bytes(dns_ctx* ctx, dns_query* q, dnssize_t n) {
  ctx->dnsc_nbrcvd[DNS_PT_TCP] += static_cast<uint64_t>(n);
  if (q != nullptr) q->dnsq_nbrcvd[DNS_PT_TCP] += static_cast<uint32_t>(n);
}

// Builds the length-prefixed request in the buffer; false when the
// connection was given up.
bool build_request(dns_ctx* ctx, dns_sock* s, int* ioevt) {
  dns_tcpx* x = dns_sock_tcpx(s);
  dns_request* r = x->dnssx_r;
  dns_query* q = r->dnsr_q;
  const unsigned len = dns_query_pktlen(ctx, q, r);
  // The length prefix has 16 bits, so a longer request cannot be framed.
  if (len > 65535) {
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_CONN]);
    return false;
  }
  // The two extra bytes are for the prefix: a 48-byte request just fits the idle buffer of 50,
  // while one of 49 needs 51 and makes it grow.
  if (!ensure_buf(x, len + 2)) {
    report_net(ctx, q, DNS_D_NET_SENDFAIL, s, r, kNoBufs, nullptr, 0);
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_CONN]);
    return false;
  }
  qelsdk_put_u16be(x->dnssx_pkt, static_cast<uint16_t>(len));
  // The identifier has to be in r before the packet is built from it, as dns_tcp_recv compares the
  // reply's identifier with this field.
  r->dnsr_id = dns_new_qid(ctx);
  // The prefix is already written from the predicted length, so a packet of another size would
  // break the framing and the connection is given up.
  const int n = dns_query_pkt(ctx, q, r, x->dnssx_pkt + 2, x->dnssx_size - 2);
  if (n < 0 || static_cast<unsigned>(n) != len) {
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_CONN]);
    return false;
  }
  x->dnssx_cur = x->dnssx_pkt;
  x->dnssx_end = x->dnssx_pkt + len + 2;
  x->dnssx_state = DNS_TCP_SEND;
  return true;
}

// Writes what the socket takes; false when the caller should stop.
bool write_request(dns_ctx* ctx, dns_sock* s, int* ioevt) {
  dns_tcpx* x = dns_sock_tcpx(s);
  dns_request* r = x->dnssx_r;
  dns_query* q = r->dnsr_q;
  // Readable input counts as a failure here as well: the server has nothing to answer until the
  // whole request has been written.
  if ((*ioevt & (DNS_IO_IN | DNS_IO_ERR | DNS_IO_HUP)) != 0) {
    report_net(ctx, q, DNS_D_NET_CONNBRK, s, r, failure_errno(s, *ioevt), nullptr, 0);
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_SEND]);
    return false;
  }
  if ((*ioevt & DNS_IO_OUT) == 0) return false;
  // The socket may take only part of the data. The current position moves on by what was taken, so
  // a later OUT event resumes in the middle of the request.
  while (x->dnssx_cur < x->dnssx_end) {
    int err = 0;
    const dnssize_t n = dns_send(s->dnss_sock, x->dnssx_cur, static_cast<size_t>(x->dnssx_end - x->dnssx_cur), &err);
    if (n == DNS_E_AGAIN) {
      *ioevt &= ~DNS_IO_OUT;
      return false;
    }
    if (n < 0) {
      // The reported packet starts behind the two-byte prefix, so the debug callback sees a bare
      // DNS message as it does for UDP.
      report_net(ctx, q, DNS_D_NET_SENDFAIL, s, r, err, x->dnssx_pkt + 2,
                 static_cast<unsigned>(x->dnssx_end - x->dnssx_pkt - 2));
      give_up(ctx, s, ioevt, kIoList[DNS_TCP_SEND]);
      return false;
    }
    x->dnssx_cur += n;
    ctx->dnsc_nbsent[DNS_PT_TCP] += static_cast<uint64_t>(n);
    q->dnsq_nbsent[DNS_PT_TCP] += static_cast<uint32_t>(n);
  }
  report_pkt(ctx, q, DNS_D_PKT_REQ, s, r, x->dnssx_pkt + 2, static_cast<unsigned>(x->dnssx_end - x->dnssx_pkt - 2), 0);
  ++ctx->dnsc_nsent[DNS_PT_TCP];
  ++q->dnsq_nsent[DNS_PT_TCP];
  *ioevt &= ~DNS_IO_OUT;
  // The connecting state acquired IN, OUT and ERR. Dropping OUT leaves just what the receiving
  // state lists, which is what later calls release.
  dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_OUT);
  // The same buffer now takes the reply, beginning with its two-byte prefix. An end at exactly two
  // bytes also means that the reply length is not known yet; dns_tcp_recv tests for that.
  x->dnssx_cur = x->dnssx_pkt;
  x->dnssx_end = x->dnssx_pkt + 2;
  x->dnssx_state = DNS_TCP_RECV;
  return true;
}

// Reads the length prefix; leaves IN set once the body can be read.
void read_prefix(dns_ctx* ctx, dns_sock* s, int* ioevt) {
  dns_tcpx* x = dns_sock_tcpx(s);
  dns_request* r = x->dnssx_r;
  dns_query* q = r->dnsr_q;
  // A hang-up counts as a failure only when nothing is readable. With IN set as well, data that
  // arrived before the hang-up is still read.
  if ((*ioevt & DNS_IO_ERR) != 0 || (*ioevt & (DNS_IO_HUP | DNS_IO_IN)) == DNS_IO_HUP) {
    // Only the ERR bit is passed on, so failure_errno does not read from the stream here.
    report_net(ctx, q, DNS_D_NET_CONNBRK, s, r, failure_errno(s, *ioevt & DNS_IO_ERR), nullptr, 0);
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_RECV]);
    return;
  }
  *ioevt &= ~DNS_IO_OUT;
  if ((*ioevt & DNS_IO_IN) == 0) return;
  // The prefix was decoded by an earlier event. IN stays set, so dns_ioevent calls dns_input to
  // read the rest of the body.
  if (x->dnssx_end > x->dnssx_pkt + 2) return;
  // The two prefix bytes may arrive separately; the position is kept between events.
  while (x->dnssx_cur < x->dnssx_end) {
    int err = 0;
    const dnssize_t n = dns_recv(s->dnss_sock, x->dnssx_cur, static_cast<size_t>(x->dnssx_end - x->dnssx_cur), &err);
    if (n == DNS_E_AGAIN) {
      *ioevt &= ~DNS_IO_IN;
      return;
    }
    // Zero bytes mean that the server closed the stream before sending a full prefix; this is
    // reported with error number 0.
    if (n <= 0) {
      report_net(ctx, q, DNS_D_NET_RECVFAIL, s, r, n < 0 ? err : 0, nullptr, 0);
      give_up(ctx, s, ioevt, kIoList[DNS_TCP_RECV]);
      return;
    }
    x->dnssx_cur += n;
    count_rcvd_bytes(ctx, q, n);
  }
  const uint32_t len = qelsdk_get_u16be(x->dnssx_pkt);
  // An empty message cannot be a reply, and it would leave the end at two bytes, which reads as a
  // prefix still outstanding.
  if (len == 0) {
    report_net(ctx, q, DNS_D_NET_RECVFAIL, s, r, 0, nullptr, 0);
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_RECV]);
    return;
  }
  // Prefix bytes 0x01 0x2C give a length of 300, so 302 bytes are needed. The positions are set
  // only afterwards, because the buffer may have moved.
  if (!ensure_buf(x, len + 2)) {
    report_net(ctx, q, DNS_D_NET_RECVFAIL, s, r, kNoBufs, nullptr, 0);
    give_up(ctx, s, ioevt, kIoList[DNS_TCP_RECV]);
    return;
  }
  x->dnssx_cur = x->dnssx_pkt + 2;
  x->dnssx_end = x->dnssx_pkt + 2 + len;
}

// After a reply was taken: waits for the server's end of the stream.
void drain(dns_ctx* ctx, dns_sock* s, int* ioevt) {
  // One read into the buffer decides, and its contents are discarded. Only a read that would
  // block, without a hang-up, keeps the slot waiting; every other outcome releases it.
  dns_tcpx* x = dns_sock_tcpx(s);
  if ((*ioevt & DNS_IO_ERR) == 0 && (*ioevt & DNS_IO_IN) != 0) {
    int err = 0;
    const dnssize_t n = dns_recv(s->dnss_sock, x->dnssx_pkt, x->dnssx_size, &err);
    if (n == DNS_E_AGAIN && (*ioevt & DNS_IO_HUP) == 0) {
      *ioevt &= ~DNS_IO_IN;
      return;
    }
  }
  // IN and ERR are what close_conn left acquired for the closing state.
  dns_stable_release(&ctx->dnsc_stable, s, kIoList[DNS_TCP_CLOSE]);
  *ioevt = 0;
}

// Shuts the connection down after a reply or on drop; e are the events the
// current state wants.
void close_conn(dns_ctx* ctx, dns_sock* s, int e) {
  dns_tcpx* x = dns_sock_tcpx(s);
  // Query and request are fetched first because the reports below need them, while detach clears
  // the link and frees the request.
  dns_query* q = query_of(x);
  const dns_request* r = x->dnssx_r;
  int err = 0;
  const int rc = dns_shutdown(s->dnss_sock, DNS_SH_BOTH, &err);
  // Not being connected is accepted while receiving: the server may already have torn the
  // connection down. Any other failure, or the same one in another state, gives the connection up.
  if (rc != 0 && !(rc == DNS_E_NOTCONN && x->dnssx_state == DNS_TCP_RECV)) {
    report_net(ctx, q, DNS_D_NET_CONNBRK, s, r, err, nullptr, 0);
    give_up(ctx, s, nullptr, e);
    return;
  }
  report_net(ctx, q, DNS_D_NET_CONNCLOSE, s, r, 0, nullptr, 0);
  detach(ctx, x);
  // Closing from the sending state still holds OUT, which the closing state does not list.
  if ((e & DNS_IO_OUT) != 0) dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_OUT);
  x->dnssx_state = DNS_TCP_CLOSE;
  // With the connection already gone there is no end of stream to wait for, so the remaining
  // events are released now instead of in drain.
  if (rc == DNS_E_NOTCONN) dns_stable_release(&ctx->dnsc_stable, s, kIoList[DNS_TCP_CLOSE]);
}

}  // namespace

extern "C" int dns_tcp_init(dns_tcpsock* t) {
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  dns_sock* s = &t->dnsts_s;
  // A node that is its own parent counts as not linked into a tree, the usual red-black tree
  // convention; the zero left by memset would not say that.
  s->dnss_alink.rb_parent = reinterpret_cast<dns_wsize_t>(&s->dnss_alink);
  dns_dl_init(&s->dnss_ilink);
  // Zero is a valid descriptor, so the cleared field needs an explicit value for no socket.
  s->dnss_sock = -1;
  s->dnss_proto = DNS_PT_TCP;
  dns_tcpx* x = &t->dnsts_x;
  x->dnssx_pkt = static_cast<dnsc_t*>(dns_malloc(kIdleBuf));
  // The size is still 0 at this point, matching the missing buffer.
  if (x->dnssx_pkt == nullptr) return DNS_E_NOMEM;
  x->dnssx_size = kIdleBuf;
  x->dnssx_state = DNS_TCP_IDLE;
  return 0;
}

// Prepares a slot for its next connection and keeps a buffer for it. The request pointer is only
// cleared, not freed, so the request must have been detached before.
extern "C" void dns_tcp_reset(dns_sock* s) {
  dns_tcpx* x = dns_sock_tcpx(s);
  if (x->dnssx_size > kIdleBuf) {
    // When shrinking fails the larger buffer stays in use.
    if (auto* p = static_cast<dnsc_t*>(dns_realloc(x->dnssx_pkt, kIdleBuf))) {
      x->dnssx_pkt = p;
      x->dnssx_size = kIdleBuf;
    }
  }
  x->dnssx_state = DNS_TCP_IDLE;
  x->dnssx_cur = x->dnssx_end = nullptr;
  x->dnssx_r = nullptr;
}

// Frees the buffer only. A request still attached would lose its connection pointer without being
// freed, so it has to be detached first.
extern "C" void dns_tcp_destroy(dns_tcpsock* t) {
  dns_tcpx* x = &t->dnsts_x;
  dns_free(x->dnssx_pkt);
  x->dnssx_pkt = nullptr;
  x->dnssx_size = 0;
  x->dnssx_state = DNS_TCP_IDLE;
  x->dnssx_cur = x->dnssx_end = nullptr;
  x->dnssx_r = nullptr;
}

extern "C" int dns_tcp_iolist(int state) { return state >= 0 && state < 6 ? kIoList[state] : 0; }

extern "C" void dns_tcp_ios(dns_sock* s, dns_ios* ios) {
  ios->dnsio_sock = s->dnss_sock;
  ios->dnsio_events = kIoList[dns_sock_tcpx(s)->dnssx_state];
}

// Returns 0 once the request belongs to q, even if the connection is still being opened. An error
// return means that q was given no request. After an immediate connect the request may already be
// gone again although 0 is returned, since a failure inside dns_tcp_ioevent detaches it.
extern "C" int dns_tcp_send(dns_ctx* ctx, dns_query* q, dns_serv* serv, dns_timeval now) {
  dns_stable* st = &ctx->dnsc_stable;
  dns_sock* s = dns_stable_sock(st, AF_INET, DNS_PT_TCP);
  if (s == nullptr) return DNS_E_TEMPFAIL;
  dns_request* r = dns_request_new(&ctx->dnsc_rpool);
  if (r == nullptr) {
    // No events have been acquired for the slot yet, so it is handed back with an abort and not
    // through give_up.
    dns_stable_abort(st, s);
    return DNS_E_NOMEM;
  }
  r->dnsr_serv = serv;
  r->dnsr_basetm = now;
  report_net(ctx, q, DNS_D_NET_CONNOPEN, s, r, 0, nullptr, 0);
  int err = 0;
  const int rc = dns_connect(s->dnss_sock, &serv->dnsv_sa, &err);
  // DNS_E_AGAIN means that the connect is under way; its outcome arrives later as an event.
  if (rc != 0 && rc != DNS_E_AGAIN) {
    report_net(ctx, q, DNS_D_NET_CONNFAIL, s, r, err, nullptr, 0);
    dns_stable_abort(st, s);
    dns_request_free(&ctx->dnsc_rpool, r);
    return rc;
  }
  dns_tcpx* x = dns_sock_tcpx(s);
  x->dnssx_r = r;
  // Unlike the UDP path, DNS_NO512 and DNS_FORCEDNS0 do not turn EDNS0 on here.
  r->dnsr_EDNS0 = (q->dnsq_flags & (DNS_DO | DNS_DCACHE)) != 0 ? 1 : 0;
  r->dnsr_sent = 1;
  r->dnsr_s = s;
  r->dnsr_try = q->dnsq_try & 0x1FFF;
  // Set once, before connecting has finished, and not extended as the states advance, so a slow
  // connect leaves less time for the reply.
  r->dnsr_deadline = dns_deadline_at(now, ctx->dnsc_ctimeout);
  dns_query_radd(ctx, q, r);
  x->dnssx_state = DNS_TCP_CONN;
  dns_stable_aquire(st, s, kIoList[DNS_TCP_CONN]);
  // The connection is already open, so a writable event is simulated and the request goes out
  // without waiting for the driver.
  if (rc == 0) {
    int ev = DNS_IO_OUT;
    dns_tcp_ioevent(ctx, s, &ev);
  }
  return 0;
}

// Runs the connection as far as the events allow, falling from connecting through sending into
// receiving within one call. On return, IN is left set when a reply body can be read, which is the
// caller's cue for dns_input.
extern "C" void dns_tcp_ioevent(dns_ctx* ctx, dns_sock* s, int* ioevt) {
  dns_tcpx* x = dns_sock_tcpx(s);
  switch (x->dnssx_state) {
    case DNS_TCP_CONN:
      // Nothing can legitimately be readable before a request was sent, so IN is treated like an
      // error or a hang-up.
      if ((*ioevt & (DNS_IO_IN | DNS_IO_ERR | DNS_IO_HUP)) != 0) {
        report_net(ctx, query_of(x), DNS_D_NET_CONNFAIL, s, x->dnssx_r, failure_errno(s, *ioevt), nullptr, 0);
        give_up(ctx, s, ioevt, kIoList[DNS_TCP_CONN]);
        return;
      }
      if ((*ioevt & DNS_IO_OUT) == 0 || !build_request(ctx, s, ioevt)) return;
      [[fallthrough]];
    case DNS_TCP_SEND:
      if (!write_request(ctx, s, ioevt)) return;
      [[fallthrough]];
    case DNS_TCP_RECV:
      read_prefix(ctx, s, ioevt);
      return;
    case DNS_TCP_CLOSE:
      drain(ctx, s, ioevt);
      return;
    case DNS_TCP_IDLE:
    case DNS_TCP_ABORT:
      return;
  }
}

// Returns 0 for an accepted reply, DNS_E_AGAIN while the body is incomplete, DNS_E_NODATA for a
// DCFAIL notice, and otherwise an error after the connection was given up. Query, server and round
// trip are filled in once the body is complete, so they are also set for a reply that is then
// rejected.
extern "C" int dns_tcp_recv(dns_ctx* ctx, dns_sock* s, dns_query** qout, dns_response* rp, dns_serv** servout,
                            dns_msec* rttout, dns_timeval now) {
  *qout = nullptr;
  *servout = nullptr;
  *rttout = -1;
  dns_tcpx* x = dns_sock_tcpx(s);
  // Only a connection whose reply length is known has a body to read.
  if (x->dnssx_state != DNS_TCP_RECV || x->dnssx_r == nullptr || x->dnssx_end <= x->dnssx_pkt + 2)
    return DNS_E_AGAIN;
  dns_request* r = x->dnssx_r;
  dns_query* q = r->dnsr_q;
  while (x->dnssx_cur < x->dnssx_end) {
    int err = 0;
    const dnssize_t n = dns_recv(s->dnss_sock, x->dnssx_cur, static_cast<size_t>(x->dnssx_end - x->dnssx_cur), &err);
    // The position is kept, so the next call continues where this one stopped; the request's
    // deadline keeps running.
    if (n == DNS_E_AGAIN) return DNS_E_AGAIN;
    if (n <= 0) {
      report_net(ctx, q, DNS_D_NET_RECVFAIL, s, r, n < 0 ? err : 0, nullptr, 0);
      give_up(ctx, s, nullptr, kIoList[DNS_TCP_RECV]);
      return n < 0 ? static_cast<int>(n) : DNS_E_FAIL;
    }
    x->dnssx_cur += n;
    count_rcvd_bytes(ctx, q, n);
  }
  const dnsc_t* pkt = x->dnssx_pkt + 2;
  const unsigned len = static_cast<unsigned>(x->dnssx_end - pkt);
  // The base time was taken before connecting, so the round trip includes opening the connection.
  const dns_timeval sent = dns_timeadd_msec_w(r->dnsr_basetm, r->dnsr_adjtm);
  const dns_msec rtt = dns_timecmp_w(r->dnsr_basetm, dns_tv_infinite) == 0 || dns_timecmp_w(now, dns_tv_infinite) == 0
                           ? DNS_MSEC_INF
                           : dns_timediff_msec_w(now, sent);
  dns_serv* serv = r->dnsr_serv;
  *qout = q;
  *servout = serv;
  *rttout = rtt;
  ++ctx->dnsc_nrcvd[DNS_PT_TCP];
  ++q->dnsq_nrcvd[DNS_PT_TCP];
  // The length is tested first so that the flags byte is read only if it exists.
  if (len <= DNS_H_F1 || (pkt[DNS_H_F1] & DNS_HF1_QR) == 0) {
    report_pkt(ctx, nullptr, DNS_D_PKT_NOQR, s, r, pkt, len, -1);
    dns_tcp_abort(ctx, s);
    return DNS_E_PROTOCOL;
  }
  int rc = dns_response_init(ctx, rp, pkt, len);
  if (rc != 0) {
    report_pkt(ctx, nullptr, DNS_D_PKT_RPINV, s, r, pkt, len, -1);
    dns_tcp_abort(ctx, s);
    return rc;
  }
  // A reply without a question never fits.
  if ((rp->dnsrp_flags & DNS_RF_QD) == 0 || rp->dnsrp_id != r->dnsr_id || dns_dnequal(rp->dnsrp_qdn, q->dnsq_qdn) == 0 ||
      rp->dnsrp_qtyp != q->dnsq_typ || rp->dnsrp_qcls != q->dnsq_cls) {
    // Having its own connection is not enough: the identifier and the full question must agree
    // too.
    report_pkt(ctx, nullptr, DNS_D_PKT_RPINV, s, r, pkt, len, -1);
    give_up(ctx, s, nullptr, kIoList[DNS_TCP_RECV]);
    return DNS_E_PROTOCOL;
  }
  rc = dns_response_match(ctx, rp, r);
  if (rc != 0) {
    report_pkt(ctx, q, DNS_D_PKT_RPINV, s, r, pkt, len, rtt);
    // The reply answers this question but does not fit the request, so the server itself is
    // marked. This is done before the abort frees the request.
    serv->dnsv_hskip = 1;
    dns_tcp_abort(ctx, s);
    return DNS_E_PROTOCOL;
  }
  if (rp->dnsrp_opcode == DNS_O_DCACHE && rp->dnsrp_rcode == DNS_R_DCFAIL) {
    report_pkt(ctx, q, DNS_D_PKT_RPDC, s, r, pkt, len, rtt);
    dns_dc_notify(ctx, q);
    // The request stays: the answer may follow on this connection.
    x->dnssx_cur = x->dnssx_pkt;
    // Back to waiting for a prefix: read_prefix will take the next message's length, and until
    // then this function returns DNS_E_AGAIN.
    x->dnssx_end = x->dnssx_pkt + 2;
    return DNS_E_NODATA;
  }
  close_conn(ctx, s, kIoList[DNS_TCP_RECV]);
  return 0;
}

// Ends the request whatever its state, and r is freed on every path. With a socket, the freeing
// goes through the connection's own request pointer, which must therefore be r.
extern "C" void dns_tcp_drop(dns_ctx* ctx, dns_request* r) {
  dns_sock* s = r->dnsr_s;
  if (s == nullptr) {
    if (r->dnsr_q != nullptr) {
      dns_query_rdel(ctx, r->dnsr_q, r);
    } else {
      dns_request_free(&ctx->dnsc_rpool, r);
    }
    return;
  }
  dns_tcpx* x = dns_sock_tcpx(s);
  // There is no established connection to shut down yet, so it is simply given up.
  if (x->dnssx_state == DNS_TCP_CONN) {
    report_net(ctx, r->dnsr_q, DNS_D_NET_CONNABORT, s, r, 0, nullptr, 0);
    give_up(ctx, s, nullptr, kIoList[DNS_TCP_CONN]);
    return;
  }
  close_conn(ctx, s, kIoList[x->dnssx_state]);
}

extern "C" void dns_tcp_abort(dns_ctx* ctx, dns_sock* s) {
  dns_tcpx* x = dns_sock_tcpx(s);
  // Read before the state changes, because the aborted state's entry is 0 and would release
  // nothing.
  const int events = kIoList[x->dnssx_state];
  // In the closing state close_conn has already detached the request.
  if (x->dnssx_state != DNS_TCP_CLOSE) detach(ctx, x);
  x->dnssx_state = DNS_TCP_ABORT;
  dns_stable_release(&ctx->dnsc_stable, s, events);
}
