// Lexeme storages (an open trio) and their search contexts.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lexemes_internal.h"

namespace {

// Opens a finished set of database files and answers searches in it. lex_storage_init opens the
// files that are present and checks that their major versions agree; lex_search_init then makes a
// context with its own lookup state that points back at the storage, so the storage must outlive
// it. IP searches go to the IP storage and single words to the lexeme file, while a word fed
// through lex_search_first also advances the phrase search, whose hits lex_search_next hands out.
constexpr const char kSrc[] = "lex_storage.cpp";
constexpr uint32_t kRevision = 18239;

// A path that names a readable, non-empty file.
bool Usable(const char *path) {
  struct stat st;
  return path != nullptr && *path != '\0' && access(path, R_OK) == 0 && stat(path, &st) == 0 &&
         !S_ISDIR(st.st_mode) && st.st_size > 0;
}

}  // namespace

extern "C" {

uint32_t lex_version(void) { return LEX_DB_VERSION; }
uint32_t lex_rev(void) { return kRevision; }
uint32_t lex_db_version(LEX_STORAGE s) { return s ? s->version : 0xFFFFFFFFu; }
const char *lex_strerr(int) { return nullptr; }

// Combinations of type bits other than LEX_ALL have no name and give null.
const char *lex_type_to_str(LEX_TYPE type) {
  switch (type) {
    case LEX_LEXEME: return "LEXEME";
    case LEX_IP: return "IP";
    case LEX_PHRASE: return "PHRASE";
    case LEX_ALL: return "ALL";
    default: return nullptr;
  }
}

LEX_TYPE lex_str_to_type(const char *text) {
  if (text == nullptr) return LEX_NONE;
  // Every type listed here needs a name in lex_type_to_str, since its result goes straight into
  // strcmp(). The comparison is exact, so "ip" does not match.
  static const LEX_TYPE kTypes[] = {LEX_LEXEME, LEX_IP, LEX_PHRASE, LEX_ALL};
  for (LEX_TYPE t : kTypes)
    if (strcmp(lex_type_to_str(t), text) == 0) return t;
  return LEX_NONE;
}

LEX_STORAGE lex_storage_init(const char *lex_path, const char *phi_path, const char *ips_path) {
  // A phrase index cannot be opened on its own, because it works on a clone of the lexeme file.
  if ((lex_path == nullptr && phi_path == nullptr && ips_path == nullptr) ||
      (phi_path != nullptr && lex_path == nullptr)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR, "Database file(s) are invalid");
    return nullptr;
  }
  auto *s = static_cast<lex_storage_t *>(calloc(1, sizeof(lex_storage_t)));
  if (s == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM,
                 "Unable to allocate %d bytes memory for lexemes context",
                 static_cast<int>(sizeof(lex_storage_t)));
    return nullptr;
  }
  // calloc() leaves 0 here, which is a valid descriptor, so -1 has to mark "not open" before
  // lex_storage_close can run.
  s->cdb_lex.cdb_fd = -1;
  // Releases whatever has been opened so far, so each later step can fail without its own cleanup.
  auto fail = [s]() -> LEX_STORAGE {
    lex_storage_close(s);
    return nullptr;
  };

  // A missing, unreadable or empty file counts as an absent part, not as an error; the import
  // likewise leaves out a file that has no records.
  if (Usable(lex_path)) {
    const int fd = open(lex_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_FILE, "Unable to open lexemes CDB file");
      return fail();
    }
    if (cdb_init(&s->cdb_lex, fd) != 0) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_CDB, "Unable to initialize lexemes CDB");
      close(fd);
      // The descriptor was closed just above; resetting both fields keeps lex_storage_close from
      // releasing them a second time.
      s->cdb_lex.cdb_fd = -1;
      s->cdb_lex.cdb_mem = nullptr;
      return fail();
    }
    if (lex_get_version(&s->cdb_lex, &s->version) != LEX_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "Unable to get lexemes DB version");
      return fail();
    }
    // Nested here because the index needs the open lexeme file: without a usable one, the phrase
    // path is ignored.
    if (Usable(phi_path)) {
      s->phrctx = phr_storage_init_clone(phi_path, &s->cdb_lex);
      if (s->phrctx == nullptr) return fail();
    }
  }
  if (Usable(ips_path)) {
    s->ipctx = ip_storage_init(ips_path);
    if (s->ipctx == nullptr) return fail();
  }
  const bool has_lex = lex_has_file(s->cdb_lex);
  // IP ranges alone are enough for a storage, and so is a lexeme file alone.
  if (!has_lex && s->ipctx == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, 0, "Database is empty");
    return fail();
  }
  // The version comes from the lexeme file when there is one, and from the IP file otherwise.
  if (!has_lex) s->version = ip_storage_db_version(s->ipctx);
  // The top byte is the major version: 0x02000005 gives 2. Files whose lower bytes differ may
  // still be opened together.
  const unsigned major = s->version >> 24;
  if ((s->phrctx && (phr_storage_db_version(s->phrctx) >> 24) != major) ||
      (s->ipctx && (ip_storage_db_version(s->ipctx) >> 24) != major)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR, "Inconsistent database files versions");
    return fail();
  }
  return s;
}

