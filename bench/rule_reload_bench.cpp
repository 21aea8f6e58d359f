// Rule reload and snapshots: the time to reload a configuration directory
// whose main rule file holds 7,000 rules of the usual type mix (read,
// validate, parse, index and post-process into the spare copy, then switch),
// and the scoring side's cost of taking and releasing the snapshot of the
// current copy, alone and with reloads running beside it.
//
// The directory is written at build time by scripts/build_rule_files.py from
// tests/data/rules/testconf.rules plus the rules of
// tests/tools/gen_rule_set.py. Each reload runs in a fresh copy of it,
// because a reload may tidy the files it read.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/olengine.h"
#include "scoring/olrulecopies.h"
#include "foundation/ollog.h"
#include "rules/olrule.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLLog;
using Orlinde::OLRuleCopies;

// A private copy of the benchmark's configuration directory.
class ConfCopy {
 public:
  ConfCopy() {
    char tmpl[] = "/tmp/orlinde_reload_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    std::filesystem::copy(ORLINDE_RELOAD_CONF, path_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  ~ConfCopy() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_EngineReload7000(benchmark::State& state) {
  ConfCopy conf;
  OLEngine engine(conf.path());
  if (engine.initialize() != 0) {
    state.SkipWithError("initialise failed");
    return;
  }
  size_t rules = 0;
  for (auto _ : state) {
    if (engine.reloadRules(conf.path()) != 0) {
      state.SkipWithError("reload failed");
      return;
    }
    OLRuleCopies::Snapshot snap;
    engine.getRegexPinkRules(snap);
    rules = snap.copy()->holder.rules.rules.size();
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules));
}
BENCHMARK(BM_EngineReload7000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadRules7000(benchmark::State& state) {
  ConfCopy conf;
  OLLog log;
  Orlinde::OLRuleHolder holder(log);
  for (auto _ : state) {
    if (OLRuleCopies::readRules(conf.path(), conf.path(), holder, 0, 8000002,
                                Orlinde::OLRule::kDefaultMatchLimit,
                                log) != OLRuleCopies::kReadValid) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(holder.rules.rules.size()));
}
BENCHMARK(BM_ReadRules7000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Snapshot(benchmark::State& state) {
  OLLog log;
  static OLRuleCopies* copies = nullptr;
  static std::atomic<bool> stop{false};
  static std::thread reloader;
  if (state.thread_index() == 0) {
    copies = new OLRuleCopies(log);
    copies->retryDelay_ms = 1;
    stop = false;
    if (state.range(0) != 0) {
      reloader = std::thread([] {
        int index = 0;
        while (!stop.load()) {
          copies->reload(2, [](int, OLRuleCopies::Copy&) { return true; }, nullptr, index);
          std::this_thread::yield();
        }
      });
    }
  }
  for (auto _ : state) {
    OLRuleCopies::Snapshot snap = copies->snapshot();
    benchmark::DoNotOptimize(snap.copy());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stop = true;
    if (reloader.joinable()) reloader.join();
    delete copies;
    copies = nullptr;
  }
}
// Argument: 0 = no reloads, 1 = a thread reloading in a loop.
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

}  // namespace
