/*
 * Holds queue entries that have no connector in one shared list, reached through an atomic pointer
 * that is null until orphans_init and again after orphans_flush; adding works only in between.
 */
#include "core/orphans.h"

#include <atomic>

#include "core/qeutil.h"
#include "foundation/log.h"
#include "store/qestore.h"
#include "foundation/listtype.h"

namespace {

// Opened at start-up and closed at shutdown by the main thread; the pointer
// is atomic so that adders on instance threads see either state.
std::atomic<list_t *> orphans{nullptr};
std::atomic<int> maxsize{10000};

}  // namespace

extern "C" {

void orphans_init(void) {
    if (orphans.load() != nullptr) return;
    orphans.store(list_create(LISTTYPE_AVL_BRISK, queuecompare, nullptr));
}

int orphans_add(QE *qe) {
    list_t *l = orphans.load();
    if (qe == nullptr || l == nullptr) return -1;
    list_insert(l, qe);
    return 0;
}

int orphans_count(void) {
    return list_size(orphans.load());
}

void orphans_flush(int save) {
    // Swapping in null before emptying makes adds that start later return -1, and a second flush
    // finds nothing to do.
    list_t *l = orphans.exchange(nullptr);
    if (l == nullptr) return;
    queue_clear(nullptr, l, save);
    list_destroy(l);
}

void orphans_expire(void) {}
void orphans_refresh(dynconf3_t *) {}
void orphans_reroute(void) {}
void orphans_cleanup(void) {}
int orphans_add2(QE *qe, int save) {
    // Checked before the save, so an entry refused here is not written to the store.
    if (qe == nullptr || orphans.load() == nullptr) return -1;
    // An entry with post_response set skips the save, and a failed save does not change the return
    // value.
    if (save != 0 && qe->post_response == nullptr && qe_db_save(nullptr, qe, nullptr) != 0)
        xlog(XLOG_ERROR, "%s: saving orphan qe %s failed, kept in memory only\n", "orphans_add2",
             qe_id_s(qe));
    return orphans_add(qe);
}

list_t *orphans_list(void) {
    return orphans.load();
}

void orphans_setmaxsize(int size) {
    maxsize.store(size);
}

int orphans_getmaxsize(void) {
    return maxsize.load();
}

}  // extern "C"
