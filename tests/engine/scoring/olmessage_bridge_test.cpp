// The message's token scan end to end: messages scanned through the
// engine's scanner yield the bodies, character sets, attachment digests,
// addresses and bounce text that Python's email package and hashlib find in
// them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "engine/scoring/message_fixture.h"
#include "foundation/olutils.h"
#include "qelsdk_tokens.h"
#include "scoring/olmessage.h"
#include "scoring/olmessagescanevents.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLMessage;
using Orlinde::OLMessageScanEvents;
using orlinde_test::Hex;
using orlinde_test::MessageFixture;
using orlinde_test::PeerScript;
using orlinde_test::ReadFile;
using orlinde_test::RunPython;
using orlinde_test::RunPythonScript;
using orlinde_test::ShowList;
using orlinde_test::SplitLines;
using orlinde_test::WriteFile;

// One leaf part as the Python peer sees it.
struct PeerPart {
  // The peer prints these fields as blank-separated words in this order, so a field cannot be
  // empty or hold a blank. A part without text has "-" in textHex.
  std::string type;
  bool named = false;
  size_t length = 0;
  std::string md5_5k, md5_20k, charset, nameHex, textHex;
};

// Parts and charsets keep the order of the peer's lines, and the tests compare the charset list in
// that order.
struct PeerMessage {
  std::vector<PeerPart> parts;
  std::vector<std::string> charsets;
};

// Runs tests/tools/message_parts_peer.py over the files.
std::map<std::string, PeerMessage> AskPeer(const std::vector<std::string>& files) {
  // Keyed by the path as the peer prints it. An entry comes into being with the first PART or
  // CHARSET line of a file, so a file with neither has no entry and callers must look it up with
  // find or at.
  std::map<std::string, PeerMessage> out;
  const auto r = RunPythonScript(PeerScript("message_parts_peer.py"), files);
  EXPECT_EQ(r.status, 0) << r.out;
  // PART and CHARSET lines do not name their file; they belong to the last FILE line read. The
  // path is read as one word, so a path with a blank in it would be cut there and not be found
  // later.
  std::string current;
  for (const std::string& line : SplitLines(r.out)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "FILE") {
      in >> current;
    } else if (word == "PART") {
      PeerPart p;
      // Read as a number and turned into a bool below, so any value other than 0 counts as named.
      int named = 0;
      in >> p.type >> named >> p.length >> p.md5_5k >> p.md5_20k >> p.charset >> p.nameHex >>
          p.textHex;
      p.named = named != 0;
      out[current].parts.push_back(p);
    } else if (word == "CHARSET") {
      std::string cs;
      in >> cs;
      out[current].charsets.push_back(cs);
    }
  }
  return out;
}

// The scanner's text in the peer's form: CR LF as LF, no trailing line
// feeds, hex.
std::string NormHex(const std::string& text) {
  std::string out;
  // Drops a carriage return only when a line feed follows it; a lone one is kept as text.
  // "a\r\nb\r\n\r\n" becomes "a\nb\n\n" here and "a\nb" after the trailing line feeds are cut.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Text that is empty, or was nothing but line ends, becomes "-", the peer's word for a part
  // without text, so both sides agree on "no body".
  return out.empty() ? "-" : Hex(out);
}

// The first unnamed part of a content type, as the scan's body selection
// takes it; null when there is none.
const PeerPart* FirstUnnamed(const PeerMessage& m, const std::string& type) {
  // The returned pointer points into m.parts, so the peer's answer must outlive it. Parts whose
  // text is "-" are passed over, and a later part of the same type is taken instead.
  for (const PeerPart& p : m.parts) {
    if (p.type == type && !p.named && p.textHex != "-") return &p;
  }
  return nullptr;
}

// A directory that cannot be opened gives an empty list, not an error; the caller's check on the
// number of files catches that.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  const std::string dir = std::string(ORLINDE_TEST_DATA) + "/mime";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // The length test comes first because n.size() - 4 would wrap around for a shorter name. It
      // also leaves out "." and ".." and a file named just ".eml".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting makes each run go through the files alike.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes messages made by Python's email package into the directory and
