// Growable array of item pointers with holes, ownership and sorted sets.
//
// Invariant kept by every operation here: slots from `used` up to `allocated`
// are empty, so growing `used` (pbuf_putat, pbuf_move) only ever exposes holes.
#include "foundation/pbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/ssl.h"

namespace {

// Allocation failure ends the process, so no caller in this module has a failure path and a
// returning grow always leaves enough room.
[[noreturn]] void out_of_memory(const char *func) {
    fprintf(stderr, "%s: out of memory\n", func);
    abort();
}

// PBUF_NOFREE is compared, never called: it marks items the array does not own. A null func_free
// does not mean "do nothing"; it releases the item with free(), so such arrays may hold only
// malloc'ed items.
void release_item(void *item, pbuf_func_free_t func_free) {
    if (item == nullptr || func_free == PBUF_NOFREE) return;
    if (func_free != nullptr)
        func_free(item);
    else
        free(item);
}

// Resizes the slot storage to `slots` and clears every new slot.
void resize_slots(pbuf_t *pb, int slots) {
    // On the first allocation ptr is null and realloc acts as malloc. The old contents survive a
    // move, but a slot address taken earlier becomes invalid.
    void **p = static_cast<void **>(realloc(pb->ptr, sizeof(void *) * static_cast<size_t>(slots)));
    if (p == nullptr) out_of_memory("pbuf_grow");
    if (slots > pb->allocated)
        memset(p + pb->allocated, 0, sizeof(void *) * static_cast<size_t>(slots - pb->allocated));
    pb->ptr = p;
    pb->allocated = slots;
}

// Growth rule: room for `need` slots in use; storage strictly larger.
void grow_to(pbuf_t *pb, long need) {
    // Equality also grows, which keeps at least one spare slot. With a chunk of 8, a need of 7
    // fits 8 slots, while a need of 8 gives 8 * (8 / 8 + 1) = 16.
    if (need < pb->allocated) return;
    long chunk = pb->chunksize > 0 ? pb->chunksize : 8;
    long slots = chunk * (need / chunk + 1);
    // Sizes are computed in long and checked here, before the cast, because allocated is an int.
    if (slots > INT32_MAX) out_of_memory("pbuf_grow");
    resize_slots(pb, static_cast<int>(slots));
}

// Makes room for n more slots behind the used ones; used itself is left for the caller to raise.
void ensure(pbuf_t *pb, int n) {
    grow_to(pb, static_cast<long>(pb->used) + n);
}

void cut_trailing_holes(pbuf_t *pb) {
    while (pb->used > 0 && pb->ptr[pb->used - 1] == nullptr) pb->used--;
}

// Lower bound of `item` under the array's sort function.
int lower_bound_index(const pbuf_t *pb, const void *item) {
    // The result is the first slot that does not sort before item, or used when all do. For keys
    // 10, 20, 20, 30 and item 20, high falls to 2 and then 1, low rises to 1, and 1 is returned:
    // the start of the run of equal keys.
    int low = 0, high = pb->used;
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (pb->func_sort(pb->ptr[mid], item) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

int sorted_insert(pbuf_t *pb, void *item) {
    ensure(pb, 1);
    int low = lower_bound_index(pb, item);
    // An equal item already present wins: nothing is stored, 0 is returned and the rejected item
    // still belongs to the caller.
    if (low < pb->used && pb->func_sort(pb->ptr[low], item) == 0) return 0;
    memmove(pb->ptr + low + 1, pb->ptr + low, sizeof(void *) * static_cast<size_t>(pb->used - low));
    pb->ptr[low] = item;
    pb->used++;
    return 1;
}

// Moves the later items down one place, so their indexes change. The vacated last slot is cleared
// because slots from used on must be empty.
void close_slot(pbuf_t *pb, int i) {
    memmove(pb->ptr + i, pb->ptr + i + 1, sizeof(void *) * static_cast<size_t>(pb->used - i - 1));
    pb->used--;
    pb->ptr[pb->used] = nullptr;
}

// The core removal: `select(item)` decides; kept items either stay in their
// slot or are packed down in order. `used` ends after the last kept item.
template <typename Select>
int remove_core(pbuf_t *pb, Select select, pbuf_func_free_t func_free, bool pack) {
    if (pb == nullptr || pb->used <= 0) return 0;
    int removed = 0;
    int next = 0;
    int last_kept = -1;
    const int used = pb->used;
    for (int i = 0; i < used; i++) {
        void *item = pb->ptr[i];
        if (item == nullptr) continue;
        // The slot is emptied before select and the release function run, so neither can find the
        // item there. The count in used is still the old one during these calls.
        pb->ptr[i] = nullptr;
        if (select(item)) {
            removed++;
            release_item(item, func_free);
        } else if (pack) {
            // next never passes i, so packing writes only to slots already visited and emptied.
            // Removing B from A, hole, B, C leaves A, C with used 2; without packing C stays at
            // index 3 and used stays 4.
            pb->ptr[next] = item;
            last_kept = next++;
        } else {
            pb->ptr[i] = item;
            last_kept = i;
        }
    }
    // When nothing is kept last_kept is still -1, which makes used 0.
    pb->used = last_kept + 1;
    return removed;
}

}  // namespace

// --- lifecycle -----------------------------------------------------------

extern "C" void pbuf_init(pbuf_t *pb, int size, int chunksize, pbuf_func_free_t func_free) {
    // Existing fields are overwritten without being read, so an array that still holds storage
    // must go through pbuf_destroy first. The array starts unsorted; it behaves as a sorted set
    // once func_sort is set.
    if (pb == nullptr) return;
    if (size <= 0) size = 1;
    // The default chunk is half the initial size but at least 8: size 40 gives 20, size 4 gives 2
    // and is raised to 8.
    if (chunksize <= 0) chunksize = size / 2;
    if (chunksize < 8) chunksize = 8;
    pb->used = 0;
    pb->allocated = 0;
    pb->chunksize = chunksize;
    pb->ptr = nullptr;
    pb->func_free = func_free;
    pb->func_sort = nullptr;
    // Must come last, since it reads ptr and allocated to decide what to reallocate and clear.
    resize_slots(pb, size);
}

extern "C" pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free) {
    auto *pb = static_cast<pbuf_t *>(calloc(1, sizeof(pbuf_t)));
    if (pb == nullptr) out_of_memory(__func__);
    pbuf_init(pb, size, chunksize, func_free);
    return pb;
}

extern "C" void pbuf_clear(pbuf_t *pb) {
    if (pb == nullptr) return;
    // Slots are emptied before the release so a release function that looks
    // at the array never sees a freed item.
    for (int i = 0; i < pb->used; i++) {
        void *item = pb->ptr[i];
        pb->ptr[i] = nullptr;
        release_item(item, pb->func_free);
    }
    // The slot storage is kept, so refilling a cleared array needs no new allocation until it
    // outgrows it.
    pb->used = 0;
}

// Releases items and storage but not the struct, which suits arrays set up with pbuf_init. The
// chunk size and functions remain, so a later append allocates afresh.
extern "C" void pbuf_destroy(pbuf_t *pb) {
    if (pb == nullptr) return;
    pbuf_clear(pb);
    free(pb->ptr);
    pb->ptr = nullptr;
    pb->allocated = 0;
}

// Also frees the struct, so it is only for arrays that came from pbuf_create.
extern "C" void pbuf_free(pbuf_t *pb) {
    if (pb == nullptr) return;
    pbuf_destroy(pb);
    free(pb);
}

extern "C" void pbuf_free_ptr(pbuf_t **ppb) {
    if (ppb == nullptr) return;
    pbuf_free(*ppb);
    *ppb = nullptr;
}

extern "C" int pbuf_size(const pbuf_t *pb) {
    return pb != nullptr ? pb->used : 0;
}

// --- adding and storing --------------------------------------------------

extern "C" int pbuf_append(pbuf_t *pb, void *item) {
    if (pb == nullptr) return 0;
    if (pb->func_sort != nullptr) return sorted_insert(pb, item);
    ensure(pb, 1);
    pb->ptr[pb->used++] = item;
    return 1;
}

// In a sorted array the sort function chooses the position, so this does the same as pbuf_append;
// otherwise every existing item moves up one index.
extern "C" int pbuf_insert(pbuf_t *pb, void *item) {
    if (pb == nullptr) return 0;
    if (pb->func_sort != nullptr) return sorted_insert(pb, item);
    ensure(pb, 1);
    memmove(pb->ptr + 1, pb->ptr, sizeof(void *) * static_cast<size_t>(pb->used));
    pb->ptr[0] = item;
    pb->used++;
    return 1;
}

extern "C" int pbuf_appendall(pbuf_t *pb, const pbuf_t *other) {
    if (pb == nullptr || other == nullptr || other->used <= 0) return 0;
    const int n = other->used;  // captured first: `other` may be `pb` itself
    ensure(pb, n);
    // other->ptr is read after ensure, because growing may have moved the storage when both
    // arguments are the same array. Only pointers are copied: both arrays then refer to the same
    // items, and only one of them may own them.
    memcpy(pb->ptr + pb->used, other->ptr, sizeof(void *) * static_cast<size_t>(n));
    pb->used += n;
    if (pb->func_sort != nullptr) {
        // Holes go to the end and are cut, so the sort function only ever
        // sees items.
        auto sort = pb->func_sort;
        std::stable_sort(pb->ptr, pb->ptr + pb->used, [sort](const void *a, const void *b) {
            // An item sorts before a hole and two holes count as equal, which gives stable_sort
            // the consistent order it requires.
            if (a == nullptr || b == nullptr) return a != nullptr;
            return sort(a, b) < 0;
        });
        cut_trailing_holes(pb);
    }
    // The count includes holes of the source, even those just cut.
    return n;
}

extern "C" void pbuf_putat(pbuf_t *pb, int index, void *item) {
    if (pb == nullptr || index < 0) return;
    grow_to(pb, static_cast<long>(index) + 1);
    // Storing the pointer that is already there must not release it, or the slot would keep a
    // freed item.
    if (index < pb->used && pb->ptr[index] != item) release_item(pb->ptr[index], pb->func_free);
    pb->ptr[index] = item;
    if (pb->used < index + 1) pb->used = index + 1;
    // Storing null in the last slot shrinks the array past any holes before it. Storing at index 5
    // of an array with 2 used slots leaves holes at 2 to 4.
    cut_trailing_holes(pb);
}

// A positive n opens n holes at the front; a negative n releases up to that many leading slots and
// shifts the rest down. With 5 used slots, -2 releases slots 0 and 1, moves three pointers, clears
// slots 3 and 4 and leaves used at 3.
extern "C" void pbuf_move(pbuf_t *pb, int n) {
    if (pb == nullptr || n == 0) return;
    if (n > 0) {
        ensure(pb, n);
        memmove(pb->ptr + n, pb->ptr, sizeof(void *) * static_cast<size_t>(pb->used));
        memset(pb->ptr, 0, sizeof(void *) * static_cast<size_t>(n));
        pb->used += n;
        return;
    }
    // The negation is done in long because the smallest int has no positive counterpart in int.
    int k = std::min(-static_cast<long>(n), static_cast<long>(pb->used));
    for (int i = 0; i < k; i++) {
        void *item = pb->ptr[i];
        pb->ptr[i] = nullptr;
        release_item(item, pb->func_free);
    }
    memmove(pb->ptr, pb->ptr + k, sizeof(void *) * static_cast<size_t>(pb->used - k));
    memset(pb->ptr + pb->used - k, 0, sizeof(void *) * static_cast<size_t>(k));
    pb->used -= k;
}

// --- reading and searching -----------------------------------------------

extern "C" void *pbuf_getat(const pbuf_t *pb, int index) {
    // Null is returned both for a hole and for an index out of range.
    if (pb == nullptr || index < 0 || index >= pb->used) return nullptr;
    return pb->ptr[index];
}

// func reports a match with a nonzero value, unlike a sort function, where 0 means equal.
extern "C" void *pbuf_find(const pbuf_t *pb, pbuf_func_find_t func, const void *arg) {
    if (pb == nullptr || func == nullptr) return nullptr;
    for (int i = 0; i < pb->used; i++)
        if (pb->ptr[i] != nullptr && func(pb->ptr[i], arg)) return pb->ptr[i];
    return nullptr;
}

extern "C" void *pbuf_find_rw(pbuf_t *pb, pbuf_func_find_rw_t func, void *arg) {
    if (pb == nullptr || func == nullptr) return nullptr;
    for (int i = 0; i < pb->used; i++)
        if (pb->ptr[i] != nullptr && func(pb->ptr[i], arg)) return pb->ptr[i];
    return nullptr;
}

extern "C" void pbuf_foreach(pbuf_t *pb, pbuf_func_foreach_t func, void *arg) {
    if (pb == nullptr || func == nullptr) return;
    // The bound and the storage are read again on each turn, so items that func appends are
    // visited too.
    for (int i = 0; i < pb->used; i++)
        if (pb->ptr[i] != nullptr) func(pb->ptr[i], arg);
}

extern "C" void pbuf_foreach_ro(const pbuf_t *pb, pbuf_func_foreach_ro_t func, const void *arg) {
    if (pb == nullptr || func == nullptr) return;
    for (int i = 0; i < pb->used; i++)
        if (pb->ptr[i] != nullptr) func(pb->ptr[i], arg);
}

// --- removing ------------------------------------------------------------

extern "C" int pbuf_removebyfunc2(pbuf_t *pb, pbuf_func_find_rw_t func, void *arg,
                                  pbuf_func_free_t func_free, int pack) {
    // A null func selects nothing, but holes are still closed when pack is set.
    return remove_core(
        pb, [func, arg](void *item) { return func != nullptr && func(item, arg) != 0; }, func_free,
        pack != 0);
}

extern "C" int pbuf_removebyfunc(pbuf_t *pb, pbuf_func_find_rw_t func, void *arg) {
    if (pb == nullptr) return 0;
    return pbuf_removebyfunc2(pb, func, arg, pb->func_free, 1);
}

extern "C" int pbuf_removebyfunc_ro(pbuf_t *pb, pbuf_func_find_ro_t func, const void *arg) {
    if (pb == nullptr) return 0;
    return remove_core(
        pb, [func, arg](void *item) { return func != nullptr && func(item, arg) != 0; },
        pb->func_free, true);
}

// Closes holes in order by a removal that selects nothing; the result is always 0.
extern "C" int pbuf_compress(pbuf_t *pb) {
    remove_core(
        pb, [](void *) { return false; }, PBUF_NOFREE, true);
    return 0;
}

extern "C" int pbuf_remove2(pbuf_t *pb, const void *item, pbuf_func_free_t func_free) {
    if (item == nullptr) return 0;
    // Items are compared by address, and each slot holding this pointer is removed and counted.
    return remove_core(
        pb, [item](void *p) { return p == item; }, func_free, true);
}

// A sorted array is ordered by its sort function, not by address, so the item
// is located by identity: first inside the run its sort key selects, then (for
// arrays whose order was disturbed through direct slot access) by a scan.
extern "C" int pbuf_remove(pbuf_t *pb, const void *item) {
    if (pb == nullptr || item == nullptr) return 0;
    if (pb->func_sort == nullptr) return pbuf_remove2(pb, item, pb->func_free);
    int i = lower_bound_index(pb, item);
    for (; i < pb->used && pb->ptr[i] != nullptr && pb->func_sort(pb->ptr[i], item) == 0; i++) {
        if (pb->ptr[i] == item) {
            close_slot(pb, i);
            return 1;
        }
    }
    for (i = 0; i < pb->used; i++) {
        if (pb->ptr[i] == item) {
            close_slot(pb, i);
            return 1;
        }
    }
    return 0;
}

extern "C" int pbuf_clearat(pbuf_t *pb, int index) {
    if (pb == nullptr || index < 0 || index >= pb->used || pb->ptr[index] == nullptr) return 0;
    void *item = pb->ptr[index];
    // The slot is emptied and used is corrected before the release, so the release function sees a
    // consistent array. Other items keep their indexes: a cleared middle slot becomes a hole.
    pb->ptr[index] = nullptr;
    cut_trailing_holes(pb);
    release_item(item, pb->func_free);
    return 1;
}

extern "C" void *pbuf_extractfirst(pbuf_t *pb) {
    if (pb == nullptr || pb->used <= 0) return nullptr;
    void *item = pb->ptr[0];
    // The item passes to the caller unreleased, and the removal also closes any holes behind it.
    // If slot 0 is a hole, null is returned and the array is unchanged.
    if (item != nullptr) pbuf_remove2(pb, item, PBUF_NOFREE);
    return item;
}

extern "C" void *pbuf_extractlast(pbuf_t *pb) {
    if (pb == nullptr || pb->used <= 0) return nullptr;
    pb->used--;
    void *item = pb->ptr[pb->used];
    pb->ptr[pb->used] = nullptr;
    // The caller now owns the item. A hole in the last slot yields null, yet used has still
    // dropped by one.
    return item;
}

// --- ordering and shuffling ----------------------------------------------

extern "C" void pbuf_sort(pbuf_t *pb, pbuf_func_slotcmp_t cmp) {
    if (pb == nullptr || cmp == nullptr || pb->used < 2) return;
    // qsort hands cmp the addresses of two slots, not the items, and includes holes, so cmp must
    // cope with null slots. The order of equal items is unspecified, and func_sort is not set by
    // this.
    qsort(pb->ptr, static_cast<size_t>(pb->used), sizeof(void *), cmp);
}

extern "C" void pbuf_unique(pbuf_t *pb, pbuf_func_slotcmp_t cmp) {
    if (pb == nullptr || cmp == nullptr || pb->used < 2) return;
    pbuf_compress(pb);
    if (pb->used < 2) return;
    int w = 0;
    const int used = pb->used;
    for (int r = 1; r < used; r++) {
        void *item = pb->ptr[r];
        pb->ptr[r] = nullptr;
        // Only the last kept item is compared, so equal items must be adjacent, as after pbuf_sort
        // with the same cmp. For A, A, B the second A is released, B moves to slot 1 and used
        // becomes 2.
        if (cmp(&pb->ptr[w], &item) == 0)
            release_item(item, pb->func_free);
        else
            pb->ptr[++w] = item;
    }
    pb->used = w + 1;
}

extern "C" void pbuf_randomize(pbuf_t *pb) {
    if (pb == nullptr || pb->used < 2) return;
    const int n = pb->used;
    // Stops at n - 2 because the modulus n - 1 - first would be zero at the last slot.
    for (int first = 0; first <= n - 2; first++) {
        uint32_t r = static_cast<uint32_t>(ssl_random());
        // The partner always lies behind first, never at first itself, so the result is a single
        // cycle in which no slot keeps its pointer. Two slots are therefore always swapped.
        int other = first + 1 + static_cast<int>(r % static_cast<uint32_t>(n - 1 - first));
        std::swap(pb->ptr[first], pb->ptr[other]);
    }
}

// Returns 1 on a match, as pbuf_find expects; pbuf_diff_pointer returns 0 for equal pointers and
// fits func_sort instead.
extern "C" int pbuf_cmp_pointer(const void *item, const void *arg) {
    return item == arg ? 1 : 0;
}

extern "C" int pbuf_diff_pointer(const void *a, const void *b) {
    // Addresses are compared as integers because ordering unrelated pointers with < is
    // unspecified, and a difference might not fit the int result.
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

// The variant for pbuf_sort and pbuf_unique, whose comparison functions receive slot addresses and
// must dereference them first.
extern "C" int pbuf_diff_pointer2(const void *slot_a, const void *slot_b) {
    return pbuf_diff_pointer(*static_cast<void *const *>(slot_a),
                             *static_cast<void *const *>(slot_b));
}
