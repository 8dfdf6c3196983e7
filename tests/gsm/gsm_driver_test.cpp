// The GSM connector against the scripted modem, over a pseudo-terminal and
// over TCP: the initialisation, the send sequence with its failures (never a
// PDU without the prompt), the poll (limits, stored messages, refusals that
// keep a message on the modem, undecodable PDUs) and hostile modems. PDUs
// are read and built by npm node-pdu.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "core/send/connector_send.h"
#include "core/route/intake.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "gsm_support.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"

namespace {

using kind_t = gsm_link::kind_t;

std::vector<std::string> with_prefix(const std::vector<std::string> &v, const std::string &p) {
    std::vector<std::string> out;
    for (const auto &s : v)
        if (s.compare(0, p.size(), p) == 0) out.push_back(s);
    return out;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// One unit of a fresh entry, as connector_send hands it over.
struct unit {
    QE *qe = qe_create();
    qepdu_t *pdu = qepdu_create();
    unit(const char *dest, const char *text) {
        qe_option_add(qe, QSP_KW_DESTADDR, dest);
        qe_option_add(qe, QSP_KW_MESSAGE, text);
        pdu->qe = qe;
        pdu->seqno = 1;
        pdu->charcode = CHARCODE_GSM7;
        vbuf_append(&pdu->destaddr, dest);
        vbuf_append(&pdu->msg, text);
    }
    ~unit() {
        qepdu_free(pdu);
        qe_free2(qe, 0);
    }
    // gsm_send owns the unit once it answers 0.
    int send(connectorthread_t *ct) {
        int rc = gsm_send(ct, pdu);
        if (rc == 0) pdu = nullptr;
        return rc;
    }
};

class GsmDriver : public ::testing::TestWithParam<kind_t> {
protected:
    void start(const settings_fill_t &fill = {}, int percent = 25) {
        link_ = std::make_unique<gsm_link>(GetParam(), fill, percent);
    }
    void TearDown() override { link_.reset(); }
    fake_modem &modem() { return link_->modem(); }
    connectorthread_t *ct() { return link_->ct(); }
    int init() { return gsm_init(ct()); }
    std::unique_ptr<gsm_link> link_;
};

TEST_P(GsmDriver, InitCommands) {
    start([](connector_settings_t *d) { d->gsmstore = strdup("ME"); });
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(cc_getstate(link_->cc()), ZUVTHREADSTATE_BOUND);
    auto got = modem().received();
    if (GetParam() == gsm_link::PTY) {
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], "AT");
        got.erase(got.begin(), got.begin() + 2);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ATE0", "AT+CPMS=\"ME\",\"ME\"", "AT+CMGF=0"}));
    EXPECT_NE(modem().raw().find("ATE0\rAT+CPMS=\"ME\",\"ME\"\rAT+CMGF=0\r"), std::string::npos);
}

