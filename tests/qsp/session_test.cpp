// QSP server session on 127.0.0.1, plain and TLS, through the client
// functions: the gates before a login (bytes exact), LOGON and its reply,
// submissions one by one and in batches, fetching and confirming queued
// messages, and clients that send garbage, send slowly, stop mid-frame or
// stop reading.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/send/connector_send.h"
#include "config/settings.h"
#include "core/queue/queuesvc.h"
#include "core/send/retry.h"
#include "foundation/logsummary.h"
#include "message/qe.h"
#include "qsp_server_fixture.h"

namespace {

using qsptest::encode;
using qsptest::kv;
using qsptest::read_frame;
using qsptest::stx;

const std::string ETX = "\x03";

bool send_raw(VORNSocket *fb, const std::string &bytes) {
    return fd_write(fb, bytes.data(), static_cast<int>(bytes.size())) == 0;
}

std::string rc_line(int code) {
    return "040:" + std::to_string(code) + "\n";
}

class QspGate : public qsptest::ServerFixture {};

// Before a login only LOGON and LOGOFF are served; what is not served at
// all answers 6; the session stays open through all of it.
TEST_P(QspGate, RepliesBeforeLogonAreExact) {
    VORNSocket *fb = client();
    ASSERT_NE(fb, nullptr);
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {stx("013\n") + ETX, stx("113\n") + rc_line(6) + ETX},  // KEEPALIVE
        {encode(2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, "Hi"}}),
         stx("102\n") + rc_line(10) + ETX},
        {stx("003\n") + ETX, stx("103\n") + rc_line(6) + ETX},  // LOGOFF
        {stx("039\n") + ETX, stx("139\n") + rc_line(6) + ETX},
        {stx("000\n") + ETX, stx("100\n") + rc_line(6) + ETX},
        {stx("005\n") + ETX, stx("105\n") + rc_line(6) + ETX},  // ENDBATCH outside a batch
        {stx("012\n") + ETX, stx("112\n") + rc_line(6) + ETX},
        {stx("004\n") + ETX, stx("104\n") + rc_line(10) + ETX},  // BEGINBATCH
        {stx("029\n") + ETX, stx("129\n") + rc_line(10) + ETX},
        {stx("030\n001:5\n") + ETX, stx("130\n") + rc_line(10) + ETX},
        {stx("026\n086:1\n") + ETX, stx("126\n") + rc_line(10) + ETX},
        {stx("006\n") + ETX, stx("106\n") + rc_line(10) + ETX},  // information, too
        {stx("007\n") + ETX, stx("107\n") + rc_line(10) + ETX},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(send_raw(fb, c.request));
        EXPECT_EQ(read_frame(fb), c.reply) << c.request;
    }
    // Still open: a login succeeds on the same connection.
    ASSERT_EQ(qsp_logon(fb, "alice", "secret"), 0);
    EXPECT_EQ(qsp_read_response(fb), 0);
}

TEST_P(QspGate, WrongPasswordIsAnsweredThenClosed) {
    VORNSocket *fb = client();
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(qsp_logon(fb, "alice", "wrong"), 0);
    EXPECT_EQ(read_frame(fb), stx("101\n") + rc_line(3) + ETX);
    EXPECT_TRUE(qsptest::closed_within(fb, 5000));
}

TEST_P(QspGate, LogoffEndsALoggedInSession) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(qsp_logoff(fb), 0);
    EXPECT_EQ(read_frame(fb), stx("103\n") + rc_line(0) + ETX);
    EXPECT_TRUE(qsptest::closed_within(fb, 5000));
}

