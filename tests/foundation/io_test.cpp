// Connection handle: references, read modes, writes and waits over socket
// pairs and real loopback TCP connections.
#include "foundation/io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/deadline.h"
#include "foundation/vbuftype.h"

namespace {

void write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = write(fd, s.data() + off, s.size() - off);
        if (r < 0 && errno == EINTR) continue;
        ASSERT_GT(r, 0);
        off += (size_t)r;
    }
}

// Reads everything the peer sends until it closes.
std::string read_to_eof(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

deadline_t in_tenths(int tenths) {
    deadline_t d;
    deadline_init(tenths, &d);
    return d;
}

// Two connected ends; the first is armed in a handle.
class HandleTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            make_tcp_pair();
        } else {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            ours = sv[0];
            peer = sv[1];
        }
        FD = fd_create();
        fd_fb_create(FD, ours);
    }
    void TearDown() override {
        if (FD) {
            while (FD->refcount > 0) fd_fb_release(FD);
            fd_free(FD);
        }
        if (peer >= 0) close(peer);
    }
    void make_tcp_pair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(l, 1), 0);
        socklen_t len = sizeof a;
        getsockname(l, (sockaddr *)&a, &len);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(peer, (sockaddr *)&a, sizeof a), 0);
        ours = accept(l, nullptr, nullptr);
        ASSERT_GE(ours, 0);
        close(l);
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
    int ours = -1;
    int peer = -1;
    VORNSocket *FD = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, HandleTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tcp" : "SocketPair"; });

TEST(IoHandle, ReferencesAbortAndClose) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    VORNSocket *FD = fd_create();
    EXPECT_EQ(FD->fd, -1);
    EXPECT_EQ(fb_isvalid(FD), 0);
    fd_fb_create(FD, sv[0]);
    EXPECT_EQ(FD->refcount, 1);
    EXPECT_EQ(fb_isvalid(FD), 1);

    VORNSocket *io = fd_fb_get(FD);
    ASSERT_EQ(io, FD);
    fd_abort(FD);
    EXPECT_EQ(fd_fb_get(FD), nullptr);
    EXPECT_EQ(fd_write(FD, "x", 1), -2);
    EXPECT_EQ(fd_read_until(FD, nullptr, '\n', -1, nullptr), -2);
    // The reference taken before the abort still works.
    EXPECT_EQ(xbwrite(io, "ab", 2), 2);
    VORNSocket *closer = fd_fb_get_for_close(FD);
    ASSERT_EQ(closer, FD);
    EXPECT_EQ(FD->refcount, 3);

    fd_fb_release(closer);
    fd_fb_release(FD);  // the base reference
    EXPECT_EQ(FD->fd, sv[0]) << "still referenced by the reader";
    fd_release_ptr(&io);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(FD->fd, -1);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "last release closes the descriptor";
    fd_fb_release(FD);  // an extra release must not close anything twice
    EXPECT_EQ(FD->refcount, 0);

    fd_free_ptr(&FD);
    EXPECT_EQ(FD, nullptr);
    close(sv[1]);

    // Null handles are accepted everywhere.
    EXPECT_EQ(fd_fb_get(nullptr), nullptr);
    EXPECT_EQ(fd_fb_get_for_close(nullptr), nullptr);
    fd_fb_release(nullptr);
    fd_abort(nullptr);
    fd_free(nullptr);
    EXPECT_EQ(xbreadt(nullptr, nullptr, 1, nullptr), -2);
    EXPECT_EQ(nread_linet(nullptr, nullptr, 0, nullptr), -2);
    EXPECT_EQ(iopoll(nullptr, nullptr), -2);
    EXPECT_EQ(xbwrite(nullptr, "x", 1), -1);
    EXPECT_EQ(fb_is_closed(nullptr), 0);
    EXPECT_EQ(fb_idle_ended(nullptr), 0);
}

TEST(IoHandle, AbortWhileReadingLetsTheReadFinish) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    VORNSocket *FD = fd_create();
    fd_fb_create(FD, sv[0]);
    VORNSocket *reader = fd_fb_get(FD);
    ASSERT_NE(reader, nullptr);
    int got = 0;
    char buf[4];
    std::thread t([&] {
        deadline_t d = in_tenths(50);
        got = xbreadt(reader, buf, 4, &d);
    });
    fd_abort(FD);
    write_all(sv[1], "data");
    t.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buf, 4), "data");
    EXPECT_EQ(fd_fb_get(FD), nullptr);
    fd_fb_release(reader);
    fd_fb_release(FD);
    fd_free(FD);
    close(sv[1]);
}

