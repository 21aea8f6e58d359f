/* Rule parser and loader: turns the rule scanner's tokens into macros,
 * transformations (an expression and its steps) and hoster records of a
 * pseudo-domain handle. Serves the loader of a rule file and the
 * incremental interface, which adds one downloaded transformation at a
 * time.
 *
 * A parse error stops the scan at the token that caused it; what the
 * unfinished line built (steps, expression, pending hoster or macro) is
 * freed when the state is cleared, so a refused line stores nothing.
 * Transformations and hosters of earlier lines stay in the handle. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "psdomain_internal.h"

namespace {

// PCRE options of a transformation's expression: caseless, dot-all and
// extra (an unknown escape is an error).
constexpr int kExprOptions = PCRE_CASELESS | PCRE_DOTALL | PCRE_EXTRA;
// PCRE_CASELESS is 0x01, PCRE_DOTALL 0x04 and PCRE_EXTRA 0x40, together 0x45; a build against a
// pcre.h with other values stops here.
static_assert(kExprOptions == 0x45, "expression options");

// Bytes of a rule file read per scanner chunk.
constexpr size_t kFileChunk = 1024;

// Hash and equality look at the name alone, so a lookup can pass a record in which nothing else is
// set, as find_macro does.
unsigned macro_hash(void *v) { return psdom_name_hash(static_cast<macro *>(v)->name); }
int macro_eq(void *a, void *b) {
  return strcmp(static_cast<macro *>(a)->name, static_cast<macro *>(b)->name) == 0;
}

/* A decimal number of the scanner (digits only); false when it exceeds
 * `max`. */
