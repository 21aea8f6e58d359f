// Signing (RFC 6376, 5): the signing handle, its end-of-headers and
// end-of-message steps, the RSA signature through OpenSSL's EVP interface,
// and the DKIM-Signature value: its tag list in a fixed order and its
// folding at the handle's margin.
//
// Only rsa-sha256 with keys of at least 1024 bits signs (RFC 8301). The
// tag list is built in a string that grows, so any number of header fields
// can be listed in h=.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// Separates the tags of the unfolded list; folding turns it into a blank or
// a line break.
constexpr char kMark = '\x01';
// "DKIM-Signature" + ":" + " ": the column the value starts at.
constexpr unsigned int kSigFieldPrefix = 16;

bool IsSigning(const DKIM *dkim) { return (dkim->dkim_flags & DKIM_MODE_SIGN_FLAG) != 0; }

// A private key in PEM form never asks for a passphrase: the library runs
// inside a server without a terminal, so an encrypted key simply fails.
int NoPassphrase(char *, int, int, void *) { return 0; }

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

// The signing time: the context's fixed time when set, else the clock.
uint64_t SigningTime(const DKIM *dkim) {
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  // Zero means that no fixed time is set.
  if (lib->dkiml_fixedtime != 0) return lib->dkiml_fixedtime;
  struct timeval now {};
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec);
}

