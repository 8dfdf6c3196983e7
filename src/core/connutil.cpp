/*
 * Reads and writes a message's addresses, number types, validity period, keyword and text straight
 * in the entry's options. The number type getters and setters share tonkey and npikey, so a value
 * stored for one side is read back under the same key, with -1 meaning none both ways. Only
 * connector_get_vp consults the connector's settings; the other functions ignore the connector
 * they are given.
 */
#include "core/connutil.h"

#include <cstdlib>
#include <cstring>

#include "core/connector.h"

namespace {

int tonkey(int dest) {
    return dest ? QSP_KW_DESTADDRTON : QSP_KW_SOURCEADDRTON;
}
int npikey(int dest) {
    return dest ? QSP_KW_DESTADDRNPI : QSP_KW_SOURCEADDRNPI;
}

}  // namespace

extern "C" {

int connector_getaddrton(connector_t *, QE *qe, int dest, int, const char *) {
    return qe_option_getint(qe, tonkey(dest), -1);
}

int connector_getaddrnpi(connector_t *, QE *qe, int dest, int, const char *) {
    return qe_option_getint(qe, npikey(dest), -1);
}

void connector_setaddrton(connector_t *, QE *qe, int dest, int, int value) {
    if (value != -1) qe_option_replaceint(qe, tonkey(dest), value);
}

void connector_setaddrnpi(connector_t *, QE *qe, int dest, int, int value) {
    if (value != -1) qe_option_replaceint(qe, npikey(dest), value);
}

int connector_setaddresses(connectorchild_t *, QE *qe, const char *source, const char *dest,
                           int *forced_source) {
    if (forced_source != nullptr) *forced_source = 0;
    // A null or empty address leaves the one already in the entry untouched.
    if (source != nullptr && *source != '\0') qe_option_replace(qe, QSP_KW_SOURCEADDR, source);
    if (dest != nullptr && *dest != '\0') qe_option_replace(qe, QSP_KW_DESTADDR, dest);
    return 0;
}

int connector_get_vp(connector_t *connector, QE *qe) {
    int vp = qe_option_getint(qe, QSP_KW_VP, CONNECTOR_VP_NONE);
    if (vp == CONNECTOR_VP_NONE) return vp;
    connector_settings_ref cs(connector);
    // A negative max_vp means no cap: a VP of 86400 becomes 3600 with max_vp 3600, but stays 86400
    // with -1.
    if (cs && cs->max_vp >= 0 && cs->max_vp < vp) vp = cs->max_vp;
    return vp;
}

char *connector_getkeyword(connector_t *, QE *qe, int *len) {
    int n = 0;
    const char *kw = qe_option_get2(qe, QSP_KW_KEYWORD, &n);
    if (len != nullptr) *len = kw != nullptr ? n : 0;
    if (kw == nullptr) return nullptr;
    // One extra byte holds the terminating NUL, so even an empty keyword yields a buffer to free.
    auto *copy = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) abort();
    memcpy(copy, kw, static_cast<size_t>(n));
    copy[n] = '\0';
    return copy;
}

int connector_getcharcode(connector_t *, QE *qe) {
    int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, -1);
    return charcode >= 0 ? charcode : 0;
}

int connector_formatmessage_out(connectorchild_t *, QE *qe, int src_charcode, int *dest_charcode,
                                vbuf_t *out) {
    // Set before the early return, so the caller gets a character code even when the entry has no
    // text.
    if (dest_charcode != nullptr) *dest_charcode = src_charcode;
    int len = 0;
    const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
    if (msg == nullptr || out == nullptr) return 0;
    vbuf_append2(out, msg, len);
    return len;
}

}  // extern "C"
