// The token parser and the body-part parser, driven event by event the way
// the scanner drives them, and the options that change what they keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "engine/scoring/message_fixture.h"
#include "foundation/olutils.h"
#include "qelsdk_delivery.h"
#include "qelsdk_errors.h"
#include "qelsdk_tokens.h"
#include "scoring/olmessage.h"
#include "scoring/olmessagescanevents.h"

namespace {

using Orlinde::OLMessage;
using orlinde_test::MessageFixture;
using orlinde_test::RunPython;
using orlinde_test::ShowList;

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> Values(const OLMessage& m, const std::string& key) {
  std::vector<std::string> v;
  auto [b, e] = m.parsedMsg.headers.equal_range(key);
  for (auto i = b; i != e; ++i) v.push_back(i->second);
  return v;
}

// MD5 hex of the bytes, by Python's hashlib.
std::string HashlibMd5(const std::string& bytes) {
  const auto r = RunPython(
      "import hashlib, sys\nsys.stdout.write(hashlib.md5(sys.stdin.buffer.read()).hexdigest())", {},
      bytes);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// A message whose scan is open: the option lock is held and the message's
// scan state set up by a scan of an empty message, so that events can be
// handed to it one by one.
class ParserFixture : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    if (HasFatalFailure()) return;
    m = newMessage();
    engine->getRegexPinkRules(m->passState.ruleSnapshot);
    options = std::make_unique<Orlinde::OLThreadSafe::SharedGuard>(engine->optionsLock());
    m->runQelsdk("", 0);
  }
  void TearDown() override {
    if (m != nullptr) {
      m->endScan(1);
      m->passState.ruleSnapshot.release();
    }
    options.reset();
    m.reset();
    MessageFixture::TearDown();
  }

  // Hands one token to the message as the scanner's token callback does;
  // returns the trust the token leaves with and the callback's answer.
  std::pair<int, int> token(int type, const std::string& text, QELSDK_EXTRA_INFO* extra = nullptr) {
    QELSDK_MSG_TRUST_CLASS trust = {};
    const int rc = m->process_qelsdk_tokens(nullptr, nullptr, m.get(), type, text.data(),
                                            static_cast<int>(text.size()), text.data(),
                                            static_cast<int>(text.size()), extra, &trust);
    return {trust.trust, rc};
  }
  // The same through the scanner's token callback itself.
  std::pair<int, int> callback(int type, const std::string& text) {
    QELSDK_MSG_TRUST_CLASS trust = {};
    const int rc = Orlinde::OLMessageScanEvents::token(
        nullptr, nullptr, m.get(), type, text.data(), static_cast<int>(text.size()), text.data(),
        static_cast<int>(text.size()), nullptr, &trust);
    return {trust.trust, rc};
  }
  // Hands one decoded part (its chunks, then the closing empty chunk).
  void part(int type, const std::vector<std::string>& chunks, const char* name = nullptr,
            const char* filename = nullptr, const char* charset = "UTF-8") {
    token(THEBODY, "");
    QELSDK_MSG_TRUST_CLASS trust = {};
    for (const std::string& c : chunks) {
      m->process_qelsdk_body_utf8_chunk(nullptr, m.get(), c.data(), static_cast<int>(c.size()),
                                        type, "", charset, name, filename, 0, &trust);
    }
    m->process_qelsdk_body_utf8_chunk(nullptr, m.get(), nullptr, 0, type, "", charset, name,
                                      filename, 0, &trust);
    token(THEBODYEND, "");
  }
  static QELSDK_EXTRA_INFO Prob(int prob) {
    QELSDK_EXTRA_INFO x = {};
    x.prob = prob;
    return x;
  }

  std::unique_ptr<OLMessage> m;
  std::unique_ptr<Orlinde::OLThreadSafe::SharedGuard> options;
};

class ParsersTest : public ParserFixture {};

