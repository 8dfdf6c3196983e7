// satstore: the SAT entry stores, the Tokyo Cabinet file sat.hdb and the
// LevelDB "sat" (see sat.h). The LevelDB back end also reads an older
// sat.hdb: its entries move into LevelDB as they enter the index, and the
// file goes once it is empty.
#include <uuid/uuid.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/ldb.h"
#include "store/sat.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr int LOGS = XLOG_SAT;
constexpr const char *DBNAME = "sat";

struct Backend {
    int (*init)(void) = nullptr;
    void (*shutdown)(void) = nullptr;
    int (*save_data)(satentry_t *, const vbuf_t *) = nullptr;
    void (*remove_entry)(satentry_t *) = nullptr;
    int (*loadall)(void) = nullptr;
    int stored_flag = 0;  // the entry flag of this back end's own store
};

Backend backend;

// tclock guards tc and the deferred deletes; it is the innermost SAT lock.
TCHDB *tc = nullptr;
mutex_t *tclock = nullptr;
// While sat.hdb is walked, its deletes wait until the walk ends.
bool tc_walking = false;
std::vector<std::string> tc_deferred;
ldb_t *ldb = nullptr;
// Ids of the entries moved from sat.hdb during the load: the LevelDB walk
// that follows meets them again and must neither load nor delete them.
std::set<std::string> *moved = nullptr;

struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
};

const char *str(const vbuf_t *vb) {
    return vb != nullptr ? vbuf_tostring(vb) : "";
}

const char *uuid_key(const satentry_t *e) {
    return reinterpret_cast<const char *>(e->uuid);
}

// ---- Tokyo Cabinet ----

int sat_tc_init2(int flags) {
    if (tc == nullptr) {
        const int r = tc_init2(DBNAME, &tc, -1, (flags & 0x1) ? TC_FLAG_MUST_EXIST : 0);
        if (r != 0) return (flags & 0x1) ? 0 : r;
    }
    if (tclock == nullptr) tclock = mutex_create();
    return 0;
}

int sat_tc_init(void) {
    return sat_tc_init2(0);
}

void sat_tc_close(void) {
    if (tc != nullptr) tc_close(tc);
    tc = nullptr;
    if (tclock != nullptr) mutex_destroy(tclock);
    tclock = nullptr;
}

void sat_tc_shutdown(void) {
    sat_tc_close();
}

int sat_tc_save_data(satentry_t *e, const vbuf_t *data) {
    if (tc == nullptr || tclock == nullptr) return -1;
    mutex_lock(tclock);
    const bool ok = tc_put(tc, e->uuid, SAT_UUID_SIZE, vbuf_tostring(data), vbuf_length(data));
    mutex_unlock(tclock);
    if (!ok) {
        xlog(LOGS | XLOG_ERROR, SAT_MSG_NOT_SAVED, "sat_tc_save_data", str(e->sourceaddr),
             str(e->sat_sourceaddr));
        return -1;
    }
    e->flags |= SATENTRY_IN_TC;
    return 0;
}

// A failed delete keeps the flag, so the record is deleted again later.
void sat_tc_remove_entry(satentry_t *e) {
    if (!(e->flags & SATENTRY_IN_TC) || !e->has_uuid || tc == nullptr || tclock == nullptr) return;
    mutex_lock(tclock);
    bool ok = true;
    if (tc_walking)
        tc_deferred.emplace_back(uuid_key(e), SAT_UUID_SIZE);
    else
        ok = tchdbout(tc, e->uuid, SAT_UUID_SIZE) || tchdbecode(tc) == TCENOREC;
    mutex_unlock(tclock);
    if (!ok) {
        xlog(LOGS | XLOG_ERROR, SAT_MSG_NOT_REMOVED, "sat_tc_remove_entry");
        return;
    }
    e->flags &= ~SATENTRY_IN_TC;
}

