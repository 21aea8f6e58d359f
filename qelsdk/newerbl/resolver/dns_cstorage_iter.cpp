// Walks over the byte store's FIFO areas: an iterator over the records not
// deleted, in the order they were written (a wrapped ring holds
// [oldest, unused) and then [base, writer)), and the structural check that
// a store, typically one just mapped from a file, must pass before it is
// trusted.
#include <cstring>

#include "dns_cache_internal.h"
#include "qelsdk_coding_internal.h"

using namespace dns_cache_detail;

namespace {

// The upper part [oldest, unused) holds records while oldest is below unused. When the two are
// equal, the used part is just [base, writer).
bool wrapped(const dns_cs_fifo& f) { return f.dnscf_oldest < f.dnscf_unused; }

// True when pos is the start of a record inside the FIFO's used part,
// header and body included.
bool in_used(const dns_cstorage* st, const dns_cs_fifo& f, uint64_t pos) {
  // Each part is checked against its own end, so a record that starts below the writer must also
  // end by it and cannot run into the gap before the oldest record.
  if (pos >= f.dnscf_base && pos < f.dnscf_writer) return RecordFits(st, pos, f.dnscf_writer);
  if (wrapped(f) && pos >= f.dnscf_oldest && pos < f.dnscf_unused) return RecordFits(st, pos, f.dnscf_unused);
  return false;
}

// The mark sits in the 40-bit field that holds the chain link of a live record. The lengths stay
// readable, so step can still pass over a deleted record.
bool is_deleted(const dns_cstorage* st, uint64_t pos) { return get40(st->dnscs_mem + pos) == kDeleted; }

// The next record position after pos in ring order, or 0 at the FIFO's end.
uint64_t step(const dns_cstorage* st, const dns_cs_fifo& f, uint64_t pos) {
  // Reads the length from the record itself, so pos must already have passed in_used.
  const uint64_t next = pos + RecordLen(st->dnscs_mem + pos);
  // Lower records start below the writer, so a position at or above it is in the upper part. With
  // base 1000, writer 1400 and unused 3000, a 100-byte record at 2900 gives next = 3000, which is
  // not below unused, and the walk goes on at 1000.
  if (pos >= f.dnscf_writer) {  // upper part of a wrapped ring
    if (next < f.dnscf_unused) return next;
    return f.dnscf_writer == f.dnscf_base ? 0 : f.dnscf_base;
  }
  // 0 can mean the end because the bucket table occupies the start of the store, so no record has
  // position 0.
  return next < f.dnscf_writer ? next : 0;
}

// Moves past deleted records from pos; 0 when none is left.
uint64_t skip_deleted(const dns_cstorage* st, const dns_cs_fifo& f, uint64_t pos) {
  // A header alone takes DNS_CS_HSIZ bytes, so the store cannot hold more records than this count.
  // The bound ends the loop even if damaged lengths lead it in a circle.
  for (uint64_t n = st->dnscs_size / DNS_CS_HSIZ + 1; pos != 0 && n > 0; --n) {
    // Must come before is_deleted and step, which read memory at pos. A position outside the used
    // part ends the walk like a normal end.
    if (!in_used(st, f, pos)) return 0;
    if (!is_deleted(st, pos)) return pos;
    pos = step(st, f, pos);
  }
  return 0;
}

// Starts with the upper part, whose records are older than those at base. An empty FIFO gives 0.
uint64_t first_pos(const dns_cs_fifo& f) {
  if (f.dnscf_oldest < f.dnscf_unused) return f.dnscf_oldest;
  return f.dnscf_writer == f.dnscf_base ? 0 : f.dnscf_base;
}

// The position is tested again on each call because the ring may have changed since the last one.
// A deleted record still passes, so the walk can go on from a record deleted after it was reached.
bool valid_iter(const dns_cstorage_iter* it, const dns_cstorage* st) {
  return it != nullptr && st != nullptr && st->dnscs_mem != nullptr && it->dnscsi_fifoi < st->dnscs_nfifo &&
         in_used(st, st->dnscs_fifo[it->dnscsi_fifoi], it->dnscsi_pos);
}

}  // namespace

