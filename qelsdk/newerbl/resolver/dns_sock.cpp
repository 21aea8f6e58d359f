// Non-blocking IPv4 sockets of the resolver: creation with close-on-exec and
// kernel receive time stamps, binding to random source ports, and send,
// receive, connect and shutdown wrappers that restart interrupted calls and
// report platform errors as dns_status codes. Each wrapper maps only the
// error numbers its call can meaningfully report; the rest are DNS_E_FAIL.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dns.h"
#include "dns_ctx_internal.h"
#include "dns_random_internal.h"
#include "dns_sock_internal.h"

namespace {

// Length passed to each address-taking call here, since the sockets are IPv4; it does not depend
// on how large dns_sockaddr is.
constexpr socklen_t kInetLen = sizeof(struct sockaddr_in);

// The raw error number is optional for callers: a null pointer means they want just the mapped
// code. The wrappers also call this before retrying on EINTR, so the stored number has meaning
// only when the wrapper itself reports an error.
void note_errno(int* out, int err) {
  if (out != nullptr) *out = err;
}

int map_socket_error(int err) {
  switch (err) {
    case EACCES: return DNS_E_PERM;
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT: return DNS_E_PROTONOSUP;
    case EAFNOSUPPORT: return DNS_E_AFNOSUP;
    case ENOMEM: return DNS_E_NOMEM;
    case ENOBUFS: return DNS_E_NOBUFS;
    // Running out of descriptors can pass, so it is reported as a temporary failure and not as a
    // broken request.
    case ENFILE:
    case EMFILE: return DNS_E_TEMPFAIL;
    default: return DNS_E_FAIL;
  }
}

int map_bind_error(int err) {
  switch (err) {
    case EACCES: return DNS_E_PERM;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EADDRNOTAVAIL: return DNS_E_INVAL;
    case EADDRINUSE: return DNS_E_BUSY;
    case EAFNOSUPPORT: return DNS_E_AFNOSUP;
    case ENOMEM: return DNS_E_NOMEM;
    default: return DNS_E_FAIL;
  }
}

// On a non-blocking socket EINPROGRESS is the normal start of a TCP connection, so it becomes
// DNS_E_AGAIN, meaning wait. EAGAIN must not share that code: there no connection was started, and
// it maps to DNS_E_BUSY.
int map_connect_error(int err) {
  switch (err) {
    case EAGAIN: return DNS_E_BUSY;
    case EINPROGRESS: return DNS_E_AGAIN;
    case EPERM:
    case EACCES: return DNS_E_PERM;
    case EBADF:
    case EFAULT:
    case ENOTSOCK:
    case EISCONN:
    case EALREADY: return DNS_E_INVAL;
    case EADDRINUSE: return DNS_E_BUSY;
    case EAFNOSUPPORT: return DNS_E_AFNOSUP;
    case ETIMEDOUT: return DNS_E_TEMPFAIL;
    case ENETUNREACH: return DNS_E_UNREACH;
    case ECONNREFUSED: return DNS_E_REFUSED;
    default: return DNS_E_FAIL;
  }
}

// For dns_send, which works on a connected socket: an unreachable network or host counts as a
// broken connection here, while map_sendto_error reports the same numbers as DNS_E_UNREACH because
// they concern one datagram's destination.
int map_send_error(int err) {
  switch (err) {
    case EAGAIN: return DNS_E_AGAIN;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case ESOCKTNOSUPPORT:
    case EDESTADDRREQ:
    case EOPNOTSUPP: return DNS_E_INVAL;
    case EAFNOSUPPORT: return DNS_E_AFNOSUP;
    case ENOMEM: return DNS_E_NOMEM;
    case ENOBUFS: return DNS_E_NOBUFS;
    case EPIPE:
    case ECONNABORTED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH: return DNS_E_CONNBRK;
    case ECONNREFUSED: return DNS_E_REFUSED;
    case ENOTCONN: return DNS_E_NOTCONN;
    default: return DNS_E_FAIL;
  }
}

int map_sendto_error(int err) {
  switch (err) {
    case EAGAIN: return DNS_E_AGAIN;
    case EPERM:
    case EACCES: return DNS_E_PERM;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case ESOCKTNOSUPPORT:
    case EDESTADDRREQ:
    case EISCONN: return DNS_E_INVAL;
    case ENOMEM: return DNS_E_NOMEM;
    case ENOBUFS: return DNS_E_NOBUFS;
    case EMSGSIZE: return DNS_E_2BIG;
    case ENETUNREACH:
    case EHOSTUNREACH: return DNS_E_UNREACH;
    default: return DNS_E_FAIL;
  }
}

// ETIMEDOUT here means an established connection died, hence DNS_E_CONNBRK; during connect the
// same number maps to DNS_E_TEMPFAIL.
int map_recv_error(int err) {
  switch (err) {
    case EAGAIN: return DNS_E_AGAIN;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case ESOCKTNOSUPPORT: return DNS_E_INVAL;
    case ENOMEM: return DNS_E_NOMEM;
    case ENOBUFS: return DNS_E_NOBUFS;
    case EPIPE:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT: return DNS_E_CONNBRK;
    case ENETUNREACH:
    case EHOSTUNREACH: return DNS_E_UNREACH;
    case ECONNREFUSED: return DNS_E_REFUSED;
    case ENOTCONN: return DNS_E_NOTCONN;
    default: return DNS_E_FAIL;
  }
}

int map_recvfrom_error(int err) {
  switch (err) {
    case EAGAIN: return DNS_E_AGAIN;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK: return DNS_E_INVAL;
    case ENOMEM: return DNS_E_NOMEM;
    case ENOBUFS: return DNS_E_NOBUFS;
    default: return DNS_E_FAIL;
  }
}

int map_shutdown_error(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK: return DNS_E_INVAL;
    case ENOBUFS: return DNS_E_NOBUFS;
    case ENOTCONN: return DNS_E_NOTCONN;
    default: return DNS_E_FAIL;
  }
}

