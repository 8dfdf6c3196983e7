// connector_result: the end of an entry's road: responses matched to the
// operations sent, the result of a send, the final outcome of an entry and
// its delivery report, deleting a queued entry, and what the MIME and MMS
// writers read of a sending instance (see connector_send.h).
#include "core/send/connector_send.h"
#include "core/send/sendpriv.h"

#include "core/connector/upcalls.h"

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

using namespace sendpriv;

extern "C" {

// --- responses -------------------------------------------------------------------

void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               const char *smscid, int response_status, const char *errbuf,
                               bool op_may_be_deleted) {
    // Without an instance there is no list of sent operations to match against, so the answer is
    // dropped.
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = connector_of(cc);
    xlog(LOGC | XLOG_DEBUG2, send_msg::RESPONSE, "connector_handle_response", nameno(cc), trn,
         operation, status, smscid != nullptr ? smscid : "-", errbuf != nullptr ? errbuf : "-",
         static_cast<int>(cc->proxy_state));
    clear_trn(cc, trn);
    // Counted before the record is taken out: from then on a thread withdrawing the entry finds no
    // record of this unit, and only this counter tells response_barrier that a handler can still
    // reach the entry.
    cc->responses_in_flight++;
    // Taking the record out under its list lock decides who owns it. An expiry or a flush running
    // at the same time finds either the record or nothing, so a unit is never settled twice.
    opsent_t *rec = connector_queue_extractopsent(cc, trn, 1);
    svcjournal_add("response %s %d %d %d %s%s", nameno(cc), trn, operation, status,
                   smscid != nullptr ? smscid : "-", rec != nullptr ? "" : " unknown");
    // The answer leads to no entry, so nobody has to wait for this handler. The count must drop on
    // this path too, or response_barrier would spin forever.
    if (rec == nullptr || rec->qepdu == nullptr || rec->qepdu->qe == nullptr)
        cc->responses_in_flight--;
    if (rec == nullptr) {
        // A caller that knows the operation may already be gone, for instance through expiry,
        // passes op_may_be_deleted to keep the log quiet.
        if (!op_may_be_deleted)
            cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, send_msg::UNKNOWN_TRN,
                             "connector_handle_response", nameno(cc), trn);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    // Operations without a message, such as a login, end here: they have no counters or outcome to
    // update.
    if (rec->qepdu == nullptr || rec->qepdu->qe == nullptr) {
        opsent_free(rec);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    ct_update_windowsize(ct, rec);
    qepdu_t *pdu = rec->qepdu;
    // The unit is detached because opsent_free would free it along with the record, and it is
    // still read below for its number, addresses and report value.
    rec->qepdu = nullptr;
    QE *qe = pdu->qe;
    qe_lock(qe);
    // Dropped only once the entry lock is held. response_barrier first waits for a zero count and
    // then for the lock, so there is no moment at which it could miss this handler.
    cc->responses_in_flight--;
    int total = qe_option_getint(qe, QSP_KW_PDUSEQMAX, 1);
    xlog(LOGC | XLOG_DEBUG, send_msg::RESPONSE_QE, "connector_handle_response", nameno(cc),
         qe_id_s(qe), qe->npdusacked, qe->npdusnaked, total);
    opsent_free(rec);
    cc->nexpired = 0;
    if (status != 0) {
        qe->npdusnaked++;
        if (total > 1) log_unit_event(cc, pdu, false, status, errbuf);
        // The reason is kept in the entry because a refusal need not be the last answer. A later
        // positive answer that completes the entry reads it back below.
        qe_option_replaceint(qe, QSP_KW_REASON, status);
        qe_option_replace(qe, QSP_KW_REASONTEXT, errbuf != nullptr ? errbuf : "");
        log_route_status(cc, qe, QSP_STATUS_FAILED);
    } else {
        qe->npdusacked++;
        // The entry keeps one peer id, that of its first unit, which is also the only unit for
        // which connector_split sets a report value.
        if (pdu->seqno == 1) {
            const char *id = smscid;
            // When the peer gave no id and the connector has no report support, the entry's own id
            // stands in. With report support nothing is stored, as no peer id exists to match a
            // report against.
            if (id == nullptr && (cflags(c, 1) & CONNECTOR_F1_DLR_SUPPORT) == 0) id = qe_id_s(qe);
            if (id != nullptr) {
                std::string key = id;  // the entry's id may move with the option
                qe_option_replace(qe, QSP_KW_SMSCID, key.c_str());
                if (pdu->dlr != 0) dlr_update(cc, qe, key.c_str());
                if ((cflags(c, 1) & CONNECTOR_F1_SAVE_SMSCIDS_OUT) != 0 &&
                    qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL) == QSP_MSGTYPE_NORMAL)
                    kwstore_add(nullptr, qe, vbuf_tostring(&pdu->sourceaddr),
                                vbuf_tostring(&pdu->destaddr), key.c_str());
            }
        }
        if (total > 1) log_unit_event(cc, pdu, true, 0, nullptr);
    }
    // Decided under the entry lock, so of two answers handled at once the one counted last sees
    // the total. With three units, two accepted and one refused, 2 + 1 >= 3: the entry is
    // complete, and failed.
    bool complete = qe->npdusacked + qe->npdusnaked >= total;
    bool failed = qe->npdusnaked > 0;
    // The last negative answer is what the entry's outcome reports.
    int out_status = status;
    std::string out_text = errbuf != nullptr ? errbuf : "";
    // Example: unit 2 of 3 is refused with status 8, then unit 3 is accepted with status 0. The
    // last answer alone would report 0, so the stored 8 and its text are used instead.
    if (complete && failed && status == 0) {
        out_status = qe_option_getint(qe, QSP_KW_REASON, 0);
        const char *t = qe_option_get(qe, QSP_KW_REASONTEXT);
        out_text = t != nullptr ? t : "";
    }
    // The lock must go before the entry is ended, since ending it can free it. If the entry is not
    // complete, nothing after this line may touch it: another thread's answer may end it at any
    // time.
    qe_unlock(qe, ct);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    qepdu_free(pdu);
    if (complete) {
        // These callbacks get the peer's response status and must run before connector_after_send,
        // after which the entry may no longer exist.
        if (qe->dlr_post_response != nullptr)
            qe->dlr_post_response(cc, qe, response_status);
        else if (qe->post_response != nullptr)
            qe->post_response(cc, qe, response_status);
        // One refused unit makes the whole entry a failure: SEND_ACCEPTED is passed only when no
        // unit was refused.
        connector_after_send(ct, qe, operation, out_status,
                             out_text.empty() ? nullptr : out_text.c_str(),
                             failed ? 0 : SEND_ACCEPTED);
    }
}

