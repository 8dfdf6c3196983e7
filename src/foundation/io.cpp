// The connection handle: references, waits, buffered reads, writes and
// serial-line settings.
#include "foundation/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"


namespace {

// Longest piece vbuf_readline asks nread_linet for at a time.
constexpr int READLINE_PIECE = 1024;
// Most fd_read_until reserves before any byte has arrived.
constexpr int READ_RESERVE_MAX = 64 * 1024;

// Pause between looks while re-arming waits for the old connection's users.
constexpr int REARM_POLL_MS = 2;

// flags change only under fb->lock, always atomically, so that the waits
// can look without taking the lock.
bool is_aborted(VORNSocket *fb) {
    return (__atomic_load_n(&fb->flags, __ATOMIC_ACQUIRE) & VORNSOCKET_ABORTED) != 0;
}

// A wait of a read on a connection of fd_stop_reads whose owner is stopping.
bool reads_stopped(VORNSocket *fb) {
    return (__atomic_load_n(&fb->flags, __ATOMIC_ACQUIRE) & VORNSOCKET_STOP_READS) != 0 &&
           fb->stop && fb->stop(fb->stop_arg) != 0;
}

// Whether a read on a connection of fd_stop_reads is cut because its owner
// has been stopping for the grace: a client that sends a byte just often
// enough never leaves a wait a silent slice, and a stop must not wait for
// the end of its request. The grace is counted on the monotonic clock from
// the first read that saw the stop, so a request the client is about to end
// still ends within it.
bool stop_cut(VORNSocket *fb) {
    const int flags = __atomic_load_n(&fb->flags, __ATOMIC_ACQUIRE);
    if ((flags & VORNSOCKET_STOP_READS) == 0 || !fb->stop) return false;
    if ((flags & VORNSOCKET_STOP_SEEN) == 0) {
        if (fb->stop(fb->stop_arg) == 0) return false;
        const int ms = io_timing.stop_grace_ms.load(std::memory_order_relaxed);
        deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, &fb->stop_grace);
        mutex_lock(fb->lock);
        __atomic_fetch_or(&fb->flags, VORNSOCKET_STOP_SEEN, __ATOMIC_RELEASE);
        mutex_unlock(fb->lock);
    }
    return deadline_remains(&fb->stop_grace, nullptr) < 0;
}

// Polls fd for at most one slice of the time left. 1 ready, 0 nothing yet,
// negative as io_poll.
int poll_slice(int fd, int for_writing, const struct timeval &left) {
    const long slice = 1000L * io_timing.wait_slice_ms.load(std::memory_order_relaxed);
    const long usecs = left.tv_sec * 1000000L + left.tv_usec;
    return io_poll(fd, for_writing, 0, (int)std::min(usecs, slice));
}

void rbuf_consume(VORNSocket *fb, int count) {
    fb->rinx += count;
    if (fb->rinx >= fb->n) fb->rinx = fb->n = 0;
}

// Reads on the handle never block in the system call: waiting is the
// deadline's business.
void ensure_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Socket writes must not raise SIGPIPE when the peer is gone; serial lines
// and pipes are no sockets and take a plain write.
ssize_t raw_write(int fd, const void *buf, size_t len) {
    ssize_t r = send(fd, buf, len, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(fd, buf, len);
    return r;
}

// One byte from the buffer or, when it is empty, through xbreadt. 1 with
// *c set, or the negative read result.
int next_byte(VORNSocket *fb, deadline_t *deadline, unsigned char *c) {
    if (fb->n - fb->rinx > 0) {
        *c = fb->rbuf[fb->rinx];
        rbuf_consume(fb, 1);
        return 1;
    }
    int r = xbreadt(fb, c, 1, deadline);
    return r == 1 ? 1 : (r < 0 ? r : -2);
}

}  // namespace

