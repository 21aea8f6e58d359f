// The shared test helpers: hex against Python's bytes.hex/fromhex, command
// running (exit status, binary output, standard input, argument quoting),
// numbered names, the self-removing temporary directory and whole-file reads
// and writes.
#include "common/test_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using orlinde_test::CommandResult;
using orlinde_test::Hex;
using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::RunPython;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::TryReadFile;
using orlinde_test::Unhex;
using orlinde_test::WriteFile;

// Every group of helpers gets its own test, judged against literal tables or, for hex, against a
// separate Python process. AllBytes supplies all 256 byte values, so a helper that stops at NUL or
// sign-extends bytes above 0x7f would show. The tests share no state: those that touch the disk
// make their own TempDir. Where a helper is meant to report a test failure itself,
// EXPECT_NONFATAL_FAILURE catches that report and turns it into the expected outcome.
std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(TestUtilHex, MatchesPython) {
  const auto peer = RunPython(
      "import sys\n"
      "data = bytes(range(256))\n"
      "print(data.hex())\n"
      "sys.stdout.flush()\n"  // text layer first: stdout may be block-buffered
      "sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))\n",
      {Hex(AllBytes()).substr(0, 20) + "FFaB"});
  ASSERT_EQ(peer.status, 0);
  // Hex digits contain no newline, so the first one ends the printed text; everything after it is
  // raw bytes and may hold any value.
  const size_t nl = peer.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << peer.out;
  EXPECT_EQ(Hex(AllBytes()), peer.out.substr(0, nl));
  EXPECT_EQ(Unhex(peer.out.substr(0, nl)), AllBytes());
  // Twenty digits cover the bytes 00 to 09, and FFaB adds ff and ab, so both sides hold 12 bytes.
  EXPECT_EQ(Unhex(Hex(AllBytes()).substr(0, 20) + "FFaB"), peer.out.substr(nl + 1))
      << "upper and mixed case digits";
  const unsigned char raw[] = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(Hex(raw, sizeof raw), "007f80ff");
  EXPECT_EQ(Hex(raw, 0), "");
}

TEST(TestUtilHex, BadHexIsAFailure) {
  std::string got;
  // The assignment inside the macro keeps the partial result: the complete pair ab is decoded and
  // the lone c is dropped.
  EXPECT_NONFATAL_FAILURE(got = Unhex("abc"), "odd-length hex");
  EXPECT_EQ(got, "\xab");
  // The offset counts characters of the hex text, not decoded bytes. Decoding stops at zz, so the
  // valid 02 behind it is not returned.
  EXPECT_NONFATAL_FAILURE(got = Unhex("01zz02"), "bad hex at offset 2");
  EXPECT_EQ(got, std::string(1, '\x01'));
  // The offset is that of the pair's first digit, 0, although the space sits at index 1.
  EXPECT_NONFATAL_FAILURE(got = Unhex("0 "), "bad hex at offset 0");
  EXPECT_EQ(got, "");
}

TEST(TestUtilLines, SplitJoinAndShow) {
  // A newline ends a line and does not open another, so "a" and "a\n" split alike, while "\n" is
  // one empty line and "" is none. A carriage return stays part of its line.
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\n", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.want) << "text \"" << c.text << "\"";
    // Only text that ends in a newline can be rebuilt, since the split forgets whether the last
    // one was there. The empty check comes first because back() on an empty string is undefined.
    if (!c.want.empty() && std::string(c.text).back() == '\n') {
      EXPECT_EQ(orlinde_test::JoinLines(c.want), c.text);
    }
  }
  EXPECT_EQ(orlinde_test::ShowList({}), "[]");
  EXPECT_EQ(orlinde_test::ShowList({"a", "", "b"}), "[a||b]");
}

