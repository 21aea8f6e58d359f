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
// The operations are grouped by stage; each group names the source file
// that implements it. The state is held in owned parts (the parsed
// message, its digests, the stage verdicts, the score mix, the rule-pass
// state, the output and the scan state), each in its own header.
//
// One thread at a time.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGE_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGE_H_

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/olresult.h"
#include "lang_detect.h"
#include "qelsdk_handle.h"
#include "scoring/olcontentfindings.h"
#include "scoring/olmessagedigests.h"
#include "scoring/olmessagerulefunctions.h"
#include "scoring/olmessageoutput.h"
#include "scoring/olmessageparse.h"
#include "scoring/olparsedmessage.h"
#include "scoring/olrulepassstate.h"
#include "scoring/olscanstate.h"
#include "scoring/olscoremix.h"
#include "scoring/olstageverdicts.h"
#include "reputation/oltrainingmessage.h"

namespace Orlinde {

class OLScoringEngine;
class OLLog;
class OLLuaMachine;
class OLPcre;
class OLPseudoDom;
class OLRblNode;
class OLRule;
class OLRuleHolder;
class OLRuleScreen;
class OLThreadSafe;
struct OLEngineSettings;

class OLMessage {
 public:
  // REQUIRES: `engine` outlives the message. Counts the message in flight
  // and fixes its time budget; takes the engine's option lock shared for
  // the copy of its settings.
  explicit OLMessage(OLScoringEngine& engine);
  // A message nested in `parent` (the bounced message of a delivery
  // report): it scores under the parent's hold on the rule copy and the
  // option lock and takes neither lock itself, since a second shared claim
  // of the writer-preferring option lock by one thread can deadlock.
  // REQUIRES: the parent's scoring pass is running on this thread.
  OLMessage(OLScoringEngine& engine, const OLMessage& parent);
  // Leaves the in-flight count when the pass did not, returns anything
  // still borrowed and deletes the nested message.
  ~OLMessage();

  OLMessage(const OLMessage&) = delete;
  OLMessage& operator=(const OLMessage&) = delete;

  // ======== object and scoring road (olmessage.cpp) ========

