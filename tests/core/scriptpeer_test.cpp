// The scripted peer the session tests talk to: answers, delays, silence,
// closing, refusing, greeting and the record of lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/tcp.h"
#include "scriptpeer.h"

namespace {

// A client connection through the gateway's own connection handle.
class client_t {
public:
    // The handle exists even when the connection fails. A test then sees the failure in what send
    // and read return and not in the constructor.
    explicit client_t(int port) : fd_(fd_create()) {
        int fd = tcp_make_connection("127.0.0.1", std::to_string(port).c_str());
        if (fd >= 0) fd_fb_create(fd_, fd);
    }
    ~client_t() {
        // The connection is released before the handle that holds it is freed.
        fd_fb_release(fd_);
        fd_free(fd_);
    }
    int send(const std::string &line) { return fd_write(fd_, line.data(), -1); }
    // The next line, or "" with rc the read result.
    std::string read(int tenths, int *rc = nullptr) {
        char buf[256];
        deadline_t dl;
        // The deadline counts tenths of a second: the usual 20 is two seconds.
        deadline_init(tenths, &dl);
        int n = fd_read_line(fd_, buf, sizeof(buf), &dl);
        if (rc != nullptr) *rc = n;
        return n >= 0 ? std::string(buf) : std::string();
    }

private:
    VORNSocket *fd_;
};

TEST(ScriptPeer, AnswersByScriptThenByDefault) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "", 0});
    peer.script("SUBMIT", {peer_action_t::ANSWER, 8, "id-1", 0});
    client_t c(peer.port());
    EXPECT_EQ(c.send("SUBMIT 7 x 1/1 41\n"), 0);
    EXPECT_EQ(c.read(20), "RESP 7 8 id-1");
    // The reply repeats the number of the request, so this one must start with "RESP 8" although
    // its status is now the default.
    EXPECT_EQ(c.send("SUBMIT 8 x 1/1 41\n"), 0);
    EXPECT_EQ(c.read(20), "RESP 8 0");  // the scripted action was used up
    EXPECT_EQ(c.send("LOGIN\n"), 0);
    EXPECT_EQ(c.read(20), "RESP 0 0");
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "SUBMIT 7 x 1/1 41");
    // The same client port on the first and last line shows that both came over one connection.
    EXPECT_EQ(lines[0].client_port, lines[2].client_port);
    EXPECT_LE(lines[0].at, lines[1].at);
}

TEST(ScriptPeer, DelaysStaysSilentAndCloses) {
    scriptpeer_t peer;
    peer.script("PING", {peer_action_t::SILENT, 0, "", 0});
    // The key is compared with the start of the line: "SUBMIT 1" matches "SUBMIT 1 x 1/1 41".
    peer.script("SUBMIT 1", {peer_action_t::ANSWER, 0, "", 300});
    peer.script("LOGOUT", {peer_action_t::CLOSE, 0, "", 0});
    client_t c(peer.port());
    int rc = 0;
    EXPECT_EQ(c.send("PING\n"), 0);
    EXPECT_EQ(c.read(3, &rc), "");
    EXPECT_EQ(rc, -1);  // nothing within the deadline
    // Taken before the send, so the measured time cannot be shorter than the peer's delay.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.send("SUBMIT 1 x 1/1 41\n"), 0);
    EXPECT_EQ(c.read(20), "RESP 1 0");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(c.send("LOGOUT 2\n"), 0);
    c.read(20, &rc);
    EXPECT_EQ(rc, -2);  // closed by the peer
}

TEST(ScriptPeer, RefusesOrGreets) {
    scriptpeer_t peer;
    peer.set_greeting("HELLO");
    {
        // The block ends the greeted connection before the peer is told to refuse.
        client_t c(peer.port());
        EXPECT_EQ(c.read(20), "HELLO");
    }
    peer.set_refuse(true);
    client_t refused(peer.port());
    int rc = 0;
    refused.read(20, &rc);
    EXPECT_EQ(rc, -2);
    // A refused client is accepted and then closed, so it counts as a connection too.
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_TRUE(peer.lines().empty());
}

}  // namespace
