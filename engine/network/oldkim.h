// OLDkim: the engine's handle on the DKIM library (one DKIM_LIB for the
// engine's lifetime). It signs outgoing messages for the host, verifies a
// message's signature against a key record the caller fetched from DNS,
// and names the DNS key record a signature refers to.
//
// Results: sign() gives kSignOk, kSignFailed, kInvalidArgument or
// kBufferTooSmall; verify() gives a two-letter verdict (errCodeToInfo).
//
// Safe for concurrent use. Signing and verifying share the library handle
// under a shared lock; a signature with a fixed signing time holds the lock
// exclusively while that time is set on the handle, and clears it before
// releasing, so the time applies to that one signature only.
#ifndef ORLINDE_ENGINE_NETWORK_OLDKIM_H_
#define ORLINDE_ENGINE_NETWORK_OLDKIM_H_

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

struct dkim_lib;

namespace Orlinde {

class OLLog;

class OLDkim {
 public:
  static constexpr int32_t kSignOk = 0;
  static constexpr int32_t kSignFailed = 1;
  static constexpr int32_t kInvalidArgument = 2;
  static constexpr int32_t kBufferTooSmall = 1004;  // ORLINDE_RC_BUFFER_TOO_SMALL

  // Initialises the library; when that fails logs "Cannot initialize dkim
  // lib!!!" and every later call fails in the library.
  explicit OLDkim(OLLog& log);
  ~OLDkim();
  OLDkim(const OLDkim&) = delete;
  OLDkim& operator=(const OLDkim&) = delete;

  // Signs the `length` bytes of `message` with the PEM private key `key`
  // for `selector` and `domain`. `headerCanon` and `bodyCanon`: 0 simple, 1
  // relaxed; `algorithm` 0 or 1, both rsa-sha256 (RFC 8301); `signLength`
  // -1 signs the whole body, else the body bytes signed (l=).
  // `headerOut` (size *headerSizeInOut bytes) receives the whole header
  // line "DKIM-Signature: ..." with its NUL. `fixedTime`: empty, or the
  // signing time as decimal seconds. Returns kSignOk; kBufferTooSmall with
  // *headerSizeInOut set to the size needed (NUL included);
  // kInvalidArgument for null or empty inputs, a canonicalisation or
  // algorithm above 1, signLength below -1, a fixedTime that is no decimal
  // number; kSignFailed for every other library failure.
  int32_t sign(const char* message, size_t length, const char* key, const char* selector, const char* domain,
               uint32_t headerCanon, uint32_t bodyCanon, uint32_t algorithm, int32_t signLength, char* headerOut,
               int32_t* headerSizeInOut, const std::string& fixedTime);
  // The verdict of verifying `message` against the key record text
  // `keyRecord` (the TXT text of the signature's key).
  std::string verify(const std::string& message, const std::string& keyRecord);
  // Appends to `out` the DNS name of the key of one signature header field
  // (name and value): selector "._domainkey." domain. 0, the library's
  // result when it refuses the header (logged), or -1 without memory.
  int32_t get_domain_selector(const std::string& signatureHeader, std::string& out);
  // Two-letter verdict of a library result: "dp" valid, "sb" bad signature,
  // "sn" no signature, "kn" no key, "kc" cannot verify, "ms" syntax, "kr"
  // revoked key, "kf" key failure, "nm" several key records, "df" other.
  static std::string errCodeToInfo(int result);

  // The library handle (for the rule scripts); null when it failed.
  dkim_lib* library() const { return lib_; }

 private:
  dkim_lib* lib_ = nullptr;
  OLLog& log_;
  std::shared_mutex timeLock_;  // exclusive while a fixed signing time is set on lib_
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLDKIM_H_
