// The query table: equal questions share a node, different flags, servers
// or types do not; a full table makes subscribers wait for a slot; released
// nodes keep their memory for the next subscription of their key; answer
// slots come back to the pool reset.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dudi_internal.h"

namespace {

struct Ctx {
  DUDI d = nullptr;
  explicit Ctx(uint32_t table, int32_t zones = 8) { EXPECT_EQ(dudi_init_ext(&d, table, 0, zones, 0), ERBLE_OK); }
  ~Ctx() {
    if (d != nullptr) {
      EXPECT_EQ(dudi_free(d), ERBLE_OK);
    }
  }
};

std::vector<unsigned char> Dn(const char* name) {
  std::vector<unsigned char> dn(DNS_MAXDN);
  const int n = dudi_dns_ptodn(name, 0, dn.data(), static_cast<unsigned>(dn.size()));
  EXPECT_GT(n, 0) << name;
  dn.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return dn;
}

DUDI_ERR Add(DUDI d, DUDI_TYPE type, const char* name, uint32_t flags, DUDI_QUERY_NODE* node,
             const dudi_sa* serv = nullptr, uint32_t nserv = 0, const struct timeval* deadline = nullptr) {
  const auto dn = Dn(name);
  return dudi_table_add(d, type, dn.data(), serv, nserv, deadline, flags, node);
}

DUDI_ERR Unsub(DUDI d, DUDI_QUERY_NODE n) {
  dudi_table_lock(d);
  const DUDI_ERR rc = dudi_table_unsubscribe_node(d, n);
  dudi_table_unlock(d);
  return rc;
}

// A deadline already passed: a wait for a slot fails at once.
struct timeval Past() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  tv.tv_sec -= 1;
  return tv;
}

TEST(DudiTable, EqualQuestionsShareOneNode) {
  Ctx c(8);
  DUDI_QUERY_NODE a = nullptr, b = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "Mail.Example.COM", 0, &a), ERBLE_OK);
  // Names compare without case; the caller's high flag bits do not count
  // unless they are among the compared ones.
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "mail.example.com.", 0x100, &b), ERBLE_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(dudi_nactive(c.d), 1);
  EXPECT_EQ(c.d->table_reused, 1u);
  EXPECT_EQ(a->client_count, 3);  // two subscribers and the server
  EXPECT_EQ(a->state, ERBLQS_NEW);
  EXPECT_EQ(a->args_count, 1);
}

TEST(DudiTable, DifferentKeysGiveDifferentNodes) {
  Ctx c(8);
  const dudi_sa s1 = {{127, 0, 0, 1}, {0, 53}, {0, 0}};
  const dudi_sa s2 = {{127, 0, 0, 2}, {0, 53}, {0, 0}};
  DUDI_QUERY_NODE base = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "x.example", 0, &base), ERBLE_OK);
  struct Case {
    const char* what;
    DUDI_TYPE type;
    const char* name;
    uint32_t flags;
    const dudi_sa* serv;
  } cases[] = {
      {"raw packet flag", ERBLT_DNS_A, "x.example", ERBLQF_PKT, nullptr},
      {"recursive flag", ERBLT_DNS_A, "x.example", ERBLQF_RECURSIVE, nullptr},
      {"distributed cache flag", ERBLT_DNS_A, "x.example", ERBLQF_DCACHE, nullptr},
      {"server 1", ERBLT_DNS_A, "x.example", 0, &s1},
      {"server 2", ERBLT_DNS_A, "x.example", 0, &s2},
      {"type", ERBLT_DNS_MX, "x.example", 0, nullptr},
      {"name", ERBLT_DNS_A, "y.example", 0, nullptr},
  };
  std::vector<DUDI_QUERY_NODE> seen = {base};
  for (const Case& k : cases) {
    DUDI_QUERY_NODE n = nullptr;
    ASSERT_EQ(Add(c.d, k.type, k.name, k.flags, &n, k.serv, k.serv ? 1 : 0), ERBLE_OK) << k.what;
    for (DUDI_QUERY_NODE s : seen) EXPECT_NE(n, s) << k.what;
    seen.push_back(n);
  }
  EXPECT_EQ(dudi_nactive(c.d), static_cast<int32_t>(seen.size()));
  EXPECT_EQ(c.d->table_reused, 0u);
}

