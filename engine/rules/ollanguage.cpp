/*
 * Reduces a text to a list of its most frequent n-grams and orders the stored language models by
 * how far their n-gram ranks lie from it. initialize() reads a whole data file into memory and
 * hands it to loadModels(), which fills the shared map of models; until that map is filled,
 * classify() answers nothing. classify() gets the text's profile from create_lm(), and
 * findLanguage() keeps only the first answer of classify().
 */
#include "rules/ollanguage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// Word separators of a profile: decimal digits and white space.
bool isSeparator(unsigned char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A line "0 <name>" closes a model.
bool isNameLine(const std::string& line) {
  // A line of just "0 " is too short to close a model and is ranked as an n-gram.
  return line.size() > 2 && line[0] == '0' && line[1] == ' ';
}

}  // namespace

bool OLLanguage::initialize(const std::string& dir) {
  directory = dir.empty() ? "." : dir;
  std::vector<std::string> names;
  OLCache::getFilesList(directory, kDataSet, names, false);
  std::string newestFull, newestIncr;
  OLCache::findRecent(names, newestFull, newestIncr, false);
  const std::string path = directory + "/" + (newestFull.empty() ? kDataSet : newestFull);
  OLgzbf reader;
  if (!reader.openRead(path, false, false)) return false;
  std::string text;
  char buffer[8192];
  for (;;) {
    const int n = reader.read(buffer, sizeof buffer);
    // Zero and negative counts both end the loop; error() then decides the return value.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const bool failed = reader.error();
  reader.close();
  // Runs even after a read error, so models whose name line was already read are kept.
  loadModels(text);
  return !failed;
}

int OLLanguage::loadModels(const std::string& text) {
  std::map<std::string, int> current;
  int rank = 0;
  bool broken = false;
  int invalid = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (isNameLine(line)) {
      std::string name = line.substr(2);
      OLUtils::trim(name);
      if (name.empty() || broken || current.empty()) {
        ++invalid;
      } else {
        models[name] = std::move(current);
      }
      // A moved-from map has unspecified content, so it must be cleared before the next model
      // fills it.
      current.clear();
      rank = 0;
      broken = false;
      continue;
    }
    // The flag lasts until the next name line, so one over-long line voids its whole model, which
    // is counted once there.
    if (line.size() > kMaxNgramBytes) {
      broken = true;
      continue;
    }
    // A repeated n-gram keeps its later rank.
    current[line] = ++rank;
  }
  if (invalid > 0 && log_ != nullptr) {
    log_->log(kLogWarning, "Language models: %d invalid model(s) skipped\n", invalid);
  }
  return invalid;
}

void OLLanguage::create_lm(const std::string& text, Profile& profile) const {
  std::unordered_map<std::string, int> counts;
  std::string framed;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !isSeparator(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) break;
    // For "ab" the framed word is NUL, a, b, NUL, which yields 4 + 3 + 2 + 1 = 10 n-grams. Those
    // with a NUL tell a word's start or end from its middle.
    framed.assign(1, '\0');
    framed.append(text, start, i - start);
    framed.push_back('\0');
    for (size_t pos = 0; pos < framed.size(); ++pos) {
      for (size_t n = 1; n <= kMaxGram && pos + n <= framed.size(); ++n) {
        ++counts[framed.substr(pos, n)];
      }
    }
  }
  if (profileOnly >= 1) return;
  Profile sorted(counts.begin(), counts.end());
  // The hash map's order is arbitrary; breaking ties by the n-gram makes the order, and so the cut
  // below, repeatable.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first > b.first;
  });
  // A negative maxNgrams counts as 0; cast directly, it would become a huge size and cut nothing.
  if (sorted.size() > static_cast<size_t>(std::max(maxNgrams, 0))) {
    sorted.resize(static_cast<size_t>(std::max(maxNgrams, 0)));
  }
  profile.insert(profile.end(), sorted.begin(), sorted.end());
}

void OLLanguage::classify(const std::string& text, std::vector<std::string>& answers) const {
  if (models.empty()) return;
  Profile profile;
  create_lm(text, profile);
  // An empty profile is equally far from every model: it names no
  // language.
  if (profile.empty()) return;
  std::vector<std::pair<long long, const std::string*>> distances;
  distances.reserve(models.size());
  for (const auto& [name, ranks] : models) {
    long long d = 0;
    for (size_t k = 0; k < profile.size(); ++k) {
      const auto it = ranks.find(profile[k].first);
      // An n-gram at position 2 with stored rank 5 adds 3; one the model lacks adds maxNgrams, 400
      // by default.
      d += it == ranks.end() ? maxNgrams : std::llabs(it->second - static_cast<long long>(k));
    }
    distances.emplace_back(d, &name);
  }
  // Models are visited in name order and the sort is stable, so of equal distances the
  // alphabetically first name wins.
  std::stable_sort(distances.begin(), distances.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const double best = static_cast<double>(distances.front().first);
  answers.push_back(*distances.front().second);
  for (size_t i = 1; i < distances.size(); ++i) {
    // With a best distance of 1000 and ratio 1.05, a model at 1049 is answered too and one at 1060
    // is not.
    if (static_cast<double>(distances[i].first) < best * ratio) answers.push_back(*distances[i].second);
  }
}

bool OLLanguage::findLanguage(const std::string& text, std::string& name) const {
  std::vector<std::string> answers;
  classify(text, answers);
  if (answers.empty()) return false;
  // Without a full stop find() gives npos, and substr() then keeps the whole name.
  name = answers.front().substr(0, answers.front().find('.'));
  return true;
}

void OLLanguage::printAnswers(std::vector<std::string>& answers) const {
  if (answers.size() > static_cast<size_t>(maxAnswers)) {
    std::fputs("Can't determine language uniquely enough\n", stdout);
    answers.clear();
    return;
  }
  std::string joined;
  OLUtils::join(joined, answers, ",");
  std::printf("Language possibly: %s\n", joined.c_str());
}

size_t OLLanguage::myreadline(std::string& line, FILE* file) {
  if (file == nullptr) return 0;
  size_t n = 0;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
    ++n;
  }
  return n;
}

}  // namespace Orlinde
