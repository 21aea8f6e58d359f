/*
 * Coding of RAW statistics payloads (layout in qelsdk_raw.h). Pure
 * functions, safe for concurrent use.
 */
#ifndef QELSDK_RAW_INTERNAL_H
#define QELSDK_RAW_INTERNAL_H

#include <stdint.h>

#include "qelsdk_raw.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_RAW_INTERNAL_H */
