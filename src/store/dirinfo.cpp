// dirinfo: see dirinfo.h.
#include "store/dirinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

constexpr int ROOTS = 6;  // the five base types and dlr_in
// Indexed by dirinfobase_t, as roots is, so the order must follow the enum; dlr_in comes last
// because no base type names it. The names are also the directory names on disk.
const char *const base_names[ROOTS] = {"qe", "dlr", "sat", "kwsession", "trans", "dlr_in"};

// Written by dirinfo_init and dirinfo_clear only, before and after the
// threads that read them.
dirinfo_t *roots[ROOTS];

// The new node is not linked into its parent's children; the caller stores it there while holding
// the parent's lock. A null name makes append_component use the number.
dirinfo_t *node_create(dirinfo_t *parent, int index, const char *name) {
    auto *dir = static_cast<dirinfo_t *>(calloc(1, sizeof(dirinfo_t)));
    if (dir == nullptr) abort();
    dir->lock = mutex_create();
    dir->parent = parent;
    dir->index = index;
    dir->name = name != nullptr ? strdup(name) : nullptr;
    dir->children = new std::vector<dirinfo_t *>();
    return dir;
}

// The numbered child n (0-255), created in its slot when missing. Caller
// holds dir->lock.
dirinfo_t *slot_locked(dirinfo_t *dir, int n, const char *name) {
    auto &c = *dir->children;
    // All 256 slots are made at once, so that named children can only land behind them.
    if (c.size() < static_cast<size_t>(dirinfo_maxcount)) c.resize(dirinfo_maxcount, nullptr);
    // The name counts on creation alone. A directory found as "7" keeps that spelling in paths,
    // while a slot made by the leaf search has no name and is written "007".
    if (c[n] == nullptr) c[n] = node_create(dir, n, name);
    return c[n];
}

// Depth-first, lowest numbers first; level 3 is a leaf. One node lock at a
// time: a parent's lock is released while its child is searched.
dirinfo_t *find_leaf(dirinfo_t *dir, int level) {
    // The root is level 0, so a leaf lies three directories below it. The search creates nodes on
    // its way: an empty tree yields 000/000/000, and once that leaf counts 256 files the next is
    // 000/000/001.
    if (level == 3) {
        mutex_lock(dir->lock);
        bool room = dir->count < dirinfo_maxcount;
        mutex_unlock(dir->lock);
        return room ? dir : nullptr;
    }
    for (int n = 0; n < dirinfo_maxcount; n++) {
        mutex_lock(dir->lock);
        dirinfo_t *child = slot_locked(dir, n, nullptr);
        mutex_unlock(dir->lock);
        if (dirinfo_t *leaf = find_leaf(child, level + 1)) return leaf;
    }
    return nullptr;
}

// Appends "/" and the node's name (or its number as three digits).
bool append_component(std::string &path, const dirinfo_t *dir) {
    char num[16];
    const char *name = dir->name;
    if (name == nullptr) {
        snprintf(num, sizeof num, "%03d", dir->index);
        name = num;
    }
    path += '/';
    path += name;
    // False once the path has no space left for its terminating zero: 4095 characters pass, 4096
    // do not.
    return path.size() < DIRINFO_PATH_MAX;
}

// The directory exists, or makedir allows creating it and it could be.
bool ensure_dir(const std::string &path, int makedir) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makedir) return false;
    // EEXIST counts as success because another thread or process may create the directory between
    // the stat and the mkdir.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Accepts one to three digits below 256 and sets *n on success only. "7" and "007" both give 7;
// "256", "0007" and "" are refused and so become named children.
bool is_slot_number(const char *name, int *n) {
    if (*name == '\0' || strlen(name) > 3) return false;
    int v = 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    if (v >= dirinfo_maxcount) return false;
    *n = v;
    return true;
}

}  // namespace

