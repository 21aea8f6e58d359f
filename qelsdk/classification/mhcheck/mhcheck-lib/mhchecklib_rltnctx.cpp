// Relation contexts and multi-relation contexts (see mhchecklib_rltnctx.h).
#include <cstdlib>
#include <cstring>

#include "mhchecklib_internal.h"

namespace {

constexpr unsigned kMapCells = 32;
// Starting capacity of the two arrays of a multi-relation context.
// mhchecklib_multi_dns_rltn_add_context doubles it (4, 8, 16), so it must not be 0.
constexpr unsigned kMultiStart = 4;
// Kinds whose data grows with every A answer: evaluated in every pass.
constexpr unsigned kIPDExtA = 0xF0080u;
// These are the kIPDExtA bits in MTA-domain numbering: 0x80 of the IP-domain mask is 0x40000000
// here, and 0xF0000 keeps its value. The two constants have to change together.
constexpr unsigned kMTADExtA = 0x400F0000u;
// Every kind of a pair, for the MTA details.
constexpr unsigned kIPDFull = 0xF3FFFu;
// Exactly the bits that mhchecklib_reverse_DD_mask carries over.
constexpr unsigned kDDFull = 0xFFFFFF1u;
// Rounds of giving up and re-evaluating in no-DNS-info mode; each round
// settles at least one level of chained lookups, of which there are three.
constexpr unsigned kNoDnsRounds = 8;

// The client must be registered with the very DNS context this relation context uses. The entry
// points that evaluate relations test this before they start.
bool Subscribed(PMHChDNSRltnS ctx) {
  const MHCheckDNSClientStruct &c = ctx->dns_client;
  return ctx->dns_ctx != nullptr && c.dns_ctx == ctx->dns_ctx && c.clientID >= 0;
}

// Forgets the request and its accumulated result. The query map, the client and the DNS data are
// left alone; mhchecklib_dns_rltn_reset_context deals with the map and with an owned DNS context.
void ResetRequest(PMHChDNSRltnS ctx) {
  ctx->qType = MHChQ_Invalid;
  ctx->qMask = 0;
  ctx->qMode = MHChRltnMode_Unknown;
  ctx->object1 = ctx->object2 = nullptr;
  std::memset(&ctx->mta, 0, sizeof ctx->mta);
  ctx->res = MHChRltnS{0, 0};
  std::memset(&ctx->split_res, 0, sizeof ctx->split_res);
  ctx->q_stat = 0;
}

// A null `shared` asks for a DNS context of its own, and `owned` records which case applies. Each
// failure path undoes just the steps already taken, and `*out` is written on success only.
MHChErrT Create(PMHChDNSRltnS *out, PMHChDNSCtxS shared) {
  auto *ctx = static_cast<PMHChDNSRltnS>(std::calloc(1, sizeof(MHCheckDNSRelationStruct)));
  if (ctx == nullptr) return MHCheckErr_NoMemory;
  unsigned owned = 0;
  MHChErrT r = mhch::TakeDnsContext(shared, 1, &ctx->dns_ctx, &owned);
  if (r != MHCheck_Ok) {
    std::free(ctx);
    return r;
  }
  ctx->local_dns_ctx = owned;
  mhchecklib_qmap_init(&ctx->qmap, kMapCells);
  // The client is embedded in `ctx` and is given `ctx` for its callbacks, so the context must stay
  // at one address while subscribed. It has to be initialised before it is subscribed.
  mhchecklib_dns_client_init(&ctx->dns_client, ctx, nullptr, mhchecklib_dns_rltn_dns_query_asked,
                             mhchecklib_dns_rltn_dns_query_done);
  r = mhchecklib_subscribe_dns_client(ctx->dns_ctx, &ctx->dns_client);
  if (r != MHCheck_Ok) {
    mhchecklib_qmap_release(&ctx->qmap);
    // A shared DNS context stays with its owner; only one made for this context is dropped.
    if (ctx->local_dns_ctx) mhch::DropOwnedDnsContext(ctx->dns_ctx);
    std::free(ctx);
    return r;
  }
  ResetRequest(ctx);
  *out = ctx;
  return MHCheck_Ok;
}

// The MTA details: every pair of the MTA over all its kinds, from the data
// at hand, asking nothing.
MHChErrT MTADDetails(PMHChDNSClientS c, const MHChMTAPrS &m, PDNSObjInfoS dom,
                     MHChMTADRltnSplitS *d) {
  // Pairs with a missing object keep {0, 0} here, whereas mhchecklib_MTAD_rltn_mask reads them as
  // fully checked.
  std::memset(d, 0, sizeof *d);
  auto ipd = [&](PDNSObjInfoS ip, PDNSObjInfoS dd, unsigned www, MHChRltnS *out) {
    // `tc` works both ways: it goes in as the kinds wanted and comes back as the kinds that were
    // checked. The call uses 64-bit masks, and the low 32 bits are kept.
    long long tc = kIPDFull, f = 0;
    const MHChErrT e =
        mhchecklib_check_IPD_relations_by_mode(c, ip, dd, www, &tc, &f, MHChRltnMode_Full_Dry, nullptr);
    out->checked_mask = static_cast<unsigned>(tc);
    out->found_mask = static_cast<unsigned>(f);
    return e;
  };
  auto ddr = [&](PDNSObjInfoS d1, PDNSObjInfoS d2, unsigned www2, MHChRltnS *out) {
    long long tc = kDDFull, f = 0;
    const MHChErrT e = mhchecklib_check_DD_relations_by_mode(c, d1, 0, d2, www2, &tc, &f,
                                                             MHChRltnMode_Full_Dry, nullptr);
    out->checked_mask = static_cast<unsigned>(tc);
    out->found_mask = static_cast<unsigned>(f);
    return e;
  };
  MHChErrT e = MHCheck_Ok;
  // The first error ends the chain and leaves the later pairs at zero, so `d` is complete only
  // when the function returns MHCheck_Ok.
  if (m.frIP != nullptr) e = ipd(m.frIP, dom, 1, &d->IP_D);
  if (e == MHCheck_Ok && m.frHELO != nullptr) e = ddr(m.frHELO, dom, 1, &d->HELO_D);
  if (e == MHCheck_Ok && m.frRDNS != nullptr) e = ddr(m.frRDNS, dom, 1, &d->RDNS_D);
  if (e == MHCheck_Ok && m.frIP != nullptr && m.frHELO != nullptr) {
    e = ipd(m.frIP, m.frHELO, 0, &d->IP_HELO);
  }
  if (e == MHCheck_Ok && m.frRDNS != nullptr && m.frHELO != nullptr) {
    e = ddr(m.frRDNS, m.frHELO, 0, &d->RDNS_HELO);
  }
  return e;
}

void OrInto(MHChRltnS *to, const MHChRltnS &from) {
  to->checked_mask |= from.checked_mask;
  to->found_mask |= from.found_mask;
}

// One by-mode run of the request over `*kinds`.
MHChErrT RunKinds(PMHChDNSRltnS ctx, unsigned *kinds, unsigned *found) {
  // `*kinds` goes in as the kinds to evaluate and comes back as those evaluated; the caller adds
  // them to the checked bits.
  PMHChDNSClientS c = &ctx->dns_client;
  *found = 0;
  // An empty set is a success without any evaluation, which is what repeated passes over a settled
  // request come to.
  if (*kinds == 0) return MHCheck_Ok;
  switch (ctx->qType) {
    case MHChQ_RRCtx:
      // Resolving records has no notion of a relation that holds, so `*found` stays 0 for this
      // type.
      return mhchecklib_resolve_RRCtx_by_mode(c, ctx->object1, 1, kinds, ctx->qMode, &ctx->qmap);
    case MHChQ_IPD:
    case MHChQ_DD: {
      // These two checks take 64-bit masks, hence the copies. They are written back even after an
      // error, but OnePass then discards them.
      long long tc = *kinds, f = 0;
      const MHChErrT e =
          ctx->qType == MHChQ_IPD
              ? mhchecklib_check_IPD_relations_by_mode(c, ctx->object1, ctx->object2, 1, &tc, &f,
                                                       ctx->qMode, &ctx->qmap)
              : mhchecklib_check_DD_relations_by_mode(c, ctx->object1, 1, ctx->object2, 1, &tc, &f,
                                                      ctx->qMode, &ctx->qmap);
      *kinds = static_cast<unsigned>(tc);
      *found = static_cast<unsigned>(f);
      return e;
    }
    case MHChQ_MTAD:
      // The domain of an MTA request is object2; the three MTA objects are in `mta`.
      return mhchecklib_check_MTAD_relations_by_mode(c, &ctx->mta, ctx->object2, 1, kinds, found,
                                                     ctx->qMode, &ctx->qmap);
    default:
      return MHCheckErr_InvParam;
  }
}

MHChErrT OnePass(PMHChDNSRltnS ctx) {
  unsigned todo = ctx->qMask & ~ctx->res.checked_mask;
  if (ctx->qType == MHChQ_IPD) todo |= ctx->qMask & kIPDExtA;
  if (ctx->qType == MHChQ_MTAD) todo |= ctx->qMask & kMTADExtA;
  unsigned found = 0;
  const MHChErrT e = RunKinds(ctx, &todo, &found);
  // The context's results are untouched on this path, so a failed run adds no partial bits.
  if (e != MHCheck_Ok) return e;
  if (ctx->qType != MHChQ_RRCtx) {
    ctx->res.checked_mask |= todo;
    ctx->res.found_mask |= found;
  } else {
    ctx->res.checked_mask |= todo;
  }
  if (ctx->qType == MHChQ_MTAD) {
    MHChMTADRltnSplitS d;
    const MHChErrT de = MTADDetails(&ctx->dns_client, ctx->mta, ctx->object2, &d);
    if (de != MHCheck_Ok) return de;
    OrInto(&ctx->split_res.IP_D, d.IP_D);
    OrInto(&ctx->split_res.HELO_D, d.HELO_D);
    OrInto(&ctx->split_res.RDNS_D, d.RDNS_D);
    OrInto(&ctx->split_res.IP_HELO, d.IP_HELO);
    OrInto(&ctx->split_res.RDNS_HELO, d.RDNS_HELO);
  }
  return MHCheck_Ok;
}

// True when queries have been started, none of those has been updated, and the client's ext_rltn
// flag is clear. Before the first pass nothing is started, so that pass is never skipped. With
// started 0x6, an updated mask of 0x1 is no news, while 0x2 calls for a pass.
bool NoNews(const PMHChDNSRltnS ctx) {
  return ctx->qmap.started_mask != 0 && (ctx->qmap.started_mask & ctx->qmap.updated_mask) == 0 &&
         !ctx->dns_client.ext_rltn;
}

// Turns a caller's index into a context, or null. The index -1 that several functions take for
// "all" also gives null, so they must handle it before calling this.
PMHChDNSRltnS MultiAt(PMHChMDNSRltnS ctx, int index) {
  if (ctx == nullptr || index < 0 || static_cast<unsigned>(index) >= ctx->rltns_num) return nullptr;
  return ctx->rltns[index];
}

// Shared frame of the single-call checks. The outputs are cleared first, so a failed `run` leaves
// zero masks and no queries unless `run` itself wrote them. Awaited queries are fetched
// afterwards, so that those opened by `run` can be listed, and only if both query pointers are
// given.
template <typename Fn>
MHChErrT OneShot(PMHChDNSRltnS ctx, MHChRltnS *res, PMHChQS *queries, unsigned *q_num, Fn run) {
  if (res != nullptr) *res = MHChRltnS{0, 0};
  if (queries != nullptr) *queries = nullptr;
  if (q_num != nullptr) *q_num = 0;
  const MHChErrT e = run();
  if (e != MHCheck_Ok) return e;
  if (queries != nullptr && q_num != nullptr &&
      mhchecklib_dns_client_is_wait_for_dns_data(&ctx->dns_client)) {
    return mhchecklib_dns_rltn_get_awaited_queries(ctx, queries, q_num);
  }
  return MHCheck_Ok;
}

}  // namespace

