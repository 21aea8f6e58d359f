// OLPendingFile: the new content of a file, written beside it under a
// temporary name and put in its place only once it is complete and the
// owner accepted it.
//
// open() makes a fresh temporary file in the target's directory
// (OLUtils::openReplacement: unique name, created exclusively, never wider
// permissions than an existing target). append() hands the bytes straight
// to write(2), with no buffer of its own, so a chunk is copied once, into
// the page cache. commit() syncs and closes the file and renames it over
// the target (OLUtils::renameDurably). A failure at any step, discard(), or
// destruction without a successful commit() removes the temporary file and
// leaves the target as it was.
//
// While the file grows, write-back of each finished stretch of
// kWritebackStepBytes is started at once (sync_file_range), so the disk
// works while the next bytes arrive and the sync in commit() has little
// left to wait for.
//
// Thread-safety: one thread at a time.
#ifndef ORLINDE_ENGINE_UPDATE_OLPENDINGFILE_H_
#define ORLINDE_ENGINE_UPDATE_OLPENDINGFILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace Orlinde {

class OLPendingFile {
 public:
  static constexpr uint64_t kWritebackStepBytes = uint64_t{8} << 20;  // 8 MiB

  OLPendingFile() = default;
  // discard() unless committed.
  ~OLPendingFile();
  OLPendingFile(const OLPendingFile&) = delete;
  OLPendingFile& operator=(const OLPendingFile&) = delete;

  // Makes the temporary file that is to replace `target`. True when it is
  // open; false when it cannot be made (nothing is left behind).
  // REQUIRES: not open.
  bool open(const std::string& target);
  // Appends `length` bytes. False when the file is not open or the write
  // fails (the file is then unusable: commit() fails).
  bool append(const char* data, size_t length);
  // Syncs, closes and renames the file over the target. True when the
  // target holds the new content; false (temporary file removed, target
  // untouched) when the file is not open, a write failed before, or the
  // sync, close or rename fails.
  bool commit();
  // Removes the temporary file; the target is untouched. Safe to call
  // more than once.
  void discard();

  bool isOpen() const { return fd_ >= 0; }
  // Bytes appended so far.
  uint64_t size() const { return size_; }
  // The temporary file's path while open (readable for checks before
  // commit()); "" otherwise.
  const std::string& tmpPath() const { return tmp_; }

 private:
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t writebackFrom_ = 0;  // start of the stretch not yet sent to write-back
  bool failed_ = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLPENDINGFILE_H_
