/*
 * Tests the balanced tree behind listtype.h, directly through the avl_ calls and through the list
 * interface that wraps it. The tree stores pointers to items the tests own, so an item must stay
 * in place while a tree holds it. The larger tests fill a tree, disturb it with deletes or
 * extractions, then check height and key order and walk it from the cached minimum to compare the
 * items with what is expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/listtype.h"

namespace {

// Items carry a key and an arrival number so that arrival order among equal
// keys can be checked.
struct Item {
    int key;
    int seq;
};

int cmp_key(const void *a, const void *b) {
    const int ka = static_cast<const Item *>(a)->key;
    const int kb = static_cast<const Item *>(b)->key;
    // Compares instead of subtracting, so keys far apart cannot overflow. It returns 0 for equal
    // keys, which leaves their arrival order to the tree.
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Release function for lists of items that live on the stack.
void keep(void *) {}

struct TreeDeleter {
    void operator()(avltree *t) const { avl_destroy(t); }
};
using TreePtr = std::unique_ptr<avltree, TreeDeleter>;

struct BriskDeleter {
    void operator()(list_t *l) const { list_destroy(l); }
};

// In-order items, checked for key order and, among equal keys, arrival
// order.
std::vector<Item *> inorder(avltree *t) {
    std::vector<Item *> out;
    for (avlnode *n = t->min; n; n = avl_successor(t, n))
        out.push_back(static_cast<Item *>(n->data));
    return out;
}

bool stable_sorted(const std::vector<Item *> &v) {
    for (size_t i = 1; i < v.size(); i++) {
        if (v[i - 1]->key > v[i]->key) return false;
        if (v[i - 1]->key == v[i]->key && v[i - 1]->seq > v[i]->seq) return false;
    }
    return true;
}

TEST(Avl, InsertOrdersKeepBalance) {
    const int n = 500;
    std::vector<Item> items(n);
    std::vector<int> asc(n), desc(n), rnd(n);
    // asc runs from 0 to 499, desc from 500 down to 1, and rnd is a permutation of 0 to 499, so
    // every key lies strictly between the bounds -1 and 501 used below.
    for (int i = 0; i < n; i++) asc[i] = i, desc[i] = n - i, rnd[i] = i;
    std::shuffle(rnd.begin(), rnd.end(), std::mt19937(7));
    for (const auto *keys : {&asc, &desc, &rnd}) {
        TreePtr t(avl_create(cmp_key, nullptr));
        for (int i = 0; i < n; i++) {
            items[i] = {(*keys)[i], i};
            ASSERT_NE(avl_insert(t.get(), &items[i]), nullptr);
            ASSERT_EQ(avl_check_height(t.get()), 1) << "after insert " << i;
        }
        Item lo{-1, 0}, hi{n + 1, 0};
        EXPECT_EQ(avl_check_order(t.get(), &lo, &hi), 1);
        Item tight{5, 0};
        // Each of the three sequences holds keys below 5, so here the check has to report a
        // violation.
        EXPECT_EQ(avl_check_order(t.get(), &tight, &hi), 0);
        EXPECT_TRUE(stable_sorted(inorder(t.get())));
        EXPECT_EQ(static_cast<Item *>(t->min->data)->key,
                  *std::min_element(keys->begin(), keys->end()));
    }
}

// The big one: a million random inserts and deletes (by the cached minimum,
// by key and by walking), against a reference multimap that keeps arrival
// order among equal keys.
TEST(Avl, MillionRandomOperationsKeepInvariants) {
    constexpr int kOps = 1000000;
    constexpr int kKeys = 5000;  // many equal keys
    std::mt19937 rng(12345);
    // A deque, because push_back leaves earlier elements where they are; the tree and the
    // reference both hold pointers into it, which a growing vector would break.
    std::deque<Item> pool;
    TreePtr t(avl_create(cmp_key, nullptr));
    std::multimap<int, Item *> ref;  // equal keys in insertion order
    int seq = 0;
    for (int op = 0; op < kOps; op++) {
        if (op % 100000 == 0) {
            ASSERT_EQ(avl_check_height(t.get()), 1) << "op " << op;
            ASSERT_EQ(avl_check_order(t.get(), nullptr, nullptr), 1) << "op " << op;
        }
        const unsigned r = rng();
        const int key = static_cast<int>(r % kKeys);
        // Different bits of one random number pick the key, the operation and the kind of delete.
        // Below 2000 items it always inserts, above 20000 it never does, and in between about two
        // operations in three insert, so equal keys become common.
        const bool insert = ref.size() < 2000 || ((r >> 20) % 3 != 0 && ref.size() <= 20000);
        if (insert) {
            pool.push_back(Item{key, seq++});
            ASSERT_NE(avl_insert(t.get(), &pool.back()), nullptr);
            ref.emplace(key, &pool.back());
            continue;
        }
        if ((r >> 12) % 2 == 0) {
            // the first item
            void *first = avl_delete(t.get(), t->min, 1);
            // A multimap puts an equal key after those already there, so begin() is the oldest
            // item with the smallest key. The tree's minimum must be that very item, not just one
            // with the same key.
            ASSERT_EQ(first, ref.begin()->second);
            ref.erase(ref.begin());
        } else {
            Item k{key, 0};
            avlnode *n = avl_find(t.get(), &k);
            auto range = ref.equal_range(key);
            if (!n) {
                ASSERT_EQ(range.first, range.second);
                continue;
            }
            // The search may land on any of several equal items, so the item is read from the node
            // before the delete and then looked up in the reference by pointer.
            Item *found = static_cast<Item *>(n->data);
            ASSERT_EQ(found->key, key);
            ASSERT_EQ(avl_delete(t.get(), n, 1), found);
            auto it = std::find_if(range.first, range.second,
                                   [&](const auto &e) { return e.second == found; });
            ASSERT_NE(it, range.second);
            ref.erase(it);
        }
    }
    ASSERT_EQ(avl_check_height(t.get()), 1);
    ASSERT_EQ(avl_check_order(t.get(), nullptr, nullptr), 1);
    std::vector<Item *> got = inorder(t.get());
    ASSERT_EQ(got.size(), ref.size());
    size_t i = 0;
    for (const auto &e : ref) ASSERT_EQ(got[i++], e.second);
    // Empty it through the minimum: min ends missing.
    while (t->min) avl_delete(t.get(), t->min, 1);
    EXPECT_EQ(t->min, nullptr);
    EXPECT_EQ(avl_check_height(t.get()), 1);
}

TEST(Avl, EqualItemsComeOutInArrivalOrder) {
    list_t *l = list_create(LISTTYPE_AVL_BRISK, cmp_key, keep);
    std::unique_ptr<list_t, BriskDeleter> guard(l);
    Item a{5, 1}, b{5, 2}, c{5, 3}, small{1, 4};
    list_insert(l, &a);
    list_insert(l, &b);
    list_insert(l, &c);
    list_insert(l, &small);
    EXPECT_EQ(list_extractfirst(l), &small);
    EXPECT_EQ(list_extractfirst(l), &a);
    EXPECT_EQ(list_extractfirst(l), &b);
    EXPECT_EQ(list_extractfirst(l), &c);
    EXPECT_EQ(list_extractfirst(l), nullptr);
    // Looks inside the list to see that the cached minimum was cleared with the last item and is
    // set again by the first insert into the emptied tree.
    auto *ab = static_cast<avl_brisk_t *>(l->list);
    EXPECT_EQ(ab->tree->min, nullptr);
    list_insert(l, &b);
    ASSERT_NE(ab->tree->min, nullptr);
    EXPECT_EQ(ab->tree->min->data, &b);
}

int select_every_second(void *item, void *) {
    return static_cast<Item *>(item)->seq % 2 == 1;
}

TEST(Avl, ExtractAllEverySecondIncludingInnerNodes) {
    for (int n : {1, 2, 3, 7, 64, 1000}) {
        SCOPED_TRACE(n);
        std::vector<Item> items(n);
        list_t *l = list_create(LISTTYPE_AVL_BRISK, cmp_key, keep);
        std::unique_ptr<list_t, BriskDeleter> guard(l);
        // keys in a scrambled order, with duplicates
        for (int i = 0; i < n; i++) {
            // 37 leaves 4 modulo 11, so the keys run 0, 4, 8, 1, 5 and so on and repeat after 11
            // items; only n = 64 and n = 1000 get duplicates.
            items[i] = {(i * 37) % 11, i};
            list_insert(l, &items[i]);
        }
        pbuf_t *out = list_extractall(l, select_every_second, nullptr);
        // For n = 1 nothing is selected, yet the result must be an empty buffer and not null.
        ASSERT_NE(out, nullptr);
        std::vector<Item *> got;
        for (int i = 0; i < pbuf_size(out); i++)
            got.push_back(static_cast<Item *>(pbuf_getat(out, i)));
        pbuf_free(out);
        EXPECT_EQ(static_cast<int>(got.size()), n / 2);
        EXPECT_TRUE(stable_sorted(got));
        for (Item *it : got) EXPECT_EQ(it->seq % 2, 1);
        auto *ab = static_cast<avl_brisk_t *>(l->list);
        EXPECT_EQ(list_size(l), n - n / 2);
        EXPECT_EQ(avl_check_height(ab->tree), 1);
        std::vector<Item *> rest = inorder(ab->tree);
        EXPECT_EQ(static_cast<int>(rest.size()), n - n / 2);
        EXPECT_TRUE(stable_sorted(rest));
        for (Item *it : rest) EXPECT_EQ(it->seq % 2, 0);
    }
}

TEST(Avl, ExtractOfMissingKeyKeepsCount) {
    list_t *l = list_create(LISTTYPE_AVL_BRISK, cmp_key, keep);
    std::unique_ptr<list_t, BriskDeleter> guard(l);
    Item a{1, 0}, b{3, 1};
    list_insert(l, &a);
    list_insert(l, &b);
    Item k{2, 0};
    EXPECT_EQ(list_extract(l, &k), nullptr);
    EXPECT_EQ(list_size(l), 2);
    Item k3{3, 0};
    EXPECT_EQ(list_extract(l, &k3), &b);
    EXPECT_EQ(list_size(l), 1);
}

TEST(Avl, DeleteWhileWalkingVisitsEveryItemOnce) {
    TreePtr t(avl_create(cmp_key, nullptr));
    std::vector<Item> items(300);
    for (int i = 0; i < 300; i++) {
        // 101 and 300 have no common factor, so the keys are 0 to 299 once each in scrambled
        // order: 0, 101, 202, 3, 104 and so on.
        items[i] = {(i * 101) % 300, i};
        avl_insert(t.get(), &items[i]);
    }
    std::vector<int> seen;
    avlnode *n = t->min;
    while (n) {
        Item *it = static_cast<Item *>(n->data);
        seen.push_back(it->key);
        if (it->key % 3 != 0) {
            avlnode *next = nullptr;
            // The successor has to come from the delete itself, because n can no longer be asked
            // for it afterwards.
            EXPECT_EQ(avl_delete_and_continue(t.get(), n, 1, &next), it);
            n = next;
        } else {
            n = avl_successor(t.get(), n);
        }
    }
    ASSERT_EQ(seen.size(), 300u);
    for (int i = 0; i < 300; i++) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(inorder(t.get()).size(), 100u);
    EXPECT_EQ(avl_check_height(t.get()), 1);
}

int record_key(void *item, void *cookie) {
    static_cast<std::string *>(cookie)->append(std::to_string(static_cast<Item *>(item)->key));
    return 0;
}
int stop_at_two(void *item, void *) {
    return static_cast<Item *>(item)->key == 2 ? 42 : 0;
}

TEST(Avl, ApplyOrders) {
    TreePtr t(avl_create(cmp_key, nullptr));
    Item items[] = {{2, 0}, {1, 1}, {3, 2}};
    for (auto &it : items) avl_insert(t.get(), &it);
    std::string pre, in, post;
    EXPECT_EQ(avl_apply(t.get(), nullptr, record_key, &pre, PREORDER), 0);
    EXPECT_EQ(avl_apply(t.get(), nullptr, record_key, &in, INORDER), 0);
    EXPECT_EQ(avl_apply(t.get(), nullptr, record_key, &post, POSTORDER), 0);
    EXPECT_EQ(pre, "213");
    EXPECT_EQ(in, "123");
    EXPECT_EQ(post, "132");
    // The callback gives 0 for key 1 and 42 for key 2; the 42 must come back as the result, not
    // the 0 that key 3 would give.
    EXPECT_EQ(avl_apply(t.get(), nullptr, stop_at_two, nullptr, INORDER), 42);
}

void print_key(void *item) {
    printf("%d", static_cast<Item *>(item)->key);
}

TEST(Avl, PrintShowsTreeSideways) {
    TreePtr t(avl_create(cmp_key, nullptr));
    Item items[] = {{2, 0}, {1, 1}, {3, 2}, {4, 3}};
    for (auto &it : items) avl_insert(t.get(), &it);
    testing::internal::CaptureStdout();
    avl_print(t.get(), print_key);
    const std::string out = testing::internal::GetCapturedStdout();
    // The right subtree is printed first, eight spaces per level, with T, R or L for root, right
    // or left child and the balance in brackets. Key 2 has two levels on its right and one on its
    // left, hence +1.
    EXPECT_EQ(out,
              "\n--\n"
              "                R: 4 (+0)\n"
              "        R: 3 (+1)\n"
              "T: 2 (+1)\n"
              "        L: 1 (+0)\n"
              "\nheight = 3\n");
}

int released = 0;
void count_release(void *item) {
    released++;
    delete static_cast<Item *>(item);
}

TEST(Avl, DeleteWithoutKeepReleasesItem) {
    released = 0;
    TreePtr t(avl_create(cmp_key, count_release));
    for (int i = 0; i < 5; i++) avl_insert(t.get(), new Item{i, i});
    // With 0 as the last argument the tree releases the item and returns null, where 1 hands the
    // item back. Destroying the tree releases the other four, which makes five.
    EXPECT_EQ(avl_delete(t.get(), t->min, 0), nullptr);
    EXPECT_EQ(released, 1);
    t.reset();
    EXPECT_EQ(released, 5);
}

}  // namespace
