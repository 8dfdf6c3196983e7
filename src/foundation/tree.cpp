// Byte trie: one node per key prefix, two floor-relative arrays per node.
#include "foundation/tree.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Passed to pbuf_init for both arrays of a node, so children and values start and grow alike.
constexpr int TREE_INITIAL_SLOTS = 4;
constexpr int TREE_GROWTH_SLOTS = 8;
constexpr int TREE_TRIM_INTERVAL = 100;

// Item release function of the children arrays. tree_free destroys a node's own children array in
// turn, which is how freeing one node takes its whole subtree with it.
void free_node_item(void *node) {
    tree_free(static_cast<tree_t *>(node));
}

void node_init(tree_t *node, tree_func_free_t func_free) {
    // -1 marks a node that has held no byte yet; the first make_room_for picks the real floor.
    node->floor_ix = -1;
    // Starting at 0 makes the first trim_occasion prune at once; after that it is every 100th.
    node->trimcounter = 0;
    node->func_free = func_free;
    pbuf_init(&node->children, TREE_INITIAL_SLOTS, TREE_GROWTH_SLOTS, free_node_item);
    pbuf_init(&node->values, TREE_INITIAL_SLOTS, TREE_GROWTH_SLOTS, func_free);
}

tree_t *node_create(tree_func_free_t func_free) {
    auto *node = static_cast<tree_t *>(calloc(1, sizeof(tree_t)));
    if (node == nullptr) {
        // Running out of memory ends the process, so callers use the new node without a null
        // check.
        fprintf(stderr, "tree_create: out of memory\n");
        abort();
    }
    node_init(node, func_free);
    return node;
}

// Slot of byte b in a node, or -1 when the node cannot hold it.
inline int slot_of(const tree_t *node, unsigned b) {
    // Only the lower bound is tested here. A byte above the stored range yields an index past
    // used, which slot_get turns into null.
    if (node->floor_ix < 0 || static_cast<int>(b) < node->floor_ix) return -1;
    return static_cast<int>(b) - node->floor_ix;
}

inline void *slot_get(const pbuf_t *pb, int ix) {
    return ix >= 0 && ix < pb->used ? pb->ptr[ix] : nullptr;
}

// Node holding the value slot of the key's last byte, or missing.
const tree_t *find_last_node(const tree_t *tree, const unsigned char *k, uint32_t len) {
    // Stops one byte short of the key's end: for "abc" it follows 'a' and 'b', and the caller
    // looks up 'c' in the values of the node returned. A one-byte key stays in the root.
    const tree_t *node = tree;
    for (uint32_t i = 0; i + 1 < len; i++) {
        node = static_cast<const tree_t *>(slot_get(&node->children, slot_of(node, k[i])));
        if (node == nullptr) return nullptr;
    }
    return node;
}

bool key_bytes(const vbuf_t *key, const unsigned char **k, uint32_t *len) {
    // An empty key has no last byte to select a value slot, and callers index k[len - 1], so it is
    // refused. On false the outputs are left unset.
    if (key == nullptr || key->len == 0 || key->ptr == nullptr) return false;
    *k = reinterpret_cast<const unsigned char *>(key->ptr);
    *len = key->len;
    return true;
}

// Lowers the floor so that byte b fits; the floor never rises.
void make_room_for(tree_t *node, unsigned b) {
    // Rounds down to a multiple of 16 so that nearby lower bytes fit without another move. Byte
    // 0x35 gives floor 0x30 and slot 5; a later 0x12 lowers the floor to 0x10, shifts by 32, and
    // 0x35 is then found at slot 37.
    int low = static_cast<int>(b & ~15u);
    if (node->floor_ix < 0) {
        node->floor_ix = low;
    } else if (low < node->floor_ix) {
        // Both arrays are indexed from the same floor, so they have to shift by the same distance.
        pbuf_move(&node->children, node->floor_ix - low);
        pbuf_move(&node->values, node->floor_ix - low);
        node->floor_ix = low;
    }
}

