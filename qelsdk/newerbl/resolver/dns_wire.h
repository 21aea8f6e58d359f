/*
 * DNS wire format of the resolver core (RFC 1035; EDNS0 of RFC 6891):
 * codes and their names, domain names in wire form, the packet parser, the
 * packet builder, record-data comparison and a dig-like printer.
 *
 * Part of the resolver's public interface; include "dns.h".
 *
 * Packets are hostile input: every parser function reads only below the
 * `end` it is given, bounds compression-pointer chains, and answers
 * DNS_E_PROTOCOL (-3) for a malformed name or record, leaving the caller's
 * cursor where it was. Builder functions never write past their buffer and
 * leave the packet unchanged when they fail.
 *
 * Thread safety: stateless functions; a dns_parse, dns_xparse, dns_packet or
 * dns_xbuild belongs to one thread at a time. Code names of unlisted codes
 * and dns_dntosp texts live in per-thread buffers, valid until the thread's
 * next such call. The printer's section names and address texts use static
 * buffers: concurrent printers serialise.
 */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_WIRE_H
#define QELSDK_NEWERBL_RESOLVER_DNS_WIRE_H

#include "dns.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Codes and their names                                                     */
/* ------------------------------------------------------------------------ */

/* Never renumbered: wire values. */
enum dns_class { DNS_C_INVALID = 0, DNS_C_IN = 1, DNS_C_CH = 3, DNS_C_HS = 4, DNS_C_NONE = 254, DNS_C_ANY = 255 };

enum dns_type {
  DNS_T_INVALID = 0, DNS_T_A = 1, DNS_T_NS = 2, DNS_T_MD = 3, DNS_T_MF = 4, DNS_T_CNAME = 5,
  DNS_T_SOA = 6, DNS_T_MB = 7, DNS_T_MG = 8, DNS_T_MR = 9, DNS_T_NULL = 10, DNS_T_WKS = 11,
  DNS_T_PTR = 12, DNS_T_HINFO = 13, DNS_T_MINFO = 14, DNS_T_MX = 15, DNS_T_TXT = 16, DNS_T_RP = 17,
  DNS_T_AFSDB = 18, DNS_T_X25 = 19, DNS_T_ISDN = 20, DNS_T_RT = 21, DNS_T_NSAP = 22,
  DNS_T_NSAP_PTR = 23, DNS_T_SIG = 24, DNS_T_KEY = 25, DNS_T_PX = 26, DNS_T_GPOS = 27,
  DNS_T_AAAA = 28, DNS_T_LOC = 29, DNS_T_NXT = 30, DNS_T_EID = 31, DNS_T_NIMLOC = 32, DNS_T_SRV = 33,
  DNS_T_ATMA = 34, DNS_T_NAPTR = 35, DNS_T_KX = 36, DNS_T_CERT = 37, DNS_T_A6 = 38, DNS_T_DNAME = 39,
  DNS_T_SINK = 40, DNS_T_OPT = 41, DNS_T_APL = 42, DNS_T_DS = 43, DNS_T_SSHFP = 44,
  DNS_T_IPSECKEY = 45, DNS_T_RRSIG = 46, DNS_T_NSEC = 47, DNS_T_DNSKEY = 48, DNS_T_DHCID = 49,
  DNS_T_NSEC3 = 50, DNS_T_NSEC3PARAM = 51, DNS_T_HIP = 55, DNS_T_NINFO = 56, DNS_T_RKEY = 57,
  DNS_T_TALINK = 58, DNS_T_SPF = 99, DNS_T_UINFO = 100, DNS_T_UID = 101, DNS_T_GID = 102,
  DNS_T_UNSPEC = 103, DNS_T_TKEY = 249, DNS_T_TSIG = 250, DNS_T_IXFR = 251, DNS_T_AXFR = 252,
  DNS_T_MAILB = 253, DNS_T_MAILA = 254, DNS_T_ANY = 255, DNS_T_URI = 256, DNS_T_TA = 32768,
  DNS_T_DLV = 32769, DNS_T_MAX = 65535
};

