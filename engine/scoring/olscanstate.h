// OLScanState: the state of one message's token scan while it runs: the
// open scanner, the position in the message (body, subject, part,
// attachment, From field, bounced message), the text of the part being
// gathered, the decoding state, the phrase accumulators and the statistics
// filter.
//
// Writers: runQelsdk opens the scan, the scanner's handlers and parsers
// update it while it runs (the scanner calls them on the scanning thread),
// endScan closes it. Nothing outside the scan reads it.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLSCANSTATE_H_
#define ORLINDE_ENGINE_SCORING_OLSCANSTATE_H_

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

#include "rules/olfuzzy.h"
#include "scanner/olqelsdkscanner.h"

namespace Orlinde {

struct OLEngineSettings;

class OLScanState {
 public:
  // The open scan's scanner (owned by scanOwner below); created by
  // runQelsdk and finished by endScan in the stage chain.
  OLQelsdkScanner* scanner = nullptr;

  bool bodyStarted = false;
  bool inSubject = false;
  int spamPhraseMax = 0, hamPhraseMax = 0;
  int spamPhraseTotal = 0, hamPhraseTotal = 0;
  int currentArea = 0;
  double phraseSpamicity = 0.5;
  bool inBodyPart = false;
  bool firstSenderIpSeen = false;
  bool inAttachment = false;
  std::string partText;
  std::string domainText;
  bool shortChunkSeen = false;
  bool partDecodeError = false;
  // The decoder reported a decoding error since the last header field or
  // the end of the last body part: short chunks then count toward ending
  // the part early.
  bool partDecodeReported = false;
  int bounceState = 0;
  std::string currentCharset;
  bool inFromField = false;
  // A Robinson accumulator of phrase scores (OLUtils::robinsonAccum).
  struct PhraseAccumulator {
    int32_t count = 0;
    double productOneMinusP = 1.0;
    int32_t exponentOneMinusP = 0;
    double productP = 1.0;
    int32_t exponentP = 0;
  };
  // One per body area: 0 other, 1 plain text, 2 HTML.
  PhraseAccumulator phraseAccumulators[3];
  // The engine's option values from runQelsdk to endScan (null otherwise);
  // valid because the caller holds the engine's option lock shared.
  const OLEngineSettings* scanSettings = nullptr;
  // The current body part was ended early by a decoding error; its further
  // chunks are ignored until the part's closing chunk.
  bool partClosed = false;
  // The statistics filter of this scan, taken from ignored_stat_file_tokens.
  bool mstatSkipAll = false;
  bool mstatSkipIp = false;
  std::bitset<256> mstatSkipFeatures;
  // Owns `scanner` while a scan is open: a scan is finished with endScan,
  // never by deleting `scanner`. Ends a scan that is still open when the
  // message goes (statistics skipped), so that the pool's scanner always
  // goes back.
  struct ScanEnder {
    void operator()(OLQelsdkScanner* s) const;
  };
  std::unique_ptr<OLQelsdkScanner, ScanEnder> scanOwner;
  std::string currentHeader;
  // The fuzzy digests of the message: created when the scan opens, fed
  // every token and HTML tag, read and dropped when the scan's harvest is
  // done (null outside runQelsdk).
  std::unique_ptr<OLFuzzy> fuzzy;
  // The last entry of dkimSignatures belongs to the header being gathered
  // (its later value chunks complete that entry).
  bool dkimSignatureOpen = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLSCANSTATE_H_
