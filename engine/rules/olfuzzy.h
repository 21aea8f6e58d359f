// OLFuzzy: the fuzzy digests of one message. Wraps one handle of the
// fuzzy-digest library (fuzzy.h): compiles the digest function given by the
// engine options, is fed every token and HTML tag of the message's scan,
// finishes the calculation at the end-of-message token and then holds two
// lists: the digest text of each metric whose content quality reached its
// threshold (metricDigests), and the digests for the message-digest block
// list query (the binary digests under the new protocol, the texts
// otherwise). It also gathers the tag names the blueprint-optimized metric
// hashed, for a debug line.
//
// A digest function that does not compile leaves the object inert: every
// step answers 1 and no digest is produced.
//
// One object per message scan, used by the scanning thread only.
#ifndef ORLINDE_ENGINE_RULES_OLFUZZY_H_
#define ORLINDE_ENGINE_RULES_OLFUZZY_H_

#include <string>
#include <utility>
#include <vector>

#include "foundation/ollog.h"
#include "fuzzy.h"

namespace Orlinde {

class OLLog;

class OLFuzzy {
 public:
  // Digest lengths that are reported: the MD5 metrics' 32 hexadecimal
  // characters and the shingles metric's 120.
  static constexpr unsigned kMd5DigestText = 32;
  static constexpr unsigned kShinglesDigestText = 120;
  // Metrics run without the new protocol: FullMd5, BP, BodyMd5DwCentral.
  static constexpr unsigned kOldProtocolMask = 14;
  // Token and tag texts are lower-cased and cut to this many bytes.
  static constexpr int kMaxText = 1023;

  // Compiles `digestFunc`, installs the tag callback, starts the
  // calculation (with `mask` under the new protocol, kOldProtocolMask
  // otherwise) and sets the thresholds of metrics 0, 1, 2, 3, 5 and 6.
  OLFuzzy(OLLog& log, const std::string& digestFunc, unsigned mask, int nscThreshold,
          int fullMd5Threshold, int bpThreshold, int bodyCentralThreshold, int bpOptThreshold,
          int shinglesThreshold, bool newProtocol);
  // done().
  ~OLFuzzy();

  OLFuzzy(const OLFuzzy&) = delete;
  OLFuzzy& operator=(const OLFuzzy&) = delete;

  // Library steps; each answers 1 without a compiled digest function, else
  // the library's code.
  int calculation_init(const std::string& digestFunc);
  int start_calculation(unsigned mask);
  int set_content_quality_threshold(int nsc, int fullMd5, int bp, int bodyCentral, int bpOpt,
                                    int shingles);
  int finish_calculation();
  int done();

  // Feeds one scanner token (lower-cased here); at THEOF finishes the
  // calculation and fills the result lists. The library's code, 1 without
  // a digest function.
  // Inline: the scanner's token event calls it for every token.
  int process_token(int tokenType, const char* text, int length) {
    if (digestFunc == nullptr) return 1;
    // The library lower-cases the text the way qelsdk_lower_token does and
    // digests the lower-cased text.
    const int rc = fl_process_scanner_token(digestFunc, tokenType, text, length);
    if (tokenType == kEndOfText || log.verbosity.load(std::memory_order_relaxed) >= kLogDebug + 1)
        [[unlikely]] {
      afterToken(rc, tokenType, text, length);
    }
    return rc;
  }
  // Feeds one HTML tag; a closing tag as "/" and its text. Answers 0.
  int process_blueprint_token(int tagType, const char* text, int length, int closing);

  // Fills `query` with the block-list digests and appends the reported
  // metrics to metricDigests. 0, or 1 when there is nothing to report.
  int get_multi_results(std::vector<std::pair<int, std::string>>& query);

  // The library's tag callback: appends the name and "," to blueprintTags.
  static int blueprint_optimized_html_tag_callback(void* context, int tagType, const char* name,
                                                   int length, unsigned weight);

  // (metric number, digest text) of each reported metric.
  const std::vector<std::pair<int, std::string>>& metricDigestList() const {
    return metricDigests;
  }
  // (metric number, digest) for the block-list query.
  const std::vector<std::pair<int, std::string>>& queryDigestList() const { return queryDigests; }
  const std::string& blueprintTagList() const { return blueprintTags; }
  bool active() const { return digestFunc != nullptr; }

 private:
  // The scanner's end-of-text token (THEOF).
  static constexpr int kEndOfText = 3000;

  // What process_token does after the library took a token: its trace line
  // and, at the end of the text, the end of the calculation and the result
  // lists.
  [[gnu::cold]] void afterToken(int rc, int tokenType, const char* text, int length);
  void store_html_blueprint_optimized_tags(const char* name, int length);

  OLLog& log;
  std::vector<std::pair<int, std::string>> queryDigests;
  std::vector<std::pair<int, std::string>> metricDigests;
  bool newProtocol;
  std::string blueprintTags;
  FLIB_COMPILED_DIGESTFUNC_HANDLE digestFunc = nullptr;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLFUZZY_H_
