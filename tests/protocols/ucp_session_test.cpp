// UCP sessions against a scripted SMS centre on 127.0.0.1 (the scripted
// peer reading STX/ETX records): login and keep-alive, submit and its ACK,
// NACKs of the login and of a submit, the hundredth operation waiting for a
// transaction number, a hostile centre, and UCPS against openssl s_server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/connector/svcjournal.h"
#include "foundation/listtype.h"
#include "foundation/ssl.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ucp/ucp.h"
#include "scriptpeer.h"
#include "tlspki.h"
#include "ucp_session.h"
#include "ucp_support.h"

namespace {

using ucptest::record;

std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

QE *message(const std::string &id, const std::string &text = "hello") {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "0612345678");
    qe_option_add(qe, QSP_KW_MESSAGE, text.c_str());
    return qe;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0, pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        n++;
        pos++;
    }
    return n;
}

// A scripted SMS centre: the policy answers each record it reads (an empty
// answer sends nothing); by default it acknowledges logins, keep-alives and
// submits, the latter with an SCTS of its own.
class UcpSmsc : public ::testing::Test {
protected:
    using policy_t = std::function<std::string(const ucptest::parsed_t &)>;

    void SetUp() override {
        saved_ = ucp_timing;
        ucp_timing.trn_pause_ms = 50;
        ucp_timing.record_idle_tenths = 3;
        svcjournal_take();
        peer_.set_records(ucptest::STX, ucptest::ETX);
        peer_.set_responder([this](const std::string &rec) {
            auto p = ucptest::parse(rec);
            if (!p.ok || p.o_r != 'O') return std::string();
            policy_t policy;
            {
                std::lock_guard<std::mutex> g(m_);
                policy = policy_;
            }
            return policy ? policy(p) : standard(p);
        });
    }
    void TearDown() override {
        if (c_ != nullptr) ucp_test_stop(c_);
        ucp_timing = saved_;
    }
    static std::string standard(const ucptest::parsed_t &p) {
        if (p.ot == 51) {
            static std::atomic<int> scts{0};
            char id[16];
            snprintf(id, sizeof id, "0102030405%02d", scts++ % 100);
            return record(p.trn, 'R', 51, "A//" + p.fields[0] + ":" + id + "/");
        }
        return record(p.trn, 'R', p.ot, "A//");
    }
    void set_policy(policy_t policy) {
        std::lock_guard<std::mutex> g(m_);
        policy_ = std::move(policy);
    }
    connector_t *start(const settings_fill_t &fill = {}) {
        c_ = ucp_test_outgoing(name("ucpout"), peer_.port(), fill);
        return c_;
    }
    connectorchild_t *instance() {
        connectorchild_t *cc = nullptr;
        test_wait([&] { return (cc = connector_getchild(c_, 0)) != nullptr; }, 3000);
        return cc;
    }
    bool bound(int ms = 5000) {
        connectorchild_t *cc = instance();
        return cc != nullptr &&
               test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, ms);
    }
    // The records the centre read so far, taken apart.
    std::vector<ucptest::parsed_t> records() {
        std::vector<ucptest::parsed_t> out;
        for (const auto &l : peer_.lines()) out.push_back(ucptest::parse(l.text));
        return out;
    }
    size_t records_of(char o_r, int ot) {
        size_t n = 0;
        for (const auto &p : records()) n += p.ok && p.o_r == o_r && p.ot == ot;
        return n;
    }
    bool wait_records(char o_r, int ot, size_t n, int ms = 5000) {
        return test_wait([&] { return records_of(o_r, ot) >= n; }, ms);
    }
    ucptest::parsed_t last(char o_r, int ot) {
        ucptest::parsed_t found;
        for (const auto &p : records())
            if (p.ok && p.o_r == o_r && p.ot == ot) found = p;
        return found;
    }
    void submit(const std::string &id, const std::string &text = "hello") {
        ASSERT_EQ(connector_addqe(c_, message(id, text)), 0);
        connector_wakeup(c_, 0);
    }

    // A fresh worker connects at once.
    timing_override timing_{0, 5, 300, 100};
    scriptpeer_t peer_;
    std::mutex m_;
    policy_t policy_;
    connector_t *c_ = nullptr;
    ucp_timing_t saved_;
};

