// cimd2_process: everything the reader does with one CIMD2 operation:
// logins, messages taken in, status enquiries, cancels, delivery requests,
// status reports, and the responses to what the gateway sent.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/connector/csm.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "protocols/cimd2/cimd2.h"
#include "sessions/readahead.h"
#include "store/kwstore.h"
#include "store/localstores.h"
#include "store/routelog.h"
#include "store/scts.h"

namespace {

// Reads one operation at a time, acts on it and answers it. cimd2_readop reads and parses,
// cimd2_process adds profiling, and process does the work: codes from CIMD2_RESP up are responses
// and settle what was sent under the same transaction number, while lower codes are requests and
// are answered under their own number. Handlers write results or errors into a shared response
// operation, which process then encodes. For a logged-in session the answers pass through a
// read-ahead slot, and the answer to a submission may be held there until its message is saved,
// when make_later builds it anew.
constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTO_CIMD2_TIME = 6;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool incoming(const connectorthread_t *ct) {
    return ct != nullptr && ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
}

// Turns an empty field into null, so callees can tell a missing parameter from text. The pointer
// belongs to the field and is valid only while the field is unchanged.
const char *text_or_null(const vbuf_t *v) {
    return vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr;
}

// The old content is freed before the copy, so text must not point into the same field.
void set_text(vbuf_t *field, const char *text, int len = -1) {
    vbuf_freeptr(field);
    vbuf_init0(field);
    if (text != nullptr) vbuf_append2(field, text, len < 0 ? static_cast<int>(strlen(text)) : len);
}

// Unlike most helpers here, this one needs a non-null ct.
void cimd2_time(connectorthread_t *ct, vbuf_t *field, time_t t) {
    vbuf_freeptr(field);
    vbuf_init0(field);
    const char *tz =
        ct->cs != nullptr && ct->cs->tz != nullptr && *ct->cs->tz ? ct->cs->tz : nullptr;
    calc_prototime(field, t, PROTO_CIMD2_TIME, tz, 0);
}

// Turns pairs of hex digits into bytes, in either case: 0041 gives 0 and 65. An odd length fails
// at once, and a bad digit as in 4G fails midway with the earlier bytes already in out, so the
// caller must free out on failure too.
bool unhex(const char *hex, int len, vbuf_t *out) {
    if (len % 2 != 0) return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < len; i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        vbuf_appendbyte(out, hi * 16 + lo);
    }
    return true;
}

// The child is woken only when the state machine returns 0 for the event.
void csm_event(connectorchild_t *cc, csm_event_t event, void *arg) {
    if (csm_handle_event(cc->csm, event, arg) == 0) cc_wakeup(cc, event);
}

// The two directions keep the fact in different places: an incoming session in bind_op_sent, set
// by an accepted login and cleared by a refused one, an outgoing session in the BOUND state that
// login_response sets.
bool logged_in(connectorthread_t *ct) {
    if (incoming(ct)) return ct->cc->bind_op_sent == CIMD2_LOGIN;
    return cc_getstate(ct->cc) == ZUVTHREADSTATE_BOUND;
}

int list_count(const pbuf_t *list) {
    return list != nullptr ? pbuf_size(list) : 0;
}

