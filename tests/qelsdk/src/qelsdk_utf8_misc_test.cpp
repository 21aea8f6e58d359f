// Character-set list of a handle, telephone country codes and calendar-time
// conversion (checked against Python's calendar.timegm and time.gmtime).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_errors.h"
#include "qelsdk_hashtable.h"
#include "qelsdk_internal.h"
#include "qelsdk_utf8.h"

namespace {

// A handle with nothing but its charset list in use, as qelsdk_init leaves it.
class CharsetListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&qel_, 0, sizeof qel_);
    qel_.charset_action = -1;
  }
  void TearDown() override { qelsdk_destroy_charset_list(&qel_); }
  int check(const char *name) { return qelsdk_check_charset(&qel_, name); }
  qel_sdk qel_;
};

TEST_F(CharsetListTest, AllowedListHoldsUpperCaseItemsExactly) {
  ASSERT_EQ(qelsdk_create_allowed_charset_list(&qel_, "utf-8,KOI8-R, iso-8859-1,,x"), QELSDK_OK);
  EXPECT_EQ(qel_.charset_action, 0);
  EXPECT_EQ(qelsdk_hashtable_count(qel_.charsets), 5u);
  const struct {
    const char *name;
    int want;
  } cases[] = {
      {"UTF-8", QELSDK_PASS},       {"utf-8", QELSDK_OK},  // no case folding on lookup
      {"KOI8-R", QELSDK_PASS},      {" ISO-8859-1", QELSDK_PASS},  // blanks are kept
      {"ISO-8859-1", QELSDK_OK},    {"", QELSDK_PASS},             // empty item
      {"X", QELSDK_PASS},           {"WINDOWS-1251", QELSDK_OK},
  };
  for (const auto &c : cases) EXPECT_EQ(check(c.name), c.want) << "\"" << c.name << "\"";
  EXPECT_EQ(check(nullptr), QELSDK_INVPARAM);
}

TEST_F(CharsetListTest, KindsExcludeEachOtherUntilReset) {
  EXPECT_EQ(check("UTF-8"), QELSDK_FAIL);  // no table yet
  ASSERT_EQ(qelsdk_create_allowed_charset_list(&qel_, "UTF-8"), QELSDK_OK);
  EXPECT_EQ(qelsdk_create_denied_charset_list(&qel_, "BIG5"), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_create_allowed_charset_list(&qel_, "BIG5"), QELSDK_FAIL);  // non-empty list exists
  EXPECT_EQ(check("BIG5"), QELSDK_OK);

  ASSERT_EQ(qelsdk_clean_charset_list(&qel_), QELSDK_OK);
  EXPECT_EQ(qel_.charset_action, -1);
  ASSERT_NE(qel_.charsets, nullptr);  // emptied, kept
  EXPECT_EQ(check("UTF-8"), QELSDK_OK);

  ASSERT_EQ(qelsdk_create_denied_charset_list(&qel_, "big5"), QELSDK_OK);
  EXPECT_EQ(qel_.charset_action, 1);
  EXPECT_EQ(check("BIG5"), QELSDK_PASS);
  EXPECT_EQ(qelsdk_create_allowed_charset_list(&qel_, "UTF-8"), QELSDK_FAIL);

  // The public reset frees the list; then either kind can be created.
  ASSERT_EQ(qelsdk_reset_charset_list(&qel_), QELSDK_OK);
  EXPECT_EQ(qel_.charsets, nullptr);
  EXPECT_EQ(qel_.charset_action, -1);
  EXPECT_EQ(check("BIG5"), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_create_allowed_charset_list(&qel_, "UTF-8"), QELSDK_OK);
}

