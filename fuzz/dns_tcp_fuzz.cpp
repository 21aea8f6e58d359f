// Fuzzes the resolver's TCP reply path: the input is the byte stream a
// server writes back on a connection carrying a pending query, cut into
// chunks at points the input chooses. A context is opened once with one TCP
// server, a listening socket of this harness, and queries that may only use
// TCP. Per input the harness accepts the engine's connection, reads its
// length-prefixed request, writes the stream chunk by chunk (the request's
// identifier put into the reply), lets the engine read after every chunk
// and, when the input asks for it, closes its end. A query still pending
// afterwards is cancelled, so every input starts from an empty context.
//
// Input: byte 0 holds the number of cuts (low three bits) and whether the
// server closes its end after the stream (0x08); then one byte per cut, the
// length of each chunk before the rest; then the stream itself (two-byte
// length, reply, and whatever follows).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns.h"
#include "dns_resolv.h"
#include "dns_fuzz_harness.h"

namespace {

using dns_fuzz::Done;
using dns_fuzz::Fail;
using dns_fuzz::OnDone;
using dns_fuzz::ReadEvents;

struct Harness {
  dns_ctx* ctx = nullptr;
  int listener = -1;
};

Harness& Get() {
  static Harness h = [] {
    Harness x;
    dns_sockaddr sa;
    x.listener = dns_fuzz::LoopbackSocket(SOCK_STREAM, &sa);
    x.ctx = dns_fuzz::NewContext();
    if (dns_add_serv_s(x.ctx, &sa) != 1) Fail("server");
    if (dns_add_iface(x.ctx, "127.0.0.1", 1, 2) < 1) Fail("interface");
    if (dns_open(x.ctx) != 0) Fail("open");
    return x;
  }();
  return h;
}

// Hands the engine every event its sockets want, limited to `allow`.
void Events(dns_ctx* ctx, int allow) {
  dns_ios ios[16];
  const int n = dns_sockio(ctx, ios, 16);
  for (int i = 0; i < n && i < 16; ++i) {
    dns_ios e = {ios[i].dnsio_sock, ios[i].dnsio_events & allow};
    if (e.dnsio_events != 0) dns_ioevent(ctx, &e, dns_tv_zero);
  }
}

bool Readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

// Reads exactly n bytes (the engine has written them at once); false when
// the connection ends first.
bool ReadAll(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!Readable(fd, 2000)) return false;
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = Get();
  if (size < 1 || size > 70000) return 0;
  const unsigned ncut = data[0] & 7u;
  const bool close_after = (data[0] & 8u) != 0;
  if (size < 1 + ncut) return 0;
  std::vector<size_t> chunks;
  for (unsigned i = 0; i < ncut; ++i) chunks.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  std::vector<unsigned char> stream(data + 1 + ncut, data + size);
  // The question to ask: the reply's own (behind the length), else a fixed one.
  const dns_fuzz::Question question =
      stream.size() > 2 ? dns_fuzz::QuestionOf(stream.data() + 2, stream.size() - 2)
                        : dns_fuzz::QuestionOf(stream.data(), 0);
  const dnsc_t* qdn = question.dn;
  const int qtyp = question.typ;
  const int qcls = question.cls;
  Done done;
  const int flags = static_cast<int>(DNS_NOEDNS0 | DNS_NO512 | DNS_NOCH);
  dns_qhdl* qh = dns_submit_dn(h.ctx, qdn, qcls, qtyp, flags, nullptr, OnDone, &done);
  if (qh == nullptr) return 0;
  dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  int conn = -1;
  if (done.calls == 0 && Readable(h.listener, 2000)) conn = accept(h.listener, nullptr, nullptr);
  if (conn >= 0) {
    // The engine connects, then writes its request once writable.
    Events(h.ctx, DNS_IO_OUT);
    unsigned char hdr[2];
    unsigned char req[65536];
    if (ReadAll(conn, hdr, 2)) {
      const size_t rlen = static_cast<size_t>(hdr[0]) << 8 | hdr[1];
      if (rlen >= 12 && ReadAll(conn, req, rlen) && stream.size() >= 4) std::memcpy(stream.data() + 2, req, 2);
    }
    size_t at = 0;
    for (size_t k = 0; k <= chunks.size() && at < stream.size() && done.calls == 0; ++k) {
      const size_t want = k < chunks.size() ? chunks[k] : stream.size() - at;
      const size_t n = want < stream.size() - at ? want : stream.size() - at;
      if (send(conn, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      at += n;
      Events(h.ctx, DNS_IO_IN);
    }
    if (close_after && done.calls == 0) {
      shutdown(conn, SHUT_WR);
      Events(h.ctx, DNS_IO_IN | DNS_IO_HUP);
    }
  }
  // A connection that broke leaves its query to the next round of
  // time-outs, which ends it when nothing else is left to ask.
  if (done.calls == 0) dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  if (done.calls == 0) dns_cancel(h.ctx, qh);
  if (done.calls != 1) Fail("a handle was called other than once");
  if (conn >= 0) close(conn);
  // Connections the engine opened again are closed unanswered.
  for (;;) {
    const int extra = accept(h.listener, nullptr, nullptr);
    if (extra < 0) break;
    close(extra);
  }
  dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  Events(h.ctx, DNS_IO_IN | DNS_IO_HUP);
  if (dns_active(h.ctx) != 0) Fail("a query outlived its input");
  return 0;
}
