// The predicates of function rules and the field-range, edit-distance,
// fuzzy and rule-count patterns on messages whose parts are set directly,
// the Outlook time check against Python's datetime and email.utils, and the
// image-link analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/scoring/message_fixture.h"
#include "engine/scoring/rule_borrow.h"
#include "foundation/ollog.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "scoring/olmessagerulefunctions.h"
#include "scoring/olwordcounter.h"

namespace Orlinde {
namespace {

using orlinde_test::RunPython;

// The repeated-link function's link expression, leading context included,
// as the function's rule states it.
const char kWholeLinkExpression[] =
    "(.{0,8})((https?://\\W{0,200}[\\w:@\\.\\-]{1,200})[~\\w%\\.,/\\-@=#+_\\[\\]:]{0,200}\\?"
    "?([\\w%&\\.,/\\-@=#+_\\[\\]:]{0,200}))(.{0,10}\\2?\\s{0,10}</a>)?";

// The repeated-link answer worked out from the whole expression's matches
// over `body`: links whose context holds "src" or "xmlns" (any case) are
// passed over and counted in `passedOver`, links that are only their host
// or carry an anchor tail are not counted; the answer is yes when two or
// more links are counted and one of them makes more than two thirds.
bool RepeatedLinksByTheExpression(const std::string& body, size_t* passedOver = nullptr) {
  static const OLPcre whole(kWholeLinkExpression, "is");
  static const OLPcre skip("src|xmlns", "i");
  std::vector<std::vector<std::string>> matches;
  if (whole.match_all(body, matches) == 0) return false;
  std::map<std::string, int> counts;
  int repCount = 0, numLinks = 0;
  for (const auto& match : matches) {
    if (skip.match(match[1])) {
      if (passedOver != nullptr) ++*passedOver;
      continue;
    }
    if (match[2] == match[3] || !match[5].empty()) continue;
    repCount = std::max(repCount, ++counts[match[2]]);
    ++numLinks;
  }
  return numLinks > 1 && repCount > numLinks * 0.66;
}

class RuleFunctionsTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"home_country_list", "US,CA"}};
  }
  static void header(OLMessage& m, const std::string& name, const std::string& value) {
    m.parsedMsg.headers.emplace(name, value);
  }
  static void hits(OLMessage& m, std::initializer_list<int> ids) {
    for (int id : ids) m.passState.ruleHits[id] = 1;
  }
};

struct FunctionCase {
  const char* label;
  const char* name;
  std::function<void(OLMessage&)> setup;
  bool want;
};

