// gsm_lines: line I/O of the GSM connector with the PDU-log lines and the
// filter for unsolicited result lines, and the +CMGL line parser (see
// gsmmodem.h).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/connector/pdulog.h"
#include "foundation/log.h"
#include "foundation/vbuftype.h"
#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"

namespace {

// Goes through modem_deadline, so it is scaled by modem_timing; the GSM_STOP_CHECK_MS slices are
// not.
constexpr int RAW_LINE_MS = 5000;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool expired(const deadline_t &dl) {
    return deadline_remains(&dl, nullptr) != 0;
}

bool earlier(const deadline_t &a, const deadline_t &b) {
    return a.ts.tv_sec < b.ts.tv_sec || (a.ts.tv_sec == b.ts.tv_sec && a.ts.tv_nsec < b.ts.tv_nsec);
}

bool starts(std::string_view s, std::string_view prefix) {
    // substr clamps the length, so a text shorter than the prefix just compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

// The PDU-log line (file and table, as the connector asks).
void pdulog(connectorchild_t *cc, int incoming, const char *fmt, const char *text, int status) {
    if (cc == nullptr || cc->connector == nullptr) return;
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    connector_t *c = cc->connector;
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0) {
        if (status == INT_MIN)
            xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO, fmt,
                     nameno(cc), text);
        else
            xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO, fmt,
                     nameno(cc), text, status);
    }
    if ((mask & CONNECTOR_LOGPDU_DB) != 0) {
        vbuf_t cmd, pdu;
        vbuf_init0(&cmd);
        vbuf_init0(&pdu);
        vbuf_append(&cmd, incoming ? "Read" : "Write");
        vbuf_append(&pdu, text);
        // The table has no INT_MIN: a line without a status is stored as -1, the same as a
        // time-out.
        connector_logpdu_db(cc, incoming, -1, status == INT_MIN ? -1 : status, &cmd, &pdu);
        vbuf_freeptr(&cmd);
        vbuf_freeptr(&pdu);
    }
}

// A decimal number of at most 9 digits at p (leading blanks allowed) ending
// at end; -1 when there is none.
int number_in(std::string_view s) {
    size_t i = s.find_first_not_of(' ');
    if (i == std::string_view::npos) return -1;
    s.remove_prefix(i);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // Nine digits reach at most 999999999, so the sum below cannot overflow an int.
    if (s.empty() || s.size() > 9) return -1;
    int v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
    }
    return v;
}

}  // namespace

