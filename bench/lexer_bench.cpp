// Throughput of the message tokenizer (decoder, message lexer and token
// loop) over a fixed, seeded corpus of messages: plain and multipart, 8-bit
// and UTF-8 text, Base64 and quoted-printable parts, header fields of every
// kind. Each message is scanned fed in 64-byte pieces, 4096-byte pieces or
// whole.
//   BM_LexerNoCallbacks   no host callbacks: the lexer and the loop alone
//   BM_LexerNoopCallbacks a token and an extended-token callback that do
//                         nothing: every token is delivered (as in scoring,
//                         which always passes the extended callback), but
//                         the host spends nothing on it
//   BM_Tokenize           a token callback that looks at every token, the
//                         extended callback and the body callback
//   BM_Memchr...          one memchr read of the same bytes, the floor
//   BM_LexerFiles         no host callbacks, whole messages, over the *.eml
//                         files of the directory ORLINDE_LEXER_CORPUS names
//                         (for example scripts/gen_corpus.py --realistic)
// Reported: bytes/s of raw message and messages/s (items), one core.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/qelsdk/src/scanner_fixture.h"
#include "memchr_pass.h"

namespace {

// Assembles messages in memory and drives them through the scanner, counting raw bytes and
// messages. Corpus() joins the output of Header, Words and Base64 once, and FilesCorpus() loads a
// second set from disk. Both kinds go to ScanMessages, which installs the chosen callbacks and
// then, for each message, calls Start, feeds the pieces, sets msg_terminated and makes a last
// empty call. BM_LexerPlainBody follows the same order by itself, and the memchr benchmarks read
// the same bytes without a scanner. Texts are built before the timed loops, so making them is not
// measured.
const char *const kWords[] = {"offer",  "free",   "money",  "meeting", "tomorrow", "report",
                              "V1agra", "click",  "here",   "caf\xc3\xa9",
                              "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                              "2008",   "$100",   "10am",   "555-123-4567",
                              "www.example.com",  "john.doe@example.org",
                              "http://example.net/path?q=1", "3.14",  "top10"};

// Adds whole words until the text holds at least the requested bytes, so it overshoots by part of
// a word and its separator, then by the closing CRLF. Zero bytes gives just the CRLF.
std::string Words(std::mt19937 &gen, size_t bytes) {
  std::string out;
  size_t line = 0;
  while (out.size() < bytes) {
    const char *w = kWords[gen() % (sizeof kWords / sizeof kWords[0])];
    out += w;
    line += std::char_traits<char>::length(w) + 1;
    // The count includes the word just added and its separator, so lines break after passing 70,
    // not before: at 66, adding "offer" makes 72 and ends the line.
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out + "\r\n";
}

// Packs three bytes into 24 bits and emits them as four 6-bit digits, with '=' where input ran
// out: "Ma" becomes "TWE=". Empty input gives just the CRLF.
std::string Base64(const std::string &in) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast matters for the UTF-8 words: a negative char would spread its sign bits over the
    // other digits.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
    // Breaks after 19 groups, 76 characters, the longest line MIME allows for Base64.
    if ((col += 4) >= 76) {
      out += "\r\n";
      col = 0;
    }
  }
  return out + "\r\n";
}

// Ends after a complete field without the blank line, so the caller can still add its content
// fields. The tab after the first CRLF folds the Received field over two lines.
std::string Header(std::mt19937 &gen, int i) {
  return "Received: from mail" + std::to_string(i) +
         ".example.com (host.example.net [192.0.2." + std::to_string(gen() % 250) +
         "])\r\n\tby mx.example.org with ESMTP id ABC" + std::to_string(i) +
         "; Tue, 1 Apr 2008 10:00:00 +0000\r\n"
         "From: \"Sender Name\" <sender" + std::to_string(i) + "@example.com>\r\n"
         "To: rcpt@example.org, Other <other@example.net>\r\n"
         "Subject: Important offer number " + std::to_string(i) + "\r\n"
         "Date: Tue, 1 Apr 2008 10:00:00 +0000\r\n"
         "Message-ID: <" + std::to_string(gen()) + "@example.com>\r\n"
         "List-Unsubscribe: <mailto:leave@list.example>, <http://list.example/u>\r\n"
         "MIME-Version: 1.0\r\n";
}

