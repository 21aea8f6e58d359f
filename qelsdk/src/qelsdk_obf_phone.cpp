// Obfuscated phone numbers: turns a matched candidate ("555.l23.4567",
// "+7 495 123 45 6O", "(495)123456O") into a normalised number, decides
// whether it is one, and scores it.
//
// The normalised text holds digits, x (an international prefix: a leading
// plus sign, 00, 011, or one inferred from the layout) and v (an area-code
// bracket). It is written from the second byte of deobf_token so that an x
// can be put in front of it.
#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_obf_internal.h"
#include "qelsdk_utf8.h"

namespace {

constexpr const char kSrc[] = "qelsdk_obf_phone.cpp";
// Compared with the digits alone; x and v markers do not count towards it.
constexpr int kMinPhone = 7;

struct PhoneCounters {
  int cyr_obf_cnt = 0;
  int lat_obf_cnt = 0;
  int dots_cnt = 0;
  // Number of x and v characters in the token. The token length minus this value is the digit
  // count, so each step that adds or removes a marker has to adjust it.
  int extra_sym_cnt = 0;
  int max_part_len = 0;
  int last_part_len = 0;
  int zeros_cnt = 0;
  int parts_cnt = 0;
  // Offsets into the matched text, not the output, because the output writes v for every kind of
  // bracket and Probability needs the original pair.
  int brackets_pos[2] = {0, 0};
  int have_large_space = 0;
  // Starts as a space, then holds the last separator that could belong to an expression; 0 means
  // the separators rule an expression out, and that is final.
  int suspect_expr = ' ';
};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Slashes, backslashes and bars serve as brackets here, but Normalise also counts each of them as
// a substitution.
bool IsPhoneBracket(unsigned char c) {
  return c == '(' || c == ')' || c == '[' || c == ']' || c == '/' || c == '\\' || c == '|';
}

// The digit a two-byte Cyrillic look-alike (D0 xx) stands for, or 0.
char CyrillicDigit(unsigned char second) {
  // The caller has already seen the lead byte 0xD0. The result 0 is a NUL, distinct from the digit
  // '0', and means the pair is no look-alike.
  switch (second) {
    case 0x97:
    case 0xB7: return '3';
    case 0x9E:
    case 0xBE: return '0';
    case 0xA7: return '4';
    case 0xB1: return '6';
    default: return 0;
  }
}

// Everything decided about one candidate.
struct Phone {
  const unsigned char *in = nullptr;  // matched text
  int n = 0;                          // its length
  char *ph = nullptr;                 // normalised text (deobf_token + 1)
  int phlen = 0;
  // Equals ph at first. Prefix handling moves it one byte back or some bytes forward instead of
  // shifting the whole number.
  char *tok = nullptr;                // token start inside deobf_token
  int tlen = 0;
  int brackets = 0;       // markers written (at most 2)
  int first_bracket = 0;  // output position of the first marker
  // Each bracket adds one, so the value is -1 after the first and 0 after the second; only from
  // then on are characters counted. A value of 0 or more therefore means a complete pair was seen.
  int cnt_dig_after_br = -2;
  int cc = 0;
  PhoneCounters k;
};

// Makes one pass over the match, writing at most one output byte per input byte. The four kind
// counts in cnt are only incremented, so they must be zero on entry.
void Normalise(Phone &p, int *cnt) {
  PhoneCounters &k = p.k;
  int i = 0;
  int space_len = 0;
  if (p.n > 0 && p.in[0] == '+') {
    p.ph[p.phlen++] = 'x';
    ++k.extra_sym_cnt;
    i = 1;
  }
  while (i < p.n) {
    const unsigned char c = p.in[i];
    char ch = 0;
    bool phone_char = true;
    if (IsDigit(c)) {
      ch = static_cast<char>(c);
      if (c == '0') ++k.zeros_cnt;
      ++i;
    } else if (IsAsciiLetter(c)) {
      ch = deobf_phone_letter(static_cast<char>(c));
      ++cnt[OBF_SUBSTITUTION];
      ++k.lat_obf_cnt;
      ++i;
    } else if (c == 0xD0 && i + 1 < p.n && CyrillicDigit(p.in[i + 1]) != 0) {
      ch = CyrillicDigit(p.in[i + 1]);
      ++cnt[OBF_SUBSTITUTION];
      ++k.cyr_obf_cnt;
      i += 2;
    } else if (c == 0xD0) {
      QELSDK_WARN(kSrc, "deobfuscate_phone", __LINE__, "Error in phone deobfuscation function!!");
      ch = 0;
      ++i;
    } else {
      phone_char = false;
    }
    if (phone_char) {
      p.ph[p.phlen++] = ch;
      if (p.cnt_dig_after_br >= 0) ++p.cnt_dig_after_br;
      // A group is counted at its first character, when the length since the last separator or
      // bracket is still 0.
      if (k.last_part_len == 0) ++k.parts_cnt;
      ++k.last_part_len;
      space_len = 0;
      continue;
    }
    if (IsPhoneBracket(c)) {
      // The first two brackets write their markers. A third writes none
      // (so it is no marker character either) but still ends the group in
      // front of it and counts among the characters behind the second.
      if (p.brackets >= 2) {
        QELSDK_ERROR(kSrc, "deobfuscate_phone", __LINE__, errno, 0,
                     "Error in obfuscated phone regexp, received excess bracket!");
      } else {
        if (p.brackets == 0) p.first_bracket = p.phlen;
        k.brackets_pos[p.brackets++] = i;
        p.ph[p.phlen++] = 'v';
        ++k.extra_sym_cnt;
      }
      if (c == '/' || c == '\\' || c == '|') ++cnt[OBF_SUBSTITUTION];
      k.max_part_len = std::max(k.max_part_len, k.last_part_len);
      ++p.cnt_dig_after_br;
      k.last_part_len = 0;
      space_len = 0;
      ++i;
      continue;
    }
    // A separator.
    if (c != ' ' && c != '-') {
      ++cnt[OBF_NOISE];
      if (c == '.') ++k.dots_cnt;
    }
    ++space_len;
    // Testing for exactly 3 counts a wide gap once however long it gets; a fourth separator in a
    // row only sets have_large_space.
    if (space_len == 3) ++cnt[OBF_SEGMENTATION];
    if (space_len > 3) k.have_large_space = 1;
    k.max_part_len = std::max(k.max_part_len, k.last_part_len);
    k.last_part_len = 0;
    // A dot or caret seen twice with no other non-space separator between them clears the state:
    // "555.123.4567" ends at 0, while "12.5-3.1" ends holding a dot because the dash came between.
    if (k.suspect_expr != 0 && c != ' ') {
      if (c == '.' || c == '^') {
        k.suspect_expr = k.suspect_expr == c ? 0 : c;
      } else if (c == '"' || c == '*' || c == '+' || c == '-' || c == '=') {
        k.suspect_expr = c;
      } else {
        k.suspect_expr = 0;
      }
    }
    ++i;
  }
  // The last group has no separator behind it, so its length is taken into the maximum here.
  k.max_part_len = std::max(k.max_part_len, k.last_part_len);
  cnt[OBF_UNKNOWN] = cnt[1] + cnt[2] + cnt[3] + cnt[4];
}

// --- Exclusions: dates, IPv4 addresses and time ranges -------------------

// Length of the digit run at `i` (0 when none).
int Digits(const unsigned char *s, int n, int i) {
  int j = i;
  while (j < n && IsDigit(s[j])) ++j;
  return j - i;
}

// Tests for a date starting at p, which must be the first digit of its run. Both separators must
// be the same, and a four-digit group may stand first or last but not both: "2024-05-17" and
// "12.05.2024" match, while "555.123.4567" fails on its three-digit first group.
bool DateAt(const unsigned char *s, int n, int p) {
  const int before = p > 0 ? s[p - 1] : -1;
  const int g1 = Digits(s, n, p);
  if (!(g1 == 1 || g1 == 4 || (g1 == 2 && s[p] <= '3'))) return false;
  int i = p + g1;
  if (i >= n) return false;
  const unsigned char sep = s[i];
  if (sep != '-' && sep != '.' && sep != '/') return false;
  // The same separator in front means the digits continue a longer chain, so this is not the start
  // of a date.
  if (before == sep) return false;
  ++i;
  if (i < n && s[i] == ' ') ++i;
  const int g2 = Digits(s, n, i);
  if (!(g2 == 1 || (g2 == 2 && s[i] <= '3'))) return false;
  i += g2;
  if (i >= n || s[i] != sep) return false;
  ++i;
  if (i < n && s[i] == ' ') ++i;
  const int g3 = Digits(s, n, i);
  if (!(g3 == 1 || g3 == 2 || (g3 == 4 && g1 <= 2))) return false;
  i += g3;
  if (i == n) return true;
  const unsigned char next = s[i];
  if (next == ' ') return true;
  const bool clean_begin = p == 0 || before == ' ';
  // Lets a date open a range, as in "1.2.2024-5.2.2024", where the dash differs from the date's
  // own separator.
  if (next == '-' && sep != '-' && clean_begin) return true;
  if (IsDigit(next) || IsAsciiLetter(next) || next == '.' || next == '/' || next >= 0x80)
    return false;
  // Other punctuation may follow when the date starts the text or follows a space, or when the
  // same character encloses it on both sides, such as a pair of quotes.
  return clean_begin || before == next;
}

bool IpAt(const unsigned char *s, int n, int p) {
  int i = p;
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (i >= n || s[i] != '.') return false;
      ++i;
    }
    const int d = Digits(s, n, i);
    if (d < 1 || d > 3) return false;
    i += d;
  }
  return i == n || s[i] == ' ' || s[i] == '-' || s[i] == '/' || s[i] == '"';
}

