// Fuzzes the header-chain checker and the sender-authentication check over
// whole messages: the input is scanned by the project's lexer, its tokens
// go into a header-check context and a sender-authentication context, the
// raw text into the latter's DKIM check, and both are run to the end with
// their questions answered from a fixed table (questions it has no row for
// get an answer without records).
//
// Input layout: byte 0 selects the options (bit 0 ignore breaks, bit 1
// trusted forwarders, bit 2 trusted signing domains, bit 3 answer one
// question per round, bits 4..5 the sender-authentication checks); the
// rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

// The shared test helpers name the Python peer; the harness runs none.
#ifndef ORLINDE_PYTHON
#define ORLINDE_PYTHON "python3"
#endif
#include "mhcheck_sauth.h"
#include "qelsdk/classification/mhcheck/mhcheck_stack_fixture.h"

namespace {

std::map<std::string, mhcheck_test::Answer> Table() {
  std::map<std::string, mhcheck_test::Answer> t;
  t["A example.com"] = {{"192.0.2.10"}};
  t["MX example.com"] = {{"mail.example.com"}};
  t["A mail.example.com"] = {{"192.0.2.21"}};
  t["MX example.net"] = {{"mx.example.net", "mail.example.com"}};
  t["A mx.example.net"] = {{"198.51.100.25"}};
  t["PTR 192.0.2.21"] = {{"mail.example.com"}};
  t["PTR 198.51.100.77"] = {{"dyn-77.example.net", "other.example.org"}};
  t["PTR 203.0.113.8"] = {{"mx.example.org"}};
  t["SPF example.com 192.0.2.21"] = {{}, MHChSPFRes_Pass};
  t["SPF example.org 203.0.113.8"] = {{}, MHChSPFRes_Pass};
  t["TXT s1._domainkey.example.com"] = {{"v=DKIM1; k=rsa; p=MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK"}};
  return t;
}

struct Policy {
  unsigned mask;
  int fwd;
  int dkim;
};

unsigned CheckFrom(PMHChSAuthS, void *, PMHChEmailS) { return 1; }

MHChErrT Fill(PMHChSAuthS, void *ext, PMHChSAuthTaskS t) {
  const Policy *p = static_cast<const Policy *>(ext);
  t->check_mask = p->mask;
  for (unsigned i = 0; i < t->fwds_num; ++i) t->fwds_tr[i] = p->fwd;
  for (unsigned i = 0; i < t->dkims_num; ++i) t->dkim_domains_tr[i] = p->dkim;
  t->sender_tr_as_agent = 1;
  t->rpa_tr_as_agent = 1;
  return MHCheck_Ok;
}

DKIM_LIB *Lib() {
  static DKIM_LIB *lib = dkim_lib_init();
  return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const uint8_t opt = data[0];
  const std::string msg(reinterpret_cast<const char *>(data) + 1, size - 1);
  const bool one = (opt & 8) != 0;
  const auto tokens = mhcheck_test::ScanTokens(msg);
  mhcheck_test::TableAnswerer answers(Table());

  PMHCheckS h = nullptr;
  if (mhchecklib_create_context(&h, nullptr) != MHCheck_Ok) std::abort();
  mhchecklib_set_ToolsToUse_mask(h, CheckTool_All);
  mhchecklib_set_ignore_breaks_mode(h, opt & 1);
  for (int e = 0; e < 3; ++e) mhchecklib_set_EPS_SIP_relation_check(h, e, {0xFFFFFFFFu, 6});
  mhcheck_test::FeedTokens(tokens, [h](int t, const char *v, int n) {
    return static_cast<int>(mhchecklib_check_token(h, t, v, n));
  });
  const int levels[] = {MHChLevel_PreFiltering, MHChLevel_SIPDetect, 0xFF04};
  for (int l : levels) {
    if (mhcheck_test::RunLevel(h, l, answers, one) != MHCheck_Ok) break;
    if (mhchecklib_is_wait_for_dns_data(h)) std::abort();
  }
  MHChResS res{};
  if (mhchecklib_get_result(h, &res) == MHCheck_Ok) mhchecklib_release_result(&res);
  PMHChSPEmailS sp = nullptr;
  unsigned spn = 0;
  const char *top = nullptr;
  mhchecklib_top_IP_possible_emails(h, &top, &sp, &spn);
  std::free(sp);
  mhchecklib_release_context(h);

  Policy p{static_cast<unsigned>((opt >> 4) & 3), (opt & 2) ? 1 : 0, (opt & 4) ? 1 : 0};
  MHCheckSenderAuthenticationTaskObjectStruct obj{&p, &CheckFrom, &Fill};
  PMHChSAuthS s = nullptr;
  if (mhchsauth_create_context(&s, &obj, Lib()) != MHCheck_Ok) std::abort();
  mhcheck_test::FeedTokens(tokens, [s](int t, const char *v, int n) {
    return static_cast<int>(mhchsauth_check_token(s, t, v, n));
  });
  if (!msg.empty()) mhchsauth_msg_chunk_process(s, msg.data(), static_cast<int>(msg.size()));
  PMHChDNSCtxS dns = mhchecklib_get_dns_ctx(mhchsauth_dns_ctx(s));
  const MHChErrT r = mhcheck_test::Converse(dns, answers, one, [s](PMHChQS *q, unsigned *n) {
    return mhchsauth_check_message(s, q, n);
  });
  if (r == MHCheckErr_Logic && (mhchsauth_res_mask(s) & MHChSAuthResMask_Error) == 0) std::abort();
  // A run that ended without error has decided.
  if (r == MHCheck_Ok && (mhchsauth_res_mask(s) & MHChSAuthResMask_Done) == 0) std::abort();
  MHCheckSenderAuthenticationResultStruct sr{};
  if (mhchsauth_get_result(s, &sr) == MHCheck_Ok) mhchsauth_release_result(&sr);
  mhchsauth_release_context(s);
  return 0;
}
