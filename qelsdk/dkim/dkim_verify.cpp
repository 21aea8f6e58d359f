// Verification (RFC 6376, 6): the verification handle, the signature list
// built from the DKIM-Signature fields with the tag checks that decide
// whether a signature can be used, the end-of-headers and end-of-message
// steps, and the verdict of the message.
//
// A signature's own faults never fail the handle: they are recorded in the
// signature and the others are still checked. rsa-sha1 signatures are not
// accepted (RFC 8301, 3.1).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// Longest decoded i= value looked at (RFC 6376 identities are short).
constexpr int kMaxIdentity = 257;
// Longest c= value looked at.
constexpr unsigned int kMaxCanonText = 1024;

bool IsVerifying(const DKIM *dkim) { return (dkim->dkim_flags & DKIM_MODE_VERIFY_FLAG) != 0; }

bool EqualNoCase(const unsigned char *a, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (dkim_ascii_lower(a[i]) != dkim_ascii_lower(b[i])) return false;
  return true;
}

// An unsigned 64-bit decimal (the tag parser has checked the digits).
uint64_t ParseU64(const unsigned char *v) {
  uint64_t n = 0;
  for (; *v >= '0' && *v <= '9'; ++v) n = n * 10 + static_cast<unsigned>(*v - '0');
  return n;
}

uint64_t Now() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec);
}

// Does the i= value cover the d= domain (RFC 6376, 3.5)? Sets the
// subdomain flag of the handle when i= names a subdomain.
bool DomainCovered(DKIM *dkim, const unsigned char *ivalue, const unsigned char *d, uint32_t dlen) {
  unsigned char ident[kMaxIdentity + 1];
  const int n = dkim_qp_decode(ivalue, ident, kMaxIdentity);
  if (n < 0) return false;
  ident[n] = '\0';
  const unsigned char *at = static_cast<const unsigned char *>(memchr(ident, '@', static_cast<size_t>(n)));
  if (at == nullptr) return false;
  const unsigned char *dom = at + 1;
  const size_t len = static_cast<size_t>(ident + n - dom);
  if (len == dlen && EqualNoCase(dom, d, dlen)) return true;
  // Tries the part after each dot, so a match begins at a label. With i=@news.example.com and
  // d=example.com, the dot at index 4 leaves 16 - 4 - 1 = 11 characters, which equal d=.
  // "badexample.com" has its one dot at index 10, leaving 3, and is not covered.
  for (size_t i = 0; i < len; ++i) {
    if (dom[i] != '.') continue;
    const size_t rest = len - i - 1;
    if (rest == dlen && EqualNoCase(dom + i + 1, d, dlen)) {
      // The flag sits in the handle, so the signatures of a message share it, and it is not
      // cleared when a later check rejects this one.
      dkim->dkim_flags |= DKIM_SUBDOMAIN_FLAG;
      return true;
    }
  }
  return false;
}

// Does the colon-separated h= list name `name` (whole name, case ignored)?
bool ListHas(const unsigned char *list, const char *name) {
  const size_t nlen = strlen(name);
  const unsigned char *p = list;
  // Each pass takes one name up to the next colon and trims blanks on both sides, so "from : to"
  // names "from", while "x-from" does not.
  while (*p != '\0') {
    while (*p != '\0' && dkim_is_space(*p)) ++p;
    const unsigned char *start = p;
    while (*p != '\0' && *p != ':') ++p;
    const unsigned char *end = p;
    while (end > start && dkim_is_space(end[-1])) --end;
    if (static_cast<size_t>(end - start) == nlen &&
        EqualNoCase(start, reinterpret_cast<const unsigned char *>(name), nlen))
      return true;
    if (*p == ':') ++p;
  }
  return false;
}

// The q= check (RFC 6376, 3.5): the first acceptable "dns/txt" entry.
int CheckQuery(const unsigned char *q, dkim_query_t *method) {
  if (*q == '\0') return DKIM_SIGERROR_INVALID_Q;
  bool bad_option = false;
  bool last_unknown = false;
  const unsigned char *p = q;
  while (*p != '\0') {
    const unsigned char *start = p;
    while (*p != '\0' && *p != ':') ++p;
    const unsigned char *end = p;
    if (*p == ':') ++p;
    const unsigned char *slash = static_cast<const unsigned char *>(memchr(start, '/', static_cast<size_t>(end - start)));
    const unsigned char *tend = slash == nullptr ? end : slash;
    const int type = dkim_name_to_code(querytypes, start, static_cast<unsigned int>(tend - start));
    if (type < 0) {
      last_unknown = true;
      continue;
    }
    last_unknown = false;
    // A type without an option is accepted like "txt"; "dns/" with an empty option is not.
    if (slash == nullptr || (end - slash - 1 == 3 && memcmp(slash + 1, "txt", 3) == 0)) {
      *method = static_cast<dkim_query_t>(type);
      // DKIM_SIGERROR_UNKNOWN is the "no fault" answer, here as in sig_error, and CheckSignature
      // tests for it.
      return DKIM_SIGERROR_UNKNOWN;
    }
    bad_option = true;
  }
  // Reached when no entry was accepted. The last entry decides: "dns/x:foo" gives
  // DKIM_SIGERROR_INVALID_Q, "foo:dns/x" gives DKIM_SIGERROR_INVALID_QO.
  if (last_unknown) return DKIM_SIGERROR_INVALID_Q;
  if (bad_option) return DKIM_SIGERROR_INVALID_QO;
  return DKIM_SIGERROR_UNKNOWN;
}

