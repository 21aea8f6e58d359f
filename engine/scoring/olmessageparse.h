// OLMessageParse: the message's header parser and image parser. It keeps
// only the engine's log and the image parser's two name lists; the header
// operations work on what they are given.
//
// One thread at a time (it belongs to one message).
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGEPARSE_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGEPARSE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Orlinde {

class OLLog;

class OLMessageParse {
 public:
  OLMessageParse() = default;
  ~OLMessageParse() = default;

  OLMessageParse(const OLMessageParse&) = delete;
  OLMessageParse& operator=(const OLMessageParse&) = delete;

  // ======== headers (olmessageparse.cpp) ========

  // Adds the headers of `message` to `headers`: the head (up to the first
  // blank line, at most 4999 bytes; a message without a blank line is all
  // head) is unfolded and each "name: value" line is stored as
  // (lower-cased namePrefix + name, trimmed value) after the entries of the
  // same name; a "content-" header is also stored under "mime-" + name.
  // Lines without a colon are skipped; a blank one ends the head. Headers
  // beyond the cut are not stored, nor those named like the engine's own
  // pseudo-headers ("smtp_auth_info", "countrycodes"). Returns 1.
  int extract_headers_from_buf(std::multimap<std::string, std::string>& headers,
                               const char* message, unsigned length,
                               const std::string& namePrefix);
  // Unfolds the NUL-terminated `src` into `dst` (dstSize bytes, NUL
  // included, cut to fit): a line followed by one that begins with a blank or
  // a tab loses its line end (LF and a CR before it). Stops at an empty line
  // and before text without a final line feed. Returns the bytes written
  // before the NUL. REQUIRES: dst holds dstSize bytes.
  int unfold_headers(char* dst, unsigned dstSize, char* src);
  // Splits `line` at its first colon into `name` and `value` (colon
  // dropped, nothing trimmed): 1; 0 when there is no colon (outputs
  // untouched).
  int get_header_info(const std::string& line, std::string& name, std::string& value);
  // Chunk callback: appends the bytes to the std::string that `context`
  // points to. Returns 0.
  static int build_body(const char* data, unsigned length, void* context);

  // ======== image statistics (olmessageparse_images.cpp) ========
  //
  // The picture's size is read straight from the file format; nothing is
  // decoded beyond what the figures need. Every read is checked against the
  // bytes given, so any input (truncated, crafted) is safe. Areas and pixel
  // counts are 64-bit and saturate, so no crafted size overflows.

  // The image formats, as the part's content type gives them.
  static constexpr int kImageJpeg = 0;
  static constexpr int kImageGif = 1;
  static constexpr int kImagePng = 2;

  // Modes of map_min_max_avg.
  static constexpr int kFoldMin = 0;
  static constexpr int kFoldMax = 1;
  static constexpr int kFoldAvg = 2;

  // Measures one image part of `size` bytes and folds its figures into the
  // per-format keys of `stats` ("jpg_", "gif_", "png_"). `format` is a hint
  // (kImageJpeg, kImageGif, kImagePng; anything else returns at once with
  // the outputs untouched); a recognised signature in a part of more than 16
  // bytes overrides it. `height` and `width` receive the size the parser
  // found (1 and 1 when it found none), also when parsing failed. A null
  // `data` or a negative `size` is taken as an empty part.
  void get_img_info(int format, const char* data, int size, std::map<std::string, double>& stats,
                    unsigned& height, unsigned& width);
  // Folds the per-format keys into the "img_" keys; afterwards "img_count",
  // the height, width, compression and area minima and maxima and the two
  // averages always exist, and "img_anim_min"/"img_anim_max" exist when a
  // GIF was measured.
  void get_img_aggregate_info(std::map<std::string, double>& stats);

  // Size of a JPEG from its first frame header before the start of scan (a
  // later frame overwrites it). False when the data is shorter than 8 bytes
  // or lacks the JPEG signature; true otherwise, with `height` and `width`
  // untouched when no frame header was found.
  bool extract_jpeg_info(const unsigned char* data, unsigned size, unsigned& height,
                         unsigned& width);
  // Size of a PNG from its IHDR chunk. True when an IHDR chunk was read.
  bool extract_png_info(const unsigned char* data, unsigned size, unsigned& height,
                        unsigned& width);
  // Frame count minus one (0 for a still picture), size of the last frame
  // and the number of pixels its image data decodes to (counted by walking
  // the LZW codes, without decoding colours). When the image data is
  // corrupt, the logical screen's size and its area are given instead, with
  // true. False when the data is no GIF, holds no image, or meets an
  // unexpected block; the outputs then hold what was read so far.
  bool extract_gif_info(const unsigned char* data, unsigned size, int& extraFrames,
                        unsigned& height, unsigned& width, uint64_t& pixels);
  // Folds `value` into `stats[key]`: kFoldMin keeps the smallest (an absent
  // key takes the value), kFoldMax the largest (an absent key counts as 0),
  // kFoldAvg the running mean over `count` values, the new one included (an
  // absent key counts as 0; nothing when `count` < 1). Other modes do
  // nothing.
  static void map_min_max_avg(std::map<std::string, double>& stats, const std::string& key,
                              double value, int count, int mode);
  // As above with the value stored under `sourceKey`; nothing when that key
  // is absent.
  static void map_min_max_avg(std::map<std::string, double>& stats, const std::string& key,
                              const std::string& sourceKey, int count, int mode);
  // The figures of one decoded picture.
  struct ImageFigures {
    double height;
    double width;
    double compression;  // picture size per byte of file
    double area;         // pixels
  };
  // Counts one picture under prefix + "count" and folds its figures into
  // the prefix's "_min" and "_max" keys of height, width, compr and area,
  // the "_avg" keys of compr and area, and, when `extraFrames` is given, all
  // three keys of "anim".
  static void foldImageFigures(std::map<std::string, double>& stats, const std::string& prefix,
                               const ImageFigures& figures, const double* extraFrames);

  // ======== members ========

  OLLog* log = nullptr;
  // The image parser's two name lists.
  std::vector<std::string> imageNames;
  std::vector<std::string> imageKeys;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGEPARSE_H_