TEST_F(UcpSmsc, LoginKeepAliveAndSubmit) {
    std::string text;
    {
        log_lines capture;
        start([](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, QSP_KW_USERNAME, "gwuser");
            qsp_option_add(&d->oh_default, QSP_KW_PASSWORD, "secret");
            d->keepalive = 1;
        });
        ASSERT_TRUE(wait_records('O', 60, 1));
        ASSERT_TRUE(bound());
        // Keep-alives while nothing else is sent.
        EXPECT_TRUE(wait_records('O', 31, 2, 5000));
        submit("2001");
        ASSERT_TRUE(wait_records('O', 51, 1));
        EXPECT_TRUE(test_wait([] { return !svcjournal_find("end ").empty(); }, 5000));
        text = capture.stop();
    }
    auto login = records().front();
    ASSERT_TRUE(login.ok);
    EXPECT_EQ(login.ot, 60);
    EXPECT_EQ(login.trn, 1);
    EXPECT_EQ(login.data, "gwuser///1/" + ucptest::hex("secret") + "//0100//////");
    auto alert = last('O', 31);
    EXPECT_EQ(alert.data, "gwuser/0539/");
    auto sub = last('O', 51);
    EXPECT_EQ(sub.fields[0], "0612345678");
    EXPECT_EQ(sub.fields[1], "4611");
    EXPECT_EQ(sub.fields[20], ucptest::hex("hello"));
    EXPECT_NE(text.find("LOGIN OK"), std::string::npos) << text;
    // The ACK's SCTS is the centre's id of the message.
    auto responses = svcjournal_find("response " + std::string(instance()->nameno) + " " +
                                     std::to_string(sub.trn) + " 51 0 0102030405");
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_EQ(svcjournal_find("end " + std::string(instance()->nameno) + " 2001 ").size(), 1u);
    EXPECT_EQ(text.find("Tried to clear trn"), std::string::npos) << text;
}

TEST_F(UcpSmsc, WithoutPasswordSubmitsAtOnce) {
    start();
    ASSERT_TRUE(bound());
    submit("2002");
    ASSERT_TRUE(wait_records('O', 51, 1));
    auto recs = records();
    EXPECT_EQ(recs.front().ot, 51);
    EXPECT_EQ(recs.front().trn, 1);
    EXPECT_EQ(records_of('O', 60), 0u);
}

TEST_F(UcpSmsc, RefusedLoginIsAConnectError) {
    set_policy([](const ucptest::parsed_t &p) {
        return p.ot == 60 ? record(p.trn, 'R', 60, "N/07/Authentication failure/") : standard(p);
    });
    log_lines capture;
    start([](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, QSP_KW_PASSWORD, "wrong");
        d->retrytime = 30;
    });
    connectorchild_t *cc = instance();
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_ERROR; }, 5000));
    ucp_test_stop(c_);
    c_ = nullptr;
    EXPECT_GE(cc->failedconnects, 1);
    EXPECT_EQ(cc->reason, 7);
    std::string text = capture.stop();
    EXPECT_NE(text.find("LOGIN ERR (info=\"7\")"), std::string::npos) << text;
}

TEST_F(UcpSmsc, NackSetsTheReasonAndRetries) {
    set_policy([](const ucptest::parsed_t &p) {
        return p.ot == 51 ? record(p.trn, 'R', 51, "N/04/Operation not allowed/") : standard(p);
    });
    start([](connector_settings_t *d) {
        // Operation 51 refused with 04: retried after five minutes.
        ASSERT_EQ(connector_retryscheme_load_line(&d->retryscheme, "51 4 300 0 0 300.0 1"), 0);
    });
    ASSERT_TRUE(bound());
    submit("2003");
    ASSERT_TRUE(wait_records('O', 51, 1));
    const std::string nameno = instance()->nameno;
    ASSERT_TRUE(
        test_wait([&] { return !svcjournal_find("retryqe " + nameno + " 2003").empty(); }, 5000));
    EXPECT_TRUE(svcjournal_find("end " + nameno + " 2003 ").empty());
    // Held on the queue with the centre's code and text.
    QE *qe = nullptr;
    ASSERT_TRUE(test_wait(
        [&] {
            qe = static_cast<QE *>(
                list_extractfirst(connector_getqueue_for(c_, 1, nullptr, nullptr)));
            return qe != nullptr;
        },
        3000));
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_REASON, 0), 4);
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_REASONTEXT), "Operation not allowed");
    qe_free2(qe, 0);
}

// Every transaction number busy: the hundredth submit waits, with an ERROR
// line each pause, until the centre answers one; it then goes out with the
// number that answer freed.
TEST_F(UcpSmsc, HundredthOperationWaitsForAFreeNumber) {
    std::atomic<bool> silent{true};
    set_policy([&silent](const ucptest::parsed_t &p) {
        return p.ot == 51 && silent ? std::string() : standard(p);
    });
    std::string text;
    {
        log_lines capture;
        start([](connector_settings_t *d) {
            d->opsmaxoutstanding = 99;
            d->opsmaxpending = 200;
        });
        ASSERT_TRUE(bound());
        for (int i = 0; i < 100; i++) submit(std::to_string(3000 + i));
        ASSERT_TRUE(wait_records('O', 51, 99, 15000));
        // The hundredth is waiting now: several pauses' worth.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        text = capture.stop();
    }
    EXPECT_GE(count(text, "Can't find a free trn value! Pausing, and trying again..."), 2u);
    std::set<int> trns;
    for (const auto &p : records())
        if (p.ok && p.ot == 51) trns.insert(p.trn);
    EXPECT_EQ(trns.size(), 99u);
    EXPECT_EQ(*trns.begin(), 1);
    EXPECT_EQ(*trns.rbegin(), 99);
    EXPECT_EQ(records_of('O', 51), 99u);
    // One answer frees 42.
    silent = false;
    peer_.send_raw(record(42, 'R', 51, "A//0612345678:010203040506/"));
    ASSERT_TRUE(wait_records('O', 51, 100));
    EXPECT_EQ(records().back().trn, 42);
}

