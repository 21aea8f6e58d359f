// The five field types of packed lexeme records: packed forms against
// literal bytes, text forms both ways, refusals, every truncation of packed
// input, and the size prefix.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "lexpack.h"
#include "lexpack_internal.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::Unhex;

// Exercises the field codecs of packed lexeme records by direct calls and through the
// LEXPK_FIELD_INFO table, lexpk_parse and lexpk_print, which take a field id. Packed forms are
// compared with literal bytes, while text forms are compared with the host's memory image of the
// field structs. The calls share one protocol: a call with too little room answers LEX_NOMEM and
// still reports the size needed, and a second call with that size succeeds. Pack wraps this pair
// of calls for the tests that want packed bytes, and Sdk supplies struct values for them.
std::string Pack(int fid, const void* field, uint32_t size, int* rc) {
  uint32_t need = 0, read = 0;
  *rc = LEXPK_FIELD_INFO[fid].pack(nullptr, 0, &need, field, size, &read);
  // LEX_NOMEM is the good outcome here, since a buffer of size 0 cannot hold a field. Another code
  // means that the field was refused, and the caller then gets an empty string with that code in
  // rc.
  if (*rc != LEX_NOMEM) return {};
  std::string out(need, '\0');
  *rc = LEXPK_FIELD_INFO[fid].pack(out.data(), need, &need, field, size, &read);
  // The input has to be consumed whole, so a packer that stopped early fails here even if its
  // bytes look right. rc now holds the result of the second call, and callers check it.
  EXPECT_EQ(read, size);
  return out;
}

// Starts from a zeroed struct because tests compare its memory image through Hex. The casts let a
// score of 128 through to the packer unchanged but would cut a type of 256 to 0, so values above a
// byte are tested through text instead.
lexpkf_sdk_t Sdk(unsigned type, unsigned score, unsigned rule, unsigned cs) {
  lexpkf_sdk_t f{};
  f.type = static_cast<unsigned char>(type);
  f.score = static_cast<unsigned char>(score);
  f.rule_id = static_cast<uint16_t>(rule);
  f.case_sens = static_cast<unsigned char>(cs);
  return f;
}

TEST(LexpackSize32, ShortestFormAndBoundaries) {
  // Values sit on both sides of each change of length. The top two bits of the first byte count
  // the bytes that follow and the rest is the value, high byte first: 63 fits six bits and gives
  // 3f, while 64 becomes 0040 with the count 1 set in front, 4040. The limits are 6, 14, 22 and 30
  // bits.
  struct Case {
    uint32_t value;
    const char* hex;
  } cases[] = {{0, "00"},           {63, "3f"},         {64, "4040"},
               {0x3fff, "7fff"},    {0x4000, "804000"}, {0x3fffff, "bfffff"},
               {0x400000, "c0400000"}, {0x3fffffff, "ffffffff"}};
  for (const Case& c : cases) {
    unsigned char buf[4];
    const uint32_t n = pack_size32(buf, sizeof buf, c.value);
    EXPECT_EQ(Hex(buf, n), c.hex) << c.value;
    uint32_t back = 0;
    EXPECT_EQ(unpack_size32(buf, n, &back), n);
    EXPECT_EQ(back, c.value);
    // Every truncation of the prefix is refused.
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(unpack_size32(buf, k, &back), 0u) << c.value;
  }
  // A return of 0 can stand for failure because even the value 0 takes one byte. 0x40000000 needs
  // a 31st bit, and 64 needs two bytes where one is given.
  unsigned char buf[4];
  EXPECT_EQ(pack_size32(buf, sizeof buf, 0x40000000u), 0u);
  EXPECT_EQ(pack_size32(buf, 1, 64), 0u);
}

