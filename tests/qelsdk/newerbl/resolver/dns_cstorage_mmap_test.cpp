// The byte store in a memory-mapped file: the file layout byte by byte,
// reuse and rebuild rules, the user header, private mappings with their
// write-back, and a store reopened by another process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/test_util.h"
#include "dns.h"
#include "dns_cache.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Tests the store kept in a mapped file by opening it, closing it and opening it again, then
// checking what survived. Put and Get work through the store at one fixed time, while ReadFile and
// Le look at the bytes behind it. Closing happens when a Store goes out of scope, so the inner
// blocks mark the points where the next open must rely on the file alone. For the two-process test
// this same program is started again with an environment variable set, and a static initialiser
// does the child's work.
constexpr dns_time kNow = 800000000;
constexpr const char* kChildEnv = "ORLINDE_DNS_CSTORAGE_CHILD";

// Lets Store close its store on scope exit, also when an ASSERT leaves the test early.
struct StoreDeleter {
  void operator()(dns_cstorage* st) const { dns_cstorage_destroy(st); }
};
using Store = std::unique_ptr<dns_cstorage, StoreDeleter>;

std::string Get(dns_cstorage* st, const std::string& key) {
  uint32_t dlen = 0;
  const void* p = dns_cstorage_get(st, key.data(), static_cast<uint16_t>(key.size()), 0, &dlen, nullptr, kNow);
  // The marker keeps a missing record apart from one whose data is empty.
  return p == nullptr ? std::string("<none>") : std::string(static_cast<const char*>(p), dlen);
}

int Put(dns_cstorage* st, const std::string& key, const std::string& data, int ttl = 600) {
  return dns_cstorage_put(st, key.data(), static_cast<uint16_t>(key.size()), data.data(),
                          static_cast<uint32_t>(data.size()), ttl, nullptr, kNow);
}

uint64_t Le(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  // Starts at the highest byte, since the header fields are little-endian in the file: bytes 55 26
  // c9 dc give 0xdcc92655. The checked at() throws if the file is shorter than expected instead of
  // reading past it.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(off + static_cast<size_t>(i)));
  return v;
}

// Run as a separate process by ReopenedByAnotherProcess: writes records
// into the file named in the environment and exits before any test runs.
const bool child_ran = [] {
  // In the normal test run the variable is unset, so this returns false and the tests start as
  // usual.
  const char* path = std::getenv(kChildEnv);
  if (path == nullptr) return false;
  dns_cstorage* st = dns_cstorage_init_mmap(path, 8192, 4, DNS_MMF_SHARED);
  // The exit code tells the parent what went wrong: 2 when the store did not open, 3 when a record
  // could not be written or the parent's record was not found.
  int rc = st == nullptr ? 2 : 0;
  if (st != nullptr) {
    if (Put(st, "from-child", "child-data") != 0 || Get(st, "from-parent") != "parent-data") rc = 3;
    dns_cstorage_destroy(st);
  }
  // _exit skips destructors and exit handlers, so the store has to be destroyed explicitly before
  // this point.
  _exit(rc);
}();

