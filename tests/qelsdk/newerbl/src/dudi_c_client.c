/*
 * A plain C host of the lookup service's core: creates a context with
 * options and a zones file, points its resolver at one server, subscribes
 * question nodes, submits their keys through the glue and drives the
 * resolver with its own poll loop until every question is answered, checks
 * the answers, then frees everything.
 *
 *   dudi_c_client PORT ZONES_FILE
 *
 * PORT is a DNS server on 127.0.0.1 serving tests/data/dns/zone.conf.
 * Exit status 0 when every answer is as expected, 1 otherwise (the reason
 * on standard error).
 */
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dudi_internal.h"

/* Runs three lookups from start to finish on the host's side, counting failed checks here; the
   count decides the exit status. main subscribes the nodes and submits them under the table lock,
   then drive alternates resolver timeouts with socket events. Completions arrive in complete,
   which fills the answer slot and lowers the node's qh_count. all_answered watches that count to
   end the loop, and only then does main read the slots through first_a. */
static int failures = 0;

/* Reports and counts but does not stop; callers that cannot go on must return themselves. */
static void fail(const char *what) {
  fprintf(stderr, "dudi_c_client: %s\n", what);
  ++failures;
}

/* Completion of one zone question: the slot takes a copy of the result. */
static void complete(dns_ctx *dctx, dns_qhdl *qh, void *result, unsigned size, void *data) {
  dudi_cb_arg *arg = (dudi_cb_arg *)data;
  DUDI_QUERY_NODE node = arg->node;
  DUDI ctx = node->ctx;
  int status = dns_get_status(dctx);
  DUDI_TYPE type;
  (void)qh;
  (void)size;
  /* A cancelled query leaves the slot and qh_count untouched, so its node never counts as answered
     through this path. */
  if (status == DNS_E_CANCEL) return;
  dudi_table_lock(ctx);
  arg->qh = NULL;
  --node->qh_count;
  /* The node's key begins with its four-byte type; memcpy reads it whatever the key's alignment. */
  memcpy(&type, dudi_node_key(ctx, node), 4);
  arg->answer.type = type;
  arg->answer.err_code = dudi_convert_status(status);
  /* n_zone is a position in the zone list of this type. The slot keeps the zone number found
     there, which first_a later turns into a name. */
  arg->answer.zone = dudi_zonesmap_list(&ctx->zonesmap, type)->zone_numbs[arg->n_zone];
  if (result != NULL && arg->answer.err_code == ERBLE_OK) {
    DUDI_RR r = result;
    DUDI_ERR rc = dudi_rr_dup(type, &r, &arg->answer.rr);
    /* A failed copy replaces the success code, which keeps first_a from reading a record that was
       not made. */
    if (rc != ERBLE_OK) arg->answer.err_code = rc;
    arg->answer.actual_size = rc == ERBLE_OK ? dudi_rr_get_size(&arg->answer.rr) : 0;
  }
  /* With two zones pending, the first completion leaves qh_count at 1 and the state
     ERBLQS_PRESOLVED; the second brings it to 0 and ERBLQS_RESOLVED. */
  dudi_table_change_state(ctx, node, node->qh_count == 0 ? ERBLQS_RESOLVED : ERBLQS_PRESOLVED);
  dudi_table_unlock(ctx);
}

/* The first address of an A answer as text, or the error. */
static void first_a(DUDI d, const dudi_cb_arg *a, char *out, size_t outsz) {
  const char *zone = dudi_zonesmap_zone(d, a->answer.zone);
  if (a->answer.err_code != ERBLE_OK) {
    snprintf(out, outsz, "%s error %d", zone ? zone : "?", (int)a->answer.err_code);
  } else {
    /* The record may be read as an address list only because the error case was handled above. An
       empty list prints "none". */
    const dns_rr_a4 *r = (const dns_rr_a4 *)a->answer.rr;
    char ip[INET_ADDRSTRLEN] = "none";
    if (r->dnsa4_nrr > 0) inet_ntop(AF_INET, &r->dnsa4_addr[0], ip, sizeof ip);
    snprintf(out, outsz, "%s %s", zone ? zone : "?", ip);
  }
}

