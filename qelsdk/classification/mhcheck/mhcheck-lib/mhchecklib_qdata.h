/*
 * mhchecklib_qdata: the records the header-chain checker exchanges with its
 * caller about DNS questions and relation results, and the MTA record the
 * relation functions read.
 *
 *  - public query data (`MHChQData_*`): one record per question type; as
 *    input the caller gives texts, as output the texts point into the DNS
 *    context and stay valid until its next reset;
 *  - relation results (`MHChRltnS`): bits evaluated and bits that hold;
 *  - caller-computed relation results (`MHChQRes_*`), passed by value;
 *  - the MTA record of the header stack (`MHCheckMTAPrivateStruct`).
 *
 * IP addresses are forward dotted texts ('192.0.2.7') here.
 */
#ifndef MHCHECKLIB_QDATA_H
#define MHCHECKLIB_QDATA_H

#include "mhchecklib_dns.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Relation bits evaluated (`checked_mask`) and found to hold (`found_mask`);
 * found bits always lie inside the checked bits after a merge. */
typedef struct MHCheckRelationStruct {
  unsigned checked_mask;
  unsigned found_mask;
} MHCheckRelationStruct;
typedef MHCheckRelationStruct MHChRltnS;
typedef MHCheckRelationStruct MHCheckIPDomainRelationStruct;
typedef MHCheckRelationStruct MHCheckDomainDomainRelationStruct;
typedef MHCheckRelationStruct MHCheckMTADomainRelationStruct;
typedef MHCheckRelationStruct MHChIPDRltnS;
typedef MHCheckRelationStruct MHChDDRltnS;
typedef MHCheckRelationStruct MHChMTADRltnS;
typedef MHCheckRelationStruct *PMHChIPDRltnS;
typedef MHCheckRelationStruct *PMHChDDRltnS;
typedef MHCheckRelationStruct *PMHChMTADRltnS;

/* An MTA-domain mask split into the masks of its five relation pairs. */
typedef struct MHCheckMTADomainRelationSplitMaskStruct {
  unsigned IP_D;      /* IP-domain bits of the MTA's IP and the domain */
  unsigned HELO_D;    /* domain-domain bits of the HELO name and the domain */
  unsigned RDNS_D;    /* domain-domain bits of the reverse-DNS name and the domain */
  unsigned IP_HELO;   /* IP-domain bits of the IP and the HELO name */
  unsigned RDNS_HELO; /* domain-domain bits of the reverse-DNS and HELO names */
} MHCheckMTADomainRelationSplitMaskStruct;
typedef MHCheckMTADomainRelationSplitMaskStruct MHChMTADRltnSplitMaskS;

typedef struct MHCheckMTADomainRelationSplitStruct {
  MHChRltnS IP_D;
  MHChRltnS HELO_D;
  MHChRltnS RDNS_D;
  MHChRltnS IP_HELO;
  MHChRltnS RDNS_HELO;
} MHCheckMTADomainRelationSplitStruct;
typedef MHCheckMTADomainRelationSplitStruct MHChMTADRltnSplitS;
typedef MHCheckMTADomainRelationSplitStruct *PMHChMTADRltnSplitS;

/* Public query data. */
typedef struct MHCheckQueryDataRRStruct {
  const char *object; /* the domain; the forward IP text for PTR */
} MHCheckQueryDataRRStruct;
typedef MHCheckQueryDataRRStruct MHChQData_RR;

typedef struct MHCheckQueryDataSPFStruct {
  const char *domain;
  const char *IP;
} MHCheckQueryDataSPFStruct;
typedef MHCheckQueryDataSPFStruct MHChQData_SPF;

typedef struct MHCheckQueryDataRRCtxStruct {
  unsigned ip_fl; /* `object` is an IP */
  const char *object;
  unsigned mask; /* MHChRRCtxRltnT bits */
} MHCheckQueryDataRRCtxStruct;
typedef MHCheckQueryDataRRCtxStruct MHChQData_RRCtx;

