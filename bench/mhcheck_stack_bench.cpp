// Full level-4 runs of the header-chain checker on a five-hop message with
// every DNS answer already in its DNS context: the analysis is redone from
// the intake stacks (reset for recheck) and runs to its end in one call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mhchecklib.h"
#include "qelsdk_tokens.h"

namespace {

struct Tok {
  int type;
  const char *text;
};

// A message relayed over five hops: the sender's client, its MTA, a list
// host at example.org (two hops), the recipient's MX and its store.
const Tok kTokens[] = {
    {THERECVFRBEG, ""},        {THEBYDOMAIN, "store.example.net"}, {THEIP, "198.51.100.25"},
    {THERFDOMAINX1, "mx.example.net"}, {THEFOREMAIL, "bob@example.net"},
    {THERECVFRBEG, ""},        {THEBYDOMAIN, "mx.example.net"},    {THEIP, "203.0.113.8"},
    {THERFDOMAINX1, "out.example.org"}, {THEFOREMAIL, "bob@example.net"},
    {THERECVFRBEG, ""},        {THEBYDOMAIN, "out.example.org"},   {THEIP, "203.0.113.9"},
    {THERFDOMAINX1, "in.example.org"},
    {THERECVFRBEG, ""},        {THEBYDOMAIN, "in.example.org"},    {THEIP, "192.0.2.21"},
    {THERFDOMAINX1, "mail.example.com"}, {THEFOREMAIL, "list@example.org"},
    {THERECVFRBEG, ""},        {THEBYDOMAIN, "mail.example.com"},  {THEIP, "192.0.2.30"},
    {THERFDOMAINX1, "client.example.com"},
    {THEFIELD, "From"},        {THEFROMEMAIL, "alice@example.com"}, {THEFIELDEND, ""},
    {THEFIELD, "To"},          {THEHEADERTOEMAIL, "list@example.org"}, {THEFIELDEND, ""},
    {THEFIELD, "Message-ID"},  {THEMSGID, "m1@example.com"},       {THEFIELDEND, ""},
    {THEBODY, ""},
};

struct Row {
  const char *question;
  std::vector<const char *> records;
};
const Row kZone[] = {
    {"A example.com", {"192.0.2.10"}},         {"MX example.com", {"mail.example.com"}},
    {"A mail.example.com", {"192.0.2.21"}},    {"A example.org", {"203.0.113.7"}},
    {"MX example.org", {"in.example.org"}},    {"A in.example.org", {"203.0.113.9"}},
    {"A out.example.org", {"203.0.113.8"}},    {"MX example.net", {"mx.example.net"}},
    {"A mx.example.net", {"198.51.100.25"}},   {"PTR 192.0.2.21", {"mail.example.com"}},
    {"PTR 203.0.113.8", {"out.example.org"}},  {"PTR 203.0.113.9", {"in.example.org"}},
    {"PTR 198.51.100.25", {"mx.example.net"}}, {"PTR 192.0.2.30", {"client.example.com"}},
};

void Answer(PMHChDNSCtxS dns, const MHChQS &q) {
  if (q.qType == MHChQ_SPF) {
    const auto *s = static_cast<const MHChQData_SPF *>(q.qData);
    const bool pass = std::string(s->domain) == "example.com" && std::string(s->IP) == "192.0.2.21";
    mhchecklib_add_spf_check_result_pr(dns, s->domain, s->IP, pass ? MHChSPFRes_Pass : MHChSPFRes_Fail);
    return;
  }
  if (q.qType < MHChQ_A || q.qType > MHChQ_TXT) {
    mhchecklib_interrupt_awaited_query_pr(dns, static_cast<MHChQT>(q.qType), q.qData);
    return;
  }
  const char *object = static_cast<const MHChQData_RR *>(q.qData)->object;
  const std::string text = std::string(mhchecklib_QueryTToStr(q.qType)) + " " + object;
  for (const Row &r : kZone) {
    if (text == r.question) {
      mhchecklib_add_dns_pr(dns, object, r.records.data(), static_cast<unsigned>(r.records.size()),
                            static_cast<DNSRRT>(q.qType));
      return;
    }
  }
  mhchecklib_add_dns_pr(dns, object, nullptr, 0, static_cast<DNSRRT>(q.qType));
}

constexpr int kLevel = MHChLevel_AddChecks | MHChLevel_Add_SNetwork | MHChLevel_Add_SMTA_Relations |
                       MHChLevel_Add_SMTA_HELO_Relations;

// A context holding the message and, in its DNS context, every answer a
// level-4 run asks for.
PMHCheckS Prepared() {
  PMHCheckS c = nullptr;
  if (mhchecklib_create_context(&c, nullptr) != MHCheck_Ok) std::abort();
  mhchecklib_set_ToolsToUse_mask(c, CheckTool_All);
  for (int e = 0; e < 3; ++e) mhchecklib_set_EPS_SIP_relation_check(c, e, {0xFFFFFFFFu, 0});
  for (const Tok &t : kTokens) {
    mhchecklib_check_token(c, t.type, t.text, static_cast<int>(std::string(t.text).size()));
  }
  for (int round = 0; round < 1000; ++round) {
    PMHChQS q = nullptr;
    unsigned n = 0;
    if (mhchecklib_check_stack(c, kLevel, &q, &n) != MHCheck_Ok) std::abort();
    for (unsigned i = 0; i < n; ++i) Answer(mhchecklib_get_dns_ctx(c), q[i]);
    mhchecklib_release_query_data(q, n);
    std::free(q);
    if (n == 0) break;
  }
  if (mhchecklib_is_wait_for_dns_data(c) || mhchecklib_mtas_num(c) != 6) std::abort();
  // The run found the sender IP and its network: the analysis is complete.
  if ((mhchecklib_res_mask(c) & (MHChResMask_SIP_Detected | MHChResMask_SNetwork_Detected)) !=
      (MHChResMask_SIP_Detected | MHChResMask_SNetwork_Detected)) {
    std::abort();
  }
  return c;
}

void BM_Level4Run(benchmark::State &state) {
  PMHCheckS c = Prepared();
  const unsigned expect = mhchecklib_res_mask(c);
  for (auto _ : state) {
    mhchecklib_reset_context_for_recheck(c);
    PMHChQS q = nullptr;
    unsigned n = 0;
    if (mhchecklib_check_stack(c, kLevel, &q, &n) != MHCheck_Ok || n != 0) std::abort();
    benchmark::DoNotOptimize(mhchecklib_res_mask(c));
  }
  if (mhchecklib_res_mask(c) != expect) std::abort();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  mhchecklib_release_context(c);
}
BENCHMARK(BM_Level4Run);

}  // namespace
