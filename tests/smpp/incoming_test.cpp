// Incoming message PDUs: the entry a submit_sm becomes, and the statuses of
// refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// Holds by value the settings, child and thread structures that smpp_make_entry reads, so no
// connector has to run. Whatever the constructor does not set stays zero.
struct Session {
    connector_settings_t cs{};
    connectorchild_t cc{};
    connectorthread_t ct{};
    Session() {
        cs.protocol = CONNECTOR_PROTOCOL_SMPP;
        cs.type = CONNECTOR_TYPE_INCOMING;
        cs.force_dcs = -1;
        cc.interfaceversion = 34;
        cc.nameno = "(T,0)";
        // ct points into this same object, so a Session has to stay where it was built: the ct of
        // a copy would still refer to the cs and cc of the first one.
        ct.cc = &cc;
        ct.cs = &cs;
        ct.connector_flags[1] |= SMPP_F1_ALLOW_CUSTOM_OPTIONS_IN;
    }
};

// A submit_sm as it stands after decoding: the fields are filled directly and no octets are
// parsed. Copying is deleted because both copies would clear the same op in their destructors.
struct Op {
    smpp_op_t op;
    Op() {
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = SMPP_SUBMIT_SM;
        smpp_op_setfield_str(&op, &op.sourceaddr, "4915100000001");
        smpp_op_setfield_str(&op, &op.destaddr, "4917200000002");
        op.esm_class = 0;
        op.data_coding = 0;
        op.priority_flag = 0;
        op.protocol_id = 0;
        op.registered_delivery = 0;
        smpp_op_setfield_str(&op, &op.shortmessage, "hello");
    }
    ~Op() { smpp_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
};

// The result of one take(). status has no value until take() writes it; qe, when an entry was
// made, is owned here and freed at the end of the scope.
struct Taken {
    int status;
    QE *qe = nullptr;
    ~Taken() {
        if (qe) qe_free(qe);
    }
};

// Use a fresh Taken for each call: the entry pointer is written through &t.qe, and nothing here
// frees an entry that is already held there.
void take(Session &s, Op &o, Taken &t, connectorchild_t *partner = nullptr) {
    t.status = smpp_make_entry(&s.ct, &o.op, partner, &t.qe);
}

TEST(SmppEntry, PlainMessage) {
    Session s;
    Op o;
    Taken t;
    take(s, o, t);
    ASSERT_EQ(t.status, 0);
    ASSERT_NE(t.qe, nullptr);
    EXPECT_STREQ(qe_option_get(t.qe, QSP_KW_SOURCEADDR), "4915100000001");
    EXPECT_STREQ(qe_option_get(t.qe, QSP_KW_DESTADDR), "4917200000002");
    int len = 0;
    const char *m = qe_get_message(t.qe, &len, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m, len), "hello");
    // With registered_delivery 0 the option is absent, not stored as 0.
    EXPECT_EQ(qe_option_get(t.qe, QSP_KW_DLR), nullptr);
}

TEST(SmppEntry, RegisteredDeliveryToReportRequest) {
    // Pairs of registered_delivery and expected DLR. The low two bits select 1, 8 or 16, and 0x10
    // adds 2, so 0x11 gives 1 + 2 = 3. The last -1 is the default passed to qe_option_getint and
    // means that no option was set.
    const int cases[][2] = {{0x01, 1}, {0x11, 3}, {0x02, 8}, {0x03, 16}, {0x10, 2}, {0x00, -1}};
    for (auto &c : cases) {
        Session s;
        Op o;
        o.op.registered_delivery = c[0];
        Taken t;
        take(s, o, t);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_DLR, -1), c[1]) << c[0];
    }
}

TEST(SmppEntry, ValidityAndSchedule) {
    connectorchild_t partner{};
    {
        Session s;
        Op o;
        // The SMPP time format is YYMMDDhhmmss, one digit of tenths, two of UTC offset and a sign;
        // R makes it relative. Here only the day field is 01, so the period is 86400 seconds.
        smpp_op_setfield_str(&o.op, &o.op.validity_period, "000001000000000R");
        Taken t;
        take(s, o, t, &partner);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_VP, -1), 86400);
    }
    {
        // 15 characters: ignored, the qos_time_to_live TLV stands.
        Session s;
        Op o;
        smpp_op_setfield_str(&o.op, &o.op.validity_period, "00000100000000R");
        o.op.qos_time_to_live = 600;
        Taken t;
        take(s, o, t, &partner);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_VP, -1), 600);
    }
    {
        // A schedule in the past sets no DELTIME; one in the future does.
        Session s;
        Op o;
        // An absolute time, 1 January 2001 at midnight with offset 00, so it is past on every run.
        smpp_op_setfield_str(&o.op, &o.op.schedule_delivery_time, "010101000000000+");
        Taken t;
        take(s, o, t);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(qe_option_gettime(t.qe, QSP_KW_DELTIME, -1), -1);
        Op f;
        // Relative again: minutes 01 and seconds 30, hence the 90 seconds checked below.
        smpp_op_setfield_str(&f.op, &f.op.schedule_delivery_time, "000000000130000R");
        Taken u;
        // Read before the entry is made, so DELTIME cannot be lower than before + 90. The upper
        // bound of 91 allows the clock to tick over once in between.
        const time_t before = xgetsecs2("test");
        take(s, f, u);
        ASSERT_EQ(u.status, 0);
        EXPECT_GE(qe_option_gettime(u.qe, QSP_KW_DELTIME, -1), before + 90);
        EXPECT_LE(qe_option_gettime(u.qe, QSP_KW_DELTIME, -1), before + 91);
    }
}

