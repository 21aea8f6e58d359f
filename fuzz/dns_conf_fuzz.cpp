// Fuzzes the resolver's configuration reader (resolv.conf text with the
// environment values and host name), the text options of dns_set_opts and
// the parser of "bsc" cost hints.
//
// Input layout: byte 0 says which variables are set (bit 0 NSCACHEIP, 1
// NAMESERVERS, 2 LOCALDOMAIN, 3 RES_OPTIONS, 4 host name); the rest is cut
// at each byte 0xFF into the file text, the four values, the host name, a
// text for dns_set_opts and a cost hint. After every step the context's
// tables must stay within their bounds and every option within its range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns_conf_internal.h"
#include "dns_ctx_internal.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Creates the probe sockets without binding them anywhere.
int NoBind(dns_ctx*, dnsock_t, dns_proto, dns_sockaddr*, void*) { return 0; }

struct Range {
  int opt;
  uint32_t lo, hi;
};
constexpr Range kRanges[] = {
    {DNS_OPT_TIMEOUT, 1, 3600000},  {DNS_OPT_RTRTIME, 0, 3600000},   {DNS_OPT_TCPTIMEOUT, 1, 3600000},
    {DNS_OPT_NTRIES, 1, 50},        {DNS_OPT_NDOTS, 0, 1000},        {DNS_OPT_UDPSIZE, 512, 65535},
    {DNS_OPT_PORT, 1, 65535},       {DNS_OPT_MAXLOOP, 1, 32767},     {DNS_OPT_MAXALIAS, 1, 127},
    {DNS_OPT_MAXCHILD, 1, 127},     {DNS_OPT_SHSIZE, 0, 2147483647}, {DNS_OPT_BSC_NBEST, 1, 4294967295u},
    {DNS_OPT_MAXTIME, 1, 2147483647}, {DNS_OPT_RZQUOTA, 1, 65536},   {DNS_OPT_BSC_SIZE, 0, 262144 + 9},
    {DNS_OPT_BSC_UPDTIME, 0, 86400},
};

void CheckContext(dns_ctx* ctx) {
  if (ctx->dnsc_nserv < 0 || ctx->dnsc_nserv > DNS_MAXSERV) Fail("server table out of bounds");
  if (ctx->dnsc_nroot < 0 || ctx->dnsc_nroot > DNS_MAXSERV) Fail("root table out of bounds");
  const dns_ifqueue& q = ctx->dnsc_ifq4;
  if (q.dnsifq_end < q.dnsifq_ifaces || q.dnsifq_end > q.dnsifq_ifaces + DNS_MAXIFACE) Fail("interface queue out of bounds");
  const dnsc_t* p = ctx->dnsc_srchbuf;
  const dnsc_t* end = ctx->dnsc_srchend;
  if (end < p || end >= p + DNS_MAXSRCH) Fail("search list end out of bounds");
  if (*end != 0) Fail("search list not closed by a zero byte");
  int longest = 0;
  while (p < end) {
    const unsigned n = dns_dnlen(p);
    if (n == 0 || n > DNS_MAXDN || p + n > end) Fail("search list holds a broken name");
    if (static_cast<int>(n) > longest) longest = static_cast<int>(n);
    p += n;
  }
  if (longest > ctx->dnsc_srchmax) Fail("longest search name exceeds dnsc_srchmax");
  for (const Range& r : kRanges) {
    uint32_t v;
    if (dns_get_opt(ctx, r.opt, &v, sizeof v) != 0) Fail("option unreadable");
    if (v < r.lo || v > r.hi) Fail("option out of range");
  }
  if (ctx->dnsc_minttl > ctx->dnsc_maxttl) Fail("TTL bounds crossed");
}

void CheckHint(const std::string& text) {
  dns_exp_info info;
  std::memset(&info, 0x5A, sizeof info);
  dns_exp_info before = info;
  const int r = dns_exp_parse(text.data(), static_cast<unsigned>(text.size()), 300, &info, 1000);
  if (r != 0) {
    if (std::memcmp(&before, &info, sizeof info) != 0) Fail("refused hint changed the information");
    if (r != DNS_E_PROTOCOL && r != DNS_E_NODATA) Fail("unexpected hint status");
    return;
  }
  if (std::memcmp(&before, &info, sizeof info) == 0) return;  // not a cost hint
  if (!(info.iexp_cost == 0 || (info.iexp_cost >= 0.00006103515625f && info.iexp_cost <= 16384.0f)))
    Fail("cost out of range");
  if (info.iexp_tgtintr < 0) Fail("negative target interval");
  if (info.iexp_cost == 0 && info.iexp_tgtintr != 0) Fail("cost 0 with an interval");
  if (info.iexp_smooth < 0.75f || info.iexp_smooth > 0.984375f) Fail("smooth out of range");
  if (info.iexp_deadline != 1300) Fail("deadline not now + ttl");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned set = data[0];
  std::vector<std::string> parts(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(8);

  dns_ctx* ctx = dns_new(nullptr);
  if (ctx == nullptr) return 0;
  dns_reset(ctx);
  dns_set_bindfn(ctx, NoBind, nullptr);
  dns_conf_input in;
  std::memset(&in, 0, sizeof in);
  in.file = parts[0].data();
  in.file_len = static_cast<unsigned>(parts[0].size());
  // Variable values are C strings: they end at their first NUL.
  in.nscacheip = (set & 1) != 0 ? parts[1].c_str() : nullptr;
  in.nameservers = (set & 2) != 0 ? parts[2].c_str() : nullptr;
  in.localdomain = (set & 4) != 0 ? parts[3].c_str() : nullptr;
  in.res_options = (set & 8) != 0 ? parts[4].c_str() : nullptr;
  in.hostname = (set & 16) != 0 ? parts[5].c_str() : nullptr;
  if (dns_conf_apply(ctx, &in) != 0) Fail("configuration reader failed");
  if (dns_conf_finish(ctx) != 0) Fail("built-in roots not added");
  if (ctx->dnsc_nroot == 0) Fail("no roots after configuration");
  CheckContext(ctx);

  const int r = dns_set_opts(ctx, parts[6].c_str());
  if (r != 0 && r != DNS_E_FORMERR) Fail("unexpected dns_set_opts status");
  CheckContext(ctx);
  dns_destroy(ctx);

  CheckHint(parts[7]);
  return 0;
}
