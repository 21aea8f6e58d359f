// OLMessage: the per-message object behind a message handle. It is bound to
// one engine for its lifetime and counted by it as a message in flight.
//
// A message is scored once: computeScore borrows the engine's current rule
// copy (a shared hold on its lock) and the engine's option lock (shared),
// runs the token scanner once over the SMTP envelope and the message, lets
// the parsers collect headers, addresses, bodies, URLs, domains, digests and
// image figures, runs the rule passes within the message's time budget and
// combines the rule score with the statistical scores. Afterwards the host
// reads extra information by name until it destroys the object.
//
// The members are grouped by the stage that writes them; each group names
// the source file that implements its operations.
//
// One thread at a time.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGE_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGE_H_

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/olrulecopies.h"
#include "qelsdk_handle.h"
#include "scoring/olmessageparse.h"

namespace Orlinde {

class OLEngine;
class OLLog;
class OLLuaMachine;
class OLPcre;
class OLQelsdkScanner;
class OLRule;
class OLRuleHolder;
class OLThreadSafe;
struct OLEngineSettings;

class OLMessage {
 public:
  // REQUIRES: `engine` outlives the message.
  explicit OLMessage(OLEngine& engine);
  ~OLMessage();

  OLMessage(const OLMessage&) = delete;
  OLMessage& operator=(const OLMessage&) = delete;

  // ======== object and scoring road (olmessage.cpp) ========

  // The main entry: 0 with *score set, 1001 when the engine is not
  // initialised (output untouched), 1009 without rules, 10016 when the bulk
  // check failed on the network (the score stands).
  int computeScore(const char* text, unsigned length, unsigned* score);
  // Header and body given apart (two-part scoring and training).
  int computeScore(const char* header, const char* body, unsigned length, unsigned* score);
  // The training form.
  int computeScore(const char* text, unsigned length, unsigned* score, bool train);
  int computeScoreWrapper(const char* header, const char* text, unsigned length, int* score,
                          bool twoPart, bool prepare);
  int score_dsn();
  void getOffsetHash(std::string& hash, std::string& hash2);
  // Per-message option "spam_threshold": 0, 1002, 1003, 1004.
  int setOption(const char* name, const char* value);
  int getOption(const char* name, char* buffer, unsigned* length);
  void addAPIStat(const std::string& name, int result, int count);
  static int word_count(std::string& text);
  // 0 temporary failure, 1 pass (the greylist is not part of this layer).
  int greylistCheck();
  int newsletterCheck(const char* text, unsigned length, int* result);
  // 0, 1 signing failed, 2 invalid argument, 1004 header buffer too small.
  int dkimSign(const char* buf, unsigned bufLen, const char* secretKey, const char* selector,
               const char* domain, unsigned headerCanon, unsigned bodyCanon, unsigned algorithm,
               int signLen, char* retHeader, int* retHeaderSize);

  // ======== preparation stages (olmessage_stages.cpp) ========

  int init(int* firstScore, const char* text, unsigned length, bool ignored);
  int init(const char* header, const char* body, unsigned length);

  // ======== second pass and score combination (olmessage_combine.cpp) ========

  int computeScoreHelper(unsigned length, int* score);

  // ======== score arithmetic (olmessage_arith.cpp) ========

  static int getNoNetScore(double weight);
  int getRuleScore() const { return ruleScore; }
  int getScoringMethodAndScore(double& robinson, double& wordBayes, double& combo);
  double bayesianWordScore();
  void setWordBayesProbGlobal();
  int updateTrainingAssumedStats(int score);
  int apply_score_offsets(int& score, bool& applied);

  // ======== rule passes (olmessage_passes.cpp) ========

  double rules_score(double weight, double target, bool firstPass);
  void preHamThresholdChecks();
  bool resetRulesIfPinkParent(double& weight);
  void find_boolean_subrules(std::map<int, int>& set, int ruleId);
  double evaluate_rules(int placementMask);

  // ======== scanner bridge (olmessage_bridge.cpp) ========

