// pbuf: the growable array of item pointers.
//
// An array either owns its items (released with `func_free`, or with the
// plain memory release when that is missing) or only refers to them
// (`func_free` == PBUF_NOFREE). Slots may be empty ("holes"): operations that
// index slots directly leave them behind and every search and walk skips them.
// Setting `func_sort` turns the array into a sorted set: appends and inserts
// then keep its order and refuse an item equal to one already present.
//
// Every operation accepts a missing array and then does nothing (result 0 or a
// missing pointer). Not synchronised: the owner of the record, or the lock of
// the record it is embedded in, serialises every use; callbacks must not change
// the array they are called from.
#pragma once

#include <cstdint>

extern "C" {

typedef void (*pbuf_func_free_t)(void *item);
// Order of a sorted array, applied to two items: negative, 0 (equal), positive.
typedef int (*pbuf_func_sort_t)(const void *a, const void *b);
typedef int (*pbuf_func_find_t)(const void *item, const void *arg);
typedef int (*pbuf_func_find_ro_t)(const void *item, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *item, void *arg);
typedef void (*pbuf_func_foreach_t)(void *item, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *item, const void *arg);
// qsort-style comparator: receives the addresses of two slots.
typedef int (*pbuf_func_slotcmp_t)(const void *slot_a, const void *slot_b);

}  // extern "C"

// Release value of an array that does not own its items (all bits set).
#define PBUF_NOFREE (reinterpret_cast<pbuf_func_free_t>(static_cast<intptr_t>(-1)))

extern "C" {

struct pbuf_t {
    int32_t used;       // slots in use, holes included
    int32_t allocated;  // slots allocated; used < allocated after any growth
    int32_t chunksize;  // growth unit in slots, >= 8
    void **ptr;
    pbuf_func_free_t func_free;  // missing: plain release; PBUF_NOFREE: not owned
    pbuf_func_sort_t func_sort;  // optional: keeps the array a sorted set
};

// --- lifecycle -----------------------------------------------------------
void pbuf_init(pbuf_t *pb, int size, int chunksize, pbuf_func_free_t func_free);
pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
void pbuf_clear(pbuf_t *pb);
void pbuf_destroy(pbuf_t *pb);
void pbuf_free(pbuf_t *pb);
void pbuf_free_ptr(pbuf_t **ppb);
int pbuf_size(const pbuf_t *pb);

// --- adding and storing --------------------------------------------------
// pbuf_append/pbuf_insert: 1 when the item was stored; 0 when a sorted array
// refused it as equal to one present (it then stays the caller's) or the
// array is missing.
int pbuf_append(pbuf_t *pb, void *item);
int pbuf_insert(pbuf_t *pb, void *item);
int pbuf_appendall(pbuf_t *pb, const pbuf_t *other);  // -> slots copied
void pbuf_putat(pbuf_t *pb, int index, void *item);
void pbuf_move(pbuf_t *pb, int n);

// --- reading and searching -----------------------------------------------
void *pbuf_getat(const pbuf_t *pb, int index);
void *pbuf_find(const pbuf_t *pb, pbuf_func_find_t func, const void *arg);
void *pbuf_find_rw(pbuf_t *pb, pbuf_func_find_rw_t func, void *arg);
void pbuf_foreach(pbuf_t *pb, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *pb, pbuf_func_foreach_ro_t func, const void *arg);

// --- removing (results: number of items removed) -------------------------
int pbuf_removebyfunc2(pbuf_t *pb, pbuf_func_find_rw_t func, void *arg, pbuf_func_free_t func_free,
                       int pack);
int pbuf_removebyfunc(pbuf_t *pb, pbuf_func_find_rw_t func, void *arg);
int pbuf_removebyfunc_ro(pbuf_t *pb, pbuf_func_find_ro_t func, const void *arg);
int pbuf_compress(pbuf_t *pb);
int pbuf_remove2(pbuf_t *pb, const void *item, pbuf_func_free_t func_free);
int pbuf_remove(pbuf_t *pb, const void *item);
int pbuf_clearat(pbuf_t *pb, int index);
void *pbuf_extractfirst(pbuf_t *pb);
void *pbuf_extractlast(pbuf_t *pb);

// --- ordering and shuffling ----------------------------------------------
void pbuf_sort(pbuf_t *pb, pbuf_func_slotcmp_t cmp);
void pbuf_unique(pbuf_t *pb, pbuf_func_slotcmp_t cmp);
void pbuf_randomize(pbuf_t *pb);

// Comparators: same pointer (find predicate), address order of two items,
// address order of the items held in two slots (for pbuf_sort).
int pbuf_cmp_pointer(const void *item, const void *arg);
int pbuf_diff_pointer(const void *a, const void *b);
int pbuf_diff_pointer2(const void *slot_a, const void *slot_b);

}  // extern "C"
