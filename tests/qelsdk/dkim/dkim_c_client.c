/* A C host of the DKIM library, linked against the shared library only.
 *
 *   dkim_c_client sign KEYFILE SELECTOR DOMAIN   < message > signed message
 *   dkim_c_client verify RECORDFILE              < message
 *   dkim_c_client verify-dns SERVER PORT         < message
 *
 * sign writes the DKIM-Signature field made by dkim_sign_message (relaxed
 * header and body canonicalisation, rsa-sha256), a CR LF and the message;
 * verify prints the result of dkim_verify_message with the key record text
 * in RECORDFILE. verify-dns takes the key from the DNS server SERVER:PORT
 * twice: as a host does it (the key's name from dkim_get_domain_selector
 * for the message's first field, a DKIM-Signature field; its TXT record
 * from a lookup context of the program's own, turned into key text with
 * dkim_txt_to_key; dkim_verify_message), and through a library context with
 * a lookup context of its own and its asynchronous service
 * (dkim_begin_chunk_verify, dkim_end_chunk_verify); it prints both
 * verdicts on one line. Exit status 0 on success and on a valid signature,
 * 1 for any failure or verdict other than valid, 2 for a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dkim.h"
#include "dns_rr.h"

/* Reads a whole stream into a NUL-terminated buffer; NULL on failure. */
static char *read_all(FILE *f, size_t *len) {
  size_t cap = 65536, n = 0, got;
  char *buf = malloc(cap + 1);
  if (buf == NULL) return NULL;
  while ((got = fread(buf + n, 1, cap - n, f)) > 0) {
    n += got;
    if (n == cap) {
      char *grown = realloc(buf, cap * 2 + 1);
      if (grown == NULL) {
        free(buf);
        return NULL;
      }
      buf = grown;
      cap *= 2;
    }
  }
  buf[n] = '\0';
  *len = n;
  return buf;
}

