// Helpers shared by the database libraries: growable buffers, path building
// and the length-bounded token splitter.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lexdb_internal.h"

namespace {

TEST(LexdbHelpers, EnsureDatabufGrowsExactlyAndTrims) {
  unsigned char* buf = nullptr;
  uint32_t len = 0;
  // A null buffer with length 0 is a valid start; a request for 0 bytes still allocates.
  ASSERT_EQ(ensure_databuf(&buf, &len, 0), LEX_OK);  // allocates the soft maximum
  EXPECT_EQ(len, 2048u);
  ASSERT_EQ(ensure_databuf(&buf, &len, 100), LEX_OK);  // never shrinks
  EXPECT_EQ(len, 2048u);
  ASSERT_EQ(ensure_databuf(&buf, &len, 5000), LEX_OK);
  EXPECT_EQ(len, 5000u);
  // Touches the last byte of the grown buffer, so a memory checker would report an allocation
  // shorter than len claims.
  buf[4999] = 1;
  ASSERT_EQ(ensure_databuf(&buf, &len, 0), LEX_OK);  // trims a large buffer
  EXPECT_EQ(len, 2048u);
  // Above the maximum: refused, the buffer kept.
  EXPECT_EQ(ensure_databuf(&buf, &len, 0x40000000u), LEX_NOMEM);
  EXPECT_EQ(len, 2048u);
  // The limits are arguments here: 65 is one byte above the maximum of 64.
  EXPECT_EQ(ensure_databuf_ext(&buf, &len, 65, 16, 64), LEX_NOMEM);
  EXPECT_EQ(ensure_databuf(nullptr, &len, 1), LEX_BADPAR);
  EXPECT_EQ(ensure_databuf(&buf, nullptr, 1), LEX_BADPAR);
  free(buf);
}

TEST(LexdbHelpers, MakePath) {
  struct Case {
    const char *dir, *name, *suffix, *want;
  } cases[] = {
      {"/db", "t", ".cdb", "/db/t.cdb"},
      {"/db/", "t", ".cdb", "/db/t.cdb"},
      {"/db", nullptr, "phi", "/db/phi"},
      {"/db", "t", nullptr, "/db/t"},
  };
  char buf[LEX_PATH_MAX];
  for (const Case& c : cases) {
    // A slash is added only where the directory lacks one, and a null name or suffix counts as
    // empty text.
    ASSERT_EQ(make_path(buf, sizeof buf, c.dir, c.name, c.suffix), 0) << c.want;
    EXPECT_STREQ(buf, c.want);
  }
  // The three lengths plus 2 must stay below the buffer size.
  const std::string dir(4090, 'd');
  EXPECT_EQ(make_path(buf, sizeof buf, dir.c_str(), "ab", "c"), 0);   // 4095 < 4096
  EXPECT_EQ(make_path(buf, sizeof buf, dir.c_str(), "ab", "cd"), -1);  // 4096
  // A refused path leaves an empty string, not the result of the successful call before it.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(make_path(buf, 0, "/db", "t", ""), LEX_BADPAR);
  EXPECT_EQ(make_path(buf, sizeof buf, nullptr, "t", ""), LEX_BADPAR);
}

TEST(LexdbHelpers, TokensWithinTheLength) {
  struct Case {
    std::string text;
    size_t length;
    std::vector<std::string> want;
  } cases[] = {
      {"a  b\tc\r\n", 8, {"a", "b", "c"}},
      {" \t\r\n", 4, {}},
      {"ab cd", 4, {"ab", "c"}},  // bytes past the length are not read
      {std::string("a\0b c", 5), 5, {std::string("a\0b", 3), "c"}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    // The context keeps the position between calls. Only the first call passes the text and its
    // length; later ones pass null and 0. Tokens are not zero-terminated, so len is needed to copy
    // them, and a zero byte inside a token is kept.
    std::vector<std::string> got;
    lex_strntok_ctx ctx;
    size_t len = 0;
    for (const char* t = lex_strntok(c.text.data(), c.length, " \t\r\n", &ctx, &len); t != nullptr;
         t = lex_strntok(nullptr, 0, " \t\r\n", &ctx, &len))
      got.emplace_back(t, len);
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(strnspn("  x", 3, " "), 2u);
  EXPECT_EQ(strnspn("  x", 1, " "), 1u);
  // With an empty set no byte can match, so the span is 0.
  EXPECT_EQ(strnspn("  x", 3, ""), 0u);
  const char* s = "abc";
  EXPECT_EQ(strnpbrk(s, 3, "c"), s + 2);
  // Without a match inside the length the result is the end of the range, not null. Both calls
  // give s + 2, but only the first has found the c, so a caller must compare the result with text
  // plus length.
  EXPECT_EQ(strnpbrk(s, 2, "c"), s + 2);
}

}  // namespace
