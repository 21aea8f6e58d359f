/*
 * mhchecklib_rltn: relation pairs of a DNS context and MTA-domain masks.
 *
 * For every ordered pair of DNS objects the context keeps at most one
 * relation pair (`MHCheckRelationPairStruct`) with the relation bits already
 * evaluated and those that hold. Results reach a pair from the relation
 * checks and from the caller (relation results it computed itself). An MTA
 * (connecting IP, HELO name, reverse-DNS name) and a domain are related
 * through five pairs: IP-domain, HELO-domain, rDNS-domain, IP-HELO and
 * rDNS-HELO; an MTA-domain mask is split into and composed from their masks.
 *
 * Thread safety: none; see mhchecklib_dns.h.
 */
#ifndef MHCHECKLIB_RLTN_H
#define MHCHECKLIB_RLTN_H

#include "mhchecklib_qdata.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MHCheckRelationPairStruct {
  PDNSObjInfoS object1; /* the pair is ordered */
  PDNSObjInfoS object2;
  MHChRltnS mask;
} MHCheckRelationPairStruct;
typedef MHCheckRelationPairStruct *PMHChRltnPairS;

/* Domain-domain bits that need no DNS data: the same object, the same
 * registrable part. */
#define MHCH_DDRLTN_THESAME 0x1u
#define MHCH_DDRLTN_D__D 0x10u
#define MHCH_DDRLTN_DRY 0x11u
/* The HELO bits of an MTA-domain mask. */
#define MHCH_MTADRLTN_HELO_BITS 0x80F00000u

/* The pair of the ordered objects, or NULL. */
QELSDK_API PMHChRltnPairS mhchecklib_rltn_pair_search(PMHChDNSCtxS ctx, PDNSObjInfoS object1,
                                                      PDNSObjInfoS object2);
/* The existing pair, else a new one with both masks 0; a pair of two domain
 * objects starts with the dry bits (0x11) checked and those that hold found.
 * NULL for NULL arguments or no memory (logged). */
QELSDK_API PMHChRltnPairS mhchecklib_rltn_pair_create(PMHChDNSCtxS ctx, PDNSObjInfoS object1,
                                                      PDNSObjInfoS object2);
/* The pair's masks (creating it); {0xFFFFFFFF, 0} for NULL arguments or
 * when it cannot be created: everything evaluated, nothing holding. */
QELSDK_API MHChRltnS mhchecklib_rltn_pair_mask(PMHChDNSCtxS ctx, PDNSObjInfoS object1,
                                               PDNSObjInfoS object2);
/* The domain-domain mask of the same facts seen from the other domain. */
QELSDK_API unsigned mhchecklib_reverse_DD_mask(unsigned dd_mask);

/* Splits an MTA-domain mask into its five pair masks; when any HELO bit is
 * set, IP_HELO = 0x1 and RDNS_HELO = 0x11 (what verifying the HELO needs). */
QELSDK_API MHChMTADRltnSplitMaskS mhchecklib_MTAD_mask_split(unsigned mtad_mask);
/* Writes the IP_D, HELO_D and RDNS_D parts of the split into the non-NULL
 * pointers; a mask of 0 writes nothing. */
QELSDK_API void mhchecklib_MTAD_mask_parse(unsigned mtad_mask, unsigned *IPD_mask,
                                           unsigned *HELOD_mask, unsigned *RDNSD_mask);
/* The MTA-domain relation of `mta` and `domain` composed from the five pair
 * masks (a pair with a missing object counts as {0xFFFFFFFF, 0}); the HELO
 * bits count only while the HELO is verified (checked bits also when its
 * verification failed). `details` (may be NULL) receives the five pair
 * masks. {0, 0} for NULL arguments. */
QELSDK_API MHChMTADRltnS mhchecklib_MTAD_rltn_mask(PMHChDNSCtxS ctx, PMHChMTAPrS mta,
                                                   PDNSObjInfoS domain,
                                                   PMHChMTADRltnSplitS details);

/* Caller-computed results. 1 for a NULL context or record; 2 when the
 * objects cannot be made from the texts; 5 when a pair cannot be made;
 * else 0. Each sets the context's update_rltn_q_fl. */
QELSDK_API MHChErrT mhchecklib_add_IPD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQRes_IPD *res);
/* Merges into (domain1, domain2) and, reversed, into (domain2, domain1). */
QELSDK_API MHChErrT mhchecklib_add_DD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQRes_DD *res);
QELSDK_API MHChErrT mhchecklib_add_MTAD_rltn_result_pr(PMHChDNSCtxS ctx,
                                                       const MHChQRes_MTAD *res);
/* Merges the five parts of `res` into the pairs of `mta` and `domain` that
 * have both objects (domain-domain parts in both directions). 1 for NULL,
 * 5 when a pair cannot be made, else 0. */
QELSDK_API MHChErrT mhchecklib_add_MTAD_rltn_result_info(PMHChDNSCtxS ctx, PMHChMTAPrS mta,
                                                         PDNSObjInfoS domain,
                                                         const MHChMTADRltnSplitS *res);

/* Current results. -2 for NULL arguments; -1 when the objects cannot be
 * made; else 0 with the masks (zeroed first). The data's `mask` is not
 * used. */
QELSDK_API int mhchecklib_get_IPD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQData_IPD *data,
                                                 PMHChIPDRltnS out);
QELSDK_API int mhchecklib_get_DD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQData_DD *data,
                                                PMHChDDRltnS out);
QELSDK_API int mhchecklib_get_MTAD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQData_MTAD *data,
                                                  PMHChMTADRltnS out,
                                                  PMHChMTADRltnSplitS details);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_RLTN_H */
