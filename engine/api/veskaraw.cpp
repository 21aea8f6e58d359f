// The exported engine entry points. Each checks its object pointer (ORLINDE_RC_INVALID_ARGUMENT,
// nothing recorded), checks its other required arguments (ORLINDE_RC_INVALID_ARGUMENT, recorded),
// calls its companion (veskarawtry.h), which forwards to the engine or
// message object, and records the call's result as an API statistic.
// Nothing throws out of an entry point: a memory shortage becomes ORLINDE_RC_NO_MEMORY.
#include "api/orlinde_entry.h"
#include "api/veskarawtry.h"

namespace {

// Shared by the two helpers below and by the two destructor entry points, which test their pointer
// themselves.
constexpr int kInvalid = ORLINDE_RC_INVALID_ARGUMENT;

// Calls `op` when the arguments passed their checks and records the result
// under `stat`; ORLINDE_RC_INVALID_ARGUMENT for a null engine, with nothing recorded.
template <typename Op>
int engineCall(void* engine, const char* stat, bool argsOk, Op op) {
  // This test has to come first, because recording a statistic dereferences the engine. The caller
  // has already evaluated `argsOk` by now, even for a null engine, so that expression may look
  // only at the other arguments and never at the engine.
  if (engine == nullptr) return kInvalid;
  // `op` runs only when the checks passed, so a companion may rely on them. The lambdas capture by
  // reference, which holds because `op` is finished before this function returns. It must not be
  // stored for later.
  const int rc = argsOk ? op() : kInvalid;
  // Recording comes after the call because the statistic carries its result. For example,
  // Veskaraw_computeScore with a null `score` arrives with `argsOk` false: the companion is
  // skipped, ORLINDE_RC_INVALID_ARGUMENT is recorded under ENGCOMPUTESCORE, and the same code is
  // returned. The recorder returns nothing, so it cannot change `rc`.
  VeskarawTry_addAPIStat(engine, stat, rc);
  return rc;
}

// The message twin of engineCall, with the same order of null test, call and record. It is
// separate because the statistic travels through the message to the engine that the message
// belongs to. That engine therefore has to exist for as long as calls are made on its messages.
template <typename Op>
int messageCall(void* message, const char* stat, bool argsOk, Op op) {
  if (message == nullptr) return kInvalid;
  const int rc = argsOk ? op() : kInvalid;
  VeskaraMsgwTry_addAPIStat(message, stat, rc);
  return rc;
}

}  // namespace