void AppendF(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string *out, const char *fmt, ...) {
  // Output beyond 255 bytes is cut. The callers print one number behind a two-byte tag name and
  // "=", which stays far below that.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so it is limited to what the buffer
  // holds.
  if (n > 0) out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Copies a header field for z= (RFC 6376, 3.5): printable bytes other than
// ";", "=" and "|" stay, every other byte becomes "=" and two hex digits.
// "|" separates the copies, so it is always encoded.
void AppendZCopy(std::string *out, const DKIM_HEADER *h) {
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < h->hdr_textlen; ++i) {
    const unsigned char c = h->hdr_text[i];
    // The three ranges leave out ";", "=", blanks and control characters, and the last test
    // removes the bar. A blank becomes "=20" and a line end "=0D=0A".
    const bool keep = ((c >= '!' && c <= ':') || c == '<' || (c >= '>' && c <= '~')) && c != '|';
    if (keep) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('=');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

// The tag list of the signature, tags separated by ";" and kMark, ending in
// "b=" with no value. DKIM_OK or the failing step's code.
DKIM_ERR TagList(DKIM *dkim, const DKIM_SIGINFO *sig, std::string *out) {
  // The list is built twice, in EomSign to be hashed and in dkim_getsighdr to be handed out. Both
  // runs have to give the same text or the signature will not verify, so the values used here must
  // not change in between.
  const DKIM_LIB *lib = dkim->dkim_libhandle;
  const char *alg = dkim_code_to_name(algorithms, sig->sig_signalg, nullptr);
  const char *hc = dkim_code_to_name(canonicalizations, sig->sig_hdrcanonalg, nullptr);
  const char *bc = dkim_code_to_name(canonicalizations, sig->sig_bodycanonalg, nullptr);
  if (alg == nullptr || hc == nullptr || bc == nullptr) return DKIM_INTERNAL;
  out->clear();
  *out += "v=1;";
  *out += kMark;
  *out += "a=";
  *out += alg;
  *out += ';';
  *out += kMark;
  *out += "c=";
  *out += hc;
  *out += '/';
  *out += bc;
  *out += ';';
  *out += kMark;
  *out += "d=";
  out->append(reinterpret_cast<const char *>(sig->sig_domain), sig->sig_domain_len);
  *out += ';';
  *out += kMark;
  *out += "s=";
  out->append(reinterpret_cast<const char *>(sig->sig_selector), sig->sig_selector_len);
  *out += ';';
  *out += kMark;
  // Uses the time stored by dkim_eoh_sign and not the clock, which could have moved on between the
  // two runs.
  AppendF(out, "t=%" PRIu64, sig->sig_timestamp);
  if (lib->dkiml_sigttl != 0) {
    *out += ';';
    *out += kMark;
    // With a signing time of 1000 and a lifetime of 600 this is x=1600. A lifetime of zero leaves
    // the tag out.
    AppendF(out, "x=%" PRIu64, sig->sig_timestamp + lib->dkiml_sigttl);
  }
  if (dkim->dkim_signer != nullptr) {
    *out += ';';
    *out += kMark;
    *out += "i=";
    *out += reinterpret_cast<const char *>(dkim->dkim_signer);
  }
  // Body hash: the body streams are finished by now.
  const DKIM_ERR rc = dkim_canon_closebody(dkim);
  if (rc != DKIM_OK) return rc;
  unsigned char *digest = nullptr;
  unsigned int dlen = 0;
  if (dkim_canon_getfinal(sig->sig_bodycanon, &digest, &dlen) != DKIM_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_gensighdr", __LINE__, 0, DKIM_INTERNAL,
                 "dkim_canon_getfinal() failed");
    return DKIM_INTERNAL;
  }
  unsigned char b64[EVP_MAX_MD_SIZE * 2];
  const int n = dkim_base64_encode(digest, dlen, b64, sizeof b64);
  if (n <= 0) return DKIM_INTERNAL;
  *out += ';';
  *out += kMark;
  *out += "bh=";
  out->append(reinterpret_cast<const char *>(b64), static_cast<size_t>(n));
  if ((dkim->dkim_flags & DKIM_PARTIAL_FLAG) != 0) {
    *out += ';';
    *out += kMark;
    // Says how much of the canonicalized body the hash covers. EomSign sets DKIM_PARTIAL_FLAG
    // before the first build, so both runs contain the tag.
    AppendF(out, "l=%u", dkim_canon_getwrote(sig->sig_bodycanon));
  }
  *out += ';';
  *out += kMark;
  *out += "h=";
  bool first = true;
  // Names are listed in message order and spelled as in the message. A field that occurs twice is
  // listed twice.
  for (const DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
    if (!dkim_header_signable(h)) continue;
    if (!first) *out += ':';
    first = false;
    out->append(reinterpret_cast<const char *>(h->hdr_text), h->hdr_namelen);
  }
  // These names are listed even though the message lacks them. By RFC 6376, 5.4, that signs their
  // absence, so adding such a field later breaks the signature.
  for (uint32_t i = 0; i < lib->dkiml_alwayshdrs_count; ++i) {
    const nametable &a = lib->dkiml_alwayshdrs[i];
    bool present = false;
    for (const DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr && !present; h = h->hdr_next)
      present = h->hdr_namelen == a.tbl_data_len && memcmp(h->hdr_text, a.tbl_data, a.tbl_data_len) == 0;
    if (present) continue;
    if (!first) *out += ':';
    first = false;
    out->append(a.tbl_data, a.tbl_data_len);
  }
  if ((lib->dkiml_flags & DKIM_LIBFLAGS_ZTAGS) != 0) {
    *out += ';';
    *out += kMark;
    *out += "z=";
    // Copies all header fields of the message, also those that h= leaves out.
    for (const DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
      if (h != dkim->dkim_hhead) *out += '|';
      AppendZCopy(out, h);
    }
  }
  *out += ';';
  *out += kMark;
  *out += "b=";
  // "b=" has to stay the last tag, because Fold appends the signature to whatever tag comes last.
  return DKIM_OK;
}

// Folds the tag list (with the Base64 signature after its final "b=") at
// `margin`, the first line starting at column `col`. Breaks come after the
// semicolons; h= breaks only at its colons; bh=, b= and z= values break
// wherever the line is full, continuation lines starting with TAB SPACE.
// Margin 0 joins the tags with single blanks.
void Fold(const std::string &tags, const char *b64sig, unsigned int margin, unsigned int col,
          uint32_t keybits, std::string *out) {
  out->clear();
  const std::string sig = b64sig == nullptr ? std::string() : std::string(b64sig);
  size_t pos = 0;
  bool first = true;
  // Length of the Base64 signature, computed from the key size. A 2048-bit key gives 256 bytes and
  // 4 * ((256 + 2) / 3) = 344 characters.
  const size_t b64len = 4 * ((keybits / 8 + 2) / 3);
  while (pos <= tags.size()) {
    size_t end = tags.find(kMark, pos);
    if (end == std::string::npos) end = tags.size();
    std::string tag = tags.substr(pos, end - pos);
    pos = end + 1;
    // The name decides how a tag that does not fit the line may be broken.
    const std::string name = tag.substr(0, tag.find('='));
    if (end == tags.size()) tag += sig;  // the last tag is "b="
    if (margin == 0) {
      if (!first) *out += ' ';
      *out += tag;
      first = false;
      continue;
    }
    // Decided by the computed length and not by the value at hand, which is empty when the field
    // is hashed. The line break before "b=" therefore falls in the same place with and without the
    // signature.
    const bool forced = name == "b" && col + 2 + b64len >= margin;
    if (first || col == 0) {
      *out += tag;
      col += static_cast<unsigned int>(tag.size());
    } else if (forced || col + tag.size() > margin) {
      *out += "\r\n\t";
      // A TAB counts as eight columns. Continuation lines inside a value start with TAB and SPACE
      // and so begin at column 9.
      col = 8;
      if (name == "h") {
        size_t p = 0;
        bool lead = true;
        while (p <= tag.size()) {
          size_t q = tag.find(':', p);
          if (q == std::string::npos) q = tag.size();
          const std::string piece = tag.substr(p, q - p);
          if (lead) {
            *out += piece;
            col += static_cast<unsigned int>(piece.size());
            // The first piece is "h=" with the first name, and it is written without a colon
            // before it.
            lead = false;
          } else if (col + piece.size() + 1 <= margin) {
            *out += ':';
            *out += piece;
            col += static_cast<unsigned int>(piece.size()) + 1;
          } else {
            *out += ":\r\n\t ";
            *out += piece;
            // The colon stays on the old line and the name opens the new one. At margin 75 and
            // column 70, "subject" needs 70 + 7 + 1 = 78, so it moves down and col becomes 7 + 9 =
            // 16.
            col = static_cast<unsigned int>(piece.size()) + 9;
          }
          p = q + 1;
        }
      } else if (name == "b" || name == "bh" || name == "z") {
        *out += name;
        *out += '=';
        col += static_cast<unsigned int>(name.size()) + 1;
        for (size_t i = name.size() + 1; i < tag.size(); ++i) {
          *out += tag[i];
          ++col;
          // No break follows the last character, so a value does not end in a line of nothing but
          // blanks.
          if (col >= margin && i + 1 < tag.size()) {
            *out += "\r\n\t ";
            col = 9;
          }
        }
      } else {
        *out += tag;
        col += static_cast<unsigned int>(tag.size());
      }
    } else {
      *out += ' ';
      *out += tag;
      // The added 1 is the blank that takes the place of the mark.
      col += static_cast<unsigned int>(tag.size()) + 1;
    }
    first = false;
  }
}

// The folded value of the handle's signature from column `col`, with the
// Base64 signature when one exists.
DKIM_ERR FoldedValue(DKIM *dkim, const DKIM_SIGINFO *sig, unsigned int col, std::string *out) {
  std::string tags;
  const DKIM_ERR rc = TagList(dkim, sig, &tags);
  if (rc != DKIM_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_getsighdr", __LINE__, 0, rc, "Can't generate signature header");
    return rc;
  }
  // dkim_signature is set as the last step of EomSign. While the field is being hashed it does not
  // yet point to this signature, so "b=" stays empty as RFC 6376, 3.7, requires.
  const char *b64 = dkim->dkim_signature == sig && dkim->dkim_b64sig != nullptr
                        ? reinterpret_cast<const char *>(dkim->dkim_b64sig)
                        : nullptr;
  Fold(tags, b64, dkim->dkim_margin, col, sig->sig_keybits, out);
  return DKIM_OK;
}

// Loads the private key and checks it: an RSA key of at least 1024 bits.
DKIM_ERR LoadPrivateKey(DKIM *dkim, DKIM_SIGINFO *sig) {
  // The BIO reads the handle's key text in place, so dkim_key must stay unchanged until the key
  // has been parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(dkim->dkim_key, static_cast<int>(dkim->dkim_keylen)));
  if (!bio) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_NORESOURCE, "BIO_new_mem_buf() failed");
    return DKIM_NORESOURCE;
  }
  if (sig->sig_signature == nullptr) {
    sig->sig_signature = static_cast<dkim_rsa *>(calloc(1, sizeof(dkim_rsa)));
    if (sig->sig_signature == nullptr) {
      dkim_log_nomem("dkim_eom_sign", __LINE__, sizeof(dkim_rsa));
      return DKIM_NORESOURCE;
    }
  }
  dkim_rsa *rsa = sig->sig_signature;
  rsa->rsa_pad = 1;
  sig->sig_keytype = DKIM_KEYTYPE_RSA;
  EVP_PKEY_free(rsa->rsa_pkey);
  rsa->rsa_pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  if (rsa->rsa_pkey == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_NORESOURCE,
                 "PEM_read_bio_PrivateKey() failed");
    return DKIM_NORESOURCE;
  }
  // Compares the exact key type, so an RSA-PSS key is refused as well as one of another algorithm.
  if (EVP_PKEY_get_base_id(rsa->rsa_pkey) != EVP_PKEY_RSA) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_BAD_PARAM,
                 "signing key is not an RSA key");
    return DKIM_BAD_PARAM;
  }
  const int bits = EVP_PKEY_get_bits(rsa->rsa_pkey);
  if (bits < static_cast<int>(kDkimMinKeyBits)) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_BAD_PARAM,
                 "signing key of %d bits refused (at least %u needed)", bits, kDkimMinKeyBits);
    return DKIM_BAD_PARAM;
  }
  // EVP_PKEY_get_size is the largest signature this key can give. The output buffer gets this
  // size, and dkim_rsa_free wipes as many bytes.
  rsa->rsa_keysize = static_cast<uint32_t>(EVP_PKEY_get_size(rsa->rsa_pkey));
  free(rsa->rsa_rsaout);
  rsa->rsa_rsaout = static_cast<unsigned char *>(malloc(rsa->rsa_keysize));
  if (rsa->rsa_rsaout == nullptr) {
    dkim_log_nomem("dkim_eom_sign", __LINE__, rsa->rsa_keysize);
    return DKIM_NORESOURCE;
  }
  // Fold derives the length of the signature from this value, so the key has to be loaded before
  // the field is folded. It is the size in whole bytes times 8.
  sig->sig_keybits = 8 * rsa->rsa_keysize;
  return DKIM_OK;
}

