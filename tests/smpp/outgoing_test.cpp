// Outgoing message PDUs: what a part of a queue entry (or a report entry)
// becomes on the wire, checked on the encoded body.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// A session of an SMPP connector without a connector object: the settings
// and flag words the builders read.
struct Session {
    connector_settings_t cs{};
    connectorchild_t cc{};
    connectorthread_t ct{};
    // The defaults describe an outgoing 3.4 session; tests pass 33 or 50 where the protocol
    // version changes the result, and the incoming type for receipts sent to a client.
    explicit Session(int version = 34, int type = CONNECTOR_TYPE_OUTGOING) {
        cs.protocol = CONNECTOR_PROTOCOL_SMPP;
        cs.type = type;
        cs.force_dcs = -1;
        cs.billing_prefix = static_cast<char>(0x80);
        cs.smpp_ussd_service_op = -1;
        cs.replace_if_present = -1;
        cc.interfaceversion = version;
        cc.nameno = "(T,0)";
        // These pointers lead into the object itself, so a Session must not be copied or moved
        // after construction.
        ct.cc = &cc;
        ct.cs = &cs;
    }
};

struct QeDeleter {
    void operator()(QE *qe) const { qe_free(qe); }
};
struct PduDeleter {
    void operator()(qepdu_t *p) const { qepdu_free(p); }
};

// One part: the entry, its octets, optionally a concatenation header.
struct Part {
    // qe is declared before pdu so that it is destroyed after it: pdu->qe is a plain pointer to
    // the entry and stays valid while the pdu is being freed.
    std::unique_ptr<QE, QeDeleter> qe{qe_create()};
    std::unique_ptr<qepdu_t, PduDeleter> pdu{qepdu_create()};
    Part(const std::string &text, int charcode = QEPDU_CHARCODE_GSM) {
        pdu->qe = qe.get();
        pdu->charcode = charcode;
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
        vbuf_append(&pdu->sourceaddr, "4915100000001");
        vbuf_append(&pdu->destaddr, "4917200000002");
    }
    // Call it at most once for a part, because the udh pointer is overwritten without a look at
    // the old one. The builders turn the three numbers into a 6 octet header or into sar TLVs,
    // depending on flags and version.
    void concat(int ref, int max, int seq) {
        pdu->udh = udh_create(0);
        pdu->udh->concatref = ref;
        pdu->udh->concatmax = max;
        pdu->udh->concatseq = seq;
    }
};

// The built PDU, decoded back by the codec.
struct Built {
    // Has no value until build() stores the builder's result; 0 means that op holds the decoded
    // PDU, otherwise op is as smpp_op_init left it.
    int rc;
    smpp_op_t op;
    Built() { smpp_op_init(&op, nullptr, 0); }
    ~Built() { smpp_op_clear(&op); }
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    // Takes the length from the buffer, so values with zero octets, such as a header, come out
    // whole.
    std::string field(const vbuf_t &vb) const {
        return std::string(vbuf_notnull(&vb), vbuf_length(&vb));
    }
};