  // The main entry: 0 with *score set, ORLINDE_RC_INVALID_ARGUMENT when the
  // engine is not initialised (output untouched), ORLINDE_RC_NO_RULES
  // without rules, ORLINDE_RC_NETWORK_ERROR when the bulk
  // check failed on the network (the score stands). Borrows the current
  // rule copy and holds the option lock shared for the pass, then records
  // the response-time statistics, the burst digest and the defer verdict.
  // REQUIRES: text != nullptr, score != nullptr.
  int computeScore(const char* text, unsigned length, unsigned* score);
  // Header (NUL-terminated) and body given apart (two-part scoring and
  // training): the same pass without statistics, digest or defer
  // bookkeeping. Codes as above.
  int computeScore(const char* header, const char* body, unsigned length, unsigned* score);
  // The training form: 0 with the output untouched when dbg_engine_disable
  // is on; otherwise the pass of the two-part form on the whole text, with
  // the assumed training run once when `train` is set and not at all
  // otherwise.
  int computeScore(const char* text, unsigned length, unsigned* score, bool train);
  // The driver behind the three forms. REQUIRES: the rule copy is borrowed
  // (ruleHolder set) and the option lock is held shared.
  int computeScoreWrapper(const char* header, const char* text, unsigned length, int* score,
                          bool twoPart, bool prepare);
  // Scores bounceText in a nested message kept in dsnMessage and returns
  // its score. A nested message scores its text without looking for a
  // further bounce in it, so the nesting is one level deep.
  int score_dsn();
  // Leaves the engine's count of messages in flight; only the first call
  // of a message's life counts.
  void leaveInFlight();
  // Microseconds since the start of the pass (0 before it started).
  int32_t elapsedUsec() const;
  // Sum of the weights of the rules whose ruleHits entry is 1, looked up in
  // the borrowed rule copy; ids without a rule add nothing.
  double hitRuleWeight() const;
  // Clamps `score` to [minScore, maxScore].
  void clampScore();
  // The time budget in microseconds for a message that is the `inFlight`th
  // in flight: inFlight * 1e6 / (targetThroughput * 1.05), at least 1 and
  // at most INT32_MAX; a positive maxScoringTime replaces it; without
  // either INT32_MAX (no limit).
  static int32_t timeBudgetFor(int inFlight, int32_t targetThroughput, int32_t maxScoringTime);
  // The statistic that records a response time: the name of the bucket of
  // `usec` (bounds belong to the lower bucket) and whether it was within
  // one second.
  static const char* responseBucket(int64_t usec, bool& withinOneSecond);
  // The two-letter code of a detected language name; "" when unknown.
  static const char* languageCode(const std::string& name);
  // The bounce offset from the content_type option: value * 98 / 100 of
  // the last "backscatter" or "bounce" entry, 0 without one.
  static int bounceOffset(const std::string& contentType);
  void getOffsetHash(std::string& hash, std::string& hash2);
  // Per-message option "spam_threshold": 0, ORLINDE_RC_INVALID_OPTION_KEY,
  // ORLINDE_RC_INVALID_OPTION_VALUE, ORLINDE_RC_BUFFER_TOO_SMALL.
  int setOption(const char* name, const char* value);
  int getOption(const char* name, char* buffer, unsigned* length);
  void addAPIStat(const std::string& name, int result, int count);
  static int word_count(std::string& text);
  // A file that can be rewound: any file other than standard input comes
  // back as it is; standard input is copied, at most kSeekableLimit bytes,
  // into an anonymous temporary file, standard input is closed and the
  // rewound copy is returned (the caller closes it). Null, with standard
  // input left open and unread, when no temporary file can be made.
  static constexpr size_t kSeekableLimit = 20000;
  static FILE* seekable(FILE* file);
  // 0 temporary failure, 1 pass (the greylist is not part of this layer).
  int greylistCheck();
  // 0, 1 signing failed, 2 invalid argument, ORLINDE_RC_BUFFER_TOO_SMALL
  // header buffer too small.
  int dkimSign(const char* buf, unsigned bufLen, const char* secretKey, const char* selector,
               const char* domain, unsigned headerCanon, unsigned bodyCanon, unsigned algorithm,
               int signLen, char* retHeader, int* retHeaderSize);

  // ======== preparation stages (olmessage_stages.cpp) ========

  // The stage chain over the whole text; writes the first-pass score.
  // Returns 0. REQUIRES: as computeScoreWrapper.
  int init(int* firstScore, const char* text, unsigned length, bool ignored);
  // Header (NUL-terminated) and body apart: the chain on the header, then
  // the body's first two MIME parts into body and bodyAlt. Returns 0.
  int init(const char* header, const char* body, unsigned length);
  // The multipart marker ("--" + boundary) of the last content-type header
  // of `headers` that names a boundary; "" without one.
  static std::string boundaryMarker(const std::multimap<std::string, std::string>& headers);
  // The first and second part of a MIME body delimited by `marker`, each
  // without its own header block. Without a marker, or when the marker does
  // not occur, the whole body is the first part.
  static void splitFirstParts(const std::string& bodyText, const std::string& marker,
                              std::string& first, std::string& second);
  // The header part handed to the pattern pass: the text before the first
  // blank line ("\n", white space, "\n"), with the first upper-case
  // "CONTENT-TYPE" spelled "CANTENT-TYPE" so the pattern scanner does not
  // take it for a part header; false when there is no such piece.
  static bool patternHeaderPart(const std::string& text, std::string& head);

  // ======== second pass and score combination (olmessage_combine.cpp) ========

