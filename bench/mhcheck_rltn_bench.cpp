// Process calls of a header-check relation context: with every answer
// already in the DNS context, and a call with no news while questions are
// open (its cost must not grow with the number of open questions).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mhchecklib.h"

namespace {

// A small zone: example.com with its A, MX host and PTR names.
struct Row {
  const char *question;
  std::vector<const char *> records;
};
const Row kZone[] = {
    {"A example.com", {"192.0.2.10"}},     {"MX example.com", {"mx.example.com"}},
    {"A mx.example.com", {"192.0.2.20"}},  {"A web.example.com", {"192.0.2.10"}},
    {"PTR 192.0.2.10", {"web.example.com"}}, {"PTR 192.0.2.20", {"mx.example.com"}},
};

void Answer(PMHChDNSCtxS dns, const MHChQS &q) {
  if (q.qType == MHChQ_SPF) {
    const auto *s = static_cast<const MHChQData_SPF *>(q.qData);
    mhchecklib_add_spf_check_result_pr(dns, s->domain, s->IP, MHChSPFRes_Pass);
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

const MHChQData_IPD kRequest = {"192.0.2.10", "example.com", 0xF3FFF};

// Runs the request to its end, answering from the zone.
void Complete(PMHChDNSRltnS ctx) {
  for (int round = 0; round < 100 && !mhchecklib_dns_rltn_is_done(ctx); ++round) {
    PMHChQS qs = nullptr;
    unsigned n = 0;
    mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n);
    if (n == 0 && mhchecklib_dns_rltn_is_wait_for_dns_data(ctx)) {
      mhchecklib_dns_rltn_get_awaited_queries(ctx, &qs, &n);
    }
    for (unsigned i = 0; i < n; ++i) Answer(ctx->dns_ctx, qs[i]);
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
    if (n == 0) break;
  }
}

void BM_ProcessAllAnswersIn(benchmark::State &state) {
  MHCheckDNSContextStruct dns;
  mhchecklib_dns_ctx_init(&dns, 1);
  PMHChDNSRltnS ctx = nullptr;
  mhchecklib_dns_rltn_create_client_context(&ctx, &dns);
  mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &kRequest, MHChRltnMode_Full);
  Complete(ctx);
  for (auto _ : state) {
    // A fresh request over the same DNS knowledge: one process decides it.
    mhchecklib_dns_rltn_reset_context(ctx);
    mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &kRequest, MHChRltnMode_Full);
    MHChRltnS res{};
    mhchecklib_dns_rltn_process(ctx, &res, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(res);
  }
  if (!mhchecklib_dns_rltn_is_done(ctx)) state.SkipWithError("the request was not decided");
  state.SetItemsProcessed(state.iterations());
  mhchecklib_dns_rltn_release_context(ctx);
  mhchecklib_dns_ctx_release(&dns);
}
BENCHMARK(BM_ProcessAllAnswersIn);

// state.range(0) open questions of another client in the same DNS context,
// plus the relation's own.
void BM_ProcessNoNews(benchmark::State &state) {
  MHCheckDNSContextStruct dns;
  mhchecklib_dns_ctx_init(&dns, 2);
  PMHChDNSRltnS ctx = nullptr;
  mhchecklib_dns_rltn_create_client_context(&ctx, &dns);
  MHCheckDNSClientStruct other;
  mhchecklib_dns_client_init(&other, nullptr, nullptr, nullptr, nullptr);
  mhchecklib_subscribe_dns_client(&dns, &other);
  for (long i = 0; i < state.range(0); ++i) {
    const std::string name = "host" + std::to_string(i) + ".example.org";
    MHChQData_RR q{name.c_str()};
    mhchecklib_dns_client_resolve_pr(&other, MHChQ_A, &q);
  }
  mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &kRequest, MHChRltnMode_Full);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  for (auto _ : state) {
    MHChRltnS res{};
    mhchecklib_dns_rltn_process(ctx, &res, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(res);
  }
  state.counters["open"] = static_cast<double>(mhchecklib_query_num_awaited(&dns));
  state.SetItemsProcessed(state.iterations());
  mhchecklib_unsubscribe_dns_client(&dns, &other);
  mhchecklib_dns_rltn_release_context(ctx);
  mhchecklib_dns_ctx_release(&dns);
}
BENCHMARK(BM_ProcessNoNews)->Arg(0)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
