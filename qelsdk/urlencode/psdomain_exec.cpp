/* Transformation executer: matches a transformation's expression against a
 * URL and runs its steps, each appending a value to the pseudo-domain.
 *
 * The appender keeps the result domain-like: labels of at most 60 copied
 * characters, a "." in the value is a label break, and where a break would
 * leave a label that begins or ends with a character other than a letter or
 * digit it inserts a marker ("l_p" at the start, ".b_p" before a label
 * start, "_a.p" after a label end). A result that reaches the maximum
 * length M ends in "_t"; one that ends in anything but a letter or digit
 * gets "_r".
 *
 * A run makes one allocation: three work areas of PSDOM_WORK_AREA bytes
 * (the result, a lower-cased copy, an encoded copy). On success the whole
 * allocation is the caller's result string. */
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "psdomain_internal.h"

namespace {

constexpr bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct execute_ctx {
  const char *url;
  int url_len;
  char *result;
  int result_size; /* M */
  int result_len;
  int after_dot_len; /* L */
  const trans_list *tl;
  int ovector[PSDOM_OVECTOR];
  int mcount;
  const char *hoster;
  int hoster_len;
  char *lower_buf;
  int lower_buf_len;
  char *encode_buf;
  int encode_buf_len;
};

/* A value: a pointer and length; a null pointer is a missing group. */
struct value {
  const char *p;
  int n;
};

value arg_value(const execute_ctx &c, const trans_arg &a) {
  if (a.type == ARG_STR) return {a.v.ptr != nullptr ? a.v.ptr : "", a.v.ptr != nullptr ? static_cast<int>(strlen(a.v.ptr)) : 0};
  if (a.type == ARG_MN) {
    const int n = a.v.value;
    if (n < 0 || n >= c.mcount || n >= PSDOM_OVECTOR / 3) return {nullptr, 0};
    const int from = c.ovector[2 * n], to = c.ovector[2 * n + 1];
    if (from < 0 || to <= from) return {nullptr, 0};
    return {c.url + from, to - from};
  }
  return {nullptr, 0};
}

/* The truncation marker: "_t" appended when it fits, else written over the
 * last two characters. */
int truncate_marker(execute_ctx &c) {
  const int m = c.result_size;
  if (m < 3) return PSDOM_NMEM;
  if (c.result_len + 1 < m) {
    c.result[c.result_len++] = '_';
    c.result[c.result_len++] = 't';
  } else {
    c.result[m - 2] = '_';
    c.result[m - 1] = 't';
    c.result_len = m;
  }
  c.result[c.result_len] = '\0';
  return PSDOM_OK;
}

/* A full result: its last two characters become "_t". */
int full_marker(execute_ctx &c) {
  const int m = c.result_size;
  if (m < 3) return PSDOM_NMEM;
  c.result[m - 2] = '_';
  c.result[m - 1] = 't';
  c.result_len = m;
  c.result[m] = '\0';
  return PSDOM_OK;
}

void put(execute_ctx &c, const char *s, int n) {
  memcpy(c.result + c.result_len, s, static_cast<size_t>(n));
  c.result_len += n;
  c.result[c.result_len] = '\0';
}

/* Appends `n` characters of `v`. `*ended` is set when a marker ended the
 * append early. */
int append(execute_ctx &c, const char *v, int n) {
  if (v == nullptr) return PSDOM_INVPARAM;
  const int m = c.result_size;
  if (n <= 0 || c.result_len >= m) return PSDOM_OK;
  if (c.result_len == 0 && !is_alnum(static_cast<unsigned char>(v[0]))) {
    if (m < 3) return PSDOM_NMEM;
    put(c, "l_p", 3);
  }
  int i = 0;
  while (i < n) {
    if (c.result_len >= m) return full_marker(c);
    const char ch = v[i];
    if (c.after_dot_len < PSDOM_LABEL_MAX && ch != '.') {
      c.result[c.result_len++] = ch;
      c.result[c.result_len] = '\0';
      ++c.after_dot_len;
      ++i;
    } else {
      if (ch == '.') ++i;
      const unsigned char p = static_cast<unsigned char>(c.result[c.result_len - 1]);
      if (is_alnum(p)) {
        if (i < n && !is_alnum(static_cast<unsigned char>(v[i]))) {
          if (c.result_len + 3 >= m) return truncate_marker(c);
          put(c, ".b_p", 4);
          c.after_dot_len = 3;
        } else {
          put(c, ".", 1);
          c.after_dot_len = 0;
        }
      } else {
        if (c.result_len + 3 >= m) return truncate_marker(c);
        c.result[c.result_len - 1] = '_';
        const char tail[4] = {'a', '.', 'p', static_cast<char>(p)};
        put(c, tail, 4);
        c.after_dot_len = 3;
      }
    }
    if (i >= n) return PSDOM_OK;
    if (c.result_len >= m) return full_marker(c);
  }
  return PSDOM_OK;
}

/* Encodes `n` bytes of `v` as escaped labels into the encode area and
 * appends the text. */
int append_encoded(execute_ctx &c, const char *v, int n) {
  const int rc = escape_url_lower(nullptr, 1, v, 0, n, c.encode_buf, c.result_size, 0);
  if (rc < 0) return PSDOM_NMEM;
  c.encode_buf_len = rc >= c.result_size ? c.result_size - 1 : rc;
  return append(c, c.encode_buf, c.encode_buf_len);
}

/* The lower-cased copy of a value cut to M characters. */
void lower_copy(execute_ctx &c, value &v) {
  int n = v.n < c.result_size ? v.n : c.result_size;
  if (n < 0) n = 0;
  for (int i = 0; i < n; ++i) c.lower_buf[i] = lower(v.p[i]);
  c.lower_buf[n] = '\0';
  c.lower_buf_len = n;
  v = {c.lower_buf, n};
}

/* The value an if-exists step chooses; a null pointer when none. */
value choose(const execute_ctx &c, const transform &t) {
  if (t.argc < 3) return {nullptr, 0};
  const trans_arg &cond = t.args[0];
  const value cv = arg_value(c, cond);
  const bool holds = cond.type == ARG_STR ? cv.n > 0 : cv.p != nullptr;
  value chosen = arg_value(c, t.args[holds ? 1 : 2]);
  if (chosen.p == nullptr && t.argc >= 4) chosen = arg_value(c, t.args[3]);
  return chosen;
}

int run_step(execute_ctx &c, const transform &t) {
  switch (t.action) {
    case TA_APPEND:
    case TA_LOWER: {
      if (t.argc < 1) return PSDOM_INVPARAM;
      const value v = arg_value(c, t.args[0]);
      if (v.p == nullptr) return PSDOM_INVPARAM;
      const int from = c.result_len;
      const int rc = append(c, v.p, v.n);
      if (rc == PSDOM_OK && t.action == TA_LOWER) {
        for (int i = from; i < c.result_len; ++i) c.result[i] = lower(c.result[i]);
      }
      return rc;
    }
    case TA_ENCODE:
    case TA_ENCODE_LOWER: {
      if (t.argc < 1) return PSDOM_INVPARAM;
      value v = arg_value(c, t.args[0]);
      if (v.p == nullptr) return PSDOM_INVPARAM;
      if (t.action == TA_ENCODE_LOWER) {
        lower_copy(c, v);
      } else if (v.n > c.result_size) {
        v.n = c.result_size;
      }
      return append_encoded(c, v.p, v.n);
    }
    case TA_IF_EXISTS: {
      const value v = choose(c, t);
      if (v.p == nullptr) return PSDOM_INVPARAM;
      return append(c, v.p, v.n);
    }
    case TA_ENCODE_IF_EXISTS: {
      const value v = choose(c, t);
      if (v.p == nullptr) return PSDOM_INVPARAM;
      return append_encoded(c, v.p, v.n);
    }
    case TA_ENCODE_LOWER_IF_EXISTS: {
      value v = choose(c, t);
      if (v.p == nullptr) return PSDOM_INVPARAM;
      if (v.n == 0) return PSDOM_OK;
      lower_copy(c, v);
      return append_encoded(c, v.p, v.n);
    }
    case TA_MD5: {
      if (t.argc < 1) return PSDOM_INVPARAM;
      const value v = arg_value(c, t.args[0]);
      if (v.p == nullptr) return PSDOM_INVPARAM;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      if (EVP_Digest(v.p, static_cast<size_t>(v.n), digest, &digest_len, EVP_md5(), nullptr) != 1 ||
          digest_len != 16) {
        return PSDOM_NMEM;
      }
      static constexpr char kHex[] = "0123456789abcdef";
      char text[32];
      for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
      }
      return append(c, text, 32);
    }
    case TA_GET_HOSTER:
      return append(c, c.hoster != nullptr ? c.hoster : "", c.hoster != nullptr ? c.hoster_len : 0);
    default:
      return PSDOM_INVINSTRUCTION;
  }
}

}  // namespace

