// OLContentFindings: what the checks before the first rule pass found in
// one message's texts: the distinct tokens of the decoded bodies, the
// disguised spellings of dictionary words with their obfuscation index, the
// scores of the obfuscated spam-word matcher and the pre-filter's word ids.
//
// Writers: obfuscationChecks and spamcompilerChecks, once per first rule
// pass. Readers: the edit-distance and fuzzy rules and the rule passes.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLCONTENTFINDINGS_H_
#define ORLINDE_ENGINE_SCORING_OLCONTENTFINDINGS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Orlinde {

class OLContentFindings {
 public:
  std::vector<std::string> bodyTokens, bodyAltTokens, bodyAttachTokens;
  // Sum of the obfuscation indexes of every edit-distance hit.
  int obfuscationIndex = 0;
  // Dictionary word -> each message token matched to it, in text order.
  std::multimap<std::string, std::string> obfuscatedWords;
  // Word -> trick score (0..99) of the obfuscated spam-word matcher.
  std::map<std::string, int> spamWordHits;
  // Pre-filter word ids per message area ("body").
  std::map<std::string, std::set<int>> preFilterTokens;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLCONTENTFINDINGS_H_