extern "C" {

io_timing_t io_timing = {IO_WRITE_TIMEOUT, IO_WAIT_SLICE_MS, IO_STOP_GRACE_MS};

// --- Handle life -------------------------------------------------------------

VORNSocket *fd_create(void) {
    auto *FD = static_cast<VORNSocket *>(calloc(1, sizeof(VORNSocket)));
    if (!FD) abort();
    FD->lock = mutex_create();
    FD->wlock = mutex_create();
    FD->fd = -1;
    return FD;
}

void fd_free(VORNSocket *FD) {
    if (!FD) return;
    free(FD->line);
    mutex_destroy(FD->lock);
    mutex_destroy(FD->wlock);
    free(FD);
}

void fd_free_ptr(VORNSocket **FD) {
    if (!FD) return;
    fd_free(*FD);
    *FD = nullptr;
}

void fd_fb_create(VORNSocket *FD, int fd) {
    if (!FD) return;
    // Every wait on the connection is io_poll's, bounded by its deadline and
    // by fd_abort; a blocking descriptor would let a write to a peer that
    // never reads hang in the system call.
    if (fd >= 0) ensure_nonblocking(fd);
    mutex_lock(FD->lock);
    // References still held on the previous connection belong to it: their
    // release must not close the new one, and the old descriptor must not
    // be lost. The old connection is aborted, which ends its waits within a
    // slice, and re-arming waits until its last user has closed it.
    if (FD->refcount > 0) {
        __atomic_fetch_or(&FD->flags, VORNSOCKET_ABORTED, __ATOMIC_RELEASE);
        while (FD->refcount > 0) {
            mutex_unlock(FD->lock);
            xpause(REARM_POLL_MS);
            mutex_lock(FD->lock);
        }
    }
    FD->fd = fd;
    __atomic_store_n(&FD->flags, 0, __ATOMIC_RELEASE);
    FD->refcount = 1;
    FD->n = FD->rinx = 0;
    mutex_unlock(FD->lock);
}

VORNSocket *fd_fb_get(VORNSocket *FD) {
    if (!FD) return nullptr;
    mutex_lock(FD->lock);
    VORNSocket *fb = nullptr;
    if (!(FD->flags & VORNSOCKET_ABORTED)) {
        FD->refcount++;
        fb = FD;
    }
    mutex_unlock(FD->lock);
    return fb;
}

VORNSocket *fd_fb_get_for_close(VORNSocket *FD) {
    if (!FD) return nullptr;
    mutex_lock(FD->lock);
    FD->refcount++;
    mutex_unlock(FD->lock);
    return FD;
}

void fd_fb_release(VORNSocket *fb) {
    if (!fb) return;
    mutex_lock(fb->lock);
    if (fb->refcount > 0) {
        fb->refcount--;
        if (fb->refcount == 0) {
            ssl_destroy(fb->ssl);
            fb->ssl = nullptr;
            xbclose(fb);
        }
    }
    mutex_unlock(fb->lock);
}

void fd_release_ptr(VORNSocket **fb) {
    if (!fb) return;
    fd_fb_release(*fb);
    *fb = nullptr;
}

void fd_abort(VORNSocket *FD) {
    if (!FD) return;
    mutex_lock(FD->lock);
    __atomic_fetch_or(&FD->flags, VORNSOCKET_ABORTED, __ATOMIC_RELEASE);
    mutex_unlock(FD->lock);
}

void fd_set_stop(VORNSocket *FD, vorn_stopfunc_t stop, void *stop_arg) {
    if (!FD) return;
    FD->stop = stop;
    FD->stop_arg = stop_arg;
}

void fd_stop_reads(VORNSocket *FD, int on) {
    if (!FD) return;
    mutex_lock(FD->lock);
    // The grace starts again with the next read that sees the stop.
    __atomic_fetch_and(&FD->flags, ~(VORNSOCKET_STOP_READS | VORNSOCKET_STOP_SEEN),
                       __ATOMIC_RELEASE);
    if (on) __atomic_fetch_or(&FD->flags, VORNSOCKET_STOP_READS, __ATOMIC_RELEASE);
    mutex_unlock(FD->lock);
}

void xbclose(VORNSocket *fb) {
    if (!fb || fb->fd == -1) return;
    close(fb->fd);
    fb->fd = -1;
}

void fb_destroy(VORNSocket *fb) {
    fd_free(fb);
}

int fb_isvalid(VORNSocket *fb) {
    return fb && (fb->fd != -1 || fb->ssl) ? 1 : 0;
}

void fclose_ptr(FILE **file) {
    if (!file || !*file) return;
    fclose(*file);
    *file = nullptr;
}

// --- Waiting -----------------------------------------------------------------

int io_poll(int fd, int for_writing, int secs, int usecs) {
    deadline_t deadline;
    deadline_init_usecs(secs, usecs, &deadline);
    int timeout = secs * 1000 + (usecs + 999) / 1000;
    short wanted = for_writing ? POLLOUT : POLLIN;
    int failcount = 0;
    for (;;) {
        struct pollfd p = {fd, wanted, 0};
        int rc = poll(&p, 1, timeout);
        int err = errno;
        xlog(XLOG_DEBUG2, IO_MSG_POLL, __func__, fd, for_writing ? "writing" : "reading", timeout,
             rc, (unsigned)(POLLERR | POLLHUP | POLLNVAL), (unsigned)wanted, (unsigned)p.revents,
             rc < 0 ? err : 0, failcount);
        if (rc < 0) {
            if (err != EAGAIN && err != EINTR) {
                errno = err;
                return -1;
            }
            failcount++;
            if (err == EAGAIN) xpause(1);
            struct timeval left;
            if (deadline_remains(&deadline, &left) < 0) return 0;
            if (failcount > 10) xpause(10);
            timeout = (int)(left.tv_sec * 1000 + (left.tv_usec + 999) / 1000);
            continue;
        }
        if (rc == 0) return 0;
        // Data that came with the hang-up is still there to be read.
        if (!for_writing && (p.revents & POLLIN) && !(p.revents & (POLLERR | POLLNVAL))) return 1;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (errno != EINPROGRESS) errno = EBADF;
            return -2;
        }
        return (p.revents & wanted) ? 1 : 0;
    }
}

