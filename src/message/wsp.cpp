// wsp: see wsp.h.
#include "message/wsp.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/charset.h"
#include "foundation/lock.h"

namespace {

constexpr int WSP_PDU_PUSH = 0x06;
constexpr int WSP_SHORT_INTEGER = 0x80;
// Header X-Wap-Application-Id (0x2F) with the value x-wap-application:wml.ua
// (0x02), both as short integers: the browser takes the indication.
constexpr int WSP_HEADER_APPLICATION_ID = 0x2F;
constexpr int WSP_APPLICATION_WML_UA = 0x02;

// WBXML global tokens.
constexpr int WBXML_END = 0x01;
constexpr int WBXML_STR_I = 0x03;
constexpr int WBXML_CONTENT = 0x40;
constexpr int WBXML_ATTRIBUTES = 0x80;
constexpr int WBXML_PUBLIC_ID_SI = 0x05;  // "-//WAPFORUM//DTD SI 1.0//EN"
constexpr int WBXML_CHARSET_UTF8 = 0x6A;  // MIBenum 106
// SI tags and attribute start tokens.
constexpr int SI_TAG_SI = 0x05;
constexpr int SI_TAG_INDICATION = 0x06;
constexpr int SI_ATTR_HREF = 0x0B;

struct href_prefix_t {
    std::string_view prefix;
    int token;
};
// Longest first: the first prefix that fits is taken.
constexpr href_prefix_t HREF_PREFIXES[] = {
    {"https://www.", 0x0F}, {"http://www.", 0x0D}, {"https://", 0x0E}, {"http://", 0x0C}};

void append_uintvar(vbuf_t *out, uint32_t v) {
    unsigned char tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n-- > 0) vbuf_appendbyte(out, tmp[n] | (n > 0 ? 0x80 : 0));
}

// An inline string in UTF-8; a NUL would end it early, so NULs are left out.
void append_str_i(vbuf_t *out, const char *text, int len, int charset) {
    vbuf_t utf8;
    vbuf_init0(&utf8);
    if (charset == CHARCODE_UTF8)
        vbuf_append2(&utf8, text, len);
    else
        xstrcharset2(text, len, charset == CHARCODE_UNKNOWN ? CHARCODE_ISO88591 : charset,
                     CHARCODE_UTF8, &utf8);
    vbuf_appendbyte(out, WBXML_STR_I);
    const char *p = vbuf_tostring(&utf8);
    for (int i = 0; i < vbuf_length(&utf8); i++)
        if (p[i] != '\0') vbuf_appendbyte(out, static_cast<unsigned char>(p[i]));
    vbuf_appendbyte(out, 0);
    vbuf_freeptr(&utf8);
}

}  // namespace

extern "C" {

wapdata_t *wapdata_create2(int charset) {
    auto *w = static_cast<wapdata_t *>(calloc(1, sizeof(wapdata_t)));
    w->pushtype = WAP_PUSHTYPE_SI;
    w->charset = charset;
    return w;
}

void wapdata_free(wapdata_t *wapdata) {
    if (wapdata == nullptr) return;
    free(wapdata->href);
    free(wapdata->si_desc);
    free(wapdata);
}

void wsp_buildheader_push(vbuf_t *out, int64_t id, int content_type, ...) {
    if (out == nullptr) return;
    vbuf_appendbyte(out, static_cast<int>(id & 0xFF));
    vbuf_appendbyte(out, WSP_PDU_PUSH);
    unsigned char headers[4];
    int n = 0;
    headers[n++] = static_cast<unsigned char>(WSP_SHORT_INTEGER | (content_type & 0x7F));
    headers[n++] = WSP_SHORT_INTEGER | WSP_HEADER_APPLICATION_ID;
    headers[n++] = WSP_SHORT_INTEGER | WSP_APPLICATION_WML_UA;
    append_uintvar(out, static_cast<uint32_t>(n));
    vbuf_append2(out, headers, n);
}

int wap_builddata_push(vbuf_t *out, int version, int pushtype, const wapdata_t *wapdata) {
    if (out == nullptr || wapdata == nullptr || pushtype != WAP_PUSHTYPE_SI) return -1;
    const char *href = wapdata->href != nullptr ? wapdata->href : "";
    const char *desc = wapdata->si_desc != nullptr ? wapdata->si_desc : "";
    vbuf_appendbyte(out, version);
    vbuf_appendbyte(out, WBXML_PUBLIC_ID_SI);
    vbuf_appendbyte(out, WBXML_CHARSET_UTF8);
    vbuf_appendbyte(out, 0);  // no string table
    vbuf_appendbyte(out, SI_TAG_SI | WBXML_CONTENT);
    vbuf_appendbyte(out,
                    SI_TAG_INDICATION | WBXML_ATTRIBUTES | (*desc != '\0' ? WBXML_CONTENT : 0));
    std::string_view link(href);
    int token = SI_ATTR_HREF;
    for (const auto &p : HREF_PREFIXES) {
        if (link.substr(0, p.prefix.size()) == p.prefix) {
            token = p.token;
            link.remove_prefix(p.prefix.size());
            break;
        }
    }
    vbuf_appendbyte(out, token);
    if (!link.empty() || token == SI_ATTR_HREF)
        append_str_i(out, link.data(), static_cast<int>(link.size()), wapdata->charset);
    vbuf_appendbyte(out, WBXML_END);  // attributes
    if (*desc != '\0') {
        append_str_i(out, desc, static_cast<int>(strlen(desc)), wapdata->charset);
        vbuf_appendbyte(out, WBXML_END);  // indication
    }
    vbuf_appendbyte(out, WBXML_END);  // si
    return 0;
}

void wsp_init(void) {}
void wsp_shutdown(void) {}

}  // extern "C"
