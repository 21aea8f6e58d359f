// Hash and equality functions of the header-chain checker's tables (see
// mhchecklib_dns.h). Keys are hashed over their fields, never over a
// record's raw bytes, so padding never enters a hash.
#include <cstdlib>
#include <cstring>

#include "mhchecklib_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_hashtable_internal.h"

namespace {

using mhch::HashBytes;
using mhch::HashSeed;
using mhch::HashStep;

// Hash of a sequence of pointer values, each as its bytes in memory order.
uint32_t PointersHash(const void *const *ptrs, size_t count) {
  // The byte count takes the length place of the seed: two 8-byte pointers give n = 16.
  const uint32_t n = static_cast<uint32_t>(count * sizeof(void *));
  const auto *first = reinterpret_cast<const unsigned char *>(&ptrs[0]);
  // Reading first[0] needs count to be at least 1; the callers pass 1 or 2. The loop below then
  // steps over that first byte again.
  uint32_t h = HashSeed(n, first[0]);
  for (size_t i = 0; i < count; ++i) h = HashBytes(h, &ptrs[i], sizeof(void *));
  return h;
}

// The cast through signed char gives the same result whether plain char is signed or not: byte
// 0xE9 becomes 0xFFFFFFE9.
uint32_t SignedChar(char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))); }

// Little-endian bytes of a 32-bit value: the hash is the same on every
// target.
uint32_t HashU32(uint32_t h, uint32_t v) {
  // Lowest byte first, by shifting rather than by reading memory: 0x01020304 steps 0x04, 0x03,
  // 0x02, 0x01.
  for (int i = 0; i < 4; ++i) h = HashStep(h, (v >> (8 * i)) & 0xFFu);
  return h;
}

}  // namespace

namespace mhch {

void ClearTable(QELSDK_HASHTABLE h) {
  if (h == nullptr) return;
  qelsdk_hashtable_itr itr{};
  itr.h = h;
  if (qelsdk_hashtable_iterator_rewind(&itr) == 0) return;
  // There is no advance call in the loop: it relies on the remove to move itr.e to the next entry,
  // and a 0 return ends the loop so that it cannot spin on one entry.
  while (itr.e != nullptr) {
    if (qelsdk_hashtable_iterator_remove(&itr) == 0) break;
  }
}

}  // namespace mhch