extern "C" {

// Null is the answer both for a null `configDir` and for a memory shortage, so a caller cannot
// tell the two apart. The test is needed because the companion builds a std::string from the
// pointer, which must not be null. No statistic is recorded, as there is no engine yet to hold it.
void* Veskaraw_constructor(const char* configDir) {
  if (configDir == nullptr) return nullptr;
  return VeskarawTry_constructor(configDir);
}

// Does not go through engineCall, which would record the result on the engine after the companion
// had deleted it. Keep it that way: nothing may touch `engine` once the companion returns.
int Veskaraw_destructor(void* engine) {
  if (engine == nullptr) return kInvalid;
  return VeskarawTry_destructor(engine);
}

// The result is recorded whether or not initialization succeeded, so the engine has to accept
// statistics even after a failed initialize().
int Veskaraw_initialize(void* engine) {
  return engineCall(engine, "ENGINITIALIZE", true, [&] { return VeskarawTry_initialize(engine); });
}

// Only the pointers are checked. A `length` of 0 goes on to the engine, which decides what an
// empty message scores.
int Veskaraw_computeScore(void* engine, const char* message, unsigned length, unsigned* score) {
  return engineCall(engine, "ENGCOMPUTESCORE", message != nullptr && score != nullptr,
                    [&] { return VeskarawTry_computeScore(engine, message, length, score); });
}

int Veskaraw_setOption(void* engine, const char* name, const char* value) {
  return engineCall(engine, "ENGSETOPTION", name != nullptr && value != nullptr,
                    [&] { return VeskarawTry_setOption(engine, name, value); });
}

int Veskaraw_getOption(void* engine, const char* name, char* buffer, unsigned* length) {
  // `length` is tested before it is read, so the order of these terms matters. A null buffer is
  // accepted only with a capacity of 0: null with *length 64 gives ORLINDE_RC_INVALID_ARGUMENT,
  // while null with *length 0 reaches the engine.
  const bool ok = name != nullptr && length != nullptr && (buffer != nullptr || *length == 0);
  return engineCall(engine, "ENGGETOPTION", ok,
                    [&] { return VeskarawTry_getOption(engine, name, buffer, length); });
}

int Veskaraw_getVersion(void* engine, char* buffer, unsigned* length) {
  return engineCall(engine, "ENGGETVERSION", true,
                    [&] { return VeskarawTry_getVersion(engine, buffer, length); });
}

int Veskaraw_reloadOptions(void* engine) {
  return engineCall(engine, "ENGRELOADOPTIONS", true,
                    [&] { return VeskarawTry_reloadOptions(engine); });
}

// The companion makes a std::string of `directory`, so null has to be stopped here. An empty
// directory name passes.
int Veskaraw_reloadRules(void* engine, const char* directory) {
  return engineCall(engine, "ENGRELOADRULES", directory != nullptr,
                    [&] { return VeskarawTry_reloadRules(engine, directory); });
}

// The null test protects the same string conversion as in Veskaraw_reloadRules.
int Veskaraw_retrieveRules(void* engine, const char* directory) {
  return engineCall(engine, "ENGRETRIEVERULES", directory != nullptr,
                    [&] { return VeskarawTry_retrieveRules(engine, directory); });
}

int Veskaraw_reloadEngineUpdate(void* engine) {
  return engineCall(engine, "ENGRELOADENGINEUPDATE", true,
                    [&] { return VeskarawTry_reloadEngineUpdate(engine); });
}

int Veskaraw_retrieveEngineUpdate(void* engine) {
  return engineCall(engine, "ENGRETRIEVEENGINEUPDATE", true,
                    [&] { return VeskarawTry_retrieveEngineUpdate(engine); });
}

// `offset` is not range checked here; zero and negative values reach the engine as given.
int Veskaraw_addAddress(void* engine, int offset, const char* address) {
  return engineCall(engine, "ENGADDADDRESS", address != nullptr,
                    [&] { return VeskarawTry_addAddress(engine, offset, address); });
}

// `offset`, `length` and `flag` go through unchecked, and only a null `message` is refused at this
// level.
int Veskaraw_addMessage(void* engine, int offset, const char* message, unsigned length, int flag) {
  return engineCall(engine, "ENGADDMESSAGE", message != nullptr,
                    [&] { return VeskarawTry_addMessage(engine, offset, message, length, flag); });
}

int Veskaraw_deleteAddress(void* engine, const char* address) {
  return engineCall(engine, "ENGDELETEADDRESS", address != nullptr,
                    [&] { return VeskarawTry_deleteAddress(engine, address); });
}

int Veskaraw_deleteMessage(void* engine, const char* message, unsigned length) {
  return engineCall(engine, "ENGDELETEMESSAGE", message != nullptr,
                    [&] { return VeskarawTry_deleteMessage(engine, message, length); });
}

int Veskaraw_saveScoreOffsets(void* engine) {
  return engineCall(engine, "ENGSAVESCOREOFFSETS", true,
                    [&] { return VeskarawTry_saveScoreOffsets(engine); });
}

int Veskaraw_flushTrainingWriteBuffer(void* engine) {
  return engineCall(engine, "ENGFLUSHTRAININGWRITEBUFFER", true,
                    [&] { return VeskarawTry_flushTrainingWriteBuffer(engine); });
}

int Veskaraw_getReputeIP(void* engine, const char* ip, unsigned* reputation) {
  return engineCall(engine, "ENGGETREPUTEIP", ip != nullptr && reputation != nullptr,
                    [&] { return VeskarawTry_getReputeIP(engine, ip, reputation); });
}

int Veskaraw_getReputeDomain(void* engine, const char* urlOrDomain, unsigned* reputation) {
  return engineCall(engine, "ENGGETREPUTEDOMAIN", urlOrDomain != nullptr && reputation != nullptr,
                    [&] { return VeskarawTry_getReputeDomain(engine, urlOrDomain, reputation); });
}

// `dataSet` is passed on as given, so an unknown number is answered by the engine, and its answer
// is what gets recorded.
int Veskaraw_getRuleVersion(void* engine, int dataSet, char* buffer) {
  return engineCall(engine, "ENGGETRULEVERSION", buffer != nullptr,
                    [&] { return VeskarawTry_getRuleVersion(engine, dataSet, buffer); });
}

int Veskaraw_verifyRuleFileFormat(void* engine, char* path, int* result) {
  return engineCall(engine, "ENGVERIFYRULEFILEFORMAT", path != nullptr && result != nullptr,
                    [&] { return VeskarawTry_verifyRuleFileFormat(engine, path, result); });
}

int Veskaraw_getLastRuleUpdateTime(void* engine, long* time) {
  return engineCall(engine, "ENGGETLASTRULEUPDATETIME", time != nullptr,
                    [&] { return VeskarawTry_getLastRuleUpdateTime(engine, time); });
}

// A null `callback` counts as a valid argument and is passed to the engine. `user` is handed along
// without being read.
int Veskaraw_setRuleUpdateCallback(void* engine, VeskaraRuleUpdateCallback callback, void* user) {
  return engineCall(engine, "ENGSETRULEUPDATECALLBACK", true,
                    [&] { return VeskarawTry_setRuleUpdateCallback(engine, callback, user); });
}

// Null is let through for both pointers, as in Veskaraw_setRuleUpdateCallback.
int Veskaraw_setRetrieveRuleProgressCallback(void* engine, VeskaraProgressCallback callback,
                                             void* user) {
  return engineCall(engine, "ENGSETRETRIEVERULEPROGRESSCALLBACK", true, [&] {
    return VeskarawTry_setRetrieveRuleProgressCallback(engine, callback, user);
  });
}

// The companion dereferences the engine to build the message, so null must stop here. A null
// result can also mean a memory shortage. Creating a message records no statistic, as messageCall
// is not involved.
void* VeskaraMsgw_constructor(void* engine) {
  if (engine == nullptr) return nullptr;
  return VeskaraMsgwTry_constructor(engine);
}

// Bypasses messageCall for the same reason as Veskaraw_destructor: the message is gone before a
// statistic could be recorded through it.
int VeskaraMsgw_destructor(void* message) {
  if (message == nullptr) return kInvalid;
  return VeskaraMsgwTry_destructor(message);
}

// A null `ip` may not reach the companion, which converts it to a std::string. Whether the text is
// a valid address is left to the message object.
int VeskaraMsgw_setSmtpIPaddr(void* message, const char* ip) {
  return messageCall(message, "MSGSETSMTPIPADDR", ip != nullptr,
                     [&] { return VeskaraMsgwTry_setSmtpIPaddr(message, ip); });
}

// The envelope is converted to a std::string as well, hence the null test. An empty envelope is
// passed on.
int VeskaraMsgw_setSmtpEnvelope(void* message, const char* envelope) {
  return messageCall(message, "MSGSETSMTPENVELOPE", envelope != nullptr,
                     [&] { return VeskaraMsgwTry_setSmtpEnvelope(message, envelope); });
}

int VeskaraMsgw_computeScore(void* message, const char* text, unsigned length, unsigned* score) {
  return messageCall(message, "MSGCOMPUTESCORE", text != nullptr && score != nullptr,
                     [&] { return VeskaraMsgwTry_computeScore(message, text, length, score); });
}

int VeskaraMsgw_greylistCheck(void* message) {
  return messageCall(message, "MSGGREYLISTCHECK", true,
                     [&] { return VeskaraMsgwTry_greylistCheck(message); });
}

// `result` is required because the finding comes back through it; the return value is the call's
// code, and that is what the statistic holds.
int VeskaraMsgw_newsletterCheck(void* message, const char* data, unsigned length, int* result) {
  return messageCall(message, "MSGNEWSLETTERCHECK", data != nullptr && result != nullptr,
                     [&] { return VeskaraMsgwTry_newsletterCheck(message, data, length, result); });
}

int VeskaraMsgw_getExtraInfo(void* message, const char* name, char* buffer, unsigned* length) {
  return messageCall(message, "MSGGETEXTRAINFO", name != nullptr && length != nullptr,
                     [&] { return VeskaraMsgwTry_getExtraInfo(message, name, buffer, length); });
}

int VeskaraMsgw_setOption(void* message, const char* name, const char* value) {
  return messageCall(message, "MSGSETOPTION", name != nullptr && value != nullptr,
                     [&] { return VeskaraMsgwTry_setOption(message, name, value); });
}

int VeskaraMsgw_getOption(void* message, const char* name, char* buffer, unsigned* length) {
  return messageCall(message, "MSGGETOPTION", name != nullptr && length != nullptr,
                     [&] { return VeskaraMsgwTry_getOption(message, name, buffer, length); });
}

int VeskaraMsgw_dkimSign(void* message, const char* buf, unsigned buf_len, const char* secretkey,
                         const char* selector, const char* domain, unsigned headerCanonicalization,
                         unsigned bodyCanonicalization, unsigned signAlgorithm, int sign_len,
                         char* ret_header, int* ret_header_size) {
  // ORLINDE_RC_INVALID_ARGUMENT originates here only for a null message. In every other case the
  // recorded and returned code is the one the companion gave.
  return messageCall(message, "MSGDKIMSIGN", true, [&] {
    return VeskaraMsgwTry_dkimSign(message, buf, buf_len, secretkey, selector, domain,
                                   headerCanonicalization, bodyCanonicalization, signAlgorithm,
                                   sign_len, ret_header, ret_header_size);
  });
}

}  // extern "C"