int map_sockopt_error(int err) { return err == EBADF || err == ENOTSOCK ? DNS_E_INVAL : DNS_E_FAIL; }

// Tests for null first, so callers can hand in an unchecked pointer and treat null like a wrong
// family.
bool is_ipv4(const dns_sockaddr* sa) { return sa != nullptr && sa->sa.sa_family == AF_INET; }

// Binds and reads the bound address back into sa.
int bind_and_read_back(dnsock_t sock, dns_sockaddr* sa) {
  if (bind(sock, &sa->sa, kInetLen) != 0) return map_bind_error(errno);
  socklen_t len = kInetLen;
  // The address is read into a zeroed local and copied out after success, so a failed bind leaves
  // the caller's sa as it was. dns_rndbind relies on this when it tries again with the same
  // address.
  dns_sockaddr bound;
  std::memset(&bound, 0, sizeof bound);
  if (getsockname(sock, &bound.sa, &len) != 0) return errno == ENOBUFS ? DNS_E_NOBUFS : DNS_E_FAIL;
  *sa = bound;
  return 0;
}

// The socket-level option of a dns_sopt, or -1.
int platform_option(dns_sopt opt) {
  switch (opt) {
    case DNS_SO_TIMESTAMP: return SO_TIMESTAMP;
    case DNS_SO_REUSEADDR: return SO_REUSEADDR;
    case DNS_SO_ERROR: return SO_ERROR;
  }
  return -1;
}

}  // namespace

// Scales a 32-bit draw linearly onto the ports 1025 to 65535. A draw of 0 gives 1025, 2147483648
// gives 1025 + 32255 = 33280, and 4294967295 gives 1025 + 64510 = 65535. The product needs 64
// bits; in 32 bits it would wrap and spoil the spread.
extern "C" uint16_t dns_port_from_draw(uint32_t r) {
  return static_cast<uint16_t>(1025u + static_cast<uint64_t>(r) * 64510u / 4294967295u);
}