extern "C" {

MHChErrT mhchecklib_dns_rltn_create_context(PMHChDNSRltnS *out) {
  if (out == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  return Create(out, nullptr);
}

// The DNS context stays the caller's. It must outlive this context, because releasing unsubscribes
// from it.
MHChErrT mhchecklib_dns_rltn_create_client_context(PMHChDNSRltnS *out, PMHChDNSCtxS dns_ctx) {
  if (out == nullptr || dns_ctx == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  return Create(out, dns_ctx);
}

// All checks come before the first write, so a rejected request leaves the previous one in force.
// Results and the query map are not cleared here: call mhchecklib_dns_rltn_reset_context before
// reusing a context, or bits checked for the old request count for the new one.
MHChErrT mhchecklib_dns_rltn_init_context(PMHChDNSRltnS ctx, int qT, const void *qData, int mode) {
  if (ctx == nullptr || qData == nullptr) return MHCheckErr_NullPointer;
  if (mode < 0 || mode >= MHChRltnMode_Last) return MHCheckErr_InvParam;
  if (qT < MHChQ_RRCtx || qT > MHChQ_MTAD) return MHCheckErr_InvParam;
  PDNSObjInfoS o1 = nullptr, o2 = nullptr;
  MHChMTAPrS mta{};
  if (mhchecklib_check_in_qdata(ctx->dns_ctx, static_cast<MHChQT>(qT), qData, &o1, &o2, &mta,
                                nullptr) != MHCheck_Ok) {
    return MHCheckErr_InvParam;
  }
  unsigned mask = 0;
  switch (qT) {
    case MHChQ_RRCtx:
      if (o1 == nullptr) return MHCheckErr_InvParam;
      mask = static_cast<const MHChQData_RRCtx *>(qData)->mask;
      break;
    case MHChQ_IPD:
      if (o1 == nullptr || o2 == nullptr) return MHCheckErr_InvParam;
      mask = static_cast<const MHChQData_IPD *>(qData)->mask;
      break;
    case MHChQ_DD:
      if (o1 == nullptr || o2 == nullptr) return MHCheckErr_InvParam;
      mask = static_cast<const MHChQData_DD *>(qData)->mask;
      break;
    default:
      // After the range check above, only an MTA-domain request gets here. It needs the domain and
      // at least one of the three MTA objects.
      if (o2 == nullptr || (mta.frIP == nullptr && mta.frHELO == nullptr && mta.frRDNS == nullptr)) {
        return MHCheckErr_InvParam;
      }
      mask = static_cast<const MHChQData_MTAD *>(qData)->mask;
      ctx->mta = mta;
      break;
  }
  ctx->object1 = o1;
  ctx->object2 = o2;
  ctx->qMask = mask;
  ctx->qType = qT;
  ctx->qMode = mode;
  return MHCheck_Ok;
}

// One step of a request. Call it, supply the awaited DNS answers, and call it again until
// mhchecklib_dns_rltn_is_done reports 1. Results accumulate in the context between calls.
MHChErrT mhchecklib_dns_rltn_process(PMHChDNSRltnS ctx, MHChRltnS *res,
                                     PMHChMTADRltnSplitS split_res, PMHChQS *queries,
                                     unsigned *q_num) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (!Subscribed(ctx)) return MHCheckErr_InvParam;
  if (ctx->qType < MHChQ_RRCtx || ctx->qType > MHChQ_MTAD) return MHCheckErr_InvParam;
  // Must run before NoNews, so that answers added since the last call are reflected in the query
  // map.
  MHChErrT e = mhchecklib_query_update_all(ctx->dns_ctx);
  if (e != MHCheck_Ok) return e;
  // Nothing changed, so nothing is evaluated and none of the outputs is written. Callers that need
  // the masks regardless can read them with mhchecklib_dns_rltn_res.
  if (NoNews(ctx)) return MHCheck_Ok;
  if (queries != nullptr) *queries = nullptr;
  if (q_num != nullptr) *q_num = 0;
  e = OnePass(ctx);
  if (e != MHCheck_Ok) return e;
  // Without DNS the open questions are given up and the request settles
  // on the data at hand.
  for (unsigned round = 0; ctx->dns_client.no_dns_info_mode && round < kNoDnsRounds; ++round) {
    // Giving up the open queries and then updating lets the next pass treat them as settled. That
    // pass may open further queries, hence the loop. It ends when a round brings no news; if no
    // query was ever started NoNews stays false, and the round limit ends it.
    mhchecklib_dns_client_interrupt_all_queries(&ctx->dns_client);
    mhchecklib_query_update_all(ctx->dns_ctx);
    if (NoNews(ctx)) break;
    e = OnePass(ctx);
    if (e != MHCheck_Ok) return e;
  }
  // Asked for after the passes, so that queries they opened are included.
  if (queries != nullptr && q_num != nullptr &&
      mhchecklib_dns_client_is_wait_for_dns_data(&ctx->dns_client)) {
    e = mhchecklib_dns_rltn_get_awaited_queries(ctx, queries, q_num);
    if (e != MHCheck_Ok) return e;
  }
  if (res != nullptr) *res = ctx->res;
  if (split_res != nullptr && ctx->qType == MHChQ_MTAD) *split_res = ctx->split_res;
  return MHCheck_Ok;
}

// Reads the stored results without evaluating anything.
MHChErrT mhchecklib_dns_rltn_res(PMHChDNSRltnS ctx, MHChRltnS *res, PMHChMTADRltnSplitS split_res,
                                 PMHChQResData_RRCtx rrctx_res) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (res != nullptr) *res = ctx->res;
  if (split_res != nullptr) *split_res = ctx->split_res;
  // Records are delivered only for a record request; for other types `rrctx_res` is left as it
  // was.
  if (rrctx_res != nullptr && ctx->qType == MHChQ_RRCtx) {
    if (ctx->object1 == nullptr) return MHCheckErr_InvParam;
    return mhchecklib_dns_object_get_RRCtx(ctx->dns_ctx, ctx->object1, rrctx_res);
  }
  return MHCheck_Ok;
}

unsigned mhchecklib_dns_rltn_is_done(PMHChDNSRltnS ctx) {
  // The mode test has to come first: an empty qMask has no open bits and would otherwise count as
  // done.
  if (ctx == nullptr || ctx->qMode < 0 || ctx->qMode >= MHChRltnMode_Last) return 0;
  if ((ctx->qMask & ~ctx->res.checked_mask) == 0) return 1;
  // From MHChRltnMode_FirstMaxTrust upwards one found relation settles the request. With qMask 0x7
  // and {0x1, 0x1} so far, such a mode is done, while the others wait until all of 0x7 is checked.
  // This relies on the order of the mode values.
  return ctx->qMode >= MHChRltnMode_FirstMaxTrust && ctx->res.found_mask != 0 ? 1u : 0u;
}

unsigned mhchecklib_dns_rltn_q_stat(PMHChDNSRltnS ctx) { return ctx == nullptr ? 0 : ctx->q_stat; }

PMHChDNSClientS mhchecklib_dns_rltn_get_dns_client(PMHChDNSRltnS ctx) {
  // The client is part of the context, so the pointer is valid only until the context is released.
  return ctx == nullptr ? nullptr : &ctx->dns_client;
}

unsigned mhchecklib_dns_rltn_is_wait_for_dns_data(PMHChDNSRltnS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_dns_client_is_wait_for_dns_data(&ctx->dns_client);
}

unsigned mhchecklib_dns_rltn_get_no_dns_info_mode(PMHChDNSRltnS ctx) {
  return ctx == nullptr ? 0 : ctx->dns_client.no_dns_info_mode;
}

void mhchecklib_dns_rltn_set_no_dns_info_mode(PMHChDNSRltnS ctx, unsigned on) {
  // Evaluates nothing by itself; the next mhchecklib_dns_rltn_process call acts on it.
  if (ctx != nullptr) ctx->dns_client.no_dns_info_mode = on;
}

MHChErrT mhchecklib_dns_rltn_add_dns(PMHChDNSRltnS ctx, const char *object, const char *rr,
                                     DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  const char *one[1] = {rr};
  // A null `rr` is passed on as an answer with no records (count 0). The data goes into the DNS
  // context, and the request takes it into account at the next process call.
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, one, rr == nullptr ? 0u : 1u, rrT);
}

