// OLEngineStats: the naming and indexing rules of the engine's API call
// records, and a reader of a whole RAW counter record.
//
// An API record is the RAW record "API" + operation + "_" with kApiCounters
// counters, one per result-code index (rc2index); assertion records carry a
// true count (counter 0) and a false count (counter 1). The records live in
// the assertion statistics (an OLQelsdk of the engine).
//
// Stateless; safe for concurrent use.
#ifndef ORLINDE_ENGINE_CORE_OLENGINESTATS_H_
#define ORLINDE_ENGINE_CORE_OLENGINESTATS_H_

#include <array>
#include <cstdint>
#include <string>

#include "foundation/olresult.h"
#include "qelsdk_handle.h"

namespace Orlinde {

class OLEngineStats {
 public:
  // Counters of one API record.
  static constexpr int kApiCounters = 20;
  // Index used for a result code outside the table (the entry of 12345).
  static constexpr int kOtherResultIndex = 19;

  // The counter index of a public result code: 0 -> 0, 1001..1005 -> 1..5,
  // 1008 -> 8, 1009 -> 9, 10011 -> 11, 10016..10019 -> 12..15, 1, 2, 3 ->
  // 16, 17, 18; any other code -> 19.
  static constexpr int rc2index(int rc) {
    if (rc == 0) return 0;
    if (rc >= ORLINDE_RC_INVALID_ARGUMENT && rc <= ORLINDE_RC_NO_MEMORY) return rc - 1000;
    if (rc == ORLINDE_RC_INVALID_CONFIG_DIR || rc == ORLINDE_RC_NO_RULES) return rc - 1000;
    if (rc == ORLINDE_RC_NO_NETWORK_CLIENT) return 11;
    if (rc >= ORLINDE_RC_NETWORK_ERROR && rc <= ORLINDE_RC_NO_ENGINE_UPDATE) return rc - 10004;
    if (rc >= 1 && rc <= 3) return rc + 15;
    return kOtherResultIndex;
  }

  // Reads every counter of the RAW record `name` from the statistics of
  // `handle`. 0, or -1 when the handle is null, memory runs out or there is
  // no such record.
  static int queryRaw(QELSDK handle, const std::string& name,
                      std::array<uint32_t, kApiCounters>& counters);

  OLEngineStats() = delete;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLENGINESTATS_H_