// Hands a failed send to the retry logic, which decides between another try and a final end. The
// text is copied first because it may point into the entry being changed or freed; a null text
// stays null.
int connector_send_failed(connectorchild_t *cc, QE *qe, int operation, int event, int event_flags,
                          int status, const char *errbuf) {
    if (qe == nullptr) return 0;
    std::string text = errbuf != nullptr ? errbuf : "";
    const char *eb = errbuf != nullptr ? text.c_str() : nullptr;
    return connector_retry_or_terminate(cc, qe, operation, event, event_flags, status, eb);
}

// Turns the accepted flag into a final status. Where the connector supports delivery reports an
// accepted message is only RELAYED, as the report is still to come; otherwise, and without a
// connector, acceptance counts as DELIVERED.
int connector_qsp_status_after_send(connectorthread_t *ct, int flags) {
    if ((flags & SEND_ACCEPTED) == 0) return QSP_STATUS_FAILED;
    connector_t *c = ct != nullptr ? connector_of(ct->cc) : nullptr;
    return (cflags(c, 1) & CONNECTOR_F1_DLR_SUPPORT) != 0 ? QSP_STATUS_RELAYED
                                                          : QSP_STATUS_DELIVERED;
}

// Common end of a send, reached from the last answer, from a unit that expects none, and from
// qe_unlock. The caller must not hold the entry lock or use the entry afterwards: success frees it
// and failure hands it to the retry logic. Returns 0 on success, otherwise the result of
// connector_send_failed.
int connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                         const char *errbuf, int flags) {
    if (qe == nullptr) return 0;
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *c = connector_of(cc);
    xlog(LOGC | XLOG_DEBUG, send_msg::AFTER_SEND, "connector_after_send", nameno(cc), qe_id_s(qe),
         operation, status, flags);
    // The text may live in the entry, which a plug-in below may change.
    std::string text = errbuf != nullptr ? errbuf : "";
    if (errbuf != nullptr) errbuf = text.c_str();
    int st = connector_qsp_status_after_send(ct, flags);
    time_t now = get_timing_secs(nullptr);
    // Only a connector that delivers by MX lookup ever sets the instance's
    // domain; elsewhere the writer may be changing nothing we could read.
    if (st == QSP_STATUS_DELIVERED && cc != nullptr && (cflags(c, 0) & CONNECTOR_F0_MX) != 0)
        dns_mailsent(cc->domaininfo, now);
    // An entry that was never split has no unit count. It is stored as 1, so that the statistics
    // here and later readers of the option agree.
    int units = qe_option_getint(qe, QSP_KW_PDUSEQMAX, 0);
    if (units <= 0) {
        units = 1;
        qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, 1);
    }
    // Runs before the success check, so the plug-in also sees failed sends, and before the entry
    // can be freed.
    connector_plugin_result(cc, PLUGIN_FUNC_AFTER_SEND, qe, st, errbuf);
    // One clock reading serves both counters, so the instance and its connector count the units at
    // the same moment. An entry of three units adds 3, whether the send succeeded or not.
    const qstats_time_t at = qstats_now();
    if (cc != nullptr) qstats_inc2(cc->qstats, units, at);
    if (c != nullptr) qstats_inc2(c->qstats, units, at);
    if (qe_statusok(st) == 0)
        return connector_send_failed(cc, qe, operation, CONNECTOR_EVENT_SEND, flags, status,
                                     errbuf);
    const char *scts = qe_option_get(qe, QSP_KW_SCTS);
    // Without a peer id the service centre time stamp takes its place. It is copied first, because
    // replacing an option may move the storage that it points into.
    if (scts != nullptr && qe_option_get(qe, QSP_KW_SMSCID) == nullptr) {
        std::string copy = scts;
        qe_option_replace(qe, QSP_KW_SMSCID, copy.c_str());
    }
    if ((cflags(c, 0) & CONNECTOR_F0_NODLR) != 0) {
        // The key for the report record is the time stamp if present, then the peer id, then the
        // entry's own id, so there is always one.
        const char *k = qe_option_get(qe, QSP_KW_SCTS);
        if (k == nullptr) k = qe_option_get(qe, QSP_KW_SMSCID);
        if (k == nullptr) k = qe_id_s(qe);
        std::string key = k;
        dlr_update(cc, qe, key.c_str());
    }
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, st, status, errbuf);
    return 0;
}

