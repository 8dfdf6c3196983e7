// mmstype: see mmstype.h.
#include "message/mmstype.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "message/mimemail.h"
#include "message/qe.h"
#include "message/qspoption.h"
#include "message/wsp.h"

extern "C" {

// Indexed by the message type byte less 0x80, so 0x84 gives "M-Retrieve.conf". A reader must check
// the range first, as mms_dump does for 0x80 to 0x86.
const char *const mms_type[7] = {"M-Send.req",       "M-Send.conf",     "M-Notification.ind",
                                 "M-NotifyResp.ind", "M-Retrieve.conf", "M-Acknowledge.ind",
                                 "M-Delivery.ind"};
// Indexed by the Status byte less 0x80: 0x81 is "Retrieved". The QSP_STATUS values kept in the
// options are numbered differently; mm1_decodeto and mms_encode_tag convert between the two.
const char *const mms_status[5] = {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognized"};
const char *const mms_class[4] = {"personal", "advertisement", "informational", "auto"};
// Indexed by the Priority byte without its high bit, so 0x82 gives "high". The QSP_KW_PRIORITY
// option counts differently: 0 normal, 1 high, 2 low.
const char *const mms_priority[3] = {"low", "normal", "high"};
// The position of each name is its code on the wire, so entries must not be moved or removed. Code
// sent as 0x80 | index: text/plain is 3 and goes out as 0x83, the mixed multipart is 0x23 and goes
// out as 0xA3. The functions below rely on index 3 for the charset and on 0x33 for the related
// multipart with its parameters.
const char *const mms_wellknown_media[0x37] = {
    "*/*",
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.channel",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byteranges",
    "multipart/alternative",
    "application/*",
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.channelc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
};

}  // extern "C"

namespace {

using uchar = unsigned char;

// Indexed by the field code without its high bit, 0x01 to 0x18, for the warning about a field that
// does not belong to the message type. The order has to match the MMS_FN codes and log_names.
const char *const field_names[0x19] = {"UNKNOWN",
                                       "Bcc",
                                       "Cc",
                                       "Content-Location",
                                       "Content-Type",
                                       "Date",
                                       "Delivery-Report",
                                       "Delivery-Time",
                                       "Expiry",
                                       "From",
                                       "Message-Class",
                                       "Message-ID",
                                       "Message-Type",
                                       "MMS-Version",
                                       "Message-Size",
                                       "Priority",
                                       "Read-Reply",
                                       "Report-Allowed",
                                       "Response-Status",
                                       "Response-Text",
                                       "Sender-Visibility",
                                       "Status",
                                       "Subject",
                                       "To",
                                       "Transaction-ID"};
// Same order as field_names, but in the spelling of the PDU dump; read through mms_getfield, which
// checks the range.
const char *const log_names[0x19] = {"UNKNOWN",
                                     "BCC",
                                     "CC",
                                     "CONTENT_LOCATION",
                                     "CONTENT_TYPE",
                                     "DATE",
                                     "DELIVERY_REPORT",
                                     "DELIVERY_TIME",
                                     "EXPIRY",
                                     "FROM",
                                     "MESSAGE_CLASS",
                                     "MESSAGE_ID",
                                     "MESSAGE_TYPE",
                                     "MMS_VERSION",
                                     "MESSAGE_SIZE",
                                     "PRIORITY",
                                     "READ_REPLY",
                                     "REPORT_ALLOWED",
                                     "RESPONSE_STATUS",
                                     "RESPONSE_TEXT",
                                     "SENDER_VISIBILITY",
                                     "STATUS",
                                     "SUBJECT",
                                     "TO",
                                     "TRANSACTION_ID"};

// Message types (low 3 bits of type - 0x80) in which each field is accepted.
bool accepted(int code, int type) {
    // The whole type byte is compared, so the lists hold values such as 0x84 as they stand in the
    // message. A type outside 0x80 to 0x86 matches none of them and is left with the three fields
    // accepted for every type.
    auto in = [type](std::initializer_list<int> l) {
        for (int t : l)
            if (t == type) return true;
        return false;
    };
    // The code comes without its high bit. For example 0x17 (To) is accepted in a send request, a
    // retrieve confirmation and a delivery indication, but in a notification (0x82) mm1_decodeto
    // skips it with a warning.
    switch (code) {
        case 0x01:
        case 0x02:
        case 0x0F:
        case 0x10:
            return in({0x80, 0x84});
        case 0x03:
        case 0x0E:
            return type == 0x82;
        case 0x04:
        case 0x0D:
        case 0x18:
            // Content-Type, version and transaction id pass for every type. For Content-Type this
            // matters most: it ends the headers, so it cannot be skipped like another field.
            return true;
        case 0x05:
            return in({0x80, 0x84, 0x86});
        case 0x06:
            return in({0x80, 0x84});
        case 0x07:
        case 0x14:
            return type == 0x80;
        case 0x08:
            return in({0x80, 0x82});
        case 0x09:
        case 0x0A:
        case 0x16:
            return in({0x80, 0x82, 0x84});
        case 0x0B:
            return in({0x81, 0x84, 0x86});
        case 0x11:
            return in({0x83, 0x85});
        case 0x12:
        case 0x13:
            return type == 0x81;
        case 0x15:
            return in({0x83, 0x86});
        case 0x17:
            return in({0x80, 0x84, 0x86});
        // Message-Type (0x0C) ends up here too, but mm1_decodeto refuses a second one before it
        // asks.
        default:
            return false;
    }
}

const char *cc_name(connectorchild_t *cc) {
    // The empty string stands in when there is no instance or no hook is set, so the log lines can
    // be written without a connector.
    if (cc != nullptr && mime_connector_hooks.name != nullptr) return mime_connector_hooks.name(cc);
    return "";
}

// Bytes of a WSP value starting at p (an unknown field's value): -1 when it
// runs past end.
int skip_value(const uchar *p, const uchar *end) {
    if (p >= end) return -1;
    uchar b = *p;
    // A set high bit is a short integer, complete in this one byte.
    if (b >= 0x80) return 1;
    // 0 to 30 is a length followed by that many bytes: 03 and three more bytes give 4. The count
    // includes the length byte itself.
    if (b <= 30) return p + 1 + b <= end ? 1 + b : -1;
    // 31 announces that the length follows as a variable-length integer, for values longer than 30
    // bytes.
    if (b == 31) {
        const uchar *q = p + 1;
        uint32_t v = 0;
        if (wap_decode_varint2(&q, end, &v) < 0) return -1;
        // Compared unsigned against the bytes left before it is turned into an int, so a huge
        // length is refused here and cannot become a negative count.
        if (v > static_cast<uint32_t>(end - q)) return -1;
        return static_cast<int>(q - p) + static_cast<int>(v);
    }
    // What remains, 32 to 127, begins a text that runs to its zero byte. The terminator is
    // counted, and a text without one before end is an error.
    const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
    if (nul == nullptr) return -1;
    return static_cast<int>(static_cast<const uchar *>(nul) - p) + 1;
}

void settext(vbuf_t *vb, const char *text) {
    // Cutting the full length off the head empties the buffer, so the new text replaces the old
    // one.
    vbuf_truncatehead(vb, vbuf_length(vb));
    vbuf_append(vb, text);
}

// Appends two digits a byte to what vb already holds; mms_pdudump_oh depends on this to put the
// field name in front. Input past 4096 bytes is left out, which limits the output to 8192 digits.
void sethex(vbuf_t *vb, const void *buf, int len) {
    static const char hex[] = "0123456789ABCDEF";
    const auto *p = static_cast<const uchar *>(buf);
    for (int i = 0; i < len && i < 4096; ++i) {
        vbuf_appendbyte(vb, hex[p[i] >> 4]);
        vbuf_appendbyte(vb, hex[p[i] & 15]);
    }
}

}  // namespace

extern "C" {

// Builds a message in which nothing has been received yet. Fields where 0 is a real value start at
// -1, so that mms_dump and others can tell "absent" from "no"; reportallowed and messageclass stay
// at the 0 from calloc. Version and priority start with their wire defaults, 0x90 and 0x81
// (normal).
mms_t *mms_create(void) {
    auto *m = static_cast<mms_t *>(calloc(1, sizeof(mms_t)));
    m->dlr = -1;
    m->mmsversion = 0x90;
    m->priority = 0x81;
    m->readreply = -1;
    m->respstatus = -1;
    m->sendervisibility = -1;
    m->status = -1;
    m->date = -1;
    m->messagesize = -1;
    // The lists are given free as their release function, so an entry must come from malloc, as
    // mms_add_name makes it.
    m->to = pbuf_create(4, 4, free);
    m->cc = pbuf_create(4, 4, free);
    m->bcc = pbuf_create(4, 4, free);
    // The body part exists from the start: mm1_decodeto and mms_createfromqe use mms->body without
    // testing it.
    m->body = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return m;
}

// Releases the lists, strings and body that belong to the message. The qe pointer is merely
// borrowed and is left alone. A null message is accepted.
void mms_destroy(mms_t *mms) {
    if (mms == nullptr) return;
    pbuf_free(mms->to);
    pbuf_free(mms->cc);
    pbuf_free(mms->bcc);
    for (char *s : {mms->contentlocation, mms->from, mms->messageid, mms->resptext,
                    mms->transactionid, mms->expirydate, mms->pushid, mms->replacepushid})
        free(s);
    mimemail_freepart(mms->body);
    free(mms);
}

// Also clears the caller's pointer, so a second call finds null and does nothing.
void mms_destroy_ptr(mms_t **mms) {
    if (mms == nullptr) return;
    mms_destroy(*mms);
    *mms = nullptr;
}

// Reads a value length or a short integer and returns the bytes used, -1 on failure. 05 gives 5 in
// one byte, 1F 81 00 gives 128 in three, and 85 gives 5 as a short integer. The result is not
// compared with the bytes that follow, so each caller has to check that a length fits before using
// it.
int mms_decode_value(const uchar *p, const uchar *end, long *value) {
    if (p >= end) return -1;
    uchar b = *p;
    if (b <= 30) return *value = b, 1;
    if (b == 31) {
        const uchar *q = p + 1;
        uint32_t v = 0;
        if (wap_decode_varint2(&q, end, &v) < 0) return -1;
        *value = static_cast<long>(v);
        return static_cast<int>(q - p);
    }
    if (b & 0x80) return *value = b & 0x7F, 1;
    // 32 to 127 begin a text and are no number.
    return -1;
}

// Reads n bytes with the highest first: 01 00 gives 256. No bytes give 0. Eight bytes with the top
// bit set come out negative, so a caller that needs a time or size of at least 0 must look at the
// sign.
int mms_decode_multibyte(const uchar *p, const uchar *end, int n, int64_t *value) {
    if (n < 0 || n > 8 || end - p < n) return -1;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    *value = static_cast<int64_t>(v);
    return n;
}

// Long integer: a short length (at most 8) and that many bytes.
static int decode_longint(const uchar *p, const uchar *end, int64_t *value) {
    // The return value counts the length byte as well: 04 and four bytes give 5, and a lone 00
    // gives the value 0 and returns 1.
    if (p >= end || *p > 8) return -1;
    int n = mms_decode_multibyte(p + 1, end, *p, value);
    return n < 0 ? -1 : n + 1;
}

// Turns both time forms into an absolute time. After the value length comes 0x80 for an absolute
// time or 0x81 for seconds from now. For example 05 81 03 09 3A 80 means 604800 seconds from now,
// and 6 is returned.
int mms_decode_time(const uchar *p, const uchar *end, time_t *value) {
    long vl = 0;
    int n = mms_decode_value(p, end, &vl);
    // The token needs at least one byte, and the whole value must lie before end. From here on
    // vend bounds the reads, so an inner integer cannot reach into the next field.
    if (n < 0 || vl < 1 || vl > end - p - n) return -1;
    const uchar *q = p + n;
    const uchar *vend = q + vl;
    uchar token = *q++;
    int64_t v = 0;
    if (token == 0x80) {
        if (decode_longint(q, vend, &v) < 0) return -1;
        if (v < 0) v = 0;
    } else if (token == 0x81) {
        if (q >= vend) return -1;
        // A small number of seconds may come as a short integer: 81 85 is five seconds from now.
        // Otherwise a long integer with its own length is expected.
        if (*q & 0x80) {
            v = *q & 0x7F;
        } else if (*q < 1 || *q > 30 || decode_longint(q, vend, &v) < 0) {
            return -1;
        }
        v += xgetsecs2("mms_decode_time");
    } else {
        return -1;
    }
    *value = static_cast<time_t>(v);
    // Counted from the stated length and not from the bytes read, so extra bytes inside the value
    // are passed over and the next field is found.
    return static_cast<int>(vend - p);
}

// Appends the text up to its zero byte and returns the bytes used, terminator and quotes included.
// One leading quote and all trailing quotes are dropped: "a.jpg" with both quotes and its
// terminator takes 8 bytes and yields a.jpg. Angle brackets stay. Because it appends, callers that
// reuse a buffer empty it first.
int mms_parse_string(const uchar *p, const uchar *end, vbuf_t *out) {
    const uchar *s = p;
    if (s < end && *s == '"') ++s;
    const void *nul = s < end ? memchr(s, 0, static_cast<size_t>(end - s)) : nullptr;
    if (nul == nullptr) return -1;
    const auto *e = static_cast<const uchar *>(nul);
    int len = static_cast<int>(e - s);
    while (len > 0 && s[len - 1] == '"') --len;
    vbuf_append2(out, s, len);
    return static_cast<int>(e - p) + 1;
}

// Takes a plain text or a length, a charset and a text. Plain text reports charset 4, while the
// second form reports the number found in the message unchanged, so EA gives 106. No bytes are
// converted in either case.
int mms_parse_encoded_string(const uchar *p, const uchar *end, vbuf_t *out, int *charset) {
    if (p >= end) return -1;
    if (*p >= 32 && *p <= 127) {
        if (charset != nullptr) *charset = 4;
        return mms_parse_string(p, end, out);
    }
    long vl = 0;
    int n = mms_decode_value(p, end, &vl);
    if (n < 0 || vl > end - p - n) return -1;
    const uchar *vend = p + n + vl;
    const uchar *q = p + n;
    long cs = 0;
    int m = 0;
    // The charset is either a short integer or a long integer of up to 8 bytes. One of them has to
    // be there; a text directly after the length is refused.
    if (q < vend && (*q & 0x80)) {
        cs = *q & 0x7F;
        m = 1;
    } else if (q < vend && *q <= 8) {
        int64_t v = 0;
        m = decode_longint(q, vend, &v);
        cs = static_cast<long>(v);
    } else {
        m = -1;
    }
    if (m < 0) return -1;
    q += m;
    if (charset != nullptr) *charset = static_cast<int>(cs);
    if (q >= vend) return static_cast<int>(vend - p);  // no text: empty
    // 0x7F is the WSP quote octet, put before a text whose first byte is 0x80 or above so that it
    // is not taken for a number. It is not part of the text.
    if (*q == 0x7F) ++q;
    // The search stops at vend, so the terminator has to lie inside the stated length.
    int t = mms_parse_string(q, vend, out);
    if (t < 0) return -1;
    return static_cast<int>(q + t - p);
}

static int64_t now_secs() {
    return xgetsecs2("mms");
}

// Keeps the wire byte in the message and its counterpart in the options: 0x80 low becomes 2, 0x81
// normal 0, 0x82 high 1. Case 0x0F of mms_encode_tag is the reverse, so both must change together.
// An unknown byte is kept in the message and leaves the option as it was.
void mms_setpriority(mms_t *mms, int b) {
    mms->priority = b;
    xlog(XLOG_DEBUG, "X-MMS-Priority: %s\n",
         b == 0x80   ? "Low"
         : b == 0x81 ? "Normal"
         : b == 0x82 ? "High"
                     : "Unknown");
    if (mms->qe == nullptr) return;
    if (b == 0x80) qe_option_replaceint(mms->qe, QSP_KW_PRIORITY, 2);
    if (b == 0x81) qe_option_replaceint(mms->qe, QSP_KW_PRIORITY, 0);
    if (b == 0x82) qe_option_replaceint(mms->qe, QSP_KW_PRIORITY, 1);
}

// Stores the field in wire form, 0x90 being Read-Reply (0x10) with its high bit. mms_encode and
// mms_createfromqe pick it up from that header option. Without a qe just the flag is set.
void mms_setreadreply(mms_t *mms, int b) {
    mms->readreply = b == 0x80;
    if (mms->qe == nullptr) return;
    char h[2] = {static_cast<char>(0x90), static_cast<char>(b)};
    qe_option_add2(mms->qe, QSP_KW_HEADER, h, 2);
}

void mms_setmessageclass(mms_t *mms, int b) {
    mms->messageclass = b;
    if (mms->qe == nullptr) return;
    // 0x8A is Message-Class with its high bit. mms_encode copies these two bytes unchanged into
    // the message it writes.
    char h[2] = {static_cast<char>(0x8A), static_cast<char>(b)};
    qe_option_add2(mms->qe, QSP_KW_HEADER, h, 2);
}

// Appends a terminated copy that the list then owns. The length must not be negative; the source
// needs no terminator of its own.
void mms_add_name(pbuf_t **list, const char *ptr, int length) {
    if (*list == nullptr) *list = pbuf_create(4, 4, free);
    char *s = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    memcpy(s, ptr, static_cast<size_t>(length));
    s[length] = '\0';
    pbuf_append(*list, s);
}

static void setstr(char **dst, const vbuf_t *v) {
    // The old string is released first, so a field that occurs twice keeps its last value. From is
    // the exception: mm1_decodeto tests for it and keeps the first.
    free(*dst);
    *dst = strdup(vbuf_tostring(v));
}

// Decodes a binary message into mms and, if given, into qe's options. The type comes first, then a
// loop takes one field at a time until Content-Type or the end, then the rules that need all
// fields are applied, and the rest becomes the body. Returns 0, or -1 with the reason in status.
// Options set before a failure stay set.
int mm1_decodeto(mms_t *mms, QE *qe, const void *buf, int len, int *status, vbuf_t *statustext) {
    const auto *b = static_cast<const uchar *>(buf);
    const uchar *end = b + (len > 0 ? len : 0);
    auto fail = [&](int st, const char *text) {
        *status = st;
        if (statustext != nullptr && text != nullptr) settext(statustext, text);
        return -1;
    };
    // The level is tested first so that the hex text is not built for a log line that would be
    // dropped.
    if (log_get_level() >= XLOG_DEBUG) {
        vbuf_t hex;
        vbuf_init0(&hex);
        sethex(&hex, buf, len);
        xlog(XLOG_DEBUG, MMS_LOG_PARSING, "mm1_decodeto", vbuf_tostring(&hex));
        vbuf_freeptr(&hex);
    }
    if (len < 2) return fail(MMS_STATUS_CORRUPT, MMS_MSG_TOO_SHORT);
    // The type has to lead, because accepted() needs it to judge every field after it.
    if ((b[0] & 0x7F) != MMS_FN_MESSAGE_TYPE) return fail(MMS_STATUS_CORRUPT, MMS_MSG_NO_TYPE);
    const int type = b[1];
    mms->messagetype = type;
    if (qe != nullptr) qe_option_replaceint(qe, QSP_KW_MSGSUBTYPE, type);
    // One reading of the clock serves the whole message: it is the base of the validity period and
    // the sender time when no Date was sent.
    const int64_t now = now_secs();
    int64_t hdrdate = 0;
    // Report requests and class are held back until all fields are read, since a class of auto
    // cancels both requests and may come after them.
    int dlrflag = 0, rrbyte = 0, classbyte = 0;
    bool have_tid = false, ctype = false;
    const uchar *p = b + 2;
    // Starting at end means "no body" unless a Content-Type moves it.
    const uchar *bodystart = end;
    vbuf_t v;
    vbuf_init0(&v);
    // Keeps a field as it was received, code byte first, so that mms_encode can write it again
    // byte for byte. The length passed is the value's plus 1 for the code.
    auto header = [&](const uchar *start, int n) {
        if (qe != nullptr) qe_option_add2(qe, QSP_KW_HEADER, start, n);
    };
    int rc = 0;
    // Content-Type is the last header, and everything after it is body, so the loop must not read
    // on.
    while (!ctype && p < end) {
        const uchar *start = p;
        const int code = *p & 0x7F;
        const uchar *val = p + 1;
        // The parse functions append, so the text of the previous field has to go first.
        vbuf_truncatehead(&v, vbuf_length(&v));
        if (code == 0 || code > 0x18 || !(*p & 0x80)) {
            // Unknown codes and application headers are skipped whole.
            int n;
            // Without the high bit this is an application header: a name up to its zero byte, then
            // a value in one of the forms skip_value knows.
            if (!(*p & 0x80)) {
                const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
                n = nul == nullptr ? -1 : static_cast<int>(static_cast<const uchar *>(nul) - p) + 1;
                if (n > 0) {
                    int m = skip_value(p + n, end);
                    n = m < 0 ? -1 : n + m;
                }
            } else {
                int m = skip_value(val, end);
                n = m < 0 ? -1 : m + 1;
            }
            if (n < 0) {
                rc = fail(MMS_STATUS_CORRUPT, MMS_MSG_TRUNCATED);
                break;
            }
            p += n;
            continue;
        }
        if (code == MMS_FN_MESSAGE_TYPE) {
            // A second type would leave the fields before it judged by another type than those
            // after it, so the message is refused.
            xlog(XLOG_WARNING, MMS_LOG_TYPEAT, "mm1_decodeto", static_cast<int>(p - b));
            rc = fail(MMS_STATUS_CORRUPT, MMS_MSG_TYPE_NOT_FIRST);
            break;
        }
        if (!accepted(code, type)) {
            // A known field in the wrong message type does no harm and is passed over, provided
            // its end can be found.
            int m = code == MMS_FN_CONTENT_TYPE ? -1 : skip_value(val, end);
            if (m < 0) {
                rc = fail(MMS_STATUS_CORRUPT, MMS_MSG_TRUNCATED);
                break;
            }
            p = val + m;
            xlog(XLOG_WARNING, MMS_LOG_ILLEGAL, "mm1_decodeto", field_names[code],
                 static_cast<int>(p - b), type);
            continue;
        }
        // Stays -1 unless a case reads its value, so a plain break out of the switch reports the
        // field as truncated.
        int n = -1;
        int64_t iv = 0;
        time_t tv = 0;
        switch (code) {
            case MMS_FN_BCC:
            case MMS_FN_CC:
            case MMS_FN_TO:
                // Each occurrence adds one name to its list, so several To fields give several
                // recipients. The addresses are not stored in qe.
                n = mms_parse_encoded_string(val, end, &v, nullptr);
                if (n >= 0)
                    mms_add_name(code == MMS_FN_BCC  ? &mms->bcc
                                 : code == MMS_FN_CC ? &mms->cc
                                                     : &mms->to,
                                 vbuf_tostring(&v), vbuf_length(&v));
                break;
            case MMS_FN_CONTENT_LOCATION:
                n = mms_parse_string(val, end, &v);
                if (n >= 0) setstr(&mms->contentlocation, &v), header(start, n + 1);
                break;
            case MMS_FN_CONTENT_TYPE:
                n = mms_parse_contenttype(val, static_cast<int>(end - val), mms->body);
                ctype = true;
                // An unreadable Content-Type does not fail the message. The loop ends because
                // ctype is set, and the body starts at the field itself, so its bytes are kept
                // along with the rest. The header option added here is empty, and mms_encode skips
                // it.
                if (n < 0) {
                    header(start, 0);
                    bodystart = start;
                    n = 0;
                    p = start;
                    continue;
                }
                header(start, n + 1);
                break;
            case MMS_FN_DATE:
            case MMS_FN_MESSAGE_SIZE:
                // Date is not kept as a header option; it reaches qe after the loop as the sender
                // time. The size is stored both ways.
                n = decode_longint(val, end, &iv);
                if (n < 0) break;
                if (code == MMS_FN_DATE) {
                    mms->date = static_cast<time_t>(iv);
                    hdrdate = iv;
                } else {
                    mms->messagesize = static_cast<long>(iv);
                    header(start, n + 1);
                }
                break;
            case MMS_FN_DELIVERY_REPORT:
            case MMS_FN_READ_REPLY:
            case MMS_FN_REPORT_ALLOWED:
            case MMS_FN_MESSAGE_CLASS:
            case MMS_FN_MMS_VERSION:
            case MMS_FN_PRIORITY:
            case MMS_FN_RESPONSE_STATUS:
            case MMS_FN_SENDER_VISIBILITY:
            case MMS_FN_STATUS: {
                // With no byte left n stays -1 and the field counts as truncated. Otherwise the
                // value is a single byte, apart from a class given as text.
                if (val >= end) break;
                n = 1;
                const int byte = *val;
                if (code == MMS_FN_MESSAGE_CLASS && !(byte & 0x80)) {
                    // A class given as text: skip it whole.
                    n = mms_parse_string(val, end, &v);
                    // The name of such a class is not kept: messageclass stays 0 and no header
                    // option is written.
                    break;
                }
                switch (code) {
                    case MMS_FN_DELIVERY_REPORT:
                        // Just 0x80 means yes; every other byte counts as no.
                        dlrflag = byte == 0x80;
                        xlog(XLOG_DLR | XLOG_DEBUG, "%s: Delivery-Report %d\n", "mm1_decodeto",
                             dlrflag);
                        break;
                    case MMS_FN_READ_REPLY:
                        rrbyte = byte;
                        break;
                    case MMS_FN_REPORT_ALLOWED:
                        mms->reportallowed = byte == 0x80;
                        header(start, 2);
                        break;
                    case MMS_FN_MESSAGE_CLASS:
                        classbyte = byte;
                        mms_setmessageclass(mms, byte);
                        break;
                    case MMS_FN_MMS_VERSION:
                        mms->mmsversion = byte;
                        break;
                    case MMS_FN_PRIORITY:
                        mms_setpriority(mms, byte);
                        break;
                    case MMS_FN_RESPONSE_STATUS:
                        mms->respstatus = byte;
                        break;
                    case MMS_FN_SENDER_VISIBILITY:
                        mms->sendervisibility = byte;
                        header(start, 2);
                        break;
                    case MMS_FN_STATUS: {
                        mms->status = byte;
                        // Maps the wire byte to the QSP status, for instance 0x81 (Retrieved) to
                        // QSP_STATUS_DELIVERED and 0x83 (Deferred) to QSP_STATUS_QUEUED. 0 marks a
                        // byte without a counterpart.
                        int qs = byte == 0x80   ? QSP_STATUS_EXPIRED
                                 : byte == 0x81 ? QSP_STATUS_DELIVERED
                                 : byte == 0x82 ? QSP_STATUS_REJECTED
                                 : byte == 0x83 ? QSP_STATUS_QUEUED
                                 : byte == 0x84 ? QSP_STATUS_FAILED
                                                : 0;
                        if (qe != nullptr) {
                            // Deleted before it is set, so that an unknown byte leaves no status
                            // rather than an older one.
                            qe_option_delete(qe, QSP_KW_STATUS);
                            if (qs != 0) qe_option_replaceint(qe, QSP_KW_STATUS, qs);
                        }
                        xlog(XLOG_DEBUG, MMS_LOG_STATUSMAP, "mm1_decodeto", byte,
                             qs != 0 ? qs : 11);
                        break;
                    }
                }
                break;
            }
            case MMS_FN_DELIVERY_TIME:
            case MMS_FN_EXPIRY:
                n = mms_decode_time(val, end, &tv);
                if (n < 0) break;
                if (code == MMS_FN_DELIVERY_TIME) {
                    xlog(XLOG_DEBUG,
                         "%s: X-MMS-Delivery-Time: %ld (%ld seconds in the future), using %d "
                         "bytes\n",
                         "mm1_decodeto", static_cast<long>(tv), static_cast<long>(tv - now), n);
                    // Kept twice: as received in a header option, and as an absolute time in
                    // QSP_KW_DELTIME whichever form was sent.
                    header(start, n + 1);
                    if (qe != nullptr) qe_option_replacetime(qe, QSP_KW_DELTIME, tv);
                } else {
                    xlog(XLOG_DEBUG, "X-MMS-Expiry: now + %ld seconds\n",
                         static_cast<long>(tv - now));
                    // The validity period is in seconds from now, so the absolute time is turned
                    // back: an expiry of 3600 seconds ends up as about 3600 here. A time already
                    // past gives a negative value, which mms_encode treats as not set.
                    if (qe != nullptr)
                        qe_option_replaceint64(qe, QSP_KW_VP, static_cast<int64_t>(tv) - now);
                }
                break;
            case MMS_FN_FROM: {
                long vl = 0;
                int m = mms_decode_value(val, end, &vl);
                // At least the token byte is needed, and the value must fit in what is left.
                if (m < 0 || vl < 1 || vl > end - val - m) break;
                const uchar *tok = val + m;
                const uchar *vend = tok + vl;
                // 0x80 is followed by an address. 0x81 asks the receiver to fill in the sender, so
                // it carries none and mms->from stays as it is.
                if (*tok == 0x80) {
                    int k = mms_parse_encoded_string(tok + 1, vend, &v, nullptr);
                    if (k < 0) break;
                    if (mms->from != nullptr)
                        xlog(XLOG_WARNING, MMS_LOG_DUPFROM, "mm1_decodeto", type);
                    else
                        setstr(&mms->from, &v);
                } else if (*tok != 0x81) {
                    xlog(XLOG_WARNING, MMS_LOG_FROMBYTE, "mm1_decodeto", *tok);
                    vbuf_freeptr(&v);
                    *status = MMS_STATUS_ERROR;
                    return -1;
                }
                // Taken from the stated length, so bytes behind the address do not upset the next
                // field.
                n = static_cast<int>(vend - val);
                break;
            }
            case MMS_FN_MESSAGE_ID:
            case MMS_FN_RESPONSE_TEXT:
            case MMS_FN_TRANSACTION_ID:
                n = mms_parse_string(val, end, &v);
                if (n < 0) break;
                if (code == MMS_FN_MESSAGE_ID) {
                    setstr(&mms->messageid, &v);
                } else if (code == MMS_FN_RESPONSE_TEXT) {
                    setstr(&mms->resptext, &v);
                    header(start, n + 1);
                } else {
                    setstr(&mms->transactionid, &v);
                    // Checked after the loop, since the id may stand anywhere among the headers.
                    have_tid = true;
                    header(start, n + 1);
                }
                break;
            case MMS_FN_SUBJECT:
                n = mms_parse_encoded_string(val, end, &v, nullptr);
                // The subject lives in the options alone; mms has no copy, and without a qe it is
                // read and dropped.
                if (n >= 0 && qe != nullptr) qe_option_replace_vbuf(qe, QSP_KW_SUBJECT, &v);
                break;
            default:
                break;
        }
        // All cases meet here: a negative n means the value ran past the end or had a form it may
        // not have.
        if (n < 0) {
            rc = fail(MMS_STATUS_CORRUPT, MMS_MSG_TRUNCATED);
            break;
        }
        p = val + n;
        if (ctype) bodystart = p;
    }
    vbuf_freeptr(&v);
    if (rc < 0) return rc;
    // An id is needed to match a reply to its request. Retrieve confirmation (0x84) and delivery
    // indication (0x86) may come without one.
    if (!have_tid && type != 0x84 && type != 0x86) {
        xlog(XLOG_INFO, MMS_LOG_MISSING, "mm1_decodeto", "Transaction-ID:", type);
        *status = MMS_STATUS_CORRUPT;
        if (statustext != nullptr) {
            settext(statustext, "Header Transaction-ID: missing for message type ");
            vbuf_append(statustext, std::to_string(type).c_str());
        }
        return -1;
    }
    // Refused here rather than when the body is read for sending: a sender
    // gets its answer, and no queue holds a body no connector could send.
    const char *bodytype = mms->body->content_type;
    // 29 is the length of the common prefix, so the mixed, related and other WAP multiparts all
    // match. Just the leading count is read. A count that cannot be read gives -1 and passes;
    // mms_parse_binarybody then finds no parts.
    if (ctype && bodystart < end && bodytype != nullptr &&
        strncasecmp(bodytype, "application/vnd.wap.multipart", 29) == 0) {
        const int claimed = mms_binarybody_parts(bodystart, static_cast<int>(end - bodystart));
        if (claimed > MIME_MAX_PARTS) {
            xlog(XLOG_INFO, MMS_LOG_TOOMANYPARTS, "mm1_decodeto", static_cast<unsigned>(claimed),
                 MIME_MAX_PARTS);
            return fail(MMS_STATUS_CORRUPT, MMS_MSG_TOOMANYPARTS);
        }
    }
    // A Date of 0 counts as no date, and the time of decoding is used.
    if (qe != nullptr && (type == 0x80 || type == 0x84 || type == 0x86))
        qe_option_replacetime(qe, QSP_KW_SENDERTS,
                              static_cast<time_t>(hdrdate != 0 ? hdrdate : now));
    if (type == 0x80 || type == 0x84) {
        // Class 0x83 is an automatically generated message. It gets no delivery or read report, so
        // that reports do not cause further messages.
        if (classbyte == 0x83) {
            if (dlrflag) xlog(XLOG_DLR | XLOG_DEBUG, MMS_LOG_AUTODLR, "mm1_decodeto", dlrflag);
            if (rrbyte) xlog(XLOG_DEBUG, MMS_LOG_AUTORR, "mm1_decodeto", rrbyte);
            dlrflag = 0;
            rrbyte = 0;
        }
        mms->dlr = dlrflag;
        if (qe != nullptr && dlrflag) qe_option_replaceint(qe, QSP_KW_DLR, 1);
        // Called this late because the header option must not be written for a request that the
        // class has cancelled.
        if (rrbyte > 0) mms_setreadreply(mms, rrbyte);
    }
    if (ctype && bodystart < end) {
        // The body is stored twice, in the message for parsing into parts and in QSP_KW_MESSAGE,
        // from where mms_encode takes it.
        vbuf_append2(&mms->body->body, bodystart, static_cast<int>(end - bodystart));
        if (qe != nullptr)
            qe_option_replace2(qe, QSP_KW_MESSAGE, bodystart, static_cast<int>(end - bodystart));
    }
    *status = MMS_STATUS_OK;
    return 0;
}

// Returns a new message that the caller must destroy, or null with the reason in status. Both
// status and statustext may be null.
mms_t *mms_decode(QE *qe, const void *buf, int len, int *status, vbuf_t *statustext) {
    int dummy = 0;
    if (status == nullptr) status = &dummy;
    *status = MMS_STATUS_ERROR;
    mms_t *mms = mms_create();
    // Set before decoding, because mms_setpriority, mms_setreadreply and mms_setmessageclass write
    // through mms->qe and not through the qe argument of mm1_decodeto.
    mms->qe = qe;
    if (qe != nullptr) qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
    if (mm1_decodeto(mms, qe, buf, len, status, statustext) < 0) {
        mms_destroy(mms);
        return nullptr;
    }
    return mms;
}

int (*mms_submit_hook)(connectorchild_t *, QE *, mms_t *, const char *) = nullptr;

// Reads a content type in one of three forms and returns the bytes used: one byte with a table
// code (A3 is the mixed multipart), a length with a type and parameters, or plain text. The type,
// and any name, charset, related type and start found, go into part and replace older values.
int mms_parse_contenttype(const uchar *buf, int len, mimepart_t *part) {
    const uchar *end = buf + (len > 0 ? len : 0);
    if (buf >= end) return -1;
    const uchar b = *buf;
    xlog(XLOG_DEBUG, "Parsing content-type, b=%02x\n", b);
    if (b & 0x80) {
        int code = b & 0x7F;
        // 0x36 is the last index of the table; a higher code has no name and must not be looked
        // up.
        if (code > 0x36) return -1;
        free(part->content_type);
        part->content_type = strdup(mms_wellknown_media[code]);
        return 1;
    }
    vbuf_t v;
    vbuf_init0(&v);
    if (b < 32) {
        long vl = 0;
        int n = mms_decode_value(buf, end, &vl);
        if (n < 0 || vl > end - buf - n) return -1;
        const uchar *q = buf + n;
        const uchar *vend = q + vl;
        // Within the length form the type is again a code or a text. Parameters are read after a
        // code; after a text they are passed over.
        if (q < vend && (*q & 0x80)) {
            int code = *q & 0x7F;
            if (code > 0x36) return -1;
            free(part->content_type);
            part->content_type = strdup(mms_wellknown_media[code]);
            ++q;
            while (q < vend) {
                // Parameters read here are 0x01 charset, 0x05 name, 0x09 type of the root part and
                // 0x0A its start. If a value cannot be read, the loop ends and the parameters
                // found so far are kept.
                int param = *q++ & 0x7F;
                vbuf_truncatehead(&v, vbuf_length(&v));
                if (param == 0x01) {
                    if (q >= vend) break;
                    int64_t mib = 0;
                    if (*q & 0x80) {
                        mib = *q & 0x7F;
                        ++q;
                    } else {
                        int k = decode_longint(q, vend, &mib);
                        if (k < 0) break;
                        q += k;
                    }
                    // Character sets are numbered by their IANA MIBenum on the wire and otherwise
                    // in part->charset: 81 EA is a charset of 106 and sets 32. A number not listed
                    // is logged and leaves the charset unchanged.
                    if (mib == 3 || mib == 4)
                        part->charset = 3;
                    else if (mib == 106)
                        part->charset = 32;
                    else if (mib == 1000)
                        part->charset = 4;
                    else
                        xlog(XLOG_DEBUG, MMS_LOG_MIBENUM, "mms_parse_contenttype",
                             static_cast<long>(mib));
                } else if (param == 0x05 || param == 0x09 || param == 0x0A) {
                    int k = mms_parse_string(q, vend, &v);
                    if (k < 0) break;
                    q += k;
                    char **dst = param == 0x05   ? &part->name
                                 : param == 0x09 ? &part->related_type
                                                 : &part->related_start;
                    setstr(dst, &v);
                }
            }
        } else if (q < vend) {
            if (mms_parse_string(q, vend, &v) < 0) {
                vbuf_freeptr(&v);
                return -1;
            }
            setstr(&part->content_type, &v);
        }
        vbuf_freeptr(&v);
        // The stated length decides, so parameters that were not understood do not shift the
        // headers that follow.
        return static_cast<int>(vend - buf);
    }
    int n = mms_parse_string(buf, end, &v);
    if (n >= 0) setstr(&part->content_type, &v);
    vbuf_freeptr(&v);
    return n;
}

// Reads the announced number of parts without parsing them, -1 if the body is empty or the number
// unreadable. A larger number than int can hold is cut to INT32_MAX, so that it cannot turn
// negative and slip under the caller's limit.
int mms_binarybody_parts(const void *body, int len) {
    const auto *p = static_cast<const uchar *>(body);
    uint32_t count = 0;
    if (p == nullptr || len <= 0 || wap_decode_varint2(&p, p + len, &count) < 0) return -1;
    return count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
}

// Splits the raw body into mms->body->parts and returns how many were read: 0 without a body, -1
// when more are announced than MIME_MAX_PARTS. The raw body stays, and each part gets its own copy
// of its bytes.
int mms_parse_binarybody(mms_t *mms) {
    if (mms == nullptr || mms->body == nullptr || vbuf_length(&mms->body->body) == 0) return 0;
    // An earlier list is replaced, so a repeated call does not add the parts a second time.
    pbuf_free(mms->body->parts);
    mms->body->parts = pbuf_create(16, 16, mimemail_freepart_void);
    const auto *b = reinterpret_cast<const uchar *>(vbuf_tostring(&mms->body->body));
    const int len = vbuf_length(&mms->body->body);
    const uchar *end = b + len;
    const uchar *p = b;
    uint32_t count = 0;
    if (wap_decode_varint2(&p, end, &count) < 0) return 0;
    xlog(XLOG_DEBUG, "%s: Reading %d parts\n", "mms_parse_binarybody", static_cast<int>(count));
    // An empty part costs two bytes here and a whole MIME part in every
    // document written from the list: the MIME parser's limit holds here too.
    if (count > static_cast<uint32_t>(MIME_MAX_PARTS)) {
        xlog(XLOG_ERROR, MMS_LOG_TOOMANYPARTS, "mms_parse_binarybody", count, MIME_MAX_PARTS);
        return -1;
    }
    vbuf_t v;
    vbuf_init0(&v);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t hl = 0, bl = 0;
        const uchar *at = p;
        // Each part starts with the lengths of its headers and of its body. They are added in 64
        // bits, because two 32-bit lengths could wrap round to a small sum and pass the test.
        if (wap_decode_varint2(&p, end, &hl) < 0 || wap_decode_varint2(&p, end, &bl) < 0 ||
            static_cast<uint64_t>(hl) + bl > static_cast<uint64_t>(end - p)) {
            xlog(XLOG_ERROR, MMS_LOG_CORRUPT, "mms_parse_binarybody", static_cast<int>(hl),
                 static_cast<int>(bl), len);
            // The parts before the damaged one are kept, so the result can be lower than the
            // announced count.
            break;
        }
        xlog(XLOG_DEBUG, "%s: Part %d (at %x) has headerlen %d, bodylen %d\n",
             "mms_parse_binarybody", static_cast<int>(i), static_cast<unsigned>(at - b),
             static_cast<int>(hl), static_cast<int>(bl));
        mimepart_t *part =
            mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const uchar *hend = p + hl;
        // The content type comes first in the headers. If it cannot be read, the other headers are
        // skipped too, since their start is unknown, and the part is kept without them.
        int n = mms_parse_contenttype(p, static_cast<int>(hl), part);
        const uchar *q = n < 0 ? hend : p + n;
        while (q < hend) {
            int f = *q & 0x7F;
            // 0x0E is the location and 0x40 the content id; both set the name, and the later one
            // stays. mms_append_part writes the id in angle brackets first and the location last,
            // so a part written there gets its name back without brackets.
            if (f == 0x0E || f == 0x40) {
                vbuf_truncatehead(&v, vbuf_length(&v));
                int k = mms_parse_string(q + 1, hend, &v);
                if (k < 0) break;
                setstr(&part->name, &v);
                q += 1 + k;
            } else {
                // The form of an unknown header's value is not worked out, so reading stops.
                // Nothing but the rest of this part's headers is lost.
                xlog(XLOG_DEBUG, "Unknown part header %d\n", *q);
                break;
            }
        }
        xlog(XLOG_DEBUG, "%s: Copying body from pos 0x%04x, 0x%x bytes\n", "mms_parse_binarybody",
             static_cast<unsigned>(hend - b), static_cast<unsigned>(bl));
        // The body is located by the header length, so it is right however far the headers were
        // read.
        vbuf_append2(&part->body, hend, static_cast<int>(bl));
        pbuf_append(mms->body->parts, part);
        p = hend + bl;
    }
    vbuf_freeptr(&v);
    return pbuf_size(mms->body->parts);
}

// Returns the table position, which is the wire code, or -1 for a type that has to be written as
// text. Parts are compared without regard to case, the type of the whole message exactly.
static int media_index(const char *type, bool nocase) {
    if (type == nullptr) return -1;
    for (int i = 0; i < 0x37; ++i)
        if ((nocase ? strcasecmp(type, mms_wellknown_media[i])
                    : strcmp(type, mms_wellknown_media[i])) == 0)
            return i;
    return -1;
}

// Writes one part as header length, body length, content type, ids and body. The headers are built
// in buffers of their own because their length goes first. A ten-byte image/jpeg without an id
// starts 01 0A 9E.
void mms_append_part(vbuf_t *vbuf, const void *body, int bodylength, const char *contentid,
                     const char *contenttype) {
    xlog(XLOG_DEBUG, "mms_append_part: Part has contentid %s\n", contentid ? contentid : "<null>");
    const int idx = media_index(contenttype, true);
    xlog(XLOG_DEBUG, "mms_append_part: Part has contenttype %d (%s)\n", idx,
         contenttype ? contenttype : "<null>");
    vbuf_t ids;
    vbuf_init0(&ids);
    // The same name goes out twice, as a quoted content id in angle brackets and as the location,
    // so that a presentation can refer to the part either way. A null or empty id writes neither.
    if (contentid != nullptr && *contentid != '\0') {
        vbuf_appendbyte(&ids, 0xC0);
        vbuf_appendbyte(&ids, '"');
        vbuf_appendbyte(&ids, '<');
        vbuf_append(&ids, contentid);
        vbuf_appendbyte(&ids, '>');
        vbuf_appendbyte(&ids, 0);
        vbuf_appendbyte(&ids, 0x8E);
        wap_encode_text_string(&ids, contentid, -1);
    }
    vbuf_t ct;
    vbuf_init0(&ct);
    if (idx == 3) {
        // The charset names what the text really is: UTF-8 unless it is 7-bit.
        bool ascii = true;
        const auto *s = static_cast<const uchar *>(body);
        for (int i = 0; i < bodylength && ascii; ++i) ascii = s[i] < 0x80;
        // Length 3, then 83 for text/plain, 81 for the charset parameter and the charset as a
        // short integer: 83 is 3 (US-ASCII), EA is 106 (UTF-8). mms_parse_contenttype reads the
        // same four bytes back.
        vbuf_append2(&ct, ascii ? "\x03\x83\x81\x83" : "\x03\x83\x81\xEA", 4);
    } else if (idx >= 0) {
        vbuf_appendbyte(&ct, 0x80 | idx);
    } else {
        // A type outside the table is written out with its terminator; a missing one becomes an
        // empty text.
        vbuf_append(&ct, contenttype != nullptr ? contenttype : "");
        vbuf_appendbyte(&ct, 0);
    }
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(vbuf_length(&ct) + vbuf_length(&ids)));
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(bodylength));
    vbuf_appendbuf(vbuf, &ct);
    vbuf_appendbuf(vbuf, &ids);
    vbuf_append2(vbuf, body, bodylength);
    vbuf_freeptr(&ct);
    vbuf_freeptr(&ids);
}

