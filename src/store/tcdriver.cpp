// tcdriver: Tokyo Cabinet store files and integer maps. See tcdriver.h.
#include "store/tcdriver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/confreader.h"
#include "config/settings.h"
#include "foundation/log.h"

namespace {

constexpr size_t TC_PATH_MAX = 4095;
constexpr mode_t TC_FILE_MODE = 0600;

std::string store_path(const char *dbname, const char *suffix) {
    std::string path;
    if (spooldir && *spooldir) {
        path = spooldir;
        path += '/';
    }
    path += dbname ? dbname : "";
    path += suffix;
    return path;
}

int put_path(const std::string &path, vbuf_t *buf) {
    if (!buf) return 0;
    vbuf_init(buf);
    return vbuf_append2(buf, path.data(), static_cast<int>(path.size()));
}

// Tokyo Cabinet creates its files 0644; they hold message texts.
void restrict_mode(const std::string &path) {
    chmod(path.c_str(), TC_FILE_MODE);
}

// Tokyo Cabinet writes records that lie in its mapped region with memcpy;
// where the file has no block behind a page (the sparse tail it extends
// with ftruncate) a full disk turns that write into SIGBUS. Only the
// header, bucket array and free-block pool are mapped: they are written
// out when the file is made, and tc_fill_mapped fills any hole left in
// them. Records go through pwrite, whose failure is an error code.
void tune_hash(TCHDB *db, const char *dbname, int64_t xmsiz) {
    if (!tchdbtune(db, TC_BUCKETS, -1, -1, HDBTLARGE))
        xlog(XLOG_ERROR, TC_MSG_NO_TUNE, "tc_init2", dbname);
    (void)xmsiz;
    tchdbsetxmsiz(db, 0);
    tchdbsetdfunit(db, TC_DFUNIT);
}

// Gives every page of the mapped head of an open file a block (a copy made
// sparse would have holes there): true, or false with errno when the disk
// has no room for them. A file system without fallocate is taken as is.
bool fill_mapped(TCHDB *db) {
    struct stat st;
    if (fstat(db->fd, &st) != 0) return true;
    const off_t mapped = static_cast<off_t>(tchdbxmsiz(db));
    const off_t len = mapped < st.st_size ? mapped : st.st_size;
    if (len <= 0) return true;
    if (fallocate(db->fd, 0, 0, len) == 0) return true;
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

// Bytes a record of that key and value takes at most in a hash file: its
// header (magic, hash, two links, padding size, two lengths), the padding
// to the alignment, and room for the padding Tokyo Cabinet adds to a record
// it moves.
size_t record_room(size_t ksiz, size_t vsiz) {
    return 2 * (ksiz + vsiz) + 64;
}

// Why the last tc_put / tc_putcat / tc_reserve of this thread failed, when
// it failed before Tokyo Cabinet was called.
thread_local int reserve_errno = 0;
thread_local char reserve_text[128];

}  // namespace

extern "C" {

int tc_getdbpath(const char *dbname, vbuf_t *buf) {
    return put_path(store_path(dbname, ".hdb"), buf);
}

int tc_getdbpath_b(const char *dbname, vbuf_t *buf) {
    return put_path(store_path(dbname, ".bdb"), buf);
}

int tc_link_aside(const char *path, vbuf_t *aside) {
    if (!path) return -1;
    // link() refuses an existing name, so an older broken file is never
    // replaced, even by a second process doing the same.
    for (int n = 0; n < 10000; ++n) {
        char suffix[24];
        snprintf(suffix, sizeof suffix, n > 0 ? ".broken.%d" : ".broken", n);
        const std::string target = std::string(path) + suffix;
        if (link(path, target.c_str()) == 0) {
            xlog(XLOG_WARNING, TC_MSG_MOVING, __func__, path, target.c_str());
            put_path(target, aside);
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int tc_move_aside(const char *path) {
    if (!path) return -1;
    if (tc_link_aside(path, nullptr) == 0) {
        unlink(path);
        return 0;
    }
    if (errno == EEXIST) return -1;
    // Hard links may be refused (some file systems): rename to a name
    // checked free just before.
    for (int n = 0; n < 10000; ++n) {
        char suffix[24];
        snprintf(suffix, sizeof suffix, n > 0 ? ".broken.%d" : ".broken", n);
        const std::string target = std::string(path) + suffix;
        if (access(target.c_str(), F_OK) == 0) continue;
        if (rename(path, target.c_str()) == 0) {
            xlog(XLOG_WARNING, TC_MSG_MOVING, __func__, path, target.c_str());
            return 0;
        }
        return -1;
    }
    return -1;
}

int tc_init2(const char *dbname, TCHDB **dbp, int64_t xmsiz, int flags) {
    if (!dbp) return -1;
    *dbp = nullptr;
    const std::string path = store_path(dbname, ".hdb");
    xlog(XLOG_DEBUG, TC_MSG_OPEN, __func__, path.c_str());
    TCHDB *db = tchdbnew();
    if (!tchdbsetmutex(db)) {
        xlog(XLOG_ERROR, TC_MSG_NO_MUTEX, __func__, dbname);
        tchdbdel(db);
        return -1;
    }
    tune_hash(db, dbname, xmsiz);
    // Without HDBOLCKNB a second daemon on the same spool directory would
    // wait for ever on the running one's lock, deaf to SIGTERM.
    const int omode = HDBOWRITER | HDBOLCKNB | ((flags & TC_FLAG_MUST_EXIST) ? 0 : HDBOCREAT);
    if (!tchdbopen(db, path.c_str(), omode)) {
        const int ecode = tchdbecode(db);
        tchdbdel(db);
        if (ecode == TCENOFILE && (flags & TC_FLAG_MUST_EXIST)) return 0;
        if (ecode == TCELOCK) {
            // In use, not broken: never moved aside.
            xlog(XLOG_ERROR, TC_MSG_LOCKED, __func__, path.c_str());
            return -1;
        }
        xlog(XLOG_ERROR, TC_MSG_OPEN_FAILED, __func__, dbname, path.c_str(), ecode);
        if (!(flags & TC_FLAG_KEEP_BROKEN) && ecode != TCENOFILE) tc_move_aside(path.c_str());
        return -1;
    }
    restrict_mode(path);
    if (!fill_mapped(db)) {
        xlog(XLOG_ERROR, TC_MSG_NO_ROOM, __func__, path.c_str(), strerror(errno));
        tchdbclose(db);
        tchdbdel(db);
        return -1;
    }
    *dbp = db;
    return 0;
}

int tc_init(const char *dbname, TCHDB **dbp, int64_t xmsiz) {
    return tc_init2(dbname, dbp, xmsiz, 0);
}

int tc_init_b(const char *dbname, TCBDB **dbp, int64_t xmsiz, TCCMP cmpfunc, int flags) {
    if (!dbp) return -1;
    *dbp = nullptr;
    const std::string path = store_path(dbname, ".bdb");
    xlog(XLOG_DEBUG, TC_MSG_OPEN, __func__, path.c_str());
    TCBDB *db = tcbdbnew();
    if (!tcbdbsetmutex(db)) {
        xlog(XLOG_ERROR, TC_MSG_NO_MUTEX, __func__, dbname);
        tcbdbdel(db);
        return -1;
    }
    if (cmpfunc && !tcbdbsetcmpfunc(db, cmpfunc, nullptr)) {
        xlog(XLOG_ERROR, TC_MSG_NO_CMP, __func__, dbname);
        tcbdbdel(db);
        return -1;
    }
    if (!tcbdbtune(db, 0, 0, TC_BUCKETS, -1, -1, BDBTLARGE))
        xlog(XLOG_ERROR, TC_MSG_NO_TUNE, __func__, dbname);
    // As for a hash file: nothing but the file's head is mapped.
    (void)xmsiz;
    tcbdbsetxmsiz(db, 0);
    tcbdbsetdfunit(db, TC_DFUNIT);
    const int omode = BDBOWRITER | BDBOLCKNB | ((flags & TC_FLAG_MUST_EXIST) ? 0 : BDBOCREAT);
    if (!tcbdbopen(db, path.c_str(), omode)) {
        const int ecode = tcbdbecode(db);
        tcbdbdel(db);
        if (ecode == TCENOFILE && (flags & TC_FLAG_MUST_EXIST)) return 0;
        if (ecode == TCELOCK) {
            xlog(XLOG_ERROR, TC_MSG_LOCKED, __func__, path.c_str());
            return -1;
        }
        xlog(XLOG_ERROR, TC_MSG_OPEN_FAILED, __func__, dbname, path.c_str(), ecode);
        if (ecode != TCENOFILE) tc_move_aside(path.c_str());
        return -1;
    }
    restrict_mode(path);
    if (!fill_mapped(db->hdb)) {
        xlog(XLOG_ERROR, TC_MSG_NO_ROOM, __func__, path.c_str(), strerror(errno));
        tcbdbclose(db);
        tcbdbdel(db);
        return -1;
    }
    *dbp = db;
    return 0;
}

int tc_open(const char *dbname, TCHDB **dbp) {
    if (!dbp) return -1;
    *dbp = nullptr;
    const std::string path = store_path(dbname, ".hdb");
    TCHDB *db = tchdbnew();
    tchdbsetxmsiz(db, 0);
    if (path.size() > TC_PATH_MAX || !tchdbopen(db, path.c_str(), HDBOWRITER | HDBOLCKNB)) {
        xlog(XLOG_ERROR, TC_MSG_OPEN_FAILED2, __func__, dbname);
        tchdbdel(db);
        return -1;
    }
    if (!fill_mapped(db)) {
        xlog(XLOG_ERROR, TC_MSG_NO_ROOM, __func__, path.c_str(), strerror(errno));
        tc_close(db);
        return -1;
    }
    *dbp = db;
    return 0;
}

int tc_reserve(TCHDB *db, size_t bytes) {
    reserve_errno = 0;
    if (!db || db->fd < 0) return 0;
    const uint64_t end = tchdbfsiz(db);
    // A file size limit fails the write as a full disk does, and the blocks
    // reserved beyond the end do not count against it.
    struct rlimit limit;
    int rc = 0;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        end + bytes > limit.rlim_cur) {
        errno = EFBIG;
        rc = -1;
    } else if (fallocate(db->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                         static_cast<off_t>(bytes)) != 0) {
        // Blocks beyond the end, the size unchanged: the file grows into them.
        rc = errno == EOPNOTSUPP || errno == ENOSYS ? 0 : -1;
    }
    if (rc == 0) return 0;
    reserve_errno = errno;
    snprintf(reserve_text, sizeof reserve_text, "no room for the record: %s", strerror(errno));
    return -1;
}

bool tc_put(TCHDB *db, const void *key, int ksiz, const void *value, int vsiz) {
    if (!db ||
        tc_reserve(db, record_room(static_cast<size_t>(ksiz), static_cast<size_t>(vsiz))) != 0)
        return false;
    return tchdbput(db, key, ksiz, value, vsiz);
}

bool tc_putcat(TCHDB *db, const void *key, int ksiz, const void *value, int vsiz) {
    if (!db) return false;
    // The record grows and moves to the end whole.
    const int have = tchdbvsiz(db, key, ksiz);
    const size_t room =
        record_room(static_cast<size_t>(ksiz), static_cast<size_t>(vsiz + (have > 0 ? have : 0)));
    if (tc_reserve(db, room) != 0) return false;
    return tchdbputcat(db, key, ksiz, value, vsiz);
}

size_t tc_record_room(size_t ksiz, size_t vsiz) {
    return record_room(ksiz, vsiz);
}

const char *tc_errmsg(TCHDB *db) {
    if (reserve_errno != 0) return reserve_text;
    return db ? tchdberrmsg(tchdbecode(db)) : "no file open";
}

int tc_reopen(TCHDB **dbp, const char *dbname) {
    if (!dbp) return -1;
    tc_close(*dbp);
    *dbp = nullptr;
    if (tc_init2(dbname, dbp, 0, TC_FLAG_MUST_EXIST | TC_FLAG_KEEP_BROKEN) != 0 || !*dbp) {
        xlog(XLOG_ERROR, TC_MSG_REOPEN_FAILED, __func__, dbname);
        *dbp = nullptr;
        return -1;
    }
    xlog(XLOG_WARNING, TC_MSG_REOPENED, __func__, dbname);
    return 0;
}

int tc_recover(TCHDB **dbp, const char *dbname) {
    if (!dbp || !*dbp || !(*dbp)->fatal) return 0;
    // Tokyo Cabinet refuses every later transaction of a handle that met a
    // failed write: a new handle on the file starts clean, with what the
    // rolled-back writes left there.
    return tc_reopen(dbp, dbname) == 0 ? 1 : -1;
}

void tc_close(TCHDB *db) {
    if (!db) return;
    tchdbclose(db);
    tchdbdel(db);
}

void tc_close_b(TCBDB *db) {
    if (!db) return;
    tcbdbclose(db);
    tcbdbdel(db);
}

void tc_close_table(TCTDB *db) {
    if (!db) return;
    tctdbclose(db);
    tctdbdel(db);
}

void tc_remove(const char *dbname) {
    const std::string path = store_path(dbname, ".hdb");
    xlog(XLOG_DEBUG, TC_MSG_REMOVING, __func__, path.c_str());
    unlink(path.c_str());
}

int tc_close_and_remove_empty(TCHDB **dbp, mutex_t **lockp, const char *dbname) {
    if (!dbp || !*dbp) return 0;
    mutex_t *lock = lockp ? *lockp : nullptr;
    mutex_lock(lock);
    const uint64_t count = tchdbrnum(*dbp);
    mutex_unlock(lock);
    if (count > 0) return 0;
    tc_close(*dbp);
    *dbp = nullptr;
    if (lockp) {
        mutex_destroy(*lockp);
        *lockp = nullptr;
    }
    tc_remove(dbname);
    return 1;
}

int tc_close_and_remove_empty_b(TCBDB **dbp, mutex_t **lockp, const char *dbname) {
    if (!dbp || !*dbp) return 0;
    mutex_t *lock = lockp ? *lockp : nullptr;
    mutex_lock(lock);
    const uint64_t count = tcbdbrnum(*dbp);
    mutex_unlock(lock);
    if (count > 0) return 0;
    tc_close_b(*dbp);
    *dbp = nullptr;
    if (lockp) {
        mutex_destroy(*lockp);
        *lockp = nullptr;
    }
    const std::string path = store_path(dbname, ".bdb");
    xlog(XLOG_DEBUG, TC_MSG_REMOVING, __func__, path.c_str());
    unlink(path.c_str());
    return 1;
}

int tc_recreate(const char *dbname, TCHDB **dbp) {
    const std::string path = store_path(dbname, ".hdb");
    xlog(XLOG_INFO, TC_MSG_RECREATE, __func__, path.c_str());
    if (dbp) {
        tc_close(*dbp);
        *dbp = nullptr;
    }
    // The old file may still hold records a later look can save.
    tc_move_aside(path.c_str());
    return tc_init(dbname, dbp, 0);
}

// ---- integer maps ----------------------------------------------------------------

map_t *map_create(maptype_t maptype) {
    auto *map = static_cast<map_t *>(zuv_calloc(1, sizeof(map_t)));
    map->maptype = maptype;
    map->map = tcmapnew();
    return map;
}

void map_free(map_t *map) {
    if (!map) return;
    tcmapdel(map->map);
    zuv_free(map);
}

void map_add(map_t *map, int key, int value) {
    if (!map) return;
    tcmapput(map->map, &key, sizeof key, &value, sizeof value);
}

void map_add2(map_t *map, int key, int value1, int value2) {
    if (!map) return;
    int v[2] = {value1, value2};
    tcmapput(map->map, &key, sizeof key, v, sizeof v);
}

void map_add_string(map_t *map, int key, const char *value) {
    if (!map) return;
    const char *s = value ? value : "";
    tcmapput(map->map, &key, sizeof key, s, static_cast<int>(strlen(s)));
}

void map_add_int_string(map_t *map, int key, int value, const char *strvalue) {
    if (!map) return;
    const size_t slen = strvalue ? strlen(strvalue) : 0;
    std::vector<char> v(sizeof value + slen);
    memcpy(v.data(), &value, sizeof value);
    if (slen) memcpy(v.data() + sizeof value, strvalue, slen);
    tcmapput(map->map, &key, sizeof key, v.data(), static_cast<int>(v.size()));
}

int map_get(const map_t *map, int key, int defValue) {
    if (!map) return defValue;
    int size = 0;
    const void *v = tcmapget(map->map, &key, sizeof key, &size);
    if (!v || size < static_cast<int>(sizeof(int))) return defValue;
    int value;
    memcpy(&value, v, sizeof value);
    return value;
}

int map_get_values(const map_t *map, int key, int *res1, int *res2) {
    if (!map) return 0;
    int size = 0;
    const void *v = tcmapget(map->map, &key, sizeof key, &size);
    if (!v || size < static_cast<int>(2 * sizeof(int))) return 0;
    int values[2];
    memcpy(values, v, sizeof values);
    if (res1) *res1 = values[0];
    if (res2) *res2 = values[1];
    return 1;
}

int map_get_string(const map_t *map, int key, vbuf_t *vb) {
    if (!map) return 0;
    int size = 0;
    const void *v = tcmapget(map->map, &key, sizeof key, &size);
    if (!v) return 0;
    vbuf_append2(vb, v, size);
    return 1;
}

int map_get_int_string(const map_t *map, int key, int defValue, vbuf_t *mess) {
    if (!map) return defValue;
    int size = 0;
    const auto *v = static_cast<const char *>(tcmapget(map->map, &key, sizeof key, &size));
    if (!v || size < static_cast<int>(sizeof(int))) return defValue;
    int value;
    memcpy(&value, v, sizeof value);
    vbuf_init(mess);
    if (size > static_cast<int>(sizeof(int)))
        vbuf_append2(mess, v + sizeof(int), size - static_cast<int>(sizeof(int)));
    return value;
}

int map_reader(void *cfg, vbuf_t *line) {
    auto *map = static_cast<map_t *>(cfg);
    if (!map || !line) return -1;
    const char *text = vbuf_tostring(line);
    // The rest-of-line fields can be as long as the line itself.
    std::vector<char> rest(static_cast<size_t>(vbuf_length(line)) + 1, '\0');
    int key = 0, value = 0, value2 = 0;
    int n = 0;
    switch (map->maptype) {
        case MAP_INT:
            n = sscanf(text, "%d %d", &key, &value);
            if (n < 2) return -1;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d\n", __func__, n, key, value);
            map_add(map, key, value);
            return 0;
        case MAP_INT_INT:
            n = sscanf(text, "%d %d %d", &key, &value, &value2);
            if (n < 2) return -1;
            if (n < 3) value2 = 0;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d value2=%d\n", __func__, n, key, value,
                 value2);
            map_add2(map, key, value, value2);
            return 0;
        case MAP_STRING:
            n = sscanf(text, "%d %[^\n]", &key, rest.data());
            if (n < 2) return -1;
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=`%s'\n", __func__, n, key, rest.data());
            map_add_string(map, key, rest.data());
            return 0;
        case MAP_INT_STRING:
            n = sscanf(text, "%d %d %[^\n]", &key, &value, rest.data());
            if (n < 2) return -1;
            if (n < 3) rest[0] = '\0';
            xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d string=`%s'\n", __func__, n, key, value,
                 rest.data());
            map_add_int_string(map, key, value, rest.data());
            return 0;
    }
    return -1;
}

int map_read(map_t *map, const char *filename) {
    if (!map || !filename) return -1;
    return config_read(filename, map, map_reader) == 0 ? 0 : -1;
}

void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg) {
    if (!map || !func) return;
    TCLIST *keys = tcmapkeys(map);
    for (int i = 0; i < tclistnum(keys); ++i) {
        int ksiz = 0;
        const void *k = tclistval(keys, i, &ksiz);
        int vsiz = 0;
        const void *v = tcmapget(map, k, ksiz, &vsiz);
        if (!v || vsiz != static_cast<int>(sizeof(void *))) continue;
        void *object;
        memcpy(&object, v, sizeof object);
        func(object, arg);
    }
    tclistdel(keys);
}

void tcmap_foreach_ro(TCMAP *map, tcmap_func_t func, void *arg) {
    if (!map || !func) return;
    tcmapiterinit(map);
    int ksiz = 0;
    while (const void *k = tcmapiternext(map, &ksiz)) {
        int vsiz = 0;
        const void *v = tcmapiterval(k, &vsiz);
        if (!v || vsiz != static_cast<int>(sizeof(void *))) continue;
        void *object;
        memcpy(&object, v, sizeof object);
        func(object, arg);
    }
}

}  // extern "C"
