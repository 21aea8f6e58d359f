// The sender-authentication check (see mhcheck_sauth.h).
#include "mhcheck_sauth.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "mhchecklib_internal.h"
#include "qelsdk_base.h"

namespace {

constexpr const char kSource[] = "mhcheck_sauth";

// Inclusive range of signature indexes found on one side. It starts at -1/-1, which means no
// signature, and SideHolds tests first for that case.
struct SideRec {
  int first = -1;  // first signature index carried by the side
  int last = -1;
};

using DoneKey = std::tuple<void *, int, void *, int>;

}  // namespace

// State of one message check, kept between calls so that a run can stop for DNS answers and go on
// later. mhchsauth_check_message walks chain with RunStep, and the steps talk to each other only
// through res_mask, task and side_stack. Three DNS clients work for it: the ones inside mhch_ctx
// and dkim_ctx, and its own dns_client.
struct MHCheckSenderAuthenticationStruct {
  unsigned res_mask = 0;
  // Step numbers still to run, in ascending enum order, closed by MHChSAuthProgress_Done. chain_it
  // moves on only once a step has finished with nothing left to wait for.
  std::vector<int> chain;
  size_t chain_it = 0;
  // Holds finished steps as {context, step, nullptr, 0}, next to entries that callers add through
  // mhchsauth_add_done_check.
  std::set<DoneKey> done;
  unsigned q_stat = 0;
  MHChSAuthTaskS task{};
  PMHChDNSCtxS dns_ctx = nullptr;
  MHCheckDNSClientStruct dns_client{};
  // Nonzero when dns_ctx belongs to this object. Only then may reset clear it and release drop it.
  unsigned local_dns_ctx = 0;
  // Borrowed from the caller and not freed here, so it must outlive every mhchsauth_check_message
  // call that can still reach a callback.
  PMHChSAuthTaskObjS task_ctx = nullptr;
  PMHCheckS mhch_ctx = nullptr;
  PMHChDKIMS dkim_ctx = nullptr;
  // Indexed by side number. It stays empty until PrepareSides has run on a message with at least
  // one side.
  std::vector<SideRec> side_stack;
};

