// Envelope, header addresses, senders and recipients, relay addresses of
// the Received chain, the header parser of the scan and the small text
// services of the message, on an initialised engine. Python's email
// package answers for address lists, hashlib for digests.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/scoring/message_fixture.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::RunPython;
using orlinde_test::RunPythonScript;
using orlinde_test::PeerScript;
using orlinde_test::ShowList;
using orlinde_test::SplitLines;
using Strings = std::vector<std::string>;

// The text travels over standard input, so line ends and NUL bytes reach hashlib unchanged, and
// the script writes no line feed after the 32 hex digits, so callers can compare or cut the result
// directly. If Python fails, the test is marked failed but the output is still returned.
std::string PeerMd5(const std::string& text) {
  const auto r = RunPython("import hashlib,sys\nsys.stdout.write(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n",
                           {}, text);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// Fills the header map straight from raw text without running a scan, so getSenders() and
// getRecipients() can be tested on their own.
void ParseHead(OLMessage& m, const std::string& message) {
  m.parse.extract_headers_from_buf(m.parsedMsg.headers, message.data(),
                                   static_cast<unsigned>(message.size()), "");
}

// ---- envelopes ----

struct EnvelopeCase {
  const char* name;
  const char* connecting;  // set before the envelope ("" for none)
  // Passed on even when empty: an empty envelope must also be accepted with 0.
  const char* envelope;
  Strings senders, recipients;
  const char* helo;
  // Equals the connecting address unless an accepted XCLIENT line replaced it.
  const char* smtpIp;  // afterwards
};

// Each case runs on a message of its own, because one message gathers senders and recipients over
// its envelope. The reference from `fresh` lasts only until the next call, which may destroy the
// message behind it.
void RunEnvelopeCases(OLMessage& (*fresh)(void*), void* ctx, const EnvelopeCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const EnvelopeCase& c = cases[i];
    OLMessage& m = fresh(ctx);
    // The connecting address has to be set before the envelope is read: whether an XCLIENT line
    // counts is decided by comparing this address with the trusted proxies.
    if (*c.connecting != '\0') m.setSmtpIPaddr(c.connecting);
    EXPECT_EQ(m.setSmtpEnvelope(c.envelope), 0);
    EXPECT_EQ(m.parsedMsg.envelopeSenders, c.senders)
        << c.name << ": got " << ShowList(m.parsedMsg.envelopeSenders);
    EXPECT_EQ(m.parsedMsg.envelopeRecipients, c.recipients)
        << c.name << ": got " << ShowList(m.parsedMsg.envelopeRecipients);
    EXPECT_EQ(m.parsedMsg.heloName, c.helo) << c.name;
    EXPECT_EQ(m.parsedMsg.smtpIp, c.smtpIp) << c.name;
    if (*c.envelope != '\0') {
      EXPECT_EQ(m.parsedMsg.envelopeText.back(), '\n') << c.name;
    }
  }
}

class EnvelopeTest : public orlinde_test::MessageFixture {
 protected:
  // The blank after the comma and the capitals in the IPv6 entry are deliberate input: a client
  // given as 2001:db8:0::10 must still match 2001:DB8::10, so entries compare as addresses and not
  // as text.
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"xclient_trusted_proxy_list", "192.0.2.10, 2001:DB8::10"}};
  }
  // The message goes before the engine it is bound to.
  void TearDown() override {
    current.reset();
    MessageFixture::TearDown();
  }
  // Static, so that it fits the plain function pointer of RunEnvelopeCases, with the fixture
  // passed as `self`. Storing the new message destroys the one before.
  static OLMessage& Fresh(void* self) {
    auto* t = static_cast<EnvelopeTest*>(self);
    t->current = t->newMessage();
    return *t->current;
  }
  // Owns the message that Fresh() last handed out by reference.
  std::unique_ptr<OLMessage> current;
};

class EnvelopeNoProxyTest : public EnvelopeTest {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override { return {}; }
};

