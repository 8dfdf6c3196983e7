// connectors: the operations on the whole set of connectors: the refresh
// pause, gentle close, shutdown order, force-closing and the release of the
// instances at shutdown. See connectors.h.
#include "core/instance/connectors.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/queue/queues.h"
#include "core/route/routing.h"
#include "core/connector/svcjournal.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "policy/access.h"

extern "C" {
connectors_timing_t connectors_timing = {45, 1000, 100, 50, 100, 200, 9, 250, 100, 60, 250};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// State-machine events fed by the gentle close and force-close.
constexpr int CSM_EVENT_NONE = 0;
constexpr int CSM_EVENT_GOT_UNBIND_RESPONSE_CLOSE = 9;
constexpr int CSM_EVENT_OK_TO_CONNECT = 15;
constexpr int FORCE_RESULT_BAD = 5;
// Longest wait for a reader that recorded its end to leave its instance.
constexpr int READER_LEAVE_MS = 1000;
// Why sessions are being closed. A stop stays the reason to the end; a
// refresh's close lasts until the refresh releases the instances: sessions
// it ended do not open again while it still waits for others or rebuilds
// the connectors.
std::atomic<int> close_reason{CONNECTOR_CLOSE_NONE};

void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *cname(connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
}

int type_of(connector_t *c) {
    connector_settings_ref cs(c);
    return cs ? cs->type : 0;
}

bool has_proxy(connector_t *c) {
    connector_settings_ref cs(c);
    return cs && cs->proxies != nullptr;
}

const char *plural(int n) {
    return n == 1 ? "" : "s";
}

// A connection state machine's event, also kept in the service journal.
void csm_feed(connectorchild_t *cc, int event) {
    svcjournal_add("csm_event %s %d", nameno(cc), event);
    csm_handle_event(cc->csm, static_cast<csm_event_t>(event), nullptr);
}

std::vector<connector_t *> all_connectors() {
    std::vector<connector_t *> v;
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++)
        v.push_back(static_cast<connector_t *>(pbuf_getat(all, i)));
    pbuf_free(all);
    return v;
}

// --- gentle close visitors --------------------------------------------------

struct close_pass_t {
    int type;  // 1 incoming, 2 outgoing
    int terminate;
    void *initiator;
    int count;
};

// The instance whose session asked for the close (a refresh from an
// administrator's session) is left open: it still has to answer.
void connectorchild_closeall0(connectorchild_t *cc, void *arg) {
    auto *pass = static_cast<close_pass_t *>(arg);
    if (cc == pass->initiator) return;
    connector_t *c = cc->connector;
    int type = type_of(c);
    if (type == CONNECTOR_TYPE_OUTGOING && connector_getmyproxycc(cc) != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::NOT_CLOSING_PROXY_STATE,
             "connectorchild_closeall0", nameno(cc), cc_getproxystate(cc));
        return;
    }
    connector_clearflags(c, 0, CONNECTOR_F0_STATIC);
    // A refresh bounces an outgoing session under either loop: it takes
    // nothing more and unbinds once its window is answered.
    if (cc->csm == nullptr || (type == CONNECTOR_TYPE_OUTGOING && pass->terminate == 0)) {
        cc_bounce(cc);
        // At once, not after the worker's wait for work: the next steps
        // allow it only a few rounds to unbind.
        cc_wakeup(cc, CSM_EVENT_NONE);
    } else if (type == CONNECTOR_TYPE_OUTGOING)
        csm_feed(cc, CSM_EVENT_TERMINATE);
}

// A bouncing session that is still bound has its unbind still to write
// (outgoing sessions, and SMPP client sessions, where the gateway may
// unbind too): it counts as outstanding, so the close does not overtake it.
bool unbind_due(connectorchild_t *cc) {
    if ((cc_getflags(cc) & CC_BOUNCE) == 0 || cc_getstate(cc) != ZUVTHREADSTATE_BOUND) return false;
    connector_settings_ref cs(cc->connector);
    return cs && cs->hooks.func_logout != nullptr &&
           (cs->type == CONNECTOR_TYPE_OUTGOING || cs->protocol == CONNPROTO_SMPP);
}

// What an instance wrote and has no answer for, and what it took to write.
int ops_outstanding(connectorchild_t *cc) {
    int n = 0;
    mutex_lock(cc->opssent_lock);
    n += pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    mutex_lock(cc->pending_messages_lock);
    n += pbuf_size(cc->pending_messages);
    mutex_unlock(cc->pending_messages_lock);
    return n;
}

