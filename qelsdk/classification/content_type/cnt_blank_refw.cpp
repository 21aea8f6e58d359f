// Blank detector (does the message have any body content?) and
// reply/forward detector (does the subject start with a reply or forward
// prefix, and are the reply headers there?).
#include <cstdlib>

#include "cnt_internal.h"

extern "C" {

// Two small detectors, each a zeroed heap state that is fed while a message is scanned and read by
// a verdict call. The blank state is one counter, and any count above zero makes the verdict 0
// instead of 100. In the reply/forward state the first recognised prefix fixes the category and a
// reply header raises the probability. A reset prepares either state for the next message.
BLANK cnt_blank_init(void) {
  return static_cast<BLANK>(std::calloc(1, sizeof(cnt_blank_context)));
}

int cnt_blank_reset(BLANK b) {
  if (b == nullptr) return -1;
  b->total_token_body = 0;
  return 0;
}

int cnt_blank_deinit(BLANK b) {
  if (b == nullptr) return -1;
  std::free(b);
  return 0;
}

int cnt_blank_analyze_token(BLANK b, int msg_state, int token_typ) {
  return cnt_blank_token(b, msg_state, token_typ);
}

int cnt_blank_analyze_attachment_type(BLANK b, int attach_type) {
  if (b == nullptr) return -1;
  // A binary attachment counts as content, so a message holding just a file is not blank.
  if (cnt_is_binary_attach(attach_type)) ++b->total_token_body;
  return 0;
}

int cnt_blank_verdict(BLANK b, unsigned short *probability) {
  if (b == nullptr || probability == nullptr) return -1;
  *probability = b->total_token_body == 0 ? 100 : 0;
  return 0;
}

RE_FW cnt_re_fw_init(void) { return static_cast<RE_FW>(std::calloc(1, sizeof(cnt_re_fw_context))); }

int cnt_re_fw_reset(RE_FW r) {
  if (r == nullptr) return -1;
  *r = cnt_re_fw_context{};
  return 0;
}

int cnt_re_fw_deinit(RE_FW r) {
  if (r == nullptr) return -1;
  std::free(r);
  return 0;
}

int cnt_re_fw_set_category(RE_FW r, int type) {
  if (r == nullptr) return -1;
  if (r->reply || r->forward) return 0;  // the first prefix decides
  if (type == CNT_BASE_RE) r->reply = 1;
  if (type == CNT_BASE_FWD) r->forward = 1;
  return 0;
}

int cnt_re_fwd_analyze_token_ext(RE_FW r, const char *token, int len, int *out_len,
                                 int *need_base_check, int header_typ) {
  // The outputs are checked and zeroed before the handle is tested, so a null handle still leaves
  // both at 0.
  if (out_len == nullptr || need_base_check == nullptr) return -1;
  *out_len = 0;
  *need_base_check = 0;
  if (r == nullptr) return -1;
  *out_len = len;
  if (header_typ != CNT_HDR_SUBJECT || token == nullptr || len <= 0) return 0;
  if (len == 1 && token[0] == ':') {
    *need_base_check = 1;
    return 0;
  }
  // Numbered prefixes ("Re2", "Fwd3"): the digits are cut so the caller
  // looks up the prefix itself.
  int n = len;
  while (n > 0 && token[n - 1] >= '0' && token[n - 1] <= '9') --n;
  *out_len = n < 2 ? 0 : n;
  // "Re2" gives length 2, while "R2" and "2024" keep fewer than two characters and give 0, meaning
  // nothing to look up.
  return 0;
}

int cnt_re_fw_analyze_header(RE_FW r, int header_typ, int, const char *, int) {
  if (r == nullptr) return -1;
  if (header_typ == CNT_HDR_IN_RPL_TO || header_typ == CNT_HDR_RFR) r->hdr |= 1;
  return 0;
}

int cnt_re_fw_verdict(RE_FW r, unsigned short *cnt_category, unsigned short *probability) {
  if (r == nullptr || cnt_category == nullptr || probability == nullptr) return -1;
  *cnt_category = CNT_RE_FW;
  *probability = 0;
  // Reply headers without a prefix score 0; a prefix scores 40 alone and 100 with them.
  if (!r->reply && !r->forward) return 0;
  *cnt_category = r->reply ? CNT_REPLY : CNT_FORWARD;
  *probability = (r->hdr & 1) ? 100 : 40;
  return 0;
}

}  // extern "C"
