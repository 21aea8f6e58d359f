// Results of the header-chain checker: the result mask, the result record
// and the single-item accessors, all in public (bottom-first) indices.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mhchecklib_internal.h"
#include "mhchecklib_stack_internal.h"

using namespace mhch;

namespace {

// Zero in both masks reads as "nothing checked, nothing found", unlike the all-ones checked mask
// that the side e-mail relations carry.
const MHChMTADRltnS kNoRltn = {0, 0};

// Sides are stored top-first while callers count from the bottom, so the index is mirrored: with 3
// sides, public 0 is element 2. An index out of range gives NULL, which the side accessors turn
// into -1, 0 or NULL.
MHCheckSidePrivateStruct *SideAt(PMHCheckS c, int s) {
  const int k = PubIndex(s, c->sides.size());
  return k < 0 ? nullptr : c->sides[static_cast<size_t>(k)].get();
}

// The k-th context element of a side that has an e-mail type.
PMHChDelvS SideEmail(const MHCheckSidePrivateStruct *s, int k) {
  // Only elements with an e-mail type advance the counter, so k numbers the same elements, in the
  // same order, as the emails array built by mhchecklib_get_result. Changing the filter here means
  // changing it there and in mhchecklib_side_emails_num too.
  if (s == nullptr || k < 0) return nullptr;
  int n = 0;
  for (PMHChDelvS d : s->side_ctx) {
    if (d == nullptr || !HasEmailType(d->dT)) continue;
    if (n++ == k) return d;
  }
  return nullptr;
}

// The mirror works in both directions; here it turns a stored, top-first level into the
// bottom-first index that callers see.
int PubMta(PMHCheckS c, int internal) { return PubIndex(internal, c->mtas.size()); }

// Forward dotted text of an IP object (an object of the DNS context).
const char *Forward(PMHCheckS c, PDNSObjInfoS ip) {
  if (ip == nullptr) return nullptr;
  PDNSObjInfoS f = mhchecklib_dns_object_init_IPR(c->dns_ctx, ip);
  return f == nullptr ? nullptr : f->object.data.value;
}

// Only the pointer is handed on, so the text stays with the DNS object and must not be freed
// through the public record.
MHChCDomainS CDomain(PDNSObjInfoS o) {
  if (o == nullptr) return MHChCDomainS{nullptr, 0};
  return MHChCDomainS{o->object.data.value, o->object.data.tr_shift};
}

// Takes a stored side index but returns a public group index. Both ends of a group's side range
// are inclusive; a side that no group covers gives -1.
int SlgIndexOfSide(PMHCheckS c, int internal) {
  for (size_t g = 0; g < c->msides.size(); ++g) {
    if (internal >= c->msides[g].top_side_ind && internal <= c->msides[g].bot_side_ind) {
      return PubIndex(static_cast<int>(g), c->msides.size());
    }
  }
  return -1;
}

// Bottom and top keep their meaning while the numbers flip: with 4 sides, a group stored as top 1,
// bottom 2 becomes side_bot_index 1 and side_top_index 2.
void FillSLG(PMHCheckS c, const MSide &ms, MHChSLGroupS *out) {
  out->side_bot_index = PubIndex(ms.bot_side_ind, c->sides.size());
  out->side_top_index = PubIndex(ms.top_side_ind, c->sides.size());
  out->r_mta_index = PubMta(c, MtaIndex(c, ms.upest_SIP));
}

// The done set is keyed by step and mode together, so a step finished under one mode does not
// count once the option for this e-mail names another. The table order fixes what e means: 0 SEN,
// 1 RPA, 2 MFR.
bool EPSStepDone(PMHCheckS c, int e) {
  static const int kStep[3] = {MHChProgress_SMTA_SEN_Rltns, MHChProgress_SMTA_RPA_Rltns,
                               MHChProgress_SMTA_MFR_Rltns};
  return c->done.count({kStep[e], static_cast<int>(c->options.EPS_check[e].mode)}) != 0;
}

}  // namespace

