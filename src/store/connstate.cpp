// connstate: the connector state store. See connstate.h.
#include "store/connstate.h"

#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "store/ldb.h"
#include "store/tcdriver.h"

namespace {

// What the store has open. Set by connectorstate_init before any connector
// is built and cleared by connectorstate_shutdown after every thread that
// saves has ended; saves (session threads) and loads (the building thread)
// only read the handles.
struct connstate_store_t {
    backend_t kind = BACKEND_NONE;
    ldb_t *ldb = nullptr;
    // The hash file and its lock: every use of hdb, including closing and
    // removing it once empty, happens under hdb_lock.
    std::mutex hdb_lock;
    TCHDB *hdb = nullptr;
};

connstate_store_t store;

// Puts (or with an empty value deletes) the record in the hash file. Caller
// holds hdb_lock. 0, or -1 with the ERROR line.
int hdb_write(const char *key, const vbuf_t *value) {
    int klen = static_cast<int>(strlen(key));
    bool ok;
    if (vbuf_length(value) > 0) {
        ok = tc_put(store.hdb, key, klen, vbuf_tostring(value), vbuf_length(value));
    } else {
        ok = tchdbout(store.hdb, key, klen) || tchdbecode(store.hdb) == TCENOREC;
    }
    if (ok) return 0;
    int code = tchdbecode(store.hdb);
    xlog(XLOG_ERROR, connstate_msg::SAVE_FAILED, "connectorstate_save", key, code,
         tchdberrmsg(code));
    return -1;
}

// Caller holds hdb_lock.
void drop_hdb_if_empty_locked() {
    if (store.hdb == nullptr || store.kind != BACKEND_LEVELDB) return;
    if (tchdbrnum(store.hdb) > 0) return;
    tc_close(store.hdb);
    store.hdb = nullptr;
    tc_remove(CONNSTATE_DBNAME);
}

}  // namespace

extern "C" {

int connectorstate_init(backend_t kind) {
    connectorstate_shutdown();
    if (kind == BACKEND_TC) {
        store.kind = kind;
        std::lock_guard<std::mutex> guard(store.hdb_lock);
        if (tc_init2(CONNSTATE_DBNAME, &store.hdb, 0, 0) != 0 || store.hdb == nullptr) {
            store.kind = BACKEND_NONE;
            return -1;
        }
        return 0;
    }
    if (kind != BACKEND_LEVELDB) return -1;
    store.kind = kind;
    store.ldb = ldb_open(CONNSTATE_DBNAME);
    if (store.ldb == nullptr) {
        store.kind = BACKEND_NONE;
        return -1;
    }
    // An old hash file is read and kept current until it is empty; one that
    // cannot be opened has been moved aside by the wrapper, and start-up
    // must not go on as if the states it held were known.
    std::lock_guard<std::mutex> guard(store.hdb_lock);
    if (tc_init2(CONNSTATE_DBNAME, &store.hdb, 0, TC_FLAG_MUST_EXIST) != 0) {
        store.hdb = nullptr;
        ldb_close(store.ldb);
        store.ldb = nullptr;
        store.kind = BACKEND_NONE;
        return -1;
    }
    drop_hdb_if_empty_locked();
    return 0;
}

void connectorstate_shutdown(void) {
    {
        std::lock_guard<std::mutex> guard(store.hdb_lock);
        if (store.hdb != nullptr) tc_close(store.hdb);
        store.hdb = nullptr;
    }
    if (store.ldb != nullptr) ldb_close(store.ldb);
    store.ldb = nullptr;
    store.kind = BACKEND_NONE;
}

int connectorstate_save_state(const char *name, const connectorstate_t *state) {
    if (state == nullptr || store.kind == BACKEND_NONE) return 0;
    const char *key = name != nullptr ? name : "";
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_connectorstate(&value, state);
    xlog(XLOG_DEBUG2, connstate_msg::ENCODED, "connectorstate_save", key, vbuf_length(&value));
    int rc = 0;
    if (store.ldb != nullptr &&
        ldb_update_record2(store.ldb, key, static_cast<int>(strlen(key)), &value) != 0) {
        xlog(XLOG_ERROR, connstate_msg::LDB_SAVE_FAILED, "connectorstate_save", key);
        rc = -1;
    }
    {
        std::lock_guard<std::mutex> guard(store.hdb_lock);
        if (store.hdb != nullptr && hdb_write(key, &value) != 0) rc = -1;
        drop_hdb_if_empty_locked();
    }
    vbuf_freeptr(&value);
    return rc;
}

int connectorstate_load_state(const char *name, connectorstate_t *state) {
    if (state == nullptr || store.kind == BACKEND_NONE) return 0;
    const char *key = name != nullptr ? name : "";
    int found = 0;
    int klen = static_cast<int>(strlen(key));
    xlog(XLOG_DEBUG2, connstate_msg::ENTER, "connectorstate_load", key);
    vbuf_t value;
    vbuf_init0(&value);
    if (store.ldb != nullptr) ldb_read_vbuf2(store.ldb, key, klen, &value);
    if (vbuf_length(&value) == 0) {
        std::lock_guard<std::mutex> guard(store.hdb_lock);
        int len = 0;
        if (store.hdb != nullptr) {
            if (void *p = tchdbget(store.hdb, key, klen, &len)) {
                vbuf_append2(&value, static_cast<const char *>(p), len);
                free(p);
            }
        }
    }
    if (vbuf_length(&value) > 0) {
        xlog(XLOG_DEBUG2, connstate_msg::FOUND, "connectorstate_load", key, vbuf_length(&value));
        if (storage_unpack_connectorstate(&value, state) == 0)
            found = 1;
        else
            xlog(XLOG_WARNING, connstate_msg::UNDECODABLE, "connectorstate_load", key,
                 vbuf_length(&value));
    }
    vbuf_freeptr(&value);
    return found;
}

void connectorstate_delete_tcdb_if_empty(void) {
    std::lock_guard<std::mutex> guard(store.hdb_lock);
    drop_hdb_if_empty_locked();
}

}  // extern "C"
