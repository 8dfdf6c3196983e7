// SMPP outgoing messages: one part of a queue entry (or a report entry as a
// delivery receipt) becomes the fields of a submit_sm, deliver_sm or data_sm.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// Fills and encodes one smpp_op_t from one message part. The two smpp_op_ functions at the end
// hand a builder to smpp_push_op_qepdu. A builder places the message first, since an empty or
// oversized part is refused at that point, then fills the shared fields, then what the command
// adds, and encodes last. Whether the entry is a receipt is decided once by smpp_is_dlr and then
// steers the text, the address order, esm_class and registered_delivery. The session version and
// the connector flags decide whether concatenation and ports travel as header octets or as TLVs.
constexpr const char MSG_BUILD_ENTER[] = "%s: %s enter version=%d\n";
constexpr const char MSG_DATA_ENTER[] = "%s: %s\n";
constexpr const char MSG_DELTIME[] = "%s: %s deltime=%s\n";
constexpr const char MSG_CUSTOM_FIELD[] = "%s: %s Add custom field 0x%x (%d bytes): %s\n";
constexpr const char MSG_CUSTOM_OPTION[] = "%s: %s Add custom option 0x%x (%d bytes)\n";
constexpr const char MSG_HLR_OPTION[] = "%s: %s Add network information 0x%x (%d bytes)\n";
constexpr const char MSG_NETWORK_ERROR[] = "%s: %s sending network_error_code %d\n";
constexpr const char MSG_TOO_LONG_33[] =
    "%s: %s part of %d octets does not fit a short_message on a 3.3 session\n";

// Limit for header and text together: 6 header octets with 248 of text make 254 and stay in
// short_message, one octet more moves everything to message_payload.
constexpr int SHORT_MESSAGE_MAX = 254;
// Custom tags below this are refused, so an option of the entry cannot add a second copy of a
// standard TLV such as 0x0424.
constexpr int CUSTOM_TAG_MIN = 0x1400;
constexpr int CUSTOM_TAG_MAX = 0xFFFF;
constexpr int PROTO_SMPP_DATES = 8;  // calc_prototime's SMPP format

const char *who(connectorthread_t *ct) {
    return ct && ct->cc && ct->cc->nameno ? ct->cc->nameno : "";
}

// word must match the prefix of the constant: 0 for SMPP_F0_, 1 for SMPP_F1_, 2 for SMPP_F2_.
// Nothing checks the pair, and 0x8 is UDHVIAOPTIONAL in word 0 but RELATIVE_VP in word 1. Without
// ct the flag reads as off.
bool flag(const connectorthread_t *ct, int word, int bit) {
    return ct && (ct->connector_flags[word] & bit) != 0;
}

// Without a session 34 is assumed, which allows TLVs.
int version(const connectorthread_t *ct) {
    return ct && ct->cc ? ct->cc->interfaceversion : 34;
}

connector_t *conn(connectorthread_t *ct) {
    return ct && ct->cc ? ct->cc->connector : nullptr;
}

// An SMPP time for a number of seconds: the relative form, or now plus the
// seconds in the absolute form with the connector's SMPPTZ (else the local
// offset). Relative periods past 32 bits are clamped rather than wrapped.
void print_time(connectorthread_t *ct, vbuf_t *out, int64_t secs, bool relative) {
    if (relative) {
        if (secs > INT32_MAX) secs = INT32_MAX;
        calc_prototime(out, static_cast<time_t>(secs), PROTO_SMPP_DATES, nullptr,
                       PROTOTIME_RELATIVE);
    } else {
        const char *tz = ct && ct->cs && ct->cs->tz && *ct->cs->tz ? ct->cs->tz : nullptr;
        // secs is already a point in time here, not a distance: the callers pass the delivery time
        // itself or the current time plus the validity period.
        calc_prototime(out, static_cast<time_t>(secs), PROTO_SMPP_DATES, tz, 0);
    }
}