  // Second pass and combination: the first-pass score in, the final score
  // out (also in scoreMix.score). 0, or ORLINDE_RC_NETWORK_ERROR when the
  // bulk check failed on the network. REQUIRES: as computeScoreWrapper.
  int computeScoreHelper(unsigned length, int* score);
  // Target weight of the second pass for spam threshold `threshold` and the
  // clamped first-pass score `clamped`: the weight at which the rule score
  // reaches the threshold, 10000 for a threshold of 100 or more, 0 when
  // nothing is left to reach.
  static double targetWeight(int threshold, int clamped);
  // The rule weight whose rule score is `maxContentScore`.
  static double contentLimitWeight(int maxContentScore);
  // The restrict-to-me adjustment, rounded half away from zero in exact
  // integer arithmetic: score * (1 -/+ factor / 100) + 0.5, truncated.
  static int restrictToMeScore(int score, int factor, bool accepted);

  // ======== score arithmetic (olmessage_arith.cpp) ========
  // The engine calls below read the option values, so they run inside a
  // scoring pass (option lock held shared) or where no option changes.

  // sign(w) * trunc(100 w^2 / (w^2 + 9)): 3 gives 50, 9 gives 90, -3 gives
  // -50; the magnitude never exceeds 99; NaN gives 0.
  static int getNoNetScore(double weight);
  int getRuleScore() const { return scoreMix.ruleScore; }
  // The final mix of the clamped rule score `score` with the Robinson,
  // word-Bayes and combined probabilities, weighted by dbg_bayesian_knobs
  // or, with the default weights, the one source the trained histories
  // allow. Sets robinson (0.5 unless rule Bayes is ready) and, when both
  // histories are ready, combo. Weights summing to 0 leave `score`.
  int getScoringMethodAndScore(double& robinson, double& wordBayes, double& combo);
  // With "enable_word_training" or "extended_rules2" on, adds the message's
  // Bayes tokens to scoreMix.bayesWords and its header tokens to
  // scoreMix.bayesWordsExcluded (OLBayesTokenizer); returns 0.0.
  double bayesianWordScore();
  // What the learned histories read when they are trained on this message:
  // views of its rule hits, rule times, borrowed rule set (null while none
  // is borrowed), rule score and Bayes tokens. Valid while the message is
  // unchanged.
  OLTrainingMessage trainingMessage() const;
  // wordBayesProb and wordBayesLocal (local history, when ready) and
  // wordBayesGlobal (server history; 0.5 when word training is off or no
  // probability came out).
  void setWordBayesProbGlobal();
  // Trains the message as spam at or above autoTrainHigh, as good mail at
  // or below autoTrainLow (a threshold below 1 never trains), when rule or
  // word training and enable_training_updates are on. The store's code, or
  // 0 when nothing was trained.
  int updateTrainingAssumedStats(int score);
  // Averages `score` with the stored offset of the message's digests or,
  // with use_score_offsets, of its senders (a negative sender offset counts
  // as -200); without any, lets the score history of the first sender
  // adjust it. `applied` is set for a sender offset beyond +-199. Returns 0.
  int apply_score_offsets(int& score, bool& applied);

  // ======== rule passes (olmessage_passes.cpp) ========
  // REQUIRES for all: the rule copy is borrowed (ruleHolder and ruleById
  // set, or null for "no rules") and the option lock is held shared.

