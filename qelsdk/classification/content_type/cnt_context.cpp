// The classifier context: creation, the message-state machine driven by the
// scanner's marker tokens, and the dispatch of every feeding and verdict
// call to the detectors.
#include <cstdio>
#include <cstdlib>

#include "cnt_internal.h"

// Owns up to five detectors and fans each scanner event out to those that exist, so a null handle
// simply means that detector takes no part. Marker tokens first move msg_state, and the detectors
// then receive the token together with the new state. ibody separates the top header from
// everything after the first body start, which limits what the reply/forward detector sees.
// Verdicts are read per category with cnt_verdict or gathered with cnt_get_result, and cnt_reset
// must run before the same context takes another message.
struct cnt_context {
  BOUNCE bounce;         // null when none was added
  HCTX phish;            // null when none was added
  AUTO_REPLY auto_reply; // also answers the bulk verdict
  BLANK blank;
  RE_FW re_fw;
  uint16_t msg_state;    // MSG_STATE_*
  uint32_t ibody;        // body starts outside a preamble; 0 in the top header
};

namespace {

// Also runs on a context whose creation stopped halfway; calloc left the handles not yet created
// null.
void FreeDetectors(cnt_context *c) {
  cnt_blank_deinit(c->blank);
  cnt_re_fw_deinit(c->re_fw);
  cnt_bounce_deinit(c->bounce);
  cnt_auto_reply_deinit(c->auto_reply);
  heuristic_free(c->phish);
  c->blank = nullptr;
  c->re_fw = nullptr;
  c->bounce = nullptr;
  c->auto_reply = nullptr;
  c->phish = nullptr;
}

// Moves the message state on a marker token. Only the first subject (the one
// seen while the state is still MSG_STATE_START) is treated as the subject.
void UpdateState(cnt_context *c, int token_typ) {
  // A marker that does not fit the current state is ignored rather than reported, so stray or
  // repeated end markers leave the state as it was. The preamble and attached-message markers are
  // the exception: they set their state from anywhere.
  switch (token_typ) {
    case THEOF:
    case THEBODYEND:
      // End of input closes a body that is still open, so a message cut off before its end marker
      // also reaches MSG_STATE_BODY_END.
      if (c->msg_state == MSG_STATE_BODY_START) c->msg_state = MSG_STATE_BODY_END;
      break;
    case THEBODY:
      // A body start inside a multipart preamble belongs to no part.
      if (c->msg_state != MSG_STATE_PREAMBULE_START) {
        c->msg_state = MSG_STATE_BODY_START;
        // Once this leaves 0, header fields and subject tokens stop reaching the reply/forward
        // detector, so the headers of an attached message cannot pass for the message's own.
        ++c->ibody;
      }
      break;
    case THESUBJECT:
      if (c->msg_state == MSG_STATE_START) c->msg_state = MSG_STATE_SUBJECT_START;
      break;
    case THESUBJEND:
      if (c->msg_state == MSG_STATE_SUBJECT_START) c->msg_state = MSG_STATE_SUBJECT_END;
      break;
    case THEPREAMBLE:
      c->msg_state = MSG_STATE_PREAMBULE_START;
      break;
    case THEPREAMBLEEND:
      c->msg_state = MSG_STATE_PREAMBULE_END;
      break;
    case THERFC822START:
      c->msg_state = MSG_STATE_RFC822_START;
      break;
    case THERFC822END:
      c->msg_state = MSG_STATE_RFC822_END;
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" {

// Creates the detectors that need no settings. Bounce and phishing stay null until cnt_init_bounce
// and cnt_init_phishing add them.
CNT_CONTEXT cnt_init(void) {
  auto *c = static_cast<cnt_context *>(std::calloc(1, sizeof(cnt_context)));
  if (c == nullptr) return nullptr;
  c->auto_reply = cnt_auto_reply_init();
  c->blank = cnt_blank_init();
  c->re_fw = cnt_re_fw_init();
  if (c->auto_reply == nullptr || c->blank == nullptr || c->re_fw == nullptr) {
    cnt_deinit(c);
    return nullptr;
  }
  cnt_reset(c);
  return c;
}

// Creates just the detectors selected in params. The else-if chain stops at the first failure,
// whose text goes to stderr before the partly built context is freed. Phishing is not covered here
// and needs cnt_init_phishing.
CNT_CONTEXT cnt_init_ext(CNT_INIT_PARAMS *params) {
  if (params == nullptr) return nullptr;
  auto *c = static_cast<cnt_context *>(std::calloc(1, sizeof(cnt_context)));
  if (c == nullptr) return nullptr;
  const char *failure = nullptr;
  if (params->auto_reply != 0 && (c->auto_reply = cnt_auto_reply_init()) == nullptr)
    failure = "error of initialization of auto_reply context\n";
  else if (params->blank != 0 && (c->blank = cnt_blank_init()) == nullptr)
    failure = "error of initialization of blank context\n";
  else if (params->re_fw != 0 && (c->re_fw = cnt_re_fw_init()) == nullptr)
    failure = "error of initialization of reply/forward context\n";
  else if (params->bounce_capacity != 0) {
    BOUNCE_INIT_PARAMS bp = {params->bounce_capacity, params->key, params->keylen, params->word,
                             params->wordlen};
    // The reset below is required: cnt_bounce_init leaves s_est and b_est at 0, while the detector
    // stores an estimate only when the field is negative. Without the reset to -1, the subject and
    // body shares would stay 0.
    if ((c->bounce = cnt_bounce_init_ext(&bp)) == nullptr)
      failure = "error of initialization of bounce context\n";
    else
      cnt_bounce_reset(c->bounce);
  }
  if (failure != nullptr) {
    std::fputs(failure, stderr);
    cnt_deinit(c);
    return nullptr;
  }
  return c;
}

// Overwrites the whole structure, so a caller sets the key and control word after this call, not
// before. Left as they are, the bounce detector is created without a key and its signature check
// yields 0.
int cnt_set_init_params(CNT_INIT_PARAMS *params, int flags) {
  if (params == nullptr) return CNT_ERROR;
  *params = CNT_INIT_PARAMS{};
  // Sixteen ring slots take (16 + 7) / 8 = 2 bytes of marks. A capacity of 0 would make
  // cnt_init_ext leave the bounce detector out.
  if (flags & BOUNCE_FLAG) params->bounce_capacity = 16;
  if (flags & AUTO_REPLY_FLAG) params->auto_reply = 1;
  if (flags & BLANK_FLAG) params->blank = 1;
  if (flags & RE_FW_FLAG) params->re_fw = 1;
  return 0;
}

int cnt_set_init_params_default(CNT_INIT_PARAMS *params) {
  return cnt_set_init_params(params, BOUNCE_FLAG | AUTO_REPLY_FLAG | BLANK_FLAG | RE_FW_FLAG);
}

// Adds or replaces the bounce detector. Unlike in cnt_init_ext, capacity 0 still creates one,
// which then adds phrase lengths directly instead of marking ring slots.
int cnt_init_bounce(CNT_CONTEXT ctx, int capacity, unsigned char *key, int keylen,
                    char *control_word, int wordlen) {
  if (ctx == nullptr) return CNT_ERROR;
  BOUNCE b = cnt_bounce_init(capacity, key, keylen, control_word, wordlen);
  if (b == nullptr) return CNT_ERROR;
  // The old detector is freed only after the new one exists, so a failed call leaves the context
  // unchanged.
  cnt_bounce_deinit(ctx->bounce);
  ctx->bounce = cnt_bounce_reset(b);
  return CNT_OK;
}

int cnt_init_phishing(CNT_CONTEXT ctx, int capacity) {
  if (ctx == nullptr) return CNT_ERROR;
  // Zero capacity succeeds without touching a phishing detector that is already there.
  if (capacity == 0) return CNT_OK;
  HCTX h = heuristic_init(capacity);
  if (h == nullptr) return CNT_ERROR;
  heuristic_free(ctx->phish);
  heuristic_clear(h);
  ctx->phish = h;
  return CNT_OK;
}

// Clears what was gathered from one message but keeps the detectors themselves, along with the
// bounce detector's key, keyword and ring.
int cnt_reset(CNT_CONTEXT ctx) {
  if (ctx == nullptr) return CNT_ERROR;
  if (ctx->blank != nullptr) cnt_blank_reset(ctx->blank);
  if (ctx->re_fw != nullptr) cnt_re_fw_reset(ctx->re_fw);
  if (ctx->bounce != nullptr) cnt_bounce_reset(ctx->bounce);
  if (ctx->auto_reply != nullptr) cnt_auto_reply_reset(ctx->auto_reply);
  if (ctx->phish != nullptr) heuristic_clear(ctx->phish);
  ctx->msg_state = MSG_STATE_START;
  ctx->ibody = 0;
  return CNT_OK;
}

void cnt_deinit(CNT_CONTEXT ctx) {
  if (ctx == nullptr) return;
  FreeDetectors(ctx);
  std::free(ctx);
}

// Takes both single tokens and phrase reports, told apart by len. The blank and phishing detectors
// see only calls with len 0, whereas auto-reply and bounce get every call, len included.
int cnt_analyze_token(CNT_CONTEXT ctx, int len, int token_typ, const char *token_val,
                      int token_len, int base_type, const struct QELSDK_URL_ATTRS *url_attrs) {
  if (ctx == nullptr) return CNT_ERROR;
  // Only marker tokens (below the feature types) move the state.
  if (token_typ < QELSDK_FEATURE_TYPE_OFFSET) UpdateState(ctx, token_typ);
  // Read after the update, so a marker arrives with the state it has just entered: THEBODY comes
  // with MSG_STATE_BODY_START, which is what makes the bounce detector begin a new stretch of
  // words.
  const int state = ctx->msg_state;
  // Detector results are ignored: a token the detector cannot use is
  // absorbed, never refused.
  if (len == 0 && ctx->blank != nullptr) cnt_blank_token(ctx->blank, state, token_typ);
  if (ctx->auto_reply != nullptr)
    cnt_auto_reply_token(ctx->auto_reply, len, token_typ, token_val, token_len, base_type, state);
  if (ctx->bounce != nullptr)
    cnt_bounce_token(ctx->bounce, len, token_typ, token_val, token_len, base_type, state);
  if (len == 0 && ctx->phish != nullptr) {
    // Link tokens carry the URL attributes to the phishing detector; for other tokens it learns
    // just the type.
    if (cnt_is_link_token(token_typ))
      heuristic_analyze_token(ctx->phish, token_typ, token_val, token_len, url_attrs);
    else
      cnt_heuristic_other_token(ctx->phish, token_typ);
  }
  return CNT_OK;
}

int cnt_analyze_header_field(CNT_CONTEXT ctx, int header_typ, int field_typ,
                             const char *field_val, int field_len) {
  // An empty value is refused here, before any detector sees it.
  if (ctx == nullptr || field_val == nullptr || field_len <= 0) return CNT_ERROR;
  if (ctx->bounce != nullptr)
    cnt_bounce_analyze_header(ctx->bounce, header_typ, field_typ, field_val, field_len);
  // Reply references count only in the message's own header block.
  if (ctx->re_fw != nullptr && ctx->ibody == 0)
    cnt_re_fw_analyze_header(ctx->re_fw, header_typ, field_typ, field_val, field_len);
  if (ctx->auto_reply != nullptr)
    cnt_auto_reply_analyze_header(ctx->auto_reply, header_typ, field_typ, field_val, field_len);
  return CNT_OK;
}

int cnt_analyze_attachment_type(CNT_CONTEXT ctx, int attach_typ) {
  if (ctx == nullptr) return CNT_ERROR;
  if (ctx->blank != nullptr) cnt_blank_analyze_attachment_type(ctx->blank, attach_typ);
  if (ctx->bounce != nullptr) cnt_bounce_analyze_attachment_type(ctx->bounce, attach_typ);
  return CNT_OK;
}

// Tells the caller how much of a subject token to look up. Both outputs stay 0 when there is no
// reply/forward detector or a body has already begun.
int cnt_analyze_token_ext(CNT_CONTEXT ctx, const char *token, int len, int *out_len,
                          int *need_base_check, int header_typ) {
  if (ctx == nullptr || out_len == nullptr || need_base_check == nullptr) return CNT_ERROR;
  *out_len = 0;
  *need_base_check = 0;
  if (ctx->re_fw != nullptr && ctx->ibody == 0)
    cnt_re_fwd_analyze_token_ext(ctx->re_fw, token, len, out_len, need_base_check, header_typ);
  // Gets the full token and length, not the shortened out_len, because it looks for the lone ":"
  // that ends a subject prefix.
  if (ctx->bounce != nullptr) cnt_bounce_analyze_token_ext(ctx->bounce, token, len, header_typ);
  return CNT_OK;
}

// Takes the outcome of the prefix lookup that cnt_analyze_token_ext prepares. Later prefixes have
// no effect until the next reset.
int cnt_set_category(CNT_CONTEXT ctx, int type) {
  if (ctx == nullptr) return CNT_ERROR;
  if (ctx->re_fw != nullptr) cnt_re_fw_set_category(ctx->re_fw, type);
  return CNT_OK;
}

int cnt_analyze_html_tag(CNT_CONTEXT ctx, struct qel_scanner *, int tagTyp, const char *tagVal,
                         int tagLen, int isClose) {
  if (ctx == nullptr) return CNT_ERROR;
  if (ctx->auto_reply == nullptr) return CNT_OK;
  // Here, unlike in the other feeding calls, a detector's failure is passed on to the caller.
  return cnt_auto_reply_analyze_html_tag(ctx->auto_reply, tagTyp, tagVal, tagLen, isClose) == 0
             ? CNT_OK
             : CNT_ERROR;
}

int cnt_analyze_spf(CNT_CONTEXT ctx, int spf_flag) {
  if (ctx == nullptr) return CNT_ERROR;
  if (ctx->auto_reply != nullptr) cnt_auto_reply_analyze_spf(ctx->auto_reply, spf_flag);
  return CNT_OK;
}

// CNT_OK does not mean that a detector answered: for an absent detector or an unlisted category
// the answer stays CNT_UNKNOWN with probability 0.
int cnt_verdict(CNT_CONTEXT ctx, int main_category, CNT_ANSWER *answ) {
  if (ctx == nullptr || answ == nullptr) return CNT_ERROR;
  answ->probability = 0;
  answ->category = CNT_UNKNOWN;
  unsigned short cat = CNT_UNKNOWN, prob = 0;
  switch (main_category) {
    case CNT_BOUNCE:
      if (ctx->bounce == nullptr) return CNT_OK;
      cnt_bounce_verdict(ctx->bounce, &cat, &prob);
      break;
    case CNT_AUTO_RPL:
      if (ctx->auto_reply == nullptr) return CNT_OK;
      cnt_auto_reply_verdict(ctx->auto_reply, &cat, &prob);
      break;
    case CNT_BLANK:
      if (ctx->blank == nullptr) return CNT_OK;
      cnt_blank_verdict(ctx->blank, &prob);
      // The blank detector reports no category of its own, so this one is set even for a message
      // with content; the probability, 100 or 0, carries the decision.
      cat = CNT_BLANK;
      break;
    case CNT_RE_FW:
      if (ctx->re_fw == nullptr) return CNT_OK;
      cnt_re_fw_verdict(ctx->re_fw, &cat, &prob);
      break;
    case CNT_PHISH:
      if (ctx->phish == nullptr) return CNT_OK;
      prob = static_cast<unsigned short>(heuristic_verdict(ctx->phish));
      cat = CNT_PHISH;
      break;
    case CNT_BULK:
      if (ctx->auto_reply == nullptr) return CNT_OK;
      // Bulk has no handle of its own and is answered from the auto-reply state.
      cnt_bulk_verdict(ctx->auto_reply, &cat, &prob);
      break;
    default:
      return CNT_OK;
  }
  answ->category = cat;
  answ->probability = prob;
  return CNT_OK;
}

// Writes only the fields of detectors that exist and leaves the rest as the caller passed them, so
// the structure should be zeroed beforehand. Phishing is not included and has to be asked for
// through cnt_verdict.
int cnt_get_result(CNT_CONTEXT ctx, CNT_RESULT *result) {
  if (ctx == nullptr || result == nullptr) return CNT_ERROR;
  unsigned short cat = 0, prob = 0;
  if (ctx->bounce != nullptr) {
    cnt_bounce_verdict(ctx->bounce, &cat, &prob);
    result->bounce = 1;
    result->bounce_result = prob;
    result->bounce_sub_class = cat;
  }
  if (ctx->auto_reply != nullptr) {
    cnt_auto_reply_verdict(ctx->auto_reply, &cat, &prob);
    result->auto_reply = 1;
    result->auto_reply_result = prob;
    result->auto_reply_sub_class = cat;
    // Reuses cat and prob, so the auto-reply values have to be copied out before this call.
    cnt_bulk_verdict(ctx->auto_reply, &cat, &prob);
    result->bulk_result = prob;
    result->bulk_sub_category = cat;
  }
  if (ctx->blank != nullptr) {
    cnt_blank_verdict(ctx->blank, &prob);
    result->blank = 1;
    result->blank_result = prob;
    result->blank_sub_class = CNT_BLANK;
  }
  if (ctx->re_fw != nullptr) {
    cnt_re_fw_verdict(ctx->re_fw, &cat, &prob);
    result->re_fw = 1;
    result->re_fw_result = prob;
    result->re_fw_sub_class = cat;
  }
  return CNT_OK;
}

// Returns string literals, which the caller must not free. CNT_UNKNOWN has no case and gives
// "unknown", like any unlisted number.
const char *cnt_2str(int c) {
  switch (c) {
    case CNT_BOUNCE: return "CNT_BOUNCE";
    case CNT_AUTO_RPL: return "CNT_AUTO_RPL";
    case CNT_BLANK: return "CNT_BLANK";
    case CNT_RE_FW: return "CNT_RE_FW";
    case CNT_PHISH: return "CNT_PHISH";
    case CNT_BULK: return "CNT_BULK";
    case CNT_NOT_BOUNCE: return "CNT_NOT_BOUNCE";
    case CNT_BOUNCE_GENERAL: return "CNT_BOUNCE_GENERAL";
    case CNT_BOUNCE_SPAM: return "CNT_BOUNCE_SPAM";
    case CNT_BOUNCE_SUCCESS: return "CNT_BOUNCE_SUCCESS";
    case CNT_BOUNCE_SOFT: return "CNT_BOUNCE_SOFT";
    case CNT_BOUNCE_HARD: return "CNT_BOUNCE_HARD";
    case CNT_BOUNCE_TRANSIENT: return "CNT_BOUNCE_TRANSIENT";
    case CNT_BOUNCE_BLOCK: return "CNT_BOUNCE_BLOCK";
    case CNT_BOUNCE_SUSPECT: return "CNT_BOUNCE_SUSPECT";
    case CNT_NOT_AUTO_RPL: return "CNT_NOT_AUTO_RPL";
    case CNT_VACATION: return "CNT_VACATION";
    case CNT_CHALLENGE: return "CNT_CHALLENGE";
    case CNT_SUSPECT: return "CNT_SUSPECT";
    case CNT_CONFIRMATION: return "CNT_CONFIRMATION";
    case CNT_NEWSLETTER: return "CNT_NEWSLETTER";
    case CNT_SAFELIST: return "CNT_SAFELIST";
    case CNT_BULK_LEGAL: return "CNT_BULK_LEGAL";
    case CNT_REPLY: return "CNT_REPLY";
    case CNT_FORWARD: return "CNT_FORWARD";
    default: return "unknown";
  }
}

// Because the parameter is unsigned, a negative argument turns into a huge value, fails the bound
// and gives group 0.
int cnt_base_get_group(unsigned type) {
  return type < CNT_COUNT_BASE_ELEM ? cnt_group_of(static_cast<int>(type)) : 0;
}

// Turns a header type into its distance from CNT_HDR_UNKNOWN; 0 stands for any type outside the
// range.
int cnt_hdr_mapping(unsigned type) {
  return type >= CNT_HDR_X_VESKARA_SIGN && type <= CNT_HDR_NEWSLETTER
             ? static_cast<int>(type) - CNT_HDR_UNKNOWN
             : 0;
}

// Adds back the offset that cnt_hdr_mapping subtracts: 1 gives CNT_HDR_UNKNOWN + 1, while 0 and 40
// fall outside and give CNT_HDR_UNKNOWN.
int cnt_hdr_return_mapping(unsigned type) {
  return type >= 1 && type <= 39 ? static_cast<int>(type) + CNT_HDR_UNKNOWN : CNT_HDR_UNKNOWN;
}

// The context keeps ownership: the pointer dies with cnt_deinit or when cnt_init_bounce replaces
// the detector.
BOUNCE cnt_context_bounce(CNT_CONTEXT ctx) { return ctx == nullptr ? nullptr : ctx->bounce; }

// ibody is optional, and on a null context it is left unwritten.
int cnt_context_state(CNT_CONTEXT ctx, unsigned *ibody) {
  if (ctx == nullptr) return -1;
  if (ibody != nullptr) *ibody = ctx->ibody;
  return ctx->msg_state;
}

unsigned cnt_version(void) { return CNT_VERSION; }
unsigned cnt_rev(void) { return CNT_REVISION; }

}  // extern "C"
