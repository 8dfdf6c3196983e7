// connector_thread: starting the worker threads of a connector's instances,
// their outer loops, when they leave them, the safe point at which they
// park during a refresh, and stopping a reader thread.
//
// No thread is ever cancelled (the thread layer disables cancellation): a
// thread cancelled while holding a lock would leave it taken for good. A
// reader that does not stop in time is reported and left to end on its own;
// it stays recorded and counted alive until it does.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/instance/connectors.h"
#include "foundation/url.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/svcjournal.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pipelog.h"

extern "C" {
// Before the line below: where, and why: the system's reason ("Address
// already in use" for a port another program holds, "Cannot assign requested
// address" for an address that is not this host's), or the name lookup's
// ("Name or service not known" for a port name no service has).
const char CT_MSG_CANT_LISTEN[] = "%s: %s can't listen on address `%s' port `%s': %s\n";
const char CT_MSG_LISTENER_FAILED[] = "%s: %s tcp_make_listener returned %d\n";
const char CT_MSG_THREAD_FAILED_IN[] = "%s: Could not create thread for connector %s, aborting\n";
const char CT_MSG_ROUTE_THREAD_FAILED[] = "%s: %s Couldn't create routing thread, aborting.\n";
const char CT_MSG_PORT_FD[] = "%s: port=%s, fd=%s\n";
const char CT_MSG_THREAD_FAILED_OUT[] = "%s: %s Could not create thread, aborting\n";
const char CT_MSG_TERMINATING[] = "%s: %s terminating\n";
const char CT_MSG_MAX_INSTANCES[] = "%s: %s max %d instances, closing down\n";
const char CT_MSG_MAX_INSTANCES_IDLE[] = "%s: %s max %d instances, closing down an idle instance\n";
const char CT_MSG_MODEM_FAILED[] = "%s: %s could not open modem, terminating\n";
const char CT_MSG_MODEM_REFUSED[] =
    "%s: %s MODEM `%s' is not a device name below /dev/, not starting\n";
const char CT_MSG_EXIT_THREAD[] =
    "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n";
const char CT_MSG_REMOVED[] = "%s: %s removed\n";
const char CT_MSG_STATES[] = "%s: %s state %d readerstate %d\n";
const char CT_MSG_PAUSE[] =
    "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n";
const char CT_MSG_WAIT_OPSSENT[] = "%s: %s waiting for the opssent_lock at %p\n";
const char CT_MSG_MOVE_TRN[] = "%s: %s moving trn %d to expire at %ld\n";
const char CT_MSG_RUNNING_AGAIN[] = "%s: %s running again\n";
const char CT_MSG_CLOSING_READER[] =
    "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n";
const char CT_MSG_READER_IN_STATE[] = "%s: %s Reader thread is in state %d, with flags 0x%02x.\n";
const char CT_MSG_CLOSEREADER_FAILED[] =
    "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n";
const char CT_MSG_COUNT_STATES[] = "%s: %s state %d readerstate %d flags 0x%04x\n";
const char CT_MSG_ALIVE_STATE[] = "%s: %s is in state 0x%04x -> alive\n";
const char CT_MSG_ALIVE_READER[] = "%s: %s reader is in state 0x%04x -> alive\n";
const char CT_MSG_ALIVE_THREAD[] = "%s: %s reader thread pointer not NULL -> alive\n";
const char CT_MSG_RESTART[] =
    "%s: %s %d of %d instances missing after an instance ended, starting them\n";

connector_timing_t connector_timing = {1000, 5, 300, 100};
connector_services_t connector_services = {};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

// Stands in readerthread between the start of a reader and its first step,
// so that no second reader can start meanwhile.
zuvthread_t reader_starting = {};

void sleep_ms(int ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

bool removed(connector_t *c) {
    return (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0;
}

// A device name below /dev/: no directory part, no parent reference.
bool modem_name_ok(const char *modem) {
    return modem != nullptr && *modem != '\0' && strchr(modem, '/') == nullptr &&
           strstr(modem, "..") == nullptr;
}

// Sets the handle's line to "/dev/" + MODEM; false (logged at ERROR, for the
// incoming worker that checks it) when MODEM could name a file elsewhere.
bool set_modem_line(connectorchild_t *cc, const char *modem) {
    if (!modem_name_ok(modem)) {
        xlog(LOGC | XLOG_ERROR, CT_MSG_MODEM_REFUSED, "connector_work_incoming", cc->nameno,
             modem != nullptr ? modem : "");
        return false;
    }
    std::string line = std::string("/dev/") + modem;
    free(cc->FD->line);
    cc->FD->line = xstrdup(line.c_str());
    return true;
}

// Empties the instance's slot, recomputes current_instances and moves the
// instance to the death row. Caller holds the connector's childlock.
void retire_locked(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    for (int i = 0; i < pbuf_size(c->children); i++)
        if (pbuf_getat(c->children, i) == cc) pbuf_putat(c->children, i, nullptr);
    int highest = 0;
    for (int i = 0; i < pbuf_size(c->children); i++)
        if (pbuf_getat(c->children, i) != nullptr) highest = i + 1;
    c->current_instances = highest;
    pbuf_append(c->deathrow, cc);
}

// The end of an instance's worker. One that ended without being told to
// (a stop, a modem that would not open) was beyond INSTANCES when it decided
// to: its connector is due for the instances it now lacks below INSTANCES,
// which a reload may have raised meanwhile.
void retire_worker(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    const bool told = (cc_getflags(cc) & CC_TERMINATE) != 0;
    mutex_lock(c->childlock);
    retire_locked(cc);
    if (!told) c->restart_due = true;
    mutex_unlock(c->childlock);
}

// Slots below INSTANCES without an instance. The slots count, not the
// highest one occupied: an instance beyond INSTANCES that still ends its
// session serves no slot below it.
int missing_instances(connector_t *c) {
    const int limit = c->instances.load();
    mutex_lock(c->childlock);
    int present = 0;
    for (int i = 0; i < pbuf_size(c->children) && i < limit; i++)
        if (pbuf_getat(c->children, i) != nullptr) present++;
    mutex_unlock(c->childlock);
    return limit - present;
}

// Splits ADDRESS ("host:port", ":port" or "port") for the listener.
void split_address(const char *address, std::string &host, std::string &port) {
    std::string a = address != nullptr ? address : "";
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) {
        host.clear();
        port = a;
    } else {
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
}

// Starts the worker (and route worker) of a new instance; -1 when a thread
// could not be created (the instance is then retired at once).
int start_instance(connectorchild_t *cc, zuvthread_func_t worker, const char *fail_fmt,
                   bool incoming) {
    connector_t *c = cc->connector;
    if ((connector_getflags(c, 2) & CONNECTOR_F2_CSM) != 0 && cc->csm == nullptr) {
        svcjournal_add("csm_create %s", cc->nameno);
        // Null when no descriptor is left: the instance keeps the classic loop.
        cc->csm = csm_create(cc->cond);
    }
    if (zuvthread_create(worker, cc) != 0) {
        if (incoming)
            xlog(LOGC | XLOG_ERROR, fail_fmt, "connector_register_incoming", c->name);
        else
            xlog(LOGC | XLOG_ERROR, fail_fmt, "connector_register_outgoing", c->name);
        // Never served: it goes straight to the death row, counted dead.
        cc_setstate(cc, ZUVTHREADSTATE_DEAD);
        mutex_lock(c->childlock);
        retire_locked(cc);
        mutex_unlock(c->childlock);
        return -1;
    }
    if ((connector_getflags(c, 1) & CONNECTOR_F1_ROUTEPLUGIN) != 0 &&
        connector_services.routeworker != nullptr) {
        cc->routeworker_running = true;
        if (zuvthread_create(connector_services.routeworker, cc) != 0) {
            cc->routeworker_running = false;
            xlog(LOGC | XLOG_ERROR, CT_MSG_ROUTE_THREAD_FAILED, "connector_register", c->name);
            return -1;
        }
    }
    return 0;
}

// Starts an instance in every free slot below INSTANCES, lowest first, so
// that the instances that serve are numbered 0 to INSTANCES-1; -1 when a
// thread could not be created.
int start_missing(connector_t *c, bool incoming, const char *modem) {
    while (connectorchild_t *cc = connector_createchild_below(c, c->instances.load())) {
        if (modem != nullptr) set_modem_line(cc, modem);
        int rc = incoming
                     ? start_instance(cc, connector_work_incoming, CT_MSG_THREAD_FAILED_IN, true)
                     : start_instance(cc, connector_work_outgoing, CT_MSG_THREAD_FAILED_OUT, false);
        if (rc != 0) return -1;
    }
    return 0;
}

// The listener turn when the session layer brings none.
int own_lock_connector(connectorchild_t *cc) {
    cc_setflags(cc, CC_WAITING);
    mutex_lock(cc->connector->lock);
    cc_clearflags(cc, CC_WAITING);
    if ((cc_getflags(cc) & CC_PAUSE_WRITER) != 0) connector_checkrefresh(cc, 0);
    return (cc_getflags(cc) & CC_TERMINATE) == 0;
}

// Waits up to ms for a signal on the instance's condition unless TERMINATE
// is already set. The flag is read under the condition's lock, which the
// signalling side takes after setting it, so no wake-up is lost.
void wait_for_signal(connectorchild_t *cc, int ms) {
    zuvcond_lock(cc->cond);
    if ((cc_getflags(cc) & CC_TERMINATE) == 0) zuvcond_wait(cc->cond, ms);
    zuvcond_unlock(cc->cond);
}

// The listening check when the session layer brings none: nothing accepts,
// so it only passes the safe point and waits its polling time.
int own_check(connectorchild_t *cc) {
    if ((cc_getflags(cc) & CC_TERMINATE) != 0 || removed(cc->connector)) return 0;
    connector_checkrefresh(cc, 0);
    wait_for_signal(cc, 1000 + 10 * cc->instance);
    return 0;
}

// Blocks on the instance's refreshlock, which the refresh holds. Waits in
// slices: a refresh that starts while this thread still waits for the
// previous one to let go asks for the pause again (clearing the paused
// bit); the thread is parked already, so it confirms at once instead of
// leaving that refresh to wait out its whole pause time.
void park_on_refreshlock(connectorchild_t *cc, int pausebit, int pausedbit) {
    for (;;) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        timespec_add(&until, 0, 100000);
        if (pthread_mutex_timedlock(&cc->refreshlock->mutex, &until) == 0) return;
        mutex_lock(cc->threadlock);
        if ((cc->flags & pausebit) != 0) cc->flags = (cc->flags & ~pausebit) | pausedbit;
        mutex_unlock(cc->threadlock);
    }
}

// An answer that came while the instance was paused is still unread when
// it runs again: what fell due meanwhile waits this much longer for it.
constexpr time_t PAUSE_UNREAD_SECS = 1;
// A refresh that closed every connection leaves a session still awaiting
// answers bound: what it has out gets a full answer time and this much more
// from the end of the pause.
constexpr time_t REFRESH_ALLOWANCE_SECS = 10;

// When an outstanding operation expires once a pause ended at now. A pause
// moves no expiry on: an operation expires OPSENTEXPIRES after it was
// written however many reloads come between, or reloads that keep coming
// would hold it for ever. Only what fell due while the instance was parked
// waits for an answer that came meanwhile, and a refresh that closed every
// connection gives its allowance; either once, as the next pause may
// follow at once.
time_t expiry_after_pause(const opsent_t *op, time_t now, int opsentexpires, bool closed_all) {
    if (op->moved_by_pause) return op->expires;
    const time_t floor =
        now + (closed_all ? opsentexpires + REFRESH_ALLOWANCE_SECS : PAUSE_UNREAD_SECS);
    return std::max(op->expires, floor);
}

}  // namespace

// --- registration ----------------------------------------------------------

extern "C" int connector_register_incoming(connector_t *c) {
    if (c == nullptr) return -1;
    xlog(LOGC | XLOG_DEBUG, CONNECTOR_MSG_ENTER, "connector_register_incoming", c->name);
    connector_settings_ref cs(c);
    if (!cs || cs->type != CONNECTOR_TYPE_INCOMING) return -1;
    // Instances poll the listening set under the listener turn (the
    // connector's lock), and after a refresh those beyond INSTANCES still
    // do until their next check: the set changes under the turn only.
    // Only a refresh writes the set (one at a time), so it is read freely
    // here.
    if (c->instances.load() == 0) {
        if (fdinfo_isopen(&c->fd) != 0) {
            mutex_lock(c->lock);
            fdinfo_clear(&c->fd);
            mutex_unlock(c->lock);
        }
        return 0;
    }
    std::string host, port;
    // The section's ADDRESS is parsed into full_url by the loader; the text
    // field serves connectors that keep an address of another kind.
    if (c->full_url != nullptr && vbuf_length(&c->full_url->port) > 0) {
        host = vbuf_notnull(&c->full_url->host);
        port = vbuf_notnull(&c->full_url->port);
    } else {
        split_address(cs->address, host, port);
    }
    if (cs->conntype == CONNECTOR_CONNTYPE_NETWORK && fdinfo_isopen(&c->fd) == 0) {
        const char *reason = nullptr;
        mutex_lock(c->lock);
        int rc = tcp_make_listener_reason(host.empty() ? nullptr : host.c_str(), port.c_str(),
                                          &c->fd, &reason);
        mutex_unlock(c->lock);
        if (rc != 0) {
            char line[1024];
            snprintf(line, sizeof line, CT_MSG_CANT_LISTEN, "connector_register_incoming", c->name,
                     host.empty() ? "*" : host.c_str(), port.c_str(), reason ? reason : "");
            xlog(LOGC | XLOG_ERROR, "%s", line);
            // A start goes on without the listener: whoever started it must
            // not have to find that in the log. Nor must whoever asked for a
            // refresh, which answers for it as for an address it cannot
            // take; a later refresh tries again.
            pipe_note("%s", line);
            connector_refresh_note_listener(
                c->name,
                c->full_url != nullptr ? url_shown_address(c->full_url)
                                       : url_masked_address(cs->address ? cs->address : ""),
                reason);
            xlog(LOGC | XLOG_ERROR, CT_MSG_LISTENER_FAILED, "connector_register_incoming", c->name,
                 rc);
            return rc;
        }
    }
    if (start_missing(c, true, nullptr) != 0) return -1;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&c->fd, &fds);
    xlog(LOGC | XLOG_DEBUG, CT_MSG_PORT_FD, "connector_register_incoming", port.c_str(),
         vbuf_tostring(&fds));
    vbuf_freeptr(&fds);
    return 0;
}

