/*
 * The token-scanner library handle: its types, callback kinds, creation,
 * settings and teardown.
 *
 * A host creates one handle with qelsdk_init, configures it with the setters
 * below, calls qelsdk_prepare once to build everything that depends on the
 * configuration (converter cache, scanner pools, statistics tables), scans
 * messages through scanners taken from the handle's pool, and finally frees
 * everything with qelsdk_close.
 *
 * Thread safety: setters are not locked; configure the handle before
 * scanning threads start. Save-top setters, thresholds, flags and callbacks
 * may also change after qelsdk_prepare (one thread at a time).
 */
#ifndef QELSDK_HANDLE_H
#define QELSDK_HANDLE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "qelsdk_base.h"
#include "qelsdk_errors.h"
#include "qelsdk_export.h"
#include "qelsdk_hashtable.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library handle (definition in qelsdk_internal.h). */
typedef struct qel_sdk qel_sdk;
typedef qel_sdk *QELSDK;
/* One message being scanned (definition in qelsdk_scanner_internal.h). */
typedef struct qel_scanner qel_scanner;
typedef qel_scanner *QELSDK_SCANNER;
/* An obfuscation scanner (the "extra scanner" of extended token callbacks). */
typedef struct qel_obf_scanner qel_obf_scanner;

/* Types completed elsewhere. Complete them with a plain struct definition
 * ("struct QELSDK_EXTRA_INFO { ... };"), not a second typedef: C99 does not
 * allow a typedef to be repeated. */
/* Extra information of a token, completed by the token-delivery header. */
typedef struct QELSDK_EXTRA_INFO QELSDK_EXTRA_INFO;
/* Attributes of the URL being delivered, completed by the scanner header. */
typedef struct QELSDK_URL_ATTRS QELSDK_URL_ATTRS;

/* ------------------------------------------------------------------------ */
/* Callback types. 0 means "go on"; other results are described per kind.    */
/* `content_type` is a QELSDK_CONTENT_TYPE_ID value.                          */
/* ------------------------------------------------------------------------ */

typedef int (*QELSDK_TOKEN_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext, int token_type,
                                     const char *token, int len, QELSDK_MSG_TRUST_CLASS *trust);
typedef int (*QELSDK_TOKEN_CALLBACK_EXT)(QELSDK_SCANNER scanner, qel_obf_scanner *extra_scanner,
                                         void *ucontext, int token_type, const char *token, int len,
                                         const char *orig_text, int orig_len,
                                         QELSDK_EXTRA_INFO *extra_info,
                                         QELSDK_MSG_TRUST_CLASS *trust);
/* `next_index` is the message table's used count; the callback stores the
 * rank in *rank. 14 (QELSDK_NODATA) drops the token. An event (a type below
 * 4096, no text) is announced with every value 0 or null, `rank` included. */
typedef int (*QELSDK_SCAN_CALC_WEIGHT_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext,
                                                int token_type, const char *token, int len,
                                                unsigned next_index, int reserved,
                                                stat_value *value, stat_anyext *ext,
                                                void *userdata, unsigned userdata_len,
                                                unsigned *rank);
typedef int (*QELSDK_BODY_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext, const char *text,
                                    int len, int truncated, int content_type, const char *mime,
                                    const char *charset, const char *attach_name,
                                    const char *dispose_filename, int dispose_inline,
                                    QELSDK_MSG_TRUST_CLASS *trust);
typedef int (*QELSDK_BODY_CHUNK_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext, const char *text,
                                          int len, int content_type, const char *mime,
                                          const char *charset, const char *attach_name,
                                          const char *dispose_filename, int dispose_inline,
                                          QELSDK_MSG_TRUST_CLASS *trust);
typedef QELSDK_BODY_CHUNK_CALLBACK QELSDK_BODY_UTF8CHUNK_CALLBACK;
typedef int (*QELSDK_FIELD_CHUNK_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext, int reserved,
                                           const char *text, int len);
typedef QELSDK_FIELD_CHUNK_CALLBACK QELSDK_ENVFIELD_CHUNK_CALLBACK;
/* The answer is ignored. */
typedef int (*QELSDK_DECODE_ERR_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext,
                                          const char *charset, unsigned encoding, int code);
