// Internals of the fuzzy-digest library: the token filters and the
// expression compiler, the message-part tracker, the metric objects and the
// compiled digest function (the handle).
//
// Everything here is used by one thread at a time, as its handle.
#ifndef QELSDK_FUZZY_INTERNAL_H
#define QELSDK_FUZZY_INTERNAL_H

#include <cstddef>
#include <cstdint>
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

enum FFilterT {
  FFilter_Base = 0,
  FFilter_Subj = 1,
  FFilter_Body = 2,
  FFilter_MsgPart = 3,
  FFilter_True = 10,
  FFilter_False = 11,
  FFilter_Invert = 12,
  FFilter_Composite = 13
};
enum FBiLogFuncT { FBiLogFunc_Unknown = -1, FBiLogFunc_Or = 0, FBiLogFunc_And = 1 };

// A token filter. The filters of one digest function live in one array;
// invert and composite filters point at other cells of it and own nothing.
struct Filter {
  explicit Filter(FFilterT t) : type(t) {}
  virtual ~Filter() = default;
  // Non-zero: the token is accepted.
  virtual int accept(const FQelsdkTokenS& token) = 0;
  virtual void reset() {}
  const FFilterT type;
};

struct TrueFilter final : Filter {
  TrueFilter() : Filter(FFilter_True) {}
  int accept(const FQelsdkTokenS&) override { return 1; }
};

struct FalseFilter final : Filter {
  FalseFilter() : Filter(FFilter_False) {}
  int accept(const FQelsdkTokenS&) override { return 0; }
};

struct InvertFilter final : Filter {
  explicit InvertFilter(Filter* f) : Filter(FFilter_Invert), inner(f) {}
  int accept(const FQelsdkTokenS& t) override { return inner->accept(t) ? 0 : 1; }
  void reset() override { inner->reset(); }
  Filter* inner;
};

struct CompositeFilter final : Filter {
  CompositeFilter(Filter* a, Filter* b, FBiLogFuncT f)
      : Filter(FFilter_Composite), filter1(a), filter2(b), funcT(f) {}
  int accept(const FQelsdkTokenS& t) override;
  void reset() override {
    filter1->reset();
    filter2->reset();
  }
  Filter* filter1;
  Filter* filter2;
  FBiLogFuncT funcT;
};

struct SubjFilter final : Filter {
  SubjFilter() : Filter(FFilter_Subj) {}
  int accept(const FQelsdkTokenS& t) override;
  void reset() override { inSubj = 0; }
  int inSubj = 0;
};

struct BodyFilter final : Filter {
  BodyFilter() : Filter(FFilter_Body) {}
  int accept(const FQelsdkTokenS& t) override;
  void reset() override { inBody = inPreamble = 0; }
  int inBody = 0;
  int inPreamble = 0;
};

// Labels every item with the message part it came from.
struct MessagePartTracker {
  MessagePartTracker() { reset(); }
  // Moves on the item (scanner tokens only) and answers the current part.
  FMsgPartT feed(const FQelsdkTokenS& t);
  void reset();
  FMsgPartT msg_part = FMsgPart_Header;
  unsigned RFC822_fl = 0;
  unsigned msg_part_counters[FMsgPart_NumEl] = {1, 0, 0, 0};
};

using FilterArray = std::vector<std::unique_ptr<Filter>>;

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
  fuzzy::MessagePartTracker msg_part_checker;
  FTokenQWS q_weights{};
  FContentQT q_thresholds[FMetric_NumEls] = {};
  FMMultiResultS m_res{};
  int isLimit = 0;
  char lowered[fuzzy::kLowerBuffer];
};

#endif  // QELSDK_FUZZY_INTERNAL_H