// An hour.minutes pair at `i`; the end in *end. `day_minutes` admits the
// minutes of a date (first digit 0..3) instead of 0..5.
bool ClockAt(const unsigned char *s, int n, int i, bool day_minutes, int *end) {
  const int h = Digits(s, n, i);
  if (!(h == 1 || (h == 2 && s[i] <= '3'))) return false;
  i += h;
  if (i >= n || s[i] != '.') return false;
  ++i;
  const int m = Digits(s, n, i);
  if (!(m == 1 || (m == 2 && s[i] <= (day_minutes ? '3' : '5')))) return false;
  *end = i + m;
  return true;
}

// Accepts "9.30-17.45", and also a time followed by a date, as in "10.30 - 12.05.2024".
bool TimeRangeAt(const unsigned char *s, int n, int p) {
  int i = 0;
  if (!ClockAt(s, n, p, false, &i)) return false;
  bool dash = false;
  int j = i;
  while (j < n && (s[j] == ' ' || s[j] == '-')) dash |= s[j++] == '-';
  // Spaces alone do not make a range; at least one dash has to stand between the two halves.
  if (!dash) return false;
  auto completes = [&](int e) { return e == n || s[e] == ' ' || s[e] == '-' || s[e] == '"'; };
  int e = 0;
  if (ClockAt(s, n, j, false, &e) && completes(e)) return true;
  // The stricter test has failed by now. In "12.05.2024" the pair "12.05" is followed by a dot, so
  // it is retried as day and month with a year of one to four digits behind it.
  if (ClockAt(s, n, j, true, &e) && e < n && s[e] == '.') {
    const int y = Digits(s, n, e + 1);
    if (y >= 1 && y <= 4 && completes(e + 1 + y)) return true;
  }
  return false;
}

