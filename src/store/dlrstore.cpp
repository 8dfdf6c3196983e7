// dlrstore: the delivery-report store back ends. See dlrstore.h.
#include "store/dlrstore.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "message/dlrtype.h"
#include "store/ldb.h"
#include "store/qestore_group.h"
#include "store/seqno.h"
#include "store/storage.h"
#include "store/syncmarks.h"
#include "store/tcdriver.h"

namespace {

// A loaded record is taken only when the service is there to hold it.
bool allow_load(const dlr_t *d, time_t now) {
    return dlrstore_hooks.allow_load != nullptr && dlrstore_hooks.cache_from_load != nullptr &&
           dlrstore_hooks.allow_load(d, now) != 0;
}

constexpr const char *DBNAME = "dlr";
constexpr const char *REBUILD_NAME = "dlr-rebuild";

struct Backend {
    int (*init)(void) = nullptr;
    void (*shutdown)(void) = nullptr;
    int (*save)(dlr_t *) = nullptr;
    dlr_t *(*extractbyid)(const char *) = nullptr;
    void (*remove)(dlr_t *) = nullptr;
    int (*loadall)(int) = nullptr;
    // Neither back end has these; the entry points below call them when
    // one does.
    void (*cleanup)(void) = nullptr;
    void (*expire)(void) = nullptr;
    void (*del)(dlr_query_t *) = nullptr;
    void (*delete_for_user)(connectorchild_t *, pbuf_t *) = nullptr;
    void (*clear)(void) = nullptr;
};

Backend backend;
bool internally = false;

// dblock guards tc; taken inside busy_lock, never around it.
TCHDB *tc = nullptr;
mutex_t *dblock = nullptr;
ldb_t *ldb = nullptr;

std::atomic<int> fail_writes{0}, fail_syncs{0};

// Writes to dlr.hdb (the Tokyo Cabinet back end) and how many of them are
// on the disk: the write marks of that back end. Its lock keeps the close at
// shutdown and the reopen after a failed sync off a sync running on the
// queue store's thread; taken inside dblock, never around it. Never written
// for the old file of a LevelDB store.
syncmarks_t tc_marks;

// One sync of dlr.hdb; the caller holds tc_marks.lock.
bool tc_sync_file() {
    if (tc == nullptr) return true;
    int pending = fail_syncs.load();
    const bool injected = pending > 0 && fail_syncs.compare_exchange_strong(pending, pending - 1);
    if (!injected && tchdbsync(tc)) return true;
    xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_TC_SYNC_FAILED, "dlr_tc_sync",
         injected ? tchdberrmsg(TCESYNC) : tc_errmsg(tc));
    return false;
}

// A companion of the queue store's synced groups (qestore_group.h).
int tc_sync_companion() {
    return syncmarks_sync(&tc_marks, tc_sync_file);
}

// The records written (or deleted) since their store's last sync, with the
// write mark that covers each write: a queue entry's stored copy is removed
// only once its record's writes are on the disk. Pruned of synced ones as
// it grows.
std::mutex marks_lock;  // a leaf
std::unordered_map<std::string, uint64_t> marks;
size_t marks_prune_at = 1024;
std::atomic<bool> any_marks{false};

uint64_t write_mark() {
    return ldb != nullptr ? ldb_write_mark(ldb) : syncmarks_mark(&tc_marks);
}

bool mark_synced(uint64_t mark) {
    return ldb != nullptr ? ldb_mark_synced(ldb, mark) != 0 : syncmarks_reached(&tc_marks, mark);
}

// After a write of the record with that id.
void note_written(const char *id) {
    const uint64_t mark = write_mark();
    std::lock_guard<std::mutex> guard(marks_lock);
    marks[id] = mark;
    any_marks.store(true);
    if (marks.size() < marks_prune_at) return;
    for (auto it = marks.begin(); it != marks.end();)
        it = mark_synced(it->second) ? marks.erase(it) : std::next(it);
    marks_prune_at = std::max<size_t>(1024, marks.size() * 2);
}

// The ids whose last write is not known to be on the disk.
std::vector<std::string> unsynced_ids() {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> guard(marks_lock);
    for (const auto &m : marks)
        if (!mark_synced(m.second)) ids.push_back(m.first);
    return ids;
}

