// Image statistics: pictures made by the Python Imaging Library and measured
// by ImageMagick's identify as the peer, hand-built and crafted headers
// (huge sizes, lying lengths, corrupt LZW data), every truncation of the
// real pictures, and the folding into the per-format and "img_" figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "scoring/olmessageparse.h"

namespace orlinde_test {
namespace {

using Orlinde::OLMessageParse;
using Stats = std::map<std::string, double>;
using Bytes = std::vector<unsigned char>;

// One frame as identify reports it.
struct Frame {
  unsigned width = 0;
  unsigned height = 0;
};

// A picture made at test time, with identify's view of it.
struct Picture {
  std::string name;
  std::string format;  // "JPEG", "PNG", "GIF"
  Bytes bytes;
  // One entry per line that identify prints, so a still picture has one and an animated GIF has
  // one for each frame.
  std::vector<Frame> frames;
};

// Makes the pictures of tests/tools/gen_images.py once per test program and
// measures each with identify.
const std::vector<Picture>& Pictures() {
  // The static is filled on first use and shared by the tests that follow. EXPECT is used inside
  // because ASSERT cannot return from a function with a result; a failure is reported in the test
  // that asked first.
  static const std::vector<Picture> pictures = [] {
    std::vector<Picture> out;
    TempDir dir("orlinde_images");
    // The script writes its pictures into the directory it is given and prints their file names,
    // one per line.
    const CommandResult made = RunPythonScript(PeerScript("gen_images.py"), {dir.path()});
    EXPECT_EQ(made.status, 0) << "gen_images.py failed (python3-pil missing?)";
    for (const std::string& name : SplitLines(made.out)) {
      if (name.empty()) continue;
      Picture p;
      p.name = name;
      const std::string path = dir.file(name);
      const std::string data = ReadFile(path);
      p.bytes.assign(data.begin(), data.end());
      const CommandResult id =
          RunCommand(ShellCommand({"identify", "-format", "%m %w %h\\n", path}));
      EXPECT_EQ(id.status, 0) << "identify failed on " << name;
      for (const std::string& line : SplitLines(id.out)) {
        std::istringstream in(line);
        Frame f;
        // The format is overwritten by each line, so the last frame's format stands for the
        // picture.
        if (in >> p.format >> f.width >> f.height) p.frames.push_back(f);
      }
      EXPECT_FALSE(p.frames.empty()) << "identify gave no frame for " << name;
      out.push_back(std::move(p));
    }
    // Guards against a script that succeeds but makes few files, which would leave the peer tests
    // with little to check.
    EXPECT_GE(out.size(), 10u) << "too few pictures made";
    return out;
  }();
  return pictures;
}

// Picks the key prefix under which get_img_info files the figures; whatever is neither JPEG nor
// GIF is taken as PNG.
std::string Prefix(const std::string& format) {
  return format == "JPEG" ? "jpg_" : format == "GIF" ? "gif_" : "png_";
}

int Hint(const std::string& format) {
  return format == "JPEG"  ? OLMessageParse::kImageJpeg
         : format == "GIF" ? OLMessageParse::kImageGif
                           : OLMessageParse::kImagePng;
}

// An absent key reads as -1, which none of the expected figures is, so a missing key cannot pass
// for a stored 0.
double Get(const Stats& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : it->second;
}

// A log written to a file in a temporary directory at level 8.
class CapturedLog {
 public:
  CapturedLog() {
    log_.setFilename(dir_.path(), "images.log");
    log_.verbosity = 8;
  }
  Orlinde::OLLog* get() { return &log_; }
  // A log file that was never written reads as empty text, so tests that expect no line work too.
  std::string text() const { return TryReadFile(dir_.file("images.log")).value_or(""); }

