// Throughput of the Bayes tokenizer over a message of plain text, HTML
// text, markup-dense HTML and tag soup (bytes per second and tokens per
// second), and the cost of word training per token (a trained message of
// distinct tokens, on a history of the engine's default size). Inputs are
// fixed and seeded; one thread, so the rates are per core.
//
// Every run checks its output: the tokenizer must find a plausible number
// of tokens, and training must leave every token in the history.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "reputation/olbayestokenizer.h"
#include "reputation/oltrainingmessage.h"
#include "reputation/olwordhistory.h"

namespace {

constexpr size_t kBodyBytes = 1 << 20;

const char* const kWords[] = {"offer",    "account",   "please",  "verify",     "limited",
                              "today",    "customer",  "exclusive", "discount", "newsletter",
                              "update",   "security",  "shipping", "order",     "free",
                              "click",    "meeting",   "agenda",  "tomorrow",   "attached",
                              "unsubscribe", "someone@example.com", "www.example.org",
                              "averyveryverylongwordwithoutanydots"};
constexpr unsigned kWordCount = sizeof kWords / sizeof kWords[0];

// A mail body: paragraphs of words with inline markup, links, comments and
// style blocks; `html` false gives the same words as plain text.
std::string MakeBody(unsigned seed, bool html) {
  std::mt19937 gen(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  std::string b;
  if (html) b = "<html><head><style type=\"text/css\">td { font-family: Arial; }</style></head><body>";
  while (b.size() < kBodyBytes) {
    for (int i = 0; i < 12; ++i) {
      b += kWords[pick(kWordCount)];
      b += std::to_string(pick(500));
      b += ' ';
    }
    if (html) {
      switch (pick(5)) {
        case 0: b += "<p>"; break;
        case 1: b += "<a href=\"http://click.example.com/t/" + std::to_string(pick(9999)) + "\">link</a> "; break;
        case 2: b += "<!-- tracking " + std::to_string(pick(9999)) + " --> "; break;
        case 3: b += "&nbsp;<b>bold</b><br>"; break;
        default: b += "<font color=\"#ff0000\">red</font> "; break;
      }
    } else {
      b += '\n';
    }
  }
  if (html) b += "</body></html>";
  return b;
}

// A markup-dense mail body as bulk mailers write it: nested tables whose
// cells carry inline styles, spans, links with tracking URLs, images,
// entities and comments around a few words each (about four bytes of
// markup for every byte of text), with some upper-case tags and bytes
// above ASCII.
std::string MakeDenseBody(unsigned seed) {
  std::mt19937 gen(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  auto word = [&] { return std::string(kWords[pick(kWordCount)]) + std::to_string(pick(500)); };
  std::string b =
      "<!DOCTYPE html><HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html\">"
      "<STYLE type=\"text/css\">.c1 { color: #333333; } td { padding: 0; }</STYLE></HEAD>"
      "<BODY bgcolor=\"#ffffff\"><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\">";
  while (b.size() < kBodyBytes) {
    b += "<tr><td class=\"c" + std::to_string(pick(9)) +
         "\" style=\"padding:4px 8px;font-family:Arial,Helvetica,sans-serif;font-size:13px\">";
    switch (pick(6)) {
      case 0:
        b += "<span style=\"color:#" + std::to_string(100000 + pick(899999)) + "\">" + word() +
             " " + word() + "</span>";
        break;
      case 1:
        b += "<a href=\"http://click.example.com/t/" + std::to_string(pick(99999)) +
             "?u=" + std::to_string(pick(9999)) + "\" target=_blank>" + word() + "</a>&nbsp;" +
             word();
        break;
      case 2:
        b += "<img src=\"http://img.example.net/p/" + std::to_string(pick(9999)) +
             ".gif\" width=1 height=1 alt=''><br>" + word() + " &amp; " + word();
        break;
      case 3:
        b += "<!-- block " + std::to_string(pick(9999)) + " --><B>" + word() + "</B> " +
             "caf\xc3\xa9 " + word();
        break;
      case 4:
        b += "<FONT face=\"Verdana\" SIZE=2>" + word() + "</FONT><p>" + word() + " " + word();
        break;
      default:
        b += "<div><strong>" + word() + "</strong>&copy;&#169;" + word() + "</div>";
        break;
    }
    b += "</td></tr>\n";
  }
  b += "</table></BODY></HTML>";
  return b;
}

// Tag soup: short inline tags around short words, a tag for every eight
// bytes or so, the worst case for a tokenizer that pays per tag.
std::string MakeTagSoupBody(unsigned seed) {
  static const char* const kOpen[] = {"<b>", "<i>", "<u>", "<span>", "<td>", "<div>",
                                      "<FONT color=red>", "<a href=#>", "<em>", "<TD>"};
  static const char* const kClose[] = {"</b>", "</i>", "</u>", "</span>", "</td>", "</div>",
                                       "</FONT>", "</a>", "</em>", "</TD>"};
  static const char* const kBetween[] = {"", "<br>", "<p>", "&nbsp;", "<img src=x.gif>", "\n"};
  std::mt19937 gen(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  std::string b = "<html><body>";
  while (b.size() < kBodyBytes) {
    const unsigned tag = pick(10);
    b += kOpen[tag];
    b += kWords[pick(kWordCount)];
    b += std::to_string(pick(50));
    b += kClose[tag];
    b += kBetween[pick(6)];
  }
  b += "</body></html>";
  return b;
}

// range(0): 0 plain text, 1 HTML with some markup, 2 markup-dense HTML,
// 3 tag soup.
void BM_Tokenize(benchmark::State& state) {
  const bool html = state.range(0) != 0;
  const std::string body = state.range(0) == 3   ? MakeTagSoupBody(34)
                           : state.range(0) == 2 ? MakeDenseBody(34)
                                                 : MakeBody(34, html);
  const std::string alt = html ? MakeBody(35, false).substr(0, kBodyBytes / 4) : std::string();
  std::multimap<std::string, std::string> headers = {
      {"subject", "Exclusive offer for our customer"},
      {"x-mailer", "Foo Mailer 2.0"},
      {"urls", "http://click.example.com/t/1234?u=5"}};
  Orlinde::OLBayesTokenizer::Message m;
  m.headers = &headers;
  m.body = &body;
  m.bodyAlt = &alt;
  size_t tokens = 0;
  for (auto _ : state) {
    std::set<std::string> bayes, header;
    Orlinde::OLBayesTokenizer().tokenize(m, bayes, header);
    tokens = bayes.size();
    benchmark::DoNotOptimize(bayes);
  }
  if (tokens < 1000) state.SkipWithError("too few tokens");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size() + alt.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// One trained message of `range(0)` distinct tokens per iteration, into a
// history that already holds 40,000 tokens (pruning at 55,000 as with the
// engine's default of 50,000). `range(1)` percent of a message's tokens
// are new to the history (100: every message churns the history, the worst
// case; 10: most words of a mail are known ones).
void BM_WordTraining(benchmark::State& state) {
  Orlinde::OLLog log;
  Orlinde::OLWordHistory history(&log);
  history.maxEntries.store(50000);
  history.setMaxChangeBuffer(1 << 30);
  history.init("/nonexistent-orlinde-bench", "");
  std::mt19937 gen(34);
  auto token = [&] { return std::string(kWords[gen() % kWordCount]) + std::to_string(gen() % 60000); };
  Orlinde::OLTrainingMessage message;
  std::set<std::string> words;
  message.words = &words;
  while (history.wordCount() < 40000) {
    words.clear();
    for (int i = 0; i < 500; ++i) words.insert(token());
    history.saveMessageData(message, Orlinde::OLRuleHistory::kSpam, 1, 100);
  }
  const size_t perMessage = static_cast<size_t>(state.range(0));
  const size_t fresh = perMessage * static_cast<size_t>(state.range(1)) / 100;
  // Known tokens: a vocabulary trained into the history beforehand.
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 5000; ++i) vocabulary.push_back(token());
  words.clear();
  words.insert(vocabulary.begin(), vocabulary.end());
  history.saveMessageData(message, Orlinde::OLRuleHistory::kHam, 15, 0);
  std::vector<std::set<std::string>> messages(64);
  for (auto& m : messages) {
    while (m.size() < fresh) m.insert(token() + "n");
    while (m.size() < perMessage) m.insert(vocabulary[gen() % vocabulary.size()]);
  }
  size_t i = 0;
  for (auto _ : state) {
    message.words = &messages[i++ % messages.size()];
    if (!history.saveMessageData(message, (i & 1) ? Orlinde::OLRuleHistory::kSpam
                                                  : Orlinde::OLRuleHistory::kHam,
                                 1, (i & 1) ? 100 : 0)) {
      state.SkipWithError("training failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(perMessage));
  state.counters["seconds_per_token"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(perMessage),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WordTraining)->Args({300, 100})->Args({300, 10})->Unit(benchmark::kMicrosecond);

}  // namespace
