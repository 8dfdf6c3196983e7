// tcdriver: Tokyo Cabinet store files and the integer-keyed maps of the
// protocol drivers.
//
// A store file lies in the spool directory, named after its store with
// ".hdb" (hash) or ".bdb" (B+tree). Every handle is made thread-safe and tuned
// before it opens: 1048576 buckets, 64-bit offsets, defragmentation unit 256.
// Files hold message texts, so they are made 0600. Only a file's head
// (header, bucket array, free-block pool) is memory-mapped, whatever extra
// mapped memory a caller asks for: a record written through the map onto a
// full disk would end the process with SIGBUS. Tokyo Cabinet does not report
// a record write that met a full disk, so the stores write through
// tc_put / tc_putcat / tc_reserve, which first take the blocks the record
// will need (and fail cleanly when there are none). A handle that met a
// failed write refuses every later transaction: tc_recover opens the file
// anew. A file that cannot be
// opened is moved aside to "<path>.broken" (then ".broken.1", ".broken.2"
// ...: an older broken file is never overwritten) so the next open starts a
// fresh one and nothing is ever deleted on a failure. A file locked by
// another process (a second daemon on the same spool directory) is not
// waited for and not moved aside: the open fails at once, logged.
//
// map_t wraps an in-memory TCMAP keyed by 32-bit integers (raw host bytes),
// filled from small text files of "key value..." lines; maps are written only
// while they are loaded and read without a lock afterwards.
#pragma once

#include <tcbdb.h>
#include <tchdb.h>
#include <tctdb.h>
#include <tcutil.h>

#include <cstdint>

#include "foundation/lock.h"
#include "foundation/vbuftype.h"

// Flags of tc_init2 / tc_init_b.
constexpr int TC_FLAG_MUST_EXIST = 0x1;   // open an existing file only; missing is no error
constexpr int TC_FLAG_KEEP_BROKEN = 0x2;  // do not move a file that fails to open aside

constexpr int64_t TC_BUCKETS = 1048576;
constexpr int32_t TC_DFUNIT = 256;

#define TC_MSG_OPEN "%s: open %s\n"
#define TC_MSG_NO_MUTEX "%s: could not set %s database for multi threading\n"
#define TC_MSG_NO_TUNE "%s: could not tune %s database\n"
#define TC_MSG_NO_CMP "%s: could not set compare function for database %s\n"
#define TC_MSG_OPEN_FAILED "%s: could not open %s database, path=%s, error code %d\n"
#define TC_MSG_OPEN_FAILED2 "%s: could not open %s database\n"
#define TC_MSG_LOCKED                                                                \
    "%s: `%s' is locked by another process: is another vornd running on this spool " \
    "directory?\n"
#define TC_MSG_MOVING "%s: moving `%s' to `%s'\n"
#define TC_MSG_REMOVING "%s: removing `%s'\n"
#define TC_MSG_NO_ROOM "%s: no room on the disk for the head of `%s': %s\n"
#define TC_MSG_REOPENED "%s: reopened `%s' after a failed write\n"
#define TC_MSG_REOPEN_FAILED "%s: could not reopen `%s' after a failed write\n"
#define TC_MSG_RECREATE "%s: one or more records were corrupt or had expired, recreating `%s'\n"

enum maptype_t : int {
    MAP_INT = 0,
    MAP_INT_INT = 1,
    MAP_STRING = 2,
    MAP_INT_STRING = 3,
};

struct map_t {
    maptype_t maptype;
    TCMAP *map;
};

typedef void (*tcmap_func_t)(void *object, void *arg);

