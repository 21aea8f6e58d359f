// Telephone country-code list.
#include "qelsdk_phonecc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Both lookups, the terminated and the counted one, must return the same pointer for a key, so
// equal ranges held in two separate entries would not pass.
TEST(PhoneCcList, Search) {
  struct Case {
    const char *cc;
    int min;  // 0: not listed
    int max;
  };
  // Only a whole key matches: "44" is listed, while its prefix "4" and its extension "441" give
  // null.
  const Case cases[] = {
      {"44", 10, 10}, {"1", 10, 10},  {"4", 0, 0},     {"49", 6, 12},  {"43", 4, 13},
      {"7", 10, 10},  {"998", 9, 9},  {"20", 8, 9},    {"212", 8, 8},  {"2", 0, 0},
      {"999", 0, 0},  {"0", 0, 0},    {"", 0, 0},      {"441", 0, 0},  {"86", 8, 13},
      {"269", 6, 6},  {"290", 4, 8},  {"883", 9, 12},  {"a4", 0, 0},
  };
  for (const auto &c : cases) {
    const phone_range *r = qelsdk_phonecc_list_search(c.cc);
    const phone_range *rn =
        qelsdk_phonecc_list_nsearch(c.cc, static_cast<unsigned>(std::string(c.cc).size()));
    EXPECT_EQ(r, rn) << c.cc;
    if (c.min == 0) {
      EXPECT_EQ(r, nullptr) << c.cc << ": got a range, want none";
      continue;
    }
    // Stops the test here on null, since the next lines dereference r.
    ASSERT_NE(r, nullptr) << c.cc << ": got none, want " << c.min << "-" << c.max;
    EXPECT_EQ(r->min, c.min) << c.cc;
    EXPECT_EQ(r->max, c.max) << c.cc;
  }
  // Bounded by the length given, not by a terminator.
  const phone_range *r = qelsdk_phonecc_list_nsearch("441234", 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->min, 10);
  EXPECT_EQ(qelsdk_phonecc_list_search(nullptr), nullptr);
  EXPECT_EQ(qelsdk_phonecc_list_nsearch(nullptr, 2), nullptr);
  // 256 is one more than eight bits hold and would wrap to 0 if narrowed; both lookups must still
  // return null.
  const std::string longkey(256, '4');
  EXPECT_EQ(qelsdk_phonecc_list_nsearch(longkey.data(), 256), nullptr);
  EXPECT_EQ(qelsdk_phonecc_list_search(longkey.c_str()), nullptr);
}

}  // namespace
