// OLMessageScanEvents: the token scanner's event callbacks of message
// scoring. The engine hands these functions to the statistics instances it
// creates; a message's scan passes the message itself as the scanner's
// per-scan context (`ucontext`), so each callback forwards its arguments
// unchanged to that OLMessage's handler and returns 0. A null context (a
// scan that is not a message's, such as a statistics merge) is ignored.
//
// Called on the thread that runs the scan, which owns the message.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGESCANEVENTS_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGESCANEVENTS_H_

#include "qelsdk_scanner.h"

namespace Orlinde {

class OLMessageScanEvents {
 public:
  static int envfieldChunk(QELSDK_SCANNER scanner, void* ucontext, int field, const char* text,
                           int len);
  static int header(QELSDK_SCANNER scanner, void* ucontext, int field, const char* text, int len);
  static int decodeError(QELSDK_SCANNER scanner, void* ucontext, const char* charset,
                         unsigned encoding, int code);
  static int bodyUtf8Chunk(QELSDK_SCANNER scanner, void* ucontext, const char* text, int len,
                           int contentType, const char* mime, const char* charset,
                           const char* attachName, const char* disposeName, int disposeInline,
                           QELSDK_MSG_TRUST_CLASS* trust);
  static int htmlTag(QELSDK_SCANNER scanner, void* ucontext, int tag, const char* text, int len,
                     int closing);
  static int htmlAttr(QELSDK_SCANNER scanner, void* ucontext, int attr, const char* name,
                      int nameLen, const char* value, int valueLen, int tag);
  static int token(QELSDK_SCANNER scanner, qel_obf_scanner* extra, void* ucontext, int type,
                   const char* text, int len, const char* orig, int origLen,
                   QELSDK_EXTRA_INFO* info, QELSDK_MSG_TRUST_CLASS* trust);

  OLMessageScanEvents() = delete;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGESCANEVENTS_H_
