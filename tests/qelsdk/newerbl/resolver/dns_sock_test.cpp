// The socket layer against a Python UDP echo peer on 127.0.0.1 and a local
// TCP listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/test_util.h"
#include "dns.h"
#include "dns_ctx_internal.h"

namespace {

dns_sockaddr inet(const char* ip, int port) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

// Waits until `fd` is readable; the limit only guards against a hung peer.
bool wait_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 30000) == 1;
}

// A Python UDP echo on 127.0.0.1: echoes every datagram until it receives
// "quit".
class UdpEcho {
 public:
  UdpEcho() {
    const std::string code =
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1', 0))\n"
        "print(s.getsockname()[1], flush=True)\n"
        "s.settimeout(60)\n"
        "while True:\n"
        "    d, a = s.recvfrom(65535)\n"
        "    if d == b'quit':\n"
        "        break\n"
        "    s.sendto(d, a)\n";
    script_ = dir_.file("echo.py");
    if (!orlinde_test::WriteFile(script_, code)) return;
    pipe_ = popen((orlinde_test::ShellQuote(ORLINDE_PYTHON) + " " + orlinde_test::ShellQuote(script_)).c_str(), "r");
    if (pipe_ == nullptr) return;
    if (std::fscanf(pipe_, "%d", &port_) != 1) port_ = 0;
  }
  ~UdpEcho() {
    if (pipe_ == nullptr) return;
    if (port_ > 0) {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      dns_sockaddr to = inet("127.0.0.1", port_);
      sendto(s, "quit", 4, 0, &to.sa, sizeof to.sin);
      close(s);
    }
    pclose(pipe_);
  }
  int port() const { return port_; }

 private:
  orlinde_test::TempDir dir_{"dns_echo"};
  std::string script_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

TEST(DnsSock, UdpRoundTripThroughEchoPeer) {
  UdpEcho echo;
  if (echo.port() <= 0) GTEST_SKIP() << "the Python UDP echo peer did not start";
  dns_sockaddr local = inet("127.0.0.1", 0);
  const dnsock_t s = dns_mksock(nullptr, DNS_PT_UDP, &local);
  ASSERT_GE(s, 0) << dns_strerror(s);
  // Bound to a random port in 1025..65535, written back into the address.
  const int port = ntohs(local.sin.sin_port);
  EXPECT_GE(port, 1025);
  EXPECT_LE(port, 65535);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  int ts = 0;
  ASSERT_EQ(dns_getsockopt(s, DNS_SO_TIMESTAMP, &ts), 0);
  EXPECT_NE(ts, 0);

  // Nothing waiting: a non-blocking receive.
  char buf[1024];
  int err = 0;
  EXPECT_EQ(dns_recvfrom(s, buf, sizeof buf, nullptr, nullptr, &err, dns_tv_zero), DNS_E_AGAIN);
  EXPECT_EQ(err, EAGAIN);

  const dns_sockaddr peer = inet("127.0.0.1", echo.port());
  const std::string msg(100, 'q');
  dns_timeval sent{0, 0};
  ASSERT_EQ(dns_sendto(s, peer, msg.data(), msg.size(), &sent, &err), 100);
  ASSERT_TRUE(wait_readable(s));
  dns_sockaddr from;
  const dns_timeval sentinel{1, 1};
  dns_timeval received = sentinel;
  ASSERT_EQ(dns_recvfrom(s, buf, sizeof buf, &from, &received, &err, sentinel), 100);
  EXPECT_EQ(std::string(buf, 100), msg);
  EXPECT_EQ(ntohs(from.sin.sin_port), echo.port());
  // The kernel's time stamp in resolver time, not the fallback `now`.
  EXPECT_FALSE(received.tv_sec == 1 && received.tv_usec == 1);
  EXPECT_LT(std::abs(received.tv_sec - sent.tv_sec), 3600);

  // A 600-byte datagram into 512 bytes is reported as truncated.
  const std::string big(600, 'x');
  ASSERT_EQ(dns_sendto(s, peer, big.data(), big.size(), nullptr, nullptr), 600);
  ASSERT_TRUE(wait_readable(s));
  EXPECT_EQ(dns_recvfrom(s, buf, 512, nullptr, nullptr, nullptr, dns_tv_zero), DNS_E_TRUNC);

  // Without time stamps the receive time is `now`.
  ASSERT_EQ(dns_setsockopt(s, DNS_SO_TIMESTAMP, 0), 0);
  ASSERT_EQ(dns_sendto(s, peer, "ab", 2, nullptr, nullptr), 2);
  ASSERT_TRUE(wait_readable(s));
  received = dns_tv_zero;
  ASSERT_EQ(dns_recvfrom(s, buf, sizeof buf, nullptr, &received, nullptr, sentinel), 2);
  EXPECT_EQ(received.tv_sec, 1);
  EXPECT_EQ(received.tv_usec, 1);
  dns_closesock(s);
}

TEST(DnsSock, ArgumentsAndBindFailures) {
  dns_sockaddr v6;
  std::memset(&v6, 0, sizeof v6);
  v6.sa.sa_family = AF_INET6;
  EXPECT_EQ(dns_mksock(nullptr, DNS_PT_UDP, &v6), DNS_E_AFNOSUP);
  EXPECT_EQ(dns_mksock(nullptr, DNS_PT_UDP, nullptr), DNS_E_AFNOSUP);
  dns_sockaddr local = inet("127.0.0.1", 0);
  EXPECT_EQ(dns_mksock(nullptr, static_cast<dns_proto>(5), &local), DNS_E_INVAL);
  // An IPv6 address is refused before any call: the descriptor is not even
  // looked at.
  int err = 0;
  EXPECT_EQ(dns_connect(-1, &v6, &err), DNS_E_AFNOSUP);
  EXPECT_EQ(err, 0);

  // A preset port is bound as it is: taken already, the bind is busy.
  dns_sockaddr first = inet("127.0.0.1", 0);
  const dnsock_t a = dns_mksock(nullptr, DNS_PT_UDP, &first);
  ASSERT_GE(a, 0);
  dns_sockaddr same = first;
  EXPECT_EQ(dns_mksock(nullptr, DNS_PT_UDP, &same), DNS_E_BUSY);
  dns_closesock(a);

  // An address that is not local: all random ports and the system's own
  // choice fail, reported as an invalid argument.
  dns_sockaddr foreign = inet("192.0.2.1", 0);
  EXPECT_EQ(dns_mksock(nullptr, DNS_PT_UDP, &foreign), DNS_E_INVAL);

  int val = 0;
  EXPECT_EQ(dns_getsockopt(-1, DNS_SO_ERROR, &val), DNS_E_INVAL);
  EXPECT_EQ(dns_getsockopt(0, static_cast<dns_sopt>(9), &val), DNS_E_INVAL);
  EXPECT_EQ(dns_setsockopt(0, DNS_SO_ERROR, 1), DNS_E_INVAL);
  EXPECT_EQ(dns_shutdown(-1, DNS_SH_BOTH, &err), DNS_E_INVAL);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(dns_send(-1, "x", 1, nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_recv(-1, &val, 1, nullptr), DNS_E_INVAL);
}

struct HookLog {
  int calls = 0;
  void* seen_udata = nullptr;
  int result = 0;
};

int logging_hook(dns_ctx* ctx, dnsock_t sock, dns_proto proto, dns_sockaddr* sa, void* udata) {
  auto* log = static_cast<HookLog*>(udata);
  ++log->calls;
  log->seen_udata = udata;
  if (log->result != 0) return log->result;
  return dns_rndbind(ctx, sock, proto, sa, nullptr);
}

TEST(DnsSock, ContextBindHook) {
  HookLog log;
  dns_ctx* ctx = dns_new(nullptr);
  ASSERT_NE(ctx, nullptr);
  dns_reset(ctx);
  dns_set_bindfn(ctx, logging_hook, &log);
  dns_sockaddr local = inet("127.0.0.1", 0);
  const dnsock_t s = dns_mksock(ctx, DNS_PT_UDP, &local);
  ASSERT_GE(s, 0);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.seen_udata, &log);
  dns_closesock(s);
  // A failing hook fails the socket, which is closed again.
  log.result = DNS_E_PERM;
  const int before = dup(0);
  close(before);
  EXPECT_EQ(dns_mksock(ctx, DNS_PT_UDP, &local), DNS_E_PERM);
  const int after = dup(0);
  EXPECT_EQ(after, before);  // the descriptor was released
  close(after);
  dns_destroy(ctx);
}

TEST(DnsSock, TcpStreamAndBrokenConnection) {
  // A local listener.
  const int lsn = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsn, 0);
  dns_sockaddr addr = inet("127.0.0.1", 0);
  ASSERT_EQ(bind(lsn, &addr.sa, sizeof addr.sin), 0);
  socklen_t len = sizeof addr.sin;
  ASSERT_EQ(getsockname(lsn, &addr.sa, &len), 0);
  ASSERT_EQ(listen(lsn, 1), 0);