MHChErrT mhchecklib_dns_rltn_add_rrs(PMHChDNSRltnS ctx, const char *object,
                                     const char *const rrs[], unsigned rrs_num, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, rrs, rrs_num, rrT);
}

MHChErrT mhchecklib_dns_rltn_add_spf_check_result(PMHChDNSRltnS ctx, const char *domain,
                                                  const char *IP, MHChSPFResT res) {
  if (ctx == nullptr || domain == nullptr || IP == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_spf_check_result_pr(ctx->dns_ctx, domain, IP, res);
}

MHChErrT mhchecklib_dns_rltn_get_awaited_queries(PMHChDNSRltnS ctx, PMHChQS *queries,
                                                 unsigned *q_num) {
  if (ctx == nullptr || queries == nullptr || q_num == nullptr) return MHCheckErr_NullPointer;
  // The query call expects an array of clients, so the single client is wrapped in one.
  PMHChDNSClientS clients[1] = {&ctx->dns_client};
  return mhchecklib_get_awaited_queries_pr(ctx->dns_ctx, clients, 1, queries, q_num);
}

MHChErrT mhchecklib_dns_rltn_interrupt_awaited_query(PMHChDNSRltnS ctx, int qT, const void *qData) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // This addresses one query in the DNS context, whereas
  // mhchecklib_dns_rltn_interrupt_all_awaited_queries works through this context's client.
  return mhchecklib_interrupt_awaited_query_pr(ctx->dns_ctx, static_cast<MHChQT>(qT), qData);
}

