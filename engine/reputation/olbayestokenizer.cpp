#include "reputation/olbayestokenizer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/olpcre.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// The compiled patterns, shared read-only by every tokenizer.
struct Patterns {
  // Header words: runs of word characters, bytes 0x80-0xff, "$", "." and
  // "%"; the at sign separates.
  OLPcre headerSeparator{"[^\\w\\x80-\\xff$.%]{1,256}", ""};
  // Removed body spans, in the order they are removed.
  OLPcre styleStart{"<\\s*style\\b[^>]*>", ""};
  OLPcre styleEnd{"</style>", ""};
  OLPcre commentStart{"<!--|<\\s*comment\\s*[^>]*>", ""};
  OLPcre commentEnd{"-->|</comment>", ""};
  OLPcre noframesStart{"<\\s*noframes\\s*>", ""};
  OLPcre noframesEnd{"</noframes\\s*>", ""};
  OLPcre bodyBreak{"&nbsp;|<(?:p|br)>", ""};
  OLPcre bodyTag{"<(?![\\s<>])[^>]{0,256}>", "s"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Headers whose words are not tokens.
bool excludedHeader(const std::string& name) {
  static const char* const kNames[] = {
      "date",      "urls",        "received",  "from",      "to",
      "reply-to",  "in-reply-to", "sender",    "cc",        "resent-from",
      "resent-to", "resent-cc",   "x-message-info"};
  for (const char* excluded : kNames) {
    if (name == excluded) return true;
  }
  static const char* const kPrefixes[] = {"content-", "mime-", "x-original", "message-id"};
  for (const char* prefix : kPrefixes) {
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

// Headers whose absence is a token of its own, in order.
constexpr const char* kBlankHeaders[] = {"from", "to", "message-id", "date", "subject"};

// Appends to `pieces` the non-empty runs of `text` between bytes of
// `separators`.
void splitAt(const std::string& text, const char* separators,
             std::vector<std::string>& pieces) {
  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find_first_of(separators, from);
    if (to == std::string::npos) to = text.size();
    if (to > from) pieces.emplace_back(text, from, to - from);
    from = to + 1;
  }
}

// \s of PCRE's default character tables: HT, LF, VT, FF, CR and space.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of `text` as addToWordSet with the separator "\\s{1,256}"
// finds them: every maximal run of non-space bytes is a piece (longer
// separator runs only add empty pieces, which the length rule drops). A
// piece seen before in the text is not classified again.
void addSpaceSeparatedWords(std::set<std::string>& tokens, const std::string& text,
                            bool lowerCase) {
  static const std::string kNoPrefix;
  std::unordered_set<std::string_view> seen;
  seen.reserve(text.size() / 16);
  std::string piece;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < n && !IsSpace(text[i])) ++i;
    if (i - start <= 2) continue;
    const std::string_view view(text.data() + start, i - start);
    if (!seen.insert(view).second) continue;
    piece.assign(view);
    OLUtils::addWordPiece(tokens, piece, kNoPrefix, lowerCase);
  }
}

// Lower-cases the ASCII letters of `text` (other bytes stay).
void lowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Runs `apply` on the part of `text` up to and including its last ">"
// and joins the untouched rest back on. The body spans and tags all end in
// ">", so nothing after the last one can take part in a match; leaving it
// out keeps the unbounded "[^>]*" of the span starts from scanning a tail
// without ">" again at every "<".
template <typename Apply>
void beforeLastClose(std::string& text, Apply apply) {
  const size_t last = text.rfind('>');
  if (last == std::string::npos) return;
  if (last + 1 == text.size()) {
    apply(text);
    return;
  }
  std::string head(text, 0, last + 1);
  apply(head);
  head.append(text, last + 1, std::string::npos);
  text.swap(head);
}

}  // namespace

void OLBayesTokenizer::strip(std::string& text, const OLPcre& start, const OLPcre& end) {
  std::string kept;
  size_t from = 0;  // first byte of `text` not yet copied or removed
  bool removed = false;
  while (from < text.size()) {
    size_t s0, s1, e0, e1;
    if (!start.find(text, s0, s1, from)) break;
    // A start without an end after it: no later start has one either.
    if (!end.find(text, e0, e1, s1)) break;
    kept.append(text, from, s0 - from);
    if (e1 <= s0) {
      // An empty span removes nothing; step past its start.
      kept.push_back(text[s0]);
      from = s0 + 1;
      continue;
    }
    from = e1;
    removed = true;
  }
  if (!removed) return;
  kept.append(text, from, std::string::npos);
  text.swap(kept);
}