TEST_F(RuleFunctionsTest, FunctionTableAnswersByName) {
  using M = OLMessage;
  // An Outlook Message-ID: four hex digits, eight of the time stamp, then
  // two groups of eight.
  static const std::string outlookId = "<0000abcdef12$01234567$89abcdef@host>";
  const std::vector<FunctionCase> cases = {
      {"no message hash", "nomsghash", [](M&) {}, true},
      {"a message hash", "nomsghash", [](M& m) { m.digestSet.messageHash = "abcd"; }, false},
      {"own addresses are never known", "istome",
       [](M& m) { header(m, "to", "me@example.com"); }, false},
      {"3 digits in an address", "replyaddressdigits",
       [](M& m) { m.parsedMsg.senders = {"ab123@example.com"}; }, false},
      {"4 digits in an address", "replyaddressdigits",
       [](M& m) { m.parsedMsg.senders = {"x", "ab1234@example.com"}; }, true},
      {"html without html tag", "missinghtmltag", [](M& m) { hits(m, {375}); }, true},
      {"html with html tag", "missinghtmltag", [](M& m) { hits(m, {375, 962}); }, false},
      {"bad html", "badhtmltags", [](M& m) { hits(m, {375, 960}); }, true},
      {"ctype html", "isctypehtml", [](M& m) { hits(m, {375, 591}); }, true},
      {"ctype html all outlook headers", "isctypehtml",
       [](M& m) { hits(m, {375, 591, 581, 582, 583, 584, 585}); }, false},
      {"ctype html related", "isctypehtml", [](M& m) { hits(m, {375, 598}); }, false},
      {"mime-ole missing", "ismissingmimeole", [](M& m) { hits(m, {540}); }, true},
      {"outlook name missing", "ismissingoutlookname", [](M& m) { hits(m, {539, 541, 542}); },
       true},
      {"outlook name present", "ismissingoutlookname",
       [](M& m) { hits(m, {539, 541, 542, 13}); }, false},
      {"priority without name", "checkprioritynoname", [](M& m) { hits(m, {543}); }, true},
      {"faked yahoo", "fakedyahoorcvd", [](M& m) { hits(m, {590}); }, true},
      {"real yahoo", "fakedyahoorcvd", [](M& m) { hits(m, {590, 592}); }, false},
      {"forged hotmail", "forgedhotmailrcvd", [](M& m) { hits(m, {591, 584}); }, true},
      {"hotmail with all headers", "forgedhotmailrcvd",
       [](M& m) { hits(m, {591, 584, 585, 581, 582}); }, false},
      {"forged aol", "forgedaolrcvd", [](M& m) { hits(m, {938, 936}); }, true},
      {"real aol", "forgedaolrcvd", [](M& m) { hits(m, {938, 936, 937}); }, false},
      {"reply", "isreply", [](M& m) { hits(m, {599, 601}); }, true},
      {"forward", "isfwd", [](M& m) { hits(m, {602, 603}); }, true},
      {"forward without evidence", "isfwd", [](M& m) { hits(m, {602}); }, false},
      {"image links dominate", "imageonlyspam2", [](M& m) { m.passState.imageTagVerdicts = 1; },
       true},
      {"many image hrefs needs few words", "manyimagehrefs2",
       [](M& m) { m.passState.imageTagVerdicts = 1; }, false},
      {"many image hrefs", "manyimagehrefs2", [](M& m) { m.passState.imageTagVerdicts = 3; },
       true},
      {"one image of three", "oneimagethreehrefs", [](M& m) { m.passState.imageTagVerdicts = 5; },
       true},
      {"all ips excluded", "allexcludedips", [](M& m) { m.parsedMsg.smtpIpIgnored = true; }, true},
      {"one ip left", "allexcludedips",
       [](M& m) {
         m.parsedMsg.smtpIpIgnored = true;
         m.parsedMsg.senderIps = {"192.0.2.1"};
       },
       false},
      {"country loop US US DE", "countryloop",
       [](M& m) { m.stageVerdicts.countryCodes = {"US", "US", "DE"}; }, false},
      {"country loop US DE US", "countryloop",
       [](M& m) { m.stageVerdicts.countryCodes = {"US", "DE", "US"}; }, true},
      {"ip at home", "ipnothome", [](M& m) { m.stageVerdicts.countryCodes = {"us", "CA"}; },
       false},
      {"ip abroad", "ipnothome", [](M& m) { m.stageVerdicts.countryCodes = {"US", "DE"}; }, true},
      {"no home language list", "langnothome",
       [](M& m) { m.parsedMsg.languages = {"german"}; }, false},
      {"to local part in subject", "checktoinsubject",
       [](M& m) {
         header(m, "to", "Ann <Ann.Lee@example.com>");
         header(m, "subject", "For ANN.LEE, your invoice");
       },
       true},
      {"to local part without comma", "checktoinsubject",
       [](M& m) {
         header(m, "to", "ann@example.com");
         header(m, "subject", "For ann your invoice");
       },
       false},
      {"cc local part in subject", "checktoinsubject",
       [](M& m) {
         header(m, "cc", "bob@example.com");
         header(m, "subject", "bob, hello");
       },
       true},
      {"no attachment names", "subjectmatchesattachmentnames",
       [](M& m) { header(m, "subject", "hello"); }, false},
      {"attachment name not in subject", "subjectmatchesattachmentnames",
       [](M& m) {
         header(m, "subject", "invoice.pdf attached");
         header(m, "mime-content-name", "invoice.pdf");
         header(m, "mime-content-name", "other.zip");
       },
       true},
      {"attachment names in subject", "subjectmatchesattachmentnames",
       [](M& m) {
         header(m, "subject", "invoice.pdf attached");
         header(m, "mime-content-name", "invoice.pdf");
       },
       false},
      {"recipient in attachment name", "tomatchesattachmentnames",
       [](M& m) {
         header(m, "to", "<jsmith@example.com>");
         header(m, "mime-content-name", "invoice-jsmith-2024.zip");
       },
       true},
      {"recipient not in attachment name", "tomatchesattachmentnames",
       [](M& m) {
         header(m, "to", "<jsmith@example.com>");
         header(m, "mime-content-name", "invoice.zip");
       },
       false},
      // The recipient needs a delimiter on both sides; "_" and "[" lie in
      // the range A-z, so they do not delimit.
      {"recipient at the start of the name", "tomatchesattachmentnames",
       [](M& m) {
         header(m, "to", "<jsmith@example.com>");
         header(m, "mime-content-name", "jsmith-2024.zip");
       },
       false},
      {"recipient between underscores", "tomatchesattachmentnames",
       [](M& m) {
         header(m, "to", "<jsmith@example.com>");
         header(m, "mime-content-name", "a_jsmith_[jsmith].zip");
       },
       false},
      {"recipient's second occurrence delimited", "tomatchesattachmentnames",
       [](M& m) {
         header(m, "to", "<jsmith@example.com>");
         header(m, "mime-content-name", "xjsmith jsmith.zip");
       },
       true},
      {"to without address", "tomatchesattachmentnames",
       [](M& m) {
         header(m, "to", "undisclosed-recipients:;");
         header(m, "mime-content-name", "x_undisclosed_y");
       },
       false},
      {"name and file name differ", "contentnamematchesdispositionname",
       [](M& m) { header(m, "name-filename-mismatch", "1"); }, true},
      {"bounce flag", "isbounce_qelsdk", [](M& m) { m.parsedMsg.contentFlags[0] = true; }, true},
      {"forward flag", "isforward_qelsdk", [](M& m) { m.parsedMsg.contentFlags[1] = true; }, true},
      {"reply flag", "isreply_qelsdk", [](M& m) { m.parsedMsg.contentFlags[2] = true; }, true},
      {"auto-reply flag", "isautoreply_qelsdk", [](M& m) { m.parsedMsg.contentFlags[3] = true; },
       true},
      {"blank flag", "isblank_qelsdk", [](M& m) { m.parsedMsg.contentFlags[4] = true; }, true},
      {"reply flag is not the forward flag", "isforward_qelsdk",
       [](M& m) { m.parsedMsg.contentFlags[2] = true; }, false},
      {"outlook id without any time", "checkmsoutlooktime",
       [](M& m) { header(m, "message-id", outlookId); }, true},
      {"no outlook id", "checkmsoutlooktime",
       [](M& m) { header(m, "message-id", "<abc@host>"); }, false},
      {"unreadable date", "checkmsoutlooktime",
       [](M& m) {
         header(m, "message-id", outlookId);
         header(m, "date", "not a date");
       },
       false},
      {"unknown name", "nosuchfunction", [](M&) {}, false},
      {"names are compared exactly", "ISREPLY_QELSDK",
       [](M& m) { m.parsedMsg.contentFlags[2] = true; }, false},
  };
  // Each case three ways: by name, through a function rule not resolved
  // (it looks its name up) and through one resolved as a rule copy does.
  OLLog ruleLog;
  for (const FunctionCase& c : cases) {
    OLRule rule(ruleLog);
    rule.type = OLRule::kTypeFunction;
    rule.pattern = c.name;
    for (int way = 0; way < 3; ++way) {
      auto m = newMessage();
      c.setup(*m);
      if (way == 2) rule.functionSlot = OLMessageRuleFunctions::functionSlot(rule.pattern);
      const bool got = way == 0 ? m->functions.dispatchRule(c.name, *m)
                                : m->functions.dispatchRule(rule, *m);
      EXPECT_EQ(got, c.want) << c.label << ": " << c.name << " way " << way << " got " << got
                             << ", want " << c.want;
    }
  }
}

