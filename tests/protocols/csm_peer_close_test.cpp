// An SMS centre that closes the connection, against outgoing SMPP, UCP and
// CIMD2 sessions run by the connection state machine on 127.0.0.1: the
// machine reads the close once, drops the socket from its event loop and
// ends the session; the message is neither lost nor delivered twice, and
// the next one goes out on a new connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cimd2frame.h"
#include "conntest.h"
#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "core/connector/csm.h"
#include "core/queue/queues.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "node_peer.h"
#include "protocols/cimd2/cimd2.h"
#include "protocols/smpp/smpp.h"
#include "protocols/ucp/ucp.h"
#include "scriptpeer.h"
#include "sessions/csm_machine.h"
#include "ucp_support.h"

namespace {

constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;

enum protocol_t { SMPP, UCP, CIMD2 };

const char *protocol_name(protocol_t p) {
    return p == SMPP ? "SMPP" : p == UCP ? "UCP" : "CIMD2";
}

// The reads of the instance being watched that found its connection gone.
std::atomic<connectorchild_t *> watched{nullptr};
std::atomic<connector_func_readoperation_t> driver_read{nullptr};
std::atomic<int> gone_reads{0};

int counted_read(connectorthread_t *ct, deadline_t *deadline) {
    const int rc = driver_read.load()(ct, deadline);
    if (rc == -2 && ct->cc == watched.load()) gone_reads++;
    return rc;
}

// A centre that logs the gateway in and answers its submits; it can close
// every connection, and leave the first submit unanswered and close its
// connection.
class centre_t {
public:
    virtual ~centre_t() = default;
    virtual int port() = 0;
    virtual size_t submits() = 0;
    virtual int connections() = 0;
    virtual void close_links() = 0;
};

// npm smpp as the centre (tests/peers/smpp/server.cjs).
class smpp_centre : public centre_t {
public:
    explicit smpp_centre(bool close_first_submit)
        : peer_("smpp/server.cjs", {close_first_submit ? R"({"close_first_submit":true})" : "{}"}) {
        const std::string line = peer_.wait_for("\"port\"", node_peer::START_MS);
        port_ = line.empty() ? -1 : atoi(line.c_str() + line.find(':') + 1);
    }
    int port() override { return port_; }
    size_t submits() override { return peer_.count("\"recv\":\"submit_sm\""); }
    int connections() override { return static_cast<int>(peer_.count("\"recv\":\"bind_")); }
    void close_links() override { peer_.send(R"({"cmd":"close"})"); }

private:
    node_peer peer_;
    int port_ = -1;
};

// UCP and CIMD2 centres on the scripted peer.
class record_centre : public centre_t {
public:
    record_centre(protocol_t p, bool close_first_submit) : p_(p), close_first_(close_first_submit) {
        peer_.set_records('\x02', '\x03');
        peer_.set_responder([this](const std::string &rec) { return answer(rec); });
    }
    int port() override { return peer_.port(); }
    size_t submits() override {
        size_t n = 0;
        for (const peer_line_t &l : peer_.lines()) n += is_submit(l.text);
        return n;
    }
    int connections() override { return peer_.connections(); }
    void close_links() override { peer_.close_all(); }

private:
    bool is_submit(const std::string &rec) const {
        if (p_ == UCP) {
            const ucptest::parsed_t u = ucptest::parse(rec);
            return u.ok && u.o_r == 'O' && u.ot == 51;
        }
        int op = 0, trn = 0;
        return sscanf(rec.c_str(), "\x02%d:%d", &op, &trn) == 2 && op == 3;
    }
    std::string answer(const std::string &rec) {
        if (is_submit(rec)) {
            std::lock_guard<std::mutex> g(m_);
            if (close_first_ && !closed_) {
                closed_ = true;
                peer_.close_all();
                return "";
            }
        }
        if (p_ == UCP) {
            const ucptest::parsed_t u = ucptest::parse(rec);
            if (!u.ok || u.o_r != 'O') return "";
            if (u.ot == 51)
                return ucptest::record(u.trn, 'R', 51, "A//" + u.fields.at(0) + ":010203040506/");
            return ucptest::record(u.trn, 'R', u.ot, "A//");
        }
        int op = 0, trn = 0;
        if (sscanf(rec.c_str(), "\x02%d:%d", &op, &trn) != 2 || op >= 50) return "";
        char head[32];
        snprintf(head, sizeof head, "%02d:%03d\t", op + 50, trn);
        return cimd2_frame(std::string(head) + (op == 3 ? "021:4622\t060:240101120000\t" : ""));
    }

    const protocol_t p_;
    const bool close_first_;
    std::mutex m_;
    bool closed_ = false;
    scriptpeer_t peer_;
};

QE *message(const char *id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "closed");
    return qe;
}

