/*
 * A plain C host of the database library: opens the trio DIR/NAME.{cdb,phi,
 * ips} through the container interface and prints, one line each, the
 * answers for the tokens given after the name ("ip:" before a token makes it
 * an IP-address feature), then a line for the whole-phrase look-up of all
 * the plain tokens joined by blanks. Links liborlinde only.
 *
 * With "--build SRC" first, the trio is built from the source text SRC with
 * lexemes_create_database before it is opened ("build failed" and status 1
 * when that fails).
 *
 * Usage: lexdb_c_client [--build SRC] DIR NAME TOKEN...
 * Output per token: "<token> <result> <trust hex> <unique id>" followed by
 * one "  phrase <result> <trust hex> <id> <words>" line per completed phrase.
 */
#include <stdio.h>
#include <string.h>

#include "lexemes.h"

static void print_trust(const QELSDK_MSG_TRUST_CLASS *t) {
  printf("%02x%02x%02x%02x", t->trust, t->classId, t->probability, t->reserved);
}

int main(int argc, char **argv) {
  t_lex_container *c;
  t_lex_context *x;
  char text[4096];
  size_t used = 0;
  int i;
  if (argc >= 3 && strcmp(argv[1], "--build") == 0) {
    const char *src = argv[2];
    argv += 2;
    argc -= 2;
    if (argc >= 3 && lexemes_create_database(src, argv[1], argv[2], NULL, 0, 0) != 0) {
      printf("build failed\n");
      return 1;
    }
  }
  if (argc < 3) {
    fprintf(stderr, "usage: %s DIR NAME TOKEN...\n", argv[0]);
    return 2;
  }
  c = lexemes_init_by_name(argv[1], 1024, argv[2]);
  if (c == NULL) {
    printf("open failed\n");
    return 1;
  }
  x = lexemes_init_search(c);
  if (x == NULL) {
    lexemes_deinit(c);
    return 1;
  }
  text[0] = '\0';
  for (i = 3; i < argc; ++i) {
    QELSDK_MSG_TRUST_CLASS t;
    int id = 0, wc = 0, r;
    const char *tok = argv[i];
    int feature = 20;
    if (strncmp(tok, "ip:", 3) == 0) {
      tok += 3;
      feature = 5;
    } else if (used + strlen(tok) + 2 < sizeof text) {
      used += (size_t)sprintf(text + used, "%s%s", used ? " " : "", tok);
    }
    r = lexemes_check_first_ext(x, feature, tok, (int)strlen(tok), &t, &id, &wc);
    printf("%s %d ", tok, r);
    print_trust(&t);
    printf(" %d\n", id);
    while (r > 0) {
      int cc = 0, lc = 0;
      const uint32_t *chr = NULL, *lex = NULL;
      r = lexemes_check_next_with_coherency(x, &t, &id, &wc, &cc, &chr, &lc, &lex);
      if (r <= 0) break;
      printf("  phrase %d ", r);
      print_trust(&t);
      printf(" %d %d\n", id, wc);
    }
  }
  {
    QELSDK_MSG_TRUST_CLASS t;
    const int r = lexemes_check_phrase(x, text, (int)strlen(text), &t);
    printf("phrase \"%s\" %d ", text, r);
    print_trust(&t);
    printf("\n");
  }
  lexemes_deinit_search(x);
  lexemes_deinit(c);
  return 0;
}
