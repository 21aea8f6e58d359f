// The header-chain checker's context: life cycle, options, token intake and
// the resumable check driver (see mhchecklib_stack.h).
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "mhchecklib_internal.h"
#include "mhchecklib_stack_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_tokens.h"

namespace mhch {

MHChDelvS nullDelv = {Delv_Null, {}, nullptr, 0, 0, 0, Delv_Null};

namespace {

// Lower-case field names, index = MHChFieldT.
const char *const kFieldNames[MHChF_NumEls] = {
    "unknown",        "received",    "from",       "to",
    "cc",             "bcc",         "sender",     "subject",
    "delivered-to",   "return-path", "reply-to",   "date",
    "dkim-signature", "domainkey-signature",       "user-agent",
    "x-mailer",       "x-beenthere", "mailing-list", "errors-to"};

// Longest header field name that the THEFIELD token accepts; the buffer there adds one byte for
// the terminator.
constexpr size_t kMaxFieldName = 1023;
constexpr size_t kMaxProtName = 64;

// Callback that Create registers with the DNS client, passing the context itself as ext. A query
// whose relation type maps to query type 0 is not counted. Any other query raises the total and
// exactly one level counter, chosen from the step check_stack is running. Outside a step cur_step
// is MHChProgress_Unknown, so such a query lands in the level picked by the tests below.
void NewQuery(void *ext, PMHChQPrS q) {
  if (ext == nullptr || q == nullptr) return;
  if (mhchecklib_DNSRelationT_to_QueryT(static_cast<unsigned>(q->rType)) == 0) return;
  auto *c = static_cast<PMHCheckS>(ext);
  ++c->q_stat[MHChQLevel_Total];
  int lvl = MHChQLevel_Other;
  const int s = c->cur_step;
  // The range test relies on the numeric order of the progress enum: a step value inserted between
  // these two ends is counted as SIP detection too.
  if (s >= MHChProgress_Ignored_Local && s <= MHChProgress_Prep_SIP) lvl = MHChQLevel_SIPDetect;
  else if (s == MHChProgress_SNetwork) lvl = MHChQLevel_Add_SNetwork;
  else if (s == MHChProgress_HELO_Rltns) lvl = MHChQLevel_Add_SMTA_HELO_Rlts;
  else if (s == MHChProgress_SMTA_SEN_Rltns) lvl = MHChQLevel_Add_SMTA_SEN_Rlts;
  else if (s == MHChProgress_SMTA_RPA_Rltns) lvl = MHChQLevel_Add_SMTA_RPA_Rlts;
  else if (s == MHChProgress_SMTA_MFR_Rltns) lvl = MHChQLevel_Add_SMTA_MFR_Rlts;
  ++c->q_stat[lvl];
}

// The three slots ending in _f start with all bits set instead of 0, so they can be told from a
// counter that has simply seen no queries. NewQuery never writes them.
void ResetQStat(PMHCheckS c) {
  for (unsigned &q : c->q_stat) q = 0;
  c->q_stat[MHChQLevel_Add_SMTA_SEN_Rlts_f] = 0xFFFFFFFFu;
  c->q_stat[MHChQLevel_Add_SMTA_RPA_Rlts_f] = 0xFFFFFFFFu;
  c->q_stat[MHChQLevel_Add_SMTA_MFR_Rlts_f] = 0xFFFFFFFFu;
}

// A finished step is identified by step and attribute together. An EPS step done with mode 1 does
// not count as done for mode 3, so a changed mode makes it run again once the chain is rebuilt.
bool IsDone(PMHCheckS c, int step, int attr) { return c->done.count({step, attr}) != 0; }

// Rebuilds the work list for a level from scratch, leaving out steps already in done. Raising the
// level between two check_stack calls therefore continues with the added steps and does not repeat
// the earlier ones. The order of the add calls is the order of execution.
void UpdateChain(PMHCheckS c, int level) {
  c->chain.clear();
  auto add = [c](int step, int attr) {
    if (!IsDone(c, step, attr)) c->chain.emplace_back(step, attr);
  };
  add(MHChProgress_MsgBuffering, 0);
  // The masked bits hold a cumulative base level: 0 only buffers, 1 adds the first two steps, 2
  // adds the next block, and higher values add the full detection. The other bits are flags, read
  // only for the additional checks further down.
  const int base = level & MHChLevel_BaseMask;
  if (base != 0) {
    add(MHChProgress_Have_IP, 0);
    add(MHChProgress_Prep_FrSe, 0);
  }
  if (base != 0 && base != 1) {
    // Walks the enum values in sequence, so the numbering of the steps is also their running
    // order. A value added inside the range is queued automatically and needs a case in RunStep,
    // or the chain ends in an error.
    for (int s = MHChProgress_Prep_LBl; s <= MHChProgress_Fill_BS_Ctx; ++s) add(s, 0);
  }
  if (base != 0 && base != 1 && base != 2) {
    // Two loops, because values numbered between MHChProgress_MUA and MHChProgress_PrLoExch must
    // not be queued.
    for (int s = MHChProgress_Ignored_Local; s <= MHChProgress_MUA; ++s) add(s, 0);
    for (int s = MHChProgress_PrLoExch; s <= MHChProgress_Prep_SIP; ++s) add(s, 0);
  }
  if (base >= MHChLevel_AddChecks) {
    const MHChEPSCheckS *e = c->options.EPS_check;
    // Each mask joins one bit of its own with the shared bit 0x400. A level with 0x2000 queues
    // only the SEN step, while a level with 0x400 passes all three tests. The mode is copied into
    // the chain here, so a later change of EPS_check reaches the chain only at the next rebuild.
    if (level & 0x2400) add(MHChProgress_SMTA_SEN_Rltns, static_cast<int>(e[MHChEPS_SEN].mode));
    if (level & 0x4400) add(MHChProgress_SMTA_RPA_Rltns, static_cast<int>(e[MHChEPS_RPA].mode));
    if (level & 0x1400) add(MHChProgress_SMTA_MFR_Rltns, static_cast<int>(e[MHChEPS_MFR].mode));
    if (level & MHChLevel_Add_SNetwork) add(MHChProgress_SNetwork, 0);
    if (level & MHChLevel_Add_SMTA_HELO_Relations) add(MHChProgress_HELO_Rltns, 0);
  }
  // The closing entry bypasses the done filter, so a built chain is never empty and check_stack
  // has an entry to stop at even when all the work is finished.
  c->chain.emplace_back(MHChProgress_Done, 0);
  c->chain_it = 0;
  // Remembered so that check_stack rebuilds the chain only when the requested level differs.
  c->check_level = level;
}

// Drops what the check steps derived but leaves recv, mtas and delv alone, which is what lets a
// recheck reuse the parsed message.
void ClearAnalysis(PMHCheckS c) {
  c->delv_filtered.clear();
  c->lblocks.clear();
  c->sides.clear();
  c->msides.clear();
  c->mxzones.clear();
  c->zones.clear();
  c->lz_done = false;
  for (PMHChDelvS &e : c->EPSs) e = nullptr;
  c->messageID = nullptr;
  c->listUnsubscr = nullptr;
  c->SNetwork = nullptr;
  c->upestSIP = nullptr;
  c->upestSIP_trusted_fl = 0;
}

// Clears counters, progress and result masks. It does not touch the complete flag: a full reset
// clears that itself, and a recheck keeps it. The chain is left empty, so callers must run
// UpdateChain afterwards or check_stack refuses to work.
void ResetState(PMHCheckS c) {
  ResetQStat(c);
  c->chain.clear();
  c->chain_it = 0;
  c->done.clear();
  c->check_level = 0;
  c->res_mask = 0;
  c->tools_used = 0;
  c->tools_passed = 0;
  c->cur_step = MHChProgress_Unknown;
}

// Copies the token into `buf` (at most `limit` characters, never past
// `len` when it is not negative); false when it is longer than `limit`.
bool TokenText(const char *val, int len, char *buf, size_t limit) {
  if (val == nullptr) return false;
  size_t n = BoundedLength(val, limit + 1);
  if (len >= 0 && static_cast<size_t>(len) < n) n = static_cast<size_t>(len);
  // A text of exactly limit characters passes, so buf must hold limit + 1 bytes. With limit 255, a
  // text of 300 characters and len -1 is measured as 256 and refused; the same text with len 10 is
  // cut to its first 10 characters and accepted.
  if (n > limit) return false;
  std::memcpy(buf, val, n);
  buf[n] = '\0';
  return true;
}

// The name of a Received "from" part: the scanner keeps the "=" of the
// "helo=name" form in front of it.
PDNSObjInfoS FromPartName(PMHCheckS c, const char *val, int len) {
  char d[MAX_DOMAIN_LEN_RFC];
  if (!TokenText(val, len, d, 255)) return nullptr;
  const char *p = d;
  while (*p == '=') ++p;
  return mhchecklib_check_in_domain(c->dns_ctx, p);
}

// Borrowed pointer to the newest Received record. The vector owns the records through unique_ptr,
// so the pointer stays valid when the vector grows. After the record limit is hit this still
// returns the last record kept, which is why the token cases also test recv_full.
MHChRFInfoS *CurRecord(PMHCheckS c) { return c->recv.empty() ? nullptr : c->recv.back().get(); }
// Number of Received fields seen so far. A header field read after two of them has level 2, while
// a part of the second Received field itself belongs to record index 1.
int Level(PMHCheckS c) { return static_cast<int>(c->recv.size()); }
// Header fields that come before the first Received field count as verified; everything after it
// starts as unknown.
int Verified(PMHCheckS c) { return c->recv.empty() ? Verf_Success : Verf_Unknown; }

}  // namespace

// Translates a delivery type to its MHChSPEmail value. Types without a counterpart, such as
// Delv_MsgID or Delv_ReplyTo, give MHChSPEmail_Unknown, and HasEmailType uses exactly that as its
// test.
int EmailType(int dT) {
  switch (dT) {
    case Delv_For: return MHChSPEmail_FOR;
    case Delv_DeliveredTo: return MHChSPEmail_DTO;
    case Delv_To: return MHChSPEmail_TO;
    case Delv_Cc: return MHChSPEmail_CC;
    case Delv_Bcc: return MHChSPEmail_BCC;
    case Delv_ReturnPath: return MHChSPEmail_RPA;
    case Delv_From: return MHChSPEmail_MFR;
    case Delv_Sender: return MHChSPEmail_SEN;
    case Delv_XBeenThere: return MHChSPEmail_XBT;
    case Delv_EnvlpMAILFROM: return MHChSPEmail_EnvlpMAILFROM;
    case Delv_EnvlpRCPTTO: return MHChSPEmail_EnvlpRCPTTO;
    default: return MHChSPEmail_Unknown;
  }
}

bool HasEmailType(int dT) { return EmailType(dT) != MHChSPEmail_Unknown; }

// Looks for x in a list, with opt choosing how loose the match is: 1 compares whole addresses, 2
// the DomainOf text, 3 the RegDomain text, and any other value accepts only the same element.
// Pointer identity matches under every option. The comparison is case-sensitive, so it depends on
// the texts having been normalised when they were stored.
bool CtxHolds(const std::vector<PMHChDelvS> &ctxv, PMHChDelvS x, unsigned opt) {
  if (x == nullptr) return false;
  for (PMHChDelvS e : ctxv) {
    if (e == nullptr) continue;
    if (e == x) return true;
    switch (opt) {
      case 1:
        if (std::strcmp(e->email.value, x->email.value) == 0) return true;
        break;
      case 2:
        if (std::strcmp(DomainOf(e), DomainOf(x)) == 0) return true;
        break;
      case 3:
        if (std::strcmp(RegDomain(e), RegDomain(x)) == 0) return true;
        break;
      default: break;
    }
  }
  return false;
}

// Adds a delivery element; NULL when the item is dropped.
PMHChDelvS AddDelv(PMHCheckS c, int dT, int level, int vSt, const char *data, int len) {
  if (c == nullptr || data == nullptr) return nullptr;
  if (c->delv.size() >= kMaxDelv) return nullptr;
  // Keeps delv ordered by recv_level, never decreasing. The duplicate search for To, Cc and Bcc
  // depends on this, because it stops at the first element of another level.
  if (!c->delv.empty() && level < c->delv.back()->recv_level) return nullptr;
  // The bounds rely on Delv_For and Delv_EnvlpRCPTTO enclosing the accepted types in the enum; the
  // two types refused next lie outside what a caller may add.
  if (dT > Delv_EnvlpRCPTTO || dT < Delv_For) return nullptr;
  if (dT == Delv_RecipientVerified || dT == Delv_Bottom) return nullptr;
  char text[MAX_EMAIL_LEN];
  if (!TokenText(data, len, text, MAX_EMAIL_LEN - 1)) return nullptr;
  MHChEmailS em{};
  std::memcpy(em.value, text, std::strlen(text) + 1);
  // This type carries a bare domain without a user part, so the domain starts at offset 0 and the
  // other two offsets can be taken over unchanged.
  if (dT == Delv_TopByDomain) {
    unsigned tr = 0, tld = 0;
    if (mhchecklib_trunc_and_low_domain(em.value, &tr, &tld, 1, 1, 1) != MHCheck_Ok) return nullptr;
    em.domain_shift = 0;
    em.domain_tr_shift = tr;
    em.domain_tld_shift = tld;
  } else {
    unsigned ulen = 0, dlen = 0, tr = 0, tld = 0;
    char *dom = nullptr;
    if (mhchecklib_parseEmail(em.value, &ulen, &dom, &dlen, &tr, &tld) != MHChEmailErr_Ok) {
      return nullptr;
    }
    em.domain_shift = ulen + 1;
    em.domain_tr_shift = em.domain_shift + tr;
    em.domain_tld_shift = em.domain_shift + tld;
    // Detects a second address in the "for" part of the Received field being read. It only warns;
    // the element is still added.
    if (dT == Delv_For && !c->delv.empty() && c->delv.back()->dT == Delv_For &&
        c->delv.back()->recv_level == Level(c) - 1) {
      QELSDK_WARN(kStackSource, "mhchecklib_add_delv_element", __LINE__,
                  "!!! Warning: multi-data field 'for': <%s> <%s>", c->delv.back()->email.value,
                  em.value);
    }
  }
  // Every stored element needs a DNS object for its domain, so an address whose domain the context
  // does not take is dropped here.
  PDNSObjInfoS obj = mhchecklib_check_in_domain(c->dns_ctx, em.value + em.domain_shift);
  if (obj == nullptr) return nullptr;
  auto d = std::unique_ptr<MHChDelvS>(new (std::nothrow) MHChDelvS{});
  if (!d) return nullptr;
  // The underscored copies keep the initial type and verification state. Check steps may change
  // the plain fields, and a recheck restores them from these copies.
  d->dT = d->_dT = dT;
  d->email = em;
  d->D_obj = obj;
  d->recv_level = level;
  d->vrf_st = d->_vrf_st = vSt;
  // Taken before the move below empties d. The element itself does not move, so the pointer stays
  // valid until delv is cleared.
  PMHChDelvS out = d.get();
  try {
    c->delv.push_back(std::move(d));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return out;
}

// Turns the Received records into the list of MTAs and closes the token intake. It runs from an
// end token or, if none came, from the MsgBuffering step; a second call does nothing. Without any
// Received record mtas is left as it was.
void FinalizeStack(PMHCheckS c) {
  if (c->complete) return;
  if (!c->recv.empty()) {
    std::vector<MHChMTAPrS> m;
    m.reserve(c->recv.size() + 1);
    // Each record is written by one MTA and describes the one before it, so n records give n + 1
    // entries. For records r0 and r1, the result is {self r0}, {self r1, next r0}, {next r1}: the
    // middle MTA wrote r1 and is the "from" side of r0.
    for (auto &r : c->recv) {
      if (!m.empty()) {
        m.back().self = r.get();
      } else {
        MHChMTAPrS t{};
        t.self = r.get();
        m.push_back(t);
      }
      MHChMTAPrS n{};
      n.next = r.get();
      m.push_back(n);
    }
    for (MHChMTAPrS &x : m) {
      // An MTA's own name and address come from the record it wrote, while its from-address, HELO,
      // RDNS and protocols come from the record in which its neighbour saw it. The two ends of the
      // list have only one of these sources.
      if (x.self != nullptr) {
        x.byIP = x.self->byip;
        x.byD = x.self->bydomain;
      }
      if (x.next != nullptr) {
        x.frIP = x.next->frip;
        x.frHELO = x.next->frdomain_HELO;
        x.frRDNS = x.next->frdomain_RDNS;
        x.via_prot = x.next->via_prot;
        x.with_prot = x.next->with_prot;
        // The "no IP" flag counts only when no address was stored; if a record has both, the
        // address wins.
        x.noIP = x.frIP == nullptr ? x.next->no_ip_fl : 0;
      }
      x.related_obj = nullptr;
      x.mta_st = x.noIP ? MTASt_Empty : MTASt_Check;
    }
    // The list is built aside and swapped in, so running out of memory while building leaves mtas
    // as it was and the stack still incomplete.
    c->mtas.swap(m);
  }
  c->complete = 1;
  // Marks the buffering step as done so that the next rebuild of the chain omits it. A chain built
  // earlier may still contain it, and running it then has no effect.
  c->done.insert({MHChProgress_MsgBuffering, 0});
}

// Asks which relations of mask hold between an MTA and the element's domain, using the dry mode.
// The return value has the bits found, and checked receives the mask as the call left it, so a
// caller can compare the two. Missing input or a failed call gives 0 for both.
unsigned DryFound(PMHCheckS c, PMHChMTAPrS m, PMHChDelvS d, unsigned mask, unsigned *checked) {
  if (checked != nullptr) *checked = 0;
  if (m == nullptr || d == nullptr || d->D_obj == nullptr) return 0;
  MHChMTADRltnT tc = mask, f = 0;
  if (mhchecklib_check_MTAD_relations_by_mode(&c->dns_client, m, d->D_obj, 1, &tc, &f,
                                              MHChRltnMode_Full_Dry, nullptr) != MHCheck_Ok) {
    return 0;
  }
  if (checked != nullptr) *checked = tc;
  return f;
}

}  // namespace mhch

using namespace mhch;

namespace {

// Builds a context around a shared DNS context or, when shared is null, whatever TakeDnsContext
// supplies. The owned flag records whether release and reset may act on that DNS context. The
// caller's pointer stays null until everything has succeeded.
MHChErrT Create(PMHCheckS *out, PMHChDNSCtxS shared, void *ctx_ext) {
  *out = nullptr;
  PMHCheckS c = new (std::nothrow) MHCheckStruct();
  if (c == nullptr) return MHCheckErr_NoMemory;
  unsigned owned = 0;
  if (const MHChErrT taken = TakeDnsContext(shared, 1, &c->dns_ctx, &owned); taken != MHCheck_Ok) {
    delete c;
    return taken;
  }
  c->local_dns_ctx = owned;
  // The client must be initialised before it is subscribed. The context is handed over as the
  // callback argument and comes back to NewQuery as ext.
  mhchecklib_dns_client_init(&c->dns_client, c, nullptr, &NewQuery, nullptr);
  const MHChErrT r = mhchecklib_subscribe_dns_client(c->dns_ctx, &c->dns_client);
  if (r != MHCheck_Ok) {
    // The subscription failed, so the steps taken so far are undone by hand; after a successful
    // subscription, mhchecklib_release_context does the whole teardown.
    if (c->local_dns_ctx) DropOwnedDnsContext(c->dns_ctx);
    delete c;
    return r;
  }
  c->curField = MHChF_NoField;
  c->ctx_ext = ctx_ext;
  ResetState(c);
  try {
    UpdateChain(c, 0);
  } catch (const std::bad_alloc &) {
    mhchecklib_release_context(c);
    return MHCheckErr_NoMemory;
  }
  mhchecklib_reset_options(c);
  *out = c;
  return MHCheck_Ok;
}

// Runs one step once. A step that still needs DNS answers also returns MHCheck_Ok; check_stack
// then sees that the client is waiting and calls the same step again later, so steps must tolerate
// being entered more than once. Only the three EPS steps use attr.
MHChErrT RunStep(PMHCheckS c, int step, int attr) {
  switch (step) {
    case MHChProgress_MsgBuffering: FinalizeStack(c); return MHCheck_Ok;
    case MHChProgress_Have_IP: return StepHaveIP(c);
    case MHChProgress_Prep_FrSe: return StepPrepFrSe(c);
    case MHChProgress_Prep_LBl: return StepPrepLBl(c);
    case MHChProgress_Prep_Delv: return StepPrepDelv(c);
    case MHChProgress_Sides_Prep: return StepSidesPrep(c);
    case MHChProgress_Se_After_XBT: return StepSeAfterXBT(c);
    case MHChProgress_Se: return StepSe(c);
    case MHChProgress_Last_RPA: return StepLastRPA(c);
    case MHChProgress_MID: return StepMID(c);
    case MHChProgress_LUN: return StepLUN(c);
    case MHChProgress_Fill_BS_Ctx: return StepFillBSCtx(c);
    case MHChProgress_Ignored_Local: return StepIgnoredLocal(c);
    case MHChProgress_Start_Status: return StepStartStatus(c);
    case MHChProgress_Sides_Chains_Prepare: return StepSidesChainsPrepare(c);
    case MHChProgress_Sides_Focus: return StepSidesFocus(c);
    // These steps have no work of their own, but they must return success: falling into the
    // default case would mark the whole check as failed.
    case MHChProgress_Sides_Process:
    case MHChProgress_MXZ_Update:
    case MHChProgress_Update: return MHCheck_Ok;
    case MHChProgress_MXZ_Process: return StepMXZProcess(c);
    case MHChProgress_Known: return StepKnown(c);
    case MHChProgress_WebUI: return StepWebUI(c);
    case MHChProgress_MUA: return StepMUA(c);
    case MHChProgress_PrLoExch: return StepPrLoExch(c);
    case MHChProgress_Sides_Update: return StepSidesUpdate(c);
    case MHChProgress_Sides_Verify: return StepSidesVerify(c);
    case MHChProgress_Prep_SIP: return StepPrepSIP(c);
    case MHChProgress_SNetwork: return StepSNetwork(c);
    case MHChProgress_HELO_Rltns: return StepHELORltns(c);
    case MHChProgress_SMTA_SEN_Rltns: return StepEPSRltns(c, MHChEPS_SEN, attr);
    case MHChProgress_SMTA_RPA_Rltns: return StepEPSRltns(c, MHChEPS_RPA, attr);
    case MHChProgress_SMTA_MFR_Rltns: return StepEPSRltns(c, MHChEPS_MFR, attr);
    default: return MHCheckErr_InvParam;
  }
}

}  // namespace

extern "C" {

MHChErrT mhchecklib_create_context(PMHCheckS *ctx, void *ctx_ext) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return Create(ctx, nullptr, ctx_ext);
}

MHChErrT mhchecklib_create_client_context(PMHCheckS *ctx, PMHChDNSCtxS dns_ctx, void *ctx_ext) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // Refused explicitly, because Create would take a null shared context as the request made by
  // mhchecklib_create_context.
  if (dns_ctx == nullptr) {
    *ctx = nullptr;
    return MHCheckErr_NullPointer;
  }
  return Create(ctx, dns_ctx, ctx_ext);
}

