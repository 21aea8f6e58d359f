/* Pseudo-domain interface: the handle with its hoster and transformation
 * tables, the conversion of a URL into a pseudo-domain and back.
 *
 * A URL's host (with its "www." part) is looked up in the hoster table,
 * then every suffix that begins after a "."; the first hit names the
 * hoster and its transformation. The hoster's main page (scheme, optional
 * "www.", the hoster's own domain and at most a port and a bare "/", "/?"
 * or "?") and a URL that the hoster's own expression does not match go to
 * the default transformation (id 0), as does a host under no hoster. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "psdomain_internal.h"

namespace {

// Matches a hoster's main page; group 1 is the host without "www.".
constexpr char kMainPage[] =
    "^(?:http[s]?|ftp)://(?:www\\.)?([0-9a-zA-Z\\_\\-\\.]+)(?::[0-9]+)?(?:/[?]?|\\?)?$";
// Bytes the URL parser's buffer holds beyond the URL's own length.
constexpr int kParseSlack = 17;
constexpr htype_t kDefaultTransformation = 0;

// Must stay in step with hoster_eq: both read just the name, byte for byte, so names that compare
// equal also hash equal. Case is significant in both.
unsigned hoster_hash(void *v) { return psdom_name_hash(static_cast<hoster *>(v)->hoster_name); }
int hoster_eq(void *a, void *b) {
  return strcmp(static_cast<hoster *>(a)->hoster_name, static_cast<hoster *>(b)->hoster_name) == 0;
}
unsigned list_hash(void *v) { return static_cast<trans_list *>(v)->number; }
int list_eq(void *a, void *b) {
  return static_cast<trans_list *>(a)->number == static_cast<trans_list *>(b)->number;
}

// The probe lives on the stack and borrows `name`. The cast is harmless because the table's hash
// and compare callbacks only read the string.
hoster *find_hoster(psdom *h, const char *name) {
  hoster probe;
  set_hoster_name(&probe, const_cast<char *>(name));
  probe.lst = nullptr;
  return static_cast<hoster *>(qelsdk_hashtable_search(h->hosters, &probe));
}

/* The hoster record of `host` or of its first suffix after a "." that is
 * registered, with that suffix in *where; null when none. */
hoster *find_hoster_of(psdom *h, const char *host, const char **where) {
  for (const char *p = host; p != nullptr && *p != '\0';) {
    hoster *found = find_hoster(h, p);
    if (found != nullptr) {
      *where = p;
      return found;
    }
    p = strchr(p, '.');
    if (p != nullptr) ++p;
  }
  return nullptr;
}

void set_error(psdom_error_ctx *e, PSDOM_EXT_ERR id, const char *text) {
  if (e == nullptr) return;
  snprintf(e->err_info, sizeof e->err_info, "%s", text);
  e->err_id = id;
}

// Table-walk callback for psdomain_close. The second argument 1 makes executer_clear_list free the
// list structure too, after its steps and compiled expressions.
int free_list(void *v, void *) {
  executer_clear_list(static_cast<trans_list *>(v), 1);
  return 0;
}

/* A parsed URL: the deobfuscated text and the host. */
struct parsed_url {
  char *buf = nullptr;  /* the parser's buffer */
  char *copy = nullptr; /* the deobfuscated URL, the subject of expressions */
  int copy_len = 0;
  const char *host = nullptr; /* NUL-terminated inside buf */
  // Runs on each way out of the conversion functions, early error returns included. `host`, and
  // the suffix pointers derived from it, point into `buf` and die with this object.
  ~parsed_url() {
    free(buf);
    free(copy);
  }
};

/* Parses `url`: PSDOM_OK, PSDOM_NMEM, PSDOM_NOMATCH (does not parse) or
 * PSDOM_INVPARAM (no site). */