TEST(LexpackRaw, PackPrefixesAndRoundTrip) {
  // The sizes take prefixes of one, one, two and three bytes, so the packed lengths are 2, 64, 66
  // and 16387.
  for (uint32_t size : {1u, 63u, 64u, 0x4000u}) {
    std::string field(size, '\x5a');
    int rc = 0;
    const std::string packed = Pack(LEXPK_RAW, field.data(), size, &rc);
    ASSERT_EQ(rc, LEX_OK);
    const uint32_t prefix = pack_size32_len(size);
    EXPECT_EQ(packed.size(), prefix + size);
    std::string back(size, '\0');
    uint32_t written = 0, read = 0;
    // The output has exactly the size of the field, so unpacking has to work with no byte to
    // spare, and read has to cover the prefix as well as the contents.
    EXPECT_EQ(lexpkf_raw_unpack(back.data(), size, &written, packed.data(),
                                static_cast<uint32_t>(packed.size()), &read),
              LEX_OK);
    EXPECT_EQ(back, field);
    EXPECT_EQ(read, packed.size());
    // Truncated packed bytes never read past what they are given.
    for (size_t k = 0; k < packed.size(); ++k)
      EXPECT_EQ(lexpkf_raw_unpack(back.data(), size, &written, packed.data(),
                                  static_cast<uint32_t>(k), &read),
                LEX_BADPAR)
          << size << " cut at " << k;
  }
  int one_rc = 0;
  EXPECT_EQ(Hex(Pack(LEXPK_RAW, "\x01", 1, &one_rc)), "0101");
  uint32_t w = 0, r = 0;
  // An empty RAW field is refused although the prefix could express the size 0.
  EXPECT_EQ(lexpkf_raw_pack(nullptr, 0, &w, "x", 0, &r), LEX_BADPAR);
  // One more than the prefix can express. The source is a two-byte literal, so this call and the
  // next are valid only as long as the packer settles the size without reading the field.
  EXPECT_EQ(lexpkf_raw_pack(nullptr, 0, &w, "x", 0x40000000u, &r), LEX_BADPAR);
  // 0x3fffffff bytes measure to a 4-byte prefix starting with ff.
  EXPECT_EQ(lexpkf_raw_pack(nullptr, 0, &w, "x", 0x3fffffffu, &r), LEX_NOMEM);
  EXPECT_EQ(w, 0x3fffffffu + 4);
}

// The get call hands out a pointer and a size instead of copying, so the result is usable only
// while the packed bytes exist.
TEST(LexpackRaw, GetPointsIntoThePackedBytes) {
  const std::string packed = Unhex("03aabbcc");
  const void* p = nullptr;
  uint32_t size = 0, read = 0;
  ASSERT_EQ(lexpkf_raw_get(&p, &size, packed.data(), 4, &read), LEX_OK);
  // One byte in, just after the prefix 03.
  EXPECT_EQ(p, packed.data() + 1);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(read, 4u);
  // The prefix still announces three bytes but two are left. The pointer is cleared on refusal, so
  // the address from the successful call above cannot be taken for a result.
  EXPECT_EQ(lexpkf_raw_get(&p, &size, packed.data(), 3, &read), LEX_BADPAR);
  EXPECT_EQ(p, nullptr);
}

// One row of the parse table. The hex text can belong to a std::string outside the row, as with
// sdk_hex, so that string has to outlive the table.
struct ParseCase {
  const char* name;
  int fid;
  const char* text;
  int rc;
  const char* hex;  // the in-memory bytes on success
  uint32_t read;    // bytes consumed on success
};

