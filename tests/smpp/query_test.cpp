// query_sm, cancel_sm and replace_sm as the gateway writes them for QUERY,
// DELETE and MODIFY entries: the fields read back by the codec, and tshark's
// SMPP dissector on the octets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// An outgoing 3.4 session with all flag words zero; tests that need hexadecimal ids set
// SMPP_F0_HEXID themselves. ct points at members of the same object, so it must not be copied.
struct Session {
    connector_settings_t cs{};
    connectorchild_t cc{};
    connectorthread_t ct{};
    Session() {
        cs.protocol = CONNECTOR_PROTOCOL_SMPP;
        cs.type = CONNECTOR_TYPE_OUTGOING;
        cs.force_dcs = -1;
        cc.interfaceversion = 34;
        cc.nameno = "(Q,0)";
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

// An entry and the part that refers to it. The text may be empty, as query_sm and cancel_sm carry
// none. pdu->qe borrows the entry, which is declared first and therefore outlives the pdu.
struct Part {
    std::unique_ptr<QE, QeDeleter> qe{qe_create()};
    std::unique_ptr<qepdu_t, PduDeleter> pdu{qepdu_create()};
    explicit Part(const std::string &text = "") {
        pdu->qe = qe.get();
        pdu->charcode = QEPDU_CHARCODE_GSM;
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
        vbuf_append(&pdu->sourceaddr, "4915100000001");
        vbuf_append(&pdu->destaddr, "4917200000002");
        // The entry's own id differs from every message id the tests expect, so sending the wrong
        // one would show.
        qe_option_add(qe.get(), QSP_KW_ID, "1001");
    }
};

// What build() returns. When the builder refuses, rc is its result, wire is empty and op holds
// nothing decoded.
struct Built {
    int rc = -1;
    std::string wire;  // header and body
    smpp_op_t op;
    Built() { smpp_op_init(&op, nullptr, 0); }
    ~Built() { smpp_op_clear(&op); }
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    std::string field(const vbuf_t &vb) const {
        return std::string(vbuf_notnull(&vb), vbuf_length(&vb));
    }
};

// Builds one request, keeps its complete octets in wire for the dissector and decodes the body
// into op for the field checks.
std::unique_ptr<Built> build(Session &s, Part &p, uint32_t command_id) {
    auto arg = std::make_unique<smpp_build_arg_t>();
    arg->command_id = static_cast<int>(command_id);
    arg->qepdu = p.pdu.get();
    smpp_op_init(&arg->op, arg->databuf, sizeof arg->databuf);
    auto out = std::make_unique<Built>();
    // Every id other than query_sm and cancel_sm ends up at the replace builder, so pass only the
    // three request ids.
    smpp_builder_t builder = command_id == SMPP_QUERY_SM    ? smpp_build_query
                             : command_id == SMPP_CANCEL_SM ? smpp_build_cancel
                                                            : smpp_build_replace;
    out->rc = builder(&s.ct, arg.get());
    if (out->rc == 0) {
        // The first field, the length, can stay 0 because the total is handed to smpp_build_header
        // as an argument: 16 header octets plus the encoded body. The last field is the sequence
        // number.
        arg->op.header = {0, command_id, 0, 7};
        vbuf_t wire;
        vbuf_init0(&wire);
        smpp_build_header(&wire, &arg->op.header, SMPP_HEADER_LEN + vbuf_length(&arg->op.data));
        vbuf_appendbuf(&wire, &arg->op.data);
        out->wire.assign(vbuf_notnull(&wire), vbuf_length(&wire));
        vbuf_freeptr(&wire);
        // Copied, because the op in arg is cleared below while out lives on.
        vbuf_append2(&out->op.data, vbuf_notnull(&arg->op.data), vbuf_length(&arg->op.data));
        out->op.header.command_id = command_id;
        // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(smpp_decode_body(&out->op, s.cc.interfaceversion), 0);
    }
    smpp_op_clear(&arg->op);
    return out;
}

TEST(SmppQueryBuild, QueryCarriesTheClientsIdAndTheSourceType) {
    Session s;
    Part p;
    // For a query the id is taken from MESSAGEIDIN; the cancel cases below use MESSAGEID.
    qe_option_add(p.qe.get(), QSP_KW_MESSAGEIDIN, "4711");
    qe_option_addint(p.qe.get(), QSP_KW_SOURCEADDRTON, 1);
    qe_option_addint(p.qe.get(), QSP_KW_SOURCEADDRNPI, 1);
    auto b = build(s, p, SMPP_QUERY_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->field(b->op.messageid), "4711");
    EXPECT_EQ(b->field(b->op.sourceaddr), "4915100000001");
    EXPECT_EQ(b->op.sourceaddrton, 1);
    EXPECT_EQ(b->op.sourceaddrnpi, 1);
}

// A cancel names its message either by id or by addresses. With an id the destination has to be
// empty; without one it is the only thing that tells which message is meant.
TEST(SmppQueryBuild, CancelByIdNamesNoDestination) {
    // With HEXID a decimal id is rewritten as upper case hex of at least eight digits: 305419896
    // is 0x12345678, and 26 is 0x1A, padded to 0000001A.
    struct Case {
        const char *name;
        bool hexid;
        const char *id;  // MESSAGEID, none when null
        const char *want_id;
        const char *want_dest;
    } cases[] = {
        {"decimal id", false, "305419896", "305419896", ""},
        {"hexid", true, "305419896", "12345678", ""},
        {"hexid pads to eight digits", true, "26", "0000001A", ""},
        // An id the centre gave in another form goes back as it came.
        {"hexid, not decimal", true, "AB-12", "AB-12", ""},
        {"no id: by address", true, nullptr, "", "4917200000002"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        if (c.hexid) s.ct.connector_flags[0] |= SMPP_F0_HEXID;
        Part p;
        QE *qe = p.qe.get();
        qe_option_addint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DELETE);
        qe_option_add(qe, QSP_KW_SERVICETYPE, "CMT");
        // Set in every case so that the last check can see whether the builder leaves it alone.
        qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
        if (c.id) qe_option_add(qe, QSP_KW_MESSAGEID, c.id);
        auto b = build(s, p, SMPP_CANCEL_SM);
        ASSERT_EQ(b->rc, 0);
        EXPECT_EQ(b->field(b->op.messageid), c.want_id);
        EXPECT_EQ(b->field(b->op.destaddr), c.want_dest);
        EXPECT_EQ(b->field(b->op.service_type), "CMT");
        EXPECT_EQ(b->field(b->op.sourceaddr), "4915100000001");
        // The builder changes the entry as well: with an id DESTADDRTON is gone afterwards and the
        // default -1 comes back, without an id it is still there. Both sides are booleans, so the
        // line covers both outcomes.
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_DESTADDRTON, -1) == -1, c.id != nullptr);
    }
}

