// SMPP codec on byte fixtures: every decode layout, TLV handling by session
// version, refusals of bodies that lie about their lengths, the encoders'
// exact bytes, framing limits over a real socket pair, and the PDU-log
// texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/connector/connector.h"
#include "foundation/vbuffmt.h"
#include "protocols/smpp/smpp.h"
#include "smpp_support.h"
#include "conntest.h"

using namespace smpptest;

namespace {

// Copies by length, not up to the first NUL, so binary fields compare in full.
std::string str(const vbuf_t &v) {
    return std::string(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v)));
}

// A decoded record over a fixture body.
struct Decoded {
    // The record works on the buf beside it, so a copy would point into the other object's storage
    // and clear the same fields twice. Copying is therefore deleted.
    smpp_op_t op;
    char buf[SMPP_READ_BUFFER + 2];
    int rc;
    // Sets up what the decoder needs without a socket: the command, the body length and the body
    // octets. The session version is the decimal 34 for SMPP 3.4, while the version octet inside a
    // bind is 0x34.
    Decoded(uint32_t command_id, const std::string &body, int version = 34) {
        smpp_op_init(&op, buf, sizeof buf);
        op.header.command_id = command_id;
        op.header.datalen = static_cast<int>(body.size());
        vbuf_append2(&op.data, body.data(), static_cast<int>(body.size()));
        rc = smpp_decode_body(&op, version);
    }
    ~Decoded() { smpp_op_clear(&op); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    // Returns nullptr when the decoder stored no option under that key, which the tests use to
    // show that something was left out.
    const qsp_option_t *opt(int key) const { return qsp_option_get0(&op.oh, key); }
};

// Returns the whole PDU, header included, so callers that want only the body must skip the first
// 16 octets.
std::string encode(smpp_op_t *op, int version = 34) {
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op, &out, version);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return s;
}

TEST(SmppDecode, BindCarriesCredentialsAndVersion) {
    std::string body =
        cstr("user") + cstr("secret") + cstr("VMA") + oct(0x34) + oct(1) + oct(2) + cstr("^44");
    Decoded d(SMPP_BIND_TRANSCEIVER, body);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(str(d.op.system_id), "user");
    EXPECT_EQ(str(d.op.password), "secret");
    EXPECT_EQ(str(d.op.system_type), "VMA");
    EXPECT_EQ(d.op.interface_version, 0x34);
    EXPECT_EQ(d.op.addr_ton, 1);
    EXPECT_EQ(d.op.addr_npi, 2);
    // The address range has no member of its own in the record; it is found in the option list.
    ASSERT_NE(d.opt(SMPP_F_ADDRESSRANGE), nullptr);
    EXPECT_STREQ(qsp_option_get(d.opt(SMPP_F_ADDRESSRANGE)), "^44");
}

TEST(SmppDecode, BindEndingEarlyIsVersion33) {
    // A bind cut after system_type fails to decode, but what was read
    // stands and the version reads as 3.3.
    Decoded d(SMPP_BIND_TRANSMITTER, cstr("u") + cstr("p") + cstr(""));
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.op.interface_version, 0x33);
}

