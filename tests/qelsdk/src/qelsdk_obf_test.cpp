// Obfuscation scanner: the decoded domains and phones with their counts and
// scores, chunking independence, the stream life cycle, trust handling,
// the feature table, the pool and the suffix truncation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qelsdk_stat_msg_internal.h"
#include "common/test_util.h"
#include "log_capture.h"
#include "obf_fixture.h"
#include "qelsdk_stat_msg.h"

namespace {

using qelsdk_test::LogCapture;
using qelsdk_test::ObfHarness;
using qelsdk_test::ObfToken;

struct Expect {
  const char *text;
  int type;  // THEDOMAINTEXT, THEPHONE, or 0 for no token
  const char *token;
  int count[5];
  int obf_index;
  int spam_index;
  int prob;
  int cc;
};

void CheckOne(const Expect &e, const std::vector<ObfToken> &got) {
  SCOPED_TRACE(e.text);
  if (e.type == 0) {
    EXPECT_TRUE(got.empty()) << "got " << got.size() << " tokens, first " << got[0].text
                             << ", want none";
    return;
  }
  ASSERT_EQ(got.size(), 1u);
  const ObfToken &t = got[0];
  EXPECT_EQ(t.type, e.type);
  EXPECT_EQ(t.text, e.token);
  ASSERT_TRUE(t.has_info);
  const OBF_INDEX &x = t.info.obf_index_info;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(x.obf_count[i], e.count[i]) << "obf_count[" << i << "]";
  EXPECT_EQ(x.obf_index, e.obf_index);
  EXPECT_EQ(x.spam_index, e.spam_index);
  EXPECT_EQ(t.info.prob, e.prob);
  if (e.type == THEPHONE) {
    EXPECT_EQ(t.info.extra.ph_info.cc, e.cc);
  }
}

// Domains: each disguise kind with its counts and scores.
TEST(ObfDomain, DecodedAndScored) {
  const Expect cases[] = {
      // Kind 1: the dot as a word; d0t; capital D with small o; two dots.
      {"visit example dot com today", THEDOMAINTEXT, "example.com", {1, 0, 1, 0, 0}, 30, 0, 60, 0},
      {"visit example d0t com today", THEDOMAINTEXT, "example.com", {2, 0, 1, 1, 0}, 50, 40, 80, 0},
      {"visit example Dot com today", THEDOMAINTEXT, "example.com", {1, 0, 1, 0, 0}, 30, 0, 30, 0},
      {"Visit Example Dot com", THEDOMAINTEXT, "example.com", {1, 0, 1, 0, 0}, 33, 5, 60, 0},
      {"go mail dot example dot com now", THEDOMAINTEXT, "mail.example.com", {2, 0, 2, 0, 0}, 30,
       0, 80, 0},
      {"see example (dot) com here", THEDOMAINTEXT, "example.com", {3, 0, 1, 0, 2}, 50, 0, 70, 0},
      {"see example [.] com here", THEDOMAINTEXT, "example.com", {4, 2, 0, 0, 2}, 20, 30, 60, 0},
      // Kinds 2 and 4: www with spaced or symbol-separated parts.
      {"www example com", THEDOMAINTEXT, "www.example.com", {2, 0, 0, 2, 0}, 70, 60, 50, 0},
      {"www*example*com", THEDOMAINTEXT, "www.example.com", {2, 0, 0, 2, 0}, 60, 70, 55, 0},
      // Kind 5: letters spread out before a spaced-out com.
      {"e x a m p l e . c o m ", THEDOMAINTEXT, "example.com", {10, 10, 0, 0, 0}, 44, 10, 70, 0},
      // Kind 8: capital DOT and the AT e-mail (general suffix list).
      {"exampleDOTcom", THEDOMAINTEXT, "example.com", {1, 0, 1, 0, 0}, 60, 0, 90, 0},
      {"userATexampleD0Tcom", THEDOMAINTEXT, "example.com", {2, 0, 1, 1, 0}, 70, 40, 100, 0},
      {"exampleDOTme", THEDOMAINTEXT, "example.me", {1, 0, 1, 0, 0}, 60, 0, 90, 0},
      // A plain dotted host name is no disguise.
      {"www.example.com ", 0, nullptr, {}, 0, 0, 0, 0},
      // Unknown last label, or a label that is a suffix only under others.
      {"see example dot in today", 0, nullptr, {}, 0, 0, 0, 0},
      {"see example dot me today", 0, nullptr, {}, 0, 0, 0, 0},
      {"see example dot zz today", 0, nullptr, {}, 0, 0, 0, 0},
      // A name that is itself a suffix; an output of five bytes or less.
      {"see co dot uk today", 0, nullptr, {}, 0, 0, 0, 0},
      {"see ab dot cd today", 0, nullptr, {}, 0, 0, 0, 0},
      // A part longer than 20 characters.
      {"see abcdefghijklmnopqrstu dot com", 0, nullptr, {}, 0, 0, 0, 0},
      {"see abcdefghijklmnopqrst dot com", THEDOMAINTEXT, "abcdefghijklmnopqrst.com",
       {1, 0, 1, 0, 0}, 30, 0, 60, 0},
  };
  for (const Expect &e : cases) {
    ObfHarness h;
    ASSERT_EQ(h.Scan(e.text), 0) << e.text;
    CheckOne(e, h.tokens);
  }
}

// The name at the very end of the text (no byte after it) is still found.
TEST(ObfDomain, FoundAtEndOfText) {
  ObfHarness h;
  ASSERT_EQ(h.Scan("write to example dot com"), 0);
  EXPECT_EQ(h.Texts(), std::vector<std::string>{"domain:example.com"});
}

TEST(ObfDomain, TruncatedToRegisteredName) {
  struct Case {
    const char *text;
    const char *whole;
    const char *truncated;
  };
  const Case cases[] = {
      {"see ab.shop.example dot co.uk now", "ab.shop.example.co.uk", "example.co.uk"},
      {"see shop.example dot com now", "shop.example.com", "example.com"},
      {"see example dot com now", "example.com", "example.com"},
      // Kind 5 is taken whole.
      {"see example. c o m now", "example.com", "example.com"},
  };
  for (const Case &c : cases) {
    ObfHarness whole(0);
    ObfHarness cut(1);
    ASSERT_EQ(whole.Scan(c.text), 0);
    ASSERT_EQ(cut.Scan(c.text), 0);
    ASSERT_EQ(whole.tokens.size(), 1u) << c.text;
    ASSERT_EQ(cut.tokens.size(), 1u) << c.text;
    EXPECT_EQ(whole.tokens[0].text, c.whole) << c.text;
    EXPECT_EQ(cut.tokens[0].text, c.truncated) << c.text;
    // The scores are those of the whole name.
    EXPECT_EQ(cut.tokens[0].info.prob, whole.tokens[0].info.prob) << c.text;
  }
}

// Phones: the worked examples of normalisation, prefixes and scores.
TEST(ObfPhone, DecodedAndScored) {
  const Expect cases[] = {
      {"5551234O67", THEPHONE, "5551234067", {1, 0, 0, 1, 0}, 30, 44, 36, 0},
      {"555 123 4O67", THEPHONE, "5551234067", {1, 0, 0, 1, 0}, 30, 44, 56, 0},
      {"555.l23.4567", THEPHONE, "5551234567", {3, 0, 0, 1, 2}, 45, 80, 56, 0},
      {"5.5.5.1.2.3.4", THEPHONE, "5551234", {6, 0, 0, 0, 6}, 35, 98, 29, 0},
      {"555*555*5", THEPHONE, "5555555", {2, 0, 0, 0, 2}, 35, 18, 0, 0},
      {"(495)123456O", THEPHONE, "v495v1234560", {1, 0, 0, 1, 0}, 30, 44, 50, 0},
      {"8(495)123-45-6O", THEPHONE, "8v495v1234560", {1, 0, 0, 1, 0}, 30, 44, 70, 0},
      {"+7 495 123 45 6O", THEPHONE, "x74951234560", {1, 0, 0, 1, 0}, 30, 44, 99, 7},
      {"011 7 495 l23 45 67", THEPHONE, "x74951234567", {1, 0, 0, 1, 0}, 30, 44, 80, 7},
      {"12-05-2O10", THEPHONE, "12052010", {1, 0, 0, 1, 0}, 30, 44, 48, 0},
      // Cyrillic look-alikes: small o (D0 BE) and capital Ze (D0 97).
      {"555123\xD0\xBE\xD0\x97" "67", THEPHONE, "5551230367", {2, 0, 0, 2, 0}, 50, 90, 36, 0},
      // Dates, time ranges and addresses are no phones.
      {"1.5-10.5.2010", 0, nullptr, {}, 0, 0, 0, 0},
      {"12. 05. 2010", 0, nullptr, {}, 0, 0, 0, 0},
      {"12.05.10 12", 0, nullptr, {}, 0, 0, 0, 0},
      {"9.30 -- 10.30", 0, nullptr, {}, 0, 0, 0, 0},
      {"12.05.2OI0", 0, nullptr, {}, 0, 0, 0, 0},
      {"192.168.0.1", 0, nullptr, {}, 0, 0, 0, 0},
      // Words and ordinary numbers.
      {"O5555555", 0, nullptr, {}, 0, 0, 0, 0},
      {"555 123 4567", 0, nullptr, {}, 0, 0, 0, 0},
      {"(495)1234567", 0, nullptr, {}, 0, 0, 0, 0},
      // A leading x whose first digits hold no listed code.
      {"+999 123 456 789O", 0, nullptr, {}, 0, 0, 0, 0},
  };
  for (const Expect &e : cases) {
    ObfHarness h;
    ASSERT_EQ(h.Scan(e.text), 0) << e.text;
    CheckOne(e, h.tokens);
  }
}

// International prefixes and country codes: the token, the code and the
// probability for each layout.
TEST(ObfPhone, PrefixesAndCountryCodes) {
  struct Case {
    const char *text;
    const char *token;  // nullptr: no token
    int cc;
    int prob;
  };
  const Case cases[] = {
      // A (0) group after the code is dropped when the number is too long.
      {"+44 (0) 20 7946 0O18", "x442079460018", 44, 99},
      {"+380 44 123 45 6O", "x380441234560", 380, 99},
      // A digit before the area-code bracket is taken as a country code.
      {"7 (495) 123-45-6O", "x7v495v1234560", 7, 80},
      // Thirteen digits or more led by a bracket group: the group's digits
      // become the code.
      {"(495) 123 45 67 89 O1", "x49512345678901", 49, 80},
      // Too long for the code; trimming the last group removes the only
      // obfuscation, so the rest is an ordinary number.
      {"+7 495 123 45 67 8O now", nullptr, 0, 0},
      // 00 prefix, but without a plus sign nine national digits are needed.
      {"0049 30 1234 56O", nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    ObfHarness h;
    ASSERT_EQ(h.Scan(c.text), 0) << c.text;
    if (c.token == nullptr) {
      EXPECT_TRUE(h.tokens.empty()) << c.text << ": got " << h.tokens[0].text;
      continue;
    }
    ASSERT_EQ(h.tokens.size(), 1u) << c.text;
    EXPECT_EQ(h.tokens[0].text, c.token) << c.text;
    EXPECT_EQ(h.tokens[0].info.extra.ph_info.cc, c.cc) << c.text;
    EXPECT_EQ(h.tokens[0].info.prob, c.prob) << c.text;
  }
}

// Decoder inputs the automaton never produces are still handled: a third
// bracket is logged and writes no marker, an unknown byte after D0 becomes
// NUL.
TEST(ObfPhone, MalformedCandidates) {
  LogCapture log(QELSDK_LOG_DEBUG);
  ObfHarness h;
  qel_obf_scanner *s = h.scanner();
  ASSERT_EQ(h.Start(), 0);
  const std::string third = "8(495)(123)4567O";
  s->orig_text = third.data();
  s->orig_len = static_cast<int>(third.size());
  s->extra_info = &s->extra_info_storage;
  std::memset(s->extra_info, 0, sizeof(*s->extra_info));
  deobfuscate_phone(s);
  EXPECT_TRUE(log.Logged("Error in obfuscated phone regexp, received excess bracket!"));
  const std::string cyr = "555123\xD0\x41" "4567";
  s->orig_text = cyr.data();
  s->orig_len = static_cast<int>(cyr.size());
  std::memset(s->extra_info, 0, sizeof(*s->extra_info));
  deobfuscate_phone(s);
  EXPECT_TRUE(log.Logged("Error in phone deobfuscation function!!"));
  // Empty and over-long matches are rejected without reading past them.
  s->orig_len = 0;
  EXPECT_EQ(deobfuscate_phone(s), 1);
  s->orig_len = OBF_TOKEN_SIZE;
  EXPECT_EQ(deobfuscate_phone(s), 1);
}

// A bracket after the second writes no marker but still ends the group in
// front of it: "(495)123(4567O" has three groups, so it keeps the
// probability of its bracket pair (70) without the penalty of a number in
// two groups (which "(495)123456O" gets: 50). The scanner's rules never
// match three brackets, so the decoder is driven directly.
TEST(ObfPhone, ThirdBracketEndsTheGroup) {
  LogCapture log(QELSDK_LOG_DEBUG);
  ObfHarness h;
  qel_obf_scanner *s = h.scanner();
  ASSERT_EQ(h.Start(), 0);
  struct Case {
    const char *text;
    const char *token;
    int prob;
  } cases[] = {
      {"(495)123(4567O", "v495v12345670", 70},
      {"(495)123456O", "v495v1234560", 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    s->orig_text = text.data();
    s->orig_len = static_cast<int>(text.size());
    s->extra_info = &s->extra_info_storage;
    std::memset(s->extra_info, 0, sizeof(*s->extra_info));
    ASSERT_EQ(deobfuscate_phone(s), 0);
    EXPECT_EQ(std::string(s->token, static_cast<size_t>(s->len)), c.token);
    EXPECT_EQ(s->extra_info->prob, c.prob);
    EXPECT_EQ(s->extra_info->obf_index_info.obf_count[3], 1);
  }
  EXPECT_TRUE(log.Logged("Error in obfuscated phone regexp, received excess bracket!"));
}

// A candidate that matches only up to its last digit leaves the rest.
TEST(ObfPhone, MatchEndsAtLastDigit) {
  ObfHarness h;
  ASSERT_EQ(h.Scan("555*555*5O"), 0);
  ASSERT_EQ(h.tokens.size(), 1u);
  EXPECT_EQ(h.tokens[0].text, "5555555");
  EXPECT_EQ(h.tokens[0].orig, "555*555*5");
}

// The corpus every chunking test scans: each kind of find between words.
const char kCorpus[] =
    "Hello, call 555.l23.4567 or +7 495 123 45 6O today. Visit example dot com or "
    "www example com, also e x a m p l e . c o m and exampleDOTorg!\n"
    "Dates 12.05.2010 and 9.30 -- 10.30 are no phones; 8(495)123-45-6O is one, "
    "so is 5551234O67. Mail userATexampleDOTnet or see shop.example d0t co.uk now";

std::vector<std::string> CorpusTokens() {
  ObfHarness h;
  EXPECT_EQ(h.Scan(kCorpus), 0);
  return h.Texts();
}

TEST(ObfChunking, CorpusTokens) {
  const std::vector<std::string> want = {
      "phone:5551234567",      "phone:x74951234560",     "domain:example.com",
      "domain:www.example.com", "domain:example.com",    "domain:example.org",
      "phone:8v495v1234560",   "phone:5551234067",       "domain:example.net",
      "domain:shop.example.co.uk"};
  EXPECT_EQ(CorpusTokens(), want);
}

TEST(ObfChunking, EverySplitGivesSameTokens) {
  const std::string text = kCorpus;
  const std::vector<std::string> want = CorpusTokens();
  for (size_t cut = 1; cut < text.size(); ++cut) {
    ObfHarness h;
    ASSERT_EQ(h.Start(), 0);
    ASSERT_EQ(obf_process_chunk(h.scanner(), text.data(), static_cast<int>(cut)), 0);
    ASSERT_EQ(obf_process_chunk(h.scanner(), text.data() + cut,
                                static_cast<int>(text.size() - cut)),
              0);
    ASSERT_EQ(obf_end_process_message(h.scanner()), 0);
    ASSERT_EQ(h.Texts(), want) << "split at " << cut;
  }
  for (size_t chunk = 1; chunk <= 130; ++chunk) {
    ObfHarness h;
    ASSERT_EQ(h.Scan(text, chunk), 0);
    ASSERT_EQ(h.Texts(), want) << "chunks of " << chunk;
  }
}

TEST(ObfChunking, PhoneSplitOverTwoChunks) {
  ObfHarness h;
  ASSERT_EQ(h.Start(), 0);
  const std::string a = std::string(70, ' ') + "call 555.l2";
  ASSERT_EQ(obf_process_chunk(h.scanner(), a.data(), static_cast<int>(a.size())), 0);
  EXPECT_TRUE(h.tokens.empty());
  const std::string b = "3.4567 now" + std::string(70, ' ');
  ASSERT_EQ(obf_process_chunk(h.scanner(), b.data(), static_cast<int>(b.size())), 0);
  ASSERT_EQ(obf_end_process_message(h.scanner()), 0);
  EXPECT_EQ(h.Texts(), std::vector<std::string>{"phone:5551234567"});
  EXPECT_EQ(h.tokens[0].orig, "555.l23.4567");
}

// A 10-byte chunk is staged; the next 100 bytes are scanned after it, in
// place.
TEST(ObfChunking, StagedBytesScannedFirst) {
  ObfHarness h;
  ASSERT_EQ(h.Start(), 0);
  const std::string a = "555.l23.45";
  const std::string b = "67 and example dot com" + std::string(78, ' ');
  ASSERT_EQ(obf_process_chunk(h.scanner(), a.data(), 10), 0);
  EXPECT_EQ(h.scanner()->temp_len, 10);
  ASSERT_EQ(obf_process_chunk(h.scanner(), b.data(), 100), 0);
  EXPECT_EQ(h.scanner()->temp_len, 0);
  EXPECT_EQ(h.Texts(), (std::vector<std::string>{"phone:5551234567", "domain:example.com"}));
  ASSERT_EQ(obf_end_process_message(h.scanner()), 0);
}

// Bytes that only ever match alone (blanks, line ends, punctuation) are
// passed over in runs; runs longer than the window, a candidate that starts
// right after one, and one cut off by a piece boundary must give the tokens
// the whole text gives.
TEST(ObfChunking, LongSkippedRunsBeforeCandidates) {
  const std::string filler[] = {std::string(1500, ' '), std::string(1100, '\n'),
                                std::string(2100, ','), std::string(1030, '!')};
  for (const std::string &run : filler) {
    const std::string text = run + "example dot com" + run + "555.l23.4567" + run;
    ObfHarness whole;
    ASSERT_EQ(whole.Scan(text), 0);
    ASSERT_EQ(whole.Texts(), (std::vector<std::string>{"domain:example.com", "phone:5551234567"}))
        << "run of " << run.size() << " x " << static_cast<int>(run[0]);
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{1019}, size_t{1021}, size_t{4096}}) {
      ObfHarness h;
      ASSERT_EQ(h.Scan(text, chunk), 0);
      EXPECT_EQ(h.Texts(), whole.Texts()) << "chunks of " << chunk;
    }
  }
}

// NUL bytes are text to the rules (any byte that is no letter or digit ends
// a name), while the scanner also marks the end of its window with one: runs
// of them longer than the window, one right after a candidate and one as the
// last byte must give the same tokens in every piece size.
TEST(ObfChunking, NulBytesInTheText) {
  using namespace std::string_literals;
  const std::string text = std::string(1500, '\0') + "example dot com\0"s + "555.l23.4567" +
                           std::string(1030, '\0') + "userATexampleDOTnet\0"s;
  const std::vector<std::string> want = {"domain:example.com", "phone:5551234567",
                                         "domain:example.net"};
  ObfHarness whole;
  ASSERT_EQ(whole.Scan(text), 0);
  EXPECT_EQ(whole.Texts(), want);
  for (const size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{1021}, size_t{1022},
                             size_t{1023}, size_t{4096}}) {
    ObfHarness h;
    ASSERT_EQ(h.Scan(text, chunk), 0);
    EXPECT_EQ(h.Texts(), want) << "chunks of " << chunk;
  }
}

