// vornsend over UCP and CIMD2 through the daemon's drivers, against
// scripted centres of the test: the submission on the wire, the result of
// an accepting and a refusing answer, and CIMD2's delivery report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients_support.h"
#include "ucp_support.h"

namespace {

using clienttest::ClientDir;
using clienttest::conn;
using clienttest::RawServer;
using clienttest::operator+;

std::vector<std::string> args(const char *protocol, int port) {
    return std::vector<std::string>{"--protocol", protocol} + conn(port, "esme", "pw");
}

// The UCP centre answers operation 51 with ACK, or NACK 02 for a
// destination that starts with 9.
std::string ucp_centre(const std::string &f, int) {
    int trn = atoi(f.substr(0, 2).c_str());
    auto fields = ucptest::parse("\x02" + f + "\x03").fields;
    bool refuse = fields.size() > 0 && fields[0].rfind("9", 0) == 0;
    return ucptest::record(trn, 'R', 51, refuse ? "N/02//" : "A//" + fields[0] + ":131213230000/");
}

TEST(VornsendUcp, SubmitsAndReportsTheAnswer) {
    RawServer srv(ucp_centre);
    ClientDir d;
    auto r = d.send(args("UCP", srv.port()) + std::vector<std::string>{"4912345", "hello"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    auto f = srv.frames();
    ASSERT_EQ(f.size(), 1u);
    auto rec = ucptest::parse("\x02" + f[0] + "\x03");
    EXPECT_TRUE(rec.ok) << f[0];
    EXPECT_EQ(rec.o_r, 'O');
    EXPECT_EQ(rec.ot, 51);
    ASSERT_GT(rec.fields.size(), 1u);
    EXPECT_EQ(rec.fields[0], "4912345");

    r = d.send(args("UCP", srv.port()) + std::vector<std::string>{"912345", "hello"});
    EXPECT_EQ(r.status, 102);
    EXPECT_EQ(r.out, "Unknown error, -2.\n");
    EXPECT_NE(r.err.find("do_send: answer to operation 51 refused with status 2: not sent\n"),
              std::string::npos)
        << r.err;
}

std::string cimd2_trn(const std::string &f) {
    auto colon = f.find(':'), tab = f.find('\t');
    return colon == std::string::npos || tab == std::string::npos
               ? "001"
               : f.substr(colon + 1, tab - colon - 1);
}

TEST(VornsendCimd2, SubmitRefusalAndReport) {
    RawServer srv([](const std::string &f, int) {
        std::string trn = cimd2_trn(f);
        if (f.rfind("03:", 0) != 0) return std::string();
        if (f.find("021:9") != std::string::npos)
            return "\x02"
                   "53:" +
                   trn + "\t900:14\t901:Barred\t\x03";
        // For 4912346 the report that arrives is another message's.
        const std::string reported =
            f.find("021:4912346") != std::string::npos ? "131213225900" : "131213230000";
        return "\x02"
               "53:" +
               trn +
               "\t021:4912345\t060:131213230000\t\x03"
               "\x02"
               "23:" +
               trn + "\t021:4912345\t060:" + reported + "\t061:4\t\x03";
    });
    ClientDir d;
    // The message's id (its centre time stamp) and the id the report names.
    const struct {
        const char *recipient;
        std::string out;
    } cases[] = {
        {"4912345",
         "Message id 131213230000\nCommand 23 (err -1)\nState 4\nReceipted id 131213230000\n"},
        {"4912346",
         "Message id 131213230000\nCommand 23 (err -1)\nState 4\nReceipted id 131213225900\n"},
    };
    for (const auto &c : cases) {
        auto r = d.send(args("CIMD2", srv.port()) +
                        std::vector<std::string>{"--waitdlr", "5", c.recipient, "hello"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, c.out);
    }
    ASSERT_FALSE(srv.frames().empty());
    EXPECT_NE(srv.frames()[0].find("\t021:4912345\t"), std::string::npos) << srv.frames()[0];
    auto r = d.send(args("CIMD2", srv.port()) + std::vector<std::string>{"912345", "hello"});
    EXPECT_EQ(r.status, 102);
    EXPECT_EQ(r.out, "Unknown error, -2.\n");
}

}  // namespace
