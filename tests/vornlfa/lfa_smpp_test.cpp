// PDU logs written by the daemon's own writers (the SMPP driver's PDU-log
// line and the connection lines) under a test clock, then analysed. These
// tests fail when a writer's line drifts from the pattern the analyser
// reads. Also the tools' console logger.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "conntest.h"
#include "core/connector/pdulog.h"
#include "foundation/log.h"
#include "foundation/logpriv.h"
#include "lfa_test.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp.h"

using lfatest::lines_with;
using lfatest::slurp;

namespace {

// Sets up the message options once before the first test and shuts them down after the last,
// rather than around each test.
class SmppEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override { qsp_options_shutdown(); }
};
[[maybe_unused]] ::testing::Environment *const smpp_env =
    ::testing::AddGlobalTestEnvironment(new SmppEnvironment);

// Microseconds since 1970. It is atomic so that the clock may be read on a different thread from
// the one that sets it.
std::atomic<int64_t> fake_usecs{0};
void fake_wall(time_t *secs, long *usecs) {
    // Loaded once, so that seconds and microseconds belong to the same instant even if the clock
    // is moved meanwhile. For NOON + 200 they are 1709640000 and 200.
    const int64_t now = fake_usecs.load();
    *secs = static_cast<time_t>(now / 1000000);
    *usecs = static_cast<long>(now % 1000000);
}

// 2024-03-05 12:00:00 UTC.
constexpr int64_t NOON = 1709640000LL * 1000000;

// A test moves the clock with at(), lets pdu() and connection() write through the daemon's own
// code, and calls logfile() when done. Because the clock moves only on request, the latencies in
// the report are exact.
class LfaSmppWriters : public ::testing::Test {
protected:
    lfatest::TempDir tmp;
    connector_t *c = nullptr;
    // Indexed by instance number, so slot 0 stays null and tests may use only instances 1 and 2.
    connectorchild_t *cc[3] = {};
    std::string name;

    // The directory and the variables come first, so the log server starts with them in place and
    // the PDU log ends up where logfile() looks for it.
    void SetUp() override {
        mkdir((tmp.dir + "/log").c_str(), 0700);
        setenv("VORNDIR", tmp.dir.c_str(), 1);
        setenv("VORNLOGDIR", (tmp.dir + "/log").c_str(), 1);
        log_set_clocks(fake_wall, nullptr);
        logserver_alloc();
        log_setlevels_values(-1, XLOG_INFO, XLOG_INFO, -1, -1, 0, 0);
        log_enable_flushlogs();
        // The counter is shared by all tests of the fixture, giving each its own connector name
        // and so its own log file name.
        static int n = 0;
        name = "smsc" + std::to_string(++n);
        c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0);
        connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
        cc[1] = connectorchild_create(c, 1);
        cc[2] = connectorchild_create(c, 2);
    }
    // The instances go before the log server. The clock and the variables are reset last, so that
    // later tests do not see the fake time or a directory that is about to vanish.
    void TearDown() override {
        connectorchild_destroy(cc[1]);
        connectorchild_destroy(cc[2]);
        logserver_free();
        log_set_clocks(nullptr, nullptr);
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
    }

    void at(int64_t us) { fake_usecs.store(NOON + us); }
    // A PDU through the driver's PDU-log writer; incoming: read.
    void pdu(int inst, uint32_t id, int trn, bool incoming, const char *dest = nullptr,
             int data_coding = -1) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        if (dest != nullptr) smpp_op_setfield_str(&op, &op.destaddr, dest);
        // Only the request matches here, as an answer has the SMPP_RESP bit set. The password is
        // there to show that the log masks it.
        if (id == SMPP_BIND_TRANSCEIVER) {
            smpp_op_setfield_str(&op, &op.system_id, "esme");
            smpp_op_setfield_str(&op, &op.password, "secret");
        }
        op.data_coding = data_coding;
        // The fields follow the SMPP header: length, command id, status and sequence number. The
        // last one is what the log prints as trn.
        smpp_header_t h{30, id, 0, trn};
        smpp_pdudump(cc[inst], &h, &op, incoming ? 1 : 0);
        smpp_op_clear(&op);
    }
    void connection(int inst, connector_event_t event) {
        connector_logpdu_connection(cc[inst], event, 0, 0, "127.0.0.1", nullptr, "2775", nullptr);
    }
    // The flush puts the lines written so far on disk, so call this after the last event and
    // before reading the file.
    std::string logfile() {
        logserver_flush();
        return tmp.dir + "/log/pdu." + name;
    }
};

