// The cache front: constructors and their sizes, the mapped cache's format
// version, statistics, and many readers with one writer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dns_cache_test_util.h"

namespace {

using namespace dns_cache_test;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Sizes are pinned through the three in-memory constructors. Each cache is held by a Cache owner,
// so an ASSERT that leaves the test early still destroys it.
TEST(DnsCache, ConstructorsAndSizes) {
  Cache tiny(dns_cache_init(0));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(dns_cstorage_size(dns_cache_storage(tiny.get())), 128u);
  // The TXT data is one length byte, 0x78 = 120, followed by 120 characters, so 121 bytes.
  // Together with its key that does not fit a 128-byte store and the put reports DNS_E_NOBUFS. The
  // 4-byte address put next must still succeed, which shows that the refusal left the cache
  // usable.
  EXPECT_EQ(Put(tiny.get(), "t.example", DNS_T_TXT, {std::string(1, '\x78') + std::string(120, 'x')}),
            DNS_E_NOBUFS);
  ASSERT_EQ(Put(tiny.get(), "t.example", DNS_T_A, {A(1, 2, 3, 4)}), 0);
  EXPECT_EQ(Get(tiny.get(), "t.example", DNS_T_A).result, 1);

  // The second argument is the starting size and the first the limit it may grow to. One small
  // answer is enough to push the reported size past its initial 40960.
  Cache expn(dns_cache_init_expn(1000000, 4096));
  ASSERT_TRUE(expn);
  EXPECT_EQ(dns_cstorage_nbucket(dns_cache_storage(expn.get())), 8192u);
  EXPECT_EQ(dns_cstorage_size(dns_cache_storage(expn.get())), 40960u);
  ASSERT_EQ(Put(expn.get(), "e.example", DNS_T_A, {A(1, 2, 3, 4)}), 0);
  EXPECT_GT(dns_cstorage_size(dns_cache_storage(expn.get())), 40960u);

  const dns_ctbnd classes[] = {{300, 1}, {86400, 3}};
  Cache ttl(dns_cache_init_ttlbnd(1 << 16, classes, 2));
  ASSERT_TRUE(ttl);
  // The order of the puts matters to the average checked below. 100 then 200 gives 5.625 + 12.5 =
  // 18.125, while 200 then 100 would give 12 * 15/16 + 100/16 = 17.5. The put with TTL 5000
  // belongs to the other class and so enters neither the count nor the average of the first.
  ASSERT_EQ(Put(ttl.get(), "s.example", DNS_T_A, {A(1, 1, 1, 1)}, 100), 0);
  ASSERT_EQ(Put(ttl.get(), "l.example", DNS_T_A, {A(2, 2, 2, 2)}, 5000), 0);
  ASSERT_EQ(Put(ttl.get(), "m.example", DNS_T_A, {A(3, 3, 3, 3)}, 200), 0);
  uint32_t cnt = 0;
  int avg = 0;
  EXPECT_EQ(dns_cache_get_incnt(ttl.get(), classes[0], &cnt), 0);
  EXPECT_EQ(cnt, 2u);
  EXPECT_EQ(dns_cache_avg_inttl(ttl.get(), classes[0], &avg), 0);
  EXPECT_EQ(avg, 18) << "100/16 = 6 (truncated), then 6 * 15/16 + 200/16 = 18.1";
  // A null output pointer is refused. The same query with a pointer succeeds, and since cnt still
  // holds 2 from the earlier call, reading 0 shows that the counter was really written.
  EXPECT_EQ(dns_cache_get_wocnt(ttl.get(), classes[1], nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_cache_get_wocnt(ttl.get(), classes[1], &cnt), 0);
  EXPECT_EQ(cnt, 0u);
  EXPECT_EQ(dns_cache_mdump(ttl.get()), DNS_E_INVAL) << "not a mapped cache";
}

TEST(DnsCache, MappedCacheVersionAndReuse) {
  TempDir dir("dns_cache");
  const std::string path = dir.file("cache");
  {
    // The inner scope destroys the cache, and with it the mapping, before the file is read back or
    // opened again.
    Cache c(dns_cache_init_mmap(1 << 16, path.c_str(), DNS_MMF_SHARED));
    ASSERT_TRUE(c);
    ASSERT_EQ(Put(c.get(), "kept.example", DNS_T_A, {A(4, 3, 2, 1)}, 3000), 0);
  }
  // Twelve bytes from offset 8 are compared. The last four, offsets 16 to 19, are 00 00 00 05, the
  // version field that is altered further down.
  EXPECT_EQ(orlinde_test::Hex(ReadFile(path).substr(8, 12)), "040000000000000000000005");
  {
    // Reused: the records were filed under the cacher's hash, and the
    // opening check verifies them under it.
    Cache c(dns_cache_init_mmap(1 << 16, path.c_str(), DNS_MMF_SHARED));
    ASSERT_TRUE(c);
    // The answer was stored as kept.example and is asked for in capitals. Put and Get share the
    // same fixed clock, so the TTL comes back as the full 3000.
    EXPECT_EQ(Get(c.get(), "KEPT.example", DNS_T_A).records,
              std::vector<std::string>{"KEPT.example 1 3000 04030201"})
        << "the owner is the name as asked";
    EXPECT_EQ(dns_cache_verify(c.get()), 0);
  }
  std::string bytes = ReadFile(path);
  // Byte 16 goes from 0 to 1, so the field reads 01 00 00 05 and no longer matches. Opening must
  // then fail and leave the file as it is, not format it anew, which would lose the stored
  // records.
  bytes[16] = 0x01;  // another format version in the user header
  ASSERT_TRUE(WriteFile(path, bytes));
  EXPECT_EQ(dns_cache_init_mmap(1 << 16, path.c_str(), DNS_MMF_SHARED), nullptr);
  const std::string after = ReadFile(path);
  // The altered version has to survive the failed opening. The records are compared from offset
  // 300 onward; the header bytes in between, apart from the version, are not checked.
  EXPECT_EQ(after.substr(16, 4), bytes.substr(16, 4));
  EXPECT_EQ(after.substr(300), bytes.substr(300)) << "records untouched";
  // Clearing errno first keeps a value left by an earlier call from satisfying the EINVAL check.
  errno = 0;
  EXPECT_EQ(dns_cache_init_mmap(1 << 16, nullptr, DNS_MMF_SHARED), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // With TTL classes and a private mapping written back.
  const std::string p2 = dir.file("classes");
  const dns_ctbnd classes[] = {{60, 1}, {3600, 1}};
  {
    // Changes in a private mapping do not reach the file by themselves, so dns_cache_mdump has to
    // write them out. The shared cache opened after this scope finds p.example only if that
    // happened.
    Cache c(dns_cache_init_(p2.c_str(), 1 << 15, classes, 2, DNS_MMF_PRIVATE));
    ASSERT_TRUE(c);
    ASSERT_EQ(Put(c.get(), "p.example", DNS_T_A, {A(8, 8, 8, 8)}, 30), 0);
    EXPECT_EQ(dns_cache_mdump(c.get()), 0);
    EXPECT_EQ(dns_cache_mload(c.get(), 0), 0);
  }
  Cache c(dns_cache_init_(p2.c_str(), 1 << 15, classes, 2, DNS_MMF_SHARED));
  ASSERT_TRUE(c);
  EXPECT_EQ(Get(c.get(), "p.example", DNS_T_A).result, 1);
  // Two TTL classes were given, and the storage keeps one queue for each.
  EXPECT_EQ(dns_cstorage_nfifo(dns_cache_storage(c.get())), 2u);
}

// Files written by an earlier build (tests/data/dns_cache) stay readable:
// a mapped cache with two TTL classes and a dump with two sections, both
// holding an A answer, an alias to it, an MX answer and an NXDOMAIN.
TEST(DnsCache, CommittedFilesReadBack) {
  TempDir dir("dns_cache");
  const std::string map = dir.file("two_classes.map");
  // The committed map is copied into the temporary directory and the copy is opened, so the test
  // never works on the fixture itself.
  ASSERT_TRUE(WriteFile(map, ReadFile(std::string(ORLINDE_TEST_DATA) + "/dns_cache/two_classes.map")));
  const dns_ctbnd classes[] = {{60, 1}, {3600, 1}};
  // Size and TTL classes are the ones FilesAreTheSameOnEveryPlatform uses for its own map.
  Cache mapped(dns_cache_init_(map.c_str(), 2048, classes, 2, DNS_MMF_PRIVATE));
  ASSERT_TRUE(mapped);
  Cache loaded(dns_cache_init(1 << 16));
  {
    const int fd = open((std::string(ORLINDE_TEST_DATA) + "/dns_cache/two_sections.dump").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dns_cdump* d = dns_cdump_load_init(fd, kNow);
    // The descriptor is closed before any section is read, so the loader must not need it after
    // dns_cdump_load_init.
    close(fd);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dns_cdump_ccount(d), 2u);
    int sections = 0;
    // The loop goes on only while a call returns 1, so an error ends it just as the end of the
    // dump does. The count of sections checked afterwards tells the two apart.
    for (int r = dns_cdump_first_cache(d); r == 1; r = dns_cdump_next_cache(d), ++sections) {
      EXPECT_EQ(dns_cdump_rcount(d), 4u);
      ASSERT_EQ(dns_cdump_load_cache(d, loaded.get()), 0);
    }
    EXPECT_EQ(sections, 2);
    dns_cdump_load_finish(d);
  }
  for (dns_cache* c : {mapped.get(), loaded.get()}) {
    // The result counts answers, not records: the alias and the address answer make 2, while the
    // address answer alone holds two of the three records.
    const Lookup l = Get(c, "a.example", DNS_T_A, DNS_CD_XSEARCH);
    EXPECT_EQ(l.result, 2);
    EXPECT_EQ(l.records, (std::vector<std::string>{"a.example 5 60 03777777076578616d706c6500", "www.example 1 300 01020304",
                                                   "www.example 1 300 05060708"}));
    EXPECT_EQ(Get(c, "example", DNS_T_MX).result, 1);
    // The NXDOMAIN is filed under type ANY, yet an extended search for A finds it. It counts as
    // one answer.
    const Lookup nx = Get(c, "nx.example", DNS_T_A, DNS_CD_XSEARCH);
    EXPECT_EQ(nx.result, 1);
    EXPECT_EQ(nx.numan, 1u);
    EXPECT_EQ(dns_cache_verify(c), 0);
  }
}

// Sixteen readers look answers up while one writer replaces them. Every
// answer read must be whole: its records all carry the version byte the
// writer put into them, and a name's record count matches its version.
TEST(DnsCache, SixteenReadersOneWriter) {
  Cache c(dns_cache_init(1 << 16));  // small: the writer also washes out
  ASSERT_TRUE(c);
  constexpr int kNames = 64;
  auto name = [](int i) { return "n" + std::to_string(i) + ".example"; };
  auto answer = [](int version) {
    std::vector<std::string> rd;
    for (int k = 0; k <= version % 4; ++k) rd.push_back(A(10, static_cast<unsigned>(version % 256), k, 1));
    return rd;
  };
  for (int i = 0; i < kNames; ++i) ASSERT_EQ(Put(c.get(), name(i), DNS_T_A, answer(0)), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t)
    readers.emplace_back([&, t] {
      // A reader makes at least 200 look-ups even if the writer has already finished, so the final
      // check that something was found does not hang on thread scheduling.
      for (int n = 0; !stop.load(std::memory_order_relaxed) || n < 200; ++n) {
        // 7 and 64 share no factor, so 64 steps take a reader through every name, and t gives each
        // reader another start. Reader 3 at step 10 asks for (70 + 3) % 64 = 9. Every third
        // look-up takes the extended search path.
        const Lookup l = Get(c.get(), name((n * 7 + t) % kNames), DNS_T_A, n % 3 == 0 ? DNS_CD_XSEARCH : 0);
        if (l.result <= 0) continue;
        found.fetch_add(1, std::memory_order_relaxed);
        const std::string& first = l.records.front();
        const std::string version = first.substr(first.size() - 6, 2);
        for (const std::string& r : l.records)
          if (r.substr(r.size() - 6, 2) != version || r.find("error") != std::string::npos) ++torn;
        // The byte 07 calls for 7 % 4 + 1 = 4 records, so an answer cut short is caught even when
        // all its records agree.
        if (l.records.size() != static_cast<size_t>(std::stoi(version, nullptr, 16) % 4 + 1)) ++torn;
      }
    });
  // Name 5 receives versions 5, 69, 133 and so on. Since 64 is a multiple of 4, its record count
  // stays at 2 from then on and only the version byte changes.
  for (int v = 1; v < 3000; ++v) {
    const int i = v % kNames;
    ASSERT_EQ(Put(c.get(), name(i), DNS_T_A, answer(v)), 0);
    if (v % 50 == 0) {
      Cdata del = Answer(name(i), DNS_T_A, {});
      // Any count from 0 up is accepted, because the small cache may already have washed the
      // answer out.
      ASSERT_GE(dns_cacher_delete(dns_cache_cacher(c.get()), del.get(), kNow), 0);
    }
  }
  stop = true;
  // All readers are joined before the counters are read and the cache is verified, so nothing
  // changes under those checks.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(dns_cache_verify(c.get()), 0);
}


// The mapped file and the dump are laid out field by field, so a cache built
// from the same answers at the same clock gives the same bytes on every
// platform: 32-bit and 64-bit builds write exactly the committed files
// (tests/data/dns_cache/same_everywhere.*). ORLINDE_REWRITE_FIXTURES=1
// rewrites them after a deliberate change of either format.
void PutFixtureAnswers(dns_cache* c) {
  const int negative = DNS_CR_NCACHE;
  // Without DNS_CR_NCACHE the NXDOMAIN below would be dropped although its put returns 0.
  ASSERT_EQ(dns_cacher_setopt(dns_cache_cacher(c), DNS_CROPT_FLAGS, &negative, sizeof negative), 0);
  ASSERT_EQ(Put(c, "www.example", DNS_T_A, {A(1, 2, 3, 4), A(5, 6, 7, 8)}, 300), 0);
  ASSERT_EQ(Put(c, "a.example", DNS_T_CNAME, {Dn("www.example")}, 60), 0);
  ASSERT_EQ(Put(c, "example", DNS_T_MX, {std::string("\0\5", 2) + Dn("mx.example")}, 3600), 0);
  Cdata nx = Answer("nx.example", DNS_T_ANY, {}, 100, DNS_R_NXDOMAIN, "example");
  ASSERT_EQ(dns_cacher_put(dns_cache_cacher(c), nx.get(), kNow), 0);
}

// In rewrite mode the fixture is replaced first and then compared with itself. Only the presence
// of the variable is tested, so an empty value switches rewriting on too.
void CompareWithFixture(const std::string& written, const std::string& name) {
  const std::string path = std::string(ORLINDE_TEST_DATA) + "/dns_cache/" + name;
  if (getenv("ORLINDE_REWRITE_FIXTURES") != nullptr) {
    ASSERT_TRUE(WriteFile(path, written));
  }
  const std::string committed = ReadFile(path);
  // Equal sizes are required first, which keeps the index of the loop inside both strings.
  ASSERT_EQ(written.size(), committed.size()) << name;
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(written[i], committed[i]) << name << ": first difference at byte " << i;
  }
}

TEST(DnsCache, FilesAreTheSameOnEveryPlatform) {
  TempDir dir("dns_cache");
  const std::string map = dir.file("same_everywhere.map");
  const dns_ctbnd classes[] = {{60, 1}, {3600, 1}};
  Cache memory(dns_cache_init(4096));
  ASSERT_TRUE(memory);
  PutFixtureAnswers(memory.get());
  {
    // The mapped cache lives in its own scope so that it is destroyed before the map file is
    // compared.
    Cache mapped(dns_cache_init_(map.c_str(), 2048, classes, 2, DNS_MMF_SHARED));
    ASSERT_TRUE(mapped);
    PutFixtureAnswers(mapped.get());
    const std::string dump = dir.file("same_everywhere.dump");
    const int fd = open(dump.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dns_cdump* d = dns_cdump_save_init(fd, kNow);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dns_cdump_save_cache(d, memory.get(), "memory", 6), 0);
    EXPECT_EQ(dns_cdump_save_cache(d, mapped.get(), "mapped", 6), 0);
    // The dump is finished and its descriptor closed before the file is read back.
    EXPECT_EQ(dns_cdump_save_finish(d), 0);
    close(fd);
    CompareWithFixture(ReadFile(dump), "same_everywhere.dump");
  }
  CompareWithFixture(ReadFile(map), "same_everywhere.map");
  Cache reopened(dns_cache_init_(map.c_str(), 2048, classes, 2, DNS_MMF_PRIVATE));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Get(reopened.get(), "a.example", DNS_T_A, DNS_CD_XSEARCH).result, 2);
  EXPECT_EQ(Get(reopened.get(), "nx.example", DNS_T_A, DNS_CD_XSEARCH).numan, 1u);
}

}  // namespace
