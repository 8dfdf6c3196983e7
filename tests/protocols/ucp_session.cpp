// ucp_session: see ucp_session.h.
#include "ucp_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/connector/connutil.h"
#include "foundation/url.h"
#include "protocols/ucp/ucp.h"

namespace {

// Both builders run this on the draft before the caller's fill, so a fill can override what it
// sets, and call ucp_install again afterwards so that the driver sees the final values.
void as_ucp(connector_settings_t *d) {
    d->protocol = CONNECTOR_PROTOCOL_UCP;
    d->smscop = 1;
    ucp_install(d);
}

}  // namespace

connector_t *ucp_test_outgoing(const std::string &name, int port, const settings_fill_t &fill,
                               bool static_session) {
    testsupport_init();
    std::string address = "127.0.0.1:" + std::to_string(port);
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        as_ucp(d);
        // The draft owns its address as a malloc'd string, so the old one is freed before the copy
        // replaces it.
        free(d->address);
        d->address = strdup(address.c_str());
        d->persistent_instances = static_session ? 1 : 0;
        if (fill) fill(d);
        // A fill may change the start; the loader checks it after the keys.
        ucp_install(d);
    });
    if (static_session) connector_setflags(c, 0, CONNECTOR_F0_STATIC);
    url_free(c->full_url);
    c->full_url = url_create(address.c_str());
    {
        // UCPS: the connection starts TLS (set before the instance runs).
        connector_settings_ref cs(c);
        if (cs && cs->sslinfo != nullptr) c->full_url->ssl = 1;
    }
    c->instances.store(1);
    connector_register_outgoing(c);
    return c;
}

void ucp_test_stop(connector_t *c) {
    test_remove(c);
    test_stop_threads(c, 5000);
}

ucp_pipe::ucp_pipe(const std::string &name, const settings_fill_t &fill, int type) {
    c_ = test_connector(name, type, 0, [&](connector_settings_t *d) {
        as_ucp(d);
        if (fill) fill(d);
        ucp_install(d);
    });
    cc_ = connectorchild_create(c_, 0);
    int sv[2];
    // On failure peer_ stays -1: send() then gives up at once, and received() waits out its time
    // and returns an empty string.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    peer_ = sv[1];
    connector_arm_connection(cc_, sv[0]);
    cc_setstate(cc_, ZUVTHREADSTATE_CONNECTED);
}

ucp_pipe::~ucp_pipe() {
    // Harmless if the test hung up already, since peer_ is then -1.
    hang_up();
    connectorchild_destroy(cc_);
}

void ucp_pipe::send(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t n = ::send(peer_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void ucp_pipe::hang_up() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
}

std::string ucp_pipe::received(int ms, int records) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto etx = [&out] {
        int n = 0;
        for (char ch : out) n += ch == '\x03';
        return n;
    };
    // With records at -1 only the deadline, a hang-up or an error ends the loop; with 0 nothing is
    // read. One read can bring in more records than asked for, and all are returned.
    while (records < 0 || etx() < records) {
        // Recomputed each round so that ms bounds the whole call: with ms 200 and bytes arriving
        // after 150, the next poll waits at most 50.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = recv(peer_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
