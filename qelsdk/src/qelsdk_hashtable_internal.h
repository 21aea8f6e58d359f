/*
 * Internals of qelsdk_hashtable (see qelsdk_hashtable.h): the table record,
 * its chain entries and the iterator.
 */
#ifndef QELSDK_HASHTABLE_INTERNAL_H
#define QELSDK_HASHTABLE_INTERNAL_H

#include <stdint.h>

#include "qelsdk_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of bucket-count primes; the table stops growing at the last. */
#define QELSDK_HASHTABLE_PRIMES 26

typedef struct qelsdk_hashtable_entry {
  void *v;                             /* the caller's value */
  uint32_t h;                          /* hashfn(v) */
  struct qelsdk_hashtable_entry *next; /* next entry of the chain */
} qelsdk_hashtable_entry;

struct qelsdk_hashtable {
  uint32_t tablelength;           /* bucket count, one of the primes */
  qelsdk_hashtable_entry **table; /* chain heads */
  uint32_t entrycount;
  uint32_t loadlimit;             /* element count above which the table grows */
  uint32_t primeindex;            /* index of tablelength in the prime list */
  int freevalue;                  /* free() values on removal and destruction */
  QELSDK_HASHTABLE_HASHFN hashfn;
  QELSDK_HASHTABLE_EQFN eqfn;
};

struct qelsdk_hashtable_itr {
  qelsdk_hashtable *h;
  qelsdk_hashtable_entry *e;      /* current entry, null at the end */
  qelsdk_hashtable_entry *parent; /* entry before e in its chain, null when e heads it */
  uint32_t index;                 /* bucket of e */
};

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_HASHTABLE_INTERNAL_H */
