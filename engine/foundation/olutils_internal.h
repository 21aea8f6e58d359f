// Helpers shared by the OLUtils sources (one per topic: text, numbers,
// files, markers, addresses, dates, probability, digests). Not part of the
// engine's interface.
#ifndef ORLINDE_ENGINE_OLUTILS_INTERNAL_H_
#define ORLINDE_ENGINE_OLUTILS_INTERNAL_H_

#include <langinfo.h>

#include <cstdio>
#include <memory>

namespace Orlinde {
namespace olutils_detail {

// The bytes trim() removes.
inline bool IsTrimByte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The current locale's decimal point ("." in the C locale). nl_langinfo
// honours a per-thread locale set with uselocale.
inline const char* LocaleDecimalPoint() {
  const char* dp = nl_langinfo(RADIXCHAR);
  return (dp == nullptr || *dp == '\0') ? "." : dp;
}

}  // namespace olutils_detail
}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLUTILS_INTERNAL_H_
