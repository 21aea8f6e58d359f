// A 100 MB download from a local Python http.server (the update-service
// peer's file route, which hands the file to the kernel with sendfile so
// the server is not what is measured) through OLHttp and through the curl
// program, in the same run and from the same server. Aim: OLHttp no slower
// than curl.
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
#include "update/olpendingfile.h"

namespace {

constexpr size_t kFileBytes = size_t{100} << 20;

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/update_download_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/files");
    std::filesystem::create_directories(dir_ + "/out");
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
  std::string outDir() const { return dir_.empty() ? dir_ : dir_ + "/out"; }

 private:
  std::string dir_;
  std::string url_;
  pid_t pid_ = -1;
};

Server& TheServer() {
  static Server server;
  return server;
}

// Where downloaded files go: beside the served file, so both clients write
// to the same file system; removed with the server's directory.
std::string OutDir() { return TheServer().outDir(); }

// OLHttp as the update client downloads a file: streamed into a temporary
// file beside the target; with `commit` synced and renamed over it (what
// the client does), without it dropped once complete (the curl program's
// work: the bytes written, no sync).
void BM_OLHttpToFile(benchmark::State& state, bool commit) {
  const std::string& url = TheServer().url();
  if (url.empty() || OutDir().empty()) {
    state.SkipWithError("no local server");
    return;
  }
  const std::string target = OutDir() + "/olhttp.out";
  Orlinde::OLLog log;
  for (auto _ : state) {
    Orlinde::OLPendingFile file;
    Orlinde::OLHttp http(log);
    http.setUrl(url);
    http.setTimeouts(5, 0);
    http.initSession();
    int error = 0;
    if (!file.open(target) || http.fetch(file, error, -1, true) != 0 ||
        file.size() != kFileBytes || (commit && !file.commit())) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
  std::remove(target.c_str());
}

// OLHttp with the answer kept in memory, as for XML-RPC answers.
void BM_OLHttpToMemory(benchmark::State& state) {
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

// The curl program (a process per download, as a shell would run it)
// writing to /dev/null (bytes dropped), to a file, or to a file that is then
// synced (sync FILE), the durability the update client gives its files.
void BM_CurlProgram(benchmark::State& state, const char* target, bool sync) {
  const std::string& url = TheServer().url();
  if (url.empty() || OutDir().empty() ||
      std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("no local server or no curl program");
    return;
  }
  const std::string out = target[0] == '/' ? std::string(target) : OutDir() + "/" + target;
  std::string cmd = "curl -s -f -o '" + out + "' '" + url + "'";
  if (sync) cmd += " && sync '" + out + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
  if (target[0] != '/') std::remove(out.c_str());
}

// Medians of several repetitions; run with
// --benchmark_enable_random_interleaving=true so that both clients meet
// the same machine load.
void DownloadRuns(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_OLHttpToFile, committed, true)->Apply(DownloadRuns);
BENCHMARK_CAPTURE(BM_OLHttpToFile, dropped, false)->Apply(DownloadRuns);
BENCHMARK(BM_OLHttpToMemory)->Apply(DownloadRuns);
BENCHMARK_CAPTURE(BM_CurlProgram, to_devnull, "/dev/null", false)->Apply(DownloadRuns);
BENCHMARK_CAPTURE(BM_CurlProgram, to_file, "curl.out", false)->Apply(DownloadRuns);
BENCHMARK_CAPTURE(BM_CurlProgram, to_file_synced, "curl.out", true)->Apply(DownloadRuns);

}  // namespace
