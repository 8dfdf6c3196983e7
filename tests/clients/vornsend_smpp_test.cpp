// vornsend as an SMPP client through the daemon's own driver: against the
// npm smpp centre (bind_transceiver, submit_sm, unbind, delivery reports)
// and against a raw centre of the test for refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients_support.h"
#include "node_peer.h"

namespace {

using clienttest::ClientDir;
using clienttest::conn;
using clienttest::operator+;

// Runs the vornsend program against SMPP centres and compares its exit status and exact output
// with fixed text. The first tests start a node process as the centre, read its port from the line
// it prints, run vornsend through a ClientDir, and then search the centre's printed lines for the
// requests it received. The last ones use RawCentre, a small server on a thread of the test
// process, where a refusal status or silence after the bind is wanted. The centre has to be up and
// its port known before vornsend starts, because the port goes on the command line.
#define REQUIRE_PEER()                                                        \
    do {                                                                      \
        if (!node_peer::available("smpp")) {                                  \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                      \
                FAIL() << "node or npm smpp missing: run scripts/peers.sh";   \
            GTEST_SKIP() << "node or npm smpp missing: run scripts/peers.sh"; \
        }                                                                     \
    } while (0)

// Takes the number after the first colon of the line, so the port has to be the first value in it:
// {"port":4000} gives 4000, as atoi stops at the brace. A line without a colon, such as an empty
// one, gives -1, which the callers' ASSERT_GT(port, 0) turns into a failure before vornsend runs.
int centre_port(node_peer &centre) {
    std::string line = centre.wait_for("\"port\"", 10000);
    auto at = line.find(':');
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + 1);
}

std::vector<std::string> smpp_args(int port) {
    return std::vector<std::string>{"--protocol", "SMPP"} + conn(port, "esme", "pw");
}

