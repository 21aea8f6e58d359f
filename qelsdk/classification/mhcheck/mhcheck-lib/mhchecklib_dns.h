/*
 * mhchecklib_dns: the header-chain checker's DNS knowledge base.
 *
 * A DNS context (`MHCheckDNSContextStruct`) is the store of everything known
 * about the IPs, domains and record texts of one message. Each distinct
 * (type, value) becomes exactly one DNS object (`DNSObjectInfoStruct`);
 * answers are stored as record lists that link objects (an A list of a
 * domain holds IP objects, a PTR list of an IP holds domain objects), and
 * storing one answer also fills the chained lists (addresses of the MX hosts,
 * PTR names of those addresses) and the reverse lists (domains that have
 * this IP). On request an object gets record contexts: hash sets of
 * everything around it, so two objects can be tested for a shared member in
 * one step. Relation pairs keep, per ordered pair of objects, the relation
 * bits evaluated and found.
 *
 * The checker never performs DNS lookups: its callers resolve the questions
 * and feed the answers back.
 *
 * Memory: objects, their values, query and record slots and record-list
 * headers are carved from the context's pool (4096-byte blocks) and released
 * all at once by mhchecklib_dns_ctx_reset; pointers to objects stay valid
 * until then and objects are compared by identity everywhere. Strings handed
 * out belong to the context and stay valid until its next reset.
 *
 * Thread safety: none. A DNS context, its clients and everything in it are
 * used by one thread at a time; callbacks run inside the caller's calls.
 */
#ifndef MHCHECKLIB_DNS_H
#define MHCHECKLIB_DNS_H

#include "qelsdk_hashtable.h"
#include "qelsdk_export.h"

#include "../mhcheck-storages/mhcheck_storages.h"
#include "mhchecklib_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DNSObjectInfoStruct DNSObjectInfoStruct;
typedef DNSObjectInfoStruct *PDNSObjInfoS;
typedef struct MHCheckDNSContextStruct MHCheckDNSContextStruct;
typedef MHCheckDNSContextStruct *PMHChDNSCtxS;
typedef struct MHCheckDNSClientStruct MHCheckDNSClientStruct;
typedef MHCheckDNSClientStruct *PMHChDNSClientS;

/* ------------------------------------------------------------------------ */
/* Memory pool                                                               */
/* ------------------------------------------------------------------------ */

typedef struct MHCheckMemoryStruct {
  unsigned char *free_block; /* first free byte of the current block */
  unsigned free_block_size;  /* bytes left there */
  unsigned block_size;
  MHCheckArrayS mem_blocks;  /* every block pointer, freed at reset */
} MHCheckMemoryStruct;
typedef MHCheckMemoryStruct MHChMemS;
typedef MHCheckMemoryStruct *PMHChMemS;

/* 1 for NULL, 2 for block size 0, else 0 with no block yet. */
QELSDK_API MHChErrT mhchecklib_memory_init(PMHChMemS mem, unsigned block_size);
/* Zeroed memory of nmemb * size bytes aligned for any type, owned by the
 * pool; NULL for NULL, a product of 0 or one that overflows, or no memory.
 * A request larger than the block size gets a block of its own and leaves
 * the current block untouched. */
QELSDK_API void *mhchecklib_memory_get(PMHChMemS mem, unsigned nmemb, unsigned size);
/* Frees every block; the pool stays usable. */
QELSDK_API void mhchecklib_memory_reset(PMHChMemS mem);
/* Frees every block and the block record. */
QELSDK_API void mhchecklib_memory_release(PMHChMemS mem);

/* ------------------------------------------------------------------------ */
/* Objects                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct DNSObjectStruct {
  MHChDNSObjT type;
  MHChDomainS data; /* value and truncation offsets */
} DNSObjectStruct;
typedef DNSObjectStruct DNSObjS;

/* Record slots: `rr_array[slot]` is NULL until the first member, then a list
 * of object pointers (slot enumerations in mhchecklib_types.h). */
typedef struct RRsStruct {
  PMHCheckArrayS *rr_array;
} RRsStruct;

/* Record contexts of an object: hash sets of object pointers, NULL until
 * built. A_ctx, MX_ctx and NS_ctx belong to domains, IP_ctx to IPs. */
typedef QELSDK_HASHTABLE DNSRRCtx;
typedef struct MHCheckDNSObjectCtxStruct {
  DNSRRCtx A_ctx;
  DNSRRCtx MX_ctx;
  DNSRRCtx NS_ctx;
  DNSRRCtx IP_ctx;
} MHCheckDNSObjectCtxStruct;
typedef MHCheckDNSObjectCtxStruct *PMHChDNSObjCtxS;

