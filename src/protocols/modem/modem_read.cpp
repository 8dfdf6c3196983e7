// modem_read: result lines of a Hayes modem into result codes (see modem.h).
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/strutil.h"
#include "protocols/modem/modem.h"

namespace {

constexpr unsigned char XON = 0x11;
constexpr unsigned char XOFF = 0x13;
constexpr unsigned char DLE = 0x10;

// Bytes of a read: first the caller's buffer, then the line.
struct byte_source {
    FaxData *socket;
    const unsigned char *buffer;
    int size;
    int pos = 0;
    deadline_t *deadline;

    bool next(unsigned char *c) {
        if (buffer != nullptr && pos < size) {
            *c = buffer[pos++];
            return true;
        }
        if (socket == nullptr || socket->fd < 0) return false;
        return xbreadt(socket, c, 1, deadline) == 1;
    }
    // Takes the LF of a CR LF pair when it is already there; otherwise the
    // next read skips it as a leading line end.
    void drop_lf() {
        if (buffer != nullptr && pos < size) {
            if (buffer[pos] == '\n') pos++;
            return;
        }
        if (socket == nullptr || socket->fd < 0) return;
        const unsigned char *bytes = nullptr;
        if (xbpeek(socket, &bytes, nullptr) > 0 && bytes[0] == '\n') xbconsume(socket, 1);
    }
};

bool printable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

bool starts(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

void set_text(FaxData *socket, std::string_view text) {
    size_t n = std::min(text.size(), sizeof socket->msgtxt - 1);
    memcpy(socket->msgtxt, text.data(), n);
    socket->msgtxt[n] = '\0';
}

// The text between the first pair of double quotes, without leading and
// trailing blanks, cut to fit remote_id.
void set_remote_id(FaxData *socket, std::string_view line) {
    size_t open = line.find('"');
    if (open == std::string_view::npos) return;
    size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return;
    std::string id(line.substr(open + 1, close - open - 1));
    if (id.size() > sizeof socket->remote_id - 1) id.resize(sizeof socket->remote_id - 1);
    memcpy(socket->remote_id, id.c_str(), id.size() + 1);
    left_justify(socket->remote_id);
}

}  // namespace

extern "C" {

void msg_parse(FaxData *socket, const char *line, int len) {
    if (socket == nullptr) return;
    socket->message = MODEM_NONE;
    if (line == nullptr || len <= 0) return;
    std::string_view l(line, static_cast<size_t>(len));
    xlog(XLOG_DEBUG2, modem_msg::PARSE, "msg_parse", std::string(l).c_str(), len);
    if (len == 1) {
        if (static_cast<unsigned char>(l[0]) == XON)
            socket->message = MODEM_XON;
        else if (static_cast<unsigned char>(l[0]) == XOFF)
            socket->message = MODEM_XOFF;
        return;
    }
    if (static_cast<unsigned char>(l[0]) == XON)
        socket->message = MODEM_XON;
    else if (l == "OK")
        socket->message = MODEM_OK;
    else if (starts(l, "CONNECT") || starts(l, "VCON") || starts(l, "+FCO"))
        socket->message = MODEM_CONNECT;
    else if (l == "RING")
        socket->message = MODEM_RING;
    else if (l == "NO CARRIER")
        socket->message = MODEM_NO_CARRIER;
    else if (l == "ERROR")
        socket->message = MODEM_ERROR;
    else if (l == "NO DIAL TONE" || l == "NO DIALTONE")
        socket->message = MODEM_NO_DIALTONE;
    else if (l == "BUSY")
        socket->message = MODEM_BUSY;
    else if (l == "NO ANSWER")
        socket->message = MODEM_NO_ANSWER;
    else if (l == "CED")
        socket->message = MODEM_CED;
    else if (starts(l, "+FTI:") || starts(l, "+FTSI:"))
        set_remote_id(socket, l);
}

int mread_message_buf(FaxData *socket, const unsigned char *buffer, int size,
                      deadline_t *deadline) {
    if (socket == nullptr) return -1;
    socket->message = MODEM_NONE;
    socket->msgtxt[0] = '\0';
    byte_source src{socket, buffer, size > 0 ? size : 0, 0, deadline};
    unsigned char c = 0;
    do {
        if (!src.next(&c)) {
            xlog(XLOG_DEBUG, modem_msg::READ_TIMEOUT, "mread_message");
            return -1;
        }
    } while (c == '\r' || c == '\n');
    if (c == XON) {
        xlog(XLOG_DEBUG, "%s", modem_msg::GOT_XON);
        socket->message = MODEM_XON;
        return 0;
    }
    if (c == DLE) {
        src.next(&c);
        xlog(XLOG_DEBUG, modem_msg::NEVER, "mread_message");
        return -1;
    }
    std::string line;
    line.push_back(static_cast<char>(c));
    if (c >= '0' && c <= '9') {
        // Numeric result mode: the first digit is the code.
        const int code = c - '0';
        for (;;) {
            if (!src.next(&c)) {
                xlog(XLOG_DEBUG, modem_msg::READ_TIMEOUT, "mread_message");
                return -1;
            }
            if (c == '\r' || c == '\n') break;
            if (line.size() < MODEM_LINE_MAX) line.push_back(static_cast<char>(c));
        }
        if (c == '\r') src.drop_lf();
        set_text(socket, line);
        socket->message = code;
        xlog(XLOG_DEBUG, modem_msg::NUMERIC, "mread_message", code);
        return 0;
    }
    bool cut = false;
    for (;;) {
        // The send prompt "> " has no line end: it ends the line by itself.
        if (line == "> ") break;
        if (!src.next(&c)) {
            xlog(XLOG_DEBUG, modem_msg::READ_TIMEOUT, "mread_message");
            return -1;
        }
        if (!printable(c)) {
            if (c == '\r') src.drop_lf();
            break;
        }
        if (line.size() < MODEM_LINE_MAX) {
            line.push_back(static_cast<char>(c));
        } else if (!cut) {
            cut = true;
            xlog(XLOG_WARNING, modem_msg::LONG_LINE, "mread_message", MODEM_LINE_MAX);
        }
    }
    set_text(socket, line);
    msg_parse(socket, line.data(), static_cast<int>(line.size()));
    return 0;
}

int mread_message(FaxData *socket, deadline_t *deadline) {
    return mread_message_buf(socket, nullptr, 0, deadline);
}

// Keeps the last bytes read in a window as long as the text, so a byte that
// breaks a partial match still counts as the start of the next one ("OOK"
// holds "OK").
int mwait_for_message(FaxData *socket, const char *text, deadline_t *deadline) {
    if (socket == nullptr || text == nullptr) return -1;
    const std::string_view want(text);
    if (want.empty()) return 0;
    std::string window;
    byte_source src{socket, nullptr, 0, 0, deadline};
    unsigned char c = 0;
    while (src.next(&c)) {
        if (window.size() == want.size()) window.erase(0, 1);
        window.push_back(static_cast<char>(c));
        if (window == want) {
            xlog(XLOG_DEBUG, modem_msg::GOT, "mwait_for_message", text);
            return 0;
        }
    }
    return -1;
}

}  // extern "C"
