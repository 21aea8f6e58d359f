/*
 * Finds, dates, prunes and checks the data-set files of a directory, whose names carry a full or
 * incremental tag followed by a date. The queries list the names with getFilesList and hand them
 * to findRecent, which picks the newest of each kind by comparing dates as text. Nothing is kept
 * between calls, so each query reads the directory again. Cleanup uses the same pair but keeps
 * superseded names in the list because those are what it deletes. The container check stands
 * apart: it inflates the content and compares its MD5 with the 32 hex characters that end it.
 */
#include "data/olcache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "data/olgzbf.h"
#include "data/olzlib.h"
#include "foundation/md5.h"
#include "foundation/olblowfish.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr char kFullTag[] = ".full.";
constexpr char kIncrTag[] = ".incr.";
constexpr size_t kMarkerSuffixLength = 5;  // "." + "lkr0" / "lkw0"
constexpr size_t kDatedSuffixLength = 25;  // ".full." + 19-character date
constexpr size_t kHistorySuffixLength = 5; // ".full" / ".incr"
constexpr size_t kInitSuffixLength = 9;    // ".a." + 6 unique characters
constexpr size_t kTmpUniqueLength = 6;     // characters mkstemp adds
// A data-set file being written: its 25-character suffix plus mkstemp's 6.
constexpr size_t kWritingSuffixLength = kDatedSuffixLength + kTmpUniqueLength;
constexpr size_t kMinFullDateLength = 10;
// Seventeen characters reach past the minutes; the seconds field starts at offset 17 and reads as
// 0 when it is absent.
constexpr size_t kMinDateIntLength = 17;
// Decompression window of the container check; the last 32 bytes of output
// are held back as the candidate digest.
constexpr size_t kCheckWindow = 8192;
constexpr size_t kDigestHexLength = 32;

