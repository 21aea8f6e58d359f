// Internal records of the DKIM library: the context, the handle, header
// fields, tag sets and hash streams, and the helpers the library's sources
// share. Not part of the public interface; tests may include it.
//
// Thread safety: as dkim.h. A DKIM_LIB is read-only once handles exist; a
// DKIM and everything it owns belongs to one thread at a time.
#ifndef QELSDK_DKIM_INTERNAL_H
#define QELSDK_DKIM_INTERNAL_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "dkim.h"

// Source name handed to the log functions.
#define DKIM_LOG_SRC "dkim"

// Handle state, mode and result bits (dkim_flags).
typedef uint32_t dkim_flags_t;
constexpr dkim_flags_t DKIM_PARTIAL_FLAG = 0x1;
constexpr dkim_flags_t DKIM_BODYDONE_FLAG = 0x2;
constexpr dkim_flags_t DKIM_SUBDOMAIN_FLAG = 0x4;
constexpr dkim_flags_t DKIM_SKIPBODY_FLAG = 0x8;
constexpr dkim_flags_t DKIM_STATE_INIT_FLAG = 0x10;
constexpr dkim_flags_t DKIM_STATE_HEADER_FLAG = 0x20;
constexpr dkim_flags_t DKIM_STATE_EOH1_FLAG = 0x40;
constexpr dkim_flags_t DKIM_STATE_EOH2_FLAG = 0x80;
constexpr dkim_flags_t DKIM_STATE_BODY_FLAG = 0x100;
constexpr dkim_flags_t DKIM_STATE_EOM1_FLAG = 0x200;
constexpr dkim_flags_t DKIM_STATE_EOM2_FLAG = 0x400;
constexpr dkim_flags_t DKIM_STATE_UNUSABLE_FLAG = 0x800;
constexpr dkim_flags_t DKIM_MODE_UNKNOWN_FLAG = 0x1000;
constexpr dkim_flags_t DKIM_MODE_SIGN_FLAG = 0x2000;
constexpr dkim_flags_t DKIM_MODE_VERIFY_FLAG = 0x4000;
constexpr dkim_flags_t DKIM_CHUNKSTATE_INIT_FLAG = 0x8000;
constexpr dkim_flags_t DKIM_CHUNKSTATE_HEADER_FLAG = 0x10000;
constexpr dkim_flags_t DKIM_CHUNKSTATE_BODY_FLAG = 0x20000;
constexpr dkim_flags_t DKIM_CHUNKSTATE_DONE_FLAG = 0x40000;
constexpr dkim_flags_t DKIM_PRESULT_NONE_FLAG = 0x80000;
constexpr dkim_flags_t DKIM_PRESULT_NXDOMAIN_FLAG = 0x100000;
constexpr dkim_flags_t DKIM_PRESULT_AUTHOR_FLAG = 0x200000;
// A handle that only canonicalises and hashes: its end of headers runs the
// header streams its owner added, its end of message closes the body
// streams. Used where digests are wanted without signing or verifying.
constexpr dkim_flags_t DKIM_MODE_CANON_FLAG = 0x400000;
constexpr dkim_flags_t DKIM_MODE_MASK =
    DKIM_MODE_UNKNOWN_FLAG | DKIM_MODE_SIGN_FLAG | DKIM_MODE_VERIFY_FLAG | DKIM_MODE_CANON_FLAG;
constexpr dkim_flags_t DKIM_CHUNKSTATE_MASK = DKIM_CHUNKSTATE_INIT_FLAG |
                                              DKIM_CHUNKSTATE_HEADER_FLAG |
                                              DKIM_CHUNKSTATE_BODY_FLAG | DKIM_CHUNKSTATE_DONE_FLAG;

constexpr uint32_t kDkimNoLimit = 0xffffffffu;
// Staging buffer of every hash stream: hash updates are batched to this size.
constexpr uint32_t kDkimHashBufSize = 4096;
// A header list (h=) must be shorter than this many bytes.
constexpr uint32_t kDkimHdrListMax = 4096;
// Longest header field the raw-text parser assembles (bytes beyond are dropped).
constexpr int kDkimMaxHeaderField = 65536;
// Most always-signed header names kept.
constexpr uint32_t kDkimMaxAlwaysHdrs = 64;