MHChErrT mhchecklib_dns_rltn_interrupt_all_awaited_queries(PMHChDNSRltnS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_dns_client_interrupt_all_queries(&ctx->dns_client);
}

// Makes the context ready for another mhchecklib_dns_rltn_init_context. The request's object
// pointers are dropped before an owned DNS context is reset. A shared one is kept, since other
// clients may be using its data.
MHChErrT mhchecklib_dns_rltn_reset_context(PMHChDNSRltnS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  ResetRequest(ctx);
  mhchecklib_qmap_reset(&ctx->qmap);
  if (ctx->local_dns_ctx) mhchecklib_dns_ctx_reset(ctx->dns_ctx);
  return MHCheck_Ok;
}

MHChErrT mhchecklib_dns_rltn_release_context(PMHChDNSRltnS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  mhchecklib_dns_rltn_reset_context(ctx);
  mhchecklib_qmap_release(&ctx->qmap);
  // Unsubscribing needs the DNS context, so this comes before an owned one is dropped. The client
  // lives inside `ctx`, which is therefore freed last.
  if (ctx->dns_ctx != nullptr) mhchecklib_unsubscribe_dns_client(ctx->dns_ctx, &ctx->dns_client);
  mhchecklib_dns_client_release(&ctx->dns_client);
  if (ctx->local_dns_ctx) mhch::DropOwnedDnsContext(ctx->dns_ctx);
  std::free(ctx);
  return MHCheck_Ok;
}

