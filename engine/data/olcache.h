// OLCache: names, integrity check and directory upkeep of data-set files.
//
// A data set named N ("ol" + number + ".bin", e.g. "ol11.bin") is a series of
// files in the source directory:
//   N.full.<date>        the whole set as of <date>
//   N.incr.<date>        changes after the full file's date
//   <file>.lkr0/.lkw0    reader/writer lock markers (in the destination dir)
//   N.tmp                the set's constant database (destination dir)
//   N.tmp + 6 chars      a constant database being built
//   <file> + 6 chars     a data-set file being written
// <date> is 19 characters, "YYYY?MM?DD?hh?mm?ss" in UTC with any separator
// characters; dates compare as text, which orders them in time. The learned
// histories "olwh.bin" and "olrh.bin" use N.full / N.incr without a date, and
// "init.tmp" names the crash markers "init.tmp.a." / "init.tmp.b." + 6
// characters.
//
// Data-set container: an OLgzbf buffer file with the encrypt and digest
// flags: a gzip member whose text ends in the lower-case hexadecimal MD5 of
// the text before it, enciphered with Blowfish (ECB) under the data-file key.
//
// All operations are static and keep no state; they take no lock. They are
// safe for concurrent use in the sense of the file system: the upkeep deletes
// every lock marker of the set it tidies, so it runs only where no loading of
// that set is under way, and it spares temporary files younger than 600 s.
#ifndef ORLINDE_ENGINE_DATA_OLCACHE_H_
#define ORLINDE_ENGINE_DATA_OLCACHE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Orlinde {

class OLOverride;
class OLRecordSink;
class OLRuleSink;

class OLCache {
 public:
  // Length of a file-name date.
  static constexpr size_t kDateLength = 19;
  // Data-set files of at most this many bytes are damaged; the upkeep
  // deletes them.
  static constexpr int64_t kMaxDamagedSize = 59;
  // Temporary files older than this many seconds are left-overs.
  static constexpr int64_t kStrayTmpAge_s = 600;

  OLCache() = delete;

  // Appends to `names` the bare names of N's files in `directory`: entries
  // that are not directories, start with N and have the family's length (N +
  // 5 for "olwh.bin"/"olrh.bin", + 9 for "init.tmp", + 25 otherwise), or with
  // `withMarkers` that length + 5. Directory order. False when the directory
  // cannot be opened.
  static bool getFilesList(const std::string& directory, const std::string& N,
                           std::vector<std::string>& names, bool withMarkers);
  // Sets newestFull / newestIncr to the names with the greatest date among
  // the ".full." / ".incr." names (markers passed over; ties keep the first;
  // "" when none). Unless `keepAll`, prunes `names` to the newest full file
  // and the files after it: drops names dated before the newest full date,
  // ".incr." names carrying exactly that date and names ending in ".lock".
  // Returns true.
  static bool findRecent(std::vector<std::string>& names, std::string& newestFull,
                         std::string& newestIncr, bool keepAll);
  // The text after the first ".full.", else after the first ".incr.", else "".
  static std::string getDateString(const std::string& fileName);
  // The date (year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15,
  // second 17-18) as seconds since 1970-01-01 UTC; 0 for a date shorter than
  // 17 characters.
  static int64_t getDateInt(const std::string& date);
  // True when N has a full file and a newer incremental file in `directory`.
  static bool needMerge(const std::string& directory, const std::string& N);
  // newestFull := directory + "/" + the newest full name ("directory/" when
  // none). When an incremental file exists: mergedName := directory + "/" + N
  // + ".full." + the newest incremental date, and true; else false with
  // mergedName untouched.
  static bool getMergedFileName(const std::string& directory, const std::string& N,
                                std::string& mergedName, std::string& newestFull);
  // True when N has no full file in `directory`.
  static bool isCacheFileVoid(const std::string& directory, const std::string& N);
  // True when N has a full file in `sourceDir` and any of its current files
  // (with `onlyFull`, only names holding ".full") is newer than the database
  // (destinationDir, or sourceDir when empty) + "/" + databaseName; a missing
  // database counts as time 0. `date` := the newest incremental date, or the
  // full date when there is no incremental file.
  static bool isStaleCdb(const std::string& sourceDir, const std::string& destinationDir,
                         const std::string& N, const std::string& databaseName,
                         std::string& date, bool onlyFull);
  // Total bytes of the incremental files pending after the full file, over
  // the data sets 1 to 15, 17 and 18 of `directory`.
  static int64_t getIncrSize(const std::string& directory);
  // Deletes N's superseded files, lock markers, damaged files and stray
  // temporaries in both directories.
  static void cleanupOldFiles(const std::string& sourceDir, const std::string& destinationDir,
                              const std::string& N);
  // Deletes from `directory` every listed file dated before newestFull's
  // date, every ".incr." file carrying that date and every file of at most
  // kMaxDamagedSize bytes; deleted names leave the list. False (nothing done)
  // when directory or newestFull is empty or the latter holds a date shorter
  // than 10 characters.
  static bool removeOldFiles(const std::string& directory, std::vector<std::string>& names,
                             const std::string& newestFull);
  // Deletes N's temporary files (N + ".tmp" + at least 6 characters, and N +
  // at least 31 characters) that are not directories and were last modified
  // more than kStrayTmpAge_s before now. False when the directory cannot be
  // opened.
  static bool removeStrayTmpFiles(const std::string& directory, const std::string& N);
  // As above with `now_s` (seconds since 1970) as the present.
  static bool removeStrayTmpFiles(const std::string& directory, const std::string& N,
                                  int64_t now_s);
  // The container check of the file at `path` (read whole); false when it
  // cannot be read. `dataFileKey` deciphers with `decipher`.
  static bool verifyFileMD5(const std::string& path, bool decipher);
  static bool verifyFileMD5(const std::string& path, bool decipher,
                            const std::string& dataFileKey);
  // The container check over bytes in memory: (with `decipher`) a whole
  // number of Blowfish blocks deciphered under the key, a valid gzip header,
  // a deflate stream that decompresses to its end, and a text whose last 32
  // bytes are the lower-case hexadecimal MD5 of the bytes before them.
  static bool verifyFileMD5String(const std::string& content, bool decipher);
  static bool verifyFileMD5String(const std::string& content, bool decipher,
                                  const std::string& dataFileKey);
  // OLgzbf::skip_gz_header.
  static bool skip_gz_header(const unsigned char* bytes, uint32_t count, uint32_t& position,
                             int& status, std::string& headerCrc);

