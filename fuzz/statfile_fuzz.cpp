// Fuzzes the statistics-file reader: every record of the file, loading the
// file into the tables and its text export.
//
// Input layout: byte 0 selects the configured user-data length, whether the
// reader ignores a differing length and whether a local table is kept; the
// rest is the file. The file is served from memory through the host file
// functions (paths ending in ".gz" go through them).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_errors.h"
#include "qelsdk_stat.h"
#include "qelsdk_statfile.h"

namespace {

const uint8_t *g_data = nullptr;
size_t g_size = 0;

struct MemFile {
  size_t pos = 0;
};

void *MemOpen(QELSDK, const char *, int) { return new MemFile; }
void *MemCreate(QELSDK, const char *, int) { return nullptr; }
int MemRead(QELSDK, void *file, void *buffer, int size) {
  auto *f = static_cast<MemFile *>(file);
  if (size <= 0) return 0;
  size_t n = g_size - f->pos;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  std::memcpy(buffer, g_data + f->pos, n);
  f->pos += n;
  return static_cast<int>(n);
}
int MemWrite(QELSDK, void *, const void *, int) { return -1; }
int MemClose(QELSDK, void *file) {
  delete static_cast<MemFile *>(file);
  return 0;
}

constexpr const char *kPath = "fuzz-input.gz";
constexpr unsigned kUserLengths[] = {0, 4, 16, 68};

void ReadRecords(QELSDK q) {
  int err = 0;
  LOAD_STAT_HANDLE h = qelsdk_load_init(q, kPath, &err);
  if (h == nullptr) {
    if (err == 0) std::abort();  // a failed open must say why
    return;
  }
  char token[QELSDK_STAT_MAX_TOK_LEN + 1];
  std::vector<unsigned char> user(qelsdk_get_trh_userdata_length(h) + 1);
  int errcode = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    STAT_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.token = token;
    r.userdata = user.size() > 1 ? user.data() : nullptr;
    const int rc = qelsdk_load_record(h, &r, &errcode);
    if (rc != 1 && rc != 5) break;
    if (rc == 1) {
      if (r.tok_len < 2 || r.tok_len > QELSDK_STAT_MAX_TOK_LEN || token[r.tok_len - 1] != '\0') {
        std::fprintf(stderr, "record token length %u out of range\n", r.tok_len);
        std::abort();
      }
      if (r.feature < 1 || r.feature > 205) {
        std::fprintf(stderr, "record feature %d out of range\n", static_cast<int>(r.feature));
        std::abort();
      }
    }
    if (r.feature == 88) std::free(r.ext_value.extRule.binary);
    if (r.feature == 106) std::free(r.ext_value.extRaw.rawdata);
  }
  qelsdk_load_finish(h, 0, errcode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  g_data = data + 1;
  g_size = size - 1;

  QELSDK q = qelsdk_init(0);
  if (q == nullptr) return 0;
  qelsdk_set_table_size(q, 1);
  qelsdk_set_local_table_size(q, 1);
  qelsdk_set_select_local(q, (ctl >> 3) & 1);
  qelsdk_set_userdata_length(q, kUserLengths[ctl & 3]);
  qelsdk_ignore_userdata_length(q, (ctl >> 2) & 1);
  if (qelsdk_set_iofunc(q, MemOpen, MemCreate, MemRead, MemWrite, MemClose) != 0) std::abort();
  if (qelsdk_prepare(q) != 0) {
    qelsdk_close(q);
    return 0;
  }
  ReadRecords(q);
  qelsdk_load_statistics(q, kPath, nullptr, nullptr);
  if (FILE *out = std::fopen("/dev/null", "w")) {
    qelsdk_export_statistics(q, kPath, out);
    qelsdk_export_current_statistics(q, out, 0);
    std::fclose(out);
  }
  qelsdk_close(q);
  return 0;
}
