/* A C host of the DKIM library, linked against the shared library only.
 *
 *   dkim_c_client sign KEYFILE SELECTOR DOMAIN   < message > signed message
 *   dkim_c_client verify RECORDFILE              < message
 *
 * sign writes the DKIM-Signature field made by dkim_sign_message (relaxed
 * header and body canonicalisation, rsa-sha256), a CR LF and the message;
 * verify prints the result of dkim_verify_message with the key record text
 * in RECORDFILE. Exit status 0 on success and on a valid signature, 1 for
 * any failure or verdict other than valid, 2 for a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dkim.h"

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

int main(int argc, char **argv) {
  DKIM_LIB *lib;
  int rc = 2;
  if (!((argc == 5 && strcmp(argv[1], "sign") == 0) || (argc == 3 && strcmp(argv[1], "verify") == 0))) {
    fprintf(stderr, "usage: dkim_c_client sign KEYFILE SELECTOR DOMAIN | verify RECORDFILE\n");
    return 2;
  }
  lib = dkim_lib_init();
  if (lib == NULL) return 1;
  rc = argc == 5 ? sign(lib, argv[2], argv[3], argv[4]) : verify(lib, argv[2]);
  dkim_lib_close(lib);
  return rc;
}
