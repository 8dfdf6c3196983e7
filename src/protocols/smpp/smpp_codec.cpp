// smpp_codec: the PDU record, framing, the body decode tables, TLVs and the
// encoders (see smpp.h).
#include <cstring>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/connector/connlog.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/procutil.h"
#include "protocols/smpp/smpp.h"

namespace {

// Converts SMPP PDUs between wire octets and smpp_op_t records. On the way in, smpp_read_operation
// reads the header, reads the body into op->data, and smpp_decode_body picks a layout table by
// command id, which decode_layout walks row by row to fill record fields or the option list,
// followed by TLVs where allowed. On the way out, smpp_op_encode rebuilds op->data from the fields
// and then appends header and body to the output. Both directions share op->data, so encoding
// discards the body that was read. A record must pass through smpp_op_init or smpp_op_create
// before use.
constexpr int LOGC = XLOG_CONNECTOR;

// Internal value types of the layouts beyond the two of the record type:
// the short_message counted by the sm_length read just before it, and
// fields read only to be skipped.
constexpr int VT_CSTRING = 1;
// One unsigned octet, stored through set_int as 0 to 255.
constexpr int VT_OCTET = 2;
constexpr int VT_SHORTMESSAGE = 3;
constexpr int VT_SKIP_CSTRING = 4;
constexpr int VT_SKIP_OCTET = 5;

// Ends a layout: the last row has key -1 and carries one of these two in its valuetype. The value
// 1 also means VT_CSTRING, which does no harm because decode_layout stops on the key before it
// looks at the type.
constexpr int END_TLV = 1;
constexpr int END_NO_TLV = 0;

using P = smpp_parse_param_t;

// Row order is wire order, here and in the tables below, and has to match the encoder of the same
// PDU. The address range has no slot in str_slot, so a decoded one lands in the option list and
// not in op->address_range.
constexpr P BIND_LAYOUT[] = {
    {SMPP_F_SYSTEMID, VT_CSTRING},     {SMPP_F_PASSWORD, VT_CSTRING},
    {SMPP_F_SYSTEMTYPE, VT_CSTRING},   {SMPP_F_INTERFACEVERSION, VT_OCTET},
    {SMPP_F_ADDRTON, VT_OCTET},        {SMPP_F_ADDRNPI, VT_OCTET},
    {SMPP_F_ADDRESSRANGE, VT_CSTRING}, {-1, END_NO_TLV},
};
// The TLV part matters here because the peer may announce its own version in sc_interface_version.
constexpr P BIND_RESP_LAYOUT[] = {{SMPP_F_SYSTEMID, VT_CSTRING}, {-1, END_TLV}};
constexpr P QUERY_LAYOUT[] = {
    {SMPP_F_MESSAGEID, VT_CSTRING},
    {SMPP_F_SOURCEADDRTON, VT_OCTET},
    {SMPP_F_SOURCEADDRNPI, VT_OCTET},
    {SMPP_F_SOURCEADDR, VT_CSTRING},
    {-1, END_NO_TLV},
};
// Neither the final date nor the error code has a slot, so set_str and set_int keep both as
// options under their field keys.
constexpr P QUERY_RESP_LAYOUT[] = {
    {SMPP_F_MESSAGEID, VT_CSTRING},
    {SMPP_F_FINALDATE, VT_CSTRING},
    {SMPP_F_MESSAGESTATE, VT_OCTET},
    {SMPP_F_ERRORCODE, VT_OCTET},
    {-1, END_NO_TLV},
};
// SMPP_F_SMLENGTH has to stay directly in front of SMPP_F_SHORTMESSAGE: the text row takes its
// octet count from op->sm_length, which the length row has just stored.
constexpr P SUBMIT_LAYOUT[] = {
    {SMPP_F_SERVICETYPE, VT_CSTRING},
    {SMPP_F_SOURCEADDRTON, VT_OCTET},
    {SMPP_F_SOURCEADDRNPI, VT_OCTET},
    {SMPP_F_SOURCEADDR, VT_CSTRING},
    {SMPP_F_DESTADDRTON, VT_OCTET},
    {SMPP_F_DESTADDRNPI, VT_OCTET},
    {SMPP_F_DESTADDR, VT_CSTRING},
    {SMPP_F_ESMCLASS, VT_OCTET},
    {SMPP_F_PROTOCOLID, VT_OCTET},
    {SMPP_F_PRIORITYFLAG, VT_OCTET},
    {SMPP_F_SCHEDULEDELIVERYTIME, VT_CSTRING},
    {SMPP_F_VALIDITYPERIOD, VT_CSTRING},
    {SMPP_F_REGISTEREDDELIVERY, VT_OCTET},
    {SMPP_F_REPLACEIFPRESENT, VT_OCTET},
    {SMPP_F_DATACODING, VT_OCTET},
    {SMPP_F_SMDEFAULTMSGID, VT_OCTET},
    {SMPP_F_SMLENGTH, VT_OCTET},
    {SMPP_F_SHORTMESSAGE, VT_SHORTMESSAGE},
    {-1, END_TLV},
};
// A deliver_sm's times and default message id are read and discarded.
constexpr P DELIVER_LAYOUT[] = {
    {SMPP_F_SERVICETYPE, VT_CSTRING},
    {SMPP_F_SOURCEADDRTON, VT_OCTET},
    {SMPP_F_SOURCEADDRNPI, VT_OCTET},
    {SMPP_F_SOURCEADDR, VT_CSTRING},
    {SMPP_F_DESTADDRTON, VT_OCTET},
    {SMPP_F_DESTADDRNPI, VT_OCTET},
    {SMPP_F_DESTADDR, VT_CSTRING},
    {SMPP_F_ESMCLASS, VT_OCTET},
    {SMPP_F_PROTOCOLID, VT_OCTET},
    {SMPP_F_PRIORITYFLAG, VT_OCTET},
    {SMPP_F_SCHEDULEDELIVERYTIME, VT_SKIP_CSTRING},
    {SMPP_F_VALIDITYPERIOD, VT_SKIP_CSTRING},
    {SMPP_F_REGISTEREDDELIVERY, VT_OCTET},
    {SMPP_F_REPLACEIFPRESENT, VT_OCTET},
    {SMPP_F_DATACODING, VT_OCTET},
    {SMPP_F_SMDEFAULTMSGID, VT_SKIP_OCTET},
    {SMPP_F_SMLENGTH, VT_OCTET},
    {SMPP_F_SHORTMESSAGE, VT_SHORTMESSAGE},
    {-1, END_TLV},
};
// The length and text rows work as in SUBMIT_LAYOUT, but nothing after the text is read, so extra
// octets in the body are ignored.
constexpr P REPLACE_LAYOUT[] = {
    {SMPP_F_MESSAGEID, VT_CSTRING},
    {SMPP_F_SOURCEADDRTON, VT_OCTET},
    {SMPP_F_SOURCEADDRNPI, VT_OCTET},
    {SMPP_F_SOURCEADDR, VT_CSTRING},
    {SMPP_F_SCHEDULEDELIVERYTIME, VT_CSTRING},
    {SMPP_F_VALIDITYPERIOD, VT_CSTRING},
    {SMPP_F_REGISTEREDDELIVERY, VT_OCTET},
    {SMPP_F_SMDEFAULTMSGID, VT_OCTET},
    {SMPP_F_SMLENGTH, VT_OCTET},
    {SMPP_F_SHORTMESSAGE, VT_SHORTMESSAGE},
    {-1, END_NO_TLV},
};
constexpr P CANCEL_LAYOUT[] = {
    {SMPP_F_SERVICETYPE, VT_CSTRING},
    {SMPP_F_MESSAGEID, VT_CSTRING},
    {SMPP_F_SOURCEADDRTON, VT_OCTET},
    {SMPP_F_SOURCEADDRNPI, VT_OCTET},
    {SMPP_F_SOURCEADDR, VT_CSTRING},
    {SMPP_F_DESTADDRTON, VT_OCTET},
    {SMPP_F_DESTADDRNPI, VT_OCTET},
    {SMPP_F_DESTADDR, VT_CSTRING},
    {-1, END_NO_TLV},
};
// There is no length or text row: a data_sm carries its text in the message_payload TLV, so this
// layout depends on END_TLV to deliver any message at all.
constexpr P DATA_LAYOUT[] = {
    {SMPP_F_SERVICETYPE, VT_CSTRING},
    {SMPP_F_SOURCEADDRTON, VT_OCTET},
    {SMPP_F_SOURCEADDRNPI, VT_OCTET},
    {SMPP_F_SOURCEADDR, VT_CSTRING},
    {SMPP_F_DESTADDRTON, VT_OCTET},
    {SMPP_F_DESTADDRNPI, VT_OCTET},
    {SMPP_F_DESTADDR, VT_CSTRING},
    {SMPP_F_ESMCLASS, VT_OCTET},
    {SMPP_F_REGISTEREDDELIVERY, VT_OCTET},
    {SMPP_F_DATACODING, VT_OCTET},
    {-1, END_TLV},
};
// Shared by the deliver and data responses. The submit response is decoded with a table of its own
// in smpp_decode_body, because that one may also come without a body.
constexpr P MESSAGEID_TLV_LAYOUT[] = {{SMPP_F_MESSAGEID, VT_CSTRING}, {-1, END_TLV}};

// A null result means there is no body to decode, and smpp_decode_body treats it as success. A new
// PDU type therefore stays silently undecoded until it gets a case here.
const P *layout_for(uint32_t command_id) {
    switch (command_id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            return BIND_LAYOUT;
        case SMPP_RESP | SMPP_BIND_RECEIVER:
        case SMPP_RESP | SMPP_BIND_TRANSMITTER:
        case SMPP_RESP | SMPP_BIND_TRANSCEIVER:
            return BIND_RESP_LAYOUT;
        case SMPP_QUERY_SM:
            return QUERY_LAYOUT;
        case SMPP_RESP | SMPP_QUERY_SM:
            return QUERY_RESP_LAYOUT;
        case SMPP_SUBMIT_SM:
            return SUBMIT_LAYOUT;
        case SMPP_DELIVER_SM:
            return DELIVER_LAYOUT;
        case SMPP_REPLACE_SM:
            return REPLACE_LAYOUT;
        case SMPP_CANCEL_SM:
            return CANCEL_LAYOUT;
        case SMPP_DATA_SM:
            return DATA_LAYOUT;
        case SMPP_RESP | SMPP_DELIVER_SM:
        case SMPP_RESP | SMPP_DATA_SM:
            return MESSAGEID_TLV_LAYOUT;
        default:
            return nullptr;
    }
}

// --- slots ---------------------------------------------------------------------

int32_t *int_slot(smpp_op_t *op, int key) {
    // Null tells set_int to keep the value in the option list instead. A new VT_OCTET field needs
    // a case here if it is to reach a member of the record.
    switch (key) {
        case SMPP_F_INTERFACEVERSION:
            return &op->interface_version;
        case SMPP_F_ADDRTON:
            return &op->addr_ton;
        case SMPP_F_ADDRNPI:
            return &op->addr_npi;
        case SMPP_F_SOURCEADDRTON:
            return &op->sourceaddrton;
        case SMPP_F_SOURCEADDRNPI:
            return &op->sourceaddrnpi;
        case SMPP_F_DESTADDRTON:
            return &op->destaddrton;
        case SMPP_F_DESTADDRNPI:
            return &op->destaddrnpi;
        case SMPP_F_ESMCLASS:
            return &op->esm_class;
        case SMPP_F_PROTOCOLID:
            return &op->protocol_id;
        case SMPP_F_PRIORITYFLAG:
            return &op->priority_flag;
        case SMPP_F_REGISTEREDDELIVERY:
            return &op->registered_delivery;
        case SMPP_F_REPLACEIFPRESENT:
            return &op->replace_if_present;
        case SMPP_F_DATACODING:
            return &op->data_coding;
        case SMPP_F_SMDEFAULTMSGID:
            return &op->sm_default_msg_id;
        case SMPP_F_SMLENGTH:
            return &op->sm_length;
        case SMPP_F_MESSAGESTATE:
            return &op->message_state;
        default:
            return nullptr;
    }
}

// Counterpart of int_slot for strings. The pointer leads into op itself, so smpp_op_setfield can
// write through it.
vbuf_t *str_slot(smpp_op_t *op, int key) {
    switch (key) {
        case SMPP_F_SYSTEMID:
            return &op->system_id;
        case SMPP_F_PASSWORD:
            return &op->password;
        case SMPP_F_SYSTEMTYPE:
            return &op->system_type;
        case SMPP_F_SOURCEADDR:
            return &op->sourceaddr;
        case SMPP_F_DESTADDR:
            return &op->destaddr;
        case SMPP_F_SERVICETYPE:
            return &op->service_type;
        case SMPP_F_SCHEDULEDELIVERYTIME:
            return &op->schedule_delivery_time;
        case SMPP_F_VALIDITYPERIOD:
            return &op->validity_period;
        case SMPP_F_MESSAGEID:
            return &op->messageid;
        case SMPP_F_SHORTMESSAGE:
            return &op->shortmessage;
        default:
            return nullptr;
    }
}

// No decoded value is lost for want of a member: a key without a slot becomes an integer option
// under the same key.
void set_int(smpp_op_t *op, int key, int value) {
    int32_t *slot = int_slot(op, key);
    if (slot != nullptr)
        *slot = value;
    else
        qsp_oh_add_lazy(&op->oh, qsp_option_create_int(key, value));
}

// The bytes usually point into op->data, so they go through smpp_op_setfield with an explicit
// length; they need not be NUL-terminated at that length.
void set_str(smpp_op_t *op, int key, const char *bytes, int len) {
    vbuf_t *slot = str_slot(op, key);
    if (slot != nullptr)
        smpp_op_setfield(op, slot, bytes, len);
    else
        qsp_oh_add_lazy(&op->oh, qsp_option_create_string(key, bytes, len));
}

// --- reading body fields ---------------------------------------------------------

struct reader_t {
    // Cursor over the body: p is the next unread octet and left the number of octets from p to the
    // end. Each step has to move both by the same amount, since the bounds checks look at left
    // alone.
    const unsigned char *p;
    int left;
};

// A C-octet string: its NUL must lie within the remaining octets.
bool read_cstring(reader_t &r, const char **s, int *len) {
    // The search is limited to the unread part, so an unterminated string fails here instead of
    // running past the body. With nothing left, no NUL is found and the read fails too.
    const void *nul = memchr(r.p, 0, static_cast<size_t>(r.left));
    if (nul == nullptr) return false;
    *s = reinterpret_cast<const char *>(r.p);
    *len = static_cast<int>(static_cast<const unsigned char *>(nul) - r.p);
    // The extra one steps over the NUL, which len leaves out: for the octets 'a' 'b' 'c' 0 the
    // length is 3 and the cursor moves by 4.
    r.p += *len + 1;
    r.left -= *len + 1;
    return true;
}

// On failure neither v nor the cursor changes.
bool read_octet(reader_t &r, int *v) {
    if (r.left < 1) return false;
    *v = r.p[0];
    r.p++;
    r.left--;
    return true;
}

// Reads n octets, most significant first, for n up to 4; the caller has checked that they exist.
// The octets 01 02 give 1 * 256 + 2 = 258. A four-octet value from 0x80000000 upwards comes back
// negative, which smpp_parse_header undoes by casting to unsigned.
int be(const unsigned char *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return static_cast<int>(v);
}

// Size of a TLV's integer value, 0 for raw values, -1 for tags kept as a
// string option.
int tlv_int_size(int tag) {
    // The result steers read_tlvs: a positive size leads to store_int_tlv, 0 to raw_tlv_slot and
    // -1 to a string option. A tag listed with 0 must also have a case in raw_tlv_slot, or a null
    // field would be passed on to smpp_op_setfield.
    switch (tag) {
        case SMPP_TLV_DEST_ADDR_SUBUNIT:
        case SMPP_TLV_PAYLOAD_TYPE:
        case SMPP_TLV_PRIVACY_INDICATOR:
        case SMPP_TLV_USER_RESPONSE_CODE:
        case SMPP_TLV_LANGUAGE_INDICATOR:
        case SMPP_TLV_SAR_TOTAL_SEGMENTS:
        case SMPP_TLV_SAR_SEGMENT_SEQNUM:
        case SMPP_TLV_SC_INTERFACE_VERSION:
        case SMPP_TLV_SET_DPF:
        case SMPP_TLV_MORE_MESSAGES_TO_SEND:
        case SMPP_TLV_MESSAGE_STATE:
        case SMPP_TLV_USSD_SERVICE_OP:
            return 1;
        case SMPP_TLV_USER_MESSAGE_REFERENCE:
        case SMPP_TLV_SOURCE_PORT:
        case SMPP_TLV_DESTINATION_PORT:
        case SMPP_TLV_SAR_MSG_REF_NUM:
            return 2;
        case SMPP_TLV_QOS_TIME_TO_LIVE:
            return 4;
        case SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT:
        case SMPP_TLV_RECEIPTED_MESSAGE_ID:
        case SMPP_TLV_SOURCE_SUBADDRESS:
        case SMPP_TLV_DEST_SUBADDRESS:
        case SMPP_TLV_NETWORK_ERROR_CODE:
        case SMPP_TLV_MESSAGE_PAYLOAD:
        case SMPP_TLV_BILLING_IDENTIFICATION:
        case SMPP_TLV_ITS_SESSION_INFO:
            return 0;
        default:
            return -1;
    }
}

// Called with tags for which tlv_int_size gave a positive size. A tag without a case of its own is
// kept as an integer option and not dropped.
void store_int_tlv(smpp_op_t *op, int tag, int v) {
    switch (tag) {
        case SMPP_TLV_DEST_ADDR_SUBUNIT:
            op->dest_addr_subunit = v;
            break;
        case SMPP_TLV_SAR_TOTAL_SEGMENTS:
            op->sar_total_segments = v;
            break;
        case SMPP_TLV_SAR_SEGMENT_SEQNUM:
            op->sar_segment_seqnum = v;
            break;
        case SMPP_TLV_SC_INTERFACE_VERSION:
            op->sc_interface_version = v;
            break;
        case SMPP_TLV_MORE_MESSAGES_TO_SEND:
            op->more_messages_to_send = v;
            break;
        case SMPP_TLV_MESSAGE_STATE:
            // Kept apart from message_state, which holds the mandatory octet of a query response,
            // so that the TLV does not overwrite it.
            op->message_state2 = v;
            break;
        case SMPP_TLV_USER_MESSAGE_REFERENCE:
            op->user_message_reference = v;
            break;
        case SMPP_TLV_SOURCE_PORT:
            op->sourceport = v;
            break;
        case SMPP_TLV_DESTINATION_PORT:
            op->destport = v;
            break;
        case SMPP_TLV_SAR_MSG_REF_NUM:
            op->sar_msg_ref_num = v;
            break;
        case SMPP_TLV_QOS_TIME_TO_LIVE:
            op->qos_time_to_live = v;
            break;
        default:  // payload type, privacy, response code, language, set_dpf, ussd
            qsp_oh_add_lazy(&op->oh, qsp_option_create_int(tag, v));
            break;
    }
}

// Null is returned only for tags that tlv_int_size does not report as raw, so read_tlvs can use
// the result unchecked.
vbuf_t *raw_tlv_slot(smpp_op_t *op, int tag) {
    switch (tag) {
        case SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT:
            return &op->additional_status_info_text;
        case SMPP_TLV_RECEIPTED_MESSAGE_ID:
            return &op->receipted_message_id;
        case SMPP_TLV_SOURCE_SUBADDRESS:
            return &op->source_sub_address;
        case SMPP_TLV_DEST_SUBADDRESS:
            return &op->dest_sub_address;
        case SMPP_TLV_NETWORK_ERROR_CODE:
            return &op->network_error_code;
        case SMPP_TLV_MESSAGE_PAYLOAD:
            return &op->message_payload;
        case SMPP_TLV_BILLING_IDENTIFICATION:
            return &op->billing_id;
        case SMPP_TLV_ITS_SESSION_INFO:
            return &op->its_session_info;
        default:
            return nullptr;
    }
}

// TLVs until fewer than 4 octets remain. A TLV that runs past the body, or
// an integer TLV too short for its size, ends the TLV part; what was read
// stands.
void read_tlvs(smpp_op_t *op, reader_t &r) {
    // Four octets are the tag and length together; one to three leftover octets cannot start a TLV
    // and are ignored.
    while (r.left >= 4) {
        int tag = be(r.p, 2);
        int len = be(r.p + 2, 2);
        // The 4 is taken from left, which is at least 4 here, so the difference cannot be
        // negative. With 7 octets left, a length of 3 still fits and a length of 4 ends the loop.
        if (len > r.left - 4) return;
        const unsigned char *v = r.p + 4;
        int size = tlv_int_size(tag);
        if (size > 0) {
            // Only a value that is too short is refused. A longer one is read from its first size
            // octets, and the step at the end of the loop still skips its full length, so the next
            // tag is found in the right place.
            if (len < size) return;
            store_int_tlv(op, tag, be(v, size));
        } else if (size == 0) {
            // A zero-length value reaches this call as well; a tag that occurs twice sets the same
            // field twice, so the later value stands.
            smpp_op_setfield(op, raw_tlv_slot(op, tag), v, len);
        } else {
            qsp_oh_add_lazy(&op->oh, qsp_option_create_string(tag, v, len));
        }
        // Advances by the length sent, not by the size used, which keeps the cursor on TLV
        // boundaries.
        r.p += 4 + len;
        r.left -= 4 + len;
    }
}

// Needs room for one octet behind len, because the terminator is written even when nothing was
// cut. The octets 'a' 'b' 0 0 end with len 2. A null pointer has nothing to terminate and is left
// alone.
void cut_trailing_nuls(vbuf_t *vb) {
    while (vb->len > 0 && vb->ptr[vb->len - 1] == '\0') vb->len--;
    if (vb->ptr != nullptr) vb->ptr[vb->len] = '\0';
}

// Returns 0, or -1 as soon as a row does not fit the remaining octets; fields set by earlier rows
// keep their values then. The cursor points straight into op->data, so that buffer must not change
// during the walk.
int decode_layout(smpp_op_t *op, const P *layout, int interfaceversion) {
    reader_t r{reinterpret_cast<const unsigned char *>(vbuf_notnull(&op->data)),
               vbuf_length(&op->data)};
    const P *row = layout;
    for (; row->key != -1; row++) {
        const char *s = nullptr;
        int len = 0, v = 0;
        switch (row->valuetype) {
            case VT_CSTRING:
                if (!read_cstring(r, &s, &len)) return -1;
                // An empty string leaves the field as it was, so a record reused without clearing
                // still shows the value of the PDU before.
                if (len > 0) set_str(op, row->key, s, len);
                break;
            case VT_SKIP_CSTRING:
                // The field is not stored, but it still has to be read, or every later row would
                // start at the wrong octet.
                if (!read_cstring(r, &s, &len)) return -1;
                break;
            case VT_OCTET:
                if (!read_octet(r, &v)) return -1;
                set_int(op, row->key, v);
                break;
            case VT_SKIP_OCTET:
                if (!read_octet(r, &v)) return -1;
                break;
            case VT_SHORTMESSAGE: {
                // The length row has normally stored 0 to 255 by now. A negative value, the
                // default for an absent length, counts as no text.
                int n = op->sm_length < 0 ? 0 : op->sm_length;
                // A length that promises more than the body holds fails the whole PDU. With
                // sm_length 20 and 12 octets left, nothing of the text is stored.
                if (n > r.left) return -1;
                // The text is copied by count and not up to a NUL, since binary content may
                // contain zero octets.
                if (n > 0) smpp_op_setfield(op, &op->shortmessage, r.p, n);
                r.p += n;
                r.left -= n;
                break;
            }
            default:
                return -1;
        }
    }
    // The version is compared in decimal form here: 33 stands for 3.3 and 34 for 3.4, the first
    // with TLVs. The interface_version octet in the record uses the hexadecimal form, such as
    // 0x33, and must not be passed in its place.
    if (row->valuetype == END_TLV && interfaceversion > 33) read_tlvs(op, r);
    return 0;
}

// Big-endian appends of the encoders.
void put_be(vbuf_t *out, uint32_t v, int n) {
    // Room for four octets, so n must not exceed 4. For v = 0x0102 and n = 2, the first pass
    // shifts by 8 and gives 01, the second shifts by 0 and gives 02.
    unsigned char b[4];
    for (int i = 0; i < n; i++) b[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    vbuf_append2(out, b, n);
}

// The length comes from the buffer, so a NUL inside the text would end the field early for the
// receiver and shift everything behind it.
void put_cstring(vbuf_t *out, const vbuf_t *s) {
    vbuf_append2(out, vbuf_notnull(s), vbuf_length(s));
    vbuf_appendbyte(out, 0);
}

// Only the low eight bits go out: a field still at its default of -1 is written as 255.
void put_octet(vbuf_t *out, int v) {
    vbuf_appendbyte(out, v & 0xFF);
}

// An address as every PDU carries it: type of number, numbering plan, text.
void put_address(vbuf_t *out, int ton, int npi, const vbuf_t *addr) {
    put_octet(out, ton);
    put_octet(out, npi);
    put_cstring(out, addr);
}

void put_tlv_raw(vbuf_t *out, int tag, const void *bytes, int len) {
    // Empty values produce no TLV at all, which lets callers pass unset fields without testing
    // them first.
    if (len <= 0) return;
    // The length field has two octets, so 65535 is the most it can state; the rest of a longer
    // value is cut off to keep length and content in step.
    if (len > 0xFFFF) len = 0xFFFF;
    put_be(out, static_cast<uint32_t>(tag), 2);
    put_be(out, static_cast<uint32_t>(len), 2);
    vbuf_append2(out, bytes, len);
}

void put_tlv_vbuf(vbuf_t *out, int tag, const vbuf_t *v) {
    put_tlv_raw(out, tag, vbuf_notnull(v), vbuf_length(v));
}

// Writes n both as the length and as the width of the value, so the two cannot differ. Values
// wider than n octets lose their high part; n is at most 4 because of put_be.
void put_tlv_int(vbuf_t *out, int tag, int v, int n) {
    put_be(out, static_cast<uint32_t>(tag), 2);
    put_be(out, static_cast<uint32_t>(n), 2);
    put_be(out, static_cast<uint32_t>(v), n);
}

// Empties op->data but keeps its memory for reuse. Each body encoder calls it first, since all
// writes after it append; the decoded fields are not touched.
void begin(smpp_op_t *op) {
    op->data.len = 0;
    if (op->data.ptr != nullptr) op->data.ptr[0] = '\0';
}

}  // namespace

extern "C" {

const int smpp_binaryfields[] = {SMPP_F_SHORTMESSAGE,
                                 0x0006,
                                 SMPP_TLV_SOURCE_NETWORK_TYPE,
                                 SMPP_TLV_SOURCE_SUBADDRESS,
                                 SMPP_TLV_DEST_SUBADDRESS,
                                 SMPP_TLV_USER_MESSAGE_REFERENCE,
                                 SMPP_TLV_NETWORK_ERROR_CODE,
                                 SMPP_TLV_MESSAGE_PAYLOAD,
                                 SMPP_TLV_MORE_MESSAGES_TO_SEND,
                                 0x0381,
                                 0x0303,
                                 SMPP_TLV_ITS_SESSION_INFO,
                                 SMPP_TLV_BILLING_IDENTIFICATION};
// Derived from the array, so a key added above is counted without further change.
const int smpp_binaryfields_count = sizeof smpp_binaryfields / sizeof smpp_binaryfields[0];

// --- record lifecycle -----------------------------------------------------------

// Applies f to every string field of op: one list, so initialising and
// clearing can never disagree about which fields own memory.
static void each_string(smpp_op_t *op, void (*f)(vbuf_t *s)) {
    // A string field added to the record must be listed here, or it starts with an undefined
    // pointer and is not released by smpp_op_clear. It also needs a copy line in smpp_op_dup.
    // op->data is left out because smpp_op_init may give it a buffer of the caller.
    vbuf_t *strings[] = {&op->address_range,
                         &op->billing_id,
                         &op->destaddr,
                         &op->dest_sub_address,
                         &op->its_session_info,
                         &op->messageid,
                         &op->message_payload,
                         &op->network_error_code,
                         &op->password,
                         &op->receipted_message_id,
                         &op->schedule_delivery_time,
                         &op->service_type,
                         &op->shortmessage,
                         &op->additional_status_info_text,
                         &op->source_sub_address,
                         &op->sourceaddr,
                         &op->sourceaddr_readable,
                         &op->system_id,
                         &op->system_type,
                         &op->validity_period};
    for (vbuf_t *s : strings) f(s);
}

// Expects raw memory: nothing is released, so a record that already holds strings or options must
// go through smpp_op_clear first. The buffer, which may be null with size 0, becomes the initial
// storage of op->data.
void smpp_op_init(smpp_op_t *op, char *buffer, int size) {
    if (op == nullptr) return;
    op->header = smpp_header_t{0, 0, 0, 0};
    qsp_oh_init_lazy(&op->oh);
    vbuf_initbuf(&op->data, buffer, size);
    // For these, 0 is a value of its own, so -1 marks them as absent. The encoders test the
    // optional ones with >= 0: port 0 would be sent, port -1 is left out.
    int32_t *absent[] = {&op->addr_ton,
                         &op->addr_npi,
                         &op->data_coding,
                         &op->destaddrnpi,
                         &op->destaddrton,
                         &op->destport,
                         &op->esm_class,
                         &op->interface_version,
                         &op->more_messages_to_send,
                         &op->registered_delivery,
                         &op->sar_msg_ref_num,
                         &op->sar_segment_seqnum,
                         &op->sar_total_segments,
                         &op->sm_length,
                         &op->sourceaddrnpi,
                         &op->sourceaddrton,
                         &op->source_network_type,
                         &op->sourceport,
                         &op->user_message_reference};
    // Here 0 is the resting value. Mandatory octets such as priority_flag then go out as 0, while
    // the TLVs for dest_addr_subunit and message_state2 are left out at 0.
    int32_t *zero[] = {&op->dest_addr_subunit,  &op->error_code,           &op->message_state,
                       &op->message_state2,     &op->priority_flag,        &op->protocol_id,
                       &op->replace_if_present, &op->sc_interface_version, &op->sm_default_msg_id};
    for (int32_t *p : absent) *p = -1;
    for (int32_t *p : zero) *p = 0;
    // Four octets FF FF FF FF decode to -1, so -1 would not be a distinct mark here. The encoder
    // writes the TLV only for values of 0 and up.
    op->qos_time_to_live = INT_MIN;
    each_string(op, [](vbuf_t *s) { vbuf_init0(s); });
    op->fieldstore_used = 0;
}

// Releases what the record owns and leaves the strings, options and body empty and usable, so a
// second call is harmless. The header and the integer fields keep their values; op->data no longer
// refers to a buffer given to smpp_op_init.
void smpp_op_clear(smpp_op_t *op) {
    if (op == nullptr) return;
    qsp_oh_destroy(&op->oh);
    qsp_oh_init_lazy(&op->oh);
    each_string(op, [](vbuf_t *s) {
        vbuf_freeptr(s);
        vbuf_init0(s);
    });
    vbuf_freeptr(&op->data);
    vbuf_init0(&op->data);
    // Comes after the strings have been reset, because the counter hands the store out anew and no
    // field may still refer to it.
    op->fieldstore_used = 0;
}

smpp_op_t *smpp_op_create(void) {
    auto *op = static_cast<smpp_op_t *>(malloc(sizeof(smpp_op_t)));
    // Running out of memory ends the process, so callers such as smpp_op_dup use the result
    // without a null check.
    if (op == nullptr) abort();
    smpp_op_init(op, nullptr, 0);
    return op;
}

// For records from smpp_op_create only, since the record itself goes to free; one that lives
// elsewhere is emptied with smpp_op_clear. Null is accepted.
void smpp_op_free(void *p) {
    auto *op = static_cast<smpp_op_t *>(p);
    if (op == nullptr) return;
    smpp_op_clear(op);
    free(op);
}

// The caller owns the result and releases it with smpp_op_free.
smpp_op_t *smpp_op_dup(const smpp_op_t *src) {
    if (src == nullptr) return nullptr;
    smpp_op_t *op = smpp_op_create();
    op->header = src->header;
    vbuf_append2(&op->data, vbuf_notnull(&src->data), vbuf_length(&src->data));
    // Strings are set one by one through smpp_op_setfield, so they belong to the new record.
    // Copying the struct as a whole would leave pointers to the source's storage. Empty strings
    // are skipped and stay as smpp_op_create left them.
    auto copy = [op](vbuf_t *dst, const vbuf_t *s) {
        if (vbuf_length(s) > 0) smpp_op_setfield(op, dst, vbuf_notnull(s), vbuf_length(s));
    };
    copy(&op->address_range, &src->address_range);
    copy(&op->billing_id, &src->billing_id);
    copy(&op->destaddr, &src->destaddr);
    copy(&op->dest_sub_address, &src->dest_sub_address);
    copy(&op->its_session_info, &src->its_session_info);
    copy(&op->messageid, &src->messageid);
    copy(&op->message_payload, &src->message_payload);
    copy(&op->network_error_code, &src->network_error_code);
    copy(&op->password, &src->password);
    copy(&op->receipted_message_id, &src->receipted_message_id);
    copy(&op->schedule_delivery_time, &src->schedule_delivery_time);
    copy(&op->service_type, &src->service_type);
    copy(&op->shortmessage, &src->shortmessage);
    copy(&op->additional_status_info_text, &src->additional_status_info_text);
    copy(&op->source_sub_address, &src->source_sub_address);
    copy(&op->sourceaddr, &src->sourceaddr);
    copy(&op->sourceaddr_readable, &src->sourceaddr_readable);
    copy(&op->system_id, &src->system_id);
    copy(&op->system_type, &src->system_type);
    copy(&op->validity_period, &src->validity_period);
    return op;
}

void smpp_op_setfield(smpp_op_t *op, vbuf_t *field, const void *bytes, int len) {
    if (op == nullptr) return;
    // The record brings its own store of SMPP_FIELD_STORE octets, and fieldstore_used tracks how
    // much is taken. A string may thus live inside the record, which is why a record must not be
    // moved or copied bytewise.
    vbuf_set_in_store(field, op->fieldstore, SMPP_FIELD_STORE, &op->fieldstore_used, bytes, len);
}

void smpp_op_setfield_str(smpp_op_t *op, vbuf_t *field, const char *text) {
    // A null text counts as length 0. The text is measured up to its first NUL, so binary content
    // needs smpp_op_setfield with a length.
    smpp_op_setfield(op, field, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

// --- header ---------------------------------------------------------------------

void smpp_parse_header(const unsigned char *o, smpp_header_t *h) {
    // The input must hold the full 16 header octets; the length is not checked here.
    if (o == nullptr || h == nullptr) return;
    // The wire length includes the header. A total of 16 gives 0 and a total of 10 gives -6, which
    // smpp_read_operation refuses as too short. Subtracting as unsigned avoids signed overflow:
    // 0x80000000 becomes 0x7FFFFFF0, a large positive length that the upper limit catches.
    h->datalen = static_cast<int32_t>(static_cast<uint32_t>(be(o, 4)) - SMPP_HEADER_LEN);
    h->command_id = static_cast<uint32_t>(be(o + 4, 4));
    h->command_status = be(o + 8, 4);
    h->trn = be(o + 12, 4);
}

// Appends 16 octets to out. The length written is total_length, header included; h->datalen is not
// consulted.
void smpp_build_header(vbuf_t *out, const smpp_header_t *h, int total_length) {
    if (out == nullptr || h == nullptr) return;
    put_be(out, static_cast<uint32_t>(total_length), 4);
    put_be(out, h->command_id, 4);
    put_be(out, static_cast<uint32_t>(h->command_status), 4);
    put_be(out, static_cast<uint32_t>(h->trn), 4);
}

// --- decoding -------------------------------------------------------------------

int smpp_decode_body(smpp_op_t *op, int interfaceversion) {
    // Returns 0 on success and also for commands without a layout, -1 for a body that does not fit
    // its layout. It expects op->header and op->data to be filled already.
    if (op == nullptr) return -1;
    uint32_t id = op->header.command_id;
    int rc = 0;
    if (id == (SMPP_RESP | SMPP_QUERY_SM) && vbuf_length(&op->data) == 0) {
        // A refused query comes back without a body, like a refused submit.
    } else if (id == (SMPP_RESP | SMPP_SUBMIT_SM)) {
        // A refused submit may have no body; without this test, the missing message id would count
        // as a broken PDU.
        if (vbuf_length(&op->data) > 0) {
            static constexpr P layout[] = {{SMPP_F_MESSAGEID, VT_CSTRING}, {-1, END_NO_TLV}};
            rc = decode_layout(op, layout, interfaceversion);
        }
    } else {
        const P *layout = layout_for(id);
        // Nothing has been decoded on this path, so there is no receipted id to trim either.
        if (layout == nullptr) return 0;
        // A bind whose body ends early counts as version 3.3.
        if (layout == BIND_LAYOUT) op->interface_version = 0x33;
        rc = decode_layout(op, layout, interfaceversion);
    }
    // The TLV length of this id may include its terminating NUL. Without the cut, the same id
    // would differ in length from messageid, which is read without its NUL.
    cut_trailing_nuls(&op->receipted_message_id);
    return rc;
}

int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op) {
    // Without a connector, 34 is assumed, so TLVs are read.
    return smpp_decode_body(op, cc != nullptr ? cc->interfaceversion : 34);
}

// Gives the text wherever the PDU carried it; a non-empty message_payload wins over short_message.
// The result points into the record and holds only until that field is changed or cleared. Use
// len, as binary text may contain NULs.
const char *smpp_op_message(const smpp_op_t *op, int *len) {
    if (op == nullptr) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    const vbuf_t *m =
        vbuf_length(&op->message_payload) > 0 ? &op->message_payload : &op->shortmessage;
    if (len != nullptr) *len = vbuf_length(m);
    return vbuf_notnull(m);
}

int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline) {
    // Results: 0 for a PDU in op, -1 when nothing has arrived yet, -2 when the connection cannot
    // go on, or one of the SMPP_READ_ codes. For those codes the header fields are already set,
    // apart from the command id of an overlong PDU.
    if (cc == nullptr || op == nullptr) return -2;
    const char *name = cc->nameno != nullptr ? cc->nameno : "";
    vbuf_t head;
    // The spare octets leave room for the terminator behind a full header.
    char headstore[SMPP_HEADER_LEN + 8];
    vbuf_initbuf(&head, headstore, sizeof headstore);
    int rc = cc_interruptable_read(cc, &head, SMPP_HEADER_LEN, deadline);
    if (rc != 0) {
        // Nothing at all: try again later; part of a header or a failure:
        // the stream can no longer be trusted.
        if (rc > 0 && vbuf_length(&head) == 0) return -1;
        return -2;
    }
    auto *raw = reinterpret_cast<const unsigned char *>(vbuf_tostring(&head));
    xpdudump("smpp_read_operation", raw, SMPP_HEADER_LEN);
    smpp_parse_header(raw, &op->header);
    smpp_header_t &h = op->header;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::HEADER, "smpp_read_operation", name, h.datalen + 16,
         h.command_id, h.command_status, h.trn);
    // A total below 16 cannot be a PDU, and with it the start of the next one is unknown.
    if (h.datalen < 0) return SMPP_READ_TOO_SHORT;
    // Checked before the body is read, so a bad length field cannot make the process collect a
    // huge body. The body octets are still unread in the stream when this returns.
    if (h.datalen > SMPP_MAX_BODY) {
        xlog(LOGC | XLOG_DEBUG, smpp_msg::INVALID_LENGTH, "smpp_read_operation", name, h.datalen);
        h.command_id = 0;
        return SMPP_READ_TOO_LONG;
    }
    // Done before the early return, so a PDU without a body does not keep the octets of the one
    // before.
    begin(op);
    // Skips the decoder on purpose: a refused bind response, for example, consists of the header
    // alone and would fail at the first string of its layout.
    if (h.datalen == 0) return 0;
    deadline_t body_deadline;
    // The body gets a deadline of its own, independent of how much of the caller's was spent
    // waiting for the header.
    deadline_init(10, &body_deadline);
    rc = cc_interruptable_read(cc, &op->data, h.datalen, &body_deadline);
    if (rc != 0) {
        xlog(LOGC | XLOG_ERROR, smpp_msg::READ_DATA_FAILED, "smpp_read_operation", name,
             h.command_id, h.trn, rc);
        // Part of the PDU may be consumed by now, so the next header can no longer be located.
        // Unlike with the header, a timeout is not reported as "try again".
        return -2;
    }
    if (smpp_parse_data(cc, op) != 0) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_ERROR, smpp_msg::PARSE_FAILED, "smpp_read_operation",
                         name, h.command_id, h.trn, -1);
        // The body was read completely, so the stream stands at the next header and the framing is
        // intact; only this PDU is unusable.
        return SMPP_READ_BAD_BODY;
    }
    return 0;
}

