// ldb: LevelDB wrapper of the local stores. See ldb.h.
#include "store/ldb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/qestore_group.h"
#include "store/syncmarks.h"

struct ldb_t {
    // Shared by reads and by a walk while it starts; held alone by writes
    // (one at a time, so none follows a failed one into the log before
    // `poisoned` is set) and by a reopen or close, which replace `db`. A
    // leaf: no other lock is taken under it, and a walk's callback runs
    // without it.
    std::shared_mutex lock;
    leveldb_t *db = nullptr;  // null after a failed reopen
    std::string name, path;
    leveldb_comparator_t *comparator = nullptr;
    // Set by a failed write or sync; cleared by a successful reopen (under
    // lock), which writes the logs' records into synced tables.
    std::atomic<bool> poisoned{false};
    // Walks running: their iterators pin `db`, so a reopen waits for a
    // later write. Raised under the shared lock.
    std::atomic<int> walkers{0};
    // The writes made (each counted under lock) and those on the disk: the
    // marks of ldb_write_mark. Its lock is taken without `lock`.
    syncmarks_t marks;
    bool joined = false;  // synced with the queue store's groups (joined_lock)
    // Descriptors of the write-ahead logs ldb_sync syncs, by file name
    // (marks.lock).
    std::vector<std::pair<std::string, int>> logs;
};

namespace {

constexpr mode_t LDB_DIR_MODE = 0700;

// The shared options and the count of open databases they serve.
std::mutex options_lock;  // guards the three below
leveldb_readoptions_t *read_options = nullptr;
leveldb_writeoptions_t *write_options = nullptr;
leveldb_writeoptions_t *sync_options = nullptr;  // a group commit's write
int open_count = 0;

// The handles synced before each synced group of the queue store. Taken
// before a handle's own lock, never under it.
std::mutex joined_lock;
std::vector<ldb_t *> joined;

std::string key_text(const char *key, size_t keylen) {
    return std::string(key, keylen);
}

// LevelDB's open with the options every store uses. Paranoid checks make a
// damaged log or manifest fail the open instead of dropping what follows.
leveldb_t *open_db(const std::string &path, leveldb_comparator_t *comparator, bool create_it,
                   char **err) {
    leveldb_options_t *options = leveldb_options_create();
    leveldb_options_set_create_if_missing(options, create_it ? 1 : 0);
    leveldb_options_set_paranoid_checks(options, 1);
    if (comparator) leveldb_options_set_comparator(options, comparator);
    leveldb_t *db = leveldb_open(options, path.c_str(), err);
    leveldb_options_destroy(options);
    return db;
}

// LevelDB's write-ahead logs are the directory's "<number>.log" files.
bool is_log_name(const char *name) {
    const char *p = name;
    while (*p >= '0' && *p <= '9') ++p;
    return p != name && strcmp(p, ".log") == 0;
}

void close_logs(ldb_t *h) {
    for (auto &log : h->logs) close(log.second);
    h->logs.clear();
}

// Syncs every write-ahead log of the database through descriptors of its
// own; the caller holds marks.lock. 0, or -1 with errno's text in *why. A log
// that vanishes before it is opened was compacted into a table that LevelDB
// synced before it deleted the log. A log new since the last sync has its
// directory entry synced too.
int sync_logs(ldb_t *h, std::string *why) {
    DIR *dir = opendir(h->path.c_str());
    if (!dir) {
        *why = strerror(errno);
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir))
        if (is_log_name(e->d_name)) names.emplace_back(e->d_name);
    bool fresh = false;
    std::vector<std::pair<std::string, int>> now;
    for (const std::string &name : names) {
        auto it = std::find_if(h->logs.begin(), h->logs.end(),
                               [&](const auto &log) { return log.first == name; });
        if (it != h->logs.end()) {
            now.push_back(*it);
            h->logs.erase(it);
            continue;
        }
        const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) {
            *why = strerror(errno);
            closedir(dir);
            return -1;
        }
        now.emplace_back(name, fd);
        fresh = true;
    }
    close_logs(h);  // what is left are logs LevelDB deleted
    h->logs = std::move(now);
    int r = 0;
    for (const auto &log : h->logs)
        if (fdatasync(log.second) != 0) {
            *why = strerror(errno);
            r = -1;
        }
    if (r == 0 && fresh && fsync(dirfd(dir)) != 0) {
        *why = strerror(errno);
        r = -1;
    }
    closedir(dir);
    return r;
}

