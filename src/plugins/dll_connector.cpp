// DLL connectors: the dialog with the driver library and the instance loop.
#include "plugins/dll_connector.h"

#include <string.h>
#include <time.h>

#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/load/connload.h"
#include "core/connector/connplugin.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/route/routing.h"
#include "core/route/trafficcc.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/dlrtype.h"
#include "message/message.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/httptransport.h"
#include "protocols/ucp/ucp.h"
#include "sessions/sessions.h"

// Runs the instances of connectors whose protocol is spoken by a driver library. dll_serve takes
// queue entries, connects, logs in and sends, and one dll_encoder_arg_t per instance carries each
// request, reply, receipt and error between the library and the transport. Every exchange, whether
// login, message, poll or logout, goes through dll_dialog, which alternates an encoder call with a
// transport write and read for as long as the encoder asks for more. dispatch picks the library's
// own transport or the built-in HTTP one, and dll_handle_incoming passes on whatever receipts and
// messages a round brought. The driver must be started before the first dialog, and a session is
// logged out before its driver is stopped.
dll_timing_t dll_timing;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int FLAG2_DLL_IGNORE_TRANSPORT_STATUS = 0x8;
constexpr int OP_BEFORE_SEND = 0;
// The failure code for a send that ended without an error number from the library or the
// transport.
constexpr int CODE_SEND_FAILED = 13;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Monotonic, so a change of the wall clock neither triggers nor delays the periodic restart in
// dll_serve.
long mono_secs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

const char *funcname(int n) {
    // The order must follow the DLL_FUNCNO_ values from DRIVER_INIT up to LAST, because the number
    // minus DRIVER_INIT is the index. A new function number needs its name here at the same
    // position.
    static const char *const names[] = {"driver_init",       "encodelogin",      "encodemessage",
                                        "encodepoll",        "encodelogout",     "setmessagestatus",
                                        "setmessagestatus2", "transport_init",   "transport_free",
                                        "transport_write",   "transport_write2", "transport_read",
                                        "transport_read2",   "urlhandler"};
    if (n >= DLL_FUNCNO_DRIVER_INIT && n < DLL_FUNCNO_LAST)
        return names[n - DLL_FUNCNO_DRIVER_INIT];
    return "unknown";
}

protodriver_t *driver_of(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->protodriver : nullptr;
}

bool own_transport(const protodriver_t *d) {
    return d != nullptr && (d->flags & DLL_DRIVER_OWN_TRANSPORT) != 0;
}

// Whether function n is there: the library's, or the HTTP transport's for
// a library without a transport of its own.
bool exists(const protodriver_t *d, int n) {
    if (d == nullptr || n < 1 || n >= DLL_FUNCNO_LAST) return false;
    // This test comes before funcexists, so the HTTP transport wins whatever the library exports.
    // As dll_dialog tries WRITE2 and READ2 first, the plain write and read are reached only with a
    // library that has its own transport and lacks the newer pair.
    if (!own_transport(d) && (n == DLL_FUNCNO_TRANSPORT_INIT || n == DLL_FUNCNO_TRANSPORT_FREE ||
                              n == DLL_FUNCNO_TRANSPORT_WRITE2 || n == DLL_FUNCNO_TRANSPORT_READ2))
        return true;
    return d->funcexists[n] != 0;
}

