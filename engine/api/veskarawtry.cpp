// The companions of the exported engine entry points: each forwards one
// call to the engine or message object, making string objects of the C
// strings the operation takes, and stops a memory shortage at this edge.
#include "api/veskarawtry.h"

#include <new>
#include <string>

#include "core/olengine.h"
#include "scoring/olmessage.h"

using Orlinde::OLEngine;
using Orlinde::OLMessage;

namespace {

// The cast is unchecked, so `p` must be the very pointer VeskarawTry_constructor returned. A
// message pointer passed here would compile, since both kinds travel as void*, and would be
// undefined behaviour.
OLEngine& asEngine(void* p) { return *static_cast<OLEngine*>(p); }
// The counterpart for pointers from VeskaraMsgwTry_constructor. Null is not tested in either
// helper, because the entry points have already refused it.
OLMessage& asMessage(void* p) { return *static_cast<OLMessage*>(p); }

// Runs `op`, answering ORLINDE_RC_NO_MEMORY when it runs out of memory.
template <typename Op>
int guarded(Op op) {
  // The companions build their std::string arguments inside the lambda, so a shortage during that
  // conversion is caught here as well as one inside the engine. Moving a conversion out of the
  // lambda would let its exception escape. Whatever `op` changed before it ran out of memory is
  // not rolled back here.
  try {
    return op();
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
}

}  // namespace

void* VeskarawTry_constructor(const char* configDir) {
  try {
    // Built inside the try block because copying the text may itself allocate.
    const std::string dir(configDir);
    // If the OLEngine constructor throws, the new expression frees the storage itself, so the
    // handler has nothing to release. On success the caller owns the object and must end it with
    // VeskarawTry_destructor.
    return new OLEngine(dir);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int VeskarawTry_destructor(void* engine) {
  // The cast back to OLEngine is what makes the destructor run; deleting through void* would be
  // undefined. The pointer is dead afterwards, including for VeskarawTry_addAPIStat.
  delete static_cast<OLEngine*>(engine);
  return 0;
}

int VeskarawTry_initialize(void* engine) {
  return guarded([&] { return asEngine(engine).initialize(); });
}

int VeskarawTry_computeScore(void* engine, const char* message, unsigned length, unsigned* score) {
  return guarded([&] { return asEngine(engine).computeScore(message, length, score); });
}

int VeskarawTry_setOption(void* engine, const char* name, const char* value) {
  // `true` marks the change as external, meaning it comes from the host. The option store's own
  // reload pass uses false.
  return guarded([&] { return asEngine(engine).setOption(name, value, true); });
}

int VeskarawTry_getOption(void* engine, const char* name, char* buffer, unsigned* length) {
  return guarded([&] { return asEngine(engine).getOption(name, buffer, length); });
}

int VeskarawTry_getVersion(void* engine, char* buffer, unsigned* length) {
  return guarded([&] { return asEngine(engine).getVersion(buffer, length); });
}

int VeskarawTry_reloadOptions(void* engine) {
  return guarded([&] { return asEngine(engine).reloadOptions(); });
}

int VeskarawTry_reloadRules(void* engine, const char* directory) {
  // The temporary string lives until reloadRules returns, so the engine may use it during the call
  // but must copy whatever it wants to keep.
  return guarded([&] { return asEngine(engine).reloadRules(std::string(directory)); });
}

int VeskarawTry_retrieveRules(void* engine, const char* directory) {
  // The string has the same lifetime as in VeskarawTry_reloadRules: it ends with the call.
  return guarded([&] { return asEngine(engine).retrieveRules(std::string(directory), true); });
}

int VeskarawTry_reloadEngineUpdate(void*) { return 0; }

int VeskarawTry_retrieveEngineUpdate(void* engine) {
  return guarded([&] { return asEngine(engine).retrieveEngineUpdate(); });
}

int VeskarawTry_addAddress(void* engine, int offset, const char* address) {
  return guarded([&] { return asEngine(engine).addAddress(offset, address); });
}

int VeskarawTry_addMessage(void* engine, int offset, const char* message, unsigned length,
                           int flag) {
  // Message bytes are forwarded as pointer and length without a string object, so they are not
  // copied here and may contain zero bytes as far as this layer is concerned.
  return guarded([&] { return asEngine(engine).addMessage(offset, message, length, flag); });
}

int VeskarawTry_deleteAddress(void* engine, const char* address) {
  return guarded([&] { return asEngine(engine).deleteAddress(address); });
}

int VeskarawTry_deleteMessage(void* engine, const char* message, unsigned length) {
  return guarded([&] { return asEngine(engine).deleteMessage(message, length); });
}

int VeskarawTry_saveScoreOffsets(void* engine) {
  return guarded([&] { return asEngine(engine).saveScoreOffsets(); });
}

int VeskarawTry_flushTrainingWriteBuffer(void* engine) {
  return guarded([&] { return asEngine(engine).flushTrainingWriteBuffer(); });
}

int VeskarawTry_getReputeIP(void* engine, const char* ip, unsigned* reputation) {
  return guarded([&] { return asEngine(engine).getReputeIP(ip, reputation); });
}

int VeskarawTry_getReputeDomain(void* engine, const char* urlOrDomain, unsigned* reputation) {
  return guarded([&] { return asEngine(engine).getReputeDomain(urlOrDomain, reputation); });
}

int VeskarawTry_getRuleVersion(void* engine, int dataSet, char* buffer) {
  return guarded([&] { return asEngine(engine).getRuleVersion(dataSet, buffer); });
}

int VeskarawTry_verifyRuleFileFormat(void* engine, char* path, int* result) {
  return guarded([&] { return asEngine(engine).verifyRuleFileFormat(path, result); });
}

int VeskarawTry_getLastRuleUpdateTime(void* engine, long* time) {
  return guarded([&] { return asEngine(engine).getLastRuleUpdateTime(time); });
}

int VeskarawTry_setRuleUpdateCallback(void* engine, VeskaraRuleUpdateCallback callback,
                                      void* user) {
  return guarded([&] { return asEngine(engine).setRuleUpdateCallback(callback, user); });
}

int VeskarawTry_setRetrieveRuleProgressCallback(void* engine, VeskaraProgressCallback callback,
                                                void* user) {
  return guarded([&] { return asEngine(engine).setRetrieveRuleProgressCallback(callback, user); });
}

// Not built on guarded, because there is no result to return an error code through. The entry
// point calls this after the operation has finished, so a shortage here must not replace that
// outcome.
void VeskarawTry_addAPIStat(void* engine, const char* name, int result) {
  try {
    asEngine(engine).addAPIStat(name, result, 1);
  } catch (const std::bad_alloc&) {
    // The statistic is lost; the call's own result stands.
  }
}

void* VeskaraMsgwTry_constructor(void* engine) {
  try {
    // The message is built on a reference to the engine, and this layer gives it no ownership. As
    // with the engine, storage is freed automatically if the constructor throws.
    return new OLMessage(asEngine(engine));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int VeskaraMsgwTry_destructor(void* message) {
  // Deletes the message alone. The engine it was made from has its own destructor call.
  delete static_cast<OLMessage*>(message);
  return 0;
}

int VeskaraMsgwTry_setSmtpIPaddr(void* message, const char* ip) {
  // The string is made within the guarded call, so running out of memory while copying `ip` gives
  // ORLINDE_RC_NO_MEMORY and setSmtpIPaddr is not entered.
  return guarded([&] { return asMessage(message).setSmtpIPaddr(std::string(ip)); });
}

int VeskaraMsgwTry_setSmtpEnvelope(void* message, const char* envelope) {
  return guarded([&] { return asMessage(message).setSmtpEnvelope(std::string(envelope)); });
}

int VeskaraMsgwTry_computeScore(void* message, const char* text, unsigned length, unsigned* score) {
  return guarded([&] { return asMessage(message).computeScore(text, length, score); });
}

int VeskaraMsgwTry_greylistCheck(void* message) {
  return guarded([&] { return asMessage(message).greylistCheck(); });
}

int VeskaraMsgwTry_newsletterCheck(void* message, const char* data, unsigned length, int* result) {
  return guarded([&] { return asMessage(message).newsletterCheck(data, length, result); });
}

int VeskaraMsgwTry_getExtraInfo(void* message, const char* name, char* buffer, unsigned* length) {
  return guarded([&] { return asMessage(message).getExtraInfo(name, buffer, length); });
}

int VeskaraMsgwTry_setOption(void* message, const char* name, const char* value) {
  // Unlike the engine's setter, the message's takes no external marker.
  return guarded([&] { return asMessage(message).setOption(name, value); });
}

int VeskaraMsgwTry_getOption(void* message, const char* name, char* buffer, unsigned* length) {
  return guarded([&] { return asMessage(message).getOption(name, buffer, length); });
}

int VeskaraMsgwTry_dkimSign(void* message, const char* buf, unsigned buf_len, const char* secretkey,
                            const char* selector, const char* domain,
                            unsigned headerCanonicalization, unsigned bodyCanonicalization,
                            unsigned signAlgorithm, int sign_len, char* ret_header,
                            int* ret_header_size) {
  // Arguments reach dkimSign in their original order and unconverted. Several neighbours share a
  // type, such as the three text pointers and the three unsigned values, so the compiler would not
  // notice a swap.
  return guarded([&] {
    return asMessage(message).dkimSign(buf, buf_len, secretkey, selector, domain,
                                       headerCanonicalization, bodyCanonicalization, signAlgorithm,
                                       sign_len, ret_header, ret_header_size);
  });
}

// Same handling as VeskarawTry_addAPIStat: the shortage ends here, and the entry point still
// returns the code it already holds.
void VeskaraMsgwTry_addAPIStat(void* message, const char* name, int result) {
  try {
    asMessage(message).addAPIStat(name, result, 1);
  } catch (const std::bad_alloc&) {
    // The statistic is lost; the call's own result stands.
  }
}