// Tears down in dependency order: the client leaves the DNS context first, then releases its own
// data, and only then is an owned DNS context dropped. A shared one is left for its owner.
void mhchecklib_release_context(PMHCheckS ctx) {
  if (ctx == nullptr) return;
  if (ctx->dns_client.dns_ctx != nullptr) {
    mhchecklib_unsubscribe_dns_client(ctx->dns_client.dns_ctx, &ctx->dns_client);
  }
  mhchecklib_dns_client_release(&ctx->dns_client);
  if (ctx->local_dns_ctx) DropOwnedDnsContext(ctx->dns_ctx);
  delete ctx;
}

// Prepares the context for another message. Options, callbacks and the DNS subscription stay in
// place. All parsed data goes, so tokens and envelope data have to be fed again.
void mhchecklib_reset_context(PMHCheckS ctx) {
  if (ctx == nullptr) return;
  ResetState(ctx);
  ctx->complete = 0;
  ctx->curField = MHChF_NoField;
  ClearAnalysis(ctx);
  // The entries of mtas hold raw pointers into the records of recv, so they are removed before the
  // records are destroyed.
  ctx->mtas.clear();
  ctx->recv.clear();
  ctx->recv_full = false;
  ctx->fields.clear();
  ctx->delv.clear();
  ctx->envlp_HELO = nullptr;
  ctx->top_by_domain = nullptr;
  ctx->UA_level = 0;
  // Comes after the stacks and analysis results are cleared, since those point to objects of this
  // DNS context. A shared context may serve other clients and is not reset.
  if (ctx->local_dns_ctx) mhchecklib_dns_ctx_reset(ctx->dns_ctx);
  try {
    UpdateChain(ctx, 0);
  } catch (const std::bad_alloc &) {
    // There is no return value to report the failure, so it is kept in res_mask, and check_stack
    // then refuses to run until the next reset.
    ctx->res_mask |= MHSt_CheckError;
  }
}

