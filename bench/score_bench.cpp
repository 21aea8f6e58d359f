// Whole scoring passes: a message object created, a typical message scored
// with computeScore and the object destroyed, as a host does per message.
// Run against the 7,000-rule configuration directory that the build writes
// for the reload benchmark, with network checks off; on one thread and on
// several threads sharing the engine.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/olengine.h"
#include "scoring/olmessage.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLMessage;

// A multipart message of about 3 KiB: the usual headers, a Received chain,
// a plain and an HTML alternative with links.
std::string TypicalMessage() {
  std::string m =
      "Received: from mx.sender.test (mx.sender.test [198.51.100.20])\r\n"
      "\tby mail.example.com with ESMTP id 4Qz1; Tue, 2 Jan 2026 10:00:00 +0000\r\n"
      "Received: from [10.0.0.5] by mx.sender.test; Tue, 2 Jan 2026 09:59:58 +0000\r\n"
      "From: \"Newsletter\" <news@sender.test>\r\n"
      "To: Reader <reader@example.com>\r\n"
      "Subject: Your weekly offers: cheap pills and more\r\n"
      "Date: Tue, 2 Jan 2026 10:00:00 +0000\r\n"
      "Message-ID: <20260102100000.1234@sender.test>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"alt-1\"\r\n\r\n"
      "--alt-1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "Offer " + std::to_string(i) +
            ": visit https://shop.sender.test/item/" + std::to_string(i) +
            " for a discount on the meeting agenda planner.\r\n";
  }
  m += text + "--alt-1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
  for (int i = 0; i < 20; ++i) {
    m += "<p>Offer " + std::to_string(i) + ": <a href=\"https://shop.sender.test/item/" +
         std::to_string(i) + "\">discount</a></p>\r\n";
  }
  m += "</body></html>\r\n--alt-1--\r\n";
  return m;
}

// One engine on a private copy of the configuration directory, shared by
// every benchmark thread.
class SharedEngine {
 public:
  static OLEngine* Get() {
    static SharedEngine* instance = new SharedEngine();
    return instance->engine_.get();
  }

 private:
  SharedEngine() {
    char tmpl[] = "/tmp/orlinde_score_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    std::filesystem::copy(ORLINDE_RELOAD_CONF, tmpl,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    auto engine = std::make_unique<OLEngine>(tmpl);
    engine->setOption("netcheck", "no", true);
    if (engine->initialize() != 0 || engine->reloadRules(tmpl) != 0) return;
    engine_ = std::move(engine);
  }
  std::unique_ptr<OLEngine> engine_;
};

// Argument 1: the one-pass expression screen on (when built with
// Hyperscan); 0: the word screen alone, as in a build without it.
void BM_ComputeScore(benchmark::State& state) {
  OLEngine* engine = SharedEngine::Get();
  if (engine == nullptr) {
    state.SkipWithError("engine could not be initialised");
    return;
  }
  // Set by the first thread before the timed loop, whose start every
  // thread waits for; no pass runs meanwhile.
  if (state.thread_index() == 0) {
    auto& copies = engine->ruleCopies();
    copies.copy(copies.currentIndex()).holder.multiScreen.setEnabled(state.range(0) != 0);
  }
  const std::string message = TypicalMessage();
  unsigned score = 0;
  for (auto _ : state) {
    OLMessage m(*engine);
    if (m.computeScore(message.data(), static_cast<unsigned>(message.size()), &score) != 0) {
      state.SkipWithError("scoring failed");
      break;
    }
    benchmark::DoNotOptimize(score);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeScore)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
