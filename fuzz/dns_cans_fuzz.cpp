// Fuzzes answers served from the answer cache: the input is a server's
// reply to a pending query, as for the reply harness, but the context keeps
// fresh answer and referral caches (negative and expired answers allowed).
// Whatever the reply left in the cache is then asked for again as a
// cache-only query, and once more with the typed parser of the question's
// type, so the response packet rebuilt from cached records goes through
// answer preparation and the parsers. Every query must be answered exactly
// once and nothing may be left behind.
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
#include "dns_rr.h"

namespace {

using dns_fuzz::Done;
using dns_fuzz::Fail;
using dns_fuzz::OnDone;
using dns_fuzz::ReadEvents;

struct Harness {
  dns_ctx* ctx = nullptr;
  int server = -1;
};

Harness& Get() {
  static Harness h = [] {
    Harness x;
    dns_sockaddr sa;
    x.server = dns_fuzz::LoopbackSocket(SOCK_DGRAM, &sa);
    x.ctx = dns_fuzz::NewContext();
    if (dns_add_serv_s(x.ctx, &sa) != 1) Fail("server");
    if (dns_open(x.ctx) != 0) Fail("open");
    return x;
  }();
  return h;
}

void OnTyped(dns_ctx*, dns_qhdl*, void*, unsigned, void* data) { ++static_cast<Done*>(data)->calls; }

dns_parse_fn* ParserOf(int typ) {
  switch (typ) {
    case DNS_T_A: return dns_parse_a4;
    case DNS_T_AAAA: return dns_parse_a6;
    case DNS_T_PTR: return dns_parse_ptr;
    case DNS_T_NS: return dns_parse_ns;
    case DNS_T_CNAME: return dns_parse_cname;
    case DNS_T_MX: return dns_parse_mx;
    case DNS_T_TXT: return dns_parse_txt;
    case DNS_T_SRV: return dns_parse_srv;
    case DNS_T_NAPTR: return dns_parse_naptr;
    case DNS_T_SOA: return dns_parse_soa;
    default: return dns_parse_pkt;
  }
}

// A cache-only query for the question, answered at once from the cache or
// not at all.
void AskCached(Harness& h, const dnsc_t* qdn, int qcls, int qtyp, int flags, dns_parse_fn* parse, dns_query_fn* cb) {
  Done done;
  dns_qhdl* qh = dns_submit_dn(h.ctx, qdn, qcls, qtyp, flags | static_cast<int>(DNS_CHONLY), parse, cb, &done);
  if (qh == nullptr) return;
  dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  if (done.calls != 1) Fail("a cache-only query was not answered exactly once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = Get();
  if (size > 65000) return 0;
  const dns_fuzz::Question question = dns_fuzz::QuestionOf(data, size);
  const dnsc_t* qdn = question.dn;
  const int qtyp = question.typ;
  const int qcls = question.cls;
  dns_cache* answers = dns_cache_init(1 << 18);
  dns_cache* referrals = dns_cache_init(1 << 18);
  if (answers == nullptr || referrals == nullptr) Fail("caches");
  const int cflags = DNS_CR_NCACHE | DNS_CR_EXPIRED;
  dns_cacher_setopt(dns_cache_cacher(answers), DNS_CROPT_FLAGS, &cflags, sizeof cflags);
  dns_set_cache(h.ctx, DNS_CU_ANS, dns_cache_cacher(answers));
  dns_set_cache(h.ctx, DNS_CU_REF, dns_cache_cacher(referrals));
  // The Z bit of the input asks for DNSSEC records, as in the reply harness.
  const int flags = size > 3 && (data[3] & 0x40) != 0 ? static_cast<int>(DNS_DO) : 0;
  Done done;
  dns_qhdl* qh = dns_submit_dn(h.ctx, qdn, qcls, qtyp, flags | static_cast<int>(DNS_FORCEDNS0), nullptr, OnDone, &done);
  if (qh != nullptr) {
    dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
    dns_fuzz::AnswerWithInput(h.ctx, h.server, qh, done, data, size);
    // What the reply left in the cache, as the caller gets it.
    AskCached(h, qdn, qcls, qtyp, 0, nullptr, OnDone);
    AskCached(h, qdn, qcls, qtyp, 0, ParserOf(qtyp), OnTyped);
  }
  unsigned char junk[4096];
  while (recv(h.server, junk, sizeof junk, 0) > 0) {
  }
  dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
  if (dns_active(h.ctx) != 0) Fail("a query outlived its input");
  dns_set_cache(h.ctx, DNS_CU_ANS | DNS_CU_REF, nullptr);
  dns_cache_destroy(answers);
  dns_cache_destroy(referrals);
  return 0;
}