// Takes in a SUBMIT_MESSAGE or DELIVER_MESSAGE: 0 with *out set, else the
// error code (its text already in the response).
int handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp, bool isdeliver,
                  QE **out) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    *out = nullptr;
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::ENTER, "cimd2_handle_submit", nameno(cc));
    throttle_control_cc(cc);
    // Checked before a message is created, so a full queue costs nothing and leaves nothing to
    // free.
    if (connectors_totalqueuesizeexceeded(c, ct) != 0) {
        cimd2_add_error(resp, 9, cimd2_msg::ERR_TOO_MANY_QUEUED);
        return 9;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        cimd2_add_error(resp, 9, cimd2_msg::ERR_ADDRESS);
        return 9;
    }
    // From here until *out is set, every failing exit must go through this: it frees the message,
    // which nobody else owns yet, and fills in the error.
    auto refuse = [&](int code, const char *text) {
        qe_free(qe);
        cimd2_add_error(resp, code, text);
        return code;
    };
    const char *src = text_or_null(&op->field_origaddr);
    bool alphanum = false;
    // The alphanumeric originator counts only when the numeric one is empty.
    if (src == nullptr && vbuf_length(&op->field_origaddr_alphanum) > 0) {
        src = vbuf_tostring(&op->field_origaddr_alphanum);
        alphanum = true;
    }
    const char *dst = text_or_null(&op->field_destaddr);
    int forced = 0;
    const int arc = connector_setaddresses(cc, qe, src, dst, &forced);
    // The address check's own codes 8 and 9 become the protocol's errors for destination and
    // originator; any other failure becomes 9.
    if (arc == 8) return refuse(300, cimd2_msg::ERR_BAD_DESTINATION);
    if (arc == 9) return refuse(306, cimd2_msg::ERR_BAD_ORIGINATOR);
    if (arc != 0) return refuse(9, cimd2_msg::ERR_ADDRESS);
    // Type 5 is set only for an alphanumeric sender that was kept. When connector_setaddresses
    // reports a forced address, the client's choice of field no longer describes it, and -1 is
    // passed.
    connector_setaddrton(c, qe, 0, 0, alphanum && !forced ? 5 : -1);
    connector_setaddrnpi(c, qe, 0, 0, -1);
    connector_setaddrton(c, qe, 1, 0, -1);
    connector_setaddrnpi(c, qe, 1, 0, -1);

    // One reference time serves the stamp, the validity and the deferral, so they agree even if
    // the clock ticks in between.
    const time_t ref =
        static_cast<time_t>(qe_option_gettime(qe, QSP_KW_STARTSECS, xgetsecs2(__func__)));
    if (isdeliver) {
        // A delivery arrives with the centre's stamp, which is kept as the message id; no new
        // stamp is made.
        if (vbuf_length(&op->field_scts) > 0)
            qe_option_add2(qe, QSP_KW_MESSAGEIDIN, vbuf_notnull(&op->field_scts),
                           vbuf_length(&op->field_scts));
    } else if (dst != nullptr) {
        // Destination plus stamp is the client's reference: the stamp is
        // unique per destination, so two submissions in one second differ.
        const char *stored = qe_option_get(qe, QSP_KW_DESTADDR);
        // Keyed by the destination as stored in the message, which may differ from what the client
        // wrote; the response below still repeats the client's own form.
        const time_t stamp = scts_db_for(stored != nullptr ? stored : dst, ref);
        set_text(&resp->field_destaddr, dst);
        cimd2_time(ct, &resp->field_scts, stamp);
        // Stores the very text the client receives, so that a later status report quotes the same
        // stamp.
        qe_option_add2(qe, QSP_KW_MESSAGEIDIN, vbuf_notnull(&resp->field_scts),
                       vbuf_length(&resp->field_scts));
    }
    // 63 becomes 3 and any other positive value, such as 62, becomes 1. Without the parameter no
    // report is asked for.
    if (op->field_status_report_req > 0)
        qe_option_addint(qe, QSP_KW_DLR, op->field_status_report_req == 63 ? 3 : 1);

    int vp = CONNECTOR_VP_NONE;
    // A relative period wins over an absolute time. The byte 11 means 3600 seconds, and an
    // absolute time 7200 seconds after ref gives 7200. A time that does not parse to a positive
    // value leaves the period unset.
    if (op->field_vprel >= 0) {
        vp = gsm340_parsevp(op->field_vprel);
    } else if (vbuf_length(&op->field_vpabs) > 0) {
        const time_t t = calc_parsetime(vbuf_tostring(&op->field_vpabs), PROTO_CIMD2_TIME);
        if (t > 0) vp = static_cast<int>(t - ref);
    }
    connector_checkvp(cc, qe, vp);

    time_t deltime = 0;
    if (op->field_deltimerel >= 0)
        deltime = ref + gsm340_parsevp(op->field_deltimerel);
    else if (vbuf_length(&op->field_deltimeabs) > 0)
        deltime = calc_parsetime(vbuf_tostring(&op->field_deltimeabs), PROTO_CIMD2_TIME);
    // A deferral not later than the reference time is dropped, which also covers the 0 left when
    // neither parameter was sent.
    if (deltime > ref) qe_option_addtime(qe, QSP_KW_DELTIME, deltime);

    // Negative means not sent, so a protocol identifier of 0 is still stored.
    if (op->field_protocolid >= 0) qe_option_addint(qe, QSP_KW_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0) qe_option_addint(qe, QSP_KW_REPLYPATH, 1);
    if (op->field_tariff_class >= 0)
        qe_option_addint(qe, QSP_KW_TARIFFCLASS, op->field_tariff_class);
    // The values 1 to 4 all become priority 1; anything else adds no priority.
    if (op->field_priority >= 1 && op->field_priority <= 4)
        qe_option_addint(qe, QSP_KW_PRIORITY, 1);
    if (op->field_service_description >= 0)
        qe_option_addint(qe, QSP_KW_SERVICEDESCRIPTION, op->field_service_description);
    // Must come before connector_formatmessage_in, which works on the same message and needs its
    // coding settled.
    if (op->field_dcs > 0) qe_parsedcs(qe, op->field_dcs);

    bool has_udh = false;
    if (vbuf_length(&op->field_udh) > 0) {
        vbuf_t udh;
        vbuf_init0(&udh);
        int consumed = 0;
        // Both an odd or bad hex string and an empty result fail here, before the header parser
        // sees them.
        bool ok = unhex(vbuf_notnull(&op->field_udh), vbuf_length(&op->field_udh), &udh) &&
                  vbuf_length(&udh) > 0;
        if (ok) {
            qe_update_udh(qe, vbuf_notnull(&udh), &consumed, vbuf_length(&udh), 0);
            // Hex that decodes is not enough: the parser must also have set a header and used at
            // least one byte.
            ok = qe->udh != nullptr && consumed > 0;
        }
        if (ok) qe_option_replace2(qe, QSP_KW_ORIGINAL_UDH, vbuf_notnull(&udh), vbuf_length(&udh));
        // Freed before the refusal, since refuse releases only the message.
        vbuf_freeptr(&udh);
        if (!ok) return refuse(8, cimd2_msg::ERR_UDH);
        has_udh = true;
    }
    vbuf_t body;
    vbuf_init0(&body);
    // Binary user data wins when both kinds are present; only it is decoded from hex.
    if (vbuf_length(&op->field_userdata_binary) > 0) {
        if (!unhex(vbuf_notnull(&op->field_userdata_binary),
                   vbuf_length(&op->field_userdata_binary), &body)) {
            vbuf_freeptr(&body);
            return refuse(2, cimd2_msg::ERR_SYNTAX);
        }
    } else {
        vbuf_appendbuf(&body, &op->field_userdata);
    }
    const int stored = connector_formatmessage_in(cc, qe, vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    // A message whose body came out empty is still taken when it has a header, the same rule
    // udh_and_empty applies on sending.
    if ((connector_getflags(c, 0) & CONNECTOR_F0_REJECT_EMPTY) != 0 && stored == 0 && !has_udh) {
        xlog(LOGC | XLOG_INFO, cimd2_msg::REJECT_EMPTY_IN, "cimd2_handle_submit", nameno(cc),
             dst != nullptr ? dst : "");
        return refuse(8, cimd2_msg::ERR_EMPTY);
    }
    const int prc = connector_plugin(cc, 1, qe, nullptr);
    // A negative plugin result becomes error 9, while a positive one goes to the client as its
    // error code: -1 gives 9 and 5 gives 5.
    if (prc != 0) return refuse(prc < 0 ? 9 : prc, cimd2_msg::ERR_PLUGIN);
    *out = qe;
    return 0;
}

