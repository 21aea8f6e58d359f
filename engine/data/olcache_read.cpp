// OLCache record reader: loads the record lines of a data set's container
// files into the stores that hold the set.
//
// A record line is: sign "," type "," field 2 "," ... The sign "+" adds or
// replaces, "-" removes; other signs are ignored ("phrasever" takes either).
// The type word is matched without regard to case and by prefix ("rules"
// counts as "rule", "domain" as "dom"); the words are tried in a fixed order
// and a word whose field count is not met lets the next one be tried. The
// file's last line, its MD5 digest, matches no type and is ignored.
//
// Cutting depends on the stores given: with a rule sink a line has three
// fields (sign, type and the whole rest, which holds the TAB-separated rule
// line and may contain commas); with the override table, the phrase or the
// pseudo-domain store it is split at commas with a backslash taking the next
// byte literally (escaped mode); otherwise it has up to seven comma-separated
// fields and an empty field ends them (plain mode). Every field is cut to
// kMaxFieldLength bytes and at most kMaxFields fields are kept, so a hostile
// file cannot make the reader hold more than that per line. A list record
// whose field was longer than that, or whose number does not parse, is not
// applied and is reported to the record sink with its line number.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/oloverride.h"
#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olrecordsink.h"
#include "data/olrulesink.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// Whether `type` begins with `word`, ignoring case.
bool typeIs(const std::string& type, const char* word) {
  const size_t n = std::strlen(word);
  if (type.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = type[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != word[i]) return false;
  }
  return true;
}


enum class Mode { kRule, kEscaped, kPlain };

// Rule mode: sign, type (each up to its first comma) and the rest.
void cutRuleMode(const char* line, std::vector<std::string>& fields) {
  fields.clear();
  const char* p = line;
  for (int i = 0; i < 2; ++i) {
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) {
      if (*p != '\0') fields.emplace_back(p);
      return;
    }
    fields.emplace_back(p, static_cast<size_t>(comma - p));
    p = comma + 1;
  }
  fields.emplace_back(p);
}

// Escaped mode: commas separate, a backslash takes the next byte literally.
void cutEscapedMode(const char* line, std::vector<std::string>& fields) {
  OLUtils::smartSplit(fields, line, std::string("\\,\n", 3), '\\', false);
  if (fields.size() > OLCache::kMaxFields) fields.resize(OLCache::kMaxFields);
}

// Cuts every field to the bound, noting which were cut.
void cutFields(std::vector<std::string>& fields, std::vector<bool>& cut) {
  cut.assign(fields.size(), false);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].size() > OLCache::kMaxFieldLength) {
      fields[i].resize(OLCache::kMaxFieldLength);
      cut[i] = true;
    }
  }
}

