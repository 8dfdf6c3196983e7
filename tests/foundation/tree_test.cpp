/*
 * Tests a trie that maps vbuf keys to pointers, both through its calls and through the node fields
 * it exposes. Each node has two arrays, values and children, indexed by key byte minus floor_ix;
 * the last byte of a key picks the value slot and the bytes before it lead down through children.
 * The fixture's set and get wrap a string in a short-lived Key and pass it on. Tests of layout and
 * lookup store small integers in TREE_NOFREE tries, while the ownership tests count or rely on
 * releases.
 */
#include "foundation/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Keys as vbufs held for the duration of one call.
struct Key {
    // Lends the 64-byte member array to vb, so short keys start without heap storage. The explicit
    // length keeps NUL bytes inside a key.
    explicit Key(const std::string &s) {
        vbuf_initbuf(&vb, buf, sizeof(buf)),
            vbuf_append2(&vb, s.data(), static_cast<int>(s.size()));
    }
    ~Key() { vbuf_freeptr(&vb); }
    // In Key(k).get() the temporary lives until the end of the full expression, which covers the
    // tree call; the pointer must not be kept beyond that.
    vbuf_t *get() { return &vb; }
    char buf[64];
    vbuf_t vb;
};

std::map<void *, int> g_released;
// Counts without freeing, so the address stays allocated and a later malloc in the same test
// cannot reuse it and mix two counts. The test frees the blocks itself.
void count_release(void *v) {
    g_released[v]++;
}

// Values are small integers disguised as pointers in non-owning tries.
void *val(intptr_t n) {
    // Start counting at 1: val(0) would be a null pointer, and storing null clears a key.
    return reinterpret_cast<void *>(n);
}

class Tree : public ::testing::Test {
protected:
    // The map is global, and malloc may hand out an address that an earlier test has already
    // counted.
    void SetUp() override { g_released.clear(); }
    static void set(tree_t *t, const std::string &k, void *v) { tree_setvalue(t, Key(k).get(), v); }
    static void *get(tree_t *t, const std::string &k) { return tree_getvalue(t, Key(k).get()); }
};

