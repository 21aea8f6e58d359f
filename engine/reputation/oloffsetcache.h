// OLOffsetCache: the files of the score-offset store: the full offset file,
// the change log, and the reading of the downloaded offset data sets.
//
// Files in the store's directory:
//   "oloffset.bin.full"  the whole store: an enciphered gzip buffer file with
//                        the MD5 trailer (OLgzbf), holding
//                        "BEGIN\r\n<value><array><data>", one record per
//                        address entry, one per message digest in ascending
//                        digest order, then "</data></array></value>\r\nEND";
//   "oloffset.bin.incr"  the change log: plain text, the records of every
//                        change since the full file, appended one by one.
// Records are XML-RPC structs (OLOffsetRecord). Each change-log record is
// written with one write(2) on a descriptor opened for appending, so it
// reaches the file (the kernel) before the change is acknowledged: a process
// killed at any point leaves every acknowledged record complete, and at
// most the record being written torn at the end.
//
// Reading is tolerant and bounded: records are taken one at a time from a
// stream (never more than kMaxRecordBytes plus one read piece held), a
// record that does not parse, carries a digest that is not 16 hexadecimal
// characters or a value outside its range is skipped with a level-6 line,
// and the reading goes on with the next record; a torn record at the end of
// the change log is ignored. A full file or data-set file that fails its
// container check is skipped (level 6) and makes the reading report a
// failure.
//
// The downloaded data sets ("ol10.bin" or "ol4.bin", from the update
// service) are PHP-serialized arrays of records
// {"action","type","key","offset"}; OLOffsetSetDecoder reads them.
//
// Thread safety: none of its own. The score-offset store calls the change
// log operations under its exclusive lock, and writeFull from one saving
// thread at a time.
#ifndef ORLINDE_ENGINE_REPUTATION_OLOFFSETCACHE_H_
#define ORLINDE_ENGINE_REPUTATION_OLOFFSETCACHE_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "reputation/oloffsetrecord.h"

namespace Orlinde {

class OLLog;

// What reading an offset file applies. The score-offset store implements it
// for its own files, the downloaded-offset loader for the data sets.
class OLOffsetReplay {
 public:
  virtual ~OLOffsetReplay() = default;
  // A full-file address entry.
  virtual void replayAddress(int32_t offset, const std::string& key, const std::string& scores,
                             uint32_t to, uint32_t from, int32_t time) = 0;
  // A change-log address offset (what addAddress journals).
  virtual void replayAddressOffset(const std::string& key, int32_t offset) = 0;
  virtual void replayAddressDelete(const std::string& key) = 0;
  virtual void replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) = 0;
  virtual void replayMessageDelete(const OLDigestKey& key) = 0;
};

// Takes the records of the XML offset text (full file or change log) out of
// a stream of pieces and applies them. One thread at a time.
class OLOffsetRecordReader {
 public:
  // `changeLog`: address adds are offsets only. `openTime`: the time given to
  // an add record without "time".
  OLOffsetRecordReader(OLOffsetReplay& sink, OLLog& log, bool changeLog, int32_t openTime);
  // Appends a piece of text and applies every complete record in it. False
  // when memory runs out.
  bool feed(const char* data, size_t length);
  // Ends the text; a record still incomplete is a torn tail and is ignored.
  void finish();

  size_t applied() const { return applied_; }
  size_t skipped() const { return skipped_; }
  bool tornTail() const { return tornTail_; }

 private:
  void scan();
  void apply(size_t start, size_t end);
  void skip(const char* why);

  OLOffsetReplay& sink_;
  OLLog& log_;
  const bool changeLog_;
  const int32_t openTime_;
  std::string buffer_;
  size_t applied_ = 0;
  size_t skipped_ = 0;
  bool tornTail_ = false;
};

// Reads the PHP text of a downloaded offset data set from a stream of
// pieces: "a:<n>:{" then elements "i:<index>;a:<m>:{<name>;<value>...}"
// with the members "action" ("add" or "delete"), "type", "key" (the digest)
// and "offset" (an int, add records), then "}"; text after it is ignored.
// Adds and deletes go to the sink with `loadTime`. One thread at a time.
class OLOffsetSetDecoder {
 public:
  OLOffsetSetDecoder(OLOffsetReplay& sink, OLLog& log, int32_t loadTime);
  bool feed(const char* data, size_t length);
  // Ends the text. False when the text did not start with the array header.
  bool finish();

  size_t applied() const { return applied_; }
  size_t skipped() const { return skipped_; }

 private:
  enum class Step { kNeedMore, kBad, kDone };
  void scan(bool final);
  Step element(size_t& pos);
  void skip(const char* why);

  OLOffsetReplay& sink_;
  OLLog& log_;
  const int32_t loadTime_;
  std::string buffer_;
  bool headerRead_ = false;
  bool badHeader_ = false;
  bool ended_ = false;
  bool resyncing_ = false;  // looking for the next element after a bad one
  size_t applied_ = 0;
  size_t skipped_ = 0;
};

