// OLUtils, Text and lists: trimming, case, escapes and entities, splitting and joining, word sets.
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "qelsdk_coding.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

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
#if defined(__GLIBC__)
  // tolower() of the thread's locale, read from the table that tolower()
  // itself reads (the locale is the one current at the call): one load a
  // byte instead of a call.
  const int32_t* const lower = *__ctype_tolower_loc();
  for (char& c : text) c = static_cast<char>(lower[static_cast<unsigned char>(c)]);
#else
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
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
  // Nothing before the first "%" changes: most texts hold none.
  const void* first = std::memchr(s, '%', n);
  if (first == nullptr) return;
  size_t w = static_cast<size_t>(static_cast<const char*>(first) - s);
  for (size_t r = w; r < n;) {
    if (s[r] != '%') {
      // Move the run up to the next "%" in one step.
      const void* next = std::memchr(s + r, '%', n - r);
      const size_t end = next == nullptr ? n : static_cast<size_t>(static_cast<const char*>(next) - s);
      std::memmove(s + w, s + r, end - r);
      w += end - r;
      r = end;
      continue;
    }
    if (r + 2 < n) {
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
    addToWordSet(words, text, OLPcre(separatorPattern, ""), prefix, lowerCase);
  } catch (const std::bad_alloc&) {
  }
}

void OLUtils::addToWordSet(std::set<std::string>& words, const std::string& text,
                           const OLPcre& separator, const std::string& prefix,
                           bool lowerCase) {
  try {
    std::string trimmed = text;
    trim(trimmed);
    std::vector<std::string> pieces;
    separator.split(trimmed, pieces, false);

    for (std::string& piece : pieces) addWordPiece(words, piece, prefix, lowerCase);
  } catch (const std::bad_alloc&) {
  }
}

void OLUtils::addWordPiece(std::set<std::string>& words, std::string& piece,
                           const std::string& prefix, bool lowerCase) {
  const size_t len = piece.size();
  if (len <= 2) return;
  if (lowerCase) lowerstring(piece);
  std::replace(piece.begin(), piece.end(), '\0', '\x01');
  if (len <= 12) {
    if (prefix.empty()) {
      words.insert(piece);
    } else {
      words.insert(prefix + piece);
    }
  } else if (len <= 39 && piece.find('.') != std::string::npos) {
    std::vector<std::string> parts;
    split(parts, piece, "@", false, true);
    if (parts.size() == 2) {
      words.insert(prefix + "email name: " + parts[0]);
      words.insert(prefix + "email addr: " + parts[1]);
    }
  } else {
    words.insert(prefix + "skip: " + piece[0] + " " + std::to_string(len / 10));
  }
}

}  // namespace Orlinde
