// The list facade (locking, waiting, registrar table) and the linked-list
// back end.
#include "foundation/listtype.h"

#include "foundation/log.h"

extern "C" const char LIST_UNKNOWN_TYPE_FMT[] = "%s: Internal error: Can't find list type %d\n";

namespace {

struct registrar_entry {
    listtype_t type;
    list_registrar_t registrar;
};

// Written only during start-up (before any thread exists), read by every
// list_create afterwards.
pbuf_t *registrars = nullptr;

list_registrar_t find_registrar(listtype_t type) {
    // A list made by another file's static initialiser may come before the
    // start-up function below has run.
    if (!registrars) list_init_registrars();
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto *e = static_cast<registrar_entry *>(pbuf_getat(registrars, i));
        if (e && e->type == type) return e->registrar;
    }
    return nullptr;
}

list_t *create(const char *caller, listtype_t type, list_compare_func_t cmp,
               list_destroy_func_t release) {
    // Looked up before anything is allocated, so an unknown type leaves nothing to free.
    list_registrar_t reg = find_registrar(type);
    if (!reg) {
        xlog(XLOG_ERROR, LIST_UNKNOWN_TYPE_FMT, caller, static_cast<int>(type));
        return nullptr;
    }
    auto *l = static_cast<list_t *>(zuv_calloc(1, sizeof(list_t)));
    l->permanentlock = mutex_create();
    l->nonempty = zuvcond_create();
    // Set before the registrar runs, because avl_brisk_register reads it to give the tree its
    // destroy function.
    l->item_destroy_func = release;
    reg(l, cmp);
    return l;
}

// Tells the index beside the list; caller holds the list's mutex.
inline void tell(list_t *l, void *item, list_item_event_t event) {
    // A null item means that the back end removed nothing, so the hook is not called; LIST_GONE,
    // which carries no item, is sent by list_destroy directly.
    if (l->item_hook && item) l->item_hook(l->item_hook_ctx, item, event);
}

