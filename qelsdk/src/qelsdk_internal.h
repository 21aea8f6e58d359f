/*
 * Internals of the token-scanner library handle: the definition of
 * struct qel_sdk, the shared charset-converter cache records, and the
 * library-internal helpers of the handle.
 *
 * Locking: the scanner pool is guarded by `scans_sem` (free scanners) and
 * `scanners_mutex` (free ring and obfuscation pool); the converter cache by
 * `iconv_hash_mutex`; each statistics table by its own mutex, and code holds
 * at most one table mutex at a time. Settings and callbacks are set before
 * scanning starts and read without locks.
 */
#ifndef QELSDK_INTERNAL_H
#define QELSDK_INTERNAL_H

#include <iconv.h>
#include <stdarg.h>
#include <stdint.h>

#include "qelsdk_handle.h"
#include "qelsdk_base_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The obfuscation-scanner pool (one obfuscation scanner per message scanner). */
typedef struct qel_obf_pool qel_obf_pool;

/* Statistics tables (struct qel_table is defined by the statistics-table
 * internals). */
struct qel_table;
typedef struct qel_table_list {
  int count;                /* number of tables */
  struct qel_table *tables; /* array of `count` tables, or null */
} qel_table_list;

/* Save thread state. */
typedef struct mp_aux_thread {
  void (*before_save)(void *param); /* optional, called before every save */
  void *param;                      /* argument of before_save */
  volatile int timeout;             /* short-term interval, seconds; 0 ends the thread */
  int timeout2;                     /* full-save interval, seconds; 0 = all short-term */
  QELSDK_THREAD thread;             /* 0 when no thread runs */
  QELSDK_COND stop_cond;
  QELSDK_MUTEX lock;
} mp_aux_thread;

typedef struct mp_save_thread {
  mp_aux_thread common;
  int start;           /* length of the directory part of filentry, incl. "/" */
  char filentry[4096]; /* directory + file name of the current save */
} mp_save_thread;

/* Converter cache. An entry of `iconv_hash` carries an mp_iconv as its item
 * data; its key is the entry's `charset` text. */
#define QELSDK_ICONV_CHARSET_LEN 64
/* Bytes of item data per converter-cache entry. */
#define QELSDK_ICONV_ENTRY_DATA_LEN 72
/* Capacity of the converter cache in entries. */
#define QELSDK_ICONV_CACHE_SIZE 32

typedef struct mp_iconv_item {
  iconv_t converter; /* from the entry's charset to "UTF-8" */
  struct mp_iconv_item *next;
} mp_iconv_item;

typedef struct mp_iconv {
  char charset[QELSDK_ICONV_CHARSET_LEN]; /* normalised name; empty when unused */
  mp_iconv_item *head;                    /* idle converters of this charset */
} mp_iconv;

/* Run-time zlib entry points (gzFile passed as void*). */
typedef void *(*QELSDK_DL_GZDOPEN)(int fd, const char *mode);
typedef int (*QELSDK_DL_GZREAD)(void *file, void *buf, unsigned len);
typedef int (*QELSDK_DL_GZWRITE)(void *file, const void *buf, unsigned len);
typedef int (*QELSDK_DL_GZCLOSE)(void *file);

/*
 * The host's body filter: borrowed callbacks, installed together by one
 * setter of the handle before scanning starts and read without locks while
 * messages are scanned.
 */
typedef struct qelsdk_body_filter {
  QELSDK_FILTER_INIT_CALLBACK filter_init;
  QELSDK_FILTER_CLOSE_CALLBACK filter_close;
  QELSDK_FILTER_SUPPORT_CALLBACK filter_support;
  QELSDK_FILTER_START_CALLBACK filter_start;
  QELSDK_FILTER_STOP_CALLBACK filter_stop;
  QELSDK_FILTER_FREE_CALLBACK filter_free;
  QELSDK_FILTER_CHUNK_CALLBACK filter_next_chunk;
} qelsdk_body_filter;