// Hex digits into octets; false for an odd count or a non-hex digit.
bool unhex(const char *hex, int len, vbuf_t *out) {
    if (len % 2) return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < len; i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        // Octets converted before the bad digit stay in out: 41zz returns false with 0x41 already
        // appended, so the caller must not use out then.
        if (hi < 0 || lo < 0) return false;
        vbuf_appendbyte(out, hi * 16 + lo);
    }
    return true;
}

// A tag written as a number (decimal, 0x hex or 0 octal) that must be read
// completely; -1 otherwise.
long parse_tag(const char *text, int len) {
    char buf[32];
    // The text is copied because strtol needs a terminating NUL, while the tag is followed by a
    // colon or directly by the value. At most 31 characters fit.
    if (len <= 0 || len >= static_cast<int>(sizeof buf)) return -1;
    memcpy(buf, text, len);
    buf[len] = '\0';
    char *end = nullptr;
    // Base 0 lets the prefix choose: 5120, 0x1400 and 012000 all give 5120. A number too large for
    // a long comes back as the limit of the type and fails the caller's range check.
    const long v = strtol(buf, &end, 0);
    if (end == buf || *end) return -1;
    return v;
}

void add_tlv(smpp_op_t *op, int tag, const void *bytes, int len) {
    if (len > 0) qsp_option_add2(&op->oh, tag, bytes, len);
}

}  // namespace

extern "C" {

int smpp_is_dlr(QE *qe) {
    // An entry without MSGTYPE counts as type 1 and so as an ordinary message.
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, 1);
    return msgtype == 5 || msgtype == 20;
}

// Joins an optional user data header with the text and returns the octets of both, so 0 means
// there was neither. Both builders call it before smpp_set_optionals, because it may fill in the
// concatenation reference that smpp_addudhviaoptional copies later.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags) {
    if (!op || !qepdu) return 0;
    const bool v33 = version(ct) <= 33;
    // 3.3 carries no TLV: concatenation and ports must travel as header octets.
    const bool viaoptional = flag(ct, 0, SMPP_F0_UDHVIAOPTIONAL) && !v33;
    vbuf_t header;
    char headerstore[160];
    vbuf_initbuf(&header, headerstore, sizeof headerstore);
    if (qepdu->udh) {
        if (flag(ct, 0, SMPP_F0_CDMA)) {
            if (!flag(ct, 1, SMPP_F1_CDMA_NO_PORTS)) {
                udh_generate_cdma(qepdu->udh, &header);
                // A concatref of -1 means no reference yet. It is taken from the low 16 bits of
                // the entry id, so parts made from the same entry agree: id 0x12345 gives 0x2345.
                if (vbuf_length(&header) > 0 && qepdu->udh->concatref == -1)
                    qepdu->udh->concatref = static_cast<int32_t>(qe_id_i(qepdu->qe) & 0xFFFF);
            }
            // A CDMA connector falls back to the ordinary header when the CDMA form is switched
            // off or came out empty, unless the same fields travel as TLVs.
            if (vbuf_length(&header) == 0 && !viaoptional) udh_generate(qepdu->udh, &header);
        } else if (!viaoptional) {
            udh_generate(qepdu->udh, &header);
        }
    }
    vbuf_t text;
    char textstore[SMPP_DLR_TEXT_MAX + 1];
    vbuf_initbuf(&text, textstore, sizeof textstore);
    const char *body = vbuf_notnull(&qepdu->msg);
    int bodylen = vbuf_length(&qepdu->msg);
    // The receipt text takes the place of qepdu->msg, which is left as it is. A header generated
    // above still goes in front and counts in the total.
    if (flags & SMPP_BUILD_RECEIPT) {
        smpp_dlr_layout_t layout{ct && ct->cs ? ct->cs->dlr_text_format : 0,
                                 flag(ct, 0, SMPP_F0_HEXID), flag(ct, 1, SMPP_F1_DLR_ERR_HEX)};
        smpp_dlr_text(&layout, qepdu->qe, &text);
        body = vbuf_notnull(&text);
        bodylen = vbuf_length(&text);
    }
    const int total = vbuf_length(&header) + bodylen;
    vbuf_t *dest = &op->shortmessage;
    if (total > SHORT_MESSAGE_MAX || (flags & SMPP_BUILD_PAYLOAD)) dest = &op->message_payload;
    // Header and text are joined in the field itself: no copy of the text.
    smpp_op_setfield(op, dest, vbuf_notnull(&header), vbuf_length(&header));
    vbuf_append2(dest, body, bodylen);
    vbuf_freeptr(&header);
    // For a receipt, body points into text, so text is released only after the append.
    vbuf_freeptr(&text);
    return total;
}

