// Obfuscated domain names: rebuilds the plain name from a matched disguise
// ("example dot com", "www example com", "e x a m p l e . c o m",
// "exampleDOTcom"), counts how it was disguised, scores it, and checks that
// it ends in a known suffix, optionally cutting it to its registered name.
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_obf_internal.h"
#include "qelsdk_tld.h"

namespace {

constexpr const char kSrc[] = "qelsdk_obf_domain.cpp";
// A part (the text between two dots) longer than this rejects the candidate.
constexpr int kMaxPart = 20;
// Output of this many bytes or fewer is too short to be a disguised name.
constexpr int kMinOutput = 5;
// Names of this many bytes or more are no domain names (RFC 1035, 3.1).
constexpr int kMaxName = 256;

struct DomainCounters {
  int big_let_in_begin = 0;
  int big_let_cnt = 0;
  int noise_with_dot_cnt = 0;
  int word_d0t_cnt = 0;
  int spaces_cnt_in_domain_part = 0;
  int dots_cnt = 0;
};

bool IsNameChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '_' || c == '-';
}
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int Calc(int x, int unit, int bound) { return unit * std::min(x, bound); }

// The output being built, with the per-part length check made at each dot.
class Builder {
 public:
  explicit Builder(char *out) : out_(out) {}
  int len() const { return len_; }
  int part_start() const { return part_start_; }
  bool failed() const { return failed_; }
  // Copies `c` lower-cased; a capital counts, and also as a part start when
  // it is the first character of its part.
  void Copy(unsigned char c, DomainCounters &k) {
    if (c >= 'A' && c <= 'Z') {
      ++k.big_let_cnt;
      if (len_ == part_start_) ++k.big_let_in_begin;
      c = static_cast<unsigned char>(c - 'A' + 'a');
    }
    out_[len_++] = static_cast<char>(c);
  }
  void Dot(DomainCounters &k) {
    if (len_ - part_start_ > kMaxPart) failed_ = true;
    out_[len_++] = '.';
    ++k.dots_cnt;
    part_start_ = len_;
  }

 private:
  char *out_;
  int len_ = 0;
  int part_start_ = 0;
  bool failed_ = false;
};

// Kind 1: the dot written out as a word or between symbols.
void DecodeWordDot(const unsigned char *in, int n, Builder &b, DomainCounters &k,
                   QELSDK_EXTRA_INFO *ei) {
  int *cnt = ei->obf_index_info.obf_count;
  bool first_dot = true;
  int i = 0;
  while (i < n && !b.failed()) {
    if (IsNameChar(in[i])) {
      b.Copy(in[i++], k);
      continue;
    }
    int spaces = 0;
    int noise = 0;
    while (i < n && in[i] != '.' && !IsLetter(in[i]) && !(in[i] >= '0' && in[i] <= '9')) {
      if (in[i] == ' ') {
        ++spaces;
      } else {
        ++cnt[OBF_NOISE];
        ++noise;
      }
      ++i;
    }
    if (i >= n) break;
    b.Dot(k);
    if (!first_dot) ei->prob += 20;
    first_dot = false;
    if (in[i] == '.') {
      cnt[OBF_SEGMENTATION] += spaces;
      for (++i; i < n && !IsNameChar(in[i]); ++i) {
        if (in[i] == ' ') {
          ++cnt[OBF_SEGMENTATION];
        } else {
          ++cnt[OBF_NOISE];
        }
      }
      continue;
    }
    ++cnt[OBF_SYMTOWORD];
    k.noise_with_dot_cnt += noise;
    if (i + 1 < n && in[i + 1] == '0') {
      ++cnt[OBF_SUBSTITUTION];
      ++k.word_d0t_cnt;
      ei->prob += 20;
    } else if (in[i] == 'D' && i + 1 < n && in[i + 1] == 'o' && k.big_let_in_begin == 0) {
      ei->prob -= 30;
    }
    i += 3;
    for (; i < n && !IsNameChar(in[i]); ++i) {
      if (in[i] != ' ') {
        ++cnt[OBF_NOISE];
        ++k.noise_with_dot_cnt;
      }
    }
  }
  if (k.noise_with_dot_cnt != 0) ei->prob += 10;
}

