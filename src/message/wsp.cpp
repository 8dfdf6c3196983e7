// wsp: see wsp.h.
#include "message/wsp.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"

namespace {

// These values keep a reader's first-byte test unambiguous: a set high bit marks a one-byte
// integer, and the two marks precede text whose own first byte would otherwise look like one.
constexpr int WSP_SHORT_INTEGER = 0x80;
constexpr int WSP_TEXT_QUOTE = 0x7F;
constexpr int WSP_QUOTED_STRING = 0x22;
// 31 cannot be a plain length because that byte is the length quote, so 30 is the last value the
// one-byte form can hold.
constexpr uint32_t WSP_SHORT_LENGTH_MAX = 30;
constexpr int WSP_LENGTH_QUOTE = 0x1F;
constexpr int UINTVAR_MAX_BYTES = 5;

// Tokens of the hand-built documents.
constexpr int SI_TAG_SI = 0x05;
// Tag numbers leave the two high bits free for the content and attribute flags, which
// wap_builddata_push ORs in.
constexpr int SI_TAG_INDICATION = 0x06;
constexpr int SI_ATTR_CREATED = 0x0A;
constexpr int SI_ATTR_SI_EXPIRES = 0x10;
constexpr int SI_ATTR_SI_ID = 0x11;
constexpr int SL_TAG_SL = 0x05;

// Content-type parameter Charset=utf-8 of wap_composepush.
constexpr unsigned char CHARSET_UTF8_PARAM[] = {0x81, 0xEA};

// Counts the bytes wap_encode_uintvar_integer will write, so a length can be totalled before
// anything is appended. 127 gives 1 and 300 gives 2. The two functions must agree, or the header
// length in wsp_buildheader_push goes wrong.
uint32_t uintvar_size(uint32_t v) {
    uint32_t n = 1;
    while ((v >>= 7) != 0) n++;
    return n;
}

void append(vbuf_t *vb, const void *bytes, size_t n) {
    if (vb != nullptr) vbuf_append_fast(vb, bytes, n);
}

// A text string with its high-byte mark. The mark is written before the
// text is read, so a text inside vb is held still first.
void encode_marked_string(vbuf_t *vb, const char *str, int len, int mark) {
    if (str == nullptr)
        len = 0;
    else if (len < 0)
        len = static_cast<int>(strlen(str));
    // An empty or missing text has no first byte to inspect, so it skips the mark and becomes the
    // terminator alone.
    if (len > 0) {
        VbufSource src(vb, str, static_cast<size_t>(len));
        if (src.bytes()[0] >= 0x80) vbuf_appendbyte(vb, mark);
        vbuf_append2(vb, src.chars(), len);
    }
    vbuf_appendbyte(vb, 0);
}

}  // namespace

extern "C" {

wapdata_t *wapdata_create(void) {
    // The zeroed allocation leaves the four text pointers null, which wap_builddata_push reads as
    // "leave this attribute out".
    auto *w = static_cast<wapdata_t *>(zuv_calloc(1, sizeof(wapdata_t)));
    // Zero would not do as "none": the builder writes any action other than -1, so a zeroed field
    // would put a 0x00 byte among the attributes.
    w->action = -1;
    w->charset = WAP_MIB_ISO88591;
    vbuf_init0(&w->href);
    return w;
}

wapdata_t *wapdata_create2(int charcode) {
    wapdata_t *w = wapdata_create();
    // Any other character code silently keeps the ISO-8859-1 default; the texts themselves are not
    // converted here.
    if (charcode == CHARCODE_UTF8) w->charset = WAP_MIB_UTF8;
    return w;
}

void wapdata_free(wapdata_t *wapdata) {
    // The four texts are released with free, so whoever fills them in must hand over separate heap
    // blocks and not literals or shared pointers.
    if (wapdata == nullptr) return;
    free(wapdata->si_desc);
    free(wapdata->si_created);
    free(wapdata->si_expires);
    free(wapdata->si_id);
    vbuf_freeptr(&wapdata->href);
    free(wapdata);
}

// --- WSP encoders --------------------------------------------------------

void wap_encode_short_integer(vbuf_t *vb, int v) {
    vbuf_appendbyte(vb, (v | WSP_SHORT_INTEGER) & 0xFF);
}

void wap_encode_short_length(vbuf_t *vb, int v) {
    vbuf_appendbyte(vb, v & 0x7F);
}

// The loop finds the smallest n whose remaining high part is zero: 0x1234 gives n = 2 and the
// bytes 12 34, while 0 still takes one byte. Stopping at 8 also keeps the shift below 64 bits,
// beyond which it is undefined.
int wap_encode_multibyte(uint64_t v, unsigned char *buf) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) n++;
    for (int i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    return n;
}

