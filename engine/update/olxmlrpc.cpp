/*
 * Sends XML-RPC calls to the update service and keeps the host table that decides which address
 * gets the next one. A call takes one copy of the settings, builds and enciphers its text, posts
 * it, charges the measured time to the host it used and then decodes the answer. That charge feeds
 * the scores from which the next call picks its host, so calls steer one another through the
 * shared table. Members are copied out under the inherited lock, and the lock is let go before a
 * lookup or a transfer starts. The small remote methods at the end just fill parameters and read
 * the answer.
 */
#include "update/olxmlrpc.h"

#include <algorithm>
#include <new>

#include "config/olengineoptiontable.h"
#include "data/olxmlrpcutil.h"
#include "data/olxmlrpcval.h"
#include "foundation/olblowfish.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/oldnsresolver.h"

namespace Orlinde {
namespace {

// An entry at or above this score is not picked at all; if that holds for the whole table,
// getBestHost falls back to the configured host.
constexpr int kUnusableScore = 10000000;
constexpr size_t kBlock = 8;  // Blowfish block size, bytes

// Zero bytes up to whole blocks (none when already whole), then ECB.
bool encipher(std::string& text, const std::string& key) {
  // The outer modulo turns a full block of padding into none. With 13 bytes, 13 % 8 is 5 and three
  // zeros make 16; with 16 bytes, (8 - 0) % 8 is 0 and nothing is added.
  text.append((kBlock - text.size() % kBlock) % kBlock, '\0');
  OLBlowfish cipher;
  cipher.Set_Passwd(key);
  return cipher.Encrypt(text.data(), static_cast<uint32_t>(text.size()));
}

// ECB, then up to seven trailing zero bytes of padding removed. False for a
// text that is not whole blocks.
bool decipher(std::string& text, const std::string& key) {
  // The upper bound keeps the cast to 32 bits below from cutting the length. An empty text passes
  // this test, which is why decodeAnswer turns it away beforehand.
  if (text.size() % kBlock != 0 || text.size() > UINT32_MAX) return false;
  OLBlowfish cipher;
  cipher.Set_Passwd(key);
  if (!cipher.Decrypt(text.data(), static_cast<uint32_t>(text.size()))) return false;
  // Counts zeros from the end and stops at the first other byte or at seven, since encipher adds
  // no more than that. "abc" padded with five zeros comes back as three bytes; a block of eight
  // zeros keeps one.
  size_t pad = 0;
  while (pad < kBlock - 1 && pad < text.size() && text[text.size() - 1 - pad] == '\0') ++pad;
  if (pad > 0) text.erase(text.size() - pad);
  return true;
}

// The request text for the log: the product id is not written there.
std::string loggable(std::string text, const std::string& productId) {
  // An empty id must leave here: find would match it at each position and the loop would keep
  // inserting asterisks without end.
  if (productId.empty()) return text;
  // The search goes on behind the three asterisks just written, so an id that is itself made of
  // asterisks cannot match the mask again.
  for (size_t at = text.find(productId); at != std::string::npos;
       at = text.find(productId, at + 3)) {
    text.replace(at, productId.size(), "***");
  }
  return text;
}

}  // namespace

// Scales the length down so that large answers still give a usable time per byte. 10,000 stays as
// it is, 25,000 becomes 2,500, and 50,000,000 stops at 50,000 after three steps. The result is
// used to divide, hence 1 for an empty answer.
unsigned OLXmlRpc::answerDivisor(size_t length) {
  size_t d = length;
  for (int step = 0; step < 3 && d > 10000; ++step) d /= 10;
  return d == 0 ? 1u : static_cast<unsigned>(d);
}

const char* const OLXmlRpc::kDefaultRequestKey = OLEngineOptionTable::kDefaultRequestKey;

// The table starts empty and not stale, so until hostchange or setHost is called getBestHost
// returns this default without a lookup.
OLXmlRpc::OLXmlRpc(OLLog& log) : log_(log), host_(OLEngineOptionTable::kDefaultServiceHost) {}

void OLXmlRpc::setProductName(const std::string& name) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  productName_ = name;
}

void OLXmlRpc::setProductVersion(const std::string& version) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  productVersion_ = version;
}

void OLXmlRpc::setProductId(const std::string& id) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  productId_ = id;
}

std::string OLXmlRpc::productName() {
  OLThreadSafe::SharedGuard hold(*this);
  return productName_;
}

std::string OLXmlRpc::productVersion() {
  OLThreadSafe::SharedGuard hold(*this);
  return productVersion_;
}

std::string OLXmlRpc::productId() {
  OLThreadSafe::SharedGuard hold(*this);
  return productId_;
}

// Function and user pointer change under one lock, because configure reads them as a pair and must
// not join a new function to an old pointer.
void OLXmlRpc::setNetworkCallback(void (*callback)(void*), void* user) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  networkCallback_ = callback;
  networkUser_ = user;
}

