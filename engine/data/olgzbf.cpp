#include "data/olgzbf.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/olutils.h"
#include "qelsdk_coding.h"

namespace Orlinde {

namespace {

// Default of the data-file key setting. Every enciphered data file of an
// installation is written and read under the same key.
constexpr unsigned char kDefaultDataFileKey[OLgzbf::kDataFileKeyLength] = {
    0x3c, 0x9e, 0x51, 0xd7, 0x08, 0xa4, 0x6b, 0xf2,
    0x1d, 0x83, 0xc5, 0x2a, 0x77, 0xe0, 0x94, 0x4e};

// zlib's parameters of the writer: default level, deflate, the largest window
// with the gzip wrapper (15 + 16), the largest memory level, default strategy.
constexpr int kLevel = -1;
constexpr int kMethod = 8;
constexpr int kGzipWindowBits = 31;
constexpr int kMemLevel = 9;
constexpr int kStrategy = 0;
// Raw deflate for the reader: the gzip header is parsed by skip_gz_header.
constexpr int kRawWindowBits = -15;

constexpr unsigned kCipherBlock = 8;
constexpr int kFinishFailed = -4;

// RFC 1952 header flag bits.
constexpr unsigned char kFlagHcrc = 2;
constexpr unsigned char kFlagExtra = 4;
constexpr unsigned char kFlagName = 8;
constexpr unsigned char kFlagComment = 16;
constexpr unsigned char kFlagReserved = 0xE0;
constexpr uint32_t kFixedHeaderLength = 10;

// Growth step of the line buffer; it grows by at least this and otherwise by
// half its size, so long lines cost amortised linear time.
constexpr uint32_t kLineStep = 4096;
constexpr uint32_t kLineMax = INT32_MAX;

}  // namespace

std::string OLgzbf::defaultDataFileKey() {
  return std::string(reinterpret_cast<const char*>(kDefaultDataFileKey),
                     sizeof kDefaultDataFileKey);
}

OLgzbf::OLgzbf() : key_(defaultDataFileKey()) {}

OLgzbf::OLgzbf(const std::string& dataFileKey) : key_(dataFileKey) {}

OLgzbf::~OLgzbf() { close(); }

bool OLgzbf::open(const std::string& name, bool writeMode, bool encrypt, bool digest) {
  if (stream_ || file_ != nullptr || fd_ >= 0) return false;
  pending_ = 0;
  std::free(line_);
  line_ = nullptr;
  lineCap_ = lineFill_ = linePos_ = 0;
  eof_ = false;
  encrypt_ = encrypt;
  digest_ = digest;
  writeMode_ = writeMode;

  stream_.reset(new (std::nothrow) z_stream);
  if (!stream_) return false;
  std::memset(stream_.get(), 0, sizeof(z_stream));
  status_ = 0;

  if (writeMode) {
    const int rc = zlib_.oldeflateInit2(stream_.get(), kLevel, kMethod, kGzipWindowBits,
                                        kMemLevel, kStrategy);
    if (rc != Z_OK) {
      status_ = rc;
      return false;
    }
    streamReady_ = true;
    try {
      finalName_ = name;
    } catch (const std::bad_alloc&) {
      error_ = true;
      return false;
    }
    if (!OLUtils::openTmpFd(name, tmpName_, fd_) || fd_ == -1) {
      error_ = true;
      return false;
    }
    file_ = fdopen(fd_, "wb");
  } else {
    const int rc = zlib_.olinflateInit2(stream_.get(), kRawWindowBits);
    if (rc != Z_OK) {
      status_ = rc;
      return false;
    }
    streamReady_ = true;
    if (OLUtils::olfopen_s(&file_, name.c_str(), "rb") != 0) file_ = nullptr;
  }
  if (file_ == nullptr) {
    error_ = true;
    return false;
  }
  if (digest_) md5_init(&md5_);
  cipher_.Set_Passwd(key_);
  return true;
}

bool OLgzbf::flushBuffer(uint32_t count) {
  if (count == 0) return true;
  if (encrypt_ && !cipher_.Encrypt(buf_, count)) return false;
  if (std::fwrite(buf_, 1, count, file_) != count) return false;
  std::memmove(buf_, buf_ + count, pending_ - count);
  pending_ -= count;
  return true;
}

int OLgzbf::write(const void* data, uint32_t length) {
  if (error_) return status_;
  if (!writeMode_ || !streamReady_ || finished_ || file_ == nullptr || length > INT32_MAX) {
    return -1;
  }
  if (length == 0) return 0;
  if (data == nullptr) return -1;
  if (digest_) md5_append(&md5_, static_cast<const md5_byte_t*>(data), static_cast<int>(length));

  z_stream* s = stream_.get();
  s->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  s->avail_in = length;
  s->next_out = buf_ + pending_;
  s->avail_out = kBufferSize - pending_;
  for (;;) {
    status_ = zlib_.oldeflate(s, Z_NO_FLUSH);
    if (status_ != Z_OK) {
      error_ = true;
      return -1;
    }
    if (s->avail_out == 0) {
      // The whole buffer is a multiple of 8, so it goes out as it is.
      pending_ = kBufferSize;
      if (!flushBuffer(kBufferSize)) {
        error_ = true;
        status_ = kFinishFailed;
        return -1;
      }
      s->next_out = buf_;
      s->avail_out = kBufferSize;
    }
    if (s->avail_in == 0) {
      pending_ = kBufferSize - s->avail_out;
      return static_cast<int>(length);
    }
  }
}

int OLgzbf::finish() {
  if (error_) return status_;
  if (!writeMode_ || !streamReady_ || file_ == nullptr) return kFinishFailed;
  if (finished_) return status_;
  if (digest_) {
    md5_byte_t digest[16];
    md5_finish(&md5_, digest);
    char hex[32];
    for (int i = 0; i < 16; ++i) {
      hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
      hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
    }
    // The digest is compressed like the text but is not part of it.
    digest_ = false;
    write(hex, sizeof hex);
    digest_ = true;
  }
  finished_ = true;
  z_stream* s = stream_.get();
  while (!error_) {
    s->next_out = buf_ + pending_;
    s->avail_out = kBufferSize - pending_;
    status_ = zlib_.oldeflate(s, Z_FINISH);
    pending_ = kBufferSize - s->avail_out;
    if (status_ != Z_OK && status_ != Z_STREAM_END) {
      error_ = true;
      status_ = kFinishFailed;
      return kFinishFailed;
    }
    if (!flushBuffer(pending_ & ~(kCipherBlock - 1))) {
      error_ = true;
      status_ = kFinishFailed;
      return kFinishFailed;
    }
    if (status_ != Z_OK) break;
  }
  if (error_) return status_;
  if (encrypt_) {
    // The last block is zero-padded; an empty remainder becomes one whole
    // block of zeros, so an enciphered file is always longer than its member.
    std::memset(buf_ + pending_, 0, kCipherBlock - pending_);
    pending_ = kCipherBlock;
  }
  if (!flushBuffer(pending_)) {
    error_ = true;
    status_ = kFinishFailed;
    return kFinishFailed;
  }
  return status_;
}

bool OLgzbf::close() {
  if (!stream_ && file_ == nullptr && fd_ < 0) return true;
  if (stream_) {
    if (streamReady_) {
      if (writeMode_) {
        finish();
        zlib_.oldeflateEnd(stream_.get());
      } else {
        zlib_.olinflateEnd(stream_.get());
      }
    }
    streamReady_ = false;
    stream_.reset();
  }
  std::free(line_);
  line_ = nullptr;
  lineCap_ = lineFill_ = linePos_ = 0;

  if (file_ != nullptr) {
    if (writeMode_) {
      // A write that only reaches the disk at flush or close fails here, and
      // the target must then keep its previous content.
      if (std::fflush(file_) != 0) error_ = true;
      // Synced before the rename below, so that a power loss never leaves
      // the final name on an empty file.
      if (!error_ && !tmpName_.empty() && !OLUtils::syncFd(fileno(file_))) error_ = true;
      if (std::fclose(file_) != 0) error_ = true;
    } else {
      std::fclose(file_);
    }
    file_ = nullptr;
    fd_ = -1;
  } else if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!writeMode_) return true;
  if (!tmpName_.empty()) {
    if (!error_ && !finalName_.empty() && !OLUtils::renameDurably(tmpName_, finalName_)) {
      error_ = true;
    }
    if (error_) ::unlink(tmpName_.c_str());
    tmpName_.clear();
  }
  return !error_;
}