TEST(SmppDecode, EveryLayout) {
    // query_sm
    {
        Decoded d(SMPP_QUERY_SM, cstr("abc") + oct(1) + oct(1) + cstr("4600"));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.messageid), "abc");
        EXPECT_EQ(d.op.sourceaddrton, 1);
        EXPECT_EQ(str(d.op.sourceaddr), "4600");
    }
    // query_sm_resp: final_date and error_code go to the option list
    {
        Decoded d(SMPP_RESP | SMPP_QUERY_SM, cstr("abc") + cstr("2601011200000") + oct(2) + oct(7));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.op.message_state, 2);
        ASSERT_NE(d.opt(SMPP_F_FINALDATE), nullptr);
        ASSERT_NE(d.opt(SMPP_F_ERRORCODE), nullptr);
        // The default of -1 can't be mistaken for the 7 in the body, so a value that failed to
        // convert would show.
        EXPECT_EQ(qsp_option_getint(d.opt(SMPP_F_ERRORCODE), -1), 7);
    }
    // submit_sm
    {
        Decoded d(SMPP_SUBMIT_SM, submit_body("4611", "4622", "hello", 0x40, 8));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.sourceaddr), "4611");
        EXPECT_EQ(str(d.op.destaddr), "4622");
        EXPECT_EQ(d.op.esm_class, 0x40);
        EXPECT_EQ(d.op.data_coding, 8);
        EXPECT_EQ(d.op.registered_delivery, 1);
        EXPECT_EQ(d.op.sm_length, 5);
        EXPECT_EQ(str(d.op.shortmessage), "hello");
    }
    // deliver_sm: the times and default message id are read, not kept
    {
        // After the two addresses come esm_class 4, protocol and priority 0, the two times, then
        // three zero octets, default message id 9, sm_length 2 and the text. The 9 and both times
        // must be stepped over correctly for "hi" to come out, yet the record shows 0 and empty
        // strings for them.
        std::string b = cstr("") + oct(1) + oct(1) + cstr("1") + oct(1) + oct(1) + cstr("2") +
                        oct(4) + oct(0) + oct(0) + cstr("260101000000000+") +
                        cstr("000001000000000R") + oct(0) + oct(0) + oct(0) + oct(9) + oct(2) +
                        "hi";
        Decoded d(SMPP_DELIVER_SM, b);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(vbuf_length(&d.op.schedule_delivery_time), 0);
        EXPECT_EQ(vbuf_length(&d.op.validity_period), 0);
        EXPECT_EQ(d.op.sm_default_msg_id, 0);
        EXPECT_EQ(d.op.esm_class, 4);
        EXPECT_EQ(str(d.op.shortmessage), "hi");
    }
    // replace_sm has no TLVs, even on 3.4
    {
        // The validity period is kept here, unlike in deliver_sm. The TLV behind the text is left
        // unread and isn't an error either.
        std::string b = cstr("id9") + oct(1) + oct(1) + cstr("46") + cstr("") +
                        cstr("000001000000000R") + oct(1) + oct(0) + oct(3) + "new" +
                        tlv(0x1400, "x");
        Decoded d(SMPP_REPLACE_SM, b);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.messageid), "id9");
        EXPECT_EQ(str(d.op.validity_period), "000001000000000R");
        EXPECT_EQ(str(d.op.shortmessage), "new");
        EXPECT_EQ(d.opt(0x1400), nullptr);
    }
    // cancel_sm
    {
        std::string b =
            cstr("CMT") + cstr("id1") + oct(1) + oct(1) + cstr("11") + oct(2) + oct(3) + cstr("22");
        Decoded d(SMPP_CANCEL_SM, b);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.service_type), "CMT");
        EXPECT_EQ(str(d.op.messageid), "id1");
        EXPECT_EQ(d.op.destaddrton, 2);
        EXPECT_EQ(d.op.destaddrnpi, 3);
        EXPECT_EQ(str(d.op.destaddr), "22");
    }
    // data_sm with its payload
    {
        // data_sm has no short message field, so smpp_op_message has to take the text from the
        // message_payload TLV, tag 0x0424.
        std::string b = cstr("") + oct(1) + oct(1) + cstr("1") + oct(1) + oct(1) + cstr("2") +
                        oct(0) + oct(1) + oct(0) + tlv(0x0424, "payload");
        Decoded d(SMPP_DATA_SM, b);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.op.registered_delivery, 1);
        int len = 0;
        const char *m = smpp_op_message(&d.op, &len);
        EXPECT_EQ(std::string(m, static_cast<size_t>(len)), "payload");
    }
    // deliver_sm_resp and data_sm_resp: message_id, then TLVs
    {
        Decoded d(SMPP_RESP | SMPP_DATA_SM, cstr("77") + tlv(0x001D, "why"));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.messageid), "77");
        EXPECT_EQ(str(d.op.additional_status_info_text), "why");
    }
    // submit_sm_resp: empty body allowed, id read otherwise
    {
        // A submit_sm_resp without even the NUL of an empty message id is accepted.
        Decoded e(SMPP_RESP | SMPP_SUBMIT_SM, "");
        EXPECT_EQ(e.rc, 0);
        Decoded d(SMPP_RESP | SMPP_SUBMIT_SM, cstr("1A"));
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.messageid), "1A");
    }
    // bind response with sc_interface_version
    {
        Decoded d(SMPP_RESP | SMPP_BIND_TRANSCEIVER, cstr("SMSC") + tlv(0x0210, oct(0x34)));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(str(d.op.system_id), "SMSC");
        EXPECT_EQ(d.op.sc_interface_version, 0x34);
    }
    // an unknown command's body is not decoded
    {
        // Text without a NUL would fail as a C-string, so rc 0 shows that the decoder didn't try
        // to read it.
        Decoded d(0x00000099, "garbage without any NUL");
        EXPECT_EQ(d.rc, 0);
    }
}

