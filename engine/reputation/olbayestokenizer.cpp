#include "reputation/olbayestokenizer.h"

#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>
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

// A set of byte strings viewed in a text that outlives it: open addressing
// in one array, so a word costs no allocation of its own.
class ViewSet {
 public:
  // False when `word` was there already.
  bool insert(std::string_view word) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = std::hash<std::string_view>()(word) & mask;; at = (at + 1) & mask) {
      std::string_view& slot = slots_[at];
      if (slot.data() == nullptr) {
        slot = word;
        ++count_;
        return true;
      }
      if (slot == word) return false;
    }
  }

 private:
  void grow() {
    std::vector<std::string_view> old(slots_.empty() ? 256 : slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (const std::string_view word : old) {
      if (word.data() != nullptr) insert(word);
    }
  }

  // A power of two long; a free slot has no data (words are never empty).
  std::vector<std::string_view> slots_;
  size_t count_ = 0;
};

// The words of `text` as addToWordSet with the separator "\\s{1,256}"
// finds them: every maximal run of non-space bytes is a piece (longer
// separator runs only add empty pieces, which the length rule drops). A
// piece seen before in the text is not classified again.
void addSpaceSeparatedWords(std::set<std::string>& tokens, const std::string& text,
                            bool lowerCase) {
  static const std::string kNoPrefix;
  ViewSet seen;
  std::string piece;
  const char* const data = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && IsSpace(data[i])) ++i;
    const size_t start = i;
    while (i < n && !IsSpace(data[i])) ++i;
    if (i - start <= 2) continue;
    const std::string_view view(data + start, i - start);
    if (!seen.insert(view)) continue;
    piece.assign(view);
    OLUtils::addWordPiece(tokens, piece, kNoPrefix, lowerCase);
  }
}

constexpr size_t kNone = std::string_view::npos;

// \w of PCRE's default character tables: ASCII letters, digits and "_".
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `text` holds `word` at `at`. The words are a few bytes long and
// mostly differ at the first, so a plain loop beats a call to memcmp.
bool HasAt(std::string_view text, size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (text[at + k] != word[k]) return false;
  }
  return true;
}