// Keeps the parsed message and the complete flag but forgets all progress, so the checks can run
// again without feeding tokens, for example with other options.
void mhchecklib_reset_context_for_recheck(PMHCheckS ctx) {
  if (ctx == nullptr) return;
  ResetState(ctx);
  ClearAnalysis(ctx);
  ctx->envlp_HELO = nullptr;
  for (MHChMTAPrS &m : ctx->mtas) {
    // Same rule as in FinalizeStack: hops without an address start as empty, all others as to be
    // checked.
    m.mta_st = m.noIP ? MTASt_Empty : MTASt_Check;
    m.related_obj = nullptr;
  }
  for (auto &d : ctx->delv) {
    d->dT = d->_dT;
    d->vrf_st = d->_vrf_st;
  }
  // The kept stacks point to DNS objects of the context, so its knowledge
  // is kept too (an owned context is not reset here); a recheck runs on the
  // answers already fed.
  try {
    UpdateChain(ctx, 0);
  } catch (const std::bad_alloc &) {
    ctx->res_mask |= MHSt_CheckError;
  }
}

void mhchecklib_set_ToolsToUse_mask(PMHCheckS ctx, unsigned mask) {
  if (ctx != nullptr) ctx->options.tools_to_use = mask;
}
unsigned mhchecklib_get_ToolsToUse_mask(PMHCheckS ctx) {
  return ctx == nullptr ? 0 : ctx->options.tools_to_use;
}
void mhchecklib_set_ignore_breaks_mode(PMHCheckS ctx, unsigned on) {
  if (ctx != nullptr) ctx->options.ignore_breaks = on;
}
unsigned mhchecklib_get_ignore_breaks_mode(PMHCheckS ctx) {
  return ctx == nullptr ? 0 : ctx->options.ignore_breaks;
}
// The setting lives in two places, the options and the DNS client, so it must be changed through
// this function; mhchecklib_set_options calls it for that reason.
void mhchecklib_set_ext_rltn_mode(PMHCheckS ctx, unsigned on) {
  if (ctx == nullptr) return;
  ctx->options.ext_rltn = on;
  mhchecklib_dns_client_set_ext_rltn(&ctx->dns_client, on);
}
unsigned mhchecklib_get_ext_rltn_mode(PMHCheckS ctx) {
  return ctx == nullptr ? 0 : ctx->options.ext_rltn;
}
void mhchecklib_set_no_dns_info_mode(PMHCheckS ctx, unsigned on) {
  if (ctx != nullptr) mhchecklib_dns_client_set_no_dns_info_mode(&ctx->dns_client, on);
}
unsigned mhchecklib_get_no_dns_info_mode(PMHCheckS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_dns_client_get_no_dns_info_mode(&ctx->dns_client);
}
// Accepts indexes 0 to 2 and modes 0 to 7. The mode later becomes the attribute of the matching
// EPS step in the chain.
MHChErrT mhchecklib_set_EPS_SIP_relation_check(PMHCheckS ctx, MHChEPST eps_t, MHChEPSCheckS check) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (eps_t < 0 || eps_t > 2 || check.mode > 7) return MHCheckErr_InvParam;
  ctx->options.EPS_check[eps_t] = check;
  return MHCheck_Ok;
}
MHChEPSCheckS mhchecklib_get_EPS_SIP_relation_check(PMHCheckS ctx, MHChEPST eps_t) {
  if (ctx == nullptr || eps_t < 0 || eps_t > 2) return MHChEPSCheckS{0, 0};
  return ctx->options.EPS_check[eps_t];
}
void mhchecklib_reset_options(PMHCheckS ctx) {
  if (ctx == nullptr) return;
  ctx->options.tools_to_use = 0;
  ctx->options.ignore_breaks = 0;
  for (MHChEPSCheckS &e : ctx->options.EPS_check) e = MHChEPSCheckS{0, 0};
}
// Applies the fields one by one and stops at the first invalid EPS entry. With a mode of 9 in
// entry 1 the call fails, but the masks, the relation mode and entry 0 have already been changed.
MHChErrT mhchecklib_set_options(PMHCheckS ctx, MHChOptS opts) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  ctx->options.tools_to_use = opts.tools_to_use;
  ctx->options.ignore_breaks = opts.ignore_breaks;
  mhchecklib_set_ext_rltn_mode(ctx, opts.ext_rltn);
  for (int e = 0; e < 3; ++e) {
    const MHChErrT r = mhchecklib_set_EPS_SIP_relation_check(ctx, e, opts.EPS_check[e]);
    if (r != MHCheck_Ok) return r;
  }
  return MHCheck_Ok;
}
MHChOptS mhchecklib_get_options(PMHCheckS ctx) {
  if (ctx == nullptr) return MHChOptS{};
  return ctx->options;
}
void mhchecklib_set_Known_callback(PMHCheckS ctx, MHCheck_Known_Callback cb) {
  if (ctx != nullptr) ctx->known_callback = cb;
}
void mhchecklib_set_IgnoreIP_callback(PMHCheckS ctx, MHCheck_IgnoreIP_Callback cb) {
  if (ctx != nullptr) ctx->ignoreIP_callback = cb;
}

