// Per-message statistics: tokens posted into a scanner's message table, the
// merge into the global and local tables with the message's class flags,
// trust answers of the host, the weight callback, forced merges of a full
// table, concurrent merges, and the throughput controller.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "qelsdk.h"
#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_stat_msg_internal.h"
#include "stat_fixture.h"

namespace {

using orlinde_test::Numbered;

// What the host's callbacks saw and what they answer.
struct Host {
  // One entry per call of TokenCb, THESTATS included, in call order; a null token is stored as an
  // empty string.
  std::vector<std::pair<int, std::string>> tokens;  // token callback
  std::vector<int> ext_types;                       // extended callback
  std::vector<int> weight_types;                    // weight callback
  std::vector<int> weight_updates;                  // is_update of token weights
  // Looked up by exact token text, so a test can mark one token and leave the others unanswered.
  std::map<std::string, int> trust;                 // trust answer by token text
  int stats_answer = 0;                             // token callback's answer to THESTATS
  int weight_answer = 0;
  unsigned weight = 3;
};
// The callbacks ignore their context pointer and reach the test's Host through this global. A test
// with callbacks sets it before the first post and clears it once its checks are done.
Host *gHost = nullptr;

// Records the call first, so refused announcements show up in the log as well. The trust answer
// goes back through the trust struct while the return value stays 0; only THESTATS gets a
// configurable return value.
int TokenCb(QELSDK_SCANNER, void *, int type, const char *token, int len,
            QELSDK_MSG_TRUST_CLASS *trust) {
  gHost->tokens.emplace_back(type, token != nullptr ? std::string(token, len) : std::string());
  if (type == THESTATS) return gHost->stats_answer;
  if (token != nullptr && trust != nullptr) {
    auto it = gHost->trust.find(std::string(token, len));
    // Written only for a marked text; for any other token the struct is left as the caller filled
    // it.
    if (it != gHost->trust.end()) trust->trust = static_cast<unsigned char>(it->second);
  }
  return 0;
}

int TokenExtCb(QELSDK_SCANNER, qel_obf_scanner *, void *, int type, const char *, int,
               const char *, int, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  gHost->ext_types.push_back(type);
  return 0;
}

// Serves two kinds of calls, told apart by a null rank: an event such as THESTATS, and a token
// that wants a weight. Events enter weight_types only, so weight_types and weight_updates do not
// line up index by index.
int WeightCb(QELSDK_SCANNER, void *, int type, const char *, int, unsigned, int is_update,
             stat_value *, stat_anyext *, void *, unsigned, unsigned *rank) {
  gHost->weight_types.push_back(type);
  if (rank == nullptr) return 0;  // an event
  gHost->weight_updates.push_back(is_update);
  *rank = gHost->weight;
  // The rank is filled in before this return, even when the answer makes the library drop the
  // token.
  return gHost->weight_answer;
}

// The defaults give one message table of 1024 records, counting once per message, and no
// callbacks, local table, overflow saving or throughput target.
struct Options {
  unsigned concurrency = 1;
  unsigned scanner_krecords = 1;
  int featureway = 1;
  bool select_local = false;
  bool save_on_overflow = false;
  // The tests use three ranges: 0 turns measuring off, 1 measures without control, and 100
  // measures and controls.
  unsigned target = 0;
  unsigned userdata = 0;
  bool callbacks = false;
  bool weight_callback = false;
};

// A prepared handle and scanners set up as the scanner pool sets them up:
// the message table, one merge queue per global table and the scanner's
// shuffled order of visiting the tables.
class Env {
 public:
  // Applies every option before qelsdk_prepare, since the tables are set up from them. The result
  // is kept in `prepared` because a constructor cannot use ASSERT; each test checks it itself.
  explicit Env(const Options &o = Options()) {
    h = qelsdk_init(0);
    qelsdk_set_table_concurrency(h, o.concurrency);
    qelsdk_set_scanner_table(h, o.scanner_krecords);
    qelsdk_set_featureway_counting(h, o.featureway);
    qelsdk_set_select_local(h, o.select_local ? 1 : 0);
    qelsdk_save_on_overflow(h, o.save_on_overflow ? 1 : 0);
    qelsdk_set_target_throughput(h, o.target);
    if (o.userdata != 0) qelsdk_set_userdata_length(h, o.userdata);
    if (o.callbacks) {
      qelsdk_set_token_callback(h, TokenCb);
      qelsdk_set_token_callback_ext(h, TokenExtCb);
    }
    if (o.weight_callback) qelsdk_set_scan_calc_weight_callback(h, WeightCb);
    prepared = qelsdk_prepare(h);
  }
  // The destructor frees raw pointers and closes the handle, so a copy would release them twice.
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;
  // Scanners go first because each holds a pointer to the handle, which must still be open while
  // its message table is destroyed.
  ~Env() {
    for (qel_scanner *s : scanners) {
      qelsdk_scanner_table_destroy(s);
      std::free(s->merge_task);
      std::free(s->merge_access);
      std::free(s);
    }
    // Closing makes a final save when overflow saving is on; these tests
    // keep no files.
    qelsdk_save_on_overflow(h, 0);
    qelsdk_close(h);
  }

  // Returns a scanner owned by this Env, so callers must not free it. calloc starts the flags,
  // counters and throughput state at zero. Call it only after the handle is prepared, because the
  // queue arrays are sized from tables.count.
  qel_scanner *Scanner() {
    auto *s = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    s->qelsdk = h;
    s->message_class = -1;
    // Seeding from the scanner's own address gives scanners different visiting orders, which also
    // change between runs, so no test may rely on the order in which tables are merged.
    s->rand_state = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s));
    EXPECT_EQ(qelsdk_scanner_table_init(s), QELSDK_OK);
    const unsigned n = static_cast<unsigned>(h->tables.count);
    if (n > 0) {
      s->merge_task = static_cast<merge_queue *>(std::calloc(n, sizeof(merge_queue)));
      s->merge_access = static_cast<uint16_t *>(std::calloc(n, sizeof(uint16_t)));
      for (unsigned i = 0; i < n; ++i) {
        // An empty queue is a ring whose head points at itself; the zeroes from calloc would not
        // be one. The heads hold their own addresses, so this array must not be moved or
        // reallocated afterwards.
        s->merge_task[i].head.pNext = s->merge_task[i].head.pPrev = &s->merge_task[i].head;
        // Starts as the identity, so the shuffled array still names each table exactly once and a
        // merge that follows it misses none.
        s->merge_access[i] = static_cast<uint16_t>(i);
      }
      qelsdk_shuffle_merge_access(s->merge_access, n, &s->rand_state);
    }
    scanners.push_back(s);
    return s;
  }

  // The global or local record of (feature, token); rc of the query.
  int Query(unsigned feature, const std::string &token, stat_value *v,
            stat_anyext *ext = nullptr) {
    // Cleared first, so values left from an earlier query into the same variable cannot satisfy a
    // later check.
    std::memset(v, 0, sizeof *v);
    if (ext != nullptr) std::memset(ext, 0, sizeof *ext);
    return qelsdk_query_feature(h, static_cast<QELSDK_FEATURE_TYPE>(feature), token.data(),
                                static_cast<int>(token.size()), v, ext);
  }

  // Table-level message counters of global table `n`.
  stat_value_cnt TableCounters(unsigned n, uint32_t *seen = nullptr) {
    // Copies the counters under the table lock and returns the copy, so callers compare without
    // holding it. If the lock fails the result is all zeros and *seen is left alone, which is why
    // callers preset it.
    qel_table *t = nullptr;
    stat_value_cnt c{};
    if (qelsdk_lock_table(h, &t, n) != QELSDK_OK) return c;
    c = t->cnt;
    if (seen != nullptr) *seen = t->seen.traffic;
    qelsdk_unlock_table(h, n);
    return c;
  }

  QELSDK h;
  // Return code of qelsdk_prepare, to be asserted before anything else uses the handle.
  int prepared;
  std::vector<qel_scanner *> scanners;
};