bool contains(const std::string& text, const char* tag) {
  return text.find(tag) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The newest incremental name when it survived pruning (dated after the
// newest full file), else "": an incremental file of the full file's date or
// older is superseded and must not name a merge or date a database.
std::string remainingIncr(const std::string& full, const std::string& incr) {
  // findRecent reports the newest incremental even when it pruned that name, so the date is
  // compared again here.
  if (incr.empty() || full.empty()) return incr;
  return OLCache::getDateString(incr) > OLCache::getDateString(full) ? incr : std::string();
}

// Exact length of a finished file's name: "ol1.bin" gives 7 + 25 = 32, "olwh.bin" 8 + 5 = 13.
// Files still being written are longer and so stay out of the lists.
size_t expectedLength(const std::string& N) {
  if (N == "olwh.bin" || N == "olrh.bin") return N.size() + kHistorySuffixLength;
  if (N == "init.tmp") return N.size() + kInitSuffixLength;
  return N.size() + kDatedSuffixLength;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Decimal value of the leading digits of date[from, from + width).
int64_t dateField(const std::string& date, size_t from, size_t width) {
  int64_t v = 0;
  for (size_t i = from; i < from + width && i < date.size(); ++i) {
    const char c = date[i];
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

int64_t fileSize(const std::string& path, bool& ok) {
  struct stat st;
  ok = ::stat(path.c_str(), &st) == 0;
  return ok ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// Appends to names without clearing it, which lets cleanupOldFiles join two directories in one
// list. The names carry no directory, and after a failed allocation those already found remain.
bool OLCache::getFilesList(const std::string& directory, const std::string& N,
                           std::vector<std::string>& names, bool withMarkers) {
  DirPtr dir(opendir(directory.c_str()));
  if (!dir) return false;
  const size_t want = expectedLength(N);
  try {
    while (const dirent* e = readdir(dir.get())) {
      const std::string name = e->d_name;
      if (!startsWith(name, N)) continue;
      if (name.size() != want && !(withMarkers && name.size() == want + kMarkerSuffixLength)) {
        continue;
      }
      struct stat st;
      if (::stat((directory + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      names.push_back(name);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::string OLCache::getDateString(const std::string& fileName) {
  size_t at = fileName.find(kFullTag);
  if (at == std::string::npos) at = fileName.find(kIncrTag);
  if (at == std::string::npos) return std::string();
  // Both tags have six characters, so one offset serves either; the -1 drops the NUL that sizeof
  // counts. A lock marker's suffix stays in the result, so a marker sorts after its own file.
  return fileName.substr(at + sizeof kFullTag - 1);
}

int64_t OLCache::getDateInt(const std::string& date) {
  if (date.size() < kMinDateIntLength) return 0;
  return OLUtils::utcSeconds(dateField(date, 0, 4), dateField(date, 5, 2), dateField(date, 8, 2),
                             dateField(date, 11, 2), dateField(date, 14, 2),
                             dateField(date, 17, 2));
}

// The first pass picks the newest names, the second prunes the list. Comparing dates as text works
// because the fields have fixed width with the year first. On equal dates the name listed first
// wins. With keepAll the list is left whole.
bool OLCache::findRecent(std::vector<std::string>& names, std::string& newestFull,
                         std::string& newestIncr, bool keepAll) {
  newestFull.clear();
  newestIncr.clear();
  std::string fullDate, incrDate;
  for (const std::string& name : names) {
    // Lock markers end in ".lkr0" / ".lkw0".
    if (name.size() >= kMarkerSuffixLength &&
        name.compare(name.size() - kMarkerSuffixLength, 3, ".lk") == 0) {
      continue;
    }
    const std::string date = getDateString(name);
    if (contains(name, kFullTag)) {
      if (date > fullDate) {
        fullDate = date;
        newestFull = name;
      }
    } else if (contains(name, kIncrTag)) {
      if (date > incrDate) {
        incrDate = date;
        newestIncr = name;
      }
    }
  }
  if (keepAll) return true;
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (std::string& name : names) {
    const std::string date = getDateString(name);
    // Without a full file fullDate is empty and no name sorts below it, so the incrementals stay.
    if (date < fullDate) continue;
    if (contains(name, kIncrTag) && date == fullDate) continue;
    if (OLUtils::endswith(name, ".lock")) continue;
    kept.push_back(std::move(name));
  }
  names.swap(kept);
  return true;
}

bool OLCache::needMerge(const std::string& directory, const std::string& N) {
  std::vector<std::string> names;
  getFilesList(directory, N, names, false);
  std::string full, incr;
  findRecent(names, full, incr, false);
  return !full.empty() && !incr.empty() && getDateString(full) < getDateString(incr);
}

bool OLCache::getMergedFileName(const std::string& directory, const std::string& N,
                                std::string& mergedName, std::string& newestFull) {
  std::vector<std::string> names;
  getFilesList(directory, N, names, false);
  std::string full, incr;
  findRecent(names, full, incr, false);
  newestFull = directory + "/" + full;
  incr = remainingIncr(full, incr);
  if (incr.empty()) return false;
  // The merged file takes the incremental's date: a full file of the 5th and an incremental of the
  // 7th give a full name dated the 7th.
  mergedName = directory + "/" + N + kFullTag + getDateString(incr);
  return true;
}

bool OLCache::isCacheFileVoid(const std::string& directory, const std::string& N) {
  std::vector<std::string> names;
  getFilesList(directory, N, names, false);
  std::string full, incr;
  findRecent(names, full, incr, false);
  return full.empty();
}

// Compares modification times, not the dates in the names. Without a full file the answer is false
// and date is left alone; otherwise date is set whatever the result.
bool OLCache::isStaleCdb(const std::string& sourceDir, const std::string& destinationDir,
                         const std::string& N, const std::string& databaseName,
                         std::string& date, bool onlyFull) {
  std::vector<std::string> names;
  getFilesList(sourceDir, N, names, false);
  std::string full, incr;
  findRecent(names, full, incr, false);
  if (full.empty()) return false;
  incr = remainingIncr(full, incr);
  date = getDateString(incr.empty() ? full : incr);
  const std::string database =
      (destinationDir.empty() ? sourceDir : destinationDir) + "/" + databaseName;
  const time_t databaseTime = OLUtils::fileMtime(database);
  for (const std::string& name : names) {
    if (onlyFull && !contains(name, ".full")) continue;
    // Equal times count as up to date.
    if (OLUtils::fileMtime(sourceDir + "/" + name) > databaseTime) return true;
  }
  return false;
}

int64_t OLCache::getIncrSize(const std::string& directory) {
  int64_t total = 0;
  for (int set = 1; set <= 18; ++set) {
    if (set == 16) continue;  // set 16 is never merged
    std::vector<std::string> names;
    getFilesList(directory, "ol" + std::to_string(set) + ".bin", names, false);
    std::string full, incr;
    findRecent(names, full, incr, false);
    if (full.empty()) continue;
    // Pruning has already dropped incrementals no newer than the full file: with a full file of
    // the 5th, one of the 4th adds nothing and one of the 6th counts.
    for (const std::string& name : names) {
      if (contains(name, kFullTag)) continue;
      bool ok;
      total += fileSize(directory + "/" + name, ok);
    }
  }
  return total;
}

void OLCache::cleanupOldFiles(const std::string& sourceDir, const std::string& destinationDir,
                              const std::string& N) {
  const bool twoDirs = sourceDir != destinationDir;
  removeStrayTmpFiles(sourceDir, N);
  if (twoDirs) removeStrayTmpFiles(destinationDir, N);
  std::vector<std::string> names;
  getFilesList(sourceDir, N, names, true);
  if (twoDirs) getFilesList(destinationDir, N, names, true);
  std::string full, incr;
  // The newest full file is chosen across both directories, so a newer one in either makes older
  // files in the other removable.
  findRecent(names, full, incr, true);
  if (full.empty()) return;
  // The list mixes names of both directories. A name absent from this one fails its stat and stays
  // listed for the second call.
  removeOldFiles(sourceDir, names, full);
  if (twoDirs) removeOldFiles(destinationDir, names, full);
}

bool OLCache::removeOldFiles(const std::string& directory, std::vector<std::string>& names,
                             const std::string& newestFull) {
  if (directory.empty() || newestFull.empty()) return false;
  const std::string fullDate = getDateString(newestFull);
  if (fullDate.size() < kMinFullDateLength) return false;
  for (size_t i = 0; i < names.size();) {
    const std::string& name = names[i];
    const std::string path = directory + "/" + name;
    bool ok;
    const int64_t size = fileSize(path, ok);
    const std::string date = getDateString(name);
    const bool superseded = date < fullDate || (contains(name, kIncrTag) && date == fullDate);
    // A file of at most kMaxDamagedSize bytes goes whatever its date, the newest full file
    // included. The unlink comes last so that it runs only for names that qualify, and a name
    // leaves the list only when its file is gone.
    if (ok && (superseded || size <= kMaxDamagedSize) && ::unlink(path.c_str()) == 0) {
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return true;
}

bool OLCache::removeStrayTmpFiles(const std::string& directory, const std::string& N) {
  return removeStrayTmpFiles(directory, N, static_cast<int64_t>(std::time(nullptr)));
}

bool OLCache::removeStrayTmpFiles(const std::string& directory, const std::string& N,
                                  int64_t now_s) {
  // Pass 1: constant databases being built (N.tmp + 6); pass 2: data-set
  // files being written (N + 25 + 6).
  const std::string prefixes[2] = {N + ".tmp", N};
  // For "ol1.bin" pass 1 needs at least 11 + 6 = 17 characters and pass 2 at least 7 + 31 = 38. A
  // finished file has 32 and its lock marker 37, so neither reaches the limit of pass 2; lowering
  // it would delete live data.
  const size_t minExtra[2] = {kTmpUniqueLength, kWritingSuffixLength};
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> found;
    {
      DirPtr dir(opendir(directory.c_str()));
      if (!dir) return false;
      try {
        while (const dirent* e = readdir(dir.get())) {
          const std::string name = e->d_name;
          if (!startsWith(name, prefixes[pass]) ||
              name.size() < prefixes[pass].size() + minExtra[pass]) {
            continue;
          }
          found.push_back(name);
        }
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    for (const std::string& name : found) {
      const std::string path = directory + "/" + name;
      struct stat st;
      // lstat: a link is judged and removed as itself, never its target.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // A younger file may still be in use by its writer, so only age makes it a stray.
      if (now_s - static_cast<int64_t>(st.st_mtime) > kStrayTmpAge_s) ::unlink(path.c_str());
    }
  }
  return true;
}

bool OLCache::verifyFileMD5(const std::string& path, bool decipher) {
  return verifyFileMD5(path, decipher, OLgzbf::defaultDataFileKey());
}

bool OLCache::verifyFileMD5(const std::string& path, bool decipher,
                            const std::string& dataFileKey) {
  std::string content;
  try {
    if (!OLUtils::fileToString(content, path)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return verifyFileMD5String(content, decipher, dataFileKey);
}

bool OLCache::verifyFileMD5String(const std::string& content, bool decipher) {
  return verifyFileMD5String(content, decipher, OLgzbf::defaultDataFileKey());
}

bool OLCache::verifyFileMD5String(const std::string& content, bool decipher,
                                  const std::string& dataFileKey) {
  // Positions and counts below are 32-bit, so larger content is refused rather than truncated.
  if (content.empty() || content.size() > UINT32_MAX) return false;
  std::string plain;
  const std::string* member = &content;
  if (decipher) {
    // An enciphered container is whole cipher blocks; anything else is
    // damaged, even when the blocks before the fragment would decompress.
    if (content.size() % 8 != 0) return false;
    try {
      OLBlowfish cipher;
      if (!cipher.Full_Decrypt(content, dataFileKey, plain)) return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    member = &plain;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(member->data());
  const auto count = static_cast<uint32_t>(member->size());
  uint32_t position = 0;
  int status = 0;
  std::string headerCrc;
  if (!skip_gz_header(bytes, count, position, status, headerCrc)) return false;

  OLZLib zlib;
  z_stream stream;
  // zlib reads the allocator fields during initialisation; null ones select its default allocator.
  std::memset(&stream, 0, sizeof stream);
  // Negative window bits mean raw deflate data: the gzip header was skipped above, and the trailer
  // after the deflate stream is not examined here.
  if (zlib.olinflateInit2(&stream, -15) != Z_OK) return false;
  std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kCheckWindow]);
  if (!window) {
    zlib.olinflateEnd(&stream);
    return false;
  }
  md5_state_t md5;
  md5_init(&md5);
  stream.next_in = const_cast<Bytef*>(bytes + position);
  stream.avail_in = count - position;
  // Bytes in the window not yet digested, at most 32 when a round starts. For 10000 bytes of
  // output, the first round can fill 8192, digest 8160 and move 32 to the front; the next adds
  // 1808 behind them and digests 1808. That makes 9968 digested, with the last 32 left as the
  // stored digest.
  size_t have = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = window.get() + have;
    stream.avail_out = static_cast<uInt>(kCheckWindow - have);
    rc = zlib.olinflate(&stream, Z_NO_FLUSH);
    // A full window can mean that zlib still holds output although the input is used up, so the
    // loop must then call it again instead of reporting a cut stream.
    const bool outputFull = stream.avail_out == 0;
    have = kCheckWindow - stream.avail_out;
    if (have >= kDigestHexLength) {
      // Everything but the last 32 bytes is text covered by the digest.
      md5_append(&md5, window.get(), static_cast<int>(have - kDigestHexLength));
      // The two ranges overlap when have is below 64, which rules out memcpy.
      std::memmove(window.get(), window.get() + have - kDigestHexLength, kDigestHexLength);
      have = kDigestHexLength;
    }
    // Input used up while zlib had room to write: the stream is cut short.
    if (rc == Z_OK && stream.avail_in == 0 && !outputFull) break;
  }
  zlib.olinflateEnd(&stream);
  // Only a stream that decompressed to its end carries a trustworthy digest.
  if (rc != Z_STREAM_END || have < kDigestHexLength) return false;
  md5_byte_t digest[16];
  md5_finish(&md5, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // High digit first, lower case only: a digest byte 0x3f must appear as "3f", and "3F" fails.
    if (window[2 * i] != static_cast<unsigned char>(kHex[digest[i] >> 4]) ||
        window[2 * i + 1] != static_cast<unsigned char>(kHex[digest[i] & 15])) {
      return false;
    }
  }
  return true;
}

bool OLCache::skip_gz_header(const unsigned char* bytes, uint32_t count, uint32_t& position,
                             int& status, std::string& headerCrc) {
  return OLgzbf::skip_gz_header(bytes, count, position, status, headerCrc);
}

}  // namespace Orlinde