// --- final outcome -----------------------------------------------------------------

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                            int errorcode, const char *errbuf) {
    if (qe == nullptr) return;
    connector_t *c = connector_of(cc);
    // An entry can hold two lists. The merged_parts are ended quietly, as this entry speaks for
    // them; the parts are the entries this one carried as a container, and each gets its own full
    // ending.
    int nin = qe->merged_parts != nullptr ? pbuf_size(qe->merged_parts) : 0;
    int nout = qe->parts != nullptr ? pbuf_size(qe->parts) : 0;
    xlog(LOGC | XLOG_DEBUG2, send_msg::TERMINATE_ENTER, "connector_terminateqe2", nameno(cc),
         static_cast<void *>(qe), qe_id_s(qe), nin, nout);
    // The text may live in the entry that is about to be freed.
    std::string text = errbuf != nullptr ? errbuf : "";
    const char *eb = errbuf != nullptr ? text.c_str() : nullptr;
    for (int i = 0; i < nin; i++) {
        auto *part = static_cast<QE *>(pbuf_getat(qe->merged_parts, i));
        if (part != nullptr)
            connector_terminateqe2(cc, part, event, SEND_QUIET, status, errorcode, eb);
    }
    // The recursion has already ended these entries, so their pointers must leave the list before
    // the entry itself is freed.
    if (nin > 0) pbuf_clear(qe->merged_parts);
    // An entry that carried no others is ended, reported and freed as a single part.
    if (nout == 0) {
        connector_terminateqepart(cc, qe, event, event_flags, status, errorcode, eb);
        return;
    }
    // The merged container was what went out: none of its records may stay.
    cc_withdraw_qe(cc, qe);
    connector_clearcurrent(cc, qe);
    bool charge_all = (cflags(c, 2) & CONNECTOR_F2_CHARGE_SENT_PDUS) != 0;
    xlog(LOGC | XLOG_DEBUG2, send_msg::CHARGE_ALL, "connector_terminateqe2", nameno(cc),
         charge_all ? "yes" : "no", qe->npdusacked, qe->npdusnaked);
    // Example: a container with three parts went out as two units, both accepted. With the charge
    // flag the counts are 2 and 0. Without it they are 3 and 0 for error code 0, or 0 and 3 for
    // any other code.
    int n_ok, n_failed;
    if (charge_all) {
        n_ok = qe->npdusacked;
        n_failed = qe->npdusnaked;
    } else {
        n_ok = n_failed = nout;
        if (errorcode != 0)
            n_ok = 0;
        else
            n_failed = 0;
    }
    // The totals go to the first part alone, so the units of the container are not counted again
    // for every part. This must happen before the loop, which charges and frees the parts.
    if (auto *first = static_cast<QE *>(pbuf_getat(qe->parts, 0))) {
        qe_option_replaceint(first, QSP_KW_PDUSEQMAX, n_ok + n_failed);
        first->npdusacked = static_cast<uint8_t>(n_ok);
        first->npdusnaked = static_cast<uint8_t>(n_failed);
    }
    for (int i = 0; i < nout; i++) {
        auto *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
        if (part != nullptr)
            connector_terminateqe2(cc, part, event, event_flags, status, errorcode, eb);
    }
    // The container gets no event, report or charge of its own, because those belong to its parts.
    // It is only emptied and freed.
    pbuf_clear(qe->parts);
    qe_free2(qe, 0);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                           int errorcode) {
    connector_terminateqe2(cc, qe, event, event_flags, status, errorcode, nullptr);
}

