// Whole messages scored end to end with the test rules: the rules reported
// as hit are those pcregrep matches on the raw header values and decoded
// bodies that Python's email parser yields for the same messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/scoring/message_fixture.h"
#include "rules/olruleholder.h"

namespace Orlinde {
namespace {

using orlinde_test::RunPython;

const char* const kMessages[] = {
    // Spam: subject and body rules, and their boolean parent.
    "From: Seller <seller@shop.test>\r\nTo: rcpt@example.com\r\n"
    "Subject: =?utf-8?Q?cheap_Viagra_t=C3=B6day?=\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
    "\r\nBuy cheap=20\r\npills by wire  transfer=21\r\n",
    // Ham.
    "From: Colleague <c@example.com>\r\nTo: rcpt@example.com\r\nSubject: Thursday\r\n"
    "\r\nHere is the meeting agenda for Thursday.\r\n",
    // Body only in base64, subject without a rule word.
    "From: x@y.test\r\nTo: rcpt@example.com\r\nSubject: hello\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "Q0hFQVAgcGlsbHMgYW5kIGEgV2lyZSB0cmFuc2ZlciB0b2RheQ==\r\n",
    // HTML and plain alternatives: the body rules read the HTML part.
    "From: x@y.test\r\nTo: rcpt@example.com\r\nSubject: cialis\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\n"
    "Content-Type: text/plain\r\n\r\nmeeting agenda\r\n--b1\r\n"
    "Content-Type: text/html\r\n\r\n<p>cheap pills</p>\r\n--b1--\r\n",
    // Plain subject: subject, body and the boolean rule over both.
    "From: Seller <seller@shop.test>\r\nTo: rcpt@example.com\r\n"
    "Subject: cheap viagra today\r\n\r\nBuy cheap pills by wire transfer!\r\n",
};

// The peer: parses each message with Python's email package and asks
// pcregrep -M which rules of the rule source (the main section with its
// incremental additions and removals) match: every header rule (its area is
// the header name; a missing header is matched as empty text) on the raw
// unfolded values, every body rule on the decoded body the rules read (the
// first HTML part, else the first plain part, with the plain alternative as
// second chance), and the boolean rules over those results. Rules of kinds
// that need other detectors, and rules for other engine versions, are left
// out. Prints "message-index rule-id" lines.
constexpr const char* kPeer = R"PY(
import email, email.policy, re, subprocess, sys, tempfile
rules_path, msgs = sys.argv[1], sys.argv[2:]
OTHER = ("function", "smtp_auth", "editdistance", "fieldrange", "fuzzyalt", "rulescount")
table, section = {}, ""
for line in open(rules_path, encoding="utf-8"):
    line = line.strip()
    if line.startswith("["):
        section = line
        continue
    if not line or line.startswith("#"):
        continue
    if section == "[ol1]":
        op = "+"
    elif section.startswith("[ol1 incr") and line[:2] in ("+ ", "- "):
        op, line = line[0], line[2:]
    else:
        continue
    f = [c.strip() for c in re.split(r"\s+\|(?=\s|$)", line)]
    if op == "-":
        table.pop(int(f[0]), None)
    elif f[4] == "1" and f[7] == "" and f[1] not in OTHER:
        table[int(f[0])] = (f[1].lower(), f[2], f[3])
rules = [(rid, a, p, m) for rid, (a, p, m) in sorted(table.items()) if a != "boolean"]
booleans = [(rid, p) for rid, (a, p, m) in sorted(table.items()) if a == "boolean"]
def matches(pattern, mods, text):
    with tempfile.NamedTemporaryFile("w", encoding="utf-8") as t:
        t.write(text)
        t.flush()
        cmd = ["pcregrep", "-M", "-q"] + (["-i"] if "i" in mods else []) + ["-e", pattern, t.name]
        return subprocess.run(cmd, stderr=subprocess.DEVNULL).returncode == 0
for i, path in enumerate(msgs):
    data = open(path, "rb").read()
    m = email.message_from_bytes(data, policy=email.policy.default)
    raw = email.message_from_bytes(data, policy=email.policy.compat32)
    html = plain = None
    for part in m.walk():
        if part.is_multipart():
            continue
        t = part.get_content_type()
        try:
            if t == "text/html" and html is None:
                html = part.get_content()
            if t == "text/plain" and plain is None:
                plain = part.get_content()
        except (LookupError, UnicodeError):
            pass
    bodies = [html, plain] if html is not None else [plain or ""]
    hits = set()
    for rid, area, pattern, mods in rules:
        if area == "body":
            values = [b for b in bodies if b is not None]
        else:
            values = [re.sub(r"\r?\n", "", str(v)) for v in raw.get_all(area, [])] or [""]
        if any(matches(pattern, mods, v) for v in values):
            hits.add(rid)
    for rid, expr in booleans:
        py = re.sub(r"\d+", lambda d: str(int(d.group()) in hits), expr)
        if eval(py.replace("&", " and ").replace("|", " or ").replace("!", " not ")):
            hits.add(rid)
    for rid in sorted(hits):
        print(i, rid)
)PY";

// Runs the Python peer over the message files with the rules of `rules` and
// fills `want` with the ids of the rules it finds hit in each message.
void PeerHits(const std::string& rules, const std::vector<std::string>& paths,
              std::vector<std::set<int>>* want) {
  std::vector<std::string> args = {rules};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto peer = RunPython(kPeer, args);
  ASSERT_EQ(peer.status, 0) << peer.out;
  want->assign(paths.size(), {});
  std::istringstream in(peer.out);
  size_t index = 0;
  int id = 0;
  while (in >> index >> id) want->at(index).insert(id);
}

class ScoreEndToEndTest : public orlinde_test::MessageFixture {};

TEST_F(ScoreEndToEndTest, HitRulesMatchPythonAndPcregrep) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    paths.push_back(dir.file("msg" + std::to_string(i) + ".eml"));
    ASSERT_TRUE(orlinde_test::WriteFile(paths.back(), kMessages[i]));
  }
  std::vector<std::set<int>> want;
  ASSERT_NO_FATAL_FAILURE(PeerHits(orlinde_test::TestRuleSource(), paths, &want));
  ASSERT_TRUE(want[0].count(1002)) << "the peer sees the spam sample's rules";
  ASSERT_TRUE(want[4].count(1004)) << "the peer sees both parents of the boolean rule";

  std::vector<unsigned> scores;
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    auto m = newMessage();
    // With a threshold of 100 the second pass has no target weight to stop
    // at, so every matching rule is evaluated and reported.
    ASSERT_EQ(m->setOption("spam_threshold", "100"), 0);
    const std::string text = kMessages[i];
    unsigned score = 0;
    ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
    ASSERT_FALSE(m->parsedMsg.headers.empty()) << "message " << i;
    std::set<int> got;
    for (const auto& [rule, hit] : m->passState.ruleHits) {
      if (rule != 0 && hit == 1) got.insert(rule);
    }
    std::ostringstream g, w;
    for (int r : got) g << r << ' ';
    for (int r : want[i]) w << r << ' ';
    EXPECT_EQ(got, want[i]) << "message " << i << ": got " << g.str() << ", want " << w.str();
    EXPECT_GE(score, 2u);
    EXPECT_LE(score, 98u);
    scores.push_back(score);
  }
  EXPECT_GT(scores[0], scores[1]) << "the spam sample outscores the ham sample";
  EXPECT_GT(scores[4], scores[0]) << "the boolean rule adds to its parents";
}