TEST_F(ParsersTest, TokensOutsideTheStatistics) {
  const struct {
    const char* name;
    bool inBody;
    int type;
    int wantTrust;
  } cases[] = {
      {"word", false, THEWORD, MSG_SKIPTOKEN},
      {"money", false, THEMONEY, MSG_SKIPTOKEN},
      {"script class", true, THECyrillic, MSG_SKIPTOKEN},
      {"column", true, THECOLUMN, MSG_SKIPTOKEN},
      {"domain in the head", false, THEDOMAIN, MSG_SKIPTOKEN},
      {"domain in a body part", true, THEDOMAIN, MSG_UNK},
      {"url", true, THEURL, MSG_UNK},
      {"sender ip", false, THESENDERIP, MSG_UNK},
      {"charset", false, THECHARSET, MSG_UNK},
  };
  for (const auto& c : cases) {
    token(c.inBody ? THEBODY : THEBODYEND, "");
    EXPECT_EQ(token(c.type, "x.example.com").first, c.wantTrust) << c.name;
  }
}

TEST_F(ParsersTest, AddressesCharsetsAndRecipients) {
  token(THECHARSET, "ISO-8859-2");
  token(THECHARSET, "iso-8859-2");
  token(THECHARSET, "UTF-8");
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList({"iso-8859-2", "utf-8"}));
  EXPECT_EQ(m->scanState.currentCharset, "utf-8");

  for (int type : std::initializer_list<int>{THEFOREMAIL, THERCPTTOEMAIL, THEHLPOSTEMAIL,
                                             THEHLHELPEMAIL, THEHLOWNEREMAIL, THEHERRORSTOEMAIL}) {
    token(type, "r" + std::to_string(type) + "@example.com");
  }
  token(THEHEADERTOEMAIL, "to@example.com");
  EXPECT_EQ(m->parsedMsg.recipients.size(), 7u) << ShowList(m->parsedMsg.recipients);
  EXPECT_EQ(ShowList(m->parsedMsg.envelopeRecipients), ShowList({"to@example.com"}));
  token(THEFROMEMAIL, "f@example.org");
  token(THEINVFROMEMAIL, "bad@@example.org");
  EXPECT_EQ(ShowList(Values(*m, "from")), ShowList({"f@example.org", "bad@@example.org"}));

  // IP addresses: every one in allIps once; only valid ones become senders.
  const struct {
    int type;
    const char* ip;
  } ips[] = {{THESENDERIP, "198.51.100.4"}, {THEIP, "203.0.113.9"}, {THEIP, "198.51.100.4"},
             {THEIP, "256.1.1.1"},          {THEIP, "1.2.3"},       {THEIP, "0.0.0.0"}};
  for (const auto& i : ips) token(i.type, i.ip);
  EXPECT_EQ(ShowList(m->parsedMsg.allIps),
            ShowList({"198.51.100.4", "203.0.113.9", "256.1.1.1", "1.2.3", "0.0.0.0"}));
  EXPECT_EQ(ShowList(m->parsedMsg.senderIps), ShowList({"198.51.100.4", "203.0.113.9"}));
  EXPECT_TRUE(m->parsedMsg.smtpIpIgnored);
}

TEST_F(ParsersTest, DomainsAndPhoneNumbers) {
  // Outside the body only the header From domain counts, cut to its
  // registrable part.
  token(THEDOMAIN, "head.example.com");
  token(THEHFROMDOMAIN, "mail.sub.Example.co.uk");
  token(THEBODY, "");
  token(THEDOMAIN, "Shop.Example.NET");
  token(THEDOMAIN, "shop.example.net");
  EXPECT_EQ(ShowList(m->parsedMsg.queryDomains), ShowList({"example.co.uk", "shop.example.net"}));
  EXPECT_EQ(m->parsedMsg.bodyDomains.count("shop.example.net"), 1u);
  EXPECT_EQ(m->parsedMsg.bodyDomains["shop.example.net"], 7);

  QELSDK_EXTRA_INFO fifty = Prob(50), fiftyOne = Prob(51);
  token(THEPHONE, "555-123-4567", &fifty);
  EXPECT_FALSE(Has(m->parsedMsg.queryDomains, "555-123-4567"));
  token(THEPHONE, "555-123-4567", &fiftyOne);
  token(THEPHONE, "555-123-4567", &fiftyOne);
  EXPECT_EQ(std::count(m->parsedMsg.queryDomains.begin(), m->parsedMsg.queryDomains.end(),
                       "555-123-4567"),
            1);
  // Without extra information a phone number is not kept.
  token(THEPHONE, "555-999-0000");
  EXPECT_FALSE(Has(m->parsedMsg.queryDomains, "555-999-0000"));
}

