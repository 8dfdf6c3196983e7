// http_server: the server side of the HTTP layer: request line, header
// fields, body and the reply. See http.h.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/connector/connector.h"
#include "foundation/charset.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "foundation/rfc822.h"
#include "foundation/strutil.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "http/cookie.h"
#include "http/http_priv.h"
#include "message/qsp.h"
#include "message/qspoption.h"

namespace {

// Takes one HTTP request off a connection and writes the reply to it. The steps build on each
// other: http_read_requestline creates the request with its method, path and protocol,
// http_read_headers adds the header values and decides how the body is framed, and http_readbody
// reads the body by that decision. All state lives in http_request_t; header fields are first only
// noted there and are judged once the whole header is in. A step that refuses a request sends the
// error reply itself, so its caller must not answer again. Every reply with a header goes through
// build_reply, which also settles whether the connection may stay open.
char *dup_text(std::string_view s) {
    auto *p = static_cast<char *>(zuv_calloc(1, s.size() + 1));
    // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
    // The result is then an empty string, not null.
    if (!s.empty()) memcpy(p, s.data(), s.size());
    return p;
}

// Frees the old text before copying, so s must not point into *field. The field must hold null or
// a block of its own.
void set_text(char **field, std::string_view s) {
    zuv_free(*field);
    *field = dup_text(s);
}

// Null when there is no request or no connection, so callers need no test of their own before
// asking.
VORNSocket *request_socket(const http_request_t *req) {
    return req && req->cc ? req->cc->FD : nullptr;
}

// Gives 0 when the connector or its settings are gone; http_read_requestline then falls back to
// its minimum of 10 seconds for a line that has begun.
int idle_secs(connectorchild_t *cc) {
    if (!cc || !cc->connector) return 0;
    connector_settings_ref cs(cc->connector);
    return cs ? cs->idletimeout : 0;
}

// Refuses the request with a 400 and closes the connection after it.
int refuse(http_request_t *req, const char *msg) {
    xlog(XLOG_INFO, http_text::MSG_FRAMING, msg);
    // Must be set before the reply is built: build_reply reads it to announce the close and to
    // choose a length instead of chunks.
    req->forceclose = 1;
    http_err_badrequest(req, msg);
    return -1;
}

// Counterpart of refuse for a body over the limit. The result of sending is dropped, since the
// request has failed either way and the caller only passes on the -1.
int refuse_too_large(http_request_t *req) {
    req->forceclose = 1;
    req->status = HTTP_STATUS_413_TOOLARGE;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, http_text::BODY_TOO_LARGE);
    http_send_response(req);
    return -1;
}

// Sets the content type and charset of the request. A type not known here returns early and leaves
// both as they were, parameters included.
void parse_contenttype(http_request_t *req, const char *value) {
    std::string_view v(value);
    size_t semi = v.find(';');
    // Without a ";" semi is npos and the whole value is taken. "application/json ; charset=x"
    // leaves a blank at the end of the type, which the next step removes.
    std::string type(v.substr(0, semi));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (strcasecmp(type.c_str(), "application/json") == 0) {
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        // Only the default for JSON: a charset parameter found below replaces it.
        req->charset = CHARCODE_UTF8;
    } else if (strcasecmp(type.c_str(), "application/vnd.wap.mms-message") == 0) {
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    } else {
        xlog(XLOG_DEBUG, http_text::MSG_IGNORED_CT, type.c_str());
        return;
    }
    // Parameters "key=value" separated by ";".
    while (semi != std::string_view::npos) {
        // Moves past the last ";" and finds the next one before the parameter is looked at, so
        // that each continue below still advances. For "application/json; charset=utf-8" semi is
        // 16, the rest is " charset=utf-8", and the next search gives npos, which makes this the
        // last round.
        v = v.substr(semi + 1);
        semi = v.find(';');
        std::string_view param = v.substr(0, semi);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
            return s;
        };
        std::string key(trim(param.substr(0, eq)));
        std::string val(trim(param.substr(eq + 1)));
        // The size test keeps a lone quote as it is; that one character would count as both the
        // opening and the closing quote.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
            val = val.substr(1, val.size() - 2);
        if (strcasecmp(key.c_str(), "charset") != 0) continue;
        // The two comparisons after this override what charcode_parse found, so both names work in
        // any letter case. A result of 0 or less means unknown and falls back to UTF-8. With
        // several charset parameters the last one wins.
        int code = charcode_parse(val.c_str());
        if (strcasecmp(val.c_str(), "UTF-8") == 0) code = CHARCODE_UTF8;
        if (strcasecmp(val.c_str(), "ISO-8859-1") == 0) code = CHARCODE_ISO88591;
        if (code <= 0) {
            xlog(XLOG_WARNING, http_text::MSG_UNKNOWN_CHARSET, val.c_str());
            code = CHARCODE_UTF8;
        }
        req->charset = code;
    }
}