namespace {

// Hooked into dns_client with the context as ext. Relations that map to no query type are not
// counted.
void OnAsked(void *ext, PMHChQPrS q) {
  if (ext == nullptr || q == nullptr) return;
  if (mhchecklib_DNSRelationT_to_QueryT(static_cast<unsigned>(q->rType)) != 0) {
    ++static_cast<PMHChSAuthS>(ext)->q_stat;
  }
}

// True while any of the three clients has a query open. Steps that issue queries test it before
// they trust a negative or final outcome, because the data may still be incomplete.
bool AnyWaits(PMHChSAuthS c) {
  return mhchecklib_is_wait_for_dns_data(c->mhch_ctx) != 0 ||
         mhchdkim_is_wait_for_dns_data(c->dkim_ctx) != 0 ||
         mhchecklib_dns_client_is_wait_for_dns_data(&c->dns_client) != 0;
}

void BuildChain(PMHChSAuthS c) {
  c->chain.clear();
  for (int s = MHChSAuthProgress_MsgBuffering; s <= MHChSAuthProgress_G_Finish; ++s) {
    if (!c->done.count(DoneKey{c, s, nullptr, 0})) c->chain.push_back(s);
  }
  c->chain.push_back(MHChSAuthProgress_Done);
  c->chain_it = 0;
}

void Set(PMHChSAuthS c, unsigned bits) { c->res_mask |= bits; }
bool IsDone(PMHChSAuthS c) { return (c->res_mask & MHChSAuthResMask_Done) != 0; }
bool WithDNS(PMHChSAuthS c) { return (c->task.check_mask & MHChSAuthCheck_DNS) != 0; }
bool WithDKIM(PMHChSAuthS c) { return (c->task.check_mask & MHChSAuthCheck_DKIM) != 0; }

// Looks for proof in what is already verified, without starting a new check. Sides 0 up to the top
// side of SLG 0 are tried in order and the first hit sets Done, which ends the loop. On side 0 the
// MFR address is tried first; SEN and RPA count only if the task marks them with exactly 1. A
// negative top index leaves the mask untouched.
void DryVerify(PMHChSAuthS c) {
  PMHCheckS h = c->mhch_ctx;
  const int top = mhchecklib_slg_side_top_index(h, 0);
  for (int s = 0; s <= top && !IsDone(c); ++s) {
    if (s == 0) {
      if (mhchecklib_EPS_is_verified(h, MHChEPS_MFR)) {
        Set(c, MHChSAuthResMask_DNS_Pass | MHChSAuthResMask_AuthOk | MHChSAuthResMask_Done);
      } else if (c->task.sender_tr_as_agent == 1 && mhchecklib_EPS_is_verified(h, MHChEPS_SEN)) {
        Set(c, MHChSAuthResMask_DNS_Pass | MHChSAuthResMask_DNS_SEN | MHChSAuthResMask_AuthOk |
                   MHChSAuthResMask_Done);
      } else if (c->task.rpa_tr_as_agent == 1 && mhchecklib_EPS_is_verified(h, MHChEPS_RPA)) {
        Set(c, MHChSAuthResMask_DNS_Pass | MHChSAuthResMask_DNS_RPA | MHChSAuthResMask_AuthOk |
                   MHChSAuthResMask_Done);
      }
    } else if (mhchecklib_side_email_is_verified(h, s, 0)) {
      Set(c, MHChSAuthResMask_DNS_Pass | MHChSAuthResMask_DNS_Local | MHChSAuthResMask_AuthOk |
                 MHChSAuthResMask_Done);
    }
  }
}

bool SideHolds(const SideRec &r, unsigned i) {
  return r.first >= 0 && static_cast<int>(i) >= r.first && static_cast<int>(i) <= r.last;
}

// Rebuilds the task from nothing, so running the step again neither leaks nor mixes old values.
// The address and domain pointers come from the two library contexts and are only borrowed; just
// the arrays belong to the task.
MHChErrT PrepareTask(PMHChSAuthS c) {
  PMHCheckS h = c->mhch_ctx;
  mhchsauth_reset_task(&c->task);
  MHChSAuthTaskS &t = c->task;
  t.from = mhchecklib_EPS(h, MHChEPS_MFR);
  t.sender = mhchecklib_EPS(h, MHChEPS_SEN);
  t.rpa = mhchecklib_EPS(h, MHChEPS_RPA);
  const unsigned sides = mhchecklib_sides_num(h);
  // Side 0 and the last side are not forwarders. With 4 sides nf is 2, and fwds[0] and fwds[1] are
  // sides 1 and 2; with 2 sides or fewer there are none.
  const unsigned nf = sides >= 2 ? sides - 2 : 0;
  const unsigned nd = mhchdkim_signs_num(c->dkim_ctx);
  if (nf > 0) {
    t.fwds = static_cast<PMHChEmailS *>(std::calloc(nf, sizeof(PMHChEmailS)));
    t.fwds_tr = static_cast<int *>(std::calloc(nf, sizeof(int)));
    t.fwds_score = static_cast<int *>(std::calloc(nf, sizeof(int)));
    // Some of the three allocations may have succeeded. The reset frees those, accepts the null
    // ones and leaves a valid empty task.
    if (t.fwds == nullptr || t.fwds_tr == nullptr || t.fwds_score == nullptr) {
      mhchsauth_reset_task(&t);
      return MHCheckErr_NoMemory;
    }
    for (unsigned i = 0; i < nf; ++i) {
      t.fwds[i] = mhchecklib_side_email(h, static_cast<int>(i) + 1, 0);
      // A score of -1 stands for "not set", as for the scores in mhchsauth_reset_task. fwds_tr
      // stays 0 from calloc until the fill callback changes it.
      t.fwds_score[i] = -1;
    }
    t.fwds_num = nf;
  }
  if (nd > 0) {
    t.dkim_domains = static_cast<PMHChDomainS *>(std::calloc(nd, sizeof(PMHChDomainS)));
    t.dkim_signers = static_cast<PMHChEmailS *>(std::calloc(nd, sizeof(PMHChEmailS)));
    t.dkim_domains_tr = static_cast<int *>(std::calloc(nd, sizeof(int)));
    if (t.dkim_domains == nullptr || t.dkim_signers == nullptr || t.dkim_domains_tr == nullptr) {
      mhchsauth_reset_task(&t);
      return MHCheckErr_NoMemory;
    }
    for (unsigned i = 0; i < nd; ++i) {
      t.dkim_domains[i] = mhchdkim_sign_domain(c->dkim_ctx, i);
      // Side 0 signatures are credited to the MFR address, later ones to the address of the first
      // side whose range holds the index. A signature that falls in no range keeps a null signer,
      // so readers of dkim_signers must allow for null.
      if (!c->side_stack.empty() && SideHolds(c->side_stack[0], i)) {
        t.dkim_signers[i] = t.from;
      } else {
        for (size_t s = 1; s < c->side_stack.size(); ++s) {
          if (SideHolds(c->side_stack[s], i)) {
            t.dkim_signers[i] = mhchecklib_side_email(h, static_cast<int>(s), 0);
            break;
          }
        }
      }
    }
    t.dkims_num = nd;
  }
  return MHCheck_Ok;
}

// Runs one extra stack check and accepts the sender if the given address ends up verified. While a
// query is open no bit is set, and the run loop calls the step again once the answers are in. An
// address that stays unverified is not an error: the mask is unchanged and later steps get their
// turn.
MHChErrT VerifyStep(PMHChSAuthS c, int level, int eps, unsigned bits) {
  const MHChErrT r = mhchecklib_check_stack(c->mhch_ctx, level, nullptr, nullptr);
  if (r != MHCheck_Ok) return r;
  if (!AnyWaits(c) && mhchecklib_EPS_is_verified(c->mhch_ctx, eps)) {
    Set(c, MHChSAuthResMask_DNS_Pass | MHChSAuthResMask_AuthOk | MHChSAuthResMask_Done | bits);
  }
  return MHCheck_Ok;
}

// Executes a single step. A step that leaves a query open is run again from its start, so each one
// must give the same result when repeated. Once Done is set the remaining steps still pass through
// here, and the checking ones return at once through their IsDone test.
MHChErrT RunStep(PMHChSAuthS c, int step) {
  PMHCheckS h = c->mhch_ctx;
  switch (step) {
    case MHChSAuthProgress_MsgBuffering:
    case MHChSAuthProgress_C_DNSVerifyFwd: return MHCheck_Ok;
    case MHChSAuthProgress_PrepareCtxs: {
      MHChErrT r = mhchecklib_check_stack(h, MHChLevel_PreFiltering, nullptr, nullptr);
      if (r != MHCheck_Ok) return r;
      return mhchdkim_check_dkim(c->dkim_ctx, MHChDKIMLevel_SignsGet, nullptr, nullptr);
    }
    case MHChSAuthProgress_SetFlags: {
      const unsigned n = mhchdkim_signs_num(c->dkim_ctx);
      if (n >= 1) Set(c, MHChSAuthResMask_DKIM);
      if (n > 1) Set(c, MHChSAuthResMask_MultiDKIM);
      // Two sides are the plain case without forwarding, matching the sides - 2 count in
      // PrepareTask.
      if (mhchecklib_sides_num(h) > 2) Set(c, MHChSAuthResMask_Fwd);
      return MHCheck_Ok;
    }
    case MHChSAuthProgress_CheckFrom: {
      if (c->task_ctx == nullptr || c->task_ctx->check_from_callback == nullptr) {
        return MHCheckErr_InvParam;
      }
      PMHChEmailS from = mhchecklib_EPS(h, MHChEPS_MFR);
      // Without a MFR address there is nothing to authenticate, so the run ends as skipped and the
      // callback is not asked.
      if (from == nullptr) {
        Set(c, MHChSAuthResMask_AuthSkip | MHChSAuthResMask_Done);
        return MHCheck_Ok;
      }
      // A zero answer means "skip this sender", but it counts only when no query is open. If the
      // callback itself asked for DNS data, its answer is provisional and it will be called again.
      if (c->task_ctx->check_from_callback(c, c->task_ctx->ctx_ext, from) == 0 && !AnyWaits(c)) {
        Set(c, MHChSAuthResMask_AuthSkip | MHChSAuthResMask_Done);
      }
      return MHCheck_Ok;
    }
    case MHChSAuthProgress_CheckSIP:
      if (IsDone(c)) return MHCheck_Ok;
      return mhchecklib_check_stack(h, MHChLevel_SIPDetect, nullptr, nullptr);
    case MHChSAuthProgress_PrepareSides: {
      const unsigned ns = mhchecklib_sides_num(h);
      if (IsDone(c) || ns == 0) return MHCheck_Ok;
      // Assigning fresh records also wipes ranges left by an earlier pass of this step.
      c->side_stack.assign(ns, SideRec{});
      const unsigned nsig = mhchdkim_signs_num(c->dkim_ctx);
      const unsigned nf = mhchecklib_fields_num(h);
      // Numbers the DKIM-Signature fields in header order. The ranges rely on this number being
      // the same as the signature index in dkim_ctx, so the count also moves on for a field that
      // fits no side.
      unsigned counter = 0;
      for (unsigned i = 0; i < nf && counter < nsig; ++i) {
        if (mhchecklib_field_type(h, static_cast<int>(i)) != MHChF_DKIM_Signature) continue;
        const int m = mhchecklib_field_mta_index(h, static_cast<int>(i));
        // The search goes from the highest side down, so if two sides cover the same MTA index the
        // higher one gets the signature.
        for (int s = static_cast<int>(ns) - 1; s >= 0; --s) {
          const int bot = mhchecklib_side_mta_bot_index(h, s);
          const int top = mhchecklib_side_mta_top_index(h, s);
          if (m >= bot && m <= top) {
            SideRec &r = c->side_stack[static_cast<size_t>(s)];
            // first is fixed by the first hit and last follows each new one. Say side 0 covers MTA
            // 0 and side 1 covers MTA 1 to 2: signatures at MTA 0, 0 and 2 give side 0 the range
            // 0..1 and side 1 the range 2..2.
            if (r.first == -1) r.first = static_cast<int>(counter);
            r.last = static_cast<int>(counter);
            break;
          }
        }
        ++counter;
      }
      return MHCheck_Ok;
    }
    case MHChSAuthProgress_PrepareTask:
      if (IsDone(c)) return MHCheck_Ok;
      return PrepareTask(c);
    case MHChSAuthProgress_CompleteTask: {
      if (IsDone(c)) return MHCheck_Ok;
      if (c->task_ctx == nullptr || c->task_ctx->fill_task_callback == nullptr) {
        return MHCheckErr_InvParam;
      }
      // The callback decides what is checked by filling check_mask and the *_tr fields. If it
      // leaves a query open it is called again with the same task, which still holds the values
      // from its earlier call.
      const MHChErrT r = c->task_ctx->fill_task_callback(c, c->task_ctx->ctx_ext, &c->task);
      if (r != MHCheck_Ok) return r;
      // An empty check_mask with nothing pending means no check was requested, so the run ends
      // without AuthOk.
      if (!AnyWaits(c) && c->task.check_mask == 0) Set(c, MHChSAuthResMask_Done);
      return MHCheck_Ok;
    }
    case MHChSAuthProgress_A_DryVerify: {
      if (IsDone(c) || !WithDNS(c) || !mhchecklib_is_stack_verified(h)) return MHCheck_Ok;
      // One nonzero fwds_tr entry is enough to leave this shortcut; the decision then falls to the
      // side walk in B_FirstDKIM.
      for (unsigned i = 0; i < c->task.fwds_num; ++i) {
        if (c->task.fwds_tr != nullptr && c->task.fwds_tr[i] != 0) return MHCheck_Ok;
      }
      DryVerify(c);
      return MHCheck_Ok;
    }
    case MHChSAuthProgress_CheckDKIM:
      if (IsDone(c) || !WithDKIM(c)) return MHCheck_Ok;
      return mhchdkim_check_dkim(c->dkim_ctx, MHChDKIMLevel_SignsVerify, nullptr, nullptr);
    case MHChSAuthProgress_B_FirstDKIM: {
      if (IsDone(c)) return MHCheck_Ok;
      // The last side is not walked. With 4 sides top is 3 and the loop visits sides 0, 1 and 2.
      // If no signature stops it, stop stays at 3 and the DNS part below judges that last side.
      const int top = static_cast<int>(mhchecklib_sides_num(h)) - 1;
      int stop = top;
      bool stopped = false;
      for (int s = 0; s < top && !stopped; ++s) {
        if (s > 0) {
          const unsigned f = static_cast<unsigned>(s - 1);
          // Going past side 0 requires fwds_tr of exactly 1 for that forwarder. With 4 sides and
          // fwds_tr {1, 0}, side 1 is examined, but side 2 sets Done without AuthOk, and no DNS
          // step follows.
          if (f >= c->task.fwds_num || c->task.fwds_tr == nullptr || c->task.fwds_tr[f] != 1) {
            Set(c, MHChSAuthResMask_Done);
            stop = s;
            break;
          }
        }
        if (WithDKIM(c) && static_cast<size_t>(s) < c->side_stack.size()) {
          const SideRec &r = c->side_stack[static_cast<size_t>(s)];
          // The r.first >= 0 test keeps a side without signatures out of the loop, since its range
          // of -1..-1 would otherwise run once and turn -1 into a huge unsigned index.
          for (int i = r.first; r.first >= 0 && i <= r.last; ++i) {
            const unsigned u = static_cast<unsigned>(i);
            if (u >= c->task.dkims_num) break;
            // A signature counts only if the task accepts its domain and it also verifies.
            if (c->task.dkim_domains_tr != nullptr && c->task.dkim_domains_tr[u] != 0 &&
                mhchdkim_sign_is_verified(c->dkim_ctx, u)) {
              Set(c, MHChSAuthResMask_DKIM_Pass);
              // On side 0 a verified signature settles the matter. On a later side it only gives
              // DKIM_Pass and fixes where the walk stopped; AuthOk must then come from the DNS
              // part.
              if (s == 0) Set(c, MHChSAuthResMask_AuthOk | MHChSAuthResMask_Done);
              stop = s;
              stopped = true;
              break;
            }
          }
        }
      }
      if (IsDone(c) || !WithDNS(c)) return MHCheck_Ok;
      // A message without sides arrives here with an empty side_stack and stop at -1, neither of
      // which can be used for the lookup below.
      if (c->side_stack.empty() || stop < 0) return MHCheckErr_Logic;
      // The SLG of the stopping side decides: 0 passes as local, 2 or more ends the run without
      // AuthOk, and anything else goes to DryVerify. If that finds nothing Done stays clear, and
      // the D, E and F steps can still query DNS.
      const int g = mhchecklib_side_slg_index(h, stop);
      if (g == 0) {
        Set(c, MHChSAuthResMask_DNS_Pass | MHChSAuthResMask_DNS_Local | MHChSAuthResMask_AuthOk |
                   MHChSAuthResMask_Done);
      } else if (g >= 2) {
        Set(c, MHChSAuthResMask_Done);
      } else {
        DryVerify(c);
      }
      return MHCheck_Ok;
    }
    case MHChSAuthProgress_D_DNSVerify_MFR:
      if (IsDone(c) || !WithDNS(c)) return MHCheck_Ok;
      return VerifyStep(c, MHChLevel_AddChecks | MHChLevel_Add_SMTA_MFR, MHChEPS_MFR, 0);
    case MHChSAuthProgress_E_DNSVerify_SEN:
      if (IsDone(c) || !WithDNS(c) || c->task.sender_tr_as_agent != 1) return MHCheck_Ok;
      return VerifyStep(c, MHChLevel_AddChecks | MHChLevel_Add_SMTA_SEN, MHChEPS_SEN,
                        MHChSAuthResMask_DNS_SEN);
    case MHChSAuthProgress_F_DNSVerify_RPA:
      if (IsDone(c) || !WithDNS(c) || c->task.rpa_tr_as_agent != 1) return MHCheck_Ok;
      return VerifyStep(c, MHChLevel_AddChecks | MHChLevel_Add_SMTA_RPA, MHChEPS_RPA,
                        MHChSAuthResMask_DNS_RPA);
    // Guarantees that a run that gets through all steps ends with Done, even if no check gave a
    // verdict.
    case MHChSAuthProgress_G_Finish: Set(c, MHChSAuthResMask_Done); return MHCheck_Ok;
    default: return MHCheckErr_Logic;
  }
}

// Shared by both public constructors; a null shared asks for a DNS context of its own. *out is set
// only after every part is ready, so a caller never sees a half-built object.
MHChErrT Create(PMHChSAuthS *out, PMHChSAuthTaskObjS task_obj, DKIM_LIB *lib, PMHChDNSCtxS shared) {
  *out = nullptr;
  if (task_obj->check_from_callback == nullptr || task_obj->fill_task_callback == nullptr) {
    return MHCheckErr_InvParam;
  }
  PMHChSAuthS c = new (std::nothrow) MHCheckSenderAuthenticationStruct();
  if (c == nullptr) return MHCheckErr_NoMemory;
  unsigned owned = 0;
  if (const MHChErrT taken = mhch::TakeDnsContext(shared, 3, &c->dns_ctx, &owned);
      taken != MHCheck_Ok) {
    // Nothing is subscribed or created yet, so a plain delete is enough. Later failures must go
    // through mhchsauth_release_context.
    delete c;
    return taken;
  }
  // Must be set before any later failure, because release looks at it to decide whether to drop
  // the DNS context.
  c->local_dns_ctx = owned;
  // Passing c as ext is what lets OnAsked find the counter to raise.
  mhchecklib_dns_client_init(&c->dns_client, c, nullptr, &OnAsked, nullptr);
  MHChErrT r = mhchecklib_subscribe_dns_client(c->dns_ctx, &c->dns_client);
  c->task_ctx = task_obj;
  if (r == MHCheck_Ok) r = mhchecklib_create_client_context(&c->mhch_ctx, c->dns_ctx, nullptr);
  if (r == MHCheck_Ok) {
    MHChOptS o{};
    o.tools_to_use = CheckTool_All;
    o.ignore_breaks = 1;
    o.ext_rltn = 0;
    for (MHChEPSCheckS &e : o.EPS_check) e = MHChEPSCheckS{0xFFFFFFFFu, MHChRltnMode_Full};
    r = mhchecklib_set_options(c->mhch_ctx, o);
  }
  if (r == MHCheck_Ok) r = mhchdkim_create_client_context(&c->dkim_ctx, c->dns_ctx, lib);
  if (r == MHCheck_Ok) {
    mhchsauth_init_task(&c->task);
    r = mhchsauth_reset_context(c);
  }
  if (r != MHCheck_Ok) {
    // Release copes with partly built objects: it skips null sub-contexts and a client with no DNS
    // context.
    mhchsauth_release_context(c);
    return r;
  }
  *out = c;
  return MHCheck_Ok;
}

}  // namespace

