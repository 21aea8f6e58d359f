// Signature processing (RFC 6376, 6.1.2 and 6.1.3): the key record of a
// signature, the checks of its tags against the signature, the RSA check of
// the header hash through OpenSSL's EVP interface, the body hash, the key's
// subdomain rule and the must-be-signed list; the signature accessors and
// the decoding of copied header fields (z=).
//
// Keys come from the caller (dkim_set_public_key), and are used only for the
// signatures whose selector and domain they belong to. Keys under 1024 bits
// never verify (RFC 8301, 3.2).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// Room for a signer identity (the granularity check takes it whole).
constexpr unsigned int kIdentitySize = 1025;
// Longest granularity pattern, counted as an anchored expression would be
// ("^", the value with "*" as ".*" and punctuation escaped, "$").
constexpr size_t kMaxGranularityPattern = 255;

// Deleter for the unique_ptr in CheckRsa, so that the returns after its creation release the
// context without a call of their own.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

// Reads exactly n bytes of both sides, so a caller has to compare the lengths first. With n of 0
// the result is true.
bool EqualNoCase(const unsigned char *a, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (dkim_ascii_lower(a[i]) != dkim_ascii_lower(b[i])) return false;
  return true;
}

// Records a verdict on the signature. It returns DKIM_OK because a bad signature is a result and
// not a failed call. The error left in sig_error makes dkim_sig_process_int stop, there and on
// later calls.
DKIM_ERR Decide(DKIM_SIGINFO *sig, int error) {
  sig->sig_flags |= DKIM_SIGFLAG_PROCESSED;
  sig->sig_error = error;
  return DKIM_OK;
}

// Does the colon-separated `list` hold `want` (want_len bytes) as a whole
// entry? Entries are trimmed; `nocase` compares ignoring case.
bool ListHolds(const unsigned char *list, const char *want, size_t want_len, bool nocase) {
  const unsigned char *p = list;
  for (;;) {
    while (*p != '\0' && dkim_is_space(*p)) ++p;
    // Start and end mark the entry without its blanks. In "sha1 : sha256" the first pass yields
    // "sha1" (4 bytes) and the second "sha256" (6 bytes). An empty list counts as one empty entry.
    const unsigned char *start = p;
    while (*p != '\0' && *p != ':') ++p;
    const unsigned char *end = p;
    while (end > start && dkim_is_space(end[-1])) --end;
    const size_t n = static_cast<size_t>(end - start);
    // The length is compared first, so "sha" does not match "sha256" and neither comparison reads
    // beyond the entry or `want`.
    if (n == want_len &&
        (nocase ? EqualNoCase(start, reinterpret_cast<const unsigned char *>(want), n)
                : memcmp(start, want, n) == 0))
      return true;
    // The end is tested after the entry has been compared, because the last entry has no colon
    // behind it.
    if (*p == '\0') return false;
    ++p;
  }
}

