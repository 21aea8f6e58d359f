// url_parse throughput in URLs per second over a fixed, seeded mix of the
// URL shapes found in mail: domains with paths and queries, escapes, IPv4
// and IPv6 hosts, logins and ports.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qelsdk_url.h"

namespace {

std::vector<std::string> MakeUrls() {
  static const char *const kShapes[] = {
      "http://www.example%u.com/path/to/page%u.html?id=%u&ref=mail",
      "https://Sub.Domain%u.Example.co.uk//a//b/%%7Euser%u/?q=%%41%%20b#frag%u",
      "http://10.%u.2.%u:8080/track?u=%u",
      "http://[2001:db8::%x]:%u/x?y=%u",
      "mailto:user%u@example%u.org?subject=%u",
      "http://user:pass%u@login%u.example.net/account/verify.php?%u",
      "ftp://files%u.example.com/pub/file%u.tar.gz#%u",
  };
  std::mt19937 rng(4242);
  std::vector<std::string> urls;
  for (int i = 0; i < 1024; ++i) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kShapes[rng() % (sizeof kShapes / sizeof kShapes[0])], rng() % 256u,
                  rng() % 256u, rng() % 100000u);
    urls.emplace_back(buf);
  }
  return urls;
}

void BM_UrlParse(benchmark::State &state) {
  static const auto urls = MakeUrls();
  qelsdk_url url;
  for (auto _ : state) {
    for (const auto &u : urls) {
      url_start(&url);
      const int n = url_parse(&url, u.data(), static_cast<int>(u.size()), 1, nullptr);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(url.len);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(urls.size()));
}

}  // namespace

BENCHMARK(BM_UrlParse);