void OLXmlRpc::setProgressCallback(OLHttp::ProgressCallback callback, void* user) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  progressCallback_ = callback;
  progressUser_ = user;
}

void OLXmlRpc::setTransferSettings(const TransferSettings& settings) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  transfer_ = settings;
}

// Returns a copy, so a running transfer keeps the values it began with when the settings are
// replaced meanwhile.
OLXmlRpc::TransferSettings OLXmlRpc::transferSettings() {
  OLThreadSafe::SharedGuard hold(*this);
  return transfer_;
}

int OLXmlRpc::getEngineUpdate(const std::string& /*directory*/) {
  log_.log(kLogTrace, "OLXmlRpc module: no engine update service\n");
  return kNoConnection;
}

// --- Hosts ------------------------------------------------------------------

void OLXmlRpc::hostchange(const std::string& host) {
  // Does no lookup itself. The old table stays in place until the next getBestHost sees the mark
  // and rebuilds it.
  OLThreadSafe::ExclusiveGuard hold(*this);
  host_ = host;
  resolveHost_ = true;
}

std::string OLXmlRpc::host() {
  OLThreadSafe::SharedGuard hold(*this);
  return host_;
}

bool OLXmlRpc::hostNeedsResolving() {
  OLThreadSafe::SharedGuard hold(*this);
  return resolveHost_;
}

std::map<std::string, int> OLXmlRpc::hostTable() {
  OLThreadSafe::SharedGuard hold(*this);
  return hostTable_;
}

bool OLXmlRpc::setHost(const std::string& host, const std::vector<std::string>& hosts) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  host_ = host;
  // Duplicates in `hosts` collapse into one entry, and an empty list leaves an empty table, for
  // which getBestHost returns `host_`. The stale mark is not touched here; updateNethost clears
  // it.
  hostTable_.clear();
  for (const std::string& h : hosts) hostTable_[h] = kNewHostScore;
  return true;
}

void OLXmlRpc::updateTimes(const std::string& host, int sample) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  for (auto& entry : hostTable_) {
    // From a score of 100, a sample of 50 gives (50 + 900) / 10 = 95, while an entry that was not
    // used drops to 90. This decay lets a host that once did badly win again later. The sum is
    // formed in 64 bits because nine times a large score does not fit an int.
    const int64_t s = entry.first == host ? sample : 0;
    entry.second = static_cast<int>((s + 9 * static_cast<int64_t>(entry.second)) / 10);
  }
}

void OLXmlRpc::setResolver(OLDnsResolver* resolver) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  resolver_ = resolver;
}

void OLXmlRpc::updateNethost(const std::string& host) {
  OLDnsResolver* resolver;
  {
    // Only the pointer is read under the lock. The lookups below run without it, as they may take
    // long and setHost needs the exclusive lock.
    OLThreadSafe::SharedGuard hold(*this);
    resolver = resolver_;
  }
  // Without a resolver libcurl resolves the configured host itself.
  if (resolver == nullptr) return;
  std::vector<std::string> candidates = {host};
  // A fallback equal to `host` is not listed twice, so a failed name is not looked up again.
  for (const char* fallback : {OLEngineOptionTable::kDefaultServiceHost, kDefaultServiceAddress}) {
    if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end()) {
      candidates.emplace_back(fallback);
    }
  }
  for (const std::string& candidate : candidates) {
    if (OLUtils::validateIPAddress(candidate)) {
      setHost(candidate, {candidate});
      break;
    }
    // "name:port" or "address:port": the port stays on every entry.
    std::string name = candidate, port;
    // Exactly one colon is taken as the start of a port. Two or more mean an IPv6 address, which
    // stays whole.
    const size_t colon = candidate.find(':');
    if (colon != std::string::npos && candidate.find(':', colon + 1) == std::string::npos) {
      name = candidate.substr(0, colon);
      port = candidate.substr(colon);
    }
    if (!port.empty() && OLUtils::validateIPAddress(name)) {
      setHost(candidate, {candidate});
      break;
    }
    // Both address families go out in one query, and either one answering is enough to end the
    // walk.
    std::vector<OLRblNode> nodes;
    nodes.emplace_back(name, std::string(), OLRblNode::kAsGiven, OLRblNode::kTypeAAAA, std::string(), &log_,
                       nullptr);
    nodes.emplace_back(name, std::string(), OLRblNode::kAsGiven, OLRblNode::kTypeA, std::string(), &log_,
                       nullptr);
    resolver->multi_query(nodes, resolver->lookupTimeout, false, false);
    std::vector<std::string> addresses;
    bool answered = false;
    for (const OLRblNode& node : nodes) {
      if (node.status != OLRblNode::kAnswered || node.sresp.empty()) continue;
      answered = true;
      std::vector<std::string> pieces;
      OLUtils::split(pieces, node.sresp, " ", false, true);
      for (const std::string& piece : pieces) {
        if (!piece.empty()) addresses.push_back(piece + port);
      }
    }
    // Runs even when nothing was found: the host is then this candidate with an empty table, until
    // the next candidate replaces both.
    setHost(candidate, addresses);
    if (answered) break;
  }
  // The mark is cleared whatever the lookups gave; otherwise getBestHost would repeat them for
  // each request.
  OLThreadSafe::ExclusiveGuard hold(*this);
  resolveHost_ = false;
}

