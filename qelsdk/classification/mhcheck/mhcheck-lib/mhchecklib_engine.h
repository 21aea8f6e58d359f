/*
 * mhchecklib_engine: the resumable relation engine.
 *
 * A relation check runs in passes over one pair of objects. A pass works
 * out which stored queries the requested kinds need, asks the missing ones
 * through the relation's DNS client (the caller later receives them as
 * awaited queries), decides the kinds whose data is complete and evaluates
 * them (mhchecklib_kinds.h). After the caller has fed answers the next pass
 * resumes: decided kinds stay decided, the others wait on.
 *
 * On return of a relate or by-mode operation `*to_check` holds the
 * requested kinds that are decided (found, or complete with all their
 * queries answered) and `*found` those that hold.
 *
 * The optional query map remembers, per kind bit, which queries are still
 * pending, so a pass re-examines only kinds with news and a call with no
 * news costs the same whatever the number of open questions.
 *
 * Thread safety: none; see mhchecklib_dns.h.
 */
#ifndef MHCHECKLIB_ENGINE_H
#define MHCHECKLIB_ENGINE_H

#include "mhchecklib_kinds.h"
#include "mhchecklib_query.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MHCheckDNSRelationQueryMapItemStruct {
  PMHChQPrS query;       /* the interned query; NULL once answered */
  unsigned active;       /* 0 while the item waits on another query */
  unsigned rltn_index;   /* kind bit j */
  int next_q_index;      /* item to activate when this one is answered; -1 */
  unsigned need_mask_bit; /* bit in need_mask[j] */
  unsigned full_mask_bit; /* bit in full_mask[j] */
} MHCheckDNSRelationQueryMapItemStruct;
typedef MHCheckDNSRelationQueryMapItemStruct MHChDNSRltnQMapItemS;

typedef struct MHCheckDNSRelationQueryMapStruct {
  unsigned char need_mask[32]; /* per kind: sides without any answer */
  unsigned char full_mask[32]; /* per kind: queries still pending */
  unsigned prepared_mask;      /* kinds whose queries were entered */
  unsigned started_mask;       /* kinds a pass has worked on */
  unsigned updated_mask;       /* kinds with news since their last pass */
  MHCheckArrayS qitems;        /* MHChDNSRltnQMapItemS cells */
} MHCheckDNSRelationQueryMapStruct;
typedef MHCheckDNSRelationQueryMapStruct MHChDNSRltnQMapS;
typedef MHCheckDNSRelationQueryMapStruct *PMHChDNSRltnQMapS;

/* Empty map with `cells` item cells; 1 for NULL, 2 for 0 cells. */
QELSDK_API MHChErrT mhchecklib_qmap_init(PMHChDNSRltnQMapS map, unsigned cells);
/* Zeroes the masks and clears the items (the allocation is kept). */
QELSDK_API void mhchecklib_qmap_reset(PMHChDNSRltnQMapS map);
QELSDK_API void mhchecklib_qmap_release(PMHChDNSRltnQMapS map);

/* One pass. 0; 1 for a NULL argument; 2 when the client has no DNS
 * context. `dns_resolve` 0 asks nothing. `map` may be NULL. */
QELSDK_API MHChErrT mhchecklib_relate_IPD(PMHChDNSClientS client, PDNSObjInfoS ip,
                                          PDNSObjInfoS domain, unsigned www_use,
                                          MHChIPDRltnT *to_check, MHChIPDRltnT *found,
                                          unsigned dns_resolve, PMHChDNSRltnQMapS map);
QELSDK_API MHChErrT mhchecklib_relate_DD(PMHChDNSClientS client, PDNSObjInfoS d1, unsigned www_use1,
                                         PDNSObjInfoS d2, unsigned www_use2, MHChDDRltnT *to_check,
                                         MHChDDRltnT *found, unsigned dns_resolve,
                                         PMHChDNSRltnQMapS map);