// Looks a message up by destination and stamp together, so both are required. A message still held
// wins over one already forwarded, and if neither is found the answer is error 7.
void handle_enquire(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp) {
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::ENQUIRE, "cimd2_handle_enquire_message_status", nameno(cc),
         vbuf_tostring(&op->field_destaddr), vbuf_tostring(&op->field_scts));
    if (vbuf_length(&op->field_destaddr) == 0) {
        cimd2_add_error(resp, 400, cimd2_msg::ERR_ENQ_NO_DESTADDR);
        return;
    }
    if (vbuf_length(&op->field_scts) == 0) {
        cimd2_add_error(resp, 401, cimd2_msg::ERR_ENQ_NO_SCTS);
        return;
    }
    pbuf_t *forwarded = nullptr;
    pbuf_t *held = kwstore_query(cc, nullptr, vbuf_tostring(&op->field_destaddr),
                                 vbuf_tostring(&op->field_scts), &forwarded, 0);
    if (list_count(held) > 0) {
        set_text(&resp->field_destaddr, vbuf_tostring(&op->field_destaddr));
        set_text(&resp->field_scts, static_cast<const char *>(pbuf_getat(held, 0)));
        // A message that is still held is reported as status code 1, with no look at the route
        // log.
        resp->field_statuscode = 1;
    } else if (list_count(forwarded) > 0) {
        auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, 0));
        set_text(&resp->field_destaddr, vbuf_tostring(&op->field_destaddr));
        set_text(&resp->field_scts, info->id);
        // 2 stands until the route log has an entry with a status of its own; it is also the
        // default when that entry lacks one.
        int status = 2;
        routelogentry_t *entry = routelog_find(info->qeid_s);
        if (entry != nullptr) {
            const int logged = qsp_oh_getint(&entry->oh, QSP_KW_STATUS, 2);
            xlog(LOGC | XLOG_DEBUG2, cimd2_msg::ROUTELOG_STATUS,
                 "cimd2_handle_enquire_message_status", nameno(cc), status, logged);
            status = logged;
            routelogentry_free(entry);
        }
        resp->field_statuscode = cimd2_statusfromqsp(status);
        // Left out when no sending time is known, so the client gets no made-up date.
        if (info->sent_at > 0) cimd2_time(ct, &resp->field_dischargetime, info->sent_at);
    } else {
        cimd2_add_error(resp, 7, cimd2_msg::ERR_NOT_FOUND);
    }
    // Freed only at the end, because info and the stamp copied from the held list point into these
    // lists.
    pbuf_free(held);
    pbuf_free(forwarded);
}