// returns their paths. The attachments are seeded random bytes.
std::vector<std::string> MakeMessages(const std::string& dir) {
  // A raw string, so the \r\n and \" escapes reach Python unchanged and Python interprets them.
  // The fixed seed gives the same attachment bytes on each run. The first two messages are written
  // with plain line feeds, the bounce with CR LF, so both kinds of line end pass through the
  // scanner.
  static const char kMaker[] = R"PY(
import random, sys
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email import encoders
out = sys.argv[1]
r = random.Random(20261217)
def blob(n): return bytes(r.randrange(256) for _ in range(n))

# Alternative plain (quoted-printable, Latin-2) and HTML (base64) bodies, a
# PDF with a disposition filename, an octet stream named only in its
# Content-Type and a small image whose name and filename differ.
m = MIMEMultipart("mixed")
m["From"] = "Anna Nowak <anna@mail.example.org>"
m["To"] = "bob@example.com"
m["Subject"] = "Raport"
alt = MIMEMultipart("alternative")
alt.attach(MIMEText("Zażółć gęślą jaźń, see http://www.example.net/a now.\n" * 3, "plain", "iso-8859-2"))
html = MIMEText("<html><body><p>Witaj <a href=\"http://shop.example.biz/x\">tutaj</a> &amp; dalej</p></body></html>\n", "html", "utf-8")
alt.attach(html)
m.attach(alt)
pdf = MIMEBase("application", "pdf")
pdf.set_payload(blob(12000)); encoders.encode_base64(pdf)
pdf.add_header("Content-Disposition", "attachment", filename="report.pdf")
m.attach(pdf)
raw = MIMEBase("application", "octet-stream", name="data.bin")
raw.set_payload(blob(7000)); encoders.encode_base64(raw)
m.attach(raw)
img = MIMEBase("image", "gif", name="a.gif")
img.set_payload(blob(6000)); encoders.encode_base64(img)
img.add_header("Content-Disposition", "inline", filename="b.gif")
m.attach(img)
open(out + "/attach.eml", "wb").write(m.as_bytes())

# A single KOI8-R part in base64.
k = MIMEText("В чащах юга жил бы цитрус? Да, но фальшивый экземпляр!\n" * 20, "plain", "koi8-r")
k["From"] = "ivan@example.ru"; k["Subject"] = "koi"
open(out + "/koi8.eml", "wb").write(k.as_bytes())

# A delivery report returning the original message.
bounce = ("From: MAILER-DAEMON@mx.example.com\r\nTo: sender@example.org\r\n"
  "Subject: Undelivered Mail Returned to Sender\r\nMIME-Version: 1.0\r\n"
  "Content-Type: multipart/report; report-type=delivery-status; boundary=\"rep\"\r\n\r\n"
  "--rep\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
  "Your message could not be delivered.\r\n\r\n"
  "--rep\r\nContent-Type: message/delivery-status\r\n\r\n"
  "Reporting-MTA: dns; mx.example.com\r\n\r\nFinal-Recipient: rfc822; nobody@example.com\r\n"
  "Action: failed\r\nStatus: 5.1.1\r\n\r\n"
  "--rep\r\nContent-Type: message/rfc822\r\n\r\n"
  "From: sender@example.org\r\nTo: nobody@example.com\r\nSubject: offer\r\n"
  "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
  "Cheap watches at great prices\r\n\r\n--rep--\r\n")
open(out + "/bounce.eml", "wb").write(bounce.encode())
)PY";
  // The directory becomes sys.argv[1] of the script. A failure is reported here without ending the
  // test; the tests then fail on the missing files.
  const auto r = RunPython(kMaker, {dir});
  EXPECT_EQ(r.status, 0) << r.out;
  return {dir + "/attach.eml", dir + "/koi8.eml", dir + "/bounce.eml"};
}

