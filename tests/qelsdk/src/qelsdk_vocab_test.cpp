// Feature, tag, attribute and trust-class names and their conversions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"

namespace {

// Checks that the converters between numbers and names agree in both directions, and that a
// four-byte trust class survives the trip to text and back. Loops over whole number ranges show
// that the two directions match, but they would still pass if both shifted together, so separate
// tables pin individual numbers to fixed names. The trust-class parser is also compared with the C
// library's sscanf. The tests share no state and can run in any order; str_or_null only makes a
// null result printable in failure messages.
const char *str_or_null(const char *s) { return s ? s : "(null)"; }

TEST(VocabTest, EveryNumberRoundTripsThroughItsUniqueName) {
  // A name used twice could not lead back to both of its numbers; insert().second is false when
  // the name is already in the set.
  std::set<std::string> seen;
  for (int f = 1; f <= QELSDK_FEATURE_MAX; ++f) {
    const char *name = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(f));
    ASSERT_NE(name, nullptr) << "feature " << f;
    EXPECT_TRUE(seen.insert(name).second) << "duplicate feature name " << name;
    EXPECT_EQ(qelsdk_string_to_feature(name), f) << name;
  }
  // Names need to be unique only within their own kind, so a tag may share its name with a
  // feature.
  seen.clear();
  // Tags start at -1 (NOTAG), hence the signed counter. An unknown name also gives -1, so the way
  // back proves nothing for NOTAG itself.
  for (int t = QELSDK_TAG_NOTAG; t <= QELSDK_TAG_OTHER; ++t) {
    const char *name = qelsdk_tag_to_string(static_cast<QELSDK_TAG>(t));
    ASSERT_NE(name, nullptr) << "tag " << t;
    EXPECT_TRUE(seen.insert(name).second) << "duplicate tag name " << name;
    EXPECT_EQ(qelsdk_string_to_tag(name), t) << name;
  }
  // No set is needed here: two attributes with one name could not both come back as their own
  // number.
  for (int a = QELSDK_TAG_ATTR_INV; a <= QELSDK_TAG_ATTR_OTHER; ++a) {
    const char *name = qelsdk_html_token_to_string(static_cast<QELSDK_TAG_ATTR>(a));
    ASSERT_NE(name, nullptr) << "attribute " << a;
    EXPECT_EQ(qelsdk_string_to_html_token(name), a) << name;
  }
}

TEST(VocabTest, TokenConstantsMatchFeatureNumbers) {
  // Constants whose names differ from their features, and a sample of others.
  const struct {
    int token;
    const char *name;
  } cases[] = {
      {THEURL, "URL"},         {THEMAIL, "EMAIL"},     {THEURLREL, "RELPATH"},   {THERROR, "ERROR"},
      {THERULE, "RULE"},       {THERAW, "RAW"},        {THEIP6, "IP6"},          {THEHREPLYTOUSER, "HREPLYTOUSER"},
      {THEXSENDEREMAIL, "XSENDEREMAIL"}, {THEINVFROMEMAIL, "INVFROMEMAIL"}, {THELATEST, "INVFROMEMAIL"},
  };
  for (const auto &c : cases) {
    // Token constants are feature numbers shifted by a fixed offset, so subtracting it gives the
    // index of the name. THELATEST must stay equal to the last feature's token and so yields the
    // same name as THEINVFROMEMAIL.
    const char *got = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(c.token - QELSDK_FEATURE_TYPE_OFFSET));
    EXPECT_STREQ(got, c.name) << "token " << c.token << ": got " << str_or_null(got) << ", want " << c.name;
  }
  // Both names stand for 3000, so a switch cannot have a case for each.
  EXPECT_EQ(THEOB, THEOF);
  EXPECT_EQ(THEOF, 3000);
  EXPECT_EQ(THEENVFIELDEND, 3047);
  EXPECT_EQ(THEMESSAGEID, 258);
  EXPECT_EQ(NOOP, 290);
}