// Operations still outstanding on an instance that is not paused; logouts
// and logins are dropped first.
void count_outstanding(connectorchild_t *cc, void *arg) {
    auto *pass = static_cast<close_pass_t *>(arg);
    if (cc_is_paused(cc) != 0) return;
    if (cc_clear_logouts(cc) > 0 && cc->csm != nullptr)
        csm_feed(cc, CSM_EVENT_GOT_UNBIND_RESPONSE_CLOSE);
    cc_clear_logins(cc);
    int n = ops_outstanding(cc);
    if (unbind_due(cc)) n++;
    if (n > 0)
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::OPS_REMAINING, "connector_gentlecloseall",
             nameno(cc), n);
    pass->count += n;
}

void connectorchild_closeall1(connectorchild_t *cc, void *arg) {
    auto *pass = static_cast<close_pass_t *>(arg);
    if (cc == pass->initiator) return;
    int type = type_of(cc->connector);
    if (type != pass->type) return;
    if (type == CONNECTOR_TYPE_OUTGOING && connector_getmyproxycc(cc) != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::NOT_CLOSING_PROXY, "connectorchild_closeall1",
             nameno(cc));
        return;
    }
    xlog(LOGC | XLOG_DEBUG, connectors_msg::CLOSE_ENTER, "connectorchild_closeall1", nameno(cc));
    if (pass->terminate != 0) {
        cc_clearflags(cc, CC_BOUNCE);
        cc_signalone(cc, nullptr);
    } else if (type == CONNECTOR_TYPE_OUTGOING) {
        // An outgoing session may have connected again and be sending: a
        // cut would leave its messages in flight unanswered, and they would
        // go out twice. It takes nothing more, logs out once the centre
        // answered what is in flight, and closes, under either loop. One
        // that is idle (its session already closed) has nothing to end.
        cc_bounce(cc);
        cc_wakeup(cc, CSM_EVENT_NONE);
    } else {
        cc_clearflags(cc, CC_BOUNCE);
        if (type == CONNECTOR_TYPE_INCOMING) cc_setflags(cc, CC_END_READER);
    }
    cc_clearflags(cc, CC_NEW_CONNECTION);
    xlog(LOGC | XLOG_DEBUG, connectors_msg::CLOSE_ABORT, "connectorchild_closeall1", nameno(cc));
    if (pass->terminate != 0 && cc_getstate(cc) == ZUVTHREADSTATE_ERROR) cc_signalone(cc, nullptr);
}

// A refresh's close leaves alone an outgoing session it bounced that still
// awaits answers once the wait for outstanding operations is over: the
// session ends by itself once they are in (or expired) and binds once,
// after the refresh. Cut, it would send its window twice; waited for, it
// would hold the refresh as long as its centre takes to answer, or for good.
bool left_to_its_answers(connectorchild_t *cc, const close_pass_t *pass, int flags) {
    return pass->terminate == 0 && (flags & CC_BOUNCE) != 0 &&
           type_of(cc->connector) == CONNECTOR_TYPE_OUTGOING && ops_outstanding(cc) > 0;
}

void connectorchild_closeall2(connectorchild_t *cc, void *arg) {
    auto *pass = static_cast<close_pass_t *>(arg);
    if (cc == pass->initiator) return;
    mutex_lock(cc->threadlock);
    int flags = cc->flags;
    thread_state_t state = cc->threadstate;
    thread_state_t rstate = cc->readerthreadstate;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG2, connectors_msg::IDLE_STATE, "connectorchild_closeall2", nameno(cc),
         static_cast<int>(state), static_cast<int>(rstate), flags);
    cc_clear_logouts(cc);
    bool parked = (flags & CC_WRITER_PAUSED) != 0 &&
                  ((flags & CC_PAUSE_READER) == 0 || (flags & CC_READER_PAUSED) != 0);
    if (connector_state_bound_or_connected(state) == 0 || (flags & CC_WAITING) != 0 || parked)
        return;
    if (left_to_its_answers(cc, pass, flags)) {
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::LEFT_TO_ANSWERS, "connectorchild_closeall2",
             nameno(cc));
        return;
    }
    xlog(LOGC | XLOG_DEBUG2, connectors_msg::NOT_IDLE, "connectorchild_closeall2", nameno(cc));
    pass->count++;
}

