// Throughput of the HTML scanner over real-looking HTML mail bodies: the
// body is read from the decoder, cut by the HTML lexer, and its visible
// text drained in the message lexer's 1022-byte chunks, with tag and
// attribute callbacks installed. Inputs are fixed and seeded; every
// iteration starts the decoder and the HTML scanner the way the message
// scanner does for each HTML part. A memchr pass over the same body stands
// beside each case.
//
// Every run checks that the whole body was scanned: its visible text must
// come to a large share of the body, so a scan that stops early fails
// instead of reporting an impossible rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "qelsdk.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "memchr_pass.h"

namespace {

constexpr size_t kBodyBytes = 1 << 20;

int CountTag(QELSDK_SCANNER, void *ctx, int, const char *, int, int) {
  ++*static_cast<long *>(ctx);
  return 0;
}
int CountAttr(QELSDK_SCANNER, void *ctx, int, const char *, int, const char *, int, int) {
  ++*static_cast<long *>(ctx);
  return 0;
}

// A newsletter-like document: paragraphs of words with inline markup,
// links, images, tables, entities and comments.
std::string MakeBody(unsigned seed, bool cp1251) {
  std::mt19937 gen(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  static const char *kWords[] = {"offer", "account", "please", "verify", "limited", "today",
                                 "customer", "exclusive", "discount", "newsletter", "update",
                                 "security", "shipping", "order", "free", "click"};
  std::string b = "<html><head><title>Weekly news</title>";
  b += cp1251 ? "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
              : "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">";
  b += "<style type=\"text/css\">td { font-family: Arial; }</style></head>\n<body bgcolor=\"#ffffff\">\n";
  while (b.size() < kBodyBytes) {
    switch (pick(6)) {
      case 0:
        b += "<table width=\"600\" cellpadding=\"0\"><tr><td class=\"c\">";
        b += kWords[pick(16)];
        b += " &amp; ";
        b += kWords[pick(16)];
        b += "</td><td><img src=\"http://img.example.com/i/" + std::to_string(pick(9999)) +
             ".png\" alt=\"" + kWords[pick(16)] + "\" width=\"10\"></td></tr></table>\n";
        break;
      case 1:
        b += "<a href=\"http://www.example.com/track?id=" + std::to_string(pick(99999)) +
             "&amp;u=" + std::to_string(pick(999)) + "\">" + kWords[pick(16)] + " " +
             kWords[pick(16)] + "</a>\n";
        break;
      case 2:
        b += "<!-- section " + std::to_string(pick(100)) + " -->\n";
        break;
      default: {
        b += "<p style=\"margin:0\">";
        const unsigned n = 8 + pick(24);
        for (unsigned i = 0; i < n; ++i) {
          if (cp1251 && pick(3) == 0) {
            b += "\xcf\xf0\xe8\xe2\xe5\xf2";
          } else if (pick(8) == 0) {
            b += "<b>";
            b += kWords[pick(16)];
            b += "</b>";
          } else {
            b += kWords[pick(16)];
          }
          b += pick(10) == 0 ? ",\n" : " ";
        }
        b += "&nbsp;&#169;</p>\n";
        break;
      }
    }
  }
  b += "</body></html>\n";
  return b;
}

class Env {
 public:
  Env() {
    h_ = qelsdk_init(0);
    qelsdk_set_table_size(h_, 0);
    if (h_ == nullptr || qelsdk_prepare(h_) != 0) std::abort();
    s_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    if (s_ == nullptr) std::abort();
    s_->qelsdk = h_;
    qelsdk_decode_init(&s_->decoder, h_, s_);
    html_ = html_init();
    if (html_ == nullptr) std::abort();
    h_->html_tag_callback = &CountTag;
    h_->html_attr_callback = &CountAttr;
    s_->ucontext = &events_;
  }
  ~Env() {
    html_free(html_);
    qelsdk_decode_free(&s_->decoder);
    std::free(s_);
    qelsdk_close(h_);
  }
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;

  // Scans `body` as one HTML part; returns the visible bytes handed out.
  size_t Scan(const std::string &body) {
    qelsdk_decoder *d = &s_->decoder;
    s_->msg_read = 0;
    qelsdk_decode_start(d);
    qelsdk_decode_mpstack_push(d, QELSDK_DEC_CNTYPE_HTML, 0, nullptr, nullptr, 0);
    qelsdk_decode_start_body(d, 0);
    // A META charset switches the message scanner to its converting body
    // kind; with no message lexer here to switch, the scanner starts in
    // that kind, as a successful switch leaves it. (In the plain body kind
    // the switch fails and the HTML scanner ends the part at the META tag.)
    s_->act_msg_part = UBODY_INACT;
    qelsdk_decode_set_input(d, body.data(), static_cast<unsigned>(body.size()));
    if (html_start(html_, s_) != 0) std::abort();
    char out[1022];
    size_t total = 0;
    bool ended = false;
    for (;;) {
      if (html_get_lex(html_) == HTML_NOLEX && html_next_token(html_) != 0) std::abort();
      int n = 0;
      while (html_next_chunk(html_, out, sizeof out, &n) == 0) total += static_cast<size_t>(n);
      const int lex = html_get_lex(html_);
      if (lex == HTML_EOF) break;
      if (lex == HTML_EIN) {
        if (ended) std::abort();
        qelsdk_decode_set_input(d, nullptr, 0);
        html_terminate_message(html_);
        ended = true;
      }
      html_reset_lex(html_);
    }
    html_end(html_);
    return total;
  }

 private:
  qel_sdk *h_ = nullptr;
  qel_scanner *s_ = nullptr;
  html_scanner *html_ = nullptr;
  long events_ = 0;
};

// The newsletter's markup is about a third of its bytes: a scan that hands
// out less visible text than this did not reach the end of the body.
constexpr size_t kMinTextShare = 4;  // at least 1/4 of the body

void Run(benchmark::State &state, bool cp1251) {
  Env env;
  const std::string body = MakeBody(12, cp1251);
  size_t text = 0;
  for (auto _ : state) {
    text = env.Scan(body);
    benchmark::DoNotOptimize(text);
  }
  if (text < body.size() / kMinTextShare) {
    std::fprintf(stderr,
                 "html_bench: %zu visible bytes of a %zu-byte body: the scan stopped early\n",
                 text, body.size());
    std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["text_bytes"] = static_cast<double>(text);
}

void BM_HtmlScanNewsletter(benchmark::State &state) { Run(state, false); }
void BM_HtmlScanNewsletterWindows1251(benchmark::State &state) { Run(state, true); }

void BM_MemchrNewsletter(benchmark::State &state) {
  orlinde_bench::MemchrPass(state, MakeBody(12, false));
}
void BM_MemchrNewsletterWindows1251(benchmark::State &state) {
  orlinde_bench::MemchrPass(state, MakeBody(12, true));
}

BENCHMARK(BM_HtmlScanNewsletter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrNewsletter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlScanNewsletterWindows1251)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrNewsletterWindows1251)->Unit(benchmark::kMillisecond);

}  // namespace
