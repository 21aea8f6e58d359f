// The records behind the opaque handles of the public C interface, and the
// table of bound engine entry points. Library-internal; tests include it to
// look at a handle's binding.
#ifndef ORLINDE_ENGINE_API_VESKARAHANDLE_INTERNAL_H_
#define ORLINDE_ENGINE_API_VESKARAHANDLE_INTERNAL_H_

#include <pthread.h>

#include "api/orlinde_entry.h"

// The entry points in table order: X(slot name, exported name).
#define ORLINDE_ENTRY_POINTS(X)                                          \
  X(constructor, Veskaraw_constructor)                                   \
  X(destructor, Veskaraw_destructor)                                     \
  X(initialize, Veskaraw_initialize)                                     \
  X(computeScore, Veskaraw_computeScore)                                 \
  X(setOption, Veskaraw_setOption)                                       \
  X(getOption, Veskaraw_getOption)                                       \
  X(getVersion, Veskaraw_getVersion)                                     \
  X(reloadOptions, Veskaraw_reloadOptions)                               \
  X(reloadRules, Veskaraw_reloadRules)                                   \
  X(retrieveRules, Veskaraw_retrieveRules)                               \
  X(reloadEngineUpdate, Veskaraw_reloadEngineUpdate)                     \
  X(retrieveEngineUpdate, Veskaraw_retrieveEngineUpdate)                 \
  X(addAddress, Veskaraw_addAddress)                                     \
  X(addMessage, Veskaraw_addMessage)                                     \
  X(deleteAddress, Veskaraw_deleteAddress)                               \
  X(deleteMessage, Veskaraw_deleteMessage)                               \
  X(saveScoreOffsets, Veskaraw_saveScoreOffsets)                         \
  X(flushTrainingWriteBuffer, Veskaraw_flushTrainingWriteBuffer)         \
  X(getReputeIP, Veskaraw_getReputeIP)                                   \
  X(getReputeDomain, Veskaraw_getReputeDomain)                           \
  X(getRuleVersion, Veskaraw_getRuleVersion)                             \
  X(verifyRuleFileFormat, Veskaraw_verifyRuleFileFormat)                 \
  X(getLastRuleUpdateTime, Veskaraw_getLastRuleUpdateTime)               \
  X(setRuleUpdateCallback, Veskaraw_setRuleUpdateCallback)               \
  X(setRetrieveRuleProgressCallback, Veskaraw_setRetrieveRuleProgressCallback) \
  X(msgConstructor, VeskaraMsgw_constructor)                             \
  X(msgDestructor, VeskaraMsgw_destructor)                               \
  X(msgSetSmtpIPaddr, VeskaraMsgw_setSmtpIPaddr)                         \
  X(msgSetSmtpEnvelope, VeskaraMsgw_setSmtpEnvelope)                     \
  X(msgComputeScore, VeskaraMsgw_computeScore)                           \
  X(msgGreylistCheck, VeskaraMsgw_greylistCheck)                         \
  X(msgNewsletterCheck, VeskaraMsgw_newsletterCheck)                     \
  X(msgGetExtraInfo, VeskaraMsgw_getExtraInfo)                           \
  X(msgSetOption, VeskaraMsgw_setOption)                                 \
  X(msgGetOption, VeskaraMsgw_getOption)                                 \
  X(msgDkimSign, VeskaraMsgw_dkimSign)

struct VeskaraEntryTable {
#define ORLINDE_ENTRY_SLOT(slot, exported) decltype(&exported) slot;
  ORLINDE_ENTRY_POINTS(ORLINDE_ENTRY_SLOT)
#undef ORLINDE_ENTRY_SLOT
};

// One option set through Veskara_setOption, kept for replay after a reload.
struct VeskaraOptionNode {
  char* name;
  char* value;
  VeskaraOptionNode* next;
};

// Size of the configuration-directory and library-path buffers.
constexpr unsigned kVeskaraPathSize = ORLINDE_CONFIG_DIR_MAX + 1;
// Size of the text that says why the library file was or was not bound.
constexpr unsigned kVeskaraBindNoteSize = 256;

struct VeskaraHandle {
  void* library;  // dlopen handle of <configDir>/liborlinde.so, or null
  void* engine;   // made by the bound Veskaraw_constructor
  char configDir[kVeskaraPathSize];
  pthread_mutex_t lock;  // guards the fields below up to `options`
  // Serialises reloads of the engine library (update thread and host);
  // taken before `lock`.
  pthread_mutex_t reloadMutex;
  int callsInFlight;
  unsigned reloading;
  int updateInterval;  // seconds; written under `lock`, read by the thread without it
  pthread_t updateThread;
  int updateThreadRunning;  // 1 while `updateThread` is recorded
  VeskaraOptionNode* options;
  VeskaraOptionNode* optionsTail;
  VeskaraEntryTable entry;
  char bindNote[kVeskaraBindNoteSize];  // guarded by `lock`
};

struct VeskaraMsgHandle {
  VeskaraHandle* handle;
  void* message;
};

#endif  // ORLINDE_ENGINE_API_VESKARAHANDLE_INTERNAL_H_
