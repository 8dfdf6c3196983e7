/*
 * Exercises a growable array of pointers that may own its items and may keep them sorted: growth,
 * holes, removal, shifting, sorting and shuffling. The fixture owns the items, and release_item
 * only counts calls in g_released, so a test can see what an array released while the item stays
 * usable. Tests read the contents back as a list of keys in which -1 stands for an empty slot. The
 * counts are shared by the tests and cleared before each one.
 */
#include "foundation/pbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Items that record how often each was released.
struct Item {
    int key;
    std::map<const Item *, int> *released;
};

// Global because the release callback receives nothing but the item. Reading a count with []
// inserts a zero entry, so tests that check empty() or size() must not look up single items first.
std::map<const Item *, int> g_released;

void release_item(void *p) {
    g_released[static_cast<Item *>(p)]++;
}

// Plain subtraction is enough for the small keys used here; it could overflow for keys far apart.
int by_key(const void *a, const void *b) {
    return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}

class Pbuf : public ::testing::Test {
protected:
    void SetUp() override { g_released.clear(); }
    Item *item(int key) {
        // Each item is allocated on its own, so its address stays valid when items_ grows; arrays
        // and counts both hold on to these addresses.
        items_.push_back(std::make_unique<Item>(Item{key, &g_released}));
        return items_.back().get();
    }
    // Covers the used slots only. Test keys are not negative, so -1 cannot be mistaken for an
    // item.
    static std::vector<int> keys(const pbuf_t *pb) {
        std::vector<int> out;
        for (int i = 0; i < pb->used; i++)
            out.push_back(pb->ptr[i] ? static_cast<Item *>(pb->ptr[i])->key : -1);
        return out;
    }
    std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(Pbuf, InitSizesAndGrowth) {
    // A chunk size of 0 is derived from the size: 40 gives 20, while small sizes give 8, and a
    // requested 3 is raised to 8. In the last case the tenth append needs 10 slots, not below 10,
    // so the array grows to 8 * (10 / 8 + 1) = 16.
    struct Case {
        int size, chunksize;
        int want_alloc, want_chunk;
        int appends, alloc_after;
    } cases[] = {
        {4, 0, 4, 8, 4, 8},       // fourth append: need 4, not below 4
        {4, 0, 4, 8, 3, 4},       // three fit
        {0, 0, 1, 8, 1, 8},       // one slot, first append grows to 8
        {40, 0, 40, 20, 40, 60},  // 20 * (40 / 20 + 1)
        {10, 3, 10, 8, 10, 16},
    };
    for (const auto &c : cases) {
        pbuf_t *pb = pbuf_create(c.size, c.chunksize, PBUF_NOFREE);
        EXPECT_EQ(pb->allocated, c.want_alloc);
        EXPECT_EQ(pb->chunksize, c.want_chunk);
        for (int i = 0; i < c.appends; i++) pbuf_append(pb, item(i));
        EXPECT_EQ(pb->allocated, c.alloc_after) << c.size << "/" << c.appends;
        // At least one slot stays spare and the slots behind the used ones are null, so the items
        // are always followed by a null pointer.
        EXPECT_LT(pb->used, pb->allocated);
        for (int i = pb->used; i < pb->allocated; i++) EXPECT_EQ(pb->ptr[i], nullptr);
        pbuf_free(pb);
    }
}

TEST_F(Pbuf, NullArrayIsNeutral) {
    EXPECT_EQ(pbuf_size(nullptr), 0);
    // This call also creates items_[0], which the pbuf_remove check below passes on.
    EXPECT_EQ(pbuf_append(nullptr, item(1)), 0);
    EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
    EXPECT_EQ(pbuf_find(nullptr, pbuf_cmp_pointer, nullptr), nullptr);
    EXPECT_EQ(pbuf_remove(nullptr, items_[0].get()), 0);
    EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
    EXPECT_EQ(pbuf_extractlast(nullptr), nullptr);
    EXPECT_EQ(pbuf_removebyfunc2(nullptr, nullptr, nullptr, nullptr, 1), 0);
    pbuf_clear(nullptr);
    pbuf_free(nullptr);
    pbuf_free_ptr(nullptr);
    pbuf_randomize(nullptr);
    pbuf_move(nullptr, 3);
    pbuf_putat(nullptr, 3, nullptr);
}

TEST_F(Pbuf, AppendInsertFindForeach) {
    pbuf_t *pb = pbuf_create(2, 0, PBUF_NOFREE);
    Item *a = item(1), *b = item(2), *c = item(3);
    pbuf_append(pb, b);
    pbuf_append(pb, c);
    // In an unsorted array an insert goes to the front, an append to the end.
    pbuf_insert(pb, a);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pbuf_find(pb, pbuf_cmp_pointer, c), c);
    EXPECT_EQ(pbuf_find(pb, pbuf_cmp_pointer, item(9)), nullptr);
    EXPECT_EQ(pbuf_find(pb, nullptr, c), nullptr);
    pbuf_putat(pb, 1, nullptr);  // a hole
    int sum = 0;
    pbuf_foreach(
        pb, [](void *it, void *arg) { *static_cast<int *>(arg) += static_cast<Item *>(it)->key; },
        &sum);
    // 1 + 3: the hole is skipped, otherwise the callback would dereference a null pointer.
    EXPECT_EQ(sum, 4);
    EXPECT_EQ(pbuf_getat(pb, 1), nullptr);
    EXPECT_EQ(pbuf_getat(pb, -1), nullptr);
    // Three slots are used, so index 3 is the first one out of range.
    EXPECT_EQ(pbuf_getat(pb, 3), nullptr);
    pbuf_free(pb);
}

