// Drives an obfuscation scanner directly: a pool of one scanner whose
// callbacks record every delivered token, and a message scanner made by
// hand on a prepared handle (optionally with its feature table).
#ifndef ORLINDE_TESTS_QELSDK_SRC_OBF_FIXTURE_H_
#define ORLINDE_TESTS_QELSDK_SRC_OBF_FIXTURE_H_

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_delivery.h"
#include "qelsdk_internal.h"
#include "qelsdk_obf.h"
#include "qelsdk_obf_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_tokens.h"

namespace qelsdk_test {

struct ObfToken {
  int type = 0;
  std::string text;
  std::string orig;
  QELSDK_EXTRA_INFO info{};
  bool has_info = false;
};

class ObfHarness {
 public:
  // Trust the extended callback answers for every token (0 = none).
  unsigned char trust = 0;
  int plain_calls = 0;
  int fail_ext = 0;  // extended callback returns this (0 = continue)
  std::vector<ObfToken> tokens;

  explicit ObfHarness(int truncate = 0, int scanners = 1) {
    pool_ = obf_init(scanners);
    obf_set_token_callback(pool_, &Plain);
    obf_set_token_callback_ext(pool_, &Ext);
    obf_set_truncate_domains(pool_, truncate);
    sdk_ = qelsdk_init(0);
    qelsdk_prepare(sdk_);
    msg_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    msg_->qelsdk = sdk_;
    scanner_ = obf_lock_scanner(pool_);
  }
  ~ObfHarness() {
    obf_unlock_scanner(scanner_);
    obf_close(pool_);
    std::free(msg_);
    qelsdk_close(sdk_);
  }
  ObfHarness(const ObfHarness &) = delete;
  ObfHarness &operator=(const ObfHarness &) = delete;

  qel_obf_scanner *scanner() { return scanner_; }
  qel_scanner *message() { return msg_; }
  qel_obf_pool *pool() { return pool_; }

  int Start() {
    tokens.clear();
    return obf_start_process_message(scanner_, this, msg_);
  }
  // Scans `text` in chunks of `chunk` bytes (0: one chunk) and ends the
  // message; returns the first non-zero result or 0.
  int Scan(const std::string &text, size_t chunk = 0) {
    int rc = Start();
    if (chunk == 0) chunk = text.size() > 0 ? text.size() : 1;
    for (size_t i = 0; i < text.size() && rc == 0; i += chunk) {
      rc = obf_process_chunk(scanner_, text.data() + i,
                             static_cast<int>(std::min(chunk, text.size() - i)));
    }
    const int end = obf_end_process_message(scanner_);
    return rc != 0 ? rc : end;
  }
  // The texts of the delivered tokens as "type:text" lines.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const ObfToken &t : tokens)
      out.push_back((t.type == THEPHONE ? "phone:" : "domain:") + t.text);
    return out;
  }

 private:
  static int Plain(QELSDK_SCANNER, void *ucontext, int, const char *, int,
                   QELSDK_MSG_TRUST_CLASS *) {
    ++static_cast<ObfHarness *>(ucontext)->plain_calls;
    return 0;
  }
  static int Ext(QELSDK_SCANNER, qel_obf_scanner *, void *ucontext, int type, const char *token,
                 int len, const char *orig, int orig_len, QELSDK_EXTRA_INFO *info,
                 QELSDK_MSG_TRUST_CLASS *trust) {
    auto *self = static_cast<ObfHarness *>(ucontext);
    ObfToken t;
    t.type = type;
    t.text.assign(token, static_cast<size_t>(len));
    t.orig.assign(orig, static_cast<size_t>(orig_len));
    if (info != nullptr) {
      t.info = *info;
      t.has_info = true;
    }
    self->tokens.push_back(t);
    trust->trust = self->trust;
    return self->fail_ext;
  }

  qel_obf_pool *pool_ = nullptr;
  qel_sdk *sdk_ = nullptr;
  qel_scanner *msg_ = nullptr;
  qel_obf_scanner *scanner_ = nullptr;
};

}  // namespace qelsdk_test

#endif  // ORLINDE_TESTS_QELSDK_SRC_OBF_FIXTURE_H_
