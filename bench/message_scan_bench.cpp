// One message's token scan through the message object: envelope, client
// address, head and body fed to the engine's scanner, every token, header
// chunk and decoded part handed to the message's parsers (bodies, charsets,
// addresses, domains, URLs, attachment digests), statistics skipped at the
// end. Message bytes per second, for a typical multipart message (plain and
// HTML alternatives with links, a Base64 attachment) made from fixed,
// seeded words. A fresh message object per scan, as in production.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "core/olengine.h"
#include "scoring/olmessage.h"

namespace {

std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    const unsigned b0 = static_cast<unsigned char>(data[i]);
    const unsigned b1 = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
    const unsigned b2 = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
    const unsigned v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    if ((line += 4) == 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "\r\n";
}

// A message of about 16 KB: 300 words of text in both alternatives, a link
// every 25 words, and a 6 KB attachment.
std::string TypicalMessage() {
  std::mt19937 rng(20261217);
  std::string words;
  std::string html;
  for (int i = 0; i < 300; ++i) {
    std::string w = "word" + std::to_string(rng() % 5000);
    if (i % 25 == 0) w = "http://www" + std::to_string(rng() % 50) + ".example.com/p/" + w;
    words += w + (i % 12 == 11 ? "\r\n" : " ");
    html += (i % 25 == 0 ? "<a href=\"" + w + "\">" + w + "</a>" : w) +
            (i % 12 == 11 ? "<br>\r\n" : " ");
  }
  std::string blob(6000, '\0');
  for (char& c : blob) c = static_cast<char>(rng() & 0xff);
  return "Received: from relay.example.net (relay.example.net [198.51.100.4])\r\n"
         "\tby mx.example.com with ESMTP id 1; Thu, 17 Dec 2026 03:00:00 +0000\r\n"
         "From: Anna Example <anna@mail.example.org>\r\nTo: bob@example.com\r\n"
         "Subject: Quarterly figures\r\nMessage-ID: <1@mail.example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         words + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>" + html +
         "</body></html>\r\n--alt--\r\n--outer\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"r.pdf\"\r\n\r\n" +
         Base64(blob) + "--outer--\r\n";
}

// One initialised engine on a fresh configuration directory.
struct Shared {
  std::string dir;
  std::unique_ptr<Orlinde::OLEngine> engine;
  std::string message = TypicalMessage();
  Shared() {
    char tmpl[] = "/tmp/orlinde_scan_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    engine = std::make_unique<Orlinde::OLEngine>(dir);
    engine->initialize();
    if (engine->messageStats() == nullptr) std::abort();
  }
  ~Shared() {
    engine.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

Shared& Get() {
  static Shared shared;
  return shared;
}

void BM_MessageScan(benchmark::State& state) {
  Shared& sh = Get();
  for (auto _ : state) {
    Orlinde::OLMessage m(*sh.engine);
    m.setSmtpIPaddr("192.0.2.7");
    sh.engine->getRegexPinkRules(m.passState.ruleSnapshot);
    {
      Orlinde::OLThreadSafe::SharedGuard options(sh.engine->optionsLock());
      m.runQelsdk(sh.message.data(), static_cast<unsigned>(sh.message.size()));
      m.endScan(1);
    }
    m.passState.ruleSnapshot.release();
    benchmark::DoNotOptimize(m.parsedMsg.urlCount);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sh.message.size()));
}
BENCHMARK(BM_MessageScan);

}  // namespace
