// Image statistics: sizes, compression figures and frame counts of the JPEG,
// GIF and PNG parts of a message.
//
// The parsers read only the headers the figures need (JPEG frame header, PNG
// IHDR chunk, GIF descriptors and LZW codes). The data is untrusted: every
// read goes through a bounds check against the part's size, offsets are kept
// in 64 bits so that a length taken from the data cannot wrap them, and
// areas and pixel counts are 64-bit and saturate.
#include <array>
#include <cstdint>
#include <limits>

#include "foundation/ollog.h"
#include "scoring/olmessageparse.h"

namespace Orlinde {

namespace {

// Level of every log line of the image parser.
constexpr int kImageLogLevel = 8;

// Parts of this many bytes or fewer are never sniffed; the hint decides.
constexpr unsigned kSniffMinBytes = 16;

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Chunk type "IHDR" as a big-endian 32-bit value.
constexpr uint32_t kPngIhdr = 0x49484452;

// GIF block introducers and extension labels (GIF89a, section 15 onward).
constexpr unsigned char kGifExtension = 0x21;
constexpr unsigned char kGifImageDescriptor = 0x2C;
constexpr unsigned char kGifTrailer = 0x3B;
constexpr unsigned char kGifApplicationLabel = 0xFF;
constexpr unsigned char kGifCommentLabel = 0xFE;
constexpr unsigned char kGifGraphicControlLabel = 0xF9;
// A graphic control extension: introducer, label, block size 4, four data
// bytes and the terminator.
constexpr unsigned char kGifGraphicControlSize = 4;
constexpr uint64_t kGifGraphicControlBytes = 8;
// Logical screen descriptor and image descriptor, each with its introducer.
constexpr uint64_t kGifHeaderBytes = 13;
constexpr uint64_t kGifDescriptorBytes = 10;
// LZW codes are at most 12 bits wide, so the code table has 4,096 entries.
constexpr unsigned kLzwMaxBits = 12;
constexpr unsigned kLzwTableSize = 1u << kLzwMaxBits;
constexpr unsigned kLzwLastCode = kLzwTableSize - 1;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A bounds-checked view of one part's bytes.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, unsigned size) : data_(data), size_(size) {}

  uint64_t size() const { return size_; }
  bool has(uint64_t offset, uint64_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  // Each getter returns false, leaving `out` alone, when the value does not
  // lie wholly inside the data.
  bool u8(uint64_t offset, unsigned& out) const {
    if (!has(offset, 1)) return false;
    out = data_[offset];
    return true;
  }
  bool u16be(uint64_t offset, unsigned& out) const {
    if (!has(offset, 2)) return false;
    out = static_cast<unsigned>(data_[offset]) << 8 | data_[offset + 1];
    return true;
  }
  bool u16le(uint64_t offset, unsigned& out) const {
    if (!has(offset, 2)) return false;
    out = static_cast<unsigned>(data_[offset + 1]) << 8 | data_[offset];
    return true;
  }
  bool u32be(uint64_t offset, uint32_t& out) const {
    if (!has(offset, 4)) return false;
    out = static_cast<uint32_t>(data_[offset]) << 24 | static_cast<uint32_t>(data_[offset + 1]) << 16 |
          static_cast<uint32_t>(data_[offset + 2]) << 8 | data_[offset + 3];
    return true;
  }
  const unsigned char* at(uint64_t offset) const { return data_ + offset; }

 private:
  const unsigned char* data_;
  uint64_t size_;
};

bool IsJpeg(const unsigned char* d, unsigned size) {
  return size >= 2 && d[0] == 0xFF && d[1] == 0xD8;
}

// "GIF87a" or "GIF89a".
bool IsGif(const unsigned char* d, unsigned size) {
  return size >= 6 && d[0] == 0x47 && d[1] == 0x49 && d[2] == 0x46 && d[3] == 0x38 &&
         (d[4] == 0x37 || d[4] == 0x39) && d[5] == 0x61;
}

bool IsPng(const unsigned char* d, unsigned size) {
  if (size < sizeof kPngSignature) return false;
  for (unsigned i = 0; i < sizeof kPngSignature; ++i)
    if (d[i] != kPngSignature[i]) return false;
  return true;
}

bool IsJpegFrameMarker(unsigned marker) {
  // SOF0-SOF3, SOF5-SOF7; 0xC4 is the Huffman table.
  return (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7);
}
constexpr unsigned kJpegStartOfScan = 0xDA;

// Size in bytes of a GIF colour table announced by a packed-fields byte
// with bit 7 set: 3 x 2^(n + 1) for the low three bits n.
uint64_t GifColourTableBytes(unsigned packed) { return 3ull << ((packed & 7) + 1); }

// Counts the pixels the LZW codes of one image's data decode to, reading
// the data sub-blocks from `pos` (the byte after the minimum code size).
// Only string lengths are tracked, never the colours. On return `pos` is
// the offset after the terminating zero-size block (or past the end when
// the data runs out) and the result is false when a code lay above the next
// free code (corrupt data).
class LzwPixelCounter {
 public:
  explicit LzwPixelCounter(unsigned minCodeSize)
      : startBits_(minCodeSize + 1),
        clear_(1u << minCodeSize),
        end_(clear_ + 1) {
    lengths_.fill(0);
    // Codes 0 to 2^(m+1) - 2 start as strings of one pixel.
    for (unsigned c = 0; c + 1 < (1u << startBits_); ++c) lengths_[c] = 1;
    restart();
  }

