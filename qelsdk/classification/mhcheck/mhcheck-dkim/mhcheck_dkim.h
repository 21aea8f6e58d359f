/*
 * mhcheck_dkim: the header check's DKIM step (prefix mhchdkim_).
 *
 * It buffers the raw message, runs the DKIM library over it to list the
 * signatures and learn which public keys are needed, hands each key's DNS
 * name ("<selector>._domainkey.<domain>") to the caller as a TXT question,
 * and verifies the message with the keys answered. Like every part of the
 * header check it never touches the network: each call of
 * mhchdkim_check_dkim does what it can with the data it has and hands out
 * the questions it still needs.
 *
 * The DKIM library context given must have no DNS service (as
 * dkim_lib_init leaves it): verification then stops with DKIM_RESOLV_ERROR
 * where it would look a key up, which is how this check learns that keys
 * are needed. A message whose signatures need several keys asks for every
 * key; the message verifies when any signature verifies with its key.
 *
 * Calling order: create -> mhchdkim_msg_chunk_process (the whole message)
 * -> mhchdkim_check_dkim with the wanted level -> while it hands out
 * questions: answer them (mhchdkim_add_dns) or give them up, and call again
 * -> mhchdkim_get_result / accessors -> mhchdkim_release_result ->
 * mhchdkim_reset_context for the next message, or mhchdkim_release_context.
 *
 * Results are MHChErrT codes (mhchecklib_types.h) unless stated. An error
 * of a step is sticky until the next reset.
 *
 * Thread safety: none; a context is used by one thread at a time. Contexts
 * sharing a DNS context are used from one thread.
 */
#ifndef MHCHECK_DKIM_H
#define MHCHECK_DKIM_H

#include "../../../dkim/dkim.h"
#include "../mhcheck-lib/mhchecklib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MHCheckDKIMStruct MHCheckDKIMStruct;
typedef MHCheckDKIMStruct *PMHChDKIMS;

typedef enum MHCheckDKIMLevelType {
  MHChDKIMLevel_NoChecks = 0,
  MHChDKIMLevel_SignsGet = 1,   /* list the signatures and the keys needed */
  MHChDKIMLevel_SignsVerify = 2 /* and verify with the keys answered */
} MHCheckDKIMLevelType;
typedef MHCheckDKIMLevelType MHChDKIMLevelT;

typedef enum MHCheckDKIMResultMaskType {
  MHChDKIMResMask_Empty = 0,
  MHChDKIMResMask_Error = 1
} MHCheckDKIMResultMaskType;

/* The public form of one signature. */
typedef struct MHCheckDKIMSignStruct {
  int level;                   /* always -1 */
  PMHChDomainS domain;         /* into the context; NULL without a usable domain */
  const unsigned char *selector; /* borrowed from the DKIM handle */
  const char *publicKey;       /* always NULL */
  DKIM_SIGERROR sig_error;
} MHCheckDKIMSignStruct;
typedef MHCheckDKIMSignStruct *PMHChDKIMSignS;

typedef struct MHCheckDKIMResultStruct {
  int res_mask;
  MHCheckDKIMSignStruct *dkim_signs; /* allocated; mhchdkim_release_result */
  unsigned dkim_signs_num;
  int msg_len;
  const char *dkim_q_domain; /* the first key name asked; NULL when none */
  const char *publicKey;     /* the first key record answered, or NULL */
  DKIM_ERR dkim_vrf_res;
  unsigned q_stat;
} MHCheckDKIMResultStruct;
typedef MHCheckDKIMResultStruct MHChDKIMResS;
typedef MHCheckDKIMResultStruct *PMHChDKIMResS;

QELSDK_API unsigned mhchdkim_version(void); /* 0x01040000 */
QELSDK_API unsigned mhchdkim_rev(void);

/* A context with its own DNS context (1 for NULL arguments, 5 when memory
 * runs out; *out is NULL on failure). `lib` is borrowed. */
QELSDK_API MHChErrT mhchdkim_create_context(PMHChDKIMS *out, DKIM_LIB *lib);
/* The same over a DNS context the caller keeps (it must outlive this
 * context); 3 when it has no free client slot. */
QELSDK_API MHChErrT mhchdkim_create_client_context(PMHChDKIMS *out, PMHChDNSCtxS dns_ctx,
                                                   DKIM_LIB *lib);
