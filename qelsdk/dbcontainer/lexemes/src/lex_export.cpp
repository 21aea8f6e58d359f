// Database export: the lexemes, phrases and IP ranges of an open storage,
// as text lines or as records handed to a callback, and the whole database
// back as the source text the importer reads.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "lexemes_internal.h"

namespace {

constexpr const char kSrc[] = "lex_export.cpp";
constexpr uint32_t kTextMax = 2048;  // converted data of one entry

#define LX_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

// Calls `fn(key, klen, data, dsize)` for every lexeme of the lexeme file, in
// file order; records without data of their own (phrase words, the version
// record) are passed over. The first non-zero result of `fn` ends the walk
// and is returned; so does a record that does not decode.
template <typename Fn>
int WalkLexemes(LEX_STORAGE s, Fn fn) {
  if (!lex_has_file(s->cdb_lex)) return LEX_OK;
  struct cdb c;
  cdb_clone(&c, &s->cdb_lex);
  unsigned cpos = 0;
  cdb_seqinit(&cpos, &c);
  for (;;) {
    const int r = cdb_seqnext(&cpos, &c);
    if (r == 0) return LEX_OK;
    if (r < 0) {
      // A record that runs outside the file: the export cannot go on, and
      // stopping silently would report a truncated export as complete.
      LX_ERR(errno, LEX_CDB, "Lexemes CDB sequential reading error");
      return LEX_CDB;
    }
    const char *key = nullptr;
    const unsigned char *data = nullptr;
    uint32_t klen = 0, dsize = 0;
    lex_t lx;
    const int rc = lex_read(&c, &key, &klen, nullptr, &lx, &dsize, &data, lex_storage_major(s));
    if (rc != LEX_OK) return rc;
    if (!(lx.flags & LEX_LEX) || dsize == 0 || data == nullptr) continue;
    const int fr = fn(key, klen, data, dsize);
    if (fr != 0) return fr;
  }
}

// Writes "key,text\n"; LEX_FILE (logged) when the stream refuses it.
int WriteLine(FILE *out, const char *key, uint32_t klen, const char *text, uint32_t tlen) {
  if ((klen != 0 && fwrite(key, 1, klen, out) != klen) || fputc(',', out) == EOF ||
      (tlen != 0 && fwrite(text, 1, tlen, out) != tlen) || fputc('\n', out) == EOF) {
    LX_ERR(errno, LEX_FILE, "Unable to write line to the output");
    return LEX_FILE;
  }
  return LEX_OK;
}

// Context of the source-text export.
struct TrustExport {
  LEXPK_UNPACKER unpacker = nullptr;  // null for databases of major version 2
  FILE *out = nullptr;
  LEX_TYPE kind = LEX_NONE;  // the kind being exported
  int error = LEX_OK;        // the first write error
};

bool IsWordByte(char c) {
  return c != ' ' && c != '\t' && c != ',' && c != '\r' && c != '\n' && c != '\0';
}

// Whether the source text can carry `key` as an entry of `kind`: a line
// holding it must read back as that entry and nothing else. A lexeme is one
// word; a phrase is words joined by single spaces; no key may hold a comma
// or a line end, which would end it early or start a further line.
bool FitsSourceText(LEX_TYPE kind, const char *key, uint32_t klen) {
  if (key == nullptr || klen == 0) return false;
  for (uint32_t i = 0; i < klen; ++i) {
    const char c = key[i];
    if (IsWordByte(c)) continue;
    if (kind == LEX_IP && (c == ' ' || c == '\t')) continue;
    if (kind == LEX_PHRASE && c == ' ' && i != 0 && i + 1 < klen && key[i + 1] != ' ') continue;
    return false;
  }
  return true;
}

// The record callback of the source-text export: "key,NAME,CC,PP,RR\n" for
// every entry that carries a trust class. Returns 0 for an entry written or
// passed over, non-zero for one the caller reports as skipped.
int ExportTrustClass(void *context, const char *key, uint32_t klen, const unsigned char *data,
                     uint32_t dsize) {
  auto *x = static_cast<TrustExport *>(context);
  if (x == nullptr || data == nullptr || dsize == 0) return -1;
  if (x->error != LEX_OK) return x->error;
  QELSDK_MSG_TRUST_CLASS tc;
  if (x->unpacker != nullptr) {
    if (lexpk_unpacker_set_data(x->unpacker, data, dsize) < 0) return -1;
    int r = lexpk_unpacker_set_section(x->unpacker, 0, 0);
    if (r <= 0) return r;
    r = lexpk_unpacker_set_field(x->unpacker, LEXPK_SDK);
    if (r <= 0) return r;
    lexpkf_sdk_t sdk;
    uint32_t written = 0;
    if (lexpk_unpacker_unpack(x->unpacker, &sdk, sizeof sdk, &written) != LEX_OK ||
        written != sizeof sdk)
      return -1;
    // The inverse of the import's conversion (import_trust_class).
    tc.trust = sdk.type;
    tc.classId = static_cast<unsigned char>(sdk.rule_id >> 8);
    tc.probability = static_cast<unsigned char>(sdk.rule_id & 0xff);
    tc.reserved = static_cast<unsigned char>((sdk.score & 0x7f) | (sdk.case_sens ? 0x80 : 0));
  } else {
    if (dsize != sizeof tc) {
      LX_ERR(0, LEX_FAIL, "Inavalid data size");
      return LEX_FAIL;
    }
    memcpy(&tc, data, sizeof tc);
  }
  if (!FitsSourceText(x->kind, key, klen)) {
    QELSDK_WARN(kSrc, __func__, __LINE__,
                "Key of %u bytes cannot be written as source text, skipping", klen);
    return 0;
  }
  char text[kTextMax];
  if (qelsdk_trust_class_to_string(&tc, text, sizeof text) != 0) return -1;
  const int rc = WriteLine(x->out, key, klen, text, static_cast<uint32_t>(strlen(text)));
  if (rc != LEX_OK) x->error = rc;
  return rc;
}

// lexemes_export with the code of the failure.
int ExportSource(const char *dbdir, const char *name, LEX_TYPE type, FILE *out) {
  if (dbdir == nullptr || out == nullptr) return LEX_BADPAR;
  LEX_STORAGE s = lex_storage_init_dir(dbdir, name);
  if (s == nullptr) return LEX_FILE;
  TrustExport x;
  x.out = out;
  int rc = LEX_OK;
  if (lex_storage_major(s) > 2) {
    x.unpacker = lexpk_unpacker_init();
    if (x.unpacker == nullptr) rc = LEX_NOMEM;
  }
  // One kind at a time, in the order of lex_export_ext, so that each key is
  // checked against the form of its kind.
  for (LEX_TYPE kind : {LEX_LEXEME, LEX_PHRASE, LEX_IP}) {
    if (rc != LEX_OK || !(type & kind)) continue;
    x.kind = kind;
    rc = lex_export_ext(s, kind, ExportTrustClass, &x);
    // A failed write is reported by the callback as a skipped entry; it
    // fails the export all the same.
    if (rc == LEX_OK) rc = x.error;
  }
  if (rc == LEX_OK && (fflush(out) != 0 || ferror(out))) {
    LX_ERR(errno, LEX_FILE, "Unable to write line to the output");
    rc = LEX_FILE;
  }
  lexpk_unpacker_free(x.unpacker);
  lex_storage_close(s);
  return rc;
}

}  // namespace

