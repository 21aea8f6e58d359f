/*
 * Internals of the statistics files shared by the record reader and writer,
 * the save and load operations and the dump tool: the handle layouts, the
 * file-function table of one open file and the little-endian field helpers.
 *
 * Choice of file functions per path: a path ending in ".gz" goes through the
 * library handle's installed table (gzip through the run-time zlib, plain
 * files when zlib could not be loaded, or the host's functions); any other
 * path is created plain and read through the run-time zlib when it is loaded
 * (zlib reads uncompressed files as they are), else plain.
 */
#ifndef QELSDK_STATFILE_INTERNAL_H
#define QELSDK_STATFILE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qelsdk_statfile.h"
#include "qelsdk_coding_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One open statistics file and the functions it goes through. */
typedef struct qelsdk_io {
  void *f;          /* open file object of the functions, NULL when closed */
  QELSDK qelsdk;    /* library handle handed to the functions */
  char *fname;      /* path */
  int fname_owner;  /* non-zero when fname is a copy owned by the handle */
  QELSDK_TRANSPORT_IO_FOPEN io_fopen;
  QELSDK_TRANSPORT_IO_FCREATE io_fcreate;
  QELSDK_TRANSPORT_IO_FREAD io_fread;
  QELSDK_TRANSPORT_IO_FWRITE io_fwrite;
  QELSDK_TRANSPORT_IO_FCLOSE io_fclose;
} qelsdk_io;

struct SAVE_STAT_HANDLE_S {
  int fd;                   /* unused, 0 */
  int data_written;         /* set once a record was written */
  uint32_t userdata_length; /* the library handle's userdata_save_length */
  qelsdk_io io;
  void *save_context;
  /* The file was created by this handle. A file that could not be opened
   * (for example one that another process holds locked) is never removed. */
  int created;
};

/* Read-ahead buffer of the reader, in bytes. */
#define QELSDK_STAT_READ_BUFFER 65536

/* One entry of an attribute map: a group id, a count or an attribute id. */
typedef uint16_t MAP_ENTRY;

struct LOAD_STAT_HANDLE_S {
  uint16_t version;
  uint32_t userdata_length;  /* the library handle's userdata_length */
  MAP_ENTRY attr_map_len;    /* bytes */
  const MAP_ENTRY *attr_map; /* group id, count, count ids, ... */
  /* Position of each group's header (its id) inside attr_map, or NULL. */
  const MAP_ENTRY *common_map;
  const MAP_ENTRY *ip_map;
  const MAP_ENTRY *rule_map;
  const MAP_ENTRY *raw_map;
  const MAP_ENTRY *summary_map;
  const MAP_ENTRY *dom_map;
  const MAP_ENTRY *url_map;
  qelsdk_io io;
  void *load_context;
  int ignore_udl_flag;
  int map_owned; /* attr_map was read from the file and is freed with us */
  /* Read-ahead over io_fread. */
  unsigned char *buf;
  size_t buf_pos;
  size_t buf_len;
  int eof; /* the functions reported the end or an error */
  int read_failed; /* a read reported an error (not the end of the data) */
  int read_errno;  /* errno left by that read, 0 when it set none */
};

/* Moves one item of size bytes; 1 when all of it moved, else 0 (also for a
 * size of 0). */
int transport_fread(qelsdk_io *io, void *buf, int size);
int transport_fwrite(qelsdk_io *io, const void *buf, int size);
/* 11 when no file is open, else the close result; forgets the file. */
int transport_fclose(qelsdk_io *io);
/* Open fname for reading / creating through the functions chosen for it
 * (see above); 0 or the library's error code. */
int transport_fopen_locked(qelsdk_io *io, QELSDK qelsdk, const char *fname);
int transport_fcreate_locked(qelsdk_io *io, QELSDK qelsdk, const char *fname);
/* Loads the run-time zlib and installs the gzip functions, or the plain ones
 * when it cannot be loaded. */
void load_zlib(QELSDK qelsdk);

#ifdef __cplusplus
}

#include <vector>

/* The record of a table item as the save and export code see it: token,
 * tok_len and feature from the key, the whole stat_value and the extended
 * value of DOMAIN, IP, IP6, RULE and RAW (blobs shared, not copied); no user
 * data. REQUIRES: the item's table locked. */
void qelsdk_stat_item_record(PSTAT_HASHITEM item, STAT_RECORD *r);
/* Frees the RULE blob or RAW payload the reader allocated for `r` and clears
 * the record's pointers to them; other records are left as they are. */
void qelsdk_statfile_free_record_blobs(STAT_RECORD *r);
/* The items of range r in order; when `bounded`, only up to and including
 * `last` (none when `last` is null). Lets the caller move items between
 * ranges while it works through them. False when memory runs out.
 * REQUIRES: the table locked. */
bool qelsdk_stat_snapshot_range(STAT_HASHTABLE *sh, rindex_t r, PSTAT_HASHITEM last, bool bounded,
                                std::vector<PSTAT_HASHITEM> *out);
#endif

#endif /* QELSDK_STATFILE_INTERNAL_H */
