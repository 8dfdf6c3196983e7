// qspcodec: writing and reading QSP frames (see qspcodec.h).
#include "protocols/qsp/qspcodec.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/procutil.h"
#include "foundation/vbuffmt.h"
#include "message/qsp.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

std::atomic<qsp_cut_report_t> cut_report{nullptr};

bool hex_key(int key) {
    return key == QSP_KW_UDH || key == QSP_KW_MESSAGE || key == QSP_KW_ORIGINAL_UDH;
}

bool secret_key(long long key) {
    return key == QSP_KW_PASSWORD || key == QSP_KW_NEWPASSWORD;
}

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Three digits for the operation and key numbers of the protocol, plain
// decimal for anything that does not fit.
void append_number3(vbuf_t *out, int n) {
    if (n >= 0 && n < 1000) {
        const char d[3] = {static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10),
                           static_cast<char>('0' + n % 10)};
        vbuf_append_fast(out, d, 3);
    } else {
        vbuf_appendint(out, n);
    }
}

// A value written as it is must not end its line early: CR, LF and NUL
// would cut it, and what follows an LF would be read as an option line of
// its own (a value could forge options of the frame). They become blanks.
void append_plain(vbuf_t *out, const char *p, int len) {
    int run = 0;
    for (int i = 0; i < len; i++) {
        char c = p[i];
        if (c != '\n' && c != '\r' && c != '\0') continue;
        if (i > run) vbuf_append_fast(out, p + run, static_cast<size_t>(i - run));
        vbuf_append_fast(out, " ", 1);
        run = i + 1;
    }
    if (len > run) vbuf_append_fast(out, p + run, static_cast<size_t>(len - run));
}

// A custom option in memory: length byte, name, value.
void append_custom(vbuf_t *out, const char *p, int len) {
    if (len <= 0) return;
    int namelen = static_cast<unsigned char>(p[0]);
    if (namelen > len - 1) namelen = len - 1;
    append_plain(out, p + 1, namelen);
    vbuf_append_fast(out, "=", 1);
    vbuf_appendurldata2(out, p + 1 + namelen, len - 1 - namelen);
}

void append_option(vbuf_t *out, const qsp_option_t *o) {
    int len = 0;
    const char *p = qsp_option_get2(o, &len);
    append_number3(out, o->key);
    vbuf_append_fast(out, ":", 1);
    if (p != nullptr && len > 0) {
        if (hex_key(o->key))
            vbuf_appendhex2(out, p, len);
        else if (o->key == QSP_KW_CUSTOM_OPTION)
            append_custom(out, p, len);
        else
            append_plain(out, p, len);
    }
    vbuf_append_fast(out, "\n", 1);
}

// The first of two deadlines (a null one is no bound).
deadline_t *earlier(deadline_t *a, deadline_t *b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    if (a->ts.tv_sec != b->ts.tv_sec) return a->ts.tv_sec < b->ts.tv_sec ? a : b;
    return a->ts.tv_nsec <= b->ts.tv_nsec ? a : b;
}

// The operation digits: a leading decimal number, 0 when there is none.
int operation_of(const char *head) {
    int op = 0;
    for (int i = 0; i < 3 && head[i] >= '0' && head[i] <= '9'; i++) op = op * 10 + (head[i] - '0');
    return op;
}

void start_frame(qsp_reader_t *r) {
    r->state = QSP_RS_HEADER;
    r->headlen = 0;
    r->operation = 0;
    r->bytes = 0;
    r->lines = 0;
    vbuf_truncatehead(&r->line, vbuf_length(&r->line));
    if (r->timeout > 0) deadline_init(r->timeout, &r->frame_deadline);
}

// Refuses the rest of the stream: one WARNING, the frame forgotten.
int refuse(qsp_reader_t *r, const char *text, int limit) {
    xlog(LOGC | XLOG_WARNING, text, "qsp_read_data", limit);
    qsp_reader_reset(r);
    return -2;
}

// The end of the run of line bytes from p on: the first CR, LF or NUL, or
// end.
const unsigned char *line_run_end(const unsigned char *p, const unsigned char *end) {
    while (p < end && *p != '\n' && *p != '\r' && *p != '\0') p++;
    return p;
}