void smpp_add_sourceaddress(connectorthread_t *ct, smpp_op_t *op, QE *qe, const vbuf_t *addr) {
    connector_t *c = conn(ct);
    const char *a = vbuf_notnull(addr);
    op->sourceaddrton = connector_getaddrton(c, qe, 0, 1, a);
    op->sourceaddrnpi = connector_getaddrnpi(c, qe, 0, 1, a);
    // The lookup may give a negative number; the field then gets 0, which means unknown in SMPP.
    if (op->sourceaddrton < 0) op->sourceaddrton = 0;
    if (op->sourceaddrnpi < 0) op->sourceaddrnpi = 0;
    // TON 5 is an alphanumeric sender. With SOURCEADDR_GSM the field gets the encoded octets, so
    // the plain form is kept in sourceaddr_readable, where smpp_pdu_texts finds it for the log.
    if (op->sourceaddrton == 5 && flag(ct, 0, SMPP_F0_SOURCEADDR_GSM)) {
        vbuf_t packed;
        vbuf_init0(&packed);
        encode_alphanumeric_address(addr, &packed);
        smpp_op_setfield(op, &op->sourceaddr, vbuf_notnull(&packed), vbuf_length(&packed));
        smpp_op_setfield(op, &op->sourceaddr_readable, a, vbuf_length(addr));
        vbuf_freeptr(&packed);
    } else {
        smpp_op_setfield(op, &op->sourceaddr, a, vbuf_length(addr));
    }
}

void smpp_add_destaddress(connectorthread_t *ct, smpp_op_t *op, QE *qe, const vbuf_t *addr) {
    connector_t *c = conn(ct);
    const char *a = vbuf_notnull(addr);
    op->destaddrton = connector_getaddrton(c, qe, 1, 1, a);
    op->destaddrnpi = connector_getaddrnpi(c, qe, 1, 1, a);
    if (op->destaddrton < 0) op->destaddrton = 0;
    if (op->destaddrnpi < 0) op->destaddrnpi = 0;
    smpp_op_setfield(op, &op->destaddr, a, vbuf_length(addr));
}

void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int receipt) {
    // A receipt travels from the recipient back to the sender.
    const bool swap = receipt && !flag(ct, 0, SMPP_F0_REVDLR);
    // For a message from A to B the receipt goes out from B to A; with REVDLR it keeps the
    // message's own order, A to B.
    const vbuf_t *src = swap ? &qepdu->destaddr : &qepdu->sourceaddr;
    const vbuf_t *dst = swap ? &qepdu->sourceaddr : &qepdu->destaddr;
    // The TON/NPI rules read the address they belong to; with the swap a
    // receipt's source is the message's destination and is asked as such.
    if (swap) {
        connector_t *c = conn(ct);
        op->sourceaddrton = connector_getaddrton(c, qepdu->qe, 1, 1, vbuf_notnull(src));
        op->sourceaddrnpi = connector_getaddrnpi(c, qepdu->qe, 1, 1, vbuf_notnull(src));
        op->destaddrton = connector_getaddrton(c, qepdu->qe, 0, 1, vbuf_notnull(dst));
        op->destaddrnpi = connector_getaddrnpi(c, qepdu->qe, 0, 1, vbuf_notnull(dst));
        if (op->sourceaddrton < 0) op->sourceaddrton = 0;
        if (op->sourceaddrnpi < 0) op->sourceaddrnpi = 0;
        if (op->destaddrton < 0) op->destaddrton = 0;
        if (op->destaddrnpi < 0) op->destaddrnpi = 0;
        smpp_op_setfield(op, &op->sourceaddr, vbuf_notnull(src), vbuf_length(src));
        smpp_op_setfield(op, &op->destaddr, vbuf_notnull(dst), vbuf_length(dst));
        // The helpers below ask for the TON and NPI of an unswapped pair and would overwrite what
        // was just set.
        return;
    }
    smpp_add_sourceaddress(ct, op, qepdu->qe, src);
    smpp_add_destaddress(ct, op, qepdu->qe, dst);
}