extern "C" int connector_register_outgoing(connector_t *c) {
    if (c == nullptr) return -1;
    xlog(LOGC | XLOG_DEBUG, CONNECTOR_MSG_ENTER, "connector_register_outgoing", c->name);
    connector_settings_ref cs(c);
    if (!cs) return -1;
    bool serial = cs->conntype == CONNECTOR_CONNTYPE_SERIAL && cs->modem != nullptr;
    // Refused before any instance exists, so a refresh that retries leaves
    // nothing behind.
    if (serial && missing_instances(c) > 0 && !modem_name_ok(cs->modem)) {
        xlog(LOGC | XLOG_ERROR, CT_MSG_MODEM_REFUSED, "connector_register_outgoing", c->name,
             cs->modem);
        return -1;
    }
    return start_missing(c, false, serial ? cs->modem : nullptr);
}

extern "C" int connector_restart_missing(connector_t *c) {
    if (c == nullptr) return 0;
    mutex_lock(c->childlock);
    const bool due = c->restart_due;
    c->restart_due = false;
    mutex_unlock(c->childlock);
    if (!due) return 0;
    int type = 0;
    {
        connector_settings_ref cs(c);
        if (!cs) return 0;
        type = cs->type;
        // A listener the last start could not open is the next start's to
        // try (and to report), with the instances that would poll it.
        if (type == CONNECTOR_TYPE_INCOMING && cs->conntype == CONNECTOR_CONNTYPE_NETWORK &&
            fdinfo_isopen(&c->fd) == 0)
            return 0;
    }
    // A removed connector has INSTANCES 0: none missing.
    const int missing = missing_instances(c);
    if (missing <= 0) return 0;
    xlog(LOGC | XLOG_INFO, CT_MSG_RESTART, "connector_restart_missing", c->name, missing,
         c->instances.load());
    int rc = -1;
    if (type == CONNECTOR_TYPE_INCOMING)
        rc = connector_register_incoming(c);
    else if (type == CONNECTOR_TYPE_OUTGOING)
        rc = connector_register_outgoing(c);
    return rc == 0 ? missing : -1;
}

