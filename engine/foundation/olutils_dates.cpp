// OLUtils, Dates: RFC 822 date parsing.
#include "olutils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

// ===========================================================================
// Dates
// ===========================================================================

namespace {

// Zone abbreviations and their offsets from UTC.
struct ZoneOffset {
  const char* name;
  const char* offset;
};

constexpr ZoneOffset kZones[] = {
    {"UT", "+0000"},   {"UTC", "+0000"},  {"AST", "-0400"},  {"ADT", "-0300"},
    {"EST", "-0500"},  {"EDT", "-0400"},  {"CST", "-0600"},  {"CDT", "-0500"},
    {"MST", "-0700"},  {"MDT", "-0600"},  {"PST", "-0800"},  {"PDT", "-0700"},
    {"HST", "-1000"},  {"AKST", "-0900"}, {"AKDT", "-0800"}, {"GMT", "+0000"},
    {"BST", "+0100"},  {"IST", "+0100"},  {"WET", "+0000"},  {"WEST", "+0100"},
    {"CET", "+0100"},  {"CEST", "+0200"}, {"EET", "+0200"},  {"EEST", "+0300"},
    {"MSK", "+0300"},  {"MSD", "+0400"},  {"AEST", "+1000"}, {"AEDT", "+1100"},
    {"ACST", "+0930"}, {"ACDT", "+1030"}, {"AWST", "+0800"},
};

constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Decimal value of a digit run (no sign), saturating; "" gives 0.
int64_t DigitsValue(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > 1000000000) return v;  // far beyond any meaningful field
  }
  return v;
}

}  // namespace

int64_t OLUtils::utcSeconds(int64_t year, int64_t month, int64_t day, int64_t hour,
                            int64_t minute, int64_t second) {
  // Carry the month into the year first: DaysFromCivil takes months 1..12.
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 -= (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12)) * 12;
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

time_t OLUtils::parse_rfc822_date(std::string text) {
  try {
    static const char* const kMonthAlt = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";
    // Only the first match of each pattern is used: one search each, so the
    // cost stays linear in the text however many dates it repeats.
    std::vector<std::string> m;

    text = " " + text + " ";
    text = OLPcre(", {0,256}", "").replace(text, " ", -1);
    text = OLPcre("\\s{1,256}", "").replace(text, " ", -1);

    std::string dayText, monthText, yearText;
    bool haveTime = false;
    int64_t hour = 0, minute = 0, second = 0;
    auto setTime = [&](const std::string& h, const std::string& mi, const std::string& s) {
      hour = DigitsValue(h);
      minute = DigitsValue(mi);
      second = DigitsValue(s);
      if (hour >= 24) hour = 0;
      if (minute >= 60) minute = 0;
      if (second >= 60) second = 0;
      haveTime = true;
    };

    const OLPcre formA(std::string(" (\\d{1,256}) ") + kMonthAlt + " (\\d{4}) ", "");
    // asctime form: "Mon Jan  2 15:04:05 2006". Its time of day is taken from
    // the match itself, since the whole match is cut from the text.
    const OLPcre formB(std::string(" ") + kMonthAlt +
                           " +(\\d{1,256}) (\\d{1,256}):(\\d{1,256}):(\\d{1,256}) (\\d{4}) ",
                       "");
    const OLPcre formC(std::string(" (\\d{1,256}) ") + kMonthAlt + " (\\d{2,3}) ", "");
    if (formA.match_first(text, m) > 0 && m.size() >= 4) {
      dayText = m[1];
      monthText = m[2];
      yearText = m[3];
      text = formA.replace(text, " ", -1);
    } else if (formB.match_first(text, m) > 0 && m.size() >= 7) {
      monthText = m[1];
      dayText = m[2];
      yearText = m[6];
      // Digit runs of up to 256 bytes are accepted by the pattern; only up
      // to two digits make a time field, as in the general time rule below.
      if (m[3].size() <= 2 && m[4].size() <= 2 && m[5].size() <= 2)
        setTime(m[3], m[4], m[5]);
      text = formB.replace(text, " ", -1);
    } else if (formC.match_first(text, m) > 0 && m.size() >= 4) {
      dayText = m[1];
      monthText = m[2];
      yearText = m[3];
      text = formC.replace(text, " ", -1);
    } else {
      // No date: the failure value, whatever else the text holds.
      return static_cast<time_t>(-1);
    }

    lowerstring(monthText);
    int64_t month = 0;
    for (int i = 0; i < 12; ++i)
      if (monthText == kMonths[i]) month = i + 1;
    const int64_t day = DigitsValue(dayText);
    int64_t year = DigitsValue(yearText);
    if (year >= 10 && year <= 49)
      year += 2000;
    else if (year < 1000)
      year += 1900;

    if (!haveTime) {
      const OLPcre timeRe(" (\\d{0,2}):(\\d{0,2}):(\\d{0,2}) ", "");
      if (timeRe.match_first(text, m) > 0 && m.size() >= 4)
        setTime(m[1], m[2], m[3]);
    }

    std::string zone;
    const OLPcre numericZone(" ([-+]\\d{4}) ", "");
    const OLPcre namedZone("\\b([A-Z]{2,4})\\b", "");
    if (numericZone.match_first(text, m) > 0 && m.size() >= 2) {
      zone = m[1];
      text = numericZone.replace(text, " ", -1);
    } else if (namedZone.match_first(text, m) > 0 && m.size() >= 2) {
      zone = "-0000";
      for (const ZoneOffset& z : kZones) {
        if (m[1] == z.name) {
          zone = z.offset;
          break;
        }
      }
      text = namedZone.replace(text, " ", -1);
    }

    int64_t t = utcSeconds(year, month, day, hour, minute, second);
    if (zone.size() >= 5) {
      const std::string z = zone.substr(zone.size() - 5);
      if ((z[0] == '-' || z[0] == '+') && std::isdigit(static_cast<unsigned char>(z[1])) &&
          std::isdigit(static_cast<unsigned char>(z[2])) &&
          std::isdigit(static_cast<unsigned char>(z[3])) &&
          std::isdigit(static_cast<unsigned char>(z[4]))) {
        const int64_t offset = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 +
                               ((z[3] - '0') * 10 + (z[4] - '0')) * 60;
        t += z[0] == '-' ? offset : -offset;
      }
    }
    if (t < static_cast<int64_t>(std::numeric_limits<time_t>::min()) ||
        t > static_cast<int64_t>(std::numeric_limits<time_t>::max()))
      return static_cast<time_t>(-1);
    return static_cast<time_t>(t);
  } catch (const std::bad_alloc&) {
    return static_cast<time_t>(-1);
  }
}

}  // namespace Orlinde