// --- encoding -------------------------------------------------------------------

int smpp_op_encode_bind(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_cstring(d, &op->system_id);
    put_cstring(d, &op->password);
    put_cstring(d, &op->system_type);
    put_octet(d, op->interface_version);
    put_octet(d, op->addr_ton);
    put_octet(d, op->addr_npi);
    put_cstring(d, &op->address_range);
    return 0;
}

int smpp_op_encode_bind_resp(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    // A refused bind is answered with the header alone, without a system id.
    if (op->header.command_status != 0) return 0;
    put_cstring(&op->data, &op->system_id);
    // The hexadecimal form again: 0x33 and below get no TLV, since such a peer has no optional
    // parameters, while 0x34 does. At the default of 0 it is left out.
    if (op->sc_interface_version > 0x33)
        put_tlv_int(&op->data, SMPP_TLV_SC_INTERFACE_VERSION, op->sc_interface_version, 1);
    return 0;
}

// Mirrors QUERY_LAYOUT, including the source address, which goes out even when empty.
int smpp_op_encode_query(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_cstring(d, &op->messageid);
    put_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
    return 0;
}

int smpp_op_encode_query_response(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_cstring(d, &op->messageid);
    vbuf_appendbyte(d, 0);  // final_date, always empty
    // Takes message_state, not message_state2, which belongs to the TLV of the same meaning.
    put_octet(d, op->message_state);
    put_octet(d, op->error_code);
    return 0;
}

