/* A mail-server host in C: the life cycle of an engine handle through the
 * installed public interface. Exits 0 when every step answers as expected;
 * prints the first failing step otherwise.
 * Usage: host <configuration directory> */
#include <orlinde/orlinde.h>

#include <stdio.h>
#include <string.h>

/* One engine handle goes through options, initialization, scoring, reload and destruction, in that
   order, with four message handles created from it and released before the reload. CHECK returns 1
   from main at the first miss, so each step can rely on the ones before it. Its do-while form
   makes it a single statement, which lets it stand as the unbraced body of a loop. */
#define CHECK(cond, what)                      \
  do {                                         \
    if (!(cond)) {                             \
      fprintf(stderr, "FAILED: %s\n", what);   \
      return 1;                                \
    }                                          \
  } while (0)

int main(int argc, char** argv) {
  char buf[64];
  unsigned len;
  unsigned score = 12345;
  int i;
  VeskaraHandle* h;
  VeskaraMsgHandle* msgs[4];
  static const char message[] = "From: a@example.org\r\nSubject: hi\r\n\r\nbody\r\n";

  if (argc != 2) return 2;
  h = Veskara_constructor(argv[1]);
  CHECK(h != NULL, "constructor");
  CHECK(Veskara_setOption(h, "spam_threshold", "60") == ORLINDE_RC_OK, "setOption");
  CHECK(Veskara_setOption(h, "no_such_option", "1") == ORLINDE_RC_INVALID_OPTION_KEY,
        "unknown option");
  /* The length goes in as the buffer's capacity and may come back changed, so it is set again
     before each call. */
  len = sizeof buf;
  /* The upper-case key must find the value stored under the lower-case one. */
  CHECK(Veskara_getOption(h, "SPAM_THRESHOLD", buf, &len) == ORLINDE_RC_OK, "getOption");
  CHECK(strcmp(buf, "60") == 0, "getOption value");
  /* "60" needs three bytes with its terminator, so a capacity of 2 is refused and the needed size,
     3, comes back in len. */
  len = 2;
  CHECK(Veskara_getOption(h, "spam_threshold", buf, &len) == ORLINDE_RC_BUFFER_TOO_SMALL &&
            len == 3,
        "getOption small buffer");
  CHECK(Veskara_initialize(h) == ORLINDE_RC_OK, "initialize");
  len = sizeof buf;
  CHECK(Veskara_getVersion(h, buf, &len) == ORLINDE_RC_OK && strcmp(buf, "8.0.2") == 0,
        "getVersion");
  for (i = 0; i < 4; ++i) {
    msgs[i] = VeskaraMsg_constructor(h);
    CHECK(msgs[i] != NULL, "message constructor");
    CHECK(VeskaraMsg_setSmtpIPaddr(msgs[i], "192.0.2.1") == ORLINDE_RC_OK, "setSmtpIPaddr");
  }
  /* This configuration has no rules, which scoring reports as its own code even though
     initialization succeeded. */
  CHECK(VeskaraMsg_computeScore(msgs[0], message, (unsigned)strlen(message), &score) ==
            ORLINDE_RC_NO_RULES,
        "computeScore without rules");
  for (i = 0; i < 4; ++i) CHECK(VeskaraMsg_destructor(msgs[i]) == ORLINDE_RC_OK, "message destructor");
  CHECK(Veskara_reloadEngineUpdate(h) == ORLINDE_RC_OK, "reloadEngineUpdate");
  len = sizeof buf;
  CHECK(Veskara_getOption(h, "spam_threshold", buf, &len) == ORLINDE_RC_OK &&
            strcmp(buf, "60") == 0,
        "option replayed after reload");
  CHECK(Veskara_destructor(h) == ORLINDE_RC_OK, "destructor");
  CHECK(Veskara_destructor(NULL) == ORLINDE_RC_INVALID_ARGUMENT, "null destructor");
  puts("host ok");
  return 0;
}
