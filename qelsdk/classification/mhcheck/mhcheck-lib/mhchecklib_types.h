/*
 * mhchecklib_types: the vocabulary shared by every part of the header-chain
 * checker, and the pure functions over it.
 *
 *  - result codes (`MHChErrT`), record types (`DNSRRT`), query types and
 *    states, DNS object kinds, record-context kinds, the record and query
 *    slots of an object, DNS relation types (`MHChDNSRltnT`), SPF results
 *    and record-context request bits;
 *  - conversions between them (an input without a mapping yields the
 *    "otherwise" value given with each function);
 *  - text helpers that validate and reverse IPv4 texts, normalise domains
 *    (lower case, no trailing dot, registrable part and public suffix found
 *    through the token scanner's top-level-domain list) and split e-mail
 *    addresses.
 *
 * Conventions: IP addresses cross the checker's interface as forward dotted
 * text ('192.0.2.7') and are stored reversed ('7.2.0.192'), the form of a
 * PTR question. Public indices count from the oldest hop.
 *
 * Thread safety: every function here is stateless and safe for concurrent
 * use; functions that take a buffer write only into it.
 */
#ifndef MHCHECKLIB_TYPES_H
#define MHCHECKLIB_TYPES_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest e-mail address the checker handles, with its terminator. */
#define MAX_EMAIL_LEN 512
/* Buffer for one domain name: at most 255 characters and the terminator. */
#define MAX_DOMAIN_LEN_RFC 256
/* Longest user part of an address. */
#define MHCH_MAX_USER_LEN 255
/* Longest IPv4 text that can be reversed ("255.255.255.255"). */
#define MHCH_MAX_IP4_TEXT 15

/* Result code of the checker's operations. Values are part of the
 * interface. */
typedef enum MHCheckErrorType {
  MHCheck_Ok = 0,
  MHCheckErr_NullPointer = 1,
  MHCheckErr_InvParam = 2,
  MHCheckErr_Fail = 3,
  MHCheckErr_NotImpl = 4,
  MHCheckErr_NoMemory = 5,
  MHCheckErr_Logic = 6,
  MHCheckErr_InvalidAPIUsage = 7
} MHCheckErrorType;
typedef MHCheckErrorType MHChErrT;

/* Record types the caller resolves. -1 .. -5 name the reverse direction of
 * A, MX, NS, PTR and TXT (only for mhchecklib_DNSRRT_to_DNSRelationT). */
typedef enum DNSRRType {
  DNSRR_Invalid = 0,
  DNSRR_A = 1,
  DNSRR_MX = 2,
  DNSRR_NS = 3,
  DNSRR_PTR = 4,
  DNSRR_TXT = 5,
  DNSRR_NumElems = 6,
  DNSRR_All = 6,
  DNSRR_FirstElem = 1
} DNSRRType;
typedef DNSRRType DNSRRT;

/* Kinds of public query; 1 .. 5 equal the record types of the same name. */
typedef enum MHCheckQueryType {
  MHChQ_Invalid = 0,
  MHChQ_A = 1,
  MHChQ_MX = 2,
  MHChQ_NS = 3,
  MHChQ_PTR = 4,
  MHChQ_TXT = 5,
  MHChQ_SPF = 6,
  MHChQ_RRCtx = 7,
  MHChQ_IPD = 8,
  MHChQ_DD = 9,
  MHChQ_MTAD = 10,
  MHChQ_Last = 11,
  MHChQ_First = 1
} MHCheckQueryType;
typedef MHCheckQueryType MHChQT;

/* States of a stored query; they only move forward. */
typedef enum MHCheckQueryStateType {
  MHChQSt_Unknown = 0, /* a key built by the caller, not a stored query */
  MHChQSt_NotWaited = 1,
  MHChQSt_Waited = 2,
  MHChQSt_Asked = 3,
  MHChQSt_Done = 4,
  MHChQSt_Last = 5,
  MHChQSt_First = 0
} MHCheckQueryStateType;
typedef MHCheckQueryStateType MHChQStT;

