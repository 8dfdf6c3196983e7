// orphans: the orphan queue. See orphans.h.
#include "core/queue/orphans.h"
#include "core/connector/upcalls.h"

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/connector/connector.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/qestore.h"

namespace {

// Opened at start-up and closed at shutdown by the main thread; the pointer
// is atomic so that adders on instance threads see either state. The list
// object itself is never replaced while open: rerouting empties it under its
// lock instead, so a caller holding orphans_list() never sees it freed.
std::atomic<list_t *> orphans{nullptr};
std::atomic<int> maxsize{ORPHANS_DEFAULT_SIZE};
// Calls of orphans_expire still to skip (main thread only).
int expire_skip = 0;

// The stand-ins for a vanished connector, alive for one call.
struct substitute_t {
    connector_t connector{};
    connectorchild_t cc{};
    substitute_t(const char *connector_name, bool with_connector) {
        orphan_init_connector(&connector, connector_name);
        orphan_init_cc(&cc, with_connector ? &connector : nullptr);
    }
    ~substitute_t() {
        orphan_cc_clear(&cc);
        free(connector.name);
    }
    substitute_t(const substitute_t &) = delete;
    substitute_t &operator=(const substitute_t &) = delete;
};

connector_t *named_connector(QE *qe) {
    const char *name = qe_option_get(qe, QSP_KW_CONNECTOR);
    return name != nullptr && *name != '\0' ? connector_getbyname(name) : nullptr;
}

int select_all(void *, void *) {
    return 1;
}

struct expire_sel_t {
    time_t now;
};

int select_expired(void *item, void *arg) {
    time_t at = qe_expire_at(static_cast<QE *>(item));
    return at > 0 && at < static_cast<expire_sel_t *>(arg)->now ? 1 : 0;
}

struct owner_sel_t {
    bool admin;
    std::string user;
};

int select_owned(void *item, void *arg) {
    auto *sel = static_cast<owner_sel_t *>(arg);
    if (sel->admin) return 1;
    if (sel->user.empty()) return 0;
    auto *qe = static_cast<QE *>(item);
    const char *u = qe_option_get(qe, QSP_KW_USERNAME);
    if (u != nullptr && sel->user == u) return 1;
    int len = 0;
    const char *x = qe_option_get2(qe, QSP_KW_XUSERNAME, &len);
    return sel->user == std::string(x != nullptr ? x : "", static_cast<size_t>(len)) ? 1 : 0;
}

// Ends an orphan dropped for the limit: on the dummy instance of the
// connector it came from, or on the substitute.
void end_dropped(QE *qe) {
    if (connector_t *c = named_connector(qe)) {
        connector_terminateqe2(connector_getdummychild(c), qe, CONNECTOR_EVENT_EXPIRE, 0,
                               QSP_STATUS_ORPHANED, 0, nullptr);
        return;
    }
    substitute_t sub(orphans_msg::SUBSTITUTE_NONE, true);
    connector_terminateqe2(&sub.cc, qe, CONNECTOR_EVENT_EXPIRE, 0, QSP_STATUS_ORPHANED, 0, nullptr);
}

}  // namespace

extern "C" {

void orphans_init(void) {
    if (orphans.load() != nullptr) return;
    maxsize.store(ORPHANS_DEFAULT_SIZE);
    expire_skip = 0;
    list_t *l = list_create(LISTTYPE_LL, nullptr, nullptr);
    // Orphans are queued messages too: the total queue size counts them.
    queue_index_attach(l);
    orphans.store(l);
}

void orphans_refresh(dynconf3_t *dc3) {
    int size =
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_ORPHANSSIZE, ORPHANS_DEFAULT_SIZE));
    xlog(XLOG_DEBUG, orphans_msg::SIZE, "orphans_refresh", size);
    maxsize.store(size);
}

