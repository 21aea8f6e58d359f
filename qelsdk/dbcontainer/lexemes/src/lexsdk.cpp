// Packed-data interface: a thin layer over the import, the storage and
// search, and the export, storing a tool's bytes as the RAW field of
// section (0, 0).
#include "lexsdk.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lexemes_internal.h"

// Wraps a caller's bytes in a packed record on import and takes them out again on search and
// export. Each handle pairs a handle of the lexeme layer with a packer or unpacker of its own. A
// search handle also holds the current result: each look-up clears it, asks the layer below and
// sends the outcome through TakeResult, and the getters then read what was kept. Export walks the
// database below and unpacks each entry inside a callback before the caller's own callback sees
// it.
struct lexsdk_import_t {
  LEX_IMPORT ictx;
  LEXPK_PACKER packer;
};

struct lexsdk_storage_t {
  LEX_STORAGE ctx;
  LEXPK_UNPACKER unpacker;
};

struct lexsdk_pinfo_t {
  const uint32_t *chr, *lex_chr, *lexemes;
  uint32_t chr_len, lex_chr_len, lexemes_len;
};

// The handle owns sctx and unpacker and frees them on close. The data pointer and the pinfo arrays
// are borrowed from the layers below and are not freed here.
struct lexsdk_search_t {
  LEX_SEARCH sctx;
  LEXPK_UNPACKER unpacker;  // attached to the current result's data
  const void *data;         // the current result's data, or null
  uint32_t dsize;
  LEX_TYPE type;  // the kind asked for by the call that made the result
  uint32_t id;    // 0: no current result
  lexsdk_pinfo_t pinfo;
};

namespace {

constexpr const char kSrc[] = "lexsdk.cpp";

// Leaves `type` and the unpacker as they are: each look-up sets the type itself, and the getters
// test `id` and `data` before they touch the unpacker.
void ClearResult(lexsdk_search_t *se) {
  se->data = nullptr;
  se->dsize = 0;
  se->id = 0;
  memset(&se->pinfo, 0, sizeof se->pinfo);
}

// Takes a look-up's outcome as the current result. `r` is the look-up's
// result; the unpacker's error replaces it when the data does not unpack.
int TakeResult(lexsdk_search_t *se, int r, uint32_t id, const void *data, uint32_t dsize) {
  // `r` can be positive while `id` is 0, because it also counts completed phrases. The count is
  // then passed on and no current result is kept.
  if (r < 0 || id == 0) return r;
  se->id = id;
  // An entry without data still becomes the current result. Its id can be read, while the data
  // getters answer 0.
  if (data != nullptr && dsize != 0) {
    // Attaching the data now reports damage from the look-up itself instead of from a later read.
    // The id set above is then cleared again, so a failed look-up leaves no half-set result.
    const int u = lexpk_unpacker_set_data(se->unpacker, data, dsize);
    if (u < 0) {
      ClearResult(se);
      return u;
    }
    se->data = data;
    se->dsize = dsize;
  }
  return r;
}

// Positions the unpacker on field `fid` of section (feature, lang) of the
// current result: 1 there, 0 absent, negative on damage.
int SelectField(lexsdk_search_t *se, unsigned char feature, unsigned char lang, int fid) {
  // Reattaching resets the position whatever an earlier read left.
  int r = lexpk_unpacker_set_data(se->unpacker, se->data, se->dsize);
  if (r < 0) return r;
  r = lexpk_unpacker_set_section(se->unpacker, feature, lang);
  if (r <= 0) return r;
  return lexpk_unpacker_set_field(se->unpacker, fid);
}

struct ExportContext {
  LEXPK_UNPACKER unpacker;
  LEXSDK_EXPORT_CALLBACK cb;
  void *ucontext;
};

// Called by lex_export_ext for an entry; `context` is the ExportContext on the stack of
// lexsdk_storage_export.
int ExportRaw(void *context, const char *key, uint32_t klen, const unsigned char *data,
              uint32_t dsize) {
  auto *x = static_cast<ExportContext *>(context);
  if (x == nullptr) return LEXSDK_API;
  if (key == nullptr || klen == 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEXSDK_BADPAR, "Empty key is passed");
    return LEXSDK_BADPAR;
  }
  if (data == nullptr || dsize == 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEXSDK_BADPAR, "Empty data is passed");
    return LEXSDK_BADPAR;
  }
  int r = lexpk_unpacker_set_data(x->unpacker, data, dsize);
  if (r < 0) return r;
  r = lexpk_unpacker_set_section(x->unpacker, 0, 0);
  // An absent section or field returns 0, the same code as success, so the entry is passed over
  // without a warning and without a call of `cb`.
  if (r <= 0) return r;
  r = lexpk_unpacker_set_field(x->unpacker, LEXPK_RAW);
  if (r <= 0) return r;
  const void *raw = nullptr;
  uint32_t size = 0;
  r = lexpk_unpacker_get(x->unpacker, &raw, &size);
  if (r < 0) return r;
  return x->cb(x->ucontext, key, klen, static_cast<const unsigned char *>(raw), size);
}

}  // namespace

