// The pattern pass: the decoded body text gathered for the pattern-scanner
// library during the token scan, and the one scan of the synthetic message
// whose hits become rule hits.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/ollog.h"
#include "foundation/olresult.h"
#include "rules/olpsdk.h"
#include "scoring/olmessage.h"
#include "scoring/olscoringengine.h"

namespace Orlinde {

namespace {

// The library scans at most this much of a synthetic message, in a buffer
// of kPatternCutBuffer bytes.
constexpr unsigned kPatternScanLimit = 100000;
constexpr unsigned kPatternCutBuffer = 110000;
// The library zeroes this many bytes after the text it is given.
constexpr unsigned kPatternSpare = 2;

}  // namespace

unsigned OLMessage::patternBufferSize(unsigned length) {
  if (length > kPatternScanLimit) return kPatternCutBuffer;
  const unsigned extra = static_cast<unsigned>(length * 0.1);
  return extra > 1 ? length + extra : length + kPatternSpare;
}

int OLMessage::reformat_for_psdk(const char* chunk, unsigned length) {
  const OLEngineSettings* o = scanState.scanSettings;
  if (o == nullptr || !o->enable_psdk || chunk == nullptr || length == 0) return 0;
  const size_t limit = o->message_readsize > 0 ? static_cast<size_t>(o->message_readsize) : 0;
  std::string& out = parsedMsg.patternBody;
  try {
    for (unsigned i = 0; i < length && out.size() < limit; ++i) {
      out += chunk[i];
      // Every line after the first begins with a blank, so a body line can
      // never pass for a header line of the synthetic message.
      if (chunk[i] == '\n') out += ' ';
    }
  } catch (const std::bad_alloc&) {
    std::string().swap(out);
    return ORLINDE_RC_NO_MEMORY;
  }
  return 0;
}

int OLMessage::runPsdk(const char* text, unsigned length) {
  OLPsdk* loader = engine->patternLoader();
  if (loader == nullptr || text == nullptr) return 0;
  const unsigned size = patternBufferSize(length);
  if (length > kPatternScanLimit) length = kPatternScanLimit;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (buffer == nullptr) return ORLINDE_RC_NO_MEMORY;
  std::memcpy(buffer.get(), text, length);
  std::memset(buffer.get() + length, 0, size - length);
  std::map<int, int> none;
  const std::map<int, int>& ruleOfType =
      passState.ruleIntMap != nullptr ? *passState.ruleIntMap : none;
  OLPsdkScanner scanner(loader, buffer.get(), static_cast<int>(length), *log);
  if (scanner.scan_message() == 0) scanner.find_hits(ruleOfType, passState.ruleHits);
  return 0;
}

}  // namespace Orlinde