int parse(const char *url, int url_len, parsed_url &out) {
  // Bounding the length first keeps the addition below from overflowing an int: the largest
  // accepted length is INT32_MAX - 17.
  if (url_len < 0 || url_len > INT32_MAX - kParseSlack) return PSDOM_NOMATCH;
  const int size = url_len + kParseSlack;
  out.buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
  if (out.buf == nullptr) return PSDOM_NMEM;
  url_data d;
  memset(&d, 0, sizeof d);
  d.url_full = out.buf;
  d.url_full_size = size;
  parse_url(&d, url, url_len, URL_PART_ALL);
  if (d.error == URLENC_ERR_NOMEM) return PSDOM_NMEM;
  if (d.error != 0) return PSDOM_NOMATCH;
  if (d.site == nullptr || d.site_len <= 0) return PSDOM_INVPARAM;
  // The copy has to be taken before the host is terminated below: that NUL is written into the
  // parser's buffer and would cut the URL short for the expressions.
  out.copy = static_cast<char *>(malloc(static_cast<size_t>(d.url_full_len) + 1));
  if (out.copy == nullptr) return PSDOM_NMEM;
  memcpy(out.copy, d.url_full, static_cast<size_t>(d.url_full_len));
  out.copy[d.url_full_len] = '\0';
  out.copy_len = d.url_full_len;
  out.host = d.www != nullptr && d.www_len > 0 ? d.www : d.site;
  // With a path the host ends with the site; without one it runs to the
  // end of the URL (a port stays part of it).
  if (d.path != nullptr && d.path_len > 0) d.site[d.site_len] = '\0';
  else out.buf[d.url_full_len] = '\0';
  return PSDOM_OK;
}

/* Whether the URL is the main page of the hoster `name` (`len` bytes). */
bool is_main_page(const psdom *h, const parsed_url &u, const char *name, size_t len) {
  if (len > 4 && strncmp(name, "www.", 4) == 0) {
    name += 4;
    len -= 4;
  }
  // PCRE fills the first two thirds of the vector and uses the rest as workspace, so six ints hold
  // two pairs: the whole match in ov[0..1] and group 1 in ov[2..3].
  int ov[6];
  const int rc = pcre_exec(h->main_page_regexp, nullptr, u.copy, u.copy_len, 0, 0, ov, 6);
  // No match and a PCRE error both count as "not the main page", so url_to_psdomain then goes on
  // to the hoster's own transformation.
  if (rc < 2 || ov[2] < 0) return false;
  const size_t group_len = static_cast<size_t>(ov[3] - ov[2]);
  return group_len == len && memcmp(u.copy + ov[2], name, len) == 0;
}

// A null list reports PSDOM_NOMATCH, so callers can pass a fallback or a hoster's list without
// testing it first.
int run(const trans_list *tl, const parsed_url &u, const char *hoster, size_t hoster_len,
        char **result, int *result_len, int max_len) {
  if (tl == nullptr) return PSDOM_NOMATCH;
  return executer_process_ext(tl, u.copy, u.copy_len, hoster, static_cast<int>(hoster_len),
                              result, result_len, max_len);
}

}  // namespace

// The seed mixes in the first byte before the loop adds it again. An empty name is valid: its
// first byte is the NUL, the loop is skipped and the result is 0x4e6505a7. For "a" the seed is 776
// ^ 0x4e6505a7 = 0x4e6506af.
unsigned psdom_name_hash(const char *name) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
  // Each byte counts as a signed char, sign-extended into the sum.
  uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[0])) * 8) ^
               0x4e6505a7u;
  for (; *p != '\0'; ++p) {
    // The explicit signed char gives the same hash whether plain char is signed or not: byte 0xE9
    // adds 0xFFFFFFE9, and the unsigned sum wraps modulo 2^32.
    const uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    h ^= (h << 7) + (h >> 7) + c;
  }
  return h;
}

// Record and name share one block, the name directly behind the struct, so a single free()
// releases both. `name` needs no terminating NUL and is copied; `lst` stays null until the caller
// links a transformation.
hoster *psdom_new_hoster(const char *name, size_t len) {
  hoster *h = static_cast<hoster *>(malloc(sizeof(hoster) + len + 1));
  if (h == nullptr) return nullptr;
  h->hoster_name = reinterpret_cast<char *>(h + 1);
  if (len > 0) memcpy(h->hoster_name, name, len);
  h->hoster_name[len] = '\0';
  h->lst = nullptr;
  return h;
}

// Only `number` of the probe is set, which is enough because list_hash and list_eq read nothing
// else.
trans_list *psdom_find_list(psdom *handle, htype_t id) {
  trans_list probe;
  probe.number = id;
  return static_cast<trans_list *>(qelsdk_hashtable_search(handle->tf, &probe));
}

