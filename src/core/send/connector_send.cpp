// connector_send: see connector_send.h.
#include "core/send/connector_send.h"
#include "core/send/sendpriv.h"
#include "core/connector/upcalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connaddr.h"
#include "core/connector/connplugin.h"
#include "core/connector/connlog.h"
#include "core/connector/connutil.h"
#include "message/message.h"
#include "core/queue/qeutil.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/connector/svcjournal.h"
#include "core/user/usersession.h"
#include "store/kwstore.h"
#include "store/routelog.h"
#include "message/udh.h"
#include "foundation/charset.h"
#include "foundation/dns.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "core/receipt/dlr.h"
#include "message/mimemail.h"
#include "message/mmstype.h"

void (*connector_send_sleep_hook)(connectorthread_t *ct, int ms) = nullptr;
long (*connector_window_clock_hook)(void) = nullptr;

namespace sendpriv {

constexpr int BODY_INITIAL = 4096;
constexpr int MAIL_MAX = 30000;
constexpr unsigned char GSM_ESCAPE = 27;
constexpr int WAP_SOURCEPORT = 9200, WAP_DESTPORT = 2948;
constexpr int DOWNGRADE_MASK =
    QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_GSM_CIMD2 | QSP_ENCODING_LATIN1;  // 0x25
constexpr int UPGRADE_NARROW_MASK = QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_GSM_PACKED |
                                    QSP_ENCODING_GSM_CIMD2 | QSP_ENCODING_LATIN1 |
                                    QSP_ENCODING_RAW | QSP_ENCODING_HEX;   // 0x1A7
constexpr int UPGRADE_WIDE_MASK = QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16;  // 0x18

[[noreturn]] void out_of_memory(const char *func) {
    fprintf(stderr, "%s: out of memory\n", func);
    abort();
}

// Entry locks this thread holds; the writer's sleeps check it is 0.
thread_local int t_qe_locks = 0;
// While connector_send hands units over under the entry lock, the writer's
// operations collect here and are written after the unlock.
thread_local pbuf_t *t_deferred = nullptr;
// Set by connector_send_gathered: units awaiting a response are listed
// behind the window instead of written, for one write of several entries.
thread_local bool t_gathering = false;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

connector_t *connector_of(const connectorchild_t *cc) {
    return cc != nullptr ? cc->connector : nullptr;
}

int cflags(connector_t *c, int word) {
    return c != nullptr ? connector_getflags(c, word) : 0;
}

// One event-log line for an entry, also recorded in the service journal in
// the queue layer's form (connector_log_qe_event, whose header cannot sit
// beside the address module's until their access-user types are one).
void log_event(connectorchild_t *cc, int event, QE *qe, bool ok, int status, int code,
               const char *reason) {
    int flags = ok ? LOGDATA_OK : 0;
    svcjournal_add("event %s %d %s 0x%x %d %d %s", nameno(cc), event, qe_id_s(qe), flags, status,
                   code, reason != nullptr && *reason != '\0' ? reason : "-");
    connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                     logdata_create2(flags, code, reason));
}

void log_unit_event(connectorchild_t *cc, qepdu_t *pdu, bool ok, int code, const char *reason) {
    svcjournal_add("unit %s %s/%d %s %d %s", nameno(cc), qe_id_s(pdu->qe), pdu->seqno,
                   ok ? "OK" : "ERR", code, reason != nullptr && *reason != '\0' ? reason : "-");
    connector_log_qepdu(cc, pdu, logdata_create2(ok ? LOGDATA_OK : 0, code, reason));
}

// The route log's record of a status change on the sending connector, with
// its ENABLE_MESSAGEBODY and ENABLE_MESSAGEOPTION settings.
void log_route_status(connectorchild_t *cc, QE *qe, int status) {
    svcjournal_add("routelog %s %s %d", nameno(cc), qe_id_s(qe), status);
    connector_t *c = connector_of(cc);
    int f3 = c != nullptr ? connector_getflags(c, 2) : 0;
    routelog_update(qe, status, c != nullptr ? c->name : nullptr,
                    (f3 & CONNECTOR_F2_ENABLE_MESSAGEBODY) != 0,
                    (f3 & CONNECTOR_F2_ENABLE_MESSAGEOPTION) != 0);
}

bool is_writer(const connectorthread_t *ct) {
    return (ct->flags & CT_READER) == 0;
}

int window_of(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    // The record is made and dropped by other threads (an answer, a new
    // connection): even whether it exists is read under its lock.
    mutex_lock(cc->threadlock);
    int ws = cc->wsinfo != nullptr ? cc->wsinfo->ws : 0;
    mutex_unlock(cc->threadlock);
    if (ws > 0) return ws;
    return ct->cs != nullptr ? ct->cs->opsmaxoutstanding : 0;
}

int locked_size(mutex_t *lock, pbuf_t *pb) {
    mutex_lock(lock);
    int n = pbuf_size(pb);
    mutex_unlock(lock);
    return n;
}

struct same_qe_arg_t {
    connectorchild_t *cc;
    QE *qe;
};

int pending_same_qe(void *item, void *arg) {
    auto *op = static_cast<oppending_t *>(item);
    auto *a = static_cast<same_qe_arg_t *>(arg);
    if (op->qepdu == nullptr || op->qepdu->qe != a->qe) return 0;
    xlog(LOGC | XLOG_DEBUG2, send_msg::PENDING_REMOVED, "cc_remove_qe_from_pending", nameno(a->cc),
         op->trn, qe_id_s(a->qe));
    oppending_free(op);
    return 1;
}

int remove_pending_from(mutex_t *lock, pbuf_t *list, same_qe_arg_t *arg) {
    mutex_lock(lock);
    int n = pbuf_removebyfunc2(list, pending_same_qe, arg, PBUF_NOFREE, 1);
    mutex_unlock(lock);
    return n;
}

void clear_trn(connectorchild_t *cc, int trn) {
    connector_settings_ref cs(connector_of(cc));
    if (cs && cs->hooks.func_clear_trn != nullptr) cs->hooks.func_clear_trn(cc, trn);
}

// The writer's sleeps go through here so a test can see what is held.
void writer_sleep(connectorthread_t *ct, int ms) {
    if (ms <= 0) return;
    if (connector_send_sleep_hook != nullptr) connector_send_sleep_hook(ct, ms);
    xpause(ms);
}

// A unit that expects no answer went out: count it, and end the entry when
// the driver said so and every unit is through.
void unit_written_noreply(connectorthread_t *ct, QE *qe, const oppending_t *op) {
    if (t_qe_locks > 0) {
        // Written by this thread under the entry's lock: the end waits for
        // the unlock.
        qe->npdusacked++;
        if ((op->flags & OPPENDING_FINISH) != 0 &&
            qe->npdusacked + qe->npdusnaked >= qe_option_getint(qe, QSP_KW_PDUSEQMAX, 1))
            qe->op_after_unlock = QE_OP_AFTER_SEND;
        return;
    }
    qe_lock(qe);
    qe->npdusacked++;
    int total = qe_option_getint(qe, QSP_KW_PDUSEQMAX, 1);
    bool complete = qe->npdusacked + qe->npdusnaked >= total;
    bool failed = qe->npdusnaked > 0;
    qe_unlock(qe, nullptr);
    if ((op->flags & OPPENDING_FINISH) != 0 && complete) {
        connector_clearcurrent(ct->cc, qe);
        connector_after_send(ct, qe, static_cast<int>(op->operation), 0, nullptr,
                             failed ? 0 : SEND_ACCEPTED);
    }
}

// What became of a unit operation that could not go out: its entry (whose
// other records are still there), and whether it failed only because the
// session is down (not connected, or the connection gone), so that no byte
// of it reached the peer.
struct unwritten_t {
    QE *qe = nullptr;
    bool session_down = false;
};

