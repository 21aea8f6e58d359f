#include "update/olcurl.h"

#include <mutex>

namespace Orlinde {
namespace {

// curl_global_init is not safe to run on two threads at once on every
// libcurl build; it runs once, before the first handle of the process.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

OLCurl::OLCurl() {
  if (!loadfuncs()) return;
  globalInit();
  handle_ = curl_easy_init();
}

OLCurl::~OLCurl() { easy_cleanup(); }

bool OLCurl::loadfuncs() { return true; }

int OLCurl::easy_setopt_int(CURLoption option, long value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, option, value);
}

int OLCurl::easy_setopt_off(CURLoption option, curl_off_t value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, option, value);
}

int OLCurl::easy_setopt_str(CURLoption option, const char* value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, option, value);
}

int OLCurl::easy_setopt_voidp(CURLoption option, void* value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, option, value);
}

int OLCurl::easy_setopt_write(curl_write_callback callback) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, callback);
}

int OLCurl::easy_setopt_debug(curl_debug_callback callback) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, callback);
}

int OLCurl::easy_setopt_xferinfo(curl_xferinfo_callback callback) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, callback);
}

int OLCurl::easy_getinfo_long(CURLINFO info, long* value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_getinfo(handle_, info, value);
}

int OLCurl::easy_getinfo_double(CURLINFO info, double* value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_getinfo(handle_, info, value);
}

int OLCurl::easy_getinfo_off(CURLINFO info, curl_off_t* value) {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_getinfo(handle_, info, value);
}

int OLCurl::easy_perform() {
  if (handle_ == nullptr) return kFailedInit;
  return curl_easy_perform(handle_);
}

curl_slist* OLCurl::slist_append(curl_slist* list, const char* text) {
  return curl_slist_append(list, text);
}

void OLCurl::slist_free_all(curl_slist* list) { curl_slist_free_all(list); }

void OLCurl::easy_cleanup() {
  if (handle_ == nullptr) return;
  curl_easy_cleanup(handle_);
  handle_ = nullptr;
}

}  // namespace Orlinde
