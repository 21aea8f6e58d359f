/*
 * RAW statistics payloads (feature 106, token type THERAW): the binary value
 * a RAW record carries in stat_raw.rawdata. A payload is a 128-byte name
 * followed by one member of raw_elements; the record's token, not the
 * payload's name, selects the member (qelsdk_raw_kind).
 *
 * Payload bytes (all integers little-endian, no padding):
 *   0    name, 128 bytes (NUL-padded text)
 *   128  API:    20 x u32 return_counts                 (208 bytes in all)
 *        ASSERT: u32 count_true, u32 count_false        (136 bytes in all)
 *        SERVER: u32 total, f32 avg_latency (IEEE 754
 *                binary32), u32 timeout                 (140 bytes in all)
 * The structs below are the decoded form; payloads are read and written only
 * through the coding functions below, never by copying a struct. The coding
 * functions are pure and safe for concurrent use; they are linked into the
 * library for its own components and programs and are not exported from the
 * shared library.
 */
#ifndef QELSDK_RAW_H
#define QELSDK_RAW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QELSDK_RAW_NAME_SIZE 128
#define QELSDK_RAW_API_COUNTERS 20

/* Payload sizes in bytes, name included. */
#define QELSDK_RAW_API_BYTES (QELSDK_RAW_NAME_SIZE + QELSDK_RAW_API_COUNTERS * 4)
#define QELSDK_RAW_ASSERT_BYTES (QELSDK_RAW_NAME_SIZE + 2 * 4)
#define QELSDK_RAW_SERVER_BYTES (QELSDK_RAW_NAME_SIZE + 3 * 4)

/* Engine API counters: one count per result code of the engine's calls. */
typedef struct raw_api_data {
  uint32_t return_counts[QELSDK_RAW_API_COUNTERS];
} raw_api_data;

/* Consistency-check counters. */
typedef struct raw_assert_data {
  uint32_t count_true;
  uint32_t count_false;
} raw_assert_data;

/* Latency record of one server. */
typedef struct raw_server_data {
  uint32_t total;
  float avg_latency; /* seconds */
  uint32_t timeout;
} raw_server_data;

typedef union raw_elements {
  raw_api_data api;
  raw_assert_data assertion;
  raw_server_data server;
} raw_elements;

typedef struct raw_data {
  char token[QELSDK_RAW_NAME_SIZE];
  raw_elements data;
} raw_data;

/* Member of raw_elements that a record's token selects. */
typedef enum QELSDK_RAW_KIND {
  QELSDK_RAW_OTHER = 0,    /* no member: only the length is known */
  QELSDK_RAW_API = 1,      /* token begins with "API" */
  QELSDK_RAW_ASSERT = 2,   /* token begins with "ASSERT" */
  QELSDK_RAW_SERVER = 3,   /* token begins with "SERVER" */
  QELSDK_RAW_FEEDBACK = 4  /* token begins with "FEEDBACK": a marker, no member */
} QELSDK_RAW_KIND;

/* The member a record's token selects, by the prefixes tested in this order:
 * "API", "ASSERT", "SERVER", "FEEDBACK" (a null token is OTHER). */
QELSDK_RAW_KIND qelsdk_raw_kind(const char *token);

/* Bytes a payload of `kind` takes (0 for OTHER and FEEDBACK, which have no
 * member). */
uint32_t qelsdk_raw_size(QELSDK_RAW_KIND kind);

/* Decodes a payload of `kind` into `out` (zero-filled first; the name is
 * always NUL-terminated). Returns 0, or 7 (QELSDK_INVPARAM) when an argument
 * is null, the kind has no member or the payload is shorter than
 * qelsdk_raw_size(kind) (out then only zeroed). */
int qelsdk_raw_decode(const void *payload, uint32_t len, QELSDK_RAW_KIND kind, raw_data *out);

/* Encodes `in` as a payload of `kind` into `out`, which holds `size` bytes.
 * Returns the bytes written, or 0 when an argument is null, the kind has no
 * member or `size` is too small. */
uint32_t qelsdk_raw_encode(const raw_data *in, QELSDK_RAW_KIND kind, void *out, uint32_t size);

/* Adds the counters of `src` into `dst`, both decoded as `kind`: SERVER
 * weighs src's average (when not 0.0) as one sample against dst's answered
 * requests (total - timeout; a record with more time-outs than requests
 * counts as none) and adds total and timeout; API adds all 20 counts; ASSERT
 * adds both counts; other kinds add nothing. Names are left alone. */
void qelsdk_raw_merge(raw_data *dst, const raw_data *src, QELSDK_RAW_KIND kind);

/* Merges the payload `src` into the payload `dst` in place, by the kind of
 * src's name, as qelsdk_raw_merge does. Returns the kind, or
 * QELSDK_RAW_OTHER (nothing changed) when a payload is null or shorter than
 * the kind needs. FEEDBACK payloads carry no counters and change nothing. */
QELSDK_RAW_KIND qelsdk_raw_merge_payload(void *dst, uint32_t dst_len, const void *src,
                                         uint32_t src_len);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_RAW_H */
