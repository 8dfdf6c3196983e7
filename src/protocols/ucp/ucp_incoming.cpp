// ucp_incoming: every operation a peer sends is answered here: logins,
// submissions, keep-alives, notifications, and the dispatch of inquiry,
// delete and modify (see ucp.h).
//
// Results are written at once on the connection, not through the instance's
// writer: an incoming session's writer serves only a bound client, and a
// refused login or submission must still be answered.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/connector/csm.h"
#include "core/send/gsm.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/connector/plugintype.h"
#include "core/client/proxy.h"
#include "core/queue/queuesvc.h"
#include "core/user/usersession.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "protocols/ucp/ucp.h"
#include "sessions/readahead.h"
#include "store/scts.h"

namespace {

// Takes one operation received from a peer, acts on it and sees to its result. ucp_process_op is
// the entry: it checks the session, reserves an answer slot for a bound client, and dispatches to
// a handler that fills a connectorresp_t with a result, a message to queue, or a mark that the
// answer comes later. A submission is then handed to readahead_received, and its ACK depends on
// that outcome. Logins and submissions relayed to a proxy partner are answered afterwards by
// ucp_post_login_response and ucp_post_response, using the transaction number kept from the
// request.
constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTO_UCP = 4;
constexpr int RESULT_BUFFER = 4096;
constexpr int MSGTYPE_QUERY_RESP = 15;
// Requested-report bits.
constexpr int DLR_FINAL = 0x1;
constexpr int DLR_INTERMEDIATE = 0x2;
constexpr int DLR_FAILURE = 0x8;
constexpr int DLR_SUCCESS = 0x10;
// The NPID that, together with a configured route, makes NAdC be read as a host and port in
// set_report_address.
constexpr const char *DYNAMIC_NPID = "0539";
constexpr int NADC_DIGITS = 16;
constexpr int TON_ALPHANUMERIC = 5;
constexpr int MODE_SEND_ONLY = 1;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *text_or_null(const vbuf_t *v) {
    return vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr;
}

void csm_event(connectorchild_t *cc, csm_event_t event, void *arg) {
    // The child is woken with the event only when csm_handle_event returns 0.
    if (csm_handle_event(cc->csm, event, arg) == 0) cc_wakeup(cc, event);
}

// Starts a result that carries the request's transaction number and operation, by which the peer
// matches it. The positive or negative mark is left open: ucp_process_op treats a mark still at 0
// as an operation nobody handled.
void result_init(ucp_op_t *res, char *buffer, int size, int trn, int operation) {
    ucp_op_init(res, buffer, size);
    res->header.trn = trn;
    res->header.operation = operation;
    res->header.o_r = 'R';
}

bool bound(connectorchild_t *cc) {
    return cc_getstate(cc) == ZUVTHREADSTATE_BOUND;
}

std::string peer_ip(connectorchild_t *cc) {
    std::string ip;
    // The address is copied under the lock, so the caller can compare and log it after the lock is
    // released. A connection without a known address gives an empty string.
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) ip = cc->remoteip;
    mutex_unlock(cc->userlock);
    return ip;
}

// The report request of NRq and NT.
int dlr_value(int nt) {
    int v = 0;
    // The two low bits select one final report kind, and bit 4 adds intermediate reports. NT 5
    // gives 0x10 | 0x2 = 0x12, and NT 7 gives 0x1 | 0x2 = 0x3.
    switch (nt & 3) {
        case 1:
            v = DLR_SUCCESS;
            break;
        case 2:
            v = DLR_FAILURE;
            break;
        case 3:
            v = DLR_FINAL;
            break;
        default:
            break;
    }
    if ((nt & 4) != 0) v |= DLR_INTERMEDIATE;
    return v;
}