TEST_F(RuleFunctionsTest, HitStatesAreReadAndAddedAsZero) {
  auto m = newMessage();
  m->passState.ruleHits[375] = 2;  // any non-zero state counts as hit
  EXPECT_TRUE(m->functions.dispatchRule("missinghtmltag", *m));
  EXPECT_EQ(m->passState.ruleHits.count(962), 1u) << "the asked id is added";
  EXPECT_EQ(m->passState.ruleHits[962], 0);
}

TEST_F(RuleFunctionsTest, RepeatedLinks) {
  struct Case {
    const char* label;
    std::string body;
    bool want;
  } cases[] = {
      {"one link three times",
       "go http://spam.example/buy?id=1 now http://spam.example/buy?id=1 and "
       "http://spam.example/buy?id=1 ok",
       true},
      {"distinct links", "a http://one.example/a b http://two.example/b c http://three.example/c",
       false},
      {"links inside anchors do not count",
       "<a href=x>http://spam.example/buy?id=1</a> <a href=x>http://spam.example/buy?id=1</a>",
       false},
      {"image sources do not count",
       "<img src=http://img.example/p.gif><img src=http://img.example/p.gif>", false},
      {"no link", "plain words only", false},
      {"image sources after long text",
       std::string(5000, 'w') + " <img src=http://img.example/p.gif>" + std::string(3, ' ') +
           "<img src=http://img.example/p.gif>",
       false},
      {"repeated link after long text",
       std::string(5000, 'w') + " http://spam.example/x?a=1 " + std::string(9, 'y') +
           " http://spam.example/x?a=1 http://spam.example/x?a=1",
       true},
      {"links in capitals", "go HTTP://SPAM.EXAMPLE/BUY?ID=1 now HTTP://SPAM.EXAMPLE/BUY?ID=1 and "
       "Http://SPAM.EXAMPLE/BUY?ID=1 ok", true},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    m->parsedMsg.body = c.body;
    EXPECT_EQ(m->functions.dispatchRule("repeaturls2", *m), c.want) << c.label;
  }
}

// The link matches are found with the link part of the expression alone,
// anchored at each "http"; a search with the whole expression, leading
// context included, must report the same matches with the same groups.
// The texts put links close together (two within the 8 bytes of context,
// so the greedy context picks the later one), write "http" without a link
// after it, in capitals, in anchors with and without their closing tag, in
// image sources, with NUL bytes, repeats of the link before "</a>" and
// long runs of signs after "://".
TEST_F(RuleFunctionsTest, LinksAreTheMatchesOfTheWholeExpression) {
  const OLPcre whole(kWholeLinkExpression, "is");
  ASSERT_TRUE(whole.valid());
  const std::string pieces[] = {
      "http://", "https://", "HTTP://", "Https://", "http", "https:/", "http-equiv", "hh", "h",
      "spam.example", "a.b", "/buy", "?id=1", "&x=2", "#top", "~u", "%20", "<a href=\"", "\">",
      "</a>", "</A>", " </a>", "src=", "xmlns=", "<img src=", " ", "  ", "\n", "\t", "x", "yy",
      "-", ":", "@", ".", ",", "[1]", std::string(1, '\0'), std::string(210, '/'),
      std::string(30, 'w'), "\xE9", "http://http://a", "http://a.b/c http://a.b/c</a>",
      // "://" with no or part of a scheme before it, and schemes cut short.
      "://", "ttps://", "xhttp://", "hTtPs://", "http:", "https:", "http:/", "s://", "p://"};
  std::mt19937 rng(20261218);
  size_t compared = 0, withTail = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (size_t n = 1 + rng() % 30; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    std::vector<std::vector<std::string>> want;
    whole.match_all(text, want);
    std::vector<OLMessageRuleFunctions::LinkMatch> got;
    OLMessageRuleFunctions::findLinks(text, got);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].before, want[k][1]) << k;
      EXPECT_EQ(got[k].link, want[k][2]) << k;
      EXPECT_EQ(got[k].home, want[k][3]) << k;
      EXPECT_EQ(got[k].tail, want[k][5]) << k;
      withTail += want[k][5].empty() ? 0 : 1;
    }
    compared += want.size();
  }
  EXPECT_GT(compared, 5000u) << "the texts must hold links";
  EXPECT_GT(withTail, 100u) << "and anchor tails";
}

// The repeated-link predicate passes over links whose context holds "src"
// or "xmlns" in any case, as the expression "src|xmlns" matched caselessly
// against the context does; bodies are random links with contexts that
// hold those words, parts of them, and bytes above 0x7F.
TEST_F(RuleFunctionsTest, RepeatedLinksPassOverContextsAsTheExpressionDoes) {
  const std::string contexts[] = {"", " ", "src=", "SRC=\"", "sRc", "xmlns=", "XmLnS:",
                                  "sr", "xmln", "s rc", "\xD3rc", "a src b", "<img ", "srcsrc"};
  const std::string links[] = {"http://a.example/x?1", "https://a.example/x?1",
                               "http://b.example/y", "HTTP://A.EXAMPLE/X?1"};
  std::mt19937 rng(20261219);
  size_t yes = 0, passedOver = 0;
  for (int round = 0; round < 600; ++round) {
    std::string body;
    for (size_t n = 2 + rng() % 6; n > 0; --n) {
      body += contexts[rng() % std::size(contexts)] + links[rng() % std::size(links)] + " ";
    }
    const bool want = RepeatedLinksByTheExpression(body, &passedOver);
    auto m = newMessage();
    m->parsedMsg.body = body;
    EXPECT_EQ(m->functions.dispatchRule("repeaturls2", *m), want) << body;
    yes += want ? 1 : 0;
  }
  EXPECT_GT(yes, 50u);
  EXPECT_GT(passedOver, 300u);
}