bool reader_running(connectorchild_t *cc) {
    mutex_lock(cc->readerlock);
    bool recorded = cc->readerthread != nullptr;
    mutex_unlock(cc->readerlock);
    thread_state_t r = cc_getreaderstate(cc);
    if (recorded && r != ZUVTHREADSTATE_NULL && r != ZUVTHREADSTATE_DEAD) return true;
    // A reader that recorded its end still touches the instance for a few
    // steps: it is waited for, briefly, rather than freed under.
    for (int waited_ms = 0; cc_readers_running(cc) > 0; waited_ms++) {
        if (waited_ms >= READER_LEAVE_MS) return true;
        sleep_ms(1);
    }
    return false;
}

}  // namespace

extern "C" {

// --- pause ---------------------------------------------------------------------

int cc_testandclear(void *p, void *) {
    auto *cc = static_cast<connectorchild_t *>(p);
    // An instance whose thread ended meanwhile (one a refresh left beyond
    // its INSTANCES) reaches no safe point any more, and runs nothing.
    return (cc_getflags(cc) & (CC_WRITER_PAUSED | CC_WAITING)) != 0 ||
                   cc_getstate(cc) == ZUVTHREADSTATE_DEAD
               ? 1
               : 0;
}

int cc_testandclear_reader(void *p, void *) {
    auto *cc = static_cast<connectorchild_t *>(p);
    return (cc_getflags(cc) & CC_READER_PAUSED) != 0 || cc_getreaderstate(cc) == ZUVTHREADSTATE_DEAD
               ? 1
               : 0;
}

int connector_lockall(void *initiator, pbuf_t **childrenp) {
    std::vector<connector_t *> all = all_connectors();
    xlog(LOGC | XLOG_DEBUG, connectors_msg::LOCK_ENTER, "connector_lockall",
         static_cast<int>(all.size()));
    pbuf_t *scratch = nullptr;
    if (childrenp == nullptr) childrenp = &scratch;
    if (*childrenp == nullptr) *childrenp = pbuf_create(32, 0, PBUF_NOFREE);
    std::vector<connectorchild_t *> writers, readers;
    writers.reserve(all.size());
    // A refresh closed every connection before its pause (a reload keeps
    // them): the sessions left awaiting answers get its allowance.
    const bool closed_all = close_reason.load() == CONNECTOR_CLOSE_REFRESH;
    for (connector_t *c : all) {
        pbuf_t *children = connector_get_children(c);
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::LOCK_CHILDREN, "connector_lockall", cname(c),
             pbuf_size(children));
        for (int i = 0; i < pbuf_size(children); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
            pbuf_append(*childrenp, cc);
            if (cc == initiator) continue;
            xlog(LOGC | XLOG_DEBUG2, connectors_msg::LOCK_FLAGS, "connector_lockall", nameno(cc),
                 cc_getflags(cc));
            // Taken before the pause bits are set: a thread that reaches its
            // safe point always finds it held.
            mutex_lock(cc->refreshlock);
            xlog(LOGC | XLOG_DEBUG2, connectors_msg::LOCK_SET_REFRESH, "connector_lockall",
                 nameno(cc));
            mutex_lock(cc->threadlock);
            cc->flags = (cc->flags & ~CC_WRITER_PAUSED) | CC_REFRESH | CC_PAUSE_WRITER;
            cc->pause_closed_all = closed_all;
            mutex_unlock(cc->threadlock);
            writers.push_back(cc);
            mutex_lock(cc->readerlock);
            thread_state_t rstate = cc_getreaderstate(cc);
            if (cc->readerthread != nullptr && rstate != ZUVTHREADSTATE_NULL &&
                rstate != ZUVTHREADSTATE_DEAD) {
                xlog(LOGC | XLOG_DEBUG2, connectors_msg::LOCK_READER, "connector_lockall",
                     nameno(cc), static_cast<int>(rstate));
                mutex_lock(cc->threadlock);
                cc->flags = (cc->flags & ~CC_READER_PAUSED) | CC_PAUSE_READER;
                mutex_unlock(cc->threadlock);
                readers.push_back(cc);
            }
            mutex_unlock(cc->readerlock);
            // An idle worker waits for work on its condition: the wake-up
            // brings it to its safe point at once.
            cc->work_signalled = true;
            zuvcond_signal(cc->cond);
        }
        pbuf_free(children);
    }
    bool all_paused = false;
    for (int round = 0; round < connectors_timing.pause_rounds; round++) {
        xlog(LOGC | XLOG_DEBUG, connectors_msg::LOCK_WAITED, "connector_lockall", round,
             static_cast<int>(writers.size() + readers.size()), static_cast<int>(writers.size()),
             static_cast<int>(readers.size()));
        std::erase_if(writers, [](connectorchild_t *cc) { return cc_testandclear(cc, nullptr); });
        std::erase_if(readers,
                      [](connectorchild_t *cc) { return cc_testandclear_reader(cc, nullptr); });
        if (writers.empty() && readers.empty()) {
            all_paused = true;
            break;
        }
        sleep_ms(connectors_timing.pause_round_ms);
    }
    int nw = static_cast<int>(writers.size()), nr = static_cast<int>(readers.size());
    xlog(LOGC | XLOG_DEBUG, connectors_msg::LOCK_RUNNING, "connector_lockall", nw, plural(nw), nr,
         plural(nr));
    bool outgoing_left = false;
    for (connectorchild_t *cc : writers) {
        bool incoming = type_of(cc->connector) == CONNECTOR_TYPE_INCOMING;
        outgoing_left = outgoing_left || !incoming;
        xlog(LOGC | (incoming ? XLOG_INFO : XLOG_WARNING), connectors_msg::LOCK_STILL,
             "connector_lockall", nameno(cc));
    }
    for (connectorchild_t *cc : readers)
        xlog(LOGC | XLOG_INFO, connectors_msg::LOCK_READER_STILL, "connector_lockall", nameno(cc));
    bool complete = all_paused;
    if (!all_paused && !outgoing_left) {
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::LOCK_ONLY_INCOMING, "connector_lockall");
        complete = true;
    }
    xlog(LOGC | XLOG_DEBUG, connectors_msg::LOCK_DONE, "connector_lockall",
         complete ? "yes" : "no");
    if (scratch != nullptr) connector_unlockall(initiator, scratch);
    return complete ? 1 : 0;
}