// Only records the outcome in the connector log; process settles the pending enquiry afterwards.
void handle_enquire_resp(connectorthread_t *ct, cimd2_op_t *op) {
    if (op->field_errorcode > 0) {
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, ct->cc,
                      logdata_create2(0, op->field_errorcode, vbuf_tostring(&op->field_errortext)));
        return;
    }
    std::string text;
    // Skips empty fields, so the logged text holds just what came, such as destaddr:123 scts:456,
    // and the loop below trims the last space.
    auto item = [&text](const char *name, const vbuf_t *v) {
        if (vbuf_length(v) == 0) return;
        text += name;
        text.append(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
        text += ' ';
    };
    item("destaddr:", &op->field_destaddr);
    item("scts:", &op->field_scts);
    item("dischargetime:", &op->field_dischargetime);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, ct->cc,
                  logdata_create2(LOGDATA_OK, 0, text.c_str()));
}

void handle_delivery_request(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp) {
    connectorchild_t *cc = ct->cc;
    // A request without a mode counts as mode 1, one message.
    const int mode = op->field_dlrmode >= 0 ? op->field_dlrmode : 1;
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::DELIVERY_MODE, "cimd2_handle_delivery_request", nameno(cc),
         mode);
    if (mode == 1 || mode == 2) {
        // Nothing is sent from here: the flag tells the child how much to send and the wake-up
        // gets it going, while this request receives its own plain response.
        cc_setflags(cc, mode == 1 ? CC_SEND_ONE : CC_SEND_ALL);
        cc_wakeup(cc, 0);
    } else if (mode == 0) {
        std::string user;
        // The name is copied under the lock, so the queue lookup runs without holding it.
        mutex_lock(cc->userlock);
        if (cc->username != nullptr) user = cc->username;
        mutex_unlock(cc->userlock);
        list_t *shared = nullptr;
        // A session without a name is looked up as a single space instead of an empty string. Only
        // the user's own list is counted, not the one returned through shared.
        list_t *own =
            connector_getqueue_for(cc->connector, 0, user.empty() ? " " : user.c_str(), &shared);
        const int waiting = own != nullptr ? list_size(own) : 0;
        xlog(LOGC | XLOG_DEBUG, cimd2_msg::QUEUE_SIZE, "cimd2_handle_delivery_request", nameno(cc),
             waiting);
        resp->field_messagecount = waiting;
    } else {
        cimd2_add_error(resp, 501, cimd2_msg::ERR_INVALID_MODE);
    }
}

// Cancels in two places, first among the receipt records and then in the message store, and passes
// on a cancel for what had already been forwarded. The caller has made sure there is a
// destination; without a stamp, scts is null.
void do_cancel(connectorthread_t *ct, cimd2_op_t *op) {
    connectorchild_t *cc = ct->cc;
    const char *dest = vbuf_tostring(&op->field_destaddr);
    const char *scts = text_or_null(&op->field_scts);
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(cc, nullptr, dest, scts, &forwarded);
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::CANCEL_RESPONSES, "cimd2_do_cancel", nameno(cc),
         list_count(result), list_count(forwarded));
    dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(result);
    // Cleared after the free, so the second query cannot leave the old list's pointer behind to be
    // freed again.
    forwarded = nullptr;
    result = kwstore_query(cc, nullptr, dest, scts, &forwarded, 1);
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::CANCEL_KWSTORE, "cimd2_do_cancel", nameno(cc),
         list_count(result), list_count(forwarded));
    dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(result);
}