// Signs `digest` (SHA-256 of the headers) with PKCS #1 v1.5 into the RSA
// state's output buffer.
DKIM_ERR RsaSign(dkim_rsa *rsa, const unsigned char *digest, unsigned int dlen) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa->rsa_pkey, nullptr));
  // Goes into EVP_PKEY_sign as the room in the buffer and comes back as the length of the
  // signature.
  size_t outlen = rsa->rsa_keysize;
  // The chain stops at the first failure and keeps the order OpenSSL needs: first the start of the
  // operation, then padding and digest, then the signature. The input is already a digest, so
  // setting SHA-256 names the hash in the padding and does not hash again.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), rsa->rsa_rsaout, &outlen, digest, dlen) != 1 || outlen == 0) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_INTERNAL,
                 "signature generation failed (status %d, length %d)", 0, static_cast<int>(outlen));
    return DKIM_INTERNAL;
  }
  rsa->rsa_rsaoutlen = static_cast<uint32_t>(outlen);
  return DKIM_OK;
}

// The steps depend on each other: the body is closed for bh=, the key is loaded for the folding,
// the field is hashed with an empty "b=", and that digest is signed. dkim_eom_sign wraps this
// function because the strings used here can throw.
DKIM_ERR EomSign(DKIM *dkim) {
  if ((dkim->dkim_flags & DKIM_STATE_UNUSABLE_FLAG) != 0) return DKIM_INVALID;
  const dkim_flags_t chunk = dkim->dkim_flags & DKIM_CHUNKSTATE_MASK;
  // Message data fed in chunks must either not have begun or be complete; a message stopped half
  // way is not signed.
  if (chunk != DKIM_CHUNKSTATE_INIT_FLAG && chunk != DKIM_CHUNKSTATE_DONE_FLAG) return DKIM_INVALID;
  // The headers must have ended (a handle fed field by field may skip
  // dkim_eoh: the end of the message ends them).
  if ((dkim->dkim_flags & (DKIM_STATE_EOH2_FLAG | DKIM_STATE_BODY_FLAG)) == 0) {
    const DKIM_ERR rc = dkim_eoh_sign(dkim);
    if (rc != DKIM_OK) return rc;
  }
  // The flag set next stays set when a later step fails, so a handle gets one attempt at signing
  // and a second call ends here.
  if ((dkim->dkim_flags & DKIM_STATE_EOM2_FLAG) != 0) return DKIM_INVALID;
  dkim->dkim_flags |= DKIM_STATE_EOM2_FLAG;
  DKIM_ERR rc = dkim_canon_closebody(dkim);
  if (rc != DKIM_OK) return rc;
  dkim->dkim_flags |= DKIM_BODYDONE_FLAG;
  dkim->dkim_timestamp.tv_sec = static_cast<time_t>(SigningTime(dkim));
  // Has to come before the field is built, since TagList adds l= by this flag. A limit given to
  // dkim_sign is enough, as is the library option.
  if ((dkim->dkim_libhandle->dkiml_flags & DKIM_LIBFLAGS_SIGNLEN) != 0 ||
      dkim->dkim_signlen != kDkimNoLimit)
    dkim->dkim_flags |= DKIM_PARTIAL_FLAG;
  if (dkim->dkim_sigcount == 0 || dkim->dkim_siglist == nullptr) return DKIM_BAD_PARAM;
  DKIM_SIGINFO *sig = dkim->dkim_siglist[0];
  if (sig->sig_signalg != DKIM_SIGN_RSASHA256 || sig->sig_hashtype != DKIM_HASHTYPE_SHA256)
    return DKIM_INTERNAL;
  rc = LoadPrivateKey(dkim, sig);
  if (rc != DKIM_OK) return rc;
  // The field without its signature, hashed as the last header field.
  std::string value;
  rc = FoldedValue(dkim, sig, kSigFieldPrefix, &value);
  if (rc != DKIM_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, rc,
                 "Error while generating and alligning signature header, maybe not enough buffer passed");
    return rc;
  }
  const char *field_name = dkim_code_to_name(sigheaders, DKIM_MAIN_HEADER_DKIM_SIGN, nullptr);
  // The name and ": " take 16 bytes, the column passed to FoldedValue above, so the folding fits
  // the place where the value really starts.
  std::string field = std::string(field_name == nullptr ? "DKIM-Signature" : field_name) + ": " + value;
  DKIM_HEADER hdr{};
  // hdr borrows the characters of `field`, so the string must not be changed or go away before
  // dkim_canon_signature has returned.
  hdr.hdr_text = reinterpret_cast<unsigned char *>(field.data());
  hdr.hdr_textlen = static_cast<uint32_t>(field.size());
  // The length of "DKIM-Signature"; the colon follows at index 14.
  hdr.hdr_namelen = 14;
  hdr.hdr_colon = hdr.hdr_text + 14;
  rc = dkim_canon_signature(dkim, &hdr);
  if (rc != DKIM_OK) return rc;
  unsigned char *digest = nullptr;
  unsigned int dlen = 0;
  if (dkim_canon_getfinal(sig->sig_hdrcanon, &digest, &dlen) != DKIM_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_INTERNAL,
                 "dkim_canon_getfinal() failed");
    return DKIM_INTERNAL;
  }
  rc = RsaSign(sig->sig_signature, digest, dlen);
  if (rc != DKIM_OK) return rc;
  const uint32_t siglen = sig->sig_signature->rsa_rsaoutlen;
  // A generous bound for the Base64 text. For 256 signature bytes it is 773 + 773 / 60 = 785,
  // while the text needs 344 characters and a NUL.
  const uint32_t need = 3 * siglen + 5 + (3 * siglen + 5) / 60;
  if (dkim->dkim_b64sigsize < need) {
    auto *grown = static_cast<unsigned char *>(realloc(dkim->dkim_b64sig, need));
    if (grown == nullptr) {
      dkim_log_nomem("dkim_eom_sign", __LINE__, need);
      return DKIM_NORESOURCE;
    }
    dkim->dkim_b64sig = grown;
    dkim->dkim_b64sigsize = need;
  }
  const int n = dkim_base64_encode(sig->sig_signature->rsa_rsaout, siglen, dkim->dkim_b64sig,
                                   dkim->dkim_b64sigsize);
  // A length equal to the buffer size is refused too, because the NUL written below needs one more
  // byte.
  if (n <= 0 || static_cast<uint32_t>(n) >= dkim->dkim_b64sigsize) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_eom_sign", __LINE__, 0, DKIM_INTERNAL,
                 "base64 encoding error (buffer too small)");
    return DKIM_INTERNAL;
  }
  dkim->dkim_b64sig[n] = '\0';
  dkim->dkim_b64siglen = static_cast<uint32_t>(n);
  // Set when everything has succeeded. From here on FoldedValue puts the Base64 text behind "b=".
  dkim->dkim_signature = sig;
  return DKIM_OK;
}

}  // namespace

