// qestore: the Tokyo Cabinet (qe.hdb) and LevelDB ("qe") back ends of the
// queue-entry store. See qestore.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message/qe.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/ldb.h"
#include "store/qestore.h"
#include "store/qestore_group.h"
#include "store/tcdriver.h"

namespace {

// qe.hdb: opened by init, closed by shutdown or (LevelDB back end) as soon as
// it is empty. qe_tclock guards the handle pointer and every put and delete; it
// lives from the first init to shutdown.
TCHDB *qedb = nullptr;
mutex_t *qe_tclock = nullptr;
// The LevelDB database; opened and closed by the main thread while no
// connector thread runs, used without a lock in between.
ldb_t *qeldb = nullptr;
// The group commit of the back end in use (qe.hdb's only while it is the
// back end, not while it is the old file of a LevelDB store). Made and
// freed with their file, like it.
qe_group_t *ldbgroup = nullptr;
qe_group_t *tcgroup = nullptr;

constexpr const char *REBUILD_NAME = "qe.rebuild";

std::string hdb_path(const char *name) {
    vbuf_t vb;
    vbuf_init0(&vb);
    tc_getdbpath(name, &vb);
    std::string path(vbuf_notnull(&vb), static_cast<size_t>(vbuf_length(&vb)));
    vbuf_freeptr(&vb);
    return path;
}

void sync_dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A LevelDB record under the key: the entry was saved again after it had
// been loaded from qe.hdb, so that copy is the newer one.
bool in_leveldb(const char *key, int keylen) {
    if (!qeldb) return false;
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(qeldb, key, keylen, &v);
    const bool found = vbuf_length(&v) > 0;
    vbuf_freeptr(&v);
    return found;
}

// One pass over qe.hdb. decode: each record through qe_db_add_from_data;
// copy: each decodable record put raw into copy. Returns the number of
// records that do not decode. Records shadowed by a newer LevelDB copy are
// skipped (and deleted when drop_shadowed is set).
struct tc_walk_t {
    qe_load_func_t func;
    void *arg;
    TCHDB *copy;
    bool drop_shadowed;
    int bad;
    int copy_failed;
};

void tc_walk(tc_walk_t *w) {
    const time_t now = xgetsecs2(__func__);
    tchdbiterinit(qedb);
    // Key and value in one step of the walk: a second lookup per record
    // would double the start-up time of a full store.
    TCXSTR *kx = tcxstrnew();
    TCXSTR *vx = tcxstrnew();
    while (tchdbiternext3(qedb, kx, vx)) {
        const int ksiz = tcxstrsize(kx), vsiz = tcxstrsize(vx);
        const char *key = static_cast<const char *>(tcxstrptr(kx));
        const char *value = static_cast<const char *>(tcxstrptr(vx));
        // A record an entry queued before the load took over stays until
        // that entry's removal, as one loaded would.
        if (value && in_leveldb(key, ksiz) && !qe_db_passes_over(key, static_cast<size_t>(ksiz))) {
            if (w->drop_shadowed) {
                mutex_lock(qe_tclock);
                tchdbout(qedb, key, ksiz);
                mutex_unlock(qe_tclock);
            }
        } else if (value && w->copy) {
            QE *qe = qe_db_unpack_qe(value, vsiz, now, nullptr);
            if (qe && !tc_put(w->copy, key, ksiz, value, vsiz)) ++w->copy_failed;
            qe_free0(qe);
        } else if (!value || qe_db_add_from_data(key, ksiz, value, vsiz, now, w->func, w->arg,
                                                 QE_FLAG_TC_STORED) != 0) {
            xlog(XLOG_ERROR, QESTORE_MSG_BAD_RECORD, __func__, ksiz, key, vsiz);
            ++w->bad;
        }
    }
    tcxstrdel(kx);
    tcxstrdel(vx);
}

// Writes every decodable record into a new file and renames it over qe.hdb,
// the old file kept as ".broken": at every moment qe.hdb holds all the
// readable entries. 0 or -1; qedb is open on the result either way when the
// old file could be kept open.
int tc_rebuild(int bad) {
    const std::string path = hdb_path(QE_DB_NAME);
    const std::string tmp = hdb_path(REBUILD_NAME);
    xlog(XLOG_WARNING, QESTORE_MSG_REBUILD, __func__, bad, path.c_str());
    // A left-over of an interrupted rebuild: qe.hdb still holds all of it.
    unlink(tmp.c_str());
    TCHDB *copy = nullptr;
    if (tc_init2(REBUILD_NAME, &copy, -1, TC_FLAG_KEEP_BROKEN) != 0) {
        xlog(XLOG_ERROR, QESTORE_MSG_REBUILD_FAILED, __func__, path.c_str(), "cannot create");
        return -1;
    }
    tc_walk_t w{nullptr, nullptr, copy, false, 0, 0};
    tc_walk(&w);
    const bool synced = tchdbsync(copy);
    tc_close(copy);
    if (w.copy_failed || !synced || tc_link_aside(path.c_str(), nullptr) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        xlog(XLOG_ERROR, QESTORE_MSG_REBUILD_FAILED, __func__, path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    sync_dir_of(path);
    mutex_lock(qe_tclock);
    tc_close(qedb);
    qedb = nullptr;
    int r = tc_init2(QE_DB_NAME, &qedb, -1, 0);
    mutex_unlock(qe_tclock);
    return r;
}

std::string tc_error(void) {
    return tc_errmsg(qedb);
}

// Set when a failed write made qe.hdb be closed and it could not be opened
// again; the next write tries once more. Guarded by qe_tclock.
bool qedb_lost = false;

// Makes qedb usable after a failed write (Tokyo Cabinet refuses every later
// transaction of that handle): false when no file is open. Caller holds
// qe_tclock.
bool tc_usable() {
    if (qedb_lost && !qedb &&
        tc_init2(QE_DB_NAME, &qedb, -1, TC_FLAG_MUST_EXIST | TC_FLAG_KEEP_BROKEN) == 0 && qedb)
        xlog(XLOG_WARNING, TC_MSG_REOPENED, "tc_group_write", QE_DB_NAME);
    if (qedb && tc_recover(&qedb, QE_DB_NAME) < 0) qedb_lost = true;
    if (qedb) qedb_lost = false;
    return qedb != nullptr;
}

// Room at the end of qe.hdb for every record of a group, taken before
// Tokyo Cabinet writes any of them. Caller holds qe_tclock.
int tc_reserve_group(const qe_group_op_t *ops, size_t count) {
    size_t room = 0;
    for (size_t i = 0; i < count; ++i)
        if (ops[i].value) room += tc_record_room(ops[i].keylen, ops[i].valuelen);
    return room > 0 ? tc_reserve(qedb, room) : 0;
}

// A group that could not be written held puts nobody may have waited for
// (saves of entries stored before, whose callers took them as stored).
void note_failed_puts(const qe_group_op_t *ops, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (ops[i].value) {
            qe_db_note_lost_writes();
            return;
        }
}

// A group into qe.hdb. Saves go in one transaction, synced to the disk
// after its commit, so a failed group leaves none of its records behind;
// removals alone are plain deletes, unsynced. The room for the records is
// taken first: a record write that meets a full disk is not reported by
// Tokyo Cabinet, and the commit would call a lost record stored.
int tc_group_write(const qe_group_op_t *ops, size_t count, bool sync, std::string *err, void *) {
    mutex_lock(qe_tclock);
    if (!tc_usable()) {
        *err = "no file open";
        mutex_unlock(qe_tclock);
        return -1;
    }
    const bool room = tc_reserve_group(ops, count) == 0;
    if (!sync) {
        // Nothing here waits for the disk: each alone, a failure logged.
        // Without room a put is not tried: the record it would replace
        // stays whole.
        for (size_t i = 0; i < count; ++i) {
            const std::string key(ops[i].key, ops[i].keylen);
            if (ops[i].value) {
                if (!room || !tchdbput(qedb, ops[i].key, static_cast<int>(ops[i].keylen),
                                       ops[i].value, static_cast<int>(ops[i].valuelen))) {
                    xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED, "tc_store_qe", key.c_str(),
                         tc_error().c_str());
                    qe_db_note_lost_writes();
                }
            } else if (!tchdbout(qedb, ops[i].key, static_cast<int>(ops[i].keylen)) &&
                       tchdbecode(qedb) != TCENOREC) {
                xlog(XLOG_ERROR, QESTORE_MSG_REMOVE_FAILED, "qe_tc_remove", key.c_str());
            }
        }
        mutex_unlock(qe_tclock);
        return 0;
    }
    bool ok = room && tchdbtranbegin(qedb);
    if (!ok) *err = tc_error();
    for (size_t i = 0; ok && i < count; ++i) {
        const int ksiz = static_cast<int>(ops[i].keylen);
        if (ops[i].value)
            ok = tchdbput(qedb, ops[i].key, ksiz, ops[i].value, static_cast<int>(ops[i].valuelen));
        else
            ok = tchdbout(qedb, ops[i].key, ksiz) || tchdbecode(qedb) == TCENOREC;
        if (!ok) {
            *err = tc_error();
            tchdbtranabort(qedb);
        }
    }
    // The file's own synced transactions sync its undo log once per page
    // they change: one sync of the whole file after the commit is far less.
    if (ok && !(tchdbtrancommit(qedb) && tchdbsync(qedb))) {
        ok = false;
        *err = tc_error();
    }
    mutex_unlock(qe_tclock);
    if (!ok) note_failed_puts(ops, count);
    return ok ? 0 : -1;
}

int ldb_group_write(const qe_group_op_t *ops, size_t count, bool sync, std::string *err, void *) {
    std::vector<ldb_op_t> batch(count);
    for (size_t i = 0; i < count; ++i)
        batch[i] = ldb_op_t{ops[i].key, ops[i].keylen, ops[i].value, ops[i].valuelen};
    char text[512];
    const int r = ldb_write_batch(qeldb, batch.data(), count, sync, text, sizeof text);
    if (r != 0) {
        *err = text;
        note_failed_puts(ops, count);
    }
    return r;
}

void log_save_failed(connector_t *connector, const QE *qe, const char *err) {
    if (connector)
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED_CC, "tc_store_qe",
             qestore_connector_name(connector), qe->id_s, err);
    else
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED, "tc_store_qe", qe->id_s, err);
}

