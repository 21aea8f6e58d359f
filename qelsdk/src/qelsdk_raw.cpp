// Coding of RAW statistics payloads: fixed-width little-endian fields behind
// a 128-byte name.
#include "qelsdk_raw_internal.h"

#include <cstring>

#include "qelsdk_coding_internal.h"
#include "qelsdk_errors.h"

namespace {

bool StartsWith(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

float F32FromBits(uint32_t bits) {
  static_assert(sizeof(float) == sizeof(uint32_t), "32-bit float");
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t BitsFromF32(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

}  // namespace

extern "C" {

QELSDK_RAW_KIND qelsdk_raw_kind(const char *token) {
  if (token == nullptr) return QELSDK_RAW_OTHER;
  if (StartsWith(token, "API")) return QELSDK_RAW_API;
  if (StartsWith(token, "ASSERT")) return QELSDK_RAW_ASSERT;
  if (StartsWith(token, "SERVER")) return QELSDK_RAW_SERVER;
  if (StartsWith(token, "FEEDBACK")) return QELSDK_RAW_FEEDBACK;
  return QELSDK_RAW_OTHER;
}

uint32_t qelsdk_raw_size(QELSDK_RAW_KIND kind) {
  switch (kind) {
    case QELSDK_RAW_API: return QELSDK_RAW_API_BYTES;
    case QELSDK_RAW_ASSERT: return QELSDK_RAW_ASSERT_BYTES;
    case QELSDK_RAW_SERVER: return QELSDK_RAW_SERVER_BYTES;
    default: return 0;
  }
}

int qelsdk_raw_decode(const void *payload, uint32_t len, QELSDK_RAW_KIND kind, raw_data *out) {
  if (out == nullptr) return QELSDK_INVPARAM;
  std::memset(out, 0, sizeof *out);
  const uint32_t need = qelsdk_raw_size(kind);
  if (payload == nullptr || need == 0 || len < need) return QELSDK_INVPARAM;
  const auto *p = static_cast<const unsigned char *>(payload);
  std::memcpy(out->token, p, QELSDK_RAW_NAME_SIZE - 1);
  const unsigned char *d = p + QELSDK_RAW_NAME_SIZE;
  switch (kind) {
    case QELSDK_RAW_API:
      for (unsigned i = 0; i < QELSDK_RAW_API_COUNTERS; ++i)
        out->data.api.return_counts[i] = qelsdk_get_u32le(d + 4 * i);
      break;
    case QELSDK_RAW_ASSERT:
      out->data.assertion.count_true = qelsdk_get_u32le(d);
      out->data.assertion.count_false = qelsdk_get_u32le(d + 4);
      break;
    default:  // QELSDK_RAW_SERVER
      out->data.server.total = qelsdk_get_u32le(d);
      out->data.server.avg_latency = F32FromBits(qelsdk_get_u32le(d + 4));
      out->data.server.timeout = qelsdk_get_u32le(d + 8);
      break;
  }
  return QELSDK_OK;
}

uint32_t qelsdk_raw_encode(const raw_data *in, QELSDK_RAW_KIND kind, void *out, uint32_t size) {
  const uint32_t need = qelsdk_raw_size(kind);
  if (in == nullptr || out == nullptr || need == 0 || size < need) return 0;
  auto *p = static_cast<unsigned char *>(out);
  std::memset(p, 0, need);
  const size_t name = strnlen(in->token, QELSDK_RAW_NAME_SIZE - 1);
  std::memcpy(p, in->token, name);
  unsigned char *d = p + QELSDK_RAW_NAME_SIZE;
  switch (kind) {
    case QELSDK_RAW_API:
      for (unsigned i = 0; i < QELSDK_RAW_API_COUNTERS; ++i)
        qelsdk_put_u32le(d + 4 * i, in->data.api.return_counts[i]);
      break;
    case QELSDK_RAW_ASSERT:
      qelsdk_put_u32le(d, in->data.assertion.count_true);
      qelsdk_put_u32le(d + 4, in->data.assertion.count_false);
      break;
    default:  // QELSDK_RAW_SERVER
      qelsdk_put_u32le(d, in->data.server.total);
      qelsdk_put_u32le(d + 4, BitsFromF32(in->data.server.avg_latency));
      qelsdk_put_u32le(d + 8, in->data.server.timeout);
      break;
  }
  return need;
}

}  // extern "C"
