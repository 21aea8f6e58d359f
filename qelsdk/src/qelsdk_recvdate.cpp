/*
 * Two small decisions of the message scanner: the time of a Received field
 * (and of the Date field) from its date text, and the attachment type of a
 * MIME part, which decides whether the part is scanned.
 */
#include <string.h>
#include <time.h>

#include "qelsdk_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_utf8.h"

namespace {

constexpr const char *kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// Longest month; February always allows 29 (the conversion normalises).
constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct Zone {
  const char *name;
  int hours;
};
constexpr Zone kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                           {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};

// Digit runs are capped so that no value overflows an int.
constexpr int kMaxDigits = 9;

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

class Cursor {
 public:
  Cursor(const char *p, int len) : p_(p), end_(p + (len > 0 ? len : 0)) {}
  int left() const { return static_cast<int>(end_ - p_); }
  bool at_end() const { return p_ >= end_; }
  char peek() const { return at_end() ? '\0' : *p_; }
  void next() { ++p_; }
  const char *pos() const { return p_; }
  // At least one digit; false for none or a run too long for an int.
  bool number(int *out) {
    int n = 0, v = 0;
    while (!at_end() && is_digit(*p_)) {
      if (++n > kMaxDigits) return false;
      v = v * 10 + (*p_ - '0');
      ++p_;
    }
    *out = v;
    return n > 0;
  }
  // At least one blank.
  bool blanks() {
    const char *start = p_;
    while (!at_end() && is_blank(*p_)) ++p_;
    return p_ > start;
  }

 private:
  const char *p_;
  const char *end_;
};

// Zone offset in hours and minutes (both carrying the sign).
bool parse_zone(Cursor &c, int *zh, int *zm) {
  *zh = 0;
  *zm = 0;
  if (c.at_end()) return false;
  const char first = c.peek();
  // A single military letter.
  if (c.left() == 1 || is_blank(c.pos()[1])) {
    const char l = lower(first);
    if (l >= 'a' && l <= 'i') {
      *zh = -(l - 'a' + 1);
      return true;
    }
    if (l >= 'n' && l <= 'y') {
      *zh = l - 'n' + 1;
      return true;
    }
    if (l == 'z') return true;
    return false;
  }
  if (c.left() > 4 && (first == '+' || first == '-')) {
    c.next();
    int v = 0;
    if (!c.number(&v)) return false;
    const int sign = first == '-' ? -1 : 1;
    *zh = sign * (v / 100);
    *zm = sign * (v % 100);
    return true;
  }
  // A zone name: its first two characters, and the third when there is one.
  char name[4] = {lower(c.pos()[0]), lower(c.pos()[1]), '\0', '\0'};
  if (c.left() > 2) name[2] = lower(c.pos()[2]);
  for (const Zone &z : kZones) {
    if (strcmp(name, z.name) == 0) {
      *zh = z.hours;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

time_t qelsdk_parse_received_date(const char *text, int len) {
  if (text == nullptr || len <= 0) return -1;
  Cursor c(text, len);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!c.number(&day) || !c.blanks() || c.left() < 4) return -1;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (lower(c.pos()[0]) == kMonths[m][0] && lower(c.pos()[1]) == kMonths[m][1] &&
        lower(c.pos()[2]) == kMonths[m][2]) {
      month = m;
      break;
    }
  }
  if (month < 0) return -1;
  while (!c.at_end() && !is_blank(c.peek())) c.next();
  if (!c.blanks()) return -1;
  const char *year_start = c.pos();
  if (!c.number(&year)) return -1;
  const int year_digits = static_cast<int>(c.pos() - year_start);
  if (year > 1900) {
    year -= 1900;
  } else if (year_digits <= 2 && year < 50) {
    year += 100;  // RFC 5322, 4.3: 00-49 are 2000-2049, 50-99 are 1950-1999
  }
  if (!c.blanks()) return -1;
  if (!c.number(&hour) || hour > 23 || c.peek() != ':') return -1;
  c.next();
  if (!c.number(&minute) || minute > 59) return -1;
  if (c.peek() == ':') {
    c.next();
    if (!c.number(&second)) return -1;
  }
  if (!c.blanks()) return -1;
  int zh = 0, zm = 0;
  if (!parse_zone(c, &zh, &zm)) return -1;
  if (second > 59 || day < 1 || day > kMonthDays[month]) return -1;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = year;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour - zh;
  tm.tm_min = minute - zm;
  tm.tm_sec = second;
  return static_cast<time_t>(qelsdk_mktime(&tm));
}

void set_att_type(qel_scanner *s, int type, const char *mime) {
  s->attach_type = type;
  if (mime != nullptr) {
    size_t n = strlen(mime);
    if (n > QELSDK_SCANNER_MIME_SIZE - 1) n = QELSDK_SCANNER_MIME_SIZE - 1;
    memcpy(s->attach_mime, mime, n);
    s->attach_mime[n] = '\0';
  }
  qel_sdk *h = s->qelsdk;
  if (h != nullptr && h->filter.filter_support != nullptr && h->filter.filter_support(type, mime) != 0) {
    s->filter_part = 1;
    return;
  }
  if (type != MESSAGE_ATTACH && type != MULTIPART_ATTACH) {
    // Scanned text types: HTML, plain, other text, delivery status and
    // disposition notification (bit mask 0x1e8 over the type numbers).
    if (type > DISPOS_NOTIF_ATTACH || type < 0 || ((0x1e8 >> type) & 1) == 0) {
      s->skip_part = SKIPART_CNTYPE;
      return;
    }
  }
  if (s->skip_part == SKIPART_CNTYPE || s->skip_part == SKIPART_PREAMBLE)
    s->skip_part = SKIPART_NONE;
}

void reset_att_type_by_file_ext(qel_scanner *s, const char *name, int len) {
  if (name == nullptr || len <= 0 || name[len - 1] == '.') return;
  int dot = len - 1;
  while (dot >= 0 && name[dot] != '.') --dot;
  const char *ext = name + dot + 1;
  const int ext_len = len - dot - 1;
  if (ext_len > 5) return;
  char low[6];
  for (int i = 0; i < ext_len; ++i) low[i] = lower(ext[i]);
  low[ext_len] = '\0';
  int type = -1;
  if (strcmp(low, "html") == 0 || strcmp(low, "shtml") == 0 || strcmp(low, "htm") == 0) {
    type = HTML_ATTACH;
  } else if (strcmp(low, "txt") == 0) {
    type = TEXT_PLAIN_ATTACH;
  } else if (strcmp(low, "csv") == 0 || strcmp(low, "tsv") == 0) {
    type = TEXT_ATTACH;
  }
  if (type < 0) return;
  s->attach_type = type;
  s->skip_part = SKIPART_NONE;
}

}  // extern "C"
