// RSA public keys of key records (RFC 6376, 3.6.1 "p="): the DER form is
// read here and the key made from its modulus and exponent with
// EVP_PKEY_fromdata. OpenSSL's general decoder (d2i_PUBKEY) probes every
// format it knows and costs far more than the RSA check itself, so it is
// only the fallback for keys this reader does not take.
//
// Accepted: a SubjectPublicKeyInfo (RFC 5280, 4.1) whose algorithm is
// rsaEncryption, or a bare RSAPublicKey (RFC 8017, A.1.1), as key records
// publish either.
//
// Keys also repeat from message to message (one domain signs many), so each
// library context keeps the keys it made most recently, keyed by their DER
// bytes: a hit skips the decoding and OpenSSL's one-time set-up of the
// modulus.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "dkim_internal.h"

namespace {

// Largest modulus read (bytes): 16384 bits, far above any DKIM key.
constexpr size_t kMaxModulus = 2048;
// Largest public exponent read (bytes).
constexpr size_t kMaxExponent = 16;

// 1.2.840.113549.1.1.1, the content of the OBJECT IDENTIFIER.
constexpr unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

struct Der {
  const unsigned char *p;
  size_t n;
};

// Reads one element with `tag` from the front of `in` into `out` (its
// content) and moves `in` past it. Lengths of up to four bytes; every
// length is checked against the bytes left.
bool Take(Der *in, unsigned char tag, Der *out) {
  if (in->n < 2 || in->p[0] != tag) return false;
  size_t len = in->p[1];
  size_t head = 2;
  if (len >= 0x80) {
    const size_t k = len & 0x7f;
    if (k == 0 || k > 4 || in->n < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | in->p[2 + i];
    head = 2 + k;
  }
  if (len > in->n - head) return false;
  out->p = in->p + head;
  out->n = len;
  in->p += head + len;
  in->n -= head + len;
  return true;
}

// A positive INTEGER's magnitude without leading zero bytes.
bool TakeUnsigned(Der *in, size_t max, Der *out) {
  if (!Take(in, 0x02, out) || out->n == 0 || (out->p[0] & 0x80) != 0) return false;
  while (out->n > 1 && out->p[0] == 0) {
    ++out->p;
    --out->n;
  }
  return out->n <= max && !(out->n == 1 && out->p[0] == 0);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
bool RsaPublicKey(Der in, Der *n, Der *e) {
  Der seq;
  return Take(&in, 0x30, &seq) && in.n == 0 && TakeUnsigned(&seq, kMaxModulus, n) &&
         TakeUnsigned(&seq, kMaxExponent, e) && seq.n == 0;
}

bool SubjectPublicKeyInfo(Der in, Der *n, Der *e) {
  Der spki, alg, oid, bits;
  if (!Take(&in, 0x30, &spki) || !Take(&spki, 0x30, &alg) || !Take(&alg, 0x06, &oid)) return false;
  if (oid.n != sizeof kRsaEncryption || memcmp(oid.p, kRsaEncryption, oid.n) != 0) return false;
  // The parameters are NULL or absent.
  if (alg.n != 0 && !(alg.n == 2 && alg.p[0] == 0x05 && alg.p[1] == 0x00)) return false;
  if (!Take(&spki, 0x03, &bits) || spki.n != 0 || bits.n < 1 || bits.p[0] != 0) return false;
  return RsaPublicKey(Der{bits.p + 1, bits.n - 1}, n, e);
}

EVP_PKEY *FromModulus(const Der &n, const Der &e) {
  EVP_PKEY *key = nullptr;
  BIGNUM *bn = BN_bin2bn(n.p, static_cast<int>(n.n), nullptr);
  BIGNUM *be = BN_bin2bn(e.p, static_cast<int>(e.n), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  if (bn != nullptr && be != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return key;
}

// Keys kept per context.
constexpr size_t kKeyCacheSize = 64;

}  // namespace

// The decoded keys of one context. An EVP_PKEY is only read once made, so
// threads share it; each user holds its own reference. Guarded by `mu`.
struct dkim_keycache {
  struct Entry {
    std::string der;
    EVP_PKEY *key;
  };
  std::mutex mu;
  std::vector<Entry> entries;  // at most kKeyCacheSize
  size_t next = 0;             // the entry replaced next when full

  ~dkim_keycache() {
    for (Entry &e : entries) EVP_PKEY_free(e.key);
  }
};

dkim_keycache *dkim_keycache_new() { return new (std::nothrow) dkim_keycache; }
void dkim_keycache_free(dkim_keycache *cache) { delete cache; }

EVP_PKEY *dkim_keycache_get(dkim_keycache *cache, const unsigned char *der, size_t len) {
  if (cache == nullptr) return dkim_rsa_public_key(der, len);
  try {
    const std::string key_der(reinterpret_cast<const char *>(der), len);
    {
      std::lock_guard<std::mutex> lock(cache->mu);
      for (const auto &e : cache->entries) {
        if (e.der == key_der) {
          EVP_PKEY_up_ref(e.key);
          return e.key;
        }
      }
    }
    EVP_PKEY *key = dkim_rsa_public_key(der, len);
    if (key == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(cache->mu);
    EVP_PKEY_up_ref(key);  // the cache's own reference
    if (cache->entries.size() < kKeyCacheSize) {
      cache->entries.push_back({key_der, key});
    } else {
      auto &slot = cache->entries[cache->next];
      EVP_PKEY_free(slot.key);
      slot.der = key_der;
      slot.key = key;
      cache->next = (cache->next + 1) % kKeyCacheSize;
    }
    return key;
  } catch (const std::bad_alloc &) {
    // Without room for the cache the key is still made, just not kept.
    return dkim_rsa_public_key(der, len);
  }
}

EVP_PKEY *dkim_rsa_public_key(const unsigned char *der, size_t len) {
  if (der == nullptr || len == 0) return nullptr;
  Der n{}, e{};
  if (SubjectPublicKeyInfo(Der{der, len}, &n, &e) || RsaPublicKey(Der{der, len}, &n, &e)) {
    EVP_PKEY *key = FromModulus(n, e);
    if (key != nullptr) return key;
  }
  const unsigned char *p = der;
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
  if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}
