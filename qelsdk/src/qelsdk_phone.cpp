/*
 * Telephone number recognition: normalisation, the candidate tests, the
 * international prefix and country code, the shapes that are no phone
 * number (dates, two digit groups, thousands groups) and the probability.
 */
#include <string.h>

#include "qelsdk_coding_internal.h"
#include "qelsdk_phone_internal.h"
#include "qelsdk_tokens.h"
#include "qelsdk_utf8.h"

namespace {

constexpr char kIntlMarker = 'x';
constexpr char kBracketMarker = 'v';

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_open(char c) { return c == '(' || c == '['; }
bool is_close(char c) { return c == ')' || c == ']'; }

// Counters taken while normalising.
struct PhoneCounts {
  int digits = 0;
  int parts_delim = 0;
  int dashs = 0;
  int minus = 0;
  int zeros = 0;
  int second_bracket_pos = 0;  // last closing bracket in the lexeme, 0 none
  bool strange_ac = false;     // "(d)" with one digit other than 0
  bool blank_or_dash = false;
  int digits_after_last = 0;   // digits after the last closing bracket or leading "/"
  int inner_open = -1;         // normalised index of the last opening bracket inside
  bool leading_slash = false;
  int groups = 0;              // runs of digits in the whole lexeme
  // A run of one or two digits after another run, with a byte after it: a
  // date's middle group needs one.
  bool short_inner = false;
};

// Writes the normalised text of text[0..len) at out and returns its length.
// One pass: the byte before the current one is carried along (whether it
// was a digit, a dash or a blank) instead of being read again.
int normalise(const char *text, int len, char *out, PhoneCounts *c) {
  int o = 0;
  int i = 0;
  if (len > 0 && (text[0] == '+' || is_open(text[0]) || text[0] == '/')) {
    out[o++] = text[0] == '+' ? kIntlMarker : kBracketMarker;
    c->leading_slash = text[0] == '/';
    i = 1;
    while (i < len && is_blank(text[i])) ++i;
  }
  // The loop starts at 0 or after the leading sign and its blanks: the byte
  // before is no digit and no dash; it is a blank only after the blanks.
  enum Prev : unsigned char { kOther, kDigit, kDash, kBlank };
  Prev prev = i > 0 && is_blank(text[i - 1]) ? kBlank : kOther;
  int open_digits = -1;  // digits since the latest opening bracket, -1 outside
  char open_digit = 0;
  int digits = 0, zeros = 0, groups = 0, parts_delim = 0, after_last = 0;
  int run_start = 0;  // where the latest run of digits starts
  for (; i < len; ++i) {
    const char ch = text[i];
    if (is_digit(ch)) {
      // A whole run of digits at once (the byte before it is no digit: the
      // previous run was taken whole): copied and its zeros counted in one
      // tight loop, the counters that go by run or by digit count once.
      int j = i;
      do {
        const char d = text[j];
        out[o++] = d;
        zeros += d == '0';
        ++j;
      } while (j < len && is_digit(text[j]));
      const int n = j - i;
      digits += n;
      after_last += n;
      ++groups;
      run_start = i;
      prev = kDigit;
      if (open_digits >= 0) {
        open_digits += n;
        open_digit = text[j - 1];
      }
      i = j - 1;
      continue;
    }
    const bool after_digit = prev == kDigit;
    if (after_digit) {
      ++parts_delim;  // undone below for a byte that delimits no part
      if (groups >= 2 && i - run_start <= 2) c->short_inner = true;
    }
    if (is_open(ch) || is_close(ch)) {
      if (is_open(ch)) {
        c->inner_open = o;
        open_digits = 0;
      } else {
        c->second_bracket_pos = i;
        after_last = 0;
        if (open_digits == 1 && open_digit != '0') c->strange_ac = true;
        open_digits = -1;
      }
      out[o++] = kBracketMarker;
      prev = kOther;
      continue;
    }
    if (ch == '-') {
      c->blank_or_dash = true;
      if (prev != kDash) ++c->dashs;
      if (prev == kBlank && i + 1 < len && !is_blank(text[i + 1])) ++c->minus;
      prev = kDash;
      continue;
    }
    if (is_blank(ch)) {
      c->blank_or_dash = true;
      prev = kBlank;
      continue;
    }
    // slashes, dots and anything else are dropped and delimit no part
    parts_delim -= after_digit;
    prev = kOther;
  }
  c->digits_after_last = after_last;
  c->digits = digits;
  c->zeros = zeros;
  c->groups = groups;
  c->parts_delim = parts_delim;
  if (c->leading_slash && c->second_bracket_pos == 0) c->digits_after_last = c->digits;
  return o;
}

// Length of the run of digits at text[i..len).
int digit_run(const char *text, int len, int i) {
  int n = 0;
  while (i + n < len && is_digit(text[i + n])) ++n;
  return n;
}

// A day-month-year or year-month-day date starting at text[i].
// g1 is the length of the digit run there, which the first test reads.
bool date_at(const char *text, int len, int i, int g1) {
  if (!(g1 == 1 || (g1 == 2 && text[i] <= '3') || g1 == 4)) return false;
  int p = i + g1;
  if (p >= len || (text[p] != '-' && text[p] != '/')) return false;
  const char sep = text[p];
  if (i > 0 && !((text[i - 1] == '-' || is_blank(text[i - 1])) && text[i - 1] != sep)) return false;
  ++p;
  if (p < len && is_blank(text[p])) ++p;
  const int g2 = digit_run(text, len, p);
  if (!(g2 == 1 || (g2 == 2 && text[p] <= '3'))) return false;
  p += g2;
  if (p >= len || text[p] != sep) return false;
  ++p;
  if (p < len && is_blank(text[p])) ++p;
  const int g3 = digit_run(text, len, p);
  if (g3 == 0 || !(g3 <= 2 || (g3 == 4 && g1 <= 2))) return false;
  p += g3;
  if (p >= len || is_blank(text[p])) return true;
  const bool starts = i == 0 || is_blank(text[i - 1]);
  if (text[p] == '-') return sep == '/' && starts;
  return i == 0 || text[i - 1] == text[p] || is_blank(text[i - 1]);
}

// A date starts at the first digit of a run: the walk steps from run to run.
bool has_date(const char *text, int len) {
  for (int i = 0; i < len;) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const int g1 = digit_run(text, len, i);
    if (date_at(text, len, i, g1)) return true;
    i += g1;
  }
  return false;
}

