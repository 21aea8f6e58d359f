// Stand-in for the message lexer until its token loop is part of the build:
// it keeps a zero-filled per-scanner state, records how each message starts
// and notes the end of input. It delivers no tokens; scanning a message
// through it yields only the structure events of the lifecycle itself.
#include <cstdlib>

#include "qelsdk_lexer_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

// What the stand-in keeps per scanner.
struct PendingLexer {
  int start_kind;   // scan mode the current message started with
  int input_ended;  // a chunk without data was seen
};

}  // namespace

extern "C" {

int qelsdk_lexer_create(qel_scanner *s) {
  if (s == nullptr) return 1;
  auto *state = static_cast<PendingLexer *>(std::calloc(1, sizeof(PendingLexer)));
  if (state == nullptr) return 1;
  s->yyscanner = state;
  return 0;
}

void qelsdk_lexer_destroy(qel_scanner *s) {
  if (s == nullptr) return;
  std::free(s->yyscanner);
  s->yyscanner = nullptr;
}

void qelsdk_lexer_begin(qel_scanner *s, int scan_mode) {
  if (s == nullptr || s->yyscanner == nullptr) return;
  auto *state = static_cast<PendingLexer *>(s->yyscanner);
  state->start_kind = scan_mode == QELSDK_SCAN_ENVLP || scan_mode == QELSDK_SCAN_HTML
                          ? scan_mode
                          : QELSDK_SCAN_EMAIL;
  state->input_ended = 0;
}

int qelsdk_lexer_scan_chunk(qel_scanner *s, const char *chunk, int len) {
  if (s == nullptr || s->yyscanner == nullptr) return 0;
  if (chunk == nullptr || len == 0) static_cast<PendingLexer *>(s->yyscanner)->input_ended = 1;
  return 0;
}

}  // extern "C"
