/* A stand-in pattern-scanner library with the twelve entry points the
 * engine binds, for the loader and pattern-pass tests. It knows three token
 * types: 18523 ("BODY:zzz-library-only") is reported whenever the scanned
 * text holds "magic", 19000 (no pattern) whenever it holds "orphan", and
 * 21600 has a pattern text without a colon. Each scan writes the two bytes
 * after the given length, as the real library does. */
#include <stdlib.h>
#include <string.h>

struct fake_entry {
  int type;
  int count;
  const char* value;
  struct fake_entry* next;
};

struct fake_scanner {
  char* buffer;
  int length;
  struct fake_entry entries[2];
  struct fake_entry* first;
};

static int fake_context;
static int open_scanners;

void* psdk_init(int pool, int table) {
  (void)table;
  return pool >= 0 ? &fake_context : NULL;
}

int psdk_supported_regexes(void* out) {
  if (out != NULL) *(void**)out = NULL;
  return 0;
}

const char* psdk_regex_for_token(int type) {
  switch (type) {
    case 18523: return "BODY:zzz-library-only";
    case 21600: return "FROM without colon";
    default: return NULL;
  }
}

int psdk_close(void* context) { return context == &fake_context && open_scanners == 0 ? 0 : 7; }

void* psdk_start_process_message(void* context, char* buffer, int length) {
  struct fake_scanner* s;
  if (context != &fake_context || buffer == NULL || length < 0) return NULL;
  s = calloc(1, sizeof *s);
  if (s == NULL) return NULL;
  buffer[length] = 0;
  buffer[length + 1] = 0;
  s->buffer = buffer;
  s->length = length;
  ++open_scanners;
  return s;
}

int psdk_scan_message(void* scanner) {
  struct fake_scanner* s = scanner;
  struct fake_entry** tail = &s->first;
  if (strstr(s->buffer, "magic") != NULL) {
    s->entries[0].type = 18523;
    s->entries[0].count = 1;
    s->entries[0].value = "magic";
    *tail = &s->entries[0];
    tail = &s->entries[0].next;
  }
  if (strstr(s->buffer, "orphan") != NULL) {
    s->entries[1].type = 19000;
    s->entries[1].count = 2;
    s->entries[1].value = "orphan";
    *tail = &s->entries[1];
  }
  return strstr(s->buffer, "scanfail") != NULL ? 3 : 0;
}

int psdk_end_process_message(void* scanner) {
  free(scanner);
  --open_scanners;
  return 0;
}

void* psdk_table_first(void* scanner, void* iterator) {
  (void)iterator;
  return ((struct fake_scanner*)scanner)->first;
}

void* psdk_table_next(void* entry) { return ((struct fake_entry*)entry)->next; }
int psdk_token_type(void* entry) { return ((struct fake_entry*)entry)->type; }
int psdk_token_counter(void* entry) { return ((struct fake_entry*)entry)->count; }
const char* psdk_token_value(void* entry) { return ((struct fake_entry*)entry)->value; }
