// Per-message cost of the message digests, the rule-function predicates
// (every function name and a field-range, edit-distance, fuzzy and
// rule-count pattern) and the content checks (obfuscation, pre-filter, pink
// URL count, phishing status, bounce test), against the cost of a whole
// scoring pass, over the generated measurement corpus (scripts/gen_corpus.py,
// the generator of scripts/measure) and the sample configuration.
//
// Each message is scored once before timing; the timed loops repeat one
// stage on the scored messages, with the stage's own output cleared first
// so every iteration does the full work.
//
// Every timed loop body is one pass over the corpus in a function of its own
// (Pass...), so an instruction count can be limited to exactly one stage:
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*PassRuleFunctionsNamed*' message_checks_bench
//     --benchmark_filter=BM_RuleFunctionsNamed --benchmark_min_time=0.001
// (one command line) counts the rule functions of one pass without the
// fixture's scoring.
//
// Two environment variables choose what is measured:
//   ORLINDE_CHECKS_CORPUS  "realistic": 300 messages of the realistic sizes
//                          and make-up that scripts/measure scores (the
//                          generator's --realistic, same seed); any other
//                          value: a directory of "*.eml" files; unset: the
//                          generator's default messages.
//   ORLINDE_CHECKS_CONF    a configuration directory to copy instead of the
//                          sample one, e.g. the realistic 7,000-rule set
//                          scripts/measure writes to
//                          build/release/measure/conf-realistic-7000.
// With both set to the realistic make-up, BM_WholeScoringPass against the
// stage benchmarks gives the checks' share of a scoring pass there.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corpus_files.h"
#include "core/olengine.h"
#include "rules/olrule.h"
#include "rules/olruleholder.h"
#include "scoring/olmessage.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLMessage;

const char* const kFunctionNames[] = {
    "nomsghash", "istome", "replyaddressdigits", "missinghtmltag", "badhtmltags",
    "isctypehtml", "ismissingmimeole", "ismissingoutlookname", "checkprioritynoname",
    "fakedyahoorcvd", "forgedhotmailrcvd", "forgedaolrcvd", "checktoinsubject", "isreply",
    "isfwd", "imageonlyspam2", "manyimagehrefs2", "oneimagethreehrefs", "checkmsoutlooktime",
    "mtaaddedmessageidshort", "mtaaddedmessageidlater", "mtaaddedmessageidbackup", "repeaturls2",
    "allexcludedips", "countryloop", "ipnothome", "langnothome", "subjectmatchesattachmentnames",
    "tomatchesattachmentnames", "contentnamematchesdispositionname", "isbounce_qelsdk",
    "isblank_qelsdk", "isreply_qelsdk", "isforward_qelsdk", "isautoreply_qelsdk"};

struct Fixture {
  std::string dir;
  std::unique_ptr<OLEngine> engine;
  std::vector<std::string> texts;
  std::vector<std::unique_ptr<OLMessage>> messages;
  std::vector<std::unique_ptr<Orlinde::OLRule>> patternRules;
};

Fixture& Get() {
  static Fixture f = [] {
    Fixture x;
    // A private copy of the sample configuration: the engine writes its
    // product id and working files there, never into the source tree.
    char tmpl[] = "/tmp/orlinde_checks_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return x;
    x.dir = tmpl;
    const char* conf = getenv("ORLINDE_CHECKS_CONF");
    const std::string confDir =
        conf != nullptr && *conf != 0 ? conf : std::string(ORLINDE_SOURCE_DIR) + "/examples/conf";
    const char* corpus = getenv("ORLINDE_CHECKS_CORPUS");
    const std::string corpusDir = corpus == nullptr || *corpus == 0 ? ORLINDE_PSDK_CORPUS
                                  : std::string(corpus) == "realistic"
                                      ? ORLINDE_CHECKS_REALISTIC_CORPUS
                                      : corpus;
    std::fprintf(stderr, "corpus %s\nconfiguration %s\n", corpusDir.c_str(), confDir.c_str());
    std::error_code ec;
    std::filesystem::copy(confDir, x.dir, std::filesystem::copy_options::recursive, ec);
    if (ec) return x;
    x.engine = std::make_unique<OLEngine>(x.dir);
    if (x.engine->initialize() != 0) return x;
    x.texts = orlinde_bench::ReadCorpusFiles(corpusDir);
    for (const std::string& t : x.texts) {
      auto m = std::make_unique<OLMessage>(*x.engine);
      unsigned s = 0;
      m->computeScore(t.data(), static_cast<unsigned>(t.size()), &s);
      // Hold the rule copy again, as a pass does, for the checks that
      // read its lists.
      x.engine->getRegexPinkRules(m->passState.ruleSnapshot);
      const auto* c = m->passState.ruleSnapshot.copy();
      m->passState.ruleHolder = &c->holder;
      m->passState.pinkRegex = c->pink.get();
      x.messages.push_back(std::move(m));
    }
    Orlinde::OLLog& log = x.engine->scoringLog();
    for (const char* line : {"9001\tfieldrange\thtmlplainpctsame:0,50\t\t1\t1.0\t0\t\tb\t0",
                             "9002\teditdistance\tviagra,v1agra\t\t1\t1.0\t0\t\tb\t0",
                             "9003\tfuzzyalt\tcialis\t\t1\t1.0\t0\t\tb\t0",
                             "9004\trulescount\t2:101,201,202,203,204\t\t1\t1.0\t0\t\tb\t0"}) {
      x.patternRules.push_back(std::make_unique<Orlinde::OLRule>(line, 1, 1, log, 1));
    }
    return x;
  }();
  return f;
}