 private:
  // Declared before log_, so that on destruction the log goes first and its directory after it.
  TempDir dir_{"orlinde_imglog"};
  Orlinde::OLLog log_;
};

// ---------------------------------------------------------------------------
// Builders for hand-made pictures.

void PutBe16(Bytes& b, unsigned v) {
  // High byte first, as JPEG and PNG store numbers: 640 is 0x0280 and becomes 02 80. PutLe16 gives
  // 80 02 for GIF.
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void PutBe32(Bytes& b, uint32_t v) {
  PutBe16(b, v >> 16);
  PutBe16(b, v & 0xFFFF);
}
void PutLe16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A JPEG marker segment with `payload` after its length field.
void JpegSegment(Bytes& b, unsigned marker, const Bytes& payload) {
  b.push_back(0xFF);
  b.push_back(static_cast<unsigned char>(marker));
  // The length field counts its own two bytes, hence the + 2: the 9-byte payload from JpegFrame
  // gives a length of 11.
  PutBe16(b, static_cast<unsigned>(payload.size()) + 2);
  b.insert(b.end(), payload.begin(), payload.end());
}
// Height comes before width, as in the file format; PngIhdr takes them the other way round.
Bytes JpegFrame(unsigned height, unsigned width) {
  Bytes f{8};  // sample precision
  PutBe16(f, height);
  PutBe16(f, width);
  f.insert(f.end(), {1, 1, 0x11, 0});  // one component
  return f;
}
Bytes JpegStart() { return {0xFF, 0xD8}; }
// A start-of-scan segment, two bytes of picture data and the end marker. The header walk is
// expected to stop at this segment.
Bytes JpegScan() {
  Bytes b;
  JpegSegment(b, 0xDA, {1, 1, 0, 0, 0x3F, 0});
  b.insert(b.end(), {0x12, 0x34, 0xFF, 0xD9});
  return b;
}

// The length written is a separate argument and need not equal data.size(), so that tests can
// build chunks whose length field lies.
void PngChunk(Bytes& b, const std::string& type, const Bytes& data, uint32_t length) {
  PutBe32(b, length);
  Append(b, type);
  b.insert(b.end(), data.begin(), data.end());
  PutBe32(b, 0);  // CRC, not checked
}
// Eight bytes of size and five of picture properties make the 13 bytes of a regular IHDR.
Bytes PngIhdr(uint32_t width, uint32_t height) {
  Bytes d;
  PutBe32(d, width);
  PutBe32(d, height);
  d.insert(d.end(), {8, 2, 0, 0, 0});
  return d;
}
Bytes PngStart() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

// GIF writer with a minimal LZW encoder: every pixel is a literal code, and
// a clear code follows every second literal so that the code width never
// grows (2^m + 2 and 2^m + 3 are the only entries ever made). Decoders read
// it as ordinary LZW data.
class GifBuilder {
 public:
  GifBuilder(unsigned screenWidth, unsigned screenHeight, int globalTableBits) {
    Append(b_, "GIF89a");
    PutLe16(b_, screenWidth);
    PutLe16(b_, screenHeight);
    // The top bit announces a colour table and the low bits hold its size exponent less one: 2
    // bits give 0x81, a table of 4 colours.
    b_.push_back(globalTableBits > 0 ? static_cast<unsigned char>(0x80 | (globalTableBits - 1)) : 0);
    b_.push_back(0);
    b_.push_back(0);
    if (globalTableBits > 0) ColourTable(globalTableBits);
  }
  // The text goes into a single sub-block with a one-byte length, so it must not exceed 255 bytes.
  GifBuilder& comment(const std::string& text) {
    b_.insert(b_.end(), {0x21, 0xFE});
    b_.push_back(static_cast<unsigned char>(text.size()));
    Append(b_, text);
    b_.push_back(0);
    return *this;
  }
  GifBuilder& graphicControl() {
    // Four data bytes follow the size byte: flags, a delay of 10 in two bytes with the low byte
    // first, and a colour index. The last 0 ends the block.
    b_.insert(b_.end(), {0x21, 0xF9, 4, 0, 10, 0, 0, 0});
    return *this;
  }
  // An image of width x height pixels, with a local colour table of
  // 2^localTableBits entries when localTableBits > 0.
  GifBuilder& image(unsigned width, unsigned height, int localTableBits = 0) {
    b_.push_back(0x2C);
    PutLe16(b_, 0);
    PutLe16(b_, 0);
    PutLe16(b_, width);
    PutLe16(b_, height);
    b_.push_back(localTableBits > 0 ? static_cast<unsigned char>(0x80 | (localTableBits - 1)) : 0);
    if (localTableBits > 0) ColourTable(localTableBits);
    // With m = 2 the codes are 3 bits wide, 4 is clear and 5 is end. Three pixels give the codes
    // 4, 0, 1, 4, 0, 5: the literal after a clear makes no table entry and the next one makes one,
    // so the width stays at 3.
    const unsigned m = 2;
    b_.push_back(m);
    std::vector<unsigned> codes{1u << m};
    for (unsigned i = 0; i < width * height; ++i) {
      codes.push_back(i % 2);  // valid in any colour table
      if (i % 2 == 1) codes.push_back(1u << m);
    }
    codes.push_back((1u << m) + 1);
    SubBlocks(Pack(codes, m + 1));
    return *this;
  }
  // Image data of `codes` (each `bits` wide) under minimum code size m.
  GifBuilder& rawImage(unsigned width, unsigned height, unsigned m,
                       const std::vector<unsigned>& codes, unsigned bits) {
    b_.push_back(0x2C);
    PutLe16(b_, 0);
    PutLe16(b_, 0);
    PutLe16(b_, width);
    PutLe16(b_, height);
    b_.push_back(0);
    b_.push_back(static_cast<unsigned char>(m));
    SubBlocks(Pack(codes, bits));
    return *this;
  }
  GifBuilder& raw(const Bytes& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Appends the trailer to the builder's own bytes, so it belongs at the end of a chain and should
  // be called once.
  Bytes done() {
    b_.push_back(0x3B);
    return b_;
  }
  // Returns the bytes without the trailer, so that a test can append blocks of its own behind
  // them.
  Bytes unterminated() const { return b_; }

 private:
  void ColourTable(int bits) {
    // Three bytes for each of the 2^bits colours: 2 bits give 3 << 2 = 12 bytes. The shift binds
    // tighter than the comparison.
    for (int i = 0; i < 3 << bits; ++i) b_.push_back(static_cast<unsigned char>(i * 37));
  }
  static Bytes Pack(const std::vector<unsigned>& codes, unsigned bits) {
    Bytes out;
    uint32_t acc = 0;
    unsigned n = 0;
    for (unsigned c : codes) {
      // Codes are packed from the lowest bit up. The 3-bit codes 4, 1, 5 add up to 4 + 8 + 320 =
      // 332, or 0x14C, and come out as the bytes 4C 01.
      acc |= c << n;
      n += bits;
      while (n >= 8) {
        out.push_back(static_cast<unsigned char>(acc));
        acc >>= 8;
        n -= 8;
      }
    }
    // The last partial byte is written with zero bits on top; without it the end code could be
    // lost.
    if (n > 0) out.push_back(static_cast<unsigned char>(acc));
    return out;
  }
  // Sub-blocks of at most 7 bytes, so that codes straddle block borders.
  void SubBlocks(const Bytes& data) {
    for (size_t i = 0; i < data.size(); i += 7) {
      const size_t n = std::min<size_t>(7, data.size() - i);
      b_.push_back(static_cast<unsigned char>(n));
      b_.insert(b_.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
    }
    // A sub-block of length zero ends the image data.
    b_.push_back(0);
  }
  Bytes b_;
};

// identify's frames of a picture given as bytes.
std::vector<Frame> Identify(const Bytes& bytes) {
  TempDir dir("orlinde_imgid");
  const std::string path = dir.file("in.gif");
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
  const CommandResult id = RunCommand(ShellCommand({"identify", "-format", "%w %h\\n", path}));
  std::vector<Frame> frames;
  // A failing identify yields an empty list, which the caller must check before taking back() of
  // it.
  if (id.status != 0) return frames;
  for (const std::string& line : SplitLines(id.out)) {
    std::istringstream in(line);
    Frame f;
    if (in >> f.width >> f.height) frames.push_back(f);
  }
  return frames;
}

struct GifResult {
  bool ok = false;
  // A start value that no test expects, so a call that never sets the output is noticed.
  int extra = -7;
  unsigned height = 0;
  unsigned width = 0;
  uint64_t pixels = 0;
};
GifResult MeasureGif(OLMessageParse& p, const Bytes& b) {
  GifResult r;
  r.ok = p.extract_gif_info(b.data(), static_cast<unsigned>(b.size()), r.extra, r.height,
                            r.width, r.pixels);
  return r;
}

// ---------------------------------------------------------------------------
// Pictures made by PIL, measured against identify.

TEST(ImageStatsPeer, SizeAreaAndFramesMatchIdentify) {
  for (const Picture& pic : Pictures()) {
    SCOPED_TRACE(pic.name);
    OLMessageParse parse;
    Stats stats;
    unsigned h = 0;
    unsigned w = 0;
    // The hint is deliberately wrong: the signature must decide.
    const int wrongHint = (Hint(pic.format) + 1) % 3;
    parse.get_img_info(wrongHint, reinterpret_cast<const char*>(pic.bytes.data()),
                       static_cast<int>(pic.bytes.size()), stats, h, w);
    // The height and width outputs and the size figures follow the last frame, while the area of a
    // GIF adds up its frames.
    const Frame& last = pic.frames.back();
    EXPECT_EQ(h, last.height);
    EXPECT_EQ(w, last.width);
    const std::string pre = Prefix(pic.format);
    EXPECT_EQ(Get(stats, pre + "count"), 1);
    EXPECT_EQ(Get(stats, pre + "height_min"), last.height);
    EXPECT_EQ(Get(stats, pre + "width_max"), last.width);
    double area = 0;
    if (pic.format == "GIF") {
      // Every frame's LZW data decodes to exactly its own pixels.
      for (const Frame& f : pic.frames) area += static_cast<double>(f.width) * f.height;
      // The anim figures count the frames after the first, so a still GIF has 0.
      EXPECT_EQ(Get(stats, "gif_anim_max"), static_cast<double>(pic.frames.size() - 1));
    } else {
      area = static_cast<double>(last.width) * last.height;
    }
    EXPECT_EQ(Get(stats, pre + "area_avg"), area);
    // Compression is pixels per byte of file. With one picture, minimum, maximum and mean
    // coincide, so checking one of them is enough.
    EXPECT_DOUBLE_EQ(Get(stats, pre + "compr_max"), area / static_cast<double>(pic.bytes.size()));
    // Nothing is written under another format's keys.
    for (const char* other : {"jpg_count", "gif_count", "png_count"}) {
      if (std::string(other) != pre + "count") {
        EXPECT_EQ(stats.count(other), 0u) << other;
      }
    }
  }
}

TEST(ImageStatsPeer, AllPicturesOfOneMessageFold) {
  // The pictures share one Stats map, so each call folds its figures into those of the pictures
  // before it.
  OLMessageParse parse;
  Stats stats;
  std::map<std::string, std::vector<double>> areas;  // per format prefix
  std::vector<double> heights;
  std::vector<double> anims;
  for (const Picture& pic : Pictures()) {
    unsigned h;
    unsigned w;
    parse.get_img_info(Hint(pic.format), reinterpret_cast<const char*>(pic.bytes.data()),
                       static_cast<int>(pic.bytes.size()), stats, h, w);
    double area = 0;
    if (pic.format == "GIF") {
      for (const Frame& f : pic.frames) area += static_cast<double>(f.width) * f.height;
      anims.push_back(static_cast<double>(pic.frames.size() - 1));
    } else {
      area = static_cast<double>(pic.frames.back().width) * pic.frames.back().height;
    }
    areas[Prefix(pic.format)].push_back(area);
    heights.push_back(pic.frames.back().height);
  }
  parse.get_img_aggregate_info(stats);

  double total = 0;
  double count = 0;
  for (const auto& [pre, list] : areas) {
    double sum = 0;
    for (double a : list) sum += a;
    EXPECT_EQ(Get(stats, pre + "count"), static_cast<double>(list.size())) << pre;
    // The mean is updated picture by picture and may pick up rounding that a plain sum does not,
    // hence the tolerance.
    EXPECT_NEAR(Get(stats, pre + "area_avg"), sum / static_cast<double>(list.size()), 1e-6) << pre;
    total += sum;
    count += static_cast<double>(list.size());
  }
  EXPECT_EQ(Get(stats, "img_count"), count);
  // The overall mean is the total area over the total count. Averaging the per-format means
  // instead would give a format with one picture as much weight as one with many.
  EXPECT_NEAR(Get(stats, "img_area_avg"), total / count, 1e-6);
  EXPECT_EQ(Get(stats, "img_height_min"), *std::min_element(heights.begin(), heights.end()));
  EXPECT_EQ(Get(stats, "img_height_max"), *std::max_element(heights.begin(), heights.end()));
  // The anim extremes come from the GIFs alone; the other formats contribute no value, not even a
  // 0.
  EXPECT_EQ(Get(stats, "img_anim_min"), *std::min_element(anims.begin(), anims.end()));
  EXPECT_EQ(Get(stats, "img_anim_max"), *std::max_element(anims.begin(), anims.end()));
}

// Every prefix of every picture, in a buffer of exactly that size (so that
// a sanitizer build sees any read past it): no crash, and what is measured
// never exceeds the whole picture's figures.
TEST(ImageStatsPeer, EveryTruncationIsSafeAndBounded) {
  for (const Picture& pic : Pictures()) {
    SCOPED_TRACE(pic.name);
    OLMessageParse parse;
    double fullPixels = 0;
    for (const Frame& f : pic.frames) fullPixels += static_cast<double>(f.width) * f.height;
    // Starts at the empty prefix and ends with the whole picture, so both ends of the range are
    // covered.
    for (size_t n = 0; n <= pic.bytes.size(); ++n) {
      const Bytes part(pic.bytes.begin(), pic.bytes.begin() + static_cast<long>(n));
      Stats stats;
      unsigned h = 0;
      unsigned w = 0;
      parse.get_img_info(Hint(pic.format), reinterpret_cast<const char*>(part.data()),
                         static_cast<int>(n), stats, h, w);
      const std::string pre = Prefix(pic.format);
      // A prefix too short to be measured stores no count and has nothing to compare. For JPEG and
      // PNG, a size of 1 x 1 with a count means that no size header was reached, and the size
      // check is skipped.
      if (Get(stats, pre + "count") != 1) continue;
      if (pic.format == "GIF") {
        EXPECT_LE(Get(stats, "gif_area_max"), fullPixels) << "prefix " << n;
        EXPECT_LE(Get(stats, "gif_anim_max"), static_cast<double>(pic.frames.size() - 1));
      } else if (h != 1 || w != 1) {
        // A prefix holding the frame header or IHDR gives the full size.
        EXPECT_EQ(h, pic.frames.back().height) << "prefix " << n;
        EXPECT_EQ(w, pic.frames.back().width) << "prefix " << n;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// JPEG headers.

TEST(ImageStatsJpeg, FrameHeaders) {
  // Puts the start marker in front of the given segments and a scan behind them, so that a row
  // names only the segments it is about.
  const auto build = [](std::initializer_list<std::pair<unsigned, Bytes>> segments) {
    Bytes b = JpegStart();
    for (const auto& [marker, payload] : segments) JpegSegment(b, marker, payload);
    const Bytes scan = JpegScan();
    b.insert(b.end(), scan.begin(), scan.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    unsigned height;
    unsigned width;
  };
  // The payload of an ordinary JFIF header, 14 bytes, which the walk has to step over to reach the
  // frame behind it.
  const Bytes app0{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  Bytes wrongStart = build({{0xC0, JpegFrame(5, 6)}});
  // Spoils the second byte of the signature only; the intact frame header behind it must then not
  // be read.
  wrongStart[1] = 0xD9;
  // An APP1 segment whose length field points far past the end.
  Bytes lying = JpegStart();
  // The length field claims 65535 bytes in a file of 64, so stepping over the segment leads out of
  // the buffer.
  lying.insert(lying.end(), {0xFF, 0xE1, 0xFF, 0xFF});
  lying.resize(64, 0xAB);
  // A frame header cut after its size fields: at 11 bytes no marker is read
  // at all, at 12 the header is read.
  const Bytes cut11{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 100, 0, 200};
  // Signature 2, marker 2, length 2, precision 1, height 2 and width 2 make 11 bytes. The size is
  // thus complete in cut11 and still not read; the single extra byte makes the difference.
  Bytes cut12 = cut11;
  cut12.push_back(0);
  // Expected sizes of 1 x 1 are the values the loop sets before the call: they mean that the
  // outputs were left alone. Only ok tells a bad signature or too short a file from a JPEG without
  // a frame header.
  const Case cases[] = {
      {"baseline frame after APP0", build({{0xE0, app0}, {0xC0, JpegFrame(480, 640)}}), true, 480,
       640},
      {"progressive frame", build({{0xC2, JpegFrame(17, 3000)}}), true, 17, 3000},
      {"lossless frame C3", build({{0xC3, JpegFrame(2, 9)}}), true, 2, 9},
      {"Huffman table C4 is no frame", build({{0xC4, JpegFrame(5, 6)}}), true, 1, 1},
      {"later frame wins", build({{0xC0, JpegFrame(5, 6)}, {0xC1, JpegFrame(7, 8)}}), true, 7, 8},
      {"no frame before the scan", build({{0xE0, app0}}), true, 1, 1},
      {"largest size", build({{0xC0, JpegFrame(65535, 65535)}}), true, 65535, 65535},
      {"zero size", build({{0xC0, JpegFrame(0, 0)}}), true, 0, 0},
      {"length past the end", lying, true, 1, 1},
      {"signature only, 8 bytes", {0xFF, 0xD8, 0, 0, 0, 0, 0, 0}, true, 1, 1},
      {"7 bytes", Bytes{0xFF, 0xD8, 0, 0, 0, 0, 0}, false, 1, 1},
      {"wrong signature", wrongStart, false, 1, 1},
      {"frame header in 11 bytes is not read", cut11, true, 1, 1},
      {"frame header in 12 bytes is read", cut12, true, 100, 200},
  };
  for (const Case& c : cases) {
    OLMessageParse parse;
    unsigned h = 1;
    unsigned w = 1;
    const bool ok = parse.extract_jpeg_info(c.data.data(), static_cast<unsigned>(c.data.size()), h, w);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
  }
}

TEST(ImageStatsJpeg, FrameAfterStartOfScanIsNotRead) {
  Bytes b = JpegStart();
  const Bytes scan = JpegScan();
  b.insert(b.end(), scan.begin(), scan.end());
  // This complete frame header lies behind the scan and the end marker; reading it would change
  // the size to 100 x 200.
  JpegSegment(b, 0xC0, JpegFrame(100, 200));
  OLMessageParse parse;
  unsigned h = 1;
  unsigned w = 1;
  EXPECT_TRUE(parse.extract_jpeg_info(b.data(), static_cast<unsigned>(b.size()), h, w));
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(w, 1u);
}

// A 65535 x 65535 JPEG has an area above 2^31: it must not turn negative.
TEST(ImageStatsJpeg, LargestAreaDoesNotOverflow) {
  Bytes b = JpegStart();
  JpegSegment(b, 0xC0, JpegFrame(65535, 65535));
  const Bytes scan = JpegScan();
  b.insert(b.end(), scan.begin(), scan.end());
  OLMessageParse parse;
  Stats stats;
  unsigned h;
  unsigned w;
  parse.get_img_info(OLMessageParse::kImageJpeg, reinterpret_cast<const char*>(b.data()),
                     static_cast<int>(b.size()), stats, h, w);
  // The product, 4294836225, is a whole number that a double holds exactly, so plain equality can
  // be used.
  const double want = 65535.0 * 65535.0;
  EXPECT_EQ(Get(stats, "jpg_area_max"), want);
  EXPECT_EQ(Get(stats, "jpg_compr_min"), want / static_cast<double>(b.size()));
}

// ---------------------------------------------------------------------------
// PNG headers.

TEST(ImageStatsPng, Chunks) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    unsigned height;
    unsigned width;
    const char* logged;  // a text the log must hold, or null for no line
  };
  // Each chunk is given as type, data and claimed length, and the claimed length may differ from
  // the size of the data.
  const auto png = [](std::initializer_list<std::tuple<std::string, Bytes, uint32_t>> chunks) {
    Bytes b = PngStart();
    for (const auto& [type, data, length] : chunks) PngChunk(b, type, data, length);
    return b;
  };
  const Bytes ihdr = PngIhdr(640, 480);
  // Width and height differ by one, so that swapping them would be noticed even at the top of the
  // range.
  const Bytes huge = PngIhdr(0xFFFFFFFFu, 0xFFFFFFFEu);
  const Bytes text{'a', 0, 'b'};
  Bytes cut = png({{"IHDR", ihdr, 13}});
  // Signature 8, length 4, type 4, width 4 and height 4 make 24 bytes: both sizes are present, yet
  // the file must still be refused.
  cut.resize(24);
  Bytes notPng = png({{"IHDR", ihdr, 13}});
  notPng[1] = 'Q';
  // In the wrapping row, 0xFFFFFFF8 plus the 8 bytes of length and type is exactly 2^32, which is
  // 0 in 32 bits, so a walk that adds without a check would not move forward. In the unprintable
  // row, the bytes 01 0A 41 7F appear as 10A417F without a leading zero, and only the A is shown
  // as itself.
  const Case cases[] = {
      // The last 16 bytes never start a chunk, so the empty IEND is not read.
      {"IHDR first", png({{"IHDR", ihdr, 13}, {"IEND", {}, 0}}), true, 480, 640, nullptr},
      {"IHDR after a text chunk", png({{"tEXt", text, 3}, {"IHDR", ihdr, 13}, {"IDAT", text, 3}}),
       true, 480, 640, nullptr},
      {"IHDR of length 0 is measured, then the walk stops",
       png({{"IHDR", ihdr, 0}, {"IHDR", PngIhdr(1, 2), 13}}), true, 480, 640,
       "Corrupt PNG. Ignoring rest of PNG file. chunkType 0x49484452 IHDR, chunkLen 0 bytes"},
      {"length wrapping past 2^32 stops before the IHDR",
       png({{"tEXt", text, 0xFFFFFFF8u}, {"IHDR", ihdr, 13}}), false, 1, 1,
       "chunkType 0x74455874 tEXt, chunkLen 4294967288 bytes"},
      {"length past the end ends the walk", png({{"tEXt", text, 0x7FFFFFFFu}, {"IHDR", ihdr, 13}}),
       false, 1, 1, nullptr},
      {"unprintable type is logged as dots",
       png({{std::string("\x01\nA\x7f", 4), {}, 0}, {"IEND", {}, 0}}), false,
       1, 1, "chunkType 0x10A417F ..A., chunkLen 0"},
      {"largest size", png({{"IHDR", huge, 13}}), true, 0xFFFFFFFEu, 0xFFFFFFFFu, nullptr},
      {"zero size", png({{"IHDR", PngIhdr(0, 0), 13}}), true, 0, 0, nullptr},
      {"no IHDR", png({{"tEXt", text, 3}, {"IEND", {}, 0}}), false, 1, 1, nullptr},
      {"24 bytes are too few", cut, false, 1, 1, nullptr},
      {"wrong signature", notPng, false, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    // A new log for each row, so that a line written by an earlier row cannot satisfy or spoil the
    // check below.
    CapturedLog log;
    OLMessageParse parse;
    parse.log = log.get();
    unsigned h = 1;
    unsigned w = 1;
    const bool ok = parse.extract_png_info(c.data.data(), static_cast<unsigned>(c.data.size()), h, w);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    if (c.logged == nullptr) {
      EXPECT_EQ(log.text().find("Corrupt PNG"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
    }
  }
}

// PNG sizes are 32-bit each: the area must be the exact 64-bit product.
TEST(ImageStatsPng, LargestAreaDoesNotWrap) {
  Bytes b = PngStart();
  PngChunk(b, "IHDR", PngIhdr(0xFFFFFFFFu, 0xFFFFFFFFu), 13);
  PngChunk(b, "IEND", {}, 0);
  OLMessageParse parse;
  Stats stats;
  unsigned h;
  unsigned w;
  parse.get_img_info(OLMessageParse::kImagePng, reinterpret_cast<const char*>(b.data()),
                     static_cast<int>(b.size()), stats, h, w);
  // The 64-bit product still fits, as (2^32 - 1)^2 is below 2^64. It is rounded only in the
  // conversion to double, and the measured area must round to the same value.
  const double want = static_cast<double>(0xFFFFFFFFull * 0xFFFFFFFFull);
  EXPECT_EQ(Get(stats, "png_area_min"), want);
  EXPECT_EQ(Get(stats, "png_area_avg"), want);
  EXPECT_EQ(Get(stats, "png_width_max"), 4294967295.0);
}

// ---------------------------------------------------------------------------
// GIF structure and LZW pixel counting.

// Hand-built GIFs that ImageMagick reads: global and local colour tables,
// extensions, frames smaller than the screen, codes straddling sub-blocks.
TEST(ImageStatsGif, HandBuiltMatchIdentify) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // Frames are given different sizes from each other and from the screen, so that taking the wrong
  // one shows in the size or the pixel sum.
  const Case cases[] = {
      {"still, global table", GifBuilder(9, 5, 2).image(9, 5).done()},
      {"local table only", GifBuilder(7, 3, 0).image(7, 3, 3).done()},
      {"global and local tables, three frames",
       GifBuilder(20, 10, 1).graphicControl().image(20, 10).graphicControl().image(5, 4, 2)
           .comment("frame three").image(11, 2, 8).done()},
      {"application extension in front",
       GifBuilder(6, 6, 2).raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.',
                                '0', 3, 1, 0, 0, 0})
           .image(6, 6).image(3, 3).done()},
  };
  for (const Case& c : cases) {
    const std::vector<Frame> frames = Identify(c.data);
    // The peer must be able to read the hand-built file first; otherwise the comparison would say
    // nothing about the measuring code.
    ASSERT_FALSE(frames.empty()) << c.name << ": identify cannot read the hand-built GIF";
    uint64_t want = 0;
    for (const Frame& f : frames) want += static_cast<uint64_t>(f.width) * f.height;
    OLMessageParse parse;
    const GifResult r = MeasureGif(parse, c.data);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.extra, static_cast<int>(frames.size()) - 1) << c.name;
    EXPECT_EQ(r.width, frames.back().width) << c.name;
    EXPECT_EQ(r.height, frames.back().height) << c.name;
    EXPECT_EQ(r.pixels, want) << c.name;
  }
}

// Runs of codes that grow the table: the width must grow from 3 to 12 bits
// exactly when the next free code passes the largest code of the width, and
// a repeated string (code == next free code) counts its full length.
TEST(ImageStatsGif, CodeWidthGrowsAndStringsCount) {
  // m = 2: 0..3 literals, 4 clear, 5 end. Each code after the first makes
  // a table entry; the n-th entry is n + 1 pixels long when every code is
  // the newest entry (the run 0, 6, 7, 8, ... of a one-colour picture).
  for (unsigned entries : {1u, 2u, 5u, 100u, 4090u, 4091u, 4200u}) {
    // Begins with clear and the literal 0, which already counts one pixel. With 2 entries the
    // codes are 4, 0, 6, 7, 5, the widths 3, 3, 3, 3, 4, and the pixels 1 + 2 + 3 = 6.
    std::vector<unsigned> codes{4, 0};
    std::vector<unsigned> widths{3, 3};
    unsigned next = 6;
    unsigned bits = 3;
    uint64_t pixels = 1;
    uint64_t len = 1;
    for (unsigned i = 0; i < entries; ++i) {
      // Once the table is full (4,090 entries, codes 6 to 4095) nothing is
      // added and the code 4095 is repeated.
      unsigned code = 4095;
      // Taking next as the code names the entry that this very code creates, the case where the
      // code equals the next free one. The string then grows by one pixel. Once the table is full,
      // len stays at 4091.
      if (next <= 4095) {
        code = next++;
        ++len;
      }
      codes.push_back(code);
      widths.push_back(bits);
      pixels += len;
      // Tested after the code has been given its width, so the new width applies from the
      // following code on. After entry 7 the next free code is 8, above 7, and the width becomes
      // 4; at 12 bits it stays.
      if (next > (1u << bits) - 1 && bits < 12) ++bits;
    }
    codes.push_back(5);
    widths.push_back(bits);
    // Pack codes of varying width.
    Bytes data;
    // Packs from the lowest bit up as GifBuilder does, but takes a width for each code, since
    // GifBuilder packs with a single width.
    uint64_t acc = 0;
    unsigned n = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      acc |= static_cast<uint64_t>(codes[i]) << n;
      n += widths[i];
      while (n >= 8) {
        data.push_back(static_cast<unsigned char>(acc));
        acc >>= 8;
        n -= 8;
      }
    }
    if (n > 0) data.push_back(static_cast<unsigned char>(acc));
    GifBuilder g(100, 100, 2);
    Bytes b = g.unterminated();
    // An image descriptor of 100 x 100 without a local colour table, followed by the minimum code
    // size 2.
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 100, 0, 100, 0, 0, 2});
    // Uses sub-blocks of the largest size, 255 bytes, where GifBuilder uses 7, so both short and
    // full blocks are covered.
    for (size_t i = 0; i < data.size(); i += 255) {
      const size_t k = std::min<size_t>(255, data.size() - i);
      b.push_back(static_cast<unsigned char>(k));
      b.insert(b.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + k));
    }
    b.push_back(0);
    b.push_back(0x3B);
    OLMessageParse parse;
    const GifResult r = MeasureGif(parse, b);
    EXPECT_TRUE(r.ok) << entries;
    // The expected count does not follow the 100 x 100 of the descriptor: one entry gives 3 pixels
    // and 4090 entries give 8370186. It can only come from the decoded string lengths.
    EXPECT_EQ(r.pixels, pixels) << "entries " << entries;
    EXPECT_EQ(r.width, 100u) << "entries " << entries;
  }
}

TEST(ImageStatsGif, CraftedAndBrokenData) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    int extra;
    unsigned width;
    unsigned height;
    uint64_t pixels;
    const char* logged;
  };
  // Code 7 while the next free code is 6: corrupt; the screen size counts.
  const Bytes corrupt =
      GifBuilder(65535, 65535, 2).image(3, 2).rawImage(4, 4, 2, {4, 1, 7, 5}, 3).done();
  // With a minimum code size of 12 the data is not decoded, and the screen size is expected
  // instead: 300 * 200 = 60000 pixels.
  const Bytes wideCode = GifBuilder(300, 200, 0).rawImage(4, 4, 12, {0}, 8).done();
  Bytes plainText = GifBuilder(8, 8, 1).image(2, 2).unterminated();
  // The introducer 0x21 goes at plainText.size() and its label 0x01 one further; the logged
  // position is that of the label.
  const size_t plainTextAt = plainText.size() + 1;
  plainText.insert(plainText.end(), {0x21, 0x01, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  plainText.push_back(0x3B);
  const std::string plainTextLog =
      "GIF Unexpected block type position " + std::to_string(plainTextAt) + ", value of 0x1\n";
  Bytes trailerFirst = GifBuilder(8, 8, 1).done();
  // Header 13, table 6 and trailer 1 make 20 bytes; the ten zeros give the file further bytes
  // behind its trailer.
  trailerFirst.resize(30, 0);
  Bytes tableBeyondEnd = GifBuilder(8, 8, 0).image(2, 2).done();
  tableBeyondEnd[10] = 0x87;  // 768-byte global table in a short file
  Bytes lyingBlock = GifBuilder(8, 8, 1).unterminated();
  // Codes clear, 1, end (3 bits each) in a sub-block claiming 200 bytes.
  lyingBlock.insert(lyingBlock.end(), {0x2C, 0, 0, 0, 0, 8, 0, 8, 0, 0, 2, 200, 0x4C, 0x01});
  Bytes lyingLocal = GifBuilder(8, 8, 1).unterminated();
  // The flags 0x87 announce a local table of 768 bytes where only a few bytes follow. The frame's
  // size still counts, with no pixels.
  lyingLocal.insert(lyingLocal.end(), {0x2C, 0, 0, 0, 0, 8, 0, 8, 0, 0x87, 2});
  lyingLocal.resize(lyingLocal.size() + 10, 0);
  Bytes lyingComment = GifBuilder(8, 8, 1).unterminated();
  // The comment's sub-block claims 250 bytes while 12 are left, so skipping it leads past the end
  // before any image is found.
  lyingComment.insert(lyingComment.end(), {0x21, 0xFE, 250, 'x', 'y'});
  lyingComment.resize(lyingComment.size() + 10, 0);
  Bytes cutDescriptor = GifBuilder(8, 8, 1).image(3, 3).unterminated();
  // Only 5 of the 9 descriptor bytes follow the marker. The outputs must keep the 3 x 3 of the
  // frame before it, with no half-read size.
  cutDescriptor.insert(cutDescriptor.end(), {0x2C, 0, 0, 0, 0, 9});
  Bytes gif87 = GifBuilder(4, 4, 1).image(4, 4).done();
  // Index 4 is the digit that tells GIF89a from GIF87a; 7 and 9 are accepted and 8 is not.
  gif87[4] = '7';
  Bytes gif88 = gif87;
  gif88[4] = '8';
  // A failed row need not have empty outputs: the plain-text extension returns false, yet leaves
  // the 2 x 2 size and the 4 pixels of the image before it. In the first three rows extra is also
  // one higher than the number of images less one.
  const Case cases[] = {
      {"code above the next free code", corrupt, true, 2, 65535, 65535, 65535ull * 65535, nullptr},
      {"minimum code size 12", wideCode, true, 1, 300, 200, 60000, nullptr},
      {"plain-text extension", plainText, false, 1, 2, 2, 4, plainTextLog.c_str()},
      {"trailer as the first block", trailerFirst, false, 0, 1, 1, 0, nullptr},
      {"global table beyond the end", tableBeyondEnd, false, 0, 1, 1, 0, nullptr},
      {"sub-block longer than the data", lyingBlock, true, 0, 8, 8, 1, nullptr},
      {"local table longer than the data", lyingLocal, true, 0, 8, 8, 0, nullptr},
      {"comment longer than the data", lyingComment, false, 0, 1, 1, 0, nullptr},
      {"descriptor cut short", cutDescriptor, true, 0, 3, 3, 9, nullptr},
      {"GIF87a", gif87, true, 0, 4, 4, 16, nullptr},
      {"GIF88a is no GIF", gif88, false, 0, 1, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    OLMessageParse parse;
    parse.log = log.get();
    GifResult r;
    // Starting from 1 x 1 shows that a GIF refused before its first image leaves the size alone.
    r.width = 1;
    r.height = 1;
    r.ok = parse.extract_gif_info(c.data.data(), static_cast<unsigned>(c.data.size()), r.extra,
                                  r.height, r.width, r.pixels);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.extra, c.extra) << c.name;
    EXPECT_EQ(r.width, c.width) << c.name;
    EXPECT_EQ(r.height, c.height) << c.name;
    EXPECT_EQ(r.pixels, c.pixels) << c.name;
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
    }
  }
}

// ---------------------------------------------------------------------------
// One part: format choice, outputs, statistics and log lines.

TEST(ImageStatsPart, FormatChoice) {
  Bytes png = PngStart();
  PngChunk(png, "IHDR", PngIhdr(30, 20), 13);
  const Bytes gif = GifBuilder(4, 3, 1).image(4, 3).done();
  Bytes jpeg = JpegStart();
  JpegSegment(jpeg, 0xC0, JpegFrame(12, 34));
  const Bytes scan = JpegScan();
  jpeg.insert(jpeg.end(), scan.begin(), scan.end());
  const Bytes short16 = {0xFF, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Cut inside the first chunk. The PNG signature is whole, but at 16 bytes the JPEG hint must
  // decide, and reading it as JPEG then fails without writing a key.
  const Bytes short16png(png.begin(), png.begin() + 16);
  struct Case {
    const char* name;
    int hint;
    Bytes data;
    const char* countKey;  // null: no key at all
    unsigned height;
    unsigned width;
  };
  const Case cases[] = {
      {"GIF hint, PNG bytes", OLMessageParse::kImageGif, png, "png_count", 20, 30},
      {"PNG hint, JPEG bytes", OLMessageParse::kImagePng, jpeg, "jpg_count", 12, 34},
      {"JPEG hint, GIF bytes", OLMessageParse::kImageJpeg, gif, "gif_count", 3, 4},
      {"16 bytes follow the hint", OLMessageParse::kImageJpeg, short16, "jpg_count", 1, 1},
      {"16 PNG bytes with JPEG hint", OLMessageParse::kImageJpeg, short16png, nullptr, 1, 1},
      {"unknown bytes follow the hint and fail", OLMessageParse::kImagePng,
       Bytes(40, 'x'), nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    OLMessageParse parse;
    Stats stats;
    // Start values that no row expects: 1 x 1 afterwards means that get_img_info set the outputs
    // itself, even where measuring failed.
    unsigned h = 77;
    unsigned w = 77;
    parse.get_img_info(c.hint, reinterpret_cast<const char*>(c.data.data()),
                       static_cast<int>(c.data.size()), stats, h, w);
    if (c.countKey == nullptr) {
      EXPECT_TRUE(stats.empty()) << c.name;
    } else {
      EXPECT_EQ(Get(stats, c.countKey), 1) << c.name;
    }
    EXPECT_EQ(h, c.height) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
  }
  // A hint outside 0..2 returns at once, even for a recognisable picture.
  for (int hint : {-1, 3, 1000}) {
    OLMessageParse parse;
    Stats stats;
    // Two different start values, both of which must survive: a hint out of range returns before
    // the outputs are set.
    unsigned h = 77;
    unsigned w = 78;
    parse.get_img_info(hint, reinterpret_cast<const char*>(png.data()),
                       static_cast<int>(png.size()), stats, h, w);
    EXPECT_TRUE(stats.empty()) << hint;
    EXPECT_EQ(h, 77u) << hint;
    EXPECT_EQ(w, 78u) << hint;
  }
  // No data or a negative size is an empty part.
  for (int size : {-5, 0}) {
    OLMessageParse parse;
    Stats stats;
    unsigned h = 0;
    unsigned w = 0;
    parse.get_img_info(OLMessageParse::kImageJpeg,
                       size < 0 ? reinterpret_cast<const char*>(jpeg.data()) : nullptr, size,
                       stats, h, w);
    EXPECT_TRUE(stats.empty()) << size;
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(w, 1u);
  }
}

TEST(ImageStatsPart, FiguresAndLogLines) {
  CapturedLog log;
  OLMessageParse parse;
  parse.log = log.get();
  Stats stats;
  unsigned h;
  unsigned w;
  const auto feed = [&](const Bytes& b) {
    // The hint is 0 for each of the three formats; the files are longer than 16 bytes, so the
    // signature picks the reader.
    parse.get_img_info(0, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()),
                       stats, h, w);
  };
  // JPEGs of areas 100 and 300.
  Bytes j1 = JpegStart();
  JpegSegment(j1, 0xC0, JpegFrame(10, 10));
  // Padding sets the file size and with it the compression: 100 pixels in 100 bytes give 1, and
  // the second file's 300 pixels in 60 bytes give 5, a mean of 3.
  j1.resize(100, 0);
  Bytes j2 = JpegStart();
  JpegSegment(j2, 0xC0, JpegFrame(3, 100));
  j2.resize(60, 0);
  feed(j1);
  feed(j2);
  // GIFs of one, three and two frames.
  const Bytes g1 = GifBuilder(5, 5, 1).image(5, 5).done();
  // The areas add up to 36 + 4 + 3 = 43, and the size is that of the last frame, width 1 and
  // height 3. The first frame's 6 x 6 must not appear in the extremes.
  const Bytes g3 = GifBuilder(6, 6, 1).image(6, 6).image(2, 2).image(1, 3).done();
  const Bytes g2 = GifBuilder(9, 9, 1).image(9, 9).image(4, 4).done();
  feed(g1);
  feed(g3);
  feed(g2);
  Bytes p = PngStart();
  PngChunk(p, "IHDR", PngIhdr(2, 1000), 13);
  feed(p);

  // The extremes of one format may come from different pictures: jpg_height_max is 10 from the
  // first JPEG and jpg_width_max is 100 from the second.
  const struct {
    const char* key;
    double want;
  } figures[] = {
      {"jpg_count", 2},        {"jpg_area_min", 100},   {"jpg_area_max", 300},
      {"jpg_area_avg", 200},   {"jpg_height_min", 3},   {"jpg_height_max", 10},
      {"jpg_width_min", 10},   {"jpg_width_max", 100},  {"jpg_compr_min", 1},
      {"jpg_compr_max", 5},    {"jpg_compr_avg", 3},    {"gif_count", 3},
      {"gif_anim_min", 0},     {"gif_anim_max", 2},     {"gif_anim_avg", 1},
      {"gif_area_min", 25},    {"gif_area_max", 97},    {"gif_area_avg", (25 + 43 + 97) / 3.0},
      {"gif_height_min", 3},   {"gif_height_max", 5},   {"gif_width_min", 1},
      {"gif_width_max", 5},    {"png_count", 1},        {"png_area_avg", 2000},
      {"png_height_max", 1000}, {"png_width_min", 2},
  };
  for (const auto& f : figures) EXPECT_DOUBLE_EQ(Get(stats, f.key), f.want) << f.key;
  // Divided by the real file sizes, as these depend on how GifBuilder lays out its blocks.
  EXPECT_DOUBLE_EQ(Get(stats, "gif_compr_max"),
                   std::max({25.0 / static_cast<double>(g1.size()),
                             43.0 / static_cast<double>(g3.size()),
                             97.0 / static_cast<double>(g2.size())}));

  parse.get_img_aggregate_info(stats);
  const struct {
    const char* key;
    double want;
  } aggregate[] = {
      {"img_count", 6},        {"img_height_min", 3},   {"img_height_max", 1000},
      {"img_width_min", 1},    {"img_width_max", 100},  {"img_area_min", 25},
      {"img_area_max", 2000},  {"img_anim_min", 0},     {"img_anim_max", 2},
      {"img_area_avg", (100 + 300 + 25 + 43 + 97 + 2000) / 6.0},
  };
  for (const auto& f : aggregate) EXPECT_DOUBLE_EQ(Get(stats, f.key), f.want) << f.key;
  // Mean times count gives back each format's sum; the PNG mean stands for one picture and needs
  // no factor.
  const double comprSum = Get(stats, "jpg_compr_avg") * 2 + Get(stats, "gif_compr_avg") * 3 +
                          Get(stats, "png_compr_avg");
  EXPECT_DOUBLE_EQ(Get(stats, "img_compr_avg"), comprSum / 6);
  EXPECT_DOUBLE_EQ(Get(stats, "img_compr_max"), std::max({Get(stats, "jpg_compr_max"),
                                                          Get(stats, "gif_compr_max"),
                                                          Get(stats, "png_compr_max")}));

  const std::string text = log.text();
  char gifCompr[32];
  // Formats the number as the log line does, with %g and its six significant digits.
  std::snprintf(gifCompr, sizeof gifCompr, "%g", 43.0 / static_cast<double>(g3.size()));
  // Only the beginning of the PNG line and of the img: line is checked; the figures after it are
  // left open.
  const std::vector<std::string> lines = {
       "JPEG height 10, width 10, filesize 100, compr 1\n",
        "JPEG height 3, width 100, filesize 60, compr 5\n",
        "GIF height 3, width 1, filesize " + std::to_string(g3.size()) + ", compr " + gifCompr +
            ", anim 2, numpx 43\n",
        std::string("PNG height 1000, width 2, filesize ") + std::to_string(p.size()) + ", compr ",
        std::string("\thn\thx\twn\twx\tcn\tcx\tcv\tan\tax\tav\tct\n"),
        "img:\t3\t1000\t1\t100\t"};
  for (const std::string& want : lines) {
    EXPECT_NE(text.find(want), std::string::npos) << "log lacks: " << want << "\n" << text;
  }
}

// ---------------------------------------------------------------------------
// Aggregate and folding.

TEST(ImageStatsAggregate, WithoutImagesEveryFigureIsZero) {
  OLMessageParse parse;
  Stats stats;
  // On an empty map the img_ keys have to be created with 0. An absent key would read as -1 from
  // Get and fail.
  parse.get_img_aggregate_info(stats);
  for (const char* key :
       {"img_count", "img_height_min", "img_height_max", "img_width_min", "img_width_max",
        "img_compr_min", "img_compr_max", "img_compr_avg", "img_area_min", "img_area_max",
        "img_area_avg"}) {
    EXPECT_EQ(Get(stats, key), 0) << key;
  }
  // The animation extremes are the exception: without a GIF they are not written at all, rather
  // than set to 0.
  EXPECT_EQ(stats.count("img_anim_min"), 0u);
  EXPECT_EQ(stats.count("img_anim_max"), 0u);
}

TEST(ImageStatsAggregate, TwoJpegsAverageTheirAreas) {
  OLMessageParse parse;
  Stats stats;
  for (unsigned side : {10u, 0u}) {
    Bytes b = JpegStart();
    // The loop value is only a switch: 10 gives a 10 x 10 picture of area 100 and 0 gives one of
    // height 3 and width 100, area 300. Their mean is 200.
    JpegSegment(b, 0xC0, side ? JpegFrame(10, 10) : JpegFrame(3, 100));
    unsigned h;
    unsigned w;
    // Each file is just 15 bytes long, below the length at which FormatChoice shows the hint
    // deciding, so hint 0 has to select JPEG here.
    parse.get_img_info(0, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()),
                       stats, h, w);
  }
  parse.get_img_aggregate_info(stats);
  EXPECT_EQ(Get(stats, "jpg_area_avg"), 200);
  EXPECT_EQ(Get(stats, "img_area_avg"), 200);
  EXPECT_EQ(Get(stats, "img_area_min"), 100);
  EXPECT_EQ(Get(stats, "img_count"), 2);
  EXPECT_EQ(stats.count("img_anim_max"), 0u);
}

TEST(ImageStatsFold, Modes) {
  struct Case {
    const char* name;
    bool present;
    double stored;
    double value;
    int count;
    // Mode 0 keeps the minimum, 1 the maximum and 2 the mean. For the mean, count includes the new
    // value: with 6 stored for two values, adding 12 as the third gives 6 + (12 - 6) / 3 = 8.
    int mode;
    bool wantPresent;
    double want;
  };
  const Case cases[] = {
      {"min, absent key takes the value", false, 0, 7, 1, 0, true, 7},
      {"min, smaller replaces", true, 5, 3, 2, 0, true, 3},
      {"min, larger kept out", true, 5, 9, 2, 0, true, 5},
      {"min, negative into absent", false, 0, -4, 1, 0, true, -4},
      {"max, absent counts as 0", false, 0, -4, 1, 1, true, 0},
      {"max, larger replaces", true, 5, 9, 2, 1, true, 9},
      {"max, smaller kept out", true, 5, 3, 2, 1, true, 5},
      {"avg, first value", false, 0, 6, 1, 2, true, 6},
      {"avg, running mean", true, 6, 12, 3, 2, true, 8},
      {"avg, count 0 does nothing", true, 6, 12, 0, 2, true, 6},
      {"other mode does nothing", false, 0, 6, 1, 3, false, 0},
  };
  for (const Case& c : cases) {
    // Each row runs through both overloads, one taking the value itself and one taking the key
    // under which the value is stored, and must give the same result.
    for (bool viaSource : {false, true}) {
      Stats stats;
      if (c.present) stats["k"] = c.stored;
      if (viaSource) {
        stats["src"] = c.value;
        OLMessageParse::map_min_max_avg(stats, "k", std::string("src"), c.count, c.mode);
      } else {
        OLMessageParse::map_min_max_avg(stats, "k", c.value, c.count, c.mode);
      }
      const std::string label = std::string(c.name) + (viaSource ? " (source key)" : "");
      // Checked before the value is read, because operator[] below would create a missing key and
      // hide its absence.
      ASSERT_EQ(stats.count("k") == 1, c.wantPresent) << label;
      if (c.wantPresent) {
        EXPECT_EQ(stats["k"], c.want) << label;
      }
    }
  }
  // An absent source key changes nothing, in every mode.
  for (int mode : {0, 1, 2}) {
    Stats stats;
    // If the missing source were read with operator[], it would leave a new key behind and the map
    // would no longer be empty.
    OLMessageParse::map_min_max_avg(stats, "k", std::string("missing"), 1, mode);
    EXPECT_TRUE(stats.empty()) << mode;
  }
}


// The keys one picture writes, and the values after two pictures of a
// format: height and width keep extremes only, compression and area also a
// mean, frames (GIF) all three.
TEST(ImageFigureFold, KeysAndValuesPerFormat) {
  const struct {
    const char* name;
    const char* prefix;
    bool frames;
  } kCases[] = {{"JPEG", "jpg_", false}, {"GIF", "gif_", true}, {"PNG", "png_", false}};
  for (const auto& c : kCases) {
    Stats stats;
    // Named variables are needed because the frame count is passed by address; a null pointer
    // means that the format has no frames and writes no anim keys.
    const double firstFrames = 2;
    const double secondFrames = 6;
    // The figures are height, width, compression and area, in that order. The second picture is
    // taller but narrower, so the minimum and maximum of a pair do not both come from the same
    // picture.
    OLMessageParse::foldImageFigures(stats, c.prefix, {10, 20, 0.5, 200},
                                     c.frames ? &firstFrames : nullptr);
    OLMessageParse::foldImageFigures(stats, c.prefix, {30, 5, 1.5, 150},
                                     c.frames ? &secondFrames : nullptr);
    const std::string p = c.prefix;
    std::map<std::string, double> want = {
        {p + "count", 2},         {p + "height_min", 10}, {p + "height_max", 30},
        {p + "width_min", 5},     {p + "width_max", 20},  {p + "compr_min", 0.5},
        {p + "compr_max", 1.5},   {p + "compr_avg", 1.0}, {p + "area_min", 150},
        {p + "area_max", 200},    {p + "area_avg", 175}};
    if (c.frames) {
      want[p + "anim_min"] = 2;
      want[p + "anim_max"] = 6;
      want[p + "anim_avg"] = 4;
    }
    // Compares the whole maps, so a key too many fails just as a missing one does, for instance a
    // height_avg or an anim key for JPEG.
    EXPECT_EQ(stats, want) << c.name;
  }
}

}  // namespace
}  // namespace orlinde_test
