// The answer cacher through the cache front: supersede rules, negative
// caching, TTL bounds, expired answers, the extended CNAME search with
// loop repair, refused input and debug reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_cache_test_util.h"

namespace {

using namespace dns_cache_test;

// Passes a plain int with its own size, the size the cacher expects for an option value, and
// returns the cacher's status.
int SetOpt(dns_cache* c, int opt, int v) { return dns_cacher_setopt(dns_cache_cacher(c), opt, &v, sizeof v); }

// Gives a name in wire form as hex, to match the data part that Records prints for CNAME and MX
// records.
std::string Hexname(const std::string& n) { return orlinde_test::Hex(Dn(n)); }

TEST(DnsCacher, SupersedeRules) {
  Cache c(dns_cache_init(1 << 20));
  ASSERT_TRUE(c);
  // Negative caching has to be on, or the NXDOMAIN put further down would not be stored.
  ASSERT_EQ(SetOpt(c.get(), DNS_CROPT_FLAGS, DNS_CR_NCACHE), 0);
  // An A answer removes the name's CNAME.
  ASSERT_EQ(Put(c.get(), "n.example", DNS_T_CNAME, {Dn("t.example")}), 0);
  ASSERT_EQ(Put(c.get(), "n.example", DNS_T_A, {A(1, 2, 3, 4)}), 0);
  EXPECT_EQ(Get(c.get(), "n.example", DNS_T_CNAME).result, 0);
  EXPECT_EQ(Get(c.get(), "N.EXAMPLE", DNS_T_A).result, 1) << "keys ignore letter case";
  // A CNAME removes every other type of the name.
  ASSERT_EQ(Put(c.get(), "n.example", DNS_T_MX, {std::string("\0\5", 2) + Dn("mx.example")}), 0);
  ASSERT_EQ(Put(c.get(), "n.example", DNS_T_CNAME, {Dn("t.example")}), 0);
  EXPECT_EQ(Get(c.get(), "n.example", DNS_T_A).result, 0);
  EXPECT_EQ(Get(c.get(), "n.example", DNS_T_MX).result, 0);
  EXPECT_EQ(Get(c.get(), "n.example", DNS_T_CNAME).result, 1);
  // An NXDOMAIN under ANY removes everything of the name.
  ASSERT_EQ(Put(c.get(), "m.example", DNS_T_A, {A(1, 1, 1, 1)}), 0);
  ASSERT_EQ(Put(c.get(), "m.example", DNS_T_TXT, {"\3abc"}), 0);
  // Stored under ANY because the name as a whole does not exist. The same rcode under a single
  // type is refused, as RefusedAnswersStoreNothing shows.
  Cdata nx = Answer("m.example", DNS_T_ANY, {}, 60, DNS_R_NXDOMAIN, "example");
  ASSERT_EQ(dns_cacher_put(dns_cache_cacher(c.get()), nx.get(), kNow), 0);
  EXPECT_EQ(Get(c.get(), "m.example", DNS_T_A).result, 0);
  EXPECT_EQ(Get(c.get(), "m.example", DNS_T_TXT).result, 0);
  // The plain look-ups above match the exact type and miss. The extended search also considers the
  // ANY entry, so it returns the NXDOMAIN as one answer.
  const Lookup l = Get(c.get(), "m.example", DNS_T_A, DNS_CD_XSEARCH);
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(l.numan, 1u);
  // A positive answer removes the stale NXDOMAIN.
  ASSERT_EQ(Put(c.get(), "m.example", DNS_T_A, {A(2, 2, 2, 2)}), 0);
  EXPECT_EQ(Get(c.get(), "m.example", DNS_T_ANY).result, 0);
  // An explicit delete with the wildcard type removes every type.
  ASSERT_EQ(Put(c.get(), "m.example", DNS_T_TXT, {"\3abc"}), 0);
  Cdata del = Answer("m.example", 0xFFFF, {});
  // 0xFFFF compares equal to every type, so one call removes the A and the TXT answer, and the
  // return value counts them.
  EXPECT_EQ(dns_cacher_delete(dns_cache_cacher(c.get()), del.get(), kNow), 2);
  EXPECT_EQ(dns_cache_verify(c.get()), 0);
}

TEST(DnsCacher, NegativeCachingTtlBoundsAndOptions) {
  Cache c(dns_cache_init(1 << 16));
  ASSERT_TRUE(c);
  dns_cacher* cr = dns_cache_cacher(c.get());
  // The motion counter shows whether the store was changed. It is needed because both negative
  // puts return 0 even though nothing is stored.
  const uint64_t before = dns_cache_motion(c.get());
  Cdata nx = Answer("gone.example", DNS_T_ANY, {}, 60, DNS_R_NXDOMAIN, "example");
  EXPECT_EQ(dns_cacher_put(cr, nx.get(), kNow), 0);
  Cdata nodata = Answer("x.example", DNS_T_MX, {}, 60, 0, "example");
  EXPECT_EQ(dns_cacher_put(cr, nodata.get(), kNow), 0);
  EXPECT_EQ(dns_cache_motion(c.get()), before) << "negative answers stay out without DNS_CR_NCACHE";

  // No TTL: the default 3600; a maximum of 60 caps 300.
  Cdata nottl = Answer("d.example", DNS_T_A, {A(9, 9, 9, 9)}, 0x7FFFFFFF);
  ASSERT_EQ(dns_cacher_put(cr, nottl.get(), kNow), 0);
  EXPECT_EQ(dns_cdata_ttl(nottl.get()), 3600);
  EXPECT_EQ(Get(c.get(), "d.example", DNS_T_A).records,
            std::vector<std::string>{"d.example 1 3600 09090909"});
  // The new maximum applies to later puts, and the table below relies on it: a minimum of 61 or a
  // default of 100 is refused because it exceeds 60.
  ASSERT_EQ(SetOpt(c.get(), DNS_CROPT_MAXTTL, 60), 0);
  ASSERT_EQ(Put(c.get(), "e.example", DNS_T_A, {A(1, 1, 1, 1)}, 300), 0);
  EXPECT_EQ(Get(c.get(), "e.example", DNS_T_A).records, std::vector<std::string>{"e.example 1 60 01010101"});

  struct {
    const char* name;
    int opt, val;
    unsigned vsiz;
    int want;
  } opts[] = {
      {"min above max", DNS_CROPT_MINTTL, 61, 4, DNS_E_BADQUERY},
      {"max below min", DNS_CROPT_MAXTTL, -1, 4, DNS_E_BADQUERY},
      {"default above max", DNS_CROPT_DEFTTL, 100, 4, DNS_E_BADQUERY},
      {"size 8", DNS_CROPT_MINTTL, 1, 8, DNS_E_INVAL},
      {"unknown", 9, 1, 4, DNS_E_INVAL},
      {"min 10", DNS_CROPT_MINTTL, 10, 4, 0},
  };
  for (const auto& o : opts) {
    // The value is widened to eight bytes so that the case with size 8 still points at a variable
    // that large.
    int64_t v = o.val;
    EXPECT_EQ(dns_cacher_setopt(cr, o.opt, &v, o.vsiz), o.want) << o.name;
  }
  int v = 0;
  // The maximum is still 60 and the minimum is the 10 of the last case, so the refused settings
  // changed nothing.
  EXPECT_EQ(dns_cacher_getopt(cr, DNS_CROPT_MAXTTL, &v, 4), 0);
  EXPECT_EQ(v, 60);
  EXPECT_EQ(dns_cacher_getopt(cr, DNS_CROPT_MINTTL, &v, 4), 0);
  EXPECT_EQ(v, 10);

  // Expired answers: only to callers that may have them.
  ASSERT_EQ(Put(c.get(), "old.example", DNS_T_A, {A(5, 5, 5, 5)}, 10), 0);
  EXPECT_EQ(Get(c.get(), "old.example", DNS_T_A, 0, kNow + 100).result, 0);
  // DNS_CD_EXPIRED in the query is not enough by itself; the cacher must also have DNS_CR_EXPIRED
  // set. DNS_CD_FORCE_EXPIRED works without that option.
  EXPECT_EQ(Get(c.get(), "old.example", DNS_T_A, DNS_CD_EXPIRED, kNow + 100).result, 0);
  EXPECT_EQ(Get(c.get(), "old.example", DNS_T_A, DNS_CD_FORCE_EXPIRED, kNow + 100).result, 1);
  ASSERT_EQ(SetOpt(c.get(), DNS_CROPT_FLAGS, DNS_CR_EXPIRED), 0);
  // The TTL is reported as what remains, 10 - 100 = -90, so a caller can see how stale the answer
  // is.
  EXPECT_EQ(Get(c.get(), "old.example", DNS_T_A, DNS_CD_EXPIRED, kNow + 100).records,
            std::vector<std::string>{"old.example 1 -90 05050505"});
}

TEST(DnsCacher, RefusedAnswersStoreNothing) {
  Cache c(dns_cache_init(1 << 16));
  ASSERT_TRUE(c);
  dns_cacher* cr = dns_cache_cacher(c.get());
  // With negative caching on, a negative case is refused for its form. With it off, a well-formed
  // one would be dropped quietly with a return of 0.
  ASSERT_EQ(SetOpt(c.get(), DNS_CROPT_FLAGS, DNS_CR_NCACHE), 0);
  const uint64_t before = dns_cache_motion(c.get());
  struct Case {
    const char* name;
    Cdata cd;
    int want;
  } cases[] = {
      {"two CNAMEs", Answer("c.example", DNS_T_CNAME, {Dn("a.example"), Dn("b.example")}), DNS_E_PROTOCOL},
      {"OPT", Answer("c.example", DNS_T_OPT, {}), DNS_E_PROTOCOL},
      {"AXFR", Answer("c.example", DNS_T_AXFR, {}), DNS_E_PROTOCOL},
      {"NXDOMAIN under A", Answer("c.example", DNS_T_A, {}, 60, DNS_R_NXDOMAIN, "example"), DNS_E_PROTOCOL},
      {"wildcard type", Answer("c.example", 0xFFFF, {}), DNS_E_INVAL},
      {"type 0", Answer("c.example", DNS_T_INVALID, {}), DNS_E_INVAL},
  };
  // The loop takes references because a Case owns its record through a unique_ptr and cannot be
  // copied.
  for (Case& k : cases) EXPECT_EQ(dns_cacher_put(cr, k.cd.get(), kNow), k.want) << k.name;
  // Raw stored bytes that do not hold what their header says.
  Cdata raw(dns_cdata_init(0));
  // A key is the type in two bytes followed by the name in wire form. Setting key and data
  // directly bypasses the record-by-record building in Answer.
  const std::string key = dns_test::U16(DNS_T_NS) + Dn("r.example");
  // The lengths are spelled out because the data begins with zero bytes; built from the bare
  // literals, the strings would be empty.
  for (const std::string& data : {std::string("\0\0\1", 3), std::string("\0\0\1\3abc", 7),
                                  std::string("\0\0\1\xc0\x01", 5), std::string("\0\0\0\1", 4)}) {
    ASSERT_EQ(dns_cdata_setkey(raw.get(), key.data(), static_cast<unsigned>(key.size())), 0);
    ASSERT_EQ(dns_cdata_setdata(raw.get(), data.data(), static_cast<unsigned>(data.size()), 60), 0);
    EXPECT_EQ(dns_cacher_put(cr, raw.get(), kNow), DNS_E_PROTOCOL) << orlinde_test::Hex(data);
  }
  EXPECT_EQ(dns_cache_motion(c.get()), before);
  Cdata fq = Answer("c.example", DNS_T_A, {A(1, 2, 3, 4)});
  ASSERT_EQ(dns_cacher_put(cr, fq.get(), kNow), 0);
  // The stored answer's record is reused as a query. Once the search has filled it, putting it
  // back must fail.
  dns_cdata_setflags(fq.get(), DNS_CD_XSEARCH);
  ASSERT_EQ(dns_cacher_get(cr, fq.get(), kNow), 1);
  EXPECT_EQ(dns_cacher_put(cr, fq.get(), kNow), DNS_E_INVAL) << "a search result is not an answer";
}

TEST(DnsCacher, ExtendedSearch) {
  Cache c(dns_cache_init(1 << 20));
  ASSERT_TRUE(c);
  ASSERT_EQ(Put(c.get(), "a.example", DNS_T_CNAME, {Dn("b.example")}, 100), 0);
  ASSERT_EQ(Put(c.get(), "b.example", DNS_T_CNAME, {Dn("c.example")}, 50), 0);
  ASSERT_EQ(Put(c.get(), "c.example", DNS_T_A, {A(10, 0, 0, 1), A(10, 0, 0, 2)}, 200), 0);
  Lookup l = Get(c.get(), "a.example", DNS_T_A, DNS_CD_XSEARCH);
  // Two aliases and the address answer make 3. The answer holds two addresses, so four records
  // come back, each with the TTL of its own entry.
  EXPECT_EQ(l.result, 3);
  EXPECT_EQ(l.nalias, 2u);
  EXPECT_EQ(l.numan, 1u);
  EXPECT_EQ(l.records, (std::vector<std::string>{"a.example 5 100 " + Hexname("b.example"),
                                                 "b.example 5 50 " + Hexname("c.example"),
                                                 "c.example 1 200 0a000001", "c.example 1 200 0a000002"}));
  // A chain whose end is not cached: aliases only.
  ASSERT_EQ(Put(c.get(), "p.example", DNS_T_CNAME, {Dn("q.example")}), 0);
  l = Get(c.get(), "p.example", DNS_T_MX, DNS_CD_XSEARCH);
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(l.numan, 0u);

  // ANY gathers the cached types of its list (not AAAA).
  ASSERT_EQ(Put(c.get(), "any.example", DNS_T_MX, {std::string("\0\1", 2) + Dn("any.example")}), 0);
  ASSERT_EQ(Put(c.get(), "any.example", DNS_T_A, {A(7, 7, 7, 7)}), 0);
  ASSERT_EQ(Put(c.get(), "any.example", DNS_T_AAAA, {std::string(16, '\x66')}), 0);
  l = Get(c.get(), "any.example", DNS_T_ANY, DNS_CD_XSEARCH);
  // Three types are stored but only MX and A come back, so a result for ANY is not proof that the
  // name has no other cached types.
  EXPECT_EQ(l.result, 2);
  EXPECT_EQ(l.numan, 2u);
  EXPECT_EQ(l.records, (std::vector<std::string>{"any.example 15 300 0001" + Hexname("any.example"),
                                                 "any.example 1 300 07070707"}));

  // Loops are cut out of the cache and the result.
  ASSERT_EQ(Put(c.get(), "l1.example", DNS_T_CNAME, {Dn("l2.example")}), 0);
  // The target is written with a capital L, so the loop is found only if names are compared
  // without regard to case.
  ASSERT_EQ(Put(c.get(), "l2.example", DNS_T_CNAME, {Dn("L1.example")}), 0);
  EXPECT_EQ(Get(c.get(), "l1.example", DNS_T_A, DNS_CD_XSEARCH).result, 0);
  EXPECT_EQ(Get(c.get(), "l1.example", DNS_T_CNAME).result, 0);
  EXPECT_EQ(Get(c.get(), "l2.example", DNS_T_CNAME).result, 0);
  ASSERT_EQ(Put(c.get(), "x.example", DNS_T_CNAME, {Dn("l1.example")}), 0);
  // The search above removed both links, so they are stored again. This time x.example leads into
  // the loop without being part of it, and its alias alone is kept.
  ASSERT_EQ(Put(c.get(), "l1.example", DNS_T_CNAME, {Dn("l2.example")}), 0);
  ASSERT_EQ(Put(c.get(), "l2.example", DNS_T_CNAME, {Dn("l1.example")}), 0);
  l = Get(c.get(), "x.example", DNS_T_A, DNS_CD_XSEARCH);
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(l.records, std::vector<std::string>{"x.example 5 300 " + Hexname("l1.example")});

  // 16 cached aliases: beyond the default limit.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(Put(c.get(), "h" + std::to_string(i) + ".example", DNS_T_CNAME,
                  {Dn("h" + std::to_string(i + 1) + ".example")}),
              0);
  // From h0 there are 16 aliases and the whole result is dropped rather than cut short. From h1
  // there are 15 and all are returned, which also shows that the failed search did not remove the
  // chain.
  EXPECT_EQ(Get(c.get(), "h0.example", DNS_T_A, DNS_CD_XSEARCH).result, 0);
  EXPECT_EQ(Get(c.get(), "h1.example", DNS_T_A, DNS_CD_XSEARCH).result, 15);

  // A cached no-data answer with its SOA.
  ASSERT_EQ(SetOpt(c.get(), DNS_CROPT_FLAGS, DNS_CR_NCACHE), 0);
  Cdata nodata = Answer("c.example", DNS_T_TXT, {}, 40, 0, "example");
  ASSERT_EQ(dns_cacher_put(dns_cache_cacher(c.get()), nodata.get(), kNow), 0);
  // The query is built by hand because Get frees its record on return, and the SOA has to be read
  // from that record.
  Cdata q(dns_cdata_init(0));
  const std::string dn = Dn("a.example");
  ASSERT_EQ(dns_cdata_setdn(q.get(), Bytes(dn)), 0);
  dns_cdata_settyp(q.get(), DNS_T_TXT);
  dns_cdata_setflags(q.get(), DNS_CD_XSEARCH);
  // The two aliases to c.example plus its no-data answer make 3. Only the aliases yield records,
  // so Records finds two.
  EXPECT_EQ(dns_cacher_get(dns_cache_cacher(c.get()), q.get(), kNow), 3);
  dnsc_t buf[512];
  dns_rr soa{};
  soa.dnsrr_dptr = buf;
  soa.dnsrr_dsz = sizeof buf;
  EXPECT_EQ(dns_cdata_getsoa(q.get(), &soa), 1);
  EXPECT_EQ(orlinde_test::Hex(soa.dnsrr_dn, dns_dnlen(soa.dnsrr_dn)), Hexname("example"));
  EXPECT_EQ(Records(q.get()).size(), 2u) << "the two aliases";
}

