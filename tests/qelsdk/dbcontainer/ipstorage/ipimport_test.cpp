// IP-range writer and its line import: overlap resolution, range texts and
// line syntax, checked through the reader and against Python's ipaddress.
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/dbcontainer/lexdb_fixture.h"
#include "ipimport_internal.h"
#include "ipstorage.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Stores the data text itself; needs `len` bytes.
int TextAsData(const char* text, uint32_t len, unsigned char* out, uint32_t osize,
               uint32_t* written, void*) {
  *written = len;
  // The needed size is stored before the size check, so a caller that gets 1 back knows how large
  // a buffer to offer on a second call.
  if (len > osize) return 1;
  memcpy(out, text, len);
  return 0;
}

// Counterpart of TextAsData for the export: the stored bytes are the text. The output is counted,
// not terminated, so *written is what marks its end.
int DataAsText(const unsigned char* data, uint32_t n, char* out, uint32_t osize,
               uint32_t* written, void*) {
  if (n > osize) return 1;
  memcpy(out, data, n);
  *written = n;
  return 0;
}

// Every range of an IP-range file as "first-last,data" lines.
std::string Export(const std::string& path) {
  IP_STORAGE s = ip_storage_init(path.c_str());
  // A file that cannot be opened gives a text no export produces, so a comparison fails visibly
  // and does not look like an empty export.
  if (s == nullptr) return "<none>";
  TempDir dir("ipexp");
  const std::string out = dir.file("out.txt");
  FILE* f = fopen(out.c_str(), "wb");
  const int rc = ip_storage_export(s, f, DataAsText, nullptr);
  // Must come before ReadFile, since part of the export may still sit in the stream's buffer.
  fclose(f);
  ip_storage_close(s);
  EXPECT_EQ(rc, LEX_OK);
  return ReadFile(out);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One range to import. Both bounds are inclusive and numeric, with the first octet in the top
// byte; text is the notation handed to the writer and must describe the same bounds.
struct Range {
  uint32_t first, last;
  std::string text, data;
};

class IpImportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string db() const { return dir_.file("ranges.ips"); }
  // Opens a writer whose spool files go into the directory that also holds the result, which lets
  // a test find leftovers by listing one directory. The callback is set here because
  // ip_import_line refuses to work without one.
  IP_IMPORT Open() {
    IP_IMPORT w = ip_import_init(db().c_str(), dir_.path().c_str());
    EXPECT_NE(w, nullptr);
    if (w) ip_import_set_callback(w, TextAsData);
    return w;
  }
  void CheckAgainstPython(const std::vector<Range>& ranges);
  TempDir dir_{"ipimport"};
};