qelsdk_hashtable *get_htable(PSDOM handle) { return handle != nullptr ? handle->hosters : nullptr; }
qelsdk_hashtable *get_ttable(PSDOM handle) { return handle != nullptr ? handle->tf : nullptr; }
// Stores the pointer without copying, so the string must outlive the record's use of it.
void set_hoster_name(hoster *h, char *name) { h->hoster_name = name; }

int domainencode_version(void) { return static_cast<int>(URLENC_VERSION); }
int domainencode_rev(void) { return URLENC_REVISION; }

// Builds the handle in stages; a failure at any stage closes what exists and returns null.
// `*error` is written only on failure, so success is told by the returned handle, not by the code.
PSDOM psdomain_init_ext(const char *hosters_file, int *error, psdom_error_ctx *err_ctx) {
  if (err_ctx != nullptr) {
    memset(err_ctx, 0, sizeof *err_ctx);
    err_ctx->err_id = PSDOM_EXT_OK;
    err_ctx->lineno = -1;
    err_ctx->err_offset = -1;
  }
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  // Zeroed memory matters here: psdomain_close may run on a half-built handle and tests `tf` and
  // `main_page_regexp` for null.
  psdom *h = static_cast<psdom *>(calloc(1, sizeof(psdom)));
  if (h == nullptr) {
    *error = PSDOM_NMEM;
    set_error(err_ctx, PSDOM_EXT_NMEM, "Cannot allocate memory for psdom structure");
    return nullptr;
  }
  h->match_limit = PSDOM_DEFAULT_MATCH_LIMIT;
  h->hosters = qelsdk_hashtable_create(64, hoster_hash, hoster_eq, 1);
  if (h->hosters == nullptr) {
    *error = PSDOM_NMEM;
    set_error(err_ctx, PSDOM_EXT_NMEM, "Cannot create hosters hashtable");
    psdomain_close(h);
    return nullptr;
  }
  h->tf = qelsdk_hashtable_create(16, list_hash, list_eq, 0);
  if (h->tf == nullptr) {
    *error = PSDOM_NMEM;
    set_error(err_ctx, PSDOM_EXT_NMEM, "Cannot create TF hashtable");
    psdomain_close(h);
    return nullptr;
  }
  // Both tables exist before the file is read. A null or empty path skips this and leaves them
  // empty, to be filled through the calls that add entries.
  if (hosters_file != nullptr && hosters_file[0] != '\0') {
    const int rc = psdom_parse_hoster_file(h, hosters_file, err_ctx);
    if (rc != PSDOM_OK) {
      *error = rc;
      psdomain_close(h);
      return nullptr;
    }
  }
  const char *message = nullptr;
  int offset = 0;
  h->main_page_regexp = pcre_compile(kMainPage, 0, &message, &offset, nullptr);
  if (h->main_page_regexp == nullptr) {
    *error = PSDOM_REGEXP;
    if (err_ctx != nullptr) {
      // PCRE's message is a static string, so it is copied here and not freed.
      snprintf(err_ctx->err_info, sizeof err_ctx->err_info, "Cannot compile main page regexp: %s",
               message != nullptr ? message : "");
      err_ctx->err_id = PSDOM_EXT_REGEXP;
    }
    psdomain_close(h);
    return nullptr;
  }
  h->psdom_max_len = PSDOM_DEFAULT_MAX_LEN;
  return h;
}

PSDOM psdomain_init(const char *hosters_file, int *error) {
  return psdomain_init_ext(hosters_file, error, nullptr);
}

// Hoster records point at lists owned by the `tf` table, so the hosters go first. The walk then
// frees the lists while `tf` can still reach them; after it the table holds stale pointers and
// must not be searched before it is destroyed.
void psdomain_close(PSDOM h) {
  if (h == nullptr) return;
  qelsdk_hashtable_destroy(h->hosters);
  if (h->tf != nullptr) qelsdk_hashtable_view_elements(h->tf, nullptr, free_list);
  qelsdk_hashtable_destroy(h->tf);
  if (h->main_page_regexp != nullptr) pcre_free(h->main_page_regexp);
  free(h);
}

// The upper limit is the one executer_process_ext enforces for its fixed work areas. The value
// applies to url_to_psdomain; url_to_psdomain_with_ht uses the default length instead.
int psdomain_set_max_psdom_len(PSDOM h, int max_len) {
  if (h == nullptr || max_len < 1 || max_len > PSDOM_MAX_LEN_LIMIT) return PSDOM_INVPARAM;
  h->psdom_max_len = max_len;
  return PSDOM_OK;
}