void OLBayesTokenizer::addUrlTokens(const std::string& url, std::set<std::string>& bayesTokens) {
  std::vector<std::string> segments, pieces;
  splitAt(url, "/", segments);
  for (const std::string& segment : segments) splitAt(segment, ";?:@&=+,$.", pieces);
  for (const std::string& piece : pieces) bayesTokens.insert("url:" + piece);

  std::map<std::string, std::string> parts;
  OLUtils::parseUrl(parts, url);
  const auto host = parts.find("host");
  if (host != parts.end() && !host->second.empty()) {
    const std::string& h = host->second;
    size_t from = 0;
    for (;;) {
      bayesTokens.insert("url:" + h.substr(from));
      const size_t dot = h.find('.', from + 1);
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
  }
  bayesTokens.insert("url:" + OLUtils::getMD5(url).substr(0, 16));
}

void OLBayesTokenizer::tokenizeBody(const std::string& text,
                                    std::set<std::string>& bayesTokens) const {
  if (text.empty()) return;
  const Patterns& p = patterns();
  std::string w = text;
  lowerAscii(w);
  // Every span, break and tag begins with "<" or "&".
  const bool markup =
      std::any_of(w.begin(), w.end(), [](char c) { return c == '<' || c == '&'; });
  if (markup) {
    // A span start needs its word in the text; a pass whose word is absent
    // cannot remove anything.
    if (w.find("style") != std::string::npos) {
      beforeLastClose(w, [&](std::string& t) { strip(t, p.styleStart, p.styleEnd); });
    }
    if (w.find("<!--") != std::string::npos || w.find("comment") != std::string::npos) {
      beforeLastClose(w, [&](std::string& t) { strip(t, p.commentStart, p.commentEnd); });
    }
    if (w.find("noframes") != std::string::npos) {
      beforeLastClose(w, [&](std::string& t) { strip(t, p.noframesStart, p.noframesEnd); });
    }
    w = p.bodyBreak.replace(w, " ", -1);
    beforeLastClose(w, [&](std::string& t) { t = p.bodyTag.replace(t, "", -1); });
  }
  // Already lower case.
  addSpaceSeparatedWords(bayesTokens, w, false);
}

void OLBayesTokenizer::tokenize(const Message& message, std::set<std::string>& bayesTokens,
                                std::set<std::string>& headerTokens) const {
  const Patterns& p = patterns();
  static const std::multimap<std::string, std::string> kNoHeaders;
  const auto& headers = message.headers != nullptr ? *message.headers : kNoHeaders;
  std::set<std::string> words;
  for (const auto& [name, value] : headers) {
    if (name == "subject") {
      OLUtils::addToWordSet(bayesTokens, value, p.headerSeparator, name + ":", false);
    } else if (!message.ignoreEasyHeaders && !excludedHeader(name)) {
      words.clear();
      OLUtils::addToWordSet(words, value, p.headerSeparator, name + ":", true);
      bayesTokens.insert(words.begin(), words.end());
      headerTokens.insert(words.begin(), words.end());
    }
    if (name == "urls") addUrlTokens(value, bayesTokens);
  }
  for (const std::string* text : {message.body, message.bodyAlt, message.bodyAttach}) {
    if (text != nullptr) tokenizeBody(*text, bayesTokens);
  }
  for (const char* name : kBlankHeaders) {
    if (headers.find(name) == headers.end()) bayesTokens.insert(std::string(name) + "blank:blank");
  }
  if (message.body == nullptr || message.body->empty()) bayesTokens.insert("bodyblank:blank");
  if (message.countryCodes != nullptr) {
    for (const std::string& code : *message.countryCodes) bayesTokens.insert("countrycode:" + code);
  }
  if (message.envelope != nullptr) {
    addSpaceSeparatedWords(bayesTokens, *message.envelope, true);
  }
}

}  // namespace Orlinde