// Any value outside the enum range yields "unknown", never null. The strings are static and must
// not be freed.
const char *mhchecklib_fieldTypeToStr(int fT) {
  if (fT < MHChF_FirstEl || fT >= MHChF_NumEls) return kFieldNames[0];
  return kFieldNames[fT];
}

// Matches whole names without regard to case. The length must agree as well, so "HTTP" is
// recognised while "https", with 5 characters, is not. Names above kMaxProtName are unknown
// without being compared.
int mhchecklib_protNameToEnum(const char *name) {
  if (name == nullptr) {
    QELSDK_ERROR(kStackSource, "mhchecklib_protNameToEnum", __LINE__, 0, MHChPr_Unknown,
                 "Error: null pointer 'name'");
    return MHChPr_Unknown;
  }
  const size_t n = BoundedLength(name, kMaxProtName + 1);
  if (n > kMaxProtName) return MHChPr_Unknown;
  if (n == 4 && strncasecmp(name, "http", 4) == 0) return MHChPr_HTTP;
  if (n == 9 && strncasecmp(name, "webmailui", 9) == 0) return MHChPr_WebMailUI;
  return MHChPr_Unknown;
}

// Envelope data is accepted only before the first Received token. It is stored at level 0 as
// verified, and a null result from AddDelv, whatever its reason, is reported as an invalid
// parameter.
MHChErrT mhchecklib_add_envelope_RCPTTO(PMHCheckS ctx, const char *RCPTTO) {
  if (ctx == nullptr || RCPTTO == nullptr) return MHCheckErr_NullPointer;
  if (!ctx->recv.empty()) return MHCheckErr_InvalidAPIUsage;
  return AddDelv(ctx, Delv_EnvlpRCPTTO, 0, Verf_Success, RCPTTO, -1) ? MHCheck_Ok
                                                                      : MHCheckErr_InvParam;
}

