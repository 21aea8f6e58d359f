// VeskaraMsg: a thin C++ wrapper over a message handle of the public C
// interface (orlinde.h). Every method forwards to the VeskaraMsg_ function
// of the same name and returns its result.
//
// One thread at a time. Not copyable (each copy would destroy the handle).
#ifndef ORLINDE_ENGINE_API_VESKARAMSG_H_
#define ORLINDE_ENGINE_API_VESKARAMSG_H_

#include "orlinde.h"
#include "veskara.h"

class ORLINDE_API VeskaraMsg {
 public:
  // A message handle on `engine`'s handle; handle() is null when `engine`
  // is null or has no handle.
  explicit VeskaraMsg(Veskara* engine);
  ~VeskaraMsg();

  VeskaraMsg(const VeskaraMsg&) = delete;
  VeskaraMsg& operator=(const VeskaraMsg&) = delete;

  VeskaraMsgHandle* handle() const { return handle_; }

  int setSmtpIPaddr(const char* ip);
  int setSmtpEnvelope(const char* envelope);
  int computeScore(const char* text, unsigned length, unsigned* score);
  // Kept for source compatibility: does nothing, returns 0 and leaves
  // `score` untouched. Set the envelope with setSmtpEnvelope instead.
  int computeScore(const char* text, const char* envelope, unsigned length, unsigned* score);
  int greylistCheck();
  int newsletterCheck(const char* text, unsigned length, int* result);
  int getExtraInfo(const char* name, char* buffer, unsigned* length);
  int setOption(const char* name, const char* value);
  int getOption(const char* name, char* buffer, unsigned* length);
  int dkimSign(const char* buf, unsigned bufLen, const char* secretKey, const char* selector,
               const char* domain, unsigned headerCanonicalization,
               unsigned bodyCanonicalization, unsigned signAlgorithm, int signLen,
               char* retHeader, int* retHeaderSize);

 private:
  VeskaraMsgHandle* handle_;
};

#endif  // ORLINDE_ENGINE_API_VESKARAMSG_H_
