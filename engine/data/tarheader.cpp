/*
 * Turns a raw header block into a record, checking before filling: the record stays empty until
 * the stored checksum matches one of two computed sums or the zero-checksum exception applies.
 * Fields sit at fixed offsets and go through one text reader and one octal reader, both bounded by
 * the field's width. The magic then decides whether the later fields are read, and the resulting
 * dialect decides whether the prefix joins the path.
 */
#include "data/tarheader.h"

#include <cstring>

namespace Orlinde {

namespace {

constexpr size_t kNameOff = 0, kNameLen = 100;
constexpr size_t kModeOff = 100, kModeLen = 8;
constexpr size_t kUidOff = 108, kGidOff = 116;
constexpr size_t kSizeOff = 124, kMtimeOff = 136;
constexpr size_t kChecksumOff = 148, kChecksumLen = 8;
constexpr size_t kTypeOff = 156;
constexpr size_t kLinkOff = 157, kLinkLen = 100;
constexpr size_t kMagicOff = 257;
constexpr size_t kUnameOff = 265, kUnameLen = 32;
constexpr size_t kGnameOff = 297, kGnameLen = 32;
constexpr size_t kDevMajorOff = 329, kDevMinorOff = 337;
constexpr size_t kPrefixOff = 345, kPrefixLen = 155;
// Bytes 500-511 are not covered by the checksum.
constexpr size_t kChecksummedEnd = 500;
// The checksum field itself counts as eight blanks.
constexpr uint64_t kBlankChecksum = 8 * ' ';

// The search is bounded because a text may fill its field with no NUL: a 100-character name comes
// back whole.
std::string fieldText(const unsigned char* block, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const char*>(block + off);
  const void* nul = std::memchr(p, 0, len);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : len);
}

uint64_t octal(const unsigned char* field, size_t width) {
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '0')) ++i;
  uint64_t v = 0;
  for (; i < width && field[i] != 0 && field[i] != ' '; ++i) {
    // A non-octal character still shifts the value: "1x2" goes 1, 8, 66.
    const unsigned d = field[i] >= '0' && field[i] <= '7' ? field[i] - '0' : 0;
    v = v * 8 + d;
  }
  return v;
}

}  // namespace

uint64_t tarHeader::octal8_to_numeric(const unsigned char* field) { return octal(field, 8); }

uint64_t tarHeader::octal12_to_numeric(const unsigned char* field) { return octal(field, 12); }

uint64_t tarHeader::get_checksum(const unsigned char* block) {
  int64_t sum = 0;
  for (size_t i = 0; i < kChecksummedEnd; ++i) {
    // At 148 the index jumps to 156, so the type byte is added in this same pass.
    if (i == kChecksumOff) i += kChecksumLen;
    // Byte 0xE9 adds -23 here but 233 in the unsigned sum; the two agree when no summed byte
    // exceeds 0x7F.
    sum += static_cast<signed char>(block[i]);
  }
  return static_cast<uint64_t>(sum + static_cast<int64_t>(kBlankChecksum));
}

uint64_t tarHeader::get_unsigned_checksum(const unsigned char* block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kChecksummedEnd; ++i) {
    if (i == kChecksumOff) i += kChecksumLen;
    sum += block[i];
  }
  return sum + kBlankChecksum;
}

tarHeader tarHeader::fromAscii(const unsigned char* block) {
  tarHeader h;
  const uint64_t stored = octal8_to_numeric(block + kChecksumOff);
  const std::string name = fieldText(block, kNameOff, kNameLen);
  // An all-zero block stores 0 but sums to 256, and its name is empty, so it fails all three
  // tests.
  const bool valid = stored == get_checksum(block) || stored == get_unsigned_checksum(block) ||
                     (stored == 0 && !name.empty());
  if (!valid) return h;
  h.filename = name;
  h.mode = fieldText(block, kModeOff, kModeLen);
  h.uid = octal8_to_numeric(block + kUidOff);
  h.gid = octal8_to_numeric(block + kGidOff);
  h.filesize = octal12_to_numeric(block + kSizeOff);
  h.mtime = octal12_to_numeric(block + kMtimeOff);
  h.checksum = stored;
  h.type = static_cast<char>(block[kTypeOff]);
  h.linkname = fieldText(block, kLinkOff, kLinkLen);
  const auto* magic = reinterpret_cast<const char*>(block + kMagicOff);
  // The sixth byte, blank or NUL, separates the two "ustar" dialects, so the order of these tests
  // does not matter.
  if (std::memcmp(magic, "ustar  \0", 8) == 0) {
    h.format = TAR_FORMAT_GNU;
  } else if (std::memcmp(magic, "GNUtar \0", 8) == 0) {
    h.format = TAR_FORMAT_GNUTAR;
  } else if (std::memcmp(magic, "ustar\0", 6) == 0) {
    h.format = TAR_FORMAT_POSIX;
  }
  if (h.format == TAR_FORMAT_UNKNOWN) return h;
  h.magic = fieldText(block, kMagicOff, 8);
  h.uname = fieldText(block, kUnameOff, kUnameLen);
  h.gname = fieldText(block, kGnameOff, kGnameLen);
  h.devmajor = octal8_to_numeric(block + kDevMajorOff);
  h.devminor = octal8_to_numeric(block + kDevMinorOff);
  h.prefix = fieldText(block, kPrefixOff, kPrefixLen);
  return h;
}

// An empty prefix adds no slash, which would make a relative name absolute.
std::string tarHeader::fullName() const {
  // Only POSIX ustar headers carry a prefix there; GNU headers keep access
  // and change times at that offset.
  if (format == TAR_FORMAT_POSIX && !prefix.empty()) return prefix + "/" + filename;
  return filename;
}

// Sizes 0, 1, 512 and 513 give 0, 512, 512 and 1024.
uint64_t tarHeader::paddedSize() const {
  // Sizes come from at most 12 octal digits (< 2^36): no overflow.
  return (filesize + kBlockSize - 1) / kBlockSize * kBlockSize;
}

}  // namespace Orlinde