  dns_sockaddr local = inet("127.0.0.1", 0);
  const dnsock_t s = dns_mksock(nullptr, DNS_PT_TCP, &local);
  ASSERT_GE(s, 0);
  int err = 0;
  const int rc = dns_connect(s, &addr, &err);
  ASSERT_TRUE(rc == 0 || rc == DNS_E_AGAIN) << dns_strerror(rc);
  const int conn = accept(lsn, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  struct pollfd pw = {s, POLLOUT, 0};
  ASSERT_EQ(poll(&pw, 1, 30000), 1);
  int pending = -1;
  ASSERT_EQ(dns_getsockopt(s, DNS_SO_ERROR, &pending), 0);
  EXPECT_EQ(pending, 0);

  ASSERT_EQ(dns_send(s, "\x00\x02hi", 4, &err), 4);
  char buf[16];
  ASSERT_EQ(read(conn, buf, 4), 4);
  ASSERT_EQ(write(conn, "ok", 2), 2);
  ASSERT_TRUE(wait_readable(s));
  ASSERT_EQ(dns_recv(s, buf, sizeof buf, &err), 2);
  ASSERT_EQ(dns_shutdown(s, DNS_SH_OUT, &err), 0);
  close(conn);
  ASSERT_TRUE(wait_readable(s));
  EXPECT_EQ(dns_recv(s, buf, sizeof buf, &err), 0);  // end of stream
  // Writing to a connection closed for writing gives a code, never a
  // SIGPIPE that would end the process.
  EXPECT_EQ(dns_send(s, "xxxx", 4, &err), DNS_E_CONNBRK);
  EXPECT_EQ(err, EPIPE);
  dns_closesock(s);
  close(lsn);
}

}  // namespace
