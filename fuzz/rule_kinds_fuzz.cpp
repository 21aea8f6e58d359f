// Fuzzes the rule kinds that carry a small pattern language of their own
// (function, field-range, edit-distance, fuzzy and rule-count rules)
// together with a whole message through both rule passes.
//
// Input layout: the first line (up to the first line feed) is a pattern
// text; the rest is the message. The message is scored by one engine on a
// private copy of the sample configuration (whose rules include every
// kind), then the pattern text is read as a rule line of each kind and
// answered against the scored message. Checks: scoring returns a
// documented code and a score of at most 100; nothing crashes or hangs.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/olengine.h"
#include "foundation/ollog.h"
#include "rules/olrule.h"
#include "scoring/olmessage.h"

#ifndef ORLINDE_SOURCE_DIR
#error "ORLINDE_SOURCE_DIR must name the source tree (the sample configuration)"
#endif

namespace {

const char* const kKinds[] = {"function", "fieldrange", "editdistance", "fuzzyalt",
                              "rulescount"};

bool CopyFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char block[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0) ok = ok && std::fwrite(block, 1, n, out) == n;
  std::fclose(in);
  return std::fclose(out) == 0 && ok;
}

Orlinde::OLEngine& Engine() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/orlinde_rulekinds_fuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const std::string src = std::string(ORLINDE_SOURCE_DIR) + "/examples/conf";
    DIR* d = opendir(src.c_str());
    if (d == nullptr) std::abort();
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (!CopyFile(src + "/" + e->d_name, std::string(tmpl) + "/" + e->d_name)) std::abort();
    }
    closedir(d);
    return std::string(tmpl);
  }();
  static Orlinde::OLEngine* engine = [] {
    auto* e = new Orlinde::OLEngine(dir);
    if (e->initialize() != 0) std::abort();
    return e;
  }();
  return *engine;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "use_unaligned=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Orlinde::OLEngine& engine = Engine();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  std::string pattern = input.substr(0, eol);
  const std::string message = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  // Columns are TAB-separated: a TAB or line end inside the pattern would
  // start another column.
  for (char& c : pattern) {
    if (c == '\t' || c == '\r' || c == '\0') c = ' ';
  }

  Orlinde::OLMessage m(engine);
  unsigned score = 0;
  const int rc = m.computeScore(message.data(), static_cast<unsigned>(message.size()), &score);
  if (rc != 0 && rc != ORLINDE_RC_NETWORK_ERROR) std::abort();
  if (score > 100) std::abort();

  Orlinde::OLLog& log = engine.scoringLog();
  for (const char* kind : kKinds) {
    const std::string line = std::string("9999\t") + kind + "\t" + pattern + "\t\t1\t1.0\t0\t\tfuzz\t0";
    Orlinde::OLRule rule(line, 1, 1, log, 1);
    (void)m.namedRuleHit(rule);
  }
  (void)m.functions.dispatchRule(pattern, m);
  return 0;
}
