// A relation context of the header check driven by fuzzed answers to its
// own questions until it is done: every answer is refused or taken, never
// crashes, found kinds stay inside checked kinds, and the request ends
// within a bounded number of rounds once the caller gives up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mhchecklib.h"

namespace {

// Cursor over the fuzz input. Once the bytes run out each read gives 0, so a short input still
// yields a full set of choices instead of failing.
struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // The length byte is reduced to 0..max, so Text(12) with a byte of 30 asks for 30 % 13 = 4
  // characters; fewer come back if the input ends first.
  std::string Text(size_t max) {
    size_t len = Byte() % (max + 1);
    std::string s;
    while (len-- > 0 && n > 0) s.push_back(static_cast<char>(Byte()));
    return s;
  }
};

const char *const kNames[] = {"example.com", "www.example.com", "mx.example.com",
                              "example.net", "mail.example.net", "example.org"};
const char *const kIPs[] = {"192.0.2.1", "192.0.2.2", "198.51.100.1", "203.0.113.9"};

// One pick in sixteen (0xF0 and up) gives free text; the others give a record that suits the type.
// A pick of 11 yields kIPs[3] for an A question and kNames[5] for a name-valued one.
std::string Record(Input &in, int qT) {
  const uint8_t pick = in.Byte();
  if (pick >= 0xF0) return in.Text(40);  // arbitrary text
  if (qT == MHChQ_A) return kIPs[pick % 4];
  if (qT == MHChQ_TXT) return "v=spf1 " + in.Text(12);
  return kNames[pick % 6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  PMHChDNSRltnS ctx = nullptr;
  if (mhchecklib_dns_rltn_create_context(&ctx) != MHCheck_Ok) return 0;
  const uint8_t kind = in.Byte() % 4;
  const int mode = in.Byte() % 8;
  const unsigned mask = static_cast<unsigned>(in.Byte()) << 24 | static_cast<unsigned>(in.Byte()) << 16 |
                        static_cast<unsigned>(in.Byte()) << 8 | in.Byte();
  // All four question structs are filled whatever the kind, so the bytes that follow keep their
  // positions when only the kind changes.
  MHChQData_IPD ipd{kIPs[in.Byte() % 4], kNames[in.Byte() % 6], mask};
  MHChQData_DD dd{kNames[in.Byte() % 6], kNames[in.Byte() % 6], mask};
  MHChQData_MTAD mtad{kIPs[in.Byte() % 4], kNames[in.Byte() % 6], kNames[in.Byte() % 6],
                      kNames[in.Byte() % 6], mask, {}};
  MHChQData_RRCtx rr{0, kNames[in.Byte() % 6], mask};
  const void *qd = kind == 0 ? static_cast<const void *>(&ipd)
                             : kind == 1 ? static_cast<const void *>(&dd)
                                         : kind == 2 ? static_cast<const void *>(&mtad) : &rr;
  // Must select by the same kind values as qd above: qd is untyped, and qT alone tells the library
  // which struct it points to.
  const int qT = kind == 0 ? MHChQ_IPD : kind == 1 ? MHChQ_DD : kind == 2 ? MHChQ_MTAD : MHChQ_RRCtx;
  if (mhchecklib_dns_rltn_init_context(ctx, qT, qd, mode) != MHCheck_Ok) {
    mhchecklib_dns_rltn_release_context(ctx);
    return 0;
  }
  // The cap is needed because questions may be left open indefinitely: exhausted input reads as
  // action 0.
  for (unsigned round = 0; round < 64; ++round) {
    PMHChQS qs = nullptr;
    unsigned n = 0;
    MHChRltnS res{};
    // An error only leaves the loop; the give-up checks below still run on this context.
    if (mhchecklib_dns_rltn_process(ctx, &res, nullptr, &qs, &n) != MHCheck_Ok) break;
    // No new questions but still waiting: fetch the outstanding ones again, so that those left
    // open earlier get another chance.
    if (n == 0 && mhchecklib_dns_rltn_is_wait_for_dns_data(ctx)) {
      mhchecklib_dns_rltn_get_awaited_queries(ctx, &qs, &n);
    }
    if (n == 0) break;
    for (unsigned i = 0; i < n; ++i) {
      const uint8_t action = in.Byte() % 4;
      if (action == 0) continue;  // left open
      if (action == 1) {
        mhchecklib_dns_rltn_interrupt_awaited_query(ctx, qs[i].qType, qs[i].qData);
        continue;
      }
      if (qs[i].qType == MHChQ_SPF) {
        const auto *s = static_cast<const MHChQData_SPF *>(qs[i].qData);
        mhchecklib_dns_rltn_add_spf_check_result(ctx, s->domain, s->IP,
                                                 static_cast<MHChSPFResT>(in.Byte() % 9));
        continue;
      }
      // The cast to MHChQData_RR below relies on this range; other kinds stay open.
      if (qs[i].qType < MHChQ_A || qs[i].qType > MHChQ_TXT) continue;
      std::vector<std::string> recs;
      const unsigned count = in.Byte() % 4;
      for (unsigned k = 0; k < count; ++k) recs.push_back(Record(in, qs[i].qType));
      // Pointers are taken only after recs is complete, since a growing vector may move its
      // strings.
      std::vector<const char *> ptrs;
      for (const std::string &r : recs) ptrs.push_back(r.c_str());
      // Now and then the answer names another record type.
      const int type = action == 3 && (in.Byte() & 1) ? 1 + in.Byte() % 5 : qs[i].qType;
      mhchecklib_dns_rltn_add_rrs(ctx, static_cast<const MHChQData_RR *>(qs[i].qData)->object,
                                  ptrs.data(), static_cast<unsigned>(ptrs.size()),
                                  static_cast<DNSRRT>(type));
    }
    // Done after the loop, which still reads qData; the contents go before the array holding them.
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
  }
  // Giving up everything must settle the request.
  mhchecklib_dns_rltn_interrupt_all_awaited_queries(ctx);
  MHChRltnS res{};
  mhchecklib_dns_rltn_process(ctx, &res, nullptr, nullptr, nullptr);
  MHChRltnS total{};
  mhchecklib_dns_rltn_res(ctx, &total, nullptr, nullptr);
  // Found 0b0110 with checked 0b0010 leaves 0b0100, a kind found but never checked, and aborts.
  // Record-context requests are exempt.
  if ((total.found_mask & ~total.checked_mask) != 0 && qT != MHChQ_RRCtx) std::abort();
  if (mhchecklib_dns_rltn_is_wait_for_dns_data(ctx)) {
    // Chains may have grown from the last answers; a second give-up ends
    // them (at most three further lookups each).
    for (int i = 0; i < 4 && mhchecklib_dns_rltn_is_wait_for_dns_data(ctx); ++i) {
      mhchecklib_dns_rltn_interrupt_all_awaited_queries(ctx);
    }
    if (mhchecklib_dns_rltn_is_wait_for_dns_data(ctx)) std::abort();
  }
  mhchecklib_dns_rltn_release_context(ctx);
  return 0;
}