// Scans run in two steps: scan() takes a message through the engine's scanner and closes the scan,
// and the test itself calls takeBodiesFromScan when it wants the final body fields. That way the
// raw plainBody and htmlBody can be compared before one of them is chosen.
class BridgeTest : public MessageFixture {
 protected:
  // Scans the text the way a scoring pass does: the rule copy borrowed and
  // the option lock held shared around the scan and its end.
  void scan(OLMessage& m, const std::string& text) {
    // The rules are borrowed before the option lock is taken and given back after it is released,
    // so the lock's span lies wholly inside the borrow.
    engine->getRegexPinkRules(m.passState.ruleSnapshot);
    {
      // The inner block ends the shared hold on the options right after endScan. Both runQelsdk
      // and endScan have to stay inside it.
      Orlinde::OLThreadSafe::SharedGuard options(engine->optionsLock());
      // The length goes along with the pointer, so texts with NUL bytes are scanned whole. A
      // successful run leaves the scan open, with the scanner still held by the message.
      EXPECT_EQ(m.runQelsdk(text.data(), static_cast<unsigned>(text.size())), 0);
      // Closes the scan and lets go of the scanner; after it scanState.scanner is null, which the
      // tests of odd inputs check.
      m.endScan(1);
    }
    m.passState.ruleSnapshot.release();
  }
  std::unique_ptr<OLMessage> scanned(const std::string& text) {
    // Each call starts from a fresh message, so nothing is carried over from an earlier scan. The
    // caller owns the result.
    auto m = newMessage();
    scan(*m, text);
    return m;
  }
};

TEST_F(BridgeTest, CorpusBodiesAndCharsetsMatchPython) {
  const auto files = CorpusFiles();
  // Without this a missing or empty corpus directory would let the loop run zero times and the
  // test pass.
  ASSERT_GE(files.size(), 20u);
  const auto peer = AskPeer(files);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const auto it = peer.find(path);
    // Fatal, because the iterator is dereferenced below.
    ASSERT_NE(it, peer.end());
    auto m = scanned(ReadFile(path));
    // These are null when Python finds no such part; the scan must then have gathered nothing,
    // which NormHex shows as "-".
    const PeerPart* plain = FirstUnnamed(it->second, "text/plain");
    const PeerPart* html = FirstUnnamed(it->second, "text/html");
    EXPECT_EQ(NormHex(m->parsedMsg.plainBody), plain != nullptr ? plain->textHex : "-");
    EXPECT_EQ(NormHex(m->parsedMsg.htmlBody), html != nullptr ? html->textHex : "-");
    EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList(it->second.charsets));
    // Chooses the final body: an HTML part wins and the plain part becomes the alternative;
    // without HTML the plain part is the body and the alternative stays empty. noBody has to agree
    // with whether the body is empty.
    m->takeBodiesFromScan();
    EXPECT_EQ(m->parsedMsg.body, html != nullptr ? m->parsedMsg.htmlBody : m->parsedMsg.plainBody);
    EXPECT_EQ(m->parsedMsg.bodyAlt, html != nullptr ? m->parsedMsg.plainBody : "");
    EXPECT_EQ(m->parsedMsg.noBody, m->parsedMsg.body.empty());
  }
}

