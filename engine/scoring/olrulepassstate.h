// OLRulePassState: the state of one message's rule passes: the borrowed
// rule copy and the views into it, the time budget, the option copies the
// passes read, the rule hits with their counts and categories, the rules
// the pre-filters admit and the time per rule.
//
// Writers: the constructor (budget and option copies), the road (borrows
// and returns the rule copy; the snapshot holds its lock shared while
// borrowed) and the rule passes (hits). The score arithmetic, the
// summaries and extra information read the hits.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLRULEPASSSTATE_H_
#define ORLINDE_ENGINE_SCORING_OLRULEPASSSTATE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scoring/olrulecopies.h"
#include "scoring/olrulecursor.h"
#include "scoring/olrulehitcounts.h"

namespace Orlinde {

class OLLuaMachine;
class OLPcre;
class OLRule;
class OLRuleHolder;

class OLRulePassState {
 public:
  OLRulePassState() = default;
  // Gives the nodes of ruleHits back to the thread's kept nodes.
  ~OLRulePassState();
  OLRulePassState(const OLRulePassState&) = delete;
  OLRulePassState& operator=(const OLRulePassState&) = delete;

  // The state of `id` in ruleHits, added as 0 when missing. The node of an
  // added entry comes from the nodes earlier messages of this thread gave
  // back when there is one: a message adds hundreds of hits, and a kept
  // node spares an allocation and its release. The map and its order are
  // those of ruleHits[id]. May throw std::bad_alloc.
  int& hitEntry(int id);

  int startSec = 0;
  int startUsec = 0;
  int timeBudgetUsec = 0;
  bool dbgSimpcre = false;
  bool useBothMimeSections = false;
  bool scanAttachments = false;
  std::map<int, int> ruleHits;
  // The borrowed rule copy: the snapshot holds its lock shared; the
  // pointers below point into it and are null while nothing is borrowed.
  OLRuleCopies::Snapshot ruleSnapshot;
  const OLRuleHolder* ruleHolder = nullptr;
  const std::map<int32_t, OLRule*>* ruleById = nullptr;
  // The borrowed copy's flat id table and the id map it was built from; the
  // table serves look-ups only while ruleById still points at that map.
  const std::vector<std::pair<int32_t, OLRule*>>* ruleTable = nullptr;
  const std::map<int32_t, OLRule*>* ruleTableOf = nullptr;
  const OLRuleCursor::Dense* ruleDense = nullptr;  // ruleTable's dense index
  const std::map<int, int32_t>* ruleIntMap = nullptr;
  const OLPcre* pinkRegex = nullptr;
  std::string smtpAuthMatch;
  int trackRulePerformance = 0;
  OLLuaMachine* luaMachine = nullptr;
  // The header stage forced by a missing sender IP or an
  // SMTP-authentication rule; the spam threshold stays as it was.
  bool smtpAuthForcedHeaderStage = false;
  // Image-tag verdict bits of the function rules' image analysis (written
  // by the rule functions; cleared for long messages before the second
  // pass).
  int imageTagVerdicts = 0;
  std::map<int, long long> rulePerformance;
  OLRuleHitCounts ruleHitCount;
  std::map<int, int> categoryHits;
  std::map<int, int> decidedElsewhere;
  std::set<int> okRules;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLRULEPASSSTATE_H_