int tc_store_qe(connector_t *connector, QE *qe, vbuf_t *qebuf) {
    if (tcgroup) {
        std::string err = "the store is closed";
        const char *key = qe->id_s;
        const char *value = vbuf_tostring(qebuf);
        const size_t keylen = strlen(key), valuelen = static_cast<size_t>(vbuf_length(qebuf));
        // Stored before: its earlier record keeps it if this one is lost.
        if ((qe->flags & QE_STORED_FLAGS)
                ? qe_group_put_nowait(tcgroup, key, keylen, value, valuelen) == 0
                : qe_group_put(tcgroup, key, keylen, value, valuelen, &err) == 0) {
            qe->flags |= QE_FLAG_TC_STORED;
            qe->record_hash = qe_db_record_hash(value, valuelen);
            return 0;
        }
        log_save_failed(connector, qe, err.c_str());
        return -1;
    }
    mutex_lock(qe_tclock);
    const bool ok = tc_usable() && tc_put(qedb, qe->id_s, static_cast<int>(strlen(qe->id_s)),
                                          vbuf_tostring(qebuf), vbuf_length(qebuf));
    const std::string err = ok ? "" : tc_error();
    mutex_unlock(qe_tclock);
    if (ok) {
        qe->flags |= QE_FLAG_TC_STORED;
        qe->record_hash =
            qe_db_record_hash(vbuf_tostring(qebuf), static_cast<size_t>(vbuf_length(qebuf)));
        return 0;
    }
    if (connector)
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED_CC, __func__, qestore_connector_name(connector),
             qe->id_s, err.c_str());
    else
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED, __func__, qe->id_s, err.c_str());
    return -1;
}

