// Blowfish for the URL library: the key schedule and CBC mode of OpenSSL's
// libcrypto (BF_set_key, BF_cbc_encrypt). BLOWFISH_KEY has the layout of
// OpenSSL's BF_KEY (18 words of P, then 1,024 words of S, 32 bits each), so
// a schedule is handed to libcrypto as it stands.
//
// The BF_* calls are the low-level interface that OpenSSL 3 marks
// deprecated; they need no provider, unlike the EVP Blowfish cipher, which
// lives in the legacy provider. BF_set_key uses at most 72 key bytes.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/blowfish.h>

#include <cstddef>
#include <cstring>

#include "urlencode.h"

static_assert(sizeof(BF_LONG) == sizeof(uint32_t), "BF_LONG must be 32 bits");
static_assert(sizeof(BF_KEY) == sizeof(BLOWFISH_KEY), "BLOWFISH_KEY must match BF_KEY");
static_assert(offsetof(BF_KEY, P) == offsetof(BLOWFISH_KEY, P) &&
                  offsetof(BF_KEY, S) == offsetof(BLOWFISH_KEY, S),
              "BLOWFISH_KEY must match BF_KEY");
static_assert(BF_ROUNDS == 16, "16-round Blowfish");

namespace {

// The schedule as libcrypto's type. Only libcrypto reads through it.
const BF_KEY *AsBfKey(const BLOWFISH_KEY *key) { return reinterpret_cast<const BF_KEY *>(key); }

}  // namespace

extern "C" {

void blowfish_set_key(BLOWFISH_KEY *key, int len, const unsigned char *data) {
  if (key == nullptr) return;
  if (len < 1 || data == nullptr) {
    // BF_set_key would read a byte of an empty key.
    std::memset(key, 0, sizeof *key);
    return;
  }
  BF_KEY schedule;
  BF_set_key(&schedule, len, data);
  std::memcpy(key, &schedule, sizeof *key);
}

void blowfish_encrypt(const unsigned char *in, unsigned char *out, long length,
                      const BLOWFISH_KEY *schedule, unsigned char *ivec) {
  if (length <= 0 || in == nullptr || out == nullptr || schedule == nullptr || ivec == nullptr)
    return;
  BF_cbc_encrypt(in, out, length, AsBfKey(schedule), ivec, BF_ENCRYPT);
}

void blowfish_decrypt(const unsigned char *in, unsigned char *out, long length,
                      const BLOWFISH_KEY *schedule, unsigned char *ivec) {
  if (length <= 0 || in == nullptr || out == nullptr || schedule == nullptr || ivec == nullptr)
    return;
  // The last block is read whole but only `length` bytes are written. Some
  // libcrypto builds (the i386 assembly) write the whole last block, so a
  // part block is decrypted into a block of its own.
  const long whole = length & ~7L;
  if (whole > 0) BF_cbc_encrypt(in, out, whole, AsBfKey(schedule), ivec, BF_DECRYPT);
  if (length > whole) {
    unsigned char block[8];
    BF_cbc_encrypt(in + whole, block, 8, AsBfKey(schedule), ivec, BF_DECRYPT);
    std::memcpy(out + whole, block, static_cast<size_t>(length - whole));
  }
}

}  // extern "C"
