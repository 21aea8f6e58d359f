// OLXmlRpc: the statistics upload (raw files posted to the upload URL) and
// one batch of sender reports.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <new>

#include "data/olgzbf.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "update/olxmlrpc.h"

namespace Orlinde {
namespace {

// The size test comes first because text.size() - t.size() is unsigned and would wrap for a text
// shorter than the tail. For "a.gz" and ".gz" the comparison starts at position 1.
bool endsWith(const std::string& text, const char* tail) {
  const std::string t(tail);
  return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

// Returns true on every path, even when listing the files runs out of memory or a post fails, so
// the result says nothing about what was sent.
bool OLXmlRpc::uploadAllMstat(const std::string& dir, const std::string& url,
                              const std::string& prefix, bool atInit, bool bypassProxy) {
  std::vector<std::string> paths;
  try {
    OLUtils::addFilesToVector(prefix, paths, dir);
  } catch (const std::bad_alloc&) {
    return true;
  }
  if (atInit) log_.log(kLogDebug, "OLXmlRpc module: checking for old mstat files during init\n");
  const bool proxied = !transferSettings().proxyHost.empty();
  const time_t now = time(nullptr);
  for (const std::string& path : paths) {
    struct stat st;
    // lstat does not follow symbolic links, so a link is skipped even when it points to a regular
    // file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long age = static_cast<long>(now - st.st_mtime);
    std::string content;
    try {
      const bool read = endsWith(path, ".gz") ? OLUtils::fileToString(content, path)
                                              : OLgzbf::toString(content, path);
      // Leaving here also skips the removal below, so an empty file stays too, whatever its age.
      if (!read || content.empty()) continue;  // unreadable files stay
    } catch (const std::bad_alloc&) {
      continue;
    }
    bool remove;
    // During init nothing is posted: a file is either deleted for its age or left for a later
    // call.
    if (atInit) {
      remove = age > kStatFileMaxAge_s;
      if (remove) {
        log_.log(kLogDebug, "OLXmlRpc module: deleting mstat file older than 3 days %s\n",
                 path.c_str());
      }
    } else if (paths.size() > kMaxPendingStatFiles) {
      remove = true;
    } else {
      log_.log(kLogTraceDetail, "Uploading file :%s: postdata size %d bytes\r\n", path.c_str(),
               static_cast<int>(content.size()));
      std::string answer;
      int rc = genericPost(content, url, answer, false);
      // The second attempt overwrites rc, so its result alone then decides whether the file goes.
      if (rc != 0 && proxied && bypassProxy) rc = genericPost(content, url, answer, true);
      // A file whose post failed is kept for another call until it reaches the retry age.
      remove = rc == 0 || age >= kStatFileRetryAge_s;
    }
    if (remove && std::remove(path.c_str()) != 0) {
      log_.log(kLogDebug, "OLXmlRpc module: could not remove temporary file\n");
    }
  }
  return true;
}

// True only if doRequest returns 0. With no senders the loop adds nothing, but the request still
// goes out with the action.
bool OLXmlRpc::reportSenders(int action, const std::vector<std::string>& senders,
                             const std::vector<std::string>& hashes,
                             const std::vector<std::string>& fingerprints,
                             const std::vector<std::map<std::string, int>>& domains,
                             const std::vector<std::vector<std::string>>& ips) {
  try {
    OLXmlRpcVal params;
    OLXmlRpcVal& data = params["senderdata"];
    // One element per sender in every list, so that element i of each
    // belongs to sender i; a sender without domains or addresses gets an
    // empty array.
    const int n = static_cast<int>(senders.size());
    for (int i = 0; i < n; ++i) {
      data["senders"][i] = senders[i];
      // A hash list shorter than the senders is padded with empty strings, which keeps the indexes
      // aligned.
      data["olfprints"][i] = i < static_cast<int>(hashes.size()) ? hashes[i] : std::string();
      data["olfprints2"][i] =
          i < static_cast<int>(fingerprints.size()) ? fingerprints[i] : std::string();
      OLXmlRpcVal& d = data["domains"][i];
      d.assertArray(0);
      if (i < static_cast<int>(domains.size())) {
        int k = 0;
        for (const auto& entry : domains[i]) {
          // The map yields domains in key order; example.com with count 3 becomes "example.com:3".
          d[k++] = entry.first + ":" + std::to_string(entry.second);
        }
      }
      OLXmlRpcVal& a = data["ips"][i];
      a.assertArray(0);
      if (i < static_cast<int>(ips.size())) {
        int k = 0;
        for (const std::string& ip : ips[i]) {
          if (!ip.empty()) a[k++] = ip;
        }
      }
    }
    data["action"] = action;
    OLXmlRpcVal answer;
    int time = 0, transferError = 0;
    return doRequest("orlinde.reportBlockAllowSender", params, transferSettings().secure, false,
                     answer, time, transferError, true, -1) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