bool read_decimal(const char *text, int len, unsigned long long max, unsigned long long *out) {
  unsigned long long v = 0;
  // An empty text is refused rather than read as 0.
  if (len <= 0) return false;
  for (int i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    // Testing after each digit keeps v near `max`, so the 64-bit value cannot wrap however long
    // the text is. With a maximum of 4294967295, "4294967296" stands at 429496729 after nine
    // digits and is refused at the tenth.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

/* Appends `len` bytes to a growing text; false when no memory or the text
 * would pass PSDOM_TEXT_MAX. */
bool append_text(char **text, int *text_len, const char *add, int len) {
  // The limit is subtracted from, not added to, so the test itself cannot overflow. A text of
  // exactly PSDOM_TEXT_MAX bytes is still accepted, as the terminator is not counted.
  if (len < 0 || *text_len > PSDOM_TEXT_MAX - len) return false;
  // The first piece arrives with a null *text, for which realloc works like malloc. If it fails,
  // *text still holds the old block, which clear_psdom_init frees later.
  char *grown = static_cast<char *>(realloc(*text, static_cast<size_t>(*text_len + len + 1)));
  if (grown == nullptr) return false;
  memcpy(grown + *text_len, add, static_cast<size_t>(len));
  *text_len += len;
  // The text is terminated after every piece because pcre_compile takes the expression as a C
  // string without a length.
  grown[*text_len] = '\0';
  *text = grown;
  return true;
}

// Returns null both for an unknown name and when there is no macro table, which is the case in the
// incremental interface. The callers treat null as a parse error, so a downloaded transformation
// cannot use macros.
const macro *find_macro(psdom_init *s, const char *name) {
  if (s->macro_table == nullptr) return nullptr;
  macro probe;
  probe.name = const_cast<char *>(name);
  return static_cast<const macro *>(qelsdk_hashtable_search(s->macro_table, &probe));
}

transform *new_step(unsigned char action, int argc) {
  // Zeroed memory gives unfilled argument slots type 0, which is none of the ARG_ kinds, so a
  // half-filled step holds no stray text pointer.
  transform *t = static_cast<transform *>(calloc(1, sizeof(transform)));
  if (t == nullptr) return nullptr;
  t->action = action;
  t->argc = argc;
  if (argc > 0) {
    t->args = static_cast<trans_arg *>(calloc(static_cast<size_t>(argc), sizeof(trans_arg)));
    if (t->args == nullptr) {
      free(t);
      return nullptr;
    }
  }
  return t;
}

/* Starts the pending step; an error when one is pending already. */
bool start_step(psdom_init *s, unsigned char action, int argc) {
  // A pending step ends only at THEOPERATIONEND, so an instruction that starts inside another one
  // is refused here.
  if (s->current != nullptr) return false;
  s->current = new_step(action, argc);
  s->argn = 0;
  return s->current != nullptr;
}

/* The next argument slot of the pending step, grown to the action's
 * maximum when needed; null when there is none. */
trans_arg *next_slot(psdom_init *s) {
  transform *t = s->current;
  if (t == nullptr) return nullptr;
  // argc starts as the number of arguments the action requires and grows only when one more
  // arrives. TA_IF_EXISTS starts with 3; the fourth argument finds argn 3 and a maximum of 4, so
  // the array grows to 4, and a fifth gets null.
  if (s->argn >= t->argc) {
    const int max = executer_max_args(t);
    if (s->argn >= max) return nullptr;
    trans_arg *grown =
        static_cast<trans_arg *>(realloc(t->args, static_cast<size_t>(max) * sizeof(trans_arg)));
    // On failure the step keeps its old array and argc, so it can still be freed as usual.
    if (grown == nullptr) return nullptr;
    memset(grown + t->argc, 0, static_cast<size_t>(max - t->argc) * sizeof(trans_arg));
    t->args = grown;
    t->argc = max;
  }
  // argn counts the slots handed out; THEOPERATIONEND compares it with argc.
  return &t->args[s->argn++];
}

bool set_text_arg(trans_arg *a, const char *text, int len) {
  char *copy = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
  if (copy == nullptr) return false;
  memcpy(copy, text, static_cast<size_t>(len));
  copy[len] = '\0';
  // The slot becomes ARG_STR only once it owns a copy; after a failed malloc it keeps type 0 and
  // there is no text to free.
  a->type = ARG_STR;
  a->v.ptr = copy;
  return true;
}

/* A finished append step with one argument, added to the list. */
bool add_append_step(psdom_init *s, const char *text, int len, bool match) {
  // Literal text and match references outside an instruction become complete steps at once,
  // without passing through s->current.
  transform *t = new_step(TA_APPEND, 1);
  if (t == nullptr) return false;
  if (match) {
    unsigned long long n = 0;
    if (!read_decimal(text, len, INT_MAX, &n)) {
      // The step is not in the list yet, so clearing the state would not reach it and it has to be
      // freed here.
      executer_action_clear(t);
      return false;
    }
    t->args[0].type = ARG_MN;
    t->args[0].v.value = static_cast<int>(n);
  } else if (!set_text_arg(&t->args[0], text, len)) {
    executer_action_clear(t);
    return false;
  }
  executer_append_step(&s->trans_list, t);
  return true;
}

/* Frees the steps of the list under construction and empties it. */
void drop_steps(psdom_init *s) { executer_clear_list(&s->trans_list, 0); }

/* The finished transformation into the handle. */
bool finish_transformation(psdom_init *s) {
  // Refuses a program with an instruction still open, without steps, or without an expression. The
  // move below also relies on this: with an empty list, the copied head pointers would lead back
  // to the old sentinel.
  if (s->current != nullptr || s->trans_list.length == 0 || s->trans_regexp == nullptr) return false;
  const char *message = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(s->trans_regexp, kExprOptions, &message, &offset, nullptr);
  if (re == nullptr) {
    // psdomain_callback keeps a code that is already set, so the incremental caller gets
    // PSDOM_REGEXP instead of the general PSDOM_PARSE.
    s->err_code = PSDOM_REGEXP;
    return false;
  }
  pcre_extra *extra = static_cast<pcre_extra *>(pcre_malloc(sizeof(pcre_extra)));
  trans_list *tl = static_cast<trans_list *>(malloc(sizeof(trans_list)));
  if (extra == nullptr || tl == nullptr) {
    if (extra != nullptr) pcre_free(extra);
    free(tl);
    pcre_free(re);
    return false;
  }
  memset(extra, 0, sizeof *extra);
  const long limit = s->handle->match_limit;
  // PCRE reads only the fields named in the flags. The two limits bound the backtracking and
  // recursion depth of a match, so a costly expression ends with an error instead of running on.
  extra->flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra->match_limit = static_cast<unsigned long>(limit);
  extra->match_limit_recursion = static_cast<unsigned long>(limit);
  executer_init_list(tl, s->trans_list.number);
  // Move the steps: the sentinel of the new list takes over the chain.
  tl->head.pNext = s->trans_list.head.pNext;
  tl->head.pPrev = s->trans_list.head.pPrev;
  // The first and last steps still point at the sentinel inside the parser state, so both are
  // redirected to the one in `tl`, which outlives that state.
  tl->head.pNext->pPrev = &tl->head;
  tl->head.pPrev->pNext = &tl->head;
  tl->length = s->trans_list.length;
  tl->re = re;
  tl->extra = extra;
  // The old list must be emptied, or clear_psdom_init would free steps that now belong to `tl`.
  s->trans_list.head.pNext = s->trans_list.head.pPrev = &s->trans_list.head;
  s->trans_list.length = 0;
  if (!qelsdk_hashtable_insert(s->handle->tf, tl)) {
    // `tl` already owns the steps, the expression and the limits, so this one call releases them
    // all.
    executer_clear_list(tl, 1);
    return false;
  }
  // The source text is no longer needed once compiled, and append_text would otherwise add the
  // next expression to it.
  free(s->trans_regexp);
  s->trans_regexp = nullptr;
  s->trans_regexp_len = 0;
  return true;
}

/* THEHOSTERTN: links the pending hoster to its transformation. */
bool finish_hoster(psdom_init *s, const char *text, int len) {
  hoster *h = s->hoster_ctx;
  // The record leaves the state at once; from here each path either frees it or hands it to the
  // table, and clearing the state cannot free it twice.
  s->hoster_ctx = nullptr;
  if (h == nullptr) return false;
  unsigned long long id = 0;
  // The transformation is looked up immediately, so it must be defined before the hosters that use
  // it. Several hosters may share one, as the record does not own it.
  trans_list *tl = read_decimal(text, len, UINT32_MAX, &id)
                       ? psdom_find_list(s->handle, static_cast<htype_t>(id))
                       : nullptr;
  // This comes before the test for an empty name, so an unknown number is an error even for an
  // address that did not read.
  if (tl == nullptr) {
    free(h);
    return false;
  }
  // An address that did not read leaves an empty name: nothing is stored.
  if (h->hoster_name[0] == '\0') {
    free(h);
    return true;
  }
  h->lst = tl;
  if (!qelsdk_hashtable_insert(s->handle->hosters, h)) {
    free(h);
    return false;
  }
  return true;
}

bool set_pending_hoster(psdom_init *s, const char *name, size_t len) {
  // A hoster whose transformation number never came is dropped when the next one starts.
  free(s->hoster_ctx);
  s->hoster_ctx = psdom_new_hoster(name, len);
  return s->hoster_ctx != nullptr;
}

bool store_macro(psdom_init *s) {
  if (s->macro_table == nullptr) return false;
  const size_t name_len = static_cast<size_t>(s->macro.name_len);
  const size_t value_len = static_cast<size_t>(s->macro.value_len);
  // Record, name and value share one block, so a single free releases them. Name "ab" and value
  // "xyz" need 3 + 4 = 7 bytes behind the record.
  macro *m = static_cast<macro *>(malloc(sizeof(macro) + name_len + 1 + value_len + 1));
  if (m == nullptr) return false;
  m->name = reinterpret_cast<char *>(m + 1);
  memcpy(m->name, s->macro.name, name_len + 1);
  m->name_len = s->macro.name_len;
  m->value = m->name + name_len + 1;
  // A macro defined without any text has a null value; it is stored as an empty text.
  if (value_len > 0) memcpy(m->value, s->macro.value, value_len);
  m->value[value_len] = '\0';
  m->value_len = s->macro.value_len;
  if (!qelsdk_hashtable_insert(s->macro_table, m)) {
    free(m);
    return false;
  }
  // The pending macro is reset because THEMACROSTRING appends; the next definition would otherwise
  // begin with this value.
  s->macro.name[0] = '\0';
  s->macro.name_len = 0;
  free(s->macro.value);
  s->macro.value = nullptr;
  s->macro.value_len = 0;
  return true;
}

/* One token; false on an error. */
bool handle_token(psdom_init *s, int token, const char *text, int len) {
  switch (token) {
    case THECODESTART:
    case THEHOSTERSSTART:
    case THECOMMENT:
    case THEMACROCODE:
    case THEEXPREND:
    case THESWITCHTOHOSTERS:
    case THESWITCHTOCODE:
      return true;
    case THEEOL:
      ++s->line_number;
      return true;
    case THEHOSTER:
      return set_pending_hoster(s, text, static_cast<size_t>(len));
    case THEHOSTERIP: {
      char dotted[16];
      psdom_address_text(text, len, dotted);
      return set_pending_hoster(s, dotted, strlen(dotted));
    }
    case THEHOSTERTN:
      return finish_hoster(s, text, len);
    case THEMACRO:
      // A name of 127 bytes just fits, as the buffer holds one byte more for the terminator.
      if (len > PSDOM_MACRO_NAME_MAX) return false;
      memcpy(s->macro.name, text, static_cast<size_t>(len));
      s->macro.name[len] = '\0';
      s->macro.name_len = len;
      return true;
    case THEMACROSTRING:
      return append_text(&s->macro.value, &s->macro.value_len, text, len);
    case THEDERIVEDMACRO: {
      // The other macro's value is copied in now, so it must have been defined earlier in the
      // file.
      const macro *m = find_macro(s, text);
      return m != nullptr && append_text(&s->macro.value, &s->macro.value_len, m->value, m->value_len);
    }
    case THEMACROEND:
      return store_macro(s);
    case THETRANSID: {
      // Steps left over here mean that the previous transformation never reached THECODEEND.
      if (s->current != nullptr || s->trans_list.length > 0) return false;
      drop_steps(s);
      unsigned long long id = 0;
      if (!read_decimal(text, len, UINT32_MAX, &id)) return false;
      s->trans_list.number = static_cast<htype_t>(id);
      // A number already in the handle is an error, so a rule file cannot define a transformation
      // twice.
      return psdom_find_list(s->handle, s->trans_list.number) == nullptr;
    }
    case THEEXPRPART:
      return append_text(&s->trans_regexp, &s->trans_regexp_len, text, len);
    case THEEXPRDOLLAR:
      return append_text(&s->trans_regexp, &s->trans_regexp_len, "$", 1);
    case THEEXPRMACRO: {
      const macro *m = find_macro(s, text);
      return m != nullptr && append_text(&s->trans_regexp, &s->trans_regexp_len, m->value, m->value_len);
    }
    case THEENCODE:
      return start_step(s, TA_ENCODE, 1);
    case THETOLOWER:
      return start_step(s, TA_LOWER, 1);
    case THEENLOWER:
      return start_step(s, TA_ENCODE_LOWER, 1);
    case THEMD5:
      return start_step(s, TA_MD5, 1);
    case THEIFEXISTS:
      // The if-exists actions need three arguments; next_slot makes room for an optional fourth.
      return start_step(s, TA_IF_EXISTS, 3);
    case THEENCODEIFEXISTS:
      return start_step(s, TA_ENCODE_IF_EXISTS, 3);
    case THEENCODELOWERIFEXISTS:
      return start_step(s, TA_ENCODE_LOWER_IF_EXISTS, 3);
    case THEGETHOSTER:
      // This action takes no arguments, so next_slot returns null for any that follow and the line
      // is refused.
      return start_step(s, TA_GET_HOSTER, 0);
    case THEMATCHNUMBER: {
      trans_arg *a = next_slot(s);
      unsigned long long n = 0;
      if (a == nullptr || !read_decimal(text, len, INT_MAX, &n)) return false;
      a->type = ARG_MN;
      a->v.value = static_cast<int>(n);
      return true;
    }
    case THESTRARG: {
      trans_arg *a = next_slot(s);
      return a != nullptr && set_text_arg(a, text, len);
    }
    case THEEMPTYSTRARG: {
      trans_arg *a = next_slot(s);
      return a != nullptr && set_text_arg(a, "", 0);
    }
    case THEMACROVAL: {
      trans_arg *a = next_slot(s);
      const macro *m = find_macro(s, text);
      // The step gets its own copy, as the macro table is destroyed once the file has been read.
      return a != nullptr && m != nullptr && set_text_arg(a, m->value, m->value_len);
    }
    case THEOPERATIONEND: {
      transform *t = s->current;
      // Each required slot must be filled. An if-exists step with two arguments has argn 2 against
      // argc 3 and is refused; with four, both are 4.
      if (t == nullptr || s->argn != t->argc) return false;
      executer_append_step(&s->trans_list, t);
      // The list owns the step now; a pointer left here would make clear_psdom_init free it a
      // second time.
      s->current = nullptr;
      s->argn = 0;
      return true;
    }
    case THEAPPENDSTR:
      return add_append_step(s, text, len, false);
    case THEAPPENDMATCH:
      return add_append_step(s, text, len, true);
    case THECODEEND:
      return finish_transformation(s);
    default:
      // THEERRHOSTER, THEERROR, token 0 and anything unknown. A "{" right
      // after a program's "$" starts an instruction the executer lacks.
      if (token == THEERROR && len == 1 && text[0] == '{' && hscan_in_progmatch(&s->hs))
        s->err_code = PSDOM_INVINSTRUCTION;
      return false;
  }
}

void report_error(psdom_init *s, const char *text, int len) {
  psdom_error_ctx *e = s->err_ctx;
  // The incremental interface sets no error context, so its callers learn of a failure through the
  // returned code only.
  if (e == nullptr) return;
  snprintf(e->err_info, sizeof e->err_info, "%s", "Unexpected token");
  e->err_id = PSDOM_EXT_UNEXPECTED_TOKEN;
  // The scanner counts line ends consumed, so the first line has count 0 and is reported as 1.
  e->lineno = hscan_lineno(&s->hs) + 1;
  // A long token is cut to what err_token holds, leaving room for the terminator.
  const int n = len < static_cast<int>(sizeof e->err_token) - 1
                    ? len
                    : static_cast<int>(sizeof e->err_token) - 1;
  memcpy(e->err_token, text, static_cast<size_t>(n > 0 ? n : 0));
  e->err_token[n > 0 ? n : 0] = '\0';
  e->err_offset = s->hs.token_offset;
}

void set_error(psdom_error_ctx *e, PSDOM_EXT_ERR id, const char *text) {
  if (e == nullptr) return;
  snprintf(e->err_info, sizeof e->err_info, "%s", text);
  e->err_id = id;
}

}  // namespace

int psdomain_callback(void *state, int token, const char *text, int len) {
  psdom_init *s = static_cast<psdom_init *>(state);
  if (handle_token(s, token, text, len)) return 0;
  // handle_token sets a code only for special cases such as a bad expression; any other refusal
  // becomes PSDOM_PARSE.
  if (s->err_code == PSDOM_OK) s->err_code = PSDOM_PARSE;
  report_error(s, text, len);
  return 1;
}

// Frees what an unfinished line left behind and keeps the state usable for the next entry: the
// handle, the scanner, the error context and err_code are not touched. The step list must have
// been set up with executer_init_list before, since calloc leaves its sentinel null.
void clear_psdom_init(psdom_init *s) {
  if (s == nullptr) return;
  qelsdk_hashtable_destroy(s->macro_table);
  s->macro_table = nullptr;
  drop_steps(s);
  executer_action_clear(s->current);
  s->current = nullptr;
  free(s->trans_regexp);
  s->trans_regexp = nullptr;
  free(s->hoster_ctx);
  s->hoster_ctx = nullptr;
  free(s->macro.value);
  s->macro.value = nullptr;
  s->macro.value_len = 0;
  s->macro.name[0] = '\0';
  s->macro.name_len = 0;
  s->trans_regexp_len = 0;
  s->argn = 0;
  s->line_number = 0;
}

int psdom_parse_hoster_file(psdom *handle, const char *path, psdom_error_ctx *err_ctx) {
  psdom_init *s = static_cast<psdom_init *>(calloc(1, sizeof(psdom_init)));
  if (s == nullptr) {
    set_error(err_ctx, PSDOM_EXT_SCANNER_INIT, "Cannot init hoster scanner");
    return PSDOM_PARSE;
  }
  executer_init_list(&s->trans_list, 0);
  s->handle = handle;
  s->err_ctx = err_ctx;
  if (hscan_scanner_init(&s->hs, s, psdomain_callback) != HSCAN_OK) {
    // Nothing but the state itself has been allocated so far, so a plain free is enough.
    free(s);
    set_error(err_ctx, PSDOM_EXT_SCANNER_INIT, "Cannot init hoster scanner");
    return PSDOM_PARSE;
  }
  s->macro_table = qelsdk_hashtable_create(32, macro_hash, macro_eq, 1);
  if (s->macro_table == nullptr) {
    hscan_scanner_close(&s->hs);
    free(s);
    set_error(err_ctx, PSDOM_EXT_SCANNER_INIT, "Cannot init hoster scanner");
    return PSDOM_PARSE;
  }
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    if (err_ctx != nullptr) {
      snprintf(err_ctx->err_info, sizeof err_ctx->err_info, "Cannot open file %s", path);
      err_ctx->err_id = PSDOM_EXT_FILE;
    }
    hscan_scanner_close(&s->hs);
    clear_psdom_init(s);
    free(s);
    return PSDOM_FILE;
  }
  char chunk[kFileChunk];
  int rc = 0;
  for (;;) {
    const size_t n = fread(chunk, 1, sizeof chunk, f);
    if (n > 0) rc = hscan_scanner_scan_chunk(&s->hs, chunk, static_cast<int>(n));
    // A short read ends the loop. A file of 2048 bytes takes a third read that returns 0, which is
    // not passed on as a chunk.
    if (rc != 0 || n < sizeof chunk) break;
  }
  // Text the scanner still holds back, such as a last line without a line end, is handled now, so
  // a parse error can still appear here.
  if (rc == 0) rc = hscan_scanner_purge_buffers(&s->hs);
  fclose(f);
  // The scanner is embedded in the state and has to be closed before the state is freed.
  hscan_scanner_close(&s->hs);
  clear_psdom_init(s);
  free(s);
  // A failed scan gives PSDOM_PARSE whatever err_code says; the details are in the error context.
  return rc == 0 ? PSDOM_OK : PSDOM_PARSE;
}

