// http_fuzz_feed: hands fuzz input to a reader through a connection handle:
// the bytes are written into one end of a socket pair, which is then closed,
// so that every reader sees the input and then the end of the connection.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "foundation/io.h"

// Larger inputs would not fit the socket buffer without a writer thread.
constexpr size_t HTTP_FUZZ_MAX = 60000;

class http_fuzz_feed {
public:
    http_fuzz_feed(const uint8_t *data, size_t size) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        int buf = 256 * 1024;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        size_t off = 0;
        while (off < size) {
            ssize_t n = write(sv[1], data + off, size - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(sv[1]);
        fd_ = fd_create();
        fd_fb_create(fd_, sv[0]);
    }
    ~http_fuzz_feed() {
        if (!fd_) return;
        fd_fb_release(fd_);
        fd_free(fd_);
    }
    VORNSocket *fd() const { return fd_; }

private:
    VORNSocket *fd_ = nullptr;
};