// Plain mode: up to seven fields separated by commas; an empty field ends
// the line's fields.
constexpr size_t kPlainFields = 7;
void cutPlainMode(const char* line, std::vector<std::string>& fields) {
  size_t n = 0;
  const char* p = line;
  while (n < kPlainFields) {
    const char* comma = std::strchr(p, ',');
    const size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (len == 0) break;
    if (fields.size() <= n) fields.emplace_back();
    fields[n].assign(p, len);
    ++n;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  fields.resize(n);
}

// A decimal int32 ("int" fields): optional sign, digits only.
bool parseInt(const std::string& text, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// A decimal uint32 ("unsigned" fields): digits only.
bool parseUnsigned(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// The record types in the order they are tried, with the fields each needs.
enum class Record {
  kRule, kSenderIp, kOverride, kIgnoredIp, kSender, kRecipient, kDomain, kEmailHosters, kCode,
  kHst, kHosters, kPhraseVersion, kPhrases, kPink, kSpoofed, kSpf
};
struct RecordType {
  const char* word;
  size_t minFields;
  Record record;
};
constexpr RecordType kRecordTypes[] = {
    {"rule", 3, Record::kRule},          {"sip", 5, Record::kSenderIp},
    {"opt", 1, Record::kOverride},       {"dns", 1, Record::kOverride},
    {"igip", 5, Record::kIgnoredIp},     {"from", 4, Record::kSender},
    {"rcpt", 4, Record::kRecipient},     {"dom", 4, Record::kDomain},
    {"ehosters", 3, Record::kEmailHosters}, {"code", 5, Record::kCode},
    {"hst", 4, Record::kHst},            {"hosters", 4, Record::kHosters},
    {"phrasever", 4, Record::kPhraseVersion}, {"phrases", 6, Record::kPhrases},
    {"pink", 4, Record::kPink},          {"frip", 4, Record::kSpoofed},
    {"spf", 4, Record::kSpf},
};

// One line being applied: its fields, which of them were cut, and where to
// report a record that is not applied.
struct LineContext {
  const char* line;
  const std::vector<std::string>& fields;
  const std::vector<bool>& cut;
  const std::string& path;
  uint32_t lineNumber;
  OLRecordSink* stores;

  const std::string& field(size_t i) const {
    static const std::string kEmpty;
    return i < fields.size() ? fields[i] : kEmpty;
  }
  bool reject(const char* reason) const {
    stores->rejected(path, lineNumber, reason);
    return false;
  }
  // False (reported) when one of fields 2 .. `last` was longer than the bound.
  bool fieldsWhole(size_t last) const {
    for (size_t i = 2; i <= last && i < cut.size(); ++i)
      if (cut[i]) return reject("field longer than 1023 bytes");
    return true;
  }
  bool intField(size_t i, int32_t& v) const {
    if (!parseInt(field(i), v)) return reject("field is not a number");
    return true;
  }
  // An optional number: absent or empty reads 0.
  bool optionalIntField(size_t i, int32_t& v) const {
    v = 0;
    return field(i).empty() || intField(i, v);
  }
  bool unsignedField(size_t i, uint32_t& v) const {
    if (!parseUnsigned(field(i), v)) return reject("field is not an unsigned number");
    return true;
  }
  bool applied(bool ok) const { return ok || reject("the store refused the record"); }
};

// Whether an "hst" record's version range (field 4: lowest[:highest]) admits
// the pseudo-domain store's engine version.
bool hstAdmits(const LineContext& c, int32_t version) {
  int32_t low = 0, high = 999999999;
  if (c.fields.size() != 4 && !c.field(4).empty()) {
    std::vector<std::string> parts;
    OLUtils::split(parts, c.field(4), ":", false, false);
    low = OLUtils::convertVersion(parts[0]);
    if (parts.size() > 1) high = OLUtils::convertVersion(parts[1]);
  }
  return version >= low && version <= high;
}

std::string trimmed(const std::string& text) {
  std::string t = text;
  OLUtils::trim(t);
  return t;
}

// Applies one list record to the sink; false when it was not applied.
void applyListRecord(Record record, bool add, const LineContext& c) {
  OLRecordSink& s = *c.stores;
  const uint32_t have = s.stores();
  auto given = [have](uint32_t store) { return (have & store) != 0; };
  int32_t a = 0, b = 0, d = 0;
  uint32_t first = 0, last = 0;
  switch (record) {
    case Record::kSenderIp:
    case Record::kIgnoredIp: {
      const bool ip = record == Record::kSenderIp;
      if (!given(ip ? OLRecordSink::kSenderIpRep : OLRecordSink::kIgnoredIp)) return;
      if (!c.fieldsWhole(4) || !c.intField(2, a) || !c.unsignedField(3, first) ||
          !c.unsignedField(4, last)) {
        return;
      }
      if (first > last) return;
      c.applied(ip ? s.applySenderIp(add, first, last, a) : s.applyIgnoredIp(add, first, last, a));
      return;
    }
    case Record::kSender:
    case Record::kRecipient:
    case Record::kPink: {
      const uint32_t store = record == Record::kSender      ? OLRecordSink::kSenderRep
                             : record == Record::kRecipient ? OLRecordSink::kRcptRep
                                                            : OLRecordSink::kPinkDomain;
      if (!given(store) || !c.fieldsWhole(3) || (add && !c.intField(2, a))) return;
      const std::string& key = c.field(3);
      c.applied(record == Record::kSender      ? s.applySender(add, key, a)
                : record == Record::kRecipient ? s.applyRecipient(add, key, a)
                                               : s.applyPinkDomain(add, key, a));
      return;
    }
    case Record::kDomain:
      if (!given(OLRecordSink::kDomainRep) || !c.fieldsWhole(4)) return;
      if (add && (!c.intField(2, a) || !c.optionalIntField(4, b))) return;
      c.applied(s.applyDomain(add, c.field(3), a, b));
      return;
    case Record::kEmailHosters:
      if (!given(OLRecordSink::kPseudoDom) || !s.pseudoDomReady() || !c.fieldsWhole(2)) return;
      c.applied(s.applyEmailHoster(add, c.field(2)));
      return;
    case Record::kCode:
      if (!given(OLRecordSink::kPseudoDom) || !s.pseudoDomReady() || !c.fieldsWhole(4) ||
          !c.intField(2, a)) {
        return;
      }
      c.applied(s.applyTransformCode(add, a, trimmed(c.field(3)), trimmed(c.field(4))));
      return;
    case Record::kHst:
    case Record::kHosters:
      if (!given(OLRecordSink::kPseudoDom) || !s.pseudoDomReady() || !c.fieldsWhole(3) ||
          !c.intField(3, a)) {
        return;
      }
      if (record == Record::kHst && !hstAdmits(c, s.pseudoDomVersion())) return;
      c.applied(s.applyHoster(add, c.field(2), a));
      return;
    case Record::kPhraseVersion:
      if (!given(OLRecordSink::kPhrase) || !c.fieldsWhole(3)) return;
      c.applied(s.applyPhraseVersion(c.field(2), c.field(3)));
      return;
    case Record::kPhrases:
      if (!given(OLRecordSink::kPhrase) || !c.fieldsWhole(7)) return;
      if (add) {
        if (!c.intField(4, a) || !c.intField(5, b) || !c.intField(6, d)) return;
        c.applied(s.applyPhrase(true, c.field(2), c.field(3), a, b, d,
                           c.fields.size() >= 8 ? c.field(7) : std::string("PHRASEDEFAULT")));
      } else {
        if (!c.intField(5, b)) return;
        c.applied(s.applyPhrase(false, c.field(2), std::string(), 0, b, 0, std::string()));
      }
      return;
    case Record::kSpoofed:
      if (!given(OLRecordSink::kSpoofedSender) || !c.fieldsWhole(4)) return;
      c.applied(s.applySpoofedSender(add, c.field(3), c.field(2), c.field(4)));
      return;
    case Record::kSpf:
      if (!given(OLRecordSink::kSpfCache) || !c.fieldsWhole(5) || !c.intField(3, a)) return;
      c.applied(s.applySpf(add, c.field(2), a, c.field(4), c.field(5)));
      return;
    case Record::kRule:
    case Record::kOverride:
      return;
  }
}

void applyLine(const LineContext& c, OLOverride* override, OLRuleSink* ruleSink,
               int32_t productId, int32_t sdkVersion, int32_t matchLimit) {
  const std::vector<std::string>& fields = c.fields;
  const std::string& sign = fields[0];
  const bool add = sign == "+";
  const bool remove = sign == "-";
  const std::string& type = c.field(1);
  for (const RecordType& t : kRecordTypes) {
    if (fields.size() < t.minFields || !typeIs(type, t.word)) continue;
    if (t.record == Record::kPhraseVersion) {
      if (c.stores != nullptr) applyListRecord(t.record, true, c);
      return;
    }
    if (!add && !remove) return;
    switch (t.record) {
      case Record::kRule:
        if (ruleSink == nullptr) return;
        if (add) {
          ruleSink->replaceRule(fields[2].c_str(), productId, sdkVersion, matchLimit);
        } else {
          ruleSink->deleteRule(fields[2].c_str());
        }
        return;
      case Record::kOverride: {
        if (override == nullptr) return;
        // The override table reads its own, lenient split: a backslash
        // escapes only a following comma or newline.
        std::vector<std::string> parts;
        OLUtils::smartSplit(parts, c.line, std::string("\\,\n", 3), '\\', true);
        if (parts.size() > OLCache::kMaxFields) parts.resize(OLCache::kMaxFields);
        for (std::string& f : parts) {
          if (f.size() > OLCache::kMaxFieldLength) f.resize(OLCache::kMaxFieldLength);
        }
        override->parse_line(parts);
        return;
      }
      default:
        if (c.stores != nullptr) applyListRecord(t.record, add, c);
        return;
    }
  }
}

}  // namespace

bool OLCache::gzip2xml(const std::string& path, OLRecordSink* stores, OLOverride* override,
                       OLRuleSink* ruleSink, int32_t productId, int32_t sdkVersion,
                       int32_t matchLimit, bool skipAll) {
  try {
    OLgzbf file;
    if (!file.openRead(path, true, true)) return false;
    const uint32_t given = stores != nullptr ? stores->stores() : 0;
    const Mode mode = ruleSink != nullptr ? Mode::kRule
                      : (override != nullptr ||
                         (given & (OLRecordSink::kPhrase | OLRecordSink::kPseudoDom)) != 0)
                          ? Mode::kEscaped
                          : Mode::kPlain;
    std::vector<std::string> fields;
    std::vector<bool> cut;
    fields.reserve(8);
    uint32_t lineNumber = 0;
    while (char* line = file.gets()) {
      ++lineNumber;
      switch (mode) {
        case Mode::kRule: cutRuleMode(line, fields); break;
        case Mode::kEscaped: cutEscapedMode(line, fields); break;
        case Mode::kPlain: cutPlainMode(line, fields); break;
      }
      if (fields.empty() || fields[0].empty() || skipAll) continue;
      cutFields(fields, cut);
      const LineContext context{line, fields, cut, path, lineNumber, stores};
      applyLine(context, override, ruleSink, productId, sdkVersion, matchLimit);
    }
    const bool ok = !file.error();
    file.close();
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLCache::luagzip2xml(const std::string& path, const std::string& N, OLRecordSink* stores) {
  if (N != kLuaCodeSet) return true;
  try {
    OLgzbf file;
    if (!file.openRead(path, true, false)) return false;
    std::string text;
    while (char* line = file.gets()) {
      text += line;
      text += '\n';
    }
    const bool ok = !file.error();
    file.close();
    // The last 33 characters are the digest line and the newline after it.
    text.resize(text.size() > 33 ? text.size() - 33 : 0);
    if (stores != nullptr && (stores->stores() & OLRecordSink::kLuaCode) != 0) {
      stores->applyLuaCode(text);
    }
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLCache::read_cache(const std::string& sourceDir, const std::string& destinationDir,
                         const std::string& N, bool skipFull, OLRecordSink* stores,
                         OLOverride* override, OLRuleSink* ruleSink, int32_t productId,
                         int32_t sdkVersion, int32_t matchLimit) {
  try {
    std::vector<std::string> names;
    getFilesList(sourceDir, N, names, false);
    std::string newestFull;
    std::string newestIncr;
    findRecent(names, newestFull, newestIncr, false);
    if (newestFull.empty()) return false;
    std::sort(names.begin(), names.end());

    bool prepared = false;
    bool alreadyApplied = false;
    for (const std::string& name : names) {
      if (skipFull && name.find(".full.") != std::string::npos) continue;
      if (!prepared) {
        prepared = true;
        if (stores != nullptr && !stores->prepare(destinationDir + "/" + N + ".tmp")) return false;
        if (override != nullptr &&
            override->parse_start(newestFull, newestIncr) == OLOverride::kAlreadyApplied) {
          alreadyApplied = true;
          break;
        }
      }
      const std::string path = sourceDir + "/" + name;
      if (!OLUtils::createOlbinLockFile(path, sourceDir, destinationDir, true)) continue;
      if (verifyFileMD5(path, true)) {
        if (N == kLuaCodeSet) {
          const bool ok = luagzip2xml(path, N, stores);
          OLUtils::removeOlbinLockFile(path, sourceDir, destinationDir, true);
          return ok;
        }
        gzip2xml(path, stores, override, ruleSink, productId, sdkVersion, matchLimit, false);
      } else {
        ::remove(path.c_str());
      }
      OLUtils::removeOlbinLockFile(path, sourceDir, destinationDir, true);
    }
    if (prepared && stores != nullptr && !stores->finish()) return false;
    if (prepared && !alreadyApplied && override != nullptr) override->parse_end();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
