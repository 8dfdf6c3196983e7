#include "store/qestore.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/qe.h"
#include "foundation/log.h"
#include "store/seqno.h"

namespace {

// Installed at start-up before any thread runs; read without a lock.
std::atomic<const qestore_ops_t *> store_ops{nullptr};

constexpr int32_t STORED_FLAGS = QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED | QE_FLAG_FETCHED;

}  // namespace

extern "C" {

int qe_db_getid(QE *qe) {
    if (qe == nullptr) return -1;
    if (qe->id_s[0] != '\0') return 0;
    int64_t id = 0;
    char text[SEQNO_TEXT_SIZE];
    if (xgetseqno(&id, text) != 0) {
        // An id the counter has not made durable could be handed out twice
        // after a crash: the message is refused instead.
        xlog(XLOG_ERROR, QESTORE_MSG_NO_ID, __func__);
        return -1;
    }
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%s", text);
    return 0;
}

int qe_db_queue_internally(void) {
    return 1;
}

void qe_db_setops(const qestore_ops_t *ops) {
    store_ops.store(ops);
}

int qe_db_save(connector_t *connector, QE *qe, vbuf_t *buffer) {
    if (qe == nullptr) return -1;
    if (qe->flags & QE_FLAG_NOSTORE) return 0;
    const qestore_ops_t *ops = store_ops.load();
    if (ops == nullptr || ops->save == nullptr) return -1;
    return ops->save(connector, qe, buffer);
}

int qe_db_remove(QE *qe) {
    if (qe == nullptr || (qe->flags & STORED_FLAGS) == 0) return 0;
    const qestore_ops_t *ops = store_ops.load();
    if (ops == nullptr || ops->remove == nullptr) return 0;
    return ops->remove(qe);
}

dirinfo_t *dirinfo_create(void) {
    auto *dir = static_cast<dirinfo_t *>(calloc(1, sizeof(dirinfo_t)));
    if (dir == nullptr) abort();
    dir->lock = mutex_create();
    return dir;
}

void dirinfo_free(dirinfo_t *dir) {
    if (dir == nullptr) return;
    mutex_destroy(dir->lock);
    free(dir);
}

void dirinfo_addchild(dirinfo_t *dir) {
    if (dir == nullptr) return;
    mutex_lock(dir->lock);
    int count = ++dir->count;
    mutex_unlock(dir->lock);
    xlog(XLOG_DEBUG2, QESTORE_MSG_ADDCHILD, __func__, static_cast<void *>(dir), count);
}

int dirinfo_count(dirinfo_t *dir) {
    if (dir == nullptr) return 0;
    mutex_lock(dir->lock);
    int count = dir->count;
    mutex_unlock(dir->lock);
    return count;
}

}  // extern "C"
