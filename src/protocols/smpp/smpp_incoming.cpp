// SMPP incoming messages: a submit_sm, deliver_sm or data_sm that is no
// receipt becomes a queue entry carrying everything the PDU said.
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/queue/answerhold.h"
#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/route/intake.h"
#include "core/queue/mergein.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "policy/accesstype.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "store/localstores.h"

namespace {

constexpr const char MSG_ENTER[] = "%s: %s enter op 0x%02lx\n";
constexpr const char MSG_UDHLEN[] = "%s: %s udhlen=%d\n";
constexpr const char MSG_CDMA_UDHLEN[] = "%s: %s cdma udhlen=%d\n";
constexpr const char MSG_EMPTY_TO[] = "%s: %s rejecting empty message to %s on the way in\n";
constexpr const char MSG_EMPTY[] = "%s: %s rejecting empty message on the way in\n";
constexpr const char MSG_SCHEDULE[] = "%s: %s schedule_delivery_time=%s\n";

// The range is half-open: 0x1400 is the first key that set_custom_options copies and 0xFFFF the
// last.
constexpr int CUSTOM_KEY_MIN = 0x1400;
constexpr int CUSTOM_KEY_END = 0x10000;

// Gives an empty string rather than null when any link in the chain is missing, so the result can
// go straight to a %s in the log formats.
const char *who(connectorthread_t *ct) {
    return ct && ct->cc && ct->cc->nameno ? ct->cc->nameno : "";
}

// A missing thread reads as flag not set. The word index is used unchecked, so callers must pass
// one that exists in connector_flags.
bool flag(const connectorthread_t *ct, int word, int bit) {
    return ct && (ct->connector_flags[word] & bit) != 0;
}

connector_t *conn(connectorthread_t *ct) {
    return ct && ct->cc ? ct->cc->connector : nullptr;
}

// An empty field adds no option, so later readers see it as absent rather than as an empty value.
void add_vbuf(QE *qe, int key, const vbuf_t *vb) {
    if (vbuf_length(vb) > 0) qe_option_add2(qe, key, vbuf_notnull(vb), vbuf_length(vb));
}

// The entry's options from the PDU's fields (steps after the addresses).
void set_fields(connectorthread_t *ct, const smpp_op_t *op, QE *qe, bool *udhi) {
    connector_t *c = conn(ct);
    int len = 0;
    // A service type configured on the connector wins over the one in the PDU, which is used only
    // when the setting is absent.
    const char *st = connector_foption_get2(c, QSP_KW_SERVICETYPEIN, &len);
    if (st)
        qe_option_add2(qe, QSP_KW_SERVICETYPE, st, len);
    else
        add_vbuf(qe, QSP_KW_SERVICETYPE, &op->service_type);

    // Negative numbers mark fields the PDU did not carry. Tests with >= 0 therefore keep a real
    // zero, while those with > 0 below treat zero like absent.
    if (op->data_coding >= 0) qe_parsedcs(qe, op->data_coding);
    if (op->esm_class >= 0) {
        *udhi = (op->esm_class & 0x40) != 0;
        if (op->esm_class & 0x80) qe_option_addint(qe, QSP_KW_REPLYPATH, 1);
        // The low two bits are kept as the message mode, except on a deliver_sm or when they are
        // zero.
        const int mode = op->esm_class & 0x03;
        if (op->header.command_id != SMPP_DELIVER_SM && mode)
            qe_option_addint(qe, QSP_KW_MESSAGEMODE, mode);
    }
    add_vbuf(qe, QSP_KW_SOURCESUBADDRESS, &op->source_sub_address);
    if (op->sourceport >= 0) qe_option_addint(qe, QSP_KW_SOURCEPORT, op->sourceport);
    connector_setaddrton(c, qe, 1, 0, op->destaddrton);
    connector_setaddrnpi(c, qe, 1, 0, op->destaddrnpi);
    add_vbuf(qe, QSP_KW_DESTSUBADDRESS, &op->dest_sub_address);
    if (op->destport >= 0) qe_option_addint(qe, QSP_KW_DESTPORT, op->destport);
    // Every priority above zero becomes 1, so levels 1, 2 and 3 can't be told apart in the entry.
    if (op->priority_flag > 0) qe_option_addint(qe, QSP_KW_PRIORITY, 1);
    if (op->protocol_id > 0) qe_option_addint(qe, QSP_KW_PROTOCOLID, op->protocol_id);
    if (op->registered_delivery > 0) {
        // The low two bits pick a base value from the table and bit 0x10 adds 2. For example, 0x11
        // gives 1 + 2 = 3, 0x02 gives 8, and 0x10 alone gives 0 + 2 = 2.
        static const int low_bits[4] = {0, 1, 8, 16};
        int dlr = low_bits[op->registered_delivery & 0x03];
        if (op->registered_delivery & 0x10) dlr += 2;
        qe_option_addint(qe, QSP_KW_DLR, dlr);
    }
}

void set_times(connectorthread_t *ct, const smpp_op_t *op, QE *qe, connectorchild_t *partner) {
    // One clock reading serves both the schedule and the validity period, so the two are worked
    // out against the same instant.
    const time_t now = xgetsecs2(__func__);
    if (vbuf_length(&op->schedule_delivery_time) > 0) {
        const char *text = vbuf_tostring(&op->schedule_delivery_time);
        xlog(XLOG_DEBUG, MSG_SCHEDULE, __func__, who(ct), text);
        const int secs = smpp_parsevp(ct ? ct->cc : nullptr, text, now);
        // A result of zero or less sets no delivery time, and the message is handled as if no
        // schedule had been given.
        if (secs > 0) qe_option_addtime(qe, QSP_KW_DELTIME, now + secs);
    }
    // The qos_time_to_live value is the fallback. A validity_period of exactly 16 characters
    // replaces it, and one of any other length is ignored.
    int vp = op->qos_time_to_live;
    if (vbuf_length(&op->validity_period) == 16)
        vp = smpp_parsevp(ct ? ct->cc : nullptr, vbuf_tostring(&op->validity_period), now);
    // With a partner, a given period is stored just as it came. Otherwise connector_checkvp gets
    // it, including INT_MIN, which here means that no period was given.
    if (partner && vp != INT_MIN)
        qe_option_addint(qe, QSP_KW_VP, vp);
    else
        connector_checkvp(ct ? ct->cc : nullptr, qe, vp);
}

void set_optionals(connectorthread_t *ct, const smpp_op_t *op, QE *qe) {
    if (op->sar_total_segments >= 0)
        qe_option_addint(qe, QSP_KW_CONCATSMSMAX, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        qe_option_addint(qe, QSP_KW_CONCATSMSSEQ, op->sar_segment_seqnum);
    if (op->sar_msg_ref_num >= 0) qe_option_addint(qe, QSP_KW_CONCATSMSREF, op->sar_msg_ref_num);
    // The subunit is one higher than the message class: 1 becomes class 0 and 4 becomes class 3.
    // Zero carries no class and is skipped.
    if (op->dest_addr_subunit > 0) qe_option_addint(qe, QSP_KW_MSGCLASS, op->dest_addr_subunit - 1);
    // INT_MIN is the default for a missing TLV, so zero still counts as a real value and is
    // stored.
    const int ussd = qsp_oh_getint(&op->oh, SMPP_TLV_USSD_SERVICE_OP, INT_MIN);
    if (ussd != INT_MIN) qe_option_addint(qe, QSP_KW_SMPP_USSD_SERVICE_OP, ussd);
    add_vbuf(qe, QSP_KW_ITSSESSIONINFO, &op->its_session_info);
    // The first octet of billing_identification is its format, not the id.
    if (vbuf_length(&op->billing_id) > 1)
        qe_option_add2(qe, QSP_KW_BILLINGID, vbuf_notnull(&op->billing_id) + 1,
                       vbuf_length(&op->billing_id) - 1);
    (void)ct;
}

// Every TLV the driver does not name, 0x1400 and up, as SMPPOPTION
// "<tag in decimal>:<value in hex>".
void set_custom_options(const smpp_op_t *op, QE *qe) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (!o || qsp_option_isdeleted(o) || o->key < CUSTOM_KEY_MIN || o->key >= CUSTOM_KEY_END)
            continue;
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        vbuf_t text;
        char store[128];
        vbuf_initbuf(&text, store, sizeof store);
        char tag[16];
        // Tag 0x1400 with the octets 0A FF becomes "5120:0AFF". A TLV without a value leaves just
        // "5120:".
        snprintf(tag, sizeof tag, "%d:", o->key);
        vbuf_append(&text, tag);
        for (int k = 0; v && k < len; k++) {
            // The cast matters where char is signed: an octet of 0x80 or more would otherwise give
            // a negative index into digits.
            const auto b = static_cast<unsigned char>(v[k]);
            vbuf_appendbyte(&text, digits[b >> 4]);
            vbuf_appendbyte(&text, digits[b & 15]);
        }
        qe_option_add2(qe, QSP_KW_SMPPOPTION, vbuf_notnull(&text), vbuf_length(&text));
        vbuf_freeptr(&text);
    }
}

}  // namespace