// Writes the whole header field, code byte 0x84 included, which is the form mms_encode expects in
// a header option. The related type and the start are written for the related multipart; for other
// types they are ignored.
void mms_append_contenttype(vbuf_t *vbuf, const char *contenttype, const char *related,
                            const char *start) {
    vbuf_appendbyte(vbuf, 0x84);
    const int idx = media_index(contenttype, false);
    xlog(XLOG_DEBUG, "%s: Media idx %d\n", "mms_append_contenttype", idx);
    if (idx == 0x33) {
        // The length goes before the value, so it is worked out in advance: 1 for the type, the
        // related type plus 2 (code and terminator), the start plus 4 (code, two brackets,
        // terminator). For application/smil and a.smil that is 1 + 18 + 10 = 29. A change to the
        // bytes below must be made here too.
        int l = 1 + (related != nullptr ? static_cast<int>(strlen(related)) + 2 : 0) +
                (start != nullptr ? static_cast<int>(strlen(start)) + 4 : 0);
        xlog(XLOG_DEBUG, "%s: Total len %d, start=%s, related=%s\n", "mms_append_contenttype", l,
             start ? start : "", related ? related : "");
        wap_encode_value_length(vbuf, static_cast<uint32_t>(l));
        vbuf_appendbyte(vbuf, 0xB3);
        if (start != nullptr) {
            vbuf_appendbyte(vbuf, 0x8A);
            vbuf_appendbyte(vbuf, '<');
            vbuf_append(vbuf, start);
            vbuf_appendbyte(vbuf, '>');
            vbuf_appendbyte(vbuf, 0);
        }
        if (related != nullptr) {
            vbuf_appendbyte(vbuf, 0x89);
            vbuf_append(vbuf, related);
            vbuf_appendbyte(vbuf, 0);
        }
    } else if (idx >= 0) {
        vbuf_appendbyte(vbuf, 0x80 | idx);
    } else {
        vbuf_append(vbuf, contenttype != nullptr ? contenttype : "");
        vbuf_appendbyte(vbuf, 0);
    }
}

void mms_encode_time(vbuf_t *vbuf, time_t t) {
    // Writes the bare integer without a token or value length. A negative time would turn into a
    // huge unsigned number, so 0 is written.
    wap_encode_long_integer(vbuf, static_cast<uint64_t>(t < 0 ? 0 : t));
}

// Writes a value length, the token 0x81 and the seconds, the relative form that mms_decode_time
// reads. A negative span becomes 0.
void mms_encode_relativetime(vbuf_t *vbuf, long seconds) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_appendbyte(&v, 0x81);
    wap_encode_long_integer(&v, static_cast<uint64_t>(seconds < 0 ? 0 : seconds));
    wap_encode_value_length(vbuf, static_cast<uint32_t>(vbuf_length(&v)));
    vbuf_appendbuf(vbuf, &v);
    vbuf_freeptr(&v);
}

void mms_encode_encoded_string_value(vbuf_t *vbuf, const char *text, int len, int charset) {
    if (text == nullptr) {
        // A value of one byte, the token 0x81, stands for a missing text.
        vbuf_append2(vbuf, "\x01\x81", 2);
        return;
    }
    // The charset and text are encoded first, since their common length has to precede them.
    vbuf_t v;
    vbuf_init0(&v);
    wap_encode_parameter_value_integer_value(&v, static_cast<uint64_t>(charset));
    wap_encode_quoted_string(&v, text, len);
    wap_encode_value_length(vbuf, static_cast<uint32_t>(vbuf_length(&v)));
    vbuf_appendbuf(vbuf, &v);
    vbuf_freeptr(&v);
}

