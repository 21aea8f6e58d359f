// The scanner pool and one message's life cycle: taking and handing back
// scanners (also under contention from many threads), the input sequence
// rules of the chunk call, trust breaks, the HTML start, the statistics
// step, and the per-scanner setters and getters. Tokens are posted straight
// into the scanners, as the token loop would post them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "log_capture.h"
#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_stat_msg.h"

namespace {

struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

// Events the token callback saw, per thread-safe host.
struct Events {
  std::vector<int> types;
  int answer_trust = 0;  // trust answer given to the next word token
  int answer_type = -1;  // token type that gets the trust answer
};

int RecordCb(QELSDK_SCANNER, void *ctx, int type, const char *, int,
             QELSDK_MSG_TRUST_CLASS *trust) {
  auto *e = static_cast<Events *>(ctx);
  if (e == nullptr) return 0;
  e->types.push_back(type);
  if (type == e->answer_type && trust != nullptr)
    trust->trust = static_cast<unsigned char>(e->answer_trust);
  return 0;
}

Handle MakeHandle(int scanners, bool callbacks = true) {
  Handle h(qelsdk_init(scanners));
  if (!h) return h;
  qelsdk_set_table_concurrency(h.get(), 4);
  qelsdk_set_table_size(h.get(), 4);
  qelsdk_set_scanner_table(h.get(), 1);
  if (callbacks) qelsdk_set_token_callback(h.get(), RecordCb);
  if (qelsdk_prepare(h.get()) != 0) h.reset();
  return h;
}

int SemValue(qel_sdk *h) {
  int v = -1;
  sem_getvalue(&h->scans_sem, &v);
  return v;
}

int RingSize(qel_sdk *h) {
  if (h->scanners_head == nullptr) return 0;
  int n = 1;
  for (qel_scanner *s = h->scanners_head->next; s != h->scanners_head && n < 1000; s = s->next) ++n;
  return n;
}

uint32_t GlobalTotal(qel_sdk *h, unsigned feature, const std::string &token) {
  stat_value v;
  std::memset(&v, 0, sizeof v);
  if (qelsdk_query_feature(h, static_cast<QELSDK_FEATURE_TYPE>(feature), token.data(),
                           static_cast<int>(token.size()), &v, nullptr) != 0)
    return 0;
  return v.cnt.total;
}

int Post(qel_scanner *s, const std::string &word) {
  return qelsdk_stat_post_token(s, THEWORD, word.data(), static_cast<int>(word.size()), nullptr);
}

constexpr unsigned kWordFeature = THEWORD - QELSDK_FEATURE_TYPE_OFFSET;

TEST(ScannerPool, LifecycleCountsPostedTokensAndHandsTheScannerBack) {
  Handle h = MakeHandle(2);
  ASSERT_TRUE(h);
  Events e;
  qel_scanner *s = qelsdk_start_process_message(h.get(), &e, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SemValue(h.get()), 1);
  EXPECT_EQ(qelsdk_get_scanner_ucontext(s), &e);
  EXPECT_EQ(qelsdk_handle(s), h.get());
  EXPECT_EQ(qelsdk_process_chunk(s, "Subject: x\r\n\r\nbody\r\n", 20), 0);
  ASSERT_EQ(Post(s, "alpha"), 0);
  ASSERT_EQ(Post(s, "alpha"), 0);
  ASSERT_EQ(Post(s, "beta"), 0);
  EXPECT_EQ(qelsdk_scanned_stats_count(s), 2u);
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);
  EXPECT_EQ(SemValue(h.get()), 2);
  EXPECT_EQ(RingSize(h.get()), 2);
  EXPECT_EQ(GlobalTotal(h.get(), kWordFeature, "alpha"), 1u) << "once per message";
  EXPECT_EQ(GlobalTotal(h.get(), kWordFeature, "beta"), 1u);
  // THEOF, then THESTATS, after the posted words.
  ASSERT_GE(e.types.size(), 2u);
  EXPECT_EQ(e.types[e.types.size() - 2], THEOF);
  EXPECT_EQ(e.types.back(), THESTATS);

