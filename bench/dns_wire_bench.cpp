// DNS wire format on the captured reply corpus (tests/data/dns/replies):
// names converted, packets parsed and built per second on one core.
// Aims: a five-record A answer parsed in under 0.5 us; an answer with 20
// compressed names built in under 1 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dns.h"

namespace {

// Binary mode keeps packet bytes unchanged. A file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Files are read on the first call and kept for the whole run, so pointers into these strings stay
// valid and disk access happens once.
const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(ORLINDE_SOURCE_DIR "/tests/data/dns/replies"))
      files.push_back(e.path().string());
    // Directory order is unspecified; sorting gives every run the same packet order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(ReadAll(f));
    return out;
  }();
  return corpus;
}

// The pointer is borrowed from s and lasts only as long as that string is alive and unchanged.
const dnsc_t* Bytes(const std::string& s) { return reinterpret_cast<const dnsc_t*>(s.data()); }

// The five-record A answer: its question name filters the walk.
void BM_ParseFiveRecordAnswer(benchmark::State& state) {
  const std::string* five = nullptr;
  for (const auto& w : Corpus()) {
    dns_parse p;
    // The parse must succeed before bytes 6 and 7 are read, which keeps short files out. They hold
    // the answer count, high byte first: 00 05 gives 5. The loop does not stop at a match, so the
    // last one is kept.
    if (dns_initparse(&p, Bytes(w), Bytes(w) + w.size(), nullptr) == 0 &&
        ((Bytes(w)[6] << 8) | Bytes(w)[7]) == 5)
      five = &w;
  }
  if (five == nullptr) {
    state.SkipWithError("no five-record answer in the corpus");
    return;
  }
  const dnsc_t* pkt = Bytes(*five);
  dnsc_t qdn[DNS_MAXDN];
  // The question starts right after the fixed header. dns_getdn moves cur past the name while
  // copying it into qdn.
  const dnsc_t* cur = pkt + DNS_HSIZE;
  dns_getdn(pkt, &cur, pkt + five->size(), qdn, sizeof qdn);
  // Skips the question's type and class, two bytes each, leaving cur at the first answer record.
  // The timed loop passes it to dns_initparse, so stepping over the question is not measured.
  cur += 4;
  for (auto _ : state) {
    dns_parse p;
    dns_initparse(&p, pkt, pkt + five->size(), cur);
    // The filter is set again for each pass because p is a fresh parse state every time.
    dns_parse_filter(&p, qdn, DNS_C_IN, DNS_T_A);
    dns_rr rr;
    int n = 0;
    while (dns_nextrr(&p, &rr) > 0) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseFiveRecordAnswer);

// Every record of every section of every captured reply.
void BM_ParseCorpus(benchmark::State& state) {
  const auto& corpus = Corpus();
  size_t bytes = 0;
  for (const auto& w : corpus) bytes += w.size();
  for (auto _ : state) {
    for (const auto& w : corpus) {
      dns_parse p;
      // Packets that cannot be parsed or rewound are passed over; the rewind puts the walk back at
      // the start before records are read.
      if (dns_initparse(&p, Bytes(w), Bytes(w) + w.size(), nullptr) != 0 || dns_rewind(&p) != 0) continue;
      dns_rr rr;
      while (dns_nextrr(&p, &rr) > 0) benchmark::DoNotOptimize(rr.dnsrr_ttl);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseCorpus);

// An answer of 20 PTR records whose names all share the question's suffix.
void BM_BuildTwentyCompressedNames(benchmark::State& state) {
  dnsc_t qdn[DNS_MAXDN];
  dns_ptodn("list.example.com", 0, qdn, sizeof qdn, nullptr);
  // All 20 buffers exist at full size before any record points into them, and the vector never
  // grows, so the dnsrr_dptr values stay valid through the timed loop.
  std::vector<std::vector<dnsc_t>> targets(20, std::vector<dnsc_t>(DNS_MAXDN));
  std::vector<dns_rr> rrs(20);
  for (int i = 0; i < 20; ++i) {
    const std::string t = "h" + std::to_string(i) + ".list.example.com";
    const int n = dns_ptodn(t.c_str(), 0, targets[i].data(), DNS_MAXDN, nullptr);
    dns_rr& rr = rrs[i];
    std::memset(&rr, 0, sizeof rr);
    // Copies only the bytes the name occupies, since the rest of qdn is not initialised; the
    // memset has already cleared the remainder of the record.
    std::memcpy(rr.dnsrr_dn, qdn, dns_dnlen(qdn));
    rr.dnsrr_typ = DNS_T_PTR;
    rr.dnsrr_cls = DNS_C_IN;
    rr.dnsrr_ttl = 60;
    rr.dnsrr_dptr = targets[i].data();
    rr.dnsrr_dsz = static_cast<unsigned>(n);
    rr.dnsrr_dend = targets[i].data() + n;
  }
  // One buffer serves every iteration, so no allocation is timed and each packet overwrites the
  // last.
  std::vector<dnsc_t> buf(1232);
  size_t bytes = 0;
  for (auto _ : state) {
    dns_packet pk;
    dns_initpacket(&pk, buf.data(), static_cast<unsigned>(buf.size()), qdn, DNS_T_PTR, DNS_C_IN);
    // The data are complete names in their own buffers, so no parse state goes with them, unlike
    // in BM_RebuildCorpus, where they lie inside another packet.
    for (const dns_rr& rr : rrs) dns_addrr(&pk, nullptr, &rr);
    dns_end_section(&pk, DNS_S_ALL);
    // Taken after the last section is closed. The inputs never change, so the value kept from the
    // final iteration stands for all of them.
    bytes = static_cast<size_t>(pk.dnspk_end - pk.dnspk_pkt);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["packet_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BuildTwentyCompressedNames);

// Parse and re-build every captured reply.
void BM_RebuildCorpus(benchmark::State& state) {
  const auto& corpus = Corpus();
  std::vector<dnsc_t> buf(4096);
  for (auto _ : state) {
    for (const auto& w : corpus) {
      dns_parse p;
      if (dns_initparse(&p, Bytes(w), Bytes(w) + w.size(), nullptr) != 0) continue;
      dns_rr rr;
      // The first record the walk returns supplies the name, type and class of the new packet's
      // question, so a packet that yields none cannot be rebuilt.
      if (dns_nextrr(&p, &rr) <= 0) continue;
      dns_packet pk;
      dns_initpacket(&pk, buf.data(), static_cast<unsigned>(buf.size()), rr.dnsrr_dn, rr.dnsrr_typ, rr.dnsrr_cls);
      // Builder and parser are both moved to the same section before its records are copied, so
      // each record returns to the section it came from.
      for (int sec = DNS_S_AN; sec <= DNS_S_AR; ++sec) {
        dns_end_section(&pk, sec);
        dns_rewind_sec(&p, sec);
        while (dns_nextrr(&p, &rr) > 0) {
          // An OPT record reuses the class and TTL fields for EDNS payload size and flags, so it
          // takes its own path instead of the one for ordinary records.
          if (rr.dnsrr_typ == DNS_T_OPT) {
            dns_addOPT(pk.dnspk_pkt, &pk.dnspk_cur, pk.dnspk_end, &rr);
          } else {
            dns_addrr(&pk, &p, &rr);
          }
        }
      }
      dns_end_section(&pk, DNS_S_ALL);
      benchmark::DoNotOptimize(pk.dnspk_end);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_RebuildCorpus);

// The mix covers names with and without a final dot, many short labels, one long label, and an
// escaped dot: the C++ text x\\.y is x\.y, a single label of three bytes.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "www.example.com", "mail.example.co.uk.", "4.3.2.1.zen.spamhaus.example", "_sip._udp.example.net",
      "a.b.c.d.e.f.example.org", "very-long-label-of-the-host-name.department.example.com", "x\\.y.example",
      "lbl8.example.net."};
  return names;
}

void BM_NamesToWire(benchmark::State& state) {
  dnsc_t dn[DNS_MAXDN];
  for (auto _ : state)
    for (const auto& n : Names()) benchmark::DoNotOptimize(dns_ptodn(n.c_str(), static_cast<unsigned>(n.size()), dn, sizeof dn, nullptr));
  // Each iteration converts the whole list, so the item rate is in names, eight per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Names().size()));
}
BENCHMARK(BM_NamesToWire);

void BM_WireToText(benchmark::State& state) {
  // The wire forms are prepared before the loop, so only the conversion back to text is timed.
  std::vector<std::vector<dnsc_t>> wires;
  for (const auto& n : Names()) {
    std::vector<dnsc_t> dn(DNS_MAXDN);
    dns_ptodn(n.c_str(), 0, dn.data(), DNS_MAXDN, nullptr);
    wires.push_back(dn);
  }
  // One buffer takes every result in turn; the benchmark needs none of the texts afterwards.
  char text[DNS_MAXNAME];
  for (auto _ : state)
    for (const auto& w : wires) benchmark::DoNotOptimize(dns_dntop(w.data(), text, sizeof text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * wires.size()));
}
BENCHMARK(BM_WireToText);

}  // namespace
