// Database text import: source texts become trios that the read path, the
// tinycdb tools and the Python peer read back; failed builds leave the old
// trio as it was.
#include <gtest/gtest.h>
#include <cdb.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../lexdb_fixture.h"
#include "common/test_util.h"
#include "lexdb_internal.h"
#include "lexemes.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// The needed size goes into *written before the space check, so a caller that gets 1 back knows
// how much to offer next time. When calls is set, refused calls are counted too; a null calls
// turns counting off.
int TextAsData(const char* text, uint32_t len, unsigned char* out, uint32_t osize,
               uint32_t* written, void* calls) {
  if (calls) ++*static_cast<int*>(calls);
  *written = len;
  if (len > osize) return 1;
  memcpy(out, text, len);
  return 0;
}

// Descriptors open in this process: a build leaves none behind.
size_t OpenFds() {
  size_t n = 0;
  std::error_code ec;
  // The iterator holds a descriptor on the directory itself, so each count includes it. That
  // cancels out when two results are compared, which is the only use made of them.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string Trust(const QELSDK_MSG_TRUST_CLASS& t) {
  // Four bytes as two hex digits each, plus the terminating zero, make 9. A source line ending in
  // SPAM,01,02,03 comes out as "02010203".
  char b[9];
  snprintf(b, sizeof b, "%02x%02x%02x%02x", t.trust, t.classId, t.probability, t.reserved);
  return b;
}

// Each test works on a database named db in its own temporary directory, with the source text
// beside it as src.txt. Import writes a database there, and Lexeme and Entries look at what ended
// up on disk.
class LexImportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const char* ext) const { return dir_.file(std::string("db") + ext); }

  // Imports `text` with the text-as-data callback; the import's code and
  // the build's code.
  std::pair<int, int> Import(const std::string& text, uint32_t options = LEXI_CDB_UNIQUE_CTRL,
                             int* calls = nullptr) {
    LEX_IMPORT ictx = lex_import_init_dir(dir_.path().c_str(), "db", dir_.path().c_str(), 0, 0);
    EXPECT_NE(ictx, nullptr);
    // The ASSERT macros need a function that returns void, so the null case is handled by hand.
    // -100 stands for a step that was not reached.
    if (ictx == nullptr) return {-100, -100};
    lex_import_set_callback(ictx, TextAsData);
    lex_import_set_ucontext(ictx, calls);
    lex_import_setopt(ictx, options);
    const std::string in = dir_.file("src.txt");
    WriteFile(in, text);
    FILE* f = fopen(in.c_str(), "rb");
    const int rc = lex_import_file(ictx, f, 0);
    fclose(f);
    // The build runs only after a clean import. A failed import therefore shows as its own code
    // paired with -100.
    const int built = rc == 0 ? lex_import_create_db(ictx) : -100;
    lex_import_close(ictx);
    return {rc, built};
  }

  // The data stored for a lexeme key, "<none>" when absent.
  std::string Lexeme(const std::string& key) {
    // The storage is opened afresh on each call, so the answer reflects the files of the latest
    // build and not a view kept from an earlier one.
    LEX_STORAGE s = lex_storage_init_dir(dir_.path().c_str(), "db");
    if (s == nullptr) return "<none>";  // an empty build leaves no files
    LEX_SEARCH q = lex_search_init(s);
    const void* d = nullptr;
    uint32_t n = 0, id = 0;
    const int r = lex_search_alone(q, LEX_LEXEME, key.data(), key.size(), &id, &d, &n);
    std::string out = r == 1 ? std::string(static_cast<const char*>(d), n) : "<none>";
    lex_search_close(q);
    lex_storage_close(s);
    return out;
  }

  // The -A option also lists names that start with a dot, so a hidden leftover of a build would
  // show up here. The source text is taken out because the tests put it there themselves.
  std::vector<std::string> Entries() {
    const auto r = RunCommand("ls -A " + orlinde_test::ShellQuote(dir_.path()));
    auto v = orlinde_test::SplitLines(r.out);
    v.erase(std::remove(v.begin(), v.end(), "src.txt"), v.end());
    return v;
  }

  TempDir dir_{"leximport"};
};

