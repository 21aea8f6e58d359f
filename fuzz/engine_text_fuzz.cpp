// Fuzzes the engine's text parsers: dates, HTML entities, percent escapes,
// escaped splitting, Base64, scrambled strings and regular expressions.
//
// Input layout: byte 0 holds flags, byte 1 the escape byte and bytes 2..3
// the separator set of the splitter; the rest is the text. Every parser gets
// the text; results are checked where an invariant is known (Base64 round
// trip, decoded texts never grow, a parsed date reads back from its
// canonical form, piece counts of the splitter).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/olbase64.h"
#include "foundation/ollog.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"

using Orlinde::OLBase64;
using Orlinde::OLLog;
using Orlinde::OLPcre;
using Orlinde::OLUtils;

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void FuzzDate(const std::string &text) {
  const time_t t = OLUtils::parse_rfc822_date(text);
  if (t == -1) return;
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 0 || tm.tm_year > 8000) return;
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  if (n == 0) return;
  if (OLUtils::parse_rfc822_date(std::string(buf, n)) != t) Fail("canonical form of a parsed date reads differently");
}

void FuzzDecoders(const std::string &text) {
  std::string html = text;
  OLUtils::htmlDecode(html);
  if (html.size() > text.size()) Fail("htmlDecode made the text longer");
  std::string url = text;
  OLUtils::urlDecode(url);
  if (url.size() > text.size()) Fail("urlDecode made the text longer");

  std::string raw;
  if (!OLBase64::decode(raw, text)) Fail("Base64 decode failed without memory shortage");
  if (raw.size() > text.size()) Fail("Base64 decode made the text longer");
  std::vector<char> rawv;
  OLBase64::decode(rawv, text);
  if (std::string(rawv.begin(), rawv.end()) != raw) Fail("Base64 decode forms disagree");
  std::string enc, back;
  if (!OLBase64::encode(enc, text) || !OLBase64::decode(back, enc)) Fail("Base64 round trip failed");
  if (back != text) Fail("Base64 round trip changed the text");
}

void FuzzSplit(const std::string &text, char escape, const std::string &seps, bool only_before) {
  std::string characters;
  if (escape != '\0') characters.push_back(escape);
  characters += seps;
  std::vector<std::string> out = {"stale", "pieces"};
  const bool ok = OLUtils::smartSplit(out, text, characters, escape, only_before);
  if (!ok) {
    if (!out.empty()) Fail("smartSplit failed and left pieces");
    return;
  }
  if (escape == '\0') {
    size_t separators = 0;
    for (char c : text)
      if (seps.find(c) != std::string::npos) ++separators;
    if (out.size() != separators + 1) Fail("smartSplit piece count differs from the separators");
  }
  size_t total = 0;
  for (const auto &p : out) total += p.size();
  if (total > text.size()) Fail("smartSplit pieces longer than the text");
}

void FuzzValidate(const std::string &text, OLLog &log) {
  std::string keep = text;
  if (OLUtils::validateString(keep, false, log) && keep != text)
    Fail("validateString without strip changed a valid text");
  std::string strip = text;
  OLUtils::validateString(strip, true, log);

  // A properly framed and scrambled body must validate and strip to itself.
  std::string framed = "BEGIN\r\n" + text + "END\r\n" + OLUtils::getMD5(text);
  OLUtils::doxor(framed);
  if (!OLUtils::validateString(framed, true, log)) Fail("validateString refused a framed body");
  if (framed != text) Fail("validateString stripped to a different body");
}

// Patterns of the kind rules carry, run over the fuzz text.
const OLPcre &Pattern(size_t i) {
  static const OLPcre kPatterns[] = {
      OLPcre("(?:https?://)?([a-z0-9.-]+)\\.([a-z]{2,6})(/\\S*)?", "i"),
      OLPcre("^(\\w+):\\s*(.*)$", "m"),
      OLPcre("(a|b)*c", ""),
      OLPcre("=\\?([^?]+)\\?([bq])\\?([^?]*)\\?=", "i"),
      OLPcre("\\d{1,3}(\\.\\d{1,3}){3}", ""),
      OLPcre("", ""),
      OLPcre("x*", ""),
      OLPcre(".", "s"),
  };
  return kPatterns[i % (sizeof kPatterns / sizeof kPatterns[0])];
}

void FuzzPcre(const std::string &text, uint8_t flags) {
  const OLPcre &re = Pattern(flags);
  re.match(text);
  int s = -1, e = -1;
  if (re.find(text, s, e, flags % 7) && (s < 0 || e < s || static_cast<size_t>(e) > text.size()))
    Fail("find reported a match outside the text");
  const int count = re.count_matches(text);
  std::vector<std::vector<std::string>> all;
  const int n = re.match_all(text, all);
  if (n != static_cast<int>(all.size()) || n < 0) Fail("match_all count differs from its entries");
  if (count > n + 1) Fail("count_matches exceeds match_all");
  std::vector<std::string> pieces;
  re.split(text, pieces, (flags & 1) != 0);
  re.replace(text, "<r>", (flags & 2) ? -1 : 1);

  // The text itself as a pattern, over a fixed subject.
  const std::string pattern = text.substr(0, 64);
  static const char *kModifiers[] = {"", "i", "m", "s", "x", "imsx"};
  OLPcre mine(pattern, kModifiers[flags % 6]);
  if (mine.valid()) {
    const std::string subject = "Subject: Re: =?utf-8?q?caf=C3=A9?= http://example.com/a?b=1 1.2.3.4 aaab";
    mine.match(subject);
    all.clear();
    mine.match_all(subject, all);
    OLPcre copy(mine);
    if (copy.valid() != mine.valid()) Fail("a copied pattern did not compile again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  static OLLog log;
  const uint8_t flags = data[0];
  const char escape = static_cast<char>(data[1]);
  std::string seps;
  for (int i = 2; i < 4; ++i)
    if (data[i] != 0 && static_cast<char>(data[i]) != escape) seps.push_back(static_cast<char>(data[i]));
  const std::string text(reinterpret_cast<const char *>(data) + 4, size - 4);

  FuzzDate(text);
  FuzzDecoders(text);
  FuzzSplit(text, escape, seps, (flags & 0x80) != 0);
  FuzzValidate(text, log);
  FuzzPcre(text, flags);
  return 0;
}
