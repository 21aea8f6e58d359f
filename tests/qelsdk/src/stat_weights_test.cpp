// Weights, increments and queries of the statistics tables, with randomized
// model tests against std::map counters and a model of rank eviction.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_scanner_internal.h"
#include "stat_fixture.h"

namespace {

using orlinde_test::Numbered;

// Runs calc_weight without a handle: the hash table is zeroed except for last_range, the one table
// setting a case supplies. The counters are passed in the order total, ham, spam. The model test
// below uses it too, to predict the weights of stored records.
int Weight(uint16_t last_range, unsigned feature, uint32_t t, uint32_t h, uint32_t s,
           stat_anyext *ext = nullptr) {
  STAT_HASHTABLE table{};
  table.range.last_range = last_range;
  stat_value v = StatHandle::Value(t, h, s);
  return calc_weight(&table, static_cast<QELSDK_FEATURE_TYPE>(feature), "x", 1, &v, ext);
}

// At range 40 the full weight is a + 19 * N / 10 in integer arithmetic, where a depends on the
// feature and N goes up to 10. Totals of 12 and 20 therefore both earn the whole 19: the word gets
// 1 + 19 = 20, the phone 4 + 19 = 23. Rows with too little evidence get a / 2, as 7 / 2 = 3 for an
// all-ham domain.
TEST(CalcWeight, FormulaCases) {
  struct Case {
    const char *name;
    uint16_t range;
    unsigned feature;
    uint32_t t, h, s;
    int want;
  } cases[] = {
      {"domain mixed", 40, 2, 10, 0, 3, 26},     // a = 7, 7 + 19 * 10 / 10
      {"domain all ham", 40, 2, 10, 10, 0, 3},   // a / 2
      {"domain all spam", 40, 2, 7, 0, 7, 3},
      {"domain all zero", 40, 2, 0, 0, 0, 3},
      {"raw is the top rank", 40, 106, 1, 0, 0, 40},
      {"word few unclassified", 40, 103, 5, 0, 0, 0},  // a = 1, a / 2
      {"word many unclassified", 40, 103, 12, 0, 0, 20},
      {"word ham only, part", 40, 103, 10, 4, 0, 20},   // k = 4: N = 10
      {"word spam and ham", 40, 103, 10, 2, 5, 12},     // k = 3: N = 6, 19 * 6 / 10 = 11
      {"phone", 40, 4, 20, 0, 0, 23},                   // a = 4
      {"ip without traffic", 40, 5, 12, 0, 0, 32},      // a = 13
      {"rfdomain", 40, 85, 12, 0, 0, 33},               // a = 14
      {"user", 40, 90, 12, 0, 0, 28},                   // a = 9
      // Degenerate counters: no division by zero, no wrap-around.
      {"zero total with ham", 40, 103, 0, 1, 0, 0},
      {"classes above total", 40, 2, 5, 3, 4, 7},
      {"tiny range", 1, 2, 12, 0, 0, 0},
      {"range 0", 0, 103, 12, 0, 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Weight(c.range, c.feature, c.t, c.h, c.s), c.want)
        << c.name << ": got " << Weight(c.range, c.feature, c.t, c.h, c.s) << ", want " << c.want;
}

// With 5 unclassified messages the weight is only a / 2, so the factor shows directly: 13 / 2 = 6
// without traffic and 19 / 2 = 9 with it.
TEST(CalcWeight, IpTrafficRaisesTheFactor) {
  stat_anyext ext{};
  EXPECT_EQ(Weight(40, 5, 5, 0, 0, &ext), 6);  // a = trunc(0.7 * 19) = 13
  ext.extIP.seen.traffic = 1;
  EXPECT_EQ(Weight(40, 5, 5, 0, 0, &ext), 9);  // a = 19
  ext.extIP.seen.traffic = 0;
  // Traffic that has already moved from seen into the index raises the factor as well. With 12
  // messages the full weight applies: 19 + 19 = 38.
  ext.extIP.index.traffic = 3;
  EXPECT_EQ(Weight(40, 193, 12, 0, 0, &ext), 38);
}

// An old index of 0 takes the current value as it is. A drop to 0 keeps 24 / 34 of the old index,
// 100 * 24 / 34 = 70, while the rise from 10 to 20 lands halfway at 15. In the last row 0xffffffff
// * 24 does not fit 32 bits, so the product needs a wider type to give 3031741620.
TEST(Blend, SmoothsTrafficIndexes) {
  struct Case {
    uint32_t old_index, current, want;
  } cases[] = {{0, 50, 50}, {100, 0, 70}, {10, 20, 15}, {20, 20, 20},
               {0xffffffffu, 0xffffffffu, 0xffffffffu}, {0xffffffffu, 0, 3031741620u}};
  for (const auto &c : cases)
    EXPECT_EQ(qelsdk_stat_blend(c.old_index, c.current), c.want)
        << "blend(" << c.old_index << ", " << c.current << ")";
}

// Counters of many keys over several tables equal a std::map model.
TEST(StatIncr, CountersMatchModel) {
  StatHandle s(4, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  // A fixed seed, with the raw generator output reduced by %, gives the same sequence on each run,
  // so a failure can be repeated.
  std::mt19937 rng(12345);
  struct Model {
    uint32_t total = 0, ham = 0, spam = 0, phish = 0, seen = 0;
  };
  // The key pairs feature and token, because the same token under two features makes two records.
  // At most 5 * 700 = 3500 keys arise, few enough for the tables to hold without eviction, which
  // this model does not follow.
  std::map<std::pair<unsigned, std::string>, Model> model;
  const unsigned features[] = {1, 103, 104, 150, 200};
  for (int i = 0; i < 20000; ++i) {
    const unsigned f = features[rng() % 5];
    const std::string tok = Numbered("t", rng() % 700);
    stat_value v = StatHandle::Value(1 + rng() % 5);
    // Ham and spam exclude each other: a message group is wholly ham, wholly spam or unclassified,
    // so their sum never exceeds the total.
    v.cnt.ham = rng() % 2 ? v.cnt.total : 0;
    v.cnt.spam = v.cnt.ham == 0 && rng() % 2 ? v.cnt.total : 0;
    v.cnt.suspect_phish = rng() % 4 == 0 ? 1 + rng() % 9 : 0;
    ASSERT_EQ(s.Incr(f, tok, &v), QELSDK_OK);
    // This must be looked up before model[...] below, which creates a missing entry and would make
    // each key look old.
    const bool is_new = model.find({f, tok}) == model.end();
    Model &m = model[{f, tok}];
    m.total += v.cnt.total;
    m.ham += v.cnt.ham;
    m.spam += v.cnt.spam;
    // A new record copies the value; later ones add 1 whatever the value.
    m.phish = is_new ? v.cnt.suspect_phish : m.phish + (v.cnt.suspect_phish != 0);
    // seen counts calls, not messages: an increment with a total of 5 still adds 1.
    m.seen += 1;
  }
  unsigned records = 0;
  for (int i = 0; i < s.h->tables.count; ++i) records += shash_count(&s.h->tables.tables[i].stat_hash);
  // Equal counts rule out lost or evicted records and keys stored twice in different tables.
  EXPECT_EQ(records, model.size());
  for (const auto &[key, m] : model) {
    stat_value got{};
    ASSERT_EQ(qelsdk_query_feature(s.h, static_cast<QELSDK_FEATURE_TYPE>(key.first), key.second.data(),
                                   static_cast<int>(key.second.size()), &got, nullptr),
              QELSDK_OK);
    EXPECT_EQ(got.cnt.total, m.total) << key.second;
    EXPECT_EQ(got.cnt.ham, m.ham) << key.second;
    EXPECT_EQ(got.cnt.spam, m.spam) << key.second;
    EXPECT_EQ(got.cnt.suspect_phish, m.phish) << key.second;
    EXPECT_EQ(got.seen.traffic, m.seen) << key.second;
    unsigned weight = 99;
    ASSERT_EQ(qelsdk_get_feature_weight(s.h, static_cast<QELSDK_FEATURE_TYPE>(key.first),
                                        key.second.data(), static_cast<int>(key.second.size()), &weight),
              QELSDK_OK);
    // The stored weight must match one computed from the final sums, which shows that an increment
    // re-weights the record from its accumulated counters and not from the value just added.
    EXPECT_EQ(static_cast<int>(weight),
              Weight(s.h->global_last_range, key.first, m.total, m.ham, m.spam));
  }
}

// A full table evicts the oldest record of the lowest rank; re-weighting
// moves a record to the tail of its new rank.
TEST(StatIncr, EvictionByRankMatchesModel) {
  // One table of 1024 records against 3000 possible tokens keeps eviction busy for most of the
  // run.
  StatHandle s(1, 1);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  const unsigned cap = s.h->tables.tables[0].stat_hash.nMaxHashSize;
  const unsigned last = s.h->global_last_range;
  ASSERT_GE(last, 6u);
  // The callback below is a lambda without captures, as a plain function pointer requires, so it
  // reaches the weights through this static pointer.
  static std::map<std::string, unsigned> *weights = nullptr;
  std::map<std::string, unsigned> w;
  weights = &w;
  s.h->stat_calc_weight_callback = [](QELSDK, int, const char *tok, int len, int, stat_value *,
                                      stat_anyext *, void *) -> int {
    // The token is built from pointer and length, so the callback does not depend on a terminating
    // NUL. The map already holds the token, because the loop stores its weight before calling
    // Incr().
    return static_cast<int>((*weights)[std::string(tok, static_cast<size_t>(len))]);
  };
  // ranks[r] lists the tokens of rank r with the oldest at the front, and where gives the rank of
  // each stored token. Both must change together, or the model would evict a token it no longer
  // lists.
  std::vector<std::deque<std::string>> ranks(last + 1);
  std::map<std::string, unsigned> where;
  std::mt19937 rng(99);
  stat_value v = StatHandle::Value(1);
  for (int i = 0; i < 6000; ++i) {
    const std::string tok = Numbered("k", rng() % 3000);
    const unsigned weight = rng() % (last + 1);
    w[tok] = weight;
    auto it = where.find(tok);
    const bool existed = it != where.end();
    if (existed) {
      // An existing token leaves its old rank and is appended again below, even if the rank is
      // unchanged, so an increment also renews its age. It needs no free slot, hence no eviction
      // in this branch.
      auto &q = ranks[it->second];
      q.erase(std::find(q.begin(), q.end(), tok));
    } else if (where.size() == cap) {
      // The ranks are searched upwards from 0 and the first non-empty one gives up its front
      // token. This happens before the new token is queued, so a newcomer of weight 0 cannot evict
      // itself.
      for (auto &q : ranks) {
        if (q.empty()) continue;
        where.erase(q.front());
        // The front is removed only after its name has been used to erase the entry in where.
        q.pop_front();
        break;
      }
    }
    ranks[weight].push_back(tok);
    where[tok] = weight;
    // The start value is neither 0 nor 1, so a call that leaves inserted unwritten fails the
    // check.
    int inserted = -1;
    ASSERT_EQ(s.Incr(103, tok, &v, nullptr, nullptr, &inserted), QELSDK_OK);
    // A token that was evicted earlier counts as new when it returns.
    EXPECT_EQ(inserted, existed ? 0 : 1) << tok;
  }
  // The loop covers the whole token range k0 to k2999, so it checks evicted and never-used tokens
  // as well as kept ones.
  for (int i = 0; i < 3000; ++i) {
    const std::string tok = Numbered("k", i);
    unsigned weight = 0;
    const int rc = qelsdk_get_feature_weight(s.h, 103, tok.data(), static_cast<int>(tok.size()), &weight);
    auto it = where.find(tok);
    if (it == where.end()) {
      EXPECT_EQ(rc, QELSDK_NODATA) << tok << " should have been evicted";
    } else {
      ASSERT_EQ(rc, QELSDK_OK) << tok << " should be kept";
      EXPECT_EQ(weight, it->second) << tok;
    }
  }
  // w dies at the end of the test while the pointer is static, so it must not be left pointing
  // there.
  weights = nullptr;
}

TEST(StatIncr, InputFilterAndRealCount) {
  StatHandle s(1, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  // The map starts zeroed, so setting one bit makes 103 the only feature the tables accept. The
  // refusal of 104 still returns QELSDK_OK; callers can't tell from the result that nothing was
  // counted.
  auto *in = static_cast<feature_map *>(std::calloc(1, sizeof(feature_map)));
  qelsdk_feature_map_set(in, 103);
  s.h->maps.table_input_map = in;
  stat_value v = StatHandle::Value(1);
  int inserted = 7;
  EXPECT_EQ(s.Incr(104, "x", &v, nullptr, nullptr, &inserted), QELSDK_OK);
  EXPECT_EQ(inserted, 7);  // ignored: untouched
  EXPECT_EQ(shash_count(&s.h->tables.tables[0].stat_hash), 0u);
  EXPECT_EQ(s.Incr(103, "x", &v, nullptr, nullptr, &inserted), QELSDK_OK);
  EXPECT_EQ(inserted, 1);
  qel_table *t = &s.h->tables.tables[0];
  EXPECT_EQ(t->real_stats_count, 1);
  EXPECT_EQ(s.Incr(103, "x", &v, nullptr, nullptr, &inserted), QELSDK_OK);
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(t->real_stats_count, 1);
  // A purge resets the total; the next increment counts the record again.
  PSTAT_HASHITEM item = shash_search(&t->stat_hash, "\x67x", 2);
  ASSERT_NE(item, nullptr);
  // Clearing the total by hand imitates the purge. The record itself stays in the table, so the
  // next increment finds it, yet real_stats_count rises because the total leaves 0 again.
  qelsdk_stat_record_value(item->pKey)->cnt.total = 0;
  EXPECT_EQ(s.Incr(103, "x", &v), QELSDK_OK);
  EXPECT_EQ(t->real_stats_count, 2);
  // The map is detached before it is freed, so the increments that follow do not read released
  // memory.
  s.h->maps.table_input_map = nullptr;
  std::free(in);
  // The longest accepted token has 1023 bytes; the two calls test both sides of that limit.
  EXPECT_EQ(s.Incr(103, std::string(1024, 'a'), &v), QELSDK_INVPARAM);
  EXPECT_EQ(s.Incr(103, std::string(1023, 'a'), &v), QELSDK_OK);
  // Features outside 1..205 could never be saved: refused.
  EXPECT_EQ(s.Incr(0, "x", &v), QELSDK_INVPARAM);
  EXPECT_EQ(s.Incr(206, "x", &v), QELSDK_INVPARAM);
}

TEST(StatIncr, ExtendedValuesAndQueries) {
  StatHandle s(2, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  stat_value v = StatHandle::Value(1);
  // IP: copied on insert, merged after.
  stat_anyext ip{};
  ip.extIP.seen.traffic = 1;
  ip.extIP.cnt.grey_passed = 2;
  ip.extIP.cnt.grey_switched = 5;
  ASSERT_EQ(s.Incr(5, "1.2.3.4", &v, &ip), QELSDK_OK);
  // The second call adds field by field to the copy made by the first: 1 + 1 traffic, 2 + 2 passed
  // and 5 + 5 switched.
  ASSERT_EQ(s.Incr(5, "1.2.3.4", &v, &ip), QELSDK_OK);
  stat_anyext out{};
  ASSERT_EQ(qelsdk_query_feature(s.h, 5, "1.2.3.4", 7, nullptr, &out), QELSDK_OK);
  EXPECT_EQ(out.extIP.seen.traffic, 2u);
  EXPECT_EQ(out.extIP.cnt.grey_passed, 4u);
  EXPECT_EQ(out.extIP.cnt.grey_switched, 10u);  // no scanner pool: counted at the server
  // RAW: the query hands out its own copy of the payload.
  char payload[] = "payload";
  stat_anyext raw{};
  raw.extRaw.rawdata = payload;
  raw.extRaw.rawdata_len = 7;
  ASSERT_EQ(s.Incr(106, "r", &v, &raw), QELSDK_OK);
  // Changing the source after the insert shows that the table stored its own copy and keeps no
  // pointer to the caller's buffer.
  payload[0] = 'X';
  stat_anyext rout{};
  ASSERT_EQ(qelsdk_query_feature(s.h, 106, "r", 1, nullptr, &rout), QELSDK_OK);
  ASSERT_EQ(rout.extRaw.rawdata_len, 7u);
  EXPECT_EQ(std::string(static_cast<char *>(rout.extRaw.rawdata), 7), "payload");
  // The copy returned by a RAW query belongs to the caller, who must free it.
  std::free(rout.extRaw.rawdata);
  // RULE: a new record starts its count at 1 with sum = avg; the query leaves
  // ext_value_out alone.
  unsigned char blob[3] = {1, 2, 3};
  stat_anyext rule{};
  rule.extRule.avg = 40;
  rule.extRule.binary = blob;
  rule.extRule.len_binary = 3;
  ASSERT_EQ(s.Incr(88, "abcd", &v, &rule), QELSDK_OK);
  stat_anyext untouched;
  // The filled pattern makes a write to the output visible: an untouched count reads back as
  // 0x5a5a5a5a.
  std::memset(&untouched, 0x5a, sizeof untouched);
  ASSERT_EQ(qelsdk_query_feature(s.h, 88, "abcd", 4, nullptr, &untouched), QELSDK_OK);
  EXPECT_EQ(untouched.extRule.count, 0x5a5a5a5au);
  // Invalid queries.
  stat_value cv{};
  EXPECT_EQ(qelsdk_query_feature(s.h, 103, std::string(1024, 'a').c_str(), 1024, &cv, nullptr),
            QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_query_feature(s.h, 206, "a", 1, &cv, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_query_feature(s.h, 0, "a", 1, &cv, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_query_feature(s.h, 103, nullptr, 1, &cv, nullptr), QELSDK_INVPARAM);
  // On a miss the value query leaves the output as it was, so 77 must survive. The weight query
  // below differs: it sets the weight to 0.
  cv.cnt.total = 77;
  EXPECT_EQ(qelsdk_query_feature(s.h, 103, "absent", 6, &cv, nullptr), QELSDK_NODATA);
  EXPECT_EQ(cv.cnt.total, 77u);
  unsigned weight = 5;
  EXPECT_EQ(qelsdk_get_feature_weight(s.h, 103, "absent", 6, &weight), QELSDK_NODATA);
  EXPECT_EQ(weight, 0u);
}

// A non-zero value makes the callback below return it at once, before it changes any payload. It
// is a global because the callback's parameters have no room for test context.
int g_raw_fail = 0;
// Adds the incoming bytes to the stored payload in place and stops at the shorter of the two
// lengths. For a new record the stored bytes start as zeros, so the sum is simply the input.
int AddPayloadBytes(QELSDK, int type, stat_value *, stat_value *, stat_anyext *stored,
                    stat_anyext *in) {
  EXPECT_EQ(type, THERAW);
  if (g_raw_fail != 0) return g_raw_fail;
  auto *d = static_cast<unsigned char *>(stored->extRaw.rawdata);
  const auto *src = static_cast<const unsigned char *>(in->extRaw.rawdata);
  for (uint32_t i = 0; i < stored->extRaw.rawdata_len && i < in->extRaw.rawdata_len; ++i) d[i] += src[i];
  return 0;
}

// Returns the payload stored under feature 106, or an empty vector if the query fails, which is
// how the tests recognize a missing record. The queried buffer is copied into the vector and then
// freed here.
std::vector<unsigned char> Payload(StatHandle &s, const std::string &tok) {
  stat_anyext out{};
  if (qelsdk_query_feature(s.h, 106, tok.data(), static_cast<int>(tok.size()), nullptr, &out) != 0)
    return {};
  auto *p = static_cast<unsigned char *>(out.extRaw.rawdata);
  std::vector<unsigned char> bytes(p, p + out.extRaw.rawdata_len);
  std::free(out.extRaw.rawdata);
  return bytes;
}

// RAW payloads go through the host's merge callback, for a new record (into
// a zeroed payload) and for an existing one; its error ends the increment.
TEST(StatIncr, RawMergeCallback) {
  StatHandle s(1, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  s.h->update_rawdata_callback = AddPayloadBytes;
  unsigned char bytes[4] = {1, 2, 3, 4};
  stat_anyext raw{};
  raw.extRaw.rawdata = bytes;
  raw.extRaw.rawdata_len = 4;
  stat_value v = StatHandle::Value(1);
  ASSERT_EQ(s.Incr(106, "r", &v, &raw), QELSDK_OK);
  // The first call gives 0 + {1, 2, 3, 4} and the second adds the same bytes again, hence {2, 4,
  // 6, 8}.
  ASSERT_EQ(s.Incr(106, "r", &v, &raw), QELSDK_OK);
  const std::vector<unsigned char> merged = {2, 4, 6, 8};
  EXPECT_EQ(Payload(s, "r"), merged);
  // The callback's own code must come back unchanged as the result of the increment, for the
  // stored record as well as for the new one.
  g_raw_fail = 9;
  EXPECT_EQ(s.Incr(106, "r", &v, &raw), 9);
  EXPECT_EQ(s.Incr(106, "new", &v, &raw), 9);
  g_raw_fail = 0;
  EXPECT_TRUE(Payload(s, "new").empty()) << "a refused new record must not be inserted";
  EXPECT_EQ(Payload(s, "r"), merged);
  // Without the callback a new payload is copied and a stored one kept.
  s.h->update_rawdata_callback = nullptr;
  // The increment succeeds, but with nothing to merge the payloads the stored bytes must remain
  // {2, 4, 6, 8}.
  ASSERT_EQ(s.Incr(106, "r", &v, &raw), QELSDK_OK);
  ASSERT_EQ(s.Incr(106, "fresh", &v, &raw), QELSDK_OK);
  EXPECT_EQ(Payload(s, "r"), merged);
  EXPECT_EQ(Payload(s, "fresh"), std::vector<unsigned char>(bytes, bytes + 4));
}

// The record of every feature keeps its counters, extended value and user
// data apart, whatever the key length.
TEST(StatIncr, UserDataRoundTrip) {
  StatHandle s(1, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  // The length is set before the first increment, so that the records are created with room for
  // the 5 bytes.
  s.h->userdata_length = 5;
  s.h->update_userdata_callback = [](QELSDK, int, const char *, int, stat_value *, stat_anyext *,
                                     void *in, void *stored) -> int {
    // Only byte 0 is added up; bytes 1 to 4 keep what the insert copied, which lets the checks
    // tell a copy from a merge.
    static_cast<unsigned char *>(stored)[0] += static_cast<unsigned char *>(in)[0];
    return 0;
  };
  // Nineteen consecutive key lengths move the data behind the key through all offsets modulo 4, 8
  // and 16, so a mistake in the record layout shows up at some length.
  for (int len = 1; len < 20; ++len) {
    const std::string tok(static_cast<size_t>(len), 'q');
    unsigned char ud[5] = {3, 4, 5, 6, 7};
    stat_value v = StatHandle::Value(2);
    stat_anyext ext{};
    ext.extDom.spf_passed = 1;
    ASSERT_EQ(s.Incr(2, tok, &v, &ext, ud), QELSDK_OK);
    ASSERT_EQ(s.Incr(2, tok, &v, &ext, ud), QELSDK_OK);
    unsigned char got[5] = {};
    stat_value cv{};
    stat_anyext gext{};
    ASSERT_EQ(qelsdk_query_feature_ext(s.h, 2, tok.data(), len, &cv, &gext, got), QELSDK_OK);
    EXPECT_EQ(cv.cnt.total, 4u);
    EXPECT_EQ(gext.extDom.spf_passed, 2u);
    // Byte 0 is 3 from the insert plus 3 from the merge, while byte 4 is still the 7 copied by the
    // insert.
    EXPECT_EQ(got[0], 6) << "len " << len;
    EXPECT_EQ(got[4], 7) << "len " << len;
  }
}

// A caller of qelsdk_stat_incr may hand over a record block it built itself:
// the 68-byte common value, the key (feature byte, token), a NUL, then the
// extended value and the user data at those fixed offsets, whatever their
// alignment. The table takes the block and reads each piece where the
// caller put it.
TEST(StatIncr, CallerBuiltRecordUsesFixedOffsets) {
  StatHandle s(1, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  s.h->userdata_length = 3;
  for (const std::string tok : {"1.2.3.4", "10.0.0.1", "1.2.3.40"}) {  // three alignments
    SCOPED_TRACE(tok);
    const size_t keylen = tok.size() + 1;
    const size_t size = 68 + keylen + 1 + 60 + 3;
    char *block = static_cast<char *>(std::calloc(1, size));
    ASSERT_NE(block, nullptr);
    stat_value v = StatHandle::Value(4);
    std::memcpy(block, &v, sizeof v);
    block[68] = 5;  // THEIP - 4096
    std::memcpy(block + 69, tok.data(), tok.size());
    stat_ipext ip{};
    ip.cnt.grey_passed = 7;
    ip.seen.traffic = 1;
    // memcpy is needed because the offset depends on the key length and need not be aligned for
    // the structure.
    std::memcpy(block + 68 + keylen + 1, &ip, sizeof ip);
    std::memcpy(block + 68 + keylen + 1 + 60, "udx", 3);

    const std::string key = StatKey(5, tok);
    unsigned index = 0;
    int is_local = 0;
    // The caller has to find and lock the table that the key hashes to; a record put into a
    // different one would be missed by later queries.
    ASSERT_EQ(qelsdk_stat_table_of_key(s.h, 5, reinterpret_cast<const unsigned char *>(key.data()),
                                       key.size(), &index, &is_local),
              0);
    qel_table *t = nullptr;
    ASSERT_EQ(qelsdk_lock_table(s.h, &t, index), 0);
    int inserted = 0;
    stat_anyext in{};
    in.extIP = ip;
    // The token pointer leads into the block itself, and the last argument points at the key at
    // offset 68, not at the start of the block. After a successful insert the table owns the
    // block, so the test doesn't free it. The user data argument is null because those bytes are
    // already in the block.
    const int rc = qelsdk_stat_incr(s.h, t, &inserted, block + 69, static_cast<int>(tok.size()),
                                    static_cast<QELSDK_FEATURE_TYPE>(5), &v, &in, nullptr,
                                    block + 68);
    // Unlocking comes before the check of rc, since a failed assertion leaves the test at once and
    // would keep the table locked.
    ASSERT_EQ(qelsdk_unlock_table(s.h, index), 0);
    ASSERT_EQ(rc, QELSDK_OK);
    ASSERT_EQ(inserted, 1);
    stat_value cv{};
    stat_anyext got{};
    char ud[3] = {};
    ASSERT_EQ(qelsdk_query_feature_ext(s.h, 5, tok.data(), static_cast<int>(tok.size()), &cv,
                                       &got, ud),
              QELSDK_OK);
    EXPECT_EQ(cv.cnt.total, 4u);
    EXPECT_EQ(got.extIP.cnt.grey_passed, 7u);
    EXPECT_EQ(std::string(ud, 3), "udx");
  }
}

TEST(Recalc, NeverRaisesARankAndResetsCounters) {
  StatHandle s(1, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  qel_table *t = nullptr;
  stat_value many = StatHandle::Value(12);  // weight a + base
  ASSERT_EQ(s.Incr(103, "high", &many), QELSDK_OK);
  ASSERT_EQ(s.Incr(103, "pinned", &many), QELSDK_OK);
  // The lock is held until the end of the test, because the item and value pointers below lead
  // straight into the table.
  ASSERT_EQ(qelsdk_lock_table(s.h, &t, 0), QELSDK_OK);
  PSTAT_HASHITEM high = shash_search(&t->stat_hash, "\x67high", 5);
  PSTAT_HASHITEM pinned = shash_search(&t->stat_hash, "\x67pinned", 7);
  ASSERT_NE(high, nullptr);
  ASSERT_NE(pinned, nullptr);
  const rindex_t high_rank = shash_get_item_range(&t->stat_hash, high);
  EXPECT_GT(high_rank, 0);
  shash_update(&t->stat_hash, pinned, 0);  // below its weight: must stay there
  // The weight is taken from the counters before they are reset.
  EXPECT_EQ(recalc_traffic_index_of_table(t, 0, 1), 2);
  // The 12 messages give this record a weight above 0, but a recalculation may only lower a rank.
  EXPECT_EQ(shash_get_item_range(&t->stat_hash, pinned), 0);
  EXPECT_EQ(shash_get_item_range(&t->stat_hash, high), high_rank);
  stat_value *hv = qelsdk_stat_record_value(high->pKey);
  EXPECT_EQ(hv->cnt.total, 0u);
  EXPECT_EQ(hv->seen.traffic, 0u);
  // The old indexes were 0, so the blend takes the counters unchanged: 12 messages for the
  // short-term index and, from a single Incr() call, 1 for the long-term traffic.
  EXPECT_EQ(hv->index_short.traffic, 12u);
  EXPECT_EQ(hv->index.traffic, 1u);
  // Without counts the second pass finds no record that carries counts,
  // decays the indexes and moves the high record down.
  EXPECT_EQ(recalc_traffic_index_of_table(t, 0, 1), 0);
  // This drop is the blend with a current value of 0: 288 / 34 = 8 in integer division.
  EXPECT_EQ(hv->index_short.traffic, 12u * 24 / 34);
  EXPECT_LT(shash_get_item_range(&t->stat_hash, high), high_rank);
  EXPECT_EQ(shash_get_item_range(&t->stat_hash, pinned), 0);
  // Short-term only: the long-term traffic survives.
  hv->cnt.total = 3;
  hv->seen.traffic = 4;
  // The 1 returned is the high record alone, which was just given counts by hand; pinned still has
  // none. With 1 as the second argument the pass clears the total but leaves seen untouched.
  EXPECT_EQ(recalc_traffic_index_of_table(t, 1, 1), 1);
  EXPECT_EQ(hv->seen.traffic, 4u);
  EXPECT_EQ(hv->cnt.total, 0u);
  ASSERT_EQ(qelsdk_unlock_table(s.h, 0), QELSDK_OK);
}

TEST(View, VisitsGlobalThenLocalTablesAndStops) {
  StatHandle s(2, 64, true);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  stat_value v = StatHandle::Value(1);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(s.Incr(103, Numbered("w", i), &v), QELSDK_OK);
  // Because the handle selects local features, this key goes to the local table. The query below
  // finds it through the ordinary call, without the caller naming a table.
  ASSERT_EQ(s.Incr(87, "a@b.example", &v), QELSDK_OK);  // a local feature
  EXPECT_EQ(shash_count(&s.h->local_table.tables[0].stat_hash), 1u);
  stat_value got{};
  EXPECT_EQ(qelsdk_query_feature(s.h, 87, "a@b.example", 11, &got, nullptr), QELSDK_OK);
  EXPECT_EQ(got.cnt.total, 1u);
  struct Seen {
    int words = 0, local = 0, last_type = 0;
  } seen;
  // The callback receives the feature number plus 4096, so words arrive as 4199 and all else
  // counts as local. Returning 0 continues the view.
  auto count = [](void *ctx, int type, const char *, int, stat_value *, stat_anyext *, void *) -> int {
    auto *s = static_cast<Seen *>(ctx);
    (type == 103 + 4096 ? s->words : s->local)++;
    s->last_type = type;
    return 0;
  };
  EXPECT_EQ(qelsdk_view_statistics(s.h, count, &seen), QELSDK_OK);
  EXPECT_EQ(seen.words, 50);
  EXPECT_EQ(seen.local, 1);
  EXPECT_EQ(seen.last_type, 87 + 4096);  // the local table comes last
  int calls = 0;
  auto stop = [](void *ctx, int, const char *, int, stat_value *, stat_anyext *, void *) -> int {
    // The third call returns 1 and ends the view. The count must then be exactly 3, which shows
    // that neither the rest of that table nor a later one is visited.
    return ++*static_cast<int *>(ctx) == 3 ? 1 : 0;
  };
  EXPECT_EQ(qelsdk_view_statistics(s.h, stop, &calls), QELSDK_FAIL);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(qelsdk_view_statistics(s.h, nullptr, nullptr), QELSDK_INVPARAM);
  // Tables are unlocked after a stopped view.
  qel_table *t = nullptr;
  EXPECT_EQ(qelsdk_trylock_table(s.h, &t, 0), QELSDK_OK);
  EXPECT_EQ(qelsdk_unlock_table(s.h, 0), QELSDK_OK);
}

TEST(Unranged, SettersCheckTheTableSize) {
  StatHandle s(1, 64);
  // The field counts records while the functions work in units of 1024, so 8 records read as 8 /
  // 1024 = 0.
  s.h->unranged = 8;
  EXPECT_EQ(qelsdk_get_unranged(s.h), 0u);
  // The limit is the 64 units the handle was given, with 64 itself allowed. A refused value must
  // leave the old setting in place.
  EXPECT_EQ(qelsdk_set_unranged(s.h, 65), QELSDK_INVPARAM);
  EXPECT_EQ(s.h->unranged, 8u);
  EXPECT_EQ(qelsdk_set_unranged(s.h, 64), QELSDK_OK);
  EXPECT_EQ(qelsdk_get_unranged(s.h), 64u);
  s.h->local_krecords = 2;
  EXPECT_EQ(qelsdk_set_local_unranged(s.h, 3), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_set_local_unranged(s.h, 2), QELSDK_OK);
  // The 2 units are stored as 2 * 1024 = 2048 records and read back as 2.
  EXPECT_EQ(s.h->local_unranged, 2048u);
  EXPECT_EQ(qelsdk_get_local_unranged(s.h), 2u);
}

TEST(SumProcessed, AddsScannersWithCarry) {
  StatHandle s(1, 0);
  EXPECT_EQ(qelsdk_get_sum_processed(nullptr), nullptr);
  std::vector<qel_scanner> pool(3);
  // The first scanner's 0 does not count as a minimum: the running value stays 0, takes 50 from
  // the second scanner and then drops to 20 with the third.
  const int min_tp[3] = {0, 50, 20};
  const int max_tp[3] = {10, 500, 80};
  for (int i = 0; i < 3; ++i) {
    sum_processed &p = pool[i].processed;
    p.msg_processed = 10 * (i + 1);
    p.msg_skipped = i;
    p.parts_processed = 3;
    p.parts_skipped = 1;
    // The sum 1 + 2 + 3 = 6 billion exceeds 32 bits, so it is right only if it is added up in a
    // 64-bit field.
    p.msgs_total = 1000000000LL * (i + 1);
    p.time_total.tv_sec = i;
    // Three times 600000 microseconds make 1800000, so one full second must be carried: 0 + 1 + 2
    // + 1 = 4 seconds and 800000 microseconds.
    p.time_total.tv_usec = 600000;
    p.min_throughput = min_tp[i];
    p.max_throughput = max_tp[i];
  }
  s.h->scanners = pool.data();
  s.h->scanners_count = 3;
  const sum_processed *got = qelsdk_get_sum_processed(s.h);
  // The result points into the handle, so the caller must not free it, and the next call
  // overwrites it.
  ASSERT_EQ(got, &s.h->summary);
  EXPECT_EQ(got->msg_processed, 60);
  EXPECT_EQ(got->msg_skipped, 3);
  EXPECT_EQ(got->parts_processed, 9);
  EXPECT_EQ(got->parts_skipped, 3);
  EXPECT_EQ(got->msgs_total, 6000000000LL);
  EXPECT_EQ(got->time_total.tv_sec, 4);  // 0 + 1 + 2 + 1.8 s
  EXPECT_EQ(got->time_total.tv_usec, 800000);
  EXPECT_EQ(got->max_throughput, 500);
  // The running minimum takes a scanner's value while it is 0.
  EXPECT_EQ(got->min_throughput, 20);
  // A second call starts from zero again.
  EXPECT_EQ(qelsdk_get_sum_processed(s.h)->msg_processed, 60);
  // The scanners belong to the vector, which is destroyed before s, so the handle must let go of
  // them first.
  s.h->scanners = nullptr;
  s.h->scanners_count = 0;
}

}  // namespace
