// The body-text rules of the Bayes tokenizer run as PCRE expressions, step
// by step and without shortcuts: lower-case; remove the style, comment and
// noframes spans (after each removal the search goes on where the span
// began; a start without an end is passed over); replace the breaks by a
// space; remove the tags; split at white space. The tokenizer's own
// scanners must give the same words (shared by the tokenizer test and the
// tokenizer fuzz harness).
#ifndef ORLINDE_TESTS_ENGINE_REPUTATION_BAYES_BODY_REFERENCE_H_
#define ORLINDE_TESTS_ENGINE_REPUTATION_BAYES_BODY_REFERENCE_H_

#include <set>
#include <string>

#include "foundation/olpcre.h"
#include "foundation/olutils.h"

namespace orlinde_test {

inline void ReferenceStripSpans(std::string& text, const Orlinde::OLPcre& start,
                                const Orlinde::OLPcre& end) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t s0 = 0, s1 = 0, e0 = 0, e1 = 0;
    if (!start.find(text, s0, s1, pos)) break;
    if (!end.find(text, e0, e1, s1)) {
      pos = s1;
      continue;
    }
    text.erase(s0, e1 - s0);
    pos = s0;
  }
}

inline std::set<std::string> ReferenceBodyTokens(const std::string& body) {
  using Orlinde::OLPcre;
  static const OLPcre spans[][2] = {
      {OLPcre("<\\s*style\\b[^>]*>", ""), OLPcre("</style>", "")},
      {OLPcre("<!--|<\\s*comment\\s*[^>]*>", ""), OLPcre("-->|</comment>", "")},
      {OLPcre("<\\s*noframes\\s*>", ""), OLPcre("</noframes\\s*>", "")}};
  static const OLPcre breaks("&nbsp;|<(?:p|br)>", "");
  static const OLPcre tags("<(?![\\s<>])[^>]{0,256}>", "s");
  static const OLPcre space("\\s{1,256}", "");
  std::set<std::string> out;
  if (body.empty()) return out;
  std::string w = body;
  Orlinde::OLUtils::lowerstring(w);
  for (const auto& pair : spans) ReferenceStripSpans(w, pair[0], pair[1]);
  w = breaks.replace(w, " ", -1);
  w = tags.replace(w, "", -1);
  Orlinde::OLUtils::addToWordSet(out, w, space, "", true);
  return out;
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_REPUTATION_BAYES_BODY_REFERENCE_H_