int iopoll(VORNSocket *fb, deadline_t *deadline) {
    if (!fb) return -2;
    if (!deadline) return 0;
    if (fb->ssl && ssl_pending(fb->ssl) > 0) return 0;
    if (fb->fd < 0) return -2;
    for (;;) {
        struct timeval left;
        if (deadline_remains(deadline, &left) < 0) {
            errno = EINTR;
            return -1;
        }
        int rc = poll_slice(fb->fd, 0, left);
        if (rc < 0) return rc;
        if (rc > 0) return 0;
        // An aborted connection is given up when a slice passes without
        // data (what still arrives is read): its owner is closing or
        // re-arming it.
        if (is_aborted(fb)) {
            errno = ECONNABORTED;
            return -2;
        }
        // As a write does, a read waits no longer for a peer that sent
        // nothing for a whole slice once the owner is stopping: the session
        // ends, and a peer that keeps sending is still read.
        if (reads_stopped(fb)) {
            errno = ECANCELED;
            return -2;
        }
    }
}

// --- Reading -----------------------------------------------------------------

int fb_read(VORNSocket *fb, int readsize, int *doContinue, int *timedout) {
    (void)timedout;  // a read of 0 bytes is the end of the stream, never a time-out
    if (!fb) return -2;
    int room = VORNSOCKET_RBUF_SIZE - fb->n;
    if (readsize > room) readsize = room;
    if (readsize <= 0) return -1;
    ssize_t r;
    if (fb->ssl)
        r = ssl_read(fb->ssl, fb->rbuf + fb->n, readsize);
    else if (fb->fd >= 0)
        r = read(fb->fd, fb->rbuf + fb->n, (size_t)readsize);
    else
        return -2;
    if (r > 0) {
        fb->n += (int)r;
        return (int)r;
    }
    if (r < 0) {
        if ((errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && doContinue)
            *doContinue = 1;
        return -1;
    }
    return 0;
}

int xbreadt(VORNSocket *fb, void *ptr, int sz, deadline_t *deadline) {
    if (!fb) {
        xlog(XLOG_DEBUG, IO_MSG_CLOSING_DOWN, __func__);
        return -2;
    }
    if (fb->fd < 0 && !fb->ssl) {
        xlog(XLOG_WARNING, IO_MSG_NO_SOCKET, __func__);
        return -2;
    }
    if (sz == 0) return 0;
    const bool no_readahead = sz < 0;
    const int want = sz == INT_MIN ? INT_MAX : std::abs(sz);
    auto *out = static_cast<unsigned char *>(ptr);
    int count = 0;
    bool ended = false;
    // A busy connection mostly has the next bytes waiting already: a plain
    // descriptor (non-blocking since fd_fb_create) is read before any wait,
    // and polled only once a read found nothing (measured: fewer system
    // calls per message than polling first, even with one PDU per read).
    bool wait_first = fb->ssl != nullptr;
    for (;;) {
        int avail = fb->n - fb->rinx;
        if (avail >= want - count) break;
        // Never more than the caller's room: avail is below what is missing.
        if (avail > 0) {
            memcpy(out + count, fb->rbuf + fb->rinx, (size_t)avail);
            count += avail;
        }
        fb->n = fb->rinx = 0;
        if (deadline && deadline_remains(deadline, nullptr) < 0) break;
        // Looked at before every refill, not only in a wait: a peer that
        // keeps sending never lets the read wait a slice.
        if (stop_cut(fb)) {
            errno = ECANCELED;
            xlog(XLOG_DEBUG2, IO_MSG_IOPOLL, __func__, -2, count, fb->fd, errno);
            return count > 0 ? count : -2;
        }
        if (wait_first) {
            int rc = iopoll(fb, deadline);
            if (rc != 0) {
                xlog(XLOG_DEBUG2, IO_MSG_IOPOLL, __func__, rc, count, fb->fd, errno);
                // What was already copied is the caller's; it must not be lost.
                if (rc == -2) return count > 0 ? count : -2;
                if (rc == -1 && errno == EINTR) return count > 0 ? count : -1;
                if (rc == -1 && errno == EBADF) return count > 0 ? count : -2;
            }
        }
        int readsize =
            no_readahead ? std::min(want - count, VORNSOCKET_RBUF_SIZE) : VORNSOCKET_RBUF_SIZE;
        int cont = 0;
        int r = fb_read(fb, readsize, &cont, nullptr);
        if (r > 0) {
            wait_first = fb->ssl != nullptr;
            continue;
        }
        if (r < 0 && cont) {
            // Without a deadline there is no waiting: one attempt only.
            if (!deadline) break;
            wait_first = true;
            continue;
        }
        ended = true;
        break;
    }
    int missing = want - count;
    if (fb->n - fb->rinx >= missing) {
        memcpy(out + count, fb->rbuf + fb->rinx, (size_t)missing);
        rbuf_consume(fb, missing);
        return count + missing;
    }
    if (!ended) return count > 0 ? count : -1;
    if (count > 0) {
        xlog(XLOG_DEBUG2, IO_MSG_LAST_READ_ZERO, __func__, count);
        return count;
    }
    xlog(XLOG_DEBUG, IO_MSG_GONE, __func__, fb->n, sz, errno, fb->fd);
    return -2;
}

int xbpeek(VORNSocket *fb, const unsigned char **bytes, deadline_t *deadline) {
    if (!fb || !bytes) return -2;
    if (fb->n - fb->rinx <= 0) {
        unsigned char c;
        int r = xbreadt(fb, &c, 1, deadline);
        if (r != 1) return r < 0 ? r : -2;
        // The byte goes back in front of what the read brought.
        if (fb->rinx > 0) {
            fb->rinx--;
        } else {
            fb->rbuf[0] = c;
            fb->n = 1;
        }
    }
    *bytes = fb->rbuf + fb->rinx;
    return fb->n - fb->rinx;
}

void xbconsume(VORNSocket *fb, int n) {
    if (!fb || n <= 0) return;
    rbuf_consume(fb, std::min(n, fb->n - fb->rinx));
}

int nread_linet(VORNSocket *fb, char *buf, int bufsize, deadline_t *deadline) {
    if (!fb) return -2;
    if (!buf || bufsize <= 0) return 0;
    buf[0] = '\0';
    int len = 0;
    while (len < bufsize - 1) {
        unsigned char c;
        int r = next_byte(fb, deadline, &c);
        if (r < 0) {
            buf[len] = '\0';
            return r;
        }
        if (c == '\r') continue;
        if (c == '\n' || c == '\0') break;
        buf[len++] = (char)c;
    }
    buf[len] = '\0';
    return len;
}

int nread_line(VORNSocket *fb, char *buf, int bufsize) {
    deadline_t deadline;
    deadline_init(50, &deadline);
    return nread_linet(fb, buf, bufsize, &deadline);
}

int vbuf_readline(vbuf_t *vbuf, VORNSocket *fb, deadline_t *deadline) {
    if (!vbuf) return 0;
    vbuf_init(vbuf);
    char piece[READLINE_PIECE + 1];
    for (;;) {
        int r = nread_linet(fb, piece, sizeof piece, deadline);
        if (r < 0) return r;
        // A peer must not grow the line without end until the deadline.
        if (vbuf_length(vbuf) + r > IO_LINE_MAX) return -1;
        vbuf_append2(vbuf, piece, r);
        if (r < READLINE_PIECE) break;
    }
    return vbuf_length(vbuf);
}

int get_line(VORNSocket *fb, char *buf, int bufsize) {
    if (!fb || !buf || bufsize <= 0) return -1;
    deadline_t deadline;
    deadline_init(50, &deadline);
    int len = 0;
    buf[0] = '\0';
    while (len < bufsize - 1) {
        unsigned char c;
        if (next_byte(fb, &deadline, &c) < 0) {
            buf[len] = '\0';
            return -1;
        }
        if (c == '\r') continue;
        if (c == '\n') break;
        buf[len++] = (char)c;
    }
    buf[len] = '\0';
    return len;
}

int fd_read_line(VORNSocket *FD, char *buf, int bufsize, deadline_t *deadline) {
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return -2;
    int r = nread_linet(fb, buf, bufsize, deadline);
    fd_fb_release(fb);
    return r;
}

int fd_read_vbuf(VORNSocket *FD, vbuf_t *vbuf, deadline_t *deadline) {
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return -2;
    int r = vbuf_readline(vbuf, fb, deadline);
    fd_fb_release(fb);
    return r;
}

int fd_read_until(VORNSocket *FD, vbuf_t *vbuf, int stopchar, int maxlen, deadline_t *deadline) {
    const int stop = (signed char)stopchar;
    if (vbuf) vbuf_init(vbuf);
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return -2;
    // The length often comes from the peer's own header: reserve at most a
    // bounded amount up front and let the buffer grow with what arrives.
    if (maxlen >= 0 && vbuf) vbuf_ensure(vbuf, (unsigned)std::min(maxlen, READ_RESERVE_MAX));
    int result;
    if (maxlen >= 0 && stop < 0) {
        // Length mode: exactly maxlen bytes.
        unsigned char tmp[VORNSOCKET_RBUF_SIZE];
        int len = 0;
        result = 0;
        // Beyond the reserve the buffer at least doubles when it grows, up
        // to what is still wanted: a long body costs a few reallocations,
        // not one per read, and a peer that promises more than it sends
        // gets at most twice what it sent.
        auto make_room = [&](int take) {
            if (vbuf == nullptr) return;
            const int more = std::max(take, std::min(maxlen - len, vbuf_length(vbuf)));
            vbuf_ensure(vbuf, static_cast<unsigned>(more));
        };
        while (len < maxlen) {
            int avail = fb->n - fb->rinx;
            if (avail > 0) {
                int take = std::min({avail, maxlen - len, VORNSOCKET_RBUF_SIZE});
                make_room(take);
                vbuf_append2(vbuf, fb->rbuf + fb->rinx, take);
                rbuf_consume(fb, take);
                len += take;
                continue;
            }
            if (!deadline) {
                result = -1;
                break;
            }
            int r = xbreadt(fb, tmp, std::min(maxlen - len, VORNSOCKET_RBUF_SIZE), deadline);
            if (r < 0) {
                result = r;
                break;
            }
            make_room(r);
            vbuf_append2(vbuf, tmp, r);
            len += r;
        }
        if (len >= maxlen) result = vbuf ? vbuf_length(vbuf) : len;
    } else {
        // Stop-character mode, collecting in a local piece to keep appends few.
        // Without a maximum of the caller's the line limit holds for what
        // is kept.
        if (maxlen < 0 && stop >= 0 && vbuf) maxlen = IO_LINE_MAX + 1;
        char piece[VORNSOCKET_RBUF_SIZE];
        int plen = 0;
        int stored = 0;  // bytes already moved to vbuf
        auto flush = [&] {
            if (vbuf && plen > 0) vbuf_append2(vbuf, piece, plen);
            stored += plen;
            plen = 0;
        };
        for (;;) {
            unsigned char c;
            int r;
            if (!deadline && fb->n - fb->rinx <= 0) {
                r = -1;
            } else {
                r = next_byte(fb, deadline, &c);
            }
            if (r < 0) {
                flush();
                result = r;
                break;
            }
            if (stop >= 0 && c == (unsigned char)stop) {
                flush();
                result = stored;
                break;
            }
            piece[plen++] = (char)c;
            if (plen == (int)sizeof piece) flush();
            if (maxlen >= 0 && stored + plen >= maxlen) {
                flush();
                result = -1;
                break;
            }
        }
    }
    fd_fb_release(fb);
    return result;
}

int fd_skip_until(VORNSocket *FD, int stopchar, deadline_t *deadline) {
    return fd_read_until(FD, nullptr, stopchar, -1, deadline);
}

int nread(int fd, void *buf, int size) {
    auto *p = static_cast<unsigned char *>(buf);
    int got = 0, empty_reads = 0;
    while (got < size) {
        int rc = io_poll(fd, 0, 60, 0);
        if (rc == 0) continue;
        if (rc < 0) return rc;
        ssize_t r = read(fd, p + got, (size_t)(size - got));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (r == 0) {
            if (++empty_reads >= 20) return got;
            continue;
        }
        got += (int)r;
    }
    return size;
}

// --- Writing -----------------------------------------------------------------

int xbwrite(VORNSocket *fb, const void *ptr, int size) {
    if (!fb || (fb->fd < 0 && !fb->ssl)) return -1;
    if (!ptr || size <= 0) return 0;
    auto *p = static_cast<const unsigned char *>(ptr);
    int done = 0;
    int last = 0;
    bool waiting = false;
    deadline_t deadline;
    while (done < size) {
        int want_read = 0;
        ssize_t r = fb->ssl ? ssl_write2(fb->ssl, p + done, size - done, &want_read)
                            : raw_write(fb->fd, p + done, (size_t)(size - done));
        last = (int)r;
        if (r > 0) {
            done += (int)r;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A full socket, or TLS waiting for the peer (a renegotiation):
            // wait in the direction the write waits for, in short slices,
            // giving up at the write deadline or when the handle is aborted.
            if (!waiting) {
                deadline_init(io_timing.write_timeout.load(std::memory_order_relaxed), &deadline);
                waiting = true;
            }
            struct timeval left;
            if (is_aborted(fb) || deadline_remains(&deadline, &left) < 0) break;
            if (fb->fd < 0) break;
            const int ready = poll_slice(fb->fd, !want_read, left);
            if (ready < 0) break;
            // A stopping owner waits no longer for a peer that took nothing
            // for a whole slice: one that reads still gets what is written.
            if (ready == 0 && fb->stop && fb->stop(fb->stop_arg) != 0) {
                errno = ECANCELED;
                break;
            }
            continue;
        }
        break;
    }
    if (done != size) xlog(XLOG_DEBUG, IO_MSG_SHORT_WRITE, __func__, done, size, fb->fd, errno);
    if (done > 0) return done;
    return last < 0 ? -1 : 0;
}

int xbwrite_vbuf(VORNSocket *fb, vbuf_t *vbuf) {
    return xbwrite(fb, vbuf_tostring(vbuf), vbuf_length(vbuf));
}

int fd_write(VORNSocket *FD, const void *ptr, int len) {
    if (!ptr || len == 0) return 0;
    if (len < 0) len = (int)strlen(static_cast<const char *>(ptr));
    if (len == 0) return 0;
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return -2;
    mutex_lock(fb->wlock);
    int r = xbwrite(fb, ptr, len);
    mutex_unlock(fb->wlock);
    fd_fb_release(fb);
    return r == len ? 0 : -1;
}

int fd_write_vbuf(VORNSocket *FD, vbuf_t *vbuf) {
    return fd_write(FD, vbuf_tostring(vbuf), vbuf_length(vbuf));
}

int nwrite(int fd, const void *buf, int size) {
    auto *p = static_cast<const unsigned char *>(buf);
    int done = 0;
    while (done < size) {
        int rc = io_poll(fd, 1, 5, 0);
        if (rc == 0) continue;
        if (rc < 0) return rc;
        ssize_t r = write(fd, p + done, (size_t)(size - done));
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            xlog(XLOG_DEBUG2, IO_MSG_NWRITE_FAILED, __func__, (int)r, errno);
            return -1;
        }
        done += (int)r;
    }
    return size;
}