// The same through a whole scanned message: the scanner hands each phone
// number over with its probability, so a likely number of the Subject or
// the body joins the look-up list and an unlikely one does not.
TEST_F(MessageFixture, ScannedPhoneNumbersJoinTheLookUpList) {
  const std::string text =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: call +1 212 555 0199\r\n\r\n"
      "call +44 20 7946 0958 or 555 12 34 today\r\n";
  auto m = newMessage();
  ASSERT_EQ(m->addin_init(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_TRUE(Has(m->parsedMsg.queryDomains, "x12125550199"))
      << ShowList(m->parsedMsg.queryDomains);
  EXPECT_TRUE(Has(m->parsedMsg.queryDomains, "x442079460958"))
      << ShowList(m->parsedMsg.queryDomains);
  EXPECT_FALSE(Has(m->parsedMsg.queryDomains, "5551234")) << ShowList(m->parsedMsg.queryDomains);
}

TEST_F(ParsersTest, BodyPartsAttachmentsAndShortChunks) {
  part(TEXT_PLAIN_ATTACH, {"first plain part"});
  EXPECT_FALSE(m->scanState.inAttachment);
  EXPECT_EQ(m->scanState.domainText, "first plain part");
  part(TEXT_PLAIN_ATTACH, {"second plain part"});
  EXPECT_TRUE(m->scanState.inAttachment);
  EXPECT_EQ(m->parsedMsg.plainBody, "first plain part");
  EXPECT_EQ(m->scanState.domainText, "");

  // Name equal to the filename: a name entry and no mismatch.
  part(PDF_ATTACH, {"%PDF-1.4 ........"}, "same.pdf", "same.pdf");
  EXPECT_EQ(ShowList(Values(*m, "mime-content-name")), ShowList({"same.pdf"}));
  EXPECT_TRUE(Values(*m, "name-filename-mismatch").empty());

  // Short chunks of a cleanly decoded part accumulate like any chunk.
  std::string before = m->digestSet.digestMd5_5k;
  part(OCTET_ATTACH, {"abc", "de", "fgh", "later bytes of the clean part"}, "c.bin");
  EXPECT_EQ(m->digestSet.digestMd5_5k,
            before + "," + HashlibMd5("abcdefghlater bytes of the clean part"));
  EXPECT_FALSE(m->scanState.partDecodeError);

  // A full output buffer and a cut multi-byte sequence are normal turns of
  // decoding, not damage.
  m->process_qelsdk_decode_error(QELSDK_EDEC_NO_OUTPUT);
  m->process_qelsdk_decode_error(QELSDK_EDEC_NO_INPUT);
  before = m->digestSet.digestMd5_5k;
  part(OCTET_ATTACH, {"abc", "de", "more bytes"}, "n.bin");
  EXPECT_EQ(m->digestSet.digestMd5_5k, before + "," + HashlibMd5("abcdemore bytes"));

  // After a decoding error two short chunks end the part; the rest of it is
  // ignored and the digest covers what was gathered, although it is shorter
  // than 8 bytes.
  before = m->digestSet.digestMd5_5k;
  m->process_qelsdk_decode_error(QELSDK_EDEC_BASE64INV);
  part(OCTET_ATTACH, {"abc", "de", "later bytes of the broken part"}, "x.bin");
  EXPECT_EQ(m->digestSet.digestMd5_5k, before + "," + HashlibMd5("abcde"));
  EXPECT_EQ(m->scanState.partText, "abcde");

  // The error belonged to that part: the next one is whole again, and an
  // error of a header field's encoded word does not reach the body part.
  m->process_qelsdk_decode_error(QELSDK_EDEC_ICONV);
  m->process_qelsdk_headers(nullptr, m.get(), 0, "x", 1);
  before = m->digestSet.digestMd5_5k;
  part(OCTET_ATTACH, {"ab", "cd", "ef", "tail"}, "y.bin");
  EXPECT_EQ(m->digestSet.digestMd5_5k, before + "," + HashlibMd5("abcdeftail"));

  // One short chunk of an attachment is not enough for a digest.
  const std::string kept = m->digestSet.digestMd5_5k;
  part(OCTET_ATTACH, {"tiny"}, "t.bin");
  EXPECT_EQ(m->digestSet.digestMd5_5k, kept);

  // An undefined part fills the fallback body once.
  part(UND_ATTACH, {"fallback text"});
  part(UND_ATTACH, {"later text"});
  EXPECT_EQ(m->parsedMsg.bodyFallback, "fallback text");
  m->takeBodiesFromScan();
  EXPECT_EQ(m->parsedMsg.body, "first plain part");
}

// Attachment digests of parts longer than both digest lengths: a named
// part gets the 5,000-byte digest and, in its file-name entry, the
// 20,000-byte one as well; an unnamed part of an attachment type gets the
// 5,000-byte digest alone, whatever its length.
TEST_F(ParsersTest, LongAttachmentDigestsCoverTheirPrefixes) {
  std::string bytes;
  for (int i = 0; bytes.size() < 25000; ++i) bytes += std::to_string(i * 7919 % 100003) + ";";
  const std::string md5Short = HashlibMd5(bytes.substr(0, 5000));
  const std::string md5Long = HashlibMd5(bytes.substr(0, 20000));
  ASSERT_NE(md5Short, md5Long);

  part(TEXT_PLAIN_ATTACH, {"the body"});
  part(ZIP_ATTACH, {bytes.substr(0, 12000), bytes.substr(12000)}, nullptr, "a.zip");
  EXPECT_EQ(m->digestSet.digestMd5_5k, md5Short);
  EXPECT_EQ(ShowList(Values(*m, "mime-content-disposition-filename")),
            ShowList({"a.zip:0:1:" + std::to_string(bytes.size()) + ":" + md5Long + ":" +
                      md5Short}));

  const std::string unnamed = bytes.substr(100, 21000);
  part(PDF_ATTACH, {unnamed});
  EXPECT_EQ(m->digestSet.digestMd5_5k, md5Short + "," + HashlibMd5(unnamed.substr(0, 5000)));
  EXPECT_EQ(m->digestSet.digestAttachNameMd5_5k,
            ":" + md5Short + ",:" + HashlibMd5(unnamed.substr(0, 5000)));
  EXPECT_EQ(Values(*m, "mime-content-disposition-filename").size(), 1u);
  EXPECT_TRUE(Has(m->parsedMsg.queryDomains, HashlibMd5(unnamed.substr(0, 5000))));
}

TEST_F(ParsersTest, AreaOfTheBodyPartsThatCount) {
  part(MULTIPART_ATTACH, {"\n"});
  EXPECT_EQ(m->scanState.currentArea, 0);
  part(TEXT_PLAIN_ATTACH, {"plain"});
  EXPECT_EQ(m->scanState.currentArea, 1);
  part(HTML_ATTACH, {"<p>html</p>"});
  EXPECT_EQ(m->scanState.currentArea, 2);
  part(TEXT_PLAIN_ATTACH, {"a later plain part is an attachment"});
  EXPECT_EQ(m->scanState.currentArea, 2);
}

// A clean HTML part that the decoder hands out with a short piece at each
// end (2 and 3 bytes) is scored whole: its rules hit and nothing is taken
// for a decoding error.
TEST(ShortChunksEndToEnd, CleanPartIsScoredWhole) {
  orlinde_test::TempDir dir{"orlinde_short_chunks"};
  ASSERT_FALSE(orlinde_test::BuildRuleFiles(
                   std::string(ORLINDE_TEST_DATA) + "/rules/short_chunks.rules", dir.path())
                   .empty());
  const std::string conf = dir.file("orlinde.conf");
  ASSERT_TRUE(orlinde_test::WriteFile(
      conf, orlinde_test::ReadFile(conf) + "\ndbg_logfile = scan.log\ndbg_verbose_level = 8\n"));
  const std::string text =
      orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/messages/html_short_chunks.eml");
  ASSERT_FALSE(text.empty());
  Orlinde::OLEngine engine(dir.path());
  ASSERT_EQ(engine.initialize(), 0);
  OLMessage m(engine);
  unsigned score = 0;
  ASSERT_EQ(m.computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
  for (int id : {3101, 3102, 3103}) {
    EXPECT_EQ(m.passState.ruleHits.count(id), 1u) << "rule " << id << " missed";
  }
  const std::string log = orlinde_test::ReadFile(dir.file("scan.log"));
  EXPECT_NE(log.find("bodylen 2,"), std::string::npos) << "the fixture no longer splits as expected";
  EXPECT_EQ(log.find("Error in attachment decoding"), std::string::npos);
}

// A single character through the callback: the statistics filter keeps
// it, and the callback answers as the token event does.
TEST_F(ParsersTest, SingleCharacterIsKeptByDefault) {
  for (const char* text : {"x", "?", ""}) {
    EXPECT_EQ(callback(THECHAR, text), std::make_pair(int{MSG_UNK}, 0)) << text;
    EXPECT_EQ(callback(THECHAR, text), token(THECHAR, text)) << text;
  }
}

// The feature a single character counts as in the statistics filter: a
// token's feature is its type modulo 256.
const char* CharFeatureName() {
  return qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(THECHAR % 256));
}

// Characters listed among the ignored features, or all tokens ignored:
// the callback's short path for characters must still skip them, and the
// other tokens keep their answers.
class IgnoredCharTokensTest : public ParserFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    std::string character = CharFeatureName() != nullptr ? CharFeatureName() : "";
    Orlinde::OLUtils::lowerstring(character);
    return {{"ignored_stat_file_tokens", character}};
  }
};

