// OLLanguage: names the language of a text by rank-order statistics of
// character n-grams (one to five bytes): the text's profile of its most
// frequent n-grams is compared with one stored profile per language, and
// the closest languages are answered, best first.
//
// The stored profiles come from the newest file of data set 14 ("ol14.bin")
// in the data directory, a gzip text of lines: each line is one n-gram of
// the model being read, ranked by its position (1 for the first); a line
// "0 <name>" closes the model and names it. A name seen again replaces the
// earlier profile. Malformed input never stops the load: n-gram lines after
// the last name line are dropped, a name line without a name and n-grams
// longer than kMaxNgramBytes invalidate the model they belong to (logged
// once per load), and the rest loads.
//
// Thread safety: initialize() runs once before scoring starts; afterwards
// classify(), findLanguage() and create_lm() only read the models and are
// safe for concurrent use.
#ifndef ORLINDE_ENGINE_RULES_OLLANGUAGE_H_
#define ORLINDE_ENGINE_RULES_OLLANGUAGE_H_

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Orlinde {

class OLLog;

class OLLanguage {
 public:
  static constexpr const char* kDataSet = "ol14.bin";
  // Longest n-gram of a profile, in bytes.
  static constexpr size_t kMaxGram = 5;
  // An n-gram line longer than this cannot come from a valid model.
  static constexpr size_t kMaxNgramBytes = 64;

  // An n-gram with its count (create_lm) or rank.
  using Profile = std::vector<std::pair<std::string, int>>;

  OLLanguage() = default;
  // With a log for the load's warnings.
  explicit OLLanguage(OLLog* log) : log_(log) {}
  OLLanguage(const OLLanguage&) = delete;
  OLLanguage& operator=(const OLLanguage&) = delete;

  // Loads the newest data-set-14 file of `directory` ("." when empty).
  // False when the gzip reader reported an error (what was read before it
  // stays loaded); a missing file is such an error.
  bool initialize(const std::string& directory);
  // Reads model lines from the text `text` (the decompressed file). The
  // number of models invalidated is returned.
  int loadModels(const std::string& text);
  // Appends to `profile` the n-grams of `text` sorted by count (larger
  // first; equal counts by the byte-wise larger n-gram first), cut to
  // maxNgrams entries. Words are split at digits and white space; each is
  // framed with one NUL byte on either side; no case folding.
  void create_lm(const std::string& text, Profile& profile) const;
  // Appends the best language and every further one whose distance is
  // below best * ratio. Nothing without models. A text without words (only
  // digits and white space) has no profile and gets no answer.
  void classify(const std::string& text, std::vector<std::string>& answers) const;
  // The best answer, cut before its first full stop; false without one.
  bool findLanguage(const std::string& text, std::string& name) const;
  // Writes the answers to standard output, or "Can't determine language
  // uniquely enough" (emptying them) when there are more than maxAnswers.
  void printAnswers(std::vector<std::string>& answers) const;
  // Appends one line of `file` (without its newline) to `line`; the number
  // of characters appended (0 for a null file).
  static size_t myreadline(std::string& line, FILE* file);

  // Name -> (n-gram -> rank).
  std::map<std::string, std::map<std::string, int>> models;
  int maxAnswers = 10;
  int profileOnly = 0;
  int maxNgrams = 400;
  double ratio = 1.05;
  std::string directory;

 private:
  OLLog* log_ = nullptr;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLLANGUAGE_H_