struct dkim_dstring {
  int ds_alloc;  // bytes allocated for ds_buf
  int ds_max;    // length stays below this; 0 or less: no limit
  int ds_len;    // length without the NUL
  unsigned char *ds_buf;
};

struct dkim_keycache;  // dkim_rsakey.cpp

// Binding of a library context to a DNS lookup context.
struct dkim_lib_resolver {
  DUDI dudi;              // NULL while none is bound
  int is_external;        // 1: the host's context, never closed here
  char *dump_file;        // owned copy of the answer cache file's path, or NULL
  // The key query of the library's own context (dkim_lib_get_key_dns); NULL
  // for a borrowed one. Signature processing calls dkim_lib_get_key_dns
  // directly for both.
  DKIM_CBSTAT (*dns_lookup)(DKIM_RESOLVER *, DKIM_SIGINFO *, unsigned int, DUDI_QUERY_NODE *, DUDI_ERR *);
};

struct dkim_async_service;  // dkim_async.cpp

struct dkim_lib {
  uint32_t dkiml_flags;
  uint32_t dkiml_timeout;  // milliseconds
  uint32_t dkiml_version;
  uint32_t dkiml_callback_int;
  uint32_t dkiml_fixedtime;  // signing time in seconds, 0 for the clock (up to 2^32 - 1 on every time_t)
  uint32_t dkiml_sigttl;      // seconds
  uint32_t dkiml_clockdrift;  // seconds
  dkim_query_t dkiml_querymethod;
  const char *const *dkiml_senderhdrs;  // caller-owned
  nametable *dkiml_alwayshdrs;          // owned
  uint32_t dkiml_alwayshdrs_count;
  const char *const *dkiml_mbs;  // caller-owned
  dkim_sig_tagvalues_cb dkiml_sig_tagvalues;
  dkim_sigs_cb dkiml_prescreen;
  dkim_sig_alloc_cb dkiml_sig_handler_alloc;
  dkim_sig_free_cb dkiml_sig_handler_free;
  dkim_sigs_cb dkiml_final;
  dkim_policy_lookup_cb dkiml_policy_lookup;
  DKIM_RESOLVER *dkiml_resolver;  // owned, always present
  uint32_t dkiml_pool_size;       // 0: asynchronous service off
  dkim_keycache *dkiml_keycache;  // owned; NULL: keys are not kept
  dkim_async_service *dkiml_async;  // owned; NULL while the service is off
};

// RSA state of one signature: the key, the signature bytes being checked
// (borrowed from the signature record) and the signature made when signing.
struct dkim_rsa {
  uint8_t rsa_pad;           // 1: PKCS #1 v1.5
  uint32_t rsa_keysize;      // bytes of the modulus
  uint32_t rsa_rsainlen;
  uint32_t rsa_rsaoutlen;
  EVP_PKEY *rsa_pkey;        // owned
  const unsigned char *rsa_rsain;  // borrowed
  unsigned char *rsa_rsaout;       // owned, rsa_keysize bytes
};

// One signature: a DKIM-Signature field being verified, or the one being
// made by a signing handle.
struct dkim_siginfo {
  uint32_t sig_flags;
  int sig_error;  // DKIM_SIGERROR_*, -1 until decided
  int sig_bh;     // DKIM_SIGBH_*
  uint32_t sig_version;
  uint32_t sig_hashtype;
  uint32_t sig_keytype;
  uint32_t sig_keybits;
  uint32_t sig_siglen;
  uint32_t sig_keylen;
  uint32_t sig_b64keylen;
  dkim_query_t sig_query;
  dkim_alg_t sig_signalg;
  dkim_canon_t sig_hdrcanonalg;
  dkim_canon_t sig_bodycanonalg;
  uint64_t sig_timestamp;
  const unsigned char *sig_domain;  // into the tag set, or the handle's copy
  uint32_t sig_domain_len;
  const unsigned char *sig_selector;
  uint32_t sig_selector_len;
  unsigned char *sig_sig;  // owned, decoded b=
  unsigned char *sig_key;  // owned, decoded p= (DER)
  const unsigned char *sig_b64key;  // into the key set
  void *sig_context;
  dkim_rsa *sig_signature;  // owned
  DKIM_CANON *sig_hdrcanon;
  DKIM_CANON *sig_bodycanon;
  DKIM_SET *sig_taglist;
  DKIM_SET *sig_keytaglist;
};