// Ends one entry for good and frees it. Logging, the report and the charge all read the entry, so
// they come before the free, and the caller must drop its pointer.
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                               int errorcode, const char *errbuf) {
    if (qe == nullptr) return;
    connector_t *c = connector_of(cc);
    time_t end = qe_addendtime(qe);
    // With no start time recorded the default is the end time, which makes the logged duration 0.
    long took = static_cast<long>(end - qe_option_gettime(qe, QSP_KW_STARTSECS, end));
    xlog(LOGC | XLOG_DEBUG, send_msg::TERMINATE_PART, "connector_terminateqepart", nameno(cc),
         qe_id_s(qe), status, event, errorcode, took);
    log_route_status(cc, qe, status);
    int gen = connector_generate_dlr(c, qe, status);
    // A quiet end leaves out the event, the report and the charge. The route log, the removal from
    // queues and lists, and the callback still happen.
    bool quiet = (event_flags & SEND_QUIET) != 0;
    if (!quiet) {
        if (status == QSP_STATUS_DELIVERED || status == QSP_STATUS_RELAYED) {
            log_event(cc, event, qe, true, status, 0, errbuf);
        } else if (status == QSP_STATUS_DELETED) {
            log_event(cc, CONNECTOR_EVENT_DELETE, qe, true, status, 0, errbuf);
            // A deletion is reported even where connector_generate_dlr said no, because no report
            // from the peer will follow for a message that was taken back.
            gen = 1;
        } else if (status == QSP_STATUS_EXPIRED) {
            log_event(cc, CONNECTOR_EVENT_EXPIRE, qe, true, status, 0, errbuf);
        } else {
            log_event(cc, event, qe, false, status, errorcode, errbuf);
        }
        int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
        // Deletes, their responses, modifications and logins are control traffic, for which no
        // sender waits for a delivery report.
        bool no_report = msgtype == QSP_MSGTYPE_DELETE || msgtype == QSP_MSGTYPE_DELETE_RESP ||
                         msgtype == QSP_MSGTYPE_MODIFY || msgtype == QSP_MSGTYPE_LOGIN;
        if (!no_report && gen != 0) dlr_send(cc, qe, status, errorcode, errbuf);
    }
    connector_queue_delete(cc, qe);
    // Pending operations and sent records hold pointers to the entry. Any left behind would lead a
    // late answer, an expiry or a flush to freed memory.
    cc_withdraw_qe(cc, qe);
    // Called for quiet ends too, and while the entry still exists. Here the callback gets the
    // final status rather than a peer's response status.
    if (qe->dlr_post_response != nullptr) qe->dlr_post_response(cc, qe, status);
    if (c != nullptr) {
        if (!quiet) {
            access_chargemore(cc, qe);
            svcjournal_add("charge %s %s %d", nameno(cc), qe_id_s(qe), status);
        }
        connector_clearcurrent(cc, qe);
    }
    svcjournal_add("end %s %s %d %d", nameno(cc), qe_id_s(qe), status, quiet ? 1 : 0);
    qe_free(qe);
}