  // skip_stats keeps a message out of the tables.
  s = qelsdk_start_process_message(h.get(), nullptr, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Post(s, "alpha"), 0);
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
  EXPECT_EQ(GlobalTotal(h.get(), kWordFeature, "alpha"), 1u);
}

TEST(ScannerPool, ChunkSequenceRules) {
  Handle h = MakeHandle(1);
  ASSERT_TRUE(h);
  qel_scanner *s = qelsdk_start_process_message(h.get(), nullptr, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qelsdk_process_chunk(s, "a", -1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_process_chunk(s, "abc", 3), 0);
  EXPECT_EQ(qelsdk_process_chunk(s, nullptr, 0), 0) << "end of input";
  EXPECT_EQ(s->msg_terminated, 1);
  EXPECT_EQ(qelsdk_process_chunk(s, "abc", 3), QELSDK_WRONGSEQ) << "data after the end";
  EXPECT_EQ(qelsdk_process_chunk(s, "abc", 0), 0) << "a second end does nothing";
  // A restart begins a new message on the same scanner and mode.
  Events e;
  EXPECT_EQ(qelsdk_restart_process_message(s, &e), 0);
  EXPECT_EQ(s->msg_terminated, 0);
  EXPECT_EQ(qelsdk_get_scanner_ucontext(s), &e);
  EXPECT_EQ(qelsdk_process_chunk(s, "abc", 3), 0);
  qelsdk_EOF_process_message(s);
  ASSERT_FALSE(e.types.empty());
  EXPECT_EQ(e.types.back(), THEOF);
  EXPECT_EQ(qelsdk_fin_process_message(s, 0), 0) << "ending twice is harmless";
  qelsdk_release_process_message(s);
  EXPECT_EQ(SemValue(h.get()), 1);

  EXPECT_EQ(qelsdk_process_chunk(nullptr, "a", 1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_end_process_message(nullptr, 0), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_restart_process_message(nullptr, nullptr), QELSDK_INVPARAM);
  qelsdk_EOF_process_message(nullptr);
  qelsdk_release_process_message(nullptr);
  EXPECT_EQ(qelsdk_start_process_message(nullptr, nullptr, 0), nullptr);
}

TEST(ScannerPool, TrustBreakIgnoresTheRestButStillEnds) {
  Handle h = MakeHandle(1);
  ASSERT_TRUE(h);
  Events e;
  e.answer_type = THEWORD;
  e.answer_trust = MSG_BREAK;
  qel_scanner *s = qelsdk_start_process_message(h.get(), &e, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Post(s, "stop"), 0);
  EXPECT_EQ(s->msg_trust_break, 1);
  e.types.clear();
  EXPECT_EQ(qelsdk_process_chunk(s, "more text", 9), 0);
  EXPECT_TRUE(e.types.empty()) << "nothing delivered after the break";
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);
  ASSERT_EQ(e.types.size(), 2u);
  EXPECT_EQ(e.types[0], THEOF);
  EXPECT_EQ(e.types[1], THESTATS);
}

TEST(ScannerPool, HtmlModeDeliversTheBodyEventAtStart) {
  Handle h = MakeHandle(1);
  ASSERT_TRUE(h);
  Events e;
  qel_scanner *s = qelsdk_start_process_message(h.get(), &e, QELSDK_SCAN_HTML);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(e.types.size(), 1u);
  EXPECT_EQ(e.types[0], THEBODY);
  EXPECT_EQ(s->attach_type, 3) << "an HTML part";
  EXPECT_EQ(s->parts_processed, 1);
  EXPECT_EQ(qelsdk_scanner_boundary_level(s), 1) << "the part is on the multipart stack";
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);
  // Any mode other than 1 and 2 scans an e-mail.
  s = qelsdk_start_process_message(h.get(), &e, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->act_msg_part, HEADER_INACT);
  EXPECT_EQ(qelsdk_scanner_boundary_level(s), 0);
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);
}