void connector_unlockall(void *initiator, pbuf_t *children) {
    xlog(LOGC | XLOG_DEBUG, connectors_msg::UNLOCK_ENTER, "connector_unlockall",
         pbuf_size(children));
    for (int i = 0; i < pbuf_size(children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
        if (cc == nullptr || cc == initiator) continue;
        mutex_lock(cc->threadlock);
        int flags = cc->flags;
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::UNLOCK_FLAGS, "connector_unlockall", nameno(cc),
             flags);
        bool ours = (flags & CC_REFRESH) != 0;
        if (ours)
            cc->flags &= ~(CC_REFRESH | CC_PAUSE_WRITER | CC_PAUSE_READER | CC_WRITER_PAUSED |
                           CC_READER_PAUSED);
        mutex_unlock(cc->threadlock);
        if (ours) mutex_unlock(cc->refreshlock);
    }
    int refresh = CONNECTOR_CLOSE_REFRESH;
    close_reason.compare_exchange_strong(refresh, CONNECTOR_CLOSE_NONE);
    xlog(LOGC | XLOG_DEBUG2, connectors_msg::DONE, "connector_unlockall");
    pbuf_free(children);
}

// --- gentle close --------------------------------------------------------------

int connector_close_reason(void) {
    return close_reason.load();
}

void connector_gentlecloseall(int terminate, void *initiator) {
    xlog(LOGC | XLOG_DEBUG2, connectors_msg::ENTER, "connector_gentlecloseall");
    if (terminate != 0)
        close_reason.store(CONNECTOR_CLOSE_STOP);
    else if (close_reason.load() != CONNECTOR_CLOSE_STOP)
        close_reason.store(CONNECTOR_CLOSE_REFRESH);
    close_pass_t pass{0, terminate, initiator, 0};
    connector_foreach(connectorchild_closeall0, &pass);
    sleep_ms(connectors_timing.close_first_ms);
    for (int i = 0; i < connectors_timing.close_ops_rounds; i++) {
        pass.count = 0;
        connector_foreach(count_outstanding, &pass);
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::OUTSTANDING, "connector_gentlecloseall",
             pass.count);
        if (pass.count == 0) break;
        sleep_ms(connectors_timing.close_round_ms);
    }
    pass.type = CONNECTOR_TYPE_OUTGOING;
    connector_foreach(connectorchild_closeall1, &pass);
    sleep_ms(connectors_timing.close_first_ms);
    pass.type = CONNECTOR_TYPE_INCOMING;
    connector_foreach(connectorchild_closeall1, &pass);
    connectors_foreach(
        [](connector_t *c, void *arg) {
            connector_wakeup(c,
                             *static_cast<int *>(arg) != 0 ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE);
        },
        &terminate);
    for (int i = 0; i < connectors_timing.close_idle_rounds; i++) {
        pass.count = 0;
        connector_foreach(connectorchild_closeall2, &pass);
        xlog(LOGC | XLOG_DEBUG, connectors_msg::COUNT, "connector_gentlecloseall", pass.count);
        if (pass.count == 0) break;
        sleep_ms(connectors_timing.close_round_ms);
    }
}