extern "C" {

LEXSDK_IMPORT lexsdk_import_init(const char *lex_path, const char *phi_path, const char *ips_path) {
  // The zeroed memory matters: when the packer cannot be made, `ictx` is still null and the one
  // test below catches both failures.
  auto *imp = static_cast<lexsdk_import_t *>(calloc(1, sizeof(lexsdk_import_t)));
  if (imp == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEXSDK_NOMEM,
                 "Unable to allocated %u bytes for import context",
                 static_cast<unsigned>(sizeof(lexsdk_import_t)));
    return nullptr;
  }
  imp->packer = lexpk_packer_init();
  if (imp->packer != nullptr)
    imp->ictx = lex_import_init(lex_path, phi_path, ips_path, nullptr, 0, 0);
  if (imp->ictx == nullptr) {
    // The handle may be half built here, so the two release calls in lexsdk_import_close must cope
    // with a null member.
    lexsdk_import_close(imp);
    return nullptr;
  }
  return imp;
}

int lexsdk_import_add(LEXSDK_IMPORT imp, LEX_TYPE type, const char *key, uint32_t klen,
                      const void *data, uint32_t dsize) {
  if (imp == nullptr) return LEXSDK_API;
  // One packer serves all entries of the import. Without the reset, the field of the previous
  // entry would still be in it.
  lexpk_packer_reset(imp->packer);
  int r = lexpk_packer_add(imp->packer, 0, 0, LEXPK_RAW, data, dsize);
  const unsigned char *packed = nullptr;
  uint32_t size = 0;
  if (r == LEX_OK) r = lexpk_packer_pack(imp->packer, &packed, &size);
  if (r != LEX_OK) return r;
  // `packed` comes from the packer and is not freed here. It has to be used before the next reset,
  // so packing and adding stay in one call.
  return lex_import_add(imp->ictx, type, key, klen, packed, size);
}

int lexsdk_import_create_database(LEXSDK_IMPORT imp) {
  if (imp == nullptr) return LEXSDK_API;
  return lex_import_create_db(imp->ictx);
}

void lexsdk_import_close(LEXSDK_IMPORT imp) {
  if (imp == nullptr) return;
  lexpk_packer_free(imp->packer);
  lex_import_close(imp->ictx);
  free(imp);
}

