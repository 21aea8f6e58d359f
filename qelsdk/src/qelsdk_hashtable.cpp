// qelsdk_hashtable: separately chained hash table growing through primes.
#include "qelsdk_hashtable.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qelsdk_hashtable_internal.h"

namespace {

// Must stay ascending: creation scans for the first prime that is large enough, and growth steps
// to the next index. Each prime is roughly double the one before, so a growth step about halves
// the average chain length.
constexpr uint32_t kPrimes[QELSDK_HASHTABLE_PRIMES] = {
    53,       97,       193,       389,       769,       1543,     3079,     6151,     12289,
    24593,    49157,    98317,     196613,    393241,    786433,   1572869,  3145739,  6291469,
    12582917, 25165843, 50331653,  100663319, 201326611, 402653189, 805306457, 1610612741};

constexpr float kMaxLoadFactor = 0.65f;
constexpr float kSizeFactor = 0.35f;

// Rounds up: 53 buckets give 34.45, so a limit of 35, and the 36th insertion is the one that
// triggers growth to 97 buckets.
uint32_t LoadLimit(uint32_t size) {
  return static_cast<uint32_t>(std::ceil(static_cast<float>(size) * kMaxLoadFactor));
}

using Entry = qelsdk_hashtable_entry;

// Appends `e` at the tail of chain `*head`. Moving entries in chain order to
// the tails keeps equal values (which share a chain) newest first, so search
// and removal still find the newest after growth.
void AppendToChain(Entry **head, Entry *e) {
  // Overwrites the link to the rest of the old chain, so a caller walking that chain must have
  // saved or unlinked it beforehand.
  e->next = nullptr;
  while (*head != nullptr) head = &(*head)->next;
  *head = e;
}

// Grows to the next prime: a fresh bucket array, else the old one enlarged
// in place, else the present size is kept.
void Expand(qelsdk_hashtable *h) {
  // At the last prime the table stops growing; insertions still succeed, and the chains simply get
  // longer.
  if (h->primeindex + 1 >= QELSDK_HASHTABLE_PRIMES) return;
  uint32_t newsize = kPrimes[h->primeindex + 1];
  // This route needs the old and new arrays in memory together, which is why a failure here still
  // leaves the in-place route to try.
  auto **fresh = static_cast<Entry **>(std::calloc(newsize, sizeof(Entry *)));
  if (fresh != nullptr) {
    for (uint32_t i = 0; i < h->tablelength; ++i) {
      Entry *e = h->table[i];
      while (e != nullptr) {
        Entry *next = e->next;
        AppendToChain(&fresh[e->h % newsize], e);
        e = next;
      }
    }
    std::free(h->table);
    h->table = fresh;
  } else {
    auto **grown = static_cast<Entry **>(std::realloc(h->table, newsize * sizeof(Entry *)));
    // A failed realloc leaves the old block valid, and no field has changed yet, so the table
    // stays usable. The next insertion above the limit tries to grow again.
    if (grown == nullptr) return;
    h->table = grown;
    // realloc leaves the added slots uninitialised; they must be null before any chain is walked
    // or appended to.
    for (uint32_t i = h->tablelength; i < newsize; ++i) grown[i] = nullptr;
    // Only the old buckets can hold entries to move. An entry sent to a later old bucket is met
    // again there and stays: going from 53 to 97 buckets, hash 117 moves from bucket 11 to 20, and
    // at 20 its index already matches.
    for (uint32_t i = 0; i < h->tablelength; ++i) {
      Entry **pp = &grown[i];
      while (*pp != nullptr) {
        Entry *e = *pp;
        uint32_t idx = e->h % newsize;
        if (idx == i) {
          // Only an entry that stays advances pp. After an unlink, *pp is already the following
          // entry, so advancing as well would skip it.
          pp = &e->next;
        } else {
          *pp = e->next;
          AppendToChain(&grown[idx], e);
        }
      }
    }
  }
  h->primeindex += 1;
  h->tablelength = newsize;
  h->loadlimit = LoadLimit(newsize);
}

// Places the iterator on the first entry of bucket `from` or later.
int SeekFrom(qelsdk_hashtable_itr *itr, uint32_t from) {
  qelsdk_hashtable *h = itr->h;
  itr->parent = nullptr;
  for (uint32_t j = from; h != nullptr && j < h->tablelength; ++j) {
    if (h->table[j] != nullptr) {
      itr->index = j;
      itr->e = h->table[j];
      return -1;
    }
  }
  itr->e = nullptr;
  itr->index = h != nullptr ? h->tablelength : 0;
  return 0;
}

}  // namespace