// Smallest RSA modulus accepted for signing and verifying (RFC 8301, 3.2).
constexpr uint32_t kDkimMinKeyBits = 1024;
// Longest key name ("<selector>._domainkey.<domain>") handled.
constexpr size_t kDkimMaxKeyName = 1024;
// Longest key record text taken from any source.
constexpr uint32_t kDkimMaxKeyText = 1024;

struct dkim_header {
  int hdr_flags;  // bit 0: selected by the current header selection
  uint32_t hdr_textlen;
  uint32_t hdr_namelen;
  unsigned char *hdr_text;  // owned, NUL-terminated
  unsigned char *hdr_colon;  // into hdr_text, NULL without a colon
  unsigned char *hdr_lower_name;  // owned, hdr_namelen bytes
  struct dkim_header *hdr_next;
};
constexpr int DKIM_HDR_SIGNED = 0x1;

struct dkim_plist {
  uint32_t plist_param_id;
  unsigned char *plist_value;  // into the set's text, NUL-terminated
  uint32_t plist_value_len;
  dkim_plist *plist_next;
};

struct dkim_set {
  int set_bad;
  dkim_set_t set_type;
  unsigned char *set_data;  // owned
  void *set_udata;
  dkim_plist *set_plist;
  dkim_set *set_next;
};

// One hash stream. Body streams keep the canonicaliser's state between
// pieces (see dkim_canon.cpp).
struct dkim_canon {
  int canon_done;
  int canon_hdr;
  int canon_blankline;   // body: the current line holds nothing yet
  int canon_lastchar;    // body: 13 while a CR waits for its LF
  int canon_hashtype;
  uint64_t canon_blanks;  // body: empty lines held back (wide: a body may pass 4 GiB)
  int canon_wsp;          // relaxed body: a run of blanks waits
  int canon_any;          // body: something other than held lines was seen
  uint32_t canon_hashbuflen;
  uint32_t canon_hashbufsize;
  uint32_t canon_remain;  // kDkimNoLimit: no limit
  uint32_t canon_wrote;
  uint32_t canon_length;
  dkim_canon_t canon_canon;
  unsigned char *canon_hashbuf;  // owned, kDkimHashBufSize bytes
  const unsigned char *canon_hdrlist;  // borrowed
  uint32_t canon_hdrlist_len;
  EVP_MD_CTX *canon_hash;  // owned
  unsigned char canon_digest[EVP_MAX_MD_SIZE];
  unsigned int canon_digestlen;
  DKIM_HEADER *canon_sighdr;
  // Observer of every canonical byte hashed (tests and diagnostics).
  void (*canon_tap)(void *ctx, const unsigned char *p, size_t n);
  void *canon_tap_ctx;
  dkim_canon *canon_next;
};

