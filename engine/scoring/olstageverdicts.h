// OLStageVerdicts: what the list, reputation, network and phishing stages
// found for one message: list and content decisions, block-list texts, SPF,
// DNS and DKIM results, country codes, bulk and defer verdicts and the
// feature-statistics flags. Stages not built keep the "nothing found"
// values given here.
//
// Writers: the scanner bridge (content and list decisions during the scan)
// and the stages of init and computeScoreHelper that own each verdict.
// The summaries, extra information and the scan's message flags read them.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLSTAGEVERDICTS_H_
#define ORLINDE_ENGINE_SCORING_OLSTAGEVERDICTS_H_

#include <string>
#include <vector>

namespace Orlinde {

class OLStageVerdicts {
 public:
  bool phishFlag = false;
  bool phishTargetFlag = false;
  int phishPhraseCount = 0;
  double phishPhraseScore = 0.0;
  bool listBlocked = false;
  bool listApproved = false;
  bool contentApproved = false;
  bool contentBlocked = false;

  std::string cacheIpList;
  std::string dnsblSummary, rblSummary;
  std::string approvedIp, blockedIp;
  int spfResult = -1;
  bool spfFromHelo = false;
  long dnsQueryMillis = 0;
  std::vector<std::string> countryCodes;
  std::string phishingStatus;
  std::string dnsInfo;
  std::string dkimInfo;
  bool ipListNewsletter = false;
  bool dnsblBulk = false;
  // The sender the digest-burst table counts digests under (set by the
  // reputation stage).
  std::string burstSender;
  bool burstBulk = false;
  bool burstDefer = false;
  bool dnsblDefer = false;
  bool malwareFlag = false;
  // Feature-statistics flags of the reputation stage (read when the
  // scanner's message flags are set).
  bool lblSpamFlag = false, lblHamFlag = false;
  bool dnsblSpamFlag = false, dnsblHamFlag = false;
  bool msgblSpamFlag = false, msgblHamFlag = false;
  bool dnsblPinkFlag = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLSTAGEVERDICTS_H_