TEST_F(Pbuf, RemovalWithAndWithoutPacking) {
    pbuf_t *pb = pbuf_create(4, 0, release_item);
    Item *a = item(1), *b = item(2), *c = item(3);
    pbuf_append(pb, a);
    pbuf_append(pb, b);
    pbuf_append(pb, c);
    auto is = [](void *it, void *arg) { return it == arg ? 1 : 0; };
    // The final 0 turns packing off: b is released and its slot stays behind as a hole.
    EXPECT_EQ(pbuf_removebyfunc2(pb, is, b, release_item, 0), 1);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, -1, 3}));
    EXPECT_EQ(g_released[b], 1);
    // PBUF_NOFREE overrides the array's own release function for this call. With c gone the hole
    // before it is at the end as well, so both slots are cut and one remains.
    EXPECT_EQ(pbuf_removebyfunc2(pb, is, c, PBUF_NOFREE, 0), 1);
    EXPECT_EQ(keys(pb), (std::vector<int>{1}));
    EXPECT_EQ(g_released[c], 0);

    pbuf_append(pb, b);
    // Slots 0 and 1 are used, so storing at 3 leaves a hole at 2.
    pbuf_putat(pb, 3, c);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 2, -1, 3}));
    EXPECT_EQ(pbuf_removebyfunc(pb, is, b), 1);  // packing
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 3}));
    // The second release of b: this variant takes no release function and uses the one the array
    // was created with.
    EXPECT_EQ(g_released[b], 2);
    EXPECT_EQ(pbuf_removebyfunc_ro(
                  pb,
                  [](const void *it, const void *) {
                      // Reads the item without a null check, which works because the previous call
                      // left no holes.
                      return static_cast<const Item *>(it)->key > 2 ? 1 : 0;
                  },
                  nullptr),
              1);
    EXPECT_EQ(keys(pb), (std::vector<int>{1}));
    // Leaves holes at 1 to 3 for pbuf_compress to close; the order of the items is kept.
    pbuf_putat(pb, 4, b);
    EXPECT_EQ(pbuf_compress(pb), 0);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 2}));
    pbuf_destroy(pb);
    // pbuf_destroy releases the items but not the pbuf_t itself, which pbuf_create allocated.
    free(pb);
    EXPECT_EQ(g_released[a], 1);
}

