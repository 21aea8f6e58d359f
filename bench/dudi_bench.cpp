// The lookup service's per-answer costs: copying a parsed record set into an
// answer slot's reused record (what every answer costs the server thread),
// and a subscription that joins a live node and lets it go again (what a
// client pays for a question already asked). Fixed inputs: an MX set of 4
// exchanges and a TXT set of 2 texts built once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dudi_internal.h"

namespace {

// A parsed record set in the parsers' layout: head, entries, strings, names.
std::vector<char> MxSet() {
  const char* names[] = {"mx1.mail.example.com", "mx2.mail.example.com", "backup.example.net", "last.example.org"};
  std::vector<char> buf(1024, 0);
  auto* r = reinterpret_cast<dns_rr_mx*>(buf.data());
  auto* arr = reinterpret_cast<dns_mx*>(r + 1);
  char* s = reinterpret_cast<char*>(arr + 4);
  for (int i = 0; i < 4; ++i) {
    arr[i].priority = 10 * (i + 1);
    arr[i].name = s;
    std::strcpy(s, names[i]);
    s += std::strlen(names[i]) + 1;
  }
  r->dnsmx_cname = s;
  r->dnsmx_qname = s;
  std::strcpy(s, "example.com");
  s += 12;
  r->dnsmx_mx = arr;
  r->dnsmx_nrr = 4;
  r->dnsmx_ttl = 300;
  r->dnsmx_size = 1024;
  r->dnsmx_written = static_cast<unsigned>(s - buf.data());
  return buf;
}

void BM_CopyAnswerIntoSlot(benchmark::State& state) {
  std::vector<char> src = MxSet();
  DUDI_RR s = src.data();
  DUDI_RR slot = nullptr;
  if (dudi_rr_dup(ERBLT_DNS_MX, &s, &slot) != ERBLE_OK) state.SkipWithError("dup");
  for (auto _ : state) {
    benchmark::DoNotOptimize(dudi_rr_dup(ERBLT_DNS_MX, &s, &slot));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * dudi_rr_get_size(&slot));
  dudi_rr_free(&slot);
}
BENCHMARK(BM_CopyAnswerIntoSlot);

void BM_JoinLiveNode(benchmark::State& state) {
  DUDI d = nullptr;
  if (dudi_init(&d, 1024, 0, 0) != ERBLE_OK) {
    state.SkipWithError("context");
    return;
  }
  unsigned char dn[DNS_MAXDN];
  dudi_dns_ptodn("mail.example.com", 0, dn, sizeof dn);
  DUDI_QUERY_NODE first = nullptr;
  if (dudi_table_add(d, ERBLT_DNS_MX, dn, nullptr, 0, nullptr, 0, &first) != ERBLE_OK) state.SkipWithError("add");
  for (auto _ : state) {
    DUDI_QUERY_NODE n = nullptr;
    dudi_table_add(d, ERBLT_DNS_MX, dn, nullptr, 0, nullptr, 0, &n);
    dudi_table_lock(d);
    dudi_table_unsubscribe_node(d, n);
    dudi_table_unlock(d);
  }
  dudi_free(d);
}
BENCHMARK(BM_JoinLiveNode);

}  // namespace