class CsmPeerClose : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        svcjournal_take();
        saved_ucp_ = ucp_timing;
        ucp_timing.trn_pause_ms = 50;
        ucp_timing.record_idle_tenths = 3;
    }
    void TearDown() override {
        if (c_ != nullptr) stop();
        watched = nullptr;
        ucp_timing = saved_ucp_;
    }
    // The npm smpp centre is a third-party peer: without it the SMPP row is
    // left out, or fails under VORN_REQUIRE_PEERS.
    bool have_centre(protocol_t p) {
        if (p != SMPP || node_peer::available("smpp")) return true;
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) ADD_FAILURE() << "npm smpp missing";
        return false;
    }
    void stop() {
        test_remove(c_);
        EXPECT_TRUE(test_stop_threads(c_, 5000));
        c_ = nullptr;
    }
    // An outgoing connector of the protocol on the machine, connecting when
    // it has work.
    void start(protocol_t p, int port) {
        static int n = 0;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        auto fill = [&](connector_settings_t *d) {
            d->protocol = p == SMPP  ? CONNECTOR_PROTOCOL_SMPP
                          : p == UCP ? CONNECTOR_PROTOCOL_UCP
                                     : CONNECTOR_PROTOCOL_CIMD2;
            d->interfaceversion = 34;
            d->mode = 3;
            d->smscop = 1;
            // A dropped link is retried at once, never paused for.
            d->retrytime = 0;
            d->maxfailedconnects = 100;
            d->maxfailedsleep = 0;
            free(d->address);
            d->address = strdup(address.c_str());
            qsp_option_add(&d->oh_default, KEY_USERNAME, "esme");
            qsp_option_add(&d->oh_default, KEY_PASSWORD, "pw1");
            if (p == SMPP) smpp_install(d);
            if (p == UCP) ucp_install(d);
            if (p == CIMD2) cimd2_install(d);
            driver_read = d->hooks.func_readoperation;
            d->hooks.func_readoperation = counted_read;
        };
        c_ = test_connector(std::string("csmclose") + std::to_string(n++), CONNECTOR_TYPE_OUTGOING,
                            0, fill);
        url_free(c_->full_url);
        c_->full_url = url_create(address.c_str());
        c_->instances.store(1);
        connector_setflags(c_, 2, CONNECTOR_F2_CSM);
        gone_reads = 0;
        ASSERT_EQ(connector_register_outgoing(c_), 0);
        cc_ = connector_getchild(c_, 0);
        ASSERT_NE(cc_, nullptr);
        ASSERT_NE(cc_->csm, nullptr);
        watched = cc_;
    }
    void send(const char *id) {
        ASSERT_EQ(connector_addqe(c_, message(id)), 0);
        connector_wakeup(c_, CSM_EV_ENTRY_IN_QUEUE);
    }
    // The QSP status the message ended with, -1 before its end; and how
    // often it ended.
    std::vector<int> ends(const char *id) {
        const std::string prefix = std::string("end (") + c_->name + ",0) " + id + " ";
        std::vector<int> out;
        for (const std::string &l : svcjournal_find(prefix))
            out.push_back(atoi(l.c_str() + prefix.size()));
        return out;
    }
    bool delivered_once(const char *id) {
        if (!test_wait([&] { return !ends(id).empty(); }, 10000)) return false;
        return ends(id) == std::vector<int>{QSP_STATUS_DELIVERED};
    }
    // Idle, and watching no socket: nothing wakes it but the next message.
    bool rests() {
        return csm_getstate(cc_->csm) == CSM_STATE_IDLE && csm_test_watching(cc_->csm) == 0 &&
               cc_getstate(cc_) == ZUVTHREADSTATE_IDLE;
    }
    // What the centre saw. The npm centre's lines reach the test through a
    // pipe read by another thread, so the answer the gateway got may come
    // before the line that logged the submit: wait for the count, then hold
    // it to exactly that.
    static void expect_seen(centre_t &ctr, size_t submits, int connections) {
        EXPECT_TRUE(test_wait(
            [&] { return ctr.submits() >= submits && ctr.connections() >= connections; }, 5000));
        EXPECT_EQ(ctr.submits(), submits);
        EXPECT_EQ(ctr.connections(), connections);
    }
    std::unique_ptr<centre_t> centre(protocol_t p, bool close_first_submit) {
        if (p == SMPP) return std::make_unique<smpp_centre>(close_first_submit);
        return std::make_unique<record_centre>(p, close_first_submit);
    }

    timing_override timing_{0, 5, 300, 100};
    ucp_timing_t saved_ucp_{};
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// The centre closes a session that waits for work: the machine reads the
// close once and rests; the next message opens a new connection.
TEST_F(CsmPeerClose, CloseOfAnIdleSessionIsReadOnce) {
    for (protocol_t p : {SMPP, UCP, CIMD2}) {
        SCOPED_TRACE(protocol_name(p));
        if (!have_centre(p)) continue;
        std::unique_ptr<centre_t> ctr = centre(p, false);
        ASSERT_GT(ctr->port(), 0);
        start(p, ctr->port());
        send("C1");
        ASSERT_TRUE(delivered_once("C1"));
        ASSERT_TRUE(test_wait([&] { return csm_test_watching(cc_->csm) == 1; }, 5000));
        EXPECT_EQ(gone_reads.load(), 0);
        ctr->close_links();
        ASSERT_TRUE(test_wait([&] { return rests(); }, 5000));
        EXPECT_EQ(gone_reads.load(), 1);
        send("C2");
        ASSERT_TRUE(delivered_once("C2"));
        expect_seen(*ctr, 2u, 2);
        EXPECT_EQ(gone_reads.load(), 1);
        stop();
    }
}

// The centre closes the connection on a submit it did not answer: the
// machine reads the close once, and the message goes out again on a new
// connection and is delivered there, once.
TEST_F(CsmPeerClose, CloseOfAnUnansweredSubmitIsReadOnce) {
    for (protocol_t p : {SMPP, UCP, CIMD2}) {
        SCOPED_TRACE(protocol_name(p));
        if (!have_centre(p)) continue;
        std::unique_ptr<centre_t> ctr = centre(p, true);
        ASSERT_GT(ctr->port(), 0);
        start(p, ctr->port());
        send("U1");
        ASSERT_TRUE(delivered_once("U1"));
        expect_seen(*ctr, 2u, 2);
        EXPECT_EQ(gone_reads.load(), 1);
        stop();
    }
}

}  // namespace
