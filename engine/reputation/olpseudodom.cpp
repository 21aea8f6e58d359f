/*
 * Fills one library context with transform codes and hoster domains, and converts URLs through it.
 * passState_ picks the route of a record: straight into the library during pass1 and pass2, or
 * into codes_ and hosters_, which updateData feeds in later. On both routes the codes go into an
 * incremental build that is closed before the hosters are added. E-mail hosters stay in their own
 * set and never reach the context. The URL lookups hold the shared lock just for the library call
 * and free the returned text afterwards.
 */
#include "reputation/olpseudodom.h"

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/olmergedfile.h"

namespace Orlinde {

namespace {

// Every message of the list is debugging detail.
constexpr int kLogPseudo = kLogDebug + 2;
// Line buffer of the merged file, in bytes.
constexpr size_t kMergedLineBuffer = 8192;

}  // namespace

OLPseudoDom::~OLPseudoDom() {
  // The build was opened on the context, so it is closed before the context is.
  psdomain_incremental_close(initHandle_);
  psdomain_close(context_);
}

bool OLPseudoDom::init(int32_t version, int32_t matchLimit) {
  version_ = version;
  matchLimit_ = matchLimit > 0 ? matchLimit : kDefaultMatchLimit;
  // An open build belongs to the old context.
  psdomain_incremental_close(initHandle_);
  initHandle_ = nullptr;
  psdomain_close(context_);
  int error = 0;
  context_ = psdomain_init(nullptr, &error);
  if (context_ != nullptr) psdomain_set_match_limit(context_, matchLimit_);
  return context_ != nullptr;
}

bool OLPseudoDom::pass1() {
  if (context_ == nullptr) {
    log_.log(kLogPseudo, "PSDOM error: context unintialized, can't update data\n");
    return false;
  }
  PSDOM_INIT build = psdomain_incremental_init(context_);
  if (build == nullptr) {
    log_.log(kLogPseudo, "PSDOM error: Code initialization failed\n");
    return false;
  }
  // The earlier build is closed only once the new one exists. If opening fails, initHandle_ and
  // passState_ keep their values.
  psdomain_incremental_close(initHandle_);
  initHandle_ = build;
  passState_ = kCodesDirect;
  return true;
}

bool OLPseudoDom::pass2() {
  // Without an open build the state stays as it was, so hosters that follow are not switched to
  // the direct route.
  if (initHandle_ == nullptr) return false;
  psdomain_incremental_close(initHandle_);
  initHandle_ = nullptr;
  passState_ = kHostersDirect;
  return true;
}

bool OLPseudoDom::pass3() {
  // Only the state changes: records arriving from here on wait in the sets until updateData runs.
  passState_ = kCollect;
  return true;
}

bool OLPseudoDom::addCode(int32_t id, const std::string& regexp, const std::string& program) {
  switch (passState_) {
    case kCodesDirect:
      // init closes a build without resetting passState_, so this state can be met with no build
      // open. The code is then dropped and still answered with true.
      if (initHandle_ == nullptr) return true;
      if (psdomain_add_transform_entry(initHandle_, static_cast<htype_t>(id), regexp.data(),
                                       static_cast<unsigned>(regexp.size()), program.data(),
                                       static_cast<unsigned>(program.size())) != PSDOM_OK) {
        log_.log(kLogPseudo, "PSDOM error: Code update failed for type:%d %s %s\n", id,
                 regexp.c_str(), program.c_str());
        return false;
      }
      return true;
    case kHostersDirect:
      return true;
    case kCollect:
      // An insert does not replace: when two collected codes share an id, the first one stays. To
      // change a code, call remCode before adding it again.
      codes_.insert(Code{regexp, program, id});
      return true;
  }
  return true;
}

bool OLPseudoDom::remCode(int32_t id, const std::string&, const std::string&) {
  // Codes compare by id alone, so a probe with empty texts finds the entry whatever its expression
  // and program are.
  Code probe;
  probe.id = id;
  codes_.erase(probe);
  return true;
}

bool OLPseudoDom::add(const std::string& domain, int32_t type) {
  switch (passState_) {
    case kHostersDirect:
      if (context_ == nullptr ||
          psdomain_add_hoster_entry(context_, domain.data(), static_cast<hlen_t>(domain.size()),
                                    static_cast<htype_t>(type)) != PSDOM_OK) {
        // A refused hoster is logged but not reported to the caller, unlike a refused code in
        // addCode.
        log_.log(kLogPseudo, "PSDOM error: data update failed for domain:%s\n", domain.c_str());
      }
      break;
    case kCollect:
      // Unlike codes, a repeated domain takes the newest type: adding it with 3 and then 5 leaves
      // 5.
      hosters_[domain] = type;
      break;
    case kCodesDirect:
      break;
  }
  return true;
}

bool OLPseudoDom::remData(const std::string& domain, int32_t) {
  hosters_.erase(domain);
  return true;
}

void OLPseudoDom::addEhosters(const std::string& domain) { emailHosters_.insert(domain); }

void OLPseudoDom::remEhosters(const std::string& domain) { emailHosters_.erase(domain); }

bool OLPseudoDom::updateData() {
  if (context_ == nullptr) {
    log_.log(kLogPseudo, "PSDOM error: context unintialized, can't update data\n");
    return false;
  }
  // This build is local and independent of initHandle_, so collected records can be fed in without
  // pass1 or pass2.
  PSDOM_INIT build = psdomain_incremental_init(context_);
  if (build == nullptr) {
    log_.log(kLogPseudo, "PSDOM error: Code initialization failed\n");
    return false;
  }
  size_t accepted = 0;
  for (const Code& c : codes_) {
    if (psdomain_add_transform_entry(build, static_cast<htype_t>(c.id), c.regexp.data(),
                                     static_cast<unsigned>(c.regexp.size()), c.program.data(),
                                     static_cast<unsigned>(c.program.size())) == PSDOM_OK) {
      ++accepted;
    } else {
      log_.log(kLogPseudo, "PSDOM error: Code update failed for type:%d %s %s\n", c.id,
               c.regexp.c_str(), c.program.c_str());
    }
  }
  psdomain_incremental_close(build);
  // Single refusals are only logged; the update fails when nothing was accepted, which includes an
  // empty set of codes. The hosters are then not tried.
  if (accepted == 0) {
    log_.log(kLogPseudo, "PSDOM error: Code update failed for all codes\n");
    return false;
  }
  size_t hostersTaken = 0;
  for (const auto& [domain, type] : hosters_) {
    if (psdomain_add_hoster_entry(context_, domain.data(), static_cast<hlen_t>(domain.size()),
                                  static_cast<htype_t>(type)) == PSDOM_OK) {
      ++hostersTaken;
    } else {
      log_.log(kLogPseudo, "PSDOM error: data update failed for domain:%s\n", domain.c_str());
    }
  }
  // The same rule applies to hosters. Codes accepted above stay in the context even when this
  // returns false.
  if (hostersTaken == 0) {
    log_.log(kLogPseudo, "PSDOM error: data update failed for all domains\n");
    return false;
  }
  return true;
}

void OLPseudoDom::clear_temp() {
  // The context, the e-mail hosters and passState_ are left alone, so lookups keep working from
  // what the context already took.
  hosters_.clear();
  codes_.clear();
}

void OLPseudoDom::clear() {
  // Lookups use the context under the shared lock, so the exclusive lock keeps it from being
  // closed during a conversion.
  ExclusiveGuard hold(*this);
  psdomain_close(context_);
  context_ = nullptr;
  emailHosters_.clear();
  hosters_.clear();
  codes_.clear();
}

bool OLPseudoDom::isHoster(const std::string& domain) {
  char* text = nullptr;
  int length = 0;
  int rc;
  {
    SharedGuard hold(*this);
    if (context_ == nullptr) return false;
    rc = url_to_psdomain(context_, domain.data(), static_cast<int>(domain.size()), &text, &length);
  }
  psdomain_free_result(text);
  // "No match" also counts as a hoster here, although a conversion with the same answer appends
  // nothing and returns false.
  return rc == PSDOM_OK || rc == PSDOM_NOMATCH;
}

bool OLPseudoDom::isEmailHoster(const std::string& domain) {
  SharedGuard hold(*this);
  return emailHosters_.count(domain) != 0;
}

bool OLPseudoDom::takeResult(int rc, char* text, int textLength, std::string& result) {
  bool taken = false;
  if (rc == PSDOM_OK && text != nullptr && textLength > 0) {
    // A longer result is cut, not refused: 250 characters from the library append the first 200.
    const size_t n = static_cast<size_t>(textLength) < kMaxResult ? static_cast<size_t>(textLength)
                                                                  : kMaxResult;
    result.append(text, n);
    taken = true;
  }
  // The text is handed back on every path, so callers must not use it after this call.
  psdomain_free_result(text);
  return taken;
}

bool OLPseudoDom::convertToPseudoOriginal(const char* url, int length, std::string& result) {
  char* text = nullptr;
  int textLength = 0;
  int rc;
  {
    SharedGuard hold(*this);
    if (context_ == nullptr) return true;
    rc = url_to_psdomain(context_, url, length, &text, &textLength);
  }
  return takeResult(rc, text, textLength, result);
}

bool OLPseudoDom::convertToPseudoOriginalWithHoster(const char* url, int length, const char* hoster,
                                                    int hosterLength, int type,
                                                    std::string& result) {
  // A negative length is turned away before the cast to hlen_t. This check comes ahead of the
  // context check, so it gives false even when there is no context.
  if (hosterLength < 0) return false;
  char* text = nullptr;
  int textLength = 0;
  int rc;
  {
    SharedGuard hold(*this);
    if (context_ == nullptr) return true;
    rc = url_to_psdomain_with_ht(context_, url, length, hoster, static_cast<hlen_t>(hosterLength),
                                 static_cast<htype_t>(type), &text, &textLength);
  }
  return takeResult(rc, text, textLength, result);
}

bool OLPseudoDom::phpSerOffsets(const std::string& path) {
  OLMergedFile file(log_);
  if (!file.open(path)) return false;
  static constexpr char kTooLong[] =
      "PSDOM log: LINE will be ignored because it is %d bytes but max buf size is %d\n";
  // Only collected records are written. Codes and hosters that went directly into the context
  // during the passes, or were emptied by clear_temp, do not appear.
  for (const Code& c : codes_) {
    if (!file.line(kMergedLineBuffer, kTooLong, "+,code,%d,%s,%s\n", c.id,
                   OLUtils::escapeString(c.regexp).c_str(),
                   OLUtils::escapeString(c.program).c_str()))
      return false;
  }
  for (const auto& [domain, type] : hosters_) {
    if (!file.line(kMergedLineBuffer, kTooLong, "+,hosters,%s,%d\n", domain.c_str(), type))
      return false;
  }
  for (const std::string& domain : emailHosters_) {
    if (!file.line(kMergedLineBuffer, kTooLong, "+,ehosters,%s\n", domain.c_str())) return false;
  }
  return file.close();
}

}  // namespace Orlinde
