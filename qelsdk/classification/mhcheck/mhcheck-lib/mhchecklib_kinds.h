/*
 * mhchecklib_kinds: DNS relation kinds, their masks, the relation modes and
 * check orders, and the evaluation of kinds from the DNS data a context
 * holds.
 *
 * A relation is an ordered pair of DNS objects (IP-domain, domain-domain,
 * or an MTA of the Received chain and a domain) with a bit mask of kinds;
 * each kind compares one set of DNS data of the first object with one set
 * of the second, exactly (the same interned object) or truncated (the same
 * registrable domain, the same /24 network).
 *
 * IP-domain and domain-domain kinds are 64-bit signed integers wherever a
 * kind or mask is passed by value; only their low 32 bits carry kinds.
 * MTA-domain and record-context kinds are unsigned 32-bit. Values are part
 * of the interface (rule scripts pass them) and are never renumbered.
 *
 * Evaluation never asks for data and never allocates; it answers NULL or 0
 * for NULL arguments. Thread safety: none; see mhchecklib_dns.h.
 */
#ifndef MHCHECKLIB_KINDS_H
#define MHCHECKLIB_KINDS_H

#include "mhchecklib_qdata.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef long long MHChIPDRltnT;  /* MHCheckIPDomainRelationType */
typedef long long MHChDDRltnT;   /* MHCheckDomainDomainRelationType */
typedef unsigned MHChMTADRltnT;  /* MHCheckMTADomainRelationType */
typedef MHChIPDRltnT MHCheckIPDomainRelationType;
typedef MHChDDRltnT MHCheckDomainDomainRelationType;
typedef MHChMTADRltnT MHCheckMTADomainRelationType;

