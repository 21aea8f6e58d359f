/*
 * Telephone country calling codes with the length range of the national
 * number that follows each ("44" -> 10..10, "49" -> 6..12).
 *
 * Thread safety: read-only data; safe for concurrent use.
 */
#ifndef QELSDK_PHONECC_H
#define QELSDK_PHONECC_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shortest and longest length, in digits, of a national number. */
typedef struct phone_range {
  int min;
  int max;
} phone_range;

/*
 * The range of the country code made of the `klen` digits at `key`, or null
 * when the code is not listed (also for a null key or klen above 255).
 * The returned record is static library data; never free or modify it.
 */
QELSDK_API const phone_range *qelsdk_phonecc_list_nsearch(const char *key, unsigned klen);

/* The same for a NUL-terminated code. */
QELSDK_API const phone_range *qelsdk_phonecc_list_search(const char *key);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PHONECC_H */
