// Fuzzes iterative resolution with hostile authoritative servers: the
// harness's UDP socket on 127.0.0.1 is the context's only root, and every
// request the engine sends (the query's own and those of its child address
// queries) is answered with a reply the input describes: response code,
// flags, and records whose owners and targets are drawn from the asked
// name, its ancestors and a few fixed names, so that referrals, glue inside
// and outside the zone, alias chains and loops, SOA records and malformed
// address records and names all occur. Every address the replies carry is 127.0.0.1
// (so the engine never sends anywhere else), or a malformed one. The query
// must complete exactly once, and nothing may be left running once the
// input is used up and every further request is refused.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
};

Harness& Get() {
  static Harness h = [] {
    Harness x;
    dns_sockaddr sa;
    x.server = dns_fuzz::LoopbackSocket(SOCK_DGRAM, &sa);
    x.ctx = dns_fuzz::NewContext();
    if (dns_add_root(x.ctx, "127.0.0.1") != 1) Fail("root");
    uint32_t port = ntohs(sa.sin.sin_port);
    uint32_t loop = 40;
    dns_set_opt(x.ctx, DNS_OPT_PORT, &port, 4);
    dns_set_opt(x.ctx, DNS_OPT_MAXLOOP, &loop, 4);
    if (dns_open(x.ctx) != 0) Fail("open");
    return x;
  }();
  return h;
}

// Reads the input front to back; zeros once it is used up.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  bool Empty() const { return n == 0; }
};

void PutName(std::string* out, const dnsc_t* dn) { out->append(reinterpret_cast<const char*>(dn), dns_dnlen(dn)); }

void Put16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// The names records may use: the asked name, its ancestors, fixed ones.
std::vector<std::string> NamePool(const dnsc_t* qdn) {
  std::vector<std::string> pool;
  for (const dnsc_t* s = qdn; s != nullptr; s = dns_dnnextlabel(s))
    pool.emplace_back(reinterpret_cast<const char*>(s), dns_dnlen(s));
  for (const char* text : {"ns.test.", "ns.sub.test.", "c.test.", "d.sub.test.", "ns.evil.", "evil.", "a.test."}) {
    dnsc_t dn[DNS_MAXDN];
    if (dns_ptodn(text, 0, dn, sizeof dn, nullptr) > 0) pool.emplace_back(reinterpret_cast<const char*>(dn), dns_dnlen(dn));
  }
  return pool;
}

// One record whose shape the input chooses.
void PutRecord(Input* in, const std::vector<std::string>& pool, std::string* out) {
  const std::string& owner = pool[in->Byte() % pool.size()];
  const std::string& target = pool[in->Byte() % pool.size()];
  static constexpr int kTypes[] = {DNS_T_A, DNS_T_CNAME, DNS_T_NS, DNS_T_SOA, DNS_T_MX, DNS_T_TXT, DNS_T_A, DNS_T_NS};
  const uint8_t t = in->Byte();
  const int typ = kTypes[t % 8];
  out->append(owner);
  Put16(out, static_cast<unsigned>(typ));
  Put16(out, (t & 0x80) != 0 ? DNS_C_CH : DNS_C_IN);
  Put32(out, in->Byte() * 60u);
  std::string rdata;
  switch (typ) {
    case DNS_T_A:
      rdata = std::string("\x7f\x00\x00\x01", 4);
      // Now and then an address of the wrong length.
      if ((t & 0x40) != 0) rdata.resize(3 + (t & 0x20 ? 2 : 0), '\x01');
      break;
    case DNS_T_CNAME:
    case DNS_T_NS:
      // Now and then a name whose label runs past the data.
      rdata = (t & 0x40) != 0 ? std::string("\x09" "bad", 4) : target;
      break;
    case DNS_T_MX:
      Put16(&rdata, 10);
      rdata += target;
      break;
    case DNS_T_SOA:
      rdata = target + target;
      for (int i = 0; i < 5; ++i) Put32(&rdata, 60);
      break;
    default:
      rdata = std::string("\x03txt", 4);
      break;
  }
  Put16(out, static_cast<unsigned>(rdata.size()));
  *out += rdata;
}

