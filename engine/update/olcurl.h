// OLCurl: one libcurl easy handle and the libcurl calls the update client
// makes on it. Every transfer owns its own OLCurl, so nothing of one
// transfer (connection, cookies, authentication state) reaches another.
//
// The calls go through a binding (OLCurlCalls): the library's own build
// binds the libcurl it links (olcurl_linked.cpp); the build that links no
// libcurl binds the system's libcurl at run time instead, once for the life
// of the process. An entry the binding lacks is never called. When the
// handle could not be made (libcurl missing, or lacking one of the seven
// calls a transfer needs), every option, information and perform call
// returns 2 (CURLE_FAILED_INIT) and does nothing; slist_append returns null
// when its own entry is missing.
//
// Results are libcurl's own codes (CURLcode values as int).
//
// Thread-safety: one thread at a time per object; distinct objects may be
// used on distinct threads at once (libcurl's global initialisation is done
// once, before the first handle is made).
#ifndef ORLINDE_ENGINE_UPDATE_OLCURL_H_
#define ORLINDE_ENGINE_UPDATE_OLCURL_H_

#include <curl/curl.h>

namespace Orlinde {

// The libcurl functions OLCurl calls, each null when the binding lacks it.
// The first seven are the ones a transfer needs; the last two are optional
// (without globalInit, curl_easy_init initialises libcurl itself; without
// easyStrerror, error texts read "unknown error").
struct OLCurlCalls {
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_strerror) easyStrerror;
};

// The binding of this build: the linked libcurl, or the system libcurl
// opened at run time. Never null; lives as long as the process.
const OLCurlCalls* olcurlBinding();

class OLCurl {
 public:
  // libcurl's result for a call on a handle that does not exist.
  static constexpr int kFailedInit = CURLE_FAILED_INIT;

  // loadfuncs(), then a new easy handle (none when loadfuncs() is false or
  // libcurl cannot make one).
  OLCurl() : OLCurl(olcurlBinding()) {}
  // The same over `calls` (not owned; outlives the object). REQUIRES: non-null.
  explicit OLCurl(const OLCurlCalls* calls);
  // easy_cleanup().
  ~OLCurl();
  OLCurl(const OLCurl&) = delete;
  OLCurl& operator=(const OLCurl&) = delete;

  // True when the binding has the seven calls a transfer needs.
  bool loadfuncs() const;
  bool valid() const { return handle_ != nullptr; }

  // curl_easy_setopt with the argument type libcurl reads for the option:
  // long for numbers and switches, curl_off_t for sizes, a C string, a data
  // pointer, or one of the three callback types used here.
  int easy_setopt_int(CURLoption option, long value);
  int easy_setopt_off(CURLoption option, curl_off_t value);
  int easy_setopt_str(CURLoption option, const char* value);
  int easy_setopt_voidp(CURLoption option, void* value);
  int easy_setopt_write(curl_write_callback callback);
  int easy_setopt_debug(curl_debug_callback callback);
  int easy_setopt_xferinfo(curl_xferinfo_callback callback);
  // curl_easy_getinfo for a long, a double or a curl_off_t result.
  int easy_getinfo_long(CURLINFO info, long* value);
  int easy_getinfo_double(CURLINFO info, double* value);
  int easy_getinfo_off(CURLINFO info, curl_off_t* value);
  // curl_easy_perform.
  int easy_perform();
  // curl_easy_strerror of a libcurl result; never null.
  const char* easy_strerror(int code) const;
  // curl_slist_append: the new list head, null when memory runs out or the
  // entry is missing. The caller frees the list with slist_free_all after
  // the transfer.
  curl_slist* slist_append(curl_slist* list, const char* text);
  void slist_free_all(curl_slist* list);
  // curl_easy_cleanup; the handle is forgotten. Safe to call twice.
  void easy_cleanup();

 private:
  template <typename Value>
  int setopt(CURLoption option, Value value);
  template <typename Out>
  int getinfo(CURLINFO info, Out* out);

  const OLCurlCalls* calls_;
  CURL* handle_ = nullptr;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLCURL_H_