extern "C" void connector_restart_instances(void) {
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++)
        connector_restart_missing(static_cast<connector_t *>(pbuf_getat(all, i)));
    pbuf_free(all);
}

// --- worker bodies ---------------------------------------------------------

extern "C" int connector_work_incoming(void *arg, zuvthread_t * /*self*/) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    connector_t *c = cc->connector;
    connectorthread_t *ct = connectorthread_create(cc, 0);
    mutex_lock(startlock);
    mutex_unlock(startlock);
    if (startup_abandoned.load(std::memory_order_acquire) != 0) cc_setflags(cc, CC_TERMINATE);
    ct_update(ct);
    bool serial = ct->cs != nullptr && ct->cs->conntype == CONNECTOR_CONNTYPE_SERIAL;
    if (serial) {
        ct->flags = CT_READER | CT_OUTGOING;
        bool ok = set_modem_line(cc, ct->cs->modem);
        if (ok && connector_services.modem_open != nullptr)
            ok = connector_services.modem_open(cc) == 0;
        if (!ok) {
            cc_setflags(cc, CC_TERMINATE);
            xlog(LOGC | XLOG_DEBUG, CT_MSG_MODEM_FAILED, "connector_work_incoming", cc->nameno);
        }
    }
    if (cc->csm != nullptr && connector_services.csm_run != nullptr) {
        while (connector_services.csm_run(cc->csm, ct) != 0) {
        }
    } else {
        while (connector_early_exit(cc, 1) == 0) {
            if (connector_services.lock_connector != nullptr)
                connector_services.lock_connector(cc);
            else
                own_lock_connector(cc);
            int released =
                connector_services.check != nullptr ? connector_services.check(cc) : own_check(cc);
            if (released == 0) mutex_unlock(c->lock);
        }
    }
    if (serial && connector_services.modem_hangup != nullptr) connector_services.modem_hangup(cc);
    connectorthread_free(ct);
    cc_setstate(cc, ZUVTHREADSTATE_DEAD);
    xlog(LOGC | XLOG_DEBUG, CT_MSG_EXIT_THREAD, "connector_work_incoming", cc->nameno,
         cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc), 0);
    retire_worker(cc);
    return 1;
}