  // One token scan of the SMTP envelope (envelopeText) and the message:
  // creates the scanner (kept open in `scanner` for the caller to finish
  // with endScan), feeds envelope, client address, head and body, ends the
  // input and harvests the detectors. Always 0.
  // REQUIRES: the rule copy is borrowed (ruleSnapshot) and the caller holds
  // the engine's option lock shared until endScan, as a scoring pass does.
  int runQelsdk(const char* message, unsigned length);
  // Counts the scan's statistics (skipped when `skipStats`), hands the
  // scanner back to its pool and forgets it. The statistics result, 0
  // without a scanner. REQUIRES: as for runQelsdk.
  int endScan(int skipStats);
  // A preparation that only scans: borrows the rule copy and the option
  // lock itself, runs runQelsdk and the country codes and finishes the scan
  // (statistics as enable_stat_file says). 1001 for a negative length, else 0.
  int addin_init(const char* message, int length);
  // Phrase analysis of one token by the phrase scanners; -1 without them.
  int lexAnalysis(qel_scanner* scanner, const std::string& token, int tokenType, int length);
  // Handlers of the token scanner's events; the engine's static callbacks
  // pass their arguments unchanged.
  int process_qelsdk_envfield_chunk(QELSDK_SCANNER scanner, void* ucontext, int field,
                                    const char* text, int len);
  int process_qelsdk_headers(QELSDK_SCANNER scanner, void* ucontext, int field, const char* text,
                             int len);
  int process_qelsdk_body_utf8_chunk(QELSDK_SCANNER scanner, void* ucontext, const char* text,
                                     int len, int contentType, const char* mime,
                                     const char* charset, const char* attachName,
                                     const char* disposeName, int disposeInline,
                                     QELSDK_MSG_TRUST_CLASS* trust);
  int process_qelsdk_html_tag_tokens(QELSDK_SCANNER scanner, void* ucontext, int tag,
                                     const char* text, int len, int closing);
  int process_qelsdk_html_attr(QELSDK_SCANNER scanner, void* ucontext, int attr,
                               const char* name, int nameLen, const char* value, int valueLen,
                               int tag);
  int process_qelsdk_tokens(QELSDK_SCANNER scanner, qel_obf_scanner* extra, void* ucontext,
                            int type, const char* token, int len, const char* orig, int origLen,
                            QELSDK_EXTRA_INFO* info, QELSDK_MSG_TRUST_CLASS* trust);
  // The statistics filter of a token: 4 with the trust set to
  // MSG_SKIPTOKEN when the token stays out of the feature statistics, else 0.
  int process_qelsdk_tokens_mstat(int type, QELSDK_MSG_TRUST_CLASS* trust);
  // The header parser (olmessage_headerparser.cpp).
  int process_qelsdk_headers_parser(QELSDK_SCANNER scanner, void* ucontext, int field,
                                    const char* text, int len);

  // ======== token and body-part parsers (olmessage_parsers.cpp) ========

  int process_qelsdk_tokens_parser(qel_scanner* scanner, void* extraScanner, void* context,
                                   int type, const char* text, int length, const char* raw,
                                   int rawLength, QELSDK_EXTRA_INFO* extra,
                                   QELSDK_MSG_TRUST_CLASS* trust);
  int process_qelsdk_body_chunk_parser(qel_scanner* scanner, void* context, const char* chunk,
                                       unsigned length, int type, const char* mimeType,
                                       const char* charset, const char* attachName,
                                       const char* dispositionName, int isInline,
                                       QELSDK_MSG_TRUST_CLASS* trust);
  // The domain rule of the token parser for one domain-like token.
  void takeDomain(int type, std::string_view token, const QELSDK_EXTRA_INFO* extra);
  // The end of a body part: image figures, attachment digests, MIME
  // entries, body texts and the bounced message from partText.
  void finishBodyPart(int type, const char* charset, const char* attachName,
                      const char* dispositionName);
  // The body texts of the scan: `body` is htmlBody when there is one, else
  // plainBody, else bodyFallback; `bodyAlt` is plainBody beside an HTML
  // body; `bodyAttach` is attachmentText; the decoded copies have HTML
  // entities and then URL escapes decoded. Sets noBody.
  void takeBodiesFromScan();

  // ======== envelope, headers and addresses (olmessage_envelope.cpp) ========