class RepeatRunRulesTest : public orlinde_test::MessageFixture {
 protected:
  std::string ruleSource() const override {
    return std::string(ORLINDE_TEST_DATA) + "/rules/repeat_runs.rules";
  }
};

// Rules of one repeated character over whole messages: the runs sit in
// plain, base64-encoded and alternative parts and in the subject. The
// positive rules hit what pcregrep matches on the texts Python's parser
// decodes; the negated rule hits where no text holds its run; and the
// engine answers the same with its run screen turned off.
TEST_F(RepeatRunRulesTest, RunRulesHitWhatPcregrepMatches) {
  const std::string dashes81(81, '-'), dashes80(80, '-');
  const std::string messages[] = {
      // 0: a run of 81 in a plain body.
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: lines\r\n\r\nabove\r\n" + dashes81 +
          "\r\nbelow\r\n",
      // 1: a run of 80.
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: hi\r\n\r\n" + dashes80 + "\r\n",
      // 2: a run of 81 in a base64 body.
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: coded\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n"
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n",
      // 3: the run only in the plain alternative of an HTML part.
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: alt\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\n"
      "Content-Type: text/plain\r\n\r\nstart " + std::string(85, '*') + " end\r\n--b1\r\n"
      "Content-Type: text/html\r\n\r\n<p>hello there</p>\r\n--b1--\r\n",
      // 4: a run in the subject; short runs and letters of mixed case in
      // the body.
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: Hello!!!!!!\r\n\r\n"
      "ok.... fine-----\r\nsay aAaAaAaAaAaAaA now\r\n",
  };
  // The negated rule 3305 (no run of 31) by message. Each body text is a
  // separate try, so it fires on message 3, whose HTML part has no run.
  const bool noRunOf31[] = {false, false, false, true, true};
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(messages); ++i) {
    paths.push_back(dir.file("run" + std::to_string(i) + ".eml"));
    ASSERT_TRUE(orlinde_test::WriteFile(paths.back(), messages[i]));
  }
  std::vector<std::set<int>> want;
  ASSERT_NO_FATAL_FAILURE(PeerHits(ruleSource(), paths, &want));
  ASSERT_TRUE(want[0].count(3301)) << "the peer sees the run of 81";
  ASSERT_FALSE(want[1].count(3301)) << "the peer sees no run of 81";
  ASSERT_TRUE(want[4].count(3302) && !want[4].count(3303)) << "the peer folds case";
  ASSERT_TRUE(want[4].count(3306)) << "the peer sees the subject's run";
  // The peer leaves negated rules out.
  for (size_t i = 0; i < std::size(messages); ++i) {
    if (noRunOf31[i]) want[i].insert(3305);
  }

  OLRuleHolder& holder = engine->ruleCopies().copy(engine->ruleCopies().currentIndex()).holder;
  for (const bool runs : {true, false}) {
    holder.repeatRunScreen = runs;
    for (size_t i = 0; i < std::size(messages); ++i) {
      SCOPED_TRACE("message " + std::to_string(i) + (runs ? " (run screen)" : " (no run screen)"));
      auto m = newMessage();
      ASSERT_EQ(m->setOption("spam_threshold", "100"), 0);
      unsigned score = 0;
      ASSERT_EQ(m->computeScore(messages[i].data(), static_cast<unsigned>(messages[i].size()),
                                &score),
                0);
      std::set<int> got;
      for (const auto& [rule, hit] : m->passState.ruleHits) {
        if (rule >= 3301 && rule <= 3306 && hit == 1) got.insert(rule);
      }
      std::ostringstream g, w;
      for (int r : got) g << r << ' ';
      for (int r : want[i]) w << r << ' ';
      EXPECT_EQ(got, want[i]) << "got " << g.str() << ", want " << w.str();
    }
  }
  holder.repeatRunScreen = true;
}