LEX_STORAGE lex_storage_init_dir(const char *dir, const char *name) {
  struct stat st;
  if (dir == nullptr || *dir == '\0' || access(dir, R_OK) != 0 || stat(dir, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "Database directory is invalid or inaccessible");
    return nullptr;
  }
  char lex[LEX_PATH_MAX], phi[LEX_PATH_MAX], ips[LEX_PATH_MAX];
  // A name "db" opens db.cdb, db.phi and db.ips; null opens cdb, phi and ips. These match the
  // names lex_import_init_dir builds, and parts that do not exist are left out by
  // lex_storage_init.
  const bool named = name != nullptr;
  if (make_path(lex, sizeof lex, dir, named ? name : nullptr, named ? ".cdb" : "cdb") != 0 ||
      make_path(phi, sizeof phi, dir, named ? name : nullptr, named ? ".phi" : "phi") != 0 ||
      make_path(ips, sizeof ips, dir, named ? name : nullptr, named ? ".ips" : "ips") != 0)
    return nullptr;
  return lex_storage_init(lex, phi, ips);
}

void lex_storage_close(LEX_STORAGE s) {
  if (s == nullptr) return;
  // The phrase storage is closed before the lexeme file it was cloned from.
  phr_storage_close(s->phrctx);
  ip_storage_close(s->ipctx);
  cdb_close(&s->cdb_lex);
  free(s);
}

int lex_storage_mlock(LEX_STORAGE s) {
  if (s == nullptr || !lex_has_file(s->cdb_lex)) {
    errno = EINVAL;
    return -1;
  }
  // Pins just the lexeme file's mapping in memory; the phrase index and IP ranges are not covered.
  // Failures are reported the way mlock() does, through errno.
  return mlock(s->cdb_lex.cdb_mem, s->cdb_lex.cdb_fsize);
}

int lex_storage_munlock(LEX_STORAGE s) {
  if (s == nullptr || !lex_has_file(s->cdb_lex)) {
    errno = EINVAL;
    return -1;
  }
  return munlock(s->cdb_lex.cdb_mem, s->cdb_lex.cdb_fsize);
}

int lex_info(LEX_STORAGE s, lex_info_t *info) {
  if (s == nullptr) return LEX_API;
  if (info == nullptr) return LEX_BADPAR;
  // Without a phrase index the call succeeds and the figures stay zero.
  memset(info, 0, sizeof *info);
  if (s->phrctx) return phr_storage_info(s->phrctx, &info->phr_info);
  return LEX_OK;
}

int lex_set_chr_frame(LEX_STORAGE s, uint32_t frame_length) {
  // The frame belongs to the phrase index, so a storage without one is refused like a missing
  // storage.
  if (s == nullptr || s->phrctx == nullptr) return LEX_API;
  return phr_storage_set_coherency_frame(s->phrctx, frame_length);
}

LEX_SEARCH lex_search_init(LEX_STORAGE s) {
  if (s == nullptr) return nullptr;
  auto *x = static_cast<lex_search_t *>(calloc(1, sizeof(lex_search_t)));
  if (x == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0,
                 "Unable to allocate %d bytes memory for lexemes search context",
                 static_cast<int>(sizeof(lex_search_t)));
    return nullptr;
  }
  x->ctx = s;
  // A lookup changes the position kept in the cdb structure, so each context works on its own
  // copy. Without a lexeme file the clone is made from null, and lex_search_alone checks for that.
  cdb_clone(&x->cdb_clone, lex_has_file(s->cdb_lex) ? &s->cdb_lex : nullptr);
  // phsctx stays null when there is no phrase index, and the search calls below use that to choose
  // their path.
  if (s->phrctx != nullptr) {
    x->phsctx = phr_search_init(s->phrctx);
    if (x->phsctx == nullptr) {
      lex_search_close(x);
      return nullptr;
    }
  }
  return x;
}

void lex_search_close(LEX_SEARCH x) {
  if (x == nullptr) return;
  // Releases the phrase search and the context itself; the storage belongs to the caller and stays
  // open.
  phr_search_close(x->phsctx);
  free(x);
}

void lex_search_restart(LEX_SEARCH x) {
  if (x != nullptr) phr_search_restart(x->phsctx);
}

int lex_search_setopt(LEX_SEARCH x, uint32_t options) {
  if (x == nullptr || x->phsctx == nullptr) return LEX_API;
  return phr_search_setopt(x->phsctx, options);
}

uint32_t lex_search_getopt(LEX_SEARCH x) {
  return x == nullptr ? 0 : phr_search_getopt(x->phsctx);
}