/* Kinds and named masks. */
#define IPDRltn_IP__A ((long long)0x1LL)
#define IPDRltn_IP__A_MX ((long long)0x2LL)
#define IPDRltn_IP__SPF ((long long)0x4LL)
#define IPDRltn_IP__Known ((long long)0x8LL)
#define IPDRltn_Z24__A ((long long)0x10LL)
#define IPDRltn_Z24__A_MX ((long long)0x20LL)
#define IPDRltn_PTR__TheSame ((long long)0x40LL)
#define IPDRltn_EXT_A__TheSame ((long long)0x80LL)
#define IPDRltn_PTR__D ((long long)0x100LL)
#define IPDRltn_PTR__PTR_A ((long long)0x200LL)
#define IPDRltn_PTR__MX ((long long)0x400LL)
#define IPDRltn_PTR__PTR_A_MX ((long long)0x800LL)
#define IPDRltn_PTR__SPF ((long long)0x1000LL)
#define IPDRltn_PTR__Known ((long long)0x2000LL)
#define IPDRltn_EXT_A__D ((long long)0x10000LL)
#define IPDRltn_EXT_A__PTR_A ((long long)0x20000LL)
#define IPDRltn_EXT_A__MX ((long long)0x40000LL)
#define IPDRltn_EXT_A__PTR_A_MX ((long long)0x80000LL)
#define DDRltn_TheSame ((long long)0x1LL)
#define DDRltn_D__D ((long long)0x10LL)
#define DDRltn_D__PTR_A ((long long)0x20LL)
#define DDRltn_D__MX ((long long)0x40LL)
#define DDRltn_D__PTR_A_MX ((long long)0x80LL)
#define DDRltn_PTR_A__D ((long long)0x100LL)
#define DDRltn_PTR_A__PTR_A ((long long)0x200LL)
#define DDRltn_PTR_A__MX ((long long)0x400LL)
#define DDRltn_PTR_A__PTR_A_MX ((long long)0x800LL)
#define DDRltn_MX__D ((long long)0x1000LL)
#define DDRltn_MX__PTR_A ((long long)0x2000LL)
#define DDRltn_MX__MX ((long long)0x4000LL)
#define DDRltn_MX__PTR_A_MX ((long long)0x8000LL)
#define DDRltn_PTR_A_MX__D ((long long)0x10000LL)
#define DDRltn_PTR_A_MX__PTR_A ((long long)0x20000LL)
#define DDRltn_PTR_A_MX__MX ((long long)0x40000LL)
#define DDRltn_PTR_A_MX__PTR_A_MX ((long long)0x80000LL)
#define DDRltn_A__A ((long long)0x100000LL)
#define DDRltn_Z24_A__Z24_A ((long long)0x200000LL)
#define DDRltn_A__A_MX ((long long)0x400000LL)
#define DDRltn_Z24_A__Z24_A_MX ((long long)0x800000LL)
#define DDRltn_A_MX__A ((long long)0x1000000LL)
#define DDRltn_Z24_A_MX__Z24_A ((long long)0x2000000LL)
#define DDRltn_A_MX__A_MX ((long long)0x4000000LL)
#define DDRltn_Z24_A_MX__Z24_A_MX ((long long)0x8000000LL)
#define MTADRltn_IP__A ((unsigned)0x1u)
#define MTADRltn_IP__A_MX ((unsigned)0x2u)
#define MTADRltn_IP__SPF ((unsigned)0x4u)
#define MTADRltn_IP__Known ((unsigned)0x8u)
#define MTADRltn_Z24__A ((unsigned)0x10u)
#define MTADRltn_Z24__A_MX ((unsigned)0x20u)
#define MTADRltn_RDNS__D ((unsigned)0x100u)
#define MTADRltn_RDNS__PTR_A ((unsigned)0x200u)
#define MTADRltn_RDNS__MX ((unsigned)0x400u)
#define MTADRltn_RDNS__PTR_A_MX ((unsigned)0x800u)
#define MTADRltn_PTR__D ((unsigned)0x1000u)
#define MTADRltn_PTR__PTR_A ((unsigned)0x2000u)
#define MTADRltn_PTR__MX ((unsigned)0x4000u)
#define MTADRltn_PTR__PTR_A_MX ((unsigned)0x8000u)
#define MTADRltn_EXT_A__D ((unsigned)0x10000u)
#define MTADRltn_EXT_A__PTR_A ((unsigned)0x20000u)
#define MTADRltn_EXT_A__MX ((unsigned)0x40000u)
#define MTADRltn_EXT_A__PTR_A_MX ((unsigned)0x80000u)
#define MTADRltn_HELO__D ((unsigned)0x100000u)
#define MTADRltn_HELO__PTR_A ((unsigned)0x200000u)
#define MTADRltn_HELO__MX ((unsigned)0x400000u)
#define MTADRltn_HELO__PTR_A_MX ((unsigned)0x800000u)
#define MTADRltn_RDNS__TheSame ((unsigned)0x10000000u)
#define MTADRltn_PTR__TheSame ((unsigned)0x20000000u)
#define MTADRltn_EXT_A__TheSame ((unsigned)0x40000000u)
#define MTADRltn_HELO__TheSame ((unsigned)0x80000000u)
#define IPDRltn_Null ((long long)0LL)
#define IPDRltn_IP__A_ctx ((long long)0x1LL)
#define IPDRltn_IP__MX_ctx ((long long)0x2LL)
#define IPDRltn_IP__D_ctx ((long long)0x3LL)
#define IPDRltn_IP_ctx__D ((long long)0x101c0LL)
#define IPDRltn_IP_ctx__A_ctx ((long long)0x303d1LL)
#define IPDRltn_IP_ctx__MX_ctx ((long long)0xc0c22LL)
#define IPDRltn_IP_ctx__D_ctx ((long long)0xf0ff3LL)
#define IPDRltn_IP ((long long)0xfLL)
#define IPDRltn_IP_Z24 ((long long)0x30LL)
#define IPDRltn_IP_PTR ((long long)0x3f40LL)
#define IPDRltn_IP_EXT_A ((long long)0xf0080LL)
#define IPDRltn_D ((long long)0x10100LL)
#define IPDRltn_D_A ((long long)0x11LL)
#define IPDRltn_D_PTR_A ((long long)0x20200LL)
#define IPDRltn_D_A_ctx ((long long)0x20211LL)
#define IPDRltn_D_MX ((long long)0x40400LL)
#define IPDRltn_D_A_MX ((long long)0x22LL)
#define IPDRltn_D_PTR_A_MX ((long long)0x80800LL)
#define IPDRltn_D_MX_ctx ((long long)0xc0c22LL)
#define IPDRltn_All_IP ((long long)0x3fLL)
#define IPDRltn_All_PTR ((long long)0x3f40LL)
#define IPDRltn_All_EXT_A ((long long)0xf0080LL)
#define IPDRltn_All_A ((long long)0x20211LL)
#define IPDRltn_All_MX ((long long)0xc0c22LL)
#define IPDRltn_IP_Resolve ((long long)0x3f40LL)
#define IPDRltn_D_Resolve ((long long)0xe0e33LL)
#define IPDRltn_SPF_Resolve ((long long)0x4LL)
#define IPDRltn_IPD_Resolve ((long long)0xe3f77LL)
#define IPDRltn_All_Resolve ((long long)0xe3f77LL)
#define IPDRltn_Dry ((long long)0LL)
#define IPDRltn_Full ((long long)0xf3fffLL)
#define IPDRltn_NotUsed ((long long)-987136)
#define IPDRltn_All ((long long)0xffffffffLL)
#define DDRltn_Null ((long long)0LL)
#define DDRltn_D__A_ctx ((long long)0x30LL)
#define DDRltn_D__MX_ctx ((long long)0xc0LL)
#define DDRltn_D__D_ctx ((long long)0xf0LL)
#define DDRltn_A_ctx__D ((long long)0x110LL)
#define DDRltn_MX_ctx__D ((long long)0x11000LL)
#define DDRltn_D_ctx__D ((long long)0x11110LL)
#define DDRltn_A_ctx__A_ctx ((long long)0x300330LL)
#define DDRltn_A_ctx__MX_ctx ((long long)0xc00cc0LL)
#define DDRltn_MX_ctx__A_ctx ((long long)0x3033000LL)
#define DDRltn_MX_ctx__MX_ctx ((long long)0xc0cc000LL)
#define DDRltn_A_ctx__D_ctx ((long long)0xf00ff0LL)
#define DDRltn_MX_ctx__D_ctx ((long long)0xf0ff000LL)
#define DDRltn_D_ctx__A_ctx ((long long)0x3333330LL)
#define DDRltn_D_ctx__MX_ctx ((long long)0xcccccc0LL)
#define DDRltn_D_ctx__D_ctx ((long long)0xffffff0LL)
#define DDRltn_All_D1_D ((long long)0xf0LL)
#define DDRltn_All_D1_A ((long long)0x500000LL)
#define DDRltn_All_D1_Z24_A ((long long)0xa00000LL)
#define DDRltn_All_D1_PTR_A ((long long)0xf00LL)
#define DDRltn_All_D1_MX ((long long)0xf000LL)
#define DDRltn_All_D1_A_MX ((long long)0x5000000LL)
#define DDRltn_All_D1_Z24_A_MX ((long long)0xa000000LL)
#define DDRltn_All_D1_PTR_A_MX ((long long)0xf0000LL)
#define DDRltn_All_D1 ((long long)0xffffff1LL)
#define DDRltn_D1_A ((long long)0xf00000LL)
#define DDRltn_D1_PTR_A ((long long)0xf00f00LL)
#define DDRltn_D1_A_ctx ((long long)0xf00f00LL)
#define DDRltn_D1_MX ((long long)0xf000LL)
#define DDRltn_D1_A_MX ((long long)0xf00f000LL)
#define DDRltn_D1_PTR_A_MX ((long long)0xf0ff000LL)
#define DDRltn_D1_MX_ctx ((long long)0xf0ff000LL)
#define DDRltn_D1_Resolve ((long long)0xfffff00LL)
#define DDRltn_All_D2_D ((long long)0x11110LL)
#define DDRltn_All_D2_A ((long long)0x1100000LL)
#define DDRltn_All_D2_Z24_A ((long long)0x2200000LL)
#define DDRltn_All_D2_PTR_A ((long long)0x22220LL)
#define DDRltn_All_D2_MX ((long long)0x44440LL)
#define DDRltn_All_D2_A_MX ((long long)0x4400000LL)
#define DDRltn_All_D2_Z24_A_MX ((long long)0x8800000LL)
#define DDRltn_All_D2_PTR_A_MX ((long long)0x88880LL)
#define DDRltn_All_D2 ((long long)0xffffff1LL)
#define DDRltn_D2_A ((long long)0x3300000LL)
#define DDRltn_D2_PTR_A ((long long)0x3322220LL)
#define DDRltn_D2_A_ctx ((long long)0x3322220LL)
#define DDRltn_D2_MX ((long long)0x44440LL)
#define DDRltn_D2_A_MX ((long long)0xcc44440LL)
#define DDRltn_D2_PTR_A_MX ((long long)0xcccccc0LL)
#define DDRltn_D2_MX_ctx ((long long)0xcccccc0LL)
#define DDRltn_D2_Resolve ((long long)0xffeeee0LL)
#define DDRltn_All_Resolve ((long long)0xfffffe0LL)
#define DDRltn_Dry ((long long)0x11LL)
#define DDRltn_Full ((long long)0xffffff1LL)
#define DDRltn_NotUsed ((long long)-268435442)
#define DDRltn_All ((long long)0xffffffffLL)
#define MTADRltn_Null ((unsigned)0u)
#define MTADRltn_HELO_IP_Vrf ((unsigned)0x1u)
#define MTADRltn_HELO_RDNS_Vrf ((unsigned)0x11u)
#define MTADRltn_HELO_Rltn ((unsigned)0x10001111u)
#define MTADRltn_TheSame ((unsigned)0xf0000000u)
#define MTADRltn_D ((unsigned)0x111100u)
#define MTADRltn_D_A ((unsigned)0x11u)
#define MTADRltn_D_PTR_A ((unsigned)0x222200u)
#define MTADRltn_D_MX ((unsigned)0x444400u)
#define MTADRltn_D_A_MX ((unsigned)0x22u)
#define MTADRltn_D_PTR_A_MX ((unsigned)0x888800u)
#define MTADRltn_D_A_Ctx ((unsigned)0xf0333311u)
#define MTADRltn_D_MX_Ctx ((unsigned)0xcccc22u)
#define MTADRltn_IP ((unsigned)0x3fu)
#define MTADRltn_EXT_A ((unsigned)0x400f0000u)
#define MTADRltn_PTR ((unsigned)0x2000f000u)
#define MTADRltn_RDNS ((unsigned)0x10000f00u)
#define MTADRltn_HELO ((unsigned)0x80f00000u)
#define MTADRltn_IP_Resolve ((unsigned)0x2000f000u)
#define MTADRltn_HELO_Resolve ((unsigned)0x80f00000u)
#define MTADRltn_D_Resolve ((unsigned)0xeeee33u)
#define MTADRltn_Resolve ((unsigned)0xa0fefe37u)
#define MTADRltn_Dry ((unsigned)0x10000100u)
#define MTADRltn_Full ((unsigned)0xf0ffff3fu)
#define MTADRltn_NotUsed ((unsigned)0xf0000c0u)
#define MTADRltn_All ((unsigned)0xffffffffu)

