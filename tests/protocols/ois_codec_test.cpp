// OIS codec on byte fixtures: the SUBMITSM layout, the text escaping, body
// parsing with hostile lengths, and the reader of a connection with its
// limits (cut-off header, oversize body, byte-at-a-time peer).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/connector/connector.h"
#include "message/qspoption.h"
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

void set(vbuf_t *v, const std::string &s) {
    vbuf_freeptr(v);
    vbuf_init0(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

std::string str(const vbuf_t *v) {
    return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
}

std::string encode(ois_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(op, &out);
    std::string s = str(&out);
    vbuf_freeptr(&out);
    return s;
}

// Parses a whole operation (header and body) into op: ois_parse_data's result.
int parse(ois_op_t *op, const std::string &wire) {
    ois_parse_header(reinterpret_cast<const unsigned char *>(wire.data()), &op->header);
    vbuf_append2(&op->data, wire.data() + OIS_HEADER_LEN,
                 static_cast<int>(wire.size()) - OIS_HEADER_LEN);
    return ois_parse_data(nullptr, op);
}

std::string header(uint32_t trn, int result, int operation, int datalen) {
    return bytes({static_cast<int>(trn & 0xFF), static_cast<int>(trn >> 8 & 0xFF),
                  static_cast<int>(trn >> 16 & 0xFF), static_cast<int>(trn >> 24), result,
                  operation, 0, 0, datalen & 0xFF, datalen >> 8});
}

std::string times14() {
    return std::string(OIS_TIME_LEN, '0');
}

std::string with_header(int operation, const std::string &body, int result = 0) {
    return header(7, result, operation, static_cast<int>(body.size())) + body;
}

// The SUBMITSM the fixture below shows: destination 0612 (TON 1, NPI 1),
// originator 46 (TON 5), VPTYPE 2, UDH bit, SMEREFNO 0x01020304.
const std::string SUBMIT_FIXTURE = header(0x0102, 0, OIS_SUBMITSM, 36) +
                                   bytes({6,    0x90, 1, '0', '6', '1', '2',  // destination
                                          2,                                  // DUPMSGBEHAVIOR
                                          4,    3,    2, 1,                   // SMEREFNO
                                          1,                                  // PRIORITY
                                          4,    0xD0, 0, '4', '6',            // originator
                                          2,    0xA7,                         // VPTYPE 2, VPREL
                                          0,                                  // DCS
                                          255,                                // STATUSREPORTREQ
                                          0,                                  // PROTOCOLID
                                          0x02,     // SUBMISSIONOPTIONS: UDH
                                          8,    8,  // SMTEXTSIZEC, count
                                          5,    0,    3, 9,   2,   1,   'h', 'i',  // UDH and text
                                          0,    0});  // SUBLOGICALSMENUMBER

TEST(OisCodec, SubmitEqualsFixture) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    op.header.operation = OIS_SUBMITSM;
    op.header.trn = 0x0102;
    set(&op.msisdn, "0612");
    op.dest_addr_ton = 1;
    op.dest_addr_npi = 1;
    set(&op.orig_addr, "46");
    op.orig_addr_ton = 5;
    op.dup_msg_behavior = 2;
    op.sme_ref_no = 0x01020304;
    op.priority = 1;
    op.vp_type = 2;
    op.vp_relative = 0xA7;
    op.status_report_request = 255;
    op.protocol_id = 0;
    op.submission_options = OIS_OPT_UDH;
    set(&op.sm_text, std::string("\x05\x00\x03\x09\x02\x01hi", 8));
    op.sub_logical_sme_number = 0;
    EXPECT_EQ(encode(&op), SUBMIT_FIXTURE);
    ois_op_clear(&op);

    // And back: every field where it was.
    ois_op_t in;
    ois_op_init(&in, nullptr, 0);
    ASSERT_EQ(parse(&in, SUBMIT_FIXTURE), 0);
    EXPECT_EQ(in.header.trn, 0x0102u);
    EXPECT_EQ(str(&in.msisdn), "0612");
    EXPECT_EQ(in.dest_addr_ton, 1);
    EXPECT_EQ(in.dest_addr_npi, 1);
    EXPECT_EQ(str(&in.orig_addr), "46");
    EXPECT_EQ(in.orig_addr_ton, 5);
    EXPECT_EQ(in.sme_ref_no, 0x01020304u);
    EXPECT_EQ(in.vp_type, 2);
    EXPECT_EQ(in.vp_relative, 0xA7);
    EXPECT_EQ(in.submission_options, OIS_OPT_UDH);
    EXPECT_EQ(in.sm_text_size_c, 8);
    EXPECT_EQ(str(&in.sm_text), std::string("\x05\x00\x03\x09\x02\x01hi", 8));
    ois_op_clear(&in);
}

TEST(OisCodec, CharcodeOptionAndLoginLayout) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    op.header.operation = OIS_LOGIN;
    set(&op.username, "user");
    set(&op.password, "abc");
    EXPECT_EQ(encode(&op), header(0, 0, OIS_LOGIN, 11) + bytes({4}) + "user" + "abc   ");
    ois_op_clear(&op);
    // A header-only response for operations without a response body.
    ois_op_init(&op, nullptr, 0);
    op.header.result = 1;
    op.header.operation = OIS_STATUSREPORT;
    op.result = 1;
    EXPECT_EQ(encode(&op), header(0, 1, OIS_STATUSREPORT, 0));
    ois_op_clear(&op);
}

