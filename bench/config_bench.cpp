// The configuration store's paths: option queries (the engine asks them on
// every option read), option-formula evaluation in the sandboxed Lua state,
// a whole reload pass over every option, and reading a configuration file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "config/olconfigengine.h"
#include "config/oloptions.h"
#include "config/oloptiontable.h"
#include "config/oloverride.h"
#include "foundation/ollog.h"

namespace {

using namespace Orlinde;

// Times the option store through a stub engine that joins a log, an option set and an override
// store, with setup kept before each timed loop. File parsing is the exception: it uses an option
// set with no engine and reads generated text from memory. The formula below takes its argument's
// memory field and returns "1" from 75 upwards and "2" below that.
constexpr const char* kRuleCopies =
    "function option_eval(a) if (tonumber(a.memory) >= 75) then return \"1\" else return \"2\" "
    "end end";

// Gives fixed answers to the engine interface: a constant version and product id, zero messages
// and no data writer. Only the option set and the Lua map it hands out are real.
class BenchEngine : public OLConfigEngine {
 public:
  BenchEngine() : options(this, log), store(this, log) {}
  int setOption(const char* name, const char* value, bool) override {
    // Only auto_config reaches the option set; other names are ignored and still return 0. The
    // first-letter test avoids building a string for most names, and the name must not be null.
    if (name[0] == 'a' && std::string(name) == "auto_config") options.setAutoConfig(value);
    return 0;
  }
  int reloadOptions() override { return 0; }
  int getVersion(std::string& out) override {
    out = "8.0.2";
    return 0;
  }
  std::string getproductid() override { return "bench"; }
  std::string workingDirectory() override { return "/tmp"; }
  void messageCount(uint64_t& count, long& sec, long& usec) override {
    count = 0;
    sec = usec = 0;
  }
  OLOptions& configOptions() override { return options; }
  std::map<std::string, std::string>& luaOptionMap() override { return luaMap; }
  std::unique_ptr<OLDataWriter> newDataWriter() override { return nullptr; }

  // Fields are built in this order. The log comes first because the constructors of options and
  // store take it, and luaMap does not exist yet while those two run.
  OLLog log;
  OLOptions options;
  OLOverride store;
  std::map<std::string, std::string> luaMap;
};

void BM_OptionQueryRealValue(benchmark::State& state) {
  BenchEngine engine;
  engine.store.setOptUser("spam_threshold", "80");
  std::string out;
  for (auto _ : state) {
    engine.store.getOption("spam_threshold_realvalue", out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FormulaEval(benchmark::State& state) {
  BenchEngine engine;
  engine.store.reloadOptions();  // the weights hold every opt_ entry, as in service
  std::string out;
  for (auto _ : state) {
    engine.options.eval_formula(out, kRuleCopies);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Items are options applied.
void BM_ReloadOptions(benchmark::State& state) {
  BenchEngine engine;
  engine.store.initial_overrides();
  // One iteration is a pass over the whole table, hence the row count in the item total: 10
  // iterations over 200 rows would count as 2000 items.
  for (auto _ : state) engine.store.reloadOptions();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(OLOptionTable::rows().size()));
}

// A seeded configuration file with every option set, comments and
// continuation lines.
std::string SeededConfig() {
  // The text depends on the order of the draws, so an added draw changes everything after it.
  // About a quarter of the options get a comment line, and about one in eight gets a quoted value
  // split by a backslash and newline; the rest get a number from 0 to 99999.
  std::mt19937 rng(14);
  std::string text;
  for (const OLOptionRow& row : OLOptionTable::rows()) {
    if (rng() % 4 == 0) text += "# " + std::string(row.name) + " is set below\n";
    text += std::string(row.name) + " = ";
    if (rng() % 8 == 0) text += "\"first part \\\n   second part\"\n";
    else text += std::to_string(rng() % 100000) + "\n";
  }
  return text;
}

void BM_ParseConfigFile(benchmark::State& state) {
  std::string text = SeededConfig();
  OLLog log;
  OLOptions options(nullptr, log);
  for (auto _ : state) {
    // A new stream per pass starts reading at the first byte again. It reads straight from text,
    // which must stay alive and unchanged until fclose. Opening and closing are part of the
    // measured time.
    FILE* f = fmemopen(text.data(), text.size(), "r");
    options.parseStream(f);
    std::fclose(f);
    benchmark::DoNotOptimize(&options);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_OptionQueryRealValue);
BENCHMARK(BM_FormulaEval);
BENCHMARK(BM_ReloadOptions);
BENCHMARK(BM_ParseConfigFile);

}  // namespace
