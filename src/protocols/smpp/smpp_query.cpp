// SMPP query, cancel and replace: query_sm, cancel_sm and replace_sm written
// to an SMS centre for QUERY, DELETE and MODIFY entries, and answered to a
// bound client from the route log, the report records and the queues.
//
// A client reaches only its own user's messages (an administrator any):
// ids are sequential and easy to guess, so another user's message reads as
// unknown.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/receipt/dlr.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "foundation/log.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "store/routelog.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The most octets the replace builder lets through in the short_message field; 254 passes and 255
// is refused.
constexpr int SHORT_MESSAGE_MAX = 254;
constexpr int NOTHING_TO_SEND = 11;  // builder result: the part fails with this code

// Yields an empty string when the thread, its session or the name is missing, so the result can go
// straight to a %s in a log line.
const char *who(connectorthread_t *ct) {
    return ct && ct->cc && ct->cc->nameno ? ct->cc->nameno : "";
}

const char *nameno(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}

connector_t *conn(connectorthread_t *ct) {
    return ct && ct->cc ? ct->cc->connector : nullptr;
}

// Turns an empty field into null, so the cancel and replace handlers can test for "not given" with
// a plain null check. The pointer belongs to the buffer and is good only while that buffer stays
// unchanged.
const char *text_or_null(const vbuf_t *v) {
    return vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr;
}

// Whose messages a client may act on: its own user's, or any with the
// administrator's permission bits.
struct requester_t {
    // Stays empty when the session has no user name; the query handler treats an empty name as
    // owner of nothing.
    std::string user;
    bool admin = false;
};

// A null session gives an empty user without administrator rights, the least a requester can have.
requester_t requester_of(connectorchild_t *cc) {
    requester_t r;
    if (cc == nullptr) return r;
    // The name is copied under the lock, so the result stays usable after another thread changes
    // the session's user.
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) r.user = cc->username;
    mutex_unlock(cc->userlock);
    // Comparing with the whole mask demands every administrator bit; a session holding just some
    // of them does not count as administrator.
    r.admin = (access_getpermission(cc) & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
    return r;
}

// A decimal number above 0 written in digits only (at most 19, so it fits);
// 0 for anything else.
long decimal_id(const vbuf_t *v) {
    // Signs, blanks and hexadecimal letters are all refused: "007" gives 7, while "-7", " 7" and
    // "7A" give 0, which the query handler answers as an invalid message id.
    int n = vbuf_length(v);
    if (n <= 0 || n > 19) return 0;
    const char *s = vbuf_notnull(v);
    long x = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return 0;
        x = x * 10 + (s[i] - '0');
    }
    return x;
}

// HEXID: a decimal id (the form receipts are matched by) back into the
// centre's hexadecimal, at least eight digits. Ids that are not decimal
// (or too long for 128 bits) go out as they are.
std::string hex_of_decimal(const char *id) {
    // Thirty-eight digits is the longest length that fits 128 bits whatever the digits are, since
    // 10^38 is below 2^128 (about 3.4 * 10^38). An empty id also comes back unchanged.
    size_t n = strlen(id);
    if (n == 0 || n > 38 || strspn(id, "0123456789") != n) return id;
    unsigned __int128 v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + static_cast<unsigned>(id[i] - '0');
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
    // Takes four bits at a time from the low end and puts each digit in front: 255 gives F, then
    // FF, and the padding below makes it 000000FF. Testing at the end lets an id of 0 still
    // produce one digit, padded to 00000000.
    do {
        hex.insert(hex.begin(), digits[static_cast<int>(v & 15)]);
        v >>= 4;
    } while (v != 0);
    while (hex.size() < 8) hex.insert(hex.begin(), '0');
    return hex;
}

// Appends one named criterion and skips a null value, so the text stays empty exactly when no
// criterion was given. The cancel handler relies on that.
void add_criterion(std::string &desc, const char *name, const char *value) {
    if (value == nullptr) return;
    if (!desc.empty()) desc += ", ";
    desc += name;
    desc += value;
}

}  // namespace

