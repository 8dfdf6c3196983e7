// qestore: dispatch, framing and loading of the queue-entry store, and the
// spool directory counters. See qestore.h.
#include "store/qestore.h"
#include "store/backend.h"
#include "store/qestore_group.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "message/qe.h"
#include "foundation/listtype.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "foundation/tree.h"
#include "message/qspoption.h"
#include "store/routelog.h"
#include "store/seqno.h"
#include "store/storage.h"

namespace {

// The back end's operations. Written by the main thread before any connector
// thread exists (start-up) and never again while they run, so they are read
// without a lock.
struct qe_backend_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(connector_t *, QE *, vbuf_t *);
    int (*save_async)(connector_t *, QE *, qe_saved_func_t, void *);
    int (*remove)(QE *);
    int (*loadall)(void);
    int (*exportxml)(FILE *);
    void (*release)(QE *);
    QE *(*next)(qe_match_t *);
    int (*queuesize)(connector_t *);
    int queue_internally;
    void (*find)(qe_match_t *);
    // The local back ends' removals in the order a receipt record needs.
    int (*remove2)(QE *, int after_sync);
    int (*remove_id)(const char *);
    // The stop's writes of many records, and the flag they set.
    int (*write_records)(const qe_group_op_t *, size_t, std::string *);
    int32_t stored_flag;
    // Which records the back end holds under an id.
    int32_t (*stored_flags)(const char *);
};
qe_backend_t backend{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, 1,       nullptr,
                     nullptr, nullptr, nullptr, 0,       nullptr};
// Set once a record nobody waited for could not be written; read by the stop.
std::atomic<bool> lost_writes{false};
// Set by the plug-ins area at start-up, before the back end is chosen.
qestore_service_ops_t service_ops{};

// The ids the next load passes over (qe_db_pass_over); any_passed_over
// spares a load of a full store the lock per record when there are none.
std::mutex passed_over_lock;  // guards passed_over; a leaf
std::unordered_set<std::string> passed_over;
std::atomic<bool> any_passed_over{false};

void forget_passed_over() {
    std::lock_guard<std::mutex> g(passed_over_lock);
    passed_over.clear();
    any_passed_over.store(false);
}

constexpr int RECORD_HEAD = 5;  // 0x00 and the status word

}  // namespace

qestore_hooks_t qestore_hooks{};