extern "C" {

// Passes the address of the parameter, so the pointer's own value is hashed and the memory behind
// it is never read.
unsigned mhchecklib_voidp_hash(void *p) { return PointersHash(&p, 1); }

int mhchecklib_voidp_hash_equal(void *p1, void *p2) { return p1 == p2 ? 1 : 0; }

void mhchecklib_voidp_hash_finished(QELSDK_HASHTABLE h) { mhchecklib_hash_finished(h); }

unsigned mhchecklib_DNSObjCtx_hash(void *obj) { return PointersHash(&obj, 1); }

int mhchecklib_DNSObjCtx_hash_equal(void *obj1, void *obj2) {
  // A null key matches nothing, not even another null, whereas mhchecklib_voidp_hash_equal treats
  // two nulls as equal.
  return (obj1 != nullptr && obj1 == obj2) ? 1 : 0;
}

void mhchecklib_DNSObjCtx_hash_finished(QELSDK_HASHTABLE h) { mhchecklib_hash_finished(h); }

unsigned mhchecklib_RltnPair_hash(void *pair) {
  if (pair == nullptr) return 0;
  const auto *p = static_cast<const MHCheckRelationPairStruct *>(pair);
  // Copying the two pointers out keeps the pair's other fields out of the key, so they may change
  // while the pair is stored.
  const void *ptrs[2] = {p->object1, p->object2};
  return PointersHash(ptrs, 2);
}

int mhchecklib_RltnPair_hash_equal(void *pair1, void *pair2) {
  if (pair1 == nullptr || pair2 == nullptr) return 0;
  const auto *a = static_cast<const MHCheckRelationPairStruct *>(pair1);
  const auto *b = static_cast<const MHCheckRelationPairStruct *>(pair2);
  // Order counts: (x, y) and (y, x) are different pairs, so a lookup must name the objects in the
  // order they were stored.
  return (a->object1 == b->object1 && a->object2 == b->object2) ? 1 : 0;
}

void mhchecklib_RltnPair_hash_finished(QELSDK_HASHTABLE h) { mhchecklib_hash_finished(h); }

unsigned mhchecklib_MHChDone_hash(void *item) {
  if (item == nullptr) return 0;
  const auto *d = static_cast<const MHChecksDoneHashItem *>(item);
  // Sums the hashed fields instead of using sizeof the item, which may include padding: 2 * 8 + 2
  // * 4 = 24 with 8-byte pointers.
  const uint32_t n = static_cast<uint32_t>(2 * sizeof(void *) + 2 * sizeof(int32_t));
  const auto *first = reinterpret_cast<const unsigned char *>(&d->obj1);
  uint32_t h = HashSeed(n, first[0]);
  h = HashBytes(h, &d->obj1, sizeof d->obj1);
  h = HashU32(h, static_cast<uint32_t>(d->attr1));
  h = HashBytes(h, &d->obj2, sizeof d->obj2);
  h = HashU32(h, static_cast<uint32_t>(d->attr2));
  return h;
}

int mhchecklib_MHChDone_hash_equal(void *item1, void *item2) {
  if (item1 == nullptr || item2 == nullptr) return 0;
  const auto *a = static_cast<const MHChecksDoneHashItem *>(item1);
  const auto *b = static_cast<const MHChecksDoneHashItem *>(item2);
  // Tests exactly the four fields that the hash covers, so equal items also have equal hashes.
  // Adding a field here alone is harmless, but one added only to the hash would make equal items
  // miss each other.
  return (a->obj1 == b->obj1 && a->attr1 == b->attr1 && a->obj2 == b->obj2 &&
          a->attr2 == b->attr2)
             ? 1
             : 0;
}

void mhchecklib_MHChDone_hash_finished(QELSDK_HASHTABLE h) { mhchecklib_hash_finished(h); }

unsigned mhchecklib_DNSObj_hash(void *obj) {
  if (obj == nullptr) return 0;
  const auto *o = static_cast<const DNSObjectInfoStruct *>(obj);
  // A null value is hashed like an empty text, which makes no steps below and leaves the hash
  // resting on the type alone.
  const char *v = o->object.data.value != nullptr ? o->object.data.value : "";
  const uint32_t type = static_cast<uint32_t>(o->object.type);
  uint32_t h = HashSeed(SignedChar(v[0]), type & 0xFFu);
  h = HashStep(h, type);
  for (const char *p = v; *p != '\0'; ++p) h = HashStep(h, SignedChar(*p));
  return h;
}

int mhchecklib_DNSObj_hash_equal(void *obj1, void *obj2) {
  if (obj1 == nullptr || obj2 == nullptr) return 0;
  const auto *a = static_cast<const DNSObjectInfoStruct *>(obj1);
  const auto *b = static_cast<const DNSObjectInfoStruct *>(obj2);
  if (a->object.type != b->object.type) return 0;
  // An object without a value equals nothing, not even itself, although the hash accepts it.
  if (a->object.data.value == nullptr || b->object.data.value == nullptr) return 0;
  // The comparison is by bytes and so case-sensitive: 'Mail' and 'mail' are two objects.
  return std::strcmp(a->object.data.value, b->object.data.value) == 0 ? 1 : 0;
}

// Releases what each object holds before its entry is removed, as itr.e->v cannot be reached
// afterwards. The loop advances through the remove, as in ClearTable.
void mhchecklib_DNSObj_hash_finished(QELSDK_HASHTABLE h) {
  if (h == nullptr) return;
  qelsdk_hashtable_itr itr{};
  itr.h = h;
  if (qelsdk_hashtable_iterator_rewind(&itr) == 0) return;
  while (itr.e != nullptr) {
    auto *obj = static_cast<DNSObjectInfoStruct *>(itr.e->v);
    if (obj != nullptr) {
      // A missing value is only logged; the object's contexts and records are still released.
      if (obj->object.data.value == nullptr) {
        QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_dns_object_release_pr", __LINE__, 0,
                     MHCheckErr_NullPointer, "Warning: null 'value' of DNSObjInfoS");
      }
      if (obj->ctxs != nullptr) {
        // The contents go first, since freeing the block would lose the pointers they are reached
        // by.
        mhchecklib_dns_obj_ctx_release(obj->ctxs);
        std::free(obj->ctxs);
      }
      // Must run before the memset, which would wipe both the records and the type passed here.
      mhchecklib_RRs_release(&obj->rrs, obj->object.type);
      std::memset(obj, 0, sizeof *obj);
    }
    if (qelsdk_hashtable_iterator_remove(&itr) == 0) break;
  }
}

