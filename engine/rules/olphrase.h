// OLPhrase: the phrase database of a rule copy (data set 18): phrase lists
// by phrase type, the rules they use, and the content weights and block and
// approve sets of the content kinds.
//
// The database is built by the phrase layer; until that is attached it is
// never ready, uses no rule, knows no phrase type (getIndex answers
// kUnknownIndex) and defines no content weight (100, in neither set), so
// post-processing leaves every content rule's weight as read.
//
// Safe for concurrent use: the ready flag is atomic; the rest is constant.
#ifndef ORLINDE_ENGINE_RULES_OLPHRASE_H_
#define ORLINDE_ENGINE_RULES_OLPHRASE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "rules/olruleholder.h"

namespace Orlinde {

class OLLog;

class OLPhrase : public OLContentPhrase {
 public:
  // Index of a phrase type the database does not have.
  static constexpr int kUnknownIndex = 31;
  // Weight percentage of a content kind without a defined weight.
  static constexpr int kDefaultContentWeight = 100;

  explicit OLPhrase(OLLog& log) : log_(log) {}
  ~OLPhrase() override = default;
  OLPhrase(const OLPhrase&) = delete;
  OLPhrase& operator=(const OLPhrase&) = delete;

  // Opens the database; false: there is none to open.
  bool initialize();

  // OLContentPhrase.
  bool usesRule(int32_t id) const override;
  int getIndex(const std::string& typeName) const override;
  int getContentWeight(int index, bool& inBlockSet, bool& inApproveSet) const override;

  // Whether the database is loaded and usable; the reload clears it when the
  // phrase engine is off.
  std::atomic<bool> ready{false};

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLPHRASE_H_