// One call of function n; 0 when it does not exist.
int dispatch(connectorchild_t *cc, int n, dll_encoder_arg_t *arg, int first) {
    // A driver without the function yields 0, the same as a call without a result, so callers that
    // must tell the two apart ask exists first. first is 1 on the opening call of an exchange and
    // 0 on later ones.
    protodriver_t *d = driver_of(cc);
    if (!exists(d, n)) return 0;
    arg->first = first;
    const bool http = !own_transport(d);
    switch (n) {
        case DLL_FUNCNO_TRANSPORT_INIT:
            if (http)
                httptransport_init(cc);
            else if (d->transport_init != nullptr)
                d->transport_init(cc);
            return 0;
        case DLL_FUNCNO_TRANSPORT_FREE:
            if (http)
                httptransport_free(cc);
            else if (d->transport_free != nullptr)
                d->transport_free(cc);
            return 0;
        case DLL_FUNCNO_TRANSPORT_WRITE2:
            if (http) return httptransport_write(cc, arg);
            return d->write2 != nullptr ? d->write2(cc, arg) : 0;
        case DLL_FUNCNO_TRANSPORT_READ2:
            if (http) return httptransport_read(cc, arg);
            return d->read2 != nullptr ? d->read2(cc, arg) : 0;
        case DLL_FUNCNO_ENCODE_LOGIN:
            return d->encodelogin != nullptr ? d->encodelogin(cc, arg) : 0;
        case DLL_FUNCNO_ENCODE_MESSAGE:
            return d->encodemessage != nullptr ? d->encodemessage(cc, arg) : 0;
        case DLL_FUNCNO_ENCODE_POLL:
            return d->encodepoll != nullptr ? d->encodepoll(cc, arg) : 0;
        case DLL_FUNCNO_ENCODE_LOGOUT:
            return d->encodelogout != nullptr ? d->encodelogout(cc, arg) : 0;
        // This older form has no result and gets only the message and the error. Its successor
        // below gets the whole argument and can answer.
        case DLL_FUNCNO_SET_MESSAGE_STATUS:
            if (d->setmessagestatus != nullptr) d->setmessagestatus(cc, arg->message, arg->error);
            return 0;
        case DLL_FUNCNO_SET_MESSAGE_STATUS2:
            return d->setmessagestatus2 != nullptr ? d->setmessagestatus2(cc, arg) : 0;
        case DLL_FUNCNO_TRANSPORT_WRITE:
            return d->write != nullptr ? d->write(cc, arg->vbuf) : 0;
        case DLL_FUNCNO_TRANSPORT_READ:
            return d->read != nullptr ? d->read(cc, arg->vbuf, &arg->forceclose, &arg->error) : 0;
        default:
            return 0;
    }
}

// Clears what one write or read leaves behind. errortext, error, forceclose and the lists of
// receipts and messages are left alone, so an error text set during a dialog survives until
// dll_serve has reported it.
void empty_buffers(dll_encoder_arg_t *arg) {
    vbuf_init(arg->vbuf);
    vbuf_init(arg->outbuf);
    vbuf_init(arg->receipt);
    arg->httpdata->protocol = 0;
    // -1 stands for no content type set, as in dll_encoder_arg_create; 0 would not read as unset.
    arg->httpdata->contenttype = -1;
    vbuf_init(arg->httpdata->urldata);
    vbuf_init(arg->httpdata->headers);
}

int in_flags(connectorchild_t *cc) {
    int flags = 0;
    if ((connector_getflags(cc->connector, 0) & CONNECTOR_F0_HOLD) != 0) flags |= DLL_ARG_IN_HOLD;
    if ((connector_getflags(cc->connector, 2) & FLAG2_DLL_IGNORE_TRANSPORT_STATUS) != 0)
        flags |= DLL_ARG_IN_IGNORE_TRANSPORT_STATUS;
    return flags;
}

// True for a connection that is merely open as well as for one logged in, which is why dll_serve
// tests for BOUND separately before it sends.
bool is_connected(connectorchild_t *cc) {
    return connector_state_bound_or_connected(cc_getstate(cc)) != 0;
}

void message_release(void *p) {
    message_free(static_cast<message_t *>(p));
}
void dlrinfo_release(void *p) {
    dlrinfo_free(static_cast<dlrinfo_t *>(p));
}

// Every periodic restart and session start: the driver's state, then the
// transport's.
void driver_start(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    // The library's init runs before the transport's, and driver_stop undoes them in the reverse
    // order.
    protodriver_t *d = driver_of(cc);
    if (d != nullptr && d->init != nullptr) d->init(cc);
    if (d != nullptr && !own_transport(d) && d->transport_init == nullptr && d->write == nullptr &&
        d->write2 == nullptr)
        xlog(LOGC | XLOG_DEBUG, httptransport_msg::USING_HTTP, "dll_serve", nameno(cc));
    dispatch(cc, DLL_FUNCNO_TRANSPORT_INIT, arg, 1);
}