/*
 * Feature selections of the statistics tables: which features enter the
 * global and local tables, which are written by the two save kinds, and which
 * go to the local table. Set before scanning starts by the handle's setters
 * and read without locks. Owned by the handle (freed by qelsdk_close):
 * table_input_map, local_table_input_map and, with select_local,
 * select_local_map; the others are borrowed.
 */
typedef struct qelsdk_feature_maps {
  feature_map *table_input_map;
  feature_map *table_output_map;
  feature_map *local_table_input_map;
  feature_map *local_table_output_map;
  feature_map *table_output2_map;
  feature_map *local_table_output2_map;
  feature_map *select_local_map;
} qelsdk_feature_maps;

/*
 * Statistics file functions of a handle and the run-time zlib binding behind
 * the default gzip functions. Written only by qelsdk_set_iofunc,
 * qelsdk_load_default_transport_io and qelsdk_unload_default_transport_io,
 * and read when a statistics file is opened or named
 * (qelsdk_statfile_transport.cpp and the save code); the choice between them
 * is serialised by the file-function lock of qelsdk_statfile_transport.cpp.
 */
typedef struct qelsdk_stat_io {
  QELSDK_TRANSPORT_IO_FOPEN io_fopen;
  QELSDK_TRANSPORT_IO_FCREATE io_fcreate;
  QELSDK_TRANSPORT_IO_FREAD io_fread;
  QELSDK_TRANSPORT_IO_FWRITE io_fwrite;
  QELSDK_TRANSPORT_IO_FCLOSE io_fclose;
  QELSDK_DL_GZDOPEN dl_gzdopen;
  QELSDK_DL_GZREAD dl_gzread;
  QELSDK_DL_GZWRITE dl_gzwrite;
  QELSDK_DL_GZCLOSE dl_gzclose;
  void *zlib_handle; /* from qelsdk_load_library, or null */
  /* 1 when the gzip functions or the host's are installed (saved file
   * names then end in ".gz"), 0 for the plain ones or none. */
  int user_io;
} qelsdk_stat_io;

/*
 * The library handle. Zero-filled at creation, then given the defaults of
 * qelsdk_init. Field order follows the handle's data model; widths are 32
 * bits unless stated.
 */
struct qel_sdk {
  /* Scanner pool. */
  QELSDK_SEM scans_sem;          /* counts free scanners */
  QELSDK_MUTEX scanners_mutex;   /* guards the free ring and the obfuscation pool */
  qel_scanner *scanners_head;    /* free ring */
  qel_scanner *scanners_tail;
  qel_scanner *scanners;         /* array of scanners_count scanners, or null */
  int scanners_count;            /* pool size (max_scanners of qelsdk_init) */
  unsigned scanner_krecords;     /* message-table capacity, 1024 records */
  int select_local;              /* keep a local statistics table */

  /* Charset-converter cache (entries are mp_iconv). */
  QELSDK_MUTEX iconv_hash_mutex;
  STAT_HASHTABLE iconv_hash;

  int lower_token;               /* deliver word tokens lower-cased */
  qel_obf_pool *obf_scanners;    /* obfuscation pool, or null */
  qelsdk_hashtable *charsets;    /* charset list, or null */
  int charset_action;            /* -1 no list, 0 allowed list, 1 denied list */

  /* Statistics-table settings. */
  int save_on_overflow;
  int save_on_local_overflow;
  unsigned top_records;          /* records kept per table when saving */
  unsigned top2_records;
  unsigned top_local_records;
  unsigned top2_local_records;
  unsigned weight_threshold;
  unsigned local_weight_threshold;
  unsigned krecords;             /* global capacity, 1024 records */
  unsigned local_krecords;       /* local capacity, 1024 records */
  unsigned unranged;             /* record counts */
  unsigned local_unranged;
  unsigned concurrency;          /* global tables to aim for */
  uint16_t global_last_range;    /* highest rank of the global tables (0 = automatic) */
  uint16_t scanner_last_range;   /* highest rank of the message tables (0 = automatic) */
  qel_table_list tables;         /* global tables */
  qel_table_list local_table;    /* local table (at most one) */
  mp_save_thread save_calc_thread;
  unsigned target_throughput;
  struct sum_processed summary;

