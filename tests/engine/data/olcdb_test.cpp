// OLCdb: databases written here are read by tinycdb's cdb tool and files the
// tool makes are searched here; scrambled keys and their limits, duplicate
// keys, value cut-off, the temporary-file rule, and damaged files in both
// search modes (mapped and read through the descriptor).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olcdb.h"
#include "foundation/olutils.h"
#include "qelsdk_coding_internal.h"

namespace {

using Orlinde::OLCdb;
using Orlinde::OLUtils;
using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;
using orlinde_test::ShowList;
using orlinde_test::TempDir;

// doxor works in place on the by-value copy, so the caller's key stays plain. Tests need the
// scrambled form only where the stored bytes matter: a key handed to the cdb tool, or the hash
// that picks a header slot.
std::string Scramble(std::string key) {
  OLUtils::doxor(key);
  return key;
}

// One key and value pair, kept in a vector so that order and duplicates survive, since both are
// checked.
struct Record {
  std::string key, value;
};

// The cdb tool's text form of records: "+klen,dlen:key->value\n", then "\n".
std::string CdbText(const std::vector<Record>& records) {
  // {"alpha", "1"} becomes "+5,1:alpha->1" and {"beta", ""} becomes "+4,0:beta->". The explicit
  // lengths are what let keys and values be empty. With no records the result is a single newline.
  std::string out;
  for (const auto& r : records) {
    out += "+" + std::to_string(r.key.size()) + "," + std::to_string(r.value.size()) + ":" +
           r.key + "->" + r.value + "\n";
  }
  return out + "\n";
}

// gtest constructs a new fixture for each test, so each one works in its own dir_ and can reuse
// file names such as db.cdb.
class OLCdbTest : public ::testing::Test {
 protected:
  // An empty path means there is no directory to work in; a fatal failure in SetUp keeps the test
  // body from running.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const std::string& name) const { return dir_.file(name); }

  // Builds `name` from the records, keys scrambled or plain.
  void Build(const std::string& name, const std::vector<Record>& records, bool scrambled) {
    // The ASSERT macros need a void function, and a failure here returns only from Build. The
    // calling test still goes on, with the failure recorded.
    std::unique_ptr<OLCdb::cdb_make> maker;
    ASSERT_TRUE(OLCdb::init(Path(name), maker));
    for (const auto& r : records) {
      // cdb_make_add_bl2 is given the plain key and stores it scrambled, while cdb_make_add stores
      // the key bytes as given. Passing a key through Scramble before the first call would
      // scramble it twice.
      const int rc =
          scrambled ? OLCdb::cdb_make_add_bl2(maker.get(), r.key, r.value.data(),
                                              static_cast<uint32_t>(r.value.size()))
                    : OLCdb::cdb_make_add(maker.get(), r.key.data(),
                                          static_cast<uint32_t>(r.key.size()), r.value.data(),
                                          static_cast<uint32_t>(r.value.size()));
      ASSERT_EQ(rc, 0) << r.key;
    }
    // finish puts the database under its final name and uses up the maker: the pointer must be
    // null afterwards, so it can't be used for more adds.
    ASSERT_TRUE(OLCdb::finish(maker));
    EXPECT_FALSE(maker);
  }