// "*" matches any run of bytes, every other byte itself. Iterative, with
// one remembered star: linear in practice and never recursive.
bool WildcardMatch(const unsigned char *pat, size_t plen, const unsigned char *s, size_t slen) {
  // p and i walk the pattern and the text; star is the position of the latest "*", and mark is
  // where the text it does not cover begins. For "a*c" on "abcc" the star first covers nothing,
  // then "b", then "bc", and the last "c" matches.
  size_t p = 0, i = 0, star = SIZE_MAX, mark = 0;
  while (i < slen) {
    if (p < plen && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < plen && pat[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != SIZE_MAX) {
      // On a mismatch the latest star takes one more byte and matching resumes right after it.
      // Earlier stars need no second try, since whatever they could cover the latest one can cover
      // too.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < plen && pat[p] == '*') ++p;
  // The text is used up here. Stars left at the end match an empty run, and anything else left in
  // the pattern means no match.
  return p == plen;
}

bool IsPunct(unsigned char c) {
  // True for visible ASCII that is neither letter nor digit, so "*", "_" and "." count, while
  // blanks, control characters and bytes from 128 up do not.
  return c < 128 && c > ' ' && c != 127 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// The granularity check (RFC 4871, 3.6.1 g=): the local part of the signer
// identity against the key's pattern. The value comes from DNS, so it is
// never compiled as a regular expression: "*" is the only operator.
int CheckGranularity(DKIM *dkim, DKIM_SIGINFO *sig, const unsigned char *g, unsigned int glen) {
  if (glen == 0) return DKIM_SIGERROR_UNKNOWN;
  if (g[0] == '*' && (glen == 1 || IsPunct(g[1]) || dkim_is_space(g[1]) || g[1] >= 128))
    return DKIM_SIGERROR_UNKNOWN;
  unsigned char ident[kIdentitySize] = {};
  unsigned int ilen = kIdentitySize - 1;
  // ilen goes in as the room for the identity and comes back as its length, which bounds the
  // search for "@" below.
  if (dkim_sig_getidentity(dkim, sig, ident, &ilen) != DKIM_OK) return DKIM_SIGERROR_DNSSYNTAX;
  const unsigned char *at = static_cast<const unsigned char *>(memchr(ident, '@', ilen));
  // An identity without "@" is matched whole. A signature without i= yields "@" and its domain
  // from dkim_sig_getidentity, so its local part is empty.
  const size_t local_len = at == nullptr ? ilen : static_cast<size_t>(at - ident);
  if (memchr(g, '*', glen) == nullptr)
    return local_len == glen && memcmp(ident, g, glen) == 0 ? DKIM_SIGERROR_UNKNOWN : DKIM_SIGERROR_GRANULARITY;
  // Starts at 2 for the two anchors. A star or a punctuation byte counts two and other bytes one:
  // "jo.*" gives 2 + 1 + 1 + 2 + 2 = 8. The pattern is refused when the sum passes 255.
  size_t pattern = 2;
  for (unsigned int k = 0; k < glen; ++k) pattern += g[k] == '*' || IsPunct(g[k]) ? 2 : 1;
  if (pattern > kMaxGranularityPattern) return DKIM_SIGERROR_GRANULARITY;
  return WildcardMatch(g, glen, ident, local_len) ? DKIM_SIGERROR_UNKNOWN : DKIM_SIGERROR_GRANULARITY;
}

// The key record's tags against the signature (RFC 6376, 3.6.1).
int CheckKeyTags(DKIM *dkim, DKIM_SIGINFO *sig, DKIM_SET *key) {
  // The first tag that fails decides the error, so the order of the checks decides what is
  // reported for a record with several bad tags. DKIM_SIGERROR_UNKNOWN means that no tag objects,
  // and ProcessKey then goes on to the RSA check.
  unsigned int len = 0;
  const unsigned char *v = dkim_get_int_param(key, DKIM_KEY_VERSION, &len);
  // A record without v= is accepted. When the tag is there it must be exactly the five bytes
  // "DKIM1", in that case.
  if (v != nullptr && !(len == 5 && memcmp(v, "DKIM1", 5) == 0)) return DKIM_SIGERROR_KEYVERSION;
  const unsigned char *h = dkim_get_int_param(key, DKIM_KEY_HASHTYPES, &len);
  if (h != nullptr && len != 0) {
    // Two questions are asked of h=. A list without one hash name from the table gives
    // KEYUNKNOWNHASH; a list with known names that lacks this signature's hash gives
    // KEYHASHMISMATCH.
    bool known = false;
    for (const nametable *t = hashes; t->tbl_data != nullptr && !known; ++t)
      known = ListHolds(h, t->tbl_data, t->tbl_data_len, false);
    if (!known) return DKIM_SIGERROR_KEYUNKNOWNHASH;
    unsigned int nlen = 0;
    const char *mine = dkim_code_to_name(hashes, static_cast<int>(sig->sig_hashtype), &nlen);
    if (mine == nullptr || !ListHolds(h, mine, nlen, false)) return DKIM_SIGERROR_KEYHASHMISMATCH;
  }
  const unsigned char *s = dkim_get_int_param(key, DKIM_KEY_SERVICE, &len);
  // An absent or empty s= does not restrict the key. Otherwise one entry has to be "*" or "email"
  // in any case.
  if (s != nullptr && len != 0 && !ListHolds(s, "*", 1, true) && !ListHolds(s, "email", 5, true))
    return DKIM_SIGERROR_NOTEMAILKEY;
  const unsigned char *g = dkim_get_int_param(key, DKIM_KEY_GRANULARITY, &len);
  if (g != nullptr) {
    const int err = CheckGranularity(dkim, sig, g, len);
    if (err != DKIM_SIGERROR_UNKNOWN) return err;
  }
  const unsigned char *k = dkim_get_int_param(key, DKIM_KEY_KEYTYPE, &len);
  if (k == nullptr) return DKIM_SIGERROR_KEYTYPEMISSING;
  if (dkim_name_to_code(keytypes, k, len) != DKIM_KEYTYPE_RSA) return DKIM_SIGERROR_KEYTYPEUNKNOWN;
  const unsigned char *p = dkim_get_int_param(key, DKIM_KEY_DATA, &len);
  if (p == nullptr) return DKIM_SIGERROR_DNSSYNTAX;
  // An empty p= is how a domain withdraws a key (RFC 6376, 3.6.1), so it is reported apart from a
  // missing p=, which is a broken record.
  if (len == 0) return DKIM_SIGERROR_KEYREVOKED;
  return DKIM_SIGERROR_UNKNOWN;
}

// The key record text for `sig`: the caller's, when it belongs to the
// signature. 1 with the text, 0 when the signature was decided here.
// -1 when no key source exists.
int CallerKey(DKIM *dkim, DKIM_SIGINFO *sig, const unsigned char **text, uint32_t *len) {
  // With -1 ProcessKey goes on to the query or DNS. Once the caller has set a key there is no such
  // fallback: a signature it does not belong to is decided as NOKEY.
  if (dkim->dkim_key == nullptr) return -1;
  char mine[kDkimMaxKeyName + 1];
  const int mlen = dkim_key_name(sig->sig_selector, sig->sig_selector_len, sig->sig_domain,
                                 sig->sig_domain_len, mine, sizeof mine);
  char owner_buf[kDkimMaxKeyName + 1];
  const char *owner = reinterpret_cast<const char *>(dkim->dkim_keyname);
  if (owner == nullptr) {
    // Without a name the key belongs to the first parsed signature.
    owner = nullptr;
    // Takes the first signature that has a selector and a domain and whose key name fits the
    // buffer. Further signatures with that same name may use the key as well.
    for (uint32_t k = 0; k < dkim->dkim_sigcount && owner == nullptr; ++k) {
      const DKIM_SIGINFO *s = dkim->dkim_siglist[k];
      if (s->sig_selector == nullptr || s->sig_domain == nullptr) continue;
      if (dkim_key_name(s->sig_selector, s->sig_selector_len, s->sig_domain, s->sig_domain_len, owner_buf,
                        sizeof owner_buf) >= 0)
        owner = owner_buf;
    }
  }
  // mlen is tested first because a negative value means that `mine` was not filled. Equal lengths
  // are needed before EqualNoCase may read mlen bytes of both names.
  if (mlen < 0 || owner == nullptr || strlen(owner) != static_cast<size_t>(mlen) ||
      !EqualNoCase(reinterpret_cast<const unsigned char *>(owner), reinterpret_cast<const unsigned char *>(mine),
                   static_cast<size_t>(mlen))) {
    Decide(sig, DKIM_SIGERROR_NOKEY);
    return 0;
  }
  if (dkim->dkim_keylen > kDkimMaxKeyText) {
    Decide(sig, DKIM_SIGERROR_NOKEY);
    return 0;
  }
  *text = dkim->dkim_key;
  *len = dkim->dkim_keylen;
  return 1;
}

// Loads the DER key of the record and checks the RSA signature of the
// header digest. Decides the signature or leaves KEYDECODE unprocessed.
DKIM_ERR CheckRsa(DKIM *dkim, DKIM_SIGINFO *sig, const unsigned char *p, unsigned int plen, const unsigned char *digest,
                  unsigned int dlen) {
  // A call repeated after DKIM_NORESOURCE can come here with a key buffer from the earlier try, so
  // that one is released first.
  free(sig->sig_key);
  // Base64 turns four characters into at most three bytes, so a buffer of the encoded length and
  // three more bytes holds the decoded key.
  sig->sig_key = static_cast<unsigned char *>(malloc(plen + 3));
  if (sig->sig_key == nullptr) {
    dkim_log_nomem("dkim_sig_process", __LINE__, plen + 3);
    return DKIM_NORESOURCE;
  }
  const int klen = dkim_base64_decode(p, sig->sig_key, plen + 3);
  if (klen <= 0) return Decide(sig, DKIM_SIGERROR_DNSSYNTAX);
  sig->sig_keylen = static_cast<uint32_t>(klen);
  // Borrowed from the key's tag list, not copied. dkim_siglist_free releases sig_key but leaves
  // this pointer alone.
  sig->sig_b64key = p;
  sig->sig_b64keylen = plen;
  if (sig->sig_signature == nullptr) {
    sig->sig_signature = static_cast<dkim_rsa *>(calloc(1, sizeof(dkim_rsa)));
    if (sig->sig_signature == nullptr) {
      dkim_log_nomem("dkim_sig_process", __LINE__, sizeof(dkim_rsa));
      return DKIM_NORESOURCE;
    }
  }
  dkim_rsa *rsa = sig->sig_signature;
  EVP_PKEY_free(rsa->rsa_pkey);
  // The reference obtained here belongs to the signature's RSA state. It is given back at the end
  // of this function, or by dkim_rsa_free after an early return.
  rsa->rsa_pkey = dkim_keycache_get(dkim->dkim_libhandle->dkiml_keycache, sig->sig_key, static_cast<size_t>(klen));
  if (rsa->rsa_pkey == nullptr) {
    // DKIM_SIGFLAG_PROCESSED stays clear here. The error alone makes later calls of
    // dkim_sig_process_int return early, while dkim_ohdrs passes over such a signature when it has
    // to pick one itself.
    sig->sig_error = DKIM_SIGERROR_KEYDECODE;
    return DKIM_OK;
  }
  rsa->rsa_pad = 1;
  rsa->rsa_keysize = static_cast<uint32_t>(EVP_PKEY_get_size(rsa->rsa_pkey));
  rsa->rsa_rsain = sig->sig_sig;
  rsa->rsa_rsainlen = sig->sig_siglen;
  // Stored before the size check, so dkim_sig_getkeysize can report the size of a refused key too.
  sig->sig_keybits = static_cast<uint32_t>(EVP_PKEY_get_bits(rsa->rsa_pkey));
  if (sig->sig_keybits < kDkimMinKeyBits) {
    QELSDK_INFO(DKIM_LOG_SRC, "dkim_sig_process", __LINE__, "key of %u bits refused (at least %u needed)",
                sig->sig_keybits, kDkimMinKeyBits);
    return Decide(sig, DKIM_SIGERROR_KEYDECODE);
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa->rsa_pkey, nullptr));
  if (!ctx) return DKIM_NORESOURCE;
  // PKCS #1 v1.5 over the digest, named in one step.
  char md[] = "SHA256";
  char pad[] = OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
  // A hash type other than SHA-256 is verified as SHA-1. The five bytes copied are the name and
  // its NUL, which fit the seven bytes of md.
  if (sig->sig_hashtype != DKIM_HASHTYPE_SHA256) memcpy(md, "SHA1", 5);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, md, 0),
                               OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, pad, 0),
                               OSSL_PARAM_construct_end()};
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for other failures,
  // so comparing with 1 turns errors into a bad signature instead of a pass.
  const bool ok = EVP_PKEY_verify_init_ex(ctx.get(), params) == 1 &&
                  EVP_PKEY_verify(ctx.get(), sig->sig_sig, sig->sig_siglen, digest, dlen) == 1;
  if (ok) {
    // sig_error stays DKIM_SIGERROR_UNKNOWN on a pass. dkim_sig_process_int relies on that to go
    // on to the body hash and the remaining rules.
    sig->sig_flags |= DKIM_SIGFLAG_PASSED;
  } else {
    sig->sig_error = DKIM_SIGERROR_BADSIG;
  }
  sig->sig_flags |= DKIM_SIGFLAG_PROCESSED;
  EVP_PKEY_free(rsa->rsa_pkey);
  // Cleared so that dkim_rsa_free does not release the same reference again.
  rsa->rsa_pkey = nullptr;
  return DKIM_OK;
}