// Returns 1 when placed on a record, 0 when the FIFO has no live one, or DNS_E_INVAL.
extern "C" int dns_cstorage_fifo_iter_init(dns_cstorage_iter* it, dns_cstorage* st, uint32_t fifoi, dns_time now) {
  if (it == nullptr || st == nullptr || st->dnscs_mem == nullptr || fifoi >= st->dnscs_nfifo || now < 0)
    return DNS_E_INVAL;
  if (now == 0) now = dns_gettime(nullptr);
  const dns_cs_fifo& f = st->dnscs_fifo[fifoi];
  const uint64_t pos = skip_deleted(st, f, first_pos(f));
  // The iterator is left unwritten here. dns_cstorage_iter_next depends on that: if the later
  // FIFOs are empty, it stays on the last record found.
  if (pos == 0) return 0;
  it->dnscsi_fifoi = fifoi;
  it->dnscsi_pos = pos;
  it->dnscsi_now = now;
  return 1;
}

// At the end it returns 0 without moving, so a later call tries again from the same record and can
// pick up one appended meanwhile.
extern "C" int dns_cstorage_fifo_iter_next(dns_cstorage_iter* it, dns_cstorage* st) {
  if (!valid_iter(it, st)) return DNS_E_INVAL;
  const dns_cs_fifo& f = st->dnscs_fifo[it->dnscsi_fifoi];
  const uint64_t pos = skip_deleted(st, f, step(st, f, it->dnscsi_pos));
  if (pos == 0) return 0;
  it->dnscsi_pos = pos;
  return 1;
}

// Needs an iterator that an init call has filled, since it reuses the FIFO index and the time
// stored there. TTLs therefore keep the same reference time after a rewind.
extern "C" int dns_cstorage_fifo_iter_rewind(dns_cstorage_iter* it, dns_cstorage* st) {
  if (it == nullptr) return DNS_E_INVAL;
  return dns_cstorage_fifo_iter_init(it, st, it->dnscsi_fifoi, it->dnscsi_now);
}

extern "C" int dns_cstorage_iter_init(dns_cstorage_iter* it, dns_cstorage* st, dns_time now) {
  if (it == nullptr || st == nullptr || st->dnscs_mem == nullptr || now < 0) return DNS_E_INVAL;
  // The time is fetched once, before the loop, so that the FIFOs are all given the same one.
  if (now == 0) now = dns_gettime(nullptr);
  for (uint32_t i = 0; i < st->dnscs_nfifo; ++i) {
    const int r = dns_cstorage_fifo_iter_init(it, st, i, now);
    if (r != 0) return r;
  }
  return 0;
}

extern "C" int dns_cstorage_iter_next(dns_cstorage_iter* it, dns_cstorage* st) {
  const int r = dns_cstorage_fifo_iter_next(it, st);
  if (r != 0) return r;
  // The start index is read before the loop. An init that returns 0 does not change the iterator,
  // and one that succeeds leaves the loop at once.
  for (uint32_t i = it->dnscsi_fifoi + 1; i < st->dnscs_nfifo; ++i) {
    const int q = dns_cstorage_fifo_iter_init(it, st, i, it->dnscsi_now);
    if (q != 0) return q;
  }
  return 0;
}

// Goes back to the first FIFO with a live record, not to the start of the current FIFO.
extern "C" int dns_cstorage_iter_rewind(dns_cstorage_iter* it, dns_cstorage* st) {
  if (it == nullptr) return DNS_E_INVAL;
  return dns_cstorage_iter_init(it, st, it->dnscsi_now);
}