// Writes one field, code byte first. For text fields ptr is the text and value its length, with a
// negative value meaning up to the terminator. For numeric fields value is the number itself and
// ptr is not used. Priority and status take the values of the options and not the wire bytes.
void mms_encode_tag(vbuf_t *vbuf, int tag, const char *ptr, int64_t value) {
    vbuf_appendbyte(vbuf, 0x80 | tag);
    const int len = ptr == nullptr ? 0
                    : value < 0    ? static_cast<int>(strlen(ptr))
                                   : static_cast<int>(value);
    switch (tag) {
        case 0x03:
            wap_encode_quoted_string(vbuf, ptr != nullptr ? ptr : "", len);
            break;
        case 0x05:
        case 0x0E:
            wap_encode_long_integer(vbuf, static_cast<uint64_t>(value < 0 ? 0 : value));
            break;
        case 0x06:
        case 0x10:
            vbuf_appendbyte(vbuf, value != 0 ? 0x80 : 0x81);
            break;
        // Takes seconds from now, not a point in time; mms_encode subtracts the clock before it
        // calls.
        case 0x07:
        case 0x08:
            mms_encode_relativetime(vbuf, static_cast<long>(value));
            break;
        case 0x09:
            // 0x80 announces an address. With no address the token 0x81 is written, which leaves
            // it to the receiver to fill in the sender.
            if (ptr != nullptr && len > 0) {
                vbuf_t v;
                vbuf_init0(&v);
                vbuf_appendbyte(&v, 0x80);
                mms_encode_encoded_string_value(&v, ptr, len, 4);
                xlog(XLOG_DEBUG, "%s: encoded MMS_FN_FROM string `%s' has length %d\n",
                     "mms_encode_tag", ptr, vbuf_length(&v));
                wap_encode_value_length(vbuf, static_cast<uint32_t>(vbuf_length(&v)));
                vbuf_appendbuf(vbuf, &v);
                vbuf_freeptr(&v);
            } else {
                vbuf_append2(vbuf, "\x01\x81", 2);
            }
            break;
        // These go out unchanged, so the caller has to pass the wire byte with its high bit, such
        // as 0x80 for personal.
        case 0x0A:
        case 0x12:
            vbuf_appendbyte(vbuf, static_cast<int>(value));
            break;
        case 0x0B:
        case 0x13:
        case 0x18:
            if (tag == 0x18)
                xlog(XLOG_DEBUG, "%s: Transaction, ptr=%s, value=%ld\n", "mms_encode_tag",
                     ptr ? ptr : "<null>", static_cast<long>(value));
            wap_encode_text_string(vbuf, ptr != nullptr ? ptr : "", len);
            break;
        case 0x0D:
            vbuf_appendbyte(vbuf, 0x90);
            break;
        // Reverse of mms_setpriority: 1 is high, 2 is low and everything else normal.
        case 0x0F:
            vbuf_appendbyte(vbuf, value == 1 ? 0x82 : value == 2 ? 0x80 : 0x81);
            break;
        // Reverse of the status mapping in mm1_decodeto; a value without a counterpart is written
        // as 0x84, Unrecognized.
        case 0x15:
            vbuf_appendbyte(vbuf, value == 5   ? 0x80
                                  : value == 6 ? 0x82
                                  : value == 1 ? 0x81
                                  : value == 8 ? 0x83
                                               : 0x84);
            break;
        case 0x16:
        case 0x17:
            mms_encode_encoded_string_value(vbuf, ptr != nullptr ? ptr : "", len, 4);
            break;
        default:
            xlog(XLOG_WARNING, MMS_LOG_UNKNOWNTAG, tag);
    }
}

