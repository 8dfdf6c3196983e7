// ports: see ports.h.
#include "ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vorntest {

namespace {

// Picks loopback ports for tests. free_port() draws candidates from a pseudo-random sequence,
// probes them with a short bind and keeps a lock file for the one it returns: the probe screens
// out ports other programs hold, the lock those of other test processes. refused_port holds a
// bound socket instead.
constexpr const char *LOCK_DIR = "/tmp/vorn-test-ports";

bool bindable(int type, int port) {
    const int s = socket(AF_INET, type, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Takes the port's lock file; the descriptor stays open (and the lock held)
// until the process ends. Not inherited by the programs a test starts.
bool reserve(int port) {
    mkdir(LOCK_DIR, 01777);
    char path[64];
    snprintf(path, sizeof path, "%s/%d", LOCK_DIR, port);
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // flock belongs to the open file, not to the process, so a second open of the same file
    // conflicts here too: a later free_port() call skips the ports this process already holds.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;
}

}  // namespace

int free_port(bool udp_too) {
    static std::mutex m;
    static unsigned seed =
        static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
    std::lock_guard<std::mutex> g(m);
    for (int attempt = 0; attempt < 2000; attempt++) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat quickly, hence the shift. The result lies
        // in 20000 to 31999.
        const int port = 20000 + static_cast<int>((seed >> 8) % 12000);
        if (!bindable(SOCK_STREAM, port) || (udp_too && !bindable(SOCK_DGRAM, port))) continue;
        if (reserve(port)) return port;
    }
    return -1;
}

refused_port::refused_port() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose; getsockname() reads back which port it took.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

refused_port::~refused_port() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace vorntest
