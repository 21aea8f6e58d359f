/*
 * The text form of packed records shared by the field-file importer and
 * exporter: one line per key and field, "key,text" and a line end. In the key
 * a doubled comma stands for one comma; the first single comma ends it.
 * Not exported.
 */
#ifndef LEXPACK_TEXTIO_INTERNAL_H
#define LEXPACK_TEXTIO_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line that goes through the external sort, without its line end. */
#define LEXPK_SORT_LINE 6144u
/* Longest line of any field file and longest printed field, bytes. */
#define LEXPK_LINE_MAX 0x10000u

/* Splits the line `line` (`len` bytes, without line end): decodes the key in
 * place at the start of the line and returns its length in *klen, and the
 * offset of the field text (after the ending comma) in *text. 0 on success;
 * -1 when the line has no single comma or nothing after it; -2 when the key
 * is empty. */
int lexpk_split_line(char *line, size_t len, size_t *klen, size_t *text);

/* Bytes of the raw key at the start of `line` (before its ending comma, at
 * most `len`): doubled commas count twice, as written. */
size_t lexpk_raw_key_len(const char *line, size_t len);

/* A stream of its own over a duplicate of `stream`'s descriptor (closed on
 * exec): for reading it starts where the caller's stream stands; for
 * writing the caller's stream is flushed first. Null (errno set) when the
 * descriptor cannot be duplicated. */
FILE *lexpk_duplicate_stream(FILE *stream, int for_reading);

#ifdef __cplusplus
}
#endif

#endif /* LEXPACK_TEXTIO_INTERNAL_H */
