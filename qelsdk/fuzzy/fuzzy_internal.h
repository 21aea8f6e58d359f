// Internals of the fuzzy-digest library: the token filters and the
// expression compiler, the message-part tracker, the metric objects and the
// compiled digest function (the handle).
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

// Compiles `text` (`length` bytes) into filters; cell 0 of `out` is the root.
// 0 on success; -1 after printing the cause on standard error.
int construct_filter_from_in_string(const char* text, size_t length, FilterArray& out);

// ---- metrics ----

// Counts one item into `stat` by its part, kind, type and weight.
void add_to_stat(FStatS& stat, int part, int kind, int type, unsigned weight);

struct Metric {
  explicit Metric(FMetricT t) : type(t) {}
  virtual ~Metric() = default;
  virtual void reset();
  virtual void process(const FQelsdkTokenS& token) = 0;
  virtual void finish();
  virtual FLIB_ERROR result(FMResultS* out);

  // MD5-updates with the token's text and counts it.
  void hash(const FQelsdkTokenS& token);

  const FMetricT type;
  char mess_digest[32];
  unsigned char mess_digest_byte[16];
  VORSDK_MD5_CTX md5_ctx;
  FStatS stats;
};

std::unique_ptr<Metric> make_nsc_metric();
std::unique_ptr<Metric> make_fullmd5_metric();
std::unique_ptr<Metric> make_bp_metric();
std::unique_ptr<Metric> make_body_central_metric();
std::unique_ptr<Metric> make_fullextended_metric();
std::unique_ptr<Metric> make_bp_optimized_metric();
std::unique_ptr<Metric> make_body_shingles_metric();

// Installs the tag callback of a blueprint-optimized metric.
void bp_optimized_set_tag_callback(Metric& m, void* ucontext, OBP_TAG_CALLBACK cb);

// Writes `n` bytes as lower-case hexadecimal (2n characters).
void to_hex(const unsigned char* bytes, size_t n, char* out);

// Allocates the result's buffers when it has none (text and byte sizes);
// FLIB_ERR_NO_MEMORY with both pointers null on failure.
FLIB_ERROR ensure_result_buffers(FMResultS* out, size_t text, size_t bytes);

}  // namespace fuzzy

// The compiled digest function.
struct FuzzyCompiledDigestFunc {
  enum State { kReady = 0, kProcess = 1, kFinished = 2 };
  State state = kReady;
  FActionT action = FAction_Calculate;
  fuzzy::FilterArray filters;
  uint32_t metric_mask = 0xFFFFFFFFu;
  std::unique_ptr<fuzzy::Metric> metrics[FMetric_NumEls];
  FuzzyMessagePartFilter msg_part_checker{};
  FTokenQWS q_weights{};
  FContentQT q_thresholds[FMetric_NumEls] = {};
  FMMultiResultS m_res{};
  int isLimit = 0;
  char lowered[fuzzy::kLowerBuffer];
};

#endif  // QELSDK_FUZZY_INTERNAL_H
