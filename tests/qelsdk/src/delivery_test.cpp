// Token delivery: external values (address and domain rules, trust classes,
// concurrent posts), merging of extended records, the token iterator and the
// default rank of message-table items.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_delivery.h"
#include "qelsdk_scanner_internal.h"
#include "stat_fixture.h"

namespace {

using orlinde_test::Numbered;

// Everything the host's token callback saw, and the trust it answers.
struct Recorder {
  // Type and text of each callback call, in call order. The type is the one the library passed, so
  // it still carries the 4096 offset that the tests subtract to get a feature number.
  std::vector<std::pair<int, std::string>> calls;
  int trust = 0;
  int result = 0;
};
// Links the plain callback function to the running fixture. SetUp points it at the fixture's
// recorder and TearDown clears it, so the callback may run only between the two.
Recorder *gRecorder = nullptr;

// Logs the call, then answers with the trust and result the test chose beforehand. The token is
// copied by its length, so nothing here relies on a terminating zero.
int RecordingCallback(QELSDK_SCANNER scanner, void *ucontext, int type, const char *token, int len,
                      QELSDK_MSG_TRUST_CLASS *trust) {
  EXPECT_EQ(scanner, nullptr);
  EXPECT_EQ(ucontext, nullptr);
  gRecorder->calls.emplace_back(type, std::string(token, static_cast<size_t>(len)));
  trust->trust = static_cast<unsigned char>(gRecorder->trust);
  return gRecorder->result;
}

class ExtValue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(s.Init(), QELSDK_OK);
    gRecorder = &rec;
    s.h->token_callback = RecordingCallback;
  }
  void TearDown() override { gRecorder = nullptr; }

  // Every record in the tables as "feature:text" -> total.
  std::map<std::string, uint32_t> Records() {
    // Sums with += so that one feature and text reported more than once would still yield a single
    // total. The lambda captures nothing because it is passed as a plain function pointer; the map
    // reaches it through ctx.
    std::map<std::string, uint32_t> out;
    auto add = [](void *ctx, int type, const char *tok, int len, stat_value *v, stat_anyext *,
                  void *) -> int {
      (*static_cast<std::map<std::string, uint32_t> *>(ctx))
          [std::to_string(type - 4096) + ":" + std::string(tok, static_cast<size_t>(len))] +=
          v->cnt.total;
      return 0;
    };
    EXPECT_EQ(qelsdk_view_statistics(s.h, add, &out), QELSDK_OK);
    return out;
  }

  // Posts one value with no extended record and no trust output. Without a value of its own the
  // caller gets a count of 1, held in a local that lives until the call returns.
  int Post(int type, const std::string &text, stat_value *v = nullptr) {
    stat_value one = StatHandle::Value(1);
    return qelsdk_process_ext_value(s.h, type, text.data(), static_cast<int>(text.size()),
                                    v != nullptr ? v : &one, nullptr, nullptr);
  }

  StatHandle s{4, 64};
  Recorder rec;
};

