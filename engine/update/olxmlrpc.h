// OLXmlRpc: the engine's client of the update service.
//
// Every exchange is an XML-RPC method call ("orlinde." + name) carried by one
// HTTP POST to "/rpc.html?e=bl" on the chosen service host: the request
// text (method, parameter struct and a "control" struct identifying the
// product) is enciphered with Blowfish under the request key, zero-padded
// to whole blocks, and the answer is deciphered the same way and parsed back
// into an OLXmlRpcVal. In secure mode the request goes over https (TLS with
// peer and host verification) and the answer is parsed as received.
//
// Besides the calls of the service the client fetches URLs (data-set files,
// engine updates), posts raw statistics files, and stores downloaded data-set
// files after checking them. Every answer is outside input: one that does
// not decipher, is not XML-RPC or has the wrong shape is a failure
// (kNetworkError), and answers and fetched files are capped at the
// TransferSettings' maxAnswerBytes.
//
// The client has no thread of its own; any number of threads may call it at
// once and each transfer has its own OLHttp session. Safe for concurrent
// use: the inherited lock guards every member below that says so; it is
// never held during a transfer.
#ifndef ORLINDE_ENGINE_UPDATE_OLXMLRPC_H_
#define ORLINDE_ENGINE_UPDATE_OLXMLRPC_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/olresult.h"
#include "foundation/olthreadsafe.h"
#include "update/olhttp.h"

namespace Orlinde {

class OLDnsResolver;
class OLLog;
class OLXmlRpcVal;

class OLXmlRpc : public OLThreadSafe {
 public:
  static constexpr int kNoConnection = ORLINDE_RC_NO_NETWORK_CLIENT;  // 10011
  static constexpr int kNetworkError = ORLINDE_RC_NETWORK_ERROR;      // 10016
  static constexpr int kUpToDate = ORLINDE_RC_RULES_UP_TO_DATE;       // 10018
  static constexpr int kAborted = ORLINDE_RC_DOWNLOAD_ABORTED;        // -2
  // The request key's default value; the service must use the same key.
  static const char* const kDefaultRequestKey;
  // Score of a new host-table entry; a lower score is a better host.
  static constexpr int kNewHostScore = 100;
  // Calls of getCacheFiles before it gives up.
  static constexpr int kDownloadAttempts = 3;
  // Pending statistics files of one kind above which all are deleted unsent.
  static constexpr size_t kMaxPendingStatFiles = 25;
  // Statistics files older than this are deleted at initialisation.
  static constexpr long kStatFileMaxAge_s = 259199;
  // A statistics file that failed to upload is deleted at this age.
  static constexpr long kStatFileRetryAge_s = 86400;

  explicit OLXmlRpc(OLLog& log);

  // --- Identity --------------------------------------------------------
  void setProductName(const std::string& name);
  void setProductVersion(const std::string& version);
  void setProductId(const std::string& id);
  std::string productName();
  std::string productVersion();
  std::string productId();

  // --- Callbacks (set by the engine when the host registers them) ------
  void setNetworkCallback(void (*callback)(void*), void* user);
  void setProgressCallback(OLHttp::ProgressCallback callback, void* user);

  // --- Transfer settings (handed over by the engine) -------------------
  struct TransferSettings {
    bool secure = false;           // https to the service; answers not enciphered
    int32_t connectTimeout_s = 5;
    int32_t totalTimeout_s = 0;    // 0: none
    bool sharedHttp = false;       // accepted; each transfer has its own session
    bool simulated = false;        // accepted; not used by the transport
    bool readOnly = false;         // every request carries skipUpdate = 1
    int32_t lowSpeedLimit = 500;   // bytes per second
    int32_t lowSpeedTime_s = 5;
    std::string proxyHost;         // "host[:port]", empty for none
    std::string proxyUserPwd;      // "user:password", a credential: never logged
    std::string proxyAuthTypes;    // comma-separated among basic, digest, ntlm
    std::string caFile;            // extra CA certificates (PEM); empty: system store
    std::string requestKey = kDefaultRequestKey;  // a credential: never logged
    size_t maxAnswerBytes = OLHttp::kDefaultMaxAnswerBytes;
  };
  void setTransferSettings(const TransferSettings& settings);
  TransferSettings transferSettings();