/* Record-context request masks (single kinds in mhchecklib_types.h). */
#define MHChRRCtxRltn_IP_PTR 0x30u
#define MHChRRCtxRltn_D_A 0x30000u
#define MHChRRCtxRltn_D_MX 0x700u
#define MHChRRCtxRltn_D_NS 0x7000u
#define MHChRRCtxRltn_Ctx_IP 0x30u
#define MHChRRCtxRltn_Ctx_D 0x137700u
#define MHChRRCtxRltn_Full 0x137730u
#define MHChRRCtxRltn_All 0xffffffffu

/* Relation modes. */
typedef enum MHCheckRltnModeType {
  MHChRltnMode_Unknown = -1,      /* no request */
  MHChRltnMode_Full = 0,          /* all kinds at once, asking for data */
  MHChRltnMode_First = 0,
  MHChRltnMode_Full_Dry = 1,      /* all kinds at once from the data at hand */
  MHChRltnMode_Full_Tr = 2,       /* one level at a time, by trust */
  MHChRltnMode_Full_Q = 3,        /* one level at a time, by query count */
  MHChRltnMode_Full_Time = 4,     /* one level at a time, by expected time */
  MHChRltnMode_FirstMaxTrust = 5, /* as 2, stopping at the first found kind */
  MHChRltnMode_FirstMinQuery = 6, /* as 3, stopping at the first found kind */
  MHChRltnMode_FirstMinTime = 7,  /* as 4, stopping at the first found kind */
  MHChRltnMode_Last = 8
} MHCheckRltnModeType;
typedef MHCheckRltnModeType MHChRltnModeT;