TEST_F(ExtValue, AddressTypesAndForms) {
  struct Case {
    int type;
    const char *text;
    // The feature number ends at the first colon and the rest is the text, which may hold colons
    // of its own: "193:2001:db8::1" is feature 193 with the address 2001:db8::1.
    const char *want;  // "feature:text", or "" when nothing is counted
  } cases[] = {
      {THEIP, "10.1.2.3", ""},
      {THEIP, "192.168.7.7", ""},
      {THEIP, "1.2.3.4", "5:1.2.3.4"},
      {THEIP, "::ffff:1.2.3.5", "5:::ffff:1.2.3.5"},
      {THEIP, "::ffff:10.1.2.3", "5:::ffff:10.1.2.3"},  // mapped form is posted, as IPv4
      {THEIP, "2001:db8::1", "193:2001:db8::1"},
      {THEIPDOMAIN, "2001:db8::2", "192:2001:db8::2"},
      {THEIP6, "1.2.3.6", "5:1.2.3.6"},  // IPv4 text never under the IPv6 feature
      {THEIP6DOMAIN, "1.2.3.7", "84:1.2.3.7"},
      {THESENDERIP, "1.2.3.8", "5:1.2.3.8"},
      {THESENDERIP6, "2001:db8::3", "193:2001:db8::3"},
      {THESENDERIP6, "1.2.3.9", "5:1.2.3.9"},
      {THEIPTEXT, "1.2.3.10", "113:1.2.3.10"},
      {THEIP, "::1.2.3.11", "5:::1.2.3.11"},  // IPv4-compatible form, prefix kept
      // The whole text must be the address: nothing may follow a dotted tail.
      {THEIP, "::1.2.3.12xyz", ""},
      {THEIP, "::ffff:1.2.3.13xyz", ""},
      {THEIP6, "2001:db8::1.2.3.14junk", ""},
      {THEIP, "1::2::3", ""},
      {THEIP, "not-an-ip", ""},
      {THEIP, "", ""},
  };
  // The tables keep their records from one case to the next, so each case is judged by the
  // difference between two snapshots. The recorder is cleared each time for the same reason.
  for (const auto &c : cases) {
    rec.calls.clear();
    const auto before = Records();
    // Texts that are refused, such as private or malformed addresses, also return QELSDK_OK. Only
    // the unchanged records and the silent callback show that nothing was counted.
    EXPECT_EQ(Post(c.type, c.text), QELSDK_OK) << c.text;
    auto after = Records();
    if (c.want[0] == '\0') {
      EXPECT_EQ(after, before) << c.text << " must not be counted";
      EXPECT_TRUE(rec.calls.empty()) << c.text;
      continue;
    }
    // Indexing with [] inserts a zero for a missing record, so a post that was lost shows up as 0
    // against the expected 1. This is why the second snapshot is not const.
    EXPECT_EQ(after[c.want], before.count(c.want) ? before.at(c.want) + 1 : 1u)
        << c.text << ": want record " << c.want;
    // Must stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(rec.calls.size(), 1u) << c.text;
    EXPECT_EQ(std::to_string(rec.calls[0].first - 4096) + ":" + rec.calls[0].second, c.want);
  }
}

TEST_F(ExtValue, DomainsPassTheTldCheckAndAreTruncated) {
  EXPECT_EQ(Post(THEDOMAIN, "mail.example.co.uk"), QELSDK_OK);
  EXPECT_EQ(Post(THEHFROMDOMAIN, "www.example.co.uk"), QELSDK_OK);
  EXPECT_EQ(Post(THEDOMAIN, "host.invalid-tld-xyz"), QELSDK_OK);
  s.h->truncate_domains = 0;
  EXPECT_EQ(Post(THEDOMAIN, "mail.example.org"), QELSDK_OK);
  const auto got = Records();
  const std::map<std::string, uint32_t> want = {{"2:example.co.uk", 2}, {"2:mail.example.org", 1}};
  EXPECT_EQ(got, want);
}

