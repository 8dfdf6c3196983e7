// CIMD2 sessions on 127.0.0.1: the gateway as SMS centre against a raw
// client (login gates, error responses, submission stamps, polls, cancels,
// bad syntax) and as client against the scripted centre (login, packet
// numbers, keep-alive, responses), in both framings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "cimd2frame.h"
#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/user/usersession.h"
#include "message/qspoption.h"
#include "protocols/cimd2/cimd2.h"
#include "scriptpeer.h"
#include "smpp_session.h"
#include "store/scts.h"
#include "foundation/url.h"

namespace {

// Option keys under which start() gives the outgoing connector its credentials; "abc" and "xyz"
// come back as parameters 010 and 011 of the LOGIN that the scripted centre records.
constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;

// The counter runs through the whole test program, so connectors of successive tests, and of both
// framings of one test, get different names.
std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

std::string frame(const std::string &body, bool smsci) {
    if (smsci) return "<" + body + "\r\n";
    return cimd2_frame(body);
}

// A blocking socket plus a buffer of bytes read but not yet returned. A failed connect is only
// remembered, because a constructor cannot use ASSERT_TRUE; tests check ok() first.
class client_t {
public:
    client_t(int port, bool smsci) : smsci_(smsci) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~client_t() { close(fd_); }
    bool ok() const { return ok_; }
    // Ends the connection but keeps the descriptor open until the destructor, so a thread blocked
    // in send_raw() wakes up and never writes to a descriptor number reused by something else.
    void shut() { shutdown(fd_, SHUT_RDWR); }
    // A receive window that fills after a few answers.
    void small_receive_buffer() {
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // body: "op:trn<TAB>params" in the framing's own header form.
    void send(const std::string &body) {
        // A failed write is not reported here; it shows up as a missing answer in next().
        // MSG_NOSIGNAL keeps a write to a connection the gateway has closed from killing the test
        // program with SIGPIPE.
        std::string f = frame(body, smsci_);
        (void)!::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
    }
    void send_raw(const std::string &bytes) {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // The next whole frame, without its framing bytes; "" after ms.
    std::string next(int ms = 3000) {
        // The returned string runs from the start byte through this end byte, which is why callers
        // search it with has() instead of comparing it whole.
        const char end = smsci_ ? '\n' : '\x03';
        for (;;) {
            // The buffer is searched before the socket is polled: one read can bring two answers,
            // and the second would otherwise wait for bytes that never come.
            size_t e = buf_.find(end);
            if (e != std::string::npos) {
                std::string f = buf_.substr(0, e + 1);
                buf_.erase(0, e + 1);
                return f;
            }
            pollfd p{fd_, POLLIN, 0};
            // The limit applies to each wait, not to the whole call, so a frame that trickles in
            // may take longer than ms. Timeout, close and error all give "", and a partial frame
            // stays buffered for the next call.
            if (poll(&p, 1, ms) <= 0) return "";
            char b[4096];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    bool ok_;
    bool smsci_;
    std::string buf_;
};

// A match says nothing about what follows the part: an expected header alone also matches a
// refusal. Tests that need success therefore also check that "900:" is absent.
bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Each test gets its own incoming connector on its own port, with one known user, alice with
// password secret. The test parameter is the subprotocol and selects the framing.
class Cimd2Server : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        testsupport_init();
        // The per-destination stamps of the SMS-centre role.
        scts_db_setbackend(BACKEND_TC);
        scts_db_init();
        // The same parameter goes into d->subprotocol below, so test client and connector agree on
        // the framing.
        smsci_ = GetParam() != 0;
        users_ = smpp_test_users("alice secret\n");
        c_ = test_connector(name("cimd2in"), CONNECTOR_TYPE_INCOMING, 0,
                            [&](connector_settings_t *d) {
                                d->protocol = CONNECTOR_PROTOCOL_CIMD2;
                                d->subprotocol = GetParam();
                                d->mode = 3;
                                d->smscop = 1;
                                cimd2_install(d);
                            });
        accessuser_load(c_, users_.c_str());
        // Two sessions at once: one client must not hold the other.
        c_->instances.store(2);
        connector_register_incoming(c_);
        port_ = smpp_test_port(c_);
    }
    void TearDown() override { smpp_test_stop(c_); }
    // "op:trn" in the framing's header form.
    std::string head(int op, int trn) {
        // head(3, 5) gives "3:5" in the SMSCI framing and "03:005" in the other, each followed by
        // a TAB. Numbers above 999 would widen the second form, so long runs must wrap them.
        char b[32];
        if (smsci_)
            snprintf(b, sizeof b, "%d:%d\t", op, trn);
        else
            snprintf(b, sizeof b, "%02d:%03d\t", op, trn);
        return b;
    }
    bool smsci_ = false;
    std::string users_;
    connector_t *c_ = nullptr;
    int port_ = -1;
};

// One session carries the whole sequence, so the order matters: refusals before login, a wrong
// password, the right one, then the parameter errors that only a logged-in session can reach.
TEST_P(Cimd2Server, GatesLoginAndErrorResponses) {
    client_t cl(port_, smsci_);
    ASSERT_TRUE(cl.ok());
    // Before login only LOGIN, LOGOUT and ALIVE are served.
    struct Early {
        int op;
        std::string params;
    } early[] = {{3, "021:4912\t033:hi\t"},
                 {4, "021:4912\t060:240101120000\t"},
                 {5, "068:0\t"},
                 {6, "059:1\t"}};
    // The client side counts in odd numbers, 1, 3, 5, as the gateway does when it is the client.
    int trn = 1;
    for (const auto &e : early) {
        cl.send(head(e.op, trn) + e.params);
        std::string r = cl.next();
        // A DELIVERY_REQUEST_RESP always carries its count.
        const std::string count = e.op == 5 ? "066:0\t" : "";
        // The answer's operation is the request's plus 50 under the same packet number: submit 3
        // with number 1 is refused as operation 53, number 1.
        EXPECT_TRUE(has(r, head(e.op + 50, trn) + count + "900:1\t901:Not logged in\t")) << r;
        trn += 2;
    }
    cl.send(head(40, trn));
    EXPECT_TRUE(has(cl.next(), head(90, trn))) << "ALIVE before login";
    trn += 2;
    cl.send(head(1, trn) + "010:alice\t011:wrong\t");
    EXPECT_TRUE(has(cl.next(), head(51, trn) + "900:100\t901:Invalid login\t"));
    trn += 2;
    cl.send(head(1, trn) + "010:alice\t011:secret\t");
    std::string ok = cl.next();
    EXPECT_TRUE(has(ok, head(51, trn))) << ok;
    // The header check above would also match a refused login; only the missing error parameter
    // proves that this one was accepted.
    EXPECT_FALSE(has(ok, "900:")) << ok;
    trn += 2;

    // Each row leaves out or spoils one thing. For operation 6, mode 7 and no mode both give 602,
    // mode 2 without a time stamp gives 600, and mode 0 without an address gives 601.
    struct Case {
        int op;
        std::string params, expect;
    } cases[] = {
        {5, "068:7\t", "066:0\t900:501\t901:Invalid mode\t"},
        {5, "068:0\t", "066:0\t"},
        {6, "059:7\t021:49\t", "900:602\t901:Invalid mode\t"},
        {6, "021:49\t", "900:602\t"},
        {6, "059:2\t021:49\t", "900:600\t901:Service center time stamp missing\t"},
        {6, "059:0\t", "900:601\t901:Destination address missing\t"},
        {4, "060:240101120000\t", "900:400\t901:Destination address missing\t"},
        {4, "021:49\t", "900:401\t901:Message ID missing\t"},
        {4, "021:49\t060:240101120000\t", "900:7\t901:Can't find message\t"},
        {4, "021\t", "900:2\t901:Syntax error\t"},  // answered, the session goes on
    };
    for (const auto &c : cases) {
        cl.send(head(c.op, trn) + c.params);
        std::string r = cl.next();
        EXPECT_TRUE(has(r, head(c.op + 50, trn) + c.expect)) << c.params << " -> " << r;
        trn += 2;
    }
    // Still answered after the row with the syntax error, so that error did not cost the session.
    cl.send(head(40, trn));
    EXPECT_TRUE(has(cl.next(), head(90, trn)));
}

// Every LOGIN first logs out whoever was logged in: a refused second one
// leaves the session logged out, so it submits nothing (its messages would
// carry no user: no charge, no user routes or limits) until a login
// succeeds again.
TEST_P(Cimd2Server, RefusedSecondLoginLeavesTheSessionLoggedOut) {
    client_t cl(port_, smsci_);
    ASSERT_TRUE(cl.ok());
    cl.send(head(1, 1) + "010:alice\t011:secret\t");
    ASSERT_TRUE(has(cl.next(), head(51, 1)));
    cl.send(head(1, 3) + "010:alice\t011:wrong\t");
    EXPECT_TRUE(has(cl.next(), head(51, 3) + "900:100\t901:Invalid login\t"));
    // Address and text are both present, so the missing login is the only reason left to refuse
    // it. The same kind of submit is accepted further down, after the new login.
    cl.send(head(3, 5) + "021:4912345\t033:no user\t");
    std::string r = cl.next();
    EXPECT_TRUE(has(r, head(53, 5) + "900:1\t901:Not logged in\t")) << r;
    cl.send(head(1, 7) + "010:alice\t011:secret\t");
    r = cl.next();
    EXPECT_TRUE(has(r, head(51, 7))) << r;
    EXPECT_FALSE(has(r, "900:")) << r;
    cl.send(head(3, 9) + "021:4912345\t033:with a user\t");
    r = cl.next();
    EXPECT_TRUE(has(r, head(53, 9))) << r;
    EXPECT_FALSE(has(r, "900:")) << r;
}

// A client's passwords, refused or accepted, reach no log line while the
// connector logs at DEBUG2 and writes its PDU log.
TEST_P(Cimd2Server, LoginPasswordsStayOutOfTheDebugLog) {
    // Set before the client connects, so the first LOGIN is already written to the PDU log.
    connector_setflags(c_, 0, CONNECTOR_F0_LOGPDU);
    std::string text;
    {
        log_lines lines;
        client_t cl(port_, smsci_);
        ASSERT_TRUE(cl.ok());
        cl.send(head(1, 1) + "010:alice\t011:Typo-Pw-0815\t");
        EXPECT_TRUE(has(cl.next(), head(51, 1) + "900:100\t901:Invalid login\t"));
        cl.send(head(1, 3) + "010:alice\t011:secret\t");
        EXPECT_TRUE(has(cl.next(), head(51, 3)));
        // Parameters that do not scan are answered, and logged as an error.
        cl.send(head(1, 5) + "010:alice\t011:secret\tzz");
        // The trailing "zz" has no colon, so scanning fails after the password has been read. This
        // covers the error path, which logs the parameters separately from an ordinary LOGIN.
        EXPECT_TRUE(has(cl.next(), head(51, 5) + "900:2\t901:Syntax error\t"));
        text = lines.stop();
    }
    // Proves that the LOGIN was captured with its password masked; without this, the searches
    // below would also pass on an empty log.
    EXPECT_NE(text.find("010:alice\t011:***\t"), std::string::npos) << text;
    // "secret" followed by a TAB also catches the accepted password where it is logged without its
    // 011 key.
    for (const char *secret : {"Typo-Pw-0815", "011:secret", "secret\t"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

TEST_P(Cimd2Server, SubmitAnswerCarriesDestinationAndUniqueStamps) {
    client_t cl(port_, smsci_);
    ASSERT_TRUE(cl.ok());
    cl.send(head(1, 1) + "010:alice\t011:secret\t");
    ASSERT_TRUE(has(cl.next(), head(51, 1)));
    std::string stamps[2];
    for (int i = 0; i < 2; i++) {
        cl.send(head(3, 3 + 2 * i) + "021:4912345\t033:hello\t056:63\t");
        std::string r = cl.next();
        const std::string key = "021:4912345\t060:";
        // The assertion below must stop the test when the key is missing, since the stamp's
        // position is computed from this one.
        size_t at = r.find(key);
        ASSERT_NE(at, std::string::npos) << r;
        std::string stamp = r.substr(at + key.size(), 13);
        EXPECT_EQ(stamp.find_first_not_of("0123456789"), 12u) << r;  // twelve digits, then TAB
        EXPECT_EQ(stamp.back(), '\t') << r;
        stamps[i] = stamp;
    }
    // Two submissions to one destination in one second keep apart.
    EXPECT_NE(stamps[0], stamps[1]);
}

TEST_P(Cimd2Server, OversizeFrameClosesTheSession) {
    client_t cl(port_, smsci_);
    ASSERT_TRUE(cl.ok());
    // The frame is opened and never ended. The literal is split in two because "\x02" directly
    // followed by "03" would be read as one longer hex escape.
    cl.send_raw(smsci_ ? "<3:1\t"
                       : "\x02"
                         "03:001\t");
    std::string chunk(4096, '1');
    // 20 chunks of 4096 make 81920 bytes without an end byte. Later chunks may meet a closed
    // connection, which send_raw() tolerates.
    for (int i = 0; i < 20; i++) cl.send_raw(chunk);
    EXPECT_EQ(cl.next(5000), "");  // closed, never answered
    // The connector must still take new clients. Each try opens a fresh connection, so one that
    // comes too early is simply repeated.
    EXPECT_TRUE(test_wait(
        [&] {
            client_t again(port_, smsci_);
            again.send(head(40, 1));
            return again.next().size() > 0;
        },
        5000));
}

TEST_P(Cimd2Server, FramesArrivingOneByteAtATimeAreServed) {
    client_t cl(port_, smsci_);
    ASSERT_TRUE(cl.ok());
    // The ALIVE follows the LOGIN directly, so the gateway must also find where one frame ends and
    // the next begins.
    const std::string login =
        frame(head(1, 1) + "010:alice\t011:secret\t", smsci_) + frame(head(40, 3), smsci_);
    for (char c : login) {
        cl.send_raw(std::string(1, c));
        // The pause makes it likely that the gateway reads the bytes in many small pieces instead
        // of one.
        usleep(1000);
    }
    std::string ok = cl.next();
    EXPECT_TRUE(has(ok, head(51, 1))) << ok;
    EXPECT_FALSE(has(ok, "900:")) << ok;
    EXPECT_TRUE(has(cl.next(), head(90, 3)));
}

// A client that sends and never reads its answers costs its own session
// only: once the answers back up, another client is still served.
TEST_P(Cimd2Server, AClientThatStopsReadingHoldsOnlyItsOwnSession) {
    client_t stuck(port_, smsci_);
    ASSERT_TRUE(stuck.ok());
    stuck.small_receive_buffer();
    stuck.send(head(1, 1) + "010:alice\t011:secret\t");
    std::string burst;
    // 20000 ALIVEs with odd numbers. The remainder keeps them within three digits and odd: 1001
    // becomes 1.
    for (int trn = 3; trn < 3 + 2 * 20000; trn += 2) burst += frame(head(40, trn % 1000), smsci_);
    // The send blocks once the buffers between both ends are full, so it needs its own thread. The
    // burst is captured by reference and must outlive the join.
    std::thread writer([&] { stuck.send_raw(burst); });
    client_t other(port_, smsci_);
    ASSERT_TRUE(other.ok());
    // Every try sends packet number 1 again, so a late answer to an earlier try counts as well.
    EXPECT_TRUE(test_wait(
        [&] {
            other.send(head(40, 1));
            return has(other.next(500), head(90, 1));
        },
        10000));
    // Must come before the join: the writer may be blocked in its send, and only the shutdown
    // releases it.
    stuck.shut();
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(Framings, Cimd2Server, ::testing::Values(0, CONNECTOR_SUBPROTOCOL_SMSCI));

// The gateway as client of a scripted centre.
class Cimd2Client : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        testsupport_init();
        smsci_ = GetParam() != 0;
        // The peer cuts the gateway's bytes into records at these start and end bytes, so they
        // must match the framing chosen for the connector.
        peer_.set_records(smsci_ ? '<' : '\x02', smsci_ ? '\n' : '\x03');
        peer_.set_responder([this](const std::string &rec) { return answer(rec); });
    }
    void TearDown() override {
        // The connector is stopped here, while peer_ and the responder's fixture still exist. It
        // is null if a test ended before start().
        if (c_ != nullptr) smpp_test_stop(c_);
    }
    // Operation and packet number of a recorded frame.
    static std::pair<int, int> op_trn(const std::string &rec) {
        // Skips the start byte. Decimal scanning makes "01:001" and "1:1" the same pair, so tests
        // compare numbers without regard to padding; an unreadable header gives zeros.
        int op = 0, trn = 0;
        sscanf(rec.c_str() + 1, "%d:%d", &op, &trn);
        return {op, trn};
    }
    std::string answer(const std::string &rec) {
        auto [op, trn] = op_trn(rec);
        // The gateway's own answers, such as 70 and 73 to deliveries, end the exchange here;
        // replying would send operations 120 and 123.
        if (op >= 50) return "";  // responses are not answered
        char h[32];
        if (smsci_)
            snprintf(h, sizeof h, "%d:%d\t", op + 50, trn);
        else
            snprintf(h, sizeof h, "%02d:%03d\t", op + 50, trn);
        std::string params;
        // An answer without parameters accepts the login; the error pair refuses it. The flag has
        // to be set before start(), as the LOGIN follows from it.
        if (op == 1 && refuse_login_) params = "900:100\t901:Invalid login\t";
        if (op == 3) params = "021:4912\t060:240101120000\t";
        if (op == 5) params = "066:0\t";
        return frame(h + params, smsci_);
    }
    // Only the keep-alive test passes 1. The others pass 0 and index the recorded lines, where an
    // ALIVE in between would shift their positions.
    void start(int keepalive) {
        c_ = test_connector(
            name("cimd2out"), CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
                d->protocol = CONNECTOR_PROTOCOL_CIMD2;
                d->subprotocol = GetParam();
                d->mode = 3;
                d->smscop = 1;
                d->keepalive = keepalive;
                // The settings own a malloc'ed string, so the old address is freed and replaced
                // with a strdup copy.
                free(d->address);
                d->address = strdup(("127.0.0.1:" + std::to_string(peer_.port())).c_str());
                d->persistent_instances = 1;
                qsp_option_add(&d->oh_default, KEY_USERNAME, "abc");
                qsp_option_add(&d->oh_default, KEY_PASSWORD, "xyz");
                cimd2_install(d);
            });
        connector_setflags(c_, 0, CONNECTOR_F0_STATIC);
        url_free(c_->full_url);
        c_->full_url = url_create(("127.0.0.1:" + std::to_string(peer_.port())).c_str());
        c_->instances.store(1);
        // Registration comes last because the connector may connect from then on, and needs the
        // peer's URL and its instance count in place.
        connector_register_outgoing(c_);
    }
    bool bound() {
        connectorchild_t *cc = connector_getchild(c_, 0);
        // A child that does not exist yet counts as not bound, so tests can poll from the moment
        // start() returns.
        return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_BOUND;
    }
    timing_override timing_{0, 5, 300, 100};
    scriptpeer_t peer_;
    bool smsci_ = false;
    bool refuse_login_ = false;
    connector_t *c_ = nullptr;
};

TEST_P(Cimd2Client, LoginKeepAliveAndPacketNumbers) {
    start(1);
    ASSERT_TRUE(test_wait([&] { return bound(); }, 5000));
    // Login, then two ALIVEs after a second of silence each.
    ASSERT_TRUE(peer_.wait_lines(3, 5000));
    auto lines = peer_.lines();
    // The only whole-frame comparison in this suite: it fixes parameter order, padding and framing
    // bytes, "1:1" in one framing and "01:001" in the other.
    EXPECT_EQ(lines[0].text, smsci_ ? std::string("<1:1\t010:abc\t011:xyz\t\r\n")
                                    : frame("01:001\t010:abc\t011:xyz\t", false));
    EXPECT_EQ(op_trn(lines[1].text), std::make_pair(40, 3));
    EXPECT_EQ(op_trn(lines[2].text), std::make_pair(40, 5));
}

TEST_P(Cimd2Client, DeliveryFromTheCentreIsAnswered) {
    start(0);
    ASSERT_TRUE(test_wait([&] { return bound(); }, 5000));
    ASSERT_TRUE(peer_.wait_lines(1, 5000));
    const std::string body = smsci_ ? "20:7\t021:4912\t023:4967\t033:hi\t060:240101120000\t"
                                    : "20:007\t021:4912\t023:4967\t033:hi\t060:240101120000\t";
    peer_.send_raw(frame(body, smsci_));
    ASSERT_TRUE(peer_.wait_lines(2, 5000));
    EXPECT_EQ(op_trn(peer_.lines()[1].text), std::make_pair(70, 7));
    // A status report gets its empty response too.
    const std::string dlr = smsci_ ? "23:9\t021:4912\t060:240101120000\t061:4\t062:0\t"
                                   : "23:009\t021:4912\t060:240101120000\t061:4\t062:0\t";
    peer_.send_raw(frame(dlr, smsci_));
    ASSERT_TRUE(peer_.wait_lines(3, 5000));
    EXPECT_EQ(op_trn(peer_.lines()[2].text), std::make_pair(73, 9))
        << peer_.lines()[2].text << "|" << peer_.lines()[1].text;
}

TEST_P(Cimd2Client, RefusedLoginIsNotBound) {
    refuse_login_ = true;
    start(0);
    // Waits until the login attempt has been recorded; before that, not being bound would prove
    // nothing.
    ASSERT_TRUE(peer_.wait_lines(1, 5000));
    // The wait is meant to run out: the session must stay unbound for the full 300 ms.
    EXPECT_FALSE(test_wait([&] { return bound(); }, 300));
}

TEST_P(Cimd2Client, CentreStoppingMidFrameIsReconnected) {
    start(0);
    ASSERT_TRUE(test_wait([&] { return bound(); }, 5000));
    std::string half =
        frame(smsci_ ? "20:7\t021:4912\t033:hi\t" : "20:007\t021:4912\t033:hi\t", smsci_);
    // Half a frame has no end byte, so the gateway is left waiting for the rest when the
    // connection closes.
    peer_.send_raw(half.substr(0, half.size() / 2));
    peer_.close_all();
    // The second connection is awaited first, because bound() could still report the state of the
    // session that was just cut off.
    EXPECT_TRUE(test_wait([&] { return peer_.connections() >= 2; }, 10000));
    EXPECT_TRUE(test_wait([&] { return bound(); }, 5000));
}

// Runs every Cimd2Client test once per framing; the value 0 stands for the one with the \x02 and
// \x03 bytes.
INSTANTIATE_TEST_SUITE_P(Framings, Cimd2Client, ::testing::Values(0, CONNECTOR_SUBPROTOCOL_SMSCI));

}  // namespace
