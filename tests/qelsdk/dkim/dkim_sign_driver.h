// Test helpers for DKIM signing and verification: RSA keys made with
// OpenSSL (PEM private key and the "v=DKIM1; k=rsa; p=..." key record),
// signing a whole message through a handle with optional settings, and
// verifying with a key record.
#ifndef ORLINDE_TESTS_QELSDK_DKIM_SIGN_DRIVER_H_
#define ORLINDE_TESTS_QELSDK_DKIM_SIGN_DRIVER_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim.h"
#include "dkim_internal.h"

namespace dkim_test {

struct TestKey {
  std::string pem;     // private key, PKCS #8 PEM
  std::string record;  // "v=DKIM1; k=rsa; p=<base64 SubjectPublicKeyInfo>"
  std::string p;       // the Base64 public key alone
};

inline std::string Base64(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline TestKey KeyFromPkey(EVP_PKEY* pkey) {
  TestKey k;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  k.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int dlen = i2d_PUBKEY(pkey, &der);
  k.p = Base64(der, static_cast<size_t>(dlen));
  OPENSSL_free(der);
  k.record = "v=DKIM1; k=rsa; p=" + k.p;
  return k;
}

// A new RSA key of `bits` bits.
inline TestKey MakeKey(unsigned bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(bits);
  if (pkey == nullptr) {
    ADD_FAILURE() << "EVP_RSA_gen(" << bits << ") failed";
    return {};
  }
  TestKey k = KeyFromPkey(pkey);
  EVP_PKEY_free(pkey);
  return k;
}

// One 2048-bit key per test program (key generation is the slow part).
inline const TestKey& Key2048() {
  static const TestKey k = MakeKey(2048);
  return k;
}
inline const TestKey& OtherKey2048() {
  static const TestKey k = MakeKey(2048);
  return k;
}

struct SignOptions {
  dkim_canon_t hc = DKIM_CANON_RELAXED;
  dkim_canon_t bc = DKIM_CANON_SIMPLE;
  unsigned length = 0xffffffffu;
  std::string selector = "sel";
  std::string domain = "example.com";
  std::string signer;        // i=, when set
  int margin = -1;           // dkim_set_margin, when 0 or more
  unsigned flags = 0;        // DKIM_OPTS_FLAGS
  unsigned fixed_time = 0;   // DKIM_OPTS_FIXEDTIME
  unsigned ttl = 0;          // DKIM_OPTS_SIGNATURETTL
  const char* const* always = nullptr;  // DKIM_OPTS_ALWAYSHDRS
};

// Options with some fields changed: Opts([](SignOptions& o) { o.ttl = 60; }).
template <class F>
SignOptions Opts(F change) {
  SignOptions o;
  change(o);
  return o;
}

struct Signed {
  DKIM_ERR rc = DKIM_INTERNAL;
  std::string field;  // "DKIM-Signature: ..." without a line end
};

// Signs `msg` with a handle; the field is fetched with dkim_getsighdr.
inline Signed SignWith(const std::string& msg, const std::string& pem, const SignOptions& o = {}) {
  Signed out;
  DKIM_LIB* lib = dkim_lib_init();
  if (o.flags != 0) dkim_set_option(lib, DKIM_OPTS_FLAGS, const_cast<unsigned*>(&o.flags), 4);
  if (o.fixed_time != 0) dkim_set_option(lib, DKIM_OPTS_FIXEDTIME, const_cast<unsigned*>(&o.fixed_time), 4);
  if (o.ttl != 0) dkim_set_option(lib, DKIM_OPTS_SIGNATURETTL, const_cast<unsigned*>(&o.ttl), 4);
  if (o.always != nullptr) dkim_set_option(lib, DKIM_OPTS_ALWAYSHDRS, const_cast<char**>(o.always), 1);
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_sign(lib, "t", pem.c_str(), o.selector.c_str(), o.domain.c_str(), o.hc, o.bc,
                      DKIM_SIGN_RSASHA256, o.length, &st);
  if (d == nullptr) {
    out.rc = st;
    dkim_lib_close(lib);
    return out;
  }
  if (!o.signer.empty()) dkim_set_signer(d, o.signer.c_str());
  if (o.margin >= 0) dkim_set_margin(d, static_cast<unsigned>(o.margin));
  st = dkim_chunk(d, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(msg.size()));
  if (st == DKIM_OK) st = dkim_chunk(d, nullptr, 0);
  if (st == DKIM_OK) st = dkim_eom(d);
  if (st == DKIM_OK) {
    std::vector<unsigned char> buf(1 << 20);
    memcpy(buf.data(), "DKIM-Signature: ", 16);
    unsigned size = static_cast<unsigned>(buf.size());
    st = dkim_getsighdr(d, buf.data(), 16, &size);
    if (st == DKIM_OK) out.field.assign(reinterpret_cast<char*>(buf.data()), 16 + size);
  }
  out.rc = st;
  dkim_free(d);
  dkim_lib_close(lib);
  return out;
}

// The message with the signature field put on top.
inline std::string WithField(const std::string& field, const std::string& msg) { return field + "\r\n" + msg; }

inline DKIM_ERR VerifyWith(const std::string& msg, const std::string& record, const char* key_name = nullptr) {
  DKIM_LIB* lib = dkim_lib_init();
  const DKIM_ERR rc =
      key_name == nullptr
          ? dkim_verify_message(lib, msg.data(), static_cast<unsigned>(msg.size()), record.c_str())
          : dkim_verify_message_key(lib, msg.data(), static_cast<unsigned>(msg.size()), key_name, record.c_str());
  dkim_lib_close(lib);
  return rc;
}

inline const std::string& SampleMessage() {
  static const std::string m =
      "From: Alice Example <alice@example.com>\r\n"
      "To: bob@example.org\r\n"
      "Subject: Quarterly figures; draft | two\r\n"
      "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <m1@example.com>\r\n"
      "\r\n"
      "Hello Bob,\r\n"
      "\r\n"
      "the figures are attached.   \r\n"
      "Regards\r\n";
  return m;
}

}  // namespace dkim_test

#endif  // ORLINDE_TESTS_QELSDK_DKIM_SIGN_DRIVER_H_