// Each case posts a value of 3 under a token of its own, so the query afterwards sees that case
// alone. A ham answer turns the 3 into a ham count and a spam answer into a spam count, while the
// unknown and invalid classes store the record with neither. The skip and break classes return
// QELSDK_OK without storing anything.
TEST_F(ExtValue, TrustClassesAndCallbackErrors) {
  struct Case {
    int trust, result;
    int want_rc;
    bool counted;
    uint32_t want_ham, want_spam;
  } cases[] = {
      {MSG_UNK, 0, QELSDK_OK, true, 0, 0},       {MSG_HAM, 0, QELSDK_OK, true, 3, 0},
      {MSG_SPAM, 0, QELSDK_OK, true, 0, 3},      {MSG_SKIP, 0, QELSDK_OK, false, 0, 0},
      {MSG_SKIPTOKEN, 0, QELSDK_OK, false, 0, 0}, {MSG_BREAK, 0, QELSDK_OK, false, 0, 0},
      {MSG_INV, 0, QELSDK_OK, true, 0, 0},       {MSG_UNK, 5, 5, false, 0, 0},
  };
  int n = 0;
  for (const auto &c : cases) {
    rec.trust = c.trust;
    rec.result = c.result;
    const std::string tok = Numbered("word", n++);
    stat_value v = StatHandle::Value(3);
    // Starts non-zero so that a structure the call never wrote is not mistaken for a trust class
    // of zero.
    QELSDK_MSG_TRUST_CLASS tc = {9, 9, 9, 9};
    EXPECT_EQ(qelsdk_process_ext_value(s.h, 4096 + 103, tok.data(), static_cast<int>(tok.size()), &v,
                                       nullptr, &tc),
              c.want_rc)
        << "trust " << c.trust;
    // When the callback fails, its result (5 in the last case) becomes the return code and the
    // trust output is left unchecked.
    if (c.result == 0) {
      EXPECT_EQ(tc.trust, c.trust);
    }
    stat_value got{};
    // Queries take the bare feature number, whereas posts take it with 4096 added.
    const int q = qelsdk_query_feature(s.h, 103, tok.data(), static_cast<int>(tok.size()), &got, nullptr);
    EXPECT_EQ(q, c.counted ? QELSDK_OK : QELSDK_NODATA) << "trust " << c.trust;
    if (c.counted) {
      EXPECT_EQ(got.cnt.ham, c.want_ham) << "trust " << c.trust;
      EXPECT_EQ(got.cnt.spam, c.want_spam) << "trust " << c.trust;
    }
  }
}

// A rule value must be exactly four bytes, so both three and five are refused. For feature 103 the
// longest accepted text is 1023 bytes. A null text with a non-zero length is refused as well.
TEST_F(ExtValue, LengthChecks) {
  EXPECT_EQ(Post(THERULE, "12345"), QELSDK_INVPARAM);
  EXPECT_EQ(Post(THERULE, "123"), QELSDK_INVPARAM);
  EXPECT_EQ(Post(THERULE, "1234"), QELSDK_OK);
  EXPECT_EQ(Post(4096 + 103, std::string(1024, 'a')), QELSDK_INVPARAM);
  EXPECT_EQ(Post(4096 + 103, std::string(1023, 'a')), QELSDK_OK);
  EXPECT_EQ(Post(3000, "event"), QELSDK_INVPARAM);  // not a feature
  EXPECT_EQ(qelsdk_process_ext_value(s.h, THEIP, nullptr, 3, nullptr, nullptr, nullptr), QELSDK_INVPARAM);
}

TEST_F(ExtValue, TrylockOnBusyTableReturnsPass) {
  const std::string tok = "busy";
  // A table key is the feature byte followed by the text without a terminator, so "busy" makes a
  // key of 1 + 4 = 5 bytes.
  unsigned char key[8] = {103, 'b', 'u', 's', 'y'};
  unsigned index = 0;
  int is_local = 0;
  // The holder thread has to lock the very table this key falls into; holding a different one
  // would not get in the way of the post.
  ASSERT_EQ(qelsdk_stat_table_of_key(s.h, 103, key, 5, &index, &is_local), QELSDK_OK);
  // Handshake between the threads: 1 means the holder has the lock, 2 tells it to let go.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    qel_table *t = nullptr;
    ASSERT_EQ(qelsdk_lock_table(s.h, &t, index), QELSDK_OK);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    qelsdk_unlock_table(s.h, index);
  });
  while (stage.load() != 1) std::this_thread::yield();
  stat_value v = StatHandle::Value(1);
  // The last argument of 1 asks the call not to wait for the lock. A waiting call would hang here,
  // since the holder releases the table only after stage becomes 2 below.
  EXPECT_EQ(qelsdk_process_ext_value_int(s.h, 4096 + 103, "busy", 4, &v, nullptr, nullptr, nullptr, 1),
            QELSDK_PASS);
  stage = 2;
  holder.join();
  // After the join the table is free, so the same post now goes through.
  EXPECT_EQ(qelsdk_process_ext_value_int(s.h, 4096 + 103, "busy", 4, &v, nullptr, nullptr, nullptr, 1),
            QELSDK_OK);
}

