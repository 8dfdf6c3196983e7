// The ordered tree back end of list_t: an AVL tree with balance factors and
// parent links that keeps equal items in insertion order, caches its first
// node and lets an in-order walk delete the node it stands on.
#include <cstdio>
#include <cstdlib>

#include "foundation/listtype.h"

namespace {

// Walk request of the adapter.
constexpr int AVL_WALK_STOP = 0x1;    // stop after the first selected item
constexpr int AVL_WALK_DELETE = 0x2;  // delete every selected item

// The first of these that is set decides how walk chooses items: void_func (visit everything,
// collect nothing), compare_func, func; with none set it selects every item. list must be set
// unless void_func is.
struct avl_arg_t {
    int flags;
    list_extract_all_func_t func;
    list_compare_func_t compare_func;
    list_foreach_func_t void_func;
    void *arg;
    const void *const_arg;
    pbuf_t *list;
    list_seek_func_t seek;  // with compare_func: where a negative answer goes on
};

// With this order an insertion goes right at each step and lands at the end, and avl_find stops at
// the root whatever the key.
int compare_all_equal(const void *, const void *) {
    return 0;
}

// Missing children point at the tree's own nil node, so child links can be followed without a null
// check.
inline bool is_nil(const avltree *t, const avlnode *n) {
    return n == &t->nil;
}

// Lifts x's right child, which must be a real node, into x's place. In-order sequence is kept and
// balance factors are left to the caller. The real root is no special case, since it is the left
// child of the sentinel t->root.
void rotate_left(avltree *t, avlnode *x) {
    avlnode *y = x->right;
    x->right = y->left;
    if (!is_nil(t, y->left)) y->left->parent = x;
    y->parent = x->parent;
    if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(avltree *t, avlnode *x) {
    avlnode *y = x->left;
    x->left = y->right;
    if (!is_nil(t, y->right)) y->right->parent = x;
    y->parent = x->parent;
    if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->right = x;
    x->parent = y;
}

// Balance factors after a double rotation: r is the new subtree root, b the
// factor it had before.
void double_rotation_bf(avlnode *r, int8_t b) {
    r->bf = 0;
    // Example with b == 1: r's left subtree has height h - 1 and its right one h. The left child
    // gets the lower one beside its own h and becomes -1; the right child has h on both sides and
    // becomes 0.
    r->left->bf = b == 1 ? -1 : 0;
    r->right->bf = b == -1 ? 1 : 0;
}

// Left subtree of p two higher than its right; returns the new subtree root.
avlnode *fix_left(avltree *t, avlnode *p) {
    avlnode *c = p->left;
    // With p's right subtree of height h, c has h + 1 on the left and h on the right. Afterwards p
    // holds h and h, c holds h + 1 twice, and the whole is one lower.
    if (c->bf == -1) {
        rotate_right(t, p);
        c->bf = 0;
        p->bf = 0;
        return c;
    }
    // Both subtrees of c have height h + 1, so p ends with h + 1 against h, and c with h + 1
    // against h + 2. The total height stays the same, which the nonzero factor of c tells the
    // deletion loop.
    if (c->bf == 0) {  // only after a deletion
        rotate_right(t, p);
        c->bf = 1;
        p->bf = -1;
        return c;
    }
    // r has to be fetched before the first rotation, which gives c another right child.
    avlnode *r = c->right;
    const int8_t b = r->bf;
    rotate_left(t, c);
    rotate_right(t, p);
    double_rotation_bf(r, b);
    return r;
}

// Mirror of fix_left.
avlnode *fix_right(avltree *t, avlnode *p) {
    avlnode *c = p->right;
    if (c->bf == 1) {
        rotate_left(t, p);
        c->bf = 0;
        p->bf = 0;
        return c;
    }
    if (c->bf == 0) {  // only after a deletion
        rotate_left(t, p);
        c->bf = -1;
        p->bf = 1;
        return c;
    }
    avlnode *r = c->left;
    const int8_t b = r->bf;
    rotate_right(t, c);
    rotate_left(t, p);
    double_rotation_bf(r, b);
    return r;
}

// Recurses into right subtrees and loops down the left links, so items are released from last to
// first.
void free_subtree(avltree *t, avlnode *n) {
    while (!is_nil(t, n)) {
        free_subtree(t, n->right);
        avlnode *left = n->left;
        if (t->destroy) t->destroy(n->data);
        zuv_free(n);
        n = left;
    }
}

// The first nonzero answer of func ends the traversal and is passed up to the caller. func must
// not change the tree, whose links are still read afterwards.
int apply_subtree(avltree *t, avlnode *n, avltree_apply_func_t func, void *cookie,
                  avltraversal order) {
    if (is_nil(t, n)) return 0;
    int rc;
    if (order == PREORDER && (rc = func(n->data, cookie))) return rc;
    if ((rc = apply_subtree(t, n->left, func, cookie, order))) return rc;
    if (order == INORDER && (rc = func(n->data, cookie))) return rc;
    if ((rc = apply_subtree(t, n->right, func, cookie, order))) return rc;
    if (order == POSTORDER && (rc = func(n->data, cookie))) return rc;
    return 0;
}

// Height of the subtree, or -1 when a balance factor or parent link is wrong.
int checked_height(avltree *t, avlnode *n) {
    if (is_nil(t, n)) return 0;
    if ((!is_nil(t, n->left) && n->left->parent != n) ||
        (!is_nil(t, n->right) && n->right->parent != n))
        return -1;
    const int hl = checked_height(t, n->left);
    const int hr = checked_height(t, n->right);
    // A failure must be caught before the subtraction: hl = -1 and hr = 0 would give a difference
    // of 1 and could match a factor of 1.
    if (hl < 0 || hr < 0) return -1;
    const int diff = hr - hl;
    if (diff < -1 || diff > 1 || diff != n->bf) return -1;
    return 1 + (hl > hr ? hl : hr);
}

// lo and hi are inclusive bounds, and a null one is open. Equal items pass on both sides, because
// a rotation can move an equal item into a left subtree.
bool check_order(avltree *t, avlnode *n, const void *lo, const void *hi) {
    while (!is_nil(t, n)) {
        if (lo && t->compare(lo, n->data) > 0) return false;
        if (hi && t->compare(n->data, hi) > 0) return false;
        if (!check_order(t, n->left, lo, n->data)) return false;
        lo = n->data;
        n = n->right;
    }
    return true;
}

void print_subtree(avltree *t, avlnode *n, int depth, const char *label,
                   void (*print)(void *item)) {
    if (is_nil(t, n)) return;
    print_subtree(t, n->right, depth + 1, "R", print);
    for (int i = 0; i < depth * 8; i++) fputc(' ', stdout);
    printf("%s: ", label);
    if (print) print(n->data);
    printf(" (%s%d)\n", n->bf >= 0 ? "+" : "", n->bf);
    print_subtree(t, n->left, depth + 1, "L", print);
}

// --- list adapter ---------------------------------------------------------------

// The first node not before key in the tree's order, or null. Only ever a
// node after the walk's current one: the seek keys come after it.
avlnode *lower_bound(avltree *t, const void *key) {
    avlnode *best = nullptr;
    avlnode *x = t->root.left;
    while (!is_nil(t, x)) {
        // A tie still goes left, so the first of several equal items is found. In 1, 3, 3, 5 key 3
        // gives the first 3, key 4 gives 5 and key 6 gives null.
        if (t->compare(x->data, key) >= 0) {
            best = x;
            x = x->left;
        } else {
            x = x->right;
        }
    }
    return best;
}

// Walks the tree in order from the first node, as the request says. Returns
// the result array (null when the request asks for none).
void walk(avl_brisk_t *ab, avl_arg_t *a) {
    avltree *t = ab->tree;
    avlnode *n = t->min;
    while (n) {
        if (a->void_func) {
            a->void_func(n->data, a->arg);
            n = avl_successor(t, n);
            continue;
        }
        bool selected;
        if (a->compare_func && a->seek) {
            // With a seek function a negative answer skips ahead, zero passes over this item and a
            // positive one selects it. Without one, below, a negative answer selects like any
            // other nonzero value.
            const int r = a->compare_func(n->data, a->const_arg);
            if (r < 0) {
                const void *key = a->seek(n->data, a->const_arg);
                n = key != nullptr ? lower_bound(t, key) : nullptr;
                continue;
            }
            selected = r != 0;
        } else if (a->compare_func)
            selected = a->compare_func(n->data, a->const_arg) != 0;
        else if (a->func)
            selected = a->func(n->data, a->arg) != 0;
        else
            selected = true;
        if (!selected) {
            n = avl_successor(t, n);
            continue;
        }
        pbuf_append(a->list, n->data);
        if (a->flags & AVL_WALK_DELETE) {
            // keep is 1, so the item survives for the caller. next may be n itself, now holding
            // the following item, so stepping to n's successor would skip one.
            avlnode *next = nullptr;
            avl_delete_and_continue(t, n, 1, &next);
            ab->size--;
            n = next;
        } else {
            n = avl_successor(t, n);
        }
        if (a->flags & AVL_WALK_STOP) break;
    }
}

// The release function passed in is not used: the tree got its own at creation, and avl_destroy
// applies it.
void avl_brisk_destroy(void *be, list_destroy_func_t) {
    auto *ab = static_cast<avl_brisk_t *>(be);
    if (!ab) return;
    avl_destroy(ab->tree);
    zuv_free(ab);
}

int avl_brisk_size(void *be) {
    return static_cast<avl_brisk_t *>(be)->size;
}

void avl_brisk_insert(void *be, void *item) {
    auto *ab = static_cast<avl_brisk_t *>(be);
    // The count is kept in the adapter, so each path that adds or removes a node adjusts it; null
    // means nothing was linked in.
    if (avl_insert(ab->tree, item)) ab->size++;
}

void *avl_brisk_extractfirst(void *be) {
    auto *ab = static_cast<avl_brisk_t *>(be);
    if (!ab->tree->min) return nullptr;
    ab->size--;
    return avl_delete(ab->tree, ab->tree->min, 1);
}

// Among equal items this returns the one met first on the way down, which need not be the earliest
// inserted.
void *avl_brisk_find(void *be, const void *key) {
    avlnode *n = avl_find(static_cast<avl_brisk_t *>(be)->tree, key);
    return n ? n->data : nullptr;
}

void *avl_brisk_extract(void *be, const void *key) {
    auto *ab = static_cast<avl_brisk_t *>(be);
    avlnode *n = avl_find(ab->tree, key);
    if (!n) return nullptr;
    ab->size--;
    return avl_delete(ab->tree, n, 1);
}

void avl_brisk_foreach(void *be, list_foreach_func_t func, void *arg) {
    if (!func) return;
    avl_arg_t a{};
    a.void_func = func;
    a.arg = arg;
    walk(static_cast<avl_brisk_t *>(be), &a);
}

// Steps back at most n - 1 times, then visits forward in tree order. With five items and n = 2 it
// backs up once and visits the fourth and fifth.
void avl_brisk_foreach_last(void *be, int n, list_foreach_func_t func, void *arg) {
    if (!func || n <= 0) return;
    avltree *t = static_cast<avl_brisk_t *>(be)->tree;
    avlnode *first = avl_last(t);
    for (int i = 1; first && i < n; ++i) {
        avlnode *p = avl_predecessor(t, first);
        if (!p) break;
        first = p;
    }
    for (avlnode *x = first; x; x = avl_successor(t, x)) func(x->data, arg);
}

// Looks for this very pointer, not for an equal item. The comparator leads the search, so the item
// must still sort where it did when inserted.
void *avl_brisk_extract_item(void *be, void *item) {
    auto *ab = static_cast<avl_brisk_t *>(be);
    avltree *t = ab->tree;
    avlnode *n = avl_find(t, item);
    if (n && n->data != item) {
        // Among the items equal to it: back to the first, then forward.
        for (avlnode *p = avl_predecessor(t, n); p && t->compare(item, p->data) == 0;
             p = avl_predecessor(t, p))
            n = p;
        while (n && n->data != item && t->compare(item, n->data) == 0) n = avl_successor(t, n);
        if (n && n->data != item) n = nullptr;
    }
    if (!n) return nullptr;
    ab->size--;
    return avl_delete(t, n, 1);
}

void *avl_brisk_extractbyfunc_seek(void *be, list_compare_func_t pred, const void *arg,
                                   list_seek_func_t seek) {
    if (!pred) return nullptr;
    avl_arg_t a{};
    a.flags = AVL_WALK_DELETE | AVL_WALK_STOP;
    a.compare_func = pred;
    a.const_arg = arg;
    a.seek = seek;
    pbuf_t found{};
    pbuf_init(&found, 1, 0, PBUF_NOFREE);
    a.list = &found;
    walk(static_cast<avl_brisk_t *>(be), &a);
    void *item = pbuf_getat(&found, 0);
    pbuf_destroy(&found);
    return item;
}

void *avl_brisk_extractbyfunc(void *be, list_compare_func_t pred, const void *arg) {
    return avl_brisk_extractbyfunc_seek(be, pred, arg, nullptr);
}

// A null sel takes everything. The array is created before the walk, so no match yields an empty
// array, not null.
pbuf_t *avl_brisk_extractall(void *be, list_extract_all_func_t sel, void *arg) {
    avl_arg_t a{};
    a.flags = AVL_WALK_DELETE;
    a.func = sel;
    a.arg = arg;
    a.list = pbuf_create(4, 0, PBUF_NOFREE);
    walk(static_cast<avl_brisk_t *>(be), &a);
    return a.list;
}

}  // namespace

extern "C" {

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy) {
    auto *t = static_cast<avltree *>(zuv_calloc(1, sizeof(avltree)));
    if (!t) return nullptr;
    // Without an order every item is equal: the tree is then a FIFO.
    t->compare = compare ? compare : compare_all_equal;
    t->destroy = destroy;
    // nil links to itself. Nodes hold the addresses of nil and root, which lie inside the avltree,
    // so the structure must not be copied or moved.
    t->nil.left = t->nil.right = t->nil.parent = &t->nil;
    t->nil.bf = 0;
    t->root.left = t->root.right = t->root.parent = &t->nil;
    t->min = nullptr;
    return t;
}

void avl_destroy(avltree *t) {
    if (!t) return;
    free_subtree(t, t->root.left);
    zuv_free(t);
}

avlnode *avl_insert(avltree *t, void *item) {
    if (!t) return nullptr;
    avlnode *p = &t->root;
    avlnode *x = t->root.left;
    bool left = true;  // the sentinel takes the real root as its left child
    // The first node is the one reached by left steps only. Taken from the
    // path rather than from one more comparison with the cached first node,
    // so that a comparator that calls two items equal which it orders apart
    // elsewhere cannot leave the cache pointing past nodes before it.
    bool leftmost = true;
    while (!is_nil(t, x)) {
        p = x;
        // An equal item goes right, behind those already there, which keeps insertion order.
        left = t->compare(item, x->data) < 0;
        if (!left) leftmost = false;
        x = left ? x->left : x->right;
    }
    auto *n = static_cast<avlnode *>(zuv_malloc(sizeof(avlnode)));
    if (!n) return nullptr;
    n->left = n->right = &t->nil;
    n->parent = p;
    n->bf = 0;
    n->data = item;
    if (left)
        p->left = n;
    else
        p->right = n;
    if (!t->min || leftmost) t->min = n;

    // Walk up while the subtree grew.
    avlnode *c = n;
    p = n->parent;
    while (p != &t->root) {
        if (c == p->left) {
            if (p->bf == 1) {
                p->bf = 0;
                break;
            }
            if (p->bf == 0) {
                p->bf = -1;
                c = p;
                p = p->parent;
                continue;
            }
            // p already leaned left. The rotation restores the height from before the insertion,
            // so one fix is enough. Inserting 3, 2, 1 gets here at 3 and leaves 2 on top, all
            // factors 0.
            fix_left(t, p);
            break;
        }
        if (p->bf == -1) {
            p->bf = 0;
            break;
        }
        if (p->bf == 0) {
            p->bf = 1;
            c = p;
            p = p->parent;
            continue;
        }
        fix_right(t, p);
        break;
    }
    return n;
}

// The key is the comparator's first argument here but its second in lower_bound and ll_findnode,
// so a comparator used by these must accept it on either side.
avlnode *avl_find(avltree *t, const void *key) {
    if (!t) return nullptr;
    avlnode *x = t->root.left;
    while (!is_nil(t, x)) {
        const int c = t->compare(key, x->data);
        if (c == 0) return x;
        x = c < 0 ? x->left : x->right;
    }
    return nullptr;
}

avlnode *avl_successor(avltree *t, avlnode *n) {
    if (!t || !n) return nullptr;
    if (!is_nil(t, n->right)) {
        n = n->right;
        while (!is_nil(t, n->left)) n = n->left;
        return n;
    }
    avlnode *p = n->parent;
    while (p != &t->root && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p == &t->root ? nullptr : p;
}

avlnode *avl_predecessor(avltree *t, avlnode *n) {
    if (!t || !n) return nullptr;
    if (!is_nil(t, n->left)) {
        n = n->left;
        while (!is_nil(t, n->right)) n = n->right;
        return n;
    }
    avlnode *p = n->parent;
    // The sentinel test is needed: the real root is the sentinel's left child, so the climb from
    // the first node would otherwise run past it.
    while (p != &t->root && n == p->left) {
        n = p;
        p = p->parent;
    }
    return p == &t->root ? nullptr : p;
}

avlnode *avl_last(avltree *t) {
    if (!t) return nullptr;
    avlnode *x = t->root.left;
    if (is_nil(t, x)) return nullptr;
    while (!is_nil(t, x->right)) x = x->right;
    return x;
}

// next receives the node that holds the following item. Other pointers to the successor node may
// be stale afterwards, since with two children that node is the one freed. A nonzero keep returns
// the item; otherwise destroy gets it and the result is null.
void *avl_delete_and_continue(avltree *t, avlnode *n, int keep, avlnode **next) {
    if (!t || !n) {
        if (next) *next = nullptr;
        return nullptr;
    }
    avlnode *s = avl_successor(t, n);
    void *item = n->data;
    avlnode *u;
    avlnode *cont;
    if (is_nil(t, n->left) || is_nil(t, n->right)) {
        u = n;
        cont = s;
        // The first node has no left child, so its removal comes through this branch and the other
        // one need not touch the cache.
        if (t->min == n) t->min = s;
    } else {
        // n takes over the next item; its successor (no left child) goes.
        n->data = s->data;
        u = s;
        // Example: 2 with children 1 and 3. Deleting 2 moves 3 into this node, frees the node that
        // held 3, and a walk goes on at n.
        cont = n;
    }

    // Rebalance upward from u while the subtree shrank; u stays attached to
    // its parent throughout (rotations above it never move it).
    avlnode *c = u;
    avlnode *p = u->parent;
    while (p != &t->root) {
        // This test needs u still linked: with a leaf already gone, both links of p could be nil
        // and the side could not be told.
        if (c == p->left) {
            if (p->bf == -1) {
                p->bf = 0;
                c = p;
                p = p->parent;
                continue;
            }
            if (p->bf == 0) {
                p->bf = 1;
                break;
            }
            avlnode *r = fix_right(t, p);
            // A factor of -1 comes from the single rotation with an even child, which keeps the
            // height. Otherwise the subtree is one lower and the climb goes on from its new root.
            if (r->bf == -1) break;
            c = r;
            p = r->parent;
            continue;
        }
        if (p->bf == 1) {
            p->bf = 0;
            c = p;
            p = p->parent;
            continue;
        }
        if (p->bf == 0) {
            p->bf = -1;
            break;
        }
        avlnode *r = fix_left(t, p);
        if (r->bf == 1) break;
        c = r;
        p = r->parent;
    }

    avlnode *child = !is_nil(t, u->left) ? u->left : u->right;
    if (!is_nil(t, child)) child->parent = u->parent;
    if (u == u->parent->left)
        u->parent->left = child;
    else
        u->parent->right = child;
    zuv_free(u);

    if (next) *next = cont;
    if (keep) return item;
    if (t->destroy) t->destroy(item);
    return nullptr;
}

void *avl_delete(avltree *t, avlnode *n, int keep) {
    return avl_delete_and_continue(t, n, keep, nullptr);
}

int avl_apply(avltree *t, avlnode *start, avltree_apply_func_t func, void *cookie,
              avltraversal order) {
    if (!t || !func) return 0;
    return apply_subtree(t, start ? start : t->root.left, func, cookie, order);
}

void avl_print(avltree *t, void (*print)(void *item)) {
    if (!t) return;
    printf("\n--\n");
    print_subtree(t, t->root.left, 0, "T", print);
    printf("\nheight = %d\n", checked_height(t, t->root.left));
}

int avl_check_order(avltree *t, const void *lowest, const void *highest) {
    if (!t) return 1;
    return check_order(t, t->root.left, lowest, highest) ? 1 : 0;
}

int avl_check_height(avltree *t) {
    if (!t) return 1;
    // checked_height looks at the parent links of children only, so the root's link to the
    // sentinel is tested here.
    if (!is_nil(t, t->root.left) && t->root.left->parent != &t->root) return 0;
    return checked_height(t, t->root.left) >= 0 ? 1 : 0;
}

avl_brisk_t *avl_brisk_create(list_compare_func_t cmp, list_destroy_func_t release) {
    auto *ab = static_cast<avl_brisk_t *>(zuv_calloc(1, sizeof(avl_brisk_t)));
    ab->tree = avl_create(cmp, release ? release : zuv_free);
    ab->size = 0;
    return ab;
}

// Reads l->item_destroy_func, so that field must be filled in before the registrar runs.
void avl_brisk_register(list_t *l, list_compare_func_t cmp) {
    l->list = avl_brisk_create(cmp, l->item_destroy_func);
    l->func_destroy = avl_brisk_destroy;
    l->func_size = avl_brisk_size;
    l->func_insert = avl_brisk_insert;
    l->func_insertx = nullptr;
    l->func_extractfirst = avl_brisk_extractfirst;
    l->func_foreach = avl_brisk_foreach;
    // Null makes list_search answer null for this back end.
    l->func_xsearch = nullptr;
    l->func_find = avl_brisk_find;
    l->func_extract = avl_brisk_extract;
    l->func_extractbyfunc = avl_brisk_extractbyfunc;
    l->func_extractbyfunc_seek = avl_brisk_extractbyfunc_seek;
    l->func_extractall = avl_brisk_extractall;
    l->func_foreach_last = avl_brisk_foreach_last;
    l->func_extract_item = avl_brisk_extract_item;
}

}  // extern "C"