typedef int (*QELSDK_HTML_TAG_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext, int tag,
                                        const char *text, int len, int flags);
typedef int (*QELSDK_HTML_ATTR_CALLBACK)(QELSDK_SCANNER scanner, void *ucontext, int attr,
                                         const char *name, int name_len, const char *value,
                                         int value_len, int flags);
/* Stores in *prefix_len the length of the part of `domain` before its
 * registrable domain. */
typedef int (*QELSDK_CHECK_TLD_CALLBACK)(void *utldcontext, const char *domain, unsigned len,
                                         unsigned *prefix_len);
/* QELSDK_STAT_CALC_WEIGHT_CALLBACK, QELSDK_UPDATE_USERDATA_CALLBACK and
 * QELSDK_UPDATE_RAWDATA_CALLBACK come with qelsdk_stat.h. */
/* May change the start and end times of a file's summary; non-zero is an
 * error. */
typedef int (*QELSDK_SAVING_TIME_CALLBACK)(void *save_context, time_t *start, time_t *end);

/* Body filter. */
typedef void (*QELSDK_FILTER_INIT_CALLBACK)(void);
typedef void (*QELSDK_FILTER_CLOSE_CALLBACK)(void);
typedef int (*QELSDK_FILTER_SUPPORT_CALLBACK)(int content_type, const char *mime);
typedef int (*QELSDK_FILTER_START_CALLBACK)(int content_type, const char *mime,
                                            const char *charset, int flags, QELSDK handle,
                                            void *ucontext, void **filter_ctx);
typedef void (*QELSDK_FILTER_CHUNK_CALLBACK)(char *buffer, int *len, int flags, void *filter_ctx);
typedef void (*QELSDK_FILTER_FREE_CALLBACK)(void **filter_ctx);
typedef void (*QELSDK_FILTER_STOP_CALLBACK)(void **filter_ctx);

/* Statistics file functions (host-replaceable). Open/create: `mode` 0 reads,
 * 1 creates; null on failure. Read/write: bytes moved, negative on failure.
 * Close: 0 or 11 (QELSDK_ERRCLOFILE). */
typedef void *(*QELSDK_TRANSPORT_IO_FOPEN)(QELSDK handle, const char *path, int mode);
typedef void *(*QELSDK_TRANSPORT_IO_FCREATE)(QELSDK handle, const char *path, int mode);
typedef int (*QELSDK_TRANSPORT_IO_FREAD)(QELSDK handle, void *file, void *buffer, int size);
typedef int (*QELSDK_TRANSPORT_IO_FWRITE)(QELSDK handle, void *file, const void *buffer, int size);
typedef int (*QELSDK_TRANSPORT_IO_FCLOSE)(QELSDK handle, void *file);

/* ------------------------------------------------------------------------ */
/* Creation and teardown                                                     */
/* ------------------------------------------------------------------------ */

/* A new handle with the defaults set and room for `max_scanners` scanners
 * (built by qelsdk_prepare); null when memory runs out. Owner: release with
 * qelsdk_close. */
QELSDK_API QELSDK qelsdk_init(int max_scanners);
/* Builds, in order: the charset-converter cache; when the scanner count is
 * not 0, the obfuscation and message-scanner pools; when `krecords` (or a
 * local table) is set, the statistics tables; the per-scanner merge queues
 * and phrase rings. Returns 0; 1 or 2 (QELSDK_NMEM) or the table set-up's
 * code on failure (logged), after which the handle is only fit for
 * qelsdk_close. A non-zero scanner count builds the obfuscation pool and the
 * message-scanner pool with one obfuscation scanner per message scanner.
 * Called once: a second call on a handle whose converter cache
 * exists returns 10 (QELSDK_WRONGSEQ) and changes nothing; 7 for null. */
QELSDK_API int qelsdk_prepare(QELSDK h);
/* Frees everything the handle owns and the handle; always 0 (null accepted). */
QELSDK_API int qelsdk_close(QELSDK h);