// Writes one operation; a unit that cannot go out is reported in *failed.
// Not all of a write went out (the peer stopped taking data until the
// write time-out, or the link broke): the stream may end inside a PDU, so
// nothing more may be written and the session ends. The abort also ends
// the reader's wait; a session run by the state machine ends on the event,
// as nothing else would end it while its peer stays silent.
void end_after_failed_write(connectorchild_t *cc, const char *qeid, int rc, int err) {
    cc_setflags(cc, CC_END_READER);
    fd_abort(cc->FD);
    cc_wakeup(cc, CSM_EVENT_READ_FATAL);
    xlog(LOGC | XLOG_DEBUG, send_msg::WRITE_FAILED, "connector_send_pending", nameno(cc), qeid, rc,
         strerror(err));
}

// The record of an operation that awaits its response, made before its
// bytes go out: a fast peer's answer, read by the reader thread, must find
// it. It takes the operation's unit.
opsent_t *record_sent(connectorthread_t *ct, oppending_t *op, time_t now) {
    // Its first unit goes to the peer now: while the entry awaits its
    // answers no queue holds it, so it leaves the total queue size (a
    // failed write lists it again, and it counts once more). Units go out
    // in order, and the entry is the writer's until this record is listed.
    if (op->qepdu != nullptr && op->qepdu->qe != nullptr && op->qepdu->seqno <= 1)
        queue_index_written(op->qepdu->qe);
    auto *rec = static_cast<opsent_t *>(calloc(1, sizeof(opsent_t)));
    if (rec == nullptr) out_of_memory(__func__);
    rec->flags = (op->flags & OPPENDING_LOGIN) != 0    ? 1
                 : (op->flags & OPPENDING_LOGOUT) != 0 ? 2
                                                       : 0;
    rec->trn = op->trn;
    rec->created = now;
    rec->expires = now + (ct->cs != nullptr ? ct->cs->opsentexpires : 30);
    rec->operation = op->operation;
    rec->qepdu = op->qepdu;
    op->qepdu = nullptr;
    ct->opssent = cc_opssent_append(ct->cc, rec);
    return rec;
}

// Takes back the record of an operation whose write failed: false when an
// expiry took it meanwhile (then it is gone already, with its unit).
bool unrecord_sent(connectorchild_t *cc, opsent_t *rec) {
    mutex_lock(cc->opssent_lock);
    bool ours = pbuf_remove2(cc->opssent, rec, PBUF_NOFREE) > 0;
    mutex_unlock(cc->opssent_lock);
    if (ours) opsent_free(rec);
    return ours;
}

int write_op(connectorthread_t *ct, oppending_t *op, int check, unwritten_t *failed) {
    connectorchild_t *cc = ct->cc;
    *failed = {};
    if (!connector_state_bound_or_connected(cc_getstate(cc))) {
        if (op->qepdu != nullptr) *failed = {op->qepdu->qe, true};
        oppending_free(op);
        return -1;
    }
    bool wants = (op->flags & OPPENDING_RESPONSE) != 0;
    if (check != 0 && wants && (op->flags & OPPENDING_LOGOUT) == 0) {
        if (t_gathering) {
            // The gathering writer itself writes the list next: no wake-up.
            mutex_lock(cc->pending_messages_lock);
            pbuf_append(cc->pending_messages, op);
            mutex_unlock(cc->pending_messages_lock);
            return 0;
        }
        int window = window_of(ct);
        int out = locked_size(cc->opssent_lock, cc->opssent);
        int queued = locked_size(cc->pending_messages_lock, cc->pending_messages);
        if ((window > 0 && out >= window) || queued > 0) {
            cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
            return 0;
        }
    }
    // The send limiter takes one slot per unit written, so an entry of
    // three units takes three. An instance told to stop while it waits
    // writes nothing more: the unit went nowhere, as when the session is
    // down.
    if (wants && (op->flags & OPPENDING_UNIT) != 0 && ct->cs != nullptr &&
        cc_throttle_control_send(cc, ct->cs->throttle) != 0) {
        if (op->qepdu != nullptr) *failed = {op->qepdu->qe, true};
        oppending_free(op);
        return -1;
    }
    xlog(LOGC | XLOG_DEBUG, send_msg::WRITING, "connector_send_pending", nameno(cc),
         vbuf_length(&op->vbuf), op->operation, op->trn, op->flags);
    time_t now = get_timing_secs(nullptr);
    // Once recorded, the record belongs to whoever takes it out of the
    // list: an answer, an expiry, or a partner's flush on another thread.
    // Its entry is read before, and the record is touched again only once
    // taken back.
    QE *unit_qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
    opsent_t *rec = wants ? record_sent(ct, op, now) : nullptr;
    int rc = fd_write_vbuf(cc->FD, &op->vbuf);
    if (rc != 0) {
        int err = errno;
        if (rec != nullptr && !unrecord_sent(cc, rec)) unit_qe = nullptr;
        end_after_failed_write(cc, qe_id_s(unit_qe), rc, err);
        rc = (err == EPIPE || err == EBADF || rc == -2) ? -2 : (rc != 0 ? rc : -1);
        if ((op->flags & OPPENDING_UNIT) != 0) *failed = {unit_qe, rc == -2};
        oppending_free(op);
        return -2;
    }
    // Only a logged-in session's traffic (or its login) keeps it alive: the
    // refusals written to a peer that never logged in do not.
    if ((op->flags & OPPENDING_ACTIVITY) != 0 &&
        ((op->flags & OPPENDING_LOGIN) != 0 || cc_getstate(cc) == ZUVTHREADSTATE_BOUND))
        cc->lastop = now;
    bool message = (op->flags & OPPENDING_UNIT) != 0;
    if (!wants && op->qepdu != nullptr) {
        QE *qe = op->qepdu->qe;
        qepdu_free_ptr(&op->qepdu);
        if (qe != nullptr) unit_written_noreply(ct, qe, op);
    }
    oppending_free(op);
    if (message && ct->cs != nullptr) writer_sleep(ct, ct->cs->msgdelay);
    return 0;
}

// Waits until no response handler of the instance can still reach the
// entry: none is between taking its record and locking the entry, and none
// holds the entry's lock. Called without the entry lock, after the entry's
// records were withdrawn.
void response_barrier(connectorchild_t *cc, QE *qe) {
    while (cc->responses_in_flight.load() > 0) sched_yield();
    qe_lock(qe);
    qe_unlock(qe, nullptr);
}

// A unit could not be written outside connector_send: its entry belongs to
// its records, so it goes back to the queue once, with all of them.
void requeue_failed(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    cc_withdraw_qe(cc, qe);
    response_barrier(cc, qe);
    connector_retryqe(cc, qe);
}

// A unit was not written because the session is down: the message did not
// fail, and goes back to the queue with no try counted, as the flush after a
// disconnect gives back what was never written. When another unit of it was
// written and is still unanswered, or was refused, that attempt counts.
void requeue_unwritten(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    same_qe_arg_t arg{cc, qe};
    remove_pending_from(cc->pending_messages_lock, cc->pending_messages, &arg);
    remove_pending_from(cc->pending_replies_lock, cc->pending_replies, &arg);
    mutex_lock(cc->opssent_lock);
    int unanswered = pbuf_removebyfunc2(cc->opssent, clear_same_qe, &arg, PBUF_NOFREE, 1);
    mutex_unlock(cc->opssent_lock);
    response_barrier(cc, qe);
    if (unanswered > 0 || qe->npdusnaked > 0) {
        connector_retryqe(cc, qe);
        return;
    }
    xlog(LOGC | XLOG_DEBUG, send_msg::NOT_WRITTEN, "connector_send_pending", nameno(cc),
         qe_id_s(qe));
    svcjournal_add("unwritten %s %s", nameno(cc), qe_id_s(qe));
    connector_clearcurrent(cc, qe);
    connector_unmerge(cc, qe);
    connector_addqe(connector_of(cc), qe);
}

// What becomes of the entry of a unit whose write failed.
void requeue_after_write(connectorchild_t *cc, const unwritten_t &failed) {
    if (failed.qe == nullptr) return;
    if (failed.session_down)
        requeue_unwritten(cc, failed.qe);
    else
        requeue_failed(cc, failed.qe);
}

}  // namespace sendpriv

using namespace sendpriv;

