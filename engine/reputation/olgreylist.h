// OLGreyList: the greylist store: sender, recipient and relay triplets with
// the time they were first seen, answering whether a message passes or is
// deferred, kept across runs in "olgreylist.bin" of the configuration
// directory.
//
// Triplets are recorded by the reputation layer; until that is attached the
// store holds none and loads none, and every message passes.
//
// Safe for concurrent use: the inherited lock guards the settings' readers
// and the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLGREYLIST_H_
#define ORLINDE_ENGINE_REPUTATION_OLGREYLIST_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLGreyList : public OLThreadSafe {
 public:
  // Answers of check().
  static constexpr int kTemporaryFailure = 0;
  static constexpr int kPass = 1;
  // The store's file in the configuration directory.
  static constexpr const char* kFileName = "olgreylist.bin";

  explicit OLGreyList(OLLog& log) : log_(log) {}
  OLGreyList(const OLGreyList&) = delete;
  OLGreyList& operator=(const OLGreyList&) = delete;

  // Loads the entries of the file `path`; false: no entries are read yet.
  bool loadGreylistMap(const std::string& path);
  // kPass: no triplet is ever deferred.
  int check(const std::string& sender, const std::string& recipient, const std::string& ip);
  size_t size() const { return 0; }

  // The store's directory (the configuration directory).
  std::string directory;
  // Settings read when entries are checked.
  std::atomic<int32_t> initialDelay_s{0};
  std::atomic<int32_t> retryWindow_s{0};
  std::atomic<int32_t> passLifetime_s{0};
  std::atomic<int32_t> capacity{0};

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLGREYLIST_H_