// The macro table and error context stay null in this state. The caller reuses it for any number
// of entries and ends it with stop_incremental_init.
psdom_init *start_incremental_init(psdom *handle) {
  psdom_init *s = static_cast<psdom_init *>(calloc(1, sizeof(psdom_init)));
  if (s == nullptr) return nullptr;
  executer_init_list(&s->trans_list, 0);
  s->handle = handle;
  if (hscan_scanner_init(&s->hs, s, psdomain_callback) != HSCAN_OK) {
    free(s);
    return nullptr;
  }
  return s;
}

int add_transform_entry_int(psdom_init *s, htype_t id, const char *expr, unsigned expr_len,
                            const char *prog, unsigned prog_len) {
  s->err_code = PSDOM_OK;
  if (hscan_scanner_purge_buffers(&s->hs) != 0 && hscan_scanner_reset(&s->hs) != HSCAN_OK) {
    clear_psdom_init(s);
    return PSDOM_PARSE;
  }
  // A new entry starts clean: nothing of an earlier refused one is kept,
  // and error positions count from the entry's first byte.
  hscan_scanner_reset(&s->hs);
  // Clearing comes after the purge above, because that can still run the callback and build steps
  // or text from old input.
  clear_psdom_init(s);
  s->hs.consumed = 0;
  s->hs.lines = 0;
  // The id comes from the caller and is not part of the scanned text, so the duplicate test made
  // for THETRANSID is not applied to it.
  s->trans_list.number = id;
  hscan_start_urlexp(&s->hs);
  // The pieces form the rest of a rule line, expression, tab, program and line end, and are
  // scanned in turn without being joined in a buffer.
  const struct {
    const char *p;
    unsigned n;
  } pieces[] = {{expr, expr_len}, {"\t", 1}, {prog, prog_len}, {"\n", 1}};
  int rc = 0;
  for (const auto &piece : pieces) {
    // An empty chunk would tell the scanner that the input has ended, so an empty expression or
    // program is skipped.
    if (piece.n == 0) continue;
    rc = hscan_scanner_scan_chunk(&s->hs, piece.p, static_cast<int>(piece.n));
    if (rc != 0) break;
  }
  if (rc == 0) rc = hscan_scanner_purge_buffers(&s->hs);
  const int code = rc == 0 ? PSDOM_OK : (s->err_code != PSDOM_OK ? s->err_code : PSDOM_PARSE);
  // After an error the scanner may stop in the middle of the entry; the reset keeps its remains
  // out of the next one.
  if (rc != 0) hscan_scanner_reset(&s->hs);
  // A finished transformation already belongs to the handle, so this frees only leftovers.
  clear_psdom_init(s);
  return code;
}

