// A test double of the engine as the configuration store sees it: it owns a
// log (to a file in a temporary directory), an OLOptions and an OLOverride,
// and implements the engine's option setter the way the engine does for the
// store (auto_config goes to the weights at once; external calls record user
// values; "auto" restores the automatic value), recording every call.
#ifndef ORLINDE_TESTS_ENGINE_CONFIG_FAKE_CONFIG_ENGINE_H_
#define ORLINDE_TESTS_ENGINE_CONFIG_FAKE_CONFIG_ENGINE_H_

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "config/olconfigengine.h"
#include "config/oloptions.h"
#include "config/oloverride.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace orlinde_test {

// One call of the option setter.
struct SetCall {
  std::string name;
  std::string value;
  bool external;
};

// A plain-file data writer: bytes go to <path>.tmp, renamed over the path on
// a clean close. `failAfter` writes succeed before every later one fails.
class PlainDataWriter : public Orlinde::OLDataWriter {
 public:
  explicit PlainDataWriter(int failAfter) : failAfter_(failAfter) {}
  ~PlainDataWriter() override { close(); }
  bool openWrite(const std::string& path, bool encrypt, bool md5) override {
    encrypt_ = encrypt;
    md5_ = md5;
    path_ = path;
    file_ = std::fopen((path + ".tmp").c_str(), "wb");
    return file_ != nullptr;
  }
  int write(const void* data, unsigned len) override {
    if (file_ == nullptr || failAfter_ == 0 || std::fwrite(data, 1, len, file_) != len) {
      error_ = true;
      return -1;
    }
    if (failAfter_ > 0) --failAfter_;
    return static_cast<int>(len);
  }
  void close() override {
    if (file_ == nullptr) return;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!error_ && closed) {
      std::rename((path_ + ".tmp").c_str(), path_.c_str());
    } else {
      std::remove((path_ + ".tmp").c_str());
    }
  }
  bool encrypt_ = false;
  bool md5_ = false;

 private:
  int failAfter_;
  std::string path_;
  FILE* file_ = nullptr;
  bool error_ = false;
};

class FakeConfigEngine : public Orlinde::OLConfigEngine {
 public:
  FakeConfigEngine() : options(this, log), store(this, log) {
    log.setFilename(dir.path(), "engine.log");
    workdir = dir.path();
  }

  int setOption(const char* name, const char* value, bool external) override {
    {
      std::lock_guard<std::mutex> hold(mu);
      calls.push_back({name, value, external});
    }
    std::string key = name;
    std::string val = value;
    if (key == "auto_config") return options.setAutoConfig(val);
    Orlinde::OLUtils::lowerstring(key);
    if (external && val == "auto") {
      store.unsetOptUser(key);
      store.getOption(key + "_realvalue", val);
    }
    if (!store.isValidOptionName(key)) return 1002;
    if (external && val != "auto" && std::string(value) != "auto") return store.setOptUser(key, val);
    return 0;
  }
  int reloadOptions() override {
    std::lock_guard<std::mutex> hold(mu);
    ++reloads;
    return 0;
  }
  int getVersion(std::string& out) override {
    out = "8.0.2";
    return 0;
  }
  std::string getproductid() override { return "test-product-id"; }
  std::string workingDirectory() override { return workdir; }
  void messageCount(uint64_t& count, long& sec, long& usec) override {
    count = msgCount;
    sec = msgSec;
    usec = msgUsec;
  }
  Orlinde::OLOptions& configOptions() override { return options; }
  std::map<std::string, std::string>& luaOptionMap() override { return luaMap; }
  std::unique_ptr<Orlinde::OLDataWriter> newDataWriter() override {
    if (!writerAvailable) return nullptr;
    return std::make_unique<PlainDataWriter>(writerFailAfter);
  }

  // Calls recorded so far, and forgets them.
  std::vector<SetCall> takeCalls() {
    std::lock_guard<std::mutex> hold(mu);
    std::vector<SetCall> out;
    out.swap(calls);
    return out;
  }
  // The internal (reload) calls as name -> value.
  std::map<std::string, std::string> appliedValues() {
    std::map<std::string, std::string> out;
    for (const SetCall& c : takeCalls())
      if (!c.external) out[c.name] = c.value;
    return out;
  }
  // The log written so far, and empties it.
  std::string takeLog() {
    const std::string path = dir.file("engine.log");
    std::string text = ReadFile(path);
    std::remove(path.c_str());
    return text;
  }

  TempDir dir{"orlinde_cfg"};
  Orlinde::OLLog log;
  Orlinde::OLOptions options;
  Orlinde::OLOverride store;
  std::string workdir;
  std::map<std::string, std::string> luaMap;
  uint64_t msgCount = 0;
  long msgSec = 0;
  long msgUsec = 0;
  bool writerAvailable = true;
  int writerFailAfter = -1;
  std::mutex mu;
  std::vector<SetCall> calls;
  int reloads = 0;
};

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_CONFIG_FAKE_CONFIG_ENGINE_H_