extern "C" {

void qe_db_setops(const qestore_ops_t *ops) {
    backend.save = ops ? ops->save : nullptr;
    backend.save_async = nullptr;
    backend.remove = ops ? ops->remove : nullptr;
    backend.remove2 = nullptr;
    backend.remove_id = nullptr;
    backend.write_records = nullptr;
    backend.stored_flag = 0;
    backend.stored_flags = nullptr;
}

void qe_db_setbackend(backend_t kind) {
    if (kind == BACKEND_TC) {
        backend = {qe_tc_init,
                   qe_tc_shutdown,
                   qe_tc_save,
                   qe_tc_save_async,
                   qe_tc_remove,
                   qe_tc_loadall,
                   qe_tc_export,
                   nullptr,
                   nullptr,
                   nullptr,
                   1,
                   nullptr,
                   qe_tc_remove2,
                   qe_tc_remove_id,
                   qe_tc_write_records,
                   QE_FLAG_TC_STORED,
                   qe_tc_stored_flags};
    } else if (kind == BACKEND_LEVELDB) {
        backend = {qe_leveldb_init,
                   qe_leveldb_shutdown,
                   qe_leveldb_save,
                   qe_leveldb_save_async,
                   qe_leveldb_remove,
                   qe_leveldb_loadall,
                   qe_leveldb_export,
                   nullptr,
                   nullptr,
                   nullptr,
                   1,
                   nullptr,
                   qe_leveldb_remove2,
                   qe_leveldb_remove_id,
                   qe_leveldb_write_records,
                   QE_FLAG_LEVELDB_STORED,
                   qe_leveldb_stored_flags};
    } else if (kind == BACKEND_SERVICE && service_ops.save != nullptr) {
        backend = {nullptr,
                   nullptr,
                   service_ops.save,
                   nullptr,
                   service_ops.remove,
                   nullptr,
                   nullptr,
                   service_ops.release,
                   service_ops.next,
                   service_ops.queuesize,
                   0,
                   service_ops.find,
                   nullptr,
                   nullptr,
                   nullptr,
                   0,
                   nullptr};
    }
}

void qe_db_set_service_ops(const qestore_service_ops_t *ops) {
    service_ops = ops ? *ops : qestore_service_ops_t{};
}

int qe_db_use_service(conf_section_t *service) {
    if (!service) return 0;
    if (!service_ops.use || !service_ops.save) {
        xlog(XLOG_CRITICAL, QESTORE_MSG_NO_SERVICE, __func__);
        return -1;
    }
    if (service_ops.use(service) != 0) return -1;
    qe_db_setbackend(BACKEND_SERVICE);
    return 0;
}

int qe_db_select(dynconf3_t *dc3) {
    conf_section_t *service = nullptr;
    backend_t kind = backend_from_key(dc3, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, &service);
    if (kind == BACKEND_NONE) return -1;
    if (service) return qe_db_use_service(service) == 0 ? 0 : -1;
    qe_db_setbackend(kind);
    return 0;
}

int qe_db_queue_internally(void) {
    return backend.queue_internally;
}

QE *qe_db_next(qe_match_t *match) {
    return backend.next ? backend.next(match) : nullptr;
}

void qe_db_find(qe_match_t *match) {
    if (match && backend.find) backend.find(match);
}

void qe_db_release(QE *qe) {
    if (qe && backend.release) backend.release(qe);
}

int qe_db_queuesize(connector_t *connector) {
    return backend.queuesize ? backend.queuesize(connector) : 0;
}

int qe_db_init(void) {
    lost_writes.store(false);
    return backend.init ? backend.init() : 0;
}

void qe_db_shutdown(void) {
    if (backend.shutdown) backend.shutdown();
    forget_passed_over();
}

int qe_db_loadall(void) {
    const int r = backend.loadall ? backend.loadall() : 0;
    forget_passed_over();
    return r;
}

int32_t qe_db_stored_flags(const char *id) {
    return id && *id && backend.stored_flags ? backend.stored_flags(id) : 0;
}

void qe_db_pass_over(const char *id) {
    if (!id || !*id) return;
    std::lock_guard<std::mutex> g(passed_over_lock);
    passed_over.emplace(id);
    any_passed_over.store(true);
}

int qe_export(FILE *fp) {
    return backend.exportxml ? backend.exportxml(fp) : 0;
}

int qe_db_getid(QE *qe) {
    if (!qe) return -1;
    if (qe->id_s[0] != '\0') return 0;
    int64_t id = 0;
    char text[SEQNO_TEXT_SIZE];
    if (xgetseqno(&id, text) != 0) {
        // Handing out an id the counter has not made durable could give it
        // twice after a crash: the message is refused instead.
        xlog(XLOG_ERROR, QESTORE_MSG_NO_ID, __func__);
        return -1;
    }
    qe->id_private = id;
    strncpy(qe->id_s, text, sizeof qe->id_s - 1);
    qe->id_s[sizeof qe->id_s - 1] = '\0';
    return 0;
}

int qe_db_save(connector_t *connector, QE *qe, vbuf_t *qebuf) {
    if (!qe) return -1;
    if (qe->flags & QE_FLAG_NOSTORE) return 0;
    // Without a store nothing is kept: a caller that drops the entry on
    // success (the shutdown flush) must hear that.
    if (!backend.save) return -1;
    return backend.save(connector, qe, qebuf);
}

int qe_db_save_async(connector_t *connector, QE *qe, qe_saved_func_t done, void *arg) {
    if (!qe || !done || (qe->flags & (QE_FLAG_NOSTORE | QE_STORED_FLAGS)) || !backend.save_async)
        return 0;
    return backend.save_async(connector, qe, done, arg);
}

void qe_db_set_after_saves(void (*after)(void)) {
    qe_group_after_completions.store(after);
}

int qe_db_can_save(void) {
    return backend.save != nullptr ? 1 : 0;
}

int qe_db_remove(QE *qe) {
    if (!qe || !(qe->flags & QE_STORED_FLAGS) || !backend.remove) return 0;
    if (!backend.remove2 || !qestore_hooks.removal_order) return backend.remove(qe);
    // After a power cut the removal may be on the disk while the receipt
    // record's write it follows is not: the receipt that comes later would
    // find no record and be lost.
    const int order = qestore_hooks.removal_order(qe->id_s);
    if (order == QE_REMOVE_HELD) {
        qe->flags &= ~QE_STORED_FLAGS;
        return 0;
    }
    return backend.remove2(qe, order == QE_REMOVE_AFTER_SYNC);
}

int qe_db_remove_id(const char *id) {
    return backend.remove_id ? backend.remove_id(id) : -1;
}

int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *qebuf, qe_store_func_t func) {
    if (!qe || !func || qe->id_s[0] == '\0') return -1;
    if (!qebuf) {
        // Ordinary entries pack without a heap allocation.
        char stack[QE_DB_STACKBUF];
        vbuf_t local;
        vbuf_initbuf(&local, stack, sizeof stack);
        int r = qe_db_pack_and_store(connector, qe, &local, func);
        vbuf_freeptr(&local);
        return r;
    }
    qe_db_pack_record(connector, qe, qebuf);
    const char *name = qestore_connector_name(connector);
    const int keylen = static_cast<int>(strlen(qe->id_s));
    if (name)
        xlog(XLOG_DEBUG2, QESTORE_MSG_SAVE_CC, __func__, name, vbuf_length(qebuf), keylen);
    else
        xlog(XLOG_DEBUG2, QESTORE_MSG_SAVE, __func__, vbuf_length(qebuf), keylen);
    return func(connector, qe, qebuf);
}