// Takes user name and password from Basic credentials. With another scheme, a failed decode or no
// colon, authusername and authpassword stay as they were, and the request itself is not refused
// here.
void parse_authorization(http_request_t *req, const char *value) {
    if (strncasecmp(value, "basic ", 6) != 0) {
        std::string name = req->cc && req->cc->connector ? req->cc->connector->name : "";
        char text[PERIODIC_MAX_TEXT];
        // The value of an unknown scheme may itself be a secret.
        snprintf(text, sizeof text, http_text::MSG_UNKNOWN_AUTH, LOG_MASK_TEXT, name.c_str());
        periodic_entry_text(req->cc, XLOG_GENERAL + XLOG_WARNING, text);
        return;
    }
    vbuf_t plain;
    vbuf_init0(&plain);
    if (xsfrom64(value + 6, &plain) >= 0) {
        const char *p = vbuf_notnull(&plain);
        // Splits at the first colon, as a Basic user name cannot hold one while a password can.
        // "user:a:b" has 8 bytes with the colon at 4, so the password gets 8 - 5 = 3 bytes, "a:b".
        const char *colon = static_cast<const char *>(memchr(p, ':', vbuf_length(&plain)));
        if (colon) {
            set_text(&req->authusername, std::string_view(p, colon - p));
            set_text(&req->authpassword,
                     std::string_view(colon + 1, vbuf_length(&plain) - (colon + 1 - p)));
        } else {
            // Without a colon the value may be a key or a password alone.
            xlog(XLOG_WARNING, http_text::MSG_BAD_AUTH, LOG_MASK_TEXT, LOG_MASK_TEXT);
        }
    }
    vbuf_freeptr(&plain);
}

// Notes one header field in the request; http_read_headers calls it for each field in the order
// received. It sends no reply: problems become unknown_coding or length_conflict, which are
// checked after the last field.
void apply_header(http_request_t *req, const rfc822_headerfield_t *f) {
    const char *key = vbuf_notnull(&f->key);
    const char *value = vbuf_notnull(&f->value);
    const bool secret = strcasecmp(key, "Authorization") == 0;
    xlog(XLOG_DEBUG, http_text::MSG_PARSE, key,
         rfc822_secret_field(key) != 0 ? LOG_MASK_TEXT : value);
    if (strcasecmp(key, "Host") == 0) {
        vbuf_init(&req->host);
        vbuf_append(&req->host, value);
    } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
        // The whole value is compared, so a list such as "gzip, chunked" is not taken for chunked
        // but sets unknown_coding, which ends in a 501.
        if (strcasecmp(value, "chunked") == 0)
            req->transferencoding = HTTP_ENCODING_CHUNKED;
        else if (*value && strcasecmp(value, "identity") != 0)
            req->unknown_coding = 1;
    } else if (strcasecmp(key, "Content-Type") == 0) {
        parse_contenttype(req, value);
    } else if (strcasecmp(key, "Content-Length") == 0) {
        // A negative declared_length means that no length was seen yet. Repeating the same number
        // is accepted; 5 followed by 6, or a value that does not parse, sets length_conflict.
        const int64_t len = http_parse_length(value);
        if (len < 0 || (req->declared_length >= 0 && len != req->declared_length))
            req->length_conflict = 1;
        else
            req->declared_length = len;
    } else if (strcasecmp(key, "Connection") == 0) {
        if (strcasecmp(value, "close") == 0) req->forceclose = 1;
    } else if (secret) {
        parse_authorization(req, value);
    } else if (strcasecmp(key, "Cookie") == 0) {
        // The jar is made at the first Cookie field, and further Cookie fields go into the same
        // one. The path given to cookieparse comes from the request line, which must have been
        // read before.
        if (!req->jar) req->jar = cookiejar_create();
        const char *host = "";
        if (req->cc && req->cc->connector && req->cc->connector->full_url)
            host = vbuf_notnull(&req->cc->connector->full_url->host);
        cookieparse(req->jar, value, host, vbuf_notnull(&req->url));
    } else if (strcasecmp(key, "X-Forwarded-For") == 0) {
        // The field is taken over whole, a comma-separated list included, and a later field of the
        // same name replaces an earlier one.
        set_text(&req->remote_host, value);
    } else if (strcasecmp(key, "X-Forwarded-SourcePort") == 0) {
        set_text(&req->remote_port, value);
    } else {
        xlog(XLOG_DEBUG2, http_text::MSG_IGNORING, key);
    }
}