TEST_F(CharsetListTest, InvalidArguments) {
  EXPECT_EQ(qelsdk_create_allowed_charset_list(&qel_, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_create_denied_charset_list(&qel_, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qel_.charset_action, -1);
  EXPECT_EQ(qelsdk_create_allowed_charset_list(nullptr, "A"), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_check_charset(nullptr, "A"), QELSDK_INVPARAM);
  // An empty allowed list still blocks a denied one.
  ASSERT_EQ(qelsdk_clean_charset_list(&qel_), QELSDK_OK);
  qel_.charset_action = 0;
  EXPECT_EQ(qelsdk_create_denied_charset_list(&qel_, "A"), QELSDK_FAIL);
}

// Through the public handle: the setters forward to the list calls and
// closing the handle frees the list (a leak shows under the sanitizer).
TEST(CharsetListHandleTest, PublicSettersAndClose) {
  QELSDK h = qelsdk_init(1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->charset_action, -1);
  ASSERT_EQ(qelsdk_set_denied_charset_list(h, "koi8-r,big5"), QELSDK_OK);
  EXPECT_EQ(qelsdk_check_charset(h, "BIG5"), QELSDK_PASS);
  EXPECT_EQ(qelsdk_set_allowed_charset_list(h, "UTF-8"), QELSDK_FAIL);
  qelsdk_close(h);
}

TEST(PhoneCcTest, ShortestListedPrefixWins) {
  const struct {
    const char *cc;
    int len;
    bool found;
    const char *want_cc;
    int min, max;
  } cases[] = {
      {"12", 2, true, "1", 10, 10},
      {"44", 2, true, "44", 10, 10},
      {"447", 3, true, "44", 10, 10},
      {"000", 3, false, "000", 0, 0},
      {"4", 1, false, "4", 0, 0},
      {"1", 0, false, "", 0, 0},
  };
  for (const auto &c : cases) {
    phone_range_for_country buf;
    std::memset(&buf, 0, sizeof buf);
    phone_range_for_country *got = check_phone_cc(c.cc, c.len, &buf);
    if (!c.found) {
      EXPECT_EQ(got, nullptr) << c.cc;
      EXPECT_STREQ(buf.cc, c.want_cc) << c.cc;
      continue;
    }
    ASSERT_EQ(got, &buf) << c.cc;
    EXPECT_STREQ(buf.cc, c.want_cc);
    EXPECT_EQ(buf.min, c.min) << c.cc;
    EXPECT_EQ(buf.max, c.max) << c.cc;
  }
}

TEST(PhoneCcTest, LengthCapAndMissingBuffer) {
  std::string digits(PHONE_CC_MAX + 8, '0');
  phone_range_for_country buf;
  std::memset(&buf, 0x55, sizeof buf);
  // At the cap - 1 every prefix is tried and the terminator still fits.
  EXPECT_EQ(check_phone_cc(digits.c_str(), PHONE_CC_MAX - 1, &buf), nullptr);
  EXPECT_EQ(std::strlen(buf.cc), static_cast<size_t>(PHONE_CC_MAX - 1));
  // At the cap the call is refused before writing.
  std::memset(&buf, 0x55, sizeof buf);
  EXPECT_EQ(check_phone_cc(digits.c_str(), PHONE_CC_MAX, &buf), nullptr);
  EXPECT_EQ(static_cast<unsigned char>(buf.cc[0]), 0x55);
  EXPECT_EQ(check_phone_cc("1", 1, nullptr), nullptr);
  EXPECT_EQ(check_phone_cc(nullptr, 1, &buf), nullptr);
  // A terminator inside the given length ends the search.
  EXPECT_EQ(check_phone_cc("0", 3, &buf), nullptr);
  EXPECT_STREQ(buf.cc, "0");
}

struct TmCase {
  int year, mon, mday, hour, min, sec;  // struct tm conventions
};

// Runs Python on every case: the UTC seconds of the fields carried as
// timegm does and the normalised fields from gmtime (Sunday = 0, yday from 0).
std::vector<std::vector<long long>> python_times(const std::vector<TmCase> &cases) {
  std::vector<std::string> args;
  for (const auto &c : cases) {
    std::ostringstream a;
    a << c.year << "," << c.mon << "," << c.mday << "," << c.hour << "," << c.min << "," << c.sec;
    args.push_back(a.str());
  }
  const auto peer = orlinde_test::RunPython(
      // time.gmtime is bounded by the platform's time_t (32-bit on i386), so
      // the time is broken down with datetime after taking out whole 400-year
      // cycles; a cycle is a whole number of weeks, so weekday and yday hold.
      "import sys, calendar, datetime\n"
      "cycle = 146097 * 86400\n"
      "for a in sys.argv[1:]:\n"
      "  y, mo, d, h, mi, s = map(int, a.split(','))\n"
      "  y, mo = 1900 + y + mo // 12, mo % 12 + 1\n"
      "  t = calendar.timegm((y, mo, 1, 0, 0, 0)) + (d - 1) * 86400 + h * 3600 + mi * 60 + s\n"
      "  k, r = divmod(t, cycle)\n"
      "  g = (datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=r)).timetuple()\n"
      "  print(t, g.tm_year + 400 * k - 1900, g.tm_mon - 1, g.tm_mday, g.tm_hour, g.tm_min,"
      " g.tm_sec, (g.tm_wday + 1) % 7, g.tm_yday - 1)\n",
      args);
  std::vector<std::vector<long long>> out;
  for (const std::string &line : orlinde_test::SplitLines(peer.out)) {
    std::istringstream in(line);
    std::vector<long long> v;
    for (long long x; in >> x;) v.push_back(x);
    out.push_back(v);
  }
  return out;
}

TEST(MktimeTest, AgreesWithPythonTimegm) {
  const std::vector<TmCase> cases = {
      {70, 0, 1, 0, 0, 0},          {100, 1, 29, 12, 0, 0},     {100, 2, 0, 0, 0, 0},      // March 0 = Feb 29
      {101, 2, 0, 0, 0, 0},         {69, 11, 31, 23, 59, 59},   {138, 0, 19, 3, 14, 7},    // last 32-bit second
      {138, 0, 19, 3, 14, 8},       {70, 0, 1, 0, 0, 3600},     {70, 0, 2, 0, 0, -1},      // borrow a second
      {99, 12, 1, 0, 0, 0},         {100, -1, 1, 0, 0, 0},      {100, -13, 1, 0, 0, 0},    // month carries
      {72, 0, 366, 0, 0, 0},        {72, 1, 29, 0, 0, 0},       {100, 11, 31, 23, 59, 59}, // leap years
      {200, 1, 29, 0, 0, 0},        {104, 0, 1, -25, 0, 0},     {104, 0, -400, 0, 0, 0},
      {110, 5, 15, 25, 61, 61},     {110, 5, 15, -1, -1, -1},   {80, 0, 800000, 0, 0, 0},  // many 400-year cycles
      {100, 0, 1, 0, -1440, 0},     {136, 1, 29, 6, 28, 15},    {70, 0, 1, 0, 0, INT_MAX},  // 2038-01-19 03:14:07
      {70, 0, 1, 0, 0, INT_MIN},    {70, 0, 1, INT_MAX, 0, 0},  {8000, 0, 1, 0, 0, 0},
      {-1000, 0, 1, 0, 0, 0},       {70, 0, -1000000, 0, 0, 0}, {170, 300, 1, 0, 0, 0},
  };
  const auto py = python_times(cases);
  ASSERT_EQ(py.size(), cases.size()) << "python peer failed";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    const auto &want = py[i];
    ASSERT_EQ(want.size(), 9u);
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = c.year;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    tm.tm_wday = tm.tm_yday = -7;
    tm.tm_isdst = 42;
    const long long t = want[0];
    const long long expect = (t < 0 || t > INT32_MAX) ? -1 : t;
    EXPECT_EQ(qelsdk_mktime(&tm), expect) << "case " << i << ": want " << expect;
    const int fields[6] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int f = 0; f < 6; ++f) EXPECT_EQ(fields[f], want[1 + f]) << "case " << i << " field " << f;
    if (expect != -1) {
      EXPECT_EQ(tm.tm_wday, want[7]) << "case " << i;
      EXPECT_EQ(tm.tm_yday, want[8]) << "case " << i;
    } else if (t < 0) {
      EXPECT_EQ(tm.tm_wday, -7) << "case " << i << ": weekday set for a year before 1970";
    }
    EXPECT_EQ(tm.tm_isdst, 42);
  }
}

TEST(MktimeTest, ExtremeFieldsFailWithoutOverflow) {
  const TmCase extremes[] = {
      {INT_MAX, 0, 1, 0, 0, 0},      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {0, INT_MAX, 1, 0, 0, 0},
      {70, 0, INT_MAX, 0, 0, 0},     {70, 0, INT_MIN, 0, 0, 0},
  };
  for (const auto &c : extremes) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = c.year;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    EXPECT_EQ(qelsdk_mktime(&tm), -1) << c.year << " " << c.mon << " " << c.mday;
  }
  EXPECT_EQ(qelsdk_mktime(nullptr), -1);
}

}  // namespace