TEST_F(EnvelopeTest, EnvelopeLines) {
  const EnvelopeCase cases[] = {
      {"full session", "198.51.100.1",
       "EHLO mx.example.com\r\nMAIL FROM:<Alice@Example.COM> SIZE=1234\r\n"
       "RCPT TO:<bob@example.net>\r\nRCPT TO:<carol@example.org> NOTIFY=NEVER\r\nDATA\r\n",
       {"alice@example.com"}, {"bob@example.net", "carol@example.org"}, "mx.example.com",
       "198.51.100.1"},
      {"empty reverse path", "", "MAIL FROM:<>\r\nRCPT TO:<x@y.example>\r\n", {}, {"x@y.example"},
       "", ""},
      {"no final line feed", "", "helo host.example\nmail from:<a@b.example>", {"a@b.example"},
       {}, "host.example", ""},
      {"repeated sender once, HELO without argument", "",
       "HELO\nMAIL FROM:<A@b.example>\nMAIL FROM:<a@B.example>\nHELOX x\n", {"a@b.example"}, {},
       "", ""},
      {"trusted proxy names the client", "192.0.2.10",
       "XCLIENT NAME=client.example ADDR=198.51.100.7 PORT=25\r\nHELO c.example\r\n", {}, {},
       "c.example", "198.51.100.7"},
      {"trusted IPv6 proxy, tagged IPv6 client", "2001:db8:0::10",
       "XCLIENT ADDR=IPV6:2001:DB8::7\r\n", {}, {}, "", "2001:db8::7"},
      {"untrusted client", "203.0.113.5", "XCLIENT ADDR=198.51.100.7\r\n", {}, {}, "",
       "203.0.113.5"},
      {"no connecting address", "", "XCLIENT ADDR=198.51.100.7\r\n", {}, {}, "", ""},
      {"first word only begins with xclient", "192.0.2.10", "XCLIENTX ADDR=198.51.100.7\r\n", {},
       {}, "", "192.0.2.10"},
      {"octet above 255", "192.0.2.10", "XCLIENT ADDR=198.51.100.256\r\n", {}, {}, "",
       "192.0.2.10"},
      {"unavailable address", "192.0.2.10", "XCLIENT ADDR=[UNAVAILABLE]\r\n", {}, {}, "",
       "192.0.2.10"},
      {"empty envelope", "", "", {}, {}, "", ""},
  };
  RunEnvelopeCases(&Fresh, this, cases, std::size(cases));
}

TEST_F(EnvelopeNoProxyTest, XclientIgnoredWithoutConfiguredProxies) {
  // The same address is trusted in EnvelopeTest, so only the missing option can make the
  // difference here.
  const EnvelopeCase cases[] = {
      {"default list is empty", "192.0.2.10", "XCLIENT ADDR=198.51.100.7\r\n", {}, {}, "",
       "192.0.2.10"},
  };
  RunEnvelopeCases(&Fresh, this, cases, std::size(cases));
}

TEST_F(EnvelopeTest, IgnoredXclientIsLoggedAsWarning) {
  orlinde_test::TempDir logDir("orlinde_xclient_log");
  OLLog& log = engine->engineLog();
  // The warning needs verbosity 5 and an untrusted client. The second case lowers only the
  // verbosity and the third changes only the address, so each condition is shown to matter by
  // itself.
  const struct { int verbosity; const char* connecting; bool logged; } cases[] = {
      {5, "203.0.113.5", true}, {4, "203.0.113.5", false}, {5, "192.0.2.10", false}};
  for (const auto& c : cases) {
    // Verbosity and address together make the file name unique, so no case can read a line that an
    // earlier one logged.
    const std::string file = "engine" + std::to_string(c.verbosity) + c.connecting + ".log";
    log.setFilename(logDir.path(), file);
    log.verbosity = c.verbosity;
    auto m = newMessage();
    m->setSmtpIPaddr(c.connecting);
    m->setSmtpEnvelope("XCLIENT ADDR=198.51.100.7\r\n");
    log.verbosity = 0;
    const std::string text =
        orlinde_test::TryReadFile(logDir.file(file)).value_or(std::string());
    EXPECT_EQ(text.find("untrusted client :" + std::string(c.connecting)) != std::string::npos,
              c.logged)
        << c.verbosity << " " << c.connecting << "\n" << text;
  }
  // The engine outlives logDir, so its log is turned away from the temporary directory before that
  // goes out of scope.
  log.setFilename("", "stdout");
}

