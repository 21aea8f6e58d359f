#include "update/olhttp.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/ollog.h"

namespace Orlinde {
namespace {

// Diagnostics are written when the log's verbosity exceeds this level.
constexpr int kDiagnosticsAbove = kLogTrace;
constexpr size_t kErrorBufferSize = CURL_ERROR_SIZE;  // 256
// libcurl's receive buffer (the curl program's own size): fewer, larger
// reads keep a big download cheap.
constexpr long kReceiveBufferBytes = 102400;

// libcurl's byte counts as int, truncated toward zero and held within int.
int countToInt(curl_off_t n) {
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

bool contains(const char* text, size_t length, const std::string& needle) {
  if (needle.empty() || needle.size() > length) return false;
  return std::search(text, text + length, needle.begin(), needle.end()) != text + length;
}

}  // namespace

// The debug callback's data: the owner's network callback and where
// libcurl's informational lines go.
struct OLHttp::NetworkRecord {
  NetworkCallback callback;
  void* data;
  FILE* diagnostics;           // null: no diagnostics written
  const std::string* secrets[2];  // lines holding one of these are dropped
};

struct OLHttp::ProgressRecord {
  ProgressCallback callback;
  int index;
  int result;  // 0, or kAborted once the callback asked to stop
  void* data;
};

struct OLHttp::WriteRecord {
  std::string* answer;
  size_t limit;
  OLCurl* session;  // asked for the announced length before the first append
  bool sized;
};

struct OLHttp::FileRecord {
  OLPendingFile* file;
  uint64_t limit;
};

OLHttp::OLHttp(OLLog& log) : log_(log) {}

OLHttp::~OLHttp() {
  session_.reset();
  if (diagnostics_ != nullptr && diagnostics_ != stdout && diagnostics_ != stderr) {
    std::fclose(diagnostics_);
  }
}

void OLHttp::setProxyUserPwd(const std::string& credentials) {
  const size_t colon = credentials.find(':');
  proxyUser_ = credentials.substr(0, colon);
  if (colon != std::string::npos) proxyPassword_ = credentials.substr(colon + 1);
}

bool OLHttp::diagnosticsOn() const { return log_.verbosity.load() > kDiagnosticsAbove; }

void OLHttp::openDiagnostics() {
  if (diagnostics_ != nullptr) return;
  const std::string name = log_.getFilename();
  if (name == "stdout") {
    diagnostics_ = stdout;
  } else if (name == "stderr") {
    diagnostics_ = stderr;
  } else if (!name.empty()) {
    const std::string path = log_.getDirname() + "/" + name;
    diagnostics_ = std::fopen(path.c_str(), "ab");  // null: diagnostics stay off
  }
}

int OLHttp::initSession() {
  try {
    session_ = std::make_unique<OLCurl>();
  } catch (const std::bad_alloc&) {
    return OLCurl::kFailedInit;
  }
  OLCurl& c = *session_;
  if (!c.valid()) return OLCurl::kFailedInit;
  // An empty proxy also keeps libcurl from taking one from the environment:
  // the client's settings alone decide the route.
  c.easy_setopt_str(CURLOPT_PROXY, proxyHost_.c_str());
  if (!proxyUser_.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = proxyAuthList_.find(',', start);
      const std::string piece = proxyAuthList_.substr(start, comma - start);
      if (piece == "basic") {
        c.easy_setopt_int(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      } else if (piece == "digest") {
        c.easy_setopt_int(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_DIGEST));
      } else if (piece == "ntlm") {
        c.easy_setopt_int(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    const std::string credentials = proxyUser_ + ":" + proxyPassword_;
    c.easy_setopt_str(CURLOPT_PROXYUSERPWD, credentials.c_str());  // libcurl copies it
  }
  c.easy_setopt_str(CURLOPT_USERAGENT, userAgent_.c_str());
  c.easy_setopt_int(CURLOPT_CONNECTTIMEOUT, connectTimeout_s_);
  c.easy_setopt_int(CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt_int(CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt_int(CURLOPT_MAXREDIRS, kMaxRedirects);
#if LIBCURL_VERSION_NUM >= 0x075500
  c.easy_setopt_str(CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt_str(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  c.easy_setopt_int(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  c.easy_setopt_int(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  c.easy_setopt_int(CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt_int(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) c.easy_setopt_str(CURLOPT_CAINFO, caFile_.c_str());
  c.easy_setopt_off(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswerBytes_));
  c.easy_setopt_int(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (diagnosticsOn()) openDiagnostics();
  c.easy_setopt_str(CURLOPT_URL, url_.c_str());
  log_.log(kLogDebug + 1, "curl: %d, Done setting curl options\n", 0);
  return 0;
}

size_t OLHttp::writeCallback(char* data, size_t size, size_t count, void* record) {
  auto* r = static_cast<WriteRecord*>(record);
  const size_t n = size * count;  // libcurl passes size 1
  if (n > r->limit || r->answer->size() > r->limit - n) return 0;  // write error: too long
  try {
    if (!r->sized) {
      // One allocation for an answer whose length the server announced
      // (within the cap), instead of growing it chunk by chunk.
      r->sized = true;
      curl_off_t announced = -1;
      if (r->session->easy_getinfo_off(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == 0 &&
          announced > 0 && static_cast<uint64_t>(announced) <= r->limit) {
        r->answer->reserve(static_cast<size_t>(announced));
      }
    }
    r->answer->append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

size_t OLHttp::fileWriteCallback(char* data, size_t size, size_t count, void* record) {
  auto* r = static_cast<FileRecord*>(record);
  const size_t n = size * count;  // libcurl passes size 1
  // Checked before the bytes touch the disk: a server that sends more than
  // the cap (with no length announced, or a false one) gets no further.
  if (n > r->limit || r->file->size() > r->limit - n) return 0;
  return r->file->append(data, n) ? n : 0;  // 0: libcurl stops with its write error
}

int OLHttp::progressCallback(void* record, curl_off_t downloadTotal, curl_off_t downloaded,
                             curl_off_t uploadTotal, curl_off_t uploaded) {
  auto* r = static_cast<ProgressRecord*>(record);
  if (r == nullptr || r->callback == nullptr || r->index <= 0) return 0;
  const int rc = r->callback(r->data, r->index, countToInt(downloadTotal), countToInt(downloaded),
                             countToInt(uploadTotal), countToInt(uploaded));
  if (rc == 0) return 0;
  r->result = kAborted;
  return kAborted;  // any non-zero value: libcurl stops with CURLE_ABORTED_BY_CALLBACK
}

int OLHttp::debugCallback(CURL*, curl_infotype kind, char* text, size_t length, void* record) {
  auto* r = static_cast<NetworkRecord*>(record);
  if (r == nullptr) return 0;
  if (r->callback != nullptr) r->callback(r->data);
  // Only libcurl's own informational text is written: headers and bodies
  // carry credentials and the product id.
  if (r->diagnostics != nullptr && kind == CURLINFO_TEXT && text != nullptr &&
      !contains(text, length, *r->secrets[0]) && !contains(text, length, *r->secrets[1])) {
    std::fwrite("* ", 1, 2, r->diagnostics);
    std::fwrite(text, 1, length, r->diagnostics);
    std::fflush(r->diagnostics);
  }
  return 0;
}

int OLHttp::post(std::string& answer, const std::string& body, int& transferError,
                 int progressIndex, bool lowSpeed, bool xmlContentType, bool sendBody) {
  answer.clear();
  WriteRecord write{&answer, maxAnswerBytes_, session_.get(), false};
  return transfer(&OLHttp::writeCallback, &write, body, transferError, progressIndex, lowSpeed,
                  xmlContentType, sendBody);
}

int OLHttp::fetch(OLPendingFile& file, int& transferError, int progressIndex, bool lowSpeed) {
  FileRecord write{&file, static_cast<uint64_t>(maxAnswerBytes_)};
  static const std::string kNoBody;
  return transfer(&OLHttp::fileWriteCallback, &write, kNoBody, transferError, progressIndex,
                  lowSpeed, false, false);
}

int OLHttp::transfer(curl_write_callback write, void* writeRecord, const std::string& body,
                     int& transferError, int progressIndex, bool lowSpeed, bool xmlContentType,
                     bool sendBody) {
  transferError = 0;
  if (session_ == nullptr) {
    transferError = OLCurl::kFailedInit;
    return kNetworkError;
  }
  OLCurl& c = *session_;
  const bool diagnostics = diagnosticsOn() && diagnostics_ != nullptr;
  NetworkRecord network{networkCallback_, networkData_, diagnostics ? diagnostics_ : nullptr,
                        {&proxyUser_, &proxyPassword_}};
  const bool debug = networkCallback_ != nullptr || diagnostics;
  if (debug) {
    c.easy_setopt_int(CURLOPT_VERBOSE, 1L);
    c.easy_setopt_debug(&OLHttp::debugCallback);
    c.easy_setopt_voidp(CURLOPT_DEBUGDATA, &network);
  }
  ProgressRecord progress{progressCallback_, progressIndex, 0, progressData_};
  // The callback is never called for an index of 0 or less: libcurl's
  // progress meter stays off then, as it does without a callback.
  const bool reportProgress = progressCallback_ != nullptr && progressIndex > 0;
  if (reportProgress) {
    c.easy_setopt_xferinfo(&OLHttp::progressCallback);
    c.easy_setopt_voidp(CURLOPT_XFERINFODATA, &progress);
    c.easy_setopt_int(CURLOPT_NOPROGRESS, 0L);
  }
  curl_slist* headers = nullptr;
  if (xmlContentType) {
    headers = c.slist_append(headers, "Content-Type: text/xml");
    if (headers == nullptr) return kNoHeaderList;
  }
  // An empty expectation keeps libcurl from waiting for an interim
  // "100 Continue" before it sends a body.
  curl_slist* withExpect = c.slist_append(headers, "Expect:");
  if (withExpect == nullptr) {
    c.slist_free_all(headers);
    return kNoHeaderList;
  }
  headers = withExpect;
  c.easy_setopt_voidp(CURLOPT_WRITEDATA, writeRecord);
  c.easy_setopt_write(write);
  c.easy_setopt_voidp(CURLOPT_HTTPHEADER, headers);
  if (sendBody) {
    c.easy_setopt_off(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    c.easy_setopt_voidp(CURLOPT_POSTFIELDS, const_cast<char*>(body.data()));
  } else {
    c.easy_setopt_int(CURLOPT_HTTPGET, 1L);
  }
  if (lowSpeed) {
    c.easy_setopt_int(CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit_);
    c.easy_setopt_int(CURLOPT_LOW_SPEED_TIME, lowSpeedTime_s_);
    c.easy_setopt_int(CURLOPT_TIMEOUT, 0L);
  } else {
    c.easy_setopt_int(CURLOPT_TIMEOUT, totalTimeout_s_);
  }
  char errorText[kErrorBufferSize];
  errorText[0] = '\0';
  c.easy_setopt_voidp(CURLOPT_ERRORBUFFER, errorText);

  log_.log(kLogDebug + 1, "ch: %d, about to issue curl_easy_perform\n", progressIndex);
  const int rc = c.easy_perform();
  log_.log(kLogDebug + 1, "ch: %d, Done with curl_easy_perform\n", progressIndex);
  if (rc != 0) {
    transferError = rc;
    log_.log(kLogTrace, "curl_easy_perform error is %d, %s\r\n", rc,
             errorText[0] != '\0' ? errorText : c.easy_strerror(rc));
  }
  c.easy_setopt_voidp(CURLOPT_ERRORBUFFER, nullptr);
  c.easy_setopt_voidp(CURLOPT_HTTPHEADER, nullptr);
  c.slist_free_all(headers);

  curl_off_t total = 0, start = 0, connect = 0;
  c.easy_getinfo_off(CURLINFO_TOTAL_TIME_T, &total);
  c.easy_getinfo_off(CURLINFO_STARTTRANSFER_TIME_T, &start);
  c.easy_getinfo_off(CURLINFO_CONNECT_TIME_T, &connect);
  totalTime_us_ = static_cast<double>(total);
  log_.log(kLogTrace, "CURLINFO_TOTAL_TIME: %g\r\n", static_cast<double>(total) / 1e6);
  log_.log(kLogTrace, "CURLINFO_STARTTRANSFER_TIME: %g\r\n", static_cast<double>(start) / 1e6);
  log_.log(kLogTrace, "CURLINFO_CONNECT_TIME: %g\r\n", static_cast<double>(connect) / 1e6);

  if (debug) {
    c.easy_setopt_int(CURLOPT_VERBOSE, 0L);
    c.easy_setopt_debug(nullptr);
    c.easy_setopt_voidp(CURLOPT_DEBUGDATA, nullptr);
  }
  if (reportProgress) {
    c.easy_setopt_int(CURLOPT_NOPROGRESS, 1L);
    c.easy_setopt_voidp(CURLOPT_XFERINFODATA, nullptr);
  }
  c.easy_setopt_voidp(CURLOPT_WRITEDATA, nullptr);
  if (progress.result == kAborted) return kAborted;
  // A transfer that broke off after the status line (time-out, answer
  // cap) has status 200 but only part of the answer: it failed.
  if (rc != 0) return kNetworkError;
  long status = 0;
  c.easy_getinfo_long(CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? 0 : kNetworkError;
}

}  // namespace Orlinde