// The standard build: one lexeme, one phrase, one range, read back by the
// container interface, the tinycdb tools and the Python peer.
TEST_F(LexImportTest, BuildsATrioEveryReaderAgreesOn) {
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(WriteFile(src, "w,HAM,00,00,00\ntwo words,SPAM,01,02,03\n10.0.0.0/8,HAM,00,00,00\n"));
  ASSERT_EQ(lexemes_create_database(src.c_str(), dir_.path().c_str(), "db", nullptr, 0, 0), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"db.cdb", "db.ips", "db.phi"}));

  // Skipping here ends the test, so the container and peer checks further down run only where the
  // tool is installed.
  if (!lexdb_test::HaveCdbTool()) GTEST_SKIP() << "tinycdb cdb tool not installed";
  // cdb -d lists every record: the version record, w, and the phrase words.
  const auto dump = RunCommand(ShellCommand({"cdb", "-d", Path(".cdb")}));
  ASSERT_EQ(dump.status, 0);
  EXPECT_NE(dump.out.find("+4,4:\x00\x00\x00\x00->\x03\x01\x00\x00\n"), std::string::npos);
  EXPECT_NE(dump.out.find("+1,8:w->\x40\x00\x00\x40\x01\x00\x00\x00\n"), std::string::npos);
  // A word that merely continues a phrase stores a single flag byte, 0x20, with no offset and no
  // data.
  EXPECT_NE(dump.out.find("+5,1:words->\x20\n"), std::string::npos);
  // Each dumped record starts with a plus sign, and no key or value here contains that byte, so
  // counting the signs counts the records.
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '+'), 4) << dump.out;
  const auto q = RunCommand(ShellCommand({"cdb", "-q", Path(".cdb"), "two"}));
  ASSERT_EQ(q.status, 0);
  // One flag byte and a four-byte offset with the high byte first. The flag 0x30 is 0x20 for a
  // phrase word together with 0x10 for an entry point, and the offset 0x2c is 44.
  ASSERT_EQ(q.out.size(), 5u);
  EXPECT_EQ(q.out[0], '\x30') << "start word: phrase word with an entry point";
  EXPECT_EQ(q.out.substr(1), std::string("\x00\x00\x00\x2c", 4))
      << "its tree right after the header";

  t_lex_container* c = lexemes_init_by_name(dir_.path().c_str(), 0, "db");
  ASSERT_NE(c, nullptr);
  t_lex_context* x = lexemes_init_search(c);
  QELSDK_MSG_TRUST_CLASS t;
  EXPECT_EQ(lexemes_check_alone(x, 20, "w", 1, &t), 1);
  EXPECT_EQ(Trust(t), "01000000");
  EXPECT_EQ(lexemes_check_phrase(x, "two words", 9, &t), 1);
  EXPECT_EQ(Trust(t), "02010203");
  EXPECT_EQ(lexemes_check_alone(x, 5, "10.200.3.4", 10, &t), 1);
  EXPECT_EQ(Trust(t), "01000000");
  EXPECT_EQ(lexemes_check_alone(x, 5, "11.0.0.0", 8, &t), 0);
  lexemes_deinit_search(x);
  lexemes_deinit(c);
  // The peer prints the phrase data as hex. Its last eight digits, 02010203, are the same trust
  // bytes that the container interface returned above.
  EXPECT_EQ(lexdb_test::Peer({"list", dir_.path(), "db"}, ""),
            "[[[\"two\", \"words\"], \"00004002010203\"]]\n");
}

