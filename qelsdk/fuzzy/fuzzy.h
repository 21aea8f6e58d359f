/*
 * Fuzzy message digests (fl_*): up to seven near-duplicate digests of one
 * message, computed from the token stream of the token scanner.
 *
 * A caller compiles a digest function from an expression such as
 * "((filter_subject;filter_body)|md5)" into a handle (fl_calculation_init),
 * starts a calculation with a mask of the metrics it wants, hands every
 * scanner token and HTML tag to the handle, finishes the calculation and
 * reads the results: per metric a digest text, the same digest as bytes, the
 * statistics of the tokens hashed and a content-quality number. A result is
 * verified when its quality reaches the metric's threshold.
 *
 * Expression language: the filters "filter_subject" and "filter_body",
 * brackets, "~" (not), "&&" and "|" (and), "||" and ";" (or), optionally
 * followed by "|" and the digest marker "md5". Precedence: brackets, "~",
 * the and-operators, the or-operators; binary operators associate to the
 * left. "md5" alone selects every token.
 *
 * Threads: a handle is used by one thread at a time; the library has no
 * writable global state, so separate handles may be used concurrently.
 * Diagnostics go to standard error, each beginning "Error in <function>:"
 * or "Warning in <function>:". Nothing throws; every call answers a code.
 */
#ifndef QELSDK_FUZZY_H
#define QELSDK_FUZZY_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  FLIB_OK = 0,
  FLIB_ERR_UNKNOWN = 1,               /* a statistics copy failed */
  FLIB_ERR_NO_QELSDK = 2,
  FLIB_ERR_NULL_POINTER = 3,          /* a null handle or argument */
  FLIB_ERR_INVALID_HANDLE = 4,        /* fl_done on a null handle */
  FLIB_ERR_INVALID_SYNTAX = 5,        /* the expression does not compile */
  FLIB_ERR_INVALID_DIGEST_FUNCTION = 6,
  FLIB_ERR_CALC = 7,                  /* finish without a calculation in process */
  FLIB_ERR_FILE_READ = 8,
  FLIB_ERR_INVALID_STATE = 9,
  FLIB_ERR_COMPARE = 10,
  FLIB_ERR_NO_MEMORY = 11,
  FLIB_ERR_CANT_ALLOCATE = 12,        /* the handle itself cannot be allocated */
  FLIB_ERR_CANT_WASH_OUT = 13,
  FLIB_ERR_NOT_FOUND = 14,
  FLIB_ERR_SMALL_BUFFER = 15,
  FLIB_ERR_INVAL = 16,                /* an invalid argument: a null expression, an
                                         action or metric index out of range */
  FLIB_ERR_RANGE = 17
} FLIB_ERROR;

/* Metric indexes; metric n is bit n of a metric mask and element n of
 * res_array. Never renumbered: digests are exchanged by number. */
typedef enum FuzzyMetricType {
  FMetric_NSC = 0,
  FMetric_FullMd5 = 1,
  FMetric_BP = 2,
  FMetric_BodyMd5DwCentral = 3,
  FMetric_FullExtended = 4,
  FMetric_BPOptimized = 5,
  FMetric_BodyShingles = 6,
  FMetric_NumEls = 7
} FMetricT;

typedef enum { FAction_Unknown = -1, FAction_Calculate = 0, FAction_Filter = 1 } FActionT;

/* The kind of an item handed to the library. */
typedef enum {
  FLIB_QELSDK_TOKEN = 0,   /* a scanner token */
  FLIB_QELSDK_TAG = 1,     /* an HTML tag */
  FLIB_QELSDK_URLTYPE = 2  /* an HTML attribute item */
} FLIB_TOKEN_TYPE;

typedef enum FuzzyMessagePartType {
  FMsgPart_Unknown = -1,
  FMsgPart_Header = 0,
  FMsgPart_Subject = 1,
  FMsgPart_Preamble = 2,
  FMsgPart_Body = 3,
  FMsgPart_NumEl = 4
} FMsgPartT;