// Tells whether this side must make the report itself. On a connector with report support a
// successful status gives 0, as the peer reports later, while a failure there still gives 1 unless
// the NODLR flag or a proxy entry rules it out.
int connector_generate_dlr(connector_t *connector, QE *qe, int status) {
    if (connector == nullptr) return 1;
    if ((cflags(connector, 1) & CONNECTOR_F1_DLR_SUPPORT) != 0 && qe_statusok(status) != 0)
        return 0;
    if ((cflags(connector, 0) & CONNECTOR_F0_NODLR) != 0) return 0;
    if (qe != nullptr && (qe->flags & QE_FLAG_PROXY) != 0) return 0;
    return 1;
}

// Finds the report value by precedence: the connector's forced value, then the entry's own option,
// then the connector's default. Negative means not set, so a forced 0 counts and switches reports
// off. An entry that carries an original id asks for none.
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, dlr_forced_t *forced) {
    if (qe_option_get(qe, QSP_KW_ORIGINAL_ID) != nullptr) return 0;
    connector_t *c = connector_of(cc);
    int force = -1, def = 0;
    {
        // The settings are held just long enough to copy two values. Without settings nothing is
        // forced and the default is 0.
        connector_settings_ref cs(c);
        if (cs) {
            force = cs->force_dlr_out;
            def = cs->default_dlr_out;
        }
    }
    if (force >= 0) {
        xlog(DLRLOG | XLOG_DEBUG, send_msg::FORCE_DLR, "connector_getdlrvalue", nameno(cc), force);
        if (forced != nullptr) forced->forced = 1;
        return force;
    }
    int v = qe_option_getint(qe, QSP_KW_DLR, -1);
    if (v >= 0) {
        xlog(DLRLOG | XLOG_DEBUG, send_msg::QE_DLR, "connector_getdlrvalue", nameno(cc), v);
        return v;
    }
    xlog(DLRLOG | XLOG_DEBUG, send_msg::DEFAULT_DLR, "connector_getdlrvalue", nameno(cc), def);
    return def;
}