void wap_encode_long_integer(vbuf_t *vb, uint64_t v) {
    // One count byte plus at most eight value bytes. The value is encoded from buf + 1 because the
    // count is known only afterwards; 0x1234 becomes 02 12 34.
    unsigned char buf[9];
    const int n = wap_encode_multibyte(v, buf + 1);
    buf[0] = static_cast<unsigned char>(n);
    append(vb, buf, static_cast<size_t>(n) + 1);
}

void wap_encode_uintvar_integer(vbuf_t *vb, uint32_t v) {
    // The groups come out lowest first, so the buffer is filled from its end backwards and the
    // used tail is appended. For 300 the last byte is 0x2C and the one before it 0x82, giving 82
    // 2C. Five groups hold 35 bits, enough for 32.
    unsigned char buf[UINTVAR_MAX_BYTES];
    int i = UINTVAR_MAX_BYTES;
    buf[--i] = v & 0x7F;
    for (v >>= 7; v != 0; v >>= 7) buf[--i] = static_cast<unsigned char>(0x80 | (v & 0x7F));
    append(vb, buf + i, static_cast<size_t>(UINTVAR_MAX_BYTES - i));
}

void wap_encode_value_length(vbuf_t *vb, uint32_t v) {
    if (v <= WSP_SHORT_LENGTH_MAX) {
        vbuf_appendbyte(vb, static_cast<int>(v));
        return;
    }
    vbuf_appendbyte(vb, WSP_LENGTH_QUOTE);
    wap_encode_uintvar_integer(vb, v);
}

void wap_encode_text_string(vbuf_t *vb, const char *str, int len) {
    encode_marked_string(vb, str, len, WSP_TEXT_QUOTE);
}

void wap_encode_quoted_string(vbuf_t *vb, const char *str, int len) {
    encode_marked_string(vb, str, len, WSP_QUOTED_STRING);
}

void wap_encode_parameter_value_text_value(vbuf_t *vb, const char *str, int len) {
    // The length is settled first so that an empty text given with len < 0 also takes the one-byte
    // branch below.
    if (str != nullptr && len < 0) len = static_cast<int>(strlen(str));
    if (str == nullptr || len == 0) {
        vbuf_appendbyte(vb, 0);
        return;
    }
    wap_encode_quoted_string(vb, str, len);
}

void wap_encode_parameter_value_integer_value(vbuf_t *vb, uint64_t v) {
    // 127 is the last value that fits beside the high bit, as FF; 128 becomes the long form 01 80.
    if (v < 128)
        wap_encode_short_integer(vb, static_cast<int>(v));
    else
        wap_encode_long_integer(vb, v);
}

void wap_encode_parameter_value_empty(vbuf_t *vb) {
    vbuf_appendbyte(vb, 0);
}

uint32_t wap_decode_varint(const unsigned char **p) {
    uint32_t v = 0;
    // The bound ends the loop after the fifth byte even if its continuation bit is set, so *p
    // moves at most five bytes.
    for (int i = 0; i < UINTVAR_MAX_BYTES; i++) {
        const unsigned char c = *(*p)++;
        v = (v << 7) | (c & 0x7F);
        if ((c & 0x80) == 0) break;
    }
    return v;
}