// Collects the reported event codes and, when a put succeeds, tries to change the caller's record
// from inside the callback. The test reads the outcome from the fields afterwards.
struct Events {
  std::vector<int> codes;
  int perm_setdn = 0;
  int typ_after = 0;
  static void Fn(dns_cacher*, int event, dns_dcache* rec, void* ctx) {
    auto* e = static_cast<Events*>(ctx);
    e->codes.push_back(event);
    if (event == DNS_D_CH_PUTOK) {
      const int typ = dns_cdata_typ(rec->dnsd_cdata);
      dns_cdata_settyp(rec->dnsd_cdata, DNS_T_MX);
      // Despite its name, typ_after is a flag: 1 when the type stayed as it was. The check says
      // something only for a record that is not MX already, and the test puts an A answer.
      e->typ_after = dns_cdata_typ(rec->dnsd_cdata) == typ;
      e->perm_setdn = dns_cdata_setdn(rec->dnsd_cdata, nullptr);
    }
  }
};

TEST(DnsCacher, DebugReportsAndWashOut) {
  Cache c(dns_cache_init(300));
  ASSERT_TRUE(c);
  Events ev;
  dns_cacher_set_dbgfn(dns_cache_cacher(c.get()), Events::Fn, &ev);
  ASSERT_EQ(Put(c.get(), "w.example", DNS_T_A, {A(1, 2, 3, 4)}), 0);
  // Before storing, the put tries to delete the entries the new answer would supersede. In an
  // empty cache three such deletions find nothing, and then the put succeeds.
  EXPECT_EQ(ev.codes, (std::vector<int>{DNS_D_CH_DELNX, DNS_D_CH_DELNX, DNS_D_CH_DELNX, DNS_D_CH_PUTOK}));
  EXPECT_EQ(ev.perm_setdn, DNS_E_PERM) << "the caller's record is read-only during a report";
  EXPECT_EQ(ev.typ_after, 1);
  ev.codes.clear();
  EXPECT_EQ(Get(c.get(), "w.example", DNS_T_A).result, 1);
  EXPECT_EQ(Get(c.get(), "v.example", DNS_T_A).result, 0);
  EXPECT_EQ(ev.codes, (std::vector<int>{DNS_D_CH_GETOK, DNS_D_CH_GETNX}));
  ev.codes.clear();
  // A 300-byte cache washes the first answer out for a large one.
  ASSERT_EQ(Put(c.get(), "big.example", DNS_T_TXT, {std::string(1, '\xf0') + std::string(240, 't')}), 0);
  EXPECT_NE(std::find(ev.codes.begin(), ev.codes.end(), DNS_D_CH_WASHOUT), ev.codes.end());
  // Larger than the whole cache: refused by the store.
  EXPECT_EQ(Put(c.get(), "huge.example", DNS_T_TXT, {std::string(1, '\xff') + std::string(255, 'u')}),
            DNS_E_NOBUFS);
  EXPECT_EQ(ev.codes.back(), DNS_D_CH_PUTFAIL);
}

