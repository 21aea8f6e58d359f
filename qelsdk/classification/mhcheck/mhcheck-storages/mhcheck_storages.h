/*
 * mhcheck_storages: the four container kinds of the header-chain checker.
 *
 *  - array: a growable array of fixed-size cells (`MHCheckArrayS`);
 *  - list: a doubly linked list of tagged values (`MHCheckListStruct`);
 *  - ring queue: a bounded queue of tagged values (`MHCheckQueueStruct`);
 *  - list queue: an unbounded first-in first-out queue on list items
 *    (`MHCheckListQueueStruct`).
 *
 * Every container is a plain structure that its owner embeds in its own
 * records; no operation allocates a container header. The containers own
 * their cells and items; what a cell or value points to belongs to the owner,
 * who releases it in the container's free callback.
 *
 * Results: mutators return an `MHChStErrT` code (0 = success) or NULL;
 * accessors answer 0, -1 or NULL for a NULL container, without logging.
 * A failed allocation is logged through the C components' log and leaves
 * the container unchanged.
 *
 * Thread safety: none. A container is used by one thread at a time.
 */
#ifndef MHCHECK_STORAGES_H
#define MHCHECK_STORAGES_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the containers. Values are part of the interface. */
typedef enum MHCheckStoragesErrorType {
  MHChSt_Ok = 0,
  MHChStErr_NullPointer = 1, /* a required pointer argument is NULL */
  MHChStErr_InvParam = 2,    /* a size argument is 0 */
  MHChStErr_Fail = 3,
  MHChStErr_NotImpl = 4,
  MHChStErr_NoMemory = 5,    /* allocation failed, or the size would overflow */
  MHChStErr_Logic = 6,
  MHChStErr_QueueIsFull = 10 /* push into a full ring queue */
} MHCheckStoragesErrorType;
typedef MHCheckStoragesErrorType MHChStErrT;

/* Tag of a list or queue value; the owner picks every value other than these
 * two to say what `raw_data` points to. */
typedef int MHCheckStorageDataType;
typedef MHCheckStorageDataType MHChStDataType;
#define MHChStData_Unknown (-1)
#define MHChStData_Empty 0

typedef struct MHCheckStorageDataStruct {
  MHChStDataType type;
  void *raw_data;
} MHCheckStorageDataStruct;
typedef MHCheckStorageDataStruct MHChStDataS;

typedef struct MHCheckQueueItemStruct {
  MHChStDataType type;
  void *raw_data;
} MHCheckQueueItemStruct;
typedef MHCheckQueueItemStruct MHChQItemS;

/* ------------------------------------------------------------------------ */
/* Array                                                                     */
/* ------------------------------------------------------------------------ */

/* Releases what one cell points to (the cell itself stays the array's). */
typedef void (*MHChArrInterface_free)(void *cell);
/* Non-zero when the cell matches the search object under `option`. */
typedef unsigned (*MHChArrInterface_compare)(void *cell, void *object, unsigned option);

/* Used cells are 0 to `last` with no holes; `data` is NULL until the first
 * insertion. A pointer to a cell stays valid only until the next insertion,
 * since growth may move the cells. */
typedef struct MHCheckArrayStruct {
  unsigned size;        /* cells allocated */
  unsigned start_size;  /* cells of the first allocation */
  unsigned eltsize;     /* bytes per cell */
  int last;             /* index of the last used cell; -1 when empty */
  unsigned char *data;  /* the cells, owned */
  MHChArrInterface_free free_raw_data;       /* may be NULL */
  MHChArrInterface_compare compare_raw_data; /* may be NULL */
} MHCheckArrayStruct;
typedef MHCheckArrayStruct MHCheckArrayS;
typedef MHCheckArrayStruct *PMHCheckArrayS;

typedef struct MHCheckArrayIteratorStruct {
  PMHCheckArrayS array;
  void *currCell; /* NULL when there is no current cell */
} MHCheckArrayIteratorStruct;
typedef MHCheckArrayIteratorStruct MHCheckArrayItS;
typedef MHCheckArrayIteratorStruct *PMHCheckArrayItS;

/* 1 for a NULL array; 2 when start_size or eltsize is 0; else 0 with an
 * empty array that stores the sizes and callbacks. Nothing is allocated. */
QELSDK_API MHChStErrT mhchst_init_array(PMHCheckArrayS array, unsigned start_size,
                                        unsigned eltsize, MHChArrInterface_free free_cb,
                                        MHChArrInterface_compare compare_cb);
/* Copies `eltsize` bytes of `elem` into the cell after `last`, growing the
 * cells to `start_size` (first allocation) or to twice the used count.
 * 1 for NULL arguments, 2 when eltsize is 0, 5 when memory runs out or the
 * array would pass 2^31 - 1 cells or SIZE_MAX bytes (the array is then
 * unchanged), else 0. */