/* Prepares for the next message; 1 for NULL, 3 when the DKIM handle cannot
 * be freed. */
QELSDK_API MHChErrT mhchdkim_reset_context(PMHChDKIMS ctx);
QELSDK_API MHChErrT mhchdkim_release_context(PMHChDKIMS ctx);

/* Appends raw message text (LF line ends are stored as CR LF). 1 for a
 * NULL context or chunk or a length of 0 or less; 2 once the signature
 * step has run; 5 when memory runs out. */
QELSDK_API MHChErrT mhchdkim_msg_chunk_process(PMHChDKIMS ctx, const char *chunk, int len);
/* Runs the steps of `level` not yet done. When the check still waits for
 * keys and both outputs are given, hands out its open questions (see
 * mhchecklib_get_awaited_queries_pr for their ownership). 1 for NULL; 2
 * after an earlier error or without DNS client; else a step's error. */
QELSDK_API MHChErrT mhchdkim_check_dkim(PMHChDKIMS ctx, MHChDKIMLevelT level, PMHChQS *queries,
                                        unsigned *q_num);
/* Fills `res` (zeroed first); 1 for NULL arguments, 5 when the signature
 * records cannot be allocated. */
QELSDK_API MHChErrT mhchdkim_get_result(PMHChDKIMS ctx, PMHChDKIMResS res);
QELSDK_API MHChErrT mhchdkim_release_result(PMHChDKIMResS res);

QELSDK_API PMHChDNSClientS mhchdkim_get_dns_client(PMHChDKIMS ctx);
QELSDK_API int mhchdkim_res_mask(PMHChDKIMS ctx);
QELSDK_API int mhchdkim_msg_len(PMHChDKIMS ctx);
/* The buffered message (CR LF line ends) and its length; NULL for NULL. */
QELSDK_API const char *mhchdkim_msg_buffer(PMHChDKIMS ctx, int *len);
QELSDK_API const char *mhchdkim_q_domain(PMHChDKIMS ctx);
QELSDK_API const char *mhchdkim_publicKey(PMHChDKIMS ctx);
/* DKIM_NOSIG for NULL. */
QELSDK_API DKIM_ERR mhchdkim_vrf_res(PMHChDKIMS ctx);
QELSDK_API unsigned mhchdkim_q_stat(PMHChDKIMS ctx);
QELSDK_API unsigned mhchdkim_signs_num(PMHChDKIMS ctx);
/* Public index i is the signature at position count - 1 - i of the
 * library's list (the last first); NULL when out of range. */
QELSDK_API PMHChDKIMSignS mhchdkim_sign_info(PMHChDKIMS ctx, unsigned index,
                                             PMHChDKIMSignS res);
QELSDK_API unsigned mhchdkim_sign_is_verified(PMHChDKIMS ctx, unsigned index);
QELSDK_API PMHChDomainS mhchdkim_sign_domain(PMHChDKIMS ctx, unsigned index);

/* Answers one key question: `data` one TXT record text, NULL for an
 * answer without records (see mhchecklib_add_dns_pr). */
QELSDK_API MHChErrT mhchdkim_add_dns(PMHChDKIMS ctx, const char *object, const char *data,
                                     DNSRRT rrT);
QELSDK_API MHChErrT mhchdkim_add_rrs(PMHChDKIMS ctx, const char *object, const char *const rrs[],
                                     unsigned rrs_num, DNSRRT rrT);
QELSDK_API MHChErrT mhchdkim_get_awaited_queries(PMHChDKIMS ctx, PMHChQS *queries,
                                                 unsigned *q_num);
QELSDK_API MHChErrT mhchdkim_interrupt_awaited_query(PMHChDKIMS ctx, MHChQT qT,
                                                     const void *qData);
QELSDK_API MHChErrT mhchdkim_interrupt_all_awaited_queries(PMHChDKIMS ctx);
QELSDK_API unsigned mhchdkim_is_wait_for_dns_data(PMHChDKIMS ctx);
QELSDK_API unsigned mhchdkim_get_no_dns_info_mode(PMHChDKIMS ctx);
QELSDK_API void mhchdkim_set_no_dns_info_mode(PMHChDKIMS ctx, unsigned on);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECK_DKIM_H */