// Key record, key tags and RSA check of a signature not yet processed. The
// key comes from the caller, else from the answered query `node` when
// `progress` says its answer is in, else (handles outside the asynchronous
// service) from a DNS query made and waited for here.
DKIM_ERR ProcessKey(DKIM *dkim, DKIM_SIGINFO *sig, DUDI_QUERY_NODE node, const DKIM_PROGRESS *progress) {
  unsigned char *digest = nullptr;
  unsigned int dlen = 0;
  // The digest of the canonicalized header fields has to be final before the key is looked at.
  // Without it the call fails and the signature stays undecided.
  if (sig->sig_hdrcanon == nullptr || dkim_canon_getfinal(sig->sig_hdrcanon, &digest, &dlen) != DKIM_OK ||
      dlen == 0) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_sig_process", __LINE__, 0, DKIM_INTERNAL, "dkim_canon_getfinal() failed");
    return DKIM_INTERNAL;
  }
  if (sig->sig_selector == nullptr || sig->sig_domain == nullptr) return DKIM_BAD_PARAM;
  const unsigned char *text = nullptr;
  uint32_t tlen = 0;
  unsigned char fetched[kDkimMaxKeyText + 1];
  const int have = CallerKey(dkim, sig, &text, &tlen);
  if (have == 0) return DKIM_OK;
  if (have < 0) {
    unsigned int flen = sizeof fetched;
    int sigerror = DKIM_SIGERROR_UNKNOWN;
    DKIM_ERR rc;
    // dkim_sig_process passes neither pointer and dkim_sig_process_async insists on both, so a
    // query is read just when the two are there.
    if (node != nullptr && progress != nullptr) {
      // Only an answered query holds a key; in other states none is read.
      if (*progress != DKIM_ASYNC_VRF_WAIT_DNS) return DKIM_TRYLATER;
      DUDI_ERR derr = ERBLE_OK;
      const DKIM_CBSTAT st =
          dkim_lib_extract_key(dkim->dkim_libhandle->dkiml_resolver, node, &derr, fetched, &flen);
      rc = dkim_key_fetch_outcome(st, derr, &sigerror);
    } else if (dkim->dkim_async_keys != 0) {
      // A handle of the asynchronous service must not block on DNS here. The signature stays
      // unprocessed, so a later call can try again.
      return DKIM_TRYLATER;
    } else {
      rc = dkim_key_fetch_dns(dkim->dkim_libhandle, sig, fetched, &flen, &sigerror);
    }
    // Two kinds of result are kept apart: rc says the fetch itself did not work and leaves the
    // signature undecided, while sigerror is a verdict on the signature.
    if (rc != DKIM_OK) return rc;
    if (sigerror != DKIM_SIGERROR_UNKNOWN) return Decide(sig, sigerror);
    text = fetched;
    tlen = flen;
  }
  if (tlen == 0) return Decide(sig, DKIM_SIGERROR_DNSSYNTAX);
  const DKIM_ERR rc = dkim_process_set(dkim, DKIM_SETTYPE_KEY, text, tlen, nullptr, 0);
  // Text that cannot be parsed counts against the signature. Other failures, such as lack of
  // memory, go back to the caller without a verdict.
  if (rc == DKIM_SYNTAX) return Decide(sig, DKIM_SIGERROR_DNSSYNTAX);
  if (rc != DKIM_OK) return rc;
  // The set just parsed is picked up at the tail of the handle's list, so no other set may be
  // added between the parsing and this line.
  DKIM_SET *key = dkim->dkim_settail;
  if (key == nullptr || key->set_type != DKIM_SETTYPE_KEY) return DKIM_INTERNAL;
  sig->sig_keytaglist = key;
  const int err = CheckKeyTags(dkim, sig, key);
  if (err != DKIM_SIGERROR_UNKNOWN) return Decide(sig, err);
  const unsigned char *t = dkim_get_int_param(key, DKIM_KEY_FLAGS, nullptr);
  if (t != nullptr) {
    // Each known t= entry adds its bit to sig_flags and unknown entries are passed over.
    // dkim_sig_process_int later reads DKIM_SIGFLAG_NOSUBDOMAIN from the same word.
    for (const nametable *f = keyflags; f->tbl_data != nullptr; ++f)
      if (ListHolds(t, f->tbl_data, f->tbl_data_len, false)) sig->sig_flags |= static_cast<uint32_t>(f->tbl_code);
  }
  unsigned int plen = 0;
  const unsigned char *p = dkim_get_int_param(key, DKIM_KEY_DATA, &plen);
  return CheckRsa(dkim, sig, p, plen, digest, dlen);
}

