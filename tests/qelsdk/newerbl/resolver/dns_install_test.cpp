// The exported resolver interface from outside: every dns_* function is in
// the shared library's dynamic symbols, and a C program built against the
// installed library through pkg-config builds and parses a packet.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/test_util.h"

namespace {

using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

#if defined(__SANITIZE_ADDRESS__)
// The C host below is built by a plain cc command outside the CMake build, so it is given the
// sanitizer this test was compiled with; an instrumented library needs that runtime in the
// executable that loads it.
constexpr const char* kSanitizeFlags = "-fsanitize=address,undefined";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizeFlags = "-fsanitize=thread";
#else
constexpr const char* kSanitizeFlags = "";
#endif

TEST(DnsInstall, HeaderFunctionsAreExported) {
  const std::string lib = std::string(ORLINDE_BINARY_DIR) + "/liborlinde.so";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << "liborlinde.so is not built in this tree";
  const auto nm = RunCommand("nm -D --defined-only " + ShellQuote(lib) + " | awk '{print $3}'");
  ASSERT_EQ(nm.status, 0);
  std::set<std::string> exported;
  for (const std::string& s : orlinde_test::SplitLines(nm.out)) exported.insert(s);
  // Every function and object the public headers declare with QELSDK_API.
  const std::string dir = std::string(ORLINDE_SOURCE_DIR) + "/qelsdk/newerbl/resolver/";
  // Joining the lines lets a declaration that spans several match. grep keeps the text from
  // QELSDK_API to the first ';' or '(', and sed drops an array bound and the end mark, then keeps
  // the last identifier: "QELSDK_API int f(" gives "f", "QELSDK_API int t[4];" gives "t".
  const auto decl = RunCommand("cat " + ShellQuote(dir + "dns.h") + " " + ShellQuote(dir + "dns_wire.h") + " " +
                               ShellQuote(dir + "dns_resolv.h") +
                               " | tr '\\n' ' ' | grep -o 'QELSDK_API[^;(]*[;(]' |"
                               " sed -E 's/\\[[^]]*\\]//; s/[;(]$//; s/.*[ *]([A-Za-z_0-9]+) *$/\\1/'");
  ASSERT_EQ(decl.status, 0);
  const auto names = orlinde_test::SplitLines(decl.out);
  // The status checked above is that of sed, which is 0 even on empty input, so this lower bound
  // keeps the loop from passing with nothing to compare.
  ASSERT_GT(names.size(), 150u);
  for (const std::string& n : names) EXPECT_TRUE(exported.count(n) != 0) << n << " is not exported";
}

TEST(DnsInstall, CHostThroughPkgConfig) {
  if (RunCommand("command -v pkg-config >/dev/null && command -v cc >/dev/null; echo $?").out != "0\n")
    GTEST_SKIP() << "pkg-config or cc is not installed";
  TempDir prefix;
  const std::string bin = ORLINDE_BINARY_DIR;
  // Output is discarded so that r.out holds just the exit status.
  auto r = RunCommand("cmake --install " + ShellQuote(bin) + " --prefix " + ShellQuote(prefix.path()) +
                      " >/dev/null 2>&1; echo $?");
  ASSERT_EQ(r.out, "0\n");
  std::string libdir;
  // The library directory varies by platform; the one holding orlinde.pc is taken.
  for (const char* d : {"/lib", "/lib64", "/lib/x86_64-linux-gnu", "/lib/i386-linux-gnu"}) {
    if (std::filesystem::exists(prefix.path() + d + "/pkgconfig/orlinde.pc")) libdir = prefix.path() + d;
  }
  ASSERT_FALSE(libdir.empty()) << "orlinde.pc not installed";
  const std::string exe = prefix.path() + "/dnshost";
  // The path is exported first because the shell runs $(pkg-config ...) before cc, and an
  // assignment prefixed to cc would not reach it.
  r = RunCommand("export PKG_CONFIG_PATH=" + ShellQuote(libdir + "/pkgconfig") + "; cc -std=c99 -Wall -Wextra -Werror " +
                 kSanitizeFlags + " -o " + ShellQuote(exe) + " " +
                 ShellQuote(std::string(ORLINDE_TEST_DATA) + "/dns/host.c") + " $(pkg-config --cflags --libs orlinde) 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The temporary prefix is outside the loader's default search path.
  r = RunCommand("LD_LIBRARY_PATH=" + ShellQuote(libdir) + " " + ShellQuote(exe) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("dns host ok"), std::string::npos) << r.out;
}

}  // namespace