// Hands every record of sat.hdb to the index; records it does not take
// (expired, outside their pool, duplicate, undecodable, a key that is not an
// entry id) are deleted, so the file holds only the entries in memory.
int sat_tc_walk(time_t now) {
    if (tc == nullptr) return 0;
    mutex_lock(tclock);
    tc_walking = true;
    mutex_unlock(tclock);
    std::vector<std::string> rejected;
    tchdbiterinit(tc);
    int klen = 0;
    while (void *key = tchdbiternext(tc, &klen)) {
        int vlen = 0;
        void *value = tchdbget(tc, key, klen, &vlen);
        int r = -1;
        if (value != nullptr && klen == SAT_UUID_SIZE)
            r = sat_add_loaded(static_cast<const char *>(key), klen,
                               static_cast<const char *>(value), vlen, SATENTRY_IN_TC, now);
        else if (klen != SAT_UUID_SIZE)
            xlog(LOGS | XLOG_WARNING, SAT_MSG_BAD_KEY, "sat_tc_loadall", klen);
        if (r != 0)
            rejected.emplace_back(static_cast<const char *>(key), static_cast<size_t>(klen));
        free(value);
        free(key);
    }
    mutex_lock(tclock);
    tc_walking = false;
    rejected.insert(rejected.end(), tc_deferred.begin(), tc_deferred.end());
    tc_deferred.clear();
    int failed = 0;
    for (const std::string &k : rejected)
        if (!tchdbout(tc, k.data(), static_cast<int>(k.size())) && tchdbecode(tc) != TCENOREC)
            failed++;
    mutex_unlock(tclock);
    if (failed > 0) xlog(LOGS | XLOG_ERROR, SAT_MSG_NOT_REMOVED, "sat_tc_loadall");
    return 0;
}

int sat_tc_loadall(void) {
    if (sat_tc_init2(0x1) != 0) return -1;
    if (tc == nullptr) return 0;
    return sat_tc_walk(xgetsecs2("sat_tc_loadall"));
}

void tc_remove_if_empty(void) {
    if (tc != nullptr) tc_close_and_remove_empty(&tc, &tclock, DBNAME);
}

// ---- LevelDB ----

int sat_leveldb_init(void) {
    xlog(LOGS | XLOG_DEBUG, SAT_MSG_ENTER, "sat_leveldb_init");
    sat_tc_init2(0x1);
    if (ldb == nullptr) ldb = ldb_open(DBNAME);
    return ldb != nullptr ? 0 : -1;
}

int sat_leveldb_save_data(satentry_t *e, const vbuf_t *data) {
    xlog(LOGS | XLOG_DEBUG2, SAT_MSG_LDB_SAVE, "sat_leveldb_save_data", str(e->sourceaddr),
         str(e->sat_sourceaddr), vbuf_length(data));
    if (ldb == nullptr) return -1;
    if (ldb_update_record2(ldb, uuid_key(e), SAT_UUID_SIZE, data) != 0) return -1;
    e->flags |= SATENTRY_IN_LEVELDB;
    // Moved: the old file's copy goes.
    if (e->flags & SATENTRY_IN_TC) {
        if (moved != nullptr) moved->emplace(uuid_key(e), SAT_UUID_SIZE);
        sat_tc_remove_entry(e);
    }
    return 0;
}

void sat_leveldb_remove_entry(satentry_t *e) {
    if (e->flags & SATENTRY_IN_TC) {
        sat_tc_remove_entry(e);
        if (!tc_walking) tc_remove_if_empty();
    }
    if ((e->flags & SATENTRY_IN_LEVELDB) && e->has_uuid && ldb != nullptr) {
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_LDB_REMOVE, "sat_leveldb_remove_entry");
        if (ldb_update_record3(ldb, uuid_key(e), SAT_UUID_SIZE, nullptr, 0) == 0)
            e->flags &= ~SATENTRY_IN_LEVELDB;
    }
}