extern "C" {

// Splits the octets into user data header and body and stores both in the entry. Returns 0, or a
// nonzero status that smpp_make_entry passes on after freeing the entry; nothing is freed here.
int smpp_set_message(connectorthread_t *ct, QE *qe, const char *octets, int length, int udhi) {
    if (!qe) return 0x08;
    if (!octets || length < 0) length = 0;
    int consumed = 0;
    bool found = false;
    // With the CDMA flag the udhi argument is ignored: a header is always tried, and finding none
    // is no error.
    if (flag(ct, 0, SMPP_F0_CDMA)) {
        qe_update_udh(qe, octets, &consumed, length, 1);
        xlog(XLOG_DEBUG, MSG_CDMA_UDHLEN, __func__, who(ct), consumed);
        found = consumed > 0;
    } else if (udhi) {
        qe_update_udh(qe, octets, &consumed, length, 0);
        xlog(XLOG_DEBUG, MSG_UDHLEN, __func__, who(ct), consumed);
        // Here the PDU announced a header, so it counts as found even if nothing was consumed, and
        // the check below then refuses the message.
        found = true;
    }
    if (found) {
        // Keeps the split within the payload: with length 10 and consumed 6, the body is the 4
        // octets from offset 6. A consumed count above length would make the body length negative.
        if (!qe->udh || consumed <= 0 || consumed > length) return 0xC0;
        qe_option_replace2(qe, QSP_KW_ORIGINAL_UDH, octets, consumed);
    } else {
        consumed = 0;
    }
    const int stored =
        connector_formatmessage_in(ct ? ct->cc : nullptr, qe, octets + consumed, length - consumed);
    // The body alone decides, so a message with a header but no stored text is also refused when
    // this flag is set.
    if (stored == 0 && flag(ct, 0, SMPP_F0_REJECT_EMPTY)) {
        const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
        if (dest)
            xlog(XLOG_INFO, MSG_EMPTY_TO, __func__, who(ct), dest);
        else
            xlog(XLOG_INFO, MSG_EMPTY, __func__, who(ct));
        return 0x01;
    }
    return 0;
}

// On success *out holds the new entry and the caller owns it. On any nonzero status *out stays
// null and there is nothing to free.
int smpp_make_entry(connectorthread_t *ct, smpp_op_t *op, connectorchild_t *partner, QE **out) {
    if (out) *out = nullptr;
    if (!ct || !op || !out) return 0x08;
    connectorchild_t *cc = ct->cc;
    xlog(XLOG_DEBUG, MSG_ENTER, __func__, who(ct),
         static_cast<unsigned long>(op->header.command_id));
    throttle_control_cc(cc);
    // Checked before the entry is created, so this return has nothing to release.
    if (connectors_totalqueuesizeexceeded(conn(ct), ct)) return 0x14;

    QE *qe = connector_createqe(cc);
    if (!qe) return 0x08;
    // Every failure after this point must return through refuse, or the entry leaks.
    auto refuse = [qe](int status) {
        qe_free(qe);
        return status;
    };
    const char *src = vbuf_length(&op->sourceaddr) > 0 ? vbuf_tostring(&op->sourceaddr) : nullptr;
    const char *dst = vbuf_length(&op->destaddr) > 0 ? vbuf_tostring(&op->destaddr) : nullptr;
    int forced = 0;
    const int arc = connector_setaddresses(cc, qe, src, dst, &forced);
    if (arc == 8) return refuse(0x0B);
    if (arc == 9) return refuse(0x0A);
    if (arc != 0) return refuse(0x08);
    // When connector_setaddresses reports a forced address, the PDU's source type and numbering
    // plan are not applied. Those of the destination are set in set_fields either way.
    if (!forced) {
        connector_setaddrton(conn(ct), qe, 0, 0, op->sourceaddrton);
        connector_setaddrnpi(conn(ct), qe, 0, 0, op->sourceaddrnpi);
    }
    bool udhi = false;
    set_fields(ct, op, qe, &udhi);
    set_times(ct, op, qe, partner);
    set_optionals(ct, op, qe);

    int len = 0;
    const char *octets = smpp_op_message(op, &len);
    // Must follow set_fields, which fills udhi from esm_class.
    const int mrc = smpp_set_message(ct, qe, octets, len, udhi);
    if (mrc != 0) return refuse(mrc);
    if (op->more_messages_to_send >= 0) qe_option_addint(qe, QSP_KW_MMS, op->more_messages_to_send);
    if (flag(ct, 1, SMPP_F1_ALLOW_CUSTOM_OPTIONS_IN)) set_custom_options(op, qe);

    // Runs last, so the plugin sees the entry with all its options and its text. A negative result
    // becomes 0x08, and a positive one is returned unchanged as the status.
    const int prc = connector_plugin(cc, 1, qe, nullptr);
    if (prc != 0) return refuse(prc < 0 ? 0x08 : prc);
    *out = qe;
    return 0;
}

int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, smpp_answer_t *resp,
                       connectorchild_t *partner) {
    // The admission of its check counts the message until it is queued.
    const intake_admission_scope admission;
    QE *qe = nullptr;
    const int status = smpp_make_entry(ct, op, partner, &qe);
    if (status != 0) return status;
    connectorchild_t *cc = ct->cc;
    connector_t *c = conn(ct);
    // The id is taken before the entry is handed on: from then on the queue
    // owns it and may already have sent and freed it.
    char idbuf[64] = "";
    if (partner != nullptr) {
        // Answered when the other side of the pairing answered it: the
        // entry carries the request's command, number and session. Parts
        // go through unmerged, each answered on its own.
        qe->proxydata = smpp_pd_create(cc, op->header.command_id, op->header.trn);
        qe->post_response = smpp_post_response;
    }
    // Only the intake of this very message may leave its save to the
    // reader's held answers, not one a merge of parts runs.
    answer_slot_t *slot = answer_slot_take();
    // A partner skips the merge altogether. A nonzero result from merge_in_add skips the handover
    // below, and the answer then carries whatever idbuf holds.
    if (partner != nullptr || merge_in_add(ct, qe, idbuf) == 0) {
        qeid_t id{};
        vbuf_t reason;
        vbuf_init0(&reason);
        // Enter and leave enclose just this one call; leave comes before any return, so the slot
        // is not still entered when a refusal goes back.
        answer_slot_enter(slot);
        const int received = connector_handle_received(cc, qe, &id, &reason);
        answer_slot_leave();
        const int rc = smpp_received_status(received);
        // Copied before the status is tested, so a refused message also carries the reason text in
        // its answer.
        if (resp && vbuf_length(&reason) > 0)
            smpp_op_setfield(&resp->op, &resp->op.additional_status_info_text,
                             vbuf_notnull(&reason), vbuf_length(&reason));
        vbuf_freeptr(&reason);
        // Nothing is freed on this path, since the entry has already been handed over.
        if (rc != 0) return rc;
        // The flag selects the numeric id in uppercase hex, so 255 is answered as "FF"; otherwise
        // the id's string form is used.
        if (connector_getflags(c, 0) & SMPP_F0_HEXID)
            snprintf(idbuf, sizeof idbuf, "%llX", static_cast<unsigned long long>(id.i));
        else
            snprintf(idbuf, sizeof idbuf, "%s", id.s);
    }
    if (resp) smpp_op_setfield_str(&resp->op, &resp->op.messageid, idbuf);
    return 0;
}

// Maps the result of connector_handle_received to the status for the answer. Any code not listed,
// including a newly added one, becomes 0x14.
int smpp_received_status(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case 11:
        case 20:
            return 0x45;
        case 19:
            return 0x62;
        default:
            return 0x14;
    }
}

}  // extern "C"