extern "C" int dns_rndbind(dns_ctx* /*ctx*/, dnsock_t sock, dns_proto /*proto*/, dns_sockaddr* sa,
                           void* /*udata*/) {
  if (sa == nullptr) return DNS_E_INVAL;
  if (!is_ipv4(sa)) return DNS_E_AFNOSUP;
  // A port the caller chose is bound as it is.
  if (sa->sin.sin_port != 0) return bind_and_read_back(sock, sa);
  // Any failure leads to a new draw, not just a port in use. An address that cannot be bound at
  // all therefore uses up the tries, and its error code comes from the last bind below.
  for (int i = 0; i < DNS_RNDBIND_TRIES; ++i) {
    uint32_t r;
    if (dns_csprng32(&r) != 0) break;
    sa->sin.sin_port = htons(dns_port_from_draw(r));
    if (bind_and_read_back(sock, sa) == 0) return 0;
  }
  // With no random numbers or no tries left, port 0 lets the kernel pick a free port; the
  // read-back then puts the real port into sa.
  sa->sin.sin_port = 0;
  return bind_and_read_back(sock, sa);
}

// Returns a descriptor the caller must close, or a negative dns_status code. On success with the
// default binder, sa holds the address and port actually bound.
extern "C" dnsock_t dns_mksock(dns_ctx* ctx, dns_proto proto, dns_sockaddr* sa) {
  if (!is_ipv4(sa)) return DNS_E_AFNOSUP;
  int type;
  int protocol;
  if (proto == DNS_PT_UDP) {
    type = SOCK_DGRAM;
    protocol = IPPROTO_UDP;
  } else if (proto == DNS_PT_TCP) {
    type = SOCK_STREAM;
    protocol = IPPROTO_TCP;
  } else {
    return DNS_E_INVAL;
  }
  // Non-blocking and close-on-exec from the start, so a host that forks in
  // another thread never inherits the descriptor.
  const int sock = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (sock < 0) return map_socket_error(errno);
  int rc = 0;
  // Switched on before the bind, because datagrams can arrive as soon as the socket has a port.
  // TCP sockets get no stamps.
  if (proto == DNS_PT_UDP) rc = dns_setsockopt(sock, DNS_SO_TIMESTAMP, 1);
  if (rc == 0) {
    // A bind function set in the context replaces dns_rndbind; a null ctx is allowed and selects
    // the default.
    dns_bind_fn* hook = ctx != nullptr && ctx->dnsc_ubdfn != nullptr ? ctx->dnsc_ubdfn : dns_rndbind;
    void* hook_data = ctx != nullptr ? ctx->dnsc_ubdctx : nullptr;
    rc = hook(ctx, sock, proto, sa, hook_data);
  }
  if (rc != 0) {
    // The descriptor is closed here whenever the hook fails, so a hook must leave it open.
    close(sock);
    // A positive hook result must not be passed on, as the caller would take it for a descriptor.
    return rc < 0 ? rc : DNS_E_FAIL;
  }
  return sock;
}

extern "C" void dns_closesock(dnsock_t sock) {
  // A failed dns_mksock result is negative, so handing it in here does nothing.
  if (sock >= 0) close(sock);
}

extern "C" dnssize_t dns_sendto(dnsock_t sock, dns_sockaddr sa, const void* pkt, size_t plen,
                                dns_timeval* stm, int* _errno) {
  for (;;) {
    dns_timeval t;
    // Taken before each attempt, so the reported time is not later than the actual send, and a
    // restarted call does not count the interrupted one. It reaches stm on success alone.
    dns_gettimeofday(&t);
    const ssize_t n = sendto(sock, pkt, plen, MSG_NOSIGNAL, &sa.sa, kInetLen);
    if (n >= 0) {
      if (stm != nullptr) *stm = t;
      return n;
    }
    const int err = errno;
    note_errno(_errno, err);
    if (err != EINTR) return map_sendto_error(err);
  }
}