extern "C" int connector_work_outgoing(void *arg, zuvthread_t * /*self*/) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    mutex_lock(startlock);
    mutex_unlock(startlock);
    if (startup_abandoned.load(std::memory_order_acquire) != 0) cc_setflags(cc, CC_TERMINATE);
    // A fresh worker never connects in its first second: a refresh that
    // restarts threads must not make every peer see a burst of connects.
    sleep_ms(connector_timing.start_delay_ms);
    xlog(LOGC | XLOG_DEBUG, CONNECTOR_MSG_ENTER, "connector_work_outgoing", cc->nameno);
    cc->bind_op_sent = -1;
    if (cc->csm != nullptr && connector_services.csm_run != nullptr) {
        ct_update(ct);
        while (connector_services.csm_run(cc->csm, ct) != 0) {
        }
    } else {
        for (;;) {
            ct_update(ct);
            xlog(LOGC | XLOG_DEBUG2, CT_MSG_STATES, "connector_work_outgoing", cc->nameno,
                 ct->state, ct->reader_state);
            cc->lastop = ct->now.monotonic.tv_sec;
            if (ct_early_exit(ct, 1) != 0) break;
            if (connector_services.sms_serve != nullptr)
                connector_services.sms_serve(ct);
            else
                wait_for_signal(cc, 1000);
            connector_disconnect(cc);
        }
    }
    cc_setstate(cc, ZUVTHREADSTATE_DEAD);
    xlog(LOGC | XLOG_DEBUG2, CT_MSG_REMOVED, "connector_work_outgoing", cc->nameno);
    retire_worker(cc);
    connectorthread_free(ct);
    return 1;
}

