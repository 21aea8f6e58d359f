// Internals of the fuzzy-digest library: the owning filter array, the
// statistics classes, the metric objects and the compiled digest function
// (the handle).
//
// Everything here is used by one thread at a time, as its handle.
#ifndef QELSDK_FUZZY_INTERNAL_H
#define QELSDK_FUZZY_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzzy.h"
#include "vorsdk_md5.h"
#include "vorsdk_md5_internal.h"

namespace fuzzy {

// Scanner token types the library looks at (the token stream's numbers).
constexpr int kTheEof = 3000;
constexpr int kTheBody = 3001;
constexpr int kTheBodyEnd = 3002;
constexpr int kTheSubject = 3003;
constexpr int kTheSubjEnd = 3004;
constexpr int kTheSenderIp = 3005;
constexpr int kThePreamble = 3007;
constexpr int kThePreambleEnd = 3008;
constexpr int kTheRfc822Start = 3023;
constexpr int kTheRfc822End = 3024;
constexpr int kTheMsgId = 3025;
constexpr int kTheLimit = 3041;
constexpr int kTheWord = 4103;
constexpr int kTheLatinBasic = 4115;
constexpr int kTheAncient = 4172;
constexpr int kTheLatinDigit = 4179;
constexpr int kTheDomain = 4098;
constexpr int kThePhone = 4100;
constexpr int kTheIpDomain = 4180;

// Lower-casing scratch size (the scanner's limit: at most 1,023 bytes).
constexpr size_t kLowerBuffer = 1024;

// ---- filters ----
// The filters are the C structs of fuzzy.h with their exported operations;
// the compiler and the handle hold them in owning arrays.

struct FreeFilter {
  void operator()(FFilterS* f) const { std::free(f); }
};
using FilterPtr = std::unique_ptr<FFilterS, FreeFilter>;
using FilterArray = std::vector<FilterPtr>;

// Asks `f` about `token` through its operation.
inline int accept(FFilterS* f, const FQelsdkTokenS& token) { return f->filter_token(f, &token); }

// The scanner tokens at which the subject and body filters and the
// message-part tracker change state; every other item leaves them as they
// are.
inline bool is_part_marker(int type) {
  switch (type) {
    case kTheBody:
    case kTheBodyEnd:
    case kTheSubject:
    case kTheSubjEnd:
    case kThePreamble:
    case kThePreambleEnd:
    case kTheRfc822Start:
    case kTheRfc822End:
      return true;
    default:
      return false;
  }
}

// True when `f` is a tree of the library's true, false, invert, composite,
// subject and body filters (with their own operations, no null branch, at
// most `depth` deep): its answer to an item that is not a part marker then
// depends only on its state, which such an item does not change.
bool answers_from_state(const FFilterS* f, int depth);


// ---- statistics ----

// The statistics class of an item (fl_stat_token_type). Inline: the
// handle asks once per item and hands the answer to every metric.
inline bool is_dict_word(int type) {
  return type == kTheWord || (type >= kTheLatinBasic && type <= kTheAncient) ||
         type == kTheLatinDigit;
}

inline bool is_service(int type) {
  switch (type) {
    case kTheSenderIp:
    case kTheMsgId:
    case 4181:  // THERFDOMAIN1
    case 4182:  // THERFDOMAIN2
    case 4183:  // THEFROMEMAIL
    case 4185:  // THEHEADERTOEMAIL
    case 4189:  // THERCPTTOEMAIL
    case 4191:  // THESMTPFROMEMAIL
    case 4199:  // THESMTPFROMDOMAIN
    case 4200:  // THESMTPFROMIP
      return true;
    default:
      return false;
  }
}

inline FStatTokenT stat_class(int kind, int type) {
  switch (kind) {
    case FLIB_QELSDK_TAG:
      return FSToken_html_tag;
    case FLIB_QELSDK_URLTYPE:
      return FSToken_html_attr;
    case FLIB_QELSDK_TOKEN:
      if (is_dict_word(type)) return FSToken_dictWord;
      if (type == kTheDomain || type == kTheIpDomain) return FSToken_url_domain;
      if (type == kThePhone) return FSToken_phone;
      if (is_service(type)) return FSToken_service;
      return FSToken_Unknown;
    default:
      return FSToken_Unknown;
  }
}

// Counts one item of class `cls` (not FSToken_Unknown) into `stat`; parts
// outside Header..Body are not counted.
inline void count_in_stat(FStatS& stat, int part, FStatTokenT cls, unsigned weight) {
  if (static_cast<unsigned>(part) >= FMsgPart_NumEl) return;
  ++stat.amount[cls];
  ++stat.amount_MP[cls][part];
  stat.quality[cls] += weight;
}

// Counts one item into `stat` by its part, kind, type and weight; an item
// without a class is reported and not counted.
void add_to_stat(FStatS& stat, int part, int kind, int type, unsigned weight);

// ---- metrics ----

struct Metric {
  explicit Metric(FMetricT t) : type(t) {}
  virtual ~Metric() = default;
  virtual void reset();
  // `cls` is the token's statistics class, stat_class(kind, type).
  virtual void process(const FQelsdkTokenS& token, FStatTokenT cls) = 0;
  virtual void finish();
  virtual FLIB_ERROR result(FMResultS* out);