extern "C" dnssize_t dns_recvfrom(dnsock_t sock, void* buf, size_t len, dns_sockaddr* sa,
                                  dns_timeval* rtm, int* _errno, dns_timeval now) {
  for (;;) {
    // The message header is rebuilt for each attempt because recvmsg overwrites its lengths and
    // flags.
    dns_sockaddr from;
    std::memset(&from, 0, sizeof from);
    struct iovec iov;
    iov.iov_base = buf;
    iov.iov_len = len;
    // Room for one time stamp in the control data.
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct timeval)) + 64];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0) {
      const int err = errno;
      note_errno(_errno, err);
      if (err == EINTR) continue;
      return map_recvfrom_error(err);
    }
    if (sa != nullptr) *sa = from;
    if (rtm != nullptr) {
      *rtm = now;
      // The kernel's stamp replaces now when present, so time the datagram spent queued in the
      // socket does not count as server delay.
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
          struct timeval tv;
          // Copied bytewise, since control data need not be aligned for a timeval.
          std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
          // Shifts Unix seconds to the time base of dns_timeval, subtracting in signed 64 bits
          // before narrowing to dns_time.
          rtm->tv_sec = static_cast<dns_time>(static_cast<int64_t>(tv.tv_sec) - DNS_TIME_EPOCH_OFFSET);
          rtm->tv_usec = static_cast<dns_usec>(tv.tv_usec);
          break;
        }
      }
    }
    // Checked last, so sa and rtm are already filled when a datagram larger than len gives
    // DNS_E_TRUNC; buf then holds its first len bytes.
    if ((msg.msg_flags & MSG_TRUNC) != 0) return DNS_E_TRUNC;
    return n;
  }
}

extern "C" dnssize_t dns_send(dnsock_t sock, const void* pkt, size_t plen, int* _errno) {
  for (;;) {
    // MSG_NOSIGNAL: a connection the server closed must give an error code,
    // not a SIGPIPE that ends the host process.
    const ssize_t n = send(sock, pkt, plen, MSG_NOSIGNAL);
    // May be less than plen on a stream socket; the caller has to send the rest.
    if (n >= 0) return n;
    const int err = errno;
    note_errno(_errno, err);
    if (err != EINTR) return map_send_error(err);
  }
}

extern "C" dnssize_t dns_recv(dnsock_t sock, void* buf, size_t len, int* _errno) {
  for (;;) {
    const ssize_t n = recv(sock, buf, len, 0);
    // Zero on a TCP socket means the server closed its side, and is passed on as a normal result.
    if (n >= 0) return n;
    const int err = errno;
    note_errno(_errno, err);
    if (err != EINTR) return map_recv_error(err);
  }
}

extern "C" int dns_connect(dnsock_t sock, const dns_sockaddr* sa, int* _errno) {
  if (!is_ipv4(sa)) return DNS_E_AFNOSUP;
  for (;;) {
    // A return of 0 means connected at once; DNS_E_AGAIN means the attempt goes on in the
    // background.
    if (connect(sock, &sa->sa, kInetLen) == 0) return 0;
    const int err = errno;
    note_errno(_errno, err);
    if (err != EINTR) return map_connect_error(err);
  }
}

extern "C" int dns_shutdown(dnsock_t sock, dns_sh how, int* _errno) {
  // The value goes to the platform unchanged, so the dns_sh numbers must equal SHUT_RD, SHUT_WR
  // and SHUT_RDWR.
  if (shutdown(sock, static_cast<int>(how)) == 0) return 0;
  const int err = errno;
  note_errno(_errno, err);
  return map_shutdown_error(err);
}

// Reading DNS_SO_ERROR also clears the socket's pending error, so a second read does not show it
// again. val is written on success alone.
extern "C" int dns_getsockopt(dnsock_t sock, dns_sopt sopt, int* val) {
  const int opt = platform_option(sopt);
  if (opt < 0 || val == nullptr) return DNS_E_INVAL;
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(sock, SOL_SOCKET, opt, &v, &len) != 0) return map_sockopt_error(errno);
  *val = v;
  return 0;
}

extern "C" int dns_setsockopt(dnsock_t sock, dns_sopt sopt, int val) {
  // SO_ERROR can be read but not set, so it is refused here together with unknown options;
  // platform_option below therefore cannot yield -1.
  if (sopt != DNS_SO_TIMESTAMP && sopt != DNS_SO_REUSEADDR) return DNS_E_INVAL;
  if (setsockopt(sock, SOL_SOCKET, platform_option(sopt), &val, sizeof val) != 0)
    return map_sockopt_error(errno);
  return 0;
}
