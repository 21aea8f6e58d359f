// The scanner pool of a handle and one message's life cycle on a scanner:
// take, start, feed chunks, end of input, statistics, hand back.
//
// The free ring is first-in first-out: a scanner is taken at the head and
// handed back at the tail, so the one returned longest ago goes out first
// and every scanner of the pool is used in turn.
#include <errno.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qelsdk_handle.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html.h"
#include "qelsdk_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_obf.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_stat_msg_internal.h"

namespace {

constexpr const char kSrc[] = "qelsdk_scanner_pool";

// ---------------------------------------------------------------------------
// Obfuscation scanners. The obfuscation pool has as many scanners as the
// message pool and is taken from and returned to under the message pool's
// mutex, so a message scanner taken from the ring always finds one. A
// handle prepared without an obfuscation pool gives its scanners none.

// Takes an obfuscation scanner for `s`. False when the pool has none free.
// REQUIRES: scanners_mutex held.
bool TakeObfScanner(qel_sdk *h, qel_scanner *s) {
  s->obf_scaninfo = nullptr;
  if (h->obf_scanners == nullptr) return true;
  s->obf_scaninfo = obf_lock_scanner(h->obf_scanners);
  return s->obf_scaninfo != nullptr;
}

// REQUIRES: scanners_mutex held.
void ReturnObfScanner(qel_scanner *s) {
  if (s->obf_scaninfo != nullptr) obf_unlock_scanner(s->obf_scaninfo);
  s->obf_scaninfo = nullptr;
}

// Starts (restart = false) or restarts the obfuscation scanner on a new
// message. 0 or 1.
int StartObfScanner(qel_scanner *s, void *ucontext, bool restart) {
  if (s->obf_scaninfo == nullptr) return 0;
  if (restart && obf_restart_scanner(s->obf_scaninfo) != 0) return 1;
  return obf_start_process_message(s->obf_scaninfo, ucontext, s) == 0 ? 0 : 1;
}

// Delivers what the obfuscation scanner still holds at the end of input.
void EndObfScanner(qel_scanner *s) {
  if (s->obf_scaninfo != nullptr) obf_end_process_message(s->obf_scaninfo);
}

// ---------------------------------------------------------------------------
// Free ring (REQUIRES: scanners_mutex held)

void RingAppend(qel_sdk *h, qel_scanner *s) {
  if (h->scanners_head == nullptr) {
    s->next = s->prev = s;
    h->scanners_head = h->scanners_tail = s;
    return;
  }
  s->prev = h->scanners_tail;
  s->next = h->scanners_head;
  h->scanners_tail->next = s;
  h->scanners_head->prev = s;
  h->scanners_tail = s;
}

// Puts a scanner back at the head (undoing RingTakeHead).
void RingPushHead(qel_sdk *h, qel_scanner *s) {
  RingAppend(h, s);
  h->scanners_head = s;
  h->scanners_tail = s->prev;
}

qel_scanner *RingTakeHead(qel_sdk *h) {
  qel_scanner *s = h->scanners_head;
  if (s == nullptr) return nullptr;
  if (s == h->scanners_tail) {
    h->scanners_head = h->scanners_tail = nullptr;
  } else {
    h->scanners_head = s->next;
    h->scanners_tail->next = h->scanners_head;
    h->scanners_head->prev = h->scanners_tail;
  }
  s->next = s->prev = nullptr;
  return s;
}

// ---------------------------------------------------------------------------
// One scanner's parts

void FreeScannerParts(qel_sdk *h, qel_scanner *s) {
  qelsdk_decode_free(&s->decoder);
  // The message table's release unlinks records from the merge queues, so
  // the table goes before the queues.
  qelsdk_scanner_table_destroy(s);
  html_free(s->htmlscanner);
  s->htmlscanner = nullptr;
  if (s->filter_ctx != nullptr && h->filter.filter_free != nullptr) h->filter.filter_free(&s->filter_ctx);
  qelsdk_lexer_destroy(s);
  std::free(s->merge_task);
  std::free(s->merge_access);
  std::free(s->phr_index);
  std::free(s->phr_token_weight);
  s->merge_task = nullptr;
  s->merge_access = nullptr;
  s->phr_index = nullptr;
  s->phr_token_weight = nullptr;
}

// 0, or 1 after logging.
int InitScanner(qel_sdk *h, qel_scanner *s) {
  s->qelsdk = h;
  s->skip_ordinary = h->skip_ordinary;
  s->message_class = -1;
  if (qelsdk_decode_init(&s->decoder, h, s) != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL, "qelsdk_decode_init() failed");
    return QELSDK_FAIL;
  }
  s->htmlscanner = html_init();
  if (s->htmlscanner == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, ENOMEM, QELSDK_NMEM, "HTML scanner allocation failed");
    return QELSDK_FAIL;
  }
  if (qelsdk_lexer_create(s) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, ENOMEM, QELSDK_NMEM, "lexer state allocation failed");
    return QELSDK_FAIL;
  }
  std::memset(s->phr_buf, 0, sizeof s->phr_buf);
  s->phr_begin = s->phr_length = s->phr_token_count = 0;
  s->phr_weight = 0;
  s->phr_index_begin = 0;
  s->rand_state = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s) ^
                                        reinterpret_cast<uintptr_t>(s->yyscanner));
  if (h->scanner_krecords > 0 && qelsdk_scanner_table_init(s) != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, ENOMEM, QELSDK_NMEM,
                 "message table of %u K-records cannot be created", h->scanner_krecords);
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