TEST_F(BridgeTest, AttachmentDigestsAndMimeEntriesMatchHashlib) {
  // The files are written into the fixture's directory; the peer reads the same files that are
  // scanned below, so both sides judge identical bytes.
  const auto files = MakeMessages(dir.path());
  const auto peer = AskPeer(files);
  const std::string path = dir.path() + "/attach.eml";
  const PeerMessage& want = peer.at(path);
  auto m = scanned(ReadFile(path));

  std::vector<std::string> md5s, named, dispositions, names;
  for (const PeerPart& p : want.parts) {
    // The unnamed parts are the two text bodies, which get no attachment digest.
    if (!p.named) continue;
    // The peer sends names in hex so that blanks or non-ASCII letters cannot break its
    // word-separated lines.
    const std::string name = orlinde_test::Unhex(p.nameHex);
    md5s.push_back(p.md5_5k);
    // Builds the value expected in the disposition entry: name, two fixed fields 0 and 1, length,
    // then the digest named 20k before the one named 5k. For the PDF it starts "report.pdf:0:1:".
    dispositions.push_back(name + ":0:1:" + std::to_string(p.length) + ":" + p.md5_20k + ":" +
                           p.md5_5k);
  }
  // Fatal, because indexes 0 to 2 are used below. They follow the order in the message: PDF, octet
  // stream, image.
  ASSERT_EQ(md5s.size(), 3u);
  std::string joined;
  // A comma goes before each digest but the first, giving "d0,d1,d2" without one at either end.
  for (const std::string& d : md5s) joined += (joined.empty() ? "" : ",") + d;
  EXPECT_EQ(m->digestSet.digestMd5_5k, joined);
  // The PDF carries only a filename, the octet stream only a name, the
  // image a name and a different filename.
  EXPECT_EQ(m->digestSet.digestAttachNameMd5_5k,
            ":" + md5s[0] + ",data.bin:" + md5s[1] + ",a.gif:" + md5s[2]);
  // Collects all values stored under one header name. The expected lists below have them in
  // message order, so a lost, doubled or reordered entry shows as a difference.
  auto values = [&](const char* key) {
    std::vector<std::string> v;
    auto [b, e] = m->parsedMsg.headers.equal_range(key);
    for (auto i = b; i != e; ++i) v.push_back(i->second);
    return ShowList(v);
  };
  // The PDF's and the image's disposition filenames; the octet stream has none.
  EXPECT_EQ(values("mime-content-disposition-filename"),
            ShowList({dispositions[0], "b.gif" + dispositions[2].substr(5)}));
  // The PDF adds no empty entry here; a part without a name parameter is simply absent.
  EXPECT_EQ(values("mime-content-name"), ShowList({"data.bin", "a.gif"}));
  // All three attachments count as mismatched: the image because a.gif and b.gif differ, the PDF
  // and the octet stream because one of the two names is missing.
  EXPECT_EQ(values("name-filename-mismatch"), ShowList({"1", "1", "1"}));
  // The charset as the scanner names it.
  std::string types = values("mime-content-type");
  // Takes the letter case of the scanner's charset names out of the comparison. The list also
  // shows that the three attachments leave no entry under this name.
  Orlinde::OLUtils::lowerstring(types);
  EXPECT_EQ(types, ShowList({"text/plain; charset=iso-8859-2", "text/html; charset=utf-8"}));
  // Non-image attachment digests are look-up domains.
  for (size_t i = 0; i < 2; ++i) {
    // The loop stops before index 2, the image, and makes no claim about that digest.
    EXPECT_NE(
        std::find(m->parsedMsg.queryDomains.begin(), m->parsedMsg.queryDomains.end(), md5s[i]),
        m->parsedMsg.queryDomains.end())
        << md5s[i];
  }
  // The flag is still set after the scan has ended; the message's last part is an attachment. The
  // single-part message below leaves it unset.
  EXPECT_TRUE(m->scanState.inAttachment);
  // The attachments that follow the text parts must not have leaked into either body.
  EXPECT_EQ(NormHex(m->parsedMsg.plainBody), FirstUnnamed(want, "text/plain")->textHex);
  EXPECT_EQ(NormHex(m->parsedMsg.htmlBody), FirstUnnamed(want, "text/html")->textHex);
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList(want.charsets));

  m->takeBodiesFromScan();
  EXPECT_EQ(m->parsedMsg.body, m->parsedMsg.htmlBody);
  EXPECT_EQ(m->parsedMsg.bodyAlt, m->parsedMsg.plainBody);
  // The decoded copy has its entity decoded.
  EXPECT_NE(m->parsedMsg.bodyDecoded.find("tutaj</a> & dalej"), std::string::npos)
      << m->parsedMsg.bodyDecoded;
  // Three links in the plain part, one in the HTML part.
  EXPECT_EQ(m->parsedMsg.urlCount, 4);
  // The plain line is written three times, so its link is listed three times: repeats are kept,
  // and 3 + 1 gives the count of 4.
  EXPECT_EQ(values("urls"), ShowList({"http://www.example.net/a", "http://www.example.net/a",
                                      "http://www.example.net/a", "http://shop.example.biz/x"}));
}

TEST_F(BridgeTest, NonUtf8SinglePartIsDecodedLikePython) {
  const auto files = MakeMessages(dir.path());
  const std::string path = dir.path() + "/koi8.eml";
  // The message is one part with no multipart around it, so the peer reports it at index 0.
  const auto peer = AskPeer({path});
  auto m = scanned(ReadFile(path));
  // Both sides must turn the Base64 KOI8-R bytes into the same text; a wrong charset on either
  // side would change the hex.
  EXPECT_EQ(NormHex(m->parsedMsg.plainBody), peer.at(path).parts.at(0).textHex);
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList({"koi8-r"}));
  // A message without attachments leaves the digest list empty instead of holding the digest of
  // its text.
  EXPECT_TRUE(m->digestSet.digestMd5_5k.empty());
  EXPECT_FALSE(m->scanState.inAttachment);
}