constexpr int MORE = INT_MIN;  // the frame goes on

// One byte outside the body of a line: MORE, or the run's result.
int step(qsp_reader_t *r, unsigned char c, qsp_oh_t *options, bool header_only) {
    switch (r->state) {
        case QSP_RS_IDLE:
            if (c != QSP_STX) {
                xlog(LOGC | XLOG_DEBUG, qspcodec_msg::FIRST_BYTE, "qsp_read_header", c, QSP_STX);
                return -2;
            }
            start_frame(r);
            return MORE;
        case QSP_RS_HEADER:
            r->head[r->headlen++] = static_cast<char>(c);
            if (r->headlen < 4) return MORE;
            r->operation = operation_of(r->head);
            xlog(LOGC | XLOG_DEBUG, qspcodec_msg::GOT_OPERATION, "qsp_read_header", r->operation,
                 qsp_opname(r->operation));
            r->state = QSP_RS_LINESTART;
            return header_only ? r->operation : MORE;
        case QSP_RS_LINESTART:
            if (c == QSP_ETX) {
                r->state = QSP_RS_IDLE;
                return r->operation;
            }
            if (++r->lines > r->max_lines)
                return refuse(r, qspcodec_msg::TOO_MANY_LINES, r->max_lines);
            // The first byte of a line is kept whatever it is: an empty
            // line thus joins the next one, whose key still parses.
            vbuf_truncatehead(&r->line, vbuf_length(&r->line));
            vbuf_append_fast(&r->line, &c, 1);
            r->state = QSP_RS_LINE;
            return MORE;
        case QSP_RS_LINE:
            if (c == '\r') return MORE;
            r->state = QSP_RS_LINESTART;  // LF or NUL ends the line
            if (qsp_parse_line(vbuf_notnull(&r->line), vbuf_length(&r->line), options) != 0) {
                qsp_reader_reset(r);
                return -2;
            }
            return MORE;
    }
    return -2;
}

// Runs the reader over what arrives; with header_only it stops once the
// operation digits are read (answering the operation).
int reader_run(qsp_reader_t *r, VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline,
               bool header_only) {
    if (r->state == QSP_RS_IDLE)
        xlog(LOGC | XLOG_DEBUG, qspcodec_msg::WAITING, "qsp_read_header", static_cast<void *>(fb),
             fb != nullptr ? fb->fd : -1);
    if (fb == nullptr) return -2;
    for (;;) {
        deadline_t *dl = deadline;
        if (r->state != QSP_RS_IDLE && r->timeout > 0) dl = earlier(&r->frame_deadline, deadline);
        const unsigned char *p = nullptr;
        int n = xbpeek(fb, &p, dl);
        if (n <= 0) {
            int rc = n < 0 ? n : -2;
            if (rc == -1 && r->state != QSP_RS_IDLE && r->timeout > 0 &&
                deadline_remains(&r->frame_deadline, nullptr) < 0) {
                xlog(LOGC | XLOG_WARNING, qspcodec_msg::FRAME_TIMEOUT, "qsp_read_data",
                     r->timeout / 10);
                qsp_reader_reset(r);
                return -2;
            }
            if (r->state == QSP_RS_IDLE)
                xlog(LOGC | XLOG_DEBUG, qspcodec_msg::READ_RETURNED, "qsp_read_header", rc);
            if (rc == -2) qsp_reader_reset(r);
            return rc;
        }
        const unsigned char *at = p;
        const unsigned char *end = p + n;
        int result = MORE;
        while (at < end && result == MORE) {
            if (r->state == QSP_RS_LINE) {
                const unsigned char *stop = line_run_end(at, end);
                const long run = stop - at;
                if (r->bytes + run > QSP_FRAME_MAX) {
                    result = refuse(r, qspcodec_msg::FRAME_TOO_LONG, QSP_FRAME_MAX);
                    break;
                }
                if (vbuf_length(&r->line) + run > QSP_LINE_MAX) {
                    result = refuse(r, qspcodec_msg::LINE_TOO_LONG, QSP_LINE_MAX);
                    break;
                }
                vbuf_append_fast(&r->line, at, static_cast<size_t>(run));
                r->bytes += run;
                at = stop;
                if (at == end) break;
            }
            const unsigned char c = *at++;
            if (r->state != QSP_RS_IDLE && ++r->bytes > QSP_FRAME_MAX) {
                result = refuse(r, qspcodec_msg::FRAME_TOO_LONG, QSP_FRAME_MAX);
                break;
            }
            result = step(r, c, options, header_only);
        }
        xbconsume(fb, static_cast<int>(at - p));
        if (result != MORE) return result;
    }
}

}  // namespace