TEST(SmppDecode, TlvsDependOnVersion) {
    // One body serves both versions, so every difference below comes from the version argument
    // alone.
    std::string body =
        submit_body("1", "2", "") + tlv(0x0424, "long text") + tlv(0x1400, "\x01\x02");
    Decoded v33(SMPP_SUBMIT_SM, body, 33);
    // On 3.3 the octets behind the message are ignored rather than refused.
    ASSERT_EQ(v33.rc, 0);
    EXPECT_EQ(vbuf_length(&v33.op.message_payload), 0);
    EXPECT_EQ(v33.opt(0x1400), nullptr);

    Decoded v34(SMPP_SUBMIT_SM, body, 34);
    ASSERT_EQ(v34.rc, 0);
    int len = 0;
    const char *m = smpp_op_message(&v34.op, &len);
    EXPECT_EQ(std::string(m, static_cast<size_t>(len)), "long text");
    const qsp_option_t *o = v34.opt(0x1400);
    ASSERT_NE(o, nullptr);
    // A tag the codec doesn't know is kept as raw octets under its own number, so its length has
    // to be fetched together with the value.
    EXPECT_EQ(o->valuetype, QSP_TYPE_STRING);
    int olen = 0;
    const char *ov = qsp_option_get2(o, &olen);
    EXPECT_EQ(std::string(ov, static_cast<size_t>(olen)), std::string("\x01\x02", 2));
}