// Runs the tag checks of one signature; the first failing check decides its
// error. 0, or 6 when memory runs out.
DKIM_ERR CheckSignature(DKIM *dkim, DKIM_SIGINFO *sig) {
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  DKIM_SET *set = sig->sig_taglist;
  unsigned int len = 0;
  const unsigned char *d = dkim_get_int_param(set, DKIM_PARAM_DOMAIN, &len);
  // The comma form used throughout stores the fault in sig_error and returns DKIM_OK, so SetupList
  // goes on with the next signature. If no check fails, sig_error keeps the DKIM_SIGERROR_UNKNOWN
  // that SetupList put there.
  if (d == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_D, DKIM_OK;
  if (len == 0) return sig->sig_error = DKIM_SIGERROR_EMPTY_D, DKIM_OK;
  // Stored before the remaining checks, so a signature rejected further on still carries its
  // domain. DomainCovered below needs it too.
  sig->sig_domain = d;
  sig->sig_domain_len = len;
  const unsigned char *s = dkim_get_int_param(set, DKIM_PARAM_SELECTOR, &len);
  if (s == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_S, DKIM_OK;
  if (len == 0) return sig->sig_error = DKIM_SIGERROR_EMPTY_S, DKIM_OK;
  sig->sig_selector = s;
  sig->sig_selector_len = len;
  const unsigned char *v = dkim_get_int_param(set, DKIM_PARAM_VERSION, &len);
  const bool v1 = v != nullptr && len == 1 && v[0] == '1';
  const bool v05 = v != nullptr && len == 3 && memcmp(v, "0.5", 3) == 0 &&
                   (lib->dkiml_flags & DKIM_LIBFLAGS_ACCEPTV05) != 0;
  if (!v1 && !v05) return sig->sig_error = DKIM_SIGERROR_VERSION, DKIM_OK;
  const unsigned char *i = dkim_get_int_param(set, DKIM_PARAM_IDENTITY, nullptr);
  if (i != nullptr && !DomainCovered(dkim, i, sig->sig_domain, sig->sig_domain_len))
    return sig->sig_error = DKIM_SIGERROR_DOMAIN, DKIM_OK;
  const uint64_t now = Now();
  const unsigned char *x = dkim_get_int_param(set, DKIM_PARAM_EXPIRATION, nullptr);
  const unsigned char *t = dkim_get_int_param(set, DKIM_PARAM_TIMESTAMP, nullptr);
  const uint64_t drift = lib->dkiml_clockdrift;
  // The allowed clock drift widens both limits. With x=1000 and a drift of 300 the signature still
  // holds at 1299 and has expired at 1300; t= may lie up to 300 seconds ahead.
  if (x != nullptr && !(ParseU64(x) + drift > now)) return sig->sig_error = DKIM_SIGERROR_EXPIRED, DKIM_OK;
  if (t != nullptr && ParseU64(t) > now + drift) return sig->sig_error = DKIM_SIGERROR_FUTURE, DKIM_OK;
  if (x != nullptr && t != nullptr && !(ParseU64(t) < ParseU64(x)))
    return sig->sig_error = DKIM_SIGERROR_TIMESTAMPS, DKIM_OK;
  const unsigned char *c = dkim_get_int_param(set, DKIM_PARAM_CANONALG, &len);
  if (c == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_C, DKIM_OK;
  if (len > kMaxCanonText) return sig->sig_error = DKIM_SIGERROR_INTERNAL, DKIM_OK;
  const unsigned char *slash = static_cast<const unsigned char *>(memchr(c, '/', len));
  const unsigned int hlen = slash == nullptr ? len : static_cast<unsigned int>(slash - c);
  const int hc = dkim_name_to_code(canonicalizations, c, hlen);
  if (hc < 0) return sig->sig_error = DKIM_SIGERROR_INVALID_HC, DKIM_OK;
  // Without a slash the body algorithm is simple, so "relaxed" means relaxed/simple. For
  // "relaxed/simple", len 14 and hlen 7 leave 14 - 7 - 1 = 6 characters for the body name.
  int bc = DKIM_CANON_SIMPLE;
  if (slash != nullptr) bc = dkim_name_to_code(canonicalizations, slash + 1, len - hlen - 1);
  if (bc < 0) return sig->sig_error = DKIM_SIGERROR_INVALID_BC, DKIM_OK;
  sig->sig_hdrcanonalg = static_cast<dkim_canon_t>(hc);
  sig->sig_bodycanonalg = static_cast<dkim_canon_t>(bc);
  const unsigned char *a = dkim_get_int_param(set, DKIM_PARAM_SIGNALG, &len);
  if (a == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_A, DKIM_OK;
  const int alg = dkim_name_to_code(algorithms, a, len);
  // rsa-sha1 is known but never accepted (RFC 8301, 3.1).
  if (alg != DKIM_SIGN_RSASHA256) {
    sig->sig_signalg = alg == DKIM_SIGN_RSASHA1 ? DKIM_SIGN_RSASHA1 : DKIM_SIGN_UNKNOWN;
    return sig->sig_error = DKIM_SIGERROR_INVALID_A, DKIM_OK;
  }
  sig->sig_signalg = DKIM_SIGN_RSASHA256;
  sig->sig_hashtype = DKIM_HASHTYPE_SHA256;
  const unsigned char *h = dkim_get_int_param(set, DKIM_PARAM_HDRLIST, &len);
  if (h == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_H, DKIM_OK;
  if (len == 0) return sig->sig_error = DKIM_SIGERROR_EMPTY_H, DKIM_OK;
  // An over-long list makes this signature unusable, not the message.
  if (len >= kDkimHdrListMax) return sig->sig_error = DKIM_SIGERROR_INVALID_H, DKIM_OK;
  // Each name in the table, which ends at a null tbl_data, must occur in h=; one missing name is
  // enough to reject the signature.
  for (const nametable *r = required_signhdrs; r->tbl_data != nullptr; ++r)
    if (!ListHas(h, r->tbl_data)) return sig->sig_error = DKIM_SIGERROR_INVALID_H, DKIM_OK;
  const unsigned char *l = dkim_get_int_param(set, DKIM_PARAM_BODYLENGTH, &len);
  if (l != nullptr) {
    // Digits are required throughout, since SetupStreams later reads the number up to the first
    // other character and would accept a partial one.
    if (len == 0) return sig->sig_error = DKIM_SIGERROR_INVALID_L, DKIM_OK;
    for (unsigned int k = 0; k < len; ++k)
      if (l[k] < '0' || l[k] > '9') return sig->sig_error = DKIM_SIGERROR_INVALID_L, DKIM_OK;
  }
  const unsigned char *q = dkim_get_int_param(set, DKIM_PARAM_QUERYMETHOD, nullptr);
  if (q != nullptr) {
    dkim_query_t method = sig->sig_query;
    const int err = CheckQuery(q, &method);
    if (err != DKIM_SIGERROR_UNKNOWN) return sig->sig_error = err, DKIM_OK;
    sig->sig_query = method;
  }
  const unsigned char *bh = dkim_get_int_param(set, DKIM_PARAM_BODYHASH, &len);
  if (bh == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_BH, DKIM_OK;
  if (len == 0) return sig->sig_error = DKIM_SIGERROR_EMPTY_BH, DKIM_OK;
  const unsigned char *b = dkim_get_int_param(set, DKIM_PARAM_SIGNATURE, &len);
  if (b == nullptr) return sig->sig_error = DKIM_SIGERROR_MISSING_B, DKIM_OK;
  if (len == 0) return sig->sig_error = DKIM_SIGERROR_EMPTY_B, DKIM_OK;
  // The decoder wants three free bytes at each group it starts, and a group takes four characters,
  // so len + 3 is enough: 5 characters start two groups, which need 6 of the 8 bytes.
  sig->sig_sig = static_cast<unsigned char *>(malloc(len + 3));
  if (sig->sig_sig == nullptr) {
    dkim_log_nomem("dkim_siglist_setup", __LINE__, len + 3);
    return DKIM_NORESOURCE;
  }
  const int n = dkim_base64_decode(b, sig->sig_sig, len + 3);
  // Covers zero as well: a value without a single Base64 character decodes to nothing. sig_sig
  // stays with the signature while sig_siglen remains 0.
  if (n <= 0) return sig->sig_error = DKIM_SIGERROR_CORRUPT_B, DKIM_OK;
  sig->sig_siglen = static_cast<uint32_t>(n);
  return DKIM_OK;
}

// The hash streams and host hooks of a signature that passed its checks.
DKIM_ERR SetupStreams(DKIM *dkim, DKIM_SIGINFO *sig) {
  DKIM_SET *set = sig->sig_taglist;
  const unsigned char *t = dkim_get_int_param(set, DKIM_PARAM_TIMESTAMP, nullptr);
  sig->sig_timestamp = t == nullptr ? 0 : ParseU64(t);
  unsigned int hlen = 0;
  const unsigned char *h = dkim_get_int_param(set, DKIM_PARAM_HDRLIST, &hlen);
  uint32_t length = kDkimNoLimit;
  const unsigned char *l = dkim_get_int_param(set, DKIM_PARAM_BODYLENGTH, nullptr);
  if (l != nullptr) {
    // A signed 32-bit count; larger values saturate.
    uint64_t n = 0;
    // The bound in the condition ends the loop before n can overflow: 3000000000 passes the limit
    // at its tenth digit and becomes 2147483647.
    for (; *l >= '0' && *l <= '9' && n <= 0x7fffffffu; ++l) n = n * 10 + static_cast<unsigned>(*l - '0');
    length = n > 0x7fffffffu ? 0x7fffffffu : static_cast<uint32_t>(n);
  }
  // The header stream gets the h= list and the field that set_udata points to, the body stream
  // gets the length limit. If the first cannot be added, the second is not tried.
  DKIM_ERR rc = dkim_add_canon(dkim, 1, sig->sig_hdrcanonalg, static_cast<int>(sig->sig_hashtype), h,
                               hlen, static_cast<DKIM_HEADER *>(set->set_udata), 0, &sig->sig_hdrcanon);
  if (rc == DKIM_OK)
    rc = dkim_add_canon(dkim, 0, sig->sig_bodycanonalg, static_cast<int>(sig->sig_hashtype), nullptr, 0,
                        nullptr, length, &sig->sig_bodycanon);
  return rc;
}

// `count` must be the number of sets without set_bad, as dkim_aggregate_sigs counts them. The loop
// skips the same sets and has no other bound on its index.
DKIM_ERR SetupList(DKIM *dkim, uint32_t count) {
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  auto **list = static_cast<DKIM_SIGINFO **>(calloc(count, sizeof(DKIM_SIGINFO *)));
  if (list == nullptr) {
    dkim_log_nomem("dkim_siglist_setup", __LINE__, count * sizeof(DKIM_SIGINFO *));
    return DKIM_NORESOURCE;
  }
  // Attached to the handle before it is filled, as each entry below is before its checks, so that
  // after a failure halfway dkim_aggregate_sigs can release the list through the handle.
  dkim->dkim_siglist = list;
  dkim->dkim_sigcount = 0;
  for (DKIM_SET *set = dkim_set_first(dkim, DKIM_SETTYPE_SIGNATURE); set != nullptr;
       set = dkim_set_next(set, DKIM_SETTYPE_SIGNATURE)) {
    if (set->set_bad) continue;
    auto *sig = static_cast<DKIM_SIGINFO *>(calloc(1, sizeof(DKIM_SIGINFO)));
    if (sig == nullptr) {
      dkim_log_nomem("dkim_siglist_setup", __LINE__, sizeof(DKIM_SIGINFO));
      return DKIM_NORESOURCE;
    }
    list[dkim->dkim_sigcount++] = sig;
    sig->sig_error = DKIM_SIGERROR_UNKNOWN;
    sig->sig_bh = DKIM_SIGBH_UNTESTED;
    sig->sig_taglist = set;
    sig->sig_keytype = DKIM_KEYTYPE_RSA;
    sig->sig_hashtype = static_cast<uint32_t>(DKIM_HASHTYPE_UNKNOWN);
    sig->sig_query = lib->dkiml_querymethod != DKIM_QUERY_UNKNOWN ? lib->dkiml_querymethod : DKIM_QUERY_DNS;
    DKIM_ERR rc = CheckSignature(dkim, sig);
    if (rc != DKIM_OK) return rc;
    // A method fixed in the library wins over the q= tag, so what CheckSignature stored is
    // replaced.
    if (lib->dkiml_querymethod != DKIM_QUERY_UNKNOWN) sig->sig_query = lib->dkiml_querymethod;
    if (sig->sig_error == DKIM_SIGERROR_UNKNOWN) {
      rc = SetupStreams(dkim, sig);
      if (rc != DKIM_OK) return rc;
    }
    // The host hooks run after the checks, and for rejected signatures too. The context made by
    // the first is passed to the second; without the first it stays null from calloc.
    if (lib->dkiml_sig_handler_alloc != nullptr) sig->sig_context = lib->dkiml_sig_handler_alloc();
    if (lib->dkiml_sig_tagvalues != nullptr) {
      for (const dkim_plist *pl = set->set_plist; pl != nullptr; pl = pl->plist_next)
        lib->dkiml_sig_tagvalues(sig->sig_context, static_cast<dkim_param_t>(pl->plist_param_id),
                                 pl->plist_value, pl->plist_value_len);
    }
  }
  return DKIM_OK;
}

// DKIM_CBSTAT_CONTINUE alone lets the caller go on. A value outside the three known ones becomes
// DKIM_CBINVALID instead of passing as consent.
DKIM_ERR MapCallback(DKIM_CBSTAT st) {
  switch (st) {
    case DKIM_CBSTAT_CONTINUE:
      return DKIM_OK;
    case DKIM_CBSTAT_REJECT:
      return DKIM_CBREJECT;
    case DKIM_CBSTAT_TRYAGAIN:
      return DKIM_CBTRYAGAIN;
    default:
      return DKIM_CBINVALID;
  }
}

// Finds the sender field and takes its domain and user (RFC 6376, 6.1.1
// names the From field; Resent-Sender, Resent-From and Sender come first
// by default).
DKIM_ERR FindSender(DKIM *dkim) {
  // Closes the handle for a message without a usable sender: with DKIM_STATE_UNUSABLE_FLAG set,
  // later calls of dkim_eoh_verify and dkim_eom_verify return DKIM_INVALID.
  const auto unusable = [dkim] {
    dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_EOH1_FLAG) | DKIM_STATE_UNUSABLE_FLAG;
    return DKIM_SYNTAX;
  };
  DKIM_HEADER *sender = nullptr;
  // The order of the name list counts before the order in the message: if "sender" is listed ahead
  // of "from", a Sender field below From is taken. Within one name the first field wins. The
  // comparison uses hdr_lower_name, so the listed names must be in lower case.
  for (const char *const *name = dkim->dkim_libhandle->dkiml_senderhdrs; name != nullptr && *name != nullptr &&
                                                                         sender == nullptr;
       ++name) {
    const size_t n = strlen(*name);
    for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
      if (h->hdr_namelen == n && memcmp(h->hdr_lower_name, *name, n) == 0) {
        sender = h;
        break;
      }
    }
  }
  if (sender == nullptr || sender->hdr_colon == nullptr) return unusable();
  dkim->dkim_senderhdr = sender;
  const unsigned char *value = sender->hdr_colon + 1;
  // For "from: a@b" hdr_textlen is 9 and the value starts at 5, which leaves 4 characters, the
  // leading blank included.
  const unsigned int vlen = sender->hdr_textlen - static_cast<unsigned int>(value - sender->hdr_text);
  free(dkim->dkim_sender);
  dkim->dkim_sender = static_cast<unsigned char *>(malloc(vlen + 1u));
  if (dkim->dkim_sender == nullptr) {
    dkim_log_nomem("dkim_eoh_verify", __LINE__, vlen + 1u);
    return DKIM_NORESOURCE;
  }
  memcpy(dkim->dkim_sender, value, vlen);
  dkim->dkim_sender[vlen] = '\0';
  // The split works in place on a second copy so dkim_sender stays whole.
  unsigned char *work = dkim_strdup(dkim->dkim_sender, vlen == 0 ? 1 : vlen);
  // dkim_strdup refuses a length of 0, so an empty value is passed with length 1 and its NUL is
  // copied. Null therefore means lack of memory.
  if (work == nullptr) return DKIM_NORESOURCE;
  char *user = nullptr;
  char *domain = nullptr;
  const int st = rfc2822_mailbox_split(reinterpret_cast<char *>(work), &user, &domain);
  // Both parts must be non-empty, which also keeps the dkim_strdup calls below from returning null
  // for a zero length.
  if (st != 0 || user == nullptr || domain == nullptr || *user == '\0' || *domain == '\0') {
    free(work);
    return unusable();
  }
  DKIM_ERR rc = DKIM_OK;
  // A domain already present is kept, whereas the user is replaced each time.
  if (dkim->dkim_domain == nullptr) {
    dkim->dkim_domain = dkim_strdup(reinterpret_cast<unsigned char *>(domain), static_cast<unsigned int>(strlen(domain)));
    if (dkim->dkim_domain == nullptr) rc = DKIM_NORESOURCE;
  }
  free(dkim->dkim_user);
  dkim->dkim_user = dkim_strdup(reinterpret_cast<unsigned char *>(user), static_cast<unsigned int>(strlen(user)));
  if (dkim->dkim_user == nullptr) rc = DKIM_NORESOURCE;
  free(work);
  return rc;
}

// Says just that the signature is not set to be ignored; it may still carry an error.
bool Usable(const DKIM_SIGINFO *sig) { return (sig->sig_flags & DKIM_SIGFLAG_IGNORE) == 0; }

}  // namespace

// Picks the sender, builds the signature list, lets the host prescreen it, runs the header streams
// and then processes signatures before the body arrives. DKIM_STATE_EOH1_FLAG marks the step as
// begun, DKIM_STATE_EOH2_FLAG as done.
DKIM_ERR dkim_eoh_verify(DKIM *dkim) {
  if (dkim == nullptr || dkim->dkim_libhandle == nullptr) return DKIM_BAD_PARAM;
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  // DKIM_STATE_EOH1_FLAG is not in this list, so a step that broke off in that state, for instance
  // because a callback asked to try again, may be run once more; dkim_aggregate_sigs then keeps
  // the list it has.
  if ((dkim->dkim_flags & (DKIM_STATE_EOH2_FLAG | DKIM_STATE_BODY_FLAG | DKIM_STATE_EOM1_FLAG |
                           DKIM_STATE_EOM2_FLAG | DKIM_STATE_UNUSABLE_FLAG)) != 0)
    return DKIM_INVALID;
  dkim->dkim_flags = (dkim->dkim_flags & ~(DKIM_STATE_INIT_FLAG | DKIM_STATE_HEADER_FLAG)) |
                     DKIM_STATE_EOH1_FLAG;
  DKIM_ERR rc = FindSender(dkim);
  if (rc != DKIM_OK) return rc;
  rc = dkim_aggregate_sigs(dkim);
  if (rc != DKIM_OK) {
    // The step counts as done even though no list came out of it, so dkim_eom_verify does not run
    // it a second time.
    dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_EOH1_FLAG) | DKIM_STATE_EOH2_FLAG;
    return rc;
  }
  if (lib->dkiml_prescreen != nullptr) {
    // Runs before signatures are processed: entries that carry DKIM_SIGFLAG_IGNORE afterwards are
    // left out of the steps below.
    rc = MapCallback(lib->dkiml_prescreen(dkim, dkim->dkim_siglist, static_cast<int>(dkim->dkim_sigcount)));
    if (rc != DKIM_OK) return rc;
  }
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_EOH1_FLAG) | DKIM_STATE_EOH2_FLAG;
  DKIM_SIGINFO *first = nullptr;
  for (uint32_t k = 0; k < dkim->dkim_sigcount && first == nullptr; ++k)
    if (Usable(dkim->dkim_siglist[k])) first = dkim->dkim_siglist[k];
  if (first == nullptr || first->sig_taglist == nullptr) {
    dkim->dkim_flags |= DKIM_SKIPBODY_FLAG;
    return DKIM_NOSIG;
  }
  // Comes before the loop that processes signatures, and its failure ends the step, so none is
  // processed here after a failed header run.
  rc = dkim_canon_runheaders(dkim, 0);
  if (rc != DKIM_OK) return rc;
  // The asynchronous service checks its handles' signatures as their keys
  // arrive, not here. A key that cannot be had in time (DKIM_TRYLATER)
  // leaves its signature undecided; the end of the message asks again, so
  // intake goes on.
  if ((lib->dkiml_flags & DKIM_LIBFLAGS_DELAYSIGPROC) == 0 && dkim->dkim_async_keys == 0) {
    for (uint32_t k = 0; k < dkim->dkim_sigcount; ++k) {
      DKIM_SIGINFO *sig = dkim->dkim_siglist[k];
      if (!Usable(sig) || (sig->sig_flags & DKIM_SIGFLAG_PROCESSED) != 0 ||
          sig->sig_error != DKIM_SIGERROR_UNKNOWN)
        continue;
      rc = dkim_sig_process(dkim, sig);
      if (rc != DKIM_OK && rc != DKIM_TRYLATER) return rc;
    }
  }
  if ((lib->dkiml_flags & DKIM_LIBFLAGS_EOHCHECK) != 0) {
    // Tells the host before the body that nothing can verify any more. There is hope while a
    // usable signature has no error and was not processed without passing; one still unprocessed,
    // as with DKIM_LIBFLAGS_DELAYSIGPROC, counts.
    bool hope = false;
    for (uint32_t k = 0; k < dkim->dkim_sigcount && !hope; ++k) {
      const DKIM_SIGINFO *sig = dkim->dkim_siglist[k];
      hope = Usable(sig) && (sig->sig_error == DKIM_SIGERROR_UNKNOWN || sig->sig_error == DKIM_SIGERROR_OK) &&
             !((sig->sig_flags & DKIM_SIGFLAG_PROCESSED) != 0 && (sig->sig_flags & DKIM_SIGFLAG_PASSED) == 0);
    }
    if (!hope) return DKIM_CANTVRFY;
  }
  return DKIM_OK;
}

// Closes the body, then picks one signature to speak for the message: the first good one, or else
// the first usable one, whose error decides the return code.
DKIM_ERR dkim_eom_verify(DKIM *dkim) {
  if (dkim == nullptr || !IsVerifying(dkim)) return DKIM_BAD_PARAM;
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  if ((dkim->dkim_flags & (DKIM_STATE_EOM2_FLAG | DKIM_STATE_UNUSABLE_FLAG)) != 0) return DKIM_INVALID;
  const dkim_flags_t chunk = dkim->dkim_flags & DKIM_CHUNKSTATE_MASK;
  // Chunked input must either not have begun or be finished; in between, the message is still
  // incomplete.
  if (chunk != DKIM_CHUNKSTATE_INIT_FLAG && chunk != DKIM_CHUNKSTATE_DONE_FLAG) return DKIM_INVALID;
  // A handle fed field by field may come here without dkim_eoh.
  if ((dkim->dkim_flags & (DKIM_STATE_EOH2_FLAG | DKIM_STATE_BODY_FLAG)) == 0) {
    const DKIM_ERR rc = dkim_eoh_verify(dkim);
    // These codes do not stop the end-of-message step: the body is still closed and the code below
    // works out the final answer.
    if (rc != DKIM_OK && rc != DKIM_NOSIG && rc != DKIM_OLD_SIG_ONLY && rc != DKIM_TRYLATER) return rc;
    if ((dkim->dkim_flags & DKIM_STATE_UNUSABLE_FLAG) != 0) return rc;
  }
  dkim->dkim_flags |= DKIM_STATE_EOM1_FLAG;
  DKIM_ERR rc = dkim_canon_closebody(dkim);
  if (rc != DKIM_OK) return rc;
  dkim->dkim_flags |= DKIM_BODYDONE_FLAG;
  if (dkim->dkim_sigcount == 0) {
    dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_EOM1_FLAG) | DKIM_STATE_EOM2_FLAG;
    if (dkim->dkim_domain != nullptr) return DKIM_NOSIG;
    return DKIM_CANTVRFY;
  }
  // An l= beyond the canonicalized body cannot be met: l=500 with 420 bytes written becomes
  // DKIM_SIGERROR_TOOLARGE_L. An error recorded earlier is left alone. This precedes the final
  // callback, so the host sees the result.
  for (uint32_t k = 0; k < dkim->dkim_sigcount; ++k) {
    DKIM_SIGINFO *sig = dkim->dkim_siglist[k];
    const DKIM_CANON *b = sig->sig_bodycanon;
    if (b != nullptr && b->canon_length != kDkimNoLimit && b->canon_length > b->canon_wrote &&
        sig->sig_error == DKIM_SIGERROR_UNKNOWN)
      sig->sig_error = DKIM_SIGERROR_TOOLARGE_L;
  }
  if (lib->dkiml_final != nullptr) {
    rc = MapCallback(lib->dkiml_final(dkim, dkim->dkim_siglist, static_cast<int>(dkim->dkim_sigcount)));
    if (rc != DKIM_OK) return rc;
  }
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_EOM1_FLAG) | DKIM_STATE_EOM2_FLAG;
  // DKIM_SIGFLAG_PASSED and the body hash are separate results: without the second test a message
  // with an altered body could be chosen as verified.
  const auto good = [](const DKIM_SIGINFO *s) {
    return Usable(s) && (s->sig_flags & DKIM_SIGFLAG_PASSED) != 0 && s->sig_bh == DKIM_SIGBH_MATCH;
  };
  DKIM_SIGINFO *decide = nullptr;
  for (uint32_t k = 0; k < dkim->dkim_sigcount && decide == nullptr; ++k)
    if (good(dkim->dkim_siglist[k])) decide = dkim->dkim_siglist[k];
  if (decide == nullptr) {
    // A key that cannot be had yet (DNS time-out) leaves its signature
    // undecided: the others are still checked, and the message is to be
    // tried again later only when none of them verifies.
    bool trylater = false;
    // Goes on after a good signature is found, so the others are processed too; the first good one
    // still decides.
    for (uint32_t k = 0; k < dkim->dkim_sigcount; ++k) {
      DKIM_SIGINFO *sig = dkim->dkim_siglist[k];
      if (!Usable(sig)) continue;
      rc = dkim_sig_process(dkim, sig);
      if (rc == DKIM_TRYLATER) {
        trylater = true;
        continue;
      }
      if (rc != DKIM_OK) return rc;
      if (decide == nullptr && good(sig)) decide = sig;
    }
    // "Not yet" outranks failure: if one signature is bad and another lacks its key, the answer is
    // DKIM_TRYLATER, not the verdict on the bad one.
    if (decide == nullptr && trylater) return DKIM_TRYLATER;
  }
  if (decide == nullptr) {
    for (uint32_t k = 0; k < dkim->dkim_sigcount && decide == nullptr; ++k)
      if (Usable(dkim->dkim_siglist[k])) decide = dkim->dkim_siglist[k];
  }
  if (decide == nullptr) return DKIM_NOSIG;
  // Set for failures too, so dkim_getsignature can show which signature led to the verdict; it is
  // not set on the earlier returns.
  dkim->dkim_signature = decide;
  switch (decide->sig_error) {
    case DKIM_SIGERROR_OK:
    case DKIM_SIGERROR_UNKNOWN:
    case DKIM_SIGERROR_BADSIG:
      // An error code of "none" is not enough: DKIM_OK needs the passed flag, a body hash that was
      // tested and did not mismatch, and no DKIM_SIGERROR_BADSIG. A signature still at
      // DKIM_SIGERROR_UNKNOWN is judged the same way.
      return (decide->sig_flags & DKIM_SIGFLAG_PASSED) != 0 && decide->sig_bh != DKIM_SIGBH_MISMATCH &&
                     decide->sig_bh != DKIM_SIGBH_UNTESTED && decide->sig_error != DKIM_SIGERROR_BADSIG
                 ? DKIM_OK
                 : DKIM_BADSIG;
    case DKIM_SIGERROR_NOKEY:
      return DKIM_NOKEY;
    case DKIM_SIGERROR_KEYFAIL:
      return DKIM_KEYFAIL;
    case DKIM_SIGERROR_KEYREVOKED:
      return DKIM_REVOKED;
    default:
      return DKIM_CANTVRFY;
  }
}