int leveldb_store_qe(connector_t *, QE *qe, vbuf_t *qebuf) {
    if (!qeldb) {
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED, __func__, qe->id_s, "no database open");
        return -1;
    }
    // Answered once the group holding it is synced to the disk, unless it
    // was stored before: its earlier record keeps it if this one is lost.
    std::string err = "the store is closed";
    const char *key = qe->id_s;
    const char *value = vbuf_tostring(qebuf);
    const size_t keylen = strlen(key), valuelen = static_cast<size_t>(vbuf_length(qebuf));
    if ((qe->flags & QE_STORED_FLAGS)
            ? qe_group_put_nowait(ldbgroup, key, keylen, value, valuelen) != 0
            : qe_group_put(ldbgroup, key, keylen, value, valuelen, &err) != 0) {
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED, __func__, qe->id_s, err.c_str());
        return -1;
    }
    qe->flags |= QE_FLAG_LEVELDB_STORED;
    qe->record_hash = qe_db_record_hash(value, valuelen);
    return 0;
}

// A save of a new entry whose caller does not block: the store's flag and
// the ERROR line of a failed one come with the completion.
struct async_save_t {
    QE *qe;
    int32_t flag;
    uint64_t hash;          // of the record written
    std::string connector;  // its name for the ERROR line, else empty
    qe_saved_func_t done;
    void *arg;
};

