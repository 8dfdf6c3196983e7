// postfix_peer: a private Postfix instance for the mail tests. Its main.cf,
// master.cf, queue and data directories live in a fresh directory under
// /tmp; the system's own Postfix configuration is neither read for
// settings nor changed. It listens on 127.0.0.1 only and relays what it
// accepts to the server under test (relayhost), so it is a real MTA on
// either side of the gateway: a client of its SMTP server and the source
// of the delivery status notifications it writes.
//
// Postfix starts its master as root and drops to the "postfix" user for
// its services: the peer needs root and Debian's postfix package.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vorntest {

class postfix_peer {
public:
    postfix_peer() = default;
    ~postfix_peer();
    postfix_peer(const postfix_peer &) = delete;
    postfix_peer &operator=(const postfix_peer &) = delete;

    // Empty when the peer can run here, else why not.
    static std::string unavailable();

    // Starts master with smtpd on 127.0.0.1:port relaying everything to
    // 127.0.0.1:relay_port; extra lines go to main.cf as they are. False
    // (with the reason in error()) when it does not listen within 20 s.
    bool start(int port, int relay_port, const std::string &extra_main = "");
    // Stops master and its services and removes the directory.
    void stop();

    // Waits up to ms for text to appear in the mail log; the log.
    bool wait_log(const std::string &text, int ms);
    std::string log() const;
    const std::string &error() const { return error_; }
    const std::string &dir() const { return dir_; }
    int port() const { return port_; }

private:
    std::string dir_, error_;
    int port_ = 0;
    pid_t script_ = -1;  // postfix-script start-fg; it waits for master
};

}  // namespace vorntest

// Skips a test when Postfix cannot run here; a missing package fails it
// under VORN_REQUIRE_PEERS, a run without root only skips it.
#define REQUIRE_POSTFIX()                                                                  \
    do {                                                                                   \
        const std::string why_ = vorntest::postfix_peer::unavailable();                    \
        if (!why_.empty()) {                                                               \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr && geteuid() == 0) FAIL() << why_; \
            GTEST_SKIP() << why_;                                                          \
        }                                                                                  \
    } while (0)
