/*
 * mhcheck_sauth: the sender-authentication check (prefix mhchsauth_).
 *
 * Decides whether the originator of a message is authenticated, either by
 * a DKIM signature of a domain the caller trusts or by DNS relations
 * between the originator's addresses and the sending MTA, taking
 * forwarders into account. It combines a header-chain checker context, a
 * header DKIM check context and a DNS client of its own over one DNS
 * context, and asks the caller through two callbacks which address to
 * check and how far to trust forwarders and signing domains.
 *
 * It never touches the network. Calling order per message: feed the
 * scanner's tokens (mhchsauth_check_token) and the raw message
 * (mhchsauth_msg_chunk_process); call mhchsauth_check_message; while it
 * returns questions, answer each record question with mhchsauth_add_dns
 * (once per record, NULL for none), each SPF question with
 * mhchsauth_add_spf_check_result, or give it up; release the question
 * records (mhchecklib_release_query_data, then free()) and call again.
 * When no question comes back the run has ended: read mhchsauth_res_mask
 * or mhchsauth_get_result. Reset before the next message.
 *
 * Results are MHChErrT codes unless stated. After a failed step every call
 * of mhchsauth_check_message returns 2 until a reset.
 *
 * Thread safety: none; a context is used by one thread at a time and its
 * callbacks run inside mhchsauth_check_message.
 */
#ifndef MHCHECK_SAUTH_H
#define MHCHECK_SAUTH_H

#include "../mhcheck-dkim/mhcheck_dkim.h"
#include "../mhcheck-lib/mhchecklib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MHCheckSenderAuthenticationStruct MHCheckSenderAuthenticationStruct;
typedef MHCheckSenderAuthenticationStruct *PMHChSAuthS;

typedef enum MHCheckSenderAuthenticationCheckType {
  MHChSAuthCheck_NoChecks = 0,
  MHChSAuthCheck_DNS = 1,
  MHChSAuthCheck_DKIM = 2
} MHCheckSenderAuthenticationCheckType;

typedef enum MHCheckSenderAuthenticationTrustinessType {
  MHChSAuthTrust_Not = 0,
  MHChSAuthTrust_Yes = 1,
  MHChSAuthTrust_DMARC = 2
} MHCheckSenderAuthenticationTrustinessType;

typedef enum MHCheckSenderAuthenticationResultMaskType {
  MHChSAuthResMask_Empty = 0,
  MHChSAuthResMask_Error = 1,
  MHChSAuthResMask_Done = 2,
  MHChSAuthResMask_AuthOk = 16,
  MHChSAuthResMask_AuthSkip = 32,
  MHChSAuthResMask_DKIM = 256,
  MHChSAuthResMask_MultiDKIM = 512,
  MHChSAuthResMask_Fwd = 4096,
  MHChSAuthResMask_DKIM_Pass = 65536,
  MHChSAuthResMask_DNS_SEN = 131072,
  MHChSAuthResMask_DNS_RPA = 262144,
  MHChSAuthResMask_DNS_Local = 524288,
  MHChSAuthResMask_DNS_Pass = 1048576
} MHCheckSenderAuthenticationResultMaskType;

typedef enum MHCheckSenderAuthenticationProgressType {
  MHChSAuthProgress_Unknown = -1,
  MHChSAuthProgress_MsgBuffering = 0,
  MHChSAuthProgress_PrepareCtxs = 1,
  MHChSAuthProgress_SetFlags = 2,
  MHChSAuthProgress_CheckFrom = 3,
  MHChSAuthProgress_CheckSIP = 4,
  MHChSAuthProgress_PrepareSides = 5,
  MHChSAuthProgress_PrepareTask = 6,
  MHChSAuthProgress_CompleteTask = 7,
  MHChSAuthProgress_A_DryVerify = 8,
  MHChSAuthProgress_CheckDKIM = 9,
  MHChSAuthProgress_B_FirstDKIM = 10,
  MHChSAuthProgress_C_DNSVerifyFwd = 11,
  MHChSAuthProgress_D_DNSVerify_MFR = 12,
  MHChSAuthProgress_E_DNSVerify_SEN = 13,
  MHChSAuthProgress_F_DNSVerify_RPA = 14,
  MHChSAuthProgress_G_Finish = 15,
  MHChSAuthProgress_SAuth = 16,
  MHChSAuthProgress_Done = 17,
  MHChSAuthProgress_DNS_From = 18,
  MHChSAuthProgress_DNS_Sender = 19,
  MHChSAuthProgress_DNS_RPa = 20,
  MHChSAuthProgress_DNS_Done = 21,
  MHChSAuthProgress_DKIM_Check = 22,
  MHChSAuthProgress_DKIM_Done = 23,
  MHChSAuthProgress_Num = 24
} MHCheckSenderAuthenticationProgressType;
typedef int MHChSAuthProgressT;