TEST_F(IgnoredCharTokensTest, CharactersAreSkippedOthersKept) {
  ASSERT_NE(CharFeatureName(), nullptr);
  token(THEBODY, "");
  EXPECT_EQ(callback(THECHAR, "x"), std::make_pair(int{MSG_SKIPTOKEN}, 0));
  EXPECT_EQ(callback(THECHAR, "x"), token(THECHAR, "x"));
  EXPECT_EQ(callback(THEURL, "http://example.com/").first, MSG_UNK);
  EXPECT_EQ(callback(THEDOMAIN, "example.com").first, MSG_UNK);
  EXPECT_EQ(callback(THEWORD, "word").first, MSG_SKIPTOKEN);
}

class SkipOrdinaryTest : public ParserFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"qelsdk_skip_ordinary", "1"}};
  }
};

TEST_F(SkipOrdinaryTest, LaterSenderAddressesAndWordsAreOrdinary) {
  EXPECT_EQ(token(THESENDERIP, "192.0.2.1"), std::make_pair(int{MSG_UNK}, 0));
  EXPECT_EQ(token(THESENDERIP, "192.0.2.2"), std::make_pair(int{MSG_SKIPTOKEN}, 4));
  EXPECT_EQ(token(THELatinBasic, "hello"), std::make_pair(int{MSG_SKIPTOKEN}, 4));
  EXPECT_EQ(token(THEURL, "http://example.com/").second, 0);
}