extern "C" {

unsigned mhchsauth_version(void) { return 0x01010000u; }
unsigned mhchsauth_rev(void) { return 18239u; }

MHChErrT mhchsauth_create_context(PMHChSAuthS *out, PMHChSAuthTaskObjS task_obj, DKIM_LIB *lib) {
  if (out == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  if (task_obj == nullptr || lib == nullptr) return MHCheckErr_NullPointer;
  try {
    return Create(out, task_obj, lib, nullptr);
  } catch (const std::bad_alloc &) {
    return MHCheckErr_NoMemory;
  }
}

MHChErrT mhchsauth_create_client_context(PMHChSAuthS *out, PMHChSAuthTaskObjS task_obj,
                                         DKIM_LIB *lib, PMHChDNSCtxS dns_ctx) {
  if (out == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  if (task_obj == nullptr || lib == nullptr || dns_ctx == nullptr) return MHCheckErr_NullPointer;
  try {
    return Create(out, task_obj, lib, dns_ctx);
  } catch (const std::bad_alloc &) {
    return MHCheckErr_NoMemory;
  }
}

// Prepares the context for the next message and also clears a sticky Error bit. If the DKIM reset
// fails it returns early, with mhch_ctx not yet reset.
MHChErrT mhchsauth_reset_context(PMHChSAuthS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  ctx->side_stack.clear();
  // The task holds pointers obtained from mhch_ctx and dkim_ctx, so it is emptied before those
  // contexts are reset.
  mhchsauth_reset_task(&ctx->task);
  ctx->q_stat = 0;
  ctx->res_mask = 0;
  // Must come before BuildChain, which leaves out steps found in this set.
  ctx->done.clear();
  try {
    BuildChain(ctx);
  } catch (const std::bad_alloc &) {
    return MHCheckErr_NoMemory;
  }
  if (ctx->dkim_ctx != nullptr) {
    const MHChErrT r = mhchdkim_reset_context(ctx->dkim_ctx);
    if (r != MHCheck_Ok) return r;
  }
  mhchecklib_reset_context(ctx->mhch_ctx);
  // A shared DNS context keeps its data, since other clients may be using it.
  if (ctx->local_dns_ctx) mhchecklib_dns_ctx_reset(ctx->dns_ctx);
  return MHCheck_Ok;
}

// Tears down in reverse order of dependence: the two contexts built on dns_ctx go first, then the
// own client is unsubscribed, and the DNS context is dropped last, and only if owned.
void mhchsauth_release_context(PMHChSAuthS ctx) {
  if (ctx == nullptr) return;
  mhchsauth_release_task(&ctx->task);
  if (ctx->dkim_ctx != nullptr) mhchdkim_release_context(ctx->dkim_ctx);
  if (ctx->mhch_ctx != nullptr) mhchecklib_release_context(ctx->mhch_ctx);
  if (ctx->dns_client.dns_ctx != nullptr) {
    mhchecklib_unsubscribe_dns_client(ctx->dns_client.dns_ctx, &ctx->dns_client);
  }
  mhchecklib_dns_client_release(&ctx->dns_client);
  if (ctx->local_dns_ctx) mhch::DropOwnedDnsContext(ctx->dns_ctx);
  delete ctx;
}

MHChErrT mhchsauth_check_token(PMHChSAuthS ctx, int tokenTyp, const char *tokenVal, int tokenLen) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_check_token(ctx->mhch_ctx, tokenTyp, tokenVal, tokenLen);
}

// Feeds the DKIM context only and does not advance the chain; that happens in
// mhchsauth_check_message.
MHChErrT mhchsauth_msg_chunk_process(PMHChSAuthS ctx, const char *chunk, int len) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchdkim_msg_chunk_process(ctx->dkim_ctx, chunk, len);
}

unsigned mhchsauth_is_stack_complete(PMHChSAuthS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_is_stack_complete(ctx->mhch_ctx);
}

// Runs steps until the chain ends or a query is open. MHCheck_Ok covers both cases, so the caller
// looks at the returned queries or at mhchsauth_is_wait_for_dns_data, supplies or interrupts the
// data, and calls again. A failing step sets Error, and every later call is refused until
// mhchsauth_reset_context.
MHChErrT mhchsauth_check_message(PMHChSAuthS ctx, PMHChQS *queries, unsigned *q_num) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (ctx->dns_client.dns_ctx == nullptr || ctx->dns_ctx == nullptr) return MHCheckErr_InvParam;
  if (ctx->res_mask & MHChSAuthResMask_Error) {
    QELSDK_ERROR(kSource, "mhchsauth_check_message", __LINE__, 0, MHCheckErr_InvParam,
                 "mhchsauth_check_message: previous error of message processing takes place\n");
    return MHCheckErr_InvParam;
  }
  if (queries != nullptr) *queries = nullptr;
  if (q_num != nullptr) *q_num = 0;
  try {
    // With queries still open no step runs; the call only reports again what is awaited.
    if (!AnyWaits(ctx)) {
      while (ctx->chain_it < ctx->chain.size()) {
        const int step = ctx->chain[ctx->chain_it];
        if (step == MHChSAuthProgress_Done) break;
        if (step > MHChSAuthProgress_Done) {
          ctx->res_mask |= MHChSAuthResMask_Error;
          return MHCheckErr_Logic;
        }
        const MHChErrT r = RunStep(ctx, step);
        if (r != MHCheck_Ok) {
          ctx->res_mask |= MHChSAuthResMask_Error;
          return r;
        }
        // Leaves before the step is recorded or chain_it moves, so the same step is repeated when
        // the answers have arrived.
        if (AnyWaits(ctx)) break;
        ctx->done.insert(DoneKey{ctx, step, nullptr, 0});
        ++ctx->chain_it;
      }
    }
  } catch (const std::bad_alloc &) {
    ctx->res_mask |= MHChSAuthResMask_Error;
    return MHCheckErr_NoMemory;
  }
  if (AnyWaits(ctx) && queries != nullptr && q_num != nullptr) {
    const MHChErrT r = mhchsauth_get_awaited_queries(ctx, queries, q_num);
    if (r != MHCheck_Ok) {
      ctx->res_mask |= MHChSAuthResMask_Error;
      return r;
    }
  }
  return MHCheck_Ok;
}

