/*
 * A plain C host of the lookup service that uses only its public header:
 * creates a context, reads a zones file, points it at one server, opens it
 * and resolves block-list questions with dudi_query, then closes and frees
 * everything.
 *
 *   dudi_query_client PORT ZONES_FILE
 *
 * PORT is a DNS server on 127.0.0.1 serving tests/data/dns/zone.conf; the
 * zones file lists bl.test for addresses and rhs.test, bl.test for
 * domains. Exit status 0 when every answer is as expected, 1 otherwise
 * (the reason on standard error).
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dns.h"
#include "dns_rr.h"
#include "dudi.h"

static int failures = 0;

static void fail(const char *what, const char *detail) {
  fprintf(stderr, "dudi_query_client: %s (%s)\n", what, detail);
  ++failures;
}

static void free_answers(DUDI_ANSWER *a, uint32_t n) {
  uint32_t i;
  for (i = 0; i < n; ++i) dudi_rr_free(&a[i].rr);
  dns_free(a);
}

/* The first address of an A answer as text, or "-" without one. */
static const char *first_a(const DUDI_ANSWER *a, char *text, size_t size) {
  const struct dns_rr_a4 *r = (const struct dns_rr_a4 *)a->rr;
  if (a->err_code != ERBLE_OK || r == NULL || r->dnsa4_nrr < 1) return "-";
  return inet_ntop(AF_INET, &r->dnsa4_addr[0], text, (socklen_t)size);
}

struct question {
  DUDI_TYPE type;
  const char *text; /* dotted address or domain */
  uint32_t count;   /* answers: one per zone */
  DUDI_ERR err[2];
  const char *addr[2]; /* first A of each zone, "-" for none */
  const char *txt;     /* joined text of the first answer, or null */
};

static void ask(DUDI d, const struct question *q) {
  unsigned char bytes[4];
  const void *query = q->text;
  uint32_t len = (uint32_t)strlen(q->text);
  DUDI_ANSWER *ans = NULL;
  uint32_t n = 0, i;
  char text[64];
  DUDI_ERR rc;
  if (q->type == ERBLT_BL_IP || q->type == ERBLT_BL_IP_TXT) {
    if (inet_pton(AF_INET, q->text, bytes) != 1) {
      fail("bad address", q->text);
      return;
    }
    query = bytes;
    len = 4;
  }
  rc = dudi_query(d, q->type, query, len, &ans, 0, &n, 5000, ERBLWT_FULL, 0);
  if (rc != ERBLE_OK) {
    fail("dudi_query", dudi_strerror(rc));
    return;
  }
  if (n != q->count) fail("answer count", q->text);
  for (i = 0; i < n && i < q->count; ++i) {
    if (ans[i].err_code != q->err[i]) fail("answer code", q->text);
    if (q->txt == NULL && strcmp(first_a(&ans[i], text, sizeof text), q->addr[i]) != 0) fail("address", q->text);
  }
  if (q->txt != NULL && n > 0 && ans[0].err_code == ERBLE_OK) {
    const struct dns_rr_txt *t = (const struct dns_rr_txt *)ans[0].rr;
    if (t == NULL || t->dnstxt_nrr != 1 || strcmp((const char *)t->dnstxt_txt[0].txt, q->txt) != 0)
      fail("text", q->text);
  }
  printf("%s: %u answer(s)\n", q->text, (unsigned)n);
  free_answers(ans, n);
}

int main(int argc, char **argv) {
  static const struct question questions[] = {
      {ERBLT_BL_IP, "127.0.0.2", 1, {ERBLE_OK, 0}, {"127.0.0.2", NULL}, NULL},
      {ERBLT_BL_IP, "127.0.0.9", 1, {ERBLE_NXDOM, 0}, {"-", NULL}, NULL},
      {ERBLT_BL_IP_TXT, "127.0.0.2", 1, {ERBLE_OK, 0}, {NULL, NULL}, "listed here"},
      {ERBLT_BL_DOM, "spam.example", 2, {ERBLE_OK, ERBLE_NXDOM}, {"127.0.0.3", "-"}, NULL},
      {ERBLT_BL_DOM, "clean.example", 2, {ERBLE_NXDOM, ERBLE_NXDOM}, {"-", "-"}, NULL},
  };
  DUDI d = NULL;
  size_t i;
  long port;
  if (argc != 3) {
    fprintf(stderr, "usage: dudi_query_client PORT ZONES_FILE\n");
    return 2;
  }
  port = strtol(argv[1], NULL, 10);
  if (dudi_init(&d, 32, 1 << 20, 0) != ERBLE_OK) {
    fail("dudi_init", "");
    return 1;
  }
  if (dudi_zonesmap_init_cfg(d, argv[2]) != ERBLE_OK) fail("zones file", argv[2]);
  if (dudi_set_dns_server(d, "127.0.0.1", (uint32_t)port, 1) != ERBLE_OK) fail("server", argv[1]);
  if (dudi_open(d) != ERBLE_OK) {
    fail("dudi_open", "");
  } else {
    for (i = 0; i < sizeof questions / sizeof questions[0]; ++i) ask(d, &questions[i]);
    if (dudi_close(d) != ERBLE_OK) fail("dudi_close", "");
  }
  if (dudi_free(d) != ERBLE_OK) fail("dudi_free", "");
  return failures == 0 ? 0 : 1;
}