class IgnoredStatTokensTest : public ParserFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    std::string phone = qelsdk_feature_to_string(QELSDK_FEATURE_OF(THEPHONE));
    Orlinde::OLUtils::lowerstring(phone);
    return {{"ignored_stat_file_tokens", " Ip ," + phone}};
  }
};

TEST_F(IgnoredStatTokensTest, ListedFeaturesAndSenderAddressesAreSkipped) {
  token(THEBODY, "");
  EXPECT_EQ(token(THESENDERIP, "192.0.2.1").first, MSG_SKIPTOKEN);
  EXPECT_EQ(token(THEPHONE, "555-123-4567").first, MSG_SKIPTOKEN);
  EXPECT_EQ(token(THEURL, "http://example.com/").first, MSG_UNK);
  EXPECT_EQ(token(THEDOMAIN, "example.com").first, MSG_UNK);
}

class IgnoreAllStatTokensTest : public ParserFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"ignored_stat_file_tokens", "all"}};
  }
};

TEST_F(IgnoreAllStatTokensTest, EveryTokenIsSkipped) {
  for (int type :
       std::initializer_list<int>{THEURL, THEBODY, THECHARSET, THEFROMEMAIL, THESUBJECT}) {
    EXPECT_EQ(token(type, "x").first, MSG_SKIPTOKEN) << type;
  }
  for (int type : std::initializer_list<int>{THECHAR, THEURL, THECHARSET}) {
    EXPECT_EQ(callback(type, "x"), std::make_pair(int{MSG_SKIPTOKEN}, 0)) << type;
  }
}