bool HeaderPresent(const DKIM *dkim, const char *name) {
  const size_t n = strlen(name);
  for (const DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next)
    if (h->hdr_namelen == n && EqualNoCase(h->hdr_lower_name, reinterpret_cast<const unsigned char *>(name), n))
      return true;
  return false;
}

}  // namespace

int dkim_key_name(const unsigned char *selector, uint32_t sel_len, const unsigned char *domain, uint32_t dom_len,
                  char *out, size_t outsize) {
  static constexpr char kMid[] = "._domainkey.";
  // sizeof counts the NUL of kMid, hence the minus 1. "s1" and "example.com" need 2 + 12 + 11 = 25
  // bytes, so `out` must have room for 26 and the result is 25. On -1 nothing has been written.
  const size_t need = static_cast<size_t>(sel_len) + (sizeof kMid - 1) + dom_len;
  if (selector == nullptr || domain == nullptr || need + 1 > outsize) return -1;
  memcpy(out, selector, sel_len);
  memcpy(out + sel_len, kMid, sizeof kMid - 1);
  memcpy(out + sel_len + sizeof kMid - 1, domain, dom_len);
  out[need] = '\0';
  return static_cast<int>(need);
}

void dkim_rsa_free(dkim_rsa *rsa) {
  if (rsa == nullptr) return;
  EVP_PKEY_free(rsa->rsa_pkey);
  // Wipes rsa_keysize bytes, so that field has to stay the size rsa_rsaout was allocated with.
  // rsa_rsain is not released here: it points to sig_sig, which dkim_siglist_free owns.
  if (rsa->rsa_rsaout != nullptr) OPENSSL_cleanse(rsa->rsa_rsaout, rsa->rsa_keysize);
  free(rsa->rsa_rsaout);
  free(rsa);
}

