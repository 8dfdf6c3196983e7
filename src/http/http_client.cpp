// http_client: the client side of the HTTP layer: writing a request and
// reading the response. See http.h.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "core/queue/queues.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "foundation/vbuffmt.h"
#include "http/cookie.h"
#include "http/http_priv.h"

namespace {

// Longest status line the client accepts.
constexpr int STATUSLINE_MAX = 8192;

// Masking works on a copy, so the buffer that goes out keeps its real credentials. The level is
// tested first because copying and masking a whole request costs time even when nothing would be
// logged.
void log_masked(int level, const char *fmt, const vbuf_t *text) {
    if (log_get_level() < level) return;
    vbuf_t shown;
    vbuf_init0(&shown);
    vbuf_appendbuf(&shown, text);
    http_mask_secrets(&shown);
    xlog(level, fmt, vbuf_notnull(&shown));
    vbuf_freeptr(&shown);
}

// Called once per header field of a response. The caller keeps clen (-1 before any length) and
// conflict across the calls, which is how a repeated length is noticed.
void apply_response_header(connectorchild_t *cc, http_response_t *res,
                           const rfc822_headerfield_t *f, int64_t *clen, int *conflict) {
    const char *key = vbuf_notnull(&f->key);
    const char *value = vbuf_notnull(&f->value);
    if (strcasecmp(key, "Content-Length") == 0) {
        // A repeated equal length is harmless: 10 then 10 leaves clen at 10. With 10 then 12, or a
        // value that does not parse, conflict is set and clen keeps what it had.
        const int64_t len = http_parse_length(value);
        if (len < 0 || (*clen >= 0 && *clen != len))
            *conflict = 1;
        else
            *clen = len;
    } else if (strcasecmp(key, "Connection") == 0) {
        if (strcasecmp(value, "close") == 0) res->forceclose = 1;
    } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
        if (strcasecmp(value, "chunked") == 0) res->encoding = HTTP_ENCODING_CHUNKED;
    } else if (strcasecmp(key, "WWW-authenticate") == 0) {
        xlog(XLOG_DEBUG, http_text::MSG_IGNORED_AUTH, value);
    } else if (strcasecmp(key, "Set-Cookie") == 0 || strcasecmp(key, "Set-Cookie2") == 0) {
        // Without a jar there is nowhere to keep cookies, so the field is dropped.
        if (!res->jar) return;
        const char *host = "", *path = "";
        refobj_t *ref = nullptr;
        const connector_settings_t *cs =
            cc && cc->connector ? connector_settings_get(cc->connector, &ref) : nullptr;
        if (cs) {
            host = cs->urlhost ? cs->urlhost : "";
            path = cs->url ? cs->url : "";
        }
        // host and path may point into the connector's settings, so the reference is released only
        // after this call.
        cookieparse(res->jar, value, host, path);
        refobj_release(ref);
    } else {
        xlog(XLOG_DEBUG2, http_text::MSG_IGNORED_FIELD, key);
    }
}

}  // namespace