// Works on its own objects and passes no query map, so the request set by
// mhchecklib_dns_rltn_init_context, its results and its query tracking are not touched here.
MHChErrT mhchecklib_dns_rltn_IPD(PMHChDNSRltnS ctx, const char *IP, const char *domain,
                                 MHChIPDRltnT mask, MHChRltnS *res, int mode, PMHChQS *queries,
                                 unsigned *q_num) {
  if (ctx == nullptr || IP == nullptr || domain == nullptr) return MHCheckErr_NullPointer;
  if (!Subscribed(ctx)) return MHCheckErr_InvParam;
  PDNSObjInfoS ip = mhchecklib_check_in_IP(ctx->dns_ctx, IP);
  PDNSObjInfoS d = mhchecklib_check_in_domain(ctx->dns_ctx, domain);
  if (ip == nullptr || d == nullptr) return MHCheckErr_InvParam;
  return OneShot(ctx, res, queries, q_num, [&]() -> MHChErrT {
    long long tc = mask, f = 0;
    // An empty mask succeeds with the {0, 0} already set by OneShot.
    if (static_cast<unsigned>(tc) == 0) return MHCheck_Ok;
    const MHChErrT e = mhchecklib_check_IPD_relations_by_mode(&ctx->dns_client, ip, d, 1, &tc, &f,
                                                              mode, nullptr);
    if (e == MHCheck_Ok && res != nullptr) *res = MHChRltnS{static_cast<unsigned>(tc), static_cast<unsigned>(f)};
    return e;
  });
}

MHChErrT mhchecklib_dns_rltn_DD(PMHChDNSRltnS ctx, const char *domain1, const char *domain2,
                                MHChDDRltnT mask, MHChRltnS *res, int mode, PMHChQS *queries,
                                unsigned *q_num) {
  if (ctx == nullptr || domain1 == nullptr || domain2 == nullptr) return MHCheckErr_NullPointer;
  if (!Subscribed(ctx)) return MHCheckErr_InvParam;
  PDNSObjInfoS d1 = mhchecklib_check_in_domain(ctx->dns_ctx, domain1);
  PDNSObjInfoS d2 = mhchecklib_check_in_domain(ctx->dns_ctx, domain2);
  if (d1 == nullptr || d2 == nullptr) return MHCheckErr_InvParam;
  // On entry `tc` holds the kinds asked for, and afterwards the kinds checked. The caller should
  // therefore compare the returned checked_mask with its own mask to see what is still open.
  return OneShot(ctx, res, queries, q_num, [&]() -> MHChErrT {
    long long tc = mask, f = 0;
    if (static_cast<unsigned>(tc) == 0) return MHCheck_Ok;
    const MHChErrT e = mhchecklib_check_DD_relations_by_mode(&ctx->dns_client, d1, 1, d2, 1, &tc,
                                                             &f, mode, nullptr);
    if (e == MHCheck_Ok && res != nullptr) *res = MHChRltnS{static_cast<unsigned>(tc), static_cast<unsigned>(f)};
    return e;
  });
}

