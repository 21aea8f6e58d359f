// OLgzbf buffer files: round trips in every flag combination, the bytes on
// disk checked by gzip, zcat and Python's zlib, gzip files from gzip -N and
// Python headers with every optional field, line reading, truncation and
// corruption, and the temporary-file commit rule.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fsync_recorder.h"
#include "common/test_util.h"
#include "data/olgzbf.h"
#include "foundation/olblowfish.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLBlowfish;
using Orlinde::OLgzbf;
using Orlinde::OLUtils;
using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::RunPython;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

// Seeded text with many short lines: compressible but not trivially.
std::string SampleText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    const int len = static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + rng() % 26));
    out.push_back('\n');
  }
  out.resize(size);
  return out;
}

bool WriteBuffer(const std::string& path, const std::string& text, bool encrypt, bool digest,
                 const std::string& key = OLgzbf::defaultDataFileKey()) {
  OLgzbf f(key);
  if (!f.openWrite(path, encrypt, digest)) return false;
  // Uneven pieces, so several writes fill and flush the buffer.
  size_t done = 0, step = 1;
  while (done < text.size()) {
    const size_t n = std::min(step, text.size() - done);
    if (f.write(text.data() + done, static_cast<uint32_t>(n)) != static_cast<int>(n)) return false;
    done += n;
    step = step * 3 + 1;
  }
  return f.close() && !f.error();
}

// The decompressed text, or "<error>" when the reader reports a failure.
std::string ReadBuffer(const std::string& path, bool encrypt,
                       const std::string& key = OLgzbf::defaultDataFileKey()) {
  OLgzbf f(key);
  if (!f.openRead(path, encrypt, false)) return "<open failed>";
  std::string out;
  char buf[777];
  int n;
  while ((n = f.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (f.error()) return "<error>";
  return out;
}

// The file deciphered with the default key (the whole file, padding kept).
std::string Decipher(const std::string& bytes) {
  std::string plain = bytes;
  OLBlowfish cipher;
  cipher.Set_Passwd(OLgzbf::defaultDataFileKey());
  EXPECT_TRUE(cipher.Decrypt(plain.data(), static_cast<uint32_t>(plain.size())));
  return plain;
}

// Python's zlib over a gzip member followed by anything: prints the text in
// hex, then the count of bytes after the member and whether they are zero.
constexpr char kPyInflate[] = R"(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
d = zlib.decompressobj(31)
text = d.decompress(data)
assert d.eof, 'member incomplete'
rest = d.unused_data
print(text.hex())
print(len(rest), all(b == 0 for b in rest))
)";

class OLgzbfTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const std::string& name) const { return dir_.file(name); }
  TempDir dir_{"olgzbf"};
};

struct RoundTripCase {
  const char* name;
  std::string text;
};

TEST_F(OLgzbfTest, RoundTripsEveryFlagCombinationAndPeersReadTheBytes) {
  const std::vector<RoundTripCase> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"lines", "alpha\nbeta\n\ngamma"},
      {"binary", std::string("\0\x01\xff\n\x80zz", 7)},
      {"large", SampleText(200000, 7)},
  };
  for (const auto& c : cases) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool encrypt = flags & 1, digest = flags & 2;
      SCOPED_TRACE(std::string(c.name) + " encrypt=" + std::to_string(encrypt) +
                   " digest=" + std::to_string(digest));
      const std::string path = Path("f.gz");
      ASSERT_TRUE(WriteBuffer(path, c.text, encrypt, digest));
      const std::string want = digest ? c.text + OLUtils::getMD5(c.text) : c.text;
      EXPECT_EQ(ReadBuffer(path, encrypt), want);

      const std::string bytes = ReadFile(path);
      std::string member = bytes;
      if (encrypt) {
        ASSERT_EQ(bytes.size() % 8, 0u);
        member = Decipher(bytes);
      } else {
        // gzip itself accepts the file and zcat gives the text.
        EXPECT_EQ(RunCommand("gzip -t " + ShellQuote(path)).status, 0);
        const auto z = RunCommand("zcat " + ShellQuote(path));
        EXPECT_EQ(z.status, 0);
        EXPECT_EQ(z.out, want);
      }
      const std::string plainPath = Path("member");
      ASSERT_TRUE(orlinde_test::WriteFile(plainPath, member));
      const auto py = RunPython(kPyInflate, {plainPath});
      ASSERT_EQ(py.status, 0);
      const auto lines = orlinde_test::SplitLines(py.out);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], orlinde_test::Hex(want));
      // Plain: nothing after the member; enciphered: 1 to 8 zero pad bytes.
      if (encrypt) {
        const int pad = std::stoi(lines[1]);
        EXPECT_GE(pad, 1);
        EXPECT_LE(pad, 8);
        EXPECT_NE(lines[1].find("True"), std::string::npos);
      } else {
        EXPECT_EQ(lines[1], "0 True");
      }
    }
  }
}