TEST(SmppDecode, KnownTlvsLandInTheirFields) {
    // Each value differs from the initial state of its field, and the list mixes one-, two- and
    // four-octet integers with strings. TLVs that have a member of their own are checked there,
    // the others through the option list.
    std::string body = submit_body("1", "2", "x") + tlv(0x020C, be(0x1234, 2)) +
                       tlv(0x020E, oct(3)) + tlv(0x020F, oct(2)) + tlv(0x020A, be(80, 2)) +
                       tlv(0x020B, be(9200, 2)) + tlv(0x0204, be(7, 2)) + tlv(0x0427, oct(2)) +
                       tlv(0x001E, std::string("abc\0\0", 5)) +
                       tlv(0x0423, std::string("\x03\x00\x01", 3)) + tlv(0x0017, be(3600, 4)) +
                       tlv(0x0005, oct(1)) + tlv(0x0426, oct(1)) + tlv(0x0019, oct(1)) +
                       tlv(0x0501, oct(2)) + tlv(0x000E, oct(1));
    Decoded d(SMPP_SUBMIT_SM, body);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.op.sar_msg_ref_num, 0x1234);
    EXPECT_EQ(d.op.sar_total_segments, 3);
    EXPECT_EQ(d.op.sar_segment_seqnum, 2);
    EXPECT_EQ(d.op.sourceport, 80);
    EXPECT_EQ(d.op.destport, 9200);
    EXPECT_EQ(d.op.user_message_reference, 7);
    EXPECT_EQ(d.op.message_state2, 2);
    EXPECT_EQ(str(d.op.receipted_message_id), "abc");  // trailing NULs cut
    // The count of 3 includes the zero octet in the middle, so this field is treated as binary and
    // not cut like the receipted message id.
    EXPECT_EQ(vbuf_length(&d.op.network_error_code), 3);
    EXPECT_EQ(d.op.qos_time_to_live, 3600);
    EXPECT_EQ(d.op.dest_addr_subunit, 1);
    EXPECT_EQ(d.op.more_messages_to_send, 1);
    // Tags without a member go to the option list with a type of their own: 0x0019 and 0x0501 read
    // back as integers, while 0x000E stays a string.
    ASSERT_NE(d.opt(0x0019), nullptr);
    EXPECT_EQ(qsp_option_getint(d.opt(0x0019), -1), 1);
    ASSERT_NE(d.opt(0x0501), nullptr);
    EXPECT_EQ(qsp_option_getint(d.opt(0x0501), -1), 2);
    ASSERT_NE(d.opt(0x000E), nullptr);
    EXPECT_EQ(d.opt(0x000E)->valuetype, QSP_TYPE_STRING);
}

// Bodies whose lengths lie: the mandatory part refuses the whole PDU, the
// TLV part stops where it can no longer trust the bytes.
TEST(SmppDecode, LyingLengths) {
    struct Case {
        const char *what;
        std::string body;
        // Expected result of the decode: -1 when the mandatory part is damaged, 0 when only the
        // TLV part is.
        int rc;
        bool payload;  // the TLV after the damage was read
    };
    // With an empty text the last octet of this body is sm_length. The first case replaces it with
    // 10 while only the five octets of "short" follow, and the TLV cases append to it unchanged.
    std::string head = submit_body("1", "2", "");
    std::vector<Case> cases = {
        {"sm_length past the end", head.substr(0, head.size() - 1) + oct(10) + "short", -1, false},
        {"C-string without NUL", cstr("") + oct(1) + oct(1) + "12345", -1, false},
        {"missing integer octet", cstr("") + oct(1), -1, false},
        {"TLV longer than the body", head + be(0x0424, 2) + be(50, 2) + "abc", 0, false},
        {"zero-length one-octet TLV", head + tlv(0x020E, "") + tlv(0x0424, "p"), 0, false},
        {"two-octet TLV too short", head + tlv(0x020C, oct(1)) + tlv(0x0424, "p"), 0, false},
        {"three stray octets", head + "\x04\x24\x00", 0, false},
        {"good TLV", head + tlv(0x0424, "p"), 0, true},
    };
    for (const auto &c : cases) {
        Decoded d(SMPP_SUBMIT_SM, c.body);
        EXPECT_EQ(d.rc, c.rc) << c.what;
        // The payload TLV placed behind a damaged one serves as the witness. It is well formed, so
        // its absence shows that decoding stopped at the damage instead of skipping over it.
        EXPECT_EQ(vbuf_length(&d.op.message_payload) > 0, c.payload) << c.what;
    }
}

