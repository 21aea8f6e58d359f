// One message's DNS batch through the engine's resolver wrapper: twenty
// address nodes resolved with one multi_query. Warm: the names are in the
// lookup context's cache (filled by one full pass first), measured for a
// cache pass and for a full pass. Unbound: a context without cache, so every
// batch is asked of a local unbound (tests/tools/dns_peer.py), which answers
// from its static zone. Reports the time of one batch.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "local_unbound.h"
#include "network/oldnsresolver.h"

namespace {

using Orlinde::OLDnsResolver;
using Orlinde::OLLog;
using Orlinde::OLRblNode;

constexpr int kBatch = 20;

LocalUnbound& Server() {
  static LocalUnbound u("tests/data/dns/resolver_batch.conf");
  return u;
}

std::vector<OLRblNode> Batch() {
  std::vector<OLRblNode> nodes;
  for (int i = 0; i < kBatch; ++i) {
    nodes.emplace_back("n" + std::to_string(i) + ".test", "", OLRblNode::kAsGiven, OLRblNode::kTypeA, "", nullptr,
                       nullptr);
  }
  return nodes;
}

// A resolver asking the local unbound; `entries` 0 leaves it without cache.
bool Open(OLDnsResolver& r, int32_t entries, benchmark::State& state) {
  if (Server().port() == 0) {
    state.SkipWithError("unbound or dnspython is not installed (see scripts/setup)");
    return false;
  }
  r.dnsServerSetting = "127.0.0.1:" + std::to_string(Server().port());
  r.maxEntries = entries;
  r.fileCache = false;
  r.maxLoop = 100;
  if (!r.init("/tmp", false)) {
    state.SkipWithError("the lookup context did not open");
    return false;
  }
  return true;
}

// Resolves fresh copies of the batch; fails the run when a node is left
// unanswered.
void Run(benchmark::State& state, OLDnsResolver& r, bool cacheOnly) {
  const std::vector<OLRblNode> templ = Batch();
  for (auto _ : state) {
    std::vector<OLRblNode> nodes = templ;
    r.multi_query(nodes, 5, cacheOnly, false);
    for (const OLRblNode& n : nodes) {
      if (n.status != OLRblNode::kAnswered) {
        state.SkipWithError(("unanswered: " + n.sname).c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(nodes.data());
  }
  state.counters["nodes"] = kBatch;
}

void BM_WarmBatch(benchmark::State& state) {
  OLLog log;
  OLDnsResolver r(log, nullptr);
  if (!Open(r, 100000, state)) return;
  std::vector<OLRblNode> fill = Batch();
  r.multi_query(fill, 5, false, false);
  Run(state, r, state.range(0) != 0);
}
BENCHMARK(BM_WarmBatch)->ArgName("cache_pass")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UnboundBatch(benchmark::State& state) {
  OLLog log;
  OLDnsResolver r(log, nullptr);
  if (!Open(r, 0, state)) return;
  Run(state, r, false);
}
BENCHMARK(BM_UnboundBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