bool leveldb_loadone(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
                     void *) {
    if (moved != nullptr && moved->count(std::string(key, keylen)) > 0) return true;
    int r = -1;
    if (keylen == static_cast<size_t>(SAT_UUID_SIZE))
        r = sat_add_loaded(key, static_cast<int>(keylen), value, static_cast<int>(valuelen),
                           SATENTRY_IN_LEVELDB, now);
    else
        xlog(LOGS | XLOG_WARNING, SAT_MSG_BAD_KEY, "sat_leveldb_loadall", static_cast<int>(keylen));
    // Records the index does not take would otherwise stay for ever.
    if (r != 0) ldb_update_record3(ldb, key, static_cast<int>(keylen), nullptr, 0);
    return true;
}

int sat_leveldb_loadall(void) {
    xlog(LOGS | XLOG_DEBUG2, SAT_MSG_ENTER, "sat_leveldb_loadall");
    if (ldb == nullptr && sat_leveldb_init() != 0) return -1;
    const time_t now = xgetsecs2("sat_leveldb_loadall");
    std::set<std::string> moved_now;
    moved = &moved_now;
    if (tc != nullptr) {
        sat_tc_walk(now);
        tc_remove_if_empty();
    }
    ldb_foreach(ldb, leveldb_loadone, nullptr);
    moved = nullptr;
    return 0;
}

void sat_leveldb_shutdown(void) {
    sat_tc_close();
    xlog(LOGS | XLOG_DEBUG, SAT_MSG_LDB_SHUTDOWN, "sat_leveldb_shutdown", static_cast<void *>(ldb));
    ldb_close(ldb);
    ldb = nullptr;
}

}  // namespace

extern "C" {

void sat_db_setbackend(backend_t kind) {
    switch (kind) {
        case BACKEND_TC:
        case BACKEND_FILE:
            backend.init = sat_tc_init;
            backend.shutdown = sat_tc_shutdown;
            backend.save_data = sat_tc_save_data;
            backend.remove_entry = sat_tc_remove_entry;
            backend.loadall = sat_tc_loadall;
            backend.stored_flag = SATENTRY_IN_TC;
            break;
        case BACKEND_LEVELDB:
            backend.init = sat_leveldb_init;
            backend.shutdown = sat_leveldb_shutdown;
            backend.save_data = sat_leveldb_save_data;
            backend.remove_entry = sat_leveldb_remove_entry;
            backend.loadall = sat_leveldb_loadall;
            backend.stored_flag = SATENTRY_IN_LEVELDB;
            break;
        default:
            backend = Backend{};
            break;
    }
}

int sat_db_init(void) {
    return backend.init != nullptr ? backend.init() : 0;
}

int sat_db_loadall(void) {
    return backend.loadall != nullptr ? backend.loadall() : 0;
}

void sat_db_shutdown(void) {
    if (backend.shutdown != nullptr) backend.shutdown();
}

int sat_db_save(satentry_t *entry) {
    if (entry == nullptr || entry->list == nullptr || backend.save_data == nullptr) return -1;
    if (!entry->has_uuid) {
        uuid_generate_random(entry->uuid);
        entry->has_uuid = 1;
    }
    vbuf_t data;
    char stack[4096];
    vbuf_initbuf(&data, stack, sizeof stack);
    Vbuf destkey, poolname;
    vbuf_append(&destkey.vb, entry->list->destaddr.c_str());
    vbuf_append(&poolname.vb, entry->list->pool->name.c_str());
    storage_pack_sat(&data, entry, &destkey.vb, &poolname.vb);
    const int r = backend.save_data(entry, &data);
    vbuf_freeptr(&data);
    return r;
}

int sat_db_save_if_needed(satentry_t *entry) {
    if (entry == nullptr || (entry->flags & backend.stored_flag)) return 0;
    return sat_db_save(entry);
}

void sat_db_remove_entry(satentry_t *entry) {
    if (entry != nullptr && backend.remove_entry != nullptr) backend.remove_entry(entry);
}

}  // extern "C"
