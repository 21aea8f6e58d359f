// Record level of the lexeme file and the small helpers every database
// library shares. See lexdb_internal.h for the formats.
#include "lexdb_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qelsdk_coding_internal.h"

namespace {

// Reads and checks records of the lexeme file and supplies the buffer, path, line and token
// helpers. A caller positions a tinycdb handle either by word (lex_search_common, through
// cdb_find) or by file offset (lex_get_lexeme_common, through cdb_set), and both paths end in
// lex_read, which decodes whatever record the handle stands on. The position lives in the handle,
// so a later lookup on the same handle replaces it. The major version passed in selects the value
// layout; lex_get_version supplies the full version, whose top byte is that number.
constexpr const char kSrc[] = "lexdb_file.cpp";
constexpr uint32_t kSoftMax = 2048;
// Key of the version record: four zero bytes.
constexpr unsigned char kVersionKey[4] = {0, 0, 0, 0};

}  // namespace

extern "C" {

// The caller owns *buf and releases it with free(). *len must always match the allocation, because
// it alone decides whether to grow or shrink. Through ensure_databuf, a 2048-byte buffer asked for
// 3000 becomes exactly 3000, and a later call with size 0 cuts it back to 2048.
int ensure_databuf_ext(unsigned char **buf, uint32_t *len, uint32_t size, uint32_t soft_max,
                       uint32_t max) {
  if (buf == nullptr || len == nullptr) return LEX_BADPAR;
  if (size == 0) {
    if (*buf == nullptr) {
      *buf = static_cast<unsigned char *>(malloc(soft_max));
      if (*buf == nullptr) {
        LEX_LOG_ERROR(kSrc, errno, LEX_NOMEM, "Unable to allocate memory for data!");
        *len = 0;
        return LEX_NOMEM;
      }
      *len = soft_max;
    } else if (*len > soft_max) {
      void *p = realloc(*buf, soft_max);
      if (p == nullptr) {
        LEX_LOG_ERROR(kSrc, errno, LEX_NOMEM, "Unable to reallocate memory for data!");
        return LEX_NOMEM;
      }
      *buf = static_cast<unsigned char *>(p);
      *len = soft_max;
    }
    return LEX_OK;
  }
  if (size > max) {
    LEX_LOG_ERROR(kSrc, 0, LEX_NOMEM, "To huge data (size %u, max %u)!", size, max);
    return LEX_NOMEM;
  }
  if (*buf == nullptr) {
    *buf = static_cast<unsigned char *>(malloc(size));
    if (*buf == nullptr) {
      LEX_LOG_ERROR(kSrc, errno, LEX_NOMEM, "Unable to allocate memory for data!");
      *len = 0;
      return LEX_NOMEM;
    }
    *len = size;
  } else if (*len < size) {
    // The result goes to a temporary first: on failure realloc leaves the old block allocated, and
    // overwriting *buf with null would leak it.
    void *p = realloc(*buf, size);
    if (p == nullptr) {
      LEX_LOG_ERROR(kSrc, errno, LEX_NOMEM, "Unable to reallocate memory for data!");
      return LEX_NOMEM;
    }
    *buf = static_cast<unsigned char *>(p);
    *len = size;
  }
  return LEX_OK;
}

int ensure_databuf(unsigned char **buf, uint32_t *len, uint32_t size) {
  return ensure_databuf_ext(buf, len, size, kSoftMax, LEX_MAX_DATA);
}

// The 2 in the length test covers a slash and the terminator, and equality is refused too. "/a"
// with "cdb" needs 7 bytes, yet 2 + 3 + 2 = 7 is rejected for a 7-byte buffer and accepted from 8
// on.
int make_path(char *buf, size_t size, const char *dir, const char *name, const char *suffix) {
  if (buf == nullptr || size == 0 || dir == nullptr) return LEX_BADPAR;
  const size_t dl = strlen(dir), nl = name ? strlen(name) : 0, sl = suffix ? strlen(suffix) : 0;
  // Each length is below the address space, so the sum cannot wrap before
  // the comparison with a buffer size.
  if (dl + nl + sl + 2 >= size) {
    buf[0] = '\0';
    return -1;
  }
  size_t pos = 0;
  memcpy(buf, dir, dl);
  pos = dl;
  if (dl == 0 || dir[dl - 1] != '/') buf[pos++] = '/';
  if (nl) memcpy(buf + pos, name, nl);
  pos += nl;
  if (sl) memcpy(buf + pos, suffix, sl);
  pos += sl;
  buf[pos] = '\0';
  return 0;
}

size_t strnspn(const char *text, size_t length, const char *set) {
  // An empty set is answered here. In the loop, the NUL test is needed because strchr would
  // otherwise find the terminator of the set.
  if (text == nullptr || set == nullptr || *set == '\0') return 0;
  size_t n = 0;
  while (n < length && text[n] != '\0' && strchr(set, text[n]) != nullptr) ++n;
  return n;
}

const char *strnpbrk(const char *text, size_t length, const char *set) {
  if (text == nullptr) return nullptr;
  for (size_t i = 0; i < length; ++i) {
    // A NUL byte is never a member of the set (strchr would match the
    // terminator of `set`).
    if (text[i] != '\0' && set != nullptr && strchr(set, text[i]) != nullptr) return text + i;
  }
  return text + length;
}

// Each call leaves ctx->pos on the delimiter after the token, and the next call skips it. With "a,
// b" and delimiters ", " the first call returns "a" and stops at index 1, the second skips two
// bytes and returns "b", the third finds pos at the end and returns null. Tokens point into the
// caller's text, which must outlive them.
const char *lex_strntok(const char *text, size_t length, const char *delims, lex_strntok_ctx *ctx,
                        size_t *toklen) {
  if (toklen) *toklen = 0;
  if (ctx == nullptr) return nullptr;
  if (text != nullptr) {
    ctx->pos = text;
    ctx->end = text + length;
  }
  if (ctx->pos == nullptr || ctx->pos >= ctx->end) return nullptr;
  const size_t left = static_cast<size_t>(ctx->end - ctx->pos);
  const size_t skip = strnspn(ctx->pos, left, delims);
  if (skip == left) {
    ctx->pos = ctx->end;
    return nullptr;
  }
  const char *start = ctx->pos + skip;
  const char *stop = strnpbrk(start, left - skip, delims);
  ctx->pos = stop;
  if (toklen) *toklen = static_cast<size_t>(stop - start);
  return start;
}

// No terminator is written and a CR before the LF is kept. A last line without LF still counts as
// a line if it holds a byte. getc_unlocked takes no stream lock, so no other thread may use fp
// meanwhile.
int lex_read_line(FILE *fp, char *buf, size_t cap, size_t *len) {
  *len = 0;
  size_t n = 0;
  for (;;) {
    const int c = getc_unlocked(fp);
    if (c == EOF) {
      if (ferror(fp)) return LEX_FILE;
      if (n == 0) return 0;
      break;
    }
    if (c == '\n') break;
    // Tested only when another byte must be stored, so a line of exactly cap bytes followed by LF
    // is accepted.
    if (n == cap) return LEX_FAIL;
    buf[n++] = static_cast<char>(c);
  }
  *len = n;
  return 1;
}

// Fills in the same position fields a successful cdb_find would, so the tinycdb accessors and
// lex_read work afterwards. On failure the previous position stays.
int cdb_set(struct cdb *cdb, uint32_t lex_id) {
  if (cdb == nullptr || lex_id == 0) return LEX_BADPAR;
  const uint32_t dend = cdb->cdb_dend;
  // The order matters: lex_id > dend is ruled out before the unsigned subtraction, which would
  // otherwise wrap. The 8 bytes are the two length words.
  if (cdb->cdb_mem == nullptr || lex_id < LEX_CDB_FIRST_RECORD || lex_id > dend ||
      dend - lex_id < 8)
    return LEX_FAIL;
  const unsigned char *p = cdb->cdb_mem + lex_id;
  const uint32_t klen = qelsdk_get_u32le(p), vlen = qelsdk_get_u32le(p + 4);
  // With dend 2100 and lex_id 2048, room is 44; a 5-byte key then allows a value of at most 39
  // bytes. Comparing by subtraction avoids overflow from huge stored lengths.
  const uint32_t room = dend - lex_id - 8;
  if (klen > room || vlen > room - klen) return LEX_FAIL;
  cdb->cdb_kpos = lex_id + 8;
  cdb->cdb_klen = klen;
  cdb->cdb_vpos = lex_id + 8 + klen;
  cdb->cdb_vlen = vlen;
  return LEX_OK;
}

// The clone shares the mapping, so it must not be used once the owning handle is closed.
void cdb_clone(struct cdb *clone, const struct cdb *from) {
  if (clone == nullptr) return;
  if (from == nullptr) {
    memset(clone, 0, sizeof *clone);
    clone->cdb_fd = -1;
    return;
  }
  *clone = *from;
  clone->cdb_fd = -1;
}

// A descriptor of -1 marks a clone or closed handle, whose mapping must not be released here.
// Setting it after the free makes a second call harmless.
int cdb_close(struct cdb *cdb) {
  if (cdb == nullptr || cdb->cdb_fd == -1) return 0;
  const int fd = cdb->cdb_fd;
  cdb_free(cdb);
  cdb->cdb_fd = -1;
  cdb->cdb_mem = nullptr;
  return close(fd);
}

// Decodes into locals and fills the outputs only at the end, so every failure leaves them cleared.
int lex_read(const struct cdb *cdb, const char **key, uint32_t *klen, uint32_t *lex_id, lex_t *lex,
             uint32_t *dsize, const unsigned char **data, unsigned version) {
  if (key) *key = nullptr;
  if (klen) *klen = 0;
  if (lex_id) *lex_id = 0;
  if (lex) memset(lex, 0, sizeof *lex);
  if (dsize) *dsize = 0;
  if (data) *data = nullptr;
  if (cdb == nullptr) return LEX_BADPAR;

  const uint32_t kl = cdb_keylen(cdb);
  if (kl > LEX_MAX_KEY) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Too long lexeme (length %u, max %u)", kl, LEX_MAX_KEY);
    return LEX_FAIL;
  }
  const uint32_t vl = cdb_datalen(cdb);
  const auto *v = static_cast<const unsigned char *>(vl ? cdb_getdata(cdb) : nullptr);
  const auto *k = static_cast<const char *>(kl ? cdb_getkey(cdb) : nullptr);
  if ((vl != 0 && v == nullptr) || (kl != 0 && k == nullptr)) {
    LEX_LOG_ERROR(kSrc, errno, LEX_CDB, "CDB data reading error");
    return LEX_CDB;
  }
  // The record starts 8 bytes (the two lengths) before its key.
  const uint32_t rec = cdb_keypos(cdb) - 8;

  lex_t lx{};
  const unsigned char *d = nullptr;
  uint32_t ds = 0;
  if (version > 2) {
    if (vl == 0) {
      LEX_LOG_ERROR(kSrc, 0, LEX_CDB, "CDB data reading error");
      return LEX_CDB;
    }
    lx.flags = v[0];
    uint32_t start = 1;
    if (lx.flags & LEX_PEP) {
      if (vl < 5) {
        LEX_LOG_ERROR(kSrc, 0, LEX_CDB, "CDB data reading error");
        return LEX_CDB;
      }
      lx.phi_entry = qelsdk_get_u32be(v + 1);
      start = 5;
    }
    lx.phi_id = rec;
    // Cannot wrap: vl is at least 1, or at least 5 when an entry point is present. A 7-byte value
    // starting with flags 0x50 has its entry point in bytes 1 to 4 and 2 bytes of data.
    ds = vl - start;
    if (ds > LEX_MAX_DATA) {
      LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Too long data (length: %u, max %u)", ds, LEX_MAX_DATA);
      return LEX_FAIL;
    }
    if (lx.flags & LEX_LEX) {
      d = ds ? v + start : nullptr;
    } else {
      ds = 0;
    }
  } else {
    if (vl < 4 || vl > 12) {
      LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Invalid data length");
      return LEX_FAIL;
    }
    lx.flags = LEX_LEX;
    // The old layout has no flags byte, so flags are derived from the length: 4 bytes give
    // LEX_LEX, 8 add LEX_PHR and the phrase number, 12 add LEX_PEP and the entry point.
    if (vl >= 8) {
      lx.flags |= LEX_PHR;
      lx.phi_id = qelsdk_get_u32le(v + 4);
    }
    if (vl == 12) {
      lx.flags |= LEX_PEP;
      lx.phi_entry = qelsdk_get_u32le(v + 8);
    }
    d = v;
    ds = 4;
  }
  if (key) *key = k;
  if (klen) *klen = kl;
  if (lex_id) *lex_id = rec;
  if (lex) *lex = lx;
  if (dsize) *dsize = ds;
  if (data) *data = d;
  return LEX_OK;
}

