// OLgzbf: reader and writer of the engine's compressed data files ("buffer
// files").
//
// A buffer file, from the inside out:
//   1. the text given to write(); with the digest flag it ends in the 32
//      lower-case hexadecimal characters of the MD5 of all text before them
//      (appended by the writer, delivered to the reader as ordinary text);
//   2. one gzip member (RFC 1952) as zlib writes it with level -1, method 8,
//      window bits 31, memory level 9, strategy 0;
//   3. with the encrypt flag, that member enciphered with Blowfish in ECB mode
//      (8-byte blocks) under the data-file key, zero-padded to a multiple of 8;
//      a member whose length already is a multiple of 8 gets one more block
//      of eight zero bytes, so the file is always longer than the member.
// The reader stops at the end of the deflate stream: the CRC-32, the length
// and the padding after it are not examined (the digest, when present, is
// checked by the data-set container check, OLCache::verifyFileMD5).
//
// Writes go to a temporary file (the final name followed by six unique
// characters) that close() renames over the final name only when everything
// was written, flushed and closed without error; otherwise the temporary file
// is deleted and the final name keeps its previous content. A reader of the
// final name therefore never sees half a file.
//
// Errors are sticky: once error() is true no further byte is written or
// delivered. An object serves one open-close cycle; use a fresh object for
// every file. Not thread-safe: one thread uses an object from open to close.
// Distinct objects are independent.
#ifndef ORLINDE_ENGINE_DATA_OLGZBF_H_
#define ORLINDE_ENGINE_DATA_OLGZBF_H_

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "data/olzlib.h"
#include "foundation/md5.h"
#include "foundation/olblowfish.h"

namespace Orlinde {

class OLgzbf {
 public:
  // Bytes of compressed (and enciphered) data moved per file read or write.
  // The whole gzip header of a file being read must lie in its first
  // kBufferSize bytes.
  static constexpr uint32_t kBufferSize = 1024;
  // Length of the data-file key in bytes.
  static constexpr size_t kDataFileKeyLength = 16;

  // The built-in default of the data-file key setting (16 bytes). Files
  // enciphered under one key can only be read with the same key.
  static std::string defaultDataFileKey();

  // Nothing open; keyed with defaultDataFileKey().
  OLgzbf();
  // Nothing open; enciphered files use `dataFileKey` (any length the cipher
  // accepts; the system's setting is 16 bytes).
  explicit OLgzbf(const std::string& dataFileKey);
  // close().
  ~OLgzbf();

  OLgzbf(const OLgzbf&) = delete;
  OLgzbf& operator=(const OLgzbf&) = delete;

  // Replaces the key used by the next open().
  void setDataFileKey(const std::string& dataFileKey) { key_ = dataFileKey; }

  // Opens `name` for writing (through a temporary file, created mode 0666
  // less the umask) or for reading. `encrypt`: the file is enciphered;
  // `digest`: the writer appends the MD5 of the text (the reader ignores the
  // flag). Returns false when the stream cannot be set up (status() then holds
  // zlib's code), the temporary file cannot be created or the file to read
  // cannot be opened; whatever was allocated is released by close() or the
  // destructor. Also false when this object already has a file open.
  bool open(const std::string& name, bool writeMode, bool encrypt, bool digest);
  bool openWrite(const std::string& name, bool encrypt, bool digest) {
    return open(name, true, encrypt, digest);
  }
  bool openRead(const std::string& name, bool encrypt, bool digest) {
    return open(name, false, encrypt, digest);
  }

  // Compresses `length` bytes. Returns `length` (all bytes are accepted), 0
  // for a length of 0, -1 on a compressor, cipher or file write failure (the
  // error flag is then set) or when no file is open for writing or the
  // length exceeds INT32_MAX. After an error, returns status() (0 or
  // negative) and does nothing. Null data with a non-zero length gives -1.
  int write(const void* data, uint32_t length);
  // Delivers up to `length` (at most INT32_MAX) decompressed bytes; fewer
  // only at the end of the text. 0 at the end, on a failure (error flag set:
  // unreadable file, enciphered chunk not a multiple of 8, no valid gzip
  // header, corrupt or truncated deflate data) or when no file is open for
  // reading. After an error, returns status() (0 or negative).
  int read(void* buffer, uint32_t length);
  // The next line of the text, NUL-terminated, without its "\n"; it lives in
  // this object and stays valid until the next call. A text ending in "\n"
  // yields one empty line last; an empty text yields one empty line. Null
  // after the last line and on a failure (error flag set).
  char* gets();
  // Write mode: appends the digest (with the digest flag) and flushes the
  // compressor. 1 on success, -4 on a failure (error flag set). close() calls
  // it; callers do not.
  int finish();
  // Releases the stream and the file. In write mode finishes the member,
  // flushes and closes the temporary file and renames it over the final name;
  // any failure sets the error flag and deletes the temporary file. Returns
  // false when a file written through this object was not committed, true
  // otherwise (also in read mode and when nothing is open).
  bool close();

  // True once any failure has occurred (sticky).
  bool error() const { return error_; }
  // True once the reader met the end of the file.
  bool eof() const { return eof_; }
  // The last zlib status (1 = end of stream; negative = failure).
  int status() const { return status_; }

  // Parses the gzip header (RFC 1952) at the start of `bytes[0..count)`:
  // magic 1f 8b, method 8, no reserved flag bits, then the optional extra
  // field (16-bit little-endian length), name, comment and header CRC, each
  // bounded by `count`. On success sets `position` to the first byte of the
  // deflate data and returns true; the header CRC bytes, if any, are
  // appended to `headerCrc` unchecked. Returns false with `status` -3
  // (Z_DATA_ERROR) when the header is malformed or leaves no deflate data
  // within `count`.
  static bool skip_gz_header(const unsigned char* bytes, uint32_t count,
                             uint32_t& position, int& status, std::string& headerCrc);

  // Replaces `text` with the text of the plain (unenciphered) buffer file
  // `name`. False, with `text` holding what was read, on any failure; a
  // missing file gives false and an empty text.
  static bool toString(std::string& text, const std::string& name);
  // Writes `text` as the plain buffer file `name` (no digest). True when the
  // file was committed.
  static bool fromString(const std::string& text, const std::string& name);

 private:
  struct StreamDeleter {
    void operator()(z_stream* s) const { delete s; }
  };

  // Enciphers (with the encrypt flag) and writes the first `count` bytes of
  // the I/O buffer, then moves the rest of the pending bytes to the front.
  // REQUIRES: count is a multiple of 8 and at most pending_.
  bool flushBuffer(uint32_t count);
  bool growLine();

  std::unique_ptr<z_stream, StreamDeleter> stream_;
  bool streamReady_ = false;  // the stream's init succeeded; End is due
  char* line_ = nullptr;      // gets() buffer (malloc), null until first gets
  uint32_t lineCap_ = 0;
  uint32_t lineFill_ = 0;
  uint32_t linePos_ = 0;  // start of the next line
  bool encrypt_ = false;
  OLBlowfish cipher_;
  std::string key_;
  bool digest_ = false;
  md5_state_t md5_{};
  unsigned char buf_[kBufferSize];
  uint32_t pending_ = 0;  // bytes of buf_ in use
  FILE* file_ = nullptr;
  int fd_ = -1;  // temporary file's descriptor until file_ owns it
  std::string finalName_;
  std::string tmpName_;
  bool writeMode_ = false;
  int status_ = 0;
  bool eof_ = false;
  bool headerSkipped_ = false;
  bool error_ = false;
  bool finished_ = false;  // finish() ran; the member is complete
  OLZLib zlib_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLGZBF_H_