// DLRPID, DLRADDRESS and the dynamic report route from NPID and NAdC.
void set_report_address(connectorthread_t *ct, ucp_op_t *op, QE *qe) {
    connectorchild_t *cc = ct->cc;
    // NAdC is looked at only together with an NPID; without one neither option is set.
    if (vbuf_length(&op->field_npid) == 0) return;
    qe_option_addvbuf(qe, QSP_KW_DLRPID, &op->field_npid);
    if (vbuf_length(&op->field_nadc) == 0) return;
    const char *route = ct->cs != nullptr ? ct->cs->dynamic_dlr_route : nullptr;
    vbuf_t address;
    vbuf_init0(&address);
    // All three conditions must hold for the dynamic route: a route is configured, the NPID
    // matches, and NAdC decodes to an address. Otherwise NAdC is stored as it was received.
    if (route != nullptr && *route != '\0' &&
        strcmp(vbuf_tostring(&op->field_npid), DYNAMIC_NPID) == 0 &&
        ucp_nadc_to_address(vbuf_tostring(&op->field_nadc), &address) == 1) {
        // The gateway will connect to this address: only the client's own.
        const std::string ip = peer_ip(cc);
        std::string host(vbuf_tostring(&address));
        // Only the host is compared; the port may be whatever the client asked for. An unknown
        // peer address is an empty string, which no decoded host equals, so it ends in the refusal
        // below.
        host = host.substr(0, host.find(':'));
        if (host == ip) {
            qe_option_addvbuf(qe, QSP_KW_DLRADDRESS, &address);
            qe_option_add(qe, QSP_KW_ROUTEDLR, route);
        } else {
            // A refused address leaves out both the report address and the route, but the
            // submission itself goes on.
            xlog(LOGC | XLOG_WARNING, ucp_msg::NADC_REFUSED, "ucp_handle_submit", nameno(cc),
                 vbuf_tostring(&op->field_nadc), ip.c_str());
        }
    } else {
        qe_option_addvbuf(qe, QSP_KW_DLRADDRESS, &op->field_nadc);
    }
    vbuf_freeptr(&address);
}

// The validity and deferred delivery of a submission.
void set_times(connectorthread_t *ct, ucp_op_t *op, QE *qe, time_t now) {
    connectorchild_t *cc = ct->cc;
    if (vbuf_length(&op->field_vp) == 0) {
        connector_checkvp(cc, qe, CONNECTOR_VP_NONE);
    } else {
        const int vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
        // For a proxied client the validity is kept exactly as computed, even when it is negative.
        // Otherwise connector_checkvp gets it, or CONNECTOR_VP_NONE if the text could not be read.
        if (vp != UCP_VP_ABSENT && connector_getmyproxycc(cc) != nullptr)
            qe_option_replaceint(qe, QSP_KW_VP, vp);
        else
            connector_checkvp(cc, qe, vp == UCP_VP_ABSENT ? CONNECTOR_VP_NONE : vp);
    }
    if (op->field_dd > 0 && vbuf_length(&op->field_ddt) > 0) {
        const int dd = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        // DDT has the same ten-digit form as VP, so the parser gives seconds from now and adding
        // now restores the absolute time. A time that has already come is ignored, and the message
        // is not deferred.
        if (dd != UCP_VP_ABSENT && dd > 0) qe_option_addtime(qe, QSP_KW_DELTIME, now + dd);
    }
}

// Writes res and frees its storage.
int finish(connectorchild_t *cc, ucp_op_t *res) {
    int rc = ucp_write_result(cc, res);
    ucp_op_clear(res);
    return rc;
}

// Hands res to the request's slot among the reader's held answers (none:
// written at once) and frees its storage.
int answer(connectorthread_t *ct, answer_slot_t *slot, ucp_op_t *res) {
    if (slot == nullptr) return finish(ct->cc, res);
    // The record is made before res is cleared, because res still owns the field texts it is built
    // from.
    oppending_t *record = ucp_make_record(ct->cc, res, 0);
    ucp_op_clear(res);
    return readahead_reply(ct, slot, record);
}

std::string text_of(const vbuf_t *v) {
    // Copies by length, so the string stays valid after the source buffer is cleared.
    return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
}

// A submission's answer that waits for its message's save: ACK with AdC
// and SCTS once it is on the disk, NACK 04 with the intake's code else.
struct later_t {
    int trn;
    int operation;
    // What readahead_received returned for the message. It counts only if the save itself then
    // reports 0.
    int rc;
    std::string adc;
    std::string scts;
};

oppending_t *make_later(connectorchild_t *cc, void *arg, int result) {
    // Without a connection there is nobody to answer, so no record is made.
    if (cc == nullptr) return nullptr;
    const auto *later = static_cast<const later_t *>(arg);
    char buf[RESULT_BUFFER];
    ucp_op_t res;
    result_init(&res, buf, sizeof buf, later->trn, later->operation);
    // A failed save takes precedence over the earlier code; the answer is an ACK only when both
    // are 0.
    const int status = result != 0 ? result : later->rc;
    if (status == 0) {
        res.a_or_n = 'A';
        ucp_op_setfield(&res, &res.field_adc, later->adc.data(),
                        static_cast<int>(later->adc.size()));
        ucp_op_setfield(&res, &res.field_scts, later->scts.data(),
                        static_cast<int>(later->scts.size()));
    } else {
        ucp_set_response_error_int(&res, UCP_EC_NOT_ALLOWED, status);
    }
    oppending_t *record = ucp_make_record(cc, &res, 0);
    ucp_op_clear(&res);
    return record;
}

