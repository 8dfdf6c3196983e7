// Least form of connecting and its failure handling until connecting with retry schemes lands.
#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

#include "core/connector.h"
#include "core/connector_send.h"
#include "core/connlog.h"
#include "core/queues.h"
#include "foundation/io.h"
#include "foundation/log.h"

namespace {

constexpr const char *MAXFAIL_TEXT = "maxfailedconnects reached, sleeping for %d seconds";

// Compares thread identities under readerlock, so the reader's record can't be swapped between the
// null checks and the comparison by code that takes the same lock.
bool on_reader_thread(connectorchild_t *cc) {
    mutex_lock(cc->readerlock);
    bool mine = cc->readerthread != nullptr && cc->readerthread->thread != nullptr &&
                pthread_equal(*cc->readerthread->thread, pthread_self()) != 0;
    mutex_unlock(cc->readerlock);
    return mine;
}

void split_address(const char *address, std::string &host, std::string &port) {
    std::string a = address != nullptr ? address : "";
    // Splits at the last colon, so "a:b:2775" gives host "a:b" and port "2775". Without a colon
    // the whole text is the host and the port stays empty; a null address leaves both empty.
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) {
        host = a;
        port.clear();
        return;
    }
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
}

// Counts a failed connection of an outgoing instance and holds it: the
// retry time, or the longer sleep once the limit is reached.
void count_failure(connectorchild_t *cc) {
    int retrytime = 30, maxfc = 3, maxsleep = 60, type = 0;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) {
            retrytime = cs->retrytime;
            maxfc = cs->maxfailedconnects;
            maxsleep = cs->maxfailedsleep;
            type = cs->type;
        }
    }
    if (type != CONNECTOR_TYPE_OUTGOING) return;
    mutex_lock(cc->threadlock);
    int failed = ++cc->failedconnects;
    // With a limit of 3, failures one and two each hold for retrytime; the third resets the count
    // to 0 and holds for maxsleep, so the next round starts afresh. A limit of 0 or less turns the
    // long sleep off.
    bool limit = maxfc > 0 && failed >= maxfc;
    if (limit) cc->failedconnects = 0;
    mutex_unlock(cc->threadlock);
    // connector_connect_ct looks at maxfailedtime only in this state; without it the next call
    // would connect at once.
    cc_setstate(cc, ZUVTHREADSTATE_ERROR);
    if (!limit) {
        connector_pause(cc, retrytime);
        return;
    }
    char text[128];
    snprintf(text, sizeof text, MAXFAIL_TEXT, maxsleep);
    xlog(XLOG_CONNECTOR | XLOG_WARNING, "%s: %s %s\n", "connector_connect_error", cc->nameno, text);
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, maxsleep, text));
    connector_pause(cc, maxsleep);
}

}  // namespace

extern "C" void cc_new_connection(connectorchild_t *cc, int fd) {
    if (cc == nullptr) return;
    connector_arm_connection(cc, fd);
    // The transaction counter starts at 1 when the settings can't be had, otherwise at the
    // connector's first_trn. It is set before func_trninfo_init runs, so the hook finds the new
    // value.
    int first = 1;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) first = cs->first_trn;
        mutex_lock(cc->trnlock);
        cc->trn = first;
        mutex_unlock(cc->trnlock);
        cc->unbindreceived = 0;
        if (cs && cs->hooks.func_trninfo_init != nullptr) cs->hooks.func_trninfo_init(cc);
    }
}

// Sets two holds without sleeping itself: maxfailedtime for this instance, on the clock
// connector_connect_ct compares with, and holduntil for the whole connector, in wall-clock time.
extern "C" void connector_pause(connectorchild_t *cc, int length) {
    if (cc == nullptr || length < 0) return;
    cc->maxfailedtime = get_timing_secs(nullptr) + length;
    struct timeval until;
    gettimeofday(&until, nullptr);
    until.tv_sec += length;
    connector_t *c = cc->connector;
    mutex_lock(c->reroutelock);
    // The connector's hold is shared by its instances and can only grow here: if it ends at second
    // 1000, a pause ending at 970 leaves it alone. The lock keeps the comparison and the write
    // together.
    if (until.tv_sec > c->holduntil.tv_sec) {
        c->holduntil.tv_sec = until.tv_sec;
        c->holduntil.tv_usec = 0;
    }
    mutex_unlock(c->reroutelock);
}

extern "C" void connector_update_and_fail(connectorchild_t *cc, QE *qe, int /*level*/,
                                          int /*event*/, int /*flags*/, int /*status*/) {
    if (cc == nullptr) return;
    if (qe != nullptr) {
        // The entry is detached from the instance before it goes back for a retry, so it is not
        // still the current one when it is queued again.
        connector_clearcurrent(cc, qe);
        connector_retryqe(cc, qe);
    }
    count_failure(cc);
}

extern "C" void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags,
                                        int status) {
    if (cc == nullptr) return;
    // On the reader's own thread the failure is just marked; requeueing the entry, counting and
    // holding are left to the path for other threads.
    if (on_reader_thread(cc)) {
        connector_mark_fail(cc, qe, 0, event, status);
        return;
    }
    connector_update_and_fail(cc, qe, 0, event, flags, status);
}

extern "C" int connector_connect_ct(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (cc_getstate(cc) == ZUVTHREADSTATE_ERROR) {
        // While the hold lasts, each call waits about a second and returns -1, so the caller has
        // to keep calling and can check for termination in between.
        if (get_timing_secs(nullptr) < cc->maxfailedtime) {
            xpause(1000);
            return -1;
        }
        cc_setstate(cc, ZUVTHREADSTATE_IDLE);
    }
    std::string host, port;
    split_address(ct->cs != nullptr ? ct->cs->address : nullptr, host, port);
    cc->lastop = get_timing_secs(nullptr);
    cc_register_instance(cc);
    int fd = tcp_make_connection_unblocked(host.c_str(), port.c_str(), nullptr, 0, nullptr, nullptr,
                                           60, connector_shouldterminate, cc);
    if (fd < 0) {
        // errno is saved first, since the calls that follow may overwrite it.
        int err = errno;
        cc_unregister_instance(cc);
        // Takes the current entry out of the instance so that the failure path can hand it back
        // for a retry. The status is the negated errno, or -1 when errno was 0.
        QE *qe = cc_swap_qe(cc, nullptr);
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err != 0 ? -err : -1);
        return -1;
    }
    cc_new_connection(cc, fd);
    cc_setflags(cc, CC_NEW_CONNECTION);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    ct_update(ct);
    if (ct->cs != nullptr && ct->cs->hooks.func_login != nullptr) {
        // The lock covers just the reading of the pointer; the login hook runs without it, so a
        // slow login does not block the queue.
        mutex_lock(cc->queuelock);
        QE *qe = cc->qe;
        mutex_unlock(cc->queuelock);
        int rc = ct->cs->hooks.func_login(ct, qe);
        if (rc != 0) {
            connector_disconnect(ct);
            // No entry is passed, so connector_update_and_fail skips the requeueing and just
            // counts the failure.
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
            return -1;
        }
    }
    return 0;
}
