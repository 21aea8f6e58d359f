// The failed-state memo of whole-buffer scans, read cell by cell.
//
// A Received header without its "[" is the failing run the memo exists
// for: "Received:" begins the rule's repetition ([^\n[] or a fold), and the
// run ends in a jam at the first byte after a line break that is neither a
// blank nor a tab. The scan's last accepting position is the line's first
// byte (the one-byte skip rule), so the back-up records, for every position
// from the second after "Received:" up to the jam, the state the scan was
// in there: the repetition's state, or its after-line-break state right
// after each LF. The prefix "Received:" passes through states that occur
// once in a run (the repetition's entry after the colon among them) and is
// never recorded, and a run that reaches its "[" is a match and records
// nothing. Neighbouring positions of the run hold the same state, so
// tokens do not show a cell written one position off or a run walked again
// from the wrong byte; the cells do.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "psdk_fixture.h"

namespace psdk_test {
namespace {

// What the back-ups of a header block scanned whole must leave in the memo:
// per position 0 (nothing), 1 (the repetition's state) or 2 (its state
// after a line break), for blocks whose only failing runs longer than a few
// bytes are Received lines (the other lines' names share at most a few
// bytes with a header rule, and no line opens a header condition).
std::vector<int> ExpectedCells(const std::string &block) {
  std::vector<int> want(block.size() + 2, 0);
  static const char kName[] = "received:";
  size_t line = 0;
  while (line < block.size()) {
    size_t name = 0;
    while (name < 9 && line + name < block.size() &&
           std::tolower(static_cast<unsigned char>(block[line + name])) == kName[name])
      ++name;
    // The end of the run: a byte after LF that is no blank or tab, a "["
    // (a match) or the buffer's end.
    size_t p = line + name;
    if (name == 9) {
      while (p < block.size() && block[p] != '[' &&
             !(p > 0 && block[p - 1] == '\n' && block[p] != ' ' && block[p] != '\t'))
        ++p;
      if (p < block.size() && block[p] != '[') {
        for (size_t q = line + 10; q <= p; ++q) want[q] = block[q - 1] == '\n' ? 2 : 1;
      }
    }
    // The next line starts after an LF that is not a fold.
    if (p == line) ++p;
    while (p < block.size() &&
           !(p > 0 && block[p - 1] == '\n' && block[p] != ' ' && block[p] != '\t'))
      ++p;
    line = p;
  }
  return want;
}

struct Automaton {
  const psdk_automaton *automaton;
};
const Automaton kAutomata[] = {
    {&psdk_automaton_main}, {&psdk_automaton_dialect}, {&psdk_automaton_swapped}};

// Reads the memo of the buffer just scanned and checks it against
// ExpectedCells: every position holds exactly the expected class, each class
// one nonzero state (the same in every block scanned by one automaton:
// states[0] and states[1], 0 until first seen), and the two classes differ.
void ExpectMemo(Scanner &s, const std::string &block, long states[2], const char *name,
                const std::string &what) {
  const std::vector<int> want = ExpectedCells(block);
  for (size_t p = 0; p < want.size(); ++p) {
    const long got = psdk_lexer_memo_state(s.rec(), p);
    ASSERT_GE(got, 0) << name << ": no memo at " << p;
    if (want[p] == 0) {
      ASSERT_EQ(got, 0) << name << ": cell " << p << " written in " << what;
      continue;
    }
    long &state = states[want[p] - 1];
    if (state == 0) state = got;
    ASSERT_NE(got, 0) << name << ": cell " << p << " not written in " << what;
    ASSERT_EQ(got, state) << name << ": cell " << p << " holds another state in " << what;
  }
  if (states[0] != 0 && states[1] != 0) {
    ASSERT_NE(states[0], states[1]) << name;
  }
  // Past the buffer's end there is no cell.
  EXPECT_EQ(psdk_lexer_memo_state(s.rec(), block.size() + 2), -1);
}

TEST(PsdkMemo, ChosenBlocksRecordTheirFailingRuns) {
  const std::string cases[] = {
      // the shortest recorded run: the state after its LF alone
      "Received:\nX: y\n",
      "Received: from a by b\nX: y\n",
      "received: from a\n by b\r\n\tid 1\r\nX: y\n",
      "X-Note: q\nRECEIVED: a (b) c;\n d\nReceived: e\n\tf\nX: y\n",
      // no run: the "[" ends it in a match, "Received" is not at a line
      // start, or the name is cut before its colon
      "Received: from a [192.0.2.1]\nX: y\n",
      "Received: from a\n [192.0.2.1] by b\nX: y\n",
      "X-Note: Received: from a\nX: y\n",
      "Receive: a\nReceived\nX: y\n",
      // runs back to back, the second starting at the first one's jam
      "Received: a\nReceived: b\nReceived: c [1]\nReceived: d\nX: y\n",
      // one long run with many folds
      "Received: " + std::string(300, 'w') + "\n " + std::string(70, 'v') + "\r\n\t\t x\nX: y\n",
  };
  for (const Automaton &am : kAutomata) {
    long states[2] = {0, 0};
    for (const std::string &block : cases) {
      Scanner s(am.automaton);
      ASSERT_TRUE(s.ok());
      s.Whole(PSDK_IN_HEADERS, block, PSDK_PART_HEADERS);
      ExpectMemo(s, block, states, am.automaton->name, block);
    }
    // The chosen blocks reach both recorded states.
    EXPECT_NE(states[0], 0) << am.automaton->name;
    EXPECT_NE(states[1], 0) << am.automaton->name;
  }
}

// Random header blocks of Received lines (with and without their "[", any
// case, folds with LF and CRLF, values of letters, digits, blanks, CR and
// punctuation) between lines that start no rule, scanned by one reused
// instance one after the other: the cells are those of the current block
// alone (the cells an earlier, longer block's back-ups wrote are cleared).
TEST(PsdkMemo, RandomBlocksOnAReusedInstance) {
  std::mt19937 rng(7619u);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char *const kNames[] = {"Received:", "received: ", "RECEIVED:\t", "Received: from ",
                                       "X-Note: ", "Comments: ", "Received ", "X: "};
  static const char *const kParts[] = {"a", "bc", "x.y", " ", "\t", "(", ")", ";", "\r", "\n ",
                                       "\r\n\t", "\n\t ", "by ", "id ", "0", "12", "@", "-", "]"};
  for (const Automaton &am : kAutomata) {
    Scanner reused(am.automaton);
    ASSERT_TRUE(reused.ok());
    long states[2] = {0, 0};
    size_t recorded = 0;
    for (int t = 0; t < 300; ++t) {
      std::string block;
      for (size_t line = 1 + pick(6); line > 0; --line) {
        block += kNames[pick(sizeof kNames / sizeof kNames[0])];
        const size_t n = pick(4) == 0 ? pick(400) : pick(30);
        for (size_t i = 0; i < n; ++i) block += kParts[pick(sizeof kParts / sizeof kParts[0])];
        if (pick(4) == 0) block += " [192.0.2.1]";
        block += pick(3) == 0 ? "\r\n" : "\n";
      }
      block += "X: y\n";
      reused.Whole(PSDK_IN_HEADERS, block, PSDK_PART_HEADERS);
      ExpectMemo(reused, block, states, am.automaton->name, "block " + std::to_string(t));
      for (int c : ExpectedCells(block)) recorded += c != 0;
    }
    // The blocks' failing runs record many positions.
    EXPECT_GT(recorded, 300u * 10u) << am.automaton->name;
  }
}

}  // namespace
}  // namespace psdk_test
