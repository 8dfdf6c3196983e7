// ucp_fields: the field helpers the message encoders and decoders share:
// addresses and the authentication code, message text, times and validity,
// extra services both ways, and the originator type (see ucp.h).
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "protocols/ucp/ucp.h"

namespace {

// Translates between a queued message and the text fields of a UCP operation. On the way out, the
// address, text, time and extra-service helpers read a qepdu_t or QE and fill a ucp_op_t or an
// XSer buffer. On the way in, ucp_parse_xser_and_msg runs ucp_xser_parse before it looks at the
// message text, because the elements found there decide which defaults the text gets. Binary
// values travel as hex digits, which unhex turns back into octets. No state is kept here between
// calls: results go into the objects the caller passes in.
constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTO_UCP = 4;  // calc_prototime's UCP format
constexpr int TON_INTERNATIONAL = 1;
constexpr int TON_ALPHANUMERIC = 5;
constexpr int CONNECTOR_F0_MTBILLING = 0x40;
constexpr int CONNECTOR_F0_USEDELTIME = 0x8000;
constexpr int BILLINGID_MAX = 20;
// In the MT billing form the id is cut to 16 characters because four digits follow it: 16 + 4 =
// 20, the same limit as BILLINGID_MAX.
constexpr int BILLINGID_MTBILLING = 16;

constexpr int XSER_UDH = 0x01;
constexpr int XSER_DCS = 0x02;
constexpr int XSER_BILLING = 0x0C;
constexpr int XSER_SINGLE_SHOT = 0x0D;
// Types from here up have no handling of their own. They are stored whole by ucp_xser_parse and
// sent again by ucp_xser_add_extra.
constexpr int XSER_FIRST_EXTRA = 0x0E;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

connector_t *conn(const connectorthread_t *ct) {
    return ct != nullptr && ct->cc != nullptr ? ct->cc->connector : nullptr;
}

// Without a thread record a flag reads as not set, so callers may pass a null ct.
bool flag0(const connectorthread_t *ct, int bit) {
    return ct != nullptr && (ct->connector_flags[0] & bit) != 0;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A negative value marks a character that is no hex digit; 0 is a valid result, so callers
    // must test for < 0.
    return -1;
}

// Hex digits into octets; false for an odd count or a non-hex digit.
bool unhex(const char *hex, int len, vbuf_t *out) {
    if (len % 2 != 0) return false;
    for (int i = 0; i < len; i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        // The octets before the bad digit are already in out at this point, so a caller has to
        // discard the buffer on false, as both callers below do.
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "1A" gives 1 * 16 + 10 = 26.
        vbuf_appendbyte(out, hi * 16 + lo);
    }
    return true;
}

// An empty text counts as all digits, so an empty numeric message keeps MT 2 in ucp_addmessage.
bool all_digits(const vbuf_t *v) {
    const char *p = vbuf_notnull(v);
    for (int i = 0; i < vbuf_length(v); i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Callback for ucp_xser_add_extra; arg is the XSer buffer. The stored value already begins with
// its type and length octets, as ucp_xser_parse saved it, so no new head is written.
void append_xser_extra(qsp_option_t *o, void *arg) {
    int len = 0;
    const char *v = qsp_option_get2(o, &len);
    vbuf_appendhex2(static_cast<vbuf_t *>(arg), v, len);
}

}  // namespace

extern "C" {

// --- addresses ---------------------------------------------------------------------

void ucp_append_alphanumeric(vbuf_t *out, const vbuf_t *address) {
    if (out == nullptr) return;
    vbuf_t gsm;
    char store[2 * 16];
    vbuf_initbuf(&gsm, store, sizeof store);
    // The packed form is made of GSM characters, so the Latin-1 address is converted into a
    // temporary buffer first and encoded from there.
    conv_iso88591_to_gsm(vbuf_notnull(address), vbuf_length(address), &gsm, ' ');
    encode_alphanumeric_address(&gsm, out);
    vbuf_freeptr(&gsm);
}

void ucp_addaddressinfo(ucp_op_t *op, connectorthread_t *ct, qepdu_t *pdu, int *ton, int flags) {
    // The caller sees -1 unless the alphanumeric check below runs, so -1 means that no type was
    // determined.
    if (ton != nullptr) *ton = -1;
    if (op == nullptr || pdu == nullptr) return;
    ucp_op_setfield(op, &op->field_adc, vbuf_notnull(&pdu->destaddr), vbuf_length(&pdu->destaddr));
    // The placeholder goes into the PDU itself, not just into the operation, so the type lookup
    // below and later users of this PDU see "00" as well.
    if (vbuf_length(&pdu->sourceaddr) == 0) vbuf_append(&pdu->sourceaddr, "00");
    const vbuf_t *src = &pdu->sourceaddr;
    int t = -1;
    // Without this flag t stays -1 and the originator is sent as plain text, even when it holds
    // letters.
    if ((flags & UCP_ADDR_ALPHANUMERIC) != 0) {
        t = connector_getaddrton(conn(ct), pdu->qe, 0, 1, vbuf_notnull(src));
        if (ton != nullptr) *ton = t;
    }
    if (t == TON_ALPHANUMERIC) {
        // The field is emptied first because the packed address is then built up in it by
        // appending.
        ucp_op_setfield(op, &op->field_oadc, "", 0);
        ucp_append_alphanumeric(&op->field_oadc, src);
    } else {
        ucp_op_setfield(op, &op->field_oadc, vbuf_notnull(src), vbuf_length(src));
    }
    if ((flags & UCP_ADDR_AUTHCODE) != 0) {
        int len = 0;
        // The message's own authentication code wins; the connector's default options are asked
        // only when the message has none. With neither, field_ac is left as it was.
        const char *ac = qe_option_get2(pdu->qe, QSP_KW_AUTHCODE, &len);
        if (ac == nullptr && ct != nullptr && ct->cs != nullptr)
            ac = qsp_oh_get2(&ct->cs->oh_default, QSP_KW_AUTHCODE, &len);
        if (ac != nullptr) ucp_op_setfield(op, &op->field_ac, ac, len);
    }
}

const char *ucp_ton2otoa(int ton) {
    if (ton == TON_INTERNATIONAL) return "1139";
    if (ton == TON_ALPHANUMERIC) return "5039";
    // Null means there is no originator type to send, so a caller must check before using the
    // result as text.
    return nullptr;
}

int ucp_otoa2ton(const char *otoa, int *npi) {
    // Three outcomes matter to callers: -1 for a missing type, 0 for a type that is present but
    // not one of the two known here, and the type of number otherwise.
    if (otoa == nullptr || *otoa == '\0') return -1;
    if (strcmp(otoa, "5039") == 0) return TON_ALPHANUMERIC;
    if (strcmp(otoa, "1139") == 0) {
        // The numbering plan is written only for this type. In the other cases *npi keeps the
        // caller's value, so it must be initialised beforehand.
        if (npi != nullptr) *npi = 1;
        return TON_INTERNATIONAL;
    }
    return 0;
}

// --- message text ---------------------------------------------------------------------

int ucp_addmessage(ucp_op_t *op, qepdu_t *pdu) {
    if (op == nullptr || pdu == nullptr) return 0;
    const int ot = op->header.operation;
    // MT 4 and the bit count NB are used only by operations 50 to 59; in the others 8-bit and UCS2
    // text goes out as MT 3.
    const bool op5x = ot >= 50 && ot <= 59;
    // An SMS message transfer gets no MT field, so its text is written as hex even when it is
    // numeric.
    const bool has_mt = ot != UCP_OP_SMS_MSG_TRANSFER;
    const vbuf_t *msg = &pdu->msg;
    const int len = vbuf_length(msg);
    int mt = 3;
    if (pdu->charcode == CHARCODE_8BIT || pdu->charcode == CHARCODE_UCS2) mt = op5x ? 4 : 3;
    // A numeric text travels as it stands: only digits keep the record
    // framed, so any other text goes as alphanumeric hex.
    else if (pdu->charcode == CHARCODE_NUMERIC && all_digits(msg))
        mt = 2;
    if (has_mt) op->field_mt = mt;
    // NB counts bits, not octets: a binary text of 140 octets gives 1120.
    if (mt == 4 && op5x) op->field_nb = len * 8;
    // Emptied first, since both branches below append to the field.
    ucp_op_setfield(op, &op->field_msg, "", 0);
    if (mt == 2 && has_mt)
        vbuf_append2(&op->field_msg, vbuf_notnull(msg), len);
    else
        vbuf_appendhex2(&op->field_msg, vbuf_notnull(msg), len);
    // The length is that of the message in octets, not the number of hex digits written, which is
    // twice as many.
    return len;
}

// --- times ---------------------------------------------------------------------------

void ucp_adddefdelivery(ucp_op_t *op, connectorthread_t *ct, QE *qe) {
    // With the USEDELTIME flag set the operation gets no deferred delivery at all, even if the
    // message carries a time.
    if (op == nullptr || qe == nullptr || flag0(ct, CONNECTOR_F0_USEDELTIME)) return;
    int64_t deltime = qe_option_gettime(qe, QSP_KW_DELTIME, -1);
    // A missing time reads as -1, so this one test covers both an absent and a zero or negative
    // value.
    if (deltime <= 0) return;
    op->field_dd = 1;
    ucp_op_setfield(op, &op->field_ddt, "", 0);
    calc_prototime(&op->field_ddt, static_cast<time_t>(deltime), PROTO_UCP, nullptr, 0);
}

// Returns 1 when a validity was written to out and 0 when the field should be left off. The
// relative validity in seconds is added to now and written as an absolute time.
int ucp_calcvp(connectorthread_t *ct, QE *qe, time_t now, vbuf_t *out) {
    if (out == nullptr) return 0;
    int vp = connector_get_vp(conn(ct), qe);
    if (vp == CONNECTOR_VP_NONE) return 0;
    bool proxy = ct != nullptr && connector_getmyproxycc(ct->cc) != nullptr;
    // A zero or negative validity is dropped, except on a proxied connection, where it is passed
    // on as a time that has come or gone.
    if (vp <= 0 && !proxy) return 0;
    // Up to the next whole minute: the centre keeps the message at least as
    // long as asked.
    int64_t t = static_cast<int64_t>(now) + vp;
    // The inner sum keeps the remainder within 0 to 59 for a negative t too. With now 1000 and vp
    // 65, t is 1065, the remainder is 45, and adding 15 gives 1080.
    if (t % 60 != 0) t += 60 - ((t % 60) + 60) % 60;
    calc_prototime(out, static_cast<time_t>(t), PROTO_UCP, nullptr, 0);
    return 1;
}

void ucp_addvp(ucp_op_t *op, connectorthread_t *ct, QE *qe) {
    if (op == nullptr) return;
    char store[16];
    vbuf_t vp;
    vbuf_initbuf(&vp, store, sizeof store);
    // field_vp is touched only when there is a validity to send, so otherwise it keeps what it
    // held.
    if (ucp_calcvp(ct, qe, xgetsecs2(__func__), &vp) != 0)
        ucp_op_setfield(op, &op->field_vp, vbuf_notnull(&vp), vbuf_length(&vp));
    vbuf_freeptr(&vp);
}

// Turns a DDMMYYhhmm local time into seconds from now, negative when it has passed. Both VP and
// DDT of a submission are read this way by set_times. A text that is not exactly ten digits is
// treated as absent, not as an error.
int ucp_parsevp(connectorchild_t *cc, const char *text, time_t now) {
    if (text == nullptr || strlen(text) != 10) return UCP_VP_ABSENT;
    for (int i = 0; i < 10; i++)
        if (text[i] < '0' || text[i] > '9') return UCP_VP_ABSENT;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::TIMEBUF, "ucp_parsevp", nameno(cc), text);
    // Reads the two digits at position i: for "0503241530", two(0) is 5 and two(2) is 3.
    auto two = [text](int i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
    struct tm tm {};
    tm.tm_mday = two(0);
    tm.tm_mon = two(2) - 1;
    int yy = two(4);
    // Two-digit years below 50 belong to the 2000s: 24 becomes 124, which is 2024 for struct tm,
    // while 99 stays 99 and means 1999.
    tm.tm_year = yy < 50 ? 100 + yy : yy;
    tm.tm_hour = two(6);
    tm.tm_min = two(8);
    // The date's own daylight-saving rule: a validity that ends on the other
    // side of a clock change would otherwise be an hour off.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return UCP_VP_ABSENT;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::VP, "ucp_parsevp", nameno(cc), static_cast<unsigned long>(t),
         static_cast<unsigned long>(now));
    // The difference is taken in 64 bits and then clamped, so a far date cannot wrap when it is
    // narrowed to int. INT32_MIN itself is kept out of the computed range.
    int64_t d = static_cast<int64_t>(t) - static_cast<int64_t>(now);
    if (d > INT32_MAX) d = INT32_MAX;
    if (d <= INT32_MIN) d = INT32_MIN + 1;
    return static_cast<int>(d);
}

// --- extra services ----------------------------------------------------------------------

void ucp_xser_add(vbuf_t *xser, int type, const void *data, int len) {
    if (xser == nullptr || len < 0) return;
    // The length octet cannot say more.
    if (len > 255) len = 255;
    char head[8];
    // Masking the type and capping the length keep each number to two digits, so the head is
    // exactly the four characters appended below.
    snprintf(head, sizeof head, "%02X%02X", type & 0xFF, len);
    vbuf_append2(xser, head, 4);
    vbuf_appendhex2(xser, data, len);
}

// Does the same for data that is hex text already; hexlen counts digits, so the cap is twice 255.
void ucp_xser_addhex(vbuf_t *xser, int type, const char *hex, int hexlen) {
    if (xser == nullptr || hexlen < 0) return;
    if (hexlen > 2 * 255) hexlen = 2 * 255;
    // Drops a lone last digit so that whole octets remain: 7 digits become 6, and the length octet
    // says 3.
    hexlen &= ~1;
    char head[8];
    snprintf(head, sizeof head, "%02X%02X", type & 0xFF, hexlen / 2);
    vbuf_append2(xser, head, 4);
    vbuf_append2(xser, hex, hexlen);
}

void ucp_xser_add_extra(vbuf_t *xser, QE *qe) {
    if (xser == nullptr) return;
    qe_foreach_keyed_option(qe, QSP_KW_XSER_EXTRA, append_xser_extra, xser);
}

// Writes the elements in a fixed order: user data header, DCS, billing id, single shot, then the
// stored extra elements. Each is left out when the message has nothing for it.
void ucp_xser_append(connectorthread_t *ct, vbuf_t *xser, qepdu_t *pdu) {
    if (xser == nullptr || pdu == nullptr) return;
    QE *qe = pdu->qe;
    if (pdu->udh != nullptr) {
        char store[160];
        vbuf_t udh;
        vbuf_initbuf(&udh, store, sizeof store);
        udh_generate(pdu->udh, &udh);
        if (vbuf_length(&udh) > 0)
            ucp_xser_add(xser, XSER_UDH, vbuf_notnull(&udh), vbuf_length(&udh));
        vbuf_freeptr(&udh);
    }
    int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    // A negative result means that no data coding scheme needs sending; 0 is a real value and is
    // sent.
    if (dcs >= 0) {
        unsigned char octet = static_cast<unsigned char>(dcs);
        ucp_xser_add(xser, XSER_DCS, &octet, 1);
    }
    int len = 0;
    if (const char *id = qe_option_get2(qe, QSP_KW_BILLINGID, &len)) {
        if (flag0(ct, CONNECTOR_F0_MTBILLING)) {
            int max = qe_option_getint(qe, QSP_KW_PDUSEQMAX, 1);
            int seq = pdu->seqno;
            char tail[8];
            // The tail is the number of parts and this part's number, both held within 0 to 99 so
            // that they take two digits each. Part 2 of 3 gives "0302".
            snprintf(tail, sizeof tail, "%02d%02d", max > 99 ? 99 : (max < 0 ? 0 : max),
                     seq > 99 ? 99 : (seq < 0 ? 0 : seq));
            char text[BILLINGID_MTBILLING + 8];
            int n = len < BILLINGID_MTBILLING ? len : BILLINGID_MTBILLING;
            // The text is built without a terminating zero, so its length n + 4 is passed on
            // explicitly. An id of 18 characters is cut to 16 and 20 are sent.
            memcpy(text, id, static_cast<size_t>(n));
            memcpy(text + n, tail, 4);
            ucp_xser_add(xser, XSER_BILLING, text, n + 4);
        } else {
            ucp_xser_add(xser, XSER_BILLING, id, len < BILLINGID_MAX ? len : BILLINGID_MAX);
        }
    }
    if (qe_option_getint(qe, QSP_KW_MESSAGEMODE, 0) == 2) {
        const unsigned char one = 1;
        ucp_xser_add(xser, XSER_SINGLE_SHOT, &one, 1);
    }
    ucp_xser_add_extra(xser, qe);
}

// Returns 0 on success or for an empty text, and -1 for bad hex or an unusable user data header.
// *dcs_seen is set to 1 when a DCS element was read and is otherwise untouched, so the caller must
// clear it first.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *text, int length, int *dcs_seen) {
    if (text == nullptr || length <= 0) return 0;
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::XSER_PARSING, "ucp_xser_parse", nameno(cc), length, length,
         text);
    char store[256];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, store, sizeof store);
    if (!unhex(text, length, &bytes)) {
        xlog(LOGC | XLOG_DEBUG, ucp_msg::XSER_BAD_HEX, "ucp_xser_parse", nameno(cc));
        vbuf_freeptr(&bytes);
        return -1;
    }
    // Options that the elements are about to set are cleared first, so that older values do not
    // mix with the received ones. This happens after the hex check: a text with bad hex changes
    // nothing in the message.
    for (int key : {QSP_KW_MSGCLASS, QSP_KW_CHARCODE, QSP_KW_MESSAGEMODE, QSP_KW_XSER_EXTRA})
        qe_option_delete(qe, key);
    auto *b = reinterpret_cast<const unsigned char *>(vbuf_notnull(&bytes));
    const int n = vbuf_length(&bytes);
    int rc = 0;
    int i = 0;
    // An element needs its two head octets and at least one data octet, which makes data[0]
    // readable below. A leftover of one or two octets is ignored.
    while (n - i >= 3) {
        const int type = b[i];
        const int len = b[i + 1];
        const unsigned char *data = b + i + 2;
        // An element never reaches past what was received.
        const int avail = n - i - 2 < len ? n - i - 2 : len;
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::XSER_TYPE, "ucp_xser_parse", nameno(cc), type, len);
        if (type == XSER_UDH) {
            int consumed = 0;
            qe_update_udh(qe, data, &consumed, avail, 0);
            // Without a header on the message the parse stops with an error. Options set by
            // earlier elements stay, so the caller must reject the message.
            if (qe == nullptr || qe->udh == nullptr) {
                xlog(LOGC | XLOG_DEBUG, ucp_msg::XSER_BAD_UDH, "ucp_xser_parse", nameno(cc));
                rc = -1;
                break;
            }
            qe_option_replace2(qe, QSP_KW_ORIGINAL_UDH, data, avail);
        } else if (type == XSER_DCS) {
            xlog(LOGC | XLOG_DEBUG, ucp_msg::XSER_DCS, "ucp_xser_parse", nameno(cc), data[0]);
            qe_parsedcs(qe, data[0]);
            if (dcs_seen != nullptr) *dcs_seen = 1;
            // Whatever its length octet says, the element is three octets.
            i += 3;
            continue;
        } else if (type == XSER_BILLING) {
            xlog(LOGC | XLOG_DEBUG, ucp_msg::XSER_BILLING, "ucp_xser_parse", nameno(cc), avail,
                 reinterpret_cast<const char *>(data));
            if (avail > 0)
                qe_option_replace2(qe, QSP_KW_BILLINGID, data,
                                   avail < BILLINGID_MAX ? avail : BILLINGID_MAX);
        } else if (type == XSER_SINGLE_SHOT) {
            // Any value but zero selects message mode 2, the mode for which ucp_xser_append writes
            // this element.
            if (avail >= 1 && data[0] != 0) qe_option_replaceint(qe, QSP_KW_MESSAGEMODE, 2);
        } else if (type >= XSER_FIRST_EXTRA) {
            xlog(LOGC | XLOG_DEBUG, ucp_msg::XSER_EXTRA, "ucp_xser_parse", nameno(cc), type, len);
            // Stored from the type octet on, head included, so that it can be sent again
            // unchanged. The option is added, not replaced, so several extra elements are kept.
            qe_option_add2(qe, QSP_KW_XSER_EXTRA, b + i, 2 + avail);
        }
        // Steps by the stated length, not by avail. An element cut short thus moves i beyond n and
        // ends the loop: with n = 4 and a length of 5, i becomes 7.
        i += 2 + len;
    }
    vbuf_freeptr(&bytes);
    return rc;
}

