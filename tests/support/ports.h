// ports: a loopback port for a program of a test that wants a fixed one
// (a daemon's listener, an npm peer, Kannel, MariaDB), and a port that
// refuses connections.
//
// Ports come from below the kernel's ephemeral range (32768 and up here),
// so no outgoing connection of another process can take one between the
// check and its use, and each is reserved for the calling process's life
// with a lock file under /tmp/vorn-test-ports: test programs running side
// by side never hand out the same port. The lock goes with the process.
#pragma once

namespace vorntest {

// A port free on 127.0.0.1 (for UDP too when udp_too), or -1.
int free_port(bool udp_too = false);

// A loopback port that refuses connections while the object lives: a socket
// is bound to it and never listens. A port that was merely free a moment
// ago could meanwhile become another test's listener (or the local end of
// a connection); a bound one cannot.
class refused_port {
public:
    refused_port();
    ~refused_port();
    refused_port(const refused_port &) = delete;
    refused_port &operator=(const refused_port &) = delete;
    // The port, or -1 when no socket could be bound.
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace vorntest