int executer_process_ext(const trans_list *tl, const char *url, int url_len, const char *hoster,
                         int hoster_len, char **result, int *result_len, int max_len) {
  if (result != nullptr) *result = nullptr;
  if (result_len != nullptr) *result_len = 0;
  if (tl == nullptr || tl->re == nullptr || url == nullptr || url_len < 0 || result == nullptr ||
      result_len == nullptr || max_len > PSDOM_MAX_LEN_LIMIT || hoster_len < 0) {
    return PSDOM_INVPARAM;
  }
  char *mem = static_cast<char *>(calloc(3, PSDOM_WORK_AREA));
  if (mem == nullptr) return PSDOM_NMEM;
  execute_ctx c;
  memset(&c, 0, sizeof c);
  c.url = url;
  c.url_len = url_len;
  c.result = mem;
  c.lower_buf = mem + PSDOM_WORK_AREA;
  c.encode_buf = mem + 2 * PSDOM_WORK_AREA;
  c.result_size = max_len;
  c.tl = tl;
  c.hoster = hoster;
  c.hoster_len = hoster_len;

  const int mc = pcre_exec(tl->re, tl->extra, url, url_len, 0, 0, c.ovector, PSDOM_OVECTOR);
  int rc = PSDOM_OK;
  if (mc == PCRE_ERROR_NOMATCH) {
    rc = PSDOM_NOMATCH;
  } else if (mc == 0 || mc == PCRE_ERROR_MATCHLIMIT || mc == PCRE_ERROR_RECURSIONLIMIT) {
    rc = PSDOM_TOOMANYMATCHES;
  } else if (mc < 0) {
    rc = PSDOM_REGEXP;
  } else {
    c.mcount = mc;
    for (const transform *t = tl->head.pNext; t != &tl->head && rc == PSDOM_OK; t = t->pNext) {
      rc = run_step(c, *t);
    }
    if (rc == PSDOM_OK &&
        (c.result_len == 0 || !is_alnum(static_cast<unsigned char>(c.result[c.result_len - 1])))) {
      if (c.result_len + 1 < c.result_size) {
        put(c, "_r", 2);
      } else {
        rc = truncate_marker(c);
      }
    }
  }
  if (rc != PSDOM_OK) {
    free(mem);
    return rc;
  }
  *result = mem;
  *result_len = c.result_len;
  return PSDOM_OK;
}