extern "C" {

namespace {
// What a whole-message driver gets in its option list: every option that
// is neither a system keyword nor one the message record carries itself.
struct unpack_copy_t {
    qsp_oh_t *oh;
    bool custom;
};
void unpack_copy_option(qsp_option_t *o, void *arg) {
    auto *a = static_cast<unpack_copy_t *>(arg);
    switch (o->key) {
        case QSP_KW_SOURCEADDR:
        case QSP_KW_SOURCEADDRTON:
        case QSP_KW_SOURCEADDRNPI:
        case QSP_KW_DESTADDR:
        case QSP_KW_DESTADDRTON:
        case QSP_KW_DESTADDRNPI:
        case QSP_KW_VP:
        case QSP_KW_DLR:
        case QSP_KW_DELTIME:
        case QSP_KW_CHARCODE:
        case QSP_KW_ROUTE:
        case QSP_KW_PROTOCOLID:
        case QSP_KW_KEYWORD:
            return;
        case QSP_KW_SMPPOPTION:
        case QSP_KW_CUSTOM_OPTION:
            if (!a->custom) return;
            break;
        default:
            break;
    }
    if (qsp_issystemkwh(qsp_getkwhfromkey(o->key)) != 0) return;
    qsp_oh_add0(a->oh, qsp_option_dup(o));
}
}  // namespace

// --- units ------------------------------------------------------------------

qepdu_t *qepdu_create(void) {
    auto *pdu = static_cast<qepdu_t *>(malloc(sizeof(qepdu_t)));
    if (pdu == nullptr) out_of_memory(__func__);
    pdu->charcode = 0;
    pdu->seqno = 0;
    pdu->dlr = 0;
    pdu->qe = nullptr;
    pdu->udh = nullptr;
    pdu->flags = 0;
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    vbuf_initbuf(&pdu->msg, pdu->msgstore, QEPDU_INLINE);
    return pdu;
}

void qepdu_free(qepdu_t *pdu) {
    if (pdu == nullptr) return;
    udh_free(pdu->udh);
    vbuf_freeptr(&pdu->sourceaddr);
    vbuf_freeptr(&pdu->destaddr);
    vbuf_freeptr(&pdu->msg);
    free(pdu);
}

void qepdu_free_ptr(qepdu_t **ppdu) {
    if (ppdu == nullptr) return;
    qepdu_free(*ppdu);
    *ppdu = nullptr;
}

udh_t *connector_createudh(connector_t *) {
    return udh_create(1);
}

// --- sending an entry -----------------------------------------------------------

int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage) {
    if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return SEND_ERR_BAD_ARGS;
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG, send_msg::SEND_ENTER, "connector_send", nameno(cc));
    // A plug-in that refuses keeps the entry off the wire: nothing is split.
    if (int refused = connector_plugin_before_send(cc, qe, errormessage); refused != 0) {
        if (event != nullptr) *event = CONNECTOR_EVENT_PLUGIN;
        return refused;
    }
    pbuf_t units;
    pbuf_init(&units, 4, 0, PBUF_NOFREE);
    int rc = connector_split(cc, &units, qe, event);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    int n = pbuf_size(&units);
    connector_func_send_t func_send = ct->cs != nullptr ? ct->cs->hooks.func_send : nullptr;
    if (rc == 0 && func_send == nullptr) rc = SEND_ERR_DRIVER;
    pbuf_t deferred;
    pbuf_init(&deferred, n > 0 ? n : 1, 0, PBUF_NOFREE);
    if (rc == 0) {
        qe_lock(qe);
        t_deferred = &deferred;
        for (int i = 0; i < n && rc == 0; i++) {
            auto *pdu = static_cast<qepdu_t *>(pbuf_getat(&units, i));
            xlog(LOGC | XLOG_DEBUG, send_msg::SENDING_PDU, "connector_send", nameno(cc), i + 1);
            pbuf_putat(&units, i, nullptr);
            int r = func_send(ct, pdu);
            if (r != 0) {
                qepdu_free(pdu);
                rc = r < 0 ? SEND_ERR_DRIVER : r;
            }
        }
        t_deferred = nullptr;
        if (rc != 0) {
            // Unit k > 1 refused: nothing of the entry may stay behind.
            for (int i = 0; i < pbuf_size(&deferred); i++)
                oppending_free(static_cast<oppending_t *>(pbuf_getat(&deferred, i)));
            pbuf_clear(&deferred);
            cc_withdraw_qe(cc, qe);
        } else {
            // Every unit is handed over: the records own the entry now.
            connector_clearcurrent(cc, qe);
        }
        qe_unlock(qe, ct);
    }
    for (int i = 0; i < n; i++) qepdu_free(static_cast<qepdu_t *>(pbuf_getat(&units, i)));
    pbuf_destroy(&units);
    xlog(LOGC | XLOG_DEBUG, send_msg::SEND_EXIT, "connector_send", nameno(cc), rc);
    // The units go out now, outside the entry lock, in order and within the
    // window. Once the last one is written a fast answer may end the entry:
    // nothing below touches it unless a write failed, which keeps a unit
    // unanswered and the entry alive.
    int nd = pbuf_size(&deferred);
    for (int i = 0; i < nd; i++) {
        auto *op = static_cast<oppending_t *>(pbuf_getat(&deferred, i));
        unwritten_t failed;
        int r = write_op(ct, op, 1, &failed);
        if (r != 0 && failed.qe == qe) {
            for (int j = i + 1; j < nd; j++)
                oppending_free(static_cast<oppending_t *>(pbuf_getat(&deferred, j)));
            if (failed.session_down) {
                // Every unit was handed over, but the session went down
                // before this one went out.
                requeue_unwritten(cc, qe);
                break;
            }
            cc_withdraw_qe(cc, qe);
            response_barrier(cc, qe);
            rc = r;
            break;
        }
        if (r != 0) requeue_after_write(cc, failed);
    }
    pbuf_destroy(&deferred);
    return rc;
}

int connector_send_gathered(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage) {
    t_gathering = true;
    int rc = connector_send(ct, qe, event, errormessage);
    t_gathering = false;
    return rc;
}

int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *msgbuf,
                                int *charcode, int *message_flags) {
    connector_t *c = connector_of(cc);
    int cc0 = connector_getcharcode(c, qe);
    xlog(LOGC | XLOG_DEBUG, send_msg::BODY_ENTER, "cc_get_message_body_to_send", nameno(cc),
         msgtype, cc0);
    int len = 0, mflags = 0;
    const char *text = qe_get_message(qe, &len, &mflags);
    if (text == nullptr) len = 0;
    if (message_flags != nullptr) *message_flags = mflags;
    int allowed = 0, text_out = 0;
    {
        connector_settings_ref cs(c);
        if (cs) {
            allowed = static_cast<int>(cs->supported_output_encodings);
            text_out = cs->default_charcode_text_out;
        }
    }
    // An e-mail is sent as the text of its body, in the character set the
    // mail declares; the parsed mail owns that text until the end.
    std::unique_ptr<mimemail_t, void (*)(mimemail_t *)> mail(nullptr, mimemail_free);
    if (msgtype == QSP_MSGTYPE_EMAIL) {
        vbuf_t whole;
        vbuf_init0(&whole);
        mime_entrymail(qe, &whole);
        // Parsed as MIME, not kept whole: the text parts are what is sent.
        mail.reset(mime_parse2(&whole, MAIL_MAX, QSP_MSGTYPE_NORMAL, 0, 0, nullptr, 0));
        vbuf_freeptr(&whole);
        if (mail == nullptr) return SEND_ERR_BODY;
        text = vbuf_tostring(&mail->body);
        len = vbuf_length(&mail->body);
        if (mail->charset != 0) {
            cc0 = mail->charset;
            xlog(LOGC | XLOG_DEBUG2, send_msg::PARSED_CHARSET, "cc_get_message_body_to_send",
                 nameno(cc), cc0);
        }
    } else if (msgtype == QSP_MSGTYPE_WAPPUSH) {
        qe_option_replaceint(qe, QSP_KW_CHARCODE, CHARCODE_8BIT);
        if (qe_option_getint(qe, QSP_KW_SOURCEPORT, 0) <= 0)
            qe_option_replaceint(qe, QSP_KW_SOURCEPORT, WAP_SOURCEPORT);
        if (qe_option_getint(qe, QSP_KW_DESTPORT, 0) <= 0)
            qe_option_replaceint(qe, QSP_KW_DESTPORT, WAP_DESTPORT);
        text = qe_get_message(qe, &len, &mflags);
        if (text != nullptr) vbuf_append2(msgbuf, text, len);
        *charcode = CHARCODE_8BIT;
        return 0;
    } else if (msgtype == QSP_MSGTYPE_DLR && len > 1) {
        len = 1;
    }
    if (connector_disabled_downgrade(c, cc0, qe->udh) != 0) {
        allowed &= ~DOWNGRADE_MASK;
        xlog(LOGC | XLOG_DEBUG2, send_msg::DOWNGRADE_OFF, "cc_get_message_body_to_send", nameno(cc),
             cc0, allowed);
    } else {
        xlog(LOGC | XLOG_DEBUG2, send_msg::DOWNGRADE_ON, "cc_get_message_body_to_send", nameno(cc),
             cc0, allowed);
    }
    int original = qe_option_getint(qe, QSP_KW_ORIGINAL_CHARCODE, -1);
    if (connector_disabled_upgrade(c, original, allowed) != 0) {
        allowed &= ~UPGRADE_WIDE_MASK;
        xlog(LOGC | XLOG_DEBUG2, send_msg::UPGRADE_OFF, "cc_get_message_body_to_send", nameno(cc),
             cc0, allowed);
    }
    int target = charcode_other(cc0, text_out);
    int used =
        connector_formatmessage2(c, qe, cc0, target, allowed, CONNUTIL_TYPE_OUT, text, len, msgbuf);
    xlog(LOGC | XLOG_DEBUG2, send_msg::BODY_CHARCODE, "cc_get_message_body_to_send", nameno(cc),
         qe_id_s(qe), cc0, charset_name(cc0), used, charset_name(used));
    *charcode = used;
    return 0;
}