typedef enum MHCheckDNSObjectType {
  MHChDNSObj_Unknown = 0,
  MHChDNSObj_IP = 1,
  MHChDNSObj_Domain = 2,
  MHChDNSObj_Binary = 3, /* a record text, such as a TXT string */
  MHChDNSObj_Last = 4,
  MHChDNSObj_First = 0
} MHCheckDNSObjectType;
typedef MHCheckDNSObjectType MHChDNSObjT;

/* Record contexts of an object. */
typedef enum MHCheckDNSObjectContextType {
  MHChDNSObjCtx_Unknown = 0,
  MHChDNSObjCtx_PTR = 1, /* the context of an IP */
  MHChDNSObjCtx_D = 2,   /* A, MX and NS contexts of a domain together */
  MHChDNSObjCtx_A = 3,
  MHChDNSObjCtx_MX = 4,
  MHChDNSObjCtx_NS = 5,
  MHChDNSObjCtx_All = 6 /* whatever suits the object's type */
} MHCheckDNSObjectContextType;
typedef MHCheckDNSObjectContextType MHChDNSObjCtxT;

/* Record slots of an IP object. */
typedef enum MHCheckIPRRType {
  MHChIPRR_Invalid = -1,
  MHChIPRR_PTR = 0,     /* PTR names of the IP */
  MHChIPRR_A_PTR = 1,   /* A addresses of those names */
  MHChIPRR_Ext_A = 2,   /* domains that have this IP as an A record */
  MHChIPRR_Ext_SPF = 3, /* domains whose SPF check passed for this IP */
  MHChIPRR_Last = 4
} MHCheckIPRRType;

/* Record slots of a domain object. */
typedef enum MHCheckDomainRRType {
  MHChDomainRR_Invalid = -1,
  MHChDomainRR_SPF = 0, /* IPs for which the domain's SPF check passed */
  MHChDomainRR_TXT = 1,
  MHChDomainRR_A = 2,
  MHChDomainRR_PTR_A = 3, /* PTR names of the A addresses */
  MHChDomainRR_MX = 4,
  MHChDomainRR_A_MX = 5,
  MHChDomainRR_PTR_A_MX = 6,
  MHChDomainRR_NS = 7,
  MHChDomainRR_A_NS = 8,
  MHChDomainRR_PTR_A_NS = 9,
  MHChDomainRR_Ext_PTR = 10, /* IPs whose PTR name is this domain */
  MHChDomainRR_Ext_MX = 11,  /* domains that name this domain as MX */
  MHChDomainRR_Ext_NS = 12,
  MHChDomainRR_Last = 13
} MHCheckDomainRRType;

/* Record slot of a text object. */
typedef enum MHCheckBinaryRRType {
  MHChBinaryRR_Invalid = -1,
  MHChBinaryRR_Ext_TXT = 0, /* domains that carry this text as TXT */
  MHChBinaryRR_Last = 1
} MHCheckBinaryRRType;

/* Query slots of an IP object. */
typedef enum MHCheckIPQueryType {
  MHChIPQ_Invalid = -1,
  MHChIPQ_PTR = 0,
  MHChIPQ_A_PTR = 1,
  MHChIPQ_All_PTR = 2,
  MHChIPQ_Last = 3
} MHCheckIPQueryType;

/* Query slots of a domain object. */
typedef enum MHChecDNSObjQueryType {
  MHChDomainQ_Invalid = -1,
  MHChDomainQ_TXT = 0,
  MHChDomainQ_A = 1,
  MHChDomainQ_PTR_A = 2,
  MHChDomainQ_MX = 3,
  MHChDomainQ_A_MX = 4,
  MHChDomainQ_PTR_A_MX = 5,
  MHChDomainQ_NS = 6,
  MHChDomainQ_A_NS = 7,
  MHChDomainQ_PTR_A_NS = 8,
  MHChDomainQ_All_A = 9,
  MHChDomainQ_All_MX = 10,
  MHChDomainQ_All_NS = 11,
  MHChDomainQ_Last = 12
} MHChecDNSObjQueryType;

/* What a stored query asks for and what a record list holds. Bit 28 marks a
 * chained record relation, bit 29 a relation between two objects. 32-bit
 * values; every member fits an int. */