// Handed over together with the later_t in ucp_process_op, so that whoever holds the answer can
// release it without knowing its type.
void free_later(void *arg) {
    delete static_cast<later_t *>(arg);
}

// A client of a PROXY list (not raw): its partners log in with its login
// and their centre's answer is its answer.
bool proxied_client(connectorthread_t *ct) {
    return ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING &&
           ct->cs->proxies != nullptr && (cc_getproxyflags(ct->cc) & PROXYI_F_RAW) == 0;
}

// Couples the client with its partners and hands them its login; the answer
// comes through ucp_post_login_response. False when no partner is free.
bool relay_login(connectorchild_t *cc, const char *user, const vbuf_t *password, int trn) {
    // Checked before anything is created, so a failure leaves nothing to undo and the caller can
    // still refuse the login itself.
    if (connector_getproxyinstance(cc) == 0) {
        xlog(LOGC | XLOG_WARNING, ucp_msg::NO_PARTNER, "ucp_process_op", nameno(cc), user);
        return false;
    }
    proxy_wakeup_all(cc, CSM_EV_OK_TO_CONNECT);
    QE *login = qe_create();
    qe_option_replaceint(login, QSP_KW_MSGTYPE, QSP_MSGTYPE_LOGIN);
    qe_option_replace(login, QSP_KW_USERNAME, user);
    qe_option_replace2(login, QSP_KW_PASSWORD, vbuf_notnull(password), vbuf_length(password));
    // Never stored: it carries the client's password.
    login->flags |= QE_FLAG_PROXY | QE_FLAG_NOSTORE;
    // The transaction number travels with the login, so that ucp_post_login_response can answer
    // the client's original request.
    proxy_login(cc, login, trn, ucp_post_login_response);
    return true;
}

// The login check of operation 60 with its decoded password.
void check_login(connectorthread_t *ct, ucp_op_t *op, const vbuf_t *password, connectorresp_t *resp,
                 bool *refused) {
    connectorchild_t *cc = ct->cc;
    ucp_op_t *res = resp->respop;
    const char *user = vbuf_tostring(&op->field_oadc);
    // Three outcomes: above 0 the login is refused now, below 0 no answer is given yet and the
    // function leaves without a state change, and 0 means the credentials were accepted.
    const int rc = accessuser_login(cc, user, vbuf_tostring(password));
    if (rc > 0) {
        ucp_set_response_error(res, UCP_EC_AUTH_FAILURE, nullptr);
        *refused = true;
        return;
    }
    if (rc < 0) {
        // Makes ucp_process_op write nothing for this request for now.
        resp->delayed = 1;
        return;
    }
    if (proxied_client(ct)) {
        if (!relay_login(cc, user, password, op->header.trn)) {
            ucp_set_response_error(res, UCP_EC_AUTH_FAILURE, nullptr);
            *refused = true;
            return;
        }
        // The client's ACK must wait for the partner's centre, so no result is prepared here.
        resp->delayed = 1;
    } else {
        res->a_or_n = 'A';
    }
    // Reached only for an accepted login or one passed on to a partner. A refused or still
    // undecided one has returned before the bind request event is raised.
    cc->bind_op_sent = UCP_OP_SESSION_MANAGEMENT;
    csm_event(cc, CSM_EV_GOT_BIND_REQUEST, nullptr);
    ct_update(ct);
}

// A login (operation 60) on an incoming session.
void handle_login(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, bool *refused) {
    connectorchild_t *cc = ct->cc;
    if (op->field_styp != UCP_STYP_OPEN_SESSION) {
        xlog(LOGC | XLOG_WARNING, ucp_msg::UNSUPPORTED_STYP, "ucp_process_op", nameno(cc),
             op->field_styp);
        ucp_set_response_error(resp->respop, UCP_EC_NOT_SUPPORTED, nullptr);
        return;
    }
    vbuf_t password;
    vbuf_init0(&password);
    // PWD arrives as hex. If it does not decode, whatever was produced is dropped and the check
    // runs with an empty password.
    if (hex_decode_strict(vbuf_notnull(&op->field_pwd), vbuf_length(&op->field_pwd), &password) ==
        0)
        vbuf_truncateat(&password, password.ptr);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::LOGIN_PROXY_STATE, "ucp_process_op", nameno(cc),
         cc_getproxystate(cc));
    check_login(ct, op, &password, resp, refused);
    vbuf_freeptr(&password);
}

