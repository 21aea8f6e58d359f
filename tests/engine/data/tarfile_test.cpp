// tarFile and tarHeader: GNU tar archives in ustar, gnu and posix formats
// extract exactly as `tar -x` does (diff -r); hostile archives made with
// Python's tarfile write nothing outside the folder; hand-built headers pin
// the checksum rules, name limits, skipping and refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/tarfile.h"
#include "data/tarheader.h"
#include "foundation/ollog.h"

namespace {

using Orlinde::OLLog;
using Orlinde::tarFile;
using Orlinde::tarHeader;
using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::RunPython;
using orlinde_test::ShellCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

// Selects the checksum stored by Header: bytes summed as unsigned, as signed, a plain zero, or the
// unsigned sum plus one.
enum class Sum { kUnsigned, kSigned, kZero, kWrong };

// One ustar header block.
std::string Header(const std::string& name, uint64_t size, char type, Sum sum = Sum::kUnsigned,
                   const std::string& linkname = "") {
  // Starting from NULs terminates the shorter fields without further work.
  std::string b(512, '\0');
  // A name of exactly 100 bytes fills the field and leaves no NUL after it, which the layout test
  // relies on.
  std::memcpy(&b[0], name.data(), std::min<size_t>(100, name.size()));
  std::memcpy(&b[100], "0000644", 7);
  std::memcpy(&b[108], "0000000", 7);
  std::memcpy(&b[116], "0000000", 7);
  char num[16];
  // The size is eleven octal digits: 42 is written as 00000000052.
  std::snprintf(num, sizeof num, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(&b[124], num, 11);
  std::memcpy(&b[136], "14566272000", 11);
  b[156] = type;
  std::memcpy(&b[157], linkname.data(), std::min<size_t>(100, linkname.size()));
  // The literal is split so that the NUL escape does not absorb the zeros of the version that
  // follow it.
  std::memcpy(&b[257], "ustar\0" "00", 8);
  // The sum is defined with the checksum field itself read as blanks, so they must be in place
  // before the loop runs.
  std::memset(&b[148], ' ', 8);
  long long u = 0, s = 0;
  for (unsigned char c : b) {
    u += c;
    // The two sums differ only for bytes above 0x7f: 0xc3 adds 195 to one and -61 to the other.
    s += static_cast<signed char>(c);
  }
  long long value = sum == Sum::kUnsigned ? u : sum == Sum::kSigned ? s : sum == Sum::kZero ? 0 : u + 1;
  std::snprintf(num, sizeof num, "%06llo", value);
  std::memcpy(&b[148], num, 6);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

std::string Padded(const std::string& data) {
  std::string out = data;
  // Rounds up to whole 512-byte blocks: 3 bytes become 512, 512 stay 512 and empty data adds no
  // block.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string Entry(const std::string& name, const std::string& data, Sum sum = Sum::kUnsigned) {
  return Header(name, data.size(), '0', sum) + Padded(data);
}

// Two blocks of zeros, the usual end mark of a tar archive.
const std::string kEnd(1024, '\0');

std::string ShowNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return orlinde_test::ShowList(names);
}

class TarFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const std::string& name) const { return dir_.file(name); }

  // Extracts `archive` into `folder` (with its trailing "/"); the result.
  bool Extract(const std::string& archive, const std::string& folder) {
    // Each extraction uses its own reader, so no position or open archive carries over. A refused
    // open is reported the same way as a failed extract.
    tarFile t;
    if (!t.open(archive, Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_POSIX, log_)) return false;
    return t.extract(folder, log_);
  }
  // The name matters because open looks at its ending. The target is the same "out" folder for
  // each call, so a second call in one test adds to what the first one left.
  bool ExtractBytes(const std::string& bytes, const std::string& name = "a.tar") {
    EXPECT_TRUE(orlinde_test::WriteFile(Path(name), bytes));
    return Extract(Path(name), Path("out") + "/");
  }
  // Every path under `root` with its type (f, d, l), sorted bytewise.
  std::string Tree(const std::string& root, int maxDepth = 1000) const {
    // %P prints paths relative to the root, so trees in different places can be compared as text.
    // Depth 1 limits the listing to direct children, and an empty folder gives an empty string.
    return Sorted(RunCommand("cd " + ShellQuote(root) + " && find . -mindepth 1 -maxdepth " +
                             std::to_string(maxDepth) + " -printf '%y %P\\n'")
                      .out);
  }
  static std::string Sorted(const std::string& lines) {
    std::vector<std::string> v = orlinde_test::SplitLines(lines);
    // Sorting here and not in find makes the order independent of the locale and of the directory
    // order.
    std::sort(v.begin(), v.end());
    return orlinde_test::JoinLines(v);
  }