// Prunes every child first; releases children left empty. True when the node
// holds neither values nor children afterwards.
bool prune(tree_t *node) {
    bool empty = true;
    for (int i = 0; i < node->children.used; i++) {
        auto *child = static_cast<tree_t *>(node->children.ptr[i]);
        if (child == nullptr) continue;
        if (prune(child))
            pbuf_clearat(&node->children, i);
        else
            empty = false;
    }
    // Cleared slots still count towards used, so the values themselves are checked. The scan is
    // skipped once a surviving child has settled the answer.
    for (int i = 0; empty && i < node->values.used; i++)
        if (node->values.ptr[i] != nullptr) empty = false;
    return empty;
}

void trim_occasion(tree_t *node) {
    if (--node->trimcounter <= 0) {
        // The result is ignored because a node cannot release itself; an empty one goes when its
        // parent is pruned.
        prune(node);
        node->trimcounter = TREE_TRIM_INTERVAL;
    }
}

void clear_key(tree_t *tree, const unsigned char *k, uint32_t len, int *found) {
    auto *node = const_cast<tree_t *>(find_last_node(tree, k, len));
    if (node == nullptr) return;
    int ix = slot_of(node, k[len - 1]);
    // found is only ever raised here, never reset, so the caller has to zero it first.
    if (ix >= 0 && pbuf_clearat(&node->values, ix) && found != nullptr) *found = 1;
}

// --- walks ---------------------------------------------------------------

void foreach_step(void *value, void *arg) {
    auto *req = static_cast<tree_foreach_arg_t *>(arg);
    req->func(value, req->arg);
}

void foreach_node(tree_t *node, tree_foreach_arg_t *req) {
    // Children come before the node's own values, so the value of "ab" is visited before that of
    // "a".
    for (int i = 0; i < node->children.used; i++) {
        auto *child = static_cast<tree_t *>(node->children.ptr[i]);
        if (child != nullptr) foreach_node(child, req);
    }
    pbuf_foreach(&node->values, req->func_child_foreach, req);
}

int remove_select(void *value, void *arg) {
    auto *req = static_cast<tree_foreach_arg_t *>(arg);
    return req->func_find(value, req->arg) != 0;
}

int extract_select(void *value, void *arg) {
    auto *req = static_cast<tree_foreach_arg_t *>(arg);
    if (!req->func_find(value, req->arg)) return 0;
    // Created on the first match, so the result stays null when nothing matches.
    if (req->result == nullptr) req->result = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(req->result, value);
    return 1;
}

// Own values first, then the children; every visit is a pruning occasion.
int remove_node(tree_t *node, tree_foreach_arg_t *req) {
    // Without packing: slots are byte positions and must not move.
    int count = pbuf_removebyfunc2(&node->values, req->func_child_remove, req, node->func_free, 0);
    for (int i = 0; i < node->children.used; i++) {
        auto *child = static_cast<tree_t *>(node->children.ptr[i]);
        if (child != nullptr) count += remove_node(child, req);
    }
    // Runs after the loop over the children, since pruning may release the very nodes that loop
    // visits.
    trim_occasion(node);
    return count;
}

void extract_node(tree_t *node, tree_foreach_arg_t *req) {
    for (int i = 0; i < node->children.used; i++) {
        auto *child = static_cast<tree_t *>(node->children.ptr[i]);
        if (child != nullptr) extract_node(child, req);
    }
    // Packing is off here too, to keep slots in line with their bytes. No pruning follows, so
    // emptied nodes stay until a later trim.
    pbuf_removebyfunc2(&node->values, req->func_child_remove, req, node->func_free, 0);
}

int count_node(const tree_t *node) {
    int count = 0;
    for (int i = 0; i < node->values.used; i++)
        if (node->values.ptr[i] != nullptr) count++;
    for (int i = 0; i < node->children.used; i++) {
        auto *child = static_cast<const tree_t *>(node->children.ptr[i]);
        if (child != nullptr) count += count_node(child);
    }
    return count;
}

}  // namespace

extern "C" tree_t *tree_create(tree_func_free_t func_free) {
    return node_create(func_free);
}