// One digit group, a run of blanks and dashes, one more group at the end.
bool two_groups(const char *text, int len) {
  int p = digit_run(text, len, 0);
  if (p == 0) return false;
  const int sep = p;
  while (p < len && (is_blank(text[p]) || text[p] == '-')) ++p;
  if (p == sep) return false;
  const int g = digit_run(text, len, p);
  return g > 0 && p + g == len;
}

// 1-3 digits, then groups of exactly 3 digits each after a single blank.
bool thousands_groups(const char *text, int len) {
  int p = digit_run(text, len, 0);
  if (p < 1 || p > 3) return false;
  int groups = 0;
  while (p < len) {
    if (text[p] != ' ' || digit_run(text, len, p + 1) != 3) return false;
    p += 4;
    ++groups;
  }
  return groups > 0;
}

// Digits in s[0..n).
int count_digits(const char *s, int n) {
  int d = 0;
  for (int k = 0; k < n; ++k) d += is_digit(s[k]) ? 1 : 0;
  return d;
}

// Country code after the marker at *norm; fixes up the national number.
// Returns false when the candidate is refused.
bool country_code(char *norm, int *nlen, bool closing_bracket, QELSDK_EXTRA_INFO *extra) {
  const int after = 1;
  const int run = digit_run(norm, *nlen, after);
  if (run == 0) return false;
  phone_range_for_country r;
  if (check_phone_cc(norm + after, run < 3 ? run : 3, &r) == nullptr) return false;
  const int cclen = static_cast<int>(strlen(r.cc));
  int cc = 0;
  for (int k = 0; k < cclen; ++k) cc = cc * 10 + (r.cc[k] - '0');
  extra->extra.ph_info.cc = cc;
  const int nat_at = after + cclen;
  const int nat = count_digits(norm + nat_at, *nlen - nat_at);
  if (nat < r.min) return false;
  if (closing_bracket && (nat_at >= *nlen || norm[nat_at] != kBracketMarker)) return false;
  // A bracket group right after the code: its end and digits.
  int group_end = -1;
  int group_digits = 0;
  if (nat_at < *nlen && norm[nat_at] == kBracketMarker) {
    for (int k = nat_at + 1; k < *nlen; ++k) {
      if (norm[k] == kBracketMarker) {
        group_end = k;
        break;
      }
      ++group_digits;
    }
  }
  auto remove = [&](int from, int count) {
    memmove(norm + from, norm + from + count, static_cast<size_t>(*nlen - from - count));
    *nlen -= count;
  };
  if (group_end > 0 && group_digits == 1 && norm[nat_at + 1] == '0' && nat - 1 >= r.min &&
      nat - 1 <= r.max) {
    remove(nat_at, 3);  // "(0)" after the code
    return true;
  }
  if (nat <= r.max) return true;
  if (nat == r.max + 1 && norm[nat_at] == '0' && nat_at + 1 < *nlen && is_digit(norm[nat_at + 1]) &&
      norm[nat_at + 1] != '0') {
    remove(nat_at, 1);  // trunk prefix
    return true;
  }
  if (group_end > 0 && nat - group_digits >= r.min && nat - group_digits <= r.max) {
    remove(nat_at, group_end - nat_at + 1);
    return true;
  }
  return false;
}