// Whole messages scored through computeScore: the repeated-link predicate
// answers as the counting over the whole expression's matches of the body.
TEST_F(RuleFunctionsTest, RepeatedLinksOfWholeMessages) {
  const std::string head = "From: a@example.com\nTo: b@example.com\nSubject: offer\n";
  const std::string html =
      "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n\n";
  const std::string link = "https://deals.example.xyz/t/57f894aa?u=3D23707";
  const struct {
    std::string message;
    bool want;
  } cases[] = {
      {head + "\nbuy " + link + " now " + link + " or " + link + "\n", true},
      {head + "\nsee https://a.example/x?1 and https://b.example/y?2 and https://c.example/z\n",
       false},
      {head + html + "<p><a href=3D\"" + link + "\">a great deal here</a> <a href=3D\"" + link +
           "\">a great deal here</a> <img src=3D\"https://img.example/i/a.png\"></p>\n",
       true},
      // An anchor text of up to 10 bytes is the tail of its link.
      {head + html + "<p><a href=3D\"" + link + "\">deal</a> <a href=3D\"" + link +
           "\">deal</a></p>\n",
       false},
      {head + html + "<p><a href=3D\"" + link + "\">" + link + "</a></p>\n", false},
      {head + "\nno links at all\n", false},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    unsigned score = 0;
    ASSERT_EQ(m->computeScore(c.message.data(), static_cast<unsigned>(c.message.size()), &score), 0);
    SCOPED_TRACE(m->parsedMsg.body);
    EXPECT_EQ(RepeatedLinksByTheExpression(m->parsedMsg.body), c.want) << "the case's own verdict";
    EXPECT_EQ(m->functions.dispatchRule("repeaturls2", *m), c.want);
  }
}

// The Outlook Message-ID carries the upper 32 bits of the 100-ns count
// since 1601 of its sending time; Python's datetime and email.utils give
// that count for a Date text, and the predicate must agree with them.
TEST_F(RuleFunctionsTest, OutlookTimeAgreesWithPythonDatetime) {
  const std::string code = R"(
import datetime, email.utils, sys
for date in sys.stdin.read().splitlines():
    t = email.utils.parsedate_to_datetime(date)
    ticks = int((t - datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)).total_seconds()) * 10**7
    later = ticks + 3 * 86400 * 10**7
    print("%08x %08x" % (ticks >> 32, later >> 32))
)";
  const std::vector<std::string> dates = {
      "Tue, 15 Nov 1994 08:12:31 +0200", "Wed, 01 Jan 2003 00:00:00 -0500",
      "Sun, 29 Feb 2004 23:59:59 +0000", "Mon, 17 Dec 2018 10:05:00 +0100"};
  std::string input;
  for (const auto& d : dates) input += d + "\n";
  const auto r = RunPython(code, {}, input);
  if (r.status != 0) GTEST_SKIP() << "python3 peer not available";
  std::istringstream lines(r.out);
  for (const std::string& date : dates) {
    std::string high, later;
    ASSERT_TRUE(lines >> high >> later) << date;
    const struct {
      std::string id;
      bool want;
    } ids[] = {{"<0000" + high + "$01234567$89abcdef@host>", false},
               {"<0000" + later + "$01234567$89abcdef@host>", true}};
    for (const auto& c : ids) {
      auto m = newMessage();
      header(*m, "message-id", c.id);
      header(*m, "date", date);
      EXPECT_EQ(m->functions.dispatchRule("checkmsoutlooktime", *m), c.want)
          << date << ": id " << c.id;
    }
  }
}

TEST_F(RuleFunctionsTest, FieldRanges) {
  struct Case {
    std::string pattern;
    std::function<void(OLMessage&)> setup;
    bool want;
  };
  using M = OLMessage;
  const std::vector<Case> cases = {
      {"bodysize:0,5", [](M& m) { m.parsedMsg.body = "12345"; }, true},
      {"bodysize:0,4", [](M& m) { m.parsedMsg.body = "12345"; }, false},
      {"bodyaltsize:0,10", [](M& m) { m.passState.useBothMimeSections = false; }, false},
      {"bodyaltsize:-1,-1", [](M& m) { m.passState.useBothMimeSections = false; }, true},
      {"bodyaltsize:3,3",
       [](M& m) {
         m.passState.useBothMimeSections = true;
         m.parsedMsg.bodyAlt = "abc";
       },
       true},
      {"msgbufsize:100,100", [](M& m) { m.parsedMsg.scannedLength = 100; }, true},
      {"numcountries:2,2", [](M& m) { m.stageVerdicts.countryCodes = {"US", "DE"}; }, true},
      {"wordbayesprobglobal:50,50", [](M&) {}, true},
      {"bayesprob:0,49", [](M&) {}, false},
      {"ol18probability:50,50", [](M&) {}, true},
      {"numurls:3,3",
       [](M& m) {
         for (int i = 0; i < 3; ++i) header(m, "urls", "http://a.example/" + std::to_string(i));
         header(m, "urls_old", "http://a.example/");
       },
       true},
      {"numurlsnonpink:4,9", [](M& m) { m.parsedMsg.nonPinkUrlCount = 4; }, true},
      {"hoster_count:0,0", [](M&) {}, true},
      {"img_count:2,3", [](M& m) { m.parsedMsg.imageStats["img_count"] = 2; }, true},
      {"ol25phishscore:7,7", [](M& m) { m.scoreMix.luaScore = 7; }, true},
      {"wordcount:0,0", [](M&) {}, true},
      {"minimum above maximum:5,1", [](M&) {}, false},
      {"bodysize:5,1", [](M& m) { m.parsedMsg.body = "123"; }, false},
      {"nosuchfield:0,100", [](M&) {}, false},
      {"bodysize:0", [](M&) {}, false},
      {"bodysize", [](M&) {}, false},
      {"bodysize:x,y", [](M&) {}, true},  // numbers that are not numbers read 0
      {"", [](M&) {}, false},
      {std::string(127, 'a') + ":0,1", [](M&) {}, false},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    c.setup(*m);
    EXPECT_EQ(m->functions.fieldRange(c.pattern, *m), c.want) << c.pattern;
  }
  // The field name must lie in the first 127 characters.
  auto m = newMessage();
  m->parsedMsg.imageStats[std::string(126, 'a')] = 1;
  EXPECT_TRUE(m->functions.fieldRange(std::string(126, 'a') + ":1,1", *m));
  m->parsedMsg.imageStats[std::string(127, 'a')] = 1;
  EXPECT_FALSE(m->functions.fieldRange(std::string(127, 'a') + ":1,1", *m));
}

