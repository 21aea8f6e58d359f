// The language detector on messages of five languages, made with Python's
// email package from Debian's word lists: by script alone (the engine's
// kind of detector), with a dictionary built from the word lists through
// the lexeme database's import, and with language plug-ins built here as
// shared libraries holding Bloom filters of the word lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "lang_dictionary.h"
#include "lang_fixture.h"
#include "lang_tools_internal.h"
#include "lexemes.h"
#include "qelsdk_tokens.h"

namespace {

using lang_test::Detect;
using lang_test::Detector;
using lang_test::ScanWords;
using lang_test::Word;
using lang_test::BuildDictionary;

// 2^23 bits make 1048576 bytes, or 1 MiB, for each filter file. The same constant goes to the
// plug-in build as FILTER_BITS, so changing it here changes both sides together.
constexpr unsigned kFilterBits = 1u << 23;
// Must not exceed LANG_HASHES, because BuildFilter reads sum[i] for every i below this count.
constexpr int kFilterHashes = 7;

// Tests that build plug-ins ask this first and skip, rather than fail, where the shell finds no
// cc.
bool HaveCompiler() { return std::system("command -v cc >/dev/null 2>&1") == 0; }

// Compiles the test plug-in into `so` with the given -D definitions.
bool BuildPlugin(const std::string &so, const std::vector<std::string> &defines) {
  std::vector<std::string> cmd = {"cc", "-shared", "-fPIC", "-O1", "-o", so};
  for (const std::string &d : defines) cmd.push_back("-D" + d);
  cmd.push_back(std::string(ORLINDE_TEST_DATA) + "/lang_detect/bloom_plugin.c");
  // Folding stderr into stdout puts the compiler's messages in r.out, so a failed build shows them
  // in the test report.
  const auto r = orlinde_test::RunCommand(orlinde_test::ShellCommand(cmd) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The mode is set explicitly so that the umask has no say in it: the detector refuses a
  // world-writable plug-in, as PluginLoading checks.
  return r.status == 0 && chmod(so.c_str(), 0755) == 0;
}

// A Bloom filter of every word of `list`, over the first kFilterHashes of
// the hash values the detector hands to plug-ins.
bool BuildFilter(const std::string &list, const std::string &out) {
  // The vector starts zeroed, so a bit is set only if some word hashed to it.
  std::vector<unsigned char> bits(kFilterBits / 8);
  std::ifstream in(list);
  std::string w;
  size_t n = 0;
  while (std::getline(in, w)) {
    // Each line is hashed as raw bytes without its newline, with the length passed along.
    unsigned sum[LANG_HASHES];
    gethash(reinterpret_cast<const unsigned char *>(w.data()), static_cast<int>(w.size()), sum,
            LANG_HASHES);
    for (int i = 0; i < kFilterHashes; ++i) {
      // The low three bits of b pick the bit and the rest pick the byte: b = 13 sets bit 5 (0x20)
      // of byte 1. Whatever reads the file has to use the same order.
      const unsigned b = sum[i] % kFilterBits;
      bits[b >> 3] = static_cast<unsigned char>(bits[b >> 3] | (1u << (b & 7)));
    }
    ++n;
  }
  // A list that can't be opened leaves n at 0, and a nearly empty one stays at or below 1000. Both
  // return false before anything is written, so a missing list can't pass as a filter that knows
  // no words.
  return n > 1000 && orlinde_test::WriteFile(
                         out, std::string(reinterpret_cast<char *>(bits.data()), bits.size()));
}

// The id is the detector's own language number. It is what Detect should return as best, and it
// also indexes blooms and lang_info. The name is part of the file names in the temporary
// directory, such as msg-german.eml.
struct Language {
  const char *name;
  int id;
  const char *script;  // the engine's kind of detector names this
};
// Three languages share latinX, so script alone can't separate them; telling them apart needs the
// dictionary or the plug-ins. Greek's entry is the language name itself.
const Language kLanguages[] = {{"english", 1, "latinX"},
                               {"german", 2, "latinX"},
                               {"french", 34, "latinX"},
                               {"russian", 3, "cyrillicX"},
                               {"greek", 38, "greek"}};

// The Python script runs once for the suite and fills one temporary directory, and the scanned
// words are kept for all tests. Each test makes its own detector, and those that need a database
// or plug-in directory create a separate subdirectory, so they don't depend on each other's order.
class WordLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orlinde_test::TempDir("lang_words");
    chmod(dir_->path().c_str(), 0700);
    const auto r = orlinde_test::RunPythonScript(orlinde_test::PeerScript("lang_wordlist_peer.py"),
                                                 {dir_->path()});
    // A failing script is recorded, not reported as an error; SetUp then skips every test. dir_
    // stays allocated in that case and is still released by TearDownTestSuite.
    ready_ = r.status == 0;
    if (!ready_) return;
    for (const Language &l : kLanguages) {
      words_[l.name] = ScanWords(orlinde_test::ReadFile(dir_->file(std::string("msg-") + l.name + ".eml")));
    }
  }
  static void TearDownTestSuite() {
    // Resetting the pointer and the map lets the suite be set up again in the same process, as
    // with a repeated run.
    delete dir_;
    dir_ = nullptr;
    words_.clear();
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the bodies can use dir_ and words_
    // without checking them.
    if (!ready_) GTEST_SKIP() << "the word lists are not installed (wamerican, wngerman, wfrench, hunspell-ru, hunspell-el)";
  }