// Key and data come back as pointers into the store's memory, not copies, so they hold only while
// the record stays in place. An output pair is skipped if either of its pointers is null.
extern "C" int dns_cstorage_iter_get(const dns_cstorage_iter* it, dns_cstorage* st, const void** key, uint16_t* klen,
                                     const void** data, uint32_t* dlen, int* ttl) {
  if (!valid_iter(it, st)) return DNS_E_INVAL;
  const unsigned char* rec = st->dnscs_mem + it->dnscsi_pos;
  const uint16_t kl = qelsdk_get_u16be(rec + kOffKlen);
  if (key != nullptr && klen != nullptr) {
    *key = rec + DNS_CS_HSIZ;
    *klen = kl;
  }
  if (data != nullptr && dlen != nullptr) {
    *data = rec + DNS_CS_HSIZ + kl;
    *dlen = qelsdk_get_u32be(rec + kOffDlen);
  }
  if (ttl != nullptr) {
    // The TTL is counted from the iterator's time, not the present, and is negative for an expired
    // record: deadline 1000 with iterator time 1060 gives -60. The 64-bit difference cannot
    // overflow before it is clamped.
    const int64_t d = int64_t{static_cast<dns_time>(qelsdk_get_u32be(rec + kOffTtd))} - it->dnscsi_now;
    *ttl = d < DNS_TIME_MIN ? DNS_TIME_MIN : static_cast<int>(d > DNS_TIME_MAX ? DNS_TIME_MAX : d);
  }
  return 0;
}

extern "C" int dns_cstorage_iter_update(const dns_cstorage_iter* it, dns_cstorage* st, const void* data,
                                        uint32_t dlen, int ttl) {
  if (!valid_iter(it, st)) return DNS_E_INVAL;
  unsigned char* rec = st->dnscs_mem + it->dnscsi_pos;
  const uint16_t kl = qelsdk_get_u16be(rec + kOffKlen);
  // Records lie end to end, so a body cannot change its length in place. Null data or a zero dlen
  // skips the body and renews only the deadline.
  if (data != nullptr && dlen != 0 && dlen != qelsdk_get_u32be(rec + kOffDlen)) return DNS_E_BADQUERY;
  // The flag must reach the mapped header before the record changes. If the process dies in
  // between, check_file finds it set and refuses the file.
  st->dnscs_flags |= DNS_CS_WRITING;
  SyncFlags(st);
  // The source may overlap the record, for example when it comes from dns_cstorage_iter_get, hence
  // memmove.
  if (data != nullptr && dlen != 0 && data != rec + DNS_CS_HSIZ + kl) std::memmove(rec + DNS_CS_HSIZ + kl, data, dlen);
  if (ttl > DNS_CS_MAXTTL) ttl = DNS_CS_MAXTTL;
  // A zero or negative ttl sets a deadline at or before the iterator's time: time 1000 with ttl -5
  // gives 995.
  const int64_t sum = int64_t{it->dnscsi_now} + ttl;
  const dns_time deadline = ttl > 0 && sum > DNS_TIME_MAX ? DNS_TIME_MAX : static_cast<dns_time>(sum);
  qelsdk_put_u32be(rec + kOffTtd, static_cast<uint32_t>(deadline));
  // Cleared only after body and deadline are written; SyncHeader then carries the cleared flag to
  // the image.
  st->dnscs_flags &= ~DNS_CS_WRITING;
  SyncHeader(st);
  return 0;
}

extern "C" int dns_cstorage_iter_fspec(const dns_cstorage_iter* it, const dns_cstorage* st, dns_cs_fspec* spec) {
  if (it == nullptr || st == nullptr || spec == nullptr || it->dnscsi_fifoi >= st->dnscs_nfifo) return DNS_E_INVAL;
  spec->dnscfs_maxttl = st->dnscs_fifo[it->dnscsi_fifoi].dnscf_maxttl;
  spec->dnscfs_wgt = st->dnscs_fifo[it->dnscsi_fifoi].dnscf_wgt;
  return 0;
}