// Builds the value from separate bit groups: messaging mode, receipt type, header indicator 0x40
// and reply path 0x80. A receipt with a header on deliver_sm gives 0x04 + 0x40 = 0x44.
int smpp_get_esm_class(connectorthread_t *ct, qepdu_t *qepdu, int command_id, int receipt) {
    int esm = 0;
    const bool outgoing = ct && ct->cs && ct->cs->type == CONNECTOR_TYPE_OUTGOING;
    if (outgoing) {
        const int mode = qe_option_getint(qepdu->qe, QSP_KW_MESSAGEMODE, 0);
        // Mode 2 is accepted for data_sm only; asked for on another command it leaves the default
        // mode 0.
        if (mode == 1 || mode == 3 || (mode == 2 && command_id == static_cast<int>(SMPP_DATA_SM)))
            esm = mode;
    }
    // Keep this the same test as in smpp_build_message. If the two drift apart, the receiver takes
    // header octets for text or text for a header.
    const bool viaoptional = flag(ct, 0, SMPP_F0_UDHVIAOPTIONAL) && version(ct) > 33;
    if (qepdu->udh && !viaoptional) esm |= 0x40;
    if (receipt) esm |= command_id == static_cast<int>(SMPP_SUBMIT_SM) ? 0x08 : 0x04;
    if (qe_option_getint(qepdu->qe, QSP_KW_REPLYPATH, 0) == 1) esm |= 0x80;
    return esm;
}

int smpp_dlrvalue(connectorthread_t *ct, int dlr, int command_id, int receipt) {
    (void)command_id;
    if (receipt) return 0;
    int v = 0;
    // The first match wins, so bits 1 and 8 together give 1. Value 3 needs a 5.0 session, and bit
    // 16 alone gives 0 on older ones. Bit 2 is added on top: dlr 3 becomes 0x11.
    if (dlr & 1)
        v = 1;
    else if (dlr & 8)
        v = 2;
    else if ((dlr & 16) && version(ct) >= 50)
        v = 3;
    if (dlr & 2) v |= 0x10;
    return v;
}

void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    if (flag(ct, 0, SMPP_F0_USEDELTIME)) return;
    const int64_t deltime = qe_option_gettime(qe, QSP_KW_DELTIME, -1);
    if (deltime < 0) return;
    vbuf_t out;
    char store[40];
    vbuf_initbuf(&out, store, sizeof store);
    if (flag(ct, 2, SMPP_F2_RELATIVE_DELTIME)) {
        // The distance is counted from STARTSECS, or from the current time when the entry has
        // none: start 1000 and delivery time 4600 give 3600 seconds. A negative distance sends no
        // field, while 0 is still written.
        const int64_t start = qe_option_gettime(qe, QSP_KW_STARTSECS, xgetsecs2(__func__));
        const int64_t rel = deltime - start;
        if (rel < 0) {
            vbuf_freeptr(&out);
            return;
        }
        print_time(ct, &out, rel, true);
    } else {
        print_time(ct, &out, deltime, false);
    }
    xlog(XLOG_DEBUG, MSG_DELTIME, __func__, who(ct), vbuf_tostring(&out));
    smpp_op_setfield(op, &op->schedule_delivery_time, vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
}