TEST(SmppEncode, BindResponseByVersion) {
    smpp_op_t op;
    char buf[SMPP_BUILD_BUFFER];
    smpp_op_init(&op, buf, sizeof buf);
    // The members are the body length, command, status and transaction number. The length stays 0
    // because the encoder works out the wire length from what it writes.
    op.header = {0, SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, 7};
    smpp_op_setfield_str(&op, &op.system_id, "gw");
    op.sc_interface_version = 0x34;
    EXPECT_EQ(encode(&op),
              pdu(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, 7, cstr("gw") + tlv(0x0210, oct(0x34))));
    // The TLV depends on the version set in the record: encode still passes 34 as the session
    // version, yet 0x33 here drops it.
    op.sc_interface_version = 0x33;
    EXPECT_EQ(encode(&op), pdu(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, 7, cstr("gw")));
    // A refused bind is answered with the bare header; even the system_id that is still set is
    // left out.
    op.header.command_status = 0x0E;
    EXPECT_EQ(encode(&op), pdu(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0x0E, 7, ""));
    smpp_op_clear(&op);
}

TEST(SmppEncode, DataSmResponseReasonText) {
    smpp_op_t op;
    char buf[SMPP_BUILD_BUFFER];
    smpp_op_init(&op, buf, sizeof buf);
    op.header = {0, SMPP_RESP | SMPP_DATA_SM, 0x45, 3};
    // A failure without a reason text has an empty body, without so much as an empty message id.
    EXPECT_EQ(encode(&op), pdu(SMPP_RESP | SMPP_DATA_SM, 0x45, 3, ""));
    // The ten octets are eight characters and two explicit NULs. The encoder writes nine, so the
    // text goes out with exactly one NUL.
    smpp_op_setfield(&op, &op.additional_status_info_text, "no route\0\0", 10);
    EXPECT_EQ(encode(&op),
              pdu(SMPP_RESP | SMPP_DATA_SM, 0x45, 3, tlv(0x001D, std::string("no route\0", 9))));
    // The status picks the body. With 0 the message id is written and the reason text, still set
    // in the record, is not.
    op.header.command_status = 0;
    smpp_op_setfield_str(&op, &op.messageid, "42");
    EXPECT_EQ(encode(&op), pdu(SMPP_RESP | SMPP_DATA_SM, 0, 3, cstr("42")));
    smpp_op_clear(&op);
}

TEST(SmppEncode, SubmitRoundTripKeepsEveryField) {
    smpp_op_t op;
    char buf[SMPP_BUILD_BUFFER];
    smpp_op_init(&op, buf, sizeof buf);
    op.header = {0, SMPP_SUBMIT_SM, 0, 9};
    smpp_op_setfield_str(&op, &op.sourceaddr, "4611");
    smpp_op_setfield_str(&op, &op.destaddr, "4622");
    smpp_op_setfield_str(&op, &op.validity_period, "000001000000000R");
    smpp_op_setfield_str(&op, &op.shortmessage, std::string(160, 'a').c_str());
    // Integers in a fresh record start at -1, not 0, so the fields this test relies on are set
    // explicitly.
    op.sourceaddrton = op.sourceaddrnpi = op.destaddrton = op.destaddrnpi = 1;
    op.esm_class = 0x40;
    op.registered_delivery = 1;
    op.replace_if_present = 0;
    op.data_coding = 0;
    op.sar_msg_ref_num = 300;
    op.sar_total_segments = 2;
    op.sar_segment_seqnum = 1;
    qsp_option_add2(&op.oh, 0x1410, "\x01\x02", 2);
    qsp_option_add2(&op.oh, SMPP_F_ADDRESSRANGE, "x", 1);  // no TLV tag: left out
    std::string wire = encode(&op);
    smpp_op_clear(&op);

    // Decoded takes a body only, so the header of four 4-octet integers is cut off.
    Decoded d(SMPP_SUBMIT_SM, wire.substr(16));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(str(d.op.sourceaddr), "4611");
    EXPECT_EQ(str(d.op.validity_period), "000001000000000R");
    EXPECT_EQ(str(d.op.shortmessage), std::string(160, 'a'));
    EXPECT_EQ(d.op.sar_msg_ref_num, 300);
    EXPECT_EQ(d.op.sar_total_segments, 2);
    EXPECT_EQ(d.op.sar_segment_seqnum, 1);
    ASSERT_NE(d.opt(0x1410), nullptr);
    // Exactly one option came back: 0x1410 made the trip as a TLV, and the address range did not.
    // The sar values don't count, as they have members of their own.
    EXPECT_EQ(qsp_oh_noptions(&d.op.oh), 1);
    // 3.3 writes no TLVs at all
    smpp_op_init(&op, buf, sizeof buf);
    op.header = {0, SMPP_SUBMIT_SM, 0, 9};
    // On 3.4 this value would go out as a TLV, so the size check below would notice if 3.3 wrote
    // it too.
    op.sar_msg_ref_num = 1;
    std::string v33 = encode(&op, 33);
    // 16 octets of header and 17 of empty mandatory fields: five C-strings of one NUL each
    // (service type, two addresses, two times) and twelve single octets (four for the address
    // types, seven from esm_class to the default message id, and sm_length).
    EXPECT_EQ(v33.size(), 16u + 17u);
    smpp_op_clear(&op);
}