TEST_F(Tree, NullTrieAndEmptyKey) {
    Key k("a");
    EXPECT_EQ(tree_setvalue(nullptr, k.get(), val(1)), 0);
    EXPECT_EQ(tree_getvalue(nullptr, k.get()), nullptr);
    // Starts at 7 so that the 0 below proves the call wrote it, even without a trie.
    int found = 7;
    EXPECT_EQ(tree_remove(nullptr, k.get(), &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(tree_count(nullptr), 0);
    EXPECT_EQ(tree_trim(nullptr), 0);
    EXPECT_EQ(tree_extractbyfunc(nullptr, nullptr, nullptr), nullptr);
    tree_free(nullptr);
    tree_free_ptr(nullptr);
    tree_clear(nullptr);

    tree_t *t = tree_create(TREE_NOFREE);
    set(t, "", val(1));
    // A floor of -1 marks a node that has indexed no byte yet. The empty key has no last byte to
    // pick a slot, so the store is dropped and the floor stays unset.
    EXPECT_EQ(t->floor_ix, -1);
    EXPECT_EQ(tree_count(t), 0);
    EXPECT_EQ(get(t, ""), nullptr);
    EXPECT_EQ(tree_getvalue(t, nullptr), nullptr);
    tree_free_ptr(&t);
    EXPECT_EQ(t, nullptr);
}

TEST_F(Tree, PrefixKeysLiveAtTheirDepth) {
    tree_t *t = tree_create(TREE_NOFREE);
    set(t, "a", val(1));
    set(t, "ab", val(2));
    // The floor is the first byte rounded down to a multiple of 32: 0x61 becomes 0x60, which puts
    // 'a' at index 1.
    EXPECT_EQ(t->floor_ix, 0x60);
    EXPECT_EQ(pbuf_getat(&t->values, 0x61 - 0x60), val(1));
    // The same index 1 serves both arrays: values holds the entry for "a", children the node for
    // longer keys that begin with 'a'.
    auto *child = static_cast<tree_t *>(pbuf_getat(&t->children, 0x61 - 0x60));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->floor_ix, 0x60);
    EXPECT_EQ(pbuf_getat(&child->values, 0x62 - 0x60), val(2));
    int found = 0;
    tree_remove(t, Key("a").get(), &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(get(t, "a"), nullptr);
    // Clearing the value of "a" must leave the child node under the same byte in place.
    EXPECT_EQ(get(t, "ab"), val(2));
    tree_remove(t, Key("a").get(), &found);
    EXPECT_EQ(found, 0);
    tree_free(t);
}

TEST_F(Tree, LowerByteLowersTheFloorAndMovesBothArrays) {
    tree_t *t = tree_create(TREE_NOFREE);
    set(t, "a", val(1));
    set(t, "ax", val(2));
    int children_used = t->children.used;
    set(t, "A", val(3));
    // 'A' is 0x41 and rounds down to 0x40, 32 below the old floor. Both arrays need 32 slots in
    // front, which moves 'a' from index 1 to index 33; shifting only one array would lose either
    // "a" or "ax".
    EXPECT_EQ(t->floor_ix, 0x40);
    EXPECT_EQ(t->children.used, children_used + 32);
    EXPECT_EQ(pbuf_getat(&t->values, 0x61 - 0x40), val(1));
    EXPECT_EQ(get(t, "a"), val(1));
    EXPECT_EQ(get(t, "ax"), val(2));
    EXPECT_EQ(get(t, "A"), val(3));
    set(t, "z", val(4));  // a higher byte never raises the floor
    EXPECT_EQ(t->floor_ix, 0x40);
    EXPECT_EQ(get(t, "B"), nullptr);
    EXPECT_EQ(get(t, "\x01"), nullptr);  // below the floor
    tree_free(t);
}

// Bytes at or above 0x80 must index as unsigned values: read as signed
// chars they would fall below every floor or index before the array.
TEST_F(Tree, HighBytesAndNulAreOrdinaryKeyBytes) {
    tree_t *t = tree_create(TREE_NOFREE);
    struct Case {
        std::string key;
        intptr_t v;
    } cases[] = {
        {"\x80", 1},
        {"\xff", 2},
        {"\xff\xff", 3},
        {"a\xe9", 4},
        {std::string("\0", 1), 5},
        {std::string("x\0y", 3), 6},
        {"\x8f\x90", 7},
        {"\x7f", 8},
        {"abc", 9},
    };
    for (const auto &c : cases) set(t, c.key, val(c.v));
    // The floor falls as the keys arrive: 0x80 after the first, 0x60 with "a\xe9", and 0 with the
    // single NUL byte.
    EXPECT_EQ(t->floor_ix, 0);
    for (const auto &c : cases) EXPECT_EQ(get(t, c.key), val(c.v)) << c.v;
    EXPECT_EQ(get(t, "\xfe"), nullptr);
    // "x" is only a step on the way to "x\0y" and has no value of its own.
    EXPECT_EQ(get(t, "x"), nullptr);
    EXPECT_EQ(get(t, std::string("x\0z", 3)), nullptr);
    EXPECT_EQ(tree_count(t), 9);

    tree_t *high = tree_create(TREE_NOFREE);
    set(high, "\xc3\xa9", val(1));
    // 0xc3 rounds down to 0xc0, so its index is 3; 0xd3 below would be index 19.
    EXPECT_EQ(high->floor_ix, 0xc0);
    EXPECT_EQ(get(high, "\xc3\xa9"), val(1));
    EXPECT_EQ(get(high, "\x43\xa9"), nullptr);  // same low bits, below the floor
    EXPECT_EQ(get(high, "\xd3\xa9"), nullptr);  // beyond the array
    tree_free(high);
    tree_free(t);
}

TEST_F(Tree, OwnedValuesAreReleasedOnReplaceRemoveAndFree) {
    tree_t *t = tree_create(count_release);
    void *v1 = malloc(1), *v2 = malloc(1), *v3 = malloc(1);
    set(t, "key", v1);
    set(t, "key", v2);
    // Replacing a value releases the old one at once, and only that one.
    EXPECT_EQ(g_released[v1], 1);
    EXPECT_EQ(get(t, "key"), v2);
    set(t, "other", v3);
    set(t, "key", nullptr);  // clears and releases
    EXPECT_EQ(g_released[v2], 1);
    EXPECT_EQ(get(t, "key"), nullptr);
    tree_free(t);
    // v3 was still stored, so tree_free is what releases it.
    EXPECT_EQ(g_released[v3], 1);
    free(v1);
    free(v2);
    free(v3);

    // Missing release function: plain memory release (ASan reports leaks).
    tree_t *plain = tree_create(nullptr);
    set(plain, "k1", strdup("one"));
    set(plain, "k1", strdup("two"));
    set(plain, "k2", strdup("three"));
    EXPECT_STREQ(static_cast<char *>(get(plain, "k1")), "two");
    tree_clear(plain);
    // Clearing resets the floor to -1, unlike trimming, and the trie can be filled again, as "k3"
    // shows.
    EXPECT_EQ(plain->floor_ix, -1);
    EXPECT_EQ(tree_count(plain), 0);
    set(plain, "k3", strdup("four"));
    tree_free(plain);
}

void collect(void *v, void *arg) {
    static_cast<std::vector<intptr_t> *>(arg)->push_back(reinterpret_cast<intptr_t>(v));
}

TEST_F(Tree, ForeachVisitsChildrenBeforeOwnValues) {
    tree_t *t = tree_create(TREE_NOFREE);
    set(t, "b", val(4));
    set(t, "ab", val(2));
    set(t, "a", val(3));
    set(t, "abc", val(1));
    set(t, "\xe0", val(5));
    std::vector<intptr_t> seen;
    tree_foreach(t, collect, &seen);
    // The deepest node comes first: "abc" gives 1, "ab" gives 2, then the root gives its own
    // values in byte order as 3, 4, 5. Insertion order plays no part, and 0xe0 sorts last because
    // bytes are unsigned.
    EXPECT_EQ(seen, (std::vector<intptr_t>{1, 2, 3, 4, 5}));
    tree_foreach(t, nullptr, &seen);
    tree_free(t);
}

int select_even(void *v, void *) {
    return reinterpret_cast<intptr_t>(v) % 2 == 0;
}
int select_none(void *, void *) {
    return 0;
}

TEST_F(Tree, RemoveAndExtractByPredicate) {
    tree_t *t = tree_create(TREE_NOFREE);
    const char *keys[] = {"a", "ab", "abc", "b", "ba", "c"};
    // Values follow the key order: a=1, ab=2, abc=3, b=4, ba=5, c=6.
    for (intptr_t i = 0; i < 6; i++) set(t, keys[i], val(i + 1));
    // No match gives a null pointer, not an empty list, so callers must check before reading used.
    EXPECT_EQ(tree_extractbyfunc(t, select_none, nullptr), nullptr);

    pbuf_t *out = tree_extractbyfunc(t, select_even, nullptr);
    ASSERT_NE(out, nullptr);
    // Children first: "abc"(3) no, "ab"(2) yes, "ba"(5) no, then root a,b,c.
    std::vector<intptr_t> got;
    for (int i = 0; i < out->used; i++) got.push_back(reinterpret_cast<intptr_t>(out->ptr[i]));
    EXPECT_EQ(got, (std::vector<intptr_t>{2, 4, 6}));
    // Freeing the list must leave the extracted pointers alone, as they now belong to the caller.
    EXPECT_EQ(out->func_free, PBUF_NOFREE);
    pbuf_free(out);
    EXPECT_EQ(tree_count(t), 3);
    // Taking "ab" out does not cut off the longer key stored below it.
    EXPECT_EQ(get(t, "abc"), val(3));
    EXPECT_EQ(get(t, "ab"), nullptr);

    EXPECT_EQ(tree_removebyfunc(
                  t, [](void *v, void *) { return v == val(3) ? 1 : 0; }, nullptr),
              1);
    EXPECT_EQ(tree_count(t), 2);
    EXPECT_EQ(get(t, "a"), val(1));
    EXPECT_EQ(get(t, "ba"), val(5));
    tree_free(t);

    tree_t *owned = tree_create(count_release);
    void *x = malloc(1), *y = malloc(1);
    set(owned, "x", x);
    set(owned, "yy", y);
    EXPECT_EQ(tree_removebyfunc(
                  owned, [](void *, void *) { return 1; }, nullptr),
              2);
    EXPECT_EQ(g_released[x], 1);
    EXPECT_EQ(g_released[y], 1);
    // Returns 1 because no value is left in the trie; with a value remaining it returns 0, as the
    // pruning test shows.
    EXPECT_EQ(tree_trim(owned), 1);
    tree_free(owned);
    free(x);
    free(y);
}

TEST_F(Tree, PruningComesAtFirstOccasionThenEveryHundredth) {
    tree_t *t = tree_create(TREE_NOFREE);
    set(t, "keep", val(1));
    set(t, "gone", val(2));
    // Storing values does not count as an occasion; removing a key or storing null does.
    EXPECT_EQ(t->trimcounter, 0);
    int found;
    tree_remove(t, Key("gone").get(), &found);  // first occasion: prunes at once
    EXPECT_EQ(found, 1);
    EXPECT_EQ(t->trimcounter, 100);
    // 'g' is index 7 and 'k' index 11 above the floor 0x60. Only the branch without values is
    // dropped.
    EXPECT_EQ(pbuf_getat(&t->children, 'g' - t->floor_ix), nullptr);
    EXPECT_NE(pbuf_getat(&t->children, 'k' - t->floor_ix), nullptr);

    set(t, "gone", val(2));
    tree_remove(t, Key("gone").get(), &found);  // occasion 2: no pruning yet
    EXPECT_NE(pbuf_getat(&t->children, 'g' - t->floor_ix), nullptr);
    // These 98 calls are occasions 3 to 100. A removal that finds nothing counts as well.
    for (int i = 3; i <= 100; i++) tree_remove(t, Key("nothing").get(), nullptr);
    EXPECT_NE(pbuf_getat(&t->children, 'g' - t->floor_ix), nullptr);
    EXPECT_EQ(tree_count(t), 1);
    // Storing null under an absent key is also an occasion, and it is the hundredth after the
    // first pruning, so the empty branch goes and the counter restarts at 100.
    tree_setvalue(t, Key("absent").get(), nullptr);  // occasion 101
    EXPECT_EQ(pbuf_getat(&t->children, 'g' - t->floor_ix), nullptr);
    EXPECT_EQ(t->trimcounter, 100);
    EXPECT_EQ(get(t, "keep"), val(1));
    EXPECT_EQ(tree_count(t), 1);

    EXPECT_EQ(tree_trim(t), 0);
    tree_remove(t, Key("keep").get(), nullptr);
    // An explicit trim prunes without waiting for the counter.
    EXPECT_EQ(tree_trim(t), 1);
    EXPECT_EQ(t->children.used, 0);
    EXPECT_EQ(t->floor_ix, 0x60);  // empty nodes keep their floor
    set(t, "again", val(9));
    EXPECT_EQ(get(t, "again"), val(9));
    tree_free(t);
}

TEST_F(Tree, ManyKeysRoundTrip) {
    tree_t *t = tree_create(TREE_NOFREE);
    std::map<std::string, intptr_t> ref;
    uint32_t seed = 12345;
    for (intptr_t i = 1; i <= 3000; i++) {
        std::string k;
        int len = 1 + static_cast<int>(seed % 12);
        for (int j = 0; j < len; j++) {
            // The unsigned product wraps modulo 2^32, so each run builds the same keys, of 1 to 12
            // bytes with any byte value.
            seed = seed * 1103515245 + 12345;
            k.push_back(static_cast<char>(seed >> 16));
        }
        // A repeated key overwrites in both containers, which is why the count is compared with
        // ref.size() and not with 3000.
        ref[k] = i;
        set(t, k, val(i));
    }
    EXPECT_EQ(tree_count(t), static_cast<int>(ref.size()));
    for (const auto &[k, v] : ref) ASSERT_EQ(get(t, k), val(v));
    int n = 0;
    for (const auto &[k, v] : ref)
        if (n++ % 2 == 0) tree_remove(t, Key(k).get(), nullptr);
    tree_trim(t);
    n = 0;
    // ref has not changed, so this walk meets the keys in the same order as the removal loop, and
    // even positions are the removed ones.
    for (const auto &[k, v] : ref) ASSERT_EQ(get(t, k), n++ % 2 == 0 ? nullptr : val(v));
    tree_free(t);
}

}  // namespace
