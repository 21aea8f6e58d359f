// OLEngine: the components of later layers that the engine owns (their
// set-up by initialise and their shutdown), the background threads' signal
// pairs, the configuration assertions, the pink-domain query and the
// token scanner's extra top-level-domain callback.
#include <chrono>
#include <cstring>
#include <string>

#include "config/oloptiontable.h"
#include "core/olengine.h"
#include "foundation/olutils.h"
#include "qelsdk_errors.h"

namespace Orlinde {

namespace {

// The update service's domain, the prefix of its own host names and the
// default block-list zones of the rbl and lbl families; the assertions of
// initialise compare the options with them.
constexpr const char* kServiceDomain = "orlinde.net";
constexpr const char* kServiceHostPrefix = "update";
constexpr const char* kDefaultRblZone = "rbl.orlinde.net";
constexpr const char* kDefaultLblZone = "lbl.orlinde.net";
// Name of the cache file of the global message offsets (data set 10).
constexpr const char* kOffsetCacheFile = "ol10.bin.tmp";
// Data set of the global message offsets.
constexpr int kOffsetDataSet = 10;
// The longest host name the top-level-domain callback looks at.
constexpr unsigned kMaxHostName = 255;
// The self-test resolver asks a public resolver, keeps no cache dump and
// only a small cache.
constexpr const char* kSelfTestDnsServer = "9.9.9.9";
constexpr int32_t kSelfTestCacheEntries = 1000;
// Fixed values of the lookup contexts: the most loops of one question and
// the most aliases followed.
constexpr uint32_t kResolverMaxLoop = 100;
constexpr uint32_t kResolverMaxAlias = 16;

// A negative option value as 0.
uint32_t nonNegative(int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }

// True when a block-list option leaves the family on its default servers.
bool defaultBlockList(const std::string& list, const char* zone) {
  return list.empty() || list == "default" || list == zone;
}

// Whether `host` is one of the update service's own hosts: inside its
// domain with a name part beginning with its host prefix, or, outside the
// domain, exactly the default host.
bool serviceHost(const std::string& host) {
  const std::string domain = std::string(".") + kServiceDomain;
  if (host.size() > domain.size() &&
      host.compare(host.size() - domain.size(), domain.size(), domain) == 0) {
    return host.compare(0, std::strlen(kServiceHostPrefix), kServiceHostPrefix) == 0;
  }
  return host == OLEngineOptionTable::kDefaultServiceHost;
}

}  // namespace

void OLEngine::signalThread(BackgroundThread thread) { threads_.signal(thread); }

bool OLEngine::waitThreadSignal(BackgroundThread thread, unsigned timeout_ms) {
  return threads_.wait(thread, timeout_ms);
}

void OLEngine::pushTransferSettings(const OLEngineSettings& s) {
  if (components_.xmlRpc == nullptr) return;
  OLXmlRpc::TransferSettings transfer;
  transfer.secure = s.use_secure_http;
  transfer.connectTimeout_s = s.nettimeout;
  transfer.totalTimeout_s = s.nettimeout;
  transfer.sharedHttp = s.use_shared_http;
  transfer.simulated = s.dbg_simhttp;
  transfer.readOnly = s.network_readonly;
  transfer.lowSpeedLimit = s.low_speed_limit;
  transfer.lowSpeedTime_s = s.low_speed_time;
  // A proxy given as ":port" names no host: the client keeps its proxy.
  transfer.proxyHost = !s.proxy_host.empty() && s.proxy_host[0] == ':'
                           ? components_.xmlRpc->transferSettings().proxyHost
                           : s.proxy_host;
  transfer.proxyUserPwd = s.proxy_userpwd;
  transfer.proxyAuthTypes = s.proxy_authtype;
  transfer.caFile = s.update_ca_file;
  // An empty key would leave requests unkeyed: the built-in default stays.
  if (!s.update_request_key.empty()) transfer.requestKey = s.update_request_key;
  if (s.update_max_download_size > 0) {
    transfer.maxAnswerBytes = static_cast<size_t>(s.update_max_download_size);
  }
  components_.xmlRpc->setTransferSettings(transfer);
}

void OLEngine::updateNethost(OLDnsResolver* resolver, const std::string& host) {
  if (components_.xmlRpc == nullptr) return;
  if (resolver != nullptr) components_.xmlRpc->setResolver(resolver);
  components_.xmlRpc->hostchange(host);
}

void OLEngine::dnscache_set_all_options(OLDnsResolver* resolver, const OLEngineSettings& s) {
  if (resolver == nullptr) return;
  resolver->maxLoop = kResolverMaxLoop;
  resolver->maxAlias = kResolverMaxAlias;
  resolver->queryTableSize = nonNegative(s.dnscache_query_table_size);
  resolver->maxEntries = s.dnscache_max_entries;
  resolver->fileCache = s.dnscache_enable_filecache;
  resolver->nxdomainTtl = nonNegative(s.dnscache_nxdomain_ttl);
  resolver->minTtl = nonNegative(s.dnscache_min_ttl);
  resolver->bscSize = nonNegative(s.dnscache_bsc_size);
  resolver->bscUpdTime = nonNegative(s.dnscache_bsc_updtime);
  resolver->minCacheDelay = nonNegative(s.dnscache_min_cache_delay);
  resolver->directDnsSetting = s.enable_direct_dns;
  resolver->dnsServerSetting = s.dnscache_dns_server;
  resolver->lookupTimeout = s.rbl_timeout;
}

void OLEngine::initializeResolvers(const OLEngineSettings& s) {
  const std::string work = workingDirectory();
  dnscache_set_all_options(components_.mainResolver.get(), s);
  components_.mainResolver->init(work, false);
  if (s.enable_third_party_dns_test) {
    OLDnsResolver& test = *components_.testResolverObj;
    dnscache_set_all_options(&test, s);
    test.dnsServerSetting = kSelfTestDnsServer;
    test.fileCache = false;
    test.maxEntries = kSelfTestCacheEntries;
    test.init(work, false);
  }
}

OLDnsHost::DnsSettings OLEngine::dnsSettings() {
  DnsSettings out;
  OLThreadSafe::SharedGuard hold(optionLock);
  out.serverRetries = settings.dns_server_retries;
  out.dudiOverride = settings.dudi_override;
  out.livefeed = !settings.livefeed.empty();
  return out;
}

bool OLEngine::spfCachedRecord(const std::string& domain, std::string& record) {
  OLSpfCache& cache = ruleCopies_.copy(ruleCopies_.currentIndex()).spfCache;
  return cache.lookup(domain, std::string(), record);
}

OLQelsdk* OLEngine::dnsStatistics() {
  std::lock_guard<std::mutex> hold(statsMutex);
  return msgStats.get();
}

void OLEngine::dnsAssertion(int number, uint32_t successes, uint32_t failures) {
  addAssertStat(assertName(number), static_cast<int>(successes), static_cast<int>(failures));
}

bool OLEngine::isPinkListed(const std::string& url, const std::set<std::string>& names) {
  OLPinkDomain* pink = ruleCopies_.copy(ruleCopies_.currentIndex()).pinkDomain.get();
  return pink != nullptr && pink->isPink(url, names);
}

int OLEngine::qelsdk_check_tld_callback(void* engine, const char* name, unsigned length,
                                        unsigned* offset) {
  if (engine == nullptr || name == nullptr || length == 0 || length > kMaxHostName ||
      name[0] == '\0') {
    return QELSDK_ERRRDFILE;
  }
  const std::set<std::string>& tlds = static_cast<OLEngine*>(engine)->settings.extra_tld_set;
  if (tlds.empty()) return QELSDK_ERRRDFILE;
  if (name[length - 1] == '.') --length;
  // `rest` walks from label to label; the suffix after its first dot is
  // looked up each time.
  const char* rest = name;
  unsigned restLength = length;
  for (;;) {
    const void* dot = std::memchr(rest, '.', restLength);
    if (dot == nullptr) return QELSDK_ERRRDFILE;
    const char* suffix = static_cast<const char*>(dot) + 1;
    const unsigned suffixLength = restLength - static_cast<unsigned>(suffix - rest);
    if (tlds.count(std::string(suffix, suffixLength)) != 0) {
      if (offset != nullptr) *offset = length - restLength;
      return QELSDK_OK;
    }
    rest = suffix;
    restLength = suffixLength;
  }
}

void OLEngine::initializeLearnedStores(const OLEngineSettings& s) {
  const std::string work = workingDirectory();
  log.log(kLogTraceDetail, "dbg_bayesian_knobs=%s\n", s.dbg_bayesian_knobs.c_str());
  if ((s.use_score_offsets || s.enable_fingerprint_cache) && components_.scoreOffsetsObj == nullptr) {
    auto offsets = std::make_unique<OLScoreOffsets>(this, confdir, work, s.use_score_history,
                                                    s.use_score_offsets, log);
    offsets->setMaxMessageOffsets(s.max_score_offsets);
    offsets->useMmap.store(s.enable_mmap);
    offsets->cdbPath = work + OLUtils::dir_separator() + kOffsetCacheFile;
    const std::string list = s.spamcompiler_cache_list.empty()
                                 ? kDefaultInitCacheList
                                 : s.spamcompiler_cache_list;
    bool listed = false;
    std::vector<std::string> pieces;
    OLUtils::split(pieces, list, ",", false, false);
    for (const std::string& piece : pieces) {
      if (std::strtol(piece.c_str(), nullptr, 10) == kOffsetDataSet) listed = true;
    }
    offsets->useCdb.store(listed && s.enable_spamcompiler_cache);
    components_.scoreOffsetsObj = std::move(offsets);
  }
  addAssertStat(assertName(11), s.enable_rule_training ? 0 : 1, s.enable_rule_training ? 1 : 0);
  // The views the Bayesian arithmetic reads are detached while the stores
  // they point to are replaced.
  setLearnedHistories(nullptr, nullptr, nullptr);
  if (s.enable_rules) {
    components_.ruleHistoryObj.reset();
    components_.ruleHistoryObj = std::make_unique<OLRuleHistory>(log);
    components_.ruleHistoryObj->setMaxChangeBuffer(s.training_write_buffer);
    components_.ruleHistoryObj->init(confdir, work);
  }
  if (s.enable_word_training || s.extended_rules2) {
    auto words = std::make_unique<OLWordHistory>(&log);
    words->maxEntries.store(s.max_word_entries);
    words->setMaxChangeBuffer(s.training_write_buffer);
    words->init(confdir, work);
    components_.wordHistoryObj = std::move(words);
    if (s.enable_rules && s.extended_rules2) {
      components_.serverWordHistoryObj->globalMode.store(true);
      components_.serverWordHistoryObj->maxEntries.store(s.max_word_entries);
      components_.serverWordHistoryObj->init(confdir, work);
    }
  }
  setLearnedHistories(components_.ruleHistoryObj.get(), components_.wordHistoryObj.get(),
                      s.extended_rules2 ? components_.serverWordHistoryObj.get() : nullptr);
}

void OLEngine::initializeComponents(const OLEngineSettings& s) {
  initializeResolvers(s);
  if (!s.spoofed_sender_list.empty()) components_.spoofedObj->initFromString(s.spoofed_sender_list);
  if (components_.ipRangesObj == nullptr) {
    components_.ipRangesObj = std::make_unique<OLIPRanges>(confdir, workingDirectory(), log);
  }
  components_.ipRangesObj->parseCountrySetting(s.blocked_country_list);
  // A loader the option already made is kept: scoring may hold it.
  if (s.enable_psdk && components_.psdkObj == nullptr) {
    components_.psdkObj = std::make_unique<OLPsdk>(s.qelsdk_scanner_count, 0, confdir, log);
  }
  if (s.enable_autoignore) {
    switch (components_.autoIgnoreObj->restoreIpMap(confdir)) {
      case OLAutoIgnore::kBadFile:
        log.log(kLogWarning, "Warning: AutoIgnore IP Map Restore Failed\n");
        break;
      case OLAutoIgnore::kExpired:
        log.log(kLogDebug, "AutoIgnore:Map expired\n");
        break;
      default:
        log.log(kLogDebug, "AutoIgnore:Map restored successfully\n");
        break;
    }
  }
}

void OLEngine::recordConfigurationAssertions(const OLEngineSettings& s) {
  auto record = [this](int index, bool holds) {
    addAssertStat(assertName(index), holds ? 1 : 0, holds ? 0 : 1);
  };
  auto defaultText = [](const char* name) {
    const OLOptionRow* row = OLOptionTable::find(name);
    return std::string(row != nullptr ? row->default_value : "");
  };
  record(0, !s.livefeed.empty());
  record(17, s.dnsbl_list == defaultText("dnsbl_list"));
  record(18, s.enable_rbl_check == (defaultText("enable_rbl_check") == "yes"));
  record(19, s.enable_rules == (defaultText("enable_rules") == "yes"));
  record(20, s.lbl_list == defaultText("lbl_list"));
  record(21, (netCheck != 0) == (defaultText("netcheck") == "yes"));
  record(22, s.rbl_list == defaultText("rbl_list"));
  record(23, s.spam_threshold == OLEngineOptionTable::leadingInt(defaultText("spam_threshold")));
  record(26, serviceHost(s.service_host));
}

void OLEngine::recordRuleAssertions(const OLEngineSettings& s) {
  addAssertStat(assertName(7), s.enable_realtime_spf ? 0 : 1, s.enable_realtime_spf ? 1 : 0);
  const bool rbl = defaultBlockList(s.rbl_list, kDefaultRblZone);
  addAssertStat(assertName(9), rbl ? 1 : 0, rbl ? 0 : 1);
  const bool lbl = defaultBlockList(s.lbl_list, kDefaultLblZone);
  addAssertStat(assertName(8), lbl ? 1 : 0, lbl ? 0 : 1);
}

void OLEngine::deleteComponents() {
  components_.reportSenderObj.reset();
  setLearnedHistories(nullptr, nullptr, nullptr);
  components_.ruleHistoryObj.reset();
  components_.wordHistoryObj.reset();
  components_.scoreOffsetsObj.reset();
  components_.languageObj.reset();
  components_.rblObj.reset();
  components_.lblObj.reset();
  components_.dnsblObj.reset();
  components_.greyListObj.reset();
  components_.spoofedObj.reset();
  components_.spfOffsetsObj.reset();
  components_.ipRangesObj.reset();
  components_.serverWordHistoryObj.reset();
  components_.mainResolver.reset();
  components_.testResolverObj.reset();
  components_.xmlRpc.reset();
  components_.digestBurstObj.reset();
  components_.psdkObj.reset();
  components_.langDetector.reset();
  ruleCopies_.deleteStores();
}

}  // namespace Orlinde