void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    const int vp = connector_get_vp(conn(ct), qe);
    if (vp == CONNECTOR_VP_NONE) return;
    vbuf_t out;
    char store[40];
    vbuf_initbuf(&out, store, sizeof store);
    // vp may be negative. The relative form cannot express that and gets 0; the absolute form
    // turns it into a time in the past.
    if (flag(ct, 1, SMPP_F1_RELATIVE_VP))
        print_time(ct, &out, vp < 0 ? 0 : vp, true);
    else
        print_time(ct, &out, static_cast<int64_t>(xgetsecs2(__func__)) + vp, false);
    smpp_op_setfield(op, &op->validity_period, vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
}

// A negative number in udh means the value is absent, and the field of op then keeps what it had.
// A header with ports alone therefore leaves the sar_ fields untouched.
void smpp_addudhviaoptional(smpp_op_t *op, const udh_t *udh) {
    if (!op || !udh) return;
    if (udh->sourceport >= 0) op->sourceport = udh->sourceport;
    if (udh->destport >= 0) op->destport = udh->destport;
    if (udh->concatref >= 0) op->sar_msg_ref_num = udh->concatref;
    if (udh->concatmax >= 0) op->sar_total_segments = udh->concatmax;
    if (udh->concatseq >= 0) op->sar_segment_seqnum = udh->concatseq;
}

void smpp_add_billingid(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    if (version(ct) < 50) return;
    int len = 0;
    const char *id = qe_option_get2(qe, QSP_KW_BILLINGID, &len);
    if (!id) return;
    // One octet goes in front of the id: the connector's billing_prefix, or 0x80 without settings.
    // It has to be set before the id is appended.
    const char prefix = ct && ct->cs ? ct->cs->billing_prefix : static_cast<char>(0x80);
    smpp_op_setfield(op, &op->billing_id, &prefix, 1);
    vbuf_append2(&op->billing_id, id, len);
}

void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu) {
    QE *qe = qepdu->qe;
    if (!flag(ct, 0, SMPP_F0_NOUSERMESSAGEREFERENCE)) {
        // The low 16 bits as a signed number: ids whose bit 15 is set carry none.
        const int16_t ref = static_cast<int16_t>(qe_id_i(qe) & 0xFFFF);
        // Low bits 0x2345 give 9029, while 0x8001 gives -32767, which field_int leaves out of the
        // log as not set.
        op->user_message_reference = ref;
    }
    if (flag(ct, 0, SMPP_F0_UDHVIAOPTIONAL) && qepdu->udh) smpp_addudhviaoptional(op, qepdu->udh);
    const int mms = qe_option_getint(qe, QSP_KW_MMS, -1);
    if (mms >= 0) op->more_messages_to_send = mms;
    int len = 0;
    if (const char *v = qe_option_get2(qe, QSP_KW_SOURCESUBADDRESS, &len))
        smpp_op_setfield(op, &op->source_sub_address, v, len);
    if (const char *v = qe_option_get2(qe, QSP_KW_DESTSUBADDRESS, &len))
        smpp_op_setfield(op, &op->dest_sub_address, v, len);
    if (const char *v = qe_option_get2(qe, QSP_KW_ITSSESSIONINFO, &len))
        smpp_op_setfield(op, &op->its_session_info, v, len);
    smpp_add_billingid(ct, op, qe);
}

void smpp_set_network_error_code(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    // INT_MIN tells a missing NETWORK_ERROR from one that is 0: a stored 0 sends nothing and does
    // not fall back to MESSAGE_ERROR.
    int code = qe_option_getint(qe, QSP_KW_NETWORK_ERROR, INT_MIN);
    if (code == INT_MIN) code = qe_option_getint(qe, QSP_KW_MESSAGE_ERROR, 0);
    if (code < 1) return;
    // A network type octet, then the code with its high octet first: 300 goes out as 03 01 2C.
    // Codes past 65535 lose their upper bits.
    const unsigned char octets[3] = {0x03, static_cast<unsigned char>((code >> 8) & 0xFF),
                                     static_cast<unsigned char>(code & 0xFF)};
    xlog(XLOG_DLR | XLOG_DEBUG, MSG_NETWORK_ERROR, __func__, who(ct), code);
    smpp_op_setfield(op, &op->network_error_code, octets, 3);
}