void driver_stop(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    dispatch(cc, DLL_FUNCNO_TRANSPORT_FREE, arg, 1);
    protodriver_t *d = driver_of(cc);
    if (d != nullptr && d->func_free != nullptr) d->func_free(cc);
    // The pointer is dropped once func_free has run, so a following driver_start does not find the
    // old state.
    cc->driverinfo = nullptr;
}

}  // namespace

extern "C" {

dll_encoder_arg_t *dll_encoder_arg_create(void) {
    auto *arg = static_cast<dll_encoder_arg_t *>(calloc(1, sizeof(dll_encoder_arg_t)));
    arg->vbuf = vbuf_create(0, 0);
    arg->receipt = vbuf_create(0, 0);
    arg->errortext = vbuf_create(0, 0);
    arg->outbuf = vbuf_create(0, 0);
    // The lists of receipts and messages own their elements: clearing or freeing a list releases
    // them. qes only refers to entries owned elsewhere, hence PBUF_NOFREE.
    arg->dlrs = pbuf_create(0, 0, message_release);
    arg->wvi_dlrs = pbuf_create(0, 0, dlrinfo_release);
    arg->messages = pbuf_create(0, 0, message_release);
    arg->qes = pbuf_create(0, 0, PBUF_NOFREE);
    arg->httpdata = static_cast<dll_http_request_t *>(calloc(1, sizeof(dll_http_request_t)));
    arg->httpdata->contenttype = -1;
    arg->httpdata->urldata = vbuf_create(0, 0);
    arg->httpdata->headers = vbuf_create(0, 0);
    return arg;
}

// message, qe and ct are borrowed and stay with the caller. username and password are released
// with free, so whoever sets them must store malloc'd strings.
void dll_encoder_arg_free(dll_encoder_arg_t *arg) {
    if (arg == nullptr) return;
    vbuf_destroy(arg->vbuf);
    vbuf_destroy(arg->receipt);
    vbuf_destroy(arg->errortext);
    vbuf_destroy(arg->outbuf);
    pbuf_free(arg->dlrs);
    pbuf_free(arg->wvi_dlrs);
    pbuf_free(arg->messages);
    pbuf_free(arg->qes);
    if (arg->httpdata != nullptr) {
        vbuf_destroy(arg->httpdata->urldata);
        vbuf_destroy(arg->httpdata->headers);
        free(arg->httpdata);
    }
    free(arg->username);
    free(arg->password);
    free(arg);
}

// Hands one received message to the connector. The result is 0 when it was taken and 2 otherwise;
// the reason for a refusal is left in message->status, where the library can read it when it is
// told the outcome.
int dll_dohandle_message(message_t *message, connectorchild_t *cc) {
    if (message == nullptr || cc == nullptr) return 2;
    qeid_t id{};
    const int rc = connector_handle_message(cc, message, &id);
    if (rc == 0) return 0;
    message->status = static_cast<qsp_status_t>(rc);
    return 2;
}

// Empties the argument of all that came in, so it can be called several times in one round without
// handling anything twice. The order is the receipt for the entry being sent, then receipts for
// earlier messages, then new messages.
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    if (cc == nullptr || arg == nullptr) return;
    // A receipt text belongs to the entry being sent. Without an entry, as during a poll, it is
    // discarded below.
    if (vbuf_length(arg->receipt) > 0 && arg->qe != nullptr) {
        xlog(XLOG_DLR | XLOG_DEBUG, dll_msg::DLR_UPDATING, "dll_handle_incoming", nameno(cc),
             qe_id_s(arg->qe), vbuf_tostring(arg->receipt));
        // The old SCTS is removed first, so that the entry ends up with one value, the one
        // dlr_update is also given.
        qe_option_delete(arg->qe, QSP_KW_SCTS);
        qe_option_addvbuf(arg->qe, QSP_KW_SCTS, arg->receipt);
        dlr_update(cc, arg->qe, vbuf_tostring(arg->receipt));
    }
    vbuf_init(arg->receipt);
    // Receipts for earlier messages are passed on only when the connector allows injected
    // receipts. Otherwise both lists are still cleared, so refused receipts do not pile up.
    const bool inject = (connector_getflags(cc->connector, 1) & CONNECTOR_F1_ALLOW_INJECT_DLR) != 0;
    for (int i = 0; inject && i < pbuf_size(arg->dlrs); i++) {
        auto *m = static_cast<message_t *>(pbuf_getat(arg->dlrs, i));
        if (m == nullptr) continue;
        const char *kw = m->receipt != nullptr ? m->receipt : "";
        xlog(XLOG_DLR | XLOG_DEBUG2, dll_msg::DLR_ADDRS, "dll_handle_incoming", nameno(cc),
             vbuf_tostring(&m->sourceaddr), vbuf_tostring(&m->destaddr), kw);
        // info lives on the stack and is destroyed in each pass, so its buffers are not kept from
        // one receipt to the next.
        dlrinfo_t info;
        dlrinfo_init(&info);
        info.status = m->status;
        info.sdate = static_cast<time_t>(qsp_oh_gettime(&m->oh, QSP_KW_SUBMITTS, 0));
        info.ddate = static_cast<time_t>(qsp_oh_gettime(&m->oh, QSP_KW_DONETS, 0));
        vbuf_append(&info.keyword, kw);
        dlr_extract_and_send(cc, vbuf_tostring(&m->sourceaddr), vbuf_tostring(&m->destaddr), &info,
                             nullptr);
        dlrinfo_destroy(&info);
    }
    pbuf_clear(arg->dlrs);
    if (pbuf_size(arg->wvi_dlrs) > 0) {
        xlog(XLOG_DLR | XLOG_DEBUG2, dll_msg::WVI_DLRS, "dll_handle_incoming",
             pbuf_size(arg->wvi_dlrs));
        for (int i = 0; inject && i < pbuf_size(arg->wvi_dlrs); i++) {
            auto *info = static_cast<dlrinfo_t *>(pbuf_getat(arg->wvi_dlrs, i));
            if (info != nullptr)
                dlr_extract_and_send(cc, vbuf_tostring(&info->sourceaddr),
                                     vbuf_tostring(&info->destaddr), info, nullptr);
        }
    }
    pbuf_clear(arg->wvi_dlrs);
    if (pbuf_size(arg->messages) > 0) {
        // The status call finds its message in arg->message, so that field is borrowed for each
        // received message and restored afterwards. Without the restore, the encoder's next call
        // would see a received message, freed by the pbuf_clear below, in place of the one being
        // sent.
        message_t *sending = arg->message;
        for (int i = 0; i < pbuf_size(arg->messages); i++) {
            auto *m = static_cast<message_t *>(pbuf_getat(arg->messages, i));
            if (m == nullptr) continue;
            const int rc = dll_dohandle_message(m, cc);
            arg->message = m;
            arg->error = rc;
            // Tells the library the outcome, 0 or 2 in arg->error, so it can answer the peer. A
            // library without this function is skipped by dispatch.
            dispatch(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg, 0);
        }
        arg->message = sending;
        pbuf_clear(arg->messages);
    }
}