// --- Connection state --------------------------------------------------------

int fb_is_closed(VORNSocket *FD) {
    if (!FD || FD->ssl) return 0;
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return 0;
    int closed = 0;
    // Bytes still buffered are the reader's to handle first: a peer that
    // sent its last requests and closed is answered, and the reader's own
    // read then meets the end of the stream.
    if (fb->fd >= 0 && !fb->ssl && fb->n == fb->rinx) {
        // A reader asks this before every request: one peek, which leaves a
        // waiting byte in the socket, costs a system call less than a poll
        // followed by a read.
        char c;
        ssize_t r = recv(fb->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) {
            closed = 1;
        } else if (r < 0 && errno == ENOTSOCK) {
            int rc = io_poll(fb->fd, 0, 0, 0);
            if (rc == -2) {
                closed = 1;
            } else if (rc == 1) {
                int cont = 0;
                int got = fb_read(fb, 1, &cont, nullptr);
                closed = (got <= 0 && !cont && fb->n < VORNSOCKET_RBUF_SIZE) ? 1 : 0;
            }
        } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            closed = 1;
        }
    }
    fd_fb_release(fb);
    return closed;
}

int fb_idle_ended(VORNSocket *FD) {
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return 0;
    int ended = 0;
    if (fb->n > fb->rinx || (fb->ssl && ssl_pending(fb->ssl) > 0)) {
        ended = 1;
    } else if (fb->fd >= 0) {
        int rc = io_poll(fb->fd, 0, 0, 0);
        if (rc == -2 || (rc == 1 && !fb->ssl)) {
            ended = 1;
        } else if (rc == 1) {
            // Only the TLS layer knows whether a record carried data or a
            // close: it is read into the buffer, which the caller is to drop
            // with the connection when it ended.
            fb->n = fb->rinx = 0;
            int cont = 0;
            int got = fb_read(fb, VORNSOCKET_RBUF_SIZE, &cont, nullptr);
            ended = got == -1 && cont ? 0 : 1;
        }
    }
    fd_fb_release(fb);
    return ended;
}