// Domain and selector are not freed with a signature. In a signing handle they point to the
// handle's own strings.
void dkim_siglist_free(DKIM *dkim) {
  if (dkim->dkim_siglist == nullptr) return;
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  for (uint32_t k = 0; k < dkim->dkim_sigcount; ++k) {
    DKIM_SIGINFO *sig = dkim->dkim_siglist[k];
    if (sig == nullptr) continue;
    free(sig->sig_sig);
    free(sig->sig_key);
    dkim_rsa_free(sig->sig_signature);
    // The context belongs to the application, so it is handed to the library's registered handler
    // and is left alone when none is set.
    if (sig->sig_context != nullptr && lib != nullptr && lib->dkiml_sig_handler_free != nullptr)
      lib->dkiml_sig_handler_free(sig->sig_context);
    free(sig);
  }
  free(dkim->dkim_siglist);
  dkim->dkim_siglist = nullptr;
  dkim->dkim_sigcount = 0;
  // dkim_signature can point to one of the entries just freed, so it is cleared with the list.
  dkim->dkim_signature = nullptr;
}

extern "C" {

DKIM_ERR dkim_sig_process(DKIM *dkim, DKIM_SIGINFO *sig) { return dkim_sig_process_int(dkim, sig, nullptr, nullptr); }

DKIM_ERR dkim_sig_process_async(DKIM *dkim, DKIM_SIGINFO *sig, DUDI_QUERY_NODE node, DKIM_PROGRESS *progress) {
  // Without this test a missing pointer would be taken as "no query", and on a handle without
  // asynchronous keys ProcessKey would wait for DNS.
  if (node == nullptr || progress == nullptr) return DKIM_BAD_PARAM;
  return dkim_sig_process_int(dkim, sig, node, progress);
}

}  // extern "C"

