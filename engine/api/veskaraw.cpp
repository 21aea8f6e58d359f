// The exported engine entry points. Each checks its object pointer (1001,
// nothing recorded), checks its other required arguments (1001, recorded),
// forwards to the engine or message object and records the call's result as
// an API statistic. Nothing throws out of an entry point: a memory shortage
// becomes 1005.
#include <new>
#include <string>

#include "api/orlinde_entry.h"
#include "core/olengine.h"
#include "scoring/olmessage.h"

using Orlinde::OLEngine;
using Orlinde::OLMessage;

namespace {

constexpr int kInvalid = ORLINDE_RC_INVALID_ARGUMENT;

OLEngine* asEngine(void* p) { return static_cast<OLEngine*>(p); }
OLMessage* asMessage(void* p) { return static_cast<OLMessage*>(p); }

// Runs `op` on the engine, turning a memory shortage into 1005, and records
// the result under `stat`.
template <typename Op>
int engineCall(void* engine, const char* stat, bool argsOk, Op op) {
  if (engine == nullptr) return kInvalid;
  int rc = kInvalid;
  if (argsOk) {
    try {
      rc = op(*asEngine(engine));
    } catch (const std::bad_alloc&) {
      rc = ORLINDE_RC_NO_MEMORY;
    }
  }
  try {
    asEngine(engine)->addAPIStat(stat, rc, 1);
  } catch (const std::bad_alloc&) {
  }
  return rc;
}

template <typename Op>
int messageCall(void* message, const char* stat, bool argsOk, Op op) {
  if (message == nullptr) return kInvalid;
  int rc = kInvalid;
  if (argsOk) {
    try {
      rc = op(*asMessage(message));
    } catch (const std::bad_alloc&) {
      rc = ORLINDE_RC_NO_MEMORY;
    }
  }
  try {
    asMessage(message)->addAPIStat(stat, rc, 1);
  } catch (const std::bad_alloc&) {
  }
  return rc;
}

}  // namespace