bool Excluded(const unsigned char *s, int n) {
  for (int p = 0; p < n; ++p) {
    // Looks only at the first digit of each run, so the tail of a longer number cannot pass for a
    // date or an address.
    if (!IsDigit(s[p]) || (p > 0 && IsDigit(s[p - 1]))) continue;
    const int before = p > 0 ? s[p - 1] : -1;
    if ((before == -1 || before == ' ' || before == '"' || before == '\'' || before == '-') &&
        DateAt(s, n, p))
      return true;
    if (before == -1 || before == ' ' || before == '"') {
      if (IpAt(s, n, p) || TimeRangeAt(s, n, p)) return true;
    }
  }
  return false;
}

// --- Prefix and country code ----------------------------------------------

// Puts an x in front of the normalised text (in the buffer's first byte).
void PrependX(Phone &p) {
  // Uses the byte reserved in front of ph, so tok must still equal ph when this is called.
  p.tok = p.ph - 1;
  p.tok[0] = 'x';
  ++p.tlen;
  ++p.k.extra_sym_cnt;
}

// Removes the bracket group after "x<code>": x and the code move right so
// they stand before the digits behind the group. False when the national
// length without the group leaves min..max.
bool RemoveGroupAfterCode(Phone &p, int code_len, int national,
                          const phone_range_for_country &r) {
  // For "x44v0v2079460958" the group holds one digit and national is 11. If the country admits 10,
  // "x44" is copied three bytes to the right over "v0v", which leaves "x442079460958".
  const char *open = p.tok + 1 + code_len;
  if (open >= p.tok + p.tlen || *open != 'v') return false;
  const char *end = p.tok + p.tlen;
  const char *close = static_cast<const char *>(
      std::memchr(open + 1, 'v', static_cast<size_t>(end - (open + 1))));
  if (close == nullptr) return false;
  const int in_br = static_cast<int>(close - open - 1);
  if (national - in_br < r.min || national - in_br > r.max) return false;
  const int shift = in_br + 2;
  // memmove is needed because source and target overlap when the code is long: with a three-digit
  // code and a one-digit group, four bytes move by three.
  std::memmove(p.tok + shift, p.tok, static_cast<size_t>(1 + code_len));
  p.tok += shift;
  p.tlen -= shift;
  // Both v markers are gone, which keeps the token length minus extra_sym_cnt equal to the digit
  // count.
  p.k.extra_sym_cnt -= 2;
  return true;
}