int connector_disabled_downgrade(connector_t *connector, int charcode, const udh_t *udh) {
    if (charcode != CHARCODE_UCS2 && charcode != CHARCODE_UTF8) return 0;
    if (udh != nullptr && udh->concatmax > 1) return 0;
    return (cflags(connector, 1) & CONNECTOR_F1_DISABLE_UCS2_DOWNGRADE) != 0 ? 1 : 0;
}

int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed) {
    if (charcode != CHARCODE_GSM7 && charcode != CHARCODE_ISO88591) return 0;
    if ((allowed & UPGRADE_NARROW_MASK) == 0) return 0;
    return (cflags(connector, 2) & CONNECTOR_F2_ENABLE_UCS2_UPGRADE) == 0 ? 1 : 0;
}

int connector_split(connectorchild_t *cc, pbuf_t *qepdus, QE *qe, int *event) {
    if (cc == nullptr || qe == nullptr || qepdus == nullptr) return SEND_ERR_BAD_ARGS;
    connector_t *c = connector_of(cc);
    int messagelength = 160, longmessage = 1, longmode = QSP_LONGMODE_TRUNCATE, protocol = 0;
    {
        connector_settings_ref cs(c);
        if (cs) {
            if (cs->messagelength > 0) messagelength = cs->messagelength;
            longmessage = cs->longmessage;
            longmode = cs->longmode;
            protocol = cs->protocol;
        }
    }
    // The answer counters are 8 bits wide: more units could never complete.
    if (longmessage > QE_MAX_PDUS) longmessage = QE_MAX_PDUS;
    if (longmessage < 1) longmessage = 1;
    int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    if (msgtype == QSP_MSGTYPE_RAW) {
        qepdu_t *pdu = qepdu_create();
        pdu->seqno = 1;
        pdu->qe = qe;
        pbuf_append(qepdus, pdu);
        // One unit, so its one answer ends the entry.
        qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, 1);
        return 0;
    }
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return rc;
    }
    int dlr = connector_dlrvalue(cc, qe, vbuf_tostring(&source), vbuf_tostring(&dest));
    char bodystore[BODY_INITIAL];
    vbuf_t body;
    vbuf_initbuf(&body, bodystore, BODY_INITIAL);
    int charcode = 0, mflags = 0;
    rc = cc_get_message_body_to_send(cc, qe, msgtype, &body, &charcode, &mflags);
    if (rc != 0) {
        if (event != nullptr) *event = CONNECTOR_EVENT_REJECT;
        vbuf_freeptr(&body);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return rc;
    }
    const auto *text = reinterpret_cast<const unsigned char *>(vbuf_tostring(&body));
    int msglen = vbuf_length(&body);
    udh_t *qudh = qe->udh;
    int udhlen = udh_length(qudh);
    int maxoctets = messagelength * 7 / 8;
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    xlog(LOGC | XLOG_DEBUG, send_msg::SPLIT_LENGTHS, "connector_split", nameno(cc), msglen,
         maxoctets, udhlen, charcode);
    auto part_length = [&](int hl) { return octets ? maxoctets - hl : (maxoctets - hl) * 8 / 7; };
    int partlen = part_length(udhlen);
    if (partlen < msglen && qudh != nullptr && qudh->concatref >= 0) partlen = msglen;
    if (partlen < msglen && longmessage > 1) {
        if (udhlen == 0) udhlen = 1;
        bool has_concat = qudh != nullptr && qudh->concatref != -1 &&
                          (qudh->concatmax > 1 || (qudh->flags & 1) != 0);
        if (!has_concat) udhlen += 5;
        partlen = part_length(udhlen);
    }
    // No room for any text (also a part that could never advance).
    if (partlen < 0 || (partlen == 0 && msglen > 0) ||
        (charcode == CHARCODE_UCS2 && partlen < 2 && msglen > partlen)) {
        vbuf_freeptr(&body);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return SEND_ERR_NO_ROOM;
    }
    int ref;
    mutex_lock(refno_lock);
    if (partlen < msglen) refno = (refno + 1) % CONNECTOR_REFNO_MOD;
    ref = refno;
    mutex_unlock(refno_lock);
    xlog(LOGC | XLOG_DEBUG, send_msg::SPLIT_MODE, "connector_split", nameno(cc), longmode,
         longmessage, messagelength, partlen);
    int first = pbuf_size(qepdus);
    int pos = 0;
    bool cimd2 = protocol == CONNECTOR_PROTOCOL_CIMD2;
    rc = 0;
    for (;;) {
        int count = pbuf_size(qepdus) - first;
        int remaining = msglen - pos;
        if (count > 0 && remaining <= 0) break;
        if (count >= longmessage && remaining > 0) {
            if (longmode == QSP_LONGMODE_TRUNCATE) {
                log_event(cc, CONNECTOR_EVENT_TRUNCATE, qe, false, 0, 0, send_msg::TRUNCATED);
            } else if (longmode == QSP_LONGMODE_REJECT) {
                if (event != nullptr) *event = CONNECTOR_EVENT_REJECT;
                rc = SEND_ERR_TOO_LONG;
            }
            break;
        }
        int h = remaining;
        if (remaining > partlen) {
            const unsigned char *p = text + pos;
            if (charcode == CHARCODE_GSM7) {
                h = partlen;
                while (h > 0 && p[h - 1] == GSM_ESCAPE) h--;
                if (h == 0) h = partlen;  // nothing but escapes: cut anyway
            } else if (charcode == CHARCODE_UCS2) {
                int w = 0;
                for (;;) {
                    int step = (w < remaining && (p[w] & 0xF8) == 0xD8) ? 4 : 2;
                    if (w + step > partlen) break;
                    w += step;
                }
                h = w > 0 ? w : 2;
            } else {
                h = partlen;
            }
            if (cimd2) {
                if (h > 1 && p[h - 1] == '_')
                    h -= 1;
                else if (h > 2 && p[h - 2] == '_')
                    h -= 2;
            }
        }
        qepdu_t *pdu = qepdu_create();
        pdu->flags = mflags & 1;
        vbuf_append2(&pdu->sourceaddr, vbuf_tostring(&source), vbuf_length(&source));
        vbuf_append2(&pdu->destaddr, vbuf_tostring(&dest), vbuf_length(&dest));
        pdu->dlr = count == 0 ? dlr : 0;
        pdu->seqno = count + 1;
        if (h > 0) vbuf_append_fast(&pdu->msg, text + pos, static_cast<size_t>(h));
        pdu->charcode = charcode;
        if (udhlen > 0) pdu->udh = qudh != nullptr ? udh_duplicate(qudh) : udh_create(1);
        pdu->qe = qe;
        pbuf_append(qepdus, pdu);
        pos += h;
    }
    int units = pbuf_size(qepdus) - first;
    if (rc == 0) {
        qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, units);
        if (units > 1) {
            for (int i = 0; i < units; i++) {
                auto *pdu = static_cast<qepdu_t *>(pbuf_getat(qepdus, first + i));
                if (pdu->udh == nullptr) break;
                if (pdu->udh->concatmax == -1) {
                    pdu->udh->concatref = ref;
                    pdu->udh->concatseq = i + 1;
                    pdu->udh->concatmax = units;
                } else if (qudh != nullptr) {
                    pdu->udh->concatref = qudh->concatref;
                    pdu->udh->concatseq = qudh->concatseq;
                    pdu->udh->concatmax = qudh->concatmax;
                }
            }
        }
    }
    vbuf_freeptr(&body);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return rc;
}