struct MHCheckQueryPrivateRRStruct;

/* One per distinct (type, value) of a context. An IP object holds the
 * reversed text ('7.2.0.192'); a domain object the lower-cased name without
 * trailing dots; a text object the record text as given. */
struct DNSObjectInfoStruct {
  DNSObjS object;
  PMHChDNSObjCtxS ctxs;   /* record contexts, NULL until built */
  PDNSObjInfoS tr_object; /* registrable part of a domain, /24 of an IP */
  PDNSObjInfoS www_object; /* "www." + the domain; NULL until asked for */
  PDNSObjInfoS IPR_object; /* IP object of the forward text, linked both ways */
  struct MHCheckQueryPrivateRRStruct **rrqs; /* query slots (3 IP, 12 domain) */
  RRsStruct rrs;          /* record slots (4 IP, 13 domain, 1 text) */
};

/* ------------------------------------------------------------------------ */
/* Stored queries                                                            */
/* ------------------------------------------------------------------------ */

/* Head of every stored query. `clq_mask` has one byte per client slot: 0x1
 * the client subscribed, 0x2 the client awaits the query. */
typedef struct MHCheckQueryPrivateStruct {
  MHChDNSRltnT rType;
  MHChQStT state;
  unsigned char *clq_mask;
} MHCheckQueryPrivateStruct;
typedef MHCheckQueryPrivateStruct MHChQPrS;
typedef MHCheckQueryPrivateStruct *PMHChQPrS;

/* Record queries, simple (TXT, A, MX, NS of a domain; PTR of an IP) and
 * chained. */
typedef struct MHCheckQueryPrivateRRStruct {
  MHChQPrS head;
  PMHChListS rr_ql;     /* links of a chained query; NULL for a simple one */
  PMHCheckArrayS rr_pqa; /* chained queries waiting on a simple one */
  unsigned updated_fl;
  struct {
    PDNSObjInfoS object;
  } data;
} MHCheckQueryPrivateRRStruct;
typedef MHCheckQueryPrivateRRStruct MHChQPrS_RR;
typedef MHCheckQueryPrivateRRStruct *PMHChQPrS_RR;

/* One link of a chained query (list value of data type 1). */
typedef struct MHCheckQueryPrivateListItemStruct {
  unsigned level;
  PMHChQPrS_RR rr_query;
} MHCheckQueryPrivateListItemStruct;
typedef MHCheckQueryPrivateListItemStruct *PMHChQPrLIS;
#define MHCH_QUERY_LINK_DATA_TYPE 1

typedef struct MHCheckQueryPrivateSPFStruct {
  MHChQPrS head;
  struct {
    PDNSObjInfoS domain;
    PDNSObjInfoS IP;
  } data;
} MHCheckQueryPrivateSPFStruct;
typedef MHCheckQueryPrivateSPFStruct MHChQPrS_SPF;

typedef struct MHCheckQueryPrivateIPDomainStruct {
  MHChQPrS head;
  struct {
    PDNSObjInfoS IP;
    PDNSObjInfoS domain;
    unsigned mask;
  } data;
} MHCheckQueryPrivateIPDomainStruct;
typedef MHCheckQueryPrivateIPDomainStruct MHChQPrS_IPD;

typedef struct MHCheckQueryPrivateDomainDomainStruct {
  MHChQPrS head;
  struct {
    PDNSObjInfoS domain1;
    PDNSObjInfoS domain2;
    unsigned mask;
  } data;
} MHCheckQueryPrivateDomainDomainStruct;
typedef MHCheckQueryPrivateDomainDomainStruct MHChQPrS_DD;

typedef struct MHCheckQueryPrivateMTADomainStruct {
  MHChQPrS head;
  struct {
    PDNSObjInfoS frIP;
    PDNSObjInfoS frHELO;
    PDNSObjInfoS frRDNS;
    PDNSObjInfoS domain;
    unsigned mask;
  } data;
} MHCheckQueryPrivateMTADomainStruct;
typedef MHCheckQueryPrivateMTADomainStruct MHChQPrS_MTAD;

/* Frees a chained query's link record (list free callback). */
QELSDK_API void mhchecklib_query_list_item_release(MHChStDataS data);

/* ------------------------------------------------------------------------ */
/* Clients                                                                   */
/* ------------------------------------------------------------------------ */

typedef void (*MHCheck_DNS_Client_New_Q_State_Callback)(void *ctx_ext, PMHChQPrS query);
typedef void (*MHCheck_DNS_Client_Asked_Q_Callback)(void *ctx_ext, PMHChQPrS query);
typedef void (*MHCheck_DNS_Client_Done_Q_Callback)(void *ctx_ext, PMHChQPrS query);

