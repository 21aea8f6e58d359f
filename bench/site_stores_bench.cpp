// The site-local stores on the scoring path, on 1 and 8 threads: digest
// burst detections, greylist checks and block/approve sender checks per
// second. Aim: 8 threads reach at least 4 times the rate of one (the stores
// shard their tables or take their lock shared; no global lock is held
// across a file write). Inputs are fixed and drawn in a seeded order.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "reputation/olblockapprove.h"
#include "reputation/oldigestburst.h"
#include "reputation/olgreylist.h"

namespace {

using Orlinde::OLBlockApprove;
using Orlinde::OLDigestBurst;
using Orlinde::OLGreyList;

// Measures three stores through calls made by several benchmark threads on shared objects. The
// input set and each store are built on first use inside function-local statics, so one thread
// builds while the others wait, and that cost falls before the timed loops. Inside a loop each
// thread draws its own picks from a private generator state and only reads the shared inputs. The
// results are added up, both to keep the calls from being optimised away and, for two of the
// stores, to check that the expected path was measured.
constexpr int64_t kNow = 1700000000;
constexpr int kDigests = 4096;
constexpr int kTriplets = 50000;
constexpr int kListEntries = 10000;
constexpr int kAddresses = 4096;

// Xorshift step: it advances the caller's state in place and returns it. A state of zero would
// stay zero for good, so seeds must be nonzero.
uint32_t Next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

Orlinde::OLLog& Log() {
  static Orlinde::OLLog log;
  return log;
}

struct Inputs {
  std::vector<std::string> digests;
  std::vector<std::string> senders;
  std::vector<std::string> ips, froms, tos;
  std::vector<std::vector<std::string>> addresses;
  Inputs() {
    uint32_t x = 2463534242u;
    char buf[64];
    for (int i = 0; i < kDigests; ++i) {
      std::snprintf(buf, sizeof buf, "%08x%08x", Next(x), Next(x));
      digests.push_back(buf);
    }
    for (int i = 0; i < 64; ++i) senders.push_back("sender" + std::to_string(i) + "@example.org");
    for (int i = 0; i < kTriplets; ++i) {
      const uint32_t r = Next(x);
      std::snprintf(buf, sizeof buf, "198.51.%u.%u", (r >> 8) & 255, r & 255);
      ips.push_back(buf);
      froms.push_back("user" + std::to_string(i) + "@sender" + std::to_string(r % 997) + ".example");
      tos.push_back("rcpt" + std::to_string(r % 300) + "@site.example");
    }
    for (int i = 0; i < kAddresses; ++i) {
      // Draws from 0 to 19999, while the lists name domains 0 to 9999. List entries are lower case
      // and lack the "Mail." label, so a hit needs case folding and a parent-domain match.
      const uint32_t r = Next(x) % (2 * kListEntries);
      // Half the asked domains are listed (at a subdomain), half are not.
      addresses.push_back({"From.User" + std::to_string(i) + "@Mail.Domain" + std::to_string(r) + ".Example"});
    }
  }
};

const Inputs& In() {
  static const Inputs in;
  return in;
}

OLDigestBurst& Burst() {
  // Never deleted, so no destructor of the store runs at exit after the static log is gone. The
  // clock and timeout are set before any thread can get the pointer.
  static OLDigestBurst* b = [] {
    auto* d = new OLDigestBurst(Log());
    d->setClock([] { return kNow; });
    d->timeout_s.store(1000000);
    return d;
  }();
  return *b;
}

OLGreyList& Grey() {
  static OLGreyList* g = [] {
    auto* l = new OLGreyList(Log());
    l->setClock([] { return kNow; });
    const Inputs& in = In();
    // Shows every triplet to the store once, so that BM_GreylistCheck meets only known ones. The
    // clock stands still at kNow, so no waiting time passes between this and the timed checks.
    for (int i = 0; i < kTriplets; ++i) {
      l->checkGreylist(in.ips[i].c_str(), in.froms[i].c_str(), in.tos[i].c_str());
    }
    return l;
  }();
  return *g;
}

// The lists are written to a fresh directory and loaded as the engine
// loads them.
OLBlockApprove& Lists() {
  static OLBlockApprove* ba = [] {
    auto* b = new OLBlockApprove();
    std::string blocked, approved;
    // Even numbers go to the blocked list and odd ones to the approved list, 5000 domains each.
    // The 10000 full addresses added to the blocked list only make it larger: no benchmark address
    // is at else.example.
    for (int i = 0; i < kListEntries; ++i) {
      (i % 2 == 0 ? blocked : approved) += "domain" + std::to_string(i) + ".example\n";
      blocked += "someone" + std::to_string(i) + "@else.example\n";
    }
    // A writable array, because mkdtemp fills in the X characters in place.
    char dir[] = "/tmp/orlinde_site_stores_benchXXXXXX";
    if (mkdtemp(dir) == nullptr) return b;
    const std::string d = dir;
    auto write = [&](const char* name, const std::string& text) {
      if (std::FILE* f = std::fopen((d + "/" + name).c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
      }
    };
    write(OLBlockApprove::kBlockedFile, blocked);
    write(OLBlockApprove::kApprovedFile, approved);
    // Has to run after both files are written and before they are removed; rmdir in turn needs the
    // directory to be empty.
    b->init(d);
    std::remove((d + "/" + OLBlockApprove::kBlockedFile).c_str());
    std::remove((d + "/" + OLBlockApprove::kApprovedFile).c_str());
    rmdir(dir);
    return b;
  }();
  return *ba;
}

void BM_BurstDetect(benchmark::State& state) {
  const Inputs& in = In();
  OLDigestBurst& burst = Burst();
  // A different start for each thread (88172645, 88180564, ...), so that the threads do not ask
  // for the same keys in step.
  uint32_t x = 88172645u + static_cast<uint32_t>(state.thread_index()) * 7919u;
  size_t verdicts = 0;
  for (auto _ : state) {
    // One draw makes both picks from separate bits: the low 6 choose the sender, the next 12 the
    // digest. For r = 1000 that is sender 40 and digest 15.
    const uint32_t r = Next(x);
    verdicts += burst.ol_burst_detect(in.senders[r % 64], in.digests[(r >> 6) % kDigests]).size();
  }
  benchmark::DoNotOptimize(verdicts);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BurstDetect)->Threads(1)->Threads(8)->UseRealTime();

void BM_GreylistCheck(benchmark::State& state) {
  const Inputs& in = In();
  OLGreyList& grey = Grey();
  uint32_t x = 88172645u + static_cast<uint32_t>(state.thread_index()) * 7919u;
  int64_t waiting = 0;
  for (auto _ : state) {
    const uint32_t i = Next(x) % kTriplets;
    // The comparison binds tighter than +=, so this adds 1 for each answer of 0. After the loop
    // the sum must equal the iteration count.
    waiting += grey.checkGreylist(in.ips[i].c_str(), in.froms[i].c_str(), in.tos[i].c_str()) == 0;
  }
  if (waiting != static_cast<int64_t>(state.iterations())) state.SkipWithError("a known triplet passed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GreylistCheck)->Threads(1)->Threads(8)->UseRealTime();

void BM_BlockApproveCheck(benchmark::State& state) {
  const Inputs& in = In();
  OLBlockApprove& ba = Lists();
  uint32_t x = 88172645u + static_cast<uint32_t>(state.thread_index()) * 7919u;
  // Counts answers other than kNeither. The check after the loop ignores runs of up to 1000
  // iterations, since a very short run can miss by chance.
  int64_t hits = 0;
  for (auto _ : state) {
    hits += ba.checkBA(in.addresses[Next(x) % kAddresses], true) != OLBlockApprove::kNeither;
  }
  // About half the asked domains are listed.
  if (state.iterations() > 1000 && hits == 0) state.SkipWithError("no address hit the lists");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockApproveCheck)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