// Ends the headers and prepares the one signature of the handle with its header and body streams.
// It runs once per handle: the flag it sets makes a second call fail, and EomSign calls it when
// the caller has not.
DKIM_ERR dkim_eoh_sign(DKIM *dkim) {
  if (dkim == nullptr || dkim->dkim_libhandle == nullptr) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags & (DKIM_STATE_BODY_FLAG | DKIM_STATE_EOM1_FLAG | DKIM_STATE_EOM2_FLAG |
                           DKIM_STATE_UNUSABLE_FLAG | DKIM_STATE_EOH2_FLAG)) != 0)
    return DKIM_INVALID;
  dkim->dkim_flags = (dkim->dkim_flags & ~(DKIM_STATE_INIT_FLAG | DKIM_STATE_HEADER_FLAG |
                                           DKIM_STATE_EOH1_FLAG)) |
                     DKIM_STATE_EOH2_FLAG;
  // Every required header (From) must be present (RFC 6376, 5.4).
  for (const nametable *r = required_signhdrs; r->tbl_data != nullptr; ++r) {
    bool found = false;
    for (const DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr && !found; h = h->hdr_next)
      found = h->hdr_namelen == r->tbl_data_len &&
              memcmp(h->hdr_lower_name, r->tbl_data, r->tbl_data_len) == 0;
    if (!found) {
      // A message without a required field cannot be signed, so the handle is marked unusable and
      // later steps refuse it.
      dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_STATE_EOH2_FLAG) | DKIM_STATE_UNUSABLE_FLAG;
      return DKIM_SYNTAX;
    }
  }
  auto **list = static_cast<DKIM_SIGINFO **>(calloc(1, sizeof(DKIM_SIGINFO *)));
  auto *sig = static_cast<DKIM_SIGINFO *>(calloc(1, sizeof(DKIM_SIGINFO)));
  // Either allocation may have succeeded alone. free accepts null, so both can be released without
  // a test.
  if (list == nullptr || sig == nullptr) {
    free(list);
    free(sig);
    dkim_log_nomem("dkim_eoh_sign", __LINE__, sizeof(DKIM_SIGINFO));
    return DKIM_NORESOURCE;
  }
  list[0] = sig;
  dkim->dkim_siglist = list;
  dkim->dkim_sigcount = 1;
  sig->sig_error = DKIM_SIGERROR_UNKNOWN;
  sig->sig_bh = DKIM_SIGBH_UNTESTED;
  // Borrowed from the handle, which owns both strings; dkim_siglist_free does not release them.
  sig->sig_domain = dkim->dkim_domain;
  sig->sig_domain_len = static_cast<uint32_t>(strlen(reinterpret_cast<char *>(dkim->dkim_domain)));
  sig->sig_selector = dkim->dkim_selector;
  sig->sig_selector_len = static_cast<uint32_t>(strlen(reinterpret_cast<char *>(dkim->dkim_selector)));
  sig->sig_hashtype = DKIM_HASHTYPE_SHA256;
  sig->sig_signalg = dkim->dkim_signalg;
  sig->sig_hdrcanonalg = dkim->dkim_hdrcanonalg;
  sig->sig_bodycanonalg = dkim->dkim_bodycanonalg;
  sig->sig_keytype = DKIM_KEYTYPE_RSA;
  sig->sig_query = DKIM_QUERY_DNS;
  // One stream hashes the header fields and the next one the body, where dkim_signlen limits how
  // much is hashed. Both use SHA-256, which EomSign checks again before signing.
  DKIM_ERR rc = dkim_add_canon(dkim, 1, dkim->dkim_hdrcanonalg, DKIM_HASHTYPE_SHA256, nullptr, 0,
                               nullptr, 0, &sig->sig_hdrcanon);
  if (rc == DKIM_OK)
    rc = dkim_add_canon(dkim, 0, dkim->dkim_bodycanonalg, DKIM_HASHTYPE_SHA256, nullptr, 0, nullptr,
                        dkim->dkim_signlen, &sig->sig_bodycanon);
  if (rc != DKIM_OK) return rc;
  // Taken once and kept, so that t= and x= are the same each time TagList builds the list.
  sig->sig_timestamp = SigningTime(dkim);
  // The streams are set up before the header fields are run through them.
  rc = dkim_canon_init(dkim, 0, 0);
  if (rc == DKIM_OK) rc = dkim_canon_runheaders(dkim, 1);
  return rc;
}

