// Auto-reply detector: automatic answers and mass mail, recognised from
// header markers (auto-reply marker, RFC 3834 Auto-Submitted, a bulk
// Precedence, list headers, a no-reply From user) and from phrase counts in
// the subject and the body; it chooses among vacation notice, challenge,
// confirmation request, newsletter and safe-list notice. The same detector
// answers the bulk question from the sender checks it was told about.
#include <cstdio>
#include <cstdlib>

#include "cnt_internal.h"

namespace {

// Denominator standing in for "no words seen": any count becomes ~0 %.
constexpr unsigned kNoWords = 1000000;

uint32_t Bit(int kind) { return 1u << cnt_hdr_mapping(static_cast<unsigned>(kind)); }
bool Flag(const cnt_auto_reply_context *a, int kind) { return (a->hdrs & Bit(kind)) != 0; }

// The phrase counters of a vocabulary class, or null.
content *Counters(AUTO_REPLY a, int base) {
  switch (base) {
    case CNT_BASE_VACATION: return &a->vacation_phrases;
    case CNT_BASE_CHALLENGE: return &a->challenge_phrases;
    case CNT_BASE_CONFIRMATION: return &a->confirmation_phrases;
    case CNT_BASE_NEWSLETTER: return &a->newsletter_phrases;
    case CNT_BASE_SAFELIST: return &a->safelist_phrases;
    default: return nullptr;
  }
}

struct Weights {
  int A, W, S, F;
};

// Weights of one candidate kind from its subject and body evidence; the
// first matching row applies.
Weights CandidateWeights(const cnt_auto_reply_context *a, const content &c) {
  if (c.subj != 0 && c.body != 0) return {80, 20, 15, 0};
  if (c.subj != 0) return {40, 60, 45, 0};
  const int total = a->total_words != 0 ? a->total_words : static_cast<int>(kNoWords);
  if (a->found_words * 100 / total < 6) return {0, 100, 75, 1};
  if (c.body == 0) return {0, 100, 75, 1};
  if (c.body == 1) return {30, 70, 52, 0};
  return {50, 50, 37, 0};
}

}  // namespace

