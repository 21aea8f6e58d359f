// Canonicalisation and hashing: the RFC 6376 3.4.5 examples, body edge
// cases, length limits, header selection, the signature field's b= value,
// and piece-size independence.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/dkim/dkim_canon_driver.h"

namespace {

using dkim_test::Canonicalise;
using dkim_test::CanonRun;
using dkim_test::RunResult;
using dkim_test::StreamSpec;
using orlinde_test::Hex;

// Returns the raw digest bytes, not hex; callers pass both sides through Hex so that a mismatch
// prints readably. It hashes through OpenSSL directly, which gives the tests a value to hold
// against the digest the library reports.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Leaves `length` at its default, since the limit concerns body streams only. The list is passed
// on unchanged: its order decides the order of hashing, and a name may be repeated.
StreamSpec Header(dkim_canon_t c, const std::string& list) {
  StreamSpec s;
  s.header = true;
  s.canon = c;
  s.hdrlist = list;
  return s;
}

// The default length 0xffffffff means no limit. `hdrlist` stays empty, which CanonRun::Add turns
// into a null list.
StreamSpec Body(dkim_canon_t c, unsigned length = 0xffffffffu, int hashtype = DKIM_HASHTYPE_SHA256) {
  StreamSpec s;
  s.canon = c;
  s.length = length;
  s.hashtype = hashtype;
  return s;
}

// RFC 6376, 3.4.5.
const char kRfcExample[] = "A: X\r\nB : Y\t\r\n\tZ  \r\n\r\n C \r\nD \t E\r\n\r\n\r\n";

// All four streams run over one pass of the message, and results come back in the order of the
// specs. In the relaxed header "B : Y\t\r\n\tZ  " the name is lowered, the blank before the colon
// goes, the fold and its tabs shrink to one space and the trailing blanks go, giving "b:Y Z".
TEST(DkimCanon, Rfc6376Examples) {
  const RunResult r =
      Canonicalise(kRfcExample, {Header(DKIM_CANON_RELAXED, "a:b"), Body(DKIM_CANON_RELAXED),
                                 Header(DKIM_CANON_SIMPLE, "a:b"), Body(DKIM_CANON_SIMPLE)});
  ASSERT_EQ(r.rc, DKIM_OK);
  EXPECT_EQ(r.streams[0].canonical, "a:X\r\nb:Y Z\r\n");
  EXPECT_EQ(r.streams[1].canonical, " C\r\nD E\r\n");
  EXPECT_EQ(r.streams[2].canonical, "A: X\r\nB : Y\t\r\n\tZ  \r\n");
  EXPECT_EQ(r.streams[3].canonical, " C \r\nD \t E\r\n");
  // The tapped bytes, the digest and the byte count are three separate outputs of a stream; these
  // checks tie them together, so a byte that is hashed but not counted, or counted but not hashed,
  // shows up.
  for (const auto& s : r.streams) {
    EXPECT_EQ(Hex(s.digest), Hex(Sha256(s.canonical)));
    EXPECT_EQ(s.wrote, s.canonical.size());
  }
}

// Each row gives a body and its canonical form under both methods. They differ most on a body with
// no content: simple still hashes one CR LF, relaxed hashes nothing. Only CR LF ends a line, so
// "a\nb\n" counts as one unfinished line and gains a CR LF at the end.
TEST(DkimCanon, BodyCases) {
  const struct {
    const char* name;
    std::string body;
    std::string simple;
    std::string relaxed;
  } cases[] = {
      {"empty body", "", "\r\n", ""},
      {"one empty line", "\r\n", "\r\n", ""},
      {"empty lines only", "\r\n\r\n\r\n", "\r\n", ""},
      {"blanks in a line, empty lines after", "a  b \r\n\r\n\r\n", "a  b \r\n", "a b\r\n"},
      {"leading empty lines kept", "\r\n\r\nx\r\n", "\r\n\r\nx\r\n", "\r\n\r\nx\r\n"},
      {"inner empty lines kept", "x\r\n\r\n\r\ny\r\n\r\n", "x\r\n\r\n\r\ny\r\n", "x\r\n\r\n\r\ny\r\n"},
      {"no final line end", "abc", "abc\r\n", "abc\r\n"},
      {"blank-only line is empty when relaxed", "x\r\n \t \r\n", "x\r\n \t \r\n", "x\r\n"},
      {"bare CR is an ordinary byte", "a \rb\r\n", "a \rb\r\n", "a \rb\r\n"},
      {"bare LF is an ordinary byte", "a\nb\n", "a\nb\n\r\n", "a\nb\n\r\n"},
      {"CR at the very end", "x\r", "x\r\r\n", "x\r\r\n"},
      {"tabs and spaces mixed", "\t a\t\tb \t\r\n", "\t a\t\tb \t\r\n", " a b\r\n"},
      {"form feed is not WSP", "a\f b\r\n", "a\f b\r\n", "a\f b\r\n"},
  };
  for (const auto& c : cases) {
    const std::string message = "A: x\r\n\r\n" + c.body;
    const RunResult r = Canonicalise(message, {Body(DKIM_CANON_SIMPLE), Body(DKIM_CANON_RELAXED)});
    ASSERT_EQ(r.rc, DKIM_OK) << c.name;
    EXPECT_EQ(Hex(r.streams[0].canonical), Hex(c.simple)) << c.name << " (simple)";
    EXPECT_EQ(Hex(r.streams[1].canonical), Hex(c.relaxed)) << c.name << " (relaxed)";
    EXPECT_EQ(Hex(r.streams[0].digest), Hex(Sha256(c.simple))) << c.name;
    EXPECT_EQ(Hex(r.streams[1].digest), Hex(Sha256(c.relaxed))) << c.name;
  }
}

TEST(DkimCanon, Sha1Digest) {
  const RunResult r = Canonicalise(kRfcExample, {Body(DKIM_CANON_RELAXED, 0xffffffffu, DKIM_HASHTYPE_SHA1)});
  ASSERT_EQ(r.rc, DKIM_OK);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const std::string want = " C\r\nD E\r\n";
  EVP_Digest(want.data(), want.size(), md, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(Hex(r.streams[0].digest), Hex(md, n));
}

// The limit cuts the canonical bytes and may fall inside a line. 10 stops in the middle of the
// digits and letters, 18 is the first line's 16 characters plus CR LF, 0 hashes nothing, and 1000
// exceeds the body, so all of it counts. Pieces of 7 bytes make the count carry over from one
// chunk to the next.
TEST(DkimCanon, LengthLimits) {
  const std::string body = "0123456789abcdef\r\nsecond line\r\n";
  const struct {
    unsigned limit;
    size_t want;
  } cases[] = {{10, 10}, {0, 0}, {18, 18}, {1000, body.size()}};
  for (const auto& c : cases) {
    const RunResult r = Canonicalise("A: x\r\n\r\n" + body, {Body(DKIM_CANON_SIMPLE, c.limit)}, 7);
    ASSERT_EQ(r.rc, DKIM_OK);
    EXPECT_EQ(r.streams[0].wrote, c.want) << "limit " << c.limit;
    // substr works as the expected text because this body is already in simple canonical form: it
    // ends in exactly one CR LF.
    EXPECT_EQ(Hex(r.streams[0].digest), Hex(Sha256(body.substr(0, c.want)))) << "limit " << c.limit;
  }
}

TEST(DkimCanon, MinBodyFollowsTheLargestRemainingLimit) {
  CanonRun run;
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(dkim_minbody(run.handle()), 0u);  // no body stream
  ASSERT_EQ(run.Add({Body(DKIM_CANON_SIMPLE, 10), Body(DKIM_CANON_RELAXED, 40)}, false), DKIM_OK);
  EXPECT_EQ(dkim_minbody(run.handle()), 40u);
  // The 18 bytes are 8 of header and empty line plus 10 of body. The first stream's limit of 10 is
  // then used up, while the second has 40 - 10 = 30 left, which is the answer expected next.
  ASSERT_EQ(dkim_chunk(run.handle(), reinterpret_cast<const unsigned char*>("A: x\r\n\r\n0123456789"), 18),
            DKIM_OK);
  EXPECT_EQ(dkim_minbody(run.handle()), 30u);
  CanonRun unlimited;
  ASSERT_EQ(unlimited.Add({Body(DKIM_CANON_SIMPLE, 10), Body(DKIM_CANON_SIMPLE)}, false), DKIM_OK);
  // One stream without a limit needs the whole body, so it outweighs the limit of 10 beside it.
  EXPECT_EQ(dkim_minbody(unlimited.handle()), 0xffffffffu);
}

// Sharing shows as equal stream pointers. Method, limit and hash type must all match: streams 2, 3
// and 4 each differ from stream 0 in just one of them.
TEST(DkimCanon, EqualBodyStreamsAreShared) {
  CanonRun run;
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run.Add({Body(DKIM_CANON_RELAXED), Body(DKIM_CANON_RELAXED),
                     Body(DKIM_CANON_RELAXED, 5), Body(DKIM_CANON_SIMPLE),
                     Body(DKIM_CANON_RELAXED, 0xffffffffu, DKIM_HASHTYPE_SHA1)},
                    false),
            DKIM_OK);
  EXPECT_EQ(run.canon(0), run.canon(1));
  EXPECT_NE(run.canon(0), run.canon(2));
  EXPECT_NE(run.canon(0), run.canon(3));
  EXPECT_NE(run.canon(0), run.canon(4));
}

TEST(DkimCanon, AddCanonRejectsBadArguments) {
  CanonRun run;
  ASSERT_TRUE(run.ok());
  DKIM_CANON* c = nullptr;
  EXPECT_EQ(dkim_add_canon(nullptr, 0, DKIM_CANON_SIMPLE, 1, nullptr, 0, nullptr, 0, &c), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_add_canon(run.handle(), 0, DKIM_CANON_SIMPLE, 2, nullptr, 0, nullptr, 0, &c), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_add_canon(run.handle(), 0, DKIM_CANON_UNKNOWN, 1, nullptr, 0, nullptr, 0, &c), DKIM_BAD_PARAM);
  // An accepted call, so that the next check has a real stream to ask for its digest before any
  // message has been fed or ended.
  ASSERT_EQ(dkim_add_canon(run.handle(), 0, DKIM_CANON_SIMPLE, 1, nullptr, 0, nullptr, 0xffffffffu, &c), DKIM_OK);
  unsigned char* d = nullptr;
  unsigned n = 0;
  EXPECT_EQ(dkim_canon_getfinal(c, &d, &n), DKIM_INVALID);  // not finished
  EXPECT_EQ(dkim_canon_getfinal(nullptr, &d, &n), DKIM_BAD_PARAM);
}

// Fields are picked from the bottom of the header upwards, and each repeat of a name takes the
// next one above. With two From fields, "from:from" gives the second and then the first; a third
// "from", like a name that is absent, adds nothing and is no error.
TEST(DkimCanon, HeaderSelection) {
  const std::string message =
      "From: first@example.com\r\nTo: t@example.com\r\nfrom: second@example.com\r\n"
      "Subject: s\r\n\r\nbody\r\n";
  const struct {
    const char* list;
    std::string want;
  } cases[] = {
      {"from:from", "from: second@example.com\r\nFrom: first@example.com\r\n"},
      {"From", "from: second@example.com\r\n"},
      {"from:from:from", "from: second@example.com\r\nFrom: first@example.com\r\n"},
      {"subject:x-missing:to", "Subject: s\r\nTo: t@example.com\r\n"},
      {"SUBJECT : TO", "Subject: s\r\n"},  // whitespace after a name is dropped, before is not
  };
  for (const auto& c : cases) {
    const RunResult r = Canonicalise(message, {Header(DKIM_CANON_SIMPLE, c.list)});
    ASSERT_EQ(r.rc, DKIM_OK) << c.list;
    EXPECT_EQ(r.streams[0].canonical, c.want) << c.list;
  }
}

TEST(DkimCanon, HeaderListSizeLimit) {
  const std::string message = "A: x\r\n\r\n";
  // The list grows from 1 by 2 bytes at a time, so it reaches 4095 exactly and ends in a complete
  // ":b".
  std::string list4095 = "a";
  while (list4095.size() < 4095) list4095 += ":b";
  list4095.resize(4095);
  const RunResult at = Canonicalise(message, {Header(DKIM_CANON_RELAXED, list4095)});
  EXPECT_EQ(at.rc, DKIM_OK);
  // The extra "c" only lengthens the last name to "bc", so the number of names stays the same and
  // the size of 4096 alone causes the refusal.
  const RunResult over = Canonicalise(message, {Header(DKIM_CANON_RELAXED, list4095 + "c")});
  EXPECT_EQ(over.rc, DKIM_SMALL_BUFFER);
}

// The signature's own field is hashed last, without its CR LF, with the b=
// value emptied however the tag is spaced, and bh= untouched.
TEST(DkimCanon, SignatureFieldLosesItsBValue) {
  const struct {
    const char* field;
    const char* relaxed;
  } cases[] = {
      {"DKIM-Signature: v=1; a=rsa-sha256; bh=abc=; b=XYZ\r\n\t123; d=x; s=y; h=a",
       "dkim-signature:v=1; a=rsa-sha256; bh=abc=; b=; d=x; s=y; h=a"},
      {"DKIM-Signature: v=1; b = XYZ ; bh=q; d=x; s=y; h=a; a=rsa-sha1",
       "dkim-signature:v=1; b =; bh=q; d=x; s=y; h=a; a=rsa-sha1"},
      {"DKIM-Signature: v=1; d=x; s=y; h=a; a=rsa-sha1; bh=q; b=last",
       "dkim-signature:v=1; d=x; s=y; h=a; a=rsa-sha1; bh=q; b="},
  };
  for (const auto& c : cases) {
    CanonRun run;
    ASSERT_TRUE(run.ok());
    DKIM* d = run.handle();
    // Fields go in directly through dkim_header, without their CR LF; the length 4 leaves out the
    // terminating NUL.
    ASSERT_EQ(dkim_header(d, reinterpret_cast<const unsigned char*>("A: 1"), 4), DKIM_OK);
    const std::string field = c.field;
    ASSERT_EQ(dkim_header(d, reinterpret_cast<const unsigned char*>(field.data()),
                          static_cast<unsigned>(field.size())),
              DKIM_OK)
        << c.field;
    // The field has to be parsed before it can be looked up, and Add needs the pointer, so the
    // header calls come before the stream is added.
    DKIM_HEADER* sig = dkim_get_header_by_id(d, DKIM_MAIN_HEADER_DKIM, 0);
    ASSERT_NE(sig, nullptr);
    // The list names only "a"; the signature field reaches the hash through the `sighdr` argument
    // of Add, not through the list.
    StreamSpec spec = Header(DKIM_CANON_RELAXED, "a");
    ASSERT_EQ(run.Add({spec}, true, sig), DKIM_OK);
    ASSERT_EQ(dkim_eom(d), DKIM_OK);
    const RunResult r = run.Results();
    EXPECT_EQ(r.streams[0].canonical, std::string("a:1\r\n") + c.relaxed) << c.field;
  }
}

TEST(DkimCanon, EveryPieceSizeGivesTheSameHashes) {
  std::string message = "From: a@example.com\r\nSubject: pieces\r\n  continued\t\r\nTo: b@example.com\r\n\r\n";
  for (int i = 0; i < 120; ++i) {
    message += "line ";
    message += std::to_string(i);
    // The first test wins where both hold, as for 0 and 77. The other multiples of 11 put empty
    // lines inside the body, which must be held back until later text proves they are not
    // trailing.
    message += i % 7 == 0 ? "  \t \r\n" : i % 11 == 0 ? "\r\n\r\n\r\n" : " word\t\tword \r\n";
    if (i % 13 == 0) message += "bare\rcr and bare\nlf\r\n";
  }
  // Trailing empty lines, which neither method hashes, so the end of the body is also split at
  // every place.
  message += "\r\n\r\n";
  const std::string names = dkim_test::AllNames(message);
  const std::vector<StreamSpec> specs = {Header(DKIM_CANON_SIMPLE, names), Header(DKIM_CANON_RELAXED, names),
                                         Body(DKIM_CANON_SIMPLE), Body(DKIM_CANON_RELAXED),
                                         Body(DKIM_CANON_RELAXED, 1000)};
  const RunResult whole = Canonicalise(message, specs);
  ASSERT_EQ(whole.rc, DKIM_OK);
  // Small pieces split CR from LF, runs of blanks and folded fields at every offset. The message
  // is about 2,600 bytes, so larger pieces feed it whole.
  for (size_t piece = 1; piece <= 4096; ++piece) {
    // Capture is off here: the digests are enough for the comparison, and no canonical text is
    // gathered on thousands of runs.
    const RunResult r = Canonicalise(message, specs, piece, false);
    ASSERT_EQ(r.rc, DKIM_OK) << "piece " << piece;
    for (size_t s = 0; s < specs.size(); ++s)
      ASSERT_EQ(Hex(r.streams[s].digest), Hex(whole.streams[s].digest)) << "piece " << piece << " stream " << s;
  }
}

// Signing handles may hash bare CR and bare LF as line ends.
TEST(DkimCanon, FixCrlfWhenSigning) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {{"a\nb\n", "a\r\nb\r\n"}, {"a\rb\r", "a\r\nb\r\n"}, {"a\r\n\n\n", "a\r\n"}};
  for (const auto& c : cases) {
    // One byte at a time forces the decision on a CR to wait for the next chunk; 0 stands for the
    // whole message in one call.
    for (size_t piece : {size_t{1}, size_t{0}}) {
      CanonRun run(DKIM_LIBFLAGS_FIXCRLF);
      ASSERT_TRUE(run.ok());
      // Set before the streams are added and started. Without signing mode and the library flag,
      // bare CR and LF are ordinary bytes, as the body cases above expect.
      run.handle()->dkim_flags |= DKIM_MODE_SIGN_FLAG;  // as a signing handle
      ASSERT_EQ(run.Add({Body(DKIM_CANON_SIMPLE)}, true), DKIM_OK);
      const std::string msg = "A: x\r\n\r\n" + c.body;
      for (size_t at = 0; at < msg.size(); at += piece == 0 ? msg.size() : piece)
        ASSERT_EQ(dkim_chunk(run.handle(), reinterpret_cast<const unsigned char*>(msg.data()) + at,
                             static_cast<unsigned>(piece == 0 ? msg.size() : 1)),
                  DKIM_OK);
      ASSERT_EQ(dkim_chunk(run.handle(), nullptr, 0), DKIM_OK);
      // Ends the body streams only, where CanonRun::Feed would go on to dkim_eom. In the third
      // case the bare LFs become empty lines and are dropped as trailing, leaving "a\r\n".
      ASSERT_EQ(dkim_canon_closebody(run.handle()), DKIM_OK);
      EXPECT_EQ(Hex(run.Results().streams[0].canonical), Hex(c.want)) << Hex(c.body) << " piece " << piece;
    }
  }
}

}  // namespace
