// Cost of the content-type classifier against the tokenizer on the
// generated mail corpus (scripts/gen_corpus.py, 300 messages).
//   BM_Lexer             the tokenizer alone (decoder, lexer, token loop; a
//                        token callback that only counts)
//   BM_Classifier        the classifier alone: each message's recorded
//                        stream (every token with its class and URL
//                        attributes, header fields, part content types)
//                        replayed into a context with the bounce and
//                        phishing detectors on, then all six verdicts read
// Reported: items = tokens (cost per token) and messages/s in the label;
// the aim is a classifier under 10 % of the tokenizer's time.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/qelsdk/classification/content_type/cnt_feed.h"
#include "corpus_files.h"

namespace {

std::vector<std::string> LoadCorpus() { return orlinde_bench::ReadCorpusFiles(ORLINDE_PSDK_CORPUS); }

const std::vector<std::string> &Corpus() {
  static const std::vector<std::string> c = LoadCorpus();
  return c;
}

// One recorded item: a token (kind 0), a header field (1) or a part's
// content type (2). Texts live in one buffer per message, so that replaying
// a stream reads it in order and the replay adds little to what is measured.
struct Item {
  int kind, type, base;
  int url_type, url_tag;  // the scanner's URL attributes at this token
  uint32_t off, len;      // the text in Stream::text
};
struct Stream {
  std::vector<Item> items;
  std::string text;
  void Add(int kind, int type, int base, int url_type, int url_tag, const std::string &t) {
    items.push_back({kind, type, base, url_type, url_tag, static_cast<uint32_t>(text.size()),
                     static_cast<uint32_t>(t.size())});
    text += t;
  }
};

struct Recording {
  Stream *out;
  std::string name, value;
};

int RecToken(QELSDK_SCANNER s, void *uc, int type, const char *text, int len,
             QELSDK_MSG_TRUST_CLASS *) {
  auto *r = static_cast<Recording *>(uc);
  const QELSDK_URL_ATTRS *a = qelsdk_get_url_attrs(s);
  std::string word;
  int base = 0;
  if (text != nullptr && len > 0) {
    char low[1024];
    size_t n = sizeof low;
    if (qelsdk_lower_token(type, text, static_cast<size_t>(len), low, &n) == 0 && n > 0)
      word.assign(low, n);
    else
      word.assign(text, static_cast<size_t>(len));
    const auto &words = cnt_test::Vocabulary::Default().words;
    auto w = words.find(word);
    if (w != words.end()) base = w->second;
  }
  r->out->Add(0, type, base, a->type, a->tag, word);
  return 0;
}

int RecField(QELSDK_SCANNER, void *uc, int reserved, const char *text, int len) {
  auto *r = static_cast<Recording *>(uc);
  if (reserved == 1) {
    r->name = cnt_test::Lower(std::string(text, static_cast<size_t>(len)));
    r->value.clear();
  } else if (text != nullptr && len > 0) {
    r->value.append(text, static_cast<size_t>(len));
  } else {
    const auto &v = cnt_test::Vocabulary::Default();
    auto h = v.headers.find(r->name);
    const std::string value = cnt_test::Trim(r->value);
    auto c = v.values.find(cnt_test::Lower(value));
    if (h != v.headers.end() && !value.empty())
      r->out->Add(1, h->second, c == v.values.end() ? 0 : c->second, 0, 0, value);
  }
  return 0;
}

int RecChunk(QELSDK_SCANNER, void *uc, const char *, int, int content_type, const char *,
             const char *, const char *, const char *, int, QELSDK_MSG_TRUST_CLASS *) {
  static_cast<Recording *>(uc)->out->Add(2, content_type, 0, 0, 0, {});
  return 0;
}

const std::vector<Stream> &Streams() {
  static const std::vector<Stream> streams = [] {
    std::vector<Stream> v;
    scanner_test::ScannerEnv env(false);
    env.handle()->token_callback = &RecToken;
    env.handle()->token_callback_ext = nullptr;
    env.handle()->field_chunk_callback = &RecField;
    env.handle()->body_chunk_callback = &RecChunk;
    for (const std::string &m : Corpus()) {
      v.emplace_back();
      Recording rec{&v.back(), {}, {}};
      env.Start(nullptr);
      env.scanner()->ucontext = &rec;
      env.Feed(m.data(), m.size());
      env.Feed(nullptr, 0);
    }
    return v;
  }();
  return streams;
}

size_t TokenCount() {
  size_t n = 0;
  for (const Stream &s : Streams())
    for (const Item &i : s.items) n += i.kind == 0;
  return n;
}

int CountOnly(QELSDK_SCANNER, void *uc, int, const char *, int, QELSDK_MSG_TRUST_CLASS *) {
  ++*static_cast<unsigned long *>(uc);
  return 0;
}

void BM_Lexer(benchmark::State &state) {
  scanner_test::ScannerEnv env(false);
  env.handle()->token_callback = &CountOnly;
  env.handle()->token_callback_ext = nullptr;
  unsigned long tokens = 0;
  size_t messages = 0;
  for (auto _ : state) {
    for (const std::string &m : Corpus()) {
      env.Start(nullptr);
      env.scanner()->ucontext = &tokens;
      env.Feed(m.data(), m.size());
      env.Feed(nullptr, 0);
      ++messages;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lexer)->Unit(benchmark::kMillisecond);

void BM_Classifier(benchmark::State &state) {
  CNT_CONTEXT ctx = cnt_init();
  if (ctx == nullptr || cnt_init_bounce(ctx, 16, nullptr, 0, nullptr, 0) != CNT_OK ||
      cnt_init_phishing(ctx, 128) != CNT_OK) {
    state.SkipWithError("no classifier context");
    return;
  }
  const std::vector<Stream> &streams = Streams();
  const size_t per_pass = TokenCount();
  size_t messages = 0, tokens = 0;
  unsigned sum = 0;
  QELSDK_URL_ATTRS attrs{};
  for (auto _ : state) {
    for (const Stream &s : streams) {
      cnt_reset(ctx);
      for (const Item &i : s.items) {
        const char *text = s.text.data() + i.off;
        const int len = static_cast<int>(i.len);
        if (i.kind == 0) {
          attrs.type = i.url_type;
          attrs.tag = static_cast<QELSDK_TAG>(i.url_tag);
          cnt_analyze_token(ctx, 0, i.type, text, len, i.base, &attrs);
        }
        else if (i.kind == 1)
          cnt_analyze_header_field(ctx, i.type, i.base, text, len);
        else
          cnt_analyze_attachment_type(ctx, i.type);
      }
      for (int c = CNT_BOUNCE; c <= CNT_BULK; ++c) {
        CNT_ANSWER a;
        cnt_verdict(ctx, c, &a);
        sum += a.probability;
      }
      ++messages;
    }
    tokens += per_pass;
  }
  benchmark::DoNotOptimize(sum);
  cnt_deinit(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Classifier)->Unit(benchmark::kMillisecond);

}  // namespace
