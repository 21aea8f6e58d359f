// tarHeader: one parsed 512-byte tar header block (POSIX ustar, GNU tar).
//
// Fields read (offset, width): name (0, 100), mode (100, 8), uid (108, 8),
// gid (116, 8), size (124, 12), mtime (136, 12), checksum (148, 8), type flag
// (156, 1), link name (157, 100), magic (257, 8); with a recognised magic also
// owner (265, 32), group (297, 32), device numbers (329, 8; 337, 8) and prefix
// (345, 155). Texts end at their first NUL or at the field's end.
//
// A header is valid when its stored checksum equals the sum of bytes 0-147
// and 156-499 plus 256 (the checksum field counted as eight blanks), the
// bytes taken either as signed or as unsigned 8-bit numbers (writers differ),
// or when the stored checksum is 0 and the name is not empty. An invalid
// header parses as the empty record (empty name, type NUL, size 0).
//
// Plain data; no locking.
#ifndef ORLINDE_ENGINE_DATA_TARHEADER_H_
#define ORLINDE_ENGINE_DATA_TARHEADER_H_

#include <cstdint>
#include <string>

namespace Orlinde {

// Header dialect, from the magic field. Only held in memory; the magic text
// itself is what archives store.
enum tarFormatType {
  TAR_FORMAT_UNKNOWN = 0,  // no recognised magic (e.g. V7)
  TAR_FORMAT_GNU = 1,      // "ustar  \0"
  TAR_FORMAT_GNUTAR = 2,   // "GNUtar \0"
  TAR_FORMAT_POSIX = 3,    // "ustar\0"
};

class tarHeader {
 public:
  static constexpr uint32_t kBlockSize = 512;

  // Type flags: the bytes of the header's typeflag field as the ustar, GNU
  // and pax formats define them; stored in archives, never to be changed.
  static constexpr char kRegular = '0';
  static constexpr char kRegularOld = '\0';
  static constexpr char kHardLink = '1';
  static constexpr char kSymLink = '2';
  static constexpr char kDirectory = '5';
  static constexpr char kGnuLongName = 'L';
  static constexpr char kGnuLongLink = 'K';
  static constexpr char kPaxExtended = 'x';
  static constexpr char kPaxGlobal = 'g';

  std::string filename;  // name field only (see fullName())
  std::string mode;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t filesize = 0;
  uint64_t mtime = 0;
  uint64_t checksum = 0;
  char type = '\0';
  std::string linkname;
  std::string magic;
  std::string uname;
  std::string gname;
  uint64_t devmajor = 0;
  uint64_t devminor = 0;
  std::string prefix;
  tarFormatType format = TAR_FORMAT_UNKNOWN;

  // Parses a block of kBlockSize bytes; the empty record when the checksum
  // does not hold.
  static tarHeader fromAscii(const unsigned char* block);
  // The checksum with bytes taken as signed / unsigned 8-bit numbers.
  static uint64_t get_checksum(const unsigned char* block);
  static uint64_t get_unsigned_checksum(const unsigned char* block);
  // Octal numbers of 8- and 12-character fields: leading blanks and "0"s are
  // skipped; a NUL or blank then gives 0; otherwise digits up to a NUL, a
  // blank or the field's end, a non-octal character counting as digit 0.
  static uint64_t octal8_to_numeric(const unsigned char* field);
  static uint64_t octal12_to_numeric(const unsigned char* field);

  // The entry's path: prefix + "/" + name for POSIX ustar headers with a
  // prefix, else the name.
  std::string fullName() const;
  // The data blocks that follow the header: the size rounded up to whole
  // blocks.
  uint64_t paddedSize() const;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_TARHEADER_H_
