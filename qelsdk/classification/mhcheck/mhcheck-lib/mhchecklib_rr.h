/*
 * mhchecklib_rr: DNS answers stored as record lists between DNS objects, the
 * lists they imply, searches over lists, and record contexts.
 *
 * Storing one answer record (mhchecklib_create_RR) adds the direct list entry
 * (a domain's A list += the IP), its reverse (the IP's Ext_A list += the
 * domain) and every chained entry that the lists already present allow (the
 * PTR names of the IP into the domain's PTR_A list, the IP into the A_MX list
 * of every domain naming this domain as MX, ...). Whatever order the answers
 * arrive in, the chained lists end up the same sets: each rule fills the
 * derived lists from the lists present and leaves later answers to fill the
 * rest through the reverse lists. A member appears once per list (by
 * identity) and members keep their arrival order.
 *
 * Record contexts are hash sets of object pointers gathered around an object
 * on request (mhchecklib_dns_object_update_ctx), so two objects can be tested
 * for a shared member in one step.
 *
 * Thread safety: none; see mhchecklib_dns.h.
 */
#ifndef MHCHECKLIB_RR_H
#define MHCHECKLIB_RR_H

#include "mhchecklib_qdata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record-context result of an IP or a domain: eleven lists, each with
 * its size. IP lists hold forward IP texts; domain lists hold {value,
 * tr_shift} entries followed by one zeroed entry; the TXT list holds texts
 * followed by NULL. The lists are the caller's (mhchecklib_RRCtx_data_free);
 * the texts belong to the DNS context until its next reset. */
typedef struct MHCheckQueryResultDataRRCtxStruct {
  PMHChCDomainS PTR;
  unsigned PTR_size;
  const char **A_PTR;
  unsigned A_PTR_size;
  const char **TXT;
  unsigned TXT_size;
  const char **A;
  unsigned A_size;
  PMHChCDomainS PTR_A;
  unsigned PTR_A_size;
  PMHChCDomainS MX;
  unsigned MX_size;
  const char **A_MX;
  unsigned A_MX_size;
  PMHChCDomainS PTR_A_MX;
  unsigned PTR_A_MX_size;
  PMHChCDomainS NS;
  unsigned NS_size;
  const char **A_NS;
  unsigned A_NS_size;
  PMHChCDomainS PTR_A_NS;
  unsigned PTR_A_NS_size;
} MHCheckQueryResultDataRRCtxStruct;
typedef MHCheckQueryResultDataRRCtxStruct MHChQResData_RRCtx;
typedef MHCheckQueryResultDataRRCtxStruct *PMHChQResData_RRCtx;

/* Adds `member` (or each of `count` members) once to the owner's list of
 * relation `rT` (slot mhchecklib_DNSRelationT_to_DNSObjRRT; nothing for -1),
 * creating the list from the pool when absent. NULL owner or member, or a
 * pool failure, adds nothing. */
QELSDK_API void mhchecklib_add_rr_to_array(PMHChMemS mem, PDNSObjInfoS owner, PDNSObjInfoS member,
                                           MHChDNSRltnT rT);
QELSDK_API void mhchecklib_add_rrs_to_array(PMHChMemS mem, PDNSObjInfoS owner,
                                            PDNSObjInfoS *members, unsigned count,
                                            MHChDNSRltnT rT);
/* Stores one answer record of type `rrT` (A: domain -> IP; MX, NS: domain ->
 * host; PTR: IP -> name; TXT: domain -> text) with every list it implies.
 * NULL owner or data, a type outside 1..5 or objects of the wrong types do
 * nothing. */
QELSDK_API void mhchecklib_create_RR(PMHChDNSCtxS ctx, PDNSObjInfoS owner, PDNSObjInfoS data,
                                     DNSRRT rrT);
/* Records a passed SPF check: the domain's SPF list += the IP, the IP's
 * Ext_SPF list += the domain. */
QELSDK_API void mhchecklib_create_SPF_pass(PMHChDNSCtxS ctx, PDNSObjInfoS domain,
                                           PDNSObjInfoS ip);
/* Stores one A answer of `domain` (`ip` NULL for an answer without records)
 * with the sharing of "www." names: the A record of a "www." name is also
 * stored for the existing object of the rest of the name (none is created),
 * and every address already in the A list of an existing "www." + name
 * object is stored as an A record of the domain. */
QELSDK_API void mhchecklib_create_A_with_www(PMHChDNSCtxS ctx, PDNSObjInfoS domain,
                                             PDNSObjInfoS ip);
