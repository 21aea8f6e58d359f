/*
 * RAW counter payloads of the statistics tables (feature RAW, token type
 * THERAW): 208 bytes, a 128-byte NUL-terminated name (at most 127
 * characters), then 20 little-endian unsigned 32-bit counters c0..c19. The
 * name's prefix says how two payloads of one record merge:
 *   "SERVER"   c0 requests, c1 average latency (32-bit float), c2 time-outs;
 *   "API"      c0..c19 return counts;
 *   "ASSERT"   c0 true count, c1 false count;
 *   "FEEDBACK" no counters (only the record's count matters).
 *
 * Thread safety: plain functions over caller-owned bytes.
 */
#ifndef QELSDK_RAWCOUNTERS_H
#define QELSDK_RAWCOUNTERS_H

#include <stdint.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELSDK_RAW_SIZE 208
#define QELSDK_RAW_NAME_SIZE 128
#define QELSDK_RAW_COUNTERS 20

/* Kinds by name prefix. */
#define QELSDK_RAW_OTHER 0
#define QELSDK_RAW_SERVER 1
#define QELSDK_RAW_API 2
#define QELSDK_RAW_ASSERT 3
#define QELSDK_RAW_FEEDBACK 4

/* The kind of a payload by its name's prefix. */
QELSDK_API int qelsdk_raw_kind(const unsigned char *payload);
/* Counter i (0..19) of a payload, and its store. */
QELSDK_API uint32_t qelsdk_raw_get(const unsigned char *payload, int i);
QELSDK_API void qelsdk_raw_set(unsigned char *payload, int i, uint32_t value);
QELSDK_API float qelsdk_raw_get_float(const unsigned char *payload, int i);
QELSDK_API void qelsdk_raw_set_float(unsigned char *payload, int i, float value);
/* Writes name (cut at 127 characters) into the first 128 bytes, zero-filled. */
QELSDK_API void qelsdk_raw_set_name(unsigned char *payload, const char *name);

/* Adds the counters of src into dst as src's kind says: SERVER weighs src's
 * average (when not 0.0) as one sample against dst's answered requests
 * (c0 - c2; a record with more time-outs than requests counts as none) and
 * adds c0 and c2; API adds all 20; ASSERT adds c0 and c1; FEEDBACK and other
 * kinds add nothing. The names are left alone. */
QELSDK_API void qelsdk_raw_merge_counters(unsigned char *dst, const unsigned char *src);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_RAWCOUNTERS_H */
