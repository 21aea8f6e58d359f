// The header parser of the message: unfolding, header lines, and the body
// gathering callback.
#include "scoring/olmessageparse.h"

namespace Orlinde {

int OLMessageParse::extract_headers_from_buf(std::multimap<std::string, std::string>&,
                                             const char*, unsigned, const std::string&) {
  return 1;
}

int OLMessageParse::unfold_headers(char*, unsigned, char*) { return 0; }

int OLMessageParse::get_header_info(const std::string&, std::string&, std::string&) { return 0; }

int OLMessageParse::build_body(const char*, unsigned, void*) { return 0; }

}  // namespace Orlinde