int lex_search_common(struct cdb *cdb, const char *word, uint32_t length, uint32_t *lex_id,
                      lex_t *lex, uint32_t *dsize, const unsigned char **data, unsigned version) {
  if (lex_id) *lex_id = 0;
  if (lex) memset(lex, 0, sizeof *lex);
  if (dsize) *dsize = 0;
  if (data) *data = nullptr;
  if (cdb == nullptr || word == nullptr || length == 0) return LEX_BADPAR;
  // A handle without a mapping is treated as an empty database: the word is absent, not an error.
  if (cdb->cdb_mem == nullptr) return 0;
  const int rc = cdb_find(cdb, word, length);
  if (rc < 0) {
    LEX_LOG_ERROR(kSrc, errno, LEX_CDB, "CDB lexeme search error");
    return LEX_CDB;
  }
  if (rc == 0) return 0;
  const int r = lex_read(cdb, nullptr, nullptr, lex_id, lex, dsize, data, version);
  // lex_read reports success as 0, which here would mean absent, so it is turned into 1.
  return r < 0 ? r : 1;
}

int lex_get_lexeme_common(struct cdb *cdb, uint32_t lex_id, const char **key, uint32_t *klen,
                          lex_t *lex, const unsigned char **data, uint32_t *dsize,
                          unsigned version) {
  if (key) *key = nullptr;
  if (klen) *klen = 0;
  if (lex) memset(lex, 0, sizeof *lex);
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (cdb == nullptr || lex_id == 0) return LEX_BADPAR;
  const int rc = cdb_set(cdb, lex_id);
  if (rc < 0) return rc;
  return lex_read(cdb, key, klen, nullptr, lex, dsize, data, version);
}

