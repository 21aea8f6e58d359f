// Fuzzes the fuzzy digests on whole messages: the project's token scanner
// tokenizes the input and every token and HTML tag goes into a calculation
// with every metric on; each result must have its documented shape, the
// shingles' selected hashes must be there exactly when its digest is, and a
// second calculation on the same handle must give the same digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsdk/fuzzy/fuzzy_feed.h"

namespace {

std::vector<std::string> Digests(FLIB_COMPILED_DIGESTFUNC_HANDLE h,
                                 const std::vector<fuzzy_test::Item> &items) {
  if (fl_start_calculation(h, 0xFFFFFFFFu) != FLIB_OK) std::abort();
  fuzzy_test::Feed(h, items);
  if (fl_finish_calculation(h) != FLIB_OK) std::abort();
  const FMMultiResultS *res = fl_get_multi_results(h);
  std::vector<std::string> out;
  for (int m = 0; m < FMetric_NumEls; ++m) {
    const FMResultS &r = res->res_array[m];
    const unsigned text = m == FMetric_BodyShingles ? 120u : 32u;
    const unsigned bytes = m == FMetric_BodyShingles ? 60u : 16u;
    if (r.digest == nullptr || r.digest_byte == nullptr) std::abort();
    if (r.digest_len != 0 && (r.digest_len != text || r.digest_byte_len != bytes)) std::abort();
    if (r.digest_len == 0 && (r.digest_byte_len != 0 || r.quality != 0)) std::abort();
    if (m == FMetric_BodyShingles) {
      const auto *extra = static_cast<const ShinglesExtraDataStr *>(r.extra_data);
      if (extra == nullptr || (extra->shingle_hashes != nullptr) != (r.digest_len != 0))
        std::abort();
    }
    for (unsigned i = 0; i < r.digest_len; ++i) {
      const char c = r.digest[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    out.emplace_back(r.digest, r.digest_len);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzzy_test::ItemRecorder *rec = new fuzzy_test::ItemRecorder();
  static FLIB_COMPILED_DIGESTFUNC_HANDLE h = [] {
    FLIB_COMPILED_DIGESTFUNC_HANDLE x = nullptr;
    if (fl_calculation_init(&x, "((filter_subject;filter_body)|md5)") != FLIB_OK) std::abort();
    return x;
  }();
  const std::string msg(reinterpret_cast<const char *>(data), size);
  const std::vector<fuzzy_test::Item> items = rec->Scan(msg);
  if (Digests(h, items) != Digests(h, items)) std::abort();
  return 0;
}