TEST_F(LexImportTest, SourceTextLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> lexemes;  // key -> data ("<none>")
  };
  // Two outcomes must be kept apart. A malformed line ends the text without an error, so later
  // lines are lost, while a line whose key exceeds 1024 bytes or whose data exceeds 2048 is
  // dropped alone and the following z,2 is still read. A single comma inside the data is kept, as
  // in x,y,z, which gives "y,z".
  const Case cases[] = {
      {"a non-record line ends the text", "a,1\nfoo\nb,2\n", {{"a", "1"}, {"b", "<none>"}}},
      {"empty lines and CR LF", "\r\n\na,1\r\n\nb,2", {{"a", "1"}, {"b", "2"}}},
      {"a line of blanks ends the text", "a,1\n  \nb,2\n", {{"a", "1"}, {"b", "<none>"}}},
      {"doubled comma ends the data", "a,b,,c\nx,y,z\n", {{"a", "b"}, {"x", "y,z"}}},
      {"leading blanks belong to the key", " lead,1\n", {{" lead", "1"}, {"lead", "<none>"}}},
      {"blanks before the comma too", "k \t,1\n", {{"k \t", "1"}}},
      {"comma at the line end ends the text", "a,1\nb,\nc,3\n", {{"a", "1"}, {"b", "<none>"}}},
      {"a line starting with a comma ends it", ",x\na,1\n", {{"a", "<none>"}}},
      {"CR inside the data ends the data", "a,1\r2\n", {{"a", "1"}}},
      {"not an address is a lexeme", "1.2.3,x\n", {{"1.2.3", "x"}}},
      {"blank before a prefix makes a phrase", "1.2.3.4 /24,x\n", {{"1.2.3.4", "<none>"}}},
      {"key of 1024 bytes", std::string(1024, 'k') + ",1\n", {{std::string(1024, 'k'), "1"}}},
      {"key of 1025 bytes is skipped",
       std::string(1025, 'k') + ",1\nz,2\n",
       {{std::string(1025, 'k'), "<none>"}, {"z", "2"}}},
      {"data of 2048 bytes", "d," + std::string(2048, 'v') + "\n", {{"d", std::string(2048, 'v')}}},
      {"data of 2049 bytes is skipped",
       "d," + std::string(2049, 'v') + "\nz,2\n",
       {{"d", "<none>"}, {"z", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [rc, built] = Import(c.text);
    // Ending the text early is still success, so every row expects 0 from both steps and only the
    // lookups tell the rows apart.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(built, 0);
    for (const auto& [key, want] : c.lexemes) EXPECT_EQ(Lexeme(key), want) << key.substr(0, 16);
  }
}

TEST_F(LexImportTest, ErrorsAndOptions) {
  // A duplicate lexeme stops the import unless the option word is 0.
  EXPECT_EQ(Import("w,1\nw,2\n").first, LEX_FAIL);
  EXPECT_EQ(Import("w,1\nw,2\n", 0), std::make_pair(0, 0));
  // With the duplicate check off both records are accepted, and a lookup finds the first one.
  EXPECT_EQ(Lexeme("w"), "1");
  // A callback that needs more than the offered space is called again.
  int calls = 0;
  EXPECT_EQ(Import("big," + std::string(2048, 'b') + "\n", LEXI_CDB_UNIQUE_CTRL, &calls),
            std::make_pair(0, 0));
  // The first call returned 1 after reporting 2048 bytes, and the second was offered enough room
  // and copied the data.
  EXPECT_EQ(calls, 2);
  // Only empty lines: no lexeme file, and the old trio goes with the build.
  EXPECT_EQ(Import("\n\n\n"), std::make_pair(0, 0));
  EXPECT_TRUE(Entries().empty()) << orlinde_test::ShowList(Entries());
  // An over-long line fails the import instead of being cut.
  EXPECT_EQ(Import("a,1\n" + std::string(70000, 'x') + ",1\n").first, LEX_FAIL);

  LEX_IMPORT ictx = lex_import_init_dir(dir_.path().c_str(), "db", nullptr, 0, 0);
  ASSERT_NE(ictx, nullptr);
  // Lines cannot be imported until a callback is set, since it is what turns the text after the
  // comma into stored data.
  EXPECT_EQ(lex_import_line(ictx, "a,1", 3, 1), LEX_API) << "no callback";
  lex_import_set_callback(ictx, TextAsData);
  const std::string big(6146, 'a');
  EXPECT_EQ(lex_import_line(ictx, big.data(), big.size(), 1), LEX_FAIL);
  // With both kinds allowed, text that reads as an address goes to the range file. The search in
  // db.ips further down confirms it.
  EXPECT_EQ(lex_import_add(ictx, LEX_IP | LEX_LEXEME, "1.2.3.4", 7, "ip", 2), LEX_OK);
  EXPECT_EQ(lex_import_add(ictx, LEX_ALL, "p q", 3, "ph", 2), LEX_OK);
  // The type word limits what the text may be: "word" is no address, so it is refused when only
  // addresses are allowed. Refused calls do not spoil the context, as the same key is accepted
  // next and the build still succeeds.
  EXPECT_EQ(lex_import_add(ictx, LEX_IP, "word", 4, "x", 1), LEX_BADPAR);
  EXPECT_EQ(lex_import_add(ictx, LEX_ALL, "word", 4, "lx", 2), LEX_OK);
  EXPECT_EQ(lex_import_add(ictx, LEX_ALL, "word", 4, "", 0), LEX_BADPAR);
  EXPECT_EQ(lex_import_create_db(ictx), 0);
  // A context can be built once; a second build needs a new context.
  EXPECT_EQ(lex_import_create_db(ictx), LEX_API);
  lex_import_close(ictx);
  EXPECT_EQ(Lexeme("word"), "lx");
  IP_STORAGE ips = ip_storage_init(Path(".ips").c_str());
  ASSERT_NE(ips, nullptr);
  const void* d = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ip_storage_search(ips, "1.2.3.4", &d, &n), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(d), n), "ip");
  ip_storage_close(ips);
  // Closing without building leaves no database files.
  const auto before = Entries();
  ictx = lex_import_init_dir(dir_.path().c_str(), "other", nullptr, 0, 0);
  ASSERT_NE(ictx, nullptr);
  lex_import_set_callback(ictx, TextAsData);
  // The 19 bytes hold three lines, one lexeme, one phrase and one address, the last without a line
  // end. All three kinds are thus pending when the context is closed.
  EXPECT_EQ(lex_import_line(ictx, "k,1\np q,2\n1.1.1.1,3", 19, 1), 0);
  lex_import_close(ictx);
  EXPECT_EQ(Entries(), before);
}