TEST(LexpackText, ParseTable) {
  // In-memory forms are host order; the SDK and NCLASS expectations are
  // built below rather than written as bytes.
  const lexpkf_sdk_t sdk = Sdk(2, 100, 4660, 1);
  const std::string sdk_hex = Hex(&sdk, sizeof sdk);
  // In text an entry is one number, the class id shifted left by eight bits plus the weight:
  // 0x0501 is id 5 with weight 1, and 0x12c02 is id 300 (0x12c) with weight 2.
  lexpkf_nclass_t nc[2] = {{5, 1, 0}, {300, 2, 0}};
  const std::string nc_hex = Hex(nc, sizeof nc);
  // In the accepted rows the read count equals the length of the text, trailing blanks and line
  // end included. The types differ in how a text may end: SDK needs a blank or line end after its
  // last number, while BOUNCE and LANG accept the end of the text. RAW takes digits in pairs, and
  // a lone last digit becomes a byte of its own, so abc gives ab 0c.
  const ParseCase cases[] = {
      {"raw separators", LEXPK_RAW, "0a,ff 1", LEX_OK, "0aff01", 7},
      {"raw digits run on", LEXPK_RAW, "abc", LEX_OK, "ab0c", 3},
      {"raw 0x alone", LEXPK_RAW, "0x", LEX_OK, "00", 2},
      {"raw prefix per byte", LEXPK_RAW, "0x1,0XfF", LEX_OK, "01ff", 8},
      {"raw separators only", LEXPK_RAW, " ,\r\n", LEX_OK, "", 4},
      {"raw bad char", LEXPK_RAW, "0g", LEX_BADPAR, "", 0},
      {"raw colon after digit", LEXPK_RAW, "1:", LEX_BADPAR, "", 0},
      {"sdk with newline", LEXPK_SDK, "2,100,4660,1\n", LEX_OK, sdk_hex.c_str(), 13},
      {"sdk blanks and hex", LEXPK_SDK, " , 2 , 100 ,0x1234, 1 \t", LEX_OK, sdk_hex.c_str(), 23},
      {"sdk case at end", LEXPK_SDK, "2,100,4660,1", LEX_BADPAR, "", 0},
      {"sdk case then char", LEXPK_SDK, "2,100,4660,1x ", LEX_BADPAR, "", 0},
      {"sdk type 256", LEXPK_SDK, "256,1,1,1\n", LEX_BADPAR, "", 0},
      {"sdk score 128", LEXPK_SDK, "2,128,1,1\n", LEX_BADPAR, "", 0},
      {"sdk rule 65536", LEXPK_SDK, "2,1,65536,1\n", LEX_BADPAR, "", 0},
      {"sdk missing comma", LEXPK_SDK, "2 100,1,1\n", LEX_BADPAR, "", 0},
      {"bounce hex", LEXPK_BOUNCE, " , 0x1f\n", LEX_OK, "1f", 8},
      {"bounce octal", LEXPK_BOUNCE, "010", LEX_OK, "08", 3},
      {"bounce 256", LEXPK_BOUNCE, "256", LEX_BADPAR, "", 0},
      {"bounce trailing junk", LEXPK_BOUNCE, "7x", LEX_BADPAR, "", 0},
      {"nclass two", LEXPK_NCLASS, "0x0501,0x12c02\n", LEX_OK, nc_hex.c_str(), 15},
      {"nclass above max", LEXPK_NCLASS, "0x1000000", LEX_BADPAR, "", 0},
      {"nclass blank then newline", LEXPK_NCLASS, "0x0501 \n", LEX_BADPAR, "", 0},
      {"nclass comma then newline", LEXPK_NCLASS, "0x0501,\n", LEX_BADPAR, "", 0},
      {"nclass colon", LEXPK_NCLASS, "0x05:01", LEX_BADPAR, "", 0},
      {"lang two", LEXPK_LANG, "0x05,0x0164", LEX_OK, "00050164", 11},
      {"lang above max", LEXPK_LANG, "0x10000", LEX_BADPAR, "", 0},
      {"lang only blanks", LEXPK_LANG, "  ", LEX_BADPAR, "", 0},
  };
  for (const ParseCase& c : cases) {
    // Larger than any expected image, so lack of room cannot be the reason for a refusal.
    std::vector<unsigned char> out(64);
    uint32_t written = 0, read = 0;
    const int rc = lexpk_parse(c.fid, out.data(), 64, &written, c.text,
                               static_cast<uint32_t>(std::strlen(c.text)), &read);
    EXPECT_EQ(rc, c.rc) << c.name;
    // Sizes and bytes are compared only when success was both expected and reached; otherwise the
    // mismatch of codes above is the one failure shown.
    if (rc == LEX_OK && c.rc == LEX_OK) {
      EXPECT_EQ(Hex(out.data(), written), c.hex) << c.name;
      EXPECT_EQ(read, c.read) << c.name;
    }
  }
  uint32_t w = 0, r = 0;
  char buf[8];
  // Ids run from 0 to 4. These two lie just outside at either end and have to be refused before
  // they index the field table.
  EXPECT_EQ(lexpk_parse(5, buf, 8, &w, "1", 1, &r), LEX_BADPAR);
  EXPECT_EQ(lexpk_parse(-1, buf, 8, &w, "1", 1, &r), LEX_BADPAR);
  // A text of length 0 is refused, in contrast to the row of separators only, which is a valid RAW
  // value of no bytes.
  EXPECT_EQ(lexpk_parse(LEXPK_RAW, buf, 8, &w, "", 0, &r), LEX_BADPAR);
}

