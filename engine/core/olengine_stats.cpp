// OLEngine statistics records, the assertion-name table and the version.
#include <cstring>
#include <ctime>
#include <vector>

#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// The index is stored with the name, so the position in the table carries no meaning and the gap
// before 50 needs no filler rows.
struct AssertRow {
  int index;
  const char* name;
};

// The assertion table. Indices 48 and 49 are unused.
constexpr AssertRow kAssertNames[] = {
    {0, "ASSERTLIVEFEEDENABLED_"},
    {1, "ASSERTSENDERIPCOUNT_"},
    {2, "ASSERTLIVEFEEDFAILURES_"},
    {3, "ASSERTRULESINIT_"},
    {4, "ASSERTRULESTIMESTAMP_"},
    {5, "ASSERTLBLRESCOUNT_"},
    {6, "ASSERTDNSBLRESCOUNT_"},
    {7, "ASSERTREALTIMESPFENABLED_"},
    {8, "ASSERTLBLLISTENABLED_"},
    {9, "ASSERTRBLLISTENABLED_"},
    {10, "ASSERTINCORRECTDIRECTORYPERMISSION_"},
    {11, "ASSERTRULETRAININGENABLED_"},
    {12, "ASSERTRULESDOWNLOADFAILURES_"},
    {13, "ASSERTCOMPUTESCOREONESEC_"},
    {14, "ASSERTRULESDOWNLOADDISABLED_"},
    {15, "ASSERTDOMAININBODY_"},
    {16, "ASSERTFROMMISSING_"},
    {17, "ASSERTDNSBLLISTDEFAULT_"},
    {18, "ASSERTENABLERBLCHECKDEFAULT_"},
    {19, "ASSERTENABLERULESDEFAULT_"},
    {20, "ASSERTLBLLISTDEFAULT_"},
    {21, "ASSERTNETCHECKDEFAULT_"},
    {22, "ASSERTRBLLISTDEFAULT_"},
    {23, "ASSERTSPAMTHRESHOLDDEFAULT_"},
    {24, "ASSERTSPFFAILURE_"},
    {25, "ASSERTMSGNONENGLISH_"},
    {26, "ASSERTNETHOSTCORRECT_"},
    {27, "ASSERTDOWNLOADSTIMEOUT_"},
    {28, "ASSERTSAMESENDERIPNOTIGNORED_"},
    {29, "ASSERTDNSROUNDTRIPVESKARA_"},
    {30, "ASSERTDNSROUNDTRIPRESOLVER_"},
    {31, "ASSERTDNSROUNDTRIPTHIRDPARTY_"},
    {32, "ASSERTLBL8TYPE1FAILURES_"},
    {33, "ASSERTLBL8TYPE3FAILURES_"},
    {34, "ASSERTDNSBL7FAILURES_"},
    {35, "ASSERTRBL7FAILURES_"},
    {36, "ASSERTCOMPUTESCORE0TO1SEC_"},
    {37, "ASSERTCOMPUTESCORE1TO2SEC_"},
    {38, "ASSERTCOMPUTESCORE2TO3SEC_"},
    {39, "ASSERTCOMPUTESCORE3TO4SEC_"},
    {40, "ASSERTCOMPUTESCORE4TO5SEC_"},
    {41, "ASSERTCOMPUTESCOREGT5SEC_"},
    {42, "ASSERTSDKCRASHES_"},
    {43, "ASSERTINVALIDARG_"},
    {44, "ASSERTINVALIDOPTIONKEY_"},
    {45, "ASSERTINVALIDOPTIONVALUE_"},
    {46, "ASSERTBUFFERTOOSMALL_"},
    {47, "ASSERTNOMEMORY_"},
    {50, "ASSERTINVALIDCONFIGDIR_"},
    {51, "ASSERTNORULESLOADED_"},
    {52, "ASSERTINTERNETCHECKDIRECT_"},
    {53, "ASSERTINTERNETCHECKWPROXY_"},
    {54, "ASSERTPROXYERROR_"},
    {55, "ASSERTIGNOREDIP_"},
};

}  // namespace

// Fills the map that assertName searches, so it has to run before names are looked up. Running it
// again writes the same entries once more.
void OLEngine::createAssertNames() {
  for (const AssertRow& row : kAssertNames) assertNames[row.index] = row.name;
}

// Uses find rather than operator[], so an unknown index such as 48 gives an empty string and adds
// nothing to the map.
std::string OLEngine::assertName(int index) const {
  auto it = assertNames.find(index);
  return it == assertNames.end() ? std::string() : it->second;
}

// Without a statistics object the counts are dropped, and the caller is not told.
void OLEngine::addAssertStat(const std::string& name, int trueCount, int falseCount) {
  OLQelsdk* stats = assertionStats();
  if (stats != nullptr) {
    stats->assert2mstat(name, static_cast<unsigned>(trueCount), static_cast<unsigned>(falseCount));
  }
}

