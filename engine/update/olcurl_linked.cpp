// The libcurl binding of the library's own build: the libcurl it links. The
// build that binds the system libcurl at run time replaces this file.
#include "update/olcurl.h"

namespace Orlinde {

namespace {
constexpr OLCurlCalls kLinked = {&curl_easy_init,    &curl_slist_append, &curl_slist_free_all,
                                 &curl_easy_getinfo, &curl_easy_setopt,  &curl_easy_perform,
                                 &curl_easy_cleanup, &curl_global_init,  &curl_easy_strerror};
}  // namespace

const OLCurlCalls* olcurlBinding() { return &kLinked; }

}  // namespace Orlinde