// Appends to op->data without emptying it, so the mandatory part must already be complete. Absent
// fields are recognised by the defaults of smpp_op_init: below 0 for most integers, 0 for
// dest_addr_subunit and message_state2, empty for strings.
void smpp_op_encode_optionals(smpp_op_t *op) {
    if (op == nullptr) return;
    vbuf_t *d = &op->data;
    put_tlv_vbuf(d, SMPP_TLV_MESSAGE_PAYLOAD, &op->message_payload);
    if (op->user_message_reference >= 0)
        put_tlv_int(d, SMPP_TLV_USER_MESSAGE_REFERENCE, op->user_message_reference, 2);
    if (op->sourceport >= 0) put_tlv_int(d, SMPP_TLV_SOURCE_PORT, op->sourceport, 2);
    if (op->destport >= 0) put_tlv_int(d, SMPP_TLV_DESTINATION_PORT, op->destport, 2);
    if (op->sar_msg_ref_num >= 0) put_tlv_int(d, SMPP_TLV_SAR_MSG_REF_NUM, op->sar_msg_ref_num, 2);
    if (op->sar_total_segments >= 0)
        put_tlv_int(d, SMPP_TLV_SAR_TOTAL_SEGMENTS, op->sar_total_segments, 1);
    if (op->sar_segment_seqnum >= 0)
        put_tlv_int(d, SMPP_TLV_SAR_SEGMENT_SEQNUM, op->sar_segment_seqnum, 1);
    if (op->dest_addr_subunit > 0)
        put_tlv_int(d, SMPP_TLV_DEST_ADDR_SUBUNIT, op->dest_addr_subunit, 1);
    if (op->more_messages_to_send >= 0)
        put_tlv_int(d, SMPP_TLV_MORE_MESSAGES_TO_SEND, op->more_messages_to_send, 1);
    put_tlv_vbuf(d, SMPP_TLV_SOURCE_SUBADDRESS, &op->source_sub_address);
    put_tlv_vbuf(d, SMPP_TLV_DEST_SUBADDRESS, &op->dest_sub_address);
    put_tlv_vbuf(d, SMPP_TLV_ITS_SESSION_INFO, &op->its_session_info);
    if (op->message_state2 != 0) put_tlv_int(d, SMPP_TLV_MESSAGE_STATE, op->message_state2, 1);
    put_tlv_vbuf(d, SMPP_TLV_RECEIPTED_MESSAGE_ID, &op->receipted_message_id);
    put_tlv_vbuf(d, SMPP_TLV_NETWORK_ERROR_CODE, &op->network_error_code);
    put_tlv_vbuf(d, SMPP_TLV_BILLING_IDENTIFICATION, &op->billing_id);
    // Option-list entries: only keys that fit a TLV tag; body fields a
    // decoder put there (address_range, final_date) are no TLVs.
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (o == nullptr || o->key <= 0 || o->key > 0xFFFF || qsp_option_isdeleted(o)) continue;
        // The decoder keeps this tag as an integer option, so it is written as one octet here.
        // Other options go out only if they are strings, because the width of their integer value
        // is not known at this point.
        if (o->key == SMPP_TLV_USSD_SERVICE_OP) {
            put_tlv_int(d, o->key, qsp_option_getint(o, 0), 1);
        } else if (o->valuetype == QSP_TYPE_STRING) {
            int len = 0;
            const char *v = qsp_option_get2(o, &len);
            put_tlv_raw(d, o->key, v, len);
        }
    }
}