  bool run(const ByteReader& in, uint64_t& pos, uint64_t& pixels) {
    while (true) {
      unsigned blockSize;
      if (!in.u8(pos, blockSize)) return true;
      ++pos;
      if (blockSize == 0) return true;
      // A sub-block that claims more than is left is read as far as it goes.
      const uint64_t avail = in.has(pos, blockSize) ? blockSize : in.size() - pos;
      const unsigned char* bytes = in.at(pos);
      pos += blockSize;
      for (uint64_t i = 0; i < avail; ++i) {
        bits_ |= static_cast<uint32_t>(bytes[i]) << bitCount_;
        bitCount_ += 8;
        bool endOfBlock = false;
        while (bitCount_ >= codeBits_) {
          const unsigned code = bits_ & ((1u << codeBits_) - 1);
          bits_ >>= codeBits_;
          bitCount_ -= codeBits_;
          if (code > next_) return false;
          if (code == end_) {
            endOfBlock = true;
            break;
          }
          if (code == clear_) {
            restart();
            continue;
          }
          if (hasPrevious_ && next_ <= kLzwLastCode) {
            lengths_[next_] = lengths_[previous_] == std::numeric_limits<uint32_t>::max()
                                  ? lengths_[previous_]
                                  : lengths_[previous_] + 1;
            ++next_;
            if (next_ > maxCode_) {
              if (codeBits_ < kLzwMaxBits) {
                ++codeBits_;
                maxCode_ = (1u << codeBits_) - 1;
              } else {
                maxCode_ = kLzwLastCode;
              }
            }
          }
          pixels = SaturatingAdd(pixels, lengths_[code]);
          previous_ = code;
          hasPrevious_ = true;
        }
        if (endOfBlock) {
          // The end code ends this sub-block; its remaining bits and bytes
          // are not codes.
          bits_ = 0;
          bitCount_ = 0;
          break;
        }
      }
    }
  }

 private:
  void restart() {
    codeBits_ = startBits_;
    maxCode_ = (1u << startBits_) - 1;
    next_ = clear_ + 2;
    hasPrevious_ = false;
  }

