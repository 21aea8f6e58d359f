// OLRuleHistoryCache: the file layer of the learned histories. It writes a
// history as its full file and finds, reads and applies the history files
// of a directory.
//
// Names: the base name (`name`: "olrh.bin" for the rule history, "olwh.bin"
// for the local word history, "ol6.bin" for the server word history) with
// ".full" for the full file and ".incr" for the incremental file. The full
// file is an OLgzbf buffer file, enciphered, with the MD5 trailer; the
// incremental file is not enciphered. The server word history's downloaded
// files ("ol6.bin.full.<date>" ...) are chosen by the data-set rules of
// OLCache::findRecent; they are only read (the data-set upkeep owns them),
// so every reload applies the newest full file and the incremental files
// after it.
//
// Content: PHP serialisation (OLPhpSerialize) of an array whose elements are
// structs { "!type": 0 header / 1 rows, "data": ... }; the history's own
// xml2history applies them.
//
// Bad input: a file that does not open, decompress or parse as an array is
// not applied; it ends the reading and is logged at level 5.
//
// Thread safety: the layer holds no lock; the history's claim guards the
// history it reads into or writes from. One history writes one name, and
// the temporary-file-and-rename of OLgzbf keeps readers from seeing half a
// file.
#ifndef ORLINDE_ENGINE_REPUTATION_OLRULEHISTORYCACHE_H_
#define ORLINDE_ENGINE_REPUTATION_OLRULEHISTORYCACHE_H_

#include <string>

namespace Orlinde {

class OLLog;
class OLRuleHistory;

class OLRuleHistoryCache {
 public:
  static constexpr const char* kRuleHistoryName = "olrh.bin";
  static constexpr const char* kWordHistoryName = "olwh.bin";
  static constexpr const char* kServerWordHistoryName = "ol6.bin";
  static constexpr const char* kFullSuffix = ".full";
  static constexpr const char* kIncrSuffix = ".incr";
  // Bytes read from a history file per call.
  static constexpr unsigned kReadChunk = 4096;

  // The rule history's layer on `dir`, logging to `log` (borrowed).
  OLRuleHistoryCache(const std::string& dir, OLLog& log)
      : OLRuleHistoryCache(dir, kRuleHistoryName, log) {}
  virtual ~OLRuleHistoryCache() = default;
  OLRuleHistoryCache(const OLRuleHistoryCache&) = delete;
  OLRuleHistoryCache& operator=(const OLRuleHistoryCache&) = delete;

  // Writes `history` as the full file (through its serialize(OLgzbf&)).
  // True when the file was written and committed; false leaves the previous
  // full file in place. REQUIRES: the history's claim is held.
  bool serialize(OLRuleHistory& history);
  // Finds the history files of `dir` and applies them in name order (a full
  // file clears the history first). After an incremental history file has
  // been applied the merged history is written as the full file and the
  // incremental file is removed (data-set files are left as they are). False when no history file exists or one
  // could not be read (the files after it are not applied). `dir2` is not
  // used. REQUIRES: exclusive access to `history`.
  bool read_cache(const std::string& dir, const std::string& dir2, OLRuleHistory& history);
  // Reads one file (`isFull`: enciphered) and applies it to `history`.
  // False when it cannot be opened, decompressed or parsed (the history is
  // then untouched) or the container reported an error after the parse (it
  // was applied).
  virtual bool gzip2xml(const std::string& path, bool isFull, OLRuleHistory& history);

  const std::string& name() const { return name_; }
  // The full file's path.
  std::string fullPath() const;

 protected:
  OLRuleHistoryCache(const std::string& dir, const char* name, OLLog& log)
      : dir_(dir), name_(name), log_(log) {}

 private:
  std::string dir_;
  std::string name_;
  OLLog& log_;
};

// The word histories' layer: the local ("olwh.bin") or, with `isGlobal`, the
// server one ("ol6.bin").
class OLWordHistoryCache : public OLRuleHistoryCache {
 public:
  OLWordHistoryCache(const std::string& dir, bool isGlobal, OLLog& log)
      : OLRuleHistoryCache(dir, isGlobal ? kServerWordHistoryName : kWordHistoryName, log),
        isGlobal_(isGlobal) {}
  bool isGlobal() const { return isGlobal_; }

 private:
  bool isGlobal_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLRULEHISTORYCACHE_H_
