/*
 * The IP-range writer's state, shared by the writer and its line scanner.
 * Not exported.
 *
 * Spool directory (private, mode 0700): "ipldata" holds every range's data
 * record (size prefix and bytes) in adding order, from byte 4 on so that no
 * offset is 0; "000" to "255" hold one text line "start\tend\toffset\tseq\n"
 * per range and first address byte it touches (start and end as the low 24
 * bits); "iplmdata" holds the data area of the file during the build.
 */
#ifndef IPIMPORT_INTERNAL_H
#define IPIMPORT_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include "ipstorage.h"
#include "lexdb_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ip_import_t {
  char fname_db[LEX_PATH_MAX];  /* the file to build */
  char tmp_dir[LEX_PATH_MAX];   /* spool directory; "" once removed */
  FILE *data_file;              /* "ipldata", appended to */
  FILE *tmp[256];               /* spool files, opened on first use */
  unsigned char *data;          /* conversion buffer of the line import */
  uint32_t dsize;
  uint32_t data_end;            /* size of "ipldata" */
  uint32_t iteration;           /* ranges added; the last one's sequence number */
  int lineno;                   /* line counter of the line import */
  int built;                    /* ip_import_create_db has run */
  LEX_DATA_IMPORT data_import;
  void *ucontext;
};

/* Spools one range [first, last] with its data. */
int ip_add(struct ip_import_t *ictx, uint32_t first, uint32_t last, const void *data,
           uint32_t dsize);
/* The line import over a text of any length (ip_import_line without its
 * length limit), for importers that have already bounded their lines. */
int ip_scan_text(struct ip_import_t *ictx, const char *text, size_t len, int lineno);
/* Parses the range text of ip_import_add: LEX_OK or LEX_BADPAR. */
int ip_parse_range(const char *text, uint32_t len, uint32_t *first, uint32_t *last);

#ifdef __cplusplus
}
#endif

#endif /* IPIMPORT_INTERNAL_H */
