/*
 * Expands SPF macros in a text and checks their syntax without expanding them. MACRO_expand()
 * copies plain text, handles the "%%", "%_" and "%-" escapes and passes the inside of each
 * "%{...}" to MACRO_process(), which picks the value by its letter, has MACRO_eatmore() reverse
 * and cut it, and URL-escapes it for an upper-case letter. MACRO_valid() walks the same grammar
 * without peer state or look-ups, so a change to the accepted letters has to be made in both.
 */
#include "network/olspfmacro.h"

#include "network/olspfutil.h"

namespace Orlinde {

namespace {

// A transformer count above this keeps all parts anyway (a name has at most
// 127 labels); the cap keeps the number from overflowing.
constexpr uint32_t kMaxCount = 1000;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 7208, 7.3: an upper-case macro letter URL-escapes its value
// (RFC 3986 unreserved characters stay as they are).
void UrlEscape(std::string_view in, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // Without the unsigned type a byte from 0x80 up could turn negative and index outside kHex.
    // "/" is 0x2F and becomes "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

bool MACRO_eatmore(std::string_view transformers, std::string_view value, std::string& out) {
  size_t pos = 0;
  uint32_t count = 0;
  bool haveCount = false;
  while (pos < transformers.size() && transformers[pos] >= '0' && transformers[pos] <= '9') {
    count = count * 10 + static_cast<uint32_t>(transformers[pos] - '0');
    if (count > kMaxCount) count = kMaxCount;
    haveCount = true;
    ++pos;
  }
  if (haveCount && count == 0) return false;  // RFC 7208, 7.3: the count must be nonzero
  bool reverse = false;
  if (pos < transformers.size() && (transformers[pos] == 'r' || transformers[pos] == 'R')) {
    reverse = true;
    ++pos;
  }
  std::string delimiters;
  for (; pos < transformers.size(); ++pos) {
    if (!UTIL_is_spf_delim(transformers[pos])) return false;
    delimiters += transformers[pos];
  }
  if (delimiters.empty()) delimiters.push_back('.');
  std::vector<std::string> parts = UTIL_split(value, delimiters);
  if (reverse) {
    for (size_t i = 0, j = parts.size() - 1; i < j; ++i, --j) parts[i].swap(parts[j]);
  }
  // Parts are kept from the right, after any reversal: "mail.example.com" with "2r" becomes com,
  // example, mail; 3 - 2 = 1 is the first part kept, giving "example.mail".
  const size_t first = (!haveCount || count >= parts.size()) ? 0 : parts.size() - count;
  for (size_t i = first; i < parts.size(); ++i) {
    // The parts are joined by dots, whatever delimiters split them.
    if (i != first) out += '.';
    out += parts[i];
  }
  return true;
}

bool MACRO_process(peer_info_s& state, std::string_view body, OLSpfLookup& dns, std::string& out) {
  if (body.empty()) return false;
  const char letter = body[0];
  const bool upper = letter >= 'A' && letter <= 'Z';
  std::string value;
  switch (letter | 0x20) {
    case 's':
      value = state.local_part + "@" + state.sender_domain;
      break;
    case 'l':
      value = state.local_part;
      break;
    case 'o':
      value = state.sender_domain;
      break;
    case 'd':
      value = state.current_domain;
      break;
    case 'i':
    case 'c':
      // The letters c, r and t are refused unless in_exp is set, a rule MACRO_valid() applies
      // through `exp`; i gives the same value as c without that limit.
      if ((letter | 0x20) == 'c' && !state.in_exp) return false;
      value = state.client_ip_text;
      break;
    case 'p':
      value = DNS_client_name(state, dns);
      break;
    case 'v':
      value = "in-addr";
      break;
    case 'h':
      value = state.helo;
      break;
    case 'r':
      if (!state.in_exp) return false;
      value = state.receiver_host.empty() ? "unknown" : state.receiver_host;
      break;
    case 't':
      if (!state.in_exp) return false;
      value = state.timestamp;
      break;
    default:
      return false;
  }
  std::string transformed;
  // A separate string takes the result, so URL-escaping covers this macro alone and `out` stays
  // untouched when the transformers are bad.
  if (!MACRO_eatmore(body.substr(1), value, transformed)) return false;
  if (upper) {
    UrlEscape(transformed, out);
  } else {
    out += transformed;
  }
  return true;
}

bool MACRO_valid(std::string_view text, bool exp) {
  static constexpr std::string_view kLetters = "slodiphcrtv";
  std::string scratch;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '%') continue;
    if (pos + 1 >= text.size()) return false;
    const char next = text[pos + 1];
    if (next == '%' || next == '_' || next == '-') {
      // Steps over the second character, so that in "%%{" the second "%" is not taken for the
      // start of a macro.
      ++pos;
      continue;
    }
    if (next != '{') return false;
    const size_t close = text.find('}', pos + 2);
    if (close == std::string_view::npos || close == pos + 2) return false;
    const char letter = static_cast<char>(text[pos + 2] | 0x20);
    if (kLetters.find(letter) == std::string_view::npos) return false;
    if (!exp && (letter == 'c' || letter == 'r' || letter == 't')) return false;
    // An empty value is enough here, as the count, the "r" and the delimiters are judged apart
    // from it; `scratch` is not used further.
    if (!MACRO_eatmore(text.substr(pos + 3, close - pos - 3), "", scratch)) return false;
    pos = close;
  }
  return true;
}

// On false `out` can still hold the part expanded so far, so callers must go by the result and not
// by the text.
bool MACRO_expand(peer_info_s& state, std::string_view text, OLSpfLookup& dns, std::string& out) {
  try {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t pct = text.find('%', pos);
      if (pct == std::string_view::npos) {
        out.append(text.substr(pos));
        break;
      }
      out.append(text.substr(pos, pct - pos));
      if (pct + 1 >= text.size()) return false;
      const char next = text[pct + 1];
      if (next == '%') {
        out += '%';
        pos = pct + 2;
      } else if (next == '_') {
        out += ' ';
        pos = pct + 2;
      } else if (next == '-') {
        out += "%20";
        pos = pct + 2;
      } else if (next == '{') {
        const size_t close = text.find('}', pct + 2);
        if (close == std::string_view::npos || close == pct + 2) return false;
        if (!MACRO_process(state, text.substr(pct + 2, close - pct - 2), dns, out)) return false;
        pos = close + 1;
      } else {
        return false;
      }
      // Checked after each step, so the loop gives up at the first macro or escape that takes
      // `out` past the limit. A closing stretch of plain text leaves by the break and is checked
      // after the loop.
      if (out.size() > kSpfMaxExpansion) return false;
    }
    return out.size() <= kSpfMaxExpansion;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

}  // namespace Orlinde