/* 50725120: the version bytes 3, 6, 1, 0, most significant first. */
QELSDK_API unsigned qelsdk_version(void);
/* 18239. */
QELSDK_API unsigned qelsdk_rev(void);
/* Static text of a result code 0..17; null otherwise (negative included). */
QELSDK_API const char *qelsdk_strerror(int code);
/* Static text of a decoder code by absolute value 0..14; null beyond. */
QELSDK_API const char *qelsdk_decode_strerror(int code);

/* ------------------------------------------------------------------------ */
/* Setters and getters. REQUIRES: non-null handle unless stated. A refused   */
/* value returns 7 (QELSDK_INVPARAM) and leaves the field unchanged.        */
/* ------------------------------------------------------------------------ */

/* Global table capacity in units of 1024 records (default 64): 7 when above
 * 131072 or below unranged / 1024. */
QELSDK_API int qelsdk_set_table_size(QELSDK h, unsigned krecords);
QELSDK_API unsigned qelsdk_get_table_size(QELSDK h);
/* Local table capacity (default 8); same bounds with local unranged. */
QELSDK_API int qelsdk_set_local_table_size(QELSDK h, unsigned krecords);
QELSDK_API unsigned qelsdk_get_local_table_size(QELSDK h);
/* Number of global tables to aim for (default min(max_scanners, CPUs)). */
QELSDK_API int qelsdk_set_table_concurrency(QELSDK h, unsigned n);
QELSDK_API unsigned qelsdk_get_table_concurrency(QELSDK h);
/* Keep a second, local statistics table (default 0). */
QELSDK_API void qelsdk_set_select_local(QELSDK h, int flag);
/* Features kept in the local table; only a non-null map is stored. The map
 * passes to the handle: it must be a heap block and qelsdk_close frees it
 * when select_local is set. */
QELSDK_API void qelsdk_set_select_local_map(QELSDK h, feature_map *map);
/* Message-table capacity per scanner in 1024 records (default 8); 7 above
 * 131072. */
QELSDK_API int qelsdk_set_scanner_table(QELSDK h, unsigned krecords);
QELSDK_API unsigned qelsdk_get_scanner_table(QELSDK h);
/* Initial skip_ordinary of new scanners (default 1). */
QELSDK_API void qelsdk_set_init_skip_ordinary(QELSDK h, int skip);
QELSDK_API int qelsdk_get_init_skip_ordinary(QELSDK h);
/* Highest rank of the message tables / global tables: 7 unless 6..4094. */
QELSDK_API int qelsdk_set_scanner_last_range(QELSDK h, int n);
QELSDK_API int qelsdk_set_global_last_range(QELSDK h, int n);
QELSDK_API unsigned qelsdk_get_scanner_last_range(QELSDK h);
QELSDK_API unsigned qelsdk_get_global_max_ranges(QELSDK h);
/* 7 above 65535. */
QELSDK_API int qelsdk_set_target_throughput(QELSDK h, unsigned target);
/* Records kept per table when saving: 7 when `top` exceeds the total
 * capacity; before qelsdk_prepare the value is stored whole, afterwards it is
 * divided by the table count, rounded up. */