  // Every value of a plain key through the low-level search.
  std::vector<std::string> FindPlain(const std::string& name, const std::string& key,
                                     bool useMap) {
    // This function returns a value, so it can use only EXPECT checks, which record a failure and
    // carry on.
    std::vector<std::string> out;
    const int fd = open(Path(name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    OLCdb::cdb c;
    OLCdb::cdb_init(c, fd, useMap);
    // Confirms that the search really runs in the mode asked for; otherwise both passes of a
    // useMap loop could exercise the same path.
    EXPECT_EQ(c.map != nullptr, useMap);
    OLCdb::cdb_findstart(c);
    // The search position lives in c: cdb_findstart resets it and each call resumes after the
    // previous match, returning 1 while there is one. That is how duplicate keys all come out, in
    // stored order.
    while (OLCdb::cdb_findnext(c, key.data(), static_cast<uint32_t>(key.size())) == 1) {
      // A match leaves the value's length in dlen and its file position in dpos, so the buffer is
      // sized exactly before cdb_read fills it.
      std::string v(c.dlen, '\0');
      EXPECT_EQ(OLCdb::cdb_read(c, v.data(), c.dlen, c.dpos), 0);
      out.push_back(v);
    }
    OLCdb::cdb_free(c);
    close(fd);
    return out;
  }

  TempDir dir_{"olcdb"};
};

TEST_F(OLCdbTest, EmptyDatabaseIsOnlyTheHeader) {
  Build("empty.cdb", {}, true);
  const std::string bytes = ReadFile(Path("empty.cdb"));
  ASSERT_EQ(bytes.size(), 2048u);
  // The header is 256 slots of 8 bytes, 2048 in all. Each slot holds a table position and then an
  // entry count, both little-endian. With no records, each table has count 0 and sits at 2048,
  // just past the header.
  for (int slot = 0; slot < 256; ++slot) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + slot * 8;
    ASSERT_EQ(qelsdk_get_u32le(p), 2048u) << slot;
    ASSERT_EQ(qelsdk_get_u32le(p + 4), 0u) << slot;
  }
  for (bool useMap : {true, false}) {
    // The old entry shows that getAllMatches empties the vector even when it finds nothing.
    std::vector<std::string> values = {"stale"};
    EXPECT_FALSE(OLCdb::getAllMatches(Path("empty.cdb"), "any", useMap, values));
    EXPECT_TRUE(values.empty());
  }
  EXPECT_EQ(RunCommand(ShellCommand({"cdb", "-d", Path("empty.cdb")})).out, "\n");
}

TEST_F(OLCdbTest, CdbToolReadsWhatWeWrite) {
  // Covers an empty value, an empty key, a duplicate key with another record between its two
  // values, and a value much longer than the rest.
  std::vector<Record> records = {{"alpha", "1"}, {"beta", ""}, {"", "empty key"},
                                 {"alpha", "2"}, {"gamma", std::string(3000, 'g')}};
  for (int i = 0; i < 500; ++i) records.push_back({orlinde_test::Numbered("k", i), std::to_string(i * 7)});
  Build("plain.cdb", records, false);
  // The dump lists the records in the order they were added.
  const auto dump = RunCommand(ShellCommand({"cdb", "-d", Path("plain.cdb")}));
  ASSERT_EQ(dump.status, 0);
  EXPECT_EQ(dump.out, CdbText(records));
  // Queries: every value of a duplicate key, in the order added.
  EXPECT_EQ(RunCommand(ShellCommand({"cdb", "-q", "-n", "1", Path("plain.cdb"), "alpha"})).out, "1");
  EXPECT_EQ(RunCommand(ShellCommand({"cdb", "-q", "-n", "2", Path("plain.cdb"), "alpha"})).out, "2");
  // Record 321 holds 321 * 7 = 2247.
  EXPECT_EQ(RunCommand(ShellCommand({"cdb", "-q", Path("plain.cdb"), "k321"})).out, "2247");
  EXPECT_EQ(RunCommand(ShellCommand({"cdb", "-q", Path("plain.cdb"), "nokey"})).status, 100);

  // Scrambled keys are stored scrambled: the tool finds them that way.
  Build("bl.cdb", {{"sender@example.com", "v1"}}, true);
  EXPECT_EQ(RunCommand(ShellCommand({"cdb", "-q", Path("bl.cdb"), Scramble("sender@example.com")}))
                .out,
            "v1");
}

TEST_F(OLCdbTest, WeReadWhatTheCdbToolWrites) {
  // The three "dup" records are kept apart by others, so the search has to step over different
  // keys. "scr" is scrambled before the tool stores it, because getAllMatches takes the plain key
  // and looks for its scrambled form.
  std::vector<Record> records = {{"dup", "first"}, {"x", "y"}, {"dup", "second"},
                                 {Scramble("scr"), "s1"}, {"dup", "third"}};
  for (int i = 0; i < 300; ++i) records.push_back({orlinde_test::Numbered("key", i), "v"});
  ASSERT_TRUE(orlinde_test::WriteFile(Path("in.txt"), CdbText(records)));
  ASSERT_EQ(RunCommand(ShellCommand({"cdb", "-c", Path("tool.cdb"), Path("in.txt")})).status, 0);
  for (bool useMap : {true, false}) {
    SCOPED_TRACE(useMap ? "mapped" : "descriptor");
    EXPECT_EQ(ShowList(FindPlain("tool.cdb", "dup", useMap)),
              ShowList({"first", "second", "third"}));
    EXPECT_EQ(ShowList(FindPlain("tool.cdb", "key299", useMap)), ShowList({"v"}));
    // The loop above makes key0 to key299, so key300 is the first absent one.
    EXPECT_TRUE(FindPlain("tool.cdb", "key300", useMap).empty());
    std::vector<std::string> values;
    EXPECT_TRUE(OLCdb::getAllMatches(Path("tool.cdb"), "scr", useMap, values));
    EXPECT_EQ(ShowList(values), ShowList({"s1"}));
  }
}

TEST_F(OLCdbTest, ScrambledKeyLimitAndValueCutOff) {
  const std::string key512(512, 'a'), key513(513, 'b');
  // The last byte of long8192 differs from the rest, so a value cut to 8191 bytes must lose
  // exactly the "!".
  const std::string long8191(8191, 'v'), long8192 = std::string(8191, 'w') + "!";
  std::unique_ptr<OLCdb::cdb_make> maker;
  ASSERT_TRUE(OLCdb::init(Path("lim.cdb"), maker));
  EXPECT_EQ(OLCdb::cdb_make_add_bl2(maker.get(), key512, "ok", 2), 0);
  // A refused key must leave the maker usable: the adds after it and the finish still have to
  // succeed.
  EXPECT_EQ(OLCdb::cdb_make_add_bl2(maker.get(), key513, "no", 2), -1);
  EXPECT_EQ(OLCdb::cdb_make_add_bl(maker.get(), key513.data(), 513, "no", 2), -1);
  EXPECT_EQ(OLCdb::cdb_make_add_bl2(maker.get(), "v8191", long8191.data(), 8191), 0);
  EXPECT_EQ(OLCdb::cdb_make_add_bl2(maker.get(), "v8192", long8192.data(), 8192), 0);
  EXPECT_EQ(OLCdb::cdb_make_add(nullptr, "k", 1, "v", 1), -1);
  ASSERT_TRUE(OLCdb::finish(maker));
  // Nothing was written for the refused key: one record fewer in the dump.
  const auto dump = RunCommand(ShellCommand({"cdb", "-d", Path("lim.cdb")}));
  // Three accepted records give three lines, and the blank line that ends the dump is the fourth.
  EXPECT_EQ(orlinde_test::SplitLines(dump.out).size(), 3u + 1u);
  for (bool useMap : {true, false}) {
    SCOPED_TRACE(useMap ? "mapped" : "descriptor");
    std::vector<std::string> values;
    EXPECT_TRUE(OLCdb::getAllMatches(Path("lim.cdb"), key512, useMap, values));
    EXPECT_EQ(ShowList(values), "[ok]");
    EXPECT_FALSE(OLCdb::getAllMatches(Path("lim.cdb"), key513, useMap, values));
    ASSERT_TRUE(OLCdb::getAllMatches(Path("lim.cdb"), "v8191", useMap, values));
    EXPECT_EQ(values[0], long8191);
    ASSERT_TRUE(OLCdb::getAllMatches(Path("lim.cdb"), "v8192", useMap, values));
    EXPECT_EQ(values[0], long8192.substr(0, 8191));
    // values still holds the v8192 result here, so the check below also proves that a file that
    // can't be opened clears it.
    EXPECT_FALSE(OLCdb::getAllMatches(Path("missing.cdb"), "v8191", useMap, values));
    EXPECT_TRUE(values.empty());
    // The low-level scrambled search refuses over-long keys.
    const int fd = open(Path("lim.cdb").c_str(), O_RDONLY);
    OLCdb::cdb c;
    OLCdb::cdb_init(c, fd, useMap);
    // An over-long key gives -1, which callers can tell apart from 1 for a match.
    EXPECT_EQ(OLCdb::cdb_findnext_bl(c, key513), -1);
    OLCdb::cdb_findstart(c);
    EXPECT_EQ(OLCdb::cdb_findnext_bl(c, key512), 1);
    OLCdb::cdb_free(c);
    close(fd);
  }
}

TEST_F(OLCdbTest, UnfinishedOrFailedBuildLeavesOldDatabase) {
  Build("db.cdb", {{"k", "old"}}, true);
  {
    std::unique_ptr<OLCdb::cdb_make> maker;
    ASSERT_TRUE(OLCdb::init(Path("db.cdb"), maker));
    ASSERT_EQ(OLCdb::cdb_make_add_bl2(maker.get(), "k", "new", 3), 0);
    // A second init abandons the first build.
    ASSERT_TRUE(OLCdb::init(Path("db.cdb"), maker));
    ASSERT_EQ(OLCdb::cdb_make_add_bl2(maker.get(), "k", "newer", 5), 0);
    std::vector<std::string> values;
    // Two builds have been started on this name by now, yet readers still get the old value,
    // because only finish replaces the file.
    ASSERT_TRUE(OLCdb::getAllMatches(Path("db.cdb"), "k", true, values));
    EXPECT_EQ(ShowList(values), "[old]");
    // Going out of scope abandons the second one.
  }
  std::vector<std::string> values;
  ASSERT_TRUE(OLCdb::getAllMatches(Path("db.cdb"), "k", false, values));
  EXPECT_EQ(ShowList(values), "[old]");
  // No temporary file stays behind.
  EXPECT_EQ(RunCommand("ls " + orlinde_test::ShellQuote(dir_.path())).out, "db.cdb\n");

  // A rename that fails (the final name is a directory) fails the finish and
  // removes the temporary file.
  ASSERT_EQ(mkdir(Path("dir.cdb").c_str(), 0755), 0);
  ASSERT_TRUE(orlinde_test::WriteFile(Path("dir.cdb/x"), ""));
  std::unique_ptr<OLCdb::cdb_make> maker;
  ASSERT_TRUE(OLCdb::init(Path("dir.cdb"), maker));
  // init succeeds although the name is a directory, since the clash shows only at the rename. The
  // failed finish still has to release the maker.
  EXPECT_FALSE(OLCdb::finish(maker));
  EXPECT_FALSE(maker);
  EXPECT_EQ(RunCommand("ls " + orlinde_test::ShellQuote(dir_.path())).out, "db.cdb\ndir.cdb\n");
  std::unique_ptr<OLCdb::cdb_make> none;
  EXPECT_FALSE(OLCdb::finish(none));
  EXPECT_FALSE(OLCdb::init(Path("no/such/dir.cdb"), maker));
  EXPECT_FALSE(maker);
}

TEST_F(OLCdbTest, WriteFailureKeepsOldDatabase) {
  Build("db.cdb", {{"k", "old"}}, true);
  const std::string before = ReadFile(Path("db.cdb"));
  // In a child whose files may not grow past 64 KiB, a build of about 1 MiB
  // fails in an add or in the finish.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the write past the limit return an
    // error, so the failure path runs.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::unique_ptr<OLCdb::cdb_make> maker;
    // _exit skips destructors and exit handlers, so the child neither tears down the parent's
    // fixture nor reports test results. Code 10 means init failed, 11 that finish wrongly
    // succeeded, and 0 that the build failed as expected.
    if (!OLCdb::init(Path("db.cdb"), maker)) _exit(10);
    const std::string value(1000, 'v');
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
      failed = OLCdb::cdb_make_add_bl2(maker.get(), orlinde_test::Numbered("k", i), value.data(),
                                       static_cast<uint32_t>(value.size())) != 0;
    }
    // After a failed add the maker is reset by hand, because _exit would not run its destructor
    // and the temporary file would stay for the directory listing below to find.
    const bool finished = failed ? (maker.reset(), false) : OLCdb::finish(maker);
    _exit(finished ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(Path("db.cdb")), before);
  EXPECT_EQ(RunCommand("ls " + orlinde_test::ShellQuote(dir_.path())).out, "db.cdb\n");
}

TEST_F(OLCdbTest, DamagedFilesNeverCrashOrLoop) {
  std::vector<Record> records;
  // Forty records over 13 keys: key0 occurs at 0, 13, 26 and 39, and no key occurs more than four
  // times. That is the source of the limit of 4 used below; key3 itself occurs three times.
  for (int i = 0; i < 40; ++i) records.push_back({orlinde_test::Numbered("key", i % 13), "value"});
  Build("good.cdb", records, true);
  const std::string good = ReadFile(Path("good.cdb"));
  // Every truncation: searches answer from what is left or fail cleanly.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    ASSERT_TRUE(orlinde_test::WriteFile(Path("cut.cdb"), good.substr(0, cut)));
    for (bool useMap : {true, false}) {
      std::vector<std::string> values;
      // The result is ignored, since a cut may or may not leave matches; only the number of values
      // is bounded.
      OLCdb::getAllMatches(Path("cut.cdb"), "key3", useMap, values);
      ASSERT_LE(values.size(), 4u) << "cut " << cut;
    }
  }
  // Header slots and table entries pointing past the end of the file, and
  // a table as long as the largest count.
  const uint32_t slot = OLCdb::cdb_hash(Scramble("key3").data(), 4) & 255;
  struct Patch {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  const uint32_t tablePos =
      qelsdk_get_u32le(reinterpret_cast<const unsigned char*>(good.data()) + slot * 8);
  // slot * 8 is the table's position and the next 4 bytes its count. In the table, an entry is a
  // hash followed by a record position, so tablePos + 4 patches the first entry's position. The
  // last patch leaves only 4 bytes before the end of the file, too few for a record's two 4-byte
  // lengths.
  const std::vector<Patch> patches = {
      {"table beyond file", slot * 8, 0xFFFFFF00u},
      {"huge table", slot * 8 + 4, 0xFFFFFFFFu},
      {"record beyond file", tablePos + 4, 0x7FFFFFF0u},
      {"record at end", tablePos + 4, static_cast<uint32_t>(good.size() - 4)},
  };
  for (const auto& p : patches) {
    // Each patch starts from a fresh copy, so one kind of damage is tested at a time.
    std::string bad = good;
    unsigned char le[4];
    qelsdk_put_u32le(le, p.value);
    for (int i = 0; i < 4; ++i) {
      bad[p.offset + i] = static_cast<char>(le[i]);
    }
    ASSERT_TRUE(orlinde_test::WriteFile(Path("bad.cdb"), bad));
    for (bool useMap : {true, false}) {
      SCOPED_TRACE(std::string(p.name) + (useMap ? " mapped" : " descriptor"));
      std::vector<std::string> values;
      OLCdb::getAllMatches(Path("bad.cdb"), "key3", useMap, values);
      EXPECT_LE(values.size(), 4u);
    }
  }
}

}  // namespace