  const unsigned startBits_;
  const unsigned clear_;
  const unsigned end_;
  unsigned codeBits_ = 0;
  unsigned maxCode_ = 0;
  unsigned next_ = 0;
  unsigned previous_ = 0;
  bool hasPrevious_ = false;
  // Bit reader: codes are packed least-significant bit first and run on
  // from one sub-block into the next. At most 12 + 7 bits are held.
  uint32_t bits_ = 0;
  unsigned bitCount_ = 0;
  // String length per code (the previous-code links are not needed to
  // count pixels).
  std::array<uint32_t, kLzwTableSize> lengths_;
};

}  // namespace

void OLMessageParse::map_min_max_avg(std::map<std::string, double>& stats, const std::string& key,
                                     double value, int count, int mode) {
  switch (mode) {
    case kFoldMin: {
      auto it = stats.find(key);
      if (it == stats.end())
        stats.emplace(key, value);
      else if (value < it->second)
        it->second = value;
      break;
    }
    case kFoldMax: {
      double& stored = stats[key];
      if (value > stored) stored = value;
      break;
    }
    case kFoldAvg: {
      if (count < 1) break;
      double& stored = stats[key];
      stored = (value + (count - 1) * stored) / count;
      break;
    }
    default:
      break;
  }
}

void OLMessageParse::map_min_max_avg(std::map<std::string, double>& stats, const std::string& key,
                                     const std::string& sourceKey, int count, int mode) {
  auto src = stats.find(sourceKey);
  if (src == stats.end()) return;
  map_min_max_avg(stats, key, src->second, count, mode);
}

void OLMessageParse::foldImageFigures(std::map<std::string, double>& stats,
                                      const std::string& prefix, const ImageFigures& figures,
                                      const double* extraFrames) {
  const int count = static_cast<int>(stats[prefix + "count"] += 1);
  const struct {
    const char* name;
    double value;
  } kFigures[] = {{"height", figures.height},
                  {"width", figures.width},
                  {"compr", figures.compression},
                  {"area", figures.area},
                  {"anim", extraFrames != nullptr ? *extraFrames : 0.0}};
  // Height and width have no mean; frames are kept only for a GIF.
  const size_t kinds = extraFrames != nullptr ? 5 : 4;
  for (size_t k = 0; k < kinds; ++k) {
    const std::string key = prefix + kFigures[k].name;
    map_min_max_avg(stats, key + "_min", kFigures[k].value, count, kFoldMin);
    map_min_max_avg(stats, key + "_max", kFigures[k].value, count, kFoldMax);
    if (k >= 2) map_min_max_avg(stats, key + "_avg", kFigures[k].value, count, kFoldAvg);
  }
}

bool OLMessageParse::extract_jpeg_info(const unsigned char* data, unsigned size, unsigned& height,
                                       unsigned& width) {
  if (size < 8 || !IsJpeg(data, size)) return false;
  const ByteReader in(data, size);
  // A marker segment is read at an offset only while 9 bytes follow it, so
  // the marker, its length and a frame header's size fields are all inside
  // the data.
  uint64_t pos = 2;
  while (pos + 9 < in.size()) {
    if (data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const unsigned marker = data[pos + 1];
    if (marker == kJpegStartOfScan) break;
    unsigned length = 0;
    in.u16be(pos + 2, length);
    if (IsJpegFrameMarker(marker)) {
      in.u16be(pos + 5, height);
      in.u16be(pos + 7, width);
    }
    pos += static_cast<uint64_t>(length) + 2;
  }
  return true;
}

bool OLMessageParse::extract_png_info(const unsigned char* data, unsigned size, unsigned& height,
                                      unsigned& width) {
  if (size <= 15 || !IsPng(data, size) || size - 16 <= 8) return false;
  const ByteReader in(data, size);
  bool seen = false;
  uint64_t pos = sizeof kPngSignature;
  // A chunk is read only while 16 bytes follow its start: length, type and
  // the two size fields of an IHDR.
  while (pos + 16 < in.size()) {
    uint32_t length = 0;
    uint32_t type = 0;
    in.u32be(pos, length);
    in.u32be(pos + 4, type);
    if (type == kPngIhdr) {
      uint32_t w = 0;
      uint32_t h = 0;
      in.u32be(pos + 8, w);
      in.u32be(pos + 12, h);
      width = w;
      height = h;
      seen = true;
    }
    const uint64_t dataEnd = pos + 8 + length;
    if (length == 0 || dataEnd > std::numeric_limits<uint32_t>::max()) {
      if (log != nullptr) {
        // The type as text, with anything unprintable shown as '.', so that
        // crafted bytes cannot break the log line.
        char name[5];
        for (int i = 0; i < 4; ++i) {
          const unsigned char c = static_cast<unsigned char>(type >> (24 - 8 * i));
          name[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        name[4] = '\0';
        log->log(kImageLogLevel,
                 "Corrupt PNG. Ignoring rest of PNG file. chunkType 0x%X %s, chunkLen %u bytes\n",
                 type, name, length);
      }
      break;
    }
    // Skip the data and the CRC.
    pos = dataEnd + 4;
  }
  return seen;
}

bool OLMessageParse::extract_gif_info(const unsigned char* data, unsigned size, int& extraFrames,
                                      unsigned& height, unsigned& width, uint64_t& pixels) {
  extraFrames = 0;
  pixels = 0;
  if (size <= 23 || !IsGif(data, size)) return false;
  const ByteReader in(data, size);
  unsigned screenWidth = 0;
  unsigned screenHeight = 0;
  unsigned packed = 0;
  in.u16le(6, screenWidth);
  in.u16le(8, screenHeight);
  in.u8(10, packed);
  uint64_t pos = kGifHeaderBytes;
  if (packed & 0x80) pos += GifColourTableBytes(packed);
  if (pos >= in.size()) return false;

  int frames = 0;
  bool corrupt = false;
  bool firstBlock = true;
  while (!corrupt) {
    unsigned block;
    if (!in.u8(pos, block)) break;
    if (block == kGifTrailer) {
      if (firstBlock) return false;
      break;
    }
    firstBlock = false;
    if (block == kGifExtension) {
      unsigned label;
      if (!in.u8(pos + 1, label)) break;
      if (label == kGifApplicationLabel || label == kGifCommentLabel) {
        // Data sub-blocks up to and including the zero-size one; a walk
        // running within 3 bytes of the end stops there.
        uint64_t p = pos + 2;
        while (p + 3 < in.size()) {
          const unsigned n = data[p];
          ++p;
          if (n == 0) break;
          p += n;
        }
        pos = p;
        continue;
      }
      unsigned blockSize;
      if (label == kGifGraphicControlLabel && in.u8(pos + 2, blockSize) &&
          blockSize == kGifGraphicControlSize) {
        pos += kGifGraphicControlBytes;
        continue;
      }
      // Any other label is read as the next block byte.
      ++pos;
      continue;
    }
    if (block == kGifImageDescriptor) {
      unsigned w;
      unsigned h;
      unsigned imagePacked;
      if (!in.u16le(pos + 5, w) || !in.u16le(pos + 7, h) || !in.u8(pos + 9, imagePacked)) break;
      ++frames;
      width = w;
      height = h;
      pos += kGifDescriptorBytes;
      if (imagePacked & 0x80) pos += GifColourTableBytes(imagePacked);
      unsigned minCodeSize;
      if (!in.u8(pos, minCodeSize)) break;
      ++pos;
      if (minCodeSize + 1 > kLzwMaxBits) {
        corrupt = true;
        break;
      }
      LzwPixelCounter counter(minCodeSize);
      if (!counter.run(in, pos, pixels)) corrupt = true;
      continue;
    }
    if (log != nullptr) {
      log->log(kImageLogLevel, "GIF Unexpected block type position %llu, value of 0x%X\n",
               static_cast<unsigned long long>(pos), block);
    }
    extraFrames = frames;
    return false;
  }

  if (corrupt) {
    width = screenWidth;
    height = screenHeight;
    pixels = static_cast<uint64_t>(screenWidth) * screenHeight;
    extraFrames = frames;
    return true;
  }
  extraFrames = frames > 0 ? frames - 1 : 0;
  return frames > 0;
}

void OLMessageParse::get_img_info(int format, const char* data, int size,
                                  std::map<std::string, double>& stats, unsigned& height,
                                  unsigned& width) {
  if (static_cast<unsigned>(format) > static_cast<unsigned>(kImagePng)) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const unsigned length = bytes == nullptr || size < 0 ? 0 : static_cast<unsigned>(size);
  unsigned h = 1;
  unsigned w = 1;

  if (length > kSniffMinBytes) {
    if (IsJpeg(bytes, length))
      format = kImageJpeg;
    else if (IsGif(bytes, length))
      format = kImageGif;
    else if (IsPng(bytes, length))
      format = kImagePng;
  }
  // Compression figure: picture size per byte of file (0 for an empty file).
  const auto compression = [length](double picture) {
    return length < 1 ? 0.0 : picture / length;
  };

  if (format == kImageJpeg) {
    if (extract_jpeg_info(bytes, length, h, w)) {
      const double area = static_cast<double>(static_cast<uint64_t>(w) * h);
      const double compr = compression(area);
      if (log != nullptr) {
        log->log(kImageLogLevel, "JPEG height %u, width %u, filesize %u, compr %g\n", h, w,
                 length, compr);
      }
      foldImageFigures(stats, "jpg_", {static_cast<double>(h), static_cast<double>(w), compr, area},
                       nullptr);
    }
  } else if (format == kImageGif) {
    int extraFrames = 0;
    uint64_t pixels = 0;
    if (extract_gif_info(bytes, length, extraFrames, h, w, pixels)) {
      const double area = static_cast<double>(pixels);
      const double compr = compression(area);
      const double frames = extraFrames;
      foldImageFigures(stats, "gif_", {static_cast<double>(h), static_cast<double>(w), compr, area},
                       &frames);
      if (log != nullptr) {
        log->log(kImageLogLevel,
                 "GIF height %u, width %u, filesize %u, compr %g, anim %d, numpx %llu\n", h, w,
                 length, compr, extraFrames, static_cast<unsigned long long>(pixels));
      }
    }
  } else {
    if (extract_png_info(bytes, length, h, w)) {
      const double area = static_cast<double>(static_cast<uint64_t>(w) * h);
      const double compr = compression(area);
      foldImageFigures(stats, "png_", {static_cast<double>(h), static_cast<double>(w), compr, area},
                       nullptr);
      if (log != nullptr) {
        log->log(kImageLogLevel, "PNG height %u, width %u, filesize %u, compr %g\n", h, w, length,
                 compr);
      }
    }
  }
  height = h;
  width = w;
}

void OLMessageParse::get_img_aggregate_info(std::map<std::string, double>& stats) {
  // Each "img_" extreme takes the matching JPEG, GIF and PNG key in turn.
  static const struct {
    const char* target;
    const char* quantity;  // the key without its format prefix
    int mode;
  } kFolds[] = {
      {"img_height_min", "height_min", kFoldMin}, {"img_height_max", "height_max", kFoldMax},
      {"img_width_min", "width_min", kFoldMin},   {"img_width_max", "width_max", kFoldMax},
      {"img_compr_min", "compr_min", kFoldMin},   {"img_area_max", "area_max", kFoldMax},
      {"img_area_min", "area_min", kFoldMin},     {"img_compr_max", "compr_max", kFoldMax},
      {"img_anim_min", "anim_min", kFoldMin},     {"img_anim_max", "anim_max", kFoldMax},
  };
  static const char* const kPrefixes[] = {"jpg_", "gif_", "png_"};
  std::string source;
  for (const auto& fold : kFolds) {
    const std::string target = fold.target;
    for (const char* prefix : kPrefixes) {
      source.assign(prefix).append(fold.quantity);
      map_min_max_avg(stats, target, source, 0, fold.mode);
    }
  }

  const auto peek = [&stats](const char* key) {
    auto it = stats.find(key);
    return it == stats.end() ? 0.0 : it->second;
  };
  const double jpgCompr = peek("jpg_compr_avg");
  const double gifCompr = peek("gif_compr_avg");
  const double pngCompr = peek("png_compr_avg");
  const double jpgArea = peek("jpg_area_avg");
  const double gifArea = peek("gif_area_avg");
  const double pngArea = peek("png_area_avg");

  const double jpgCount = stats["jpg_count"];
  const double gifCount = stats["gif_count"];
  const double pngCount = stats["png_count"];
  const double count = stats["img_count"] = jpgCount + gifCount + pngCount;
  if (count != 0) {
    stats["img_compr_avg"] =
        (jpgCompr * jpgCount + gifCompr * gifCount + pngCompr * pngCount) / count;
    stats["img_area_avg"] = (jpgArea * jpgCount + gifArea * gifCount + pngArea * pngCount) / count;
  }

  // The eleven figures always exist after the aggregate (absent ones as 0).
  const double heightMin = stats["img_height_min"];
  const double heightMax = stats["img_height_max"];
  const double widthMin = stats["img_width_min"];
  const double widthMax = stats["img_width_max"];
  const double comprMin = stats["img_compr_min"];
  const double comprMax = stats["img_compr_max"];
  const double comprAvg = stats["img_compr_avg"];
  const double areaMin = stats["img_area_min"];
  const double areaMax = stats["img_area_max"];
  const double areaAvg = stats["img_area_avg"];
  if (log != nullptr) {
    log->log(kImageLogLevel, "jpg_compr_avg %g, gif_compr_avg %g, png_compr_avg %g\n", jpgCompr,
             gifCompr, pngCompr);
    log->log(kImageLogLevel, "\thn\thx\twn\twx\tcn\tcx\tcv\tan\tax\tav\tct\n");
    log->log(kImageLogLevel, "img:\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\n", heightMin,
             heightMax, widthMin, widthMax, comprMin, comprMax, comprAvg, areaMin, areaMax, areaAvg,
             count);
  }
}

}  // namespace Orlinde
