// Tag=value sets of signatures, key records and policy records, and the
// name tables.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dkim.h"
#include "dkim_internal.h"

namespace {

// Fixture that gives each test a library context and one handle made from it. Parse adds tag sets
// to that handle, where they pile up until Reset, and Value reads the newest one, so a test that
// parses twice in one handle must know which set it is looking at.
class DkimTags : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dkim_lib_init();
    ASSERT_NE(lib_, nullptr);
    // Starts as an error code, so the later check for DKIM_OK passes only if dkim_new really wrote
    // the status.
    DKIM_ERR st = DKIM_INTERNAL;
    dkim_ = dkim_new(lib_, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
    ASSERT_NE(dkim_, nullptr);
    ASSERT_EQ(st, DKIM_OK);
  }
  // The handle goes first because it was made from the context.
  void TearDown() override {
    dkim_free(dkim_);
    dkim_lib_close(lib_);
  }
  // A fresh handle and context.
  void Reset() {
    TearDown();
    SetUp();
  }
  // The text is passed with its length and not as a C string, so a NUL byte inside a case reaches
  // the parser. A nonzero is_syntax asks for a check only, which leaves no set on the handle.
  DKIM_ERR Parse(dkim_set_t type, const std::string& text, int is_syntax = 0) {
    return dkim_process_set(dkim_, type, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<unsigned>(text.size()), nullptr, is_syntax);
  }
  // The value of `tag` in the last set parsed, "<absent>" when missing.
  std::string Value(const char* tag) {
    DKIM_SET* last = nullptr;
    // Follows the list to its end, since a newly parsed set is added behind the older ones.
    for (DKIM_SET* s = dkim_set_first(dkim_, DKIM_SETTYPE_ANY); s != nullptr; s = dkim_set_next(s, DKIM_SETTYPE_ANY))
      last = s;
    const unsigned char* v = dkim_get_char_param(last, tag);
    // The marker keeps a missing tag apart from a tag that is present with an empty value, such as
    // "b=".
    return v == nullptr ? "<absent>" : reinterpret_cast<const char*>(v);
  }
  DKIM_LIB* lib_ = nullptr;
  DKIM* dkim_ = nullptr;
};

// Parses without error as it stands and has no trailing semicolon, so a case can append ";
// tag=value" and know that the addition is the sole cause of a failure.
const char kSig[] = "v=1; a=rsa-sha256; d=example.net; s=brisbane; h=from:to; bh=abc=; b=xyz";

TEST_F(DkimTags, SpacedSignatureParsesWithValuesCollapsed) {
  ASSERT_EQ(Parse(DKIM_SETTYPE_SIGNATURE,
                  " v = 1 ;a=rsa-sha256;\r\n\td = exa mple.net ; s=brisbane; h = from : to ;"
                  " bh=abc=; b = dGVz\r\n dA = ="),
            DKIM_OK);
  // The input was "exa mple.net": blanks are removed inside a value too, not just around it.
  EXPECT_EQ(Value("d"), "example.net");
  EXPECT_EQ(Value("h"), "from:to");
  // The folded line break and the blanks between the padding signs vanish, so "dGVz", "dA", "="
  // and "=" join to "dGVzdA==".
  EXPECT_EQ(Value("b"), "dGVzdA==");
  EXPECT_EQ(Value("v"), "1");
  EXPECT_EQ(Value("c"), "simple/simple");  // defaults
  EXPECT_EQ(Value("q"), "dns/txt");
  unsigned len = 0;
  DKIM_SET* set = dkim_set_first(dkim_, DKIM_SETTYPE_SIGNATURE);
  const unsigned char* bh = dkim_get_int_param(set, DKIM_PARAM_BODYHASH, &len);
  ASSERT_NE(bh, nullptr);
  // Only the first = splits name from value, so the value of "bh=abc=" is the four characters
  // "abc=".
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(dkim_set_isbad(set), 0);
}