TEST(ScannerPool, PoolOfOneMakesTheSecondStartWait) {
  Handle h = MakeHandle(1, false);
  ASSERT_TRUE(h);
  qel_scanner *first = qelsdk_start_process_message(h.get(), nullptr, 0);
  ASSERT_NE(first, nullptr);
  std::atomic<bool> started{false};
  std::atomic<qel_scanner *> second{nullptr};
  std::thread t([&] {
    second = qelsdk_start_process_message(h.get(), nullptr, 0);
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(started.load()) << "no scanner is free";
  EXPECT_EQ(qelsdk_end_process_message(first, 0), 0);
  t.join();
  EXPECT_EQ(second.load(), first) << "the one scanner of the pool";
  EXPECT_EQ(qelsdk_end_process_message(second.load(), 0), 0);
}

// A scanner that cannot be taken (the ring is empty although the semaphore
// says one is free) leaves the semaphore, the mutex and the ring as they
// were.
TEST(ScannerPool, FailedTakeUndoesEverything) {
  Handle h = MakeHandle(2, false);
  ASSERT_TRUE(h);
  qelsdk_test::LogCapture log(QELSDK_LOG_ERROR);
  qel_scanner *head = h->scanners_head, *tail = h->scanners_tail;
  h->scanners_head = h->scanners_tail = nullptr;
  EXPECT_EQ(qelsdk_lock_scanner(h.get()), nullptr);
  EXPECT_EQ(SemValue(h.get()), 2) << "semaphore not consumed";
  ASSERT_EQ(pthread_mutex_trylock(&h->scanners_mutex), 0) << "mutex not left held";
  pthread_mutex_unlock(&h->scanners_mutex);
  EXPECT_EQ(qelsdk_start_process_message(h.get(), nullptr, 0), nullptr);
  EXPECT_TRUE(log.Logged("Error to run qelsdk_lock_scanner(...)"));
  EXPECT_EQ(SemValue(h.get()), 2);
  h->scanners_head = head;
  h->scanners_tail = tail;
  qel_scanner *s = qelsdk_lock_scanner(h.get());
  ASSERT_NE(s, nullptr);
  qelsdk_unlock_scanner(s);
  EXPECT_EQ(RingSize(h.get()), 2);
}

TEST(ScannerPool, RingIsFirstInFirstOut) {
  Handle h = MakeHandle(3, false);
  ASSERT_TRUE(h);
  qel_scanner *a = qelsdk_lock_scanner(h.get());
  qel_scanner *b = qelsdk_lock_scanner(h.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  qelsdk_unlock_scanner(a);
  qel_scanner *c = qelsdk_lock_scanner(h.get());
  EXPECT_NE(c, a) << "the scanner that waited longest goes out first";
  qel_scanner *d = qelsdk_lock_scanner(h.get());
  EXPECT_EQ(d, a);
  qelsdk_unlock_scanner(b);
  qelsdk_unlock_scanner(c);
  qelsdk_unlock_scanner(d);
  EXPECT_EQ(RingSize(h.get()), 3);
}

// 1 to 16 threads share a pool of 4: every message is counted exactly once,
// never more than 4 scanners are out at once, and every scanner comes back.
TEST(ScannerPool, ThreadsShareThePoolUnderContention) {
  constexpr int kMessages = 40;
  for (int threads : {1, 2, 4, 8, 16}) {
    Handle h = MakeHandle(4, false);
    ASSERT_TRUE(h);
    std::atomic<int> out{0}, peak{0}, failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int m = 0; m < kMessages; ++m) {
          qel_scanner *s = qelsdk_start_process_message(h.get(), nullptr, 0);
          if (s == nullptr) {
            ++failures;
            continue;
          }
          const int now = ++out;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          if (qelsdk_process_chunk(s, "x", 1) != 0 || Post(s, "shared") != 0 ||
              Post(s, "t" + std::to_string(t)) != 0)
            ++failures;
          --out;
          if (qelsdk_end_process_message(s, 0) != 0) ++failures;
        }
      });
    }
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(failures.load(), 0) << threads << " threads";
    EXPECT_LE(peak.load(), 4) << threads << " threads";
    EXPECT_EQ(GlobalTotal(h.get(), kWordFeature, "shared"),
              static_cast<uint32_t>(threads * kMessages))
        << threads << " threads";
    for (int t = 0; t < threads; ++t)
      EXPECT_EQ(GlobalTotal(h.get(), kWordFeature, "t" + std::to_string(t)),
                static_cast<uint32_t>(kMessages));
    EXPECT_EQ(SemValue(h.get()), 4);
    EXPECT_EQ(RingSize(h.get()), 4);
  }
}

