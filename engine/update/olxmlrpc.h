// OLXmlRpc: the engine's client of the update service.
//
// It holds the identity the engine gives it (product name, version and id)
// and the network callback pair. The HTTP transport belongs to the update
// layer; until that is attached the client has no connection object, so
// every request answers kNoConnection (ORLINDE_RC_NO_NETWORK_CLIENT,
// "network client not created") and nothing is sent.
//
// Safe for concurrent use: every member is guarded by the inherited lock.
#ifndef ORLINDE_ENGINE_UPDATE_OLXMLRPC_H_
#define ORLINDE_ENGINE_UPDATE_OLXMLRPC_H_

#include <cstdint>
#include <string>

#include "foundation/olresult.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLXmlRpc : public OLThreadSafe {
 public:
  static constexpr int kNoConnection = ORLINDE_RC_NO_NETWORK_CLIENT;

  explicit OLXmlRpc(OLLog& log);

  void setProductName(const std::string& name);
  void setProductVersion(const std::string& version);
  void setProductId(const std::string& id);
  std::string productName();
  std::string productVersion();
  std::string productId();
  void setNetworkCallback(void (*callback)(void*), void* user);

  // The transfer settings the engine hands over at initialise.
  struct TransferSettings {
    bool secure = false;           // HTTPS
    int32_t connectTimeout_s = 0;
    int32_t totalTimeout_s = 0;
    bool sharedHttp = false;       // one connection shared by the requests
    bool simulated = false;        // answer requests without the network
    bool readOnly = false;         // send nothing that changes the service
    int32_t lowSpeedLimit = 0;     // bytes per second
    int32_t lowSpeedTime_s = 0;
    std::string proxyHost;         // "host[:port]", empty for none
    std::string proxyUserPwd;      // a credential: never logged
    std::string proxyAuthTypes;    // comma-separated, or "auto"
  };
  void setTransferSettings(const TransferSettings& settings);
  TransferSettings transferSettings();
  // Points the client at the update-service host `host`; its addresses are
  // resolved again before the next request.
  void hostchange(const std::string& host);
  std::string host();
  bool hostNeedsResolving();

  // Downloads the files of one data set: kNoConnection without transport.
  int getCacheFiles(const std::string& directory, int dataSet);
  // Fetches the engine-update control file: kNoConnection without transport.
  int getEngineUpdate(const std::string& directory);
  // Uploads the statistics files of `directory` whose names begin with
  // `prefix` ("mstat" or "error") to `url`. With `cleanupOnly` nothing is
  // uploaded: the regular files of the prefix that are not empty and older
  // than kStatFileMaxAge_s are deleted, and the result is 0. Otherwise
  // kNoConnection without transport (nothing is deleted).
  static constexpr long kStatFileMaxAge_s = 259199;
  int uploadAllMstat(const std::string& directory, const std::string& url,
                     const std::string& prefix, bool cleanupOnly, bool bypassProxy);

 private:
  OLLog& log_;
  std::string productName_ = "REZevodavIde";  // guarded by the inherited lock
  std::string productVersion_ = "1.0";       // guarded by the inherited lock
  std::string productId_ = "fakeproductid";  // guarded by the inherited lock
  void (*networkCallback_)(void*) = nullptr;  // guarded by the inherited lock
  void* networkUser_ = nullptr;               // guarded by the inherited lock
  TransferSettings transfer_;                 // guarded by the inherited lock
  std::string host_;                          // guarded by the inherited lock
  bool resolveHost_ = false;                  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLXMLRPC_H_