QELSDK_API MHChStErrT mhchst_insert_data_to_array(PMHCheckArrayS array, const void *elem);
/* Used cells (`last` + 1); 0 for NULL. */
QELSDK_API unsigned mhchst_array_size(const MHCheckArrayS *array);
/* `last`; -1 for NULL. */
QELSDK_API int mhchst_end_array_index(const MHCheckArrayS *array);
/* Cell `index`, or NULL when index is not below the used size. */
QELSDK_API void *mhchst_array_get_item_by_index(const MHCheckArrayS *array, unsigned index);
/* The index of the cell at `cell` when it lies exactly on a used cell's
 * boundary; else -1 (also for an empty array). */
QELSDK_API int mhchst_array_get_index_by_item(const MHCheckArrayS *array, const void *cell);
/* Cell `last`, or NULL when empty. */
QELSDK_API void *mhchst_end_array_item(const MHCheckArrayS *array);
/* The cells (NULL before the first insertion). */
QELSDK_API void *mhchst_array_data(const MHCheckArrayS *array);
/* The first used cell, from index 0 upward, for which `compare` (or the
 * array's own callback when `compare` is NULL) answers non-zero; NULL when
 * nothing matches or the array, object or callback is NULL. */
QELSDK_API void *mhchst_array_search(const MHCheckArrayS *array, MHChArrInterface_compare compare,
                                     void *object, unsigned option);
/* Calls `free_raw_data` on every used cell (when set), zero-fills all cells
 * and empties the array; the allocation is kept. */
QELSDK_API void mhchst_clear_array(PMHCheckArrayS array);
/* Clears, frees the cells and zeroes the sizes; `compare_raw_data` stays. */
QELSDK_API void mhchst_release_array(PMHCheckArrayS array);

/* Array iterator. `next` and `prev` never start a walk: begin with a rewind. */
QELSDK_API MHChStErrT mhchst_array_iterator_init(PMHCheckArrayItS it, PMHCheckArrayS array);
QELSDK_API void mhchst_array_iterator_reset(PMHCheckArrayItS it);
QELSDK_API PMHCheckArrayS mhchst_array_iterator_array(const MHCheckArrayItS *it);
QELSDK_API void *mhchst_array_iterator_curr(const MHCheckArrayItS *it);
/* Index of the current cell; -1 without one or with `eltsize` 0. */
QELSDK_API int mhchst_array_iterator_curr_index(const MHCheckArrayItS *it);
QELSDK_API void *mhchst_array_iterator_rewind_first(PMHCheckArrayItS it);
QELSDK_API void *mhchst_array_iterator_rewind_last(PMHCheckArrayItS it);
QELSDK_API void *mhchst_array_iterator_rewind_index(PMHCheckArrayItS it, unsigned index);
/* The next cell; at the last cell the iterator loses its current cell. */
QELSDK_API void *mhchst_array_iterator_next(PMHCheckArrayItS it);
/* The previous cell; at cell 0 the iterator loses its current cell. */
QELSDK_API void *mhchst_array_iterator_prev(PMHCheckArrayItS it);

/* ------------------------------------------------------------------------ */
/* List                                                                      */
/* ------------------------------------------------------------------------ */

typedef struct MHCheckListItemStruct {
  MHChStDataS data;
  struct MHCheckListItemStruct *prev;
  struct MHCheckListItemStruct *next;
} MHCheckListItemStruct;
typedef MHCheckListItemStruct *PMHChLItemS;

/* Releases what a removed value points to. */
typedef void (*MHChLInterface_free)(MHChStDataS data);

typedef struct MHCheckListStruct {
  int sort_type; /* always 0 */
  MHChLInterface_free free_raw_data; /* may be NULL */
  PMHChLItemS first;
  PMHChLItemS last;
  unsigned size;
} MHCheckListStruct;
typedef MHCheckListStruct *PMHChListS;

typedef struct MHCheckListIteratorStruct {
  PMHChListS list;
  PMHChLItemS currItem;
} MHCheckListIteratorStruct;
typedef MHCheckListIteratorStruct *PMHChListItS;

QELSDK_API void mhchst_init_list(PMHChListS list, MHChLInterface_free free_cb);
/* 1 for a NULL list or when it has no item. */
QELSDK_API unsigned mhchst_list_is_empty(const MHCheckListStruct *list);
/* The successor of `last` (NULL in a well-formed list): the end of a walk. */
QELSDK_API PMHChLItemS mhchst_end_list_item(const MHCheckListStruct *list);
/* Recounts `size` by walking from `first`. */
QELSDK_API void mhchst_list_update_state(PMHChListS list);
QELSDK_API unsigned mhchst_list_size(const MHCheckListStruct *list);
QELSDK_API PMHChLItemS mhchst_get_list_item_first(const MHCheckListStruct *list);
QELSDK_API PMHChLItemS mhchst_get_list_item_last(const MHCheckListStruct *list);
/* The item `index` steps from `first`; NULL when index is not below size. */
QELSDK_API PMHChLItemS mhchst_get_list_item_by_index(const MHCheckListStruct *list,
                                                     unsigned index);
/* 1 when a walk from `first` reaches `item`. */
QELSDK_API unsigned mhchst_is_item_in_list(const MHCheckListStruct *list,
                                           const MHCheckListItemStruct *item);
