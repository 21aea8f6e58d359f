// statdump: prints one feature-statistics file (plain or gzip) as text on
// the standard output: the library's comment header and one line per record,
// with a printer of its own for RAW records, whose binary payload the library
// cannot print.
//
// Usage: statdump <stat file>
// Exit status: 0 after a complete export, 1 for a usage error or a failed
// set-up, otherwise the library's result code of the failed export.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qelsdk.h"
#include "qelsdk_statfile.h"
#include "qelsdk_raw_internal.h"
#include "qelsdk_statfile_internal.h"

namespace {

// Statistics table size handed to the library, in thousands of records: the
// export reads the file straight through and keeps nothing in tables.
constexpr unsigned kMaxTableSize = 0;

constexpr int kRawFeature = 106;

// `err` is the errno of the failed call, or 0 when that call sets none (the
// library's result codes carry their own meaning).
#define DUMP_ERROR(err, code, ...) \
  QELSDK_ERROR("statdump", "main", __LINE__, (err), (code), __VA_ARGS__)

// Prints the generic line of a RAW record.
int print_length_line(FILE *outf, const char *token, uint32_t len) {
  return fprintf(outf, "%s, %u bytes of binary data\n", token, len) < 0 ? QELSDK_ERRWRFILE
                                                                        : QELSDK_PASS;
}

}  // namespace

// Export-record callback: prints RAW records (15), leaves other features to
// the library's standard line (0). 1 for a null stream or record, 4 when a
// write fails. A payload shorter than the member its name selects gets the
// generic length line instead of being read past its end.
int print_raw(FILE *outf, void *elem) {
  if (outf == nullptr || elem == nullptr) return QELSDK_FAIL;
  const STAT_RECORD *r = static_cast<const STAT_RECORD *>(elem);
  if (r->feature != kRawFeature) return QELSDK_OK;
  const unsigned char *raw = static_cast<const unsigned char *>(r->ext_value.extRaw.rawdata);
  const uint32_t len = r->ext_value.extRaw.rawdata_len;
  if (raw == nullptr) return QELSDK_PASS;
  const char *token = r->token != nullptr ? r->token : "";
  // The record's token selects the member; a payload shorter than that
  // member gets the generic length line instead of being read past its end.
  const QELSDK_RAW_KIND kind = qelsdk_raw_kind(token);
  if (kind == QELSDK_RAW_FEEDBACK)
    return fprintf(outf, "%s\n", token) < 0 ? QELSDK_ERRWRFILE : QELSDK_PASS;
  raw_data payload;
  if (qelsdk_raw_decode(raw, len, kind, &payload) != QELSDK_OK)
    return print_length_line(outf, token, len);
  switch (kind) {
    case QELSDK_RAW_API:
      if (fprintf(outf, "%s", token) < 0) return QELSDK_ERRWRFILE;
      for (uint32_t count : payload.data.api.return_counts)
        if (fprintf(outf, ", %u", count) < 0) return QELSDK_ERRWRFILE;
      return fputc('\n', outf) == EOF ? QELSDK_ERRWRFILE : QELSDK_PASS;
    case QELSDK_RAW_ASSERT:
      return fprintf(outf, "%s, %u, %u\n", token, payload.data.assertion.count_true,
                     payload.data.assertion.count_false) < 0
                 ? QELSDK_ERRWRFILE
                 : QELSDK_PASS;
    default:  // QELSDK_RAW_SERVER
      return fprintf(outf, "%s, %u, %f, %u\n", token, payload.data.server.total,
                     static_cast<double>(payload.data.server.avg_latency),
                     payload.data.server.timeout) < 0
                 ? QELSDK_ERRWRFILE
                 : QELSDK_PASS;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s <stat file>\n", argv[0] != nullptr ? argv[0] : "statdump");
    return 1;
  }
  const char *fname = argv[1];
  qelsdk_syslog_open(nullptr, 1, nullptr);
  errno = 0;
  QELSDK h = qelsdk_init(0);
  if (h == nullptr) {
    DUMP_ERROR(errno, 0, "Not enough memory to initialize QELSDK");
    return 1;
  }
  int r = qelsdk_set_table_size(h, kMaxTableSize);
  if (r != 0) {
    DUMP_ERROR(0, r, "QELSDK qelsdk_set_table_size() error");
    return 1;
  }
  r = qelsdk_set_scanner_table(h, 0);
  if (r != 0) {
    DUMP_ERROR(0, r, "QELSDK qelsdk_set_scanner_table() error");
    return 1;
  }
  r = qelsdk_prepare(h);
  if (r != 0) {
    DUMP_ERROR(0, r, "QELSDK qelsdk_prepare() error");
    return 1;
  }
  r = qelsdk_export_statistics_custom(h, fname, stdout, print_raw);
  if (r == 0 && fflush(stdout) != 0) r = QELSDK_ERRWRFILE;
  if (r != 0) {
    const char *text = qelsdk_strerror(r);
    DUMP_ERROR(0, r, "Error load_export statistics from %s, code %d. %s.", fname, r,
               text != nullptr ? text : "");
  }
  qelsdk_close(h);
  qelsdk_syslog_close();
  return r;
}