/* Opcode 15 marks a query to the private distributed cache. */
enum dns_opcode { DNS_O_QUERY = 0, DNS_O_IQUERY = 1, DNS_O_STATUS = 2, DNS_O_NOTIFY = 4, DNS_O_UPDATE = 5, DNS_O_DCACHE = 15 };

/* Response code 4095 marks a failed answer of the distributed cache. */
enum dns_rcode {
  DNS_R_NOERROR = 0, DNS_R_FORMERR = 1, DNS_R_SERVFAIL = 2, DNS_R_NXDOMAIN = 3, DNS_R_NOTIMPL = 4,
  DNS_R_REFUSED = 5, DNS_R_YXDOMAIN = 6, DNS_R_YXRRSET = 7, DNS_R_NXRRSET = 8, DNS_R_NOTAUTH = 9,
  DNS_R_NOTZONE = 10, DNS_R_BADSIG = 16, DNS_R_BADKEY = 17, DNS_R_BADTIME = 18, DNS_R_BADMODE = 19,
  DNS_R_BADNAME = 20, DNS_R_BADALG = 21, DNS_R_BADTRUNC = 22, DNS_R_DCFAIL = 4095
};

/* EDNS0 option codes; ANY also filters for every option. */
enum dns_xopt { DNS_XO_INVALID = 0, DNS_XO_LLQ = 1, DNS_XO_UL = 2, DNS_XO_NSID = 3, DNS_XO_OWNER = 4, DNS_XO_ANY = 65535 };

/* Name tables in the order of the enumerations, ended by a null name. */
QELSDK_API extern const dns_nameval dns_classtab[];
QELSDK_API extern const dns_nameval dns_typetab[];
QELSDK_API extern const dns_nameval dns_rcodetab[];
QELSDK_API extern const dns_nameval dns_opcodetab[];
QELSDK_API extern const dns_nameval dns_xopttab[];
QELSDK_API extern const dns_nameval dns_prototab[];

/* The table name of a code, or "CLASS#n", "TYPE#n", "RCODE#n", "OPCODE#n",
 * "XOPT#n", "PROTO#n" in the calling thread's buffer (valid until its next
 * call for an unlisted code). */
QELSDK_API const char *dns_classname(int code);
QELSDK_API const char *dns_typename(int code);
QELSDK_API const char *dns_rcodename(int code);
QELSDK_API const char *dns_opcodename(int code);
QELSDK_API const char *dns_xoptname(int code);
QELSDK_API const char *dns_protoname(int code);

/* ------------------------------------------------------------------------ */
/* Domain names in wire form                                                 */
/* ------------------------------------------------------------------------ */

/* One byte of a wire name: labels of 1 to 63 bytes, each after its length
 * byte, ended by a zero byte; at most 255 bytes in all. */
typedef unsigned char dnsc_t;

#define DNS_MAXDN 255     /* wire name with its zero byte */
#define DNS_MAXLABEL 63
#define DNS_MAXNAME 1024  /* text name with its NUL */
#define DNS_HSIZE 12      /* message header */

QELSDK_API extern const dnsc_t dns_inaddr_arpa_dn[14]; /* in-addr.arpa (RFC 1035) */
QELSDK_API extern const dnsc_t dns_ip6_arpa_dn[10];    /* ip6.arpa (RFC 3596) */

/* These take well-formed wire names (never packet data). */
QELSDK_API unsigned dns_dnlen(const dnsc_t *dn);     /* with the zero byte */
QELSDK_API unsigned dns_dnlabels(const dnsc_t *dn);  /* 0 for the root */
QELSDK_API const dnsc_t *dns_dnnextlabel(const dnsc_t *dn); /* null at the root */
/* The suffix with exactly `level` labels; null when there are fewer. */
QELSDK_API const dnsc_t *dns_dnlevellabel(const dnsc_t *dn, unsigned level);
/* Length of dn1 when equal ignoring ASCII case, else 0. */
QELSDK_API unsigned dns_dnequal(const dnsc_t *dn1, const dnsc_t *dn2);
/* Labels of `ldn` above `sdn` when sdn is its suffix (0 when equal); -1 otherwise. */
QELSDK_API int dns_dnsuffix(const dnsc_t *ldn, const dnsc_t *sdn);
/* Total order: label by label from the leftmost, folded bytes, shorter
 * label first, fewer labels first. */