extern "C" {

QELSDK_HASHTABLE qelsdk_hashtable_create(unsigned minsize, QELSDK_HASHTABLE_HASHFN hashfn,
                                         QELSDK_HASHTABLE_EQFN eqfn, int freevalue) {
  if (minsize > (1u << 30) || hashfn == nullptr || eqfn == nullptr) return nullptr;
  float need = static_cast<float>(minsize) + static_cast<float>(minsize) * kSizeFactor;
  uint32_t pindex = 0;
  // Picks the starting size: minsize 100 needs 135, so 53 and 97 are passed over and 193 is taken.
  while (pindex + 1 < QELSDK_HASHTABLE_PRIMES && static_cast<float>(kPrimes[pindex]) < need) {
    ++pindex;
  }
  auto *h = static_cast<qelsdk_hashtable *>(std::calloc(1, sizeof(qelsdk_hashtable)));
  if (h == nullptr) return nullptr;
  uint32_t size = kPrimes[pindex];
  h->table = static_cast<Entry **>(std::calloc(size, sizeof(Entry *)));
  if (h->table == nullptr) {
    std::free(h);
    return nullptr;
  }
  h->tablelength = size;
  h->primeindex = pindex;
  h->entrycount = 0;
  h->loadlimit = LoadLimit(size);
  h->freevalue = freevalue;
  h->hashfn = hashfn;
  h->eqfn = eqfn;
  return h;
}

int qelsdk_hashtable_insert(QELSDK_HASHTABLE h, void *value) {
  if (h == nullptr) return 0;
  auto *e = static_cast<Entry *>(std::malloc(sizeof(Entry)));
  if (e == nullptr) return 0;
  // Counts the new element first and grows before the bucket index is computed, since the index
  // depends on tablelength. If growth fails, the insertion carries on with the old size.
  if (++h->entrycount > h->loadlimit) Expand(h);
  e->h = h->hashfn(value);
  e->v = value;
  uint32_t idx = e->h % h->tablelength;
  // Linking at the head is what makes search return the newest of equal values.
  e->next = h->table[idx];
  h->table[idx] = e;
  return -1;
}

void *qelsdk_hashtable_search(QELSDK_HASHTABLE h, void *value) {
  if (h == nullptr) return nullptr;
  uint32_t hv = h->hashfn(value);
  for (Entry *e = h->table[hv % h->tablelength]; e != nullptr; e = e->next) {
    // The stored hash is compared first, so eqfn runs only on matching hashes. Values that eqfn
    // treats as equal must therefore hash alike, or they are never found.
    if (e->h == hv && h->eqfn(value, e->v)) return e->v;
  }
  return nullptr;
}

void qelsdk_hashtable_remove(QELSDK_HASHTABLE h, void *value) {
  if (h == nullptr) return;
  uint32_t hv = h->hashfn(value);
  Entry **pp = &h->table[hv % h->tablelength];
  for (Entry *e = *pp; e != nullptr; pp = &e->next, e = e->next) {
    if (e->h == hv && h->eqfn(value, e->v)) {
      *pp = e->next;
      h->entrycount -= 1;
      // When freevalue is set and the probe is the stored pointer itself, the caller's pointer is
      // dangling after this call.
      if (h->freevalue) std::free(e->v);
      std::free(e);
      return;
    }
  }
}

unsigned qelsdk_hashtable_count(QELSDK_HASHTABLE h) { return h != nullptr ? h->entrycount : 0; }

int qelsdk_hashtable_view_elements(QELSDK_HASHTABLE h, void *context,
                                   QELSDK_HASHTABLE_ACTION action) {
  if (h == nullptr || action == nullptr) return 0;
  for (uint32_t i = 0; i < h->tablelength; ++i) {
    for (Entry *e = h->table[i]; e != nullptr; e = e->next) {
      // The entry's next link is read after the action returns, so the action must not remove the
      // element it is given.
      int rc = action(e->v, context);
      if (rc != 0) {
        std::fputs("hashtable_view_elements : Error in user action function!\n", stderr);
        return rc;
      }
    }
  }
  return 0;
}

void qelsdk_hashtable_destroy(QELSDK_HASHTABLE h) {
  if (h == nullptr) return;
  for (uint32_t i = 0; i < h->tablelength; ++i) {
    Entry *e = h->table[i];
    while (e != nullptr) {
      // The link is saved because the entry is freed before the loop moves on.
      Entry *next = e->next;
      if (h->freevalue) std::free(e->v);
      std::free(e);
      e = next;
    }
  }
  std::free(h->table);
  std::free(h);
}

QELSDK_HASHTABLE_ITR qelsdk_hashtable_iterator(QELSDK_HASHTABLE h) {
  if (h == nullptr || h->entrycount == 0) return nullptr;
  auto *itr = static_cast<qelsdk_hashtable_itr *>(std::calloc(1, sizeof(qelsdk_hashtable_itr)));
  if (itr == nullptr) return nullptr;
  itr->h = h;
  SeekFrom(itr, 0);
  return itr;
}

void *qelsdk_hashtable_iterator_value(QELSDK_HASHTABLE_ITR itr) {
  return itr != nullptr && itr->e != nullptr ? itr->e->v : nullptr;
}

QELSDK_HASHTABLE qelsdk_hashtable_iterator_hashtable(QELSDK_HASHTABLE_ITR itr) {
  return itr != nullptr ? itr->h : nullptr;
}

int qelsdk_hashtable_iterator_advance(QELSDK_HASHTABLE_ITR itr) {
  if (itr == nullptr || itr->e == nullptr || itr->h == nullptr) return 0;
  if (itr->e->next != nullptr) {
    // The parent is kept because chains are singly linked: removal through the iterator needs the
    // preceding entry to relink.
    itr->parent = itr->e;
    itr->e = itr->e->next;
    return -1;
  }
  return SeekFrom(itr, itr->index + 1);
}

int qelsdk_hashtable_iterator_remove(QELSDK_HASHTABLE_ITR itr) {
  if (itr == nullptr || itr->e == nullptr || itr->h == nullptr) return 0;
  qelsdk_hashtable *h = itr->h;
  Entry *removed = itr->e;
  // Without a parent the current entry heads its chain, so the bucket slot itself is rewritten.
  if (itr->parent != nullptr) {
    itr->parent->next = removed->next;
  } else {
    h->table[itr->index] = removed->next;
  }
  h->entrycount -= 1;
  if (h->freevalue) std::free(removed->v);
  int rc;
  if (removed->next != nullptr) {
    // The parent stays: it now precedes the new current entry.
    itr->e = removed->next;
    rc = -1;
  } else {
    rc = SeekFrom(itr, itr->index + 1);
  }
  // Freed last because its next link decides above where the iterator goes.
  std::free(removed);
  return rc;
}

int qelsdk_hashtable_iterator_search(QELSDK_HASHTABLE_ITR itr, QELSDK_HASHTABLE h, void *value) {
  if (itr == nullptr || h == nullptr) return 0;
  uint32_t hv = h->hashfn(value);
  uint32_t idx = hv % h->tablelength;
  Entry *parent = nullptr;
  // The parent trails one step behind so that a later removal through the iterator can unlink the
  // match. The iterator is written only on a match.
  for (Entry *e = h->table[idx]; e != nullptr; parent = e, e = e->next) {
    if (e->h == hv && h->eqfn(value, e->v)) {
      itr->h = h;
      itr->index = idx;
      itr->e = e;
      itr->parent = parent;
      return -1;
    }
  }
  return 0;
}

int qelsdk_hashtable_iterator_rewind(QELSDK_HASHTABLE_ITR itr) {
  if (itr == nullptr) return 0;
  // An iterator can outlast its elements, for instance after removing them all through it; it is
  // then left at the end.
  if (itr->h == nullptr || itr->h->entrycount == 0) {
    itr->e = nullptr;
    itr->parent = nullptr;
    return 0;
  }
  return SeekFrom(itr, 0);
}

void qelsdk_hashtable_iterator_close(QELSDK_HASHTABLE_ITR itr) { std::free(itr); }

}  // extern "C"