  // One pass over the first-pass range (firstPass) or the rest of the
  // borrowed rule set, in order. Marks each rule that hits in ruleHits,
  // ruleHitCount and (non-zero weight) categoryHits, and returns `weight`
  // plus the history-adjusted weights of the new hits. Once the running
  // weight reaches `target` only hammy rules run; the time budget is
  // tested before the pass and at every hundredth rule. Header and
  // SMTP-authentication rules match every value of the header named by
  // their area word (the empty text when there is none), body rules `body`,
  // then `bodyAlt` (useBothMimeSections) and `bodyAttach`
  // (scan_attachments). Field-range, edit-distance, function, fuzzy and
  // rule-count rules do not hit: their predicates are not built yet.
  double rules_score(double weight, double target, bool firstPass);
  // The pre-filter stages that fill okRules; run at the start of the first
  // pass.
  void preHamThresholdChecks();
  // When rule 2703 has a ruleHits entry: keeps only the hits of hammy rules
  // with weight <= 0, of 2703 and its children, and of the rules its
  // boolean expression names; sets `weight` to their weight sum capped at
  // 8.5 and weightOffset to 0; true. Otherwise false, nothing changed.
  bool resetRulesIfPinkParent(double& weight);
  // Adds `ruleId` to `set` and, for a boolean rule, every rule id its
  // expression names, recursively (each id once).
  void find_boolean_subrules(std::map<int, int>& set, int ruleId);
  // Boolean rules (and, once built, rule-count and field-range rules of
  // `placementMask`) of the holder's pattern, content and general lists;
  // rules of other types served by the pattern library or the phrase list
  // are entered in decidedElsewhere. Returns 0.0.
  double evaluate_rules(int placementMask);
  // Whether the pass has used up timeBudgetUsec since startSec/startUsec
  // (never when startSec is 0: the pass is not timed, or when the clock
  // went back).
  bool budgetSpent() const;
  // The answer of a function, field-range, edit-distance, fuzzy or
  // rule-count rule (false for other kinds).
  bool namedRuleHit(const OLRule& rule);
  // Sets `words` to the screen's words found in the texts body rules are
  // matched against: `body`, `bodyAlt` (useBothMimeSections) and
  // `bodyAttach` (`scanAttachments`).
  void collectScreenWords(const OLRuleScreen& screen, bool scanAttachments,
                          std::vector<uint8_t>& words) const;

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
  // (statistics as enable_stat_file says). ORLINDE_RC_INVALID_ARGUMENT for a
  // negative length, else 0.
  int addin_init(const char* message, int length);
  // Phrase analysis of one token by the phrase scanners; -1 without them.
  int lexAnalysis(qel_scanner* scanner, const std::string& token, int tokenType, int length);
  // Handlers of the token scanner's events; the engine's static callbacks
  // pass their arguments unchanged.
  int process_qelsdk_envfield_chunk(QELSDK_SCANNER scanner, void* ucontext, int field,
                                    const char* text, int len);
  int process_qelsdk_headers(QELSDK_SCANNER scanner, void* ucontext, int field, const char* text,
                             int len);
  // The decoder's report of `code` (a QELSDK_EDEC_* value) for the part or
  // field it is decoding. A full output buffer, a multi-byte sequence cut at
  // the end of the bytes so far, a boundary, a flush and the size limit are
  // normal turns of decoding; any other code marks the body part being
  // decoded as damaged.
  int process_qelsdk_decode_error(int code);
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
  // The token callback and its statistics filter live beside the token
  // parser they call (olmessage_parsers.cpp).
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
  // The token parser's rules for the types outside the word class; whether
  // the token counts as an ordinary word.
  bool parseTypedToken(qel_scanner* scanner, int type, std::string_view token,
                       QELSDK_EXTRA_INFO* extra);
  int process_qelsdk_body_chunk_parser(qel_scanner* scanner, void* context, const char* chunk,
                                       unsigned length, int type, const char* mimeType,
                                       const char* charset, const char* attachName,
                                       const char* dispositionName, int isInline,
                                       QELSDK_MSG_TRUST_CLASS* trust);
  // The domain rule of the token parser for one domain-like token: hoster
  // and e-mail hoster domains of the pseudo-domain list and the site's
  // ignored domains are left out of queryDomains.
  void takeDomain(int type, std::string_view token, const QELSDK_EXTRA_INFO* extra);
  // The e-mail pseudo-domain rule for one e-mail address token: an address
  // at an e-mail hoster adds user + ".AT." + registrable domain to
  // queryDomains.
  void takeEmailPseudoDomain(std::string_view token);
  // The pseudo-domain list of the rule copy this pass holds (the parent's
  // for a nested message); null when none is borrowed.
  OLPseudoDom* borrowedPseudoDom() const;
  // The end of a body part: image figures, attachment digests, MIME
  // entries, body texts and the bounced message from partText.
  void finishBodyPart(int type, const char* charset, const char* attachName,
                      const char* dispositionName);
  // The body texts of the scan: `body` is htmlBody when there is one, else
  // plainBody, else bodyFallback; `bodyAlt` is plainBody beside an HTML
  // body; `bodyAttach` is attachmentText; the decoded copies have HTML
  // entities and then URL escapes decoded. Sets noBody.
  void takeBodiesFromScan();
  // The decoded copies of body, bodyAlt and bodyAttach: HTML entities and
  // then URL escapes decoded.
  void decodeBodies();