QELSDK_API int dns_dncmp(const dnsc_t *dn1, const dnsc_t *dn2);
QELSDK_API void dns_dnup(dnsc_t *dn);
QELSDK_API void dns_dnlw(dnsc_t *dn);
/* Copy; its length, or 0 when ddnsiz is smaller. */
QELSDK_API unsigned dns_dntodn(const dnsc_t *sdn, dnsc_t *ddn, unsigned ddnsiz);
/* Appends sdn in place of ddn's zero byte; the new length, or 0 when
 * ddnsiz < dns_dnlen(ddn) - 1 + dns_dnlen(sdn). */
QELSDK_API unsigned dns_dncat(const dnsc_t *sdn, dnsc_t *ddn, unsigned ddnsiz);
/* A copy from dns_calloc (free with dns_free); null for null or no memory. */
QELSDK_API dnsc_t *dns_dndup(const dnsc_t *dn);
/* Text (namelen 0: up to its NUL) to wire form: the length written; 0 when
 * dnsiz is too small (below 255), -1 for an invalid or too long name.
 * *isabs (when given) is set on success: 1 for a name ending in a dot. */
QELSDK_API int dns_ptodn(const char *name, unsigned namelen, dnsc_t *dn, unsigned dnsiz, int *isabs);
/* Wire to text, escapes as in master files (\. \" \$ \; \@ \\ and \DDD for
 * bytes outside 0x21..0x7e); the length with the NUL, 0 when namesiz is too
 * small (below 1024), -20 otherwise. _abs adds the final dot. */
QELSDK_API int dns_dntop(const dnsc_t *dn, char *name, unsigned namesiz);
QELSDK_API int dns_dntop_abs(const dnsc_t *dn, char *name, unsigned namesiz);
/* The buffer size dns_dntop needs (NUL included); 0 above 1024. */
QELSDK_API unsigned dns_dntop_size(const dnsc_t *dn);
/* The text in the calling thread's 1024-byte buffer; null on failure. */
QELSDK_API const char *dns_dntosp(const dnsc_t *dn);
QELSDK_API const char *dns_dntosp_abs(const dnsc_t *dn);
/* Reverse labels of a 4-byte resp. 16-byte address at dn, before dne; the
 * position after them (no zero byte), or null when they do not fit. */
QELSDK_API dnsc_t *dns_a4todn_(const void *addr, dnsc_t *dn, const dnsc_t *dne);
QELSDK_API dnsc_t *dns_a6todn_(const void *addr, dnsc_t *dn, const dnsc_t *dne);
/* Reverse name under `tdn` (null: the RFC zone): its length, 0 (buffer too
 * small) or -1 (longer than 255 bytes). */
QELSDK_API int dns_a4todn(const void *addr, const dnsc_t *tdn, dnsc_t *dn, unsigned dnsiz);
QELSDK_API int dns_a6todn(const void *addr, const dnsc_t *tdn, dnsc_t *dn, unsigned dnsiz);
QELSDK_API int dns_satodn(const dns_sockaddr *sa, const dnsc_t *tdn, dnsc_t *dn, unsigned dnsiz);
/* The same with the zone as text (null: the RFC zone). */
QELSDK_API int dns_a4ptodn(const void *addr, const char *tname, dnsc_t *dn, unsigned dnsiz);
QELSDK_API int dns_a6ptodn(const void *addr, const char *tname, dnsc_t *dn, unsigned dnsiz);