static int all_answered(DUDI_QUERY_NODE *nodes, int n) {
  int i;
  for (i = 0; i < n; ++i)
    if (nodes[i]->qh_count != 0) return 0;
  return 1;
}

/* The host's loop: timeouts, the sockets the resolver lists, poll. */
static int drive(DUDI d, DUDI_QUERY_NODE *nodes, int n) {
  int round;
  /* The round limit ends the program with a failure if answers stop coming. */
  for (round = 0; round < 1000 && !all_answered(nodes, n); ++round) {
    dns_timeval wait = dns_timeouts(d->udns_ctx, dns_tv_infinite, dns_tv_zero);
    dns_ios ios[16];
    struct pollfd pfd[16];
    int k, nios, ms;
    /* This test must come before the next one: once everything is answered, an infinite wait would
       otherwise be returned as a failure. */
    if (all_answered(nodes, n)) break;
    if (dns_timecmp_w(wait, dns_tv_infinite) == 0) return 0;
    nios = dns_sockio(d->udns_ctx, ios, 16);
    /* Cutting the count to 16 keeps both loops below inside their arrays. */
    if (nios > 16) nios = 16;
    for (k = 0; k < nios; ++k) {
      pfd[k].fd = ios[k].dnsio_sock;
      pfd[k].events = (short)(((ios[k].dnsio_events & DNS_IO_IN) ? POLLIN : 0) |
                              ((ios[k].dnsio_events & DNS_IO_OUT) ? POLLOUT : 0));
      pfd[k].revents = 0;
    }
    /* The division drops part of a millisecond, and adding 1 keeps poll from waking just before
       the deadline: 1500 microseconds give 0 + 1 + 1 = 2 ms. Waits of six seconds or more become
       5000. */
    ms = wait.tv_sec > 5 ? 5000 : (int)(wait.tv_sec * 1000 + wait.tv_usec / 1000 + 1);
    /* On a timeout the next round starts with dns_timeouts, which deals with whatever is due. */
    if (poll(pfd, (nfds_t)nios, ms) <= 0) continue;
    for (k = 0; k < nios; ++k) {
      dns_ios e;
      if (pfd[k].revents == 0) continue;
      e.dnsio_sock = pfd[k].fd;
      e.dnsio_events = ((pfd[k].revents & POLLIN) ? DNS_IO_IN : 0) | ((pfd[k].revents & POLLOUT) ? DNS_IO_OUT : 0) |
                       ((pfd[k].revents & POLLERR) ? DNS_IO_ERR : 0) | ((pfd[k].revents & POLLHUP) ? DNS_IO_HUP : 0);
      dns_ioevent(d->udns_ctx, &e, dns_tv_zero);
    }
  }
  /* Checked afresh because the loop can also end by running out of rounds. */
  return all_answered(nodes, n);
}

