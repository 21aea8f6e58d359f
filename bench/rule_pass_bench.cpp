// The message's two rule passes over a production-sized rule copy: an
// engine initialised on a configuration directory whose main rule file
// holds the 7,000 synthetic rules of tests/tools/gen_rule_set.py (the
// rule-reload benchmark's directory), scoring the generator's messages with
// the first pass (target 200) and the second (target 60), as the scoring
// road runs them, with and without the body-rule screen of the copy's
// pre-filter filling the message's okRules.
//
// Reported: messages per second (items), body bytes per second, and the
// rules hit per message.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/olengine.h"
#include "scoring/olrulecopies.h"
#include "foundation/olutils.h"
#include "scoring/olmessage.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLMessage;
using Orlinde::OLRuleCopies;
using Orlinde::OLUtils;

struct Mail {
  std::multimap<std::string, std::string> headers;
  std::string body;
};

std::vector<Mail> ReadMails() {
  std::string text;
  OLUtils::fileToString(text, std::string(ORLINDE_RULESET_DIR) + "/messages.txt");
  std::vector<std::string> lines;
  OLUtils::split(lines, text, "\n", false, false);
  std::vector<Mail> mails;
  for (const std::string& line : lines) {
    if (line == "=====MESSAGE=====") {
      mails.emplace_back();
    } else if (!mails.empty() && line.rfind("Subject: ", 0) == 0 && mails.back().body.empty()) {
      mails.back().headers.emplace("subject", line.substr(9));
    } else if (!mails.empty()) {
      mails.back().body += line;
      mails.back().body += '\n';
    }
  }
  return mails;
}

// An engine on a private copy of the benchmark's configuration directory
// (a reload may tidy the files it reads).
struct Setup {
  Setup() {
    char tmpl[] = "/tmp/orlinde_pass_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::filesystem::copy(ORLINDE_RELOAD_CONF, dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    engine = std::make_unique<OLEngine>(dir);
    // The copy's pre-filter is built only with both switches on.
    engine->setOption("enable_spamcompiler", "yes", true);
    engine->setOption("enable_spamprecompiler", "yes", true);
    // The first reload builds it, as the background loop's first step does.
    if (engine->initialize() != 0 || engine->reloadRules(dir) != 0) engine.reset();
    mails = ReadMails();
  }
  ~Setup() {
    engine.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<OLEngine> engine;
  std::vector<Mail> mails;
};

Setup& Data() {
  static Setup setup;
  return setup;
}

void RunPasses(benchmark::State& state, bool screened) {
  Setup& s = Data();
  if (!s.engine || s.mails.empty()) {
    state.SkipWithError("no engine or no messages");
    return;
  }
  OLMessage m(*s.engine);
  s.engine->getRegexPinkRules(m.passState.ruleSnapshot);
  const OLRuleCopies::Copy* copy = m.passState.ruleSnapshot.copy();
  m.passState.ruleHolder = &copy->holder;
  m.passState.ruleById = &copy->ruleIndex;
  m.passState.ruleIntMap = &copy->patternRuleMap;
  std::set<int> found;
  size_t next = 0;
  int64_t bytes = 0, hits = 0;
  for (auto _ : state) {
    const Mail& mail = s.mails[next++ % s.mails.size()];
    // The per-message state a new message starts with.
    m.passState.ruleHits.clear();
    m.passState.ruleHits[0] = 1;
    m.passState.ruleHitCount.clear();
    m.passState.categoryHits.clear();
    m.passState.okRules.clear();
    m.parsedMsg.headers = mail.headers;
    m.parsedMsg.body = mail.body;
    if (screened) {
      found.clear();
      copy->prefilter.findTokens(found, "body", m.parsedMsg.body);
      copy->prefilter.getPassRules(m.passState.okRules, copy->holder.rules.rules, found);
    }
    const double first = m.rules_score(0.0, 200.0, true);
    benchmark::DoNotOptimize(m.rules_score(first, 60.0, false));
    bytes += static_cast<int64_t>(mail.body.size());
    hits += static_cast<int64_t>(m.passState.ruleHits.size()) - 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["rules"] = static_cast<double>(copy->holder.rules.rules.size());
  state.counters["hits/msg"] =
      benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}

void BM_RulePasses7000(benchmark::State& state) { RunPasses(state, false); }
void BM_RulePasses7000Screened(benchmark::State& state) { RunPasses(state, true); }
BENCHMARK(BM_RulePasses7000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RulePasses7000Screened)->Unit(benchmark::kMicrosecond);

}  // namespace