TEST(SmppOp, DupCopiesBodyAndStrings) {
    Decoded d(SMPP_SUBMIT_SM, submit_body("11", "22", "text"));
    ASSERT_EQ(d.rc, 0);
    // The copy belongs to the caller and is released with smpp_op_free; the record inside d is
    // still cleared by its own destructor.
    smpp_op_t *copy = smpp_op_dup(&d.op);
    EXPECT_EQ(str(copy->destaddr), "22");
    EXPECT_EQ(str(copy->data), str(d.op.data));
    EXPECT_EQ(copy->esm_class, -1);  // integers stay at their initial values
    smpp_op_free(copy);
}

TEST(SmppOp, LongFieldsOutgrowTheStore) {
    std::string big(3000, 'x');
    smpp_op_t *op = smpp_op_create();
    smpp_op_setfield_str(op, &op->shortmessage, big.c_str());
    smpp_op_setfield_str(op, &op->message_payload, big.c_str());  // beyond the store: heap
    // Source and target are the same buffer here, so the setter must not release or overwrite the
    // old content before it has copied the first 10 characters.
    smpp_op_setfield(op, &op->shortmessage, vbuf_notnull(&op->shortmessage), 10);  // own content
    EXPECT_EQ(str(op->shortmessage), big.substr(0, 10));
    EXPECT_EQ(str(op->message_payload), big);
    smpp_op_free(op);
}

TEST(SmppNames, OpAndFieldNames) {
    EXPECT_STREQ(smpp_opname(0x80000103u), "DATA_SM_RESP");
    EXPECT_STREQ(smpp_opname(0x00000102u), "ALERT_NOTIFICATION");
    // An unknown command still gets a printable text, whereas an unknown field name is nullptr.
    // Callers must check the latter before they print it.
    EXPECT_STREQ(smpp_opname(0x12345u), "UNKNOWN");
    EXPECT_STREQ(smpp_fieldname(0x0424), "MESSAGEPAYLOAD");
    EXPECT_STREQ(smpp_fieldname(SMPP_F_SOURCEADDR), "SOURCEADDR");
    EXPECT_STREQ(smpp_fieldname(0x1000000E), "SOURCEADDR_READABLE");
    EXPECT_EQ(smpp_fieldname(0x1400), nullptr);
}