struct timeval StartTime(const qel_sdk *h) {
  struct timeval tv = {0, 0};
  if (h->target_throughput != 0) gettimeofday(&tv, nullptr);
  return tv;
}

void ClearPartFields(qel_scanner *s) {
  s->attach_type = 0;
  s->skip_part = 0;
  s->charset[0] = '\0';
  s->filter_part = 0;
  s->dispose_filename[0] = '\0';
  s->dispose_inline = 0;
  s->attach_mime[0] = '\0';
  s->attach_name[0] = '\0';
  s->scanned_decode = 0;
  s->boundary[0] = '\0';
  s->boundlen = 0;
  s->act_msg_part = HEADER_INACT;
  s->use_extra_scanner = 0;
}


// Initialises the message state for a new message. 0 or 1.
int InitMessageState(qel_scanner *s, void *ucontext, const struct timeval &start) {
  qel_sdk *h = s->qelsdk;
  if (qelsdk_decode_start(&s->decoder) != QELSDK_OK) return QELSDK_FAIL;
  s->ucontext = ucontext;
  s->thesender_ip = 0;
  s->token = nullptr;
  s->len = 0;
  s->lex = 0;
  s->EOB_lex = 0;
  s->deobf_token[0] = '\0';
  s->orig_url_text = nullptr;
  s->orig_url_len = 0;
  s->reject_chars_cnt = 0;
  s->substitute_ch = 0;
  s->reject_replace_all = 1;
  s->act_msg_part = HEADER_INACT;
  s->act_msg_field = -1;
  s->act_field_name[0] = '\0';
  s->act_msg_envfield = -1;
  s->act_envfield_name[0] = '\0';
  s->yycond = 0;
  s->parse_recv = 1;
  s->emailaddr = 0;
  s->field_phrase_len = 0;
  s->use_extra_scanner = 0;
  s->msg_start_time = start;
  s->ignore_stats = 0;
  s->parts_processed = 0;
  s->parts_skipped = 0;
  s->rfnode = 0;
  s->rfstime = 0;
  s->rfhello = 0;
  s->scanned_decode = 0;
  s->charset[0] = '\0';
  s->url_yycond = 0;
  s->url_attrs.type = 0;  // QELSDK_URLTYPE_VISIBLE
  s->url_attrs.tag = static_cast<QELSDK_TAG>(-1);
  s->url_attrs.strtype[0] = '\0';
  s->url_tag = static_cast<QELSDK_TAG>(-1);
  s->dispose_inline = 0;
  s->attach_type = 0;
  s->skip_part = 0;
  s->filter_part = 0;
  s->msg_terminated = 0;
  s->attach_mime[0] = '\0';
  s->pgp_state = 0;
  s->msg_trust_break = 0;
  s->err_skipmessage = 0;
  s->spam = 0;
  s->ham = 0;
  s->trusted_source = 0;
  s->non_existent = 0;
  s->spam_bait = 0;
  s->lbl7_spam = 0;
  s->lbl7_ham = 0;
  s->dnsbl7_spam = 0;
  s->dnsbl7_ham = 0;
  s->msgbl_spam = 0;
  s->msgbl_ham = 0;
  s->EC_hit = 0;
  s->ol1_threshold = 0;
  s->dnsbl7_pink = 0;
  s->skiptoken = 0;
  s->message_class = -1;
  std::memset(s->utf8_buf, 0, sizeof s->utf8_buf);
  s->extra_info = nullptr;
  s->phr_index_begin = 0;
  s->phr_token_count = 0;
  s->phr_length = 0;
  s->phr_begin = 0;
  s->phr_weight = 0;
  s->token_from_anchor = 0;
  s->msg_read = 0;
  if (h->vertical) qelsdk_vertical_reset(s);

  // The lexer starts the message in the condition of the scan mode; in HTML
  // mode it also opens the one HTML body (THEBODY, the part on the
  // multipart stack). A body that cannot be opened fails the start.
  qelsdk_lexer_begin(s, s->scan_mode);
  if (s->scan_mode == QELSDK_SCAN_HTML) return s->err_skipmessage ? QELSDK_FAIL : QELSDK_OK;
  ClearPartFields(s);
  return QELSDK_OK;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Pool

qel_scanner *qelsdk_scanners_init(qel_sdk *h) {
  if (h == nullptr || h->scanners_count <= 0) return nullptr;
  const int n = h->scanners_count;
  auto *array = static_cast<qel_scanner *>(std::calloc(static_cast<size_t>(n), sizeof(qel_scanner)));
  if (array == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, ENOMEM, QELSDK_NMEM, "scanner pool allocation failed");
    return nullptr;
  }
  if (qelsdk_sem_init(&h->scans_sem, static_cast<unsigned>(n), static_cast<unsigned>(n)) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "qelsdk_sem_init() failed");
    std::free(array);
    return nullptr;
  }
  if (qelsdk_mutex_init(&h->scanners_mutex) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "qelsdk_mutex_init() failed");
    qelsdk_sem_destroy(&h->scans_sem);
    std::free(array);
    return nullptr;
  }
  h->scanners_head = h->scanners_tail = nullptr;
  for (int i = 0; i < n; ++i) {
    if (InitScanner(h, &array[i]) != QELSDK_OK) {
      for (int j = 0; j <= i; ++j) FreeScannerParts(h, &array[j]);
      qelsdk_mutex_destroy(&h->scanners_mutex);
      qelsdk_sem_destroy(&h->scans_sem);
      h->scanners_head = h->scanners_tail = nullptr;
      std::free(array);
      return nullptr;
    }
    RingAppend(h, &array[i]);
  }
  h->scanners = array;
  return array;
}