  static std::string Path(const std::string &name) { return dir_->file(name); }

  static inline orlinde_test::TempDir *dir_ = nullptr;
  static inline bool ready_ = false;
  static inline std::map<std::string, std::vector<Word>> words_;
};

TEST_F(WordLists, MessagesGiveTheirWordsToTheDetector) {
  for (const Language &l : kLanguages) {
    const std::vector<Word> &w = words_[l.name];
    // Guards the tests below, whose language choice means little on an empty or very short word
    // list.
    EXPECT_GE(w.size(), 70u) << l.name << ": the scanner gave too few words";
  }
}

TEST_F(WordLists, ScriptsAloneNameTheScriptOrTheOnlyLanguage) {
  // With neither a dictionary nor a plug-in directory, the detector has only the script of each
  // word to go by.
  Detector d(lang_init(1, nullptr, nullptr));
  for (const Language &l : kLanguages) {
    const lang_test::Choice c = Detect(d.get(), words_[l.name]);
    EXPECT_STREQ(lang_lang2str(c.best), l.script) << l.name;
    EXPECT_EQ(c.rc, 1) << l.name;
  }
}

TEST_F(WordLists, DictionaryNamesTheLanguage) {
  const std::string db = Path("db");
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  ASSERT_TRUE(BuildDictionary(db, Path("dict.txt")));
  Detector d(lang_init(1, db.c_str(), nullptr));
  ASSERT_TRUE(d);
  // Confirms that the dictionary is in use before the results that depend on it are judged.
  EXPECT_EQ(d->use_dicts, 1);
  for (const Language &l : kLanguages) {
    const lang_test::Choice c = Detect(d.get(), words_[l.name]);
    EXPECT_EQ(c.best, l.id) << l.name << ": got " << lang_lang2str(c.best);
    EXPECT_EQ(c.rc, 1) << l.name << " share " << c.share;
  }
  // A word the dictionary lacks goes by its script.
  lang_msg_ctx *m = lang_msg_init(d.get());
  // The same unknown word is offered under two scripts. Basic Latin belongs to several languages
  // and yields LNG_OK, while Greek yields LNG_FOUND.
  EXPECT_EQ(lang_process_token(m, THELatinBasic, "zzqxj", 5), LNG_OK);
  EXPECT_EQ(lang_process_token(m, THEGreek, "zzqxj", 5), LNG_FOUND);
  lang_msg_deinit(m);
}

// Records the dictionary path does not count fall back to the script path.
TEST_F(WordLists, DictionaryRecordsItCannotCountGoByScript) {
  std::string many136, many137;
  for (int i = 1; i <= 137; ++i) {
    char hex[16];
    // Each entry is a hexadecimal number with the language above the low byte and the weight 20
    // (0x14) in it. i = 1 gives 0x214, i = 136 wraps to language 1 with 0x114, and i = 137 repeats
    // 0x214. So the first 136 entries name 136 different languages, and the last only makes the
    // list too long.
    std::snprintf(hex, sizeof hex, "%s%x", i > 1 ? " " : "", ((i % 136) + 1) << 8 | 20);
    if (i <= 136) many136 += hex;
    many137 += hex;
  }
  const std::string src = Path("odd.txt");
  ASSERT_TRUE(orlinde_test::WriteFile(src, "alpha," + many136 + "\nbeta," + many137 +
                                               "\ngamma,raw:bytes\ndelta,522\n"));
  const std::string db = Path("odd");
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  ASSERT_TRUE(BuildDictionary(db, src));
  Detector d(lang_init(0, db.c_str(), nullptr));
  ASSERT_TRUE(d);
  lang_msg_ctx *m = lang_msg_init(d.get());
  // found and xlang are running totals, since one message context takes all four words. The order
  // of the rows therefore matters: xlang goes 0, 1, 2 and stays at 2 when delta is counted from
  // the dictionary.
  struct Case {
    const char *word;
    int rc;
    int64_t found, xlang;
  } cases[] = {{"alpha", LNG_FOUND, 1, 0},  // 136 entries: counted from the dictionary
               {"beta", LNG_OK, 1, 1},      // 137: by script
               {"gamma", LNG_OK, 1, 2},     // no LANGDETECT field
               {"delta", LNG_FOUND, 2, 2}}; // one entry: 0x22 weight for language 5
  for (const Case &c : cases) {
    EXPECT_EQ(lang_process_token(m, THELatinBasic, c.word, static_cast<int>(strlen(c.word))), c.rc)
        << c.word;
    EXPECT_EQ(m->found_words, c.found) << c.word;
    EXPECT_EQ(m->xlang_total, c.xlang) << c.word;
  }
  // alpha also has an entry for language 5 (0x514, from i = 4), yet pure holds only the 0x22 from
  // delta, the word with a single language.
  EXPECT_EQ(m->lang_info[5].pure, 0x22);
  lang_msg_deinit(m);
}