// After a login the administrative operations pass their gate; rights
// beyond a login are checked by bit.
TEST_P(QspGate, RightsOfTheAdministrativeOperations) {
    VORNSocket *user = logged_in();
    ASSERT_NE(user, nullptr);
    int op = 0;
    EXPECT_EQ(ask(user, 6, {{QSP_KW_CONNECTOR, "nosuch"}}, &op), "40:5");  // any user
    EXPECT_EQ(op, 106);
    EXPECT_EQ(ask(user, 7, {}, &op), "40:10");  // REFRESH needs 128
    EXPECT_EQ(ask(user, 14, {}, &op), "40:6");  // GETROUTELOG: never
    VORNSocket *admin = logged_in("root", "rootpw");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(ask(admin, 7, {}, &op), "40:-1");  // no daemon behind the refresh
    EXPECT_EQ(ask(admin, 34, {}, &op), "40:5");
}

class QspLogon : public qsptest::ServerFixture {};

TEST_P(QspLogon, ReplyOptionsInOrder) {
    const std::string systemtype = std::string("35:VORN") + VORN_VERSION + ".1";
    struct Case {
        const char *user, *password;
        std::string reply;
    } cases[] = {
        {"alice", "secret",
         "40:0|" + systemtype +
             "|28:UTF-8|100:VORN|34:127.0.0.1|46:" + std::to_string(ACCESSUSER_PERMS_USER)},
        {"carol", "carolpw",
         "40:0|" + systemtype + "|28:UTF-8|100:VORN|98:mode:compact|34:127.0.0.1|46:" +
             std::to_string(ACCESSUSER_PERMS_USER)},
        {"root", "rootpw",
         "40:0|" + systemtype +
             "|28:UTF-8|100:VORN|34:127.0.0.1|105:1|46:" + std::to_string(ACCESSUSER_PERMS_ADMIN)},
    };
    for (const auto &c : cases) {
        VORNSocket *fb = client();
        ASSERT_NE(fb, nullptr);
        int op = 0;
        EXPECT_EQ(ask(fb, 1, {{QSP_KW_USERNAME, c.user}, {QSP_KW_PASSWORD, c.password}}, &op),
                  c.reply);
        EXPECT_EQ(op, 101);
        drop(fb);
    }
}

class QspSubmit : public qsptest::ServerFixture {};

TEST_P(QspSubmit, MessageIsQueuedAndItsIdReturned) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    qsp_option_add(&oh, QSP_KW_DESTADDR, "4912345");
    qsp_option_add(&oh, QSP_KW_MESSAGE, "Hello");
    qsp_option_add(&oh, QSP_KW_CUSTOM_OPTION, "x-id=a b&c");
    ASSERT_EQ(qsp_send_operation(fb, 2, &oh), 0);
    qsp_oh_clear(&oh);
    deadline_t dl;
    deadline_init(50, &dl);
    ASSERT_EQ(qsp_read_operation_with_deadline(fb, &oh, &dl), 102);
    EXPECT_EQ(qsp_oh_getint(&oh, QSP_KW_RETCODE, -1), 0);
    const char *id = qsp_oh_get(&oh, QSP_KW_ID);
    ASSERT_NE(id, nullptr);
    EXPECT_GT(atoll(id), 0);
    EXPECT_EQ(queued(sink_), 1);
    qsp_oh_destroy(&oh);
}

TEST_P(QspSubmit, RefusalsCarryTheirCodeAndReason) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    throttling_set_test_verdict([](const char *, QE *, throttling_result_t *r) {
        strcpy(r->text, "slow down");
        return THROTTLING_REJECT;
    });
    int op = 0;
    EXPECT_EQ(ask(fb, 2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, "Hi"}}, &op),
              "40:17|170:slow down");
    throttling_set_test_verdict(nullptr);
    // The total of all queues over its limit.
    maxtotalqueuesize = 1;
    queue_message("waiting");
    queue_message("waiting too");
    EXPECT_EQ(ask(fb, 2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, "Hi"}}, &op), "40:17");
    maxtotalqueuesize = -1;
    EXPECT_EQ(queued(sink_), 0);
}