  unsigned userdata_length;      /* bytes of user data per record */
  unsigned userdata_save_length; /* bytes of it written to files */
  unsigned lexemes_in_phrase;    /* tokens per phrase, 0 = phrases off */
  unsigned lexemes_low_bound;    /* lowest phrase length */
  int terminate_on_skip;
  void *load_context;
  void *save_context;
  int ignore_udl_flag;
  void *ucontext;                /* host context of the handle */
  int skip_ordinary;             /* initial value for new scanners */
  int msg_freq_of_feature;       /* count a feature once per message */
  int truncate_domains;

  /* Callbacks (borrowed). */
  QELSDK_BODY_CHUNK_CALLBACK body_chunk_callback;
  QELSDK_BODY_UTF8CHUNK_CALLBACK body_utf8chunk_callback;
  QELSDK_BODY_CALLBACK body_callback;
  unsigned body_buf_soft_limit;  /* bytes, 0 = none */
  unsigned body_buf_hard_limit;  /* bytes, 0 = none */
  QELSDK_TOKEN_CALLBACK token_callback;
  QELSDK_TOKEN_CALLBACK_EXT token_callback_ext;
  QELSDK_UPDATE_USERDATA_CALLBACK update_userdata_callback;
  QELSDK_UPDATE_RAWDATA_CALLBACK update_rawdata_callback;
  QELSDK_SCAN_CALC_WEIGHT_CALLBACK scan_calc_weight_callback;
  QELSDK_CHECK_TLD_CALLBACK check_tld_callback;
  QELSDK_FIELD_CHUNK_CALLBACK field_chunk_callback;
  QELSDK_ENVFIELD_CHUNK_CALLBACK envfield_chunk_callback;
  QELSDK_DECODE_ERR_CALLBACK decode_err_callback;
  QELSDK_HTML_TAG_CALLBACK html_tag_callback;
  QELSDK_HTML_ATTR_CALLBACK html_attr_callback;
  QELSDK_STAT_CALC_WEIGHT_CALLBACK stat_calc_weight_callback;
  QELSDK_SAVING_TIME_CALLBACK saving_time_callback;

  qelsdk_body_filter filter;     /* body filter callbacks */

  qelsdk_stat_io stat_io;        /* statistics file functions */

  qelsdk_feature_maps maps;      /* feature selections of the tables */

  unsigned try_lock;             /* lock statistics files without waiting */
  int parse_nested_recv;
  void *utldcontext;             /* context of check_tld_callback */
  int msg_limit;                 /* message bytes per message, 0 = no limit */
  int vertical;                  /* vertical-text detection */
};

/* Number of "processor" lines in `cpuinfo_path` (normally "/proc/cpuinfo");
 * 4 when the file cannot be read or lists none. */
unsigned qelsdk_processor_count(const char *cpuinfo_path);

/* Creates the converter cache of `h` (iconv_hash with QELSDK_ICONV_CACHE_SIZE
 * entries of mp_iconv, highest rank automatic, and iconv_hash_mutex).
 * 0, or 1 after logging. qelsdk_prepare calls it. */
int qelsdk_iconv_cache_init(qel_sdk *h);
/* Closes every idle converter, frees the cache and its mutex; safe on a
 * handle whose cache was never created. qelsdk_close calls it. */
void qelsdk_iconv_cache_destroy(qel_sdk *h);

/* Shuffles a scanner's table-visiting order `access` of `n` indexes with
 * the scanner's random state: while 3n > 3, floor(3n / 4) swaps of two
 * entries drawn with state = (state * 1103515245 + 12345) & 0x7fffffff, each
 * taken modulo n - 1 (the last entry keeps its place). */
void qelsdk_shuffle_merge_access(uint16_t *access, unsigned n, unsigned *rand_state);

/* Statistics log hook: posts one formatted line as a THERROR record to the
 * installed handle; nothing when none is installed. Called by the log
 * functions for every line they write with the hook selected. */
void qelsdk_mstatlog(const char *format, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_INTERNAL_H */