TEST(DudiTable, BadQuestionsRefusedBeforeAnything) {
  Ctx c(4);
  DUDI_QUERY_NODE n = reinterpret_cast<DUDI_QUERY_NODE>(1);
  const auto dn = Dn("ok.example");
  EXPECT_EQ(dudi_table_add(c.d, 0, dn.data(), nullptr, 0, nullptr, 0, &n), ERBLE_BADPAR);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(dudi_table_add(c.d, 65546, dn.data(), nullptr, 0, nullptr, 0, &n), ERBLE_BADPAR);
  EXPECT_EQ(dudi_table_add(c.d, ERBLT_PKT, dn.data(), nullptr, 0, nullptr, 0, &n), ERBLE_BADPAR);
  EXPECT_EQ(dudi_table_add(c.d, 1, nullptr, nullptr, 0, nullptr, 0, &n), ERBLE_BADPAR);
  // Wire names that are not domain names: a label over 63, no end within
  // 255 bytes.
  unsigned char longlabel[70] = {64};
  std::memset(longlabel + 1, 'a', 64);
  longlabel[65] = 0;
  EXPECT_EQ(dudi_table_add(c.d, 1, longlabel, nullptr, 0, nullptr, 0, &n), ERBLE_BADPAR);
  std::vector<unsigned char> noend(300, 3);
  EXPECT_EQ(dudi_table_add(c.d, 1, noend.data(), nullptr, 0, nullptr, 0, &n), ERBLE_BADPAR);
  const dudi_sa many[DUDI_MAX_SERV + 1] = {};
  EXPECT_EQ(dudi_table_add(c.d, 1, dn.data(), many, DUDI_MAX_SERV + 1, nullptr, 0, &n), ERBLE_BADPAR);
  EXPECT_EQ(dudi_nactive(c.d), 0);
  EXPECT_EQ(c.d->table_motion, 0u);
}

TEST(DudiTable, FullTableWaitsThenEvictsReleasedNode) {
  Ctx c(1);
  DUDI_QUERY_NODE first = nullptr, second = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "one.example", 0, &first), ERBLE_OK);
  const struct timeval past = Past();
  EXPECT_EQ(Add(c.d, ERBLT_DNS_A, "two.example", 0, &second, nullptr, 0, &past), ERBLE_TIMEOUT);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(c.d->table_overflow, 1u);
  EXPECT_EQ(c.d->table_dropped, 1u);
  // Release the first node: the subscriber's and the server's references.
  ASSERT_EQ(Unsub(c.d, first), ERBLE_OK);
  ASSERT_EQ(Unsub(c.d, first), ERBLE_OK);
  EXPECT_EQ(dudi_nactive(c.d), 0);
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "two.example", 0, &second, nullptr, 0, &past), ERBLE_OK);
  EXPECT_EQ(dudi_nactive(c.d), 1);
  // The first node was evicted to make room: its key is gone.
  dudi_table_lock(c.d);
  unsigned char key[DUDI_KEY_MAX];
  const auto dn = Dn("one.example");
  const uint16_t kl = dudi_make_key(key, ERBLT_DNS_A, dn.data(), nullptr, 0);
  c.d->probe_flags = 0;
  EXPECT_EQ(shash_search(&c.d->query_table, key, kl), nullptr);
  dudi_table_unlock(c.d);
}

TEST(DudiTable, ReleasedNodeIsTakenOverWithItsMemory) {
  Ctx c(4);
  DUDI_QUERY_NODE n = nullptr, again = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_TXT, "t.example", 0, &n), ERBLE_OK);
  dudi_table_lock(c.d);
  ASSERT_EQ(dudi_table_change_state(c.d, n, ERBLQS_RESOLVED), ERBLE_OK);
  n->cb_args->answer.err_code = ERBLE_OK;
  ASSERT_EQ(dudi_rr_alloc(&n->cb_args->answer.rr, 100), ERBLE_OK);
  DUDI_RR kept = n->cb_args->answer.rr;
  dudi_table_unlock(c.d);
  ASSERT_EQ(Unsub(c.d, n), ERBLE_OK);
  ASSERT_EQ(Unsub(c.d, n), ERBLE_OK);
  EXPECT_EQ(n->state, ERBLQS_READY);
  EXPECT_EQ(n->args_count, 0);
  // The slot went back to the pool reset, keeping its record allocation.
  ASSERT_NE(c.d->free_arg, nullptr);
  EXPECT_EQ(c.d->free_arg->answer.err_code, ERBLE_FAIL);
  EXPECT_EQ(c.d->free_arg->answer.cache_code, ERBLCC_NEXISTS);
  EXPECT_EQ(c.d->free_arg->answer.rr, kept);
  EXPECT_EQ(c.d->free_arg->node, nullptr);
  EXPECT_EQ(Unsub(c.d, n), ERBLE_BADPAR);
  ASSERT_EQ(Add(c.d, ERBLT_DNS_TXT, "T.EXAMPLE", 0, &again), ERBLE_OK);
  EXPECT_EQ(again, n);
  EXPECT_EQ(again->state, ERBLQS_NEW);
  EXPECT_EQ(again->client_count, 2);
  EXPECT_EQ(dudi_nactive(c.d), 1);
}

