// http_wire: body framing shared by both sides (chunked bodies, lengths).
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/rfc822.h"
#include "http/http_priv.h"

namespace {

// Reads one line of at most max characters (CRs dropped): its length, a
// negative read result, or HTTP_ERR_FRAMING when it is longer.
int read_short_line(VORNSocket *fb, vbuf_t *line, int max, deadline_t *deadline) {
    int rc = fd_read_until(fb, line, '\n', max + 2, deadline);
    if (rc < 0) return rc == -1 && vbuf_length(line) >= max + 2 ? HTTP_ERR_FRAMING : rc;
    vbuf_chop_all(line, "\r");
    rc = vbuf_length(line);
    return rc > max ? HTTP_ERR_FRAMING : rc;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int64_t http_parse_length(const char *text) {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t') text++;
    if (!isdigit(static_cast<unsigned char>(*text))) return -1;
    int64_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); text++) {
        if (v > (INT64_C(1) << 62) / 10) return -1;
        v = v * 10 + (*text - '0');
    }
    while (*text == ' ' || *text == '\t') text++;
    return *text == '\0' ? v : -1;
}

int http_chunked_body(VORNSocket *fb, deadline_t *deadline, vbuf_t *body, int limit) {
    vbuf_t line, piece;
    vbuf_init0(&line);
    vbuf_init0(&piece);
    int total = 0;
    int rc = 0;
    for (;;) {
        rc = read_short_line(fb, &line, HTTP_CHUNKLINE_MAX, deadline);
        if (rc < 0) break;
        // The size: hex digits, then nothing but blanks or extensions.
        const char *p = vbuf_notnull(&line);
        int64_t size = 0;
        int digits = 0;
        for (; hexval(*p) >= 0; p++, digits++) {
            if (size > (INT64_C(1) << 40)) break;
            size = size * 16 + hexval(*p);
        }
        while (*p == ' ' || *p == '\t') p++;
        if (digits == 0 || (*p != '\0' && *p != ';')) {
            rc = HTTP_ERR_FRAMING;
            break;
        }
        if (size == 0) {
            // Trailer fields up to the empty line, bounded like a header.
            int lines = 0;
            while ((rc = read_short_line(fb, &line, HTTP_CHUNKLINE_MAX, deadline)) > 0)
                if (++lines > RFC822_MAX_FIELDS) {
                    rc = HTTP_ERR_TOOLARGE;
                    break;
                }
            if (rc == 0) rc = total;
            break;
        }
        if (size > limit - total) {
            rc = HTTP_ERR_TOOLARGE;
            break;
        }
        for (int64_t left = size; left > 0;) {
            const int take =
                static_cast<int>(left < HTTP_CLIENT_READ_PIECE ? left : HTTP_CLIENT_READ_PIECE);
            rc = fd_read_until(fb, &piece, -1, take, deadline);
            if (rc < 0) break;
            vbuf_appendbuf(body, &piece);
            left -= rc;
        }
        if (rc < 0) break;
        total += static_cast<int>(size);
        // The chunk ends with an empty line; anything else is a framing fault.
        rc = read_short_line(fb, &line, HTTP_CHUNKLINE_MAX, deadline);
        if (rc < 0) break;
        if (rc != 0) {
            rc = HTTP_ERR_FRAMING;
            break;
        }
    }
    vbuf_freeptr(&line);
    vbuf_freeptr(&piece);
    return rc;
}