// --- leaving the loops -----------------------------------------------------

extern "C" int connector_early_exit(connectorchild_t *cc, int isidle) {
    connector_t *c = cc->connector;
    if ((cc_getflags(cc) & CC_TERMINATE) != 0 || removed(c)) {
        xlog(LOGC | XLOG_DEBUG, CT_MSG_TERMINATING, "connector_early_exit", cc->nameno);
        return 1;
    }
    int instances = c->instances.load();
    if (isidle != 0 && cc->instance >= instances) {
        xlog(LOGC | XLOG_DEBUG, CT_MSG_MAX_INSTANCES, "connector_early_exit", cc->nameno,
             instances);
        return 1;
    }
    return 0;
}

extern "C" bool cc_socket_closed(connectorchild_t *cc) {
    if (cc == nullptr) return true;
    return fb_is_closed(cc->FD) == 1;
}

extern "C" int ct_is_terminating(connectorthread_t *ct) {
    if ((ct->cc_flags & CC_TERMINATE) != 0) return 1;
    if ((ct->connector_flags[1] & CONNECTOR_F1_REMOVED) != 0) return 1;
    if ((ct->flags & CT_READER) != 0 && cc_socket_closed(ct->cc)) return 1;
    return 0;
}

extern "C" int ct_early_exit(connectorthread_t *ct, int isidle) {
    if (ct_is_terminating(ct) != 0) return 1;
    connectorchild_t *cc = ct->cc;
    int instances = cc->connector->instances.load();
    bool nothing_out = ct->opssent + ct->pending_messages + ct->pending_replies == 0;
    bool surplus = cc->instance >= instances;
    time_t now = ct->now.monotonic.tv_sec;
    if (nothing_out && surplus && now - cc->lastop.load() > connector_timing.idle_close_secs) {
        xlog(LOGC | XLOG_DEBUG, CT_MSG_MAX_INSTANCES_IDLE, "ct_early_exit", cc->nameno, instances);
        return 1;
    }
    if (isidle == 0) return 0;
    if (surplus) {
        xlog(LOGC | XLOG_DEBUG, CT_MSG_MAX_INSTANCES, "ct_early_exit", cc->nameno, instances);
        return 1;
    }
    bool incoming = ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
    if (incoming) return nothing_out || ct->reader_state == ZUVTHREADSTATE_DEAD ? 1 : 0;
    return 0;
}