int wap_decode_varint2(const unsigned char **p, const unsigned char *end, uint32_t *value) {
    // Reading goes through a local pointer, and *p and *value are stored only on success, so a
    // caller can retry or report from the old position.
    const unsigned char *q = *p;
    // Five groups carry 35 bits, so a 64-bit accumulator keeps the excess visible for the range
    // check. 8F FF FF FF 7F is accepted as the 32-bit maximum; 90 80 80 80 00 is one more and is
    // refused.
    uint64_t v = 0;
    for (int i = 0; i < UINTVAR_MAX_BYTES; i++) {
        if (q >= end) return -1;
        const unsigned char c = *q++;
        v = (v << 7) | (c & 0x7F);
        if ((c & 0x80) == 0) {
            if (v > UINT32_MAX) return -1;
            *value = static_cast<uint32_t>(v);
            *p = q;
            return 0;
        }
    }
    return -1;
}

// --- WBXML pieces --------------------------------------------------------

void wap_append_inlinestr(vbuf_t *vb, const char *text) {
    // Taken before the STR_I byte is appended, since the text may lie in vb itself and the append
    // could disturb it.
    VbufSource src(vb, text);
    vbuf_appendbyte(vb, WBXML_STR_I);
    if (text != nullptr) vbuf_append(vb, src.chars());
    vbuf_appendbyte(vb, 0);
}

void wap_addopaque2(vbuf_t *vb, const char *data, int len) {
    // A date has 14 digits; the stack holds any reasonable value, the heap
    // the rest.
    unsigned char small[32];
    unsigned char *packed = small;
    // An upper bound, two characters to a byte rounded up; separators are skipped, so fewer bytes
    // may be used. The heap is needed only above 64 characters.
    const int room = len > 0 ? (len + 1) / 2 : 0;
    if (room > static_cast<int>(sizeof small))
        packed = static_cast<unsigned char *>(zuv_malloc(static_cast<size_t>(room)));
    int n = 0;
    bool high = true;
    // The digits are packed completely before vb is touched, so data may point into vb without
    // being held. The date 2002-01-01T00:00:00Z packs to 20 02 01 01 00 00 00, and dropping the
    // zero tail leaves C3 04 20 02 01 01 in the output.
    for (int i = 0; i < len; i++) {
        const char c = data[i];
        if (c < '0' || c > '9') continue;
        const int digit = c - '0';
        // The high digit assigns the whole byte, which clears the low nibble, so the buffer needs
        // no initialising and an odd last digit is padded with zero.
        if (high)
            packed[n++] = static_cast<unsigned char>(digit << 4);
        else
            packed[n - 1] |= static_cast<unsigned char>(digit);
        high = !high;
    }
    while (n > 0 && packed[n - 1] == 0) n--;
    vbuf_appendbyte(vb, WBXML_OPAQUE);
    wap_encode_uintvar_integer(vb, static_cast<uint32_t>(n));
    append(vb, packed, static_cast<size_t>(n));
    if (packed != small) free(packed);
}

void wap_addopaque(vbuf_t *vb, const char *text) {
    if (text == nullptr) return;
    wap_addopaque2(vb, text, static_cast<int>(strlen(text)));
}

const char *wap_addattrib(vbuf_t *vb, const char *p, const char *prefix, int base, int offset) {
    // Returning p itself is the sign of "no match": wap_appendhref compares pointers to decide
    // whether a token was written.
    if (p == nullptr || prefix == nullptr) return p;
    const size_t n = strlen(prefix);
    if (strncmp(p, prefix, n) != 0) return p;
    vbuf_appendbyte(vb, base + offset);
    return p + n;
}

