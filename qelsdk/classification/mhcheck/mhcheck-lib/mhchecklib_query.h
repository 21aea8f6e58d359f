/*
 * mhchecklib_query: the stored DNS questions of a DNS context, the clients
 * that ask them, and the hand-off of open questions to the caller.
 *
 * The checker never waits for DNS. A check that needs data records a query
 * through its client and returns; the caller takes the open questions
 * (mhchecklib_get_awaited_queries_pr), resolves them, feeds the answers back
 * (mhchecklib_add_dns_pr, mhchecklib_add_spf_check_result_pr) or gives them
 * up (mhchecklib_interrupt_awaited_query_pr), and runs the check again.
 *
 * A query moves only forward: NotWaited (known, nobody waits) -> Waited
 * (some request waits; in the awaited table) -> Asked (handed out) -> Done
 * (answered, given up or complete). Chained record queries (A_PTR, PTR_A,
 * A_MX, ...) follow answers through up to three further lookups and are
 * Done when every link is. Relation queries (IPD, DD, MTAD) are Done when
 * the relation pairs hold enough checked bits.
 *
 * Answers are accepted only for questions the context asked: an answer for
 * an unknown question, one of another record type, or with a text that is
 * no valid name or address is refused with MHCheckErr_InvParam and stores
 * nothing. Each answer can add only finitely many queries (chains stop
 * after three lookups), so no sequence of answers makes a check ask
 * without end.
 *
 * Thread safety: none; a DNS context, its clients and its queries are used
 * by one thread at a time. Client callbacks run inside the call that
 * changes a query's state and must not release the context.
 */
#ifndef MHCHECKLIB_QUERY_H
#define MHCHECKLIB_QUERY_H

#include "mhchecklib_qdata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One open question handed to the caller. */
typedef struct MHCheckQueryStruct {
  int qType;             /* MHChQT: A .. TXT, SPF, IPD, DD or MTAD */
  unsigned asked_before; /* 1 when an earlier hand-off gave it already */
  void *qData;           /* the public data record of qType; the caller's */
} MHCheckQueryStruct;
typedef MHCheckQueryStruct MHChQS;
typedef MHCheckQueryStruct *PMHChQS;

/* ------------------------------------------------------------------------ */
/* Clients                                                                   */
/* ------------------------------------------------------------------------ */

/* Clears no_dns_info_mode. */
QELSDK_API void mhchecklib_dns_client_release(PMHChDNSClientS client);
QELSDK_API void mhchecklib_dns_client_set_no_dns_info_mode(PMHChDNSClientS client, unsigned on);
QELSDK_API unsigned mhchecklib_dns_client_get_no_dns_info_mode(PMHChDNSClientS client);
QELSDK_API void mhchecklib_dns_client_set_ext_rltn(PMHChDNSClientS client, unsigned on);
QELSDK_API unsigned mhchecklib_dns_client_get_ext_rltn(PMHChDNSClientS client);
/* Queries the client awaits; 0 for NULL or an unsubscribed client. */
QELSDK_API unsigned mhchecklib_dns_client_num_awaited_queries(PMHChDNSClientS client);
/* Entries of the context's awaited table (0 for NULL). */
QELSDK_API unsigned mhchecklib_query_num_awaited(PMHChDNSCtxS ctx);

/* ------------------------------------------------------------------------ */
/* Stored queries                                                            */
/* ------------------------------------------------------------------------ */

/* The stored query equal to `key` (a query record with state Unknown):
 * record kinds through the object's query slot, the others through the
 * query table. NULL when there is none. */
QELSDK_API PMHChQPrS mhchecklib_query_search(PMHChDNSCtxS ctx, PMHChQPrS key);
/* The stored query of `key`, created (NotWaited, updated once) when there
 * is none; NULL when the key's kind or objects make no query or memory
 * runs out. */
QELSDK_API PMHChQPrS mhchecklib_query_create(PMHChDNSCtxS ctx, PMHChQPrS key);
/* Moves a stored query forward to Waited, Asked or Done (any other move is
 * ignored), with the effects on the awaited table, counts and callbacks. */
QELSDK_API void mhchecklib_query_set_state(PMHChDNSCtxS ctx, PMHChQPrS query, MHChQStT state);
/* 1 when the stored query (the given one, or the one found for a key)
 * exists and is Done; it is written to `*stored` when given. */
QELSDK_API unsigned mhchecklib_query_is_done(PMHChDNSCtxS ctx, PMHChQPrS query, PMHChQPrS *stored);
/* 1 while the query is not Done; a key without stored query is created
 * first. 0 for NULL or when it cannot be created. */
QELSDK_API unsigned mhchecklib_query_is_needed(PMHChDNSCtxS ctx, PMHChQPrS query);
/* 1 when the data the query stands for is complete. */
QELSDK_API unsigned mhchecklib_query_have_data(PMHChDNSCtxS ctx, PMHChQPrS query);
/* Moves dependent chained and relation queries on; 1 for NULL, else 0. */
QELSDK_API MHChErrT mhchecklib_query_update_all(PMHChDNSCtxS ctx);

