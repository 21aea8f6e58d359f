// Cache dump files: the byte layout, section links, round trips between
// caches, times to live across a restart, supersede rules on loading, and
// malformed or cut files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dns_cache_test_util.h"

namespace {

using namespace dns_cache_test;
using orlinde_test::Hex;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Tests that write caches to dump files and read them back, comparing both the raw bytes and the
// cache contents. Save makes one write pass over a list of caches into a truncated file, and a
// Loader opens the result at a chosen clock time. The tests then step to a section before they
// load it into a cache or open a view on it. Contents flattens a store into a list, so that
// source, view and loaded copy can be compared record by record. Section and Record build files by
// hand for the damaged cases.
struct Fd {
  int fd;
  explicit Fd(const std::string& path, int flags = O_RDWR | O_CREAT | O_TRUNC) : fd(open(path.c_str(), flags, 0644)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Returns -1000 when the dump cannot be started, otherwise the first save error, otherwise the
// result of the finish call. A failed section stops the loop, but the finish call still runs,
// while out holds the descriptor open.
int Save(const std::string& path, const std::vector<std::pair<dns_cache*, std::string>>& caches, dns_time now = kNow) {
  Fd out(path);
  dns_cdump* d = dns_cdump_save_init(out.fd, now);
  if (d == nullptr) return -1000;
  int r = 0;
  for (const auto& [cache, udata] : caches) {
    r = dns_cdump_save_cache(d, cache, udata.data(), static_cast<uint32_t>(udata.size()));
    if (r != 0) break;
  }
  const int f = dns_cdump_save_finish(d);
  return r != 0 ? r : f;
}

// The member order matters: in is built first, so its descriptor exists when d is initialised from
// it. The destructor body runs before the members are destroyed, so the load is finished before
// the file closes. A refused file leaves d null, which the tests check before using it.
struct Loader {
  Fd in;
  dns_cdump* d;
  Loader(const std::string& path, dns_time now) : in(path, O_RDONLY), d(dns_cdump_load_init(in.fd, now)) {}
  ~Loader() {
    if (d != nullptr) dns_cdump_load_finish(d);
  }
};

// Every record of a store as key hex -> (data hex, ttl), in iteration order.
std::vector<std::tuple<std::string, std::string, int>> Contents(dns_cache* c, dns_time now) {
  std::vector<std::tuple<std::string, std::string, int>> out;
  dns_cstorage* st = dns_cache_storage(c);
  dns_cstorage_iter it;
  // A result of 1 means the iterator stands on a record. The end of the store and an error both
  // stop the loop, so an error shows up as a list that is too short.
  for (int r = dns_cstorage_iter_init(&it, st, now); r == 1; r = dns_cstorage_iter_next(&it, st)) {
    const void *k = nullptr, *v = nullptr;
    uint16_t kl = 0;
    uint32_t vl = 0;
    int ttl = 0;
    EXPECT_EQ(dns_cstorage_iter_get(&it, st, &k, &kl, &v, &vl, &ttl), 0);
    out.emplace_back(Hex(k, kl), Hex(v, vl), ttl);
  }
  return out;
}

// Puts the high 32 bits first, so U64(28) is U32(0) followed by U32(28).
std::string U64(uint64_t v) { return dns_test::U32(static_cast<uint32_t>(v >> 32)) + dns_test::U32(static_cast<uint32_t>(v)); }

TEST(DnsCdump, EmptyCacheAndNoSectionsByteExact) {
  TempDir dir("dns_cdump");
  const std::string path = dir.file("dump");
  Cache c(dns_cache_init(4096));
  ASSERT_EQ(Save(path, {{c.get(), "UD"}}), 0);
  // The 28-byte header holds signature, version, section count, then the offsets of the last and
  // the first section, both 28 here. The section header takes 32 bytes: previous and next offsets,
  // a 4-byte zero, the record count and the user data length. The two bytes "UD" and a zero key
  // length, which ends the records, bring the file to 64 bytes.
  const std::string want = dns_test::U32(0x68E4488E) + dns_test::U32(0x05000000) + dns_test::U32(1) + U64(28) +
                           U64(28) + U64(0) + U64(0) + dns_test::U32(0) + U64(0) + dns_test::U32(2) + "UD" +
                           std::string(2, '\0');
  EXPECT_EQ(Hex(ReadFile(path)), Hex(want));
  {
    Loader l(path, kNow);
    ASSERT_NE(l.d, nullptr);
    EXPECT_EQ(dns_cdump_ccount(l.d), 1u);
    EXPECT_EQ(dns_cdump_first_cache(l.d), 1);
    EXPECT_EQ(dns_cdump_rcount(l.d), 0u);
    // Loading a section without records reports DNS_E_NODATA and must leave the cache untouched,
    // which the unchanged motion counter shows.
    const uint64_t motion = dns_cache_motion(c.get());
    EXPECT_EQ(dns_cdump_load_cache(l.d, c.get()), DNS_E_NODATA);
    EXPECT_EQ(dns_cache_motion(c.get()), motion);
    EXPECT_EQ(dns_cdump_cview_open(l.d), nullptr);
    // Stepping past the last section is a normal end and gives 0, unlike the same call with no
    // section selected, which is an error further down.
    EXPECT_EQ(dns_cdump_next_cache(l.d), 0);
  }
  // Saving to the same path truncates the earlier dump, so what remains is the bare 28-byte header
  // with count 0 and both offsets 0.
  ASSERT_EQ(Save(path, {}), 0);
  EXPECT_EQ(Hex(ReadFile(path)), Hex(dns_test::U32(0x68E4488E) + dns_test::U32(0x05000000) + dns_test::U32(0) +
                                     U64(0) + U64(0)));
  Loader l(path, kNow);
  ASSERT_NE(l.d, nullptr);
  EXPECT_EQ(dns_cdump_first_cache(l.d), 0);
  EXPECT_EQ(dns_cdump_next_cache(l.d), DNS_E_INVAL) << "no section selected";
}

TEST(DnsCdump, TwoSectionsLinkedBothWays) {
  TempDir dir("dns_cdump");
  const std::string path = dir.file("dump");
  Cache a(dns_cache_init(4096)), b(dns_cache_init(4096));
  ASSERT_EQ(Put(a.get(), "a.example", DNS_T_A, {A(1, 1, 1, 1)}), 0);
  ASSERT_EQ(Put(b.get(), "b.example", DNS_T_A, {A(2, 2, 2, 2)}), 0);
  ASSERT_EQ(Put(b.get(), "c.example", DNS_T_A, {A(3, 3, 3, 3)}), 0);
  ASSERT_EQ(Save(path, {{a.get(), "AAAA"}, {b.get(), "B"}}), 0);
  const std::string f = ReadFile(path);
  // Finds the second section from the end of the file: a 32-byte section header, 1 byte of user
  // data, two records of 30 bytes and the 2-byte end marker, 95 bytes in all. A record is key
  // length 2, key 13 (type 2, name 11), data length 4, data 7 and expiry 4.
  const size_t secb = f.size() - (32 + 1 + 2 * (2 + 13 + 4 + 7 + 4) + 2);
  // The header stores the last section before the first, so bytes 12 to 27 read secb, then 28.
  EXPECT_EQ(Hex(f.substr(12, 16)), Hex(U64(secb) + U64(28)));
  // Within a section the previous link comes before the next link, and 0 means there is no
  // neighbour on that side.
  EXPECT_EQ(Hex(f.substr(28, 16)), Hex(U64(0) + U64(secb)));
  EXPECT_EQ(Hex(f.substr(secb, 16)), Hex(U64(28) + U64(0)));

  Loader l(path, kNow);
  ASSERT_NE(l.d, nullptr);
  std::vector<uint64_t> counts;
  // Walking backwards counts 2 records for b, then 1 for a. Reaching the start does not lose the
  // place: a is still the selected section for the user data calls below.
  for (int r = dns_cdump_last_cache(l.d); r == 1; r = dns_cdump_prev_cache(l.d)) counts.push_back(dns_cdump_rcount(l.d));
  EXPECT_EQ(counts, (std::vector<uint64_t>{2, 1}));
  char buf[8];
  uint32_t written = 0;
  // A buffer that is too small fails but still reports the 4 bytes needed, so a caller can retry
  // with enough room.
  EXPECT_EQ(dns_cdump_get_udata(l.d, buf, 2, &written), DNS_E_NOMEM);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(dns_cdump_get_udata(l.d, buf, sizeof buf, &written), 1);
  EXPECT_EQ(std::string(buf, 4), "AAAA");
  EXPECT_EQ(dns_cdump_version(l.d), 0x05000000u);

  Fd out(dir.file("other"));
  dns_cdump* w = dns_cdump_save_init(out.fd, kNow);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(dns_cdump_ccount(w), 0u);
  EXPECT_EQ(dns_cdump_signature(w), 0u);
  // A handle opened for saving refuses the load calls. The refused dns_cdump_load_finish must not
  // end the handle, because it goes on to save a cache and finish normally.
  EXPECT_EQ(dns_cdump_first_cache(w), DNS_E_INVAL);
  EXPECT_EQ(dns_cdump_load_cache(w, a.get()), DNS_E_INVAL);
  EXPECT_EQ(dns_cdump_load_finish(w), DNS_E_INVAL);
  ASSERT_EQ(dns_cdump_save_cache(w, a.get(), nullptr, 0), 0);
  // Not finished: the header is not written, and the file is refused.
  EXPECT_EQ(ReadFile(dir.file("other")).substr(0, 28).find_first_not_of('\0'), std::string::npos);
  {
    Loader early(dir.file("other"), kNow);
    EXPECT_EQ(early.d, nullptr);
  }
  EXPECT_EQ(dns_cdump_save_finish(w), 0);
  Loader done(dir.file("other"), kNow);
  EXPECT_NE(done.d, nullptr);
}

// A multi-FIFO cache saved and loaded into a new one holds the same
// records in the same order with the same times to live.
TEST(DnsCdump, RoundTripRecordByRecord) {
  TempDir dir("dns_cdump");
  const std::string path = dir.file("dump");
  // Three lifetime classes with weights 1, 2 and 1, so the dump has to carry records from several
  // FIFOs. The target cache gets the same classes, which lets the iteration order be compared
  // directly.
  const dns_ctbnd classes[] = {{60, 1}, {3600, 2}, {86400, 1}};
  Cache src(dns_cache_init_ttlbnd(1 << 18, classes, 3));
  ASSERT_TRUE(src);
  int v = DNS_CR_NCACHE;
  ASSERT_EQ(dns_cacher_setopt(dns_cache_cacher(src.get()), DNS_CROPT_FLAGS, &v, 4), 0);
  for (int i = 0; i < 300; ++i) {
    const std::string n = "h" + std::to_string(i) + ".example";
    // The remainder is taken before 30 is added, so the times to live run from 30 up to at most
    // 5029 and reach all three classes: i = 0 gives 30, i = 1 gives 67 and i = 130 gives 4840. The
    // address uses i / 256 because i passes 255.
    ASSERT_EQ(Put(src.get(), n, DNS_T_A, {A(10, 0, i / 256, i % 256)}, 30 + i * 37 % 5000), 0);
    if (i % 7 == 0) {
      ASSERT_EQ(Put(src.get(), n, DNS_T_MX, {std::string("\0\5", 2) + Dn("mx." + n)}, 100000), 0);
    }
    if (i % 11 == 0) {
      ASSERT_EQ(Put(src.get(), "a" + n, DNS_T_CNAME, {Dn(n)}, 40), 0);
    }
    if (i % 13 == 0) {
      Cdata nx = Answer("nx" + n, DNS_T_ANY, {}, 600, DNS_R_NXDOMAIN, "example");
      ASSERT_EQ(dns_cacher_put(dns_cache_cacher(src.get()), nx.get(), kNow), 0);
    }
  }
  ASSERT_EQ(Save(path, {{src.get(), ""}}), 0);
  const auto want = Contents(src.get(), kNow);
  // Guards the later comparisons: the 300 address records plus the extra types must really be in
  // the source, or two nearly empty lists could match.
  ASSERT_GT(want.size(), 300u);
  Cache dst(dns_cache_init_ttlbnd(1 << 18, classes, 3));
  {
    Loader l(path, kNow);
    ASSERT_NE(l.d, nullptr);
    ASSERT_EQ(dns_cdump_first_cache(l.d), 1);
    EXPECT_EQ(dns_cdump_rcount(l.d), want.size());
    ASSERT_EQ(dns_cdump_load_cache(l.d, dst.get()), 0);
    // The view returns the same records as answer records.
    dns_cdview* view = dns_cdump_cview_open(l.d);
    ASSERT_NE(view, nullptr);
    Cdata cd(dns_cdata_init(0));
    size_t n = 0;
    for (int r = dns_cdump_cview_first(view, cd.get()); r == 1; r = dns_cdump_cview_next(view, cd.get())) {
      unsigned ks = 0, ds = 0;
      const dnsc_t* k = dns_cdata_key(cd.get(), &ks);
      const dnsc_t* dd = dns_cdata_data(cd.get(), &ds);
      // Stops before want is indexed past its end if the view yields too many records; the count
      // after the loop catches too few.
      ASSERT_LT(n, want.size());
      EXPECT_EQ(Hex(k, ks), std::get<0>(want[n]));
      EXPECT_EQ(Hex(dd, ds), std::get<1>(want[n]));
      EXPECT_EQ(dns_cdata_ttl(cd.get()), std::get<2>(want[n]));
      ++n;
    }
    EXPECT_EQ(n, want.size());
    dns_cdump_cview_close(view);
  }
  EXPECT_EQ(Contents(dst.get(), kNow), want);
  EXPECT_EQ(dns_cache_verify(dst.get()), 0);
  // With i = 0 the loop stored ah0.example as an alias of h0.example. The lookup must follow the
  // loaded alias to the loaded address, which gives 2.
  EXPECT_EQ(Get(dst.get(), "ah0.example", DNS_T_A, DNS_CD_XSEARCH).result, 2);

  // 40 s later the records have 40 s less; 150 s after a 100 s record it
  // is found only as an expired answer.
  Cache small(dns_cache_init(1 << 16));
  ASSERT_EQ(Put(small.get(), "t.example", DNS_T_A, {A(1, 2, 3, 4)}, 100), 0);
  ASSERT_EQ(Save(path, {{small.get(), ""}}), 0);
  // The file holds absolute deadlines, here kNow + 100. Opened at kNow + 40 the record has 60 s
  // left; at kNow + 150 it has -50 and is still loaded rather than dropped.
  for (const auto& [later, want_ttl] : std::vector<std::pair<int, int>>{{40, 60}, {150, -50}}) {
    Cache fresh(dns_cache_init(1 << 16));
    Loader l(path, kNow + later);
    ASSERT_EQ(dns_cdump_first_cache(l.d), 1);
    ASSERT_EQ(dns_cdump_load_cache(l.d, fresh.get()), 0);
    const auto got = Contents(fresh.get(), kNow + later);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<2>(got[0]), want_ttl);
    EXPECT_EQ(Get(fresh.get(), "t.example", DNS_T_A, 0, kNow + later).result, want_ttl > 0 ? 1 : 0);
    EXPECT_EQ(Get(fresh.get(), "t.example", DNS_T_A, DNS_CD_FORCE_EXPIRED, kNow + later).result, 1);
  }
}

TEST(DnsCdump, LoadingSupersedes) {
  TempDir dir("dns_cdump");
  const std::string path = dir.file("dump");
  Cache src(dns_cache_init(1 << 16));
  ASSERT_EQ(Put(src.get(), "n.example", DNS_T_CNAME, {Dn("t.example")}), 0);
  ASSERT_EQ(Put(src.get(), "m.example", DNS_T_A, {A(9, 9, 9, 9)}), 0);
  ASSERT_EQ(Save(path, {{src.get(), ""}}), 0);
  Cache dst(dns_cache_init(1 << 16));
  ASSERT_EQ(Put(dst.get(), "n.example", DNS_T_A, {A(1, 1, 1, 1)}), 0);
  ASSERT_EQ(Put(dst.get(), "n.example", DNS_T_MX, {std::string("\0\1", 2) + Dn("mx.example")}), 0);
  ASSERT_EQ(Put(dst.get(), "m.example", DNS_T_CNAME, {Dn("o.example")}), 0);
  ASSERT_EQ(Put(dst.get(), "m.example", DNS_T_TXT, {"\1x"}), 0);
  Loader l(path, kNow);
  ASSERT_EQ(dns_cdump_first_cache(l.d), 1);
  // Loading applies the same exclusion between an alias and other data as a live answer would: the
  // CNAME for n.example pushes out its A and MX, and the A for m.example pushes out its CNAME.
  ASSERT_EQ(dns_cdump_load_cache(l.d, dst.get()), 0);
  EXPECT_EQ(Get(dst.get(), "n.example", DNS_T_A).result, 0);
  EXPECT_EQ(Get(dst.get(), "n.example", DNS_T_MX).result, 0);
  EXPECT_EQ(Get(dst.get(), "n.example", DNS_T_CNAME).result, 1);
  EXPECT_EQ(Get(dst.get(), "m.example", DNS_T_CNAME).result, 0);
  EXPECT_EQ(Get(dst.get(), "m.example", DNS_T_TXT).result, 1) << "other types stay";
  EXPECT_EQ(Get(dst.get(), "m.example", DNS_T_A).records, std::vector<std::string>{"m.example 1 300 09090909"});
}

// Hand-made sections: one good record, then the record under test.
std::string Section(const std::string& records, uint64_t rcount = 2) {
  // The link fields describe a single section at offset 28 with no neighbours and no user data.
  // The end marker is not added, so a caller must append two zero bytes for a complete file.
  return dns_test::U32(0x68E4488E) + dns_test::U32(0x05000000) + dns_test::U32(1) + U64(28) + U64(28) + U64(0) +
         U64(0) + dns_test::U32(0) + U64(rcount) + dns_test::U32(0) + records;
}

// Lays out one record as 2-byte key length, key, 4-byte data length, data and absolute expiry
// time.
std::string Record(const std::string& key, const std::string& data, uint32_t expiry = kNow + 100) {
  return dns_test::U16(static_cast<unsigned>(key.size())) + key + dns_test::U32(static_cast<uint32_t>(data.size())) +
         data + dns_test::U32(expiry);
}

TEST(DnsCdump, MalformedAndCutFiles) {
  TempDir dir("dns_cdump");
  const std::string path = dir.file("dump");
  const std::string good = Record(dns_test::U16(DNS_T_A) + Dn("g.example"), std::string("\0\0\1\1\2\3\4", 7));
  // The TXT data carries its own length after three leading bytes: 0x270f is 9999, so the whole
  // data is 5 + 9999 = 10004 bytes.
  const std::string big_txt = std::string("\0\0\1\x27\x0f", 5) + std::string(9999, 'b');
  // The wanted result holds for the load and, when it is an error, for the second step of the view
  // too. A key is a 2-byte type plus a name of at most 255 bytes, so 257 is the longest and 258 is
  // one too many. The cut case keeps 9 bytes of the second record, ending inside its 13-byte key.
  struct Case {
    const char* name;
    std::string file;
    int want;
  } cases[] = {
      {"258-byte key", Section(good + Record(std::string(258, 'k'), "\0\0\0")), DNS_E_FORMERR},
      {"data length 0", Section(good + Record(dns_test::U16(1) + Dn("z.example"), "")), DNS_E_FORMERR},
      {"cut in a record", Section(good + Record(dns_test::U16(1) + Dn("z.example"), "\0\0\0")).substr(0, 28 + 32 + good.size() + 9),
       DNS_E_RFILE},
      {"data length past the end", Section(good + dns_test::U16(3) + "\0\1\0" + dns_test::U32(0x7fffffff)), DNS_E_RFILE},
      {"no end marker", Section(good), DNS_E_RFILE},
      {"10000-byte data", Section(good + Record(dns_test::U16(DNS_T_TXT) + Dn("big.example"), big_txt) + std::string(2, '\0')), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, c.file));
    Cache cache(dns_cache_init(1 << 16));
    Loader l(path, kNow);
    ASSERT_NE(l.d, nullptr);
    ASSERT_EQ(dns_cdump_first_cache(l.d), 1);
    EXPECT_EQ(dns_cdump_load_cache(l.d, cache.get()), c.want);
    if (c.want == 0) {
      EXPECT_EQ(Get(cache.get(), "big.example", DNS_T_TXT).result, 1);
    }
    EXPECT_EQ(Get(cache.get(), "g.example", DNS_T_A).result, 1) << "records before the fault stay loaded";
    // The lock is free again and the wash-out hook back in place.
    EXPECT_EQ(Put(cache.get(), "after.example", DNS_T_A, {A(1, 1, 1, 1)}), 0);
    // The view reads the same section again after the load, failed or not: it must deliver the
    // good record first and meet the same error only at the second one.
    dns_cdview* view = dns_cdump_cview_open(l.d);
    ASSERT_NE(view, nullptr);
    Cdata cd(dns_cdata_init(0));
    int r = dns_cdump_cview_first(view, cd.get());
    EXPECT_EQ(r, 1);
    r = dns_cdump_cview_next(view, cd.get());
    EXPECT_EQ(r, c.want == 0 ? 1 : c.want);
    dns_cdump_cview_close(view);
  }
  // Links that point outside the file or backwards end the walk.
  std::string loop = Section(good + std::string(2, '\0'), 1);
  std::string self = loop;
  // Overwrites the next link, 8 bytes into the section at 28, with the section's own offset.
  // Following it would never end, so the step must fail.
  self.replace(28 + 8, 8, U64(28));
  std::string outside = loop;
  // Offset 20 in the file header is the first-section link, and 1 << 20 lies far beyond this small
  // file. The header itself is accepted; the failure comes when the section is selected.
  outside.replace(20, 8, U64(1 << 20));
  for (const auto& [name, file, first, next] :
       std::vector<std::tuple<const char*, std::string, int, int>>{{"self link", self, 1, DNS_E_FORMERR},
                                                                    {"first outside", outside, DNS_E_FORMERR, 0}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteFile(path, file));
    Loader l(path, kNow);
    ASSERT_NE(l.d, nullptr);
    EXPECT_EQ(dns_cdump_first_cache(l.d), first);
    if (first == 1) {
      EXPECT_EQ(dns_cdump_next_cache(l.d), next);
    }
  }
  // One byte less than the 28-byte header, so opening already fails and there is no handle.
  ASSERT_TRUE(WriteFile(path, Section(good).substr(0, 27)));
  Loader shortl(path, kNow);
  EXPECT_EQ(shortl.d, nullptr);
}

}  // namespace
