/* A plain C host of the resolver, linked against the shared library only.
 *
 *   dns_c_client UNBOUND_PORT SCRIPT_PORT SILENT_PORT
 *   dns_c_client iter TREE_PORT
 *
 * UNBOUND_PORT serves tests/data/dns/zone.conf, SCRIPT_PORT is
 * tests/tools/dns_script_peer.py, SILENT_PORT never answers. The program
 * resolves through the silent server and unbound with the search list
 * (dns_resolve_p), then drives a second context itself (dns_timeouts,
 * dns_sockio, poll, dns_ioevent) through a truncated reply, an EDNS0
 * refusal, a shared query and a cancellation, and answers a repeated
 * question from an answer cache. It prints one line per check
 * and exits 0 when all pass.
 *
 * In the second form TREE_PORT is the nsd tree of tests/data/dns/iter
 * (root server 127.0.0.1): the typed calls resolve iteratively from it. */
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dns.h"
#include "dns_resolv.h"
#include "dns_rr.h"

/* Raised by check and turned into the exit status at the end of main and iterative. */
static int failures = 0;

/* A failure is printed and counted but doesn't stop the program, so one run reports the result of
   every check it reaches. */
static void check(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

static dns_sockaddr loopback(int port) {
  dns_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons((unsigned short)port);
  sa.sin.sin_addr.s_addr = htonl(0x7F000001u);
  return sa;
}

/* The first A record's address as a host-order number, or 0. */
static int first_a(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                   const dnsc_t *end, void **result, int flags) {
  dns_parse p;
  dns_rr rr;
  unsigned long *out;
  (void)ctx;
  (void)qh;
  (void)qdn;
  (void)flags;
  /* The low four bits of the header's fourth byte are the DNS response code. It is tested before
     parsing so that a missing name is reported as such and not as a lack of data. */
  if ((pkt[3] & 0x0F) == DNS_R_NXDOMAIN) return DNS_E_NXDOMAIN;
  if (dns_initparse(&p, pkt, end, cur) != 0) return DNS_E_PROTOCOL;
  /* Only IN A records come out of dns_nextrr, so aliases ahead of the address are passed over. */
  dns_parse_filter(&p, NULL, DNS_C_IN, DNS_T_A);
  /* The length is checked because exactly four bytes are read below. */
  if (dns_nextrr(&p, &rr) <= 0 || rr.dnsrr_dsz != 4) return DNS_E_NODATA;
  /* The result is a heap block that its receiver must free: on_done for submitted queries, main
     for dns_resolve_p. */
  out = (unsigned long *)malloc(sizeof *out);
  if (out == NULL) return DNS_E_NOMEM;
  *out = ((unsigned long)rr.dnsrr_dptr[0] << 24) | ((unsigned long)rr.dnsrr_dptr[1] << 16) |
         ((unsigned long)rr.dnsrr_dptr[2] << 8) | rr.dnsrr_dptr[3];
  *result = out;
  /* A positive size marks success, as opposed to the DNS_E_ codes returned above. */
  return (int)sizeof *out;
}

/* What on_done saw for one query. The call count shows both a callback that never came and one
   that came twice. */
struct outcome {
  int calls;
  int status;
  unsigned long addr;
};

static void on_done(dns_ctx *ctx, dns_qhdl *qh, void *result, unsigned size, void *data) {
  struct outcome *o = (struct outcome *)data;
  (void)qh;
  (void)size;
  ++o->calls;
  /* The status belongs to the context and not to the query, so it is copied while this query's
     callback is running. */
  o->status = dns_get_status(ctx);
  /* A failed or cancelled query brings no result, and addr then keeps its initial 0. */
  if (result != NULL) {
    o->addr = *(unsigned long *)result;
    free(result);
  }
}

/* The host's loop until no query is queued (bounded). */
static void drive(dns_ctx *ctx) {
  int round;
  /* The bound turns a query that never finishes into failed checks instead of a hang. */
  for (round = 0; round < 1000; ++round) {
    dns_ios ios[32];
    struct pollfd pfd[32];
    int n, i, ms;
    /* Asked anew each round, because handling replies and time-outs changes how long the loop may
       sleep. */
    dns_timeval wait = dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
    /* An infinite wait means that nothing is queued, which is the normal way out of the loop. */
    if (dns_timecmp_w(wait, dns_tv_infinite) == 0) return;
    n = dns_sockio(ctx, ios, 32);
    /* dns_sockio may report more sockets than the array holds, so the count is cut to the entries
       that were filled in. */
    if (n > 32) n = 32;
    for (i = 0; i < n; ++i) {
      pfd[i].fd = ios[i].dnsio_sock;
      pfd[i].events = (short)(((ios[i].dnsio_events & DNS_IO_IN) ? POLLIN : 0) |
                              ((ios[i].dnsio_events & DNS_IO_OUT) ? POLLOUT : 0));
      pfd[i].revents = 0;
    }
    /* Dividing drops the part below a millisecond, so one is added: a wait of 500 us becomes 1 ms
       instead of 0, which would make the loop spin until the time came. */
    ms = (int)(wait.tv_sec * 1000 + wait.tv_usec / 1000) + 1;
    /* A long wait is cut to 2 s, after which the loop simply asks again. */
    if (ms > 2000) ms = 2000;
    /* After a time-out or an interrupted poll there is no socket to serve; the next round's
       dns_timeouts deals with what has expired. */
    if (poll(pfd, (nfds_t)n, ms) <= 0) continue;
    for (i = 0; i < n; ++i) {
      dns_ios e;
      if (pfd[i].revents == 0) continue;
      e.dnsio_sock = pfd[i].fd;
      e.dnsio_events = ((pfd[i].revents & POLLIN) ? DNS_IO_IN : 0) | ((pfd[i].revents & POLLOUT) ? DNS_IO_OUT : 0);
      dns_ioevent(ctx, &e, dns_tv_zero);
    }
  }
}

/* Iterative resolution from the local root with the typed calls. */
static int iterative(int port) {
  dns_ctx *ctx = dns_new(NULL);
  unsigned uport = (unsigned)port;
  const dns_rr_a4 *a4;
  const dns_rr_mx *mx;
  const dns_rr_txt *txt;
  dns_reset(ctx);
  /* The root and the port are set after dns_reset and before dns_open, so that the context opens
     with them. The port applies because the test tree doesn't listen on 53. */
  dns_add_root(ctx, "127.0.0.1");
  dns_set_opt(ctx, DNS_OPT_PORT, &uport, sizeof uport);
  check(dns_open(ctx) == 0, "open for iterative resolution");
  /* The final dot marks a complete name, to which no search domain is added. */
  a4 = dns_resolve_a4(ctx, "www.sub.test.", (int)DNS_RCRS);
  check(a4 != NULL && a4->dnsa4_nrr == 2 && ntohl(a4->dnsa4_addr[0].s_addr) == 0xC0000202ul,
        "two addresses of www.sub.test from the root");
  a4 = dns_resolve_a4(ctx, "www.gl.test.", (int)DNS_RCRS);
  check(a4 != NULL && a4->dnsa4_nrr == 1 && ntohl(a4->dnsa4_addr[0].s_addr) == 0xC0000204ul,
        "www.gl.test through its glueless name server");
  a4 = dns_resolve_a4(ctx, "chain1.test.", (int)DNS_RCRS);
  check(a4 != NULL && a4->dnsa4_nrr == 1 && ntohl(a4->dnsa4_addr[0].s_addr) == 0xC0000209ul,
        "chain1.test through five aliases across zones");
  mx = dns_resolve_mx(ctx, "mx.test.", (int)DNS_RCRS);
  check(mx != NULL && mx->dnsmx_nrr == 1 && mx->dnsmx_mx[0].priority == 10, "MX of mx.test");
  txt = dns_resolve_txt(ctx, "txt.test.", DNS_C_IN, (int)DNS_RCRS);
  /* The length is compared before the bytes, so memcmp doesn't read past a shorter text;
     "iterativeanswer" has 15 characters. */
  check(txt != NULL && txt->dnstxt_nrr == 1 && txt->dnstxt_txt[0].len == 15 &&
            memcmp(txt->dnstxt_txt[0].txt, "iterativeanswer", 15) == 0,
        "the TXT record of txt.test, its two strings joined");
  /* The status is read right after the failing call, since the next resolution replaces it. */
  check(dns_resolve_a4(ctx, "loop1.test.", (int)DNS_RCRS) == NULL && dns_get_status(ctx) == DNS_E_CNLOOP,
        "alias loop across zones");
  check(dns_resolve_a4(ctx, "www.dead.test.", (int)DNS_RCRS) == NULL && dns_get_status(ctx) == DNS_E_TEMPFAIL,
        "only a lame server");
  /* Failed resolutions must not leave queries behind either. */
  check(dns_active(ctx) == 0, "nothing left");
  dns_destroy(ctx);
  return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  dns_ctx *ctx;
  dns_sockaddr sa;
  /* 100000 us, a tenth of a second, which keeps the wait for the silent server short. */
  dns_timeval tmo = {0, 100000};
  unsigned shsize = 16;
  unsigned long *addr;
  /* The status starts at 1, which is neither success (0) nor a code expected below, so a callback
     that never ran can't look like a good result. */
  struct outcome tc = {0, 1, 0}, formerr = {0, 1, 0}, shared1 = {0, 1, 0}, shared2 = {0, 1, 0},
                 cancelled = {0, 1, 0};
  dns_qhdl *qh;
  if (argc == 3 && strcmp(argv[1], "iter") == 0) return iterative(atoi(argv[2]));
  if (argc != 4) {
    fprintf(stderr, "usage: dns_c_client UNBOUND_PORT SCRIPT_PORT SILENT_PORT | iter TREE_PORT\n");
    /* Wrong usage exits with 2, which sets it apart from 1 for failed checks. */
    return 2;
  }

  /* Synchronous resolution: the silent server first, the search list. */
  ctx = dns_new(NULL);
  dns_reset(ctx);
  sa = loopback(atoi(argv[3]));
  dns_add_serv_s(ctx, &sa);
  sa = loopback(atoi(argv[1]));
  dns_add_serv_s(ctx, &sa);
  /* The silent server keeps its request open while the next one is asked. */
  dns_set_opt(ctx, DNS_OPT_RTRTIME, &tmo, sizeof tmo);
  /* The bare name "a" below becomes a.test through this entry. */
  dns_add_srch(ctx, "test");
  check(dns_open(ctx) == 0, "open");
  addr = (unsigned long *)dns_resolve_p(ctx, "a", DNS_C_IN, DNS_T_A, 0, first_a);
  check(addr != NULL && *addr == 0xC0000201ul, "a through the search list after a silent server");
  free(addr);
  /* The status is the code that first_a returned for the reply. No result block exists on this
     path, so there is nothing to free. */
  check(dns_resolve_p(ctx, "nx.test.", DNS_C_IN, DNS_T_A, 0, first_a) == NULL &&
            dns_get_status(ctx) == DNS_E_NXDOMAIN,
        "nx.test is NXDOMAIN");
  {
    /* Typed calls; their results live in the context's result buffer. */
    struct in_addr ip;
    const dns_rr_a4 *a4 = dns_resolve_a4(ctx, "five.test.", 0);
    const dns_rr_mx *mx;
    const dns_rr_txt *txt;
    const dns_rr_ptr *ptr;
    check(a4 != NULL && a4->dnsa4_nrr == 5, "five addresses of five.test");
    mx = dns_resolve_mx(ctx, "test.", 0);
    check(mx != NULL && mx->dnsmx_nrr == 2, "two MX of test");
    txt = dns_resolve_txt(ctx, "txt.test.", DNS_C_IN, 0);
    check(txt != NULL && txt->dnstxt_nrr == 2, "two TXT of txt.test");
    /* The address is given in network order; the call builds the reverse name from it. */
    ip.s_addr = htonl(0xC0000201ul);
    ptr = dns_resolve_a4ptr(ctx, &ip);
    check(ptr != NULL && ptr->dnsptr_nrr == 1 && strcmp(ptr->dnsptr_ptr[0], "a.test") == 0, "PTR of 192.0.2.1");
    {
      /* The service and protocol are passed without underscores; the name asked for is
         _sip._udp.test. */
      const dns_rr_srv *srv = dns_resolve_srv(ctx, "test.", "sip", "udp", 0);
      const dns_rr_a4 *bl;
      check(srv != NULL && srv->dnssrv_nrr == 2, "two SRV of _sip._udp.test");
      ip.s_addr = htonl(0x7F000002ul);
      bl = dns_resolve_a4dnsbl(ctx, &ip, "bl.test");
      check(bl != NULL && bl->dnsa4_nrr == 1 && bl->dnsa4_addr[0].s_addr == htonl(0x7F000002ul),
            "127.0.0.2 listed under bl.test");
    }
  }
  dns_destroy(ctx);

  /* Answers from an answer cache: the second resolution asks nobody. */
  {
    dns_cache *cache = dns_cache_init(1 << 20);
    const dns_rr_a4 *a4;
    int first_n;
    ctx = dns_new(NULL);
    dns_reset(ctx);
    sa = loopback(atoi(argv[1]));
    dns_add_serv_s(ctx, &sa);
    /* If the cache couldn't be created, the context runs without one and the check below reports
       it. */
    dns_set_cache(ctx, DNS_CU_ANS, cache != NULL ? dns_cache_cacher(cache) : NULL);
    dns_open(ctx);
    a4 = dns_resolve_a4(ctx, "five.test.", 0);
    /* The count is copied because the second call may overwrite the result that a4 points to. */
    first_n = a4 != NULL ? a4->dnsa4_nrr : -1;
    /* Flags of 0 show that the first answer didn't come from the cache. */
    check(cache != NULL && first_n == 5 && dns_get_sflags(ctx) == 0, "five.test from the server");
    a4 = dns_resolve_a4(ctx, "five.test.", 0);
    /* The UDP count covers the context's whole life, so a value of 1 after two resolutions proves
       that the second one sent nothing. */
    check(a4 != NULL && a4->dnsa4_nrr == first_n && (dns_get_sflags(ctx) & DNS_SF_CACHED) != 0 &&
              dns_nsent_proto(ctx, DNS_PT_UDP) == 1,
          "five.test again from the cache");
    /* The context goes first because it still refers to the cache through its cacher. */
    dns_destroy(ctx);
    if (cache != NULL) dns_cache_destroy(cache);
  }

  /* Over TCP after truncated UDP replies. */
  ctx = dns_new(NULL);
  dns_reset(ctx);
  sa = loopback(atoi(argv[2]));
  dns_add_serv_s(ctx, &sa);
  dns_add_iface(ctx, "127.0.0.1", 2, 1);
  check(dns_open(ctx) == 0, "open with a TCP socket");
  {
    const dns_rr_a4 *a4 = dns_resolve_a4(ctx, "tconly.example.", 0);
    /* 0xC0000214 is 192.0.2.20. */
    check(a4 != NULL && a4->dnsa4_nrr == 1 && ntohl(a4->dnsa4_addr[0].s_addr) == 0xC0000214ul, "A over TCP");
  }
  dns_destroy(ctx);

  /* A host-driven context on the scripted server. */
  ctx = dns_new(NULL);
  dns_reset(ctx);
  sa = loopback(atoi(argv[2]));
  dns_add_serv_s(ctx, &sa);
  dns_set_opt(ctx, DNS_OPT_SHSIZE, &shsize, sizeof shsize);
  check(dns_open(ctx) == 0, "open the second context");
  /* Submitting only queues a query. Its outcome is written later from on_done, so the structure
     must outlive the drive call below. */
  dns_submit_p(ctx, "tc.example.", DNS_C_IN, DNS_T_A, 0, first_a, on_done, &tc);
  dns_submit_p(ctx, "formerr.example.", DNS_C_IN, DNS_T_A, (int)DNS_FORCEDNS0, first_a, on_done, &formerr);
  dns_submit_p(ctx, "count.c.example.", DNS_C_IN, DNS_T_A, 0, first_a, on_done, &shared1);
  /* Same name, class, type and flags as the query before, which is what lets the two share a
     request while each keeps its own callback and data. */
  dns_submit_p(ctx, "count.c.example.", DNS_C_IN, DNS_T_A, 0, first_a, on_done, &shared2);
  qh = dns_submit_p(ctx, "silent.example.", DNS_C_IN, DNS_T_A, 0, first_a, on_done, &cancelled);
  /* Gives the context one turn before the cancellation, as drive does at the start of each round. */
  dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
  check(qh != NULL && dns_cancel(ctx, qh) == 0, "cancel");
  /* Returns once the remaining four queries have finished or the round limit is reached; the
     checks below then read their outcomes. */
  drive(ctx);
  check(tc.calls == 1 && tc.status == 0 && tc.addr == 0xC0000207ul, "truncated reply asked again with EDNS0");
  check(formerr.calls == 1 && formerr.status == 0 && formerr.addr == 0xC0000208ul, "EDNS0 refusal falls back");
  /* Both callbacks must have run exactly once with the same address, 10.0.0.1. */
  check(shared1.calls == 1 && shared2.calls == 1 && shared1.addr == 0x0A000001ul && shared2.addr == 0x0A000001ul,
        "equal queries share one request");
  /* Cancelling still runs the callback, with DNS_E_CANCEL as its status, so a host can release
     what it attached to the query there. */
  check(cancelled.calls == 1 && cancelled.status == DNS_E_CANCEL, "cancelled query called once");
  /* Counts requests as well as queries, so a request left behind by the cancelled query would show
     up here. */
  check(dns_active(ctx) == 0 && dns_nrequest(ctx) == 0, "nothing left");
  dns_destroy(ctx);
  return failures == 0 ? 0 : 1;
}