// Runs one exchange and returns the last status. An encoder that answers MORE and then DONE causes
// one write and one read between two encoder calls, the first with first = 1 and the second with
// first = 0. *forceclose tells the caller to drop the connection even after DONE; *error is the
// last nonzero error seen. Both pointers may be null.
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose,
               int *error) {
    connectorchild_t *cc = ct->cc;
    int fc = 0, err = 0;
    empty_buffers(arg);
    protodriver_t *d = driver_of(cc);
    // A function the library lacks counts as done: a library without encodepoll makes a poll
    // succeed with nothing sent.
    if (funcno < 1 || funcno >= DLL_FUNCNO_LAST || !exists(d, funcno)) {
        xlog(LOGC | XLOG_DEBUG2, dll_msg::NO_FUNCTION, "dll_dialog", nameno(cc), funcno,
             funcname(funcno));
        if (forceclose != nullptr) *forceclose = 0;
        if (error != nullptr) *error = 0;
        return DLL_STATUS_DONE;
    }
    arg->flags = in_flags(cc);
    arg->forceclose = 0;
    int status = dispatch(cc, funcno, arg, 1);
    // Only MORE has something to transmit. An encoder that answers DONE at once leaves the loop
    // unentered, and nothing is written or read.
    while (status == DLL_STATUS_MORE) {
        dll_handle_incoming(cc, arg);
        // An unbind request lets the exchange finish and closes the connection afterwards.
        if ((cc_getflags(cc) & CC_UNBIND) != 0) fc = 1;
        // The connection can be gone by the time a round starts, so each round checks it before
        // writing.
        if (!is_connected(cc)) {
            xlog(LOGC | XLOG_DEBUG2, dll_msg::CONNECTING, "dll_dialog", nameno(cc));
            if (connector_connect_ct(ct) != 0) {
                status = DLL_STATUS_CLOSE;
                break;
            }
            ct_update(ct);
            xlog(LOGC | XLOG_DEBUG, dll_msg::CONNECTED, "dll_dialog", nameno(cc));
        }
        int wst = 0;
        if (exists(d, DLL_FUNCNO_TRANSPORT_WRITE2))
            wst = dispatch(cc, DLL_FUNCNO_TRANSPORT_WRITE2, arg, 0);
        else if (exists(d, DLL_FUNCNO_TRANSPORT_WRITE))
            wst = dispatch(cc, DLL_FUNCNO_TRANSPORT_WRITE, arg, 0);
        // A failed write ends the exchange before the entry is marked as written below.
        if (wst == DLL_STATUS_CLOSE) {
            status = DLL_STATUS_CLOSE;
            fc = 1;
            break;
        }
        // The peer has the message: only its answer is awaited, in no queue
        // (a failed send lists it again, and it counts once more).
        if (funcno == DLL_FUNCNO_ENCODE_MESSAGE) queue_index_written(arg->qe);
        // The request is erased before the read, so the encoder cannot take its own output for the
        // peer's reply. The flags are rebuilt too: the hold bit goes only to the first encoder
        // call, and from here on only the ignore-status bit is passed.
        empty_buffers(arg);
        arg->flags = in_flags(cc) & DLL_ARG_IN_IGNORE_TRANSPORT_STATUS;
        arg->forceclose = 0;
        arg->error = 0;
        int rst = 0;
        if (exists(d, DLL_FUNCNO_TRANSPORT_READ2))
            rst = dispatch(cc, DLL_FUNCNO_TRANSPORT_READ2, arg, 0);
        else if (exists(d, DLL_FUNCNO_TRANSPORT_READ))
            rst = dispatch(cc, DLL_FUNCNO_TRANSPORT_READ, arg, 0);
        xlog(LOGC | XLOG_DEBUG, dll_msg::READ_RETURNED, "dll_dialog", nameno(cc), rst, arg->error,
             arg->flags);
        // fc is kept apart from arg->forceclose, which is reset before every read; a close asked
        // for in an early round therefore still holds when a later round ends well.
        if (arg->forceclose != 0) fc = 1;
        if (arg->error != 0) err = arg->error;
        if (rst == DLL_STATUS_CLOSE) {
            status = DLL_STATUS_CLOSE;
            fc = 1;
            break;
        }
        // Receipts and messages the transport itself found are dealt with before the encoder reads
        // the reply; the encoder's own finds follow after its call.
        dll_handle_incoming(cc, arg);
        status = dispatch(cc, funcno, arg, 0);
        xlog(LOGC | XLOG_DEBUG, dll_msg::GOT_STATUS, "dll_dialog", nameno(cc), status,
             pbuf_size(arg->dlrs), pbuf_size(arg->messages), arg->flags);
        if (status == DLL_STATUS_CLOSE || arg->forceclose != 0) fc = arg->forceclose != 0 ? 1 : fc;
        if (arg->error != 0) err = arg->error;
        dll_handle_incoming(cc, arg);
        // An encoder that only waits, for instance for pushed messages, can set this flag so that
        // a shutdown ends its loop. The status becomes CLOSE, which both dll_poll and dll_serve
        // take as a reason to close.
        if ((arg->flags & DLL_ARG_OUT_END_ON_TERMINATE) != 0 && connector_shouldterminate(cc)) {
            status = DLL_STATUS_CLOSE;
            break;
        }
        if (status == DLL_STATUS_CLOSE) break;
        // The hold is renewed or lifted in every round that goes on, so an encoder must set the
        // flag each time for as long as it wants the hold to last.
        connector_hold(cc, nullptr, (arg->flags & DLL_ARG_OUT_HOLD) != 0 ? 1 : 0);
    }
    if (status == DLL_STATUS_CLOSE && arg->forceclose != 0) fc = 1;
    // Covers the ways out of the loop that skip the checks inside it, and an encoder that finished
    // on its first call.
    if (arg->error != 0) err = arg->error;
    dll_handle_incoming(cc, arg);
    xlog(LOGC | XLOG_DEBUG2, dll_msg::RETURN_FOR, "dll_dialog", nameno(cc), funcno, status);
    if (forceclose != nullptr) *forceclose = fc;
    if (error != nullptr) *error = err;
    return status;
}

