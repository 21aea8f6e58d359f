// Bounce detector: decides whether a message is a delivery-status
// notification, and of which kind, from four kinds of evidence: the share of
// subject and first-body words that belong to bounce phrases, the fields of
// a delivery-status part (RFC 3464 "Status" and "Action"), the sender (null
// envelope sender, daemon From user, a returned message whose From is the
// bounce's To) and back-scatter spam evidence.
//
// Word ring: each counted word of a stretch (the subject, then each body
// part) takes the next of `len_phrase` slots; a phrase reported at its last
// word marks the slots of its words, so overlapping phrases count each word
// once. A slot's mark is moved into found_words when the slot is reused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cnt_internal.h"
#include "urlencode.h"

namespace {

constexpr int kThreshold = 50;
constexpr int kNoHeader = CNT_BOUNCE_NO_FIELD;
constexpr int kMalformedStatus = -1;

// Slot k is bit k mod 8 of byte k div 8 (slots are 0..127).
void SetRingBit(BOUNCE b, int slot) {
  const unsigned k = static_cast<unsigned>(slot);
  b->consts.bit_lex[k >> 3] = static_cast<unsigned char>(b->consts.bit_lex[k >> 3] | (1u << (k & 7u)));
}
int RingMarks(const BOUNCE b) {
  int n = 0;
  for (int i = 0; i < b->consts.bit_len; ++i) n += __builtin_popcount(b->consts.bit_lex[i]);
  return n;
}
void ClearRing(BOUNCE b) {
  if (b->consts.bit_len > 0) std::memset(b->consts.bit_lex, 0, static_cast<size_t>(b->consts.bit_len));
}

// Share in per cent of the stretch's words that belong to bounce phrases,
// reading the state only.
//
// A share never exceeds 100 %: a phrase reported over words that were not
// counted in this stretch (its first words lie before the stretch began or
// in a part whose words are not counted) marks more slots than there are
// counted words.
int Share(int found, int total) {
  if (total <= 0) return 0;
  return found >= total ? 100 : found * 100 / total;
}

int Estimate(const BOUNCE b) {
  return Share(b->vars.found_words + RingMarks(b), b->vars.total_words);
}

// Ends a stretch: the marks are moved into found_words. They are cleared as
// they are moved, so that no later reading of the same stretch (a verdict
// before the next stretch begins, a reused slot) counts a word twice.
int CountEstimate(BOUNCE b) {
  b->vars.found_words += RingMarks(b);
  ClearRing(b);
  return Share(b->vars.found_words, b->vars.total_words);
}

void NewStretch(BOUNCE b) {
  b->vars.found_words = 0;
  b->vars.total_words = 0;
  b->vars.next_slot = 0;
  ClearRing(b);
}

bool Equals(const char *text, int len, const char *word) {
  const size_t n = std::strlen(word);
  return static_cast<size_t>(len) == n && std::memcmp(text, word, n) == 0;
}

void CopyAddress(char (&dst)[CNT_BOUNCE_ADDR_SIZE], const char *text, int len) {
  const size_t n = std::min(static_cast<size_t>(len), sizeof dst - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
}

// RFC 3464 status "class.subject.detail": the class digit picks soft, hard
// or success; the phrase counts pick among the kinds of that class.
void ParseStatus(BOUNCE b, const char *t, int len) {
  bounce_variables &v = b->vars;
  if (len != 5 || t[1] != '.' || t[3] != '.') {
    v.bounce_status = kMalformedStatus;
    return;
  }
  int *types = v.bounce_types;
  // Spam back-scatter is a kind of block: both counts become their sum.
  if (types[1] != 0) types[1] = types[6] = types[1] + types[6];
  if (types[5] > 1) types[5] += types[0];
  int best = 0;
  for (int i = 1; i < CNT_BOUNCE_COUNT; ++i)
    if (types[i] > types[best]) best = i;
  const int status = CNT_BOUNCE_GENERAL + best;
  switch (t[0]) {
    case '4':
      v.bounce_status = status == CNT_BOUNCE_TRANSIENT ? CNT_BOUNCE_TRANSIENT : CNT_BOUNCE_SOFT;
      break;
    case '5':
      v.bounce_status = status == CNT_BOUNCE_BLOCK || status == CNT_BOUNCE_SPAM ? CNT_BOUNCE_BLOCK
                                                                                : CNT_BOUNCE_HARD;
      break;
    case '2':
      v.bounce_status = std::memcmp(t, "2.1.5", 5) == 0 ? CNT_BOUNCE_SUCCESS : status;
      break;
    default:
      break;
  }
}

int ParseAction(const char *t, int len) {
  static const char *const kActions[] = {"failed", "delayed", "delivered", "relayed", "expanded"};
  for (int i = 0; i < 5; ++i)
    if (Equals(t, len, kActions[i])) return i + 1;
  return DSN_NO;
}

}  // namespace

extern "C" {

void cnt_bounce_marker_token(BOUNCE b, int typ, int state) {
  bounce_variables &v = b->vars;
  if ((state == MSG_STATE_SUBJECT_START || state == MSG_STATE_BODY_START) &&
      (typ == THEBODY || typ == THESUBJECT))
    NewStretch(b);
  if (state == MSG_STATE_SUBJECT_END && typ == THESUBJEND) {
    if (v.s_est < 0) {
      v.s_est = CountEstimate(b);
      if (v.s_est > 0 && v.sbj_prefix) v.s_est = 100;
    }
    return;
  }
  if (state == MSG_STATE_PREAMBULE_START && typ == THEPREAMBLE) {
    v.separator = 0;
    --v.body_count;
    return;
  }
  if (state == MSG_STATE_BODY_END) {
    if (typ == THEBODYEND && v.b_est < 0) v.b_est = CountEstimate(b);
    v.attach = CNT_NOT_ATTACH;
  } else if (state == MSG_STATE_RFC822_START) {
    v.attach = CNT_RFC822_ATTACH;
    v.attach_822 = 1;
  } else if (state == MSG_STATE_RFC822_END) {
    v.attach = CNT_NOT_ATTACH;
  }
  if (typ == THEBODY) ++v.body_count;
  if (typ == THEPREAMBLE) --v.body_count;
}

void cnt_bounce_phrase_token(BOUNCE b, int len, int base, int state) {
  bounce_variables &v = b->vars;
  const int cap = b->consts.len_phrase;
  if (cnt_group_of(base) == 1) {
    if (!v.separator) {
      if (cap == 0) {
        v.found_words += len;
      } else if ((state == MSG_STATE_SUBJECT_START || state == MSG_STATE_BODY_START) &&
                 v.attach != CNT_DELIVERY_ATTACH) {
        // The phrase's words are the `len` slots ending at the last word.
        const int n = std::min(len, cap);
        int slot = v.iLex;
        for (int i = 0; i < n; ++i) {
          SetRingBit(b, slot);
          slot = slot == 0 ? cap - 1 : slot - 1;
        }
      } else {
        SetRingBit(b, v.iLex);
      }
    }
    const int cat = GET_CATEGORY(base);
    if (cat >= CNT_BOUNCE_GENERAL) ++v.bounce_types[cat - CNT_BOUNCE_GENERAL];
  }
  if (base == CNT_BASE_BOUNCE_SEPARATOR) {
    v.separator = 1;
    v.attach = CNT_RFC822_ATTACH;
    v.attach_822 = 1;
  } else if (base == CNT_HDR_X_VESKARA_SIGN || base == CNT_HDR_SPAM) {
    v.tmp_header = static_cast<int8_t>(base);
  }
}

void cnt_bounce_sender_token(BOUNCE b, int typ, const char *text, int len, int base) {
  bounce_variables &v = b->vars;
  if (typ == THEFROMUSER && v.body_count == 1 && base == CNT_HDR_NO_REPLY) v.userfrom = 1;
  if (typ == THEHRTOEMAIL && v.body_count == 1) CopyAddress(v.to, text, len);
  if (typ == THEFROMEMAIL && v.body_count > 1) CopyAddress(v.from, text, len);
  if (typ == THESMTPFROMEMAIL && len == 2) v.mailfrom = 1;  // "<>"
}

// A token of a delivery-status part: the value of an awaited "Status" or
// "Action" field, and whether the token names one.
void cnt_bounce_dsn_token(BOUNCE b, int typ, const char *text, int len) {
  bounce_variables &v = b->vars;
  if (v.tmp_header == CNT_HDR_STATUS && typ == THEXNUMBER)
    ParseStatus(b, text, len);
  else if (v.tmp_header == CNT_HDR_ACTION && typ == THELatinBasic)
    v.bounce_action = ParseAction(text, len);
  v.tmp_header = kNoHeader;
  if (Equals(text, len, "status"))
    v.tmp_header = CNT_HDR_STATUS;
  else if (Equals(text, len, "action"))
    v.tmp_header = CNT_HDR_ACTION;
}

// A body token outside a delivery-status part: a signature or spam-flag
// field name, or the value of a spam-flag field.
void cnt_bounce_body_field_token(BOUNCE b, const char *text, int len, int base) {
  bounce_variables &v = b->vars;
  if (v.tmp_header == kNoHeader || v.tmp_header == 0) {
    if (base == CNT_HDR_X_VESKARA_SIGN || base == CNT_HDR_SPAM)
      v.tmp_header = static_cast<int8_t>(base);
    else
      v.tmp_header = kNoHeader;
  } else if (v.tmp_header == CNT_HDR_SPAM) {
    // The value of a spam-flag header inside a body: returned material.
    cnt_bounce_analyze_header(b, CNT_HDR_SPAM, base, text, len);
    v.separator = 1;
    v.tmp_header = kNoHeader;
  } else {
    v.tmp_header = kNoHeader;
  }
}

int GET_CATEGORY(int base_type) {
  switch (base_type) {
    case CNT_BASE_BOUNCE_GENERAL:
    case CNT_BASE_BOUNCE_SEPARATOR:
      return CNT_BOUNCE_GENERAL;
    case CNT_BASE_BOUNCE_SPAM:
      return CNT_BOUNCE_SPAM;
    case CNT_BASE_BOUNCE_TRANSIENT:
      return CNT_BOUNCE_TRANSIENT;
    case CNT_BASE_BOUNCE_BLOCK:
      return CNT_BOUNCE_BLOCK;
    case CNT_BASE_BOUNCE_SUCCESS:
      return CNT_BOUNCE_SUCCESS;
    default:
      return CNT_NOT_BOUNCE;
  }
}

BOUNCE cnt_bounce_init(int capacity, unsigned char *key, int keylen, char *word, int wordlen) {
  if (capacity < 0 || capacity > CNT_BOUNCE_MAX_CAPACITY) return nullptr;
  auto *b = static_cast<cnt_bounce_context *>(std::calloc(1, sizeof(cnt_bounce_context)));
  if (b == nullptr) return nullptr;
  if (key != nullptr && keylen > 0 && word != nullptr && wordlen > 0) {
    const size_t n = std::min(static_cast<size_t>(wordlen), sizeof b->consts.keyword - 1);
    std::memcpy(b->consts.keyword, word, n);
    b->consts.keyword[n] = '\0';
    b->consts.key = static_cast<BLOWFISH_KEY *>(std::calloc(1, sizeof(BLOWFISH_KEY)));
    if (b->consts.key == nullptr) {
      std::free(b);
      return nullptr;
    }
    blowfish_set_key(b->consts.key, keylen, key);
  }
  b->consts.len_phrase = capacity;
  b->consts.bit_len = static_cast<int8_t>((capacity + 7) / 8);
  // One byte at least, so that the ring pointer is never null.
  b->consts.bit_lex = static_cast<unsigned char *>(
      std::calloc(static_cast<size_t>(std::max<int>(b->consts.bit_len, 1)), 1));
  if (b->consts.bit_lex == nullptr) {
    std::free(b->consts.key);
    std::free(b);
    return nullptr;
  }
  b->vars.bounce_status = CNT_NOT_BOUNCE;
  b->vars.bounce_action = DSN_NO;
  b->consts.threshold = kThreshold;
  return b;
}

BOUNCE cnt_bounce_init_ext(BOUNCE_INIT_PARAMS *p) {
  BOUNCE b = p == nullptr ? nullptr : cnt_bounce_init(p->capacity, p->key, p->keylen, p->word,
                                                      p->wordlen);
  if (b == nullptr) std::fputs("error of bounce initialization\n", stderr);
  return b;
}

BOUNCE cnt_bounce_reset(BOUNCE b) {
  if (b == nullptr) return nullptr;
  b->vars = bounce_variables{};
  ClearRing(b);
  b->vars.s_est = -1;
  b->vars.b_est = -1;
  b->vars.bounce_status = CNT_NOT_BOUNCE;
  b->vars.bounce_action = DSN_NO;
  return b;
}

void cnt_bounce_deinit(BOUNCE b) {
  if (b == nullptr) return;
  std::free(b->consts.bit_lex);
  std::free(b->consts.key);
  std::free(b);
}

int cnt_bounce_analyze_token(BOUNCE b, int len, int token_typ, const char *token_val,
                             int token_len, int base_type, int msg_state) {
  return cnt_bounce_token(b, len, token_typ, token_val, token_len, base_type, msg_state);
}

int cnt_bounce_analyze_header(BOUNCE b, int header_typ, int field_typ, const char *field_val,
                              int field_len) {
  if (b == nullptr || field_val == nullptr || field_len <= 0) return -1;
  if (header_typ == CNT_HDR_X_VESKARA_SIGN) {
    b->vars.x_header = 0;
    if (b->consts.key == nullptr) return 0;
    int skip = 0;
    while (skip < field_len && (field_val[skip] == ' ' || field_val[skip] == '\t')) ++skip;
    const int n = field_len - skip;
    const size_t kw = std::strlen(b->consts.keyword);
    try {
      std::vector<unsigned char> out(static_cast<size_t>(n) + 1);
      const int got = field_decrypt_16(field_val + skip, n, out.data(), n, b->consts.key);
      b->vars.x_header = got > 0 && static_cast<size_t>(got) >= kw &&
                         std::memcmp(out.data(), b->consts.keyword, kw) == 0;
    } catch (const std::bad_alloc &) {
      b->vars.x_header = 0;
    }
  } else if (header_typ == CNT_HDR_SPAM && field_typ == CNT_BASE_BOUNCE_SPAM) {
    b->vars.spam_hdr = 1;
  }
  return 0;
}

int cnt_bounce_analyze_attachment_type(BOUNCE b, int attach_typ) {
  if (b == nullptr) return -1;
  if (b->vars.attach == CNT_RFC822_ATTACH) return 0;  // inside an attached message
  if (cnt_is_binary_attach(attach_typ))
    b->vars.attach = CNT_BINARY_ATTACH;
  else if (attach_typ == DELIVERY_ATTACH)
    b->vars.attach = CNT_DELIVERY_ATTACH;
  else
    b->vars.attach = CNT_NOT_ATTACH;
  return 0;
}

int cnt_bounce_analyze_token_ext(BOUNCE b, const char *token_val, int len, int header_typ) {
  if (b == nullptr) return -1;
  if (header_typ == CNT_HDR_SUBJECT && len == 1 && token_val != nullptr && token_val[0] == ':' &&
      !b->vars.sbj_prefix_fl) {
    b->vars.sbj_prefix_fl = 1;
    b->vars.sbj_prefix = b->vars.found_words + RingMarks(b) == b->vars.total_words;
  }
  return 0;
}

int cnt_bounce_x_header(BOUNCE b) { return b == nullptr ? 0 : b->vars.x_header; }

int cnt_bounce_verdict(BOUNCE b, unsigned short *cnt_class, unsigned short *probability) {
  if (b == nullptr || cnt_class == nullptr || probability == nullptr) return -1;
  const bounce_variables &v = b->vars;
  const int T = b->consts.threshold;
  *cnt_class = CNT_NOT_BOUNCE;
  *probability = 0;
  const int S = v.bounce_status;
  const int s_est = v.s_est < 0 ? 0 : v.s_est;
  const int b_est = v.b_est < 0 ? Estimate(b) : v.b_est;

  // Word score: the subject weighs more than the body unless the body is
  // the stronger evidence; each sender sign takes an equal share.
  const int N = v.userfrom + v.mailfrom + 2;
  const double q = 2.0 / N;
  float wS = static_cast<float>(0.6 * q), wB = static_cast<float>(0.4 * q);
  if (s_est > 0 && s_est < b_est) {
    wS = static_cast<float>(0.4 * q);
    wB = static_cast<float>(0.6 * q);
  }
  long double fx = 0;
  const long double senders = 100.0L * v.userfrom / N + 100.0L * v.mailfrom / N;
  if (b_est != 0)
    fx = senders + static_cast<long double>(wS) * s_est + static_cast<long double>(wB) * b_est;
  else if (s_est != 0)
    fx = senders + 0.5L * static_cast<long double>(wS) * s_est;
  const int f = static_cast<int>(fx);

  // Back-scatter score.
  int r = 0;
  if (!v.x_header) {
    const int h = v.spam_hdr > 0, s = v.spam_sbj > 0, p = v.bounce_types[1] > 0;
    if (v.attach != CNT_BINARY_ATTACH)
      r = 57 * h + 14 * s + 28 * p;
    else if (v.body_count <= 2 && s_est > 0)
      r = 90;
    else
      r = 60 + 22 * h + 5 * s + 11 * p;
  }

  int prob, cat;
  const bool status = S >= CNT_BOUNCE_GENERAL && S <= CNT_BOUNCE_SUSPECT;
  if (status && v.bounce_action != DSN_NO) {
    prob = f > T ? 100 : 60;
    cat = S;
  } else if (!status && v.bounce_action == DSN_DELIVERED) {
    prob = std::max(f, 51);
    cat = CNT_BOUNCE_SUCCESS;
  } else {
    prob = f;
    cat = S;
    if (r > T) {
      prob = 10;
      cat = CNT_BOUNCE_SPAM;
    }
    if (f > T || (std::strcmp(v.to, v.from) == 0 && v.attach_822)) {
      prob = std::max(f, 51);
      cat = CNT_BOUNCE_GENERAL;
    }
  }
  if (prob > T / 2 && prob <= T)
    cat = CNT_BOUNCE_SUSPECT;
  else if (prob == 0)
    cat = CNT_NOT_BOUNCE;
  // A malformed delivery status is an unknown category, not a number that
  // reads as a category.
  if (cat == kMalformedStatus) cat = CNT_UNKNOWN;
  *cnt_class = static_cast<unsigned short>(cat);
  *probability = static_cast<unsigned short>(prob);
  return 0;
}

}  // extern "C"