unsigned mhchecklib_string_hash(void *str) {
  if (str == nullptr) return 0;
  const char *s = static_cast<const char *>(str);
  // The length is not known before the walk, so its place in the seed is 0. An empty string hashes
  // to the seed alone.
  uint32_t h = HashSeed(0, SignedChar(s[0]));
  for (const char *p = s; *p != '\0'; ++p) h = HashStep(h, SignedChar(*p));
  return h;
}

int mhchecklib_string_hash_equal(void *str1, void *str2) {
  if (str1 == nullptr || str2 == nullptr) return 0;
  return std::strcmp(static_cast<const char *>(str1), static_cast<const char *>(str2)) == 0 ? 1
                                                                                            : 0;
}

// Leaves the entries in place, unlike the other finish functions, so the table is not empty after
// this call.
void mhchecklib_string_hash_finished(QELSDK_HASHTABLE) {}

// Hashes the relation type and then only the fields that identify that kind of query. The state is
// left out, so a stored query keeps its hash when its state changes and a key with state Unknown
// still finds it.
unsigned mhchecklib_QueryS_hash(void *query) {
  if (query == nullptr) return 0;
  const auto *q = static_cast<const MHChQPrS *>(query);
  const uint32_t r = static_cast<uint32_t>(q->rType);
  uint32_t h = HashU32(HashSeed(4, r & 0xFFu), r);
  if (mhch::IsRecordRelation(r)) {
    const auto *rr = static_cast<const MHChQPrS_RR *>(query);
    // The object's address is hashed, not its name, so a lookup must use the same object structure
    // as the stored query.
    h = HashBytes(h, &rr->data.object, sizeof(void *));
  } else if (r == MHChDNSRltn_SPF) {
    const auto *s = static_cast<const MHChQPrS_SPF *>(query);
    h = HashBytes(h, &s->data.domain, sizeof(void *));
    h = HashBytes(h, &s->data.IP, sizeof(void *));
  } else if (r == MHChDNSRltn_IPD) {
    const auto *s = static_cast<const MHChQPrS_IPD *>(query);
    h = HashBytes(h, &s->data.IP, sizeof(void *));
    h = HashBytes(h, &s->data.domain, sizeof(void *));
    // The mask is part of the key: the same pair asked about with two masks makes two queries.
    h = HashU32(h, s->data.mask);
  } else if (r == MHChDNSRltn_DD) {
    const auto *s = static_cast<const MHChQPrS_DD *>(query);
    h = HashBytes(h, &s->data.domain1, sizeof(void *));
    h = HashBytes(h, &s->data.domain2, sizeof(void *));
    h = HashU32(h, s->data.mask);
  } else if (r == MHChDNSRltn_MTAD) {
    const auto *s = static_cast<const MHChQPrS_MTAD *>(query);
    // The sender's three objects are hashed one by one, so two sender structures that name the
    // same objects give the same key.
    h = HashBytes(h, &s->data.frIP, sizeof(void *));
    h = HashBytes(h, &s->data.frHELO, sizeof(void *));
    h = HashBytes(h, &s->data.frRDNS, sizeof(void *));
    h = HashBytes(h, &s->data.domain, sizeof(void *));
    h = HashU32(h, s->data.mask);
  }
  return h;
}