qel_scanner *qelsdk_lock_scanner(qel_sdk *h) {
  if (h == nullptr || h->scanners == nullptr) return nullptr;
  if (qelsdk_sem_wait(&h->scans_sem) != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "lock_scanner, sem_wait():");
    return nullptr;
  }
  QelsdkMutexGuard lock(&h->scanners_mutex);
  if (!lock.held()) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "lock_scanner, qelsdk_mutex_lock():");
    qelsdk_sem_post(&h->scans_sem);
    return nullptr;
  }
  qel_scanner *s = RingTakeHead(h);
  bool taken = s != nullptr;
  if (taken && !TakeObfScanner(h, s)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL,
                 "lock_scanner, error to run obf_lock_scanner:");
    RingPushHead(h, s);
    taken = false;
  }
  if (s == nullptr) {
    // The semaphore promised a free scanner the ring does not have.
    qelsdk_assert_log(kSrc, __func__, __LINE__, "a free scanner in the ring");
  }
  if (lock.Unlock() != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL,
                 "lock_scanner, qelsdk_mutex_unlock():");
    // The scanner stays out of the ring; hand it back through the normal
    // road so that the pool does not lose it.
    if (taken) qelsdk_unlock_scanner(s);
    else qelsdk_sem_post(&h->scans_sem);
    return nullptr;
  }
  if (!taken) {
    qelsdk_sem_post(&h->scans_sem);
    return nullptr;
  }
  return s;
}

void qelsdk_unlock_scanner(qel_scanner *s) {
  if (s == nullptr || s->qelsdk == nullptr) return;
  qel_sdk *h = s->qelsdk;
  QelsdkMutexGuard lock(&h->scanners_mutex);
  if (!lock.held()) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "unlock_scanner, qelsdk_mutex_lock:");
    return;
  }
  ReturnObfScanner(s);
  RingAppend(h, s);
  if (lock.Unlock() != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL,
                 "unlock_scanner, qelsdk_mutex_unlock():");
    return;
  }
  if (qelsdk_sem_post(&h->scans_sem) != QELSDK_OK)
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "unlock_scanner, sem_post:");
}

