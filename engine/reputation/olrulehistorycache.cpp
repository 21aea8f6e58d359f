#include "reputation/olrulehistorycache.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/olrulehistory.h"

namespace Orlinde {

std::string OLRuleHistoryCache::fullPath() const {
  return dir_ + OLUtils::dir_separator() + name_ + kFullSuffix;
}

bool OLRuleHistoryCache::serialize(OLRuleHistory& history) {
  OLgzbf file;
  const std::string path = fullPath();
  if (!file.openWrite(path, true, true)) {
    log_.log(kLogWarning, "History: cannot write %s\n", path.c_str());
    return false;
  }
  // A short write shows through the file's error flag, which also keeps
  // close() from replacing the previous full file.
  history.serialize(file);
  const bool committed = file.close();
  const bool ok = committed && !file.error();
  if (!ok) log_.log(kLogWarning, "History: writing %s failed\n", path.c_str());
  return ok;
}

bool OLRuleHistoryCache::gzip2xml(const std::string& path, bool isFull, OLRuleHistory& history) {
  std::string text;
  bool containerError = false;
  {
    OLgzbf file;
    if (!file.openRead(path, isFull, true)) {
      log_.log(kLogWarning, "History: cannot open %s\n", path.c_str());
      return false;
    }
    char chunk[kReadChunk];
    try {
      for (;;) {
        const int n = file.read(chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      log_.log(kLogWarning, "History: no memory to read %s\n", path.c_str());
      return false;
    }
    file.close();
    containerError = file.error();
  }
  OLXmlRpcVal root;
  bool parsed = false;
  {
    unsigned offset = 0;
    std::vector<OLXmlRpcVal::TokenTag> tags;
    std::vector<OLXmlRpcVal*> stack{&root};
    parsed = OLPhpSerialize::xmlParseStream(text, offset, tags, stack) && stack.empty();
  }
  // The text is no longer needed; the parsed form alone is held while the
  // history applies it.
  std::string().swap(text);
  if (!parsed || root.getType() != OLXmlRpcVal::TypeArray) {
    log_.log(kLogWarning, "History: %s is not a history file\n", path.c_str());
    return false;
  }
  history.xml2history(root);
  if (containerError) {
    log_.log(kLogWarning, "History: %s is damaged after its content\n", path.c_str());
    return false;
  }
  return true;
}

bool OLRuleHistoryCache::read_cache(const std::string& dir, const std::string& /*dir2*/,
                                    OLRuleHistory& history) {
  std::vector<std::string> names;
  OLCache::getFilesList(dir, name_, names, false);
  std::string full, incr;
  const bool historyName = name_ == kRuleHistoryName || name_ == kWordHistoryName;
  if (historyName) {
    const std::string fullName = name_ + kFullSuffix;
    const std::string incrName = name_ + kIncrSuffix;
    if (std::find(names.begin(), names.end(), fullName) != names.end()) full = fullName;
    if (std::find(names.begin(), names.end(), incrName) != names.end()) incr = incrName;
  } else {
    OLCache::findRecent(names, full, incr, false);
  }
  if (full.empty() && incr.empty()) return false;
  if (names.empty()) return true;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + OLUtils::dir_separator() + name;
    bool applied;
    std::string logPath;
    if (path.find(kFullSuffix) != std::string::npos) {
      history.clear();
      applied = gzip2xml(path, true, history);
    } else {
      logPath = path;
      applied = gzip2xml(path, false, history);
    }
    if (!applied) return false;
    // The merged history replaces the full file; only then is the
    // incremental file dropped, so a failed write keeps it for next time.
    // Downloaded data-set files belong to the data-set directory and stay:
    // the next reload applies them again (a merged copy under another name
    // would never be read).
    if (historyName && !logPath.empty() && serialize(history)) std::remove(logPath.c_str());
  }
  return true;
}

}  // namespace Orlinde