// 60 messages of 2 to 30 KB.
const std::vector<std::string> &Corpus() {
  static const std::vector<std::string> corpus = [] {
    // The messages draw from this generator in turn, so changing one message's draws changes those
    // after it.
    std::mt19937 gen(20261217);
    std::vector<std::string> v;
    for (int i = 0; i < 60; ++i) {
      std::string m = Header(gen, i);
      // Gives 2000 to 29999 bytes of requested text; the multipart case splits it into two halves,
      // and Base64 then enlarges the second by about a third.
      const size_t body = 2000 + gen() % 28000;
      switch (i % 3) {
        case 0:
          m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + Words(gen, body);
          break;
        // Words and Base64 both end in CRLF, which puts each boundary delimiter at the start of a
        // line, where it must stand to be recognised.
        case 1:
          m += "Content-Type: multipart/alternative; boundary=\"b" + std::to_string(i) +
               "\"\r\n\r\npreamble\r\n--b" + std::to_string(i) +
               "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
               "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + Words(gen, body / 2) +
               "--b" + std::to_string(i) +
               "\r\nContent-Type: text/html; charset=utf-8\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               Base64("<html><body>" + Words(gen, body / 2) + "</body></html>") + "--b" +
               std::to_string(i) + "--\r\n";
          break;
        default:
          m += "Content-Type: text/plain\r\n\r\n" + Words(gen, body);
          break;
      }
      v.push_back(m);
    }
    return v;
  }();
  return corpus;
}

// Reads the first byte of a non-empty token as well as its length, so the token text is really
// touched. The context must point to an unsigned long, which is what ScanMessages stores in
// ucontext.
int CountToken(QELSDK_SCANNER, void *ctx, int, const char *text, int len,
               QELSDK_MSG_TRUST_CLASS *) {
  auto *sum = static_cast<unsigned long *>(ctx);
  *sum += static_cast<unsigned long>(len) + (text != nullptr && len > 0 ? text[0] : 0);
  return 0;
}

int CountTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int, const char *, int len,
                  const char *, int, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  *static_cast<unsigned long *>(ctx) += static_cast<unsigned long>(len);
  return 0;
}

int CountBody(QELSDK_SCANNER, void *ctx, const char *, int len, int, int, const char *,
              const char *, const char *, const char *, int, QELSDK_MSG_TRUST_CLASS *) {
  *static_cast<unsigned long *>(ctx) += static_cast<unsigned long>(len);
  return 0;
}

int NoopToken(QELSDK_SCANNER, void *, int, const char *, int, QELSDK_MSG_TRUST_CLASS *) {
  return 0;
}

int NoopTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *, int, const char *, int, const char *,
                 int, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  return 0;
}

// The host callbacks a run registers.
enum class Callbacks { kNone, kNoop, kCounting };