extern "C" void tree_free(tree_t *tree) {
    if (tree == nullptr) return;
    pbuf_destroy(&tree->children);
    pbuf_destroy(&tree->values);
    free(tree);
}

extern "C" void tree_free_ptr(tree_t **ptree) {
    if (ptree == nullptr) return;
    tree_free(*ptree);
    *ptree = nullptr;
}

extern "C" void tree_clear(tree_t *tree) {
    if (tree == nullptr) return;
    pbuf_clear(&tree->children);
    pbuf_clear(&tree->values);
    // With both arrays cleared no slot depends on the old floor, so the next key may choose a new
    // one.
    tree->floor_ix = -1;
}

extern "C" int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value) {
    const unsigned char *k;
    uint32_t len;
    if (tree == nullptr || !key_bytes(key, &k, &len)) return 0;
    if (value == nullptr) {
        // Clearing never needs to build the path down to the key.
        clear_key(tree, k, len, nullptr);
        // Counts as an occasion even when the key was absent. Storing a value does not.
        trim_occasion(tree);
        return 0;
    }
    tree_t *node = tree;
    for (uint32_t i = 0; i + 1 < len; i++) {
        // Must come before slot_of: it may move the slots, and it guarantees that the index is not
        // negative.
        make_room_for(node, k[i]);
        int ix = slot_of(node, k[i]);
        auto *child = static_cast<tree_t *>(slot_get(&node->children, ix));
        if (child == nullptr) {
            // Each new node inherits the root's release function, so values are treated alike at
            // every depth.
            child = node_create(tree->func_free);
            pbuf_putat(&node->children, ix, child);
        }
        node = child;
    }
    make_room_for(node, k[len - 1]);
    pbuf_putat(&node->values, slot_of(node, k[len - 1]), value);
    return 0;
}

extern "C" void *tree_getvalue(const tree_t *tree, const vbuf_t *key) {
    const unsigned char *k;
    uint32_t len;
    if (tree == nullptr || !key_bytes(key, &k, &len)) return nullptr;
    const tree_t *node = find_last_node(tree, k, len);
    if (node == nullptr) return nullptr;
    return slot_get(&node->values, slot_of(node, k[len - 1]));
}

extern "C" int tree_remove(tree_t *tree, const vbuf_t *key, int *found) {
    // Set before the null check, so found is defined even without a tree. The return value is 0
    // either way and tells nothing.
    if (found != nullptr) *found = 0;
    if (tree == nullptr) return 0;
    const unsigned char *k;
    uint32_t len;
    if (key_bytes(key, &k, &len)) clear_key(tree, k, len, found);
    trim_occasion(tree);
    return 0;
}

extern "C" int tree_removebyfunc(tree_t *tree, tree_func_find_t func, void *arg) {
    if (tree == nullptr || func == nullptr) return 0;
    tree_foreach_arg_t req{};
    req.func_child_remove = remove_select;
    req.func_find = func;
    req.arg = arg;
    return remove_node(tree, &req);
}

extern "C" pbuf_t *tree_extractbyfunc(tree_t *tree, tree_func_find_t func, void *arg) {
    if (tree == nullptr || func == nullptr) return nullptr;
    tree_foreach_arg_t req{};
    req.func_child_remove = extract_select;
    req.func_find = func;
    req.arg = arg;
    extract_node(tree, &req);
    // Null means either bad arguments or no match.
    return req.result;
}

extern "C" void tree_foreach(tree_t *tree, tree_func_foreach_t func, void *arg) {
    if (tree == nullptr || func == nullptr) return;
    tree_foreach_arg_t req{};
    req.func = func;
    req.func_child_foreach = foreach_step;
    req.arg = arg;
    foreach_node(tree, &req);
}

extern "C" int tree_count(const tree_t *tree) {
    // Walks the whole trie on each call, as no running total is kept.
    return tree != nullptr ? count_node(tree) : 0;
}

extern "C" int tree_trim(tree_t *tree) {
    if (tree == nullptr) return 0;
    // 1 means the tree holds no values any more; the root itself remains and can be used again.
    return prune(tree) ? 1 : 0;
}