// Both PDUs share one body layout; the command id in the header decides how the fields that differ
// are filled. interface_version is the decimal form, 33 or 34.
int smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    bool deliver = op->header.command_id == SMPP_DELIVER_SM;
    put_cstring(d, &op->service_type);
    put_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
    put_address(d, op->destaddrton, op->destaddrnpi, &op->destaddr);
    put_octet(d, op->esm_class);
    put_octet(d, op->protocol_id);
    put_octet(d, op->priority_flag);
    if (deliver) {
        // Two empty strings stand in for schedule and validity. They cannot be left out, because
        // the receiver finds the later fields by position.
        vbuf_appendbyte(d, 0);
        vbuf_appendbyte(d, 0);
    } else {
        put_cstring(d, &op->schedule_delivery_time);
        put_cstring(d, &op->validity_period);
    }
    put_octet(d, op->registered_delivery);
    put_octet(d, deliver ? 0 : op->replace_if_present);
    put_octet(d, op->data_coding);
    put_octet(d, 0);  // sm_default_msg_id
    // sm_length is one octet: a longer text cannot be a short_message (the
    // builders move it to message_payload).
    int n = vbuf_length(&op->shortmessage);
    if (n > 255) n = 255;
    // The length is taken from the text actually written and not from op->sm_length, so the two
    // always agree.
    put_octet(d, n);
    vbuf_append2(d, vbuf_notnull(&op->shortmessage), n);
    // A 3.3 peer gets no TLVs, so a text held in message_payload does not reach it.
    if (interface_version > 33) smpp_op_encode_optionals(op);
    return 0;
}