int smpp_get_dest_addr_subunit(QE *qe) {
    const int msgclass = qe_option_getint(qe, QSP_KW_MSGCLASS, -1);
    if (msgclass < 0 || msgclass == 1) return -1;
    return msgclass + 1;
}

// A result of 1 means the option had a known key and a usable tag, not that a TLV was added: bad
// hexadecimal or an empty value still gives 1. A deleted option, another key or a tag out of range
// gives 0.
int smpp_appendoptional(connectorthread_t *ct, smpp_op_t *op, const qsp_option_t *o) {
    if (!o || qsp_option_isdeleted(o)) return 0;
    int len = 0;
    const char *v = qsp_option_get2(o, &len);
    if (!v) return 0;
    if (o->key == QSP_KW_SMPPOPTION) {
        // The form is tag, colon, hexadecimal value: 0x1401:4142 adds tag 5121 with the octets 41
        // 42.
        const char *colon = static_cast<const char *>(memchr(v, ':', len));
        if (!colon) return 0;
        const long tag = parse_tag(v, static_cast<int>(colon - v));
        if (tag < CUSTOM_TAG_MIN || tag > CUSTOM_TAG_MAX) return 0;
        vbuf_t octets;
        char store[256];
        vbuf_initbuf(&octets, store, sizeof store);
        const int hexlen = len - static_cast<int>(colon - v) - 1;
        if (unhex(colon + 1, hexlen, &octets) && vbuf_length(&octets) > 0) {
            xlog(XLOG_DEBUG, MSG_CUSTOM_FIELD, __func__, who(ct), static_cast<int>(tag),
                 vbuf_length(&octets), colon + 1);
            add_tlv(op, static_cast<int>(tag), vbuf_notnull(&octets), vbuf_length(&octets));
        }
        vbuf_freeptr(&octets);
        return 1;
    }
    if (o->key == QSP_KW_CUSTOM_OPTION) {
        // One length octet, the name, the value.
        if (len < 1) return 0;
        // Read as unsigned, since a length octet above 127 would turn negative where char is
        // signed and pass the test below.
        const int namelen = static_cast<unsigned char>(v[0]);
        // The second test keeps the name inside the option. A length of 0 gets past here and is
        // refused by parse_tag.
        if (namelen > 30 || 1 + namelen > len) return 0;
        const long tag = parse_tag(v + 1, namelen);
        if (tag < CUSTOM_TAG_MIN || tag > CUSTOM_TAG_MAX) return 0;
        // With 10 octets in all and a name of 6, 3 octets of value remain.
        const int valuelen = len - 1 - namelen;
        xlog(XLOG_DEBUG, MSG_CUSTOM_OPTION, __func__, who(ct), static_cast<int>(tag), valuelen);
        add_tlv(op, static_cast<int>(tag), v + 1 + namelen, valuelen);
        return 1;
    }
    return 0;
}