// A field-range pattern is read in place. Against the pattern cut with
// OLUtils::split into its pieces (the range after the first ":", its bounds
// around the first ","; leading blanks, a sign and digits make a bound),
// over random patterns of field names, separators, signs, blanks, digits
// and other bytes: each pattern answers as its canonical form
// "field:minimum,maximum", or false when the pieces are missing.
TEST_F(RuleFunctionsTest, FieldRangePatternsReadAsTheirPieces) {
  const auto bound = [](const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (v < 1000000000000LL) v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
  };
  // The canonical pattern, or empty when the pattern is malformed.
  const auto canonical = [&](const std::string& pattern) {
    std::vector<std::string> pieces, bounds;
    OLUtils::split(pieces, pattern, ":", false, false);
    if (pieces.size() < 2) return std::string();
    OLUtils::split(bounds, pieces[1], ",", false, false);
    if (bounds.size() < 2) return std::string();
    const size_t colon = pattern.find(':');
    if (colon >= 127) return std::string();
    return pattern.substr(0, colon) + ":" + std::to_string(bound(bounds[0])) + "," +
           std::to_string(bound(bounds[1]));
  };
  const std::vector<std::string> pieces = {
      "bodysize", "wordcount", "img_count", "nosuch", "bodyaltsize", ":", ":", ",", ",", "-",
      "+", " ", "\t", "0", "3", "5", "7", "12", "99999999999999", "x", "a,b", "\xE9"};
  auto m = newMessage();
  m->parsedMsg.body = "12345";
  m->parsedMsg.imageStats["img_count"] = 3;
  m->functions.wordCount = 7;
  std::mt19937 rng(20261222);
  int answered = 0, hits = 0;
  const std::vector<std::string> names = {"bodysize", "wordcount", "img_count", "nosuch", ""};
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    if (round % 2 == 0) {
      // Random pieces.
      const size_t count = 1 + rng() % 10;
      for (size_t k = 0; k < count; ++k) pattern += pieces[rng() % pieces.size()];
    } else {
      // A field, a range and random pieces around and inside its parts.
      const auto some = [&] {
        std::string out;
        for (size_t k = rng() % 3; k > 0; --k) out += pieces[rng() % pieces.size()];
        return out;
      };
      pattern = names[rng() % names.size()] + (rng() % 4 == 0 ? some() : "") + ":" +
                (rng() % 3 == 0 ? some() : "") + std::to_string(rng() % 10) +
                (rng() % 3 == 0 ? some() : "") + "," + (rng() % 3 == 0 ? some() : "") +
                std::to_string(rng() % 10) + (rng() % 3 == 0 ? some() : "");
    }
    const std::string form = canonical(pattern);
    const bool got = m->functions.fieldRange(pattern, *m);
    if (form.empty()) {
      ASSERT_FALSE(got) << "pattern \"" << pattern << "\"";
      continue;
    }
    ASSERT_EQ(got, m->functions.fieldRange(form, *m))
        << "pattern \"" << pattern << "\" read as \"" << form << "\"";
    ++answered;
    hits += got ? 1 : 0;
  }
  EXPECT_GT(answered, 2000) << "the patterns must be well formed often";
  EXPECT_GT(hits, 200) << "the patterns must hit often";
}

TEST_F(RuleFunctionsTest, HtmlPlainSimilarityIsComputedOnce) {
  struct Case {
    std::string html;
    std::string plain;
    int want;
  } cases[] = {
      {"<p>Hello&nbsp;World</p>", "hello world", 100},
      {"<b>alpha beta</b>", "gamma delta", 0},
      {"<br>", "--", 0},
      {"one two three four", "one two", 66},  // 2 * 200 / 6
      // Line breaks match after lower-casing; "&nbsp;" is no word.
      {"A&NBSP;B<BR>c", "nbsp a b c", 85},  // 3 * 200 / 7
      // "<>" is no tag; a tag may hold "<".
      {"<>open<<b>close", "open close", 100},
      // A tag holds at most 2000 bytes: a longer one stays text.
      {"<a title='x'>Word</a> <" + std::string(2001, 'q') + ">gone", "word gone", 80},
      {"x<" + std::string(2000, 'y') + ">z", "x z", 100},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    m->passState.useBothMimeSections = true;
    m->parsedMsg.body = c.html;
    m->parsedMsg.bodyAlt = c.plain;
    EXPECT_EQ(m->functions.rule_findHtmlPlainPctSame(*m), c.want) << c.html << " / " << c.plain;
    m->parsedMsg.bodyAlt = "changed later";
    EXPECT_EQ(m->functions.rule_findHtmlPlainPctSame(*m), c.want) << "cached";
  }
  auto single = newMessage();
  EXPECT_EQ(single->functions.rule_findHtmlPlainPctSame(*single), 100) << "one body text";
}

TEST_F(RuleFunctionsTest, EditDistanceAndFuzzyPatterns) {
  auto m = newMessage();
  m->findings.obfuscatedWords.emplace("viagra", "V1agra!");
  m->findings.obfuscatedWords.emplace("cialis", "(Cialis)");
  m->findings.obfuscatedWords.emplace("pills", "p1lls");
  m->findings.obfuscatedWords.emplace("pills", "pi11s");
  m->findings.spamWordHits["viagra"] = 90;
  m->findings.spamWordHits["cialis"] = 89;
  struct Case {
    const char* pattern;
    bool editWant, fuzzyWant;
  } cases[] = {
      {"viagra", true, true},
      {"viagra:2.5", true, true},
      {"viagra,v1agra", false, true},    // the only finding is on the ignore list
      {"cialis", false, false},          // the finding is the word itself; score 89
      {"pills,p1lls", true, false},      // the second finding still counts
      {",,viagra", true, true},          // empty items are skipped
      {"", false, false},
      {"unknown", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m->functions.editDistance(c.pattern, *m), c.editWant) << "edit " << c.pattern;
    EXPECT_EQ(m->functions.fuzzyMatch(c.pattern, *m), c.fuzzyWant) << "fuzzy " << c.pattern;
  }
}

