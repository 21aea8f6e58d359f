// The DKIM library context: defaults, options, callbacks, result texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim.h"
#include "dkim_internal.h"

namespace {

// Sets options and callbacks through the public calls, then reads them back through the getter or
// straight from the context's fields, so a value that is accepted but stored wrongly still shows.
// Each fixture case works on a fresh context made in SetUp and closed in TearDown, so no setting
// passes from one case to another. Refusals are checked by their exact result code, because a bad
// argument and a wrong length are reported differently. The result texts need no context and are
// tested without the fixture.
class DkimLib : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dkim_lib_init();
    ASSERT_NE(lib_, nullptr);
  }
  // Runs after the case body has ended, so the body's local arrays are already gone when the
  // context is closed.
  void TearDown() override { EXPECT_EQ(dkim_lib_close(lib_), DKIM_OK); }
  DKIM_LIB* lib_ = nullptr;
};

TEST_F(DkimLib, Defaults) {
  uint32_t v = 0;
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_TIMEOUT, &v, 4), DKIM_OK);
  EXPECT_EQ(v, 300u);
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_CLOCKDRIFT, &v, 4), DKIM_OK);
  EXPECT_EQ(v, 300u);
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_FLAGS, &v, 4), DKIM_OK);
  EXPECT_EQ(v, 0u);
  int32_t q = 0;
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_QUERYMETHOD, &q, 4), DKIM_OK);
  EXPECT_EQ(q, DKIM_QUERY_UNKNOWN);
  // This option hands out a pointer to a list, so the length passed is that of a pointer, not the
  // 4 bytes of the value options above.
  const char* const* senders = nullptr;
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_SENDERHDRS, &senders, sizeof senders), DKIM_OK);
  std::vector<std::string> got;
  // The list carries no count; a null pointer ends it. The comparison below also fixes the order
  // of the names.
  for (size_t i = 0; senders[i] != nullptr; ++i) got.emplace_back(senders[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"resent-sender", "resent-from", "sender", "from"}));
  EXPECT_EQ(lib_->dkiml_resolver->dudi, nullptr);  // no lookup context
}

TEST_F(DkimLib, ValueOptionLengths) {
  uint32_t start = 0x11223344;
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_SIGNATURETTL, &start, 4), DKIM_OK);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // One byte more than the four-byte field is refused outright rather than cut to fit, and the
  // earlier value must survive.
  EXPECT_EQ(dkim_set_option(lib_, DKIM_OPTS_SIGNATURETTL, const_cast<uint8_t*>(five), 5), DKIM_SMALL_BUFFER);
  EXPECT_EQ(lib_->dkiml_sigttl, 0x11223344u);  // unchanged
  const uint8_t two[2] = {0xAA, 0xBB};
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_SIGNATURETTL, const_cast<uint8_t*>(two), 2), DKIM_OK);
  // Building the expected value with the same byte copy keeps the check independent of byte order.
  // On a little-endian machine 44 33 22 11 becomes AA BB 22 11, which reads as 0x1122BBAA.
  uint32_t want = 0x11223344;
  std::memcpy(&want, two, 2);  // the first two bytes of the field only
  EXPECT_EQ(lib_->dkiml_sigttl, want);
  // A getter writes exactly four bytes and needs room for them.
  uint8_t out[8];
  // The 0xEE fill makes a write past the fourth byte visible in out[4], even though the call is
  // told that 8 bytes are available.
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_CLOCKDRIFT, out, 8), DKIM_OK);
  EXPECT_EQ(out[4], 0xEE);
  EXPECT_EQ(dkim_get_option(lib_, DKIM_OPTS_CLOCKDRIFT, out, 3), DKIM_SMALL_BUFFER);
  // The fixed signing time is four bytes whatever the width of time_t.
  uint32_t t = 1700000000u;
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_FIXEDTIME, &t, 4), DKIM_OK);
  uint32_t back = 0;
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_FIXEDTIME, &back, 4), DKIM_OK);
  EXPECT_EQ(back, t);
  EXPECT_EQ(lib_->dkiml_fixedtime, t);
  // The largest time does not wrap where time_t is 32 bits wide.
  uint32_t largest = 0xFFFFFFFFu;
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_FIXEDTIME, &largest, 4), DKIM_OK);
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_FIXEDTIME, &back, 4), DKIM_OK);
  EXPECT_EQ(back, largest);
}