bool OLgzbf::skip_gz_header(const unsigned char* bytes, uint32_t count, uint32_t& position,
                            int& status, std::string& headerCrc) {
  auto fail = [&status]() {
    status = Z_DATA_ERROR;
    return false;
  };
  if (bytes == nullptr || count < kFixedHeaderLength || bytes[0] != 0x1F || bytes[1] != 0x8B ||
      bytes[2] != 8 || (bytes[3] & kFlagReserved) != 0) {
    return fail();
  }
  const unsigned char flags = bytes[3];
  uint32_t pos = kFixedHeaderLength;  // past time, extra flags and OS
  if (flags & kFlagExtra) {
    if (count - pos < 2) return fail();
    const uint32_t extra = qelsdk_get_u16le(bytes + pos);  // XLEN, RFC 1952 2.3.1.1
    pos += 2;
    if (extra > count - pos) return fail();
    pos += extra;
  }
  for (unsigned char field : {kFlagName, kFlagComment}) {
    if (!(flags & field)) continue;
    const void* nul = pos < count ? std::memchr(bytes + pos, 0, count - pos) : nullptr;
    if (nul == nullptr) return fail();
    pos = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - bytes) + 1;
  }
  if (flags & kFlagHcrc) {
    if (pos >= count) return fail();
    const uint32_t n = count - pos >= 2 ? 2 : 1;
    try {
      headerCrc.append(reinterpret_cast<const char*>(bytes + pos), n);
    } catch (const std::bad_alloc&) {
      return fail();
    }
    pos += n;
  }
  if (pos >= count) return fail();
  position = pos;
  return true;
}