void async_saved(int result, const char *err, void *arg) {
    auto *a = static_cast<async_save_t *>(arg);
    if (result == 0) {
        a->qe->flags |= a->flag;
        a->qe->record_hash = a->hash;
    } else if (!a->connector.empty()) {
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED_CC, "tc_store_qe", a->connector.c_str(),
             a->qe->id_s, err);
    } else {
        xlog(XLOG_ERROR, QESTORE_MSG_SAVE_FAILED, "tc_store_qe", a->qe->id_s, err);
    }
    QE *qe = a->qe;
    qe_saved_func_t done = a->done;
    void *done_arg = a->arg;
    delete a;
    done(qe, result == 0 ? 0 : -1, done_arg);
}

// The entry's record into the group without waiting: 1 once queued; -1
// (logged) when the store is closed.
int async_store_qe(qe_group_t *group, int32_t flag, connector_t *connector, QE *qe,
                   qe_saved_func_t done, void *arg) {
    char stack[QE_DB_STACKBUF];
    vbuf_t buf;
    vbuf_initbuf(&buf, stack, sizeof stack);
    qe_db_pack_record(connector, qe, &buf);
    const char *name = qestore_connector_name(connector);
    const uint64_t hash =
        qe_db_record_hash(vbuf_tostring(&buf), static_cast<size_t>(vbuf_length(&buf)));
    auto *a = new async_save_t{qe, flag, hash, name ? name : "", done, arg};
    int r = 1;
    if (qe_group_put_async(group, qe->id_s, strlen(qe->id_s), vbuf_tostring(&buf),
                           static_cast<size_t>(vbuf_length(&buf)), async_saved, a) != 0) {
        delete a;
        log_save_failed(connector, qe, "the store is closed");
        r = -1;
    }
    vbuf_freeptr(&buf);
    return r;
}

int export_one(QE *qe, const char *, void *arg) {
    queue_printxml(static_cast<FILE *>(arg), qe);
    qe_free0(qe);
    return 0;
}

struct ldb_load_t {
    qe_load_func_t func;
    void *arg;
};

bool ldb_load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
                  void *arg) {
    auto *l = static_cast<ldb_load_t *>(arg);
    if (qe_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), now,
                            l->func, l->arg, QE_FLAG_LEVELDB_STORED) != 0)
        xlog(XLOG_ERROR, QESTORE_MSG_BAD_RECORD, __func__, static_cast<int>(keylen), key,
             static_cast<int>(valuelen));
    return true;
}

}  // namespace

extern "C" {

// ---- Tokyo Cabinet ------------------------------------------------------------

int qe_tc_init2(int flags) {
    xlog(XLOG_DEBUG, QESTORE_MSG_ENTER, __func__);
    if (!qe_tclock) qe_tclock = mutex_create();
    mutex_lock(qe_tclock);
    int r =
        qedb ? 0
             : tc_init2(QE_DB_NAME, &qedb, -1, (flags & QE_TC_OPTIONAL) ? TC_FLAG_MUST_EXIST : 0);
    mutex_unlock(qe_tclock);
    if (r != 0) return (flags & QE_TC_OPTIONAL) ? 0 : -1;
    return 0;
}

int qe_tc_init(void) {
    // The back end itself: its writes go in groups.
    if (qe_tc_init2(0) != 0) return -1;
    if (!tcgroup) tcgroup = qe_group_create(tc_group_write, nullptr);
    return 0;
}

void qe_tc_shutdown(void) {
    if (tcgroup) {
        // Every save still waiting in a group is written before the file closes.
        qe_group_close(tcgroup);
        qe_group_free(tcgroup);
        tcgroup = nullptr;
    }
    if (!qe_tclock) return;
    mutex_lock(qe_tclock);
    tc_close(qedb);
    qedb = nullptr;
    qedb_lost = false;
    mutex_unlock(qe_tclock);
    mutex_destroy(qe_tclock);
    qe_tclock = nullptr;
}

int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *qebuf) {
    return qe_db_pack_and_store(connector, qe, qebuf, tc_store_qe);
}

