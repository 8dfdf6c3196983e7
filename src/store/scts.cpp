// scts: unique service-centre time stamps. See scts.h.
#include "store/scts.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/tcdriver.h"

namespace {

// One heap block: the stamp, then the address and its terminator.
struct sctsentry_t {
    time_t scts;
    // Declared with one element but allocated to fit the whole address, so sizeof does not give an
    // entry's real size and entries must not be copied by value.
    char destaddr[1];
};

sctsentry_t *sctsentry_create(time_t scts, const char *destaddr) {
    const size_t len = strlen(destaddr);
    auto *e = static_cast<sctsentry_t *>(malloc(offsetof(sctsentry_t, destaddr) + len + 1));
    e->scts = scts;
    memcpy(e->destaddr, destaddr, len + 1);
    return e;
}

// By stamp, equal stamps by address.
struct sctsentry_compare {
    bool operator()(const sctsentry_t *a, const sctsentry_t *b) const {
        // The address breaks ties because the set drops equal keys: without it, two destinations
        // stamped in the same second would leave the second entry out of the list, never to be
        // trimmed or freed.
        if (a->scts != b->scts) return a->scts < b->scts;
        return strcmp(a->destaddr, b->destaddr) < 0;
    }
};

// scts_tree_lock guards scts_map (destination -> its current entry) and
// scts_trimlist (every current entry; owns the blocks).
std::mutex scts_tree_lock;
TCMAP *scts_map = nullptr;
std::set<sctsentry_t *, sctsentry_compare> *scts_trimlist = nullptr;

// The operations of the selected back end; unset: no-ops.
int (*scts_db_backend_init)(void) = nullptr;
time_t (*scts_db_backend_for)(const char *, time_t) = nullptr;
void (*scts_db_backend_trim)(void) = nullptr;
void (*scts_db_backend_shutdown)(void) = nullptr;

}  // namespace

extern "C" {

// Needs to run before scts_db_init, which does nothing and still returns 0 while no operations are
// installed. Any value, even an unsupported one, installs the same four functions.
void scts_db_setbackend(backend_t backend) {
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        xlog(XLOG_INFO, SCTS_MSG_UNSUPPORTED, __func__);
    scts_db_backend_init = scts_tc_init;
    scts_db_backend_for = scts_tc_for;
    scts_db_backend_trim = scts_tc_trim;
    scts_db_backend_shutdown = scts_tc_shutdown;
}

int scts_db_init(void) {
    return scts_db_backend_init ? scts_db_backend_init() : 0;
}

time_t scts_db_for(const char *destaddr, time_t now) {
    // With no back end the time passes through unchanged, so repeated calls within one second get
    // equal stamps.
    return scts_db_backend_for ? scts_db_backend_for(destaddr, now) : now;
}

void scts_db_trim(void) {
    if (scts_db_backend_trim) scts_db_backend_trim();
}

void scts_db_shutdown(void) {
    if (scts_db_backend_shutdown) scts_db_backend_shutdown();
}

int scts_tc_init(void) {
    std::lock_guard<std::mutex> guard(scts_tree_lock);
    if (!scts_map) scts_map = tcmapnew();
    if (!scts_trimlist) scts_trimlist = new std::set<sctsentry_t *, sctsentry_compare>();
    return 0;
}

time_t scts_tc_for(const char *destaddr, time_t now) {
    // Null and empty addresses share one entry, and so one sequence of stamps.
    if (!destaddr) destaddr = "";
    const int klen = static_cast<int>(strlen(destaddr));
    std::lock_guard<std::mutex> guard(scts_tree_lock);
    if (!scts_map || !scts_trimlist) return now;
    time_t stamp = now;
    int vsiz = 0;
    if (const void *v = tcmapget(scts_map, destaddr, klen, &vsiz); v && vsiz == sizeof(void *)) {
        sctsentry_t *old;
        memcpy(&old, v, sizeof old);
        const time_t previous = old->scts;
        // The set compares through the pointer, so the entry has to leave it before being freed.
        // For the same reason a stamp is never changed in place; a new entry replaces the old one.
        scts_trimlist->erase(old);
        free(old);
        // With a previous stamp of 100, calls at 100 and again at 100 get 101 and 102; a call at
        // 105 then gets 105.
        if (previous >= now) {
            stamp = previous + 1;
            xlog(XLOG_DEBUG2, SCTS_MSG_MOVING, __func__, static_cast<long>(stamp), destaddr);
        }
    }
    xlog(XLOG_DEBUG, SCTS_MSG_GETS, __func__, destaddr, static_cast<long>(stamp));
    sctsentry_t *e = sctsentry_create(stamp, destaddr);
    // Overwrites the pointer to the entry freed above, under the same lock, so no other thread can
    // look up the stale one.
    tcmapput(scts_map, destaddr, klen, &e, sizeof e);
    scts_trimlist->insert(e);
    return stamp;
}

void scts_tc_trim_at(time_t now) {
    std::lock_guard<std::mutex> guard(scts_tree_lock);
    if (!scts_trimlist || scts_trimlist->empty()) return;
    xlog(XLOG_DEBUG2, SCTS_MSG_TRIMMING, __func__, static_cast<int>(scts_trimlist->size()),
         static_cast<long>(now));
    while (!scts_trimlist->empty()) {
        sctsentry_t *e = *scts_trimlist->begin();
        // The oldest stamp comes first, so the first one kept ends the loop. At now 100, stamp 98
        // goes and 99 stays.
        if (e->scts > now - SCTS_KEEP_SECS) break;
        scts_trimlist->erase(scts_trimlist->begin());
        // The key is read from the entry itself, so the map removal precedes the free.
        tcmapout(scts_map, e->destaddr, static_cast<int>(strlen(e->destaddr)));
        free(e);
    }
}

// Stamps come from the offset wall clock, so they are judged on it too: the
// plain clock would keep or drop them early by TIME_OFFSET.
void scts_tc_trim(void) {
    scts_tc_trim_at(xgetsecs2(__func__));
}

void scts_tc_shutdown(void) {
    std::lock_guard<std::mutex> guard(scts_tree_lock);
    xlog(XLOG_DEBUG2, SCTS_MSG_SHUTDOWN, __func__, static_cast<void *>(scts_map));
    if (scts_trimlist) {
        for (sctsentry_t *e : *scts_trimlist) free(e);
        delete scts_trimlist;
        // Null pointers make later calls return now or do nothing, until scts_tc_init builds both
        // containers again.
        scts_trimlist = nullptr;
    }
    if (scts_map) {
        tcmapdel(scts_map);
        scts_map = nullptr;
    }
}

}  // extern "C"