// The second of three messages is refused: the batch answers that code, the
// other two are queued, and the session goes on.
TEST_P(QspSubmit, BatchReportsTheFirstRefusal) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    policy_overrides.flood = [](connectorchild_t *, QE *qe, time_t) {
        const char *d = qe_option_get(qe, QSP_KW_DESTADDR);
        return d != nullptr && strcmp(d, "4900002") == 0 ? 16 : 0;
    };
    std::string stream = encode(4, {});
    for (const char *dest : {"4900001", "4900002", "4900003"})
        stream += "\n\n" + encode(2, {{QSP_KW_DESTADDR, dest}, {QSP_KW_MESSAGE, "batch"}});
    stream += encode(5, {});
    ASSERT_TRUE(send_raw(fb, stream));
    EXPECT_EQ(read_frame(fb), stx("104\n") + rc_line(0) + ETX);
    EXPECT_EQ(read_frame(fb), stx("105\n") + rc_line(16) + ETX);
    EXPECT_EQ(queued(sink_), 2);
    int op = 0;
    EXPECT_EQ(
        ask(fb, 2, {{QSP_KW_DESTADDR, "4900004"}, {QSP_KW_MESSAGE, "after"}}, &op).substr(0, 5),
        "40:0|");
    EXPECT_EQ(queued(sink_), 3);
}

TEST_P(QspSubmit, AFrameTrickledOverSeveralReadSlicesIsAccepted) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    std::string frame = encode(2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, "slow"}});
    // About 2.4 s in all: the frame spans three read slices of a second.
    for (size_t i = 0; i < frame.size(); i += 4) {
        ASSERT_TRUE(send_raw(fb, frame.substr(i, 4)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2400 * 4 / frame.size()));
    }
    int op = 0;
    EXPECT_EQ(reply(fb, &op).substr(0, 5), "40:0|");
    EXPECT_EQ(op, 102);
}

// A retry scheme that holds a message its client refused with 5 for a
// minute and retries it; other codes end it.
class QspFetch : public qsptest::ServerFixture {
protected:
    void SetUp() override {
        start(2, [](connector_settings_t *d) {
            EXPECT_EQ(connector_retryscheme_load_line(&d->retryscheme, "M* 5 60 0 0 60.0 1"), 0);
        });
    }
};

TEST_P(QspFetch, NothingWaiting) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    EXPECT_TRUE(send_raw(fb, stx("029\n") + ETX));
    EXPECT_EQ(read_frame(fb), stx("129\n") + rc_line(0) + "086:0\n" + ETX);
}

TEST_P(QspFetch, TakeHoldAndConfirm) {
    std::string first = queue_message("Hi there");
    std::string second = queue_message("Second");
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    int op = 0;
    std::string got = ask(fb, 29, {}, &op);
    EXPECT_EQ(op, 129);
    EXPECT_EQ(got.rfind("40:0|", 0), 0u) << got;
    EXPECT_NE(got.find("|1:" + first + "|"), std::string::npos) << got;
    EXPECT_NE(got.find("|16:" + std::string("4869207468657265")), std::string::npos) << got;
    EXPECT_NE(got.find("|86:1"), std::string::npos) << got;  // the other one still waits
    // One at a time; a wrong id leaves it held.
    EXPECT_EQ(ask(fb, 29, {}, &op), "40:6");
    EXPECT_EQ(ask(fb, 30, {{QSP_KW_ID, second}, {QSP_KW_RETCODE, "0"}}, &op), "40:7");
    EXPECT_EQ(ask(fb, 30, {{QSP_KW_ID, first}, {QSP_KW_RETCODE, "0"}}, &op), "40:0");
    EXPECT_EQ(op, 130);
    EXPECT_EQ(ask(fb, 30, {{QSP_KW_ID, first}, {QSP_KW_RETCODE, "0"}}, &op), "40:6");
    // Delivered: only the second message is left.
    EXPECT_EQ(queued(c_), 1);
    got = ask(fb, 29, {}, &op);
    EXPECT_NE(got.find("|1:" + second + "|"), std::string::npos) << got;
}

