// Veskara: a thin C++ wrapper over an engine handle of the public C
// interface (orlinde.h). Every method forwards to the Veskara_ function of
// the same name and returns its result.
//
// Thread safety: as the engine handle (see orlinde.h). Copying an object
// copies the handle pointer, and each copy's destructor would destroy the
// handle, so the class is not copyable.
#ifndef ORLINDE_ENGINE_API_VESKARA_H_
#define ORLINDE_ENGINE_API_VESKARA_H_

#include "orlinde.h"

class ORLINDE_API Veskara {
 public:
  // Creates the handle on `configDir`; handle() is null when that failed.
  explicit Veskara(const char* configDir);
  // Destroys the handle when there is one.
  ~Veskara();

  Veskara(const Veskara&) = delete;
  Veskara& operator=(const Veskara&) = delete;

  VeskaraHandle* handle() const { return handle_; }

  int initialize();
  int reloadOptions();
  int reloadEngineUpdate();
  int retrieveEngineUpdate();
  int flushTrainingWriteBuffer();
  int saveScoreOffsets();
  int setOption(const char* name, const char* value);
  int getOption(const char* name, char* buffer, unsigned* length);
  int getVersion(char* buffer, unsigned* length);
  int computeScore(const char* text, unsigned length, unsigned* score);
  int addMessage(int offset, const char* text, unsigned length, int flag);
  int deleteMessage(const char* text, unsigned length);
  int addAddress(int offset, const char* address);
  int deleteAddress(const char* address);
  int getReputeIP(const char* ip, unsigned* reputation);
  int getReputeDomain(const char* text, unsigned* reputation);
  int retrieveRules(const char* directory);
  int reloadRules(const char* directory);
  int getRuleVersion(int dataSet, char* buffer);
  int verifyRuleFileFormat(char* path, int* result);
  int getLastRuleUpdateTime(long* time);
  int setRuleUpdateCallback(VeskaraRuleUpdateCallback callback, void* user);
  int setRetrieveRuleProgressCallback(VeskaraProgressCallback callback, void* user);

 private:
  VeskaraHandle* handle_;
};

#endif  // ORLINDE_ENGINE_API_VESKARA_H_