TEST(LexpackText, ParseMeasuresWithoutOutput) {
  uint32_t written = 0, read = 0;
  EXPECT_EQ(lexpk_parse(LEXPK_RAW, nullptr, 0, &written, "01 02 03", 8, &read), LEX_NOMEM);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(lexpk_parse(LEXPK_SDK, nullptr, 0, &written, "1,1,1,1\n", 8, &read), LEX_NOMEM);
  // The size of the struct in memory, not the four bytes of the packed form.
  EXPECT_EQ(written, 6u);
  // Room for one of the two entries. The count must still come back as 4, the full need, and not
  // as the 2 bytes that would fit.
  unsigned char two[2];
  EXPECT_EQ(lexpk_parse(LEXPK_LANG, two, 2, &written, "0x05,0x0164", 11, &read), LEX_NOMEM);
  EXPECT_EQ(written, 4u);
}

TEST(LexpackText, PrintTableAndRoundTrip) {
  const lexpkf_sdk_t sdk = Sdk(2, 100, 4660, 1);
  const unsigned char bounce = 31;
  const lexpkf_nclass_t nc[2] = {{0x12, 7, 0}, {1, 2, 0}};
  // An entry whose first byte is 0 prints with two digits, 0x05, while the other one prints both
  // bytes, 0x0164.
  const lexpkf_lang_t lang[2] = {{0, 5}, {1, 100}};
  const unsigned char raw[2] = {0x0a, 0xff};
  struct Case {
    int fid;
    const void* field;
    uint32_t size;
    const char* text;
  } cases[] = {
      {LEXPK_RAW, raw, 2, "0aff"},
      {LEXPK_SDK, &sdk, sizeof sdk, "2,100,4660,1"},
      {LEXPK_BOUNCE, &bounce, 1, "31"},
      {LEXPK_NCLASS, nc, sizeof nc, "0x1207,0x0102"},
      {LEXPK_LANG, lang, sizeof lang, "0x05,0x0164"},
  };
  for (const Case& c : cases) {
    uint32_t need = 0, read = 0;
    ASSERT_EQ(lexpk_print(c.fid, nullptr, 0, &need, c.field, c.size, &read), LEX_NOMEM);
    // The measured size counts characters alone. A terminating zero included in it would make the
    // string longer than the expected text and fail the comparison.
    std::string text(need, '\0');
    ASSERT_EQ(lexpk_print(c.fid, text.data(), need, &need, c.field, c.size, &read), LEX_OK);
    EXPECT_EQ(text, c.text) << lexpk_field_caption(c.fid);
    // Parsing the printed text gives the field back (SDK text needs the
    // blank that ends its last number).
    const std::string again = c.fid == LEXPK_SDK ? text + "\n" : text;
    std::vector<unsigned char> back(64);
    uint32_t written = 0;
    ASSERT_EQ(lexpk_parse(c.fid, back.data(), 64, &written, again.data(),
                          static_cast<uint32_t>(again.size()), &read),
              LEX_OK)
        << c.text;
    // Compares memory images, so every byte of the structs has to survive the trip through text.
    EXPECT_EQ(Hex(back.data(), written), Hex(c.field, c.size)) << c.text;
  }
  uint32_t w = 0, r = 0;
  // Big enough for 256 printed entries of seven characters with their commas, 1792 in all, so the
  // refusal below is not about room.
  char buf[2048];
  // 512 bytes are 256 two-byte entries, one more than the one-byte count of the packed form can
  // hold.
  const std::vector<unsigned char> big(512, 1);
  EXPECT_EQ(lexpk_print(LEXPK_LANG, buf, sizeof buf, &w, big.data(), 512, &r), LEX_BADPAR);
  // 128 needs the eighth bit, and the score has seven.
  const lexpkf_sdk_t bad = Sdk(1, 128, 1, 0);
  EXPECT_EQ(lexpk_print(LEXPK_SDK, buf, sizeof buf, &w, &bad, sizeof bad, &r), LEX_BADPAR);
}

