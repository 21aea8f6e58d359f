/*
 * qelsdk_hashtable: a general-purpose hash table of separately chained
 * elements whose bucket count grows through a fixed list of primes (53 ..
 * 1610612741) once the element count exceeds 0.65 of the bucket count. An
 * element is one caller pointer that serves as key and value at once; the
 * caller supplies the hash and equality functions. Equal values are not
 * detected on insertion: both are kept and search finds the newer one.
 *
 * Ownership: the table owns its buckets and entries. Values stay the
 * caller's unless the table was created with `freevalue` set, in which case
 * the table releases them with free() when it removes them or is destroyed
 * (such values must come from malloc).
 *
 * Thread safety: none. One thread at a time; each user serialises access.
 */
#ifndef QELSDK_HASHTABLE_H
#define QELSDK_HASHTABLE_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qelsdk_hashtable qelsdk_hashtable;
typedef qelsdk_hashtable *QELSDK_HASHTABLE;
typedef struct qelsdk_hashtable_itr qelsdk_hashtable_itr;
typedef qelsdk_hashtable_itr *QELSDK_HASHTABLE_ITR;

/* Hash of a value. */
typedef unsigned int (*QELSDK_HASHTABLE_HASHFN)(void *value);
/* Non-zero when the values are equal. Called as (probe, stored). */
typedef int (*QELSDK_HASHTABLE_EQFN)(void *value1, void *value2);
/* Walk action: 0 to go on; any other value stops the walk. */
typedef int (*QELSDK_HASHTABLE_ACTION)(void *value, void *context);

/* A table with room for `minsize` elements before it first grows (the bucket
 * count is the first listed prime >= minsize * 1.35). Null when `minsize`
 * exceeds 2^30, a function is null, or memory runs out. Owner: release with
 * qelsdk_hashtable_destroy. */
QELSDK_API QELSDK_HASHTABLE qelsdk_hashtable_create(unsigned minsize, QELSDK_HASHTABLE_HASHFN hashfn,
                                                    QELSDK_HASHTABLE_EQFN eqfn, int freevalue);
/* -1 on success, 0 when no memory (the table is unchanged). The value is
 * stored by pointer. */
QELSDK_API int qelsdk_hashtable_insert(QELSDK_HASHTABLE h, void *value);
/* The stored value equal to the probe (the newest of equal ones), or null. */
QELSDK_API void *qelsdk_hashtable_search(QELSDK_HASHTABLE h, void *value);
/* Removes the first equal element (freeing its value when `freevalue` is
 * set); nothing when none is equal. */
QELSDK_API void qelsdk_hashtable_remove(QELSDK_HASHTABLE h, void *value);
/* Number of elements (0 for null). */
QELSDK_API unsigned qelsdk_hashtable_count(QELSDK_HASHTABLE h);
/* Calls action(value, context) for every element, buckets in index order,
 * chains from their heads. Stops at the first non-zero result, reports it on
 * stderr as "hashtable_view_elements : Error in user action function!\n" and
 * returns it; 0 after a complete walk. */
QELSDK_API int qelsdk_hashtable_view_elements(QELSDK_HASHTABLE h, void *context,
                                              QELSDK_HASHTABLE_ACTION action);
/* Frees every entry (and value when `freevalue` is set) and the table; null
 * accepted. */
QELSDK_API void qelsdk_hashtable_destroy(QELSDK_HASHTABLE h);

/* Iterators. An iterator is invalidated by any change to its table other
 * than qelsdk_hashtable_iterator_remove through that iterator. */
/* A new iterator on the first element; null for an empty table or no memory.
 * Owner: release with qelsdk_hashtable_iterator_close. */
QELSDK_API QELSDK_HASHTABLE_ITR qelsdk_hashtable_iterator(QELSDK_HASHTABLE h);
/* The current value, null at the end. */
QELSDK_API void *qelsdk_hashtable_iterator_value(QELSDK_HASHTABLE_ITR itr);
QELSDK_API QELSDK_HASHTABLE qelsdk_hashtable_iterator_hashtable(QELSDK_HASHTABLE_ITR itr);
/* -1 while an element is current after the step, 0 at the end. */
QELSDK_API int qelsdk_hashtable_iterator_advance(QELSDK_HASHTABLE_ITR itr);
/* Removes the current element and advances; returns the advance result. */
QELSDK_API int qelsdk_hashtable_iterator_remove(QELSDK_HASHTABLE_ITR itr);
/* Places the iterator on the first element of `h` equal to `value`: -1 when
 * found, 0 otherwise (the iterator is then unchanged). */
QELSDK_API int qelsdk_hashtable_iterator_search(QELSDK_HASHTABLE_ITR itr, QELSDK_HASHTABLE h,
                                                void *value);
/* -1 when placed on the first element, 0 for a missing or empty table. */
QELSDK_API int qelsdk_hashtable_iterator_rewind(QELSDK_HASHTABLE_ITR itr);
/* Frees the iterator; null accepted. */
QELSDK_API void qelsdk_hashtable_iterator_close(QELSDK_HASHTABLE_ITR itr);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_HASHTABLE_H */
