/* Exported engine entry points of the Orlinde engine library.
 *
 * The engine handle (orlinde.h) binds these 36 names, in this order, from
 * "liborlinde.so" in the configuration directory or from the library
 * itself, and calls the engine only through them. Each takes the engine
 * object (made by Veskaraw_constructor) or the message object (made by
 * VeskaraMsgw_constructor) as an opaque pointer, answers ORLINDE_RC_INVALID_ARGUMENT when that
 * pointer or a required argument is null, forwards to the engine and
 * records the call's result in the engine's API statistics. They add no
 * locking: the engine handle's call counting keeps an object alive while a
 * call runs.
 */
#ifndef ORLINDE_ENGINE_API_ORLINDE_ENTRY_H_
#define ORLINDE_ENGINE_API_ORLINDE_ENTRY_H_

#include "orlinde.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of entry points a library file must export. */
#define ORLINDE_ENTRY_POINT_COUNT 36

/* A new engine object on `configDir`; null for a null directory or when
 * memory runs out. Free with Veskaraw_destructor. */
ORLINDE_API void* Veskaraw_constructor(const char* configDir);
ORLINDE_API int Veskaraw_destructor(void* engine);
ORLINDE_API int Veskaraw_initialize(void* engine);
ORLINDE_API int Veskaraw_computeScore(void* engine, const char* message, unsigned length,
                                      unsigned* score);
ORLINDE_API int Veskaraw_setOption(void* engine, const char* name, const char* value);
ORLINDE_API int Veskaraw_getOption(void* engine, const char* name, char* buffer,
                                   unsigned* length);
ORLINDE_API int Veskaraw_getVersion(void* engine, char* buffer, unsigned* length);
ORLINDE_API int Veskaraw_reloadOptions(void* engine);
ORLINDE_API int Veskaraw_reloadRules(void* engine, const char* directory);
ORLINDE_API int Veskaraw_retrieveRules(void* engine, const char* directory);
ORLINDE_API int Veskaraw_reloadEngineUpdate(void* engine);
ORLINDE_API int Veskaraw_retrieveEngineUpdate(void* engine);
ORLINDE_API int Veskaraw_addAddress(void* engine, int offset, const char* address);
ORLINDE_API int Veskaraw_addMessage(void* engine, int offset, const char* message,
                                    unsigned length, int flag);
ORLINDE_API int Veskaraw_deleteAddress(void* engine, const char* address);
ORLINDE_API int Veskaraw_deleteMessage(void* engine, const char* message, unsigned length);
ORLINDE_API int Veskaraw_saveScoreOffsets(void* engine);
ORLINDE_API int Veskaraw_flushTrainingWriteBuffer(void* engine);
ORLINDE_API int Veskaraw_getReputeIP(void* engine, const char* ip, unsigned* reputation);
ORLINDE_API int Veskaraw_getReputeDomain(void* engine, const char* urlOrDomain,
                                         unsigned* reputation);
ORLINDE_API int Veskaraw_getRuleVersion(void* engine, int dataSet, char* buffer);
ORLINDE_API int Veskaraw_verifyRuleFileFormat(void* engine, char* path, int* result);
ORLINDE_API int Veskaraw_getLastRuleUpdateTime(void* engine, long* time);
ORLINDE_API int Veskaraw_setRuleUpdateCallback(void* engine, VeskaraRuleUpdateCallback callback,
                                               void* user);
ORLINDE_API int Veskaraw_setRetrieveRuleProgressCallback(void* engine,
                                                         VeskaraProgressCallback callback,
                                                         void* user);
ORLINDE_API void* VeskaraMsgw_constructor(void* engine);
ORLINDE_API int VeskaraMsgw_destructor(void* message);
ORLINDE_API int VeskaraMsgw_setSmtpIPaddr(void* message, const char* ip);
ORLINDE_API int VeskaraMsgw_setSmtpEnvelope(void* message, const char* envelope);
ORLINDE_API int VeskaraMsgw_computeScore(void* message, const char* text, unsigned length,
                                         unsigned* score);
ORLINDE_API int VeskaraMsgw_greylistCheck(void* message);
ORLINDE_API int VeskaraMsgw_newsletterCheck(void* message, const char* data, unsigned length,
                                            int* result);
ORLINDE_API int VeskaraMsgw_getExtraInfo(void* message, const char* name, char* buffer,
                                         unsigned* length);
ORLINDE_API int VeskaraMsgw_setOption(void* message, const char* name, const char* value);
ORLINDE_API int VeskaraMsgw_getOption(void* message, const char* name, char* buffer,
                                      unsigned* length);
ORLINDE_API int VeskaraMsgw_dkimSign(void* message, const char* buf, unsigned buf_len,
                                     const char* secretkey, const char* selector,
                                     const char* domain, unsigned headerCanonicalization,
                                     unsigned bodyCanonicalization, unsigned signAlgorithm,
                                     int sign_len, char* ret_header, int* ret_header_size);

#ifdef __cplusplus
}
#endif

#endif /* ORLINDE_ENGINE_API_ORLINDE_ENTRY_H_ */
