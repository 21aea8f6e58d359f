// OLUtils::parse_rfc822_date against Python's email.utils.parsedate_to_datetime.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "common/test_util.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLUtils;

// Seconds since 1970 of each date by Python ("ERR" when it refuses one); a
// date without a usable zone counts as UTC, as it does for the engine.
std::vector<std::string> PythonTimestamps(const std::vector<std::string>& dates) {
  std::string program =
      "import sys, datetime\n"
      "from email.utils import parsedate_to_datetime\n"
      "for line in sys.stdin.read().split():\n"
      "    try:\n"
      "        d = parsedate_to_datetime(bytes.fromhex(line).decode('latin-1'))\n"
      "        if d.tzinfo is None: d = d.replace(tzinfo=datetime.timezone.utc)\n"
      "        print(int(d.timestamp()))\n"
      "    except Exception:\n"
      "        print('ERR')\n";
  // Hex lines, so that dates may hold line breaks.
  std::string input;
  for (const std::string& d : dates) input += orlinde_test::Hex(d) + "\n";
  return orlinde_test::SplitLines(orlinde_test::RunPython(program, {}, input).out);
}

bool FitsTimeT(const std::string& decimal) {
  const long long v = std::stoll(decimal);
  return static_cast<long long>(static_cast<time_t>(v)) == v;
}

TEST(OLUtilsDate, AgreesWithPython) {
  const std::vector<std::string> dates = {
      "Tue, 15 Nov 1994 08:12:31 +0200",
      "15 Nov 94 08:12:31 GMT",
      "Tue, 15 Nov 1994 08:12:31 EST",
      "Tue, 15 Nov 1994 08:12:31 PDT",
      "Tue, 15 Nov 1994 08:12:31 UT",
      "Tue,15 Nov 1994 08:12:31 +0200",
      "Tue, 15   Nov\t1994 08:12:31\r\n +0530",
      "Tue, 15 Nov 1994 8:2:1 -0130",
      "Mon, 1 Jan 2024 00:00:00 -0000",
      "Mon, 1 Jan 2024 10:00:00 XYZ",
      "1 Jan 49 00:00:00 +0000",
      "1 Jan 69 00:00:00 +0000",
      "31 Dec 1969 23:59:59 +0000",
      "1 Jan 1950 00:00:00 +0000",
      "Tue Nov 15 08:12:31 1994",   // asctime form keeps its time of day
      "Sun Jan  5 23:59:59 2025",
      "29 Feb 2024 12:00:00 +0000",
      "Tue, 19 Jan 2038 03:14:07 +0000",
      "Tue, 19 Jan 2038 03:14:08 +0000",
      "1 Jan 2100 00:00:00 +0000",
  };
  const auto want = PythonTimestamps(dates);
  ASSERT_EQ(want.size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    ASSERT_NE(want[i], "ERR") << dates[i];
    // Past the range of a 32-bit time_t the engine reports failure.
    const long long expected = FitsTimeT(want[i]) ? std::stoll(want[i]) : -1;
    EXPECT_EQ(static_cast<long long>(OLUtils::parse_rfc822_date(dates[i])), expected)
        << "'" << dates[i] << "': got " << OLUtils::parse_rfc822_date(dates[i])
        << ", want " << expected;
  }
}

// Where the engine deliberately reads a date differently from Python, each
// date is paired with a text Python reads the way the engine reads the first.
TEST(OLUtilsDate, DeliberateDifferencesFromPython) {
  const struct {
    std::string date, equivalent, why;
  } kCases[] = {
      {"Tue, 15 Nov 1994 08:12 +0200", "Tue, 15 Nov 1994 00:00:00 +0200",
       "a time of day needs hours, minutes and seconds"},
      {"1 Jan 05 00:00:00 +0000", "1 Jan 1905 00:00:00 +0000", "two-digit years 0-9 are 19xx"},
      {"1 Jan 50 00:00:00 +0000", "1 Jan 1950 00:00:00 +0000", "two-digit years 50-68 are 19xx"},
      {"15 Nov 994 08:12:31 +0000", "15 Nov 2894 08:12:31 +0000", "three-digit years get 1900"},
      {"Tue, 15 Nov 1994 08:12:31 CET", "Tue, 15 Nov 1994 08:12:31 +0100", "wider zone table"},
      {"Tue, 15 Nov 1994 08:12:31 ACST", "Tue, 15 Nov 1994 08:12:31 +0930", "wider zone table"},
      {"15 Nov 1994", "15 Nov 1994 00:00:00 +0000", "a date alone is midnight UTC"},
      {"Fri, 9 Feb 2024 24:00:00 +0000", "Fri, 9 Feb 2024 00:00:00 +0000",
       "out-of-range time fields read as 0"},
      {"32 Jan 2024 00:00:00 +0000", "1 Feb 2024 00:00:00 +0000", "day overflow normalised"},
      {"0 Mar 2024 06:00:00 +0000", "29 Feb 2024 06:00:00 +0000", "day 0 is the last day before"},
  };
  std::vector<std::string> equivalents;
  for (const auto& c : kCases) equivalents.push_back(c.equivalent);
  const auto want = PythonTimestamps(equivalents);
  ASSERT_EQ(want.size(), equivalents.size());
  for (size_t i = 0; i < equivalents.size(); ++i) {
    ASSERT_NE(want[i], "ERR") << kCases[i].equivalent;
    const long long expected = FitsTimeT(want[i]) ? std::stoll(want[i]) : -1;
    EXPECT_EQ(static_cast<long long>(OLUtils::parse_rfc822_date(kCases[i].date)), expected)
        << "'" << kCases[i].date << "' (" << kCases[i].why << ")";
  }
}