TEST_F(EnvelopeTest, RandomEnvelopesAndHeaderChunksDoNotCrash) {
  std::mt19937 rng(2108);
  // The NUL needs its explicit length, since a plain "\0" literal would become an empty string.
  // The fixed seed above makes a failing round repeatable.
  const std::string words[] = {"MAIL FROM:", "RCPT TO:", "HELO ", "XCLIENT ", "ADDR=", "@", "<",
                               ">", " ", "\r\n", "\n", "192.0.2.", "999", "ipv6:", "::", "=",
                               std::string("\0", 1), "a", "Received: [1.2.3.4]"};
  for (int round = 0; round < 300; ++round) {
    auto m = newMessage();
    m->setSmtpIPaddr("192.0.2.10");
    std::string envelope;
    for (unsigned n = rng() % 40; n > 0; --n) envelope += words[rng() % std::size(words)];
    m->setSmtpEnvelope(envelope);
    for (const auto* list : {&m->parsedMsg.envelopeSenders, &m->parsedMsg.envelopeRecipients}) {
      // Whatever the input, an entry without "@" must not get into either list.
      for (const std::string& a : *list) ASSERT_NE(a.find('@'), std::string::npos) << a;
    }
    for (int chunk = 0; chunk < 20; ++chunk) {
      // The empty case is split off because a remainder by zero is undefined. Chunks begin at any
      // byte and run to the end, and are handed over at random as header name or value, so the
      // parser also sees values that no name came before.
      const size_t from = envelope.empty() ? 0 : rng() % envelope.size();
      m->process_qelsdk_headers_parser(nullptr, m.get(), static_cast<int>(rng() % 2),
                                       envelope.data() + from,
                                       static_cast<int>(envelope.size() - from));
    }
    // The same noise serves as a Received line, to run the relay address search over broken
    // brackets, stray colons and NUL bytes.
    m->parsedMsg.headers.emplace("received", envelope);
    m->getIPAddrs();
    std::string out;
    m->rawparse_bounce_buffer(envelope.data(), static_cast<unsigned>(envelope.size()), out);
    // The returned message is a cut from the buffer, so starting from an empty `out` it can't be
    // longer than the input.
    EXPECT_LE(out.size(), envelope.size());
  }
}

TEST_F(EnvelopeTest, SmtpIpIsTrimmed) {
  auto m = newMessage();
  EXPECT_EQ(m->setSmtpIPaddr(" \t192.0.2.1\r\n"), 0);
  EXPECT_EQ(m->parsedMsg.smtpIp, "192.0.2.1");
}

// ---- addresses ----

TEST_F(EnvelopeTest, AddressOfHeaderValueMatchesPythonsLastAddress) {
  const Strings values = {
      "a@x.example, b@y.example",
      "Some Name <B@Y.Example>",
      "\"Quoted, Name\" <q@z.example>",
      "plain@host.example",
      "<x@y.example> (comment)",
      "Undisclosed recipients:;",
      "first <f@one.example>,\r\n\tsecond <s@two.example>",
  };
  const auto r = RunPythonScript(PeerScript("header_peer.py"), [&] {
    Strings args = {"addrs"};
    args.insert(args.end(), values.begin(), values.end());
    return args;
  }());
  ASSERT_EQ(r.status, 0) << r.out;
  const Strings want = SplitLines(r.out);
  // Checked with ASSERT because the loop below indexes `want` by the position in `values`.
  ASSERT_EQ(want.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    auto m = newMessage();
    Strings got;
    m->getAddresses(got, values[i]);
    // The peer prints "-" for a value without an address, which keeps one output line per value.
    const Strings expected = want[i] == "-" ? Strings{} : Strings{want[i]};
    EXPECT_EQ(got, expected) << values[i] << ": got " << ShowList(got);
  }
}

