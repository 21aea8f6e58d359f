// OLSpoofedSender: sender addresses or domains tied to the IPv4 ranges from
// which their mail legitimately comes. An instance uses one of two halves:
//
// - the option list (`optionSenders`), parsed from the option
//   spoofed_sender_list ("sender:range[:offset],..."); queryAll reports a
//   listed sender that arrives from outside all of its ranges as spoofed,
//   with the largest offset of its ranges (100 when the item gives none);
// - the data list (`dataSenders`, records "frip" of data set 13), one per
//   rule copy: insideRange answers the entry's offset for an address inside
//   a listed range, -1 for a listed sender outside its ranges.
//
// A range text is a dotted address, "first-last", or "address/prefix".
//
// Thread safety: `lock` guards `optionSenders` (queryAll shared,
// initFromString exclusive), so the option can change while messages are
// scored. The data list has no lock of its own: it changes on the spare
// rule copy during a reload and is read under the current copy's lock.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSPOOFEDSENDER_H_
#define ORLINDE_ENGINE_REPUTATION_OLSPOOFEDSENDER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/olcdb.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

struct OLSpoofedSenderNode {
  uint32_t first;  // host order
  uint32_t last;
  int32_t offset;
};

class OLSpoofedSender {
 public:
  // Offset of an option item that gives none.
  static constexpr int32_t kDefaultOffset = 100;
  // `offset` of queryAll and outsideRange when no range counts.
  static constexpr int32_t kNoOffset = -10000;

  explicit OLSpoofedSender(OLLog& log) : log_(log) {}
  OLSpoofedSender(const OLSpoofedSender&) = delete;
  OLSpoofedSender& operator=(const OLSpoofedSender&) = delete;

  // Replaces the option list with the items of `setting`; items without a
  // sender or a readable range are skipped. True.
  bool initFromString(const std::string& setting);
  // True when one of `senders` is spoofed for the dotted IPv4 text `ip`;
  // `offset` is the largest offset over the spoofed senders (kNoOffset when
  // none). The first spoofed sender is logged at level 7.
  bool queryAll(int32_t& offset, const std::string& ip, const std::vector<std::string>& senders);
  // Whether `sender` or a parent domain of it is listed and holds `address`
  // in none of its ranges. REQUIRES: `lock` held (shared).
  bool query(int32_t& offset, uint32_t address, std::string sender, bool& listed) const;
  // Whether `key` (compared as given) is listed with no range holding the
  // address; `offset` the largest range offset, or 0 when one holds it.
  bool outsideRange(int32_t& offset, uint32_t address, const std::string& key,
                    bool& listed) const;
  // Number of senders of the option list.
  size_t optionSenderCount();

  // Data list: the value is the offset text, ",", the ranges separated by
  // ":". In disk mode the record goes to the database.
  bool add(std::string sender, const std::string& offsetText, const std::string& rangesText);
  bool remove(std::string sender);
  // True with the entry's offset when a range of the sender (or of the
  // first listed parent domain walked) holds the address, with -1 when the
  // sender or a parent is listed without such a range.
  bool insideRange(uint32_t address, const std::string& sender, int32_t& offset) const;
  bool insideRangeCdb(uint32_t address, const std::string& sender, int32_t& offset) const;
  // Whether a range of the value text `value` holds the address.
  static bool isIpInRanges(uint32_t address, const std::string& value, int32_t& offset);
  // The range of a range text; false when it is not usable.
  static bool makeIpRangePair(std::pair<uint32_t, uint32_t>& range, const std::string& text);
  bool toCdb(const std::string& path);
  bool finishCdb();
  bool clear() {
    dataSenders.clear();
    return true;
  }

  std::map<std::string, std::string> dataSenders;
  std::string cdbPath;
  std::unique_ptr<OLCdb::cdb_make> cdbWriter;
  bool useMmap = false;
  bool diskMode = false;

 private:
  // The data list's value of `key`: from memory, or the last disk record.
  bool dataValue(const std::string& key, std::string& value, bool disk) const;
  bool insideRangeFrom(uint32_t address, const std::string& sender, int32_t& offset,
                       bool disk) const;

  OLLog& log_;
  OLThreadSafe lock;
  std::map<std::string, std::vector<OLSpoofedSenderNode>> optionSenders;  // guarded by lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSPOOFEDSENDER_H_
