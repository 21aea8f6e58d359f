// Block and approve lists: the list file format (comments, blanks, first
// word, leading '@' or '.', case, duplicates, long lines), the sender walk
// (levels, approval only for authenticated senders, addresses without '@'),
// the recipient walks, reloads from the configuration directory, concurrent
// checks during reloads, and the restrict-to-me list reaching a whole
// message's score through the public interface.
#include "reputation/olblockapprove.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/orlinde.h"
#include "common/test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;
using Entries = OLBlockApprove::EntrySet;

// Brackets mark where an entry begins and ends, so an empty entry or a stray space shows in a
// failure message.
std::string Show(const Entries& e) {
  std::string out;
  for (const auto& s : e) out += "[" + s + "]";
  return out;
}

TEST(OLBlockApproveFileTest, LinesGiveTheirFirstWordLowerCased) {
  // The NUL case passes its length, because a std::string built from a plain literal would stop at
  // the first NUL and the tail would not be tested.
  const struct {
    const char* what;
    std::string text;
    Entries want;
  } cases[] = {
      {"comment, blank, address with words, domain behind '@'",
       "# a comment\n\n   Alice@Example.ORG   trailing words here\r\n@Example.Net\n",
       {"alice@example.org", "example.net"}},
      {"leading dot and bare domain give the same entry; duplicates collapse",
       ".example.com\nexample.com\nEXAMPLE.COM\n@example.com", {"example.com"}},
      {"only one leading mark is dropped", "@@x.example\n..y.example\n", {"@x.example", ".y.example"}},
      {"a lone mark and a blank-only line give nothing", "@\n.\n \t \r\n", {}},
      {"tab ends the word; '#' only at the start is a comment", "a@b.example\tc\nx#y.example\n",
       {"a@b.example", "x#y.example"}},
      {"a NUL ends the word", std::string("nul@a.example\0tail\n", 20), {"nul@a.example"}},
      {"last line without line feed", "z.example", {"z.example"}},
  };
  for (const auto& c : cases) {
    Entries got;
    OLBlockApprove::parseText(c.text, got);
    EXPECT_EQ(got, c.want) << c.what << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

TEST(OLBlockApproveFileTest, LongLinesAreReadInPieces) {
  // 1022 bytes make one piece; the next piece starts a new entry.
  const std::string first(1021, 'a');
  const struct {
    const char* what;
    std::string text;
    Entries want;
  } cases[] = {
      {"1021 bytes and a line feed fit", first + "\nb.example\n", {first, "b.example"}},
      {"1022 bytes: the line feed is a piece of its own", first + "a\nb.example\n",
       {first + "a", "b.example"}},
      {"1025 bytes: the tail becomes an entry", first + "a" + "tail\n", {first + "a", "tail"}},
  };
  for (const auto& c : cases) {
    Entries got;
    OLBlockApprove::parseText(c.text, got);
    EXPECT_EQ(got.size(), c.want.size()) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The file reader cuts the same pieces as the text reader.
  TempDir dir;
  // The 1022 a's fill one piece and tail starts the next. The 3000 q's are cut into 1022, 1022 and
  // 956; the first two are equal and collapse in the set, so a reader with another piece size
  // would give different entries.
  const std::string text = first + "a" + "tail\n" + std::string(3000, 'q') + "\nend\n";
  ASSERT_TRUE(WriteFile(dir.file("list"), text));
  Entries fromFile, fromText;
  EXPECT_EQ(OLBlockApprove::parseBA(dir.file("list"), fromFile), 1);
  OLBlockApprove::parseText(text, fromText);
  EXPECT_EQ(fromFile, fromText);
  Entries untouched = {"keep"};
  // A file that is not there gives 0 and leaves the set alone. init differs: with the files
  // missing it returns 1 and the lists end up empty.
  EXPECT_EQ(OLBlockApprove::parseBA(dir.file("missing"), untouched), 0);
  EXPECT_EQ(untouched, Entries{"keep"});
}

class BlockApproveTest : public ::testing::Test {
 protected:
  // Writes all four files before init, so a list the caller leaves out is empty and not missing. A
  // failed ASSERT here leaves Load but not the test that called it.
  void Load(const char* blocked, const char* approved, const char* rcpt = "", const char* me = "") {
    ASSERT_TRUE(WriteFile(dir.file(OLBlockApprove::kBlockedFile), blocked));
    ASSERT_TRUE(WriteFile(dir.file(OLBlockApprove::kApprovedFile), approved));
    ASSERT_TRUE(WriteFile(dir.file(OLBlockApprove::kApprovedRcptFile), rcpt));
    ASSERT_TRUE(WriteFile(dir.file(OLBlockApprove::kRestrictToMeFile), me));
    ASSERT_EQ(ba.init(dir.path()), 1);
  }
  TempDir dir;
  OLBlockApprove ba;
};

TEST_F(BlockApproveTest, SenderWalk) {
  Load("Blocked@Example.ORG\nsub.parent.example\nboth@x.example\nspam.example\n",
       "ok@example.org\nparent.example\nboth@x.example\nfriend.example\n");
  const int A = OLBlockApprove::kApproved, B = OLBlockApprove::kBlocked, N = OLBlockApprove::kNeither;
  const struct {
    const char* what;
    std::vector<std::string> addresses;
    bool authenticated;
    int want;
  } cases[] = {
      {"exact blocked address, case-blind", {"BLOCKED@example.org"}, true, B},
      {"exact approved address", {"Ok@Example.Org"}, true, A},
      {"address entry does not cover its domain", {"other@example.org"}, true, N},
      {"domain entry three levels down", {"u@a.b.c.spam.example"}, true, B},
      {"in both lists: approved", {"both@x.example"}, true, A},
      {"blocked subdomain beats approved parent", {"u@sub.parent.example"}, true, B},
      {"directly at the approved parent", {"u@parent.example"}, true, A},
      {"first address that hits decides", {"u@nowhere.example", "u@spam.example", "ok@example.org"},
       true, B},
      {"no '@': compared whole, then the next address", {"spam", "u@friend.example"}, true, A},
      {"no '@' that is a listed domain", {"spam.example"}, true, B},
      {"unauthenticated approved sender is ignored", {"ok@example.org"}, false, N},
      {"unauthenticated: approved parent ignored, nothing else", {"u@parent.example"}, false, N},
      {"unauthenticated: in both lists counts as blocked", {"both@x.example"}, false, B},
      {"unauthenticated: blocked still counts", {"u@spam.example"}, false, B},
      {"no addresses", {}, true, N},
      {"empty address", {""}, true, N},
      {"domain part empty", {"u@"}, true, N},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ba.checkBA(c.addresses, c.authenticated), c.want) << c.what;
  }
}

TEST_F(BlockApproveTest, RecipientWalks) {
  Load("", "", "rcpt.example\nboss@corp.example\n", "me.example\n");
  const struct {
    const char* what;
    std::vector<std::string> addresses;
    int rcpt, me;
  } cases[] = {
      {"domain entry, subdomain, case", {"X@Deep.Rcpt.Example"}, 1, 0},
      {"address entry", {"boss@corp.example"}, 1, 0},
      {"other address at the same domain", {"clerk@corp.example"}, 0, 0},
      {"site's own domain", {"a@me.example"}, 0, 1},
      {"later address hits", {"a@else.example", "b@me.example", "c@rcpt.example"}, 1, 1},
      {"no '@' and not listed ends the check", {"postmaster", "a@rcpt.example"}, 0, 0},
      {"no '@' listed whole", {"me.example"}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ba.checkApprovedRcpt(c.addresses), c.rcpt) << c.what;
    EXPECT_EQ(ba.checkRestrictToMe(c.addresses), c.me) << c.what;
  }
}

TEST_F(BlockApproveTest, ReloadReplacesAllListsAndMissingFilesEmptyThem) {
  Load("spam.example\n", "ok.example\n", "rcpt.example\n", "me.example\n");
  // Proves that the first load took effect; otherwise kNeither after the reload could come from
  // lists that were not filled at all.
  EXPECT_EQ(ba.checkBA({"u@spam.example"}, true), OLBlockApprove::kBlocked);
  for (const char* f : {OLBlockApprove::kBlockedFile, OLBlockApprove::kApprovedFile,
                        OLBlockApprove::kApprovedRcptFile, OLBlockApprove::kRestrictToMeFile}) {
    std::filesystem::remove(dir.file(f));
  }
  ASSERT_EQ(ba.init(dir.path()), 1);
  EXPECT_EQ(ba.checkBA({"u@spam.example", "u@ok.example"}, true), OLBlockApprove::kNeither);
  EXPECT_EQ(ba.checkApprovedRcpt({"u@rcpt.example"}), 0);
  EXPECT_EQ(ba.checkRestrictToMe({"u@me.example"}), 0);
}

// Checks on many threads while the lists are reloaded: a check sees the
// old or the new lists, never a mix (the two files change together).
TEST_F(BlockApproveTest, ChecksDuringReloadsSeeWholeLists) {
  Load("a.example\n", "b.example\n");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The sender must be authenticated, or the approved list would be ignored and kNeither
        // would be a normal answer. If the blocked list were new and the approved one old, both
        // would hold b.example and a.example would give kNeither. The opposite mix does the same
        // to b.example, so both checks are needed. x and y may come from different generations.
        const int x = ba.checkBA({"u@a.example"}, true);
        const int y = ba.checkBA({"u@b.example"}, true);
        // Generation 1: a blocked, b approved. Generation 2: swapped.
        if (x == OLBlockApprove::kNeither || y == OLBlockApprove::kNeither) mixed.fetch_add(1);
      }
    });
  }
  // Round 0 writes the second generation, so each reload swaps the lists. Both files are written
  // before init reads them on this same thread.
  for (int round = 0; round < 40; ++round) {
    const bool even = round % 2 == 0;
    ASSERT_TRUE(WriteFile(dir.file(OLBlockApprove::kBlockedFile), even ? "b.example\n" : "a.example\n"));
    ASSERT_TRUE(WriteFile(dir.file(OLBlockApprove::kApprovedFile), even ? "a.example\n" : "b.example\n"));
    ASSERT_EQ(ba.init(dir.path()), 1);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

// Through the public interface: the site's own list in the configuration
// directory decides the direction of the restrict-to-me factor for the
// sample's recipient (alice@example.org).
TEST(BlockApproveEngineTest, RestrictToMeListLoadedByInitialise) {
  const std::string sample =
      ReadFile(std::string(ORLINDE_SOURCE_DIR) + "/examples/messages/01-spam-pharmacy.eml");
  // Scores the sample with a fresh copy of the example configuration, so the runs differ in the
  // site's own list alone and the source tree stays unchanged. A null ownList leaves the directory
  // as copied. ASSERT cannot be used in a lambda that returns a value, hence EXPECT and the return
  // of 0 by hand.
  auto scoreWith = [&](const char* ownList) {
    TempDir conf("orlinde_ba_engine");
    const std::filesystem::path src = std::string(ORLINDE_SOURCE_DIR) + "/examples/conf";
    for (const auto& e : std::filesystem::directory_iterator(src)) {
      std::filesystem::copy_file(e.path(), conf.file(e.path().filename().string()));
    }
    if (ownList != nullptr) {
      EXPECT_TRUE(WriteFile(conf.file(OLBlockApprove::kRestrictToMeFile), ownList));
    }
    VeskaraHandle* h = Veskara_constructor(conf.path().c_str());
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return 0u;
    // The list file and both options are in place before Veskara_initialize, which loads the list.
    EXPECT_EQ(Veskara_setOption(h, "restrict_to_me", "yes"), ORLINDE_RC_OK);
    EXPECT_EQ(Veskara_setOption(h, "restrict_to_me_factor", "20"), ORLINDE_RC_OK);
    EXPECT_EQ(Veskara_initialize(h), ORLINDE_RC_OK);
    VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
    unsigned score = 0;
    if (m != nullptr) {
      VeskaraMsg_setSmtpIPaddr(m, "203.0.113.9");
      EXPECT_EQ(VeskaraMsg_computeScore(m, sample.data(), static_cast<unsigned>(sample.size()), &score),
                ORLINDE_RC_OK);
      // The message was made from the engine handle, so it is destroyed before it.
      VeskaraMsg_destructor(m);
    }
    Veskara_destructor(h);
    return score;
  };
  const unsigned noList = scoreWith(nullptr);
  const unsigned ours = scoreWith("# our domain\n@EXAMPLE.org\n");
  // Near misses: an unrelated domain, and the recipient's local part at example.com instead of
  // example.org.
  const unsigned otherList = scoreWith("elsewhere.example\nalice@example.com\n");
  // A score of 0 could not be lowered, so the comparison with ours needs a positive start.
  ASSERT_GT(noList, 0u);
  EXPECT_LT(ours, noList) << "a recipient at the site's own domain lowers the score";
  EXPECT_EQ(otherList, noList) << "a list without the recipient scores as no list";
}

}  // namespace
}  // namespace Orlinde