QELSDK_API MHChErrT mhchecklib_relate_MTAD(PMHChDNSClientS client, PMHChMTAPrS mta,
                                           PDNSObjInfoS domain, unsigned www_use,
                                           MHChMTADRltnT *to_check, MHChMTADRltnT *found,
                                           unsigned dns_resolve, PMHChDNSRltnQMapS map);
/* Gathers record-context data; 4 in caller-result mode. */
QELSDK_API MHChErrT mhchecklib_resolve_RRCtx(PMHChDNSClientS client, PDNSObjInfoS object,
                                             unsigned www_use, unsigned *to_check,
                                             unsigned dns_resolve, PMHChDNSRltnQMapS map);

/* The passes run by a relation mode (2 for a mode outside 0 .. 7). */
QELSDK_API MHChErrT mhchecklib_check_IPD_relations_by_mode(PMHChDNSClientS client, PDNSObjInfoS ip,
                                                           PDNSObjInfoS domain, unsigned www_use,
                                                           MHChIPDRltnT *to_check,
                                                           MHChIPDRltnT *found, int mode,
                                                           PMHChDNSRltnQMapS map);
QELSDK_API MHChErrT mhchecklib_check_DD_relations_by_mode(PMHChDNSClientS client, PDNSObjInfoS d1,
                                                          unsigned www_use1, PDNSObjInfoS d2,
                                                          unsigned www_use2, MHChDDRltnT *to_check,
                                                          MHChDDRltnT *found, int mode,
                                                          PMHChDNSRltnQMapS map);
QELSDK_API MHChErrT mhchecklib_check_MTAD_relations_by_mode(PMHChDNSClientS client,
                                                            PMHChMTAPrS mta, PDNSObjInfoS domain,
                                                            unsigned www_use,
                                                            MHChMTADRltnT *to_check,
                                                            MHChMTADRltnT *found, int mode,
                                                            PMHChDNSRltnQMapS map);
QELSDK_API MHChErrT mhchecklib_resolve_RRCtx_by_mode(PMHChDNSClientS client, PDNSObjInfoS object,
                                                     unsigned www_use, unsigned *to_check,
                                                     int mode, PMHChDNSRltnQMapS map);

/* Asks the queries the kinds of `mask` need (with a map: re-asks the
 * active items of those kinds). */
QELSDK_API MHChErrT mhchecklib_IPD_queries(PMHChDNSClientS client, PDNSObjInfoS ip,
                                           PDNSObjInfoS domain, unsigned www_use,
                                           MHChIPDRltnT mask, PMHChDNSRltnQMapS map);
QELSDK_API MHChErrT mhchecklib_DD_queries(PMHChDNSClientS client, PDNSObjInfoS d1,
                                          unsigned www_use1, PDNSObjInfoS d2, unsigned www_use2,
                                          MHChDDRltnT mask, PMHChDNSRltnQMapS map);
/* 1 while a query of the mask's kinds is still pending. */
QELSDK_API unsigned mhchecklib_IPD_is_mask_need_queries(PMHChDNSCtxS ctx, PDNSObjInfoS ip,
                                                        PDNSObjInfoS domain, unsigned www_use,
                                                        MHChIPDRltnT mask, PMHChDNSRltnQMapS map);
QELSDK_API unsigned mhchecklib_DD_is_mask_need_queries(PMHChDNSCtxS ctx, PDNSObjInfoS d1,
                                                       unsigned www_use1, PDNSObjInfoS d2,
                                                       unsigned www_use2, MHChDDRltnT mask,
                                                       PMHChDNSRltnQMapS map);
/* 1 when the SPF check of the pair passed (asks for it when unknown). */
QELSDK_API unsigned mhchecklib_is_passed_by_SPF(PMHChDNSClientS client, PDNSObjInfoS ip,
                                                PDNSObjInfoS domain);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_ENGINE_H */