TEST(DnsCstorageMmap, NewFileLayoutByteByByte) {
  TempDir dir("dns_csmm");
  const std::string path = dir.file("cache");
  const dns_cs_fspec two[] = {{3600, 1}, {60, 1}};
  // The classes are given in descending order on purpose: the fields below show them sorted, with
  // 60 in FIFO 0, and the last one's limit raised from 3600 to 604800.
  Store st(dns_cstorage_init_(path.c_str(), 4096, two, 2, 8, DNS_MMF_SHARED));
  ASSERT_TRUE(st);
  ASSERT_EQ(Put(st.get(), "k", "v", 30), 0);
  const std::string f = ReadFile(path);
  const size_t U = 8, N = 2, S = 4096, H = 16 + U;
  // The parts are 144 fixed bytes, the 8-byte user header, 64 bytes for each of the 2 FIFOs and
  // the 4096-byte store memory, 4376 in total.
  ASSERT_EQ(f.size(), 144 + U + 64 * N + S);
  const uint64_t nbucket = 64, table = 5 * nbucket;
  // The bucket table takes 5 * 64 = 320 bytes, leaving 3776. Half is 1888, rounded down to a
  // multiple of 5 gives 1885, so FIFO 0 spans 320 to 2205 and FIFO 1 takes the rest up to 4096.
  // The record takes 15 + 1 + 1 = 17 bytes, which puts the writer at 337.
  const uint64_t space = S - table, first = (space / 2) - (space / 2) % 5;
  struct Field {
    const char* name;
    size_t off;
    int width;
    uint64_t want;
  } fields[] = {
      {"mmsig", 0, 4, 0xDCC92655u},
      {"mmver", 4, 4, 0x04000000u},
      {"mmuhsz", 8, 8, U},
      {"user header", 16, 8, 0},
      {"dnscs_maxsize", H + 28, 8, S},
      {"dnscs_size", H + 36, 8, S},
      {"dnscs_nbucket", H + 44, 8, nbucket},
      {"dnscs_flags", H + 52, 4, DNS_CS_MMAP},
      {"dnscs_motion", H + 80, 8, 15 + 1 + 1},
      {"dnscs_put", H + 88, 8, 1},
      {"dnscs_nfifo", H + 124, 4, N},
      {"fifo0 base", H + 128 + 0, 8, table},
      {"fifo0 end", H + 128 + 8, 8, table + first},
      {"fifo0 writer", H + 128 + 16, 8, table + 17},
      {"fifo0 oldest", H + 128 + 24, 8, table + first},
      {"fifo0 unused", H + 128 + 32, 8, table + first},
      {"fifo0 maxttl", H + 128 + 40, 4, 60},
      {"fifo0 wgt", H + 128 + 44, 4, 0},
      {"fifo0 incnt", H + 128 + 52, 4, 1},
      {"fifo1 base", H + 192 + 0, 8, table + first},
      {"fifo1 end", H + 192 + 8, 8, S},
      {"fifo1 maxttl", H + 192 + 40, 4, 604800},
  };
  for (const Field& c : fields)
    EXPECT_EQ(Le(f, c.off, c.width), c.want) << c.name << " at " << c.off;
  // The record itself, big-endian, at its position in the store memory.
  const size_t rec = H + 128 + 64 * N + table;
  // Skips the 5-byte chain link. Then come key length 0001, data length 00000001 and the deadline
  // 2faf081e, which is 800000030, kNow plus the 30 s time to live.
  EXPECT_EQ(orlinde_test::Hex(f.substr(rec + 5, 10)), "0001000000012faf081e");
  EXPECT_EQ(f.substr(rec + 15, 2), "kv");
}

