// OLUtils digest helpers, the one-byte scramble and framed rule texts.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLLog;
using Orlinde::OLUtils;

// Independent reference for the MD5 helpers. EVP_Digest sets n to the digest's real length, 16
// bytes for MD5, so only that part of the larger buffer is turned into hex.
std::string OpensslHex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return orlinde_test::Hex(d, n);
}

// XOR with a fixed mask undoes itself, so this both scrambles a plain text and restores a
// scrambled one.
std::string Scrambled(std::string s) {
  for (char& c : s) c = static_cast<char>(c ^ OLUtils::kScrambleMask);
  return s;
}

TEST(OLUtilsDigest, DigestForms) {
  // The explicit length 14 keeps the bytes after the NUL, which a C-string constructor would cut
  // off.
  const std::string data("bin\0ary \xFF data", 14);
  const std::string want = OpensslHex(data);
  EXPECT_EQ(OLUtils::getMD5(data), want);
  EXPECT_EQ(OLUtils::getMD5(data.data(), data.size()), want);
  unsigned char raw[16];
  OLUtils::getMD5Binary(data, raw);
  std::string rawHex;
  // The result reaches 32 characters only if itohex pads small bytes to two digits.
  for (unsigned char b : raw) rawHex += OLUtils::itohex(b);
  EXPECT_EQ(rawHex, want);
}

// The two digests of one pass are those of the two prefixes on their own,
// whichever side of a 64-byte block boundary either prefix ends.
TEST(OLUtilsDigest, DigestsOfTwoPrefixes) {
  std::string data(20100, '\0');
  // The pattern repeats after 251 bytes, which does not line up with 64-byte blocks, so a block
  // skipped or hashed twice changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  const struct {
    // MD5 padding needs at least 9 bytes: 55 bytes still fit one block, 56 spill into a second,
    // and 119 and 120 do the same one block later. The short length never exceeds the long one.
    size_t shortLength, longLength;
  } cases[] = {{0, 0}, {0, 5}, {5, 5}, {55, 56}, {56, 64}, {63, 64}, {64, 65},
               {64, 200}, {119, 120}, {5000, 5000}, {5000, 20000}, {4999, 20001}};
  for (const auto& c : cases) {
    std::string shortDigest = "stale", longDigest = "stale";
    OLUtils::getMD5OfPrefixes(data.data(), c.shortLength, c.longLength, shortDigest, longDigest);
    EXPECT_EQ(shortDigest, OpensslHex(data.substr(0, c.shortLength))) << c.shortLength;
    EXPECT_EQ(longDigest, OpensslHex(data.substr(0, c.longLength))) << c.longLength;
  }
}

TEST(OLUtilsDigest, ReadMd5File) {
  orlinde_test::TempDir dir("olutils_md5");
  const std::string path = dir.file("md5s");
  // Fields are trimmed and those after the second are ignored. "b.bin" has no second field and is
  // skipped, as are blank lines. The later a.bin line replaces 0123 with 4567.
  const std::string content =
      "a.bin, 0123\nb.bin\n\r\n  c.bin ,  abcd , extra\r\na.bin,4567 \n,empty-key\n";
  ASSERT_TRUE(orlinde_test::WriteFile(path, content));
  std::map<std::string, std::string> m = {{"stale", "x"}};
  EXPECT_TRUE(OLUtils::readMd5File(path, m));
  const std::map<std::string, std::string> want = {
      {"a.bin", "4567"}, {"c.bin", "abcd"}};  // ",empty-key" has one field left
  EXPECT_EQ(m, want);

  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  ASSERT_TRUE(OLUtils::stringToFile("a.bin, 0123\nb.bin", path, false) > 0);
  // The map still holds the first file's entries, so c.bin must disappear here. The last line now
  // ends without a newline.
  EXPECT_TRUE(OLUtils::readMd5File(path, m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a.bin", "0123"}}));
  unlink(path.c_str());
  // A file that cannot be read also empties the map, so a caller does not keep old digests after a
  // failure.
  m = {{"stale", "x"}};
  EXPECT_FALSE(OLUtils::readMd5File(path, m));
  EXPECT_TRUE(m.empty());
}

TEST(OLUtilsDigest, Doxor) {
  const std::string text("rule text\0\xFF", 11);
  std::string s = text;
  EXPECT_TRUE(OLUtils::doxor(s));
  EXPECT_EQ(s, Scrambled(text));
  EXPECT_NE(s, text);
  EXPECT_TRUE(OLUtils::doxor(s.data(), s.size()));
  EXPECT_EQ(s, text);

  // The buffer is one byte longer than the 11-byte text, which leaves a '#' at the end to reveal a
  // write past it.
  char buf[12];
  std::memset(buf, '#', sizeof buf);
  EXPECT_TRUE(OLUtils::doxor(text, buf, text.size()));
  EXPECT_EQ(std::string(buf, text.size()), Scrambled(text));
  EXPECT_EQ(buf[text.size()], '#');  // no terminator written
  std::memset(buf, '#', sizeof buf);
  // With room for one byte too few the call is refused before anything is written, rather than
  // storing a partial text.
  EXPECT_FALSE(OLUtils::doxor(text, buf, text.size() - 1));
  EXPECT_EQ(buf[0], '#');
  EXPECT_TRUE(OLUtils::doxor(std::string(), buf, 0));

  // Applying decodexor twice must return each of the 256 byte values, and its int result must stay
  // in byte range.
  for (int b = 0; b < 256; ++b) {
    const int once = OLUtils::decodexor(static_cast<unsigned char>(b));
    ASSERT_GE(once, 0);
    ASSERT_LE(once, 255);
    ASSERT_EQ(OLUtils::decodexor(static_cast<unsigned char>(once)), b);
  }
}

class ValidateStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    log_.setFilename(dir_, "log.txt");
    log_.verbosity = 6;
  }
  // A missing log file reads as empty text, so comparing with "" holds both when no log was made
  // and when it is empty.
  std::string LogText() {
    std::string s;
    OLUtils::fileToString(s, dir_ + "/log.txt");
    return s;
  }
  orlinde_test::TempDir tmp_{"olutils_log"};
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  const std::string dir_ = tmp_.path();
  OLLog log_;
};