// Mode 1 removes everything of the logged-in user and needs no parameters, mode 2 needs
// destination and stamp, and mode 0 needs the destination alone.
void handle_cancel(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp) {
    connectorchild_t *cc = ct->cc;
    const int mode = op->field_cancelmode;
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::CANCEL, "cimd2_handle_cancel_message", nameno(cc), mode,
         vbuf_tostring(&op->field_destaddr), vbuf_tostring(&op->field_scts));
    if (mode == 1) {
        vbuf_t user;
        vbuf_init0(&user);
        // Copied under the lock, which is then let go before the walk over all connectors.
        mutex_lock(cc->userlock);
        if (cc->username != nullptr) vbuf_append(&user, cc->username);
        mutex_unlock(cc->userlock);
        // Only a named user's own messages: an empty name would reach the
        // messages of every client.
        if (vbuf_length(&user) > 0) {
            struct arg_t {
                vbuf_t *user;
            } a{&user};
            connectors_foreach(
                [](connector_t *c, void *p) {
                    connector_deletemessages(c, static_cast<arg_t *>(p)->user, 0);
                },
                &a);
            dlr_delete_for_user(ct);
        }
        vbuf_freeptr(&user);
        return;
    }
    if (mode == 2) {
        // Checked before the destination, so a mode 2 request lacking both gets error 600, not
        // 601.
        if (vbuf_length(&op->field_scts) == 0) {
            cimd2_add_error(resp, 600, cimd2_msg::ERR_NO_SCTS);
            return;
        }
    } else if (mode != 0) {
        cimd2_add_error(resp, 602, cimd2_msg::ERR_INVALID_MODE);
        return;
    }
    if (vbuf_length(&op->field_destaddr) == 0) {
        cimd2_add_error(resp, 601, cimd2_msg::ERR_NO_DESTADDR);
        return;
    }
    do_cancel(ct, op);
}

// A status report to the matcher: true when the centre is to send it again
// (too early to match, or its report message could not be stored).
bool handle_dlr(connectorthread_t *ct, cimd2_op_t *op) {
    // Gathers the report into a dlrinfo_t for dlr_extract_and_send, and reads from the same
    // structure afterwards whether the report has to come again.
    connectorchild_t *cc = ct->cc;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    // An absent status code leaves the value from dlrinfo_init in place.
    if (op->field_statuscode >= 0)
        info.status = static_cast<qsp_status_t>(cimd2_statustoqsp(op->field_statuscode));
    if (vbuf_length(&op->field_dischargetime) > 0) {
        xlog(LOGC | XLOG_DEBUG2, cimd2_msg::DISCHARGETIME, "cimd2_handle_dlr", nameno(cc),
             vbuf_tostring(&op->field_dischargetime));
        info.ddate = calc_parsetime(vbuf_tostring(&op->field_dischargetime), PROTO_CIMD2_TIME);
    }
    if (op->field_statuserrorcode >= 0) {
        // Sixteen bytes hold any 32-bit number: the longest, -2147483648, takes 11 characters and
        // the closing NUL.
        char err[16];
        snprintf(err, sizeof err, "%d", op->field_statuserrorcode);
        vbuf_append(&info.err, err);
    }
    // The stamp is the id the centre gave at submission, so it serves as the key for finding the
    // message.
    vbuf_appendbuf(&info.keyword, &op->field_scts);
    const char *orig = text_or_null(&op->field_origaddr);
    if (orig == nullptr) orig = text_or_null(&op->field_origaddr_alphanum);
    dlr_extract_and_send(cc, orig, text_or_null(&op->field_destaddr), &info, nullptr);
    const bool again = info.retry_later != 0 || info.not_stored != 0;
    dlrinfo_destroy(&info);
    return again;
}

// On an outgoing session this completes or fails the login. On an incoming one a login response is
// out of place and is treated as a connection error.
void login_response(connectorthread_t *ct, cimd2_op_t *op) {
    connectorchild_t *cc = ct->cc;
    if (incoming(ct)) {
        std::string ip;
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr) ip = cc->remoteip;
        mutex_unlock(cc->userlock);
        xlog(LOGC | XLOG_WARNING, cimd2_msg::INVALID_BIND_RESPONSE, "cimd2_process", nameno(cc),
             ip.c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
        return;
    }
    int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
    if (status == 0) {
        // State, failure count and reason are all set before the event, so whoever it wakes sees
        // the finished login.
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        cc->failedconnects = 0;
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
    } else {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    }
    cc->reason = status;
    csm_event(cc, CSM_EV_GOT_BIND_RESPONSE, &status);
}

// The answer as a record for the writer, logged to the PDU log.
oppending_t *answer_record(connectorchild_t *cc, const cimd2_op_t *resp, int subprotocol) {
    cimd2_pdudump(cc, resp, 0);
    oppending_t *p = oppending_create();
    cimd2_encode_pdu(resp, &p->vbuf, subprotocol);
    // Activity alone: an answer waits for no response, so no response flag is set and no message
    // part is attached.
    p->flags = OPPENDING_ACTIVITY;
    p->trn = resp->header.trn;
    p->operation = static_cast<unsigned long>(resp->header.operation);
    p->qepdu = nullptr;
    return p;
}

// A submission's answer that waits for its message's save: the
// destination and time stamp once it is on the disk, error 9 else.
struct later_t {
    int operation;
    int trn;
    int subprotocol;
    // The result of handing over the message, kept so that a failure there still gives an error
    // answer.
    int rc;
    // Copies, because the response operation they come from is cleared before the save ends.
    std::string destaddr;
    std::string scts;
};