extern "C" int connector_shouldterminate(void *arg) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    if (cc == nullptr) return 0;
    if ((cc_getflags(cc) & (CC_END_READER | CC_REFRESH | CC_TERMINATE)) != 0) return 1;
    return removed(cc->connector) ? 1 : 0;
}

// --- safe point ------------------------------------------------------------

extern "C" int connector_checkrefresh(connectorchild_t *cc, int isreader) {
    int pausebit = isreader != 0 ? CC_PAUSE_READER : CC_PAUSE_WRITER;
    int pausedbit = isreader != 0 ? CC_READER_PAUSED : CC_WRITER_PAUSED;
    mutex_lock(cc->threadlock);
    int flags = cc->flags;
    if ((flags & pausebit) == 0) {
        mutex_unlock(cc->threadlock);
        return 0;
    }
    cc->flags = (flags & ~pausebit) | pausedbit;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG2, CT_MSG_PAUSE, "connector_checkrefresh", cc->nameno, flags, pausebit,
         isreader != 0 ? "reader" : "writer");
    park_on_refreshlock(cc, pausebit, pausedbit);
    // Read with the refreshlock held: the next pause sets it only once it
    // has taken that lock.
    mutex_lock(cc->threadlock);
    const bool closed_all = cc->pause_closed_all;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG2, CT_MSG_WAIT_OPSSENT, "connector_checkrefresh", cc->nameno,
         static_cast<void *>(cc->opssent_lock));
    int opsentexpires = 30;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) opsentexpires = cs->opsentexpires;
    }
    mutex_lock(cc->opssent_lock);
    const time_t now = get_timing_secs(nullptr);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (op == nullptr) continue;
        const time_t at = expiry_after_pause(op, now, opsentexpires, closed_all);
        if (at == op->expires) continue;
        op->expires = at;
        op->moved_by_pause = true;
        xlog(LOGC | XLOG_DEBUG2, CT_MSG_MOVE_TRN, "connector_checkrefresh", cc->nameno, op->trn,
             static_cast<long>(at));
    }
    xlog(LOGC | XLOG_DEBUG2, CT_MSG_RUNNING_AGAIN, "connector_checkrefresh", cc->nameno);
    mutex_unlock(cc->opssent_lock);
    mutex_unlock(cc->refreshlock);
    return 1;
}