TEST(OisCodec, Escaping) {
    struct row {
        std::string raw, escaped;
    } rows[] = {
        {"\x1B", "^["},
        {"\x7F", "^~"},
        {"\xFF", "~~"},
        {"\xA5", "`%"},
        {"\\", "\\\\"},
        {"^", "\\^"},
        {"`", "\\`"},
        {"~", "\\~"},
        {"\x80", "~@"},
        {"\x9F", "~_"},
        {"\x00", std::string("^@")},
        {"plain text", "plain text"},
    };
    rows[10].raw = std::string(1, '\0');
    for (const auto &r : rows) {
        vbuf_t out;
        vbuf_init0(&out);
        ois_encode_message(reinterpret_cast<const unsigned char *>(r.raw.data()),
                           static_cast<int>(r.raw.size()), &out);
        EXPECT_EQ(str(&out), r.escaped) << r.escaped;
        vbuf_freeptr(&out);
        vbuf_init0(&out);
        ois_decode_message(reinterpret_cast<const unsigned char *>(r.escaped.data()),
                           static_cast<int>(r.escaped.size()), &out);
        EXPECT_EQ(str(&out), r.raw) << r.escaped;
        vbuf_freeptr(&out);
    }
    // Every byte survives the round trip.
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
    vbuf_t e, d;
    vbuf_init0(&e);
    vbuf_init0(&d);
    ois_encode_message(reinterpret_cast<const unsigned char *>(all.data()), 256, &e);
    ois_decode_message(reinterpret_cast<const unsigned char *>(vbuf_notnull(&e)), vbuf_length(&e),
                       &d);
    EXPECT_EQ(str(&d), all);
    vbuf_freeptr(&e);
    vbuf_freeptr(&d);
}

// DELIVERSM body with a text count of n followed by tail.
std::string deliver_body(int count, const std::string &tail) {
    return bytes({4, 0, 0, '1', '2', 1, 0, 0, 0, 3, 0, 0, '9', 0, 0, 0, 5, count}) + tail;
}

TEST(OisCodec, HostileBodies) {
    const std::string times = std::string(28, '0');
    struct row {
        const char *what;
        int operation;
        std::string body;
        int want;
    } rows[] = {
        {"text count 0 read up to NUL", OIS_DELIVERSM,
         deliver_body(0, std::string("hello\0", 6) + times), 0},
        {"text count 0 without NUL", OIS_DELIVERSM, deliver_body(0, "hello"), -1},
        {"string count past the body", OIS_DELIVERSM, deliver_body(200, "short"), -1},
        {"address length 0", OIS_DELIVERSM, bytes({0, 0, 0, 0, 0, 0, 0}), -1},
        {"address length 1", OIS_DELIVERSM, bytes({1, 0, 0, 0, 0, 0, 0}), -1},
        {"address past the body", OIS_DELIVERSM, bytes({40, 0, 0, '1'}), -1},
        {"int4 cut", OIS_DELIVERSM, bytes({2, 0, 0, 1, 2}), -1},
        {"empty SUBMITSM", OIS_SUBMITSM, "", -1},
        {"login name longer than the body", OIS_LOGIN, bytes({16}) + "ab", -1},
        {"login without password", OIS_LOGIN, bytes({2}) + "ab", -1},
    };
    for (const auto &r : rows) {
        ois_op_t op;
        ois_op_init(&op, nullptr, 0);
        EXPECT_EQ(parse(&op, with_header(r.operation, r.body)), r.want) << r.what;
        if (r.want == 0) {
            EXPECT_EQ(str(&op.sm_text), "hello") << r.what;
        }
        ois_op_clear(&op);
    }
}

TEST(OisCodec, SmeRefNoWithTopBitIsRead) {
    // A valid operation whose SMEREFNO has the top bit set stays readable.
    std::string wire = SUBMIT_FIXTURE;
    for (int i = 0; i < 4; i++) wire[OIS_HEADER_LEN + 8 + i] = '\xFF';
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    ASSERT_EQ(parse(&op, wire), 0);
    EXPECT_EQ(op.sme_ref_no, 0xFFFFFFFFu);
    ois_op_clear(&op);
}

