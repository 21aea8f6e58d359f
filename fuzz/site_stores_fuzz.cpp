// Fuzzes the readers of the site-local store files: the greylist map, the
// relay auto-ignore counts (as text and as a gzip buffer file) and the
// block/approve list files.
//
// Input layout: byte 0 selects the reader (bits 0-1: greylist, counts,
// lists) and its form (bits 2-3: greylist from a file or a text; counts as
// text, as raw file bytes or wrapped in a well-formed gzip file); the rest
// is the file. Each reader's result is checked against properties that must hold
// for any input: tables within their bounds, entries in their normal form,
// and a save followed by a load giving back the same content.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "reputation/olautoignore.h"
#include "reputation/olblockapprove.h"
#include "reputation/olgreylist.h"

#include "fuzz_input_file.h"

namespace {

using fuzz_util::InputPath;
using Orlinde::OLAutoIgnore;
using Orlinde::OLBlockApprove;
using Orlinde::OLGreyList;

constexpr int64_t kNow = 1700000000;

Orlinde::OLLog& Log() {
  static Orlinde::OLLog log;
  return log;
}

void WriteInput(std::string_view bytes) {
  FILE* f = std::fopen(InputPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

void Greylist(std::string_view file, bool fromFile) {
  OLGreyList grey(Log());
  grey.setClock([] { return kNow; });
  grey.capacity.store(50);
  if (fromFile) {
    WriteInput(file);
    grey.loadGreylistMap(InputPath());
  } else {
    grey.loadGreylistText(file);
  }
  const int64_t n = grey.size();
  if (n < 0 || n > 50) std::abort();
  // What was loaded writes out and reads back whole.
  const std::string text = grey.mapText();
  OLGreyList back(Log());
  back.setClock([] { return kNow; });
  back.capacity.store(50);
  back.loadGreylistText(text);
  if (back.size() != n || back.mapText() != text) std::abort();
}

// A per-process directory for the counts file, which is read by directory.
const std::string& CountsDir() {
  static const std::string dir = [] {
    const std::string d = InputPath() + ".d";
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    return d;
  }();
  return dir;
}

// Restores `ai` from `file`: as text, as raw bytes of the counts file, or
// as the text of a well-formed counts file.
int Restore(OLAutoIgnore& ai, std::string_view file, int how) {
  const std::string path = CountsDir() + "/" + OLAutoIgnore::kFileName;
  switch (how) {
    case 0:
      return ai.restoreText(file);
    case 1: {
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) std::abort();
      if (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
      std::fclose(f);
      return ai.restoreIpMap(CountsDir());
    }
    default:
      if (!Orlinde::OLgzbf::fromString(std::string(file), path)) std::abort();
      return ai.restoreIpMap(CountsDir());
  }
}

void AutoIgnore(std::string_view file, int how) {
  OLAutoIgnore ai(Log());
  ai.setClock([] { return kNow; });
  ai.setMaxEntries(40);
  const int rc = Restore(ai, file, how);
  if (rc != OLAutoIgnore::kRestored && rc != OLAutoIgnore::kBadFile && rc != OLAutoIgnore::kExpired) {
    std::abort();
  }
  const auto counts = ai.counts();
  if (counts.size() > 40) std::abort();
  if (rc != OLAutoIgnore::kRestored && !counts.empty()) std::abort();
  // A well-formed file holding the text gives what the text gives.
  if (how == 2) {
    OLAutoIgnore plain(Log());
    plain.setClock([] { return kNow; });
    plain.setMaxEntries(40);
    if (plain.restoreText(file) != rc || plain.counts() != counts) std::abort();
  }
  // The text the store writes restores to the same counts.
  OLAutoIgnore back(Log());
  back.setClock([] { return kNow; });
  back.setMaxEntries(40);
  const int again = back.restoreText(ai.mapText());
  if (again != OLAutoIgnore::kRestored && again != OLAutoIgnore::kExpired) std::abort();
  if (again == OLAutoIgnore::kRestored && back.counts() != counts) std::abort();
}

void Lists(std::string_view file) {
  OLBlockApprove::EntrySet fromText, fromFile;
  OLBlockApprove::parseText(file, fromText);
  WriteInput(file);
  if (OLBlockApprove::parseBA(InputPath(), fromFile) != 1) std::abort();
  if (fromText != fromFile) std::abort();
  for (const std::string& e : fromText) {
    if (e.empty() || e.size() > OLBlockApprove::kMaxLinePiece) std::abort();
    for (const char c : e) {
      if (c >= 'A' && c <= 'Z') std::abort();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  const int variant = (data[0] >> 2) & 3;
  switch (data[0] & 3) {
    case 0:
      Greylist(file, variant != 0);
      break;
    case 1:
      AutoIgnore(file, variant % 3);
      break;
    default:
      Lists(file);
      break;
  }
  return 0;
}