void connector_gentleclose(connectorchild_t *cc) {
    if (cc == nullptr) return;
    thread_state_t rstate = cc_getreaderstate(cc);
    time_t start = get_timing_secs(nullptr);
    xlog(LOGC | XLOG_DEBUG, connectors_msg::GENTLE_ENTER, "connector_gentleclose", nameno(cc),
         static_cast<int>(rstate));
    if (rstate != ZUVTHREADSTATE_DEAD) {
        cc_setflags(cc, CC_END_READER);
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::GENTLE_BEFORE, "connector_gentleclose",
             nameno(cc));
        while (connector_state_bound_or_connected(cc_getstate(cc)) != 0 &&
               get_timing_secs(nullptr) - start <= connectors_timing.gentleclose_secs) {
            xlog(LOGC | XLOG_DEBUG, connectors_msg::GENTLE_STATE, "connector_gentleclose",
                 nameno(cc), static_cast<int>(cc_getstate(cc)),
                 static_cast<int>(cc_getreaderstate(cc)), cc_getflags(cc));
            if (cc_getreaderstate(cc) == ZUVTHREADSTATE_DEAD) break;
            connector_checkrefresh(cc, 0);
            sleep_ms(connectors_timing.gentleclose_round_ms);
        }
        cc_closereader(cc);
        xlog(LOGC | XLOG_DEBUG, connectors_msg::GENTLE_JOINED, "connector_gentleclose", nameno(cc));
    }
    connector_disconnect(cc);
}

// --- shutdown ----------------------------------------------------------------------

int connector_shutdownbytype(int type, int isproxy) {
    xlog(LOGC | XLOG_DEBUG, connectors_msg::CLOSING_TYPE, "connector_shutdownbytype", type);
    std::vector<connector_t *> matching;
    int signalled = 0;
    for (connector_t *c : all_connectors()) {
        if (type_of(c) != type) continue;
        bool proxy = has_proxy(c);
        if (proxy != (isproxy != 0)) {
            connector_settings_ref cs(c);
            xlog(LOGC | XLOG_DEBUG2, connectors_msg::SKIP_PROXY, "connector_shutdownbytype",
                 cname(c), isproxy, cs ? static_cast<void *>(cs->proxies) : nullptr);
            continue;
        }
        matching.push_back(c);
        mutex_lock(c->childlock);
        for (int i = 0; i < pbuf_size(c->children); i++)
            if (void *cc = pbuf_getat(c->children, i)) cc_signalone(cc, nullptr);
        mutex_unlock(c->childlock);
        signalled = 1;
    }
    sleep_ms(connectors_timing.shutdown_attempt_ms);
    xlog(LOGC | XLOG_DEBUG, connectors_msg::CHECK_REMAIN, "connector_shutdownbytype");
    int leftover = 0;
    bool ended = false;
    for (int attempt = 0; attempt < connectors_timing.shutdown_attempts && !ended; attempt++) {
        ended = true;
        for (connector_t *c : matching) {
            int count = 0;
            mutex_lock(c->childlock);
            for (int i = 0; i < pbuf_size(c->children); i++)
                if (auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i)))
                    cc_countalive(cc, &count);
            mutex_unlock(c->childlock);
            if (count > 0) {
                bool last = attempt == connectors_timing.shutdown_attempts - 1;
                xlog(LOGC | (last ? XLOG_INFO : XLOG_DEBUG), connectors_msg::STILL_ACTIVE,
                     "connector_shutdownbytype", cname(c), count);
                leftover = count;
                ended = false;
                sleep_ms(connectors_timing.shutdown_attempt_ms);
                break;
            }
        }
    }
    if (!ended)
        xlog(LOGC | XLOG_INFO, connectors_msg::LEFTOVER, "connector_shutdownbytype", leftover);
    xlog(LOGC | XLOG_DEBUG, connectors_msg::EXIT, "connector_shutdownbytype");
    return signalled;
}