// --- readers ---------------------------------------------------------------

// The instance whose reader the calling thread is: failures found there
// are only marked for the instance's own thread.
static thread_local connectorchild_t *reader_of = nullptr;

extern "C" int cc_reader_begin(connectorchild_t *cc, zuvthread_t *self) {
    mutex_lock(cc->readerlock);
    int rc = 0;
    if (cc->readerthread == nullptr || cc->readerthread == &reader_starting)
        cc->readerthread = self != nullptr ? self : &reader_starting;
    else
        rc = -1;
    mutex_unlock(cc->readerlock);
    if (rc == 0) {
        reader_of = cc;
        cc_setreaderstate(cc, ZUVTHREADSTATE_CONNECTED);
    }
    return rc;
}

extern "C" int cc_is_reader_thread(connectorchild_t *cc) {
    if (cc == nullptr || reader_of != cc) return 0;
    mutex_lock(cc->readerlock);
    int yes = cc->readerthread != nullptr ? 1 : 0;
    mutex_unlock(cc->readerlock);
    return yes;
}

extern "C" void cc_reader_end(connectorchild_t *cc) {
    fd_abort(cc->FD);
    if (reader_of == cc) reader_of = nullptr;
    mutex_lock(cc->readerlock);
    cc->readerthread = nullptr;
    cc_setreaderstate(cc, ZUVTHREADSTATE_DEAD);
    mutex_unlock(cc->readerlock);
}

extern "C" void cc_reader_left(connectorchild_t *cc) {
    // Release: everything the reader did happens before the free that
    // reads 0 here.
    cc->readers_running.fetch_sub(1, std::memory_order_release);
}

extern "C" int cc_readers_running(connectorchild_t *cc) {
    return cc->readers_running.load(std::memory_order_acquire);
}