TEST_F(ExtValue, ConcurrentPostsCountEveryValue) {
  // The recorder's vector has no lock, so it must not be reached from several threads at once.
  s.h->token_callback = nullptr;
  constexpr int kThreads = 8;
  constexpr int kPosts = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPosts; ++i) {
        // 7 and 97 have no common factor, so every thread cycles through all 97 words, shifted by
        // its own number: thread 0 starts with 0, 7, 14 and thread 1 with 1, 8, 15. The threads
        // therefore keep updating the same records.
        const std::string word = Numbered("w", (i * 7 + t) % 97);
        stat_value v = StatHandle::Value(1);
        ASSERT_EQ(qelsdk_process_ext_value(s.h, 4096 + 103, word.data(), static_cast<int>(word.size()),
                                           &v, nullptr, nullptr),
                  QELSDK_OK);
        // The thread number is the last part of the address, so each thread has five addresses
        // that no other thread posts.
        const std::string ip = Numbered("8.8.", i % 5) + "." + std::to_string(t);
        stat_anyext ext{};
        ext.extIP.seen.traffic = 1;
        ASSERT_EQ(qelsdk_process_ext_value(s.h, THEIP, ip.data(), static_cast<int>(ip.size()), &v, &ext,
                                           nullptr),
                  QELSDK_OK);
      }
    });
  }
  for (auto &th : threads) th.join();
  uint64_t words = 0, ips = 0, ip_traffic = 0;
  // Slot 0 collects the word totals, slot 1 the address totals and slot 2 the address traffic. The
  // extended record is read only for addresses, since the words were posted without one.
  auto sum = [](void *ctx, int type, const char *, int, stat_value *v, stat_anyext *ext, void *) -> int {
    auto *c = static_cast<uint64_t *>(ctx);
    if (type == THEIP) {
      c[1] += v->cnt.total;
      c[2] += ext->extIP.seen.traffic;
    } else {
      c[0] += v->cnt.total;
    }
    return 0;
  };
  uint64_t counts[3] = {0, 0, 0};
  ASSERT_EQ(qelsdk_view_statistics(s.h, sum, counts), QELSDK_OK);
  words = counts[0];
  ips = counts[1];
  ip_traffic = counts[2];
  // Each thread makes 4000 posts of each kind with a count of 1, so all three sums must be 8 *
  // 4000 = 32000. A lost update would leave a sum short.
  EXPECT_EQ(words, static_cast<uint64_t>(kThreads) * kPosts);
  EXPECT_EQ(ips, static_cast<uint64_t>(kThreads) * kPosts);
  EXPECT_EQ(ip_traffic, static_cast<uint64_t>(kThreads) * kPosts);
}

// Events are refused with QELSDK_WRONGSEQ until the handle has scanners. After that each event
// adds one to the total and to the traffic of the address, plus one to the counter of its kind.
TEST_F(ExtValue, GreylistEvents) {
  EXPECT_EQ(qelsdk_greylist_event(s.h, QELSDK_GREY_PASSED, "1.2.3.4"), QELSDK_WRONGSEQ);
  // The handle only borrows this local vector, so the pointer and count are reset at the end of
  // the test, before the vector goes away.
  std::vector<qel_scanner> pool(1);
  s.h->scanners = pool.data();
  s.h->scanners_count = 1;
  const QELSDK_GREYLIST_EVENT events[] = {QELSDK_GREY_INVOKED, QELSDK_GREY_EARLY,  QELSDK_GREY_EXPIRED,
                                          QELSDK_GREY_AWEXPIRED, QELSDK_GREY_PASSED, QELSDK_GREY_AWPASSED,
                                          QELSDK_GREY_PASSED};
  for (auto e : events) EXPECT_EQ(qelsdk_greylist_event(s.h, e, "1.2.3.4"), QELSDK_OK);
  EXPECT_EQ(qelsdk_greylist_event(s.h, QELSDK_GREY_PASSED, "10.0.0.1"), QELSDK_OK);  // dropped
  stat_value v{};
  stat_anyext ext{};
  ASSERT_EQ(qelsdk_query_feature(s.h, 5, "1.2.3.4", 7, &v, &ext), QELSDK_OK);
  // Seven events were sent, with QELSDK_GREY_PASSED among them twice. The counters checked below
  // add up to six; the seventh event is QELSDK_GREY_EXPIRED.
  EXPECT_EQ(v.cnt.total, 7u);
  EXPECT_EQ(ext.extIP.seen.traffic, 7u);
  EXPECT_EQ(ext.extIP.cnt.grey_invoked, 1u);
  EXPECT_EQ(ext.extIP.cnt.grey_early, 1u);
  EXPECT_EQ(ext.extIP.cnt.grey_awexpired, 1u);
  EXPECT_EQ(ext.extIP.cnt.grey_passed, 2u);
  EXPECT_EQ(ext.extIP.cnt.grey_awpassed, 1u);
  EXPECT_EQ(qelsdk_query_feature(s.h, 5, "10.0.0.1", 8, &v, &ext), QELSDK_NODATA);
  s.h->scanners = nullptr;
  s.h->scanners_count = 0;
}

