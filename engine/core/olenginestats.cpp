#include "core/olenginestats.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "qelsdk_raw.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"

namespace Orlinde {

int OLEngineStats::queryRaw(QELSDK handle, const std::string& name,
                            std::array<uint32_t, kApiCounters>& counters) {
  if (handle == nullptr || name.empty() || name.size() >= QELSDK_RAW_NAME_SIZE) return -1;
  char token[QELSDK_RAW_NAME_SIZE] = {0};
  std::memcpy(token, name.data(), name.size());
  stat_value value;
  std::memset(&value, 0, sizeof value);
  stat_anyext ext;
  std::memset(&ext, 0, sizeof ext);
  const int rc = qelsdk_query_feature_ext(
      handle, static_cast<QELSDK_FEATURE_TYPE>(THERAW - QELSDK_FEATURE_TYPE_OFFSET), token,
      static_cast<int>(name.size()), &value, &ext, nullptr);
  // The query hands back its own copy of the stored payload.
  std::unique_ptr<void, decltype(&std::free)> found(ext.extRaw.rawdata, &std::free);
  if (rc == QELSDK_FAIL || rc == QELSDK_INVPARAM || found == nullptr) return -1;
  const QELSDK_RAW_KIND kind = qelsdk_raw_kind(token);
  raw_data decoded;
  if (qelsdk_raw_decode(found.get(), ext.extRaw.rawdata_len, kind, &decoded) != 0) return -1;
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