TEST(DnsCstorageMmap, ReuseAndRebuildRules) {
  TempDir dir("dns_csmm");
  const std::string path = dir.file("cache");
  {
    Store st(dns_cstorage_init_mmap(path.c_str(), 8192, 4, DNS_MMF_SHARED));
    ASSERT_TRUE(st);
    ASSERT_EQ(Put(st.get(), "kept", "yes"), 0);
  }
  {
    Store st(dns_cstorage_init_mmap(path.c_str(), 8192, 4, DNS_MMF_SHARED));
    ASSERT_TRUE(st);
    EXPECT_EQ(Get(st.get(), "kept"), "yes");
  }
  {  // size 0 reuses whatever is there
    Store st(dns_cstorage_init_mmap(path.c_str(), 0, 4, DNS_MMF_SHARED));
    ASSERT_TRUE(st);
    EXPECT_EQ(Get(st.get(), "kept"), "yes");
    EXPECT_EQ(dns_cstorage_size(st.get()), 8192u);
  }
  {  // any user header size with bit 63
    Store st(dns_cstorage_init_mmap(path.c_str(), 8192, DNS_CS_UHSZ_ANY, DNS_MMF_SHARED));
    ASSERT_TRUE(st);
    EXPECT_EQ(Get(st.get(), "kept"), "yes");
    uint64_t n = 0;
    void* p = nullptr;
    // The size found in the file is reported back, 4 here, since the open call did not name one.
    EXPECT_EQ(dns_cstorage_getuhdr_ptr(st.get(), &p, &n), 0);
    EXPECT_EQ(n, 4u);
  }
  const std::string missing = dir.file("missing");
  // Size 0 means reuse, so with no file there is nothing to size a new store from. The next call
  // gives a size but forbids creation; neither may leave a file behind.
  EXPECT_EQ(dns_cstorage_init_mmap(missing.c_str(), 0, 4, DNS_MMF_SHARED), nullptr);
  EXPECT_EQ(dns_cstorage_init_mmap(missing.c_str(), 8192, 4 | DNS_CS_UHSZ_NOCREATE, DNS_MMF_SHARED), nullptr);
  EXPECT_FALSE(std::filesystem::exists(missing));
  errno = 0;
  EXPECT_EQ(dns_cstorage_init_mmap(nullptr, 8192, 0, DNS_MMF_SHARED), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // Each of these discards the records: another size, another FIFO count,
  // another user header size, a file left in the middle of a write, a cut
  // file, a broken chain link.
  const dns_cs_fspec two[] = {{60, 1}, {3600, 1}};
  // Each case opens with its own size, FIFO and user header values after spoil has altered the
  // closed file. Lambdas without captures convert to this plain function pointer.
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path);
    dnsize_t size;
    const dns_cs_fspec* spec;
    unsigned nspec;
    uint64_t uhsz;
  } cases[] = {
      {"other size", [](const std::string&) {}, 16384, nullptr, 0, 4},
      {"other FIFO count", [](const std::string&) {}, 8192, two, 2, 4},
      {"other user header", [](const std::string&) {}, 8192, nullptr, 0, 8},
      {"writing flag",
       [](const std::string& p) {
         // The flags field lies 52 bytes into the store header, which starts after the 16-byte
         // file header and the 4-byte user header, at byte 72 in all.
         std::string b = ReadFile(p);
         b[16 + 4 + 52] |= DNS_CS_WRITING;
         ASSERT_TRUE(WriteFile(p, b));
       },
       8192, nullptr, 0, 4},
      {"cut short",
       [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 8000), 0); }, 8192, nullptr, 0, 4},
      {"broken link",
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Skips the headers, one 64-byte FIFO entry and 128 buckets of 5 bytes, which gives 852.
         // Byte 4 of the record is the last byte of its chain link.
         const size_t rec = 16 + 4 + 128 + 64 + 5 * 128;  // first record of the only FIFO
         b[rec + 4] ^= 0x10;
         ASSERT_TRUE(WriteFile(p, b));
       },
       8192, nullptr, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptying the file first makes every case start from a newly built store, whatever the case
      // before it left behind.
      ASSERT_TRUE(WriteFile(path, ""));
      Store st(dns_cstorage_init_mmap(path.c_str(), 8192, 4, DNS_MMF_SHARED));
      ASSERT_TRUE(st);
      ASSERT_EQ(Put(st.get(), "kept", "yes"), 0);
    }
    c.spoil(path);
    Store st(dns_cstorage_init_(path.c_str(), c.size, c.spec, c.nspec, c.uhsz, DNS_MMF_SHARED));
    ASSERT_TRUE(st);
    EXPECT_EQ(Get(st.get(), "kept"), "<none>");
    // A missing record alone could also come from a damaged store; the check shows that the
    // rebuilt one is consistent.
    EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
  }
}