  TempDir dir_{"tarfile"};
  OLLog log_;
};

TEST_F(TarFileTest, GnuTarArchivesExtractLikeTar) {
  const std::string src = Path("src");
  // With the file name added below, the stored path passes the 100 bytes of the name field. ustar
  // then has to split it into prefix and name, while gnu and posix put long names in extra
  // records, so the three formats exercise different code.
  const std::string deep = src + "/d1/" + std::string(60, 'm') + "/n";
  ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(deep) + " " + ShellQuote(src + "/dïr/sub")).status,
            0);
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/top.txt", "top\n"));
  // Exactly two blocks, so no padding follows the data.
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/block.bin", std::string(1024, 'B')));
  // 70003 bytes end 371 bytes into a block; the padding after them must be skipped and not written
  // to the file.
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/big.bin", std::string(70000, 'G') + "end"));
  ASSERT_TRUE(orlinde_test::WriteFile(deep + "/" + std::string(90, 'f') + ".txt", "deep\n"));
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/dïr/fïlé.txt", "utf8\n"));
  // One byte short of a block, the smallest possible padding.
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/dïr/sub/x", std::string(511, 'x')));
  for (const char* format : {"ustar", "gnu", "posix"}) {
    SCOPED_TRACE(format);
    const std::string archive = Path(std::string(format) + ".tar");
    ASSERT_EQ(RunCommand(ShellCommand({"tar", std::string("--format=") + format, "-cf", archive,
                                       "-C", src, "."}))
                  .status,
              0);
    // The reference is what tar itself unpacks from the same archive, so the comparison does not
    // depend on how the test expects names to be stored.
    const std::string ref = Path(std::string("ref-") + format);
    ASSERT_EQ(mkdir(ref.c_str(), 0755), 0);
    ASSERT_EQ(RunCommand(ShellCommand({"tar", "-xf", archive, "-C", ref})).status, 0);
    const std::string out = Path(std::string("out-") + format);
    // The target folder is not created beforehand; extract has to make it.
    ASSERT_TRUE(Extract(archive, out + "/"));
    EXPECT_EQ(RunCommand(ShellCommand({"diff", "-r", ref, out})).status, 0);
    // diff compares contents; this adds the kind of each path and checks against the source as
    // well.
    EXPECT_EQ(Tree(out), Tree(src));
  }
}

TEST_F(TarFileTest, HostileArchivesStayInsideTheFolder) {
  // Each case prints the archive; `outside` is where an escape would land.
  constexpr char kPy[] = R"(
import io, sys, tarfile
case, out, outside = sys.argv[1], sys.argv[2], sys.argv[3]
fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[4]]
tf = tarfile.open(out, 'w', format=fmt)
def reg(name, data=b'data\n'):
    ti = tarfile.TarInfo(name); ti.size = len(data); tf.addfile(ti, io.BytesIO(data))
def link(name, target, kind=tarfile.SYMTYPE):
    ti = tarfile.TarInfo(name); ti.type = kind; ti.linkname = target; tf.addfile(ti)
def dir_(name):
    ti = tarfile.TarInfo(name); ti.type = tarfile.DIRTYPE; ti.mode = 0o755; tf.addfile(ti)
if case == 'dotdot':
    reg('../dotdot.txt'); reg('a/../../dotdot2.txt'); dir_('..'); reg('ok.txt')