// Writes the records of those ids anew, each taken out and put back, so that
// the pages of the record and of its links in the file are written again;
// all in one transaction, so that a kill in between never leaves one out.
// An id no longer in the file was removed: a removal written again would
// touch none of the pages its first write did, and one lost brings back a
// stale record only. Such ids leave *ids, which keeps those written. 0, or
// -1 (logged) when a write failed, with the file as it was. Caller holds
// dblock and tc_marks.lock.
int tc_rewrite(std::vector<std::string> *ids) {
    if (ids->empty()) return 0;
    const bool began = tchdbtranbegin(tc);
    bool ok = began;
    std::vector<std::string> written;
    for (size_t i = 0; ok && i < ids->size(); i++) {
        const std::string &id = (*ids)[i];
        const int klen = static_cast<int>(id.size());
        int vlen = 0;
        void *value = tchdbget(tc, id.data(), klen, &vlen);
        if (value != nullptr) {
            ok = tchdbout(tc, id.data(), klen) && tc_put(tc, id.data(), klen, value, vlen);
            written.push_back(id);
        } else {
            ok = tchdbecode(tc) == TCENOREC;
        }
        free(value);
    }
    if (ok && tchdbtrancommit(tc)) {
        ids->swap(written);
        return 0;
    }
    xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_TC_REWRITE_FAILED, "dlr_tc_save", tc_errmsg(tc));
    if (began) tchdbtranabort(tc);
    return -1;
}

// After a failed sync dlr.hdb is opened anew, as a LevelDB handle is. The
// pages that sync did not write may no longer count as dirty, so that a
// later sync of the file succeeds without them: the records written since
// the last sync that succeeded are written again (tc_rewrite), and count
// as on the disk only once a later sync succeeded. True when the store can
// be written; false (logged) leaves it failed for the next write to try
// again. Caller holds dblock.
bool tc_usable() {
    if (!tc_marks.failed.load()) return tc != nullptr;
    // No sync may run on the handle that is replaced.
    std::lock_guard<std::mutex> guard(tc_marks.lock);
    if (!tc_marks.failed.load()) return tc != nullptr;
    if (tc_reopen(&tc, DBNAME) != 0) return false;
    std::vector<std::string> ids = unsynced_ids();
    if (tc_rewrite(&ids) != 0) return false;
    for (const std::string &id : ids) {
        syncmarks_written(&tc_marks);
        note_written(id.c_str());
    }
    xlog(XLOG_DLR | XLOG_WARNING, DLR_MSG_TC_REWRITTEN, "dlr_tc_save", ids.size());
    syncmarks_reopened(&tc_marks, false);
    return true;
}

struct Packed {
    vbuf_t vb;
    explicit Packed(const dlr_t *d) {
        vbuf_init0(&vb);
        storage_pack_dlr(&vb, d);
    }
    ~Packed() { vbuf_freeptr(&vb); }
    Packed(const Packed &) = delete;
    Packed &operator=(const Packed &) = delete;
};

int idlen(const dlr_t *d) {
    return static_cast<int>(strlen(d->id));
}

// A record from a stored key and value; null when the value does not decode.
dlr_t *decode(const char *key, int keylen, const char *value, int valuelen) {
    dlr_t *d = dlr_create();
    d->id = static_cast<char *>(malloc(static_cast<size_t>(keylen) + 1));
    memcpy(d->id, key, static_cast<size_t>(keylen));
    d->id[keylen] = '\0';
    if (storage_unpack_dlr(d, value, valuelen) != 0 ||
        strlen(d->id) != static_cast<size_t>(keylen)) {
        dlr_free(d);
        return nullptr;
    }
    return d;
}

void progress(int loaded, int skipped) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, DLR_MSG_LOADING_SUFFIX, loaded, skipped);
    periodic_log(DLR_MSG_LOADING, suffix);
}

void leveldb_tc_remove(dlr_t *d) {
    if ((d->flags & DLRF_IN_TC) == 0) return;
    dlr_tc_remove(d);
    dlr_tc_remove_if_empty();
}

bool leveldb_loadone(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
                     void *arg) {
    auto *counts = static_cast<int *>(arg);  // loaded, skipped, readonly
    qe_seqno_note_id(key, keylen);
    dlr_t *d = decode(key, static_cast<int>(keylen), value, static_cast<int>(valuelen));
    if (d != nullptr && allow_load(d, now)) {
        counts[0]++;
        d->flags |= DLRF_IN_LEVELDB;
        dlrstore_hooks.cache_from_load(d);
    } else {
        counts[1]++;
        dlr_free(d);
        // A value that does not decode completely is dropped like an expired
        // one: a half-read record could match the wrong report.
        if (!counts[2]) ldb_update_record3(ldb, key, static_cast<int>(keylen), nullptr, 0);
    }
    progress(counts[0], counts[1]);
    return true;
}

}  // namespace

dlrstore_hooks_t dlrstore_hooks{};