extern "C" {

DKIM *dkim_verify(DKIM_LIB *lib, const char *id, DKIM_ERR *statp) {
  if (lib == nullptr || statp == nullptr) return nullptr;
  // Canonicalization and algorithm are left unknown because each signature brings its own in c=
  // and a=.
  DKIM *dkim = dkim_new(lib, id, DKIM_CANON_UNKNOWN, DKIM_CANON_UNKNOWN, DKIM_SIGN_UNKNOWN, statp);
  if (dkim == nullptr) return nullptr;
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_MODE_MASK) | DKIM_MODE_VERIFY_FLAG;
  return dkim;
}

DKIM_ERR dkim_aggregate_sigs(DKIM *dkim) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  // An existing list is kept, so a repeated call does not build it twice.
  if (dkim->dkim_siglist != nullptr) return DKIM_OK;
  uint32_t good = 0;
  uint32_t all = 0;
  // Counts first, since SetupList allocates the list at its final size.
  for (DKIM_SET *set = dkim_set_first(dkim, DKIM_SETTYPE_SIGNATURE); set != nullptr;
       set = dkim_set_next(set, DKIM_SETTYPE_SIGNATURE)) {
    ++all;
    if (!set->set_bad) ++good;
  }
  if (good == 0) {
    dkim->dkim_flags |= DKIM_SKIPBODY_FLAG;
    if (all != 0) return DKIM_CANTVRFY;  // signatures present, none parses
    if (dkim_get_header_by_id(dkim, DKIM_MAIN_HEADER_OLD, 0) != nullptr) return DKIM_OLD_SIG_ONLY;
    return DKIM_NOSIG;
  }
  DKIM_ERR rc = SetupList(dkim, good);
  if (rc == DKIM_OK) rc = dkim_canon_init(dkim, 0, 0);
  if (rc != DKIM_OK) dkim_siglist_free(dkim);
  return rc;
}

// Refused until the header step is done, and so also inside the prescreen callback, which gets the
// list as an argument. The caller receives the handle's own array, not a copy, and must not free
// it.
DKIM_ERR dkim_getsiglist(DKIM *dkim, DKIM_SIGINFO ***sigs, int *nsigs) {
  if (dkim == nullptr || sigs == nullptr || nsigs == nullptr) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags & (DKIM_STATE_INIT_FLAG | DKIM_STATE_HEADER_FLAG | DKIM_STATE_EOH1_FLAG)) != 0)
    return DKIM_INTERNAL;
  *sigs = dkim->dkim_siglist;
  *nsigs = static_cast<int>(dkim->dkim_sigcount);
  return DKIM_OK;
}

DKIM_SIGINFO *dkim_getsignature(DKIM *dkim) { return dkim == nullptr ? nullptr : dkim->dkim_signature; }

}  // extern "C"