  int setSmtpIPaddr(const std::string& ip);
  int setSmtpEnvelope(const std::string& envelope);
  void extract_xclient_attrs(const std::string& line);
  void getAddresses(std::vector<std::string>& list, const std::string& text);
  bool getAddressesFromHeader(std::multimap<std::string, std::string>& headers,
                              const std::string& name, std::vector<std::string>& list);
  void getSenders();
  int getRecipients(std::vector<std::string>& list);
  int append_pcre_headers(std::multimap<std::string, std::string>& headers,
                          const std::string& name, const std::string& subject,
                          const std::string& pattern, int options);
  int append_pcre_submatches(std::string& out, const std::string& subject,
                             const std::string& pattern);
  int checkSkippedCharset();
  std::string getCharsetsAsString() const;
  void prepareCustomRulesBuf();
  void rawparse_bounce_buffer(const char* message, unsigned length, std::string& out);

  // ======== URL and domain extraction (olmessage_urls.cpp) ========

  void getDomains();
  void getDomainsFromBodySection(const char* text, unsigned length);
  void processUrls(const std::string& text);

  // ======== scoring summaries (olmessage_summary.cpp) ========

  void prepareSummary();

  // ======== extra information (olmessage_extrainfo.cpp) ========

  // 0, 1002 unknown or empty name or null length, 1003 null buffer,
  // 1004 buffer too small (value cut, *length set to the size needed).
  int getExtraInfo(const char* name, char* buffer, unsigned* length);

  // ======== stages of layers not built yet (olmessage_later.cpp) ========
  // Each answers as a stage that found nothing, so the road runs on.

  void getCountryCodes();
  int reputationChecks(double& weight, int& offset, bool training, bool emptyMessage);
  int runPsdk(const char* text, unsigned length);
  void compute_messageHash();
  void compute_messageHash2();
  bool checkOrlinde1(const char* text, unsigned length, int& score);
  std::string scoredatehash(int score);
  void addDigestToMap();
  void backscatter_check();
  bool isPhishTargetMsg();
  void preparePhishingStatus();
  void getIPAddrs();
  int checkApprovedOrBlockedDomainCache(double& weight, std::string& text);
  void obfuscationChecks();
  void spamcompilerChecks();
  void pinkDomainChecks();
  void emailDeferBookkeeping(int score);

  // ======== members ========
  // Public: the stages of several files read and write them, and tests
  // inspect them.

  // ---- object and road ----
  int ruleScore = 0;
  bool phishFlag = false;
  bool phishTargetFlag = false;
  int phishPhraseCount = 0;
  double phishPhraseScore = 0.0;
  std::unique_ptr<OLMessage> dsnMessage;
  int senderIpCount = 0;
  int luaScore = 0;
  std::string messageId;
  std::string deferTriplet;
  std::string deferFlag = "no";
  OLLog* log = nullptr;
  std::string bounceText;
  std::string rawMessage;
  std::string rawMessage2;
  std::string bulkText;
  double weightOffset = 0.0;
  double ruleWeight = 0.0;
  int totalOffset = 0;
  bool isBounce = false;
  int maxScore = 98;
  int minScore = 2;
  bool verdictFinal = false;
  int startSec = 0;
  int startUsec = 0;
  int timeBudgetUsec = 0;
  bool dbgSimpcre = false;
  bool useBothMimeSections = false;
  bool scanAttachments = false;
  std::map<int, int> ruleHits;
  OLMessageParse parse;
  // The borrowed rule copy: the snapshot holds its lock shared; the
  // pointers below point into it and are null while nothing is borrowed.
  OLRuleCopies::Snapshot ruleSnapshot;
  const OLRuleHolder* ruleHolder = nullptr;
  const std::map<int32_t, OLRule*>* ruleById = nullptr;
  const std::map<int, int32_t>* ruleIntMap = nullptr;
  const OLPcre* pinkRegex = nullptr;
  int spamThreshold = 0;
  int hamThreshold = 0;
  int score = 0;
  std::map<std::string, int> bodyDomains;
  std::vector<std::string> senderIps;
  std::vector<std::string> allIps;
  std::string smtpAuthMatch;
  int urlCount = 0;
  int nonPinkUrlCount = 0;
  int rblOffset = 0;
  int lblOffset = 0;
  int dnsblOffset = 0;
  int msgblOffset = 0;
  std::multimap<std::string, std::string> headers;
  std::string smtpIp;
  std::string patternBody;
  OLEngine* engine = nullptr;
  std::string body, bodyAlt, bodyAttach;
  std::string bodyDecoded, bodyAltDecoded, bodyAttachDecoded;
  std::vector<std::string> senders;
  std::vector<std::string> languages;
  std::string messageHash, messageHash2, fingerprint2, subjectDigest;
  std::vector<std::string> envelopeRecipients;
  unsigned scannedLength = 0;
  bool listVerdict = false;
  int hamOffset = 0;
  double wordBayesGlobal = 0.5;
  double wordBayesLocal = 0.5;
  bool smtpIpIgnored = false;
  int autoTrainHigh = 0;
  int autoTrainLow = 0;
  int trackRulePerformance = 0;
  int bulkScore = -1111;
  int bulkReply = 0;
  double wordBayesProb = 0.5;
  double robinsonProb = 0.5;
  double comboProb = 0.5;
  OLLuaMachine* luaMachine = nullptr;
  std::string luaSummary, luaCompactSummary, luaSummaryTag;
  OLQelsdkScanner* scanner = nullptr;
  bool isNested = false;
  bool noBody = false;
  // The home-language block and the header stage forced by an
  // SMTP-authentication rule.
  bool smtpAuthForcedHeaderStage = false;