// The word items of edit-distance and fuzzy patterns are read in place.
// Against the items cut with OLUtils::split and kept in a map (the first
// non-empty word before a ":" matches, the later ones are ignored), over
// random patterns of words, look-alike spellings, weights, commas and
// colons: the same answers.
TEST_F(RuleFunctionsTest, EditDistanceAndFuzzyItemsReadAsSplitItems) {
  const auto items = [](const std::string& pattern, std::string& matchWord,
                        std::map<std::string, double>& ignore) {
    std::vector<std::string> parts;
    OLUtils::split(parts, pattern, ",", false, false);
    matchWord.clear();
    for (const std::string& item : parts) {
      const std::string word = item.substr(0, item.find(':'));
      if (word.empty()) continue;
      if (matchWord.empty()) {
        matchWord = word;
      } else {
        ignore[word] = 1.0;
      }
    }
  };
  const auto cut = [](const std::string& word) {
    std::string out;
    for (const char c : word) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto alnum = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    size_t b = 0, e = out.size();
    while (b < e && !alnum(out[b])) ++b;
    while (e > b && !alnum(out[e - 1])) --e;
    return out.substr(b, e - b);
  };
  auto m = newMessage();
  m->findings.obfuscatedWords.emplace("viagra", "V1agra!");
  m->findings.obfuscatedWords.emplace("viagra", "(viagra)");
  m->findings.obfuscatedWords.emplace("pills", "p1lls");
  m->findings.obfuscatedWords.emplace("pills", "pi11s");
  m->findings.obfuscatedWords.emplace("cash", "ca$h");
  m->findings.spamWordHits["viagra"] = 90;
  m->findings.spamWordHits["pills"] = 89;
  m->findings.spamWordHits["cash"] = 99;
  const std::vector<std::string> pieces = {"viagra", "v1agra", "pills", "p1lls", "pi11s", "cash",
                                           "ca", "h", "x", ",", ",", ":", ":2.5", ":x,", ""};
  std::mt19937 rng(20261223);
  int edits = 0, fuzzies = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    const size_t count = 1 + rng() % 6;
    for (size_t k = 0; k < count; ++k) pattern += pieces[rng() % pieces.size()];
    std::string matchWord;
    std::map<std::string, double> ignore;
    items(pattern, matchWord, ignore);
    bool edit = false;
    const auto range = m->findings.obfuscatedWords.equal_range(matchWord);
    for (auto it = range.first; it != range.second && !edit; ++it) {
      const std::string word = cut(it->second);
      edit = ignore.count(word) == 0 && word != matchWord;
    }
    const auto found = m->findings.spamWordHits.find(matchWord);
    const bool fuzzy = !matchWord.empty() && found != m->findings.spamWordHits.end() &&
                       found->second > 89 && ignore.count(matchWord) == 0;
    ASSERT_EQ(m->functions.editDistance(pattern, *m), edit) << "edit \"" << pattern << "\"";
    ASSERT_EQ(m->functions.fuzzyMatch(pattern, *m), fuzzy) << "fuzzy \"" << pattern << "\"";
    edits += edit ? 1 : 0;
    fuzzies += fuzzy ? 1 : 0;
  }
  EXPECT_GT(edits, 1000);
  EXPECT_GT(fuzzies, 1000);
  // A message without findings answers no pattern, whatever it names.
  auto bare = newMessage();
  for (const std::string& pattern : pieces) {
    EXPECT_FALSE(bare->functions.editDistance(pattern + "viagra", *bare)) << pattern;
    EXPECT_FALSE(bare->functions.fuzzyMatch(pattern + "viagra", *bare)) << pattern;
  }
}

TEST(RulesCountTest, CountsIdsWithHitStateOne) {
  const std::map<int, int> hits = {{581, 1}, {582, 1}, {590, 2}, {600, 0}};
  struct Case {
    const char* pattern;
    bool want;
  } cases[] = {
      {"2:581,582,590", true},   {"3:581,582,590", false}, {"2:581,581", true},
      {"2:581 x 599;582", true}, {"0:", true},             {"-1:999", true},
      {"1:590,600", false},      {"581,582", false},       {"1:99999999999999999999", false},
      {"1:", false},             {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OLMessageRuleFunctions::rulesCount(c.pattern, hits), c.want) << c.pattern;
  }
}