TEST_F(DkimLib, RefusedOptions) {
  uint32_t v = 1;
  // Each row spoils one argument and keeps the others usable, so a failure points to the check
  // that is missing. Setter and getter must refuse every row alike.
  const struct {
    const char* name;
    DKIM_LIB* lib;
    int opt;
    void* ptr;
    unsigned len;
  } cases[] = {
      {"null context", nullptr, DKIM_OPTS_FLAGS, &v, 4},
      {"null pointer", lib_, DKIM_OPTS_FLAGS, nullptr, 4},
      {"zero length", lib_, DKIM_OPTS_FLAGS, &v, 0},
      {"version", lib_, DKIM_OPTS_VERSION, &v, 4},
      {"unknown option", lib_, 12, &v, 4},
      {"negative option", lib_, -1, &v, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dkim_set_option(c.lib, static_cast<dkim_opts_t>(c.opt), c.ptr, c.len), DKIM_BAD_PARAM) << c.name;
    EXPECT_EQ(dkim_get_option(c.lib, static_cast<dkim_opts_t>(c.opt), c.ptr, c.len), DKIM_BAD_PARAM) << c.name;
  }
  // The getter refuses these options as such: the code is DKIM_BAD_PARAM, not the
  // DKIM_SMALL_BUFFER given for a short length. Two of them, the sign and skip header lists, can
  // still be set, as HeaderListOptionsAreCheckedForSize shows.
  for (int opt : {DKIM_OPTS_SIGNHDRS, DKIM_OPTS_VERSION, DKIM_OPTS_SKIPHDRS})
    EXPECT_EQ(dkim_get_option(lib_, static_cast<dkim_opts_t>(opt), &v, 4), DKIM_BAD_PARAM) << opt;
}

TEST_F(DkimLib, PointerOptionsKeepTheCallersArray) {
  // The context stores this very pointer, so the array must outlive its use there; being static,
  // it is still valid when TearDown closes the context.
  static const char* const kMbs[] = {"subject", "to", nullptr};
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_MUSTBESIGNED, const_cast<char**>(kMbs), sizeof(void*)), DKIM_OK);
  const void* back = nullptr;
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_MUSTBESIGNED, &back, sizeof back), DKIM_OK);
  EXPECT_EQ(back, static_cast<const void*>(kMbs));
  // Where pointers are 4 bytes wide, a length of 4 is enough, so the short buffer case exists only
  // with wider pointers.
  if (sizeof(void*) > 4) {
    EXPECT_EQ(dkim_get_option(lib_, DKIM_OPTS_MUSTBESIGNED, &back, 4), DKIM_SMALL_BUFFER);
  }
}

TEST_F(DkimLib, AlwaysSignedNamesAreCopiedUpTo64) {
  std::vector<std::string> names;
  // Six names more than the table holds: x-name-64 to x-name-69 are dropped and the call still
  // succeeds.
  for (int i = 0; i < 70; ++i) names.push_back("x-name-" + std::to_string(i));
  std::vector<const char*> ptrs;
  // Pointers are collected only once names is complete, since a growing vector may move its
  // strings and leave earlier pointers dangling.
  for (const auto& n : names) ptrs.push_back(n.c_str());
  ptrs.push_back(nullptr);
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_ALWAYSHDRS, ptrs.data(), sizeof(void*)), DKIM_OK);
  names[0] = "changed";  // the context holds its own copies
  const nametable* tbl = nullptr;
  ASSERT_EQ(dkim_get_option(lib_, DKIM_OPTS_ALWAYSHDRS, &tbl, sizeof tbl), DKIM_OK);
  ASSERT_EQ(lib_->dkiml_alwayshdrs_count, 64u);
  // The text is read by its stored length, without relying on a closing NUL.
  EXPECT_EQ(std::string(tbl[0].tbl_data, tbl[0].tbl_data_len), "x-name-0");
  EXPECT_EQ(std::string(tbl[63].tbl_data, tbl[63].tbl_data_len), "x-name-63");
  EXPECT_EQ(tbl[63].tbl_code, 63);
  // A second list replaces the first (released, no leak under ASan).
  const char* const two[] = {"a", "b", nullptr};
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_ALWAYSHDRS, const_cast<char**>(two), sizeof(void*)), DKIM_OK);
  EXPECT_EQ(lib_->dkiml_alwayshdrs_count, 2u);
  // A list holding only the terminator is valid and empties the table.
  const char* const none[] = {nullptr};
  ASSERT_EQ(dkim_set_option(lib_, DKIM_OPTS_ALWAYSHDRS, const_cast<char**>(none), sizeof(void*)), DKIM_OK);
  EXPECT_EQ(lib_->dkiml_alwayshdrs_count, 0u);
}