MHChErrT mhchsauth_get_result(PMHChSAuthS ctx, PMHChSAuthResS res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  // Zeroing first makes the release on the error path valid even when only one of the two partial
  // results was filled.
  std::memset(res, 0, sizeof *res);
  res->res_mask = ctx->res_mask;
  MHChErrT r = mhchecklib_get_result(ctx->mhch_ctx, &res->mhch_res);
  if (r == MHCheck_Ok) r = mhchdkim_get_result(ctx->dkim_ctx, &res->dkim_res);
  if (r != MHCheck_Ok) {
    mhchsauth_release_result(res);
    return r;
  }
  res->q_stat = mhchsauth_q_stat(ctx);
  return MHCheck_Ok;
}

MHChErrT mhchsauth_release_result(PMHChSAuthResS res) {
  if (res == nullptr) return MHCheckErr_NullPointer;
  mhchecklib_release_result(&res->mhch_res);
  mhchdkim_release_result(&res->dkim_res);
  return MHCheck_Ok;
}

// Collects the open queries of all three clients, so the caller has one list to answer.
MHChErrT mhchsauth_get_awaited_queries(PMHChSAuthS ctx, PMHChQS *queries, unsigned *q_num) {
  if (ctx == nullptr || queries == nullptr || q_num == nullptr) return MHCheckErr_NullPointer;
  PMHChDNSClientS cl[3] = {&ctx->dns_client, mhchecklib_get_dns_client(ctx->mhch_ctx),
                           mhchdkim_get_dns_client(ctx->dkim_ctx)};
  return mhchecklib_get_awaited_queries_pr(ctx->dns_ctx, cl, 3, queries, q_num);
}