// The client's code goes to the retry rules: a code they retry queues the
// message again, any other ends it. A session that ends while holding a
// message gives it back for retry: it is queued again, not lost. A message
// the client holds is in no queue, so the total queue size leaves it out
// until it is queued again.
TEST_P(QspFetch, RefusedOrAbandonedMessagesFollowTheRetryRules) {
    const int base = connectors_queuedsize();
    auto total = [&] { return connectors_queuedsize() - base; };
    std::string id = queue_message("retry me");
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    int op = 0;
    EXPECT_NE(ask(fb, 29, {}, &op).find("|1:" + id + "|"), std::string::npos);
    EXPECT_EQ(queued(c_), 0);
    EXPECT_EQ(total(), 0);
    EXPECT_EQ(ask(fb, 30, {{QSP_KW_ID, id}, {QSP_KW_RETCODE, "5"}}, &op), "40:0");
    EXPECT_EQ(queued(c_), 1);  // held for its retry
    EXPECT_EQ(total(), 1);

    std::string failing = queue_message("fail me");
    EXPECT_NE(ask(fb, 29, {}, &op).find("|1:" + failing + "|"), std::string::npos);
    EXPECT_EQ(ask(fb, 30, {{QSP_KW_ID, failing}, {QSP_KW_RETCODE, "9"}}, &op), "40:0");
    EXPECT_EQ(queued(c_), 1);  // ended FAILED

    std::string other = queue_message("abandoned");
    VORNSocket *fb2 = logged_in();
    ASSERT_NE(fb2, nullptr);
    EXPECT_NE(ask(fb2, 29, {}, &op).find("|1:" + other + "|"), std::string::npos);
    EXPECT_EQ(queued(c_), 1);
    EXPECT_EQ(total(), 1);
    drop(fb2);
    EXPECT_TRUE(test_wait([&] { return queued(c_) == 2; }, 5000));
    EXPECT_EQ(total(), 2);
}

TEST_P(QspFetch, RequestMessagePushesAndConfirmsWithTheAnswer) {
    const int base = connectors_queuedsize();
    std::string id = queue_message("pushed");
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    int op = 0;
    EXPECT_EQ(ask(fb, 26, {{QSP_KW_QUEUESIZE, "1"}}, &op), "40:0|86:0");
    EXPECT_EQ(op, 126);
    std::string pushed = reply(fb, &op);
    EXPECT_EQ(op, 2);
    EXPECT_EQ(pushed.rfind("40:0|", 0), 0u) << pushed;
    EXPECT_NE(pushed.find("|1:" + id + "|"), std::string::npos) << pushed;
    // Pushed and awaiting the answer: in no queue.
    EXPECT_TRUE(test_wait([&] { return connectors_queuedsize() == base; }, 5000));
    std::string answer = encode(102, {{QSP_KW_RETCODE, "0"}});
    ASSERT_TRUE(send_raw(fb, answer));
    // Confirmed as delivered; the session goes on.
    EXPECT_EQ(ask(fb, 13, {}, &op), "40:6");
    EXPECT_EQ(queued(c_), 0);
}

class QspHostile : public qsptest::ServerFixture {};

TEST_P(QspHostile, GarbageEndsTheSession) {
    for (std::string bytes : {std::string("HELLO\n"), stx("002\nabc\n") + ETX}) {
        VORNSocket *fb = client();
        ASSERT_NE(fb, nullptr);
        ASSERT_TRUE(send_raw(fb, bytes));
        EXPECT_TRUE(qsptest::closed_within(fb, 5000)) << bytes;
        drop(fb);
    }
}

