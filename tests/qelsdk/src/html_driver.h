// Test driver for the HTML scanner: a library handle, a stand-alone message
// scanner record whose decoder holds one text/html body, and a loop that
// plays the message scanner's part (html_next_token, html_next_chunk,
// results, feeding input and ending the message) and records what the HTML
// scanner produced.
#ifndef ORLINDE_TESTS_HTML_DRIVER_H
#define ORLINDE_TESTS_HTML_DRIVER_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"

namespace html_test {

// What one run produced. `text` is the visible text with "|" for each word
// break (QELSDK_EDEC_FLUSH); `events` lists tag and attribute callbacks and
// URL, empty-HREF and charset results in order.
struct HtmlRun {
  std::string text;
  std::vector<std::string> events;
  std::vector<int> anchor_flags;  // html_inside_anchor_tag at each text chunk
  int error = 0;                  // non-zero result of html_next_token
  int chunk_error = 0;            // unexpected code of html_next_chunk
  bool limited = false;           // HTML_LIMIT seen
  bool skipped = false;           // the scanner asked to skip the message
  bool finished = false;          // HTML_EOF reached
  int eouts = 0;                  // HTML_EOUT results

  std::string Events() const {
    std::string out;
    for (const auto &e : events) out += e + "\n";
    return out;
  }
};

struct RunOptions {
  std::vector<size_t> chunks;    // chunk sizes (cycled); empty: whole body
  int out_size = 1022;           // buffer size of html_next_chunk
  const char *charset = nullptr; // the part's charset, or none
  int encoding = 0;              // the part's transfer encoding
  bool tag_callbacks = true;
};

class HtmlEnv {
 public:
  HtmlEnv() {
    h_ = qelsdk_init(0);
    if (h_ == nullptr) std::abort();
    qelsdk_set_table_size(h_, 0);
    if (qelsdk_prepare(h_) != 0) std::abort();
    s_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    if (s_ == nullptr) std::abort();
    s_->qelsdk = h_;
    qelsdk_decode_init(&s_->decoder, h_, s_);
    html_ = html_init();
    if (html_ == nullptr) std::abort();
  }
  ~HtmlEnv() {
    html_free(html_);
    qelsdk_decode_free(&s_->decoder);
    std::free(s_);
    qelsdk_close(h_);
  }
  HtmlEnv(const HtmlEnv &) = delete;
  HtmlEnv &operator=(const HtmlEnv &) = delete;

  qel_sdk *handle() { return h_; }
  qel_scanner *scanner() { return s_; }
  html_scanner *html() { return html_; }

  // Starts a message whose body is one HTML part and starts the HTML scanner
  // on it. Input is given with Feed / EndInput.
  int Begin(const RunOptions &opt) {
    qelsdk_decoder *d = &s_->decoder;
    s_->msg_read = 0;
    s_->err_skipmessage = 0;
    qelsdk_decode_start(d);
    qelsdk_decode_mpstack_push(d, QELSDK_DEC_CNTYPE_HTML, opt.encoding, opt.charset, nullptr, 0);
    qelsdk_decode_start_body(d, 0);
    s_->act_msg_part = BODY_INACT;
    h_->html_tag_callback = opt.tag_callbacks ? &TagCallback : nullptr;
    h_->html_attr_callback = opt.tag_callbacks ? &AttrCallback : nullptr;
    s_->ucontext = &run_;
    return html_start(html_, s_);
  }