unsigned mhchsauth_is_wait_for_dns_data(PMHChSAuthS ctx) { return ctx != nullptr && AnyWaits(ctx) ? 1 : 0; }

// Adds one record per call. Null data passes an empty record list for the object.
MHChErrT mhchsauth_add_dns(PMHChSAuthS ctx, const char *object, const char *data, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  const char *rrs[1] = {data};
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, data != nullptr ? rrs : nullptr,
                               data != nullptr ? 1u : 0u, rrT);
}

MHChErrT mhchsauth_add_spf_check_result(PMHChSAuthS ctx, const char *domain, const char *IP,
                                        MHChSPFResT res) {
  if (ctx == nullptr || domain == nullptr || IP == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_spf_check_result_pr(ctx->dns_ctx, domain, IP, res);
}

int mhchsauth_get_spf_check_result(PMHChSAuthS ctx, const char *domain, const char *IP,
                                   MHChSPFResT *res) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_spf_check_result_pr(ctx->dns_ctx, domain, IP, res);
}

int mhchsauth_get_dns(PMHChSAuthS ctx, const char *object, DNSRRT rrT, PMHCheckArrayS *rrs) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_dns_pr(ctx->dns_ctx, object, rrT, rrs);
}

// Copies one record as text. Returns 0 on success, 1 if there is no such value, 2 if dst is too
// small, -1 for null arguments and -2 if an address cannot be converted; dst is written only on
// success.
int mhchsauth_RR_value(PMHCheckArrayS rrs, unsigned index, char *dst, unsigned size) {
  if (rrs == nullptr || dst == nullptr) return -1;
  if (index >= mhchst_array_size(rrs)) return 1;
  auto **p = static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(rrs, index));
  if (p == nullptr || *p == nullptr || (*p)->object.data.value == nullptr) return 1;
  const PDNSObjInfoS o = *p;
  // IP objects are stored with their parts reversed, so they are turned back before copying.
  if (o->object.type == MHChDNSObj_IP) {
    char fwd[MHCH_MAX_IP4_TEXT + 1];
    if (mhchecklib_reverse_IP4(o->object.data.value, fwd, sizeof fwd) == nullptr) return -2;
    const size_t n = std::strlen(fwd);
    if (size < n + 1) return 2;
    std::memcpy(dst, fwd, n + 1);
    return 0;
  }
  const size_t n = std::strlen(o->object.data.value);
  if (size < n + 1) return 2;
  std::memcpy(dst, o->object.data.value, n + 1);
  return 0;
}