TEST_F(WordLists, PluginsNameTheLanguage) {
  if (!HaveCompiler()) GTEST_SKIP() << "no C compiler (cc) to build the plug-ins";
  const std::string dir = Path("bloom");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Greek gets no plug-in, but the loop at the end still expects it, so it has to be found by its
  // script.
  for (const char *name : {"english", "german", "french", "russian"}) {
    const std::string filter = Path(std::string(name) + ".bits");
    ASSERT_TRUE(BuildFilter(Path(std::string("words-") + name + ".txt"), filter)) << name;
    // The quotes inside the definition make FILTER_PATH a C string literal in the plug-in's
    // source.
    ASSERT_TRUE(BuildPlugin(dir + "/" + name + ".so",
                            {"FILTER_PATH=\"" + filter + "\"",
                             "FILTER_BITS=" + std::to_string(kFilterBits) + "u",
                             "FILTER_HASHES=" + std::to_string(kFilterHashes)}))
        << name;
  }
  Detector d(lang_init(1, nullptr, dir.c_str()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bloom, 1);
  EXPECT_NE(d->blooms[1].lib_check, nullptr);
  EXPECT_NE(d->blooms[3].lib_check, nullptr);
  // No plug-in was built for language 4, so its slot stays empty.
  EXPECT_EQ(d->blooms[4].lib, nullptr);
  for (const Language &l : kLanguages) {
    const lang_test::Choice c = Detect(d.get(), words_[l.name]);
    EXPECT_EQ(c.best, l.id) << l.name << ": got " << lang_lang2str(c.best);
  }
}

// Which plug-ins load, and which language a word shared by two goes to.
TEST_F(WordLists, PluginLoading) {
  if (!HaveCompiler()) GTEST_SKIP() << "no C compiler (cc) to build the plug-ins";
  const std::string dir = Path("yes");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (const char *name : {"english", "german", "french", "russian"}) {
    ASSERT_TRUE(BuildPlugin(dir + "/" + name + ".so", {"ANSWER=1"}));
  }
  ASSERT_TRUE(BuildPlugin(dir + "/dutch.so", {"NO_CHECK"}));
  // All these changes come before lang_init, which is where plug-ins are loaded or refused.
  ASSERT_EQ(chmod((dir + "/french.so").c_str(), 0666), 0);
  // symlink fails if the name exists, so the real file goes first. The link points to german.so,
  // which loads under its own name, so a refusal can only be due to the link.
  ASSERT_EQ(unlink((dir + "/russian.so").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/german.so").c_str(), (dir + "/russian.so").c_str()), 0);

  Detector d(lang_init(1, nullptr, dir.c_str()));
  ASSERT_TRUE(d);
  EXPECT_NE(d->blooms[1].lib_check, nullptr);
  EXPECT_NE(d->blooms[2].lib_check, nullptr);
  EXPECT_EQ(d->blooms[34].lib, nullptr) << "a world-writable plug-in is refused";
  EXPECT_EQ(d->blooms[3].lib, nullptr) << "a symbolic link is refused";
  EXPECT_EQ(d->blooms[29].lib, nullptr) << "a plug-in without the check is skipped";
  lang_msg_ctx *m = lang_msg_init(d.get());
  EXPECT_EQ(lang_process_token(m, THELatin, "wort", 4), LNG_FOUND);
  EXPECT_EQ(m->lang_info[1].pure, 100) << "english is asked first";
  // German is loaded too, but the word is credited to one language only.
  EXPECT_EQ(m->lang_info[2].pure, 0);
  EXPECT_EQ(lang_process_token(m, THECyrillic, "slovo", 5), LNG_OK) << "no Cyrillic plug-in loaded";
  lang_msg_deinit(m);

  // Relative and overlong directories load nothing (and still mark the
  // detector as one with plug-ins).
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative name "yes" does exist from here, so an empty slot shows that relative paths are
  // refused, not that the directory was missing.
  ASSERT_EQ(chdir(Path("").c_str()), 0);
  Detector rel(lang_init(1, nullptr, "yes"));
  // Restored before the next assertion, since the working directory belongs to the whole process
  // and a failure would leave it changed for later tests.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->bloom, 1);
  EXPECT_EQ(rel->blooms[1].lib, nullptr);
  // Each "/." adds two characters and still names the same directory, so only the length differs.
  // At 4090 characters or more, adding "/english.so" gives at least 4101.
  std::string longDir = dir;
  while (longDir.size() < 4090) longDir += "/.";
  Detector cut(lang_init(1, nullptr, longDir.c_str()));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->blooms[1].lib, nullptr) << "a path cut by its buffer is never opened";
  // Here the directory stops at 4070 or 4071 characters, and "/english.so" brings it to 4082 at
  // most.
  std::string fits = dir;
  while (fits.size() < 4070) fits += "/.";
  Detector ok(lang_init(1, nullptr, fits.c_str()));
  EXPECT_NE(ok->blooms[1].lib, nullptr) << "a long path that fits loads";
}

}  // namespace