class OptionsTest : public ParserFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"obfuscated_domain_threshold", "60"},
            {"message_readsize", "10"},
            {"force_from_name", "yes"}};
  }
};

TEST_F(OptionsTest, ObfuscationThresholdReadSizeAndFromName) {
  token(THEBODY, "");
  QELSDK_EXTRA_INFO low = Prob(59), high = Prob(60);
  token(THEDOMAIN, "low.example.com", &low);
  token(THEDOMAIN, "high.example.com", &high);
  EXPECT_EQ(ShowList(m->parsedMsg.queryDomains), ShowList({"high.example.com"}));

  // The kept text is cut; the digests read the whole part.
  const std::string text = "0123456789abcdefghij";
  part(TEXT_PLAIN_ATTACH, {text});
  EXPECT_EQ(m->parsedMsg.plainBody, "0123456789");
  part(PDF_ATTACH, {text}, "r.pdf", "r.pdf");
  EXPECT_EQ(m->digestSet.digestMd5_5k, HashlibMd5(text));

  // The From field's display-name words, run together.
  token(THEFIELD, "From");
  token(THELatinBasic, "John");
  token(THELatinBasic, "Smith");
  token(THEFROMEMAIL, "js@example.org");
  token(THEFIELDEND, "");
  token(THELatinBasic, "after");
  EXPECT_EQ(m->parsedMsg.fromName, "JohnSmith");
  EXPECT_TRUE(Has(m->parsedMsg.queryDomains, HashlibMd5("JohnSmith") + "-from"))
      << ShowList(m->parsedMsg.queryDomains);
}

class AttachmentsOffTest : public ParserFixture {};

TEST_F(AttachmentsOffTest, NothingIsTakenFromAttachmentsWithoutScanAttachments) {
  part(PDF_ATTACH, {"%PDF-1.4 ........"}, "a.pdf", "a.pdf");
  ASSERT_TRUE(m->scanState.inAttachment);
  token(THEBODY, "");
  token(THEURL, "http://inside.example.com/");
  token(THEIP, "203.0.113.7");
  token(THEDOMAIN, "inside.example.com");
  EXPECT_EQ(m->parsedMsg.urlCount, 0);
  EXPECT_TRUE(m->parsedMsg.allIps.empty());
  EXPECT_FALSE(Has(m->parsedMsg.queryDomains, "inside.example.com"));
}

}  // namespace