int qe_tc_save_async(connector_t *connector, QE *qe, qe_saved_func_t done, void *arg) {
    if (!tcgroup || !qe || qe->id_s[0] == '\0') return 0;
    return async_store_qe(tcgroup, QE_FLAG_TC_STORED, connector, qe, done, arg);
}

int qe_tc_remove(QE *qe) {
    return qe_tc_remove2(qe, 0);
}

int qe_tc_remove2(QE *qe, int after_sync) {
    if (!qe || !qe_tclock) return 0;
    if (tcgroup) {
        // Needs no sync of its own: lost in a crash, it repeats a message.
        if (qe_group_remove(tcgroup, qe->id_s, strlen(qe->id_s), after_sync != 0) != 0) return -1;
        qe->flags &= ~QE_FLAG_TC_STORED;
        return 0;
    }
    mutex_lock(qe_tclock);
    if (!qedb) {
        mutex_unlock(qe_tclock);
        return 0;
    }
    xlog(XLOG_DEBUG2, QESTORE_MSG_ENTER_ID, __func__, qe->id_s);
    const bool ok = tchdbout(qedb, qe->id_s, static_cast<int>(strlen(qe->id_s)));
    mutex_unlock(qe_tclock);
    if (!ok) {
        xlog(XLOG_ERROR, QESTORE_MSG_REMOVE_FAILED, __func__, qe->id_s);
        return -1;
    }
    qe->flags &= ~QE_FLAG_TC_STORED;
    return 0;
}

int qe_tc_remove_id(const char *id) {
    if (!id || !*id || !tcgroup) return -1;
    return qe_group_remove(tcgroup, id, strlen(id), true);
}

int qe_tc_loadall_with(qe_load_func_t func, void *arg, int repair) {
    if (!qedb) return 0;
    tc_walk_t w{func, arg, nullptr, repair != 0, 0, 0};
    tc_walk(&w);
    if (w.bad == 0 || !repair) return 0;
    return tc_rebuild(w.bad);
}

int qe_tc_loadall(void) {
    return qe_tc_loadall_with(nullptr, nullptr, 1);
}

int qe_tc_export(FILE *fp) {
    return qe_tc_loadall_with(export_one, fp, 0);
}

int32_t qe_tc_stored_flags(const char *id) {
    if (!id || !*id || !qe_tclock) return 0;
    mutex_lock(qe_tclock);
    const bool held = qedb && tchdbvsiz(qedb, id, static_cast<int>(strlen(id))) >= 0;
    mutex_unlock(qe_tclock);
    return held ? QE_FLAG_TC_STORED : 0;
}

int qe_tc_remove_if_empty(void) {
    if (!qe_tclock) return 0;
    mutex_lock(qe_tclock);
    int removed = 0;
    if (qedb && tchdbrnum(qedb) == 0) {
        tc_close(qedb);
        qedb = nullptr;
        tc_remove(QE_DB_NAME);
        removed = 1;
    }
    mutex_unlock(qe_tclock);
    return removed;
}

int64_t qe_tc_count(void) {
    if (!qe_tclock) return -1;
    mutex_lock(qe_tclock);
    int64_t n = qedb ? static_cast<int64_t>(tchdbrnum(qedb)) : -1;
    mutex_unlock(qe_tclock);
    return n;
}

// ---- LevelDB ----------------------------------------------------------------------

int qe_leveldb_init(void) {
    xlog(XLOG_DEBUG, QESTORE_MSG_ENTER, __func__);
    qe_tc_init2(QE_TC_OPTIONAL);
    if (!qeldb) qeldb = ldb_open(QE_DB_NAME);
    if (!qeldb) return -1;
    if (!ldbgroup) ldbgroup = qe_group_create(ldb_group_write, nullptr);
    qe_tc_remove_if_empty();
    return 0;
}