void mms_getaddrtype(const char *name, int *addrtype, int *len) {
    int t = -1, l = name != nullptr ? static_cast<int>(strlen(name)) : 0;
    if (name != nullptr) {
        const char *slash = strrchr(name, '/');
        if (slash == nullptr) {
            // Without a suffix an @ decides: mail with it, a phone number without it.
            t = strchr(name, '@') != nullptr ? 4 : 1;
        } else if (strncasecmp(slash, "/TYPE=", 6) == 0) {
            const char *w = slash + 6;
            t = strcasecmp(w, "PLMN") == 0   ? 1
                : strcasecmp(w, "IPV4") == 0 ? 2
                : strcasecmp(w, "IPV6") == 0 ? 3
                                             : -1;
            if (t != -1)
                l = static_cast<int>(slash - name);
            else
                xlog(XLOG_ERROR, MMS_LOG_ADDRFORMAT, "mms_getaddrtype", name);
        } else {
            l = static_cast<int>(slash - name);
        }
    }
    if (addrtype != nullptr) *addrtype = t;
    if (len != nullptr) *len = l;
}

// Puts the type suffix back that mms_getaddrtype leaves out: 12345 with type 1 becomes
// 12345/TYPE=PLMN. Mail addresses go without one, and for an unknown type an @ again tells them
// from numbers. The address needs no terminator at addrlen.
void mms_append_address(vbuf_t *vbuf, int tag, const char *addr, int addrlen, int addrtype) {
    std::string a(addr, static_cast<size_t>(addrlen));
    switch (addrtype) {
        case 2:
            a += "/TYPE=IPV4";
            break;
        case 3:
            a += "/TYPE=IPV6";
            break;
        case 1:
            a += "/TYPE=PLMN";
            break;
        case -1:
            if (a.find('@') == std::string::npos) a += "/TYPE=PLMN";
            break;
        default:
            break;
    }
    xlog(XLOG_DEBUG, "%s: Setting %s address to `%.*s', type %d\n", "mms_append_address",
         tag == MMS_FN_FROM ? "from" : "to", static_cast<int>(a.size()), a.c_str(), addrtype);
    mms_encode_tag(vbuf, tag, a.c_str(), static_cast<int64_t>(a.size()));
}

void mms_encode_address(vbuf_t *vbuf, int tag, const char *address) {
    int type = -1, len = 0;
    // Split and put together again, a phone number gets its suffix exactly once, whether or not it
    // came with one. The address must not be null.
    mms_getaddrtype(address, &type, &len);
    mms_append_address(vbuf, tag, address, len, type);
}

void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type) {
    mms_append_address(vbuf, MMS_FN_FROM, addr, len, type);
}

void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type) {
    mms_append_address(vbuf, MMS_FN_TO, addr, len, type);
}

// Moves the type out of the address text into an option of its own. 12345/TYPE=PLMN leaves 12345
// in addrkey and 1 in addrtypekey. An unknown type leaves the type option as it was.
void mms_fixaddresstype(connectorchild_t *cc, QE *qe, int addrkey, int addrtypekey) {
    const char *addr = qe_option_get(qe, addrkey);
    if (addr == nullptr) return;
    int type = -1, len = 0;
    mms_getaddrtype(addr, &type, &len);
    xlog(XLOG_DEBUG, "%s: %s dest %.*s, type %d\n", "mms_fixaddresstype", cc_name(cc), len, addr,
         type);
    if (len != static_cast<int>(strlen(addr))) {
        // Copied before the replacement, because addr comes from the very option that is being
        // replaced.
        std::string shortened(addr, static_cast<size_t>(len));
        qe_option_replace(qe, addrkey, shortened.c_str());
    }
    if (type != -1) qe_option_replaceint(qe, addrtypekey, type);
}

void mms_fixaddresstypes(connectorchild_t *cc, QE *qe) {
    xlog(XLOG_DEBUG, "%s: %s enter\n", "mms_fixaddresstypes", cc_name(cc));
    mms_fixaddresstype(cc, qe, QSP_KW_SOURCEADDR, QSP_KW_SOURCEADDRTYPE);
    mms_fixaddresstype(cc, qe, QSP_KW_DESTADDR, QSP_KW_DESTADDRTYPE);
}

// Empties vbuf and writes the leading fields: type, transaction id, version and date, in this
// order because a decoder needs the type first. A type of -1 means a send request. transaction and
// version are appended as they are, so they must be complete fields with their code byte, as the
// transactiontag from mms_encode is.
void mms_init(vbuf_t *vbuf, int messagetype, const void *transaction, int transactionlen,
              const void *version, int versionlen) {
    vbuf_truncatehead(vbuf, vbuf_length(vbuf));
    vbuf_appendbyte(vbuf, 0x8C);
    vbuf_appendbyte(vbuf, messagetype == -1 ? 0x80 : messagetype);
    if (transaction != nullptr)
        vbuf_append2(vbuf, transaction, transactionlen);
    else if (messagetype != 0x84)
        mms_encode_tag(vbuf, MMS_FN_TRANSACTION_ID, "0123456789", -1);
    if (version != nullptr)
        vbuf_append2(vbuf, version, versionlen);
    else
        vbuf_append2(vbuf, "\x8D\x90", 2);
    mms_encode_tag(vbuf, MMS_FN_DATE, nullptr, now_secs());
}

const char *mms_getfield(int field) {
    return field > 0 && field <= 0x18 ? log_names[field] : "UNKNOWN";
}

// Makes sure qe->mms exists and is filled from the options. Parts and header fields are handled
// separately, so a message that already has one of them gets just what it lacks, and repeated
// calls are cheap.
void mms_createfromqe(QE *qe) {
    if (qe == nullptr) return;
    auto *mms = static_cast<mms_t *>(qe->mms);
    if (mms == nullptr) {
        mms = mms_create();
        qe->mms = mms;
    }
    // A null list means the body was not split yet. The raw body is loaded again from the option
    // first, which replaces what was there.
    if (mms->body->parts == nullptr) {
        int len = 0;
        const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
        vbuf_truncatehead(&mms->body->body, vbuf_length(&mms->body->body));
        if (msg != nullptr) vbuf_append2(&mms->body->body, msg, len);
        mms_parse_binarybody(mms);
    }
    // A set qe marks a message whose fields are already in place, such as one from mms_decode. It
    // must be tested after the parts, because mm1_decodeto does not split the body.
    if (mms->qe != nullptr) return;
    mms->qe = qe;
    // The sender's time if known, otherwise QSP_KW_STARTSECS, otherwise 0. A Date header among the
    // options overrides it below.
    mms->date = static_cast<time_t>(
        qe_option_gettime(qe, QSP_KW_SENDERTS, qe_option_gettime(qe, QSP_KW_STARTSECS, 0)));
    // The callback is a lambda without captures, which a plain function pointer requires, so it
    // gets both pointers through this struct.
    struct Ctx {
        mms_t *mms;
        QE *qe;
    } ctx{mms, qe};
    qe_foreach_keyed_option(
        qe, QSP_KW_HEADER,
        [](qsp_option_t *o, void *arg) {
            auto *c = static_cast<Ctx *>(arg);
            if (o->flags & QSP_OPTION_DELETED) return;
            const int n = vbuf_length(&o->vbuf);
            if (n == 0) return;
            const auto *b = reinterpret_cast<const uchar *>(vbuf_tostring(&o->vbuf));
            const uchar *end = b + n;
            const int code = b[0] & 0x7F;
            int64_t iv = 0;
            time_t tv = 0;
            // Takes everything after the code byte. strndup stops at a zero byte and adds its own,
            // so it does not matter whether the option includes the terminator.
            auto text = [&](char **dst) {
                free(*dst);
                *dst = strndup(reinterpret_cast<const char *>(b + 1), static_cast<size_t>(n - 1));
            };
            switch (code) {
                case MMS_FN_DATE:
                    // The integer has to fill the option exactly; a damaged one leaves the earlier
                    // date in place.
                    if (n >= 2 && decode_longint(b + 1, end, &iv) == n - 1) c->mms->date = iv;
                    break;
                case MMS_FN_MESSAGE_SIZE:
                    if (n >= 2 && decode_longint(b + 1, end, &iv) == n - 1)
                        c->mms->messagesize = iv;
                    break;
                case MMS_FN_DELIVERY_TIME:
                    if (mms_decode_time(b + 1, end, &tv) > 0)
                        qe_option_replacetime(c->qe, QSP_KW_DELTIME, tv);
                    break;
                case MMS_FN_MESSAGE_CLASS:
                    if (n >= 2) c->mms->messageclass = b[1];
                    break;
                case MMS_FN_MESSAGE_ID:
                    text(&c->mms->messageid);
                    break;
                case MMS_FN_READ_REPLY:
                    if (n >= 2) c->mms->readreply = b[1] == 0x80;
                    break;
                case MMS_FN_REPORT_ALLOWED:
                    if (n >= 2) c->mms->reportallowed = b[1] == 0x80;
                    break;
                case MMS_FN_RESPONSE_STATUS:
                    if (n >= 2) c->mms->respstatus = b[1];
                    break;
                case MMS_FN_RESPONSE_TEXT:
                    if (n > 1) text(&c->mms->resptext);
                    break;
                case MMS_FN_SENDER_VISIBILITY:
                    if (n >= 2) c->mms->sendervisibility = b[1];
                    break;
                default:
                    break;
            }
        },
        &ctx);
}

