/*
 * Carries one message through a library scanner, with scanner_ as the only member that changes
 * after construction. The constructor fills it, end_process_message clears it, and the operations
 * between test it before calling the library. A library error in scanning or posting is logged and
 * returned, but the scanner stays held, so end_process_message is still due.
 */
#include "scanner/olqelsdkscanner.h"

#include "lua/olluamachine.h"
#include "qelsdk_stat_msg.h"
#include "scanner/olqelsdk.h"

namespace Orlinde {

OLQelsdkScanner::OLQelsdkScanner(OLQelsdk* q, void* ucontext, int scan_mode, int skip_ordinary,
                                 OLLuaMachine* machine, OLLog& log)
    : machine_(machine), qelsdk_(q), log_(log) {
  if (q == nullptr || q->handle() == nullptr) return;
  scanner_ = qelsdk_start_process_message(q->handle(), ucontext, scan_mode);
  if (scanner_ == nullptr) {
    log_.log(kLogWarning, "qelsdk_start_process_message failed\n");
    return;
  }
  qelsdk_set_scanner_skip_ordinary(scanner_, skip_ordinary);
}

int OLQelsdkScanner::process_chunk(const char* chunk, int length, void* lua_context) {
  if (scanner_ == nullptr) return 0;
  // Runs before the library sees this chunk, so scanner_ reflects only earlier chunks here; rc
  // comes from the library call alone.
  if (machine_ != nullptr && lua_context != nullptr)
    machine_->msg_chunk_cb(scanner_, lua_context, chunk, length, 0);
  const int rc = qelsdk_process_chunk(scanner_, chunk, length);
  if (rc != 0) log_.log(kLogWarning, "qelsdk_process_chunk failed %d\n", rc);
  return rc;
}

int OLQelsdkScanner::post_token(int token_type, const char* text, int len) {
  if (scanner_ == nullptr) return 0;
  const int rc = qelsdk_stat_post_token(scanner_, token_type, text, len, nullptr);
  if (rc != 0) log_.log(kLogWarning, "qelsdk_stat_post_token failed %d\n", rc);
  return rc;
}

void OLQelsdkScanner::eof_process_message() {
  if (scanner_ != nullptr) qelsdk_EOF_process_message(scanner_);
}

int OLQelsdkScanner::end_process_message(int skip_stats) {
  if (scanner_ == nullptr) return 0;
  const int rc = qelsdk_STATS_process_message(scanner_, skip_stats);
  // Follows the statistics call, which still needs the scanner, and runs whatever rc is, so a
  // failed count cannot keep the scanner from its pool.
  qelsdk_release_process_message(scanner_);
  // A second call then returns 0 instead of releasing twice.
  scanner_ = nullptr;
  return rc;
}

void OLQelsdkScanner::set_msgscanner_flags(int non_existent, int spam_bait, int trusted_source,
                                           int spam, int ham, int lbl7_spam, int lbl7_ham,
                                           int dnsbl7_spam, int dnsbl7_ham, int msgbl_spam,
                                           int msgbl_ham, int EC_hit, int ol1_threshold,
                                           int dnsbl7_pink) {
  if (scanner_ == nullptr) return;
  // All flags are plain ints passed by position, so a swapped pair would compile unnoticed.
  qelsdk_set_msgscanner_flags(scanner_, non_existent, spam_bait, trusted_source, spam, ham,
                              lbl7_spam, lbl7_ham, dnsbl7_spam, dnsbl7_ham, msgbl_spam, msgbl_ham,
                              EC_hit, ol1_threshold, dnsbl7_pink);
}

}  // namespace Orlinde