TEST_F(EnvelopeTest, AddressEdges) {
  const struct { const char* text; Strings want; } cases[] = {
      {"@start.example", {}},
      {"end@", {}},
      {"no at sign", {}},
      {"list:a@b.example", {"list:a@b.example"}},  // separators stay with the local part
      {"x y@host_name.example", {"y@host"}},       // the domain ends at "_"
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    Strings got;
    m->getAddresses(got, c.text);
    EXPECT_EQ(got, c.want) << c.text << ": got " << ShowList(got);
  }
}

TEST_F(EnvelopeTest, SendersAndRecipients) {
  auto m = newMessage();
  m->setSmtpEnvelope("MAIL FROM:<env@sender.example>\r\n");
  ParseHead(*m,
            "From: Display <From@Sender.Example>\r\n"
            "Sender: s@sender.example\r\nReply-To: r@reply.example\r\n"
            "Return-Path: <env@sender.example>\r\nX-Apparently-From: xa@app.example\r\n"
            "To: one@to.example, two@to.example\r\nCc: cc@cc.example\r\nCc: cc2@cc.example\r\n"
            "Resent-To: rt@rs.example\r\nSubject: Hello there\r\n"
            "Subject: second subject\r\nSender: s2@sender.example\r\n\r\nbody\r\n");
  m->getSenders();
  // The envelope sender leads, and the Return-Path with the same address adds no second entry.
  // From keeps its display name and capitals, unlike envelope addresses. Of the two Sender lines
  // only the first is taken.
  const Strings senders = {"env@sender.example", "Display <From@Sender.Example>",
                           "s@sender.example", "r@reply.example", "xa@app.example"};
  EXPECT_EQ(m->parsedMsg.senders, senders) << ShowList(m->parsedMsg.senders);
  // With two Subject lines the first one counts, and only the first 16 of the 32 hex digits are
  // kept.
  EXPECT_EQ(m->digestSet.subjectDigest, PeerMd5("Hello there").substr(0, 16));
  m->parsedMsg.headers.emplace("sender", "late@x.example");
  m->getSenders();  // built once
  EXPECT_EQ(m->parsedMsg.senders, senders);

  Strings recipients;
  EXPECT_EQ(m->getRecipients(recipients), 1);
  const Strings want = {"two@to.example", "cc@cc.example", "cc2@cc.example", "rt@rs.example"};
  EXPECT_EQ(recipients, want) << ShowList(recipients);

  Strings cc;
  EXPECT_TRUE(m->getAddressesFromHeader(m->parsedMsg.headers, "cc", cc));
  EXPECT_EQ(cc, (Strings{"cc@cc.example", "cc2@cc.example"}));
  EXPECT_FALSE(m->getAddressesFromHeader(m->parsedMsg.headers, "", cc));

  auto bare = newMessage();
  bare->getSenders();
  // With no envelope sender and no address headers the list holds one empty string; it does not
  // stay empty.
  EXPECT_EQ(bare->parsedMsg.senders, Strings{""});
  // A missing Subject is digested as empty text: these are the first 16 hex digits of the MD5 of
  // no bytes.
  EXPECT_EQ(bare->digestSet.subjectDigest, "d41d8cd98f00b204");
}

// ---- relay addresses ----