TEST_F(OLgzbfTest, EmptyTextWithDigestIsTheDigestOfNothing) {
  ASSERT_TRUE(WriteBuffer(Path("e"), "", false, true));
  EXPECT_EQ(RunCommand("zcat " + ShellQuote(Path("e"))).out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(OLgzbfTest, MemberOfWholeBlocksGetsOneBlockOfZeroPadding) {
  // Find a text whose plain member is a multiple of 8 bytes long.
  std::string text;
  size_t memberSize = 0;
  for (int n = 1; n < 400; ++n) {
    text = SampleText(static_cast<size_t>(n) * 13, static_cast<unsigned>(n));
    ASSERT_TRUE(WriteBuffer(Path("plain"), text, false, false));
    memberSize = ReadFile(Path("plain")).size();
    if (memberSize % 8 == 0) break;
  }
  ASSERT_EQ(memberSize % 8, 0u);
  ASSERT_TRUE(WriteBuffer(Path("enc"), text, true, false));
  const std::string enc = ReadFile(Path("enc"));
  ASSERT_EQ(enc.size(), memberSize + 8);
  const std::string plain = Decipher(enc);
  EXPECT_EQ(plain.substr(0, memberSize), ReadFile(Path("plain")));
  EXPECT_EQ(plain.substr(memberSize), std::string(8, '\0'));
  EXPECT_EQ(ReadBuffer(Path("enc"), true), text);
}

TEST_F(OLgzbfTest, ZeroLengthWriteChangesNothing) {
  OLgzbf f;
  ASSERT_TRUE(f.openWrite(Path("z"), false, true));
  EXPECT_EQ(f.write("ab", 2), 2);
  EXPECT_EQ(f.write("", 0), 0);
  EXPECT_EQ(f.write("cd", 2), 2);
  ASSERT_TRUE(f.close());
  EXPECT_EQ(ReadBuffer(Path("z"), false), "abcd" + OLUtils::getMD5("abcd"));
}

TEST_F(OLgzbfTest, WrongKeyOrWrongModeFails) {
  ASSERT_TRUE(WriteBuffer(Path("k"), "secret text\n", true, false));
  EXPECT_EQ(ReadBuffer(Path("k"), true, "another key 0123"), "<error>");
  // An enciphered file read as plain has no gzip header.
  EXPECT_EQ(ReadBuffer(Path("k"), false), "<error>");
  // A key given to the writer is the one the reader needs.
  ASSERT_TRUE(WriteBuffer(Path("k2"), "x\n", true, false, "another key 0123"));
  EXPECT_EQ(ReadBuffer(Path("k2"), true, "another key 0123"), "x\n");
}

TEST_F(OLgzbfTest, GetsSplitsLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string longLine(100000, 'q');
  // Many lines of every length, straddling each buffer refill.
  const std::string many = SampleText(60000, 21);
  std::vector<std::string> manyLines;
  for (size_t start = 0;;) {
    const size_t nl = many.find('\n', start);
    manyLines.push_back(many.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::vector<Case> cases = {
      {"many lines", many, manyLines},
      {"final newline", "a\nbb\n", {"a", "bb", ""}},
      {"no final newline", "a\nbb", {"a", "bb"}},
      {"empty text", "", {""}},
      {"blank lines", "\n\n", {"", "", ""}},
      {"long line", longLine + "\nz", {longLine, "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBuffer(Path("g"), c.text, true, false));
    OLgzbf f;
    ASSERT_TRUE(f.openRead(Path("g"), true, false));
    std::vector<std::string> got;
    while (const char* line = f.gets()) got.push_back(line);
    EXPECT_FALSE(f.error());
    EXPECT_EQ(orlinde_test::ShowList(got), orlinde_test::ShowList(c.lines));
    EXPECT_EQ(f.gets(), nullptr);
  }
}

TEST_F(OLgzbfTest, ReadsGzipFilesWithNameCommentExtraAndHeaderCrc) {
  const std::string text = SampleText(5000, 3);
  ASSERT_TRUE(orlinde_test::WriteFile(Path("named.txt"), text));
  // gzip -N stores the name and time stamp (FNAME).
  ASSERT_EQ(RunCommand("gzip -N -c " + ShellQuote(Path("named.txt")) + " > " +
                       ShellQuote(Path("named.gz")))
                .status,
            0);
  EXPECT_EQ(static_cast<unsigned char>(ReadFile(Path("named.gz"))[3]) & 8, 8);
  EXPECT_EQ(ReadBuffer(Path("named.gz"), false), text);

  // Python builds headers with every optional field and the extra field at
  // its limit of what fits in the first 1024 bytes.
  constexpr char kPy[] = R"(
import sys, zlib, struct
text = open(sys.argv[1], 'rb').read()
flags, extra_len, out = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
h = bytearray(b'\x1f\x8b\x08' + bytes([flags]) + b'\0\0\0\0\0\xff')
if flags & 4: h += struct.pack('<H', extra_len) + b'E' * extra_len
if flags & 8: h += b'name.txt\0'
if flags & 16: h += b'a comment\0'
if flags & 2: h += struct.pack('<H', zlib.crc32(bytes(h)) & 0xffff)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
body = c.compress(text) + c.flush()
tail = struct.pack('<II', zlib.crc32(text), len(text) & 0xffffffff)
open(out, 'wb').write(bytes(h) + body + tail)
)";
  struct Case {
    int flags;
    int extra;
    bool ok;
  };
  // 10 + 2 + extra + 9 (name) + 10 (comment) + 2 (CRC) bytes of header.
  const int room = 1024 - 10 - 2 - 9 - 10 - 2;
  const std::vector<Case> cases = {
      {2, 0, true},  {4, 5, true},     {8, 0, true},          {16, 0, true},
      {30, 7, true}, {30, room - 1, true}, {30, room, false}, {30, 3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " extra " + std::to_string(c.extra));
    ASSERT_EQ(RunPython(kPy, {Path("named.txt"), std::to_string(c.flags), std::to_string(c.extra),
                              Path("py.gz")})
                  .status,
              0);
    // gzip agrees the file is valid.
    EXPECT_EQ(RunCommand("gzip -t " + ShellQuote(Path("py.gz"))).status, 0);
    EXPECT_EQ(ReadBuffer(Path("py.gz"), false), c.ok ? text : "<error>");
  }
}

TEST_F(OLgzbfTest, SeveralMembersDeliverOnlyTheFirst) {
  ASSERT_TRUE(WriteBuffer(Path("a"), "first\n", false, false));
  ASSERT_TRUE(WriteBuffer(Path("b"), "second\n", false, false));
  ASSERT_TRUE(orlinde_test::WriteFile(Path("ab"), ReadFile(Path("a")) + ReadFile(Path("b"))));
  EXPECT_EQ(RunCommand("zcat " + ShellQuote(Path("ab"))).out, "first\nsecond\n");
  EXPECT_EQ(ReadBuffer(Path("ab"), false), "first\n");
}

TEST_F(OLgzbfTest, TruncatedFileFailsAtEveryCutBeforeTheTrailer) {
  const std::string text = SampleText(6000, 11);
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "enciphered" : "plain");
    ASSERT_TRUE(WriteBuffer(Path("t"), text, encrypt, false));
    const std::string whole = ReadFile(Path("t"));
    // Cut points inside the header and the deflate data (the last 8 member
    // bytes are CRC and length, which the reader does not examine).
    const size_t plainMember = encrypt ? 0 : whole.size();
    const size_t limit = encrypt ? whole.size() - 16 : plainMember - 8;
    for (size_t cut = 0; cut < limit; cut += encrypt ? 8 : 1) {
      ASSERT_TRUE(orlinde_test::WriteFile(Path("cut"), whole.substr(0, cut)));
      ASSERT_EQ(ReadBuffer(Path("cut"), encrypt), "<error>") << "cut at " << cut;
    }
    // A length that is not whole cipher blocks fails too.
    if (encrypt) {
      ASSERT_TRUE(orlinde_test::WriteFile(Path("cut"), whole.substr(0, whole.size() - 3)));
      EXPECT_EQ(ReadBuffer(Path("cut"), encrypt), "<error>");
    }
  }
}

TEST_F(OLgzbfTest, CorruptDataFailsAndStaysFailed) {
  const std::string text = SampleText(20000, 5);
  ASSERT_TRUE(WriteBuffer(Path("c"), text, false, false));
  std::string bytes = ReadFile(Path("c"));
  bytes[40] = static_cast<char>(bytes[40] ^ 0x55);
  bytes[41] = static_cast<char>(bytes[41] ^ 0xAA);
  ASSERT_TRUE(orlinde_test::WriteFile(Path("c"), bytes));
  OLgzbf f;
  ASSERT_TRUE(f.openRead(Path("c"), false, false));
  char buf[4096];
  int n;
  while ((n = f.read(buf, sizeof buf)) > 0) {
  }
  EXPECT_TRUE(f.error());
  EXPECT_LT(f.status(), 0);
  // Sticky: nothing more is delivered.
  EXPECT_LE(f.read(buf, sizeof buf), 0);
  EXPECT_EQ(f.gets(), nullptr);
}

TEST_F(OLgzbfTest, SkipGzHeaderBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    uint32_t position;
    size_t crcBytes;
  };
  const std::string base("\x1f\x8b\x08\x00\0\0\0\0\0\x03", 10);
  auto withFlags = [&](unsigned char flags, const std::string& rest) {
    std::string h = base;
    h[3] = static_cast<char>(flags);
    return h + rest;
  };
  const std::vector<Case> cases = {
      {"minimal", base + "D", true, 10, 0},
      {"nothing after header", base, false, 0, 0},
      {"nine bytes", base.substr(0, 9), false, 0, 0},
      {"bad magic", "\x1f\x8c" + base.substr(2) + "D", false, 0, 0},
      {"bad method", withFlags(0, "D").replace(2, 1, "\x07"), false, 0, 0},
      {"reserved flag", withFlags(0x20, "D"), false, 0, 0},
      {"extra fits", withFlags(4, std::string("\x02\x00xyD", 5)), true, 14, 0},
      {"extra length cut", withFlags(4, std::string("\x02", 1)), false, 0, 0},
      {"extra past end", withFlags(4, std::string("\x05\x00xyD", 5)), false, 0, 0},
      {"extra ends at end", withFlags(4, std::string("\x03\x00xyD", 5)), false, 0, 0},
      {"name", withFlags(8, std::string("n\0D", 3)), true, 12, 0},
      {"name without NUL", withFlags(8, "nnn"), false, 0, 0},
      {"comment", withFlags(16, std::string("cc\0D", 4)), true, 13, 0},
      {"name and comment", withFlags(24, std::string("n\0c\0D", 5)), true, 14, 0},
      {"header crc", withFlags(2, "ccD"), true, 12, 2},
      {"header crc cut", withFlags(2, "c"), false, 0, 1},
      {"header crc missing", withFlags(2, ""), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t pos = 0;
    int status = 0;
    std::string crc;
    const bool ok = OLgzbf::skip_gz_header(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                           static_cast<uint32_t>(c.bytes.size()), pos, status, crc);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(pos, c.position);
    } else {
      EXPECT_EQ(status, -3);
    }
    EXPECT_EQ(crc.size(), c.crcBytes);
  }
}

TEST_F(OLgzbfTest, WriterCommitsOnlyOnCloseAndOnlyWithoutError) {
  const std::string path = Path("target");
  ASSERT_TRUE(WriteBuffer(path, "old\n", false, false));
  const std::string old = ReadFile(path);
  {
    OLgzbf f;
    ASSERT_TRUE(f.openWrite(path, false, false));
    ASSERT_EQ(f.write("new\n", 4), 4);
    // While the writer is open the final name shows the previous file.
    EXPECT_EQ(ReadFile(path), old);
    // The destructor commits.
  }
  EXPECT_EQ(ReadBuffer(path, false), "new\n");
  // Only the target is left: no temporary files.
  EXPECT_EQ(RunCommand("ls " + ShellQuote(dir_.path())).out, "target\n");

  // A rename that fails (the target is a directory) flags the error, keeps
  // the directory and removes the temporary file.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_TRUE(orlinde_test::WriteFile(Path("dir/keep"), "k"));
  OLgzbf g;
  ASSERT_TRUE(g.openWrite(Path("dir"), false, false));
  ASSERT_EQ(g.write("x", 1), 1);
  EXPECT_FALSE(g.close());
  EXPECT_TRUE(g.error());
  EXPECT_EQ(ReadFile(Path("dir/keep")), "k");
  EXPECT_EQ(RunCommand("ls " + ShellQuote(dir_.path())).out, "dir\ntarget\n");
}

TEST_F(OLgzbfTest, CommitSyncsTheDataBeforeTheRenameAndTheDirectoryAfter) {
  const std::string path = Path("synced");
  ASSERT_TRUE(WriteBuffer(path, "old\n", false, false));
  orlinde_test::TakeFsyncs();
  ASSERT_TRUE(WriteBuffer(path, "new\n", false, false));
  const auto synced = orlinde_test::TakeFsyncs();
  ASSERT_EQ(synced.size(), 2u) << orlinde_test::ShowList(synced);
  EXPECT_EQ(synced[0].size(), path.size() + 6) << "got " << synced[0];
  EXPECT_EQ(synced[0].compare(0, path.size(), path), 0)
      << "got " << synced[0] << ", want the temporary name";
  EXPECT_EQ(synced[1], dir_.path());
  EXPECT_EQ(ReadBuffer(path, false), "new\n");
}

TEST_F(OLgzbfTest, WriteFailureLeavesTargetAsItWas) {
  const std::string path = Path("full");
  ASSERT_TRUE(WriteBuffer(path, "previous\n", true, true));
  const std::string before = ReadFile(path);
  const std::string big = SampleText(300000, 9);
  // In a child whose files may not grow past 4000 bytes: a write, the final
  // flush or the close fails, and the target must stay as it was.
  for (int writeUpTo : {1000, 4000, 5000}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {4000, 4000};
      setrlimit(RLIMIT_FSIZE, &rl);
      OLgzbf f;
      if (!f.openWrite(path, true, true)) _exit(10);
      f.write(big.data(), static_cast<uint32_t>(writeUpTo * 10));
      const bool committed = f.close();
      _exit(committed || !f.error() ? 11 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "write of " << writeUpTo * 10;
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(RunCommand("ls " + ShellQuote(dir_.path())).out, "full\n");
  }
}

TEST_F(OLgzbfTest, StringHelpers) {
  std::string text = "stale";
  EXPECT_FALSE(OLgzbf::toString(text, Path("missing")));
  EXPECT_EQ(text, "");
  const std::string big = SampleText(70000, 1);
  ASSERT_TRUE(OLgzbf::fromString(big, Path("s.gz")));
  EXPECT_EQ(RunCommand("zcat " + ShellQuote(Path("s.gz"))).out, big);
  ASSERT_TRUE(OLgzbf::toString(text, Path("s.gz")));
  EXPECT_EQ(text, big);
}

TEST_F(OLgzbfTest, OpenFailures) {
  OLgzbf r;
  EXPECT_FALSE(r.openRead(Path("missing"), false, false));
  EXPECT_EQ(r.read(nullptr, 0), 0);
  OLgzbf w;
  EXPECT_FALSE(w.openWrite(Path("no/such/dir/file"), false, false));
  EXPECT_TRUE(w.error());
  EXPECT_EQ(w.write("x", 1), w.status());
  EXPECT_TRUE(w.close() == false || w.error());
  // One file per object: a second open is refused while one is open.
  OLgzbf twice;
  ASSERT_TRUE(twice.openWrite(Path("once"), false, false));
  EXPECT_FALSE(twice.openWrite(Path("again"), false, false));
  EXPECT_EQ(twice.write(nullptr, 3), -1);
  EXPECT_FALSE(twice.error());
  EXPECT_TRUE(twice.close());
  EXPECT_EQ(RunCommand("zcat " + ShellQuote(Path("once"))).out, "");
}

}  // namespace