// The text goes out only as message_payload; op->shortmessage is not written. TLVs are added
// without a version test, since data_sm itself came with SMPP 3.4.
int smpp_op_encode_data(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_cstring(d, &op->service_type);
    put_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
    put_address(d, op->destaddrton, op->destaddrnpi, &op->destaddr);
    put_octet(d, op->esm_class);
    put_octet(d, op->registered_delivery);
    put_octet(d, op->data_coding);
    smpp_op_encode_optionals(op);
    // This TLV and the next are written for data_sm alone, which is why they are not part of
    // smpp_op_encode_optionals.
    if (op->source_network_type >= 0)
        put_tlv_int(d, SMPP_TLV_SOURCE_NETWORK_TYPE, op->source_network_type, 1);
    if (op->qos_time_to_live >= 0)
        put_tlv_int(d, SMPP_TLV_QOS_TIME_TO_LIVE, op->qos_time_to_live, 4);
    return 0;
}

// Serves the submit, deliver and data responses. Success carries the message id, possibly empty; a
// failure has no body, except for a data_sm response with a reason text.
int smpp_op_encode_submit_and_data_response(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    if (op->header.command_status == 0) {
        put_cstring(d, &op->messageid);
        return 0;
    }
    if (op->header.command_id == (SMPP_RESP | SMPP_DATA_SM) &&
        vbuf_length(&op->additional_status_info_text) > 0) {
        // The reason text without its trailing NULs, then exactly one.
        const vbuf_t *t = &op->additional_status_info_text;
        int n = vbuf_length(t);
        while (n > 0 && t->ptr[n - 1] == '\0') n--;
        // Leaves room for the closing NUL: 65534 + 1 = 65535, the most a two-octet length can
        // state.
        if (n > 0xFFFE) n = 0xFFFE;
        put_be(d, SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT, 2);
        // The length counts the NUL: the text 'b' 'a' 'd' 0 0 is cut to 3 octets and sent with
        // length 4. A text of nothing but NULs is sent as a single NUL with length 1.
        put_be(d, static_cast<uint32_t>(n + 1), 2);
        vbuf_append2(d, t->ptr, n);
        vbuf_appendbyte(d, 0);
    }
    return 0;
}