TEST_F(EnvelopeTest, RelayAddressesOfReceivedChain) {
  const struct {
    const char* name;
    const char* smtpIp;
    Strings received;
    Strings all, senders;
  } cases[] = {
      {"client first, then each relay once", "198.51.100.9",
       {"from a (a.example [192.0.2.1]) by b", "from c ([192.0.2.1]) by d (192.0.2.2)"},
       {"198.51.100.9", "192.0.2.1", "192.0.2.2"}, {"198.51.100.9", "192.0.2.1", "192.0.2.2"}},
      {"octets above 255 and leading zeros are no address", "",
       {"from x ([300.1.2.3]) by y", "from x (1.2.3.256) by y", "from x [01.2.3.4] y",
        "from z [203.0.113.4] by w"},
       {"203.0.113.4"}, {"203.0.113.4"}},
      {"IPv6 relays are not dotted quads", "",
       {"from x ([IPv6:2001:db8::1]) by y", "from x ([IPv6:::ffff:192.0.2.77]) by y"}, {}, {}},
      {"no brackets, no address", "", {"from x by y with 192.0.2.5;"}, {}, {}},
      {"five groups are not an address", "", {"from x (1.2.3.4.5) by y"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    m->setSmtpIPaddr(c.smtpIp);
    // A multimap keeps equal keys in the order they were inserted, so the chain is read in the
    // order given here.
    for (const std::string& r : c.received) m->parsedMsg.headers.emplace("received", r);
    // getIPAddrs() has to rebuild this list: an entry left from before must not survive.
    m->parsedMsg.senderIps = {"stale"};
    m->getIPAddrs();
    EXPECT_EQ(m->parsedMsg.allIps, c.all) << c.name << ": got " << ShowList(m->parsedMsg.allIps);
    EXPECT_EQ(m->parsedMsg.senderIps, c.senders)
        << c.name << ": got " << ShowList(m->parsedMsg.senderIps);
    EXPECT_FALSE(m->parsedMsg.smtpIpIgnored) << c.name;
  }
}

// ---- pattern appenders ----

TEST_F(EnvelopeTest, PatternAppenders) {
  // Traced for "a1b22c333": the match "a1" ends at offset 2 and the next search starts at 3, past
  // the "b", so "c333" is the second and last match. In "aaa" the matches lie at offsets 0 and 2.
  // The empty matches in "abc" lie at 0, 1 and 2, none at the end of the text.
  const struct {
    const char* subject;
    const char* pattern;
    int matches;
    const char* groups;  // appended group texts
  } cases[] = {
      // Each search after a match starts one byte past its end, so a match
      // right after another is not seen.
      {"a1b22c333", "([a-z])(\\d+)", 2, "a1c333"},
      {"a1.b22.c333", "([a-z])(\\d+)", 3, "a1b22c333"},
      {"ABC", "(b)", 1, "B"},         // caseless
      {"aaa", "a", 2, ""},            // no groups
      {"abc", "(x?)", 3, ""},         // empty matches advance by one byte
      {"ab", "(x)?(b)", 1, "b"},      // a group that took no part adds nothing
      {"aXa", "a", 2, ""},
      {"", "(a)", 0, ""},
      {"abc", "(", 0, ""},            // does not compile
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    // The prefix shows that group texts are appended and that text already there stays, also when
    // the pattern does not compile.
    std::string out = "pre:";
    EXPECT_EQ(m->append_pcre_submatches(out, c.subject, c.pattern), c.matches)
        << c.subject << " " << c.pattern;
    EXPECT_EQ(out, std::string("pre:") + c.groups) << c.subject << " " << c.pattern;
  }
  auto m = newMessage();
  std::multimap<std::string, std::string> map = {{"n", "old"}};
  // Unlike append_pcre_submatches(), this one takes its options from the caller: with 0 the search
  // minds case, and "(b)" finds nothing in "ABC".
  EXPECT_EQ(m->append_pcre_headers(map, "n", "ABC", "(b)", 0), 0);
  EXPECT_EQ(m->append_pcre_headers(map, "n", "xAbyAb", "(a)(b)", PCRE_CASELESS), 2);
  // Here a group that took no part is stored as an empty value, so the match of "(x)?(b)" adds two
  // entries, "" and "b".
  EXPECT_EQ(m->append_pcre_headers(map, "n", "b", "(x)?(b)", 0), 1);
  const std::multimap<std::string, std::string> want = {
      {"n", "old"}, {"n", "A"}, {"n", "b"}, {"n", "A"}, {"n", "b"}, {"n", ""}, {"n", "b"}};
  EXPECT_EQ(map, want);
}

// ---- charsets, custom rules, returned messages ----

class CharsetTest : public EnvelopeTest {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    // Names match in any letter case but only as a whole: Shift-JIS is skipped, iso-2022-jp-2 is
    // not. One listed charset among several is enough.
    return {{"skip_charset_list", "ISO-2022-JP, shift-jis"}};
  }
};

TEST_F(CharsetTest, SkippedCharsetsAndList) {
  const struct { Strings charsets; int skipped; const char* text; } cases[] = {
      {{}, 0, ""},
      {{"utf-8"}, 0, "utf-8"},
      {{"utf-8", "iso-2022-jp"}, 1, "utf-8,iso-2022-jp"},
      {{"Shift-JIS"}, 1, "Shift-JIS"},
      {{"iso-2022-jp-2"}, 0, "iso-2022-jp-2"},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    m->parsedMsg.charsets = c.charsets;
    EXPECT_EQ(m->checkSkippedCharset(), c.skipped) << c.text;
    EXPECT_EQ(m->getCharsetsAsString(), c.text);
  }
  auto m = newMessage();
  m->prepareCustomRulesBuf();
  // A fresh message still gets three zero fields; the text is not left empty.
  EXPECT_EQ(m->messageOutput.customRulesText, "0:0:0");
}

TEST_F(EnvelopeTest, ReturnedMessageCut) {
  const std::string outer = "From: MAILER-DAEMON@x.example\nSubject: failure\n\n";
  const std::string returned = "Received: from a by b\nFrom: a@b.example\n\nbody\n";
  // The cut starts with the line end of the blank line before "Received:", so the wanted text
  // begins with "\n" or "\r\n", and it runs to the end of the buffer. The header name is found in
  // any letter case, but its colon must follow directly, which rules out Received-SPF.
  const struct { const char* name; std::string message; std::string want; } cases[] = {
      {"LF lines", outer + "Your message failed.\n\n--b\nContent-Type: message/rfc822\n\n" + returned,
       "\n" + returned},
      {"CRLF lines",
       "A: 1\r\n\r\nText of the report\r\n\r\nreceived: from a\r\nX: y\r\n",
       "\r\nreceived: from a\r\nX: y\r\n"},
      {"no Received line", outer + "nothing returned here at all\n\nX: y\n", ""},
      {"Received-SPF is not Received", outer + "text text\n\nReceived-SPF: pass\n", ""},
      {"blank line too close to the head", "A: 1\n\nReceived: from x by y\nmore\n", ""},
      {"no head end", "A: 1\nB: 2\nReceived: x\n", ""},
      {"too short", "A\n\n", ""},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    std::string out = "keep|";
    m->rawparse_bounce_buffer(c.message.data(), static_cast<unsigned>(c.message.size()), out);
    EXPECT_EQ(out, "keep|" + c.want) << c.name;
  }
  auto m = newMessage();
  std::string out;
  // A null buffer adds nothing even though the length claims 100 bytes.
  m->rawparse_bounce_buffer(nullptr, 100, out);
  EXPECT_EQ(out, "");
}

// ---- header parser of the scan ----

class HeaderScanTest : public EnvelopeTest {
 protected:
  // MessageIdNotGatheredWhenOptionsOff below runs without these options and expects the Message-ID
  // fields to stay empty.
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"enable_email_defer", "yes"},
            {"enable_msgid_query", "yes"},
            {"enable_msgid_msgbl_type1", "yes"}};
  }
  // The flag 1 marks a header name and begins a new header. Value() passes 0 and extends the
  // header begun last, so a Name() call has to come first.
  static void Name(OLMessage& m, const std::string& t) {
    m.process_qelsdk_headers_parser(nullptr, &m, 1, t.data(), static_cast<int>(t.size()));
  }
  static void Value(OLMessage& m, const std::string& t) {
    m.process_qelsdk_headers_parser(nullptr, &m, 0, t.data(), static_cast<int>(t.size()));
  }
};