int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status) {
    if (qe == nullptr || message == nullptr || ct == nullptr) {
        if (status != nullptr) *status = SEND_ERR_BAD_ARGS;
        return 2;
    }
    connectorchild_t *cc = ct->cc;
    connector_t *c = connector_of(cc);
    int rc = connector_getaddresses(cc, qe, &message->sourceaddr, &message->destaddr);
    if (rc != 0) {
        if (status != nullptr) *status = rc;
        return 2;
    }
    message->messagetype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    if (message->messagetype == QSP_MSGTYPE_MMS) {
        // The model stays with the entry, which frees it.
        mms_createfromqe(qe);
        const auto *mms = static_cast<const mms_t *>(qe->mms);
        message->mmsbody = mms != nullptr ? mms->body : nullptr;
    }
    if ((cflags(c, 1) & CONNECTOR_F1_SPLIT) != 0 && message->messagetype != QSP_MSGTYPE_MMS) {
        message->pdus = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(qepdu_free));
        rc = connector_split(cc, message->pdus, qe, nullptr);
        if (rc != 0) {
            xlog(LOGC | XLOG_ERROR, send_msg::UNPACK_SPLIT, "qe_unpack", nameno(cc), qe_id_s(qe));
            if (status != nullptr) *status = rc;
            return 2;
        }
        if (auto *first = static_cast<qepdu_t *>(pbuf_getat(message->pdus, 0))) {
            message->charcode = first->charcode;
            message->dlr = first->dlr;
        }
    } else {
        int charcode = 0;
        connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &charcode,
                                    &message->message);
        message->charcode = charcode;
        message->len = vbuf_length(&message->message);
        message->dlr = connector_dlrvalue(cc, qe, vbuf_tostring(&message->sourceaddr),
                                          vbuf_tostring(&message->destaddr));
        udh_generate(qe->udh, &message->udh);
        message->udhlen = vbuf_length(&message->udh);
        if (message->len == 0 && (cflags(c, 0) & CONNECTOR_F0_REJECT_EMPTY) != 0) {
            xlog(LOGC | XLOG_WARNING, send_msg::UNPACK_EMPTY, "qe_unpack", nameno(cc), qe_id_s(qe));
            if (status != nullptr) *status = SEND_ERR_BODY;
            return 2;
        }
    }
    const char *src = vbuf_tostring(&message->sourceaddr);
    const char *dst = vbuf_tostring(&message->destaddr);
    message->sourceaddr_ton = connector_getaddrton(c, qe, 0, 1, src);
    message->sourceaddr_npi = connector_getaddrnpi(c, qe, 0, 1, src);
    message->destaddr_ton = connector_getaddrton(c, qe, 1, 1, dst);
    message->destaddr_npi = connector_getaddrnpi(c, qe, 1, 1, dst);
    free(message->id);
    message->id = strdup(qe_id_s(qe));
    int vp = connector_get_vp(c, qe);
    if (vp != CONNECTOR_VP_NONE) message->vp = vp;
    int len = 0;
    if (const char *mid = qe_option_get2(qe, QSP_KW_MESSAGEIDIN, &len))
        vbuf_append2(&message->messageid_in, mid, len);
    message->status = static_cast<qsp_status_t>(qe_option_getint(qe, QSP_KW_STATUS, 0));
    message->dcs = qe_calculate_dcs(ct, qe, message->charcode);
    int mc = qe_option_getint(qe, QSP_KW_MSGCLASS, -1);
    message->msgclass = mc >= 0 ? (mc & 3) : -1;
    if ((cflags(c, 0) & 0x8000) == 0) message->deltime = qe_option_getint64(qe, QSP_KW_DELTIME, 0);
    message->protocolid = connector_getprotocolid(c, qe, 0);
    int klen = 0;
    if (char *kw = connector_getkeyword(c, qe, &klen)) {
        vbuf_append2(&message->keyword, kw, klen);
        free(kw);
    }
    if ((cflags(c, 0) & 0x8) != 0) {
        message->sourceport = qe_option_getint(qe, QSP_KW_SOURCEPORT, -1);
        message->destport = qe_option_getint(qe, QSP_KW_DESTPORT, -1);
        message->concatsmsref = qe_option_getint(qe, QSP_KW_CONCATSMSREF, -1);
        message->concatsmsseq = qe_option_getint(qe, QSP_KW_CONCATSMSSEQ, -1);
        message->concatsmsmax = qe_option_getint(qe, QSP_KW_CONCATSMSMAX, -1);
    }
    unpack_copy_t copy{&message->oh, (cflags(c, 1) & CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
    qe_foreach_option(qe, unpack_copy_option, &copy);
    message->qe = qe;
    return 0;
}

int connector_getpriovalue(connectorchild_t *cc, QE *qe, int lowvalue, int highvalue) {
    connector_t *c = connector_of(cc);
    int forced = c != nullptr ? connector_foption_getint(c, QSP_KW_PRIORITY, -1) : -1;
    if (forced != -1) return forced;
    int x = qe_option_getint(qe, QSP_KW_XPRIORITY, -1);
    if (x != -1) return x;
    return qe_option_getint(qe, QSP_KW_PRIORITY, 0) == 1 ? highvalue : lowvalue;
}

int connector_getprotocolid(connector_t *connector, QE *qe, int defvalue) {
    return connector_fqeoption_getint(connector, qe, QSP_KW_PROTOCOLID, defvalue);
}

const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len) {
    return connector_fqeoption_get2(connector, qe, QSP_KW_PROTOCOLID, len);
}

// --- pending operations and the window ------------------------------------------

oppending_t *oppending_create(void) {
    auto *op = static_cast<oppending_t *>(malloc(sizeof(oppending_t)));
    if (op == nullptr) out_of_memory(__func__);
    op->flags = 0;
    op->trn = 0;
    op->timestamp = 0;
    op->operation = 0;
    op->qepdu = nullptr;
    vbuf_initbuf(&op->vbuf, op->store, OPPENDING_INLINE);
    return op;
}

void oppending_free(oppending_t *op) {
    if (op == nullptr) return;
    qepdu_free(op->qepdu);
    vbuf_freeptr(&op->vbuf);
    free(op);
}