/* ------------------------------------------------------------------------ */
/* Requests                                                                  */
/* ------------------------------------------------------------------------ */

/* Finds or creates the query of `key`, makes it Waited and makes the
 * client subscribe to and await it. Unaccepted relation types are logged
 * and ignored. 1 for NULL arguments, 2 for a client without context, else
 * 0. */
QELSDK_API MHChErrT mhchecklib_dns_client_resolve(PMHChDNSClientS client, PMHChQPrS key);
/* Finds or creates the query of `key` and subscribes the client to it
 * without changing its state. NULL when there is none. */
QELSDK_API PMHChQPrS mhchecklib_dns_client_subscribe_query(PMHChDNSClientS client, PMHChQPrS key);
/* As mhchecklib_dns_client_resolve from public query data (types 1 .. 6
 * and 8 .. 10): 1 when the query is already Done, 0 when the caller must
 * wait, -1 on any error. */
QELSDK_API int mhchecklib_dns_client_resolve_pr(PMHChDNSClientS client, MHChQT qT,
                                                const void *qData);

/* ------------------------------------------------------------------------ */
/* Hand-off and answers                                                      */
/* ------------------------------------------------------------------------ */

/* Hands out the open questions that any of the listed clients awaits, as a
 * malloc'ed array of `*q_num` records (NULL and 0 when none). Release each
 * record's data with mhchecklib_release_query_data, then free() the array.
 * 1 for NULL arguments; 2 when a client is not subscribed to `ctx`; 5 when
 * the array cannot be allocated; else 0. */
QELSDK_API MHChErrT mhchecklib_get_awaited_queries_pr(PMHChDNSCtxS ctx, PMHChDNSClientS clients[],
                                                      unsigned clients_num, PMHChQS *queries,
                                                      unsigned *q_num);
/* Frees the qData of the first q_num records and sets them to NULL. */
QELSDK_API void mhchecklib_release_query_data(PMHChQS queries, unsigned q_num);

/* Answers the record question (`object`, `rrT`): `rrs_num` record texts (A:
 * forward IPs; PTR, MX, NS: names; TXT: texts), none for a name without
 * records. PTR questions name the forward IP text. 1 for a NULL context or
 * object; 2 (nothing stored) when rrs is NULL with rrs_num > 0, the type is
 * not 1 .. 5, the object or a record text is invalid, or the question was
 * never asked; else 0 and the question is Done. */
QELSDK_API MHChErrT mhchecklib_add_dns_pr(PMHChDNSCtxS ctx, const char *object,
                                          const char *const rrs[], unsigned rrs_num, DNSRRT rrT);
/* Answers the SPF question of (domain, forward IP): a pass is stored, every
 * result completes the question. 1 for a NULL context; 2 for invalid texts
 * or a question never asked; else 0. */
QELSDK_API MHChErrT mhchecklib_add_spf_check_result_pr(PMHChDNSCtxS ctx, const char *domain,
                                                       const char *IP, MHChSPFResT spf_res);
/* -2 for NULL arguments; -1 for a type outside 1 .. 5 or an invalid text;
 * 1 while the question is not Done; 0 with the object's list (NULL when the
 * answer had no records). The list belongs to the context. */
QELSDK_API int mhchecklib_get_dns_pr(PMHChDNSCtxS ctx, const char *object, DNSRRT rrT,
                                     PMHCheckArrayS *rrs);
/* -2 for NULL arguments; -1 for invalid texts; 1 while the SPF question is
 * not Done; 0 with Pass when a pass was fed, else None. */
QELSDK_API int mhchecklib_get_spf_check_result_pr(PMHChDNSCtxS ctx, const char *domain,
                                                  const char *IP, MHChSPFResT *res);

/* Gives up the question of public data `qData`: it completes without data.
 * 1 for NULL; 2 for invalid texts or a question that does not exist; RRCtx
 * does nothing; else 0. */
QELSDK_API MHChErrT mhchecklib_interrupt_awaited_query_pr(PMHChDNSCtxS ctx, MHChQT qT,
                                                          const void *qData);
/* Gives up every question the client awaits. 1 for NULL, 2 without
 * context, 5 when memory runs out, else 0. */
QELSDK_API MHChErrT mhchecklib_dns_client_interrupt_all_queries(PMHChDNSClientS client);
/* Gives up every awaited question of the context. */
QELSDK_API MHChErrT mhchecklib_query_interrupt_awaited_all(PMHChDNSCtxS ctx);
/* 1 while the client awaits a question (in no-DNS-info mode its questions
 * are given up first); 0 for NULL or an unsubscribed client. */
QELSDK_API unsigned mhchecklib_dns_client_is_wait_for_dns_data(PMHChDNSClientS client);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_QUERY_H */
