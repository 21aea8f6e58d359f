/*
 * Packed lexeme records ("lexpack"): the per-lexeme data of a lexeme
 * database, a byte string of sections, one per (feature, language) pair, each
 * holding up to five typed fields.
 *
 * Record layout: repeated sections until the end of the bytes, sorted by
 * feature then language, each: feature (1 byte), language (1 byte), field
 * mask (1 byte for the fields defined here: 0x80 RAW, 0x40 SDK, 0x20 BOUNCE,
 * 0x10 NCLASS, 0x08 LANGDETECT), then the packed data of each present field
 * in ascending field id. Packed fields are self-delimiting; multi-byte numbers
 * are big-endian. A record has no header or length of its own.
 *
 * Result codes are the LEX_* set (lex_errors.h). Every field operation
 * follows one contract: its written and read counters (when given) are set
 * to 0 first; on success they hold the bytes produced and consumed and the
 * result is LEX_OK; an output that is absent or too small gives LEX_NOMEM
 * with the written counter holding the size needed (a call with a null
 * output and size 0 measures); invalid input gives LEX_BADPAR with a logged
 * error.
 *
 * Thread-safety: a packer or an unpacker belongs to one thread at a time;
 * several unpackers may walk one record at once (walking never writes to
 * it). The text and caption functions keep no state.
 */
#ifndef LEXPACK_H
#define LEXPACK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "lex_errors.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Field ids: stored in records as mask bits, never renumbered. */
enum {
  LEXPK_RAW = 0,
  LEXPK_SDK = 1,
  LEXPK_BOUNCE = 2,
  LEXPK_NCLASS = 3,
  LEXPK_LANG = 4
};
#define LEXPK_LATEST 4
/* "No field", wherever a field id is returned. */
#define LEXPK_NOFIELD (LEXPK_LATEST + 1)
/* Shortest record: one section header. */
#define LEXPK_SEC_MIN 3

/* In-memory field forms. RAW is the bytes themselves (1 to 0x3fffffff). */
typedef struct lexpkf_sdk_t {
  uint16_t rule_id;        /* host order */
  unsigned char type;
  unsigned char score;     /* 0..127 */
  unsigned char case_sens; /* 0 or 1 */
  unsigned char __pad;
} lexpkf_sdk_t;

typedef struct lexpkf_bounce_t {
  unsigned char type;
} lexpkf_bounce_t;

/* One NCLASS entry; a field is 1 to 32767 entries (4 bytes each). */
typedef struct lexpkf_nclass_t {
  uint16_t clsid; /* host order, below 0x8000 */
  unsigned char weight;
  unsigned char __pad;
} lexpkf_nclass_t;

/* One LANGDETECT entry; a field is 1 to 255 entries (2 bytes each). */
typedef struct lexpkf_lang_t {
  unsigned char lang;
  unsigned char weight;
} lexpkf_lang_t;

typedef struct lexpk_packer_t *LEXPK_PACKER;
typedef struct lexpk_unpacker_t *LEXPK_UNPACKER;

/* ---- Packer: builds one record at a time ---------------------------------
 * Calling order: init once; per record: reset, one add per field, pack, then
 * copy or store the bytes before the next reset. After a failed add the
 * record under construction is not valid: reset before the next one. */

/* A new empty packer; null (logged) when memory runs out. Free with
 * lexpk_packer_free. */
QELSDK_API LEXPK_PACKER lexpk_packer_init(void);
/* Adds field `fid` of section (feature, lang) from its in-memory form.
 * LEX_OK; LEX_API without packer; LEX_BADPAR for an id outside 0..4 (no
 * section is created); LEX_FAIL when the section already holds the field;
 * or the field's own pack errors. Fields may be added in any order. */
QELSDK_API int lexpk_packer_add(LEXPK_PACKER p, unsigned char feature, unsigned char lang, int fid,
                                const void *field, uint32_t fsize);
/* Renders the record into the packer's own buffer: *out and *osize are valid
 * until the next add, reset, pack or free. A packer without sections packs
 * to size 0. LEX_API without packer; LEX_BADPAR without outputs. */
QELSDK_API int lexpk_packer_pack(LEXPK_PACKER p, const unsigned char **out, uint32_t *osize);
/* Empties the packer, keeping its buffers (trimmed to 2048 bytes). */
QELSDK_API void lexpk_packer_reset(LEXPK_PACKER p);
/* Frees the packer with everything it owns; null is ignored. */
QELSDK_API void lexpk_packer_free(LEXPK_PACKER p);

/* ---- Unpacker: walks one record in place ---------------------------------
 * It never copies or owns the record, which must stay unchanged and alive
 * while attached. Each call returns LEX_API for a null unpacker; each except
 * init, free and set_data returns LEX_API when no record is attached. After
 * a failed attach or rewind, navigation calls fail with LEX_API until the
 * next successful attach. */

