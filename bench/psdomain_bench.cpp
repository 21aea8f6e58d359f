// Pseudo-domain conversions per second on one core with a rule file of
// 1,000 transformations, each with its own hoster, and a default
// transformation: URLs under hosters (a user name in the path or a
// sub-domain) and under other hosts, drawn with a fixed seed. Also the time
// to load that rule file.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "urlencode.h"

namespace {

// Generates a rule file, loads it through the handle API and times two things: converting URLs
// with one handle kept for the whole run, and opening and closing a handle per iteration. Both
// benchmarks go through Load, which takes the path from RuleFile, so the file is generated on
// behalf of whichever runs first. Rule ids and URL hosters share the range 1 to kTransforms, so a
// drawn hoster has an entry in the file.
constexpr int kTransforms = 1000;

// A temporary file removed at exit.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// The rule file, written once into a temporary file.
const std::string &RuleFile() {
  // The string initialises path in place; a TempFile temporary copied in here would unlink the
  // file as it was destroyed.
  static const TempFile file{[] {
    std::string text = "# generated\n#!code\n";
    text += "0 ^[a-z]+://(?:www\\.)?([^/:?#]+)\t${encode_lower($1)}\n";
    for (int i = 1; i <= kTransforms; ++i) {
      const std::string n = std::to_string(i);
      if (i % 3 == 0) {
        text += n + " ^https?://(?:www\\.)?([a-z0-9-]+)\\.h" + n +
                "\\.net(?:/|$)\t${tolower($1)}.${get_hoster()}\n";
      } else if (i % 3 == 1) {
        text += n + " ^https?://(?:www\\.)?h" + n +
                "\\.net/(?:~|user/)([^/?#]+)\t${get_hoster()}.${encode_lower($1)}\n";
      } else {
        // This pattern names no host, so only the hoster entry ties it to a domain. For /cat/item5
        // the groups are cat and item5; the second is optional, hence the ifexists.
        text += n + " ^https?://[^/]+/([a-z]+)/(\\w+)?\t$1.${ifexists($2, $2, \"x\")}.${md5($1)}\n";
      }
    }
    text += "#!hosters\n";
    // Each hoster points at the transformation of the same number: h7.net at 7.
    for (int i = 1; i <= kTransforms; ++i) text += "h" + std::to_string(i) + ".net " + std::to_string(i) + "\n";
    char name[] = "/tmp/psdomain_bench_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) name[0] = '\0';
      close(fd);
    }
    return std::string(name);
  }()};
  return file.path;
}

std::vector<std::string> Urls() {
  // The C++ standard fixes mt19937's sequence, and % is used instead of a library distribution, so
  // the list does not vary between platforms.
  std::mt19937 rng(20241217);
  std::vector<std::string> urls;
  static const char *const kUsers[] = {"alice", "Bob.Smith", "c_d", "joe123", "x-y"};
  for (int i = 0; i < 4096; ++i) {
    const int h = 1 + static_cast<int>(rng() % kTransforms);
    const std::string host = "h" + std::to_string(h) + ".net";
    const std::string user = kUsers[rng() % 5];
    switch (rng() % 4) {
      case 0: urls.push_back("http://www." + host + "/~" + user + "/index.html"); break;
      // With alice and h = 3 the host is alix.h3.net, the form that rules with an id divisible by
      // 3 expect.
      case 1: urls.push_back("https://" + user.substr(0, 3) + "x." + host + "/page?id=" + std::to_string(i)); break;
      case 2: urls.push_back("http://" + host + "/"); break;  // main page
      default: urls.push_back("http://shop" + std::to_string(i % 97) + ".example.com/cat/item" + std::to_string(i)); break;
    }
  }
  return urls;
}

PSDOM Load() {
  int err = 0;
  PSDOM h = psdomain_init(RuleFile().c_str(), &err);
  if (h == nullptr) std::fprintf(stderr, "rule file did not load: %d\n", err);
  return h;
}

void BM_UrlToPseudoDomain(benchmark::State &state) {
  PSDOM h = Load();
  if (h == nullptr) {
    state.SkipWithError("no handle");
    return;
  }
  const auto urls = Urls();
  size_t i = 0, converted = 0;
  for (auto _ : state) {
    const std::string &u = urls[i++ % urls.size()];
    char *out = nullptr;
    int len = 0;
    if (url_to_psdomain(h, u.data(), static_cast<int>(u.size()), &out, &len) == PSDOM_OK) ++converted;
    psdomain_free_result(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // A share from 0 to 1: 3,072 successes in 4,096 iterations give 0.75.
  state.counters["converted"] = benchmark::Counter(static_cast<double>(converted) /
                                                   static_cast<double>(state.iterations()));
  psdomain_close(h);
}
BENCHMARK(BM_UrlToPseudoDomain);

void BM_LoadRuleFile(benchmark::State &state) {
  for (auto _ : state) {
    PSDOM h = Load();
    benchmark::DoNotOptimize(h);
    psdomain_close(h);
  }
  // The extra one is the default transformation, id 0; hoster lines are not counted.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kTransforms + 1));
}
BENCHMARK(BM_LoadRuleFile)->Unit(benchmark::kMillisecond);

}  // namespace