int executer_process(const trans_list *tl, const char *url, int url_len, const char *hoster,
                     int hoster_len, char **result, int *result_len) {
  return executer_process_ext(tl, url, url_len, hoster, hoster_len, result, result_len,
                              PSDOM_DEFAULT_MAX_LEN);
}

int executer_max_args(const transform *step) {
  if (step == nullptr) return 0;
  switch (step->action) {
    case TA_APPEND:
    case TA_LOWER:
    case TA_ENCODE:
    case TA_ENCODE_LOWER:
    case TA_MD5:
      return 1;
    case TA_IF_EXISTS:
    case TA_ENCODE_IF_EXISTS:
    case TA_ENCODE_LOWER_IF_EXISTS:
      return 4;
    default:
      return 0;
  }
}

void executer_action_clear(transform *step) {
  if (step == nullptr) return;
  for (int i = 0; i < step->argc; ++i) {
    if (step->args[i].type == ARG_STR) free(step->args[i].v.ptr);
  }
  free(step->args);
  free(step);
}

void executer_init_list(trans_list *tl, htype_t number) {
  memset(tl, 0, sizeof *tl);
  tl->number = number;
  tl->head.pNext = tl->head.pPrev = &tl->head;
}

void executer_append_step(trans_list *tl, transform *step) {
  step->pPrev = tl->head.pPrev;
  step->pNext = &tl->head;
  tl->head.pPrev->pNext = step;
  tl->head.pPrev = step;
  ++tl->length;
}

void executer_clear_list(trans_list *tl, int free_list) {
  if (tl == nullptr) return;
  transform *t = tl->head.pNext;
  while (t != nullptr && t != &tl->head) {
    transform *next = t->pNext;
    executer_action_clear(t);
    t = next;
  }
  tl->head.pNext = tl->head.pPrev = &tl->head;
  tl->length = 0;
  if (tl->extra != nullptr) pcre_free(tl->extra);
  if (tl->re != nullptr) pcre_free(tl->re);
  tl->extra = nullptr;
  tl->re = nullptr;
  if (free_list) free(tl);
}
