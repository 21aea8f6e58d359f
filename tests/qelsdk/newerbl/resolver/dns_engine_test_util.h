// Helpers of the resolver engine tests: a peer server process that prints
// its port and serves until its standard input closes, an event loop that
// drives a context the way a host does (dns_timeouts, dns_sockio, poll,
// dns_ioevent), and a reader of answer packets.
#ifndef ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_ENGINE_TEST_UTIL_H_
#define ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_ENGINE_TEST_UTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns.h"
#include "dns_resolv.h"
#include "dns_rr.h"

namespace dns_engine_test {

// A peer started as `python script args...`; port() is the first line it
// prints (0 when it did not start; status() is then its exit status, 77
// meaning a missing dependency). Closing its standard input stops it.
class Peer {
 public:
  Peer(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<std::string> words = {ORLINDE_PYTHON, script};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(ORLINDE_PYTHON, argv.data());
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    err_ = err[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    line_ = line;
    if (!line.empty()) port_ = std::atoi(line.c_str());
    if (port_ == 0) Stop();
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  // The whole first line the peer printed.
  const std::string& line() const { return line_; }
  int status() const { return status_; }
  // What the peer wrote on standard error so far.
  std::string Log() {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) log_.append(buf, static_cast<size_t>(n));
    return log_;
  }
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
    }
    if (err_ >= 0) {
      Log();
      close(err_);
      err_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int err_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string log_;
  std::string line_;
};

inline dns_sockaddr Loopback(int port) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin.sin_addr.s_addr = htonl(0x7F000001u);
  return sa;
}

// Runs the host's loop until done() or the context has nothing queued;
// false when neither happened within `rounds` waits.
inline bool Drive(dns_ctx* ctx, const std::function<bool()>& done, int rounds = 2000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    const dns_timeval wait = dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
    if (done()) return true;
    if (dns_timecmp_w(wait, dns_tv_infinite) == 0) return done();
    dns_ios ios[64];
    const int n = dns_sockio(ctx, ios, 64);
    std::vector<pollfd> pfd;
    for (int k = 0; k < n && k < 64; ++k)
      pfd.push_back({ios[k].dnsio_sock,
                     static_cast<short>(((ios[k].dnsio_events & DNS_IO_IN) ? POLLIN : 0) |
                                        ((ios[k].dnsio_events & DNS_IO_OUT) ? POLLOUT : 0)),
                     0});
    long long ms = static_cast<long long>(wait.tv_sec) * 1000 + wait.tv_usec / 1000 + 1;
    if (ms > 5000) ms = 5000;
    const int pr = poll(pfd.data(), pfd.size(), static_cast<int>(ms));
    if (pr <= 0) continue;
    for (const pollfd& p : pfd) {
      if (p.revents == 0) continue;
      dns_ios e{p.fd, ((p.revents & POLLIN) ? DNS_IO_IN : 0) | ((p.revents & POLLOUT) ? DNS_IO_OUT : 0) |
                          ((p.revents & POLLERR) ? DNS_IO_ERR : 0) | ((p.revents & POLLHUP) ? DNS_IO_HUP : 0)};
      dns_ioevent(ctx, &e, dns_tv_zero);
    }
  }
  return done();
}

// One delivery seen by a callback.
struct Result {
  bool called = false;
  int ncalls = 0;
  int status = 1;
  int sflags = 0;
  std::string packet;  // the answer packet, when there was one
};

inline void Record(dns_ctx* ctx, dns_qhdl*, void* result, unsigned size, void* data) {
  auto* r = static_cast<Result*>(data);
  r->called = true;
  ++r->ncalls;
  r->status = dns_get_status(ctx);
  r->sflags = dns_get_sflags(ctx);
  if (result != nullptr) r->packet.assign(static_cast<const char*>(result), size);
}

// "TYPE text" lines of an answer packet's answer section (A and AAAA as
// addresses, names in text), in packet order.
inline std::vector<std::string> AnswerLines(const std::string& pkt, int sec = 1) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const dnsc_t*>(pkt.data());
  dns_parse ps;
  if (dns_initparse(&ps, p, p + pkt.size(), nullptr) != 0 || dns_rewind_sec(&ps, sec) != 0) return out;
  dns_rr rr;
  while (dns_nextrr(&ps, &rr) > 0) {
    char text[DNS_MAXNAME];
    std::string line = std::string(dns_typename(rr.dnsrr_typ)) + " ";
    if (rr.dnsrr_typ == DNS_T_A && rr.dnsrr_dsz == 4) {
      inet_ntop(AF_INET, rr.dnsrr_dptr, text, sizeof text);
      line += text;
    } else if (rr.dnsrr_typ == DNS_T_AAAA && rr.dnsrr_dsz == 16) {
      inet_ntop(AF_INET6, rr.dnsrr_dptr, text, sizeof text);
      line += text;
    } else if (rr.dnsrr_typ == DNS_T_CNAME || rr.dnsrr_typ == DNS_T_NS || rr.dnsrr_typ == DNS_T_MX) {
      const dnsc_t* d = rr.dnsrr_dptr + (rr.dnsrr_typ == DNS_T_MX ? 2 : 0);
      dnsc_t dn[DNS_MAXDN];
      if (dns_getdn(p, &d, p + pkt.size(), dn, sizeof dn) > 0 && dns_dntop(dn, text, sizeof text) > 0) line += text;
    } else {
      line += std::to_string(rr.dnsrr_dsz);
    }
    out.push_back(line);
  }
  return out;
}