extern "C" int cc_start_reader(connectorchild_t *cc, zuvthread_func_t body) {
    mutex_lock(cc->readerlock);
    if (cc->readerthread != nullptr) {
        mutex_unlock(cc->readerlock);
        return -1;
    }
    cc->readerthread = &reader_starting;
    mutex_unlock(cc->readerlock);
    cc_setreaderstate(cc, ZUVTHREADSTATE_IDLE);
    cc->readers_running.fetch_add(1, std::memory_order_relaxed);
    if (zuvthread_create(body, cc) != 0) {
        cc->readers_running.fetch_sub(1, std::memory_order_relaxed);
        mutex_lock(cc->readerlock);
        cc->readerthread = nullptr;
        mutex_unlock(cc->readerlock);
        cc_setreaderstate(cc, ZUVTHREADSTATE_DEAD);
        return -1;
    }
    return 0;
}

extern "C" void cc_closereader(connectorchild_t *cc) {
    mutex_lock(cc->readerlock);
    if (cc->readerthread == nullptr) {
        mutex_unlock(cc->readerlock);
        return;
    }
    thread_state_t state = cc_getreaderstate(cc);
    xlog(LOGC | XLOG_DEBUG, CT_MSG_CLOSING_READER, "cc_closereader", cc->nameno, state,
         static_cast<void *>(cc->readerthread));
    if (state != ZUVTHREADSTATE_NULL && state != ZUVTHREADSTATE_DEAD) {
        mutex_unlock(cc->readerlock);
        cc_signalreader(cc, nullptr);
        mutex_lock(cc->readerlock);
        int flags = 0;
        for (int round = 0; round < connector_timing.closereader_rounds; round++) {
            mutex_unlock(cc->readerlock);
            connector_checkrefresh(cc, 0);
            sleep_ms(connector_timing.closereader_round_ms);
            sched_yield();
            mutex_lock(cc->readerlock);
            state = cc_getreaderstate(cc);
            flags = cc_getflags(cc);
            xlog(LOGC | XLOG_DEBUG, CT_MSG_READER_IN_STATE, "cc_closereader", cc->nameno, state,
                 flags);
            if (state == ZUVTHREADSTATE_DEAD) break;
        }
        if (state != ZUVTHREADSTATE_DEAD) {
            // Not cancelled: the reader may hold a lock. It stays recorded,
            // so it counts as alive and no second reader starts beside it.
            xlog(LOGC | XLOG_INFO, CT_MSG_CLOSEREADER_FAILED, "cc_closereader", cc->nameno, state,
                 flags);
            mutex_unlock(cc->readerlock);
            return;
        }
    }
    cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
}

extern "C" void cc_countalive(connectorchild_t *cc, int *count) {
    thread_state_t state = cc_getstate(cc);
    thread_state_t rstate = cc_getreaderstate(cc);
    int flags = cc_getflags(cc);
    xlog(LOGC | XLOG_DEBUG2, CT_MSG_COUNT_STATES, "cc_countalive", cc->nameno, state, rstate,
         flags);
    mutex_lock(cc->readerlock);
    if (rstate == ZUVTHREADSTATE_DEAD && cc->readerthread != nullptr) {
        mutex_unlock(cc->readerlock);
        cc_closereader(cc);
        mutex_lock(cc->readerlock);
    }
    bool alive = false;
    if (state != ZUVTHREADSTATE_NULL && state != ZUVTHREADSTATE_DEAD) {
        xlog(LOGC | XLOG_DEBUG2, CT_MSG_ALIVE_STATE, "cc_countalive", cc->nameno, state);
        alive = true;
    } else if (rstate != ZUVTHREADSTATE_NULL && rstate != ZUVTHREADSTATE_DEAD) {
        xlog(LOGC | XLOG_DEBUG2, CT_MSG_ALIVE_READER, "cc_countalive", cc->nameno, rstate);
        alive = true;
    } else if (cc->readerthread != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, CT_MSG_ALIVE_THREAD, "cc_countalive", cc->nameno);
        alive = true;
    }
    mutex_unlock(cc->readerlock);
    if (alive) {
        if (count != nullptr) (*count)++;
        cc_signalone(cc, nullptr);
    }
}