extern "C" {

void dlr_db_setbackend(backend_t kind) {
    switch (kind) {
        case BACKEND_TC:
            backend.init = dlr_tc_init;
            backend.shutdown = dlr_tc_shutdown;
            backend.save = dlr_tc_save;
            backend.remove = dlr_tc_remove;
            backend.loadall = dlr_tc_loadall;
            internally = true;
            break;
        case BACKEND_LEVELDB:
            backend.init = dlr_leveldb_init;
            backend.shutdown = dlr_leveldb_shutdown;
            backend.save = dlr_leveldb_save;
            backend.remove = dlr_leveldb_remove;
            backend.loadall = dlr_leveldb_loadall;
            internally = true;
            break;
        case BACKEND_NONE:
            // Records in memory only (tools, tests).
            backend = Backend{};
            internally = false;
            break;
        default:
            break;
    }
}

int dlr_db_queue_internally(void) {
    return internally ? 1 : 0;
}

int dlr_db_init(void) {
    return backend.init ? backend.init() : 0;
}

void dlr_db_shutdown(void) {
    if (backend.shutdown) backend.shutdown();
}

int dlr_db_save(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr || !backend.save) return 0;
    int r = backend.save(dlr);
    if (r == 0) dlr->flags = (dlr->flags | DLRF_STORED) & ~DLRF_DIRTY;
    return r;
}

int dlr_db_writes_apart(const dlr_t *dlr) {
    return backend.save == dlr_leveldb_save && ldb != nullptr && (dlr->flags & DLRF_IN_TC) == 0;
}

void dlr_db_pack(const dlr_t *dlr, vbuf_t *packed) {
    storage_pack_dlr(packed, dlr);
}

int dlr_db_put_packed(const char *id, const vbuf_t *packed) {
    const int r = ldb_update_record3(ldb, id, static_cast<int>(strlen(id)), vbuf_notnull(packed),
                                     vbuf_length(packed));
    if (r == 0 && ldb != nullptr) note_written(id);
    return r;
}

int dlr_db_delete_apart(const char *id) {
    const int r = ldb_update_record3(ldb, id, static_cast<int>(strlen(id)), nullptr, 0);
    if (r == 0 && ldb != nullptr) note_written(id);
    return r;
}

int dlr_db_unsynced(const char *id) {
    if (id == nullptr || !any_marks.load()) return 0;
    std::lock_guard<std::mutex> guard(marks_lock);
    auto it = marks.find(id);
    if (it == marks.end()) return 0;
    if (!mark_synced(it->second)) return 1;
    marks.erase(it);
    return 0;
}

void dlr_db_remove(dlr_t *dlr) {
    if (dlr == nullptr || (dlr->flags & DLRF_STORED) == 0 || !backend.remove) return;
    backend.remove(dlr);
    dlr->flags &= ~DLRF_STORED;
}

int dlr_db_loadall(int readonly) {
    return backend.loadall ? backend.loadall(readonly) : 0;
}

// Both back ends search the in-memory keyword index; so does a gateway
// without a store.
dlr_t *dlr_db_extract(dlrfindarg_t *search, const char *keyword, int length) {
    if (dlrstore_hooks.extract_in_kwmap == nullptr) return nullptr;
    return dlrstore_hooks.extract_in_kwmap(search, keyword, length);
}

dlr_t *dlr_db_extractbyid(const char *id) {
    return backend.extractbyid ? backend.extractbyid(id) : nullptr;
}

void dlr_db_cleanup(void) {
    if (backend.cleanup) backend.cleanup();
}

void dlr_db_expire(void) {
    if (backend.expire) backend.expire();
}

void dlr_db_delete(dlr_query_t *query) {
    if (backend.del) backend.del(query);
}

void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *requests) {
    if (backend.delete_for_user) backend.delete_for_user(cc, requests);
}

void dlr_db_clear(void) {
    if (backend.clear) backend.clear();
}

// ---- Tokyo Cabinet ----

int dlr_tc_init2(int flags) {
    int r = tc_init2(DBNAME, &tc, -1, (flags & 0x1) ? TC_FLAG_MUST_EXIST : 0);
    if (r != 0) {
        tc = nullptr;
        return (flags & 0x1) ? 0 : -1;
    }
    if (tc != nullptr && dblock == nullptr) dblock = mutex_create();
    if (tc != nullptr) {
        std::lock_guard<std::mutex> guard(tc_marks.lock);
        syncmarks_reopened(&tc_marks, false);
    }
    return 0;
}

int dlr_tc_init(void) {
    // The back end itself: its records are synced with the queue store's
    // groups, as the message they belong to is.
    qe_group_add_companion(tc_sync_companion);
    return dlr_tc_init2(0);
}