// May be called more than once for a signature: the key and RSA stage runs until it is decided,
// the body hash once the body has ended, and the rules on top of both. Until the body hash is
// tested, a signature with no objection stays at DKIM_SIGERROR_UNKNOWN.
DKIM_ERR dkim_sig_process_int(DKIM *dkim, DKIM_SIGINFO *sig, DUDI_QUERY_NODE node, const DKIM_PROGRESS *progress) {
  if (dkim == nullptr || sig == nullptr) return DKIM_BAD_PARAM;
  if ((sig->sig_flags & DKIM_SIGFLAG_IGNORE) != 0 || sig->sig_error != DKIM_SIGERROR_UNKNOWN) return DKIM_OK;
  if ((sig->sig_flags & DKIM_SIGFLAG_PROCESSED) == 0) {
    const DKIM_ERR rc = ProcessKey(dkim, sig, node, progress);
    if (rc != DKIM_OK) return rc;
    if (sig->sig_error != DKIM_SIGERROR_UNKNOWN) return DKIM_OK;
  }
  // Needs the end of the body and a passed RSA check. The test for DKIM_SIGBH_UNTESTED keeps a
  // later call from repeating the comparison.
  if ((dkim->dkim_flags & DKIM_BODYDONE_FLAG) != 0 && sig->sig_bh == DKIM_SIGBH_UNTESTED &&
      (sig->sig_flags & DKIM_SIGFLAG_PASSED) != 0) {
    unsigned char *digest = nullptr;
    unsigned int dlen = 0;
    if (dkim_canon_getfinal(sig->sig_bodycanon, &digest, &dlen) != DKIM_OK) return DKIM_INTERNAL;
    // The comparison is made on the Base64 text of the digest. A SHA-256 digest of 32 bytes
    // becomes 44 characters, and the largest digest of 64 bytes becomes 88, within the 128 bytes
    // here.
    unsigned char b64[EVP_MAX_MD_SIZE * 2];
    const int n = dkim_base64_encode(digest, dlen, b64, sizeof b64);
    unsigned int bhlen = 0;
    const unsigned char *bh = dkim_get_int_param(sig->sig_taglist, DKIM_PARAM_BODYHASH, &bhlen);
    sig->sig_bh = n > 0 && bh != nullptr && bhlen == static_cast<unsigned int>(n) && memcmp(bh, b64, bhlen) == 0
                      ? DKIM_SIGBH_MATCH
                      : DKIM_SIGBH_MISMATCH;
  }
  if ((sig->sig_flags & DKIM_SIGFLAG_NOSUBDOMAIN) != 0) {
    const unsigned char *i = dkim_get_int_param(sig->sig_taglist, DKIM_PARAM_IDENTITY, nullptr);
    if (i != nullptr && sig->sig_domain != nullptr) {
      const unsigned char *at = reinterpret_cast<const unsigned char *>(strchr(reinterpret_cast<const char *>(i), '@'));
      const unsigned char *dom = at == nullptr ? i : at + 1;
      if (strlen(reinterpret_cast<const char *>(dom)) != sig->sig_domain_len ||
          memcmp(dom, sig->sig_domain, sig->sig_domain_len) != 0)
        sig->sig_error = DKIM_SIGERROR_SUBDOMAIN;
    }
  }
  const char *const *mbs = dkim->dkim_libhandle->dkiml_mbs;
  for (; mbs != nullptr && *mbs != nullptr; ++mbs) {
    // A listed field has to be signed just when the message contains it. This error replaces a
    // subdomain error set above.
    if (HeaderPresent(dkim, *mbs) && !dkim_sig_hdrsigned(sig, reinterpret_cast<const unsigned char *>(*mbs))) {
      sig->sig_error = DKIM_SIGERROR_MBSFAILED;
      return DKIM_OK;
    }
  }
  // DKIM_SIGERROR_OK is also set when the body hash did not match. That result is kept in sig_bh
  // alone, so a caller has to look at dkim_sig_getbh as well.
  if (sig->sig_error == DKIM_SIGERROR_UNKNOWN && sig->sig_bh != DKIM_SIGBH_UNTESTED) sig->sig_error = DKIM_SIGERROR_OK;
  return DKIM_OK;
}

