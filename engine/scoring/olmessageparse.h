// OLMessageParse: the message's header parser and image parser. It keeps
// only the engine's log and the image parser's two name lists; the header
// operations work on what they are given.
//
// One thread at a time (it belongs to one message).
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGEPARSE_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGEPARSE_H_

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
  // beyond the cut are not stored. Returns 1.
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

  void get_img_info(int format, const char* data, int size, std::map<std::string, double>& stats,
                    unsigned& height, unsigned& width);
  void get_img_aggregate_info(std::map<std::string, double>& stats);

  // ======== members ========

  OLLog* log = nullptr;
  // The image parser's two name lists.
  std::vector<std::string> imageNames;
  std::vector<std::string> imageKeys;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGEPARSE_H_
