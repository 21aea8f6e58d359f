// URL and domain extraction: the decoded texts are cut into dotted words,
// each word (with an "href" or "src" before it) is recorded as a "domurls"
// pseudo-header, and the domain-like names in it enter bodyDomains with
// flags telling where they were seen.
#include "scoring/olmessage.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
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

constexpr const char* kLinkWords[] = {"@", "src", "http", "www", "href"};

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

// The domain-like names of one word. Compiled once; searches on a
// compiled pattern are safe for concurrent use.
const OLPcre& domainPattern() {
  static const OLPcre pattern("[a-z0-9_-]+\\.[a-z0-9._-]+[a-z0-9_-]", "i");
  return pattern;
}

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
      processUrls(examined);
    } catch (const std::bad_alloc&) {
      return;
    }
    pos = end + 1;
  }
}

void OLMessage::processUrls(const std::string& text) {
  try {
    parsedMsg.headers.emplace("domurls", text);
    int base = 0;
    for (const char* word : kLinkWords) {
      if (text.find(word) != std::string::npos) {
        base = kLinkLike;
        break;
      }
    }
    // Successive matches: each search starts where the previous match
    // ended (the pattern never matches the empty text).
    std::string domain;
    size_t offset = 0, start = 0, end = 0;
    for (int i = 0; offset < text.size() && domainPattern().find(text, start, end, offset); ++i) {
      offset = end;
      domain.assign(text, start, end - start);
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
      log->log(kLogDebug, "Inserting domain (for cache checks only)  :%s:%d\n", domain.c_str(),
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

// The plain conversion of every URL: the hoster types that block-list
// answers would carry are not asked for here, so no URL takes the
// conversion with a known hoster.
void OLMessage::addPseudoDomains() {
  OLPseudoDom* list = passState.ruleSnapshot.borrowed().pseudoDom;
  if (list == nullptr || !list->ready()) return;
  const auto range = parsedMsg.headers.equal_range("urls");
  std::string pseudo;
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& url = it->second;
    pseudo.clear();
    try {
      if (!list->convertToPseudoOriginal(url.data(), static_cast<int>(url.size()), pseudo) ||
          pseudo.empty()) {
        log->log(kLogDebug + 1, "Pseudo domain conversion failed for: %s\n", url.c_str());
        continue;
      }
      ++parsedMsg.hosterCount;
      bool known = false;
      for (const std::string& d : parsedMsg.queryDomains) {
        if (d == pseudo) {
          known = true;
          break;
        }
      }
      if (known) continue;
      log->log(kLogDebug, "Inserting pseudo domain using ol17:%s:\n", pseudo.c_str());
      parsedMsg.queryDomains.push_back(pseudo);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
}

}  // namespace Orlinde