TEST_F(Pbuf, RemoveReleasesOnlyWhenOwned) {
    Item *a = item(1), *b = item(2);
    pbuf_t *owning = pbuf_create(4, 0, release_item);
    pbuf_append(owning, a);
    pbuf_append(owning, b);
    pbuf_append(owning, a);
    EXPECT_EQ(pbuf_remove(owning, a), 2);  // every slot holding it
    // One release for each slot removed, not one for each distinct item.
    EXPECT_EQ(g_released[a], 2);
    EXPECT_EQ(keys(owning), (std::vector<int>{2}));
    pbuf_free(owning);

    // Freeing the owning array has just released b, so the counts must start again for the checks
    // below.
    g_released.clear();
    pbuf_t *ref = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(ref, a);
    pbuf_append(ref, b);
    EXPECT_EQ(pbuf_remove(ref, a), 1);
    // An explicit release function applies even though the array itself does not own its items.
    EXPECT_EQ(pbuf_remove2(ref, b, release_item), 1);
    EXPECT_EQ(g_released[a], 0);
    EXPECT_EQ(g_released[b], 1);
    pbuf_free(ref);
}

TEST_F(Pbuf, PutatGrowsAndCutsTrailingHoles) {
    pbuf_t *pb = pbuf_create(2, 0, release_item);
    Item *a = item(1), *b = item(2);
    // Far past the two allocated slots: the array grows and slots 0 to 4 become holes.
    pbuf_putat(pb, 5, a);
    EXPECT_EQ(pb->used, 6);
    for (int i = 0; i < 5; i++) EXPECT_EQ(pb->ptr[i], nullptr);
    EXPECT_LT(pb->used, pb->allocated);
    // Overwriting with null releases a. Nothing but holes is left, so the used count falls from 6
    // to 0, not just to 5.
    pbuf_putat(pb, 5, nullptr);
    EXPECT_EQ(pb->used, 0);
    EXPECT_EQ(g_released[a], 1);
    pbuf_putat(pb, 1, b);
    pbuf_putat(pb, 1, b);  // storing the same pointer again must not release it
    EXPECT_EQ(g_released[b], 0);
    // Slot 0 is a hole, so nothing is cleared. Clearing slot 1 then removes the last item and
    // takes the hole before it along.
    EXPECT_EQ(pbuf_clearat(pb, 0), 0);
    EXPECT_EQ(pbuf_clearat(pb, 1), 1);
    EXPECT_EQ(pb->used, 0);
    EXPECT_EQ(g_released[b], 1);
    EXPECT_EQ(pbuf_clearat(pb, -1), 0);
    pbuf_free(pb);
}

TEST_F(Pbuf, MoveAndExtract) {
    pbuf_t *pb = pbuf_create(4, 0, release_item);
    Item *a = item(1), *b = item(2), *c = item(3);
    pbuf_append(pb, a);
    pbuf_append(pb, b);
    pbuf_append(pb, c);
    // A positive count opens that many holes at the front; a negative one drops slots from the
    // front.
    pbuf_move(pb, 2);
    EXPECT_EQ(keys(pb), (std::vector<int>{-1, -1, 1, 2, 3}));
    pbuf_move(pb, -3);  // releases the holes (nothing) and a
    EXPECT_EQ(keys(pb), (std::vector<int>{2, 3}));
    EXPECT_EQ(g_released[a], 1);
    // More than the two slots in use: the array is emptied and both items are released.
    pbuf_move(pb, -10);
    EXPECT_EQ(pb->used, 0);
    EXPECT_EQ(g_released[b], 1);
    EXPECT_EQ(g_released[c], 1);

    g_released.clear();
    Item *d = item(4);
    pbuf_append(pb, d);
    pbuf_append(pb, nullptr);
    // The last slot holds null, so null is returned, yet the slot is removed. A null result
    // therefore does not prove that the array is empty.
    EXPECT_EQ(pbuf_extractlast(pb), nullptr);
    EXPECT_EQ(pb->used, 1);
    pbuf_append(pb, a);
    pbuf_append(pb, d);
    EXPECT_EQ(pbuf_extractfirst(pb), d);  // every slot holding it goes
    EXPECT_EQ(keys(pb), (std::vector<int>{1}));
    EXPECT_EQ(pbuf_extractlast(pb), a);
    EXPECT_EQ(pbuf_extractfirst(pb), nullptr);
    // Extracted items pass to the caller, so even an owning array does not release them.
    EXPECT_TRUE(g_released.empty());
    pbuf_free(pb);
}