// Appends the configured system type, or the built-in name with the version when that is unset,
// empty or holds a line break. The check matters because the name ends up inside header lines.
void server_name(const http_request_t *req, vbuf_t *out) {
    if (req->cc && req->cc->connector) {
        connector_settings_ref cs(req->cc->connector);
        const char *st = cs ? qsp_oh_get(&cs->oh_default, QSP_KW_SYSTEMTYPE) : nullptr;
        if (st && *st && http_token_ok(st)) {
            vbuf_append(out, st);
            return;
        }
    }
    vbuf_append(out, http_text::SERVER_NAME);
    vbuf_append(out, " " VORN_VERSION);
}

// Code points up to 0xFF need at most two bytes: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
// 0xA9. The unsigned pointer keeps bytes from 0x80 up from turning negative.
void latin1_to_utf8(const vbuf_t *in, vbuf_t *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_notnull(in));
    for (int i = 0; i < vbuf_length(in); i++) {
        if (p[i] < 0x80) {
            vbuf_appendbyte(out, p[i]);
        } else {
            vbuf_appendbyte(out, 0xC0 | (p[i] >> 6));
            vbuf_appendbyte(out, 0x80 | (p[i] & 0x3F));
        }
    }
}

// Builds the reply header into buf and the body as it goes out into body
// (converted for SOAP, chunk-framed when chunked). -1 when a text of the reply
// would break the header; nothing is then to be written.
int build_reply(http_request_t *req, vbuf_t *buf, vbuf_t *body) {
    // Tested before anything is appended. Despite its name, request_headers holds extra lines for
    // the reply here; they are put in at the end of the header.
    if (!http_token_ok(req->statusline) ||
        !http_header_text_ok(vbuf_notnull(&req->request_headers),
                             vbuf_length(&req->request_headers))) {
        http_log_refused(vbuf_notnull(&req->request_headers));
        return -1;
    }
    const vbuf_t *content = &req->statustext;
    vbuf_t converted;
    vbuf_init0(&converted);
    if (req->response_contenttype == HTTP_CONTENTTYPE_SOAP) {
        // Converted before the header is written, because the length or chunk size must count the
        // bytes that go out: one byte such as 0xE9 becomes two.
        latin1_to_utf8(&req->statustext, &converted);
        content = &converted;
    }
    char namebuf[256];
    vbuf_t name;
    vbuf_initbuf(&name, namebuf, sizeof namebuf);
    server_name(req, &name);

    vbuf_append(buf, "HTTP/1.1 ");
    http_append_statusline(req, buf);
    vbuf_append(buf, "\r\n");
    if (req->status == HTTP_STATUS_401_UNAUTHORIZED) {
        if (req->wwwprompt) {
            vbuf_append(buf, http_text::WWW_AUTH_BASIC);
            vbuf_appendbuf(buf, &name);
            // Closes the quoted text that the prompt line opened before the name.
            vbuf_append(buf, "\"\r\n");
        } else {
            vbuf_append(buf, http_text::WWW_AUTH_OTHER);
        }
    }
    if (req->response_contenttype == HTTP_CONTENTTYPE_HTML ||
        req->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
        vbuf_append(buf, "Date: ");
        smtp_append_date(buf, 1);
        vbuf_append(buf, "\r\nServer: ");
        vbuf_appendbuf(buf, &name);
        vbuf_append(buf, "\r\n");
    }
    // Chunked is only the starting choice; http_add_contenttype gets the address and can change
    // it, and a closing connection overrides both.
    http_encoding_t enc = HTTP_ENCODING_CHUNKED;
    http_add_contenttype(buf, req->response_contenttype, &enc);
    if (req->protocol == 10 || req->forceclose) {
        vbuf_append(buf, http_text::CONNECTION_CLOSE);
        // The length tells a closing client (HTTP/1.0 among them) where the
        // body ends; chunks would not.
        enc = HTTP_ENCODING_NONE;
    } else {
        // From here on transferencoding describes the reply and no longer the body of the request,
        // so the request body must be read before a reply is built.
        req->willkeepalive = 1;
        req->transferencoding = enc;
    }
    cookie_appendformattedreply(req->jar, req, buf);
    // A 204 has no body, so neither a length nor the chunked line is written and body stays empty.
    if (req->status != HTTP_STATUS_204_NOCONTENT) {
        if (enc == HTTP_ENCODING_CHUNKED) {
            vbuf_append(buf, http_text::CHUNKED);
        } else {
            vbuf_append(buf, http_text::CONTENT_LENGTH);
            vbuf_appendint(buf, vbuf_length(content));
            vbuf_append(buf, "\r\n");
        }
    }
    // Each extra line ends in CR LF, as checked at the start, so the CR LF that follows makes the
    // empty line that ends the header.
    vbuf_appendbuf(buf, &req->request_headers);
    vbuf_append(buf, "\r\n");
    if (req->status != HTTP_STATUS_204_NOCONTENT) {
        if (enc == HTTP_ENCODING_CHUNKED) {
            // An empty content must not be written as a chunk, since size 0 is the end mark. 26
            // bytes give "1a", CR LF, the content and CR LF, then the end mark.
            if (vbuf_length(content) > 0) {
                char hex[16];
                snprintf(hex, sizeof hex, "%x\r\n", vbuf_length(content));
                vbuf_append(body, hex);
                vbuf_appendbuf(body, content);
                vbuf_append(body, "\r\n");
            }
            vbuf_append(body, http_text::CHUNK_END);
        } else {
            vbuf_appendbuf(body, content);
        }
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&converted);
    return 0;
}

}  // namespace