/* ------------------------------------------------------------------------ */
/* Packet parser                                                             */
/* ------------------------------------------------------------------------ */

/* Header byte offsets and flags. */
enum { DNS_H_QID = 0, DNS_H_F1 = 2, DNS_H_F2 = 3, DNS_H_QDCNT = 4, DNS_H_ANCNT = 6, DNS_H_NSCNT = 8, DNS_H_ARCNT = 10 };
#define DNS_HF1_QR 0x80
#define DNS_HF1_OPCODE 0x78
#define DNS_HF1_AA 0x04
#define DNS_HF1_TC 0x02
#define DNS_HF1_RD 0x01
#define DNS_HF2_RA 0x80
#define DNS_HF2_Z 0x40
#define DNS_HF2_AD 0x20
#define DNS_HF2_CD 0x10
#define DNS_HF2_RCODE 0x0F

/* EDNS0: fields of the OPT record's TTL, and the option header. */
#define DNS_X_RCODE 0xFF000000u
#define DNS_X_VER 0x00FF0000u
#define DNS_X_DO 0x8000u
#define DNS_X_Z 0x7FFFu
#define DNS_XR_HSZ 4
#define DNS_XR_OPT 0
#define DNS_XR_VSZ 2

/* Sections; only the low three bits select a slot (0 to 3), so the UPDATE
 * sections ZN, PR, UD use slots 1, 2, 3. */
typedef enum dns_section {
  DNS_S_QD = 0, DNS_S_AN = 1, DNS_S_NS = 2, DNS_S_AR = 3, DNS_S_ANY = 4, DNS_S_ALL = 4,
  DNS_S_ZN = 9, DNS_S_PR = 10, DNS_S_UD = 11
} dns_section;

/* One record as read. Class and type are plain ints: wire values outside the
 * named ones (an OPT record's class is a UDP size) are kept as they are. */
typedef struct dns_rr {
  dnsc_t dnsrr_dn[DNS_MAXDN]; /* owner, decompressed */
  int dnsrr_cls;
  int dnsrr_typ;
  int32_t dnsrr_ttl;
  unsigned dnsrr_dsz;          /* data length */
  const dnsc_t *dnsrr_dptr;    /* data inside the packet (0 / null for a question) */
  const dnsc_t *dnsrr_dend;
} dns_rr;

/* Iteration state over one message. */
typedef struct dns_parse {
  const dnsc_t *dnsp_pkt;
  const dnsc_t *dnsp_end;
  const dnsc_t *dnsp_secs[4]; /* section starts once known */
  const dnsc_t *dnsp_cur;     /* next record */
  int dnsp_sec;               /* section being walked */
  int dnsp_rrl;               /* records left in this iteration */
  int dnsp_rrls;              /* records left in the current section */
  int dnsp_nrr;               /* records that matched */
  int dnsp_nalias;            /* aliases followed; negative: none followed */
  int dnsp_ttl;               /* smallest TTL seen; 0x7FFFFFFF after a rewind */
  const dnsc_t *dnsp_qdn;     /* owner filter or null */
  int dnsp_qcls;              /* 255: any */
  int dnsp_qtyp;              /* 255: any */
  dnsc_t dnsp_dnbuf[DNS_MAXDN]; /* current alias target */
} dns_parse;

/* One EDNS0 option. */
typedef struct dns_xr {
  int dnsxr_opt;
  unsigned dnsxr_vsz;
  const dnsc_t *dnsxr_vptr;
  const dnsc_t *dnsxr_vend;
} dns_xr;

/* Iteration over the options of one OPT record. */
typedef struct dns_xparse {
  unsigned dnsxp_xver;
  unsigned dnsxp_udpsiz;
  unsigned dnsxp_rcx;    /* upper eight bits of the extended rcode */
  unsigned dnsxp_xflags; /* only DNS_X_DO is kept */
  const dnsc_t *dnsxp_dptr;
  const dnsc_t *dnsxp_dend;
  const dnsc_t *dnsxp_cur;
  int dnsxp_qxopt;       /* DNS_XO_ANY: every option */
  int dnsxp_nxr;
} dns_xparse;