// Merges the sums 1 to 100 one at a time. After 99 steps the running sum is 4950 and the average
// 4950 / 99 = 50. The hundredth step moves 5050 into sum100 and clears count and sum, while the
// average becomes 5050 / 100 = 50 in integer division.
TEST(UpdateExtValue, RuleBlocksOf100) {
  stat_anyext out{};
  stat_anyext in{};
  unsigned char blob[4] = {1, 2, 3, 4};
  in.extRule.binary = blob;
  in.extRule.len_binary = 4;
  for (uint32_t i = 1; i <= 100; ++i) {
    in.extRule.sum = i;
    in.extRule.min = i;
    in.extRule.max = i;
    ASSERT_EQ(qelsdk_update_ext_value(0, 88, &out, &in), QELSDK_OK);
    if (i == 99) {
      EXPECT_EQ(out.extRule.count, 99u);
      EXPECT_EQ(out.extRule.avg, 4950u / 99);
    }
  }
  EXPECT_EQ(out.extRule.count, 0u);  // the block of 100 is complete
  EXPECT_EQ(out.extRule.sum, 0u);
  EXPECT_EQ(out.extRule.sum100, 5050u);
  EXPECT_EQ(out.extRule.avg, 50u);
  EXPECT_EQ(out.extRule.min, 1u);
  EXPECT_EQ(out.extRule.max, 100u);
  // One more: the average covers the last block plus the current one.
  in.extRule.sum = 101;
  // The type is accepted with or without the 4096 offset. The average is now (5050 + 101) / 101 =
  // 51.
  ASSERT_EQ(qelsdk_update_ext_value(0, 88 + 4096, &out, &in), QELSDK_OK);
  EXPECT_EQ(out.extRule.count, 1u);
  EXPECT_EQ(out.extRule.avg, (5050u + 101u) / 101u);
  ASSERT_EQ(out.extRule.len_binary, 4u);
  // The merged record holds its own copy of the binary data, which the caller has to release with
  // free.
  EXPECT_NE(out.extRule.binary, static_cast<void *>(blob));
  EXPECT_EQ(std::memcmp(out.extRule.binary, blob, 4), 0);
  std::free(out.extRule.binary);
}

// The same input is merged twice, with a first argument of 0 and then 1. Ordinary counters double,
// such as traffic from 2 to 4, but grey_switched stays at 3 because just one of the two calls adds
// it. Features 106 and 1 are refused.
TEST(UpdateExtValue, CountersByFeature) {
  stat_anyext out{}, in{};
  in.extIP.seen.traffic = 2;
  in.extIP.index.traffic = 9;
  in.extIP.cnt.grey_switched = 3;
  in.extIP.cnt.grey_awexpired = 1;
  in.extIP.ext_cnt.is_sender = 1;
  ASSERT_EQ(qelsdk_update_ext_value(0, 5, &out, &in), QELSDK_OK);
  ASSERT_EQ(qelsdk_update_ext_value(1, 193, &out, &in), QELSDK_OK);
  EXPECT_EQ(out.extIP.seen.traffic, 4u);
  EXPECT_EQ(out.extIP.index.traffic, 0u);     // indexes are not merged
  EXPECT_EQ(out.extIP.cnt.grey_switched, 3u);  // only at the server
  EXPECT_EQ(out.extIP.cnt.grey_awexpired, 2u);
  EXPECT_EQ(out.extIP.ext_cnt.is_sender, 2u);
  stat_anyext dout{}, din{};
  din.extDom.dk_stat_badsig = 4;
  ASSERT_EQ(qelsdk_update_ext_value(0, 2, &dout, &din), QELSDK_OK);
  EXPECT_EQ(dout.extDom.dk_stat_badsig, 4u);
  EXPECT_EQ(qelsdk_update_ext_value(0, 106, &dout, &din), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_update_ext_value(0, 1, &dout, &din), QELSDK_FAIL);
}