extern "C" {

// Returns a new request, which the caller must free, or null when there is nothing to handle.
// *timeout becomes 1 only when no byte arrived, the read gave -1 and the idle time is not yet
// over; the caller may then try again.
http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout) {
    if (timeout) *timeout = 0;
    if (!cc || !cc->FD) return nullptr;
    const int idle = idle_secs(cc);
    deadline_t idle_dl, slice;
    // Deadlines count tenths of a second: idle * 10 is the idle time in full, and the 10 of the
    // slice is one second.
    deadline_init(idle * 10, &idle_dl);
    deadline_init(10, &slice);
    // The line of a request on the stack: a request is read without a heap
    // block of its own for it.
    char linebuf[HTTP_REQUESTLINE_MAX + 8];
    vbuf_t line, more;
    vbuf_initbuf(&line, linebuf, sizeof linebuf);
    vbuf_init0(&more);
    // A line that has begun to arrive gets the idle time (at least 10 s) to
    // end, so that a slow sender does not lose its first bytes to the slice.
    int rc = fd_read_until(cc->FD, &line, '\n', HTTP_REQUESTLINE_MAX + 2, &slice);
    if (rc == -1 && vbuf_length(&line) > 0 && vbuf_length(&line) < HTTP_REQUESTLINE_MAX + 2) {
        deadline_t rest;
        deadline_init((idle > 10 ? idle : 10) * 10, &rest);
        // Only what is left of the limit may still come: after 10 bytes that is
        // HTTP_REQUESTLINE_MAX - 8, so both parts together stay within HTTP_REQUESTLINE_MAX + 2.
        rc = fd_read_until(cc->FD, &more, '\n', HTTP_REQUESTLINE_MAX + 2 - vbuf_length(&line),
                           &rest);
        // Appended even after a failed read, because the length of line decides below whether a
        // request had begun. On success rc is set again, as the second read counted only its own
        // part.
        vbuf_appendbuf(&line, &more);
        if (rc >= 0) rc = vbuf_length(&line);
    }
    vbuf_freeptr(&more);
    http_request_t *req = nullptr;
    if (rc == -1 && vbuf_length(&line) >= HTTP_REQUESTLINE_MAX + 2) {
        // This request serves only to carry the 400 out and is freed right after it.
        req = http_request_create();
        req->cc = cc;
        // Needed before refuse: with protocol 0 http_send_response_fb would write the text without
        // any header.
        req->protocol = 11;
        refuse(req, http_text::LINE_TOO_LONG);
        http_request_free_ptr(&req);
    } else if (rc < 0) {
        // A failed connection, a used-up idle time or a line cut off halfway all leave *timeout at
        // 0, so the caller can tell them from a connection that is merely quiet.
        if (rc == -2 || deadline_remains(&idle_dl, nullptr) < 0 || vbuf_length(&line) > 0) {
            if (rc == -2) xlog(XLOG_DEBUG, http_text::MSG_READLINE_FAILED, rc);
        } else {
            xlog(XLOG_DEBUG2, http_text::MSG_READLINE_FAILED, rc);
            if (timeout && rc == -1) *timeout = 1;
        }
    } else {
        vbuf_chop_all(&line, "\r");
        // The read allows two bytes more than the maximum for the line end, so a line can end in
        // time and still be too long.
        if (vbuf_length(&line) > HTTP_REQUESTLINE_MAX) {
            req = http_request_create();
            req->cc = cc;
            refuse(req, http_text::LINE_TOO_LONG);
            http_request_free_ptr(&req);
        } else if (vbuf_length(&line) == 0) {
            xlog(XLOG_DEBUG, http_text::MSG_READLINE_TIMEDOUT);
        } else {
            // Three words separated by white space.
            std::string_view l(vbuf_notnull(&line), vbuf_length(&line));
            std::string_view words[3];
            int n = 0;
            size_t i = 0;
            // Runs of blanks count as one separator and text after the third word is ignored.
            // Fewer than three words give null without a reply. The words point into line, which
            // must therefore live until they are copied.
            while (n < 3) {
                while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) i++;
                if (i >= l.size()) break;
                size_t j = i;
                while (j < l.size() && l[j] != ' ' && l[j] != '\t') j++;
                words[n++] = l.substr(i, j - i);
                i = j;
            }
            if (n == 3) {
                req = http_request_create();
                req->cc = cc;
                // The word has no NUL at its end, so its own size bounds the comparison; the test
                // for 8 then keeps a mere beginning such as "HTTP" from matching. Anything but
                // HTTP/1.1 is handled as 1.0.
                req->protocol = strncasecmp(words[2].data(), "HTTP/1.1", words[2].size()) == 0 &&
                                        words[2].size() == 8
                                    ? 11
                                    : 10;
                // Up to a NUL, as a C string of it would end there.
                const std::string_view target(words[1].data(),
                                              strnlen(words[1].data(), words[1].size()));
                // Only the absolute form carries a scheme and host to drop; a
                // relative word stays as it is and is refused as an invalid
                // path.
                url_t *u = nullptr;
                if (target.starts_with("http://") || target.starts_with("https://"))
                    u = url_create(std::string(target).c_str());
                if (u)
                    vbuf_appendbuf(&req->url, &u->path);
                else
                    vbuf_append2(&req->url, target.data(), static_cast<int>(target.size()));
                url_free(u);
                // Methods are compared with their case, so "get" is unknown. The word itself is
                // kept only for an unknown method, for the text of the 501.
                if (words[0] == "GET") {
                    req->nmethod = HTTP_METHOD_GET;
                } else if (words[0] == "POST") {
                    req->nmethod = HTTP_METHOD_POST;
                } else if (words[0] == "HEAD") {
                    req->nmethod = HTTP_METHOD_HEAD;
                } else {
                    req->nmethod = HTTP_METHOD_UNKNOWN;
                    req->method = dup_text(words[0]);
                }
            }
        }
    }
    vbuf_freeptr(&line);
    return req;
}

