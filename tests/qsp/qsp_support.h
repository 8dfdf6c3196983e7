// qsp_support: helpers of the QSP tests: option lists as text, frames built
// by hand, memory connections (a socket pair whose far end the test
// writes) and raw frame reads on a client connection.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/io.h"
#include "message/qspoption.h"
#include "protocols/qsp/qspcodec.h"

namespace qsptest {

using kv = std::pair<int, std::string>;

inline std::string stx(const std::string &rest) {
    return std::string("\x02") + rest;
}

// "kkk:value" of every live option, joined by "|"; a custom option as
// "199:name=value" with its value as held (not encoded).
inline std::string text(const qsp_oh_t *oh) {
    std::string s;
    for (int i = 0; oh != nullptr && i < pbuf_size(const_cast<pbuf_t *>(&oh->options)); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(const_cast<pbuf_t *>(&oh->options), i));
        if (o == nullptr || qsp_option_isdeleted(o)) continue;
        if (!s.empty()) s += "|";
        s += std::to_string(o->key) + ":";
        int len = 0;
        const char *p = qsp_option_get2(o, &len);
        if (o->key == QSP_KW_CUSTOM_OPTION && len > 0) {
            int n = static_cast<unsigned char>(p[0]);
            s += std::string(p + 1, static_cast<size_t>(n)) + "=" +
                 std::string(p + 1 + n, static_cast<size_t>(len - 1 - n));
        } else if (p != nullptr) {
            s += std::string(p, static_cast<size_t>(len));
        }
    }
    return s;
}

inline std::string encode(int op, const std::vector<kv> &options) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    for (const auto &o : options)
        qsp_option_add2(&oh, o.first, o.second.data(), static_cast<int>(o.second.size()));
    vbuf_t vb;
    vbuf_init0(&vb);
    qsp_encode(op, &oh, &vb);
    std::string s(vbuf_notnull(&vb), static_cast<size_t>(vbuf_length(&vb)));
    vbuf_freeptr(&vb);
    qsp_oh_destroy(&oh);
    return s;
}

// A socket pair: the handle reads one end, the test writes the other.
class mem_conn {
public:
    mem_conn() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        peer_ = sv[1];
        fb_ = fd_create();
        fd_fb_create(fb_, sv[0]);
    }
    ~mem_conn() {
        close_peer();
        fd_fb_release(fb_);
        fd_free(fb_);
    }
    mem_conn(const mem_conn &) = delete;
    mem_conn &operator=(const mem_conn &) = delete;

    VORNSocket *fb() { return fb_; }
    int peer() const { return peer_; }
    bool write(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void close_peer() {
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
    }

private:
    int peer_ = -1;
    VORNSocket *fb_ = nullptr;
};

// One frame as raw bytes from STX to the ETX that starts a line; "" when
// none came within ms or the connection ended first.
inline std::string read_frame(VORNSocket *fb, int ms = 5000) {
    deadline_t dl;
    deadline_init(ms / 100 > 0 ? ms / 100 : 1, &dl);
    std::string s;
    for (;;) {
        unsigned char c;
        if (xbreadt(fb, &c, 1, &dl) != 1) return "";
        s += static_cast<char>(c);
        if (s.size() > 5 && c == QSP_ETX && s[s.size() - 2] == '\n') return s;
        if (s.size() == 6 && c == QSP_ETX) return s;
    }
}

// True when the peer closed the connection within ms (bytes before the end
// are skipped).
inline bool closed_within(VORNSocket *fb, int ms) {
    deadline_t dl;
    deadline_init(ms / 100 > 0 ? ms / 100 : 1, &dl);
    for (;;) {
        unsigned char c;
        int r = xbreadt(fb, &c, 1, &dl);
        if (r == -2) return true;
        if (r != 1) return false;
    }
}

}  // namespace qsptest