int OLgzbf::read(void* buffer, uint32_t length) {
  if (error_) return status_;
  if (writeMode_ || !streamReady_ || buffer == nullptr || length == 0) return 0;
  if (length > INT32_MAX) length = INT32_MAX;
  z_stream* s = stream_.get();
  s->next_out = static_cast<Bytef*>(buffer);
  s->avail_out = length;
  while (s->avail_out > 0 && status_ != Z_STREAM_END) {
    if (s->avail_in == 0 && file_ != nullptr) {
      pending_ = 0;
      const size_t n = std::fread(buf_, 1, kBufferSize, file_);
      if (n < kBufferSize) {
        if (std::ferror(file_)) {
          error_ = true;
          return 0;
        }
        eof_ = true;
        std::fclose(file_);
        file_ = nullptr;
      }
      if (n > 0 && encrypt_ &&
          (n % kCipherBlock != 0 || !cipher_.Decrypt(buf_, static_cast<uint32_t>(n)))) {
        error_ = true;
        return 0;
      }
      pending_ = static_cast<uint32_t>(n);
      if (!headerSkipped_) {
        uint32_t headerLength = 0;
        std::string headerCrc;
        if (!skip_gz_header(buf_, pending_, headerLength, status_, headerCrc)) {
          error_ = true;
          return 0;
        }
        std::memmove(buf_, buf_ + headerLength, pending_ - headerLength);
        pending_ -= headerLength;
        headerSkipped_ = true;
      }
      s->next_in = buf_;
      s->avail_in = pending_;
    }
    status_ = zlib_.olinflate(s, Z_NO_FLUSH);
    if (status_ < 0 || status_ == Z_NEED_DICT) {
      // Z_BUF_ERROR here means the input ended inside the deflate stream.
      error_ = true;
      return 0;
    }
  }
  return static_cast<int>(length - s->avail_out);
}

bool OLgzbf::growLine() {
  if (lineCap_ >= kLineMax) return false;
  uint32_t step = lineCap_ / 2 > kLineStep ? lineCap_ / 2 : kLineStep;
  if (step > kLineMax - lineCap_) step = kLineMax - lineCap_;
  // One byte more than the capacity, for the NUL after a full buffer.
  char* grown = static_cast<char*>(std::realloc(line_, static_cast<size_t>(lineCap_) + step + 1));
  if (grown == nullptr) return false;
  line_ = grown;
  lineCap_ += step;
  return true;
}

char* OLgzbf::gets() {
  if (error_ || writeMode_) return nullptr;
  if (linePos_ > lineFill_) return nullptr;
  // The previous line stays in the buffer until room is needed, so a line
  // costs no copy unless it straddles a refill.
  uint32_t start = linePos_;
  uint32_t scan = start;
  for (;;) {
    if (scan < lineFill_) {
      const void* nl = std::memchr(line_ + scan, '\n', lineFill_ - scan);
      if (nl != nullptr) {
        scan = static_cast<uint32_t>(static_cast<const char*>(nl) - line_);
        line_[scan] = '\0';
        linePos_ = scan + 1;
        return line_ + start;
      }
      scan = lineFill_;
    }
    if (status_ == Z_STREAM_END && line_ != nullptr) {
      // The last line, or one empty line after a final "\n" (the buffer has
      // one byte beyond its capacity for this NUL).
      line_[scan] = '\0';
      linePos_ = scan + 1;
      return line_ + start;
    }
    if (lineFill_ == lineCap_) {
      if (start > 0) {
        std::memmove(line_, line_ + start, lineFill_ - start);
        lineFill_ -= start;
        scan -= start;
        start = 0;
      } else if (!growLine()) {
        error_ = true;
        std::free(line_);
        line_ = nullptr;
        lineCap_ = lineFill_ = linePos_ = 0;
        return nullptr;
      }
      continue;
    }
    const int n = read(line_ + lineFill_, lineCap_ - lineFill_);
    if (n <= 0) {
      if (status_ == Z_STREAM_END && !error_) continue;
      error_ = true;
      return nullptr;
    }
    lineFill_ += static_cast<uint32_t>(n);
  }
}

bool OLgzbf::toString(std::string& text, const std::string& name) {
  text.clear();
  OLgzbf file;
  if (!file.openRead(name, false, false)) return false;
  char chunk[kBufferSize];
  try {
    int n;
    while ((n = file.read(chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    file.close();
    return false;
  }
  file.close();
  return !file.error();
}

bool OLgzbf::fromString(const std::string& text, const std::string& name) {
  OLgzbf file;
  if (!file.openWrite(name, false, false)) return false;
  size_t done = 0;
  while (done < text.size()) {
    const size_t n = text.size() - done < INT32_MAX ? text.size() - done : INT32_MAX;
    if (file.write(text.data() + done, static_cast<uint32_t>(n)) < 0) break;
    done += n;
  }
  return file.close() && !file.error();
}

}  // namespace Orlinde
