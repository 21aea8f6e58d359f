// OLUtils, Addresses and URLs: IP text forms, mail addresses and host names.
#include "olutils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "dns.h"
#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

// ===========================================================================
// Addresses and URLs
// ===========================================================================

namespace {

// Reads [p, end) whole as string2long does (leading white space, one sign,
// at least one digit, a value in the signed 32-bit range, nothing after it)
// without copying the part out of the text.
bool WholeInt32(const char* p, const char* end, int32_t& value) {
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // The sign is consumed here, so a second one, as in "+-5", later fails the digit test.
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  // Nothing is left for empty text, blanks alone or a lone sign; value stays untouched on this and
  // every other failure.
  if (p == end) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // One more than INT32_MAX is let through so that "-2147483648" can be read. Stopping here also
    // keeps v from overflowing, however long the digit run is.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  // Without a minus sign, 2147483648 passed the loop's bound and is refused here.
  if (v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

uint32_t OLUtils::ip2int(const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    const char* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(end - p)));
    // Exactly four parts: three end at a ".", the last at the end.
    if ((part < 3) != (dot != nullptr)) return 0;
    const char* partEnd = dot != nullptr ? dot : end;
    int32_t v = 0;
    if (!WholeInt32(p, partEnd, v)) return 0;
    // Only the low eight bits of a part are kept, so 256 counts as 0 and -1 as 255.
    ip = (ip << 8) | (static_cast<uint32_t>(v) & 0xFFu);
    // After a trailing dot p equals end, and the empty last part is then refused by WholeInt32.
    p = dot != nullptr ? dot + 1 : end;
  }
  return ip;
}

void OLUtils::int2ip(uint32_t ip, std::string& out) {
  char buf[16];
  const int n = snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFFu,
                         (ip >> 8) & 0xFFu, ip & 0xFFu);
  out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void OLUtils::reverseIp(std::string& out, const std::string& dotted) {
  std::vector<std::string> parts;
  split(parts, dotted, ".", false, false);
  std::reverse(parts.begin(), parts.end());
  join(out, parts, ".");
}

std::string OLUtils::stripIPv6(const std::string& text) {
  try {
    // The closing bracket is optional: "[::1]" and "[::1" both give "::1". A lone "[" is returned
    // unchanged.
    if (text.size() > 1 && text[0] == '[') {
      std::string out = text.substr(1);
      if (!out.empty() && out.back() == ']') out.pop_back();
      return out;
    }
    return text;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool OLUtils::validateIPAddress(const std::string& text) {
  const std::string ip = stripIPv6(text);
  if (ip.empty() || ip.find('\0') != std::string::npos) return false;
  // Sixteen bytes fit an IPv6 address, the larger of the two forms; the converted bytes are
  // discarded.
  unsigned char buf[16];
  return dns_pton(AF_INET, ip.c_str(), buf) > 0 ||
         dns_pton(AF_INET6, ip.c_str(), buf) > 0;
}

void OLUtils::parseUrl(std::map<std::string, std::string>& parts,
                       const std::string& url) {
  parts.clear();
  try {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return;
    parts["scheme"] = url.substr(0, sep);
    const size_t authStart = sep + 3;
    const size_t slash = url.find('/', authStart);
    const std::string authority =
        url.substr(authStart, slash == std::string::npos ? std::string::npos
                                                         : slash - authStart);
    std::string host = authority;
    const size_t at = authority.find('@');
    if (at != std::string::npos) {
      const std::string user = authority.substr(0, at);
      // The first colon divides, so "u:p:q" gives user "u" and pass "p:q".
      const size_t colon = user.find(':');
      if (colon != std::string::npos) {
        parts["user"] = user.substr(0, colon);
        parts["pass"] = user.substr(colon + 1);
      } else {
        parts["user"] = user;
      }
      host = authority.substr(at + 1);
    }
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
      parts["host"] = host.substr(0, colon);
      parts["port"] = host.substr(colon + 1);
    } else {
      parts["host"] = host;
    }
    if (slash == std::string::npos) return;
    // Whichever mark comes first decides: in "/a#b?c" the fragment is "b?c" and there is no query.
    const size_t mark = url.find_first_of("?#", slash);
    if (mark == std::string::npos) {
      parts["path"] = url.substr(slash);
      return;
    }
    parts["path"] = url.substr(slash, mark - slash);
    if (url[mark] == '?') {
      const size_t hash = url.find('#', mark + 1);
      if (hash != std::string::npos) {
        parts["query"] = url.substr(mark + 1, hash - mark - 1);
        parts["fragment"] = url.substr(hash + 1);
      } else {
        parts["query"] = url.substr(mark + 1);
      }
    } else {
      parts["fragment"] = url.substr(mark + 1);
    }
  } catch (const std::bad_alloc&) {
    // Drops the parts stored so far, so a caller never sees a half-split URL.
    parts.clear();
  }
}

}  // namespace Orlinde