// A failed node still held by a client is taken over by the next
// subscriber of its key; it keeps counting as one live node.
TEST(DudiTable, FailedNodeTakeOverKeepsOneSlot) {
  Ctx c(2);
  DUDI_QUERY_NODE n = nullptr, again = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "f.example", 0, &n), ERBLE_OK);
  dudi_table_lock(c.d);
  ASSERT_EQ(dudi_table_change_state(c.d, n, ERBLQS_ERROR), ERBLE_OK);
  ASSERT_EQ(dudi_table_unsubscribe_node(c.d, n), ERBLE_OK);  // the server's reference
  dudi_table_unlock(c.d);
  EXPECT_EQ(dudi_nactive(c.d), 1);
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "f.example", 0, &again), ERBLE_OK);
  EXPECT_EQ(again, n);
  EXPECT_EQ(n->client_count, 3);
  EXPECT_EQ(dudi_nactive(c.d), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Unsub(c.d, n), ERBLE_OK);
  EXPECT_EQ(dudi_nactive(c.d), 0);
  // Both slots are free: two distinct subscriptions fit without waiting.
  const struct timeval past = Past();
  DUDI_QUERY_NODE x = nullptr, y = nullptr;
  EXPECT_EQ(Add(c.d, ERBLT_DNS_A, "x.example", 0, &x, nullptr, 0, &past), ERBLE_OK);
  EXPECT_EQ(Add(c.d, ERBLT_DNS_A, "y.example", 0, &y, nullptr, 0, &past), ERBLE_OK);
}

TEST(DudiTable, SyncNodeHasOneReferenceAndNoSlots) {
  Ctx c(4);
  DUDI_QUERY_NODE s = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_SYNC, "sync1", 0, &s), ERBLE_OK);
  EXPECT_EQ(s->state, ERBLQS_SYNCWAIT);
  EXPECT_EQ(s->client_count, 1);
  EXPECT_EQ(s->args_count, 0);
  dudi_table_lock(c.d);
  EXPECT_EQ(dudi_table_change_state(c.d, s, ERBLQS_SYNCSIG), ERBLE_OK);
  EXPECT_EQ(dudi_table_change_state(c.d, s, 11), ERBLE_BADPAR);
  dudi_table_unlock(c.d);
  ASSERT_EQ(Unsub(c.d, s), ERBLE_OK);
  EXPECT_EQ(dudi_nactive(c.d), 0);
}

TEST(DudiTable, BlockListNodeGetsOneSlotPerZone) {
  Ctx c(4);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "z1.example"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "z2.example"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "z3.example"), ERBLE_OK);
  DUDI_QUERY_NODE n = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_BL_IP, "2.0.0.127", 0, &n), ERBLE_OK);
  EXPECT_EQ(n->args_count, 3);
  int k = 0;
  for (dudi_cb_arg* a = n->cb_args; a != nullptr; a = a->next, ++k) EXPECT_EQ(a->node, n);
  EXPECT_EQ(k, 3);
}

TEST(DudiTable, PoolGrowsInWholeZoneMultiples) {
  struct Case {
    int32_t max_zones;
    uint32_t ask;
    int32_t grows;
  } cases[] = {{8, 3, 8}, {8, 8, 8}, {8, 9, 16}, {3, 1, 3}, {1, 5, 5}};
  for (const Case& k : cases) {
    Ctx c(2, k.max_zones);
    const int32_t before = c.d->free_arg_count;
    dudi_add_args(c.d, k.ask);
    EXPECT_EQ(c.d->free_arg_count - before, k.grows) << k.max_zones << " " << k.ask;
  }
}