// Runs the builder on a part and decodes the encoded body again, so the tests check what a peer
// would read and not what the builder had in its fields. The part is only borrowed and can be
// built again with another session.
std::unique_ptr<Built> build(Session &s, Part &p, uint32_t command_id) {
    auto arg = std::make_unique<smpp_build_arg_t>();
    arg->command_id = static_cast<int>(command_id);
    arg->qepdu = p.pdu.get();
    // The op works on databuf inside the same allocation, so the encoded octets have to be copied
    // out before arg goes away.
    smpp_op_init(&arg->op, arg->databuf, sizeof arg->databuf);
    auto out = std::make_unique<Built>();
    // deliver_sm goes through the submit builder too; only data_sm has its own.
    out->rc = command_id == SMPP_DATA_SM ? smpp_build_data(&s.ct, arg.get())
                                         : smpp_build_submit(&s.ct, arg.get());
    if (out->rc == 0) {
        // Decode what was encoded, as the peer would.
        vbuf_append2(&out->op.data, vbuf_notnull(&arg->op.data), vbuf_length(&arg->op.data));
        // Only the body was encoded, so the command id is set by hand; the decoder needs it to
        // know which fields to expect.
        out->op.header.command_id = command_id;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(smpp_decode_body(&out->op, s.cc.interfaceversion), 0);
    }
    smpp_op_clear(&arg->op);
    return out;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    // The unsigned type matters: a plain char may be negative from 0x80 on, and c >> 4 would then
    // index before the digits.
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

TEST(SmppBuild, PlacementShortMessageOrPayload) {
    Session s;
    Part small(std::string(160, 'a'));
    small.concat(0x12, 2, 1);
    auto b = build(s, small, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    // 6 header octets and 160 of text make 166, which still fits the 254 octets of short_message.
    EXPECT_EQ(vbuf_length(&b->op.shortmessage), 166);
    EXPECT_EQ(hex(b->field(b->op.shortmessage).substr(0, 6)), "050003120201");
    EXPECT_EQ(vbuf_length(&b->op.message_payload), 0);
    EXPECT_EQ(b->op.esm_class, 0x40);

    // 250 + 6 = 256 octets is over the limit, so header and text move together to message_payload
    // and short_message is left empty.
    Part big(std::string(250, 'b'));
    big.concat(0x12, 2, 2);
    b = build(s, big, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(vbuf_length(&b->op.shortmessage), 0);
    EXPECT_EQ(vbuf_length(&b->op.message_payload), 256);

    // data_sm always carries the text in message_payload.
    Part d("hello");
    b = build(s, d, SMPP_DATA_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->field(b->op.message_payload), "hello");
}

TEST(SmppBuild, UdhViaOptionalAndVersion33) {
    Session s;
    s.ct.connector_flags[0] |= SMPP_F0_UDHVIAOPTIONAL;
    Part p("part one");
    p.concat(0x34, 3, 2);
    auto b = build(s, p, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->field(b->op.shortmessage), "part one");
    // With the concatenation in TLVs the text has no header in front, so the 0x40 bit must be
    // clear or the receiver would read "part one" as a header.
    EXPECT_EQ(b->op.esm_class & 0x40, 0);
    EXPECT_EQ(b->op.sar_msg_ref_num, 0x34);
    EXPECT_EQ(b->op.sar_total_segments, 3);
    EXPECT_EQ(b->op.sar_segment_seqnum, 2);

    // 3.3 has no TLVs: the header goes in front as octets with 0x40, so the
    // concatenation is not lost; a part that does not fit 254 octets fails.
    Session v33(33);
    v33.ct.connector_flags[0] |= SMPP_F0_UDHVIAOPTIONAL;
    b = build(v33, p, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->op.esm_class, 0x40);
    EXPECT_EQ(hex(b->field(b->op.shortmessage).substr(0, 6)), "050003340302");
    // -1 is what the decoded op holds for a TLV that did not arrive.
    EXPECT_EQ(b->op.sar_msg_ref_num, -1);
    // The text alone would fit; the 6 header octets bring it to 256, and 3.3 has no
    // message_payload to fall back on.
    Part long33(std::string(250, 'c'));
    long33.concat(1, 2, 1);
    EXPECT_EQ(build(v33, long33, SMPP_SUBMIT_SM)->rc, 11);
}

TEST(SmppBuild, RegisteredDelivery) {
    // The DLR bits against registered_delivery: 1 gives 0x01, 8 gives 0x02, and 2 adds 0x10, so 8
    // | 2 gives 0x12. 16 gives 3 only with version 50; with 34 it gives 0.
    struct {
        int dlr, version, expect;
    } cases[] = {{1, 34, 1},  {1 | 2, 34, 0x11}, {8, 34, 2}, {16, 34, 0},
                 {16, 50, 3}, {8 | 2, 34, 0x12}, {0, 34, 0}, {2, 34, 0x10}};
    for (auto &c : cases) {
        Session s(c.version);
        EXPECT_EQ(smpp_dlrvalue(&s.ct, c.dlr, SMPP_SUBMIT_SM, 0), c.expect)
            << c.dlr << " v" << c.version;
    }
    Session s;
    EXPECT_EQ(smpp_dlrvalue(&s.ct, 1, SMPP_DELIVER_SM, 1), 0);  // a receipt asks for nothing
}

TEST(SmppBuild, ReceiptAsDeliverAndSubmit) {
    Session in(34, CONNECTOR_TYPE_INCOMING);
    // The text must not show up: the receipt text is composed from the options set below.
    Part r("ignored");
    qe_option_addint(r.qe.get(), QSP_KW_MSGTYPE, 5);
    qe_option_addint(r.qe.get(), QSP_KW_STATUS, 1);
    qe_option_add(r.qe.get(), QSP_KW_MESSAGEIDIN, "1000000000000042");
    // Sent as three octets: a network type of 03, then the value with its high octet first, giving
    // 030105.
    qe_option_addint(r.qe.get(), QSP_KW_NETWORK_ERROR, 0x0105);
    qe_option_addtime(r.qe.get(), QSP_KW_STARTSECS, 1609502400);
    auto b = build(in, r, SMPP_DELIVER_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->op.esm_class, 0x04);
    EXPECT_EQ(b->op.registered_delivery, 0);
    EXPECT_EQ(b->op.message_state2, 2);
    EXPECT_EQ(b->field(b->op.receipted_message_id), "1000000000000042");
    EXPECT_EQ(hex(b->field(b->op.network_error_code)), "030105");
    // rfind with position 0 can only match at the very start, so this is a test for the prefix.
    EXPECT_EQ(b->field(b->op.shortmessage).rfind("id:1000000000000042 sub:001 dlvrd:001", 0), 0u);
    EXPECT_NE(b->field(b->op.shortmessage).find("stat:DELIVRD err:000"), std::string::npos);
    // The receipt travels back: source and destination exchanged.
    EXPECT_EQ(b->field(b->op.sourceaddr), "4917200000002");
    EXPECT_EQ(b->field(b->op.destaddr), "4915100000001");

    Session out(34);
    b = build(out, r, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    // The same report sent as submit_sm is marked 0x08 instead of 0x04, and no message state
    // arrives with it.
    EXPECT_EQ(b->op.esm_class, 0x08);
    EXPECT_EQ(b->op.message_state2, 0);
    Session out33(33);
    // With version 33 the report is refused with 6 and nothing is encoded.
    EXPECT_EQ(build(out33, r, SMPP_SUBMIT_SM)->rc, 6);
}

TEST(SmppBuild, TimesAndReferences) {
    Session s;
    s.ct.connector_flags[2] |= SMPP_F2_RELATIVE_DELTIME;
    Part p("x");
    qe_option_addtime(p.qe.get(), QSP_KW_STARTSECS, 1609502400);
    // The relative form is the distance from STARTSECS, not from the current time, so the result
    // is fixed: 90 seconds, written as 01 minute 30.
    qe_option_addtime(p.qe.get(), QSP_KW_DELTIME, 1609502400 + 90);
    auto b = build(s, p, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->field(b->op.schedule_delivery_time), "000000000130000R");

    // The relative flag is still set from above; USEDELTIME overrides it and the field goes out
    // empty.
    s.ct.connector_flags[0] |= SMPP_F0_USEDELTIME;
    b = build(s, p, SMPP_SUBMIT_SM);
    EXPECT_EQ(vbuf_length(&b->op.schedule_delivery_time), 0);

    // A relative delivery time past 32 bits is clamped, never wrapped.
    Session far;
    far.ct.connector_flags[2] |= SMPP_F2_RELATIVE_DELTIME;
    Part f("y");
    // The distance is INT32_MAX - 10 + 100, which is 90 more than a signed 32-bit number holds.
    qe_option_addtime(f.qe.get(), QSP_KW_STARTSECS, -100);
    qe_option_addtime(f.qe.get(), QSP_KW_DELTIME, INT32_MAX - 10);
    b = build(far, f, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(smpp_parsevp(nullptr, vbuf_tostring(&b->op.schedule_delivery_time), 0), INT32_MAX);

    // Relative validity period.
    Session r;
    r.ct.connector_flags[1] |= SMPP_F1_RELATIVE_VP;
    Part v("y");
    qe_option_addint(v.qe.get(), QSP_KW_VP, 86400);
    b = build(r, v, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->field(b->op.validity_period), "000001000000000R");
}

TEST(SmppBuild, CustomTlvs) {
    Session s;
    s.ct.connector_flags[1] |= SMPP_F1_ALLOW_CUSTOM_OPTIONS_OUT;
    Part p("x");
    qe_option_add(p.qe.get(), QSP_KW_SMPPOPTION, "0x1410:0102");
    qe_option_add(p.qe.get(), QSP_KW_SMPPOPTION, "0x1000:01");  // tag below 0x1400
    // 5200 is 0x1450 and so inside the allowed range; the three hex digits are the only reason to
    // drop this one.
    qe_option_add(p.qe.get(), QSP_KW_SMPPOPTION, "5200:abc");   // odd hex digits
    qe_option_add(p.qe.get(), QSP_KW_SMPPOPTION, "5201:0A0b");  // decimal tag
    auto b = build(s, p, SMPP_SUBMIT_SM);
    ASSERT_EQ(b->rc, 0);
    int len = 0;
    const char *v = qsp_oh_get2(&b->op.oh, 0x1410, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(hex(std::string(v, len)), "0102");
    EXPECT_EQ(qsp_oh_get(&b->op.oh, 0x1000), nullptr);
    EXPECT_EQ(qsp_oh_get(&b->op.oh, 5200), nullptr);
    v = qsp_oh_get2(&b->op.oh, 5201, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(hex(std::string(v, len)), "0a0b");

    // Without ALLOW_CUSTOM_OPTIONS_OUT nothing is added.
    Session plain;
    b = build(plain, p, SMPP_SUBMIT_SM);
    EXPECT_EQ(qsp_oh_get(&b->op.oh, 0x1410), nullptr);
}

TEST(SmppBuild, UserMessageReference) {
    Session s;
    Part p("x");
    // The reference is the low 16 bits of the id: 65537 is 0x10001, which leaves 1.
    qe_option_add(p.qe.get(), QSP_KW_ID, "65537");  // ends in 0x0001
    auto b = build(s, p, SMPP_SUBMIT_SM);
    EXPECT_EQ(b->op.user_message_reference, 1);
    Part q("x");
    // 32769 is 0x8001. Here the top bit of the 16 is set and no reference is sent, so the decoded
    // field stays at -1.
    qe_option_add(q.qe.get(), QSP_KW_ID, "32769");  // ends in 0x8001
    b = build(s, q, SMPP_SUBMIT_SM);
    EXPECT_EQ(b->op.user_message_reference, -1);
}

}  // namespace