// Kinds 2 and 4: www followed by parts separated by spaces or symbols.
void DecodeWww(const unsigned char *in, int n, Builder &b, DomainCounters &k,
               QELSDK_EXTRA_INFO *ei) {
  int *cnt = ei->obf_index_info.obf_count;
  int i = 0;
  for (; i < n && b.len() < 3; ++i) {
    if (in[i] == 'w' || in[i] == 'W') {
      b.Copy(in[i], k);
    } else {
      ++cnt[OBF_SEGMENTATION];
      ++k.spaces_cnt_in_domain_part;
    }
  }
  bool after_char = b.len() > 0;
  for (; i < n && !b.failed(); ++i) {
    if (IsNameChar(in[i])) {
      b.Copy(in[i], k);
      after_char = true;
    } else if (after_char) {
      b.Dot(k);
      ++cnt[OBF_SUBSTITUTION];
      after_char = false;
    }
  }
}

// Kind 8: capital DOT (or D0T) between lower-case parts.
void DecodeCapsDot(const unsigned char *in, int n, Builder &b, DomainCounters &k,
                   QELSDK_EXTRA_INFO *ei) {
  int *cnt = ei->obf_index_info.obf_count;
  int i = 0;
  while (i < n && !b.failed()) {
    if (in[i] != 'D') {
      b.Copy(in[i++], k);
      continue;
    }
    b.Dot(k);
    ++cnt[OBF_SYMTOWORD];
    if (i + 1 < n && in[i + 1] == '0') {
      ++cnt[OBF_SUBSTITUTION];
      ++k.word_d0t_cnt;
      ei->prob += 10;
    }
    i += 3;
  }
}

// Kinds 3, 5 and 6: spaced parts, spaced letters, URL with a spaced host.
void DecodeSpaced(const unsigned char *in, int n, int kind, Builder &b, DomainCounters &k,
                  QELSDK_EXTRA_INFO *ei) {
  int *cnt = ei->obf_index_info.obf_count;
  int i = 0;
  if (kind == 6) {
    while (i < n && IsLetter(in[i])) ++i;
    while (i < n && !IsNameChar(in[i])) ++i;
  }
  int run = 0;
  for (; i < n && !b.failed(); ++i) {
    const unsigned char c = in[i];
    if (c == ' ') {
      ++cnt[OBF_SEGMENTATION];
      ++run;
    } else if (IsNameChar(c)) {
      if (b.len() != b.part_start()) k.spaces_cnt_in_domain_part += run;
      b.Copy(c, k);
      run = 0;
    } else if (c == '.') {
      b.Dot(k);
      run = 0;
    } else {
      ++cnt[OBF_NOISE];
    }
  }
  const int s = k.spaces_cnt_in_domain_part;
  if (s != 0) {
    if (b.len() - 2 * k.dots_cnt == s + 1) {
      ei->prob += 20;
    } else {
      ei->prob -= s == 1 ? 25 : 20;
    }
  }
}

void CalculateIndexes(int kind, int len, const DomainCounters &k, QELSDK_EXTRA_INFO *ei) {
  OBF_INDEX &x = ei->obf_index_info;
  int *cnt = x.obf_count;
  cnt[OBF_UNKNOWN] += cnt[1] + cnt[2] + cnt[3] + cnt[4];
  ei->prob = std::clamp(ei->prob, 0, 100);
  const int d = k.dots_cnt;
  const int s = k.spaces_cnt_in_domain_part;
  const bool all_spaced = s != 0 && len - 2 * d == s + 1;

  int spam = 0;
  if (k.big_let_cnt != 0) {
    if (k.big_let_in_begin != 0) spam += 5;
    const int inner = k.big_let_cnt - k.big_let_in_begin;
    if (inner > 0) spam += Calc(inner, 7, 4);
  }
  if (cnt[OBF_NOISE] > k.noise_with_dot_cnt) spam += Calc(cnt[OBF_NOISE] - k.noise_with_dot_cnt, 15, 4);
  if (k.word_d0t_cnt != 0) spam += 40;
  if (cnt[OBF_SUBSTITUTION] > k.word_d0t_cnt) spam += kind == 2 ? 60 : 70;
  if (cnt[OBF_SYMTOWORD] != 0 && cnt[OBF_SYMTOWORD] < d) spam += 40;
  if (s != 0) spam += all_spaced ? 10 : Calc(s, 11, 4);
  x.spam_index = std::min(spam, 100);

  int obf;
  if (kind == 4) {
    obf = s != 0 ? 65 : 60;
  } else if (kind == 8) {
    obf = cnt[OBF_SUBSTITUTION] != 0 ? 70 : 60;
  } else if (kind == 2) {
    obf = 70;
  } else {
    const bool sub = cnt[OBF_SUBSTITUTION] != 0;
    const bool word = cnt[OBF_SYMTOWORD] != 0;
    obf = sub && word ? 50 : sub ? 20 : word ? 30 : 0;
    obf += Calc(cnt[OBF_NOISE], 10, 5);
    if (k.big_let_cnt != 0) obf += 3;
    if (cnt[OBF_SEGMENTATION] != 0) {
      if (all_spaced) {
        obf += 30;
      } else if (s != 0) {
        obf += Calc(s, 20, 4);
      }
      if (s != 0) obf += Calc(cnt[OBF_SEGMENTATION] - s, 7, 4);
    }
    obf = std::min(obf, 100);
  }
  x.obf_index = obf;
}