void orphans_cleanup(void) {
    list_t *l = orphans.exchange(nullptr);
    if (l == nullptr) return;
    // Every orphan left is stored (or was saved by the flush): only the
    // memory goes.
    while (auto *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
    list_destroy(l);
}

int orphan_add(QE *qe, int save) {
    list_t *l = orphans.load();
    if (qe == nullptr || l == nullptr) return -1;
    if (maxsize.load() < 0) return -1;
    xlog(XLOG_DEBUG, orphans_msg::ADD, "orphan_add", qe_id_s(qe), list_size(l));
    if (save != 0 && qe->post_response == nullptr && qe_db_save(nullptr, qe, nullptr) != 0)
        xlog(XLOG_ERROR, orphans_msg::SAVE_FAILED, "orphan_add", qe_id_s(qe));
    list_insertx(l, qe);
    // A limit lowered meanwhile to "none" keeps nothing either.
    int max = maxsize.load();
    if (max < 0) max = 0;
    while (list_size(l) > max) {
        auto *oldest = static_cast<QE *>(list_extractfirst(l));
        if (oldest == nullptr) break;
        end_dropped(oldest);
    }
    xlog(XLOG_DEBUG2, orphans_msg::EXIT, "orphan_add");
    return 0;
}

int orphan_add_or_end(QE *qe, int save) {
    if (qe == nullptr) return -1;
    if (orphan_add(qe, save) == 0) return 0;
    if (orphans.load() == nullptr) return -1;
    xlog(XLOG_DEBUG, orphans_msg::NO_QUEUE, "orphan_add_or_end", qe_id_s(qe));
    end_dropped(qe);
    return 0;
}

int orphans_add2(QE *qe, int save) {
    return orphan_add(qe, save);
}

int orphans_add(QE *qe) {
    return orphan_add(qe, 0);
}

int orphans_count(void) {
    return list_size(orphans.load());
}

void orphans_expire(void) {
    if (expire_skip > 0) {
        expire_skip--;
        return;
    }
    expire_skip = ORPHANS_EXPIRE_EVERY - 1;
    list_t *l = orphans.load();
    if (l == nullptr) return;
    xlog(XLOG_DEBUG, orphans_msg::EXPIRE, "orphans_expire", list_size(l));
    expire_sel_t sel{xgetsecs2("orphans_expire")};
    pbuf_t *expired = list_extractall(l, select_expired, &sel);
    if (pbuf_size(expired) > 0) {
        substitute_t sub(nullptr, true);
        for (int i = 0; i < pbuf_size(expired); i++)
            connector_terminateqe2(&sub.cc, static_cast<QE *>(pbuf_getat(expired, i)),
                                   CONNECTOR_EVENT_EXPIRE, 0, QSP_STATUS_EXPIRED, 0, nullptr);
    }
    pbuf_free(expired);
}

void orphans_reroute(void) {
    list_t *l = orphans.load();
    if (l == nullptr) return;
    // Emptying the list under its lock is the swap: what goes back below is
    // appended in the old order. Until each is listed again (here or in a
    // connector's queue) or ended, it still counts in the total queue size.
    queue_index_taking(1);
    pbuf_t *old = list_extractall(l, select_all, nullptr);
    queue_index_taking(0);
    // Hold-until times are system wall-clock times, never offset.
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (int i = 0; i < pbuf_size(old); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(old, i));
        if (qe->holduntil.tv_sec > now.tv_sec) {
            list_insertx(l, qe);
            continue;
        }
        connector_t *from = named_connector(qe);
        if (from != nullptr) {
            connector_doroute2(connector_getdummychild(from), qe, ADDQE_NO_EVENT, nullptr);
        } else {
            substitute_t sub(nullptr, false);
            connector_doroute2(&sub.cc, qe, ADDQE_NO_EVENT, nullptr);
        }
    }
    pbuf_free(old);
}

int orphans_clear(connectorchild_t *cc) {
    list_t *l = orphans.load();
    if (l == nullptr || cc == nullptr) return 0;
    owner_sel_t sel;
    sel.admin = (access_getpermission(cc) & QUEUE_ADMIN_ALL) == QUEUE_ADMIN_ALL;
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) sel.user = cc->username;
    mutex_unlock(cc->userlock);
    pbuf_t *gone = list_extractall(l, select_owned, &sel);
    for (int i = 0; i < pbuf_size(gone); i++)
        connector_terminateqe2(cc, static_cast<QE *>(pbuf_getat(gone, i)), CONNECTOR_EVENT_EXPIRE,
                               0, QSP_STATUS_ORPHANED, 0, nullptr);
    pbuf_free(gone);
    return 0;
}

void orphans_flush(int save) {
    list_t *l = orphans.exchange(nullptr);
    if (l == nullptr) return;
    queue_clear(nullptr, l, save);
    list_destroy(l);
}

void orphans_foreach(orphans_foreach_t func, void *arg, int unlock) {
    list_t *l = orphans.load();
    if (l == nullptr) return;
    list_lock(l);
    if (func != nullptr) {
        std::pair<orphans_foreach_t, void *> p(func, arg);
        list_foreach(
            l,
            [](void *item, void *a) {
                auto *pp = static_cast<std::pair<orphans_foreach_t, void *> *>(a);
                pp->first(static_cast<QE *>(item), pp->second);
            },
            &p);
    }
    if (unlock != 0) list_unlock(l);
}

void orphans_unlock(void) {
    list_unlock(orphans.load());
}

QE *orphans_extract(orphans_test_t test, void *arg) {
    list_t *l = orphans.load();
    if (l == nullptr || test == nullptr) return nullptr;
    std::pair<orphans_test_t, void *> p(test, arg);
    list_lock(l);
    auto *qe = static_cast<QE *>(list_extractbyfunc(
        l,
        [](const void *item, const void *a) {
            auto *pp = static_cast<const std::pair<orphans_test_t, void *> *>(a);
            return pp->first(static_cast<QE *>(const_cast<void *>(item)), pp->second) != 0 ? 1 : 0;
        },
        &p));
    list_unlock(l);
    return qe;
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

void orphan_init_cc(connectorchild_t *cc, connector_t *connector) {
    if (cc == nullptr) return;
    cc->sessionid = -1;
    cc->connector = connector;
    cc->nameno = orphans_msg::SUBSTITUTE_INSTANCE;
}

void orphan_init_connector(connector_t *connector, const char *name) {
    if (connector == nullptr) return;
    connector->name = name != nullptr ? strdup(name) : nullptr;
}

void orphan_cc_clear(connectorchild_t *cc) {
    if (cc == nullptr) return;
    vbuf_freeptr(&cc->namenobuf);
    cc->nameno = nullptr;
    cc->connector = nullptr;
}

}  // extern "C"
