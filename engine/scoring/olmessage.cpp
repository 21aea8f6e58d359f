// The message object's life cycle, the scoring entry points, the driver of
// a scoring pass and the object's small operations.
//
// Lock order of a pass: the rule copy's lock (shared, held by ruleSnapshot),
// then the engine's option lock (shared); both stay held for the whole of
// computeScoreWrapper and the option lock is released first. A nested
// message scores under its parent's holds and takes neither lock.
#include "scoring/olmessage.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "scoring/olscoringengine.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "scoring/ollockhold.h"
#include "scoring/olrulecursor.h"

namespace Orlinde {

namespace {

constexpr const char* kSpamThreshold = "spam_threshold";
constexpr int32_t kNoTimeLimit = std::numeric_limits<int32_t>::max();
// A response within this many microseconds counts as within one second.
constexpr int64_t kOneSecondUsec = 1000000;
// Score of a message in a language outside the home languages.
constexpr int kBlockedLanguageScore = 100;
// Share of the content_type value that a bounce gains, in percent.
constexpr int kBounceSharePercent = 98;
// Largest magnitude of the bounce offset (scores live in 0..100).
constexpr int kBounceOffsetLimit = 1000000;

bool isSpamThreshold(const char* name) {
  std::string n = name;
  OLUtils::lowerstring(n);
  return n == kSpamThreshold;
}

// Construction steps shared by a message of its own and a nested one: the
// copies of the engine's settings, the limits, rule 0 and the in-flight
// count with the time budget derived from it.
// REQUIRES: the caller holds the engine's option lock.
void setUp(OLMessage& m, const OLEngineSettings& s) {
  m.log->log(kLogWarning, "Reliability : Inside OLMessage::OLMessage\n");
  m.scoreMix.spamThreshold = s.spam_threshold;
  m.scoreMix.hamThreshold = s.ham_threshold;
  m.scoreMix.autoTrainHigh = s.auto_training_threshold.high;
  m.scoreMix.autoTrainLow = s.auto_training_threshold.low;
  m.passState.trackRulePerformance = s.track_rule_performance;
  m.passState.dbgSimpcre = s.dbg_simpcre;
  m.passState.useBothMimeSections = s.use_both_mimesections;
  m.passState.scanAttachments = s.scan_attachments;
  m.scoreMix.maxScore = 98;
  m.scoreMix.minScore = 2;
  m.scoreMix.score = 0;
  m.passState.startSec = m.passState.startUsec = 0;
  m.stageVerdicts.spfResult = -1;
  m.stageVerdicts.spfFromHelo = false;
  m.passState.ruleHits[0] = 1;
  const int inFlight = m.engine->messageBegun();
  m.inFlightCounted = true;
  m.passState.timeBudgetUsec =
      OLMessage::timeBudgetFor(inFlight, s.target_throughput, s.max_scoring_time);
}

// Points the borrowed members at the current rule copy (held shared by
// ruleSnapshot), or at the parent's for a nested message. 0, or the
// engine's code when it could not be initialised.
int borrowRuleCopy(OLMessage& m) {
  if (m.parentMessage != nullptr) {
    m.passState.ruleHolder = m.parentMessage->passState.ruleHolder;
    m.passState.ruleById = m.parentMessage->passState.ruleById;
    m.passState.ruleTable = m.parentMessage->passState.ruleTable;
    m.passState.ruleTableOf = m.parentMessage->passState.ruleTableOf;
    m.passState.ruleDense = m.parentMessage->passState.ruleDense;
    m.passState.ruleIntMap = m.parentMessage->passState.ruleIntMap;
    m.passState.pinkRegex = m.parentMessage->passState.pinkRegex;
    return m.passState.ruleHolder != nullptr ? 0 : ORLINDE_RC_INVALID_ARGUMENT;
  }
  const int rc = m.engine->borrowRuleCopy(m.passState.ruleSnapshot);
  if (rc != 0) return rc;
  if (!m.passState.ruleSnapshot) return ORLINDE_RC_INVALID_ARGUMENT;
  const OLRuleCopies::Copy* c = m.passState.ruleSnapshot.copy();
  m.passState.ruleHolder = &c->holder;
  m.passState.ruleById = &c->ruleIndex;
  m.passState.ruleTable = &c->ruleTable;
  m.passState.ruleTableOf = &c->ruleIndex;
  m.passState.ruleDense = &c->ruleDense;
  m.passState.ruleIntMap = &c->patternRuleMap;
  m.passState.pinkRegex = c->pink.get();
  return 0;
}

void returnRuleCopy(OLMessage& m) {
  m.passState.ruleHolder = nullptr;
  m.passState.ruleById = nullptr;
  m.passState.ruleTable = nullptr;
  m.passState.ruleTableOf = nullptr;
  m.passState.ruleDense = nullptr;
  m.passState.ruleIntMap = nullptr;
  m.passState.pinkRegex = nullptr;
  m.passState.ruleSnapshot.release();
}

// One pass of computeScoreWrapper under the rule copy and the option lock
// (neither taken again by a nested message). `after` runs while the option
// lock is still held, for the options read after the pass.
template <typename After>
int runPass(OLMessage& m, const char* header, const char* text, unsigned length, int& out,
            bool twoPart, After after) {
  // Gives the rule copy back on every way out, an allocation failure
  // unwinding the pass included.
  struct Loan {
    explicit Loan(OLMessage& msg) : m(msg) {}
    ~Loan() { returnRuleCopy(m); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    OLMessage& m;
  };
  Loan loan(m);
  int rc = borrowRuleCopy(m);
  if (rc != 0) return rc;
  // The option lock, held shared unless the parent message holds it.
  OLLockHold options(m.parentMessage == nullptr ? &m.engine->passOptionLock() : nullptr,
                     OLThreadSafe::kShared);
  rc = m.computeScoreWrapper(header, text, length, &out, twoPart, true);
  after(m.engine->passOptions());
  // The option lock goes first, then the rule copy (reverse order of
  // taking).
  options.release();
  return rc;
}

struct LanguageRow {
  const char* name;
  const char* code;
};

// Names of the language detector and their two-letter codes.
constexpr LanguageRow kLanguageCodes[] = {
    {"english", "en"},         {"russian", "ru"},          {"chinese", "zh"},
    {"czech", "cs"},           {"german", "de"},           {"spanish", "es"},
    {"latinX", "la"},          {"cyrillicX", "ru"},        {"hanideographX", "zh"},
    {"hangulX", "ko"},         {"arabicX", "ar"},          {"armenianX", "hy"},
    {"bengaliX", "bn"},        {"canadaboriglsylX", "iu"}, {"cherokeeX", "la"},
    {"copticX", "hy"},         {"deseretX", "en"},         {"devanagariX", "hi"},
    {"ethiopicX", "am"},       {"georgianX", "ka"},        {"greekX", "el"},
    {"gujaratiX", "gu"},       {"gurmukhiX", "pa"},        {"hebrewX", "he"},
    {"hiraganaX", "ja"},       {"kannadaX", "kn"},         {"katakanaX", "ja"},
    {"khmerX", "km"},          {"laoX", "lo"},             {"latinbasicX", "la"},
    {"latineX", "la"},         {"limbuX", "li"},           {"malayalamX", "ml"},
    {"mongolianX", "mn"},      {"myanmarX", "my"},         {"oriyaX", "or"},
    {"shavianX", "en"},        {"sinhalaX", "sa"},         {"syriacX", "hy"},
    {"tagalogX", "tl"},        {"tamilX", "ta"},           {"teluguX", "te"},
    {"thaiX", "th"},           {"tibetanX", "bo"},
};

}  // namespace

OLMessage::OLMessage(OLScoringEngine& e)
    : engine(&e), log(&e.scoringLog()), functions(e.scoringLog()) {
  parse.log = log;
  OLThreadSafe::SharedGuard options(e.passOptionLock());
  setUp(*this, e.passOptions());
}

OLMessage::OLMessage(OLScoringEngine& e, const OLMessage& parent)
    : engine(&e), log(&e.scoringLog()), functions(e.scoringLog()) {
  parse.log = log;
  isNested = true;
  parentMessage = &parent;
  setUp(*this, e.passOptions());
}

OLMessage::~OLMessage() {
  log->log(kLogWarning, "OLMessage::~OLMessage this %p\n", static_cast<void*>(this));
  endScan(1);
  dsnMessage.reset();
  returnRuleCopy(*this);
  leaveInFlight();
}

void OLMessage::leaveInFlight() {
  if (!inFlightCounted) return;
  inFlightCounted = false;
  engine->messageEnded();
}

int32_t OLMessage::elapsedUsec() const {
  if (passState.startSec == 0 && passState.startUsec == 0) return 0;
  return OLUtils::microDiff(passState.startSec, passState.startUsec);
}

double OLMessage::hitRuleWeight() const {
  double sum = 0.0;
  if (passState.ruleById == nullptr) return sum;
  const bool ownTable = passState.ruleById == passState.ruleTableOf;
  OLRuleCursor rules(*passState.ruleById, ownTable ? passState.ruleTable : nullptr,
                     ownTable ? passState.ruleDense : nullptr);
  for (const auto& [id, hit] : passState.ruleHits) {
    if (hit != 1) continue;
    if (const OLRule* rule = rules.find(id)) sum += rule->weight;
  }
  return sum;
}

void OLMessage::clampScore() {
  if (scoreMix.score < scoreMix.minScore) scoreMix.score = scoreMix.minScore;
  if (scoreMix.score > scoreMix.maxScore) scoreMix.score = scoreMix.maxScore;
}

int32_t OLMessage::timeBudgetFor(int inFlight, int32_t targetThroughput,
                                 int32_t maxScoringTime) {
  int32_t budget = 0;
  if (inFlight > 0 && targetThroughput > 0) {
    const double usec = inFlight * 1000000.0 / (targetThroughput * 1.05);
    // A large count over a small target would overflow the int member.
    budget = usec >= static_cast<double>(kNoTimeLimit) ? kNoTimeLimit
                                                       : static_cast<int32_t>(usec);
    if (budget == 0) budget = 1;
  }
  if (maxScoringTime > 0) budget = maxScoringTime;
  return budget == 0 ? kNoTimeLimit : budget;
}

const char* OLMessage::responseBucket(int64_t usec, bool& withinOneSecond) {
  withinOneSecond = usec <= kOneSecondUsec;
  if (withinOneSecond) return "ASSERTCOMPUTESCORE0TO1SEC_";
  if (usec <= 2 * kOneSecondUsec) return "ASSERTCOMPUTESCORE1TO2SEC_";
  if (usec <= 3 * kOneSecondUsec) return "ASSERTCOMPUTESCORE2TO3SEC_";
  if (usec <= 4 * kOneSecondUsec) return "ASSERTCOMPUTESCORE3TO4SEC_";
  if (usec <= 5 * kOneSecondUsec) return "ASSERTCOMPUTESCORE4TO5SEC_";
  return "ASSERTCOMPUTESCOREGT5SEC_";
}

const char* OLMessage::languageCode(const std::string& name) {
  for (const LanguageRow& row : kLanguageCodes) {
    if (name == row.name) return row.code;
  }
  return "";
}

int OLMessage::bounceOffset(const std::string& contentType) {
  int offset = 0;
  std::vector<std::string> entries;
  OLUtils::split(entries, contentType, ",", false, false);
  for (std::string& entry : entries) {
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    std::string name = entry.substr(0, colon);
    OLUtils::trim(name);
    if (name != "backscatter" && name != "bounce") continue;
    // The product is taken in 64 bits (strtoll saturates at the int64
    // limits, so the value is cut first to a range whose product fits) and
    // kept within kBounceOffsetLimit, so that adding it to a score cannot
    // overflow; an offset that large moves any score to its limit anyway.
    long long value = std::strtoll(entry.c_str() + colon + 1, nullptr, 10);
    constexpr long long kValueLimit = INT64_MAX / kBounceSharePercent;
    value = std::clamp(value, -kValueLimit, kValueLimit);
    const long long product = value * kBounceSharePercent / 100;
    offset = static_cast<int>(std::clamp<long long>(product, -kBounceOffsetLimit, kBounceOffsetLimit));
  }
  return offset;
}

int OLMessage::computeScore(const char* text, unsigned length, unsigned* out) {
  if (text == nullptr || out == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  if (log->verbosity.load() > kLogTraceDetail) {
    log->log(kLogDebug, "OLMessage::computeScore len %u :%.*s:\n", length, static_cast<int>(length),
             text);
  }
  struct timeval start;
  OLUtils::gettimeofday(&start);
  int rc = ORLINDE_RC_INVALID_ARGUMENT;
  bool burstDetect = false;
  bool emailDefer = false;
  if (engine->scoringState() == OLScoringEngine::kReady) {
    int s = 0;
    rc = runPass(*this, nullptr, text, length, s, false, [&](const OLEngineSettings& o) {
      burstDetect = o.enable_burst_detect;
      emailDefer = o.enable_email_defer;
    });
    *out = static_cast<unsigned>(s);
  }
  bool withinOneSecond = false;
  const char* bucket = responseBucket(OLUtils::microDiff(start.tv_sec, start.tv_usec),
                                      withinOneSecond);
  engine->recordAssertion("ASSERTCOMPUTESCOREONESEC_", withinOneSecond ? 1 : 0,
                          withinOneSecond ? 0 : 1);
  engine->recordAssertion(bucket, 1, 0);
  if (scoreMix.score < scoreMix.spamThreshold && burstDetect) addDigestToMap();
  if (emailDefer) emailDeferBookkeeping(static_cast<int>(*out));
  return rc;
}

int OLMessage::computeScore(const char* header, const char* body, unsigned length,
                            unsigned* out) {
  if (header == nullptr || out == nullptr || (body == nullptr && length > 0)) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  log->log(kLogWarning, "Reliability : Inside OLMessage::computeScore\n");
  if (engine->scoringState() != OLScoringEngine::kReady) return ORLINDE_RC_INVALID_ARGUMENT;
  int s = 0;
  const int rc = runPass(*this, header, body != nullptr ? body : "", length, s, true,
                         [](const OLEngineSettings&) {});
  *out = static_cast<unsigned>(s);
  return rc;
}

int OLMessage::computeScore(const char* text, unsigned length, unsigned* out, bool train) {
  if (text == nullptr || out == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  if (engine->scoringState() != OLScoringEngine::kReady) return ORLINDE_RC_INVALID_ARGUMENT;
  {
    OLThreadSafe::SharedGuard options(engine->passOptionLock());
    if (engine->passOptions().dbg_engine_disable) return 0;
  }
  log->log(kLogWarning, "Reliability : Inside OLMessage::computeScore\n");
  // With `train` the assumed training runs once, after the pass, and the
  // pass leaves its own out; without it the pass runs its own as the main
  // form does.
  scoreMix.assumedTraining = !train;
  int s = 0;
  const int rc = runPass(*this, nullptr, text, length, s, false, [&](const OLEngineSettings&) {
    if (!train) return;
    ++scoreMix.assumedTrainingCalls;
    updateTrainingAssumedStats(scoreMix.score);
  });
  *out = static_cast<unsigned>(scoreMix.score);
  return rc;
}

int OLMessage::computeScoreWrapper(const char* header, const char* text, unsigned length,
                                   int* out, bool twoPart, bool prepare) {
  const OLEngineSettings& o = engine->passOptions();
  *out = 0;
  if (o.dbg_engine_disable) return 0;
  if (passState.ruleHolder == nullptr || passState.ruleHolder->rules.rules.empty())
    return ORLINDE_RC_NO_RULES;
  scoreMix.isBounce = false;
  struct timeval now;
  OLUtils::gettimeofday(&now);
  passState.startSec = static_cast<int>(now.tv_sec);
  passState.startUsec = static_cast<int>(now.tv_usec);

  if (twoPart) {
    if (prepare) init(header, text, length);
  } else if (prepare) {
    init(out, text, length, false);
  }

  int rc = 0;
  int own = 0;
  // A nested message is itself the bounced message: it is not searched for
  // a further bounce, so a bounce of a bounce costs one nested pass.
  if (!isNested && scoreMix.isBounce && parsedMsg.bounceText.empty()) {
    rawparse_bounce_buffer(text, length, parsedMsg.bounceText);
  }
  if (!isNested && !parsedMsg.bounceText.empty()) {
    scoreMix.score = score_dsn();
  } else if (checkOrlinde1(text, length, own)) {
    scoreMix.score = own;
  } else {
    rc = computeScoreHelper(length, out);
    clampScore();
  }
  *out = scoreMix.score;

  if (isPhishTargetMsg() &&
      (scoreMix.rblOffset >= 1 || scoreMix.lblOffset >= 1 || scoreMix.dnsblOffset >= 1 ||
       scoreMix.msgblOffset >= 1 || scoreMix.score >= scoreMix.spamThreshold)) {
    stageVerdicts.phishFlag = true;
    stageVerdicts.phishTargetFlag = true;
    log->log(kLogDebug + 2,
             "Setting phish flag. isHitPhishTargetRule(%d), rblOffset(%d), lblOffset(%d), "
             "dnsblOffset(%d), msgblOffset(%d), score(%d)\n",
             1, scoreMix.rblOffset, scoreMix.lblOffset, scoreMix.dnsblOffset, scoreMix.msgblOffset,
             scoreMix.score);
  } else if (stageVerdicts.phishPhraseCount >= o.max_phish_count &&
             stageVerdicts.phishPhraseScore > 0) {
    stageVerdicts.phishFlag = true;
    log->log(kLogDebug + 2, "Phrase log: %d phishing phrases found\n",
             stageVerdicts.phishPhraseCount);
  }

  if (!(o.enable_spamcompiler_v5 && o.enable_spamcompiler) && scoreMix.assumedTraining) {
    ++scoreMix.assumedTrainingCalls;
    updateTrainingAssumedStats(scoreMix.score);
  }
  prepareCustomRulesBuf();
  preparePhishingStatus();
  prepareSummary();
  leaveInFlight();

  parsedMsg.firstLanguage = messageLanguage();
  log->log(kLogDebug, "First Possible Language: %s\n", parsedMsg.firstLanguage.c_str());
  const std::vector<std::string>& home = engine->homeLanguageCodes();
  if (!home.empty() && o.block_non_home_languages && parsedMsg.firstLanguage != "unknown") {
    const std::string code = languageCode(parsedMsg.firstLanguage);
    bool isHome = false;
    for (const std::string& h : home) isHome = isHome || h == code;
    if (!isHome) {
      log->log(kLogDebug,
               "%s Language is not in the home_language_list. Hence, it will be blocked,\n",
               parsedMsg.firstLanguage.c_str());
      scoreMix.score = kBlockedLanguageScore;
      *out = scoreMix.score;
    }
  }
  return rc;
}

int OLMessage::score_dsn() {
  dsnMessage = std::make_unique<OLMessage>(*engine, *this);
  dsnMessage->messageOutput.luaSummary = messageOutput.luaSummary;
  unsigned nested = 0;
  dsnMessage->computeScore(parsedMsg.bounceText.data(),
                           static_cast<unsigned>(parsedMsg.bounceText.size()), &nested);
  log->log(kLogWarning, "DSN encountered, score %d\n", static_cast<int>(nested));
  return static_cast<int>(nested);
}

void OLMessage::getOffsetHash(std::string& hash, std::string& hash2) {
  hash = digestSet.messageHash.empty() ? digestSet.messageHash2 : digestSet.messageHash;
  hash2 = digestSet.fingerprint2.empty() ? hash : digestSet.fingerprint2;
}

int OLMessage::word_count(std::string& text) {
  OLUtils::trim(text);
  // One table look-up per byte and no branch: a word begins at every byte
  // that is not blank after one that is (or at the start).
  static constexpr auto kBlank = [] {
    std::array<uint8_t, 256> t{};
    for (const unsigned char c : {' ', '\t', '\r', '\n'}) t[c] = 1;
    return t;
  }();
  unsigned words = 0;
  unsigned previousBlank = 1;
  for (const char c : text) {
    const unsigned blank = kBlank[static_cast<unsigned char>(c)];
    words += previousBlank & (blank ^ 1u);
    previousBlank = blank;
  }
  return static_cast<int>(words);
}

FILE* OLMessage::seekable(FILE* file) {
  if (file != stdin) return file;
  // tmpfile() opens an unnamed file (O_TMPFILE where the file system has
  // it), so no name in a shared directory can be planted or raced.
  FILE* copy = std::tmpfile();
  if (copy == nullptr) return nullptr;
  char buffer[4096];
  size_t left = kSeekableLimit;
  while (left > 0) {
    const size_t n = std::fread(buffer, 1, std::min(left, sizeof buffer), stdin);
    if (n == 0) break;
    if (std::fwrite(buffer, 1, n, copy) != n) break;
    left -= n;
  }
  std::fclose(stdin);
  std::rewind(copy);
  return copy;
}

int OLMessage::greylistCheck() { return 1; }

int OLMessage::setOption(const char* name, const char* value) {
  log->log(kLogWarning, "Reliability : Inside OLMessage::setOption\n");
  if (name == nullptr || !isSpamThreshold(name)) return ORLINDE_RC_INVALID_OPTION_KEY;
  if (value == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  // Converted as the engine converts its own options: an empty value keeps
  // the threshold, one out of range is clamped, and both answer ORLINDE_RC_INVALID_OPTION_VALUE.
  int32_t v = scoreMix.spamThreshold;
  const int rc =
      engine->convertIntOption(v, kSpamThreshold, value, scoreMix.spamThreshold, 0, INT32_MAX);
  scoreMix.spamThreshold = v;
  return rc;
}

int OLMessage::getOption(const char* name, char* buffer, unsigned* length) {
  log->log(kLogWarning, "Reliability : Inside OLMessage::getOption\n");
  if (name == nullptr || length == nullptr || !isSpamThreshold(name)) {
    return ORLINDE_RC_INVALID_OPTION_KEY;
  }
  const std::string answer = std::to_string(scoreMix.spamThreshold);
  const unsigned needed = static_cast<unsigned>(answer.size() + 1);
  const unsigned have = *length;
  *length = needed;
  if (have < needed) return ORLINDE_RC_BUFFER_TOO_SMALL;
  if (buffer == nullptr) return ORLINDE_RC_INVALID_OPTION_VALUE;
  std::memcpy(buffer, answer.c_str(), needed);
  return 0;
}

int OLMessage::dkimSign(const char* buf, unsigned bufLen, const char* secretKey,
                        const char* /*selector*/, const char* domain, unsigned /*headerCanon*/,
                        unsigned /*bodyCanon*/, unsigned /*algorithm*/, int signLen,
                        char* retHeader, int* retHeaderSize) {
  if (buf == nullptr || bufLen == 0 || secretKey == nullptr || domain == nullptr ||
      retHeader == nullptr || retHeaderSize == nullptr || signLen < -1) {
    return 2;
  }
  return 1;  // no DKIM signer
}

void OLMessage::addAPIStat(const std::string& name, int result, int count) {
  engine->recordApiCall(name, result, count);
}

}  // namespace Orlinde