TEST_F(DkimLib, HeaderListOptionsAreCheckedForSize) {
  std::vector<std::string> names(1, std::string(1016, 'a'));  // "^(from|" + 1016 + ")$" = 1025
  // The pointer list is rebuilt on every call because assigning a new name may move the string's
  // storage.
  auto run = [&](int opt) {
    std::vector<const char*> ptrs;
    for (const auto& n : names) ptrs.push_back(n.c_str());
    ptrs.push_back(nullptr);
    return dkim_set_option(lib_, static_cast<dkim_opts_t>(opt), ptrs.data(), sizeof(void*));
  };
  for (int opt : {DKIM_OPTS_SIGNHDRS, DKIM_OPTS_SKIPHDRS}) {
    // By the sum above, 1015 characters make 7 + 1015 + 2 = 1024, the largest size accepted; one
    // more makes 1025 and is refused.
    names[0].assign(1015, 'a');
    EXPECT_EQ(run(opt), DKIM_OK) << opt;
    names[0].assign(1016, 'a');
    EXPECT_EQ(run(opt), DKIM_SMALL_BUFFER) << opt;
  }
}

// Only its address matters here: the tests compare it with the stored pointer and never start a
// verification that would call it.
DKIM_CBSTAT Prescreen(DKIM*, DKIM_SIGINFO**, int) { return DKIM_CBSTAT_CONTINUE; }

TEST_F(DkimLib, CallbackSetters) {
  EXPECT_EQ(dkim_set_prescreen(nullptr, Prescreen), DKIM_BAD_PARAM);
  ASSERT_EQ(dkim_set_prescreen(lib_, Prescreen), DKIM_OK);
  EXPECT_EQ(lib_->dkiml_prescreen, &Prescreen);
  // Null is a valid callback and clears the one set before; only a null context is refused.
  ASSERT_EQ(dkim_set_prescreen(lib_, nullptr), DKIM_OK);
  EXPECT_EQ(lib_->dkiml_prescreen, nullptr);
  ASSERT_EQ(dkim_set_final(lib_, Prescreen), DKIM_OK);
  EXPECT_EQ(lib_->dkiml_final, &Prescreen);
}

TEST(DkimLibTexts, ResultAndSignatureErrorTexts) {
  // Code 23 is the last one here with a text. The codes just above it and a negative one must give
  // null instead of reading outside the table.
  const struct {
    int code;
    const char* result;
  } results[] = {{0, "Success"}, {5, "Syntax error"}, {17, "Small buffer"}, {23, "Answer not ready"},
                 {24, nullptr}, {25, nullptr}, {-1, nullptr}};
  for (const auto& c : results) {
    // Starting at 99 proves that the length is written for unknown codes too, where it must become
    // 0.
    unsigned len = 99;
    const char* got = dkim_getresultstr(c.code, &len);
    if (c.result == nullptr) {
      EXPECT_EQ(got, nullptr) << c.code;
      EXPECT_EQ(len, 0u) << c.code;
    } else {
      ASSERT_NE(got, nullptr) << c.code;
      EXPECT_STREQ(got, c.result);
      EXPECT_EQ(len, std::strlen(c.result));
    }
  }
  // The length pointer is optional, so null is passed throughout these calls.
  EXPECT_STREQ(dkim_sig_geterrorstr(DKIM_SIGERROR_KEYDECODE, nullptr), "unable to apply public key");
  EXPECT_STREQ(dkim_sig_geterrorstr(0, nullptr), "no signature error");
  EXPECT_EQ(dkim_sig_geterrorstr(45, nullptr), nullptr);
  EXPECT_EQ(dkim_sig_geterrorstr(-1, nullptr), nullptr);
  EXPECT_EQ(dkim_version(), 0x03000001u);
  EXPECT_EQ(dkim_rev(), 18239u);
  EXPECT_EQ(dkim_lib_close(nullptr), DKIM_BAD_PARAM);
}

}  // namespace