extern "C" {

int dirinfo_init(void) {
    // Roots that exist are kept, so a second call loses no counts.
    for (int i = 0; i < ROOTS; i++)
        if (roots[i] == nullptr) roots[i] = node_create(nullptr, 0, base_names[i]);
    return 0;
}

void dirinfo_clear(void) {
    for (auto &root : roots) {
        dirinfo_free(root);
        root = nullptr;
    }
}

dirinfo_t *dirinfo_find(int basetype) {
    // The upper bound keeps out index 5: the dlr_in root is reached through dirinfo_find_dlr_in
    // alone.
    if (basetype < DIRINFO_BASE_QE || basetype > DIRINFO_BASE_TRANSACTION) return nullptr;
    return roots[basetype];
}

dirinfo_t *dirinfo_find_dlr_in(void) {
    return roots[ROOTS - 1];
}

dirinfo_t *dirinfo_getfilename2(const char *basedir, int basetype, const char *basepart, int64_t id,
                                const char *idbuf, char *filename, size_t size, int makedir) {
    dirinfo_t *root = dirinfo_find(basetype);
    if (root == nullptr || basedir == nullptr || filename == nullptr || size == 0) return nullptr;
    std::string path = std::string(basedir) + "/" + base_names[basetype];
    // mkdir creates just the last component, so basedir itself must exist even with makedir.
    if (path.size() >= DIRINFO_PATH_MAX || !ensure_dir(path, makedir)) return nullptr;
    dirinfo_t *leaf = find_leaf(root, 0);
    if (leaf == nullptr) return nullptr;
    // Ordered from the top down, because each directory must exist before the next can be made in
    // it. find_leaf returns level 3 nodes, so both parents are there.
    const dirinfo_t *chain[3] = {leaf->parent->parent, leaf->parent, leaf};
    for (const dirinfo_t *d : chain)
        if (!append_component(path, d) || !ensure_dir(path, makedir)) return nullptr;
    path += '/';
    path += basepart != nullptr ? basepart : "";
    path += '-';
    if (idbuf != nullptr) {
        path += idbuf;
    } else {
        char num[32];
        // Eight digits are the least, not the most: 42 gives 00000042, while a longer id is
        // written in full.
        snprintf(num, sizeof num, "%08lld", static_cast<long long>(id));
        path += num;
    }
    path += ".dat";
    if (path.size() >= size || path.size() >= DIRINFO_PATH_MAX) return nullptr;
    memcpy(filename, path.c_str(), path.size() + 1);
    struct stat st {};
    // A name that already exists was counted before, so it is not counted again. lstat makes a
    // dangling link count as existing too.
    if (makedir && lstat(filename, &st) != 0) dirinfo_addchild(leaf);
    xlog(XLOG_DEBUG, DIRINFO_MSG_NAME, __func__, basetype, basepart ? basepart : "",
         static_cast<int>(id), filename, static_cast<void *>(leaf));
    return leaf;
}

dirinfo_t *dirinfo_getchild(dirinfo_t *dir, const char *dirname) {
    if (dir == nullptr || dirname == nullptr) return nullptr;
    int n = 0;
    // Held from the lookup to the insertion, so that two threads registering one name get the same
    // node.
    mutex_lock(dir->lock);
    dirinfo_t *child = nullptr;
    if (is_slot_number(dirname, &n)) {
        child = slot_locked(dir, n, dirname);
    } else {
        auto &c = *dir->children;
        // Entries from 256 on were all created with a name, so strcmp meets no null here. Numbered
        // slots may be null and are skipped.
        for (size_t i = dirinfo_maxcount; i < c.size(); i++)
            if (strcmp(c[i]->name, dirname) == 0) child = c[i];
        if (child == nullptr) {
            if (c.size() < static_cast<size_t>(dirinfo_maxcount))
                c.resize(dirinfo_maxcount, nullptr);
            // The index is the position it is about to take: the first named child gets 256, the
            // next 257.
            child = node_create(dir, static_cast<int>(c.size()), dirname);
            c.push_back(child);
        }
    }
    mutex_unlock(dir->lock);
    return child;
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *dir) {
    return dir != nullptr ? dir->parent : nullptr;
}

void dirinfo_addchild(dirinfo_t *dir) {
    if (dir == nullptr) return;
    mutex_lock(dir->lock);
    // Copied under the lock, so that the log line shows this call's count and not a later one.
    int count = ++dir->count;
    mutex_unlock(dir->lock);
    xlog(XLOG_DEBUG2, DIRINFO_MSG_ADDCHILD, __func__, static_cast<void *>(dir), count);
}

int dirinfo_unlink(dirinfo_t *dir, const char *filename) {
    if (filename == nullptr) return -1;
    struct stat st {};
    // lstat looks at a link itself and not at its target, so a link to a directory is unlinked as
    // a file.
    if (lstat(filename, &st) != 0) {
        if (errno != ENOENT) xlog(XLOG_DEBUG, DIRINFO_MSG_STAT, __func__, filename, errno);
        return -1;
    }
    int r = S_ISDIR(st.st_mode) ? rmdir(filename) : unlink(filename);
    if (r != 0) return -1;
    // Counted out only after the deletion worked, so a failed one leaves the leaf's count alone.
    if (dir != nullptr) {
        mutex_lock(dir->lock);
        if (dir->count > 0) dir->count--;
        mutex_unlock(dir->lock);
    }
    return 0;
}

dirinfo_t *dirinfo_create(void) {
    return node_create(nullptr, 0, nullptr);
}

void dirinfo_free(dirinfo_t *dir) {
    if (dir == nullptr) return;
    // Unused slots are null, which the check above absorbs. The node is not taken out of its
    // parent's list, so call this on a root or a stand-alone node, with no other thread using the
    // tree.
    for (dirinfo_t *child : *dir->children) dirinfo_free(child);
    delete dir->children;
    free(dir->name);
    mutex_destroy(dir->lock);
    free(dir);
}

int dirinfo_count(dirinfo_t *dir) {
    if (dir == nullptr) return 0;
    mutex_lock(dir->lock);
    int count = dir->count;
    mutex_unlock(dir->lock);
    return count;
}

}  // extern "C"
