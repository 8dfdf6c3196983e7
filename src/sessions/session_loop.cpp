// session_loop: starting instance threads, the serving loop and the reader.
#include "core/queues.h"
#include "core/queuesvc.h"
#include "core/send.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "sessions/sessions.h"

extern "C" {
const char SESSIONS_MSG_CREATING[] = "%s: %s Creating threads for %d children (%d exists)\n";
const char SESSIONS_MSG_NOT_REGISTERED[] = "%s: Connector %s could not be registered\n";
const char SESSIONS_MSG_INVALID_TYPE[] = "%s: %s Invalid type %d\n";
const char SESSIONS_MSG_READER_END[] = "%s: %s terminating, final states %d/%d flags 0x%02x\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The longest an idle session waits before it looks again.
constexpr int SERVE_WAIT_MS = 1000;
// The reader's read deadline, in tenths of a second.
constexpr int READER_DEADLINE_TENTHS = 10;

// Waits for a wake-up of the instance unless a stop or pause is already
// asked for (read under the condition's lock, which signallers take after
// setting the flag, so no wake-up is lost).
void wait_for_work(connectorchild_t *cc, int ms) {
    zuvcond_lock(cc->cond);
    if ((cc_getflags(cc) & (CC_TERMINATE | CC_END_READER | CC_PAUSE_WRITER)) == 0)
        zuvcond_wait(cc->cond, ms);
    zuvcond_unlock(cc->cond);
}

// Hands a selected entry on as the instance's current entry. Least form of
// sending: the entry is finished as relayed; splitting, the send window and
// the response join here later.
void send_entry(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    cc_swap_qe(cc, qe);
    connector_clearcurrent(cc, qe);
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_RELAYED, 0, nullptr);
}

}  // namespace

extern "C" void sessions_init(void) {
    connector_services.sms_serve = connector_sms_serve;
}

extern "C" void connector_start_threads(void) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_ENTER, "connector_start_threads", c->name);
        if ((connector_getflags(c, 1) & CONNECTOR_F1_ROUTEPLUGIN) != 0 && c->unrouted == nullptr)
            c->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
        mutex_lock(c->childlock);
        int exists = c->current_instances;
        mutex_unlock(c->childlock);
        xlog(LOGC | XLOG_DEBUG2, SESSIONS_MSG_CREATING, "connector_start_threads", c->name,
             c->instances.load() - exists, exists);
        int type = 0;
        {
            connector_settings_ref cs(c);
            type = cs ? cs->type : 0;
        }
        int rc = 0;
        if (type == CONNECTOR_TYPE_INCOMING)
            rc = connector_register_incoming(c);
        else if (type == CONNECTOR_TYPE_OUTGOING)
            rc = connector_register_outgoing(c);
        else {
            xlog(LOGC | XLOG_ERROR, SESSIONS_MSG_INVALID_TYPE, "connector_start_threads", c->name,
                 type);
            continue;
        }
        if (rc != 0)
            xlog(LOGC | XLOG_ERROR, SESSIONS_MSG_NOT_REGISTERED, "connector_start_threads",
                 c->name);
    }
}

extern "C" void connector_sms_serve(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    for (;;) {
        ct_update(ct);
        if (ct_is_terminating(ct) != 0 || (ct->cc_flags & CC_END_READER) != 0) break;
        connector_checkrefresh(cc, 0);
        bool up = connector_state_bound_or_connected(ct->state) != 0;
        if (ct_early_exit(ct, up ? 0 : 1) != 0) break;
        if (up && ct->reader_state == ZUVTHREADSTATE_DEAD &&
            (ct->cs == nullptr || ct->cs->hooks.func_readoperation != nullptr))
            cc_start_reader(cc, connector_reader);
        if (up) {
            // Takes the next due entry, or waits until one is due (at most
            // a second, and no longer than the earliest hold-until).
            if (QE *qe = ct_getqeorwait(ct, QM_WAIT, nullptr)) send_entry(ct, qe);
            continue;
        }
        wait_for_work(cc, SERVE_WAIT_MS);
    }
    cc_closereader(cc);
}

extern "C" int connector_reader(void *arg, zuvthread_t *self) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    if (cc_reader_begin(cc, self) != 0) return 1;
    connectorthread_t *ct = connectorthread_create(cc, CT_READER);
    for (;;) {
        ct_update(ct);
        if (!connector_state_bound_or_connected(ct->state) || ct_is_terminating(ct) != 0 ||
            ct->reader_state == ZUVTHREADSTATE_IDLE || (ct->cc_flags & CC_END_READER) != 0)
            break;
        mutex_lock(cc->threadlock);
        cc->reader_alive_at = ct->now.monotonic.tv_sec;
        mutex_unlock(cc->threadlock);
        connector_checkrefresh(cc, 1);
        if (ct->cs == nullptr || ct->cs->hooks.func_readoperation == nullptr) break;
        deadline_t dl;
        deadline_init(READER_DEADLINE_TENTHS, &dl);
        int rc = ct->cs->hooks.func_readoperation(ct, &dl);
        if (rc == 0) {
            connector_readok(cc);
        } else if (rc == -2) {
            cc_setflags(cc, CC_END_READER);
            cc_setidle(cc);
            break;
        }
    }
    xlog(LOGC | XLOG_DEBUG, SESSIONS_MSG_READER_END, "connector_reader", cc->nameno,
         cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    connectorthread_free(ct);
    cc_reader_end(cc);
    cc_wakeup(cc, 0);
    return 1;
}