/*
 * Names inside packets. `pkt` is the message start (pointers count from
 * it; null: pointers are not allowed, DNS_E_BADQUERY); `end` the end of its
 * bytes. A pointer is any length byte of 0x40 or more; its 14-bit offset
 * must be at least the header size (12, or `hsize` in the _ variants) and
 * below `end`. Decompression follows at most 100 pointers per name, the
 * counting, walking and comparing functions at most 99. For the counting,
 * walking and comparing functions a null `end` means trusted bytes.
 */
/* Decompresses into dn (at most 255 bytes used) and moves *cur past the
 * name as it lies there. The length with the zero byte; -3 malformed (or
 * longer than 255 bytes when dnsiz >= 255); -20 when dnsiz is too small. */
QELSDK_API int dns_getdn(const dnsc_t *pkt, const dnsc_t **cur, const dnsc_t *end, dnsc_t *dn, unsigned dnsiz);
QELSDK_API int dns_getdn_(const dnsc_t *pkt, const dnsc_t **cur, const dnsc_t *end, dnsc_t *dn, unsigned dnsiz, unsigned hsize);
/* Moves *cur past the name (a pointer is checked, not followed); the
 * bytes skipped, or -3 / -7. */
QELSDK_API int dns_skipdn(const dnsc_t *pkt, const dnsc_t **cur, const dnsc_t *end);
QELSDK_API int dns_skipdn_(const dnsc_t *pkt, const dnsc_t **cur, const dnsc_t *end, unsigned hsize);
/* Decompressed length (not capped at 255) / label count; negative status on
 * a malformed name. */
QELSDK_API int dns_pdnlen(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end);
QELSDK_API int dns_pdnlen_(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end, unsigned hsize);
QELSDK_API int dns_pdnlabels(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end);
QELSDK_API int dns_pdnlabels_(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end, unsigned hsize);
/* Position of the second label (pointers followed); null at the root or on
 * a malformed name. *njmp (when given) gets the pointers followed. */
QELSDK_API const dnsc_t *dns_pdnnextlabel(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end);
QELSDK_API const dnsc_t *dns_pdnnextlabel_(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end, unsigned hsize, unsigned *njmp);
/* Position of the suffix with `level` labels (cur itself when level >= the
 * label count); nlab is the label count or 0 to count. Null when malformed. */
QELSDK_API const dnsc_t *dns_pdnlevellabel(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end, unsigned level, unsigned nlab);
QELSDK_API const dnsc_t *dns_pdnlevellabel_(const dnsc_t *pkt, const dnsc_t *cur, const dnsc_t *end, unsigned level, unsigned nlab, unsigned hsize, unsigned *njmp);
/* 0 when equal ignoring ASCII case; a fault in name 1 gives -1, in name 2
 * gives 1; otherwise the difference that decided. */
QELSDK_API int dns_pdncmp(const dnsc_t *pkt1, const dnsc_t *cur1, const dnsc_t *end1,
                          const dnsc_t *pkt2, const dnsc_t *cur2, const dnsc_t *end2);
QELSDK_API int dns_pdncmp_(const dnsc_t *pkt1, const dnsc_t *cur1, const dnsc_t *end1, unsigned hsize1,
                           const dnsc_t *pkt2, const dnsc_t *cur2, const dnsc_t *end2, unsigned hsize2);

/* Reads one record (a question entry when sec's low three bits are 0) and
 * moves *cur past it: 0 or -3. */
QELSDK_API int dns_getrr(const dnsc_t *pkt, const dnsc_t **cur, const dnsc_t *end, int sec, dns_rr *rr);
/* Prepares p for pkt..end; with `cur` (the position after the question)
 * the answer section is walked, else the question section. 0 or negative
 * (-3 for a packet of 12 bytes or less). */