TEST(VornsendSmpp, SubmitsAndPrintsTheReport) {
    // This has to be a macro used in the test body itself: FAIL and GTEST_SKIP return from the
    // function they stand in, so from a helper function the test would carry on without its peer.
    // With VORN_REQUIRE_PEERS set, a missing peer is a failure instead of a skip.
    REQUIRE_PEER();
    node_peer centre("smpp/server.cjs", {"{\"receipts\":true}"});
    int port = centre_port(centre);
    ASSERT_GT(port, 0);
    ClientDir d;
    auto r =
        d.send(smpp_args(port) + std::vector<std::string>{"--waitdlr", "5", "4912345", "hello"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Message id M1\nCommand 5 (DLR)\nState 2\nReceipted id M1\n");
    // Waiting for the unbind first means that the bind and the submission are already among the
    // lines copied next.
    EXPECT_NE(centre.wait_for("\"unbind\"", 5000), "");
    auto lines = centre.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[1].find("\"recv\":\"bind_transceiver\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"system_id\":\"esme\",\"password\":\"pw\""), std::string::npos);
    // 52 is 0x34, the interface version of SMPP 3.4.
    EXPECT_NE(lines[1].find("\"interface_version\":52"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"recv\":\"submit_sm\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"destination_addr\":\"4912345\""), std::string::npos);
    // The centre prints the message as hex: 68 65 6c 6c 6f is "hello".
    EXPECT_NE(lines[2].find("\"short_message\":\"68656c6c6f\""), std::string::npos);
}

// A centre that sends a receipt only to a message that asks for one:
// --waitdlr asks, and so does -o DLR=1; DLR=0 with --waitdlr does not, and
// the wait then ends in a failure that says so.
TEST(VornsendSmpp, WaitdlrAsksForTheReport) {
    REQUIRE_PEER();
    node_peer centre("smpp/relay.cjs", {"sink", "--port", "0", "--receipts"});
    std::string listening = centre.wait_for("\"listening\"", 10000);
    auto at = listening.find("\"port\":");
    ASSERT_NE(at, std::string::npos) << listening;
    // The port is looked up by its key here, and 7 is the length of "port": with its quotes and
    // colon, so atoi starts at the first digit.
    const int port = atoi(listening.c_str() + at + 7);
    ClientDir d;
    auto r =
        d.send(smpp_args(port) + std::vector<std::string>{"--waitdlr", "10", "4912345", "hello"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The receipt carries its id only in the receipt text.
    EXPECT_EQ(r.out, "Message id 1\nCommand 5 (DLR)\nState 0\nReceipted id 1\n");
    std::string submit = centre.wait_for("\"ev\":\"submit_sm\"", 5000);
    EXPECT_NE(submit.find("\"registered_delivery\":1"), std::string::npos) << submit;
    // The receipt was answered, so the centre does not send it again.
    EXPECT_NE(centre.wait_for("\"ev\":\"deliver_sm_resp\"", 5000), "");

    // DLR=0 wins although --waitdlr stands after it. The message itself is accepted and its id
    // printed, so status 107 stands for the missing report alone. The wait is one second because
    // it runs out in full.
    r = d.send(smpp_args(port) +
               std::vector<std::string>{"-o", "DLR=0", "--waitdlr", "1", "4912345", "x"});
    EXPECT_EQ(r.status, 107) << r.out << r.err;
    EXPECT_EQ(r.out, "Message id 2\nNo delivery report within 1 seconds.\n");
}

// The first report that arrives is shown even when it is another
// message's; the two ids tell. --quiet leaves out the message's own id, and
// a batch shows each line's.
TEST(VornsendSmpp, ReportForAnotherMessageShowsItsId) {
    REQUIRE_PEER();
    node_peer centre("smpp/server.cjs", {"{\"receipts\":true,\"foreign_receipt\":\"OLD7\"}"});
    int port = centre_port(centre);
    ASSERT_GT(port, 0);
    ClientDir d;
    vornd_test::write_file(d.dir() + "/batch", "4911 one\n4912 two\n");
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--waitdlr", "5", "4912345", "hello"},
         "Message id M1\nCommand 5 (DLR)\nState 2\nReceipted id OLD7\n"},
        {{"-q", "--waitdlr", "5", "4912345", "hello"},
         "Command 5 (DLR)\nState 2\nReceipted id OLD7\n"},
        {{"--waitdlr", "5", "-b", d.dir() + "/batch"},
         "Message id M3\nCommand 5 (DLR)\nState 2\nReceipted id OLD7\n"
         "Message id M4\nCommand 5 (DLR)\nState 2\nReceipted id OLD7\n"},
    };
    // The runs share one centre, whose ids count on: the first prints M1, the quiet one uses up M2
    // without showing it, and the batch gets M3 and M4. Changing the order or number of the cases
    // changes the ids expected.
    for (const auto &c : cases) {
        auto r = d.send(smpp_args(port) + c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(VornsendSmpp, NoReportInTimeFails) {
    REQUIRE_PEER();
    node_peer centre("smpp/server.cjs", {"{}"});
    int port = centre_port(centre);
    ASSERT_GT(port, 0);
    ClientDir d;
    // The centre was started without "receipts", so the wait runs out after its one second.
    auto r = d.send(smpp_args(port) + std::vector<std::string>{"--waitdlr", "1", "4912345", "x"});
    EXPECT_EQ(r.status, 107);
    EXPECT_EQ(r.out, "Message id M1\nNo delivery report within 1 seconds.\n");
    // A batch goes line by line through the same driver.
    vornd_test::write_file(d.dir() + "/batch", "4911 one\n4912 two\n");
    r = d.send(smpp_args(port) + std::vector<std::string>{"-b", d.dir() + "/batch"});
    EXPECT_EQ(r.status, 0);
    // The closing quote matters: without it the text would also match 4912345, the recipient of
    // the first run. Finding 4912 shows that the batch went on to its second line.
    EXPECT_NE(centre.wait_for("\"destination_addr\":\"4912\"", 5000), "");
}

TEST(VornsendSmpp, QueryAsksForTheIdGiven) {
    REQUIRE_PEER();
    node_peer centre("smpp/server.cjs", {"{}"});
    int port = centre_port(centre);
    ASSERT_GT(port, 0);
    ClientDir d;
    auto r = d.send(smpp_args(port) + std::vector<std::string>{"--query", "M17", "-"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Nothing is submitted, so the state stands alone, without a "Message id" line.
    EXPECT_EQ(r.out, "State 0\n");
    EXPECT_NE(centre.wait_for("\"recv\":\"query_sm\"", 5000).find("\"message_id\":\"M17\""),
              std::string::npos);
}

TEST(VornsendSmpp, RefusedBindExits5) {
    REQUIRE_PEER();
    // SMPP's status 14 (0x0E) is an invalid password.
    node_peer centre("smpp/server.cjs", {"{\"bind_status\":14}"});
    int port = centre_port(centre);
    ASSERT_GT(port, 0);
    ClientDir d;
    auto r = d.send(smpp_args(port) + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Access to server denied.\n");
    r = d.send(smpp_args(port) + std::vector<std::string>{"-q", "4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
}

// A centre of the test: answers every request with its response carrying
// the status given for that command (0 by default), or nothing at all.
class RawCentre {
public:
    // The address asks for port 0, so the kernel picks a free one and getsockname reads it back.
    // The thread starts last, once the socket listens and the port is stored, so a client may
    // connect as soon as the constructor returns.
    explicit RawCentre(uint32_t submit_status, bool silent_bind = false)
        : status_(submit_status), silent_bind_(silent_bind) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        listen(fd_, 2);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still blocked in accept4, so the join also ends when no client
    // ever came. The descriptor is closed after the join, as the thread may use it until then.
    ~RawCentre() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    // Reads a big-endian number: the bytes 80 00 00 04 give 0x80000004. The widening to uint32_t
    // comes before the shift, since a byte of 0x80 or more shifted by 24 would not fit an int.
    static uint32_t be32(const unsigned char *p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // A TCP read may return part of what was asked for, so it loops until n bytes are in. End of
    // stream, an error and the receive timeout all give false.
    static bool read_all(int c, unsigned char *p, size_t n) {
        while (n > 0) {
            ssize_t got = read(c, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // Serves a single connection, one request at a time: a 16-byte header of length, command id,
    // status and sequence number, then the body, which is read and ignored. It ends at an unbind,
    // at a bad length or when reading or sending fails.
    void serve() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Ten seconds without data end the read, so a client that stays connected but silent
        // cannot block the destructor's join for good.
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char head[16];
        std::vector<unsigned char> body;
        while (read_all(c, head, 16)) {
            uint32_t len = be32(head), id = be32(head + 4);
            // The length counts the header itself, so anything below 16 would make len - 16 wrap
            // round to a huge size.
            if (len < 16 || len > 4096) break;
            body.resize(len - 16);
            if (!body.empty() && !read_all(c, body.data(), body.size())) break;
            // The connection is kept open and read on, so vornsend meets silence and not an
            // immediate close.
            if (id == 9 && silent_bind_) continue;
            uint32_t status = id == 4 ? status_ : 0;
            // The explicit length keeps the NUL that ends a string in SMPP. These two bytes are
            // the message id in a submit_sm answer and the system id in a bind answer, and make
            // the reply 18 bytes long.
            std::string extra = (id == 4 || id == 9) ? std::string("X\0", 2) : std::string();
            uint32_t rlen = 16 + static_cast<uint32_t>(extra.size());
            unsigned char out[16];
            // An answer is the request's id with the top bit set, 4 becoming 0x80000004, and
            // repeats the request's sequence number so the client can match the two.
            uint32_t vals[4] = {rlen, id | 0x80000000u, status, be32(head + 12)};
            for (int i = 0; i < 4; i++)
                for (int k = 0; k < 4; k++)
                    out[i * 4 + k] = static_cast<unsigned char>(vals[i] >> (24 - 8 * k));
            std::string reply(reinterpret_cast<char *>(out), 16);
            reply += extra;
            // Without MSG_NOSIGNAL, a client that has already gone would end the whole test
            // process with SIGPIPE.
            if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            if (id == 6) break;
        }
        close(c);
    }
    uint32_t status_;
    bool silent_bind_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(VornsendSmpp, RefusedSubmissionIsNeverReportedAsSent) {
    RawCentre centre(0x45);
    ClientDir d;
    // The refusing answer still carries the message id X. The exact comparison of the output below
    // would catch it being printed as if the message had been taken.
    auto r = d.send(smpp_args(centre.port()) + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 102);
    EXPECT_EQ(r.out, "Unknown error, -2.\n");
    const std::string &log = r.err;
    EXPECT_NE(log.find("do_send: answer 0x80000004 with status 0x45: not sent\n"),
              std::string::npos)
        << log;
}

TEST(VornsendSmpp, RefusedBatchLineFailsTheRun) {
    RawCentre centre(0x0b);
    ClientDir d;
    vornd_test::write_file(d.dir() + "/batch", "4911 one\n4912 two\n");
    // RawCentre refuses any submission with the same status, yet the output holds a single verdict
    // for the run, not one per line.
    auto r = d.send(smpp_args(centre.port()) + std::vector<std::string>{"-b", d.dir() + "/batch"});
    EXPECT_EQ(r.status, 102);
    EXPECT_EQ(r.out, "Unknown error, -2.\n");
}

TEST(VornsendSmpp, BindWithoutAnswerIsACommunicationError) {
    RawCentre centre(0, true);
    ClientDir d;
    // The status is the same 5 as for a refused bind; the text tells the two apart. RawCentre
    // hangs up after ten quiet seconds, which bounds the wait from its side.
    auto r = d.send(smpp_args(centre.port()) + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Communication error.\n");
}

}  // namespace