/* A new unpacker without a record; null (logged) when memory runs out. */
QELSDK_API LEXPK_UNPACKER lexpk_unpacker_init(void);
/* Attaches a record and positions on the first field of its first section.
 * 0; LEX_BADPAR for fewer than 3 bytes or a first section without fields;
 * LEX_FAIL on damage. */
QELSDK_API int lexpk_unpacker_set_data(LEXPK_UNPACKER u, const void *data, uint32_t size);
/* Back to the first field of the first section; 0 or an error. */
QELSDK_API int lexpk_unpacker_rewind(LEXPK_UNPACKER u);
/* Back to the first field of the current section; its id or an error. */
QELSDK_API int lexpk_unpacker_section_rewind(LEXPK_UNPACKER u);
/* Moves to the next present field; its id, LEXPK_NOFIELD at the end of the
 * section, or an error. */
QELSDK_API int lexpk_unpacker_next_field(LEXPK_UNPACKER u);
/* Moves to the first field of the next section: 1 moved, 0 when the current
 * section is the last, or an error. */
QELSDK_API int lexpk_unpacker_next_section(LEXPK_UNPACKER u);
/* Positions on section (feature, lang): 1 when it exists; 0 when not (the
 * unpacker then stands on the first greater section, or the last one); or an
 * error. */
QELSDK_API int lexpk_unpacker_set_section(LEXPK_UNPACKER u, unsigned char feature,
                                          unsigned char lang);
/* Positions on field `fid` of the current section: 1 present, 0 absent (no
 * move), LEX_BADPAR for an id above 4, or an error. */
QELSDK_API int lexpk_unpacker_set_field(LEXPK_UNPACKER u, int fid);
/* The current field id (LEXPK_NOFIELD = none) and the current section's pair
 * (outputs optional). */
QELSDK_API int lexpk_unpacker_pos(LEXPK_UNPACKER u, unsigned char *feature, unsigned char *lang);
/* Decodes the current field into `out` (its in-memory form). LEX_OK with
 * *written; LEX_NOMEM with *written = size needed; LEX_API without a current
 * field; or the field's unpack errors. */
QELSDK_API int lexpk_unpacker_unpack(LEXPK_UNPACKER u, void *out, uint32_t osize,
                                     uint32_t *written);
/* For a current RAW field: a pointer into the record and the byte count.
 * LEX_API for any other field. */
QELSDK_API int lexpk_unpacker_get(LEXPK_UNPACKER u, const void **out, uint32_t *osize);
/* Frees the unpacker (not the record); null is ignored. */
QELSDK_API void lexpk_unpacker_free(LEXPK_UNPACKER u);

/* ---- Text forms and captions -------------------------------------------- */

/* Text to in-memory form of field `fid` (text not terminated; *read = bytes
 * consumed). LEX_BADPAR for an id above 4, or a null or empty text. */
QELSDK_API int lexpk_parse(int fid, void *out, uint32_t osize, uint32_t *written, const char *text,
                           uint32_t tlen, uint32_t *read);
/* In-memory form to text of field `fid` (not terminated). LEX_BADPAR for an
 * id above 4, or a null or empty field. */
QELSDK_API int lexpk_print(int fid, char *out, uint32_t osize, uint32_t *written,
                           const void *field, uint32_t fsize, uint32_t *read);
/* The id whose caption ("RAW", "SDK", "BOUNCE", "NCLASS", "LANGDETECT")
 * equals `caption` exactly; LEXPK_NOFIELD for null or unknown. */
QELSDK_API int lexpk_field_by_caption(const char *caption);
/* The caption of `fid`; null for an id outside 0..4. */
QELSDK_API const char *lexpk_field_caption(int fid);