/* Appends; the new item, or NULL for a NULL list or no memory. */
QELSDK_API PMHChLItemS mhchst_insert_data_to_list(PMHChListS list, MHChStDataS data);
/* A new item after / before `item` (REQUIRES: `item` belongs to `list`);
 * NULL for a NULL list or item, or no memory. */
QELSDK_API PMHChLItemS mhchst_insert_data_to_list_after(PMHChListS list, MHChStDataS data,
                                                        PMHChLItemS item);
QELSDK_API PMHChLItemS mhchst_insert_data_to_list_before(PMHChListS list, MHChStDataS data,
                                                         PMHChLItemS item);
/* Unlinks `item` (REQUIRES: it belongs to `list`), hands its value to
 * `free_raw_data` when set and frees it. Nothing for NULL arguments. */
QELSDK_API void mhchst_remove_item_from_list(PMHChListS list, PMHChLItemS item);
/* Removes every item, first to last. */
QELSDK_API void mhchst_clear_list(PMHChListS list);

QELSDK_API void mhchst_list_iterator_init(PMHChListItS it, PMHChListS list);
QELSDK_API PMHChListS mhchst_list_iterator_list(const MHCheckListIteratorStruct *it);
QELSDK_API PMHChLItemS mhchst_list_iterator_curr(const MHCheckListIteratorStruct *it);
QELSDK_API PMHChLItemS mhchst_list_iterator_next(PMHChListItS it);
QELSDK_API PMHChLItemS mhchst_list_iterator_prev(PMHChListItS it);
QELSDK_API PMHChLItemS mhchst_list_iterator_rewind_first(PMHChListItS it);
QELSDK_API PMHChLItemS mhchst_list_iterator_rewind_last(PMHChListItS it);

/* ------------------------------------------------------------------------ */
/* Ring queue                                                                */
/* ------------------------------------------------------------------------ */

/* `size` slots = capacity + 1, so a full queue still has one empty slot;
 * slot indices move downward modulo `size`. */
typedef struct MHCheckQueueStruct {
  MHChQItemS *q;
  unsigned size;
  unsigned start; /* slot of the next item to pop */
  unsigned end;   /* slot the next push fills */
} MHCheckQueueStruct;
typedef MHCheckQueueStruct *PMHChQueueS;

/* 1 for NULL; 2 for capacity 0; 5 when the slots cannot be allocated
 * (capacity 0xFFFFFFFF included); else 0 with an empty queue. */
QELSDK_API MHChStErrT mhchst_queue_create(PMHChQueueS queue, unsigned capacity);
QELSDK_API MHChStErrT mhchst_queue_destroy(PMHChQueueS queue);
/* Drops every item without a callback. */
QELSDK_API MHChStErrT mhchst_queue_clear(PMHChQueueS queue);
QELSDK_API unsigned mhchst_queue_is_empty(const MHCheckQueueStruct *queue);
QELSDK_API unsigned mhchst_queue_is_full(const MHCheckQueueStruct *queue);
QELSDK_API unsigned mhchst_queue_size(const MHCheckQueueStruct *queue);
/* 1 for NULL (or a destroyed queue); 10 when full; else 0. */
QELSDK_API MHChStErrT mhchst_queue_push(PMHChQueueS queue, MHChQItemS item);
/* The oldest item; {MHChStData_Empty, NULL} when empty or NULL. */
QELSDK_API MHChQItemS mhchst_queue_pop(PMHChQueueS queue);

/* ------------------------------------------------------------------------ */
/* List queue                                                                */
/* ------------------------------------------------------------------------ */

typedef struct MHCheckListQueueStruct {
  PMHChLItemS first;
  PMHChLItemS last;
  unsigned size;
} MHCheckListQueueStruct;
typedef MHCheckListQueueStruct *PMHChLQueueS;

QELSDK_API MHChStErrT mhchst_lqueue_init(PMHChLQueueS lqueue);
QELSDK_API unsigned mhchst_lqueue_is_empty(const MHCheckListQueueStruct *lqueue);
QELSDK_API unsigned mhchst_lqueue_size(const MHCheckListQueueStruct *lqueue);
QELSDK_API PMHChLItemS mhchst_lqueue_first(const MHCheckListQueueStruct *lqueue);
QELSDK_API PMHChLItemS mhchst_lqueue_last(const MHCheckListQueueStruct *lqueue);
/* 1 for NULL; 5 when the item cannot be allocated; else 0. */
QELSDK_API MHChStErrT mhchst_lqueue_push(PMHChLQueueS lqueue, MHChStDataS data);
/* The oldest value; {MHChStData_Empty, NULL} when empty or NULL. */
QELSDK_API MHChStDataS mhchst_lqueue_pop(PMHChLQueueS lqueue);
/* Frees every item; values are not released. */
QELSDK_API MHChStErrT mhchst_lqueue_clear(PMHChLQueueS lqueue);

/* 0 for a non-NULL pointer; for NULL logs "Error in %s: NULL pointer '%s'"
 * with the two names and returns 1. */
QELSDK_API unsigned mhchst_isNullPointer(const void *pointer, const char *func_name,
                                         const char *pointer_name);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECK_STORAGES_H */
