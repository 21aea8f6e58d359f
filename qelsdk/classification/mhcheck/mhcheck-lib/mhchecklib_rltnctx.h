/*
 * mhchecklib_rltnctx: relation contexts, what a caller holds to ask one DNS
 * relation question and get it answered across several calls.
 *
 * Calling order:
 *   1. mhchecklib_dns_rltn_create_context (own DNS context) or
 *      mhchecklib_dns_rltn_create_client_context (a DNS context the caller
 *      keeps, which must outlive the relation context);
 *   2. mhchecklib_dns_rltn_init_context with the request (type RRCtx, IPD,
 *      DD or MTAD, its public data and a relation mode);
 *   3. mhchecklib_dns_rltn_process; when it returns awaited queries, answer
 *      each (mhchecklib_dns_rltn_add_dns / _add_rrs /
 *      _add_spf_check_result) or give it up (_interrupt_awaited_query),
 *      release the query data (mhchecklib_release_query_data) and free()
 *      the array, and call process again;
 *   4. until mhchecklib_dns_rltn_is_done or process hands out nothing while
 *      the client waits for nothing;
 *   5. read the result; reset for the next question, or release.
 *
 * A call of process with no news since the last one returns at once and
 * leaves the caller's outputs as they were.
 *
 * A multi-relation context holds several relation contexts over one DNS
 * context, so that answers fed once serve them all.
 *
 * Results are MHChErrT codes unless stated. Thread safety: none; contexts
 * sharing a DNS context are used from one thread.
 */
#ifndef MHCHECKLIB_RLTNCTX_H
#define MHCHECKLIB_RLTNCTX_H

#include "mhchecklib_engine.h"
#include "mhchecklib_rr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MHCheckDNSRelationStruct {
  PMHChDNSCtxS dns_ctx;
  MHCheckDNSClientStruct dns_client; /* subscribed to dns_ctx */
  unsigned local_dns_ctx;            /* 1 when dns_ctx is owned */
  int qType;                         /* MHChQT: RRCtx, IPD, DD, MTAD; 0 none */
  unsigned qMask;                    /* requested kinds */
  int qMode;                         /* MHChRltnModeT; -1 none */
  PDNSObjInfoS object1;
  PDNSObjInfoS object2;
  MHChMTAPrS mta;
  MHChDNSRltnQMapS qmap;
  MHChRltnS res;               /* accumulated over the process calls */
  MHChMTADRltnSplitS split_res; /* accumulated MTA details */
  unsigned q_stat;             /* queries asked on this context's behalf */
} MHCheckDNSRelationStruct;
typedef MHCheckDNSRelationStruct *PMHChDNSRltnS;

typedef struct MHCheckMultiDNSRelationStruct {
  PMHChDNSCtxS dns_ctx;
  unsigned local_dns_ctx;
  PMHChDNSRltnS *rltns;       /* owned */
  PMHChDNSClientS *dns_clients; /* their clients, index for index */
  unsigned rltns_num;
  unsigned rltns_num_max;
} MHCheckMultiDNSRelationStruct;
typedef MHCheckMultiDNSRelationStruct *PMHChMDNSRltnS;

/* Client callbacks of a relation context (ctx_ext is the context). */
QELSDK_API void mhchecklib_dns_rltn_dns_query_asked(void *rltn_ctx, PMHChQPrS query);
QELSDK_API void mhchecklib_dns_rltn_dns_query_done(void *rltn_ctx, PMHChQPrS query);

/* 1 for NULL, 5 when memory runs out, 3 when a DNS context has no free
 * client slot; on failure *out is NULL. */
QELSDK_API MHChErrT mhchecklib_dns_rltn_create_context(PMHChDNSRltnS *out);
QELSDK_API MHChErrT mhchecklib_dns_rltn_create_client_context(PMHChDNSRltnS *out,
                                                              PMHChDNSCtxS dns_ctx);
/* 2 for a mode outside 0 .. 7, a type outside 7 .. 10 or data that names
 * no usable objects. */
QELSDK_API MHChErrT mhchecklib_dns_rltn_init_context(PMHChDNSRltnS ctx, int qT, const void *qData,
                                                     int mode);
/* One step; every output may be NULL. Queries handed out are the
 * caller's (see the calling order). */
QELSDK_API MHChErrT mhchecklib_dns_rltn_process(PMHChDNSRltnS ctx, MHChRltnS *res,
                                                PMHChMTADRltnSplitS split_res, PMHChQS *queries,
                                                unsigned *q_num);
/* Copies the accumulated result; for RRCtx also the record-context result
 * (free it with mhchecklib_RRCtx_data_free). */
QELSDK_API MHChErrT mhchecklib_dns_rltn_res(PMHChDNSRltnS ctx, MHChRltnS *res,
                                            PMHChMTADRltnSplitS split_res,
                                            PMHChQResData_RRCtx rrctx_res);
QELSDK_API unsigned mhchecklib_dns_rltn_is_done(PMHChDNSRltnS ctx);
QELSDK_API unsigned mhchecklib_dns_rltn_q_stat(PMHChDNSRltnS ctx);
QELSDK_API PMHChDNSClientS mhchecklib_dns_rltn_get_dns_client(PMHChDNSRltnS ctx);
QELSDK_API unsigned mhchecklib_dns_rltn_is_wait_for_dns_data(PMHChDNSRltnS ctx);
QELSDK_API unsigned mhchecklib_dns_rltn_get_no_dns_info_mode(PMHChDNSRltnS ctx);
QELSDK_API void mhchecklib_dns_rltn_set_no_dns_info_mode(PMHChDNSRltnS ctx, unsigned on);
/* Answers (see mhchecklib_add_dns_pr): `rr` NULL answers with no record. */
QELSDK_API MHChErrT mhchecklib_dns_rltn_add_dns(PMHChDNSRltnS ctx, const char *object,
                                                const char *rr, DNSRRT rrT);