struct dkim {
  dkim_flags_t dkim_flags;
  uint16_t dkim_chunksm;
  uint16_t dkim_margin;
  uint32_t dkim_hdrcnt;
  uint32_t dkim_version;
  uint32_t dkim_sigcount;
  uint32_t dkim_b64siglen;
  uint32_t dkim_b64sigsize;
  uint32_t dkim_keylen;
  uint32_t dkim_bodylen;
  uint32_t dkim_signlen;
  uint32_t dkim_signer_size;
  dkim_query_t dkim_querymethod;
  dkim_canon_t dkim_hdrcanonalg;
  dkim_canon_t dkim_bodycanonalg;
  dkim_alg_t dkim_signalg;
  dkim_presults_t dkim_presult;
  struct timeval dkim_timestamp;
  const char *dkim_id;
  unsigned char *dkim_domain;
  unsigned char *dkim_user;
  unsigned char *dkim_selector;
  unsigned char *dkim_b64sig;
  unsigned char *dkim_key;  // wiped before it is freed
  unsigned char *dkim_sender;
  unsigned char *dkim_signer;
  unsigned char *dkim_hdrlist;  // kDkimHdrListMax + 1 bytes once made
  DKIM_SET *dkim_sethead;
  DKIM_SET *dkim_settail;
  DKIM_HEADER *dkim_hhead;
  DKIM_HEADER *dkim_htail;
  DKIM_HEADER *dkim_senderhdr;
  DKIM_CANON *dkim_canonhead;
  DKIM_CANON *dkim_canontail;
  dkim_dstring *dkim_hdrbuf;
  dkim_dstring *dkim_canonbuf;
  DKIM_LIB *dkim_libhandle;
  const void *dkim_user_context;
  int dkim_chunk_full_crlf;
  int dkim_chunk_lastchar;
  DKIM_SIGINFO **dkim_siglist;   // owned list of dkim_sigcount records
  DKIM_SIGINFO *dkim_signature;  // the deciding (or made) signature
  unsigned char *dkim_keyname;   // owned; the key name dkim_key belongs to
  unsigned char *dkim_zdecode;   // owned; decoded z= copies
  uint32_t dkim_zdecodelen;
  uint32_t dkim_pflags;  // author domain practice flags
  // Set on the asynchronous service's handles: signature processing never
  // queries DNS itself; keys come from answered query nodes, and a
  // signature without one stays undecided (DKIM_TRYLATER).
  int dkim_async_keys;
};

// Logs a failed allocation of `size` bytes.
void dkim_log_nomem(const char *func, int line, size_t size);

// The mode-specific end steps (dkim_sign.cpp, dkim_verify.cpp).
DKIM_ERR dkim_eoh_sign(DKIM *dkim);
DKIM_ERR dkim_eom_sign(DKIM *dkim);
DKIM_ERR dkim_eoh_verify(DKIM *dkim);
DKIM_ERR dkim_eom_verify(DKIM *dkim);

// Frees the signature list and everything its records own.
void dkim_siglist_free(DKIM *dkim);
// The RSA public key of a key record's decoded "p=" (SubjectPublicKeyInfo
// or RSAPublicKey DER); NULL when it is not an RSA key. Owner:
// EVP_PKEY_free.
EVP_PKEY *dkim_rsa_public_key(const unsigned char *der, size_t len);
// The per-context cache of decoded public keys (dkim_rsakey.cpp).
dkim_keycache *dkim_keycache_new();  // NULL when memory runs out
void dkim_keycache_free(dkim_keycache *cache);
// The key of `der` from the cache, made and kept when absent; with a NULL
// cache simply made. Each call's key is the caller's reference: release it
// with EVP_PKEY_free. Safe for concurrent use.
EVP_PKEY *dkim_keycache_get(dkim_keycache *cache, const unsigned char *der, size_t len);
// Frees an RSA state.
void dkim_rsa_free(dkim_rsa *rsa);

// The DNS wire name of a signature's key record ("<selector>._domainkey.
// <domain>") into `dn` (`dnsize` bytes), its length in *dnlen.
// DKIM_CBSTAT_CONTINUE; DKIM_CBSTAT_BADPARAM (ERBLE_BADPAR) for missing
// arguments or a signature whose keys are not fetched from DNS;
// DKIM_CBSTAT_ERROR (ERBLE_BADPAR) when the name is not a DNS name of at
// most 255 bytes (a label empty or over 63 bytes) or does not fit `dn`.
// `dudi_err` may be NULL.
DKIM_CBSTAT dkim_key_query_dn(const DKIM_SIGINFO *sig, unsigned char *dn, unsigned int dnsize,
                              unsigned int *dnlen, DUDI_ERR *dudi_err);