// QELSDK_FEATURE_OF names feature numbers at compile time; the attachment
// types keep the numbers hosts receive.
TEST(VocabTest, FeatureNumbersAndAttachmentTypes) {
  // These fail the build, not the run, when a feature is renumbered; the RAW check below ties the
  // same macro to the run-time name table.
  static_assert(QELSDK_FEATURE_OF(THERULE) == 88, "RULE");
  static_assert(QELSDK_FEATURE_OF(THESUMMARY) == 97, "SUMMARY");
  static_assert(QELSDK_FEATURE_OF(THEPHRASEID) == 100, "PHRASEID");
  static_assert(QELSDK_FEATURE_OF(THEFROMEMAIL) == 87, "FROMEMAIL");
  EXPECT_STREQ(qelsdk_feature_to_string(
                   static_cast<QELSDK_FEATURE_TYPE>(QELSDK_FEATURE_OF(THERAW))),
               "RAW");
  // LAST_ATTACH repeats the highest number, 27, so a type added after MULTIPART_ATTACH has to move
  // it as well.
  const struct {
    int type, want;
  } types[] = {{UND_ATTACH, 0},      {MESSAGE_ATTACH, 1},    {UNK_ATTACH, 2},
               {HTML_ATTACH, 3},     {TEXT_PLAIN_ATTACH, 5}, {DISPOS_NOTIF_ATTACH, 8},
               {OCTET_ATTACH, 11},   {ZIP_ATTACH, 18},       {IMG_ATTACH, 25},
               {POSTCRIPT_ATTACH, 26}, {MULTIPART_ATTACH, 27}, {LAST_ATTACH, 27}};
  for (const auto &t : types) EXPECT_EQ(t.type, t.want);
  // Times of statistics files: unsigned 32-bit seconds since 2000-01-01 UTC.
  static_assert(sizeof(qelsdk_time) == 4 && static_cast<qelsdk_time>(-1) > 0, "u32");
  // 30 years of 365 days plus 7 leap days make 10957 days; times 86400 that is 946684800.
  static_assert(QELSDK_TIME_OFFSET == 946684800u, "2000-01-01 00:00:00 UTC");
}