TEST_P(HandleTest, ReadWaitsForTheRestWithinTheDeadline) {
    write_all(peer, "0123");
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_all(peer, "456789");
    });
    auto buf = std::make_unique<char[]>(10);
    deadline_t d = in_tenths(50);
    EXPECT_EQ(xbreadt(FD, buf.get(), 10, &d), 10);
    t.join();
    EXPECT_EQ(std::string(buf.get(), 10), "0123456789");
}

TEST_P(HandleTest, ReadAnswersWhatCameWhenTheDeadlinePasses) {
    write_all(peer, "0123");
    auto buf = std::make_unique<char[]>(10);
    deadline_t d = in_tenths(2);
    EXPECT_EQ(xbreadt(FD, buf.get(), 10, &d), 4);
    EXPECT_EQ(std::string(buf.get(), 4), "0123");
    deadline_t d2 = in_tenths(1);
    EXPECT_EQ(xbreadt(FD, buf.get(), 10, &d2), -1) << "nothing at all before the deadline";
}

// The bytes copied before waiting count against the caller's buffer: the
// rest of a large arrival stays buffered for the next read.
TEST_P(HandleTest, PartialCopyNeverWritesPastTheCallersBuffer) {
    write_all(peer, "abcd");
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write_all(peer, std::string(100, 'z'));
    });
    auto buf = std::make_unique<char[]>(10);  // exact size: ASan sees any overrun
    deadline_t d = in_tenths(50);
    EXPECT_EQ(xbreadt(FD, buf.get(), 10, &d), 10);
    t.join();
    EXPECT_EQ(std::string(buf.get(), 10), "abcdzzzzzz");
    std::vector<char> rest(94);
    deadline_t d2 = in_tenths(20);
    EXPECT_EQ(xbreadt(FD, rest.data(), 94, &d2), 94);
}

