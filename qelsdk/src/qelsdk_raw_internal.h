/*
 * Coding of RAW statistics payloads (layout in qelsdk_raw.h). Pure
 * functions, safe for concurrent use.
 */
#ifndef QELSDK_RAW_INTERNAL_H
#define QELSDK_RAW_INTERNAL_H

#include <stdint.h>

#include "qelsdk_raw.h" /* qelsdk_raw_kind, qelsdk_raw_decode */

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes a payload of `kind` takes (0 for OTHER and FEEDBACK, which have no
 * member). */
uint32_t qelsdk_raw_size(QELSDK_RAW_KIND kind);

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

#endif /* QELSDK_RAW_INTERNAL_H */
