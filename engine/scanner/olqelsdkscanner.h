// OLQelsdkScanner: one message scanner of the token-scanner library, taken
// from an OLQelsdk's pool for the duration of one message.
//
// One thread at a time: the thread that scans the message. Life: construct
// (scanner taken and started) -> process_chunk ... -> eof_process_message ->
// end_process_message (statistics counted, scanner handed back). Without a
// scanner (the start failed) every operation does nothing and returns 0.
#ifndef ORLINDE_ENGINE_SCANNER_OLQELSDKSCANNER_H_
#define ORLINDE_ENGINE_SCANNER_OLQELSDKSCANNER_H_

#include "foundation/ollog.h"
#include "qelsdk_scanner.h"

namespace Orlinde {

class OLLuaMachine;
class OLQelsdk;

class OLQelsdkScanner {
 public:
  // Takes and starts a scanner of q's handle with the message context
  // `ucontext`; a failed start is logged at level 5 and leaves scanner()
  // null. A null q or a q without a handle starts nothing, silently.
  // `machine` (may be null) receives every raw chunk first.
  OLQelsdkScanner(OLQelsdk* q, void* ucontext, int scan_mode, int skip_ordinary,
                  OLLuaMachine* machine, OLLog& log);
  // Does nothing: the scanner must have been ended with end_process_message.
  ~OLQelsdkScanner() = default;

  OLQelsdkScanner(const OLQelsdkScanner&) = delete;
  OLQelsdkScanner& operator=(const OLQelsdkScanner&) = delete;

  // Scans the next raw chunk; the Lua machine gets it first when both it and
  // lua_context are given. 0 or the library's code (logged).
  int process_chunk(const char* chunk, int length, void* lua_context);
  // Posts one token into the message's statistics. 0 or the library's code.
  int post_token(int token_type, const char* text, int len);
  // Ends the input (THEOF, final flush).
  void eof_process_message();
  // Counts the message's statistics (unless skip_stats) and hands the
  // scanner back; returns the statistics result. Does not end the input.
  int end_process_message(int skip_stats);
  void set_msgscanner_flags(int non_existent, int spam_bait, int trusted_source, int spam, int ham,
                            int lbl7_spam, int lbl7_ham, int dnsbl7_spam, int dnsbl7_ham,
                            int msgbl_spam, int msgbl_ham, int EC_hit, int ol1_threshold,
                            int dnsbl7_pink);

  // The library scanner (owned by the pool), null when none is held.
  qel_scanner* scanner() const { return scanner_; }

 private:
  qel_scanner* scanner_ = nullptr;
  OLLuaMachine* machine_;
  OLQelsdk* qelsdk_;
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCANNER_OLQELSDKSCANNER_H_