void dlr_tc_shutdown(void) {
    if (dblock != nullptr) {
        mutex_destroy(dblock);
        dblock = nullptr;
    }
    std::lock_guard<std::mutex> guard(tc_marks.lock);
    tc_close(tc);
    tc = nullptr;
    tc_marks.unsynced.store(false);
    tc_marks.failed.store(false);
    std::lock_guard<std::mutex> marks_guard(marks_lock);
    marks.clear();
    any_marks.store(false);
}

int dlr_tc_save(dlr_t *dlr) {
    // A file lost in a reopen after a failed sync is no store: the save fails.
    if ((tc == nullptr && !tc_marks.failed.load()) || dlr == nullptr || dlr->id == nullptr)
        return 0;
    Packed p(dlr);
    mutex_lock(dblock);
    bool ok;
    int ecode = 0;
    const char *emsg = "";
    int pending = fail_writes.load();
    if (!tc_usable()) {
        ok = false;
        ecode = TCEMISC;
        emsg = DLR_MSG_TC_NOT_REOPENED;
    } else if (pending > 0 && fail_writes.compare_exchange_strong(pending, pending - 1)) {
        ok = false;
        ecode = TCEWRITE;
        emsg = tchdberrmsg(TCEWRITE);
    } else {
        ok = tc_put(tc, dlr->id, idlen(dlr), vbuf_tostring(&p.vb), vbuf_length(&p.vb));
        if (!ok) {
            ecode = tchdbecode(tc);
            emsg = tc_errmsg(tc);
        }
    }
    mutex_unlock(dblock);
    if (!ok) {
        // The record stays dirty and is written again at its next release.
        xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_TC_SAVE_FAILED, __func__, dlr->id, ecode, emsg);
        return -1;
    }
    syncmarks_written(&tc_marks);
    note_written(dlr->id);
    dlr->flags |= DLRF_IN_TC;
    return 0;
}

void dlr_tc_remove(dlr_t *dlr) {
    if ((tc == nullptr && !tc_marks.failed.load()) || dlr == nullptr ||
        (dlr->flags & DLRF_IN_TC) == 0)
        return;
    mutex_lock(dblock);
    const bool usable = tc_usable();
    bool ok = usable && tchdbout(tc, dlr->id, idlen(dlr));
    int ecode = ok ? 0 : usable ? tchdbecode(tc) : TCEMISC;
    mutex_unlock(dblock);
    if (!ok && ecode != TCENOREC)
        xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_TC_REMOVE_FAILED, __func__, dlr->id, ecode,
             usable ? tchdberrmsg(ecode) : DLR_MSG_TC_NOT_REOPENED);
    if (ok) {
        syncmarks_written(&tc_marks);
        note_written(dlr->id);
    }
    dlr->flags &= ~DLRF_IN_TC;
}

void dlr_tc_remove_if_empty(void) {
    if (tc != nullptr) tc_close_and_remove_empty(&tc, &dblock, DBNAME);
}

long long dlr_tc_count(void) {
    if (tc == nullptr) return -1;
    mutex_lock(dblock);
    long long n = static_cast<long long>(tchdbrnum(tc));
    mutex_unlock(dblock);
    return n;
}

// A LevelDB record under the key: it was written after the dlr.hdb copy
// (a save moves a record into LevelDB before it deletes the old copy, and a
// kill -9 can fall between the two), so it is the newer one.
bool shadowed_by_leveldb(const void *key, int klen) {
    if (ldb == nullptr) return false;
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(ldb, static_cast<const char *>(key), klen, &v);
    const bool found = vbuf_length(&v) > 0;
    vbuf_freeptr(&v);
    return found;
}