namespace {

// Gives the byte offset of the key's slot in the bucket table. The mask keeps the index below
// dnscs_nbucket: with 256 buckets, hash 0x1234 selects bucket 0x34, or 52. A hash of 0 counts as
// failure, as does a key that is too long.
uint64_t slot_of(const dns_cstorage* st, const unsigned char* rec, bool* ok) {
  const uint16_t kl = qelsdk_get_u16be(rec + kOffKlen);
  const uint64_t h = kl > DNS_CS_MAXKEY ? 0 : st->dnscs_hash(st->dnscs_hasharg, rec + DNS_CS_HSIZ, kl);
  *ok = h != 0;
  return (h & (st->dnscs_nbucket - 1)) * kLinkSize;
}

bool in_any_fifo(const dns_cstorage* st, uint64_t pos) {
  for (uint32_t i = 0; i < st->dnscs_nfifo; ++i)
    if (in_used(st, st->dnscs_fifo[i], pos)) return true;
  return false;
}

// Walks one chain from its slot; false on a broken element or a cycle.
// With `target` the walk must meet it.
bool walk_chain(const dns_cstorage* st, uint64_t slot, uint64_t target, bool* found, uint64_t* count = nullptr) {
  uint64_t prev = slot;
  uint64_t cur = LinkAt(st, slot);
  for (uint64_t n = st->dnscs_size / DNS_CS_HSIZ + 1; cur != 0; --n) {
    // The position is bounded and found inside a FIFO before anything is read there. Running out
    // of n means a cycle, and a deleted record may not be linked.
    if (n == 0 || cur >= (uint64_t{1} << 39) || !in_any_fifo(st, cur) || is_deleted(st, cur)) return false;
    bool ok = false;
    // An element whose key hashes to another slot means the chain has run into a foreign one.
    if (slot_of(st, st->dnscs_mem + cur, &ok) != slot || !ok) return false;
    if (cur == target) *found = true;
    if (count != nullptr) ++*count;
    // A link stores previous XOR next, and the slot's own offset stands as previous for the first
    // element. With slot 40 and elements at 1000 and 2000, the first link is 40 ^ 2000 = 2040, and
    // 2040 ^ 40 gives back 2000.
    const uint64_t next = LinkAt(st, cur) ^ prev;
    prev = cur;
    cur = next;
  }
  return true;
}

// Walks [from, to) record by record; false unless the walk ends exactly at
// `to` and every live record is in its chain.
bool walk_part(const dns_cstorage* st, uint64_t from, uint64_t to, uint64_t* live) {
  uint64_t pos = from;
  while (pos < to) {
    // The whole header must lie before the end, since RecordLen reads the lengths from it.
    if (to - pos < DNS_CS_HSIZ) return false;
    const unsigned char* rec = st->dnscs_mem + pos;
    const uint64_t len = RecordLen(rec);
    if (len > to - pos) return false;
    const uint64_t link = get40(rec);
    if (link != kDeleted) {
      ++*live;
      // Chain positions stay below 2^39, so the XOR of two of them has bit 39 clear.
      if ((link >> 39) != 0) return false;
      bool ok = false;
      const uint64_t slot = slot_of(st, rec, &ok);
      bool found = false;
      if (!ok || !walk_chain(st, slot, pos, &found) || !found) return false;
    }
    pos += len;
  }
  return pos == to;
}

}  // namespace