void connector_shutdown(void) {
    std::vector<connector_t *> all = all_connectors();
    if (all.empty()) {
        xlog(LOGC | XLOG_DEBUG, connectors_msg::NO_CONNECTORS, "connector_shutdown");
        return;
    }
    int n = static_cast<int>(all.size());
    xlog(LOGC | XLOG_DEBUG, connectors_msg::SHUTTING_DOWN, "connector_shutdown", n, plural(n));
    if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1) != 0) {
        xlog(LOGC | XLOG_DEBUG, connectors_msg::PAUSE_OUTGOING, "connector_shutdown");
        sleep_ms(connectors_timing.shutdown_group_gap_ms);
    }
    if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0) != 0) {
        xlog(LOGC | XLOG_DEBUG, connectors_msg::PAUSE_INCOMING, "connector_shutdown");
        sleep_ms(connectors_timing.shutdown_group_gap_ms);
    }
    connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
}

namespace {

// Whether a route worker of c's instances still runs after waiting up to
// ms: told to stop, each ends within its wait for work. The childlock is
// held only to look, never while waiting, as a worker's routing may take it.
bool route_workers_running(connector_t *c, int ms) {
    auto running = [c] {
        bool any = false;
        mutex_lock(c->childlock);
        for (pbuf_t *list : {c->children, c->deathrow})
            for (int i = 0; i < pbuf_size(list) && !any; i++) {
                auto *cc = static_cast<connectorchild_t *>(pbuf_getat(list, i));
                any = cc != nullptr && cc->routeworker_running.load();
            }
        mutex_unlock(c->childlock);
        return any;
    };
    for (int waited = 0; running(); waited += 10) {
        if (waited >= ms) return true;
        sleep_ms(10);
    }
    return false;
}

}  // namespace

void connectors_clear(void) {
    for (connector_t *c : all_connectors()) {
        // A route worker reads its instance and the connector's unrouted
        // list: while one still runs, nothing of the connector is freed.
        if (route_workers_running(c, 3 * routing_timing.routeworker_wait_ms + 1000)) {
            xlog(LOGC | XLOG_INFO, connectors_msg::STILL_RUNNING, "connectors_clear", cname(c));
            continue;
        }
        mutex_lock(c->childlock);
        // Only an instance whose threads have ended is released; one still
        // running keeps its slot (and its memory) rather than be freed under
        // its thread.
        int kept = 0;
        for (int i = 0; i < pbuf_size(c->children); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
            if (cc == nullptr) continue;
            thread_state_t s = cc_getstate(cc);
            bool ended =
                (s == ZUVTHREADSTATE_NULL || s == ZUVTHREADSTATE_DEAD) && !reader_running(cc);
            if (!ended) {
                xlog(LOGC | XLOG_INFO, connectors_msg::STILL_RUNNING, "connectors_clear",
                     nameno(cc));
                kept++;
                continue;
            }
            pbuf_putat(c->children, i, nullptr);
            pbuf_append(c->deathrow, cc);
        }
        xlog(LOGC | XLOG_DEBUG2, connectors_msg::CLEAR, "connectors_clear", cname(c),
             static_cast<void *>(c), static_cast<void *>(c->children), pbuf_size(c->deathrow),
             static_cast<void *>(c->deathrow));
        if (kept == 0) pbuf_free_ptr(&c->children);
        // An instance retires to the death row when its thread ends, which
        // may be before its reader left it: the row (kept whole, and still
        // reachable) waits for such a reader rather than be freed under it.
        bool leaving = false;
        for (int i = 0; i < pbuf_size(c->deathrow) && !leaving; i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->deathrow, i));
            leaving = cc != nullptr && reader_running(cc);
            if (leaving)
                xlog(LOGC | XLOG_INFO, connectors_msg::STILL_RUNNING, "connectors_clear",
                     nameno(cc));
        }
        pbuf_t *retired = nullptr;
        if (!leaving) std::swap(retired, c->deathrow);
        mutex_unlock(c->childlock);
        // Freed with no lock held: an instance's destruction takes its own
        // locks (its proxy pairing's), which live sessions take before the
        // childlock.
        pbuf_free_ptr(&retired);
        connectorchild_destroy(c->dummychild);
        c->dummychild = nullptr;
        if (c->unrouted != nullptr) {
            list_destroy(c->unrouted);
            c->unrouted = nullptr;
        }
        mutex_lock(c->mergelock);
        tree_free_ptr(&c->parts);
        mutex_unlock(c->mergelock);
        fdinfo_clear(&c->fd);
    }
}

