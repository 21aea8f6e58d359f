// Internals of the header-chain checker's context, shared by its sources
// (intake and driver, sides, sender IP detection, results).
#ifndef MHCHECKLIB_STACK_INTERNAL_H
#define MHCHECKLIB_STACK_INTERNAL_H

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mhchecklib.h"
#include "mhchecklib_stack.h"

namespace mhch {

inline constexpr const char kStackSource[] = "mhch_stack";

// Most Received fields, and most delivery elements, one context keeps; the
// rest of a longer header is ignored.
inline constexpr size_t kMaxRecv = 256;
inline constexpr size_t kMaxDelv = 4096;
inline constexpr size_t kMaxFields = 4096;

struct FieldPr {
  int recv_level;
  int fT;
};

enum { kCheckDelv = 0, kCheckFinish = 1 };

// One relation check of a side's or MX zone's chain.
struct MTADCheck {
  int check_t = kCheckFinish;
  PMHChMTAPrS mta = nullptr;
  PMHChDelvS delv = nullptr;
  unsigned rltn_t = 0;
  unsigned checked = 0;
  unsigned found = 0;
  int next_ind[3] = {0, 0, 0};
};

struct CheckChain {
  size_t cur = 0;
  std::vector<MTADCheck> checks;
  void Clear() {
    cur = 0;
    checks.clear();
  }
};

struct LBlock {
  int l_start = 0;
  int l_finish = 0;
  std::vector<PDNSObjInfoS> objs;  // never two with one truncated object
};

struct MSide {
  int bot_side_ind = 0;
  int top_side_ind = 0;
  PMHChMTAPrS upest_SIP = nullptr;
};

struct LocalZone {
  PMHChMTAPrS IP = nullptr;
  int UP = 0;
  int DOWN = 0;
  std::set<std::string> domains;
};

}  // namespace mhch

struct MHCheckSidePrivateStruct {
  PMHChDelvS delv_lowest = nullptr;
  PMHChDelvS delv_upest = nullptr;
  int level_lowest = 0;
  int level_upest = 0;
  int level_start = 0;
  int level_d_start = 0;
  int level_d_finish = 0;
  int level_finish = 0;
  std::vector<PMHChDelvS> side_ctx;
  PMHChMTAPrS upest_SIP = nullptr;
  mhch::CheckChain chain;
  bool focus_done = false;
};

struct MHCheckMXZoneStruct {
  int ms_S = 0;  // index of the lower (sending) merged side
  int ms_R = 0;  // index of the upper (receiving) merged side
  int SD_type = 0;
  PMHChMTAPrS curr_mta = nullptr;
  mhch::CheckChain chain;
  bool done = false;
};

struct MHCheckStruct {
  MHChOptS options{};
  // State.
  unsigned complete = 0;
  int curField = MHChF_NoField;
  int check_level = 0;
  std::vector<std::pair<int, int>> chain;  // {step, add_attr}
  size_t chain_it = 0;
  std::set<std::pair<int, int>> done;      // finished {step, add_attr}
  bool lz_done = false;                    // local zones built
  unsigned res_mask = 0;
  unsigned tools_used = 0;
  unsigned tools_passed = 0;
  unsigned q_stat[MHChQLevel_Last] = {};
  int cur_step = MHChProgress_Unknown;     // the step running, for q_stat
  // Header info.
  PDNSObjInfoS envlp_HELO = nullptr;
  std::vector<mhch::FieldPr> fields;
  std::vector<std::unique_ptr<MHChRFInfoS>> recv;
  bool recv_full = false;  // a Received field past the limit was dropped
  std::vector<MHChMTAPrS> mtas;  // built once; pointers stay valid
  std::vector<std::unique_ptr<MHChDelvS>> delv;
  std::vector<PMHChDelvS> delv_filtered;
  unsigned UA_level = 0;
  std::vector<mhch::LBlock> lblocks;
  std::vector<std::unique_ptr<MHCheckSidePrivateStruct>> sides;
  std::vector<mhch::MSide> msides;
  std::vector<std::unique_ptr<MHCheckMXZoneStruct>> mxzones;
  std::vector<mhch::LocalZone> zones;
  PMHChDelvS EPSs[3] = {nullptr, nullptr, nullptr};
  PMHChDelvS messageID = nullptr;
  PMHChDelvS listUnsubscr = nullptr;
  PMHChDelvS top_by_domain = nullptr;
  const char *SNetwork = nullptr;
  PMHChMTAPrS upestSIP = nullptr;
  unsigned upestSIP_trusted_fl = 0;
  // DNS.
  PMHChDNSCtxS dns_ctx = nullptr;
  MHCheckDNSClientStruct dns_client{};
  unsigned local_dns_ctx = 0;
  void *ctx_ext = nullptr;
  MHCheck_Known_Callback known_callback = nullptr;
  MHCheck_IgnoreIP_Callback ignoreIP_callback = nullptr;
};