// Copies by length, so the string does not depend on the field's buffer afterwards.
std::string text_of(const vbuf_t *v) {
    return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
}

// Builds the answer from the saved values once the save's result is known. Both that result and
// the earlier rc must be 0 for a positive answer. Without a connection there is nobody to answer
// and it returns null. It leaves arg alone for free_later.
oppending_t *make_later(connectorchild_t *cc, void *arg, int result) {
    if (cc == nullptr) return nullptr;
    const auto *later = static_cast<const later_t *>(arg);
    char buf[CIMD2_BUILD_BUFFER];
    cimd2_op_t resp;
    cimd2_op_init(&resp, buf, sizeof buf);
    resp.header.operation = later->operation;
    resp.header.trn = later->trn;
    if (result == 0 && later->rc == 0) {
        set_text(&resp.field_destaddr, later->destaddr.c_str());
        set_text(&resp.field_scts, later->scts.c_str());
    } else {
        cimd2_add_error(&resp, 9, cimd2_msg::ERR_REJECTED);
    }
    oppending_t *p = answer_record(cc, &resp, later->subprotocol);
    cimd2_op_clear(&resp);
    return p;
}

// The only place that releases the later_t allocated in process.
void free_later(void *arg) {
    delete static_cast<later_t *>(arg);
}

