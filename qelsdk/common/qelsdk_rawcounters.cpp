// RAW counter payloads: kinds, counters and merging.

#include "qelsdk_rawcounters.h"

#include <string.h>

#include "qelsdk_coding_internal.h"

namespace {

// Classifies, reads, writes and merges counter payloads kept as plain bytes. HasPrefix serves
// qelsdk_raw_kind, whose answer for src picks the branch in qelsdk_raw_merge_counters. Counter
// access, including the float form, goes through qelsdk_raw_get and qelsdk_raw_set, so byte order
// is dealt with in one place. No state is kept between calls; the caller's buffers hold
// everything.
bool HasPrefix(const unsigned char *payload, const char *prefix) {
  const size_t n = strlen(prefix);
  return strncmp(reinterpret_cast<const char *>(payload), prefix, n) == 0;
}

}  // namespace

extern "C" {

int qelsdk_raw_kind(const unsigned char *payload) {
  if (payload == nullptr) return QELSDK_RAW_OTHER;
  if (HasPrefix(payload, "SERVER")) return QELSDK_RAW_SERVER;
  if (HasPrefix(payload, "API")) return QELSDK_RAW_API;
  if (HasPrefix(payload, "ASSERT")) return QELSDK_RAW_ASSERT;
  if (HasPrefix(payload, "FEEDBACK")) return QELSDK_RAW_FEEDBACK;
  return QELSDK_RAW_OTHER;
}

uint32_t qelsdk_raw_get(const unsigned char *payload, int i) {
  return qelsdk_get_u32le(payload + QELSDK_RAW_NAME_SIZE + 4 * i);
}

void qelsdk_raw_set(unsigned char *payload, int i, uint32_t value) {
  qelsdk_put_u32le(payload + QELSDK_RAW_NAME_SIZE + 4 * i, value);
}

float qelsdk_raw_get_float(const unsigned char *payload, int i) {
  const uint32_t bits = qelsdk_raw_get(payload, i);
  float f;
  // The counter holds the float's bit pattern, not a converted number; memcpy moves the bits
  // without breaking the C++ aliasing rules.
  memcpy(&f, &bits, sizeof f);
  return f;
}

void qelsdk_raw_set_float(unsigned char *payload, int i, float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  qelsdk_raw_set(payload, i, bits);
}

void qelsdk_raw_set_name(unsigned char *payload, const char *name) {
  memset(payload, 0, QELSDK_RAW_NAME_SIZE);
  if (name == nullptr) return;
  // At most 127 characters are copied, so the last of the 128 zeroed bytes remains as the
  // terminator.
  memcpy(payload, name, strnlen(name, QELSDK_RAW_NAME_SIZE - 1));
}

void qelsdk_raw_merge_counters(unsigned char *dst, const unsigned char *src) {
  switch (qelsdk_raw_kind(src)) {
    case QELSDK_RAW_SERVER: {
      const float src_avg = qelsdk_raw_get_float(src, 1);
      if (src_avg != 0.0f) {
        // Read before c0 and c2 are updated below, because n must be dst's answered count without
        // src. With c0 = 10, c2 = 2, a dst average of 5 and a src average of 14, the result is (14
        // + 5 * 8) / 9 = 6.
        const uint32_t requests = qelsdk_raw_get(dst, 0), timeouts = qelsdk_raw_get(dst, 2);
        const long double n = requests > timeouts ? static_cast<long double>(requests - timeouts) : 0.0L;
        const long double avg =
            (static_cast<long double>(src_avg) + static_cast<long double>(qelsdk_raw_get_float(dst, 1)) * n) /
            (n + 1.0L);
        qelsdk_raw_set_float(dst, 1, static_cast<float>(avg));
      }
      qelsdk_raw_set(dst, 0, qelsdk_raw_get(dst, 0) + qelsdk_raw_get(src, 0));
      qelsdk_raw_set(dst, 2, qelsdk_raw_get(dst, 2) + qelsdk_raw_get(src, 2));
      break;
    }
    case QELSDK_RAW_API:
      for (int i = 0; i < QELSDK_RAW_COUNTERS; ++i)
        qelsdk_raw_set(dst, i, qelsdk_raw_get(dst, i) + qelsdk_raw_get(src, i));
      break;
    case QELSDK_RAW_ASSERT:
      qelsdk_raw_set(dst, 0, qelsdk_raw_get(dst, 0) + qelsdk_raw_get(src, 0));
      qelsdk_raw_set(dst, 1, qelsdk_raw_get(dst, 1) + qelsdk_raw_get(src, 1));
      break;
    default:
      break;
  }
}

}  // extern "C"