TEST(Placeholders, NamesAndBounds) {
  const char **names = nullptr;
  ASSERT_EQ(qelsdk_supported_regexes(&names), 8);
  const char *want[] = {"{URL}", "{DOMAIN}", "{EMAIL}", "{PHONE}", "{IP}", "{SUSPICIOUS}", "{WORD}", "{CHARSET}"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(names[i], want[i]);
    // Token numbers start at 1 while the array starts at 0, so names[6] belongs to token 7.
    // Numbers 0 and 9 lie just outside the range and give null.
    EXPECT_STREQ(qelsdk_regex_for_token(i + 1), want[i]);
  }
  EXPECT_EQ(qelsdk_regex_for_token(0), nullptr);
  EXPECT_EQ(qelsdk_regex_for_token(9), nullptr);
  EXPECT_STREQ(qelsdk_regex_for_token(7), "{WORD}");
  EXPECT_EQ(qelsdk_get_ext_value_size(nullptr, 5), 60);
  EXPECT_EQ(qelsdk_get_ext_value_size(nullptr, 193), 60);
  // Feature 2 reports no extended size, although qelsdk_update_ext_value does merge counters for
  // it.
  EXPECT_EQ(qelsdk_get_ext_value_size(nullptr, 2), 0);
  EXPECT_EQ(qelsdk_get_ext_value_size(nullptr, 88), static_cast<int>(sizeof(stat_rule)));
  EXPECT_EQ(qelsdk_get_ext_value_size(nullptr, 106), static_cast<int>(sizeof(stat_raw)));
}

// A scanner whose message table holds records at chosen ranks.
class MessageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = static_cast<qel_sdk *>(std::calloc(1, sizeof(qel_sdk)));
    scanner = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    scanner->qelsdk = handle;
    ASSERT_EQ(shash_init(&table, 1024, 8, equalkeys, nullptr, 14), 0);
    scanner->scan_hash = &table;
  }
  // The blocks were allocated by Add and belong to the fixture, so they are released here one by
  // one and not left to the table.
  void TearDown() override {
    for (void *b : blocks) std::free(b);
    shash_destroy(&table);
    std::free(scanner);
    std::free(handle);
  }
  // Builds a record the way the statistics code expects it: the value first, then the key, made of
  // the feature byte and the text. The table stores a pointer to the key, and
  // qelsdk_stat_record_value steps back from there to the value. For "a" the key length is 2.
  void Add(const std::string &tok, unsigned rank, uint32_t total) {
    const size_t keylen = tok.size() + 1;
    void *block = std::calloc(1, qelsdk_stat_record_size(103, keylen, 0));
    blocks.push_back(block);
    char *key = static_cast<char *>(block) + QELSDK_STAT_VALUE_SIZE;
    key[0] = 103;
    std::memcpy(key + 1, tok.data(), tok.size());
    qelsdk_stat_record_value(key)->cnt.total = total;
    ASSERT_NE(shash_insert(&table, key, static_cast<uint16_t>(keylen), static_cast<rindex_t>(rank)), nullptr);
  }
  // Returns the tokens as "text/total" in the order visited. Order 0 goes from the highest rank
  // down, order 1 from the lowest up. The iterator is a local, so it must outlive the loop that
  // uses it.
  std::vector<std::string> Walk(unsigned order) {
    std::vector<std::string> out;
    QELSDK_TOKEN_ITERATOR it;
    for (auto *p = qelsdk_table_first(scanner, &it, order); p != nullptr; p = qelsdk_table_next(p)) {
      EXPECT_EQ(qelsdk_token_type(p), 103);
      out.push_back(std::string(qelsdk_token_value(p)) + "/" + std::to_string(qelsdk_token_counter(p)));
      EXPECT_EQ(qelsdk_token_common_value(p)->cnt.total, static_cast<uint32_t>(qelsdk_token_counter(p)));
    }
    return out;
  }
  qel_sdk *handle = nullptr;
  qel_scanner *scanner = nullptr;
  STAT_HASHTABLE table{};
  std::vector<void *> blocks;
};