bool is_corruption(const char *err) {
    return err && strncmp(err, "Corruption", 10) == 0;
}

// Closes and reopens a poisoned database; true when it is usable again.
// The caller holds no lock of the handle.
bool reopen(ldb_t *h) {
    std::unique_lock<std::shared_mutex> guard(h->lock);
    if (!h->poisoned.load()) return h->db != nullptr;
    // A walk's iterator still reads this database: a later write reopens.
    if (h->walkers.load() > 0) return false;
    if (h->db) leveldb_close(h->db);
    char *err = nullptr;
    h->db = open_db(h->path, h->comparator, false, &err);
    if (err) {
        xlog(XLOG_ERROR, LDB_MSG_REOPEN_FAILED, "ldb_update_record3", h->path.c_str(), err);
        leveldb_free(err);
        if (h->db) leveldb_close(h->db);
        h->db = nullptr;
        return false;
    }
    h->poisoned.store(false);
    // The open turned the logs into tables, synced: every write made so far
    // is on the disk.
    syncmarks_reopened(&h->marks, true);
    xlog(XLOG_WARNING, LDB_MSG_REOPENED, "ldb_update_record3", h->path.c_str());
    return true;
}

}  // namespace

extern "C" {

int ldb_build_path(vbuf_t *buf, const char *name) {
    std::string path;
    int rc = 0;
    if (spooldir && *spooldir) {
        path = std::string(spooldir) + "/leveldb";
        if (mkdir(path.c_str(), LDB_DIR_MODE) != 0 && errno != EEXIST) rc = -1;
        path += '/';
    }
    path += name ? name : "";
    if (buf) {
        vbuf_init(buf);
        vbuf_append2(buf, path.data(), static_cast<int>(path.size()));
    }
    return rc;
}

ldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator, bool create_it) {
    vbuf_t pathbuf;
    vbuf_init0(&pathbuf);
    ldb_build_path(&pathbuf, name);
    const std::string path(vbuf_notnull(&pathbuf), static_cast<size_t>(vbuf_length(&pathbuf)));
    vbuf_freeptr(&pathbuf);
    struct stat st;
    if (!create_it && stat(path.c_str(), &st) != 0) return nullptr;
    char *err = nullptr;
    leveldb_t *db = open_db(path, comparator, create_it, &err);
    xlog(XLOG_DEBUG, LDB_MSG_OPENED, __func__, name, static_cast<void *>(db), path.c_str());
    if (err) {
        if (is_corruption(err)) {
            xlog(XLOG_ERROR, LDB_MSG_DAMAGED, __func__, path.c_str(), err);
        } else {
            if (create_it) xlog(XLOG_ERROR, LDB_MSG_OPEN_ERROR, __func__, err, path.c_str());
            // LevelDB names its lock file: say what that means here.
            if (strstr(err, "/LOCK")) xlog(XLOG_ERROR, LDB_MSG_LOCKED, __func__, path.c_str(), err);
        }
        leveldb_free(err);
        if (db) leveldb_close(db);
        return nullptr;
    }
    // The database holds message texts: keep it to the daemon's user.
    chmod(path.c_str(), LDB_DIR_MODE);
    auto *h = new ldb_t;
    h->db = db;
    h->name = name ? name : "";
    h->path = path;
    h->comparator = comparator;
    std::lock_guard<std::mutex> guard(options_lock);
    if (open_count++ == 0) {
        read_options = leveldb_readoptions_create();
        leveldb_readoptions_set_verify_checksums(read_options, 1);
        write_options = leveldb_writeoptions_create();
        sync_options = leveldb_writeoptions_create();
        leveldb_writeoptions_set_sync(sync_options, 1);
    }
    return h;
}

ldb_t *ldb_open(const char *name) {
    return ldb_open2(name, nullptr, true);
}

void ldb_close(ldb_t *h) {
    if (!h) return;
    {
        std::lock_guard<std::mutex> guard(joined_lock);
        if (h->joined) joined.erase(std::find(joined.begin(), joined.end(), h));
    }
    {
        std::unique_lock<std::shared_mutex> guard(h->lock);
        if (h->db) leveldb_close(h->db);
        h->db = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(h->marks.lock);
        close_logs(h);
    }
    delete h;
    std::lock_guard<std::mutex> guard(options_lock);
    if (--open_count == 0) {
        leveldb_readoptions_destroy(read_options);
        leveldb_writeoptions_destroy(write_options);
        leveldb_writeoptions_destroy(sync_options);
        read_options = nullptr;
        write_options = nullptr;
        sync_options = nullptr;
    }
}

