// A 100 MB download from a local Python http.server (the update-service
// peer's file route) through OLHttp and through the curl program, in the
// same run. Aim: OLHttp no slower than curl.
//
// The file is 100 MiB of a fixed pseudo-random series, written once to a
// temporary directory; the server is started once and stopped at exit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/ollog.h"
#include "update/olhttp.h"

namespace {

constexpr size_t kFileBytes = size_t{100} << 20;

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/update_download_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/files");
    FILE* f = std::fopen((dir_ + "/files/big").c_str(), "wb");
    if (f == nullptr) return;
    std::string chunk(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (size_t done = 0; done < kFileBytes; done += chunk.size()) {
      for (char& c : chunk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string script = std::string(ORLINDE_SOURCE_DIR) + "/tests/tools/update_service_peer.py";
      execlp("python3", "python3", script.c_str(), "--dir", dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* r = fdopen(out[0], "r");
    char line[64] = {0};
    int port = 0;
    if (r != nullptr && std::fgets(line, sizeof line, r) != nullptr &&
        std::sscanf(line, "PORT %d", &port) == 1) {
      url_ = "http://127.0.0.1:" + std::to_string(port) + "/files/big";
    }
    if (r != nullptr) std::fclose(r);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& url() const { return url_; }

 private:
  std::string dir_;
  std::string url_;
  pid_t pid_ = -1;
};

Server& TheServer() {
  static Server server;
  return server;
}

void BM_OLHttpDownload(benchmark::State& state) {
  const std::string& url = TheServer().url();
  if (url.empty()) {
    state.SkipWithError("no local server");
    return;
  }
  Orlinde::OLLog log;
  for (auto _ : state) {
    Orlinde::OLHttp http(log);
    http.setUrl(url);
    http.setTimeouts(5, 0);
    http.initSession();
    std::string answer;
    int error = 0;
    const int rc = http.post(answer, "", error, -1, true, false, false);
    if (rc != 0 || answer.size() != kFileBytes) {
      state.SkipWithError("download failed");
      return;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

// The curl program writing to `target`: /dev/null (bytes dropped) or a file
// (bytes kept, as OLHttp keeps them in memory).
void BM_CurlProgramDownload(benchmark::State& state, const char* target) {
  const std::string& url = TheServer().url();
  if (url.empty() || std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("no local server or no curl program");
    return;
  }
  const std::string cmd = std::string("curl -s -f -o ") + target + " '" + url + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
  std::remove("/tmp/update_download_bench.out");
}

BENCHMARK(BM_OLHttpDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_CurlProgramDownload, to_devnull, "/dev/null")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_CurlProgramDownload, to_file, "/tmp/update_download_bench.out")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