int Post(qel_scanner *s, int type, const std::string &text, stat_anyext *ext = nullptr) {
  return qelsdk_stat_post_token(s, type, text.data(), static_cast<int>(text.size()), ext);
}

// The message-table record of (feature, token), or null.
stat_value *MessageRecord(qel_scanner *s, unsigned feature, const std::string &token) {
  // Passes 0 for the insert argument, which makes this a pure lookup: it neither creates a record
  // nor raises its count. The pointer leads into the message table, so it is of no use after the
  // merge has emptied that table.
  stat_value *v = nullptr;
  const int rc = qelsdk_scanner_query_insert_feature(
      s, static_cast<QELSDK_FEATURE_TYPE>(feature), token.data(), static_cast<int>(token.size()),
      0, 0, &v, nullptr, nullptr, nullptr);
  return rc == QELSDK_OK ? v : nullptr;
}

// Sum of the merge-queue lengths, and the number of queued links walked.
void QueueCounts(qel_scanner *s, long *lengths, long *links) {
  *lengths = 0;
  *links = 0;
  // The lengths come from the stored counters and the links from walking the rings. The two agree
  // only if each insertion, eviction and merge updated both.
  for (int i = 0; i < s->qelsdk->tables.count; ++i) {
    *lengths += s->merge_task[i].length;
    // Bounded walk: a broken ring shows as a count mismatch, not a hang.
    long cap = 1 << 20;
    // The cap starts anew for each queue, and 1 << 20 is far above the 1024 records that a message
    // table of the default size can queue.
    for (queued_merging *l = s->merge_task[i].head.pNext;
         l != nullptr && l != &s->merge_task[i].head && cap-- > 0; l = l->pNext)
      ++*links;
  }
}

// A token of `feature` whose table hash selects global table `table` of `n`.
std::string TokenForTable(unsigned feature, unsigned table, unsigned n, const std::string &stem) {
  // Tries stem numbers until one hashes to the wanted table: for table 7 of 10, the first i with
  // hash % 10 == 7. The key must be built just as the library builds it, feature included, or the
  // token would land elsewhere. There is no upper bound on the search.
  for (int i = 0;; ++i) {
    std::string tok = Numbered(stem, i);
    const std::string key = StatKey(feature, tok);
    if (qelsdk_stat_table_hash(reinterpret_cast<const unsigned char *>(key.data()), key.size()) %
            n ==
        table)
      return tok;
  }
}

// Token types are feature numbers plus 4096. The message table and the queries use the feature
// number, while posts and callbacks use the type.
constexpr unsigned kWord = THEWORD - 4096;