// A piece of 0 means the whole message in one call. The environment is set up once per run,
// outside the timed loop, while Start and the closing call are timed with each message.
void ScanMessages(benchmark::State &state, const std::vector<std::string> &corpus, size_t piece,
                  Callbacks callbacks) {
  scanner_test::ScannerEnv env(false);
  qel_sdk *h = env.handle();
  h->token_callback = callbacks == Callbacks::kCounting ? &CountToken
                      : callbacks == Callbacks::kNoop   ? &NoopToken
                                                        : nullptr;
  h->token_callback_ext = callbacks == Callbacks::kCounting ? &CountTokenExt
                          : callbacks == Callbacks::kNoop   ? &NoopTokenExt
                                                            : nullptr;
  // The body callback is set in counting runs only, so those differ from no-op runs in more than
  // the work done per token.
  h->body_callback = callbacks == Callbacks::kCounting ? &CountBody : nullptr;
  qel_scanner *s = env.scanner();
  unsigned long sum = 0;
  size_t bytes = 0, messages = 0;
  for (auto _ : state) {
    for (const std::string &m : corpus) {
      env.Start(nullptr);
      s->ucontext = &sum;
      const size_t step = piece == 0 ? m.size() : piece;
      // The last piece is cut to what remains: 10000 bytes in steps of 4096 go in as 4096, 4096
      // and 1808.
      for (size_t pos = 0; pos < m.size(); pos += step)
        qelsdk_lexer_scan_chunk(s, m.data() + pos,
                                static_cast<int>(std::min(step, m.size() - pos)));
      // The flag must be set before the empty call, which brings no data and only ends the
      // message.
      s->msg_terminated = 1;
      qelsdk_lexer_scan_chunk(s, nullptr, 0);
      bytes += m.size();
      ++messages;
    }
  }
  benchmark::DoNotOptimize(sum);
  // These totals grew inside the loop, so they already cover all iterations and are not multiplied
  // again.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}

void Scan(benchmark::State &state, Callbacks callbacks) {
  ScanMessages(state, Corpus(), static_cast<size_t>(state.range(0)), callbacks);
}

// The *.eml files of ORLINDE_LEXER_CORPUS in name order.
std::vector<std::string> FilesCorpus() {
  std::vector<std::string> out;
  const char *dir = std::getenv("ORLINDE_LEXER_CORPUS");
  if (dir == nullptr) return out;
  std::vector<std::string> names;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      // The length test drops a file named just ".eml"; the match is case-sensitive.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // Directory order is not fixed, so sorting keeps the scan order the same between runs.
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::ifstream in(std::string(dir) + "/" + n, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // Files that are empty or cannot be read are left out without an error.
    if (!ss.str().empty()) out.push_back(ss.str());
  }
  return out;
}

void BM_LexerFiles(benchmark::State &state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the files are read once.
  static const std::vector<std::string> corpus = FilesCorpus();
  if (corpus.empty()) {
    state.SkipWithError("ORLINDE_LEXER_CORPUS names no directory with *.eml files");
    return;
  }
  ScanMessages(state, corpus, 0, Callbacks::kNone);
}
BENCHMARK(BM_LexerFiles);

// One large plain-text message: the lexer's word rules alone, with little
// decoder or header work.
void BM_LexerPlainBody(benchmark::State &state) {
  std::mt19937 gen(5);
  const std::string msg = "Content-Type: text/plain\r\n\r\n" + Words(gen, 1 << 20);
  scanner_test::ScannerEnv env(false);
  env.handle()->token_callback = nullptr;
  env.handle()->token_callback_ext = nullptr;
  qel_scanner *s = env.scanner();
  for (auto _ : state) {
    env.Start(nullptr);
    qelsdk_lexer_scan_chunk(s, msg.data(), static_cast<int>(msg.size()));
    s->msg_terminated = 1;
    qelsdk_lexer_scan_chunk(s, nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_LexerPlainBody);

void BM_MemchrPlainBody(benchmark::State &state) {
  // The same seed and size as BM_LexerPlainBody give identical bytes, so the two rates compare
  // directly.
  std::mt19937 gen(5);
  orlinde_bench::MemchrPass(state, "Content-Type: text/plain\r\n\r\n" + Words(gen, 1 << 20));
}
BENCHMARK(BM_MemchrPlainBody);

void BM_LexerNoCallbacks(benchmark::State &state) { Scan(state, Callbacks::kNone); }
void BM_LexerNoopCallbacks(benchmark::State &state) { Scan(state, Callbacks::kNoop); }
void BM_Tokenize(benchmark::State &state) { Scan(state, Callbacks::kCounting); }
// The same corpus read once by memchr, message by message.
void BM_MemchrCorpus(benchmark::State &state) {
  std::vector<const std::string *> messages;
  // The pointers stay valid because Corpus() returns a static vector that is not changed after it
  // is built.
  for (const std::string &m : Corpus()) messages.push_back(&m);
  orlinde_bench::MemchrPass(state, messages);
}

// The argument is the piece size handed to Scan, with 0 for whole messages.
BENCHMARK(BM_LexerNoCallbacks)->Arg(64)->Arg(4096)->Arg(0);
BENCHMARK(BM_LexerNoopCallbacks)->Arg(4096)->Arg(0);
BENCHMARK(BM_Tokenize)->Arg(64)->Arg(4096)->Arg(0);
BENCHMARK(BM_MemchrCorpus);

}  // namespace