extern "C" {

unsigned int dkim_sig_getflags(DKIM_SIGINFO *sig) { return sig == nullptr ? 0 : sig->sig_flags; }
int dkim_sig_getbh(DKIM_SIGINFO *sig) { return sig == nullptr ? 0 : sig->sig_bh; }
DKIM_SIGERROR dkim_sig_geterror(DKIM_SIGINFO *sig) { return sig == nullptr ? 0 : sig->sig_error; }
// Later calls of dkim_sig_process_int return at once for such a signature, and dkim_ohdrs does not
// choose it.
void dkim_sig_ignore(DKIM_SIGINFO *sig) {
  if (sig != nullptr) sig->sig_flags |= DKIM_SIGFLAG_IGNORE;
}

DKIM_ERR dkim_sig_getkeysize(DKIM_SIGINFO *sig, unsigned int *bits) {
  if (sig == nullptr || bits == nullptr) return DKIM_BAD_PARAM;
  // Zero means that no key has been loaded for this signature.
  if (sig->sig_keybits == 0) return DKIM_INVALID;
  *bits = sig->sig_keybits;
  return DKIM_OK;
}

DKIM_ERR dkim_sig_getsignalg(DKIM_SIGINFO *sig, dkim_alg_t *alg) {
  if (sig == nullptr || alg == nullptr) return DKIM_BAD_PARAM;
  *alg = sig->sig_signalg;
  return DKIM_OK;
}

DKIM_ERR dkim_sig_getsigntime(DKIM_SIGINFO *sig, unsigned long long *when) {
  if (sig == nullptr || when == nullptr) return DKIM_BAD_PARAM;
  if (sig->sig_timestamp == 0) return DKIM_INVALID;
  *when = sig->sig_timestamp;
  return DKIM_OK;
}

DKIM_ERR dkim_sig_getcanons(DKIM_SIGINFO *sig, dkim_canon_t *hdr, dkim_canon_t *body) {
  if (sig == nullptr) return DKIM_BAD_PARAM;
  if (hdr != nullptr) *hdr = sig->sig_hdrcanonalg;
  if (body != nullptr) *body = sig->sig_bodycanonalg;
  return DKIM_OK;
}

void *dkim_sig_getcontext(DKIM_SIGINFO *sig) { return sig == nullptr ? nullptr : sig->sig_context; }
const unsigned char *dkim_sig_getselector(DKIM_SIGINFO *sig) { return sig == nullptr ? nullptr : sig->sig_selector; }
const unsigned char *dkim_sig_getdomain(DKIM_SIGINFO *sig) { return sig == nullptr ? nullptr : sig->sig_domain; }
unsigned int dkim_sig_getdomlen(DKIM_SIGINFO *sig) { return sig == nullptr ? 0 : sig->sig_domain_len; }

DKIM_ERR dkim_sig_getcanonlen(DKIM *dkim, DKIM_SIGINFO *sig, unsigned int *msglen, unsigned int *canonlen,
                              unsigned int *signlen) {
  if (dkim == nullptr || sig == nullptr) return DKIM_BAD_PARAM;
  if (msglen != nullptr) *msglen = dkim->dkim_bodylen;
  if (canonlen != nullptr) *canonlen = dkim_canon_getwrote(sig->sig_bodycanon);
  // Without a body canonicalization there is no limit to report, which kDkimNoLimit expresses.
  if (signlen != nullptr) *signlen = sig->sig_bodycanon == nullptr ? kDkimNoLimit : sig->sig_bodycanon->canon_length;
  return DKIM_OK;
}

DKIM_ERR dkim_sig_getidentity(DKIM *dkim, DKIM_SIGINFO *sig, unsigned char *val, unsigned int *vallen) {
  if (dkim == nullptr || val == nullptr || vallen == nullptr || *vallen == 0) return DKIM_BAD_PARAM;
  if (sig == nullptr) sig = dkim->dkim_signature;
  if (sig == nullptr) return DKIM_INVALID;
  const unsigned char *i = dkim_get_int_param(sig->sig_taglist, DKIM_PARAM_IDENTITY, nullptr);
  size_t len = 0;
  if (i != nullptr) {
    const int n = dkim_qp_decode(i, val, static_cast<int>(*vallen > 0x7fffffffu ? 0x7fffffffu : *vallen));
    if (n < 0) return DKIM_BAD_PARAM;
    len = static_cast<size_t>(n);
  } else {
    const unsigned char *d = dkim_get_int_param(sig->sig_taglist, DKIM_PARAM_DOMAIN, nullptr);
    if (d == nullptr) return DKIM_INTERNAL;
    // Without i= the identity is "@" and the domain (RFC 6376, 3.5). "example.com" gives a length
    // of 12; copying 12 bytes after the "@" takes the 11 letters and the NUL, 13 bytes in all.
    len = 1 + strlen(reinterpret_cast<const char *>(d));
    if (len < *vallen) {
      val[0] = '@';
      memcpy(val + 1, d, len);  // with its NUL
    }
  }
  if (len < *vallen) {
    *vallen = static_cast<unsigned int>(len);
    return DKIM_OK;
  }
  return len == *vallen ? DKIM_OK : DKIM_SMALL_BUFFER;
}

int dkim_sig_hdrsigned(DKIM_SIGINFO *sig, const unsigned char *hdr) {
  if (sig == nullptr || hdr == nullptr) return 0;
  const unsigned char *h = dkim_get_int_param(sig->sig_taglist, DKIM_PARAM_HDRLIST, nullptr);
  if (h == nullptr) return 0;
  return ListHolds(h, reinterpret_cast<const char *>(hdr), strlen(reinterpret_cast<const char *>(hdr)), true) ? 1 : 0;
}

// *pcnt is the capacity of ptrs on entry and the number of fields found on return, which can be
// larger; only pointers that fit are stored. They point into a buffer of the handle that the next
// call reuses.
DKIM_ERR dkim_ohdrs(DKIM *dkim, DKIM_SIGINFO *sig, char **ptrs, int *pcnt) {
  if (dkim == nullptr || ptrs == nullptr || pcnt == nullptr || *pcnt == 0) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags & DKIM_MODE_VERIFY_FLAG) == 0) return DKIM_INVALID;
  if (sig == nullptr) {
    for (uint32_t k = 0; k < dkim->dkim_sigcount && sig == nullptr; ++k) {
      DKIM_SIGINFO *s = dkim->dkim_siglist[k];
      if ((s->sig_flags & DKIM_SIGFLAG_PROCESSED) != 0 && (s->sig_flags & DKIM_SIGFLAG_IGNORE) == 0) sig = s;
    }
    if (sig == nullptr) return DKIM_INVALID;
  }
  unsigned int zlen = 0;
  const unsigned char *z = dkim_get_int_param(sig->sig_taglist, DKIM_PARAM_COPIEDHDRS, &zlen);
  if (z == nullptr || zlen == 0) {
    *pcnt = 0;
    return DKIM_OK;
  }
  // The list is decoded in a copy, because decoding overwrites it and the tag list must stay
  // intact. The buffer stays with the handle and just grows.
  if (dkim->dkim_zdecodelen < zlen + 1) {
    auto *grown = static_cast<unsigned char *>(realloc(dkim->dkim_zdecode, zlen + 1u));
    if (grown == nullptr) {
      dkim_log_nomem("dkim_ohdrs", __LINE__, zlen + 1u);
      return DKIM_NORESOURCE;
    }
    dkim->dkim_zdecode = grown;
    dkim->dkim_zdecodelen = zlen + 1;
  }
  unsigned char *buf = dkim->dkim_zdecode;
  memcpy(buf, z, zlen);
  buf[zlen] = '\0';
  int count = 0;
  size_t pos = 0;
  while (pos <= zlen) {
    // The list is cut at the bars before decoding, so a "=7C" inside a field becomes a bar of its
    // text and does not split it. Empty pieces are not counted.
    size_t end = pos;
    while (end < zlen && buf[end] != '|') ++end;
    if (end > pos) {
      // Decode the piece in place: "=XX" becomes one byte.
      size_t w = pos;
      for (size_t r = pos; r < end; ++r) {
        if (buf[r] != '=') {
          buf[w++] = buf[r];
          continue;
        }
        // A digit that would lie beyond the piece counts as invalid, so "=4" at its end fails the
        // whole call and leaves *pcnt as it was.
        const int hi = r + 1 < end ? dkim_hexchar(buf[r + 1]) : -1;
        const int lo = r + 2 < end ? dkim_hexchar(buf[r + 2]) : -1;
        if (hi < 0 || lo < 0) return DKIM_INVALID;
        buf[w++] = static_cast<unsigned char>(hi << 4 | lo);
        r += 2;
      }
      // Decoding does not lengthen a piece, so this NUL lands at the latest on the bar or on the
      // final NUL, and the next piece is untouched.
      buf[w] = '\0';
      if (count < *pcnt) ptrs[count] = reinterpret_cast<char *>(buf + pos);
      ++count;
    }
    pos = end + 1;
  }
  *pcnt = count;
  return DKIM_OK;
}

