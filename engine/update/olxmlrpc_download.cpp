// OLXmlRpc: data-set download (the service's file lists, files delivered in
// the answer or as URLs, each checked before it is stored) and the bulk
// check of one message.
#include <ctime>
#include <new>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "update/olpendingfile.h"
#include "update/olxmlrpc.h"

namespace Orlinde {
namespace {

// Data sets whose files are plain lists, stored without a content check.
bool uncheckedSet(int set) { return set == 5 || set == 23; }

// The member `name` of a struct, or null.
const OLXmlRpcVal* member(const OLXmlRpcVal& value, const char* name) {
  // The result points into `value` and lives no longer than it does. A value that is no struct is
  // treated like one without the member.
  const OLXmlRpcVal::ValueStruct* members = value.structValue();
  if (members == nullptr) return nullptr;
  const auto it = members->find(name);
  return it == members->end() ? nullptr : &it->second;
}

// An int member as the value conversion reads it: 0 when absent, the
// default int when of another kind.
int intMember(const OLXmlRpcVal& value, const char* name) {
  const OLXmlRpcVal* m = member(value, name);
  // Absent and wrong kind are kept apart so that readBulkVerdict can refuse a score of the wrong
  // kind while accepting a missing "bulk".
  if (m == nullptr) return 0;
  return m->getType() == OLXmlRpcVal::TypeInt ? m->intValue() : OLXmlRpcVal::kDefaultInt;
}

}  // namespace

bool OLXmlRpc::isPlainBaseName(const std::string& name) {
  // storeItem appends this name to the data directory. A slash would let "../x" lead out of it,
  // and a NUL would end the path early in calls that take a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool OLXmlRpc::checkContent(int set, const std::string& path, const std::string& content) {
  if (uncheckedSet(set)) return true;
  bool valid;
  // Sets 1 and 2 come in two forms, told apart by "full" in the path: that form goes through
  // validateString, while their other files and the remaining checked sets carry a sum verified
  // with the data file key.
  if ((set == 1 || set == 2) && path.find("full") != std::string::npos) {
    std::string copy = content;  // the check scrambles and unscrambles in place
    valid = OLUtils::validateString(copy, false, log_);
  } else {
    valid = OLCache::verifyFileMD5String(content, true, OLgzbf::defaultDataFileKey());
  }
  if (!valid) {
    log_.log(kLogTrace, "Cachefile Internal checksum for file %s did not validate\r\n",
             path.c_str());
  }
  return valid;
}

bool OLXmlRpc::fileViaData(int set, const std::string& path, const std::string& checksum,
                           const std::vector<char>& bytes) {
  try {
    const std::string content(bytes.begin(), bytes.end());
    // Two checks follow one another: this sum shows that the bytes arrived as the service
    // described them, and checkContent then tests the file's own format. Both must pass before
    // anything is written.
    const std::string sum = OLUtils::getMD5(content);
    log_.log(kLogTrace, "Cachefile fname is :%s: TX checksum :%s:, TX newsum is %s\r\n",
             path.c_str(), checksum.c_str(), sum.c_str());
    // The length test refuses an empty or very short checksum outright, so it could not pass even
    // if the computed sum were just as short.
    if (checksum.size() <= 4 || checksum != sum) {
      log_.log(kLogTrace, "Cachefile TX Checksums do not match expected checksum :%s:  :%s:\r\n",
               checksum.c_str(), sum.c_str());
      return false;
    }
    if (!checkContent(set, path, content)) return false;
    // An empty file is no data set (and the writer would leave an empty
    // target behind while reporting failure).
    if (content.empty()) return false;
    return OLUtils::stringToFile(content, path, true) > 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLXmlRpc::fileViaUrls(int set, const std::string& path, const OLXmlRpcVal& urls) {
  const OLXmlRpcVal::ValueArray* list = urls.arrayValue();
  if (list == nullptr) return false;
  try {
    for (const OLXmlRpcVal& url : *list) {
      const std::string* text = url.stringValue();
      if (text == nullptr) continue;
      // A new pending file for each URL, so that bytes of a rejected or broken download do not mix
      // with the next attempt.
      OLPendingFile file;
      if (!file.open(path)) return false;  // no other URL makes the directory writable
      // The set number doubles as the progress index.
      if (fetchInto(file, *text, set) != 0) continue;
      {
        // The check reads the finished temporary file: the download itself
        // never held the file in memory.
        std::string content;
        // For an unchecked set the file is not read at all; `content` stays empty, which does no
        // harm because checkContent accepts such a set without looking at it. The block ends
        // before the commit, so the memory is released by then.
        if (!uncheckedSet(set) && !OLUtils::fileToString(content, file.tmpPath())) continue;
        if (!checkContent(set, path, content)) continue;
      }
      // A failed commit moves on to the next URL, just like a failed download or check.
      if (file.commit()) return true;
    }
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Catches no bad_alloc itself; fileViaUrls and getFile do. It never commits: that is left to the
// caller, who may want to check the content first.
int OLXmlRpc::fetchInto(OLPendingFile& file, const std::string& url, int progressIndex) {
  const TransferSettings t = transferSettings();
  OLHttp http(log_);
  configure(http, t, false, true);
  http.setUrl(url);
  if (http.initSession() != 0) return -1;
  int transferError = 0;
  const int rc = http.fetch(file, transferError, progressIndex, true);
  if (rc != 0) return rc;
  log_.log(kLogTraceDetail, "response is %llu bytes\r\n",
           static_cast<unsigned long long>(file.size()));
  // An empty body counts as a failure although the transfer went well, so that callers do not
  // replace a good file with an empty one.
  return file.size() == 0 ? kNetworkError : 0;
}

int OLXmlRpc::getFile(std::string& out, const std::string& fileName, const std::string& url,
                      int progressIndex) {
  try {
    if (!fileName.empty()) {
      OLPendingFile file;
      if (!file.open(fileName)) return kNetworkError;
      const int rc = fetchInto(file, url, progressIndex);
      // Leaving without a commit keeps the existing target as it was.
      if (rc != 0) return rc;
      return file.commit() ? 0 : kNetworkError;
    }
    const TransferSettings t = transferSettings();
    std::string body;
    int rc;
    {
      OLHttp http(log_);
      configure(http, t, false, true);
      http.setUrl(url);
      if (http.initSession() != 0) return -1;
      int transferError = 0;
      rc = http.post(body, "", transferError, progressIndex, true, false, false);
      log_.log(kLogTraceDetail, "response is\r\n::%s::\r\n", body.c_str());
    }
    if (rc != 0) return rc;
    if (body.empty()) return kNetworkError;
    // `out` is changed only here, after the checks, so on failure the caller still has its old
    // content.
    out.swap(body);
    return 0;
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
}

bool OLXmlRpc::readBulkVerdict(const OLXmlRpcVal& answer, int& bulk, int& olscore,
                               int& reputation) {
  const OLXmlRpcVal::ValueArray* list = answer.arrayValue();
  // The order matters: the list must exist and hold something before its first element may be
  // looked at.
  if (list == nullptr || list->empty() || (*list)[0].structValue() == nullptr) return false;
  const OLXmlRpcVal& verdict = (*list)[0];
  // Only the first element counts. A struct holding just "olscore" = 7 gives bulk 0, reputation 0,
  // olscore 7 and true.
  bulk = intMember(verdict, "bulk");
  olscore = intMember(verdict, "olscore");
  reputation = intMember(verdict, "reputation");
  // A verdict without a score of its own is no verdict.
  return member(verdict, "olscore") != nullptr && olscore != OLXmlRpcVal::kDefaultInt;
}

int OLXmlRpc::readItem(const OLXmlRpcVal& item, DownloadItem& out) {
  // Clears what an earlier item left, so that no old pointer survives when this one is refused.
  out = DownloadItem();
  const OLXmlRpcVal* fname = member(item, "fname");
  const std::string* name = fname == nullptr ? nullptr : fname->stringValue();
  // The name is tested before anything else, so an item of either deliverable kind has a name that
  // storeItem can join to the directory.
  if (name == nullptr || !isPlainBaseName(*name)) return kItemRefused;
  out.name = *name;
  // "urls" wins when an item has both, and "data" and "checksum" are then not read. The pointer
  // leads into `item`, which must outlive `out`.
  if ((out.urls = member(item, "urls")) != nullptr) return kItemUrls;
  const OLXmlRpcVal* data = member(item, "data");
  if (data == nullptr) return kItemSkipped;
  const OLXmlRpcVal* checksum = member(item, "checksum");
  const std::string* sum = checksum == nullptr ? nullptr : checksum->stringValue();
  out.bytes = data->binaryValue();
  if (sum == nullptr || out.bytes == nullptr) return kItemRefused;
  out.checksum = *sum;
  return kItemData;
}

// Stores one item of a download answer. 0 when stored or skipped;
// kNetworkError when it is refused or fails its checks.
int OLXmlRpc::storeItem(int set, const std::string& dir, const OLXmlRpcVal& item) {
  DownloadItem d;
  switch (readItem(item, d)) {
    case kItemUrls:
      return fileViaUrls(set, dir + "/" + d.name, *d.urls) ? 0 : kNetworkError;
    case kItemData:
      return fileViaData(set, dir + "/" + d.name, d.checksum, *d.bytes) ? 0 : kNetworkError;
    case kItemSkipped:
      // An item with neither source is no error, so the walk in getCacheFiles goes on to the next
      // one.
      return 0;
    default:
      log_.log(kLogTrace, "Cachefile item of ol%d.bin refused\r\n", set);
      return kNetworkError;
  }
}

int OLXmlRpc::getCacheFiles(const std::string& dir, int set, int onlyIncr,
                            const std::string& size, bool useUrls, uint32_t version) {
  try {
    const std::string name = "ol" + std::to_string(set) + ".bin";
    std::vector<std::string> files;
    std::string full, incr;
    OLCache::getFilesList(dir, name, files, false);
    OLCache::findRecent(files, full, incr, false);
    // The incremental file is the reference only when a full one exists too. Without a full file
    // the reference is empty, however recent the incremental one is.
    const std::string& reference = !full.empty() && !incr.empty() ? incr : full;
    const std::string date = OLCache::getDateString(reference);
    // A shorter date string means there is no dated file to compare, and the service is asked.
    if (date.size() >= OLCache::kDateLength) {
      const auto time = static_cast<uint32_t>(OLCache::getDateInt(date));
      // A file dated 1700000000 is up to date for version 1700000001 but not for 1700000002. With
      // version 0, having a dated file is enough.
      if (static_cast<uint32_t>(time + 1) >= version) return kUpToDate;
    }

    OLXmlRpcVal params;
    OLXmlRpcVal& index = params["indexdata"];
    // The service counts from 0 where the file names count from the set number: set 5, "ol5.bin",
    // is sent as index 4.
    index["index"] = set - 1;
    index["full"] = full;
    index["incr"] = incr;
    index["onlyincr"] = onlyIncr;
    index["useurls"] = useUrls ? 1 : 0;
    if (!size.empty()) index["size"] = size;
    if (onlyIncr == 0) index["optimalsize"] = 1;

    const bool secure = transferSettings().secure;
    OLXmlRpcVal answer;
    int rc = 0, transferError = 0;
    // Each attempt picks its host afresh. With two hosts at 100, a failure that brings no bytes
    // within a 5 second timeout leaves them at 500,090 and 90, so the next attempt goes to the
    // other one.
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
      int time = 0;
      OLXmlRpcVal request = params;  // each attempt gets its own control member
      rc = doRequest("orlinde.getCacheFile", request, secure, true, answer, time, transferError,
                     true, set);
      if (rc == 0 || rc == kAborted) break;
    }
    // A failed transfer is reported as the failure it is, never as "up to
    // date".
    if (rc == kAborted) return kAborted;  // the host's own decision, not a failure code
    // doRequest resets the transfer code at its start, so this is the code of the last attempt. It
    // is 0 when the transfer worked but the answer was unusable, and `rc` is returned then.
    if (rc != 0) return transferError != 0 ? transferError : rc;

    const OLXmlRpcVal::ValueArray* items = answer.arrayValue();
    // A value that is not a list is a failure, while an empty list is the service's way of saying
    // there is nothing newer; the two must not be merged.
    if (items == nullptr) {
      log_.log(kLogTrace, "Cachefile answer for ol%d.bin is not a list of files\r\n", set);
      return kNetworkError;
    }
    if (items->empty()) {
      log_.log(kLogTrace, "Rule file ol%d.bin is already up to date\r\n", set);
      return kUpToDate;
    }
    for (const OLXmlRpcVal& item : *items) {
      const int stored = storeItem(set, dir, item);
      // Items stored before the failing one stay on disk.
      if (stored != 0) return stored;  // the remaining items are not handled
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
}

bool OLXmlRpc::checkBulk(int seq, const std::vector<std::string>& ips,
                         const std::string& olfprint, const std::string& olfprint2,
                         const std::string& fshprint, const std::string& vkf, double regex,
                         const std::string& sender, int currscore, double bayesprob,
                         bool usebayes, int& bulk, int& olscore, int& reputation,
                         const std::map<std::string, int>& domains, int& transferError) {
  // Set before anything can fail, so the caller has a defined value even when memory runs out
  // while the parameters are built.
  transferError = 0;
  try {
    OLXmlRpcVal params;
    // The service takes a list of messages; this call sends a list of one, and readBulkVerdict
    // accordingly reads the first element of the answer.
    OLXmlRpcVal& message = params["messagedata"][0];
    int i = 0;
    // With no addresses the loop never touches the member, so "ipaddr" is absent from the request
    // instead of empty. The same holds for "domain".
    for (const std::string& ip : ips) message["ipaddr"][i++] = ip;
    i = 0;
    // Name and number travel as one string: "example.com" with 3 is sent as "example.com:3".
    for (const auto& d : domains) message["domain"][i++] = d.first + ":" + std::to_string(d.second);
    message["olfprint"] = olfprint;
    message["olfprint2"] = olfprint2;
    message["fshprint"] = fshprint;
    message["vkf"] = vkf;
    message["regex"] = regex;
    message["currscore"] = currscore;
    message["bayesprob"] = bayesprob;
    message["usebayes"] = usebayes ? 1 : 0;
    message["sender"] = sender;
    message["seq"] = seq;

    OLXmlRpcVal answer;
    int time = 0;
    // Asked once without retries, unlike getCacheFiles; on failure `transferError` tells the
    // caller whether the transfer was the cause.
    if (doRequest("orlinde.checkBulk", params, transferSettings().secure, false, answer, time,
                  transferError, true, -1) != 0) {
      return false;
    }
    return readBulkVerdict(answer, bulk, olscore, reputation);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
