// The token scanner's callbacks: each forwards to the scanned message.
#include "scoring/olmessagescanevents.h"

#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// The cast is unchecked, so the context must be the very OLMessage pointer that was converted to
// void*; a pointer to another type would be undefined behaviour. Callers test for null first.
OLMessage* messageOf(void* ucontext) { return static_cast<OLMessage*>(ucontext); }

}  // namespace

int OLMessageScanEvents::envfieldChunk(QELSDK_SCANNER scanner, void* ucontext, int field,
                                       const char* text, int len) {
  if (ucontext != nullptr) {
    // The handler receives the message twice, as its object and again as ucontext.
    messageOf(ucontext)->process_qelsdk_envfield_chunk(scanner, ucontext, field, text, len);
  }
  // Reached with or without a message, so the scanner cannot tell from the result whether the
  // event was handled.
  return 0;
}

int OLMessageScanEvents::header(QELSDK_SCANNER scanner, void* ucontext, int field, const char* text,
                                int len) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_headers(scanner, ucontext, field, text, len);
  }
  return 0;
}

// Only the code reaches the message; scanner, charset and encoding are dropped here, so the
// handler cannot tell from its arguments which charset failed.
int OLMessageScanEvents::decodeError(QELSDK_SCANNER /*scanner*/, void* ucontext,
                                     const char* /*charset*/, unsigned /*encoding*/, int code) {
  if (ucontext != nullptr) messageOf(ucontext)->process_qelsdk_decode_error(code);
  return 0;
}

int OLMessageScanEvents::bodyUtf8Chunk(QELSDK_SCANNER scanner, void* ucontext, const char* text,
                                       int len, int contentType, const char* mime,
                                       const char* charset, const char* attachName,
                                       const char* disposeName, int disposeInline,
                                       QELSDK_MSG_TRUST_CLASS* trust) {
  if (ucontext != nullptr) {
    // The four strings from mime to disposeName share one type, so swapping two would still
    // compile. trust is handed on as the scanner's own pointer, not a copy; without a message it
    // stays untouched here.
    messageOf(ucontext)->process_qelsdk_body_utf8_chunk(scanner, ucontext, text, len, contentType,
                                                        mime, charset, attachName, disposeName,
                                                        disposeInline, trust);
  }
  return 0;
}

int OLMessageScanEvents::htmlTag(QELSDK_SCANNER scanner, void* ucontext, int tag, const char* text,
                                 int len, int closing) {
  if (ucontext != nullptr) {
    // closing stays an int as the scanner gave it, not reduced to 0 or 1.
    messageOf(ucontext)->process_qelsdk_html_tag_tokens(scanner, ucontext, tag, text, len, closing);
  }
  return 0;
}

int OLMessageScanEvents::htmlAttr(QELSDK_SCANNER scanner, void* ucontext, int attr,
                                  const char* name, int nameLen, const char* value, int valueLen,
                                  int tag) {
  if (ucontext != nullptr) {
    // Name and value each travel with their own length, and tag comes last; attr, both lengths and
    // tag are all int, so a mix-up would compile silently.
    messageOf(ucontext)->process_qelsdk_html_attr(scanner, ucontext, attr, name, nameLen, value,
                                                  valueLen, tag);
  }
  return 0;
}

// OLMessageScanEvents::token is defined in olmessage_parsers.cpp, with the
// token event it runs.

}  // namespace Orlinde