// Changes just the handle's field; lists already in the table are not visited. A refused value
// leaves the old limit in place.
int psdomain_set_match_limit(PSDOM h, long limit) {
  if (h == nullptr || limit <= 0) return PSDOM_INVPARAM;
  h->match_limit = limit;
  return PSDOM_OK;
}

PSDOM_INIT psdomain_incremental_init_ext(PSDOM h, psdom_error_ctx *err_ctx) {
  if (h == nullptr) return nullptr;
  psdom_init *s = start_incremental_init(h);
  // The context is kept by pointer, so it must stay valid as long as entries are added through
  // this session.
  if (s != nullptr) s->err_ctx = err_ctx;
  return s;
}

PSDOM_INIT psdomain_incremental_init(PSDOM h) { return psdomain_incremental_init_ext(h, nullptr); }

// A null text is accepted when its length is 0. Both texts are checked in full before anything is
// handed on, so a rejected entry adds nothing.
int psdomain_add_transform_entry(PSDOM_INIT init, htype_t id, const char *expr, unsigned expr_len,
                                 const char *prog, unsigned prog_len) {
  if (init == nullptr || (expr == nullptr && expr_len > 0) || (prog == nullptr && prog_len > 0))
    return PSDOM_INVPARAM;
  if (expr_len > PSDOM_TEXT_MAX || prog_len > PSDOM_TEXT_MAX) return PSDOM_PARSE;
  // One entry is one transformation: a line end, tab or NUL would let its
  // texts end the line early and be read as further rule lines.
  const struct {
    const char *p;
    unsigned n;
  } texts[] = {{expr, expr_len}, {prog, prog_len}};
  for (const auto &t : texts) {
    for (unsigned i = 0; i < t.n; ++i) {
      const char c = t.p[i];
      if (c == '\r' || c == '\n' || c == '\t' || c == '\0') {
        if (init->err_ctx != nullptr) {
          snprintf(init->err_ctx->err_info, sizeof init->err_ctx->err_info, "%s",
                   "Control character in entry");
          init->err_ctx->err_id = PSDOM_EXT_UNEXPECTED_TOKEN;
          init->err_ctx->lineno = 1;
          init->err_ctx->err_token[0] = '\0';
          // The offset counts as if the two texts were joined by one separator: with a 10-byte
          // expression, a bad byte at index 2 of the program is reported at 10 + 1 + 2 = 13.
          init->err_ctx->err_offset = t.p == expr ? static_cast<long>(i)
                                                  : static_cast<long>(expr_len) + 1 + i;
        }
        return PSDOM_PARSE;
      }
    }
  }
  return add_transform_entry_int(init, id, expr, expr_len, prog, prog_len);
}

void psdomain_incremental_close(PSDOM_INIT init) { stop_incremental_init(init); }

// The transformation must already be registered under `type`, since the record links to that list
// instead of copying it. Add transformations before the hosters that use them.
int psdomain_add_hoster_entry(PSDOM h, const char *name, hlen_t len, htype_t type) {
  if (h == nullptr || name == nullptr || len == 0) return PSDOM_INVPARAM;
  trans_list *tl = psdom_find_list(h, type);
  if (tl == nullptr) return PSDOM_INVPARAM;
  hoster *rec = psdom_new_hoster(name, len);
  if (rec == nullptr) return PSDOM_NMEM;
  rec->lst = tl;
  if (!qelsdk_hashtable_insert(h->hosters, rec)) {
    // A failed insert leaves the record with this function; the name sits in the same block and
    // goes with it.
    free(rec);
    return PSDOM_NMEM;
  }
  return PSDOM_OK;
}

