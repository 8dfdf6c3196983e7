// Answers a proxied SMPP peer gets later, written on the session the
// request came from: a message once its partner answered, a receipt once
// the client it went to answered. A raw client on 127.0.0.1 reads them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/connector.h"
#include "core/qeutil.h"
#include "message/qe.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "smpp_session.h"
#include "smpp_support.h"

namespace {

constexpr int KEY_USERNAME = 22;
using namespace smpptest;

class SmppDelayedAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        std::string users = smpp_test_users("alice secret\n");
        c_ = smpp_test_incoming(
            "smppdelayed" + std::to_string(n++), users,
            [](connector_settings_t *d) { qsp_option_add(&d->oh_default, KEY_USERNAME, "gw"); });
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(smpp_test_port(c_)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        std::string bind =
            pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                cstr("alice") + cstr("secret") + cstr("") + oct(0x34) + oct(0) + oct(0) + cstr(""));
        ASSERT_EQ(write(fd_, bind.data(), bind.size()), static_cast<ssize_t>(bind.size()));
        std::string r = read_pdu(5000);
        ASSERT_GE(r.size(), 16u);
        ASSERT_EQ(r.substr(4, 8), be(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 4) + be(0, 4));
        cc_ = connector_getchild(c_, 0);
        ASSERT_NE(cc_, nullptr);
        ASSERT_TRUE(test_wait([this] { return cc_getstate(cc_) == ZUVTHREADSTATE_BOUND; }, 5000));
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        if (c_ != nullptr) smpp_test_stop(c_);
    }
    // One whole PDU, or what arrived within ms.
    std::string read_pdu(int ms) {
        std::string got;
        char buf[512];
        while (got.size() < 16 ||
               got.size() < static_cast<size_t>((static_cast<unsigned char>(got[2]) << 8) |
                                                static_cast<unsigned char>(got[3]))) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    static std::string header(uint32_t command_id, uint32_t status, uint32_t trn) {
        return be(command_id, 4) + be(status, 4) + be(trn, 4);
    }
    QE *proxied(const char *id, uint32_t command_id, int trn) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id);
        qe->proxydata = smpp_pd_create(cc_, command_id, trn);
        qe->post_response = smpp_post_response;
        return qe;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    int fd_ = -1;
};

// The partner's answer: the client's own sequence number and the entry's
// id; a failure with no partner to name the error gives 0xFF. Either way
// the entry answers only once.
TEST_F(SmppDelayedAnswer, MessageAnsweredWithItsSequenceNumber) {
    QE *qe = proxied("4711", SMPP_SUBMIT_SM, 77);
    smpp_post_response(nullptr, qe, 0);
    EXPECT_EQ(qe->proxydata, nullptr);
    EXPECT_EQ(qe->post_response, nullptr);
    std::string r = read_pdu(5000);
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), header(SMPP_RESP | SMPP_SUBMIT_SM, 0, 77));
    EXPECT_EQ(r.substr(16), cstr("4711"));
    qe_free(qe);

    qe = proxied("4712", SMPP_DATA_SM, 78);
    smpp_post_response(nullptr, qe, 0x45);
    r = read_pdu(5000);
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), header(SMPP_RESP | SMPP_DATA_SM, 0xFF, 78));
    qe_free(qe);
}

// A receipt passed on: deliver_sm_resp with its sequence number, 0x0C when
// no record matched (11), else 0, and never a message id.
TEST_F(SmppDelayedAnswer, ReceiptAnsweredAfterTheClient) {
    const struct {
        int status;
        uint32_t want;
    } cases[] = {{11, 0x0C}, {1, 0}, {0, 0}};
    int trn = 55;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        smpp_pd_t *pd = smpp_pd_create(cc_, SMPP_DELIVER_SM, trn);
        smpp_post_dlr_response(nullptr, pd, c.status);
        free(pd);
        std::string r = read_pdu(5000);
        ASSERT_GE(r.size(), 16u);
        EXPECT_EQ(r.substr(4, 12),
                  header(SMPP_RESP | SMPP_DELIVER_SM, c.want, static_cast<uint32_t>(trn)));
        // A refusal has no body.
        EXPECT_EQ(r.substr(16), c.want == 0 ? std::string(1, '\0') : std::string());
        trn++;
    }
    // A proxied deliver_sm answered through the entry carries no id either.
    QE *qe = proxied("4713", SMPP_DELIVER_SM, 60);
    smpp_post_response(nullptr, qe, 0);
    std::string r = read_pdu(5000);
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), header(SMPP_RESP | SMPP_DELIVER_SM, 0, 60));
    EXPECT_EQ(r.substr(16), std::string(1, '\0'));
    qe_free(qe);
}

// The request's session was replaced (another instance at its number) and
// nobody else is its partner: nothing is written, the proxy data still
// goes, and an entry of another driver's proxy data is left alone.
TEST_F(SmppDelayedAnswer, GoneSessionIsNotAnswered) {
    QE *qe = proxied("4714", SMPP_SUBMIT_SM, 80);
    static_cast<smpp_pd_t *>(qe->proxydata)->cc = nullptr;
    smpp_post_response(nullptr, qe, 0);
    EXPECT_EQ(qe->proxydata, nullptr);
    EXPECT_EQ(qe->post_response, nullptr);
    EXPECT_EQ(read_pdu(300), "");
    qe_free(qe);

    qe = qe_create();
    int other = 0;
    qe->proxydata = &other;
    smpp_post_response(nullptr, qe, 0);
    EXPECT_EQ(qe->proxydata, &other);
    qe->proxydata = nullptr;
    qe_free(qe);
    EXPECT_EQ(read_pdu(300), "");
}

}  // namespace
