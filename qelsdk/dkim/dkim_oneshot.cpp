// Whole DKIM jobs in one call on a message held in memory: sign it and hand
// back the DKIM-Signature field, verify it against a key record the caller
// fetched, or name the DNS key of one DKIM-Signature field. Each call makes
// one handle, feeds the message through raw-text intake and frees the
// handle on every path.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// "DKIM-Signature" + ":" + " ".
constexpr int kPrefixLen = 16;
// The array holds 17 bytes with its NUL, but only the kPrefixLen characters are copied, as the
// value follows directly.
constexpr char kPrefix[] = "DKIM-Signature: ";
// Longest DKIM-Signature field dkim_get_domain_selector takes.
constexpr unsigned int kMaxSigField = 4096;

// Lets unique_ptr release a handle through dkim_free on every return path. unique_ptr does not
// call it for a null handle.
struct HandleFree {
  void operator()(DKIM *d) const { dkim_free(d); }
};
using Handle = std::unique_ptr<DKIM, HandleFree>;

// Runs a handle through its life in the required order: the text, an empty chunk that marks the
// end of input, then the end of message. The first failure stops the sequence, and when verifying,
// the code of dkim_eom is the result the caller sees.
DKIM_ERR Feed(DKIM *dkim, const char *buf, unsigned int len) {
  DKIM_ERR rc = dkim_chunk(dkim, reinterpret_cast<const unsigned char *>(buf), len);
  if (rc == DKIM_OK) rc = dkim_chunk(dkim, nullptr, 0);
  if (rc == DKIM_OK) rc = dkim_eom(dkim);
  return rc;
}

DKIM_ERR Verify(DKIM_LIB *lib, const char *buf, unsigned int buf_len, const char *key_name, const char *key) {
  if (lib == nullptr || buf == nullptr || key == nullptr || buf_len == 0 || *key == '\0') return DKIM_BAD_PARAM;
  DKIM_ERR st = DKIM_OK;
  Handle dkim(dkim_verify(lib, "verification", &st));
  // The creator may fail without setting a status; returning DKIM_OK then would look like a good
  // signature.
  if (!dkim) return st == DKIM_OK ? DKIM_NORESOURCE : st;
  // The key goes in before any text, because signature processing prefers a key from the caller
  // and turns to DNS only without one.
  st = dkim_set_public_key(dkim.get(), key, static_cast<unsigned int>(strlen(key)));
  if (st == DKIM_OK && key_name != nullptr) st = dkim_set_public_key_name(dkim.get(), key_name);
  if (st != DKIM_OK) return st;
  return Feed(dkim.get(), buf, buf_len);
}

}  // namespace