// Trims the last group of a number that is too long for its country code.
// Returns false to reject; may shorten the match (*orig_len).
bool TrimLastGroup(Phone &p, int *cnt, int *national, const phone_range_for_country &r,
                   int code_len, int *orig_len) {
  // Walks back over the last group in the matched text, shortening the token by one per character
  // and taking back the disguise counts that Normalise added for it. OBF_UNKNOWN is the total, so
  // it drops with each of them.
  int j = p.n;
  // Stays true only when an apostrophe stands directly in front of the group; it then belongs to
  // the gap measured below.
  bool apostrophe = false;
  while (j > 0) {
    const unsigned char b = p.in[j - 1];
    if (IsDigit(b) || IsAsciiLetter(b)) {
      if (!IsDigit(b)) {
        --cnt[OBF_SUBSTITUTION];
        --cnt[OBF_UNKNOWN];
      }
      --j;
    } else if (b >= 0x80 && j >= 2 && p.in[j - 2] == 0xD0) {
      --cnt[OBF_SUBSTITUTION];
      --cnt[OBF_UNKNOWN];
      j -= 2;
    } else if (b == '\'') {
      --cnt[OBF_NOISE];
      --cnt[OBF_UNKNOWN];
      apostrophe = true;
      --j;
      continue;
    } else {
      break;
    }
    apostrophe = false;
    --p.tlen;
    --*national;
    if (p.cnt_dig_after_br > 0) --p.cnt_dig_after_br;
  }
  if ((p.brackets == 2 && p.cnt_dig_after_br <= 4) || *national < r.min) return false;
  int run_start = j;
  while (run_start > 0) {
    const unsigned char b = p.in[run_start - 1];
    if (IsDigit(b) || IsAsciiLetter(b) || b >= 0x80 || IsPhoneBracket(b)) break;
    if (b != ' ' && b != '-') {
      --cnt[OBF_NOISE];
      --cnt[OBF_UNKNOWN];
    }
    --run_start;
  }
  // Normalise counted a gap of three or more separators as one segmentation, so removing such a
  // gap takes that one back.
  if (j - run_start + (apostrophe ? 1 : 0) > 2) {
    --cnt[OBF_SEGMENTATION];
    --cnt[OBF_UNKNOWN];
  }
  // What is left must still be disguised. With a maximum of 10, "+7 495 123 45 67 8O" is rejected,
  // as its only substitution was in the trimmed group, while "+7 495 l23 45 67 8O" is kept and
  // ends after "67".
  if (cnt[OBF_UNKNOWN] < 1) return false;
  const char *nat = p.tok + 1 + code_len;
  const bool single_zero = nat[0] == '0' && nat[1] != '0';
  // The match is shortened only if CountryCode can still bring the number into range: it fits
  // already, dropping a single leading zero makes it fit, or the digits behind the bracket pair
  // fit alone.
  if (*national <= r.max || (p.brackets < 2 && single_zero && *national <= r.max + 1) ||
      (p.brackets == 2 && p.cnt_dig_after_br >= r.min && p.cnt_dig_after_br <= r.max)) {
    *orig_len = run_start;
  }
  return true;
}