std::string OLXmlRpc::getBestHost() {
  bool stale;
  std::string configured;
  {
    OLThreadSafe::SharedGuard hold(*this);
    stale = resolveHost_;
    configured = host_;
  }
  // The shared lock has to be released by now, since updateNethost takes the exclusive one. The
  // table is then read under a fresh lock.
  if (stale) updateNethost(configured);
  OLThreadSafe::SharedGuard hold(*this);
  std::string best = host_;
  int bestScore = kUnusableScore;
  for (const auto& entry : hostTable_) {
    if (entry.second < bestScore) {
      best = entry.first;
      bestScore = entry.second;
    }
  }
  return best;
}

// --- Requests ---------------------------------------------------------------

std::string OLXmlRpc::prepRequest(const std::string& method, OLXmlRpcVal& params) {
  OLXmlRpcVal control;
  {
    OLThreadSafe::SharedGuard hold(*this);
    control["productid"] = productId_;
    control["pname"] = productName_;
    control["pver"] = productVersion_;
    // The member is left out, not sent as 0, when the client is not read-only.
    if (transfer_.readOnly) control["skipUpdate"] = 1;
  }
  // This changes the caller's `params` and replaces a "control" it already holds, so a caller that
  // wants to send the same parameters again should pass a copy.
  params["control"] = control;
  std::string text;
  OLXmlRpcUtil::generateRequest(method, params, text);
  return text;
}

// Called before initSession by each user of a session. The settings come from the caller's copy,
// whereas names and callbacks are read here as they stand now.
void OLXmlRpc::configure(OLHttp& http, const TransferSettings& t, bool noProxy, bool progress) {
  std::string agent;
  {
    OLThreadSafe::SharedGuard hold(*this);
    agent = productName_ + "-" + productVersion_;
    http.setNetworkCallback(networkCallback_, networkUser_);
    if (progress) http.setProgressCallback(progressCallback_, progressUser_);
  }
  http.setUserAgent(agent);
  if (!noProxy) {
    http.setProxyHost(t.proxyHost);
    http.setProxyUserPwd(t.proxyUserPwd);
    http.setProxyAuthList(t.proxyAuthTypes);
  }
  http.setTimeouts(t.connectTimeout_s, t.totalTimeout_s);
  http.setLowSpeed(t.lowSpeedLimit, t.lowSpeedTime_s);
  http.setCaFile(t.caFile);
  http.setMaxAnswerBytes(t.maxAnswerBytes);
}

int OLXmlRpc::decodeAnswer(std::string& text, bool secure, const std::string& key,
                           OLXmlRpcVal& answer) {
  answer.clear();
  if (text.empty()) return kNetworkError;
  // In secure mode the cipher is skipped and the text is parsed as it came; otherwise decipher
  // rewrites `text` in place, so the log lines below show the deciphered form.
  const bool deciphered = secure || decipher(text, key);
  log_.log(kLogTraceDetail, "response is\r\n::%s::\r\n", text.c_str());
  if (deciphered && OLXmlRpcUtil::parseResponse(answer, text)) return 0;
  log_.log(kLogTrace, "response is not valid XML-RPC\r\n");
  log_.log(kLogTrace, "Orig response is\r\n::%s::\r\n", text.c_str());
  // Parsing may have filled part of the value before it failed; callers get an empty one.
  answer.clear();
  return kNetworkError;
}