TEST_F(BridgeTest, BounceRebuildsTheReturnedMessage) {
  // The returned paths are not needed, since the bounce has a fixed name in the directory.
  MakeMessages(dir.path());
  auto m = scanned(ReadFile(dir.path() + "/bounce.eml"));
  // The rebuilt text has a subject-like line of its own, an empty line and then the returned
  // message's body, so the offer inside the report can be judged apart from the report.
  EXPECT_NE(m->parsedMsg.bounceText.find(
                "\r\nBOUNCE: your undeliverable mail\r\n\r\nCheap watches at great "
                "prices"),
            std::string::npos)
      << m->parsedMsg.bounceText;
  // The state used while reading the report is back at its start value once the scan is over.
  EXPECT_EQ(m->scanState.bounceState, 0);
  // The returned message is text/plain too, but its text goes to bounceText; the plain body stays
  // the report's own first part.
  EXPECT_EQ(NormHex(m->parsedMsg.plainBody),
            Hex(std::string("Your message could not be delivered.")));
}

TEST_F(BridgeTest, OddInputsScanWithoutHarm) {
  // Shared by the multipart cases below. Each of them breaks off before the closing "--b--" line.
  const std::string multipartHead =
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  // The text is a std::string, so a case can hold NUL bytes. The binary case gives its length of
  // 12 explicitly, because without it the string would end at its very first byte.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"head only", "From: a@example.org\r\nSubject: no body\r\n"},
      {"head and empty line", "From: a@example.org\r\n\r\n"},
      {"no empty line", std::string(1000, 'a')},
      {"truncated in base64",
       multipartHead + "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: "
                       "base64\r\nContent-Disposition: attachment; filename=x.pdf\r\n\r\nJVBERi0x"
                       "LjQKJcfs"},
      {"truncated in boundary", multipartHead + "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--"},
      {"never closed", multipartHead + "--b\r\nContent-Type: text/html\r\n\r\n<p>open"},
      {"binary", std::string("\0\xff\r\n\r\n\0\0--\x80", 12)},
  };
  // What the right text would be is left open for these inputs. The scan must return 0, which
  // scan() checks, let go of its scanner, and leave noBody in step with the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = scanned(c.text);
    EXPECT_EQ(m->scanState.scanner, nullptr);
    m->takeBodiesFromScan();
    EXPECT_EQ(m->parsedMsg.noBody, m->parsedMsg.body.empty());
  }
  // A message whose only part holds text gets it as its body.
  auto m = scanned("From: a@example.org\r\n\r\nplain words here\r\n");
  // The odd cases would also pass if no body were ever found, so this ordinary message shows that
  // one is.
  m->takeBodiesFromScan();
  EXPECT_FALSE(m->parsedMsg.noBody);
  EXPECT_NE(m->parsedMsg.body.find("plain words here"), std::string::npos);
}

TEST_F(BridgeTest, EnvelopeAndClientAddressFeedTheAddressLists) {
  auto m = newMessage();
  // The envelope and the client address are set before the scan, which then merges them with what
  // it finds in the headers.
  m->setSmtpEnvelope(
      "HELO mx.example.net\r\nMAIL FROM:<s@example.org>\r\nRCPT TO:<r1@example.com>\r\n");
  m->setSmtpIPaddr("192.0.2.7");
  scan(*m,
       "Received: from relay.example.net (relay.example.net [198.51.100.4])\r\n"
       "\tby mx.example.com with ESMTP id 1; Thu, 17 Dec 2026 03:00:00 +0000\r\n"
       "From: s@example.org\r\nTo: t@example.com\r\nSubject: hi\r\n\r\nhello\r\n");
  // Fatal, because element 0 is read next.
  ASSERT_FALSE(m->parsedMsg.allIps.empty());
  EXPECT_EQ(m->parsedMsg.allIps[0], "192.0.2.7");
  EXPECT_EQ(m->parsedMsg.senderIps.at(0), "192.0.2.7");
  // The address from RCPT TO is looked for in recipients.
  EXPECT_NE(
      std::find(m->parsedMsg.recipients.begin(), m->parsedMsg.recipients.end(), "r1@example.com"),
      m->parsedMsg.recipients.end())
      << ShowList(m->parsedMsg.recipients);
  // The address from the To field is looked for in envelopeRecipients, not in recipients. The two
  // lists are easy to mix up by their names.
  EXPECT_NE(std::find(m->parsedMsg.envelopeRecipients.begin(),
                      m->parsedMsg.envelopeRecipients.end(), "t@example.com"),
            m->parsedMsg.envelopeRecipients.end())
      << ShowList(m->parsedMsg.envelopeRecipients);
  EXPECT_FALSE(m->parsedMsg.smtpIpIgnored);

  // A client address with an octet above 255 is never taken as a sender.
  auto bad = newMessage();
  // This message has no Received line, so no other address can fill the sender list, and the list
  // must stay empty.
  bad->setSmtpIPaddr("300.1.2.3");
  scan(*bad, "From: s@example.org\r\n\r\nhello\r\n");
  EXPECT_TRUE(bad->parsedMsg.smtpIpIgnored);
  EXPECT_TRUE(bad->parsedMsg.senderIps.empty()) << ShowList(bad->parsedMsg.senderIps);
}