elif case == 'absolute':
    reg(outside + '/abs.txt'); dir_(outside + '/absdir'); reg('ok.txt')
elif case == 'symlink':
    link('link', outside); reg('link/evil.txt'); reg('link', b'regular now\n'); reg('ok.txt')
elif case == 'hardlink':
    link('hard', outside + '/target.txt', tarfile.LNKTYPE); reg('ok.txt')
elif case == 'symlink-dir':
    dir_('d'); link('d/up', '../..'); reg('d/up/escape.txt'); reg('ok.txt')
elif case == 'long':
    long_dir = 'L' * 120; dir_(long_dir); reg(long_dir + '/' + 'n' * 150 + '.txt'); reg('ok.txt')
elif case == 'nonascii':
    dir_('Ünï'); reg('Ünï/çödé.txt', 'ß\n'.encode()); reg('ok.txt')
tf.close()
)";
  struct Case {
    const char* name;
    std::string tree;  // what the folder holds afterwards
    // Set only for the harmless archives, where tar is expected to unpack the same files.
    bool compareWithTar;
  };
  const std::string longName = std::string(120, 'L');
  // A refused entry is skipped and the rest still unpacks, so ok.txt, written last, appears in
  // each row but "long", where it is listed along with the long path. In "symlink" the link is not
  // created, link/evil.txt then has no folder to go into, and the later regular file takes the
  // name. In "symlink-dir" d is made, but d/up is not, so nothing can follow it out.
  const std::vector<Case> cases = {
      {"dotdot", "f ok.txt\n", false},
      {"absolute", "f ok.txt\n", false},
      {"symlink", "f link\nf ok.txt\n", false},
      {"hardlink", "f ok.txt\n", false},
      {"symlink-dir", "d d\nf ok.txt\n", false},
      {"long", "d " + longName + "\nf " + longName + "/" + std::string(150, 'n') + ".txt\nf ok.txt\n",
       true},
      {"nonascii", "d Ünï\nf Ünï/çödé.txt\nf ok.txt\n", true},
  };
  for (const char* format : {"gnu", "pax"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + format);
      // Both folders are new for each case, so a stray file cannot come from, or be hidden by, an
      // earlier one.
      TempDir outside("tarfile_outside");
      TempDir work("tarfile_work");
      const std::string archive = work.file("h.tar");
      ASSERT_EQ(RunPython(kPy, {c.name, archive, outside.path(), format}).status, 0);
      const std::string out = work.file("out");
      // Refusing entries is not a failure of the extraction: the call still returns true.
      ASSERT_TRUE(Extract(archive, out + "/"));
      EXPECT_EQ(Tree(out), Sorted(c.tree));
      EXPECT_EQ(Tree(outside.path()), "");
      // The folder beside "out" is where ../dotdot.txt would land, so it may hold only the archive
      // and "out". This must run before "ref" is created below.
      EXPECT_EQ(Tree(work.path(), 1), "d out\nf h.tar\n");
      if (std::string(c.name) == "symlink") {
        EXPECT_EQ(ReadFile(out + "/link"), "regular now\n");
      }
      if (c.compareWithTar) {
        const std::string ref = work.file("ref");
        ASSERT_EQ(mkdir(ref.c_str(), 0755), 0);
        ASSERT_EQ(RunCommand(ShellCommand({"tar", "-xf", archive, "-C", ref})).status, 0);
        EXPECT_EQ(RunCommand(ShellCommand({"diff", "-r", ref, out})).status, 0);
      }
    }
  }
}