typedef enum MHCheckDNSRelationType {
  MHChDNSRltn_Null = 0,
  MHChDNSRltn_Object = 0x1,
  MHChDNSRltn_SPF = 0x2,
  MHChDNSRltn_Known = 0x4,
  MHChDNSRltn_TXT = 0x8,
  MHChDNSRltn_PTR = 0x10,
  MHChDNSRltn_A = 0x100,
  MHChDNSRltn_MX = 0x1000,
  MHChDNSRltn_NS = 0x10000,
  MHChDNSRltn_Ext_PTR = 0x100000,
  MHChDNSRltn_Ext_A = 0x200000,
  MHChDNSRltn_Ext_MX = 0x400000,
  MHChDNSRltn_Ext_NS = 0x800000,
  MHChDNSRltn_Ext_SPF = 0x1000000,
  MHChDNSRltn_Ext_TXT = 0x2000000,
  MHChDNSRltn_All_Ext = 0x3F00000,
  MHChDNSRltn_Ctx = 0x10000000,
  MHChDNSRltn_A_PTR = 0x10000020,
  MHChDNSRltn_All_PTR = 0x10000030,
  MHChDNSRltn_Ctx_IP = 0x10000030,
  MHChDNSRltn_PTR_A = 0x10000200,
  MHChDNSRltn_All_A = 0x10000300,
  MHChDNSRltn_A_MX = 0x10002000,
  MHChDNSRltn_PTR_A_MX = 0x10004000,
  MHChDNSRltn_All_MX = 0x10007000,
  MHChDNSRltn_A_NS = 0x10020000,
  MHChDNSRltn_PTR_A_NS = 0x10040000,
  MHChDNSRltn_All_NS = 0x10070000,
  MHChDNSRltn_All_IPs = 0x10022120,
  MHChDNSRltn_All_Ds = 0x10055210,
  MHChDNSRltn_Ctx_D = 0x10077308,
  MHChDNSRltn_Obj_Full = 0x13F7733F,
  MHChDNSRltn_Pair = 0x20000000,
  MHChDNSRltn_IPIP = 0x20000001,
  MHChDNSRltn_IPD = 0x20000002,
  MHChDNSRltn_DD = 0x20000010,
  MHChDNSRltn_MTAIP = 0x20000100,
  MHChDNSRltn_MTAD = 0x20000200,
  MHChDNSRltn_MTAMTA = 0x20000400,
  MHChDNSRltn_Obj_All = 0x1FFFFFFF
} MHCheckDNSRelationType;
typedef MHCheckDNSRelationType MHChDNSRltnT;

typedef enum MHCheckSPFCheckResultType {
  MHChSPFRes_Unknown = 0,
  MHChSPFRes_Pass = 1,
  MHChSPFRes_Fail = 2,
  MHChSPFRes_SoftFail = 3,
  MHChSPFRes_Neutral = 4,
  MHChSPFRes_None = 5,
  MHChSPFRes_PermError = 6,
  MHChSPFRes_TempError = 7,
  MHChSPFRes_Last = 8,
  MHChSPFRes_First = 0
} MHCheckSPFCheckResultType;
typedef MHCheckSPFCheckResultType MHChSPFResT;

/* Record-context request bits: the sets of DNS data of one object that a
 * caller can gather and read back as a record-context result. */
typedef enum MHCheckRRContextRelationType {
  MHChRRCtxRltn_Null = 0,
  MHChRRCtxRltn_PTR = 0x10,
  MHChRRCtxRltn_A_PTR = 0x20,
  MHChRRCtxRltn_MX = 0x100,
  MHChRRCtxRltn_A_MX = 0x200,
  MHChRRCtxRltn_PTR_A_MX = 0x400,
  MHChRRCtxRltn_NS = 0x1000,
  MHChRRCtxRltn_A_NS = 0x2000,
  MHChRRCtxRltn_PTR_A_NS = 0x4000,
  MHChRRCtxRltn_A = 0x10000,
  MHChRRCtxRltn_PTR_A = 0x20000,
  MHChRRCtxRltn_TXT = 0x100000
} MHCheckRRContextRelationType;
typedef MHCheckRRContextRelationType MHChRRCtxRltnT;

