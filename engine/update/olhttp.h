// OLHttp: one HTTP transfer of the update client over libcurl (OLCurl).
//
// The owner makes an OLHttp per request, copies its settings into it with
// the setters, calls initSession(), runs one post() (a POST with a body or
// a GET), reads the answer and destroys the object. Nothing is shared with
// another transfer.
//
// Security: only http and https are allowed, for the first URL and for
// redirects (at most kMaxRedirects of them); TLS peer and host-name
// verification are always on, against the system's trust store or the CA
// file set with setCaFile. The answer is capped at setMaxAnswerBytes bytes
// (kDefaultMaxAnswerBytes): a longer one fails the transfer, before its
// body when the server announces the length (libcurl's 63), else once the
// bytes outgrow the cap (libcurl's write error, 23). libcurl's diagnostics
// (log level above 6) carry only its informational text, never request or
// answer headers or bodies, and a line naming the proxy user or password is
// dropped.
//
// fetch() is the GET of a file: the body goes to an OLPendingFile as it
// arrives, each chunk written once and the cap checked before every write,
// so a download never sits in memory whole. The owner commits the file
// only after fetch() returned 0 and its own checks passed.
//
// post() and fetch() results: 0 for a completed transfer with HTTP status
// 200; kNetworkError (10016) for any other status, none, or a transfer that
// broke off (also after a status 200); kAborted (-2) when the progress
// callback stopped the transfer; 1 when the header list cannot be made
// (nothing sent).
// `transferError` receives libcurl's code (0 when the transfer completed).
//
// Thread-safety: one thread at a time; callbacks run on that thread.
#ifndef ORLINDE_ENGINE_UPDATE_OLHTTP_H_
#define ORLINDE_ENGINE_UPDATE_OLHTTP_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "update/olcurl.h"
#include "update/olpendingfile.h"

namespace Orlinde {

class OLLog;

class OLHttp {
 public:
  static constexpr int kAborted = -2;
  static constexpr int kNoHeaderList = 1;
  static constexpr int kNetworkError = 10016;
  static constexpr long kMaxRedirects = 10;
  static constexpr size_t kDefaultMaxAnswerBytes = size_t{256} << 20;  // 256 MiB

  // Called on every diagnostic event of the transfer with its data.
  typedef void (*NetworkCallback)(void* data);
  // Progress of a transfer with a positive index: (data, index, bytes to
  // download, downloaded, to upload, uploaded); non-zero stops the transfer.
  typedef int (*ProgressCallback)(void* data, int index, int downloadTotal, int downloaded,
                                  int uploadTotal, int uploaded);

  explicit OLHttp(OLLog& log);
  ~OLHttp();
  OLHttp(const OLHttp&) = delete;
  OLHttp& operator=(const OLHttp&) = delete;

  void setUrl(const std::string& url) { url_ = url; }
  void setProxyHost(const std::string& host) { proxyHost_ = host; }
  void setUserAgent(const std::string& agent) { userAgent_ = agent; }
  // The user is the text before the first colon (all of it without one);
  // with a colon the password is the rest, otherwise it keeps its value.
  void setProxyUserPwd(const std::string& credentials);
  void setProxyAuthList(const std::string& list) { proxyAuthList_ = list; }
  void setTimeouts(int connect_s, int total_s) {
    connectTimeout_s_ = connect_s;
    totalTimeout_s_ = total_s;
  }
  void setLowSpeed(int limitBytesPerSecond, int time_s) {
    lowSpeedLimit_ = limitBytesPerSecond;
    lowSpeedTime_s_ = time_s;
  }
  void setNetworkCallback(NetworkCallback callback, void* data) {
    networkCallback_ = callback;
    networkData_ = data;
  }
  void setProgressCallback(ProgressCallback callback, void* data) {
    progressCallback_ = callback;
    progressData_ = data;
  }
  // A PEM file of CA certificates trusted for https; empty: the system store.
  void setCaFile(const std::string& path) { caFile_ = path; }
  // Longest answer accepted, in bytes (0 keeps the default).
  void setMaxAnswerBytes(size_t bytes) { maxAnswerBytes_ = bytes == 0 ? kDefaultMaxAnswerBytes : bytes; }

  const std::string& proxyUser() const { return proxyUser_; }
  const std::string& proxyPassword() const { return proxyPassword_; }
  // Total time of the last transfer, microseconds.
  double totalTime_us() const { return totalTime_us_; }

  // Makes the session and sets the session-wide options. Returns 0, or
  // kFailedInit (2) when libcurl could not make a handle (post() then
  // fails with transferError 2).
  int initSession();
  // Runs the transfer (see the top of this file). `body` may hold zero
  // bytes; it is sent only with `sendBody` (a POST), otherwise the transfer
  // is a GET. With `lowSpeed` the transfer is abandoned when slower than the
  // low-speed limit for the low-speed time, else the total timeout applies.
  int post(std::string& answer, const std::string& body, int& transferError, int progressIndex,
           bool lowSpeed, bool xmlContentType, bool sendBody);
  // A GET whose body is appended to `file` as it arrives (whatever the
  // status; the owner keeps the file only on 0). A body longer than the
  // answer cap, a write that fails or a transfer that breaks off gives
  // kNetworkError with libcurl's code in `transferError` (63 when the
  // announced length is over the cap, 23 when the bytes outgrow it or the
  // file cannot take them, 18 for a body cut short). The file is neither
  // committed nor discarded here. REQUIRES: `file` is open and empty.
  int fetch(OLPendingFile& file, int& transferError, int progressIndex, bool lowSpeed);

 private:
  struct NetworkRecord;
  struct ProgressRecord;
  struct WriteRecord;
  struct FileRecord;
  static size_t writeCallback(char* data, size_t size, size_t count, void* record);
  static size_t fileWriteCallback(char* data, size_t size, size_t count, void* record);
  // The steps of post() and fetch() around their own write callback and
  // its record.
  int transfer(curl_write_callback write, void* writeRecord, const std::string& body,
               int& transferError, int progressIndex, bool lowSpeed, bool xmlContentType,
               bool sendBody);
  static int progressCallback(void* record, curl_off_t downloadTotal, curl_off_t downloaded,
                              curl_off_t uploadTotal, curl_off_t uploaded);
  static int debugCallback(CURL* handle, curl_infotype kind, char* text, size_t length,
                           void* record);
  bool diagnosticsOn() const;
  void openDiagnostics();

  FILE* diagnostics_ = nullptr;
  std::unique_ptr<OLCurl> session_;
  OLLog& log_;
  std::string userAgent_;
  std::string proxyHost_;
  std::string proxyUser_;
  std::string proxyPassword_;
  std::string url_;
  int totalTimeout_s_ = 5;
  int connectTimeout_s_ = 5;
  int lowSpeedLimit_ = 500;
  int lowSpeedTime_s_ = 5;
  std::string proxyAuthList_;
  double totalTime_us_ = 0;
  NetworkCallback networkCallback_ = nullptr;
  void* networkData_ = nullptr;
  ProgressCallback progressCallback_ = nullptr;
  void* progressData_ = nullptr;
  std::string caFile_;
  size_t maxAnswerBytes_ = kDefaultMaxAnswerBytes;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLHTTP_H_