TEST(VocabTest, NumberToNameEdges) {
  // The converters run while this table is built, so each returned pointer must still hold its own
  // name after the later calls. The null cases sit just outside the valid ranges: 1 to 205 for
  // features, -1 to 102 for tags, 103 to 119 for attributes.
  const struct {
    const char *got;
    const char *want;
  } cases[] = {
      {qelsdk_feature_to_string(0), nullptr},
      {qelsdk_feature_to_string(206), nullptr},
      {qelsdk_feature_to_string(255), nullptr},
      {qelsdk_feature_to_string(106), "RAW"},
      {qelsdk_feature_to_string(5), "IP"},
      {qelsdk_feature_to_string(98), "ERROR"},
      {qelsdk_tag_to_string(static_cast<QELSDK_TAG>(-2)), nullptr},
      {qelsdk_tag_to_string(static_cast<QELSDK_TAG>(103)), nullptr},
      {qelsdk_tag_to_string(QELSDK_TAG_NOTAG), "NOTAG"},
      {qelsdk_tag_to_string(QELSDK_TAG_XMP), "XMP"},
      {qelsdk_html_token_to_string(static_cast<QELSDK_TAG_ATTR>(102)), nullptr},
      {qelsdk_html_token_to_string(static_cast<QELSDK_TAG_ATTR>(120)), nullptr},
      {qelsdk_html_token_to_string(QELSDK_TAG_ATTR_HREF), "HREF"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto &c = cases[i];
    if (c.want == nullptr)
      EXPECT_EQ(c.got, nullptr) << "case " << i << ": got " << str_or_null(c.got) << ", want null";
    else
      EXPECT_STREQ(c.got, c.want) << "case " << i;
  }
}

TEST(VocabTest, NameToNumberIsExactAndCaseSensitive) {
  // A miss gives 0, which is no feature's number. A prefix ("UR") or a trailing blank ("URL ") is
  // a miss too.
  const struct {
    const char *name;
    int want;
  } features[] = {{"url", 0}, {"URL", 1}, {"HREPLYTOUSER", 155}, {"EMAIL", 3}, {"MAIL", 0},
                  {"URL ", 0}, {"UR", 0},  {"", 0},               {"INVFROMEMAIL", 205}};
  for (const auto &c : features)
    EXPECT_EQ(qelsdk_string_to_feature(c.name), c.want) << "\"" << c.name << "\"";

  // A miss gives -1, the same as NOTAG, so a caller cannot tell the two apart.
  const struct {
    const char *name;
    int want;
  } tags[] = {{"OTHER", 102}, {"NOTAG", -1}, {"H1", -1}, {"a", -1}, {"A", 1}, {"COMMENT", 0}};
  for (const auto &c : tags) EXPECT_EQ(qelsdk_string_to_tag(c.name), c.want) << "\"" << c.name << "\"";

  // A miss gives 103, the number of INV, not 0 or -1 as for the other kinds.
  const struct {
    const char *name;
    int want;
  } attrs[] = {{"OTHER", 119}, {"href", 103}, {"HREF", 113}, {"INV", 103}, {"SRC", 117}};
  for (const auto &c : attrs) EXPECT_EQ(qelsdk_string_to_html_token(c.name), c.want) << "\"" << c.name << "\"";
}

TEST(VocabTest, TrustClassToText) {
  // The first byte is written as its name if it has one, otherwise as two upper-case hex digits
  // like the other three. With a size of 5, "HAM," takes four bytes and the terminator the fifth.
  const struct {
    QELSDK_MSG_TRUST_CLASS tc;
    int size;
    const char *want;
  } cases[] = {
      {{2, 0x10, 0x7F, 0x81}, 64, "SPAM,10,7F,81"},
      {{6, 0, 0, 0}, 64, "06,00,00,00"},
      {{255, 1, 2, 3}, 64, "HIT,01,02,03"},
      {{0xAB, 0, 0, 0}, 64, "AB,00,00,00"},
      {{4, 0xFF, 0, 1}, 64, "SKIPTOKEN,FF,00,01"},
      {{1, 0, 0, 0}, 5, "HAM,"},  // cut and terminated; not an error
      {{1, 0, 0, 0}, 1, ""},
  };
  for (const auto &c : cases) {
    char buf[80];
    // The fill makes a write at buf[size] visible; the buffer is longer than the largest size, 64,
    // so that index is valid.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(qelsdk_trust_class_to_string(&c.tc, buf, c.size), 0);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the room for " << c.want;
  }
  char buf[8];
  QELSDK_MSG_TRUST_CLASS tc{1, 0, 0, 0};
  // A null argument or no room at all is an error, unlike text that is merely cut.
  EXPECT_EQ(qelsdk_trust_class_to_string(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(qelsdk_trust_class_to_string(&tc, nullptr, 8), -1);
  EXPECT_EQ(qelsdk_trust_class_to_string(&tc, buf, 0), -1);
}

TEST(VocabTest, TextToTrustClass) {
  // A first field that is no known name is read as hex, and one that is not hex either becomes 6.
  // Numbers keep their low eight bits: "123" gives 0x23 and "101" gives 1.
  const struct {
    const char *text;
    int ret;
    QELSDK_MSG_TRUST_CLASS want;
  } cases[] = {
      {"BOUNCE,1,2,3", 0, {8, 1, 2, 3}},
      {"1a,0,0,0", 0, {26, 0, 0, 0}},
      {"xyz,0,0,0", 0, {6, 0, 0, 0}},
      {"FF,0,0,0", 0, {255, 0, 0, 0}},
      {"123,0,0,0", 0, {0x23, 0, 0, 0}},
      {"SPAM,101,2,3", 0, {2, 1, 2, 3}},
      {"HIT,0x10, 7f,ff trailing", 0, {255, 0x10, 0x7F, 0xFF}},
      {"UNK,0,0,0", 0, {0, 0, 0, 0}},
      {"spam,0,0,0", 0, {6, 0, 0, 0}},  // names are case-sensitive
      {"SPAM,1,2", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
      {",1,2,3", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"SPAM", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"SPAM,1,,3", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"SPAM,g,2,3", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const auto &c : cases) {
    // The rows that expect -1 also expect 0xEE in all four bytes, which proves that a failed parse
    // leaves the output untouched.
    QELSDK_MSG_TRUST_CLASS got{0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(qelsdk_string_to_trust_class(c.text, &got), c.ret) << c.text;
    // The unary plus promotes each byte to int, so the message shows numbers and not raw
    // characters.
    EXPECT_EQ(std::memcmp(&got, &c.want, 4), 0)
        << c.text << ": got {" << +got.trust << "," << +got.classId << "," << +got.probability << ","
        << +got.reserved << "}, want {" << +c.want.trust << "," << +c.want.classId << "," << +c.want.probability
        << "," << +c.want.reserved << "}";
  }
}

// The three numbers follow scanf "%x" rules: glibc's sscanf is the peer.
// Only values below 2^32 are used, where every platform's "%x" agrees.
TEST(VocabTest, TrustClassNumbersMatchSscanf) {
  // "%x" skips blanks before a number, but the literal comma does not, so ", 1" parses while "1
  // ,2" fails.
  const char *tails[] = {
      ",1,2,3",       ",0x,1,2",      ",0X1F,0x,ab",  ", 1,\t-2,+3",   ",-0x10,1,2",
      ",1 ,2,3",      ",0xg,1,2",     ",x1,2,3",      ",1,2,3junk",    ",ffffffff,1,2",
      ",1ffffff0,2,3", ",+,1,2",      ",-,1,2",       ",0x0x1,2,3",    ",00000000012,3,4",
      ",1,2,",        ",1,2, ",       ",1,2,-",       ",\n7,8,9",      ",1,,2,3",
  };
  for (const char *tail : tails) {
    unsigned a = 0, b = 0, c = 0;
    // The count covers conversions only, so junk after the third number still gives 3.
    const bool want_ok = std::sscanf(tail, ",%x,%x,%x", &a, &b, &c) == 3;
    const std::string text = std::string("HAM") + tail;
    QELSDK_MSG_TRUST_CLASS got{0xEE, 0xEE, 0xEE, 0xEE};
    const int rc = qelsdk_string_to_trust_class(text.c_str(), &got);
    EXPECT_EQ(rc, want_ok ? 0 : -1) << text;
    if (want_ok && rc == 0) {
      // sscanf fills a whole unsigned while the struct keeps a byte: 1ffffff0 becomes F0, and -2
      // wraps to fffffffe and becomes FE.
      EXPECT_EQ(got.classId, a & 0xFF) << text;
      EXPECT_EQ(got.probability, b & 0xFF) << text;
      EXPECT_EQ(got.reserved, c & 0xFF) << text;
    }
  }
}

TEST(VocabTest, TrustClassNameLengthCapAndRoundTrip) {
  QELSDK_MSG_TRUST_CLASS got{};
  // 2047 characters is the longest name accepted; being unknown, it parses as MSG_INV and is no
  // error.
  std::string name(2047, 'z');
  EXPECT_EQ(qelsdk_string_to_trust_class((name + ",1,2,3").c_str(), &got), 0);
  EXPECT_EQ(got.trust, MSG_INV);
  name += 'z';  // 2048: one past the cap
  EXPECT_EQ(qelsdk_string_to_trust_class((name + ",1,2,3").c_str(), &got), -1);
  EXPECT_EQ(qelsdk_string_to_trust_class(nullptr, &got), -1);

  // Every trust value with varied bytes parses back to the same four bytes.
  for (int t = 0; t < 256; ++t) {
    // The casts wrap modulo 256 and give each field a different pattern. For t = 2 the bytes are
    // 2, 0x0E, 0xFD and 0x58, written as "SPAM,0E,FD,58".
    const QELSDK_MSG_TRUST_CLASS tc{static_cast<unsigned char>(t), static_cast<unsigned char>(t * 7),
                                    static_cast<unsigned char>(255 - t), static_cast<unsigned char>(t ^ 0x5A)};
    // This must hold the longest text: a cut one also returns 0 and would only show up in the
    // parse below.
    char buf[32];
    ASSERT_EQ(qelsdk_trust_class_to_string(&tc, buf, sizeof buf), 0);
    QELSDK_MSG_TRUST_CLASS back{};
    ASSERT_EQ(qelsdk_string_to_trust_class(buf, &back), 0) << buf;
    EXPECT_EQ(std::memcmp(&tc, &back, 4), 0) << buf;
  }
}

}  // namespace