TEST_F(DkimTags, BadTextsAreKeptAndMarked) {
  const struct {
    const char* name;
    dkim_set_t type;
    // A std::string and not a char pointer, because the NUL case holds seven counted bytes, ";
    // z=a", the NUL and "b", and would otherwise end at the NUL.
    std::string text;
  } cases[] = {
      {"space inside a tag name", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; x y=1"},
      {"tag without = at the end", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; t"},
      {"semicolon inside a tag name", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; t;=1"},
      {"missing b", DKIM_SETTYPE_SIGNATURE, "v=1; a=rsa-sha256; d=x; s=y; h=from; bh=q"},
      {"negative t", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; t=-5"},
      {"letters after t digits", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; t=12ab"},
      {"x at the largest value", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; x=18446744073709551615"},
      {"empty t", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; t="},
      {"8-bit byte", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; z=\xc3\xa9"},
      {"NUL byte", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + std::string("; z=a\0b", 7)},
      {"repeated tag", DKIM_SETTYPE_SIGNATURE, std::string(kSig) + "; d=other.example"},
      {"tag name starting with punctuation", DKIM_SETTYPE_KEY, "_p=abc"},
      {"policy without dkim", DKIM_SETTYPE_POLICY, "t=y"},
      {"repeated key tag", DKIM_SETTYPE_KEY, "p=abc; k=rsa; p=def"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty handle, as the checks below take the first set on it for their own.
    Reset();
    EXPECT_EQ(Parse(c.type, c.text), DKIM_SYNTAX) << c.name;
    DKIM_SET* set = dkim_set_first(dkim_, DKIM_SETTYPE_ANY);
    ASSERT_NE(set, nullptr) << c.name;
    EXPECT_EQ(dkim_set_isbad(set), 1) << c.name;
    // A check-only parse frees the set whatever the outcome.
    EXPECT_EQ(Parse(c.type, c.text, 1), DKIM_SYNTAX) << c.name;
    // The set kept by the first parse is still the only one, so the check-only parse added
    // nothing.
    EXPECT_EQ(dkim_set_next(set, DKIM_SETTYPE_ANY), nullptr) << c.name;
  }
}

// Accepted counterparts of the refused texts. The upper limit for times is exclusive:
// 18446744073709551614 passes here while 18446744073709551615 is refused above. Repeating an
// unknown tag (zz) is harmless although repeating d= is not, an empty p= counts as present, and a
// signature parses without bh=.
TEST_F(DkimTags, GoodEdgeTexts) {
  const struct {
    const char* name;
    dkim_set_t type;
    const char* text;
    const char* tag;
    const char* want;
  } cases[] = {
      {"largest t below the limit", DKIM_SETTYPE_SIGNATURE,
       "v=1; a=rsa-sha256; d=x; s=y; h=f; b=q; t=18446744073709551614", "t", "18446744073709551614"},
      {"trailing semicolon", DKIM_SETTYPE_SIGNATURE, "v=1; a=rsa-sha256; d=x; s=y; h=f; b=q;", "b", "q"},
      {"empty value at the end", DKIM_SETTYPE_SIGNATURE, "v=1; a=rsa-sha256; d=x; s=y; h=f; b=", "b", ""},
      {"unknown tags ignored", DKIM_SETTYPE_SIGNATURE, "v=1; a=rsa-sha256; d=x; s=y; h=f; b=q; zz=1; zz=2", "d", "x"},
      {"key gets its defaults", DKIM_SETTYPE_KEY, "p=", "g", "*"},
      {"key type default", DKIM_SETTYPE_KEY, "p=", "k", "rsa"},
      {"key service default", DKIM_SETTYPE_KEY, "p=", "s", "*"},
      {"explicit key type kept", DKIM_SETTYPE_KEY, "k=ed25519; p=abc", "k", "ed25519"},
      {"policy", DKIM_SETTYPE_POLICY, "dkim=all; t=y", "dkim", "all"},
      {"upper-case tag name lowered", DKIM_SETTYPE_KEY, "P=abc", "p", "abc"},
  };
  for (const auto& c : cases) {
    Reset();
    EXPECT_EQ(Parse(c.type, c.text), DKIM_OK) << c.name;
    EXPECT_EQ(Value(c.tag), c.want) << c.name;
  }
}

TEST_F(DkimTags, ArgumentsAndLookups) {
  EXPECT_EQ(dkim_process_set(nullptr, DKIM_SETTYPE_KEY, reinterpret_cast<const unsigned char*>("p="), 2, nullptr, 0),
            DKIM_BAD_PARAM);
  // Zero length is a bad argument and not a syntax error.
  EXPECT_EQ(Parse(DKIM_SETTYPE_KEY, ""), DKIM_BAD_PARAM);
  EXPECT_EQ(Parse(static_cast<dkim_set_t>(3), "p="), DKIM_BAD_PARAM);
  // None of the refused calls above may leave a set behind.
  EXPECT_EQ(dkim_set_first(dkim_, DKIM_SETTYPE_ANY), nullptr);
  ASSERT_EQ(Parse(DKIM_SETTYPE_KEY, "p=a"), DKIM_OK);
  // The signature set sits between two key sets, so the walk by type below has to step over it.
  ASSERT_EQ(Parse(DKIM_SETTYPE_SIGNATURE, kSig), DKIM_OK);
  ASSERT_EQ(Parse(DKIM_SETTYPE_KEY, "p=b"), DKIM_OK);
  DKIM_SET* k1 = dkim_set_first(dkim_, DKIM_SETTYPE_KEY);
  DKIM_SET* k2 = dkim_set_next(k1, DKIM_SETTYPE_KEY);
  EXPECT_STREQ(reinterpret_cast<const char*>(dkim_get_char_param(k1, "p")), "a");
  EXPECT_STREQ(reinterpret_cast<const char*>(dkim_get_char_param(k2, "p")), "b");
  EXPECT_EQ(dkim_set_next(k2, DKIM_SETTYPE_KEY), nullptr);
  EXPECT_EQ(dkim_get_char_param(k1, "nosuch"), nullptr);
  // Preset to a nonzero value to show that a failed lookup writes the length back as 0.
  unsigned len = 7;
  EXPECT_EQ(dkim_get_int_param(k1, DKIM_KEY_NOTES, &len), nullptr);
  EXPECT_EQ(len, 0u);

  // Table names are matched with case, so the upper-case spelling gives -1.
  EXPECT_EQ(dkim_name_to_code(algorithms, reinterpret_cast<const unsigned char*>("RSA-SHA256"), 10), -1);
  EXPECT_EQ(dkim_name_to_code(algorithms, reinterpret_cast<const unsigned char*>("rsa-sha256"), 10), 2);
  EXPECT_EQ(dkim_name_to_code(sigparams, reinterpret_cast<const unsigned char*>("bh"), 2), 12);
  // The given length bounds the name: of "bh" only the first byte is compared here, which makes it
  // the tag "b".
  EXPECT_EQ(dkim_name_to_code(sigparams, reinterpret_cast<const unsigned char*>("bh"), 1), 0);  // "b"
  unsigned n = 0;
  EXPECT_STREQ(dkim_code_to_name(canonicalizations, DKIM_CANON_RELAXED, &n), "relaxed");
  EXPECT_EQ(n, 7u);
  // An unknown code clears the length, which still holds 7 from the lookup before.
  EXPECT_EQ(dkim_code_to_name(canonicalizations, -1, &n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST_F(DkimTags, HeaderLookups) {
  // The two From fields differ in case and one has a blank before its colon, yet both must count
  // as the same kind of field.
  for (const char* f : {"From: a@x", "To: b@y", "FROM : c@z", "DKIM-Signature: v=1; a=rsa-sha1; d=x; s=y; h=from; b=q"})
    ASSERT_EQ(dkim_header(dkim_, reinterpret_cast<const unsigned char*>(f), static_cast<unsigned>(std::strlen(f))),
              DKIM_OK)
        << f;
  unsigned len = 0;
  // Indexes count from 0 within one kind of field, so 1 is the second From even though To stands
  // between them. The text comes back as it was fed, with its case and blank kept.
  EXPECT_STREQ(dkim_header_text(dkim_get_header_by_id(dkim_, DKIM_MAIN_HEADER_FROM, 1), &len), "FROM : c@z");
  EXPECT_EQ(dkim_get_header_by_id(dkim_, DKIM_MAIN_HEADER_FROM, 2), nullptr);
  EXPECT_NE(dkim_get_header_by_id(dkim_, DKIM_MAIN_HEADER_DKIM, 0), nullptr);
  // Lookup by name ignores case.
  EXPECT_STREQ(dkim_header_text(dkim_get_header_by_value(dkim_, reinterpret_cast<const unsigned char*>("tO"), 0), &len),
               "To: b@y");
  EXPECT_EQ(dkim_get_header_by_value(dkim_, reinterpret_cast<const unsigned char*>(""), 0), nullptr);
  // The DKIM-Signature field's tag set points back at the field.
  DKIM_SET* set = dkim_set_first(dkim_, DKIM_SETTYPE_SIGNATURE);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->set_udata, dkim_get_header_by_id(dkim_, DKIM_MAIN_HEADER_DKIM, 0));
}

}  // namespace