TEST(SmppLogLine, TextsOfEnquireLinkAndBind) {
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    smpp_header_t h{0, SMPP_ENQUIRE_LINK, 0, 5};
    smpp_op_t op;
    // A record without a store of its own is enough here, since an enquire_link carries no fields.
    smpp_op_init(&op, nullptr, 0);
    smpp_pdu_texts(&h, &op, 0, &a, &b, &c);
    EXPECT_STREQ(vbuf_tostring(&a), "0x00000015 (ENQUIRE_LINK)");
    EXPECT_STREQ(vbuf_tostring(&b), "status:0 trn:5");
    EXPECT_STREQ(vbuf_tostring(&c), "datalen:0");

    Decoded d(SMPP_BIND_TRANSMITTER,
              cstr("user") + cstr("s3cret") + cstr("") + oct(0x34) + oct(0) + oct(0) + cstr(""));
    // The length comes from the decoded record, so the header matches the body it describes.
    smpp_header_t hb{d.op.header.datalen, SMPP_BIND_TRANSMITTER, 0, 1};
    vbuf_t x, y, z;
    vbuf_init0(&x);
    vbuf_init0(&y);
    vbuf_init0(&z);
    smpp_pdu_texts(&hb, &d.op, 0, &x, &y, &z);
    std::string fields = vbuf_tostring(&z);
    EXPECT_NE(fields.find(" PASSWORD:***"), std::string::npos) << fields;
    // Looks for the password anywhere in the text, so a leak under another field name would fail
    // as well.
    EXPECT_EQ(fields.find("s3cret"), std::string::npos) << fields;
    // The log prints integers in decimal: 0x34 is 52.
    EXPECT_NE(fields.find(" INTERFACEVERSION:52"), std::string::npos) << fields;
    EXPECT_NE(fields.find(" SYSTEMID:user"), std::string::npos) << fields;
    for (vbuf_t *v : {&a, &b, &c, &x, &y, &z}) vbuf_freeptr(v);
    smpp_op_clear(&op);
}

TEST(SmppLogLine, HiddenMessageAndHexFields) {
    Decoded d(SMPP_SUBMIT_SM, submit_body("1", "2", "AB") + tlv(0x1400, "\x01"));
    smpp_header_t h{d.op.header.datalen, SMPP_SUBMIT_SM, 0, 2};
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    smpp_pdu_texts(&h, &d.op, 0, &a, &b, &c);
    std::string shown = vbuf_tostring(&c);
    // 0x1400 is 5120 in decimal. The tag has no name, so the log shows a question mark with the
    // number, and the value in hex.
    EXPECT_NE(shown.find(" ?5120:01"), std::string::npos) << shown;
    // The message text is logged as hex too: "AB" is 41 42.
    EXPECT_NE(shown.find(" SHORTMESSAGE:4142"), std::string::npos) << shown;
    // The buffer starts empty again, so the search after the second call can't find the text of
    // the first.
    vbuf_freeptr(&c);
    vbuf_init0(&c);
    // With the third argument at 1 the message is left out altogether, name included, rather than
    // masked like a password.
    smpp_pdu_texts(&h, &d.op, 1, &a, &b, &c);
    EXPECT_EQ(std::string(vbuf_tostring(&c)).find("SHORTMESSAGE"), std::string::npos);
    for (vbuf_t *v : {&a, &b, &c}) vbuf_freeptr(v);
}