/* Members of the A, MX, NS, PTR or TXT list of the object found by value;
 * 0 when unknown, for other types or without the list. */
QELSDK_API unsigned mhchecklib_have_object_dns_info(PMHChDNSCtxS ctx, const char *value,
                                                    MHChDNSObjT type, DNSRRT rrT);
/* Without `trunc_fl` the object when it is among the first `count` members;
 * with it the first member sharing the object's truncated object. */
QELSDK_API PDNSObjInfoS mhchecklib_search_object_in_array(PMHCheckArrayS array, unsigned count,
                                                          PDNSObjInfoS object,
                                                          unsigned trunc_fl);
/* Searches `data` in the object's list of `section` (Object: the object
 * itself); NULL for relation_level above 2 or other sections. */
QELSDK_API PDNSObjInfoS mhchecklib_search_in_dns_object_ctx_section(PMHChDNSCtxS ctx,
                                                                    PDNSObjInfoS object,
                                                                    MHChDNSRltnT section,
                                                                    unsigned relation_level,
                                                                    PDNSObjInfoS data,
                                                                    unsigned trunc_fl);
/* The first member of `a1` also in `a2` (exact); with `trunc_fl` the first
 * member of `a2` sharing a truncated object with the current member of
 * `a1`. */
QELSDK_API PDNSObjInfoS mhchecklib_search_rr_arrays_overlap(PMHCheckArrayS a1, PMHCheckArrayS a2,
                                                            unsigned trunc_fl);
/* The registrable part shared by every name of a PTR list, or NULL (with
 * `*MPTR_fl` 1 when the names disagree). */
QELSDK_API const char *mhchecklib_get_uniq_PTR_domain_truncated(PMHCheckArrayS ptr_list,
                                                                unsigned *MPTR_fl);

/* A zeroed record-context set (free() it after mhchecklib_dns_obj_ctx_release),
 * or NULL. */
QELSDK_API PMHChDNSObjCtxS mhchecklib_dns_obj_ctx_create(void);
/* Destroys every table of the set. */
QELSDK_API void mhchecklib_dns_obj_ctx_release(PMHChDNSObjCtxS set);
/* Adds `data` (NULL only creates) to the object's table of relation `rT`:
 * Object -> IP_ctx or A_ctx by type; PTR, Ext_A, A_PTR -> IP_ctx; A, PTR_A
 * -> A_ctx; MX, A_MX, PTR_A_MX -> MX_ctx; NS, A_NS, PTR_A_NS -> NS_ctx;
 * others nothing. 1 for NULL, 3 when a set or table cannot be made, 0. */
QELSDK_API MHChErrT mhchecklib_dns_object_add_relation_ctx(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                                           PDNSObjInfoS data, MHChDNSRltnT rT);
/* Builds or extends the object's record contexts from its lists. 1 for
 * NULL; 2 for a type of 0 or above 6; a context that does not fit the type
 * does nothing. */
QELSDK_API MHChErrT mhchecklib_dns_object_update_ctx(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                                     MHChDNSObjCtxT type);
/* `data` when it is in the object's context of `type` (D: A, MX, NS). */
QELSDK_API PDNSObjInfoS mhchecklib_search_in_dns_object_ctx(PDNSObjInfoS object, PDNSObjInfoS data,
                                                            MHChDNSObjCtxT type);
/* The first object in both tables, or NULL. */
QELSDK_API PDNSObjInfoS mhchecklib_is_RR_ctxs_overlap(DNSRRCtx t1, DNSRRCtx t2);
/* The first shared member of the selected contexts of two objects. */
QELSDK_API PDNSObjInfoS mhchecklib_search_dns_object_ctxs_overlap(PDNSObjInfoS o1,
                                                                  MHChDNSObjCtxT type1,
                                                                  PDNSObjInfoS o2,
                                                                  MHChDNSObjCtxT type2);

/* Fills `res` (zeroed first) with copies of the object's lists. 1 for
 * NULL arguments, else 0. */
QELSDK_API MHChErrT mhchecklib_dns_object_get_RRCtx(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                                    PMHChQResData_RRCtx res);
/* Frees the eleven lists and zeroes the record. */
QELSDK_API void mhchecklib_RRCtx_data_free(PMHChQResData_RRCtx res);
/* -2 for NULL arguments; -1 when the object cannot be made from the data;
 * 0 with the record-context result of it. */
QELSDK_API int mhchecklib_get_RRCtx_result_pr(PMHChDNSCtxS ctx,
                                              const MHCheckQueryDataRRCtxStruct *data,
                                              PMHChQResData_RRCtx res);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_RR_H */