typedef struct MHCheckQueryDataIPDomainStruct {
  const char *IP;
  const char *domain;
  unsigned mask; /* IP-domain bits still to evaluate */
} MHCheckQueryDataIPDomainStruct;
typedef MHCheckQueryDataIPDomainStruct MHChQData_IPD;

typedef struct MHCheckQueryDataDomainDomainStruct {
  const char *domain1;
  const char *domain2;
  unsigned mask; /* domain-domain bits still to evaluate */
} MHCheckQueryDataDomainDomainStruct;
typedef MHCheckQueryDataDomainDomainStruct MHChQData_DD;

typedef struct MHCheckQueryDataMTADomainStruct {
  const char *frIP;   /* or NULL */
  const char *frHELO; /* or NULL */
  const char *frRDNS; /* or NULL */
  const char *domain;
  unsigned mask; /* MTA-domain bits still to evaluate */
  MHChMTADRltnSplitMaskS split_mask;
} MHCheckQueryDataMTADomainStruct;
typedef MHCheckQueryDataMTADomainStruct MHChQData_MTAD;

/* Caller-computed relation results. */
typedef struct MHCheckQueryResultIPDomainStruct {
  const char *IP;
  const char *domain;
  MHChRltnS res_mask;
} MHCheckQueryResultIPDomainStruct;
typedef MHCheckQueryResultIPDomainStruct MHChQRes_IPD;

typedef struct MHCheckQueryResultDomainDomainStruct {
  const char *domain1;
  const char *domain2;
  MHChRltnS res_mask;
} MHCheckQueryResultDomainDomainStruct;
typedef MHCheckQueryResultDomainDomainStruct MHChQRes_DD;

typedef struct MHCheckQueryResultMTADomainStruct {
  const char *frIP;   /* any of the first three may be NULL */
  const char *frHELO;
  const char *frRDNS;
  const char *domain;
  MHChMTADRltnSplitS res_mask;
} MHCheckQueryResultMTADomainStruct;
typedef MHCheckQueryResultMTADomainStruct MHChQRes_MTAD;

struct MHCheckReceiveFromInfoStruct;
struct MHCheckDeliveredStruct;

/* One MTA of the Received chain. The relation functions read only `frIP`
 * (IP object of the connecting host), `frHELO` and `frRDNS` (domain objects
 * of its HELO and reverse-DNS names); each may be NULL. */
typedef struct MHCheckMTAPrivateStruct {
  struct MHCheckReceiveFromInfoStruct *self; /* "by" part of this MTA */
  struct MHCheckReceiveFromInfoStruct *next; /* "from" part describing it */
  PDNSObjInfoS byIP;
  PDNSObjInfoS byD;
  PDNSObjInfoS frIP;
  PDNSObjInfoS frHELO;
  PDNSObjInfoS frRDNS;
  unsigned noIP;
  int via_prot;
  int with_prot;
  int mta_st;
  struct MHCheckDeliveredStruct *related_obj;
} MHCheckMTAPrivateStruct;
typedef MHCheckMTAPrivateStruct MHChMTAPrS;
typedef MHCheckMTAPrivateStruct *PMHChMTAPrS;

/* Turns the texts of a public query record of type `qT` into objects (found
 * or created): A, MX, NS, TXT a domain into `*dst_object1`, PTR an IP; SPF
 * the domain and IP; RRCtx an IP (`ip_fl`) or domain; IPD the IP and domain;
 * DD both domains; MTAD `frIP`, `frHELO`, `frRDNS` into `*dst_mta1` and the
 * domain into `*dst_object2`. An object that cannot be made (or a NULL text)
 * leaves NULL. 1 for a NULL context or data or a destination the type needs;
 * 2 for an unknown type; else 0. `dst_mta2` is not used. */
QELSDK_API MHChErrT mhchecklib_check_in_qdata(PMHChDNSCtxS ctx, MHChQT qT, const void *qData,
                                              PDNSObjInfoS *dst_object1,
                                              PDNSObjInfoS *dst_object2, PMHChMTAPrS dst_mta1,
                                              PMHChMTAPrS dst_mta2);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_QDATA_H */
