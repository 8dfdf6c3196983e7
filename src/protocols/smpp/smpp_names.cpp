// smpp_names: command and field names and the PDU-log line (see smpp.h).
#include <cstdio>
#include <cstring>

#include "core/connector/connector.h"
#include "core/connector/pdulog.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "protocols/smpp/smpp.h"

namespace {

// Turns protocol numbers into names and a decoded PDU into the three texts of a log line. The
// names come from two constant tables by linear search. smpp_pdu_texts appends the command, the
// status with the sequence number, and the fields to buffers the caller owns, while field_int and
// field_str leave out what is not set. smpp_pdudump2 asks the connector first whether PDUs are
// logged, then formats once and gives the same texts to the file log, the database log or both.
struct opname_t {
    uint32_t id;
    const char *name;
};

// An answer carries the request's id with the top bit set, so DATA_SM 0x00000103 pairs with
// DATA_SM_RESP 0x80000103. OUTBIND and ALERT_NOTIFICATION have no answer in SMPP and so no second
// row. The order of the rows does not matter as long as the ids stay unique.
constexpr opname_t OPNAMES[] = {
    {0x00000001u, "BIND_RECEIVER"},
    {0x00000002u, "BIND_TRANSMITTER"},
    {0x00000003u, "QUERY_SM"},
    {0x00000004u, "SUBMIT_SM"},
    {0x00000005u, "DELIVER_SM"},
    {0x00000006u, "UNBIND"},
    {0x00000007u, "REPLACE_SM"},
    {0x00000008u, "CANCEL_SM"},
    {0x00000009u, "BIND_TRANSCEIVER"},
    {0x0000000Bu, "OUTBIND"},
    {0x00000015u, "ENQUIRE_LINK"},
    {0x00000021u, "SUBMIT_MULTI"},
    {0x00000102u, "ALERT_NOTIFICATION"},
    {0x00000103u, "DATA_SM"},
    {0x80000000u, "GENERIC_NACK"},
    {0x80000001u, "BIND_RECEIVER_RESP"},
    {0x80000002u, "BIND_TRANSMITTER_RESP"},
    {0x80000003u, "QUERY_SM_RESP"},
    {0x80000004u, "SUBMIT_SM_RESP"},
    {0x80000005u, "DELIVER_SM_RESP"},
    {0x80000006u, "UNBIND_RESP"},
    {0x80000007u, "REPLACE_SM_RESP"},
    {0x80000008u, "CANCEL_SM_RESP"},
    {0x80000009u, "BIND_TRANSCEIVER_RESP"},
    {0x80000015u, "ENQUIRE_LINK_RESP"},
    {0x80000021u, "SUBMIT_MULTI_RESP"},
    {0x80000103u, "DATA_SM_RESP"},
};

struct fieldname_t {
    int key;
    const char *name;
};

// Rows with a plain hexadecimal key use the TLV tag sent on the wire; body fields have no tag in
// SMPP and are numbered from SMPP_KEY_BODY. smpp_pdu_texts writes many of these names as literals,
// so a row renamed here needs the same change there, or one field appears under two names.
constexpr fieldname_t FIELDNAMES[] = {
    {0x0005, "DESTADDRSUBUNIT"},
    {0x0006, "DESTNETWORKTYPE"},
    {0x0007, "DESTBEARERTYPE"},
    {0x0008, "DESTTELEMATICSID"},
    {0x000D, "SOURCEADDRSUBUNIT"},
    {0x000E, "SOURCENETWORKTYPE"},
    {0x000F, "SOURCEBEARERTYPE"},
    {0x0010, "SOURCETELEMATICSID"},
    {0x0017, "QOSTIMETOLIVE"},
    {0x0019, "PAYLOADTYPE"},
    {0x001D, "ADDITIONALSTATUSINFOTEXT"},
    {0x001E, "RECEIPTEDMESSAGEID"},
    {0x0030, "MSMSGWAITFACILITIES"},
    {0x0201, "PRIVACYINDICATOR"},
    {0x0202, "SOURCESUBADDRESS"},
    {0x0203, "DESTSUBADDRESS"},
    {0x0204, "USERMESSAGEREFERENCE"},
    {0x0205, "USERRESPONSECODE"},
    {0x020A, "SOURCEPORT"},
    {0x020B, "DESTINATIONPORT"},
    {0x020C, "SARMSGREFNUM"},
    {0x020D, "LANGUAGEINDICATOR"},
    {0x020E, "SARTOTALSEGMENTS"},
    {0x020F, "SARSEGMENTSEQNUM"},
    {0x0210, "SCINTERFACEVERSION"},
    {0x0302, "CALLBACKNUMPRESIND"},
    {0x0303, "CALLBACKNUMATAG"},
    {0x0304, "NUMBEROFMESSAGES"},
    {0x0381, "CALLBACKNUM"},
    {0x0420, "DPFRESULT"},
    {0x0421, "SETDPF"},
    {0x0422, "MSAVAILABILITYSTATUS"},
    {0x0423, "NETWORKERRORCODE"},
    {0x0424, "MESSAGEPAYLOAD"},
    {0x0425, "DELIVERYFAILUREREASON"},
    {0x0426, "MOREMESSAGESTOSEND"},
    {0x0427, "MESSAGESTATE2"},
    {0x0501, "USSDSERVICEOP"},
    {0x060B, "BILLINGIDENTIFIER"},
    {0x1201, "DISPLAYTIME"},
    {0x1203, "SMSSIGNAL"},
    {0x1204, "MSVALIDITY"},
    {0x130C, "ALERTONMESSAGEDELIVERY"},
    {0x1380, "ITSREPLYTYPE"},
    {0x1383, "ITSSESSIONINFO"},
    {SMPP_KEY_BODY + 1, "SYSTEMID"},
    {SMPP_KEY_BODY + 2, "PASSWORD"},
    {SMPP_KEY_BODY + 3, "SYSTEMTYPE"},
    {SMPP_KEY_BODY + 4, "INTERFACEVERSION"},
    {SMPP_KEY_BODY + 5, "ADDRTON"},
    {SMPP_KEY_BODY + 6, "SOURCEADDRTON"},
    {SMPP_KEY_BODY + 7, "DESTADDRTON"},
    {SMPP_KEY_BODY + 8, "ESMEADDRTON"},
    {SMPP_KEY_BODY + 9, "ADDRNPI"},
    {SMPP_KEY_BODY + 10, "SOURCEADDRNPI"},
    {SMPP_KEY_BODY + 11, "DESTADDRNPI"},
    {SMPP_KEY_BODY + 12, "ESMEADDRNPI"},
    {SMPP_KEY_BODY + 13, "ADDRESSRANGE"},
    {SMPP_KEY_BODY + 14, "SOURCEADDR"},
    {SMPP_KEY_BODY + 15, "DESTADDR"},
    {SMPP_KEY_BODY + 32, "ESMEADDR"},
    {SMPP_KEY_BODY + 33, "SERVICETYPE"},
    {SMPP_KEY_BODY + 34, "ESMCLASS"},
    {SMPP_KEY_BODY + 35, "PROTOCOLID"},
    {SMPP_KEY_BODY + 36, "PRIORITYFLAG"},
    {SMPP_KEY_BODY + 37, "SCHEDULEDELIVERYTIME"},
    {SMPP_KEY_BODY + 38, "VALIDITYPERIOD"},
    {SMPP_KEY_BODY + 39, "REGISTEREDDELIVERY"},
    {SMPP_KEY_BODY + 40, "REPLACEIFPRESENT"},
    {SMPP_KEY_BODY + 41, "DATACODING"},
    {SMPP_KEY_BODY + 42, "SMDEFAULTMSGID"},
    {SMPP_KEY_BODY + 43, "SMLENGTH"},
    {SMPP_KEY_BODY + 44, "SHORTMESSAGE"},
    {SMPP_KEY_BODY + 45, "MESSAGEID"},
    {SMPP_KEY_BODY + 46, "NUMBEROFDESTS"},
    {SMPP_KEY_BODY + 47, "DESTFLAG"},
    {SMPP_KEY_BODY + 48, "NOUNSUCCESS"},
    {SMPP_KEY_BODY + 49, "DLNAME"},
    {SMPP_KEY_BODY + 50, "MESSAGESTATE"},
    {SMPP_KEY_BODY + 51, "FINALDATE"},
    {SMPP_KEY_BODY + 52, "ERRORCODE"},
    {SMPP_F_SOURCEADDR_READABLE, "SOURCEADDR_READABLE"},
};

// Scans smpp_binaryfields for the key; a string option listed there is logged in hexadecimal
// because its octets need not be printable.
bool is_binary(int key) {
    for (int i = 0; i < smpp_binaryfields_count; i++)
        if (smpp_binaryfields[i] == key) return true;
    return false;
}

// bound is the highest value that counts as not set, and the field is left out at or below it.
// With bound -1 a DATACODING of 0 is printed as " DATACODING:0"; with bound 0 a PRIORITYFLAG of 0
// is left out.
void field_int(vbuf_t *out, const char *name, int value, int bound) {
    if (value <= bound) return;
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    vbuf_appendint(out, value);
}

// An empty value writes nothing, not even its name, so absent and empty fields look alike in the
// log.
void field_str(vbuf_t *out, const char *name, const vbuf_t *v, bool hex) {
    if (vbuf_length(v) == 0) return;
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    if (hex)
        vbuf_appendhex2(out, vbuf_notnull(v), vbuf_length(v));
    else
        vbuf_append2(out, vbuf_notnull(v), vbuf_length(v));
}

}  // namespace

