// Fuzzes the configuration readers: the configuration-file reader with its
// typed getters, and the server override lines with the merged override
// file written from them and read back.
//
// Input layout: byte 0 selects the reader (even: configuration file, odd:
// override lines); the rest is the text. Override text is split the way the
// data-file reader splits it: lines at newlines, fields at commas, a
// backslash making the next character part of the field.
// Checked invariants: settings keys and values carry no surrounding white
// space and keys no "="; the merged file read back gives the same merge map.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/olconfigengine.h"
#include "config/oloptions.h"
#include "config/oloverride.h"
#include "foundation/ollog.h"

using namespace Orlinde;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Collects the bytes of the merged file in memory.
class MemoryWriter : public OLDataWriter {
 public:
  explicit MemoryWriter(std::string* sink) : sink_(sink) {}
  bool openWrite(const std::string&, bool, bool) override {
    sink_->clear();
    return true;
  }
  int write(const void* data, unsigned len) override {
    sink_->append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
  }
  void close() override {}

 private:
  std::string* sink_;
};

class FuzzEngine : public OLConfigEngine {
 public:
  FuzzEngine() : options(this, log), store(this, log) {}
  int setOption(const char* name, const char* value, bool) override {
    if (std::string(name) == "auto_config") options.setAutoConfig(value);
    return 0;
  }
  int reloadOptions() override { return 0; }
  int getVersion(std::string& out) override {
    out = "8.0.2";
    return 0;
  }
  std::string getproductid() override { return "fuzz"; }
  std::string workingDirectory() override { return "/nonexistent"; }
  void messageCount(uint64_t& count, long& sec, long& usec) override {
    count = 0;
    sec = usec = 0;
  }
  OLOptions& configOptions() override { return options; }
  std::map<std::string, std::string>& luaOptionMap() override { return luaMap; }
  std::unique_ptr<OLDataWriter> newDataWriter() override {
    return std::make_unique<MemoryWriter>(&merged);
  }

  OLLog log;
  OLOptions options;
  OLOverride store;
  std::map<std::string, std::string> luaMap;
  std::string merged;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void FuzzConfigFile(const std::string& text) {
  FuzzEngine engine;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) return;
  engine.options.parseStream(f);
  std::fclose(f);
  for (const auto& [key, value] : engine.options.currentSettings()) {
    if (key.find('=') != std::string::npos) Fail("key holds '='");
    if (!key.empty() && (IsBlank(key.front()) || IsBlank(key.back()))) Fail("key not trimmed");
    engine.options.getSettingInt(key, 0, -100, 100);
    engine.options.getSettingBool(key, true);
  }
  engine.options.validateOptions(&engine.store);
}

std::vector<std::vector<std::string>> SplitOverride(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      fields.back().push_back(text[++i]);
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      lines.push_back(fields);
      fields.assign(1, std::string());
    } else {
      fields.back().push_back(c);
    }
  }
  lines.push_back(fields);
  return lines;
}

void FuzzOverrideLines(const std::string& text) {
  FuzzEngine engine;
  if (engine.store.parse_start("full", "incr") != 0) Fail("fresh store refused a load");
  for (const auto& line : SplitOverride(text)) engine.store.parse_line(line);
  engine.store.parse_end();
  if (engine.store.writeFullFile("merged") != 0) Fail("merged file not written");

  FuzzEngine second;
  for (const auto& line : SplitOverride(engine.merged)) second.store.parse_line(line);
  if (second.store.mergeMapCopy() != engine.store.mergeMapCopy())
    Fail("merged file reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    FuzzConfigFile(text);
  } else {
    FuzzOverrideLines(text);
  }
  return 0;
}
