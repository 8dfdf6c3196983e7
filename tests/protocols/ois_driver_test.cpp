// OIS driver on a socket pair: the client's LOGIN, the SMSCOP choice, and
// the answers of the server side to requests it refuses (before LOGIN,
// EXTSUBMITSM, STATUSREPORT) and the client's reading of a LOGIN response.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ois/ois.h"
#include "ucp_session.h"

namespace {

std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string header(uint32_t trn, int result, int operation, int datalen) {
    return bytes({static_cast<int>(trn & 0xFF), static_cast<int>(trn >> 8 & 0xFF), 0, 0, result,
                  operation, 0, 0, datalen & 0xFF, datalen >> 8});
}

// The instance's thread record has no state, so every operation goes
// straight to the connection.
class OisDriver : public ::testing::Test {
protected:
    void start(const settings_fill_t &fill = {}, int type = CONNECTOR_TYPE_OUTGOING) {
        pipe_ = std::make_unique<ucp_pipe>(name("oisdrv"), fill, type);
        ct_ = connectorthread_create(pipe_->cc(), 0);
        ct_update(ct_);
        ct_->state = ZUVTHREADSTATE_NULL;
    }
    void TearDown() override {
        connectorthread_free(ct_);
        pipe_.reset();
    }
    // Processes one operation as read from the peer.
    void process(const std::string &wire) {
        char buf[OIS_MAX_BODY];
        ois_op_t op;
        ois_op_init(&op, buf, sizeof buf);
        ois_parse_header(reinterpret_cast<const unsigned char *>(wire.data()), &op.header);
        vbuf_append2(&op.data, wire.data() + OIS_HEADER_LEN,
                     static_cast<int>(wire.size()) - OIS_HEADER_LEN);
        ASSERT_EQ(ois_parse_data(nullptr, &op), 0);
        ois_process(ct_, &op, nullptr);
        ois_op_clear(&op);
    }
    std::unique_ptr<ucp_pipe> pipe_;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(OisDriver, LoginCutsUserAndPadsPassword) {
    start([](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, QSP_KW_USERNAME, "abcdefghijklmnopqrst");
        qsp_option_add(&d->oh_default, QSP_KW_PASSWORD, "pwd");
    });
    ASSERT_EQ(ois_login(ct_, nullptr), 0);
    const std::string got = pipe_->received(300);
    ASSERT_EQ(got.size(), 10u + 1 + 16 + 6);
    EXPECT_EQ(got.substr(4, 2), bytes({0, OIS_LOGIN}));
    EXPECT_EQ(got.substr(10), bytes({16}) + "abcdefghijklmnop" + "pwd   ");
}

TEST_F(OisDriver, NoUserNameBindsAtOnce) {
    start();
    ASSERT_EQ(ois_login(ct_, nullptr), 0);
    EXPECT_EQ(cc_getstate(pipe_->cc()), ZUVTHREADSTATE_BOUND);
    EXPECT_EQ(pipe_->received(100), "");
}

TEST_F(OisDriver, DeleteIsNotSent) {
    start();
    QE *qe = qe_create();
    qe_option_addint(qe, QSP_KW_SMSCOP, QSP_SMSCOP_DELETE);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    vbuf_append(&pdu->msg, "x");
    EXPECT_EQ(ois_send(ct_, pdu), -1);
    EXPECT_EQ(pipe_->received(100), "");
    qepdu_free(pdu);
    qe_free2(qe, 0);
}

TEST_F(OisDriver, ServerRefusals) {
    start({}, CONNECTOR_TYPE_INCOMING);
    // SUBMITSM before LOGIN: RESULT 1, with the request's transaction number.
    const std::string sub = bytes({4,   0,   0, '1', '2', 0, 0, 0, 0, 0,   1,   4, 0, 0,
                                   '3', '4', 0, 0,   0,   0, 0, 2, 2, 'h', 'i', 0, 0});
    process(header(5, 0, OIS_SUBMITSM, static_cast<int>(sub.size())) + sub);
    EXPECT_EQ(pipe_->received(200), header(5, 1, OIS_SUBMITSM, 1) + bytes({1}));
    // STATUSREPORT: a header alone.
    process(header(6, 0, OIS_STATUSREPORT, 0));
    EXPECT_EQ(pipe_->received(200), header(6, 1, OIS_STATUSREPORT, 0));
    // EXTSUBMITSM received: RESULT 1.
    process(header(8, 0, OIS_EXTSUBMITSM, 0));
    EXPECT_EQ(pipe_->received(200), header(8, 1, OIS_EXTSUBMITSM, 1) + bytes({1}));
}

TEST_F(OisDriver, LoginResponseRefused) {
    start();
    process(header(1, 1, OIS_LOGIN, 1) + bytes({2}));
    EXPECT_EQ(pipe_->cc()->reason, 2);
    EXPECT_NE(cc_getstate(pipe_->cc()), ZUVTHREADSTATE_BOUND);
}

}  // namespace