// Operations that bring messages in or act on them, refused on a
// connector that only sends (MODE 1).
bool takes_messages(int operation) {
    switch (operation) {
        case UCP_OP_CALL_INPUT:
        case UCP_OP_CALL_INPUT_SUPP:
        case UCP_OP_SMS_MSG_TRANSFER:
        case UCP_OP_SUBMIT_SHORT_MESSAGE:
        case UCP_OP_DELIVERY_SHORT_MESSAGE:
        case UCP_OP_INQUIRY_MESSAGE:
        case UCP_OP_DELETE_MESSAGE:
        case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" {

// Writes res at once on the connection and leaves its storage to the caller; finish is the variant
// that frees it too.
int ucp_write_result(connectorchild_t *cc, ucp_op_t *res) {
    if (cc == nullptr || res == nullptr) return -1;
    // A thread record with no state writes straight to the connection.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    int rc = ucp_push_record(ct, res, nullptr, 0);
    connectorthread_free(ct);
    return rc;
}

// Sends a bare positive result, without address or time stamp, for the given transaction.
int push_reply(connectorchild_t *cc, int trn, int operation) {
    char buf[512];
    ucp_op_t res;
    result_init(&res, buf, sizeof buf, trn, operation);
    res.a_or_n = 'A';
    return finish(cc, &res);
}

// Decodes an originator whose first octet gives the number of half-octets that follow, with the
// text packed as 7-bit GSM characters. Returns 0 on success and -1 on bad input; out is emptied
// first, so a failure leaves it empty.
int ucp_decode_alphanumeric(const char *hex, int len, vbuf_t *out) {
    vbuf_truncateat(out, out->ptr);
    if (hex == nullptr || len < 2) return -1;
    int semi = 0;
    // The casts matter, because isxdigit has undefined behaviour for a negative char value.
    if (!isxdigit(static_cast<unsigned char>(hex[0])) ||
        !isxdigit(static_cast<unsigned char>(hex[1])))
        return -1;
    get_octet_val(hex, &semi);
    // Each half-octet is 4 bits and each character takes 7. A count of 9 gives 36 / 7 = 5
    // characters, which need (35 + 7) / 8 = 5 octets.
    const int count = semi * 4 / 7;
    const int octets = (7 * count + 7) / 8;
    vbuf_t packed;
    vbuf_init0(&packed);
    // Fewer octets than the count promises would make the unpacking read beyond the data, so that
    // is refused. Surplus octets are ignored.
    if (hex_decode_strict(hex + 2, len - 2, &packed) == 0 || vbuf_length(&packed) < octets) {
        vbuf_freeptr(&packed);
        return -1;
    }
    std::string septets(static_cast<size_t>(count) + 1, '\0');
    gsm_decode2(reinterpret_cast<const uint8_t *>(vbuf_notnull(&packed)), septets.data(), count, 0);
    vbuf_freeptr(&packed);
    conv_gsm_to_iso88591(septets.data(), count, out, ' ');
    return 0;
}

// Splits 16 digits into four groups of three and a port of four. Returns 1 with "host:port" in
// out, or 0 with out unchanged.
int ucp_nadc_to_address(const char *nadc, vbuf_t *out) {
    if (nadc == nullptr || strlen(nadc) != NADC_DIGITS) return 0;
    for (int i = 0; i < NADC_DIGITS; i++)
        if (nadc[i] < '0' || nadc[i] > '9') return 0;
    int part[5];
    int at = 0;
    for (int i = 0; i < 5; i++) {
        const int width = i < 4 ? 3 : 4;
        part[i] = 0;
        // Building the numbers removes leading zeros: the group "007" becomes 7 and the port
        // "0080" becomes 80. The host thus has the usual dotted form that set_report_address
        // compares with the peer's address.
        for (int k = 0; k < width; k++) part[i] = part[i] * 10 + (nadc[at++] - '0');
    }
    // Three digits can go up to 999, but an address part cannot exceed 255. The port has four
    // digits and needs no such check.
    for (int i = 0; i < 4; i++)
        if (part[i] > 255) return 0;
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d.%d:%d", part[0], part[1], part[2], part[3], part[4]);
    vbuf_truncateat(out, out->ptr);
    vbuf_append(out, text);
    return 1;
}

// Returns 1 when the connection may bring messages in: it is bound and not in send-only mode.
// Otherwise the refusal is already in respop, and the caller only has to send it.
int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *respop) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    const int mode = ct->cs != nullptr ? ct->cs->mode : 0;
    if (bound(ct->cc) && mode != MODE_SEND_ONLY) return 1;
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
}