MHChErrT mhchecklib_dns_rltn_MTAD(PMHChDNSRltnS ctx, const char *frIP, const char *frHELO,
                                  const char *frRDNS, const char *domain, MHChMTADRltnT mask,
                                  MHChRltnS *res, PMHChMTADRltnSplitS split_res, int mode,
                                  PMHChQS *queries, unsigned *q_num) {
  if (ctx == nullptr || domain == nullptr) return MHCheckErr_NullPointer;
  if (!Subscribed(ctx)) return MHCheckErr_InvParam;
  MHChQData_MTAD q{};
  q.frIP = frIP;
  q.frHELO = frHELO;
  q.frRDNS = frRDNS;
  q.domain = domain;
  MHChMTAPrS mta{};
  PDNSObjInfoS d = nullptr;
  mhchecklib_check_in_qdata(ctx->dns_ctx, MHChQ_MTAD, &q, nullptr, &d, &mta, nullptr);
  // A part passed as null is simply absent, but a text that yields no object rejects the whole
  // call. At least one MTA part must remain.
  if (d == nullptr || (frIP != nullptr && mta.frIP == nullptr) ||
      (frHELO != nullptr && mta.frHELO == nullptr) || (frRDNS != nullptr && mta.frRDNS == nullptr) ||
      (mta.frIP == nullptr && mta.frHELO == nullptr && mta.frRDNS == nullptr)) {
    return MHCheckErr_InvParam;
  }
  // OneShot does not know about the split result, so it is cleared here; an empty mask or a failed
  // check leaves it zero.
  if (split_res != nullptr) std::memset(split_res, 0, sizeof *split_res);
  return OneShot(ctx, res, queries, q_num, [&]() -> MHChErrT {
    unsigned tc = mask, f = 0;
    if (tc == 0) return MHCheck_Ok;
    MHChErrT e = mhchecklib_check_MTAD_relations_by_mode(&ctx->dns_client, &mta, d, 1, &tc, &f,
                                                         mode, nullptr);
    if (e != MHCheck_Ok) return e;
    if (res != nullptr) *res = MHChRltnS{tc, f};
    if (split_res != nullptr) {
      // Runs after the main check and reads the data at hand. If it fails, `res` has already been
      // written.
      e = MTADDetails(&ctx->dns_client, mta, d, split_res);
    }
    return e;
  });
}

// ---------------------------------------------------------------------------
// Multi-relation context