TEST(SmppEntry, HeaderAndOptions) {
    Session s;
    Op o;
    o.op.esm_class = 0x40 | 0x80 | 0x02;
    // The first octet, 5, counts the header octets after it, so the header takes 6 octets: element
    // 0x00 of length 3 with reference 0x2A, 2 parts, part 1. Only "ab" is left as the message.
    const unsigned char sm[] = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01, 'a', 'b'};
    smpp_op_setfield(&o.op, &o.op.shortmessage, sm, sizeof sm);
    o.op.dest_addr_subunit = 2;
    o.op.more_messages_to_send = 1;
    // The leading 0x80 is not part of the stored id; BILLINGID is expected to be just "B1".
    const unsigned char billing[] = {0x80, 'B', '1'};
    smpp_op_setfield(&o.op, &o.op.billing_id, billing, sizeof billing);
    const unsigned char custom[] = {0x01, 0x02};
    // 0x1410 is 5136 in decimal, and the entry keeps a custom TLV as decimal tag, colon and hex
    // octets: "5136:0102".
    qsp_option_add2(&o.op.oh, 0x1410, custom, sizeof custom);
    qsp_option_add2(&o.op.oh, 0x13FF, custom, sizeof custom);  // below the custom range
    Taken t;
    take(s, o, t);
    ASSERT_EQ(t.status, 0);
    int len = 0;
    const char *m = qe_get_message(t.qe, &len, nullptr);
    EXPECT_EQ(std::string(m, len), "ab");
    // The length has to come from the call, since the second octet of the header is zero and would
    // end a C string after one character.
    const char *udh = qe_option_get2(t.qe, QSP_KW_ORIGINAL_UDH, &len);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_REPLYPATH, 0), 1);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_MESSAGEMODE, 0), 2);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_CONCATSMSREF, -1), 0x2A);
    // Subunit 2 becomes message class 1: the two numberings are one apart here.
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_MSGCLASS, -1), 1);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_MMS, -1), 1);
    EXPECT_STREQ(qe_option_get(t.qe, QSP_KW_BILLINGID), "B1");
    EXPECT_STREQ(qe_option_get(t.qe, QSP_KW_SMPPOPTION), "5136:0102");
}

TEST(SmppEntry, SarTlvsWithoutHeader) {
    Session s;
    Op o;
    // esm_class stays 0, so no header is looked for in the text and the three TLVs alone supply
    // the concatenation options.
    o.op.sar_msg_ref_num = 7;
    o.op.sar_total_segments = 3;
    o.op.sar_segment_seqnum = 2;
    Taken t;
    take(s, o, t);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_CONCATSMSREF, -1), 7);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_CONCATSMSMAX, -1), 3);
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_CONCATSMSSEQ, -1), 2);
}

TEST(SmppEntry, Refusals) {
    {
        // The header announces more octets than the message holds.
        Session s;
        Op o;
        o.op.esm_class = 0x40;
        // 0x09 announces a header of 10 octets in all, but only 4 are there.
        const unsigned char sm[] = {0x09, 0x00, 0x03, 0x2A};
        smpp_op_setfield(&o.op, &o.op.shortmessage, sm, sizeof sm);
        Taken t;
        take(s, o, t);
        EXPECT_EQ(t.status, 0xC0);
        EXPECT_EQ(t.qe, nullptr);
    }
    {
        Session s;
        s.ct.connector_flags[0] |= SMPP_F0_REJECT_EMPTY;
        Op o;
        smpp_op_setfield(&o.op, &o.op.shortmessage, "", 0);
        Taken t;
        take(s, o, t);
        EXPECT_EQ(t.status, 0x01);
    }
    // Pairs of internal result and SMPP command_status. Several results share one status: 11 and
    // 20 both become 0x45 (submit failed), 17 and 8 both become 0x14 (queue full).
    const int statuses[][2] = {{0, 0}, {11, 0x45}, {20, 0x45}, {19, 0x62}, {17, 0x14}, {8, 0x14}};
    for (auto &c : statuses) EXPECT_EQ(smpp_received_status(c[0]), c[1]) << c[0];
}

}  // namespace

namespace {
TEST(SmppEntry, Latin1TextIsKeptWithItsCode) {
    Session s;
    Op o;
    o.op.data_coding = 3;
    // Four Latin-1 letters, one octet each. In UTF-8 they would take eight octets, so the
    // comparison below also shows that the text was not converted.
    const unsigned char sm[] = {0xC4, 0xE4, 0xF6, 0xFC};
    smpp_op_setfield(&o.op, &o.op.shortmessage, sm, sizeof sm);
    Taken t;
    take(s, o, t);
    ASSERT_EQ(t.status, 0);
    int len = 0;
    const char *m = qe_get_message(t.qe, &len, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m, len), std::string(reinterpret_cast<const char *>(sm), sizeof sm));
    EXPECT_EQ(qe_option_getint(t.qe, QSP_KW_CHARCODE, -1), 3);
}
}  // namespace