TEST_F(ValidateStringTest, FramedTexts) {
  const std::string body = "rule one\r\nrule END two\r\n";
  const std::string digest = OpensslHex(body);
  std::string upper = digest;
  OLUtils::upperstring(upper);
  // With strip the text ends as the plain body even when the digest is wrong; without it the
  // scrambled input must come back unchanged and `after` is not used. Spaces before the stored
  // digest are skipped, and its letters must be lower case. The digested range starts at offset 7,
  // the length of "BEGIN\r\n": in "xBEGIN\r\n" that is the "\n", so the digest of "\n" + body
  // passes there.
  const struct {
    std::string plain;
    bool strip, ok;
    std::string after;  // the text afterwards, unscrambled
  } kCases[] = {
      {"BEGIN\r\n" + body + "END\r\n" + digest + "\r\n", true, true, body},
      {"BEGIN\r\n" + body + "END\r\n" + digest + "\r\n", false, true, ""},
      {"BEGIN\r\n" + body + "END\r\n  " + digest, true, true, body},
      {"BEGIN\r\n" + body + "END\r\n" + upper + "\r\n", true, false, body},
      {"BEGIN\r\n" + body + "END\r\n" + upper + "\r\n", false, false, ""},
      {"BEGIN\r\n" + body + "X" + "END\r\n" + digest, true, false, body + "X"},
      {"BEGIN\r\nEND\r\n" + OpensslHex(""), true, true, ""},
      // The digest runs from just after a leading "BEGIN\r\n": bytes before
      // the marker make the check fail; strip still leaves the body.
      {"xBEGIN\r\n" + body + "END\r\n" + digest, true, false, body},
      {"xBEGIN\r\n" + body + "END\r\n" + OpensslHex("\n" + body), false, true, ""},
  };
  for (const auto& c : kCases) {
    const std::string input = Scrambled(c.plain);
    std::string text = input;
    EXPECT_EQ(OLUtils::validateString(text, c.strip, log_), c.ok) << c.plain;
    if (c.strip) {
      EXPECT_EQ(text, c.after) << c.plain;
    } else {
      EXPECT_EQ(text, input) << "not restored: " << c.plain;
    }
  }
  // The log line shows the stored checksum first and the newly computed one second; this looks for
  // a case where both agree.
  EXPECT_NE(LogText().find(" checksum: " + digest + ":: newsum: " + digest + "::\n"),
            std::string::npos)
      << LogText();
}

TEST_F(ValidateStringTest, MissingOrMisplacedMarkers) {
  // Covers no marker, either one alone, both in the wrong order, and an empty text.
  for (const std::string& plain : {std::string("no markers at all"), std::string("BEGIN\r\nbody only"),
                                  std::string("body END\r\nabc"), std::string("END\r\nBEGIN\r\nx"),
                                  std::string("")}) {
    std::string text = Scrambled(plain);
    EXPECT_FALSE(OLUtils::validateString(text, true, log_)) << plain;
    // Unlike a call without strip, this failure does not scramble the text again, so the caller is
    // left with plain text.
    EXPECT_EQ(text, plain) << "left unscrambled";
  }
  // No digest is compared when a marker is missing or misplaced, so no checksum line is logged.
  EXPECT_EQ(LogText(), "");
}

}  // namespace
