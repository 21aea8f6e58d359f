/*
 * Copies one named counter record out of a QELSDK handle into a fixed array, writing that array
 * only after fetch and decode both succeeded, so a -1 leaves the caller's values untouched.
 */
#include "core/olenginestats.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "qelsdk_raw.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"
#include "scanner/olqelsdk.h"

namespace Orlinde {

int OLEngineStats::queryRaw(QELSDK handle, const std::string& name,
                            std::array<uint32_t, kApiCounters>& counters) {
  // A name of exactly QELSDK_RAW_NAME_SIZE characters is refused, so the zero-filled token keeps a
  // terminating NUL.
  if (handle == nullptr || name.empty() || name.size() >= QELSDK_RAW_NAME_SIZE) return -1;
  char token[QELSDK_RAW_NAME_SIZE] = {0};
  std::memcpy(token, name.data(), name.size());
  OLQelsdk::RawPayload found;
  const int rc = OLQelsdk::fetchRaw(handle, token, name.size(), found);
  if (rc == QELSDK_FAIL || rc == QELSDK_INVPARAM || found.data == nullptr) return -1;
  const QELSDK_RAW_KIND kind = qelsdk_raw_kind(token);
  raw_data decoded;
  if (qelsdk_raw_decode(found.data, found.length, kind, &decoded) != 0) return -1;
  // A record of any other kind returns 0 with every counter zero.
  counters.fill(0);
  if (kind == QELSDK_RAW_API) {
    for (int i = 0; i < kApiCounters; ++i) counters[i] = decoded.data.api.return_counts[i];
  } else if (kind == QELSDK_RAW_ASSERT) {
    counters[0] = decoded.data.assertion.count_true;
    counters[1] = decoded.data.assertion.count_false;
  }
  return 0;
}

}  // namespace Orlinde