TEST_P(HandleTest, NegativeSizeNeverReadsAhead) {
    write_all(peer, std::string(100, 'q'));
    char buf[3];
    deadline_t d = in_tenths(20);
    // Wait until all 100 bytes are on our side before reading.
    for (int avail = 0; avail < 100;) {
        ioctl(ours, FIONREAD, &avail);
        if (avail < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(xbreadt(FD, buf, -3, &d), 3);
    int avail = 0;
    ioctl(ours, FIONREAD, &avail);
    EXPECT_EQ(avail, 97);
    EXPECT_EQ(FD->n - FD->rinx, 0);
}

TEST_P(HandleTest, PeerClosingMidReadGivesWhatCameThenGone) {
    write_all(peer, "hello");
    close_peer();
    char buf[10];
    deadline_t d = in_tenths(20);
    EXPECT_EQ(xbreadt(FD, buf, 10, &d), 5) << "data that came with the hang-up is read first";
    EXPECT_EQ(std::string(buf, 5), "hello");
    deadline_t d2 = in_tenths(20);
    EXPECT_EQ(xbreadt(FD, buf, 10, &d2), -2);
}

TEST_P(HandleTest, ReadWithoutDeadlineMakesOneAttempt) {
    char buf[4];
    EXPECT_EQ(xbreadt(FD, buf, 4, nullptr), -1) << "nothing there: no spinning, no waiting";
    write_all(peer, "ab");
    for (int avail = 0; avail < 2;) ioctl(ours, FIONREAD, &avail);
    EXPECT_EQ(xbreadt(FD, buf, 4, nullptr), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

// Peeking shows what arrived without taking it; a byte that came alone
// into an empty buffer is shown too, not lost.
TEST_P(HandleTest, PeekShowsBufferedBytesUntilConsumed) {
    const unsigned char *p = nullptr;
    deadline_t d = in_tenths(1);
    EXPECT_EQ(xbpeek(FD, &p, &d), -1);
    write_all(peer, "x");
    d = in_tenths(20);
    ASSERT_EQ(xbpeek(FD, &p, &d), 1);
    EXPECT_EQ(p[0], 'x');
    EXPECT_EQ(xbpeek(FD, &p, &d), 1) << "still there until consumed";
    xbconsume(FD, 1);
    write_all(peer, "abcdef");
    for (int avail = 0; avail < 6;) ioctl(ours, FIONREAD, &avail);
    int n = xbpeek(FD, &p, &d);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 6), "abcdef");
    xbconsume(FD, 2);
    char buf[4];
    EXPECT_EQ(xbreadt(FD, buf, 4, &d), 4) << "the other reads see what was not consumed";
    EXPECT_EQ(std::string(buf, 4), "cdef");
    xbconsume(FD, 100);  // nothing buffered: nothing happens
    close_peer();
    EXPECT_EQ(xbpeek(FD, &p, &d), -2);
}

TEST_P(HandleTest, ReadUntilStopCharacterKeepsTheRestBuffered) {
    write_all(peer, "abc\tdef");
    vbuf_t vb;
    vbuf_init0(&vb);
    deadline_t d = in_tenths(20);
    EXPECT_EQ(fd_read_until(FD, &vb, '\t', -1, &d), 3);
    EXPECT_STREQ(vbuf_tostring(&vb), "abc");
    EXPECT_EQ(FD->n - FD->rinx, 3);
    EXPECT_EQ(std::string((char *)FD->rbuf + FD->rinx, 3), "def");

    write_all(peer, "\tabc\t");
    EXPECT_EQ(fd_skip_until(FD, '\t', &d), 3);
    EXPECT_EQ(fd_read_until(FD, &vb, '\t', 2, &d), -1) << "limit reached before the TAB";
    EXPECT_EQ(vbuf_length(&vb), 2);
    vbuf_freeptr(&vb);
}

TEST_P(HandleTest, ReadUntilLengthAcrossManySmallWrites) {
    std::string payload;
    for (int i = 0; i < 9000; i++) payload += (char)('a' + i % 26);
    std::thread t([&] {
        for (size_t off = 0; off < payload.size();) {
            size_t n = std::min<size_t>(1 + off % 7, payload.size() - off);
            write_all(peer, payload.substr(off, n));
            off += n;
        }
        write_all(peer, "TAIL");
    });
    vbuf_t vb;
    vbuf_init0(&vb);
    deadline_t d = in_tenths(100);
    EXPECT_EQ(fd_read_until(FD, &vb, -1, (int)payload.size(), &d), (int)payload.size());
    t.join();
    EXPECT_EQ(std::string(vbuf_tostring(&vb), vbuf_length(&vb)), payload);
    EXPECT_EQ(fd_read_until(FD, &vb, -1, 4, &d), 4);
    EXPECT_STREQ(vbuf_tostring(&vb), "TAIL");
    EXPECT_EQ(fd_read_until(FD, &vb, -1, 4, nullptr), -1) << "no deadline, nothing buffered";
    vbuf_freeptr(&vb);
}

// Past the up-front reserve the buffer grows by doubling: a long body is
// read whole, and a peer that promises far more than it sends before it
// closes gets a buffer of at most about twice what it sent.
TEST_P(HandleTest, ReadUntilLengthGrowsWithWhatArrives) {
    struct Case {
        int promised, sent;
    };
    for (const Case &c : {Case{1 << 20, 1 << 20}, Case{100 << 20, 200 << 10}}) {
        SCOPED_TRACE(c.promised);
        std::string payload(static_cast<size_t>(c.sent), 'x');
        const bool whole = c.promised == c.sent;
        // The peer writes while the read runs: a socket buffer holds less.
        std::thread t([&] {
            write_all(peer, payload);
            if (!whole) close_peer();
        });
        vbuf_t vb;
        vbuf_init0(&vb);
        deadline_t d = in_tenths(100);
        EXPECT_EQ(fd_read_until(FD, &vb, -1, c.promised, &d), whole ? c.sent : -2);
        t.join();
        EXPECT_EQ(vbuf_length(&vb), c.sent);
        EXPECT_LE(vb.size, 2u * static_cast<unsigned>(c.sent) + 64 * 1024);
        vbuf_freeptr(&vb);
    }
}

TEST_P(HandleTest, ReadUntilLengthReportsTimeoutAndKeepsWhatArrived) {
    write_all(peer, "abc");
    vbuf_t vb;
    vbuf_init0(&vb);
    deadline_t d = in_tenths(2);
    EXPECT_EQ(fd_read_until(FD, &vb, -1, 10, &d), -1);
    EXPECT_STREQ(vbuf_tostring(&vb), "abc");
    vbuf_freeptr(&vb);
}

TEST_P(HandleTest, LineReadsLeaveRoomForTheTerminator) {
    write_all(peer, "abcdef\r\nxy\n");
    auto buf = std::make_unique<char[]>(5);
    deadline_t d = in_tenths(20);
    EXPECT_EQ(nread_linet(FD, buf.get(), 5, &d), 4);
    EXPECT_STREQ(buf.get(), "abcd");
    EXPECT_EQ(nread_linet(FD, buf.get(), 5, &d), 2);
    EXPECT_STREQ(buf.get(), "ef");
    EXPECT_EQ(fd_read_line(FD, buf.get(), 5, &d), 2);
    EXPECT_STREQ(buf.get(), "xy");
}

TEST_P(HandleTest, LinesSplitAcrossManyWrites) {
    std::string longline(3000, 'L');
    std::string text = "first line\r\n" + longline + "\nlast";
    std::thread t([&] {
        for (char c : text) write_all(peer, std::string(1, c));
        close_peer();
    });
    vbuf_t vb;
    vbuf_init0(&vb);
    deadline_t d = in_tenths(100);
    EXPECT_EQ(fd_read_vbuf(FD, &vb, &d), 10);
    EXPECT_STREQ(vbuf_tostring(&vb), "first line");
    EXPECT_EQ(vbuf_readline(&vb, FD, &d), 3000);
    EXPECT_EQ(std::string(vbuf_tostring(&vb)), longline);
    t.join();
    // The last line has no LF: the connection end finishes it.
    char buf[16];
    EXPECT_EQ(nread_linet(FD, buf, sizeof buf, &d), -2);
    EXPECT_STREQ(buf, "last");
    vbuf_freeptr(&vb);
}

TEST_P(HandleTest, ModemLineIsBoundedByTheBuffer) {
    write_all(peer, "OK\r\nRING RING RING\r\n");
    char buf[8];
    EXPECT_EQ(get_line(FD, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "OK");
    EXPECT_EQ(get_line(FD, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "RING RI");
}

// A full non-blocking socket takes the rest as the reader drains it.
TEST_P(HandleTest, WriteContinuesAfterShortWrites) {
    // Loopback TCP with a tiny send buffer crawls on delayed ACKs: there a
    // larger volume against the default buffers makes the short writes.
    int small = 4096;
    if (!GetParam()) setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
    std::string big(GetParam() ? 8 << 20 : 1 << 20, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 31 + 7);
    std::string received;
    std::thread t([&] { received = read_to_eof(peer); });
    EXPECT_EQ(fd_write(FD, big.data(), (int)big.size()), 0);
    shutdown(ours, SHUT_WR);
    t.join();
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
}

TEST_P(HandleTest, WriteVariants) {
    EXPECT_EQ(fd_write(FD, nullptr, 5), 0);
    EXPECT_EQ(fd_write(FD, "abc", 0), 0);
    EXPECT_EQ(fd_write(FD, "text", -1), 0);
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append(&vb, "+buf");
    EXPECT_EQ(fd_write_vbuf(FD, &vb), 0);
    EXPECT_EQ(xbwrite_vbuf(FD, &vb), 4);
    vbuf_freeptr(&vb);
    shutdown(ours, SHUT_WR);
    EXPECT_EQ(read_to_eof(peer), "text+buf+buf");
}

TEST_P(HandleTest, WriteToAGonePeerFailsWithoutSignal) {
    close_peer();
    std::string chunk(65536, 'x');
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; i++) rc = fd_write(FD, chunk.data(), (int)chunk.size());
    EXPECT_EQ(rc, -1);
}

TEST_P(HandleTest, ClosedConnectionIsDetectedAndPendingByteKept) {
    EXPECT_EQ(fb_is_closed(FD), 0);
    write_all(peer, "Z");
    for (int avail = 0; avail < 1;) ioctl(ours, FIONREAD, &avail);
    EXPECT_EQ(fb_is_closed(FD), 0);
    char c = 0;
    deadline_t d = in_tenths(10);
    EXPECT_EQ(xbreadt(FD, &c, 1, &d), 1);
    EXPECT_EQ(c, 'Z');
    close_peer();
    pollfd p = {ours, POLLIN, 0};
    poll(&p, 1, 2000);
    EXPECT_EQ(fb_is_closed(FD), 1);
}

// A peer that sent its last requests and closed: what the reader read
// ahead is handled before the end of the stream counts.
TEST_P(HandleTest, ClosedPeerIsNotSeenWhileReadAheadBytesWait) {
    write_all(peer, "AB");
    close_peer();
    char c = 0;
    deadline_t d = in_tenths(10);
    ASSERT_EQ(xbreadt(FD, &c, 1, &d), 1);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(fb_is_closed(FD), 0) << "B is still buffered";
    ASSERT_EQ(xbreadt(FD, &c, 1, &d), 1);
    EXPECT_EQ(c, 'B');
    EXPECT_EQ(fb_is_closed(FD), 1);
}

// A connection nothing was asked on ends with anything the peer says: a
// parting line waiting in the socket, a byte read ahead and not taken, its
// close (over TCP a reset, which polls as an error, not as data); it is
// quiet again once what came was read.
TEST_P(HandleTest, IdleConnectionEndsWithAnyWordOrTheClose) {
    auto arrived = [&] {
        pollfd p = {ours, POLLIN, 0};
        return poll(&p, 1, 2000) == 1;
    };
    EXPECT_EQ(fb_idle_ended(FD), 0);
    write_all(peer, "421 bye\r\n");
    ASSERT_TRUE(arrived());
    EXPECT_EQ(fb_idle_ended(FD), 1);
    EXPECT_EQ(fb_idle_ended(FD), 1) << "asking leaves the line where it was";
    char line[9];
    deadline_t d = in_tenths(10);
    ASSERT_EQ(xbreadt(FD, line, 9, &d), 9);
    EXPECT_EQ(fb_idle_ended(FD), 0);
    write_all(peer, "AB");
    char c = 0;
    ASSERT_EQ(xbreadt(FD, &c, 1, &d), 1);
    EXPECT_EQ(FD->n - FD->rinx, 1) << "B was read ahead";
    EXPECT_EQ(fb_idle_ended(FD), 1);
    ASSERT_EQ(xbreadt(FD, &c, 1, &d), 1);
    EXPECT_EQ(fb_idle_ended(FD), 0);
    if (GetParam()) {
        linger reset = {1, 0};
        ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    close_peer();
    ASSERT_TRUE(arrived());
    EXPECT_EQ(fb_idle_ended(FD), 1);
}

TEST_P(HandleTest, NewConnectionStartsWithAnEmptyBuffer) {
    write_all(peer, "left\tover");
    vbuf_t vb;
    vbuf_init0(&vb);
    deadline_t d = in_tenths(20);
    EXPECT_EQ(fd_read_until(FD, &vb, '\t', -1, &d), 4);
    EXPECT_GT(FD->n - FD->rinx, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_release(FD);  // closes the old connection
    fd_fb_create(FD, sv[0]);
    EXPECT_EQ(FD->n, 0);
    EXPECT_EQ(FD->rinx, 0);
    write_all(sv[1], "new\t");
    EXPECT_EQ(fd_read_until(FD, &vb, '\t', -1, &d), 3);
    EXPECT_STREQ(vbuf_tostring(&vb), "new");
    vbuf_freeptr(&vb);
    close(sv[1]);
}

TEST_P(HandleTest, ArmedDescriptorIsNonBlocking) {
    EXPECT_NE(fcntl(ours, F_GETFL) & O_NONBLOCK, 0);
}

// A peer that never reads: the write waits on the socket, and fd_abort ends
// it within a slice instead of leaving it in a blocking system call. (The
// peer is closed after 5 s so that a blocked write cannot hang the test.)
TEST_P(HandleTest, AbortEndsAWriteToAPeerThatNeverReads) {
    const int size = 64 << 20;
    std::string big((size_t)size, 'x');
    std::atomic<bool> done{false};
    int written = 0;
    std::thread writer([&] {
        written = xbwrite(FD, big.data(), size);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(done.load());
    auto aborted_at = std::chrono::steady_clock::now();
    fd_abort(FD);
    for (int i = 0; i < 500 && !done.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto waited = std::chrono::steady_clock::now() - aborted_at;
    if (!done.load()) close_peer();
    writer.join();
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, size);
}

int flag_set(void *arg) {
    return static_cast<std::atomic<int> *>(arg)->load();
}

// The owner's stop test, with a peer that reads: everything arrives
// although the owner is stopping.
TEST_P(HandleTest, StopCutsNothingThePeerTakes) {
    const int saved_timeout = io_timing.write_timeout.load();
    io_timing.write_timeout = IO_WRITE_TIMEOUT;
    std::atomic<int> stopping{1};
    fd_set_stop(FD, flag_set, &stopping);
    const int size = 16 << 20;
    std::string big((size_t)size, 'x');
    // The reader is a thread of this process, which a loaded machine can
    // leave unscheduled for a whole slice; a longer slice keeps that from
    // passing for a peer that took nothing.
    io_timing.wait_slice_ms = 10000;
    std::atomic<bool> write_ended{false};
    std::thread reader([&] {
        long got = 0;
        std::vector<char> buf(1 << 16);
        while (got < size) {
            pollfd p{peer, POLLIN, 0};
            const int ready = poll(&p, 1, 100);
            if (ready == 0 && write_ended.load()) break;
            if (ready <= 0) continue;
            const ssize_t r = read(peer, buf.data(), buf.size());
            if (r <= 0) break;
            got += r;
        }
        EXPECT_EQ(got, size);
    });
    EXPECT_EQ(fd_write(FD, big.data(), size), 0);
    write_ended = true;
    reader.join();
    io_timing.wait_slice_ms = IO_WAIT_SLICE_MS;
    io_timing.write_timeout = saved_timeout;
}

// A write waiting for a peer that never reads ends within a slice once the
// owner stops (not at the write time-out), with what it wrote and
// ECANCELED. The connection is fresh, so that the peer's buffers have not
// grown to hold the whole write.
TEST_P(HandleTest, StopEndsAWriteThePeerDoesNotTake) {
    const int saved_timeout = io_timing.write_timeout.load();
    io_timing.write_timeout = IO_WRITE_TIMEOUT;
    std::atomic<int> stopping{0};
    fd_set_stop(FD, flag_set, &stopping);
    const int size = 16 << 20;
    std::string big((size_t)size, 'x');
    std::atomic<bool> done{false};
    int written = 0;
    int err = 0;
    std::thread writer([&] {
        written = xbwrite(FD, big.data(), size);
        err = errno;
        done = true;
    });
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    auto stopped_at = std::chrono::steady_clock::now();
    stopping = 1;
    while (!done.load() && std::chrono::steady_clock::now() - stopped_at < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto waited = std::chrono::steady_clock::now() - stopped_at;
    if (!done.load()) close_peer();
    writer.join();
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, size);
    EXPECT_EQ(err, ECANCELED);
    io_timing.write_timeout = saved_timeout;
}

// A read waiting for the rest of a line while the owner is stopping, from
// a peer that sends nothing more or one that sends a byte far more often
// than a slice. On a connection whose reads the stop ends (a session the
// stop ends) the read ends as for a connection gone, keeping what arrived:
// within a slice of silence, or after the grace however fast the peer
// sends; a line the peer ends within the grace is read whole (and the grace
// starts again for the next session on the handle). On any other
// connection (an outgoing session still waiting for answers) the stop
// leaves the read alone.
TEST_P(HandleTest, StopEndsAReadOnlyOnAConnectionWhoseReadsItEnds) {
    std::atomic<int> stopping{1};
    fd_set_stop(FD, flag_set, &stopping);
    enum peer_t { SILENT, TRICKLING };
    const struct {
        const char *what;
        bool stop_reads;
        peer_t peer;
        int slice_ms;
        int grace_ms;
        int more;  // bytes the peer sends (after silence or a byte at a time) before the end
        bool cut;  // the read ends before the line does
    } rows[] = {
        {"silence ends the read within a slice", true, SILENT, IO_WAIT_SLICE_MS, 60000, 3, true},
        // The slice outlasts the test: only the grace can end the read,
        // long before the peer would end its line (10 s).
        {"a fast peer is cut after the grace", true, TRICKLING, 60000, 300, 1000, true},
        {"a line ended within the grace is read", true, TRICKLING, 60000, 60000, 20, false},
        {"an outgoing read waits out silence", false, SILENT, IO_WAIT_SLICE_MS, 0, 3, false},
        {"an outgoing read goes on past the grace", false, TRICKLING, 60000, 0, 40, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        io_timing.wait_slice_ms = r.slice_ms;
        io_timing.stop_grace_ms = r.grace_ms;
        fd_stop_reads(FD, r.stop_reads ? 1 : 0);
        write_all(peer, "abc");
        vbuf_t vb;
        vbuf_init0(&vb);
        std::atomic<bool> done{false};
        int rc = 0;
        int err = 0;
        std::thread reader([&] {
            deadline_t d = in_tenths(300);
            rc = fd_read_until(FD, &vb, '\n', -1, &d);
            err = errno;
            done = true;
        });
        std::string sent = "abc";
        if (r.peer == SILENT) {
            // Several slices pass in silence before the rest comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * r.slice_ms));
            if (!r.cut) {
                EXPECT_FALSE(done.load());
            }
            sent += std::string((size_t)r.more, 'd');
            write_all(peer, sent.substr(3));
        }
        // A byte every 10 ms: many within a slice.
        for (int i = 0; r.peer == TRICKLING && !done.load() && i < r.more; i++) {
            write_all(peer, "d");
            sent += 'd';
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        write_all(peer, "\n");
        reader.join();
        if (r.cut) {
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(err, ECANCELED);
            // What arrived before the end stays the reader's.
            EXPECT_GE(vbuf_length(&vb), 3);
            EXPECT_EQ(vbuf_tostring(&vb), sent.substr(0, (size_t)vbuf_length(&vb)));
        } else {
            EXPECT_EQ(rc, 3 + r.more);
            EXPECT_EQ(vbuf_tostring(&vb), sent);
        }
        vbuf_freeptr(&vb);
        // What a cut read left in the connection is not the next row's.
        xbconsume(FD, FD->n - FD->rinx);
        pollfd p{ours, POLLIN, 0};
        char drain[256];
        while (poll(&p, 1, 0) == 1 && read(ours, drain, sizeof drain) > 0) {
        }
    }
    io_timing.wait_slice_ms = IO_WAIT_SLICE_MS;
    io_timing.stop_grace_ms = IO_STOP_GRACE_MS;
}

// Long lines are bounded: a peer cannot grow memory until the deadline.
TEST(IoHandle, LineReadsAreBoundedByTheLineLimit) {
    const struct {
        int length;
        bool fits;
    } cases[] = {{IO_LINE_MAX - 1, true}, {IO_LINE_MAX, true}, {IO_LINE_MAX + 1, false}};
    for (const auto &c : cases) {
        for (int until = 0; until < 2; until++) {
            SCOPED_TRACE(std::to_string(c.length) + (until ? " fd_read_until" : " fd_read_vbuf"));
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            VORNSocket *FD = fd_create();
            fd_fb_create(FD, sv[0]);
            std::string line((size_t)c.length, 'a');
            // The peer keeps the connection open: only the limit can end a
            // read of an over-long line before the deadline.
            std::thread peer_writer([&] { write_all(sv[1], line + "\nnext\n"); });
            vbuf_t vb;
            vbuf_init0(&vb);
            deadline_t d = in_tenths(50);
            auto start = std::chrono::steady_clock::now();
            int r = until ? fd_read_until(FD, &vb, '\n', -1, &d) : fd_read_vbuf(FD, &vb, &d);
            if (c.fits) {
                EXPECT_EQ(r, c.length);
                EXPECT_EQ(vbuf_length(&vb), c.length);
                EXPECT_EQ(fd_read_vbuf(FD, &vb, &d), 4);
            } else {
                EXPECT_EQ(r, -1);
                EXPECT_LE(vbuf_length(&vb), IO_LINE_MAX + 1);
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
            }
            fd_abort(FD);
            fd_fb_release(FD);
            // Whatever the peer still wants to write fails now.
            shutdown(sv[1], SHUT_WR);
            peer_writer.join();
            vbuf_freeptr(&vb);
            fd_free(FD);
            close(sv[1]);
        }
    }
}

// Re-arming while a reader still holds the previous connection: the old
// connection is aborted and closed by its last user, and that user's release
// must not touch the new one.
TEST(IoHandle, RearmingWaitsForTheOldConnectionsLastUser) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    VORNSocket *FD = fd_create();
    fd_fb_create(FD, a[0]);
    int got = 0;
    std::thread reader([&] {
        VORNSocket *fb = fd_fb_get(FD);
        char buf[1];
        deadline_t d = in_tenths(30);
        got = xbreadt(fb, buf, 1, &d);
        fd_fb_release(fb);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fd_abort(FD);
    fd_fb_release(FD);  // the owner's base reference
    fd_fb_create(FD, b[0]);
    reader.join();
    EXPECT_EQ(got, -2);
    EXPECT_EQ(FD->fd, b[0]);
    EXPECT_EQ(FD->refcount, 1);
    EXPECT_EQ(fd_write(FD, "new", 3), 0) << "the new connection is still open";
    char buf[8];
    EXPECT_EQ(read(b[1], buf, sizeof buf), 3);
    pollfd p = {a[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "the old connection was closed";
    EXPECT_EQ(read(a[1], buf, sizeof buf), 0);
    fd_fb_release(FD);
    fd_free(FD);
    close(a[1]);
    close(b[1]);
}

TEST(IoPoll, ReadinessTimeoutAndBadDescriptor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(io_poll(sv[0], 0, 0, 20000), 0);
    EXPECT_EQ(io_poll(sv[0], 1, 0, 0), 1);
    write_all(sv[1], "x");
    EXPECT_EQ(io_poll(sv[0], 0, 1, 0), 1);
    close(sv[1]);
    EXPECT_EQ(io_poll(sv[0], 0, 1, 0), 1) << "hang-up with data pending is readable";
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    EXPECT_EQ(io_poll(sv[0], 0, 1, 0), 1) << "end of stream is readable: the read answers 0";
    close(sv[0]);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), -2) << "hang-up alone";
    close(p[0]);
    int nullfd = open("/dev/null", O_RDONLY);
    int stale = nullfd;
    close(nullfd);
    EXPECT_EQ(io_poll(stale, 0, 0, 1000), -2);
}

TEST(IoPipes, NreadAndNwriteMoveExactCounts) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string data(200000, 'p');
    std::thread t(
        [&] { EXPECT_EQ(nwrite(p[1], data.data(), (int)data.size()), (int)data.size()); });
    std::string got(data.size(), 0);
    EXPECT_EQ(nread(p[0], got.data(), (int)got.size()), (int)got.size());
    t.join();
    EXPECT_TRUE(got == data);
    close(p[0]);
    close(p[1]);
}

TEST(IoSerial, SpeedsAndLineSettings) {
    EXPECT_EQ(get_speed(9600), (long)B9600);
    EXPECT_EQ(get_speed(115200), (long)B115200);
    EXPECT_EQ(get_speed(4000000), (long)B4000000);
    EXPECT_EQ(get_speed(12345), -1);

    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty";
    VORNSocket *FD = fd_create();
    FD->baud = 19200;
    FD->databits = 7;
    FD->parity = 'e';
    termios t;
    // Some pseudo-terminals keep no character size or parity: probe first.
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_cflag = (t.c_cflag & ~(tcflag_t)CSIZE) | CS7 | PARENB;
    tcsetattr(slave, TCSANOW, &t);
    tcgetattr(slave, &t);
    bool keeps_cflag = (t.c_cflag & CSIZE) == CS7 && (t.c_cflag & PARENB);
    t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB)) | CS8;
    tcsetattr(slave, TCSANOW, &t);

    ASSERT_EQ(set_termio(slave, FD), 0);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    if (keeps_cflag) {
        EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS7);
        EXPECT_TRUE(t.c_cflag & PARENB);
        EXPECT_FALSE(t.c_cflag & PARODD);
    }
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    FD->baud = 12345;
    EXPECT_EQ(set_termio(slave, FD), -1);

    ASSERT_EQ(set_flow(slave, 3), 0);
    tcgetattr(slave, &t);
    EXPECT_TRUE((t.c_iflag & IXON) && (t.c_iflag & IXOFF));
    ASSERT_EQ(set_flow(slave, 0), 0);
    tcgetattr(slave, &t);
    EXPECT_FALSE((t.c_iflag & IXON) || (t.c_iflag & IXOFF));
    fd_free(FD);
    close(master);
    close(slave);
}

TEST(IoSerial, SendLineEscapes) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    VORNSocket *FD = fd_create();
    fd_fb_create(FD, sv[0]);
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"AT\\065", "ATA\r"}, {"a\\nb\\rc", "a\nb\rc\r"}, {"x\\cy", "xy\r"},
        {"q\\zw", "q\\w\r"},  {"hi\xC3\xA9!", "hi!\r"},   {"end\\", "end\\\r"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(send_line(FD, c.in), 0);
        char buf[64];
        ssize_t n = recv(sv[1], buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), c.out) << c.in;
    }
    fd_fb_release(FD);
    fd_free(FD);
    close(sv[1]);
}

}  // namespace
