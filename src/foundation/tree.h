// tree: byte-keyed trie behind the registries and maps by name.
//
// One level per key byte. A key is the content of a vbuf_t (vbuf_length
// bytes; NUL is an ordinary byte; the empty key is never stored). For a key of
// L bytes the first L - 1 bytes select child nodes from the root and the last
// byte selects the value slot of the node reached. Each node keeps its two
// arrays indexed by byte value relative to a 16-aligned floor, so a node only
// pays for the range of bytes used at its level and a lookup costs one array
// access per key byte.
//
// Values are owned through the release function given at creation (missing:
// plain memory release; TREE_NOFREE: not owned). Empty branches are pruned on
// every 100th occasion per node rather than on every removal.
//
// Not synchronised: every trie is guarded by the lock of its owner. Callbacks
// and predicates must not change the trie they are called from.
#pragma once

#include <cstdint>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

typedef void (*tree_func_free_t)(void *value);
typedef void (*tree_func_foreach_t)(void *value, void *arg);
typedef int (*tree_func_find_t)(void *value, void *arg);

}  // extern "C"

#define TREE_NOFREE (reinterpret_cast<tree_func_free_t>(static_cast<intptr_t>(-1)))

extern "C" {

struct tree_t {
    int32_t floor_ix;     // byte value of slot 0, multiple of 16; -1 never written
    int32_t trimcounter;  // countdown to the next pruning of this node
    pbuf_t children;      // child nodes by byte - floor_ix; owns them
    pbuf_t values;        // values by byte - floor_ix; released by func_free
    tree_func_free_t func_free;
};

// Walk request handed down the nodes by the walking operations.
struct tree_foreach_arg_t {
    tree_func_foreach_t func;                // per-value callback
    pbuf_func_foreach_t func_child_foreach;  // step applied to a node's value array
    pbuf_func_find_rw_t func_child_remove;   // selector applied to a node's value array
    tree_func_find_t func_find;              // the caller's predicate
    void *arg;                               // the caller's argument
    pbuf_t *result;                          // removed values, created on first use
};

tree_t *tree_create(tree_func_free_t func_free);
void tree_free(tree_t *tree);
void tree_free_ptr(tree_t **ptree);
void tree_clear(tree_t *tree);
int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value);
void *tree_getvalue(const tree_t *tree, const vbuf_t *key);
int tree_remove(tree_t *tree, const vbuf_t *key, int *found);
int tree_removebyfunc(tree_t *tree, tree_func_find_t func, void *arg);
pbuf_t *tree_extractbyfunc(tree_t *tree, tree_func_find_t func, void *arg);
void tree_foreach(tree_t *tree, tree_func_foreach_t func, void *arg);
int tree_count(const tree_t *tree);
int tree_trim(tree_t *tree);

}  // extern "C"
