// The exported companions of the engine entry points (orlinde_entry.h).
//
// Each entry point Veskaraw_<op> / VeskaraMsgw_<op> checks its arguments,
// calls its companion VeskarawTry_<op> / VeskaraMsgwTry_<op> and records the
// result as an API statistic through VeskarawTry_addAPIStat or
// VeskaraMsgwTry_addAPIStat. A companion only forwards: it turns C strings
// into the string objects the engine takes and calls the engine or message
// operation. The companions have C++ linkage and take the same arguments as
// their entry points; the object pointer must be the one the matching
// constructor returned (REQUIRES: non-null; other arguments as the entry
// point checks them).
//
// Nothing throws out of a companion: a memory shortage answers
// ORLINDE_RC_NO_MEMORY (1005), or null from a constructor. Thread safety is
// that of the forwarded operation; the companions add no locking.
#ifndef ORLINDE_ENGINE_API_VESKARAWTRY_H_
#define ORLINDE_ENGINE_API_VESKARAWTRY_H_

#include "api/orlinde.h"

ORLINDE_API void* VeskarawTry_constructor(const char* configDir);
ORLINDE_API int VeskarawTry_destructor(void* engine);
ORLINDE_API int VeskarawTry_initialize(void* engine);
ORLINDE_API int VeskarawTry_computeScore(void* engine, const char* message, unsigned length,
                                         unsigned* score);
ORLINDE_API int VeskarawTry_setOption(void* engine, const char* name, const char* value);
ORLINDE_API int VeskarawTry_getOption(void* engine, const char* name, char* buffer,
                                      unsigned* length);
ORLINDE_API int VeskarawTry_getVersion(void* engine, char* buffer, unsigned* length);
ORLINDE_API int VeskarawTry_reloadOptions(void* engine);
ORLINDE_API int VeskarawTry_reloadRules(void* engine, const char* directory);
ORLINDE_API int VeskarawTry_retrieveRules(void* engine, const char* directory);
ORLINDE_API int VeskarawTry_reloadEngineUpdate(void* engine);
ORLINDE_API int VeskarawTry_retrieveEngineUpdate(void* engine);
ORLINDE_API int VeskarawTry_addAddress(void* engine, int offset, const char* address);
ORLINDE_API int VeskarawTry_addMessage(void* engine, int offset, const char* message,
                                       unsigned length, int flag);
ORLINDE_API int VeskarawTry_deleteAddress(void* engine, const char* address);
ORLINDE_API int VeskarawTry_deleteMessage(void* engine, const char* message, unsigned length);
ORLINDE_API int VeskarawTry_saveScoreOffsets(void* engine);
ORLINDE_API int VeskarawTry_flushTrainingWriteBuffer(void* engine);
ORLINDE_API int VeskarawTry_getReputeIP(void* engine, const char* ip, unsigned* reputation);
ORLINDE_API int VeskarawTry_getReputeDomain(void* engine, const char* urlOrDomain,
                                            unsigned* reputation);
ORLINDE_API int VeskarawTry_getRuleVersion(void* engine, int dataSet, char* buffer);
ORLINDE_API int VeskarawTry_verifyRuleFileFormat(void* engine, char* path, int* result);
ORLINDE_API int VeskarawTry_getLastRuleUpdateTime(void* engine, long* time);
ORLINDE_API int VeskarawTry_setRuleUpdateCallback(void* engine, VeskaraRuleUpdateCallback callback,
                                                  void* user);
ORLINDE_API int VeskarawTry_setRetrieveRuleProgressCallback(void* engine,
                                                            VeskaraProgressCallback callback,
                                                            void* user);
// Records `result` of the call `name` in the engine's API statistics.
ORLINDE_API void VeskarawTry_addAPIStat(void* engine, const char* name, int result);

ORLINDE_API void* VeskaraMsgwTry_constructor(void* engine);
ORLINDE_API int VeskaraMsgwTry_destructor(void* message);
ORLINDE_API int VeskaraMsgwTry_setSmtpIPaddr(void* message, const char* ip);
ORLINDE_API int VeskaraMsgwTry_setSmtpEnvelope(void* message, const char* envelope);
ORLINDE_API int VeskaraMsgwTry_computeScore(void* message, const char* text, unsigned length,
                                            unsigned* score);
ORLINDE_API int VeskaraMsgwTry_greylistCheck(void* message);
ORLINDE_API int VeskaraMsgwTry_newsletterCheck(void* message, const char* data, unsigned length,
                                               int* result);
ORLINDE_API int VeskaraMsgwTry_getExtraInfo(void* message, const char* name, char* buffer,
                                            unsigned* length);
ORLINDE_API int VeskaraMsgwTry_setOption(void* message, const char* name, const char* value);
ORLINDE_API int VeskaraMsgwTry_getOption(void* message, const char* name, char* buffer,
                                         unsigned* length);
ORLINDE_API int VeskaraMsgwTry_dkimSign(void* message, const char* buf, unsigned buf_len,
                                        const char* secretkey, const char* selector,
                                        const char* domain, unsigned headerCanonicalization,
                                        unsigned bodyCanonicalization, unsigned signAlgorithm,
                                        int sign_len, char* ret_header, int* ret_header_size);
// Records `result` of the call `name` through the message, which hands it
// to its engine's API statistics.
ORLINDE_API void VeskaraMsgwTry_addAPIStat(void* message, const char* name, int result);

#endif  // ORLINDE_ENGINE_API_VESKARAWTRY_H_