// Returns 0 or -1, not a DNS_E code. The store's hash must be the one its keys were filed with,
// because slots are recomputed. The order matters: the header and FIFO bounds are checked before
// chains and records are read through them.
extern "C" int dns_cstorage_verify(dns_cstorage* st) {
  if (st == nullptr || st->dnscs_mem == nullptr || st->dnscs_fifo == nullptr) return -1;
  const uint64_t max = st->dnscs_maxsize;
  if (max < kMinCeiling || max > kMaxCeiling) return -1;
  // Between one bucket per 128 bytes and one per 64: a maximum of 1048576 admits 8193 to 16384
  // buckets.
  if (!(max / 128 < st->dnscs_nbucket && st->dnscs_nbucket <= max / 64) || st->dnscs_nfifo < 1) return -1;
  const uint64_t n = st->dnscs_nfifo;
  if ((st->dnscs_flags & DNS_CS_MMAP) != 0) {
    const unsigned char* base = static_cast<const unsigned char*>(st->dnscs_mm.dnsmm_base);
    if (st->dnscs_image != base + kFileHeader + st->dnscs_uhsz) return -1;
    if (st->dnscs_mem != st->dnscs_image + kStoreHeader + kFifoDesc * n) return -1;
    if (st->dnscs_mm.dnsmm_size != kFileHeader + kStoreHeader + st->dnscs_uhsz + kFifoDesc * n + st->dnscs_size)
      return -1;
    // A mapped store has its full size from the start, while a single-FIFO store in memory may be
    // smaller than its maximum.
    if (st->dnscs_size != max) return -1;
  } else if (n == 1 ? st->dnscs_size > max : st->dnscs_size != max) {
    return -1;
  }
  const uint64_t table = TableSize(st);
  if (table > st->dnscs_size) return -1;
  for (uint64_t i = 0; i < n; ++i) {
    const dns_cs_fifo& f = st->dnscs_fifo[i];
    // The areas must follow the table and each other without gap or overlap; the last one has to
    // end at the store size.
    if (f.dnscf_base != (i == 0 ? table : st->dnscs_fifo[i - 1].dnscf_end)) return -1;
    if (f.dnscf_end > st->dnscs_size) return -1;
    if (f.dnscf_maxttl <= (i == 0 ? 0 : st->dnscs_fifo[i - 1].dnscf_maxttl)) return -1;
    if (!(f.dnscf_base <= f.dnscf_unused && f.dnscf_unused <= f.dnscf_end)) return -1;
    if (!(f.dnscf_base <= f.dnscf_writer && f.dnscf_writer <= f.dnscf_unused)) return -1;
    if (!(f.dnscf_base <= f.dnscf_oldest && f.dnscf_oldest <= f.dnscf_unused)) return -1;
    if (f.dnscf_writer > f.dnscf_oldest && f.dnscf_oldest != f.dnscf_base) return -1;
    // A ring is either unwrapped (oldest = unused = end) or wrapped with
    // the writer below the oldest record; anything else overlaps itself.
    if (!(f.dnscf_oldest == f.dnscf_end && f.dnscf_unused == f.dnscf_end) &&
        !(f.dnscf_writer <= f.dnscf_oldest && f.dnscf_oldest < f.dnscf_unused))
      return -1;
    if (f.dnscf_end < f.dnscf_base || f.dnscf_end - f.dnscf_base < DNS_CS_EMIN) return -1;
    if (i + 1 == n && f.dnscf_end != st->dnscs_size) return -1;
  }
  uint64_t linked = 0, live = 0;
  for (uint64_t b = 0; b < st->dnscs_nbucket; ++b) {
    bool found = false;
    // Target 0 matches no element, so this pass only counts the linked ones and checks that each
    // chain is sound.
    if (!walk_chain(st, b * kLinkSize, 0, &found, &linked)) return -1;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const dns_cs_fifo& f = st->dnscs_fifo[i];
    if (f.dnscf_unused < f.dnscf_oldest) return -1;
    // The gap between the writer and the oldest record is not walked, as its bytes belong to no
    // record.
    if (wrapped(f) && !walk_part(st, f.dnscf_oldest, f.dnscf_unused, &live)) return -1;
    if (!walk_part(st, f.dnscf_base, f.dnscf_writer, &live)) return -1;
  }
  // Every live record is in its chain and every chain element is a live
  // record: equal counts leave no room for an element met twice.
  return linked == live ? 0 : -1;
}