// Writes the message described by qe's options to the end of vbuf. A first pass finds the fields
// that must lead, a second collects the others, and the fields are then written in a fixed order
// with Content-Type and body last. Which fields appear depends on the type t, in line with
// accepted().
void mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, vbuf_t **transactiontag,
                const vbuf_t *sourceaddr, const vbuf_t *destaddr) {
    const int t = qe_option_getint(qe, QSP_KW_MSGSUBTYPE, 0x80);
    const int startlen = vbuf_length(vbuf);
    const char *name = cc_name(cc);
    vbuf_appendbyte(vbuf, 0x8C);
    wap_encode_short_integer(vbuf, t & 0x7F);
    xlog(XLOG_DEBUG, "%s: %s Found %d options for type %d\n", "mms_encode", name,
         qsp_oh_noptions(&qe->oh), t);
    // The tag handed back points into qe's own option, so it holds just as long as that option
    // does. It stays null when an id is made up from qe_id_s.
    if (transactiontag != nullptr) *transactiontag = nullptr;
    const qsp_option_t *tid = nullptr, *ver = nullptr, *ctype = nullptr;
    int64_t sendts = -1;
    int rr = 0;
    bool extra = false;
    vbuf_t copied;
    vbuf_init0(&copied);
    const pbuf_t *opts = &qe->oh.options;
    // Transaction id and version go directly behind the type, wherever they stand among the
    // options, hence this separate pass. If one occurs twice, the last is used.
    for (int i = 0; i < pbuf_size(opts); ++i) {
        auto *o = static_cast<const qsp_option_t *>(pbuf_getat(opts, i));
        if (o->key != QSP_KW_HEADER || (o->flags & QSP_OPTION_DELETED) ||
            vbuf_length(&o->vbuf) == 0)
            continue;
        int code = vbuf_tostring(&o->vbuf)[0] & 0x7F;
        if (code == MMS_FN_TRANSACTION_ID) tid = o;
        if (code == MMS_FN_MMS_VERSION) ver = o;
    }
    if (tid != nullptr) {
        vbuf_appendbuf(vbuf, &tid->vbuf);
        if (transactiontag != nullptr) *transactiontag = const_cast<vbuf_t *>(&tid->vbuf);
    } else {
        mms_encode_tag(vbuf, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    }
    if (ver != nullptr)
        vbuf_appendbuf(vbuf, &ver->vbuf);
    else
        vbuf_append2(vbuf, "\x8D\x90", 2);
    for (int i = 0; i < pbuf_size(opts); ++i) {
        auto *o = static_cast<const qsp_option_t *>(pbuf_getat(opts, i));
        if ((o->flags & QSP_OPTION_DELETED) || o->key <= 0) continue;
        const int olen = vbuf_length(&o->vbuf);
        const auto *ob = reinterpret_cast<const uchar *>(vbuf_tostring(&o->vbuf));
        switch (o->key) {
            case QSP_KW_SUBJECT:
                mms_encode_tag(vbuf, MMS_FN_SUBJECT, vbuf_tostring(&o->vbuf), olen);
                break;
            case QSP_KW_HEADER: {
                if (olen == 0) {
                    xlog(XLOG_DEBUG, "%s: %s Found zero length option!\n", "mms_encode", name);
                    break;
                }
                const int code = ob[0] & 0x7F;
                switch (code) {
                    // These need no translation. They are gathered in wire form and written in one
                    // go after the status.
                    case 0x03:
                    case 0x0B:
                    case 0x0E:
                    case 0x11:
                    case 0x12:
                    case 0x13:
                    case 0x14:
                        vbuf_append2(&copied, ob, olen);
                        break;
                    case 0x04:
                        // Held back to the end, since a decoder takes everything after
                        // Content-Type as body.
                        ctype = o;
                        break;
                    case 0x05:
                        // The length byte must agree with the option's size: 85 04 and four bytes
                        // make 6, and 4 + 2 fits. Date and QSP_KW_SENDERTS set the same variable,
                        // so the later option decides.
                        if (olen >= 2 && ob[1] <= 8 && ob[1] + 2 <= olen) {
                            int64_t v = 0;
                            mms_decode_multibyte(ob + 2, ob + olen, ob[1], &v);
                            sendts = v;
                        }
                        break;
                    case 0x0A:
                        if (olen > 1) vbuf_append2(&copied, ob, olen);
                        break;
                    case 0x10:
                        // Just remembered, because Read-Reply is written for two message types and
                        // only when it says yes.
                        if (olen > 1) rr = ob[1];
                        break;
                    default:
                        break;
                }
                break;
            }
            case QSP_KW_SENDERTS:
                sendts = strtoll(vbuf_tostring(&o->vbuf), nullptr, 0);
                break;
            case QSP_KW_EXTRA_DESTADDR:
                extra = true;
                break;
            default:
                break;
        }
    }
    if (t == 0x83 || t == 0x86) {
        // Only the statuses with an MMS counterpart are written.
        const int st = qe_option_getint(qe, QSP_KW_STATUS, 0);
        if (st == 5 || st == 6 || st == 3 || st == 1 || st == 8)
            mms_encode_tag(vbuf, MMS_FN_STATUS, nullptr, st);
    }
    vbuf_appendbuf(vbuf, &copied);
    vbuf_freeptr(&copied);
    const int prio = qe_option_getint(qe, QSP_KW_PRIORITY, 0);
    // Normal priority is the default and is left out.
    if (prio == 1 || prio == 2) mms_encode_tag(vbuf, MMS_FN_PRIORITY, nullptr, prio);
    const char *src = sourceaddr != nullptr ? vbuf_tostring(sourceaddr) : "";
    const char *dst = destaddr != nullptr ? vbuf_tostring(destaddr) : "";
    if (t == 0x80 || t == 0x84) {
        // An instance may decide about reports by the addresses; without one, or without the hook,
        // the option decides.
        int dlr = cc != nullptr && mime_connector_hooks.dlrvalue != nullptr
                      ? mime_connector_hooks.dlrvalue(cc, qe, src, dst)
                      : qe_option_getint(qe, QSP_KW_DLR, 0);
        if (dlr > 0) mms_encode_tag(vbuf, MMS_FN_DELIVERY_REPORT, nullptr, 1);
        if (rr == 0x80) mms_encode_tag(vbuf, MMS_FN_READ_REPLY, nullptr, 1);
    }
    const int64_t now = now_secs();
    if (t == 0x80 || t == 0x84 || t == 0x86)
        mms_encode_tag(vbuf, MMS_FN_DATE, nullptr, sendts >= 0 ? sendts : now);
    if (*src != '\0') mms_encode_address(vbuf, MMS_FN_FROM, src);
    // The default lies below 0, so a missing period and one of 0 or less are treated alike: no
    // expiry is written, except in a notification, which has to carry one and gets 604800 seconds,
    // seven days.
    const int64_t vp = qe_option_getint64(qe, QSP_KW_VP, INT_MIN);
    if (t == 0x82 && vp <= 0)
        mms_encode_tag(vbuf, MMS_FN_EXPIRY, nullptr, 604800);
    else if (vp > 0)
        mms_encode_tag(vbuf, MMS_FN_EXPIRY, nullptr, vp);
    const int ccflags =
        cc != nullptr && mime_connector_hooks.flags != nullptr ? mime_connector_hooks.flags(cc) : 0;
    // Flag 0x8000 of the connector suppresses the delivery time even if one is set.
    if (t == 0x80 && !(ccflags & 0x8000)) {
        int64_t deltime = qe_option_gettime(qe, QSP_KW_DELTIME, -1);
        // A time not in the future has nothing to wait for.
        if (deltime >= 0 && deltime > now)
            mms_encode_tag(vbuf, MMS_FN_DELIVERY_TIME, nullptr, deltime - now);
    }
    if (t == 0x80 || t == 0x84 || t == 0x86) {
        if (*dst != '\0') mms_encode_address(vbuf, MMS_FN_TO, dst);
        if (extra) {
            // Every further recipient gets a To field of its own, with its type suffix handled
            // like the first.
            for (int i = 0; i < pbuf_size(opts); ++i) {
                auto *o = static_cast<const qsp_option_t *>(pbuf_getat(opts, i));
                if (o->key != QSP_KW_EXTRA_DESTADDR || (o->flags & QSP_OPTION_DELETED)) continue;
                xlog(XLOG_DEBUG, "%s: %s extra destination `%.*s'\n", "mms_encode", name,
                     vbuf_length(&o->vbuf), vbuf_tostring(&o->vbuf));
                mms_encode_address(vbuf, MMS_FN_TO, vbuf_tostring(&o->vbuf));
            }
        }
    }
    if (t == 0x81 || t == 0x84 || t == 0x86)
        mms_encode_tag(vbuf, MMS_FN_MESSAGE_ID, qe_id_s(qe), -1);
    if (t == 0x82) {
        // A notification states size and class in any case: 255 bytes when QSP_KW_MESSAGELEN is
        // not set, and class 0x80, personal.
        mms_encode_tag(vbuf, MMS_FN_MESSAGE_SIZE, nullptr,
                       qe_option_get(qe, QSP_KW_MESSAGELEN) != nullptr
                           ? qe_option_getint64(qe, QSP_KW_MESSAGELEN, 255)
                           : 255);
        mms_encode_tag(vbuf, MMS_FN_MESSAGE_CLASS, nullptr, 0x80);
    }
    int mlen = 0;
    const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &mlen);
    if ((t == 0x80 || t == 0x84) && msg != nullptr) {
        // The stored field is used with its parameters. Without one 84 A3 is written, the mixed
        // multipart, so a body kept in another format needs its own Content-Type option.
        if (ctype != nullptr)
            vbuf_appendbuf(vbuf, &ctype->vbuf);
        else
            vbuf_append2(vbuf, "\x84\xA3", 2);
        xlog(XLOG_DEBUG, "%s: %s Adding %d bytes\n", "mms_encode", name, mlen);
        vbuf_append2(vbuf, msg, mlen);
    }
    xlog(XLOG_DEBUG, "%s: %s Encoded into %d bytes\n", "mms_encode", name,
         vbuf_length(vbuf) - startlen);
}

