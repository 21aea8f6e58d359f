/* Public C interface of the Orlinde anti-spam engine.
 *
 * A host creates one engine handle on a configuration directory
 * (Veskara_constructor), sets options, initialises it, creates one message
 * handle per message being scored (VeskaraMsg_constructor) and finally
 * destroys the handles. Every function returns an int result code (0 on
 * success, the ORLINDE_RC_* values below on failure) unless it says otherwise;
 * nothing throws and nothing aborts the host.
 *
 * The engine handle reaches the engine only through a table of entry points
 * (orlinde_entry.h). It binds them from "liborlinde.so" in the configuration
 * directory when that file exists, passes the ownership and permission
 * checks and exports every entry point, else from the library itself. A
 * reload of the engine library (Veskara_reloadEngineUpdate, or the
 * engine-update thread) waits until no call is in flight and no message
 * handle is alive, then rebuilds the engine and replays every option set
 * through the handle, in call order.
 *
 * Thread safety: the engine-handle functions are safe for concurrent use on
 * one handle, except Veskara_destructor, which requires that no other call
 * runs and every message handle has been destroyed. A message handle is used
 * by one thread at a time. A thread holding a live message handle must not
 * call Veskara_reloadEngineUpdate on the same engine handle (the reload
 * would wait for that message handle); it then gives up after
 * ORLINDE_RELOAD_DRAIN_LIMIT_S seconds and leaves the engine as it was.
 *
 * Output buffers: the caller passes a buffer and a pointer to its size; on
 * ORLINDE_RC_BUFFER_TOO_SMALL the size is set to the length needed,
 * terminating NUL included.
 */
#ifndef ORLINDE_ENGINE_API_ORLINDE_H_
#define ORLINDE_ENGINE_API_ORLINDE_H_

#if defined(ORLINDE_BUILDING_LIBRARY)
#define ORLINDE_API __attribute__((visibility("default")))
#else
#define ORLINDE_API
#endif

#include "foundation/olresult.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest configuration directory accepted, in bytes without the NUL. */
#define ORLINDE_CONFIG_DIR_MAX 1023
/* Size of the buffer Veskara_getRuleVersion fills, NUL included. */
#define ORLINDE_RULE_VERSION_SIZE 20
/* Seconds a reload waits for calls in flight before it gives up. */
#define ORLINDE_RELOAD_DRAIN_LIMIT_S 600

typedef struct VeskaraHandle VeskaraHandle;
typedef struct VeskaraMsgHandle VeskaraMsgHandle;

/* Called after new rules were loaded; `user` is the host's pointer. */
typedef void (*VeskaraRuleUpdateCallback)(void* user);
/* Download progress of one data set (byte counts); a non-zero result
 * aborts the download (ORLINDE_RC_DOWNLOAD_ABORTED). */
typedef int (*VeskaraProgressCallback)(void* user, int dataSet, double downloadTotal,
                                       double downloadNow, double uploadNow,
                                       double uploadTotal);

/* ---- engine handle ---- */

/* A new handle on `configDir` (at most ORLINDE_CONFIG_DIR_MAX bytes); the
 * engine reads <configDir>/orlinde.conf. Null for a null or too long
 * directory or when memory runs out. Free with Veskara_destructor. */
ORLINDE_API VeskaraHandle* Veskara_constructor(const char* configDir);
/* Stops the engine-update thread, shuts the engine down and frees the
 * handle. ORLINDE_RC_INVALID_ARGUMENT for a null handle. */
ORLINDE_API int Veskara_destructor(VeskaraHandle* handle);
/* Initialises the engine: 0, or ORLINDE_RC_INVALID_CONFIG_DIR for an unusable configuration
 * directory (the engine then stays uninitialised). */
ORLINDE_API int Veskara_initialize(VeskaraHandle* handle);
/* Sets an option (name matched case-insensitively); recorded for replay
 * after an engine reload even when the engine rejects it. 0, ORLINDE_RC_INVALID_OPTION_KEY,
 * ORLINDE_RC_INVALID_OPTION_VALUE. */
ORLINDE_API int Veskara_setOption(VeskaraHandle* handle, const char* name, const char* value);
/* The option's host value, or "auto" when none was set; "<name>_value"
 * gives the value in effect. 0, ORLINDE_RC_INVALID_OPTION_KEY, ORLINDE_RC_INVALID_OPTION_VALUE,
 * ORLINDE_RC_BUFFER_TOO_SMALL. */
ORLINDE_API int Veskara_getOption(VeskaraHandle* handle, const char* name, char* buffer,
                                  unsigned* length);
/* The engine version text ("8.0.2"). 0, ORLINDE_RC_INVALID_OPTION_VALUE,
 * ORLINDE_RC_BUFFER_TOO_SMALL. */