int phone_prob(const char *text, const PhoneCounts &c, bool with_cc, QELSDK_EXTRA_INFO *extra) {
  const int d = c.digits;
  const int pd = c.parts_delim;
  const bool per_digit = pd >= d - 1;
  int prob;
  if (with_cc) {
    prob = text[0] == '+' ? 99 : 80;
  } else if (c.second_bracket_pos > 0) {
    prob = text[c.second_bracket_pos] == ')' ? 75 : 40;
    if (c.strange_ac) prob -= 20;
  } else {
    if (d < 12) {
      prob = text[0] == '0' ? 8 * d - 32 : 8 * d - 42;
    } else {
      prob = 54;
    }
    if (c.dashs > 0) {
      const int others = pd - c.dashs;
      if (c.dashs == pd) {
        prob += 20;
      } else if (per_digit) {
        // one group per digit: rated below
      } else if (c.dashs >= 2 && others >= 2) {
        prob -= 20;
      } else if (others >= 1 && d <= 8) {
        prob -= 10;
      }
    } else if (per_digit) {
      prob -= 15;
    } else if (d * 0.35 > pd && d > 2 * pd) {
      prob += 10;
    } else if (d > 2 * pd) {
      prob -= 5;
    } else {
      prob = static_cast<int>(prob - ((static_cast<double>(pd) / d - 0.5) * 20 + 20));
    }
  }
  if (4 * c.zeros >= 3 * d) prob -= 25;  // at least three quarters zeros
  if (c.minus != 0) prob -= 5;
  if (per_digit) {
    extra->obf_index_info.obf_index = 20;
    extra->obf_index_info.spam_index = prob < 31 ? 15 : 50;
    if (!c.strange_ac) prob += 20;
  }
  if (prob < 0) prob = 0;
  if (prob > 100) prob = 100;
  return prob;
}

}  // namespace

extern "C" int check_phone(const char *text, int len, char *work, const char **tok, int *tok_len,
                           QELSDK_EXTRA_INFO *extra) {
  memset(extra, 0, sizeof *extra);
  // The refused form: without a leading bracket, slash or plus and its blanks.
  int skip = 0;
  if (len > 0 && (text[0] == '+' || is_open(text[0]) || text[0] == '/')) {
    skip = 1;
    while (skip < len && is_blank(text[skip])) ++skip;
  }
  *tok = text + skip;
  *tok_len = len - skip;
  if (len <= 0 || len > QELSDK_PHONE_MAX_LEXEME) return THENumbersSeq;

  // work[0] stays free for a marker put in front of the number.
  char *norm = work + 1;
  PhoneCounts c;
  int nlen = normalise(text, len, norm, &c);
  const bool plus = text[0] == '+';
  if (c.digits <= 6) return THENumbersSeq;
  if (c.blank_or_dash && len == c.digits + 1) return THENumbersSeq;
  if (c.digits < 9 && norm[0] == '0') return THENumbersSeq;
  if (c.digits > 15 && norm[0] != '0') return THENumbersSeq;
  const bool closing = c.second_bracket_pos > 0 || c.leading_slash;
  if (closing) {
    if (c.digits_after_last <= 5) return THENumbersSeq;
    const int from = c.inner_open > 0 ? c.inner_open : 0;
    if (!(nlen - from > 9 || plus)) return THENumbersSeq;
  }

  // International prefix.
  bool intl = true;
  if (norm[0] == kIntlMarker) {
    // the plus sign
  } else if (nlen >= 2 && norm[0] == '0' && norm[1] == '0') {
    ++norm;
    --nlen;
    norm[0] = kIntlMarker;
  } else if (c.digits > 12 && nlen >= 3 && norm[0] == '0' && norm[1] == '1' && norm[2] == '1') {
    norm += 2;
    nlen -= 2;
    norm[0] = kIntlMarker;
  } else if (c.inner_open > 0 &&
             !(c.inner_open == 1 && (norm[0] == '0' || norm[0] == '8'))) {
    --norm;
    ++nlen;
    norm[0] = kIntlMarker;
  } else if (c.digits >= 13 && norm[0] >= '1' && norm[0] <= '9') {
    --norm;
    ++nlen;
    norm[0] = kIntlMarker;
  } else if (c.digits >= 13 && norm[0] == kBracketMarker && nlen >= 2 && is_digit(norm[1]) &&
             norm[1] != '0') {
    --norm;
    ++nlen;
    norm[0] = kBracketMarker;
    norm[1] = kIntlMarker;
  } else {
    intl = false;
  }

  if (intl) {
    char *marker = norm[0] == kIntlMarker ? norm : norm + 1;
    int mlen = nlen - static_cast<int>(marker - norm);
    if (!country_code(marker, &mlen, c.second_bracket_pos > 0, extra)) {
      memset(extra, 0, sizeof *extra);
      return THENumbersSeq;
    }
    *tok = marker;
    *tok_len = mlen;
  } else {
    // A date has three digit runs, its middle one of one or two digits; the
    // other two shapes have two or more runs and exactly two.
    if ((c.groups >= 3 && c.short_inner && has_date(text, len)) ||
        (c.groups == 2 && two_groups(text, len)) || (c.groups >= 2 && thousands_groups(text, len)))
      return THENumbersSeq;
    *tok = norm;
    *tok_len = nlen;
  }
  extra->prob = phone_prob(text, c, intl, extra);
  return THEPHONE;
}
