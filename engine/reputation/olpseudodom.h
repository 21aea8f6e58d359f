// OLPseudoDom: the pseudo-domain list of a rule copy (data set 17). It owns
// one pseudo-domain context of the URL library, filled from the data set's
// transform codes (an expression and a program under a numeric id) and
// hoster domains (a domain and the id of its transform), and a separate set
// of e-mail hoster domains. Scoring converts a message's URLs into
// pseudo-domains through it and asks whether a domain is a hoster.
//
// Building (init, the passes, addCode, add, remData, addEhosters,
// updateData, clear_temp) runs on the spare rule copy, which no scoring
// thread reads, and takes no lock. A reload runs, in this order: init;
// either pass1, the codes of the data set, pass2, its hosters, pass3 (the
// codes go straight into an incremental build, the hosters straight into
// the context) or, when everything is collected first, updateData and
// pass3; then clear_temp.
//
// Lookups (isHoster, isEmailHoster and the two conversions) take the
// inherited lock shared; clear takes it exclusively. The context's address
// (contextSlot) stays fixed for the instance's lifetime.
#ifndef ORLINDE_ENGINE_REPUTATION_OLPSEUDODOM_H_
#define ORLINDE_ENGINE_REPUTATION_OLPSEUDODOM_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "foundation/olthreadsafe.h"
#include "urlencode.h"

namespace Orlinde {

class OLLog;

class OLPseudoDom : public OLThreadSafe {
 public:
  // A transform code; codes are ordered (and kept unique) by id alone.
  struct Code {
    std::string regexp;
    std::string program;
    int32_t id = 0;
    bool operator<(const Code& o) const { return id < o.id; }
  };

  // Longest pseudo-domain handed to a caller, in characters.
  static constexpr size_t kMaxResult = 200;
  // PCRE match and recursion limit of the downloaded expressions when the
  // engine gives none.
  static constexpr int32_t kDefaultMatchLimit = 100000;

  explicit OLPseudoDom(OLLog& log) : log_(log) {}
  ~OLPseudoDom();
  OLPseudoDom(const OLPseudoDom&) = delete;
  OLPseudoDom& operator=(const OLPseudoDom&) = delete;

  // Stores the engine's `version` (compared with the version ranges of
  // "hst" records), closes the old context and creates an empty one whose
  // expressions run under `matchLimit` (values below 1 take the default).
  // True when the new context exists.
  bool init(int32_t version, int32_t matchLimit = kDefaultMatchLimit);
  // Opens the incremental build (codes go into it): false without a
  // context or when it cannot be opened.
  bool pass1();
  // Closes the build (hosters go into the context next); false when none
  // was open.
  bool pass2();
  // Back to collecting; true.
  bool pass3();

  // A code record: added to the open build, ignored while hosters go into
  // the context, collected otherwise. False only when the library refuses
  // an entry of the open build.
  bool addCode(int32_t id, const std::string& regexp, const std::string& program);
  bool remCode(int32_t id, const std::string& regexp, const std::string& program);
  // A hoster record: into the context while hosters go there, collected
  // while collecting, ignored during the code pass. Always true.
  bool add(const std::string& domain, int32_t type);
  bool remData(const std::string& domain, int32_t type);
  void addEhosters(const std::string& domain);
  void remEhosters(const std::string& domain);
  // Feeds the collected codes (id order) and hosters (domain order) into
  // the context. True when at least one code and one hoster were taken.
  bool updateData();
  // Empties the collected codes and hosters.
  void clear_temp();
  // Closes the context and empties every set.
  void clear();

  // Whether the list has its context (records are taken only then).
  bool ready() const { return context_ != nullptr; }
  int32_t version() const { return version_; }
  // The slot holding the context, for callers that must see a replaced
  // context without asking again.
  PSDOM* contextSlot() { return &context_; }

  // True when the library answers a pseudo-domain or "no match" for the
  // domain (it lies under a hoster or the default transform applies).
  bool isHoster(const std::string& domain);
  bool isEmailHoster(const std::string& domain);
  // Appends the URL's pseudo-domain (at most kMaxResult characters) to
  // `result`: true when one was appended; without a context nothing is
  // appended and the answer is true.
  bool convertToPseudoOriginal(const char* url, int length, std::string& result);
  bool convertToPseudoOriginalWithHoster(const char* url, int length, const char* hoster,
                                         int hosterLength, int type, std::string& result);

  // Writes the collected codes, hosters and e-mail hosters as a merged
  // data-set file at `path`; true when it was written without error.
  bool phpSerOffsets(const std::string& path);

 private:
  enum PassState { kCollect = 0, kHostersDirect = 1, kCodesDirect = 2 };

  // Appends a library result and frees it.
  bool takeResult(int rc, char* text, int textLength, std::string& result);

  OLLog& log_;
  PSDOM context_ = nullptr;
  std::set<std::string> emailHosters_;
  std::map<std::string, int32_t> hosters_;
  std::set<Code> codes_;
  int32_t version_ = 0;
  int32_t matchLimit_ = kDefaultMatchLimit;
  PSDOM_INIT initHandle_ = nullptr;
  PassState passState_ = kCollect;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLPSEUDODOM_H_
