// UTF-7 Base64 runs longer than the text buffers, with no blank or line
// feed, through the token loop fed whole and in pieces.
//
// UTF-7 text reaches the converter up to its last blank or line feed (the
// HTML scanner's hand-out) or its last line feed (the decoder of other
// parts), so that a run is converted in one call however the message was
// cut; a run that fills the buffer first is handed over where the buffer
// filled. Random runs are broken in many places (lone surrogates, stray
// bits), where glibc's converter answers by how much of the run one call
// sees, so a hand-out that moved with the pieces would show in the text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qelsdk/src/scanner_fixture.h"

namespace {

using scanner_test::RandomChunks;
using scanner_test::Recorder;
using scanner_test::ScannerEnv;

TEST(Utf7LongRuns, SameTextInAnyPieces) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const struct {
    const char *name;
    const char *before;  // text before the run
    bool tags;           // tags inside the run (they join its text)
    const char *after;   // text after the run
  } shapes[] = {
      {"after a blank", "ab cd ", false, "-x cd\n"},
      {"after a word", "ab cd\nefgh", false, " cd\n"},
      {"tags inside", "ab ", true, "-x cd\n"},
      {"at the message end", "ab cd ", false, ""},
  };
  std::mt19937 gen(4096);
  ScannerEnv env(true);
  size_t compared = 0;
  for (const auto &shape : shapes) {
    for (const char *type : {"text/html", "text/plain"}) {
      const bool html = std::string(type) == "text/html";
      for (int round = 0; round < 12; ++round) {
        std::string run = "+";
        for (size_t n = 3000 + gen() % 6000; n > 0; --n) {
          if (shape.tags && html && gen() % 300 == 0) run += "<b>";
          run += kB64[gen() % 64];
        }
        const std::string body = std::string(html ? "<p>" : "") + shape.before + run + shape.after;
        const std::string msg = std::string("Content-Type: ") + type + "; charset=utf-7\n\n" + body;
        SCOPED_TRACE(std::string(shape.name) + ", " + type + ", round " + std::to_string(round));
        Recorder whole;
        const int rw = env.Run(&whole, msg);
        // The words before the run are there.
        ASSERT_NE(whole.Text().find("ab"), std::string::npos) << whole.Text().substr(0, 200);
        const std::vector<std::vector<size_t>> chunkings = {
            {1}, {7}, RandomChunks(round + 1, 64, 13), RandomChunks(round + 50, 64, 97),
            RandomChunks(round + 99, 16, 4096)};
        for (const std::vector<size_t> &ch : chunkings) {
          Recorder part;
          const int rp = env.Run(&part, msg, ch);
          ASSERT_EQ(part.Text(), whole.Text()) << "pieces of " << ch[0] << ", ...";
          ASSERT_EQ(rp, rw);
          ++compared;
        }
      }
    }
  }
  EXPECT_EQ(compared, 4u * 2u * 12u * 5u);
}

}  // namespace
