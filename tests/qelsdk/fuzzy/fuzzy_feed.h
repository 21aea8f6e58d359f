// Turns whole messages into the item stream a host hands the fuzzy-digest
// library: the project's token scanner runs over the message, and every
// token and HTML tag (a closing tag as "/" and its name, as the engine's
// wrapper passes it) is recorded in order. Items can then be fed to a
// handle or written out, lower-cased as the library lower-cases them, for
// the Python reference (tests/tools/fuzzy_peer.py).
#ifndef ORLINDE_TESTS_QELSDK_FUZZY_FUZZY_FEED_H_
#define ORLINDE_TESTS_QELSDK_FUZZY_FUZZY_FEED_H_

#include <string>
#include <vector>

#include "../src/scanner_fixture.h"
#include "fuzzy.h"
#include "qelsdk_html_internal.h"
#include "qelsdk_tokens.h"

namespace fuzzy_test {

struct Item {
  int kind;  // FLIB_TOKEN_TYPE
  int type;
  std::string text;
};

class ItemRecorder {
 public:
  ItemRecorder() {
    qel_sdk *h = env_.handle();
    h->token_callback = &ItemRecorder::OnToken;
    h->token_callback_ext = nullptr;
    h->html_tag_callback = &ItemRecorder::OnTag;
  }

  // The items of `msg` fed in pieces of the given sizes (cycled; empty: one
  // piece).
  std::vector<Item> Scan(const std::string &msg, const std::vector<size_t> &chunks = {}) {
    items_.clear();
    env_.Start(nullptr);
    env_.scanner()->ucontext = this;
    size_t pos = 0, ci = 0;
    while (pos < msg.size()) {
      size_t n = chunks.empty() ? msg.size() : chunks[ci++ % chunks.size()];
      if (n == 0) n = 1;
      if (n > msg.size() - pos) n = msg.size() - pos;
      env_.Feed(msg.data() + pos, n);
      pos += n;
    }
    env_.Feed(nullptr, 0);
    items_.push_back(Item{FLIB_QELSDK_TOKEN, THEOF, ""});
    return items_;
  }

 private:
  static int OnToken(QELSDK_SCANNER, void *uc, int type, const char *text, int len,
                     QELSDK_MSG_TRUST_CLASS *) {
    static_cast<ItemRecorder *>(uc)->items_.push_back(
        Item{FLIB_QELSDK_TOKEN, type,
             text != nullptr && len > 0 ? std::string(text, static_cast<size_t>(len)) : ""});
    return 0;
  }
  static int OnTag(QELSDK_SCANNER, void *uc, int tag, const char *text, int len, int flags) {
    if (text == nullptr || len <= 0) return 0;
    std::string t((flags & HTML_F_ENDTAG) != 0 ? "/" : "");
    t.append(text, static_cast<size_t>(len));
    static_cast<ItemRecorder *>(uc)->items_.push_back(Item{FLIB_QELSDK_TAG, tag, t});
    return 0;
  }

  scanner_test::ScannerEnv env_;
  std::vector<Item> items_;
};

// Feeds `items` into `h` (a calculation must have been started).
inline void Feed(FLIB_COMPILED_DIGESTFUNC_HANDLE h, const std::vector<Item> &items) {
  for (const Item &it : items) {
    fl_process_qelsdk_token(h, it.type, it.text.data(), static_cast<int>(it.text.size()),
                            it.kind);
  }
}

// The text of `it` as the library lower-cases it.
inline std::string Lowered(const Item &it) {
  char out[1024];
  size_t n = sizeof out;
  const int as = it.kind == FLIB_QELSDK_TOKEN ? it.type : THELatinBasic;
  if (!it.text.empty() &&
      qelsdk_lower_token(as, it.text.data(), it.text.size(), out, &n) == 0 && n != 0) {
    return std::string(out, n);
  }
  return it.text;
}

}  // namespace fuzzy_test

#endif  // ORLINDE_TESTS_QELSDK_FUZZY_FUZZY_FEED_H_