// Gives the report value the driver passes to the peer, which can be 0 even though the sender
// asked for a report. It also marks the entry on the way, so it is not a plain getter.
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr) {
    int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    if (msgtype == QSP_MSGTYPE_DLR || msgtype == QSP_MSGTYPE_DELETE ||
        msgtype == QSP_MSGTYPE_DELETE_RESP)
        return 0;
    dlr_forced_t forced{0};
    int v = connector_getdlrvalue(cc, qe, &forced);
    if (v == 0) return 0;
    connector_t *c = connector_of(cc);
    // Bit 4 asks for a fake report. With value 5, 5 & 4 is not 0, so a connector that suppresses
    // fake reports drops the whole request, including the remaining bit.
    if ((v & 4) != 0 && (cflags(c, 1) & CONNECTOR_F1_SUPPRESS_FAKE_DLR) != 0) {
        xlog(DLRLOG | XLOG_DEBUG, send_msg::IGNORE_FAKE, "connector_dlrvalue", nameno(cc), v);
        return 0;
    }
    // Done before the choice below, so the entry is marked even when the peer is asked for
    // nothing.
    dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
    if (c == nullptr) return v;  // no connector to decide against the entry
    if (forced.forced != 0 || (cflags(c, 1) & CONNECTOR_F1_DLR_SUPPORT) != 0) return v;
    // Example: an entry asks for 3 on a connector with neither report support nor NODLR, and
    // nothing is forced. The peer is asked for 0, and connector_generate_dlr later returns 1, so
    // the report is made here.
    return (cflags(c, 0) & CONNECTOR_F0_NODLR) != 0 ? v : 0;
}

// Answers from the protocol, not from the DLR_SUPPORT flag that the functions above test, so the
// two can differ for the same connector. Protocols not listed count as supporting reports.
int connector_dlrsupport(connector_t *connector) {
    if (connector == nullptr) return 0;
    connector_settings_ref cs(connector);
    if (!cs) return 0;
    switch (cs->protocol) {
        case 1:
        case 2:
        case 9:
        case 10:
        case 11:
        case 13:  // QSP HTTP OIS GSM IXO FAX
            return 0;
        case 3:  // SMTP: delivery status notifications
            return (cflags(connector, 0) & 0x40000000) != 0 ? 1 : 0;
        case 4:
        case 6:  // UCP, CIMD2
            // For these two protocols only an outgoing connector counts.
            return cs->type == CONNECTOR_TYPE_OUTGOING ? 1 : 0;
        default:
            return 1;
    }
}

namespace {
// Compares addresses, not ids, so that only this very entry matches, even if another one carries
// the same id.
int is_same_object(const void *item, const void *arg) {
    return item == arg ? 1 : 0;
}
int has_id(const void *item, const void *arg) {
    return strcmp(qe_id_s(static_cast<const QE *>(item)), static_cast<const char *>(arg)) == 0 ? 1
                                                                                               : 0;
}
}  // namespace

// Unlinks the entry without freeing it. A return of 1 means that this call removed it; 0 means it
// was not in the list, or an argument was null.
int connector_queue_extractqe(list_t *list, QE *qe) {
    if (list == nullptr || qe == nullptr) return 0;
    return list_extractbyfunc(list, is_same_object, qe) != nullptr ? 1 : 0;
}

// Deletes a queued entry by id, whichever connector holds it; cc serves only for logging. The
// search stops at the first match. An entry in neither a queue nor a waiting batch is not found,
// and the result is 0.
int connector_delete_qe(connectorchild_t *cc, const char *qeid) {
    xlog(LOGC | XLOG_DEBUG2, send_msg::DELETE_LOOKING, "connector_delete_qe", nameno(cc),
         qeid != nullptr ? qeid : "-");
    if (qeid == nullptr) return 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr) continue;
        list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
        // Finding and removing are one step, so a writer cannot pick the entry up between the
        // search and the deletion.
        auto *found =
            l != nullptr ? static_cast<QE *>(list_extractbyfunc(l, has_id, qeid)) : nullptr;
        // One waiting for its batch is as queued as a listed one.
        if (found == nullptr) found = connector_waiting_takeid(c, qeid);
        if (found == nullptr) continue;
        xlog(LOGC | XLOG_DEBUG2, send_msg::DELETE_GOT, "connector_delete_qe", nameno(cc),
             static_cast<void *>(found), qeid, c->name);
        // The entry belongs to the connector it was found on, so that connector's dummy instance
        // ends it, not the caller's. The DELETED status brings the delete event and forces the
        // report.
        connector_terminateqe2(connector_getdummychild(c), found, CONNECTOR_EVENT_DELETE, 0,
                               QSP_STATUS_DELETED, 0, nullptr);
        return 1;
    }
    return 0;
}