// Both instances use trn 1 and 2 at overlapping times, so pairing by trn alone would mix them up.
// Kept apart, the submits take 1600 - 1100 = 500 and 1900 - 1000 = 900 µs, and the binds 200 and
// 400.
TEST_F(LfaSmppWriters, InterleavedSessionsPairAsLogged) {
    at(0);
    connection(1, CONNECTOR_EVENT_CONNECT);
    pdu(1, SMPP_BIND_TRANSCEIVER, 1, false);
    at(200);
    pdu(1, SMPP_BIND_TRANSCEIVER | SMPP_RESP, 1, true);
    at(300);
    connection(2, CONNECTOR_EVENT_CONNECT);
    pdu(2, SMPP_BIND_TRANSCEIVER, 1, false);
    at(700);
    pdu(2, SMPP_BIND_TRANSCEIVER | SMPP_RESP, 1, true);
    at(1000);
    pdu(1, SMPP_SUBMIT_SM, 2, false, "123", 8);
    at(1100);
    pdu(2, SMPP_SUBMIT_SM, 2, false, "456", 0);
    at(1600);
    pdu(2, SMPP_SUBMIT_SM | SMPP_RESP, 2, true);
    at(1900);
    pdu(1, SMPP_SUBMIT_SM | SMPP_RESP, 2, true);
    at(2000);
    pdu(1, SMPP_ENQUIRE_LINK, 3, false);
    at(2100);
    pdu(1, SMPP_ENQUIRE_LINK | SMPP_RESP, 3, true);
    at(3000);
    pdu(1, SMPP_DELIVER_SM, 77, true, "999");
    at(3050);
    pdu(1, SMPP_DELIVER_SM | SMPP_RESP, 77, false);
    pdu(1, SMPP_SUBMIT_SM | SMPP_RESP, 99, true);  // answers nothing
    at(4000);
    connection(2, CONNECTOR_EVENT_DISCONNECT);
    const std::string path = logfile();
    const std::string text = slurp(path);
    // Two binds, two submits, one ENQUIRE_LINK and the answer to the DELIVER_SM. Checking the log
    // first separates a writer's failure from an analyser's.
    ASSERT_EQ(lines_with(text, " Write op:").size(), 6u) << text;
    ASSERT_EQ(lines_with(text, "PASSWORD:***").size(), 2u) << text;

    const std::string report = lfatest::analyse(text);
    EXPECT_EQ(
        lines_with(report, "session_update_pdu: at"),
        (std::vector<std::string>{
            "session_update_pdu: at 2024-03-05_12:00:00 trn 1 x_n 200 medians -1 -1 -1 -1 -1 -1",
            "session_update_pdu: at 2024-03-05_12:00:00 trn 1 x_n 400 medians -1 -1 -1 -1 -1 -1",
            "session_update_pdu: at 2024-03-05_12:00:00 trn 2 x_n 500 medians -1 -1 -1 -1 -1 -1",
            "session_update_pdu: at 2024-03-05_12:00:00 trn 2 x_n 900 medians -1 -1 -1 -1 -1 -1",
            "session_update_pdu: at 2024-03-05_12:00:00 trn 77 x_n 50 medians -1 -1 -1 -1 -1 "
            "-1"}))
        << report;
    // Instance 2 closes at its disconnect, instance 1 at the end; one
    // report per connector.
    EXPECT_EQ(lines_with(report, "session_close: connector"),
              (std::vector<std::string>{"session_close: connector " + name + " instance 2",
                                        "session_close: connector " + name + " instance 1"}));
    // The four are both binds and both submits. ENQUIRE_LINK is not counted, nor is the answer
    // with trn 99.
    EXPECT_EQ(lines_with(report, "Total outgoing roundtrips on connector " + name + ": 4,").size(),
              1u);
    EXPECT_EQ(lines_with(report, "Total incoming roundtrips on connector " + name + ": 1,").size(),
              1u);
    // The request's data coding 8 got an adjustment in instance 1.
    EXPECT_FALSE(lines_with(report, "data_coding   8:").empty()) << report;
}