LEXSDK_STORAGE lexsdk_storage_init(const char *lex_path, const char *phi_path,
                                   const char *ips_path) {
  auto *st = static_cast<lexsdk_storage_t *>(calloc(1, sizeof(lexsdk_storage_t)));
  if (st == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEXSDK_NOMEM,
                 "Unable to allocate %u bytes for storage initialization",
                 static_cast<unsigned>(sizeof(lexsdk_storage_t)));
    return nullptr;
  }
  st->unpacker = lexpk_unpacker_init();
  // The files are opened only when the unpacker exists; otherwise `ctx` stays null from calloc and
  // the test below ends the call.
  if (st->unpacker != nullptr) st->ctx = lex_storage_init(lex_path, phi_path, ips_path);
  if (st->ctx == nullptr) {
    lexsdk_storage_close(st);
    return nullptr;
  }
  return st;
}

void lexsdk_storage_close(LEXSDK_STORAGE st) {
  if (st == nullptr) return;
  lexpk_unpacker_free(st->unpacker);
  lex_storage_close(st->ctx);
  free(st);
}

int lexsdk_storage_export(LEXSDK_STORAGE st, LEX_TYPE type, LEXSDK_EXPORT_CALLBACK cb,
                          void *ucontext) {
  if (st == nullptr || cb == nullptr) return LEXSDK_API;
  // The export borrows the storage handle's single unpacker, so two exports on one handle must not
  // overlap. Search handles are not affected, as each has its own.
  ExportContext x{st->unpacker, cb, ucontext};
  return lex_export_ext(st->ctx, type, ExportRaw, &x);
}

LEXSDK_SEARCH lexsdk_search_init(LEXSDK_STORAGE st) {
  if (st == nullptr) return nullptr;
  auto *se = static_cast<lexsdk_search_t *>(calloc(1, sizeof(lexsdk_search_t)));
  if (se == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEXSDK_NOMEM,
                 "Unable to allocate %u bytes for search initialization",
                 static_cast<unsigned>(sizeof(lexsdk_search_t)));
    return nullptr;
  }
  // An unpacker per search handle keeps handles on the same storage from moving each other's
  // position.
  se->unpacker = lexpk_unpacker_init();
  if (se->unpacker != nullptr) se->sctx = lex_search_init(st->ctx);
  if (se->sctx == nullptr) {
    lexsdk_search_close(se);
    return nullptr;
  }
  return se;
}

void lexsdk_search_close(LEXSDK_SEARCH se) {
  if (se == nullptr) return;
  lexpk_unpacker_free(se->unpacker);
  lex_search_close(se->sctx);
  free(se);
}

int lexsdk_search_first(LEXSDK_SEARCH se, LEX_TYPE type, const char *key, uint32_t klen) {
  if (se == nullptr) return LEXSDK_API;
  // Clearing before the look-up means that a miss or an error leaves no earlier result behind for
  // the getters.
  ClearResult(se);
  se->type = type;
  uint32_t id = 0, dsize = 0;
  const void *data = nullptr;
  const int r = lex_search_first(se->sctx, type, key, klen, &id, &data, &dsize);
  return TakeResult(se, r, id, data, dsize);
}

int lexsdk_search_next(LEXSDK_SEARCH se) {
  if (se == nullptr) return LEXSDK_API;
  ClearResult(se);
  // Whatever kind started the search, this result is a phrase; lexsdk_search_get_phrase_info
  // relies on the type set here.
  se->type = LEXSDK_PHRASE;
  uint32_t id = 0, dsize = 0;
  const void *data = nullptr;
  lexsdk_pinfo_t p{};
  const int r = lex_search_next(se->sctx, &id, &data, &dsize, &p.chr, &p.chr_len, &p.lex_chr,
                                &p.lex_chr_len, &p.lexemes, &p.lexemes_len);
  const int t = TakeResult(se, r, id, data, dsize);
  // The lists are kept only once TakeResult has accepted the result. After a failed unpack `pinfo`
  // must stay zeroed along with the id.
  if (t > 0 && se->id != 0) se->pinfo = p;
  return t;
}

