// SPF evaluations per second answered from the lookup service's answer
// cache: a sender record with two includes (one with an a: term), four
// look-ups per evaluation, served once by a local unbound
// (tests/tools/dns_peer.py with tests/data/spf/bench_zone.conf) and then
// from the cache. Two roads: a lookup-service context asked directly, and
// the engine's resolver wrapper (one query node per look-up). The lookup
// service's own look-ups read a live cached answer in the calling thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dudi.h"
#include "local_unbound.h"
#include "foundation/ollog.h"
#include "network/oldnsresolver.h"
#include "network/olspf.h"

namespace {

using namespace Orlinde;

LocalUnbound& Server() {
  static LocalUnbound server("tests/data/spf/bench_zone.conf");
  return server;
}

SPF_RESULT EvaluateOnce(OLSpfLookup& lookup) {
  auto state = SPF_init("rx.example", "192.0.2.10", "", "", "", 0, 0, 5, 20);
  SPF_smtp_helo(*state, "helo.example");
  SPF_smtp_from(*state, "user@sender.example");
  return _SPF_fetch_policy(*state, "", lookup);
}

void BM_SpfFromServiceCache(benchmark::State& st) {
  if (Server().port() == 0) {
    st.SkipWithError("unbound or dnspython is not installed");
    return;
  }
  DUDI context = nullptr;
  if (dudi_init(&context, 256, 1 << 22, 0) != ERBLE_OK ||
      dudi_set_dns_server(context, "127.0.0.1", static_cast<uint32_t>(Server().port()), 1) != ERBLE_OK ||
      dudi_open(context) != ERBLE_OK) {
    st.SkipWithError("lookup context did not open");
    return;
  }
  OLSpfServiceLookup lookup(context, 3000);
  if (EvaluateOnce(lookup) != SPF_RES_PASS) st.SkipWithError("warm-up evaluation did not pass");
  for (auto _ : st) benchmark::DoNotOptimize(EvaluateOnce(lookup));
  st.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  dudi_close(context);
  dudi_free(context);
}
// Answers come from the cache in the calling thread: CPU time is the cost
// per core.
BENCHMARK(BM_SpfFromServiceCache);

void BM_SpfThroughResolverWrapper(benchmark::State& st) {
  if (Server().port() == 0) {
    st.SkipWithError("unbound or dnspython is not installed");
    return;
  }
  OLLog log;
  OLDnsResolver wrapper(log, nullptr);
  wrapper.dnsServerSetting = "127.0.0.1:" + std::to_string(Server().port());
  wrapper.fileCache = false;
  if (!wrapper.init("/tmp", false)) {
    st.SkipWithError("resolver wrapper did not initialise");
    return;
  }
  OLSpfResolverLookup lookup(wrapper, &log, 3);
  if (EvaluateOnce(lookup) != SPF_RES_PASS) st.SkipWithError("warm-up evaluation did not pass");
  for (auto _ : st) benchmark::DoNotOptimize(EvaluateOnce(lookup));
  st.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  wrapper.cleanup();
}
// Each look-up is a round trip through the service's server thread: real
// time.
BENCHMARK(BM_SpfThroughResolverWrapper)->UseRealTime();

}  // namespace