void wap_appendhref(vbuf_t *vb, const char *whole, int base) {
    if (whole == nullptr) return;
    // The token is written before the rest of the URL is read.
    VbufSource src(vb, whole);
    // From here on the held copy is used, and prefix matches are judged by comparing rest with
    // this pointer, not with whole.
    const char *href = src.chars();
    // Longest first, and only one: a URL repeating a prefix would otherwise
    // get two attribute-start tokens, which is two href attributes.
    static constexpr struct {
        const char *prefix;
        int offset;
    } prefixes[] = {{"https://www.", 4}, {"https://", 3}, {"http://www.", 2}, {"http://", 1}};
    const char *rest = href;
    for (const auto &pf : prefixes) {
        rest = wap_addattrib(vb, href, pf.prefix, base, pf.offset);
        if (rest != href) break;
    }
    if (rest == href) vbuf_appendbyte(vb, base);
    wap_append_inlinestr(vb, rest);
}

// --- the SMS push ----------------------------------------------------------

void wsp_buildheader_push(vbuf_t *vb, int64_t id, int contentType, const char *contentName,
                          int ctparamno, const void *ctparams, int headerno, const void *headers) {
    // A count without its data, or a negative count, becomes zero here, so the length sums and the
    // later appends work from the same numbers.
    if (ctparamno < 0 || ctparams == nullptr) ctparamno = 0;
    if (headerno < 0 || headers == nullptr) headerno = 0;
    const int namelen = contentName != nullptr ? static_cast<int>(strlen(contentName)) : 0;
    xlog(XLOG_GENERAL | XLOG_DEBUG2, WSP_LOG_HEADER, "wsp_buildheader_push", static_cast<int>(id),
         contentType, contentName != nullptr ? contentName : "", ctparamno, headerno);
    // Every part is written after bytes before it; any may lie inside vb.
    VbufSource name(vb, contentName);
    VbufSource params(vb, ctparams, static_cast<size_t>(ctparamno));
    VbufSource fields(vb, headers, static_cast<size_t>(headerno));
    vbuf_appendbyte(vb, static_cast<int>(id & 0xFF));
    vbuf_appendbyte(vb, WSP_PDU_PUSH);
    // The media type, then its parameters: the general form's value length
    // counts both. Longer than 30 bytes it takes the quoted length form, so
    // a long name cannot wrap the one-byte length into a bad PDU.
    const uint32_t value = static_cast<uint32_t>(namelen) + 1 + static_cast<uint32_t>(ctparamno);
    uint32_t headerlen = value + static_cast<uint32_t>(headerno);
    // The length field in front of the media type is itself part of the headers. For the SI push
    // of wap_composepush, value is 1 + 2 = 3 and headerlen 4, so the bytes after the id are 06 04
    // 03 AE 81 EA.
    if (ctparamno > 0) headerlen += value <= WSP_SHORT_LENGTH_MAX ? 1 : 1 + uintvar_size(value);
    wap_encode_uintvar_integer(vb, headerlen);
    if (ctparamno > 0) wap_encode_value_length(vb, value);
    if (contentName != nullptr) {
        vbuf_append2(vb, name.chars(), namelen);
        vbuf_appendbyte(vb, 0);
    } else {
        wap_encode_short_integer(vb, contentType);
    }
    if (ctparamno > 0) vbuf_append2(vb, params.chars(), ctparamno);
    if (headerno > 0) vbuf_append2(vb, fields.chars(), headerno);
}