extern "C" {

AUTO_REPLY cnt_auto_reply_init(void) {
  auto *a = static_cast<cnt_auto_reply_context *>(std::calloc(1, sizeof(cnt_auto_reply_context)));
  if (a == nullptr) return nullptr;
  if (taglist_create(&a->tagListPtr) != TagList_Ok) {
    std::free(a);
    return nullptr;
  }
  cnt_auto_reply_reset(a);
  return a;
}

AUTO_REPLY cnt_auto_reply_reset(AUTO_REPLY a) {
  if (a == nullptr) return nullptr;
  TagListCtxPtr tl = a->tagListPtr;
  *a = cnt_auto_reply_context{};
  a->tagListPtr = tl;
  if (taglist_reset(tl) != TagList_Ok) {
    std::fputs("Error: can't reset TagList context!\n", stderr);
    return nullptr;
  }
  return a;
}

void cnt_auto_reply_deinit(AUTO_REPLY a) {
  if (a == nullptr) return;
  if (taglist_destroy(&a->tagListPtr) != TagList_Ok)
    std::fputs("Error: Can't destroy TagList context!\n", stderr);
  std::free(a);
}

int cnt_auto_reply_analyze_token(AUTO_REPLY a, int len, int token_typ, const char *,
                                 int token_len, int base_type, int msg_state) {
  if (a == nullptr || len < 0 || token_len < 0) return -1;
  if (len == 0 && cnt_is_letter_token(token_typ)) ++a->total_words;
  if (cnt_group_of(base_type) == 2) a->found_words += len;
  if (CNT_STATE_IN_BODY(msg_state)) {
    if (content *c = Counters(a, base_type)) ++c->body;
  } else if (msg_state == MSG_STATE_SUBJECT_START) {
    // Single words add nothing to the subject: only phrases count there.
    if (content *c = Counters(a, base_type)) {
      c->subj += static_cast<uint32_t>(len);
    } else if (base_type == CNT_BASE_AUTOREPLY) {
      a->hdrs |= Bit(CNT_HDR_SUBJECT);
      for (int k = CNT_BASE_VACATION; k <= CNT_BASE_SAFELIST; ++k)
        Counters(a, k)->subj += static_cast<uint32_t>(len);
    }
  }
  switch (token_typ) {
    case THESUBJEND:
      // The subject counters become shares of the words seen so far, once:
      // later subjects (of attached messages) do not scale them again.
      if (!a->subj_done) {
        a->subj_done = 1;
        const unsigned total = a->total_words != 0 ? static_cast<unsigned>(a->total_words) : kNoWords;
        for (int k = CNT_BASE_VACATION; k <= CNT_BASE_SAFELIST; ++k) {
          content *c = Counters(a, k);
          c->subj = c->subj * 100u / total;
        }
      }
      break;
    case THEFROMUSER:
      if (base_type == CNT_HDR_NO_REPLY) a->hdrs |= Bit(CNT_HDR_FROM);
      break;
    case THEDOMAIN:
      if (base_type == CNT_BASE_SAFELIST) ++a->safe_domains;
      break;
    default:
      break;
  }
  return 0;
}

int cnt_auto_reply_analyze_header(AUTO_REPLY a, int hdr_typ, int field_typ, const char *field_val,
                                  int field_len) {
  if (a == nullptr || field_val == nullptr || field_len < 1) return -1;
  switch (hdr_typ) {
    case CNT_HDR_X_AUTO_RPL:
    case CNT_HDR_AUTO_SUBMT:
      if (field_typ != CNT_HDR_NO_VALUE) a->hdrs |= Bit(hdr_typ);
      break;
    case CNT_HDR_PRCD:
      if (field_typ == CNT_HDR_PRCD) a->hdrs |= Bit(hdr_typ);
      break;
    case CNT_HDR_NEWSLETTER:
      a->hdrs |= Bit(hdr_typ);
      break;
    default:
      break;
  }
  return 0;
}

int cnt_auto_reply_analyze_html_tag(AUTO_REPLY a, int tagTyp, const char *tagVal, int tagLen,
                                    int isClose) {
  if (a == nullptr) return -1;
  return taglist_html_tag_callback(a->tagListPtr, tagTyp, tagVal, tagLen, isClose) == TagList_Ok
             ? 0
             : -1;
}

int cnt_auto_reply_analyze_spf(AUTO_REPLY a, int spf_flag) {
  if (a == nullptr) return -1;
  if (spf_flag != 0) ++a->spf;
  return 0;
}

int cnt_auto_reply_verdict(AUTO_REPLY a, unsigned short *cnt_category,
                           unsigned short *probability) {
  if (a == nullptr || cnt_category == nullptr || probability == nullptr) return -1;
  const int E = Flag(a, CNT_HDR_X_AUTO_RPL) || Flag(a, CNT_HDR_AUTO_SUBMT) ||
                Flag(a, CNT_HDR_PRCD) || Flag(a, CNT_HDR_SUBJECT) || Flag(a, CNT_HDR_FROM);
  int cat = CNT_AUTO_RPL;
  int prob = 51 * E;

  const content &chal = a->challenge_phrases;
  struct Candidate {
    const content *c;
    int code;
    bool strong;  // the subject alone is evidence enough
  } const candidates[] = {
      {&a->vacation_phrases, CNT_VACATION, a->vacation_phrases.subj >= 30},
      {&chal, CNT_CHALLENGE, chal.subj >= 30},
      {&a->confirmation_phrases, CNT_CONFIRMATION, chal.subj + chal.body >= 30},
  };
  for (const Candidate &k : candidates) {
    Weights w = CandidateWeights(a, *k.c);
    if (!Flag(a, CNT_HDR_AUTO_SUBMT)) w.S = E * w.W / 4;
    const bool qualifies = (w.S != 0 && w.F == 0) || k.strong;
    if (qualifies && w.S + w.A > prob) {
      prob = w.S + w.A;
      cat = k.code;
    }
  }

  // Newsletter: list headers, a bulk precedence and newsletter phrases; a
  // list header makes the other two count less.
  const bool N = Flag(a, CNT_HDR_NEWSLETTER), P = Flag(a, CNT_HDR_PRCD);
  const content &news = a->newsletter_phrases, &safe = a->safelist_phrases;
  int tags = 0;
  if (taglist_get_verdict(a->tagListPtr, &tags) != TagList_Ok) {
    std::fputs("Error! Can't get TagList verdict\n", stderr);
    tags = 0;
  }
  const int value = (P ? (N ? 8 : 40) : 0) + ((news.subj != 0 || news.body != 0) ? (N ? 12 : 60) : 0) +
                    (N ? 80 : 0) + 100 * tags;
  if (value > prob) {
    prob = value;
    cat = CNT_NEWSLETTER;
    if (safe.subj != 0 || safe.body != 0 || a->safe_domains > 0) cat = CNT_SAFELIST;
    const content &conf = a->confirmation_phrases;
    if (safe.body + news.body + news.subj + safe.subj < conf.body + conf.subj)
      cat = CNT_CONFIRMATION;
  }
  *cnt_category = static_cast<unsigned short>(cat);
  *probability = static_cast<unsigned short>(prob);
  return 0;
}

int cnt_bulk_verdict(AUTO_REPLY a, unsigned short *cnt_category, unsigned short *probability) {
  if (a == nullptr || cnt_category == nullptr || probability == nullptr) return -1;
  *cnt_category = CNT_BULK;
  *probability = 0;
  if (a->spf != 0) {
    *cnt_category = CNT_BULK_LEGAL;
    *probability = 100;
  }
  return *probability;
}

}  // extern "C"
