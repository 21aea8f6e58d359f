/*
 * Moves three lists of one data set (senders, sender IPs, recipients) into a single constant
 * database, or writes them all to one merged text file. The database writer is owned here and lent
 * to the other two lists as a raw pointer, so beginCdb must come before the first streamed record
 * and finishCdb after the last. toCdb runs that whole sequence for lists already held in memory.
 */
#include "reputation/olsenderrep.h"

#include "reputation/olmergedfile.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"

namespace Orlinde {

namespace {

constexpr size_t kMergedLineBuffer = 4096;

}  // namespace

bool OLSenderRep::beginCdb(const std::string& path, OLSenderIpRep* ipList, OLRcptRep* rcptList) {
  // Set before the file is created, so the list stays in disk mode even when init fails and false
  // is returned.
  diskMode = true;
  if (!OLCdb::init(path, ownWriter_)) return false;
  cdbWriter = ownWriter_.get();
  if (ipList != nullptr) {
    ipList->diskMode = true;
    ipList->cdbWriter = cdbWriter;
  }
  if (rcptList != nullptr) {
    rcptList->diskMode = true;
    rcptList->cdbWriter = cdbWriter;
  }
  return true;
}

bool OLSenderRep::toCdb(const std::string& path, OLSenderIpRep& ipList, OLRcptRep& rcptList) {
  // Null lists keep beginCdb from switching the borrowers to disk mode here; below they get only
  // the writer, ahead of their own toCdb.
  if (!beginCdb(path, nullptr, nullptr)) return false;
  ipList.cdbWriter = cdbWriter;
  rcptList.cdbWriter = cdbWriter;
  for (const Entry* e : sortedEntries()) add(e->first, e->second);
  ipList.toCdb();
  rcptList.toCdb();
  // Cleared before finishCdb gives up the writer, so that neither list keeps a dangling pointer.
  ipList.cdbWriter = nullptr;
  rcptList.cdbWriter = nullptr;
  return finishCdb();
}

bool OLSenderRep::finishCdb() {
  cdbWriter = nullptr;
  return OLCdb::finish(ownWriter_);
}

bool OLSenderRep::phpSerOffsets(const std::string& path, const OLSenderIpRep& ipList,
                                const OLRcptRep& rcptList) {
  OLMergedFile file(log_);
  if (!file.open(path)) return false;
  for (const Entry* e : sortedEntries()) {
    const auto& [key, offset] = *e;
    if (!file.line(kMergedLineBuffer,
                   "OLSENDERREP LINE will be ignored because it is %d bytes but max buf size "
                   "is %d\n",
                   "%c,from,%d,%s\n", '+', offset, key.c_str())) {
      return false;
    }
  }
  for (const OLSenderIpRep::Ranges* ranges : {&ipList.narrowRanges, &ipList.wideRanges}) {
    for (const auto& [range, value] : *ranges) {
      if (!file.line(kMergedLineBuffer,
                     "OLSENDERIPREP LINE will be ignored because it is %d bytes but max buf "
                     "size is %d\n",
                     "%c,sip,%d,%u,%u\n", '+', static_cast<int>(value), range.first,
                     range.second)) {
        return false;
      }
    }
  }
  for (const Entry* e : rcptList.sortedEntries()) {
    const auto& [key, offset] = *e;
    if (!file.line(kMergedLineBuffer,
                   "OLRCPTREP LINE will be ignored because it is %d bytes but max buf size "
                   "is %d\n",
                   "%c,rcpt,%d,%s\n", '+', offset, key.c_str())) {
      return false;
    }
  }
  return file.close();
}

}  // namespace Orlinde
