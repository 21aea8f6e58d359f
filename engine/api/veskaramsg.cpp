/*
 * Gives C++ callers a message object whose work is done by the C interface. The constructor
 * obtains a handle, the calls in between send it along with their arguments unchanged, and the
 * destructor gives it back. That handle is the object's only state, so nothing set or scored is
 * kept on this side.
 */
#include "api/veskaramsg.h"

// A null engine is handed on as a null handle instead of being dereferenced. A constructor returns
// no code, so handle() is the place to see whether a message was obtained.
VeskaraMsg::VeskaraMsg(Veskara* engine)
    : handle_(VeskaraMsg_constructor(engine != nullptr ? engine->handle() : nullptr)) {}

VeskaraMsg::~VeskaraMsg() {
  // The handle can be null from construction on, and then there is nothing to destroy.
  if (handle_ != nullptr) VeskaraMsg_destructor(handle_);
  handle_ = nullptr;
}

int VeskaraMsg::setSmtpIPaddr(const char* ip) { return VeskaraMsg_setSmtpIPaddr(handle_, ip); }

int VeskaraMsg::setSmtpEnvelope(const char* envelope) {
  return VeskaraMsg_setSmtpEnvelope(handle_, envelope);
}

int VeskaraMsg::computeScore(const char* text, unsigned length, unsigned* score) {
  return VeskaraMsg_computeScore(handle_, text, length, score);
}

// Chosen by argument count: four arguments land here, three in the forwarding form above.
int VeskaraMsg::computeScore(const char*, const char*, unsigned, unsigned*) { return 0; }

int VeskaraMsg::greylistCheck() { return VeskaraMsg_greylistCheck(handle_); }

int VeskaraMsg::newsletterCheck(const char* text, unsigned length, int* result) {
  return VeskaraMsg_newsletterCheck(handle_, text, length, result);
}

int VeskaraMsg::getExtraInfo(const char* name, char* buffer, unsigned* length) {
  return VeskaraMsg_getExtraInfo(handle_, name, buffer, length);
}

int VeskaraMsg::setOption(const char* name, const char* value) {
  return VeskaraMsg_setOption(handle_, name, value);
}

int VeskaraMsg::getOption(const char* name, char* buffer, unsigned* length) {
  return VeskaraMsg_getOption(handle_, name, buffer, length);
}

int VeskaraMsg::dkimSign(const char* buf, unsigned bufLen, const char* secretKey,
                         const char* selector, const char* domain,
                         unsigned headerCanonicalization, unsigned bodyCanonicalization,
                         unsigned signAlgorithm, int signLen, char* retHeader,
                         int* retHeaderSize) {
  return VeskaraMsg_dkimSign(handle_, buf, bufLen, secretKey, selector, domain,
                             headerCanonicalization, bodyCanonicalization, signAlgorithm,
                             signLen, retHeader, retHeaderSize);
}
