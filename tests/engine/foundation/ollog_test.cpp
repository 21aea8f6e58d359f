/*
 * Drives OLLog against a temporary directory and reads the written files back. A test sets a
 * target with setFilename(), writes through log(), then compares the return value with what is on
 * disk or on a captured stream. Tests that look at single fields pass a line through parse_line(),
 * which refuses anything but the exact line form; the others count lines or search the text. The
 * cases cover level filtering, reopening for each line, targets that must be refused, escaping of
 * arguments, the standard streams, open() and close(), and two threads sharing one object.
 */
#include "foundation/ollog.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"

namespace Orlinde {
namespace {

// One written line, split into its fields: the ctime text without its line
// feed, a blank, the thread id as "%p", a blank, then the message.
struct Line {
  std::string time;
  std::string thread;
  std::string message;
};

// A plain range check: a char with a negative value is just not a digit, where std::isdigit would
// first need a cast to unsigned char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `s` has the 24-character ctime form "Www Mmm dd hh:mm:ss yyyy"
// (day of month blank-padded).
bool is_ctime_text(const std::string& s) {
  static const std::string kDays = "Sun Mon Tue Wed Thu Fri Sat ";
  static const std::string kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  if (s.size() != 24) return false;
  // Names sit in cells of four characters, blank included, so a hit counts only at a multiple of
  // 4. The text "un M" is found at position 1 and refused by the remainder test.
  const size_t day = kDays.find(s.substr(0, 4));
  const size_t month = kMonths.find(s.substr(4, 4));
  if (day == std::string::npos || day % 4 != 0) return false;
  if (month == std::string::npos || month % 4 != 0) return false;
  // Positions of digits and fixed characters after "Www Mmm ".
  const char* shape = "_d ddXddXdd dddd";
  // shape[i] describes s[8 + i], so the 16 entries end at s[23], the last character. In "Mon Jan
  // 1 00:00:00 2024" the blank at s[8] passes as '_' and the '1' at s[9] as 'd'. Blanks in shape
  // fall to the default case and must match literally.
  for (size_t i = 0; i < 16; ++i) {
    const char c = s[8 + i];
    switch (shape[i]) {
      case 'd':
        if (!is_digit(c)) return false;
        break;
      case '_':
        if (c != ' ' && !is_digit(c)) return false;
        break;
      case 'X':
        if (c != ':') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// Splits `text` (one line without its line feed) into its fields; false when
// it does not have the line form.
bool parse_line(const std::string& text, Line& out) {
  // The shortest line is the time, a blank, an id such as "0x1" and a blank, with an empty
  // message. Testing this first keeps text[24] and compare(25, ...) inside the string.
  if (text.size() < 24 + 1 + 3 + 1) return false;
  const std::string time = text.substr(0, 24);
  if (!is_ctime_text(time) || text[24] != ' ') return false;
  if (text.compare(25, 2, "0x") != 0) return false;
  size_t end = 27;
  while (end < text.size() &&
         (is_digit(text[end]) || (text[end] >= 'a' && text[end] <= 'f'))) {
    ++end;
  }
  // end == 27 means no hex digit followed "0x". Since text[end] must be a blank, end + 1 is at
  // most text.size(), so the substr for an empty message stays valid.
  if (end == 27 || end >= text.size() || text[end] != ' ') return false;
  // The fields are assigned only once the whole line has passed, so a false return leaves `out` as
  // it was.
  out.time = time;
  out.thread = text.substr(25, end - 25);
  out.message = text.substr(end + 1);
  return true;
}

// Formats the id of the calling thread, so the result matches a log line only when called on the
// thread that wrote it.
std::string self_id() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(pthread_self()));
  return buf;
}

class OLLogTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body. With an empty dir_ the paths built
  // below would start at the root directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string read(const std::string& name) {
    return orlinde_test::ReadFile(tmp_.file(name));
  }
  bool exists(const std::string& name) {
    struct stat st;
    return stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  std::vector<std::string> lines(const std::string& name) {
    return orlinde_test::SplitLines(read(name));
  }
  orlinde_test::TempDir tmp_{"ollog_test"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(OLLogTest, LevelFilter) {
  struct Case {
    int verbosity;
    int level;
    bool written;
  };
  // A line is written when level <= verbosity, negative values included: level -3 passes at 5,
  // level 0 does not at -1.
  const Case cases[] = {
      {0, 0, true}, {0, 1, false}, {5, 5, true},  {5, 6, false},
      {5, 1, true}, {20, 20, true}, {-1, 0, false}, {5, -3, true},
  };
  OLLog log;
  ASSERT_TRUE(log.setFilename(dir_, "filter.log"));
  int expected_lines = 0;
  for (const auto& c : cases) {
    log.verbosity = c.verbosity;
    const int n = log.log(c.level, "v%d l%d\n", c.verbosity, c.level);
    // The 4 counts 'v', the blank, 'l' and the line feed. For verbosity 5 and level -3 the message
    // is "v5 l-3\n", 1 + 2 + 4 = 7; the time and thread fields are not part of the returned count.
    const int want = c.written ? static_cast<int>(
                                     std::to_string(c.verbosity).size() +
                                     std::to_string(c.level).size() + 4)
                               : 0;
    EXPECT_EQ(n, want) << "verbosity " << c.verbosity << ", level " << c.level
                       << ": got " << n << ", want " << want;
    expected_lines += c.written;
  }
  EXPECT_EQ(static_cast<int>(lines("filter.log").size()), expected_lines);
}

TEST_F(OLLogTest, LineFormat) {
  OLLog log;
  log.verbosity = 5;
  log.setFilename(dir_, "fmt.log");
  // The clock may tick during the call, so the time is taken on both sides and either text is
  // accepted.
  const time_t before = time(nullptr);
  ASSERT_EQ(log.log(3, "hello %s %d\n", "world", 42), 15);
  const time_t after = time(nullptr);
  const auto got = lines("fmt.log");
  ASSERT_EQ(got.size(), 1u);
  Line m;
  ASSERT_TRUE(parse_line(got[0], m)) << got[0];
  char t1[32], t2[32];
  ctime_r(&before, t1);
  ctime_r(&after, t2);
  // ctime_r ends its text with a line feed at index 24; cutting there gives the form parse_line()
  // stores.
  t1[24] = t2[24] = '\0';
  EXPECT_TRUE(m.time == t1 || m.time == t2) << "time text " << m.time;
  EXPECT_EQ(m.thread, self_id());
  EXPECT_EQ(m.message, "hello world 42");
  EXPECT_FALSE(parse_line(" " + got[0], m)) << "the line check must be strict";
  EXPECT_FALSE(parse_line(got[0].substr(0, 25) + "(nil) x", m));
  EXPECT_EQ(read("fmt.log").back(), '\n');
}

TEST_F(OLLogTest, NoFileNameWritesNothing) {
  OLLog log;
  EXPECT_EQ(log.getDirname(), "");
  EXPECT_EQ(log.getFilename(), "");
  // log() reports a failed open with the same 0 as a filtered level. Later tests write at level 0
  // with the default verbosity, so the 0 here comes from the target.
  EXPECT_EQ(log.log(0, "dropped\n"), 0) << "target \"/\" cannot be opened";
  log.setFilename(dir_ + "/missing_dir", "x.log");
  EXPECT_EQ(log.log(0, "dropped\n"), 0);
  log.setFilename(dir_, "");
  EXPECT_EQ(log.log(0, "dropped\n"), 0) << "path names the directory";
}

TEST_F(OLLogTest, FileIsOpenedPerLine) {
  OLLog log;
  log.setFilename(dir_, "rot.log");
  EXPECT_EQ(log.getDirname(), dir_);
  EXPECT_EQ(log.getFilename(), "rot.log");
  ASSERT_GT(log.log(0, "one\n"), 0);
  // A stream kept open across calls would follow the renamed file, and "two" would end up in
  // rot.1.
  ASSERT_EQ(rename((dir_ + "/rot.log").c_str(), (dir_ + "/rot.1").c_str()), 0);
  ASSERT_GT(log.log(0, "two\n"), 0);
  ASSERT_GT(log.log(0, "three\n"), 0);
  EXPECT_EQ(lines("rot.1").size(), 1u);
  const auto now = lines("rot.log");
  ASSERT_EQ(now.size(), 2u) << "rotated file is created again";
  EXPECT_NE(now[1].find(" three"), std::string::npos);

  log.setFilename(dir_, "next.log");
  ASSERT_GT(log.log(0, "four\n"), 0);
  EXPECT_EQ(lines("next.log").size(), 1u) << "the next line uses the new target";
  EXPECT_EQ(lines("rot.log").size(), 2u);
}

TEST_F(OLLogTest, LinkAtTheNameIsNotFollowed) {
  const std::string target = dir_ + "/target.txt";
  ASSERT_TRUE(orlinde_test::WriteFile(target, "kept\n"));
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/planted.log").c_str()), 0);
  OLLog log;
  log.setFilename(dir_, "planted.log");
  EXPECT_EQ(log.log(0, "through the link\n"), 0);
  EXPECT_EQ(read("target.txt"), "kept\n");

  // A link planted where a written log file stood (after a rotation).
  log.setFilename(dir_, "swap.log");
  // The first write succeeds, so this part shows that the check is made again on the next call and
  // not remembered for the name.
  ASSERT_GT(log.log(0, "first\n"), 0);
  ASSERT_EQ(unlink((dir_ + "/swap.log").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/swap.log").c_str()), 0);
  EXPECT_EQ(log.log(0, "second\n"), 0);
  EXPECT_EQ(read("target.txt"), "kept\n");

  // Neither is a named pipe written (nor waited for).
  ASSERT_EQ(mkfifo((dir_ + "/fifo.log").c_str(), 0600), 0);
  log.setFilename(dir_, "fifo.log");
  EXPECT_EQ(log.log(0, "to a pipe\n"), 0);
}

TEST_F(OLLogTest, ControlBytesOfArgumentsAreEscaped) {
  struct Case {
    const char* name;
    const char* format;
    std::string arg;
    std::string want;  // the message as written, line feed excluded
  };
  const Case cases[] = {
      {"forged line", "envelope :%s:\n", "HELO x\r\nMon Jan  1 00:00:00 2024 0x1 forged",
       "envelope :HELO x\\r\\nMon Jan  1 00:00:00 2024 0x1 forged:"},
      {"escape and delete", "v=%s\n", std::string("a\x1b[2Jb\x7f\x01", 8), "v=a\\x1b[2Jb\\x7f\\x01"},
      {"tab kept", "%s\n", "a\tb", "a\tb"},
      {"no conversion", "plain text\n", "", "plain text"},
  };
  OLLog log;
  for (const Case& c : cases) {
    // A separate file for each case keeps the one-line count below meaningful.
    log.setFilename(dir_, std::string(c.name) + ".log");
    const int n = log.log(0, c.format, c.arg.c_str());
    const auto got = lines(std::string(c.name) + ".log");
    ASSERT_EQ(got.size(), 1u) << c.name << ": one entry must stay one line";
    Line m;
    ASSERT_TRUE(parse_line(got[0], m)) << c.name << ": " << got[0];
    EXPECT_EQ(m.message, c.want) << c.name;
    // The return value counts the message after escaping. For "escape and delete" that is 19
    // characters and the line feed, 20, where the unescaped message would give 11.
    EXPECT_EQ(n, static_cast<int>(c.want.size()) + 1) << c.name;
  }
  // The format's own leading and trailing line feeds stay line feeds.
  log.setFilename(dir_, "own.log");
  // The leading line feed ends the first line right after its prefix, so own[0] has an empty
  // message and own[1] carries no time or thread id. The line feed inside the argument is escaped.
  ASSERT_GT(log.log(0, "\n%u dump :%s:\n", 7u, "x\ny"), 0);
  const auto own = lines("own.log");
  ASSERT_EQ(own.size(), 2u);
  Line m;
  ASSERT_TRUE(parse_line(own[0], m));
  EXPECT_EQ(m.message, "");
  EXPECT_EQ(own[1], "7 dump :x\\ny:");
}

TEST_F(OLLogTest, StandardStreams) {
  OLLog log;
  // The names "stderr" and "stdout" select the streams even though a directory is given.
  log.setFilename(dir_, "stderr");
  testing::internal::CaptureStderr();
  const int n = log.log(0, "to stderr\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 10);
  Line m;
  // Needed before the substr below: size() - 1 would wrap around on an empty string.
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(parse_line(err.substr(0, err.size() - 1), m)) << err;
  EXPECT_EQ(m.message, "to stderr");
  EXPECT_NE(err.find(" to stderr\n"), std::string::npos);
  EXPECT_FALSE(exists("stderr")) << "no file named stderr";

  log.setFilename(dir_, "stdout");
  testing::internal::CaptureStdout();
  EXPECT_EQ(log.log(0, "to stdout\n"), 10);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" to stdout\n"), std::string::npos);
  EXPECT_FALSE(exists("stdout"));
}

TEST_F(OLLogTest, OpenHoldsStreamButLogUsesStoredName) {
  OLLog log;
  log.setFilename(dir_, "stored.log");
  EXPECT_EQ(log.getFp(), nullptr);
  ASSERT_TRUE(log.open(dir_, "held.log"));
  ASSERT_NE(log.getFp(), nullptr);
  EXPECT_EQ(log.getFilename(), "stored.log") << "open changes no name";
  ASSERT_GT(log.log(0, "line\n"), 0);
  EXPECT_EQ(lines("stored.log").size(), 1u);
  EXPECT_EQ(read("held.log"), "");

  ASSERT_TRUE(log.open(dir_, "stdout"));
  EXPECT_EQ(log.getFp(), stdout);
  ASSERT_TRUE(log.close());
  EXPECT_EQ(log.getFp(), nullptr);
  EXPECT_NE(fileno(stdout), -1) << "close must not close stdout";
  // open() returns true even though nothing could be opened; only getFp() shows the failure.
  // close() also succeeds with no stream held.
  ASSERT_TRUE(log.open(dir_ + "/missing", "x"));
  EXPECT_EQ(log.getFp(), nullptr);
  EXPECT_TRUE(log.close());
}

TEST_F(OLLogTest, ConcurrentLinesNeverInterleave) {
  OLLog log;
  log.verbosity = 1;
  log.setFilename(dir_, "mt.log");
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  constexpr int kLines = 1000;
  // The target and verbosity are set before the threads start, so log() is the only call made
  // concurrently on the shared object.
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < kLines; ++i) log.log(1, "%s %d\n", text.c_str(), i);
  };
  std::thread ta(writer, a);
  std::thread tb(writer, b);
  ta.join();
  tb.join();
  const auto got = lines("mt.log");
  ASSERT_EQ(got.size(), 2u * kLines);
  int count_a = 0;
  int count_b = 0;
  for (const auto& l : got) {
    Line m;
    ASSERT_TRUE(parse_line(l, m)) << "malformed line: " << l;
    const std::string& msg = m.message;
    // The first 301 characters must be one thread's text and its blank, so a piece of the other
    // thread's line within them fails both comparisons.
    const bool is_a = msg.compare(0, a.size() + 1, a + " ") == 0;
    const bool is_b = msg.compare(0, b.size() + 1, b + " ") == 0;
    ASSERT_TRUE(is_a || is_b) << "interleaved line: " << l;
    count_a += is_a;
    count_b += is_b;
  }
  EXPECT_EQ(count_a, kLines);
  EXPECT_EQ(count_b, kLines);
}

}  // namespace
}  // namespace Orlinde