int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op) {
    if (op == nullptr || qe == nullptr) return -1;
    int dcs_seen = 0;
    if (vbuf_length(&op->field_xser) > 0 &&
        ucp_xser_parse(cc, qe, vbuf_notnull(&op->field_xser), vbuf_length(&op->field_xser),
                       &dcs_seen) != 0)
        return -1;
    int msglen = 0;
    if (vbuf_length(&op->field_msg) > 0) {
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::MSG_IN, "ucp_parse_xser_and_msg", nameno(cc),
             op->field_mt, qe_option_getint(qe, QSP_KW_CHARCODE, -1), op->field_mcls);
        if (op->field_mt == 4) {
            // The MCLs field counts only when XSer gave no message class, and a class of 1 is not
            // stored.
            if (qe_option_get(qe, QSP_KW_MSGCLASS) == nullptr && op->field_mcls >= 0 &&
                op->field_mcls != 1)
                qe_option_replaceint(qe, QSP_KW_MSGCLASS, op->field_mcls);
            // MT 4 means 8-bit data unless a DCS element has already said what the text is.
            if (dcs_seen == 0) qe_option_replaceint(qe, QSP_KW_CHARCODE, CHARCODE_8BIT);
        }
        // Only numeric text arrives as plain characters. Every other MT carries hex, which must
        // decode completely or the operation is refused.
        if (op->field_mt == 2) {
            msglen = connector_formatmessage_in(cc, qe, vbuf_notnull(&op->field_msg),
                                                vbuf_length(&op->field_msg));
        } else {
            char store[512];
            vbuf_t octets;
            vbuf_initbuf(&octets, store, sizeof store);
            bool ok = unhex(vbuf_notnull(&op->field_msg), vbuf_length(&op->field_msg), &octets);
            if (ok)
                msglen =
                    connector_formatmessage_in(cc, qe, vbuf_notnull(&octets), vbuf_length(&octets));
            vbuf_freeptr(&octets);
            if (!ok) return -1;
        }
    }
    // This covers a missing message field as well as a text for which formatting returned a length
    // of 0.
    if (msglen == 0 && cc != nullptr &&
        (connector_getflags(cc->connector, 0) & CONNECTOR_F0_REJECT_EMPTY) != 0) {
        xlog(LOGC | XLOG_INFO, ucp_msg::REJECT_EMPTY_IN, "ucp_parse_xser_and_msg", nameno(cc),
             qe_option_get(qe, QSP_KW_DESTADDR) != nullptr ? qe_option_get(qe, QSP_KW_DESTADDR)
                                                           : "");
        return -1;
    }
    return 0;
}

}  // extern "C"
