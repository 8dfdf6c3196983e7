// SMPP driver pieces without a peer: SMSC ids with HEXID, the ids in our
// answers, sequence numbers at their wrap, the UCP-to-SMPP table and its
// file, retry hints, the PDU-log line as the file gets it, and the
// profiling entry of a processed PDU.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/connector.h"
#include "core/connutil.h"
#include "core/connector_send.h"
#include "message/qe.h"
#include "core/qeutil.h"
#include "foundation/logsummary.h"
#include "protocols/smpp/smpp.h"
#include "smpp_session.h"
#include "store/tcdriver.h"

namespace {

std::string hexdec(const std::string &in) {
    vbuf_t out;
    vbuf_init0(&out);
    int rc = smpp_hex_to_decimal(in.c_str(), static_cast<int>(in.size()), &out);
    std::string s = rc == 0 ? vbuf_tostring(&out) : "(kept)";
    vbuf_freeptr(&out);
    return s;
}

TEST(SmppIds, HexToDecimal) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"1A", "26"},
        {"1a", "26"},
        {"FFFFFFFFFFFFFFF", "1152921504606846975"},     // 15 digits
        {"10000000000000000", "18446744073709551616"},  // 17 digits
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},  // 32
        {std::string(40, 'A'), "(kept)"},  // too long
        {"12G4", "(kept)"},  // not hexadecimal: a partial number would match wrong receipts
        {"", "(kept)"},
    };
    for (const auto &c : cases) EXPECT_EQ(hexdec(c.in), c.out) << c.in;
}

TEST(SmppIds, AnswerIdIsUppercaseHexWithHexid) {
    connector_t *c = test_connector("smppids", CONNECTOR_TYPE_INCOMING, 0);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "1000000000000026");
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    smpp_add_message_id(c, qe, &op);
    EXPECT_STREQ(vbuf_tostring(&op.messageid), "1000000000000026");
    connector_setflags(c, 0, 0x400000);
    smpp_add_message_id(c, qe, &op);
    EXPECT_STREQ(vbuf_tostring(&op.messageid), "38D7EA4C6801A");
    connector_clearflags(c, 0, 0x400000);
    smpp_op_clear(&op);
    qe_free(qe);
}

TEST(SmppIds, SequenceNumbersWrapToOne) {
    connector_t *c =
        test_connector("smpptrn", CONNECTOR_TYPE_OUTGOING, 0, [](connector_settings_t *d) {
            d->protocol = CONNECTOR_PROTOCOL_SMPP;
            d->first_trn = 0x7FFFFFFF;
        });
    connectorchild_t *cc = connectorchild_create(c, 0);
    EXPECT_EQ(cc->trn, 0x7FFFFFFF);
    EXPECT_EQ(cc_trninc(cc), 0x7FFFFFFF);
    EXPECT_EQ(cc_trninc(cc), 1);
    connectorchild_destroy(cc);
}

TEST(SmppTables, UcpToSmppDefaultsAndFile) {
    connector_settings_t d{};
    smpp_install(&d);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 6, 0xFF), 0x0B);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 104, 0xFF), 0x14);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 99, 0xFF), 0xFF);
    EXPECT_EQ(d.hooks.func_login, smpp_login);
    EXPECT_EQ(d.hooks.func_readoperation, smpp_readop);

    std::string file = smpp_test_users("6 69\n");  // any private file
    d.ucp_to_smpp_map_file = strdup(file.c_str());
    EXPECT_EQ(smpp_install(&d), 0);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 6, 0xFF), 0x45);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 7, 0xFF), 0x0D);  // the others stay
    free(d.ucp_to_smpp_map_file);
    d.ucp_to_smpp_map_file = strdup("/nonexistent/ucpmap");
    EXPECT_EQ(smpp_install(&d), -1);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 6, 0xFF), 0x0B);  // the built-in table still answers
    free(d.ucp_to_smpp_map_file);
    map_free(d.ucp_to_smpp_map);
}

TEST(SmppHooks, RetryHintsForQueueFullAndThrottled) {
    connector_t *c = test_connector("smppretry", CONNECTOR_TYPE_OUTGOING, 0);
    connectorchild_t *cc = connectorchild_create(c, 0);
    smpp_update_retries(cc, 0, 4, 0x58);
    EXPECT_EQ(cc->retryflags & 1, 0);
    smpp_update_retries(cc, 1, 4, 0x45);
    EXPECT_EQ(cc->retryflags & 1, 0);
    smpp_update_retries(cc, 1, 4, 0x14);
    EXPECT_EQ(cc->retryflags & 1, 1);
    EXPECT_EQ(cc->holddelay.tv_sec, 1);
    connectorchild_destroy(cc);
}

TEST(SmppLog, FileLineOfAnEnquireLink) {
    connector_t *c = test_connector("A", CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        smpp_install(d);
    });
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    connectorchild_t *cc = connectorchild_create(c, 0);
    std::string text;
    {
        log_lines capture;
        smpp_header_t h{0, SMPP_ENQUIRE_LINK, 0, 5};
        smpp_pdudump(cc, &h, nullptr, 1);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        smpp_op_setfield_str(&op, &op.system_id, "esme");
        smpp_op_setfield_str(&op, &op.password, "Very$ecret");
        smpp_header_t b{20, SMPP_BIND_TRANSMITTER, 0, 6};
        smpp_pdudump(cc, &b, &op, 0);
        smpp_op_clear(&op);
        text = capture.stop();
    }
    EXPECT_NE(text.find("(A,0) Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:5 datalen:0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(A,0) Write op:0x00000002 (BIND_TRANSMITTER) status:0 trn:6 datalen:20 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PASSWORD:***"), std::string::npos) << text;
    EXPECT_EQ(text.find("Very$ecret"), std::string::npos) << text;
    connectorchild_destroy(cc);
}

TEST(SmppLog, ProcessedPduCompletesItsProfilingEntry) {
    connector_t *c = test_connector("P", CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        smpp_install(d);
    });
    connectorchild_t *cc = connectorchild_create(c, 0);
    connectorthread_t *ct = connectorthread_create(cc, CT_READER);
    std::string text;
    profiling_setvalues(1, 0);
    {
        log_lines capture;
        // Needs no answer, so nothing is written on the absent connection.
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = smpp_header_t{0, SMPP_ALERT_NOTIFICATION, 0, 7};
        EXPECT_EQ(smpp_process(ct, &op, nullptr), 0);
        smpp_op_clear(&op);
        text = capture.stop();
    }
    profiling_setvalues(0, 0);
    EXPECT_NE(text.find(" on: incoming ALERT_NOTIFICATION (0x00000102) on (P,0)\n"),
              std::string::npos)
        << text;
    connectorthread_free(ct);
    connectorchild_destroy(cc);
}

}  // namespace