// Four bytes hold the struct: type 02, rule id 1234 with the high byte first, then one byte shared
// by the case flag (0x80) and the score (100 is 0x64), which gives e4.
TEST(LexpackSdk, PackedBytesAreTheTrustClass) {
  const lexpkf_sdk_t f = Sdk(2, 100, 4660, 1);
  int rc = 0;
  EXPECT_EQ(Hex(Pack(LEXPK_SDK, &f, sizeof f, &rc)), "021234e4");
  EXPECT_EQ(rc, LEX_OK);
  // A score of 128 would land on the case flag, so it has to be refused rather than packed.
  const lexpkf_sdk_t bad = Sdk(2, 128, 1, 0);
  uint32_t w = 0, r = 0;
  EXPECT_EQ(lexpkf_sdk_pack(nullptr, 0, &w, &bad, sizeof bad, &r), LEX_BADPAR);
  lexpkf_sdk_t back{};
  EXPECT_EQ(lexpkf_sdk_unpack(&back, sizeof back, &w, "\x02\x12\x34", 3, &r), LEX_BADPAR);
  ASSERT_EQ(lexpkf_sdk_unpack(&back, sizeof back, &w, "\x02\x12\x34\xe4", 4, &r), LEX_OK);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.rule_id, 4660);
  EXPECT_EQ(back.score, 100);
  EXPECT_EQ(back.case_sens, 1);
}

