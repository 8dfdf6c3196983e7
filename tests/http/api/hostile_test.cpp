// Clients that misbehave: one that stops reading a large reply, silent
// connections beyond the instances, silent ones within them.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

TEST_F(Hostile, ClientThatStopsReadingALargeReply) {
    const int saved = io_timing.write_timeout.load();
    io_timing.write_timeout = 5;
    start(0, 0, 0, {}, 1);
    std::string body = kAuth + "&MESSAGE=m";
    for (int i = 0; i < 5000; i++) body += "&DESTADDR=" + std::to_string(4900000 + i);
    int fd = raw_connect(port_);
    ASSERT_GE(fd, 0);
    int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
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

}  // namespace
}  // namespace apitest
