// Reputation lists: reading a generated sender data set (1M sender
// addresses, 100k address ranges) through the record reader, and look-ups
// per list in memory and constant-database mode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"
#include "reputation/olsenderrep.h"
#include "update/oldatasetstores.h"

namespace {

using namespace Orlinde;

// Writes one data file per process and loads it into Lists objects in either mode. Lists::Load
// points the stores at its own members, lets the record reader fill them and, for disk mode, then
// sets the database path for look-ups. The reading benchmark builds a new Lists per iteration,
// while the look-up benchmarks share the two long-lived ones held by Loaded.
constexpr int kSenders = 1000000;
constexpr int kRanges = 100000;
constexpr char kSet[] = "ol11.bin";

std::string Sender(int i) { return "user" + std::to_string(i) + "@host" + std::to_string(i % 5000) + ".example"; }

// The data set, written once per process.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/orlinde_replistsXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

struct DataSet {
  TempDir dir;
  DataSet() {
    std::string text;
    text.reserve(48u * (kSenders + kRanges));
    char line[128];
    for (int i = 0; i < kSenders; ++i) {
      text += "+,from,";
      text += std::to_string(i % 200 - 100);
      text += ',';
      text += Sender(i);
      text += '\n';
    }
    std::mt19937 rng(7);
    for (int i = 0; i < kRanges; ++i) {
      const uint32_t first = (rng() | 0x01000000u) & ~0xffu;
      std::snprintf(line, sizeof line, "+,sip,%d,%u,%u\n", i % 50 - 25, first, first + 255);
      text += line;
    }
    OLgzbf out(OLgzbf::defaultDataFileKey());
    // Load passes only the directory and kSet, so the reader has to find the file by this name.
    const std::string path = dir.file(std::string(kSet) + ".full.2024-01-01_00-00-00");
    if (!out.openWrite(path, true, true) ||
        out.write(text.data(), static_cast<uint32_t>(text.size())) != static_cast<int>(text.size()) ||
        !out.close()) {
      std::abort();
    }
  }
};
DataSet& Set() {
  static DataSet set;
  return set;
}

struct Lists {
  OLLog log;
  // Takes a reference to log, so log must stay declared above it.
  OLSenderRep senders{log};
  OLSenderIpRep ips;
  OLRcptRep rcpts;
  bool Load(bool disk) {
    // Set before the read, because the mode has to be known when the records arrive.
    senders.diskMode = disk;
    OLDataSetStores stores(log);
    stores.senderRep = &senders;
    stores.senderIpRep = &ips;
    stores.rcptRep = &rcpts;
    const std::string& d = Set().dir.path;
    if (!OLCache::read_cache(d, d, kSet, false, &stores, nullptr, nullptr, 0, 0, 0)) return false;
    if (disk) {
      senders.cdbPath = rcpts.cdbPath = ips.cdbPath = d + "/" + kSet + ".tmp";
      senders.useMmap = rcpts.useMmap = ips.useMmap = true;
    }
    return true;
  }
};

Lists& Loaded(bool disk) {
  static Lists memory, onDisk;
  // Static initialisation runs once even when several benchmark threads arrive together; the
  // others wait until both modes are loaded.
  static const bool ok = memory.Load(false) && onDisk.Load(true);
  if (!ok) std::abort();
  return disk ? onDisk : memory;
}

void BM_ReadSenderSet(benchmark::State& state) {
  // Forces the file to be generated here, outside the timing.
  Set();
  for (auto _ : state) {
    Lists lists;
    benchmark::DoNotOptimize(lists.Load(state.range(0) != 0));
  }
  state.SetItemsProcessed(state.iterations() * (kSenders + kRanges));
  state.SetLabel(state.range(0) != 0 ? "disk" : "memory");
}
BENCHMARK(BM_ReadSenderSet)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SenderLookup(benchmark::State& state) {
  const Lists& lists = Loaded(state.range(0) != 0);
  std::vector<std::string> keys;
  // The product peaks at 32,428,305, well within int. Index 1 gives sender 7919, which is listed;
  // index 127 gives 1,005,713, which is past kSenders and so is a miss.
  for (int i = 0; i < 4096; ++i) keys.push_back(Sender((i * 7919) % (2 * kSenders)));  // half listed
  size_t i = 0;
  int32_t offset = 0;
  for (auto _ : state) {
    // The mask wraps the index correctly only while the key count is 4096, a power of two.
    benchmark::DoNotOptimize(lists.senders.getOffset(keys[i++ & 4095], offset, false));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "disk" : "memory");
}
BENCHMARK(BM_SenderLookup)->Arg(0)->Arg(1)->ThreadRange(1, 8);

void BM_RangeLookup(benchmark::State& state) {
  const Lists& lists = Loaded(state.range(0) != 0);
  std::mt19937 rng(11);
  std::vector<uint32_t> addresses(4096);
  // Bit 24 is set as in the ranges, so both draw from the same 2^23 blocks of 256 addresses. With
  // at most 100,000 blocks listed, only about 1.2% of look-ups hit.
  for (uint32_t& a : addresses) a = rng() | 0x01000000u;
  size_t i = 0;
  int32_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lists.ips.getOffset(addresses[i++ & 4095], offset));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "disk" : "memory");
}
BENCHMARK(BM_RangeLookup)->Arg(0)->Arg(1)->ThreadRange(1, 8);

}  // namespace