/* The DNS relation type of the data one side of a single kind needs
 * (`first` non-zero: the IP side, or D1); 0 for anything not a kind. The
 * _mask forms OR the conversions of every kind bit of a mask. */
QELSDK_API unsigned mhchecklib_IPDRltn_to_DNSRltnT(MHChIPDRltnT kind, unsigned first);
QELSDK_API unsigned mhchecklib_IPDRltn_to_DNSRltnT_mask(MHChIPDRltnT mask, unsigned first);
QELSDK_API unsigned mhchecklib_DDRltn_to_DNSRltnT(MHChDDRltnT kind, unsigned first);
QELSDK_API unsigned mhchecklib_DDRltn_to_DNSRltnT_mask(MHChDDRltnT mask, unsigned first);

/* The object that witnesses a single kind, or NULL. */
QELSDK_API PDNSObjInfoS mhchecklib_search_IPD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS ip,
                                                       PDNSObjInfoS domain, MHChIPDRltnT kind);
QELSDK_API PDNSObjInfoS mhchecklib_search_DD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS d1,
                                                      PDNSObjInfoS d2, MHChDDRltnT kind);
QELSDK_API PDNSObjInfoS mhchecklib_search_MTAD_relation(PMHChDNSCtxS ctx, PMHChMTAPrS mta,
                                                        PDNSObjInfoS domain, MHChMTADRltnT kind);