/* A name or reversed IP text with the offsets of its truncated forms.
 * Domain: `tr_shift` starts the registrable part ('example.co.uk' in
 * 'mail.example.co.uk'), `tld_shift` the public suffix ('co.uk'; 0 when the
 * name is itself a public suffix). Reversed IP 'd.c.b.a': `tr_shift` starts
 * the /24 network 'c.b.a', `tld_shift` the /16 network 'b.a'. */
typedef struct MHCheckDomainStruct {
  char *value;
  unsigned tr_shift;
  unsigned tld_shift;
} MHCheckDomainStruct;
typedef MHCheckDomainStruct MHChDomainS;
typedef MHCheckDomainStruct *PMHChDomainS;

/* The read-only form that record-context results hand out. */
typedef struct MHCheckConstDomainStruct {
  const char *value;
  unsigned tr_shift;
} MHCheckConstDomainStruct;
typedef MHCheckConstDomainStruct MHChCDomainS;
typedef MHCheckConstDomainStruct *PMHChCDomainS;

typedef enum MHCheckEmailErrorType {
  MHChEmailErr_Ok = 0,
  MHChEmailErr_OkTld = 1,
  MHChEmailErr_NullPointer = 2,
  MHChEmailErr_NoAt = 3,
  MHChEmailErr_BadUser = 4,
  MHChEmailErr_BadDomain = 5
} MHCheckEmailErrorType;
typedef MHCheckEmailErrorType MHChEmailErrT;

/* Version (major in the top byte, minor in the next) and revision. */
QELSDK_API unsigned mhchecklib_version(void);
QELSDK_API unsigned mhchecklib_rev(void);

/* ------------------------------------------------------------------------ */
/* Conversions (plain integers in and out)                                   */
/* ------------------------------------------------------------------------ */

/* A 0x100, MX 0x1000, NS 0x10000, PTR 0x10, TXT 0x8; -1 .. -5 the reverse
 * relations Ext_A, Ext_MX, Ext_NS, Ext_PTR, Ext_TXT; otherwise 0. */
QELSDK_API unsigned mhchecklib_DNSRRT_to_DNSRelationT(int rr_type);
/* The object type of a record's owner (`object_fl` set) or data; 0
 * otherwise. */
QELSDK_API int mhchecklib_DNSRRT_to_DNSObjT(int rr_type, unsigned object_fl);
QELSDK_API int mhchecklib_DNSRRT_to_QueryT(int rr_type);
QELSDK_API int mhchecklib_QueryT_to_DNSRRT(int q_type);
/* The record slot of a simple record type; -1 otherwise. */
QELSDK_API int mhchecklib_DNSRRT_to_DNSObjRRT(int rr_type);
QELSDK_API int mhchecklib_DNSRelationT_to_DNSRRT(unsigned rltn);
/* The public query type of a stored query's relation; 0 for chained
 * relations, which have none. */
QELSDK_API int mhchecklib_DNSRelationT_to_QueryT(unsigned rltn);
QELSDK_API unsigned mhchecklib_QueryT_to_DNSRelationT(int q_type);
/* The query slot of a record relation (index by the object's type); -1. */
QELSDK_API int mhchecklib_DNSRelationT_to_DNSObjQT(unsigned rltn);
/* The record slot of a relation (index by the object's type); -1, also for
 * the All_ relations. */
QELSDK_API int mhchecklib_DNSRelationT_to_DNSObjRRT(unsigned rltn);
/* One record-context request bit to its relation and back; combined values
 * convert to 0. */
QELSDK_API unsigned mhchecklib_MHChRRCtxRltnT_to_MHChDNSRltnT(unsigned rrctx);
QELSDK_API unsigned mhchecklib_MHChDNSRltnT_to_MHChRRCtxRltnT(unsigned rltn);
/* Static names for logs: "A" .. "TXT", else "UNK"; "A" .. "MTAD", else
 * "Unk". */
QELSDK_API const char *mhcheck_DNSRRTypeToStr(int rr_type);
QELSDK_API const char *mhchecklib_QueryTToStr(int q_type);

