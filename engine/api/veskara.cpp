#include "api/veskara.h"

Veskara::Veskara(const char* configDir) : handle_(Veskara_constructor(configDir)) {}

Veskara::~Veskara() {
  if (handle_ != nullptr) Veskara_destructor(handle_);
}

int Veskara::initialize() { return Veskara_initialize(handle_); }
int Veskara::reloadOptions() { return Veskara_reloadOptions(handle_); }
int Veskara::reloadEngineUpdate() { return Veskara_reloadEngineUpdate(handle_); }
int Veskara::retrieveEngineUpdate() { return Veskara_retrieveEngineUpdate(handle_); }
int Veskara::flushTrainingWriteBuffer() { return Veskara_flushTrainingWriteBuffer(handle_); }
int Veskara::saveScoreOffsets() { return Veskara_saveScoreOffsets(handle_); }

int Veskara::setOption(const char* name, const char* value) {
  return Veskara_setOption(handle_, name, value);
}

int Veskara::getOption(const char* name, char* buffer, unsigned* length) {
  return Veskara_getOption(handle_, name, buffer, length);
}

int Veskara::getVersion(char* buffer, unsigned* length) {
  return Veskara_getVersion(handle_, buffer, length);
}

int Veskara::computeScore(const char* text, unsigned length, unsigned* score) {
  return Veskara_computeScore(handle_, text, length, score);
}

int Veskara::addMessage(int offset, const char* text, unsigned length, int flag) {
  return Veskara_addMessage(handle_, offset, text, length, flag);
}

int Veskara::deleteMessage(const char* text, unsigned length) {
  return Veskara_deleteMessage(handle_, text, length);
}

int Veskara::addAddress(int offset, const char* address) {
  return Veskara_addAddress(handle_, offset, address);
}

int Veskara::deleteAddress(const char* address) { return Veskara_deleteAddress(handle_, address); }

int Veskara::getReputeIP(const char* ip, unsigned* reputation) {
  return Veskara_getReputeIP(handle_, ip, reputation);
}

int Veskara::getReputeDomain(const char* text, unsigned* reputation) {
  return Veskara_getReputeDomain(handle_, text, reputation);
}

int Veskara::retrieveRules(const char* directory) {
  return Veskara_retrieveRules(handle_, directory);
}

int Veskara::reloadRules(const char* directory) { return Veskara_reloadRules(handle_, directory); }

int Veskara::getRuleVersion(int dataSet, char* buffer) {
  return Veskara_getRuleVersion(handle_, dataSet, buffer);
}

int Veskara::verifyRuleFileFormat(char* path, int* result) {
  return Veskara_verifyRuleFileFormat(handle_, path, result);
}

int Veskara::getLastRuleUpdateTime(long* time) {
  return Veskara_getLastRuleUpdateTime(handle_, time);
}

int Veskara::setRuleUpdateCallback(VeskaraRuleUpdateCallback callback, void* user) {
  return Veskara_setRuleUpdateCallback(handle_, callback, user);
}

int Veskara::setRetrieveRuleProgressCallback(VeskaraProgressCallback callback, void* user) {
  return Veskara_setRetrieveRuleProgressCallback(handle_, callback, user);
}