void Report(benchmark::State& state, size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel("per item = per message");
}

__attribute__((noinline)) void PassWholeScoring(Fixture& f) {
  for (const std::string& t : f.texts) {
    OLMessage m(*f.engine);
    unsigned s = 0;
    m.computeScore(t.data(), static_cast<unsigned>(t.size()), &s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_WholeScoringPass(benchmark::State& state) {
  Fixture& f = Get();
  if (f.texts.empty()) {
    state.SkipWithError("no corpus or configuration");
    return;
  }
  for (auto _ : state) PassWholeScoring(f);
  Report(state, f.texts.size());
}

__attribute__((noinline)) void PassDigests(Fixture& f) {
  for (auto& m : f.messages) {
    m->digestSet.messageHash.clear();
    m->digestSet.messageHash2.clear();
    m->digestSet.fingerprint2.clear();
    m->digestSet.hashTextReady = false;
    m->compute_messageHash();
    m->compute_messageHash2();
    benchmark::DoNotOptimize(m->scoredatehash(50));
  }
}

void BM_Digests(benchmark::State& state) {
  Fixture& f = Get();
  if (f.messages.empty()) {
    state.SkipWithError("no corpus or configuration");
    return;
  }
  for (auto _ : state) PassDigests(f);
  Report(state, f.messages.size());
}

// Every function name and one pattern rule of each kind on every message:
// the cost of the whole function table.
__attribute__((noinline)) void PassRuleFunctions(Fixture& f) {
  for (auto& m : f.messages) {
    m->functions.htmlPlainPctSame = -1;
    m->functions.mtaIdAnalysed = false;
    m->functions.analyze_image_tags(*m);
    int hits = 0;
    for (const char* name : kFunctionNames) hits += m->functions.dispatchRule(name, *m);
    for (const auto& rule : f.patternRules) hits += m->namedRuleHit(*rule);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_RuleFunctions(benchmark::State& state) {
  Fixture& f = Get();
  if (f.messages.empty()) {
    state.SkipWithError("no corpus or configuration");
    return;
  }
  for (auto _ : state) PassRuleFunctions(f);
  Report(state, f.messages.size());
}

// Only the rules of the configuration that a rule pass answers with the
// function table (function, field-range, edit-distance, fuzzy and
// rule-count rules), as scoring asks them: what the functions cost a pass.
__attribute__((noinline)) void PassRuleFunctionsNamed(Fixture& f,
                                                      const std::vector<const Orlinde::OLRule*>& rules) {
  for (auto& m : f.messages) {
    m->functions.htmlPlainPctSame = -1;
    m->functions.mtaIdAnalysed = false;
    m->functions.analyze_image_tags(*m);
    int hits = 0;
    for (const Orlinde::OLRule* rule : rules) hits += m->namedRuleHit(*rule);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_RuleFunctionsNamed(benchmark::State& state) {
  Fixture& f = Get();
  if (f.messages.empty() || f.messages.front()->passState.ruleHolder == nullptr) {
    state.SkipWithError("no corpus or configuration");
    return;
  }
  std::vector<const Orlinde::OLRule*> rules;
  for (const Orlinde::OLRule* rule : f.messages.front()->passState.ruleHolder->rules.rules) {
    if (rule == nullptr || !rule->valid) continue;
    switch (rule->type) {
      case Orlinde::OLRule::kTypeFunction:
      case Orlinde::OLRule::kTypeFieldRange:
      case Orlinde::OLRule::kTypeEditDistance:
      case Orlinde::OLRule::kTypeFuzzy:
      case Orlinde::OLRule::kTypeRulesCount:
        rules.push_back(rule);
        break;
      default:
        break;
    }
  }
  for (auto _ : state) PassRuleFunctionsNamed(f, rules);
  state.counters["rules"] = static_cast<double>(rules.size());
  Report(state, f.messages.size());
}

// One check per argument: 0 obfuscation, 1 pre-filter, 2 pink URL count,
// 3 phishing status and target group, 4 bounce test.
__attribute__((noinline)) void PassContentCheck(Fixture& f, int64_t which) {
  for (auto& m : f.messages) {
    switch (which) {
      case 0:
        m->findings = Orlinde::OLContentFindings();
        m->obfuscationChecks();
        break;
      case 1:
        m->findings.preFilterTokens.clear();
        m->passState.okRules.clear();
        m->spamcompilerChecks();
        break;
      case 2:
        m->pinkDomainChecks();
        break;
      case 3:
        m->preparePhishingStatus();
        benchmark::DoNotOptimize(m->isPhishTargetMsg());
        break;
      default:
        benchmark::DoNotOptimize(m->backscatter_check());
        break;
    }
  }
}

void BM_ContentChecks(benchmark::State& state) {
  Fixture& f = Get();
  if (f.messages.empty()) {
    state.SkipWithError("no corpus or configuration");
    return;
  }
  const int64_t which = state.range(0);
  for (auto _ : state) PassContentCheck(f, which);
  Report(state, f.messages.size());
}

BENCHMARK(BM_WholeScoringPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Digests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleFunctions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleFunctionsNamed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContentChecks)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
