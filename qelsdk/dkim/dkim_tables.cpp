// The DKIM library's fixed name tables (tag names, algorithms, methods,
// result texts) and the lookups between names and codes.
#include <cstring>

#include "dkim_internal.h"

// An entry whose length is taken from the literal at compile time.
#define NT(text, code) {text, sizeof(text) - 1, code}
// Both lookups below stop at a null tbl_data, so every table they walk must finish with this
// entry; without it the scan would run past the array. The -1 is never compared, because the loop
// ends first.
#define NT_END {nullptr, 0, -1}

extern "C" {

// The codes here become plist_param_id in a parsed set and also serve as bit positions in the mask
// that detects repeated tags. They must therefore be unique within the table and stay below 32.
// They do not follow the order of the rows: "bh" is 12 while "b" is 0.
const nametable sigparams[] = {NT("a", 1), NT("b", 0),  NT("bh", 12), NT("c", 3), NT("d", 2),
                               NT("h", 6), NT("i", 8),  NT("l", 13),  NT("q", 4), NT("s", 5),
                               NT("t", 9), NT("v", 7),  NT("x", 10),  NT("z", 11), NT_END};
// Codes are private to each table: "a" is 2 here but 1 in sigparams. A tag id means something only
// together with the type of the set it came from.
const nametable keyparams[] = {NT("a", 2), NT("g", 1), NT("n", 3), NT("p", 4), NT("s", 5),
                               NT("t", 6), NT("v", 0), NT("h", 7), NT("k", 8), NT_END};
const nametable policyparams[] = {NT("dkim", 0), NT("r", 2), NT("t", 1), NT_END};
const nametable policies[] = {NT("unknown", 0), NT("all", 1), NT("discardable", 2), NT_END};
// These codes are single bits, as are those in keyflags, so several flags can be combined in one
// mask. A new flag needs an unused power of two.
const nametable policyflags[] = {NT("y", 1), NT("s", 2), NT_END};
const nametable keyflags[] = {NT("y", 8), NT("s", 16), NT_END};
const nametable policyresults[] = {NT("none", -1), NT("author domain policy found", 1),
                                   NT("domain does not exist", 0), NT_END};
const nametable algorithms[] = {NT("rsa-sha1", 1), NT("rsa-sha256", 2), NT_END};
// Lookups compare whole names, so a pair such as "simple/simple" matches no row; each half has to
// be looked up on its own.
const nametable canonicalizations[] = {NT("simple", 1), NT("relaxed", 2), NT_END};
const nametable hashes[] = {NT("sha1", 0), NT("sha256", 1), NT_END};
const nametable keytypes[] = {NT("rsa", 0), NT_END};
const nametable querytypes[] = {NT("dns", 0), NT_END};
const nametable settypes[] = {NT("key", 2), NT("policy", 1), NT("signature", 0), NT_END};
// Matching is case-sensitive: "dkim-signature" yields 0 and "DKIM-Signature" yields 3.
// dkim_get_header_by_id searches with the lowered header name, so id 0 is the one to pass there.
const nametable sigheaders[] = {NT("dkim-signature", 0), NT("date", 1), NT("from", 2),
                                NT("DKIM-Signature", 3), NT("domainkey-signature", 4), NT_END};
const nametable required_signhdrs[] = {NT("from", 0), NT_END};

// The codes are the numeric values of DKIM_ERR, which dkim_getresultstr passes straight in. A new
// result value needs its own row here, or its text comes back as null.
const nametable results[] = {
    NT("Success", 0),
    NT("Bad signature", 1),
    NT("No signature", 2),
    NT("No key", 3),
    NT("Unable to verify", 4),
    NT("Syntax error", 5),
    NT("Resource unavailable", 6),
    NT("Internal error", 7),
    NT("Revoked key", 8),
    NT("Invalid parameter", 9),
    NT("Not implemented", 10),
    NT("Key retrieval failed", 11),
    NT("Reject requested", 12),
    NT("Invalid result", 13),
    NT("Try again later", 14),
    NT("Callback error", 15),
    NT("Multiple DNS replies", 16),
    NT("Small buffer", 17),
    NT("Bad parameter passed", 18),
    NT("Resolver error", 19),
    NT("Async error", 20),
    NT("Resolving error", 21),
    NT("Queue error", 22),
    NT("Answer not ready", 23),
    NT_END};

// Keyed by the numeric DKIM_SIGERROR value in the same way, with codes running from 0 to 43
// without gaps.
const nametable sigerrors[] = {
    NT("no signature error", 0),
    NT("unsupported signature version", 1),
    NT("invalid domain coverage", 2),
    NT("signature expired", 3),
    NT("signature timestamp in the future", 4),
    NT("signature timestamp order error", 5),
    NT("canonicalization missing", 6),
    NT("invalid header canonicalization", 7),
    NT("invalid body canonicalization", 8),
    NT("signature algorithm missing", 9),
    NT("signature algorithm invalid", 10),
    NT("header list missing", 11),
    NT("body length value invalid", 12),
    NT("query method invalid", 13),
    NT("query option invalid", 14),
    NT("domain tag missing", 15),
    NT("domain tag empty", 16),
    NT("selector tag missing", 17),
    NT("selector tag empty", 18),
    NT("signature data missing", 19),
    NT("signature data empty", 20),
    NT("signature data corrupt", 21),
    NT("key not found in DNS", 22),
    NT("key DNS reply corrupt", 23),
    NT("key DNS query failed", 24),
    NT("body hash missing", 25),
    NT("body hash empty", 26),
    NT("body hash corrupt", 27),
    NT("signature verification failed", 28),
    NT("unauthorized subdomain", 29),
    NT("multiple keys found", 30),
    NT("header list tag empty", 31),
    NT("header list missing required entries", 32),
    NT("length tag value exceeds body size", 33),
    NT("unprotected header field", 34),
    NT("unknown key version", 35),
    NT("unknown key hash", 36),
    NT("signature-key hash mismatch", 37),
    NT("not an e-mail key", 38),
    NT("key granularity mismatch", 39),
    NT("key type missing", 40),
    NT("unknown key type", 41),
    NT("key revoked", 42),
    NT("unable to apply public key", 43),
    NT_END};

// Plain strings without lengths or codes, so the nametable lookups cannot be used on this list or
// the next; a walk must stop at the closing nullptr. No name appears in both lists.
const char *const should_signhdrs[] = {
    "from",          "sender",       "reply-to",          "subject",
    "date",          "message-id",   "to",                "cc",
    "mime-version",  "content-type", "content-transfer-encoding", "content-id",
    "content-description", "resent-date", "resent-from", "resent-sender",
    "resent-to",     "resent-cc",    "resent-message-id", "in-reply-to",
    "references",    "list-id",      "list-help",         "list-unsubscribe",
    "list-subscribe", "list-post",   "list-owner",        "list-archive",
    nullptr};
const char *const should_not_signhdrs[] = {"return-path", "received", "comments",   "keywords",
                                           "bcc",         "resent-bcc", "dkim-signature", nullptr};

// A linear scan that returns the first row with this code. The result points at a string literal,
// so callers must not free or change it. For example, code 8 in results gives "Revoked key" and a
// length of 11.
const char *dkim_code_to_name(const nametable *tbl, int code, unsigned int *len) {
  // Cleared before any exit, so a failed lookup always reports length 0 along with the null
  // pointer.
  if (len != nullptr) *len = 0;
  if (tbl == nullptr || code < 0) return nullptr;
  for (const nametable *e = tbl; e->tbl_data != nullptr; ++e) {
    if (e->tbl_code == code) {
      if (len != nullptr) *len = e->tbl_data_len;
      return e->tbl_data;
    }
  }
  return nullptr;
}

// The name is taken by length and need not be terminated. Case matters, so callers holding
// mixed-case text must lower it first. Null, empty and unknown names all give -1.
int dkim_name_to_code(const nametable *tbl, const unsigned char *name, unsigned int name_len) {
  if (tbl == nullptr || name == nullptr || name_len == 0) return -1;
  for (const nametable *e = tbl; e->tbl_data != nullptr; ++e) {
    // The length test comes first so that "b" cannot match the start of "bh", and so that memcmp
    // stays within both strings.
    if (e->tbl_data_len == name_len && memcmp(e->tbl_data, name, name_len) == 0) return e->tbl_code;
  }
  return -1;
}

const char *dkim_getresultstr(DKIM_ERR result, unsigned int *len) {
  // A value without a row gives nullptr, not a fallback text, so callers must check before
  // printing.
  return dkim_code_to_name(results, result, len);
}

const char *dkim_sig_geterrorstr(DKIM_SIGERROR sigerr, unsigned int *len) {
  return dkim_code_to_name(sigerrors, sigerr, len);
}

unsigned int dkim_version(void) { return 0x03000001u; }
unsigned int dkim_rev(void) { return 18239u; }

}  // extern "C"