  // ---- rule passes ----
  bool xPostalSeen = false;
  std::map<int, long long> rulePerformance;
  std::map<int, int> ruleHitCount;
  std::map<int, int> categoryHits;
  std::map<int, int> decidedElsewhere;
  std::set<int> okRules;

  // ---- scanner bridge and parsers ----
  bool bodyStarted = false;
  bool inSubject = false;
  bool bodyTokensSeen = false;
  bool contentFlags[5] = {};
  bool listBlocked = false;
  bool listApproved = false;
  bool contentApproved = false;
  bool contentBlocked = false;
  int spamPhraseMax = 0, hamPhraseMax = 0;
  int spamPhraseTotal = 0, hamPhraseTotal = 0;
  int currentArea = 0;
  double phraseSpamicity = 0.5;
  std::vector<std::pair<int, std::string>> msgblDigests;
  std::string digestMsgblTypeZero, digestMsgbl, digestBlueprint, digestMsgblTypeThree,
      digestFullExtended, digestBlueprintOptimized, digestShingles;
  char vkblFlag = '0';
  bool inBodyPart = false;
  bool firstSenderIpSeen = false;
  bool inAttachment = false;
  std::string partText;
  std::string domainText;
  bool shortChunkSeen = false;
  bool partDecodeError = false;
  std::string htmlBody, plainBody, attachmentText, bodyFallback;
  std::string digestMd5_5k, digestAttachNameMd5_5k;
  int bounceState = 0;
  std::vector<std::string> queryDomains;
  std::string lastReceivedLine;
  std::string receivedByDomain;
  std::vector<std::string> recipients;
  std::vector<std::string> charsets;
  std::string currentCharset;
  std::string fromName;
  bool inFromField = false;
  std::map<std::string, double> imageStats;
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

  // ---- envelope, headers and addresses ----
  std::string envelopeText;
  std::vector<std::string> envelopeSenders;
  std::string heloName;
  std::string currentHeader;
  std::string msgidText;
  std::string msgidDigest;
  std::string msgidDigestBinary;
  std::vector<std::string> dkimSignatures;
  std::string customRulesText;

  // ---- summaries ----
  std::string rulesHitText;
  std::string weightedRulesText;
  std::string scoringExplanation;
  std::string scoringCategory;
  char longSummary[2048] = {};
  char shortSummary[256] = {};

  // ---- verdicts of layers not built yet (read by summaries and extra
  // information; they keep their "nothing found" values) ----
  std::string cacheIpList;
  std::string dnsblSummary, rblSummary;
  std::string approvedIp, blockedIp;
  int spfResult = -1;
  bool spfFromHelo = false;
  int spfOffset = 0;
  long dnsQueryMillis = 0;
  std::vector<std::string> countryCodes;
  std::string phishingStatus;
  std::string dnsInfo;
  std::string dkimInfo;
  bool ipListNewsletter = false;
  bool dnsblBulk = false;
  bool burstBulk = false;
  bool burstDefer = false;
  bool dnsblDefer = false;
  bool malwareFlag = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGE_H_