  // ======== envelope, headers and addresses (olmessage_envelope.cpp) ========
  // None of these fail: what does not fit is skipped.

  // smtpIp := ip, trimmed. Returns 0. Call before computeScore.
  int setSmtpIPaddr(const std::string& ip);
  // Keeps the envelope (a line feed appended when missing) for the scan and
  // takes from its lines: MAIL -> envelopeSenders, RCPT ->
  // envelopeRecipients (one address per line), HELO/EHLO -> heloName,
  // XCLIENT -> extract_xclient_attrs. An empty envelope changes nothing.
  // Returns 0. Call after setSmtpIPaddr and before computeScore.
  int setSmtpEnvelope(const std::string& envelope);
  // "XCLIENT ... ADDR=a ...": sets smtpIp to a (lower-cased; an "IPV6:" tag
  // removed) only when the connecting smtpIp is on the engine option
  // xclient_trusted_proxy_list and a is an IP address; otherwise the
  // attribute is ignored with a level-5 warning. Takes the option lock.
  void extract_xclient_attrs(const std::string& line);
  // Appends to `list`, when not yet there, the lower-cased address around
  // the last "@" of `text` (local part back to white space or "<", domain
  // over letters, digits, "-" and "."). At most one address per call.
  void getAddresses(std::vector<std::string>& list, const std::string& text);
  // getAddresses over every value of `name`; false for an empty name.
  bool getAddressesFromHeader(std::multimap<std::string, std::string>& headers,
                              const std::string& name, std::vector<std::string>& list);
  // Builds `senders` once (envelope senders, the raw From value, then the
  // addresses of Sender, Reply-To, Return-Path, X-Apparently-From) and
  // subjectDigest.
  void getSenders();
  // Addresses of To, Cc, Resent-To, Resent-Cc into `list`. Returns 1.
  int getRecipients(std::vector<std::string>& list);
  // Rebuilds senderIps and allIps from smtpIp and the dotted quads of the
  // "received" headers; texts that are no IP address (an octet above 255)
  // are skipped, addresses on the rule copy's ignored-IP list set
  // smtpIpIgnored and stay out of senderIps.
  void getIPAddrs();
  // Every capture group of every successive match of `pattern` (compiled
  // with `options`) in `subject`, in order, into `headers` under `name`.
  // Returns the match count; 0 for a pattern that does not compile (logged)
  // or an empty subject.
  int append_pcre_headers(std::multimap<std::string, std::string>& headers,
                          const std::string& name, const std::string& subject,
                          const std::string& pattern, int options);
  // As above, caseless, the group texts appended to `out` without
  // separators.
  int append_pcre_submatches(std::string& out, const std::string& subject,
                             const std::string& pattern);
  // 1 when a charset of `charsets` is on skip_charset_list, else 0.
  // REQUIRES: the option lock held shared (a scoring pass).
  int checkSkippedCharset();
  // `charsets` joined with ",".
  std::string getCharsetsAsString() const;
  // customRulesText := ham phrase count ":" spam phrase count ":" phrase
  // list size ("0:0:0" without a phrase list).
  void prepareCustomRulesBuf();
  // Appends to `out` the message returned inside a bounce: from the blank
  // line before its first Received header (found after the outer head) to
  // the end. Nothing for a null message, 3 bytes or less, or no such line.
  void rawparse_bounce_buffer(const char* message, unsigned length, std::string& out);
  // The header parser of the scan (process_qelsdk_headers_parser, in
  // olmessage_headerparser.cpp): a name chunk (`field` non-zero) starts
  // currentHeader, a value chunk extends it; before the body each value
  // chunk goes through captureHeaderValue (Message-ID texts and digests,
  // lastReceivedLine, dkimSignatures, References into recipients,
  // xPostalSeen); inside a returned message (bounceState 2) the header
  // goes to bounceText. REQUIRES: the option lock held shared (a scan).
  void captureHeaderValue(const char* chunk, size_t length);