void smpp_add_hlr_optional(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    const connector_settings_t *cs = ct ? ct->cs : nullptr;
    if (!cs) return;
    // A tag of 0 or less in the connector settings switches the TLV off, and a missing or empty
    // value in the entry sends none. These tags are not held to the custom range above.
    auto one = [&](int tag, int key) {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        if (tag <= 0 || !v || len <= 0) return;
        xlog(XLOG_DEBUG, MSG_HLR_OPTION, "smpp_add_hlr_optional", who(ct), tag, len);
        add_tlv(op, tag, v, len);
    };
    one(cs->smpp_key_for_mnc, QSP_KW_MNC);
    one(cs->smpp_key_for_mcc, QSP_KW_MCC);
    if (cs->smpp_key_for_mncmcc > 0) {
        int l1 = 0, l2 = 0;
        const char *mnc = qe_option_get2(qe, QSP_KW_MNC, &l1);
        const char *mcc = qe_option_get2(qe, QSP_KW_MCC, &l2);
        // Both values are needed for the joined TLV, and the MNC goes first: MNC 01 and MCC 262
        // give 01262.
        if (mnc && mcc && l1 > 0 && l2 > 0) {
            vbuf_t both;
            vbuf_init0(&both);
            vbuf_append2(&both, mnc, l1);
            vbuf_append2(&both, mcc, l2);
            xlog(XLOG_DEBUG, MSG_HLR_OPTION, __func__, who(ct), cs->smpp_key_for_mncmcc,
                 vbuf_length(&both));
            add_tlv(op, cs->smpp_key_for_mncmcc, vbuf_notnull(&both), vbuf_length(&both));
            vbuf_freeptr(&both);
        }
    }
    one(cs->smpp_key_for_msc, QSP_KW_MSC);
    one(cs->smpp_key_for_imsi, QSP_KW_IMSI);
}

// Carries ct and op through the void pointer of qe_foreach_oh_option, because its callback is a
// lambda without captures.
struct appendarg_t {
    connectorthread_t *ct;
    smpp_op_t *op;
};

void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
    // The flag also holds back the network information added at the end.
    if (!flag(ct, 1, SMPP_F1_ALLOW_CUSTOM_OPTIONS_OUT)) return;
    appendarg_t arg{ct, op};
    qe_foreach_oh_option(
        qe,
        [](qsp_option_t *o, void *a) {
            auto *x = static_cast<appendarg_t *>(a);
            smpp_appendoptional(x->ct, x->op, o);
        },
        &arg);
    smpp_add_hlr_optional(ct, op, qe);
}

// The fields both builders share: service_type, addresses, esm_class,
// registered_delivery, data_coding.
static void common_fields(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int command_id,
                          int receipt) {
    QE *qe = qepdu->qe;
    int len = 0;
    const char *st = connector_fqeoption_get2(conn(ct), qe, QSP_KW_SERVICETYPE, &len);
    if (st) smpp_op_setfield(op, &op->service_type, st, len);
    smpp_add_addresses(ct, op, qepdu, receipt);
    op->esm_class = smpp_get_esm_class(ct, qepdu, command_id, receipt);
    op->registered_delivery = smpp_dlrvalue(ct, qepdu->dlr, command_id, receipt);
    op->data_coding = qe_calculate_dcs(ct, qe, qepdu->charcode);
    if (op->data_coding < 0) op->data_coding = 0;
}

static void receipt_fields(connectorthread_t *ct, smpp_op_t *op, QE *qe, bool state) {
    // state is off for a receipt sent as submit_sm, which then gets neither the state nor the
    // message id as a TLV.
    if (state) {
        op->message_state2 =
            smpp_statusfromqsp(qe_option_getint(qe, QSP_KW_STATUS, SMPP_QSP_UNKNOWN));
        int len = 0;
        if (const char *id = qe_option_get2(qe, QSP_KW_MESSAGEIDIN, &len)) {
            // Written with its terminating NUL, as a C-octet string.
            smpp_op_setfield(op, &op->receipted_message_id, id, len);
            vbuf_appendbyte(&op->receipted_message_id, 0);
        }
    }
    smpp_set_network_error_code(ct, op, qe);
}