/* What to authenticate and how far to trust; filled by the caller's fill
 * callback. Arrays are owned by the task; address and domain records
 * belong to the checker contexts. */
typedef struct MHCheckSenderAuthenticationTaskStruct {
  PMHChEmailS from;
  PMHChEmailS sender;
  PMHChEmailS rpa;
  PMHChEmailS *fwds; /* first address of each forwarder side */
  unsigned fwds_num;
  PMHChDomainS *dkim_domains;
  PMHChEmailS *dkim_signers;
  unsigned dkims_num;
  unsigned check_mask; /* MHChSAuthCheck_* bits */
  int sender_tr_as_agent;
  int rpa_tr_as_agent;
  int *fwds_tr;        /* 1 = trusted forwarder */
  int *dkim_domains_tr; /* non-zero = trusted signing domain */
  int from_score;
  int sender_score;
  int rpa_score;
  int *fwds_score;
} MHCheckSenderAuthenticationTaskStruct;
typedef MHCheckSenderAuthenticationTaskStruct MHChSAuthTaskS;
typedef MHCheckSenderAuthenticationTaskStruct *PMHChSAuthTaskS;

/* Non-zero: the From address is to be authenticated. */
typedef unsigned (*MHChSAuth_Check_From_Callback)(PMHChSAuthS ctx, void *ctx_ext,
                                                  PMHChEmailS from);
/* Fills the task's check mask and trust values. */
typedef MHChErrT (*MHChSAuth_Fill_Task_Callback)(PMHChSAuthS ctx, void *ctx_ext,
                                                 PMHChSAuthTaskS task);

typedef struct MHCheckSenderAuthenticationTaskObjectStruct {
  void *ctx_ext;
  MHChSAuth_Check_From_Callback check_from_callback;
  MHChSAuth_Fill_Task_Callback fill_task_callback;
} MHCheckSenderAuthenticationTaskObjectStruct;
typedef MHCheckSenderAuthenticationTaskObjectStruct *PMHChSAuthTaskObjS;

typedef struct MHCheckSenderAuthenticationResultStruct {
  unsigned res_mask;
  MHChResS mhch_res;
  MHChDKIMResS dkim_res;
  unsigned q_stat;
} MHCheckSenderAuthenticationResultStruct;
typedef MHCheckSenderAuthenticationResultStruct *PMHChSAuthResS;

QELSDK_API unsigned mhchsauth_version(void); /* 0x01010000 */
QELSDK_API unsigned mhchsauth_rev(void);

/* `task_obj` is borrowed and must outlive the context; `lib` likewise.
 * 1 for NULL arguments, 2 when a callback is missing, 5 for memory; on
 * failure *out is NULL. */
QELSDK_API MHChErrT mhchsauth_create_context(PMHChSAuthS *out, PMHChSAuthTaskObjS task_obj,
                                             DKIM_LIB *lib);
/* Over a caller's DNS context with three free client slots. */
QELSDK_API MHChErrT mhchsauth_create_client_context(PMHChSAuthS *out, PMHChSAuthTaskObjS task_obj,
                                                    DKIM_LIB *lib, PMHChDNSCtxS dns_ctx);
QELSDK_API MHChErrT mhchsauth_reset_context(PMHChSAuthS ctx);
QELSDK_API void mhchsauth_release_context(PMHChSAuthS ctx);