/* Statistics classes of items. */
typedef enum FuzzyStatTokenType {
  FSToken_Unknown = -1,
  FSToken_dictWord = 0,
  FSToken_url_domain = 1,
  FSToken_phone = 2,
  FSToken_service = 3,
  FSToken_html_tag = 4,
  FSToken_html_attr = 5,
  FSToken_NumEl = 6
} FStatTokenT;

typedef uint32_t FContentQT;

/* Counters of the items a metric hashed: per class, per class and message
 * part (Header, Subject, Preamble, Body), and the summed quality weights. */
typedef struct FuzzyStatisticOfProcessedTokensStruct {
  uint32_t amount[FSToken_NumEl];
  uint32_t amount_MP[FSToken_NumEl][FMsgPart_NumEl];
  uint32_t quality[FSToken_NumEl];
} FStatS;

/* Quality weights per class; a dictionary word weighs its byte length times
 * its weight. Defaults 1, 6, 8, 10, 4, 3. */
typedef struct FuzzyTokenQualityWeightsStruct {
  unsigned stat_token_qw[FSToken_NumEl];
} FTokenQWS;

/* An item as filters and metrics see it; `val` is not owned. */
typedef struct FuzzyQelsdkTokenStruct {
  int msg_part;      /* FMsgPartT */
  int fl_token_type; /* FLIB_TOKEN_TYPE */
  int type;          /* scanner token type, or the tag id for tags */
  const char *val;
  int len;           /* bytes */
  unsigned q_weight;
} FQelsdkTokenS;

/* What the body-shingles metric exposes beside its digest: the 60 selected
 * shingle hashes (the 30 of the maxima, then the 30 of the minima). */
#define SHINGLE_HASHES_HALF 30
#define SHINGLE_HASHES_TOTAL 60
#define SHINGLE_GROUPS 10
#define SHINGLE_HASHES_PER_GROUP 6
typedef struct {
  uint64_t *shingle_hashes; /* null until the metric finished */
  char **phrases;           /* always null */
} ShinglesExtraDataStr;

/* One metric's result. `digest` (digest_len characters, not terminated) and
 * `digest_byte` are owned by the result and released by fl_free_MMRS_data.
 * digest_len is 32 (120 for the shingles metric) or 0 when the metric hashed
 * nothing; digest_byte_len 16 (60) or 0. extra_data points into the shingles
 * metric (valid until the next start or fl_done), null otherwise. */
typedef struct FuzzyMetricDigestCalculationResultStruct {
  FMetricT mType;
  char *digest;
  unsigned digest_len;
  unsigned char *digest_byte;
  unsigned digest_byte_len;
  void *extra_data;
  FStatS stats;
  FContentQT quality;
} FMResultS;

typedef struct FuzzyMetricDigestCalculationMultiResultStruct {
  FMResultS res_array[FMetric_NumEls];
  FStatS full_stats; /* cleared at start, never filled */
} FMMultiResultS;

typedef struct FuzzyCompiledDigestFunc FLIB_COMPILED_DIGESTFUNC;
typedef FLIB_COMPILED_DIGESTFUNC *FLIB_COMPILED_DIGESTFUNC_HANDLE;

/* Called by the blueprint-optimized metric for every tag it hashes, in
 * hashing order, with the lower-cased text; the answer is ignored. */
typedef int (*OBP_TAG_CALLBACK)(void *ucontext, int tag, const char *text, int len,
                                unsigned q_weight);

QELSDK_API unsigned fl_version(void); /* 0x01020100 */
QELSDK_API unsigned fl_rev(void);     /* 18239 */

/* Prints "Error in <func>: NULL pointer '<name>'" and answers 1 for a null
 * pointer; 0 otherwise. */
QELSDK_API int fl_isNullPointer(const void *p, const char *funcName, const char *pName);

/* Allocates a handle with the defaults and compiles `expression` into it.
 * FLIB_OK with *out set; FLIB_ERR_NULL_POINTER for a null out, FLIB_ERR_INVAL
 * for a null expression;
 * FLIB_ERR_INVALID_SYNTAX when the expression does not compile;
 * FLIB_ERR_CANT_ALLOCATE / FLIB_ERR_NO_MEMORY. On failure *out is null.
 * Release the handle with fl_done. */