TEST(OLUtilsDate, ReferenceValues) {
  const struct {
    const char* text;
    long long want;
  } kCases[] = {{"Tue, 15 Nov 1994 08:12:31 +0200", 784879951},
                {"15 Nov 94 08:12:31 GMT", 784887151},
                {"Tue, 15 Nov 1994 08:12:31 EST", 784905151}};
  for (const auto& c : kCases) {
    const long long got = OLUtils::parse_rfc822_date(c.text);
    EXPECT_EQ(got, c.want) << "'" << c.text << "': got " << got << ", want " << c.want;
  }
}

TEST(OLUtilsDate, UnrecognisedDatesFail) {
  // The failure value carries no zone adjustment, and does not depend on the
  // width of time_t.
  for (const char* text : {"", "not a date", "15 nov 1994 08:12:31 +0000",
                           "Nov 1994 08:12:31 +0200", "08:12:31 EST", "15-Nov-1994 +0500"}) {
    EXPECT_EQ(OLUtils::parse_rfc822_date(text), static_cast<time_t>(-1)) << "'" << text << "'";
  }
}

}  // namespace

namespace {

// A text that repeats a date many times is parsed from the first match of
// each pattern: the work stays linear and small (10 MB of dates once cost
// seconds and hundreds of MB of match copies).
TEST(OLUtilsDate, RepeatedDatesCostOneSearchEach) {
  const std::string one = "Tue, 3 Mar 2020 10:20:30 +0100";
  std::string big;
  big.reserve(10u << 20);
  while (big.size() < (10u << 20)) big += one + " ";
  const auto start = std::chrono::steady_clock::now();
  const time_t got = Orlinde::OLUtils::parse_rfc822_date(big);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got, Orlinde::OLUtils::parse_rfc822_date(one));
  EXPECT_LT(seconds, 20.0) << "generous for a loaded machine under sanitizers";
}

}  // namespace

namespace {

// utcSeconds counts as glibc's timegm does, fields out of range carried;
// the table reaches past 2038 and before 1970 where time_t is 64 bits wide.
TEST(OLUtilsUtcSeconds, CountsAsTimegmWithCarries) {
  struct Case {
    const char* name;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {"epoch", 1970, 1, 1, 0, 0, 0},
      {"leap day", 2000, 2, 29, 23, 59, 59},
      {"century non-leap", 1900, 3, 1, 0, 0, 0},
      {"month 13 carries into the year", 2023, 13, 1, 0, 0, 0},
      {"month 0 is December before", 2024, 0, 15, 12, 0, 0},
      {"negative month", 2024, -13, 1, 0, 0, 0},
      {"day 0 is the last day before", 2024, 3, 0, 0, 0, 0},
      {"day past the month", 2023, 2, 31, 0, 0, 0},
      {"hours minutes seconds carry", 2024, 1, 1, 25, 61, 61},
      {"beyond 32-bit time_t", 2040, 1, 1, 0, 0, 0},
      {"before 1970", 1969, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    const int64_t got =
        OLUtils::utcSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (sizeof(time_t) < 8 && (c.year >= 2038 || c.year < 1970)) continue;
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    const int64_t want = static_cast<int64_t>(timegm(&tm));
    EXPECT_EQ(got, want) << c.name << ": got " << got << ", want " << want;
  }
}

}  // namespace
