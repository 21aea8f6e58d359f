/*
 * State of a phrase import, shared by the import (phrase_import.cpp) and the
 * tree generation (phrase_tree.cpp). Not exported.
 *
 * Records through the pipes, each a text line for the external sort:
 *   start-word pipe: the first word of each phrase;
 *   word pipe:       every further word;
 *   phrase pipe:     the phrase (words joined by single spaces), then
 *                    ",%010u,%u,%010u" with its data offset, the number of
 *                    length bytes of its data record and its sequence
 *                    number. The fixed-width numbers make a repeated phrase
 *                    sort in the order it was given.
 * Temporary data file: per phrase in adding order, its data length as a
 * 1- to 4-byte big-endian number (the fewest bytes that hold it), then the
 * data; it becomes the data area of the index.
 *
 * Threads and ownership: the caller's thread alone writes the three pipes
 * and the data file. Each sort thread alone reads its pipe; it reads to the
 * end of input even after a failure, so a writer never meets a closed pipe.
 * The dictionary thread waits for the two word sorts and alone writes the
 * dictionary. No locks: the pipes and the joins order everything.
 */
#ifndef PHRASE_IMPORT_INTERNAL_H
#define PHRASE_IMPORT_INTERNAL_H

#include <cdb.h>

#ifdef __cplusplus
#include <atomic>
#endif

#include "emsort.h"
#include "lexdb_internal.h"
#include "phrase_internal.h"
#include "qelsdk_base.h"

#define PHRI_OURDIC 0x80000000u

#define PHR_MAX_PHRASE 4096u   /* bytes of a phrase text */
#define PHR_MAX_WORDS 64u      /* words of a phrase */
#define PHR_MAX_WORD 1024u     /* bytes of a word */
#define PHR_WORD_REC 1026u     /* sort record of a word: word, LF, NUL */
#define PHR_PHRASE_REC 4131u   /* sort record of a phrase line */

#ifdef __cplusplus

struct phr_tree_t;

// One external sort run on a worker thread over the read end of a pipe.
struct phr_sort_job {
  t_ExtSortDesc *sort = nullptr;
  FILE *fpr = nullptr;  // read end
  FILE *fpw = nullptr;  // write end (the caller's)
  QELSDK_THREAD thread{};
  bool started = false;
  int rc = 0;           // emsort_process result
};

struct phr_import_t {
  uint32_t flags = 0;
  phr_header_t header{};
  char fname_data[LEX_PATH_MAX] = {0};
  char fname_phi[LEX_PATH_MAX] = {0};
  char fname_dic[LEX_PATH_MAX] = {0};
  FILE *fp_data = nullptr;
  uint32_t data_end = 0;     // size of the data file
  unsigned char *data = nullptr;  // conversion buffer of the line import
  uint32_t dsize = 0;
  uint32_t sort_ntmp = 24, sort_nnodes = 1024;
  phr_sort_job phrase_job, start_job, word_job;
  QELSDK_THREAD thread_dic{};
  bool dic_started = false;
  std::atomic<bool> closing{false};  // set by phr_import_close: no dictionary is wanted
  int dic_rc = 0;            // dictionary thread: 0 or -1
  bool dic_done = false;     // phr_import_get_dic has run
  bool built = false;        // phr_import_create_db has run
  LEX_DATA_IMPORT data_import = nullptr;
  void *ucontext = nullptr;
  uint32_t iteration = 0;
  int lineno = 0;
  // Tree generation.
  uint32_t ntrees = 0, max_level = 0;
};

extern "C" {
#endif

/* The line import over a text of any length (phr_import_line without its
 * length limit), for importers that have already bounded their lines. The
 * import must be running. */
int phr_scan_text(struct phr_import_t *ictx, const char *line, size_t size, int lineno);
/* Splits `s` at runs of space, TAB, CR and LF; stores up to `max_words`
 * words; the number of words found (also beyond max_words), or LEX_BADPAR
 * when a word is longer than `max_word`. */
typedef struct split_t {
  const char *word;
  uint32_t len;
} split_t;
int split_phrase(const char *s, uint32_t len, split_t *split, uint32_t max_words,
                 uint32_t max_word);

#ifdef __cplusplus
}
#endif

#endif /* PHRASE_IMPORT_INTERNAL_H */