// A peer that sends nothing but operations the server does not know, as
// fast as it can: the warning is written once for its session and the
// rest counted, not one line each.
TEST_P(QspHostile, UnknownOperationsAreLoggedOncePerSession) {
    VORNSocket *fb = client();
    ASSERT_NE(fb, nullptr);
    constexpr int FRAMES = 500;
    std::string flood;
    for (int i = 0; i < FRAMES; i++) flood += stx("099\n") + ETX;
    periodic_init();
    std::string text;
    {
        log_lines capture;
        ASSERT_TRUE(send_raw(fb, flood));
        for (int i = 0; i < FRAMES; i++) ASSERT_EQ(read_frame(fb), stx("199\n") + rc_line(6) + ETX);
        periodic_clear();  // writes the summary that is due
        text = capture.stop();
    }
    size_t lines = 0, summaries = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.find("Unknown command 99") == std::string::npos) continue;
        if (l.find("more time") != std::string::npos)
            summaries++;
        else
            lines++;
    }
    EXPECT_EQ(lines, 1u) << text.substr(0, 4000);
    EXPECT_EQ(summaries, 1u) << text.substr(0, 4000);
    EXPECT_NE(text.find(std::to_string(FRAMES - 1) + " more times"), std::string::npos);
}

// A peer that stops in the middle of a frame: gone, or silent past the
// frame's time. The instance is free for the next client either way.
TEST_P(QspHostile, PeerStoppingMidFrame) {
    qspserver_timing.frame_timeout = 15;
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    ASSERT_TRUE(send_raw(fb, stx("002\n005:49")));
    EXPECT_TRUE(qsptest::closed_within(fb, 5000));
    drop(fb);
    fb = logged_in();
    ASSERT_NE(fb, nullptr);
    ASSERT_TRUE(send_raw(fb, stx("002\n005:49")));
    drop(fb);
    qspserver_timing.frame_timeout = QSP_FRAME_TIMEOUT;
    EXPECT_NE(logged_in(), nullptr);
    EXPECT_NE(logged_in(), nullptr);
}

TEST_P(QspHostile, AHundredMegabyteLineIsCutAtTheCap) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    const std::string piece(64 * 1024, 'x');
    ASSERT_TRUE(send_raw(fb, stx("002\n170:")));
    size_t sent = 0;
    while (sent < (100u << 20) && send_raw(fb, piece)) sent += piece.size();
    EXPECT_LT(sent, 100u << 20);
    EXPECT_TRUE(qsptest::closed_within(fb, 5000));
}

// A logged-in client on a raw socket that floods requests (each answered
// 6) and never reads: its sending thread blocks once the gateway, whose
// answers it leaves unread, stops reading too; it ends when the gateway
// closes the connection.
class nonreading_client {
public:
    explicit nonreading_client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int rcvbuf = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        std::string logon = encode(1, {{QSP_KW_USERNAME, "alice"}, {QSP_KW_PASSWORD, "secret"}});
        if (send(fd_, logon.data(), logon.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(logon.size()))
            return;
        std::string burst;
        for (int i = 0; i < 4096; i++) burst += stx("013\n") + ETX;
        sender_ = std::thread([this, burst] {
            for (int i = 0; i < 4000; i++) {
                if (send(fd_, burst.data(), burst.size(), MSG_NOSIGNAL) <= 0) break;
                sent_++;
            }
            done_ = true;
        });
    }
    ~nonreading_client() {
        if (sender_.joinable()) {
            if (!done_) shutdown(fd_, SHUT_RDWR);
            sender_.join();
        }
        close(fd_);
    }
    bool started() const { return sender_.joinable(); }
    // The gateway stopped reading: no request goes out for 300 ms.
    bool stalled() const {
        const int before = sent_.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return before > 0 && sent_.load() == before && !done_.load();
    }
    // The gateway closed the connection within ms.
    bool ended_within(int ms) const {
        return test_wait([this] { return done_.load(); }, ms);
    }

private:
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread sender_;
};

// A client that sends but never reads: the session's write gives up at
// its deadline and the session ends, instead of holding the instance.
TEST_P(QspHostile, ClientThatStopsReading) {
    io_timing.write_timeout = 5;
    {
        nonreading_client client(port_);
        ASSERT_TRUE(client.started());
        EXPECT_TRUE(client.ended_within(30000));
    }
    io_timing.write_timeout = IO_WRITE_TIMEOUT;
    EXPECT_NE(logged_in(), nullptr);
}

