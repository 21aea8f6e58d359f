/*
 * Routes the records of a data set to whichever reputation stores are attached, each held by a
 * pointer that may be null. prepare() readies the stores and opens the disk writers, the apply
 * calls add or remove one record each, and finish() completes the writers. Three flags carry from
 * prepare() to finish() which writers were opened. The apply calls that reach a store do so
 * without a null test, so the caller must first learn from stores() what is attached.
 */
#include "update/oldatasetstores.h"

#include "foundation/ollog.h"
#include "reputation/oldomainrep.h"
#include "reputation/olignoredip.h"
#include "reputation/olpinkdomain.h"
#include "reputation/olpseudodom.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"
#include "reputation/olsenderrep.h"
#include "reputation/olspoofedsender.h"

namespace Orlinde {

// A bit reflects the pointer alone: kPseudoDom means the store is attached, while pseudoDomReady()
// tells whether it is also ready.
uint32_t OLDataSetStores::stores() const {
  uint32_t s = 0;
  if (senderRep != nullptr) s |= kSenderRep;
  if (senderIpRep != nullptr) s |= kSenderIpRep;
  if (rcptRep != nullptr) s |= kRcptRep;
  if (ignoredIp != nullptr) s |= kIgnoredIp;
  if (domainRep != nullptr) s |= kDomainRep;
  if (pseudoDom != nullptr) s |= kPseudoDom;
  if (pinkDomain != nullptr) s |= kPinkDomain;
  if (spoofedSender != nullptr) s |= kSpoofedSender;
  return s;
}

// Stops at the first failure, leaving the later stores untouched and the flags of writers already
// opened set. If the domain writer fails after the sender writer opened, senderOnDisk_ is true and
// domainOnDisk_ false, so a following finish() completes the sender writer only.
bool OLDataSetStores::prepare(const std::string& databasePath) {
  // Forgets flags left by an earlier load that never reached finish(), which would otherwise
  // complete a writer this load did not open.
  senderOnDisk_ = domainOnDisk_ = pinkOnDisk_ = false;
  if (senderRep != nullptr) {
    senderRep->clear();
    if (senderRep->diskMode) {
      // Either of the two stores passed along may be null. They share the sender store's writer,
      // which is why finish() resets their cdbWriter.
      if (!senderRep->beginCdb(databasePath, senderIpRep, rcptRep)) return false;
      senderOnDisk_ = true;
    }
  }
  if (senderIpRep != nullptr) senderIpRep->clearall();
  if (rcptRep != nullptr) rcptRep->clear();
  if (ignoredIp != nullptr) ignoredIp->clearall();
  // The one store that is not cleared here; when attached but not ready it fails the whole
  // preparation.
  if (pseudoDom != nullptr && !pseudoDom->ready()) return false;
  if (domainRep != nullptr) {
    if (domainRep->diskMode) {
      if (!domainRep->beginCdb(databasePath)) return false;
      domainOnDisk_ = true;
    }
    domainRep->clear();
  }
  if (pinkDomain != nullptr) {
    if (pinkDomain->diskMode) {
      if (!pinkDomain->beginCdb(databasePath)) return false;
      pinkOnDisk_ = true;
    }
    pinkDomain->clear();
  }
  if (spoofedSender != nullptr) spoofedSender->clear();
  return true;
}

// Each flag drops before its writer is completed, so no writer is completed twice. If the sender's
// finishCdb() fails, domainOnDisk_ and pinkOnDisk_ keep their values, and a second call skips the
// sender and goes on with those. With no writer open the result is true.
bool OLDataSetStores::finish() {
  if (senderOnDisk_) {
    senderOnDisk_ = false;
    // The borrowers' pointers go with the writer.
    if (senderIpRep != nullptr) senderIpRep->cdbWriter = nullptr;
    if (rcptRep != nullptr) rcptRep->cdbWriter = nullptr;
    // Both borrowers are detached by now, so even a failure here leaves neither holding the
    // writer.
    if (!senderRep->finishCdb()) return false;
  }
  if (domainOnDisk_) {
    domainOnDisk_ = false;
    if (!domainRep->finishCdb()) return false;
  }
  if (pinkOnDisk_) {
    pinkOnDisk_ = false;
    if (!pinkDomain->finishCdb()) return false;
  }
  return true;
}

bool OLDataSetStores::pseudoDomReady() const { return pseudoDom != nullptr && pseudoDom->ready(); }

// The engine version the pseudo-domain store was initialised with; "hst"
// records apply only within their version range.
int32_t OLDataSetStores::pseudoDomVersion() const {
  return pseudoDom != nullptr ? pseudoDom->version() : 0;
}

// Removal goes by the range alone; the offset counts only when adding.
bool OLDataSetStores::applySenderIp(bool add, uint32_t first, uint32_t last, int32_t offset) {
  return add ? senderIpRep->add(first, last, offset) : senderIpRep->remove(first, last);
}

bool OLDataSetStores::applyIgnoredIp(bool add, uint32_t first, uint32_t last, int32_t offset) {
  return add ? ignoredIp->add(first, last, offset) : ignoredIp->remove(first, last);
}

bool OLDataSetStores::applySender(bool add, const std::string& address, int32_t offset) {
  return add ? senderRep->add(address, offset) : senderRep->remove(address);
}

bool OLDataSetStores::applyRecipient(bool add, const std::string& address, int32_t offset) {
  return add ? rcptRep->add(address, offset) : rcptRep->remove(address);
}

bool OLDataSetStores::applyDomain(bool add, const std::string& name, int32_t offset, int32_t value2) {
  // The store works on this copy, so the caller's name stays unchanged whatever happens to the
  // key.
  std::string key = name;
  return add ? domainRep->add(key, offset, value2) : domainRep->remove(key);
}

bool OLDataSetStores::applyPinkDomain(bool add, const std::string& name, int32_t offset) {
  return add ? pinkDomain->add(name, offset) : pinkDomain->remove(name);
}

bool OLDataSetStores::applySpoofedSender(bool add, const std::string& sender, const std::string& offset,
                                    const std::string& ranges) {
  return add ? spoofedSender->add(sender, offset, ranges) : spoofedSender->remove(sender);
}

// True means the request was passed on, not that a record changed.
bool OLDataSetStores::applyEmailHoster(bool add, const std::string& name) {
  if (add) {
    pseudoDom->addEhosters(name);
  } else {
    pseudoDom->remEhosters(name);
  }
  return true;
}

// Removal hands over the expression and program as well as the id, unlike the stores whose records
// are removed by key alone.
bool OLDataSetStores::applyTransformCode(bool add, int32_t id, const std::string& regexp,
                                         const std::string& program) {
  return add ? pseudoDom->addCode(id, regexp, program) : pseudoDom->remCode(id, regexp, program);
}

bool OLDataSetStores::applyHoster(bool add, const std::string& name, int32_t type) {
  return add ? pseudoDom->add(name, type) : pseudoDom->remData(name, type);
}

// Records of stores that take none yet (stores() never names them, so the
// reader does not call these).
bool OLDataSetStores::applyPhraseVersion(const std::string&, const std::string&) { return false; }
bool OLDataSetStores::applyPhrase(bool, const std::string&, const std::string&, int32_t, int32_t,
                             int32_t, const std::string&) {
  return false;
}
bool OLDataSetStores::applySpf(bool, const std::string&, int32_t, const std::string&,
                          const std::string&) {
  return false;
}
bool OLDataSetStores::applyLuaCode(const std::string&) { return false; }

void OLDataSetStores::rejected(const std::string& path, uint32_t lineNumber, const char* reason) {
  const size_t slash = path.rfind('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  log_.log(kLogTrace, "data set %s line %u not applied: %s\n", file.c_str(),
           static_cast<unsigned>(lineNumber), reason);
}

}  // namespace Orlinde