// rc2index turns the return code into the number of the counter to raise. The trailing "_" is part
// of the record name; queryApiStat appends it too, so change both together.
void OLEngine::addAPIStat(const std::string& operation, int result, int count) {
  OLQelsdk* stats = assertionStats();
  if (stats != nullptr) {
    stats->api2mstat(operation + "_", static_cast<unsigned>(OLEngineStats::rc2index(result)),
                     static_cast<unsigned>(count));
  }
}

// Slot 0 of the record holds the true count and slot 1 the false count. On -1 neither output is
// written, so test the result before using them.
int OLEngine::queryAssertStat(const std::string& name, int64_t& trueCount,
                              int64_t& falseCount) {
  std::array<uint32_t, OLEngineStats::kApiCounters> c{};
  OLQelsdk* stats = assertionStats();
  if (stats == nullptr || OLEngineStats::queryRaw(stats->handle(), name, c) != 0) return -1;
  trueCount = c[0];
  falseCount = c[1];
  return 0;
}

// The operation "score" is looked up as "APIscore_". The result is -1 without a statistics object,
// otherwise whatever queryRaw returns.
int OLEngine::queryApiStat(const std::string& operation,
                           std::array<uint32_t, OLEngineStats::kApiCounters>& counters) {
  OLQelsdk* stats = assertionStats();
  if (stats == nullptr) return -1;
  return OLEngineStats::queryRaw(stats->handle(), "API" + operation + "_", counters);
}

int OLEngine::getVersion(std::string& out) {
  log.log(kLogWarning, "Reliability : Inside OLEngine::getVersion\n");
  out = kVersion;
  return 0;
}

// *length is read as the buffer's capacity and then set to the bytes needed, NUL included, even
// when the call fails. A caller can therefore pass 0, learn the size and call again.
int OLEngine::getVersion(char* buffer, unsigned* length) {
  if (length == nullptr) return ORLINDE_RC_INVALID_OPTION_VALUE;
  const unsigned needed = static_cast<unsigned>(std::strlen(kVersion) + 1);
  const unsigned have = *length;
  *length = needed;
  // Tested before the null buffer, so a size request with a null buffer and length 0 reports "too
  // small" and not an invalid argument.
  if (have < needed) return ORLINDE_RC_BUFFER_TOO_SMALL;
  if (buffer == nullptr) return ORLINDE_RC_INVALID_OPTION_VALUE;
  std::memcpy(buffer, kVersion, needed);
  return 0;
}

}  // namespace Orlinde

namespace Orlinde {

// A new address starts at zero through operator[]. The counts pile up until
// write_ignored_ip_assertion clears them.
void OLEngine::track_senderip(const std::string& ip) {
  OLThreadSafe::ExclusiveGuard hold(senderIpLock);
  ++senderIpCounts[ip];
}

// Reports, at most once per interval, whether the share of distinct addresses among the counted
// ones reaches the threshold, then starts a new count.
int OLEngine::write_ignored_ip_assertion() {
  int threshold;
  int interval;
  {
    // The two numbers are copied so that the option lock is released before the sender lock is
    // taken; the two are not held together here.
    OLThreadSafe::SharedGuard hold(optionLock);
    threshold = settings.assert_ignored_ip_list_threshold;
    interval = settings.assert_ignored_ip_list_interval;
  }
  const long now = static_cast<long>(time(nullptr));
  OLThreadSafe::ExclusiveGuard hold(senderIpLock);
  // Zero means that no check is scheduled yet. The first call only sets the time and keeps the
  // addresses counted so far for the first check.
  if (nextIgnoredIpCheck == 0) {
    nextIgnoredIpCheck = now + interval;
    return 0;
  }
  if (now < nextIgnoredIpCheck) return 0;
  const int64_t distinct = static_cast<int64_t>(senderIpCounts.size());
  int64_t total = 0;
  for (const auto& entry : senderIpCounts) total += entry.second;
  // Integer percentage: 5 addresses in 20 sightings give 25, which meets a threshold of 25 but not
  // 26. The test for counts above zero also prevents a division by zero.
  const bool holds = distinct > 0 && total > 0 ? distinct * 100 / total >= threshold
                                               : threshold < 1;
  addAssertStat("ASSERTIGNOREDIP_", holds ? 1 : 0, holds ? 0 : 1);
  senderIpCounts.clear();
  // Counted from now and not from the time that was due, so a late call is not followed by a burst
  // of checks.
  nextIgnoredIpCheck = now + interval;
  return 0;
}

// Returns the greatest age in seconds, not a path. The result is 0 when no file matches, and a
// file dated in the future has a negative age and is passed over.
long OLEngine::oldestMstatFile(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> paths;
  OLUtils::addFilesToVector(prefix, paths, directory);
  const long now = static_cast<long>(time(nullptr));
  long oldest = 0;
  for (const std::string& path : paths) {
    const long age = now - static_cast<long>(OLUtils::fileMtime(path));
    log.log(kLogDebug, "OLXmlRpc module: Age of mstat file %s is %ld\n", path.c_str(), age);
    if (age > oldest) oldest = age;
  }
  return oldest;
}

}  // namespace Orlinde