namespace mhch {

extern MHChDelvS nullDelv;
inline PMHChDelvS pNullDelv() { return &nullDelv; }

inline int E(const MHCheckStruct *c) { return static_cast<int>(c->mtas.size()) - 1; }
inline bool Waits(PMHCheckS c) {
  return mhchecklib_dns_client_is_wait_for_dns_data(&c->dns_client) != 0;
}
inline int PubIndex(int i, size_t n) {
  if (i < 0 || static_cast<size_t>(i) >= n) return -1;
  return static_cast<int>(n) - 1 - i;
}
inline int MtaIndex(const MHCheckStruct *c, PMHChMTAPrS m) {
  if (m == nullptr || c->mtas.empty()) return -1;
  const MHChMTAPrS *b = c->mtas.data();
  if (m < b || m >= b + c->mtas.size()) return -1;
  return static_cast<int>(m - b);
}
inline const char *RegDomain(PMHChDelvS d) { return d->email.value + d->email.domain_tr_shift; }
inline const char *DomainOf(PMHChDelvS d) { return d->email.value + d->email.domain_shift; }
inline bool IsWebUI(const MHChMTAPrS &m) {
  return m.via_prot == MHChPr_HTTP || m.via_prot == MHChPr_WebMailUI ||
         m.with_prot == MHChPr_HTTP || m.with_prot == MHChPr_WebMailUI;
}
inline bool IsDeliveryKind(int t) {
  return t == Delv_For || t == Delv_DeliveredTo || t == Delv_XBeenThere || t == Delv_EnvlpRCPTTO;
}
// E-mail type of a delivery kind, -1 for none.
int EmailType(int dT);
bool HasEmailType(int dT);

// Whether `ctxv` holds an element matching `x` under compare option `opt`
// (0 identity, 1 address, 2 domain, 3 registrable domain).
bool CtxHolds(const std::vector<PMHChDelvS> &ctxv, PMHChDelvS x, unsigned opt);

// Steps of the chain; each returns a MHChErrT.
MHChErrT StepHaveIP(PMHCheckS c);
MHChErrT StepPrepFrSe(PMHCheckS c);
MHChErrT StepPrepLBl(PMHCheckS c);
MHChErrT StepPrepDelv(PMHCheckS c);
MHChErrT StepSidesPrep(PMHCheckS c);
MHChErrT StepSeAfterXBT(PMHCheckS c);
MHChErrT StepSe(PMHCheckS c);
MHChErrT StepLastRPA(PMHCheckS c);
MHChErrT StepMID(PMHCheckS c);
MHChErrT StepLUN(PMHCheckS c);
MHChErrT StepFillBSCtx(PMHCheckS c);
MHChErrT StepSidesUpdate(PMHCheckS c);
MHChErrT StepSidesVerify(PMHCheckS c);
void SidesMerge(PMHCheckS c);

MHChErrT StepIgnoredLocal(PMHCheckS c);
MHChErrT StepStartStatus(PMHCheckS c);
MHChErrT StepSidesChainsPrepare(PMHCheckS c);
MHChErrT StepSidesFocus(PMHCheckS c);
MHChErrT StepMXZProcess(PMHCheckS c);
MHChErrT StepKnown(PMHCheckS c);
MHChErrT StepWebUI(PMHCheckS c);
MHChErrT StepMUA(PMHCheckS c);
MHChErrT StepPrLoExch(PMHCheckS c);
MHChErrT StepPrepSIP(PMHCheckS c);
MHChErrT StepSNetwork(PMHCheckS c);
MHChErrT StepHELORltns(PMHCheckS c);
MHChErrT StepEPSRltns(PMHCheckS c, int e, int mode);

// A dry check of every MTA-domain relation (www variants) between `m` and
// the element; {0xFFFFFFFF-free} found mask, 0 on error or without data.
unsigned DryFound(PMHCheckS c, PMHChMTAPrS m, PMHChDelvS d, unsigned mask = 0xFFFFFFFFu,
                  unsigned *checked = nullptr);

}  // namespace mhch

#endif  // MHCHECKLIB_STACK_INTERNAL_H