/* ---- Field files: the text form of packed records ----------------------------
 * One file per (feature, language, field id); each line holds a key and that
 * field's value in text: "key,text" and a line end. In the key a doubled
 * comma ",," stands for one comma; the first single comma ends it. The text
 * is the field type's text form (lexpk_parse / lexpk_print).
 *
 * Importer: add every field file, process (each file that needs it is
 * sorted by key with the external sort, one thread per file, every thread
 * joined before process returns), then take one packed record per key in
 * ascending key order (bytewise, a prefix first: the order of `LC_ALL=C
 * sort` of the keys) until get_rec returns 0, and give each to
 * lex_import_add. A key present in several files gives one record with all
 * their fields; two values of one field merge when the field type merges
 * (NCLASS), else the first is kept. Lines that cannot become a value (too
 * long: 6144 bytes for a sorted file, 65536 for a presorted one; a NUL
 * byte; no key or no text; text that does not parse as the field type) are
 * skipped with a warning naming the file's (feature, language, field) and
 * its line.
 *
 * Exporter: register output files per (feature, language, field id) and/or
 * a default file, pass lexpk_exporter_export with the exporter as context
 * to lex_export_ext, then flush. Every field of every record goes as a line
 * to its file (the default one when none is registered; left out when there
 * is neither). Commas in keys are written doubled, so the importer reads
 * the keys back; a record whose key holds CR, LF or NUL is refused
 * (LEX_BADPAR), and the export reports it as skipped.
 *
 * Streams passed in are duplicated (their descriptors), so the caller may
 * close its own; a duplicate shares its file position with the caller's
 * descriptor, so a stream is given to one importer input only. Temporary files of the sorts go to "/tmp" and disappear
 * with the importer. An importer or exporter belongs to one thread at a
 * time. */
typedef struct lexpk_importer_t *LEXPK_IMPORTER;
typedef struct lexpk_exporter_t *LEXPK_EXPORTER;

/* A new importer; null (logged) when memory runs out. */
QELSDK_API LEXPK_IMPORTER lexpk_importer_init(void);
/* Adds the field file `stream` of field `fid` in section (feature, lang).
 * `ntmp` temporary files for its sort (3 to 24; 8 below 3, 24 above), or
 * 0xFFFFFFFF when the file is already in key order and is read as it is;
 * `memory_mib` for the sort's tree (at least 1024 records of 6146 bytes).
 * LEX_OK; LEX_API without importer or after process; LEX_BADPAR for a field
 * id above 4, no stream, or a second file of the same triple for a field
 * type that does not merge; LEX_FILE when the stream cannot be duplicated;
 * LEX_FAIL when the sort cannot be prepared; LEX_NOMEM. */
QELSDK_API int lexpk_importer_add_file(LEXPK_IMPORTER imp, unsigned char feature,
                                       unsigned char lang, int fid, FILE *stream, uint32_t ntmp,
                                       uint32_t memory_mib);
/* Sorts the files that need it. 0; -1 when a sort failed or could not start
 * (logged); LEX_API without importer or files, or when called again. */
QELSDK_API int lexpk_importer_process(LEXPK_IMPORTER imp);
/* The next record: 1 with type LEX_ALL, its key (not terminated) and its
 * packed data, valid until the next call; 0 when every file is exhausted;
 * negative on error (LEX_FILE on a read error, the packer's code). LEX_API
 * without importer or files or before process; LEX_BADPAR for a null
 * output. */
QELSDK_API int lexpk_importer_get_rec(LEXPK_IMPORTER imp, LEX_TYPE *type, const char **key,
                                      uint32_t *klen, const unsigned char **data,
                                      uint32_t *dsize);
/* Joins any sort thread, closes every stream and frees the importer; null is
 * ignored. */
QELSDK_API void lexpk_importer_free(LEXPK_IMPORTER imp);

/* A new exporter; null (logged) when memory runs out. */
QELSDK_API LEXPK_EXPORTER lexpk_exporter_init(void);
/* The file for fields that have no file of their own. LEX_OK; LEX_API
 * without exporter; LEX_BADPAR without stream; LEX_FILE when it cannot be
 * duplicated. */
QELSDK_API int lexpk_exporter_set_default_file(LEXPK_EXPORTER exp, FILE *stream);
/* The file for field `fid` of section (feature, lang). LEX_OK; LEX_API
 * without exporter; LEX_BADPAR for a field id above 4, no stream or a triple
 * already registered; LEX_FILE; LEX_NOMEM. */
QELSDK_API int lexpk_exporter_add_file(LEXPK_EXPORTER exp, unsigned char feature,
                                       unsigned char lang, int fid, FILE *stream);
/* The record callback (LEX_DATA_EXPORT_EXT) with the exporter as context:
 * writes the record's fields. 0 when every field was written or left out;
 * else the first error (LEX_FILE for a short write). LEX_API without
 * exporter; LEX_BADPAR without data. */
QELSDK_API int lexpk_exporter_export(void *exporter, const char *key, uint32_t klen,
                                     const unsigned char *data, uint32_t dsize);
/* Writes out everything buffered: LEX_OK, or LEX_FILE when any output
 * failed at any point. LEX_API without exporter. */
QELSDK_API int lexpk_exporter_flush(LEXPK_EXPORTER exp);
/* Closes every output and frees the exporter; null is ignored. */
QELSDK_API void lexpk_exporter_free(LEXPK_EXPORTER exp);

#ifdef __cplusplus
}
#endif

#endif /* LEXPACK_H */
