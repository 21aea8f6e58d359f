// OLCache record reader: loads the record lines of a data set's container
// files into the stores that hold the set.
//
// A record line is: sign "," type "," field 2 "," ... The sign "+" adds or
// replaces, "-" removes; other signs are ignored. The type word is matched
// without regard to case and by prefix ("rules" counts as "rule"). The
// file's last line, its MD5 digest, matches no type and is ignored.
//
// Cutting depends on the stores given: with a rule sink a line has three
// fields (sign, type and the whole rest, which holds the TAB-separated rule
// line and may contain commas); otherwise (override table) it is split at
// commas with a backslash taking the next byte literally. Every field is cut
// to kMaxFieldLength bytes and at most kMaxFields fields are kept, so a
// hostile file cannot make the reader hold more than that per line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/oloverride.h"
#include "data/olcache.h"
#include "data/olgzbf.h"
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

void cutField(std::string& field) {
  if (field.size() > OLCache::kMaxFieldLength) field.resize(OLCache::kMaxFieldLength);
}

// Rule mode: sign, type (each up to its first comma) and the rest.
void cutRuleMode(const char* line, std::vector<std::string>& fields) {
  fields.clear();
  const char* p = line;
  for (int i = 0; i < 2; ++i) {
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) {
      if (*p != '\0') fields.emplace_back(p);
      for (std::string& f : fields) cutField(f);
      return;
    }
    fields.emplace_back(p, static_cast<size_t>(comma - p));
    p = comma + 1;
  }
  fields.emplace_back(p);
  for (std::string& f : fields) cutField(f);
}

// Escaped mode: commas separate, a backslash takes the next byte literally.
void cutEscapedMode(const char* line, std::vector<std::string>& fields) {
  OLUtils::smartSplit(fields, line, std::string("\\,\n", 3), '\\', false);
  if (fields.size() > OLCache::kMaxFields) fields.resize(OLCache::kMaxFields);
  for (std::string& f : fields) cutField(f);
}

void applyLine(const char* line, const std::vector<std::string>& fields, OLOverride* override,
               OLRuleSink* ruleSink, int32_t productId, int32_t sdkVersion,
               int32_t matchLimit) {
  const std::string& sign = fields[0];
  const bool add = sign == "+";
  const bool remove = sign == "-";
  const std::string type = fields.size() > 1 ? fields[1] : std::string();
  if (fields.size() >= 3 && typeIs(type, "rule")) {
    if (ruleSink == nullptr) return;
    if (add) {
      ruleSink->replaceRule(fields[2].c_str(), productId, sdkVersion, matchLimit);
    } else if (remove) {
      ruleSink->deleteRule(fields[2].c_str());
    }
    return;
  }
  if (typeIs(type, "opt") || typeIs(type, "dns")) {
    if (override == nullptr || (!add && !remove)) return;
    // The override table reads its own, lenient split: a backslash escapes
    // only a following comma or newline.
    std::vector<std::string> parts;
    OLUtils::smartSplit(parts, line, std::string("\\,\n", 3), '\\', true);
    if (parts.size() > OLCache::kMaxFields) parts.resize(OLCache::kMaxFields);
    for (std::string& f : parts) cutField(f);
    override->parse_line(parts);
  }
}

}  // namespace

bool OLCache::gzip2xml(const std::string& path, OLOverride* override, OLRuleSink* ruleSink,
                       int32_t productId, int32_t sdkVersion, int32_t matchLimit,
                       bool skipAll) {
  try {
    OLgzbf file;
    if (!file.openRead(path, true, true)) return false;
    std::vector<std::string> fields;
    fields.reserve(8);
    while (char* line = file.gets()) {
      if (ruleSink != nullptr) {
        cutRuleMode(line, fields);
      } else {
        cutEscapedMode(line, fields);
      }
      if (fields.empty() || fields[0].empty() || skipAll) continue;
      applyLine(line, fields, override, ruleSink, productId, sdkVersion, matchLimit);
    }
    const bool ok = !file.error();
    file.close();
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLCache::read_cache(const std::string& sourceDir, const std::string& destinationDir,
                         const std::string& N, bool skipFull, OLOverride* override,
                         OLRuleSink* ruleSink, int32_t productId, int32_t sdkVersion,
                         int32_t matchLimit) {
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
        if (override != nullptr &&
            override->parse_start(newestFull, newestIncr) == OLOverride::kAlreadyApplied) {
          alreadyApplied = true;
          break;
        }
      }
      const std::string path = sourceDir + "/" + name;
      if (!OLUtils::createOlbinLockFile(path, sourceDir, destinationDir, true)) continue;
      if (verifyFileMD5(path, true)) {
        gzip2xml(path, override, ruleSink, productId, sdkVersion, matchLimit, false);
      } else {
        ::remove(path.c_str());
      }
      OLUtils::removeOlbinLockFile(path, sourceDir, destinationDir, true);
    }
    if (prepared && !alreadyApplied && override != nullptr) override->parse_end();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
