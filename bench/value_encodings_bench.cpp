// Reading and writing the two text forms of OLXmlRpcVal at the sizes of the
// learned stores' full files: a 1 MB XML-RPC document (a struct of small
// structs, as the score-offset file holds them) and a PHP serialize() array
// of 100,000 entries (the history files). Bytes processed are the text's
// bytes. Inputs are built from a fixed seed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"

namespace {

using Orlinde::OLPhpSerialize;
using Orlinde::OLXmlRpcVal;

std::string HexDigest(std::mt19937& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (char& c : s) c = kHex[rng() & 15];
  return s;
}

// About `bytes` of XML: member digest -> {offset, time, addr}.
const OLXmlRpcVal& XmlValue() {
  static const OLXmlRpcVal value = [] {
    std::mt19937 rng(11);
    OLXmlRpcVal root;
    root.assertStruct();
    while (root.toXml().size() < 1000000) {
      for (int i = 0; i < 1000; ++i) {
        OLXmlRpcVal& e = root[HexDigest(rng)];
        e["offset"] = static_cast<int>(rng() % 200) - 100;
        e["time"] = static_cast<int>(1700000000 + rng() % 1000000);
        e["addr"] = "user" + std::to_string(rng() % 100000) + "@example.com";
      }
    }
    return root;
  }();
  return value;
}

const OLXmlRpcVal& PhpValue() {
  static const OLXmlRpcVal value = [] {
    std::mt19937 rng(12);
    OLXmlRpcVal root;
    root.assertArray(100000);
    for (int i = 0; i < 100000; ++i) {
      OLXmlRpcVal& e = root[i];
      e["name"] = "RULE_" + std::to_string(rng() % 5000);
      e["spam"] = static_cast<int>(rng() % 100000);
      e["ham"] = static_cast<int>(rng() % 100000);
      e["p"] = static_cast<double>(rng() % 1000) / 1000.0;
    }
    return root;
  }();
  return value;
}

void BM_XmlWrite(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    XmlValue().appendXml(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_XmlReadWhole(benchmark::State& state) {
  const std::string text = XmlValue().toXml();
  for (auto _ : state) {
    OLXmlRpcVal v;
    unsigned offset = 0;
    if (!v.fromXml(text, offset)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The stream readers are fed in pieces of state.range(0) bytes, dropping the
// consumed text, as a file reader does.
template <typename Reader>
void StreamPieces(benchmark::State& state, Reader reader, const std::string& text) {
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    OLXmlRpcVal root;
    std::vector<OLXmlRpcVal::TokenTag> tags;
    std::vector<OLXmlRpcVal*> stack{&root};
    std::string buffer;
    unsigned offset = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
      buffer.append(text, at, piece);
      if (!reader(buffer, offset, tags, stack)) state.SkipWithError("read failed");
      buffer.erase(0, offset);
      offset = 0;
    }
    if (!stack.empty()) state.SkipWithError("root not complete");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_XmlReadStream(benchmark::State& state) {
  StreamPieces(state, &OLXmlRpcVal::xmlParseStream, XmlValue().toXml());
}

void BM_PhpWrite(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    OLPhpSerialize::appendText(out, PhpValue());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_PhpReadWhole(benchmark::State& state) {
  const std::string text = OLPhpSerialize::toXml(PhpValue());
  for (auto _ : state) {
    OLXmlRpcVal v;
    unsigned offset = 0;
    if (!OLPhpSerialize::fromXml(v, text, offset)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PhpReadStream(benchmark::State& state) {
  StreamPieces(state, &OLPhpSerialize::xmlParseStream, OLPhpSerialize::toXml(PhpValue()));
}

BENCHMARK(BM_XmlWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlReadWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlReadStream)->Arg(1 << 16)->Arg(1 << 30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhpWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhpReadWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhpReadStream)->Arg(1 << 16)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

}  // namespace
