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

  int extract_headers_from_buf(std::multimap<std::string, std::string>& headers,
                               const char* message, unsigned length,
                               const std::string& namePrefix);
  int unfold_headers(char* dst, unsigned dstSize, char* src);
  int get_header_info(const std::string& line, std::string& name, std::string& value);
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
