// Fuzzes the checks a downloaded data-set file passes before it is stored:
// the checksum comparison, the content check of the set (none, scrambled
// rule text, or the enciphered gzip container) and the write through a
// temporary name.
//
// Input layout: byte 0 picks the data set (1, 2, 3, 5 or 23) and whether the
// target name holds "full"; byte 1 bit 0 sends the bytes' true MD5 as the
// checksum (otherwise the next 32 bytes are the checksum); the rest is the
// file. Checked: a file is stored exactly when the checksum matches and the
// content check passes, and then holds the bytes; a refused file leaves
// nothing behind, not even a temporary file.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "update/olxmlrpc.h"

using Orlinde::OLLog;
using Orlinde::OLUtils;
using Orlinde::OLXmlRpc;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/update_item_fuzz.XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static OLLog log;
  static OLXmlRpc client(log);
  static const int kSets[] = {1, 2, 3, 5, 23};
  const int set = kSets[(data[0] & 0x7f) % 5];
  const bool fullName = (data[0] & 0x80) != 0;
  const bool trueSum = (data[1] & 1) != 0;
  size_t at = 2;
  std::string checksum;
  if (!trueSum) {
    if (size - at < 32) return 0;
    checksum.assign(reinterpret_cast<const char*>(data + at), 32);
    at += 32;
  }
  const std::vector<char> bytes(data + at, data + size);
  const std::string content(bytes.begin(), bytes.end());
  if (trueSum) checksum = OLUtils::getMD5(content);

  const std::string path =
      Dir() + "/ol" + std::to_string(set) + (fullName ? ".bin.full.x" : ".bin.incr.x");
  const bool expectCheck = checksum.size() > 4 && checksum == OLUtils::getMD5(content) &&
                           client.checkContent(set, path, content);
  const bool stored = client.fileViaData(set, path, checksum, bytes);
  // An empty file is written as nothing and reported as not stored.
  if (stored != (expectCheck && !content.empty())) std::abort();
  if (stored) {
    std::string back;
    if (!OLUtils::fileToString(back, path) || back != content) std::abort();
    unlink(path.c_str());
  }
  if (Entries(Dir()) != 0) std::abort();
  return 0;
}