QELSDK_API int qelsdk_set_saving_top(QELSDK h, unsigned top);
QELSDK_API int qelsdk_set_saving_top2(QELSDK h, unsigned top);
QELSDK_API int qelsdk_set_local_saving_top(QELSDK h, unsigned top);
QELSDK_API int qelsdk_set_local_saving_top2(QELSDK h, unsigned top);
QELSDK_API void qelsdk_set_saving_threshold(QELSDK h, unsigned threshold);
QELSDK_API void qelsdk_set_local_saving_threshold(QELSDK h, unsigned threshold);
/* Save a full table instead of dropping records. */
QELSDK_API void qelsdk_save_on_overflow(QELSDK h, int flag);
QELSDK_API void qelsdk_save_on_local_overflow(QELSDK h, int flag);
/* When set (default 1), a feature counts at most once per message. */
QELSDK_API void qelsdk_set_featureway_counting(QELSDK h, int flag);
/* Bytes of per-record user data; sets the save length too. 7 for null. */
QELSDK_API int qelsdk_set_userdata_length(QELSDK h, unsigned len);
/* 7 for null or len above the user-data length. */
QELSDK_API int qelsdk_set_userdata_save_length(QELSDK h, unsigned len);
QELSDK_API void qelsdk_ignore_userdata_length(QELSDK h, int flag);
QELSDK_API void qelsdk_set_load_context(QELSDK h, void *context);
QELSDK_API void qelsdk_set_save_context(QELSDK h, void *context);
QELSDK_API void qelsdk_set_user_context(QELSDK h, void *context);
QELSDK_API void *qelsdk_get_user_context(QELSDK h);
/* Context of the message being scanned. */
QELSDK_API void *qelsdk_get_scanner_ucontext(QELSDK_SCANNER scanner);
/* Deliver word tokens lower-cased (default 0). */
QELSDK_API void qelsdk_set_token_low_case(QELSDK h, int flag);
/* Stores 1 for any non-zero value (default 1); returns 0. */
QELSDK_API int qelsdk_set_truncate_domains(QELSDK h, int flag);
/* Body buffer limits in bytes (0 = none). */
QELSDK_API void qelsdk_set_body_buffer_limits(QELSDK h, unsigned hard, unsigned soft);
/* Lock statistics files without waiting: 7 unless 0 or 1. */
QELSDK_API int qelsdk_set_trylock(QELSDK h, unsigned v);
/* A null handle is ignored (getter: 0). */
QELSDK_API void qelsdk_set_parse_nested_recv(QELSDK h, int flag);
QELSDK_API int qelsdk_get_parse_nexted_recv(QELSDK h);
/* Message bytes the decoder takes per message (0 = no limit). */
QELSDK_API void qelsdk_set_max_msg_boundary(QELSDK h, int limit);
/* Vertical-text detection (default 1). */
QELSDK_API void qelsdk_set_vertical(QELSDK h, int flag);
/* With phrases on, a SKIP or SKIPTOKEN word ends the phrase (default 1). */
QELSDK_API void qelsdk_set_terminate_on_skip(QELSDK h, int flag);
/* Tokens per phrase (default 0 = off) / lowest phrase length (default 2):
 * 7 for null or n < 2. Getters give 0 for null. */
QELSDK_API int qelsdk_set_phrase_token_count(QELSDK h, unsigned n);
QELSDK_API int qelsdk_set_phrase_low_bound(QELSDK h, unsigned n);
QELSDK_API unsigned qelsdk_get_phrase_token_count(QELSDK h);
QELSDK_API unsigned qelsdk_get_phrase_low_bound(QELSDK h);
/* Feature maps. The input maps pass to the handle (heap blocks, freed by
 * qelsdk_close); the output maps stay the caller's and must outlive it. */
QELSDK_API void qelsdk_set_stat_filters(QELSDK h, feature_map *in, feature_map *out);
QELSDK_API void qelsdk_set_local_stat_filters(QELSDK h, feature_map *in, feature_map *out);
QELSDK_API void qelsdk_set_statout2_filter(QELSDK h, feature_map *out2);
QELSDK_API void qelsdk_set_local_statout2_filter(QELSDK h, feature_map *out2);
/* Charset lists: forward to the charset-list calls; their result. */
QELSDK_API int qelsdk_reset_charset_list(QELSDK h);
QELSDK_API int qelsdk_set_denied_charset_list(QELSDK h, const char *list);
QELSDK_API int qelsdk_set_allowed_charset_list(QELSDK h, const char *list);
/* Attributes of the URL being delivered; null for a null scanner. */
QELSDK_API QELSDK_URL_ATTRS *qelsdk_get_url_attrs(QELSDK_SCANNER scanner);
/* The HTML tag (QELSDK_TAG) the URL being delivered stands in, -1 for none
 * and for a null scanner. */
QELSDK_API int qelsdk_get_url_tag(QELSDK_SCANNER scanner);

/* Callback setters: plain stores. The token callbacks must be set before
 * qelsdk_prepare. */