// rulesCount counts the listed ids before looking any up and stops once
// the answer is settled. Against a plain count of every listed id (read
// with std::stoll on each run of digits after the first colon), over random
// counts (negative, zero, beyond the list) and lists of repeated, unknown,
// huge and hit ids: the same answers, also with a bit set of the ids
// present (64 bits, so ids share bits) that spares look-ups.
TEST(RulesCountTest, AnswersAsAPlainCountOfEveryId) {
  const auto plain = [](const std::string& pattern, const std::map<int, int>& hits) {
    const size_t colon = pattern.find(':');
    if (colon == std::string::npos) return false;
    long long required = 0;
    {
      size_t i = 0;
      while (i < colon && (pattern[i] == ' ' || pattern[i] == '\t')) ++i;
      bool negative = false;
      if (i < colon && (pattern[i] == '-' || pattern[i] == '+')) negative = pattern[i++] == '-';
      size_t end = i;
      while (end < colon && std::isdigit(static_cast<unsigned char>(pattern[end]))) ++end;
      if (end > i) required = std::stoll(pattern.substr(i, std::min<size_t>(end - i, 13)));
      if (negative) required = -required;
    }
    long long count = 0;
    for (size_t i = colon; i < pattern.size();) {
      if (!std::isdigit(static_cast<unsigned char>(pattern[i]))) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[end]))) ++end;
      std::string digits = pattern.substr(i, end - i);
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
      i = end;
      if (digits.size() > 10 || std::stoll("0" + digits) > INT32_MAX) continue;
      const auto h = hits.find(static_cast<int>(std::stoll("0" + digits)));
      if (h != hits.end() && h->second == 1) ++count;
    }
    return count >= required;
  };
  std::mt19937 rng(20261219);
  OLLog log;
  const std::map<int, int> hits = {{1, 1}, {2, 1}, {3, 2}, {4, 0}, {7, 1}, {2147483647, 1}};
  const std::vector<std::string> ids = {"1", "2", "3", "4", "5", "7", "0007", "2147483647",
                                        "2147483648", "99999999999999999999"};
  uint64_t present[1] = {0};
  for (const auto& entry : hits) present[0] |= uint64_t{1} << (entry.first % 64);
  const std::vector<std::string> joins = {",", ",", " ", ";", ":", "x", ""};
  const std::vector<std::string> counts = {"",  "0", "1", "2", "3", "4", "6",
                                           "-1", "+2", " 2", "\t3", "9999999999999999"};
  int trues = 0, falses = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern = rng() % 40 == 0 ? "" : counts[rng() % counts.size()] + ":";
    const size_t n = rng() % 7;
    for (size_t k = 0; k < n; ++k) {
      pattern += ids[rng() % ids.size()];
      pattern += joins[rng() % joins.size()];
    }
    const bool want = plain(pattern, hits);
    ASSERT_EQ(OLMessageRuleFunctions::rulesCount(pattern, hits), want) << "\"" << pattern << "\"";
    ASSERT_EQ(OLMessageRuleFunctions::rulesCount(pattern, hits, present, 64), want)
        << "\"" << pattern << "\" with the bit set";
    // A rule of that pattern (read once at construction; an empty pattern
    // makes no valid rule and keeps its text) answers the same.
    if (round % 8 == 0 && pattern.find('\t') == std::string::npos) {
      const OLRule rule("9\trulescount\t" + pattern + "\t\t1\t1", 17, 8000002, log, 1500);
      ASSERT_EQ(rule.countList != nullptr, !pattern.empty()) << "\"" << pattern << "\"";
      ASSERT_EQ(OLMessageRuleFunctions::rulesCount(rule, hits, present, 64), want)
          << "\"" << pattern << "\" as a rule";
    }
    (want ? trues : falses) += 1;
  }
  EXPECT_GT(trues, 2000);
  EXPECT_GT(falses, 2000);
}

TEST_F(RuleFunctionsTest, ImageLinkAnalysis) {
  struct Case {
    const char* label;
    std::string body;
    int want;
  } cases[] = {
      {"two image links, no other link",
       "<a href=\"http://x.example/1\"><img src=\"a.gif\"></a> and "
       "<a href=\"http://x.example/2\"><img src=\"b.gif\"></a> some more words here today",
       1},
      // One image link of three hrefs does not dominate (1 is not above
      // 3 * 0.66): only the one-of-three bit and the word-count bit.
      {"one image link among three hrefs, few words",
       "<a href=\"u1\"><img src=\"a.gif\"></a> <a href=\"u2\">x</a> <a href=\"u3\">y</a>", 6},
      {"one image link among three hrefs, many words",
       "<a href=\"u1\"><img src=\"a.gif\"></a> <a href=\"u2\">x</a> <a href=\"u3\">y</a> one two "
       "three four five six",
       4},
      // Anchors within 50 characters of each other form one match.
      {"two adjacent image links among three hrefs",
       "<a href=\"u1\"><img src=\"a.gif\"></a> <a href=\"u2\"><img src=\"b.gif\"></a> "
       "<a href=\"u3\">y</a> one two three four five six",
       4},
      {"text only", "one two three four five six seven", 0},
      {"empty", "", 2},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    m->parsedMsg.body = c.body;
    EXPECT_EQ(m->functions.analyze_image_tags(*m), c.want) << c.label;
    EXPECT_EQ(m->passState.imageTagVerdicts, c.want) << c.label;
  }
}

// The text the image-link analysis reads (quoted runs and line-break tags
// rewritten by the expressions they stand for) and its words (tags removed,
// split at \s+), written with those expressions.
struct ImageLinkReference {
  OLPcre quoted{"\"[^\"]*\"", ""};
  OLPcre breaks{"(<br>|<p>|</p>|&nbsp;)", "i"};
  OLPcre tag{"<[^>]*>", ""};
  OLPcre space{"\\s+", ""};

  std::string text(const std::string& body) {
    std::string s = body;
    OLUtils::trim(s);
    return breaks.replace(quoted.replace(s, "-", -1), " ", -1);
  }
  std::vector<std::string> words(const std::string& text) {
    const std::string t = tag.replace(text, "", -1);
    std::vector<std::string> out;
    space.split(t, out, true);
    if (t.empty()) out.clear();
    return out;
  }
};

// The image-link verdict and word count written with the expressions they
// stand for, over random markup: the same verdicts and counts.
TEST_F(RuleFunctionsTest, ImageLinkAnalysisMatchesItsExpressions) {
  ImageLinkReference reference;
  const OLPcre href("href", "i");
  const OLPcre imageLink("<a[^>]*>.{0,50}(<img[^>]*>){1,100}.{0,50}</a>", "is");
  const char* const pieces[] = {"<a href=x>", "<A HREF=\"y\">", "<img src=p.gif>", "<IMG>", "</a>",
                                "\"", "<br>", "<P>", "</p>", "&NBSP;", "&nbsp", "word", " ",
                                "\n", "<", ">", "href", "\t", "x\"y", "<b", "r>"};
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) body += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    const std::string s = reference.text(body);
    const std::vector<std::string> words = reference.words(s);
    const int hrefs = href.count_matches(body);
    const int links = imageLink.count_matches(s);
    const bool dominant = hrefs > 2 ? links > hrefs * 0.66  /* the repeat share */
                                    : (links == 1 || links == 2);
    const int want = ((links == 1 && hrefs == 3) ? OLMessageRuleFunctions::kOneImageOfThreeLinks : 0) +
                     (dominant ? OLMessageRuleFunctions::kImageLinksDominate : 0) +
                     (static_cast<int>(words.size()) <= 5  /* few words */
                          ? OLMessageRuleFunctions::kFewWords
                          : 0);
    auto m = newMessage();
    m->parsedMsg.body = body;
    ASSERT_EQ(m->functions.analyze_image_tags(*m), want) << body;
    ASSERT_EQ(m->functions.wordCount, static_cast<int>(words.size())) << body;
  }
}

