// OLCdb: writer and reader of the engine's constant databases.
//
// The file layout is the standard cdb format (all numbers unsigned 32-bit
// little-endian): a 2048-byte header of 256 (table position, table length)
// slots; the records (key length, data length, key, data) in the order they
// were added, from offset 2048; then the 256 hash tables of (hash, record
// position) entries. The hash is h = 5381, h = (h * 33) ^ byte (mod 2^32); a
// record lives in table h mod 256, which has twice as many entries as
// records, starting its probe at entry (h / 256) mod length. A key may occur
// in several records; a search finds them all in probe order, which is the
// order they were added. tinycdb's `cdb` tool reads and writes the same files;
// the writer is tinycdb's.
//
// Most stores keep their keys scrambled: every key byte XOR-ed with the fixed
// mask OLUtils::kScrambleMask (the `_bl` operations and getAllMatches); a
// scrambled key holds at most kMaxScrambledKey bytes.
//
// A database is built under a temporary name (the final name followed by six
// unique characters, mode 0666 less the umask) and renamed over the final name
// only when complete and synced, so a search never meets a half-built file.
//
// Thread-safety: searches share nothing (each getAllMatches opens and closes
// the file), so any number of threads may search at once, also while a new
// build replaces the file. A maker and a search state are used by one thread
// at a time.
#ifndef ORLINDE_ENGINE_DATA_OLCDB_H_
#define ORLINDE_ENGINE_DATA_OLCDB_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct cdb_make;  // tinycdb's writer state (<cdb.h>)

namespace Orlinde {

class OLCdb {
 public:
  // Longest scrambled key, in bytes.
  static constexpr uint32_t kMaxScrambledKey = 512;
  // getAllMatches returns at most this many bytes of each value.
  static constexpr uint32_t kMaxValue = 8191;
  // Size of the header: 256 slots of two 32-bit numbers.
  static constexpr uint32_t kHeaderSize = 2048;

  // The state of one database being written. Destroying a maker that was not
  // finished abandons the build: its temporary file is deleted and the
  // database under the final name stays as it was.
  class cdb_make {
   public:
    cdb_make();
    ~cdb_make();
    cdb_make(const cdb_make&) = delete;
    cdb_make& operator=(const cdb_make&) = delete;

   private:
    friend class OLCdb;
    std::unique_ptr<::cdb_make> maker_;  // tinycdb state, started when non-null
    int fd_ = -1;                        // the temporary file
    std::string finalName_;
    std::string tmpName_;
  };

  // The state of one search. `map` is the whole file mapped read-only, or null
  // when the file is read through the descriptor.
  struct cdb {
    const unsigned char* map = nullptr;
    uint64_t mapSize = 0;  // bytes mapped
    int fd = -1;
    uint32_t loop = 0;   // table entries examined for the current key
    uint32_t khash = 0;  // hash of the current key
    uint64_t kpos = 0;   // next table entry to examine
    uint64_t hpos = 0;   // the key's table
    uint32_t hslots = 0; // entries in that table
    uint64_t dpos = 0;   // after a hit: position and length of the data
    uint32_t dlen = 0;
  };

  OLCdb() {}

  // --- Building -----------------------------------------------------------

  // Replaces `maker` (abandoning a build it still holds) with a new one that
  // writes a temporary file for the database `name`. False, with `maker`
  // empty, when memory or the temporary file cannot be had or the start
  // fails.
  static bool init(const std::string& name, std::unique_ptr<cdb_make>& maker);
  // Adds a record with a plain key. 0, or -1 on a write failure, when the file
  // would pass 4 GiB, or for a null maker.
  static int cdb_make_add(cdb_make* maker, const void* key, uint32_t keyLength,
                          const void* data, uint32_t dataLength);
  // Adds a record with the key scrambled. -1, with nothing written, for a key
  // longer than kMaxScrambledKey.
  static int cdb_make_add_bl(cdb_make* maker, const void* key, uint32_t keyLength,
                             const void* data, uint32_t dataLength);
  static int cdb_make_add_bl2(cdb_make* maker, const std::string& key, const void* data,
                              uint32_t dataLength);
  // Writes the hash tables and the header, syncs and closes the temporary
  // file and renames it over the final name. The maker is spent (reset) in
  // every case. False on any failure; the temporary file is then deleted and
  // the previous database under the final name is untouched.
  static bool finish(std::unique_ptr<cdb_make>& maker);

  // --- Searching ----------------------------------------------------------

  // Empties `values`, opens the database `name` read-only and appends the
  // data (at most kMaxValue bytes each) of every record whose key is the
  // scrambled `key`, in probe order. With `useMap` the file is mapped for
  // the search. True when at least one value was found; a missing or
  // unreadable database gives false, a damaged one the values found before
  // the damage.
  static bool getAllMatches(const std::string& name, const std::string& key, bool useMap,
                            std::vector<std::string>& values);

  // Prepares a search over the open descriptor (not taken over). With
  // `useMap` the file is mapped read-only; when that fails the search reads
  // through the descriptor. Returns 0.
  static int cdb_init(cdb& c, int descriptor, bool useMap);
  // Removes the mapping (the descriptor stays open).
  static void cdb_free(cdb& c);
  // Restarts the search for a key.
  static void cdb_findstart(cdb& c);
  // cdb_findstart, then cdb_findnext.
  static int cdb_find(cdb& c, const void* key, uint32_t length);
  // The next record whose key equals `key`: 1 found (c.dpos, c.dlen set), 0
  // no further record, -1 read failure or damaged file (errno EPROTO for
  // positions outside the file).
  static int cdb_findnext(cdb& c, const void* key, uint32_t length);
  // cdb_findnext with the key scrambled; -1 for a key longer than
  // kMaxScrambledKey.
  static int cdb_findnext_bl(cdb& c, const std::string& key);
  // Reads `length` bytes at `position`. 0, or -1 (errno EPROTO) when they do
  // not all lie inside the file or the read fails.
  static int cdb_read(const cdb& c, void* buffer, uint32_t length, uint64_t position);
  // 1 when the `length` bytes at `position` equal `key`, 0 when not, -1 on a
  // read failure.
  static int match(const cdb& c, const void* key, uint32_t length, uint64_t position);
  // The cdb hash of the bytes.
  static uint32_t cdb_hash(const void* key, uint32_t length);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLCDB_H_
