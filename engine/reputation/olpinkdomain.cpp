/*
 * Moves the pink-domain list to disk or to a merged file, and tests URLs against a set of pink
 * entries given by the caller. Writing a database runs beginCdb, then add for each record, then
 * finishCdb; toCdb does all three for the entries in memory. isPink is separate from that state:
 * it combines host forms with path prefixes and looks up each pair.
 */
#include "reputation/olpinkdomain.h"

#include <cstdio>
#include <map>
#include <vector>

#include "foundation/olutils.h"
#include "reputation/olmergedfile.h"

namespace Orlinde {

namespace {

constexpr size_t kMergedLineBuffer = 1024;

void StripTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

}  // namespace

bool OLPinkDomain::beginCdb(const std::string& path) {
  // Disk mode is set before the database is opened and stays set when opening fails.
  diskMode = true;
  if (!OLCdb::init(path, ownWriter_)) return false;
  cdbWriter = ownWriter_.get();
  return true;
}

bool OLPinkDomain::toCdb(const std::string& path) {
  if (!beginCdb(path)) return false;
  // In disk mode add writes to the database and does not touch the map, so the entry pointers stay
  // valid during the loop.
  for (const Entry* e : sortedEntries()) add(e->first, e->second);
  return finishCdb();
}

bool OLPinkDomain::finishCdb() {
  // The borrowed pointer is cleared before its owner is handed to finish, so cdbWriter is not left
  // pointing at a finished writer.
  cdbWriter = nullptr;
  return OLCdb::finish(ownWriter_);
}

bool OLPinkDomain::phpSerOffsets(const std::string& path) {
  OLMergedFile file(log_);
  if (!file.open(path)) return false;
  for (const Entry* e : sortedEntries()) {
    const auto& [key, offset] = *e;
    if (!file.line(kMergedLineBuffer,
                   "OLPINKDOMAIN LINE will be ignored because it is %d bytes but max buf size "
                   "is %d\n",
                   "%c,pink,%d,%s\n", '+', offset, key.c_str())) {
      return false;
    }
  }
  return file.close();
}

bool OLPinkDomain::isPink(const std::string& url, const std::set<std::string>& pinkSet) {
  // Every candidate below is looked up in the set: an empty set holds none.
  if (pinkSet.empty()) return false;
  std::string text = url;
  OLUtils::lowerstring(text);
  // A scheme is put in front so that parseUrl gets "example.com/a" in the same form as a full URL.
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  std::map<std::string, std::string> parts;
  OLUtils::parseUrl(parts, text);
  const std::string host = parts.count("host") ? parts["host"] : std::string();
  const std::string path = parts.count("path") ? parts["path"] : std::string();

  std::vector<std::string> hosts;
  // For host "a.b.com" the forms are ".a.b.com", "a.b.com", "b.com" and "com". The dotted form is
  // built for the full host only, not for its parents.
  hosts.push_back("." + host);
  if (!host.empty()) {
    hosts.push_back(host);
    for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
      hosts.push_back(host.substr(dot + 1));
    }
  }
  std::vector<std::string> paths;
  std::string p = path;
  StripTrailingSlashes(p);
  // Path "/x/y/" gives "/x/y", then "/x". Slashes are stripped after each cut, so doubled slashes
  // yield no extra candidates and the path shrinks on every turn until the loop ends.
  while (!p.empty()) {
    paths.push_back(p);
    const size_t slash = p.rfind('/');
    p.erase(slash == std::string::npos ? 0 : slash);
    StripTrailingSlashes(p);
  }
  // The empty path is added last, so an entry that is just a host matches whatever path the URL
  // has.
  paths.emplace_back();
  for (const std::string& h : hosts) {
    for (const std::string& candidate : paths) {
      if (pinkSet.count(h + candidate) != 0) return true;
    }
  }
  return false;
}

}  // namespace Orlinde
