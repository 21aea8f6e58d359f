// The fuzzy-digest handle: creation with its defaults, the calculation life
// cycle (start, one item at a time, finish, results) and release.
//
// Per item: the message-part tracker labels it, tags go straight to the two
// blueprint metrics, scanner tokens are lower-cased, service tokens reach NSC
// before any filtering, and what the root filter accepts reaches every
// active metric in index order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fuzzy_internal.h"
#include "qelsdk_ascii_internal.h"
#include "qelsdk_handle.h"
#include "qelsdk_tokens.h"
#include "qelsdk_utf8.h"

namespace {

using fuzzy::Metric;

constexpr unsigned kVersion = 0x01020100u;
constexpr unsigned kRevision = 18239u;
constexpr unsigned kDefaultWeights[FSToken_NumEl] = {1, 6, 8, 10, 4, 3};
constexpr FContentQT kDefaultThresholds[FMetric_NumEls] = {30, 50, 600, 100, 50, 100, 100};

void free_results(FMMultiResultS& res) {
  for (FMResultS& r : res.res_array) {
    std::free(r.digest);
    std::free(r.digest_byte);
    r.digest = nullptr;
    r.digest_byte = nullptr;
  }
}

bool active(const FuzzyCompiledDigestFunc& h, int metric) {
  return (h.metric_mask & (1u << (static_cast<unsigned>(metric) % 32u))) != 0;
}

// What lower-casing does to a text, found in one pass over it.
enum class Lowering {
  kKeeps,    // ASCII without capitals or NUL bytes: unchanged whatever the type
  kAscii,    // ASCII without NUL bytes, with capitals: A..Z become a..z
  kGeneral,  // bytes above 0x7F or NUL: the full UTF-8 lower-casing decides
  kUnknown,  // not looked at yet
  kDone,     // lower-cased by qelsdk_lower_token already: taken as it stands
};

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Eight bytes at a time. With every byte's top bit forced on, subtracting a
// constant below 0x80 cannot borrow across bytes, so the top bit of each
// difference tells whether the byte reaches that constant. Loads overlap
// instead of looping over a tail: every byte is tested at least once, none
// outside the text is read. REQUIRES: 0 < n.
inline Lowering classify_lowering(const unsigned char* p, size_t n) {
  uint64_t general = 0;
  uint64_t capitals = 0;
  const auto test = [&](uint64_t w) {
    general |= (w & kHigh) | ((w - kOnes) & ~w & kHigh);
    const uint64_t fromA = (w | kHigh) - 0x41 * kOnes;
    const uint64_t pastZ = (w | kHigh) - 0x5B * kOnes;
    capitals |= fromA & ~pastZ & kHigh;
  };
  uint64_t w;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      test(w);
    }
    std::memcpy(&w, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    w = head | static_cast<uint64_t>(tail) << 32;
  } else {
    // "a" in the bytes not taken from the text.
    w = 0x6161616161000000ull | p[0] | static_cast<uint64_t>(p[n / 2]) << 8 |
        static_cast<uint64_t>(p[n - 1]) << 16;
  }
  test(w);
  if (general != 0) return Lowering::kGeneral;
  return capitals != 0 ? Lowering::kAscii : Lowering::kKeeps;
}

// Lower-cases n ASCII bytes without NUL into `out`, as the UTF-8
// lower-casing does them. Stores overlap like the loads of
// classify_lowering; a byte written twice gets the same value.
inline void lower_ascii(const unsigned char* p, size_t n, char* out) {
  uint64_t w;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      w = qelsdk_ascii_lower8(w);
      std::memcpy(out + i, &w, 8);
    }
    std::memcpy(&w, p + n - 8, 8);
    w = qelsdk_ascii_lower8(w);
    std::memcpy(out + n - 8, &w, 8);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = p[i];
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
}

// The class of a text of n bytes at p. The scratch buffer holds at most
// kLowerBuffer - 1 bytes and a NUL: longer texts are cut by the general
// path. REQUIRES: 0 < n.
inline Lowering classify(const unsigned char* p, size_t n) {
  return n < fuzzy::kLowerBuffer ? classify_lowering(p, n) : Lowering::kGeneral;
}

