// Obfuscation scanner throughput in bytes per second over a fixed, seeded
// text: ordinary mail prose with numbers, dates and URLs, and now and then a
// disguised domain or phone number. Text is fed in 4 KiB chunks, the way the
// message scanner hands over decoded body text; scanners are reused between
// messages as in production. The allocs_per_token counter counts heap
// allocations made while scanning (the scanner itself makes none). A memchr
// pass over the same text stands beside it.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "qelsdk_obf.h"
#include "qelsdk_obf_internal.h"
#include "memchr_pass.h"

namespace {

std::atomic<long> g_allocs{0};
bool g_counting = false;

}  // namespace

// Counts every malloc while g_counting is set (glibc's own allocator does
// the work).
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) {
  if (g_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

std::string MakeText() {
  static const char *const kWords[] = {
      "the", "offer", "is", "valid", "until", "Friday", "please", "reply", "to", "this",
      "message", "and", "visit", "our", "site", "for", "more", "details.", "Order", "now,",
      "price", "12.50", "USD", "2010-05-12", "at", "10:30", "http://www.example.com/a",
      "version", "1.2.3", "call", "555 123 4567", "(495) 123-45-67", "id", "0x1f2e",
      "Dear", "customer,", "regards", "team", "account", "verify", "password", "update",
  };
  static const char *const kDisguised[] = {
      "example dot com", "www example com", "555.l23.4567", "+7 495 123 45 6O",
      "userATexampleDOTnet", "e x a m p l e . c o m", "shop (dot) example [.] org",
  };
  std::mt19937 rng(1313);
  std::string text;
  while (text.size() < (1u << 20)) {
    if (rng() % 60 == 0) {
      text += kDisguised[rng() % (sizeof kDisguised / sizeof kDisguised[0])];
    } else {
      text += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
    text += rng() % 12 == 0 ? "\n" : " ";
  }
  return text;
}

long g_tokens = 0;

int CountToken(QELSDK_SCANNER, qel_obf_scanner *, void *, int, const char *, int, const char *,
               int, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  ++g_tokens;
  return 0;
}

void BM_ObfScan(benchmark::State &state) {
  static const std::string text = MakeText();
  const size_t chunk = static_cast<size_t>(state.range(0));
  qel_obf_pool *pool = obf_init(1);
  obf_set_token_callback_ext(pool, &CountToken);
  obf_set_truncate_domains(pool, 1);
  qel_obf_scanner *s = obf_lock_scanner(pool);
  g_tokens = 0;
  g_allocs = 0;
  g_counting = true;
  for (auto _ : state) {
    obf_start_process_message(s, nullptr, nullptr);
    for (size_t i = 0; i < text.size(); i += chunk) {
      const size_t n = std::min(chunk, text.size() - i);
      benchmark::DoNotOptimize(obf_process_chunk(s, text.data() + i, static_cast<int>(n)));
    }
    obf_end_process_message(s);
  }
  g_counting = false;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_msg"] =
      static_cast<double>(g_tokens) / static_cast<double>(state.iterations());
  state.counters["allocs_per_token"] =
      g_tokens > 0 ? static_cast<double>(g_allocs.load()) / static_cast<double>(g_tokens) : 0.0;
  obf_unlock_scanner(s);
  obf_close(pool);
}
BENCHMARK(BM_ObfScan)->Arg(4096)->Arg(256);

void BM_MemchrText(benchmark::State &state) { orlinde_bench::MemchrPass(state, MakeText()); }
BENCHMARK(BM_MemchrText);

}  // namespace
