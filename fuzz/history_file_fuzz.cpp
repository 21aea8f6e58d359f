// Fuzzes the reader of the learned-history files (rule and word forms).
//
// Input layout: byte 0 bit 0 selects the word history (else the rule
// history), bit 1 the incremental file (else the full file), bit 2 the
// server word history's data-set name, bit 3 writes the rest as the raw file
// bytes (else the rest is the history text, packed into the file's gzip
// container). Whatever loads is written again and read back; the copy must
// hold the same number of rows.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "reputation/olrulehistory.h"
#include "reputation/olwordhistory.h"

namespace {

const std::string& WorkDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/orlinde_histfuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void WriteRaw(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

void Clean() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(WorkDir(), ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

template <typename History>
size_t Count(const History& h);
template <>
size_t Count(const Orlinde::OLRuleHistory& h) { return h.rowCount(); }
template <>
size_t Count(const Orlinde::OLWordHistory& h) { return h.wordCount(); }

// Loads the files, saves the result (when anything loaded) and checks that
// a fresh history reads the same number of rows back.
template <typename History>
void LoadSaveLoad(History& first, History& second, bool global) {
  Orlinde::OLTrainingMessage nothing;
  first.init(WorkDir(), "");
  if (global) return;  // the server history never writes
  const size_t n = Count(first);
  Clean();
  first.saveMessageData(nothing, 3, 1, 50);  // marks a change, adds nothing
  if (first.save() != 1) std::abort();
  second.init(WorkDir(), "");
  if (Count(second) != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool word = data[0] & 1;
  const bool incr = data[0] & 2;
  const bool global = word && (data[0] & 4);
  const bool raw = data[0] & 8;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  Clean();
  std::string name = word ? (global ? "ol6.bin" : "olwh.bin") : "olrh.bin";
  name += incr ? ".incr" : ".full";
  if (global) name += ".2026-01-01_00:00:00";
  const std::string path = WorkDir() + "/" + name;
  if (raw) {
    WriteRaw(path, body);
  } else {
    Orlinde::OLgzbf file;
    if (!file.openWrite(path, !incr, true)) std::abort();
    if (!body.empty()) file.write(body.data(), static_cast<uint32_t>(body.size()));
    if (!file.close()) std::abort();
  }
  Orlinde::OLLog log;
  if (word) {
    Orlinde::OLWordHistory first(&log), second(&log);
    first.globalMode.store(global);
    first.maxEntries.store(1 << 20);
    second.maxEntries.store(1 << 20);
    LoadSaveLoad(first, second, global);
  } else {
    Orlinde::OLRuleHistory first(log), second(log);
    LoadSaveLoad(first, second, false);
  }
  return 0;
}