// The outputs are cleared before any check, so a failure leaves null and 0 behind. On success the
// caller owns the string and releases it with psdomain_free_result.
int url_to_psdomain(PSDOM h, const char *url, int url_len, char **result, int *result_len) {
  if (result != nullptr) *result = nullptr;
  if (result_len != nullptr) *result_len = 0;
  if (h == nullptr || url == nullptr || result == nullptr || result_len == nullptr)
    return PSDOM_INVPARAM;
  try {
    parsed_url u;
    const int prc = parse(url, url_len, u);
    if (prc != PSDOM_OK) return prc;
    const trans_list *fallback = psdom_find_list(h, kDefaultTransformation);
    const char *where = nullptr;
    const hoster *found = find_hoster_of(h, u.host, &where);
    if (found == nullptr) {
      if (fallback == nullptr) return PSDOM_NOHOSTER;
      // With no hoster known, the whole host stands in as the hoster name for steps that append
      // it.
      return run(fallback, u, u.host, strlen(u.host), result, result_len, h->psdom_max_len);
    }
    const size_t hoster_len = strlen(where);
    if (is_main_page(h, u, where, hoster_len))
      return run(fallback, u, where, hoster_len, result, result_len, h->psdom_max_len);
    const int rc = run(found->lst, u, where, hoster_len, result, result_len, h->psdom_max_len);
    // Only a failed match moves on to the default; other errors, such as PSDOM_TOOMANYMATCHES, go
    // straight to the caller. A hoster without a list also arrives here as PSDOM_NOMATCH.
    if (rc != PSDOM_NOMATCH) return rc;
    return run(fallback, u, where, hoster_len, result, result_len, h->psdom_max_len);
  } catch (const std::bad_alloc &) {
    return PSDOM_NMEM;
  }
}

// The caller names hoster and transformation, so the hoster table is not consulted and there is no
// fallback: a main page or a failed match returns PSDOM_NOMATCH. The bound on `hoster_len`
// protects the cast to int in run().
int url_to_psdomain_with_ht(PSDOM h, const char *url, int url_len, const char *hoster_name,
                            hlen_t hoster_len, htype_t type, char **result, int *result_len) {
  if (result != nullptr) *result = nullptr;
  if (result_len != nullptr) *result_len = 0;
  if (h == nullptr || url == nullptr || hoster_name == nullptr || result == nullptr ||
      result_len == nullptr || hoster_len > INT32_MAX)
    return PSDOM_INVPARAM;
  try {
    parsed_url u;
    const int prc = parse(url, url_len, u);
    if (prc != PSDOM_OK) return prc;
    const trans_list *tl = psdom_find_list(h, type);
    if (tl == nullptr) return PSDOM_INVPARAM;
    if (is_main_page(h, u, hoster_name, hoster_len)) return PSDOM_NOMATCH;
    return run(tl, u, hoster_name, hoster_len, result, result_len, PSDOM_DEFAULT_MAX_LEN);
  } catch (const std::bad_alloc &) {
    return PSDOM_NMEM;
  }
}

void psdomain_free_result(char *result) { free(result); }

// Takes a bare host, not a URL, and also accepts subdomains: "a.example.com" gives 1 when
// "example.com" is registered.
int psdomain_domain_is_hoster(PSDOM h, const char *domain) {
  if (h == nullptr || domain == nullptr) return 0;
  const char *where = nullptr;
  return find_hoster_of(h, domain, &where) != nullptr ? 1 : 0;
}

int psdomain_to_url_simple(const char *psd, unsigned psd_len, const char *hoster_name,
                           int hoster_len, char *out, int out_size) {
  if (psd == nullptr || out == nullptr || hoster_name == nullptr || hoster_len < 0)
    return PSDOM_INVPARAM;
  static constexpr char kScheme[] = "http://";
  constexpr unsigned kSchemeLen = sizeof kScheme - 1;
  // `psd_len` is bounded before the sum is formed, so the sum cannot wrap. The buffer needs 7 +
  // psd_len + 1 bytes: 24 for a 16-character pseudo-domain.
  if (out_size < 0 || psd_len > static_cast<unsigned>(INT32_MAX) - kSchemeLen - 1 ||
      static_cast<unsigned>(out_size) < kSchemeLen + psd_len + 1)
    return PSDOM_NMEM;
  memcpy(out, kScheme, kSchemeLen);
  memcpy(out + kSchemeLen, psd, psd_len);
  out[kSchemeLen + psd_len] = '\0';
  int type = 0;
  const int n = unescape_url(nullptr, &type, out + kSchemeLen, static_cast<int>(psd_len));
  // At least one character must follow the hoster, or the "/" would land on or past the end of the
  // text: for hoster length 11, n = 11 is refused and n = 12 is accepted.
  if (n <= 0 || n <= hoster_len) return PSDOM_PARSE;
  out[kSchemeLen + static_cast<unsigned>(hoster_len)] = '/';
  return PSDOM_OK;
}