MHChErrT mhchecklib_set_envelope_MAILFROM(PMHCheckS ctx, const char *MAILFROM) {
  if (ctx == nullptr || MAILFROM == nullptr) return MHCheckErr_NullPointer;
  if (!ctx->recv.empty()) return MHCheckErr_InvalidAPIUsage;
  return AddDelv(ctx, Delv_EnvlpMAILFROM, 0, Verf_Success, MAILFROM, -1) ? MHCheck_Ok
                                                                          : MHCheckErr_InvParam;
}

// Unlike the two envelope addresses, the HELO name is not added to delv; only its DNS object is
// kept. A name whose tld offset comes back as 0 is refused just like one that cannot be parsed.
MHChErrT mhchecklib_set_envelope_HELO(PMHCheckS ctx, const char *HELO) {
  if (ctx == nullptr || HELO == nullptr) return MHCheckErr_NullPointer;
  if (!ctx->recv.empty()) return MHCheckErr_InvalidAPIUsage;
  char buf[MAX_DOMAIN_LEN_RFC];
  if (!TokenText(HELO, -1, buf, MAX_DOMAIN_LEN_RFC - 1)) return MHCheckErr_InvParam;
  unsigned tr = 0, tld = 0;
  if (mhchecklib_trunc_and_low_domain(buf, &tr, &tld, 1, 1, 1) != MHCheck_Ok || tld == 0) {
    return MHCheckErr_InvParam;
  }
  PDNSObjInfoS o = mhchecklib_check_in_domain(ctx->dns_ctx, buf);
  if (o == nullptr) return MHCheckErr_InvParam;
  ctx->envlp_HELO = o;
  return MHCheck_Ok;
}

unsigned mhchecklib_is_stack_complete(PMHCheckS ctx) { return ctx == nullptr ? 0 : ctx->complete; }