MHChErrT mhchecklib_multi_dns_rltn_create_context(PMHChMDNSRltnS *out, unsigned rltn_num_max) {
  // `rltn_num_max` is handed to the DNS context and does not size the arrays here, which start at
  // kMultiStart and grow on demand.
  if (out == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  if (rltn_num_max == 0) return MHCheckErr_InvParam;
  auto *ctx = static_cast<PMHChMDNSRltnS>(std::calloc(1, sizeof(MHCheckMultiDNSRelationStruct)));
  auto *dns = static_cast<PMHChDNSCtxS>(std::calloc(1, sizeof(MHCheckDNSContextStruct)));
  auto *rl = static_cast<PMHChDNSRltnS *>(std::calloc(kMultiStart, sizeof(PMHChDNSRltnS)));
  auto *cl = static_cast<PMHChDNSClientS *>(std::calloc(kMultiStart, sizeof(PMHChDNSClientS)));
  // std::free accepts null, so one branch covers every mix of failed and successful allocations.
  if (ctx == nullptr || dns == nullptr || rl == nullptr || cl == nullptr) {
    std::free(ctx);
    std::free(dns);
    std::free(rl);
    std::free(cl);
    return MHCheckErr_NoMemory;
  }
  const MHChErrT e = mhchecklib_dns_ctx_init(dns, rltn_num_max);
  if (e != MHCheck_Ok) {
    std::free(ctx);
    std::free(dns);
    std::free(rl);
    std::free(cl);
    return e;
  }
  ctx->dns_ctx = dns;
  // Marks the DNS context as ours, so that reset clears it and release drops it.
  ctx->local_dns_ctx = 1;
  ctx->rltns = rl;
  ctx->dns_clients = cl;
  ctx->rltns_num_max = kMultiStart;
  *out = ctx;
  return MHCheck_Ok;
}

MHChErrT mhchecklib_multi_dns_rltn_create_client_context(PMHChMDNSRltnS *out, PMHChDNSCtxS dns_ctx) {
  if (out == nullptr || dns_ctx == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  auto *ctx = static_cast<PMHChMDNSRltnS>(std::calloc(1, sizeof(MHCheckMultiDNSRelationStruct)));
  auto *rl = static_cast<PMHChDNSRltnS *>(std::calloc(kMultiStart, sizeof(PMHChDNSRltnS)));
  auto *cl = static_cast<PMHChDNSClientS *>(std::calloc(kMultiStart, sizeof(PMHChDNSClientS)));
  if (ctx == nullptr || rl == nullptr || cl == nullptr) {
    std::free(ctx);
    std::free(rl);
    std::free(cl);
    return MHCheckErr_NoMemory;
  }
  // local_dns_ctx stays 0 from calloc, so reset and release leave the caller's DNS context alone.
  ctx->dns_ctx = dns_ctx;
  ctx->rltns = rl;
  ctx->dns_clients = cl;
  ctx->rltns_num_max = kMultiStart;
  *out = ctx;
  return MHCheck_Ok;
}

// Returns the index of the new relation, or -1. Relations are not removed singly, so an index
// holds until the whole context is reset.
int mhchecklib_multi_dns_rltn_add_context(PMHChMDNSRltnS ctx, int qT, const void *qData, int mode) {
  if (ctx == nullptr || qData == nullptr) return -1;
  if (ctx->rltns_num == ctx->rltns_num_max) {
    const unsigned grown = ctx->rltns_num_max * 2;
    // Doubling wraps round at the top of the unsigned range (0x80000000 * 2 is 0), and this
    // catches it.
    if (grown < ctx->rltns_num_max) return -1;
    auto *rl = static_cast<PMHChDNSRltnS *>(std::calloc(grown, sizeof(PMHChDNSRltnS)));
    auto *cl = static_cast<PMHChDNSClientS *>(std::calloc(grown, sizeof(PMHChDNSClientS)));
    // Both arrays must exist before the old ones are given up; otherwise the context stays as it
    // was.
    if (rl == nullptr || cl == nullptr) {
      std::free(rl);
      std::free(cl);
      return -1;
    }
    // Only pointers are copied. The relation contexts stay where they are, so the client addresses
    // held by the DNS context remain valid.
    std::memcpy(rl, ctx->rltns, ctx->rltns_num * sizeof(PMHChDNSRltnS));
    std::memcpy(cl, ctx->dns_clients, ctx->rltns_num * sizeof(PMHChDNSClientS));
    std::free(ctx->rltns);
    std::free(ctx->dns_clients);
    ctx->rltns = rl;
    ctx->dns_clients = cl;
    ctx->rltns_num_max = grown;
  }
  PMHChDNSRltnS r = nullptr;
  // Each relation is built on the multi context's DNS context, so an answer added once can serve
  // them all.
  if (Create(&r, ctx->dns_ctx) != MHCheck_Ok) return -1;
  if (mhchecklib_dns_rltn_init_context(r, qT, qData, mode) != MHCheck_Ok) {
    // The new context is already subscribed, so it needs the full release and not just a free.
    mhchecklib_dns_rltn_release_context(r);
    return -1;
  }
  // The two arrays run in parallel: dns_clients[i] is the client inside rltns[i]. This lets the
  // query call take all clients as one array.
  ctx->rltns[ctx->rltns_num] = r;
  ctx->dns_clients[ctx->rltns_num] = &r->dns_client;
  return static_cast<int>(ctx->rltns_num++);
}

MHChErrT mhchecklib_multi_dns_rltn_process(PMHChMDNSRltnS ctx, int index, MHChRltnS *res,
                                           PMHChMTADRltnSplitS split_res, PMHChQS *queries,
                                           unsigned *q_num) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  PMHChDNSRltnS r = MultiAt(ctx, index);
  // An index of -1 is refused here, since the outputs describe one relation. To advance them all,
  // the caller goes through the indexes.
  if (r == nullptr || ctx->dns_ctx == nullptr) return MHCheckErr_InvParam;
  return mhchecklib_dns_rltn_process(r, res, split_res, queries, q_num);
}

MHChErrT mhchecklib_multi_dns_rltn_res(PMHChMDNSRltnS ctx, int index, MHChRltnS *res,
                                       PMHChMTADRltnSplitS split_res, PMHChQResData_RRCtx rrctx_res) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  PMHChDNSRltnS r = MultiAt(ctx, index);
  if (r == nullptr) return MHCheckErr_InvParam;
  return mhchecklib_dns_rltn_res(r, res, split_res, rrctx_res);
}

unsigned mhchecklib_multi_dns_rltn_is_done(PMHChMDNSRltnS ctx, int index) {
  // A null context and an unknown index count as done, so a loop that waits for completion ends.
  // For -1, every relation must be done, and an empty context is done too.
  if (ctx == nullptr) return 1;
  if (index == -1) {
    for (unsigned i = 0; i < ctx->rltns_num; ++i) {
      if (!mhchecklib_dns_rltn_is_done(ctx->rltns[i])) return 0;
    }
    return 1;
  }
  PMHChDNSRltnS r = MultiAt(ctx, index);
  return r == nullptr ? 1u : mhchecklib_dns_rltn_is_done(r);
}

unsigned mhchecklib_multi_dns_rltn_q_stat(PMHChMDNSRltnS ctx, int index) {
  if (ctx == nullptr) return 0;
  // -1 adds up the values of all relations, giving 0 when there are none.
  if (index == -1) {
    unsigned sum = 0;
    for (unsigned i = 0; i < ctx->rltns_num; ++i) sum += ctx->rltns[i]->q_stat;
    return sum;
  }
  PMHChDNSRltnS r = MultiAt(ctx, index);
  return r == nullptr ? 0 : r->q_stat;
}

unsigned mhchecklib_multi_dns_rltn_ctx_num(PMHChMDNSRltnS ctx) {
  return ctx == nullptr ? 0 : ctx->rltns_num;
}

PMHChDNSClientS mhchecklib_multi_dns_rltn_get_dns_client(PMHChMDNSRltnS ctx, int index) {
  PMHChDNSRltnS r = MultiAt(ctx, index);
  return r == nullptr ? nullptr : &r->dns_client;
}