// A match that runs into the end of the stream (a month name takes the
// closing newline as the start of a date) is moved to the front of the
// window with nothing left to add, and backs up to a match that yields no
// token: scanning goes on to the window's end there and not into the
// older bytes behind it.
TEST(ObfChunking, MatchRunningIntoTheStreamEnd) {
  for (int pad = 0; pad < 30; ++pad) {
    std::string text(static_cast<size_t>(pad), ' ');
    for (int i = 0; i < 100; ++i) text += "call 555.l23.4567 now, ";
    text += "jan";
    // Whole, and in small pieces: those are staged and scanned together
    // with the stream's end.
    for (const size_t chunk : {size_t{0}, size_t{7}, size_t{50}}) {
      ObfHarness h;
      ASSERT_EQ(h.Scan(text, chunk), 0);
      ASSERT_EQ(h.Texts(), std::vector<std::string>(100, "phone:5551234567"))
          << "pad " << pad << ", chunks of " << chunk;
    }
  }
}

// A match longer than the window ends where the window ends; the rest is
// scanned on, and nothing overflows.
TEST(ObfChunking, MatchLongerThanWindow) {
  std::string run;
  for (int i = 0; i < 1500; ++i) run += "1.";
  run += "1 then example dot com";
  ObfHarness h;
  ASSERT_EQ(h.Scan(run), 0);
  ASSERT_FALSE(h.tokens.empty());
  EXPECT_EQ(h.tokens.back().text, "example.com");
  for (const ObfToken &t : h.tokens) EXPECT_LT(t.orig.size(), size_t{OBF_WINDOW_SIZE + 1});
  ObfHarness chunked;
  ASSERT_EQ(chunked.Scan(run, 97), 0);
  EXPECT_EQ(chunked.Texts(), h.Texts());
}

