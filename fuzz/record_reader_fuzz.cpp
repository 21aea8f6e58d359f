// Fuzzes the data-set record reader: the input (after its first byte) is the
// text of a data-set file, written as a container and read by gzip2xml into
// the real list stores in each cutting mode.
//
// Byte 0: bits 0-1 the mode (0 plain, 1 escaped, 2 rule), bit 2 disk mode
// for the stores that can work from disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olrulesink.h"
#include "foundation/ollog.h"
#include "reputation/oldomainrep.h"
#include "reputation/olignoredip.h"
#include "reputation/olpinkdomain.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"
#include "reputation/olsenderrep.h"
#include "reputation/olspoofedsender.h"
#include "update/oldatasetstores.h"

#include "fuzz_input_file.h"

namespace {

using namespace Orlinde;

// The stores plus the phrase store's bit, which cuts lines in escaped mode.
class EscapedStores : public OLDataSetStores {
 public:
  using OLDataSetStores::OLDataSetStores;
  uint32_t stores() const override { return OLDataSetStores::stores() | kPhrase; }
};

class CountingRules : public OLRuleSink {
 public:
  int replaceRule(const char* line, int32_t, int32_t, int32_t) override {
    count += line[0] != '\0';
    return 0;
  }
  int deleteRule(const char* line) override {
    count += line[0] != '\0';
    return 0;
  }
  int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] & 3;
  const bool disk = (data[0] & 4) != 0;
  const std::string& path = fuzz_util::InputPath();
  {
    OLgzbf out(OLgzbf::defaultDataFileKey());
    if (!out.openWrite(path, true, true)) std::abort();
    if (size > 1 && out.write(data + 1, static_cast<uint32_t>(size - 1)) != static_cast<int>(size - 1)) {
      std::abort();
    }
    if (!out.close()) std::abort();
  }
  OLLog log;
  OLSenderRep senders(log);
  OLSenderIpRep ips;
  OLRcptRep rcpts;
  OLIgnoredIp ignored;
  OLDomainRep domains(log);
  OLPinkDomain pink(log);
  OLSpoofedSender spoofed(log);
  senders.diskMode = domains.diskMode = pink.diskMode = disk;
  EscapedStores stores(log);
  stores.senderRep = &senders;
  stores.senderIpRep = &ips;
  stores.rcptRep = &rcpts;
  stores.ignoredIp = &ignored;
  stores.domainRep = &domains;
  stores.pinkDomain = &pink;
  stores.spoofedSender = &spoofed;
  OLDataSetStores plain(log);
  plain.senderRep = &senders;
  plain.senderIpRep = &ips;
  plain.rcptRep = &rcpts;
  plain.ignoredIp = &ignored;
  plain.domainRep = &domains;
  plain.pinkDomain = &pink;
  plain.spoofedSender = &spoofed;
  OLRecordSink* sink = mode == 1 ? static_cast<OLRecordSink*>(&stores) : &plain;
  const std::string db = path + ".db";
  if (!sink->prepare(db)) return 0;
  CountingRules rules;
  OLCache::gzip2xml(path, sink, nullptr, mode == 2 ? &rules : nullptr, 1, 2, 3, false);
  sink->finish();
  std::remove(db.c_str());
  int32_t offset = 0, value2 = 0;
  senders.getOffset("a@example.com", offset, false);
  domains.getOffset("example.com", offset, value2, false);
  ips.getOffset(0x0a000001u, offset);
  return 0;
}