void qe_leveldb_shutdown(void) {
    if (ldbgroup) {
        // Every save still waiting in a group is written before the close.
        qe_group_close(ldbgroup);
        qe_group_free(ldbgroup);
        ldbgroup = nullptr;
    }
    qe_tc_shutdown();
    xlog(XLOG_DEBUG, QESTORE_MSG_ENTER_DB, __func__, static_cast<void *>(qeldb));
    ldb_close(qeldb);
    qeldb = nullptr;
}

int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *qebuf) {
    return qe_db_pack_and_store(connector, qe, qebuf, leveldb_store_qe);
}

int qe_leveldb_save_async(connector_t *connector, QE *qe, qe_saved_func_t done, void *arg) {
    if (!qeldb || !ldbgroup || !qe || qe->id_s[0] == '\0') return 0;
    return async_store_qe(ldbgroup, QE_FLAG_LEVELDB_STORED, connector, qe, done, arg);
}

int qe_leveldb_remove(QE *qe) {
    return qe_leveldb_remove2(qe, 0);
}

int qe_leveldb_remove2(QE *qe, int after_sync) {
    if (!qe || !qeldb || qe->id_s[0] == '\0') return -1;
    xlog(XLOG_DEBUG, QESTORE_MSG_ENTER_QE, __func__, qe->id_s);
    int r = 0;
    if (qe->flags & QE_FLAG_TC_STORED) {
        r = qe_tc_remove(qe);
        qe_tc_remove_if_empty();
    }
    // Needs no sync of its own: lost in a crash, it repeats a message.
    if (!ldbgroup || qe_group_remove(ldbgroup, qe->id_s, strlen(qe->id_s), after_sync != 0) != 0)
        return -1;
    qe->flags &= ~QE_FLAG_LEVELDB_STORED;
    return r;
}

int qe_leveldb_remove_id(const char *id) {
    if (!id || !*id || !qeldb || !ldbgroup) return -1;
    if (qe_tclock) {
        // A copy in the older file, left from before the move to LevelDB.
        mutex_lock(qe_tclock);
        if (qedb) tchdbout(qedb, id, static_cast<int>(strlen(id)));
        mutex_unlock(qe_tclock);
    }
    return qe_group_remove(ldbgroup, id, strlen(id), true);
}

int qe_leveldb_loadall_with(qe_load_func_t func, void *arg) {
    // A failed rebuild of the old file loses nothing (it stays as it was):
    // no reason to stop start-up.
    qe_tc_loadall_with(func, arg, 1);
    qe_tc_remove_if_empty();
    ldb_load_t l{func, arg};
    // A walk cut short by a damaged table would leave the unread entries
    // stored but never sent: start-up stops instead (the walk logged why).
    if (ldb_foreach(qeldb, ldb_load_one, &l) < 0) {
        xlog(XLOG_ERROR, QESTORE_MSG_LOAD_FAILED, __func__, QE_DB_NAME);
        return -1;
    }
    return 0;
}

int32_t qe_leveldb_stored_flags(const char *id) {
    if (!id || !*id) return 0;
    int32_t flags = qe_tc_stored_flags(id);
    if (in_leveldb(id, static_cast<int>(strlen(id)))) flags |= QE_FLAG_LEVELDB_STORED;
    return flags;
}

int qe_leveldb_loadall(void) {
    return qe_leveldb_loadall_with(nullptr, nullptr);
}

int qe_leveldb_export(FILE *fp) {
    ldb_load_t l{export_one, fp};
    const int walked = ldb_foreach(qeldb, ldb_load_one, &l);
    const int r = qe_tc_loadall_with(export_one, fp, 0);
    return walked < 0 ? -1 : r;
}

}  // extern "C"

int qe_tc_write_records(const qe_group_op_t *ops, size_t count, std::string *err) {
    if (!tcgroup) {
        *err = "no file open";
        return -1;
    }
    return qe_group_put_many(tcgroup, ops, count, err);
}

int qe_leveldb_write_records(const qe_group_op_t *ops, size_t count, std::string *err) {
    if (!qeldb || !ldbgroup) {
        *err = "no database open";
        return -1;
    }
    return qe_group_put_many(ldbgroup, ops, count, err);
}