TEST_F(IpImportTest, ResolvesOverlapsAndBoundaries) {
  struct Add {
    const char* range;
    const char* data;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    int rc;
    const char* want;  // exported lines; null when no file may remain
  };
  const Case cases[] = {
      {"overlap with identical data joins",
       {{"10.0.0.0-10.0.0.255", "A"}, {"10.0.0.128-10.0.1.10", "A"}},
       LEX_OK,
       "10.0.0.0-10.0.1.10,A\n"},
      {"conflicting data fails the build",
       {{"10.0.0.0-10.0.0.255", "A"}, {"10.0.0.255", "B"}},
       LEX_FAIL,
       nullptr},
      {"range carried across a /8", {{"9.255.255.0-10.0.0.10", "A"}}, LEX_OK,
       "9.255.255.0-10.0.0.10,A\n"},
      {"the whole space", {{"0.0.0.0/0", "A"}}, LEX_OK, "0.0.0.0-255.255.255.255,A\n"},
      {"prefix not rounded down", {{"10.1.2.3/8", "A"}, {"11.1.2.3/32", "B"}}, LEX_OK,
       "10.1.2.3-10.255.255.255,A\n11.1.2.3-11.1.2.3,B\n"},
      {"prefix in C notation", {{" 10.0.0.0 \\\\0x18 ", "A"}, {"11.0.0.0//030", "B"}}, LEX_OK,
       "10.0.0.0-10.0.0.255,A\n11.0.0.0-11.0.0.255,B\n"},
      {"adjacent adds in one /8 stay apart",
       {{"10.0.0.0-10.0.0.9", "A"}, {"10.0.0.10-10.0.0.20", "A"}},
       LEX_OK,
       "10.0.0.0-10.0.0.9,A\n10.0.0.10-10.0.0.20,A\n"},
      {"equal data meeting at a /8 boundary joins",
       {{"9.0.0.0-9.255.255.255", "A"}, {"10.0.0.0-10.0.0.5", "A"}},
       LEX_OK,
       "9.0.0.0-10.0.0.5,A\n"},
      {"later add splits an earlier one",
       {{"10.0.0.0-10.0.0.100", "A"}, {"10.0.0.50-10.0.0.60", "A"}, {"10.0.1.0", "B"}},
       LEX_OK,
       "10.0.0.0-10.0.0.100,A\n10.0.1.0-10.0.1.0,B\n"},
      {"last address of the space", {{"255.255.255.250-255.255.255.255", "Z"}}, LEX_OK,
       "255.255.255.250-255.255.255.255,Z\n"},
      {"nothing added", {}, LEX_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content makes the three outcomes distinguishable: replaced by a successful build,
    // removed by an empty one, or kept by a failed one.
    ASSERT_TRUE(WriteFile(db(), "old file"));
    IP_IMPORT w = Open();
    ASSERT_NE(w, nullptr);
    for (const Add& a : c.adds)
      ASSERT_EQ(ip_import_add(w, a.range, strlen(a.range), a.data, strlen(a.data)), LEX_OK)
          << a.range;
    EXPECT_EQ(ip_import_create_db(w), c.rc);
    // Holds for each case, the failed build included, so a writer cannot be corrected and built
    // again; a new one has to be opened.
    EXPECT_EQ(ip_import_create_db(w), LEX_API) << "a second build is refused";
    ip_import_close(w);
    if (c.want != nullptr) {
      EXPECT_EQ(Export(db()), c.want);
    } else if (c.rc == LEX_OK) {
      EXPECT_FALSE(Exists(db())) << "an empty build leaves no file";
    } else {
      EXPECT_EQ(ReadFile(db()), "old file") << "a failed build keeps the old file";
    }
    // The -A option also lists names starting with a dot, so hidden temporary files would show up.
    // The directory holds ranges.ips alone, or nothing after an empty build.
    EXPECT_EQ(orlinde_test::RunCommand("ls -A " + dir_.path()).out, c.want || c.rc != LEX_OK
                                                                         ? "ranges.ips\n"
                                                                         : "")
        << "spool files or temporary outputs left behind";
  }
}

TEST_F(IpImportTest, RefusesMalformedRangeTexts) {
  IP_IMPORT w = Open();
  ASSERT_NE(w, nullptr);
  // Eight characters of address and 1017 blanks make 1025, one more than the limit. The text
  // at_limit below has 1024 and is accepted, so the blanks themselves are not the reason for the
  // refusal.
  const std::string too_long = "10.0.0.1" + std::string(1017, ' ');
  ASSERT_EQ(too_long.size(), 1025u);
  const std::string bad[] = {"10.0.0.5-10.0.0.1", "10.0.0.256", "10.0.0.1 x", "10.1.2.3/33",
                             "10.0.0.1-",         "10.0.0",     "",           "10.0.0.1/",
                             too_long};
  for (const std::string& t : bad)
    EXPECT_EQ(ip_import_add(w, t.data(), t.size(), "A", 1), LEX_BADPAR) << "'" << t << "'";
  // The range is valid here; it is the data length of 0 that is refused.
  EXPECT_EQ(ip_import_add(w, "1.2.3.4", 7, "A", 0), LEX_BADPAR);
  const std::string at_limit = "10.0.0.1" + std::string(1016, ' ');
  EXPECT_EQ(ip_import_add(w, at_limit.data(), at_limit.size(), "A", 1), LEX_OK);
  // Refused adds leave the counter alone, so the one accepted text at the limit accounts for the
  // 1.
  EXPECT_EQ(w->iteration, 1u);
  ip_import_close(w);
}

TEST_F(IpImportTest, LineSyntax) {
  struct Case {
    const char* line;
    uint32_t records;
    const char* want;  // export after the build; null when the build fails
  };
  const Case cases[] = {
      {"1.2.3.4-1.2.3.10,x", 1, "1.2.3.4-1.2.3.10,x\n"},
      {"1.2.3.4 - 1.2.3.10, x", 1, "1.2.3.4-1.2.3.10, x\n"},
      {"1.2.3.4/24,x", 1, "1.2.3.4-1.2.3.255,x\n"},
      {"1.2.3.4/0,x", 1, "1.2.3.4-255.255.255.255,x\n"},
      {"1.2.3.4/99,x", 0, ""},
      {"1.2.3.4 /24,x", 1, "1.2.3.4-1.2.3.4,x\n"},
      {"1.2.3.4,a#note", 1, "1.2.3.4-1.2.3.4,a\n"},
      {"1.2.3.4,a,b c", 1, "1.2.3.4-1.2.3.4,a,b c\n"},
      {"1.2.3.4,a,,b", 2, nullptr},  // two records with different data conflict
      {"1.2.3.4,a,,a", 2, "1.2.3.4-1.2.3.4,a\n"},
      {"1.2.3.4,#x", 0, ""},
      {"1.2.3.4", 0, ""},
      {"999.1.1.1,x", 0, ""},
      {"1.2.3.4-1.2.3.999,x", 0, ""},
      {"5.6.7.8-1.2.3.4,x", 0, ""},
      {" 1.2.3.4,x", 0, ""},
      {"1.2.3.4,x\r", 1, "1.2.3.4-1.2.3.4,x\n"},
      {"1.2.3.4\n5.6.7.8,y", 1, "5.6.7.8-5.6.7.8,y\n"},  // a line end ends the record
      {"1.2.3.4,x\n#c\n5.6.7.8,y", 1, "1.2.3.4-1.2.3.4,x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    IP_IMPORT w = Open();
    ASSERT_NE(w, nullptr);
    // LEX_OK comes back for lines that add nothing too, such as a prefix of 99 or a reversed
    // range. The record counter is how the two are told apart.
    EXPECT_EQ(ip_import_line(w, c.line, strlen(c.line), 1), LEX_OK);
    // Counts records, not resulting ranges: "a,,a" adds two, which the build joins into one
    // exported line.
    EXPECT_EQ(w->iteration, c.records);
    const int rc = ip_import_create_db(w);
    ip_import_close(w);
    if (c.want == nullptr) {
      EXPECT_EQ(rc, LEX_FAIL);
    } else {
      EXPECT_EQ(rc, LEX_OK);
      // The cases share one output path. A build without records removes the file left by the case
      // before it, so absence is the expected result there and is compared as an empty string.
      EXPECT_EQ(Exists(db()) ? Export(db()) : "", c.want);
    }
  }
}

TEST_F(IpImportTest, LineLimitsAndErrors) {
  // Opened directly and not through Open, which would already set the callback.
  IP_IMPORT w = ip_import_init(db().c_str(), dir_.path().c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ip_import_line(w, "1.2.3.4,x", 9, 1), LEX_API) << "no callback";
  ip_import_set_callback(w, TextAsData);
  // The length limit of a line is 2048 bytes, and this is one more. The line `big` below reaches
  // the limit exactly, with 8 bytes of address and comma plus 2040 of data.
  const std::string over(2049, 'a');
  EXPECT_EQ(ip_import_line(w, over.data(), over.size(), 1), LEX_BADPAR);
  EXPECT_EQ(ip_import_line(w, "", 0, 1), LEX_BADPAR);
  // A conversion that needs 3000 bytes succeeds on the second call; the
  // buffer is back at 2048 bytes afterwards.
  const std::string big = "1.2.3.4," + std::string(2040, 'd');
  EXPECT_EQ(ip_import_line(w, big.data(), big.size(), 1), LEX_OK);
  EXPECT_EQ(w->iteration, 1u);
  EXPECT_EQ(w->dsize, 2048u);
  // Files: empty lines with or without CR are skipped; a data text of 2048
  // bytes is skipped, 2047 are taken; an over-long line fails the import
  // instead of being cut.
  const std::string in = dir_.file("in.txt");
  ASSERT_TRUE(WriteFile(in, "\r\n\n2.0.0.1,y\r\n1.2.3.6," + std::string(2048, 'd') +
                                "\n1.2.3.7," + std::string(2047, 'd') + "\n" +
                                std::string(70000, '1') + "\n3.0.0.1,z\n"));
  FILE* f = fopen(in.c_str(), "rb");
  EXPECT_EQ(ip_import_file(w, f, 0), LEX_FAIL);
  fclose(f);
  EXPECT_EQ(w->iteration, 3u);
  EXPECT_EQ(ip_import_file(w, nullptr, 0), LEX_BADPAR);
  ip_import_close(w);
}

std::string Dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Builds `ranges` and answers the bounds of each (and their neighbours)
// three ways: Python's ipaddress from the range texts, the Python peer
// reading the built file, and our reader. The export, imported again as
// lines, builds the same file.
void IpImportTest::CheckAgainstPython(const std::vector<Range>& accepted) {
  auto dotted = Dotted;
  IP_IMPORT w = Open();
  ASSERT_NE(w, nullptr);
  std::string spec = "[";
  std::vector<std::string> probes;
  for (const Range& r : accepted) {
    ASSERT_EQ(ip_import_add(w, r.text.data(), r.text.size(), r.data.data(), r.data.size()),
              LEX_OK);
    // Texts go into the JSON unescaped, so ranges passed to this check must not contain quotes or
    // backslashes. A size above 1 means that something follows the opening bracket and a comma is
    // due.
    spec += std::string(spec.size() > 1 ? "," : "") + "[\"" + r.text + "\",\"" + r.data + "\"]";
    for (uint32_t v : {r.first - 1, r.first, r.last, r.last + 1}) probes.push_back(dotted(v));
  }
  spec += "]";
  // Succeeds only if overlapping ranges carry the same data, which callers must ensure. It also
  // means that the script may take the last of several hits without changing the answer.
  ASSERT_EQ(ip_import_create_db(w), LEX_OK);
  ip_import_close(w);

  std::string probe_json = "[";
  for (size_t i = 0; i < probes.size(); ++i)
    probe_json += std::string(i ? "," : "") + "\"" + probes[i] + "\"";
  probe_json += "]";
  // The expected data of each probe from the range texts alone.
  const auto expect = orlinde_test::RunPython(R"(
import ipaddress, json, sys
spec = json.loads(sys.argv[1]); probes = json.load(sys.stdin)
ranges = []
for text, data in spec:
    if "/" in text:
        a, p = text.split("/")
        first = int(ipaddress.IPv4Address(a))
        last = first | int(ipaddress.IPv4Network("0.0.0.0/" + p).hostmask)
    else:
        a, b = [t.strip() for t in text.split("-")]
        first, last = int(ipaddress.IPv4Address(a)), int(ipaddress.IPv4Address(b))
    ranges.append((first, last, data))
out = []
for p in probes:
    v = int(ipaddress.IPv4Address(p))
    hit = [d for f, l, d in ranges if f <= v <= l]
    out.append(hit[-1].encode().hex() if hit else None)
print(json.dumps(out))
)",
                                              {spec}, probe_json);
  ASSERT_EQ(expect.status, 0);
  const std::string peer = lexdb_test::Peer({"iplookup", db()}, probe_json);
  ASSERT_FALSE(peer.empty());

  IP_STORAGE s = ip_storage_init(db().c_str());
  ASSERT_NE(s, nullptr);
  // Spelled exactly as json.dumps prints it, with ", " between items and a newline at the end,
  // because the two outputs are compared as plain strings.
  std::string ours = "[";
  for (size_t i = 0; i < probes.size(); ++i) {
    const void* d = nullptr;
    uint32_t n = 0;
    // A result of 1 is a hit; other results become null. The bytes are turned into hex at once,
    // while the storage is still open.
    const int r = ip_storage_search(s, probes[i].c_str(), &d, &n);
    ours += std::string(i ? ", " : "") +
            (r == 1 ? "\"" + orlinde_test::Hex(d, n) + "\"" : std::string("null"));
  }
  ours += "]\n";
  ip_storage_close(s);
  EXPECT_EQ(ours, expect.out);
  // The peer answers [range_id, data_hex] or null; compare the data only.
  const auto peer_data = orlinde_test::RunPython(
      "import json, sys\nprint(json.dumps([a and a[1] for a in json.load(sys.stdin)]))\n", {},
      peer);
  ASSERT_EQ(peer_data.status, 0);
  EXPECT_EQ(peer_data.out, expect.out) << "the peer reads the built file differently";

  // Round trip through the text export.
  const std::string first_export = Export(db());
  const std::string lines = dir_.file("export.txt");
  ASSERT_TRUE(WriteFile(lines, first_export));
  // This writer builds over the same path, which is why the first export was taken and saved
  // beforehand.
  IP_IMPORT again = Open();
  ASSERT_NE(again, nullptr);
  FILE* f = fopen(lines.c_str(), "rb");
  EXPECT_EQ(ip_import_file(again, f, 0), LEX_OK);
  fclose(f);
  ASSERT_EQ(ip_import_create_db(again), LEX_OK);
  ip_import_close(again);
  // The exported texts are compared, not the bytes of the two files. Using == inside EXPECT_TRUE
  // keeps a mismatch from printing hundreds of lines.
  EXPECT_TRUE(Export(db()) == first_export);
}

TEST_F(IpImportTest, RandomRangesMatchPythonIpaddress) {
  // A fixed seed gives the same ranges on each run, so a failure can be repeated.
  std::mt19937 rng(99);
    std::vector<Range> accepted;
  auto dotted = Dotted;
  while (accepted.size() < 400) {
    Range r;
    // The first octet lies between 8 and 13 and the rest is random. Keeping 400 ranges in six /8
    // blocks makes overlaps and crossings of a block boundary likely.
    const uint32_t a = (rng() % 6 + 8) << 24 | (rng() & 0xFFFFFF);
    if (rng() % 2) {
      const unsigned p = 12 + rng() % 21;
      r.first = a;
      r.last = a | (p >= 32 ? 0u : 0xFFFFFFFFu >> p);
      r.text = dotted(a) + "/" + std::to_string(p);
    } else {
      r.first = a;
      r.last = a + (rng() % 100000);
      if (r.last < a) continue;
      r.text = dotted(a) + " - " + dotted(r.last);
    }
    r.data = "d" + std::to_string(rng() % 3);
    // A candidate that shares an address with an accepted range of different data is dropped,
    // since the build would fail on it. Bounds are inclusive, so 10-20 and 20-30 overlap. Overlaps
    // with equal data stay in, as joining them is part of what is tested.
    bool clash = false;
    for (const Range& o : accepted)
      if (o.data != r.data && o.first <= r.last && r.first <= o.last) clash = true;
    if (!clash) accepted.push_back(r);
  }
  accepted.push_back({0, 0, "0.0.0.0/32", "zero"});
  CheckAgainstPython(accepted);
}

TEST_F(IpImportTest, WholeSpaceMatchesPythonIpaddress) {
  // The two smaller ranges lie inside the whole space and carry the same data, so the build joins
  // them without a conflict and each probe has to answer "A", including those that wrap around.
  CheckAgainstPython({{0, 0xFFFFFFFFu, "0.0.0.0/0", "A"},
                      {0x0A010203u, 0x0AFFFFFFu, "10.1.2.3/8", "A"},
                      {0xC8000001u, 0xC8000009u, "200.0.0.1 - 200.0.0.9", "A"}});
}

}  // namespace
