// The SPF cache's data-set line reader over arbitrary lines, and the
// weights texts: every entry read back through its database value keeps its
// weights and record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/olspfcache.h"

using namespace Orlinde;

// Bit 0 of the first byte is the diff flag passed with every line. Look-ups wait until all lines
// are read, so they see the cache's final state.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool diff = (data[0] & 1) != 0;
  OLSpfCache cache;
  std::vector<std::string> domains;
  std::string line;
  for (size_t i = 1; i <= size; ++i) {
    // The extra pass at i == size flushes a last line that has no newline; testing it first keeps
    // data[size] unread.
    if (i == size || data[i] == '\n') {
      cache.readLine(line, diff);
      const size_t a = line.find(',');
      const size_t b = a == std::string::npos ? a : line.find(',', a + 1);
      const size_t c = b == std::string::npos ? b : line.find(',', b + 1);
      // For "a,b,c,d" the commas are at 1, 3 and 5, so "c" is kept; with fewer than three, npos
      // carries through to c.
      if (c != std::string::npos) domains.push_back(line.substr(b + 1, c - b - 1));
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  for (const std::string& d : domains) {
    std::vector<OLSpfData> entries;
    for (int32_t type : {0, 4, 7}) cache.getEntry(d, type, entries);
    for (const OLSpfData& e : entries) {
      std::string value;
      OLSpfCache::makeCDBValue(e, value);
      const size_t c1 = value.find(':');
      const size_t c2 = value.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) abort();
      OLSpfData back;
      OLSpfCache::parseWeights(value.substr(c1 + 1, c2 - c1 - 1), back);
      if (back.weights != e.weights) abort();
      if (value.substr(c2 + 1) != e.record) abort();
    }
  }
  return 0;
}