TEST_F(BridgeTest, SenderLikeHeaderLinesAreCopiedAsTheyStand) {
  // Besides the four fields to be copied, the text has two near misses: Reply-Toy, which merely
  // starts like a listed name, and a Sender line in the body, after the headers have ended.
  auto m = scanned(
      "Reply-To: r@example.org\r\nSENDER:s@example.org\r\nReturn-Path: <p@example.org>\r\n"
      "X-Apparently-From: x@example.org\r\nReply-Toy: no\r\nSubject: t\r\n\r\n"
      "Sender: in-body@example.org\r\n");
  // Names are stored in lower case, while values are kept byte for byte from the colon to the line
  // feed. So the leading blank stays where there is one, "SENDER:s@" has none, and the carriage
  // return remains at the end.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"reply-to", " r@example.org\r"},
      {"sender", "s@example.org\r"},
      {"return-path", " <p@example.org>\r"},
      {"x-apparently-from", " x@example.org\r"},
  };
  for (const auto& [name, value] : want) {
    auto [b, e] = m->parsedMsg.headers.equal_range(name);
    // The whole list is compared, so a second value, such as the Sender line from the body, would
    // fail the test.
    std::vector<std::string> got;
    for (auto i = b; i != e; ++i) got.push_back(i->second);
    EXPECT_EQ(ShowList(got), ShowList({value})) << name;
  }
}

TEST_F(BridgeTest, EngineCallbacksForwardToTheMessage) {
  // No scan is run here: the callbacks are called by hand with the message as their context, in
  // the place where the engine would pass it.
  auto m = newMessage();
  QELSDK_MSG_TRUST_CLASS trust = {};
  EXPECT_EQ(OLMessageScanEvents::token(nullptr, nullptr, m.get(), THECHARSET, "KOI8-R", 6, "KOI8-R",
                                       6, nullptr, &trust),
            0);
  // The charset arrives as "KOI8-R" and is recorded in lower case.
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList({"koi8-r"}));
  // A plain word is answered by setting trust to the skip value, read back below.
  EXPECT_EQ(OLMessageScanEvents::token(nullptr, nullptr, m.get(), THEWORD, "w", 1, "w", 1, nullptr,
                                       &trust),
            0);
  EXPECT_EQ(trust.trust, MSG_SKIPTOKEN);
  const char html[] = "<p>forwarded html</p>";
  // The length leaves out the array's closing NUL, which would otherwise end up in the body.
  EXPECT_EQ(OLMessageScanEvents::bodyUtf8Chunk(nullptr, m.get(), html, sizeof html - 1, HTML_ATTACH,
                                               "text/html", "utf-8", nullptr, nullptr, 0, &trust),
            0);
  // A null chunk of length 0 follows the text, and htmlBody is read only after it.
  EXPECT_EQ(OLMessageScanEvents::bodyUtf8Chunk(nullptr, m.get(), nullptr, 0, HTML_ATTACH,
                                               "text/html", "utf-8", nullptr, nullptr, 0, &trust),
            0);
  EXPECT_EQ(m->parsedMsg.htmlBody, html);
  // A null context reaches no message.
  EXPECT_EQ(OLMessageScanEvents::token(nullptr, nullptr, nullptr, THECHARSET, "X", 1, "X", 1,
                                       nullptr, &trust),
            0);
  // With no message to reach, the call still has to return 0, and the charset "X" passed above
  // must not show up in the list.
  EXPECT_EQ(OLMessageScanEvents::bodyUtf8Chunk(nullptr, nullptr, html, 3, HTML_ATTACH, nullptr,
                                               nullptr, nullptr, nullptr, 0, &trust),
            0);
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList({"koi8-r"}));
}