// Does nothing without a connection, so it may be called again after an earlier logout. The result
// of the dialog is ignored: the connection is dropped even when the library has no logout or the
// peer does not answer.
int dll_logout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    if (!is_connected(cc)) return 0;
    xlog(LOGC | XLOG_DEBUG, dll_msg::LOGGING_OUT, "dll_logout", nameno(cc));
    // A separate argument keeps the caller's own one intact and lets this run as a hook, where
    // only the thread is passed.
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct;
    int fc = 0, err = 0;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, &fc, &err);
    dll_encoder_arg_free(arg);
    connector_disconnect(cc);
    return 0;
}

// varg is the instance's dll_encoder_arg_t. The result is 1 when the caller must log out
// afterwards, which happens when the exchange ended in CLOSE or a close was asked for.
int dll_poll(connectorthread_t *ct, void *varg) {
    if (ct == nullptr || ct->cc == nullptr || varg == nullptr) return 0;
    auto *arg = static_cast<dll_encoder_arg_t *>(varg);
    xlog(LOGC | XLOG_DEBUG, dll_msg::POLLING, "dll_poll", nameno(ct->cc));
    arg->smscop = ct->cs != nullptr ? ct->cs->smscop : 0;
    // With no entry set, a receipt text found while polling cannot be applied to the entry sent
    // last.
    arg->qe = nullptr;
    int fc = 0, err = 0;
    const int st = dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, &fc, &err);
    return st == DLL_STATUS_CLOSE || fc != 0 ? 1 : 0;
}