QELSDK_API MHChErrT mhchecklib_dns_rltn_add_rrs(PMHChDNSRltnS ctx, const char *object,
                                                const char *const rrs[], unsigned rrs_num,
                                                DNSRRT rrT);
QELSDK_API MHChErrT mhchecklib_dns_rltn_add_spf_check_result(PMHChDNSRltnS ctx,
                                                             const char *domain, const char *IP,
                                                             MHChSPFResT res);
QELSDK_API MHChErrT mhchecklib_dns_rltn_get_awaited_queries(PMHChDNSRltnS ctx, PMHChQS *queries,
                                                            unsigned *q_num);
QELSDK_API MHChErrT mhchecklib_dns_rltn_interrupt_awaited_query(PMHChDNSRltnS ctx, int qT,
                                                                const void *qData);
QELSDK_API MHChErrT mhchecklib_dns_rltn_interrupt_all_awaited_queries(PMHChDNSRltnS ctx);
/* Back to the created state; an owned DNS context forgets its answers. */
QELSDK_API MHChErrT mhchecklib_dns_rltn_reset_context(PMHChDNSRltnS ctx);
QELSDK_API MHChErrT mhchecklib_dns_rltn_release_context(PMHChDNSRltnS ctx);

/* One-shot checks without query map; they leave the context's request
 * and result untouched. */
QELSDK_API MHChErrT mhchecklib_dns_rltn_IPD(PMHChDNSRltnS ctx, const char *IP, const char *domain,
                                            MHChIPDRltnT mask, MHChRltnS *res, int mode,
                                            PMHChQS *queries, unsigned *q_num);
QELSDK_API MHChErrT mhchecklib_dns_rltn_DD(PMHChDNSRltnS ctx, const char *domain1,
                                           const char *domain2, MHChDDRltnT mask, MHChRltnS *res,
                                           int mode, PMHChQS *queries, unsigned *q_num);
QELSDK_API MHChErrT mhchecklib_dns_rltn_MTAD(PMHChDNSRltnS ctx, const char *frIP,
                                             const char *frHELO, const char *frRDNS,
                                             const char *domain, MHChMTADRltnT mask,
                                             MHChRltnS *res, PMHChMTADRltnSplitS split_res,
                                             int mode, PMHChQS *queries, unsigned *q_num);

/* Multi-relation context; an index of -1 means all where stated. */
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_create_context(PMHChMDNSRltnS *out,
                                                             unsigned rltn_num_max);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_create_client_context(PMHChMDNSRltnS *out,
                                                                    PMHChDNSCtxS dns_ctx);
/* The new relation's index, or -1. */
QELSDK_API int mhchecklib_multi_dns_rltn_add_context(PMHChMDNSRltnS ctx, int qT, const void *qData,
                                                     int mode);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_process(PMHChMDNSRltnS ctx, int index,
                                                      MHChRltnS *res,
                                                      PMHChMTADRltnSplitS split_res,
                                                      PMHChQS *queries, unsigned *q_num);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_res(PMHChMDNSRltnS ctx, int index, MHChRltnS *res,
                                                  PMHChMTADRltnSplitS split_res,
                                                  PMHChQResData_RRCtx rrctx_res);
QELSDK_API unsigned mhchecklib_multi_dns_rltn_is_done(PMHChMDNSRltnS ctx, int index);
QELSDK_API unsigned mhchecklib_multi_dns_rltn_q_stat(PMHChMDNSRltnS ctx, int index);
QELSDK_API unsigned mhchecklib_multi_dns_rltn_ctx_num(PMHChMDNSRltnS ctx);
QELSDK_API PMHChDNSClientS mhchecklib_multi_dns_rltn_get_dns_client(PMHChMDNSRltnS ctx, int index);
QELSDK_API unsigned mhchecklib_multi_dns_rltn_is_wait_for_dns_data(PMHChMDNSRltnS ctx, int index);
QELSDK_API unsigned mhchecklib_multi_dns_rltn_get_no_dns_info_mode(PMHChMDNSRltnS ctx, int index);
QELSDK_API void mhchecklib_multi_dns_rltn_set_no_dns_info_mode(PMHChMDNSRltnS ctx, int index,
                                                               unsigned on);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_add_dns(PMHChMDNSRltnS ctx, const char *object,
                                                      const char *rr, DNSRRT rrT);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_add_rrs(PMHChMDNSRltnS ctx, const char *object,
                                                      const char *const rrs[], unsigned rrs_num,
                                                      DNSRRT rrT);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_add_spf_check_result(PMHChMDNSRltnS ctx,
                                                                   const char *domain,
                                                                   const char *IP,
                                                                   MHChSPFResT res);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_get_awaited_queries(PMHChMDNSRltnS ctx, int index,
                                                                  PMHChQS *queries,
                                                                  unsigned *q_num);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_interrupt_awaited_query(PMHChMDNSRltnS ctx, int qT,
                                                                      const void *qData);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_interrupt_all_awaited_queries(PMHChMDNSRltnS ctx,
                                                                            int index);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_reset_context(PMHChMDNSRltnS ctx);
QELSDK_API MHChErrT mhchecklib_multi_dns_rltn_release_context(PMHChMDNSRltnS ctx);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_RLTNCTX_H */
