// ucp_client: a scripted UCP client of the server tests on 127.0.0.1, and
// operation 51's data from its fields by number.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ucp_support.h"

namespace ucptest {

// A UCP client on a TCP connection: sends records, reads them back, and
// acknowledges the operations the server sends it (57, 58, 52, 53).
class ucp_client {
public:
    explicit ucp_client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~ucp_client() { close(fd_); }
    ucp_client(const ucp_client &) = delete;
    ucp_client &operator=(const ucp_client &) = delete;
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    void send_raw(const std::string &bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) ok_ = false;
    }
    void send(int trn, int ot, const std::string &data) {
        send_raw(ucptest::record(trn, 'O', ot, data));
    }
    // The next record within ms, taken apart; !ok when none came.
    ucptest::parsed_t next(int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t s = buf_.find(ucptest::STX), e = buf_.find(ucptest::ETX, s);
            if (s != std::string::npos && e != std::string::npos) {
                std::string rec = buf_.substr(s, e - s + 1);
                buf_.erase(0, e + 1);
                auto p = ucptest::parse(rec);
                if (p.ok && p.o_r == 'O' && autoack_)
                    send_raw(ucptest::record(p.trn, 'R', p.ot, "A///"));
                return p;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char b[4096];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) {
                closed_ = true;
                return {};
            }
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // The result of operation ot, skipping (and acknowledging) anything else.
    ucptest::parsed_t result(int ot, int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            auto p = next(ms);
            if (!p.ok) return p;
            if (p.o_r == 'R' && p.ot == ot) return p;
            seen_.push_back(p);
        }
        return {};
    }
    // Operations of type ot the server sent so far (or within ms).
    std::vector<ucptest::parsed_t> operations(int ot, size_t want, int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto count = [&] {
            std::vector<ucptest::parsed_t> out;
            for (const auto &p : seen_)
                if (p.o_r == 'O' && p.ot == ot) out.push_back(p);
            return out;
        };
        while (count().size() < want && std::chrono::steady_clock::now() < until) {
            auto p = next(100);
            if (p.ok) seen_.push_back(p);
            if (closed_) break;
        }
        return count();
    }
    // Texts (Msg) of the operations ot addressed to dest so far, waiting up
    // to ms for want of them.
    std::vector<std::string> texts_for(int ot, const std::string &dest, size_t want, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto collect = [&] {
            std::vector<std::string> out;
            for (const auto &p : seen_)
                if (p.o_r == 'O' && p.ot == ot && p.fields.size() > 20 && p.fields[0] == dest)
                    out.push_back(p.fields[20]);
            std::sort(out.begin(), out.end());
            return out;
        };
        while (collect().size() < want && std::chrono::steady_clock::now() < until && !closed_) {
            auto p = next(50);
            if (p.ok) seen_.push_back(p);
        }
        return collect();
    }
    // True once the server closed the connection within ms.
    bool closed_within(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed_ && std::chrono::steady_clock::now() < until) next(50);
        return closed_;
    }
    void login(int trn, const std::string &user, const std::string &pw) {
        send(trn, 60, user + "///1/" + ucptest::hex(pw) + "//0100//////");
    }
    void autoack(bool on) { autoack_ = on; }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    bool autoack_ = true;
    std::string buf_;
    std::vector<ucptest::parsed_t> seen_;
};

// Operation 51 with the fields given by number (1-based as in the table
// of the 5x operations); every other field empty.
inline std::string op51(std::initializer_list<std::pair<int, std::string>> fields) {
    std::vector<std::string> f(33);
    for (const auto &[n, v] : fields) f[static_cast<size_t>(n - 1)] = v;
    std::string out;
    for (const auto &v : f) out += v + "/";
    return out;
}
namespace fields {
constexpr int ADC = 1, OADC = 2, NRQ = 4, NADC = 5, NT = 6, NPID = 7, VP = 13, MT = 19, MSG = 21,
              OTOA = 29, XSER = 31;
}  // namespace fields

}  // namespace ucptest
