// Clients that misbehave: one that stops reading a large reply, silent
// connections beyond the instances, silent ones within them, slow ones at a
// stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "foundation/io.h"

namespace apitest {
namespace {

const std::string kAuth = "USERNAME=alice&PASSWORD=secret";

class Hostile : public ApiFixture {
protected:
    void SetUp() override {}
};

// Whether the peer closed fd within ms (end of file, or a reset).
bool closed_within(int fd, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
    }
}

// The server's end of the client connection fd (same process): the open
// socket whose peer is fd's own address; -1 when none appears within ms.
int server_end_of(int fd, int ms) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0) return -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
            int other = atoi(e.path().filename().c_str());
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            if (other == fd || getpeername(other, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
                continue;
            if (peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
                peer.sin_addr.s_addr == mine.sin_addr.s_addr)
                return other;
        }
        usleep(10 * 1000);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

TEST_F(Hostile, ClientThatStopsReadingALargeReply) {
    const int saved = io_timing.write_timeout.load();
    io_timing.write_timeout = 5;
    start(0, 0, 0, {}, 1);
    std::string body = kAuth + "&MESSAGE=m";
    for (int i = 0; i < 5000; i++) body += "&DESTADDR=" + std::to_string(4900000 + i);
    int fd = raw_connect(port_, 2048);
    ASSERT_GE(fd, 0);
    // Small buffers on both ends, so the reply (about 300 KB) cannot all
    // go into the kernel and the server's write must wait, then give up.
    int server = server_end_of(fd, 5000);
    ASSERT_GE(server, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(raw_send(fd,
                         "POST /bin/send.json HTTP/1.1\r\nHost: a\r\nContent-Type: "
                         "application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    // Every destination is taken in although the reply cannot go out.
    ASSERT_TRUE(test_wait([&] { return queued(sink_) == 5000; }, 60000)) << queued(sink_);
    // The write gives up and the only instance serves the next client.
    std::string r;
    ASSERT_TRUE(test_wait(
        [&] {
            r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m");
            return status_of(r) == 200;
        },
        30000))
        << r;
    close(fd);
    io_timing.write_timeout = saved;
}

TEST_F(Hostile, SilentConnectionsBeyondTheInstances) {
    start(
        0, 0, 0, [](connector_settings_t *d) { d->idletimeout = 1; }, 16);
    // Three times as many silent connections as instances: each instance
    // holds one for the idle time, then takes the next from the backlog.
    std::vector<int> fds;
    for (int i = 0; i < 48; i++) {
        int fd = raw_connect(port_);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    auto started = std::chrono::steady_clock::now();
    int closed = 0;
    for (int fd : fds) closed += closed_within(fd, 10000);
    EXPECT_EQ(closed, 48);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    for (int fd : fds) close(fd);
    // And the connector serves again.
    std::string r;
    EXPECT_TRUE(test_wait(
        [&] {
            r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m");
            return status_of(r) == 200;
        },
        5000))
        << r;
}

// A stop while clients are still sending their requests, which their reads
// would wait for up to 30 s. One that sends a byte every few slices is cut
// by its silence; one that sends a byte every 10 ms (many per slice) is cut
// once the stop's grace has passed: neither is answered and nothing is
// taken in. One that ends its request within the grace is answered and its
// message taken.
TEST_F(Hostile, AStopEndsARequestThatTrickles) {
    const http_server_timing_t saved = http_server_timing;
    http_server_timing = {300, 300};
    const std::string get =
        "GET /bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m HTTP/1.1\r\nHost: a\r\n";
    const std::string post =
        "POST /bin/send HTTP/1.1\r\nHost: a\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: 10000\r\n\r\n" +
        kAuth + "&DESTADDR=1&MESSAGE=";
    enum pace_t { SLOW, FAST };
    const struct {
        const char *what;
        std::string head;  // sent at once
        pace_t pace;
        std::string tail;  // then a byte at a time; empty: the request never ends
    } cases[] = {
        {"request line, slow", "GET /bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=", SLOW, ""},
        {"header, slow", get + "X-Slow: ", SLOW, ""},
        {"body, slow", post, SLOW, ""},
        {"request line, fast", "GET /bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=", FAST, ""},
        {"header, fast", get + "X-Fast: ", FAST, ""},
        {"body, fast", post, FAST, ""},
        {"header ended within the grace", get + "X-Fast: ", FAST, "abc\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A slow client is cut by a slice of silence, well before the
        // grace; for a fast one the slice outlasts the test and only the
        // grace ends the read.
        io_timing.wait_slice_ms = c.pace == SLOW ? IO_WAIT_SLICE_MS : 10000;
        io_timing.stop_grace_ms = c.pace == SLOW || !c.tail.empty() ? 60000 : 500;
        const int pause_ms = c.pace == SLOW ? 3 * IO_WAIT_SLICE_MS : 10;
        start(0, 0, 0, {}, 1);
        int fd = raw_connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_send(fd, c.head));
        // The instance is in the read when the stop comes: it has taken
        // what was sent.
        const int server = server_end_of(fd, 5000);
        ASSERT_GE(server, 0);
        ASSERT_TRUE(test_wait(
            [server] {
                int unread = -1;
                return ioctl(server, FIONREAD, &unread) == 0 && unread == 0;
            },
            5000));
        // The end of a request comes after the stop.
        if (!c.tail.empty()) {
            test_signal_stop(c_);
        }
        std::atomic<bool> quit{false};
        std::thread feeder([&] {
            for (size_t i = 0; c.tail.empty() ? !quit.load() : i < c.tail.size(); i++) {
                if (!raw_send(fd, c.tail.empty() ? "m" : c.tail.substr(i, 1))) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        });
        const auto stopped_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(test_stop_threads(c_, 15000));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
        quit = true;
        feeder.join();
        const std::string reply = raw_read_all(fd, 1000);
        if (c.tail.empty()) {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(queued(sink_), 0);
        } else {
            EXPECT_EQ(status_of(reply), 200) << reply;
            EXPECT_EQ(queued(sink_), 1);
        }
        close(fd);
        stop();
        std::filesystem::remove_all(dir_);
    }
    io_timing.wait_slice_ms = IO_WAIT_SLICE_MS;
    io_timing.stop_grace_ms = IO_STOP_GRACE_MS;
    http_server_timing = saved;
}

}  // namespace
}  // namespace apitest