TEST_F(HeaderScanTest, CapturesDuringTheHead) {
  auto m = newMessage();
  Name(*m, "Message-ID");
  Value(*m, " <abc");
  EXPECT_EQ(m->digestSet.msgidDigest, "");  // "<abc" is too short for a digest
  // A value may arrive in pieces, and the captures are renewed with each one. currentHeader keeps
  // the blanks around the value, while messageId and the digest use the trimmed text.
  Value(*m, "@example.com> ");
  EXPECT_EQ(m->scanState.currentHeader, "message-id:  <abc@example.com> ");
  EXPECT_EQ(m->parsedMsg.messageId, "<abc@example.com>");
  EXPECT_EQ(m->parsedMsg.msgidText, "<abc@example.com>");
  // All 32 hex digits are kept here, unlike the subject digest, and the binary form holds the same
  // digest as raw bytes.
  EXPECT_EQ(m->digestSet.msgidDigest, PeerMd5("<abc@example.com>"));
  EXPECT_EQ(orlinde_test::Hex(m->digestSet.msgidDigestBinary), PeerMd5("<abc@example.com>"));

  Name(*m, "Received");
  Value(*m, "from x ([192.0.2.1]) by y");
  EXPECT_EQ(m->parsedMsg.lastReceivedLine, "received: from x ([192.0.2.1]) by y");

  Name(*m, "DKIM-Signature");
  Value(*m, "v=1; a=rsa-sha256;");
  // The second piece extends the signature already stored; only a new DKIM-Signature name opens
  // another entry.
  Value(*m, " b=abc");
  Name(*m, "DKIM-Signature");
  Value(*m, "v=1; d=second");
  const Strings signatures = {"dkim-signature: v=1; a=rsa-sha256; b=abc",
                              "dkim-signature: v=1; d=second"};
  EXPECT_EQ(m->parsedMsg.dkimSignatures, signatures) << ShowList(m->parsedMsg.dkimSignatures);

  Name(*m, "References");
  Value(*m, "<one@ref.example> <Two@Ref.Example>");
  // Only the last address of References is taken, in lower case, and it goes to the recipients.
  EXPECT_EQ(m->parsedMsg.recipients, Strings{"two@ref.example"});

  EXPECT_FALSE(m->parsedMsg.xPostalSeen);
  Name(*m, "X-Postal");
  Value(*m, "1");
  EXPECT_TRUE(m->parsedMsg.xPostalSeen);

  // Null data is ignored whatever the length says, so the current header stays as it was.
  m->process_qelsdk_headers_parser(nullptr, m.get(), 0, nullptr, 5);  // nothing
  EXPECT_EQ(m->scanState.currentHeader, "x-postal: 1");
}