// The reply to the request `req` (n bytes) that the input describes, or
// with the input used up, REFUSED.
std::string Reply(Input* in, const unsigned char* req, size_t n) {
  std::string out;
  const unsigned char* cur = req + 12;
  dns_rr q;
  if (n < 12 || dns_getrr(req, &cur, req + n, DNS_S_QD, &q) != 0) return out;
  const bool refuse = in->Empty();
  const uint8_t f = in->Byte();
  static constexpr unsigned kRcodes[] = {0, 0, 0, 0, 3, 3, 2, 5};
  const unsigned rcode = refuse ? 5u : kRcodes[f & 7];
  out.append(reinterpret_cast<const char*>(req), 2);
  out.push_back(static_cast<char>(0x80 | ((f & 0x08) != 0 ? 0x04 : 0)));
  out.push_back(static_cast<char>(rcode));
  const unsigned an = refuse ? 0 : in->Byte() % 4, ns = refuse ? 0 : in->Byte() % 4, ar = refuse ? 0 : in->Byte() % 4;
  Put16(&out, 1);
  Put16(&out, an);
  Put16(&out, ns);
  Put16(&out, ar);
  PutName(&out, q.dnsrr_dn);
  Put16(&out, static_cast<unsigned>(q.dnsrr_typ));
  Put16(&out, static_cast<unsigned>(q.dnsrr_cls));
  const std::vector<std::string> pool = NamePool(q.dnsrr_dn);
  for (unsigned i = 0; i < an + ns + ar; ++i) PutRecord(in, pool, &out);
  return out;
}

// Answers every request waiting at the server; false when there was none.
bool Serve(Harness& h, Input* in) {
  bool any = false;
  for (;;) {
    unsigned char req[4096];
    dns_sockaddr from;
    socklen_t flen = sizeof from.sin;
    const ssize_t n = recvfrom(h.server, req, sizeof req, 0, &from.sa, &flen);
    if (n < 0) return any;
    any = true;
    const std::string reply = Reply(in, req, static_cast<size_t>(n));
    if (!reply.empty()) sendto(h.server, reply.data(), reply.size(), 0, &from.sa, flen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = Get();
  if (size > 4096) return 0;
  Input in{data, size};
  static constexpr const char* kNames[] = {"www.sub.test.", "a.test.", "x.y.z.test.", "test."};
  static constexpr int kTypes[] = {DNS_T_A, DNS_T_MX, DNS_T_TXT, DNS_T_A};
  const uint8_t pick = in.Byte();
  // Fresh caches per input (so every run of an input behaves the same):
  // none, one for both uses, or one each.
  dns_cache* answers = nullptr;
  dns_cache* referrals = nullptr;
  const int caches = (pick >> 4) % 3;
  if (caches > 0) {
    answers = dns_cache_init(1 << 16);
    referrals = caches == 2 ? dns_cache_init(1 << 16) : answers;
    if (answers == nullptr || referrals == nullptr) Fail("caches");
  }
  dns_set_cache(h.ctx, DNS_CU_ANS, answers != nullptr ? dns_cache_cacher(answers) : nullptr);
  dns_set_cache(h.ctx, DNS_CU_REF, referrals != nullptr ? dns_cache_cacher(referrals) : nullptr);
  dnsc_t dn[DNS_MAXDN];
  if (dns_ptodn(kNames[pick & 3], 0, dn, sizeof dn, nullptr) <= 0) Fail("name");
  Done done;
  dns_qhdl* qh = dns_submit_dn(h.ctx, dn, DNS_C_IN, kTypes[(pick >> 2) & 3], static_cast<int>(DNS_RCRS), nullptr,
                               OnDone, &done);
  if (qh == nullptr) Fail("submit");
  // Requests are answered from the input while it lasts, then refused, so
  // the query and its children run out of servers and end.
  for (int round = 0; round < 400 && dns_active(h.ctx) != 0; ++round) {
    dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
    if (!Serve(h, &in)) {
      // Nothing was asked: the engine waits for replies already sent.
      ReadEvents(h.ctx);
      if (!Serve(h, &in) && dns_active(h.ctx) != 0) {
        dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
        if (!Serve(h, &in)) break;
      }
    }
    ReadEvents(h.ctx);
  }
  if (done.calls == 0) dns_cancel(h.ctx, qh);
  if (done.calls != 1) Fail("the handle was called other than once");
  // Children of a cancelled query still run: refuse them to their end.
  in.n = 0;
  for (int round = 0; round < 400 && dns_active(h.ctx) != 0; ++round) {
    dns_timeouts(h.ctx, dns_tv_infinite, dns_tv_zero);
    Serve(h, &in);
    ReadEvents(h.ctx);
  }
  if (dns_active(h.ctx) != 0) Fail("a query outlived its input");
  unsigned char junk[4096];
  while (recv(h.server, junk, sizeof junk, 0) > 0) {
  }
  dns_set_cache(h.ctx, DNS_CU_ANS | DNS_CU_REF, nullptr);
  if (answers != nullptr) dns_cache_destroy(answers);
  if (referrals != nullptr && referrals != answers) dns_cache_destroy(referrals);
  return 0;
}