static char *read_file(const char *path) {
  size_t len = 0;
  char *text;
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  text = read_all(f, &len);
  fclose(f);
  /* A record file may end with a line break that is not part of it. */
  while (text != NULL && len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
  return text;
}

static int sign(DKIM_LIB *lib, const char *keyfile, const char *selector, const char *domain) {
  size_t len = 0;
  char *msg = read_all(stdin, &len), *key = read_file(keyfile), *field = NULL;
  int size = 16, rc = 1;
  DKIM_ERR st;
  if (msg == NULL || key == NULL) goto out;
  /* First learn the size, then sign into a buffer of that size. */
  field = malloc(17);
  if (field == NULL) goto out;
  st = dkim_sign_message(lib, msg, (unsigned int)len, key, selector, domain, DKIM_CANON_RELAXED,
                         DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1, field, &size);
  if (st != DKIM_SMALL_BUFFER) {
    fprintf(stderr, "sign: %s\n", dkim_getresultstr(st, NULL) ? dkim_getresultstr(st, NULL) : "?");
    goto out;
  }
  free(field);
  field = malloc((size_t)size);
  if (field == NULL) goto out;
  st = dkim_sign_message(lib, msg, (unsigned int)len, key, selector, domain, DKIM_CANON_RELAXED,
                         DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1, field, &size);
  if (st != DKIM_OK) {
    fprintf(stderr, "sign: %s\n", dkim_getresultstr(st, NULL) ? dkim_getresultstr(st, NULL) : "?");
    goto out;
  }
  fputs(field, stdout);
  fputs("\r\n", stdout);
  fwrite(msg, 1, len, stdout);
  rc = 0;
out:
  free(msg);
  free(key);
  free(field);
  return rc;
}

static int verify(DKIM_LIB *lib, const char *recordfile) {
  size_t len = 0;
  char *msg = read_all(stdin, &len), *record = read_file(recordfile);
  int rc = 1;
  if (msg != NULL && record != NULL) {
    const DKIM_ERR st = dkim_verify_message(lib, msg, (unsigned int)len, record);
    printf("%d\n", st);
    rc = st == DKIM_OK ? 0 : 1;
  }
  free(msg);
  free(record);
  return rc;
}

/* The key record text of `name` from the server, through a lookup context
 * of the program's own; NULL when there is none. */
static char *fetch_key(const char *server, unsigned int port, const char *name) {
  DUDI dudi = NULL;
  DUDI_QUERY_NODE node = NULL;
  DUDI_ANSWER_ITERATOR it = NULL;
  const DUDI_ANSWER *ans;
  struct timeval when;
  char *text = NULL;
  if (dudi_init(&dudi, 16, 0, 0) != ERBLE_OK || dudi_zonesmap_init(dudi) != ERBLE_OK ||
      dudi_set_dns_server(dudi, server, port, 1) != ERBLE_OK || dudi_open(dudi) != ERBLE_OK)
    goto out;
  if (dudi_subscribe_node_p(dudi, ERBLT_DNS_ETXT, name, 0, NULL, &node) != ERBLE_OK) goto out;
  if (dudi_wait_node(dudi, node, ERBLWT_FULL, dudi_get_deadline(5000, &when)) != ERBLE_OK) goto out;
  it = dudi_alloc_answer_iterator();
  if (it == NULL || dudi_set_answer_iterator(dudi, node, it) != ERBLE_OK) goto out;
  ans = dudi_get_answer(dudi, it);
  if (ans != NULL && ans->err_code == ERBLE_OK && ans->rr != NULL) {
    const dns_rr_txt *rr = (const dns_rr_txt *)ans->rr;
    const unsigned char *rdata[8];
    unsigned int lens[8], count = 0, size = 4096;
    int i;
    for (i = 0; i < rr->dnstxt_nrr && count < 8; ++i, ++count) {
      rdata[count] = rr->dnstxt_txt[i].txt;
      lens[count] = (unsigned int)rr->dnstxt_txt[i].len;
    }
    text = malloc(size);
    if (text != NULL && dkim_txt_to_key(rdata, lens, count, (unsigned char *)text, &size) != DKIM_CBSTAT_CONTINUE) {
      free(text);
      text = NULL;
    }
  }
out:
  if (it != NULL) dudi_free_answer_iterator(it);
  if (node != NULL) dudi_unsubscribe_node(dudi, node);
  if (dudi != NULL) {
    dudi_close(dudi);
    dudi_free(dudi);
  }
  return text;
}

/* The message's first header field, unfolded lines kept; its length. */
static unsigned int first_field(const char *msg, size_t len) {
  size_t end = 0;
  while (end + 1 < len) {
    if (msg[end] == '\r' && msg[end + 1] == '\n' && !(end + 2 < len && (msg[end + 2] == ' ' || msg[end + 2] == '\t')))
      break;
    ++end;
  }
  return (unsigned int)end;
}

static int verify_dns(const char *server, unsigned int port) {
  size_t len = 0;
  char *msg = read_all(stdin, &len), *record = NULL;
  char name[1100];
  int size = (int)sizeof name, rc = 1;
  DKIM_ERR host = DKIM_INTERNAL, async = DKIM_INTERNAL, err = DKIM_OK;
  DKIM_LIB *lib = dkim_lib_init_internal_resolver(4, server, port, 5000, 64, 1 << 16, 60, 0, NULL);
  DKIM_ASYNC_VRF *vrf;
  if (msg == NULL || lib == NULL) goto out;
  if (dkim_get_domain_selector(lib, msg, first_field(msg, len), name, &size) == DKIM_OK &&
      (record = fetch_key(server, port, name)) != NULL)
    host = dkim_verify_message(lib, msg, (unsigned int)len, record);
  vrf = dkim_begin_chunk_verify(lib, msg, (unsigned int)len, &err);
  if (vrf != NULL) {
    DKIM_ERR verdict = DKIM_INTERNAL, st;
    while ((st = dkim_end_chunk_verify(vrf, &verdict, NULL)) == DKIM_NOT_READY) {
    }
    async = verdict;
  }
  printf("%d %d\n", host, async);
  rc = host == DKIM_OK && async == DKIM_OK ? 0 : 1;
out:
  if (lib != NULL) dkim_lib_close(lib);
  free(msg);
  free(record);
  return rc;
}

int main(int argc, char **argv) {
  DKIM_LIB *lib;
  int rc = 2;
  if (argc == 4 && strcmp(argv[1], "verify-dns") == 0) return verify_dns(argv[2], (unsigned int)atoi(argv[3]));
  if (!((argc == 5 && strcmp(argv[1], "sign") == 0) || (argc == 3 && strcmp(argv[1], "verify") == 0))) {
    fprintf(stderr, "usage: dkim_c_client sign KEYFILE SELECTOR DOMAIN | verify RECORDFILE | verify-dns SERVER PORT\n");
    return 2;
  }
  lib = dkim_lib_init();
  if (lib == NULL) return 1;
  rc = argc == 5 ? sign(lib, argv[2], argv[3], argv[4]) : verify(lib, argv[2]);
  dkim_lib_close(lib);
  return rc;
}