class WordBoundRulesTest : public orlinde_test::MessageFixture {
 protected:
  std::string ruleSource() const override {
    return std::string(ORLINDE_TEST_DATA) + "/rules/word_bounds.rules";
  }
};

// PCRE reads "[[:<:]]" and "[[:>:]]" as word bounds: the body-rule screen
// must not take the last "]" for a word the text has to hold, or it skips
// these rules on every message.
TEST_F(WordBoundRulesTest, WordBoundRulesHitWhatPcregrepMatches) {
  const std::string messages[] = {
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: offer\r\n\r\n"
      "Cheap pills, 10 boxes for you\r\n",
      "From: a@b.test\r\nTo: rcpt@example.com\r\nSubject: offer\r\n\r\n"
      "cheapest pillsbox, 210 boxes\r\n",
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(messages); ++i) {
    paths.push_back(dir.file("bound" + std::to_string(i) + ".eml"));
    ASSERT_TRUE(orlinde_test::WriteFile(paths.back(), messages[i]));
  }
  std::vector<std::set<int>> want;
  ASSERT_NO_FATAL_FAILURE(PeerHits(ruleSource(), paths, &want));
  ASSERT_EQ(want[0], (std::set<int>{3401, 3402, 3403})) << "the peer reads the word bounds";
  ASSERT_TRUE(want[1].empty()) << "the peer sees no word bound around the words";

  for (size_t i = 0; i < std::size(messages); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    auto m = newMessage();
    ASSERT_EQ(m->setOption("spam_threshold", "100"), 0);
    unsigned score = 0;
    ASSERT_EQ(m->computeScore(messages[i].data(), static_cast<unsigned>(messages[i].size()), &score),
              0);
    std::set<int> got;
    for (const auto& [rule, hit] : m->passState.ruleHits) {
      if (rule >= 3401 && rule <= 3403 && hit == 1) got.insert(rule);
    }
    EXPECT_EQ(got, want[i]);
  }
}

class SampleRulesCorpusTest : public orlinde_test::MessageFixture {
 protected:
  std::string ruleSource() const override {
    return std::string(ORLINDE_SOURCE_DIR) + "/examples/conf-src/sample.rules";
  }
};

// Python's own e-mail test messages, scored with the sample rules.
TEST_F(SampleRulesCorpusTest, PythonTestMessagesHitWhatPcregrepMatches) {
  const auto where = RunPython(
      "import os, test.test_email\n"
      "print(os.path.join(os.path.dirname(test.test_email.__file__), 'data'))\n",
      {});
  if (where.status != 0) GTEST_SKIP() << "Python's test suite is not installed";
  const std::string data = orlinde_test::SplitLines(where.out).at(0);
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msg_", 0) == 0 && entry.path().extension() == ".txt") {
      paths.push_back(entry.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  ASSERT_GT(paths.size(), 40u);
  std::vector<std::set<int>> want;
  ASSERT_NO_FATAL_FAILURE(PeerHits(ruleSource(), paths, &want));

  size_t withHits = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string text = orlinde_test::ReadFile(paths[i]);
    auto m = newMessage();
    ASSERT_EQ(m->setOption("spam_threshold", "100"), 0);
    unsigned score = 0;
    ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0)
        << paths[i];
    std::set<int> got;
    for (const auto& [rule, hit] : m->passState.ruleHits) {
      if (rule != 0 && hit == 1 && rule < 400) got.insert(rule);
    }
    std::ostringstream g, w;
    for (int r : got) g << r << ' ';
    for (int r : want[i]) w << r << ' ';
    EXPECT_EQ(got, want[i]) << paths[i] << ": got " << g.str() << ", want " << w.str();
    if (!want[i].empty()) ++withHits;
  }
  EXPECT_GE(withHits, 3u) << "the corpus exercises the rules";
}

}  // namespace
}  // namespace Orlinde
