/*
 * Structures of lexeme storages and search contexts, shared by the storage
 * layer and the container interface. Not exported.
 */
#ifndef LEXEMES_INTERNAL_H
#define LEXEMES_INTERNAL_H

#include <cdb.h>

#include "lexdb_internal.h"
#include "lexemes.h"

#ifdef __cplusplus

struct lex_storage_t {
  PHR_STORAGE phrctx;   // the phrase index, or null
  IP_STORAGE ipctx;     // the IP-range file, or null
  uint32_t version;     // lexeme file's version, else the IP-range file's
  struct cdb cdb_lex;   // the lexeme file; cdb_fd -1 when absent
};

struct lex_search_t {
  LEX_STORAGE ctx;
  PHR_SEARCH phsctx;    // null without phrase index
  struct cdb cdb_clone; // own position in the lexeme file; owns nothing
};

inline bool lex_has_file(const struct cdb &c) { return c.cdb_mem != nullptr; }
inline unsigned lex_storage_major(const lex_storage_t *s) { return s->version >> 24; }

extern "C" {
#endif

/* lex_search_first that also reports the word's flags byte (0x40 lexeme,
 * 0x20 phrase word; 0 when unknown). */
int lex_search_first_flags(LEX_SEARCH s, LEX_TYPE type, const char *word, uint32_t length,
                           uint32_t *id, const void **data, uint32_t *dsize,
                           unsigned char *flags);

#ifdef __cplusplus
}
#endif

#endif /* LEXEMES_INTERNAL_H */