TEST(DnsCacher, KeyHashAndComparison) {
  const std::string k1 = dns_test::U16(1) + Dn("WWW.Example.COM"), k2 = dns_test::U16(1) + Dn("www.example.com");
  const std::string k3 = dns_test::U16(28) + Dn("www.example.com"), kw = dns_test::U16(0xFFFF) + Dn("www.example.com");
  auto h = [](const std::string& k) { return dns_cacher_hash64(k.data(), static_cast<uint16_t>(k.size())); };
  auto cmp = [](const std::string& a, const std::string& b) {
    return dns_cacher_kcmp(a.data(), static_cast<uint16_t>(a.size()), b.data(), static_cast<uint16_t>(b.size()));
  };
  EXPECT_EQ(h(k1), h(k2));
  EXPECT_EQ(h(k1), h(k3)) << "the type does not enter the hash";
  // Skipping the two type bytes of an already lowered key leaves the bytes that the key hash
  // covers, so the plain hash must agree.
  EXPECT_EQ(h(k2), dns_cstorage_murmur(k2.data() + 2, static_cast<unsigned>(k2.size() - 2)));
  EXPECT_EQ(cmp(k1, k2), 0);
  EXPECT_LT(cmp(k2, k3), 0);
  // The wildcard type equals any other, and because the type stays out of the hash, a delete under
  // 0xFFFF reaches every type of the name.
  EXPECT_EQ(cmp(kw, k3), 0);
  EXPECT_GT(cmp(k1, "ab"), 0) << "a present key sorts after a missing one";
  char hk[64];
  EXPECT_EQ(dns_cacher_hkey(k1.data(), static_cast<unsigned>(k1.size()), hk, sizeof hk), 17);
  EXPECT_EQ(std::string(hk, 17), k2.substr(2));
}