  // ======== URL and domain extraction (olmessage_urls.cpp) ========

  // Feeds bodyDecoded, bodyAltDecoded (with useBothMimeSections) and
  // bodyAttachDecoded (with the engine's current scan_attachments) to
  // getDomainsFromBodySection; nothing when bodyDomains is already filled
  // and bodyTokensSeen is set. May run several times on one message.
  // REQUIRES: the option lock held shared (a scoring pass).
  void getDomains();
  // Cuts the bytes into dotted words (separated by blanks, line ends, tabs,
  // VT, FF, NUL, "<", ">" and quotes) and hands each, lower-cased and with
  // an "href"/"src" prefix before it when there is one, to processUrls.
  void getDomainsFromBodySection(const char* text, unsigned length);
  // Adds ("domurls", text) to headers and enters the domain-like names of
  // the text into bodyDomains with their flag value (1 known top-level
  // domain, 2 first name of the text, 4 link-like text); a domain keeps
  // its largest value.
  void processUrls(const std::string& text);
  // The live-feed pseudo-domains of the message's URLs ("urls" headers, in
  // order). With enable_dnsbl_check on, the most specific name of each
  // URL's host that is a query domain is looked up at once in the domain
  // block-list family (nodes appended to `batch` and answered there); the
  // hoster type an answer carries selects the conversion with a known
  // hoster, any other URL takes the plain conversion of the borrowed
  // pseudo-domain list. Each pseudo-domain counts in hosterCount and, when
  // new, joins queryDomains. No conversion without a borrowed list or
  // while the list has no context.
  void add_livefeed_psds(std::vector<OLRblNode>& batch);

  // ======== scoring summaries (olmessage_summary.cpp) ========

  // Once the score is final: fills rulesHitText, weightedRulesText, appends
  // the explanation and category lines, prints the long and the short
  // summary (each cut to its buffer, never emptied) and logs both at
  // level 3. Sets an empty dnsblSummary and rblSummary to "none". Reads
  // "spf_status" and "custom_rules" through getExtraInfo, so a bounce
  // answers them from its nested message.
  void prepareSummary();

  // ======== extra information (olmessage_extrainfo.cpp) ========

  // The value of one name (matched case-insensitively) into the caller's
  // buffer of *length bytes; *length becomes the size needed, NUL included.
  // 0; ORLINDE_RC_INVALID_OPTION_KEY unknown, empty or null name or null
  // length (nothing written); ORLINDE_RC_INVALID_OPTION_VALUE null buffer
  // although *length was large enough; ORLINDE_RC_BUFFER_TOO_SMALL buffer too
  // small (it holds the value cut to *length - 1 characters and a NUL).
  // A message holding a nested bounced message answers from that message.
  // Only reads: asking twice gives the same answer and records nothing.
  int getExtraInfo(const char* name, char* buffer, unsigned* length);
  // Records the SPF assertion statistic for spfResult: pass counts true,
  // fail counts false, any other result records nothing. Called once per
  // message by the SPF step, after it set spfResult.
  void recordSpfStatistic();

  // ======== message digests (olmessage_digests.cpp) ========
  // Digests are MD5 in lower-case hexadecimal; kEmptyDigest in messageHash
  // means no usable hash.