TEST(OisCodec, SubmitResponse) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    ASSERT_EQ(parse(&op, with_header(OIS_SUBMITSM, bytes({0, 0x39, 0x30, 0, 0}) + times14(), 1)),
              0);
    EXPECT_EQ(op.result, 0);
    EXPECT_EQ(op.smsc_ref_no, 12345u);
    ois_op_clear(&op);
    ois_op_init(&op, nullptr, 0);
    ASSERT_EQ(parse(&op, with_header(OIS_SUBMITSM, bytes({2}), 1)), 0);
    EXPECT_EQ(op.result, 2);
    ois_op_clear(&op);
}

TEST(OisCodec, Names) {
    EXPECT_STREQ(ois_opname(OIS_SUBMITSM), "SUBMITSM");
    EXPECT_STREQ(ois_opname(OIS_EXTSTATUSREPORT), "EXTSTATUSREPORT");
    EXPECT_STREQ(ois_opname(12), "UNKNOWN");
    EXPECT_STREQ(ois_opname(200), "UNKNOWN");
    EXPECT_STREQ(ois_fieldname(1), "ACCEPTTIME");
    EXPECT_STREQ(ois_fieldname(68), "DESTADDRNPI");
    EXPECT_EQ(ois_fieldname(69), nullptr);
    EXPECT_EQ(ois_fieldname(0), nullptr);
}

TEST(OisCodec, PduTextsMaskPassword) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    ASSERT_EQ(parse(&op, with_header(OIS_LOGIN, bytes({4}) + "user" + "secret")), 0);
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    ois_pdu_texts(&op, &a, &b, &c);
    EXPECT_EQ(str(&a), "13 (LOGIN)");
    EXPECT_EQ(str(&b), "trn:7");
    EXPECT_EQ(str(&c), "datalen:11 USERNAME:user PASSWORD:***");
    for (vbuf_t *v : {&a, &b, &c}) vbuf_freeptr(v);
    ois_op_clear(&op);
}

// --- the reader -------------------------------------------------------------------

class OisRead : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ois_timing;
        ois_timing.idle_tenths = 2;
        pipe_ = std::make_unique<ucp_pipe>(name("oisread"));
    }
    void TearDown() override {
        pipe_.reset();
        ois_timing = saved_;
    }
    int read(ois_op_t *op) {
        deadline_t dl;
        deadline_init(5, &dl);
        return ois_read_operation(pipe_->cc(), op, &dl);
    }
    ois_timing_t saved_;
    std::unique_ptr<ucp_pipe> pipe_;
};

TEST_F(OisRead, NothingThenOperation) {
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    EXPECT_EQ(read(&op), -1);
    pipe_->send(SUBMIT_FIXTURE);
    EXPECT_EQ(read(&op), 0);
    EXPECT_EQ(str(&op.msisdn), "0612");
    ois_op_clear(&op);
}

TEST_F(OisRead, HeaderOfNineBytesThenSilence) {
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    pipe_->send(SUBMIT_FIXTURE.substr(0, 9));
    EXPECT_EQ(read(&op), -2);
    ois_op_clear(&op);
}

TEST_F(OisRead, BodyCutShort) {
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    pipe_->send(SUBMIT_FIXTURE.substr(0, 20));
    EXPECT_EQ(read(&op), -2);
    ois_op_clear(&op);
}

TEST_F(OisRead, OversizeBodyDiscardedThenNextRead) {
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    std::thread writer([this] {
        pipe_->send(header(9, 0, OIS_SUBMITSM, 60000) + std::string(60000, 'x'));
        pipe_->send(SUBMIT_FIXTURE);
    });
    EXPECT_EQ(read(&op), OIS_READ_TOO_LONG);
    EXPECT_EQ(op.header.trn, 9u);
    EXPECT_EQ(read(&op), 0);
    EXPECT_EQ(str(&op.orig_addr), "46");
    writer.join();
    ois_op_clear(&op);
}

TEST_F(OisRead, BadBodyKeepsTheStream) {
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    pipe_->send(with_header(OIS_DELIVERSM, bytes({1, 0, 0, 0})) + SUBMIT_FIXTURE);
    EXPECT_EQ(read(&op), OIS_READ_BAD_BODY);
    ois_op_clear(&op);
    ois_op_init(&op, buf, sizeof buf);
    EXPECT_EQ(read(&op), 0);
    ois_op_clear(&op);
}

TEST_F(OisRead, OneByteAtATime) {
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    std::thread writer([this] {
        for (char ch : SUBMIT_FIXTURE) {
            pipe_->send(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int rc = -1;
    for (int i = 0; i < 50 && rc == -1; i++) rc = read(&op);
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(str(&op.sm_text).substr(6), "hi");
    ois_op_clear(&op);
}

}  // namespace