  // ---- record reader (olcache_read.cpp) ----

  // Longest field of a record line, in bytes; longer fields are cut.
  static constexpr size_t kMaxFieldLength = 1023;
  // Fields of a line in escaped mode; later fields are dropped.
  static constexpr size_t kMaxFields = 256;

  // The Lua code data set: its one file goes to the Lua manager whole.
  static constexpr const char* kLuaCodeSet = "ol24.bin";

  // Loads data set N from `sourceDir` into the stores given (any may be
  // null): the newest full file (left out with `skipFull`) and the
  // incremental files after it, in date order, each under its reader marker
  // in `destinationDir` (a file whose marker exists is passed over) and
  // after the container check (a file that fails it is deleted). Before the
  // first file the list stores are prepared (emptied; constant databases
  // started as `destinationDir`/N.tmp), after the last they are finished.
  // Record lines "+,rule,<rule line>" / "-,rule,<rule line>" go to
  // `ruleSink` (replaceRule with the three numbers, deleteRule); "opt" and
  // "dns" lines go to `override` between parse_start and parse_end (nothing
  // is read when parse_start answers that the files were applied already);
  // list records go to `stores`. For "ol24.bin" the first file that passes
  // the check goes to luagzip2xml and ends the load. False when N has no
  // full file, the stores cannot be prepared or finished; else true. Writes
  // no log line (the sink reports records it could not apply).
  static bool read_cache(const std::string& sourceDir, const std::string& destinationDir,
                         const std::string& N, bool skipFull, OLRecordSink* stores,
                         OLOverride* override, OLRuleSink* ruleSink, int32_t productId,
                         int32_t sdkVersion, int32_t matchLimit);
  // Applies the record lines of one container file to the stores. True
  // when the file was read to its end without error. With `skipAll` the
  // lines are read and none is applied.
  static bool gzip2xml(const std::string& path, OLRecordSink* stores, OLOverride* override,
                       OLRuleSink* ruleSink, int32_t productId, int32_t sdkVersion,
                       int32_t matchLimit, bool skipAll);
  // For N = "ol24.bin": hands the file's text without its digest line to
  // the sink's Lua code store; for any other N does nothing and answers
  // true. False when the file cannot be opened or read.
  static bool luagzip2xml(const std::string& path, const std::string& N, OLRecordSink* stores);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLCACHE_H_
