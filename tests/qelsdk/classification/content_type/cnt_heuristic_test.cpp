// Sorted mini table (against std::set on seeded random operations, plus the
// edges of a full table) and the phishing-link detector on token streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cnt_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

// Items follow the one-byte slot numbers in the block, so they carry no
// alignment: ints are moved with memcpy.
int Get(const void *p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Put(void *p, int v) { std::memcpy(p, &v, sizeof v); }

// The stored item comes first and the key second. Comparing instead of subtracting keeps the sign
// right for any pair of ints, since a difference could overflow.
int CmpInt(const void *item, const void *key) {
  const int a = Get(item), b = Get(key);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Reads the items by index from 0 upward, so the result shows the table's own order and can be
// compared directly with an ascending set.
std::vector<int> Contents(smt_t *t, smindex_t count) {
  std::vector<int> v;
  for (int i = 0; i < smt_get_used(t); ++i)
    v.push_back(Get(smt_get_at(t, static_cast<smindex_t>(i), count, sizeof(int))));
  return v;
}

// Insert, find and remove against std::set; a full table evicts its
// smallest item and refuses keys below every item.
TEST(SortedMiniTable, AgreesWithASet) {
  // A one-slot table is full after its first insert, so from then on each new larger key evicts;
  // 255 is the largest count that fits in one byte.
  for (const smindex_t count : {smindex_t{1}, smindex_t{7}, smindex_t{255}}) {
    smt_t *t = smt_init(count, sizeof(int));
    ASSERT_NE(t, nullptr);
    std::set<int> ref;
    // Seeding with the count makes each run repeat the same operations, so the step number in a
    // failure message can be reproduced.
    std::mt19937 gen(count);
    for (int step = 0; step < 4000; ++step) {
      const int key = static_cast<int>(gen() % 600);
      if (gen() % 4 == 0 && !ref.empty()) {
        int idx = -1;
        void *found = smt_find(t, count, sizeof(int), &CmpInt, &key, &idx);
        ASSERT_EQ(found != nullptr, ref.count(key) == 1);
        if (found != nullptr) {
          // Removal must hand back the same address that the search found, which ties the index
          // and the pointer to one item.
          ASSERT_EQ(smt_remove_at(t, static_cast<smindex_t>(idx), count, sizeof(int)), found);
          ref.erase(key);
        }
      } else {
        // The start value 99 differs from the -1 expected for a new key, so that check passes only
        // if the call wrote the position.
        int pos = 99;
        // The call finds or makes room but does not store the key. For a new key the caller must
        // write it into the returned slot before the next search, because later comparisons read
        // that slot.
        void *slot = smt_search_place(t, count, sizeof(int), &CmpInt, &key, &pos);
        // A key already present yields its existing slot and a real index; nothing is written, so
        // duplicates never grow the table.
        if (ref.count(key)) {
          ASSERT_NE(slot, nullptr);
          ASSERT_EQ(Get(slot), key);
          ASSERT_GE(pos, 0);
        } else if (ref.size() < count) {
          ASSERT_NE(slot, nullptr);
          ASSERT_EQ(pos, -1);
          Put(slot, key);
          ref.insert(key);
        } else if (key < *ref.begin()) {
          // For example, a full table whose smallest item is 10 answers key 5 with null, and the
          // content check below shows that nothing was evicted for it.
          ASSERT_EQ(slot, nullptr) << "a key below every item of a full table is refused";
        } else {
          ASSERT_NE(slot, nullptr);
          Put(slot, key);
          // Mirrors the eviction: with one slot holding 30, key 40 takes its place, so the set
          // drops 30 and gains 40.
          ref.erase(ref.begin());
          ref.insert(key);
        }
      }
      // Comparing the whole content after each step reports a lost item or a broken order at the
      // operation that caused it.
      ASSERT_EQ(Contents(t, count), std::vector<int>(ref.begin(), ref.end())) << "step " << step;
    }
    smt_clear(t, count);
    EXPECT_EQ(smt_get_used(t), 0);
    // On an empty table even index 0 is out of range, and both calls answer null.
    EXPECT_EQ(smt_remove_at(t, 0, count, sizeof(int)), nullptr);
    EXPECT_EQ(smt_get_at(t, 0, count, sizeof(int)), nullptr);
    smt_free(t);
  }
  EXPECT_EQ(smt_init(4, 0), nullptr);
}

// Value-initialization zeroes the remaining fields, so a token carries just the type and tag given
// here.
struct Attrs {
  QELSDK_URL_ATTRS a{};
  Attrs(int type, int tag) {
    a.type = type;
    a.tag = static_cast<QELSDK_TAG>(tag);
  }
};

constexpr int kHref = 1, kVisible = 0, kSrc = 2;

// The members are public because the case lambdas reach them through a plain Phishing pointer,
// which protected access would not allow from a derived test class.
class Phishing : public ::testing::Test {
 public:
  void TearDown() override { heuristic_free(h_); }
  // The length excludes the terminating zero. Leaving out attrs sends a token without attributes,
  // which the detector treats differently from one that has them.
  int Tok(int type, const char *text, const QELSDK_URL_ATTRS *attrs = nullptr) {
    return heuristic_analyze_token(h_, type, text, static_cast<int>(std::strlen(text)), attrs);
  }
  // A link: the target URL, its host, then the visible text.
  void Link(const char *href, const char *host, const char *visible, int host_type = THEDOMAIN) {
    const Attrs target(kHref, QELSDK_TAG_A), shown(kVisible, QELSDK_TAG_A);
    // The URL has to come directly before its host, since the host token gets its protocol from
    // the URL token preceding it.
    EXPECT_EQ(Tok(THEURL, href, &target.a), 0);
    EXPECT_EQ(Tok(host_type, host, &target.a), 0);
    if (visible != nullptr) Tok(THEANCHORURL, visible, &shown.a);
  }
  HCTX h_ = heuristic_init(128);
};

TEST_F(Phishing, Rules) {
  struct Case {
    const char *name;
    // A lambda without captures converts to this function pointer, so the fixture is passed in as
    // an argument.
    void (*feed)(Phishing *);
    int probability;
  } const cases[] = {
      {"no links", [](Phishing *) {}, 0},
      {"visible text names another host",
       [](Phishing *p) { p->Link("http://evil.example.net/x", "evil.example.net", "http://bank.example.com/"); }, 75},
      {"visible text repeats the target",
       [](Phishing *p) { p->Link("http://bank.example.com/", "bank.example.com", "http://bank.example.com/"); }, 0},
      {"same host, other protocol",
       [](Phishing *p) { p->Link("http://bank.example.com/", "bank.example.com", "https://bank.example.com/"); }, 75},
      {"obfuscated plus IP target",
       [](Phishing *p) {
         p->Link("http://evil.example.net/x", "evil.example.net", "http://bank.example.com/");
         // No visible text is sent, so this link adds the IP rule alone; both targets use http,
         // which leaves the protocol rule at zero and the sum at 85.
         p->Link("http://192.0.2.7/x", "192.0.2.7", nullptr, THEIPDOMAIN);
       },
       85},
      {"obfuscated, IP target, http and https",
       [](Phishing *p) {
         p->Link("http://evil.example.net/x", "evil.example.net", "http://bank.example.com/");
         p->Link("http://192.0.2.7/x", "192.0.2.7", nullptr, THEIPDOMAIN);
         p->Link("https://secure.example.org/", "secure.example.org", nullptr);
       },
       95},
      // One host with both protocols is stored once with both bits: that
      // alone is no mix, with another web host it is.
      {"one host, both protocols",
       [](Phishing *p) {
         p->Link("http://a.example.org/", "a.example.org", nullptr);
         p->Link("https://a.example.org/", "a.example.org", nullptr);
       },
       0},
      {"both-protocol host and an http host",
       [](Phishing *p) {
         p->Link("http://a.example.org/", "a.example.org", nullptr);
         p->Link("https://a.example.org/", "a.example.org", nullptr);
         p->Link("http://b.example.org/", "b.example.org", nullptr);
       },
       75},
      // Hosts of image sources count for the protocol mix; a host after a
      // non-URL token does not.
      {"image source over https",
       [](Phishing *p) {
         const Attrs img(kSrc, QELSDK_TAG_IMG);
         p->Link("http://a.example.org/", "a.example.org", nullptr);
         p->Tok(THEURL, "https://img.example.org/p.png", &img.a);
         p->Tok(THEDOMAIN, "img.example.org", &img.a);
       },
       75},
      {"host without a URL before it",
       [](Phishing *p) {
         p->Link("http://a.example.org/", "a.example.org", nullptr);
         p->Tok(THELatinBasic, "word");
         p->Tok(THEDOMAIN, "b.example.org");
       },
       0},
      // A URL token without attributes only moves the previous token.
      {"URL without attributes",
       [](Phishing *p) {
         p->Tok(THEURL, "https://x.example.org/");
         p->Tok(THEDOMAIN, "x.example.org");
       },
       0},
  };
  for (const Case &c : cases) {
    // Without this, hosts and link counts from the previous case would add to the next verdict.
    heuristic_clear(h_);
    c.feed(this);
    EXPECT_EQ(heuristic_verdict(h_), c.probability) << c.name;
  }
}

TEST_F(Phishing, TableLimits) {
  // The default table of 128 hosts is replaced by one with two slots, which two inserts fill;
  // TearDown frees the new handle.
  heuristic_free(h_);
  h_ = heuristic_init(2);
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(heuristic_add_domain_proto(h_, "m.example.org", CNT_URL_PROTO_HTTP), 0);
  EXPECT_EQ(heuristic_add_domain_proto(h_, "n.example.org", CNT_URL_PROTO_HTTP), 0);
  // Sorting before both hosts of the full table: refused, table unchanged;
  // the token call reports 2.
  const Attrs target(kHref, QELSDK_TAG_A);
  EXPECT_EQ(Tok(THEURL, "https://a.example.org/", &target.a), 0);
  EXPECT_EQ(Tok(THEDOMAIN, "a.example.org", &target.a), 2);
  EXPECT_EQ(heuristic_calc_domain_proto_rule(h_), 0);  // still two http hosts
  // Sorting after both: the smallest is evicted.
  EXPECT_EQ(Tok(THEURL, "https://z.example.org/", &target.a), 0);
  EXPECT_EQ(Tok(THEDOMAIN, "z.example.org", &target.a), 0);
  // The table now holds n.example.org with http and z.example.org with https, so the mix rule
  // matches.
  EXPECT_EQ(heuristic_calc_domain_proto_rule(h_), 1);
  // A host longer than 256 characters cannot be stored.
  const std::string longhost(257, 'h');
  EXPECT_EQ(Tok(THEURL, ("http://" + longhost).c_str(), &target.a), 0);
  EXPECT_EQ(Tok(THEDOMAIN, longhost.c_str(), &target.a), 2);
  // 256 characters is the longest host accepted. This one sorts after z.example.org, so the full
  // table takes it by evicting its smallest host.
  EXPECT_EQ(heuristic_add_domain_proto(h_, std::string(256, 'z').c_str(), CNT_URL_PROTO_HTTP), 0);
  EXPECT_EQ(heuristic_add_domain_proto(nullptr, "a", CNT_URL_PROTO_HTTP), 1);
  EXPECT_EQ(heuristic_init(0), nullptr);
  // The detector refuses 255 hosts although the mini table itself accepts that count.
  EXPECT_EQ(heuristic_init(255), nullptr);
  // A very long link target is kept to 1023 characters and still compared.
  heuristic_clear(h_);
  // The URL has 24 + 3000 characters; cutting it to 1023 removes only part of the path, so
  // protocol and host still match the visible text.
  const std::string longurl = "http://evil.example.net/" + std::string(3000, 'p');
  const Attrs shown(kVisible, QELSDK_TAG_A);
  EXPECT_EQ(Tok(THEURL, longurl.c_str(), &target.a), 0);
  EXPECT_EQ(Tok(THEANCHORURL, "http://evil.example.net/", &shown.a), 0);
  EXPECT_EQ(heuristic_link_obfuscated_count(h_), 0);
}

TEST(PhishingHelpers, ProtocolsAndHosts) {
  struct Case {
    const char *url;
    URL_PROTO proto;
    const char *host;
  } const cases[] = {
      {"http://www.example.com/a/b", CNT_URL_PROTO_HTTP, "www.example.com"},
      {"https://secure.example.com", CNT_URL_PROTO_HTTPS, "secure.example.com"},
      {"ftp://files.example.com/x", CNT_URL_PROTO_FTP, "files.example.com"},
      {"ftps://files.example.com/x", CNT_URL_PROTO_FTPS, "files.example.com"},
      {"HTTP://www.example.com/", CNT_URL_PROTO_UNKNOWN, "www.example.com"},
      {"http://a.b", CNT_URL_PROTO_HTTP, "a.b"},
      {"http://a", CNT_URL_PROTO_UNKNOWN, "a"},  // 8 characters
      {"www.example.com/path", CNT_URL_PROTO_UNKNOWN, "www.example.com"},
      {"httpx-not-a-scheme.example", CNT_URL_PROTO_HTTP, "httpx-not-a-scheme.example"},
      {"http://host:8080/p", CNT_URL_PROTO_HTTP, "host:8080"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(heuristic_get_url_proto(c.url), c.proto) << c.url;
    // Room for a host of 256 characters and its terminator.
    char buf[257] = {};
    char *p = buf;
    // No row expects TFTP, so the check below proves that the parser sets the protocol even when
    // it is unknown.
    URL_PROTO proto = CNT_URL_PROTO_TFTP;
    ASSERT_EQ(heuristic_parse_url(c.url, &proto, &p), 0);
    EXPECT_EQ(proto, c.proto) << c.url;
    EXPECT_STREQ(buf, c.host) << c.url;
  }
  EXPECT_EQ(heuristic_get_url_proto(nullptr), CNT_URL_PROTO_UNKNOWN);
  char buf[257];
  char *p = buf;
  URL_PROTO proto;
  EXPECT_EQ(heuristic_parse_url(nullptr, &proto, &p), 1);
  EXPECT_EQ(heuristic_parse_url("http://x/", nullptr, &p), 1);
  EXPECT_EQ(heuristic_parse_url("http://x/", &proto, nullptr), 1);
  EXPECT_EQ(heuristic_calc_link_obfuscated_rule(nullptr, "http://a.example/", "http://a.example/"), 0);
  EXPECT_EQ(heuristic_calc_link_obfuscated_rule(nullptr, "http://a.example/", "http://b.example/"), 1);
  // Without a target there is nothing to compare, so the rule does not match.
  EXPECT_EQ(heuristic_calc_link_obfuscated_rule(nullptr, nullptr, "http://b.example/"), 0);
  domain_info x{}, y{};
  std::strcpy(x.domain, "a.example");
  std::strcpy(y.domain, "b.example");
  EXPECT_LT(smt_cmp_domains(&x, &y), 0);
  EXPECT_GT(smt_cmp_domains(&y, &x), 0);
}

}  // namespace