TEST_F(Pbuf, NonOwningArrayNeverReleases) {
    pbuf_t *pb = pbuf_create(4, 0, PBUF_NOFREE);
    for (int i = 0; i < 6; i++) pbuf_append(pb, item(i));
    pbuf_move(pb, -2);
    pbuf_clear(pb);
    // A cleared array can be filled again.
    for (int i = 0; i < 6; i++) pbuf_append(pb, item(i));
    pbuf_free_ptr(&pb);
    EXPECT_EQ(pb, nullptr);
    // Items are owned by the fixture; ASan would flag a release of them.
}

TEST_F(Pbuf, SortedInsertRefusesEqualItems) {
    pbuf_t *pb = pbuf_create(4, 0, release_item);
    // Set while the array is still empty; from here on append and insert both place an item by its
    // key instead of by position.
    pb->func_sort = by_key;
    for (int k : {5, 1, 9, 3, 7}) EXPECT_EQ(pbuf_append(pb, item(k)), 1);
    EXPECT_EQ(pbuf_insert(pb, item(4)), 1);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 3, 4, 5, 7, 9}));
    Item *dup = item(5);
    EXPECT_EQ(pbuf_append(pb, dup), 0);
    EXPECT_EQ(pbuf_insert(pb, dup), 0);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 3, 4, 5, 7, 9}));
    EXPECT_EQ(g_released[dup], 0);  // stays the caller's
    pbuf_free(pb);
}

// A sorted array is ordered by its sort function, so its items are not in
// address order; removal must find the very pointer anyway and leave an
// equal-keyed but different item alone.
TEST_F(Pbuf, SortedRemoveFindsItemByIdentity) {
    pbuf_t *pb = pbuf_create(4, 0, release_item);
    pb->func_sort = by_key;
    std::vector<Item *> its;
    // 37 and 50 share no factor, so the keys are 0 to 49, each once, in scrambled order: 0, 37,
    // 24, 11 and so on.
    for (int k = 0; k < 50; k++) its.push_back(item((k * 37) % 50));
    // Allocated in one order, sorted in another.
    for (Item *it : its) pbuf_append(pb, it);
    for (int n = 0; n < 50; n += 7) {
        Item *victim = its[n];
        EXPECT_EQ(pbuf_remove(pb, victim), 1);
        EXPECT_EQ(pbuf_find(pb, pbuf_cmp_pointer, victim), nullptr);
        EXPECT_EQ(pbuf_remove(pb, victim), 0);
    }
    // n takes the values 0, 7, up to 49, which makes 8 victims.
    EXPECT_EQ(pb->used, 50 - 8);
    EXPECT_TRUE(g_released.empty());  // sorted removal does not release
    // Key 37, whose item is still in the array because index 1 was not among the victims. An equal
    // key at another address must not match.
    Item *lookalike = item(its[1]->key);
    EXPECT_EQ(pbuf_remove(pb, lookalike), 0);
    EXPECT_EQ(pb->used, 42);
    std::vector<int> k = keys(pb);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    pbuf_free(pb);
}