  // --- Hosts -------------------------------------------------------------
  // Sets the configured host and marks the host table stale.
  void hostchange(const std::string& host);
  std::string host();
  bool hostNeedsResolving();
  // Sets the host and replaces the table with `hosts`, each at
  // kNewHostScore. Always true.
  bool setHost(const std::string& host, const std::vector<std::string>& hosts);
  // Moving average of every entry: score = (s + 9 * score) / 10 with s =
  // `sample` for the entry equal to `host`, 0 for the others.
  void updateTimes(const std::string& host, int sample);
  // The entry with the lowest score below 10,000,000 (ties: the first in
  // byte order); the configured host when there is none. Rebuilds a stale
  // table first (updateNethost).
  std::string getBestHost();
  // The resolver the host names are looked up with (borrowed; the engine
  // keeps it alive as long as the client). Null: none.
  void setResolver(OLDnsResolver* resolver);
  // Rebuilds the table from `host`. Without a resolver host names are
  // handed to libcurl as given: the call returns at once and the table and
  // the stale mark stay as they are. With one, the candidates `host`, the
  // default service host and the default service address are tried in turn:
  // an address becomes the only entry; a name is looked up (IPv6 and IPv4
  // together) and its addresses, IPv6 ones in brackets, become the table.
  // The first candidate that is an address or answered ends the walk. A
  // ":port" after a name or an IPv4 address stays on every entry made from
  // it. Clears the stale mark.
  void updateNethost(const std::string& host);
  // The address tried when no host name resolves.
  static constexpr const char* kDefaultServiceAddress = "192.0.2.80";
  std::map<std::string, int> hostTable();

  // --- Requests ----------------------------------------------------------
  // The method call text: `params` (made a struct when empty) gets the
  // member "control" {productid, pname, pver[, skipUpdate = 1]}.
  std::string prepRequest(const std::string& method, OLXmlRpcVal& params);
  // One remote call. `time` receives the time per byte of answer
  // (microseconds), `transferError` libcurl's code. Returns 0 (answer set),
  // kAborted, kNoConnection (no session), or kNetworkError for a failed
  // transfer, an empty answer, one that does not decipher or is not a valid
  // XML-RPC response (a fault included). The HTTP status is not consulted.
  int doRequest(const std::string& method, OLXmlRpcVal& params, bool secure, bool lowSpeed,
                OLXmlRpcVal& answer, int& time, int& transferError, bool useBestHost,
                int progressIndex);
  // One plain POST of `body` to `url` (no XML-RPC, no cipher); without the
  // proxy when `noProxy`. 0 for status 200 with a non-empty answer;
  // kNetworkError, kAborted or -1 (no session) otherwise.
  int genericPost(const std::string& body, const std::string& url, std::string& answer,
                  bool noProxy);
  // The divisor that turns a transfer time into a time per byte of an
  // answer of `length` bytes: the length, divided by 10 while above 10,000
  // (at most three times); 1 instead of 0.
  static unsigned answerDivisor(size_t length);
  // Turns a raw answer into its result value: deciphers it unless `secure`
  // (a length that is not whole cipher blocks fails), then parses the
  // method response. 0, or kNetworkError with the level-6 log lines.
  int decodeAnswer(std::string& text, bool secure, const std::string& key, OLXmlRpcVal& answer);

  // --- Small remote methods (true when the call returned 0) --------------
  bool ping(int& time);
  // Appends the "servers" strings of the answer to `servers`.
  bool getServerList(std::vector<std::string>& servers);
  bool generateBounce(const std::string& bounceAddress, const std::string& headers);
  // The new product id, "" when the call failed or the answer is no string.
  std::string getNewProductId();

