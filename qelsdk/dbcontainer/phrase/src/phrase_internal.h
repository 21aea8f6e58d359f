/*
 * Phrase index layout: header and node coding, the storage and search
 * structures. Not exported.
 *
 * Version 3 header (44 bytes, big-endian): signature (16), writer version
 * (4 bytes 3,6,1,0), index version (4 bytes 3,1,0,0), endian marker, time,
 * tree count, longest phrase in words, data-area offset. Version 2 header (76
 * bytes, little-endian): signature, version word, index version 2, endian
 * marker, time, tree count, data offset (76), label, padding.
 *
 * Version 3 node: word id (u32), flags (PHI_EOP 0x40; PHI_DLL 0x30 = length
 * bytes of the data record minus 1), child count (u16), data offset (u32,
 * only with PHI_EOP, from the data area's start), child offsets (u32 each,
 * absolute, ascending by child word id). Version 2 node: word id, u32 whose
 * low 16 bits count the children and whose bit 31 marks an end of phrase, 4
 * data bytes when it does, child offsets. Trees are written in pre-order, so
 * every child lies after its parent.
 */
#ifndef PHRASE_INTERNAL_H
#define PHRASE_INTERNAL_H

#include <cdb.h>
#include <stddef.h>
#include <stdint.h>

#include "phrase.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PHI_OC 0x80u
#define PHI_EOP 0x40u
#define PHI_DLL 0x30u
#define OPHI_EOP 0x80u /* version 2: flag byte (bit 31 of the count word) */

#define PHI_HEADER_V3 44u
#define PHI_HEADER_V2 76u
#define PHI_SIGN_LEN 16u

extern const unsigned char g_phi_sign[PHI_SIGN_LEN];
extern const unsigned char g_qelsdk_version[4];

typedef struct phr_header_t {
  unsigned char sign[PHI_SIGN_LEN];
  unsigned char qelsdk_version[4];
  unsigned char phi_version[4];
  uint32_t endian, time, ntrees, max_level, data_offset;
} phr_header_t;

typedef struct node_t {
  uint32_t word_id;
  uint32_t doffset; /* 0 when the node ends no phrase */
  uint16_t nchild;
  unsigned char flags;
} node_t;

/* Decodes a header from `s` (at least 44 bytes for version 3, 40 for
 * version 2); returns the byte after the decoded part, null on null input.
 * For version 2, max_level is left untouched. */
const unsigned char *PHR_get_header(const unsigned char *s, phr_header_t *hdr);
/* Encodes `hdr` in the version-3 form (44 bytes); returns d + 44. */
unsigned char *PHR_put_header(unsigned char *d, const phr_header_t *hdr);
/* 0 when the signature matches, else LEX_FAIL ("PHI signature is invalid"). */
int phr_check_header(const phr_header_t *hdr);
/* Fills signature, versions, endian marker 1 and the current time. */
void phr_fill_header_version(phr_header_t *hdr);
/* Decodes a version-3 node at `s`; returns its child-offset table. The
 * caller has checked that the node's bytes lie inside the file. */
const unsigned char *PHR_get_node(const unsigned char *s, node_t *node);
/* Decodes a version-2 node at `s` of a file mapped at `base`; the data of an
 * end of phrase is recorded as the absolute offset s - base + 8. */
const unsigned char *PHR_get_node_old(const unsigned char *s, node_t *node,
                                      const unsigned char *base);

#ifdef __cplusplus
}

struct phr_storage_t {
  phr_header_t header;
  uint32_t version;     // phi_version as a big-endian number
  unsigned major;       // its top byte: 3 or 2
  uint32_t chr_frame;   // coherency list capacity: max_level * (max_level - 1) / 2
  struct cdb cdb_dic;   // dictionary; owned when owns_dic
  bool owns_dic;
  int fd_phi;
  const unsigned char *map;
  size_t map_size;
  uint32_t node_limit;  // nodes and child tables lie below this offset
};

// Bounds-checked node decoding: false when the node at `off`, with its data
// field and child table, does not lie inside the node area of the file.
bool phr_read_node(const phr_storage_t *ctx, uint32_t off, node_t *node,
                   const unsigned char **children);
// The data record of an end-of-phrase node; false when it runs outside.
bool phr_node_data(const phr_storage_t *ctx, const node_t *node, const unsigned char **data,
                   uint32_t *dsize);
// The data of a phrase by its id (version 3 only): 0 or -1 (logged).
int phr_get_data(const phr_storage_t *ctx, uint32_t phrase_id, const unsigned char **data,
                 uint32_t *dsize);
#endif

#endif /* PHRASE_INTERNAL_H */