// Scores of a phone token (obf_calculate_phone_indexes). Each addition that
// involves a variable score is made in floating point and truncated.
void CalculateIndexes(const Phone &p, QELSDK_EXTRA_INFO *ei) {
  const PhoneCounters &k = p.k;
  const int *cnt = ei->obf_index_info.obf_count;
  const bool letters = k.cyr_obf_cnt + k.lat_obf_cnt > 0;
  auto add = [](int base, float extra) { return static_cast<int>(static_cast<float>(base) + extra); };
  int obf = 0;
  int spam = 0;
  if (k.cyr_obf_cnt != 0) {
    // The score grows by less with each further letter: one gives 60, two give 90, and three or
    // more give 105.
    obf = 50;
    spam = add(spam, calc_variable_score(static_cast<float>(k.cyr_obf_cnt), 60, 3, 0.5f));
  }
  if (k.lat_obf_cnt != 0) {
    obf += 30;
    spam = add(spam, calc_variable_score(static_cast<float>(k.lat_obf_cnt), 44, 3, 0.5f));
  }
  // The substitutions that remain are slashes, backslashes or bars used as brackets.
  if (cnt[OBF_SUBSTITUTION] - k.cyr_obf_cnt - k.lat_obf_cnt > 0) {
    obf += 10;
    spam += 15;
  }
  if (cnt[OBF_NOISE] != 0) {
    obf += 15;
    const int other = cnt[OBF_NOISE] - k.dots_cnt;
    // All noise is dots. These are common in plain numbers, so they score only 5 unless look-alike
    // letters occur or there are more than four dots.
    if (other < 1) {
      if (letters || k.dots_cnt > 4) {
        spam = add(spam, calc_variable_score(static_cast<float>(k.dots_cnt), 20, 3, 0.8f));
      } else {
        spam += 5;
      }
    } else {
      obf += 20;
      if (k.extra_sym_cnt > 0 || letters || k.max_part_len == 1) {
        spam = add(spam, calc_variable_score(static_cast<float>(other), 20, 3, 0.8f));
      } else {
        spam = add(spam, calc_variable_score(static_cast<float>(other), 8, 2, 1.3f));
      }
    }
  }
  if (cnt[OBF_SEGMENTATION] != 0) {
    obf += 10;
    spam += 5;
  }
  // Every digit stands alone, as in "5 5 5 1 2 3 4".
  if (k.max_part_len == 1) {
    obf += 20;
    spam += 50;
  }
  ei->obf_index_info.obf_index = std::min(obf, 100);
  ei->obf_index_info.spam_index = std::min(spam, 100);
}

// How likely the find is a phone number, 0..100.
int Probability(const Phone &p, int orig_len) {
  // Takes the shortened orig_len, so that the test for a final digit looks at the end of the kept
  // text. It reads cc, so CountryCode has to run first for an international number.
  const PhoneCounters &k = p.k;
  const int l = p.tlen;
  const int d = l - k.extra_sym_cnt;
  const bool letters = k.cyr_obf_cnt + k.lat_obf_cnt > 0;
  int prob;
  if (p.cc != 0) {
    prob = p.in[0] == '+' ? 99 : 80;
  } else if (p.brackets < 2) {
    const bool ends_digit = orig_len > 0 && IsDigit(p.in[orig_len - 1]);
    int base = 6;
    int step = 8;
    if (letters) {
      base = ends_digit ? 40 : 20;
      step = ends_digit ? 4 : 8;
    }
    // Grows with length up to 13 characters: without letters, 10 characters give 6 + 8 * 4 = 38
    // and 13 or more give 54.
    prob = base + step * (l < 13 ? l - 6 : 6);
    if (p.tok[0] == '0') prob += 10;
    // Applies when the separators never ruled out an expression; numbers with look-alike letters
    // are exempt.
    if (k.dots_cnt + 1 < l && !letters && k.suspect_expr != 0) prob -= 20;
    if (k.parts_cnt < l) {
      if (l <= 8 && !(orig_len > 1 && (IsDigit(p.in[1]) || IsAsciiLetter(p.in[1])))) {
        prob -= 20;
      } else if (2 * k.parts_cnt - 2 >= l && (letters || k.suspect_expr == 0)) {
        prob -= 10;
      }
    }
  } else if (p.tlen >= 3 && p.tok[0] == 'v' && IsDigit(static_cast<unsigned char>(p.tok[1])) &&
             p.tok[1] != '0' && p.tok[1] != '8' && p.tok[2] == 'v') {
    prob = 20;
  } else {
    const unsigned char open = p.in[k.brackets_pos[0]];
    const unsigned char close = p.in[k.brackets_pos[1]];
    if (close == ')') {
      prob = open == '(' ? 70 : 40;
    } else if (close == ']') {
      prob = open == '[' ? 60 : 40;
    } else {
      prob = open == close ? 70 : 40;
    }
  }
  if (static_cast<float>(k.zeros_cnt) >= 0.75f * static_cast<float>(d)) prob -= 25;
  if (k.parts_cnt <= 2) prob -= 20;
  // Digits spaced out one by one raise the probability, and wide gaps are then not held against
  // the number.
  if (k.parts_cnt == d) {
    prob += 15;
  } else if (k.have_large_space) {
    prob -= 10;
  }
  return std::clamp(prob, 0, 100);
}