QELSDK_API int dns_initparse(dns_parse *p, const dnsc_t *pkt, const dnsc_t *end, const dnsc_t *cur);
/* Owner, class and type filters; 0 class or type means any. */
QELSDK_API void dns_parse_filter(dns_parse *p, const dnsc_t *qdn, int cls, int typ);
/* 1 with the next matching record (CNAME aliases of the filter name
 * followed in the answer section), 0 at the end, -3 on a malformed record
 * (position unchanged). */
QELSDK_API int dns_nextrr(dns_parse *p, dns_rr *rr);
QELSDK_API int dns_skiprr(dns_parse *p); /* 1, 0 at the end, -3 */
/* 0, DNS_E_INVAL (low three bits above 3), -3 (earlier sections broken). */
QELSDK_API int dns_rewind_sec(dns_parse *p, int sec);
QELSDK_API int dns_rewind(dns_parse *p); /* all four sections */

/* EDNS0 options: 0, DNS_E_INVAL (not OPT), DNS_E_FORMERR (inconsistent
 * data), -3 (owner not the root), DNS_E_NOSYS (version not 0). */
QELSDK_API int dns_initxparse(dns_xparse *xp, const dns_rr *rr);
QELSDK_API void dns_xrewind(dns_xparse *xp);
QELSDK_API void dns_xparse_filter(dns_xparse *xp, int qxopt);
QELSDK_API int dns_nextxr(dns_xparse *xp, dns_xr *xr); /* 1, 0, DNS_E_FORMERR */
QELSDK_API int dns_skipxr(dns_xparse *xp);             /* 1, 0, DNS_E_FORMERR */

/* ------------------------------------------------------------------------ */
/* Packet builder                                                            */
/* ------------------------------------------------------------------------ */

#define DNS_PK_NDNL 128 /* compression table entries of a packet */

/* A written name usable as a compression target. */
typedef struct dns_dnl {
  uint16_t dnsl_link; /* offset of the name from the packet start */
  uint16_t dnsl_nlab; /* its label count */
} dns_dnl;

typedef struct dns_packet {
  dnsc_t *dnspk_pkt;
  dnsc_t *dnspk_cur;
  dnsc_t *dnspk_end;
  unsigned dnspk_ndnl;
  unsigned dnspk_nalias; /* CNAMEs written to the answer section */
  int dnspk_sec;         /* section records go to */
  dns_dnl dnspk_dnl[DNS_PK_NDNL];
} dns_packet;

typedef struct dns_xbuild {
  unsigned dnsxb_xver;
  unsigned dnsxb_udpsiz;
  unsigned dnsxb_rcx;
  unsigned dnsxb_xflags;
  dnsc_t *dnsxb_dptr;
  dnsc_t *dnsxb_dend;
  dnsc_t *dnsxb_cur;
} dns_xbuild;

/* Header plus one question: the bytes written (12 + name + 4); DNS_E_INVAL
 * for null arguments; -20 unless size > 22 + the name's length. */
QELSDK_API int dns_initpacket(dns_packet *pk, dnsc_t *pkt, unsigned size, const dnsc_t *qdn, int qtyp, int qcls);
/* Following records go to `next`; DNS_S_ALL finishes the packet (QR set
 * when it has answers, authority records or rcode NXDOMAIN). Returns next,
 * or DNS_E_INVAL. */
QELSDK_API int dns_end_section(dns_packet *pk, int next);
/* Appends rr (names decompressed through p's packet when p is given, else
 * plain names in rr's data), compressing its names. The bytes added; -3 for
 * a section rule or malformed data, -7 after the packet is finished, -20
 * when full; the packet is unchanged on failure. With `save` the rr's data
 * pointers are moved to the copy written. */
