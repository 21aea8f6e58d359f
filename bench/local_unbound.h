// A local unbound for the DNS benchmarks: tests/tools/dns_peer.py serving
// one file of local data on 127.0.0.1, started when constructed and stopped
// (standard input closed, child reaped) when destroyed. port() is 0 when the
// peer did not start (unbound or dnspython missing).
#ifndef ORLINDE_BENCH_LOCAL_UNBOUND_H_
#define ORLINDE_BENCH_LOCAL_UNBOUND_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class LocalUnbound {
 public:
  // `data`: the local-data file, relative to the source tree.
  explicit LocalUnbound(const char* data) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      const std::string script = std::string(ORLINDE_SOURCE_DIR) + "/tests/tools/dns_peer.py";
      const std::string path = std::string(ORLINDE_SOURCE_DIR) + "/" + data;
      execl("/usr/bin/python3", "python3", script.c_str(), "serve", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~LocalUnbound() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  LocalUnbound(const LocalUnbound&) = delete;
  LocalUnbound& operator=(const LocalUnbound&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

#endif  // ORLINDE_BENCH_LOCAL_UNBOUND_H_