/* A checker context's membership of a DNS context, embedded in the checker
 * context. */
struct MHCheckDNSClientStruct {
  PMHChDNSCtxS dns_ctx; /* NULL when not subscribed */
  int clientID;         /* its slot in dns_ctx, -1 when none */
  void *ctx_ext;        /* the owner's pointer, passed to the callbacks */
  MHCheck_DNS_Client_New_Q_State_Callback new_q_state_callback;
  MHCheck_DNS_Client_Asked_Q_Callback new_q_callback;
  MHCheck_DNS_Client_Done_Q_Callback done_q_callback;
  unsigned ext_rltn;         /* relation bits come from caller-fed pairs */
  unsigned no_dns_info_mode; /* the client gives up on DNS */
};

/* 1 for NULL; else 0 with no context, clientID -1, both modes 0. */
QELSDK_API MHChErrT mhchecklib_dns_client_init(PMHChDNSClientS client, void *ctx_ext,
                                               MHCheck_DNS_Client_New_Q_State_Callback state_cb,
                                               MHCheck_DNS_Client_Asked_Q_Callback asked_cb,
                                               MHCheck_DNS_Client_Done_Q_Callback done_cb);
/* 1 for NULL arguments; 0 when the client already holds a slot of `ctx`; 7
 * when it belongs to another context (unsubscribe it there first); 3 when no
 * slot is free; else the first free slot takes the client and 0. */
QELSDK_API MHChErrT mhchecklib_subscribe_dns_client(PMHChDNSCtxS ctx, PMHChDNSClientS client);
/* For a client holding a slot of `ctx`: clears its byte in every stored
 * query, frees the slot and its awaited count and detaches the client. */
QELSDK_API void mhchecklib_unsubscribe_dns_client(PMHChDNSCtxS ctx, PMHChDNSClientS client);

/* ------------------------------------------------------------------------ */
/* The DNS context                                                           */
/* ------------------------------------------------------------------------ */

struct MHCheckDNSContextStruct {
  QELSDK_HASHTABLE hash_resolve_info;    /* objects by (type, value); not owning */
  QELSDK_HASHTABLE hash_rltn_pairs;      /* relation pairs by objects; owning */
  QELSDK_HASHTABLE hash_queries;         /* stored queries; not owning */
  QELSDK_HASHTABLE hash_awaited_queries; /* awaited queries by pointer */
  MHCheckArrayS update_qa;               /* queries to re-evaluate */
  unsigned update_rltn_q_fl;             /* relation results changed */
  PMHChDNSClientS *dns_clients;          /* client slots; NULL = free */
  unsigned *dns_clients_awq;             /* per slot: queries awaited */
  unsigned char *dns_clients_mask;       /* per slot: scratch mask */
  unsigned dns_clients_max;
  MHChMemS mem_blocks;                   /* the pool */
  unsigned q_asked_num;                  /* queries handed out since reset */
};

/* Block size of a context's pool, in bytes. */
#define MHCH_DNS_POOL_BLOCK 4096

/* 1 for NULL; 2 for dns_clients_max 0; 3 when something cannot be made
 * (everything made is released); else 0 with an empty context. */
QELSDK_API MHChErrT mhchecklib_dns_ctx_init(PMHChDNSCtxS ctx, unsigned dns_clients_max);
/* Forgets all DNS knowledge (objects, pairs, queries, pool) and keeps the
 * clients, whose awaited counts and no-DNS-info modes are cleared. */
QELSDK_API void mhchecklib_dns_ctx_reset(PMHChDNSCtxS ctx);
/* Resets, unsubscribes every client and frees everything the context owns. */
QELSDK_API void mhchecklib_dns_ctx_release(PMHChDNSCtxS ctx);

/* Allocates an object type's record slots from the pool, all NULL (none for
 * an unknown type). 1 for NULL arguments, 5 when the pool fails, else 0. */
QELSDK_API MHChErrT mhchecklib_RRs_init(PMHChMemS mem, MHChDNSObjT type, RRsStruct *rrs);
/* Releases the storage of every record list of the slots. */
QELSDK_API void mhchecklib_RRs_release(RRsStruct *rrs, MHChDNSObjT type);

/* The object with this type and value in stored form, or NULL. */
QELSDK_API PDNSObjInfoS mhchecklib_dns_object_search(PMHChDNSCtxS ctx, const char *value,
                                                     MHChDNSObjT type);
/* The object of `obj` (type, value, offsets), found or created together
 * with its truncated object; NULL for an unknown type, an empty value or no
 * memory. */
QELSDK_API PDNSObjInfoS mhchecklib_dns_object_create_prepared(PMHChDNSCtxS ctx, DNSObjS obj);
/* The object of `value` (stored form; a domain is normalised in the
 * caller's buffer), found or created; NULL when the value is invalid. */