void stop_incremental_init(psdom_init *s) {
  if (s == nullptr) return;
  hscan_scanner_close(&s->hs);
  clear_psdom_init(s);
  free(s);
}

void psdom_address_text(const char *text, int len, char out[16]) {
  // Set first, so that every early return below leaves the empty text.
  out[0] = '\0';
  uint32_t parts[4] = {0, 0, 0, 0};
  int count = 0;
  int i = 0;
  while (i < len) {
    if (count == 4) return;
    int base = 10;
    // A leading 0 selects octal and 0x hexadecimal, so "010" is 8 and "0x10" is 16. The 0 of an
    // octal part is read again as a digit, which makes a lone "0" valid.
    if (text[i] == '0') {
      base = 8;
      if (i + 1 < len && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
    }
    unsigned long long v = 0;
    int digits = 0;
    while (i < len && text[i] != '.') {
      const char c = text[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return;
      // Refuses digits outside the base, such as the 8 in "08" or a letter in a decimal part.
      if (d >= base) return;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (v > 0xFFFFFFFFull) return;
      ++digits;
      ++i;
    }
    // Reached without digits by "0x" alone and by an empty part, as in "1..2".
    if (digits == 0 && base != 8) return;
    parts[count++] = static_cast<uint32_t>(v);
    if (i < len) {
      ++i;  // the "."
      // A dot at the very end is refused, so "1.2.3.4." does not read.
      if (i == len) return;
    }
  }
  if (count == 0) return;
  // The last part fills all bytes the earlier ones leave: 32 bits when it stands alone, then 24,
  // 16 and 8.
  static constexpr uint32_t kLastMax[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
  for (int k = 0; k + 1 < count; ++k)
    if (parts[k] > 255) return;
  if (parts[count - 1] > kLastMax[count - 1]) return;
  uint32_t address = parts[count - 1];
  // The limits above keep the parts from overlapping. "192.168.257" has three parts; 192 and 168
  // go to the top two bytes and 257, which is 0x0101, fills the lower two, giving 192.168.1.1.
  for (int k = 0; k + 1 < count; ++k) address |= parts[k] << (8 * (3 - k));
  snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255u, (address >> 8) & 255u,
           address & 255u);
}
