// URL library throughput: parse_url and url_to_domain calls per second on
// the URLs found in the generated mail corpus (scripts/gen_corpus.py, fixed
// seed, written at build time), each URL once per pass.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus_files.h"
#include "urlencode.h"

namespace {

// Every "http://" or "https://" URL of the corpus, up to white space, a
// quote or an angle bracket.
std::vector<std::string> CorpusUrls() {
  std::vector<std::string> urls;
  for (const std::string &text : orlinde_bench::ReadCorpusFiles(ORLINDE_URL_CORPUS)) {
    for (size_t pos = 0; (pos = text.find("http", pos)) != std::string::npos;) {
      const size_t rest = text.compare(pos, 7, "http://") == 0 ? 7 : text.compare(pos, 8, "https://") == 0 ? 8 : 0;
      if (rest == 0) {
        pos += 4;
        continue;
      }
      size_t end = pos + rest;
      while (end < text.size() && std::strchr(" \t\r\n\"'<>", text[end]) == nullptr) ++end;
      urls.push_back(text.substr(pos, end - pos));
      pos = end;
    }
  }
  if (urls.empty()) std::fprintf(stderr, "no URLs in %s\n", ORLINDE_URL_CORPUS);
  return urls;
}

const std::vector<std::string> &Urls() {
  static const std::vector<std::string> urls = CorpusUrls();
  return urls;
}

void BM_ParseUrl(benchmark::State &state) {
  const auto &urls = Urls();
  char buf[2048];
  int64_t bytes = 0;
  for (const auto &u : urls) bytes += static_cast<int64_t>(u.size());
  for (auto _ : state) {
    for (const auto &u : urls) {
      url_data d;
      std::memset(&d, 0, sizeof d);
      d.url_full = buf;
      d.url_full_size = sizeof buf;
      parse_url(&d, u.data(), static_cast<int>(u.size()), URL_PART_ALL);
      benchmark::DoNotOptimize(d.site_len);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_UrlToDomain(benchmark::State &state) {
  const auto &urls = Urls();
  BLOWFISH_KEY key;
  blowfish_set_key(&key, 9, reinterpret_cast<const unsigned char *>("bench key"));
  char buf[512];
  int64_t bytes = 0;
  for (const auto &u : urls) bytes += static_cast<int64_t>(u.size());
  for (auto _ : state) {
    for (const auto &u : urls) {
      const int r = url_to_domain(&key, u.data(), static_cast<int>(u.size()), buf, sizeof buf, 0);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace

BENCHMARK(BM_ParseUrl);
BENCHMARK(BM_UrlToDomain);
