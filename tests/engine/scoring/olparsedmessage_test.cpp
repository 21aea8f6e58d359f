// The end of a message's head as the scan and the bounce cutter find it.
#include "scoring/olparsedmessage.h"

#include <gtest/gtest.h>

#include <string>

namespace orlinde_test {
namespace {

using Orlinde::OLParsedMessage;

// A hit is the offset of the first line feed of the pair, and it counts only below length - 3: in
// "A: b\n\nxy" 4 is under 8 - 3, but in "A: b\n\nx" 4 is not under 7 - 3, so the length comes
// back.
TEST(HeadEnd, FirstEmptyLineBeforeTheLastThreeBytes) {
  const struct {
    const char* name;
    std::string text;
    // Offset where the search starts; from 1, the line feed there precedes "A", so 6 matches
    // first.
    unsigned from;
    unsigned want;  // text.size() for "none"
  } kCases[] = {
      {"LF LF", "A: b\n\nbody", 0, 4},
      {"LF CR LF", "A: b\n\r\nbody", 0, 4},
      {"a lone CR is no empty line", "A: b\n\rX\nbody", 0, 12},
      {"first of two", "A: b\n\nc\n\nbody", 0, 4},
      {"empty first line found from 0", "\n\nA: b\n\nbody", 0, 0},
      {"empty first line skipped from 1", "\n\nA: b\n\nbody", 1, 6},
      {"no empty line", "A: b\nC: d\n", 0, 10},
      {"inside the last three bytes", "A: b\n\nx", 0, 7},
      {"just before the last three bytes", "A: b\n\nxy", 0, 4},
      {"three bytes", "\n\n\n", 0, 3},
      {"empty", "", 0, 0},
  };
  for (const auto& c : kCases) {
    const unsigned length = static_cast<unsigned>(c.text.size());
    EXPECT_EQ(OLParsedMessage::headEndLineFeed(c.text.data(), length, c.from), c.want) << c.name;
  }
  // Null text yields the given length, the same answer as finding nothing.
  EXPECT_EQ(OLParsedMessage::headEndLineFeed(nullptr, 10, 0), 10u);
}

}  // namespace
}  // namespace orlinde_test