  // Body pre-hash (phone-number groups, link texts and word count of the
  // decoded body; messageHash) or, without either, the hash of the decoded
  // body (messageHash2); both cut to 16 digits. Nothing when messageHash is
  // already usable. REQUIRES: inside a pass (reads the options).
  void compute_messageHash();
  // Link fingerprint (host and masked path of every link): 2 when it was
  // already set, 1 when made, 0 without links. REQUIRES: inside a pass.
  int compute_messageHash2();
  // The text both hashes read (digestSet.hashText), made at the first call
  // of the message (again when the pink expression changed): `decoded`, or
  // the decoded head of the body when null, with pink matches replaced.
  const std::string& hashText(const std::string* decoded);
  // The digest key of a message once init ran on it: messageHash, else
  // subjectDigest, else the MD5 of body, else of `message`.
  std::string compute_messageHashHelper(const char* message);
  // Digest keys of a message given as text, for training and the
  // score-offset store: borrows the rule copy and the option lock, runs
  // init on the text (or the header and body) and returns the helper's key;
  // "" when the engine is not ready, for a nested message, and for a key
  // that is the digest of empty input (no message to train).
  std::string compute_messageHash(const char* message, unsigned length);
  std::string compute_messageHash(const char* header, const char* body, unsigned length);
  std::string getFingerPrint2() const;
  // MD5 of the score in decimal, the first Date value (trimmed) and the
  // score_hash_key setting; "" without a Date. REQUIRES: inside a pass or
  // where no option changes.
  std::string scoredatehash(int score);
  // Reads the Date, X-Orlinde-1 and X-Orlinde-Score lines of the head of
  // `text` into headers, then getProxyScore.
  bool checkOrlinde1(const char* text, unsigned length, int& score);
  // True, with `score`, when the first X-Orlinde-1 value is the digest of
  // the first X-Orlinde-Score value's leading digits and the first Date
  // value: the score header was written by this system. Scores above 100
  // are never written and are refused.
  bool getProxyScore(int& score);
  // Hands the digests burst_detect_mask selects to the engine's burst
  // table; the last answer sets burstBulk or burstDefer. Takes the option
  // lock shared itself, unless nested (the parent's pass holds it).
  void addDigestToMap();
  // 0 with *result = the spoofed-sender offset of the first sender whose
  // listed range holds the first sender IP (0 when none);
  // ORLINDE_RC_INVALID_ARGUMENT for an empty message, a null result or an
  // engine that is not ready. Borrows the rule copy and the option lock.
  int newsletterCheck(const char* text, unsigned length, int* result);
  // The rule copy this message's pass holds (its parent's for a nested
  // message); null outside a pass.
  const OLRuleCopies::Copy* heldRuleCopy() const;
  // The two compute_messageHash text forms (header null: one text).
  std::string digestKey(const char* header, const char* text, unsigned length);
  // The score_hash_key setting that binds a score to its message.
  std::string scoreHashKey() const;

  // ======== content checks (olmessage_checks.cpp) ========

  // Tokens of the decoded bodies and the Subject looked up in the rule
  // copy's edit-distance dictionary, then the obfuscated spam-word matcher
  // over the decoded bodies: fills `findings`.
  void obfuscationChecks();
  // The pre-filter's body word ids and the rules it lets through (okRules).
  void spamcompilerChecks();
  // nonPinkUrlCount: the larger count of "urls" and "urls_old" values that
  // are not on the pink list.
  void pinkDomainChecks();
  // True when a rule of the phishing-target group has the hit state 1.
  bool isPhishTargetMsg();
  // phishingStatus "yes" for a phishing candidate (rule 4000, a fraud
  // category hit or a phishing body domain) at or above the spam
  // threshold, else "no".
  void preparePhishingStatus();
  // Replaces every match of the pink expression in `text` by "-": 0 without
  // a pink expression, else 1.
  int replace_pink2(std::string& text);
  // 1 when the From, Subject or body shows a delivery failure report.
  int backscatter_check();