TEST(SmppQueryBuild, ReplaceCarriesTheTextAndNoTlv) {
    Session s;
    Part p("new text");
    qe_option_add(p.qe.get(), QSP_KW_MESSAGEIDIN, "4711");
    // The receipt request is read from the part, not from the DLR option of the entry.
    p.pdu->dlr = DLRV_FINAL;
    auto b = build(s, p, SMPP_REPLACE_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(b->field(b->op.messageid), "4711");
    EXPECT_EQ(b->field(b->op.shortmessage), "new text");
    EXPECT_EQ(b->op.registered_delivery, 1);
    // message_id, source (ton, npi, address), two empty times, registered
    // delivery, default msg id, sm_length, text: nothing after it.
    EXPECT_EQ(b->wire.size(), 16u + 5 + 2 + 14 + 2 + 3 + 8);
    // No receipt asked: 0.
    Part q("x");
    qe_option_add(q.qe.get(), QSP_KW_MESSAGEIDIN, "4712");
    auto c = build(s, q, SMPP_REPLACE_SM);
    ASSERT_EQ(c->rc, 0);
    EXPECT_EQ(c->op.registered_delivery, 0);
}

// replace_sm has no message_payload: a longer text is not sent at all
// rather than replaced by an empty one.
TEST(SmppQueryBuild, ReplacementLongerThanAShortMessageIsRefused) {
    Session s;
    Part p(std::string(300, 'a'));
    qe_option_add(p.qe.get(), QSP_KW_MESSAGEIDIN, "4711");
    EXPECT_EQ(build(s, p, SMPP_REPLACE_SM)->rc, 11);
    // 254 octets is the most short_message takes, so this is the longest replacement that still
    // goes out.
    Part q(std::string(254, 'a'));
    qe_option_add(q.qe.get(), QSP_KW_MESSAGEIDIN, "4711");
    auto b = build(s, q, SMPP_REPLACE_SM);
    ASSERT_EQ(b->rc, 0);
    EXPECT_EQ(vbuf_length(&b->op.shortmessage), 254);
}

// Asks the shell whether the program can be found, with its output discarded. The name is put into
// the command unquoted, so pass plain program names only.
bool have(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The three requests and their answers as tshark's SMPP dissector reads them.
TEST(SmppQueryBuild, TsharkDissectsWhatWeWrite) {
    if (!have("tshark") || !have("text2pcap")) {
        // With this variable set, a missing tool fails the test instead of skipping it, so a run
        // meant to include the tools cannot pass without them.
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "tshark or text2pcap missing";
        GTEST_SKIP() << "tshark or text2pcap missing";
    }
    std::vector<std::string> pdus;
    Session s;
    // Applies to all three requests, but only the cancel has a decimal MESSAGEID to convert;
    // 12345678 is looked for in the output below.
    s.ct.connector_flags[0] |= SMPP_F0_HEXID;
    {
        Part p;
        qe_option_add(p.qe.get(), QSP_KW_MESSAGEIDIN, "4711");
        pdus.push_back(build(s, p, SMPP_QUERY_SM)->wire);
    }
    {
        Part p;
        qe_option_add(p.qe.get(), QSP_KW_MESSAGEID, "305419896");
        pdus.push_back(build(s, p, SMPP_CANCEL_SM)->wire);
    }
    {
        Part p("replacement");
        qe_option_add(p.qe.get(), QSP_KW_MESSAGEIDIN, "4711");
        qe_option_addtime(p.qe.get(), QSP_KW_DELTIME, time(nullptr) + 3600);
        p.pdu->dlr = DLRV_FINAL;
        pdus.push_back(build(s, p, SMPP_REPLACE_SM)->wire);
    }
    // The answers the gateway gives a client.
    for (uint32_t id :
         {SMPP_RESP | SMPP_QUERY_SM, SMPP_RESP | SMPP_CANCEL_SM, SMPP_RESP | SMPP_REPLACE_SM}) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        // Status 0 and sequence number 9; the response bit is already part of id.
        op.header = {0, id, 0, 9};
        smpp_op_setfield_str(&op, &op.messageid, "4711");
        // Set for all three answers, though in SMPP 3.4 only query_sm_resp has a body with these
        // fields; the other two consist of the header.
        op.message_state = 2;
        op.error_code = 0;
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(&op, &out, 34);
        pdus.emplace_back(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
        vbuf_freeptr(&out);
        smpp_op_clear(&op);
    }
    // 16 octets is a bare header. The results of build() were not checked above, so this also
    // catches a refused request, whose wire is empty.
    for (const auto &p : pdus) ASSERT_GE(p.size(), 16u);
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/vorn-smppq-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        // The inner scope closes the stream, so the whole dump is on disk before text2pcap reads
        // it.
        std::ofstream hex(dir + "/pdus.txt");
        char line[32];
        for (const auto &p : pdus) {
            for (size_t i = 0; i < p.size(); i++) {
                // A new row every 16 octets, beginning with its offset in hex. An offset of 0
                // tells text2pcap that a new packet begins, which keeps the PDUs apart.
                if (i % 16 == 0) {
                    snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                    hex << line;
                }
                // Without the cast an octet such as 0x80 could be sign-extended and printed as
                // ffffff80.
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(p[i]));
                hex << line;
            }
            hex << "\n";
        }
    }
    // -T wraps each PDU in made-up TCP headers with these two ports; the tshark call then maps
    // port 2775 to its SMPP dissector.
    std::string cmd = "text2pcap -q -T 40000,2775 '" + dir + "/pdus.txt' '" + dir + "/pdus.pcap'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    cmd = "tshark -n -r '" + dir + "/pdus.pcap' -d tcp.port==2775,smpp -V 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    // The dissector reports broken PDUs in its text, so the output is searched for its error
    // marks. The whole output is printed when a check fails.
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    for (const char *name : {"Query_sm", "Cancel_sm", "Replace_sm", "Query_sm - resp",
                             "Cancel_sm - resp", "Replace_sm - resp"})
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    EXPECT_NE(out.find("12345678"), std::string::npos) << out;
    // The hex octets of "replacement", 11 characters, which shows that the text was read with the
    // right length and position.
    EXPECT_NE(out.find("Message bytes: 7265706c6163656d656e74"), std::string::npos) << out;
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE() << dir;
}

}  // namespace