bool IsSuffix(int kind, const char *text, int len) {
  // Kind 8 names end the output, so the remainder is NUL-terminated.
  if (kind == 8) return qelsdk_tld_list_search(text) != 0;
  return obf_ambiguous_tld_nsearch(text, static_cast<unsigned>(len)) != 0;
}

// The offset of the registered name in `name`, or -1 when the last label is
// no suffix or the whole name is one.
int RegisteredStart(int kind, const char *name, int len) {
  int levels = 0;
  for (int d = len - 1; d >= 0; --d) {
    if (name[d] != '.') continue;
    if (IsSuffix(kind, name + d + 1, len - d - 1)) {
      ++levels;
      continue;
    }
    return levels == 0 ? -1 : d + 1;
  }
  if (levels == 0 || IsSuffix(kind, name, len)) return -1;
  return 0;
}

}  // namespace

extern "C" int obf_decode_domain(qel_obf_scanner *s, int email) {
  const unsigned char *in = reinterpret_cast<const unsigned char *>(s->orig_text);
  int n = s->orig_len;
  const int kind = s->obf_type;
  if (email) {
    const void *at = in != nullptr ? std::memchr(in, 'A', static_cast<size_t>(n)) : nullptr;
    const int skip = at != nullptr ? static_cast<int>(static_cast<const unsigned char *>(at) - in) + 2
                                   : n;
    in += std::min(skip, n);
    n -= std::min(skip, n);
  }
  if (in == nullptr || n <= 0 || n >= OBF_TOKEN_SIZE) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "WARNING: can not deobfuscate domain <%.*s>",
                 n > 0 ? n : 0, reinterpret_cast<const char *>(in));
    return -1;
  }
  QELSDK_EXTRA_INFO *ei = s->extra_info;
  DomainCounters k;
  Builder b(s->deobf_token);
  switch (kind) {
    case 1:
      ei->prob = 60;
      DecodeWordDot(in, n, b, k, ei);
      break;
    case 2:
    case 4:
      ei->prob = kind == 2 ? 50 : 55;
      DecodeWww(in, n, b, k, ei);
      break;
    case 8:
      ei->prob = 90;
      DecodeCapsDot(in, n, b, k, ei);
      break;
    default:
      ei->prob = kind == 6 ? 60 : 50;
      DecodeSpaced(in, n, kind, b, k, ei);
      break;
  }
  if (b.failed()) return 1;
  const int len = b.len();
  s->deobf_token[len] = '\0';
  CalculateIndexes(kind, len, k, ei);
  if (k.dots_cnt == 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "WARNING: can not deobfuscate domain <%.*s>",
                 n, reinterpret_cast<const char *>(in));
    return -1;
  }
  if (len <= kMinOutput) return 1;
  int start = 0;
  if (kind != 5) {
    if (len >= kMaxName) return 1;
    start = RegisteredStart(kind, s->deobf_token, len);
    if (start < 0) return 1;
  }
  if (s->obf->truncate_domains == 0) start = 0;
  s->token = s->deobf_token + start;
  s->len = len - start;
  return 0;
}