// Whether the scanner lower-cases tokens of `type`, its last answer kept in
// the handle: the tokens of a run mostly share a type.
inline bool type_lowered(FuzzyCompiledDigestFunc& h, int type) {
  if (type != h.lowered_type) {
    h.lowered_type = type;
    h.lowered_type_answer = qelsdk_token_type_lowered(type) != 0;
  }
  return h.lowered_type_answer;
}

// What qelsdk_lower_token(type, p, n, h.lowered, &len) gives with the whole
// scratch buffer as its room (the UTF-8 lower-casing of at most 1,023
// bytes, a NUL behind them), its per-type answer taken from the handle:
// the length of the lower-cased text in h.lowered, 0 when the type is not
// lower-cased or nothing was written. REQUIRES: 0 < n.
inline size_t lower_general(FuzzyCompiledDigestFunc& h, int type, const char* p, size_t n) {
  static_assert(sizeof(h.lowered) == fuzzy::kLowerBuffer);
  if (!type_lowered(h, type)) return 0;
  const unsigned in = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(n);
  // A character is written only while its bytes are fewer than the room:
  // the buffer's size as the room leaves a byte for the NUL.
  const int written = qelsdk_utf8_strdown(p, in, h.lowered, static_cast<int>(sizeof(h.lowered)));
  size_t out = written < 0 ? 0 : static_cast<size_t>(written);
  if (out > sizeof(h.lowered) - 1) out = sizeof(h.lowered) - 1;
  h.lowered[out] = '\0';
  return out;
}

// Lower-cases `token` in place into the handle's scratch buffer when the
// scanner lower-cases tokens of `as_type`; `how` is its class when known.
// Most words of a message need no change, and most others only ASCII
// capitals mapped, which is done here; the rest goes through the scanner's
// lower-casing.
inline void lower(FuzzyCompiledDigestFunc& h, FQelsdkTokenS& token, int as_type,
                  Lowering how = Lowering::kUnknown) {
  if (how == Lowering::kDone || token.val == nullptr || token.len <= 0) return;
  const size_t n = static_cast<size_t>(token.len);
  const auto* p = reinterpret_cast<const unsigned char*>(token.val);
  if (how == Lowering::kUnknown) how = classify(p, n);
  if (how == Lowering::kKeeps) return;
  if (how == Lowering::kAscii) {
    if (!type_lowered(h, as_type)) return;
    lower_ascii(p, n, h.lowered);
    h.lowered[n] = '\0';
    token.val = h.lowered;
    return;
  }
  const size_t outLen = lower_general(h, as_type, token.val, n);
  if (outLen != 0) {
    token.val = h.lowered;
    token.len = static_cast<int>(outLen);
  }
}

bool is_printed_word(int type) {
  return type == fuzzy::kTheWord || (type >= fuzzy::kTheLatinBasic && type <= fuzzy::kTheAncient) ||
         type == fuzzy::kTheLatinDigit;
}

// The filter action: the subject's words, then ", " and the body's words.
void print_filtered(const FuzzyCompiledDigestFunc& h, const FQelsdkTokenS& token,
                    FMsgPartT previous) {
  bool print = false;
  if (token.msg_part == FMsgPart_Body) {
    if (previous != FMsgPart_Body && h.msg_part_checker.msg_part_counters[FMsgPart_Body] == 1) {
      std::fputs(", ", stdout);
    }
    print = true;
  } else if (token.msg_part == FMsgPart_Subject) {
    print = h.msg_part_checker.RFC822_fl == 0;
  }
  if (print && is_printed_word(token.type) && token.val != nullptr && token.len > 0) {
    std::fwrite(token.val, 1, static_cast<size_t>(token.len), stdout);
  }
}