TEST_F(Pbuf, AppendallSharesItemsAndResorts) {
    pbuf_t *src = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(src, item(8));
    pbuf_append(src, nullptr);
    pbuf_append(src, item(2));
    pbuf_t *plain = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(plain, item(5));
    // The null slot is counted and copied too, so the hole arrives in the unsorted target.
    EXPECT_EQ(pbuf_appendall(plain, src), 3);
    EXPECT_EQ(keys(plain), (std::vector<int>{5, 8, -1, 2}));
    EXPECT_EQ(keys(src), (std::vector<int>{8, -1, 2}));

    pbuf_t *sorted = pbuf_create(2, 0, PBUF_NOFREE);
    sorted->func_sort = by_key;
    pbuf_append(sorted, item(5));
    pbuf_appendall(sorted, src);
    // A sorted target takes no holes: the null slot of src is left out and the items are put in
    // order.
    EXPECT_EQ(keys(sorted), (std::vector<int>{2, 5, 8}));
    // Appending an array to itself must stop after the four slots it had at the start and not
    // follow its own growing end.
    EXPECT_EQ(pbuf_appendall(plain, plain), 4);
    EXPECT_EQ(plain->used, 8);
    pbuf_free(src);
    pbuf_free(plain);
    pbuf_free(sorted);
}

// pbuf_sort and pbuf_unique pass pointers to slots, as qsort does, while func_sort receives the
// items themselves. Hence one more dereference before by_key.
int slot_by_key(const void *a, const void *b) {
    return by_key(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}

TEST_F(Pbuf, SortUniqueAndAddressOrder) {
    pbuf_t *pb = pbuf_create(4, 0, release_item);
    Item *dup1 = item(3), *dup2 = item(3), *dup3 = item(1);
    for (Item *it : {item(3), dup1, item(1), dup3, item(2), dup2}) pbuf_append(pb, it);
    pbuf_sort(pb, slot_by_key);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 1, 2, 3, 3, 3}));
    // Sorting first has put equal keys next to each other. One item with key 1 and two with key 3
    // go, which gives the three releases checked below.
    pbuf_unique(pb, slot_by_key);
    EXPECT_EQ(keys(pb), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(g_released.size(), 3u);

    pbuf_sort(pb, pbuf_diff_pointer2);
    // Ordered by address now, so each neighbouring pair must compare as exactly -1.
    for (int i = 1; i < pb->used; i++) EXPECT_EQ(pbuf_diff_pointer(pb->ptr[i - 1], pb->ptr[i]), -1);
    EXPECT_EQ(pbuf_diff_pointer(pb->ptr[0], pb->ptr[0]), 0);
    pbuf_unique(pb, nullptr);
    EXPECT_EQ(pb->used, 3);
    pbuf_free(pb);
}

TEST_F(Pbuf, RandomizeMovesEveryItem) {
    pbuf_t *pb = pbuf_create(4, 0, PBUF_NOFREE);
    Item *a = item(0);
    pbuf_append(pb, a);
    pbuf_randomize(pb);
    EXPECT_EQ(pb->ptr[0], a);
    Item *b = item(1);
    pbuf_append(pb, b);
    for (int round = 0; round < 4; round++) {
        pbuf_randomize(pb);
        // Two items can both move only by changing places, so a is in slot 1 after even rounds and
        // in slot 0 after odd ones.
        EXPECT_EQ(pb->ptr[round % 2 == 0 ? 1 : 0], a);
    }
    for (int i = 2; i < 20; i++) pbuf_append(pb, item(i));
    for (int round = 0; round < 20; round++) {
        std::vector<int> before = keys(pb);
        pbuf_randomize(pb);
        std::vector<int> after = keys(pb);
        // Keys are unique here, so a differing key proves that the item left its slot.
        for (size_t i = 0; i < before.size(); i++) EXPECT_NE(before[i], after[i]);
        // Sorted again, the keys must be 0 to 19, which shows that no item was lost or doubled.
        std::sort(after.begin(), after.end());
        for (int i = 0; i < 20; i++) EXPECT_EQ(after[i], i);
    }
    pbuf_free(pb);
}

}  // namespace