QELSDK_API MHChErrT mhchsauth_check_token(PMHChSAuthS ctx, int tokenTyp, const char *tokenVal,
                                          int tokenLen);
QELSDK_API MHChErrT mhchsauth_msg_chunk_process(PMHChSAuthS ctx, const char *chunk, int len);
QELSDK_API unsigned mhchsauth_is_stack_complete(PMHChSAuthS ctx);
QELSDK_API MHChErrT mhchsauth_check_message(PMHChSAuthS ctx, PMHChQS *queries, unsigned *q_num);
QELSDK_API MHChErrT mhchsauth_get_result(PMHChSAuthS ctx, PMHChSAuthResS res);
QELSDK_API MHChErrT mhchsauth_release_result(PMHChSAuthResS res);

QELSDK_API MHChErrT mhchsauth_get_awaited_queries(PMHChSAuthS ctx, PMHChQS *queries,
                                                  unsigned *q_num);
QELSDK_API unsigned mhchsauth_is_wait_for_dns_data(PMHChSAuthS ctx);
QELSDK_API MHChErrT mhchsauth_add_dns(PMHChSAuthS ctx, const char *object, const char *data,
                                      DNSRRT rrT);
QELSDK_API MHChErrT mhchsauth_add_spf_check_result(PMHChSAuthS ctx, const char *domain,
                                                   const char *IP, MHChSPFResT res);
QELSDK_API int mhchsauth_get_spf_check_result(PMHChSAuthS ctx, const char *domain, const char *IP,
                                              MHChSPFResT *res);
QELSDK_API int mhchsauth_get_dns(PMHChSAuthS ctx, const char *object, DNSRRT rrT,
                                 PMHCheckArrayS *rrs);
/* Copies record `index` of a list from mhchsauth_get_dns as text (IPs in
 * forward order): 0; -1 for NULL arguments; 1 without record there; 2
 * when `dst` is too small; -2 when an IP cannot be turned back. */
QELSDK_API int mhchsauth_RR_value(PMHCheckArrayS rrs, unsigned index, char *dst, unsigned size);
QELSDK_API int mhchsauth_resolve(PMHChSAuthS ctx, int qT, const void *qData);
QELSDK_API MHChErrT mhchsauth_interrupt_awaited_query(PMHChSAuthS ctx, int qT, const void *qData);
QELSDK_API MHChErrT mhchsauth_interrupt_all_awaited_queries(PMHChSAuthS ctx);
QELSDK_API unsigned mhchsauth_get_no_dns_info_mode(PMHChSAuthS ctx);
QELSDK_API void mhchsauth_set_no_dns_info_mode(PMHChSAuthS ctx, unsigned on);

QELSDK_API PMHChDNSClientS mhchsauth_get_dns_client(PMHChSAuthS ctx);
QELSDK_API unsigned mhchsauth_res_mask(PMHChSAuthS ctx);
QELSDK_API PMHChSAuthTaskS mhchsauth_task(PMHChSAuthS ctx);
/* The header-chain checker context. */
QELSDK_API PMHCheckS mhchsauth_dns_ctx(PMHChSAuthS ctx);
QELSDK_API PMHChDKIMS mhchsauth_dkim_ctx(PMHChSAuthS ctx);
QELSDK_API unsigned mhchsauth_q_stat(PMHChSAuthS ctx);
QELSDK_API unsigned mhchsauth_dns_pairs_num(PMHChSAuthS ctx);

/* Task and done-check routines. */
QELSDK_API MHChErrT mhchsauth_init_task(PMHChSAuthTaskS task);
QELSDK_API MHChErrT mhchsauth_reset_task(PMHChSAuthTaskS task);
QELSDK_API MHChErrT mhchsauth_release_task(PMHChSAuthTaskS task);
QELSDK_API unsigned mhchsauth_is_check_done(PMHChSAuthS ctx, void *obj1, int attr1, void *obj2,
                                            int attr2);
QELSDK_API MHChErrT mhchsauth_add_done_check(PMHChSAuthS ctx, void *obj1, int attr1, void *obj2,
                                             int attr2);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECK_SAUTH_H */