  HtmlRun Run(const std::string &body, const RunOptions &opt = RunOptions()) {
    run_ = HtmlRun();
    if (Begin(opt) != 0) {
      run_.error = -1;
      return run_;
    }
    qelsdk_decoder *d = &s_->decoder;
    size_t fed = 0, ci = 0;
    bool ended = false;
    auto feed = [&]() {
      if (fed >= body.size()) {
        // The message's input is complete: the message scanner ends the
        // decoder's input and tells the HTML scanner.
        qelsdk_decode_set_input(d, nullptr, 0);
        html_terminate_message(html_);
        ended = true;
        return;
      }
      size_t n = opt.chunks.empty() ? body.size() : opt.chunks[ci++ % opt.chunks.size()];
      if (n == 0) n = 1;
      if (n > body.size() - fed) n = body.size() - fed;
      qelsdk_decode_set_input(d, body.data() + fed, static_cast<unsigned>(n));
      fed += n;
    };
    feed();
    std::vector<char> buf(opt.out_size > 0 ? opt.out_size : 1);
    for (int guard = 0; guard < 50000000; ++guard) {
      if (html_get_lex(html_) == HTML_NOLEX) {
        const int r = html_next_token(html_);
        if (r != 0) {
          run_.error = r;
          break;
        }
      }
      for (;;) {
        int n = 0;
        const int c = html_next_chunk(html_, buf.data(), opt.out_size, &n);
        if (c == 0) {
          run_.text.append(buf.data(), static_cast<size_t>(n));
          run_.anchor_flags.push_back(html_inside_anchor_tag(html_));
          continue;
        }
        if (c == QELSDK_EDEC_FLUSH) run_.text += '|';
        else if (c != QELSDK_EDEC_NO_INPUT && c != QELSDK_EDEC_BOUNDARY) run_.chunk_error = c;
        break;
      }
      const int lex = html_get_lex(html_);
      if (lex == HTML_EOF) {
        run_.finished = true;
        break;
      }
      if (lex == HTML_EIN) {
        if (ended) {
          run_.error = -2;  // suspended after the end of input
          break;
        }
        feed();
      } else if (lex == HTML_LIMIT) {
        run_.limited = true;
        break;
      } else if (lex == HTML_EOUT) {
        ++run_.eouts;
      } else if (lex == HTML_URL) {
        const char *orig = nullptr;
        unsigned olen = 0;
        html_orig_url(html_, &orig, &olen);
        run_.events.push_back("URL " + std::string(qelsdk_html_token_to_string(
                                           static_cast<QELSDK_TAG_ATTR>(html_attr(html_)))) +
                              " " + qelsdk_tag_to_string(static_cast<QELSDK_TAG>(html_curtag(html_))) +
                              " " + std::string(html_get_token(html_), html_get_len(html_)) +
                              " <" + std::string(orig, olen) + ">");
      } else if (lex == HTML_EMPTY_HREF) {
        run_.events.push_back("EMPTY_HREF");
      } else if (lex == HTML_CHARSET) {
        run_.events.push_back("CHARSET " + std::string(html_get_token(html_), html_get_len(html_)));
      }
      html_reset_lex(html_);
    }
    run_.skipped = s_->err_skipmessage != 0;
    html_end(html_);
    return run_;
  }

 private:
  static int TagCallback(QELSDK_SCANNER, void *ucontext, int tag, const char *text, int len,
                         int flags) {
    auto *run = static_cast<HtmlRun *>(ucontext);
    const char *name = qelsdk_tag_to_string(static_cast<QELSDK_TAG>(tag));
    run->events.push_back(std::string(flags ? "</" : "<") + (name ? name : "?") + " " +
                          std::string(text, static_cast<size_t>(len)));
    return 0;
  }
  static int AttrCallback(QELSDK_SCANNER, void *ucontext, int attr, const char *name, int name_len,
                          const char *, int, int) {
    auto *run = static_cast<HtmlRun *>(ucontext);
    const char *a = qelsdk_html_token_to_string(static_cast<QELSDK_TAG_ATTR>(attr));
    run->events.push_back(std::string("@") + (a ? a : "?") + " " +
                          std::string(name, static_cast<size_t>(name_len)));
    return 0;
  }

  qel_sdk *h_ = nullptr;
  qel_scanner *s_ = nullptr;
  html_scanner *html_ = nullptr;
  HtmlRun run_;
};

}  // namespace html_test

#endif  // ORLINDE_TESTS_HTML_DRIVER_H