// Turns a submission into a QE. The return value is 0 in every case; the outcome is in resp: a
// null qe with an error in respop, or a filled qe that the caller must queue. Nothing is sent or
// stored here.
int ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn,
                      int operation) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ucp_op_t *res = resp->respop;
    // The answer to an inquiry is not throttled, unlike the submissions that come this way.
    if (operation != UCP_OP_RESPONSE_INQUIRY_MESSAGE) throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct) != 0) {
        ucp_set_response_error(res, UCP_EC_NOT_ALLOWED, nullptr);
        return 0;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        ucp_set_response_error(res, UCP_EC_NOT_ALLOWED, nullptr);
        return 0;
    }
    // Used for each refusal once the QE exists: it frees the QE and leaves resp->qe null. Other
    // buffers, such as scts, have to be freed before the call.
    auto refuse = [&](int ec, const char *text) {
        qe_free(qe);
        ucp_set_response_error(res, ec, text);
        return 0;
    };
    int ton = -1, npi = 0;
    if (vbuf_length(&op->field_otoa) > 0) {
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::OTOA, "ucp_handle_submit", nameno(cc),
             vbuf_tostring(&op->field_otoa));
        ton = ucp_otoa2ton(vbuf_tostring(&op->field_otoa), &npi);
    }
    vbuf_t source;
    vbuf_init0(&source);
    // The originator is unpacked only if its type says it is alphanumeric; otherwise OAdC is taken
    // as plain text.
    if (vbuf_length(&op->field_oadc) > 0 && ton == TON_ALPHANUMERIC) {
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::OADC, "ucp_handle_submit", nameno(cc),
             vbuf_tostring(&op->field_oadc), vbuf_length(&op->field_oadc));
        if (ucp_decode_alphanumeric(vbuf_notnull(&op->field_oadc), vbuf_length(&op->field_oadc),
                                    &source) != 0) {
            vbuf_freeptr(&source);
            return refuse(UCP_EC_NOT_ALLOWED, nullptr);
        }
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::DECODED, "ucp_handle_submit", nameno(cc),
             vbuf_tostring(&source));
    } else {
        vbuf_appendbuf(&source, &op->field_oadc);
    }
    int forced = 0;
    const int arc = connector_setaddresses(cc, qe, text_or_null(&source),
                                           text_or_null(&op->field_adc), &forced);
    vbuf_freeptr(&source);
    if (arc != 0) return refuse(UCP_EC_NOT_ALLOWED, nullptr);
    // When connector_setaddresses reports a forced address, the type and plan the client sent no
    // longer describe it, so -1 is passed for both. The plan is also -1 when the client gave no
    // type.
    connector_setaddrton(c, qe, 0, 0, forced ? -1 : ton);
    connector_setaddrnpi(c, qe, 0, 0, forced ? -1 : (ton >= 0 ? npi : -1));

    const time_t now = xgetsecs2(__func__);
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    // Uses the destination as stored in the message, and falls back to the received one if the
    // option is missing.
    const time_t stamp = scts_db_for(dest != nullptr ? dest : vbuf_tostring(&op->field_adc), now);
    vbuf_t scts;
    vbuf_init0(&scts);
    calc_prototime(&scts, stamp, PROTO_UCP, nullptr, PROTOTIME_UCP_SECONDS);
    // The same text goes into the ACK, so the stamp the peer is given equals the one kept with the
    // message.
    qe_option_addvbuf(qe, QSP_KW_MESSAGEIDIN, &scts);

    set_times(ct, op, qe, now);
    if (op->field_lrq > 0) {
        if (vbuf_length(&op->field_lrad) > 0) qe_option_addvbuf(qe, QSP_KW_LRADDR, &op->field_lrad);
        if (vbuf_length(&op->field_lpid) > 0) qe_option_addvbuf(qe, QSP_KW_LRPID, &op->field_lpid);
    }
    if (vbuf_length(&op->field_rpid) > 0) qe_option_addvbuf(qe, QSP_KW_PROTOCOLID, &op->field_rpid);
    if (vbuf_length(&op->field_hplmn) > 0)
        qe_option_addvbuf(qe, QSP_KW_HPLMNADDR, &op->field_hplmn);

    int nt = op->field_nt;
    // A missing or zero NT falls back to the connector's default. If that is 0 too, no report is
    // requested, even with NRq 1.
    if (nt <= 0) nt = ct->cs != nullptr ? ct->cs->ucp_default_nt : 0;
    if (op->field_nrq == 1 && nt > 0) {
        const int v = dlr_value(nt);
        xlog(XLOG_DLR | XLOG_DEBUG2, ucp_msg::NT_DLRVAL, "ucp_handle_submit", nameno(cc), nt, v);
        qe_option_replaceint(qe, QSP_KW_DLR, v);
    }
    set_report_address(ct, op, qe);
    // Values above 1 are all reduced to priority 1; 0 and 1 leave the option unset.
    if (op->field_pr > 1) qe_option_replaceint(qe, QSP_KW_PRIORITY, 1);

    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        vbuf_freeptr(&scts);
        return refuse(UCP_EC_NOT_ALLOWED, ucp_msg::INVALID_MESSAGE);
    }
    pluginresponse_t *answer = nullptr;
    // The plugin runs after addresses, times and text are in the QE, so it sees the whole message
    // and can still refuse it.
    const int prc = connector_plugin(cc, 1, qe, &answer);
    if (prc != 0) {
        // The text is copied because the plugin's answer is freed before refuse uses it.
        std::string text;
        if (answer != nullptr && vbuf_length(answer->errormessage) > 0)
            text = vbuf_tostring(answer->errormessage);
        pluginresponse_free(answer);
        vbuf_freeptr(&scts);
        // A positive plugin result is sent to the peer as the error code itself, while a negative
        // one becomes "not allowed".
        return refuse(prc < 0 ? UCP_EC_NOT_ALLOWED : prc, text.empty() ? nullptr : text.c_str());
    }
    pluginresponse_free(answer);
    if (operation == UCP_OP_RESPONSE_INQUIRY_MESSAGE)
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, MSGTYPE_QUERY_RESP);
    if (connector_getmyproxycc(cc) != nullptr) {
        // For a proxied client the answer depends on the partner's centre. The pd keeps what that
        // answer needs: transaction, operation, address and time stamp. ucp_post_response reads it
        // when the status arrives.
        ucp_pd_t *pd =
            ucp_pd_create(trn, operation, vbuf_tostring(&op->field_adc), vbuf_tostring(&scts));
        pd->cc = cc;
        qe->proxydata = pd;
        qe->proxydata_free = ucp_pd_free;
        qe->post_response = ucp_post_response;
        resp->delayed = 1;
    } else {
        // Only prepared here: ucp_process_op sends this ACK after the message has been taken over,
        // and replaces it with an error if that fails.
        res->a_or_n = 'A';
        ucp_op_setfield(res, &res->field_adc, vbuf_notnull(&op->field_adc),
                        vbuf_length(&op->field_adc));
        ucp_op_setfield(res, &res->field_scts, vbuf_notnull(&scts), vbuf_length(&scts));
    }
    vbuf_freeptr(&scts);
    // From here the QE belongs to the caller.
    resp->qe = qe;
    return 0;
}

