// Name services of the token scanner on fixed inputs: the TLD check over a
// mix of host names, Punycode encoding of international labels, and charset
// conversion to UTF-8 through a pooled converter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_iconv.h"
#include "qelsdk_punycode.h"
#include "qelsdk_tld.h"

namespace {

#if !defined(NDEBUG)
// Times three separate services, each on inputs built before its timed loop. The TLD check and the
// Punycode encoder are called without a handle, while the charset conversion needs one that has
// been initialised, sized and prepared, and its slot carries a converter from one iteration to the
// next. In builds with assertions this initialiser prints its warning before main starts.
const bool kWarned = (std::fprintf(stderr, "WARNING: built with assertions; timings are not representative\n"), true);
#endif

const std::vector<std::string> &Hosts() {
  static const std::vector<std::string> hosts = {
      "mail.example.co.uk", "www.google.com",     "a.b.c.d.example.org",  "co.uk",
      "example.nosuchtld",  "shop.example.com.br", "news.bbc.co.uk",      "localhost",
      "cdn.x.y.z.example.ru", "www.example.xn--p1ai", "ab.ca",            "example.museum"};
  return hosts;
}

void BM_CheckTld(benchmark::State &state) {
  const auto &hosts = Hosts();
  size_t bytes = 0;
  for (const auto &h : hosts) bytes += h.size();
  for (auto _ : state) {
    for (const auto &h : hosts) {
      // Reset for each host so that no value carries over from the previous check.
      unsigned pre = 0;
      benchmark::DoNotOptimize(
          qelsdk_check_tld_internal(h.data(), static_cast<unsigned>(h.size()), &pre));
      benchmark::DoNotOptimize(pre);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hosts.size()));
}
BENCHMARK(BM_CheckTld);

void BM_PunycodeEncode(benchmark::State &state) {
  std::mt19937 rng(11);
  std::vector<punycode_uint> label(static_cast<size_t>(state.range(0)));
  // About two thirds of the code points are Cyrillic (U+0430 to U+044F) and the rest ASCII
  // letters, so the encoder has both basic and extended code points to handle.
  for (auto &cp : label) cp = rng() % 3 ? 0x430 + rng() % 32 : 'a' + rng() % 26;
  char out[1024];
  for (auto _ : state) {
    // Passed by address with the buffer's capacity, so it is set again each time in case the call
    // overwrites it with the output length.
    punycode_uint len = sizeof(out);
    benchmark::DoNotOptimize(qelsdk_punycode_encode(static_cast<punycode_uint>(label.size()),
                                                    label.data(), nullptr, &len, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * label.size()));
}
BENCHMARK(BM_PunycodeEncode)->Arg(12)->Arg(63);

void BM_IconvDecode(benchmark::State &state) {
  QELSDK h = qelsdk_init(0);
  if (h == nullptr || qelsdk_set_table_size(h, 0) != 0 || qelsdk_prepare(h) != 0) {
    state.SkipWithError("no handle");
    return;
  }
  std::mt19937 rng(3);
  std::string in(static_cast<size_t>(state.range(0)), '\0');
  // Three bytes in four fall in 0xC0 to 0xFF, the Cyrillic letters of windows-1251, which take two
  // bytes each in UTF-8.
  for (auto &c : in) c = static_cast<char>(rng() % 4 ? 0xC0 + rng() % 64 : 'a' + rng() % 26);
  // No windows-1251 character needs more than three UTF-8 bytes, so the output always fits: 1,024
  // input bytes get 3,072 bytes of room.
  std::string out(in.size() * 3, '\0');
  mp_iconv_scan slot{};
  for (auto _ : state) {
    // The decoder's pattern: acquire (from its slot), convert, park in the slot.
    mp_iconv_scan rec{};
    // The slot is empty only on the first pass; later passes find what the unlock below parked
    // there.
    qelsdk_iconv_lock_utf8(h, "windows-1251", &slot, &rec);
    size_t read = 0, written = 0;
    qelsdk_iconv_decode(&rec, in.data(), in.size(), out.data(), out.size(), &read, &written);
    benchmark::DoNotOptimize(out.data());
    qelsdk_iconv_unlock_utf8(h, &rec, &slot);
  }
  // With no slot to park in, this gives up the last converter, which has to happen while the
  // handle is still open.
  qelsdk_iconv_unlock_utf8(h, &slot, nullptr);
  qelsdk_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IconvDecode)->Arg(1024)->Arg(64 * 1024);

}  // namespace