/* ------------------------------------------------------------------------ */
/* Address and domain helpers (no logging)                                   */
/* ------------------------------------------------------------------------ */

/* 0 when `ip` is an IPv4 text in the inet_aton forms (one to four parts,
 * decimal, octal with a leading 0 or hexadecimal with 0x; blanks and tabs
 * before a part; a "::" or "::ffff:" prefix), -1 otherwise and for NULL. */
QELSDK_API int mhchecklib_check_IP4(const char *ip);
/* Writes the four dot-separated parts of `ip` in reverse order into `ip_r`
 * ('192.0.2.7' -> '7.2.0.192'), each copied as text. `len` is the size of
 * `ip_r` in bytes. Returns `ip_r`, or NULL (nothing written) when `ip` is
 * not accepted by mhchecklib_check_IP4, has not exactly three dots, has more
 * than 15 characters, or the result with its terminator does not fit. */
QELSDK_API char *mhchecklib_reverse_IP4(const char *ip, char *ip_r, unsigned len);
/* The offset just after the `part`-th dot of a valid IPv4 text (0 for part
 * 0); -1 for NULL, part > 3, an invalid text or fewer dots. */
QELSDK_API int mhchecklib_IP4_part_shift(const char *ip, unsigned part);
/* `ip` + mhchecklib_IP4_part_shift, or NULL. */
QELSDK_API char *mhchecklib_get_trunc_IP(char *ip, unsigned part);
/* Normalises `domain` in place: with `trunc_fl` or `dot_cut_fl` trailing
 * dots go, with `low_fl` A-Z are lower-cased, with `trunc_fl` the offsets of
 * the registrable part (`*tr_len_out`) and public suffix (`*tld_len_out`,
 * may be NULL) are found through the top-level-domain list. Returns 0; 1 for
 * NULL or truncation without `tr_len_out`; 2 for an empty text; 3 for a
 * text of dots or one whose registrable part cannot be found. A whole-text
 * public suffix succeeds with both offsets 0. A failed call may already have
 * cut dots and lower-cased the text. */
QELSDK_API MHChErrT mhchecklib_trunc_and_low_domain(char *domain, unsigned *tr_len_out,
                                                    unsigned *tld_len_out, unsigned trunc_fl,
                                                    unsigned low_fl, unsigned dot_cut_fl);
/* 0 for a valid domain; 1 for NULL; 2 for an empty text or one of 256
 * characters or more; 3 for an invalid one. `domain` is not changed. */
QELSDK_API MHChErrT mhchecklib_check_domain(const char *domain);
/* Splits `email` at its first "@": `*domain` points after it, `*user_len`
 * and `*domain_len` are the lengths before and after it (measured before
 * normalisation); the domain part is then normalised in place (lower case,
 * no trailing dots) and `*tr_len_out`, `*tld_len_out` (may be NULL) get its
 * offsets. Returns 2 for a NULL pointer, 3 without "@", 4 for an empty user
 * part or one over 255 characters, 5 for an empty domain part, one over 256
 * characters or one that does not normalise; else 0. */
QELSDK_API MHChEmailErrT mhchecklib_parseEmail(char *email, unsigned *user_len, char **domain,
                                               unsigned *domain_len, unsigned *tr_len_out,
                                               unsigned *tld_len_out);
/* Normalises `d->value` in place, stores both offsets and returns
 * `d->value` + `tr_shift`; NULL for NULL or a failed normalisation. */
QELSDK_API char *mhchecklib_get_trunc_domain(PMHChDomainS d);
/* Fills the offsets of `d` for an object of `type` and returns its
 * truncated form: IP (a reversed text with at least two dots), domain
 * (mhchecklib_get_trunc_domain) or text (offsets 0, `value` itself); NULL
 * for other types, NULL arguments or an invalid value. */
QELSDK_API char *mhchecklib_get_trunc_value(int type, PMHChDomainS d);
/* Writes "www." + `domain` into `www_domain` when the length of `domain` +
 * 4 is below both `www_len` and 256; returns `www_domain`, else NULL with
 * nothing written. */
QELSDK_API char *mhchecklib_get_www(char *www_domain, const char *domain, unsigned www_len);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_TYPES_H */