  // MD5-updates with the token's text and counts it under class `cls`.
  void hash(const FQelsdkTokenS& token, FStatTokenT cls);
  // Hashes through lane `lane` of `g` from now on (see Md5Lanes); finish
  // then takes the lane's digest, so md5_lanes_final must run before it.
  void join(vorsdk::Md5Lanes& g, size_t lane);

  const FMetricT type;
  char mess_digest[32];
  unsigned char mess_digest_byte[16];
  VORSDK_MD5_CTX md5_ctx;
  FStatS stats;
  vorsdk::Md5Lanes* md5_lanes = nullptr;  // null: md5_ctx is updated alone
  size_t md5_lane = 0;
};

// Inline: the word metrics hash almost every token.
inline void Metric::hash(const FQelsdkTokenS& token, FStatTokenT cls) {
  if (token.val != nullptr && token.len > 0) {
    if (md5_lanes != nullptr) {
      vorsdk::md5_lanes_update(*md5_lanes, md5_lane, token.val, static_cast<size_t>(token.len));
    } else {
      vorsdk_md5_update(&md5_ctx, token.val, static_cast<size_t>(token.len));
    }
  }
  if (cls != FSToken_Unknown) count_in_stat(stats, token.msg_part, cls, token.q_weight);
}

std::unique_ptr<Metric> make_nsc_metric();
std::unique_ptr<Metric> make_fullmd5_metric();
std::unique_ptr<Metric> make_bp_metric();
std::unique_ptr<Metric> make_body_central_metric();
std::unique_ptr<Metric> make_fullextended_metric();
std::unique_ptr<Metric> make_bp_optimized_metric();
std::unique_ptr<Metric> make_body_shingles_metric();

// The FullMd5 metric's step: it hashes the dictionary words.
inline void full_md5_process(Metric& m, const FQelsdkTokenS& token, FStatTokenT cls) {
  if (cls == FSToken_dictWord) m.hash(token, cls);
}

// The metrics NSC, BodyMd5DwCentral and FullExtended, which the engine's
// usual mask leaves off.
constexpr uint32_t kRarelyOnMetrics =
    (1u << FMetric_NSC) | (1u << FMetric_BodyMd5DwCentral) | (1u << FMetric_FullExtended);

// Hands a scanner token the root filter accepted, of class `cls` (not
// FSToken_Unknown), to the metrics NSC, FullMd5, BodyMd5DwCentral and
// FullExtended of `metrics` that `mask` has active (metrics[m] as made by
// make_*_metric above), then to BodyShingles: the handle's
// per-token calls, made without a virtual call per metric. Defined with
// the shingles metric, whose step it inlines.
void process_token_metrics(const std::unique_ptr<Metric> (&metrics)[FMetric_NumEls], uint32_t mask,
                           const FQelsdkTokenS& token, FStatTokenT cls);
// The same for NSC, FullMd5, BodyMd5DwCentral and FullExtended alone, when
// one of the rarely active ones is on.
void process_md5_token_metrics(const std::unique_ptr<Metric> (&metrics)[FMetric_NumEls],
                               uint32_t mask, const FQelsdkTokenS& token, FStatTokenT cls);

// Installs the tag callback of a blueprint-optimized metric.
void bp_optimized_set_tag_callback(Metric& m, void* ucontext, OBP_TAG_CALLBACK cb);

// The running extremes of the shingles metric: per permutation i the
// largest and smallest permuted value seen. Each permutation is a bijection
// (an odd multiplier), so the shingle hash behind a value is recovered from
// the value at finish and need not be carried along.
constexpr int kShingleLanes = SHINGLE_HASHES_HALF;
struct ShingleExtremes {
  uint64_t pos_max[kShingleLanes]; // starts at 0
  uint64_t pos_min[kShingleLanes]; // starts at 2^64 - 1
};
// Folds `n` shingle hashes into the extremes: permutation i maps each to
// the (i + 1)-th step of the linear congruential sequence from it; a value
// strictly above the maximum (below the minimum) replaces it. The extremes
// do not depend on the order of the hashes, so they are folded in batches.
using ShingleUpdateFn = void (*)(ShingleExtremes& e, const uint64_t* shingles, size_t n);
void shingle_update_portable(ShingleExtremes& e, const uint64_t* shingles, size_t n);
// The kernels of shingle_update: each gives the same extremes.
enum class ShingleKernel {
  kPortable,  // plain 64-bit arithmetic
  kAvx2,      // 256-bit vectors, AVX2
  kAvx512,    // 512-bit vectors, AVX-512F and AVX-512DQ
};
// Kernel `k`, or null when the processor (or the build) cannot run it.
ShingleUpdateFn shingle_kernel(ShingleKernel k);
// The fastest vector kernel the processor runs (AVX-512, else AVX2), else
// null.
ShingleUpdateFn shingle_update_vector();
// Makes the shingles metric `m` fold with `update` from now on.
void body_shingles_use_kernel(Metric& m, ShingleUpdateFn update);
// The 30 shingle hashes that gave the maxima and the minima; 0 where an
// extreme still has its starting value (no shingle has replaced it: the
// comparisons are strict, so no shingle can produce the starting value).
void shingle_hashes(const ShingleExtremes& e, uint64_t* of_max, uint64_t* of_min);

// Writes `n` bytes as lower-case hexadecimal (2n characters).
void to_hex(const unsigned char* bytes, size_t n, char* out);

// Allocates the result's buffers when it has none (text and byte sizes);
// FLIB_ERR_NO_MEMORY with both pointers null on failure.
FLIB_ERROR ensure_result_buffers(FMResultS* out, size_t text, size_t bytes);

}  // namespace fuzzy