void ucp_post_response(connectorchild_t *cc, QE *qe, int status) {
    // The free function identifies the owner of proxydata. Data attached by other code would
    // otherwise be cast to ucp_pd_t in ucp_post_response2.
    if (qe == nullptr || qe->proxydata == nullptr || qe->proxydata_free != ucp_pd_free) return;
    ucp_post_response2(cc, qe, status);
}

void ucp_post_response2(connectorchild_t *cc, QE *qe, int status) {
    auto *pd = static_cast<ucp_pd_t *>(qe->proxydata);
    if (pd == nullptr) return;
    connectorchild_t *client = connector_getmyproxycc(cc);
    // The connection coupled now is preferred, and the one remembered at submission is used only
    // when there is none.
    if (client == nullptr) client = pd->cc;
    if (client != nullptr) {
        xlog(LOGC | XLOG_DEBUG, ucp_msg::POST_RESPONSE, "ucp_post_response", nameno(client),
             qe_id_s(qe), pd->operation, status);
        char buf[1024];
        ucp_op_t res;
        result_init(&res, buf, sizeof buf, pd->trn, pd->operation);
        if (status == 0) {
            res.a_or_n = 'A';
            ucp_op_setfield(&res, &res.field_adc, vbuf_notnull(&pd->destaddr),
                            vbuf_length(&pd->destaddr));
            ucp_op_setfield(&res, &res.field_scts, vbuf_notnull(&pd->scts), vbuf_length(&pd->scts));
        } else {
            vbuf_t text;
            vbuf_init0(&text);
            // Maps the partner's status to an error code for this client and may supply a text. An
            // empty text is passed on as null.
            const int ec = connector_proxied_error(client, status, UCP_EC_NOT_FOUND, &text);
            ucp_set_response_error(&res, ec, text_or_null(&text));
            vbuf_freeptr(&text);
        }
        finish(client, &res);
    }
    ucp_pd_free(pd);
    // Clearing the pointers prevents a second answer and a second free: after this,
    // ucp_post_response returns at its first check.
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn) {
    // The client is gone, so the answer is just released; the QE belongs to this function on every
    // path.
    if (cc == nullptr) {
        qe_free(qe);
        return;
    }
    // No answer at all (no partner could log in) is a refusal.
    const int status = qe != nullptr ? qe_option_getint(qe, QSP_KW_STATUS, 0) : -1;
    qe_free(qe);
    char buf[512];
    ucp_op_t res;
    result_init(&res, buf, sizeof buf, trn, UCP_OP_SESSION_MANAGEMENT);
    if (status == 0) {
        // The state changes before the ACK is written, so a request the client sends right after
        // its answer already finds the session bound.
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        res.a_or_n = 'A';
    } else if (status < 0) {
        ucp_set_response_error(&res, UCP_EC_AUTH_FAILURE, nullptr);
    } else {
        vbuf_t text;
        vbuf_init0(&text);
        ucp_set_response_error(&res, connector_proxied_error(cc, status, UCP_EC_NOT_FOUND, &text),
                               text_or_null(&text));
        vbuf_freeptr(&text);
    }
    const int rc = finish(cc, &res);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::LOGIN_ANSWER, "ucp_post_login_response", nameno(cc), trn,
         status);
    // Both must be 0: a login that was accepted but whose ACK could not be written is ended like a
    // refused one.
    if (status == 0 && rc == 0) {
        csm_event(cc, CSM_EV_BIND_RESPONSE_SENT, nullptr);
        return;
    }
    // Refused by the partner's centre (or not written): a client that is
    // not logged in has nothing more to do here.
    cc_setflags(cc, CC_END_READER);
    csm_event(cc, CSM_EV_READ_FATAL, nullptr);
}

