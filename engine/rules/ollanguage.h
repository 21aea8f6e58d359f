// OLLanguage: the content-language classifier over data set 14: names the
// languages a text is written in, best first.
//
// The classifier data belong to the classification layer; until that is
// attached initialize() loads nothing and classify() detects no language.
//
// Safe for concurrent use (it keeps no state).
#ifndef ORLINDE_ENGINE_RULES_OLLANGUAGE_H_
#define ORLINDE_ENGINE_RULES_OLLANGUAGE_H_

#include <string>
#include <vector>

namespace Orlinde {

class OLLanguage {
 public:
  OLLanguage() = default;
  OLLanguage(const OLLanguage&) = delete;
  OLLanguage& operator=(const OLLanguage&) = delete;

  // Loads the classifier's data from `confdir`; false: nothing is loaded.
  bool initialize(const std::string& confdir);
  // Replaces `languages` with the languages detected in `text`: none.
  void classify(const std::string& text, std::vector<std::string>& languages);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLLANGUAGE_H_