void qelsdk_release_process_message(qel_scanner *s) { qelsdk_unlock_scanner(s); }

void qelsdk_scanners_close(qel_sdk *h) {
  if (h == nullptr || h->scanners == nullptr) return;
  if (qelsdk_sem_destroy(&h->scans_sem) != QELSDK_OK)
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "qelsdk_sem_destroy:");
  if (qelsdk_mutex_destroy(&h->scanners_mutex) != QELSDK_OK)
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL,
                 "qelsdk_scanners_close(), mutex_destroy:");
  // Every scanner of the array is freed, also one that was never handed
  // back: the array goes with it either way.
  for (int i = 0; i < h->scanners_count; ++i) FreeScannerParts(h, &h->scanners[i]);
  std::free(h->scanners);
  h->scanners = nullptr;
  h->scanners_head = h->scanners_tail = nullptr;
}

// ---------------------------------------------------------------------------
// Message lifecycle

qel_scanner *qelsdk_start_process_message(qel_sdk *h, void *ucontext, int scan_mode) {
  if (h == nullptr) return nullptr;
  const struct timeval start = StartTime(h);
  qel_scanner *s = qelsdk_lock_scanner(h);
  if (s == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL,
                 "critical error in qelsdk_start_process_message(): Error to run "
                 "qelsdk_lock_scanner(...)");
    return nullptr;
  }
  s->scan_mode = scan_mode;
  if (StartObfScanner(s, ucontext, false) != 0 || InitMessageState(s, ucontext, start) != QELSDK_OK) {
    // The caller never sees this scanner: it goes straight back.
    qelsdk_unlock_scanner(s);
    return nullptr;
  }
  return s;
}

int qelsdk_restart_process_message(qel_scanner *s, void *ucontext) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  const struct timeval start = StartTime(s->qelsdk);
  if (StartObfScanner(s, ucontext, true) != 0) return QELSDK_FAIL;
  return InitMessageState(s, ucontext, start) == QELSDK_OK ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_process_chunk(qel_scanner *s, const char *chunk, int len) {
  if (s == nullptr || s->qelsdk == nullptr || len < 0) return QELSDK_INVPARAM;
  const bool data = chunk != nullptr && len != 0;
  if (data) {
    if (s->msg_terminated) return QELSDK_WRONGSEQ;
    if (s->err_skipmessage) return QELSDK_OK;
  } else {
    if (s->msg_terminated || s->err_skipmessage) return QELSDK_OK;
    // The token loop passes the end on: to the HTML scanner while an HTML
    // part is being scanned, else to the lexer (an empty refill now ends
    // the input).
    s->msg_terminated = 1;
  }
  if (s->msg_trust_break && data) return QELSDK_OK;
  int rc = qelsdk_lexer_scan_chunk(s, data ? chunk : nullptr, data ? len : 0);
  if (rc != QELSDK_OK) return rc;
  if (!data && !s->err_skipmessage) {
    rc = qelsdk_terminate_phrase(s);
    if (rc != QELSDK_OK) {
      const char *text = qelsdk_strerror(rc);
      QELSDK_WARN(kSrc, __func__, __LINE__, "Context data flushing failed error: %s",
                  text != nullptr ? text : "unknown");
      return rc;
    }
  }
  return QELSDK_OK;
}

void qelsdk_EOF_process_message(qel_scanner *s) {
  if (s == nullptr || s->qelsdk == nullptr) return;
  qelsdk_process_chunk(s, nullptr, 0);
  EndObfScanner(s);
  if (html_active(s->htmlscanner)) html_end(s->htmlscanner);
  qelsdk_decode_finish(&s->decoder);
  // THEOF carries no trust class.
  qelsdk_email_structure(s, THEOF, nullptr);
}

int qelsdk_fin_process_message(qel_scanner *s, int skip_stats) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  qelsdk_EOF_process_message(s);
  return qelsdk_STATS_process_message(s, skip_stats);
}

