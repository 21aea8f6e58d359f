/*
 * Keeps ham and spam counters per word, learned from scored messages, and derives from them a
 * probability and a usefulness that decides which words survive pruning. Training raises the
 * totals and the message's words, ages everything when a counter grows too large, prunes, and
 * writes the history out after enough changes. Loading goes the other way: the control row brings
 * the totals, then each word row is inserted and its probability computed anew. Counters are
 * stored multiplied by the overall default multiplier. claim_ guards the words; several methods
 * expect the caller to hold it.
 */
#include "reputation/olwordhistory.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "data/olgzbf.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "foundation/vk_safe.h"
#include "reputation/olhistorytext.h"
#include "reputation/olrulehistorycache.h"

namespace Orlinde {

// The stored counters are scaled, so they are brought back to message units by integer division:
// at a multiplier of 100, a counter of 250 counts as 2. usefulness reads `prob` and must therefore
// run last.
void OLWordBayes::computeProb(int32_t totalHam, int32_t totalSpam, int multiplier) {
  const int32_t m = multiplier < 1 ? 1 : multiplier;
  prob = OLUtils::fisherProb(ham / m, spam / m, totalHam / m, totalSpam / m);
  useful = usefulness();
}

// Grows with the logarithm of the number of sightings and with the distance of `prob` from 0.5.
// Words below 0.5 count double: for equal sightings, 0.1 weighs twice as much as 0.9. The factor
// of a million keeps the differences when the value is cut to an integer.
int OLWordBayes::usefulness() const {
  const int64_t n = static_cast<int64_t>(ham) + spam;
  if (n <= 0) return 0;
  double u = OLUtils::mathLog(static_cast<double>(n)) * std::fabs(0.5 - prob);
  if (prob < 0.5) u *= 2;
  const double scaled = u * static_cast<double>(1000000.0f);
  // The negated comparisons also catch NaN, which would fail a plain one; converting NaN or an
  // out-of-range double to int is undefined.
  if (!(scaled < 2147483647.0)) return 2147483647;
  if (!(scaled > -2147483648.0)) return -2147483647 - 1;
  return static_cast<int>(scaled);
}

OLWordHistory::OLWordHistory(OLLog* log) : OLRuleHistory(*log) {}

OLWordHistory::~OLWordHistory() = default;

// Fills words_ without taking claim_, so it has to finish before other threads use the object.
bool OLWordHistory::init(const std::string& path, const std::string& path2) {
  path_ = path.empty() ? "." : path;
  path2_ = path2;
  wordCache_ = std::make_unique<OLWordHistoryCache>(path_, globalMode.load(), log_);
  const bool read = wordCache_->read_cache(path_, path2_, *this);
  log_.log(kLogDebug, "WordHistory size is %d\n", static_cast<int>(words_.size()));
  if (debugLevel > 9) dump();
  prune();
  return read;
}

bool OLWordHistory::reload() {
  if (wordCache_ == nullptr) return false;
  bool read;
  {
    OLThreadSafe::ExclusiveGuard hold(claim_);
    words_.clear();
    read = wordCache_->read_cache(path_, path2_, *this);
    log_.log(kLogDebug, "WordHistory size is %d\n", static_cast<int>(words_.size()));
    prune();
  }
  // Runs after the exclusive guard is gone, because dump takes claim_ itself and would block on
  // it.
  if (debugLevel > 9) dump();
  return read;
}

// The minimum is given in messages and the totals are scaled, so a minimum of 200 at a multiplier
// of 100 needs both totals to reach 20000.
bool OLWordHistory::hasEnoughTraining(int minimum) const {
  const double needed = (minimum + 0.0) * getOverallDefaultMultiplier();
  return totalHam_.load() >= needed && totalSpam_.load() >= needed;
}

// The totals are halved first, so that every record's probability is computed against the new
// totals. The caller holds claim_ exclusively.
void OLWordHistory::ageAll(int multiplier) {
  totalHam_.store(totalHam_.load() / 2);
  totalSpam_.store(totalSpam_.load() / 2);
  for (auto& [token, record] : words_) {
    record.age();
    record.computeProb(totalHam_.load(), totalSpam_.load(), multiplier);
  }
}

bool OLWordHistory::saveMessageData(const OLTrainingMessage& message, int type, int weight,
                                    int score) {
  bool saved = false;
  {
    OLThreadSafe::ExclusiveGuard hold(claim_);
    try {
      // The manual totals count messages: they go up by 1 whatever the weight, and are not scaled
      // like the other two.
      if (weight > kManualWeight) {
        if (type == kHam) totalmanualham_.store(clampCounter(totalmanualham_.load() + 1LL));
        if (type == kSpam) totalmanualspam_.store(clampCounter(totalmanualspam_.load() + 1LL));
      }
      lastdate_.store(static_cast<int32_t>(std::time(nullptr)));
      const int m = getOverallDefaultMultiplier();
      const int32_t inc = increment(weight, score);
      bool tooLarge = false;
      // Only notes that a counter passed the limit. Ageing inside the word loop would halve some
      // words before and others after their increase, so it waits until the loop is done.
      auto raise = [&](int32_t value) {
        const int32_t raised = clampCounter(static_cast<int64_t>(value) + inc);
        if (raised > kCountLimit) tooLarge = true;
        return raised;
      };
      // Raised before the words, so that their probabilities already include this message. Words
      // not in the message keep the probability and usefulness of their last computation until
      // ageAll or a reload.
      if (type == kHam) totalHam_.store(raise(totalHam_.load()));
      if (type == kSpam) totalSpam_.store(raise(totalSpam_.load()));
      if (message.words != nullptr) {
        for (const std::string& token : *message.words) {
          // insertWordRow applies the same limit, so a word refused here cannot come in through
          // the file either.
          if (token.size() > kMaxTokenLength) continue;
          OLWordBayes& record = words_[token];
          if (type == kHam) record.ham = raise(record.ham);
          if (type == kSpam) record.spam = raise(record.spam);
          record.computeProb(totalHam_.load(), totalSpam_.load(), m);
        }
      }
      if (tooLarge) ageAll(m);
      ++changeCount_;
      prune();
    } catch (const std::bad_alloc&) {
      log_.log(kLogWarning, "WordHistory: no memory to train a message\n");
      return false;
    }
    // The serialize overload that takes a file resets changeCount_, so with a buffer of 50 the
    // history is written after every 50 trained messages. It runs with claim_ held and must not
    // take it again.
    if (changeCount_.load() >= maxChangeBuffer_.load()) {
      serialize();
      saved = true;
    }
  }
  if (saved && debugLevel > 9) dump();
  return true;
}

void OLWordHistory::prune() {
  const int32_t maxWords = std::max<int32_t>(0, maxEntries.load());
  const size_t count = words_.size();
  // Leaves about ten percent of slack, so that pruning does not run for each new word: with a
  // maximum of 1000 nothing happens below 1100 words, and then 100 go at once.
  const double limit = std::trunc(static_cast<double>(maxWords) * 1.1);
  if (static_cast<double>(count) < limit) return;
  // Needed for small maximums: with 5 the limit is cut to 5, and exactly 5 words pass the test
  // above with nothing to remove. It also guarantees that position maxWords exists in `order`.
  if (static_cast<size_t>(maxWords) >= count) return;
  int threshold;
  {
    // The value at position maxWords when sorted most useful first.
    std::vector<int> order;
    order.reserve(count);
    for (const auto& [token, record] : words_) order.push_back(record.useful);
    std::nth_element(order.begin(), order.begin() + maxWords, order.end(),
                     [](int a, int b) { return a > b; });
    threshold = order[static_cast<size_t>(maxWords)];
  }
  size_t toRemove = count - static_cast<size_t>(maxWords);
  log_.log(kLogDebug, "before prune, size is %d, numToRemove is %d\n", static_cast<int>(count),
           static_cast<int>(toRemove));
  // The first toRemove tokens, in byte-wise order, that are no more useful
  // than the threshold (at least toRemove of them exist).
  std::vector<WordMap::const_iterator> candidates;
  // With a maximum of 2 and useful values 9, 7, 7 and 3, the threshold is 7, so three words
  // qualify, and the two whose tokens sort first are removed.
  for (auto it = words_.cbegin(); it != words_.cend(); ++it) {
    if (it->second.useful <= threshold) candidates.push_back(it);
  }
  if (candidates.size() > toRemove) {
    // Choosing among the candidates by token makes the result independent of the map's iteration
    // order.
    std::nth_element(candidates.begin(), candidates.begin() + toRemove, candidates.end(),
                     [](const auto& a, const auto& b) { return a->first < b->first; });
    candidates.resize(toRemove);
  }
  // Relies on the map leaving other iterators valid when one element is erased.
  for (const auto& it : candidates) words_.erase(it);
  log_.log(kLogDebug, "after prune, size is %d\n", static_cast<int>(words_.size()));
}

void OLWordHistory::clear() {
  words_.clear();
  totalHam_.store(0);
  totalSpam_.store(0);
  totalmanualham_.store(0);
  totalmanualspam_.store(0);
}

int OLWordHistory::serialize() { return writeThrough(wordCache_.get()); }

// Writes the control data first, because loading needs the totals before the first word row.
// Probabilities are left out, as insertWordRow recomputes them. Sorting the words gives equal
// histories the same row order. Takes no lock itself.
bool OLWordHistory::serialize(OLgzbf& file) {
  changeCount_.store(0);
  OLHistoryText out(file);
  OLXmlRpcVal header;
  header["!type"] = 0;
  OLXmlRpcVal& data = header["data"];
  data["version"] = version_;
  data["AA"] = AA_;
  data["BB"] = BB_;
  data["CC"] = CC_;
  data["DD"] = DD_;
  data["totalHam"] = static_cast<int>(totalHam_.load());
  data["totalSpam"] = static_cast<int>(totalSpam_.load());
  data["totalmanualham"] = static_cast<int>(totalmanualham_.load());
  data["totalmanualspam"] = static_cast<int>(totalmanualspam_.load());
  data["createdate"] = static_cast<int>(createdate_.load());
  data["lastdate"] = static_cast<int>(lastdate_.load());
  out.begin(header, words_.size());
  int64_t k = 0;
  OLXmlRpcVal record;
  for (const auto& it : sortedWords()) {
    const OLWordBayes& bayes = it->second;
    record["h"] = static_cast<int>(bayes.ham);
    record["id"] = it->first;
    record["s"] = static_cast<int>(bayes.spam);
    out.row(k++, record);
  }
  return out.end();
}

// A total missing from the header keeps its present value, while a missing date becomes the
// present time. The version that serialize writes is not read back.
void OLWordHistory::setControlRow(const OLXmlRpcVal& header) {
  auto field = [&](const char* name, int32_t& out) {
    const OLXmlRpcVal* v = OLHistoryText::member(header, name);
    if (v == nullptr) return false;
    out = OLHistoryText::asInt(*v);
    return true;
  };
  field("AA", AA_);
  field("BB", BB_);
  field("CC", CC_);
  field("DD", DD_);
  int32_t value = 0;
  if (field("totalHam", value)) totalHam_.store(value);
  if (field("totalSpam", value)) totalSpam_.store(value);
  if (field("totalmanualham", value)) totalmanualham_.store(value);
  if (field("totalmanualspam", value)) totalmanualspam_.store(value);
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  createdate_.store(field("createdate", value) ? value : now);
  lastdate_.store(field("lastdate", value) ? value : now);
}

void OLWordHistory::insertWordRow(const OLXmlRpcVal& row) {
  const OLXmlRpcVal* id = OLHistoryText::member(row, "id");
  if (id == nullptr) return;
  std::string token;
  if (id->getType() == OLXmlRpcVal::TypeString) {
    token = *id->stringValue();
  } else if (id->getType() == OLXmlRpcVal::TypeInt) {
    // A word made only of digits can come back from the parser as an integer, so it is turned into
    // text again.
    token = std::to_string(id->intValue());
  } else {
    return;
  }
  if (token.size() > kMaxTokenLength) return;
  const auto [it, added] = words_.try_emplace(std::move(token));
  // The first row of a token wins; later duplicates are ignored rather than added up.
  if (!added) return;
  const OLXmlRpcVal* h = OLHistoryText::member(row, "h");
  const OLXmlRpcVal* s = OLHistoryText::member(row, "s");
  // Negative counters are raised to 0, so that the sums in usefulness and computeProb start from
  // valid counts.
  it->second.ham = h != nullptr ? std::max(0, OLHistoryText::asInt(*h)) : 0;
  it->second.spam = s != nullptr ? std::max(0, OLHistoryText::asInt(*s)) : 0;
  // Uses the totals as they stand now, so the control row must have been applied before any word
  // row.
  it->second.computeProb(totalHam_.load(), totalSpam_.load(), getOverallDefaultMultiplier());
}

// Works on a tree that may be only partly parsed: it stops at the first element or row that is not
// complete, so no half-read record is taken over. Finished elements are cleared along the way. The
// answer is true in every case, including a root that is not an array.
bool OLWordHistory::xml2history(OLXmlRpcVal& root) {
  if (root.getType() != OLXmlRpcVal::TypeArray) return true;
  const int elements = root.size();
  int j = 0;  // row index, carried over from one row element to the next
  for (int i = 0; i < elements; ++i) {
    OLXmlRpcVal& element = root[i];
    if (!element.valid()) break;
    if (element.getType() != OLXmlRpcVal::TypeStruct) {
      if (element.complete()) element.clear();
      continue;
    }
    if (!element.hasMember("!type")) break;
    const int kind = OLHistoryText::asInt(element["!type"]);
    OLXmlRpcVal* data = element.hasMember("data") ? &element["data"] : nullptr;
    if (kind == 0) {
      if (data == nullptr || !data->valid() || !data->complete()) break;
      setControlRow(*data);
    } else if (kind == 1 && data != nullptr && data->getType() == OLXmlRpcVal::TypeArray) {
      const int rows = data->size();
      // `j` is not reset per element: after 100 rows in a first element, the next one is read from
      // index 100.
      while (j < rows) {
        OLXmlRpcVal& row = (*data)[j];
        if (!row.valid() || !row.complete()) break;
        insertWordRow(row);
        row.clear();  // a large file is not held twice
        ++j;
      }
    }
    if (!element.complete()) break;
    element.clear();
  }
  return true;
}

void OLWordHistory::dump() const {
  OLThreadSafe::SharedGuard hold(claim_);
  char text[60];
  time_t date = createdate_.load();
  if (vk_ctime_s(text, sizeof text, &date) != 0) text[0] = '\0';
  log_.log(0, "WordHistory createDate %s", text);
  date = lastdate_.load();
  if (vk_ctime_s(text, sizeof text, &date) != 0) text[0] = '\0';
  log_.log(0, "WordHistory lastUpdate %s", text);
  const int m = getOverallDefaultMultiplier();
  // Divides as a double, so a counter of 250 at a multiplier of 100 is printed as 2.5, where
  // computeProb works with 2.
  const double unit = m < 1 ? 1.0 : m;
  log_.log(0, "WordHistory Overall Default Multiplier is %d\n", m);
  log_.log(0, "WordHistory TotalManualHam is %d, totalManualSpam is %d\n",
           totalmanualham_.load(), totalmanualspam_.load());
  log_.log(0, "WordHistory TotalHam is %g, totalSpam is %g\n", totalHam_.load() / unit,
           totalSpam_.load() / unit);
  for (const auto& it : sortedWords()) {
    const std::string& token = it->first;
    const OLWordBayes& record = it->second;
    log_.log(0, "word id :%s: %g, %g, %g\n", token.c_str(), record.prob, record.ham / unit,
             record.spam / unit);
  }
}

// Returns iterators rather than copies, which keeps it cheap for a large history. They are good
// only while the map is unchanged, so the caller must hold claim_ for as long as it uses them.
std::vector<OLWordHistory::WordMap::const_iterator> OLWordHistory::sortedWords() const {
  std::vector<WordMap::const_iterator> sorted;
  sorted.reserve(words_.size());
  for (auto it = words_.cbegin(); it != words_.cend(); ++it) sorted.push_back(it);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a->first < b->first; });
  return sorted;
}

// Copies the record while the lock is held, so the caller's copy stays valid when the word is
// later pruned.
bool OLWordHistory::word(const std::string& token, OLWordBayes& out) const {
  OLThreadSafe::SharedGuard hold(claim_);
  const auto it = words_.find(token);
  if (it == words_.end()) return false;
  out = it->second;
  return true;
}

size_t OLWordHistory::wordCount() const {
  OLThreadSafe::SharedGuard hold(claim_);
  return words_.size();
}

// Unlike word, this takes no lock, so the caller must hold claim_. The counters are handed out
// still scaled by the multiplier, and both outputs stay unchanged for an unknown token.
bool OLWordHistory::wordCounters(const std::string& token, double& ham, double& spam) const {
  const auto it = words_.find(token);
  if (it == words_.end()) return false;
  ham = it->second.ham;
  spam = it->second.spam;
  return true;
}

}  // namespace Orlinde