// The international part: country code, national length and its fixes.
// False to reject.
bool CountryCode(Phone &p, int *cnt, int *orig_len) {
  // Expects x at tok[0]. Up to three digits are offered to the lookup, and the code it reports in
  // r.cc decides how many of them belong to the country.
  int digits = 0;
  while (digits < 3 && 1 + digits < p.tlen && IsDigit(static_cast<unsigned char>(p.tok[1 + digits])))
    ++digits;
  if (digits == 0) return false;
  phone_range_for_country r;
  if (check_phone_cc(p.tok + 1, digits, &r) == nullptr) return false;
  const int code_len = static_cast<int>(std::strlen(r.cc));
  int cc = 0;
  for (int i = 0; i < code_len; ++i) cc = cc * 10 + (r.cc[i] - '0');
  p.cc = cc;
  // For "+7 (495) l23-45-67" the token is "x7v495v1234567": 14 characters less one code digit and
  // three markers leave 10 national digits.
  int national = p.tlen - code_len - p.k.extra_sym_cnt;
  const bool plus = p.in[0] == '+';
  if (national < r.min || !(plus || national >= 9)) return false;
  // A bracket pair is accepted only directly behind the country code.
  if (p.brackets >= 2 && !(1 + code_len < p.tlen && p.tok[1 + code_len] == 'v')) return false;
  auto within = [&]() {
    // Drops a bracketed zero behind the code, as in "+44 (0)20...". National must exceed the
    // minimum because one digit is lost.
    if (national > r.min && p.brackets == 2 && p.tlen > 3 + code_len &&
        p.tok[1 + code_len] == 'v' && p.tok[2 + code_len] == '0' && p.tok[3 + code_len] == 'v') {
      if (!RemoveGroupAfterCode(p, code_len, national, r)) return false;
    }
    return true;
  };
  if (national <= r.max) return within();
  // Only a number ending in something other than a plain digit is trimmed; one ending in a digit
  // goes straight to the fixes below.
  if (!IsDigit(p.in[p.n - 1])) {
    if (!TrimLastGroup(p, cnt, &national, r, code_len, orig_len)) return false;
    if (national <= r.max) return within();
  }
  if (p.brackets == 2) return RemoveGroupAfterCode(p, code_len, national, r);
  const char *nat = p.tok + 1 + code_len;
  // Drops a single zero behind the code by moving x and the code one byte right over it:
  // "x4402079460958" becomes "x442079460958". The marker count stays the same because only a digit
  // goes.
  if (nat < p.tok + p.tlen && nat[0] == '0' && nat[1] != '0' && national <= r.max + 1) {
    std::memmove(p.tok + 1, p.tok, static_cast<size_t>(1 + code_len));
    ++p.tok;
    --p.tlen;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

int deobfuscate_phone(qel_obf_scanner *s) {
  Phone p;
  p.in = reinterpret_cast<const unsigned char *>(s->orig_text);
  p.n = s->orig_len;
  // The output starts at the second byte and needs a terminating NUL, so at most OBF_TOKEN_SIZE -
  // 2 input bytes fit.
  if (p.in == nullptr || p.n <= 0 || p.n >= OBF_TOKEN_SIZE - 1) return 1;
  p.ph = s->deobf_token + 1;
  QELSDK_EXTRA_INFO *ei = s->extra_info;
  int *cnt = ei->obf_index_info.obf_count;
  Normalise(p, cnt);
  p.tok = p.ph;
  p.tlen = p.phlen;
  const int digits = p.phlen - p.k.extra_sym_cnt;

  // Gate: enough phone characters, and a plausible bracket layout.
  if (digits < kMinPhone) return 1;
  // Runs only when a bracket pair was seen. "(495)123456O" becomes "v495v1234560", with 7
  // characters behind the pair and 12 from the first bracket on, so it passes.
  if (p.cnt_dig_after_br >= 0 &&
      !(p.cnt_dig_after_br > 4 && (p.phlen - p.first_bracket > 9 || p.ph[0] == 'x')))
    return 1;

  // Prefix.
  const char c = p.ph[0];
  if ((digits >= 16 && c != '0') || ((digits == 7 || digits == 8) && c == '0')) return 1;
  bool international = c == 'x';
  // The second zero is overwritten with x and the first is left in front of tok, so "0044..."
  // becomes "x44..." without moving the rest.
  if (!international && p.phlen >= 2 && p.ph[0] == '0' && p.ph[1] == '0') {
    p.ph[1] = 'x';
    p.tok = p.ph + 1;
    --p.tlen;
    ++p.k.extra_sym_cnt;
    international = true;
  } else if (!international && digits >= 13 && p.phlen >= 3 && std::memcmp(p.ph, "011", 3) == 0) {
    p.ph[2] = 'x';
    p.tok = p.ph + 2;
    p.tlen -= 2;
    ++p.k.extra_sym_cnt;
    international = true;
  } else if (!international &&
             (p.first_bracket >= 2 || (p.first_bracket == 1 && c != '0' && c != '8'))) {
    PrependX(p);
    international = true;
  } else if (!international && digits >= 13) {
    if (c >= '1' && c <= '9') {
      PrependX(p);
      international = true;
    } else if (c == 'v' && p.phlen >= 2 && p.ph[1] != '0') {
      const char *close = static_cast<const char *>(
          std::memchr(p.ph + 1, 'v', static_cast<size_t>(p.phlen - 1)));
      if (close != nullptr) {
        const int inner = static_cast<int>(close - (p.ph + 1));
        // Treats the bracketed group as the country code. "v123v4567890123" becomes
        // "x1234567890123": the digits slide over the closing v, and x takes the place of the
        // first digit.
        std::memmove(p.ph + 2, p.ph + 1, static_cast<size_t>(inner));
        p.ph[1] = 'x';
        p.tok = p.ph + 1;
        p.tlen = p.phlen - 1;
        --p.k.extra_sym_cnt;
        // Both bracket fields are reset because the pair no longer exists in the token; otherwise
        // CountryCode would look for a v behind the code.
        p.cnt_dig_after_br = -2;
        p.brackets = 0;
        international = true;
      }
    }
  }

  int orig_len = p.n;
  if (international && !CountryCode(p, cnt, &orig_len)) return 1;
  // A leading plus sign settles that this is a phone number, so only other candidates are tested.
  // The whole match is examined, even when trimming has shortened it.
  if (p.in[0] != '+' && Excluded(p.in, p.n)) return 1;

  p.tok[p.tlen] = '\0';
  ei->extra.ph_info.cc = p.cc;
  ei->prob = Probability(p, orig_len);
  CalculateIndexes(p, ei);
  s->token = p.tok;
  s->len = p.tlen;
  s->orig_len = orig_len;
  return 0;
}

char deobf_phone_letter(char letter) {
  switch (letter) {
    case 'o':
    case 'O': return '0';
    case 'l':
    case 'I': return '1';
    case 's':
    case 'S': return '5';
    case 'G': return '6';
    case 'g': return '9';
    default: return 0;
  }
}

float calc_variable_score(float arg, float unit_score, int up_bound, float delta) {
  // The cap comes first, so occurrences beyond up_bound add nothing.
  const float n = std::min(arg, static_cast<float>(up_bound));
  // Handled apart because the formula below would divide by zero.
  if (delta == 1.0f) return unit_score * n;
  return unit_score * (std::pow(delta, n) - 1.0f) / (delta - 1.0f);
}

}  // extern "C"
