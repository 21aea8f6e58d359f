/*
 * Splits, joins and checks the text that SPF evaluation works on. The functions keep no state;
 * UTIL_split is the base of UTIL_reverse and UTIL_right_parts, and StripDot lets the two domain
 * checks treat names with and without a final dot alike. IPv4 addresses are integers with the
 * first octet in the top byte, which UTIL_parse_ip4 sets up and the two address printers rely on.
 */
#include "network/olspfutil.h"

#include <cstdio>

namespace Orlinde {

namespace {

// Longest domain name in text form without the trailing dot (RFC 1035, 2.3.4).
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view StripDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

int UTIL_is_spf_result(char c) { return c == '+' || c == '-' || c == '~' || c == '?'; }

int UTIL_is_spf_delim(char c) {
  return c == '.' || c == '-' || c == '+' || c == ',' || c == '/' || c == '_' || c == '=';
}

int UTIL_count_delim(std::string_view text, char c) {
  int n = 0;
  for (char t : text) {
    if (t == c && ++n == 255) break;
  }
  return n;
}

int UTIL_is_macro(std::string_view text) {
  const size_t open = text.find("%{");
  return open != std::string_view::npos && text.find('}', open + 2) != std::string_view::npos;
}

std::vector<std::string> UTIL_split(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The index runs one past the last character so that the final part is stored too. An empty text
  // gives one empty part, and "a..b" split at "." gives "a", "" and "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || delimiters.find(text[i]) != std::string_view::npos) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string UTIL_reverse(std::string_view text, std::string_view delimiters) {
  const std::vector<std::string> parts = UTIL_split(text, delimiters);
  std::string out;
  out.reserve(text.size());
  // Testing before the decrement lets an unsigned index count down through 0. "a.b.c" becomes
  // "c.b.a".
  for (size_t i = parts.size(); i-- > 0;) {
    out += parts[i];
    if (i != 0) out += '.';
  }
  return out;
}

std::string UTIL_right_parts(std::string_view text, std::string_view delimiters, uint32_t n) {
  const std::vector<std::string> parts = UTIL_split(text, delimiters);
  // For "a.b.c.d" and n = 2 this is 4 - 2 = 2, which leaves "c.d". The test against the number of
  // parts keeps the subtraction from wrapping.
  const size_t first = (n == 0 || n >= parts.size()) ? 0 : parts.size() - n;
  std::string out;
  out.reserve(text.size());
  for (size_t i = first; i < parts.size(); ++i) {
    if (i != first) out += '.';
    out += parts[i];
  }
  return out;
}

std::string UTIL_rev_addr(uint32_t a) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.in-addr.arpa", static_cast<unsigned>(a & 0xFF),
                static_cast<unsigned>((a >> 8) & 0xFF), static_cast<unsigned>((a >> 16) & 0xFF),
                static_cast<unsigned>(a >> 24));
  return buf;
}

bool UTIL_parse_ip4(std::string_view text, uint32_t& out) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet != 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t begin = pos;
    uint32_t n = 0;
    // Stopping after three digits leaves a fourth one for the dot test or the final length test to
    // refuse.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
      n = n * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    // One to three digits, no leading zero on a multi-digit octet (RFC 7208
    // ip4-network is dec-octet), at most 255.
    if (pos == begin || n > 255 || (pos - begin > 1 && text[begin] == '0')) return false;
    value = (value << 8) | n;
  }
  if (pos != text.size()) return false;
  // Stored only after the whole text has passed, so a failed parse leaves out untouched.
  out = value;
  return true;
}

std::string UTIL_ip4_text(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(a >> 24),
                static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return buf;
}

std::string UTIL_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool UTIL_domain_within(std::string_view name, std::string_view domain) {
  name = StripDot(name);
  domain = StripDot(domain);
  if (domain.empty() || name.size() < domain.size()) return false;
  const size_t off = name.size() - domain.size();
  for (size_t i = 0; i < domain.size(); ++i) {
    if (Lower(name[off + i]) != Lower(domain[i])) return false;
  }
  // Without the dot test "badexample.com" would count as lying within "example.com".
  return off == 0 || name[off - 1] == '.';
}

bool UTIL_valid_domain(std::string_view name) {
  name = StripDot(name);
  if (name.empty() || name.size() > kMaxDomain) return false;
  size_t labels = 0;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const size_t len = i - start;
      // A zero length means a leading or doubled dot, or a second one at the end, since StripDot
      // takes off only one.
      if (len == 0 || len > kMaxLabel) return false;
      ++labels;
      start = i + 1;
    }
  }
  return labels >= 2;
}

std::string UTIL_truncate_domain(std::string_view name) {
  while (name.size() > kMaxDomain) {
    const size_t dot = name.find('.');
    // A single label above the limit has no dot to cut at, so the result is empty.
    if (dot == std::string_view::npos) return std::string();
    name.remove_prefix(dot + 1);
  }
  return std::string(name);
}

}  // namespace Orlinde
