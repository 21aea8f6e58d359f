// Pieces the resolver harnesses share: a loopback socket that stands for
// the server, a fresh context, the completion callback (which walks the
// answer packet as far as its own sections go) and one round of reading
// whatever the context's sockets have.
#ifndef ORLINDE_FUZZ_DNS_FUZZ_HARNESS_H_
#define ORLINDE_FUZZ_DNS_FUZZ_HARNESS_H_

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns.h"
#include "dns_resolv.h"

namespace dns_fuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A non-blocking socket of `type` (SOCK_DGRAM, or SOCK_STREAM listening)
// on a free port of 127.0.0.1, whose address goes to *sa.
inline int LoopbackSocket(int type, dns_sockaddr* sa) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK, 0);
  std::memset(sa, 0, sizeof *sa);
  sa->sin.sin_family = AF_INET;
  sa->sin.sin_addr.s_addr = htonl(0x7F000001u);
  socklen_t len = sizeof sa->sin;
  if (fd < 0 || bind(fd, &sa->sa, len) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0) || getsockname(fd, &sa->sa, &len) != 0) {
    Fail("server socket");
  }
  return fd;
}

// A new context with its settings reset and one try per query: the
// harness decides when a query ends.
inline dns_ctx* NewContext() {
  dns_ctx* ctx = dns_new(nullptr);
  if (ctx == nullptr) Fail("context");
  dns_reset(ctx);
  uint32_t one = 1;
  dns_set_opt(ctx, DNS_OPT_NTRIES, &one, 4);
  return ctx;
}

// The question a reply packet carries, else "a.test" IN A: a harness asks
// the reply's own question so that replies reach classification, caching
// and answer preparation.
struct Question {
  dnsc_t dn[DNS_MAXDN];
  int typ = DNS_T_A;
  int cls = DNS_C_IN;
};

inline Question QuestionOf(const dnsc_t* pkt, size_t size) {
  Question q;
  std::memcpy(q.dn, "\1a\4test", 8);
  if (size > 12) {
    const dnsc_t* cur = pkt + 12;
    dns_rr rr;
    if (dns_getrr(pkt, &cur, pkt + size, DNS_S_QD, &rr) == 0 && rr.dnsrr_cls != 0 &&
        rr.dnsrr_typ != 0) {
      std::memcpy(q.dn, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
      q.typ = rr.dnsrr_typ;
      q.cls = rr.dnsrr_cls;
    }
  }
  return q;
}

struct Done {
  int calls = 0;
};

inline void OnDone(dns_ctx*, dns_qhdl*, void* result, unsigned size, void* data) {
  auto* d = static_cast<Done*>(data);
  ++d->calls;
  if (result != nullptr) {
    const auto* p = static_cast<const dnsc_t*>(result);
    dns_parse ps;
    if (dns_initparse(&ps, p, p + size, nullptr) == 0 && dns_rewind(&ps) == 0) {
      dns_rr rr;
      while (dns_nextrr(&ps, &rr) > 0) {
      }
    }
  }
}

inline void ReadEvents(dns_ctx* ctx) {
  dns_ios ios[32];
  const int n = dns_sockio(ctx, ios, 32);
  for (int i = 0; i < n && i < 32; ++i) {
    dns_ios e = {ios[i].dnsio_sock, DNS_IO_IN | DNS_IO_OUT};
    dns_ioevent(ctx, &e, dns_tv_zero);
  }
}

// Answers each request the context sends to the UDP server `server` with
// the input (its first two bytes replaced by the request's identifier), and
// lets the context read it, until the query is done; a reply that makes the
// engine ask again (truncation, EDNS0 refused) is answered again, four
// times at most. A query still pending is then cancelled, and the handle
// must have been called exactly once.
inline void AnswerWithInput(dns_ctx* ctx, int server, dns_qhdl* qh, const Done& done,
                            const uint8_t* data, size_t size) {
  for (int round = 0; round < 4 && done.calls == 0; ++round) {
    unsigned char req[4096];
    dns_sockaddr from;
    socklen_t flen = sizeof from.sin;
    const ssize_t n = recvfrom(server, req, sizeof req, 0, &from.sa, &flen);
    if (n < 12) break;
    std::vector<unsigned char> reply(data, data + size);
    if (size >= 2) std::memcpy(reply.data(), req, 2);
    sendto(server, reply.data(), size, 0, &from.sa, flen);
    ReadEvents(ctx);
  }
  if (done.calls == 0) dns_cancel(ctx, qh);
  if (done.calls != 1) Fail("a handle was called other than once");
}

}  // namespace dns_fuzz

#endif  // ORLINDE_FUZZ_DNS_FUZZ_HARNESS_H_
