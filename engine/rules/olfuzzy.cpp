// The engine's wrapper of the fuzzy-digest library for one message.
#include "rules/olfuzzy.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/ollog.h"
#include "qelsdk_handle.h"
#include "qelsdk_tokens.h"

namespace Orlinde {

namespace {

// The handle's address as the log shows it.
unsigned ctxOf(const void* p) {
  // The cast keeps only the low bits of the address where pointers are wider than unsigned, which
  // suits %x. The value links log lines of one context and can't be turned back into a pointer.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The trace line of one token with the text the digests took. Out of line:
// its buffer stays off the frame of the per-token call.
[[gnu::noinline, gnu::cold]] void LogToken(OLLog& log, const void* digestFunc, int rc,
                                           int tokenType, const char* text, int length) {
  // loweredLen goes in as the capacity of the buffer and is read back as the length of the lowered
  // text.
  char lowered[OLFuzzy::kMaxText + 1];
  size_t loweredLen = sizeof(lowered);
  const char* fed = text;
  int fedLen = length;
  // When lowering fails or yields nothing, fed and fedLen keep the raw token, so the line still
  // shows some text.
  if (text != nullptr && length > 0 &&
      qelsdk_lower_token(tokenType, text, static_cast<size_t>(length), lowered, &loweredLen) == 0 &&
      loweredLen > 0) {
    fed = lowered;
    fedLen = static_cast<int>(loweredLen);
  }
  // The precision in %.*s bounds the read, so the token needs no terminating NUL. A null or empty
  // token takes the other branch.
  if (fed != nullptr && fedLen >= 1) {
    log.log(kLogDebug + 1,
            "OLFuzzy::process_token rc %d, ctx 0x%x, tokenType %d, lowered_len %d, "
            "lowered_token %.*s\n",
            rc, ctxOf(digestFunc), tokenType, fedLen, fedLen, fed);
  } else {
    log.log(kLogDebug + 1,
            "OLFuzzy::process_token rc %d, ctx 0x%x, tokenType %d, lowered_len %d, "
            "lowered_token (null)\n",
            rc, ctxOf(digestFunc), tokenType, fedLen);
  }
}

}  // namespace

// A failed calculation_init() leaves digestFunc null and the constructor returns early; the other
// methods then see the null handle and do no digest work. The caller's mask counts only with the
// new protocol, otherwise kOldProtocolMask replaces it.
OLFuzzy::OLFuzzy(OLLog& log_, const std::string& digestFunc_, unsigned mask, int nscThreshold,
                 int fullMd5Threshold, int bpThreshold, int bodyCentralThreshold,
                 int bpOptThreshold, int shinglesThreshold, bool newProtocol_)
    : log(log_), newProtocol(newProtocol_) {
  calculation_init(digestFunc_);
  if (digestFunc == nullptr) return;
  start_calculation(newProtocol ? mask : kOldProtocolMask);
  set_content_quality_threshold(nscThreshold, fullMd5Threshold, bpThreshold,
                                bodyCentralThreshold, bpOptThreshold, shinglesThreshold);
}

OLFuzzy::~OLFuzzy() { done(); }

int OLFuzzy::calculation_init(const std::string& text) {
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = nullptr;
  const int rc = fl_calculation_init(&h, text.c_str());
  // The handle is given this object's address as callback context, so the object must stay at that
  // address while the handle is in use.
  if (rc == FLIB_OK) fl_set_obp_tag_callback(h, this, &OLFuzzy::blueprint_optimized_html_tag_callback);
  log.log(kLogDebug, "OLFuzzy::calculation_init ctx 0x%x, digest_func %s\n", ctxOf(h),
          text.c_str());
  // A non-null digestFunc is the sign of a usable context that the other methods test before
  // calling the library.
  digestFunc = rc == FLIB_OK ? h : nullptr;
  return digestFunc == nullptr ? 1 : 0;
}

int OLFuzzy::start_calculation(unsigned mask) {
  if (digestFunc == nullptr) return 1;
  const int rc = fl_start_calculation(digestFunc, mask);
  log.log(kLogDebug, "OLFuzzy::start_calculation rc %d, ctx 0x%x, m_mask 0x%X\n", rc,
          ctxOf(digestFunc), mask);
  return rc;
}

int OLFuzzy::set_content_quality_threshold(int nsc, int fullMd5, int bp, int bodyCentral,
                                           int bpOpt, int shingles) {
  if (digestFunc == nullptr) return 1;
  // Pairs each argument with its metric. The parameters are all plain int, so a swapped pair would
  // compile unnoticed.
  const struct {
    int metric;
    int threshold;
  } kThresholds[] = {{FMetric_NSC, nsc},
                     {FMetric_FullMd5, fullMd5},
                     {FMetric_BP, bp},
                     {FMetric_BodyMd5DwCentral, bodyCentral},
                     {FMetric_BPOptimized, bpOpt},
                     {FMetric_BodyShingles, shingles}};
  for (const auto& t : kThresholds) {
    fl_set_content_quality_threshold(digestFunc, t.metric, static_cast<FContentQT>(t.threshold));
  }
  log.log(kLogDebug, "OLFuzzy::set_content_quality_threshold rc %d, ctx 0x%x\n", 0,
          ctxOf(digestFunc));
  return 0;
}

int OLFuzzy::finish_calculation() {
  if (digestFunc == nullptr) return 1;
  const int rc = fl_finish_calculation(digestFunc);
  log.log(kLogDebug, "OLFuzzy::finish_calculation rc %d, ctx 0x%x\n", rc, ctxOf(digestFunc));
  return rc;
}

int OLFuzzy::done() {
  if (digestFunc == nullptr) return 1;
  const int rc = fl_done(digestFunc);
  // Clearing the handle makes a second call, such as the destructor's after an explicit done(),
  // return 1 without releasing it again.
  digestFunc = nullptr;
  return rc;
}

void OLFuzzy::afterToken(int rc, int tokenType, const char* text, int length) {
  static_assert(kEndOfText == THEOF, "the end-of-text token is THEOF");
  if (log.verbosity.load(std::memory_order_relaxed) >= kLogDebug + 1) {
    LogToken(log, digestFunc, rc, tokenType, text, length);
  }
  // The end-of-text token closes the calculation: finishing comes first, then the results are
  // collected into queryDigests.
  if (tokenType == THEOF) {
    finish_calculation();
    get_multi_results(queryDigests);
    if (log.verbosity.load(std::memory_order_relaxed) > kLogTraceDetail) {
      for (const auto& d : metricDigests) {
        log.log(kLogDebug, "MSGBL digest type %d, len %d, digest :%s:\n", d.first,
                static_cast<int>(d.second.size()), d.second.c_str());
      }
    }
  }
}

// An opening tag is passed on as it stands; a closing one gets a leading slash, so "td" of length
// 2 is fed as "/td" with length 3. Null or empty text is ignored, and the result is 0 in every
// case.
int OLFuzzy::process_blueprint_token(int tagType, const char* text, int length, int closing) {
  if (digestFunc == nullptr || text == nullptr || length <= 0) return 0;
  if (closing == 0) {
    fl_process_qelsdk_token(digestFunc, tagType, text, length, FLIB_QELSDK_TAG);
    return 0;
  }
  char buf[kMaxText + 1];
  buf[0] = '/';
  // Cutting the name at kMaxText leaves room for the slash: at the limit, n + 1 equals the size of
  // buf.
  const int n = length < kMaxText ? length : kMaxText;
  std::memcpy(buf + 1, text, static_cast<size_t>(n));
  fl_process_qelsdk_token(digestFunc, tagType, buf, n + 1, FLIB_QELSDK_TAG);
  return 0;
}

// Gathers the verified digests in two places: metricDigests gets the text form, while query gets
// raw bytes under the new protocol and text under the old. query is emptied first, even when the
// call then returns 1; metricDigests is only appended to.
int OLFuzzy::get_multi_results(std::vector<std::pair<int, std::string>>& query) {
  query.clear();
  if (digestFunc == nullptr) return 1;
  log.log(kLogDebug, "OLFuzzy::get_multi_results ctx 0x%x\n", ctxOf(digestFunc));
  const FMMultiResultS* res = fl_get_multi_results(digestFunc);
  const unsigned verified = fl_get_mask_for_verified_results(digestFunc);
  if (res == nullptr || verified == 0) return 1;
  for (int n = 0; n < FMetric_NumEls; ++n) {
    const FMResultS& r = res->res_array[n];
    // The mask is tested by array position, not by mType: entry 3 needs bit 0x8.
    if (r.digest == nullptr || (verified & (1u << n)) == 0) continue;
    if (r.digest_len != kMd5DigestText && r.digest_len != kShinglesDigestText) continue;
    const std::string text(r.digest, r.digest_len);
    metricDigests.emplace_back(static_cast<int>(r.mType), text);
    log.log(kLogDebug,
            "OLFuzzy::get_multi_results res_array[%d], mType %d, tmp->digest_len %d digest :%s:\n",
            n, static_cast<int>(r.mType), static_cast<int>(r.digest_len), text.c_str());
    if (newProtocol) {
      // An entry without raw bytes is left out of query but stays in metricDigests.
      if (r.digest_byte_len != 0 && r.digest_byte != nullptr) {
        query.emplace_back(static_cast<int>(r.mType),
                           std::string(reinterpret_cast<const char*>(r.digest_byte),
                                       r.digest_byte_len));
      }
    } else {
      query.emplace_back(static_cast<int>(r.mType), text);
    }
  }
  return 0;
}

// Static bridge from the library's C-style callback to the object passed as context at
// registration.
int OLFuzzy::blueprint_optimized_html_tag_callback(void* context, int /*tagType*/,
                                                   const char* name, int length,
                                                   unsigned /*weight*/) {
  if (context != nullptr) {
    static_cast<OLFuzzy*>(context)->store_html_blueprint_optimized_tags(name, length);
  }
  return 0;
}

void OLFuzzy::store_html_blueprint_optimized_tags(const char* name, int length) {
  // Rejecting negative lengths matters because the cast to size_t below would turn them into huge
  // bounds.
  if (name == nullptr || length <= 0) return;
  // The list only feeds a debug line: without memory it stays short.
  try {
    // strnlen stops at a NUL or at length, whichever comes first, so "td" and then "tr" give
    // "td,tr,".
    blueprintTags.append(name, strnlen(name, static_cast<size_t>(length)));
    blueprintTags += ",";
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace Orlinde
