// Coding of RAW statistics payloads: fixed-width little-endian fields behind
// a 128-byte name.
#include "qelsdk_raw_internal.h"

#include <cstring>

#include "qelsdk_coding_internal.h"
#include "qelsdk_errors.h"

namespace {

// The comparison stops at the prefix's own length, so "API_x" matches "API", while a shorter
// string such as "AP" fails at its NUL. Case matters.
bool StartsWith(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Copying the bytes reinterprets them without breaking the aliasing rules: 0x3F800000 becomes
// 1.0f. BitsFromF32 is the exact inverse, so an average survives a decode and encode.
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
  // None of the four prefixes begins another one, so at most one test can match.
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
    // Zero doubles as the "no member" answer: the decoder and the encoder both test for it and
    // refuse such kinds.
    default: return 0;
  }
}

int qelsdk_raw_decode(const void *payload, uint32_t len, QELSDK_RAW_KIND kind, raw_data *out) {
  if (out == nullptr) return QELSDK_INVPARAM;
  // Clearing comes before the remaining checks, so a refused payload leaves zeros in out instead
  // of old counters. It also supplies the NUL that ends the name.
  std::memset(out, 0, sizeof *out);
  const uint32_t need = qelsdk_raw_size(kind);
  // Passing this test means the kind is API, ASSERT or SERVER, which is why the default case below
  // can stand for SERVER. A payload longer than needed is accepted and its tail ignored.
  if (payload == nullptr || need == 0 || len < need) return QELSDK_INVPARAM;
  const auto *p = static_cast<const unsigned char *>(payload);
  // Copies 127 bytes; byte 127 of the token keeps the zero from the memset, even if the payload
  // fills all 128.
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
  // Zeroing all the bytes of the payload first pads the name with NULs, so nothing left in the
  // buffer shows up behind a short name.
  std::memset(p, 0, need);
  // The bound of 127 keeps the last byte of the name field zero and stops the read inside a token
  // that has no terminator.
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

void qelsdk_raw_merge(raw_data *dst, const raw_data *src, QELSDK_RAW_KIND kind) {
  if (dst == nullptr || src == nullptr) return;
  switch (kind) {
    case QELSDK_RAW_SERVER: {
      raw_server_data &d = dst->data.server;
      const raw_server_data &s = src->data.server;
      // A source average of 0.0 counts as no sample and leaves the destination average alone.
      if (s.avg_latency != 0.0f) {
        // The comparison guards the unsigned subtraction: total 1 with timeout 2 would otherwise
        // wrap to 4294967295 and give the old average a huge weight.
        const long double n =
            d.total > d.timeout ? static_cast<long double>(d.total - d.timeout) : 0.0L;
        // Example: total 10, timeout 2 and average 0.5 merged with a source average of 1.4 gives n
        // = 8 and (1.4 + 0.5 * 8) / 9 = 0.6.
        const long double avg = (static_cast<long double>(s.avg_latency) +
                                 static_cast<long double>(d.avg_latency) * n) /
                                (n + 1.0L);
        d.avg_latency = static_cast<float>(avg);
      }
      // The sums must follow the average, which is weighted by the destination's counts from
      // before the merge.
      d.total += s.total;
      d.timeout += s.timeout;
      break;
    }
    case QELSDK_RAW_API:
      for (unsigned i = 0; i < QELSDK_RAW_API_COUNTERS; ++i)
        dst->data.api.return_counts[i] += src->data.api.return_counts[i];
      break;
    case QELSDK_RAW_ASSERT:
      dst->data.assertion.count_true += src->data.assertion.count_true;
      dst->data.assertion.count_false += src->data.assertion.count_false;
      break;
    default:
      break;
  }
}

QELSDK_RAW_KIND qelsdk_raw_merge_payload(void *dst, uint32_t dst_len, const void *src,
                                         uint32_t src_len) {
  if (dst == nullptr || src == nullptr || src_len == 0) return QELSDK_RAW_OTHER;
  // The name is read only within the payload.
  char name[QELSDK_RAW_NAME_SIZE] = {};
  // At most 127 bytes go into the zeroed array, so the name is terminated whether the payload is
  // shorter or longer than the name field.
  std::memcpy(name, src, src_len < QELSDK_RAW_NAME_SIZE - 1 ? src_len : QELSDK_RAW_NAME_SIZE - 1);
  const QELSDK_RAW_KIND kind = qelsdk_raw_kind(name);
  // FEEDBACK has to leave here: its size is 0, so the decoder would refuse it and the caller would
  // get OTHER instead.
  if (kind == QELSDK_RAW_FEEDBACK) return kind;
  raw_data d, s;
  // Both payloads are decoded into locals, as the source's kind, before dst is written, so a
  // failure of either leaves dst untouched. A name of kind OTHER also ends here, since its size is
  // 0.
  if (qelsdk_raw_decode(dst, dst_len, kind, &d) != QELSDK_OK ||
      qelsdk_raw_decode(src, src_len, kind, &s) != QELSDK_OK)
    return QELSDK_RAW_OTHER;
  qelsdk_raw_merge(&d, &s, kind);
  // Re-encoding writes only the kind's bytes; the name stays as it was.
  qelsdk_raw_encode(&d, kind, dst, dst_len);
  return kind;
}

}  // extern "C"
