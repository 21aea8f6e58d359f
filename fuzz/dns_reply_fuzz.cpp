// Fuzzes the resolver's reply path: the input is the reply a server sends
// to a pending query. A context is opened once with one server, a local UDP
// socket of this harness. Per input, a query is submitted for the input's
// own question when it has one (so replies reach classification, caching
// and answer preparation), the engine sends its request, the harness reads
// it, puts the request's identifier into the input's first two bytes and
// sends the input back from the server's address; the engine then reads
// whatever arrived. A query still pending afterwards is cancelled, so every
// input starts from an empty context. Replies are cached in two in-memory
// caches, one for answers and one for name servers.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns.h"
#include "dns_cache.h"
#include "dns_resolv.h"
#include "dns_fuzz_harness.h"

namespace {

using dns_fuzz::Done;
using dns_fuzz::Fail;
using dns_fuzz::OnDone;
using dns_fuzz::ReadEvents;

struct Harness {
  dns_ctx* ctx = nullptr;
  int server = -1;
  dns_cache* answers = nullptr;
  dns_cache* referrals = nullptr;
};

Harness& Get() {
  static Harness h = [] {
    Harness x;
    dns_sockaddr sa;
    x.server = dns_fuzz::LoopbackSocket(SOCK_DGRAM, &sa);
    x.ctx = dns_fuzz::NewContext();
    if (dns_add_serv_s(x.ctx, &sa) != 1) Fail("server");
    x.answers = dns_cache_init(1 << 20);
    x.referrals = dns_cache_init(1 << 20);
    if (x.answers == nullptr || x.referrals == nullptr) Fail("caches");
    dns_set_cache(x.ctx, DNS_CU_ANS, dns_cache_cacher(x.answers));
    dns_set_cache(x.ctx, DNS_CU_REF, dns_cache_cacher(x.referrals));
    if (dns_open(x.ctx) != 0) Fail("open");
    return x;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = Get();
  if (size > 65000) return 0;
  // The question to ask: the reply's own, else a fixed one.
  const dns_fuzz::Question question = dns_fuzz::QuestionOf(data, size);
  const dnsc_t* qdn = question.dn;
  const int qtyp = question.typ;
  const int qcls = question.cls;
  // A reply with additional records is answered to an EDNS0 request (so an
  // OPT record in it fits); the otherwise unused Z bit asks for DNSSEC.
  int flags = size > 11 && data[11] != 0 ? static_cast<int>(DNS_FORCEDNS0) : 0;
  if (size > 3 && (data[3] & 0x40) != 0) flags |= static_cast<int>(DNS_DO);
  Done done;
  dns_qhdl* qh = dns_submit_dn(h.ctx, qdn, qcls, qtyp, flags | static_cast<int>(DNS_NOCH), nullptr, OnDone, &done);
  if (qh == nullptr) return 0;
  dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  dns_fuzz::AnswerWithInput(h.ctx, h.server, qh, done, data, size);
  // Nothing of the query may be left behind.
  unsigned char junk[4096];
  while (recv(h.server, junk, sizeof junk, 0) > 0) {
  }
  dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  if (dns_active(h.ctx) != 0) Fail("a query outlived its input");
  return 0;
}