// Holds the list's mutex for the scope.
class Guard {
public:
    // Locks the mutex inside nonempty and not permanentlock, so a thread that holds list_lock can
    // still call the other list functions.
    explicit Guard(list_t *l) : c_(l->nonempty) { zuvcond_lock(c_); }
    ~Guard() { zuvcond_unlock(c_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    zuvcond_t *c_;
};

// --- linked-list back end ---------------------------------------------------

void ll_link_before(ll_t *ll, llnode_t *at, llnode_t *n) {
    // at == nullptr: append at the tail
    if (!at) {
        n->prev = ll->tail;
        n->next = nullptr;
        if (ll->tail)
            ll->tail->next = n;
        else
            ll->head = n;
        ll->tail = n;
    } else {
        n->next = at;
        n->prev = at->prev;
        if (at->prev)
            at->prev->next = n;
        else
            ll->head = n;
        at->prev = n;
    }
    ll->size++;
}

// Frees the node but hands the item back; a caller that goes on walking must have read n->next
// before.
void *ll_unlink(ll_t *ll, llnode_t *n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        ll->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        ll->tail = n->prev;
    ll->size--;
    void *data = n->data;
    zuv_free(n);
    return data;
}

llnode_t *ll_newnode(void *item) {
    auto *n = static_cast<llnode_t *>(zuv_calloc(1, sizeof(llnode_t)));
    n->data = item;
    return n;
}

void ll_destroy(void *be, list_destroy_func_t release) {
    auto *ll = static_cast<ll_t *>(be);
    if (!ll) return;
    while (ll->head) {
        void *item = ll_unlink(ll, ll->head);
        if (release)
            release(item);
        else
            zuv_free(item);
    }
    zuv_free(ll);
}

int ll_size(void *be) {
    return static_cast<ll_t *>(be)->size;
}

// Without a comparator new items go to the head, so list_extractfirst returns the newest. With
// one, an item lands before its equals: 2 put into 1, 2, 3 comes ahead of the old 2, where the
// tree would place it behind.
void ll_insert(void *be, void *item) {
    auto *ll = static_cast<ll_t *>(be);
    llnode_t *n = ll_newnode(item);
    if (!ll->func) {
        ll_link_before(ll, ll->head, n);
        return;
    }
    llnode_t *cur = ll->head;
    while (cur && ll->func(item, cur->data) > 0) cur = cur->next;
    ll_link_before(ll, cur, n);
}

// Without a comparator this appends; with one it scans from the tail and puts an item behind its
// equals. 2 into 1, 2, 3 passes 3, stops at the old 2 and is linked before 3.
void ll_insertx(void *be, void *item) {
    auto *ll = static_cast<ll_t *>(be);
    llnode_t *n = ll_newnode(item);
    if (!ll->func) {
        ll_link_before(ll, nullptr, n);
        return;
    }
    llnode_t *cur = ll->tail;
    while (cur && ll->func(item, cur->data) < 0) cur = cur->prev;
    // insert after cur, or at the head when every item is greater
    ll_link_before(ll, cur ? cur->next : ll->head, n);
}

void *ll_extractfirst(void *be) {
    auto *ll = static_cast<ll_t *>(be);
    return ll->head ? ll_unlink(ll, ll->head) : nullptr;
}

// The next link is read after the call, so func must not remove the node it is visiting.
void ll_foreach(void *be, list_foreach_func_t func, void *arg) {
    auto *ll = static_cast<ll_t *>(be);
    if (!func) return;
    for (llnode_t *n = ll->head; n; n = n->next) func(n->data, arg);
}

void ll_foreach_last(void *be, int n, list_foreach_func_t func, void *arg) {
    auto *ll = static_cast<ll_t *>(be);
    if (!func || n <= 0) return;
    llnode_t *first = ll->tail;
    for (int i = 1; first && first->prev && i < n; ++i) first = first->prev;
    for (llnode_t *x = first; x; x = x->next) func(x->data, arg);
}

void *ll_extract_item(void *be, void *item) {
    auto *ll = static_cast<ll_t *>(be);
    for (llnode_t *n = ll->head; n; n = n->next)
        if (n->data == item) return ll_unlink(ll, n);
    return nullptr;
}

void *ll_xsearch(void *be, list_compare_func_t pred, const void *arg) {
    auto *ll = static_cast<ll_t *>(be);
    if (!pred) return nullptr;
    for (llnode_t *n = ll->head; n; n = n->next)
        if (pred(n->data, arg)) return n->data;
    return nullptr;
}

// Without a comparator nothing is found, whereas a tree without one takes any key as a match.
llnode_t *ll_findnode(ll_t *ll, const void *key) {
    if (!ll->func) return nullptr;
    for (llnode_t *n = ll->head; n; n = n->next)
        if (ll->func(n->data, key) == 0) return n;
    return nullptr;
}

void *ll_find(void *be, const void *key) {
    llnode_t *n = ll_findnode(static_cast<ll_t *>(be), key);
    return n ? n->data : nullptr;
}

void *ll_extract(void *be, const void *key) {
    auto *ll = static_cast<ll_t *>(be);
    llnode_t *n = ll_findnode(ll, key);
    return n ? ll_unlink(ll, n) : nullptr;
}

void *ll_extractbyfunc(void *be, list_compare_func_t pred, const void *arg) {
    auto *ll = static_cast<ll_t *>(be);
    if (!pred) return nullptr;
    for (llnode_t *n = ll->head; n; n = n->next)
        if (pred(n->data, arg)) return ll_unlink(ll, n);
    return nullptr;
}

pbuf_t *ll_extractall(void *be, list_extract_all_func_t sel, void *arg) {
    auto *ll = static_cast<ll_t *>(be);
    // Created at the first match, so no match gives null and not an empty array.
    pbuf_t *out = nullptr;
    llnode_t *n = ll->head;
    while (n) {
        llnode_t *next = n->next;
        if (!sel || sel(n->data, arg)) {
            if (!out) out = pbuf_create(4, 0, PBUF_NOFREE);
            pbuf_append(out, ll_unlink(ll, n));
        }
        n = next;
    }
    return out;
}

}  // namespace

extern "C" {

// --- registrar table ----------------------------------------------------------

__attribute__((constructor)) void list_init_registrars(void) {
    // Runs at start-up and also on demand from find_registrar, so a second call has to find the
    // table and leave.
    if (registrars) return;
    registrars = pbuf_create(4, 0, nullptr);
    // The built-in back ends are there from the start, so that every program
    // and test has them; main registering them again changes nothing.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_BRISK, avl_brisk_register);
}

__attribute__((destructor)) void list_clear_registrars(void) {
    pbuf_free_ptr(&registrars);
}

void list_add_registrar(listtype_t type, list_registrar_t registrar) {
    if (!registrars) registrars = pbuf_create(4, 0, nullptr);
    if (find_registrar(type) == registrar) return;
    auto *e = static_cast<registrar_entry *>(zuv_malloc(sizeof(registrar_entry)));
    e->type = type;
    e->registrar = registrar;
    pbuf_append(registrars, e);
}

void ll_register(list_t *l, list_compare_func_t cmp) {
    auto *ll = static_cast<ll_t *>(zuv_calloc(1, sizeof(ll_t)));
    ll->func = cmp;
    l->list = ll;
    l->func_destroy = ll_destroy;
    l->func_size = ll_size;
    l->func_insert = ll_insert;
    l->func_insertx = ll_insertx;
    l->func_extractfirst = ll_extractfirst;
    l->func_foreach = ll_foreach;
    l->func_xsearch = ll_xsearch;
    l->func_find = ll_find;
    l->func_extract = ll_extract;
    l->func_extractbyfunc = ll_extractbyfunc;
    // Null sends list_extractbyfunc_seek to the plain search with positive_pred.
    l->func_extractbyfunc_seek = nullptr;
    l->func_extractall = ll_extractall;
    l->func_foreach_last = ll_foreach_last;
    l->func_extract_item = ll_extract_item;
}

// --- facade -------------------------------------------------------------------

list_t *list_create(listtype_t type, list_compare_func_t cmp, list_destroy_func_t release) {
    return create("list_create", type, cmp, release);
}

// No release function: items left at list_destroy are freed with zuv_free by either back end.
list_t *list_create_fast(listtype_t type, list_compare_func_t cmp) {
    return create("list_create_fast", type, cmp, nullptr);
}

// Takes no lock, so no other thread may still be using the list. The hook hears LIST_GONE first;
// items left over are released without a LIST_ITEM_REMOVED for each.
void list_destroy(list_t *l) {
    if (!l) return;
    if (l->item_hook) l->item_hook(l->item_hook_ctx, nullptr, LIST_GONE);
    mutex_destroy(l->permanentlock);
    zuvcond_free(l->nonempty);
    if (l->func_destroy) l->func_destroy(l->list, l->item_destroy_func);
    zuv_free(l);
}

// Excludes only threads that also call list_lock; the operations below take the other mutex and do
// not wait for this one. A null list gives 0.
int list_lock(list_t *l) {
    if (!l) return 0;
    mutex_lock(l->permanentlock);
    return 1;
}

void list_unlock(list_t *l) {
    if (l) mutex_unlock(l->permanentlock);
}

// Clearing the caller's pointer makes a second call do nothing.
void list_unlock_ptr(list_t **pl) {
    if (!pl) return;
    list_unlock(*pl);
    *pl = nullptr;
}

int list_size(list_t *l) {
    if (!l) return 0;
    Guard g(l);
    return l->func_size(l->list);
}

void list_insert(list_t *l, void *item) {
    if (!l) return;
    Guard g(l);
    l->func_insert(l->list, item);
    // The hook runs before the mutex is released, so no other thread can extract the item before
    // the index knows it.
    tell(l, item, LIST_ITEM_ADDED);
    zuvcond_broadcast_locked(l->nonempty);
}

void list_insertx(list_t *l, void *item) {
    if (!l) return;
    Guard g(l);
    // The ordered tree keeps equal items in arrival order already.
    if (l->func_insertx)
        l->func_insertx(l->list, item);
    else
        l->func_insert(l->list, item);
    tell(l, item, LIST_ITEM_ADDED);
    // Makes a later list_timedwait return without waiting; list_insert leaves the flag alone.
    l->isdirty = 1;
    zuvcond_broadcast_locked(l->nonempty);
}

void *list_extractfirst(list_t *l) {
    if (!l) return nullptr;
    Guard g(l);
    l->isdirty = 0;
    void *item = l->func_extractfirst(l->list);
    tell(l, item, LIST_ITEM_REMOVED);
    // Removals wake the waiters as well, so a wakeup is no proof that there is an item.
    if (item) zuvcond_broadcast_locked(l->nonempty);
    return item;
}

void *list_extract(list_t *l, const void *key) {
    if (!l) return nullptr;
    Guard g(l);
    l->isdirty = 0;
    void *item = l->func_extract(l->list, key);
    tell(l, item, LIST_ITEM_REMOVED);
    if (item) zuvcond_broadcast_locked(l->nonempty);
    return item;
}

// pred selects by any nonzero answer, negative included, in both back ends.
void *list_extractbyfunc(list_t *l, list_compare_func_t pred, const void *arg) {
    if (!l) return nullptr;
    Guard g(l);
    l->isdirty = 0;
    void *item = l->func_extractbyfunc(l->list, pred, arg);
    tell(l, item, LIST_ITEM_REMOVED);
    if (item) zuvcond_broadcast_locked(l->nonempty);
    return item;
}

namespace {

struct seek_pred_t {
    list_compare_func_t pred;
    const void *arg;
};

// A negative answer is no selection where the back end cannot skip ahead.
int positive_pred(const void *item, const void *arg) {
    const auto *p = static_cast<const seek_pred_t *>(arg);
    return p->pred(item, p->arg) > 0 ? 1 : 0;
}

}  // namespace

void *list_extractbyfunc_seek(list_t *l, list_compare_func_t pred, const void *arg,
                              list_seek_func_t seek) {
    if (!l || !pred) return nullptr;
    Guard g(l);
    l->isdirty = 0;
    void *item = nullptr;
    if (l->func_extractbyfunc_seek && seek) {
        item = l->func_extractbyfunc_seek(l->list, pred, arg, seek);
    } else {
        // The wrapper is needed because func_extractbyfunc takes a negative answer as a match. If
        // pred answers -1, 0, 1 for three items, the bare predicate would remove the first; this
        // removes the third.
        seek_pred_t p{pred, arg};
        item = l->func_extractbyfunc(l->list, positive_pred, &p);
    }
    tell(l, item, LIST_ITEM_REMOVED);
    if (item) zuvcond_broadcast_locked(l->nonempty);
    return item;
}

pbuf_t *list_extractall(list_t *l, list_extract_all_func_t sel, void *arg) {
    if (!l) return nullptr;
    Guard g(l);
    l->isdirty = 0;
    // When nothing matched, the linked list gives null and the tree an empty array, so callers
    // have to handle both.
    pbuf_t *out = l->func_extractall(l->list, sel, arg);
    if (l->item_hook)
        for (int i = 0; i < pbuf_size(out); i++) tell(l, pbuf_getat(out, i), LIST_ITEM_REMOVED);
    if (out) zuvcond_broadcast_locked(l->nonempty);
    return out;
}

// The item stays in the list, so another thread may extract it as soon as the mutex is released.
void *list_find(list_t *l, const void *key) {
    if (!l) return nullptr;
    Guard g(l);
    return l->func_find(l->list, key);
}

void *list_search(list_t *l, list_compare_func_t pred, const void *arg) {
    if (!l || !l->func_xsearch) return nullptr;
    Guard g(l);
    return l->func_xsearch(l->list, pred, arg);
}

void list_foreach(list_t *l, list_foreach_func_t func, void *arg) {
    if (!l) return;
    Guard g(l);
    l->func_foreach(l->list, func, arg);
}

void list_foreach_last(list_t *l, int n, list_foreach_func_t func, void *arg) {
    if (!l) return;
    Guard g(l);
    l->func_foreach_last(l->list, n, func, arg);
}

// Items already in the list are not announced to a new hook. Both fields change under the mutex,
// so tell cannot pair a hook with another one's context.
void list_set_item_hook(list_t *l, list_item_hook_t hook, void *ctx) {
    if (!l) return;
    Guard g(l);
    l->item_hook = hook;
    l->item_hook_ctx = ctx;
}

// Choosing and removing happen under one hold of the mutex; otherwise the picked item could be
// gone in between. The back end searches by pointer, so pick must return an item of this list, not
// an equal one.
void *list_extract_picked(list_t *l, list_pick_func_t pick, const void *arg) {
    if (!l || !pick || !l->item_hook) return nullptr;
    Guard g(l);
    void *want = pick(l->item_hook_ctx, arg);
    if (!want) return nullptr;
    void *item = l->func_extract_item(l->list, want);
    tell(l, item, LIST_ITEM_REMOVED);
    if (item) zuvcond_broadcast_locked(l->nonempty);
    return item;
}

// The flag outlives the broadcast: a thread that reaches list_timedwait only afterwards returns at
// once and does not miss the wakeup. list_timed_extractfirst does not look at the flag.
void list_wakeup(list_t *l) {
    if (!l) return;
    Guard g(l);
    l->isdirty = 1;
    zuvcond_broadcast_locked(l->nonempty);
}

void list_setdirty(list_t *l, int flag) {
    if (!l) return;
    Guard g(l);
    l->isdirty = flag;
}

// isdirty and not the size decides whether to wait, so a clean list waits even when it holds
// items. The result is 1 when items are there afterwards, even after a timeout; on an empty list
// it is the wait's own result, or 0 when the wait was skipped.
int list_timedwait(list_t *l, int msecs) {
    if (!l) return 0;
    Guard g(l);
    int rc = 0;
    if (!l->isdirty) rc = zuvcond_wait(l->nonempty, msecs);
    if (l->func_size(l->list) == 0) {
        // Without this reset each later call on the empty list would return at once instead of
        // waiting.
        l->isdirty = 0;
        return rc;
    }
    return 1;
}

void *list_timed_extractfirst(list_t *l, int msecs) {
    if (!l) return nullptr;
    Guard g(l);
    void *item = l->func_extractfirst(l->list);
    // Waits once. If another thread takes the item first after the wakeup, the answer is null even
    // though msecs may not have passed.
    if (!item && zuvcond_wait(l->nonempty, msecs) == 0) item = l->func_extractfirst(l->list);
    tell(l, item, LIST_ITEM_REMOVED);
    return item;
}

}  // extern "C"