TEST(ObfLifecycle, EndRestartAndArguments) {
  ObfHarness h;
  ASSERT_EQ(h.Start(), 0);
  const std::string text = "example dot com";
  ASSERT_EQ(obf_process_chunk(h.scanner(), text.data(), static_cast<int>(text.size())), 0);
  ASSERT_EQ(obf_process_chunk(h.scanner(), nullptr, 0), 0);
  EXPECT_EQ(h.tokens.size(), 1u);
  // After the end of the stream chunks are refused, and ending again is a
  // no-op.
  EXPECT_EQ(obf_process_chunk(h.scanner(), text.data(), 3), QELSDK_WRONGSEQ);
  EXPECT_EQ(obf_end_process_message(h.scanner()), 0);
  // A restart opens a new stream in which matches carry across chunks again.
  EXPECT_EQ(obf_restart_scanner(h.scanner()), 0);
  const std::string a = std::string(64, ' ') + "555.l2";
  const std::string b = "3.4567" + std::string(64, ' ');
  ASSERT_EQ(obf_process_chunk(h.scanner(), a.data(), static_cast<int>(a.size())), 0);
  ASSERT_EQ(obf_process_chunk(h.scanner(), b.data(), static_cast<int>(b.size())), 0);
  ASSERT_EQ(obf_end_process_message(h.scanner()), 0);
  EXPECT_EQ(h.Texts(),
            (std::vector<std::string>{"domain:example.com", "phone:5551234567"}));
  // A restart in the middle of a stream completes the pending match.
  ASSERT_EQ(h.Start(), 0);
  ASSERT_EQ(obf_process_chunk(h.scanner(), text.data(), static_cast<int>(text.size())), 0);
  EXPECT_TRUE(h.tokens.empty());
  EXPECT_EQ(obf_restart_scanner(h.scanner()), 0);
  EXPECT_EQ(h.tokens.size(), 1u);

  EXPECT_EQ(obf_process_chunk(nullptr, text.data(), 3), QELSDK_INVPARAM);
  EXPECT_EQ(obf_process_chunk(h.scanner(), text.data(), -1), QELSDK_INVPARAM);
  EXPECT_EQ(obf_start_process_message(nullptr, nullptr, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(obf_restart_scanner(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(obf_end_process_message(nullptr), QELSDK_INVPARAM);
}

// Streams fed in small chunks (the message scanner hands over a token at a
// time) with a restart after each: every stream yields what it yields when
// scanned alone, whether the restart finds nothing staged, only blanks, a
// match still open or a match close to a window long.
TEST(ObfLifecycle, RestartsEndEachStreamAsScannedAlone) {
  const std::string longWord = [] {
    std::string w;
    while (w.size() < 1000) w += "ab-";
    return w;
  }();
  struct Case {
    std::vector<std::string> streams;
    size_t chunk;  // bytes per chunk; 0: runs of blanks and of other bytes
  };
  const Case cases[] = {
      {{"", "   \n\t ", "example dot com", "", "  , ; \n"}, 0},
      {{"see www example com   ", "call 555.l23.4567  ", "555.l2", "3.4567 now"}, 0},
      {{std::string(70, ' ') + "shop dot example dot org ", "  \n", "userATexampleDOTnet"}, 0},
      {{"example dot com  \n  ", "   ", "e x a m p l e . c o m  "}, 1},
      {{longWord + " dot com ", "  ", longWord + "example dot com"}, 2},
      {{"x " + longWord, "www example com", std::string(40, ' ')}, 5},
  };
  for (const Case &c : cases) {
    ObfHarness h;
    ASSERT_EQ(h.Start(), 0);
    std::vector<std::string> expected;
    std::vector<std::string> expectedOrig;
    for (const std::string &text : c.streams) {
      for (size_t i = 0; i < text.size();) {
        size_t n = c.chunk;
        if (n == 0) {
          const bool blank = text[i] == ' ' || text[i] == '\n' || text[i] == '\t';
          n = 1;
          while (i + n < text.size() &&
                 (text[i + n] == ' ' || text[i + n] == '\n' || text[i + n] == '\t') == blank) {
            ++n;
          }
        }
        n = std::min(n, text.size() - i);
        ASSERT_EQ(obf_process_chunk(h.scanner(), text.data() + i, static_cast<int>(n)), 0);
        i += n;
      }
      ASSERT_EQ(obf_restart_scanner(h.scanner()), 0);
      ObfHarness alone;
      ASSERT_EQ(alone.Scan(text), 0);
      for (const std::string &t : alone.Texts()) expected.push_back(t);
      for (const ObfToken &t : alone.tokens) expectedOrig.push_back(t.orig);
    }
    ASSERT_EQ(obf_end_process_message(h.scanner()), 0);
    EXPECT_EQ(h.Texts(), expected) << c.streams[0].substr(0, 40);
    std::vector<std::string> orig;
    for (const ObfToken &t : h.tokens) orig.push_back(t.orig);
    EXPECT_EQ(orig, expectedOrig);
  }
}

const char kTwoFinds[] = "example dot com and 555.l23.4567 and shop dot example dot org ";

TEST(ObfDelivery, BreakStopsTheMessage) {
  ObfHarness h;
  h.trust = MSG_BREAK;
  ASSERT_EQ(h.Scan(kTwoFinds), 0);
  EXPECT_EQ(h.tokens.size(), 1u);
  EXPECT_EQ(h.plain_calls, 1);
  EXPECT_EQ(h.message()->msg_trust_break, 1);
  // Later chunks of the message are ignored.
  EXPECT_EQ(h.scanner()->msg_trust_break, 1);
}

TEST(ObfDelivery, FeatureTableAndSkippedTokens) {
  for (int trust : {int{MSG_UNK}, int{MSG_SKIP}, int{MSG_SKIPTOKEN}}) {
    ObfHarness h;
    qel_scanner *m = h.message();
    ASSERT_EQ(qelsdk_scanner_table_init(m), 0);
    h.trust = static_cast<unsigned char>(trust);
    ASSERT_EQ(h.Scan(kTwoFinds), 0);
    // Skip and skip-token still reach both callbacks; skip also ends the
    // message scanner's own delivery.
    std::vector<std::string> table;
    QELSDK_TOKEN_ITERATOR it;
    for (QELSDK_TOKEN_ITERATOR *p = qelsdk_table_first(m, &it, 0); p != nullptr;
         p = qelsdk_table_next(p))
      table.push_back(std::to_string(qelsdk_token_type(p)) + ":" + qelsdk_token_value(p));
    std::sort(table.begin(), table.end());
    if (trust == 0) {
      EXPECT_EQ(h.tokens.size(), 3u);
      EXPECT_EQ(table, (std::vector<std::string>{"196:example.com", "196:shop.example.org",
                                                 "4:5551234567"}));
    } else {
      EXPECT_EQ(h.tokens.size(), 3u);
      EXPECT_TRUE(table.empty()) << orlinde_test::ShowList(table);
      EXPECT_EQ(m->msg_trust_break, trust == MSG_SKIP ? 1 : 0);
      EXPECT_EQ(m->ignore_stats, trust == MSG_SKIP ? 1 : 0);
    }
    qelsdk_scanner_table_destroy(m);
  }
}

TEST(ObfDelivery, CallbackFailureEndsTheLoop) {
  LogCapture log(QELSDK_LOG_DEBUG);
  ObfHarness h;
  h.fail_ext = 3;
  EXPECT_EQ(h.Scan(kTwoFinds), 1);
  EXPECT_EQ(h.tokens.size(), 1u);
  EXPECT_TRUE(log.Logged("Error in extended token callback from obf scanner"));
}

TEST(ObfDelivery, RejectedCandidateIsLogged) {
  LogCapture log(QELSDK_LOG_DEBUG);
  ObfHarness h;
  ASSERT_EQ(h.Scan("see example dot zz today"), 0);
  EXPECT_TRUE(h.tokens.empty());
  EXPECT_TRUE(log.Logged("WARNING: can not reject token example dot zz"));
}

TEST(ObfPool, RingAndSetters) {
  EXPECT_EQ(obf_init(0), nullptr);
  EXPECT_EQ(obf_init(-1), nullptr);
  EXPECT_EQ(obf_close(nullptr), 0);
  EXPECT_EQ(obf_set_truncate_domains(nullptr, 1), 1);
  obf_set_token_callback(nullptr, nullptr);
  obf_set_token_callback_ext(nullptr, nullptr);
  EXPECT_EQ(obf_lock_scanner(nullptr), nullptr);
  obf_unlock_scanner(nullptr);

  qel_obf_pool *pool = obf_init(3);
  ASSERT_NE(pool, nullptr);
  qel_obf_scanner *a = obf_lock_scanner(pool);
  qel_obf_scanner *b = obf_lock_scanner(pool);
  qel_obf_scanner *c = obf_lock_scanner(pool);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(a != b && b != c && a != c);
  EXPECT_EQ(obf_lock_scanner(pool), nullptr);
  // First in, first out.
  obf_unlock_scanner(b);
  obf_unlock_scanner(a);
  EXPECT_EQ(obf_lock_scanner(pool), b);
  EXPECT_EQ(obf_lock_scanner(pool), a);
  obf_unlock_scanner(a);
  obf_unlock_scanner(b);
  obf_unlock_scanner(c);
  EXPECT_EQ(obf_close(pool), 0);
}

TEST(ObfPool, PreparedByTheHandle) {
  LogCapture log(QELSDK_LOG_DEBUG);
  qel_sdk *h = qelsdk_init(2);
  ASSERT_NE(h, nullptr);
  h->truncate_domains = 0;
  // The message-scanner pool is not built yet; the obfuscation pool is, with
  // the handle's flag, and qelsdk_close frees it.
  qelsdk_prepare(h);
  ASSERT_NE(h->obf_scanners, nullptr);
  EXPECT_EQ(h->obf_scanners->scanners_count, 2);
  EXPECT_EQ(h->obf_scanners->truncate_domains, 0);
  EXPECT_EQ(qelsdk_close(h), 0);
}

}  // namespace