  // --- Data sets and bulk check (olxmlrpc_download.cpp) ------------------
  // Asks the service for the files of data set `set` ("ol<set>.bin") that
  // `dir` lacks and stores them. 0 when every item of the answer was stored;
  // kUpToDate when the newest file on disk is not older than `version` - 1
  // or the service sent nothing; kAborted; libcurl's code of the last of
  // kDownloadAttempts failed calls, or kNetworkError (also when an item
  // failed its checks: the walk stops at it and nothing more is written).
  int getCacheFiles(const std::string& dir, int set, int onlyIncr, const std::string& size,
                    bool useUrls, uint32_t version);
  // GET `url`: with a non-empty `fileName` the body streams into a
  // temporary file beside it that is renamed over it once complete, else it
  // is returned in `out`. 0, kNetworkError (status other than 200, a body
  // that is empty, over the answer cap or cut short, or the file cannot be
  // written; `fileName` is then untouched), kAborted or -1 (no session).
  int getFile(std::string& out, const std::string& fileName, const std::string& url,
              int progressIndex);
  // Checks answer-delivered bytes against `checksum` (32 lower-case hex
  // digits of their MD5) and the set's content check, then stores them at
  // `path`. True when the file was written.
  bool fileViaData(int set, const std::string& path, const std::string& checksum,
                   const std::vector<char>& bytes);
  // Fetches the file from the first URL of `urls` that gives content
  // passing the set's check, and stores it. Each attempt streams into a
  // temporary file beside `path`, checked there and renamed over `path`
  // only when it passed. True when a file was written.
  bool fileViaUrls(int set, const std::string& path, const OLXmlRpcVal& urls);
  // The content check of a downloaded file of `set` stored at `path`.
  bool checkContent(int set, const std::string& path, const std::string& content);
  // One item of a download answer, as readItem finds it. The pointers lead
  // into the item.
  struct DownloadItem {
    std::string name;                              // a plain base name
    const OLXmlRpcVal* urls = nullptr;             // kItemUrls
    std::string checksum;                          // kItemData
    const std::vector<char>* bytes = nullptr;      // kItemData
  };
  enum ItemKind { kItemRefused, kItemUrls, kItemData, kItemSkipped };
  // Classifies an item: refused (not a struct, no plain "fname", or "data"
  // without base64 bytes and a string "checksum"), to fetch from "urls", to
  // take from "data", or skipped (neither).
  static int readItem(const OLXmlRpcVal& item, DownloadItem& out);
  // Reads the first element of a bulk answer. True when it holds an int
  // "olscore"; absent members read 0, members of another kind
  // OLXmlRpcVal::kDefaultInt. False, outputs untouched, for another shape.
  static bool readBulkVerdict(const OLXmlRpcVal& answer, int& bulk, int& olscore,
                              int& reputation);
  // True when `name` may name a file in the data directory: not empty, not
  // "." or "..", no "/" and no NUL byte.
  static bool isPlainBaseName(const std::string& name);
  // The bulk verdict of the service for one message. True when the service
  // answered with an "olscore"; false leaves the three outputs as they were.
  bool checkBulk(int seq, const std::vector<std::string>& ips, const std::string& olfprint,
                 const std::string& olfprint2, const std::string& fshprint,
                 const std::string& vkf, double regex, const std::string& sender, int currscore,
                 double bayesprob, bool usebayes, int& bulk, int& olscore, int& reputation,
                 const std::map<std::string, int>& domains, int& transferError);

  // --- Statistics and reports (olxmlrpc_upload.cpp) -----------------------
  // Posts every file of `dir` whose name starts with `prefix` to `url` and
  // deletes what was delivered, what is too old and, with more than
  // kMaxPendingStatFiles pending, everything. With `atInit` nothing is sent:
  // files older than kStatFileMaxAge_s are deleted. Always true.
  bool uploadAllMstat(const std::string& dir, const std::string& url, const std::string& prefix,
                      bool atInit, bool bypassProxy);
  // Sends one batch of sender reports ("orlinde.reportBlockAllowSender").
  // The lists are parallel, one entry per sender. True when the call
  // returned 0.
  bool reportSenders(int action, const std::vector<std::string>& senders,
                     const std::vector<std::string>& hashes,
                     const std::vector<std::string>& fingerprints,
                     const std::vector<std::map<std::string, int>>& domains,
                     const std::vector<std::vector<std::string>>& ips);

  // Fetches the engine-update control file: kNoConnection (the engine
  // update is not served by this client).
  int getEngineUpdate(const std::string& directory);

 private:
  // Copies the session settings into `http` (proxy only without noProxy).
  void configure(OLHttp& http, const TransferSettings& t, bool noProxy, bool progress);
  int storeItem(int set, const std::string& dir, const OLXmlRpcVal& item);
  // GET `url` into `file` (open, empty). 0, or kNetworkError for an empty
  // body, or as OLHttp::fetch, or -1 (no session).
  int fetchInto(OLPendingFile& file, const std::string& url, int progressIndex);

  OLLog& log_;
  std::string productName_ = "REZevodavIde";  // guarded by the inherited lock
  std::string productVersion_ = "1.0";       // guarded by the inherited lock
  std::string productId_ = "fakeproductid";  // guarded by the inherited lock
  void (*networkCallback_)(void*) = nullptr;  // guarded by the inherited lock
  void* networkUser_ = nullptr;               // guarded by the inherited lock
  OLHttp::ProgressCallback progressCallback_ = nullptr;  // guarded by the inherited lock
  void* progressUser_ = nullptr;                          // guarded by the inherited lock
  TransferSettings transfer_;                 // guarded by the inherited lock
  std::string host_;                          // guarded by the inherited lock
  std::map<std::string, int> hostTable_;      // guarded by the inherited lock
  bool resolveHost_ = false;                  // stale mark; guarded by the inherited lock
  OLDnsResolver* resolver_ = nullptr;         // borrowed; guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLXMLRPC_H_