// The word count of the image-link analysis classifies eight bytes at a
// time. Against the words the expressions \s+ and <[^>]*> make of the
// text, over random bodies of long runs with every white-space byte and
// the bytes next to them (backspace, shift-out, 0x1F, "!", their values
// with the high bit set, NUL), tags between and inside words and quoted
// runs: the same count.
TEST_F(RuleFunctionsTest, ImageLinkWordCountMatchesTheExpressionsOnLongTexts) {
  ImageLinkReference reference;
  const std::string bytes = std::string("ab\t\n\v\f\r \x08\x0E\x1F!\x89\x8D\xA0\xE9\0", 17);
  const char* const pieces[] = {"<b>", "</b>", "<", ">", "\"", "<br>", "&nbsp;", "<img x>"};
  std::mt19937 rng(20261224);
  int most = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string body;
    const size_t length = rng() % 400;
    while (body.size() < length) {
      if (rng() % 40 == 0) {
        body += pieces[rng() % std::size(pieces)];
      } else {
        // Runs of one kind of byte, so words and gaps span whole words of
        // eight bytes as well as single bytes.
        const char c = bytes[rng() % bytes.size()];
        body.append(1 + rng() % (rng() % 3 == 0 ? 20 : 3), c);
      }
    }
    const std::vector<std::string> words = reference.words(reference.text(body));
    auto m = newMessage();
    m->parsedMsg.body = body;
    m->functions.analyze_image_tags(*m);
    ASSERT_EQ(m->functions.wordCount, static_cast<int>(words.size())) << "body of " << body.size() << " bytes";
    most = std::max(most, m->functions.wordCount);
  }
  EXPECT_GT(most, 20) << "the bodies must hold many words";
}

// The word counter's two paths (sixteen bytes at a time with SSE2 where
// the build has it, eight at a time without) against a plain count of the
// runs of bytes that are not white space, over random texts of every byte
// value and of runs of the bytes next to white space, fed in one piece and
// in pieces cut at random (so words run on across pieces and blocks start
// at every offset): the same count.
TEST(WordCounterTest, BothPathsCountAsAPlainWalk) {
  const auto plain = [](const std::string& text) {
    int words = 0;
    bool inWord = false;
    for (const char c : text) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
      if (!space && !inWord) ++words;
      inWord = !space;
    }
    return words;
  };
  const std::string near = std::string("a \t\n\v\f\r\x08\x0E\x1F!\x85\x89\x8D\xA0\xFF\0", 17);
  std::mt19937 rng(20261219);
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t length = rng() % 300;
    while (text.size() < length) {
      if (round % 2 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        text.append(1 + rng() % (rng() % 3 == 0 ? 24 : 3), near[rng() % near.size()]);
      }
    }
    const int want = plain(text);
    OLWordCounter whole, wholePortable, cut, cutPortable;
    whole.add(text.data(), text.size());
    wholePortable.addPortable(text.data(), text.size());
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::min<size_t>(text.size() - at, rng() % 40);
      cut.add(text.data() + at, n);
      cutPortable.addPortable(text.data() + at, n);
      at += n;
    }
    ASSERT_EQ(whole.words(), want) << "text of " << text.size() << " bytes";
    ASSERT_EQ(wholePortable.words(), want) << "text of " << text.size() << " bytes";
    ASSERT_EQ(cut.words(), want) << "text of " << text.size() << " bytes, in pieces";
    ASSERT_EQ(cutPortable.words(), want) << "text of " << text.size() << " bytes, in pieces";
  }
  // Every byte value alone between words, at every offset in a block.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 33; ++at) {
      std::string text(40, 'x');
      text[at] = static_cast<char>(b);
      OLWordCounter wide, narrow;
      wide.add(text.data(), text.size());
      narrow.addPortable(text.data(), text.size());
      ASSERT_EQ(wide.words(), plain(text)) << "byte " << b << " at " << at;
      ASSERT_EQ(narrow.words(), plain(text)) << "byte " << b << " at " << at;
    }
  }
}

TEST_F(RuleFunctionsTest, MessageIdAddedByTheReceivingMta) {
  auto m = newMessage();
  header(*m, "message-id", "<20240101.ABC123@mx.example.net>");
  header(*m, "from", "Ann <ann@example.org>");
  header(*m, "received", "from mx.example.net by in.example.com with ESMTP id ABC123; date");
  EXPECT_TRUE(m->functions.dispatchRule("mtaaddedmessageidshort", *m));
  EXPECT_FALSE(m->functions.dispatchRule("mtaaddedmessageidlater", *m));
  EXPECT_FALSE(m->functions.dispatchRule("mtaaddedmessageidbackup", *m));

  auto own = newMessage();
  header(*own, "message-id", "<ABC123@mail.example.org>");
  header(*own, "from", "ann@example.org");
  header(*own, "received", "from x by y id ABC123; date");
  EXPECT_FALSE(own->functions.dispatchRule("mtaaddedmessageidshort", *own))
      << "an id in the sender's own domain";

  // The sender's domain counts within 256 bytes of an "@" on one line.
  struct Case {
    std::string id;
    bool isShort;
  } cases[] = {
      {"<ABC123@" + std::string(256, 'x') + "example.org>", false},
      {"<ABC123@" + std::string(257, 'x') + "example.org>", true},
      {"<ABC123@mail\n.example.org>", true},
      {"<ABC123@a@" + std::string(300, 'x') + "@b.example.org>", false},
  };
  for (const Case& c : cases) {
    auto msg = newMessage();
    header(*msg, "message-id", c.id);
    header(*msg, "from", "ann@example.org");
    header(*msg, "received", "from x by y id ABC123; date");
    EXPECT_EQ(msg->functions.dispatchRule("mtaaddedmessageidshort", *msg), c.isShort) << c.id;
  }
}

}  // namespace
}  // namespace Orlinde