int wap_builddata_push(vbuf_t *vb, int wapversion, int publicid, const wapdata_t *wapdata) {
    // Checked before the first append, so a refusal leaves vb as it was.
    if (wapdata == nullptr || (publicid != WBXML_PUBLICID_SI && publicid != WBXML_PUBLICID_SL)) {
        xlog(XLOG_GENERAL | XLOG_ERROR, WSP_LOG_NO_DOCUMENT, "wap_builddata_push", publicid);
        return -1;
    }
    // An empty URL is turned into null, which makes wap_appendhref omit the attribute altogether.
    const char *href = vbuf_length(&wapdata->href) > 0 ? vbuf_tostring(&wapdata->href) : nullptr;
    xlog(XLOG_GENERAL | XLOG_DEBUG2, WSP_LOG_DATA, "wap_builddata_push", vbuf_length(vb),
         wapversion, publicid, wapdata->charset, href != nullptr ? href : "");
    vbuf_appendbyte(vb, wapversion);
    vbuf_appendbyte(vb, publicid);
    wap_encode_uintvar_integer(vb, static_cast<uint32_t>(wapdata->charset));
    vbuf_appendbyte(vb, 0);  // no string table
    if (publicid == WBXML_PUBLICID_SI) {
        vbuf_appendbyte(vb, SI_TAG_SI | WBXML_TAG_CONTENT);
        // Both flags promise a list: the attributes up to the first END, then the content up to
        // the second. The byte is 0x06 with 0xC0, that is C6.
        vbuf_appendbyte(vb, SI_TAG_INDICATION | WBXML_TAG_ATTRIBUTES | WBXML_TAG_CONTENT);
        wap_appendhref(vb, href, WAP_SI_HREF_BASE);
        if (wapdata->si_id != nullptr) {
            vbuf_appendbyte(vb, SI_ATTR_SI_ID);
            wap_append_inlinestr(vb, wapdata->si_id);
        }
        // The token stands for attribute name and value together, so no string follows it.
        if (wapdata->action != -1) vbuf_appendbyte(vb, wapdata->action);
        if (wapdata->si_created != nullptr) {
            vbuf_appendbyte(vb, SI_ATTR_CREATED);
            wap_addopaque(vb, wapdata->si_created);
        }
        if (wapdata->si_expires != nullptr) {
            vbuf_appendbyte(vb, SI_ATTR_SI_EXPIRES);
            wap_addopaque(vb, wapdata->si_expires);
        }
        vbuf_appendbyte(vb, WBXML_END);  // attributes of indication
        if (wapdata->si_desc != nullptr) wap_append_inlinestr(vb, wapdata->si_desc);
        vbuf_appendbyte(vb, WBXML_END);  // indication
    } else {
        // Without the content flag the element ends with its attribute list, so the single END
        // after the branches closes everything.
        vbuf_appendbyte(vb, SL_TAG_SL | WBXML_TAG_ATTRIBUTES);
        if (wapdata->action != -1) vbuf_appendbyte(vb, wapdata->action);
        wap_appendhref(vb, href, WAP_SL_HREF_BASE);
    }
    vbuf_appendbyte(vb, WBXML_END);  // si, or the attributes of sl
    return 0;
}

int wap_composepush(vbuf_t *vb, const wapdata_t *wapdata) {
    if (wapdata == nullptr) return -1;
    int contenttype, version, publicid;
    // All three values are chosen before anything is written, so an unsupported type returns with
    // vb unchanged.
    switch (wapdata->pushtype) {
        case WAP_PUSHTYPE_SI:
            contenttype = WSP_CT_APPL_SIC, version = WBXML_VERSION_1_2,
            publicid = WBXML_PUBLICID_SI;
            break;
        case WAP_PUSHTYPE_SL:
            contenttype = WSP_CT_APPL_SLC, version = WBXML_VERSION_1_2,
            publicid = WBXML_PUBLICID_SL;
            break;
        case WAP_PUSHTYPE_MMS:
            contenttype = WSP_CT_APPL_MMS, version = WBXML_VERSION_1_4,
            publicid = WBXML_PUBLICID_SI;
            break;
        default:
            xlog(XLOG_GENERAL | XLOG_ERROR, WSP_LOG_NO_DOCUMENT, "wap_composepush",
                 wapdata->pushtype);
            return -1;
    }
    // The parameter length must stay above zero for the general form, the one that can carry the
    // charset. Its second byte, 0xEA, is MIBenum 106 with the high bit set.
    wsp_buildheader_push(vb, wapdata->id, contenttype, nullptr, sizeof CHARSET_UTF8_PARAM,
                         CHARSET_UTF8_PARAM, 0, nullptr);
    return wap_builddata_push(vb, version, publicid, wapdata);
}

}  // extern "C"