int fd_ssl_new(VORNSocket *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, vorn_stopfunc_t stopfunc, void *stop_arg) {
    VORNSocket *fb = fd_fb_get(FD);
    if (!fb) return 0;
    // Plain bytes buffered before the handshake must never be taken as if
    // they had come through TLS.
    fb->n = fb->rinx = 0;
    SSL *ssl = ssl_new(sslinfo, fb->fd, is_outgoing, host, ssl_version, stopfunc, stop_arg);
    if (ssl) {
        mutex_lock(fb->lock);
        SSL *old = fb->ssl;
        fb->ssl = ssl;
        mutex_unlock(fb->lock);
        ssl_destroy(old);
    }
    fd_fb_release(fb);
    return ssl ? 1 : 0;
}

// --- Serial lines ------------------------------------------------------------

long get_speed(int baud) {
    switch (baud) {
        case 110:
            return B110;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 500000:
            return B500000;
        case 576000:
            return B576000;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 1152000:
            return B1152000;
        case 1500000:
            return B1500000;
        case 2000000:
            return B2000000;
        case 2500000:
            return B2500000;
        case 3000000:
            return B3000000;
        case 3500000:
            return B3500000;
        case 4000000:
            return B4000000;
        default:
            return -1;
    }
}

int set_termio(int fd, FaxData *FD) {
    if (!FD) return -1;
    long speed = get_speed(FD->baud);
    if (speed < 0) return -1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    t.c_cflag = (tcflag_t)speed | CREAD | HUPCL | CLOCAL | (FD->databits == 7 ? CS7 : CS8);
    t.c_iflag = IGNBRK | IGNPAR;
    if (FD->parity == 'E' || FD->parity == 'e') {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
    } else if (FD->parity == 'O' || FD->parity == 'o') {
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK;
    }
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, (speed_t)speed);
    cfsetospeed(&t, (speed_t)speed);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int set_flow(int fd, int mode) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    switch (mode) {
        case 0:
            t.c_iflag &= ~(tcflag_t)(IXON | IXOFF);
            break;
        case 1:
            t.c_iflag = (t.c_iflag | IXON) & ~(tcflag_t)IXOFF;
            break;
        case 2:
            t.c_iflag = (t.c_iflag | IXOFF) & ~(tcflag_t)IXON;
            break;
        case 3:
            t.c_iflag |= IXON | IXOFF;
            break;
        case 5:
            t.c_cflag &= ~(tcflag_t)CLOCAL;
            break;
        case 6:
            t.c_cflag |= CLOCAL;
            break;
        default:
            break;
    }
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

void toggle_dtr(int fd) {
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);
    xpause(1000);
    ioctl(fd, TIOCMBIS, &dtr);
}

int send_line(FaxData *fb, const char *message) {
    if (!message) message = "";
    xlog(XLOG_DEBUG, IO_MSG_SEND_LINE, message);
    auto put = [fb](unsigned char c) {
        if (c < 0x80) xbwrite(fb, &c, 1);
    };
    for (const char *p = message; *p; p++) {
        if (*p != '\\') {
            put((unsigned char)*p);
            continue;
        }
        char e = p[1];
        if (e == '\0') {
            put('\\');
            break;
        }
        p++;
        switch (e) {
            case '0':
                if (p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9') {
                    put((unsigned char)((p[1] - '0') * 10 + (p[2] - '0')));
                    p += 2;
                } else {
                    put('\\');
                }
                break;
            case 'd':
                xpause(2000);
                break;
            case 'p':
                xpause(1000);
                break;
            case 'c':
                break;
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            default:
                put('\\');
                break;
        }
    }
    put('\r');
    return 0;
}

}  // extern "C"