extern "C" {

// --- requests written ------------------------------------------------------------

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg) {
    // Runs as the callback that smpp_op_query_sm hands to smpp_push_op_qepdu: it fills arg->op
    // from the queue entry and returns the encoder's result, or -1 when there is no entry to build
    // from.
    if (!arg || !arg->qepdu) return -1;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::QUERY_ENTER, "smpp_build_query", who(ct), qe_id_s(qe));
    int len = 0;
    const char *id = qe_option_get2(qe, QSP_KW_MESSAGEIDIN, &len);
    // The id goes out just as the entry holds it, with its stored length; the HEXID conversion is
    // done in the cancel builder only.
    if (id) smpp_op_setfield(op, &op->messageid, id, len);
    smpp_add_sourceaddress(ct, op, qe, &qepdu->sourceaddr);
    op->header.command_id = SMPP_QUERY_SM;
    return smpp_op_encode_query(op);
}

// Names the message either by id or by destination address, never both; the source address is
// added in either case.
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg) {
    if (!arg || !arg->qepdu) return -1;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::CANCEL_ENTER, "smpp_build_cancel", who(ct), qe_id_s(qe));
    int len = 0;
    const char *st = connector_fqeoption_get2(conn(ct), qe, QSP_KW_SERVICETYPE, &len);
    if (st) smpp_op_setfield(op, &op->service_type, st, len);
    const char *id = qe_option_get(qe, QSP_KW_MESSAGEID);
    vbuf_t dest;
    // Set up before the branch because both paths log, pass on and release this buffer; it stays
    // empty when an id is given.
    vbuf_init0(&dest);
    if (id != nullptr && *id != '\0') {
        // A cancellation by id names no destination.
        qe_option_delete(qe, QSP_KW_DESTADDRTON);
        // Removed from the entry itself, before smpp_add_destaddress gets to see that entry.
        qe_option_delete(qe, QSP_KW_DESTADDRNPI);
        // With HEXID, an entry id of 305419896 is sent as 12345678; without it the decimal text is
        // sent.
        if ((ct->connector_flags[0] & SMPP_F0_HEXID) != 0)
            smpp_op_setfield_str(op, &op->messageid, hex_of_decimal(id).c_str());
        else
            smpp_op_setfield_str(op, &op->messageid, id);
    } else {
        vbuf_appendbuf(&dest, &qepdu->destaddr);
    }
    xlog(LOGC | XLOG_DEBUG, smpp_msg::CANCEL_FIELDS, "smpp_build_cancel", who(ct),
         vbuf_tostring(&op->messageid), vbuf_tostring(&qepdu->sourceaddr), vbuf_tostring(&dest));
    smpp_add_sourceaddress(ct, op, qe, &qepdu->sourceaddr);
    smpp_add_destaddress(ct, op, qe, &dest);
    vbuf_freeptr(&dest);
    op->header.command_id = SMPP_CANCEL_SM;
    return smpp_op_encode_cancel(op);
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg) {
    if (!arg || !arg->qepdu) return -1;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::REPLACE_ENTER, "smpp_build_replace", who(ct), qe_id_s(qe));
    // replace_sm has no message_payload: a longer text would go out empty
    // while the client is told it was replaced.
    const int placed = smpp_build_message(ct, op, qepdu, 0);
    if (placed > SHORT_MESSAGE_MAX || vbuf_length(&op->message_payload) > 0) {
        xlog(LOGC | XLOG_WARNING, smpp_msg::REPLACE_TOO_LONG, "smpp_build_replace", who(ct),
             qe_id_s(qe), placed);
        // Returned in place of an encoder result, so nothing is encoded for this entry.
        return NOTHING_TO_SEND;
    }
    int len = 0;
    const char *id = qe_option_get2(qe, QSP_KW_MESSAGEIDIN, &len);
    if (id) smpp_op_setfield(op, &op->messageid, id, len);
    smpp_add_sourceaddress(ct, op, qe, &qepdu->sourceaddr);
    smpp_print_delivery_time(ct, op, qe);
    smpp_print_validity_period(ct, op, qe);
    // Whatever kind of report the entry asks for, the centre is told only 1 (wanted) or 0 (not
    // wanted).
    op->registered_delivery = qepdu->dlr != 0 ? 1 : 0;
    op->header.command_id = SMPP_REPLACE_SM;
    return smpp_op_encode_replace(op);
}