// Asks through the context's own client, which lets a callback request data. A query left open
// this way makes AnyWaits true, so the step that called the callback is run again.
int mhchsauth_resolve(PMHChSAuthS ctx, int qT, const void *qData) {
  if (ctx == nullptr || qData == nullptr) return -1;
  return mhchecklib_dns_client_resolve_pr(&ctx->dns_client, static_cast<MHChQT>(qT), qData);
}

MHChErrT mhchsauth_interrupt_awaited_query(PMHChSAuthS ctx, int qT, const void *qData) {
  if (ctx == nullptr || qData == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_interrupt_awaited_query_pr(ctx->dns_ctx, static_cast<MHChQT>(qT), qData);
}

// Goes through the three clients in turn and stops at the first failure, in which case the later
// ones keep their queries.
MHChErrT mhchsauth_interrupt_all_awaited_queries(PMHChSAuthS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  MHChErrT r = mhchecklib_interrupt_all_awaited_queries(ctx->mhch_ctx);
  if (r == MHCheck_Ok) r = mhchdkim_interrupt_all_awaited_queries(ctx->dkim_ctx);
  if (r == MHCheck_Ok) r = mhchecklib_dns_client_interrupt_all_queries(&ctx->dns_client);
  return r;
}

unsigned mhchsauth_get_no_dns_info_mode(PMHChSAuthS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_dns_client_get_no_dns_info_mode(&ctx->dns_client);
}

// Sets the mode on all three clients together; the getter reads only the own client and relies on
// them being equal.
void mhchsauth_set_no_dns_info_mode(PMHChSAuthS ctx, unsigned on) {
  if (ctx == nullptr) return;
  mhchecklib_set_no_dns_info_mode(ctx->mhch_ctx, on);
  mhchdkim_set_no_dns_info_mode(ctx->dkim_ctx, on);
  mhchecklib_dns_client_set_no_dns_info_mode(&ctx->dns_client, on);
}

PMHChDNSClientS mhchsauth_get_dns_client(PMHChSAuthS ctx) { return ctx == nullptr ? nullptr : &ctx->dns_client; }
unsigned mhchsauth_res_mask(PMHChSAuthS ctx) { return ctx == nullptr ? 0 : ctx->res_mask; }
PMHChSAuthTaskS mhchsauth_task(PMHChSAuthS ctx) { return ctx == nullptr ? nullptr : &ctx->task; }
// Returns the message-checking context mhch_ctx, not the DNS context in the dns_ctx field.
PMHCheckS mhchsauth_dns_ctx(PMHChSAuthS ctx) { return ctx == nullptr ? nullptr : ctx->mhch_ctx; }
PMHChDKIMS mhchsauth_dkim_ctx(PMHChSAuthS ctx) { return ctx == nullptr ? nullptr : ctx->dkim_ctx; }
// Adds the queries counted by OnAsked to the totals of the two sub-contexts.
unsigned mhchsauth_q_stat(PMHChSAuthS ctx) {
  if (ctx == nullptr) return 0;
  return ctx->q_stat + mhchecklib_q_stat(ctx->mhch_ctx, MHChQLevel_Total) +
         mhchdkim_q_stat(ctx->dkim_ctx);
}
unsigned mhchsauth_dns_pairs_num(PMHChSAuthS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_dns_pairs_num(ctx->mhch_ctx);
}

// Needed for a task in raw memory: the six array pointers must be null before the reset passes
// them to free.
MHChErrT mhchsauth_init_task(PMHChSAuthTaskS task) {
  if (task == nullptr) return MHCheckErr_NullPointer;
  task->fwds = nullptr;
  task->dkim_domains = nullptr;
  task->dkim_signers = nullptr;
  task->fwds_tr = nullptr;
  task->dkim_domains_tr = nullptr;
  task->fwds_score = nullptr;
  return mhchsauth_reset_task(task);
}

// Frees the arrays but not the addresses and domains they point to. Whoever replaces an array must
// allocate it with malloc or calloc, and the task must have been initialized before.
MHChErrT mhchsauth_reset_task(PMHChSAuthTaskS task) {
  if (task == nullptr) return MHCheckErr_NullPointer;
  std::free(task->fwds);
  std::free(task->dkim_domains);
  std::free(task->dkim_signers);
  std::free(task->fwds_tr);
  std::free(task->dkim_domains_tr);
  std::free(task->fwds_score);
  std::memset(task, 0, sizeof *task);
  task->from_score = task->sender_score = task->rpa_score = -1;
  return MHCheck_Ok;
}

MHChErrT mhchsauth_release_task(PMHChSAuthTaskS task) { return mhchsauth_reset_task(task); }

// All four parts must match exactly. A finished step is found with {ctx, step, nullptr, 0}.
unsigned mhchsauth_is_check_done(PMHChSAuthS ctx, void *obj1, int attr1, void *obj2, int attr2) {
  if (ctx == nullptr) return 0;
  return ctx->done.count(DoneKey{obj1, attr1, obj2, attr2}) != 0 ? 1 : 0;
}

// Adding the same key twice is harmless, because the set keeps one copy. Entries last until the
// next reset.
MHChErrT mhchsauth_add_done_check(PMHChSAuthS ctx, void *obj1, int attr1, void *obj2, int attr2) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  try {
    ctx->done.insert(DoneKey{obj1, attr1, obj2, attr2});
  } catch (const std::bad_alloc &) {
    QELSDK_ERROR(kSource, "mhchsauth_add_done_check", __LINE__, 0, MHCheckErr_NoMemory,
                 "Error: failed to create MHChDoneHI in 'mhchsauth_add_done_check' - no memory\n");
    return MHCheckErr_NoMemory;
  }
  return MHCheck_Ok;
}

}  // extern "C"