void qe_db_pack_record(connector_t *connector, QE *qe, vbuf_t *qebuf) {
    vbuf_init(qebuf);
    const char *name = qestore_connector_name(connector);
    if (name) vbuf_append(qebuf, name);
    static const char head[RECORD_HEAD] = {0, 0, 0, 0, 0};
    vbuf_append_fast(qebuf, head, sizeof head);
    storage_pack_qe(qebuf, qe);
}

QE *qe_db_unpack_qe(const char *value, int valuelen, time_t now, vbuf_t *connectorname) {
    if (!value || valuelen <= 0) return nullptr;
    const auto *nul = static_cast<const char *>(memchr(value, 0, static_cast<size_t>(valuelen)));
    if (!nul || value + valuelen - (nul + 1) < RECORD_HEAD - 1) return nullptr;
    QE *qe = qe_create_at(now);
    const char *options = nul + RECORD_HEAD;
    if (qe_unpack_options(qe, options, static_cast<int>(value + valuelen - options)) != 0) {
        qe_free0(qe);
        return nullptr;
    }
    if (connectorname) {
        vbuf_init(connectorname);
        vbuf_append2(connectorname, value, static_cast<int>(nul - value));
    }
    return qe;
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_load_func_t func, void *arg, int flags) {
    // Before any new message gets an id: none may take a stored record's,
    // not even one that does not decode.
    qe_seqno_note_id(key, keylen);
    if (qe_db_passes_over(key, static_cast<size_t>(keylen))) {
        xlog(XLOG_DEBUG, QESTORE_MSG_PASSED_OVER, __func__, keylen, key);
        return 0;
    }
    vbuf_t name;
    vbuf_init0(&name);
    QE *qe = qe_db_unpack_qe(value, valuelen, now, &name);
    if (!qe) {
        vbuf_freeptr(&name);
        return -1;
    }
    qe_option_add2(qe, QSP_KW_ID, key, keylen);
    qe->flags |= flags;
    qe->record_hash = qe_db_record_hash(value, static_cast<size_t>(valuelen));
    // The route log wrote these options' rows when the entry first went
    // through: as new options they would be inserted a second time.
    if (routelog_is_sql())
        qe_foreach_option(
            qe, [](qsp_option_t *o, void *) { qsp_option_setstate(o, QSP_STATE_SAVED); }, nullptr);
    xlog(XLOG_DEBUG2, QESTORE_MSG_LOADING, __func__, keylen, key);
    if (!func) func = qestore_hooks.load_one;
    if (!func) {
        // No connector core to take it: it stays stored, for a later load.
        qe_free0(qe);
        vbuf_freeptr(&name);
        return 0;
    }
    // An entry the callback refuses stays stored; only the copy in memory goes.
    if (func(qe, vbuf_notnull(&name), arg) != 0) qe_free0(qe);
    periodic_log(QESTORE_MSG_LOADED, nullptr);
    vbuf_freeptr(&name);
    return 0;
}