TEST(TestUtilText, Numbered) {
  // The last number is the largest 64-bit unsigned value; passing through a signed type would turn
  // it into -1.
  const struct {
    const char* prefix;
    unsigned long long n;
    const char* want;
  } cases[] = {
      {"w", 0, "w0"},
      {"", 7, "7"},
      {"length ", 1024, "length 1024"},
      {"d", 18446744073709551615ULL, "d18446744073709551615"},
  };
  for (const auto& c : cases) {
    const std::string got = orlinde_test::Numbered(c.prefix, c.n);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(TestUtilCommand, StatusOutputAndInput) {
  // A shell killed by a signal has no exit status and is reported as -1. The NUL case gives its
  // length of 3 explicitly, because a plain literal would end after the a.
  const struct {
    const char* cmd;
    const char* stdin_text;
    int status;
    std::string out;
  } cases[] = {
      {"true", "", 0, ""},
      {"exit 3", "", 3, ""},
      {"printf 'a\\000b'", "", 0, std::string("a\0b", 3)},
      {"cat", "", 0, ""},  // no input reads as /dev/null, never the terminal
      {"cat; exit 7", "x\n", 7, "x\n"},
      {"echo one | tr o O", "", 0, "One\n"},
      {"cat < /dev/null  # inner redirect wins", "ignored", 0, ""},
      {"kill -9 $$", "", -1, ""},
  };
  for (const auto& c : cases) {
    const CommandResult r = RunCommand(c.cmd, c.stdin_text);
    EXPECT_EQ(r.status, c.status) << c.cmd << ": got " << r.status << ", want " << c.status;
    EXPECT_EQ(r.out, c.out) << c.cmd;
  }
  const CommandResult words =
      RunCommand(orlinde_test::ShellCommand({"printf", "%s|", "two words", "it's", "", "$HOME"}));
  EXPECT_EQ(words.status, 0);
  EXPECT_EQ(words.out, "two words|it's||$HOME|") << "each word passed as it stands";
  // cat writes while it still reads, so a helper that piped in all the input before draining the
  // output could block on both sides.
  const std::string big(200000, 'z');
  const CommandResult r = RunCommand("cat", big);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), big.size()) << "output longer than a pipe buffer";
}

TEST(TestUtilCommand, PythonArgumentsAndInput) {
  const std::vector<std::string> args = {"two words", "it's", "$HOME", "", "a\"b\\"};
  const auto r = RunPython(
      "import sys\n"
      "for a in sys.argv[1:]: print(repr(a))\n"
      "print(sys.stdin.read().upper())\n"
      "sys.exit(5)\n",
      args, "stdin text");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(SplitLines(r.out),
            (std::vector<std::string>{"'two words'", "\"it's\"", "'$HOME'", "''", "'a\"b\\\\'",
                                      "STDIN TEXT"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(orlinde_test::PeerScript("tld_peer.py")));
}

TEST(TestUtilFiles, TempDirIsPrivateAndRemovedWithItsContents) {
  // Made with the same prefix as the inner directory and outliving it, so it can show both that
  // names differ and that cleanup stays inside its own tree.
  TempDir other("test_util");
  ASSERT_TRUE(WriteFile(other.file("outside"), "keep"));
  std::string path;
  {
    TempDir dir("test_util");
    ASSERT_FALSE(dir.path().empty());
    path = dir.path();
    EXPECT_NE(path, other.path());
    EXPECT_EQ(path.rfind("/tmp/test_util.", 0), 0u) << path;
    EXPECT_EQ(dir.file("a"), path + "/a");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("d/e")));
    ASSERT_TRUE(WriteFile(dir.file("d/e/f"), "x"));
    std::filesystem::create_directory_symlink(other.path(), dir.file("d/link"));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed at the end of its scope";
  EXPECT_EQ(TryReadFile(other.file("outside")), "keep") << "a link inside is removed, not followed";
}

TEST(TestUtilFiles, ReadAndWrite) {
  TempDir dir("test_util");
  const std::string data("bin\0ary\xff", 8);
  ASSERT_TRUE(WriteFile(dir.file("f"), data));
  EXPECT_EQ(ReadFile(dir.file("f")), data);
  // The second write is shorter on purpose: without truncation the tail of the first would remain.
  ASSERT_TRUE(WriteFile(dir.file("f"), "s"));
  EXPECT_EQ(TryReadFile(dir.file("f")), "s") << "a write replaces the whole file";
  ASSERT_TRUE(WriteFile(dir.file("empty"), ""));
  EXPECT_EQ(TryReadFile(dir.file("empty")), "");

  EXPECT_EQ(TryReadFile(dir.file("missing")), std::nullopt);
  // ReadFile gives "" for a missing file as well as an empty one; callers that must tell them
  // apart need TryReadFile.
  EXPECT_EQ(ReadFile(dir.file("missing")), "");
  EXPECT_EQ(TryReadFile(dir.path()), std::nullopt) << "a directory is not a file";
  // Starts as true so that the final check proves the helper returned false.
  bool wrote = true;
  EXPECT_NONFATAL_FAILURE(wrote = WriteFile(dir.file("no/dir"), "x"), "cannot create");
  EXPECT_FALSE(wrote);
}

}  // namespace