// Returns -1 for missing arguments, 0 when the answer is left for later, and otherwise the outcome
// of sending the result. If id is given, it receives the queue id of a message that was taken.
int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    // The admission of a submission's check counts it until it is queued.
    const intake_admission_scope admission;
    connectorchild_t *cc = ct->cc;
    const int operation = op->header.operation;
    const int trn = op->header.trn;
    // The result's fields live in this stack buffer. Anything that outlasts the call has to copy
    // them, as later_t does.
    char buf[RESULT_BUFFER];
    ucp_op_t res;
    result_init(&res, buf, sizeof buf, trn, operation);
    connectorresp_t resp{0, nullptr, &res};
    bool refused_login = false;

    // Only a login and a keep-alive come before the login: a notification,
    // a modification or an inquiry from an unknown client would reach other
    // users' reports and messages.
    const bool needs_session =
        operation != UCP_OP_SESSION_MANAGEMENT && operation != UCP_OP_MT_ALERT;
    if (needs_session && !bound(cc)) {
        ucp_set_response_error(&res, UCP_EC_NOT_ALLOWED, nullptr);
        // An unbound client has no slot yet, so the refusal is written directly.
        return finish(cc, &res);
    }
    // A logged-in client's answers leave through the writer in request
    // order, each once its message is on the disk, while the reader reads
    // on. A login's answer goes out at once: before it the writer serves
    // nobody.
    answer_slot_t *slot =
        operation != UCP_OP_SESSION_MANAGEMENT && bound(cc) ? readahead_slot(ct) : nullptr;
    if (takes_messages(operation) && ucp_accept_incoming(ct, &res) == 0)
        return answer(ct, slot, &res);

    switch (operation) {
        case UCP_OP_CALL_INPUT:
        case UCP_OP_CALL_INPUT_SUPP:
        case UCP_OP_SMS_MSG_TRANSFER:
        case UCP_OP_SUBMIT_SHORT_MESSAGE:
        case UCP_OP_DELIVERY_SHORT_MESSAGE:
            // With no credit left, the submission is refused before a message is built, so resp.qe
            // stays null.
            if (cc_check_credits(cc) != 0)
                ucp_set_response_error(&res, UCP_EC_NOT_ALLOWED, nullptr);
            else
                ucp_handle_submit(ct, op, &resp, trn, operation);
            break;
        case UCP_OP_DELIVERY_NOTIFICATION:
            // Too early to match, or its report message not stored: an
            // ACK would lose the notification, the error brings it again.
            if (ucp_handle_dlr(cc, op) != 0)
                ucp_set_response_error(&res, UCP_EC_TRY_LATER, nullptr);
            else
                res.a_or_n = 'A';
            break;
        case UCP_OP_MT_ALERT:
            res.a_or_n = 'A';
            break;
        case UCP_OP_MODIFY_SHORT_MESSAGE:
            ucp_handle_modify(ct, op, &resp, trn);
            break;
        case UCP_OP_INQUIRY_MESSAGE:
            ucp_handle_inquiry(cc, op, &resp, trn);
            break;
        case UCP_OP_DELETE_MESSAGE:
            ucp_handle_delete(cc, op, &resp, trn);
            break;
        case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
            ucp_handle_submit(ct, op, &resp, trn, operation);
            break;
        case UCP_OP_SESSION_MANAGEMENT:
            handle_login(ct, op, &resp, &refused_login);
            break;
        default:
            // An unknown operation sets no mark here and therefore gets "not supported" further
            // down.
            break;
    }

    int rc = 0;
    if (resp.qe != nullptr) {
        qeid_t qid{};
        vbuf_t reason;
        vbuf_init0(&reason);
        // An answer a partner gives later is not held: its save is not left
        // to the slot.
        rc = readahead_received(resp.delayed != 0 ? nullptr : slot, cc, resp.qe, &qid, &reason);
        // The message has been handed over, so the pointer is dropped and must not be used or
        // freed here again.
        resp.qe = nullptr;
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::RECEIVED, "ucp_process_op", nameno(cc), rc, qid.s);
        vbuf_freeptr(&reason);
        // The save is still to come, so the ACK cannot be decided now. The texts are copied into a
        // later_t, and make_later builds the answer when the result is known.
        if (readahead_deferred(slot) != 0) {
            if (rc == 0 && id != nullptr) vbuf_append(id, qid.s);
            auto *later =
                new later_t{trn, operation, rc, text_of(&res.field_adc), text_of(&res.field_scts)};
            readahead_reply_later(slot, make_later, later, free_later);
            ucp_op_clear(&res);
            return 0;
        }
        if (rc != 0) {
            // A delayed answer is not coming: the message is gone.
            ucp_op_setfield(&res, &res.field_sm, "", 0);
            ucp_set_response_error_int(&res, UCP_EC_NOT_ALLOWED, rc);
            resp.delayed = 0;
        } else if (id != nullptr) {
            vbuf_append(id, qid.s);
        }
    }
    if (rc == 0 && resp.delayed != 0) {
        ucp_op_clear(&res);
        // The slot is settled with a null record, because the real answer is written by another
        // function when the partner replies.
        readahead_reply(ct, slot, nullptr);
        return 0;
    }
    // Catches each handler path that set neither a positive nor a negative mark.
    if (res.a_or_n == 0) ucp_set_response_error(&res, UCP_EC_NOT_SUPPORTED, nullptr);
    const int wrc = answer(ct, slot, &res);
    if (operation == UCP_OP_SESSION_MANAGEMENT) {
        if (refused_login) {
            // The refusal was written just above, a login having no slot, so the pause delays what
            // follows and not the answer itself.
            xpause(ucp_timing.refused_login_ms);
            cc_setidle(cc);
        } else {
            csm_event(cc, CSM_EV_BIND_RESPONSE_SENT, nullptr);
        }
    }
    return wrc;
}

}  // extern "C"