uint64_t qe_db_record_hash(const char *record, size_t len) {
    const uint64_t h = std::hash<std::string_view>{}(std::string_view(record ? record : "", len));
    return h != 0 ? h : 1;
}

int qe_db_keep(qe_db_keep_t *keep, int count) {
    if (!keep || count <= 0) return 0;
    int current = 0, written = 0, kept_earlier = 0, not_stored = 0;
    if (!backend.write_records) {
        // A storage service holds only what it was given (the lists hold
        // what stays in memory), and a caller's operations keep no hash:
        // each is saved.
        for (int i = 0; i < count; ++i) {
            keep[i].result = qe_db_save(keep[i].connector, keep[i].qe, nullptr) == 0 ? 0 : -1;
            if (keep[i].result != 0) ++not_stored;
        }
        xlog(XLOG_DEBUG, QESTORE_MSG_KEEP, __func__, count, 0, count - not_stored, 0, not_stored);
        return not_stored;
    }
    const bool trust = !qe_db_records_unsure();
    // The records to write, back to back, and where each one lies.
    struct pending_t {
        int index;
        size_t offset, len;
        uint64_t hash;
    };
    std::vector<pending_t> pending;
    std::string records;
    auto write_pending = [&] {
        if (pending.empty()) return;
        std::vector<qe_group_op_t> ops;
        ops.reserve(pending.size());
        for (const pending_t &p : pending) {
            const QE *qe = keep[p.index].qe;
            ops.push_back({qe->id_s, strlen(qe->id_s), records.data() + p.offset, p.len});
        }
        std::string err;
        if (backend.write_records(ops.data(), ops.size(), &err) == 0) {
            for (const pending_t &p : pending) {
                keep[p.index].qe->flags |= backend.stored_flag;
                keep[p.index].qe->record_hash = p.hash;
            }
            written += static_cast<int>(pending.size());
        } else {
            xlog(XLOG_ERROR, QESTORE_MSG_KEEP_FAILED, "qe_db_keep",
                 static_cast<int>(pending.size()), err.c_str());
            // An entry stored before keeps that record: kept elsewhere too,
            // it would come back twice.
            for (const pending_t &p : pending) {
                const bool earlier =
                    (keep[p.index].qe->flags & (QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED)) != 0;
                keep[p.index].result = earlier ? 1 : -1;
                if (earlier)
                    ++kept_earlier;
                else
                    ++not_stored;
            }
        }
        pending.clear();
        records.clear();
    };
    char stack[QE_DB_STACKBUF];
    vbuf_t one;
    vbuf_initbuf(&one, stack, sizeof stack);
    for (int i = 0; i < count; ++i) {
        QE *qe = keep[i].qe;
        keep[i].result = 0;
        if (!qe || (qe->flags & QE_FLAG_NOSTORE)) continue;
        if (qe->id_s[0] == '\0') {
            keep[i].result = -1;
            ++not_stored;
            continue;
        }
        qe_db_pack_record(keep[i].connector, qe, &one);
        const size_t len = static_cast<size_t>(vbuf_length(&one));
        const uint64_t hash = qe_db_record_hash(vbuf_tostring(&one), len);
        if (trust && (qe->flags & (QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED)) &&
            qe->record_hash == hash) {
            ++current;
            continue;
        }
        if (!records.empty() && records.size() + len > QE_DB_KEEP_BYTES) write_pending();
        pending.push_back({i, records.size(), len, hash});
        records.append(vbuf_tostring(&one), len);
    }
    write_pending();
    vbuf_freeptr(&one);
    xlog(XLOG_DEBUG, QESTORE_MSG_KEEP, __func__, count, current, written, kept_earlier, not_stored);
    return not_stored;
}

void qe_db_cleanup(void) {}

}  // extern "C"

void qe_db_note_lost_writes(void) {
    lost_writes.store(true);
}

bool qe_db_records_unsure(void) {
    return lost_writes.load();
}

bool qe_db_passes_over(const char *key, size_t keylen) {
    if (!key || !any_passed_over.load()) return false;
    std::lock_guard<std::mutex> g(passed_over_lock);
    return passed_over.count(std::string(key, keylen)) != 0;
}