TEST_F(MessageTable, IteratorWalksRanksInOrder) {
  EXPECT_TRUE(Walk(0).empty());
  EXPECT_EQ(qelsdk_table_first(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(qelsdk_table_next(nullptr), nullptr);
  Add("a", 3, 1);
  Add("b", 9, 2);
  Add("c", 3, 3);
  Add("d", 14, 4);
  Add("e", 0, 5);
  Add("f", 9, 6);
  const std::vector<std::string> down = {"d/4", "b/2", "f/6", "a/1", "c/3", "e/5"};
  // Not the mirror image of the other list: within one rank both directions keep insertion order,
  // so a comes before c and b before f each time.
  const std::vector<std::string> up = {"e/5", "a/1", "c/3", "b/2", "f/6", "d/4"};
  EXPECT_EQ(Walk(0), down);
  EXPECT_EQ(Walk(1), up);
}

// With a range of 40, URLs draw from the lower half (0 to 19), addresses and domains from the
// upper half (20 to 39), and other tokens from the lowest quarter (0 to 9). The fixed seed makes
// every run draw the same numbers.
TEST_F(MessageTable, DefaultRankHalvesAndGuards) {
  handle->scanner_last_range = 40;
  scanner->rand_state = 12345;
  for (int i = 0; i < 200; ++i) {
    const unsigned url = qelsdk_scanner_default_weight(scanner, THEURL);
    EXPECT_LT(url, 20u);
    const unsigned ip = qelsdk_scanner_default_weight(scanner, THEIP);
    EXPECT_GE(ip, 20u);
    EXPECT_LT(ip, 40u);
    EXPECT_LT(qelsdk_scanner_default_weight(scanner, 4096 + 103), 10u);
  }
  // The generator: state = (state * 1103515245 + 12345) & 0x7fffffff.
  scanner->rand_state = 1;
  // Unsigned arithmetic matches the generator without signed overflow. From state 1 it gives
  // 1103527590, which the mask leaves unchanged; modulo 20 that is 10, so the expected rank is 30.
  const unsigned r = (1u * 1103515245u + 12345u) & 0x7fffffffu;
  EXPECT_EQ(qelsdk_scanner_default_weight(scanner, THEDOMAIN), 20 + r % 20);
  EXPECT_EQ(scanner->rand_state, r);
  // A full message table sends other tokens to the lowest eighth.
  const uint32_t used = table.freeIdx;
  // Makes the table look full without inserting anything. The real index is put back afterwards,
  // before TearDown destroys the table.
  table.freeIdx = table.nMaxHashSize;
  for (int i = 0; i < 200; ++i) {
    const unsigned w = qelsdk_scanner_default_weight(scanner, 4096 + 103);
    EXPECT_LT(w, 5u) << "got " << w << ", want below 40 / 8";
  }
  table.freeIdx = used;
  handle->scanner_last_range = 3;  // divisors of 0 are taken as 1
  // A quarter of 3 is 0, so the divisor becomes 1 and the remainder is always 0. For the address
  // below, half of 3 is 1, which gives 1 + 0 = 1.
  EXPECT_EQ(qelsdk_scanner_default_weight(scanner, 4096 + 103), 0u);
  EXPECT_EQ(qelsdk_scanner_default_weight(scanner, THEIP), 1u);
}

}  // namespace