int qelsdk_end_process_message(qel_scanner *s, int skip_stats) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  const int rc = qelsdk_fin_process_message(s, skip_stats);
  qelsdk_unlock_scanner(s);
  // Gives other threads waiting for the pool a chance to run.
  struct timeval zero = {0, 0};
  select(0, nullptr, nullptr, nullptr, &zero);
  return rc;
}

int qelsdk_process_message(qel_sdk *h, void *ucontext, const char *message, int len) {
  qel_scanner *s = qelsdk_start_process_message(h, ucontext, QELSDK_SCAN_EMAIL);
  if (s == nullptr) return QELSDK_FAIL;
  const int rc = qelsdk_process_chunk(s, message, len);
  if (rc == QELSDK_OK) return qelsdk_end_process_message(s, 0);
  qelsdk_end_process_message(s, 1);
  return rc;
}

// ---------------------------------------------------------------------------
// Per-scanner settings and state

void qelsdk_set_msgscanner_flags(qel_scanner *s, int non_existent, int spam_bait,
                                 int trusted_source, int spam, int ham, int lbl7_spam,
                                 int lbl7_ham, int dnsbl7_spam, int dnsbl7_ham, int msgbl_spam,
                                 int msgbl_ham, int EC_hit, int ol1_threshold, int dnsbl7_pink) {
  if (s == nullptr) return;
  s->non_existent = non_existent;
  s->spam_bait = spam_bait;
  s->trusted_source = trusted_source;
  s->spam = spam;
  s->ham = ham;
  s->lbl7_spam = lbl7_spam;
  s->lbl7_ham = lbl7_ham;
  s->dnsbl7_spam = dnsbl7_spam;
  s->dnsbl7_ham = dnsbl7_ham;
  s->msgbl_spam = msgbl_spam;
  s->msgbl_ham = msgbl_ham;
  s->EC_hit = EC_hit;
  s->ol1_threshold = ol1_threshold;
  s->dnsbl7_pink = dnsbl7_pink;
}

void qelsdk_set_msg_class(qel_scanner *s, int message_class) {
  if (s != nullptr) s->message_class = message_class;
}
int qelsdk_get_msg_class(qel_scanner *s) { return s != nullptr ? s->message_class : -1; }

void qelsdk_set_scanner_skip_ordinary(qel_scanner *s, int skip) {
  if (s != nullptr) s->skip_ordinary = skip;
}
int qelsdk_get_scanner_skip_ordinary(qel_scanner *s) {
  return s != nullptr ? s->skip_ordinary : 0;
}

QELSDK qelsdk_handle(qel_scanner *s) { return s != nullptr ? s->qelsdk : nullptr; }

int qelsdk_get_field_id(qel_scanner *s, int *id, const char **name) {
  if (s == nullptr) return QELSDK_INVPARAM;
  if (id != nullptr) *id = s->act_msg_field;
  if (name != nullptr) *name = s->act_field_name;
  return QELSDK_OK;
}

int qelsdk_scanner_inside_anchor(qel_scanner *s) { return s != nullptr ? s->token_from_anchor : 0; }

int qelsdk_boundary_exceeded(qel_scanner *s) {
  if (s == nullptr || s->qelsdk == nullptr) return 0;
  return s->msg_read >= static_cast<unsigned>(s->qelsdk->msg_limit) ? 1 : 0;
}

int qelsdk_scanner_boundary_level(qel_scanner *s) {
  return s != nullptr ? qelsdk_decode_mpstack_level(&s->decoder) : 0;
}

int qelsdk_set_default_charset(qel_scanner *s, const char *charset) {
  if (s == nullptr) return QELSDK_WRONGSEQ;
  return qelsdk_decode_set_default_charset(&s->decoder, charset);
}

int qelsdk_get_decoder_err_recovery(qel_scanner *s, int *recovery) {
  if (s == nullptr) return QELSDK_WRONGSEQ;
  if (recovery == nullptr) return QELSDK_INVPARAM;
  *recovery = qelsdk_decode_get_err_recovery(&s->decoder);
  return QELSDK_OK;
}

int qelsdk_set_decoder_err_recovery(qel_scanner *s, int recovery) {
  if (s == nullptr) return QELSDK_WRONGSEQ;
  qelsdk_decode_set_err_recovery(&s->decoder, recovery);
  return QELSDK_OK;
}

unsigned qelsdk_scanned_stats_count(qel_scanner *s) {
  return s != nullptr && s->scan_hash != nullptr ? shash_count(s->scan_hash) : 0;
}

}  // extern "C"