TEST(ScannerPool, ProcessMessageRunsTheWholeCycle) {
  Handle h = MakeHandle(1);
  ASSERT_TRUE(h);
  Events e;
  const std::string msg = "From: a@b.c\r\n\r\nhello\r\n";
  EXPECT_EQ(qelsdk_process_message(h.get(), &e, msg.data(), static_cast<int>(msg.size())), 0);
  ASSERT_FALSE(e.types.empty());
  EXPECT_EQ(e.types.back(), THESTATS);
  EXPECT_EQ(SemValue(h.get()), 1);
  EXPECT_EQ(qelsdk_process_message(h.get(), &e, "x", -1), QELSDK_INVPARAM)
      << "the chunk's code; the scanner still goes back";
  EXPECT_EQ(SemValue(h.get()), 1);
  {
    // A negative scanner count builds no pool: prepare fails at the first
    // pool it builds, the obfuscation pool.
    qelsdk_test::LogCapture log(QELSDK_LOG_ERROR);
    Handle bad(qelsdk_init(-1));
    ASSERT_TRUE(bad);
    EXPECT_EQ(qelsdk_prepare(bad.get()), QELSDK_FAIL);
    EXPECT_TRUE(log.Logged("obf_init() returned error"));
    EXPECT_EQ(qelsdk_start_process_message(bad.get(), nullptr, 0), nullptr);
  }
  Handle none = MakeHandle(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(qelsdk_process_message(none.get(), nullptr, "x", 1), QELSDK_FAIL) << "no pool";
}

TEST(ScannerPool, SettersAndGetters) {
  Handle h = MakeHandle(1);
  ASSERT_TRUE(h);
  qel_scanner *s = qelsdk_start_process_message(h.get(), nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qelsdk_get_msg_class(s), -1);
  qelsdk_set_msg_class(s, 4);
  EXPECT_EQ(qelsdk_get_msg_class(s), 4);
  EXPECT_EQ(qelsdk_get_scanner_skip_ordinary(s), 1) << "copied from the handle";
  qelsdk_set_scanner_skip_ordinary(s, 0);
  EXPECT_EQ(qelsdk_get_scanner_skip_ordinary(s), 0);
  qelsdk_set_msgscanner_flags(s, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  const int got[] = {s->non_existent, s->spam_bait,   s->trusted_source, s->spam,
                     s->ham,          s->lbl7_spam,   s->lbl7_ham,       s->dnsbl7_spam,
                     s->dnsbl7_ham,   s->msgbl_spam,  s->msgbl_ham,      s->EC_hit,
                     s->ol1_threshold, s->dnsbl7_pink};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(got[i], i + 1) << "flag " << i;
  int id = 0;
  const char *name = nullptr;
  EXPECT_EQ(qelsdk_get_field_id(s, &id, &name), 0);
  EXPECT_EQ(id, -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(qelsdk_get_field_id(s, nullptr, nullptr), 0);
  EXPECT_EQ(qelsdk_scanner_inside_anchor(s), 0);
  EXPECT_EQ(qelsdk_boundary_exceeded(s), 1) << "limit 0: exceeded at once";
  qelsdk_set_max_msg_boundary(h.get(), 100);
  EXPECT_EQ(qelsdk_boundary_exceeded(s), 0);
  s->msg_read = 100;
  EXPECT_EQ(qelsdk_boundary_exceeded(s), 1);
  int recovery = -1;
  EXPECT_EQ(qelsdk_set_decoder_err_recovery(s, 0), 0);
  EXPECT_EQ(qelsdk_get_decoder_err_recovery(s, &recovery), 0);
  EXPECT_EQ(recovery, 0);
  EXPECT_EQ(qelsdk_get_decoder_err_recovery(s, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_set_default_charset(s, "koi8-r"), 0);
  EXPECT_EQ(scanner_get_decoder(s), &s->decoder);
  EXPECT_EQ(scanner_get_bodykind(s), INV_INACT) << "in the header";
  s->act_msg_part = UBODY_INACT;
  EXPECT_EQ(scanner_get_bodykind(s), UBODY_INACT);
  scanner_err_skip_message(s);
  EXPECT_EQ(qelsdk_process_chunk(s, "data", 4), 0) << "a skipped message takes input";
  EXPECT_EQ(s->msg_terminated, 0);
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);

  // Null scanners.
  EXPECT_EQ(qelsdk_get_msg_class(nullptr), -1);
  EXPECT_EQ(qelsdk_handle(nullptr), nullptr);
  EXPECT_EQ(qelsdk_get_field_id(nullptr, &id, &name), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_boundary_exceeded(nullptr), 0);
  EXPECT_EQ(qelsdk_set_default_charset(nullptr, "x"), QELSDK_WRONGSEQ);
  EXPECT_EQ(qelsdk_get_decoder_err_recovery(nullptr, &recovery), QELSDK_WRONGSEQ);
  EXPECT_EQ(qelsdk_set_decoder_err_recovery(nullptr, 1), QELSDK_WRONGSEQ);
  EXPECT_EQ(qelsdk_scanned_stats_count(nullptr), 0u);
  EXPECT_EQ(scanner_get_decoder(nullptr), nullptr);
  EXPECT_EQ(scanner_get_bodykind(nullptr), INV_INACT);
  scanner_err_skip_message(nullptr);
  qelsdk_set_msgscanner_flags(nullptr, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
}

// A handle with scanners, phrases and local statistics prepares, scans and
// closes without leaks (checked by the sanitizer build).
TEST(ScannerPool, HandleWithScannersAndPhrasesClosesCleanly) {
  Handle h(qelsdk_init(3));
  ASSERT_TRUE(h);
  ASSERT_EQ(qelsdk_set_phrase_token_count(h.get(), 3), 0);
  qelsdk_set_select_local(h.get(), 1);
  ASSERT_EQ(qelsdk_prepare(h.get()), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(h->scanners[i].phr_index, nullptr);
    EXPECT_NE(h->scanners[i].phr_token_weight, nullptr);
  }
  qel_scanner *s = qelsdk_start_process_message(h.get(), nullptr, 0);
  ASSERT_NE(s, nullptr);
  for (const char *w : {"one", "two", "three", "four"}) ASSERT_EQ(Post(s, w), 0);
  // A phrase left in the table of a scanner that is never ended is freed
  // with the pool.
  qelsdk_release_process_message(s);
  s = qelsdk_start_process_message(h.get(), nullptr, 0);
  ASSERT_NE(s, nullptr);
  for (const char *w : {"one", "two", "three"}) ASSERT_EQ(Post(s, w), 0);
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);
  EXPECT_EQ(GlobalTotal(h.get(), THEPHRASE - QELSDK_FEATURE_TYPE_OFFSET, "one two three"), 1u);
}

}  // namespace

namespace {

TEST(ScannerPoolObfuscation, EveryTakenScannerCarriesItsOwnObfuscationScanner) {
  Handle h = MakeHandle(2);
  ASSERT_TRUE(h);
  ASSERT_NE(h->obf_scanners, nullptr);
  qel_scanner *a = qelsdk_start_process_message(h.get(), nullptr, 0);
  qel_scanner *b = qelsdk_start_process_message(h.get(), nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->obf_scaninfo, nullptr);
  ASSERT_NE(b->obf_scaninfo, nullptr);
  EXPECT_NE(a->obf_scaninfo, b->obf_scaninfo);
  qel_obf_scanner *first = a->obf_scaninfo;
  EXPECT_EQ(qelsdk_end_process_message(a, 1), 0);
  EXPECT_EQ(a->obf_scaninfo, nullptr) << "handed back with its scanner";
  // The obfuscation scanner handed back is the one the next taker gets.
  qel_scanner *c = qelsdk_start_process_message(h.get(), nullptr, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->obf_scaninfo, first);
  EXPECT_EQ(qelsdk_end_process_message(b, 1), 0);
  EXPECT_EQ(qelsdk_end_process_message(c, 1), 0);
}

}  // namespace