TEST_F(TarFileTest, ChecksumRules) {
  // A name with bytes above 0x7f makes the signed and unsigned sums differ.
  const std::string high = "h\xc3\xa9.txt";
  struct Case {
    const char* name;
    Sum sum;
    std::string entryName;
    bool extracted;
  };
  // A stored sum of zero is accepted as long as the header has a name. The wrong sum is off by
  // one, so any tolerance in the comparison would show.
  const std::vector<Case> cases = {
      {"unsigned", Sum::kUnsigned, high, true},
      {"signed", Sum::kSigned, high, true},
      {"zero with a name", Sum::kZero, "zero.txt", true},
      {"wrong", Sum::kWrong, high, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work("tarfile_sum");
    ASSERT_TRUE(orlinde_test::WriteFile(work.file("a.tar"),
                                        Entry(c.entryName, "payload\n", c.sum) + Entry("after.txt", "a") + kEnd));
    // Extraction succeeds even in the wrong-sum case; only the entry is lost.
    ASSERT_TRUE(Extract(work.file("a.tar"), work.file("out/")));
    EXPECT_EQ(orlinde_test::TryReadFile(work.file("out/" + c.entryName)).has_value(), c.extracted);
    // A bad header counts as one empty block; the entry after it is found
    // once its data block has been passed over too.
    EXPECT_EQ(ReadFile(work.file("out/after.txt")), "a");
  }
  // GNU tar agrees on the unsigned and signed forms.
  ASSERT_TRUE(orlinde_test::WriteFile(Path("u.tar"), Entry(high, "p\n", Sum::kUnsigned) + kEnd));
  EXPECT_EQ(RunCommand(ShellCommand({"tar", "-tf", Path("u.tar")})).out, high + "\n");
}

TEST_F(TarFileTest, EntryLayoutEdges) {
  const std::string name100(100, 'c');
  std::string archive;
  archive += Header("dir/", 0, '5');
  archive += Entry("dir/inside.txt", "in\n");
  archive += Entry("empty.txt", "");                   // size 0: no file
  archive += Entry("missing/one.bin", std::string(1024, 'm'));  // directory missing: skipped
  // A 100-character name fills the field; the link-name field after it
  // must not leak into it.
  archive += Header(name100, 3, '0', Sum::kUnsigned, "LINKNAME") + Padded("abc");
  // An entry of an unknown type whose data looks like a header of its own.
  const std::string smuggled = Entry("smuggled.txt", "evil\n");
  archive += Header("weird", smuggled.size(), 'Z') + smuggled;
  // A symbolic link's name is not created, whatever its size field says.
  archive += Header("sym", 0, '2', Sum::kUnsigned, "/etc/passwd");
  // Reaching this entry shows that each skip before it moved by the right number of blocks.
  archive += Entry("last.txt", "last\n");
  archive += kEnd;
  ASSERT_TRUE(ExtractBytes(archive));
  // Absent from the list are the empty file, the entry whose folder is missing, the unknown type
  // with its hidden entry, and the link.
  EXPECT_EQ(Tree(Path("out")), Sorted("d dir\nf " + name100 + "\nf dir/inside.txt\nf last.txt\n"));
  EXPECT_EQ(ReadFile(Path("out/") + name100), "abc");
  EXPECT_EQ(ReadFile(Path("out/last.txt")), "last\n");

  // An archive that ends inside a file's data: the file keeps what there is.
  ASSERT_TRUE(ExtractBytes(Header("cut.txt", 5000, '0') + std::string(1024, 'k'), "cut.tar"));
  EXPECT_EQ(ReadFile(Path("out/cut.txt")), std::string(1024, 'k'));
}

TEST_F(TarFileTest, NamesRefusalsAndModes) {
  const std::string archive = Entry("f.txt", "x") + kEnd;
  // A ".tar.md5" archive: the tar archive plus an md5sum line.
  ASSERT_TRUE(ExtractBytes(archive + "0123456789abcdef0123456789abcdef  a.tar\n", "a.tar.md5"));
  EXPECT_EQ(ReadFile(Path("out/f.txt")), "x");
  // Any other name ending is refused before anything is read.
  ASSERT_TRUE(orlinde_test::WriteFile(Path("a.tgz"), archive));
  // The bytes are a valid tar archive, so only the name can be the cause of the refusal.
  EXPECT_FALSE(Extract(Path("a.tgz"), Path("out2/")));
  EXPECT_FALSE(orlinde_test::TryReadFile(Path("out2/f.txt")).has_value());
  // A folder given without its trailing separator is still the folder.
  ASSERT_TRUE(orlinde_test::WriteFile(Path("b.tar"), archive));
  // This calls Extract directly because ExtractBytes adds the separator itself.
  ASSERT_TRUE(Extract(Path("b.tar"), Path("out3")));
  EXPECT_EQ(ReadFile(Path("out3/f.txt")), "x");

  // One object is taken through its states: nothing open, a failed open, then open for writing.
  // The failed open must leave it usable for the next one.
  tarFile t;
  EXPECT_FALSE(t.extract(Path("o"), log_));  // nothing open
  EXPECT_FALSE(t.open(Path("missing.tar"), Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_POSIX, log_));
  ASSERT_TRUE(t.open(Path("w.tar"), Orlinde::TAR_MODE_WRITE, Orlinde::TAR_FORMAT_POSIX, log_));
  // An object that is already open refuses another archive, even a readable one, until close is
  // called.
  EXPECT_FALSE(t.open(Path("b.tar"), Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_POSIX, log_));
  EXPECT_FALSE(t.extract(Path("o"), log_));  // open for writing
  t.close();
  EXPECT_EQ(tarFile::path_combine("a", "b"), "a/b");
}

TEST_F(TarFileTest, EntryByEntryReading) {
  const std::string src = Path("src");
  // Longer than the name field, so both formats store extra long-name records. The loop must
  // resolve these into the real names and not return them as entries.
  const std::string longDir = std::string(110, 'D');
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/" + longDir).c_str(), 0755), 0);
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/" + longDir + "/f.txt", std::string(1500, 'f')));
  ASSERT_TRUE(orlinde_test::WriteFile(src + "/small", "s\n"));
  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    const std::string archive = Path(std::string("e-") + format + ".tar");
    // Naming the two items, and not ".", keeps the stored names free of a leading "./".
    ASSERT_EQ(RunCommand(ShellCommand({"tar", std::string("--format=") + format, "-cf", archive,
                                       "-C", src, longDir, "small"}))
                  .status,
              0);
    tarFile t;
    // The same format argument is passed for both archives, so how names are stored has to be
    // learned from the archive itself.
    ASSERT_TRUE(t.open(archive, Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_GNU, log_));
    const std::string out = Path(std::string("eout-") + format);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::vector<std::string> names;
    // The end is signalled by an empty entry, not by an error.
    for (Orlinde::tarEntry e = t.get_first_entry(); !e.empty(); e = t.get_next_entry()) {
      names.push_back(e.name());
      if (e.header().type == '0') {
        // Reading in odd pieces gives the file; rewind starts again.
        std::string data;
        // 700 is not a multiple of 512, so the pieces of the 1500-byte file cross block ends, and
        // the last one is short.
        char buf[700];
        int n;
        while ((n = e.read(buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(data, ReadFile(src + "/" + e.name()));
        ASSERT_TRUE(e.rewind());
        // Leaves the position one byte into the data, so the extract below has to start again from
        // the beginning by itself.
        EXPECT_EQ(e.read(buf, 1), 1);
        EXPECT_EQ(buf[0], data[0]);
      }
      // Extraction copies the whole data wherever reading stopped.
      EXPECT_TRUE(e.extract(out)) << e.name();
    }
    // Directory names keep their trailing slash.
    EXPECT_EQ(ShowNames(names), ShowNames({longDir + "/", longDir + "/f.txt", "small"}));
    EXPECT_EQ(RunCommand(ShellCommand({"diff", "-r", src, out})).status, 0);
  }

  // Refused names and types, a stream copy, and the digest line of a
  // ".tar.md5" archive that has no end blocks.
  const std::string bytes = Entry("../up.txt", "u") + Header("sym", 0, '2', Sum::kUnsigned, "/x") +
                            Entry("ok.txt", "okay") +
                            "0123456789abcdef0123456789abcdef  e.tar\n";
  // Text stands where the next header would be, so the reader has to recognise the digest line
  // instead of rejecting it for a bad checksum.
  ASSERT_TRUE(orlinde_test::WriteFile(Path("e.tar.md5"), bytes));
  tarFile t;
  ASSERT_TRUE(t.open(Path("e.tar.md5"), Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_POSIX, log_));
  const std::string out = Path("eout");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  Orlinde::tarEntry up = t.get_first_entry();
  // A refused entry returns false, but the archive remains readable, and the next call steps past
  // its unread data.
  EXPECT_FALSE(up.extract(out));
  Orlinde::tarEntry sym = t.get_next_entry();
  EXPECT_EQ(sym.name(), "sym");
  EXPECT_FALSE(sym.extract(out));
  Orlinde::tarEntry ok = t.get_next_entry();
  FILE* f = std::fopen(Path("stream.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The prefix shows that the copy begins at the stream's current position. The stream still
  // belongs to the caller, who closes it below, and that also flushes it before the file is read
  // back.
  std::fputs("head:", f);
  EXPECT_TRUE(ok.extractfile_to_stream(f));
  std::fclose(f);
  EXPECT_EQ(ReadFile(Path("stream.txt")), "head:okay");
  // A second copy from the same entry is complete, so the first one did not use the data up.
  EXPECT_TRUE(ok.extractfile_to_file(Path("copy.txt")));
  EXPECT_EQ(ReadFile(Path("copy.txt")), "okay");
  Orlinde::tarEntry md5 = t.get_next_entry();
  EXPECT_FALSE(md5.empty());
  EXPECT_EQ(md5.md5(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(md5.md5Name(), "e.tar");
  // The digest entry carries only its two fields and cannot be written out as a file.
  EXPECT_FALSE(md5.extract(out));
  EXPECT_TRUE(t.get_next_entry().empty());
  EXPECT_EQ(Tree(out), "");
  // "../up.txt" would have landed next to "eout", directly in the test folder.
  EXPECT_EQ(Tree(dir_.path(), 1).find("up.txt"), std::string::npos);
}

TEST_F(TarFileTest, OctalFieldsAndHeaderParse) {
  struct Case {
    const char* field;  // 12 characters
    uint64_t value;
  };
  // Leading blanks are skipped, and a blank or NUL after the digits ends the number, so "12"
  // followed by a NUL gives 10 whatever comes next. A field of blanks is 0. In the row ending in
  // 108, the 8 takes up a place but adds nothing: 1*64 + 0*8 + 0 = 64. Twelve sevens use the full
  // width with no terminator, so the reader may not look for one past the field.
  const Case cases[] = {
      {"00000000017\0", 15},        {"        17 \0", 15},      {"000000000000", 0},
      {"          \0\0", 0},        {"0000000108 \0", 8 * 8},   {"777777777777", 0777777777777ULL},
      {"12\0" "3456789012", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarHeader::octal12_to_numeric(reinterpret_cast<const unsigned char*>(c.field)), c.value)
        << c.field;
  }
  // Only the first eight characters count, so the 999 is ignored; the 8 again adds nothing,
  // leaving octal 12345670.
  EXPECT_EQ(tarHeader::octal8_to_numeric(reinterpret_cast<const unsigned char*>("12345678999")),
            012345670ULL);

  // The name is plain ASCII, so the signed and unsigned sums are the same here and either rule
  // accepts the block.
  const std::string block = Header("name", 42, '0', Sum::kSigned, "ln");
  const tarHeader h = tarHeader::fromAscii(reinterpret_cast<const unsigned char*>(block.data()));
  EXPECT_EQ(h.filename, "name");
  EXPECT_EQ(h.filesize, 42u);
  EXPECT_EQ(h.linkname, "ln");
  EXPECT_EQ(h.format, Orlinde::TAR_FORMAT_POSIX);
  EXPECT_EQ(h.mode, "0000644");
  const std::string bad = Header("name", 42, '0', Sum::kWrong);
  const tarHeader e = tarHeader::fromAscii(reinterpret_cast<const unsigned char*>(bad.data()));
  // A bad checksum is not reported separately: fromAscii returns a header with empty fields, which
  // callers can tell by its empty name.
  EXPECT_EQ(e.filename, "");
  EXPECT_EQ(e.filesize, 0u);
  EXPECT_EQ(e.type, '\0');
}

}  // namespace