int main(int argc, char **argv) {
  DUDI d = NULL;
  dns_sockaddr sa;
  unsigned char dn[DNS_MAXDN];
  const unsigned char listed[4] = {127, 0, 0, 2};
  DUDI_QUERY_NODE nodes[3];
  char got[300];
  int i;
  if (argc != 3) {
    fprintf(stderr, "usage: dudi_c_client PORT ZONES_FILE\n");
    return 2;
  }
  if (dudi_init(&d, 8, 1 << 20, 0) != ERBLE_OK) {
    fail("context");
    return 1;
  }
  if (dudi_set_opt(d, ERBLOPT_TIMEOUT_MSEC, 3000) != ERBLE_OK || dudi_set_opt(d, ERBLOPT_NTRIES, 3) != ERBLE_OK ||
      dudi_set_opt(d, ERBLOPT_MIN_TTL, 5) != ERBLE_OK || dudi_set_opt(d, ERBLOPT_NXDOM_TTL, 60) != ERBLE_OK)
    fail("options");
  if (dudi_zonesmap_init_cfg(d, argv[2]) != ERBLE_OK) fail("zones file");
  memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons((unsigned short)atoi(argv[1]));
  sa.sin.sin_addr.s_addr = htonl(0x7F000001u);
  /* The call with NULL must return 0 and the next one 1, so the resolver is left with just the
     server given on the command line. This is done before the transport is opened. */
  if (dns_add_serv_s(d->udns_ctx, NULL) != 0 || dns_add_serv_s(d->udns_ctx, &sa) != 1) fail("server");
  if (dudi_open_transport(d) != ERBLE_OK) fail("transport");

  /* The conversion is tested first, so dudi_table_add is not reached with an unfilled name. The dn
     buffer is reused for all three subscriptions. */
  if (dudi_dns_ptodn("a.test", 0, dn, sizeof dn) <= 0 ||
      dudi_table_add(d, ERBLT_DNS_A, dn, NULL, 0, NULL, 0, &nodes[0]) != ERBLE_OK)
    fail("subscribe a.test");
  if (dudi_dns_a4todn(listed, dn, sizeof dn) == 0 ||
      dudi_table_add(d, ERBLT_BL_IP, dn, NULL, 0, NULL, 0, &nodes[1]) != ERBLE_OK)
    fail("subscribe 127.0.0.2");
  if (dudi_dns_ptodn("spam.example", 0, dn, sizeof dn) <= 0 ||
      dudi_table_add(d, ERBLT_BL_DOM, dn, NULL, 0, NULL, 0, &nodes[2]) != ERBLE_OK)
    fail("subscribe spam.example");
  /* Without a full setup some entries of nodes may be unset, so nothing is submitted. */
  if (failures) return 1;

  /* complete takes this same lock, so submission and the change to ERBLQS_SUBMITTED are one step
     as far as lock holders can see. */
  dudi_table_lock(d);
  for (i = 0; i < 3; ++i) {
    if (dudi_submit_query(d, nodes[i], complete) != ERBLE_OK) fail("submit");
    dudi_table_change_state(d, nodes[i], ERBLQS_SUBMITTED);
  }
  dudi_table_unlock(d);
  if (!drive(d, nodes, 3)) fail("not every question was answered");

  first_a(d, nodes[0]->cb_args, got, sizeof got);
  if (strcmp(got, "GLOBAL LOOKUP 192.0.2.1") != 0) fail(got);
  first_a(d, nodes[1]->cb_args, got, sizeof got);
  if (strcmp(got, "bl.test 127.0.0.2") != 0) fail(got);
  first_a(d, nodes[2]->cb_args, got, sizeof got);
  if (strcmp(got, "rhs.test 127.0.0.3") != 0) fail(got);
  /* This domain is asked in two zones, with one slot each, linked through next. The link is
     checked before it is followed, and an error in one zone must leave the other's answer intact. */
  if (nodes[2]->args_count != 2 || nodes[2]->cb_args->next == NULL) {
    fail("spam.example: two zones");
  } else {
    first_a(d, nodes[2]->cb_args->next, got, sizeof got);
    if (strcmp(got, "bl.test error 9") != 0) fail(got);
  }

  dudi_table_lock(d);
  for (i = 0; i < 3; ++i) {
    /* Each node is released twice, and the dudi_nactive check below expects none alive after that. */
    dudi_table_unsubscribe_node(d, nodes[i]);
    dudi_table_unsubscribe_node(d, nodes[i]);
  }
  dudi_table_unlock(d);
  if (dudi_nactive(d) != 0) fail("nodes still live");
  /* The transport is closed while the context still exists, then the context is freed. */
  dudi_close_transport(d);
  if (dudi_free(d) != ERBLE_OK) fail("free");
  return failures ? 1 : 0;
}