// Growing strings can throw std::bad_alloc. It is turned into a status here so that no such
// exception reaches a caller that expects a return code.
DKIM_ERR dkim_eom_sign(DKIM *dkim) {
  if (dkim == nullptr || !IsSigning(dkim)) return DKIM_BAD_PARAM;
  try {
    return EomSign(dkim);
  } catch (const std::bad_alloc &) {
    dkim_log_nomem("dkim_eom_sign", __LINE__, 0);
    return DKIM_NORESOURCE;
  }
}

extern "C" {

DKIM *dkim_sign(DKIM_LIB *lib, const char *id, const char *secretkey, const char *selector,
                const char *domain, DKIM_CANON_METHOD hdrcanonalg, DKIM_CANON_METHOD bodycanonalg,
                DKIM_SIGN_ALG signalg, unsigned int length, DKIM_ERR *statp) {
  // Without statp there is no place to report a reason, so nothing is created.
  if (statp == nullptr) return nullptr;
  const auto canon_ok = [](DKIM_CANON_METHOD c) {
    return c == DKIM_CANON_SIMPLE || c == DKIM_CANON_RELAXED;
  };
  // The key is merely checked for being present. Whether it can be parsed, is RSA and is long
  // enough turns out in LoadPrivateKey at the end of the message.
  if (lib == nullptr || secretkey == nullptr || *secretkey == '\0' || selector == nullptr ||
      *selector == '\0' || domain == nullptr || *domain == '\0' || !canon_ok(hdrcanonalg) ||
      !canon_ok(bodycanonalg) || signalg != DKIM_SIGN_RSASHA256) {
    *statp = DKIM_BAD_PARAM;
    return nullptr;
  }
  DKIM *dkim = dkim_new(lib, id, hdrcanonalg, bodycanonalg, signalg, statp);
  if (dkim == nullptr) return nullptr;
  // Replaces whatever mode dkim_new left in the flags; dkim_eom_sign and dkim_getsighdr refuse a
  // handle without the signing flag.
  dkim->dkim_flags = (dkim->dkim_flags & ~DKIM_MODE_MASK) | DKIM_MODE_SIGN_FLAG;
  const size_t keylen = strlen(secretkey);
  dkim->dkim_key = dkim_strdup(reinterpret_cast<const unsigned char *>(secretkey),
                               static_cast<unsigned int>(keylen));
  dkim->dkim_keylen = static_cast<uint32_t>(keylen);
  dkim->dkim_selector = dkim_strdup(reinterpret_cast<const unsigned char *>(selector),
                                    static_cast<unsigned int>(strlen(selector)));
  dkim->dkim_domain = dkim_strdup(reinterpret_cast<const unsigned char *>(domain),
                                  static_cast<unsigned int>(strlen(domain)));
  if (dkim->dkim_key == nullptr || dkim->dkim_selector == nullptr || dkim->dkim_domain == nullptr) {
    dkim_free(dkim);
    *statp = DKIM_NORESOURCE;
    return nullptr;
  }
  // A value other than kDkimNoLimit limits the hashed body and makes EomSign add l= to the
  // signature.
  dkim->dkim_signlen = length;
  return dkim;
}

// in_offset is both the place in buf where the value goes and the column the folding starts from.
// With 16, the length of "DKIM-Signature: ", the folding repeats the one that was hashed. The
// bytes before the offset are not written.
DKIM_ERR dkim_getsighdr(DKIM *dkim, unsigned char *buf, unsigned int in_offset, unsigned int *pbuflen) {
  if (dkim == nullptr || buf == nullptr || pbuflen == nullptr) return DKIM_BAD_PARAM;
  // Before the end of the message there is no body hash to put into the field.
  if (!IsSigning(dkim) || (dkim->dkim_flags & DKIM_STATE_EOM2_FLAG) == 0) return DKIM_INVALID;
  DKIM_SIGINFO *sig = dkim->dkim_signature;
  if (sig == nullptr && dkim->dkim_sigcount != 0) sig = dkim->dkim_siglist[0];
  if (sig == nullptr) return DKIM_INVALID;
  try {
    std::string value;
    const DKIM_ERR rc = FoldedValue(dkim, sig, in_offset, &value);
    if (rc != DKIM_OK) return rc;
    // Counts the offset, the value and the NUL in 64 bits: offset 16 and 500 characters need 517.
    // A buffer that is too small gets this sum in *pbuflen, whereas success stores the length of
    // the value alone, here 500.
    const uint64_t need = static_cast<uint64_t>(in_offset) + value.size() + 1;
    if (need > *pbuflen || need > 0xffffffffu) {
      *pbuflen = need > 0xffffffffu ? 0xffffffffu : static_cast<unsigned int>(need);
      return DKIM_SMALL_BUFFER;
    }
    memcpy(buf + in_offset, value.data(), value.size());
    buf[in_offset + value.size()] = '\0';
    *pbuflen = static_cast<unsigned int>(value.size());
    return DKIM_OK;
  } catch (const std::bad_alloc &) {
    dkim_log_nomem("dkim_getsighdr", __LINE__, 0);
    return DKIM_NORESOURCE;
  }
}

}  // extern "C"
