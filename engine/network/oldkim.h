// OLDkim: the engine's DKIM wrapper over one DKIM library handle, used to
// verify messages during scoring and to sign outgoing mail.
//
// The library handle belongs to the DKIM layer; until that is attached the
// wrapper has none: no signature is verified (every message counts as
// unsigned) and signing fails.
//
// Safe for concurrent use (it keeps no state).
#ifndef ORLINDE_ENGINE_NETWORK_OLDKIM_H_
#define ORLINDE_ENGINE_NETWORK_OLDKIM_H_

#include <string>

namespace Orlinde {

class OLLog;

class OLDkim {
 public:
  // Results of verify().
  static constexpr int kNoSignature = 0;

  explicit OLDkim(OLLog& log) : log_(log) {}
  OLDkim(const OLDkim&) = delete;
  OLDkim& operator=(const OLDkim&) = delete;

  // Whether a DKIM library handle exists: false.
  bool hasLibrary() const { return false; }
  // Verifies the signatures of `message`: kNoSignature.
  int verify(const std::string& message);

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLDKIM_H_