int lex_search_alone(LEX_SEARCH x, LEX_TYPE type, const char *word, uint32_t length, uint32_t *id,
                     const void **data, uint32_t *dsize) {
  // Cleared before the checks, so an error or a miss leaves no old values with the caller.
  if (id) *id = 0;
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (x == nullptr) return LEX_API;
  if (type == LEX_NONE || (type & LEX_PHRASE) || word == nullptr || length == 0)
    return LEX_BADPAR;
  // A lone lookup breaks off a phrase that earlier words had begun to match.
  phr_search_restart(x->phsctx);
  if (type == LEX_IP && x->ctx->ipctx != nullptr)
    return ip_storage_search_n(x->ctx->ipctx, word, length, data, dsize, id);
  if (!lex_has_file(x->cdb_clone)) return 0;
  uint32_t lid = 0, ds = 0;
  lex_t lx;
  const unsigned char *d = nullptr;
  const int rc = lex_search_common(&x->cdb_clone, word, length, &lid, &lx, &ds, &d,
                                   lex_storage_major(x->ctx));
  if (rc <= 0) return rc;
  // The merged file also holds words that occur merely inside phrases. Without the flag set by
  // StoreLexeme such a word counts as not found.
  if (!(lx.flags & LEX_LEX)) return 0;
  if (id) *id = lid;
  // Pointer and size are handed out together or not at all, since one is useless without the
  // other.
  if (data && dsize) {
    *data = d;
    *dsize = ds;
  }
  return 1;
}

int lex_search_first_flags(LEX_SEARCH x, LEX_TYPE type, const char *word, uint32_t length,
                           uint32_t *id, const void **data, uint32_t *dsize,
                           unsigned char *flags) {
  if (id) *id = 0;
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (flags) *flags = 0;
  if (x == nullptr) return LEX_API;
  if (type == LEX_NONE || word == nullptr || length == 0) return LEX_BADPAR;
  if (type == LEX_IP) {
    phr_search_restart(x->phsctx);
    if (x->ctx->ipctx == nullptr) return 0;
    return ip_storage_search_n(x->ctx->ipctx, word, length, data, dsize, id);
  }
  // With no phrase index just the lexeme file can answer, so the phrase bit, which
  // lex_search_alone would refuse, is taken out.
  if (x->phsctx == nullptr) {
    const int r = lex_search_alone(x, type & ~LEX_PHRASE, word, length, id, data, dsize);
    if (r > 0 && flags) *flags = LEX_LEX;
    return r;
  }
  uint32_t lid = 0, ds = 0;
  const unsigned char *d = nullptr;
  unsigned char fl = 0;
  // One call both looks the word up and moves the phrase search on, so the words of a text must be
  // passed in their order.
  const int r = phr_search(x->phsctx, word, length, nullptr, &lid, &d, &ds, &fl);
  // The outputs still hold the zeros set at the start.
  if (r < 0) return r;
  if (id) *id = lid;
  if (data && dsize) {
    *data = d;
    *dsize = ds;
  }
  if (flags) *flags = fl;
  // The word itself counts as one more hit when it has an id: a phrase result of 2 with a nonzero
  // id returns 3.
  return r + (lid != 0 ? 1 : 0);
}

int lex_search_first(LEX_SEARCH x, LEX_TYPE type, const char *word, uint32_t length, uint32_t *id,
                     const void **data, uint32_t *dsize) {
  return lex_search_first_flags(x, type, word, length, id, data, dsize, nullptr);
}

int lex_search_next(LEX_SEARCH x, uint32_t *phrase_id, const void **data, uint32_t *dsize,
                    const uint32_t **coherency, uint32_t *coherency_len,
                    const uint32_t **lex_coherency, uint32_t *lex_coherency_len,
                    const uint32_t **words, uint32_t *word_count) {
  if (x == nullptr) {
    if (phrase_id) *phrase_id = 0;
    return LEX_API;
  }
  // Without a phrase index there is nothing to fetch, so the outputs are cleared and 0 ends the
  // caller's loop.
  if (x->phsctx == nullptr) {
    if (phrase_id) *phrase_id = 0;
    if (data) *data = nullptr;
    if (dsize) *dsize = 0;
    if (coherency) *coherency = nullptr;
    if (coherency_len) *coherency_len = 0;
    if (lex_coherency) *lex_coherency = nullptr;
    if (lex_coherency_len) *lex_coherency_len = 0;
    if (words) *words = nullptr;
    if (word_count) *word_count = 0;
    return 0;
  }
  // A local pointer bridges the different pointer types and lets the caller pass null for `data`.
  const unsigned char *d = nullptr;
  const int r = phr_search_result(x->phsctx, phrase_id, &d, dsize, coherency_len, coherency,
                                  lex_coherency_len, lex_coherency, word_count, words);
  if (data) *data = d;
  return r;
}

int lex_search_phrase(LEX_SEARCH x, const char *text, uint32_t length, uint32_t *phrase_id,
                      const void **data, uint32_t *dsize) {
  if (phrase_id) *phrase_id = 0;
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (x == nullptr) return LEX_API;
  if (text == nullptr || length == 0) return LEX_BADPAR;
  // A storage without phrases gives "not found" here, not an error.
  if (x->phsctx == nullptr) return 0;
  const unsigned char *d = nullptr;
  const int r = phr_search_phrase(x->phsctx, text, length, phrase_id, &d, dsize);
  if (data) *data = d;
  return r;
}

}  // extern "C"