QELSDK_API PDNSObjInfoS mhchecklib_dns_object_create(PMHChDNSCtxS ctx, char *value,
                                                     MHChDNSObjT type);
/* The IP object of a forward dotted IPv4 text; NULL for a text that
 * mhchecklib_check_IP4 rejects or that has not exactly three dots. */
QELSDK_API PDNSObjInfoS mhchecklib_check_in_IP(PMHChDNSCtxS ctx, const char *ip);
/* The domain object of a name; NULL for 256 characters or more or a name
 * that does not normalise. The caller's text is not changed. */
QELSDK_API PDNSObjInfoS mhchecklib_check_in_domain(PMHChDNSCtxS ctx, const char *domain);
/* The text object of a record text (offsets 0). */
QELSDK_API PDNSObjInfoS mhchecklib_check_in_binary(PMHChDNSCtxS ctx, const char *text);
/* The IP object of the reversed text of `ip_obj`, linked both ways; NULL for
 * a non-IP object or a value that cannot be reversed. */
QELSDK_API PDNSObjInfoS mhchecklib_dns_object_init_IPR(PMHChDNSCtxS ctx, PDNSObjInfoS ip_obj);
/* The object of "www." + the domain (the object itself when it begins with
 * "www."); NULL for a non-domain or a name that would be too long. */
QELSDK_API PDNSObjInfoS mhchecklib_dns_object_init_www(PMHChDNSCtxS ctx, PDNSObjInfoS d_obj);
/* The record slots, or the record-context set, of the object found by value
 * and type; NULL when there is none. */
QELSDK_API RRsStruct *mhchecklib_get_RRs(PMHChDNSCtxS ctx, const char *value, MHChDNSObjT type);
QELSDK_API PMHChDNSObjCtxS mhchecklib_dns_obj_ctx_get(PMHChDNSCtxS ctx, const char *value,
                                                      MHChDNSObjT type);

/* ------------------------------------------------------------------------ */
/* Hash and equality functions of the checker's tables                       */
/* ------------------------------------------------------------------------ */

/* Key of the table of checks already done. */
typedef struct MHChecksDoneHashItem {
  void *obj1;
  int attr1;
  void *obj2;
  int attr2;
} MHChecksDoneHashItem;
typedef MHChecksDoneHashItem MHChDoneHI;

QELSDK_API unsigned mhchecklib_voidp_hash(void *p);
QELSDK_API int mhchecklib_voidp_hash_equal(void *p1, void *p2);
QELSDK_API void mhchecklib_voidp_hash_finished(QELSDK_HASHTABLE h);
QELSDK_API unsigned mhchecklib_DNSObjCtx_hash(void *obj);
QELSDK_API int mhchecklib_DNSObjCtx_hash_equal(void *obj1, void *obj2);
QELSDK_API void mhchecklib_DNSObjCtx_hash_finished(QELSDK_HASHTABLE h);
QELSDK_API unsigned mhchecklib_RltnPair_hash(void *pair);
QELSDK_API int mhchecklib_RltnPair_hash_equal(void *pair1, void *pair2);
QELSDK_API void mhchecklib_RltnPair_hash_finished(QELSDK_HASHTABLE h);
QELSDK_API unsigned mhchecklib_MHChDone_hash(void *item);
QELSDK_API int mhchecklib_MHChDone_hash_equal(void *item1, void *item2);
QELSDK_API void mhchecklib_MHChDone_hash_finished(QELSDK_HASHTABLE h);
QELSDK_API unsigned mhchecklib_DNSObj_hash(void *obj);
QELSDK_API int mhchecklib_DNSObj_hash_equal(void *obj1, void *obj2);
/* Releases what every object owns outside the pool, then empties the
 * table. */
QELSDK_API void mhchecklib_DNSObj_hash_finished(QELSDK_HASHTABLE h);
QELSDK_API unsigned mhchecklib_string_hash(void *str);
QELSDK_API int mhchecklib_string_hash_equal(void *str1, void *str2);
QELSDK_API void mhchecklib_string_hash_finished(QELSDK_HASHTABLE h);
QELSDK_API unsigned mhchecklib_QueryS_hash(void *query);
QELSDK_API int mhchecklib_QueryS_hash_equal(void *query1, void *query2);
/* Releases each record query's link list and parent array, then empties the
 * table. */
QELSDK_API void mhchecklib_QueryS_hash_finished(QELSDK_HASHTABLE h);
/* Removes every entry (freeing values when the table owns them). */
QELSDK_API void mhchecklib_hash_finished(QELSDK_HASHTABLE h);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_DNS_H */
