// syncmarks: see syncmarks.h.
#include "store/syncmarks.h"

void syncmarks_written(syncmarks_t *m) {
    m->unsynced.store(true);
    m->writes.fetch_add(1);
}

uint64_t syncmarks_mark(const syncmarks_t *m) {
    return m->writes.load();
}

bool syncmarks_reached(const syncmarks_t *m, uint64_t mark) {
    return m->synced.load() >= mark;
}

void syncmarks_raise(syncmarks_t *m, uint64_t n) {
    uint64_t was = m->synced.load();
    while (was < n && !m->synced.compare_exchange_weak(was, n)) {
    }
}

void syncmarks_reopened(syncmarks_t *m, bool synced_all) {
    m->failed.store(false);
    if (synced_all) syncmarks_raise(m, m->writes.load());
}

int syncmarks_sync(syncmarks_t *m, const std::function<bool()> &sync) {
    if (!m->unsynced.load() && m->synced.load() >= m->writes.load()) return 0;
    std::lock_guard<std::mutex> guard(m->lock);
    // Every write counted so far set `unsynced` before it was counted.
    const uint64_t upto = m->writes.load();
    // Cleared first: a write that ends from here on sets it again and is
    // left to the next sync. Found clear, it was cleared by a sync that
    // succeeded (a failed one sets it again before it lets the lock go) or
    // by a synced write.
    if (m->unsynced.exchange(false)) {
        if (m->failed.load() || !sync()) {
            m->failed.store(true);
            m->unsynced.store(true);
            return -1;
        }
    }
    syncmarks_raise(m, upto);
    return 0;
}