// Takes the scanner's tokens in message order. A Received start token opens a record and the
// tokens after it fill that record; address tokens become delivery elements. Once the stack is
// complete, further tokens are ignored with success. Malformed values are mostly skipped without
// an error, so one bad header does not stop the intake.
MHChErrT mhchecklib_check_token(PMHCheckS ctx, int tokenTyp, const char *tokenVal, int tokenLen) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (ctx->complete) return MHCheck_Ok;
  MHChRFInfoS *cur = CurRecord(ctx);
  const int level = Level(ctx);
  const int vst = Verified(ctx);
  // The result of AddDelv is dropped on purpose here: an address it refuses is skipped and the
  // scan goes on.
  auto element = [&](int dT, int lvl, int vs) {
    AddDelv(ctx, dT, lvl, vs, tokenVal, tokenLen);
    return MHCheck_Ok;
  };
  switch (tokenTyp) {
    case THEOF:
    case THEBODY:
    case THERFC822START:
      try {
        FinalizeStack(ctx);
      } catch (const std::bad_alloc &) {
        return MHCheckErr_NoMemory;
      }
      return MHCheck_Ok;
    case THERECVFRBEG: {
      ctx->curField = MHChF_Received;
      if (ctx->recv.size() >= kMaxRecv) {
        // Past the limit the field is dropped whole: its parts must not
        // land in the last record kept.
        ctx->recv_full = true;
        return MHCheck_Ok;
      }
      auto r = std::unique_ptr<MHChRFInfoS>(new (std::nothrow) MHChRFInfoS{});
      if (!r) return MHCheckErr_NoMemory;
      try {
        ctx->recv.push_back(std::move(r));
      } catch (const std::bad_alloc &) {
        return MHCheckErr_NoMemory;
      }
      return MHCheck_Ok;
    }
    case THESENDERIP:
    case THEIP:
    case THEBYIP: {
      // A part of a Received field without an open record means the tokens came out of order, and
      // that is reported to the caller.
      if (cur == nullptr) return MHCheckErr_Fail;
      if (ctx->recv_full) return MHCheck_Ok;
      // An address in another header field (a Subject, say) is no hop of
      // the chain.
      if (tokenTyp == THEIP && ctx->curField != MHChF_Received) return MHCheck_Ok;
      char ip[MHCH_MAX_IP4_TEXT + 1];
      if (!TokenText(tokenVal, tokenLen, ip, MHCH_MAX_IP4_TEXT)) return MHCheck_Ok;
      PDNSObjInfoS o = mhchecklib_check_in_IP(ctx->dns_ctx, ip);
      if (o == nullptr) return MHCheck_Ok;
      // A later address in the same field replaces the earlier one. The object belongs to the DNS
      // context, and the record only points to it.
      if (tokenTyp == THEBYIP) cur->byip = o;
      else cur->frip = o;
      return MHCheck_Ok;
    }
    case THESENDERNOIP:
      if (cur == nullptr) return MHCheckErr_Fail;
      if (ctx->recv_full) return MHCheck_Ok;
      cur->no_ip_fl = 1;
      return MHCheck_Ok;
    case THEBYDOMAIN: {
      if (cur == nullptr) return MHCheckErr_Fail;
      if (ctx->recv_full) return MHCheck_Ok;
      if (tokenVal == nullptr || tokenLen < 0 || tokenLen > 255) return MHCheck_Ok;
      char d[MAX_DOMAIN_LEN_RFC];
      if (!TokenText(tokenVal, tokenLen, d, 255)) return MHCheck_Ok;
      cur->bydomain = mhchecklib_check_in_domain(ctx->dns_ctx, d);
      // Only the first Received field names the top host. It is added at level 0, not at the
      // current level 1: a "for" address of the same field is added at index 0, and AddDelv would
      // drop it if a level 1 element came before it.
      if (ctx->recv.size() == 1) {
        PMHChDelvS t = AddDelv(ctx, Delv_TopByDomain, 0, Verf_Success, tokenVal, tokenLen);
        if (t != nullptr) ctx->top_by_domain = t;
      }
      return MHCheck_Ok;
    }
    case THEVIAATOM:
    case THEWITHATOM: {
      if (cur == nullptr) return MHCheckErr_Fail;
      if (ctx->recv_full) return MHCheck_Ok;
      MHChProtT &p = tokenTyp == THEVIAATOM ? cur->via_prot : cur->with_prot;
      // The first recognised value stays: once the field is non-zero, later atoms of the same kind
      // are ignored.
      if (p != 0) return MHCheck_Ok;
      char w[kMaxProtName + 1];
      p = TokenText(tokenVal, tokenLen, w, kMaxProtName) ? mhchecklib_protNameToEnum(w)
                                                         : MHChPr_Unknown;
      return MHCheck_Ok;
    }
    case THEFOREMAIL: {
      if (cur == nullptr || ctx->recv_full) return MHCheck_Ok;
      // The record was already pushed when its field began, so its index is one less than the
      // level. An address in the first Received field gets 0 and counts as verified; deeper ones
      // are unknown.
      const int idx = level - 1;
      PMHChDelvS d = AddDelv(ctx, Delv_For, idx, idx == 0 ? Verf_Success : Verf_Unknown,
                             tokenVal, tokenLen);
      // Copies the normalised text, not the raw token. With several addresses in one field, the
      // last one accepted remains in the record.
      if (d != nullptr) std::memcpy(cur->foremail, d->email.value, sizeof cur->foremail);
      return MHCheck_Ok;
    }
    case THEFIELD: {
      if (tokenVal == nullptr) {
        QELSDK_ERROR(kStackSource, "mhchecklib_check_token", __LINE__, 0, MHCheckErr_NullPointer,
                     "Error: null pointer 'name'");
        ctx->curField = MHChF_Unknown;
        return MHCheck_Ok;
      }
      const size_t n = BoundedLength(tokenVal, kMaxFieldName + 1);
      size_t len = n;
      if (tokenLen >= 0 && static_cast<size_t>(tokenLen) < len) len = static_cast<size_t>(tokenLen);
      if (len > kMaxFieldName) {
        QELSDK_ERROR(kStackSource, "mhchecklib_check_token", __LINE__, 0, MHCheckErr_InvParam,
                     "Error: field-name <%.64s> has size (%u) more than allowable (%d)", tokenVal,
                     static_cast<unsigned>(len), static_cast<int>(kMaxFieldName));
        ctx->curField = MHChF_Unknown;
        return MHCheck_Ok;
      }
      char name[kMaxFieldName + 1];
      for (size_t i = 0; i < len; ++i) {
        const char ch = tokenVal[i];
        // Folds only ASCII letters, independent of the locale, to match the lower-case table.
        name[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      }
      name[len] = '\0';
      ctx->curField = MHChF_Unknown;
      for (int f = MHChF_FirstEl; f < MHChF_NumEls; ++f) {
        if (std::strcmp(name, kFieldNames[f]) != 0) continue;
        ctx->curField = f;
        // Records the level together with the type. Beyond kMaxFields the field is no longer
        // listed, but curField is still set, so its tokens are handled as usual.
        if (ctx->fields.size() < kMaxFields) ctx->fields.push_back({level, f});
        if (f == MHChF_UserAgent || f == MHChF_XMailer) ctx->UA_level = static_cast<unsigned>(level);
        break;
      }
      return MHCheck_Ok;
    }
    case THEFIELDEND: ctx->curField = MHChF_NoField; return MHCheck_Ok;
    case THEMSGID: return element(Delv_MsgID, level, vst);
    case THEHXBEENTHEREEMAIL: return element(Delv_XBeenThere, level, vst);
    case THERFDOMAIN1:
    case THERFDOMAIN2: {
      if (cur == nullptr) return MHCheckErr_Fail;
      if (ctx->recv_full) return MHCheck_Ok;
      if (tokenVal == nullptr || tokenLen < 0 || tokenLen > 255) return MHCheck_Ok;
      MHChRFInfoS *rec = nullptr;
      // The name goes to the first record that has a from-address, not to the current one. If
      // record 0 has none and records 1 and 2 do, the name lands in record 1 even while record 2
      // is being read. If no record has an address yet, the token fails.
      for (auto &r : ctx->recv) {
        if (r->frip != nullptr) {
          rec = r.get();
          break;
        }
      }
      if (rec == nullptr) return MHCheckErr_Fail;
      PDNSObjInfoS o = FromPartName(ctx, tokenVal, tokenLen);
      if (tokenTyp == THERFDOMAIN1) rec->frdomain_HELO = o;
      else rec->frdomain_RDNS = o;
      return MHCheck_Ok;
    }
    // The counterparts of the two tokens above that write to the current record and do not need an
    // address to be present.
    case THERFDOMAINX1:
    case THERFDOMAINX2: {
      if (cur == nullptr) return MHCheckErr_Fail;
      if (ctx->recv_full) return MHCheck_Ok;
      if (tokenVal == nullptr || tokenLen < 0 || tokenLen > 255) return MHCheck_Ok;
      PDNSObjInfoS o = FromPartName(ctx, tokenVal, tokenLen);
      if (tokenTyp == THERFDOMAINX1) cur->frdomain_HELO = o;
      else cur->frdomain_RDNS = o;
      return MHCheck_Ok;
    }
    // A From address starts as unknown even before the first Received field, unlike the types that
    // take vst.
    case THEFROMEMAIL: return element(Delv_From, level, Verf_Unknown);
    case THEHEADERTOEMAIL: {
      int dT;
      // The token is the same for all recipient headers, so the field being read decides the type.
      // In any other field the address is ignored.
      switch (ctx->curField) {
        case MHChF_To: dT = Delv_To; break;
        case MHChF_Cc: dT = Delv_Cc; break;
        case MHChF_Bcc: dT = Delv_Bcc; break;
        default: return MHCheck_Ok;
      }
      char text[MAX_EMAIL_LEN];
      if (!TokenText(tokenVal, tokenLen, text, MAX_EMAIL_LEN - 1)) return MHCheck_Ok;
      // Searches backwards through the elements of the current level only. An address found in
      // both To and Cc at the same level is thus kept once, with the type seen first, while a
      // repeat at another level is added.
      for (auto it = ctx->delv.rbegin(); it != ctx->delv.rend() && (*it)->recv_level == level; ++it) {
        const int t = (*it)->dT;
        if ((t == Delv_To || t == Delv_Cc || t == Delv_Bcc)) {
          // Compare with the stored (normalised) form of the new text.
          MHChEmailS probe{};
          std::memcpy(probe.value, text, std::strlen(text) + 1);
          unsigned ul = 0, dl = 0, tr = 0, tld = 0;
          char *dom = nullptr;
          if (mhchecklib_parseEmail(probe.value, &ul, &dom, &dl, &tr, &tld) == MHChEmailErr_Ok &&
              std::strcmp(probe.value, (*it)->email.value) == 0) {
            return MHCheck_Ok;
          }
        }
      }
      return element(dT, level, Verf_Unknown);
    }
    case THESENDEREMAIL: return element(Delv_Sender, level, vst);
    case THEHRSENDEREMAIL: return element(Delv_ResentSender, level, vst);
    case THEHRFROMEMAIL: return element(Delv_ResentFrom, level, vst);
    case THEHRETPATHEMAIL: return element(Delv_ReturnPath, level, vst);
    case THEHDELVTOEMAIL: return element(Delv_DeliveredTo, level, vst);
    case THEHREPLYTOEMAIL: return element(Delv_ReplyTo, level, vst);
    case THEHLUNSUBSCREMAIL: return element(Delv_ListUnsubscr, level, vst);
    case THEHMLISTEMAIL: return element(Delv_MailList, level, vst);
    case THEHERRORSTOEMAIL: return element(Delv_ErrorsTo, level, vst);
    default: return MHCheck_Ok;
  }
}

