// OLSenderIpRep: an IPv4 range list with a signed 8-bit offset per range:
// the sender-IP reputation list of a rule copy (records "sip" of data set
// 11, else 7), and through OLIgnoredIp the ignored-IP list (data set 19).
//
// Addresses are host-order 32-bit numbers (a.b.c.d = a*2^24 + ... + d).
// Ranges of at most 256 addresses go to `narrowRanges`, which never overlap:
// a new range takes over the addresses it covers, old ranges keep their
// offsets outside it, and overlapping ranges of equal offset are joined.
// Wider ranges go to `wideRanges` as added (they may overlap). No range
// starting at address 0 is stored.
//
// Disk mode: the list shares the sender list's constant database, whose
// writer it borrows (`cdbWriter`) while that list moves to disk; narrow
// ranges are written one record per address (key: the address as a signed
// decimal, value: the offset), and a lookup that misses in memory goes on in
// that file. A stored value of 0 means "not listed".
//
// Thread safety: none of its own. Changes happen on the spare rule copy
// during a reload (one thread); lookups on the current copy under that
// copy's read lock.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSENDERIPREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLSENDERIPREP_H_

#include <cstdint>
#include <string>

#include "data/olcdb.h"
#include "reputation/olranget.h"

namespace Orlinde {

class OLSenderIpRep {
 public:
  using Ranges = OLRangeT<uint32_t, int8_t>;
  // Ranges of up to this many addresses take the narrow path.
  static constexpr uint32_t kNarrowSpan = 256;

  OLSenderIpRep() = default;
  OLSenderIpRep(const OLSenderIpRep&) = delete;
  OLSenderIpRep& operator=(const OLSenderIpRep&) = delete;

  // Lists [first, last] with the low 8 bits of `offset` as a signed value.
  // In disk mode a range of at most 256 addresses is written to the file
  // instead (false when a record cannot be written). A range starting at 0
  // or ending before it starts stores nothing. True otherwise.
  bool add(uint32_t first, uint32_t last, int32_t offset);
  // Unlists [first, last] in memory (the parts of ranges outside it stay
  // with their offsets). Always true; the disk file is never changed.
  bool remove(uint32_t first, uint32_t last);
  // True with the offset (sign-extended) when a narrow range, else a wide
  // range, else (disk mode) a non-zero file record holds `address`.
  bool getOffset(uint32_t address, int32_t& offset) const;
  // Moves the narrow ranges into the borrowed writer's file (wider ones go
  // to the wide ranges) and sets disk mode. True.
  bool toCdb();
  // Empties the narrow ranges; clearall() empties both maps.
  void clear() { narrowRanges.clear(); }
  void clearall() {
    narrowRanges.clear();
    wideRanges.clear();
  }

  Ranges narrowRanges;
  Ranges wideRanges;
  std::string cdbPath;
  OLCdb::cdb_make* cdbWriter = nullptr;  // borrowed from the sender list
  bool useMmap = false;
  bool diskMode = false;

 private:
  bool addToDisk(uint32_t first, uint32_t last, int8_t value);
  void addNarrow(uint32_t first, uint32_t last, int8_t value);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSENDERIPREP_H_