int ldb_read_vbuf2(ldb_t *h, const char *key, int keylen, vbuf_t *target) {
    if (!h || !key) return 0;
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    vbuf_init(target);
    std::shared_lock<std::shared_mutex> hold(h->lock);
    if (!h->db) {
        xlog(XLOG_ERROR, LDB_MSG_GET_ERROR, __func__, key_text(key, klen).c_str(),
             "database not open");
        return -1;
    }
    char *err = nullptr;
    size_t vlen = 0;
    char *value = leveldb_get(h->db, read_options, key, klen, &vlen, &err);
    if (err) {
        xlog(XLOG_ERROR, LDB_MSG_GET_ERROR, __func__, key_text(key, klen).c_str(), err);
        leveldb_free(err);
        leveldb_free(value);
        return -1;
    }
    if (value) {
        vbuf_append2(target, value, static_cast<int>(vlen));
        leveldb_free(value);
    }
    return 0;
}

int ldb_read_vbuf(ldb_t *h, const vbuf_t *key, vbuf_t *target) {
    if (!key) return 0;
    return ldb_read_vbuf2(h, vbuf_tostring(key), vbuf_length(key), target);
}

int ldb_update_record3(ldb_t *h, const char *key, int keylen, const char *entry_ptr,
                       int entry_len) {
    if (!h || !key) return 0;
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    const bool remove = entry_len <= 0 || !entry_ptr;
    const char *what = remove ? "delete" : "save";
    if (h->poisoned.load()) reopen(h);
    std::unique_lock<std::shared_mutex> guard(h->lock);
    if (h->poisoned.load() || !h->db) {
        char text[512];
        snprintf(text, sizeof text, LDB_MSG_POISONED, h->path.c_str());
        xlog(XLOG_ERROR, LDB_MSG_UPDATE_ERROR, __func__, what, text);
        return -1;
    }
    char *err = nullptr;
    if (remove)
        leveldb_delete(h->db, write_options, key, klen, &err);
    else
        leveldb_put(h->db, write_options, key, klen, entry_ptr, static_cast<size_t>(entry_len),
                    &err);
    if (err) {
        h->poisoned.store(true);
        xlog(XLOG_ERROR, LDB_MSG_UPDATE_ERROR, __func__, what, err);
        leveldb_free(err);
        return -1;
    }
    syncmarks_written(&h->marks);
    return 0;
}

int ldb_write_batch(ldb_t *h, const ldb_op_t *ops, size_t count, bool sync, char *errbuf,
                    size_t errsize) {
    if (errbuf && errsize) errbuf[0] = '\0';
    if (!h || count == 0) return 0;
    bool puts = false;
    for (size_t i = 0; i < count && !puts; ++i) puts = ops[i].value != nullptr;
    const char *what = puts ? "save" : "delete";
    if (h->poisoned.load()) reopen(h);
    std::unique_lock<std::shared_mutex> guard(h->lock);
    if (h->poisoned.load() || !h->db) {
        char text[512];
        snprintf(text, sizeof text, LDB_MSG_POISONED, h->path.c_str());
        xlog(XLOG_ERROR, LDB_MSG_UPDATE_ERROR, __func__, what, text);
        if (errbuf && errsize) snprintf(errbuf, errsize, "%s", text);
        return -1;
    }
    leveldb_writebatch_t *batch = leveldb_writebatch_create();
    for (size_t i = 0; i < count; ++i) {
        if (ops[i].value)
            leveldb_writebatch_put(batch, ops[i].key, ops[i].keylen, ops[i].value, ops[i].valuelen);
        else
            leveldb_writebatch_delete(batch, ops[i].key, ops[i].keylen);
    }
    char *err = nullptr;
    leveldb_write(h->db, sync ? sync_options : write_options, batch, &err);
    leveldb_writebatch_destroy(batch);
    if (err) {
        // Written but not synced counts as failed too: the log may hold a
        // torn record that the reopen cuts off.
        h->poisoned.store(true);
        xlog(XLOG_ERROR, LDB_MSG_UPDATE_ERROR, __func__, what, err);
        if (errbuf && errsize) snprintf(errbuf, errsize, "%s", err);
        leveldb_free(err);
        return -1;
    }
    // A synced write syncs everything written before it.
    if (sync) {
        h->marks.unsynced.store(false);
        syncmarks_raise(&h->marks, syncmarks_mark(&h->marks));
    } else {
        syncmarks_written(&h->marks);
    }
    return 0;
}

