// memstore: see memstore.h.
#include "memstore.h"

#include <atomic>
#include <mutex>
#include <set>

#include "message/qe.h"
#include "foundation/log.h"
#include "store/qestore.h"

namespace {

// Guards stored, which the save and remove hooks and the test's own queries share; failing is
// atomic and is read without it.
std::mutex m;
// A multiset, so saving one id twice counts as two copies.
std::multiset<std::string> stored;
std::atomic<bool> failing{false};

int save(connector_t *, QE *qe, vbuf_t *) {
    if (failing.load()) {
        // As every back end does on a failed save.
        xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", "memstore_save", qe_id_s(qe),
             "switched to fail");
        return -1;
    }
    std::lock_guard<std::mutex> g(m);
    stored.insert(qe_id_s(qe));
    qe->flags |= QE_FLAG_TC_STORED;
    return 0;
}

int remove_copy(QE *qe) {
    std::lock_guard<std::mutex> g(m);
    auto it = stored.find(qe_id_s(qe));
    // Erases by iterator, which drops a single copy: after two saves of an id, one removal leaves
    // memstore_count at 1 and memstore_has true. Erasing by key would drop both.
    if (it != stored.end()) stored.erase(it);
    qe->flags &= ~QE_FLAG_TC_STORED;
    return 0;
}

const qestore_ops_t ops{save, remove_copy};

}  // namespace

void memstore_install() {
    qe_db_setops(&ops);
    failing.store(false);
    std::lock_guard<std::mutex> g(m);
    stored.clear();
}

void memstore_uninstall() {
    // The stored ids stay countable until the next install clears them.
    qe_db_setops(nullptr);
}

void memstore_fail(bool on) {
    failing.store(on);
}

int memstore_count() {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(stored.size());
}

bool memstore_has(const std::string &id) {
    std::lock_guard<std::mutex> g(m);
    return stored.count(id) > 0;
}