TEST_P(GsmDriver, InitSimStoreAndUnsolicitedLines) {
    start([](connector_settings_t *d) { d->gsmstore = strdup("SM"); });
    // RING, a new-message indication and a status line between command and
    // result do not disturb the exchange.
    modem().script("ATE0", "\r\nRING\r\n\r\n+CMTI: \"SM\",3\r\n\r\n^BOOT:1,0\r\n\r\nOK\r\n");
    modem().script("AT+CMGF", "\r\nCONNECTED\r\n\r\nOK\r\n");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(init(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(with_prefix(modem().received(), "AT+CPMS"),
              std::vector<std::string>{"AT+CPMS=\"SM\",\"SM\",\"SM\""});
}

TEST_P(GsmDriver, EchoOffFourTriesThenError) {
    start({}, 10);
    modem().script("ATE0", "\r\nERROR\r\n");
    log_lines log;
    EXPECT_EQ(init(), -1);
    log.stop();
    EXPECT_EQ(with_prefix(modem().received(), "ATE0").size(), 4u);
    EXPECT_TRUE(with_prefix(modem().received(), "AT+CMGF").empty());
    EXPECT_NE(cc_getstate(link_->cc()), ZUVTHREADSTATE_BOUND);
}

TEST_P(GsmDriver, PduModeRefused) {
    start({}, 10);
    modem().script("AT+CMGF", "\r\nERROR\r\n");
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(with_prefix(modem().received(), "AT+CMGF").size(), 1u);
    // The next attempt initialises again over the same transport.
    modem().script("AT+CMGF", "\r\nOK\r\n");
    EXPECT_EQ(init(), 0);
}

TEST_P(GsmDriver, ServiceCentrePrefixes) {
    const struct {
        const char *sca;
        bool nosca;
        std::string prefix;
    } cases[] = {
        {"491234567890", false, "0791942143658709"},
        {"+4912345", false, "0591942143F5"},
        {nullptr, false, "00"},
        {nullptr, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        start([&](connector_settings_t *d) {
            if (c.sca != nullptr) {
                qsp_option_add(&d->oh_default, QSP_KW_SCAADDR, c.sca);
                qsp_option_addint(&d->oh_default, QSP_KW_SCAADDRTON, 1);
                qsp_option_addint(&d->oh_default, QSP_KW_SCAADDRNPI, 1);
            }
        });
        if (c.nosca) connector_setflags(link_->connector(), 0, CONNECTOR_F0_GSMNOSCA);
        ASSERT_EQ(init(), 0);
        unit u("491701234567", "Hello GSM");
        ASSERT_EQ(u.send(ct()), 0);
        auto pdus = with_prefix(modem().received(), "PDU:");
        ASSERT_EQ(pdus.size(), 1u);
        const std::string pdu = pdus[0].substr(4);
        EXPECT_EQ(pdu.substr(0, c.prefix.size()), c.prefix);
        // The CMGS length counts the TPDU only.
        auto cmgs = with_prefix(modem().received(), "AT+CMGS=");
        ASSERT_EQ(cmgs.size(), 1u);
        EXPECT_EQ(atoi(cmgs[0].c_str() + 8), static_cast<int>(pdu.size() - c.prefix.size()) / 2);
        if (gsm_have_peer()) {
            auto got = node_pdu({"parse\t" + (c.nosca ? "00" + pdu : pdu)});
            ASSERT_EQ(got.size(), 1u);
            auto f = tabs(got[0]);
            ASSERT_GE(f.size(), 6u) << got[0];
            EXPECT_EQ(f[0], "ok");
            EXPECT_EQ(f[1], "1");  // SMS-SUBMIT
            EXPECT_EQ(f[4], "491701234567");
            EXPECT_EQ(f[5], "00480065006C006C006F002000470053004D");
        }
        link_.reset();
    }
}

TEST_P(GsmDriver, SendOutcomes) {
    const struct {
        const char *name;
        const char *cmgs;  // answer to AT+CMGS (null: the prompt)
        const char *pdu;   // answer to the PDU (null: +CMGS and OK)
        int rc;
        bool pdu_written;
        bool escaped;
    } cases[] = {
        {"accepted", nullptr, nullptr, 0, true, false},
        {"cms error", nullptr, "\r\n+CMS ERROR: 38\r\n", 13, true, false},
        {"error after pdu", nullptr, "\r\nERROR\r\n", 13, true, false},
        {"silence after pdu", nullptr, "", 13, true, false},
        {"error after cmgs", "\r\nERROR\r\n", nullptr, 13, false, false},
        {"no prompt", "", nullptr, 13, false, true},
        {"other line", "\r\n+CME ERROR: 10\r\n", nullptr, 13, false, true},
        {"ref then error", nullptr, "\r\n+CMGS: 7\r\n\r\nERROR\r\n", 13, true, false},
        {"ref then cms error", nullptr, "\r\n+CMGS: 7\r\n\r\n+CMS ERROR: 500\r\n", 13, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start({}, 10);
        if (c.cmgs != nullptr) modem().script("AT+CMGS", c.cmgs);
        if (c.pdu != nullptr) modem().script("PDU:", c.pdu);
        ASSERT_EQ(init(), 0);
        unit u("12345", "x");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(u.send(ct()), c.rc);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (c.escaped) {
            EXPECT_TRUE(modem().wait_for("ESC:", 1000));
        }
        auto got = modem().received();
        EXPECT_EQ(with_prefix(got, "PDU:").size(), c.pdu_written ? 1u : 0u);
        EXPECT_EQ(with_prefix(got, "ESC:").size(), c.escaped ? 1u : 0u);
        // A modem error ends the send without the later waits.
        if (strcmp(c.name, "cms error") == 0) {
            EXPECT_LT(ms, 400);
        }
        link_.reset();
    }
}

TEST_P(GsmDriver, CancelledSendLeavesNothingForTheNext) {
    start({}, 10);
    modem().script("AT+CMGS", "");
    ASSERT_EQ(init(), 0);
    unit first("12345", "one");
    EXPECT_EQ(first.send(ct()), 13);
    // The modem answers the cancel with OK; the next send is not misled.
    modem().script("AT+CMGS", "\r\n> ");
    unit second("12345", "two");
    EXPECT_EQ(second.send(ct()), 0);
    EXPECT_EQ(with_prefix(modem().received(), "PDU:").size(), 1u);
}

TEST_P(GsmDriver, UnitWithoutEntryCountsAsSent) {
    start();
    qepdu_t *pdu = qepdu_create();
    EXPECT_EQ(gsm_send(ct(), pdu), 0);
    EXPECT_TRUE(modem().received().empty());
}

TEST_P(GsmDriver, PollLimitStoredAndUndecodable) {
    if (!gsm_have_peer()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "node-pdu missing";
        GTEST_SKIP() << "node-pdu missing";
    }
    start();
    const std::string mo = node_deliver("+491701234567", "Hi there");
    ASSERT_FALSE(mo.empty());
    for (int i = 1; i <= 120; i++) modem().store({i, i == 2 ? 3 : 0, mo});
    modem().store({200, 1, mo.substr(1)});           // odd length
    modem().store({201, 1, "00ZZ" + mo.substr(4)});  // not hex
    const int orphans_before = orphans_count();
    log_lines log;
    ASSERT_EQ(gsm_poll(ct(), nullptr), 0);
    const std::string text = log.stop();
    // The first 100 listed were handed on (99: one is a stored message) and
    // deleted; the rest stays for the next poll.
    EXPECT_EQ(with_prefix(modem().received(), "AT+CMGD=").size(), 100u);
    EXPECT_EQ(orphans_count() - orphans_before, 99);
    auto left = modem().stored();
    ASSERT_EQ(left.size(), 22u);
    EXPECT_EQ(left[0].index, 101);
    EXPECT_EQ(count_of(text, "Max messages per session exceeded"), 22);
    // The next poll takes the rest; the undecodable ones are logged with
    // their hex and deleted.
    log_lines log2;
    ASSERT_EQ(gsm_poll(ct(), nullptr), 0);
    const std::string text2 = log2.stop();
    EXPECT_TRUE(modem().stored().empty());
    EXPECT_EQ(orphans_count() - orphans_before, 119);
    EXPECT_NE(text2.find("message 200 could not be decoded, deleted: " + mo.substr(1)),
              std::string::npos);
    EXPECT_NE(text2.find("message 201 could not be decoded"), std::string::npos);
}

TEST_P(GsmDriver, RefusedForNowStaysOnTheModem) {
    if (!gsm_have_peer()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "node-pdu missing";
        GTEST_SKIP() << "node-pdu missing";
    }
    // Every message asks for a report, and the report store is full.
    start([](connector_settings_t *d) { d->force_dlr_in = 1; });
    const std::string mo = node_deliver("4930123", "report store full");
    modem().store({5, 0, mo});
    intake_hooks.dlr_allow_new = [] { return 0; };
    const int orphans_before = orphans_count();
    EXPECT_EQ(gsm_poll(ct(), nullptr), 0);
    intake_hooks.dlr_allow_new = nullptr;
    EXPECT_TRUE(with_prefix(modem().received(), "AT+CMGD").empty());
    ASSERT_EQ(modem().stored().size(), 1u);
    EXPECT_EQ(orphans_count(), orphans_before);
    // Once the store takes it again, the next poll hands it on.
    EXPECT_EQ(gsm_poll(ct(), nullptr), 0);
    EXPECT_TRUE(modem().stored().empty());
    EXPECT_EQ(orphans_count() - orphans_before, 1);
}

TEST_P(GsmDriver, ListingRefused) {
    start();
    modem().script("AT+CMGL", "\r\nERROR\r\n");
    log_lines log;
    EXPECT_EQ(gsm_poll(ct(), nullptr), -1);
    EXPECT_NE(log.stop().find("Could not poll for messages, failed"), std::string::npos);
}

TEST_P(GsmDriver, HostileModems) {
    if (!gsm_have_peer()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "node-pdu missing";
        GTEST_SKIP() << "node-pdu missing";
    }
    const std::string mo = node_deliver("4930123", "one byte at a time");
    // A 5,000-byte line in the listing is cut with one warning and skipped.
    {
        start();
        modem().script("AT+CMGL", "\r\n" + std::string(5000, 'A') + "\r\n+CMGL: 3,0,,20\r\n" + mo +
                                      "\r\n\r\nOK\r\n");
        log_lines log;
        EXPECT_EQ(gsm_poll(ct(), nullptr), 0);
        EXPECT_EQ(count_of(log.stop(), "line longer than 2047 characters cut"), 1);
        EXPECT_EQ(with_prefix(modem().received(), "AT+CMGD="),
                  std::vector<std::string>{"AT+CMGD=3"});
        link_.reset();
    }
    // One byte at a time: init, send and poll all work.
    {
        start();
        modem().set_byte_gap(200);
        modem().store({4, 0, mo});
        ASSERT_EQ(init(), 0);
        unit u("12345", "slow");
        EXPECT_EQ(u.send(ct()), 0);
        EXPECT_EQ(gsm_poll(ct(), nullptr), 0);
        EXPECT_TRUE(modem().stored().empty());
        link_.reset();
    }
    // A RING flood between a command and its result.
    {
        start();
        std::string flood;
        for (int i = 0; i < 500; i++) flood += "\r\nRING\r\n";
        modem().script("ATE0", flood + "\r\nOK\r\n");
        EXPECT_EQ(init(), 0);
        link_.reset();
    }
    // A RING flood that never ends in a result: the wait ends at its time.
    {
        start({}, 10);
        std::string flood;
        for (int i = 0; i < 2000; i++) flood += "\r\nRING\r\n";
        modem().script("ATE0", flood);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(init(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        link_.reset();
    }
}

// A modem that rings inside the listing and never ends it must not hold the
// instance: every line read counts against the listing's bounds, blank and
// unsolicited ones too, and the whole listing has one deadline (3 s at this
// scale), whatever the cadence of the rings. The modem answers the next
// command as usual.
TEST_P(GsmDriver, RingingModemCannotHoldTheListing) {
    struct Case {
        const char *what;
        std::string ring;
        int burst;  // rings sent at once when the listing is asked; 0: one every 50 ms
        const char *logged;
    };
    const Case cases[] = {
        {"RING with its blank line", "\r\nRING\r\n", 0, "listing not ended within 3000 ms"},
        {"RING without blank line", "RING\r\n", 0, "listing not ended within 3000 ms"},
        {"a burst of rings", "\r\nRING\r\n", 5000, "listing longer than 4096 lines"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start({}, 10);
        std::string burst;
        for (int i = 0; i < c.burst; i++) burst += c.ring;
        modem().script("AT+CMGL", burst);
        std::atomic<bool> ringing{c.burst == 0};
        std::thread ring([&] {
            while (ringing) {
                modem().send(c.ring);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        log_lines log;
        auto poll = std::async(std::launch::async, [&] { return gsm_poll(ct(), nullptr); });
        const bool ended = poll.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ringing = false;
        ring.join();
        poll.wait();
        EXPECT_TRUE(ended) << "the listing still held the instance after 30 s";
        EXPECT_EQ(count_of(log.stop(), c.logged), 1);
        EXPECT_EQ(init(), 0);
        link_.reset();
    }
}

// A stop ends a listing at once, however slowly the modem lists: here it
// falls silent in the middle (a line wait is 10 s at this scale).
TEST_P(GsmDriver, StopEndsTheListing) {
    start({}, 200);
    modem().script("AT+CMGL", "\r\n+CMGL: 1,0,,20\r\n");
    auto poll = std::async(std::launch::async, [&] { return gsm_poll(ct(), nullptr); });
    for (int i = 0; i < 1000 && with_prefix(modem().received(), "AT+CMGL").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(with_prefix(modem().received(), "AT+CMGL").empty());
    cc_setflags(link_->cc(), CC_TERMINATE);
    const auto t0 = std::chrono::steady_clock::now();
    poll.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(with_prefix(modem().received(), "AT+CMGD").empty());
    cc_clearflags(link_->cc(), CC_TERMINATE);
    link_.reset();
}

INSTANTIATE_TEST_SUITE_P(Transports, GsmDriver, ::testing::Values(gsm_link::PTY, gsm_link::TCP),
                         [](const auto &info) {
                             return info.param == gsm_link::PTY ? std::string("Pty")
                                                                : std::string("Tcp");
                         });

}  // namespace