// Follows CANCEL_LAYOUT, where the service type comes before the message id.
int smpp_op_encode_cancel(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_cstring(d, &op->service_type);
    put_cstring(d, &op->messageid);
    put_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
    put_address(d, op->destaddrton, op->destaddrnpi, &op->destaddr);
    return 0;
}

int smpp_op_encode_replace(smpp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_cstring(d, &op->messageid);
    put_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
    put_cstring(d, &op->schedule_delivery_time);
    put_cstring(d, &op->validity_period);
    put_octet(d, op->registered_delivery);
    // The default message id is fixed at 0, as in a submit, whatever op->sm_default_msg_id holds.
    put_octet(d, 0);
    int n = vbuf_length(&op->shortmessage);
    // The same one-octet limit as in a submit, but with no TLVs to carry a longer text: from 300
    // octets, the first 255 are sent.
    if (n > 255) n = 255;
    put_octet(d, n);
    vbuf_append2(d, vbuf_notnull(&op->shortmessage), n);
    return 0;
}

// Appends one complete PDU to out, so several can be collected in the same buffer. out must not be
// op->data, which is rebuilt on the way. The encoders' results are ignored because they fail only
// for a null op, which is ruled out first.
int smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version) {
    if (op == nullptr || out == nullptr) return -1;
    switch (op->header.command_id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            smpp_op_encode_bind(op);
            break;
        case SMPP_RESP | SMPP_BIND_RECEIVER:
        case SMPP_RESP | SMPP_BIND_TRANSMITTER:
        case SMPP_RESP | SMPP_BIND_TRANSCEIVER:
            smpp_op_encode_bind_resp(op);
            break;
        case SMPP_QUERY_SM:
            smpp_op_encode_query(op);
            break;
        case SMPP_RESP | SMPP_QUERY_SM:
            smpp_op_encode_query_response(op);
            break;
        case SMPP_SUBMIT_SM:
        case SMPP_DELIVER_SM:
            smpp_op_encode_submit_and_deliver(op, interface_version);
            break;
        case SMPP_DATA_SM:
            smpp_op_encode_data(op);
            break;
        case SMPP_RESP | SMPP_SUBMIT_SM:
        case SMPP_RESP | SMPP_DELIVER_SM:
        case SMPP_RESP | SMPP_DATA_SM:
            smpp_op_encode_submit_and_data_response(op);
            break;
        case SMPP_CANCEL_SM:
            smpp_op_encode_cancel(op);
            break;
        case SMPP_REPLACE_SM:
            smpp_op_encode_replace(op);
            break;
        default:
            // Commands without an encoder go out as a bare header; emptying op->data keeps an
            // earlier body from being sent along.
            begin(op);
            break;
    }
    // The header opens with the total length, so the body has to be encoded first. A body of 10
    // octets gives datalen 10 and a total of 26.
    op->header.datalen = vbuf_length(&op->data);
    smpp_build_header(out, &op->header, SMPP_HEADER_LEN + op->header.datalen);
    vbuf_appendbuf(out, &op->data);
    return 0;
}

}  // extern "C"
