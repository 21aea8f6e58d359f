// Scores every message of a corpus four times through the whole message
// path, with the rule screens in four states, and reports every message
// whose rule hits, hit counts or score differ between them:
//
//   screened   the multi-pattern screen (where built) and the word screen
//   words      the word screen alone, as in a build without Hyperscan
//   untabled   both screens, the compact rule table removed
//   plain      no table and no screen: every rule runs its expression
//
// The screens only decide which rules run PCRE, so all four must agree.
//
// usage: screen_compare [-o name=value ...] CONFDIR FILE|DIR ...
// Exit status: 0 all messages agree, 1 a difference, 2 a usage or set-up
// error. Prints one summary line, and one line per differing message.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/olengine.h"
#include "rules/olruleholder.h"
#include "scoring/olmessage.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLMessage;
using Orlinde::OLRuleHolder;

struct Result {
  int rc = 0;
  unsigned score = 0;
  std::map<int, int> hits, counts;
  bool operator==(const Result& o) const {
    return rc == o.rc && score == o.score && hits == o.hits && counts == o.counts;
  }
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The files named, a directory standing for its regular files in name order.
std::vector<std::string> MessageFiles(int argc, char** argv, int first) {
  std::vector<std::string> files;
  for (int i = first; i < argc; ++i) {
    struct stat st {};
    if (stat(argv[i], &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(argv[i]);
      continue;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(argv[i])) {
      while (dirent* e = readdir(d)) {
        const std::string path = std::string(argv[i]) + "/" + e->d_name;
        struct stat fst {};
        if (stat(path.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) names.push_back(path);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
  }
  return files;
}

Result Score(OLEngine& engine, const std::string& text) {
  Result r;
  OLMessage m(engine);
  r.rc = m.computeScore(text.data(), static_cast<unsigned>(text.size()), &r.score);
  r.hits = m.passState.ruleHits;
  r.counts = m.passState.ruleHitCount.toMap();
  return r;
}

std::string Describe(const Result& r) {
  std::ostringstream s;
  s << "rc " << r.rc << " score " << r.score << " hits";
  for (const auto& [id, v] : r.hits) s << ' ' << id << '=' << v;
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> options;
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "-o") == 0; i += 2) {
    const char* eq = std::strchr(argv[i + 1], '=');
    if (eq == nullptr) {
      std::fprintf(stderr, "screen_compare: option %s lacks '='\n", argv[i + 1]);
      return 2;
    }
    options.emplace_back(std::string(argv[i + 1], static_cast<size_t>(eq - argv[i + 1])),
                         std::string(eq + 1));
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: screen_compare [-o name=value ...] CONFDIR FILE|DIR ...\n");
    return 2;
  }
  OLEngine engine(argv[i]);
  if (engine.initialize() != 0) {
    std::fprintf(stderr, "screen_compare: the engine does not initialise on %s\n", argv[i]);
    return 2;
  }
  for (const auto& [name, value] : options) {
    if (engine.setOption(name.c_str(), value.c_str(), true) != 0) {
      std::fprintf(stderr, "screen_compare: option %s refused\n", name.c_str());
      return 2;
    }
  }
  const std::vector<std::string> files = MessageFiles(argc, argv, i + 1);
  if (files.empty()) {
    std::fprintf(stderr, "screen_compare: no message files\n");
    return 2;
  }
  std::vector<std::string> texts(files.size());
  for (size_t k = 0; k < files.size(); ++k) {
    if (!ReadFile(files[k], texts[k])) {
      std::fprintf(stderr, "screen_compare: cannot read %s\n", files[k].c_str());
      return 2;
    }
  }

  // Rule copies are not reloaded while this runs, so the current copy's
  // holder is the one every message borrows.
  OLRuleHolder& holder = engine.ruleCopies().copy(engine.ruleCopies().currentIndex()).holder;
  const auto scoreAll = [&] {
    std::vector<Result> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(Score(engine, t));
    return out;
  };
  const std::vector<Result> screened = scoreAll();
  holder.multiScreen.setEnabled(false);
  const std::vector<Result> words = scoreAll();
  holder.multiScreen.setEnabled(true);
  holder.table.clear();
  const std::vector<Result> untabled = scoreAll();
  holder.screen.clear();
  holder.multiScreen.clear();
  holder.repeatRunScreen = false;
  const std::vector<Result> plain = scoreAll();
  holder.repeatRunScreen = true;

  size_t differing = 0, hits = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    hits += plain[k].hits.size();
    const bool same = screened[k] == plain[k] && words[k] == plain[k] && untabled[k] == plain[k];
    if (same) continue;
    ++differing;
    std::printf("DIFFERS %s\n  plain    %s\n  screened %s\n  words    %s\n  untabled %s\n",
                files[k].c_str(), Describe(plain[k]).c_str(), Describe(screened[k]).c_str(),
                Describe(words[k]).c_str(), Describe(untabled[k]).c_str());
  }
  std::printf("screen comparison: %zu messages, %zu rule hits, %zu differing "
              "(multi-pattern screen %s)\n",
              files.size(), hits, differing,
              Orlinde::OLRuleMultiScreen::supported() ? "built" : "not built");
  return differing == 0 ? 0 : 1;
}
