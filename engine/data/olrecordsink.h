// OLRecordSink: the list stores a data set's record lines go to, as the
// record reader (OLCache::read_cache, gzip2xml) sees them.
//
// The reader sits below the stores: it cuts each line into fields, finds the
// record type and converts the numeric fields; an implementation (the
// engine's set of stores for one load) applies the record to the store that
// holds it. stores() says which stores this load received: records of the
// others are skipped, and the set decides how lines are cut (escaped mode
// when the phrase or pseudo-domain store is among them).
//
// The reader calls it from the one thread that loads the set; an
// implementation needs no lock of its own for that. Methods may throw
// std::bad_alloc (the reader catches it).
#ifndef ORLINDE_ENGINE_DATA_OLRECORDSINK_H_
#define ORLINDE_ENGINE_DATA_OLRECORDSINK_H_

#include <cstdint>
#include <string>

namespace Orlinde {

class OLRecordSink {
 public:
  // Bits of stores().
  enum Store : uint32_t {
    kSenderRep = 1u << 0,
    kSenderIpRep = 1u << 1,
    kRcptRep = 1u << 2,
    kIgnoredIp = 1u << 3,
    kDomainRep = 1u << 4,
    kPseudoDom = 1u << 5,
    kPinkDomain = 1u << 6,
    kSpoofedSender = 1u << 7,
    kSpfCache = 1u << 8,
    kPhrase = 1u << 9,
    kLuaCode = 1u << 10,
  };

  virtual uint32_t stores() const = 0;

  // Before the first file of a load: empties the stores and starts the
  // constant database `databasePath` for the stores that work from disk.
  // False when a database cannot be started or the pseudo-domain store has
  // no classification context: the load fails.
  virtual bool prepare(const std::string& databasePath) = 0;
  // After the last file: completes the constant databases (sender list,
  // then domains, then pink domains); false at the first that fails, and
  // the previous database stays in place.
  virtual bool finish() = 0;

  // The pseudo-domain store: whether it has its classification context
  // (records for it are skipped while it has none) and the engine version
  // that "hst" version ranges are compared with.
  virtual bool pseudoDomReady() const = 0;
  virtual int32_t pseudoDomVersion() const = 0;

  // One record each; `add` is the sign ("+" true, "-" false). A false
  // answer means the store refused the record (the reader reports it).
  virtual bool applySenderIp(bool add, uint32_t first, uint32_t last, int32_t offset) = 0;
  virtual bool applyIgnoredIp(bool add, uint32_t first, uint32_t last, int32_t offset) = 0;
  virtual bool applySender(bool add, const std::string& address, int32_t offset) = 0;
  virtual bool applyRecipient(bool add, const std::string& address, int32_t offset) = 0;
  virtual bool applyDomain(bool add, const std::string& name, int32_t offset, int32_t value2) = 0;
  virtual bool applyEmailHoster(bool add, const std::string& name) = 0;
  virtual bool applyTransformCode(bool add, int32_t id, const std::string& regexp,
                             const std::string& program) = 0;
  virtual bool applyHoster(bool add, const std::string& name, int32_t type) = 0;
  virtual bool applyPhraseVersion(const std::string& name, const std::string& version) = 0;
  virtual bool applyPhrase(bool add, const std::string& words, const std::string& data, int32_t a,
                      int32_t b, int32_t c, const std::string& category) = 0;
  virtual bool applyPinkDomain(bool add, const std::string& name, int32_t offset) = 0;
  virtual bool applySpoofedSender(bool add, const std::string& sender, const std::string& offset,
                             const std::string& ranges) = 0;
  // "spf" with its fields 2 to 5; on removal a `number` of 0 removes every
  // entry of the domain.
  virtual bool applySpf(bool add, const std::string& domain, int32_t number, const std::string& field4,
                   const std::string& field5) = 0;
  // The text of the Lua code data set, without its digest line.
  virtual bool applyLuaCode(const std::string& text) = 0;

  // A record line that was not applied because a field did not parse, was
  // longer than the field bound or the store refused it. `lineNumber`
  // counts from 1 in the file `path`.
  virtual void rejected(const std::string& path, uint32_t lineNumber, const char* reason) = 0;

 protected:
  ~OLRecordSink() = default;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLRECORDSINK_H_
