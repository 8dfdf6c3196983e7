// Receipts received from an SMS centre reach the report matcher: the
// message they report on gets its report message on the receiving side.
#include <gtest/gtest.h>

#include <string>

#include "../sessions/dlr_fixture.h"
#include "store/seqno.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

class SmppReceiptMatch : public dlrtest::DlrFixture {
protected:
    connectorthread_t ct{};
    smpp_op_t op;

    void SetUp() override {
        DlrFixture::SetUp();
        start(BACKEND_LEVELDB);
        // Report messages get their ids from the sequence store.
        ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
        connectors();
        ct.cc = cc_out;
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = SMPP_DELIVER_SM;
        op.esm_class = 0x04;
        // From the recipient back to the sender.
        smpp_op_setfield_str(&op, &op.sourceaddr, "4917012345");
        smpp_op_setfield_str(&op, &op.destaddr, "4711");
    }
    void TearDown() override {
        smpp_op_clear(&op);
        qe_seqno_shutdown();
        DlrFixture::TearDown();
    }

    int receive(const std::string &text) {
        smpp_op_setfield(&op, &op.shortmessage, text.data(), static_cast<int>(text.size()));
        return smpp_handle_dlr(&ct, &op, &op.header, nullptr, nullptr);
    }

    // The report messages waiting for alice on the receiving connector.
    std::vector<int> reports() {
        std::vector<int> statuses;
        for (QE *qe : take(in, "alice")) {
            statuses.push_back(qe_option_getint(qe, QSP_KW_STATUS, -1));
            qe_free2(qe, 0);
        }
        for (QE *qe : take(in)) {
            statuses.push_back(qe_option_getint(qe, QSP_KW_STATUS, -1));
            qe_free2(qe, 0);
        }
        return statuses;
    }
};

const char kText[] =
    "id:12345 sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 stat:DELIVRD "
    "err:000 text:hello";

TEST_F(SmppReceiptMatch, TextIdFindsTheMessage) {
    submit_id("1000000000000001", "12345");
    EXPECT_EQ(receive(kText), 0);
    EXPECT_EQ(reports(), std::vector<int>{1});
}

TEST_F(SmppReceiptMatch, ReceiptedMessageIdWins) {
    submit_id("1000000000000002", "67890");
    smpp_op_setfield(&op, &op.receipted_message_id, "67890", 5);
    EXPECT_EQ(receive(kText), 0);
    EXPECT_EQ(reports(), std::vector<int>{1});
}

TEST_F(SmppReceiptMatch, MessageStateOverridesAnUnknownStat) {
    submit_id("1000000000000003", "777");
    // Without the TLV the stat is not understood: answered, not matched.
    EXPECT_EQ(receive("id:777 done date:2101011201 stat:XYZ"), 0);
    EXPECT_TRUE(reports().empty());
    op.message_state2 = 2;
    EXPECT_EQ(receive("id:777 done date:2101011201 stat:XYZ"), 0);
    EXPECT_EQ(reports(), std::vector<int>{1});
}

// A receipt whose message still waits for the id its answer brings (a
// centre with separate transmit and receive sessions) is answered with a
// temporary error, and matched when it comes again after the id; a receipt
// that nothing waits for is answered and dropped as before.
TEST_F(SmppReceiptMatch, ReceiptBeforeItsIdComesAgain) {
    struct Case {
        const char *what;
        const char *dest;  // of the message sent without its id yet; null: none
        bool ours;         // the receipt is sent on an incoming connector
        int status;
    };
    const Case cases[] = {
        {"its message waits for its id", "4917012345", false, SMPP_ESME_RX_T_APPN},
        {"as SMSC", "4917012345", true, SMPP_ESME_RMSGQFUL},
        {"a message to someone else waits", "4917099999", false, 0},
        {"nothing waits", nullptr, false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = "10000000000001" + std::to_string(10 + n);
        // Each case's receipt has its own next-hop id: a receipt for a
        // record that has just ended is taken as a repeat.
        const std::string hop = std::to_string(12345 + n++);
        std::string text = kText;
        text.replace(text.find("12345"), 5, hop);
        QE *qe = message(id, "4711", c.dest != nullptr ? c.dest : "4917012345");
        // Without a waiting message the one sent was answered already.
        submit(qe, DLRV_FINAL, c.dest != nullptr ? nullptr : "99999");
        ct.cc = c.ours ? cc_in : cc_out;
        EXPECT_EQ(receive(text), c.status);
        EXPECT_TRUE(reports().empty());
        if (c.status != 0) {
            // The answer brings the id; the receipt sent again matches.
            dlr_update(cc_out, qe, hop.c_str());
            ct.cc = cc_out;
            EXPECT_EQ(receive(text), 0);
            EXPECT_EQ(reports(), std::vector<int>{1});
        }
        ct.cc = cc_out;
        test_dlr_drop(id);
        qe_free0(qe);
    }
}

TEST_F(SmppReceiptMatch, FixedWidthLayout) {
    submit_id("1000000000000004", "0000000123");
    EXPECT_EQ(receive("000000012300100121010112002101011201DELIVRD000"), 0);
    EXPECT_EQ(reports(), std::vector<int>{1});
}

TEST_F(SmppReceiptMatch, NetworkErrorCode) {
    submit_id("1000000000000005", "555");
    const unsigned char nec[] = {0x03, 0x00, 0x22};
    smpp_op_setfield(&op, &op.network_error_code, nec, 3);
    EXPECT_EQ(receive("id:555 done date:2101011201 stat:UNDELIV err:034"), 0);
    EXPECT_EQ(reports(), std::vector<int>{3});
}

}  // namespace
