// Memory-mapped files: mapping bounds, write-back through a unique
// temporary file, synchronisation of shared mappings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "dns.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(DnsMmap, BoundsOfFileAndAnonymousMappings) {
  TempDir dir("dns_mmap");
  const std::string path = dir.file("data");
  ASSERT_TRUE(WriteFile(path, pattern(10000)));
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  dns_mm mm;
  std::memset(&mm, 0, sizeof mm);
  void* p = dns_mmap(&mm, fd, 0, 0, DNS_MMP_READ, DNS_MMF_SHARED);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mm.dnsmm_size, 10000u);
  EXPECT_EQ(std::memcmp(p, pattern(10000).data(), 10000), 0);
  dns_munmap(&mm);

  struct Case {
    dnsize_t size;
    int64_t offset;
    int want_errno;
  } bad[] = {
      {20000, 0, EINVAL},              // longer than the file
      {9000, 1001, EINVAL},            // offset + size past the end
      {uint64_t{1} << 32, 0, EINVAL},  // 4 GiB or more
      {10, -1, EINVAL},
      {10, int64_t{2147483648}, EINVAL},
  };
  for (const Case& c : bad) {
    errno = 0;
    EXPECT_EQ(dns_mmap(&mm, fd, c.size, c.offset, DNS_MMP_READ, DNS_MMF_SHARED), nullptr)
        << "size " << c.size << " offset " << c.offset;
    EXPECT_EQ(errno, c.want_errno);
  }
  // A mapping from an unaligned offset returns the address of that byte.
  char* q = static_cast<char*>(dns_mmap(&mm, fd, 100, 5000, DNS_MMP_READ, DNS_MMF_PRIVATE));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q, 100), pattern(10000).substr(5000, 100));
  dns_munmap(&mm);
  close(fd);

  errno = 0;
  EXPECT_EQ(dns_mmap(&mm, -1, 0, 0, DNS_MMP_READ | DNS_MMP_WRITE, DNS_MMF_PRIVATE), nullptr);
  EXPECT_EQ(dns_mmap(nullptr, -1, 10, 0, DNS_MMP_READ, DNS_MMF_PRIVATE), nullptr);
  unsigned char* anon = static_cast<unsigned char*>(
      dns_mmap(&mm, -1, 4096, 0, DNS_MMP_READ | DNS_MMP_WRITE, DNS_MMF_PRIVATE));
  ASSERT_NE(anon, nullptr);
  anon[4095] = 1;
  dns_munmap(&mm);
  dns_munmap(nullptr);
}

TEST(DnsMmap, PrivateWriteBackReplacesTheTargetWhole) {
  TempDir dir("dns_mdump");
  const std::string path = dir.file("cache");
  ASSERT_TRUE(WriteFile(path, pattern(2500)));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dns_mm mm;
  char* p = static_cast<char*>(dns_mmap(&mm, fd, 0, 0, DNS_MMP_READ | DNS_MMP_WRITE, DNS_MMF_PRIVATE));
  close(fd);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(dns_mmap_set_fname(&mm, path.c_str()), 0);
  ASSERT_NE(mm.dnsmm_fname, nullptr);
  p[0] = 'Z';
  p[2499] = 'Y';  // in the third 1024-byte piece
  EXPECT_EQ(ReadFile(path), pattern(2500));  // private: the file is untouched
  ASSERT_EQ(dns_mdump(&mm), 0);
  std::string want = pattern(2500);
  want[0] = 'Z';
  want[2499] = 'Y';
  EXPECT_EQ(ReadFile(path), want);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind

  // A target whose directory does not exist: the temporary file cannot be
  // made, -1, nothing written anywhere.
  EXPECT_EQ(dns_mdump_file(&mm, dir.file("missing/cache").c_str()), -1);
  EXPECT_EQ(entries(dir.path()), 1u);
  // A target that is a directory: the rename fails, the temporary file is
  // removed again and the directory stays as it was.
  const std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(dns_mdump_file(&mm, sub.c_str()), -1);
  EXPECT_EQ(entries(dir.path()), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  dns_munmap(&mm);
}

TEST(DnsMmap, SharedMappingOnlySynchronises) {
  TempDir dir("dns_msync");
  const std::string path = dir.file("shared");
  ASSERT_TRUE(WriteFile(path, pattern(3000)));
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  dns_mm mm;
  char* p = static_cast<char*>(dns_mmap(&mm, fd, 0, 0, DNS_MMP_READ | DNS_MMP_WRITE, DNS_MMF_SHARED));
  close(fd);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(dns_mmap_set_fname(&mm, dir.file("elsewhere").c_str()), 0);
  EXPECT_EQ(mm.dnsmm_fname, nullptr);  // a shared mapping keeps no name
  p[10] = '#';
  ASSERT_EQ(dns_mdump(&mm), 0);
  EXPECT_EQ(ReadFile(path)[10], '#');
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
  // Pinning may be refused by the memory-lock limit; when it works, the pin
  // is released again.
  if (dns_mlock(&mm) == 0) {
    EXPECT_EQ(dns_munlock(&mm), 0);
  } else {
    EXPECT_TRUE(errno == EPERM || errno == ENOMEM || errno == EAGAIN) << std::strerror(errno);
  }
  dns_munmap(&mm);
}

}  // namespace