int OLXmlRpc::doRequest(const std::string& method, OLXmlRpcVal& params, bool secure,
                        bool lowSpeed, OLXmlRpcVal& answer, int& time, int& transferError,
                        bool useBestHost, int progressIndex) {
  transferError = 0;
  try {
    // One copy serves the whole call, so the answer is deciphered with the key the request was
    // enciphered with, even if the settings change in between.
    const TransferSettings t = transferSettings();
    OLHttp http(log_);
    configure(http, t, false, true);
    std::string body = prepRequest(method, params);
    // Kept in a variable because the time must be charged to the host that was really used; asking
    // again after the transfer could name another.
    const std::string host = useBestHost ? getBestHost() : this->host();
    // Secure mode is TLS on the https port; the scheme's default port
    // keeps a host that names its own port intact.
    const std::string url = (secure ? "https://" : "http://") + host + "/rpc.html" + "?e=bl";
    // Logged before encipher overwrites the body in place.
    log_.log(kLogTraceDetail, "%s ::%s::\r\n", url.c_str(),
             loggable(body, productId()).c_str());
    if (!encipher(body, t.requestKey)) return kNetworkError;
    http.setUrl(url);
    if (http.initSession() != 0) {
      transferError = OLCurl::kFailedInit;
      return kNoConnection;
    }
    std::string text;
    const int posted = http.post(text, body, transferError, progressIndex, lowSpeed, true, true);

    const unsigned divisor = answerDivisor(text.size());
    unsigned elapsed;
    if (transferError == 0) {
      // 200,000 microseconds for 400 bytes give 500 per byte. The cap comes before the cast
      // because converting a double that is out of range is undefined.
      const double us = http.totalTime_us();
      elapsed = us >= 4294967295.0 ? 4294967295u : static_cast<unsigned>(us);
    } else {
      // The failed host is charged the whole connect timeout (held within
      // 32 bits for very long timeouts).
      const uint64_t us = t.connectTimeout_s > 0
                              ? static_cast<uint64_t>(t.connectTimeout_s) * 1000000u
                              : 5000000u;
      elapsed = us > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(us);
    }
    const unsigned perByte = elapsed / divisor;
    time = static_cast<int>(perByte > INT32_MAX ? INT32_MAX : perByte);
    if (useBestHost) updateTimes(host, time);

    // The result of the post serves only to single out an abort; anything else is judged by the
    // text that arrived.
    if (posted == OLHttp::kAborted) return kAborted;
    return decodeAnswer(text, secure, t.requestKey, answer);
  } catch (const std::bad_alloc&) {
    answer.clear();
    return ORLINDE_RC_NO_MEMORY;
  }
}

int OLXmlRpc::genericPost(const std::string& body, const std::string& url, std::string& answer,
                          bool noProxy) {
  answer.clear();
  try {
    const TransferSettings t = transferSettings();
    OLHttp http(log_);
    configure(http, t, noProxy, false);
    http.setUrl(url);
    if (http.initSession() != 0) return -1;
    int transferError = 0;
    // No progress is reported for these posts: configure was told to leave the callback out, and
    // the index is -1.
    const int rc = http.post(answer, body, transferError, -1, true, false, true);
    if (rc != 0) return rc;
    log_.log(kLogTraceDetail, "response is\r\n::%s::\r\n", answer.c_str());
    return answer.empty() ? kNetworkError : 0;
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
}

// --- Small remote methods ----------------------------------------------------

bool OLXmlRpc::ping(int& time) {
  try {
    OLXmlRpcVal params, answer;
    int transferError = 0;
    // The call goes through the best host and so also refreshes the scores.
    return doRequest("orlinde.ping", params, false, true, answer, time, transferError, true,
                     -1) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLXmlRpc::getServerList(std::vector<std::string>& servers) {
  try {
    OLXmlRpcVal params, answer;
    int time = 0, transferError = 0;
    if (doRequest("orlinde.getserverlist", params, false, true, answer, time, transferError,
                  true, -1) != 0) {
      return false;
    }
    const OLXmlRpcVal::ValueStruct* members = answer.structValue();
    // True tells that the call succeeded, not that a list was found: an answer of another shape
    // appends nothing, and entries that are no strings are passed over.
    if (members == nullptr) return true;
    const auto list = members->find("servers");
    if (list == members->end() || list->second.arrayValue() == nullptr) return true;
    for (const OLXmlRpcVal& server : *list->second.arrayValue()) {
      const std::string* name = server.stringValue();
      if (name == nullptr) continue;
      log_.log(kLogTraceDetail, "pushing back server :%s:\n", name->c_str());
      servers.push_back(*name);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLXmlRpc::generateBounce(const std::string& bounceAddress, const std::string& headers) {
  try {
    OLXmlRpcVal params, answer;
    params["senderdata"]["headers"] = headers;
    params["senderdata"]["bounceAddress"] = bounceAddress;
    int time = 0, transferError = 0;
    return doRequest("orlinde.bounceMessage", params, transferSettings().secure, false, answer,
                     time, transferError, true, -1) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string OLXmlRpc::getNewProductId() {
  try {
    OLXmlRpcVal params, answer;
    int time = 0, transferError = 0;
    if (doRequest("orlinde.getNewProductId", params, transferSettings().secure, false, answer,
                  time, transferError, true, -1) != 0) {
      return "";
    }
    // A caller cannot tell a failed call from an answer of the wrong type; both give an empty id.
    const std::string* id = answer.stringValue();
    return id == nullptr ? std::string() : *id;
  } catch (const std::bad_alloc&) {
    return "";
  }
}

}  // namespace Orlinde
