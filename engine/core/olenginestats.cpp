#include "core/olenginestats.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "qelsdk_rawcounters.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"

namespace Orlinde {

int OLEngineStats::queryRaw(QELSDK handle, const std::string& name,
                            std::array<uint32_t, kApiCounters>& counters) {
  if (handle == nullptr) return -1;
  std::unique_ptr<unsigned char[]> record(new (std::nothrow) unsigned char[QELSDK_RAW_SIZE]());
  if (record == nullptr) return -1;
  qelsdk_raw_set_name(record.get(), name.c_str());
  const char* token = reinterpret_cast<const char*>(record.get());
  stat_value value;
  std::memset(&value, 0, sizeof value);
  stat_anyext ext;
  std::memset(&ext, 0, sizeof ext);
  const int rc = qelsdk_query_feature_ext(
      handle, static_cast<QELSDK_FEATURE_TYPE>(THERAW - QELSDK_FEATURE_TYPE_OFFSET), token,
      static_cast<int>(std::strlen(token)), &value, &ext, nullptr);
  // The query hands back its own copy of the stored payload.
  std::unique_ptr<unsigned char, decltype(&std::free)> found(
      static_cast<unsigned char*>(ext.extRaw.rawdata), &std::free);
  if (rc == QELSDK_FAIL || rc == QELSDK_INVPARAM || found == nullptr ||
      ext.extRaw.rawdata_len < QELSDK_RAW_SIZE) {
    return -1;
  }
  for (int i = 0; i < kApiCounters; ++i) counters[i] = qelsdk_raw_get(found.get(), i);
  return 0;
}

}  // namespace Orlinde