// Returns 0 when the body can be read next. On -1 an error reply has been sent, except when the
// request is null or reading the header itself failed.
int http_read_headers(http_request_t *req, deadline_t *deadline) {
    if (!req) return -1;
    if (req->protocol > 0) {
        int rc = 0;
        pbuf_free(req->headers);
        req->headers = rfc822_readheaders2(request_socket(req), deadline, &rc);
        if (rc == RFC822_TOO_LARGE) return refuse(req, http_text::HEADER_TOO_LARGE);
        if (rc < 0) {
            req->forceclose = 1;
            return -1;
        }
        for (int i = 0; i < pbuf_size(req->headers); i++)
            if (auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(req->headers, i)))
                apply_header(req, f);
    }
    // Any refusal before the body is read closes the connection: the unread
    // body would otherwise be taken for the next request.
    if (req->nmethod == HTTP_METHOD_UNKNOWN || req->nmethod == HTTP_METHOD_HEAD ||
        req->unknown_coding) {
        req->forceclose = 1;
        http_err_notimplemented(req);
        return -1;
    }
    // Also catches "*" and absolute addresses that could not be taken apart.
    if (vbuf_length(&req->url) == 0 || vbuf_notnull(&req->url)[0] != '/')
        return refuse(req, http_text::INVALID_URI);
    if (req->protocol == 11 && vbuf_length(&req->host) == 0)
        return refuse(req, http_text::NO_HOSTNAME);
    // Checked after all fields, so the order in which the lengths arrived makes no difference.
    if (req->length_conflict) return refuse(req, http_text::BAD_LENGTH);
    if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
        // A length beside chunks is a smuggling attempt or a broken client:
        // the chunks count and the connection ends after this exchange.
        if (req->declared_length >= 0) req->forceclose = 1;
        // The size of a chunked body is not known yet; http_readbody sets it from the chunks.
        req->contentlength = 0;
    } else if (req->declared_length > http_body_max) {
        return refuse_too_large(req);
    } else {
        // The 64-bit value was compared with the limit first, since http_parse_length lets far
        // larger numbers through than an int holds. No declared length (-1) counts as an empty
        // body.
        req->contentlength = req->declared_length > 0 ? static_cast<int>(req->declared_length) : 0;
    }
    return 0;
}