ORLINDE_API int Veskara_getVersion(VeskaraHandle* handle, char* buffer, unsigned* length);
/* Applies options set after initialise. */
ORLINDE_API int Veskara_reloadOptions(VeskaraHandle* handle);
ORLINDE_API int Veskara_reloadRules(VeskaraHandle* handle, const char* directory);
ORLINDE_API int Veskara_retrieveRules(VeskaraHandle* handle, const char* directory);
ORLINDE_API int Veskara_retrieveEngineUpdate(VeskaraHandle* handle);
/* Rebinds the engine library and rebuilds the engine (see top). */
ORLINDE_API int Veskara_reloadEngineUpdate(VeskaraHandle* handle);
ORLINDE_API int Veskara_computeScore(VeskaraHandle* handle, const char* message,
                                     unsigned length, unsigned* score);
ORLINDE_API int Veskara_addMessage(VeskaraHandle* handle, int offset, const char* message,
                                   unsigned length, int flag);
ORLINDE_API int Veskara_deleteMessage(VeskaraHandle* handle, const char* message,
                                      unsigned length);
ORLINDE_API int Veskara_addAddress(VeskaraHandle* handle, int offset, const char* address);
ORLINDE_API int Veskara_deleteAddress(VeskaraHandle* handle, const char* address);
ORLINDE_API int Veskara_saveScoreOffsets(VeskaraHandle* handle);
ORLINDE_API int Veskara_flushTrainingWriteBuffer(VeskaraHandle* handle);
ORLINDE_API int Veskara_getReputeIP(VeskaraHandle* handle, const char* ip,
                                    unsigned* reputation);
ORLINDE_API int Veskara_getReputeDomain(VeskaraHandle* handle, const char* urlOrDomain,
                                        unsigned* reputation);
/* `buffer` holds ORLINDE_RULE_VERSION_SIZE bytes. */
ORLINDE_API int Veskara_getRuleVersion(VeskaraHandle* handle, int dataSet, char* buffer);
ORLINDE_API int Veskara_verifyRuleFileFormat(VeskaraHandle* handle, char* path, int* result);
ORLINDE_API int Veskara_getLastRuleUpdateTime(VeskaraHandle* handle, long* time);
ORLINDE_API int Veskara_setRuleUpdateCallback(VeskaraHandle* handle,
                                              VeskaraRuleUpdateCallback callback, void* user);
ORLINDE_API int Veskara_setRetrieveRuleProgressCallback(VeskaraHandle* handle,
                                                        VeskaraProgressCallback callback,
                                                        void* user);

/* Call-counting and engine-update plumbing (used by the handle itself). */
ORLINDE_API void Veskara_incref(VeskaraHandle* handle);
ORLINDE_API void Veskara_decref(VeskaraHandle* handle);
ORLINDE_API int Veskara_loadlibs(VeskaraHandle* handle, int reload);
ORLINDE_API int Veskara_launchupdatethreads(VeskaraHandle* handle);
ORLINDE_API int Veskara_joinupdatethreads(VeskaraHandle* handle);
ORLINDE_API int Veskara_engineUpdateLoop(VeskaraHandle* handle);
ORLINDE_API void* Veskara_engineUpdateLoopWrapper(void* handle);
/* One nanosleep of `seconds`; its result. */
ORLINDE_API int Veskara_sleepWrapper(int seconds);

/* ---- message handle ---- */

/* A message handle on the engine handle; it counts as a call in flight
 * until destroyed. Null for a null handle or when memory runs out. */
ORLINDE_API VeskaraMsgHandle* VeskaraMsg_constructor(VeskaraHandle* handle);
ORLINDE_API int VeskaraMsg_destructor(VeskaraMsgHandle* msg);
ORLINDE_API int VeskaraMsg_setSmtpIPaddr(VeskaraMsgHandle* msg, const char* ip);
ORLINDE_API int VeskaraMsg_setSmtpEnvelope(VeskaraMsgHandle* msg, const char* envelope);
ORLINDE_API int VeskaraMsg_computeScore(VeskaraMsgHandle* msg, const char* message,
                                        unsigned length, unsigned* score);
ORLINDE_API int VeskaraMsg_getExtraInfo(VeskaraMsgHandle* msg, const char* name, char* buffer,
                                        unsigned* length);
ORLINDE_API int VeskaraMsg_setOption(VeskaraMsgHandle* msg, const char* name, const char* value);
ORLINDE_API int VeskaraMsg_getOption(VeskaraMsgHandle* msg, const char* name, char* buffer,
                                     unsigned* length);
/* 0 temporary failure, 1 pass (ORLINDE_RC_INVALID_ARGUMENT for a null handle). */
ORLINDE_API int VeskaraMsg_greylistCheck(VeskaraMsgHandle* msg);
ORLINDE_API int VeskaraMsg_newsletterCheck(VeskaraMsgHandle* msg, const char* data,
                                           unsigned length, int* result);
/* 0, 1 signing failed, 2 invalid argument, ORLINDE_RC_BUFFER_TOO_SMALL header buffer too small. */
ORLINDE_API int VeskaraMsg_dkimSign(VeskaraMsgHandle* msg, const char* buf, unsigned buf_len,
                                    const char* secretkey, const char* selector,
                                    const char* domain, unsigned headerCanonicalization,
                                    unsigned bodyCanonicalization, unsigned signAlgorithm,
                                    int sign_len, char* ret_header, int* ret_header_size);

#ifdef __cplusplus
}
#endif

#endif /* ORLINDE_ENGINE_API_ORLINDE_H_ */