extern "C" {

int lex_export(LEX_STORAGE s, FILE *out, LEX_TYPE type, LEX_DATA_EXPORT data_export,
               void *ucontext) {
  if (s == nullptr) return LEX_API;
  if (out == nullptr || data_export == nullptr) return LEX_BADPAR;
  int rc = LEX_OK;
  if (type & LEX_LEXEME) {
    char text[kTextMax];
    rc = WalkLexemes(
        s, [&](const char *key, uint32_t klen, const unsigned char *data, uint32_t dsize) -> int {
          uint32_t written = 0;
          const int r = data_export(data, dsize, text, kTextMax, &written, ucontext);
          if (r != 0 || written > kTextMax) {
            QELSDK_WARN(kSrc, "lex_export", __LINE__, "Unable to export data for lexeme, skipping");
            return 0;
          }
          return WriteLine(out, key, klen, text, written);
        });
    if (rc != LEX_OK) return rc;
  }
  if ((type & LEX_PHRASE) && s->phrctx != nullptr) {
    rc = phr_storage_export(s->phrctx, out, data_export, ucontext);
    if (rc != LEX_OK) return rc;
  }
  if ((type & LEX_IP) && s->ipctx != nullptr)
    rc = ip_storage_export(s->ipctx, out, data_export, ucontext);
  return rc;
}

int lex_export_ext(LEX_STORAGE s, LEX_TYPE type, LEX_DATA_EXPORT_EXT data_export_ext,
                   void *ucontext) {
  if (s == nullptr) return LEX_API;
  if (data_export_ext == nullptr) return LEX_BADPAR;
  int rc = LEX_OK;
  if (type & LEX_LEXEME) {
    rc = WalkLexemes(
        s, [&](const char *key, uint32_t klen, const unsigned char *data, uint32_t dsize) -> int {
          if (data_export_ext(ucontext, key, klen, data, dsize) != 0)
            QELSDK_WARN(kSrc, "lex_export_ext", __LINE__,
                        "Unable to export data for lexeme, skipping");
          return 0;
        });
    if (rc != LEX_OK) return rc;
  }
  if ((type & LEX_PHRASE) && s->phrctx != nullptr) {
    rc = phr_storage_export_ext(s->phrctx, data_export_ext, ucontext);
    if (rc != LEX_OK) return rc;
  }
  if ((type & LEX_IP) && s->ipctx != nullptr)
    rc = ip_storage_export_ext(s->ipctx, data_export_ext, ucontext);
  return rc;
}

int lexemes_export(const char *dbdir, LEX_TYPE type, FILE *out) {
  return ExportSource(dbdir, nullptr, type, out) == LEX_OK ? 0 : -1;
}

int lexemes_export_file(const char *dbdir, const char *name, LEX_TYPE type, const char *out_path) {
  if (dbdir == nullptr || out_path == nullptr || *out_path == '\0') return LEX_BADPAR;
  char tmp[LEX_PATH_MAX + 8];
  const int n = snprintf(tmp, sizeof tmp, "%sXXXXXX", out_path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    LX_ERR(0, LEX_BADPAR, "Output path is too long");
    return LEX_BADPAR;
  }
  const int fd = qelsdk_mkstemp(tmp, 0, 0666);
  if (fd < 0) {
    LX_ERR(errno, LEX_FILE, "Unable to create a file beside %s", out_path);
    return LEX_FILE;
  }
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    LX_ERR(errno, LEX_FILE, "Unable to open %s for writing", tmp);
    close(fd);
    unlink(tmp);
    return LEX_FILE;
  }
  int rc = ExportSource(dbdir, name, type, out);
  if (fclose(out) != 0 && rc == LEX_OK) {
    LX_ERR(errno, LEX_FILE, "Unable to write %s", tmp);
    rc = LEX_FILE;
  }
  if (rc == LEX_OK && rename(tmp, out_path) != 0) {
    LX_ERR(errno, LEX_FILE, "Unable to rename %s to %s", tmp, out_path);
    rc = LEX_FILE;
  }
  if (rc != LEX_OK) unlink(tmp);
  return rc;
}

}  // extern "C"
