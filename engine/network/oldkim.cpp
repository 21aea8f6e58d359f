/*
 * Wraps one DKIM library handle for signing, verifying and finding key names. Signing validates
 * its arguments, maps them to library constants, calls the library under timeLock_ and translates
 * the result into the class's own codes. Verification passes the library result through
 * errCodeToInfo, while the key name lookup returns the library's code unchanged. The lock matters
 * because a fixed signing time is an option of the shared handle, not an argument of one
 * signature.
 */
#include "network/oldkim.h"

#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "dkim.h"
#include "foundation/ollog.h"

namespace Orlinde {

namespace {

// Longest header field the library accepts for a key name, plus room.
constexpr int kFirstNameBuffer = 200;
// The buffer grows at most this often (the library names the size needed,
// so once is enough; the cap keeps a misbehaving answer from looping).
constexpr int kMaxGrow = 4;

}  // namespace

OLDkim::OLDkim(OLLog& log) : log_(log) {
  lib_ = dkim_lib_init();
  if (lib_ == nullptr) log_.log(kLogWarning, "Cannot initialize dkim lib!!!");
}

OLDkim::~OLDkim() {
  if (lib_ != nullptr) dkim_lib_close(lib_);
}

int32_t OLDkim::sign(const char* message, size_t length, const char* key, const char* selector, const char* domain,
                     uint32_t headerCanon, uint32_t bodyCanon, uint32_t algorithm, int32_t signLength,
                     char* headerOut, int32_t* headerSizeInOut, const std::string& fixedTime) {
  if (message == nullptr || length == 0 || key == nullptr || *key == '\0' || selector == nullptr ||
      *selector == '\0' || domain == nullptr || *domain == '\0')
    return kInvalidArgument;
  if (headerCanon > 1 || bodyCanon > 1 || algorithm > 1 || signLength < -1 || headerOut == nullptr ||
      headerSizeInOut == nullptr)
    return kInvalidArgument;
  // The library takes the length as unsigned int; a larger size_t would be cut by the cast and
  // only part of the message signed.
  if (length > std::numeric_limits<unsigned int>::max()) return kInvalidArgument;
  // The fixed time: 1 to 10 decimal digits, 1 .. 2^32 - 1 seconds.
  uint32_t when = 0;
  if (!fixedTime.empty()) {
    if (fixedTime.size() > 10) return kInvalidArgument;
    // Ten digits can reach 9999999999, which overflows 32 bits, so the sum is kept in 64 bits and
    // checked afterwards: 4294967295 passes, 4294967296 is refused.
    uint64_t value = 0;
    for (char c : fixedTime) {
      if (c < '0' || c > '9') return kInvalidArgument;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Zero is refused because when == 0 stands for "no fixed time" below, and 0 is also the value
    // that clears the option.
    if (value == 0 || value > 0xFFFFFFFFu) return kInvalidArgument;
    when = static_cast<uint32_t>(value);
  }
  const dkim_canon_t hc = headerCanon == 1 ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE;
  const dkim_canon_t bc = bodyCanon == 1 ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE;
  // RFC 8301: rsa-sha1 is not used for signing, whichever algorithm is named.
  const dkim_alg_t alg = DKIM_SIGN_RSASHA256;
  // The library updates this local copy, so the caller's size changes only on success or when the
  // buffer is too small.
  int size = *headerSizeInOut;
  DKIM_ERR rc;
  if (when != 0) {
    // The exclusive lock waits for running shared holders and keeps new ones out, so no other
    // signature picks up this time. Clearing the option must stay inside this scope.
    std::unique_lock<std::shared_mutex> hold(timeLock_);
    dkim_set_option(lib_, DKIM_OPTS_FIXEDTIME, &when, sizeof when);
    rc = dkim_sign_message(lib_, message, static_cast<unsigned int>(length), key, selector, domain, hc, bc, alg,
                           signLength, headerOut, &size);
    uint32_t clock = 0;
    dkim_set_option(lib_, DKIM_OPTS_FIXEDTIME, &clock, sizeof clock);
  } else {
    std::shared_lock<std::shared_mutex> hold(timeLock_);
    rc = dkim_sign_message(lib_, message, static_cast<unsigned int>(length), key, selector, domain, hc, bc, alg,
                           signLength, headerOut, &size);
  }
  switch (rc) {
    case DKIM_OK:
      *headerSizeInOut = size;
      return kSignOk;
    case DKIM_SMALL_BUFFER:
      // The library names the whole size needed, NUL included.
      *headerSizeInOut = size;
      return kBufferTooSmall;
    case DKIM_BAD_PARAM:
      return kInvalidArgument;
    default:
      return kSignFailed;
  }
}

std::string OLDkim::verify(const std::string& message, const std::string& keyRecord) {
  // DKIM_BAD_PARAM has no case of its own in errCodeToInfo, so an oversized message yields "df".
  if (message.size() > std::numeric_limits<unsigned int>::max()) return errCodeToInfo(DKIM_BAD_PARAM);
  std::shared_lock<std::shared_mutex> hold(timeLock_);
  return errCodeToInfo(dkim_verify_message(lib_, message.c_str(), static_cast<unsigned int>(message.size()),
                                           keyRecord.c_str()));
}

// Calls the library with a growing buffer until the name fits, then appends it without trailing
// NULs. out is left unchanged on failure, since the append is the last step.
int32_t OLDkim::get_domain_selector(const std::string& signatureHeader, std::string& out) {
  try {
    if (signatureHeader.size() > std::numeric_limits<unsigned int>::max()) return DKIM_BAD_PARAM;
    std::vector<char> buffer(kFirstNameBuffer);
    DKIM_ERR rc = DKIM_SMALL_BUFFER;
    int size = 0;
    for (int attempt = 0; attempt <= kMaxGrow; ++attempt) {
      // size is both input and output, so it is reset to the current capacity before each attempt.
      size = static_cast<int>(buffer.size());
      rc = dkim_get_domain_selector(lib_, signatureHeader.data(), static_cast<unsigned int>(signatureHeader.size()),
                                    buffer.data(), &size);
      // Retries only when the library asks for more than the buffer has: an answer of 260 for the
      // first 200 bytes resizes to 260 and calls again. A too-small result without a larger size
      // ends the loop, as repeating the same call would gain nothing.
      if (rc != DKIM_SMALL_BUFFER || size <= static_cast<int>(buffer.size())) break;
      buffer.resize(static_cast<size_t>(size));
    }
    if (rc != DKIM_OK) {
      log_.log(kLogWarning, "Error while retreiving domainSelector - %d\n", rc);
      return rc;
    }
    // The reported size counts the NUL when there is one.
    size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    // Keeps the trimming and the append within the buffer even if the reported size exceeds it.
    if (n > buffer.size()) n = buffer.size();
    while (n > 0 && buffer[n - 1] == '\0') --n;
    out.append(buffer.data(), n);
    return 0;
  } catch (const std::bad_alloc&) {
    // Covers both the buffer and the growth of out, so running out of memory becomes a return code
    // instead of an exception reaching the caller.
    log_.log(kLogSevere, "Cannot allocate memory!\n");
    return -1;
  }
}

// Results without a case, including codes added to the library later, fall to "df", so a caller
// always gets a two-letter verdict.
std::string OLDkim::errCodeToInfo(int result) {
  switch (result) {
    case DKIM_OK: return "dp";
    case DKIM_BADSIG: return "sb";
    case DKIM_NOSIG: return "sn";
    case DKIM_NOKEY: return "kn";
    case DKIM_CANTVRFY: return "kc";
    case DKIM_SYNTAX: return "ms";
    case DKIM_REVOKED: return "kr";
    case DKIM_KEYFAIL: return "kf";
    case DKIM_MULTIDNSREPLY: return "nm";
    default: return "df";
  }
}

}  // namespace Orlinde