// --- administration ------------------------------------------------------------------

int connector_force_close(connector_t *connector, int mode, int instance, const char *userName) {
    if (connector == nullptr) return FORCE_RESULT_BAD;
    xlog(LOGC | XLOG_DEBUG2, connectors_msg::FORCE_ENTER, "connector_force_close", cname(connector),
         mode, instance, userName != nullptr ? userName : "");
    int result = 0;
    switch (mode) {
        case 1:
            connector_setflags(connector, 1, CONNECTOR_F1_FORCED_CLOSE);
            connector_reroute_queue(connector, 0);
            connector_wakeup(connector, CSM_EVENT_UNBIND);
            break;
        case 2: {
            // A bounce must not open a connector an administrator closed: the
            // bit it found is what it leaves (and saves).
            bool was_closed = (connector_getflags(connector, 1) & CONNECTOR_F1_FORCED_CLOSE) != 0;
            connector_setflags(connector, 1, CONNECTOR_F1_FORCED_CLOSE);
            if (instance < 0) {
                mutex_lock(connector->childlock);
                for (int i = 0; i < pbuf_size(connector->children); i++) {
                    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
                    if (cc == nullptr) continue;
                    bool match = userName == nullptr;
                    if (!match) {
                        mutex_lock(cc->userlock);
                        match = cc->username != nullptr && strcmp(cc->username, userName) == 0;
                        mutex_unlock(cc->userlock);
                    }
                    if (match) cc_bounce(cc);
                }
                mutex_unlock(connector->childlock);
            } else if (connectorchild_t *cc = connector_getchild(connector, instance)) {
                cc_bounce(cc);
            } else {
                result = FORCE_RESULT_BAD;
            }
            if (!was_closed) connector_clearflags(connector, 1, CONNECTOR_F1_FORCED_CLOSE);
            break;
        }
        case 0:
            connector_clearflags(connector, 1, CONNECTOR_F1_FORCED_CLOSE);
            connector_wakeup(connector, CSM_EVENT_OK_TO_CONNECT);
            break;
        default:
            return FORCE_RESULT_BAD;
    }
    connectorstate_save(connector);
    return result;
}

int connector_verifyall(void) {
    connectors_foreach([](connector_t *c, void *) { accessuser_verify(c->auh); }, nullptr);
    return 0;
}

// --- thread count and instance names ---------------------------------------------

void connector_foreach_threadinfo(void (*func)(const connector_threadinfo_t *info, void *arg),
                                  void *arg) {
    if (func == nullptr) return;
    struct walk_t {
        void (*func)(const connector_threadinfo_t *, void *);
        void *arg;
    } walk{func, arg};
    connectors_foreach(
        [](connector_t *c, void *p) {
            auto *w = static_cast<walk_t *>(p);
            int protocol = 0;
            {
                connector_settings_ref cs(c);
                if (cs) protocol = cs->protocol;
            }
            connector_threadinfo_t info{};
            info.has_protocol = protocol != CONNPROTO_NONE ? 1 : 0;
            // The SMS-centre protocols read in a thread of their own unless
            // the connection state machine serves the connection.
            bool smsc = protocol == CONNPROTO_UCP || protocol == CONNPROTO_CIMD ||
                        protocol == CONNPROTO_CIMD2 || protocol == CONNPROTO_SMPP ||
                        protocol == CONNPROTO_OIS;
            info.smsc_reader = smsc && (connector_getflags(c, 2) & CONNECTOR_F2_CSM) == 0 ? 1 : 0;
            const int n = c->instances.load();
            for (int i = 0; i < n; i++) w->func(&info, w->arg);
        },
        &walk);
}

const char *connector_instance_name(void *cc) {
    auto *child = static_cast<connectorchild_t *>(cc);
    return child != nullptr && child->nameno != nullptr ? child->nameno : "";
}

}  // extern "C"