int ct_add_pending(connectorthread_t *ct, oppending_t *op) {
    if (op == nullptr) return 0;
    if (ct == nullptr || ct->cc == nullptr) {
        oppending_free(op);
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    bool writer = is_writer(ct);
    xlog(LOGC | XLOG_DEBUG2, send_msg::WANTS_REPLY, "ct_add_pending", nameno(cc),
         static_cast<int>(op->operation), op->trn,
         (op->flags & OPPENDING_RESPONSE) != 0 ? "wants" : "does not want",
         (ct->flags & CT_READER) != 0 ? "reader" : "", writer ? "writer" : "");
    if (!writer) {
        cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
        return 0;
    }
    if (t_deferred != nullptr) {
        pbuf_append(t_deferred, op);
        return 0;
    }
    connector_send_replies(ct);
    unwritten_t failed;
    int rc = write_op(ct, op, 1, &failed);
    // A driver writing a unit outside connector_send: the entry is owned by
    // its records, so a failed write sends it back to the queue.
    if (rc != 0) requeue_after_write(cc, failed);
    return rc;
}

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event) {
    if (cc == nullptr || op == nullptr) {
        oppending_free(op);
        return;
    }
    bool message = (op->flags & OPPENDING_RESPONSE) != 0;
    mutex_t *lock = message ? cc->pending_messages_lock : cc->pending_replies_lock;
    mutex_lock(lock);
    pbuf_append(message ? cc->pending_messages : cc->pending_replies, op);
    mutex_unlock(lock);
    cc_wakeup(cc, event);
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize) {
    if (op == nullptr) return 0;
    if (ct == nullptr || ct->cc == nullptr) {
        oppending_free(op);
        return -1;
    }
    if (t_deferred != nullptr && is_writer(ct)) {
        // Handed over under the entry lock: written after the unlock.
        pbuf_append(t_deferred, op);
        return 0;
    }
    unwritten_t failed;
    int rc = write_op(ct, op, check_windowsize, &failed);
    if (rc != 0) requeue_after_write(ct->cc, failed);
    return rc;
}

namespace {

// Operations that wait together go out in one write: a busy client's
// answers, released by one sync of the store, and the messages a serving
// instance took at one wake-up would otherwise cost a system call and a
// wake-up of the peer each.
constexpr int BATCH_MAX = 64;
constexpr int BATCH_BYTES = 16384;

// An operation that needs nothing done between its write and the next one
// but what the batch does: a plain answer (nothing awaits a response to it,
// no entry ends with it, no login traffic), or a unit of an entry that
// awaits its response (recorded before the write, like a single one).
bool joins_batch(const oppending_t *op) {
    constexpr int own_handling = OPPENDING_FINISH | OPPENDING_LOGIN | OPPENDING_LOGOUT;
    if ((op->flags & own_handling) != 0) return false;
    constexpr int unit = OPPENDING_UNIT | OPPENDING_RESPONSE;
    if ((op->flags & unit) == unit) return op->qepdu != nullptr && op->qepdu->qe != nullptr;
    return (op->flags & unit) == 0 && op->qepdu == nullptr;
}

// The entries of a batch's units, each once: what becomes of them when the
// batch could not be written.
struct batch_entries_t {
    QE *qe[BATCH_MAX];
    bool ours[BATCH_MAX];  // false once an expiry took one of its records
    int n = 0;
    void add(QE *e, bool own) {
        for (int i = 0; i < n; i++)
            if (qe[i] == e) {
                ours[i] = ours[i] && own;
                return;
            }
        qe[n] = e;
        ours[n++] = own;
    }
    void requeue(connectorchild_t *cc, bool session_down) {
        for (int i = 0; i < n; i++)
            if (ours[i]) requeue_after_write(cc, {qe[i], session_down});
    }
};

// Writes a batch in one write and frees its operations: 0, -1 when the
// session is no longer up (none written), -2 when the write failed (the
// session ends, as after any failed write). The entries of units not
// written go back to the queue, each once, as after a single failed write.
int write_batch(connectorthread_t *ct, oppending_t **ops, int n, int bytes) {
    connectorchild_t *cc = ct->cc;
    auto free_all = [&] {
        for (int i = 0; i < n; i++) oppending_free(ops[i]);
    };
    batch_entries_t entries;
    if (!connector_state_bound_or_connected(cc_getstate(cc))) {
        for (int i = 0; i < n; i++)
            if (ops[i]->qepdu != nullptr) entries.add(ops[i]->qepdu->qe, true);
        free_all();
        entries.requeue(cc, true);
        return -1;
    }
    std::string joined;
    joined.reserve(static_cast<size_t>(bytes));
    bool active = false;
    const time_t now = get_timing_secs(nullptr);
    opsent_t *recs[BATCH_MAX];
    QE *units[BATCH_MAX];
    for (int i = 0; i < n; i++) {
        oppending_t *op = ops[i];
        xlog(LOGC | XLOG_DEBUG, send_msg::WRITING, "connector_send_pending", nameno(cc),
             vbuf_length(&op->vbuf), op->operation, op->trn, op->flags);
        units[i] = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
        recs[i] = (op->flags & OPPENDING_RESPONSE) != 0 ? record_sent(ct, op, now) : nullptr;
        joined.append(vbuf_notnull(&op->vbuf), static_cast<size_t>(vbuf_length(&op->vbuf)));
        active = active || (op->flags & OPPENDING_ACTIVITY) != 0;
    }
    // Once written, a fast answer may end any of the entries: nothing below
    // touches them unless the write failed.
    int rc = fd_write(cc->FD, joined.data(), static_cast<int>(joined.size()));
    if (rc != 0) {
        const int err = errno;
        // A record taken meanwhile (answer, expiry, a partner's flush) went
        // with its entry: neither is touched here.
        for (int i = 0; i < n; i++) {
            if (recs[i] == nullptr) continue;
            const bool own = unrecord_sent(cc, recs[i]);
            if (units[i] != nullptr) entries.add(units[i], own);
        }
        const QE *first = entries.n > 0 && entries.ours[0] ? entries.qe[0] : nullptr;
        end_after_failed_write(cc, qe_id_s(first), rc, err);
        free_all();
        entries.requeue(cc, err == EPIPE || err == EBADF || rc == -2);
        return -2;
    }
    if (active && cc_getstate(cc) == ZUVTHREADSTATE_BOUND) cc->lastop = now;
    free_all();
    return 0;
}

}  // namespace

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, mutex_t *lock,
                            int *close_afterwards, int *activity, int maxcount) {
    connectorchild_t *cc = ct->cc;
    int written = 0;
    int limit = maxcount >= 0 ? (maxcount > 0 ? maxcount : 1) : INT_MAX;
    const bool replies = list == cc->pending_replies;
    // A delay between messages spaces every write, and the send limiter
    // every unit: then one at a time.
    const bool batches =
        ct->cs == nullptr || (ct->cs->msgdelay <= 0 && (replies || ct->cs->throttle == nullptr));
    while (written < limit) {
        // Only this thread takes from the front; others append, so writing
        // outside the lock keeps the order.
        oppending_t *batch[BATCH_MAX];
        int n = 0, bytes = 0;
        mutex_lock(lock);
        auto *op = static_cast<oppending_t *>(pbuf_extractfirst(list));
        if (op != nullptr && batches && joins_batch(op)) {
            batch[n++] = op;
            bytes = vbuf_length(&op->vbuf);
            while (n < BATCH_MAX && written + n < limit) {
                auto *next = static_cast<oppending_t *>(pbuf_getat(list, 0));
                if (next == nullptr || !joins_batch(next) ||
                    bytes + vbuf_length(&next->vbuf) > BATCH_BYTES)
                    break;
                batch[n++] = static_cast<oppending_t *>(pbuf_extractfirst(list));
                bytes += vbuf_length(&next->vbuf);
            }
        }
        if (op == nullptr) {
            mutex_unlock(lock);
            break;
        }
        if (n == 0) n = 1;
        if (replies) cc->replies_writing += n;
        mutex_unlock(lock);
        int rc = 0;
        if (n > 1) {
            rc = write_batch(ct, batch, n, bytes);
        } else {
            unwritten_t failed;
            rc = write_op(ct, op, 0, &failed);
            requeue_after_write(cc, failed);
        }
        if (replies) {
            mutex_lock(lock);
            cc->replies_writing -= n;
            mutex_unlock(lock);
        }
        if (rc == -2) {
            if (close_afterwards != nullptr) *close_afterwards = 1;
            cc_wakeup(cc, CSM_EVENT_READ_FATAL);
            break;
        }
        if (rc < 0) break;
        if (activity != nullptr) *activity = 1;
        written += n;
    }
    return locked_size(lock, list);
}