TEST(DnsCstorageMmap, UserHeaderAndMemoryStoreRefusals) {
  TempDir dir("dns_csmm");
  const std::string path = dir.file("cache");
  Store st(dns_cstorage_init_mmap(path.c_str(), 4096, 6, DNS_MMF_SHARED));
  ASSERT_TRUE(st);
  char buf[8] = {};
  uint64_t n = 5;
  // A short buffer fails but sets n to the real size, 6. Writing 7 bytes is refused as well, since
  // the size is fixed when the store is made.
  EXPECT_EQ(dns_cstorage_getuhdr(st.get(), buf, &n), DNS_E_NOBUFS);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(dns_cstorage_setuhdr(st.get(), "abcdefg", 7), DNS_E_BADQUERY);
  EXPECT_EQ(dns_cstorage_setuhdr(st.get(), "abcdef", 6), 0);
  n = sizeof buf;
  EXPECT_EQ(dns_cstorage_getuhdr(st.get(), buf, &n), 0);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  // The user header follows the 16 bytes of signature, version and size, and a shared mapping
  // shows the change in the file while the store is still open.
  EXPECT_EQ(ReadFile(path).substr(16, 6), "abcdef");
  EXPECT_EQ(dns_cstorage_mload(st.get(), 0), 0);

  Store mem(dns_cstorage_init(4096));
  EXPECT_EQ(dns_cstorage_getuhdr(mem.get(), buf, &n), DNS_E_BADQUERY);
  EXPECT_EQ(dns_cstorage_setuhdr(mem.get(), buf, 0), DNS_E_BADQUERY);
  EXPECT_EQ(dns_cstorage_mload(mem.get(), 0), DNS_E_INVAL);
  errno = 0;
  // A user header needs a file to live in, so asking for 4 bytes without a path fails.
  EXPECT_EQ(dns_cstorage_init_(nullptr, 4096, nullptr, 0, 4, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(DnsCstorageMmap, PrivateMappingWritesBackOnlyOnDump) {
  TempDir dir("dns_csmm");
  const std::string path = dir.file("cache");
  { Store st(dns_cstorage_init_mmap(path.c_str(), 4096, 0, DNS_MMF_PRIVATE)); ASSERT_TRUE(st); }
  // Taken after the first open has created the file, so the later comparison sees only what the
  // second open does.
  const std::string before = ReadFile(path);
  {
    Store st(dns_cstorage_init_mmap(path.c_str(), 4096, 0, DNS_MMF_PRIVATE));
    ASSERT_TRUE(st);
    // The write lands in this process's private pages and is gone once the store closes.
    ASSERT_EQ(Put(st.get(), "lost", "x"), 0);
  }
  EXPECT_EQ(ReadFile(path), before);
  {
    Store st(dns_cstorage_init_mmap(path.c_str(), 4096, 0, DNS_MMF_PRIVATE));
    ASSERT_TRUE(st);
    EXPECT_EQ(Get(st.get(), "lost"), "<none>");
    ASSERT_EQ(Put(st.get(), "saved", "y"), 0);
    // Copies the private pages to the file, so that the shared open below finds the record.
    EXPECT_EQ(dns_cstorage_mdump(st.get()), 0);
  }
  Store st(dns_cstorage_init_mmap(path.c_str(), 4096, 0, DNS_MMF_SHARED));
  ASSERT_TRUE(st);
  EXPECT_EQ(Get(st.get(), "saved"), "y");
}

// Another process (this program run again) opens the same shared file,
// finds the parent's record and leaves its own.
TEST(DnsCstorageMmap, ReopenedByAnotherProcess) {
  // Had the initialiser taken the child branch, the process would have exited before this point.
  ASSERT_FALSE(child_ran);
  TempDir dir("dns_csmm");
  const std::string path = dir.file("cache");
  {
    Store st(dns_cstorage_init_mmap(path.c_str(), 8192, 4, DNS_MMF_SHARED));
    ASSERT_TRUE(st);
    ASSERT_EQ(Put(st.get(), "from-parent", "parent-data"), 0);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so only the child's environment changes and the parent goes on as the
    // test run.
    setenv(kChildEnv, path.c_str(), 1);
    execl("/proc/self/exe", "child", static_cast<char*>(nullptr));
    // Reached only when execl fails. Exiting here keeps the forked copy from running the remaining
    // tests, and 127 makes the parent's exit status check fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Opened only after the child has been waited for, so its record is complete in the file. Both
  // records must be there: the child reused the store instead of rebuilding it.
  Store st(dns_cstorage_init_mmap(path.c_str(), 8192, 4, DNS_MMF_SHARED));
  ASSERT_TRUE(st);
  EXPECT_EQ(Get(st.get(), "from-child"), "child-data");
  EXPECT_EQ(Get(st.get(), "from-parent"), "parent-data");
  EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
}

}  // namespace