/* 1 when the single kind holds: from DNS data, or with `ext_rltn` from the
 * caller's relation pair (the kind in both of its masks). */
QELSDK_API unsigned mhchecklib_check_IPD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS ip,
                                                  PDNSObjInfoS domain, MHChIPDRltnT kind,
                                                  unsigned ext_rltn);
QELSDK_API unsigned mhchecklib_check_DD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS d1,
                                                 PDNSObjInfoS d2, MHChDDRltnT kind,
                                                 unsigned ext_rltn);
QELSDK_API unsigned mhchecklib_check_MTAD_relation(PMHChDNSCtxS ctx, PMHChMTAPrS mta,
                                                   PDNSObjInfoS domain, MHChMTADRltnT kind,
                                                   unsigned ext_rltn);
/* The kinds of the mask that hold (with `ext_rltn`: the mask AND the
 * pair's found bits). */
QELSDK_API unsigned mhchecklib_check_IPD_relation_mask(PMHChDNSCtxS ctx, PDNSObjInfoS ip,
                                                       PDNSObjInfoS domain, MHChIPDRltnT mask,
                                                       unsigned ext_rltn);
QELSDK_API unsigned mhchecklib_check_DD_relation_mask(PMHChDNSCtxS ctx, PDNSObjInfoS d1,
                                                      PDNSObjInfoS d2, MHChDDRltnT mask,
                                                      unsigned ext_rltn);
QELSDK_API unsigned mhchecklib_check_MTAD_relation_mask(PMHChDNSCtxS ctx, PMHChMTAPrS mta,
                                                        PDNSObjInfoS domain, MHChMTADRltnT mask,
                                                        unsigned ext_rltn);
/* 1 when the MTA's HELO name resolves to its IP, or equals or shares the
 * registrable domain of its reverse-DNS name. */
QELSDK_API unsigned mhchecklib_is_HELO_verified(PMHChDNSCtxS ctx, PMHChMTAPrS mta);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_KINDS_H */