extern "C" {

void* Veskaraw_constructor(const char* configDir) {
  if (configDir == nullptr) return nullptr;
  try {
    return new OLEngine(configDir);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int Veskaraw_destructor(void* engine) {
  if (engine == nullptr) return kInvalid;
  delete asEngine(engine);
  return 0;
}

int Veskaraw_initialize(void* engine) {
  return engineCall(engine, "ENGINITIALIZE", true, [](OLEngine& e) { return e.initialize(); });
}

int Veskaraw_computeScore(void* engine, const char* message, unsigned length, unsigned* score) {
  return engineCall(engine, "ENGCOMPUTESCORE", message != nullptr && score != nullptr,
                    [&](OLEngine& e) { return e.computeScore(message, length, score); });
}

int Veskaraw_setOption(void* engine, const char* name, const char* value) {
  return engineCall(engine, "ENGSETOPTION", name != nullptr && value != nullptr,
                    [&](OLEngine& e) { return e.setOption(name, value, true); });
}

int Veskaraw_getOption(void* engine, const char* name, char* buffer, unsigned* length) {
  const bool ok = name != nullptr && length != nullptr && (buffer != nullptr || *length == 0);
  return engineCall(engine, "ENGGETOPTION", ok,
                    [&](OLEngine& e) { return e.getOption(name, buffer, length); });
}

int Veskaraw_getVersion(void* engine, char* buffer, unsigned* length) {
  return engineCall(engine, "ENGGETVERSION", true,
                    [&](OLEngine& e) { return e.getVersion(buffer, length); });
}

int Veskaraw_reloadOptions(void* engine) {
  return engineCall(engine, "ENGRELOADOPTIONS", true,
                    [](OLEngine& e) { return e.reloadOptions(); });
}

int Veskaraw_reloadRules(void* engine, const char* directory) {
  return engineCall(engine, "ENGRELOADRULES", directory != nullptr,
                    [&](OLEngine& e) { return e.reloadRules(directory); });
}

int Veskaraw_retrieveRules(void* engine, const char* directory) {
  return engineCall(engine, "ENGRETRIEVERULES", directory != nullptr,
                    [&](OLEngine& e) { return e.retrieveRules(directory, true); });
}

int Veskaraw_reloadEngineUpdate(void* engine) {
  return engineCall(engine, "ENGRELOADENGINEUPDATE", true, [](OLEngine&) { return 0; });
}

int Veskaraw_retrieveEngineUpdate(void* engine) {
  return engineCall(engine, "ENGRETRIEVEENGINEUPDATE", true,
                    [](OLEngine& e) { return e.retrieveEngineUpdate(); });
}

int Veskaraw_addAddress(void* engine, int offset, const char* address) {
  return engineCall(engine, "ENGADDADDRESS", address != nullptr,
                    [&](OLEngine& e) { return e.addAddress(offset, address); });
}

int Veskaraw_addMessage(void* engine, int offset, const char* message, unsigned length,
                        int flag) {
  return engineCall(engine, "ENGADDMESSAGE", message != nullptr,
                    [&](OLEngine& e) { return e.addMessage(offset, message, length, flag); });
}

int Veskaraw_deleteAddress(void* engine, const char* address) {
  return engineCall(engine, "ENGDELETEADDRESS", address != nullptr,
                    [&](OLEngine& e) { return e.deleteAddress(address); });
}

int Veskaraw_deleteMessage(void* engine, const char* message, unsigned length) {
  return engineCall(engine, "ENGDELETEMESSAGE", message != nullptr,
                    [&](OLEngine& e) { return e.deleteMessage(message, length); });
}

int Veskaraw_saveScoreOffsets(void* engine) {
  return engineCall(engine, "ENGSAVESCOREOFFSETS", true,
                    [](OLEngine& e) { return e.saveScoreOffsets(); });
}

int Veskaraw_flushTrainingWriteBuffer(void* engine) {
  return engineCall(engine, "ENGFLUSHTRAININGWRITEBUFFER", true,
                    [](OLEngine& e) { return e.flushTrainingWriteBuffer(); });
}

int Veskaraw_getReputeIP(void* engine, const char* ip, unsigned* reputation) {
  return engineCall(engine, "ENGGETREPUTEIP", ip != nullptr && reputation != nullptr,
                    [&](OLEngine& e) { return e.getReputeIP(ip, reputation); });
}

int Veskaraw_getReputeDomain(void* engine, const char* urlOrDomain, unsigned* reputation) {
  return engineCall(engine, "ENGGETREPUTEDOMAIN", urlOrDomain != nullptr && reputation != nullptr,
                    [&](OLEngine& e) { return e.getReputeDomain(urlOrDomain, reputation); });
}

int Veskaraw_getRuleVersion(void* engine, int dataSet, char* buffer) {
  return engineCall(engine, "ENGGETRULEVERSION", buffer != nullptr,
                    [&](OLEngine& e) { return e.getRuleVersion(dataSet, buffer); });
}

int Veskaraw_verifyRuleFileFormat(void* engine, char* path, int* result) {
  return engineCall(engine, "ENGVERIFYRULEFILEFORMAT", path != nullptr && result != nullptr,
                    [&](OLEngine& e) { return e.verifyRuleFileFormat(path, result); });
}

int Veskaraw_getLastRuleUpdateTime(void* engine, long* time) {
  return engineCall(engine, "ENGGETLASTRULEUPDATETIME", time != nullptr,
                    [&](OLEngine& e) { return e.getLastRuleUpdateTime(time); });
}

int Veskaraw_setRuleUpdateCallback(void* engine, VeskaraRuleUpdateCallback callback,
                                   void* user) {
  return engineCall(engine, "ENGSETRULEUPDATECALLBACK", true,
                    [&](OLEngine& e) { return e.setRuleUpdateCallback(callback, user); });
}

int Veskaraw_setRetrieveRuleProgressCallback(void* engine, VeskaraProgressCallback callback,
                                             void* user) {
  return engineCall(
      engine, "ENGSETRETRIEVERULEPROGRESSCALLBACK", true,
      [&](OLEngine& e) { return e.setRetrieveRuleProgressCallback(callback, user); });
}

void* VeskaraMsgw_constructor(void* engine) {
  if (engine == nullptr) return nullptr;
  try {
    return new OLMessage(*asEngine(engine));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int VeskaraMsgw_destructor(void* message) {
  if (message == nullptr) return kInvalid;
  delete asMessage(message);
  return 0;
}

int VeskaraMsgw_setSmtpIPaddr(void* message, const char* ip) {
  return messageCall(message, "MSGSETSMTPIPADDR", ip != nullptr,
                     [&](OLMessage& m) { return m.setSmtpIPaddr(ip); });
}

int VeskaraMsgw_setSmtpEnvelope(void* message, const char* envelope) {
  return messageCall(message, "MSGSETSMTPENVELOPE", envelope != nullptr,
                     [&](OLMessage& m) { return m.setSmtpEnvelope(envelope); });
}

int VeskaraMsgw_computeScore(void* message, const char* text, unsigned length, unsigned* score) {
  return messageCall(message, "MSGCOMPUTESCORE", text != nullptr && score != nullptr,
                     [&](OLMessage& m) { return m.computeScore(text, length, score); });
}

int VeskaraMsgw_greylistCheck(void* message) {
  return messageCall(message, "MSGGREYLISTCHECK", true,
                     [](OLMessage& m) { return m.greylistCheck(); });
}

int VeskaraMsgw_newsletterCheck(void* message, const char* data, unsigned length, int* result) {
  return messageCall(message, "MSGNEWSLETTERCHECK", data != nullptr && result != nullptr,
                     [&](OLMessage& m) { return m.newsletterCheck(data, length, result); });
}

int VeskaraMsgw_getExtraInfo(void* message, const char* name, char* buffer, unsigned* length) {
  return messageCall(message, "MSGGETEXTRAINFO", name != nullptr && length != nullptr,
                     [&](OLMessage& m) { return m.getExtraInfo(name, buffer, length); });
}

int VeskaraMsgw_setOption(void* message, const char* name, const char* value) {
  return messageCall(message, "MSGSETOPTION", name != nullptr && value != nullptr,
                     [&](OLMessage& m) { return m.setOption(name, value); });
}

int VeskaraMsgw_getOption(void* message, const char* name, char* buffer, unsigned* length) {
  return messageCall(message, "MSGGETOPTION", name != nullptr && length != nullptr,
                     [&](OLMessage& m) { return m.getOption(name, buffer, length); });
}

int VeskaraMsgw_dkimSign(void* message, const char* buf, unsigned buf_len,
                         const char* secretkey, const char* selector, const char* domain,
                         unsigned headerCanonicalization, unsigned bodyCanonicalization,
                         unsigned signAlgorithm, int sign_len, char* ret_header,
                         int* ret_header_size) {
  if (message == nullptr) return kInvalid;
  int rc = 2;
  try {
    rc = asMessage(message)->dkimSign(buf, buf_len, secretkey, selector, domain,
                                      headerCanonicalization, bodyCanonicalization,
                                      signAlgorithm, sign_len, ret_header, ret_header_size);
  } catch (const std::bad_alloc&) {
    rc = ORLINDE_RC_NO_MEMORY;
  }
  try {
    asMessage(message)->addAPIStat("MSGDKIMSIGN", rc, 1);
  } catch (const std::bad_alloc&) {
  }
  return rc;
}

}  // extern "C"
