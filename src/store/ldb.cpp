// ldb: LevelDB wrapper of the local stores. See ldb.h.
#include "store/ldb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

namespace {

constexpr mode_t LDB_DIR_MODE = 0700;

// The shared options and the count of open databases they serve.
std::mutex options_lock;  // guards the three below
leveldb_readoptions_t *read_options = nullptr;
leveldb_writeoptions_t *write_options = nullptr;
int open_count = 0;

std::string key_text(const char *key, size_t keylen) {
    return std::string(key, keylen);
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

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator, bool create_it) {
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    struct stat st;
    if (!create_it && stat(vbuf_tostring(&path), &st) != 0) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    leveldb_options_t *options = leveldb_options_create();
    leveldb_options_set_create_if_missing(options, create_it ? 1 : 0);
    if (comparator) leveldb_options_set_comparator(options, comparator);
    char *err = nullptr;
    leveldb_t *db = leveldb_open(options, vbuf_tostring(&path), &err);
    leveldb_options_destroy(options);
    xlog(XLOG_DEBUG, LDB_MSG_OPENED, __func__, name, static_cast<void *>(db), vbuf_tostring(&path));
    if (err) {
        if (create_it) xlog(XLOG_ERROR, LDB_MSG_OPEN_ERROR, __func__, err, vbuf_tostring(&path));
        leveldb_free(err);
        if (db) leveldb_close(db);
        vbuf_freeptr(&path);
        return nullptr;
    }
    // The database holds message texts: keep it to the daemon's user.
    chmod(vbuf_tostring(&path), LDB_DIR_MODE);
    vbuf_freeptr(&path);
    std::lock_guard<std::mutex> guard(options_lock);
    if (open_count++ == 0) {
        read_options = leveldb_readoptions_create();
        write_options = leveldb_writeoptions_create();
    }
    return db;
}

leveldb_t *ldb_open(const char *name) {
    return ldb_open2(name, nullptr, true);
}

void ldb_close(leveldb_t *db) {
    if (!db) return;
    leveldb_close(db);
    std::lock_guard<std::mutex> guard(options_lock);
    if (--open_count == 0) {
        leveldb_readoptions_destroy(read_options);
        leveldb_writeoptions_destroy(write_options);
        read_options = nullptr;
        write_options = nullptr;
    }
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target) {
    if (!db || !key) return 0;
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    vbuf_init(target);
    char *err = nullptr;
    size_t vlen = 0;
    char *value = leveldb_get(db, read_options, key, klen, &vlen, &err);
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

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target) {
    if (!key) return 0;
    return ldb_read_vbuf2(db, vbuf_tostring(key), vbuf_length(key), target);
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const char *entry_ptr,
                       int entry_len) {
    if (!db || !key) return 0;
    const size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    char *err = nullptr;
    const bool remove = entry_len <= 0 || !entry_ptr;
    if (remove)
        leveldb_delete(db, write_options, key, klen, &err);
    else
        leveldb_put(db, write_options, key, klen, entry_ptr, static_cast<size_t>(entry_len), &err);
    if (err) {
        xlog(XLOG_ERROR, LDB_MSG_UPDATE_ERROR, __func__, remove ? "delete" : "save", err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *entry_vbuf) {
    return ldb_update_record3(db, key, keylen, vbuf_tostring(entry_vbuf), vbuf_length(entry_vbuf));
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *entry_vbuf) {
    if (!key) return 0;
    return ldb_update_record2(db, vbuf_tostring(key), vbuf_length(key), entry_vbuf);
}

int ldb_foreach(leveldb_t *db, ldb_callback_t callback, void *arg) {
    if (!db) return 0;
    const time_t now = xgetsecs2(__func__);
    leveldb_iterator_t *it = leveldb_create_iterator(db, read_options);
    int count = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
        ++count;
        if (!callback) continue;
        size_t klen = 0, vlen = 0;
        const char *k = leveldb_iter_key(it, &klen);
        const char *v = leveldb_iter_value(it, &vlen);
        if (!callback(k, klen, v, vlen, now, arg)) break;
    }
    leveldb_iter_destroy(it);
    return count;
}

}  // extern "C"