// Fills data and sets contentlength to the bytes received. It relies on the framing
// http_read_headers chose and must run before any reply, as build_reply changes transferencoding.
int http_readbody(http_request_t *req, deadline_t *deadline, VORNSocket *FD) {
    if (!req) return -1;
    vbuf_init(&req->data);
    if (!FD) FD = request_socket(req);
    // A body a stop cut short (or a client gone while the instance stops)
    // is not answered: the session ends and the client sends the request
    // again after the next start.
    const auto stopped = [req] {
        // Set whether or not a stop is under way: after a broken body the position in the stream
        // is unknown and no further request can be read.
        req->forceclose = 1;
        return cc_stopping(req->cc) != 0;
    };
    if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
        const int rc = http_chunked_body(FD, deadline, &req->data, http_body_max);
        if (rc == HTTP_ERR_TOOLARGE) return refuse_too_large(req);
        if (rc < 0) return stopped() ? -1 : refuse(req, http_text::BAD_CHUNK);
        req->contentlength = rc;
    } else if (req->contentlength > 0) {
        const int want = req->contentlength;
        // With -1 for the end character the read goes by count alone, so any result but the full
        // count is a short body.
        const int rc = fd_read_until(FD, &req->data, -1, want, deadline);
        if (rc != want) {
            req->contentlength = rc < 0 ? rc : -1;
            return stopped() ? -1 : refuse(req, http_text::SHORT_BODY);
        }
        req->contentlength = rc;
    } else {
        return 0;
    }
    if (log_get_level() >= XLOG_DEBUG) {
        vbuf_t shown;
        vbuf_init0(&shown);
        // Secrets are masked in a copy, as data must reach the caller unchanged; the copy is made
        // only when the log level asks for it.
        vbuf_appendbuf(&shown, &req->data);
        http_mask_secrets(&shown);
        xlog(XLOG_DEBUG, http_text::MSG_READ_BYTES, req->contentlength, vbuf_length(&shown),
             vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    return 0;
}

// Writes the header alone. build_reply still makes the body, which is dropped, so the header is
// the same one the full reply would have. Protocol 0 knows no header, so nothing is written.
int http_basic_header_fb(http_request_t *req, VORNSocket *fb) {
    if (!req) return -1;
    if (req->protocol == 0) return 0;
    char hbuf[4096];
    vbuf_t head, body;
    vbuf_initbuf(&head, hbuf, sizeof hbuf);
    vbuf_init0(&body);
    int rc = build_reply(req, &head, &body);
    if (rc == 0) rc = fd_write_vbuf(fb, &head);
    vbuf_freeptr(&head);
    vbuf_freeptr(&body);
    return rc;
}

// Writes the whole reply to fb, which need not be the socket of the request. Protocol 0 gets the
// bare text, and a reply that build_reply rejects returns -1 with nothing written.
int http_send_response_fb(http_request_t *req, VORNSocket *fb) {
    if (!req) return -1;
    http_pdudump(req->cc, req, 0, 1);
    if (req->protocol == 0) return fd_write_vbuf(fb, &req->statustext);
    char hbuf[4096];
    // A reply of the usual size is built and written without a heap block.
    char bbuf[2048];
    vbuf_t out, body;
    vbuf_initbuf(&out, hbuf, sizeof hbuf);
    vbuf_initbuf(&body, bbuf, sizeof bbuf);
    // Header and body go out in one write.
    int rc = build_reply(req, &out, &body);
    if (rc == 0) {
        vbuf_appendbuf(&out, &body);
        rc = fd_write_vbuf(fb, &out);
    }
    vbuf_freeptr(&out);
    vbuf_freeptr(&body);
    return rc;
}

int http_send_response(http_request_t *req) {
    return http_send_response_fb(req, request_socket(req));
}

// Adds to statustext without emptying it and leaves forceclose alone, which refuse sets
// beforehand. msg goes into the page unescaped, so it must be valid there as it stands.
int http_err_badrequest(http_request_t *req, const char *msg) {
    if (!req) return -1;
    req->status = HTTP_STATUS_400_BADREQUEST;
    vbuf_append(&req->statustext, http_text::BAD_REQUEST_HEAD);
    vbuf_append(&req->statustext, msg ? msg : "");
    vbuf_append(&req->statustext, http_text::BAD_REQUEST_TAIL);
    return http_send_response(req);
}

// Used for HEAD too, which is recognised but not served. The caller sets forceclose first if the
// connection is to end.
int http_err_notimplemented(http_request_t *req) {
    if (!req) return -1;
    req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    vbuf_append(&req->statustext, http_text::NOT_IMPLEMENTED_HEAD);
    // The method word comes from the peer and goes into our HTML.
    const char *word = req->nmethod == HTTP_METHOD_HEAD ? "HEAD" : req->method ? req->method : "";
    vbuf_appendcdata(&req->statustext, word);
    vbuf_append(&req->statustext, http_text::NOT_IMPLEMENTED_TAIL);
    return http_send_response(req);
}

}  // extern "C"