// The key record text of one answer to a key query (ERBLT_DNS_ETXT) into
// `out` (`*outlen` bytes with the NUL; *outlen becomes the text's length).
// DKIM_CBSTAT_CONTINUE with the text; DKIM_CBSTAT_MULTIANS for two or more
// records; DKIM_CBSTAT_ERROR with the service's code in *dudi_err for a
// failed query, ERBLE_FAIL for no answer, ERBLE_NODATA for an answer without
// records, and with ERBLE_OK for a record whose strings run past its data;
// DKIM_CBSTAT_BADPARAM for missing arguments, another answer type or a text
// that does not fit. `dudi_err` may be NULL.
DKIM_CBSTAT dkim_key_from_answer(const DUDI_ANSWER *ans, DUDI_ERR *dudi_err, unsigned char *out,
                                 unsigned int *outlen);
// What a key fetch's outcome (`st` and the service's `dudi_err`) means for
// the signature. DKIM_OK with *sigerror -1: go on with the text. DKIM_OK with
// a signature error: the signature is decided (several records: 30; no key
// record under the name, empty or non-existent: 22; a reply whose record is
// not text: 23). DKIM_TRYLATER: a temporary failure (retry or time-out), the
// signature stays undecided. DKIM_RESOLV_ERROR: any other DNS failure.
DKIM_ERR dkim_key_fetch_outcome(DKIM_CBSTAT st, DUDI_ERR dudi_err, int *sigerror);
// The key record text of `sig` fetched through the library's lookup
// context, waiting at most dkiml_timeout milliseconds, into `out`
// (`*outlen` bytes on entry, the text's length on success). The result and
// *sigerror as dkim_key_fetch_outcome; DKIM_RESOLV_ERROR (logged) without a
// lookup context; a selector and domain that make no DNS name give
// DKIM_SIGERROR_NOKEY.
DKIM_ERR dkim_key_fetch_dns(DKIM_LIB *lib, DKIM_SIGINFO *sig, unsigned char *out, unsigned int *outlen,
                            int *sigerror);
// Signature processing (dkim_sig.cpp): the key from the caller, else from
// the answered query `node` when `progress` is given, else fetched through
// the library's lookup context (not on the asynchronous service's handles).
DKIM_ERR dkim_sig_process_int(DKIM *dkim, DKIM_SIGINFO *sig, DUDI_QUERY_NODE node, const DKIM_PROGRESS *progress);
// Stops the asynchronous service of `lib` and frees it (dkim_async.cpp):
// queued contexts are dropped with their queries released.
void dkim_async_free(DKIM_LIB *lib);

// Writes "<selector>._domainkey.<domain>" into `out` (`outsize` bytes with
// the NUL); the length, or -1 when it does not fit.
int dkim_key_name(const unsigned char *selector, uint32_t sel_len, const unsigned char *domain,
                  uint32_t dom_len, char *out, size_t outsize);

// Makes `dkim` a handle that only canonicalises (DKIM_MODE_CANON_FLAG).
// REQUIRES: nothing received yet.
DKIM_ERR dkim_set_canon_only(DKIM *dkim);

// ASCII helpers shared by the sources (locale-free).
inline bool dkim_is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline unsigned char dkim_ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// A field a signature can list in h=: it has a colon and its name is
// printable US-ASCII without blanks (RFC 5322, 2.2 and 3.6.8). Other lines of
// a header block (a stray line without a colon) are neither listed nor
// hashed when signing, so verifiers select the same fields.
inline bool dkim_header_signable(const DKIM_HEADER *h) {
  if (h->hdr_colon == nullptr || h->hdr_namelen == 0) return false;
  for (uint32_t i = 0; i < h->hdr_namelen; ++i)
    if (h->hdr_text[i] < 33 || h->hdr_text[i] > 126) return false;
  return true;
}

// Header selection for a header list (RFC 6376, 5.4.2): fills `out` with at
// most `max` fields. See dkim_canon.cpp.
DKIM_ERR dkim_canon_selecthdrs(DKIM *dkim, const unsigned char *hdrlist, uint32_t len,
                               DKIM_HEADER **out, uint32_t max, uint32_t *count);

#endif  // QELSDK_DKIM_INTERNAL_H