// A generated source of lexemes, phrases and ranges: every line is found
// again through the container interface.
TEST_F(LexImportTest, EveryGeneratedLineReadsBack) {
  // The fixed seed gives the same source text on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  const char* names[] = {"HAM", "SPAM", "UNK", "SKIP"};
  // Both arrays are indexed by tr and must stay in the same order.
  const unsigned kTrustValue[] = {MSG_HAM, MSG_SPAM, MSG_UNK, MSG_SKIP};
  std::string text;
  std::map<std::string, std::string> lexemes, phrases;  // text -> trust hex
  std::vector<std::pair<std::string, std::string>> ips;
  for (int i = 0; i < 3000; ++i) {
    const unsigned tr = rng() % 4;
    const unsigned a = rng() % 256, b = rng() % 256, c = rng() % 256;
    char tc[32], want[9];
    // The source gets upper-case hex and the expected text lower-case, to match Trust. For example
    // SPAM,0A,1F,FF is expected back as "020a1fff".
    snprintf(tc, sizeof tc, "%s,%02X,%02X,%02X", names[tr], a, b, c);
    snprintf(want, sizeof want, "%02x%02x%02x%02x", kTrustValue[tr], a, b, c);
    // Each of the three kinds gets 1000 of the 3000 lines. The loop number is part of every key,
    // so no two lines of a kind collide.
    switch (i % 3) {
      case 0: {
        const std::string key = "lx" + std::to_string(i);
        lexemes[key] = want;
        text += key + "," + tc + "\n";
        break;
      }
      case 1: {
        // Only 50 different first words serve 1000 phrases, so many phrases branch from the same
        // start word. The second words w1 to w49 may also be start words of other phrases.
        const std::string p = "w" + std::to_string(rng() % 50) + " w" + std::to_string(i);
        phrases[p] = want;
        text += p + "," + tc + "\n";
        break;
      }
      default: {
        // The two middle-changing octets encode i, which keeps the addresses distinct: i = 2999
        // gives 31.183.0.1. This a hides the number of the same name, which tc and want have
        // already used.
        const std::string a = std::to_string(20 + i / 256) + "." + std::to_string(i % 256) + ".0.1";
        ips.emplace_back(a, want);
        // The source names a one-address range with /32, while the lookup below uses the bare
        // address.
        text += a + "/32," + tc + "\n";
        break;
      }
    }
  }
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(WriteFile(src, text));
  ASSERT_EQ(
      lexemes_create_database(src.c_str(), dir_.path().c_str(), "db", dir_.path().c_str(), 12, 2),
      0);
  t_lex_container* c = lexemes_init_by_name(dir_.path().c_str(), 0, "db");
  ASSERT_NE(c, nullptr);
  t_lex_context* x = lexemes_init_search(c);
  QELSDK_MSG_TRUST_CLASS t;
  for (const auto& [k, want] : lexemes) {
    // A missing key stops the test at once, so t is never compared when the search did not fill
    // it.
    ASSERT_EQ(lexemes_check_alone(x, 20, k.data(), k.size(), &t), 1) << k;
    EXPECT_EQ(Trust(t), want) << k;
  }
  for (const auto& [p, want] : phrases) {
    ASSERT_EQ(lexemes_check_phrase(x, p.data(), p.size(), &t), 1) << p;
    EXPECT_EQ(Trust(t), want) << p;
  }
  for (const auto& [a, want] : ips) {
    ASSERT_EQ(lexemes_check_alone(x, 5, a.data(), a.size(), &t), 1) << a;
    EXPECT_EQ(Trust(t), want) << a;
  }
  lexemes_deinit_search(x);
  lexemes_deinit(c);
}

