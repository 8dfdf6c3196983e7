// ports: a loopback port for a program of a test that wants a fixed one
// (a daemon's listener, an npm peer, Kannel, MariaDB).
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

}  // namespace vorntest
