// http: objects, status lines, content types, Basic authorisation, header
// checks, secret masking and the PDU log. See http.h.

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/connector/pdulog.h"
#include "core/user/usersession.h"
#include "foundation/lock.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "foundation/strutil.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "http/cookie.h"
#include "http/http_priv.h"
#include "http/postdata.h"
#include "message/qe.h"
#include "message/qsp.h"

int http_body_max = HTTP_BODY_MAX_DEFAULT;

namespace {

void free_text(char **p) {
    zuv_free(*p);
    *p = nullptr;
}

// Only a port other than the scheme's own goes into the Host line, as
// origin servers with several ports tell their sites apart by it.
void set_hostport(http_request_t *req, const url_t *url) {
    const char *port = vbuf_notnull(&url->port);
    if (!*port || strcmp(port, url->ssl ? "443" : "80") == 0) return;
    vbuf_append(&req->hostport, port);
}

// The value of a run of hex digits, -1 when one is not.
long hex_value(std::string_view digits) {
    long v = 0;
    for (char h : digits) {
        const int d = isdigit(static_cast<unsigned char>(h)) ? h - '0'
                      : isxdigit(static_cast<unsigned char>(h))
                          ? (tolower(static_cast<unsigned char>(h)) - 'a' + 10)
                          : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return digits.empty() ? -1 : v;
}

// A JSON string's text (between its quotes) with its escapes decoded, one
// byte for each escape: one beyond ASCII becomes a byte that is no
// delimiter of an address and names nothing. starts, when given, receives
// each decoded byte's offset in text, and text's size last.
std::string json_decoded(std::string_view text, std::vector<size_t> *starts = nullptr) {
    url_mask_work += text.size();
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (starts != nullptr) starts->push_back(i);
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        const long cp = e == 'u' && i + 4 < text.size() ? hex_value(text.substr(i + 1, 4)) : -1;
        if (cp >= 0) {
            out += cp < 0x80 ? static_cast<char>(cp) : '\x80';
            i += 4;
        } else {
            out += e;
        }
    }
    if (starts != nullptr) starts->push_back(text.size());
    return out;
}

// --- JSON texts ----------------------------------------------------------------
// A JSON body is shown as it was sent but for the values of members that
// name a password, each masked whole (a string keeps its quotes), and the
// passwords of string values that are addresses. The other strings are
// texts of the client's (a message saying "token=4711") and stay as sent.

struct json_walk_t {
    std::string_view t;
    size_t i = 0;
    std::string out;  // t up to i, masked
};

bool json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void json_skip_blanks(json_walk_t &w) {
    const size_t from = w.i;
    while (w.i < w.t.size() && json_blank(w.t[w.i])) w.i++;
    url_mask_append(w.out, w.t.substr(from, w.i - from));
}

// Past the closing quote of the string whose opening quote is at from;
// npos when it does not close.
size_t json_string_end(std::string_view t, size_t from) {
    for (size_t j = from + 1; j < t.size(); j++) {
        if (t[j] == '\\') {
            j++;
        } else if (t[j] == '"') {
            url_mask_work += j + 1 - from;
            return j + 1;
        }
    }
    url_mask_work += t.size() - from;
    return std::string_view::npos;
}

// A value taken for an address: a scheme and "://" first, and no blank (a
// text that only holds an address is a message).
bool json_is_address(std::string_view v) {
    const size_t sep = v.find("://");
    if (sep == std::string_view::npos || sep == 0 || !isalpha(static_cast<unsigned char>(v[0])))
        return false;
    for (size_t k = 0; k < sep; k++)
        if (!isalnum(static_cast<unsigned char>(v[k])) && v[k] != '+' && v[k] != '-' && v[k] != '.')
            return false;
    for (char c : v)
        if (static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

// Appends raw, a string value's text between its quotes, with the
// passwords the URL rule finds when it is an address: judged on its
// decoded text, replaced in the text as sent. True when one was.
bool json_append_address(std::string &out, std::string_view raw) {
    std::vector<size_t> starts;
    const std::string text = json_decoded(raw, &starts);
    if (!json_is_address(text)) return false;
    size_t done = 0;
    bool masked = false;
    for (const auto &[begin, end] : url_find_passwords(text)) {
        url_mask_append(out, raw.substr(starts[done], starts[begin] - starts[done]));
        url_mask_append(out, LOG_MASK_TEXT);
        done = end;
        masked = true;
    }
    if (masked) url_mask_append(out, raw.substr(starts[done]));
    return masked;
}

// Walks one value at w.i, nested depth arrays and objects deep; secret: a
// value of a member that names a password. False when the text is no JSON
// there (cut short, or deeper than a request may be).
bool json_walk_value(json_walk_t &w, int depth, bool secret) {
    const std::string_view t = w.t;
    if (w.i >= t.size()) return false;
    const size_t start = w.i, shown = w.out.size();
    const char c = t[w.i];
    if (c == '"') {
        const size_t end = json_string_end(t, w.i);
        if (end == std::string_view::npos) return false;
        const std::string_view raw = t.substr(w.i + 1, end - w.i - 2);
        w.i = end;
        if (secret && !raw.empty() && raw != LOG_MASK_TEXT) {
            w.out.append("\"").append(LOG_MASK_TEXT).append("\"");
        } else {
            w.out += '"';
            if (secret || !json_append_address(w.out, raw)) url_mask_append(w.out, raw);
            w.out += '"';
        }
        return true;
    }
    if (c == '{' || c == '[') {
        if (depth >= POSTDATA_JSON_DEPTH_MAX) return false;
        const char close = c == '{' ? '}' : ']';
        w.out += c;
        w.i++;
        json_skip_blanks(w);
        if (w.i < t.size() && t[w.i] == close) {
            w.out += close;
            w.i++;
        } else {
            for (;;) {
                bool named = false;
                if (c == '{') {
                    if (w.i >= t.size() || t[w.i] != '"') return false;
                    const size_t end = json_string_end(t, w.i);
                    if (end == std::string_view::npos) return false;
                    // Judged decoded, as the parser reads it: "pass\u0077ord".
                    named = url_names_password(json_decoded(t.substr(w.i + 1, end - w.i - 2)));
                    url_mask_append(w.out, t.substr(w.i, end - w.i));
                    w.i = end;
                    json_skip_blanks(w);
                    if (w.i >= t.size() || t[w.i] != ':') return false;
                    w.out += ':';
                    w.i++;
                    json_skip_blanks(w);
                }
                if (!json_walk_value(w, depth + 1, named)) return false;
                json_skip_blanks(w);
                if (w.i >= t.size()) return false;
                const char next = t[w.i++];
                w.out += next;
                if (next == close) break;
                if (next != ',') return false;
                json_skip_blanks(w);
            }
        }
        if (secret) w.out.resize(shown);
    } else {
        // A number, true, false or null.
        while (w.i < t.size() && (isalnum(static_cast<unsigned char>(t[w.i])) || t[w.i] == '+' ||
                                  t[w.i] == '-' || t[w.i] == '.'))
            w.i++;
        url_mask_work += w.i - start;
        if (w.i == start) return false;
        if (!secret) url_mask_append(w.out, t.substr(start, w.i - start));
    }
    if (secret) w.out.append(LOG_MASK_TEXT);
    return true;
}

// The end of the JSON value at from in t: npos when there is none.
size_t json_value_end(std::string_view t, size_t from) {
    json_walk_t w{t, from, {}};
    return json_walk_value(w, 0, true) ? w.i : std::string_view::npos;
}

// A text that is one JSON object or array (blanks around it), masked; false
// for any other text.
bool json_masked(std::string_view t, std::string *out) {
    json_walk_t w{t, 0, {}};
    json_skip_blanks(w);
    if (w.i >= t.size() || (t[w.i] != '{' && t[w.i] != '[') || !json_walk_value(w, 0, false))
        return false;
    json_skip_blanks(w);
    if (w.i != t.size()) return false;
    *out = std::move(w.out);
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The end of a header value starting at from: its line end, or past the
// lines that continue it (a line end followed by a blank).
size_t folded_line_end(std::string_view s, size_t from) {
    for (;;) {
        size_t end = s.find_first_of("\r\n", from);
        if (end == std::string_view::npos) return s.size();
        size_t next = end + (s.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (next >= s.size() || !is_blank(s[next])) return end;
        from = next;
    }
}

// Bytes of a header field name, as far as the names in use go.
bool header_name_byte(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Each rule below copies the text once, a mask in place of each value it
// judges secret, and goes on past that value in the text as it was: a rule
// that replaced values inside the whole text would move the rest of a large
// body once per value. The field and member rules never read back across a
// value they masked (a field's name stops at the line end after it), so the
// copy shows what masking in place showed; the address rule reads names
// backwards and is given the text as masked so far (url_masked_in_turn).

// Values of credential header fields (Authorization, cookies, API keys:
// rfc822_secret_field) up to the line end, wherever a field line stands,
// blanks before the colon and folded continuation lines included.
bool mask_header_fields(std::string_view s, std::string &out) {
    size_t done = 0, read = 0;
    for (size_t colon = s.find(':'); colon != std::string_view::npos;
         colon = s.find(':', colon + 1)) {
        url_mask_work += colon + 1 - read;
        read = colon + 1;
        size_t name_end = colon;
        while (name_end > 0 && colon - name_end < 16 && is_blank(s[name_end - 1])) name_end--;
        size_t start = name_end;
        while (start > 0 && name_end - start < 64 && header_name_byte(s[start - 1])) start--;
        url_mask_work += colon - start;
        if (start == name_end || (start > 0 && header_name_byte(s[start - 1])) ||
            !rfc822_secret_field(std::string(s.substr(start, name_end - start)).c_str()))
            continue;
        size_t v = colon + 1;
        while (v < s.size() && is_blank(s[v])) v++;
        const size_t end = folded_line_end(s, v);
        url_mask_work += end - colon;
        if (end > v && s.compare(v, end - v, LOG_MASK_TEXT) != 0) {
            url_mask_append(out, s.substr(done, v - done));
            url_mask_append(out, LOG_MASK_TEXT);
            done = read = end;
            colon = end - 1;
        }
    }
    if (done == 0) return false;
    url_mask_append(out, s.substr(done));
    return true;
}

// JSON members, in a text that is more than one JSON value, whose key
// names a password: a string value, an object or array whole (to the
// text's end when it is cut short), or a bare one up to the next "," or
// "}". The key is judged decoded, as the parser reads it, or
// "pass\u0077ord" would be written in clear.
bool mask_json_members(std::string_view s, std::string &out) {
    size_t done = 0, read = 0;
    for (size_t q = s.find('"'); q != std::string_view::npos;) {
        size_t close = q + 1;
        while (close < s.size() && s[close] != '"') close += s[close] == '\\' ? 2 : 1;
        url_mask_work += std::min(close, s.size()) - read;
        read = std::min(close, s.size());
        if (close >= s.size()) break;
        size_t v = close + 1;
        while (v < s.size() && isspace(static_cast<unsigned char>(s[v]))) v++;
        if (v >= s.size() || s[v] != ':' ||
            !url_names_password(json_decoded(s.substr(q + 1, close - q - 1)))) {
            q = s.find('"', close + 1);
            continue;
        }
        v++;
        while (v < s.size() && isspace(static_cast<unsigned char>(s[v]))) v++;
        size_t from = v, end = v;
        if (v < s.size() && s[v] == '"') {
            from = end = v + 1;
            while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
            end = std::min(end, s.size());
        } else if (v < s.size() && (s[v] == '{' || s[v] == '[')) {
            end = std::min(json_value_end(s, v), s.size());
        } else {
            end = s.find_first_of(",}\r\n", v);
            if (end == std::string_view::npos) end = s.size();
            while (end > from && isspace(static_cast<unsigned char>(s[end - 1]))) end--;
        }
        url_mask_work += end - close;
        read = std::max(read, end);
        if (end > from && s.compare(from, end - from, LOG_MASK_TEXT) != 0) {
            url_mask_append(out, s.substr(done, from - done));
            url_mask_append(out, LOG_MASK_TEXT);
            done = end;
        }
        q = s.find('"', end + (end < s.size() && s[end] == '"' ? 1 : 0));
    }
    if (done == 0) return false;
    url_mask_append(out, s.substr(done));
    return true;
}

bool mask_string(std::string &s) {
    std::string json;
    if (json_masked(s, &json)) {
        if (json == s) return false;
        s = std::move(json);
        return true;
    }
    bool changed = false;
    for (auto rule : {mask_header_fields, mask_json_members}) {
        std::string out;
        if (rule(s, out)) {
            s = std::move(out);
            changed = true;
        }
    }
    // The passwords of addresses (scheme://user:password@host, as it is or
    // percent-encoded in a query) and of query and form parameters, by the
    // rule of every logged address, each judged in the text as masked so far.
    s = url_masked_in_turn(s, &changed);
    return changed;
}

const char *method_word(const http_request_t *req) {
    switch (req->nmethod) {
        case HTTP_METHOD_GET:
            return "GET";
        case HTTP_METHOD_POST:
            return "POST";
        case HTTP_METHOD_HEAD:
            return "HEAD";
        default:
            return req->method ? req->method : "";
    }
}

// Appends the PDU-log form of a body: as it is, or in hexadecimal; secrets
// masked first either way.
void append_body(vbuf_t *text, const vbuf_t *body, bool plain) {
    vbuf_t copy;
    vbuf_init0(&copy);
    vbuf_appendbuf(&copy, body);
    http_mask_secrets(&copy);
    if (plain)
        vbuf_appendbuf(text, &copy);
    else
        vbuf_appendhex2(text, vbuf_notnull(&copy), vbuf_length(&copy));
    vbuf_freeptr(&copy);
}

}  // namespace

// --- checks of what goes out ---------------------------------------------------

bool http_header_text_ok(const char *text, int len) {
    if (!text) return true;
    for (int i = 0; i < len; i++) {
        const char c = text[i];
        if (c == '\0') return false;
        if (c == '\n') return false;  // only the CR LF pair below
        if (c == '\r') {
            if (i + 1 >= len || text[i + 1] != '\n') return false;
            // A CR LF must end a non-empty line and not fold the next.
            if (i == 0 || text[i - 1] == '\n') return false;
            if (i + 2 < len && (text[i + 2] == ' ' || text[i + 2] == '\t')) return false;
            i++;
        }
    }
    return len == 0 || (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n');
}

bool http_token_ok(const char *text) {
    if (!text) return true;
    for (const char *p = text; *p; p++)
        if (*p == '\r' || *p == '\n') return false;
    return true;
}

void http_log_refused(const char *what) {
    vbuf_t copy;
    vbuf_init0(&copy);
    vbuf_append(&copy, what ? what : "");
    http_mask_secrets(&copy);
    vbuf_t shown;
    vbuf_init0(&shown);
    vbuf_appendhex2(&shown, vbuf_notnull(&copy), vbuf_length(&copy));
    xlog(XLOG_WARNING, http_text::MSG_REFUSED_HEADER, vbuf_notnull(&shown));
    vbuf_freeptr(&copy);
    vbuf_freeptr(&shown);
}

extern "C" {

// --- objects -------------------------------------------------------------------

http_request_t *http_request_create(void) {
    auto *req = static_cast<http_request_t *>(zuv_calloc(1, sizeof(http_request_t)));
    req->charset = -1;
    req->protocol = 11;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    req->declared_length = -1;
    vbuf_init0(&req->auth);
    vbuf_init3(&req->data, 1024, 1024);
    vbuf_init3(&req->request_headers, 256, 256);
    vbuf_init0(&req->host);
    vbuf_init0(&req->hostport);
    vbuf_init0(&req->statustext);
    vbuf_init0(&req->url);
    return req;
}

void http_request_free(http_request_t *req) {
    if (!req) return;
    cookiejar_free(req->jar);
    free_text(&req->authpassword);
    free_text(&req->authusername);
    free_text(&req->method);
    free_text(&req->remote_host);
    free_text(&req->remote_port);
    free_text(&req->statusline);
    free_text(&req->username);
    pbuf_free(req->response_parts);
    pbuf_free(req->headers);
    vbuf_freeptr(&req->auth);
    vbuf_freeptr(&req->data);
    vbuf_freeptr(&req->request_headers);
    vbuf_freeptr(&req->host);
    vbuf_freeptr(&req->hostport);
    vbuf_freeptr(&req->statustext);
    vbuf_freeptr(&req->url);
    zuv_free(req);
}

void http_request_free_ptr(http_request_t **preq) {
    if (!preq) return;
    http_request_free(*preq);
    *preq = nullptr;
}

http_response_t *http_response_create(void) {
    auto *res = static_cast<http_response_t *>(zuv_calloc(1, sizeof(http_response_t)));
    res->protocol = 10;
    res->status = -1;
    for (vbuf_t *b :
         {&res->data, &res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
        vbuf_init0(b);
    return res;
}

void http_response_destroy(http_response_t *res) {
    if (!res) return;
    pbuf_free(res->headers);
    for (vbuf_t *b :
         {&res->data, &res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
        vbuf_freeptr(b);
    zuv_free(res);
}

void http_response_destroy_ptr(http_response_t **pres) {
    if (!pres) return;
    http_response_destroy(*pres);
    *pres = nullptr;
}

http_response_part_t *http_response_part_create(void) {
    auto *p = static_cast<http_response_part_t *>(zuv_calloc(1, sizeof(http_response_part_t)));
    vbuf_init0(&p->id);
    vbuf_init0(&p->text);
    return p;
}

void http_response_part_free(void *part) {
    auto *p = static_cast<http_response_part_t *>(part);
    if (!p) return;
    vbuf_freeptr(&p->id);
    vbuf_freeptr(&p->text);
    zuv_free(p);
}

// --- status lines and content types -----------------------------------------------

void http_append_statusline(const http_request_t *req, vbuf_t *buf) {
    if (!req || !buf) return;
    if (req->statusline) {
        vbuf_appendint0(buf, req->status, 3);
        vbuf_append(buf, " ");
        vbuf_append(buf, req->statusline);
        return;
    }
    const char *text = nullptr;
    switch (req->status) {
        case 200:
            text = "200 OK";
            break;
        case 202:
            text = "202 Accepted";
            break;
        case 204:
            text = "204 No Content";
            break;
        case 400:
            text = "400 Bad request";
            break;
        case 401:
            text = "401 Unauthorized";
            break;
        case 402:
            text = "402 Payment required";
            break;
        case 403:
            text = "403 Forbidden";
            break;
        case 404:
            text = "404 Not found";
            break;
        case 413:
            text = "413 Request entity too large";
            break;
        case 501:
            text = "501 Method not implemented";
            break;
        default:
            break;
    }
    if (text) {
        vbuf_append(buf, text);
        return;
    }
    vbuf_appendint0(buf, req->status, 3);
    vbuf_append(buf, " Unknown");
}

void http_add_contenttype(vbuf_t *buf, int type, http_encoding_t *encoding) {
    const char *line = "Content-Type: text/html\r\n";
    bool chunkable = true;
    switch (type) {
        case HTTP_CONTENTTYPE_NONE:
            line = nullptr;
            break;
        case HTTP_CONTENTTYPE_HTML:
            break;
        case HTTP_CONTENTTYPE_TEXT:
            line = "Content-Type: text/plain\r\n";
            break;
        case HTTP_CONTENTTYPE_MM1:
        case HTTP_CONTENTTYPE_EAIF:
            line = "Content-Type: application/vnd.wap.multipart.mixed\r\n";
            chunkable = false;
            break;
        case HTTP_CONTENTTYPE_MM1_DELIVERY:
        case HTTP_CONTENTTYPE_MM1_MESSAGE:
            line = "Content-Type: application/vnd.wap.mms-message\r\n";
            chunkable = false;
            break;
        case HTTP_CONTENTTYPE_MM7:
            line = "Content-Type: text/xml\r\n";
            chunkable = false;
            break;
        case HTTP_CONTENTTYPE_PAP:
            line = "Content-Type: application/xml\r\n";
            chunkable = false;
            break;
        case HTTP_CONTENTTYPE_FORMURLENCODED:
            line = "Content-Type: application/x-www-form-urlencoded\r\n";
            break;
        case HTTP_CONTENTTYPE_SOAP:
        case HTTP_CONTENTTYPE_XML:
            line = "Content-Type: text/xml; charset=UTF-8\r\n";
            chunkable = false;
            break;
        case HTTP_CONTENTTYPE_JSON:
            line = "Content-Type: application/json; charset=UTF-8\r\n";
            break;
        default:
            break;
    }
    if (line && buf) vbuf_append(buf, line);
    if (encoding && !chunkable) *encoding = HTTP_ENCODING_NONE;
}

void http_request_append_method(const http_request_t *req, vbuf_t *buf) {
    if (!buf) return;
    if (req && req->nmethod == HTTP_METHOD_POST)
        vbuf_append(buf, "POST");
    else if (req && req->nmethod == HTTP_METHOD_HEAD)
        vbuf_append(buf, "HEAD");
    else
        vbuf_append(buf, "GET");
}

// --- Basic authorisation and set-up of client requests ----------------------------

void http_addauth_basic(vbuf_t *buf, const char *username, const char *password) {
    if (!buf || !username || !password) return;
    vbuf_t plain;
    vbuf_init0(&plain);
    vbuf_append(&plain, username);
    vbuf_append(&plain, ":");
    vbuf_append(&plain, password);
    vbuf_init(buf);
    vbuf_append(buf, http_text::AUTH_BASIC);
    xsto64_nobreak(vbuf_notnull(&plain), vbuf_length(&plain), buf);
    vbuf_append(buf, "\r\n");
    vbuf_freeptr(&plain);
}

void http_genauth_basic(http_request_t *req, connector_t *connector, const url_t *url) {
    if (!req) return;
    if (url && vbuf_length(&url->username) > 0) {
        http_addauth_basic(&req->auth, vbuf_notnull(&url->username), vbuf_notnull(&url->password));
        return;
    }
    if (!connector) return;
    connector_settings_ref cs(connector);
    if (!cs) return;
    if (cs->authusername && *cs->authusername) {
        http_addauth_basic(&req->auth, cs->authusername, cs->authpassword ? cs->authpassword : "");
        return;
    }
    http_addauth_basic(&req->auth, qsp_oh_get(&cs->oh_default, QSP_KW_USERNAME),
                       qsp_oh_get(&cs->oh_default, QSP_KW_PASSWORD));
}

void http_request_set_auth(http_request_t *req, connector_t *connector, const url_t *url) {
    if (req && connector && connector_uses_xauth(connector))
        http_genauth_basic(req, connector, url);
}

void http_request_set_url(http_request_t *req, const url_t *url, connector_t *connector) {
    if (!req) return;
    if (url) {
        vbuf_appendbuf(&req->host, &url->host);
        vbuf_appendbuf(&req->url, &url->path);
        set_hostport(req, url);
        return;
    }
    if (!connector) return;
    connector_settings_ref cs(connector);
    if (!cs) return;
    vbuf_append(&req->host, cs->urlhost ? cs->urlhost : "");
    vbuf_append(&req->url, cs->url ? cs->url : "");
    // A sub-address may name another host, whose port is not known here.
    const url_t *full = connector->full_url;
    if (full && strcmp(vbuf_notnull(&full->host), vbuf_notnull(&req->host)) == 0)
        set_hostport(req, full);
}

int http_request_add_header(http_request_t *req, const char *name, const char *value) {
    if (!req || !name || !value || !*name || strchr(name, ':') || !http_token_ok(name) ||
        !http_token_ok(value)) {
        http_log_refused(name);
        return -1;
    }
    vbuf_append(&req->request_headers, name);
    vbuf_append(&req->request_headers, ": ");
    vbuf_append(&req->request_headers, value);
    vbuf_append(&req->request_headers, "\r\n");
    return 0;
}

namespace {
void add_qe_header(qsp_option_t *o, void *arg) {
    auto *req = static_cast<http_request_t *>(arg);
    int len = 0;
    const char *v = qsp_option_get2(o, &len);
    if (!v || len <= 0) return;
    std::string_view line(v, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // One option is one header line: a line break inside it would smuggle
    // further lines (or a body) into the request.
    const std::string text(line);
    if (text.empty() || !http_token_ok(text.c_str()) || text.find('\0') != std::string::npos) {
        http_log_refused(text.c_str());
        return;
    }
    vbuf_append2(&req->request_headers, text.data(), static_cast<int>(text.size()));
    vbuf_append(&req->request_headers, "\r\n");
}
}  // namespace

void http_request_add_qe_headers(http_request_t *req, QE *qe) {
    if (!req || !qe) return;
    qe_foreach_keyed_option(qe, QSP_KW_HTTP_HEADERS, add_qe_header, req);
}

// --- masking and the PDU log -------------------------------------------------------

int http_mask_secrets(vbuf_t *text) {
    if (!text || vbuf_length(text) == 0) return 0;
    std::string s(vbuf_notnull(text), vbuf_length(text));
    if (!mask_string(s)) return 0;
    vbuf_init(text);
    vbuf_append2(text, s.data(), static_cast<int>(s.size()));
    return 1;
}

void http_pdudump(connectorchild_t *cc, http_request_t *req, int incoming, int isreply) {
    if (!cc || !req || !cc->connector) return;
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    bool plain = true;
    {
        connector_settings_ref cs(cc->connector);
        plain = cs && cs->protocol == CONNPROTO_HTTP;
    }
    char s1[256], s2[256], s3[4096];
    vbuf_t cmd, head, text;
    vbuf_initbuf(&cmd, s1, sizeof s1);
    vbuf_initbuf(&head, s2, sizeof s2);
    vbuf_initbuf(&text, s3, sizeof s3);
    if (isreply) {
        vbuf_append(&head, "status:");
        vbuf_appendint(&head, req->status);
        vbuf_append(&head, " ");
    } else {
        vbuf_append(&cmd, method_word(req));
        vbuf_append(&text, "PATH:");
        vbuf_appendbuf(&text, &req->url);
    }
    if (vbuf_length(&req->request_headers) > 0) {
        if (vbuf_length(&text) > 0) vbuf_append(&text, " ");
        vbuf_append(&text, "HEADERS:");
        vbuf_appendbuf(&text, &req->request_headers);
    }
    // A client's Basic password stands in its Authorization field, which
    // is masked with the other credential fields where it stands. The body
    // is masked on its own, so a JSON body is judged as one.
    http_mask_secrets(&text);
    const vbuf_t *body = isreply ? &req->statustext : &req->data;
    if (req->status != HTTP_STATUS_204_NOCONTENT && vbuf_length(body) > 0) {
        if (vbuf_length(&text) > 0) vbuf_append(&text, " ");
        vbuf_append(&text, "DATA:");
        append_body(&text, body, plain);
    }
    if (mask & CONNECTOR_LOGPDU_FILE) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 http_text::PDU_LINE, cc->nameno ? cc->nameno : "", incoming ? "Read" : "Write",
                 isreply ? "" : " op:", vbuf_notnull(&cmd), vbuf_notnull(&head),
                 vbuf_notnull(&text));
    }
    if (mask & CONNECTOR_LOGPDU_DB)
        connector_logpdu_db(cc, incoming, -1, isreply ? req->status : -1, &cmd, &text);
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&head);
    vbuf_freeptr(&text);
}

void http_logpdu_response(connectorchild_t *cc, http_response_t *res) {
    if (!cc || !res || !cc->connector) return;
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    bool plain = true;
    {
        connector_settings_ref cs(cc->connector);
        plain = cs &&
                (cs->protocol == CONNPROTO_HTTP ||
                 (cs->protocol == CONNPROTO_DLL && cs->default_charcode_text_out == CHARCODE_UTF8));
    }
    char s2[64], s3[4096];
    vbuf_t cmd, head, text;
    vbuf_init0(&cmd);
    vbuf_initbuf(&head, s2, sizeof s2);
    vbuf_initbuf(&text, s3, sizeof s3);
    vbuf_append(&head, "status:");
    vbuf_appendint(&head, res->status);
    vbuf_append(&text, "DATA:");
    append_body(&text, &res->data, plain);
    if (mask & CONNECTOR_LOGPDU_FILE) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 http_text::PDU_RESPONSE_LINE, cc->nameno ? cc->nameno : "", vbuf_notnull(&head),
                 vbuf_notnull(&text));
    }
    if (mask & CONNECTOR_LOGPDU_DB) connector_logpdu_db(cc, 1, -1, res->status, &cmd, &text);
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&head);
    vbuf_freeptr(&text);
}

}  // extern "C"