// Fills `h` with the defaults; the previous results are released first, so
// it also serves a handle that was in use. Throws std::bad_alloc.
FLIB_ERROR init_defaults(FuzzyCompiledDigestFunc& h) {
  free_results(h.m_res);
  h.state = FuzzyCompiledDigestFunc::kReady;
  h.filters.clear();
  fuzzy::FilterPtr root(fl_create_true_filter());
  if (!root) {
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", "fl_init_defaults");
    return FLIB_ERR_NO_MEMORY;
  }
  h.filters.push_back(std::move(root));
  h.root_from_state = false;
  h.action = FAction_Calculate;
  h.isLimit = 0;
  msgpartfilter_init(&h.msg_part_checker);
  for (int c = 0; c < FSToken_NumEl; ++c) h.q_weights.stat_token_qw[c] = kDefaultWeights[c];
  for (int m = 0; m < FMetric_NumEls; ++m) h.q_thresholds[m] = kDefaultThresholds[m];
  h.metrics[FMetric_NSC] = fuzzy::make_nsc_metric();
  h.metrics[FMetric_FullMd5] = fuzzy::make_fullmd5_metric();
  h.metrics[FMetric_BP] = fuzzy::make_bp_metric();
  h.metrics[FMetric_BPOptimized] = fuzzy::make_bp_optimized_metric();
  h.metrics[FMetric_BodyMd5DwCentral] = fuzzy::make_body_central_metric();
  h.metrics[FMetric_BodyShingles] = fuzzy::make_body_shingles_metric();
  h.metrics[FMetric_FullExtended] = fuzzy::make_fullextended_metric();
  vorsdk::md5_lanes_init(h.md5_lanes);
  h.metrics[FMetric_NSC]->join(h.md5_lanes, 0);
  h.metrics[FMetric_FullMd5]->join(h.md5_lanes, 1);
  h.metrics[FMetric_FullExtended]->join(h.md5_lanes, 2);
  h.metrics[FMetric_BP]->join(h.md5_lanes, 3);
  h.metric_mask = 0xFFFFFFFFu;
  std::memset(&h.m_res, 0, sizeof(h.m_res));
  return FLIB_OK;
}

// The root filter's answer for a scanner token.
inline bool accept_root(FuzzyCompiledDigestFunc& h, const FQelsdkTokenS& token) {
  if (h.filters.empty() || !h.filters[0]) return false;
  FFilterS* root = h.filters[0].get();
  if (!h.root_from_state) return fuzzy::accept(root, token) != 0;
  if (fuzzy::is_part_marker(token.type)) {
    h.root_answer = -1;
    return fuzzy::accept(root, token) != 0;
  }
  if (h.root_answer < 0) h.root_answer = fuzzy::accept(root, token) != 0 ? 1 : 0;
  return h.root_answer != 0;
}

// `how`: what lower-casing does to a scanner token's text, when the caller
// has found it (kDone: the text is lower-cased already). Inlined into each
// of the two entry points, which call it once per item.
[[gnu::always_inline]] inline FLIB_ERROR process(FuzzyCompiledDigestFunc& h, int type,
                                                 const char* text, int len, int kind,
                                                 Lowering how = Lowering::kUnknown) {
  if (h.isLimit) return FLIB_OK;
  FQelsdkTokenS token{FMsgPart_Unknown, kind, type, text, len < 0 ? 0 : len, 0};
  if (text == nullptr) token.len = 0;
  const FMsgPartT previous = h.msg_part_checker.msg_part;
  // Only a part marker moves the tracker; it answers anything else with
  // the part it is in.
  token.msg_part = kind == FLIB_QELSDK_TOKEN && fuzzy::is_part_marker(type)
                       ? static_cast<FMsgPartT>(
                             msgpartfilter_filter_token(&h.msg_part_checker.base, &token))
                       : previous;

  const FStatTokenT cls = fuzzy::stat_class(kind, type);
  if (h.action == FAction_Calculate) {
    if (cls == FSToken_dictWord) {
      token.q_weight = static_cast<unsigned>(token.len) * h.q_weights.stat_token_qw[0];
    } else if (cls != FSToken_Unknown) {
      token.q_weight = h.q_weights.stat_token_qw[cls];
    }
  }

  if (kind == FLIB_QELSDK_TAG || kind == FLIB_QELSDK_URLTYPE) {
    const bool bp = active(h, FMetric_BP);
    const bool bpo = active(h, FMetric_BPOptimized);
    if (bp || bpo) {
      lower(h, token, fuzzy::kTheLatinBasic);
      if (bp) h.metrics[FMetric_BP]->process(token, cls);
      if (bpo) h.metrics[FMetric_BPOptimized]->process(token, cls);
      return FLIB_OK;
    }
  }
  if (kind != FLIB_QELSDK_TOKEN) return FLIB_OK;
  if (type == fuzzy::kTheLimit) h.isLimit = 1;
  if (type == fuzzy::kTheEof) return FLIB_OK;

  const bool service = active(h, FMetric_NSC) && cls == FSToken_service;
  if (h.root_from_state && !service && h.action != FAction_Filter) {
    // The library's own filters never read the text: what they turn away,
    // and what has no class, is not lower-cased.
    if (!accept_root(h, token) || cls == FSToken_Unknown) return FLIB_OK;
    lower(h, token, type, how);
    fuzzy::process_token_metrics(h.metrics, h.metric_mask, token, cls);
    return FLIB_OK;
  }
  lower(h, token, type, how);
  if (service) h.metrics[FMetric_NSC]->process(token, cls);
  if (h.action == FAction_Filter) print_filtered(h, token, previous);

  // A filter array installed empty has no root: nothing passes.
  if (!accept_root(h, token)) return FLIB_OK;
  if (cls == FSToken_Unknown) return FLIB_OK;
  // The blueprint metrics take tags only, which were handed over above.
  fuzzy::process_token_metrics(h.metrics, h.metric_mask, token, cls);
  return FLIB_OK;
}

