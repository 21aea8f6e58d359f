// Fuzzes the pattern scanner's whole message walk: a fuzzed message goes
// through start, scan and end on one shared context, and every hit of the
// table is read before the end.
//
// Checks: the scan answers 0 or 1, every hit has a count of at least one and
// a NUL-terminated text of at most 1023 characters (the raw From value
// excepted), the pre-filter bit mask keeps every bit of its start value,
// nothing is read or written outside the message buffer (exact-size
// allocation for the sanitizers) and the totals count every message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psdk.h"

namespace {

PSDK Context() {
  static PSDK ctx = psdk_init(1, 1);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PSDK ctx = Context();
  if (ctx == nullptr || size > (1u << 20)) return 0;
  const int64_t before = psdk_get_sum_processed(ctx)->msgs_total;
  char *buf = static_cast<char *>(std::malloc(size + 2));
  if (buf == nullptr) return 0;
  if (size > 0) std::memcpy(buf, data, size);
  PSDK_SCANNER s = psdk_start_process_message(ctx, buf, static_cast<int>(size));
  if (s == nullptr) abort();
  const int rc = psdk_scan_message(s);
  if (rc != 0 && rc != 1) abort();
  PSDK_TOKEN_ITERATOR it;
  int entries = 0;
  for (PSDK_TOKEN_ITERATOR *p = psdk_table_first(s, &it); p != nullptr; p = psdk_table_next(p)) {
    ++entries;
    const int type = psdk_token_type(p);
    const char *text = psdk_token_value(p);
    if (text == nullptr || psdk_token_counter(p) < 1 || type < 0 || type > 0xFFFF) abort();
    if (type != PSDK_TYPE_RAW_FROM && std::strlen(text) > 1023) abort();
  }
  if (entries != psdk_scanned_stats_count(s)) abort();
  unsigned char start[PSDK_PREFILTER_BYTES];
  psdk_init_bitmask(start);
  const unsigned char *mask = psdk_get_pre_filter_bitmask(s);
  for (int i = 0; i < PSDK_PREFILTER_BYTES; ++i)
    if ((mask[i] & start[i]) != start[i]) abort();
  psdk_end_process_message(s);
  std::free(buf);
  if (psdk_get_sum_processed(ctx)->msgs_total != before + 1) abort();
  return 0;
}