TEST(DudiTable, StatisticsLineOnlyWhenNodesAreCreated) {
  Ctx c(64);
  DUDI_QUERY_NODE n = nullptr;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "a.example", 0, &n), ERBLE_OK);
  EXPECT_EQ(c.d->table_motion, 12u);
  EXPECT_EQ(c.d->table_reused, 11u);
  EXPECT_EQ(c.d->table_pmotion, 0u);  // joining a live node never writes the line
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "b.example", 0, &n), ERBLE_OK);
  EXPECT_EQ(c.d->table_pmotion, 13u);
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "c.example", 0, &n), ERBLE_OK);
  EXPECT_EQ(c.d->table_pmotion, 13u);  // grown by 1 only
  EXPECT_EQ(dudi_nactive(c.d), 3);
}

// Many threads subscribing one question at once end up on one node.
TEST(DudiTable, ConcurrentSubscribersShareOneNode) {
  Ctx c(4);
  constexpr int kThreads = 8;
  std::vector<DUDI_QUERY_NODE> got(kThreads, nullptr);
  std::vector<DUDI_ERR> rc(kThreads, ERBLE_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { rc[i] = Add(c.d, ERBLT_DNS_MX, i % 2 ? "Same.Example" : "same.example", 0, &got[i]); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rc[i], ERBLE_OK) << i;
    EXPECT_EQ(got[i], got[0]) << i;
  }
  EXPECT_EQ(dudi_nactive(c.d), 1);
  EXPECT_EQ(c.d->table_reused, static_cast<uint64_t>(kThreads - 1));
  EXPECT_EQ(got[0]->client_count, kThreads + 1);
}

// A subscriber without a deadline waits for a slot and gets one when the
// holder lets its node go; the table never holds more live nodes than
// slots.
TEST(DudiTable, WaitingSubscriberGetsTheFreedSlot) {
  Ctx c(1);
  DUDI_QUERY_NODE first = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "held.example", 0, &first), ERBLE_OK);
  std::atomic<bool> done{false};
  DUDI_QUERY_NODE second = nullptr;
  DUDI_ERR rc = ERBLE_FAIL;
  std::thread waiter([&] {
    rc = Add(c.d, ERBLT_DNS_A, "waiting.example", 0, &second);
    done = true;
  });
  // Whether or not the waiter has reached its wait yet, it cannot finish
  // while the only slot is held.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(dudi_nactive(c.d), 1);
  ASSERT_EQ(Unsub(c.d, first), ERBLE_OK);
  ASSERT_EQ(Unsub(c.d, first), ERBLE_OK);
  waiter.join();
  EXPECT_EQ(rc, ERBLE_OK);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dudi_nactive(c.d), 1);
}

TEST(DudiTable, WaitAndBroadcast) {
  Ctx c(2);
  DUDI_QUERY_NODE n = nullptr;
  ASSERT_EQ(Add(c.d, ERBLT_DNS_A, "w.example", 0, &n), ERBLE_OK);
  dudi_table_lock(c.d);
  EXPECT_EQ(c.d->event, 1u);  // a new node is a change
  dudi_table_broadcast(c.d);
  EXPECT_EQ(c.d->event, 0u);
  ASSERT_EQ(dudi_table_change_state(c.d, n, ERBLQS_SUBMITTED), ERBLE_OK);
  EXPECT_EQ(c.d->event, 1u);
  ASSERT_EQ(dudi_table_change_state(c.d, n, ERBLQS_SUBMITTED), ERBLE_OK);
  const struct timeval past = Past();
  EXPECT_EQ(dudi_table_wait(c.d, &past), ERBLE_TIMEOUT);
  STAT_RANGEITEM cur;
  ASSERT_NE(dudi_table_state_list(c.d, ERBLQS_SUBMITTED, &cur), nullptr);
  EXPECT_EQ(dudi_table_list_item(c.d, &cur), n);
  EXPECT_EQ(dudi_table_state_list(c.d, ERBLQS_NEW, &cur), nullptr);  // empty range
  EXPECT_EQ(dudi_table_state_list(c.d, 11, &cur), nullptr);
  dudi_table_unlock(c.d);
  EXPECT_EQ(dudi_state2range(ERBLQS_DCFAIL), 3);
  EXPECT_EQ(dudi_state2range(0), -1);
}

}  // namespace