int dlr_tc_loadall(int readonly) {
    if (tc == nullptr) return 0;
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_TC_ENTRIES, __func__, dlr_tc_count());
    TCHDB *rebuild = nullptr;
    bool rebuild_ok = false;
    if (!readonly) {
        // A rebuild left by an interrupted start is incomplete: start afresh.
        vbuf_t path;
        vbuf_init0(&path);
        tc_getdbpath(REBUILD_NAME, &path);
        unlink(vbuf_tostring(&path));
        vbuf_freeptr(&path);
        rebuild_ok = tc_init2(REBUILD_NAME, &rebuild, -1, TC_FLAG_KEEP_BROKEN) == 0 && rebuild;
        if (!rebuild_ok)
            xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_REBUILD_FAILED, __func__, "dlr.hdb",
                 "cannot create dlr-rebuild.hdb");
    }
    const time_t now = xgetsecs2(__func__);
    int loaded = 0, skipped = 0;
    mutex_lock(dblock);
    tchdbiterinit(tc);
    mutex_unlock(dblock);
    for (;;) {
        int klen = 0, vlen = 0;
        // dblock only around the file: caching the record takes busy_lock.
        mutex_lock(dblock);
        void *key = tchdbiternext(tc, &klen);
        void *value = key != nullptr ? tchdbget(tc, key, klen, &vlen) : nullptr;
        mutex_unlock(dblock);
        if (key == nullptr) break;
        qe_seqno_note_id(static_cast<const char *>(key), klen);
        if (shadowed_by_leveldb(key, klen)) {
            // Left out of the rebuild and deleted, so that it cannot come
            // back once the LevelDB record is gone.
            if (!readonly) {
                mutex_lock(dblock);
                tchdbout(tc, key, klen);
                mutex_unlock(dblock);
            }
            xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_SHADOWED, __func__, klen,
                 static_cast<const char *>(key));
            free(key);
            free(value);
            continue;
        }
        dlr_t *d = value != nullptr ? decode(static_cast<const char *>(key), klen,
                                             static_cast<const char *>(value), vlen)
                                    : nullptr;
        if (d != nullptr && allow_load(d, now)) {
            if (rebuild_ok && !tc_put(rebuild, key, klen, value, vlen)) {
                int ecode = tchdbecode(rebuild);
                xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_REBUILD_FAILED, __func__, "dlr.hdb",
                     tchdberrmsg(ecode));
                rebuild_ok = false;
            }
            loaded++;
            d->flags |= DLRF_IN_TC;
            dlrstore_hooks.cache_from_load(d);
        } else {
            skipped++;
            dlr_free(d);
        }
        free(key);
        free(value);
        progress(loaded, skipped);
    }
    int result = 0;
    if (rebuild != nullptr) {
        if (rebuild_ok && !tchdbsync(rebuild)) rebuild_ok = false;
        tc_close(rebuild);
        vbuf_t from, to;
        vbuf_init0(&from);
        vbuf_init0(&to);
        tc_getdbpath(REBUILD_NAME, &from);
        tc_getdbpath(DBNAME, &to);
        if (rebuild_ok) {
            // Replaces dlr.hdb only now that every kept record is in the copy.
            mutex_lock(dblock);
            tc_close(tc);
            tc = nullptr;
            mutex_unlock(dblock);
            if (rename(vbuf_tostring(&from), vbuf_tostring(&to)) != 0) {
                xlog(XLOG_DLR | XLOG_ERROR, DLR_MSG_REBUILD_FAILED, __func__, "dlr.hdb",
                     strerror(errno));
                unlink(vbuf_tostring(&from));
            }
            result = dlr_tc_init();
        } else {
            unlink(vbuf_tostring(&from));
        }
        vbuf_freeptr(&from);
        vbuf_freeptr(&to);
    }
    xlog(XLOG_DLR | XLOG_INFO, DLR_MSG_TC_LOADED, __func__, dlr_tc_count());
    return result;
}

void dlr_tc_fail_writes(int n) {
    fail_writes.store(n);
}

void dlr_tc_fail_syncs(int n) {
    fail_syncs.store(n);
}

// ---- LevelDB ----

int dlr_leveldb_init(void) {
    dlr_tc_init2(0x1);
    ldb = ldb_open(DBNAME);
    // Synced with the queue store's groups, as the message a record belongs to is.
    ldb_join_queue_sync(ldb);
    return ldb != nullptr ? 0 : -1;
}

void dlr_leveldb_shutdown(void) {
    dlr_tc_shutdown();
    ldb_close(ldb);
    ldb = nullptr;
}

int dlr_leveldb_save(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return 0;
    Packed p(dlr);
    if (dlr_db_put_packed(dlr->id, &p.vb) != 0) return -1;
    dlr->flags |= DLRF_IN_LEVELDB;
    leveldb_tc_remove(dlr);
    return 0;
}

void dlr_leveldb_remove(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return;
    leveldb_tc_remove(dlr);
    if (dlr->flags & DLRF_IN_LEVELDB) {
        dlr_db_delete_apart(dlr->id);
        dlr->flags &= ~DLRF_IN_LEVELDB;
    }
}

int dlr_leveldb_loadall(int readonly) {
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_ENTER, __func__);
    dlr_tc_loadall(readonly);
    dlr_tc_remove_if_empty();
    int counts[3] = {0, 0, readonly};
    // Records a damaged table hides would lose their reports unnoticed: the
    // load fails instead (the walk logged why).
    if (ldb_foreach(ldb, leveldb_loadone, counts) < 0) return -1;
    return 0;
}

}  // extern "C"