TEST_F(HeaderScanTest, BodyAndReturnedMessage) {
  auto m = newMessage();
  // Both fields are set by hand to put the parser inside a returned message. Its headers then go
  // to bounceText, each closed with CR LF, and must not overwrite what was captured from the outer
  // head.
  m->scanState.bodyStarted = true;
  m->scanState.bounceState = 2;
  Name(*m, "Received");
  Value(*m, "from inner");
  Name(*m, "Message-ID");
  Value(*m, "<inner@x.example>");
  EXPECT_EQ(m->parsedMsg.lastReceivedLine, "");
  EXPECT_EQ(m->parsedMsg.messageId, "");
  EXPECT_EQ(m->parsedMsg.bounceText, "received: from inner\r\nmessage-id: <inner@x.example>\r\n");
}

TEST_F(EnvelopeTest, MessageIdNotGatheredWhenOptionsOff) {
  auto m = newMessage();
  // This value is long enough for a digest, so the empty fields below come from the options and
  // not from the length.
  const std::string name = "Message-ID", value = "<abcdef@x.example>";
  m->process_qelsdk_headers_parser(nullptr, m.get(), 1, name.data(), 10);
  m->process_qelsdk_headers_parser(nullptr, m.get(), 0, value.data(),
                                   static_cast<int>(value.size()));
  EXPECT_EQ(m->parsedMsg.messageId, "");
  EXPECT_EQ(m->parsedMsg.msgidText, "");
  EXPECT_EQ(m->digestSet.msgidDigest, "");
}

}  // namespace
}  // namespace Orlinde