// The old trio survives every failed build.
TEST_F(LexImportTest, FailedBuildsKeepTheOldTrio) {
  // Counted before the first build, so the comparison at the end covers the successful build as
  // well as the failing ones.
  const size_t fds = OpenFds();
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(WriteFile(src, "old,HAM,00,00,00\nold phrase,SPAM,00,00,00\n1.1.1.1,HAM,00,00,00\n"));
  ASSERT_EQ(lexemes_create_database(src.c_str(), dir_.path().c_str(), "db", nullptr, 0, 0), 0);
  const std::string cdb = ReadFile(Path(".cdb")), phi = ReadFile(Path(".phi")),
                    ips = ReadFile(Path(".ips"));
  // Compares the three files byte for byte and also the whole directory listing, so a temporary
  // file left behind by a failed build is caught too.
  auto unchanged = [&] {
    EXPECT_EQ(ReadFile(Path(".cdb")), cdb);
    EXPECT_EQ(ReadFile(Path(".phi")), phi);
    EXPECT_EQ(ReadFile(Path(".ips")), ips);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"db.cdb", "db.ips", "db.phi"}))
        << orlinde_test::ShowList(Entries());
  };
  // Large enough to pass the file-size limit set below: a constant database spends 8 bytes of
  // header and 16 of hash slots on each record, so 20000 lexemes take 480000 bytes before any key
  // or data.
  std::string big;
  for (int i = 0; i < 20000; ++i)
    big += "new" + std::to_string(i) + ",HAM,00,00,00\nnew phrase" + std::to_string(i) +
           ",SPAM,00,00,00\n";
  big += "2.2.2.2,HAM,00,00,00\n";

  // Conflicting range data: the IP-range build fails.
  ASSERT_TRUE(WriteFile(src, "n,HAM,00,00,00\n3.3.3.3,HAM,00,00,00\n3.3.3.3,SPAM,00,00,00\n"));
  // The lexeme n is valid and only the ranges conflict, yet none of the three files may be
  // replaced.
  EXPECT_EQ(lexemes_create_database(src.c_str(), dir_.path().c_str(), "db", nullptr, 0, 0), -1);
  unchanged();

  // A full disk: a file-size limit in a child process.
  ASSERT_TRUE(WriteFile(src, big));
  // The limit covers the whole process and lowers the hard limit too, so it is confined to a
  // child. The source text is written before the fork because it exceeds the limit itself.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process. Once ignored, the write fails with an error
    // instead, which the build has to notice and report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {200000, 200000};
    setrlimit(RLIMIT_FSIZE, &rl);
    const int rc =
        lexemes_create_database(src.c_str(), dir_.path().c_str(), "db", dir_.path().c_str(), 0, 0);
    // Leaving through _exit skips destructors and exit handlers, so the child does not remove the
    // temporary directory or write out buffered test output a second time. The exit status carries
    // the verdict to the parent.
    _exit(rc == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the build must report failure";
  unchanged();

  // An unwritable target: a directory where the lexeme file would go.
  ASSERT_TRUE(WriteFile(src, "n,HAM,00,00,00\n"));
  // Here the target directory is writable and only the directory passed as the fourth argument
  // does not exist.
  EXPECT_EQ(lexemes_create_database(src.c_str(), dir_.path().c_str(), "db", "/nonexistent", 0, 0),
            -1);
  unchanged();
  const std::string blocked = dir_.file("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blocked + "/db.cdb").c_str(), 0755), 0);
  // The file inside keeps the directory from being empty, so neither a rename onto db.cdb nor a
  // plain removal of it can succeed.
  ASSERT_TRUE(WriteFile(blocked + "/db.cdb/keep", "x"));
  ASSERT_TRUE(WriteFile(blocked + "/db.ips", "old ips"));
  EXPECT_EQ(lexemes_create_database(src.c_str(), blocked.c_str(), "db", nullptr, 0, 0), -1);
  EXPECT_EQ(ReadFile(blocked + "/db.ips"), "old ips");
  // The listing shows that no db.phi was put in place and no temporary file stayed behind,
  // although only the lexeme file was blocked.
  EXPECT_EQ(RunCommand("ls -A " + blocked).out, "db.cdb\ndb.ips\n");
  EXPECT_EQ(OpenFds(), fds) << "descriptors left open";
}

TEST_F(LexImportTest, CProgramBuildsAndSearches) {
  const std::string client = std::string(ORLINDE_BINARY_DIR) + "/tests/lexdb_c_client";
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(WriteFile(
      src, "tok,SPAM,05,06,07\ngood day,HAM,01,02,03\n10.0.0.0-10.0.0.9,SPAM,00,00,00\n"));
  const auto r = RunCommand(ShellCommand(
      {client, "--build", src, dir_.path(), "db", "tok", "ip:10.0.0.7", "good", "day"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // output begins with the text.
  EXPECT_EQ(r.out.rfind("tok 1 02050607 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n10.0.0.7 1 02000000 16\n"), std::string::npos) << r.out;
  // 01010203 is HAM followed by 01,02,03, the trust of "good day", found from two separate
  // arguments.
  EXPECT_NE(r.out.find("  phrase 1 01010203 "), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Writes a constant database of `records` in order.
void WriteCdb(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& records) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  struct cdb_make m;
  ASSERT_EQ(cdb_make_start(&m, fd), 0);
  for (const auto& [k, v] : records)
    ASSERT_EQ(cdb_make_add(&m, k.data(), k.size(), v.data(), v.size()), 0);
  // Finishing writes the hash tables and the table of their positions; without it no lookup could
  // find the records.
  ASSERT_EQ(cdb_make_finish(&m), 0);
  close(fd);
}

// Owns the descriptor and the open database for one scope. An fd of -1 means that opening failed,
// and users check it before touching c.
struct OpenCdb {
  struct cdb c {};
  int fd = -1;
  explicit OpenCdb(const std::string& path) {
    fd = open(path.c_str(), O_RDONLY);
    // When the file is no valid database, fd goes back to -1, so the destructor neither frees c
    // nor closes the descriptor twice.
    if (fd >= 0 && cdb_init(&c, fd) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~OpenCdb() {
    if (fd >= 0) {
      cdb_free(&c);
      close(fd);
    }
  }
};

TEST_F(LexImportTest, MergeOfLexemesAndDictionary) {
  // The lengths are given because a string built from a plain literal would stop at the first zero
  // byte.
  const std::string v("\0\0\0\0", 4), ver("\x03\x01\x00\x00", 4);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lex, dic;
    int rc;
    std::vector<std::pair<std::string, std::string>> want;  // key -> value
  };
  // The first byte of a value holds flags: 0x40 for data, 0x20 for a phrase word, 0x10 for an
  // entry point. A merge combines them, so 0x40 and 0x30 give 0x70, followed by the four offset
  // bytes and then the lexeme's data. Literals such as "\x40" "DATA" are split because D and A
  // would otherwise be read as further hex digits.
  const Case cases[] = {
      {"version only, empty dictionary", {{v, ver}}, {}, 1, {{v, ver}}},
      {"lexeme that starts a phrase",
       {{v, ver}, {"good", std::string("\x40" "DATA")}},
       {{"good", std::string("\x30\0\0\0\0", 5)}, {"day", "\x20"}},
       4,
       {{"good", std::string("\x70\0\0\0\0", 5) + "DATA"}, {"day", "\x20"}}},
      {"lexeme inside a phrase",
       {{v, ver}, {"day", std::string("\x40" "D")}},
       {{"good", std::string("\x30\0\0\0\0", 5)}, {"day", "\x20"}},
       4,
       {{"day", "\x60" "D"}, {"good", std::string("\x30\0\0\0\0", 5)}}},
      {"data in the dictionary", {{v, ver}, {"w", "\x40" "x"}}, {{"w", "\x60" "x"}}, LEX_FAIL, {}},
      {"entry point in a lexeme",
       {{v, ver}, {"w", std::string("\x50\0\0\0\0", 5)}},
       {{"w", "\x20"}},
       LEX_FAIL,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lex = dir_.file("lex.cdb"), dic = dir_.file("dic.cdb"),
                      out = dir_.file("out.cdb");
    WriteCdb(lex, c.lex);
    WriteCdb(dic, c.dic);
    OpenCdb l(lex), d(dic);
    ASSERT_GE(l.fd, 0);
    ASSERT_GE(d.fd, 0);
    // In the successful rows the result equals the records of both inputs added up: 2 + 2 gives 4,
    // although only three keys are distinct.
    EXPECT_EQ(cdb_merge(&l.c, &d.c, out.c_str()), c.rc);
    if (c.rc < 0) {
      // The earlier rows have already written out.cdb, so a failed merge must also leave no older
      // file under that name.
      EXPECT_EQ(access(out.c_str(), F_OK), -1) << "a failed merge leaves no output";
      continue;
    }
    OpenCdb o(out);
    ASSERT_GE(o.fd, 0);
    for (const auto& [k, want] : c.want) {
      ASSERT_EQ(cdb_find(&o.c, k.data(), k.size()), 1) << k;
      const std::string got(static_cast<const char*>(cdb_getdata(&o.c)), cdb_datalen(&o.c));
      // Compared as hex because the values contain zero and unprintable bytes that would make a
      // failure message unreadable.
      EXPECT_EQ(orlinde_test::Hex(got), orlinde_test::Hex(want)) << k;
    }
  }
}

}  // namespace