extern "C" {

// --- the streaming reader -------------------------------------------------------------

void qsp_reader_init(qsp_reader_t *r) {
    if (r == nullptr) return;
    r->state = QSP_RS_IDLE;
    r->operation = 0;
    r->headlen = 0;
    vbuf_init0(&r->line);
    r->bytes = 0;
    r->lines = 0;
    r->max_lines = QSP_LINES_MAX;
    r->timeout = QSP_FRAME_TIMEOUT;
    r->frame_deadline = deadline_t{};
}

void qsp_reader_destroy(qsp_reader_t *r) {
    if (r != nullptr) vbuf_freeptr(&r->line);
}

void qsp_reader_reset(qsp_reader_t *r) {
    if (r == nullptr) return;
    r->state = QSP_RS_IDLE;
    r->headlen = 0;
    r->bytes = 0;
    r->lines = 0;
    // A refused long line does not keep its memory.
    vbuf_freeptr(&r->line);
    vbuf_init0(&r->line);
}

int qsp_reader_busy(const qsp_reader_t *r) {
    return r != nullptr && r->state != QSP_RS_IDLE ? 1 : 0;
}

int qsp_reader_read(qsp_reader_t *r, VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline) {
    if (r == nullptr) return -2;
    return reader_run(r, fb, options, deadline, false);
}

// --- writing --------------------------------------------------------------------------

int qsp_encode(int operation, const qsp_oh_t *options, vbuf_t *out) {
    if (out == nullptr) return 0;
    vbuf_append_fast(out, "\x02", 1);
    append_number3(out, operation);
    vbuf_append_fast(out, "\n", 1);
    if (options != nullptr) {
        int n = pbuf_size(const_cast<pbuf_t *>(&options->options));
        for (int i = 0; i < n; i++) {
            auto *o = static_cast<const qsp_option_t *>(
                pbuf_getat(const_cast<pbuf_t *>(&options->options), i));
            if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
            append_option(out, o);
        }
    }
    vbuf_append_fast(out, "\x03", 1);
    return vbuf_length(out);
}

void qsp_set_cut_report(qsp_cut_report_t report) {
    cut_report.store(report, std::memory_order_relaxed);
}

int qsp_send_operation(VORNSocket *fb, int operation, const qsp_oh_t *options) {
    char store[QSP_SEND_INLINE];
    vbuf_t frame;
    vbuf_initbuf(&frame, store, sizeof store);
    qsp_encode(operation, options, &frame);
    const int len = vbuf_length(&frame);
    int written = -1;
    if (VORNSocket *ref = fd_fb_get(fb)) {
        mutex_lock(ref->wlock);
        written = xbwrite(ref, vbuf_notnull(&frame), len);
        mutex_unlock(ref->wlock);
        if (written != len) {
            // A peer left with the head of a frame, or without a reply it
            // waits for, can no longer follow the stream: the connection
            // ends rather than go on out of step.
            const int part = written < 0 ? 0 : written;
            if (qsp_cut_report_t report = cut_report.load(std::memory_order_relaxed))
                report(len, part);
            else
                xlog(LOGC | XLOG_WARNING, qspcodec_msg::ABORT_SHORT, "qsp_send_operation", len,
                     part);
            fd_abort(ref);
        }
        fd_fb_release(ref);
    }
    vbuf_freeptr(&frame);
    if (written != len) {
        xlog(LOGC | XLOG_DEBUG2, qspcodec_msg::WRITE_SHORT, "qsp_send_operation", written, len);
        return -1;
    }
    return 0;
}

// --- reading without a kept state ----------------------------------------------------------

int qsp_read_header(VORNSocket *fb, int *operation, deadline_t *deadline) {
    qsp_reader_t r;
    qsp_reader_init(&r);
    r.timeout = 0;
    int rc = reader_run(&r, fb, nullptr, deadline, true);
    qsp_reader_destroy(&r);
    if (rc < 0) return rc;
    if (operation != nullptr) *operation = rc;
    return 0;
}

int qsp_read_data(VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline) {
    qsp_reader_t r;
    qsp_reader_init(&r);
    r.timeout = 0;
    r.max_lines = QSP_REPLY_LINES_MAX;
    r.state = QSP_RS_LINESTART;
    int rc = reader_run(&r, fb, options, deadline, false);
    qsp_reader_destroy(&r);
    return rc < 0 ? rc : 0;
}

int qsp_parse_line(const char *line, int len, qsp_oh_t *options) {
    if (line == nullptr || len < 0) return -1;
    const char *p = line;
    const char *end = line + len;
    while (p < end && is_space(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long long key = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        digits = true;
        if (key <= INT_MAX) key = key * 10 + (*p - '0');
    }
    const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(len)));
    if (digits && secret_key(key) && colon != nullptr)
        xlog(LOGC | XLOG_DEBUG2, qspcodec_msg::READ_SECRET_LINE, "qsp_parse_line",
             static_cast<int>(colon + 1 - line), line);
    else
        xlog(LOGC | XLOG_DEBUG2, qspcodec_msg::READ_LINE, "qsp_parse_line", len, line);
    if (!digits || (negative && key != 0)) {
        xlog(LOGC | XLOG_WARNING, qspcodec_msg::UNPARSABLE, "qsp_parse_line", len, line);
        return -1;
    }
    // Keys beyond the integer range name no option: nothing is added.
    if (colon == nullptr || key == 0 || key > INT_MAX) return 0;
    const char *value = colon + 1;
    const int vlen = static_cast<int>(end - value);
    if (key == QSP_KW_CUSTOM_OPTION) {
        if (vlen <= 2) return 0;
        auto *eq = static_cast<const char *>(memchr(value, '=', static_cast<size_t>(vlen)));
        if (eq == nullptr) return 0;
        // The writer URL-encodes the value; decoding it here lets a value
        // pass any number of hops unchanged.
        std::string text(value, static_cast<size_t>(eq + 1 - value));
        std::string encoded(eq + 1, end);
        int n = unescape_url(encoded.data(), static_cast<int>(encoded.size()));
        text.append(encoded.data(), static_cast<size_t>(n));
        qsp_option_add2(options, QSP_KW_CUSTOM_OPTION, text.data(), static_cast<int>(text.size()));
        return 0;
    }
    qsp_option_add2(options, static_cast<int>(key), value, vlen);
    return 0;
}

int qsp_read_operation_with_deadline(VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline) {
    qsp_reader_t r;
    qsp_reader_init(&r);
    r.timeout = 0;
    r.max_lines = QSP_REPLY_LINES_MAX;
    int rc = reader_run(&r, fb, options, deadline, false);
    qsp_reader_destroy(&r);
    return rc;
}

int qsp_read_operation(VORNSocket *fb, qsp_oh_t *options) {
    deadline_t deadline;
    deadline_init(QSP_FRAME_TIMEOUT, &deadline);
    return qsp_read_operation_with_deadline(fb, options, &deadline);
}

int qsp_process_chunk(const char *chunk, int len, qsp_oh_t *options) {
    if (chunk == nullptr || len <= 4) return 0;
    const char *p = chunk + 4;
    const char *end = chunk + len;
    while (p < end && *p != QSP_ETX) {
        const char *stop = p;
        while (stop < end && *stop != '\n' && *stop != QSP_ETX) stop++;
        if (stop == end || *stop == QSP_ETX) break;  // a line without its LF is not one
        if (qsp_parse_line(p, static_cast<int>(stop - p), options) != 0) return -1;
        p = stop + 1;
    }
    return 0;
}

}  // extern "C"
