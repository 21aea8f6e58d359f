/* A host written in C over the engine loader alone: it links veskarac_dl.o,
 * threads and the dynamic loader, and reaches the engine only through the
 * engine library in the configuration directory.
 *
 *   veskarac_dl_host CONFDIR FILE...
 *
 * Scores each message file and prints "File: <path>\tScore: <n>" (or
 * "\tResult: <code>" when scoring fails), after a line "Version: <text>"
 * and, once the main rule file is loaded, "Rules: <its version>". Exits 2
 * when the engine handle cannot be made or initialised, 1 when a file
 * cannot be read or scored.
 */
#include <stdio.h>
#include <stdlib.h>

#include "orlinde.h"

static char* read_file(const char* path, long* length) {
  FILE* f = fopen(path, "rb");
  char* text = NULL;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (*length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    text = malloc((size_t)*length + 1);
    if (text != NULL && fread(text, 1, (size_t)*length, f) != (size_t)*length) {
      free(text);
      text = NULL;
    }
  }
  fclose(f);
  return text;
}

int main(int argc, char** argv) {
  VeskaraHandle* engine;
  char version[32];
  char rules[ORLINDE_RULE_VERSION_SIZE];
  unsigned size = sizeof version;
  int status = 0;
  int i;
  if (argc < 2) {
    fprintf(stderr, "usage: %s CONFDIR FILE...\n", argv[0]);
    return 2;
  }
  engine = Veskara_constructor(argv[1]);
  if (engine == NULL) {
    printf("No engine\n");
    return 2;
  }
  if (Veskara_initialize(engine) != 0) {
    printf("Not initialised\n");
    Veskara_destructor(engine);
    return 2;
  }
  if (Veskara_getVersion(engine, version, &size) == 0) printf("Version: %s\n", version);
  if (Veskara_getRuleVersion(engine, 1, rules) == 0) printf("Rules: %s\n", rules);
  for (i = 2; i < argc; ++i) {
    long length = 0;
    unsigned score = 0;
    int rc;
    char* text = read_file(argv[i], &length);
    VeskaraMsgHandle* msg;
    if (text == NULL) {
      printf("File: %s\tunreadable\n", argv[i]);
      status = 1;
      continue;
    }
    msg = VeskaraMsg_constructor(engine);
    rc = msg != NULL ? VeskaraMsg_computeScore(msg, text, (unsigned)length, &score) : -1;
    if (rc == 0) {
      printf("File: %s\tScore: %u\n", argv[i], score);
    } else {
      printf("File: %s\tResult: %d\n", argv[i], rc);
      status = 1;
    }
    if (msg != NULL) VeskaraMsg_destructor(msg);
    free(text);
  }
  Veskara_destructor(engine);
  return status;
}
