/*
 * Tests dotted IPv4 text against the inherited range list, converting the address to host order
 * first.
 */
#include "reputation/olignoredip.h"

#include <arpa/inet.h>

#include <cstdint>

namespace Orlinde {

bool OLIgnoredIp::isIgnored(const std::string& ip) const {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  int32_t offset = 0;
  return getOffset(ntohl(a.s_addr), offset);
}

}  // namespace Orlinde