int connector_send_replies(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    if (locked_size(cc->pending_replies_lock, cc->pending_replies) == 0) return 0;
    int close = 0, activity = 0;
    connector_send_pendings(ct, cc->pending_replies, cc->pending_replies_lock, &close, &activity,
                            -1);
    if (close != 0) cc_setflags(cc, CC_END_READER);
    return activity;
}

int connector_send_window(connectorthread_t *ct, int *close_afterwards) {
    connectorchild_t *cc = ct->cc;
    int queued = locked_size(cc->pending_messages_lock, cc->pending_messages);
    if (queued == 0) return 0;
    int window = window_of(ct);
    int room = window > 0 ? window - locked_size(cc->opssent_lock, cc->opssent) : queued;
    if (room <= 0) return queued;
    int activity = 0;
    return connector_send_pendings(ct, cc->pending_messages, cc->pending_messages_lock,
                                   close_afterwards, &activity, room);
}

int connector_window_room(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int window = window_of(ct);
    if (window <= 0) return INT_MAX;
    return window - locked_size(cc->opssent_lock, cc->opssent) -
           locked_size(cc->pending_messages_lock, cc->pending_messages);
}

namespace {
bool has_unit_of(mutex_t *lock, pbuf_t *list, const QE *qe, bool records) {
    mutex_lock(lock);
    bool found = false;
    for (int i = 0; i < pbuf_size(list) && !found; i++) {
        const qepdu_t *pdu = nullptr;
        if (records) {
            if (auto *rec = static_cast<opsent_t *>(pbuf_getat(list, i))) pdu = rec->qepdu;
        } else if (auto *op = static_cast<oppending_t *>(pbuf_getat(list, i))) {
            pdu = op->qepdu;
        }
        found = pdu != nullptr && pdu->qe == qe;
    }
    mutex_unlock(lock);
    return found;
}
}  // namespace

int cc_giveback_unwritten(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    std::vector<QE *> entries;
    mutex_lock(cc->pending_messages_lock);
    for (int i = 0; i < pbuf_size(cc->pending_messages); i++) {
        auto *op = static_cast<oppending_t *>(pbuf_getat(cc->pending_messages, i));
        QE *qe = op != nullptr && op->qepdu != nullptr ? op->qepdu->qe : nullptr;
        if (qe != nullptr && std::find(entries.begin(), entries.end(), qe) == entries.end())
            entries.push_back(qe);
    }
    mutex_unlock(cc->pending_messages_lock);
    int given = 0;
    for (QE *qe : entries) {
        // A unit out may be answered on another thread, which may end the
        // entry: it is not touched. Without a record only an answer already
        // taken can still reach it, and once that is handled the entry is
        // still listed here, and ours, or withdrawn by the answer.
        if (has_unit_of(cc->opssent_lock, cc->opssent, qe, true)) continue;
        while (cc->responses_in_flight.load() > 0) sched_yield();
        if (!has_unit_of(cc->pending_messages_lock, cc->pending_messages, qe, false)) continue;
        qe_lock(qe);
        const bool answered = qe->npdusacked > 0 || qe->npdusnaked > 0;
        qe_unlock(qe, nullptr);
        if (answered) continue;
        requeue_unwritten(cc, qe);
        given++;
    }
    return given;
}

int cc_opssent_append(connectorchild_t *cc, opsent_t *opsent) {
    profiling_start(&opsent->profdata);
    mutex_lock(cc->opssent_lock);
    pbuf_append(cc->opssent, opsent);
    int n = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    return n;
}

opsent_t *opsent_add(connectorchild_t *cc, int flags, int trn, int opsentexpires,
                     unsigned long operation, qepdu_t *pdu) {
    auto *op = static_cast<opsent_t *>(calloc(1, sizeof(opsent_t)));
    if (op == nullptr) out_of_memory(__func__);
    op->flags = flags;
    op->trn = trn;
    op->created = get_timing_secs(nullptr);
    op->expires = op->created + opsentexpires;
    op->operation = operation;
    op->qepdu = pdu;
    cc_opssent_append(cc, op);
    return op;
}

void opsent_free(void *p) {
    auto *op = static_cast<opsent_t *>(p);
    if (op == nullptr) return;
    qepdu_free(op->qepdu);
    free(op);
}

namespace {
int same_trn(void *item, void *arg) {
    return static_cast<opsent_t *>(item)->trn == *static_cast<int *>(arg) ? 1 : 0;
}
}  // namespace

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok) {
    if (cc == nullptr) return nullptr;
    mutex_lock(cc->opssent_lock);
    auto *op = static_cast<opsent_t *>(pbuf_find_rw(cc->opssent, same_trn, &trn));
    if (op != nullptr) pbuf_remove2(cc->opssent, op, PBUF_NOFREE);
    mutex_unlock(cc->opssent_lock);
    if (op != nullptr && ok != 0 && profiling_is_enabled() != 0) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, send_msg::ROUNDTRIP);
        vbuf_append(&text, std::to_string(op->operation).c_str());
        vbuf_append(&text, " with trn ");
        vbuf_append(&text, std::to_string(op->trn).c_str());
        if (op->qepdu != nullptr) {
            vbuf_append(&text, " for message ");
            vbuf_append(&text, qe_id_s(op->qepdu->qe));
        }
        vbuf_append(&text, " on ");
        vbuf_append(&text, nameno(cc));
        profiling_complete(&op->profdata, &text);
        vbuf_freeptr(&text);
    }
    return op;
}

void opsent_info_init(opsent_info_t *info) {
    info->trn = -1;
    info->now = 0;
    pbuf_init(&info->extracted, 4, 0, PBUF_NOFREE);
}

void opsent_info_destroy(opsent_info_t *info) {
    pbuf_destroy(&info->extracted);
}

int cc_save_opsent(void *item, void *arg) {
    auto *op = static_cast<opsent_t *>(item);
    auto *info = static_cast<opsent_info_t *>(arg);
    if ((info->now == 0 || op->expires < info->now) && (info->trn < 0 || info->trn == op->trn)) {
        pbuf_append(&info->extracted, op);
        return 1;
    }
    return 0;
}

int clear_same_qe(void *item, void *arg) {
    auto *op = static_cast<opsent_t *>(item);
    auto *a = static_cast<same_qe_arg_t *>(arg);
    if (op->qepdu == nullptr || op->qepdu->qe != a->qe) return 0;
    clear_trn(a->cc, op->trn);
    opsent_free(op);
    return 1;
}

void cc_foreach_pending(connectorchild_t *cc, pbuf_func_find_rw_t func, void *arg) {
    if (cc == nullptr) return;
    mutex_lock(cc->pending_messages_lock);
    pbuf_removebyfunc2(cc->pending_messages, func, arg, PBUF_NOFREE, 1);
    mutex_unlock(cc->pending_messages_lock);
    mutex_lock(cc->pending_replies_lock);
    pbuf_removebyfunc2(cc->pending_replies, func, arg, PBUF_NOFREE, 1);
    mutex_unlock(cc->pending_replies_lock);
}

int cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr) return 0;
    same_qe_arg_t arg{cc, qe};
    return remove_pending_from(cc->pending_messages_lock, cc->pending_messages, &arg) +
           remove_pending_from(cc->pending_replies_lock, cc->pending_replies, &arg);
}

void cc_withdraw_qe(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr || cc->opssent_lock == nullptr) return;
    cc_remove_qe_from_pending(cc, qe);
    same_qe_arg_t arg{cc, qe};
    mutex_lock(cc->opssent_lock);
    pbuf_removebyfunc2(cc->opssent, clear_same_qe, &arg, PBUF_NOFREE, 1);
    mutex_unlock(cc->opssent_lock);
}

int cc_flush_outstanding(connectorchild_t *cc) {
    connector_ccops_flush(cc);
    return 0;
}