// The bytes queued in the connection of the connected session of c, those
// it has not read yet (SIOCINQ) or not yet sent (SIOCOUTQ); -1 when none is
// connected.
int session_queued(connector_t *c, unsigned long which) {
    int bytes = -1;
    pbuf_t *all = connector_get_children(c);
    for (int i = 0; i < pbuf_size(all) && bytes < 0; i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        if (!connector_isconnected(cc)) continue;
        if (VORNSocket *fb = fd_fb_get(cc->FD)) {
            if (ioctl(fb->fd, which, &bytes) != 0) bytes = -1;
            fd_fb_release(fb);
        }
    }
    pbuf_free(all);
    return bytes;
}

// A stop while the session writes to a client that never reads ends the
// session's thread at once, not when the write times out (a minute).
TEST_P(QspHostile, AStopEndsTheSessionOfAClientThatStopsReading) {
    io_timing.write_timeout = IO_WRITE_TIMEOUT;
    nonreading_client client(port_);
    ASSERT_TRUE(client.started());
    // The session waits in a write: what it wrote stays unsent, and it
    // writes no more (each request it handled would add an answer).
    auto unsent = [this] { return session_queued(c_, SIOCOUTQ); };
    ASSERT_TRUE(test_wait(
        [&] {
            const int before = unsent();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return before > 0 && unsent() == before && client.stalled();
        },
        30000));
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_stop_threads(c_, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
    EXPECT_TRUE(client.ended_within(5000));
}

// A stop while a batch is open ends the session within a few seconds (not
// after the batch's 30 s of silence), whether the client is silent, trickles
// a frame with pauses longer than a read slice, trickles one that never
// ends a byte every 10 ms (many per slice: the stop's grace ends it) or
// streams whole frames past the grace: the messages taken before stay
// queued, none is taken after the session ended, and no ENDBATCH answer
// (which would speak for the whole batch) is written. A frame the client
// ends within the grace is still taken, and a batch whose ENDBATCH comes
// within the grace is answered, each of its messages taken once.
TEST_P(QspHostile, AStopEndsAnOpenBatch) {
    qspserver_timing.frame_timeout = QSP_FRAME_TIMEOUT;
    const std::string frame = encode(2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, "b"}});
    // Up to the end of the message's text (hex digits), which the client
    // then makes longer.
    const std::string open_frame = frame.substr(0, frame.size() - 2);
    const std::string ending = "bbbb\n" + std::string(1, QSP_ETX);
    // The messages that reached the intake.
    static std::atomic<int> taken;
    enum { SILENT, TRICKLING, TRICKLING_FAST, STREAMING, ENDING, ENDING_BATCH };
    for (const int client : {SILENT, TRICKLING, TRICKLING_FAST, STREAMING, ENDING, ENDING_BATCH}) {
        SCOPED_TRACE(client);
        const bool fast = client == TRICKLING_FAST || client == ENDING || client == ENDING_BATCH;
        // Slow clients are cut by a slice of silence, well before the grace;
        // for a fast one the slice outlasts the test and only the grace ends
        // the read (the batch whose frame ends waits for its next one).
        io_timing.wait_slice_ms = fast ? 10000 : IO_WAIT_SLICE_MS;
        io_timing.stop_grace_ms = client == TRICKLING_FAST || client == STREAMING ? 500
                                  : client == ENDING                              ? 2500
                                                                                  : 60000;
        if (client != SILENT) {
            // The stop ended the connector's instances: a fresh one.
            TearDown();
            start(2);
        }
        taken = 0;
        policy_overrides.flood = [](connectorchild_t *, QE *, time_t) {
            taken++;
            return 0;
        };
        VORNSocket *fb = logged_in();
        ASSERT_NE(fb, nullptr);
        ASSERT_TRUE(send_raw(fb, encode(4, {}) + frame + frame));
        ASSERT_EQ(read_frame(fb), stx("104\n") + rc_line(0) + ETX);
        ASSERT_TRUE(test_wait([] { return taken.load() >= 2; }, 5000));
        if (fast) {
            ASSERT_TRUE(send_raw(fb, open_frame));
        }
        // The rest comes after the stop, which finds the batch in the
        // frame: the session has taken its bytes.
        std::string tail;
        if (client == ENDING) tail = ending;
        if (client == ENDING_BATCH) tail = ending + frame + encode(5, {});
        if (!tail.empty()) {
            ASSERT_TRUE(test_wait([this] { return session_queued(c_, SIOCINQ) == 0; }, 5000));
            test_signal_stop(c_);
        }
        std::atomic<bool> quit{false};
        std::thread feeder([&] {
            const int pause_ms = client == TRICKLING ? 3 * IO_WAIT_SLICE_MS : 10;
            for (size_t i = 0; client != SILENT && !quit.load(); i++) {
                if (client == ENDING_BATCH && i == tail.size()) break;
                std::string piece = frame;
                if (client == TRICKLING) piece = frame.substr(i % frame.size(), 1);
                // What follows the ended frame is no frame: it only keeps
                // the batch reading until the grace ends it.
                if (client == TRICKLING_FAST || client == ENDING) piece = "b";
                if (i < tail.size()) piece = tail.substr(i, 1);
                if (!send_raw(fb, piece)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        });
        const auto stopped_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(test_stop_threads(c_, 15000));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
        const int at_end = taken.load();
        quit = true;
        feeder.join();
        EXPECT_EQ(read_frame(fb, 2000),
                  client == ENDING_BATCH ? stx("105\n") + rc_line(0) + ETX : "");
        EXPECT_EQ(taken.load(), at_end);
        EXPECT_EQ(queued(sink_), at_end);
        // The trickled frame never ended; the ended ones are taken, once.
        if (client != STREAMING) {
            EXPECT_EQ(at_end, client == ENDING_BATCH ? 4 : client == ENDING ? 3 : 2);
        }
    }
    io_timing.wait_slice_ms = IO_WAIT_SLICE_MS;
    io_timing.stop_grace_ms = IO_STOP_GRACE_MS;
}

INSTANTIATE_TEST_SUITE_P(Plain, QspGate, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Tls, QspGate, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Plain, QspLogon, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Tls, QspLogon, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Plain, QspSubmit, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Tls, QspSubmit, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Plain, QspFetch, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Plain, QspHostile, ::testing::Values(false));

// Many connections doing nothing do not keep another client out.
class QspCrowd : public qsptest::ServerFixture {
protected:
    void SetUp() override { start(504); }
};

TEST_P(QspCrowd, FiveHundredIdleConnections) {
    std::vector<int> idle;
    for (int i = 0; i < 500; i++) {
        int fd = tcp_make_connection("127.0.0.1", std::to_string(port_).c_str());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    int op = 0;
    EXPECT_EQ(ask(fb, 2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, "Hi"}}, &op).substr(0, 5),
              "40:0|");
    for (int fd : idle) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Plain, QspCrowd, ::testing::Values(false));

// The client's TLS connect verifies the server: a certificate for another
// host, or one from a CA the client does not trust, gives no connection.
class QspTlsVerify : public qsptest::ServerFixture {
protected:
    void SetUp() override {
        start(1, [](connector_settings_t *d) {
            sslinfo_free(d->sslinfo);
            d->sslinfo = ssl_init(pki_->path("wrong.pem").c_str(), nullptr, nullptr, 0);
        });
    }
};

TEST_P(QspTlsVerify, ClientRefusesAServerItCannotVerify) {
    EXPECT_EQ(qsp_connect_tls("localhost", port_, client_tls_), nullptr);
    sslinfo_t *other = ssl_init(nullptr, nullptr, pki_->path("other.pem").c_str(), 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(qsp_connect_tls("localhost", port_, other), nullptr);
    sslinfo_free(other);
}

INSTANTIATE_TEST_SUITE_P(Tls, QspTlsVerify, ::testing::Values(true));

}  // namespace