// The old version is stored before the lookup, so a file without the record yields it with LEX_OK.
// The lookup moves the handle's position.
int lex_get_version(struct cdb *cdb, uint32_t *version) {
  if (cdb == nullptr || version == nullptr) return LEX_BADPAR;
  *version = LEX_DB_VERSION_OLD;
  const int rc = cdb_find(cdb, kVersionKey, sizeof kVersionKey);
  if (rc < 0) {
    LEX_LOG_ERROR(kSrc, errno, LEX_CDB, "CDB lexeme search error");
    return LEX_CDB;
  }
  if (rc == 0) return LEX_OK;
  if (cdb_datalen(cdb) != 4) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Invalid database version size");
    return LEX_FAIL;
  }
  const auto *v = static_cast<const unsigned char *>(cdb_getdata(cdb));
  if (v == nullptr) {
    LEX_LOG_ERROR(kSrc, errno, LEX_CDB, "CDB data reading error");
    return LEX_CDB;
  }
  *version = qelsdk_get_u32be(v);
  return LEX_OK;
}

int lex_put_version(struct cdb_make *cdbm) {
  unsigned char v[4];
  qelsdk_put_u32be(v, LEX_DB_VERSION);
  if (cdbm == nullptr || cdb_make_add(cdbm, kVersionKey, sizeof kVersionKey, v, sizeof v) != 0) {
    LEX_LOG_ERROR(kSrc, errno, LEX_CDB, "Unable to put lexemes DB version to CDB");
    return LEX_CDB;
  }
  return LEX_OK;
}

// Digits are taken greedily, three at most. "1.2.3.4567" matches up to the 6, leaving the caller
// to judge what follows, while "1234.5.6.7" fails because a 4 stands where a dot is required.
const char *lexdb_match_dotted(const char *p, const char *end) {
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (p >= end || *p != '.') return nullptr;
      ++p;
    }
    const char *start = p;
    while (p < end && p - start < 3 && *p >= '0' && *p <= '9') ++p;
    if (p == start) return nullptr;
  }
  return p;
}

}  // extern "C"