QELSDK_API FLIB_ERROR fl_calculation_init(FLIB_COMPILED_DIGESTFUNC_HANDLE *out,
                                          const char *expression);

QELSDK_API FActionT fl_get_action(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
/* Accepts FAction_Calculate and FAction_Filter; FLIB_ERR_INVAL otherwise. */
QELSDK_API FLIB_ERROR fl_set_action(FLIB_COMPILED_DIGESTFUNC_HANDLE h, FActionT action);
QELSDK_API FLIB_ERROR fl_get_token_quality_weights(FLIB_COMPILED_DIGESTFUNC_HANDLE h,
                                                   FTokenQWS *out);
QELSDK_API FLIB_ERROR fl_set_token_quality_weights(FLIB_COMPILED_DIGESTFUNC_HANDLE h,
                                                   const FTokenQWS *in);
/* 0 for a null handle or a metric above 6 (compared unsigned). */
QELSDK_API FContentQT fl_get_content_quality_threshold(FLIB_COMPILED_DIGESTFUNC_HANDLE h,
                                                       int metric);
/* A null handle or a metric above 6 is ignored. */
QELSDK_API void fl_set_content_quality_threshold(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric,
                                                 FContentQT threshold);
QELSDK_API void fl_set_metric_mask(FLIB_COMPILED_DIGESTFUNC_HANDLE h, unsigned mask);
QELSDK_API int fl_is_metric_active(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric);

/* Begins a new calculation with the metrics of `mask` (any state);
 * releases the previous results. */
QELSDK_API FLIB_ERROR fl_start_calculation(FLIB_COMPILED_DIGESTFUNC_HANDLE h, unsigned mask);
/* Feeds one item; 0 on every path but a null handle. */
QELSDK_API FLIB_ERROR fl_process_qelsdk_token(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int type,
                                              const char *text, int len, int kind);
QELSDK_API FLIB_ERROR fl_process_token(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int type,
                                       const char *text, int len);
/* A scanner token as it comes from the scanner: the same as lower-casing
 * its text with qelsdk_lower_token (when that leaves text) and feeding the
 * result to fl_process_token, so a word is weighed by its lower-cased
 * length. The text is lower-cased once, into the handle. */
QELSDK_API FLIB_ERROR fl_process_scanner_token(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int type,
                                               const char *text, int len);
QELSDK_API FLIB_ERROR fl_set_obp_tag_callback(FLIB_COMPILED_DIGESTFUNC_HANDLE h, void *ucontext,
                                              OBP_TAG_CALLBACK cb);
/* FLIB_ERR_CALC when no calculation is in process. */
QELSDK_API FLIB_ERROR fl_finish_calculation(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
QELSDK_API FLIB_ERROR fl_prepare_multi_results(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
/* The handle's result set, valid until the next start or fl_done. */
QELSDK_API FMMultiResultS *fl_get_multi_results(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
/* Bit n: metric n active and its quality at least its threshold. */
QELSDK_API unsigned fl_get_mask_for_verified_results(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
QELSDK_API FLIB_ERROR fl_get_digest_stats(FLIB_COMPILED_DIGESTFUNC_HANDLE h, int metric,
                                          FStatS *out);
/* Releases the handle; FLIB_ERR_INVALID_HANDLE for null. */
QELSDK_API FLIB_ERROR fl_done(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
QELSDK_API void fl_free_MMRS_data(FMMultiResultS *res);
/* Deep copy into a new set in *out (release with fl_free_MMRS_data and
 * free()). */
QELSDK_API FLIB_ERROR fl_copy_MMRS_data(FMMultiResultS **out, const FMMultiResultS *src);
QELSDK_API void fl_printToken(FQelsdkTokenS token);

/* ---- Doubly linked list ----
 * Items form one chain; a list header names the stretch from `first` to
 * `last`, and its end mark is the item after `last` (null for a whole
 * chain). A second header whose `first` and `last` point into another
 * list's chain is a view of that stretch: removing an item through either
 * header unlinks it from the shared chain. Items are allocated and released
 * by the list functions; an item's data is released with the list's
 * release function (when it has one) as the item is removed. */
typedef enum { FLData_Unknown = -1, FLData_MToken = 1, FLData_FStatD = 2 } FLDataType;

typedef struct {
  FLDataType type;
  void *raw_data; /* owned by the list when it has a release function */
} FLDataS;

typedef void (*FL_FREE_RAW_DATA)(FLDataS data);

typedef struct FuzzyListItemStruct {
  FLDataS data;
  struct FuzzyListItemStruct *prev;
  struct FuzzyListItemStruct *next;
} FLItemS, *PFLItemS;

typedef struct FuzzyListStruct {
  int sort_type; /* 0 unsorted; FSort_ByMemcmp after fl_sort_stat */
  FL_FREE_RAW_DATA free_raw_data;
  PFLItemS first;
  PFLItemS last;
} FListS, *PFListS;

/* Empties the header (the items it named are not touched) and sets the
 * release function (null: the data is not released). */
QELSDK_API void fl_init_list(PFListS list, FL_FREE_RAW_DATA free_raw_data);
/* The end mark: the item after `last`, null for an empty list. */
QELSDK_API PFLItemS fl_end_list_item(const FListS *list);
/* 1 when `item` lies between `first` and `last`, else 0. */
QELSDK_API int fl_is_item_in_list(const FListS *list, const FLItemS *item);
QELSDK_API size_t fl_list_size(const FListS *list);
/* Null for an index at or past the size. */
QELSDK_API PFLItemS fl_get_list_item_by_index(const FListS *list, size_t index);
/* Appends after `last` (inside the chain for a view). 0, or -1 for a null
 * list or a failed allocation; on failure the data stays the caller's. */
QELSDK_API int fl_insert_data_to_list(PFListS list, FLDataS data);
/* Inserts next to `item`, which must be in the list; 0 or -1. */
QELSDK_API int fl_insert_data_to_list_after(PFListS list, FLDataS data, PFLItemS item);
QELSDK_API int fl_insert_data_to_list_before(PFListS list, FLDataS data, PFLItemS item);
/* Unlinks `item` (which must be in the list), releases its data with the
 * list's release function and frees it; 0, or -1 when it is not there. */
QELSDK_API int fl_remove_item_from_list(PFListS list, PFLItemS item);
/* Removes every item of the list. */
QELSDK_API void fl_clear_list(PFListS list);

/* ---- Token filters ----
 * Every filter begins with FFilterS. filter_token answers non-zero to
 * accept a token; reset_state returns the filter to its initial state.
 * Invert and composite filters point at other filters and own nothing.
 * Filters handed to fl_set_calc_ctxfilters are owned by the handle and
 * released with free(): allocate them with malloc or the fl_create_*
 * functions. */
typedef enum {
  FFilter_Base = 0,
  FFilter_Subj = 1,
  FFilter_Body = 2,
  FFilter_MsgPart = 3,
  FFilter_True = 10,
  FFilter_False = 11,
  FFilter_Invert = 12,
  FFilter_Composite = 13
} FFilterT;

typedef enum { FBiLogFunc_Unknown = -1, FBiLogFunc_Or = 0, FBiLogFunc_And = 1 } FBiLogFuncT;

typedef struct FuzzyFilterStruct FFilterS, *PFFilterS;
typedef int (*FL_FILTER_TOKEN)(PFFilterS filter, const FQelsdkTokenS *token);
typedef void (*FL_RESET_STATE)(PFFilterS filter);
struct FuzzyFilterStruct {
  FFilterT type;
  FL_FILTER_TOKEN filter_token;
  FL_RESET_STATE reset_state;
};

typedef struct { FFilterS base; } FuzzyTrueFilter;
typedef struct { FFilterS base; } FuzzyFalseFilter;
typedef struct {
  FFilterS base;
  PFFilterS filter; /* accepted when this one rejects */
} FuzzyInvertFilterStruct;
/* Or: filter1's acceptance decides without asking filter2; And: filter1's
 * rejection decides without asking filter2; otherwise filter2 answers. */
typedef struct {
  FFilterS base;
  PFFilterS filter1;
  PFFilterS filter2;
  FBiLogFuncT funcT;
} FuzzyCompositeFilterStruct;
/* Accepts what lies between the subject markers (the markers excluded). */
typedef struct {
  FFilterS base;
  int inSubj;
} FuzzySubjFilter;
/* Accepts what lies inside the body and outside its preamble. */
typedef struct {
  FFilterS base;
  int inBody;
  int inPreamble;
} FuzzyBodyFilter;
/* The message-part tracker: filter_token answers the current FMsgPartT. */
typedef struct {
  FFilterS base;
  FMsgPartT msg_part;
  unsigned RFC822_fl;                        /* inside an attached message */
  unsigned msg_part_counters[FMsgPart_NumEl]; /* entries per part */
} FuzzyMessagePartFilter;

/* Each init sets the type, the two operations and the initial state. */
QELSDK_API void truefilter_init(FuzzyTrueFilter *filter);
QELSDK_API void falsefilter_init(FuzzyFalseFilter *filter);
QELSDK_API void invertfilter_init(FuzzyInvertFilterStruct *filter, PFFilterS inner);
QELSDK_API void compositefilter_init(FuzzyCompositeFilterStruct *filter, PFFilterS filter1,
                                     PFFilterS filter2, FBiLogFuncT funcT);
QELSDK_API void subjfilter_init(FuzzySubjFilter *filter);
QELSDK_API void bodyfilter_init(FuzzyBodyFilter *filter);
QELSDK_API void msgpartfilter_init(FuzzyMessagePartFilter *filter);

/* The operations; a null filter or token is reported and rejected (0). */
QELSDK_API int truefilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API int falsefilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API void basefilter_reset_state(PFFilterS filter);
QELSDK_API int invertfilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API void invertfilter_reset_state(PFFilterS filter);
QELSDK_API int compositefilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API void compositefilter_reset_state(PFFilterS filter);
QELSDK_API int subjfilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API void subjfilter_reset_state(PFFilterS filter);
QELSDK_API int bodyfilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API void bodyfilter_reset_state(PFFilterS filter);
/* Moves on scanner tokens and answers the current part (FMsgPart_Unknown
 * for a null argument). */
QELSDK_API int msgpartfilter_filter_token(PFFilterS filter, const FQelsdkTokenS *token);
QELSDK_API void msgpartfilter_reset_state(PFFilterS filter);

/* New filters from malloc, released with free(); null when out of memory
 * (or, for the invert and composite filters, for a null operand). */
QELSDK_API PFFilterS fl_create_true_filter(void);
QELSDK_API PFFilterS fl_create_invert_filter(PFFilterS inner);
QELSDK_API PFFilterS fl_create_composite_filter(PFFilterS filter1, PFFilterS filter2,
                                                FBiLogFuncT funcT);

/* ---- The expression compiler's steps ----
 * The compiler lexes the text into a list of expression tokens and folds
 * the list into filters placed in an array of cells; each step is exported
 * and works on such a list. Filters are placed from the highest empty cell
 * downwards and a folded token names its filter by cell (FMToken_FIndex).
 * Every step reports its failures on standard error ("Error in <step>:
 * ..."). */
typedef enum {
  FMToken_Unknown = -1,
  FMToken_SpecialCh = 0, /* spChT */
  FMToken_Filter = 1,    /* filterT */
  FMToken_FIndex = 2     /* fIndex: an already built filter */
} FMTokenT;

/* "(", ")", "&&" (and), "||" (or), "~" (not), ";" (or), "|" (and; before a
 * final "md5" the digest marker), tried in this order. */
typedef enum {
  FMSpCh_OpenBr = 0,
  FMSpCh_CloseBr = 1,
  FMSpCh_And = 2,
  FMSpCh_Or = 3,
  FMSpCh_Not = 4,
  FMSpCh_Semi = 5,
  FMSpCh_Pipe = 6
} FMSpChT;

/* "md5" (the digest marker, no filter), "filter_subject", "filter_body". */
typedef enum { FMFilter_md5 = 0, FMFilter_Subj = 1, FMFilter_Body = 2 } FMFilterT;

typedef size_t FMFIndexT;

/* One expression token; only the field its type names is meaningful. */
typedef struct FuzzyMetricTokenStruct {
  FMTokenT type;
  FMSpChT spChT;
  FMFilterT filterT;
  FMFIndexT fIndex;
} FMTokenS, *PFMTokenS;

/* Reads one token at *text (*length bytes left), skipping blanks and tabs,
 * and advances both past it. 0 for a token; -1 at the end of the text or
 * for text that is no token (then *text points at it); -2 for a null
 * argument. Matching is by prefix and case matters. */
QELSDK_API int fl_get_metric_token(const char **text, size_t *length, FMTokenS *token);
/* Initialises `list` (release function fl_free_raw_token_data) and fills it
 * with the tokens of `length` bytes of `text` (data type FLData_MToken).
 * 0, or -1 with the list empty: a null argument, an empty text, a lexical
 * error or no memory. Blanks only give an empty list. */
QELSDK_API int fl_parse_metric_tokens(const char *text, size_t length, PFListS list);
/* Releases one token (the list release function of token lists). */
QELSDK_API void fl_free_raw_token_data(FLDataS data);
/* Prints each token's text and a blank on standard output; a folded token
 * prints as "#" and its cell. */
QELSDK_API void fl_print_token_list(const FListS *list);
/* 1 when both lists have the same length and pairwise equal tokens (same
 * type and the same special character, filter name or cell), else 0. */
QELSDK_API int fl_is_equal_lists(const FListS *list1, const FListS *list2);

/* The first "(" at or after `item`, or null (also when `item` is not in
 * the list, which is reported). */
QELSDK_API PFLItemS fl_find_open_bracket(const FListS *list, PFLItemS item);
/* The ")" that closes the "(" at `item`, or null. */
QELSDK_API PFLItemS fl_find_close_pair_bracket(const FListS *list, PFLItemS item);
/* While the list is one bracketed stretch, removes the outer pair. */
QELSDK_API void fl_remove_enclosing_brackets(PFListS list);
/* After stripping enclosing brackets: removes a final "|" "md5" pair or a
 * lone "md5". 0, or -1 for an empty list or a misplaced "md5". */
QELSDK_API int fl_remove_md5_tail(PFListS list);
/* The highest-numbered null cell of `filters`, or -1 when all are filled
 * (or for 0 cells, which is reported). */
QELSDK_API ptrdiff_t fl_find_first_empty_cell(PFFilterS *filters, size_t cells);
/* A new subject or body filter for a FMToken_Filter token (from malloc,
 * released with free()); null for any other token or out of memory. */
QELSDK_API PFFilterS fl_create_filter(const FMTokenS *token);

/* The folding steps. Each builds filters into the highest empty cells of
 * `filters` (`cells` cells, owned by the caller also on failure) and
 * replaces the tokens it folds by one FMToken_FIndex token; 0 or -1.
 * fl_convert_all_filters: every filter name becomes its filter.
 * fl_fold_all_not: "~" before a folded token becomes its inverse, "~ ~"
 * cancels out; left to right.
 * fl_fold_all_bi_log_func: each operator of `funcT` (And: "&&" and "|";
 * Or: "||" and ";") between two folded tokens becomes their composite;
 * left to right, so operators associate to the left.
 * fl_fold_list: brackets first (each bracketed stretch is folded as a view
 * of the same chain), then the three steps above (and before or); exactly
 * one folded token must remain. */
QELSDK_API int fl_convert_all_filters(PFListS list, PFFilterS *filters, size_t cells);
QELSDK_API int fl_fold_all_not(PFListS list, PFFilterS *filters, size_t cells);
QELSDK_API int fl_fold_all_bi_log_func(PFListS list, PFFilterS *filters, size_t cells,
                                       FBiLogFuncT funcT);
QELSDK_API int fl_fold_list(PFListS list, PFFilterS *filters, size_t cells);

/* Compiles `length` bytes of `text` into a new array of *f_size filters
 * (cell 0 the root), ready for fl_set_calc_ctxfilters; the caller owns the
 * array and every cell (each from malloc). 0 on success; -1 after printing
 * the cause (null argument, empty text, lexical or syntax error, no
 * memory), with *filters null and *f_size 0. */
QELSDK_API int fl_construct_filter_from_in_string(const char *text, size_t length,
                                                  PFFilterS **filters, size_t *f_size);

/* Fills the handle with the defaults (true filter, Calculate, all metrics,
 * default weights and thresholds, fresh metrics, READY) after releasing
 * what it held. FLIB_OK, FLIB_ERR_NULL_POINTER or FLIB_ERR_NO_MEMORY. */
QELSDK_API FLIB_ERROR fl_init_defaults(FLIB_COMPILED_DIGESTFUNC_HANDLE h);
/* Releases the handle's filters (every cell and the array) and installs
 * `filters` (f_size cells, malloc'd like each cell); the handle owns them
 * from then on. Cell 0 is the root asked about every token; a null array
 * or a count of 0 is reported with a warning and installed all the same
 * (no token then reaches the metrics). FLIB_ERR_NO_MEMORY leaves both the
 * handle and the caller's array as they were. */
QELSDK_API FLIB_ERROR fl_set_calc_ctxfilters(FLIB_COMPILED_DIGESTFUNC_HANDLE h, PFFilterS *filters,
                                             size_t f_size);

/* Token statistics and content quality. */
QELSDK_API FStatTokenT fl_stat_token_type(int kind, int type);
QELSDK_API int fl_addToStatistic(FStatS *stat, int part, int kind, int type, const char *text,
                                 int len, unsigned q_weight);
QELSDK_API void fl_initDefaults(FStatS *stat);
QELSDK_API int fl_copyStats(FStatS *dst, const FStatS *src);
QELSDK_API int fl_is_stat_empty(const FStatS *stat);
QELSDK_API unsigned fl_num_records_in_stat(FStatS stat);
QELSDK_API FContentQT fl_get_stat_quality(const FStatS *stat);
QELSDK_API void fl_printTokenStats(FILE *out, const FStatS *stat, const char *header);
QELSDK_API int fl_isControlledToken(int type);

/* ---- Token-statistics list ----
 * Entries are list data of type FLData_FStatD; the list's release function
 * should be fl_free_raw_stat_data. */
typedef struct FuzzyStatDataStruct {
  FQelsdkTokenS token; /* type, val (an owned copy of len bytes) and len */
  size_t counter;
  size_t counter_body;
  size_t counter_subj;
} FStatDataS;

typedef enum FuzzyStatSortType {
  FSort_NotSorted = 0,
  FSort_ByCounters = 1, /* not implemented: reported, list unchanged */
  FSort_ByMemcmp = 2
} FStatSortT;

/* Counts the token's text: the first entry with the same bytes grows
 * (counter, and counter_body / counter_subj for a Body / Subject token);
 * otherwise a new entry is appended. Allocation failures are reported and
 * add nothing; a token with a negative length or a null text of non-zero
 * length is refused. */
QELSDK_API void fl_add_to_stat(PFListS list, FQelsdkTokenS token);
/* FSort_ByMemcmp: a stable sort by text (bytewise over the shorter length,
 * then the shorter first); sort_type becomes FSort_ByMemcmp. Other modes
 * are reported and leave the list unchanged. */
QELSDK_API void fl_sort_stat(PFListS list, FStatSortT mode);
/* Releases one entry (its text copy, then the entry). */
QELSDK_API void fl_free_raw_stat_data(FLDataS data);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_FUZZY_H */