// Python's own e-mail test messages, odd ones among them: each scans, and
// where Python finds a first plain part the scan finds the same text.
TEST_F(BridgeTest, PythonTestMessagesScanLikePythonReadsThem) {
  // The location differs between installations, so Python itself is asked where its test package
  // keeps the messages.
  const auto where = RunPython(
      "import os, test.test_email\n"
      "print(os.path.join(os.path.dirname(test.test_email.__file__), 'data'))");
  ASSERT_EQ(where.status, 0) << "libpython3-testsuite missing (scripts/setup)";
  // print ends its output with a line feed, which would make the path wrong if it stayed.
  std::string dataDir = where.out;
  while (!dataDir.empty() && dataDir.back() == '\n') dataDir.pop_back();
  std::vector<std::string> files;
  if (DIR* d = opendir(dataDir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (n.rfind("msg_", 0) == 0) files.push_back(dataDir + "/" + n);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  // Also catches a directory that could not be opened, which leaves the list empty.
  ASSERT_GE(files.size(), 40u);
  const auto peer = AskPeer(files);
  // Messages the scanner's MIME reading takes apart otherwise than Python
  // does; they only have to scan.
  const std::map<std::string, const char*> kReadOtherwise = {
      {"msg_19.txt", "no header block: its first paragraph is read as one"},
      {"msg_30.txt", "multipart/digest parts without a Content-Type"},
      {"msg_33.txt", "charset given as an RFC 2231 parameter"},
      {"msg_35.txt", "part headers not ended by an empty line"},
      {"msg_38.txt", "text lines that look like outer boundaries"},
  };
  // Counts the messages whose text was really compared, since the loop skips many; the check at
  // the end fails if too few are left.
  int compared = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    auto m = scanned(ReadFile(path));
    m->takeBodiesFromScan();
    // Comes before any skipping, so it holds for the messages listed above as well.
    EXPECT_EQ(m->parsedMsg.noBody, m->parsedMsg.body.empty());
    const auto it = peer.find(path);
    // The list is keyed by bare file name, so the directory is cut off: "/x/data/msg_19.txt" is
    // looked up as "msg_19.txt". A file for which the peer printed no part and no charset has no
    // entry and is skipped too.
    if (it == peer.end() || kReadOtherwise.count(path.substr(path.rfind('/') + 1)) != 0) continue;
    // A part without a Content-Type field is plain text to Python and a
    // part of undefined type to the scan, which takes it as the body when
    // there is no plain or HTML part.
    const PeerPart* plain = FirstUnnamed(it->second, "text/plain");
    // With an HTML part present the body would be the HTML text, not the plain text to compare
    // with.
    if (plain == nullptr || FirstUnnamed(it->second, "text/html") != nullptr) continue;
    ++compared;
    // Compares body and not plainBody, because text of undefined type reaches only the former.
    EXPECT_EQ(NormHex(m->parsedMsg.body), plain->textHex);
  }
  EXPECT_GE(compared, 20);
}

TEST_F(BridgeTest, AMessageDroppedMidScanGivesItsScannerBack) {
  // More messages than the engine's scanner pool holds, each dropped with
  // its scan open: a scanner that did not go back would block the next scan.
  const std::string text = "From: a@example.org\r\n\r\nhello\r\n";
  for (int i = 0; i < 12; ++i) {
    // Declared before the lock guard, so it is destroyed after it: at the end of each round the
    // options are released first, then the message goes with its scan still open.
    auto m = newMessage();
    engine->getRegexPinkRules(m->passState.ruleSnapshot);
    Orlinde::OLThreadSafe::SharedGuard options(engine->optionsLock());
    m->runQelsdk(text.data(), static_cast<unsigned>(text.size()));
    // Shows that the scan really is open, as endScan is not called; otherwise the loop would prove
    // nothing about dropped scans.
    EXPECT_NE(m->scanState.scanner, nullptr);
  }
  // If the dropped messages had kept their scanners, this scan would wait for one and the test
  // would hang rather than report a failure.
  auto last = scanned(text);
  last->takeBodiesFromScan();
  EXPECT_NE(last->parsedMsg.body.find("hello"), std::string::npos);
}

TEST_F(BridgeTest, AddinInitScansAndFinishesTheScan) {
  MakeMessages(dir.path());
  const std::string text = ReadFile(dir.path() + "/koi8.eml");
  auto m = newMessage();
  // A leftover from earlier use, put in to show that addin_init clears the message even when it
  // then rejects its arguments.
  m->parsedMsg.senderIps.push_back("192.0.2.99");
  EXPECT_EQ(m->addin_init(text.data(), -1), ORLINDE_RC_INVALID_ARGUMENT);
  EXPECT_TRUE(m->parsedMsg.senderIps.empty());
  // The same message is used again after the rejected call, so a failed start must not leave it
  // unusable.
  EXPECT_EQ(m->addin_init(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList({"koi8-r"}));
  // Unlike runQelsdk, addin_init does the whole round itself: it borrows the rules, scans, ends
  // the scan and gives both scanner and rules back.
  EXPECT_EQ(m->scanState.scanner, nullptr);
  EXPECT_FALSE(m->passState.ruleSnapshot);
  // Every scanner went back to the pool: more scans than the pool holds
  // still run.
  for (int i = 0; i < 12; ++i) {
    auto again = newMessage();
    EXPECT_EQ(again->addin_init(text.data(), static_cast<int>(text.size())), 0);
  }
}

class BridgeOptionsTest : public BridgeTest {
 protected:
  // Replaces the fixture's options for the tests below. The list has a blank after its comma and
  // KOI8-R in upper case, while the message's charset is recorded as "koi8-r".
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"force_from_name", "yes"}, {"skip_charset_list", "windows-1251, KOI8-R"}};
  }
};