extern "C" {

// Builds the whole request in one buffer and writes it in one go; the result is that of the write,
// or -1 when the request is refused before any byte is sent. forceclose only announces the close
// to the peer, it does not close FD here.
int http_send_request(http_request_t *req, VORNSocket *FD, int forceclose, cookiejar_t *jar) {
    if (!req || !FD || !fb_isvalid(FD)) return -1;
    // Nothing of the caller's may end a line early: the URL, host, the
    // Authorization line and the extra lines are checked before anything
    // goes out.
    const char *url = vbuf_notnull(&req->url);
    // Blanks are refused in the URL as well, because it stands between the method and the version:
    // "/a b" would split the request line into one word too many.
    if (!http_token_ok(url) || strpbrk(url, " \t") || !http_token_ok(vbuf_notnull(&req->host)) ||
        !http_token_ok(vbuf_notnull(&req->hostport)) ||
        !http_header_text_ok(vbuf_notnull(&req->auth), vbuf_length(&req->auth)) ||
        !http_header_text_ok(vbuf_notnull(&req->request_headers),
                             vbuf_length(&req->request_headers))) {
        http_log_refused(vbuf_notnull(&req->request_headers));
        return -1;
    }
    char sbuf[4096];
    vbuf_t out;
    vbuf_initbuf(&out, sbuf, sizeof sbuf);
    http_request_append_method(req, &out);
    vbuf_append(&out, " ");
    vbuf_appendbuf(&out, &req->url);
    vbuf_append(&out, req->protocol == 10 ? " HTTP/1.0" : " HTTP/1.1");
    vbuf_append(&out, "\r\nHost: ");
    // An IPv6 literal is kept without brackets but the Host line needs them.
    const bool literal6 = strchr(vbuf_notnull(&req->host), ':') != nullptr;
    // Host "::1" with port 8080 becomes "Host: [::1]:8080"; without brackets the port could not be
    // told from the address.
    if (literal6) vbuf_append(&out, "[");
    vbuf_appendbuf(&out, &req->host);
    if (literal6) vbuf_append(&out, "]");
    if (vbuf_length(&req->hostport) > 0) {
        vbuf_append(&out, ":");
        vbuf_appendbuf(&out, &req->hostport);
    }
    vbuf_append(&out, "\r\n");
    // Both pieces bring their own CR LF, so none is added here, and an empty one leaves no trace
    // in the header block.
    vbuf_appendbuf(&out, &req->auth);
    vbuf_appendbuf(&out, &req->request_headers);
    // The length is taken from the data itself, not from req->contentlength, so it cannot differ
    // from the bytes appended below.
    if (vbuf_length(&req->data) > 0) {
        vbuf_append(&out, http_text::CONTENT_LENGTH);
        vbuf_appendint(&out, vbuf_length(&req->data));
        vbuf_append(&out, "\r\n");
    }
    http_add_contenttype(&out, req->request_contenttype, nullptr);
    // An HTTP/1.0 connection closes by default, so only 1.1 needs the line.
    if (forceclose && req->protocol == 11) vbuf_append(&out, http_text::CONNECTION_CLOSE);
    cookie_appendformatted(jar, req, &out);
    // The empty line ends the header block; a header appended after it would be read as body.
    vbuf_append(&out, "\r\n");
    vbuf_appendbuf(&out, &req->data);
    log_masked(XLOG_DEBUG, http_text::MSG_SEND_REQUEST, &out);
    const int rc = fd_write_vbuf(FD, &out);
    vbuf_freeptr(&out);
    return rc;
}

int http_send_request_qe(http_request_t *req, VORNSocket *FD, int forceclose, cookiejar_t *jar,
                         QE *qe) {
    const int rc = http_send_request(req, FD, forceclose, jar);
    // The peer has it: only the answer is awaited, in no queue.
    if (rc == 0) queue_index_written(qe);
    return rc;
}

// For "HTTP/1.1 200 OK" the character at index 7 gives protocol 11, and the number after the
// blanks gives status 200. The reason text is ignored.
int http_parse_statusline(connectorchild_t * /*cc*/, http_response_t *res, const vbuf_t *line) {
    if (!res || !line) return -1;
    const char *p = vbuf_notnull(line);
    if (strncmp(p, "HTTP/1.0", 8) == 0 || strncmp(p, "HTTP/1.1", 8) == 0) {
        res->protocol = p[7] == '0' ? 10 : 11;
        p += 8;
    } else {
        // Any other first word is skipped up to the blank, and res->protocol keeps its value.
        p = strchr(p, ' ');
        if (!p) return -1;
    }
    while (*p == ' ' || *p == '\t') p++;
    // strtol would also take a sign, so "+200" has to be stopped here.
    if (*p < '0' || *p > '9') return -1;
    char *end = nullptr;
    const long status = strtol(p, &end, 10);
    // The range keeps a peer's status apart from the negative values that stand for read errors.
    if (status < 100 || status > 999) return -1;
    res->status = static_cast<int>(status);
    xlog(XLOG_DEBUG, http_text::MSG_STATUS, vbuf_length(line), res->protocol == 11 ? "1.1" : "1.0",
         res->status);
    return 0;
}

int http_read_chunked(connectorchild_t * /*cc*/, VORNSocket *fb, deadline_t *deadline,
                      vbuf_t *body) {
    const int rc = http_chunked_body(fb, deadline, body, http_body_max);
    if (rc < 0) xlog(XLOG_DEBUG, http_text::MSG_CHUNK_END, rc, errno);
    return rc < 0 ? rc : 0;
}

// Reads a body by length, or up to the close when contentlength is negative. A length of 5000 is
// fetched as 2048, 2048 and 904 bytes; 0 returns at once without a read.
int http_read_content(connectorchild_t * /*cc*/, VORNSocket *fb, deadline_t *deadline,
                      int64_t contentlength, http_response_t *res) {
    if (!res) return -1;
    if (contentlength > http_body_max) return HTTP_ERR_TOOLARGE;
    vbuf_t piece;
    vbuf_init0(&piece);
    int rc = 0;
    const bool to_close = contentlength < 0;
    while (to_close || vbuf_length(&res->data) < contentlength) {
        int64_t want = to_close ? HTTP_CLIENT_READ_PIECE : contentlength - vbuf_length(&res->data);
        if (want > HTTP_CLIENT_READ_PIECE) want = HTTP_CLIENT_READ_PIECE;
        if (to_close) {
            // Whatever is there, up to a piece, without waiting for a full
            // piece: the peer decides the length by closing.
            rc = fd_read_until(fb, &piece, -1, static_cast<int>(want), deadline);
            // Appended before rc is looked at, so bytes that arrived ahead of the close are kept.
            vbuf_appendbuf(&res->data, &piece);
            if (rc < 0) {
                // The close is the regular end of such a body, hence no error.
                rc = 0;
                break;
            }
            // No length was announced, so the bound can only be tested after each piece; the data
            // may exceed it by up to one piece.
            if (vbuf_length(&res->data) > http_body_max) {
                rc = HTTP_ERR_TOOLARGE;
                break;
            }
        } else {
            rc = fd_read_until(fb, &piece, -1, static_cast<int>(want), deadline);
            vbuf_appendbuf(&res->data, &piece);
            if (rc < 0) break;
            rc = 0;
        }
    }
    vbuf_freeptr(&piece);
    return rc;
}

// Hands back a response object even on failure: the error is then a negative status with
// forceclose set. The loop goes round again only for empty lines before the status line and for
// interim answers.
http_response_t *http_read_reqresponse(connectorchild_t *cc, VORNSocket *FD, deadline_t *deadline,
                                       cookiejar_t *jar) {
    http_response_t *res = http_response_create();
    res->jar = jar;
    vbuf_t line;
    vbuf_init0(&line);
    for (;;) {
        if (cc) connector_checkrefresh(cc, 0);
        int rc = fd_read_until(FD, &line, '\n', STATUSLINE_MAX, deadline);
        if (rc < 0) {
            // A -1 with a full line buffer means the line was too long, not that time ran out.
            res->status = rc == -1 && vbuf_length(&line) >= STATUSLINE_MAX ? HTTP_ERR_TOOLARGE : rc;
            break;
        }
        vbuf_chop_all(&line, "\r");
        if (vbuf_length(&line) == 0) continue;
        if (http_parse_statusline(cc, res, &line) != 0) {
            res->status = -1;
            break;
        }
        int hrc = 0;
        // After an interim answer its header fields are still held here and would leak when the
        // next block replaces them.
        pbuf_free(res->headers);
        res->headers = rfc822_readheaders2(FD, deadline, &hrc);
        if (hrc < 0) {
            res->status = hrc == RFC822_TOO_LARGE ? HTTP_ERR_TOOLARGE : hrc;
            break;
        }
        // An interim answer (100 Continue) is followed by the real one.
        if (res->status < 200) continue;
        if (res->protocol == 10) res->forceclose = 1;
        int64_t clen = -1;
        int conflict = 0;
        for (int i = 0; i < pbuf_size(res->headers); i++)
            if (auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(res->headers, i)))
                apply_response_header(cc, res, f, &clen, &conflict);
        xlog(XLOG_DEBUG, http_text::MSG_HEADER_DONE, static_cast<int>(clen),
             res->encoding == HTTP_ENCODING_CHUNKED ? "yes" : "no");
        // Reported from the header alone, before the body is read, so a body that fails later does
        // not undo it.
        if (res->status == HTTP_STATUS_200_OK && cc) connector_readok(cc);
        if (res->encoding == HTTP_ENCODING_CHUNKED) {
            // Chunks count; a length beside them leaves the stream in doubt.
            if (clen >= 0) res->forceclose = 1;
        } else if (conflict) {
            // With the length in doubt the end of the body is unknown, so none of it is read.
            res->status = HTTP_ERR_FRAMING;
            res->forceclose = 1;
            break;
        }
        // 204 and 304 never carry a body. Without this exit, one sent without a length would be
        // read up to the close and block on a connection kept open.
        if (res->status == HTTP_STATUS_204_NOCONTENT || res->status == 304 ||
            (res->encoding != HTTP_ENCODING_CHUNKED && clen == 0))
            break;
        int brc;
        if (res->encoding == HTTP_ENCODING_CHUNKED) {
            brc = http_read_chunked(cc, FD, deadline, &res->data);
        } else {
            // Without a length the body runs to the close, which ends the
            // connection's use as well.
            if (clen < 0) res->forceclose = 1;
            brc = http_read_content(cc, FD, deadline, clen, res);
        }
        if (log_get_level() >= XLOG_DEBUG) {
            vbuf_t shown;
            vbuf_init0(&shown);
            vbuf_appendbuf(&shown, &res->data);
            http_mask_secrets(&shown);
            xlog(XLOG_DEBUG, http_text::MSG_BODY, vbuf_length(&res->data), vbuf_notnull(&shown));
            vbuf_freeptr(&shown);
        }
        if (brc < 0) {
            // A failed body replaces even a 200, so callers must test for a negative status before
            // using the data.
            res->status = brc;
            res->forceclose = 1;
        }
        break;
    }
    // Catches the exits above that set only the status. After a failed read the position in the
    // stream is unknown, so the connection cannot carry another exchange.
    if (res->status < 0) res->forceclose = 1;
    vbuf_freeptr(&line);
    return res;
}

// Variant for callers that hold the instance as an untyped pointer; it must be a connectorchild_t
// or null.
http_response_t *http_read_reqresponse_cc(void *cc, VORNSocket *FD, deadline_t *deadline,
                                          cookiejar_t *jar) {
    return http_read_reqresponse(static_cast<connectorchild_t *>(cc), FD, deadline, jar);
}

}  // extern "C"
