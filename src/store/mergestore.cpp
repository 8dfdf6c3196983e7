// mergestore: the "merge" database of the reassembly of incoming parts.
#include "store/mergestore.h"

#include <cstring>
#include <mutex>

#include "foundation/vbuftype.h"
#include "foundation/log.h"
#include "message/qe.h"
#include "store/ldb.h"

namespace {

constexpr const char *MERGE_DB_NAME = "merge";

std::mutex db_lock;  // guards db (open, close); the handle locks itself
ldb_t *db = nullptr;

ldb_t *handle() {
    std::lock_guard<std::mutex> g(db_lock);
    return db;
}

int store_record(connector_t *, QE *qe, vbuf_t *qebuf) {
    ldb_t *h = handle();
    if (h == nullptr) return -1;
    ldb_op_t op{};
    op.key = qe->id_s;
    op.keylen = strlen(qe->id_s);
    op.value = vbuf_notnull(qebuf);
    op.valuelen = static_cast<size_t>(vbuf_length(qebuf));
    return ldb_write_batch(h, &op, 1, true, nullptr, 0);
}

struct load_arg_t {
    qe_load_func_t func;
    void *arg;
};

bool load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *arg) {
    auto *la = static_cast<load_arg_t *>(arg);
    // A record that does not decode is left where it is: it is no part that
    // could be sent, and deleting it would hide what went wrong.
    qe_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), now,
                        la->func, la->arg, 0);
    return true;
}

}  // namespace

extern "C" {

int merge_db_open(void) {
    std::lock_guard<std::mutex> g(db_lock);
    if (db != nullptr) return 0;
    db = ldb_open(MERGE_DB_NAME);
    return db != nullptr ? 0 : -1;
}

void merge_db_close(void) {
    ldb_t *h = nullptr;
    {
        std::lock_guard<std::mutex> g(db_lock);
        h = db;
        db = nullptr;
    }
    if (h != nullptr) ldb_close(h);
}

int merge_db_isopen(void) {
    return handle() != nullptr ? 1 : 0;
}

int merge_db_store(connector_t *connector, QE *qe) {
    if (qe == nullptr || handle() == nullptr) return -1;
    return qe_db_pack_and_store(connector, qe, nullptr, store_record);
}

int merge_db_delete(const char *id) {
    ldb_t *h = handle();
    if (h == nullptr || id == nullptr || *id == '\0') return -1;
    return ldb_update_record3(h, id, static_cast<int>(strlen(id)), nullptr, 0);
}

int merge_db_loadall(time_t now, qe_load_func_t func, void *arg) {
    ldb_t *h = handle();
    if (h == nullptr) return -1;
    load_arg_t la{func, arg};
    (void)now;
    return ldb_foreach(h, load_one, &la);
}

int merge_db_count(void) {
    ldb_t *h = handle();
    if (h == nullptr) return -1;
    return ldb_foreach(h, nullptr, nullptr);
}

}  // extern "C"
