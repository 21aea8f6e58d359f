// Phrase windows: runs of consecutive words.
//
// Each scanner keeps its last N words (N = lexemes_in_phrase) in a window:
// their text in the fixed ring `phr_buf` (the words separated by one blank)
// and each word's length and rank in the rings `phr_index` and
// `phr_token_weight` (N entries, allocated once by qelsdk_prepare). Adding a
// word allocates nothing: a run is copied out of the ring into a buffer on
// the stack when it is offered to the callbacks, and a message-table record
// is allocated only for a phrase new to the message.
//
// Every run the rule below produces is offered to the token callbacks as
// THEPHRASE; runs of at least L words (L = lexemes_low_bound) are also
// counted as feature 99. With N = 3 and L = 2, the words w1 w2 w3 w4 give
// "w1 w2", "w1 w2 w3", "w2 w3", "w2 w3 w4", "w3 w4":
//   - after a word is added and the window holds at least L words, the
//     whole window is one run;
//   - when the window is full (N words), the oldest word drops out and every
//     run starting at the new oldest word, two words long and longer, is
//     offered (the drop step);
//   - ending the phrase repeats the drop step while the window holds at
//     least L words.
#include <cstdlib>
#include <cstring>

#include "qelsdk_callbacks_internal.h"
#include "qelsdk_handle.h"
#include "qelsdk_internal.h"
#include "qelsdk_phrase_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_stat_msg_internal.h"

namespace {

constexpr const char kSrc[] = "./scanner_inc";
constexpr int kRing = QELSDK_SCANNER_TEXT_SIZE;  // bytes of phr_buf
// Bytes the window may hold with one blank after each word.
constexpr int kWindowBytes = kRing - 1;

int RingSize(const qel_scanner *s) { return static_cast<int>(s->qelsdk->lexemes_in_phrase); }

bool HasRings(const qel_scanner *s) {
  return s->qelsdk->lexemes_in_phrase >= 2 && s->phr_index != nullptr &&
         s->phr_token_weight != nullptr;
}

void ResetWindow(qel_scanner *s) { qelsdk_phrase_clear_window(s); }

// Copies `n` bytes of the ring from position `pos` (wrapping) to `out`.
void CopyOut(const qel_scanner *s, int pos, int n, char *out) {
  const int first = n < kRing - pos ? n : kRing - pos;
  std::memcpy(out, s->phr_buf + pos, static_cast<size_t>(first));
  if (n > first) std::memcpy(out + first, s->phr_buf, static_cast<size_t>(n - first));
}

// Offers the run of the `words` oldest words of the window and counts it
// when it is long enough. 0 or the failure (logged).
int EmitRun(qel_scanner *s, int words) {
  qel_sdk *h = s->qelsdk;
  // A callback may end the phrase while a step runs (a posted token ends
  // the current phrase): runs longer than what is left are not offered.
  if (words > s->phr_token_count) return QELSDK_OK;
  const int n = RingSize(s);
  int bytes = 0;
  unsigned weight = 0;
  for (int i = 0; i < words; ++i) {
    const int slot = (s->phr_index_begin + i) % n;
    bytes += s->phr_index[slot] + 1;
    weight += s->phr_token_weight[slot];
  }
  const int len = bytes - 1;  // without the blank after the last word
  char text[kRing];
  CopyOut(s, s->phr_begin, len, text);
  text[len] = '\0';

  QELSDK_MSG_TRUST_CLASS trust = {0, 0, 0, 0};
  int rc = 0;
  if (h->token_callback != nullptr) rc = h->token_callback(s, s->ucontext, THEPHRASE, text, len,
                                                           &trust);
  if (rc == 0 && h->token_callback_ext != nullptr)
    rc = qelsdk_callbacks::CallTokenExt(s, nullptr, THEPHRASE, text, len, text, len, nullptr,
                                        &trust);
  if (rc != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "token_callback() exited with code %d", rc);
    return rc;
  }
  qelsdk_process_trust_class(s, &trust, 1);
  if (trust.trust == MSG_SKIP || trust.trust == MSG_SKIPTOKEN) return QELSDK_OK;
  if (s->skiptoken || s->scan_hash == nullptr ||
      static_cast<unsigned>(words) < h->lexemes_low_bound)
    return QELSDK_OK;
  rc = qelsdk_msg_incr_phrase(s, text, len, &weight);
  if (rc != QELSDK_OK && rc != QELSDK_PASS) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "save_to_htable() exited with code %d", rc);
    return rc;
  }
  return QELSDK_OK;
}

// Emits the runs of one step, `from` to `to` words long, shortest first. A
// trust answer of skip keeps the rest of the step out of the table; the
// caller's `skiptoken` is kept as it was. 0 or the first failure, which
// ends the step.
int EmitStep(qel_scanner *s, int from, int to) {
  const int saved_skip = s->skiptoken;
  s->skiptoken = 0;
  int rc = QELSDK_OK;
  for (int k = from; k <= to && k <= s->phr_token_count && rc == QELSDK_OK; ++k)
    rc = EmitRun(s, k);
  s->skiptoken = saved_skip;
  return rc;
}

// The oldest word leaves the window, offering nothing.
void DropOldest(qel_scanner *s) {
  const int n = RingSize(s);
  const int slot = s->phr_index_begin;
  s->phr_length -= s->phr_index[slot] + 1;
  s->phr_weight -= s->phr_token_weight[slot];
  s->phr_begin = (s->phr_begin + s->phr_index[slot] + 1) % kRing;
  s->phr_index_begin = (slot + 1) % n;
  s->phr_token_count--;
}