// The position of the first byte at or after `at` that is not white space.
size_t SkipSpaces(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// Writes to `out` the text `in` without its spans: every span runs from the
// first start at or after the end of the previous span (or the beginning) to
// the end of the first end at or after that start's end. A start without an
// end after it stops the removal: no later start has an end either.
// `findStart(pos, end)` and `findEnd(pos, end)` return the first match at or
// after `pos` (kNone when there is none) and set `end` past it. Returns
// false, leaving `out` unspecified, when nothing was removed.
template <typename FindStart, typename FindEnd>
bool RemoveSpans(std::string_view in, std::string& out, FindStart&& findStart,
                 FindEnd&& findEnd) {
  out.clear();
  size_t from = 0;  // first byte of `in` not yet copied or removed
  bool removed = false;
  while (from < in.size()) {
    size_t s1 = 0, e1 = 0;
    const size_t s0 = findStart(from, s1);
    if (s0 == kNone || s0 >= in.size()) break;
    if (findEnd(s1, e1) == kNone) break;
    out.append(in, from, s0 - from);
    if (e1 <= s0) {
      // An empty span removes nothing; step past its start.
      out.push_back(in[s0]);
      from = s0 + 1;
      continue;
    }
    from = e1;
    removed = true;
  }
  if (removed) out.append(in, from, kNone);
  return removed;
}

// Finds a fixed text, remembering the last answer: the searches of a span
// pass move forward, so an occurrence found once answers every later search
// up to it, and a text not found after one position is never found after a
// later one. That keeps a pass linear even when the pass looks for two ends
// and only one of them occurs.
class LiteralFinder {
 public:
  LiteralFinder(std::string_view text, std::string_view literal)
      : text_(text), literal_(literal) {}

  size_t operator()(size_t pos, size_t& end) {
    if (!searched_ || pos < from_ || (at_ != kNone && at_ < pos)) {
      searched_ = true;
      from_ = pos;
      at_ = text_.find(literal_, pos);
    }
    if (at_ != kNone) end = at_ + literal_.size();
    return at_;
  }

 private:
  std::string_view text_, literal_;
  bool searched_ = false;
  size_t from_ = 0;     // where the remembered search began
  size_t at_ = kNone;   // what it found
};

// Span starts of the form "<", white space, a word, then anything other than
// ">" up to the first ">" ("<\s*style\b[^>]*>" and "<\s*comment\s*[^>]*>"),
// or with `openComment` also "<!--" (tried first at each "<").
class TagStartFinder {
 public:
  TagStartFinder(std::string_view text, std::string_view word, bool wordBoundary,
                 bool openComment)
      : text_(text), word_(word), wordBoundary_(wordBoundary), openComment_(openComment) {}

  size_t operator()(size_t pos, size_t& end) {
    for (size_t lt = text_.find('<', pos); lt != kNone; lt = text_.find('<', lt + 1)) {
      if (openComment_ && HasAt(text_, lt + 1, "!--")) {
        end = lt + 4;
        return lt;
      }
      if (noClose_) {
        if (!openComment_) return kNone;
        continue;
      }
      size_t at = SkipSpaces(text_, lt + 1);
      if (!HasAt(text_, at, word_)) continue;
      at += word_.size();
      if (wordBoundary_ && at < text_.size() && IsWordByte(text_[at])) continue;
      const size_t gt = text_.find('>', at);
      if (gt == kNone) {
        // No ">" follows: only "<!--" can still start a span.
        noClose_ = true;
        if (!openComment_) return kNone;
        continue;
      }
      end = gt + 1;
      return lt;
    }
    return kNone;
  }

 private:
  std::string_view text_, word_;
  bool wordBoundary_, openComment_;
  bool noClose_ = false;
};

// The first match at or after `pos` of "<", white space, "noframes", white
// space and ">" (`closing` false) or of "</noframes", white space and ">"
// (`closing` true).
size_t FindNoframes(std::string_view text, size_t pos, size_t& end, bool closing) {
  const std::string_view head = closing ? "</noframes" : "<";
  for (size_t lt = text.find(head, pos); lt != kNone; lt = text.find(head, lt + 1)) {
    size_t at = lt + head.size();
    if (!closing) {
      at = SkipSpaces(text, at);
      if (!HasAt(text, at, "noframes")) continue;
      at += 8;
    }
    at = SkipSpaces(text, at);
    if (at < text.size() && text[at] == '>') {
      end = at + 1;
      return lt;
    }
  }
  return kNone;
}

// Writes to `out` the text `in` with each "&nbsp;", "<p>" and "<br>"
// replaced by one space. Returns false, leaving `out` unspecified, when
// there is none.
bool ReplaceBreaks(std::string_view in, std::string& out) {
  out.clear();
  size_t copied = 0;
  bool replaced = false;
  // The next "<" and the next "&", each found with one forward search.
  size_t lt = in.find('<'), amp = in.find('&');
  while (lt != kNone || amp != kNone) {
    size_t len = 0, at;
    if (amp < lt) {
      at = amp;
      if (HasAt(in, at, "&nbsp;")) len = 6;
    } else {
      at = lt;
      if (HasAt(in, at, "<p>")) {
        len = 3;
      } else if (HasAt(in, at, "<br>")) {
        len = 4;
      }
    }
    if (len != 0) {
      out.append(in, copied, at - copied);
      out.push_back(' ');
      copied = at + len;
      replaced = true;
    }
    // Breaks hold no other "<" or "&" than their first byte.
    const size_t next = at + (len != 0 ? len : 1);
    if (lt != kNone && lt < next) lt = in.find('<', next);
    if (amp != kNone && amp < next) amp = in.find('&', next);
  }
  if (replaced) out.append(in, copied, kNone);
  return replaced;
}

// Writes to `out` the text `in` without its tags: "<", a byte that is not
// white space, "<" or ">", and up to the first ">" when at most 256 bytes lie
// between (as "<(?![\s<>])[^>]{0,256}>"). Returns false, leaving `out`
// unspecified, when there is none. The next ">" is looked up once for all
// the "<" before it, so a run of "<" without ">" costs one pass.
bool RemoveTags(std::string_view in, std::string& out) {
  constexpr size_t kMaxInside = 256;
  out.clear();
  const size_t n = in.size();
  size_t copied = 0;
  size_t gt = 0;  // the first ">" after the last "<" looked at, when beyond it
  bool removed = false;
  for (size_t lt = in.find('<'); lt != kNone && lt + 1 < n; lt = in.find('<', lt + 1)) {
    const char next = in[lt + 1];
    if (IsSpace(next) || next == '<' || next == '>') continue;
    if (gt <= lt) {
      gt = in.find('>', lt + 2);
      if (gt == kNone) break;  // no tag can end any more
    }
    if (gt - lt - 1 > kMaxInside) continue;
    out.append(in, copied, lt - copied);
    copied = gt + 1;
    lt = gt;
    removed = true;
  }
  if (removed) out.append(in, copied, kNone);
  return removed;
}

// Removes the markup of a lower-case body text `w`, in this order: style,
// comment and noframes spans, then breaks (each replaced by a space), then
// tags. Each step sees the text that the step before left (a span removed
// can join the bytes around it into a new break or tag).
void RemoveMarkup(std::string& w) {
  std::string out;
  auto step = [&](bool changed) {
    if (changed) w.swap(out);
  };
  // A span start needs its word in the text; a pass whose word is absent
  // cannot remove anything.
  if (w.find("style") != std::string::npos) {
    const std::string_view in(w);
    TagStartFinder start(in, "style", true, false);
    LiteralFinder end(in, "</style>");
    step(RemoveSpans(in, out, start, end));
  }
  if (w.find("<!--") != std::string::npos || w.find("comment") != std::string::npos) {
    const std::string_view in(w);
    TagStartFinder start(in, "comment", false, true);
    LiteralFinder dashes(in, "-->"), closing(in, "</comment>");
    auto end = [&](size_t pos, size_t& e1) {
      size_t dashesEnd = 0, closingEnd = 0;
      const size_t a = dashes(pos, dashesEnd), b = closing(pos, closingEnd);
      if (a == kNone && b == kNone) return kNone;
      e1 = a <= b ? dashesEnd : closingEnd;  // kNone is the largest position
      return a <= b ? a : b;
    };
    step(RemoveSpans(in, out, start, end));
  }
  if (w.find("noframes") != std::string::npos) {
    const std::string_view in(w);
    step(RemoveSpans(
        in, out, [&](size_t pos, size_t& e) { return FindNoframes(in, pos, e, false); },
        [&](size_t pos, size_t& e) { return FindNoframes(in, pos, e, true); }));
  }
  step(ReplaceBreaks(w, out));
  step(RemoveTags(w, out));
}

}  // namespace

void OLBayesTokenizer::strip(std::string& text, const OLPcre& start, const OLPcre& end) {
  std::string kept;
  auto find = [&text](const OLPcre& pattern) {
    return [&text, p = &pattern](size_t pos, size_t& matchEnd) {
      size_t matchStart = 0;
      return p->find(text, matchStart, matchEnd, pos) ? matchStart : kNone;
    };
  };
  if (RemoveSpans(text, kept, find(start), find(end))) text.swap(kept);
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
  // Lower-case the ASCII letters (other bytes stay). Every span, break and
  // tag begins with "<" or "&": without them there is no markup to remove.
  std::string w = text;
  char* const data = w.data();
  const size_t n = w.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    data[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
  }
  if (w.find('<') != std::string::npos || w.find('&') != std::string::npos) RemoveMarkup(w);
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