extern "C" {

int should_be_ignored(const char *text) {
    if (text == nullptr) return 0;
    std::string_view t(text);
    // RING and CONNECTED must match the whole line, the other two only its start. CONNECT and an
    // empty line are therefore not ignored.
    return t == "CONNECTED" || t == "RING" || starts(t, "+CMTI:") || starts(t, "^") ? 1 : 0;
}

int gsm_send_logged(connectorchild_t *cc, FaxData *socket, const char *text) {
    // Logged before sending, so an entry shows the attempt and not its success.
    pdulog(cc, 0, gsm_modem_msg::PDU_WRITE, text != nullptr ? text : "", INT_MIN);
    return send_line(socket, text);
}

int gsm_read_logged(connectorchild_t *cc, int ms) {
    if (cc == nullptr || cc->FD == nullptr) return -1;
    FaxData *fd = cc->FD;
    deadline_t dl;
    // One deadline covers the whole loop: ignored lines use up the time and do not extend it.
    modem_deadline(ms, &dl);
    for (;;) {
        int rc = mread_message(fd, &dl);
        // Logged before rc is checked, so a time-out also leaves an entry, with status -1.
        pdulog(cc, 1, gsm_modem_msg::PDU_READ, fd->msgtxt, fd->message);
        if (rc != 0) return -1;
        if (should_be_ignored(fd->msgtxt) == 0) return 0;
    }
}

void gsm_listing_bounds_init(gsm_listing_bounds_t *bounds) {
    if (bounds == nullptr) return;
    modem_deadline(GSM_LISTING_MAX_MS, &bounds->until);
    bounds->lines_left = GSM_LISTING_MAX_LINES;
}

int gsm_read_logged_line(connectorchild_t *cc, char *buffer, int size,
                         gsm_listing_bounds_t *bounds) {
    if (cc == nullptr || cc->FD == nullptr || buffer == nullptr || size <= 0) return -1;
    FaxData *fd = cc->FD;
    // Leaves room for the NUL: a size of 100 keeps 99 characters.
    const int keep = std::min(size - 1, MODEM_LINE_MAX);
    for (;;) {
        if (connector_shouldterminate(cc) != 0) return -1;
        if (bounds != nullptr && (bounds->lines_left <= 0 || expired(bounds->until))) return -1;
        deadline_t dl;
        // Each line gets a fresh wait, so without bounds a steady run of ignored lines can keep
        // this call going. With bounds, the listing's deadline caps the wait.
        modem_deadline(RAW_LINE_MS, &dl);
        if (bounds != nullptr && earlier(bounds->until, dl)) dl = bounds->until;
        int len = 0;
        bool cut = false;
        buffer[0] = '\0';
        for (;;) {
            // Read in slices, so a stop is seen while the modem is silent.
            deadline_t slice;
            deadline_init_usecs(0, GSM_STOP_CHECK_MS * 1000, &slice);
            if (earlier(dl, slice)) slice = dl;
            unsigned char c;
            const int got = fd->fd < 0 ? -2 : xbreadt(fd, &c, 1, &slice);
            if (got != 1) {
                // Only -1 with time left on dl and no stop requested starts another slice; what
                // was read of the line so far is kept. Any other result ends the call, and the
                // partial line is neither logged nor counted.
                if (got == -1 && !expired(dl) && connector_shouldterminate(cc) == 0) continue;
                buffer[len] = '\0';
                return -1;
            }
            if (c == '\n') break;
            if (c == '\r') continue;
            if (len < keep) {
                // Past keep, characters are still read up to the LF, so the next call starts on a
                // new line; the warning comes once per line.
                buffer[len++] = static_cast<char>(c);
            } else if (!cut) {
                cut = true;
                xlog(XLOG_CONNECTOR | XLOG_WARNING, gsm_modem_msg::LONG_LINE,
                     "gsm_read_logged_line", nameno(cc), keep);
            }
        }
        buffer[len] = '\0';
        if (bounds != nullptr) bounds->lines_left--;
        if (len > 0) pdulog(cc, 1, gsm_modem_msg::PDU_READ_LINE, buffer, INT_MIN);
        // A blank line is not skipped: it returns 0, which callers must tell from -1.
        if (should_be_ignored(buffer) == 0) return len;
    }
}

int gsm_parse_cmgl(const char *line, int *index, int *stat) {
    if (line == nullptr) return -1;
    std::string_view l(line);
    if (!starts(l, gsm_modem_msg::CMGL_PREFIX)) return -1;
    l.remove_prefix(strlen(gsm_modem_msg::CMGL_PREFIX));
    size_t c1 = l.find(',');
    if (c1 == std::string_view::npos) return -1;
    size_t c2 = l.find(',', c1 + 1);
    // The second comma is required. For "+CMGL: 3,1,,24" the rest is " 3,1,,24", with c1 = 2 and
    // c2 = 4, giving index 3 and stat 1.
    if (c2 == std::string_view::npos) return -1;
    int i = number_in(l.substr(0, c1));
    int s = number_in(l.substr(c1 + 1, c2 - c1 - 1));
    // Checked before either output is written, so a failed parse leaves both untouched.
    if (i < 0 || s < 0) return -1;
    if (index != nullptr) *index = i;
    if (stat != nullptr) *stat = s;
    return 0;
}

}  // extern "C"