TEST_F(UcpSmsc, HostileCentre) {
    start();
    ASSERT_TRUE(bound());
    ASSERT_TRUE(test_wait([&] { return peer_.open_connections() >= 1; }, 5000));
    connectorchild_t *cc = instance();
    std::string text;
    bool slow = false, rest = false;
    {
        // Failures inside would go to the captured output: only collect.
        log_lines capture;
        // Garbage, then a keep-alive one byte at a time.
        peer_.send_raw("garbage\r\n" + record(11, 'O', 31, "0611/0539/"), 2);
        slow = wait_records('R', 31, 1);
        // Operations the driver cannot serve or decode are refused.
        peer_.send_raw(record(12, 'O', 2, "0611/1/x/"));
        peer_.send_raw(record(13, 'O', 51, "0611/0622/"));
        // A result for a number never handed out.
        peer_.send_raw(record(77, 'R', 51, "A//0612345678:010203040506/"));
        // A record cut short, then a whole one after the idle time.
        peer_.send_raw(record(14, 'O', 31, "0611/0539/").substr(0, 12));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peer_.send_raw(record(15, 'O', 31, "0611/0539/"));
        rest = wait_records('R', 31, 2);
        text = capture.stop();
    }
    EXPECT_TRUE(slow);
    EXPECT_TRUE(rest);
    std::vector<std::string> answers;
    for (const auto &p : records())
        if (p.ok && p.o_r == 'R') answers.push_back(std::to_string(p.trn) + ":" + p.data);
    std::vector<std::string> want = {"11:A//", "12:N/03//", "13:N/02//", "15:A//"};
    EXPECT_EQ(answers, want);
    EXPECT_NE(text.find("Could not find operation with trn 77"), std::string::npos);
    // The session went on throughout.
    EXPECT_EQ(peer_.connections(), 1);
    EXPECT_EQ(cc_getstate(cc), ZUVTHREADSTATE_BOUND);
}

// A malformed header cannot be skipped safely: the session ends and the
// instance connects again.
TEST_F(UcpSmsc, MalformedHeaderEndsTheSession) {
    start();
    ASSERT_TRUE(bound());
    // The instance is bound once its connect returns; the centre may not
    // have taken the connection yet, and bytes sent before it has reach
    // nobody.
    ASSERT_TRUE(test_wait([&] { return peer_.open_connections() >= 1; }, 5000));
    peer_.send_raw(std::string(1, ucptest::STX) + "01/00015/O/31/");
    EXPECT_TRUE(test_wait([&] { return peer_.connections() >= 2; }, 8000));
}

// --- UCPS ------------------------------------------------------------------------------

class UcpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }
    void TearDown() override {
        if (c_ != nullptr) ucp_test_stop(c_);
    }
    static tls_pki_t *pki_;
    timing_override timing_{0, 5, 300, 100};
    connector_t *c_ = nullptr;
};
tls_pki_t *UcpTls::pki_ = nullptr;

TEST_F(UcpTls, SubmitAndAckOverTls) {
    ASSERT_NE(pki_, nullptr);
    svcjournal_take();
    std::unique_ptr<openssl_child> server(tls_start_server(*pki_, "server"));
    std::string port = server->accept_port();
    ASSERT_FALSE(port.empty());
    std::string ca = pki_->path("ca.pem");
    c_ = ucp_test_outgoing(name("ucpsout"), atoi(port.c_str()), [&](connector_settings_t *d) {
        d->sslinfo = ssl_init(nullptr, nullptr, ca.c_str(), 0);
    });
    ASSERT_EQ(connector_addqe(c_, message("4001")), 0);
    connector_wakeup(c_, 0);
    ASSERT_TRUE(server->wait_for("/O/51/", 8000)) << server->output();
    std::string out = server->output();
    size_t at = out.find("/O/51/");
    std::string rec = out.substr(at - 9);
    rec = rec.substr(0, rec.find(ucptest::ETX) + 1);
    auto p = ucptest::parse(rec);
    ASSERT_TRUE(p.ok) << rec;
    EXPECT_EQ(p.fields[20], ucptest::hex("hello"));
    server->send(record(p.trn, 'R', 51, "A//0612345678:311299120000/"));
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(test_wait(
        [&] {
            return !svcjournal_find("response " + std::string(cc->nameno) + " " +
                                    std::to_string(p.trn) + " 51 0 311299120000")
                        .empty();
        },
        5000));
}

}  // namespace