int ldb_sync(ldb_t *h) {
    if (!h) return 0;
    // Not LevelDB's own synced write: that holds the writer queue, and the
    // handle's lock, for the whole sync, so every writer of the store would
    // wait for the disk. Each write is in the kernel once leveldb_write
    // returns (LevelDB hands its log every record as it goes), so syncing
    // the log files puts it on the disk while writers go on. A write that
    // failed left a torn record at the end of a log, which the next open
    // cuts off: the records before it are synced all the same.
    const int r = syncmarks_sync(&h->marks, [h] {
        std::string why;
        if (sync_logs(h, &why) == 0) return true;
        xlog(XLOG_ERROR, LDB_MSG_SYNC_ERROR, "ldb_sync", h->path.c_str(), why.c_str());
        return false;
    });
    // Only a reopen puts the records of a failed sync on the disk; poisoned
    // after the failure is marked, so that the reopen clears it.
    if (r != 0) h->poisoned.store(true);
    return r;
}

void ldb_join_queue_sync(ldb_t *h) {
    if (!h) return;
    static const bool registered = (qe_group_add_companion(ldb_sync_joined), true);
    (void)registered;
    std::lock_guard<std::mutex> guard(joined_lock);
    if (h->joined) return;
    h->joined = true;
    joined.push_back(h);
}

int ldb_unsynced(ldb_t *h) {
    return h != nullptr && h->marks.unsynced.load(std::memory_order_relaxed) ? 1 : 0;
}

int ldb_sync_joined(void) {
    std::lock_guard<std::mutex> guard(joined_lock);
    int r = 0;
    for (ldb_t *h : joined)
        if (ldb_sync(h) != 0) r = -1;
    return r;
}

uint64_t ldb_write_mark(ldb_t *h) {
    return h ? syncmarks_mark(&h->marks) : 0;
}

int ldb_mark_synced(ldb_t *h, uint64_t mark) {
    return !h || syncmarks_reached(&h->marks, mark) ? 1 : 0;
}

int ldb_update_record2(ldb_t *h, const char *key, int keylen, const vbuf_t *entry_vbuf) {
    return ldb_update_record3(h, key, keylen, vbuf_tostring(entry_vbuf), vbuf_length(entry_vbuf));
}

int ldb_update_record(ldb_t *h, const vbuf_t *key, const vbuf_t *entry_vbuf) {
    if (!key) return 0;
    return ldb_update_record2(h, vbuf_tostring(key), vbuf_length(key), entry_vbuf);
}

int ldb_foreach(ldb_t *h, ldb_callback_t callback, void *arg) {
    if (!h) return 0;
    const time_t now = xgetsecs2(__func__);
    leveldb_iterator_t *it = nullptr;
    {
        std::shared_lock<std::shared_mutex> hold(h->lock);
        if (!h->db) {
            xlog(XLOG_ERROR, LDB_MSG_WALK_ERROR, __func__, h->path.c_str(), 0, "database not open");
            return -1;
        }
        ++h->walkers;
        it = leveldb_create_iterator(h->db, read_options);
    }
    // The iterator reads a snapshot and is this thread's own: the callback
    // runs without the handle's lock and may read and write the database.
    int count = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
        ++count;
        if (!callback) continue;
        size_t klen = 0, vlen = 0;
        const char *k = leveldb_iter_key(it, &klen);
        const char *v = leveldb_iter_value(it, &vlen);
        if (!callback(k, klen, v, vlen, now, arg)) break;
    }
    // An iterator that meets a damaged block ends as if the store ended
    // there: only its error tells the rest is missing.
    char *err = nullptr;
    leveldb_iter_get_error(it, &err);
    leveldb_iter_destroy(it);
    --h->walkers;
    if (err) {
        xlog(XLOG_ERROR, LDB_MSG_WALK_ERROR, __func__, h->path.c_str(), count, err);
        leveldb_free(err);
        return -1;
    }
    return count;
}

}  // extern "C"