// Every line the writers produce is recognised with the right parts.
TEST_F(LfaSmppWriters, PatternMatchesEveryWriterLine) {
    at(0);
    connection(1, CONNECTOR_EVENT_CONNECT);
    const uint32_t ids[] = {SMPP_BIND_TRANSCEIVER, SMPP_SUBMIT_SM, SMPP_DELIVER_SM,
                            SMPP_ENQUIRE_LINK,     SMPP_UNBIND,    SMPP_DATA_SM,
                            SMPP_QUERY_SM,         SMPP_CANCEL_SM};
    int trn = 1;
    // Each of the eight operations goes once in each direction, with its answer travelling the
    // opposite way under the same trn. That makes 8 * 2 * 2 = 32 lines.
    for (uint32_t id : ids)
        for (bool incoming : {false, true}) {
            pdu(1, id, trn, incoming, "123");
            pdu(1, id | SMPP_RESP, trn++, !incoming);
        }
    pdu(1, SMPP_GENERIC_NACK, 5, true);
    connection(1, CONNECTOR_EVENT_DISCONNECT);
    const std::string text = slurp(logfile());

    vorn_t v;
    // Only the compiled pattern and its match data are used; the lines never pass through the
    // analyser.
    ASSERT_TRUE(lfa_compile(&v));
    std::istringstream in(text);
    int lines = 0;
    for (std::string line; std::getline(in, line); lines++) {
        const int rc = pcre2_match(v.line_re, reinterpret_cast<PCRE2_SPTR>(line.data()),
                                   line.size(), 0, 0, v.match, nullptr);
        // The result is one more than the highest group that took part, so a value above 3 means
        // that group 3 or a later one was set.
        ASSERT_GT(rc, 3) << line;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(v.match);
        // Groups that took no part have no offsets, and substr would throw on PCRE2_UNSET. The
        // marker text lets the checks below tell an unset group from an empty one.
        auto group = [&](int g) {
            if (g >= rc || ov[2 * g] == PCRE2_UNSET) return std::string("<unset>");
            return line.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
        };
        EXPECT_EQ(group(2), name) << line;
        EXPECT_EQ(group(3), "1") << line;
        // The kind of line decides which groups are filled: 10 to 13 for a PDU, 9 for a disconnect
        // with host and port together, and 4 for the bare host of a connect.
        if (line.find(" Read op:") != std::string::npos ||
            line.find(" Write op:") != std::string::npos) {
            EXPECT_NE(group(10), "<unset>") << line;
            EXPECT_EQ(group(11).substr(0, 2), "0x") << line;
            EXPECT_NE(group(12), "<unset>") << line;
            EXPECT_EQ(group(13).find("status:0 trn:"), 0u) << line;
        } else if (line.find("Disconnected") != std::string::npos) {
            EXPECT_EQ(group(9), "127.0.0.1:2775") << line;
        } else {
            EXPECT_EQ(group(4), "127.0.0.1") << line;
        }
    }
    // 2 + 32 + 1 = 35: the PDU pairs plus the connect, the disconnect and the lone GENERIC_NACK.
    // Without this count an empty log would pass, since the loop would never run.
    EXPECT_EQ(lines, 2 + 4 * static_cast<int>(std::size(ids)) + 1);
    lfa_free(&v);
}

// The tools' logger: console stamp, level test, standard output only.
TEST(LfaConsoleLog, PrintsStampAndMessageAtItsLevel) {
    lfatest::TempDir tmp;
    const std::string path = tmp.dir + "/stdout";
    // Output already buffered must leave before descriptor 1 is switched, or it would land in the
    // file that is compared below.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    log_set_clocks(fake_wall, nullptr);
    // 45 minutes, 7 seconds and 123456 µs after noon. The stamp shows milliseconds, cut down to
    // .123.
    fake_usecs.store(NOON + 45 * 60 * 1000000LL + 7 * 1000000 + 123456);
    log_set_console(1);
    xlog(XLOG_DEBUG, "%s: not shown\n", "debug");
    xlog(XLOG_ERROR, lfa_msg::REGEXP_ERROR, "process_file", 3L, "(");
    xlog_cb(nullptr, nullptr, nullptr, XLOG_PDU + XLOG_INFO, "info %d\n", 4);
    // This call prints its text without a stamp, even at a debug level, while the xlog call at
    // XLOG_DEBUG above leaves nothing in the output.
    xlog_wvi("client", 0, XLOG_DEBUG2, "bare\n");
    char stamp[LOG_CONSOLE_STAMP_SIZE];
    time_t now = 0;
    // Must be asked before console mode and the fake clock are switched off. The stamp has 23
    // characters, and the returned length is one more.
    const int len = log_gettime(stamp, &now);
    log_set_console(0);
    log_set_clocks(nullptr, nullptr);
    // Flushed while descriptor 1 still points to the file; after the dup2 the messages would go to
    // the real standard output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(slurp(path),
              "2024-03-05 12:45:07.123 process_file: regexp errorpos 3: `('\n"
              "2024-03-05 12:45:07.123 info 4\n"
              "bare\n");
    EXPECT_EQ(len, 24);
    EXPECT_STREQ(stamp, "2024-03-05 12:45:07.123");
    EXPECT_EQ(now, NOON / 1000000 + 45 * 60 + 7);
    // Console logging must not create a log directory.
    EXPECT_FALSE(std::filesystem::exists(tmp.dir + "/log"));
}

}  // namespace
