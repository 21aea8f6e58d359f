// The header check's DKIM step over fuzzed messages, every key question
// answered with one fixed key record (or given up, or answered twice over),
// until it asks no more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dkim_fuzz_key.h"
#include "mhcheck_dkim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static DKIM_LIB *lib = dkim_lib_init();
  if (lib == nullptr || size == 0) return 0;
  PMHChDKIMS ctx = nullptr;
  if (mhchdkim_create_context(&ctx, lib) != MHCheck_Ok) return 0;
  const uint8_t how = data[0];
  // The message in two pieces, so both line-end paths of intake run.
  const size_t half = (size - 1) / 2;
  mhchdkim_msg_chunk_process(ctx, reinterpret_cast<const char *>(data + 1), static_cast<int>(half));
  mhchdkim_msg_chunk_process(ctx, reinterpret_cast<const char *>(data + 1 + half),
                             static_cast<int>(size - 1 - half));
  for (int round = 0; round < 8; ++round) {
    PMHChQS qs = nullptr;
    unsigned n = 0;
    if (mhchdkim_check_dkim(ctx, MHChDKIMLevel_SignsVerify, &qs, &n) != MHCheck_Ok || n == 0) break;
    for (unsigned i = 0; i < n; ++i) {
      const char *name = static_cast<const MHChQData_RR *>(qs[i].qData)->object;
      switch ((how >> (2 * (round % 4))) & 3) {
        case 0: mhchdkim_add_dns(ctx, name, kFuzzRecord, DNSRR_TXT); break;
        case 1: mhchdkim_add_dns(ctx, name, nullptr, DNSRR_TXT); break;
        case 2: {
          const char *two[] = {kFuzzRecord, "v=DKIM1; p="};
          mhchdkim_add_rrs(ctx, name, two, 2, DNSRR_TXT);
          break;
        }
        default: mhchdkim_interrupt_awaited_query(ctx, MHChQ_TXT, qs[i].qData); break;
      }
    }
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
  }
  MHChDKIMResS res;
  if (mhchdkim_get_result(ctx, &res) == MHCheck_Ok) {
    for (unsigned i = 0; i < mhchdkim_signs_num(ctx); ++i) {
      MHCheckDKIMSignStruct s;
      mhchdkim_sign_info(ctx, i, &s);
      mhchdkim_sign_is_verified(ctx, i);
    }
  }
  mhchdkim_release_result(&res);
  mhchdkim_release_context(ctx);
  return 0;
}
