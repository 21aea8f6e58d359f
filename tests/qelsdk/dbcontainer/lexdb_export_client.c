/*
 * A plain C host of the database export: writes the database DIR/NAME.{cdb,
 * phi,ips} as source text into OUT, then builds DIR2/NAME from that text.
 * Links liborlinde only.
 *
 * Usage: lexdb_export_client DIR NAME OUT DIR2
 * Status 0 when both steps succeed; 1 with "export failed" or "build
 * failed" otherwise.
 */
#include <stdio.h>

#include "lexemes.h"

int main(int argc, char **argv) {
  int rc;
  if (argc != 5) {
    fprintf(stderr, "usage: %s DIR NAME OUT DIR2\n", argv[0]);
    return 2;
  }
  rc = lexemes_export_file(argv[1], argv[2], LEX_ALL, argv[3]);
  if (rc != LEX_OK) {
    printf("export failed (%d)\n", rc);
    return 1;
  }
  if (lexemes_create_database(argv[3], argv[4], argv[2], NULL, 0, 0) != 0) {
    printf("build failed\n");
    return 1;
  }
  return 0;
}