extern "C" {

// Compares only the two lowest sides; one pair of matching registered domains is enough. Null
// elements are skipped because they carry no domain to compare, and a stack with fewer than two
// sides is never ambiguous.
unsigned mhchecklib_is_ambiguous_stack(PMHCheckS ctx) {
  if (ctx == nullptr || ctx->sides.size() < 2) return 0;
  const auto &bot = ctx->sides.back()->side_ctx;
  const auto &above = ctx->sides[ctx->sides.size() - 2]->side_ctx;
  for (PMHChDelvS f : bot) {
    if (f == nullptr || f->dT == Delv_Null) continue;
    const char *fr = RegDomain(f);
    const size_t n = std::strlen(fr);
    for (PMHChDelvS l : above) {
      if (l == nullptr || l->dT == Delv_Null) continue;
      if (std::strncmp(RegDomain(l), fr, n) == 0) return 1;
    }
  }
  return 0;
}

// Translates the internal state bits into public ones and adds bits derived from the context. It
// is computed anew on each call, so the value follows the progress of the check.
unsigned mhchecklib_res_mask(PMHCheckS ctx) {
  if (ctx == nullptr) return 0;
  const unsigned st = ctx->res_mask;
  unsigned m = 0;
  if (st & MHSt_CheckError) m |= MHChResMask_Check_Error;
  if (st & MHSt_Pass) m |= MHChResMask_Stack_Verified;
  // A stack that showed no IP information, yet has received fields or domain information, is
  // reported as local and verified at once. The Pass bit is not needed for this.
  if (!(st & MHSt_Info_IP) && (!ctx->recv.empty() || (st & MHSt_Info_Domain))) {
    m |= MHChResMask_Stack_Verified | MHChResMask_Stack_Local;
  }
  if (mhchecklib_is_ambiguous_stack(ctx)) m |= MHChResMask_Stack_Ambiguous;
  if (ctx->upestSIP != nullptr) m |= MHChResMask_SIP_Detected;
  if (ctx->upestSIP_trusted_fl) m |= MHChResMask_SIP_Trusted;
  if (ctx->SNetwork != nullptr) m |= MHChResMask_SNetwork_Detected;
  // Two sides are the plain sender and recipient case; a third one means that the message was
  // passed on in between.
  if (ctx->sides.size() > 2) m |= MHChResMask_Fwd_Detected;
  return m;
}

// Pass decides at once. Otherwise the local-stack rule of the result mask applies, with one more
// condition: a break in the stack denies it unless the options ignore breaks.
unsigned mhchecklib_is_stack_verified(PMHCheckS ctx) {
  if (ctx == nullptr) return 0;
  if (ctx->res_mask & MHSt_Pass) return 1;
  if (ctx->recv.empty() && !(ctx->res_mask & MHSt_Info_Domain)) return 0;
  if (ctx->options.ignore_breaks || !(ctx->res_mask & MHSt_Break)) {
    return (ctx->res_mask & MHSt_Info_IP) ? 0 : 1;
  }
  return 0;
}

// One successfully verified element is enough; the remaining ones may be in any other state.
unsigned mhchecklib_is_side_verified(PMHChSidePrS side) {
  if (side == nullptr) return 0;
  for (PMHChDelvS d : side->side_ctx) {
    if (d != nullptr && d->vrf_st == Verf_Success) return 1;
  }
  return 0;
}

// The zone refers to its receiving group by stored index. An index outside the group list means
// that there is no such group and gives 0; otherwise one verified side within the group's
// inclusive range suffices.
unsigned mhchecklib_is_MX_zone_verified(PMHCheckS ctx, PMHChMXZoneS zone) {
  if (ctx == nullptr || zone == nullptr) return 0;
  if (zone->ms_R < 0 || static_cast<size_t>(zone->ms_R) >= ctx->msides.size()) return 0;
  const MSide &r = ctx->msides[static_cast<size_t>(zone->ms_R)];
  for (int s = r.top_side_ind; s <= r.bot_side_ind; ++s) {
    if (mhchecklib_is_side_verified(ctx->sides[static_cast<size_t>(s)].get())) return 1;
  }
  return 0;
}

// Unlike the public accessors, i is the stored, top-first index here and is not mirrored: 0 is the
// top side.
PMHChSidePrS mhchecklib_side_private(PMHCheckS ctx, int i) {
  if (ctx == nullptr || i < 0 || static_cast<size_t>(i) >= ctx->sides.size()) return nullptr;
  return ctx->sides[static_cast<size_t>(i)].get();
}

// Also takes the stored index directly; the zone remains owned by the context.
PMHChMXZoneS mhchecklib_mx_zone_private(PMHCheckS ctx, int i) {
  if (ctx == nullptr || i < 0 || static_cast<size_t>(i) >= ctx->mxzones.size()) return nullptr;
  return ctx->mxzones[static_cast<size_t>(i)].get();
}

// Texts in the public record point into objects of the DNS context and are not copied, so the
// record is usable only while that context lives.
MHChErrT mhchecklib_fill_public_MTA_struct(PMHCheckS ctx, PMHChMTAPrS mta, PMHChMTAS pub) {
  if (ctx == nullptr || mta == nullptr || pub == nullptr) return MHCheckErr_NullPointer;
  if (ctx->dns_ctx == nullptr) return MHCheckErr_InvParam;
  pub->byIP_t = mta->byIP != nullptr ? MHChIP_Global : MHChIP_NoIP;
  if (mta->byIP == nullptr) pub->byIP = nullptr;
  else if (const char *f = Forward(ctx, mta->byIP)) pub->byIP = f;
  pub->byD = CDomain(mta->byD);
  // A missing sender address has two meanings: noIP says that there was none, otherwise the
  // address counts as local.
  pub->frIP_t = mta->frIP != nullptr ? MHChIP_Global : (mta->noIP ? MHChIP_NoIP : MHChIP_Local);
  if (mta->frIP == nullptr) pub->frIP = nullptr;
  else if (const char *f = Forward(ctx, mta->frIP)) pub->frIP = f;
  pub->frHELO = CDomain(mta->frHELO);
  pub->frRDNS = CDomain(mta->frRDNS);
  pub->via_prot = static_cast<unsigned>(mta->via_prot);
  pub->with_prot = static_cast<unsigned>(mta->with_prot);
  pub->MTA_HELO_Rltns = kNoRltn;
  // HELO relations exist only for the uppermost sender MTA and only after their step is done. The
  // MTA is recognised by address, so callers must pass the element stored in the context, not a
  // copy of it.
  if (mta == ctx->upestSIP && mta->frHELO != nullptr &&
      ctx->done.count({MHChProgress_HELO_Rltns, 0}) != 0) {
    // The mask of relations to test depends on whether a reverse name is known. It is passed by
    // pointer and stored afterwards as the checked mask; unless the call succeeds, the relations
    // stay at zero.
    MHChMTADRltnT tc = mta->frRDNS != nullptr ? 0x10001111u : 0x1011u, f = 0;
    if (mhchecklib_check_MTAD_relations_by_mode(&ctx->dns_client, mta, mta->frHELO, 0, &tc, &f,
                                                MHChRltnMode_Full_Dry, nullptr) == MHCheck_Ok) {
      pub->MTA_HELO_Rltns = MHChMTADRltnS{tc, f};
    }
  }
  return MHCheck_Ok;
}

// Clears the record without freeing anything, so an earlier result must be released first. The
// e-mail pointers belong to the context; only the fields array is allocated for the caller.
MHChErrT mhchecklib_get_header_info(PMHCheckS ctx, PMHChHeaderS res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  std::memset(res, 0, sizeof *res);
  for (int e = 0; e < 3; ++e) res->EPSs[e] = ctx->EPSs[e] != nullptr ? &ctx->EPSs[e]->email : nullptr;
  if (ctx->fields.empty()) return MHCheck_Ok;
  res->fields = static_cast<PMHChFieldS>(std::calloc(ctx->fields.size(), sizeof(MHChFieldS)));
  if (res->fields == nullptr) return MHCheckErr_NoMemory;
  const size_t n = ctx->fields.size();
  for (size_t i = 0; i < n; ++i) {
    const FieldPr &f = ctx->fields[n - 1 - i];
    res->fields[i].fT = f.fT;
    // Mirrors the level by hand: with 4 MTAs, level 0 gives 3 and level 3 gives 0, while level 4,
    // below the last MTA, gives -1.
    res->fields[i].mta_index =
        ctx->mtas.empty() ? -1 : static_cast<int>(ctx->mtas.size()) - 1 - f.recv_level;
  }
  res->fields_num = static_cast<unsigned>(n);
  return MHCheck_Ok;
}

// Frees only the arrays that mhchecklib_get_result allocated; e-mails and texts belong to the
// contexts. Pointers and counts are reset, so a second call finds nothing to free.
MHChErrT mhchecklib_release_result(PMHChResS res) {
  if (res == nullptr) return MHCheckErr_NullPointer;
  if (res->sides != nullptr) {
    // The e-mail arrays are reached through sides_num, so a partly built result must have this
    // count set before it is released.
    for (unsigned i = 0; i < res->sides_num; ++i) std::free(res->sides[i].emails);
  }
  std::free(res->slgroups);
  std::free(res->sides);
  std::free(res->mtas);
  std::free(res->header_info.fields);
  res->slgroups = nullptr;
  res->sides = nullptr;
  res->mtas = nullptr;
  res->upest_SIP_mta = nullptr;
  res->header_info.fields = nullptr;
  res->slg_num = res->sides_num = res->mtas_num = res->header_info.fields_num = 0;
  return MHCheck_Ok;
}

// Builds the whole public result in one pass: header fields, MTAs, then groups with their sides
// and e-mails, and last the values derived from them. Every failure after the header step releases
// what was built, so the caller gets either a full result or an empty one.
MHChErrT mhchecklib_get_result(PMHCheckS ctx, PMHChResS res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  std::memset(res, 0, sizeof *res);
  MHChErrT r = mhchecklib_get_header_info(ctx, &res->header_info);
  if (r != MHCheck_Ok) return r;
  // Beyond rejecting an unfinished check, this guarantees that slgroups[0] exists when it is read
  // further down.
  if (ctx->sides.empty() || ctx->msides.empty()) {
    mhchecklib_release_result(res);
    return MHCheckErr_InvParam;
  }
  const size_t nm = ctx->mtas.size(), ns = ctx->sides.size(), ng = ctx->msides.size();
  // A stack without MTAs is valid and keeps a NULL array, which is why the allocation test looks
  // at mtas only when nm is above 0. The zeroed memory also supplies the defaults for entries that
  // are skipped later.
  if (nm > 0) res->mtas = static_cast<PMHChMTAS>(std::calloc(nm, sizeof(MHChMTAS)));
  res->sides = static_cast<PMHChSideS>(std::calloc(ns, sizeof(MHChSideS)));
  res->slgroups = static_cast<PMHChSLGroupS>(std::calloc(ng, sizeof(MHChSLGroupS)));
  if ((nm > 0 && res->mtas == nullptr) || res->sides == nullptr || res->slgroups == nullptr) {
    mhchecklib_release_result(res);
    return MHCheckErr_NoMemory;
  }
  for (size_t i = 0; i < nm; ++i) {
    r = mhchecklib_fill_public_MTA_struct(ctx, &ctx->mtas[nm - 1 - i], &res->mtas[i]);
    if (r != MHCheck_Ok) {
      mhchecklib_release_result(res);
      return r;
    }
  }
  res->mtas_num = static_cast<unsigned>(nm);
  unsigned gi = 0, si = 0;
  // The test reads g before it is decremented, so the body sees ng-1 down to 0 and the unsigned
  // counter is not used after wrapping. gi counts up meanwhile and is the public group index.
  for (size_t g = ng; g-- > 0; ++gi) {
    const MSide &ms = ctx->msides[g];
    // Stored ranges are checked before they index the side list. Groups must not share sides
    // either, because si advances once per side and the output has just ns slots.
    if (ms.top_side_ind < 0 || ms.bot_side_ind < ms.top_side_ind ||
        static_cast<size_t>(ms.bot_side_ind) >= ns ||
        (ms.upest_SIP != nullptr && MtaIndex(ctx, ms.upest_SIP) < 0)) {
      // The count is still 0 at this point; setting it lets the release reach the e-mail arrays of
      // sides already filled.
      res->sides_num = si;
      mhchecklib_release_result(res);
      return MHCheckErr_InvParam;
    }
    FillSLG(ctx, ms, &res->slgroups[gi]);
    // Walking from bottom to top makes si the public side index, provided the groups cover all
    // sides in order. With groups 0..1 and 2..2, stored sides 2, 1, 0 become public 0, 1, 2.
    for (int s = ms.bot_side_ind; s >= ms.top_side_ind; --s, ++si) {
      const MHCheckSidePrivateStruct &sp = *ctx->sides[static_cast<size_t>(s)];
      MHChSideS &out = res->sides[si];
      out.slgroup = &res->slgroups[gi];
      out.mta_bot_index = PubMta(ctx, sp.level_start);
      out.mta_delv_index = PubMta(ctx, sp.level_d_finish);
      out.mta_top_index = PubMta(ctx, sp.level_finish);
      unsigned n = 0;
      for (PMHChDelvS d : sp.side_ctx) n += (d != nullptr && HasEmailType(d->dT)) ? 1u : 0u;
      // The side keeps its NULL array and zero count; si still advances, since the loop header
      // does that.
      if (n == 0) continue;
      out.emails = static_cast<PMHChSPEmailS>(std::calloc(n, sizeof(MHChSPEmailS)));
      if (out.emails == nullptr) {
        // Includes the current side, whose array is NULL; free() accepts that.
        res->sides_num = si + 1;
        mhchecklib_release_result(res);
        return MHCheckErr_NoMemory;
      }
      unsigned k = 0;
      for (PMHChDelvS d : sp.side_ctx) {
        if (d == nullptr || !HasEmailType(d->dT)) continue;
        out.emails[k].email = &d->email;
        out.emails[k].email_t = EmailType(d->dT);
        // The checked mask is set to all ones rather than measured; the found bits relate the
        // e-mail to the sender MTA of its own side.
        out.emails[k].r_mta_rltns = MHChMTADRltnS{0xFFFFFFFFu, DryFound(ctx, sp.upest_SIP, d)};
        ++k;
      }
      out.emails_num = n;
    }
  }
  res->sides_num = si;
  res->slg_num = gi;
  // Public group 0 is the bottom one. Its MTA index is already public, so it can index res->mtas
  // directly; a negative index leaves the pointer NULL.
  const int r0 = res->slgroups[0].r_mta_index;
  res->upest_SIP_mta = r0 >= 0 && static_cast<size_t>(r0) < nm ? &res->mtas[r0] : nullptr;
  res->res_mask = mhchecklib_res_mask(ctx);
  if (ctx->SNetwork != nullptr) {
    // The name is copied into the record, unlike the e-mails. strncpy does not terminate a name
    // that fills the space, hence the explicit zero; longer names are cut.
    std::strncpy(res->SNetwork, ctx->SNetwork, sizeof res->SNetwork - 1);
    res->SNetwork[sizeof res->SNetwork - 1] = '\0';
  }
  if (ctx->upestSIP != nullptr) {
    for (int e = 0; e < 3; ++e) res->MTA_EPS_Rltns[e] = mhchecklib_MTA_EPS_Rltns(ctx, e);
  }
  // The length comes from the destination, so the context's array must have at least the same
  // size.
  std::memcpy(res->q_stat, ctx->q_stat, sizeof res->q_stat);
  res->dns_pairs_stat = 0;
  return MHCheck_Ok;
}

// These four counts bound the public indices: valid values run from 0 to the count minus one, and
// a NULL context counts as empty.
unsigned mhchecklib_mtas_num(PMHCheckS ctx) { return ctx == nullptr ? 0 : static_cast<unsigned>(ctx->mtas.size()); }
unsigned mhchecklib_sides_num(PMHCheckS ctx) { return ctx == nullptr ? 0 : static_cast<unsigned>(ctx->sides.size()); }
unsigned mhchecklib_fields_num(PMHCheckS ctx) { return ctx == nullptr ? 0 : static_cast<unsigned>(ctx->fields.size()); }
unsigned mhchecklib_slg_num(PMHCheckS ctx) { return ctx == nullptr ? 0 : static_cast<unsigned>(ctx->msides.size()); }

PMHChMTAS mhchecklib_mta_info(PMHCheckS ctx, int i, PMHChMTAS res) {
  if (ctx == nullptr || res == nullptr) return nullptr;
  const int k = PubIndex(i, ctx->mtas.size());
  if (k < 0) return nullptr;
  return mhchecklib_fill_public_MTA_struct(ctx, &ctx->mtas[static_cast<size_t>(k)], res) == MHCheck_Ok
             ? res
             : nullptr;
}

// Takes the sender MTA from the bottom group, the same one that upest_SIP_mta of the full result
// points to.
PMHChMTAS mhchecklib_smta(PMHCheckS ctx, PMHChMTAS res) {
  if (ctx == nullptr || res == nullptr || ctx->msides.empty()) return nullptr;
  PMHChMTAPrS m = ctx->msides.back().upest_SIP;
  if (m == nullptr) return nullptr;
  return mhchecklib_fill_public_MTA_struct(ctx, m, res) == MHCheck_Ok ? res : nullptr;
}

// A negative value is the only sign of a bad index, and mhchecklib_field_info relies on it to tell
// whether the field exists.
int mhchecklib_field_type(PMHCheckS ctx, int i) {
  if (ctx == nullptr) return -1;
  const int k = PubIndex(i, ctx->fields.size());
  return k < 0 ? -1 : ctx->fields[static_cast<size_t>(k)].fT;
}

int mhchecklib_field_mta_index(PMHCheckS ctx, int i) {
  if (ctx == nullptr) return -1;
  const int k = PubIndex(i, ctx->fields.size());
  if (k < 0) return -1;
  return PubMta(ctx, ctx->fields[static_cast<size_t>(k)].recv_level);
}

PMHChFieldS mhchecklib_field_info(PMHCheckS ctx, int i, PMHChFieldS res) {
  if (ctx == nullptr || res == nullptr) return nullptr;
  const int t = mhchecklib_field_type(ctx, i);
  if (t < 0) return nullptr;
  res->fT = t;
  res->mta_index = mhchecklib_field_mta_index(ctx, i);
  return res;
}

// This and the next two accessors mirror the side index on the way in and the MTA level on the way
// out.
int mhchecklib_side_mta_bot_index(PMHCheckS ctx, int s) {
  if (ctx == nullptr) return -1;
  const MHCheckSidePrivateStruct *p = SideAt(ctx, s);
  return p == nullptr ? -1 : PubMta(ctx, p->level_start);
}
int mhchecklib_side_mta_delv_index(PMHCheckS ctx, int s) {
  if (ctx == nullptr) return -1;
  const MHCheckSidePrivateStruct *p = SideAt(ctx, s);
  return p == nullptr ? -1 : PubMta(ctx, p->level_d_finish);
}
int mhchecklib_side_mta_top_index(PMHCheckS ctx, int s) {
  if (ctx == nullptr) return -1;
  const MHCheckSidePrivateStruct *p = SideAt(ctx, s);
  return p == nullptr ? -1 : PubMta(ctx, p->level_finish);
}
// The side index must be turned into the stored one first, because the group ranges are kept in
// stored indices.
int mhchecklib_side_slg_index(PMHCheckS ctx, int s) {
  if (ctx == nullptr) return -1;
  const int k = PubIndex(s, ctx->sides.size());
  return k < 0 ? -1 : SlgIndexOfSide(ctx, k);
}
unsigned mhchecklib_side_emails_num(PMHCheckS ctx, int s) {
  if (ctx == nullptr) return 0;
  const MHCheckSidePrivateStruct *p = SideAt(ctx, s);
  if (p == nullptr) return 0;
  unsigned n = 0;
  for (PMHChDelvS d : p->side_ctx) n += (d != nullptr && HasEmailType(d->dT)) ? 1u : 0u;
  return n;
}
int mhchecklib_side_email_type(PMHCheckS ctx, int s, int k) {
  if (ctx == nullptr) return -1;
  PMHChDelvS d = SideEmail(SideAt(ctx, s), k);
  return d == nullptr ? -1 : EmailType(d->dT);
}
// Points into the context's own element; the caller must not free it.
PMHChEmailS mhchecklib_side_email(PMHCheckS ctx, int s, int k) {
  if (ctx == nullptr) return nullptr;
  PMHChDelvS d = SideEmail(SideAt(ctx, s), k);
  return d == nullptr ? nullptr : &d->email;
}
// Without a side, e-mail or sender MTA the answer is "all checked, none found", so callers cannot
// tell a bad index from a missing relation.
MHChMTADRltnS mhchecklib_side_email_rltns(PMHCheckS ctx, int s, int k) {
  MHChMTADRltnS r = {0xFFFFFFFFu, 0};
  if (ctx == nullptr) return r;
  const MHCheckSidePrivateStruct *p = SideAt(ctx, s);
  PMHChDelvS d = SideEmail(p, k);
  if (p == nullptr || d == nullptr || p->upest_SIP == nullptr) return r;
  r.found_mask = DryFound(ctx, p->upest_SIP, d);
  return r;
}
unsigned mhchecklib_side_email_is_verified(PMHCheckS ctx, int s, int k) {
  if (ctx == nullptr || s < 0 || k < 0 || SideAt(ctx, s) == nullptr) return 0;
  // The highest public index is the top side, which counts as verified without looking at
  // relations: with 3 sides, s = 2 returns 1. The others need at least one found bit.
  if (static_cast<size_t>(s) == ctx->sides.size() - 1) return 1;
  return mhchecklib_side_email_rltns(ctx, s, k).found_mask != 0 ? 1 : 0;
}

PMHChSLGroupS mhchecklib_slg_info(PMHCheckS ctx, int g, PMHChSLGroupS res) {
  if (ctx == nullptr || res == nullptr) return nullptr;
  const int k = PubIndex(g, ctx->msides.size());
  if (k < 0) return nullptr;
  const MSide &ms = ctx->msides[static_cast<size_t>(k)];
  // Without sides the two side indices keep the caller's values. The wrappers below start them at
  // -1, so that they report -1 in this case.
  if (!ctx->sides.empty()) {
    res->side_bot_index = PubIndex(ms.bot_side_ind, ctx->sides.size());
    res->side_top_index = PubIndex(ms.top_side_ind, ctx->sides.size());
  }
  res->r_mta_index = PubMta(ctx, MtaIndex(ctx, ms.upest_SIP));
  return res;
}
int mhchecklib_slg_smta_index(PMHCheckS ctx, int g) {
  MHChSLGroupS s{-1, -1, -1};
  return mhchecklib_slg_info(ctx, g, &s) == nullptr ? -1 : s.r_mta_index;
}
int mhchecklib_slg_side_top_index(PMHCheckS ctx, int g) {
  MHChSLGroupS s{-1, -1, -1};
  return mhchecklib_slg_info(ctx, g, &s) == nullptr ? -1 : s.side_top_index;
}
int mhchecklib_slg_side_bot_index(PMHCheckS ctx, int g) {
  MHChSLGroupS s{-1, -1, -1};
  return mhchecklib_slg_info(ctx, g, &s) == nullptr ? -1 : s.side_bot_index;
}

PMHChEmailS mhchecklib_EPS(PMHCheckS ctx, int e) {
  if (ctx == nullptr || e < 0 || e > 2 || ctx->EPSs[e] == nullptr) return nullptr;
  return &ctx->EPSs[e]->email;
}
// Tests against the bottom group's sender MTA with the default mask and does not require the
// relation step to be done, unlike mhchecklib_MTA_EPS_Rltns.
unsigned mhchecklib_EPS_is_verified(PMHCheckS ctx, int e) {
  if (ctx == nullptr || e < 0 || e > 2 || ctx->EPSs[e] == nullptr || ctx->msides.empty()) return 0;
  PMHChMTAPrS m = ctx->msides.back().upest_SIP;
  if (m == nullptr) return 0;
  return DryFound(ctx, m, ctx->EPSs[e]) != 0 ? 1 : 0;
}
MHChMTADRltnS mhchecklib_MTA_EPS_Rltns(PMHCheckS ctx, int e) {
  if (ctx == nullptr || e < 0 || e > 2 || ctx->upestSIP == nullptr || ctx->EPSs[e] == nullptr ||
      !EPSStepDone(ctx, e)) {
    return kNoRltn;
  }
  // DryFound reports which of the relations in the option mask it tested, so a clear found bit can
  // be told from an untested one.
  unsigned checked = 0;
  const unsigned f = DryFound(ctx, ctx->upestSIP, ctx->EPSs[e], ctx->options.EPS_check[e].mask, &checked);
  return MHChMTADRltnS{checked, f};
}
const char *mhchecklib_SNetwork(PMHCheckS ctx) { return ctx == nullptr ? nullptr : ctx->SNetwork; }

// Finds the topmost known sender IP and the e-mails that may belong to it. The caller frees the
// array, while the e-mails and the IP text stay with the contexts. Outputs are reset only after
// the argument checks, so an error from those leaves them untouched.
MHChErrT mhchecklib_top_IP_possible_emails(PMHCheckS ctx, const char **topIP,
                                           PMHChSPEmailS *spemails, unsigned *spemails_num) {
  if (ctx == nullptr || topIP == nullptr || spemails == nullptr || spemails_num == nullptr) {
    return MHCheckErr_NullPointer;
  }
  if (ctx->dns_ctx == nullptr || ctx->sides.size() < 2 || ctx->msides.empty()) return MHCheckErr_InvParam;
  *topIP = nullptr;
  *spemails = nullptr;
  *spemails_num = 0;
  int c = -1;
  // MTAs are stored top-first, so the first one with a sender address is the topmost, and c is its
  // level. Having none is no error: the call succeeds with a NULL IP.
  for (size_t i = 0; i < ctx->mtas.size(); ++i) {
    if (ctx->mtas[i].frIP != nullptr) {
      c = static_cast<int>(i);
      break;
    }
  }
  if (c < 0) return MHCheck_Ok;
  *topIP = Forward(ctx, ctx->mtas[static_cast<size_t>(c)].frIP);
  if (*topIP == nullptr) return MHCheckErr_Fail;
  std::vector<PMHChDelvS> out;
  // Collects each address text once, compared case-sensitively; the first element seen with a text
  // is kept and supplies the reported type.
  auto add = [&out](PMHChDelvS d) {
    if (d == nullptr || d->dT == Delv_Null) return;
    for (PMHChDelvS o : out) {
      if (std::strcmp(o->email.value, d->email.value) == 0) return;
    }
    out.push_back(d);
  };
  const auto &top = ctx->sides[0]->side_ctx;
  // Two sides with nothing but the shared null element on top mean that the stack names no
  // recipient there. The recipients are then taken from the To, Cc and Bcc elements of the whole
  // message, followed by the lower side's own.
  if (ctx->sides.size() == 2 && top.size() == 1 && top[0] == pNullDelv()) {
    for (auto &d : ctx->delv) {
      if (d->dT == Delv_To || d->dT == Delv_Cc || d->dT == Delv_Bcc) add(d.get());
    }
    for (PMHChDelvS d : ctx->sides[1]->side_ctx) add(d);
  } else {
    bool end = false;
    for (const MSide &M : ctx->msides) {
      if (end) break;
      const int t = M.top_side_ind, b = M.bot_side_ind;
      if (b < t) continue;
      const MHCheckSidePrivateStruct &st = *ctx->sides[static_cast<size_t>(t)];
      // A top side that ends above level c stops the whole search, not just this group.
      if (st.level_start < c) break;
      bool selected = true;
      // When level c lies within the top side, the group is taken at once: with c = 2, level_start
      // 3 and level_finish 1, neither test applies. Otherwise a lower side of the group must reach
      // up to c.
      if (c < st.level_finish) {
        selected = false;
        for (int s = t + 1; s <= b; ++s) {
          const MHCheckSidePrivateStruct &x = *ctx->sides[static_cast<size_t>(s)];
          if (x.level_start < c) {
            end = true;
            break;
          }
          if (x.level_finish <= c) {
            selected = true;
            break;
          }
        }
        if (end) break;
      }
      if (!selected) continue;
      // A selected group contributes the elements of all its sides, not only of the side that
      // matched.
      for (int s = t; s <= b; ++s) {
        for (PMHChDelvS d : ctx->sides[static_cast<size_t>(s)]->side_ctx) add(d);
      }
    }
  }
  std::vector<PMHChDelvS> typed;
  for (PMHChDelvS d : out) {
    if (HasEmailType(d->dT)) typed.push_back(d);
  }
  // Succeeds with the IP set and no e-mails; a NULL array is therefore a valid answer.
  if (typed.empty()) return MHCheck_Ok;
  *spemails = static_cast<PMHChSPEmailS>(std::calloc(typed.size(), sizeof(MHChSPEmailS)));
  if (*spemails == nullptr) return MHCheckErr_NoMemory;
  for (size_t i = 0; i < typed.size(); ++i) {
    (*spemails)[i].email = &typed[i]->email;
    (*spemails)[i].email_t = EmailType(typed[i]->dT);
  }
  *spemails_num = static_cast<unsigned>(typed.size());
  return MHCheck_Ok;
}

}  // extern "C"
