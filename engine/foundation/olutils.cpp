// OLUtils: static helpers of the engine. Sections: text, lists, numbers,
// files, markers, time, addresses and URLs, dates, probability, MD5 and
// scramble.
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
#include "qelsdk_coding_internal.h"

namespace Orlinde {

namespace {

inline bool IsTrimByte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The current locale's decimal point ("." in the C locale). nl_langinfo
// honours a per-thread locale set with uselocale.
inline const char* LocaleDecimalPoint() {
  const char* dp = nl_langinfo(RADIXCHAR);
  return (dp == nullptr || *dp == '\0') ? "." : dp;
}

}  // namespace

// ===========================================================================
// Text
// ===========================================================================

bool OLUtils::trim(std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimByte(text[begin])) ++begin;
  while (end > begin && IsTrimByte(text[end - 1])) --end;
  if (end != text.size()) text.erase(end);
  if (begin != 0) text.erase(0, begin);
  return true;
}

void OLUtils::stripString(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == ' ' || c == '\t'; }),
             text.end());
}

void OLUtils::upperstring(std::string& text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void OLUtils::lowerstring(std::string& text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Decodes in one pass, compacting in place: `w` trails the read position, so
// a decoded byte is written behind the scan and is never looked at again.
void OLUtils::htmlDecode(std::string& text) {
  const size_t n = text.size();
  char* s = text.data();
  size_t r = 0;
  size_t w = 0;
  auto copy = [&](size_t from, size_t to) {
    if (w != from) std::memmove(s + w, s + from, to - from);
    w += to - from;
  };
  while (r < n) {
    const char* ampPtr = static_cast<const char*>(std::memchr(s + r, '&', n - r));
    if (ampPtr == nullptr) break;
    size_t amp = static_cast<size_t>(ampPtr - s);
    // The entity ends at the next ";"; an "&" before it starts a new one.
    size_t semi = amp + 1;
    while (semi < n && s[semi] != ';') {
      if (s[semi] == '&') amp = semi;
      ++semi;
    }
    if (semi >= n) break;

    const size_t len = semi - amp - 1;
    int value = -1;
    if (len >= 2) {
      const char* e = s + amp + 1;
      if (e[0] == '#') {
        // Numeric reference: "#x" + hexadecimal or "#" + decimal, read as
        // strtol would (white space and a sign first, then digits while they
        // last; no digit reads as 0). Negative values and values above 255
        // are left undecoded.
        const bool hex = (e[1] == 'x' || e[1] == 'X');
        size_t i = hex ? 2 : 1;
        while (i < len && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
        bool negative = false;
        if (i < len && (e[i] == '-' || e[i] == '+')) negative = e[i++] == '-';
        // strtol in base 16 also takes a "0x" before the first hex digit.
        if (hex && i + 2 < len && e[i] == '0' && (e[i + 1] == 'x' || e[i + 1] == 'X') &&
            qelsdk_hex_value(e[i + 2]) >= 0)
          i += 2;
        long v = 0;
        bool ok = true;
        for (; i < len; ++i) {
          const int d = hex ? qelsdk_hex_value(e[i])
                            : (e[i] >= '0' && e[i] <= '9' ? e[i] - '0' : -1);
          if (d < 0) break;
          v = v * (hex ? 16 : 10) + d;
          if (v > 255) {
            ok = false;
            break;
          }
        }
        if (negative && v != 0) ok = false;
        if (ok) value = static_cast<int>(v);
      } else {
        static constexpr struct {
          const char* name;
          size_t len;
          char byte;
        } kNamed[] = {{"lt", 2, '<'}, {"gt", 2, '>'}, {"quot", 4, '"'},
                      {"nbsp", 4, ' '}, {"amp", 3, '&'}};
        for (const auto& ent : kNamed) {
          if (ent.len != len) continue;
          bool same = true;
          for (size_t k = 0; k < len && same; ++k)
            same = std::tolower(static_cast<unsigned char>(e[k])) == ent.name[k];
          if (same) {
            value = static_cast<unsigned char>(ent.byte);
            break;
          }
        }
      }
    }
    if (value >= 0) {
      copy(r, amp);
      s[w++] = static_cast<char>(value);
    } else {
      copy(r, semi + 1);
    }
    r = semi + 1;
  }
  copy(r, n);
  text.resize(w);
}

void OLUtils::urlDecode(std::string& text) {
  const size_t n = text.size();
  char* s = text.data();
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    if (s[r] == '%' && r + 2 < n) {
      // The two characters are read as strtol reads base 16: leading blanks
      // and a sign are taken, and reading stops at the first non-hex
      // character ("%4g" is byte 4). Rule texts are matched against exactly
      // this normalisation, so it must not be tightened.
      const char two[3] = {s[r + 1], s[r + 2], '\0'};
      const long v = std::strtol(two, nullptr, 16);
      if (v != 0) {
        s[w++] = static_cast<char>(v);
        r += 3;
        continue;
      }
    }
    s[w++] = s[r++];
  }
  text.resize(w);
}

std::string OLUtils::escapeString(const std::string& text) {
  try {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 1);
    for (char c : text) {
      if (c == '\\' || c == ',') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string OLUtils::itoa(long long value) {
  char buf[24];
  const int n = snprintf(buf, sizeof buf, "%lld", value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string OLUtils::itohex(unsigned char byte) {
  const char out[2] = {qelsdk_hex_digit(byte >> 4), qelsdk_hex_digit(byte)};
  return std::string(out, 2);
}

std::string OLUtils::dir_separator() { return "/"; }

bool OLUtils::endswith(const std::string& text, const std::string& suffix) {
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* OLUtils::olstrcasestr(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  if (*needle == '\0') return haystack;
  const int first = std::tolower(static_cast<unsigned char>(*needle));
  for (const char* h = haystack; *h != '\0'; ++h) {
    if (std::tolower(static_cast<unsigned char>(*h)) != first) continue;
    const char* a = h + 1;
    const char* b = needle + 1;
    while (*b != '\0' && *a != '\0' &&
           std::tolower(static_cast<unsigned char>(*a)) ==
               std::tolower(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (*b == '\0') return h;
    if (*a == '\0') return nullptr;  // the rest of the haystack is too short
  }
  return nullptr;
}

bool OLUtils::isAllWhiteSpace(const std::string& text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// ===========================================================================
// Lists
// ===========================================================================

void OLUtils::join(std::string& out, const std::vector<std::string>& list,
                   const std::string& separator) {
  try {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += separator;
      out += list[i];
    }
  } catch (const std::bad_alloc&) {
  }
}

void OLUtils::split(std::vector<std::string>& out, const std::string& text,
                    const std::string& separators, bool keepSeparator,
                    bool trimAndDropEmpty) {
  out.clear();
  try {
    size_t start = 0;
    for (;;) {
      const size_t p = text.find_first_of(separators, start);
      if (p == std::string::npos) break;
      size_t b = start;
      size_t e = p + (keepSeparator ? 1 : 0);
      if (trimAndDropEmpty) {
        // Trim by bounds so that dropped pieces cost no allocation.
        while (b < e && IsTrimByte(text[b])) ++b;
        while (e > b && IsTrimByte(text[e - 1])) --e;
        if (b != e) out.emplace_back(text, b, e - b);
      } else {
        out.emplace_back(text, b, e - b);
      }
      start = p + 1;
    }
    out.emplace_back(text, start, std::string::npos);
  } catch (const std::bad_alloc&) {
    out.clear();
  }
}

bool OLUtils::smartSplit(std::vector<std::string>& out, const std::string& text,
                         const std::string& characters, char escape,
                         bool escapeOnlyBeforeSeparators) {
  if (escape != '\0' && characters.size() > 1 &&
      characters.find(escape, 1) != std::string::npos) {
    out.clear();
    return false;
  }
  try {
    // Separator bytes as a table: one load per scanned byte.
    bool sepTable[256] = {};
    for (char c : characters)
      if (escape == '\0' || c != escape) sepTable[static_cast<unsigned char>(c)] = true;
    auto isSep = [&](char c) { return sepTable[static_cast<unsigned char>(c)]; };

    size_t used = 0;  // pieces produced so far; out[0..used) are final
    auto current = [&]() -> std::string& {
      if (used == out.size()) out.emplace_back();
      return out[used];
    };
    current().clear();

    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const char c = text[i];
      if (isSep(c)) {
        ++used;
        current().clear();
        ++i;
      } else if (escape != '\0' && c == escape) {
        if (i + 1 >= n) {
          // A trailing escape is dropped, except where escapes only count
          // before separators: there it is ordinary text.
          if (escapeOnlyBeforeSeparators) current().push_back(c);
          ++i;
        } else if (escapeOnlyBeforeSeparators && !isSep(text[i + 1])) {
          current().push_back(c);
          ++i;
        } else {
          current().push_back(text[i + 1]);
          i += 2;
        }
      } else {
        // Copy the run of ordinary bytes at once.
        size_t j = i + 1;
        while (j < n && !isSep(text[j]) && (escape == '\0' || text[j] != escape)) ++j;
        current().append(text, i, j - i);
        i = j;
      }
    }
    out.resize(used + 1);
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

void OLUtils::addToWordSet(std::set<std::string>& words, const std::string& text,
                           const std::string& separatorPattern,
                           const std::string& prefix, bool lowerCase) {
  try {
    std::string trimmed = text;
    trim(trimmed);
    std::vector<std::string> pieces;
    OLPcre separator(separatorPattern, "");
    separator.split(trimmed, pieces, false);

    std::vector<std::string> parts;
    for (std::string& piece : pieces) {
      const size_t len = piece.size();
      if (len <= 2) continue;
      if (lowerCase) lowerstring(piece);
      std::replace(piece.begin(), piece.end(), '\0', '\x01');
      if (len <= 12) {
        words.insert(prefix + piece);
      } else if (len <= 39 && piece.find('.') != std::string::npos) {
        split(parts, piece, "@", false, true);
        if (parts.size() == 2) {
          words.insert(prefix + "email name: " + parts[0]);
          words.insert(prefix + "email addr: " + parts[1]);
        }
      } else {
        words.insert(prefix + "skip: " + piece[0] + " " +
                     std::to_string(len / 10));
      }
    }
  } catch (const std::bad_alloc&) {
  }
}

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

// ===========================================================================
// Files
// ===========================================================================

namespace {

// The process umask, read without changing it (umask(2) can only be read by
// setting it, which would race with files other threads create meanwhile).
// When it cannot be read the most restrictive filter is assumed.
mode_t CurrentUmask() {
  FilePtr f(fopen("/proc/self/status", "re"));
  if (f) {
    char line[256];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        char* end = nullptr;
        const unsigned long m = std::strtoul(line + 6, &end, 8);
        if (end != line + 6 && m <= 0777) return static_cast<mode_t>(m);
      }
    }
  }
  return 0077;
}

// Writes all of `len` bytes to `f`; false on a stream error. A write that
// makes no progress without setting the error flag is retried a bounded
// number of times.
bool WriteAll(FILE* f, const char* data, size_t len) {
  int stalls = 0;
  while (len > 0) {
    const size_t n = fwrite(data, 1, len, f);
    data += n;
    len -= n;
    if (ferror(f)) return false;
    if (n == 0 && ++stalls > 100) return false;
  }
  return true;
}

}  // namespace

bool OLUtils::fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

time_t OLUtils::fileMtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

long OLUtils::fileTimeDiff(const std::string& a, const std::string& b) {
  return static_cast<long>(fileMtime(a) - fileMtime(b));
}

bool OLUtils::frename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool OLUtils::fileToString(std::string& out, const std::string& path) {
  out.clear();
  FilePtr f(fopen(path.c_str(), "rbe"));
  if (!f) return false;
  try {
    struct stat st;
    if (fstat(fileno(f.get()), &st) == 0 && st.st_size > 0 &&
        static_cast<unsigned long long>(st.st_size) < out.max_size())
      out.reserve(static_cast<size_t>(st.st_size));
    char block[16384];
    // Reads that return nothing without reaching end of file or an error are
    // retried at most 10 times.
    int emptyReads = 0;
    for (;;) {
      const size_t n = fread(block, 1, sizeof block, f.get());
      if (n > 0) out.append(block, n);
      if (n < sizeof block) {
        if (ferror(f.get())) return false;
        if (feof(f.get())) break;
        if (n == 0 && ++emptyReads > 10) return false;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool OLUtils::openTmpFd(const std::string& base, std::string& path, int& fd,
                        int /*unused*/) {
  fd = -1;
  try {
    std::string name = base + "XXXXXX";
    const int d = mkostemp(name.data(), O_CLOEXEC);
    if (d < 0) {
      path.clear();
      return false;
    }
    // mkstemp creates mode 0600; the file takes the mode any new file of the
    // process gets, 0666 less the umask (never world-writable by default).
    if (fchmod(d, 0666 & ~CurrentUmask()) != 0) {
      ::close(d);
      ::unlink(name.c_str());
      path.clear();
      return false;
    }
    path.swap(name);
    fd = d;
    return true;
  } catch (const std::bad_alloc&) {
    path.clear();
    return false;
  }
}

namespace {

// Opens the temporary file that will replace `target`, in the target's
// directory. When `modeSource` exists, the new file never gets wider
// permissions than it has: the stricter of its mode and the umask-filtered
// one. False when the file cannot be made (nothing is left behind).
bool OpenReplacement(const std::string& target, const std::string& modeSource,
                     std::string& tmp, int& fd) {
  if (!OLUtils::openTmpFd(target, tmp, fd)) return false;
  struct stat st;
  if (::stat(modeSource.c_str(), &st) == 0) {
    struct stat mine;
    if (fstat(fd, &mine) != 0 ||
        fchmod(fd, (mine.st_mode & st.st_mode) & 0777) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      fd = -1;
      return false;
    }
  }
  return true;
}

}  // namespace

int64_t OLUtils::stringToFile(const std::string& content, const std::string& path,
                              bool useTmp) {
  if (!useTmp) {
    FilePtr f(fopen(path.c_str(), "wbe"));
    if (!f) return 0;
    const bool ok = WriteAll(f.get(), content.data(), content.size());
    FILE* raw = f.release();
    if (fclose(raw) != 0 || !ok) return 0;
    return static_cast<int64_t>(content.size());
  }

  std::string tmp;
  int fd = -1;
  try {
    if (!OpenReplacement(path, path, tmp, fd)) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  FILE* raw = fdopen(fd, "wb");
  if (raw == nullptr) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return 0;
  }
  const bool ok = WriteAll(raw, content.data(), content.size());
  // A failed close may mean buffered bytes never reached the disk: the
  // temporary file is incomplete and must not replace the target.
  const bool closed = fclose(raw) == 0;
  if (!ok || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  return static_cast<int64_t>(content.size());
}

bool OLUtils::filecopy(const std::string& from, const std::string& to) {
  try {
    FilePtr src(fopen(from.c_str(), "rbe"));
    if (!src) return false;
    // A uniquely named temporary file in the target's directory, created
    // exclusively: a planted link cannot redirect the copy, and concurrent
    // copies to one target never share a file.
    std::string tmp;
    int fd = -1;
    if (!OpenReplacement(to, from, tmp, fd)) return false;
    FILE* dst = fdopen(fd, "wb");
    if (dst == nullptr) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }

    bool ok = true;
    char block[512];
    for (;;) {
      const size_t n = fread(block, 1, sizeof block, src.get());
      if (n > 0 && !WriteAll(dst, block, n)) {
        ok = false;
        break;
      }
      if (n < sizeof block) {
        if (ferror(src.get())) ok = false;
        break;
      }
    }
    if (fclose(dst) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int OLUtils::addFilesToVector(const std::string& prefix,
                              std::vector<std::string>& out,
                              const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  try {
    while (const struct dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        out.push_back(directory + "/" + e->d_name);
    }
  } catch (const std::bad_alloc&) {
    closedir(dir);
    return -1;
  }
  return closedir(dir);
}

void OLUtils::parsePath(const std::string& path, std::string& directory,
                        std::string& name) {
  size_t p = path.size();
  while (p > 0) {
    const size_t slash = path.rfind('/', p - 1);
    if (slash == std::string::npos) return;
    if (slash > 0 && path[slash - 1] == '\\') {
      p = slash;  // escaped: keep looking further left
      continue;
    }
    try {
      directory.assign(path, 0, slash);
      if (slash > 0)
        name.assign(path, slash + 1, std::string::npos);
      else
        name = path;
    } catch (const std::bad_alloc&) {
    }
    return;
  }
}

int OLUtils::olfopen_s(FILE** stream, const char* path, const char* mode) {
  errno = 0;
  if (vk_fopen_s(stream, path, mode) == 0) return 0;
  return errno != 0 ? errno : EINVAL;
}

// ===========================================================================
// Marker files
// ===========================================================================

std::string OLUtils::lockFileName(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading) {
  try {
    std::string name;
    if (file.compare(0, fromDir.size(), fromDir) == 0)
      name = toDir + file.substr(fromDir.size());
    else
      name = file;
    name += reading ? ".lkr0" : ".lkw0";
    return name;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool OLUtils::createOlbinLockFile(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading) {
  const std::string name = lockFileName(file, fromDir, toDir, reading);
  if (name.empty()) return false;
  // O_EXCL makes "absent, so create it" one atomic step: of several
  // processes racing for the same marker exactly one succeeds.
  const int fd = ::open(name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool OLUtils::removeOlbinLockFile(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading) {
  const std::string name = lockFileName(file, fromDir, toDir, reading);
  if (!name.empty()) ::unlink(name.c_str());
  return true;
}

// ===========================================================================
// Time
// ===========================================================================

int OLUtils::sleep(unsigned int seconds) {
  struct timespec req = {static_cast<time_t>(seconds), 0};
  struct timespec rem = {0, 0};
  int rc;
  while ((rc = ::nanosleep(&req, &rem)) != 0 && errno == EINTR) req = rem;
  return rc == 0 ? 0 : -1;
}

int OLUtils::gettimeofday(struct timeval* tv) { return ::gettimeofday(tv, nullptr); }

int32_t OLUtils::microDiff(long sec, long usec) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  // Wrapping 32-bit arithmetic, done unsigned to stay defined.
  const uint32_t d = (static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(sec)) * 1000000u +
                     static_cast<uint32_t>(now.tv_usec) - static_cast<uint32_t>(usec);
  return static_cast<int32_t>(d);
}

bool OLUtils::isLater(long sec, long usec) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) * 1000000u +
                                         static_cast<uint32_t>(now.tv_usec));
  const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(sec) * 1000000u +
                                         static_cast<uint32_t>(usec));
  return a >= b;
}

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
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p == end) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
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
    ip = (ip << 8) | (static_cast<uint32_t>(v) & 0xFFu);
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
    parts.clear();
  }
}

// ===========================================================================
// Dates
// ===========================================================================

namespace {

// Zone abbreviations and their offsets from UTC.
struct ZoneOffset {
  const char* name;
  const char* offset;
};

constexpr ZoneOffset kZones[] = {
    {"UT", "+0000"},   {"UTC", "+0000"},  {"AST", "-0400"},  {"ADT", "-0300"},
    {"EST", "-0500"},  {"EDT", "-0400"},  {"CST", "-0600"},  {"CDT", "-0500"},
    {"MST", "-0700"},  {"MDT", "-0600"},  {"PST", "-0800"},  {"PDT", "-0700"},
    {"HST", "-1000"},  {"AKST", "-0900"}, {"AKDT", "-0800"}, {"GMT", "+0000"},
    {"BST", "+0100"},  {"IST", "+0100"},  {"WET", "+0000"},  {"WEST", "+0100"},
    {"CET", "+0100"},  {"CEST", "+0200"}, {"EET", "+0200"},  {"EEST", "+0300"},
    {"MSK", "+0300"},  {"MSD", "+0400"},  {"AEST", "+1000"}, {"AEDT", "+1100"},
    {"ACST", "+0930"}, {"ACDT", "+1030"}, {"AWST", "+0800"},
};

constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// timegm() in 64-bit arithmetic, normalising out-of-range fields the same
// way: month 0 is December of the year before, day 0 the last day of the
// month before, and so on.
int64_t UtcSeconds(int64_t year, int64_t month, int64_t day, int64_t hour,
                   int64_t minute, int64_t second) {
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 -= (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12)) * 12;
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Decimal value of a digit run (no sign), saturating; "" gives 0.
int64_t DigitsValue(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > 1000000000) return v;  // far beyond any meaningful field
  }
  return v;
}

}  // namespace

time_t OLUtils::parse_rfc822_date(std::string text) {
  try {
    static const char* const kMonthAlt = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";
    // Only the first match of each pattern is used: one search each, so the
    // cost stays linear in the text however many dates it repeats.
    std::vector<std::string> m;

    text = " " + text + " ";
    text = OLPcre(", {0,256}", "").replace(text, " ", -1);
    text = OLPcre("\\s{1,256}", "").replace(text, " ", -1);

    std::string dayText, monthText, yearText;
    bool haveTime = false;
    int64_t hour = 0, minute = 0, second = 0;
    auto setTime = [&](const std::string& h, const std::string& mi, const std::string& s) {
      hour = DigitsValue(h);
      minute = DigitsValue(mi);
      second = DigitsValue(s);
      if (hour >= 24) hour = 0;
      if (minute >= 60) minute = 0;
      if (second >= 60) second = 0;
      haveTime = true;
    };

    const OLPcre formA(std::string(" (\\d{1,256}) ") + kMonthAlt + " (\\d{4}) ", "");
    // asctime form: "Mon Jan  2 15:04:05 2006". Its time of day is taken from
    // the match itself, since the whole match is cut from the text.
    const OLPcre formB(std::string(" ") + kMonthAlt +
                           " +(\\d{1,256}) (\\d{1,256}):(\\d{1,256}):(\\d{1,256}) (\\d{4}) ",
                       "");
    const OLPcre formC(std::string(" (\\d{1,256}) ") + kMonthAlt + " (\\d{2,3}) ", "");
    if (formA.match_first(text, m) > 0 && m.size() >= 4) {
      dayText = m[1];
      monthText = m[2];
      yearText = m[3];
      text = formA.replace(text, " ", -1);
    } else if (formB.match_first(text, m) > 0 && m.size() >= 7) {
      monthText = m[1];
      dayText = m[2];
      yearText = m[6];
      // Digit runs of up to 256 bytes are accepted by the pattern; only up
      // to two digits make a time field, as in the general time rule below.
      if (m[3].size() <= 2 && m[4].size() <= 2 && m[5].size() <= 2)
        setTime(m[3], m[4], m[5]);
      text = formB.replace(text, " ", -1);
    } else if (formC.match_first(text, m) > 0 && m.size() >= 4) {
      dayText = m[1];
      monthText = m[2];
      yearText = m[3];
      text = formC.replace(text, " ", -1);
    } else {
      // No date: the failure value, whatever else the text holds.
      return static_cast<time_t>(-1);
    }

    lowerstring(monthText);
    int64_t month = 0;
    for (int i = 0; i < 12; ++i)
      if (monthText == kMonths[i]) month = i + 1;
    const int64_t day = DigitsValue(dayText);
    int64_t year = DigitsValue(yearText);
    if (year >= 10 && year <= 49)
      year += 2000;
    else if (year < 1000)
      year += 1900;

    if (!haveTime) {
      const OLPcre timeRe(" (\\d{0,2}):(\\d{0,2}):(\\d{0,2}) ", "");
      if (timeRe.match_first(text, m) > 0 && m.size() >= 4)
        setTime(m[1], m[2], m[3]);
    }

    std::string zone;
    const OLPcre numericZone(" ([-+]\\d{4}) ", "");
    const OLPcre namedZone("\\b([A-Z]{2,4})\\b", "");
    if (numericZone.match_first(text, m) > 0 && m.size() >= 2) {
      zone = m[1];
      text = numericZone.replace(text, " ", -1);
    } else if (namedZone.match_first(text, m) > 0 && m.size() >= 2) {
      zone = "-0000";
      for (const ZoneOffset& z : kZones) {
        if (m[1] == z.name) {
          zone = z.offset;
          break;
        }
      }
      text = namedZone.replace(text, " ", -1);
    }

    int64_t t = UtcSeconds(year, month, day, hour, minute, second);
    if (zone.size() >= 5) {
      const std::string z = zone.substr(zone.size() - 5);
      if ((z[0] == '-' || z[0] == '+') && std::isdigit(static_cast<unsigned char>(z[1])) &&
          std::isdigit(static_cast<unsigned char>(z[2])) &&
          std::isdigit(static_cast<unsigned char>(z[3])) &&
          std::isdigit(static_cast<unsigned char>(z[4]))) {
        const int64_t offset = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 +
                               ((z[3] - '0') * 10 + (z[4] - '0')) * 60;
        t += z[0] == '-' ? offset : -offset;
      }
    }
    if (t < static_cast<int64_t>(std::numeric_limits<time_t>::min()) ||
        t > static_cast<int64_t>(std::numeric_limits<time_t>::max()))
      return static_cast<time_t>(-1);
    return static_cast<time_t>(t);
  } catch (const std::bad_alloc&) {
    return static_cast<time_t>(-1);
  }
}

// ===========================================================================
// Probability arithmetic
// ===========================================================================

namespace {
constexpr double kLn2 = 0.69314718056;
constexpr double kE = 2.718281828459;
constexpr double kSeriesStop = 0.0001;
constexpr double kRenormalise = 1e-200;
constexpr double kFactorials[11] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800};
}  // namespace

double OLUtils::fisherProb(int32_t ham, int32_t spam, int32_t hamTotal,
                           int32_t spamTotal) {
  const double h = std::min(ham, hamTotal);
  const double s = std::min(spam, spamTotal);
  const double n = h + s;
  double p = 0;
  if (n >= 1) {
    const double x = s / (spamTotal > 0 ? spamTotal : 1);
    const double y = h / (hamTotal > 0 ? hamTotal : 1);
    p = x / (x + y);
  }
  const double f = (0.225 + n * p) / (n + 0.45);
  return std::clamp(f, 0.001, 0.999);
}

void OLUtils::robinsonAccum(double p, int32_t& count, double& P, int32_t& PExp,
                            double& Q, int32_t& QExp) {
  if (std::fabs(0.5 - p) < 0.1) return;
  P *= 1 - p;
  Q *= p;
  int e = 0;
  if (P < kRenormalise) {
    P = std::frexp(P, &e);
    PExp += e;
  }
  if (Q < kRenormalise) {
    Q = std::frexp(Q, &e);
    QExp += e;
  }
  ++count;
}

double OLUtils::robinsonSpamicity(uint32_t count, double P, int32_t PExp,
                                  double Q, int32_t QExp) {
  if (count == 0) return 0.5;
  const int32_t dof = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX / 2) * 2);
  const double h1 = chi2Q(-2 * (mathLog(P) + PExp * kLn2), dof);
  const double h2 = chi2Q(-2 * (mathLog(Q) + QExp * kLn2), dof);
  return std::clamp((1 + h2 - h1) / 2, 0.0, 1.0);
}

double OLUtils::chi2Q(double x, int32_t degrees) {
  const double m = x / 2;
  double term = mathExp(-m);
  double sum = term;
  for (int32_t i = 1; i < degrees / 2; ++i) {
    term *= m / i;
    sum += term;
  }
  return std::min(sum, 1.0);
}

double OLUtils::mathLog(double x) {
  if (!(x > 0)) return -500;
  if (x == 2) return kLn2;
  int k = 0;
  const double f = std::frexp(x, &k);
  double result = k * kLn2;
  if (f == 0.5) return result - kLn2;
  const double y = f - 1;
  for (int i = 1; i <= 10; ++i) {
    const double term = mathRaisePower(y, i) / i;
    result += (i % 2 == 1) ? term : -term;
    if (std::fabs(term) < kSeriesStop) break;
  }
  return result;
}

double OLUtils::mathExp(double x) {
  if (std::isnan(x)) return x;
  if (x < 0) return 1 / mathExp(-x);
  // Beyond this e^x is not a finite double; the integer part would not fit
  // the power's 32-bit exponent either.
  if (!(x < 1e6)) return HUGE_VAL;
  const double ip = std::trunc(x);
  const double r = x - ip;
  const double powE = mathRaisePower(kE, static_cast<int32_t>(ip));
  double sum = 0;
  for (int i = 0; i <= 10; ++i) {
    const double term = mathRaisePower(r, i) / kFactorials[i];
    sum += term;
    if (std::fabs(term) < kSeriesStop) break;
  }
  return sum * powE;
}

double OLUtils::sqrt(double x) {
  if (std::isnan(x)) return x;
  if (!(x > 0)) return 0;
  // The scaling loop below never ends for an infinite b: +inf has itself as
  // root, and a subnormal x (whose reciprocal overflows) is first scaled by
  // 4^64, an exact power of two, and the root scaled back by 2^-64.
  if (std::isinf(x)) return x;
  if (x < 1 && std::isinf(1 / x)) return sqrt(x * 0x1p128) * 0x1p-64;
  const bool invert = x < 1;
  double b = invert ? 1 / x : x;
  int k = 0;
  while (b > 16) {
    b *= 0.0625;
    ++k;
  }
  double c = 2;
  for (int i = 0; i < 5; ++i) c = (c + b / c) * 0.5;
  for (int i = 0; i < k; ++i) c *= 4;
  return invert ? 1 / c : c;
}

double OLUtils::mathRaisePower(double x, int32_t n) {
  double result = 1;
  const int64_t count = n < 0 ? -static_cast<int64_t>(n) : n;
  for (int64_t i = 1; i <= count; ++i) {
    result *= x;
    // Once the product is 0, infinite or NaN, further factors can only flip
    // its sign (one flip per factor with the sign bit set), so the remaining
    // multiplications are replaced by that parity: the result is the same
    // without up to 2^31 loop steps.
    if (result == 0 || !std::isfinite(result)) {
      if (std::signbit(x) && (count - i) % 2 == 1) result = -result;
      break;
    }
  }
  return n < 0 ? 1 / result : result;
}

double OLUtils::mathFactorial(uint32_t n) {
  if (n <= 10) return kFactorials[n];
  double result = kFactorials[10];
  for (uint32_t i = 11; i <= n && std::isfinite(result); ++i) result *= i;
  return result;
}

int32_t OLUtils::mathRound(double x) {
  double ip = 0;
  const double frac = std::modf(x, &ip);
  const double r = frac >= 0.5 ? ip + 1 : ip;
  // Out-of-range values saturate instead of overflowing the conversion.
  if (!(r > INT32_MIN)) return r < 0 ? INT32_MIN : 0;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

// ===========================================================================
// MD5 digests and scramble
// ===========================================================================

namespace {

std::string HexDigest(const md5_byte_t digest[16]) {
  char out[32];
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = qelsdk_hex_digit(digest[i] >> 4);
    out[2 * i + 1] = qelsdk_hex_digit(digest[i]);
  }
  return std::string(out, 32);
}

// md5_append takes an int length; longer inputs go in slices.
void AppendAll(md5_state_t* st, const void* data, size_t length) {
  const md5_byte_t* p = static_cast<const md5_byte_t*>(data);
  constexpr size_t kSlice = 1u << 30;
  while (length > 0) {
    const size_t n = length < kSlice ? length : kSlice;
    md5_append(st, p, static_cast<int>(n));
    p += n;
    length -= n;
  }
}

}  // namespace

std::string OLUtils::getMD5(const std::string& text) {
  return getMD5(text.data(), text.size());
}

std::string OLUtils::getMD5(const void* data, size_t length) {
  md5_state_t st;
  md5_init(&st);
  if (data != nullptr) AppendAll(&st, data, length);
  md5_byte_t digest[16];
  md5_finish(&st, digest);
  try {
    return HexDigest(digest);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

void OLUtils::getMD5Binary(const std::string& text, unsigned char digest[16]) {
  md5_state_t st;
  md5_init(&st);
  AppendAll(&st, text.data(), text.size());
  md5_finish(&st, digest);
}

std::string OLUtils::getFileMD5(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "rbe"));
  if (!f) return std::string();
  md5_state_t st;
  md5_init(&st);
  md5_byte_t block[8192];
  for (;;) {
    const size_t n = fread(block, 1, sizeof block, f.get());
    if (n > 0) md5_append(&st, block, static_cast<int>(n));
    if (n < sizeof block) {
      // A digest of part of the file would look valid and be wrong.
      if (ferror(f.get())) return std::string();
      break;
    }
  }
  md5_byte_t digest[16];
  md5_finish(&st, digest);
  try {
    return HexDigest(digest);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool OLUtils::readMd5File(const std::string& path,
                          std::map<std::string, std::string>& out) {
  out.clear();
  try {
    std::string content;
    if (!fileToString(content, path)) return false;
    std::vector<std::string> lines;
    std::vector<std::string> fields;
    split(lines, content, "\n", false, true);
    for (const std::string& line : lines) {
      split(fields, line, ",", false, true);
      if (fields.size() < 2) continue;
      std::string key = fields[0];
      std::string value = fields[1];
      trim(key);
      trim(value);
      out[key] = value;
    }
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

bool OLUtils::doxor(char* buffer, size_t length) {
  return doxor(reinterpret_cast<unsigned char*>(buffer), length);
}

bool OLUtils::doxor(unsigned char* buffer, size_t length) {
  if (buffer == nullptr) return true;
  for (size_t i = 0; i < length; ++i) buffer[i] ^= kScrambleMask;
  return true;
}

bool OLUtils::doxor(const std::string& text, char* buffer, size_t size) {
  if (size < text.size() || (buffer == nullptr && !text.empty())) return false;
  for (size_t i = 0; i < text.size(); ++i)
    buffer[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kScrambleMask);
  return true;
}

bool OLUtils::doxor(std::string& text) { return doxor(text.data(), text.size()); }

int OLUtils::decodexor(unsigned char byte) { return byte ^ kScrambleMask; }

bool OLUtils::validateString(std::string& text, bool strip, OLLog& log) {
  static constexpr char kBegin[] = "BEGIN\r\n";
  static constexpr char kEnd[] = "END\r\n";
  constexpr size_t kBeginLen = sizeof kBegin - 1;

  doxor(text);
  const size_t begin = text.find(kBegin);
  if (begin == std::string::npos) return false;
  const size_t bodyStart = begin + kBeginLen;
  const size_t end = text.rfind(kEnd);
  // The end marker must follow the begin marker; otherwise there is no body.
  if (end == std::string::npos || end < bodyStart) return false;

  try {
    std::string stored = text.substr(end + sizeof kEnd - 1);
    trim(stored);
    // The digest covers the bytes from just after a "BEGIN\r\n" that starts
    // the text; bytes before a later marker make the check fail rather than
    // being skipped silently. The order check above keeps end >= kBeginLen.
    const std::string computed = getMD5(text.data() + kBeginLen, end - kBeginLen);
    log.log(6, "checksum: %s:: newsum: %s::\n", stored.c_str(), computed.c_str());
    if (strip) {
      text.erase(end);
      text.erase(0, bodyStart);
    } else {
      doxor(text);
    }
    return stored == computed;
  } catch (const std::bad_alloc&) {
    if (!strip) doxor(text);
    return false;
  }
}

}  // namespace Orlinde
