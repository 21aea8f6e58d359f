/*
 * Forwards transfer calls through a table of libcurl function pointers to one easy handle. The
 * constructor checks the table, runs the global initialisation and only then asks for the handle;
 * a missing required entry or a null from easyInit leaves the handle null. The option and
 * information wrappers funnel into two private templates that test the handle, so they need no
 * checks of their own.
 */
#include "update/olcurl.h"

#include <mutex>

namespace Orlinde {
namespace {

// curl_global_init is not safe to run on two threads at once on every
// libcurl build; it runs once, before the first handle of the process.
void globalInit(const OLCurlCalls& calls) {
  static std::once_flag once;
  // The flag is shared by every OLCurl of the process, so only the first caller's table is used
  // here; a thread arriving meanwhile waits until the call has finished.
  std::call_once(once, [&calls] {
    if (calls.globalInit != nullptr) calls.globalInit(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

OLCurl::OLCurl(const OLCurlCalls* calls) : calls_(calls) {
  // Must precede the calls below, since easyInit itself may be null; handle_ then keeps its null
  // initial value.
  if (!loadfuncs()) return;
  globalInit(*calls_);
  handle_ = calls_->easyInit();
}

OLCurl::~OLCurl() { easy_cleanup(); }

bool OLCurl::loadfuncs() const {
  const OLCurlCalls& c = *calls_;
  return c.easyInit && c.slistAppend && c.slistFreeAll && c.easyGetinfo && c.easySetopt &&
         c.easyPerform && c.easyCleanup;
}

// A handle exists only when every entry a transfer needs is bound.
template <typename Value>
int OLCurl::setopt(CURLoption option, Value value) {
  if (handle_ == nullptr) return kFailedInit;
  // curl_easy_setopt is variadic, so Value has to reach it with the type libcurl reads for the
  // option; the wrappers' parameter types fix it.
  return calls_->easySetopt(handle_, option, value);
}

template <typename Out>
int OLCurl::getinfo(CURLINFO info, Out* out) {
  if (handle_ == nullptr) return kFailedInit;
  return calls_->easyGetinfo(handle_, info, out);
}

int OLCurl::easy_setopt_int(CURLoption option, long value) { return setopt(option, value); }

int OLCurl::easy_setopt_off(CURLoption option, curl_off_t value) { return setopt(option, value); }

int OLCurl::easy_setopt_str(CURLoption option, const char* value) { return setopt(option, value); }

int OLCurl::easy_setopt_voidp(CURLoption option, void* value) { return setopt(option, value); }

int OLCurl::easy_setopt_write(curl_write_callback callback) {
  return setopt(CURLOPT_WRITEFUNCTION, callback);
}

int OLCurl::easy_setopt_debug(curl_debug_callback callback) {
  return setopt(CURLOPT_DEBUGFUNCTION, callback);
}

int OLCurl::easy_setopt_xferinfo(curl_xferinfo_callback callback) {
  return setopt(CURLOPT_XFERINFOFUNCTION, callback);
}

int OLCurl::easy_getinfo_long(CURLINFO info, long* value) { return getinfo(info, value); }

int OLCurl::easy_getinfo_double(CURLINFO info, double* value) { return getinfo(info, value); }

int OLCurl::easy_getinfo_off(CURLINFO info, curl_off_t* value) { return getinfo(info, value); }

int OLCurl::easy_perform() {
  if (handle_ == nullptr) return kFailedInit;
  return calls_->easyPerform(handle_);
}

const char* OLCurl::easy_strerror(int code) const {
  const char* text = nullptr;
  if (calls_->easyStrerror != nullptr) text = calls_->easyStrerror(static_cast<CURLcode>(code));
  return text != nullptr ? text : "unknown error";
}

curl_slist* OLCurl::slist_append(curl_slist* list, const char* text) {
  return calls_->slistAppend != nullptr ? calls_->slistAppend(list, text) : nullptr;
}

void OLCurl::slist_free_all(curl_slist* list) {
  if (calls_->slistFreeAll != nullptr) calls_->slistFreeAll(list);
}

void OLCurl::easy_cleanup() {
  if (handle_ == nullptr || calls_->easyCleanup == nullptr) return;
  calls_->easyCleanup(handle_);
  // Makes the destructor's call harmless after an explicit cleanup, and later option or perform
  // calls return kFailedInit.
  handle_ = nullptr;
}

}  // namespace Orlinde