class OLOffsetCache {
 public:
  static constexpr const char* kFullName = "oloffset.bin.full";
  static constexpr const char* kLogName = "oloffset.bin.incr";
  // Longest record the readers accept; a longer one is skipped.
  static constexpr size_t kMaxRecordBytes = 65536;
  // Bytes read from a file per piece.
  static constexpr size_t kReadPiece = 65536;

  using MessageList = std::vector<std::pair<OLDigestKey, OLOffsetData>>;

  // Keeps both; opens nothing.
  OLOffsetCache(const std::string& directory, OLLog& log);
  // Closes the change log (the file stays).
  ~OLOffsetCache();
  OLOffsetCache(const OLOffsetCache&) = delete;
  OLOffsetCache& operator=(const OLOffsetCache&) = delete;

  const std::string& directory() const { return directory_; }
  std::string fullPath() const;
  std::string logPath() const;

  // --- Change log ---------------------------------------------------------

  // Opens the change log for appending (created, mode 0666 less the umask,
  // when missing). True when it is open.
  bool createLog();
  // Closes the change log and removes the file; true when the removal
  // succeeded (or there was no file).
  bool deleteLog();
  bool logOpen() const { return fd_ >= 0; }
  // Appends an add record (with the current time) / a delete record. False
  // when no log is open or the write failed.
  bool logAdd(const std::string& key, int32_t offset, int32_t kind);
  bool logDelete(const std::string& key, int32_t kind);
  // The change log's length in bytes (0 when closed).
  uint64_t logSize() const;
  // Keeps only the bytes from `keepFrom` on (the records written after a
  // snapshot): truncates when there are none, else writes them to a new file
  // that replaces the log. False, with the log unchanged, on any failure.
  // The same as prepareLogTail followed by commitLogTail.
  bool dropLogHead(uint64_t keepFrom);

  // A replacement change log being made: the bytes of the log from a mark
  // on, copied into a temporary file.
  struct LogTail {
    std::string tmpPath;  // empty until a temporary file exists
    int fd = -1;          // the temporary file
    uint64_t end = 0;     // log bytes before this are copied (or dropped)
  };
  // Copies (and syncs) the log's bytes from `keepFrom` to its present end
  // into a temporary file. Appends may go on meanwhile; only one caller may
  // prepare or commit at a time. False on failure (nothing to clean up).
  bool prepareLogTail(uint64_t keepFrom, LogTail& tail);
  // Copies what was appended since prepareLogTail and moves the temporary
  // file over the log (or truncates the log when nothing is to be kept).
  // REQUIRES: no append runs meanwhile (the store's exclusive lock). False,
  // with the log unchanged, on failure.
  bool commitLogTail(LogTail& tail);
  // Removes a prepared temporary file that will not be committed.
  static void abandonLogTail(LogTail& tail);

  // The text of an add record ("time" left out when 0).
  static std::string getAddXML(const std::string& key, int32_t offset, int32_t kind, int64_t time);

  // --- Full file ----------------------------------------------------------

  // Writes a new full file from the address records (already formatted) and
  // the digests (ascending). The old file is replaced only when everything
  // was written; false on any failure.
  bool writeFull(const std::string& addressRecords, const MessageList& messages);

  // --- Reading ------------------------------------------------------------

  // Appends the local score-offset files of `directory`: non-empty regular
  // files whose names start with "oloffset.bin" and are 17 characters long.
  // False when the directory cannot be opened.
  static bool getFilesList(const std::string& directory, std::vector<std::string>& names);

  enum class LoadResult { kNoFiles, kLoaded, kFailed };
  // Replays the full file and then the change log into `sink`.
  // `logRead` tells whether a change log was read. kNoFiles when neither
  // exists; kFailed when a file could not be opened, failed its container
  // check or its decompression (what could be read was applied).
  LoadResult readLocal(OLOffsetReplay& sink, bool& logRead);
  // Reads one file: the change log as plain text, the full file as a
  // protected container after its check.
  static bool readXmlFile(const std::string& path, bool changeLog, OLOffsetReplay& sink,
                          OLLog& log);
  // Reads one downloaded data-set file after its container check.
  static bool readSetFile(const std::string& path, OLOffsetReplay& sink, OLLog& log);
  // Reads data set `setName` of `directory`: its newest full file (unless
  // `skipFull`) and the incremental files after it, in name order. False
  // when the set has no file or any file failed (the others are read).
  static bool readDataSet(const std::string& directory, const std::string& setName,
                          bool skipFull, OLOffsetReplay& sink, OLLog& log);

 private:
  bool appendRecord(const std::string& text);

  std::string directory_;
  OLLog& log_;
  int fd_ = -1;  // the change log, opened for appending
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLOFFSETCACHE_H_
