// Received and X-Received fields: the relay address, date and names posted
// at the end of each field, over Received chains written by a real MTA
// (exim4, captured by tests/tools/capture_exim_received.sh) and over the
// forms the fields take in the wild.
#include "qelsdk_received_internal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "log_capture.h"
#include "qelsdk_base.h"
#include "qelsdk_tokens.h"
#include "scanner_fixture.h"

namespace {

using scanner_test::Recorder;
using scanner_test::ScannerEnv;
using scanner_test::Token;

// Runs whole messages through the scanner, records the tokens it posts and compares those of the
// Received fields, in order, with expected lists. Posts keeps the types listed here and turns each
// into a line of type number and text, while Dates decodes the date tokens for comparison with
// Python's reading of the same file. The sender is the state that links fields: the first Received
// field with an accepted public address claims it, and later fields post under other types. By,
// with and id tokens are not in this set, so their test asks the recorder for them directly.
const std::set<int> kReceivedPosts = {
    THESENDERIP,   THERECEIVEDDATE, THESENDERNOIP, THESENDERIP6, THEIP,        THEIP6,
    THERFDOMAIN1,  THERFDOMAIN2,    THERFDOMAINX1, THERFDOMAINX2, THEHRFDATEX, THEXRFIP,
    THEXRFNOIP,    THEXRFDOMAIN1,   THEXRFDOMAIN2, THEXRFDATE};

// Three types carry a date: one for the field that supplies the sender, one for other Received
// fields and one for X-Received. All hold the same four-byte form, so Dates can treat them alike.
bool IsDate(int type) {
  return type == THERECEIVEDDATE || type == THEHRFDATEX || type == THEXRFDATE;
}

// The posts of the Received fields, one line each; a date shows as "date"
// (its bytes are checked separately).
std::vector<std::string> Posts(const Recorder &rec) {
  std::vector<std::string> out;
  for (const Token &t : rec.tokens) {
    if (kReceivedPosts.count(t.type) == 0) continue;
    std::string line = std::to_string(t.type);
    if (IsDate(t.type)) {
      line += " date";
    } else if (!t.text.empty()) {
      // A token without text leaves just its number, which is why the expected lists contain bare
      // entries such as "3013".
      line += " " + t.text;
    }
    out.push_back(line);
  }
  return out;
}

std::vector<uint32_t> Dates(const Recorder &rec) {
  std::vector<uint32_t> out;
  for (const Token &t : rec.tokens) {
    if (!IsDate(t.type)) continue;
    EXPECT_EQ(t.text.size(), 4u);
    // The expectation above only records the failure, so a token of the wrong length must be
    // skipped here before its bytes are indexed.
    if (t.text.size() != 4) continue;
    const auto *b = reinterpret_cast<const unsigned char *>(t.text.data());
    // Seconds since 1970, least significant byte first: a0 07 f2 47 gives 0x47f207a0, or
    // 1207044000, which is 1 Apr 2008 10:00:00 UTC. The top byte is cast before the shift because
    // a value of 0x80 or more would not fit a signed int.
    out.push_back(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  }
  return out;
}

// The dates of the Received fields of a message file, by Python's email
// package, in field order.
std::vector<uint32_t> PeerDates(const std::string &path) {
  // The date is whatever follows the last semicolon of a field. A field without one raises an
  // exception, which surfaces as a nonzero status below. X-Received fields are not read here
  // although Dates would include theirs, so files compared this way should not contain them.
  const char *code =
      "import sys, email, email.utils\n"
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
      "for v in m.get_all('Received') or []:\n"
      "    print(int(email.utils.parsedate_to_datetime(v.rsplit(';', 1)[1].strip()).timestamp()))\n";
  const orlinde_test::CommandResult r = orlinde_test::RunPython(code, {path});
  EXPECT_EQ(r.status, 0);
  std::vector<uint32_t> out;
  for (const std::string &line : orlinde_test::SplitLines(r.out))
    if (!line.empty()) out.push_back(static_cast<uint32_t>(std::stoul(line)));
  return out;
}

// The expected lines are in the form Posts produces, in posting order; the order is part of what
// is checked.
struct EximCase {
  const char *file;
  std::vector<std::string> posts;
};

TEST(ReceivedChain, EximChains) {
  const EximCase cases[] = {
      // The top field comes from an internal address: no sender there; the
      // next field's public client is the sender.
      {"exim_private_then_public.eml",
       {"4206 =mx1.example.org", "3039 date", "3005 203.0.113.7", "3006 date",
        "4181 =client.example.com"}},
      // A public relay on top is the sender; the IPv6 client below it is an
      // ordinary address in its canonical text.
      {"exim_public_ipv6_chain.eml",
       {"3005 198.51.100.20", "3006 date", "4181 =mx1.example.org", "4289 2001:0db8:0005::0007",
        "4206 =v6client.example.net", "3039 date"}},
      // An IPv4-mapped client address is the dotted IPv4 sender.
      {"exim_mapped_literal.eml", {"3005 192.0.2.44", "3006 date", "4181 =[192.0.2.44]"}},
  };
  for (const EximCase &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(ORLINDE_TEST_DATA) + "/received/" + c.file;
    const std::string msg = orlinde_test::ReadFile(path);
    ScannerEnv env;
    Recorder whole;
    // The same environment serves this run and the chunked ones below, so each run has to begin
    // with the sender unknown again; a leftover sender would change the token types of the next
    // run.
    ASSERT_EQ(env.Run(&whole, msg), 0);
    EXPECT_EQ(Posts(whole), c.posts);
    // Covers sender and non-sender dates together, since Posts hides the values behind the word
    // "date".
    EXPECT_EQ(Dates(whole), PeerDates(path));
    EXPECT_EQ(env.scanner()->thesender_ip, 1);
    // Any chunking posts the same.
    for (unsigned seed = 1; seed <= 5; ++seed) {
      Recorder pieces;
      ASSERT_EQ(env.Run(&pieces, msg, scanner_test::RandomChunks(seed, 64, 40)), 0);
      EXPECT_EQ(pieces.Text(), whole.Text()) << "seed " << seed;
    }
  }
}

// The header must end with its own line break, because the one added here forms the blank line
// that starts the body. Passing a recorder lets the caller inspect tokens that Posts filters out.
// Each call builds a new environment, so no sender carries over between cases.
std::vector<std::string> PostsOf(const std::string &header, Recorder *rec = nullptr) {
  ScannerEnv env;
  Recorder own;
  Recorder *r = rec != nullptr ? rec : &own;
  EXPECT_EQ(env.Run(r, header + "\r\nbody\r\n"), 0);
  return Posts(*r);
}

TEST(ReceivedChain, FieldForms) {
  struct Case {
    const char *name;
    std::string header;
    std::vector<std::string> posts;
  } cases[] = {
      {"helo, reverse name and public address; then a later relay",
       "Received: from helo.example.com (rev.example.net [203.0.113.5])\r\n"
       "\tby mx.example.org; Tue, 1 Apr 2008 10:00:00 +0000\r\n"
       "Received: from a.example.com (b.example.net [198.51.100.9])\r\n"
       "\tby helo.example.com; Tue, 1 Apr 2008 09:59:00 +0000\r\n",
       {"3005 203.0.113.5", "3006 date", "4181 helo.example.com", "4182 rev.example.net",
        "4101 198.51.100.9", "4206 a.example.com", "4207 b.example.net", "3039 date"}},
      {"no address at all",
       "Received: from foo.example.com by mx.example.org; Tue, 1 Apr 2008 10:00:00 +0000\r\n",
       {"3013", "4206 foo.example.com", "3039 date"}},
      {"private first, public second",
       "Received: from in.example.com ([10.9.8.7]) by mx.example.org; 1 Apr 2008 10:00:00 +0000\r\n"
       "Received: from out.example.com ([203.0.113.77]) by in.example.com; 1 Apr 2008 09:00:00 +0000\r\n",
       {"4206 in.example.com", "3039 date", "3005 203.0.113.77", "3006 date",
        "4181 out.example.com"}},
      {"X-Received never sets the sender",
       "X-Received: from x.example.com ([203.0.113.1]) by y.example.org; 1 Apr 2008 10:00:00 +0000\r\n"
       "Received: from z.example.com ([203.0.113.2]) by y.example.org; 1 Apr 2008 09:00:00 +0000\r\n",
       {"3026", "3030 date", "3028 x.example.com", "3005 203.0.113.2", "3006 date",
        "4181 z.example.com"}},
      {"X-Received without address",
       "X-Received: by 10.0.0.1 with SMTP id abc; 1 Apr 2008 10:00:00 +0000\r\n",
       {"3027", "3030 date"}},
      {"unparsable address literal is rejected, names stay",
       "Received: from n.example.com ([300.1.2.3]) by mx.example.org; 1 Apr 2008 10:00:00 +0000\r\n",
       {"3013", "4206 n.example.com", "3039 date"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PostsOf(c.header), c.posts);
  }
}

TEST(ReceivedChain, ByClauses) {
  Recorder rec;
  // The returned lines are ignored because they leave out the by, with and id types; only the
  // recorder matters here.
  PostsOf(
      "Received: from a.example.com by [203.0.113.8] with SMTP id Q1; 1 Apr 2008 10:00:00 +0000\r\n"
      "Received: from b.example.com by [10.1.1.1]; 1 Apr 2008 10:00:00 +0000\r\n"
      "Received: from c.example.com by Mail.Example.ORG; 1 Apr 2008 10:00:00 +0000\r\n"
      "Received: from d.example.com by mail.example.nosuchtld; 1 Apr 2008 10:00:00 +0000\r\n"
      "X-Received: by [203.0.113.9] with HTTP id Z9; 1 Apr 2008 10:00:00 +0000\r\n"
      "X-Received: from e.example.com by localhost.localdomain; 1 Apr 2008 10:00:00 +0000\r\n",
      &rec);
  EXPECT_EQ(rec.TextsOf(THEBYIP), std::vector<std::string>{"203.0.113.8"});
  EXPECT_EQ(rec.TextsOf(THEXBYIP), std::vector<std::string>{"203.0.113.9"});
  // The name is posted in lower case, and mail.example.nosuchtld must not appear under this type
  // because its ending is not a known top-level domain.
  EXPECT_EQ(rec.TextsOf(THEBYDOMAIN), std::vector<std::string>{"mail.example.org"});
  // A by name such as localhost.localdomain is still posted, but under a separate type from
  // ordinary domains.
  EXPECT_EQ(rec.TextsOf(THEXBYDOMAINX), std::vector<std::string>{"localhost.localdomain"});
  EXPECT_EQ(rec.TextsOf(THEWITHATOM), std::vector<std::string>{"SMTP"});
  EXPECT_EQ(rec.TextsOf(THEXWITHATOM), std::vector<std::string>{"HTTP"});
  EXPECT_EQ(rec.TextsOf(THEIDATOM), std::vector<std::string>{"Q1"});
  EXPECT_EQ(rec.TextsOf(THEXIDATOM), std::vector<std::string>{"Z9"});
}

// The last argument selects strictness. Strict mode returns -1 for a name with a bad label;
// lenient mode keeps the valid start and returns its length. DNS allows 63 bytes per label, so
// lengths 63 and 64 test both sides of the limit.
TEST(ReceivedChain, RebuildHostLabelLimit) {
  char out[QELSDK_SCANNER_TEXT_SIZE];
  const std::string l63(63, 'a'), l64(64, 'a');
  std::string in = "X." + l63 + ".Example.COM";
  EXPECT_EQ(received_rebuild_host(in.data(), static_cast<int>(in.size()), out, 1),
            static_cast<int>(in.size()));
  EXPECT_EQ(std::string(out), "x." + l63 + ".example.com");
  in = "x." + l64 + ".example.com";
  EXPECT_EQ(received_rebuild_host(in.data(), static_cast<int>(in.size()), out, 1), -1);
  // Without strictness the name ends at the long label.
  EXPECT_EQ(received_rebuild_host(in.data(), static_cast<int>(in.size()), out, 0), 2 + 63);
  in = "a..b.example.com";
  EXPECT_EQ(received_rebuild_host(in.data(), static_cast<int>(in.size()), out, 1), -1);
  // The empty label between the two dots stops the name after "a", and the dot before it is not
  // counted.
  EXPECT_EQ(received_rebuild_host(in.data(), static_cast<int>(in.size()), out, 0), 1);
  EXPECT_EQ(std::string(out), "a");
  in = "mail(x)!host";
  EXPECT_EQ(received_rebuild_host(in.data(), static_cast<int>(in.size()), out, 1), -1);
}

// A host that fails the date post: the error is logged, the field's other
// posts are skipped and the message goes on.
TEST(ReceivedChain, FailingPostSkipsTheRestOfTheField) {
  // The capture has to exist before the run, since the error is logged while the message is being
  // scanned.
  qelsdk_test::LogCapture logs(QELSDK_LOG_ERROR);
  ScannerEnv env;
  Recorder rec;
  // The recorder still stores the token it fails on, so the date shows in the expected posts,
  // while both host names that would follow it are missing.
  rec.fail_on_type = THERECEIVEDDATE;
  ASSERT_EQ(env.Run(&rec,
                    "Received: from h.example.com (r.example.net [203.0.113.5]) by m.example.org;"
                    " 1 Apr 2008 10:00:00 +0000\r\n\r\nbody\r\n"),
            0);
  EXPECT_EQ(Posts(rec), (std::vector<std::string>{"3005 203.0.113.5", "3006 date"}));
  // The body arriving as usual shows that the failure stays within the field, as does the zero
  // result of the run.
  EXPECT_EQ(rec.TextsOf(THELatinBasic), std::vector<std::string>{"body"});
  EXPECT_TRUE(logs.Logged("qelsdk_stat_post_token() returned an error"));
}

// A host that skips the sender token keeps the sender unknown: the next
// field's public address is the sender.
TEST(ReceivedChain, SkippedSenderLeavesItUnknown) {
  struct Skipper {
    static int OnToken(QELSDK_SCANNER, void *ctx, int type, const char *text, int len,
                       QELSDK_MSG_TRUST_CLASS *tc) {
      auto *r = static_cast<Recorder *>(ctx);
      // The token is recorded before the decision to skip it, so a skipped address still shows up
      // in the posts.
      r->tokens.push_back({type, text != nullptr ? std::string(text, static_cast<size_t>(len)) : ""});
      if (type == THESENDERIP && r->tokens.size() < 20 && len > 0 && text[len - 1] == '5')
        tc->trust = MSG_SKIPTOKEN;
      return 0;
    }
  };
  ScannerEnv env;
  // This replaces the fixture's own callback, so it must be set before the run; the recorder still
  // arrives as the context pointer.
  env.handle()->token_callback = &Skipper::OnToken;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec,
                    "Received: from a.example.com ([203.0.113.5]) by m.example.org; 1 Apr 2008 10:00:00 +0000\r\n"
                    "Received: from b.example.com ([203.0.113.6]) by a.example.com; 1 Apr 2008 09:00:00 +0000\r\n"
                    "\r\nbody\r\n"),
            0);
  // Skipping the address also drops the first field's date and name. The second field then posts
  // as a sender, with 3005, 3006 and 4181 rather than the types of a later relay.
  EXPECT_EQ(Posts(rec), (std::vector<std::string>{"3005 203.0.113.5", "3005 203.0.113.6",
                                                   "3006 date", "4181 b.example.com"}));
}

}  // namespace