void prepare_results(FuzzyCompiledDigestFunc& h) {
  for (int m = 0; m < FMetric_NumEls; ++m) {
    if (active(h, m)) h.metrics[m]->result(&h.m_res.res_array[m]);
  }
}

}  // namespace

namespace fuzzy {

bool use_kernels(FuzzyCompiledDigestFunc& h, vorsdk::Md5Kernel md5, ShingleKernel shingles) {
  const ShingleUpdateFn update = shingle_kernel(shingles);
  if (!vorsdk::md5_kernel_available(md5) || update == nullptr) return false;
  if (!h.metrics[FMetric_BodyShingles]) return false;
  h.md5_lanes.kernel = md5;
  body_shingles_use_kernel(*h.metrics[FMetric_BodyShingles], update);
  return true;
}

}  // namespace fuzzy

extern "C" {

unsigned fl_version(void) { return kVersion; }
unsigned fl_rev(void) { return kRevision; }

int fl_isNullPointer(const void* p, const char* funcName, const char* pName) {
  if (p != nullptr) return 0;
  std::fprintf(stderr, "Error in %s: NULL pointer '%s'\n", funcName != nullptr ? funcName : "",
               pName != nullptr ? pName : "");
  return 1;
}

FLIB_ERROR fl_calculation_init(FLIB_COMPILED_DIGESTFUNC_HANDLE* out, const char* expression) {
  static const char* const kFunc = "fl_calculation_init";
  if (fl_isNullPointer(out, kFunc, "handle")) return FLIB_ERR_NULL_POINTER;
  *out = nullptr;
  if (expression == nullptr) {
    std::fprintf(stderr, "Error in %s: NULL pointer '%s'\n", kFunc, "digest_func");
    return FLIB_ERR_INVAL;
  }
  FuzzyCompiledDigestFunc* h = new (std::nothrow) FuzzyCompiledDigestFunc();
  if (h == nullptr) {
    std::fprintf(stderr, "Error in%s: failed to allocate memory\n", kFunc);
    return FLIB_ERR_CANT_ALLOCATE;
  }
  try {
    const FLIB_ERROR rc = init_defaults(*h);
    if (rc != FLIB_OK) {
      delete h;
      return rc;
    }
    PFFilterS* compiled = nullptr;
    size_t cells = 0;
    if (fl_construct_filter_from_in_string(expression, std::strlen(expression), &compiled,
                                           &cells) != 0) {
      delete h;
      return FLIB_ERR_INVALID_SYNTAX;
    }
    const FLIB_ERROR installed = fl_set_calc_ctxfilters(h, compiled, cells);
    if (installed != FLIB_OK) {
      for (size_t i = 0; i < cells; ++i) std::free(compiled[i]);
      std::free(compiled);
      delete h;
      return installed;
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
    delete h;
    return FLIB_ERR_NO_MEMORY;
  }
  *out = h;
  return FLIB_OK;
}

FLIB_ERROR fl_init_defaults(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (fl_isNullPointer(h, "fl_init_defaults", "ctx")) return FLIB_ERR_NULL_POINTER;
  try {
    return init_defaults(*h);
  } catch (const std::bad_alloc&) {
    // The metrics made so far stay in the handle and go with fl_done.
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", "fl_init_defaults");
    return FLIB_ERR_NO_MEMORY;
  }
}

FLIB_ERROR fl_set_calc_ctxfilters(FLIB_COMPILED_DIGESTFUNC_HANDLE h, PFFilterS* filters,
                                  size_t f_size) {
  static const char* const kFunc = "fl_set_calc_ctxfilters";
  if (fl_isNullPointer(h, kFunc, "ctx")) return FLIB_ERR_NULL_POINTER;
  if (filters == nullptr || f_size == 0) {
    std::fprintf(stderr, "Warning in %s: null filters or f_size\n", kFunc);
  }
  fuzzy::FilterArray next;
  try {
    if (filters != nullptr) next.reserve(f_size);
  } catch (const std::bad_alloc&) {
    return FLIB_ERR_NO_MEMORY;
  } catch (const std::length_error&) {
    return FLIB_ERR_NO_MEMORY;
  }
  if (filters != nullptr) {
    for (size_t i = 0; i < f_size; ++i) next.emplace_back(filters[i]);  // reserved: no throw
  }
  std::free(filters);
  h->filters = std::move(next);
  h->root_from_state = false;
  return FLIB_OK;
}

FActionT fl_get_action(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (fl_isNullPointer(h, "fl_get_action", "ctx")) return FAction_Unknown;
  return h->action;
}

FLIB_ERROR fl_set_action(FLIB_COMPILED_DIGESTFUNC_HANDLE h, FActionT action) {
  if (fl_isNullPointer(h, "fl_set_action", "ctx")) return FLIB_ERR_NULL_POINTER;
  if (static_cast<unsigned>(action) > static_cast<unsigned>(FAction_Filter)) return FLIB_ERR_INVAL;
  h->action = action;
  return FLIB_OK;
}

FLIB_ERROR fl_get_token_quality_weights(FLIB_COMPILED_DIGESTFUNC_HANDLE h, FTokenQWS* out) {
  if (fl_isNullPointer(h, "fl_get_token_quality_weights", "ctx") ||
      fl_isNullPointer(out, "fl_get_token_quality_weights", "qws")) {
    return FLIB_ERR_NULL_POINTER;
  }
  *out = h->q_weights;
  return FLIB_OK;
}

FLIB_ERROR fl_set_token_quality_weights(FLIB_COMPILED_DIGESTFUNC_HANDLE h, const FTokenQWS* in) {
  if (fl_isNullPointer(h, "fl_set_token_quality_weights", "ctx") ||
      fl_isNullPointer(in, "fl_set_token_quality_weights", "qws")) {
    return FLIB_ERR_NULL_POINTER;
  }
  h->q_weights = *in;
  return FLIB_OK;
}

FContentQT fl_get_content_quality_threshold(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric) {
  if (h == nullptr || static_cast<unsigned>(metric) >= FMetric_NumEls) return 0;
  return h->q_thresholds[metric];
}

void fl_set_content_quality_threshold(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric,
                                      FContentQT threshold) {
  if (h == nullptr || static_cast<unsigned>(metric) >= FMetric_NumEls) return;
  h->q_thresholds[metric] = threshold;
}

void fl_set_metric_mask(FLIB_COMPILED_DIGESTFUNC_HANDLE h, unsigned mask) {
  if (!fl_isNullPointer(h, "fl_set_metric_mask", "ctx")) h->metric_mask = mask;
}

int fl_is_metric_active(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric) {
  if (h == nullptr) return 0;
  return active(*h, metric) ? 1 : 0;
}

FLIB_ERROR fl_start_calculation(FLIB_COMPILED_DIGESTFUNC_HANDLE h, unsigned mask) {
  if (fl_isNullPointer(h, "fl_start_calculation", "ctx")) return FLIB_ERR_NULL_POINTER;
  free_results(h->m_res);
  std::memset(&h->m_res, 0, sizeof(h->m_res));
  for (auto& m : h->metrics) m->reset();
  h->metric_mask = mask;
  h->state = FuzzyCompiledDigestFunc::kProcess;
  msgpartfilter_reset_state(&h->msg_part_checker.base);
  if (!h->filters.empty() && h->filters[0]) h->filters[0]->reset_state(h->filters[0].get());
  // The walk stops 64 levels down; a deeper tree is asked item by item.
  h->root_from_state = !h->filters.empty() && fuzzy::answers_from_state(h->filters[0].get(), 64);
  h->root_answer = -1;
  h->isLimit = 0;
  return FLIB_OK;
}

FLIB_ERROR fl_process_qelsdk_token(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int type, const char* text,
                                   int len, int kind) {
  if (h == nullptr) [[unlikely]] {
    fl_isNullPointer(h, "fl_process_qelsdk_token", "ctx");
    return FLIB_ERR_NULL_POINTER;
  }
  try {
    return process(*h, type, text, len, kind);
  } catch (const std::bad_alloc&) {
    return FLIB_OK;  // the item is lost; the calculation goes on
  }
}

FLIB_ERROR fl_process_token(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int type, const char* text,
                            int len) {
  return fl_process_qelsdk_token(h, type, text, len, FLIB_QELSDK_TOKEN);
}

FLIB_ERROR fl_process_scanner_token(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int type, const char* text,
                                    int len) {
  if (h == nullptr) [[unlikely]] {
    fl_isNullPointer(h, "fl_process_scanner_token", "ctx");
    return FLIB_ERR_NULL_POINTER;
  }
  try {
    Lowering how = Lowering::kUnknown;
    if (text != nullptr && len > 0 && !h->isLimit) {
      const size_t n = static_cast<size_t>(len);
      how = classify(reinterpret_cast<const unsigned char*>(text), n);
      // ASCII keeps its length under lower-casing: the item is weighed as
      // given and lower-cased on the way to the metrics, if at all. The
      // rest is lower-cased once, into the scratch buffer, which nothing
      // else writes during the item: a lower-cased text is its own
      // lower-case form. A text the lower-casing leaves empty (a NUL first)
      // or a type it does not lower-case goes on unchanged, as the item's
      // own lower-casing would leave it.
      if (how == Lowering::kGeneral) {
        how = Lowering::kDone;
        const size_t outLen = lower_general(*h, type, text, n);
        if (outLen != 0) {
          text = h->lowered;
          len = static_cast<int>(outLen);
        }
      }
    }
    return process(*h, type, text, len, FLIB_QELSDK_TOKEN, how);
  } catch (const std::bad_alloc&) {
    return FLIB_OK;  // the item is lost; the calculation goes on
  }
}

FLIB_ERROR fl_set_obp_tag_callback(FLIB_COMPILED_DIGESTFUNC_HANDLE h, void* ucontext,
                                   OBP_TAG_CALLBACK cb) {
  if (fl_isNullPointer(h, "fl_set_obp_tag_callback", "ctx")) return FLIB_ERR_NULL_POINTER;
  fuzzy::bp_optimized_set_tag_callback(*h->metrics[FMetric_BPOptimized], ucontext, cb);
  return FLIB_OK;
}

FLIB_ERROR fl_finish_calculation(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  static const char* const kFunc = "fl_finish_calculation";
  if (fl_isNullPointer(h, kFunc, "ctx")) return FLIB_ERR_NULL_POINTER;
  if (h->state != FuzzyCompiledDigestFunc::kProcess) {
    std::fprintf(stderr, "Error in %s: logical - calculation isn't in process...\n", kFunc);
    return FLIB_ERR_CALC;
  }
  try {
    if (h->action != FAction_Filter) {
      // The metrics that share the MD5 lanes take their digests from here.
      vorsdk::md5_lanes_final(h->md5_lanes);
      for (int m = 0; m < FMetric_NumEls; ++m) {
        if (active(*h, m)) h->metrics[m]->finish();
      }
    }
    prepare_results(*h);
  } catch (const std::bad_alloc&) {
    return FLIB_ERR_NO_MEMORY;
  }
  h->state = FuzzyCompiledDigestFunc::kFinished;
  return FLIB_OK;
}

FLIB_ERROR fl_prepare_multi_results(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (fl_isNullPointer(h, "fl_prepare_multi_results", "ctx")) return FLIB_ERR_NULL_POINTER;
  prepare_results(*h);
  return FLIB_OK;
}

FMMultiResultS* fl_get_multi_results(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (fl_isNullPointer(h, "fl_get_multi_results", "ctx")) return nullptr;
  return &h->m_res;
}

unsigned fl_get_mask_for_verified_results(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (h == nullptr) return 0;
  unsigned mask = 0;
  for (int m = 0; m < FMetric_NumEls; ++m) {
    if (active(*h, m) && h->m_res.res_array[m].quality >= h->q_thresholds[m]) mask |= 1u << m;
  }
  return mask;
}

FLIB_ERROR fl_get_digest_stats(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric, FStatS* out) {
  if (fl_isNullPointer(h, "fl_get_digest_stats", "ctx") ||
      fl_isNullPointer(out, "fl_get_digest_stats", "stats")) {
    return FLIB_ERR_NULL_POINTER;
  }
  std::memset(out, 0, sizeof(*out));
  if (static_cast<unsigned>(metric) >= FMetric_NumEls) return FLIB_ERR_INVAL;
  if (fl_copyStats(out, &h->metrics[metric]->stats) != 0) return FLIB_ERR_UNKNOWN;
  return FLIB_OK;
}

FLIB_ERROR fl_done(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (fl_isNullPointer(h, "fl_done", "ctx")) return FLIB_ERR_INVALID_HANDLE;
  free_results(h->m_res);
  // Cells installed through fl_set_calc_ctxfilters may be empty.
  for (size_t i = 0; i < h->filters.size(); ++i) {
    if (!h->filters[i]) {
      std::fprintf(stderr, "Error in %s: logical - NULL-filter-pointer, index: %d\n", "fl_done",
                   static_cast<int>(i));
    }
  }
  delete h;
  return FLIB_OK;
}

void fl_free_MMRS_data(FMMultiResultS* res) {
  if (res != nullptr) free_results(*res);
}

FLIB_ERROR fl_copy_MMRS_data(FMMultiResultS** out, const FMMultiResultS* src) {
  if (fl_isNullPointer(out, "fl_copy_MMRS_data", "out") ||
      fl_isNullPointer(src, "fl_copy_MMRS_data", "src")) {
    return FLIB_ERR_NULL_POINTER;
  }
  *out = nullptr;
  FMMultiResultS* copy = static_cast<FMMultiResultS*>(std::calloc(1, sizeof(FMMultiResultS)));
  if (copy == nullptr) return FLIB_ERR_NO_MEMORY;
  for (int m = 0; m < FMetric_NumEls; ++m) {
    const FMResultS& s = src->res_array[m];
    if (s.digest == nullptr) continue;
    FMResultS& d = copy->res_array[m];
    d.digest = static_cast<char*>(std::malloc(s.digest_len > 0 ? s.digest_len : 1));
    d.digest_byte =
        static_cast<unsigned char*>(std::malloc(s.digest_byte_len > 0 ? s.digest_byte_len : 1));
    if (d.digest == nullptr || d.digest_byte == nullptr) {
      free_results(*copy);
      std::free(copy);
      return FLIB_ERR_NO_MEMORY;
    }
    if (s.digest_len > 0) std::memcpy(d.digest, s.digest, s.digest_len);
    if (s.digest_byte_len > 0 && s.digest_byte != nullptr) {
      std::memcpy(d.digest_byte, s.digest_byte, s.digest_byte_len);
    }
    d.digest_len = s.digest_len;
    d.digest_byte_len = s.digest_byte_len;
    d.mType = s.mType;
    d.stats = s.stats;
    d.quality = s.quality;
  }
  copy->full_stats = src->full_stats;
  *out = copy;
  return FLIB_OK;
}

void fl_printToken(FQelsdkTokenS token) {
  const char* name = nullptr;
  if (token.type > 4096) {
    name = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(token.type & 0xFF));
  }
  std::printf("Token: type=%d %d %-20s len=%2d val: <", token.type, token.msg_part,
              name != nullptr ? name : "", token.len);
  if (token.val != nullptr && token.len > 0) {
    std::fwrite(token.val, 1, static_cast<size_t>(token.len), stdout);
  }
  std::printf(">\n");
}

}  // extern "C"