// The command and the builder passed here must belong together, because the builder writes the
// command id into the header itself. The cancel and replace versions below work the same way.
int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu) {
    return smpp_push_op_qepdu(ct, static_cast<int>(SMPP_QUERY_SM), smpp_build_query, qepdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu) {
    return smpp_push_op_qepdu(ct, static_cast<int>(SMPP_CANCEL_SM), smpp_build_cancel, qepdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu) {
    return smpp_push_op_qepdu(ct, static_cast<int>(SMPP_REPLACE_SM), smpp_build_replace, qepdu);
}

// --- requests answered -----------------------------------------------------------

int smpp_handle_query(connectorchild_t *cc, smpp_op_t *op, smpp_op_t *resp) {
    if (cc == nullptr || op == nullptr || resp == nullptr) return SMPP_ESME_RSYSERR;
    const long id = decimal_id(&op->messageid);
    if (id <= 0) return SMPP_ESME_RINVMSGID;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::QUERY_ID, "smpp_handle_query", nameno(cc), id);
    char key[32];
    // The key is printed from the parsed number, so leading zeros vanish: "00042" is looked up as
    // "42".
    snprintf(key, sizeof key, "%ld", id);
    // Stays unknown both when no record is found and when the record is another user's. The client
    // gets the same successful answer in both cases, and only the debug log tells them apart.
    int status = SMPP_QSP_UNKNOWN;
    routelogentry_t *entry = routelog_find(key);
    if (entry == nullptr) {
        xlog(LOGC | XLOG_DEBUG, smpp_msg::QUERY_NOT_FOUND, "smpp_handle_query", nameno(cc), key);
    } else {
        const requester_t r = requester_of(cc);
        const char *owner = qsp_oh_get(&entry->oh, QSP_KW_USERNAME);
        if (r.admin || (owner != nullptr && !r.user.empty() && r.user == owner))
            status = qsp_oh_getint(&entry->oh, QSP_KW_STATUS, SMPP_QSP_UNKNOWN);
        else
            xlog(LOGC | XLOG_DEBUG, smpp_msg::QUERY_NOT_OWNER, "smpp_handle_query", nameno(cc),
                 key);
        // The owner name and status are read from the record, so it is released only after both
        // have been used.
        routelogentry_free(entry);
    }
    // The id is echoed as the client wrote it, leading zeros included, and not as the lookup key.
    smpp_op_setfield(resp, &resp->messageid, vbuf_notnull(&op->messageid),
                     vbuf_length(&op->messageid));
    resp->message_state = smpp_statusfromqsp(status);
    resp->error_code = 0;
    return SMPP_ESME_ROK;
}

int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op) {
    if (cc == nullptr || op == nullptr) return SMPP_ESME_RSYSERR;
    const char *id = text_or_null(&op->messageid);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::CANCEL_IN, "smpp_handle_cancel", nameno(cc),
         vbuf_tostring(&op->sourceaddr), vbuf_tostring(&op->destaddr), id != nullptr ? id : "");
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    // Every return below goes through this, so both address copies are released on each path; they
    // are initialised first because either may still be empty.
    auto done = [&](int status) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return status;
    };
    const bool has_source = vbuf_length(&op->sourceaddr) > 0;
    const bool has_dest = vbuf_length(&op->destaddr) > 0;
    if (has_source) {
        // Formatting works on a copy, which leaves the address as received for the failure log.
        vbuf_appendbuf(&source, &op->sourceaddr);
        const int rc = connector_formatsource(cc, &source, QSP_MSGTYPE_DELETE, nullptr);
        if (rc != 0) {
            connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                          logdata_create2(0, rc, vbuf_tostring(&op->sourceaddr)));
            return done(SMPP_ESME_RINVSRCADR);
        }
    }
    if (has_dest) {
        vbuf_appendbuf(&dest, &op->destaddr);
        const int rc = connector_formatdest(cc, &dest, QSP_MSGTYPE_DELETE);
        if (rc != 0) {
            connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                          logdata_create2(0, rc, vbuf_tostring(&op->destaddr)));
            return done(SMPP_ESME_RINVDSTADR);
        }
    }
    // An address that is empty after formatting counts as not given. Both pointers reach into the
    // local copies, so those must outlive the delete call.
    const char *src = has_source && vbuf_length(&source) > 0 ? vbuf_tostring(&source) : nullptr;
    const char *dst = has_dest && vbuf_length(&dest) > 0 ? vbuf_tostring(&dest) : nullptr;
    // Serves as log text and as the test for an empty request, for example "sourceaddr=123,
    // messageid=42".
    std::string desc;
    add_criterion(desc, "sourceaddr=", src);
    add_criterion(desc, "destaddr=", dst);
    add_criterion(desc, "messageid=", id);
    // Nothing named would cancel every message of the user.
    if (desc.empty()) return done(SMPP_ESME_RCANCELFAIL);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(LOGDATA_OK, 0, desc.c_str()));
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = dlr_delete_qe(cc, src, dst, id, &forwarded);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::CANCEL_RESPONSES, "smpp_handle_cancel", nameno(cc),
         result != nullptr ? pbuf_size(result) : 0,
         forwarded != nullptr ? pbuf_size(forwarded) : 0);
    // Passes on the entries collected in the second list, with the source number type and plan
    // from the client's request; the list must therefore be released afterwards.
    dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
    pbuf_free(forwarded);
    // Releasing the answers deletes the messages still queued here.
    pbuf_free(result);
    return done(SMPP_ESME_ROK);
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return SMPP_ESME_RSYSERR;
    connectorchild_t *cc = ct->cc;
    const char *id = text_or_null(&op->messageid);
    const char *source = text_or_null(&op->sourceaddr);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::REPLACE_IN, "smpp_handle_replace", nameno(cc),
         id != nullptr ? id : "", source != nullptr ? source : "");
    // A source address alone is not enough to pick the message to replace.
    if (id == nullptr) return SMPP_ESME_RINVMSGID;
    qe_match_t m;
    qe_match_init(cc, &m, nullptr, QM_REPLACE_NEEDS_REF | QM_REPLACE_NEEDS_SOURCE);
    m.id = id;
    m.source = source;
    m.isadmin = requester_of(cc).admin ? 1 : 0;
    // Points into the match itself, so m must stay in place and must not be copied while it is in
    // use.
    m.requser = &m.username;
    // The queues, then (a storage service holds what it was given) the store.
    connector_find_qe(&m);
    QE *qe = m.qe;
    // Entry and target are taken out before the match is cleared. Without a target, the entry goes
    // back to the session's own connector.
    connector_t *target = m.target != nullptr ? m.target : cc->connector;
    qe_match_clear(&m);
    if (qe == nullptr) return SMPP_ESME_RINVMSGID;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::REPLACE_FOUND, "smpp_handle_replace", nameno(cc),
         qe_id_s(qe));
    int len = 0;
    const char *octets = smpp_op_message(op, &len);
    int status = SMPP_ESME_ROK;
    // A request without text keeps the old message and changes only the report setting.
    if (len > 0) {
        int oldlen = 0;
        const char *old = qe_option_get2(qe, QSP_KW_MESSAGE, &oldlen);
        // Copied with its length before the option is deleted, so the old text can be restored
        // even if it contains zero bytes.
        std::string kept(old != nullptr ? old : "", old != nullptr ? oldlen : 0);
        qe_option_delete(qe, QSP_KW_MESSAGE);
        status = smpp_set_message(ct, qe, octets, len, 0);
        // A refused text leaves the message as it was.
        if (status != SMPP_ESME_ROK && old != nullptr)
            qe_option_replace2(qe, QSP_KW_MESSAGE, kept.data(), static_cast<int>(kept.size()));
    }
    // Skipped after a refused text, so a failed replace leaves the report setting alone too.
    if (status == SMPP_ESME_ROK) dlr_modify_status(cc, qe, op->registered_delivery > 0 ? 1 : 0);
    // Back where it was found, also when the new text was refused.
    if (connector_addqe(target, qe) != 0 && status == SMPP_ESME_ROK) status = SMPP_ESME_RSYSERR;
    return status;
}

}  // extern "C"