// Builds a delete request for an earlier message and returns it without queueing it, so the caller
// must pass it on or free it. The keyword becomes the message id option, while recordid is only
// logged.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, const char *keyword,
                                      const char *sourceaddr, const char *destaddr,
                                      const char *recordid, int sourceaddrton, int sourceaddrnpi) {
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return nullptr;
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DELETE);
    if (keyword != nullptr) qe_option_replace(qe, QSP_KW_MESSAGEID, keyword);
    if (destaddr != nullptr) qe_option_replace(qe, QSP_KW_DESTADDR, destaddr);
    // The source address is left out only when both type values are negative. With type 1 and plan
    // -1 it is still written, and the -1 goes into the option as it is.
    bool with_source = !(sourceaddrton < 0 && sourceaddrnpi < 0);
    if (with_source && sourceaddr != nullptr) {
        qe_option_replace(qe, QSP_KW_SOURCEADDR, sourceaddr);
        qe_option_replaceint(qe, QSP_KW_SOURCEADDRTON, sourceaddrton);
        qe_option_replaceint(qe, QSP_KW_SOURCEADDRNPI, sourceaddrnpi);
    }
    xlog(LOGC | XLOG_DEBUG, send_msg::FORWARD_DELETE, "connector_build_forward_delete_qe",
         nameno(cc), with_source && sourceaddr != nullptr ? sourceaddr : "-",
         destaddr != nullptr ? destaddr : "-", recordid != nullptr ? recordid : "-",
         keyword != nullptr ? keyword : "-");
    return qe;
}

}  // extern "C"

// --- what the MIME and MMS writers read of a sending instance -------------------------

namespace {

const char *mime_name(connectorchild_t *cc) {
    return cc->nameno;
}

// Reads one integer setting, chosen by member pointer, while holding the settings reference. A
// connector without settings yields 0, so the writers cannot tell that from a real 0.
int mime_setting(connectorchild_t *cc, int connector_settings_t::*field) {
    connector_settings_ref cs(cc->connector);
    return cs ? cs.get()->*field : 0;
}

int mime_protocol(connectorchild_t *cc) {
    return mime_setting(cc, &connector_settings_t::protocol);
}

int mime_subprotocol(connectorchild_t *cc) {
    return mime_setting(cc, &connector_settings_t::subprotocol);
}

int mime_charcode(connectorchild_t *cc) {
    return mime_setting(cc, &connector_settings_t::default_charcode_text_out);
}

int mime_flags(connectorchild_t *cc) {
    return connector_getflags(cc->connector, 0);
}

// The message model is below the connectors: the writers learn at static
// initialisation how to read a sending instance (their hook table is
// constant-initialised).
struct mime_registrar {
    mime_registrar() {
        mime_connector_hooks.name = mime_name;
        mime_connector_hooks.protocol = mime_protocol;
        mime_connector_hooks.subprotocol = mime_subprotocol;
        mime_connector_hooks.charcode = mime_charcode;
        mime_connector_hooks.flags = mime_flags;
        // This hook is the sending function itself, so a writer that asks for the report value
        // also marks the entry as described there.
        mime_connector_hooks.dlrvalue = connector_dlrvalue;
    }
} mime_registrar_instance;

}  // namespace