// The instance loop. Each pass handles at most one entry and then, if one is due, a poll. An entry
// taken from the queue leaves the pass by exactly one route: given back, kept by the plug-in,
// failed with the connection or login, refused at unpacking, or reported after the send.
void dll_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct;
    ct->flags |= CT_READER | CT_OUTGOING;
    driver_start(cc, arg);
    long started = mono_secs();
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        QE *qe = ct_takeorwait(ct, QM_WAIT, nullptr);
        // No entry and no poll due means another wait. With a poll due the pass goes on without an
        // entry, so that it connects and logs in for the poll alone.
        if (qe == nullptr && check_pollreceive(ct, 1, nullptr) == 0) continue;
        dobreak = docontinue = 0;
        // The wait above can be long, so the state is checked again before the entry is used. On
        // exit the entry goes back for another try instead of being lost.
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) {
            if (qe != nullptr) retryornotbusy(qe, cc);
            break;
        }
        cc_register_instance(cc);
        // A nonzero answer means the entry is no longer this loop's to send, so qe must not be
        // touched after it.
        if (qe != nullptr && connector_plugin_before_send2(cc, qe) != 0) continue;
        xlog(LOGC | XLOG_DEBUG2, dll_msg::CHECKING_CONNECT, "dll_serve", nameno(cc),
             qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe),
             static_cast<int>(cc_getstate(cc)));
        if (!is_connected(cc)) {
            // A failed connection reports the error for the current entry.
            if (qe != nullptr) cc_swap_qe(cc, qe);
            if (connector_connect_ct(ct) != 0) continue;
            ct_update(ct);
            // Connected: the entry is taken back from the instance, because the rest of the pass
            // works on qe and reports it itself.
            if (qe != nullptr) qe = cc_swap_qe(cc, nullptr);
        }
        arg->message = nullptr;
        arg->forceclose = 0;
        if (ct->cs != nullptr && ct->cs->throttle != nullptr)
            cc_throttle_control_send(cc, ct->cs->throttle);
        protodriver_t *d = driver_of(cc);
        message_t *message = nullptr;
        if (qe != nullptr) {
            // A library marked QE_ONLY reads the queue entry directly, so the unpacking is spared
            // and arg->message stays null.
            if (d == nullptr || (d->flags & DLL_DRIVER_QE_ONLY) == 0) {
                message = message_create();
                int st = 0;
                if (qe_unpack(ct, qe, message, &st) != 0) {
                    xlog(LOGC | XLOG_INFO, dll_msg::CANT_UNPACK, "dll_serve", nameno(cc),
                         qe_id_s(qe), st);
                    message_free(message);
                    connector_retry_or_terminate(cc, qe, OP_BEFORE_SEND, CONNECTOR_EVENT_SEND, 0,
                                                 st, nullptr);
                    continue;
                }
            }
            arg->message = message;
        }
        arg->qe = qe;
        // Login happens once per connection. A library without encodelogin is taken as bound as
        // soon as the connection is open, and no login event is logged.
        if (cc_getstate(cc) != ZUVTHREADSTATE_BOUND) {
            if (!exists(d, DLL_FUNCNO_ENCODE_LOGIN)) {
                cc_setstate(cc, ZUVTHREADSTATE_BOUND);
            } else {
                int fc = 0, err = 0;
                const int st = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, &fc, &err);
                const char *user = ct->cs != nullptr && ct->cs->authusername != nullptr
                                       ? ct->cs->authusername
                                       : "";
                xlog(LOGC | XLOG_DEBUG, dll_msg::LOGIN_STATUS, "dll_serve", nameno(cc), user, st);
                if (st != DLL_STATUS_DONE) {
                    // The unpacked message is released here, and the pointer in arg is cleared
                    // since arg outlives this pass. The entry goes to connector_connect_error with
                    // the library's error, and only then is the connection dropped.
                    message_free(message);
                    arg->message = nullptr;
                    connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
                    dll_logout(ct);
                    continue;
                }
                cc_setstate(cc, ZUVTHREADSTATE_BOUND);
                connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(0, 0));
            }
        }
        bool closing = false;
        if (qe != nullptr) {
            // The entry's own SMSCOP option takes precedence over the connector's setting.
            arg->smscop =
                qe_option_getint(qe, QSP_KW_SMSCOP, ct->cs != nullptr ? ct->cs->smscop : 0);
            // The entry is treated as a single PDU, and its counts start from zero so that an
            // earlier attempt does not add to them.
            qe_option_addint(qe, QSP_KW_PDUSEQMAX, 1);
            qe->npdusacked = 0;
            qe->npdusnaked = 0;
            // dll_dialog does not clear these two on entry, so an error from an earlier poll or
            // login would otherwise be reported against this entry.
            arg->error = 0;
            vbuf_init(arg->errortext);
            int fc = 0, err = 0;
            const int st = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &fc, &err);
            xlog(LOGC | XLOG_DEBUG, dll_msg::JOB_DONE, "dll_serve", nameno(cc), st, err);
            // Read after the dialog, so a value the library changed on the way is the one
            // reported.
            const int smscop = arg->smscop;
            // The entry is handed over just below, so arg must not keep pointing at it.
            arg->qe = nullptr;
            if (st == DLL_STATUS_DONE) {
                if (d != nullptr && (d->flags & DLL_DRIVER_COMPLETES_SENDS) != 0) {
                    // The driver completes the entry itself.
                    const qstats_time_t at = qstats_now();
                    // Only the counters are kept here, for the connector and for the instance.
                    // Calling connector_after_send as well would complete the entry twice.
                    qstats_inc(cc->connector->qstats, at);
                    qstats_inc(cc->qstats, at);
                } else {
                    connector_after_send(ct, qe, smscop, 0, nullptr, SEND_ACCEPTED);
                }
            } else {
                // With err = 42 the entry fails with 42; with err = 0 it gets 13, so a failure is
                // never reported as code 0.
                connector_after_send(
                    ct, qe, smscop, err != 0 ? err : CODE_SEND_FAILED,
                    vbuf_length(arg->errortext) > 0 ? vbuf_tostring(arg->errortext) : nullptr, 0);
                // After a failed exchange the state of the dialog with the peer is unknown, so the
                // next entry starts on a new connection and a new login.
                closing = true;
            }
            if (fc != 0) closing = true;
            if (ct->cs != nullptr && ct->cs->msgdelay > 0) xpause(ct->cs->msgdelay);
            arg->message = nullptr;
            message_free(message);
            vbuf_init(arg->errortext);
        }
        cc->lastop = mono_secs();
        if (closing) dll_logout(ct);
        // Polls are checked after a send too, so a busy queue cannot keep them from running. A
        // logout just above makes this test fail, and the poll waits for a later pass.
        if (is_connected(cc) && check_pollreceive(ct, 1, nullptr) != 0) {
            // The time is noted before the poll, so a poll that fails also waits for the next
            // interval.
            cc->lastpollreceive = ct->now.monotonic.tv_sec;
            if (dll_poll(ct, arg) != 0) dll_logout(ct);
        }
        // The instance number spreads the restarts: with restart_secs at 3600, instance 3 restarts
        // once more than 3603 seconds have passed. Passes that end early do not get here, so an
        // idle instance restarts only after its next send or poll.
        if (mono_secs() - started > dll_timing.restart_secs + cc->instance) {
            dll_logout(ct);
            driver_stop(cc, arg);
            driver_start(cc, arg);
            started = mono_secs();
        }
    }
    xlog(LOGC | XLOG_DEBUG, dll_msg::EXIT, "dll_serve", nameno(cc),
         static_cast<int>(cc_getstate(cc)));
    cc_unregister_instance(cc);
    // The logout needs the library's encoder and transport, so it comes before driver_stop; arg is
    // freed last because both use it or its time.
    dll_logout(ct);
    driver_stop(cc, arg);
    dll_encoder_arg_free(arg);
}

// Sets the hooks on a settings draft. A connector of another type is left unchanged and still
// reports success; only a missing draft gives -1.
int dll_install(connector_settings_t *draft) {
    if (draft == nullptr) return -1;
    if (draft->type == CONNECTOR_TYPE_OUTGOING) {
        draft->hooks.func_serve = dll_serve;
        draft->hooks.func_pollreceive = dll_poll;
        draft->hooks.func_logout = dll_logout;
        // The transaction records are the UCP ones, so init and free must be replaced together.
        draft->hooks.func_trninfo_init = ucp_trninfo_init;
        draft->hooks.func_trninfo_free = ucp_trninfo_free;
    }
    return 0;
}

// Applies the same setup to the settings draft of one existing connector.
int dll_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return dll_install(connector_settings_draft(connector));
}

void dll_register(void) {
    connector_driver_register(CONNPROTO_DLL, dll_install);
}

}  // extern "C"