// The key hash folds ASCII upper case only: for names holding every byte
// value at every position of an eight-byte block and in the tail, it equals
// the plain hash of the same bytes lowered one by one.
TEST(DnsCacher, KeyHashFoldsExactlyAsciiUpperCase) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (size_t shift = 0; shift < 8; ++shift) {
    // 7 bytes are a tail alone, 8 one full block, 63 seven blocks and a tail of 7, and 250
    // thirty-one blocks and a tail of 2.
    for (size_t len : {size_t{7}, size_t{8}, size_t{63}, size_t{250}}) {
      SCOPED_TRACE("shift " + std::to_string(shift) + ", " + std::to_string(len) + " bytes");
      // 33 is one more than four blocks, so each shift moves every byte value on by one place in
      // its block. The table is doubled because the longest slice ends at 7 * 33 + 250 = 481,
      // beyond 256.
      std::string name = (all + all).substr(shift * 33, len);
      std::string lowered = name;
      // Lowering is done by hand for A to Z only, so the neighbours @ and [ and all bytes from
      // 0x80 up must enter the hash unchanged.
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      const std::string key = dns_test::U16(1) + name;
      EXPECT_EQ(dns_cacher_hash64(key.data(), static_cast<uint16_t>(key.size())),
                dns_cstorage_murmur(lowered.data(), static_cast<unsigned>(lowered.size())));
    }
  }
}

}  // namespace