unsigned mhchecklib_multi_dns_rltn_is_wait_for_dns_data(PMHChMDNSRltnS ctx, int index) {
  if (ctx == nullptr) return 0;
  if (index == -1) {
    unsigned any = 0;
    for (unsigned i = 0; i < ctx->rltns_num; ++i) {
      any |= mhchecklib_dns_rltn_is_wait_for_dns_data(ctx->rltns[i]);
    }
    return any;
  }
  // An unknown index becomes a null context, which the single-context function answers with 0.
  return mhchecklib_dns_rltn_is_wait_for_dns_data(MultiAt(ctx, index));
}

unsigned mhchecklib_multi_dns_rltn_get_no_dns_info_mode(PMHChMDNSRltnS ctx, int index) {
  // -1 has no special meaning here and gives 0, although the setter accepts it for all relations.
  return mhchecklib_dns_rltn_get_no_dns_info_mode(MultiAt(ctx, index));
}

void mhchecklib_multi_dns_rltn_set_no_dns_info_mode(PMHChMDNSRltnS ctx, int index, unsigned on) {
  if (ctx == nullptr) return;
  if (index == -1) {
    // This reaches the relations present now; ones added later are not affected.
    for (unsigned i = 0; i < ctx->rltns_num; ++i) ctx->rltns[i]->dns_client.no_dns_info_mode = on;
    return;
  }
  mhchecklib_dns_rltn_set_no_dns_info_mode(MultiAt(ctx, index), on);
}

MHChErrT mhchecklib_multi_dns_rltn_add_dns(PMHChMDNSRltnS ctx, const char *object, const char *rr,
                                           DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  // Takes no index because the data belongs to the common DNS context. Each relation picks it up
  // in its own process call.
  const char *one[1] = {rr};
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, one, rr == nullptr ? 0u : 1u, rrT);
}

MHChErrT mhchecklib_multi_dns_rltn_add_rrs(PMHChMDNSRltnS ctx, const char *object,
                                           const char *const rrs[], unsigned rrs_num, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, rrs, rrs_num, rrT);
}

MHChErrT mhchecklib_multi_dns_rltn_add_spf_check_result(PMHChMDNSRltnS ctx, const char *domain,
                                                        const char *IP, MHChSPFResT res) {
  if (ctx == nullptr || domain == nullptr || IP == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_spf_check_result_pr(ctx->dns_ctx, domain, IP, res);
}

MHChErrT mhchecklib_multi_dns_rltn_get_awaited_queries(PMHChMDNSRltnS ctx, int index,
                                                       PMHChQS *queries, unsigned *q_num) {
  if (ctx == nullptr || queries == nullptr || q_num == nullptr) return MHCheckErr_NullPointer;
  if (index == -1) {
    // Passing all clients in a single call gives one list for the whole context.
    return mhchecklib_get_awaited_queries_pr(ctx->dns_ctx, ctx->dns_clients, ctx->rltns_num,
                                             queries, q_num);
  }
  PMHChDNSRltnS r = MultiAt(ctx, index);
  if (r == nullptr) return MHCheckErr_InvParam;
  return mhchecklib_dns_rltn_get_awaited_queries(r, queries, q_num);
}

MHChErrT mhchecklib_multi_dns_rltn_interrupt_awaited_query(PMHChMDNSRltnS ctx, int qT,
                                                           const void *qData) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_interrupt_awaited_query_pr(ctx->dns_ctx, static_cast<MHChQT>(qT), qData);
}

MHChErrT mhchecklib_multi_dns_rltn_interrupt_all_awaited_queries(PMHChMDNSRltnS ctx, int index) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (index == -1) {
    MHChErrT e = MHCheck_Ok;
    // Stops at the first error, so the relations after it keep their queries.
    for (unsigned i = 0; i < ctx->rltns_num && e == MHCheck_Ok; ++i) {
      e = mhchecklib_dns_rltn_interrupt_all_awaited_queries(ctx->rltns[i]);
    }
    return e;
  }
  PMHChDNSRltnS r = MultiAt(ctx, index);
  if (r == nullptr) return MHCheckErr_InvParam;
  return mhchecklib_dns_rltn_interrupt_all_awaited_queries(r);
}

MHChErrT mhchecklib_multi_dns_rltn_reset_context(PMHChMDNSRltnS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  for (unsigned i = 0; i < ctx->rltns_num; ++i) {
    // Every relation is released while the DNS context is intact, because releasing unsubscribes
    // from it; only then may an owned one be reset below.
    mhchecklib_dns_rltn_release_context(ctx->rltns[i]);
    ctx->rltns[i] = nullptr;
    ctx->dns_clients[i] = nullptr;
  }
  // The arrays keep their capacity and indexes start again at 0. Client pointers and indexes
  // obtained earlier are no longer valid.
  ctx->rltns_num = 0;
  if (ctx->local_dns_ctx) mhchecklib_dns_ctx_reset(ctx->dns_ctx);
  return MHCheck_Ok;
}

MHChErrT mhchecklib_multi_dns_rltn_release_context(PMHChMDNSRltnS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // Releases the relations first; the arrays that list them and the DNS context they subscribe to
  // are still needed for that.
  mhchecklib_multi_dns_rltn_reset_context(ctx);
  std::free(ctx->rltns);
  std::free(ctx->dns_clients);
  if (ctx->local_dns_ctx) mhch::DropOwnedDnsContext(ctx->dns_ctx);
  std::free(ctx);
  return MHCheck_Ok;
}

}  // extern "C"
