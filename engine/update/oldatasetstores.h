// OLDataSetStores: the stores of one data-set load, as the record reader
// (OLCache::read_cache) hands them its records. Each pointer may be null: a
// load passes the stores of its data set only (the sender set: the sender,
// sender-IP and recipient lists; the domain set: the domain list; ...), and
// the reader skips records whose store is absent.
//
// The phrase store, the SPF cache and the Lua rule manager take no records
// yet (their record operations come with those stores). The pseudo-domain
// store takes them only once it has its classification context (after its
// init); until then a load given it fails, as a load must not run on an
// unready store. Which of its records it takes depends on its pass (codes
// into the build, hosters into the context, or everything collected).
//
// A refused record is logged at level 6 with the data set and line number.
//
// Thread safety: used by the one thread that loads the set, on stores of the
// spare rule copy that no scoring thread reads.
#ifndef ORLINDE_ENGINE_UPDATE_OLDATASETSTORES_H_
#define ORLINDE_ENGINE_UPDATE_OLDATASETSTORES_H_

#include <cstdint>
#include <string>

#include "data/olrecordsink.h"

namespace Orlinde {

class OLDomainRep;
class OLIgnoredIp;
class OLLog;
class OLPinkDomain;
class OLPseudoDom;
class OLRcptRep;
class OLSenderIpRep;
class OLSenderRep;
class OLSpoofedSender;

class OLDataSetStores : public OLRecordSink {
 public:
  explicit OLDataSetStores(OLLog& log) : log_(log) {}

  OLSenderRep* senderRep = nullptr;
  OLSenderIpRep* senderIpRep = nullptr;
  OLRcptRep* rcptRep = nullptr;
  OLIgnoredIp* ignoredIp = nullptr;
  OLDomainRep* domainRep = nullptr;
  OLPseudoDom* pseudoDom = nullptr;
  OLPinkDomain* pinkDomain = nullptr;
  OLSpoofedSender* spoofedSender = nullptr;

  // OLRecordSink.
  uint32_t stores() const override;
  bool prepare(const std::string& databasePath) override;
  bool finish() override;
  bool pseudoDomReady() const override;
  int32_t pseudoDomVersion() const override;
  bool applySenderIp(bool add, uint32_t first, uint32_t last, int32_t offset) override;
  bool applyIgnoredIp(bool add, uint32_t first, uint32_t last, int32_t offset) override;
  bool applySender(bool add, const std::string& address, int32_t offset) override;
  bool applyRecipient(bool add, const std::string& address, int32_t offset) override;
  bool applyDomain(bool add, const std::string& name, int32_t offset, int32_t value2) override;
  bool applyEmailHoster(bool add, const std::string& name) override;
  bool applyTransformCode(bool add, int32_t id, const std::string& regexp,
                     const std::string& program) override;
  bool applyHoster(bool add, const std::string& name, int32_t type) override;
  bool applyPhraseVersion(const std::string& name, const std::string& version) override;
  bool applyPhrase(bool add, const std::string& words, const std::string& data, int32_t a, int32_t b,
              int32_t c, const std::string& category) override;
  bool applyPinkDomain(bool add, const std::string& name, int32_t offset) override;
  bool applySpoofedSender(bool add, const std::string& sender, const std::string& offset,
                     const std::string& ranges) override;
  bool applySpf(bool add, const std::string& domain, int32_t number, const std::string& field4,
           const std::string& field5) override;
  bool applyLuaCode(const std::string& text) override;
  void rejected(const std::string& path, uint32_t lineNumber, const char* reason) override;

 private:
  OLLog& log_;
  bool senderOnDisk_ = false;
  bool domainOnDisk_ = false;
  bool pinkOnDisk_ = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLDATASETSTORES_H_