extern "C" {

// An id outside the table gives smpp_msg::UNKNOWN instead of null, so smpp_pdu_texts appends the
// result without a test.
const char *smpp_opname(uint32_t command_id) {
    for (const auto &o : OPNAMES)
        if (o.id == command_id) return o.name;
    return smpp_msg::UNKNOWN;
}

// Unlike smpp_opname this returns null for a key it does not know; smpp_pdu_texts relies on that
// to tell a named option from one it must print by number.
const char *smpp_fieldname(int key) {
    for (const auto &f : FIELDNAMES)
        if (f.key == key) return f.name;
    return nullptr;
}

// Appends without clearing, so the caller passes empty buffers. A null h leaves them untouched; a
// null op gives the header texts alone. A submit_sm with status 0 and sequence number 7 yields
// "0x00000004 (SUBMIT_SM)" and "status:0 trn:7". Numbers come before strings, whatever their order
// in the PDU.
void smpp_pdu_texts(const smpp_header_t *h, const smpp_op_t *op, int hide_message, vbuf_t *opbuf,
                    vbuf_t *statusbuf, vbuf_t *fieldbuf) {
    if (h == nullptr) return;
    char head[64];
    snprintf(head, sizeof head, "0x%08x (", h->command_id);
    vbuf_append(opbuf, head);
    vbuf_append(opbuf, smpp_opname(h->command_id));
    vbuf_appendbyte(opbuf, ')');
    vbuf_append(statusbuf, "status:");
    vbuf_appendint(statusbuf, h->command_status);
    vbuf_append(statusbuf, " trn:");
    vbuf_appendint(statusbuf, h->trn);
    vbuf_append(fieldbuf, "datalen:");
    vbuf_appendint(fieldbuf, h->datalen);
    if (op == nullptr) return;
    // The bounds differ by field: -1 where 0 is a value worth seeing, such as a TON or a port, and
    // 0 where 0 would only lengthen the line.
    field_int(fieldbuf, "ADDRTON", op->addr_ton, -1);
    field_int(fieldbuf, "ADDRNPI", op->addr_npi, -1);
    field_int(fieldbuf, "DATACODING", op->data_coding, -1);
    field_int(fieldbuf, "DESTADDRNPI", op->destaddrnpi, -1);
    field_int(fieldbuf, "DESTADDRSUBUNIT", op->dest_addr_subunit, 0);
    field_int(fieldbuf, "DESTADDRTON", op->destaddrton, -1);
    field_int(fieldbuf, "DESTINATIONPORT", op->destport, -1);
    field_int(fieldbuf, "ESMCLASS", op->esm_class, -1);
    field_int(fieldbuf, "INTERFACEVERSION", op->interface_version, -1);
    field_int(fieldbuf, "MESSAGESTATE", op->message_state, 0);
    field_int(fieldbuf, "MESSAGESTATE2", op->message_state2, 0);
    field_int(fieldbuf, "MOREMESSAGESTOSEND", op->more_messages_to_send, 0);
    field_int(fieldbuf, "PRIORITYFLAG", op->priority_flag, 0);
    field_int(fieldbuf, "PROTOCOLID", op->protocol_id, 0);
    // With INT_MIN as the bound, even a negative time is printed.
    field_int(fieldbuf, "QOSTIMETOLIVE", op->qos_time_to_live, INT_MIN);
    field_int(fieldbuf, "REGISTEREDDELIVERY", op->registered_delivery, -1);
    field_int(fieldbuf, "REPLACEIFPRESENT", op->replace_if_present, 0);
    field_int(fieldbuf, "SARMSGREFNUM", op->sar_msg_ref_num, -1);
    field_int(fieldbuf, "SARSEGMENTSEQNUM", op->sar_segment_seqnum, -1);
    field_int(fieldbuf, "SARTOTALSEGMENTS", op->sar_total_segments, -1);
    field_int(fieldbuf, "SCINTERFACEVERSION", op->sc_interface_version, 0);
    field_int(fieldbuf, "SMDEFAULTMSGID", op->sm_default_msg_id, 0);
    field_int(fieldbuf, "SOURCEADDRNPI", op->sourceaddrnpi, -1);
    field_int(fieldbuf, "SOURCEADDRTON", op->sourceaddrton, -1);
    field_int(fieldbuf, "SOURCEPORT", op->sourceport, -1);
    field_int(fieldbuf, "USERMESSAGEREFERENCE", op->user_message_reference, -1);
    field_str(fieldbuf, "ADDITIONALSTATUSINFOTEXT", &op->additional_status_info_text, true);
    field_str(fieldbuf, "BILLINGIDENTIFIER", &op->billing_id, true);
    field_str(fieldbuf, "DESTADDR", &op->destaddr, false);
    field_str(fieldbuf, "DESTSUBADDRESS", &op->dest_sub_address, true);
    field_str(fieldbuf, "ITSSESSIONINFO", &op->its_session_info, true);
    field_str(fieldbuf, "MESSAGEID", &op->messageid, false);
    field_str(fieldbuf, "NETWORKERRORCODE", &op->network_error_code, true);
    // A password never reaches a log line or table, whatever its value.
    if (vbuf_length(&op->password) > 0) {
        vbuf_append(fieldbuf, " PASSWORD:");
        vbuf_append(fieldbuf, smpp_msg::MASK);
    }
    field_str(fieldbuf, "RECEIPTEDMESSAGEID", &op->receipted_message_id, false);
    field_str(fieldbuf, "SCHEDULEDELIVERYTIME", &op->schedule_delivery_time, false);
    field_str(fieldbuf, "SERVICETYPE", &op->service_type, false);
    field_str(fieldbuf, "SOURCESUBADDRESS", &op->source_sub_address, true);
    field_str(fieldbuf, "SOURCEADDR", &op->sourceaddr, false);
    field_str(fieldbuf, "SOURCEADDR_READABLE", &op->sourceaddr_readable, false);
    field_str(fieldbuf, "SYSTEMID", &op->system_id, false);
    field_str(fieldbuf, "SYSTEMTYPE", &op->system_type, false);
    field_str(fieldbuf, "VALIDITYPERIOD", &op->validity_period, false);
    // Deleted options stay in the list with a mark, so the loop has to skip them itself.
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (o == nullptr || qsp_option_isdeleted(o)) continue;
        const char *name = smpp_fieldname(o->key);
        vbuf_appendbyte(fieldbuf, ' ');
        if (name != nullptr) {
            vbuf_append(fieldbuf, name);
        } else {
            // An unknown key is written in decimal after a question mark, so tag 0x1400 shows as "
            // ?5120:" followed by its value in hexadecimal.
            vbuf_appendbyte(fieldbuf, '?');
            vbuf_appendint(fieldbuf, o->key);
        }
        vbuf_appendbyte(fieldbuf, ':');
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        // Hexadecimal is used for an unknown key, since nothing tells what its octets are, and for
        // a known string option listed as binary. Other options go out as the text qsp_option_get2
        // gives.
        if (name == nullptr || (o->valuetype == QSP_TYPE_STRING && is_binary(o->key)))
            vbuf_appendhex2(fieldbuf, v, len);
        else
            vbuf_append2(fieldbuf, v, len);
    }
    // The message octets come last. A caller that sets hide_message leaves both fields out, while
    // the datalen written above still appears.
    if (hide_message == 0) {
        field_str(fieldbuf, "MESSAGEPAYLOAD", &op->message_payload, true);
        field_str(fieldbuf, "SHORTMESSAGE", &op->shortmessage, true);
    }
}