int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg) {
    if (!arg || !arg->qepdu) return -1;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    const int command_id = arg->command_id;
    const int ver = version(ct);
    xlog(XLOG_DEBUG, MSG_BUILD_ENTER, __func__, who(ct), ver);
    const int receipt = smpp_is_dlr(qe);
    const bool submit = command_id == static_cast<int>(SMPP_SUBMIT_SM);
    if (receipt && submit && ver < 34) return 6;

    const int placed = smpp_build_message(ct, op, qepdu, receipt ? SMPP_BUILD_RECEIPT : 0);
    // placed counts the header too, so a part with a header and no text does not count as empty.
    if (placed == 0 && flag(ct, 0, SMPP_F0_REJECT_EMPTY)) return 11;
    // 3.3 has no message_payload: a part that does not fit a short_message
    // would go out cut or empty.
    if (ver <= 33 && vbuf_length(&op->message_payload) > 0) {
        xlog(XLOG_WARNING, MSG_TOO_LONG_33, __func__, who(ct), placed);
        return 11;
    }
    common_fields(ct, op, qepdu, command_id, receipt);
    op->protocol_id = connector_getprotocolid(conn(ct), qe, 0);
    op->priority_flag = connector_getpriovalue(ct ? ct->cc : nullptr, qe, 0, 1);
    if (submit) {
        smpp_print_delivery_time(ct, op, qe);
        smpp_print_validity_period(ct, op, qe);
        // A positive connector setting wins over the entry's own REPLACEIFPRESENT.
        const int rip = ct && ct->cs && ct->cs->replace_if_present > 0
                            ? ct->cs->replace_if_present
                            : qe_option_getint(qe, QSP_KW_REPLACEIFPRESENT, 0);
        op->replace_if_present = rip > 0 ? rip : 0;
    } else {
        op->replace_if_present = 0;
    }
    if (ver > 33) {
        smpp_set_optionals(ct, op, qepdu);
        if (receipt) receipt_fields(ct, op, qe, !submit);
        if (flag(ct, 0, SMPP_F0_USESUBUNIT)) op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
        if (submit) {
            // The entry's value goes before the connector's. A negative one in the entry, other
            // than INT_MIN, sends no TLV and also keeps the connector's from being used.
            int ussd = qe_option_getint(qe, QSP_KW_SMPP_USSD_SERVICE_OP, INT_MIN);
            if (ussd == INT_MIN && ct && ct->cs) ussd = ct->cs->smpp_ussd_service_op;
            if (ussd >= 0) qsp_option_addint(&op->oh, SMPP_TLV_USSD_SERVICE_OP, ussd);
        }
        smpp_add_optionals(ct, op, qe);
    }
    op->header.command_id = static_cast<uint32_t>(command_id);
    return smpp_op_encode_submit_and_deliver(op, ver);
}

int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg) {
    if (!arg || !arg->qepdu) return -1;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    xlog(XLOG_DEBUG, MSG_DATA_ENTER, __func__, who(ct));
    const int receipt = smpp_is_dlr(qe);
    // data_sm has no short_message field, so the payload flag is set whatever the length.
    const int placed =
        smpp_build_message(ct, op, qepdu, SMPP_BUILD_PAYLOAD | (receipt ? SMPP_BUILD_RECEIPT : 0));
    if (placed == 0 && flag(ct, 0, SMPP_F0_REJECT_EMPTY)) return 11;
    common_fields(ct, op, qepdu, static_cast<int>(SMPP_DATA_SM), receipt);
    smpp_set_optionals(ct, op, qepdu);
    if (receipt) receipt_fields(ct, op, qe, true);
    op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
    const int snt = qe_option_getint(qe, QSP_KW_SOURCENETWORKTYPE, -1);
    if (snt >= 0 && snt <= 255) op->source_network_type = snt;
    const int vp = connector_get_vp(conn(ct), qe);
    // data_sm has no validity_period either; the period goes out as seconds to live, and a
    // negative one becomes 0.
    if (vp != CONNECTOR_VP_NONE) op->qos_time_to_live = vp < 0 ? 0 : vp;
    smpp_add_optionals(ct, op, qe);
    op->header.command_id = SMPP_DATA_SM;
    return smpp_op_encode_data(op);
}

// The same builder serves both commands; it reads arg->command_id to tell submit_sm from
// deliver_sm.
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, int command_id) {
    return smpp_push_op_qepdu(ct, command_id, smpp_build_submit, qepdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu) {
    return smpp_push_op_qepdu(ct, static_cast<int>(SMPP_DATA_SM), smpp_build_data, qepdu);
}

}  // extern "C"