// Appends each live option as a blank, its name, a colon and the value. Header options are named
// by their field code and shown in hex, code byte included. Message-Class is left out, as are
// options without a keyword.
void mms_pdudump_oh(connectorchild_t *cc, const qsp_oh_t *oh, vbuf_t *vbuf) {
    for (int i = 0; i < pbuf_size(&oh->options); ++i) {
        auto *o = static_cast<const qsp_option_t *>(pbuf_getat(&oh->options, i));
        if (o->key <= 0 || (o->flags & QSP_OPTION_DELETED)) continue;
        const int n = vbuf_length(&o->vbuf);
        const auto *b = reinterpret_cast<const uchar *>(vbuf_tostring(&o->vbuf));
        if (o->key == QSP_KW_HEADER) {
            if (n == 0) continue;
            const int code = b[0] & 0x7F;
            if (code == MMS_FN_MESSAGE_CLASS) continue;
            if (code == 0 || code > 0x18)
                xlog(XLOG_DEBUG, "%s: %s unknown MMS key %d\n", "mms_pdudump_oh", cc_name(cc),
                     code);
            vbuf_appendbyte(vbuf, ' ');
            vbuf_append(vbuf, mms_getfield(code));
            vbuf_appendbyte(vbuf, ':');
            sethex(vbuf, b, n);
            continue;
        }
        const char *kw = qsp_getkeyword(o->key);
        if (kw == nullptr) {
            xlog(XLOG_DEBUG, "%s: %s unknown key %d: %.*s\n", "mms_pdudump_oh", cc_name(cc), o->key,
                 n, vbuf_tostring(&o->vbuf));
            continue;
        }
        vbuf_appendbyte(vbuf, ' ');
        vbuf_append(vbuf, kw);
        vbuf_appendbyte(vbuf, ':');
        if (o->key == QSP_KW_HTTP_HEADERS)
            sethex(vbuf, b, n);
        else
            vbuf_appendbuf(vbuf, &o->vbuf);
    }
}

void mms_dump(const mms_t *m, int level) {
    if (m == nullptr) return;
    // Limits the indent to 0 to 52 columns.
    const int ind = level < 0 ? 0 : level > 52 ? 52 : level;
    auto line = [ind](const char *fmt, auto... args) {
        printf("%*s", ind, "");
        // Without arguments the text is printed as it is, so a percent sign in it is not taken as
        // a format.
        if constexpr (sizeof...(args) == 0)
            fputs(fmt, stdout);
        else
            printf(fmt, args...);
    };
    if (m->messagetype >= 0x80 && m->messagetype <= 0x86)
        line("X-Mms-Message-Type: %s\n", mms_type[m->messagetype - 0x80]);
    if (m->transactionid) line("X-Mms-Transaction-ID: %s\n", m->transactionid);
    // 0x90 is version 1.0 in wire form and is shown as 1; other values are printed as they are.
    if (m->mmsversion) line("X-Mms-MMS-Version: %d\n", m->mmsversion == 0x90 ? 1 : m->mmsversion);
    if (m->from) line("From: %s\n", m->from);
    for (int i = 0; i < pbuf_size(m->to); ++i)
        line("To: %s\n", static_cast<const char *>(pbuf_getat(m->to, i)));
    for (int i = 0; i < pbuf_size(m->cc); ++i)
        line("Cc: %s\n", static_cast<const char *>(pbuf_getat(m->cc, i)));
    for (int i = 0; i < pbuf_size(m->bcc); ++i)
        line("Bcc: %s\n", static_cast<const char *>(pbuf_getat(m->bcc, i)));
    if ((m->priority & 0x7F) < 3) line("X-Mms-Priority: %s\n", mms_priority[m->priority & 0x7F]);
    if (m->sendervisibility >= 0) line("X-Mms-Sender-Visibility: %d\n", m->sendervisibility);
    if (m->dlr >= 0) line("X-Mms-Delivery-Report: %d\n", m->dlr);
    if (m->readreply >= 0) line("X-Mms-Read-Reply: %d\n", m->readreply);
    if (m->respstatus >= 0) line("X-Mms-Response-Status: %x\n", m->respstatus);
    if (m->status >= 0x80 && m->status <= 0x84)
        line("X-Mms-Status: %s\n", mms_status[m->status - 0x80]);
    if (m->messageid) line("Message-ID: %s\n", m->messageid);
    // 0 means no class was received. The mask keeps the index within the four names.
    if (m->messageclass >= 0x80)
        line("X-Mms-Message-Class: %s\n", mms_class[m->messageclass & 0x03]);
    if (m->contentlocation) line("Content-Location: %s\n", m->contentlocation);
    line("\n");
}

// --- MIME parts to the binary body ------------------------------------------

static const char *type_by_extension(const char *name) {
    // Looks at the text from the last dot on, ignoring case, so a.b.JPG is image/jpeg. Null if
    // there is no name, no dot or no match.
    const char *dot = name != nullptr ? strrchr(name, '.') : nullptr;
    if (dot == nullptr) return nullptr;
    static const struct {
        const char *ext, *type;
    } table[] = {{".html", "text/html"},         {".txt", "text/plain"},  {".gif", "image/gif"},
                 {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"}, {".png", "image/png"},
                 {".bmp", "image/vnd.wap.wbmp"}, {".amr", "audio/amr"},   {".3gp", "video/3gp"},
                 {".smil", "application/smil"}};
    for (const auto &e : table)
        if (strcasecmp(dot, e.ext) == 0) return e.type;
    return nullptr;
}

// Writes the leaves of the MIME tree in order as a flat list, since nested multiparts are
// dissolved. count grows with each part written and serial with each name made up; both are shared
// by all levels of the recursion, so made-up names stay distinct.
static void encodebody_walk(pbuf_t *parts, vbuf_t *out, int *count, unsigned *serial) {
    for (int i = 0; i < pbuf_size(parts); ++i) {
        auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (part->parts != nullptr) {
            if (part->content_type != nullptr &&
                strcasecmp(part->content_type, "multipart/alternative") == 0) {
                // Alternatives show the same content in several forms, so just the first is used.
                // It is wrapped in a list of its own to reuse the walk, and PBUF_NOFREE leaves the
                // part with its real owner when that list is destroyed.
                if (pbuf_size(part->parts) > 0) {
                    pbuf_t one;
                    pbuf_init(&one, 1, 1, PBUF_NOFREE);
                    pbuf_append(&one, pbuf_getat(part->parts, 0));
                    encodebody_walk(&one, out, count, serial);
                    pbuf_destroy(&one);
                }
            } else {
                encodebody_walk(part->parts, out, count, serial);
            }
            continue;
        }
        if (vbuf_length(&part->body) == 0) continue;
        const char *type = part->content_type;
        // A missing or general type says nothing about the content, so the file name may supply a
        // better one. With no match octet-stream stays, and a missing type becomes text/plain.
        if (type == nullptr || strcasecmp(type, "application/octet-stream") == 0) {
            if (const char *t = type_by_extension(part->name)) type = t;
        }
        if (type == nullptr) type = "text/plain";
        std::string name;
        if (part->name != nullptr) {
            name = part->name;
        } else {
            char hex[16];
            // A part without a name still needs an id. The first such image/gif is called
            // part-00000000.gif, and the extension is the subtype, or txt for plain or untyped
            // text.
            snprintf(hex, sizeof hex, "%08x", (*serial)++);
            const char *ct = part->content_type;
            const char *slash = ct != nullptr ? strchr(ct, '/') : nullptr;
            std::string ext = ct == nullptr || strcasecmp(ct, "text/plain") == 0 ? "txt"
                              : slash != nullptr ? std::string(slash + 1)
                                                 : std::string(ct);
            name = std::string("part-") + hex + "." + ext;
        }
        mms_append_part(out, vbuf_tostring(&part->body), vbuf_length(&part->body), name.c_str(),
                        type);
        ++*count;
    }
}

// Turns MIME parts into the two options mms_encode reads: a Content-Type header field and the
// binary body in QSP_KW_MESSAGE. Returns the number of parts written; with none the body is the
// single byte 0.
int mms_encodebody(pbuf_t *parts, QE *qe) {
    mimepart_t *smil = mime_findsmil(parts);
    vbuf_t ct;
    vbuf_init0(&ct);
    // With a presentation the message is a related multipart whose start is the SMIL part's name
    // in angle brackets. mms_append_part writes the same name in brackets as the content id, which
    // is how the two match.
    if (smil != nullptr)
        mms_append_contenttype(&ct, "application/vnd.wap.multipart.related", "application/smil",
                               smil->name);
    else
        mms_append_contenttype(&ct, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    // Added and not replaced, so an older Content-Type option would remain beside it; mms_encode
    // uses the last one.
    qe_option_addvbuf(qe, QSP_KW_HEADER, &ct);
    vbuf_freeptr(&ct);
    // The parts go into a buffer of their own because the count stands before them and is not
    // known until the walk is over.
    vbuf_t partsbuf;
    vbuf_init0(&partsbuf);
    int count = 0;
    unsigned serial = 0;
    encodebody_walk(parts, &partsbuf, &count, &serial);
    // The count is that of the parts written: empty leaves are left out.
    vbuf_t body;
    vbuf_init0(&body);
    wap_encode_uintvar_integer(&body, static_cast<uint32_t>(count));
    vbuf_appendbuf(&body, &partsbuf);
    qe_option_replace_vbuf(qe, QSP_KW_MESSAGE, &body);
    vbuf_freeptr(&body);
    vbuf_freeptr(&partsbuf);
    return count;
}

}  // extern "C"