TEST(LexpackNclass, PackUnpackMergeAndLimits) {
  const lexpkf_nclass_t two[2] = {{5, 1, 0}, {300, 2, 0}};
  int rc = 0;
  const std::string packed = Pack(LEXPK_NCLASS, two, sizeof two, &rc);
  // 05 is the byte length of the nodes that follow. Id 5 takes one byte, then its weight 01. Id
  // 300 takes two bytes with the top bit set as a mark, 0x8000 + 0x012c = 812c, then its weight
  // 02.
  EXPECT_EQ(Hex(packed), "050501812c02");
  lexpkf_nclass_t back[2] = {};
  uint32_t w = 0, r = 0;
  ASSERT_EQ(lexpkf_nclass_unpack(back, sizeof back, &w, packed.data(), 6, &r), LEX_OK);
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(r, 6u);
  EXPECT_EQ(back[1].clsid, 300);
  EXPECT_EQ(back[1].weight, 2);
  for (uint32_t k = 0; k < packed.size(); ++k)
    EXPECT_EQ(lexpkf_nclass_unpack(back, sizeof back, &w, packed.data(), k, &r), LEX_BADPAR) << k;
  // A node area whose last node lacks its weight byte.
  EXPECT_EQ(lexpkf_nclass_unpack(back, sizeof back, &w, "\x02\x05\x01\x00", 4, &r), LEX_OK);
  // The call above succeeds because its length of 2 ends after 05 01 and leaves the extra 00
  // outside. Here the length of 3 takes in 81, which opens a two-byte id that has no second byte.
  EXPECT_EQ(lexpkf_nclass_unpack(back, sizeof back, &w, "\x03\x05\x01\x81", 4, &r), LEX_BADPAR);

  // 300 entries: all nodes packed behind a 2-byte length.
  std::vector<lexpkf_nclass_t> many(300);
  // Ids 0 to 299 mix both id forms: 128 nodes of two bytes and 172 of three, 772 bytes in all.
  for (size_t i = 0; i < many.size(); ++i) many[i] = {static_cast<uint16_t>(i), 1, 0};
  const std::string big =
      Pack(LEXPK_NCLASS, many.data(), static_cast<uint32_t>(many.size() * 4), &rc);
  ASSERT_EQ(rc, LEX_OK);
  std::vector<lexpkf_nclass_t> many_back(300);
  ASSERT_EQ(lexpkf_nclass_unpack(many_back.data(), 1200, &w, big.data(),
                                 static_cast<uint32_t>(big.size()), &r),
            LEX_OK);
  EXPECT_EQ(w, 1200u);
  EXPECT_EQ(many_back[299].clsid, 299);

  // A node area beyond 15 bits cannot be written: refused, not truncated.
  std::vector<lexpkf_nclass_t> huge(32767);
  // Each node takes three bytes, so the area would be 98301 bytes against a limit of 32767. The
  // refusal has to come from the measuring call already, as LEX_BADPAR and not LEX_NOMEM.
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = {0x7fff, 1, 0};
  EXPECT_EQ(lexpkf_nclass_pack(nullptr, 0, &w, huge.data(), 32767 * 4, &r), LEX_BADPAR);
  // 0x8000 is the bit that marks a two-byte id, so the largest id is 0x7fff.
  const lexpkf_nclass_t bad = {0x8000, 1, 0};
  EXPECT_EQ(lexpkf_nclass_pack(nullptr, 0, &w, &bad, 4, &r), LEX_BADPAR);

  const lexpkf_nclass_t a[2] = {{5, 1, 0}, {9, 2, 0}}, b[1] = {{7, 3, 0}}, c[1] = {{9, 4, 0}};
  lexpkf_nclass_t merged[3] = {};
  // Merging appends the second list to the first without sorting: ids 5, 9 and then 7.
  ASSERT_EQ(lexpkf_nclass_merge(a, 8, b, 4, merged, sizeof merged, &w), LEX_OK);
  EXPECT_EQ(w, 12u);
  EXPECT_EQ(merged[0].clsid, 5);
  EXPECT_EQ(merged[1].clsid, 9);
  EXPECT_EQ(merged[2].clsid, 7);
  // Id 9 is in both lists. A shared id is refused, so neither weight silently wins.
  EXPECT_EQ(lexpkf_nclass_merge(a, 8, c, 4, merged, sizeof merged, &w), LEX_BADPAR);
  // Room for two of the three entries; the size reported is again that of the whole result.
  EXPECT_EQ(lexpkf_nclass_merge(a, 8, b, 4, merged, 8, &w), LEX_NOMEM);
  EXPECT_EQ(w, 12u);
}

TEST(LexpackLang, UnpackRefusesZeroCountAndTruncation) {
  uint32_t w = 0, r = 0;
  lexpkf_lang_t out[2];
  // The first byte counts two-byte entries, so n entries take 1 + 2n bytes. A count of 0 is
  // refused even with bytes after it, and a count of 2 needs five bytes where the next call gives
  // four.
  EXPECT_EQ(lexpkf_lang_unpack(out, sizeof out, &w, "\x00\x01\x02", 3, &r), LEX_BADPAR);
  EXPECT_EQ(lexpkf_lang_unpack(out, sizeof out, &w, "\x02\x00\x05\x01", 4, &r), LEX_BADPAR);
  ASSERT_EQ(lexpkf_lang_unpack(out, sizeof out, &w, "\x02\x00\x05\x01\x64", 5, &r), LEX_OK);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(out[1].weight, 100);
}

TEST(LexpackCaptions, ByNameAndId) {
  EXPECT_EQ(lexpk_field_by_caption("SDK"), 1);
  EXPECT_EQ(lexpk_field_by_caption("LANGDETECT"), LEXPK_LANG);
  // Captions match by exact case. A failed lookup by name gives LEXPK_NOFIELD, whereas a failed
  // lookup by id gives a null pointer, which callers have to test before they print it.
  EXPECT_EQ(lexpk_field_by_caption("sdk"), LEXPK_NOFIELD);
  EXPECT_EQ(lexpk_field_by_caption(nullptr), LEXPK_NOFIELD);
  EXPECT_STREQ(lexpk_field_caption(LEXPK_NCLASS), "NCLASS");
  EXPECT_EQ(lexpk_field_caption(5), nullptr);
  EXPECT_EQ(lexpk_field_caption(-1), nullptr);
}

}  // namespace
