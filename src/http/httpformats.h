// httpformats: the request each outgoing HTTP connector variant writes for a
// message (QSP keyword list, URL template, Mobileway and Swapcom texts) and
// the rules by which each variant judges a provider's reply.
//
// Providers bill and report by these requests, so every parameter name,
// order and encoding is fixed here and nowhere else. No shared state: each
// call runs on the instance thread that owns the request.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"
#include "http/http.h"

struct message_t;
struct connectorinfo_t;

// Variants of outgoing HTTP connectors (the connector's subprotocol).
enum http_subprotocol_t : int {
    SUBPROTOCOL_DEFAULT = 0,
    SUBPROTOCOL_MOBILEWAY = 1,
    SUBPROTOCOL_SWAPCOM = 2,
    SUBPROTOCOL_DYNAMIC = 6,
    SUBPROTOCOL_SYNIVERSE_HLR = 7,
    SUBPROTOCOL_TYNTEC_HLR = 8,
    SUBPROTOCOL_JSON = 9,
};

// Unset marker of http_appendnondefault.
constexpr int HTTP_VALUE_UNSET = static_cast<int>(0x80000000u);

namespace httpformats_msg {
constexpr const char *UNKNOWN_FIELD = "%s: %s unknown field `%s' in URL template\n";
constexpr const char *UNKNOWN_ENCODING = "%s: %s unknown encoding `%s' in URL template\n";
constexpr const char *URL_REWRITTEN = "%s: %s url %s -> %s\n";
constexpr const char *SYNIVERSE_FIELDS = "%s: %s status text `%s' msisdn `%s' prefix `%s'\n";
}  // namespace httpformats_msg

extern "C" {

// key "=" value "&" when value is not null; value not encoded.
void http_append(vbuf_t *buf, const char *key, const char *value);
// keyword "=" decimal value, then sep, unless value is dflt or unset.
void http_appendnondefault(vbuf_t *buf, const char *keyword, int value, const char *sep, int seplen,
                           int dflt);
// The QSP keyword list of a message (each pair followed by sep).
int http_gendata_qsp(vbuf_t *buf, const char *sep, int seplen, const connectorinfo_t *info,
                     message_t *message);
// Rewrites template (the request URL) with the message's fields; warnings
// name the instance nameno (may be null).
void http_gendata_template(vbuf_t *out, const char *tmpl, int len, const message_t *message,
                           const char *nameno);
void http_gendata_mobileway(vbuf_t *buf, const message_t *message, const char *destaddr);
// user, password: the connector's USERNAME and PASSWORD (null when unset).
void http_gendata_swapcom(vbuf_t *buf, const message_t *message, const char *user,
                          const char *password, const char *sourceaddr, const char *destaddr);

// Reply rules: 0 or -1; they may replace res->status.
int http_parse_response_default(http_response_t *res, int batch, const char *nameno);
int http_parse_response_mobileway(http_response_t *res);
int http_parse_response_swapcom(http_response_t *res);
int http_parse_response_syniverse_hlr(const char *nameno, http_response_t *res);
int http_parse_response_tyntec(const char *nameno, http_response_t *res);
// The rule of a variant.
int http_apply_reply_rule(int subprotocol, int batch, const char *nameno, http_response_t *res);

}  // extern "C"

extern "C" {

// XML character data: the five specials as entities, control characters
// as "&#x" hex ";", every other byte unchanged (the text is UTF-8 already).
void http_append_xml_escaped(vbuf_t *buf, const char *text, int len);
// One message of a batch document, stamped with tm (local time of the send);
// origin is the message's ORIGIN option or null.
void arcor_appendmsg(vbuf_t *xml, const message_t *message, const struct tm *tm,
                     const char *origin);

}  // extern "C"

extern "C" {

// JSON members, each written as *prefix, the quoted key, ": " and the value;
// *prefix becomes ", " after the first.
void vbuf_append_json_string(vbuf_t *buf, const char **prefix, const char *key, const char *value);
void vbuf_append_json_vbuf(vbuf_t *buf, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_vbuf_hex(vbuf_t *buf, const char **prefix, const char *key,
                               const vbuf_t *value);
void vbuf_append_json_int(vbuf_t *buf, const char **prefix, const char *key, long value);
void vbuf_append_json_int_if_larger_than(vbuf_t *buf, const char **prefix, const char *key,
                                         long value, long floor);
// The JSON object of a message; user and password (null when unset) go in
// when the request carries no Basic authorisation.
void http_gendata_json(vbuf_t *buf, const message_t *message, const char *user,
                       const char *password);

}  // extern "C"
