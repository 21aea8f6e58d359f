// Rule evaluation over a synthetic production-sized rule set (7,000 rules in
// the usual type mix, generated at build time by tests/tools/gen_rule_set.py)
// and 200 synthetic messages: every header, body, SMTP-authentication and
// boolean rule evaluated per message, with and without the body-rule
// pre-filter; the pre-filter's own cost; loading the rule set; and the
// obfuscated-word and edit-distance matchers over the same messages.
//
// Reported: messages per second (items) and, as "rules/msg", the rules whose
// expression actually ran per message.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/oleditdistance.h"
#include "rules/olfuzzymatch.h"
#include "rules/olrule.h"
#include "rules/olruleprefilter.h"
#include "rules/olrulevector.h"

namespace {

using Orlinde::OLEditDistance;
using Orlinde::OLFuzzyMatch;
using Orlinde::OLLog;
using Orlinde::OLRule;
using Orlinde::OLRulePreFilter;
using Orlinde::OLRuleVector;
using Orlinde::OLUtils;

// Runs each benchmark against one shared Fixture, built on first use from the rule and message
// files. The fixture parses the rules, post-processes them, builds the pre-filter from the result,
// and then splits the messages and collects the words for the two word matchers. In the rule
// benchmarks a message optionally passes through the pre-filter, whose set of admitted ids then
// decides which body rules Evaluate runs. The load benchmark repeats the fixture's rule steps on
// objects of its own, so a change to one sequence belongs in the other too.
struct Message {
  std::multimap<std::string, std::string> headers;
  std::string body;
};

std::vector<std::string> Lines(const std::string& path) {
  std::string text;
  OLUtils::fileToString(text, path);
  std::vector<std::string> lines;
  OLUtils::split(lines, text, "\n", false, false);
  // Text that ends in a newline can split into a last empty element, which would otherwise count
  // as a rule or a body line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

struct Fixture {
  Fixture() : set(log) {
    rules = Lines(std::string(ORLINDE_RULESET_DIR) + "/rules.txt");
    for (const std::string& line : rules) set.replaceRule(line.c_str(), 17, 8000002, 1500);
    set.fixHammyDependents(false);
    // Has to follow the loading and the dependents step, since it is built from the rules as they
    // stand at this point.
    filter.init(set.rules);
    for (const std::string& line : Lines(std::string(ORLINDE_RULESET_DIR) + "/messages.txt")) {
      // Each marker opens a new message; anything before the first marker is ignored.
      if (line == "=====MESSAGE=====") {
        messages.emplace_back();
      } else if (!messages.empty() && line.rfind("Subject: ", 0) == 0 && messages.back().body.empty()) {
        // "Subject: " is 9 characters long, so "Subject: Hello" stores Hello. This applies only
        // while the body is empty: after any other line, even a blank one, such a line is body
        // text.
        messages.back().headers.emplace("subject", line.substr(9));
      } else if (!messages.empty()) {
        messages.back().body += line;
        messages.back().body += '\n';
      }
    }
    for (const OLRule* r : set.rules) {
      if (!r->valid) continue;
      // Keeps the pattern up to its first colon. Without a colon, find returns npos and substr
      // takes the whole pattern.
      if (r->type == OLRule::kTypeFuzzy) words.emplace_back(r->pattern.substr(0, r->pattern.find(':')), 1);
      if (r->type == OLRule::kTypeEditDistance) {
        dictionary.CreateSpamDictionary(r->pattern.substr(0, r->pattern.find(':')));
      }
    }
  }
  // Members are constructed in declaration order, and set is given log, so log must come first.
  OLLog log;
  std::vector<std::string> rules;
  OLRuleVector set;
  OLRulePreFilter filter;
  std::vector<Message> messages;
  OLFuzzyMatch::WordList words;
  OLEditDistance dictionary;
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

// One message through every rule in evaluation order, as the rule passes
// dispatch them; body rules outside `ok` are skipped when `screened`.
// Returns the rules whose expression ran.
int64_t Evaluate(const Fixture& f, const Message& m, bool screened, const std::set<int>& ok,
                 std::map<int, int>& hits) {
  int64_t ran = 0;
  // Hits belong to one message. Boolean rules read this map, so a leftover entry would change
  // their result, and they see only hits of rules that stand earlier in set.rules.
  hits.clear();
  for (const OLRule* r : f.set.rules) {
    if (!r->valid) continue;
    bool hit = false;
    switch (r->type) {
      case OLRule::kTypeBody:
        // Inside the switch, continue moves on to the next rule, so a screened-out rule is neither
        // counted in ran nor able to hit.
        if (screened && ok.count(r->id) == 0) continue;
        hit = r->score(m.body.data(), static_cast<int>(m.body.size()), false);
        break;
      case OLRule::kTypeHeader:
      case OLRule::kTypeSmtpAuth: {
        const auto range = m.headers.equal_range(r->area);
        if (range.first == range.second) {
          // A missing header is scored once as an empty string, so an expression that matches
          // empty text can still hit.
          hit = r->score("", 0, false);
        } else {
          // A header may occur several times; the first value that hits ends the search. The rule
          // adds one to ran however many values were tried.
          for (auto it = range.first; it != range.second && !hit; ++it) {
            hit = r->score(it->second.data(), static_cast<int>(it->second.size()), false);
          }
        }
        break;
      }
      case OLRule::kTypeBoolean:
        hit = r->booleanEval(hits);
        break;
      default:
        // Other rule types are not run here and do not count. Fuzzy and edit-distance patterns
        // feed the two matcher benchmarks instead.
        continue;
    }
    ++ran;
    if (hit) hits[r->id] = 1;
  }
  return ran;
}

void RunRules(benchmark::State& state, bool screened) {
  const Fixture& f = Data();
  std::map<int, int> hits;
  std::set<int> found, ok;
  size_t next = 0;
  int64_t ran = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Messages are taken in turn. The modulo needs at least one message, so messages.txt must
    // contain a marker.
    const Message& m = f.messages[next++ % f.messages.size()];
    found.clear();
    // Without this, ids admitted for the previous message would let their body rules run on this
    // one.
    ok.clear();
    if (screened) {
      // Screening happens inside the timed loop, so the pre-filtered figure includes its cost and
      // can be compared directly with the plain run.
      f.filter.findTokens(found, "body", m.body);
      f.filter.getPassRules(ok, f.set.rules, found);
    }
    ran += Evaluate(f, m, screened, ok, hits);
    bytes += static_cast<int64_t>(m.body.size());
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  // kAvgIterations divides the total by the iteration count: 1,200,000 expressions over 200
  // messages report as 6,000.
  state.counters["rules/msg"] = benchmark::Counter(static_cast<double>(ran), benchmark::Counter::kAvgIterations);
}

void BM_RulesWithoutPreFilter(benchmark::State& state) { RunRules(state, false); }
void BM_RulesWithPreFilter(benchmark::State& state) { RunRules(state, true); }

void BM_PreFilterScreen(benchmark::State& state) {
  const Fixture& f = Data();
  std::set<int> found, ok;
  size_t next = 0;
  int64_t bytes = 0;
  int64_t passed = 0;
  for (auto _ : state) {
    const Message& m = f.messages[next++ % f.messages.size()];
    found.clear();
    ok.clear();
    f.filter.findTokens(found, "body", m.body);
    f.filter.getPassRules(ok, f.set.rules, found);
    // Counts the ids the filter admits, not rules that hit; no expression runs in this benchmark.
    passed += static_cast<int64_t>(ok.size());
    bytes += static_cast<int64_t>(m.body.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["body_rules_passed/msg"] =
      benchmark::Counter(static_cast<double>(passed), benchmark::Counter::kAvgIterations);
}

void BM_RuleSetLoad(benchmark::State& state) {
  const Fixture& f = Data();
  OLLog log;
  for (auto _ : state) {
    // A new set and filter per iteration mean that each load starts empty, and that destroying
    // both is timed too. The lines are already in memory, so file reading is not.
    OLRuleVector set(log);
    for (const std::string& line : f.rules) set.replaceRule(line.c_str(), 17, 8000002, 1500);
    set.fixHammyDependents(false);
    OLRulePreFilter filter;
    filter.init(set.rules);
    benchmark::DoNotOptimize(filter.wordCount());
  }
  // Items are lines of the rule file, whether or not they gave a valid rule.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.rules.size()));
}

void BM_FuzzyMatchScan(benchmark::State& state) {
  const Fixture& f = Data();
  OLLog log;
  OLFuzzyMatch matcher(log);
  OLFuzzyMatch::HitMap hits;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const Message& m = f.messages[next++ % f.messages.size()];
    hits.clear();
    matcher.find_spam_words(m.body, f.words, hits);
    bytes += static_cast<int64_t>(m.body.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_EditDistanceLookup(benchmark::State& state) {
  const Fixture& f = Data();
  std::vector<std::string> tokens;
  std::string word, cleaned, deep;
  size_t next = 0;
  int64_t looked = 0;
  for (auto _ : state) {
    const Message& m = f.messages[next++ % f.messages.size()];
    tokens.clear();
    // Splitting the body is part of the timed work, so the result covers tokenising as well as the
    // look-ups.
    OLEditDistance::Tokenize(m.body, tokens, " \r\n");
    for (const std::string& token : tokens) {
      // Starts at zero for each token, while the three strings above are reused to save
      // allocations.
      int index = 0;
      benchmark::DoNotOptimize(f.dictionary.lookup(token, word, cleaned, deep, index, true, false));
    }
    looked += static_cast<int64_t>(tokens.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tokens/msg"] = benchmark::Counter(static_cast<double>(looked), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_RulesWithoutPreFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RulesWithPreFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreFilterScreen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleSetLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzyMatchScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditDistanceLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