QELSDK_API int dns_addrr(dns_packet *pk, const dns_parse *p, const dns_rr *rr);
QELSDK_API int dns_addrr_(dns_packet *pk, const dns_parse *p, dns_rr *rr, int save);
/* What dns_addrr would add at the current position; -3 / -7 likewise. */
QELSDK_API int dns_addrr_size(const dns_packet *pk, const dns_parse *p, const dns_rr *rr);
/* Writes dn at *cur compressed against dnl[0..*ndnl) (capacity dnll) and
 * enters it; the bytes written, -20 when they do not fit, -3 when an entry
 * leads to a malformed name. */
QELSDK_API int dns_putdn(dnsc_t *pkt, dnsc_t **cur, const dnsc_t *end, dns_dnl *dnl, unsigned dnll, unsigned *ndnl, const dnsc_t *dn);
QELSDK_API int dns_putdn_(dnsc_t *pkt, dnsc_t **cur, const dnsc_t *end, dns_dnl *dnl, unsigned dnll, unsigned *ndnl, const dnsc_t *dn, unsigned hsize);
/* The bytes dns_putdn would write; `end` is the write position. */
QELSDK_API int dns_putdn_size(const dnsc_t *pkt, const dnsc_t *end, const dns_dnl *dnl, unsigned ndnl, const dnsc_t *dn);
QELSDK_API int dns_putdn_size_(const dnsc_t *pkt, const dnsc_t *end, const dns_dnl *dnl, unsigned ndnl, const dnsc_t *dn, unsigned hsize);
/* Appends an OPT record and counts it in the additional section: 0, -3,
 * -20. */
QELSDK_API int dns_addOPT(dnsc_t *pkt, dnsc_t **cur, const dnsc_t *end, const dns_rr *rr);
/* Option list in dptr (at most 255 bytes): 0, DNS_E_INVAL, DNS_E_NOSYS
 * (version not 0), -3 (UDP size above 65535 or flags other than DO). */
QELSDK_API int dns_initxbuild(dns_xbuild *xb, dnsc_t *dptr, unsigned dsz, unsigned xver, unsigned udpsiz, unsigned rcx, unsigned xflags);
QELSDK_API int dns_addxr(dns_xbuild *xb, const dns_xr *xr); /* 0, -3, -20 */
QELSDK_API int dns_finxbuild(dns_xbuild *xb, dns_rr *rr);   /* 0 */

/* ------------------------------------------------------------------------ */
/* Record-data comparison                                                    */
/* ------------------------------------------------------------------------ */

/* Compares the data of two records of `type` lying in their packets
 * (names through compression): 0 equal, otherwise the sign orders them. A
 * record whose fixed part does not fit before its packet end compares
 * unequal to any other. */
QELSDK_API int dns_rdatacmp(int type, const dnsc_t *pkt1, const dnsc_t *dptr1, unsigned dsz1, const dnsc_t *end1,
                            const dnsc_t *pkt2, const dnsc_t *dptr2, unsigned dsz2, const dnsc_t *end2);

/* ------------------------------------------------------------------------ */
/* Printer (dig-like text)                                                   */
/* ------------------------------------------------------------------------ */

/* verbose: 0 data only, 1 owner and type, 2 and more full lines with
 * header and section titles. Any byte sequence prints within its length;
 * what cannot be decoded is marked "<parse error>" or "<<ERROR>>". */
QELSDK_API void dns_printpacket(FILE *out, int verbose, const dnsc_t *pkt, unsigned size);
QELSDK_API void dns_printheader(FILE *out, int verbose, dns_parse *p);
/* 0, the negative parse status after "<<ERROR>>", DNS_E_INVAL for null p. */
QELSDK_API int dns_printsection(FILE *out, int verbose, dns_parse *p, int sec);
/* One record (p may be null for uncompressed names): 0, or -3 after
 * "<parse error>". */
QELSDK_API int dns_printrr(FILE *out, int verbose, dns_parse *p, const dns_rr *rr);
QELSDK_API int dns_printxr(FILE *out, int verbose, const dns_xr *xr);
/* "QUERY", "ANSWER", ..., or "SECTION#n" in a static buffer. */
QELSDK_API const char *dns_sectionname(int sec);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_WIRE_H */
