// Test helpers for the update client: the update-service peer
// (tests/tools/update_service_peer.py) and tinyproxy as child processes, a
// self-signed certificate made with openssl, and fixtures of data-set files.
//
// A child is started with fork/exec and stopped (SIGTERM, then waited for)
// when its object goes out of scope. Readiness is never guessed from time:
// the peer prints its port once it listens, and tinyproxy is ready once a
// connection to its port succeeds.
#ifndef ORLINDE_TESTS_ENGINE_UPDATE_UPDATE_PEER_H_
#define ORLINDE_TESTS_ENGINE_UPDATE_UPDATE_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace orlinde_test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with its arguments; with `readPort` reads the first line
  // of its standard output, which must be "PORT <n>". False when it cannot
  // be started or says nothing.
  bool start(const std::vector<std::string>& argv, bool readPort) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr) return false;
    if (readPort) {
      char line[64] = {0};
      if (fgets(line, sizeof line, f) == nullptr || sscanf(line, "PORT %d", &port_) != 1) {
        fclose(f);
        return false;
      }
    }
    fclose(f);
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  void setPort(int port) { port_ = port; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (for programs that cannot
// choose their own), and one that refuses connections while `holder` is
// open: bound and not listening.
inline int FreePort(int* holder = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  if (holder != nullptr) {
    *holder = fd;
  } else {
    close(fd);
  }
  return ntohs(a.sin_port);
}

// True once a TCP connection to 127.0.0.1:port succeeds (up to ~20 s of
// retries, for a child that is still starting).
inline bool WaitForPort(int port) {
  for (int i = 0; i < 400; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(50000);
  }
  return false;
}

// The update-service peer serving `dir` (plain, or TLS with cert and key).
inline bool StartServicePeer(ChildProcess& peer, const std::string& dir,
                             const std::string& cert = "", const std::string& key = "") {
  std::vector<std::string> argv = {ORLINDE_PYTHON, PeerScript("update_service_peer.py"), "--dir",
                                   dir};
  if (!cert.empty()) {
    argv.insert(argv.end(), {"--tls", cert, key});
  }
  return peer.start(argv, true);
}

inline bool HaveProgram(const char* name) {
  return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes").out ==
         "yes\n";
}

// A self-signed certificate for 127.0.0.1 in dir/cert.pem and dir/key.pem.
inline bool MakeCertificate(const std::string& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " + ShellQuote(dir + "/key.pem") +
      " -out " + ShellQuote(dir + "/cert.pem") + " >/dev/null 2>&1 && echo ok";
  return RunCommand(cmd).out == "ok\n";
}

// tinyproxy on a free port of 127.0.0.1 with basic authentication user:pass.
inline bool StartTinyproxy(ChildProcess& proxy, const std::string& dir, const std::string& user,
                           const std::string& pass) {
  const int port = FreePort();
  const std::string conf = dir + "/tinyproxy.conf";
  if (!WriteFile(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\n" +
                           "MaxClients 20\nLogLevel Critical\nBasicAuth " + user + " " + pass +
                           "\nAllow 127.0.0.1\nDisableViaHeader Yes\n")) {
    return false;
  }
  if (!proxy.start({"tinyproxy", "-d", "-c", conf}, false)) return false;
  proxy.setPort(port);
  return WaitForPort(port);
}

// The requests the peer logged, one JSON text per call.
inline std::vector<std::string> PeerRequests(const std::string& dir) {
  return SplitLines(ReadFile(dir + "/requests.jsonl"));
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_UPDATE_UPDATE_PEER_H_
