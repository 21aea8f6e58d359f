// OLAutoIgnore: the learned ignore list of relay networks: networks counted
// as relays of many messages are ignored when scoring looks for the
// connecting address, kept across runs in "olautoignore.bin" of the
// configuration directory.
//
// Networks are counted by the reputation layer; until that is attached the
// list is empty and ignores no address. restoreIpMap() reports a file it
// cannot read as a bad one (the map stays empty) and saveIpMap() writes
// nothing and says so.
//
// Safe for concurrent use: the inherited lock guards the settings and the
// map.
#ifndef ORLINDE_ENGINE_REPUTATION_OLAUTOIGNORE_H_
#define ORLINDE_ENGINE_REPUTATION_OLAUTOIGNORE_H_

#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLAutoIgnore : public OLThreadSafe {
 public:
  // Results of restoreIpMap.
  static constexpr int kRestored = 0;  // restored, or no file
  static constexpr int kBadFile = 1;   // unreadable or bad content; map emptied
  static constexpr int kExpired = 2;   // the stored map expired; map emptied
  static constexpr const char* kFileName = "olautoignore.bin";

  explicit OLAutoIgnore(OLLog& log) : log_(log) {}
  OLAutoIgnore(const OLAutoIgnore&) = delete;
  OLAutoIgnore& operator=(const OLAutoIgnore&) = delete;

  // Reads kFileName of `confdir`: kRestored when there is none, kBadFile
  // for a file present (its content is not read yet).
  int restoreIpMap(const std::string& confdir);
  // Writes the map into kFileName of `confdir`; false: nothing is written.
  bool saveIpMap(const std::string& confdir);
  // Rebuilds the ignored networks from the counted ones (none).
  void refreshIgnoreList();
  // Whether relay address `ip` is ignored: false for the empty list.
  bool isIgnored(const std::string& ip);

  // Settings; each logs its new value at level 8. The time to live also
  // sets the next expiry to now plus the value.
  void setMaxEntries(int32_t n);
  void setMinRequired(int32_t n);
  void setAutoignoreTTL(int32_t seconds);
  int32_t maxEntries();
  int32_t minRequired();
  int32_t ttl_s();
  long nextExpiry();  // seconds since 1970

 private:
  OLLog& log_;
  // Guarded by the inherited lock.
  int32_t maxEntries_ = 0;
  int32_t minRequired_ = 0;
  int32_t ttl_s_ = 0;
  long nextExpiry_ = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLAUTOIGNORE_H_