// Framing over a socket pair: the reader trusts command_length only within
// its limits.
class SmppFraming : public ::testing::Test {
protected:
    // Builds a session without connecting: one end of a socket pair is armed as the connection of
    // the instance, the other end plays the remote side. The counter gives every test a connector
    // name of its own.
    void SetUp() override {
        static int n = 0;
        c_ = test_connector("smppframe" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0);
        cc_ = connectorchild_create(c_, 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[1];
        connector_arm_connection(cc_, sv[0]);
        // No bind takes place here, so the version that a bind would settle is set by hand.
        cc_->interfaceversion = 34;
    }
    void TearDown() override {
        close(peer_);
        connectorchild_destroy(cc_);
    }
    // Loops because write may accept only part of the data. It blocks while the socket buffer is
    // full, so large PDUs have to be sent from a second thread.
    void send(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(peer_, bytes.data() + off, bytes.size() - off);
            // A failed assertion leaves only this helper; the calling test goes on and then fails
            // at its own read.
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    // Sets a fresh deadline for each PDU, so time spent on an earlier read isn't charged to the
    // next one.
    int read(smpp_op_t *op) {
        deadline_t dl;
        deadline_init(10, &dl);
        return smpp_read_operation(cc_, op, &dl);
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    int peer_ = -1;
};

TEST_F(SmppFraming, LengthLimits) {
    char buf[SMPP_READ_BUFFER + 2];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);

    send(pdu(SMPP_ENQUIRE_LINK, 0, 5, ""));
    EXPECT_EQ(read(&op), 0);
    EXPECT_EQ(op.header.datalen, 0);
    EXPECT_EQ(op.header.trn, 5);

    // 100016 octets in all: accepted, an unknown body is not decoded.
    std::thread writer([&] { send(pdu(0x00000099, 0, 6, std::string(100000, 'z'))); });
    // The read has to run while the writer is still sending, as 100016 octets may not fit into the
    // socket buffer. The join comes after it for the same reason.
    EXPECT_EQ(read(&op), 0);
    writer.join();
    EXPECT_EQ(op.header.datalen, 100000);
    EXPECT_EQ(vbuf_length(&op.data), 100000);

    // The header claims 100017 octets, one more than the PDU accepted above, and no body follows.
    // The reader therefore has to refuse it on the header alone instead of waiting for the rest.
    send(pdu(SMPP_SUBMIT_SM, 0, 7, "", 100017));
    EXPECT_EQ(read(&op), SMPP_READ_TOO_LONG);
    // The refused PDU leaves no command in the record, but its transaction number is still there.
    EXPECT_EQ(op.header.command_id, 0u);
    EXPECT_EQ(op.header.trn, 7);
    smpp_op_clear(&op);
}

TEST_F(SmppFraming, ShortLengthAndBadBody) {
    char buf[SMPP_READ_BUFFER + 2];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    // 15 is one less than the header itself, so no valid PDU can have this length.
    send(pdu(SMPP_SUBMIT_SM, 0, 8, "", 15));
    EXPECT_EQ(read(&op), SMPP_READ_TOO_SHORT);
    EXPECT_EQ(op.header.trn, 8);
    smpp_op_clear(&op);

    smpp_op_init(&op, buf, sizeof buf);
    std::string bad = submit_body("1", "2", "");
    bad.back() = 20;  // sm_length 20, nothing follows
    // Both PDUs go out together. The bad one has a correct command_length and lies only in its
    // body, so the reader can take it off the stream whole and leave the enquire_link untouched.
    send(pdu(SMPP_SUBMIT_SM, 0, 9, bad) + pdu(SMPP_ENQUIRE_LINK, 0, 10, ""));
    EXPECT_EQ(read(&op), SMPP_READ_BAD_BODY);
    EXPECT_EQ(op.header.trn, 9);
    smpp_op_clear(&op);
    // The stream stays in step: the next PDU reads whole.
    smpp_op_init(&op, buf, sizeof buf);
    // If the reader had followed sm_length 20, it would have eaten the 16 octets of this PDU and
    // lost its place.
    EXPECT_EQ(read(&op), 0);
    EXPECT_EQ(op.header.trn, 10);
    smpp_op_clear(&op);
}

TEST_F(SmppFraming, SilenceAndPartialHeader) {
    char buf[SMPP_READ_BUFFER + 2];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    deadline_t dl;
    deadline_init(1, &dl);
    // Nothing was sent, so the deadline passes before the first octet. That result, -1, differs
    // from the -2 for a PDU that has begun.
    EXPECT_EQ(smpp_read_operation(cc_, &op, &dl), -1);
    // Five of the 16 header octets, with the length given explicitly because the string starts
    // with NULs.
    send(std::string("\x00\x00\x00\x10\x00", 5));
    // The first deadline has run out by now, so the second read needs a new one to have time for
    // the partial header.
    deadline_init(1, &dl);
    EXPECT_EQ(smpp_read_operation(cc_, &op, &dl), -2);
    smpp_op_clear(&op);
}

}  // namespace
