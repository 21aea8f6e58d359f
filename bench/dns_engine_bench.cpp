// The resolver engine against a local unbound (tests/tools/dns_peer.py on a
// free port, answering from its local data, so every answer is warm):
// queries per second of one context driven the way a host drives it, with
// 256 queries in flight; and answer-cache hits per second on the records
// the engine's replies put there. Aim: 50,000 queries per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns.h"
#include "dns_cache.h"
#include "dns_resolv.h"

namespace {

// unbound through the peer script; port 0 when it could not start.
struct Unbound {
  // Stays at -1 if nothing was forked; the destructor waits only for a positive value.
  pid_t pid = -1;
  // Write end of the pipe that is the child's standard input, held open for the life of the
  // object.
  int in = -1;
  int port = 0;
  Unbound() {
    // Pipe a carries the parent's side to the child's standard input; pipe b brings the child's
    // standard output back.
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      // With the copies on 0 and 1 in place, the originals must go. A child that kept a[1] would
      // hold its own input open and never see it end.
      for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
      const std::string script = ORLINDE_SOURCE_DIR "/tests/tools/dns_peer.py";
      const std::string data = ORLINDE_SOURCE_DIR "/tests/data/dns/zone.conf";
      execl("/usr/bin/python3", "python3", script.c_str(), "serve", data.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent, and the closing pipe tells the parent that no port will come.
      _exit(127);
    }
    close(a[0]);
    // The parent's copy of the write end has to be closed before the read loop, or a child that
    // dies without printing would leave read waiting for ever.
    close(b[1]);
    in = a[1];
    std::string line;
    char c;
    while (read(b[0], &c, 1) == 1 && c != '\n') line += c;
    close(b[0]);
    // The first line printed is the port: "5353" gives 5353. If the child ended early the line is
    // empty and atoi gives 0, the value the benchmarks test.
    port = std::atoi(line.c_str());
  }
  // Input is closed before the wait, so that a child reading until end of input can finish; in the
  // other order waitpid could block on it.
  ~Unbound() {
    if (in >= 0) close(in);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

Unbound& Server() {
  static Unbound u;
  return u;
}

// Despite its name this does not open the context. Callers run dns_open themselves, which leaves
// room to attach a cache first.
dns_ctx* OpenCtx(int port) {
  dns_ctx* ctx = dns_new(nullptr);
  dns_reset(ctx);
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin.sin_addr.s_addr = htonl(0x7F000001u);
  dns_add_serv_s(ctx, &sa);
  return ctx;
}

// data is an array of two longs owned by the submitter: c[0] counts finished queries, c[1] those
// among them with a non-zero status. It must outlive every query submitted with it.
void Count(dns_ctx* ctx, dns_qhdl*, void*, unsigned, void* data) {
  auto* c = static_cast<long*>(data);
  ++c[0];
  if (dns_get_status(ctx) != 0) ++c[1];
}

// One round of the host's loop: time-outs, then every ready socket.
void Round(dns_ctx* ctx, std::vector<pollfd>& pfd) {
  const dns_timeval wait = dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
  dns_ios ios[64];
  const int n = dns_sockio(ctx, ios, 64);
  pfd.clear();
  for (int i = 0; i < n && i < 64; ++i)
    pfd.push_back({ios[i].dnsio_sock, static_cast<short>(POLLIN | ((ios[i].dnsio_events & DNS_IO_OUT) ? POLLOUT : 0)), 0});
  // Converts the wait to milliseconds with a ceiling of 100: 25,000 us gives 25, while 1.5 s or an
  // infinite wait gives 100. The ceiling keeps the callers' bounded loops moving.
  int ms = dns_timecmp_w(wait, dns_tv_infinite) == 0 ? 100 : static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
  if (ms > 100) ms = 100;
  if (poll(pfd.data(), pfd.size(), ms) <= 0) return;
  for (const pollfd& p : pfd) {
    if (p.revents == 0) continue;
    dns_ios e{p.fd, ((p.revents & POLLIN) ? DNS_IO_IN : 0) | ((p.revents & POLLOUT) ? DNS_IO_OUT : 0)};
    dns_ioevent(ctx, &e, dns_tv_zero);
  }
}

// The 4 in the index arithmetic and in the cache-filling loop is the length of this list, so they
// change together.
const char* const kNames[] = {"a.test.", "five.test.", "ns1.test.", "ns2.test."};

void BM_QueriesPerSecond(benchmark::State& state) {
  Unbound& u = Server();
  if (u.port == 0) {
    state.SkipWithError("unbound or dnspython is not installed (see scripts/setup)");
    return;
  }
  dns_ctx* ctx = OpenCtx(u.port);
  if (dns_open(ctx) != 0) {
    state.SkipWithError("dns_open failed");
    dns_destroy(ctx);
    return;
  }
  const long inflight = state.range(0);
  long done[2] = {0, 0};
  long submitted = 0;
  std::vector<pollfd> pfd;
  unsigned k = 0;
  for (auto _ : state) {
    // Tops the window up to inflight. With 256, the first iteration submits 256; if three then
    // finish, the next submits three.
    while (submitted - done[0] < inflight) {
      if (dns_submit_p(ctx, kNames[k++ % 4], DNS_C_IN, DNS_T_A, 0, nullptr, Count, done) == nullptr) break;
      ++submitted;
    }
    const long before = done[0];
    while (done[0] == before) Round(ctx, pfd);
  }
  // Let the last ones finish before the context goes.
  for (int i = 0; i < 1000 && done[0] < submitted; ++i) Round(ctx, pfd);
  // One iteration waits for at least one completion but may see several, so finished queries are
  // counted, not iterations.
  state.SetItemsProcessed(done[0]);
  state.counters["failed"] = static_cast<double>(done[1]);
  dns_destroy(ctx);
}
BENCHMARK(BM_QueriesPerSecond)->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

void BM_CacheHitsPerSecond(benchmark::State& state) {
  Unbound& u = Server();
  if (u.port == 0) {
    state.SkipWithError("unbound or dnspython is not installed (see scripts/setup)");
    return;
  }
  dns_cache* cache = dns_cache_init(1 << 22);
  dns_ctx* ctx = OpenCtx(u.port);
  dns_set_cache(ctx, DNS_CU_ANS, dns_cache_cacher(cache));
  if (cache == nullptr || dns_open(ctx) != 0) {
    state.SkipWithError("setup failed");
    dns_destroy(ctx);
    dns_cache_destroy(cache);
    return;
  }
  // The engine's replies fill the cache.
  long done[2] = {0, 0};
  for (const char* n : kNames) dns_submit_p(ctx, n, DNS_C_IN, DNS_T_A, 0, nullptr, Count, done);
  std::vector<pollfd> pfd;
  for (int i = 0; i < 1000 && done[0] < 4; ++i) Round(ctx, pfd);
  dns_cdata* cd = dns_cdata_init(1024);
  dnsc_t dn[DNS_MAXDN];
  long hits = 0;
  unsigned k = 0;
  // Read once, after the replies were stored, so the loop does not time the clock and every
  // look-up is judged at the same moment.
  const dns_time now = dns_gettime(nullptr);
  for (auto _ : state) {
    // The conversion from text is inside the timed loop, so its cost is part of each hit.
    dns_ptodn(kNames[k++ % 4], 0, dn, sizeof dn, nullptr);
    dns_cdata_setdn(cd, dn);
    dns_cdata_setcls(cd, DNS_C_IN);
    dns_cdata_settyp(cd, DNS_T_A);
    if (dns_cacher_get(dns_cache_cacher(cache), cd, now) > 0) ++hits;
  }
  state.SetItemsProcessed(hits);
  state.counters["misses"] = static_cast<double>(state.iterations() - hits);
  dns_cdata_free(cd);
  // The context still refers to the cache's front, so it is destroyed first.
  dns_destroy(ctx);
  dns_cache_destroy(cache);
}
BENCHMARK(BM_CacheHitsPerSecond);

}  // namespace