namespace {
int remove_flagged(connectorchild_t *cc, int flag) {
    opsent_info_t info;
    opsent_info_init(&info);
    int removed = 0;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (op != nullptr && op->flags == flag) {
            pbuf_append(&info.extracted, op);
            pbuf_clearat(cc->opssent, i);
        }
    }
    pbuf_compress(cc->opssent);
    int left = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    removed = pbuf_size(&info.extracted);
    for (int i = 0; i < removed; i++) opsent_free(pbuf_getat(&info.extracted, i));
    opsent_info_destroy(&info);
    return flag == 2 ? removed : left;
}
}  // namespace

int cc_clear_logins(connectorchild_t *cc) {
    return cc != nullptr ? remove_flagged(cc, 1) : 0;
}

int cc_clear_logouts(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    int removed = remove_flagged(cc, 2);
    if (removed > 0) cc_wakeup(cc, CSM_EVENT_GOT_UNBIND_RESPONSE);
    return removed;
}

void cc_count_outstanding(connectorchild_t *cc, int *count) {
    if (cc == nullptr || count == nullptr || cc_is_paused(cc) != 0) return;
    cc_clear_logouts(cc);
    int left = cc_clear_logins(cc);
    xlog(LOGC | XLOG_DEBUG2, send_msg::OUTSTANDING, "cc_count_outstanding", nameno(cc), left);
    *count += left;
}

int cc_trninc(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    int protocol = 0, subprotocol = 0;
    {
        connector_settings_ref cs(connector_of(cc));
        if (cs) {
            protocol = cs->protocol;
            subprotocol = cs->subprotocol;
        }
    }
    mutex_lock(cc->trnlock);
    int v = cc->trn;
    unsigned next;
    if (protocol == CONNECTOR_PROTOCOL_CIMD2) {
        next = static_cast<unsigned>(v) + 2u;
        if (subprotocol != CONNECTOR_SUBPROTOCOL_SMSCI) next %= 256u;
    } else {
        next = static_cast<unsigned>(v) + 1u;
    }
    int n = static_cast<int>(next & 0x7fffffffu);
    if (static_cast<int>(next) < 0) n = protocol == CONNECTOR_PROTOCOL_SMPP ? 1 : 0;
    cc->trn = n;
    mutex_unlock(cc->trnlock);
    return v;
}

void cc_windowsize_init(connectorchild_t *cc, int flags) {
    if (cc == nullptr) return;
    mutex_lock(cc->threadlock);
    if ((flags & 2) != 0) {
        if (cc->wsinfo == nullptr) {
            cc->wsinfo = static_cast<cc_windowsize_t *>(calloc(1, sizeof(cc_windowsize_t)));
            if (cc->wsinfo == nullptr) out_of_memory(__func__);
        } else {
            memset(cc->wsinfo, 0, sizeof(cc_windowsize_t));
        }
        cc->wsinfo->ws = 1;
        cc->wsinfo->delta = 1;
    } else {
        free(cc->wsinfo);
        cc->wsinfo = nullptr;
    }
    if ((flags & 1) == 0) mutex_unlock(cc->threadlock);
}

void ct_update_windowsize(connectorthread_t *ct, opsent_t *opsent) {
    if (ct == nullptr || opsent == nullptr || opsent->created == 0) return;
    connectorchild_t *cc = ct->cc;
    if ((cflags(connector_of(cc), 1) & CONNECTOR_F1_WINDOW_AUTO) == 0) return;
    long nowms;
    if (connector_window_clock_hook != nullptr) {
        nowms = connector_window_clock_hook();
    } else {
        struct timespec ts;
        get_timing_secs(&ts);
        nowms = static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    time_t now = nowms / 1000;
    int now_msecs = static_cast<int>(nowms % 1000);
    mutex_lock(cc->threadlock);
    if (cc->wsinfo == nullptr) {
        cc->wsinfo = static_cast<cc_windowsize_t *>(calloc(1, sizeof(cc_windowsize_t)));
        if (cc->wsinfo == nullptr) out_of_memory(__func__);
        cc->wsinfo->ws = 1;
        cc->wsinfo->delta = 1;
    }
    cc_windowsize_t *w = cc->wsinfo;
    if (w->start == 0) {
        w->start = now;
        w->start_msecs = now_msecs;
        w->nops = 0;
    }
    w->nops++;
    if (now - w->start >= CC_WINDOW_PERIOD_SECS) {
        long elapsed = static_cast<long>(now - w->start) * 1000 + (now_msecs - w->start_msecs);
        long tenths = elapsed / 100;
        int rate = tenths > 0 ? static_cast<int>((w->nops / tenths) * 10) : 0;
        w->start = 0;
        w->mps[w->ws] = rate;
        if (w->ws <= 1) {
            w->delta = 1;
        } else {
            int prev = w->ws - w->delta;
            if (prev < 1) prev = 1;
            if (prev > CC_WINDOW_MAX) prev = CC_WINDOW_MAX;
            xlog(LOGC | XLOG_DEBUG, send_msg::WS_COMPARE, "ct_update_windowsize", nameno(cc), prev,
                 w->mps[prev], w->ws, rate);
            if (rate < w->mps[prev]) w->delta = -w->delta;
        }
        w->usage[w->ws]++;
        w->ws += w->delta;
        if (w->ws > CC_WINDOW_MAX) {
            w->ws = CC_WINDOW_MAX;
            w->delta = 1;
        }
        if (w->ws < 1) {
            w->ws = 1;
            w->delta = 1;
        }
        if (w->ws > w->wsmax) {
            int old = w->wsmax;
            w->wsmax = w->ws;
            xlog(LOGC | XLOG_INFO, send_msg::WS_PEAK, "ct_update_windowsize", nameno(cc), w->ws);
            for (int i = 1; i <= old; i++)
                xlog(LOGC | XLOG_DEBUG, send_msg::WS_USED, "ct_update_windowsize", nameno(cc), i,
                     w->usage[i]);
        }
    }
    mutex_unlock(cc->threadlock);
}

int connector_ccops_expired(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    time_t now = get_timing_secs(nullptr);
    if (ct->last_expire_check == now) return 0;
    ct->last_expire_check = now;
    opsent_info_t info;
    opsent_info_init(&info);
    info.now = now;
    mutex_lock(cc->opssent_lock);
    pbuf_removebyfunc2(cc->opssent, cc_save_opsent, &info, PBUF_NOFREE, 1);
    mutex_unlock(cc->opssent_lock);
    int n = pbuf_size(&info.extracted);
    std::vector<QE *> entries;
    for (int i = 0; i < n; i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(&info.extracted, i));
        if (op->flags != 2)
            xlog(LOGC | XLOG_INFO, send_msg::EXPIRED, "connector_ccops_expired", nameno(cc),
                 op->trn, static_cast<long>(now - op->expires));
        svcjournal_add("expired %s %d", nameno(cc), op->trn);
        clear_trn(cc, op->trn);
        if (op->qepdu != nullptr && op->qepdu->qe != nullptr) {
            QE *qe = op->qepdu->qe;
            bool seen = false;
            for (QE *e : entries) seen = seen || e == qe;
            if (!seen) entries.push_back(qe);
        }
        opsent_free(op);
    }
    opsent_info_destroy(&info);
    for (QE *qe : entries) {
        // Every other record of the entry goes too: later expiry, flushes and
        // late answers must find nothing of it.
        cc_withdraw_qe(cc, qe);
        response_barrier(cc, qe);
        connector_retryqe(cc, qe);
    }
    return n;
}

// --- entry lock ----------------------------------------------------------------

void qe_lock(QE *qe) {
    if (qe == nullptr) return;
    wordlock_lock(qe->lock);
    t_qe_locks++;
}

void qe_unlock(QE *qe, connectorthread_t *ct) {
    if (qe == nullptr) return;
    qe_op_after_unlock_t action = qe->op_after_unlock;
    qe->op_after_unlock = QE_OP_NONE;
    t_qe_locks--;
    wordlock_unlock(qe->lock);
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    if (action == QE_OP_FREE) {
        connector_queue_delete(cc, qe);
        qe_free(qe);
    } else if (action == QE_OP_AFTER_SEND) {
        connector_after_send(ct, qe, 0, 0, nullptr, SEND_ACCEPTED);
    }
}

int qe_locks_held(void) {
    return t_qe_locks;
}

}  // extern "C"
