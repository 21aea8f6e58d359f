// Internals shared by the sources of the header-chain checker's library.
#ifndef MHCHECKLIB_INTERNAL_H
#define MHCHECKLIB_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "mhchecklib.h"

namespace mhch {

// Source name that the DNS context's log lines carry.
inline constexpr const char kDnsSource[] = "mhch_dns";

// The C components' byte hash: seeded with a length `n` and a first byte
// `b0`, then stepped once per key byte, in 32-bit unsigned arithmetic.
constexpr uint32_t HashSeed(uint32_t n, uint32_t b0) {
  return ((n << 12) + (b0 << 3)) ^ 0x4E6505A7u;
}
constexpr uint32_t HashStep(uint32_t h, uint32_t b) { return h ^ ((h << 7) + (h >> 7) + b); }

// Steps `h` over `size` bytes at `p`, in memory order.
inline uint32_t HashBytes(uint32_t h, const void *p, size_t size) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < size; ++i) h = HashStep(h, b[i]);
  return h;
}

// Reverses a dotted text 'a.b.c.d' into 'd.c.b.a' in `out` (`out_size`
// bytes). The text must be 1..15 characters with exactly three dots; its
// parts are copied as text. Sets `*tr_shift` to the start of 'c.b.a' and
// `*tld_shift` to the start of 'b.a'. False (nothing usable written) for any
// other text or when the result does not fit.
bool ReverseIP4(const char *ip, char *out, size_t out_size, unsigned *tr_shift,
                unsigned *tld_shift);

// Length of `s` when it is below `limit`, else `limit` (reads at most
// `limit` bytes).
size_t BoundedLength(const char *s, size_t limit);

// The DNS context a checker works with: `shared` when the caller gives one
// (borrowed), else a new context for `clients` clients, for which *owned is
// set to 1. MHCheck_Ok, or the failure (nothing is left allocated).
MHChErrT TakeDnsContext(PMHChDNSCtxS shared, unsigned clients, PMHChDNSCtxS *out,
                        unsigned *owned);
// Releases and frees a context TakeDnsContext created.
void DropOwnedDnsContext(PMHChDNSCtxS ctx);

// Empties a table without allocating (an iterator on the stack).
void ClearTable(QELSDK_HASHTABLE h);

// Record-list slot count of an object type, and its query-slot count.
unsigned RRSlotCount(int type);
unsigned QuerySlotCount(int type);

// The list of record slot `slot` of `obj`, or null.
PMHCheckArrayS SlotList(const DNSObjectInfoStruct *obj, int slot);

// Check-level tables of the stepped relation modes: one single kind per
// level, tried in order (by trust, by query count, by expected time).
extern const unsigned mtad_check_levels_by_trust[25];
extern const unsigned mtad_check_levels_by_query[25];
extern const unsigned mtad_check_levels_by_time[25];
extern const long long dd_check_levels_by_trust[25];
extern const long long dd_check_levels_by_query[25];
extern const long long dd_check_levels_by_time[25];
extern const long long ipd_check_levels_by_trust[15];
extern const long long ipd_check_levels_by_query[15];
extern const long long ipd_check_levels_by_time[15];
extern const unsigned rrctx_check_levels[11];
extern const unsigned rrctx_check_levels_by_time[11];

// Storage for a key of any stored query kind (a query record with state
// Unknown); the head is at the same place in every member.
union AnyQueryKey {
  MHChQPrS_RR rr;
  MHChQPrS_SPF spf;
  MHChQPrS_IPD ipd;
  MHChQPrS_DD dd;
  MHChQPrS_MTAD mtad;
};

inline PMHChQPrS KeyHead(AnyQueryKey *k) { return &k->rr.head; }

// Key of the record query of relation `r` on `obj`.
inline AnyQueryKey RecordQueryKey(unsigned r, PDNSObjInfoS obj) {
  AnyQueryKey k{};
  k.rr.head.rType = static_cast<MHChDNSRltnT>(r);
  k.rr.head.state = MHChQSt_Unknown;
  k.rr.data.object = obj;
  return k;
}

inline AnyQueryKey SPFQueryKey(PDNSObjInfoS domain, PDNSObjInfoS ip) {
  AnyQueryKey k{};
  k.spf.head.rType = MHChDNSRltn_SPF;
  k.spf.head.state = MHChQSt_Unknown;
  k.spf.data.domain = domain;
  k.spf.data.IP = ip;
  return k;
}

// Whether relation `r` asks for records of a name (a simple record type or
// a chain of look-ups ending in one).
bool IsRecordRelation(unsigned r);

}  // namespace mhch

#endif  // MHCHECKLIB_INTERNAL_H