int mhchecklib_QueryS_hash_equal(void *query1, void *query2) {
  if (query1 == nullptr || query2 == nullptr) return 0;
  const auto *a = static_cast<const MHChQPrS *>(query1);
  const auto *b = static_cast<const MHChQPrS *>(query2);
  // Has to come before the casts below, because the type decides which structure lies behind both
  // pointers.
  if (a->rType != b->rType) return 0;
  const unsigned r = static_cast<unsigned>(a->rType);
  if (mhch::IsRecordRelation(r)) {
    return static_cast<const MHChQPrS_RR *>(query1)->data.object ==
                   static_cast<const MHChQPrS_RR *>(query2)->data.object
               ? 1
               : 0;
  }
  if (r == MHChDNSRltn_SPF) {
    const auto *x = static_cast<const MHChQPrS_SPF *>(query1);
    const auto *y = static_cast<const MHChQPrS_SPF *>(query2);
    return (x->data.domain == y->data.domain && x->data.IP == y->data.IP) ? 1 : 0;
  }
  if (r == MHChDNSRltn_IPD) {
    const auto *x = static_cast<const MHChQPrS_IPD *>(query1);
    const auto *y = static_cast<const MHChQPrS_IPD *>(query2);
    return (x->data.IP == y->data.IP && x->data.domain == y->data.domain &&
            x->data.mask == y->data.mask)
               ? 1
               : 0;
  }
  if (r == MHChDNSRltn_DD) {
    const auto *x = static_cast<const MHChQPrS_DD *>(query1);
    const auto *y = static_cast<const MHChQPrS_DD *>(query2);
    return (x->data.domain1 == y->data.domain1 && x->data.domain2 == y->data.domain2 &&
            x->data.mask == y->data.mask)
               ? 1
               : 0;
  }
  if (r == MHChDNSRltn_MTAD) {
    const auto *x = static_cast<const MHChQPrS_MTAD *>(query1);
    const auto *y = static_cast<const MHChQPrS_MTAD *>(query2);
    return (x->data.frIP == y->data.frIP && x->data.frHELO == y->data.frHELO &&
            x->data.frRDNS == y->data.frRDNS && x->data.domain == y->data.domain &&
            x->data.mask == y->data.mask)
               ? 1
               : 0;
  }
  // A query of any other type equals nothing, not even itself, although the hash above still gives
  // it a value from its type.
  return 0;
}

void mhchecklib_query_list_item_release(MHChStDataS data) {
  // Only items tagged as query links have their data freed here; data of any other type is left
  // alone.
  if (data.type == MHCH_QUERY_LINK_DATA_TYPE) std::free(data.raw_data);
}

void mhchecklib_QueryS_hash_finished(QELSDK_HASHTABLE h) {
  if (h == nullptr) return;
  qelsdk_hashtable_itr itr{};
  itr.h = h;
  if (qelsdk_hashtable_iterator_rewind(&itr) == 0) return;
  while (itr.e != nullptr) {
    auto *q = static_cast<MHChQPrS *>(itr.e->v);
    // The type test guards the cast: the list and the array are members of the record variant, and
    // other variants hold different data at that place.
    if (q != nullptr && mhch::IsRecordRelation(static_cast<unsigned>(q->rType))) {
      auto *rr = reinterpret_cast<MHChQPrS_RR *>(q);
      if (rr->rr_ql != nullptr) mhchst_clear_list(rr->rr_ql);
      if (rr->rr_pqa != nullptr) mhchst_release_array(rr->rr_pqa);
    }
    if (qelsdk_hashtable_iterator_remove(&itr) == 0) break;
  }
}

void mhchecklib_hash_finished(QELSDK_HASHTABLE h) { mhch::ClearTable(h); }

}  // extern "C"