struct FuzzyCompiledDigestFunc;
namespace fuzzy {
// Makes handle `h` run the given MD5 and shingle kernels from now on
// instead of the ones picked for the processor, so that kernels can be
// compared and timed over whole messages. False (and `h` unchanged) when
// the processor cannot run one of them.
bool use_kernels(FuzzyCompiledDigestFunc& h, vorsdk::Md5Kernel md5, ShingleKernel shingles);
}  // namespace fuzzy

// The compiled digest function.
struct FuzzyCompiledDigestFunc {
  enum State { kReady = 0, kProcess = 1, kFinished = 2 };
  State state = kReady;
  FActionT action = FAction_Calculate;
  fuzzy::FilterArray filters;
  uint32_t metric_mask = 0xFFFFFFFFu;
  std::unique_ptr<fuzzy::Metric> metrics[FMetric_NumEls];
  // NSC, FullMd5 and FullExtended hash mostly the same words, BP the tags:
  // their MD5 blocks are compressed side by side.
  vorsdk::Md5Lanes md5_lanes;
  FuzzyMessagePartFilter msg_part_checker{};
  FTokenQWS q_weights{};
  FContentQT q_thresholds[FMetric_NumEls] = {};
  FMMultiResultS m_res{};
  int isLimit = 0;
  // The root filter answers from its state alone (answers_from_state):
  // its answer is asked once after each part marker and reused until the
  // next. root_answer is -1 while not asked.
  bool root_from_state = false;
  int root_answer = -1;
  // The last token type asked of qelsdk_token_type_lowered and its answer.
  int lowered_type = -1;
  bool lowered_type_answer = false;
  char lowered[fuzzy::kLowerBuffer];
};

#endif  // QELSDK_FUZZY_INTERNAL_H