// The oldest word leaves the window; the runs starting at the new oldest
// word are offered. 0 or the first failure.
int DropStep(qel_scanner *s) {
  if (s->phr_token_count <= 0) return QELSDK_OK;
  DropOldest(s);
  return EmitStep(s, 2, s->phr_token_count);
}

// Empties the window and announces the end of the phrase when it held words.
int EndPhrase(qel_scanner *s, bool had_words) {
  ResetWindow(s);
  if (!had_words) return QELSDK_OK;
  QELSDK_MSG_TRUST_CLASS trust = {0, 0, 0, 0};
  // The announcement in place: a phrase ends after nearly every run of
  // words, and the exported qelsdk_email_structure would add two calls.
  const int rc = qelsdk_callbacks::AnnounceEvent(s, THEPHRASEKILL, &trust);
  if (rc != 0) qelsdk_phrase_end_failed(rc);
  return rc;
}

void FirstWord(int len) {
  QELSDK_INFO(kSrc, "phrase_to_htable", __LINE__, "phrase_to_htable(): got token of %d bytes\n",
              len);
}

}  // namespace

extern "C" {

void qelsdk_phrase_end_failed(int rc) {
  QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "a token callback() returned %d", rc);
}

int qelsdk_prepare_phrase_rings(qel_sdk *h) {
  if (h == nullptr) return QELSDK_INVPARAM;
  const unsigned n = h->lexemes_in_phrase;
  if (n < 2 || h->scanners == nullptr) return QELSDK_OK;
  for (int i = 0; i < h->scanners_count; ++i) {
    qel_scanner *s = &h->scanners[i];
    std::free(s->phr_index);
    std::free(s->phr_token_weight);
    s->phr_index = static_cast<int *>(std::calloc(n, sizeof(int)));
    s->phr_token_weight = static_cast<unsigned *>(std::calloc(n, sizeof(unsigned)));
    ResetWindow(s);
    if (s->phr_index == nullptr || s->phr_token_weight == nullptr) {
      std::free(s->phr_index);
      std::free(s->phr_token_weight);
      s->phr_index = nullptr;
      s->phr_token_weight = nullptr;
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_NMEM, "not enough memory for phrase buffer");
      return QELSDK_NMEM;
    }
  }
  return QELSDK_OK;
}

int qelsdk_terminate_phrase(qel_scanner *s) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  const bool had_words = s->phr_token_count > 0;
  int rc = QELSDK_OK;
  if (HasRings(s)) {
    const int low = static_cast<int>(s->qelsdk->lexemes_low_bound);
    while (rc == QELSDK_OK && s->phr_token_count > 0 && s->phr_token_count >= low)
      rc = DropStep(s);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "process_phrase() failed!");
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "process_phrase_buf() failed!");
      ResetWindow(s);
      return rc;
    }
  }
  return EndPhrase(s, had_words);
}

int qelsdk_terminate_current_phrase(qel_scanner *s) { return qelsdk_terminate_phrase(s); }

int phrase_to_htable(qel_scanner *s, const char *token, int len, unsigned weight) {
  if (s == nullptr || s->qelsdk == nullptr || len < 0 || (len > 0 && token == nullptr))
    return QELSDK_INVPARAM;
  if (!HasRings(s)) {
    s->phr_token_count++;
    return QELSDK_OK;
  }
  // A word that cannot share the window with a blank after it (only the
  // longest tokens) can be part of no phrase: it ends the current one.
  if (len + 1 > kWindowBytes) return qelsdk_terminate_phrase(s);
  int rc;
  if (s->phr_token_count == 0) {
    rc = qelsdk_terminate_phrase(s);
    if (rc != QELSDK_OK) return rc;
    FirstWord(len);
  } else {
    while (s->phr_length + len + 1 > kWindowBytes) {
      rc = DropStep(s);
      if (rc != QELSDK_OK) {
        QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "process_phrase() failed!");
        return rc;
      }
      if (s->phr_token_count == 0) {
        rc = qelsdk_terminate_phrase(s);
        if (rc != QELSDK_OK) return rc;
        FirstWord(len);
        break;
      }
    }
  }
  // Append the word and its blank at the end of the window.
  const int n = RingSize(s);
  int pos = (s->phr_begin + s->phr_length) % kRing;
  const int first = len < kRing - pos ? len : kRing - pos;
  if (first > 0) std::memcpy(s->phr_buf + pos, token, static_cast<size_t>(first));
  if (len > first) std::memcpy(s->phr_buf, token + first, static_cast<size_t>(len - first));
  s->phr_buf[(pos + len) % kRing] = ' ';
  const int slot = (s->phr_index_begin + s->phr_token_count) % n;
  s->phr_index[slot] = len;
  s->phr_token_weight[slot] = weight;
  s->phr_token_count++;
  s->phr_length += len + 1;
  s->phr_weight += weight;

  if (static_cast<unsigned>(s->phr_token_count) >= s->qelsdk->lexemes_low_bound) {
    rc = EmitStep(s, s->phr_token_count, s->phr_token_count);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "process_phrase() failed!");
      // The window never holds more than N words: a full one still lets
      // its oldest word go, without offering the drop's runs. Left full,
      // the next word would take the oldest word's ring slots while it
      // stays counted, and runs would be read past the words' bytes (and
      // past the run buffer) once the message goes on.
      if (s->phr_token_count == n) DropOldest(s);
      return rc;
    }
  }
  if (s->phr_token_count == n) {
    rc = DropStep(s);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "process_phrase() failed!");
      return rc;
    }
  }
  return QELSDK_OK;
}

}  // extern "C"