// Runs the chain until it is finished or a step needs DNS answers. In the second case it returns
// MHCheck_Ok and, if both output pointers are given, the awaited queries. The caller feeds the
// answers or interrupts the queries and calls again with the same level to resume.
MHChErrT mhchecklib_check_stack(PMHCheckS ctx, MHChLevelT check_level, PMHChQS *queries,
                                unsigned *q_num) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (ctx->dns_client.dns_ctx == nullptr || ctx->dns_ctx == nullptr) return MHCheckErr_InvParam;
  // An error is sticky: after a failed step every further call is refused until one of the reset
  // functions clears res_mask.
  if (ctx->res_mask & MHSt_CheckError) {
    QELSDK_ERROR(kStackSource, "mhchecklib_check_stack", __LINE__, 0, MHCheckErr_InvParam,
                 "mhchecklib_check_stack: previous error of stack processing takes place");
    return MHCheckErr_InvParam;
  }
  try {
    // A new level rebuilds the chain from its start. Finished steps are filtered out, so a step
    // that was still waiting becomes due again.
    if (check_level != ctx->check_level) UpdateChain(ctx, check_level);
    if (ctx->chain_it >= ctx->chain.size()) return MHCheckErr_InvParam;
    // The buffering step closes the stack itself, so it may run without an end token. Any other
    // step needs a completed stack, because it works on the MTA list.
    if (ctx->chain[ctx->chain_it].first != MHChProgress_MsgBuffering && !ctx->complete) {
      QELSDK_ERROR(kStackSource, "mhchecklib_check_stack", __LINE__, 0, MHCheckErr_Logic,
                   "mhchecklib_check_stack: logic error - stack isn't ready for checks");
      return MHCheckErr_Logic;
    }
    if (queries != nullptr) *queries = nullptr;
    if (q_num != nullptr) *q_num = 0;
    // While answers are outstanding no step is run; the call only hands out the awaited queries
    // again.
    if (!Waits(ctx)) {
      while (ctx->chain_it < ctx->chain.size() &&
             ctx->chain[ctx->chain_it].first != MHChProgress_Done) {
        const auto step = ctx->chain[ctx->chain_it];
        // Set just for the duration of the step, so that NewQuery can charge the queries it raises
        // to the right level.
        ctx->cur_step = step.first;
        const MHChErrT r = RunStep(ctx, step.first, step.second);
        ctx->cur_step = MHChProgress_Unknown;
        if (r != MHCheck_Ok) {
          ctx->res_mask |= MHSt_CheckError;
          return r;
        }
        // Leaves before the step is marked as done and before the position moves on. The next call
        // without outstanding queries therefore enters the same step again, now with the answers
        // available.
        if (Waits(ctx)) break;
        ctx->done.insert(step);
        ++ctx->chain_it;
      }
    }
  } catch (const std::bad_alloc &) {
    // The exception skipped the reset after RunStep, so it is repeated here; otherwise later
    // queries would be counted for the aborted step.
    ctx->cur_step = MHChProgress_Unknown;
    ctx->res_mask |= MHSt_CheckError;
    return MHCheckErr_NoMemory;
  }
  if (Waits(ctx) && queries != nullptr && q_num != nullptr) {
    const MHChErrT r = mhchecklib_get_awaited_queries(ctx, queries, q_num);
    if (r != MHCheck_Ok) {
      ctx->res_mask |= MHSt_CheckError;
      return r;
    }
  }
  return MHCheck_Ok;
}

