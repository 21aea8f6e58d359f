// Differential test of the MIME decoder against Python's email package on
// the corpus of tests/data/mime (made by tests/tools/gen_mime_corpus.py):
// every header field and every leaf body of every message must decode to the
// same UTF-8 text, and every chunking of the input (1 to 4096 bytes) and of
// the output must give byte-identical results.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecoderEnv;
using decoder_test::DriveResult;
using decoder_test::MimeDriver;
using orlinde_test::Hex;
using orlinde_test::ReadFile;

// Header values are compared with folding ignored: a run of whitespace becomes one space, and
// whitespace at either end disappears, so " a\r\n\tb " gives "a b". The space is held back until
// another character follows, which is why nothing trails.
std::string NormHeader(const std::string &v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Line ends and closing newlines do not count in the comparison: "a\r\nb\n\n" becomes "a\nb". A CR
// without a following LF is kept, so a stray one still shows up as a difference.
std::string NormBody(std::string b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
    out.push_back(b[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The decoder's output in the format of the .expected files.
std::string Render(const DriveResult &r) {
  std::string out;
  for (const auto &e : r.entities) {
    // The driver opens a new entity at each boundary, so one that received neither fields nor a
    // body is dropped here.
    if (e.fields.empty() && !e.has_body) continue;
    out += "E\n";
    for (const auto &f : e.fields) out += "F " + Hex(f.first) + " " + Hex(NormHeader(f.second)) + "\n";
    if (e.has_body) out += "B " + Hex(NormBody(e.body)) + "\n";
  }
  return out;
}


std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  std::string dir = std::string(ORLINDE_TEST_DATA) + "/mime";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *ent = readdir(d)) {
      std::string n = ent->d_name;
      // The length test keeps the subtraction from wrapping around and leaves out a file named
      // just ".eml".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting keeps the seeds and random damage below tied to the same
  // files on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// First differing line of two renderings, for readable failures.
std::string FirstDiff(const std::string &got, const std::string &want) {
  std::istringstream g(got), w(want);
  std::string lg, lw;
  for (int line = 1;; ++line) {
    bool eg = !std::getline(g, lg), ew = !std::getline(w, lw);
    if (eg && ew) return "identical";
    if (lg != lw || eg != ew)
      return "line " + std::to_string(line) + ": got \"" + (eg ? "<end>" : lg.substr(0, 160)) +
             "\", want \"" + (ew ? "<end>" : lw.substr(0, 160)) + "\"";
  }
}

TEST(DecoderCorpusTest, MatchesPythonEmailPackage) {
  auto files = CorpusFiles();
  // A missing or partial corpus fails here instead of passing with little or nothing compared.
  ASSERT_GE(files.size(), 20u) << "corpus missing: run tests/tools/gen_mime_corpus.py";
  for (const auto &path : files) {
    SCOPED_TRACE(path);
    std::string msg = ReadFile(path);
    std::string want = ReadFile(path.substr(0, path.size() - 4) + ".expected");
    DecoderEnv env;
    env.Start();
    DriveResult r = MimeDriver(env).Run(msg, {});
    // Running out of input or reaching the size limit leaves stuck at 0; other unexpected codes
    // are stored there.
    ASSERT_EQ(r.stuck, 0) << "driver stopped on code " << r.stuck;
    std::string got = Render(r);
    EXPECT_EQ(got, want) << FirstDiff(got, want);
  }
}

TEST(DecoderCorpusTest, AnyChunkingGivesIdenticalOutput) {
  auto files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  unsigned seed = 1;
  for (const auto &path : files) {
    SCOPED_TRACE(path);
    std::string msg = ReadFile(path);
    DecoderEnv env;
    env.Start();
    // The reference is the raw text, without the normalising used against Python, so even a
    // whitespace change counts.
    const std::string whole = decoder_test::RawText(MimeDriver(env).Run(msg, {}));
    struct Variant {
      std::vector<size_t> chunks;
      unsigned out_size;
    };
    // Single bytes, then random sizes up to 4096, 16 and 300, the last with an 8-byte output
    // buffer. The driver cycles through each list until the message is used up.
    std::vector<Variant> variants = {
        {{1}, 1022},
        {decoder_test::RandomChunks(seed++, 64), 1022},
        {decoder_test::RandomChunks(seed++, 64, 16), 1022},
        {decoder_test::RandomChunks(seed++, 64, 300), 8},
    };
    for (const auto &v : variants) {
      // The decoder is shared by all variants, so each run needs a fresh message start.
      env.Start();
      DriveResult r = MimeDriver(env, v.out_size).Run(msg, v.chunks);
      ASSERT_EQ(r.stuck, 0);
      std::string got = decoder_test::RawText(r);
      EXPECT_EQ(got, whole) << "first chunk " << v.chunks[0] << ", output size " << v.out_size
                            << ": " << FirstDiff(got, whole);
    }
  }
}

// Truncated and damaged messages: the decoder ends every run with a normal
// code, and splitting the input still does not change the output.
TEST(DecoderCorpusTest, TruncatedAndDamagedInput) {
  auto files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  std::mt19937 gen(99);
  const char kNoise[] = {'-', '=', '?', '\n', '\r', ' ', '_', 'Q', '\xff'};
  for (const auto &path : files) {
    SCOPED_TRACE(path);
    const std::string orig = ReadFile(path);
    for (int round = 0; round < 8; ++round) {
      // The cut length is 0 to size - 1, so at least the last byte is lost and the message may be
      // empty.
      std::string msg = orig.substr(0, gen() % orig.size());
      // Even rounds only truncate; odd rounds also overwrite up to 20 bytes, keeping the length.
      if (round % 2 == 1) {
        for (int k = 0; k < 20 && !msg.empty(); ++k) msg[gen() % msg.size()] = kNoise[gen() % sizeof kNoise];
      }
      DecoderEnv env;
      env.Start();
      DriveResult whole = MimeDriver(env).Run(msg, {});
      ASSERT_EQ(whole.stuck, 0) << "round " << round;
      env.Start();
      DriveResult split = MimeDriver(env).Run(msg, decoder_test::RandomChunks(gen(), 32, 200));
      ASSERT_EQ(split.stuck, 0) << "round " << round;
      EXPECT_EQ(decoder_test::RawText(split), decoder_test::RawText(whole)) << "round " << round;
    }
  }
}

}  // namespace