// Responses settle a pending request and return early. Requests go through the login check, a
// handler and then the answer. taken collects text for the profile line. Returns 0, or a negative
// value when the answer could not be passed on.
int process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *taken) {
    connectorchild_t *cc = ct->cc;
    // The admission of a submission's check counts it until it is queued.
    const intake_admission_scope admission;
    ct_update2(ct, CT_UPDATE_STATE);
    const int code = op->header.operation;
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::PROCESS, "cimd2_process", nameno(cc), code,
         cimd2_opname(code));
    cimd2_pdudump(cc, op, 1);

    if (code >= CIMD2_RESP) {
        switch (code) {
            case CIMD2_LOGIN_RESP:
                login_response(ct, op);
                // login_response has already reported the connection error, and an incoming
                // session sent no login that this could settle.
                if (incoming(ct)) return 0;
                break;
            case CIMD2_LOGOUT_RESP:
                // The session drops back to connected and the reader is told to end, since the
                // peer has confirmed the logout.
                cc_setreaderstate(cc, ZUVTHREADSTATE_IDLE);
                cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
                cc_setflags(cc, CC_END_READER);
                break;
            case CIMD2_ENQUIRE_MESSAGE_STATUS_RESP:
                handle_enquire_resp(ct, op);
                break;
            default:
                break;
        }
        const int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
        // Taking CIMD2_RESP off gives the code of the request being answered, so LOGIN_RESP
        // settles a LOGIN. The stamp is passed as the id the centre gave the message.
        connector_handle_response(ct, op->header.trn, code - CIMD2_RESP, status,
                                  text_or_null(&op->field_scts), status,
                                  text_or_null(&op->field_errortext), code == CIMD2_LOGOUT_RESP);
        // Raised after connector_handle_response, so the logout is settled before the state
        // machine moves on.
        if (code == CIMD2_LOGOUT_RESP) csm_event(cc, CSM_EV_GOT_UNBIND_RESPONSE, nullptr);
        return 0;
    }

    char buf[CIMD2_BUILD_BUFFER];
    cimd2_build_arg_t resp;
    cimd2_op_init(&resp.op, buf, sizeof buf);
    resp.qepdu = nullptr;
    resp.op.header.operation = code + CIMD2_RESP;
    resp.op.header.trn = op->header.trn;
    bool at_once = false;
    bool login_ok = false;
    // Taken before the switch, because a login changes the state; the way the answer travels
    // depends on the state the request met.
    const bool was_logged_in = logged_in(ct);
    bool unbind = false;
    QE *qe = nullptr;

    // Login, logout and alive are answered in any state; everything else needs a login first.
    if (code != CIMD2_LOGIN && code != CIMD2_LOGOUT && code != CIMD2_ALIVE && !logged_in(ct)) {
        cimd2_add_error(&resp.op, 1, cimd2_msg::ERR_NOT_LOGGED_IN);
    } else {
        switch (code) {
            case CIMD2_LOGIN: {
                // Before a login only the reader writes; once logged in,
                // the writer does too, and the answer joins its replies.
                at_once = !was_logged_in;
                int rc = -1;
                // Only an incoming connector checks a login. On an outgoing one rc stays -1 and
                // the peer gets error 100.
                if (incoming(ct))
                    rc = accessuser_login(cc, vbuf_tostring(&op->field_useridentity),
                                          vbuf_tostring(&op->field_password));
                // Only the user name goes into the profile text, not the password.
                vbuf_append(taken, " for ");
                vbuf_appendbuf(taken, &op->field_useridentity);
                if (rc == 0) {
                    cc_setbindtype(cc, BINDTYPE_TRX);
                    cc->bind_op_sent = CIMD2_LOGIN;
                    // The matching event waits until the response has been written, at the end of
                    // this function.
                    login_ok = true;
                    csm_event(cc, CSM_EV_GOT_BIND_REQUEST, nullptr);
                } else {
                    cimd2_add_error(&resp.op, 100, cimd2_msg::ERR_INVALID_LOGIN);
                    // Every login first logs out whoever was logged in: a
                    // refused one leaves the session logged out, taking
                    // nothing in until a login succeeds.
                    if (incoming(ct) && was_logged_in) {
                        // Clearing this makes logged_in false for the following requests, even
                        // though the connection stays open.
                        cc->bind_op_sent = 0;
                        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
                    }
                }
                break;
            }
            case CIMD2_LOGOUT:
                connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc,
                              logdata_create1(LOGDATA_OK, 0));
                // Only noted here, so the answer is handed over before the state machine learns of
                // the logout.
                unbind = true;
                break;
            case CIMD2_SUBMIT_MESSAGE:
            case CIMD2_DELIVER_MESSAGE: {
                const int mode = ct->cs != nullptr ? ct->cs->mode : 3;
                // The login alone does not suffice: the state must have reached BOUND as well, and
                // a connector in mode 1 takes in no messages. Without settings the mode counts as
                // 3.
                if (cc_getstate(cc) != ZUVTHREADSTATE_BOUND || mode == 1) {
                    cimd2_add_error(&resp.op, 1, cimd2_msg::ERR_BOUND_AS_TX);
                } else if (cc_check_credits(cc) != 0) {
                    cimd2_add_error(&resp.op, 9, cimd2_msg::ERR_NO_CREDITS);
                } else {
                    // The return value is not needed: on failure the error is already in the
                    // response and qe stays null, which skips the queueing below.
                    handle_submit(ct, op, &resp.op, code == CIMD2_DELIVER_MESSAGE, &qe);
                }
                break;
            }
            case CIMD2_ENQUIRE_MESSAGE_STATUS:
                handle_enquire(ct, op, &resp.op);
                break;
            case CIMD2_DELIVERY_REQUEST:
                handle_delivery_request(ct, op, &resp.op);
                break;
            case CIMD2_CANCEL_MESSAGE:
                handle_cancel(ct, op, &resp.op);
                break;
            case CIMD2_DELIVER_STATUS_REPORT:
                // Too early to match, or its report message not stored: an
                // empty response would lose the report, the error (the one
                // a full queue gives) brings it again.
                if (handle_dlr(ct, op)) cimd2_add_error(&resp.op, 9, cimd2_msg::ERR_TRY_LATER);
                break;
            default:
                break;
        }
    }
    // A logged-in client's answers leave through the writer in request
    // order, each once its message is on the disk, while the reader reads
    // on.
    answer_slot_t *slot = was_logged_in ? readahead_slot(ct) : nullptr;
    const int subprotocol = ct->cs != nullptr ? ct->cs->subprotocol : 0;
    if (qe != nullptr) {
        qeid_t id{};
        vbuf_t reason;
        vbuf_init0(&reason);
        // Hands the message over; it is not touched or freed below. rc tells whether it was taken
        // and reason may say why not.
        const int rc = readahead_received(slot, cc, qe, &id, &reason);
        if (readahead_deferred(slot) != 0) {
            if (rc == 0) {
                vbuf_append(taken, " with message ");
                vbuf_append(taken, id.s);
            }
            vbuf_freeptr(&reason);
            // The answer now belongs to the slot, with everything it needs copied into later_t.
            // Returning here skips the login and logout steps below, which cannot apply to a
            // submission.
            readahead_reply_later(
                slot, make_later,
                new later_t{resp.op.header.operation, resp.op.header.trn, subprotocol, rc,
                            text_of(&resp.op.field_destaddr), text_of(&resp.op.field_scts)},
                free_later);
            cimd2_op_clear(&resp.op);
            return 0;
        }
        if (rc != 0) {
            // Set before cimd2_add_error, which keeps a text already present, so the client sees
            // the specific reason with code 9.
            if (vbuf_length(&reason) > 0)
                set_text(&resp.op.field_errortext, vbuf_tostring(&reason));
            cimd2_add_error(&resp.op, 9, cimd2_msg::ERR_REJECTED);
        } else {
            vbuf_append(taken, " with message ");
            vbuf_append(taken, id.s);
        }
        vbuf_freeptr(&reason);
    }
    // The answer to a login goes out at once: the writer of an incoming
    // session only serves a logged-in client.
    int rc = 0;
    oppending_t *p = answer_record(cc, &resp.op, subprotocol);
    if (at_once) {
        // A failed write gives -2, the same value push_buf uses; the record is freed either way.
        rc = fd_write_vbuf(cc->FD, &p->vbuf) < 0 ? -2 : 0;
        oppending_free(p);
    } else {
        // The record passes on here. A session that was not logged in has a null slot.
        rc = readahead_reply(ct, slot, p);
    }
    cimd2_op_clear(&resp.op);
    // Raised only after the write above, so the session moves on with the client already answered.
    if (login_ok) csm_event(cc, CSM_EV_BIND_RESPONSE_SENT, nullptr);
    if (unbind) {
        // Keeps the transaction number of the peer's logout for the state machine's later steps.
        cc->unbindreceived = op->header.trn;
        csm_event(cc, CSM_EV_GOT_UNBIND_REQUEST, nullptr);
    }
    return rc;
}

}  // namespace

