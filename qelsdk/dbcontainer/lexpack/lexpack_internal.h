/*
 * Internals of packed lexeme records: the field table that binds each field
 * id to its operations, the size prefix shared with the IP-range file, and
 * the number reader of the text parsers. Not exported.
 */
#ifndef LEXPACK_INTERNAL_H
#define LEXPACK_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "lexpack.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operations of one field type; see lexpack.h for the common contract. */
typedef int (*lexpk_pack_t)(void *out, uint32_t osize, uint32_t *written, const void *field,
                            uint32_t fsize, uint32_t *read);
typedef int (*lexpk_unpack_t)(void *out, uint32_t osize, uint32_t *written, const void *data,
                              uint32_t dsize, uint32_t *read);
typedef int (*lexpk_parse_t)(void *out, uint32_t osize, uint32_t *written, const char *text,
                             uint32_t tlen, uint32_t *read);
typedef int (*lexpk_print_t)(char *out, uint32_t osize, uint32_t *written, const void *field,
                             uint32_t fsize, uint32_t *read);
typedef int (*lexpk_merge_t)(const void *f1, uint32_t s1, const void *f2, uint32_t s2, void *out,
                             uint32_t osize, uint32_t *written);
typedef int (*lexpk_get_t)(const void **out, uint32_t *osize, const void *data, uint32_t dsize,
                           uint32_t *read);

typedef struct finfo_t {
  const char *caption;
  lexpk_pack_t pack;
  lexpk_unpack_t unpack;
  lexpk_parse_t parse;
  lexpk_print_t print;
  lexpk_merge_t merge; /* null unless the type merges */
  lexpk_get_t get;     /* null unless the type hands out pointers */
} finfo_t;

/* Indexed by field id 0..LEXPK_LATEST. */
extern const finfo_t LEXPK_FIELD_INFO[LEXPK_LATEST + 1];

/* Size prefix: big-endian; the top two bits of the first byte hold the count
 * of further bytes (0..3), the low six bits the value's top bits. Shortest
 * form always. */
#define LEXPK_SIZE32_MAX 0x3fffffffu
/* Bytes of the prefix for `value` (1..4); 0 when value exceeds the maximum. */
uint32_t pack_size32_len(uint32_t value);
/* Writes the prefix of `value` to out (room `osize`); the bytes written, or 0
 * when the value is too large or the room too small. */
uint32_t pack_size32(unsigned char *out, uint32_t osize, uint32_t value);
/* Reads a prefix from data (dsize bytes available); the bytes read, or 0
 * when the prefix runs past dsize. */
uint32_t unpack_size32(const unsigned char *data, uint32_t dsize, uint32_t *value);

/* Number reader of the text parsers. Skips spaces and tabs; base 0 chooses
 * 16 ("0x"/"0X"), 8 (leading "0") or 10; base 16 accepts an optional "0x".
 * Reads at most `max_digits` digits. Returns the bytes consumed (0 when no
 * digit and no prefix was read); *overflow is set when the value passed
 * 0xffffffff. *had_digit tells whether a number was seen at all ("0" and
 * "0x" count as the value 0). */
uint32_t lexpk_strn2uint32(const char *text, uint32_t tlen, int base, unsigned max_digits,
                           uint32_t *value, int *had_digit, int *overflow);

/* Field routines, reached through LEXPK_FIELD_INFO. */
int lexpkf_raw_pack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_raw_unpack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_raw_parse(void *, uint32_t, uint32_t *, const char *, uint32_t, uint32_t *);
int lexpkf_raw_print(char *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_raw_get(const void **, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_sdk_pack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_sdk_unpack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_sdk_parse(void *, uint32_t, uint32_t *, const char *, uint32_t, uint32_t *);
int lexpkf_sdk_print(char *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_bounce_pack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_bounce_unpack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_bounce_parse(void *, uint32_t, uint32_t *, const char *, uint32_t, uint32_t *);
int lexpkf_bounce_print(char *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_nclass_pack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_nclass_unpack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_nclass_parse(void *, uint32_t, uint32_t *, const char *, uint32_t, uint32_t *);
int lexpkf_nclass_print(char *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_nclass_merge(const void *, uint32_t, const void *, uint32_t, void *, uint32_t,
                        uint32_t *);
int lexpkf_lang_pack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_lang_unpack(void *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);
int lexpkf_lang_parse(void *, uint32_t, uint32_t *, const char *, uint32_t, uint32_t *);
int lexpkf_lang_print(char *, uint32_t, uint32_t *, const void *, uint32_t, uint32_t *);

#ifdef __cplusplus
}
#endif

#endif /* LEXPACK_INTERNAL_H */
