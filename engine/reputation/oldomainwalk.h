// The domain walk of the address-keyed reputation lists: the text after an
// address's first "@", then the text after each following "." down to the
// bare top-level label ("joe@mail.example.com" gives "mail.example.com",
// "example.com", "com").
#ifndef ORLINDE_ENGINE_REPUTATION_OLDOMAINWALK_H_
#define ORLINDE_ENGINE_REPUTATION_OLDOMAINWALK_H_

#include <string>
#include <string_view>

namespace Orlinde {

// Calls `visit` with each candidate of `address` in that order and stops at
// the first one for which it answers true; that answer is returned. False,
// with no call, for a text without "@".
template <typename Visit>
bool WalkAddressDomains(const std::string& address, Visit visit) {
  const size_t at = address.find('@');
  if (at == std::string::npos) return false;
  for (size_t start = at + 1;;) {
    if (visit(std::string_view(address).substr(start))) return true;
    const size_t dot = address.find('.', start);
    if (dot == std::string::npos) return false;
    start = dot + 1;
  }
}

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLDOMAINWALK_H_
