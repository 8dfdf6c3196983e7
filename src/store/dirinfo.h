// dirinfo: the in-memory index of the legacy spool tree. Files of each kind
// live in <spool>/<kind>/NNN/NNN/NNN/ so that no directory holds more than
// 256 entries; the index counts the files of each leaf, hands out names in a
// leaf with room and counts files out when they are deleted through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/lock.h"

extern "C" {

enum dirinfobase_t : int {
    DIRINFO_BASE_QE = 0,
    DIRINFO_BASE_DLR = 1,
    DIRINFO_BASE_SAT = 2,
    DIRINFO_BASE_KWSESSION = 3,
    DIRINFO_BASE_TRANSACTION = 4,
};

// Most files per leaf and most numbered children per directory.
constexpr int dirinfo_maxcount = 256;
// Longest spool path, terminating zero included.
constexpr size_t DIRINFO_PATH_MAX = 4096;

struct dirinfo_t {
    int count;      // files counted here (lock); never below 0
    int index;      // number within the parent (0-255); named children: 256 and up
    char *name;     // owned: the name it was registered by on disk; null when created here
    mutex_t *lock;  // guards count and children
    dirinfo_t *parent;
    // Owned. Slot n (0-255) holds the numbered child n; children registered by
    // a name that is no number follow from slot 256, where the leaf search
    // never looks.
    std::vector<dirinfo_t *> *children;
};

// The six roots (qe, dlr, sat, kwsession, trans and the incoming-report
// files); before the spool walk. 0.
int dirinfo_init(void);
// Frees the roots with every node (shutdown).
void dirinfo_clear(void);
// The root of a base type; null for an unknown type or before dirinfo_init.
dirinfo_t *dirinfo_find(int basetype);
// The root of the incoming-report files ("dlr_in"), which no base type names.
dirinfo_t *dirinfo_find_dlr_in(void);

// Builds <basedir>/<kind>/<l1>/<l2>/<l3>/<basepart>-<id>.dat into filename
// (size bytes) with id the text idbuf when given, else the number as eight
// digits, and returns the leaf it lies in; null for an unknown type, a full
// tree, a name that does not fit, or a missing directory that makedir does
// not allow creating (or that cannot be created). With makedir a name for a
// file not yet there counts one file in the leaf.
dirinfo_t *dirinfo_getfilename2(const char *basedir, int basetype, const char *basepart, int64_t id,
                                const char *idbuf, char *filename, size_t size, int makedir);
// The child for a directory found on disk: a name that is a decimal number
// 0-255 is the numbered slot; any other name a named child (the same node
// when the name was registered before). Null for a null dir or name.
dirinfo_t *dirinfo_getchild(dirinfo_t *dir, const char *dirname);
dirinfo_t *dirinfo_get_parent(dirinfo_t *dir);
// One more file in dir (null: nothing).
void dirinfo_addchild(dirinfo_t *dir);
// Deletes the file (a directory is removed as an empty directory) and counts
// one file less in dir, never below 0. A path already gone, or one that
// cannot be deleted, changes no count. 0 deleted, -1 not.
int dirinfo_unlink(dirinfo_t *dir, const char *filename);

// A stand-alone node (a counter outside the tree) and its release with all
// its children; the count under the lock.
dirinfo_t *dirinfo_create(void);
void dirinfo_free(dirinfo_t *dir);
int dirinfo_count(dirinfo_t *dir);

}  // extern "C"

// Log texts of this module.
#define DIRINFO_MSG_NAME "%s: type %d basename %s id %d -> `%s', dir at %p\n"
#define DIRINFO_MSG_STAT "%s: can't stat `%s', errno %d\n"
#define DIRINFO_MSG_ADDCHILD "%s: Found a file for dir %p, new count %d\n"