unsigned mhchecklib_is_wait_for_dns_data(PMHCheckS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_dns_client_is_wait_for_dns_data(&ctx->dns_client);
}
PMHChDNSClientS mhchecklib_get_dns_client(PMHCheckS ctx) {
  return ctx == nullptr ? nullptr : &ctx->dns_client;
}
PMHChDNSCtxS mhchecklib_get_dns_ctx(PMHCheckS ctx) { return ctx == nullptr ? nullptr : ctx->dns_ctx; }
unsigned mhchecklib_q_stat(PMHCheckS ctx, MHChQLevelT level) {
  if (ctx == nullptr || level < 0 || level >= MHChQLevel_Last) return 0;
  return ctx->q_stat[level];
}
unsigned mhchecklib_dns_pairs_num(PMHCheckS) { return 0; }
unsigned mhchecklib_stack_res_mask(PMHCheckS ctx) { return ctx == nullptr ? 0 : ctx->res_mask; }
unsigned mhchecklib_tools_used(PMHCheckS ctx) { return ctx == nullptr ? 0 : ctx->tools_used; }
unsigned mhchecklib_tools_passed(PMHCheckS ctx) { return ctx == nullptr ? 0 : ctx->tools_passed; }
// Translates the public index through PubIndex; -1 stands for a null context or an index that does
// not map to an entry.
int mhchecklib_mta_status(PMHCheckS ctx, int i) {
  if (ctx == nullptr) return -1;
  const int k = PubIndex(i, ctx->mtas.size());
  return k < 0 ? -1 : ctx->mtas[static_cast<size_t>(k)].mta_st;
}

unsigned mhchecklib_check_ctx(PMHCheckS ctx) {
  if (ctx == nullptr || ctx->dns_ctx == nullptr) return 0;
  if (!ctx->msides.empty()) {
    // Checks that neighbouring sides are linked by one zone each: n sides need n - 1 zones, and
    // zone i joins sides i and i + 1. Three sides thus require the zones (0, 1) and (1, 2) in that
    // order.
    if (ctx->mxzones.size() + 1 != ctx->msides.size()) return 0;
    for (size_t i = 0; i < ctx->mxzones.size(); ++i) {
      if (ctx->mxzones[i]->ms_R != static_cast<int>(i) ||
          ctx->mxzones[i]->ms_S != static_cast<int>(i) + 1) {
        return 0;
      }
    }
  }
  const PMHChDNSCtxS d = ctx->dns_ctx;
  return (d->hash_resolve_info && d->hash_rltn_pairs && d->hash_queries && d->hash_awaited_queries)
             ? 1
             : 0;
}

// ---- DNS conversation ----------------------------------------------------

MHChErrT mhchecklib_add_dns(PMHCheckS ctx, const char *object, const char *rr, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  const char *rrs[1] = {rr};
  // A null rr is passed on as a list of zero records rather than as one empty record.
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, rr != nullptr ? rrs : nullptr,
                               rr != nullptr ? 1u : 0u, rrT);
}
MHChErrT mhchecklib_add_spf_check_result(PMHCheckS ctx, const char *domain, const char *IP,
                                         MHChSPFResT res) {
  if (ctx == nullptr || domain == nullptr || IP == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_spf_check_result_pr(ctx->dns_ctx, domain, IP, res);
}
MHChErrT mhchecklib_get_awaited_queries(PMHCheckS ctx, PMHChQS *queries, unsigned *q_num) {
  if (ctx == nullptr || queries == nullptr || q_num == nullptr) return MHCheckErr_NullPointer;
  PMHChDNSClientS cl[1] = {&ctx->dns_client};
  // The list holds only this context's client, which matters when the DNS context is shared with
  // others.
  return mhchecklib_get_awaited_queries_pr(ctx->dns_ctx, cl, 1, queries, q_num);
}
MHChErrT mhchecklib_interrupt_awaited_query(PMHCheckS ctx, int qT, const void *qData) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_interrupt_awaited_query_pr(ctx->dns_ctx, static_cast<MHChQT>(qT), qData);
}
MHChErrT mhchecklib_interrupt_all_awaited_queries(PMHCheckS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_dns_client_interrupt_all_queries(&ctx->dns_client);
}
int mhchecklib_resolve(PMHCheckS ctx, int qT, const void *qData) {
  if (ctx == nullptr) return -1;
  return mhchecklib_dns_client_resolve_pr(&ctx->dns_client, static_cast<MHChQT>(qT), qData);
}
// This getter and the ones below return -2 for a null context, whereas mhchecklib_resolve returns
// -1; other values come straight from the DNS layer.
int mhchecklib_get_MTAD_rltn_result(PMHCheckS ctx, const MHChQData_MTAD *data, PMHChMTADRltnS res,
                                    PMHChMTADRltnSplitS split_res) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_MTAD_rltn_result_pr(ctx->dns_ctx, data, res, split_res);
}
int mhchecklib_get_DD_rltn_result(PMHCheckS ctx, const MHChQData_DD *data, PMHChDDRltnS res) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_DD_rltn_result_pr(ctx->dns_ctx, data, res);
}
int mhchecklib_get_IPD_rltn_result(PMHCheckS ctx, const MHChQData_IPD *data, PMHChIPDRltnS res) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_IPD_rltn_result_pr(ctx->dns_ctx, data, res);
}
int mhchecklib_get_RRCtx_result(PMHCheckS ctx, const MHChQData_RRCtx *data,
                                PMHChQResData_RRCtx res) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_RRCtx_result_pr(ctx->dns_ctx, data, res);
}
int mhchecklib_get_spf_check_result(PMHCheckS ctx, const char *domain, const char *IP,
                                    MHChSPFResT *res) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_spf_check_result_pr(ctx->dns_ctx, domain, IP, res);
}
int mhchecklib_get_dns(PMHCheckS ctx, const char *object, DNSRRT rrT, PMHCheckArrayS *rrs) {
  if (ctx == nullptr) return -2;
  return mhchecklib_get_dns_pr(ctx->dns_ctx, object, rrT, rrs);
}
MHChErrT mhchecklib_add_MTAD_rltn_result(PMHCheckS ctx, MHChQRes_MTAD res) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // The result was received by value, so this address is valid only during the call.
  return mhchecklib_add_MTAD_rltn_result_pr(ctx->dns_ctx, &res);
}
MHChErrT mhchecklib_add_DD_rltn_result(PMHCheckS ctx, MHChQRes_DD res) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_DD_rltn_result_pr(ctx->dns_ctx, &res);
}
MHChErrT mhchecklib_add_IPD_rltn_result(PMHCheckS ctx, MHChQRes_IPD res) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_IPD_rltn_result_pr(ctx->dns_ctx, &res);
}

}  // extern "C"