// Bit 0 of qepdu_flags leaves the message fields out; the other bits are not looked at here.
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *h, const smpp_op_t *op, int incoming,
                   int qepdu_flags) {
    if (cc == nullptr || h == nullptr || cc->connector == nullptr) return;
    // Asked before any formatting, so a connector with PDU logging off costs no more than this
    // call.
    int mask = connector_logpdu(cc);
    if (mask == 0) return;
    char s1[128], s2[64], s3[1024];
    vbuf_t opbuf, statusbuf, fieldbuf;
    vbuf_initbuf(&opbuf, s1, sizeof s1);
    vbuf_initbuf(&statusbuf, s2, sizeof s2);
    vbuf_initbuf(&fieldbuf, s3, sizeof s3);
    smpp_pdu_texts(h, op, qepdu_flags & 1, &opbuf, &statusbuf, &fieldbuf);
    connector_t *c = cc->connector;
    // The bits are tested one by one because both logs may be on. The database call takes the
    // sequence number and status as numbers instead of the status text.
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 smpp_msg::PDU_LINE, cc->nameno != nullptr ? cc->nameno : "",
                 incoming ? smpp_msg::READ : smpp_msg::WRITE, vbuf_tostring(&opbuf),
                 vbuf_tostring(&statusbuf), vbuf_tostring(&fieldbuf));
    if ((mask & CONNECTOR_LOGPDU_DB) != 0)
        connector_logpdu_db(cc, incoming, h->trn, h->command_status, &opbuf, &fieldbuf);
    vbuf_freeptr(&opbuf);
    vbuf_freeptr(&statusbuf);
    vbuf_freeptr(&fieldbuf);
}

// Passes 0 for the flags, so the message octets are written; call smpp_pdudump2 with bit 0 set to
// keep them out.
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *h, const smpp_op_t *op, int incoming) {
    smpp_pdudump2(cc, h, op, incoming, 0);
}

}  // extern "C"