QELSDK_API void qelsdk_set_body_callback(QELSDK h, QELSDK_BODY_CALLBACK cb);
QELSDK_API void qelsdk_set_chunk_callback(QELSDK h, QELSDK_BODY_CHUNK_CALLBACK cb);
QELSDK_API void qelsdk_set_utf8chunk_callback(QELSDK h, QELSDK_BODY_UTF8CHUNK_CALLBACK cb);
QELSDK_API void qelsdk_set_field_chunk_callback(QELSDK h, QELSDK_FIELD_CHUNK_CALLBACK cb);
QELSDK_API void qelsdk_set_envfield_chunk_callback(QELSDK h, QELSDK_ENVFIELD_CHUNK_CALLBACK cb);
QELSDK_API void qelsdk_set_token_callback(QELSDK h, QELSDK_TOKEN_CALLBACK cb);
QELSDK_API void qelsdk_set_token_callback_ext(QELSDK h, QELSDK_TOKEN_CALLBACK_EXT cb);
QELSDK_API void qelsdk_set_update_userdata_callback(QELSDK h, QELSDK_UPDATE_USERDATA_CALLBACK cb);
QELSDK_API void qelsdk_set_update_rawdata_callback(QELSDK h, QELSDK_UPDATE_RAWDATA_CALLBACK cb);
QELSDK_API void qelsdk_set_scan_calc_weight_callback(QELSDK h, QELSDK_SCAN_CALC_WEIGHT_CALLBACK cb);
QELSDK_API void qelsdk_set_decode_err_callback(QELSDK h, QELSDK_DECODE_ERR_CALLBACK cb);
QELSDK_API void qelsdk_set_html_tag_callback(QELSDK h, QELSDK_HTML_TAG_CALLBACK cb);
QELSDK_API void qelsdk_set_html_attr_callback(QELSDK h, QELSDK_HTML_ATTR_CALLBACK cb);
QELSDK_API void qelsdk_set_stat_calc_weight_callback(QELSDK h, QELSDK_STAT_CALC_WEIGHT_CALLBACK cb);
QELSDK_API void qelsdk_set_saving_time_callback(QELSDK h, QELSDK_SAVING_TIME_CALLBACK cb);
QELSDK_API void qelsdk_set_check_tld_callback(QELSDK h, QELSDK_CHECK_TLD_CALLBACK cb,
                                              void *utldcontext);
/* Calls the installed filter_close (if any), stores the seven functions and
 * calls the new filter_init (if given). */
QELSDK_API void qelsdk_set_body_filter(QELSDK h, QELSDK_FILTER_INIT_CALLBACK init,
                                       QELSDK_FILTER_CLOSE_CALLBACK close,
                                       QELSDK_FILTER_SUPPORT_CALLBACK support,
                                       QELSDK_FILTER_START_CALLBACK start,
                                       QELSDK_FILTER_CHUNK_CALLBACK next_chunk,
                                       QELSDK_FILTER_FREE_CALLBACK free_fn,
                                       QELSDK_FILTER_STOP_CALLBACK stop);

/* Lower-cases the UTF-8 text of a token of the types THEFIELD, THEXWORD,
 * THENoneSpNum, THEMONEY..THELatinDigit and THEXNUMBER into `out`: at most
 * min(*out_len, 1024) - 1 bytes and a NUL; *out_len becomes the byte count.
 * 7 when text, out or out_len is null or *out_len is 0. Any other type: 0
 * with *out_len 0 and `out` untouched. */
QELSDK_API int qelsdk_lower_token(int token_type, const char *text, size_t len, char *out,
                                  size_t *out_len);
/* 1 when qelsdk_lower_token lower-cases tokens of `token_type`, else 0. */
QELSDK_API int qelsdk_token_type_lowered(int token_type);

/* Sum of the item counts of the global tables. */
QELSDK_API unsigned qelsdk_stats_count(QELSDK h);

/* Statistics log hook: `p` receives every written log line as a THERROR
 * statistics record. Process-wide; set before threads start. */
QELSDK_API void qelsdk_mstatlog_init(QELSDK p);
/* Clears the hook when it is `p`. */
QELSDK_API void qelsdk_mstatlog_deinit(QELSDK p);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_HANDLE_H */