DKIM_CBSTAT dkim_txt_to_key(const unsigned char *const *rdata, const unsigned int *lens, unsigned int count,
                            unsigned char *out, unsigned int *outlen) {
  if (out == nullptr || outlen == nullptr || *outlen == 0 || (count != 0 && (rdata == nullptr || lens == nullptr)))
    return DKIM_CBSTAT_BADPARAM;
  if (count == 0) return DKIM_CBSTAT_NOTFOUND;
  // With several records there is no telling which one holds the key, so none is chosen.
  if (count > 1) return DKIM_CBSTAT_MULTIANS;
  const unsigned char *p = rdata[0];
  if (p == nullptr && lens[0] != 0) return DKIM_CBSTAT_BADPARAM;
  const unsigned int len = lens[0];
  unsigned int w = 0;
  unsigned int r = 0;
  while (r < len) {
    // TXT data is a row of strings, each behind its length byte, joined here without a separator.
    // The bytes 3 "abc" 2 "de" give "abcde" with *outlen 5, and `out` needs room for 6.
    const unsigned int n = p[r++];
    if (n > len - r) return DKIM_CBSTAT_ERROR;
    // Added up in 64 bits so the sum cannot wrap. The extra 1 keeps a byte free for the final NUL.
    if (static_cast<uint64_t>(w) + n + 1 > *outlen) return DKIM_CBSTAT_BADPARAM;
    memcpy(out + w, p + r, n);
    w += n;
    r += n;
  }
  out[w] = '\0';
  *outlen = w;
  return DKIM_CBSTAT_CONTINUE;
}

DKIM_CBSTAT dkim_get_key_file(DKIM_SIGINFO *sig, const char *path, unsigned char *buf, unsigned int *buflen) {
  if (sig == nullptr || path == nullptr || buf == nullptr || buflen == nullptr || *buflen == 0 ||
      sig->sig_selector == nullptr || sig->sig_domain == nullptr || sig->sig_query != DKIM_QUERY_FILE)
    return DKIM_CBSTAT_ERROR;
  if (*path == '\0') {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_get_key_file", __LINE__, 0, DKIM_CBSTAT_NOTFOUND, "query file not defined");
    return DKIM_CBSTAT_NOTFOUND;
  }
  char name[kDkimMaxKeyName + 1];
  const int nlen = dkim_key_name(sig->sig_selector, sig->sig_selector_len, sig->sig_domain, sig->sig_domain_len,
                                 name, sizeof name);
  if (nlen < 0) return DKIM_CBSTAT_NOTFOUND;
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    // Saved at once, since the calls made for logging may change errno.
    const int err = errno;
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_get_key_file", __LINE__, err, DKIM_CBSTAT_ERROR, "%s: cannot fopen(): %s",
                 path, strerror(err));
    return DKIM_CBSTAT_ERROR;
  }
  DKIM_CBSTAT result = DKIM_CBSTAT_NOTFOUND;
  // One line at a time, at most the buffer's size; a longer line is cut
  // and its rest read (and skipped) as further lines.
  const int size = *buflen > 0x7fffffffu ? 0x7fffffff : static_cast<int>(*buflen);
  while (fgets(reinterpret_cast<char *>(buf), size, f) != nullptr) {
    const size_t len = strlen(reinterpret_cast<char *>(buf));
    size_t ws = 0;
    while (ws < len && !dkim_is_space(buf[ws])) ++ws;
    // Exactly one whitespace character between name and record.
    if (ws == 0 || ws + 1 >= len || dkim_is_space(buf[ws + 1])) continue;
    // The name has to match byte for byte, and the first matching line wins.
    if (ws != static_cast<size_t>(nlen) || memcmp(buf, name, ws) != 0) continue;
    const size_t rlen = len - ws - 1;
    // The record moves to the front of the same buffer, so the ranges can overlap. A line end read
    // by fgets is part of the record and its NUL is not moved, so a caller must go by *buflen.
    memmove(buf, buf + ws + 1, rlen);
    *buflen = static_cast<unsigned int>(rlen);
    result = DKIM_CBSTAT_CONTINUE;
    break;
  }
  fclose(f);
  return result;
}

}  // extern "C"
