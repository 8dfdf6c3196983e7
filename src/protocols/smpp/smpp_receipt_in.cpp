// SMPP delivery receipts received: the receipt text and TLVs become a
// dlrinfo_t that the report matcher takes.
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "core/receipt/dlr.h"

namespace {

constexpr const char MSG_MESSAGE[] = "%s: %s receipt `%.*s'\n";
constexpr const char MSG_STATE[] = "%s: %s SMPP status %d => QSP status %d\n";
constexpr const char MSG_NETWORK_ERROR[] = "%s: %s got network error code %d\n";

const char *who(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}

void set(vbuf_t *vb, const smpp_rfield_t &f) {
    vb->len = 0;
    if (vb->ptr) vb->ptr[0] = '\0';
    if (f.len > 0) vbuf_append2(vb, f.ptr, f.len);
}

void copy_fields(const smpp_receipt_t &r, dlrinfo_t *info) {
    set(&info->keyword, r.keyword);
    set(&info->err, r.err);
    set(&info->infotext, r.infotext);
    set(&info->mcc, r.mcc);
    set(&info->mnc, r.mnc);
    set(&info->statustext, r.statustext);
    if (r.status) info->status = static_cast<qsp_status_t>(r.status);
    if (r.sdate) info->sdate = r.sdate;
    if (r.ddate) info->ddate = r.ddate;
}

// "unrecognized status `XYZ' in DLR on connector `A'[ for user `u']"
void unrecognized(connectorthread_t *ct, const dlrinfo_t *info) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "unrecognized status `");
    vbuf_appendbuf(&text, &info->statustext);
    vbuf_append(&text, "' in DLR on connector `");
    connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
    vbuf_append(&text, c && c->name ? c->name : "");
    vbuf_append(&text, "'");
    if (ct && vbuf_length(&ct->username) > 0) {
        vbuf_append(&text, " for user `");
        vbuf_appendbuf(&text, &ct->username);
        vbuf_append(&text, "'");
    }
    periodic_entry(ct ? ct->cc : nullptr, XLOG_DLR | XLOG_INFO, &text);
    vbuf_freeptr(&text);
}

}  // namespace

extern "C" {

int smpp_receipt_retry_status(connectorthread_t *ct) {
    connector_settings_ref cs(ct->cc != nullptr ? ct->cc->connector : nullptr);
    const bool incoming = cs && cs->type == CONNECTOR_TYPE_INCOMING;
    return incoming ? SMPP_ESME_RMSGQFUL : SMPP_ESME_RX_T_APPN;
}

int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info) {
    if (!info) return 0;
    smpp_receipt_t r;
    smpp_receipt_init(&r);
    r.status = info->status;
    const int ok = smpp_receipt_parse_normal(who(cc), info->mess, info->messlen, &r);
    // The fields are kept even when the stat is not understood: a
    // message_state TLV may still give the status.
    if (r.keyword.ptr || r.statustext.ptr) copy_fields(r, info);
    return ok;
}

int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info) {
    if (!info) return 0;
    smpp_receipt_t r;
    smpp_receipt_init(&r);
    r.status = info->status;
    if (!smpp_receipt_parse_fixed(who(cc), info->mess, info->messlen, &r)) return 0;
    copy_fields(r, info);
    return 1;
}

int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info) {
    if (smpp_handle_dlr_body_normal(cc, info)) return 1;
    return smpp_handle_dlr_body_comverse(cc, info);
}

int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                    smpp_answer_t *resp, connectorchild_t *partner) {
    if (!ct || !op) return 0;
    connectorchild_t *cc = ct->cc;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    int len = 0;
    info.mess = smpp_op_message(op, &len);
    info.messlen = len;
    xlog(XLOG_DLR | XLOG_DEBUG, MSG_MESSAGE, __func__, who(cc), len, info.mess ? info.mess : "");
    smpp_handle_dlr_body(cc, &info);
    if (op->message_state2 > 0) {
        const int status = smpp_statustoqsp(op->message_state2);
        xlog(XLOG_DEBUG, MSG_STATE, __func__, who(cc), op->message_state2, status);
        info.status = static_cast<qsp_status_t>(status);
    }
    if (info.status == 0) {
        unrecognized(ct, &info);
        dlrinfo_destroy(&info);
        return 0;
    }
    if (!(ct->connector_flags[1] & SMPP_F1_DLR_IGNORE_RECEIPTED_MESSAGE_ID) &&
        vbuf_length(&op->receipted_message_id) > 0) {
        info.keyword.len = 0;
        vbuf_appendbuf(&info.keyword, &op->receipted_message_id);
    }
    // The receipt comes from the recipient: its destination is the sender
    // of the reported message.
    const bool rev = (ct->connector_flags[0] & SMPP_F0_REVDLR_IN) != 0;
    const char *sender = vbuf_tostring(rev ? &op->sourceaddr : &op->destaddr);
    const char *recipient = vbuf_tostring(rev ? &op->destaddr : &op->sourceaddr);
    if (vbuf_length(&op->network_error_code) == 3) {
        const auto *n =
            reinterpret_cast<const unsigned char *>(vbuf_notnull(&op->network_error_code));
        info.network_error = n[1] * 256 + n[2];
        xlog(XLOG_DEBUG, MSG_NETWORK_ERROR, __func__, who(cc), info.network_error);
    }
    info.oh = &op->oh;
    vbuf_appendbuf(&info.service_type, &op->service_type);
    // Nothing in the matcher delays the answer to a receipt without a
    // partner; with one, the partner's answer comes through post_response.
    int delayed = 0;
    info.delayed = &delayed;
    // The answer may wait until the report message is stored; the records
    // it ends wait with it.
    info.hold_records = resp != nullptr && partner == nullptr;
    if (partner) {
        // The partner answers through the driver's delayed-answer callback.
        info.proxydata = smpp_pd_create(cc, header ? header->command_id : op->header.command_id,
                                        header ? header->trn : op->header.trn);
        info.post_response = smpp_post_response;
    }
    const int sent = dlr_extract_and_send(cc, sender, recipient, &info, nullptr);
    if (resp != nullptr) resp->dlr_pending = info.pending;
    info.pending = nullptr;
    const bool later = info.retry_later != 0 || info.not_stored != 0;
    dlrinfo_destroy(&info);
    // Too early to match (its message's answer is still to come), or its
    // report message could not be stored: a temporary error makes the peer
    // send it again, where an answer of 0 would lose it.
    if (later) return smpp_receipt_retry_status(ct);
    if (partner) {
        return sent ? 0 : 0x0C;
    }
    return 0;
}

}  // extern "C"