extern "C" {

// "<spool>/<dbname>.hdb" / ".bdb" (the bare file name without a spool
// directory) into buf, emptied first; returns the length.
int tc_getdbpath(const char *dbname, vbuf_t *buf);
int tc_getdbpath_b(const char *dbname, vbuf_t *buf);

// Opens (creating unless TC_FLAG_MUST_EXIST) the store's hash file; 0 or -1,
// *dbp null first. A missing file with TC_FLAG_MUST_EXIST gives 0 and a null
// handle without a log line. xmsiz > 0 adds that much mapped memory.
int tc_init2(const char *dbname, TCHDB **dbp, int64_t xmsiz, int flags);
int tc_init(const char *dbname, TCHDB **dbp, int64_t xmsiz);
// The same for the B+tree file with a key comparison (null: bytewise); only
// TC_FLAG_MUST_EXIST applies, a failed open always moves the file aside.
int tc_init_b(const char *dbname, TCBDB **dbp, int64_t xmsiz, TCCMP cmpfunc, int flags);
// Opens the existing hash file for writing, untuned; 0 or -1.
int tc_open(const char *dbname, TCHDB **dbp);

// Takes room for bytes more at the end of the open file before a write, so
// that the write cannot meet a full disk: 0, or -1 (errno) when the disk
// has no room. A file system that cannot reserve counts as 0.
int tc_reserve(TCHDB *db, size_t bytes);
// The most a record of that key and value length takes in a hash file.
size_t tc_record_room(size_t ksiz, size_t vsiz);
// tchdbput / tchdbputcat behind a tc_reserve of the record's room: false
// when either failed (tc_errmsg says why).
bool tc_put(TCHDB *db, const void *key, int ksiz, const void *value, int vsiz);
bool tc_putcat(TCHDB *db, const void *key, int ksiz, const void *value, int vsiz);
// Why the last failed write of this thread on db failed.
const char *tc_errmsg(TCHDB *db);
// Closes the handle (if any) and opens the store's existing hash file
// again, never moving it aside: 0, or -1 (logged, *dbp null) when the file
// could not be opened. The caller holds the store's lock.
int tc_reopen(TCHDB **dbp, const char *dbname);
// A handle that met a failed write is reopened (tc_reopen): 0 when it
// needed nothing, 1 when reopened, -1 when the file could not be opened.
int tc_recover(TCHDB **dbp, const char *dbname);

void tc_close(TCHDB *db);
void tc_close_b(TCBDB *db);
void tc_close_table(TCTDB *db);
// Deletes the store's hash file.
void tc_remove(const char *dbname);
// Moves the file at path aside under the first free ".broken" name; 0 or -1.
int tc_move_aside(const char *path);
// Links the file at path under the first free ".broken" name and leaves it
// in place too (its name into aside when given), so a replacement can be
// renamed over it without a moment without the file; 0 or -1.
int tc_link_aside(const char *path, vbuf_t *aside);

// When the open handle holds no record (counted under *lockp): closes it,
// destroys the lock, clears both and deletes the file. 1 when removed, else 0.
int tc_close_and_remove_empty(TCHDB **dbp, mutex_t **lockp, const char *dbname);
int tc_close_and_remove_empty_b(TCBDB **dbp, mutex_t **lockp, const char *dbname);

// Closes the handle, moves the hash file aside and opens a new empty one;
// the result of that open.
int tc_recreate(const char *dbname, TCHDB **dbp);

// ---- integer maps ----
map_t *map_create(maptype_t maptype);
void map_free(map_t *map);
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value1, int value2);
void map_add_string(map_t *map, int key, const char *value);
void map_add_int_string(map_t *map, int key, int value, const char *strvalue);
int map_get(const map_t *map, int key, int defValue);
int map_get_values(const map_t *map, int key, int *res1, int *res2);
int map_get_string(const map_t *map, int key, vbuf_t *vb);
int map_get_int_string(const map_t *map, int key, int defValue, vbuf_t *mess);
// One line of a map file; 0, or -1 when it holds too few items.
int map_reader(void *cfg, vbuf_t *line);
// Reads a map file (relative names below VORNDIR); 0 or -1.
int map_read(map_t *map, const char *filename);

// Calls func(object, arg) for every value of a map of object pointers, in the
// map's order. tcmap_foreach walks a snapshot of the keys, so func may remove
// the entry it is given; tcmap_foreach_ro must not change the map.
void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg);
void tcmap_foreach_ro(TCMAP *map, tcmap_func_t func, void *arg);

}  // extern "C"
