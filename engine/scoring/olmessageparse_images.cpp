// Image statistics: sizes, compression figures and frame counts of the JPEG,
// GIF and PNG parts of a message.
#include "scoring/olmessageparse.h"

namespace Orlinde {

void OLMessageParse::get_img_info(int, const char*, int, std::map<std::string, double>&,
                                  unsigned& height, unsigned& width) {
  height = 0;
  width = 0;
}

void OLMessageParse::get_img_aggregate_info(std::map<std::string, double>&) {}

}  // namespace Orlinde