TEST_F(BridgeOptionsTest, SkippedCharsetPartsAreNotFed) {
  MakeMessages(dir.path());
  const std::string path = dir.path() + "/koi8.eml";
  auto m = scanned(ReadFile(path));
  // The first body chunk is fed before the part has begun; from then on the
  // part's chunks are dropped, since Base64 lines hold neither dashes nor
  // dots. What is left is the start of the part's text.
  const std::string full = orlinde_test::Unhex(AskPeer({path}).at(path).parts.at(0).textHex);
  // Something must be left over, or the prefix check below would hold for an empty string and say
  // nothing.
  EXPECT_FALSE(m->parsedMsg.plainBody.empty());
  // Less than a quarter of the text may remain. A bound is used instead of an exact size, since
  // that depends on how large the first chunk is.
  EXPECT_LT(m->parsedMsg.plainBody.size() * 4, full.size());
  // Compares as many bytes of the full text as were kept, so what remains must be its unbroken
  // beginning.
  EXPECT_EQ(full.compare(0, m->parsedMsg.plainBody.size(), m->parsedMsg.plainBody), 0)
      << m->parsedMsg.plainBody;
  // Skipping a part's text does not keep its charset from being recorded.
  EXPECT_EQ(ShowList(m->parsedMsg.charsets), ShowList({"koi8-r"}));
  // A part in a charset that is not listed is fed whole.
  auto other = scanned(ReadFile(dir.path() + "/attach.eml"));
  EXPECT_NE(other->parsedMsg.plainBody.find("http://www.example.net/a"), std::string::npos);
}

TEST_F(BridgeOptionsTest, FromDisplayNameBecomesALookUpDigest) {
  auto m =
      scanned("From: John Smith <js@example.org>\r\nTo: t@example.com\r\nSubject: s\r\n\r\nhi\r\n");
  // The display name loses the blank between its words; the digest is taken over this joined form.
  EXPECT_EQ(m->parsedMsg.fromName, "JohnSmith");
  // Python works out the expected entry on its own: the MD5 of the joined name in hex, with
  // "-from" after it.
  const auto r =
      RunPython("import hashlib\nprint(hashlib.md5(b'JohnSmith').hexdigest() + '-from')");
  ASSERT_EQ(r.status, 0);
  std::string want = r.out;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // Searched for instead of expected at a fixed place, as other look-up entries may stand in the
  // same list.
  EXPECT_NE(std::find(m->parsedMsg.queryDomains.begin(), m->parsedMsg.queryDomains.end(), want),
            m->parsedMsg.queryDomains.end())
      << ShowList(m->parsedMsg.queryDomains);
}

}  // namespace
