// URL and domain extraction: the decoded texts are cut into dotted words,
// each word (with an "href" or "src" before it) is recorded as a "domurls"
// pseudo-header, and the domain-like names in it enter bodyDomains with
// flags telling where they were seen. The message's URLs also become
// live-feed pseudo-domains, with the hoster types the domain block lists
// answer for their hosts.
#include "scoring/olmessage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/oldnsresolver.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"
#include "reputation/olpseudodom.h"

namespace Orlinde {

namespace {

// Flag bits of a bodyDomains value.
constexpr int kKnownTld = 1;
constexpr int kFirstInText = 2;
constexpr int kLinkLike = 4;

constexpr const char* kGenericTlds[] = {"com", "net",  "org", "gov",  "edu",  "mil",
                                        "int", "biz",  "info", "name", "pro", "aero",
                                        "coop", "museum", "arpa"};

// Whether `text` holds one of the words that make a text link-like: "@",
// "src", "http", "www" or "href". One pass looks at the first byte of each.
bool holdsLinkWord(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '@':
        return true;
      case 's':
        if (text.substr(i).starts_with("src")) return true;
        break;
      case 'h':
        if (text.substr(i).starts_with("http") || text.substr(i).starts_with("href")) return true;
        break;
      case 'w':
        if (text.substr(i).starts_with("www")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Bytes that end a dotted word.
constexpr bool isWordSeparator(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '<' || c == '>' || c == '\'' || c == '"' ||
         c == '\t' || c == '\v' || c == '\f' || c == '\0';
}

// Bytes stepped over between a word and an "href" or "src" before it.
constexpr bool isPrefixGap(unsigned char c) {
  return c == ' ' || c == '\'' || c == '"' || c == '\n' || c == '\r' || c == '\t' || c == '\v' ||
         c == '\f' || c == '=';
}

bool lowerIs(char c, char want) {
  return std::tolower(static_cast<unsigned char>(c)) == want;
}

// Bytes of a domain-like name: name bytes [a-z0-9_-] in either letter
// case, and the dot between them.
constexpr unsigned char kNameByte = 1;
constexpr unsigned char kDotByte = 2;
constexpr std::array<unsigned char, 256> kDomainBytes = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = kNameByte;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = kNameByte;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = kNameByte;
  t['_'] = kNameByte;
  t['-'] = kNameByte;
  t['.'] = kDotByte;
  return t;
}();

bool isNameByte(char c) { return kDomainBytes[static_cast<unsigned char>(c)] == kNameByte; }

// The first domain-like name of `text` at or after `from`: the leftmost
// match of /[a-z0-9_-]+\.[a-z0-9._-]+[a-z0-9_-]/i, found without a regular
// expression. From a start, the first run takes every name byte up to the
// next other byte (a dot, since the run cannot give one back to be the
// dot), and the middle run takes the name bytes and dots after that dot and
// gives back bytes until a name byte ends the match; the match fails at
// that start, and at every later start inside the same first run, when no
// name byte lies at least two bytes past the dot in that stretch.
bool nextDomain(std::string_view text, size_t from, size_t& start, size_t& end) {
  const size_t n = text.size();
  size_t s = from;
  while (s < n) {
    if (!isNameByte(text[s])) {
      ++s;
      continue;
    }
    size_t dot = s + 1;
    while (dot < n && isNameByte(text[dot])) ++dot;
    if (dot == n || text[dot] != '.') {
      s = dot;
      continue;
    }
    size_t last = 0;  // the last name byte of the stretch after the dot
    for (size_t q = dot + 1; q < n && kDomainBytes[static_cast<unsigned char>(text[q])] != 0;
         ++q) {
      if (isNameByte(text[q])) last = q;
    }
    if (last >= dot + 2) {
      start = s;
      end = last + 1;
      return true;
    }
    s = dot + 1;
  }
  return false;
}

using HeaderMap = std::multimap<std::string, std::string>;

const std::string kDomUrls = "domurls";

// processUrls of `text` for `m`; with `next`, the "domurls" entry is put
// in before *next, which must be the first header sorting after "domurls".
void takeUrlText(OLMessage& m, const std::string& text, const HeaderMap::const_iterator* next);

}  // namespace

void OLMessage::getDomains() {
  if (!parsedMsg.bodyDomains.empty() && parsedMsg.bodyTokensSeen) return;
  getDomainsFromBodySection(parsedMsg.bodyDecoded.data(),
                            static_cast<unsigned>(parsedMsg.bodyDecoded.size()));
  if (passState.useBothMimeSections) {
    getDomainsFromBodySection(parsedMsg.bodyAltDecoded.data(),
                              static_cast<unsigned>(parsedMsg.bodyAltDecoded.size()));
  }
  if (engine->passOptions().scan_attachments) {
    getDomainsFromBodySection(parsedMsg.bodyAttachDecoded.data(),
                              static_cast<unsigned>(parsedMsg.bodyAttachDecoded.size()));
  }
}

void OLMessage::getDomainsFromBodySection(const char* text, unsigned length) {
  if (text == nullptr || length == 0) return;
  // Each word's "domurls" entry goes after the ones before it, where a
  // plain insertion puts it: before the first header that sorts after
  // "domurls", which these insertions leave the same.
  const HeaderMap::const_iterator next = parsedMsg.headers.upper_bound(kDomUrls);
  std::string examined;
  unsigned pos = 0;
  while (pos < length) {
    const void* found = std::memchr(text + pos, '.', length - pos);
    if (found == nullptr) break;
    const unsigned dot = static_cast<unsigned>(static_cast<const char*>(found) - text);
    unsigned start = dot;
    while (start > 0 && !isWordSeparator(static_cast<unsigned char>(text[start - 1]))) --start;
    unsigned end = dot;
    while (end < length && !isWordSeparator(static_cast<unsigned char>(text[end]))) ++end;

    // A link prefix: "href" or "src" before the word, past quotes, blanks
    // and "=". Only bytes before the word are read.
    unsigned from = start;
    if (start > 0) {
      unsigned i = start - 1;
      bool inside = true;
      while (isPrefixGap(static_cast<unsigned char>(text[i]))) {
        if (i == 0) {
          inside = false;
          break;
        }
        --i;
      }
      if (inside) {
        if (lowerIs(text[i], 'f') && i >= 3 && lowerIs(text[i - 3], 'h') &&
            lowerIs(text[i - 2], 'r') && lowerIs(text[i - 1], 'e')) {
          from = i - 3;
        } else if (lowerIs(text[i], 'c') && i >= 2 && lowerIs(text[i - 2], 's') &&
                   lowerIs(text[i - 1], 'r')) {
          from = i - 2;
        }
      }
    }
    try {
      examined.assign(text + from, end - from);
      OLUtils::lowerstring(examined);
    } catch (const std::bad_alloc&) {
      return;
    }
    takeUrlText(*this, examined, &next);
    pos = end + 1;
  }
}

void OLMessage::processUrls(const std::string& text) { takeUrlText(*this, text, nullptr); }

namespace {

void takeUrlText(OLMessage& m, const std::string& text, const HeaderMap::const_iterator* next) {
  OLParsedMessage& parsedMsg = m.parsedMsg;
  try {
    if (next != nullptr) {
      parsedMsg.headers.emplace_hint(*next, kDomUrls, text);
    } else {
      parsedMsg.headers.emplace(kDomUrls, text);
    }
    const int base = holdsLinkWord(text) ? kLinkLike : 0;
    // Successive matches: each search starts where the previous match
    // ended (the pattern never matches the empty text).
    std::string domain;
    size_t offset = 0, start = 0, end = 0;
    // The texts' lengths are those a search by offsets in int reads.
    const bool searchable = text.size() <= static_cast<size_t>(INT_MAX);
    for (int i = 0; searchable && offset < text.size() && nextDomain(text, offset, start, end);
         ++i) {
      offset = end;
      domain.assign(text, start, end - start);
      // A name holds only ASCII name bytes and dots, which lower-casing
      // leaves alone but for the capitals: a name without one (every name
      // of a lower-cased text) is already in lower case.
      if (std::any_of(domain.begin(), domain.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        OLUtils::lowerstring(domain);
      int value = base + (i == 0 ? kFirstInText : 0);
      const std::string_view label = std::string_view(domain).substr(domain.rfind('.') + 1);
      for (const char* tld : kGenericTlds) {
        if (label == tld) {
          value += kKnownTld;
          break;
        }
      }
      // Country-code and two-level top-level domains come from the IP-range
      // tables and ignored domains from the block-list configuration; this
      // build loads neither, so those names stay unflagged and none is
      // ignored.
      auto it = parsedMsg.bodyDomains.find(domain);
      if (it != parsedMsg.bodyDomains.end() && it->second >= value) continue;
      m.log->log(kLogDebug, "Inserting domain (for cache checks only)  :%s:%d\n", domain.c_str(),
                 value);
      if (it != parsedMsg.bodyDomains.end()) {
        it->second = value;
      } else {
        parsedMsg.bodyDomains.emplace(domain, value);
      }
    }
  } catch (const std::bad_alloc&) {
  }
}

// Bits of a domain block-list answer that carry the hoster type of the
// name asked about; type 1 is kept as 100, the transform id of that kind
// of hoster.
constexpr uint32_t kHosterTypeMask = 0x1C0000;
constexpr int kHosterTypeShift = 18;
constexpr int kHosterTypeOne = 100;

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The "host" part of a URL; empty when it has none.
std::string hostOf(const std::string& url) {
  std::map<std::string, std::string> parts;
  OLUtils::parseUrl(parts, url);
  const auto it = parts.find("host");
  return it == parts.end() ? std::string() : it->second;
}

// The text after the first dot of `name`; false (name unchanged) when it
// has none.
bool toParent(std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  name.erase(0, dot + 1);
  return true;
}

}  // namespace

void OLMessage::add_livefeed_psds(std::vector<OLRblNode>& batch) {
  try {
    const OLEngineSettings& o = engine->passOptions();
    const auto urls = parsedMsg.headers.equal_range("urls");
    // Hoster type of each host name asked about; 0 for no answer.
    std::map<std::string, int> hosterTypes;
    OLRbl* dnsbl = engine->dnsblFamily();
    OLRbl* rbl = engine->rblFamily();
    OLDnsResolver* resolver = engine->messageResolver();
    if (o.enable_dnsbl_check && dnsbl != nullptr && resolver != nullptr) {
      // Each URL adds at most one name: the most specific name of its host
      // that is already one of the message's query domains.
      std::vector<std::string> names;
      for (auto it = urls.first; it != urls.second; ++it) {
        std::string name = hostOf(it->second);
        if (name.empty()) continue;
        do {
          if (listed(parsedMsg.queryDomains, name)) {
            if (!listed(names, name)) {
              names.push_back(name);
              break;
            }
          }
        } while (toParent(name));
      }
      // The look-ups are answered now, before the stage's own attempts,
      // within the site family's time-out.
      const size_t first = batch.size();
      if (!names.empty() && dnsbl->prep_sbl_dnsbl(o.lbl8server_ip, names, batch)) {
        const int32_t timeout = (rbl != nullptr ? rbl : dnsbl)->timeout_s.load();
        resolver->multi_query(batch, timeout, false, false);
      }
      for (size_t i = first; i < batch.size(); ++i) {
        const OLRblNode& node = batch[i];
        int type = 0;
        if (!node.answers.empty()) {
          type = static_cast<int>((node.answers.front() & kHosterTypeMask) >> kHosterTypeShift);
          if (type == 1) type = kHosterTypeOne;
        }
        hosterTypes[node.squery] = type;
      }
    }

    OLPseudoDom* list = borrowedPseudoDom();
    if (list == nullptr || !list->ready()) return;
    std::string pseudo, name;
    for (auto it = urls.first; it != urls.second; ++it) {
      const std::string& url = it->second;
      const int urlLength = static_cast<int>(url.size());
      // The nearest name of the host (itself or a parent) that was asked
      // about; with nothing asked, the URL is not parsed a second time.
      auto found = hosterTypes.end();
      if (!hosterTypes.empty()) {
        name = hostOf(url);
        if (!name.empty()) {
          do {
            found = hosterTypes.find(name);
          } while (found == hosterTypes.end() && toParent(name));
        }
      }
      pseudo.clear();
      if (found != hosterTypes.end() && found->second != 0) {
        const int type = found->second;
        if (!list->convertToPseudoOriginalWithHoster(url.data(), urlLength, name.data(),
                                                     static_cast<int>(name.size()), type, pseudo) ||
            pseudo.empty()) {
          log->log(kLogDebug + 1, "Pseudo domain conversion failed for: %s:hoster_type:%d:\n",
                   url.c_str(), type);
          continue;
        }
        ++parsedMsg.hosterCount;
        if (listed(parsedMsg.queryDomains, pseudo)) continue;
        parsedMsg.queryDomains.push_back(pseudo);
        log->log(kLogDebug, "Inserting pseudo domain :%s:hoster_type:%d:\n", pseudo.c_str(), type);
        continue;
      }
      if (!list->convertToPseudoOriginal(url.data(), urlLength, pseudo) || pseudo.empty()) {
        log->log(kLogDebug + 1, "Pseudo domain conversion failed for: %s\n", url.c_str());
        continue;
      }
      ++parsedMsg.hosterCount;
      if (listed(parsedMsg.queryDomains, pseudo)) continue;
      parsedMsg.queryDomains.push_back(pseudo);
      log->log(kLogDebug, "Inserting pseudo domain using ol17:%s:\n", pseudo.c_str());
    }
  } catch (const std::bad_alloc&) {
    log->log(kLogWarning, "Out of memory while adding pseudo domains\n");
  }
}

}  // namespace Orlinde