int lexsdk_search_alone(LEXSDK_SEARCH se, LEX_TYPE type, const char *key, uint32_t klen) {
  if (se == nullptr) return LEXSDK_API;
  ClearResult(se);
  se->type = type;
  // Tested after the clearing, so a refused call also drops the previous result.
  if (type == LEX_NONE || key == nullptr || klen == 0) return LEXSDK_BADPAR;
  uint32_t id = 0, dsize = 0;
  const void *data = nullptr;
  int r = 0;
  // Each later step runs only while `r` is 0, so a hit or an error ends the chain. With LEX_IP |
  // LEX_PHRASE, a miss in the ranges skips the lexeme step and asks for the phrase.
  if (type & LEX_IP) r = lex_search_alone(se->sctx, LEX_IP, key, klen, &id, &data, &dsize);
  if (r == 0 && (type & LEX_LEXEME))
    r = lex_search_alone(se->sctx, LEX_LEXEME, key, klen, &id, &data, &dsize);
  if (r == 0 && (type & LEX_PHRASE)) r = lex_search_phrase(se->sctx, key, klen, &id, &data, &dsize);
  // Positive codes are folded to 1, since this call answers found or not found rather than a
  // count.
  return TakeResult(se, r > 0 ? 1 : r, id, data, dsize);
}

int lexsdk_search_restart(LEXSDK_SEARCH se) {
  if (se == nullptr) return LEXSDK_API;
  ClearResult(se);
  lex_search_restart(se->sctx);
  return LEXSDK_OK;
}

uint32_t lexsdk_search_getid(LEXSDK_SEARCH se) { return se ? se->id : 0; }

int lexsdk_search_get_phrase_info(LEXSDK_SEARCH se, const uint32_t **coherency,
                                  uint32_t *coherency_len, const uint32_t **lex_coherency,
                                  uint32_t *lex_coherency_len, const uint32_t **words,
                                  uint32_t *word_count) {
  // The type is compared as a whole, not as a mask, so a result asked for with several kinds is
  // refused. A result of the other look-ups made with exactly LEXSDK_PHRASE passes, but gives null
  // arrays and zero counts.
  if (se == nullptr || se->id == 0 || se->type != LEXSDK_PHRASE) return LEXSDK_API;
  if (coherency && coherency_len) {
    *coherency = se->pinfo.chr;
    *coherency_len = se->pinfo.chr_len;
  }
  if (lex_coherency && lex_coherency_len) {
    *lex_coherency = se->pinfo.lex_chr;
    *lex_coherency_len = se->pinfo.lex_chr_len;
  }
  if (words && word_count) {
    *words = se->pinfo.lexemes;
    *word_count = se->pinfo.lexemes_len;
  }
  return LEXSDK_OK;
}

int lexsdk_search_get_veskara_data(LEXSDK_SEARCH se, const void **data, uint32_t *dsize) {
  // The outputs are cleared before the handle is tested, so they hold null and 0 on every return
  // but 1.
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (se == nullptr || se->id == 0) return LEXSDK_API;
  if (se->data == nullptr) return 0;
  const int r = SelectField(se, 0, 0, LEXPK_RAW);
  if (r <= 0) return r;
  const void *raw = nullptr;
  uint32_t size = 0;
  const int g = lexpk_unpacker_get(se->unpacker, &raw, &size);
  if (g < 0) return g;
  if (data) *data = raw;
  if (dsize) *dsize = size;
  return 1;
}

int lexsdk_search_unpack(LEXSDK_SEARCH se, unsigned char feature, unsigned char lang, int fid,
                         void *buf, uint32_t bsize, uint32_t *written) {
  if (written) *written = 0;
  if (se == nullptr || se->id == 0) return LEXSDK_API;
  if (se->data == nullptr) return 0;
  const int r = SelectField(se, feature, lang, fid);
  if (r <= 0) return r;
  const int u = lexpk_unpacker_unpack(se->unpacker, buf, bsize, written);
  // LEX_OK becomes 1 because 0 already means that the field is absent.
  return u == LEX_OK ? 1 : u;
}

}  // extern "C"
