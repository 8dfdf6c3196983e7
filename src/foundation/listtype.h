// listtype: the thread-safe list with a wake-up facility.
//
// A list_t is a facade that does the locking and the waiting; the storage is
// one of two back ends chosen by type at creation: a doubly linked list
// (LISTTYPE_LL) or an ordered AVL tree (LISTTYPE_AVL_BRISK) that keeps equal
// items in arrival order. Every operation runs under the mutex of
// `nonempty`; waiters sleep on its condition until an insert, an extraction
// or an explicit wake-up, and the dirty flag keeps a wake-up that arrives
// while nobody waits from getting lost.
//
// Every operation accepts a missing list and then does nothing (0 or a
// missing item). Functions handed to foreach, search and the extractions run
// under the list's mutex and must not call operations of the same list.
#pragma once

#include <cstdint>

#include "foundation/lock.h"
#include "foundation/pbuf.h"

extern "C" {

// Order of a list (negative, 0 equal, positive), or a predicate (non-zero
// selects) when passed to a search or extraction.
typedef int (*list_compare_func_t)(const void *item, const void *key);
typedef void (*list_destroy_func_t)(void *item);
typedef void (*list_foreach_func_t)(void *item, void *arg);
typedef int (*list_extract_all_func_t)(void *item, void *arg);
// For list_extractbyfunc_seek: the item a walk goes on from (the first item
// not before it in the list's order), after the predicate said that item
// and the ones after it up to there are not selected; missing ends the walk.
typedef const void *(*list_seek_func_t)(const void *item, const void *arg);

enum listtype_t : int {
    LISTTYPE_LL = 0,
    LISTTYPE_AVL_BRISK = 1,
};

// What a list tells an index kept beside it (list_set_item_hook), under the
// list's mutex: an item entered or left the list, or (no item) the list is
// being destroyed and the index goes with it.
enum list_item_event_t : int {
    LIST_ITEM_ADDED = 0,
    LIST_ITEM_REMOVED = 1,
    LIST_GONE = 2,
};
typedef void (*list_item_hook_t)(void *ctx, void *item, int event);
// Names an item of the list from the index beside it (its ctx), or null.
typedef void *(*list_pick_func_t)(void *ctx, const void *arg);

struct list_t;
// Builds the back end of a new list: fills `list` and the operations.
typedef void (*list_registrar_t)(list_t *list, list_compare_func_t cmp);

struct list_t {
    // Caller lock for making a sequence of operations atomic against other
    // holders of the same lock; the list operations never take it.
    mutex_t *permanentlock;
    // Its mutex guards every field below and the back end; the condition
    // wakes waiters.
    zuvcond_t *nonempty;
    int isdirty;                            // a wake-up is pending
    void *list;                             // the back end
    list_destroy_func_t item_destroy_func;  // missing: plain memory release
    void (*func_destroy)(void *be, list_destroy_func_t release);
    int (*func_size)(void *be);
    void (*func_insert)(void *be, void *item);
    void (*func_insertx)(void *be, void *item);  // linked list only
    void *(*func_extractfirst)(void *be);
    void (*func_foreach)(void *be, list_foreach_func_t func, void *arg);
    void *(*func_xsearch)(void *be, list_compare_func_t pred, const void *arg);  // linked only
    void *(*func_find)(void *be, const void *key);
    void *(*func_extract)(void *be, const void *key);
    void *(*func_extractbyfunc)(void *be, list_compare_func_t pred, const void *arg);
    // Ordered tree only: as func_extractbyfunc, and a negative predicate
    // result skips ahead through seek.
    void *(*func_extractbyfunc_seek)(void *be, list_compare_func_t pred, const void *arg,
                                     list_seek_func_t seek);
    pbuf_t *(*func_extractall)(void *be, list_extract_all_func_t sel, void *arg);
    // The last n items, in order.
    void (*func_foreach_last)(void *be, int n, list_foreach_func_t func, void *arg);
    // Takes out that very item (not one the order holds equal to it).
    void *(*func_extract_item)(void *be, void *item);
    // The index beside the list; missing: none.
    list_item_hook_t item_hook;
    void *item_hook_ctx;
};

// Exact log text of list_create/list_create_fast for an unknown type.
extern const char LIST_UNKNOWN_TYPE_FMT[];  // "%s: Internal error: Can't find list type %d\n"

// --- registrar table -------------------------------------------------------
// Created (with the two built-in back ends) before main and freed at exit;
// written only during start-up, before any thread exists.
void list_add_registrar(listtype_t type, list_registrar_t registrar);
void list_init_registrars(void);
void list_clear_registrars(void);

// --- facade ------------------------------------------------------------------
list_t *list_create(listtype_t type, list_compare_func_t cmp, list_destroy_func_t release);
list_t *list_create_fast(listtype_t type, list_compare_func_t cmp);
// Releases every remaining item; no other thread may use the list any more.
void list_destroy(list_t *l);

int list_lock(list_t *l);  // -> 1
void list_unlock(list_t *l);
void list_unlock_ptr(list_t **pl);

int list_size(list_t *l);
// In order, before equal items; wakes every waiter.
void list_insert(list_t *l, void *item);
// In order, after equal items (FIFO without comparator); sets the dirty
// flag and wakes every waiter. Linked lists only.
void list_insertx(list_t *l, void *item);
void *list_extractfirst(list_t *l);
void *list_extract(list_t *l, const void *key);
void *list_extractbyfunc(list_t *l, list_compare_func_t pred, const void *arg);
// The first item pred selects (positive), as list_extractbyfunc; where pred
// answers negative, that item and every later one before seek(item, arg) are
// not selected, and an ordered tree goes on from there without visiting them
// (a linked list visits them and takes a negative answer as not selected).
void *list_extractbyfunc_seek(list_t *l, list_compare_func_t pred, const void *arg,
                              list_seek_func_t seek);
// Every selected item in order, in a new array that does not own them; the
// caller frees the array. Linked list: missing when nothing was selected;
// ordered tree: an empty array.
pbuf_t *list_extractall(list_t *l, list_extract_all_func_t sel, void *arg);
void *list_find(list_t *l, const void *key);
// Linked lists only.
void *list_search(list_t *l, list_compare_func_t pred, const void *arg);
void list_foreach(list_t *l, list_foreach_func_t func, void *arg);
// As list_foreach over the last n items only (all when fewer), without
// visiting the ones before them.
void list_foreach_last(list_t *l, int n, list_foreach_func_t func, void *arg);
// Keeps an index beside the list: hook(ctx, ...) hears of every item that
// enters or leaves it from now on. Set before the first insert.
void list_set_item_hook(list_t *l, list_item_hook_t hook, void *ctx);
// Takes out the item pick(ctx of the hook, arg) names, all under the list's
// mutex: that item, or null when pick names none (or none without a hook).
// The item must be in the list.
void *list_extract_picked(list_t *l, list_pick_func_t pick, const void *arg);
void list_wakeup(list_t *l);
void list_setdirty(list_t *l, int flag);
// Waits for items or a wake-up; msecs <= 0 waits without limit. 1 when the
// list holds items; otherwise 0 after a wake-up, ETIMEDOUT after the time-out.
int list_timedwait(list_t *l, int msecs);
// Removes the first item, waiting once (at most msecs) when the list is
// empty; may return a missing item before msecs have passed.
void *list_timed_extractfirst(list_t *l, int msecs);

// --- linked-list back end ----------------------------------------------------
struct llnode_t {
    llnode_t *prev;
    llnode_t *next;
    void *data;
};

struct ll_t {
    llnode_t *head;
    llnode_t *tail;
    int size;
    list_compare_func_t func;  // optional order
};

void ll_register(list_t *l, list_compare_func_t cmp);

// --- ordered tree back end -----------------------------------------------------
typedef int (*avltree_compare_func_t)(const void *a, const void *b);
typedef void (*avltree_destroy_func_t)(void *item);
typedef int (*avltree_apply_func_t)(void *item, void *cookie);

enum avltraversal : int { PREORDER = 0, INORDER = 1, POSTORDER = 2 };

struct avlnode {
    avlnode *left;
    avlnode *right;
    avlnode *parent;
    int8_t bf;  // height(right) - height(left), -1..+1 between operations
    void *data;
};

struct avltree {
    avltree_compare_func_t compare;
    avltree_destroy_func_t destroy;
    avlnode root;  // sentinel: root.left is the real root
    avlnode nil;   // sentinel for every missing child
    avlnode *min;  // first smallest item, missing when empty
};

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy);
void avl_destroy(avltree *t);
avlnode *avl_insert(avltree *t, void *item);
avlnode *avl_find(avltree *t, const void *key);
avlnode *avl_successor(avltree *t, avlnode *n);
avlnode *avl_predecessor(avltree *t, avlnode *n);
// The last node in order, missing when empty.
avlnode *avl_last(avltree *t);
// Deletes n; returns its item when keep is set (else releases it with
// destroy). *next (may be null) receives the node at which an in-order walk
// continues.
void *avl_delete_and_continue(avltree *t, avlnode *n, int keep, avlnode **next);
void *avl_delete(avltree *t, avlnode *n, int keep);
int avl_apply(avltree *t, avlnode *start, avltree_apply_func_t func, void *cookie,
              avltraversal order);
void avl_print(avltree *t, void (*print)(void *item));
int avl_check_order(avltree *t, const void *lowest, const void *highest);
int avl_check_height(avltree *t);

// List adapter.
struct avl_brisk_t {
    avltree *tree;
    int size;
};

avl_brisk_t *avl_brisk_create(list_compare_func_t cmp, list_destroy_func_t release);
void avl_brisk_register(list_t *l, list_compare_func_t cmp);

}  // extern "C"