  // ======== pattern pass (olmessage_psdk.cpp) ========

  // Appends a decoded body chunk to patternBody (a blank after every line
  // feed) up to message_readsize bytes; 0, or ORLINDE_RC_NO_MEMORY with the
  // gathered text dropped. REQUIRES: during the scan.
  int reformat_for_psdk(const char* chunk, unsigned length);
  // One scan of `text` by the pattern library; its hits become rule hits.
  // 0, or ORLINDE_RC_NO_MEMORY.
  int runPsdk(const char* text, unsigned length);
  // Bytes of the scan buffer for a text of `length` bytes (at least two to
  // spare).
  static unsigned patternBufferSize(unsigned length);

  // ======== language (olmessage_language.cpp) ========

  // languages := the engine's languages of `text`, best first.
  void detectLanguages(const std::string& text);
  // Opens the message's language context when home languages are set and
  // the engine has a language detector; otherwise there is none.
  void openLanguageContext();
  // Counts one word token (types 4115..4171) in the language context.
  void countLanguageWord(int type, const char* text, int length);
  // The name of the most likely language or script of the words counted,
  // and clears the context for reuse; "unknown" without a context or with
  // too few words.
  std::string messageLanguage();

  // ======== stages of layers not built yet (olmessage_later.cpp) ========
  // Each answers as a stage that found nothing, so the road runs on.

  void getCountryCodes();
  int reputationChecks(double& weight, int& offset, bool training, bool emptyMessage);
  int checkApprovedOrBlockedDomainCache(double& weight, std::string& text);
  // The update service's bulk check with the arguments of the engine's
  // checkBulk: true when it judges the message bulk, with the proposed
  // score in bulkScore; networkFailure set when it could not be asked.
  bool checkBulk(int trained, const std::string& firstSender, int& networkFailure);
  // Borrows and returns a Lua machine of the rule copy's pool (none
  // without Lua rules), and the Lua rule score with its summaries.
  void borrowLuaMachine();
  void returnLuaMachine();
  void luaCalculateScore();
  void setLuaProcessingMode(int mode);
  // The engine's IP block-list checker: whether it is enabled and whether
  // it ignores `ip`.
  bool ipListCheckerEnabled();
  bool ipListIgnores(const std::string& ip);
  void emailDeferBookkeeping(int score);

  // ======== state ========
  // The message's state lives in parts with one job each; every header
  // says who writes its part and when. Public: the stages of several files
  // read and write them, and tests inspect them.

  OLScoringEngine* engine = nullptr;
  OLLog* log = nullptr;
  // The message a nested message was cut from; it holds the locks of the
  // pass. Null for a message of its own.
  const OLMessage* parentMessage = nullptr;
  // Nested message built by score_dsn; null until then.
  std::unique_ptr<OLMessage> dsnMessage;
  bool isNested = false;
  // The message is still in the engine's count of messages in flight.
  bool inFlightCounted = false;
  // Header and image parser.
  OLMessageParse parse;
  // Predicates of the function, field-range, edit-distance, fuzzy and
  // rule-count rules.
  OLMessageRuleFunctions functions;
  OLContentFindings findings;

  OLParsedMessage parsedMsg;
  OLMessageDigests digestSet;
  OLStageVerdicts stageVerdicts;
  OLScoreMix scoreMix;
  OLRulePassState passState;
  OLMessageOutput messageOutput;
  // Word counts for the language of the message; null unless home
  // languages are set. Borrows the engine's detector.
  struct LangCtxFree {
    void operator()(lang_msg_ctx* c) const { lang_msg_deinit(c); }
  };
  std::unique_ptr<lang_msg_ctx, LangCtxFree> langCtx;
  // Declared last so that it goes first: a scan still open when the
  // message goes is ended while every other part still exists.
  OLScanState scanState;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGE_H_