// A fresh context with the given servers (in order), not yet opened.
inline dns_ctx* OpenCtx(const std::vector<int>& ports, unsigned shsize = 0) {
  dns_ctx* ctx = dns_new(nullptr);
  dns_reset(ctx);
  for (int p : ports) {
    dns_sockaddr sa = Loopback(p);
    EXPECT_GE(dns_add_serv_s(ctx, &sa), 1);
  }
  if (shsize != 0) {
    EXPECT_EQ(dns_set_opt(ctx, DNS_OPT_SHSIZE, &shsize, 4), 0);
  }
  return ctx;
}

inline void SetMs(dns_ctx* ctx, int opt, int ms) {
  dns_timeval tv{ms / 1000, (ms % 1000) * 1000};
  ASSERT_EQ(dns_set_opt(ctx, opt, &tv, sizeof tv), 0);
}

inline void SetU32(dns_ctx* ctx, int opt, uint32_t v) { ASSERT_EQ(dns_set_opt(ctx, opt, &v, 4), 0); }

// Submits an absolute text name and drives the context until it answers.
inline Result Ask(dns_ctx* ctx, const std::string& name, int type, int flags = 0) {
  Result r;
  dns_qhdl* qh = dns_submit_p(ctx, name.c_str(), DNS_C_IN, type, flags, nullptr, Record, &r);
  EXPECT_NE(qh, nullptr) << name << ": " << dns_get_status(ctx);
  if (qh == nullptr) return r;
  EXPECT_TRUE(Drive(ctx, [&] { return r.called; })) << name;
  return r;
}

// A bound UDP socket that never answers: its port is a server that stays
// silent; Received() counts the requests that reached it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    dns_sockaddr sa = Loopback(0);
    bind(fd_, &sa.sa, sizeof sa.sin);
    socklen_t len = sizeof sa.sin;
    getsockname(fd_, &sa.sa, &len);
    port_ = ntohs(sa.sin.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }
  int Received() {
    char buf[4096];
    while (recv(fd_, buf, sizeof buf, 0) > 0) ++n_;
    return n_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int n_ = 0;
};

// Character-strings (each a length byte and its bytes) as dnspython prints
// a TXT record: each string quoted, separated by blanks.
inline std::string QuotedStrings(const unsigned char* d, const unsigned char* e) {
  std::string line;
  while (d < e) {
    const size_t n = *d++;
    line += (line.empty() ? "\"" : " \"") + std::string(reinterpret_cast<const char*>(d), n) + "\"";
    d += n;
  }
  return line;
}

// The rdata of a block a typed parser made (`type`: the DNS type; TXT as
// raw character-strings) in dnspython's text form, one string per entry,
// sorted.
inline std::vector<std::string> RdataTexts(int type, const void* block) {
  std::vector<std::string> out;
  auto abs = [](const char* n) { return n == nullptr ? std::string("<none>") : std::string(n) + "."; };
  switch (type) {
    case DNS_T_A: {
      const auto* r = static_cast<const dns_rr_a4*>(block);
      for (int i = 0; i < r->dnsa4_nrr; ++i) {
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &r->dnsa4_addr[i], t, sizeof t);
        out.push_back(t);
      }
      break;
    }
    case DNS_T_AAAA: {
      const auto* r = static_cast<const dns_rr_a6*>(block);
      for (int i = 0; i < r->dnsa6_nrr; ++i) {
        char t[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &r->dnsa6_addr[i], t, sizeof t);
        out.push_back(t);
      }
      break;
    }
    case DNS_T_PTR:
    case DNS_T_NS:
    case DNS_T_CNAME: {
      const auto* r = static_cast<const dns_rr_ptr*>(block);
      for (int i = 0; i < r->dnsptr_nrr; ++i) out.push_back(abs(r->dnsptr_ptr[i]));
      break;
    }
    case DNS_T_MX: {
      const auto* r = static_cast<const dns_rr_mx*>(block);
      for (int i = 0; i < r->dnsmx_nrr; ++i)
        out.push_back(std::to_string(r->dnsmx_mx[i].priority) + " " + abs(r->dnsmx_mx[i].name));
      break;
    }
    case DNS_T_TXT: {
      const auto* r = static_cast<const dns_rr_txt*>(block);
      for (int i = 0; i < r->dnstxt_nrr; ++i) {
        const unsigned char* d = r->dnstxt_txt[i].txt;
        out.push_back(QuotedStrings(d, d + r->dnstxt_txt[i].len));
      }
      break;
    }
    case DNS_T_SRV: {
      const auto* r = static_cast<const dns_rr_srv*>(block);
      for (int i = 0; i < r->dnssrv_nrr; ++i) {
        const dns_srv& e = r->dnssrv_srv[i];
        out.push_back(std::to_string(e.priority) + " " + std::to_string(e.weight) + " " + std::to_string(e.port) + " " +
                      abs(e.name));
      }
      break;
    }
    case DNS_T_NAPTR: {
      const auto* r = static_cast<const dns_rr_naptr*>(block);
      for (int i = 0; i < r->dnsnaptr_nrr; ++i) {
        const dns_naptr& e = r->dnsnaptr_naptr[i];
        out.push_back(std::to_string(e.order) + " " + std::to_string(e.preference) + " \"" + e.flags + "\" \"" +
                      e.service + "\" \"" + e.regexp + "\" " + abs(e.replacement));
      }
      break;
    }
    case DNS_T_SOA: {
      const auto* r = static_cast<const dns_rr_soa*>(block);
      out.push_back(abs(r->dnssoa_mname) + " " + abs(r->dnssoa_rname) + " " + std::to_string(r->dnssoa_serial) + " " +
                    std::to_string(r->dnssoa_refresh) + " " + std::to_string(r->dnssoa_retry) + " " +
                    std::to_string(r->dnssoa_expire) + " " + std::to_string(r->dnssoa_minimum));
      break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dns_engine_test

#endif  // ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_ENGINE_TEST_UTIL_H_
