// OLUtils, Numbers: locale-independent parsing and formatting, versions.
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

#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

// ===========================================================================
// Numbers
// ===========================================================================

int OLUtils::string2long(const std::string& text, int32_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  const bool range = errno == ERANGE || v > INT32_MAX || v < INT32_MIN;
  if (v > INT32_MAX)
    value = INT32_MAX;
  else if (v < INT32_MIN)
    value = INT32_MIN;
  else
    value = static_cast<int32_t>(v);
  if (end == begin || range) return 1;
  const size_t consumed = static_cast<size_t>(end - begin);
  if (consumed == text.size()) return 0;
  return text[consumed] == '\0' ? 2 : 1;
}

int OLUtils::string2long(const std::string& text, long& value) {
  int32_t v = 0;
  const int rc = string2long(text, v);
  value = v;
  return rc;
}

double OLUtils::ascii_strtod(const char* text, char** end) {
  if (text == nullptr) {
    if (end != nullptr) *end = nullptr;
    return -1;
  }
  auto fail = [&](int err) {
    if (end != nullptr) *end = const_cast<char*>(text);
    if (err != 0) errno = err;
    return -1.0;
  };
  const char* dp = LocaleDecimalPoint();
  if (dp[0] == '.' && dp[1] == '\0') {
    // A text that starts (after an optional "-") with "0x" is refused here;
    // every other text is read exactly as strtod reads it.
    const char* p = text[0] == '-' ? text + 1 : text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return fail(0);
    char* e = nullptr;
    const double v = std::strtod(text, &e);
    if (end != nullptr) *end = e;
    return v;
  }

  // Locale with another decimal point: find the number's extent and convert
  // a copy whose "." is replaced by the locale's point.
  const size_t dpLen = std::strlen(dp);
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '-' || *p == '+') ++p;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p != '.') {
    if (std::strncmp(p, dp, dpLen) == 0) return fail(EINVAL);
    // No fractional part: nothing locale-specific to convert.
    char* e = nullptr;
    const double v = std::strtod(text, &e);
    if (end != nullptr) *end = e;
    return v;
  }
  const char* dot = p++;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '-' || *q == '+') ++q;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
      p = q;
    }
  }
  const size_t head = static_cast<size_t>(dot - text);
  const size_t tail = static_cast<size_t>(p - (dot + 1));
  std::string copy;
  try {
    copy.reserve(head + dpLen + tail);
    copy.append(text, head).append(dp, dpLen).append(dot + 1, tail);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
  char* e = nullptr;
  const double v = std::strtod(copy.c_str(), &e);
  if (end != nullptr) {
    size_t used = static_cast<size_t>(e - copy.c_str());
    // Map the end back: past the decimal point the copy is dpLen - 1 bytes
    // longer than the caller's text; an end inside the point maps to it.
    if (used > head) used = used < head + dpLen ? head : used - (dpLen - 1);
    *end = const_cast<char*>(text) + used;
  }
  return v;
}

double OLUtils::ascii_atof(const char* text) { return ascii_strtod(text, nullptr); }

char* OLUtils::ascii_formatd(char* buffer, int size, const char* format,
                             double value) {
  if (buffer == nullptr || size < 1 || format == nullptr || format[0] != '%')
    return nullptr;
  const size_t flen = std::strlen(format);
  if (flen < 2 || std::strchr("efgEFG", format[flen - 1]) == nullptr) return nullptr;
  // Only flags, a width and a precision may sit between "%" and the
  // conversion: a length modifier ("L", "l", "h") or a "*" would make the
  // print read arguments that are not there, and "'" groups digits.
  for (size_t i = 1; i + 1 < flen; ++i)
    if (std::strchr("-+ #0123456789.", format[i]) == nullptr) return nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(buffer, static_cast<size_t>(size), format, value);
#pragma GCC diagnostic pop

  const char* dp = LocaleDecimalPoint();
  if (dp[0] == '.' && dp[1] == '\0') return buffer;
  const size_t dpLen = std::strlen(dp);
  char* p = buffer;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (std::strncmp(p, dp, dpLen) == 0) {
    *p = '.';
    if (dpLen > 1) std::memmove(p + 1, p + dpLen, std::strlen(p + dpLen) + 1);
  }
  return buffer;
}

int OLUtils::convertVersion(const std::string& version) {
  std::vector<std::string> parts;
  split(parts, version, ".", false, false);
  if (parts.empty() || parts.size() > 3) return 0;
  static constexpr int64_t kScale[3] = {1000000, 1000, 1};
  int64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    long long v = std::strtoll(parts[i].c_str(), nullptr, 10);
    v = std::clamp<long long>(v, INT32_MIN, INT32_MAX);
    total += v * kScale[i];
  }
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(total)));
}

}  // namespace Orlinde