extern "C" {

// Runs process directly when profiling is off. Otherwise it times the call and builds a line from
// the operation name, the connection name and what process added, such as a user name or a message
// id.
int cimd2_process(connectorthread_t *ct, cimd2_op_t *op) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    vbuf_t taken;
    vbuf_init0(&taken);
    if (profiling_is_enabled() == 0) {
        int rc = process(ct, op, &taken);
        vbuf_freeptr(&taken);
        return rc;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    const int code = op->header.operation;
    int rc = process(ct, op, &taken);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, cimd2_msg::PROFILE_OPERATION);
    vbuf_append(&text, cimd2_opname(code));
    vbuf_append(&text, " on ");
    vbuf_append(&text, nameno(ct->cc));
    vbuf_appendbuf(&text, &taken);
    profiling_complete(&prof, &text);
    vbuf_freeptr(&text);
    profiling_release(&prof);
    vbuf_freeptr(&taken);
    return rc;
}

// Reads header and data, parses them and processes the result. Each step runs only if the one
// before succeeded, and the operation is cleared on every path once it is initialised. Any result
// that is not negative is returned as 0.
int cimd2_readop(connectorthread_t *ct, deadline_t *deadline) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    char buf[CIMD2_READ_BUFFER];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    int rc = cimd2_read_header(cc, &op, deadline);
    if (rc >= 0) rc = cimd2_read_data(cc, &op.data, deadline);
    // Such an operation gets no answer and returns -2, the value also used for a failed write.
    if (rc == CIMD2_READ_TOO_LONG) {
        cimd2_op_clear(&op);
        return -2;
    }
    if (rc >= 0 && cimd2_parse_data(cc, &op) != 0) {
        // A request is answered even when its parameters do not scan, so
        // the peer is never left waiting; a response is dropped.
        rc = -1;
        // Code 0 and the response codes are excluded, so rc stays -1 for them and nothing is sent.
        if (op.header.operation > 0 && op.header.operation < CIMD2_RESP) {
            char rbuf[CIMD2_SMALL_BUFFER];
            cimd2_op_t resp;
            cimd2_op_init(&resp, rbuf, sizeof rbuf);
            resp.header.operation = op.header.operation + CIMD2_RESP;
            resp.header.trn = op.header.trn;
            cimd2_add_error(&resp, 2, cimd2_msg::ERR_SYNTAX);
            cimd2_pdudump(cc, &resp, 0);
            oppending_t *p = oppending_create();
            cimd2_encode_pdu(&resp, &p->vbuf, ct->cs != nullptr ? ct->cs->subprotocol : 0);
            p->flags = OPPENDING_ACTIVITY;
            p->trn = resp.header.trn;
            p->operation = static_cast<unsigned long>(resp.header.operation);
            // Behind the answers still held for the disk.
            answer_slot_t *slot = logged_in(ct) ? readahead_slot(ct) : nullptr;
            // Once the error answer is on its way the result becomes 0, so a request with bad
            // syntax counts as handled; only a failed reply gives -2.
            rc = readahead_reply(ct, slot, p) < 0 ? -2 : 0;
            cimd2_op_clear(&resp);
        }
        xlog(LOGC | XLOG_DEBUG, cimd2_msg::READOP_RETURNED, "cimd2_readop", nameno(cc), rc);
        cimd2_op_clear(&op);
        return rc;
    }
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::READOP_RETURNED, "cimd2_readop", nameno(cc), rc);
    // A read error skips processing and is returned unchanged.
    if (rc >= 0) rc = cimd2_process(ct, &op);
    cimd2_op_clear(&op);
    return rc < 0 ? rc : 0;
}

}  // extern "C"