extern "C" {

DKIM_ERR dkim_sign_message(DKIM_LIB *dkim_lib, const char *buf, unsigned int buf_len, const char *secretkey,
                           const char *selector, const char *domain, DKIM_CANON_METHOD hdr_canon_alg,
                           DKIM_CANON_METHOD body_canon_alg, DKIM_SIGN_ALG sign_alg, int sign_len,
                           char *ret_header, int *ret_header_size) {
  if (buf == nullptr || *buf == '\0' || buf_len == 0 || ret_header == nullptr || ret_header_size == nullptr)
    return DKIM_BAD_PARAM;
  DKIM_ERR st = DKIM_OK;
  // Any negative length means the whole body. A length of 0 is passed on as a real limit of zero
  // bytes.
  const unsigned int length = sign_len < 0 ? kDkimNoLimit : static_cast<unsigned int>(sign_len);
  Handle dkim(dkim_sign(dkim_lib, "dkim-sign", secretkey, selector, domain, hdr_canon_alg, body_canon_alg,
                        sign_alg, length, &st));
  if (!dkim) return st == DKIM_OK ? DKIM_NORESOURCE : st;
  st = Feed(dkim.get(), buf, buf_len);
  if (st != DKIM_OK) return st;
  auto *out = reinterpret_cast<unsigned char *>(ret_header);
  if (*ret_header_size > kPrefixLen) {
    memcpy(out, kPrefix, kPrefixLen);
    unsigned int size = static_cast<unsigned int>(*ret_header_size);
    st = dkim_getsighdr(dkim.get(), out, kPrefixLen, &size);
    // The two outcomes count differently. On success size covers the value alone, so a 300-byte
    // value is reported as 317 with the 16-byte name and the NUL. On DKIM_SMALL_BUFFER it already
    // includes both and is only capped to fit an int.
    if (st == DKIM_OK) {
      *ret_header_size = static_cast<int>(size) + kPrefixLen + 1;
    } else if (st == DKIM_SMALL_BUFFER) {
      *ret_header_size = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
    }
    return st;
  }
  // Too small for even the field name: learn the size the value needs when
  // written after it (the size reported counts the name and the NUL).
  unsigned char probe[kPrefixLen + 1];
  // A capacity of 0 makes the call report the needed size; probe merely gives it a valid pointer.
  unsigned int size = 0;
  st = dkim_getsighdr(dkim.get(), probe, kPrefixLen, &size);
  if (st == DKIM_SMALL_BUFFER) *ret_header_size = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
  return st;
}

DKIM_ERR dkim_verify_message(DKIM_LIB *dkim_lib, const char *buf, unsigned int buf_len, const char *public_key) {
  return Verify(dkim_lib, buf, buf_len, nullptr, public_key);
}

DKIM_ERR dkim_verify_message_key(DKIM_LIB *dkim_lib, const char *buf, unsigned int buf_len, const char *key_name,
                                 const char *public_key) {
  // Checked here because Verify takes a NULL name to mean that the key is bound to no name.
  if (key_name == nullptr || *key_name == '\0') return DKIM_BAD_PARAM;
  return Verify(dkim_lib, buf, buf_len, key_name, public_key);
}

// Parses the single field as a tag set on a temporary verification handle, without feeding a
// message or querying DNS, and joins its selector and domain into the key name.
DKIM_ERR dkim_get_domain_selector(DKIM_LIB *dkim_lib, const char *dkim_signature, unsigned int dkim_signature_len,
                                  char *domain_selector, int *domain_selector_size) {
  if (dkim_lib == nullptr || dkim_signature == nullptr || domain_selector == nullptr ||
      domain_selector_size == nullptr || dkim_signature_len == 0 || *domain_selector_size <= 0)
    return DKIM_BAD_PARAM;
  // Also guarantees that the field fits the lowered buffer below.
  if (dkim_signature_len > kMaxSigField) return DKIM_INTERNAL;
  const char *colon = static_cast<const char *>(memchr(dkim_signature, ':', dkim_signature_len));
  if (colon == nullptr) return DKIM_BADSIG;
  static constexpr char kName[] = "dkim-signature";
  const size_t nlen = static_cast<size_t>(colon - dkim_signature);
  // The name must be exactly 14 characters, so a blank before the colon is refused.
  if (nlen != sizeof kName - 1) return DKIM_BADSIG;
  for (size_t i = 0; i < nlen; ++i)
    if (dkim_ascii_lower(static_cast<unsigned char>(dkim_signature[i])) != kName[i]) return DKIM_BADSIG;
  // The value starts after the colon and one blank.
  const unsigned int vstart = static_cast<unsigned int>(nlen) + 2;
  // The length test has to come first: when the colon is the last byte, vstart is 16 against a
  // length of 15, and colon[1] would lie past the input.
  if (vstart > dkim_signature_len || colon[1] != ' ') return DKIM_BADSIG;
  if (vstart == dkim_signature_len) return DKIM_SYNTAX;
  unsigned char lowered[kMaxSigField];
  // Folds the base64 of the signature too, so this handle can name the key but could not check the
  // signature.
  for (unsigned int i = 0; i < dkim_signature_len; ++i)
    lowered[i] = dkim_ascii_lower(static_cast<unsigned char>(dkim_signature[i]));
  DKIM_ERR st = DKIM_OK;
  Handle dkim(dkim_verify(dkim_lib, "dkim-verify", &st));
  if (!dkim) return st == DKIM_OK ? DKIM_NORESOURCE : st;
  st = dkim_process_set(dkim.get(), DKIM_SETTYPE_SIGNATURE, lowered + vstart, dkim_signature_len - vstart, nullptr,
                        0);
  if (st != DKIM_OK) return st;
  // Turns the parsed tag set into the signature records read below.
  st = dkim_aggregate_sigs(dkim.get());
  if (st != DKIM_OK) return st;
  if (dkim->dkim_sigcount != 1) return DKIM_INTERNAL;
  const DKIM_SIGINFO *sig = dkim->dkim_siglist[0];
  if (sig->sig_selector == nullptr || sig->sig_domain == nullptr) return DKIM_BADSIG;
  char name[kDkimMaxKeyName + 1];
  const int len = dkim_key_name(sig->sig_selector, sig->sig_selector_len, sig->sig_domain, sig->sig_domain_len,
                                name, sizeof name);
  if (len < 0) return DKIM_INTERNAL;
  // Selector "s1" and domain "example.com" give "s1._domainkey.example.com", 25 characters. A
  // buffer of 25 is refused and 26 is reported as needed; on success the size becomes 25, without
  // the NUL.
  if (len + 1 > *domain_selector_size) {
    *domain_selector_size = len + 1;
    return DKIM_SMALL_BUFFER;
  }
  memcpy(domain_selector, name, static_cast<size_t>(len) + 1);
  *domain_selector_size = len;
  return DKIM_OK;
}

}  // extern "C"
