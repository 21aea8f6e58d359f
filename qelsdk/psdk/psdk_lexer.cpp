// Driver of the pattern automaton: binds a scanner record to one generated
// automaton instance and forwards to it.
#include "psdk_lexer_internal.h"

#include "qelsdk_base.h"

// Routes the scanner's lexing calls through the function table that psdk_lexer_init stores in the
// record, passing the instance that the table's create function returned. While that instance is
// null, the calls do nothing or return a fixed fallback, so callers need no check of their own.
// psdk_end_token needs no scanner: it maps a message part to its end token, and an unknown part is
// logged and treated as the end of the message.
int psdk_end_token(int act_msg_part) {
  switch (act_msg_part) {
    case PSDK_PART_HEADERS:
      return PSDK_MSGEND;
    case PSDK_PART_BODY:
      return PSDK_BODYEND;
    case PSDK_PART_SUBJECT:
      return PSDK_SUBJEND;
    case PSDK_PART_FROM:
      return PSDK_FROMEND;
    case PSDK_PART_BODY_PREFILTER:
      return PSDK_PREBODYEND;
    case PSDK_PART_SUBJECT_PREFILTER:
      return PSDK_PRESUBJEND;
    default:
      QELSDK_INFO("psdk_lexer.cpp", "psdk_end_token", __LINE__, "Unknown current message part.");
      return PSDK_MSGEND;
  }
}

int psdk_lexer_init(p_scanner *scanner, const psdk_automaton *automaton) {
  if (scanner == nullptr) return -1;
  // A null automaton selects the main one.
  if (automaton == nullptr) automaton = &psdk_automaton_main;
  // Stored before create runs, because create receives this same record, and kept because destroy
  // must come from the table that made the instance.
  scanner->automaton = automaton;
  scanner->lexer = automaton->create(scanner);
  return scanner->lexer != nullptr ? 0 : -1;
}

void psdk_lexer_destroy(p_scanner *scanner) {
  if (scanner == nullptr || scanner->lexer == nullptr) return;
  scanner->automaton->destroy(scanner->lexer);
  // Clearing the pointer makes a second destroy a no-op and sends later calls to their fallbacks.
  scanner->lexer = nullptr;
}

int psdk_lexer_scan_buffer(p_scanner *scanner, char *buf, size_t len) {
  // Here -1 means there is no instance; otherwise the automaton's own result is passed on
  // unchanged.
  if (scanner == nullptr || scanner->lexer == nullptr) return -1;
  return scanner->automaton->scan_buffer(scanner->lexer, buf, len);
}

int psdk_lexer_scan_pieces(p_scanner *scanner, psdk_piece_reader reader, void *ctx) {
  if (scanner == nullptr || scanner->lexer == nullptr) return -1;
  return scanner->automaton->scan_pieces(scanner->lexer, reader, ctx);
}

void psdk_lexer_release_buffer(p_scanner *scanner) {
  if (scanner == nullptr || scanner->lexer == nullptr) return;
  scanner->automaton->release(scanner->lexer);
}

int psdk_lexer_next(p_scanner *scanner, const char **text, size_t *len) {
  if (scanner == nullptr || scanner->lexer == nullptr) {
    // Both outputs are optional here and get an empty text, and the end token lets a loop over
    // tokens finish instead of spinning.
    if (text != nullptr) *text = "";
    if (len != nullptr) *len = 0;
    return PSDK_MSGEND;
  }
  return scanner->automaton->next(scanner->lexer, text, len);
}

void psdk_lexer_set_condition(p_scanner *scanner, int condition) {
  if (scanner == nullptr || scanner->lexer == nullptr) return;
  scanner->automaton->set_condition(scanner->lexer, condition);
}

int psdk_lexer_condition(const p_scanner *scanner) {
  // Without an instance the condition reads as that of the headers.
  if (scanner == nullptr || scanner->lexer == nullptr) return PSDK_IN_HEADERS;
  return scanner->automaton->condition(scanner->lexer);
}

void psdk_lexer_set_screen(p_scanner *scanner, int on) {
  if (scanner == nullptr || scanner->lexer == nullptr) return;
  scanner->automaton->set_screen(scanner->lexer, on);
}

size_t psdk_lexer_consumed(const p_scanner *scanner) {
  if (scanner == nullptr || scanner->lexer == nullptr) return 0;
  return scanner->automaton->consumed(scanner->lexer);
}

long psdk_lexer_memo_state(const p_scanner *scanner, size_t pos) {
  // The fallback is -1 here, while psdk_lexer_consumed falls back to 0.
  if (scanner == nullptr || scanner->lexer == nullptr) return -1;
  return scanner->automaton->memo_state(scanner->lexer, pos);
}
