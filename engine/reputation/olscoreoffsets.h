// OLScoreOffsets: the score-offset store: offsets that training attached to
// message hashes and addresses, and the global message offsets of data set
// 10 (else 4), which adjust a message's score.
//
// Offsets are recorded and read by the reputation layer; until that is
// attached the store is empty: every offset is 0 ("unknown"), and the
// training operations answer ORLINDE_RC_INVALID_ARGUMENT, since nothing can
// be stored.
//
// Safe for concurrent use: the inherited lock guards the settings.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSCOREOFFSETS_H_
#define ORLINDE_ENGINE_REPUTATION_OLSCOREOFFSETS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLEngine;
class OLLog;

class OLScoreOffsets : public OLThreadSafe {
 public:
  OLScoreOffsets(OLEngine* engine, const std::string& confdir, const std::string& workdir,
                 bool useScoreHistory, bool useScoreOffsets, OLLog& log);
  OLScoreOffsets(const OLScoreOffsets&) = delete;
  OLScoreOffsets& operator=(const OLScoreOffsets&) = delete;

  // Offsets: 0 (unknown) for every hash and address.
  int32_t getGlobalMessageScoreOffset(const std::string& hash);
  int32_t getMessageScoreOffset(const std::string& hash);
  int32_t getAddressScoreOffset(const std::string& address);
  // Training: ORLINDE_RC_INVALID_ARGUMENT (nothing can be stored yet).
  int addAddress(int32_t offset, const std::string& address);
  int deleteAddress(const std::string& address);
  int saveScoreOffsets();

  void setMaxMessageOffsets(int32_t count);
  int32_t maxMessageOffsets();

  // Settings the engine writes directly.
  std::atomic<bool> useMmap{false};
  std::atomic<bool> useCdb{false};       // the store's constant-database file
  std::atomic<bool> globalCache{false};  // cache of the global message offsets
  std::string cdbPath;  // written before scoring starts

  const std::string& confdir() const { return confdir_; }
  const std::string& workdir() const { return workdir_; }

 private:
  OLEngine* engine_;
  OLLog& log_;
  const std::string confdir_;
  const std::string workdir_;
  const bool useScoreHistory_;
  const bool useScoreOffsets_;
  int32_t maxMessageOffsets_ = 0;  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSCOREOFFSETS_H_