// Posts one word several times, then sets the class flags before the merge, as the flags are read
// only at the end of the message. The message record keeps the raw number of occurrences;
// featureway decides how much of it reaches the global record.
TEST(StatMsgCounting, MessageRecordsMergeWithClassFlags) {
  struct Case {
    const char *name;
    int featureway;
    int repeats;
    int spam, ham;
    // Expected values of the token's global record. The table's own counters count messages
    // instead, so they are 1 or 0 whatever the number of repeats.
    uint32_t total, want_spam, want_ham;
  };
  // In the second row five posts with featureway 0 give total 5 and spam 5, because the class
  // counter grows by the same amount as the total. In the third row both flags are set and only
  // ham is counted.
  const Case cases[] = {
      {"once per message", 1, 5, 1, 0, 1, 1, 0},
      {"every occurrence", 0, 5, 1, 0, 5, 5, 0},
      {"ham wins over spam", 1, 1, 1, 1, 1, 0, 1},
      {"no class", 0, 3, 0, 0, 3, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.featureway = c.featureway;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    for (int i = 0; i < c.repeats; ++i) ASSERT_EQ(Post(s, THEWORD, "viagra"), QELSDK_OK);
    ASSERT_NE(MessageRecord(s, kWord, "viagra"), nullptr);
    // Holds for both settings of featureway: the reduction to one per message happens in the
    // merge, not while posting.
    EXPECT_EQ(MessageRecord(s, kWord, "viagra")->cnt.total, static_cast<uint32_t>(c.repeats));
    s->spam = c.spam;
    s->ham = c.ham;
    ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    stat_value v;
    ASSERT_EQ(env.Query(kWord, "viagra", &v), QELSDK_OK);
    EXPECT_EQ(v.cnt.total, c.total) << "total";
    EXPECT_EQ(v.cnt.spam, c.want_spam) << "spam";
    EXPECT_EQ(v.cnt.ham, c.want_ham) << "ham";
    // Traffic grows once per message, even in the row where total grows by 5.
    EXPECT_EQ(v.seen.traffic, 1u);
    const stat_value_cnt t = env.TableCounters(0);
    EXPECT_EQ(t.total, 1u);
    EXPECT_EQ(t.spam, c.want_spam != 0 ? 1u : 0u);
    EXPECT_EQ(t.ham, c.want_ham != 0 ? 1u : 0u);
    EXPECT_EQ(shash_count(s->scan_hash), 0u) << "message table not emptied";
    EXPECT_EQ(s->processed.msg_processed, 1);
    EXPECT_EQ(s->processed.msgs_total, 1);
  }
}

// Steers both tokens into one table out of ten. The message must be counted there and nowhere
// else, wherever the shuffled order puts that table.
TEST(StatMsgCounting, MessageCountedInTheOnlyTableItReaches) {
  Options o;
  o.concurrency = 2;  // ten global tables
  Env env(o);
  ASSERT_EQ(env.prepared, QELSDK_OK);
  const unsigned n = static_cast<unsigned>(env.h->tables.count);
  // Table index 7 is used below, so at least eight tables are needed.
  ASSERT_GT(n, 7u);
  qel_scanner *s = env.Scanner();
  const std::string a = TokenForTable(1, 7, n, "http://a/");
  const std::string b = TokenForTable(1, 7, n, "http://b/");
  ASSERT_EQ(Post(s, THEURL, a), QELSDK_OK);
  ASSERT_EQ(Post(s, THEURL, b), QELSDK_OK);
  // The queue length counts distinct records waiting for this table, not messages.
  ASSERT_EQ(s->merge_task[7].length, 2);
  s->spam = 1;
  s->EC_hit = 1;
  s->dnsbl7_pink = 1;
  ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
  for (unsigned i = 0; i < n; ++i) {
    uint32_t seen = 0;
    const stat_value_cnt c = env.TableCounters(i, &seen);
    // Table 7 receives two records from one message, yet its message counters rise by 1 only.
    const uint32_t want = i == 7 ? 1 : 0;
    EXPECT_EQ(c.total, want) << "table " << i;
    EXPECT_EQ(seen, want) << "table " << i;
    EXPECT_EQ(c.spam, want) << "table " << i;
    EXPECT_EQ(c.EC_hit, want) << "table " << i;
    EXPECT_EQ(c.dnsbl7_pink, want) << "table " << i;
    // Flags that were not set on the scanner must stay zero; adding the unsigned counters checks
    // four of them at once.
    EXPECT_EQ(c.ham + c.lbl7_spam + c.msgbl_ham + c.ol1_threshold, 0u) << "table " << i;
  }
  stat_value v;
  ASSERT_EQ(env.Query(1, a, &v), QELSDK_OK);
  EXPECT_EQ(v.cnt.EC_hit, 1u);
  EXPECT_EQ(v.cnt.dnsbl7_pink, 1u);
  EXPECT_EQ(v.cnt.spam_bait, 0u);
  ASSERT_EQ(env.Query(1, b, &v), QELSDK_OK);
  EXPECT_EQ(s->merge_task[7].length, 0);
}

// Marks one token with each trust answer, then posts an unmarked one to show which effects last
// for the rest of the message and which end with the token.
TEST(StatMsgTrust, HostAnswersSteerCountingAndFlags) {
  struct Case {
    const char *name;
    int trust;
    bool counted, ham, spam, brk, ignore, skiptoken;
  };
  // MSG_SKIP stops delivery and discards the statistics of the message. MSG_BREAK stops delivery
  // but keeps what was counted before, and MSG_SKIPTOKEN drops just the one token. An invalid
  // answer counts the token like an unknown one.
  const Case cases[] = {
      {"unknown", MSG_UNK, true, false, false, false, false, false},
      {"ham", MSG_HAM, true, true, false, false, false, false},
      {"spam", MSG_SPAM, true, false, true, false, false, false},
      {"skip message", MSG_SKIP, false, false, false, true, true, true},
      {"skip token", MSG_SKIPTOKEN, false, false, false, false, false, true},
      {"break", MSG_BREAK, false, false, false, true, false, false},
      {"invalid", MSG_INV, true, false, false, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    gHost = &host;
    host.trust["marked"] = c.trust;
    Options o;
    o.callbacks = true;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    ASSERT_EQ(Post(s, THEWORD, "marked"), QELSDK_OK);
    EXPECT_EQ(MessageRecord(s, kWord, "marked") != nullptr, c.counted);
    EXPECT_EQ(s->ham != 0, c.ham);
    EXPECT_EQ(s->spam != 0, c.spam);
    EXPECT_EQ(s->msg_trust_break != 0, c.brk);
    EXPECT_EQ(s->ignore_stats != 0, c.ignore);
    EXPECT_EQ(s->skiptoken != 0, c.skiptoken);
    // The next token: counted unless delivery stopped; skiptoken is per token.
    ASSERT_EQ(Post(s, THEWORD, "next"), QELSDK_OK);
    // After a break the post still returns QELSDK_OK; the token is simply not recorded.
    EXPECT_EQ(MessageRecord(s, kWord, "next") != nullptr, !c.brk);
    // Checked only where the second token was really handled, since handling it is what resets the
    // flag.
    if (!c.brk) {
      EXPECT_EQ(s->skiptoken, 0);
    }
    ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    stat_value v;
    EXPECT_EQ(env.Query(kWord, "next", &v), c.brk ? QELSDK_NODATA : QELSDK_OK);
    // A break alone does not make the message a skipped one; only ignored statistics do.
    EXPECT_EQ(s->processed.msg_skipped, c.ignore ? 1 : 0);
    EXPECT_EQ(shash_count(s->scan_hash), 0u);
    gHost = nullptr;
  }
}

// The word "early" is already in the message table when the message is given up, so the test shows
// that earlier records are thrown away and not merged. Both ways of giving up must have the same
// result.
TEST(StatMsgTrust, IgnoredStatisticsMergeNothing) {
  for (int skip_arg = 0; skip_arg < 2; ++skip_arg) {
    SCOPED_TRACE(skip_arg ? "skip_stats argument" : "trust 3 from the host");
    Host host;
    gHost = &host;
    if (!skip_arg) host.trust["stop"] = MSG_SKIP;
    Options o;
    o.callbacks = true;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    ASSERT_EQ(Post(s, THEWORD, "early"), QELSDK_OK);
    ASSERT_EQ(Post(s, THEWORD, "stop"), QELSDK_OK);
    ASSERT_EQ(qelsdk_STATS_process_message(s, skip_arg), QELSDK_OK);
    stat_value v;
    EXPECT_EQ(env.Query(kWord, "early", &v), QELSDK_NODATA);
    // The message itself must not be counted either, not only its tokens.
    EXPECT_EQ(env.TableCounters(0).total, 0u);
    EXPECT_EQ(s->processed.msg_skipped, 1);
    EXPECT_EQ(s->processed.msg_processed, 0);
    EXPECT_EQ(shash_count(s->scan_hash), 0u);
    gHost = nullptr;
  }
}

// All rows share one scanner, and `counted` is a running total, so the order of the rows matters.
TEST(StatMsgPost, ArgumentsAndTypes) {
  Env env;
  ASSERT_EQ(env.prepared, QELSDK_OK);
  qel_scanner *s = env.Scanner();
  struct Case {
    const char *name;
    int type;
    std::string text;
    // The marker is -2 because -1 is itself a length under test.
    int len;  // -2: the text's length
    int rc;
    unsigned counted;  // records in the message table afterwards
  };
  // Rejected rows and the event type leave the table at 0 records; the three accepted tokens then
  // bring it to 1, 2 and 3. A rule needs exactly 4 bytes, other text may have 0 to 1023, and type
  // 4302 is 4096 + 206, one past the last feature.
  const Case cases[] = {
      {"rule of 3 bytes", THERULE, "abc", -2, QELSDK_INVPARAM, 0},
      {"rule of 5 bytes", THERULE, "abcde", -2, QELSDK_INVPARAM, 0},
      {"negative length", THEWORD, "x", -1, QELSDK_INVPARAM, 0},
      {"1024 bytes", THEWORD, std::string(1024, 'a'), -2, QELSDK_INVPARAM, 0},
      {"beyond the features", 4302, "x", -2, QELSDK_INVPARAM, 0},
      {"event type", THERECEIVEDDATE, "abcd", -2, QELSDK_OK, 0},
      {"rule of 4 bytes", THERULE, "abcd", -2, QELSDK_OK, 1},
      {"1023 bytes", THEWORD, std::string(1023, 'a'), -2, QELSDK_OK, 2},
      {"empty word", THEWORD, "", -2, QELSDK_OK, 3},
  };
  for (const Case &c : cases) {
    const int len = c.len == -2 ? static_cast<int>(c.text.size()) : c.len;
    const int rc = qelsdk_stat_post_token(s, c.type, c.text.data(), len, nullptr);
    EXPECT_EQ(rc, c.rc) << c.name << ": got " << rc << ", want " << c.rc;
    EXPECT_EQ(shash_count(s->scan_hash), c.counted) << c.name;
  }
  EXPECT_EQ(qelsdk_stat_post_token(nullptr, THEWORD, "x", 1, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_stat_post_token(s, THEWORD, nullptr, 1, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_STATS_process_message(nullptr, 0), QELSDK_INVPARAM);

  // Without a message table nothing is counted and nothing fails.
  Options none;
  // Zero records leave the scanner without a message table, so scan_hash stays null.
  none.scanner_krecords = 0;
  Env bare(none);
  qel_scanner *b = bare.Scanner();
  ASSERT_EQ(b->scan_hash, nullptr);
  EXPECT_EQ(Post(b, THEWORD, "x"), QELSDK_OK);
  // Goes past the posting function to show that the lower entry point accepts a missing table as
  // well.
  EXPECT_EQ(qelsdk_scanner_add_token(b, "x", 1, kWord), QELSDK_OK);
  EXPECT_EQ(qelsdk_STATS_process_message(b, 0), QELSDK_OK);
}

// Sender types have no feature of their own: a sender IPv4 address is counted under feature 5,
// just like an address found in the text. Only the sender mark and the traffic in the extended
// value tell them apart.
TEST(StatMsgPost, SenderTypesCountAsAddressesMarkedAsSender) {
  struct Case {
    const char *name;
    int type;
    const char *text;
    unsigned feature;
    // Chooses which extended value is filled and checked, the address one or the domain one.
    bool ip;
  };
  const Case cases[] = {
      {"sender IPv4", THESENDERIP, "1.2.3.4", 5, true},
      {"sender IPv6", THESENDERIP6, "2001:db8::1", 193, true},
      {"header sender domain", THEHFROMDOMAIN, "example.com", 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    // The caller's record keeps its values; the counted copy is marked.
    stat_anyext given;
    std::memset(&given, 0, sizeof given);
    if (c.ip)
      given.extIP.ext_cnt.spf_passed = 3;
    else
      given.extDom.spf_passed = 3;
    ASSERT_EQ(Post(s, c.type, c.text, &given), QELSDK_OK);
    // The mark is set on the library's copy, so the caller can use its record again for another
    // token.
    EXPECT_EQ(c.ip ? given.extIP.ext_cnt.is_sender : given.extDom.is_sender, 0u);
    ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    stat_value v;
    stat_anyext ext;
    ASSERT_EQ(env.Query(c.feature, c.text, &v, &ext), QELSDK_OK);
    EXPECT_EQ(v.cnt.total, 1u);
    if (c.ip) {
      EXPECT_EQ(ext.extIP.ext_cnt.is_sender, 1u);
      EXPECT_EQ(ext.extIP.seen.traffic, 1u);
      // The caller's value of 3 must arrive unchanged beside the added mark.
      EXPECT_EQ(ext.extIP.ext_cnt.spf_passed, 3u);
    } else {
      EXPECT_EQ(ext.extDom.is_sender, 1u);
      EXPECT_EQ(ext.extDom.spf_passed, 3u);
    }
  }
  // An address from the text carries no sender mark and no traffic.
  Env env;
  qel_scanner *s = env.Scanner();
  // THEIP leads to the same feature 5 as THESENDERIP but must leave both sender fields at zero.
  ASSERT_EQ(Post(s, THEIP, "5.6.7.8"), QELSDK_OK);
  ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
  stat_value v;
  stat_anyext ext;
  ASSERT_EQ(env.Query(5, "5.6.7.8", &v, &ext), QELSDK_OK);
  EXPECT_EQ(v.cnt.total, 1u);
  EXPECT_EQ(ext.extIP.ext_cnt.is_sender, 0u);
  EXPECT_EQ(ext.extIP.seen.traffic, 0u);
}

// Rule and raw payloads are copied into the message record and reach the
// global table intact.
TEST(StatMsgPost, RuleAndRawPayloadsReachTheTable) {
  Env env;
  ASSERT_EQ(env.prepared, QELSDK_OK);
  qel_scanner *s = env.Scanner();
  char rule_bytes[] = "abcd";
  stat_anyext rule;
  std::memset(&rule, 0, sizeof rule);
  // The average of the single occurrence becomes the sum of the global record: with a count of 1
  // the sum is 7.
  rule.extRule.avg = 7;
  rule.extRule.binary = rule_bytes;
  rule.extRule.len_binary = 4;
  // The rule's token must be 4 bytes long; the binary payload is separate and has its own length.
  ASSERT_EQ(Post(s, THERULE, "R001", &rule), QELSDK_OK);
  char raw_bytes[] = "xyz";
  stat_anyext raw;
  std::memset(&raw, 0, sizeof raw);
  raw.extRaw.rawdata = raw_bytes;
  raw.extRaw.rawdata_len = 3;
  ASSERT_EQ(Post(s, THERAW, "payload", &raw), QELSDK_OK);
  rule_bytes[0] = 'Z';  // the record holds its own copy
  ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);

  struct Seen {
    std::string rule_binary, raw;
    uint32_t count = 0, sum = 0;
  } seen;
  // Captures nothing, so it converts to a plain function pointer, and results travel through ctx.
  // It is called with token types, not feature numbers. Payloads are copied by their stated length
  // because they are binary and need no terminator.
  auto view = [](void *ctx, int type, const char *, int, stat_value *, stat_anyext *ext,
                 void *) -> int {
    auto *out = static_cast<Seen *>(ctx);
    if (type == THERULE) {
      out->rule_binary.assign(static_cast<char *>(ext->extRule.binary), ext->extRule.len_binary);
      out->count = ext->extRule.count;
      out->sum = ext->extRule.sum;
    } else if (type == THERAW) {
      out->raw.assign(static_cast<char *>(ext->extRaw.rawdata), ext->extRaw.rawdata_len);
    }
    // Returning 0 keeps the walk going, so the rule and the raw record are both collected in one
    // pass.
    return 0;
  };
  ASSERT_EQ(qelsdk_view_statistics(env.h, view, &seen), QELSDK_OK);
  EXPECT_EQ(seen.rule_binary, "abcd");
  EXPECT_EQ(seen.count, 1u);
  EXPECT_EQ(seen.sum, 7u);
  EXPECT_EQ(seen.raw, "xyz");
}

// A phrase arrives in a record block of its own, which the message table
// keeps or frees (the sanitizer build checks that none leaks).
TEST(StatMsgPost, PreallocatedPhraseBlocks) {
  Env env;
  ASSERT_EQ(env.prepared, QELSDK_OK);
  qel_scanner *s = env.Scanner();
  const std::string phrase = "cheap pills";
  // Builds one record block by hand: the value area, the feature byte 99, then the text. The key
  // length is 1 + 11 = 12 for this phrase, and calloc leaves the counters at zero.
  auto block = [&] {
    const size_t keylen = phrase.size() + 1;
    auto *b = static_cast<char *>(std::calloc(1, qelsdk_stat_record_size(99, keylen, 0)));
    b[QELSDK_STAT_VALUE_SIZE] = 99;
    std::memcpy(b + QELSDK_STAT_VALUE_SIZE + 1, phrase.data(), phrase.size());
    // The caller hands over a pointer into the middle of the block, so save_to_htable has to step
    // back over the feature byte and the value area to find the allocation.
    return b + QELSDK_STAT_VALUE_SIZE + 1;  // the token inside the block
  };
  const int len = static_cast<int>(phrase.size());
  unsigned w = 0;
  // Each call takes ownership of its block whatever it returns, so the caller must not touch or
  // free it afterwards.
  ASSERT_EQ(save_to_htable(s, 99, block(), len, nullptr, &w), QELSDK_OK);  // kept
  ASSERT_EQ(save_to_htable(s, 99, block(), len, nullptr, &w), QELSDK_OK);  // counted, freed
  EXPECT_EQ(save_to_htable(s, 99, block(), len, nullptr, nullptr), QELSDK_INVPARAM);  // freed
  ASSERT_NE(MessageRecord(s, 99, phrase), nullptr);
  // Only the first two calls counted; the one with the null weight pointer was refused before it
  // could.
  EXPECT_EQ(MessageRecord(s, 99, phrase)->cnt.total, 2u);
  EXPECT_EQ(shash_count(s->scan_hash), 1u);
  ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
  stat_value v;
  ASSERT_EQ(env.Query(99, phrase, &v), QELSDK_OK);
  EXPECT_EQ(v.cnt.total, 1u);
}

// A dropped token is not an error to the poster: QELSDK_NODATA and QELSDK_PASS turn into
// QELSDK_OK. Any other nonzero answer, here 9, comes back from the post as it is.
TEST(StatMsgWeight, CallbackAnswersAndRank) {
  struct Case {
    const char *name;
    int answer;
    int rc;
    bool kept;
  };
  const Case cases[] = {
      {"accept", 0, QELSDK_OK, true},
      {"drop with no data", QELSDK_NODATA, QELSDK_OK, false},
      {"drop with pass", QELSDK_PASS, QELSDK_OK, false},
      {"error", 9, 9, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    gHost = &host;
    host.weight_answer = c.answer;
    host.weight = 5;
    Options o;
    o.weight_callback = true;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    const int rc = Post(s, THEWORD, "token");
    EXPECT_EQ(rc, c.rc) << "got " << rc << ", want " << c.rc;
    // The key is the feature number as one byte followed by the text, 6 bytes in all without the
    // terminator.
    const char key[] = "\x07token";
    PSTAT_HASHITEM it = shash_search(s->scan_hash, key, 6);
    EXPECT_EQ(it != nullptr, c.kept);
    if (it != nullptr) {
      // The weight of 5 set by the callback becomes the record's range in the message table.
      EXPECT_EQ(shash_get_item_range(s->scan_hash, it), 5);
    }
    // A second occurrence asks the callback again as an update.
    host.weight_answer = 0;
    ASSERT_EQ(Post(s, THEWORD, "token"), QELSDK_OK);
    ASSERT_EQ(Post(s, THEWORD, "token"), QELSDK_OK);
    // If the first post was kept, both later ones find the record and are updates. If it was
    // dropped, the second post is new again and only the third is an update.
    const std::vector<int> want_updates =
        c.kept ? std::vector<int>{0, 1, 1} : std::vector<int>{0, 0, 1};
    EXPECT_EQ(host.weight_updates, want_updates);
    // A dropped occurrence leaves no trace in the count, so three posts give 2 instead of 3.
    EXPECT_EQ(MessageRecord(s, kWord, "token")->cnt.total, c.kept ? 3u : 2u);
    ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    // The end of the message is announced with a null rank, so it comes last in weight_types and
    // does not appear in weight_updates.
    EXPECT_EQ(host.weight_types.back(), THESTATS);
    gHost = nullptr;
  }
}

// Checks which calls the host receives and in what order, first while tokens arrive and then at
// the end of the message.
TEST(StatMsgEvents, StatsAnnouncementAndPhraseEnd) {
  for (int stats_answer : {0, 3}) {
    SCOPED_TRACE(stats_answer);
    Host host;
    gHost = &host;
    host.stats_answer = stats_answer;
    Options o;
    o.callbacks = true;
    o.weight_callback = true;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    // A run of words ends with the first other token, announced once.
    ASSERT_EQ(Post(s, THEWORD, "w1"), QELSDK_OK);
    ASSERT_EQ(Post(s, THELatinBasic, "w2"), QELSDK_OK);
    ASSERT_EQ(Post(s, THEURL, "http://x/"), QELSDK_OK);
    ASSERT_EQ(Post(s, THEURL, "http://y/"), QELSDK_OK);
    // THELatinBasic continues the run of words, so THEPHRASEKILL comes once with empty text before
    // the first URL. The second URL has no run before it to end.
    const std::vector<std::pair<int, std::string>> want = {
        {THEWORD, "w1"}, {THELatinBasic, "w2"}, {THEPHRASEKILL, ""},
        {THEURL, "http://x/"}, {THEURL, "http://y/"}};
    EXPECT_EQ(host.tokens, want);
    // Cleared so that the checks below see only the calls made at the end of the message.
    host.tokens.clear();
    host.ext_types.clear();
    host.weight_types.clear();
    ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    EXPECT_EQ(host.tokens.size(), 1u);
    EXPECT_EQ(host.tokens[0].first, THESTATS);
    // A refusing token callback silences the rest of the announcement only.
    const std::vector<int> want_rest = stats_answer ? std::vector<int>{} : std::vector<int>{THESTATS};
    EXPECT_EQ(host.ext_types, want_rest);
    EXPECT_EQ(host.weight_types, want_rest);
    stat_value v;
    // A refusal with 3 affects only the announcement; the tokens are merged in both rounds.
    EXPECT_EQ(env.Query(1, "http://x/", &v), QELSDK_OK);
    gHost = nullptr;
  }
}

// Covers the function behind the other lookups: the return code tells whether the record existed
// before the call, while the output pointers tell whether there is one now.
TEST(StatMsgQueryInsert, LookupInsertAndOutputs) {
  Options o;
  o.userdata = 16;
  Env env(o);
  ASSERT_EQ(env.prepared, QELSDK_OK);
  qel_scanner *s = env.Scanner();
  // The outputs start with junk values that are never dereferenced, so the null checks below prove
  // that the function clears them on a miss.
  stat_value *cv = reinterpret_cast<stat_value *>(1);
  stat_anyext *ext = reinterpret_cast<stat_anyext *>(1);
  void *ud = reinterpret_cast<void *>(1);
  unsigned udlen = 99;
  EXPECT_EQ(qelsdk_scanner_query_insert_feature(s, 5, "9.9.9.9", 7, 4, 0, &cv, &ext, &ud, &udlen),
            QELSDK_NODATA);
  EXPECT_EQ(cv, nullptr);
  EXPECT_EQ(ext, nullptr);
  EXPECT_EQ(ud, nullptr);
  EXPECT_EQ(udlen, 0u);
  EXPECT_EQ(shash_count(s->scan_hash), 0u);

  // A new record also returns QELSDK_NODATA, because it was not there before; success shows in the
  // non-null pointer and the count of 1.
  EXPECT_EQ(qelsdk_scanner_query_insert_feature(s, 5, "9.9.9.9", 7, 4, 1, &cv, &ext, &ud, &udlen),
            QELSDK_NODATA);
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(cv->cnt.total, 1u);
  ASSERT_NE(ext, nullptr);
  ASSERT_NE(ud, nullptr);
  EXPECT_EQ(udlen, 16u);
  // Fixed offsets: the extended value right behind the key's NUL, the user
  // data right behind the 60-byte IP value.
  EXPECT_EQ(reinterpret_cast<char *>(ext) - reinterpret_cast<char *>(cv), 68 + 8 + 1);
  // There is no padding: the extended value starts at byte 77 and the user data at 77 + 60 = 137.
  // Code that reads these areas cannot count on alignment.
  EXPECT_EQ(static_cast<char *>(ud) - reinterpret_cast<char *>(ext), 60);
  std::memset(ud, 0xab, 16);
  // The literal is split because the digits that follow would otherwise be read as part of the
  // hexadecimal escape.
  const char key[] = "\x05" "9.9.9.9";
  EXPECT_EQ(shash_get_item_range(s->scan_hash, shash_search(s->scan_hash, key, 8)), 4);

  stat_value *cv2 = nullptr;
  stat_anyext *ext2 = nullptr;
  // The record exists now, so the code is QELSDK_OK and the same pointers come back. Null is
  // accepted for outputs the caller does not want.
  EXPECT_EQ(qelsdk_scanner_query_insert_feature(s, 5, "9.9.9.9", 7, 0, 1, &cv2, &ext2, nullptr,
                                                nullptr),
            QELSDK_OK);
  EXPECT_EQ(cv2, cv);
  EXPECT_EQ(ext2, ext);
  // A feature without an extended value gives none.
  EXPECT_EQ(qelsdk_scanner_query_insert_feature(s, 3, "a@b", 3, 0, 1, &cv2, &ext2, nullptr,
                                                nullptr),
            QELSDK_NODATA);
  EXPECT_EQ(ext2, nullptr);

  // One step outside each bound: features run from 1 to 205 and lengths from 0 to 1023.
  struct Bad {
    unsigned feature;
    int len;
  } bad[] = {{0, 1}, {206, 1}, {3, -1}, {3, 1024}};
  // Really 1024 bytes long, so even the overlong case names memory that exists.
  const std::string text(1024, 'q');
  for (const Bad &b : bad)
    EXPECT_EQ(qelsdk_scanner_query_insert_feature(s, static_cast<QELSDK_FEATURE_TYPE>(b.feature),
                                                  text.data(), b.len, 0, 1, &cv2, nullptr,
                                                  nullptr, nullptr),
              QELSDK_INVPARAM)
        << b.feature << "/" << b.len;

  ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
  stat_value v;
  EXPECT_EQ(env.Query(5, "9.9.9.9", &v), QELSDK_OK);
  EXPECT_EQ(v.cnt.total, 1u);
  unsigned char stored[16] = {};
  EXPECT_EQ(qelsdk_query_feature_ext(env.h, 5, "9.9.9.9", 7, &v, nullptr, stored), QELSDK_OK);
  // The first and the last byte together show that the user data went through the merge in its
  // full length of 16.
  EXPECT_EQ(stored[0], 0xab);
  EXPECT_EQ(stored[15], 0xab);
}

// Posts more distinct tokens than fit. With overflow saving the full table is merged and filled
// again; without it old records make room, and each evicted one must leave its merge queue too.
TEST(StatMsgOverflow, FullMessageTable) {
  constexpr int kTokens = 1500;  // message table holds 1024
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "merge when full" : "evict when full");
    Options o;
    o.concurrency = 2;
    o.save_on_overflow = save;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    for (int i = 0; i < kTokens; ++i)
      ASSERT_EQ(Post(s, THEWORD, Numbered("tok", i)), QELSDK_OK);
    // Every live record is queued exactly once.
    long lengths = 0, links = 0;
    QueueCounts(s, &lengths, &links);
    EXPECT_EQ(lengths, links);
    // When merging, 1024 records have already left and 1500 - 1024 = 476 remain; when evicting,
    // the table stays full at 1024.
    const long live = save ? kTokens - 1024 : 1024;
    EXPECT_EQ(lengths, live);
    ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    // When merging, the forced merge and the final one add up to 1024 + 476 = 1500, so no token is
    // lost. When evicting, only the last 1024 in the table survive.
    EXPECT_EQ(qelsdk_stats_count(env.h), save ? static_cast<unsigned>(kTokens) : 1024u);
    QueueCounts(s, &lengths, &links);
    EXPECT_EQ(lengths + links, 0);
    // The forced merge does not count the message; the end of it does, once.
    uint32_t messages = 0;
    // The records are spread over ten tables, so the message counter is summed over all of them to
    // show that just one table took it.
    for (int i = 0; i < env.h->tables.count; ++i) messages += env.TableCounters(i).total;
    EXPECT_EQ(messages, 1u);
  }
}

// Sender addresses go to the local table and words to the global one, from the same message. Each
// table keeps its own message counter, and a query finds the record without being told which table
// holds it.
TEST(StatMsgLocal, LocalFeaturesMergeIntoTheLocalTable) {
  Options o;
  o.select_local = true;
  Env env(o);
  ASSERT_EQ(env.prepared, QELSDK_OK);
  ASSERT_EQ(env.h->local_table.count, 1);
  qel_scanner *s = env.Scanner();
  ASSERT_EQ(Post(s, THEFROMEMAIL, "a@example.com"), QELSDK_OK);
  ASSERT_EQ(Post(s, THEFROMEMAIL, "a@example.com"), QELSDK_OK);
  ASSERT_EQ(Post(s, THEWORD, "word"), QELSDK_OK);
  s->spam = 1;
  ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
  stat_value v;
  ASSERT_EQ(env.Query(THEFROMEMAIL - 4096, "a@example.com", &v), QELSDK_OK);
  EXPECT_EQ(v.cnt.total, 1u);
  EXPECT_EQ(v.cnt.spam, 1u);
  qel_table *local = nullptr;
  ASSERT_EQ(qelsdk_lock_local_table(env.h, &local), QELSDK_OK);
  // EXPECT is used while the lock is held, because a failing ASSERT would return without
  // unlocking.
  EXPECT_EQ(shash_count(&local->stat_hash), 1u);
  EXPECT_EQ(local->cnt.total, 1u);
  qelsdk_unlock_local_table(env.h);
  qel_table *global = nullptr;
  ASSERT_EQ(qelsdk_lock_table(env.h, &global, 0), QELSDK_OK);
  // One record here is the word alone; the address must not be stored in both tables.
  EXPECT_EQ(shash_count(&global->stat_hash), 1u);
  qelsdk_unlock_table(env.h, 0);
  ASSERT_EQ(env.Query(kWord, "word", &v), QELSDK_OK);
}

// Each thread has a scanner of its own, so only the shared tables are contended. Exact totals at
// the end would reveal a lost or doubled update.
TEST(StatMsgConcurrency, ScannersMergeInParallel) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  constexpr int kTokens = 20;
  Options o;
  o.concurrency = kThreads;
  Env env(o);
  ASSERT_EQ(env.prepared, QELSDK_OK);
  std::vector<qel_scanner *> scanners;
  // Created before the threads start, because Env::Scanner appends to a vector without locking.
  for (int i = 0; i < kThreads; ++i) scanners.push_back(env.Scanner());
  // One slot per thread, so failures are counted without a lock and asserted after the join.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, as it changes while the thread runs.
    threads.emplace_back([&, t] {
      qel_scanner *s = scanners[t];
      for (int m = 0; m < kMessages; ++m) {
        for (int k = 0; k < kTokens; ++k)
          if (Post(s, THEWORD, Numbered("w", k)) != QELSDK_OK) ++failures[t];
        // Every other message is spam: 100 of each thread's 200, or 400 out of 800 for each word.
        s->spam = m % 2;
        s->ham = 0;
        if (qelsdk_STATS_process_message(s, 0) != QELSDK_OK) ++failures[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  for (int k = 0; k < kTokens; ++k) {
    stat_value v;
    ASSERT_EQ(env.Query(kWord, Numbered("w", k), &v), QELSDK_OK);
    EXPECT_EQ(v.cnt.total, static_cast<uint32_t>(kThreads * kMessages)) << k;
    EXPECT_EQ(v.cnt.spam, static_cast<uint32_t>(kThreads * kMessages / 2)) << k;
  }
  uint32_t messages = 0;
  for (int i = 0; i < env.h->tables.count; ++i) messages += env.TableCounters(i).total;
  // Summed over the tables this must be 800, one count per message, although a message's words may
  // be spread over several tables.
  EXPECT_EQ(messages, static_cast<uint32_t>(kThreads * kMessages));
}

// Feeds the controller hand-made measurements. When too slow it raises the share of skipped bodies
// first and touches messages only once every body is skipped; when too fast it goes back in the
// opposite order.
TEST(StatMsgThroughput, ControlSteps) {
  // Shares are fixed-point numbers in which 0x80000000 means all. Skipped messages stop at
  // kMaxMsgs, about 0.99 of that, so some messages still get through.
  constexpr int64_t kAll = 0x80000000LL;
  constexpr int64_t kMaxMsgs = 0x7eb851eaLL;
  struct Case {
    const char *name;
    // The measured throughput is 1000000 * 8 / usecs, so 160000 gives 50 and 72727 gives 110.
    unsigned usecs;  // for 8 messages
    int last_throughput;
    int64_t bodies, messages;
    int64_t want_bodies, want_messages;
    int want_throughput;
  };
  // Target 100 messages per second (105 with the margin).
  const Case cases[] = {
      {"measured 50: bodies grow first", 160000, 0, 0, 0, 368140053, 0, 50},
      {"measured 110: skipped messages shrink first", 72727, 110, kAll, 0x40000000, kAll,
       1012385149, 110},
      {"measured 500: skipped messages dropped", 16000, 500, kAll, 0x40000000, kAll, 0, 500},
      {"measured 110, no messages skipped: bodies given back", 72727, 110, 0x40000000, 0,
       1012385149, 0, 110},
      {"sudden drop: every body skipped", 8000000, 5000, 0, 0, kAll, 0, 1},
      {"bodies saturated: messages grow", 160000, 0, kAll, 0, kAll, 368140053, 50},
      {"bodies saturated, sudden drop: messages at most", 8000000, 5000, kAll, 0, kAll, kMaxMsgs,
       1},
      {"bodies clamp at every body", 160000, 0, 0x7ffffff0, 0, kAll, 0, 50},
      {"no time measured", 0, 0, 0, 0, 0, 0, 262140},
  };
  Options o;
  o.target = 100;
  Env env(o);
  ASSERT_EQ(env.prepared, QELSDK_OK);
  for (const Case &c : cases) {
    // A fresh scanner for each row, since the window sums and the minimum and maximum carry over
    // from one step to the next.
    qel_scanner *s = env.Scanner();
    s->msgs_chunk = 8;
    s->usecs_elapsed = c.usecs;
    s->last_throughput = c.last_throughput;
    s->skip_bodies = c.bodies;
    s->skip_messages = c.messages;
    qelsdk_throughput_step(s);
    EXPECT_EQ(s->skip_bodies, c.want_bodies) << c.name;
    EXPECT_EQ(s->skip_messages, c.want_messages) << c.name;
    EXPECT_EQ(s->last_throughput, c.want_throughput) << c.name;
    EXPECT_EQ(s->processed.min_throughput, c.want_throughput) << c.name;
    // With no time measured the maximum stays at 0, although the minimum takes the substitute
    // value.
    EXPECT_EQ(s->processed.max_throughput, c.usecs != 0 ? c.want_throughput : 0) << c.name;
  }

  // A full dynamic window becomes the static one.
  qel_scanner *s = env.Scanner();
  // The old window moves to the static fields and the new chunk starts the dynamic one. The
  // throughput is taken over both windows, 65537 + 8 messages in 1000 + 160000 microseconds.
  s->dynamic_counter = 65537;
  s->dynamic_sum = 1000;
  s->msgs_chunk = 8;
  s->usecs_elapsed = 160000;
  qelsdk_throughput_step(s);
  EXPECT_EQ(s->static_counter, 65537);
  EXPECT_EQ(s->static_sum, 1000);
  EXPECT_EQ(s->dynamic_counter, 8);
  EXPECT_EQ(s->dynamic_sum, 160000);
  EXPECT_EQ(s->last_throughput, 407111);  // 1000000 * 65545 / 161000

  // Window sums that would pass the int range roll the window instead.
  s = env.Scanner();
  s->dynamic_counter = 50000;
  // Adding 4000000 gives 2151000000, above the int limit of 2147483647. The window rolls although
  // it holds only 50000 messages, and the sum over both windows needs a wider type.
  s->dynamic_sum = 2147000000;
  s->msgs_chunk = 8;
  s->usecs_elapsed = 4000000;
  qelsdk_throughput_step(s);
  EXPECT_EQ(s->static_counter, 50000);
  EXPECT_EQ(s->static_sum, 2147000000);
  EXPECT_EQ(s->dynamic_sum, 4000000);
  EXPECT_EQ(s->last_throughput, 23);  // 1000000 * 50008 / 2151000000
}

// Eight messages that each took at least 20 ms run one control step.
TEST(StatMsgThroughput, EndOfMessageMeasures) {
  // `measured` says that time is collected, `stepped` that the controller ran; a target of 1
  // separates the two.
  struct Case {
    const char *name;
    unsigned target;
    bool measured, stepped;
  };
  const Case cases[] = {
      {"measuring off", 0, false, false},
      {"target 1: measured, no control", 1, true, false},
      {"target 100", 100, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.target = c.target;
    Env env(o);
    ASSERT_EQ(env.prepared, QELSDK_OK);
    qel_scanner *s = env.Scanner();
    for (int m = 0; m < 8; ++m) {
      ASSERT_EQ(Post(s, THEWORD, "w"), QELSDK_OK);
      s->parts_processed = 2;
      s->parts_skipped = 1;
      gettimeofday(&s->msg_start_time, nullptr);
      // Moves the start 20 ms back instead of sleeping. If the microseconds go below zero a second
      // is borrowed: 5000 becomes -15000, then 985000 with one second less.
      s->msg_start_time.tv_usec -= 20000;
      if (s->msg_start_time.tv_usec < 0) {
        s->msg_start_time.tv_usec += 1000000;
        s->msg_start_time.tv_sec -= 1;
      }
      // The chunk counters are reset by the eighth message, so the seventh is the last point at
      // which they can be seen. The branch ends this message itself and must not reach the call
      // below.
      if (m == 6 && c.measured) {
        ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
        EXPECT_EQ(s->msgs_chunk, 7u);
        // Only a lower bound can be checked, since the real running time is added to the 20 ms.
        EXPECT_GE(s->usecs_elapsed, 7u * 20000u);
        continue;
      }
      ASSERT_EQ(qelsdk_STATS_process_message(s, 0), QELSDK_OK);
    }
    EXPECT_EQ(s->processed.msgs_total, 8);
    // Messages and parts are counted even with measuring off; only the time depends on the target.
    EXPECT_EQ(s->processed.msg_processed, 8);
    EXPECT_EQ(s->processed.parts_processed, 16);
    EXPECT_EQ(s->processed.parts_skipped, 8);
    EXPECT_EQ(s->msgs_chunk, 0u);
    EXPECT_EQ(s->usecs_elapsed, 0u);
    const int64_t total_us = static_cast<int64_t>(s->processed.time_total.tv_sec) * 1000000 +
                             s->processed.time_total.tv_usec;
    if (c.measured) {
      EXPECT_GE(total_us, 160000);
      // The sum must be carried into seconds, so the microseconds stay below one million.
      EXPECT_LT(s->processed.time_total.tv_usec, 1000000);
    } else {
      EXPECT_EQ(total_us, 0);
    }
    if (c.stepped) {
      EXPECT_GT(s->skip_bodies, 0);  // at most 50 per second against 100
      EXPECT_GT(s->processed.max_throughput, 0);
      // Eight messages in at least 160000 microseconds give 50 per second at most.
      EXPECT_LE(s->processed.max_throughput, 50);
      // Only a control step moves the chunk into the window, so with a target of 1 the window
      // stays empty.
      EXPECT_EQ(s->dynamic_counter, 8);
    } else {
      EXPECT_EQ(s->skip_bodies, 0);
      EXPECT_EQ(s->dynamic_counter, 0);
    }
  }
}

}  // namespace
