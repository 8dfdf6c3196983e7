// Request formats and reply rules of the outgoing HTTP connector variants,
// byte for byte, on messages built directly.
#include <gtest/gtest.h>

#include <string>

#include "core/connector/connector.h"
#include "foundation/charset.h"
#include "foundation/vbuffmt.h"
#include "http/httpformats.h"
#include "message/message.h"
#include "message/qsp.h"
#include "message/qspoption.h"

namespace {

// Owns one message for the length of a test and frees it on every way out. Keep it uncopied, since
// a copy would free the same message a second time.
struct msg_holder {
    message_t *m = message_create();
    ~msg_holder() { message_free(m); }
    message_t *operator->() { return m; }
};

// Takes the length from the buffer instead of looking for a terminator, so NUL bytes stay in the
// compared string.
std::string text(const vbuf_t &v) {
    return std::string(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v)));
}

// An output buffer that is initialised before a generator appends to it and released at the end of
// the scope.
struct vb {
    vbuf_t v;
    vb() { vbuf_init0(&v); }
    ~vb() { vbuf_freeptr(&v); }
    std::string str() const { return text(v); }
};

// Gives a message the baseline the expected strings rely on: with class -1 and type 1 the lists
// carry no MSGCLASS or MSGTYPE. The texts are appended, so an argument of "" leaves its field
// empty and a test can add binary data afterwards.
void fill(message_t *m, const char *id, const char *src, const char *dst, const char *msg) {
    m->id = strdup(id);
    vbuf_append(&m->sourceaddr, src);
    vbuf_append(&m->destaddr, dst);
    vbuf_append(&m->message, msg);
    m->msgclass = -1;
    m->deltime = 0;
    m->messagetype = 1;
}

TEST(HttpFormats, QspListOmitsDefaultsAndTrailingSeparator) {
    msg_holder m;
    fill(m.m, "42", "+4711", "0049 170", "a&b=c d");
    m->destaddr_ton = 1;
    m->msgclass = 1;
    m->dlr = 0;
    m->vp = MESSAGE_VP_NONE;
    m->charcode = 3;
    // The second byte is NUL, so the length has to be given; the six bytes come out as twelve hex
    // digits.
    vbuf_append2(&m->udh, "\x05\x00\x03\x01\x02\x01", 6);
    // No holder frees these two buffers. The checks below are EXPECTs, which carry on after a
    // failure and so still reach the frees at the end.
    connectorinfo_t info{};
    vbuf_init0(&info.username);
    vbuf_init0(&info.password);
    vbuf_append(&info.username, "u ser");
    vbuf_append(&info.password, "p&w");
    vb out;
    EXPECT_EQ(http_gendata_qsp(&out.v, "&", 1, &info, m.m), 0);
    EXPECT_EQ(out.str(),
              "USERNAME=u+ser&PASSWORD=p%26w&ID=42&SOURCEADDR=%2B4711&DESTADDR=0049+170&"
              "DESTADDRTON=1&MSGCLASS=1&CHARCODE=3&UDH=050003010201&MESSAGE=a%26b%3Dc+d");
    vbuf_freeptr(&info.username);
    vbuf_freeptr(&info.password);
}

TEST(HttpFormats, QspListOfAReportAndBinaryText) {
    msg_holder m;
    fill(m.m, "7", "", "123", "");
    // Type 5 makes the message a report: the type itself is now written, and messageid_in goes out
    // as DLRID, with its hyphen escaped as %2D.
    m->messagetype = 5;
    vbuf_append(&m->messageid_in, "orig-1");
    m->status = static_cast<qsp_status_t>(0);
    m->charcode = 2;
    vbuf_append2(&m->message, "\x00\xff", 2);
    vb out;
    http_gendata_qsp(&out.v, "&", 1, nullptr, m.m);
    // STATUS 0 is the default of the list and left out; hex for 8-bit text.
    EXPECT_EQ(out.str(), "ID=7&DESTADDR=123&MSGTYPE=5&DLRID=orig%2D1&CHARCODE=2&MESSAGE=00FF");
}

// What the list writes from the message itself goes out once, even when
// the message also carries it as an option (as the HTTP API's do).
TEST(HttpFormats, QspListWritesTheTextOnce) {
    // The keyword names of the options come from the QSP table.
    qsp_init_options();
    msg_holder m;
    fill(m.m, "9", "", "123", "hi");
    m->charcode = 3;
    qsp_option_add(&m->oh, QSP_KW_MESSAGE, "hi");
    // SMSCOP has no counterpart set on the message, so its presence in the result shows that
    // options are written, and that MESSAGE and CHARCODE appear once because the duplicates are
    // dropped.
    qsp_option_addint(&m->oh, QSP_KW_SMSCOP, 3);
    qsp_option_addint(&m->oh, QSP_KW_CHARCODE, 3);
    vb out;
    http_gendata_qsp(&out.v, "&", 1, nullptr, m.m);
    EXPECT_EQ(out.str(), "ID=9&DESTADDR=123&SMSCOP=3&CHARCODE=3&MESSAGE=hi");
}

TEST(HttpFormats, TemplateFieldsEncodingsAndEscapes) {
    msg_holder m;
    // Latin-1 bytes E9 74 E9. With /utf8/hex each E9 first becomes C3 A9, giving C3A974C3A9; with
    // /HEX alone the bytes stay as they are, giving E974E9; with no modifier they are URL-encoded.
    fill(m.m, "id 1", "src", "+49 170", "\xe9t\xe9");
    m->charcode = CHARCODE_ISO88591;
    // The odd templates fail softly: an unknown field expands to nothing, an unknown modifier is
    // ignored, and an unclosed brace ends the output there. A backslash keeps the brace literal
    // and is itself removed.
    struct {
        const char *tmpl, *want;
    } cases[] = {
        {"/s?to={DESTADDR}&m={MESSAGE/utf8/hex}", "/s?to=%2B49+170&m=C3A974C3A9"},
        {"/s?m={MESSAGE/HEX}", "/s?m=E974E9"},
        {"/s?m={MESSAGE}", "/s?m=%E9t%E9"},
        {"/s?x=\\{DESTADDR}", "/s?x={DESTADDR}"},
        {"/s?x={NOSUCH}&i={ID}", "/s?x=&i=id+1"},
        {"/s?x={ID/rot13}", "/s?x=id+1"},
        {"/s?x={ID", "/s?x="},
    };
    for (auto &c : cases) {
        vb out;
        http_gendata_template(&out.v, c.tmpl, static_cast<int>(strlen(c.tmpl)), m.m, "(t,0)");
        EXPECT_EQ(out.str(), c.want) << c.tmpl;
    }
}

TEST(HttpFormats, MobilewayBody) {
    msg_holder m;
    fill(m.m, "M1", "s", "d", "hello");
    m->msgclass = 1;
    // Given in seconds and written in minutes: 3600 / 60 gives "60m". The receiver list comes from
    // the last argument, 4917, and not from the message's own "d".
    m->vp = 3600;
    vb out;
    http_gendata_mobileway(&out.v, m.m, "4917");
    EXPECT_EQ(out.str(),
              "Version=2.0\nSubject=M1\n\n[MSISDN]\nList=4917\n\n[MESSAGE]\nText=hello\n\n"
              "Class=1\nValidityPeriod=60m\n");
    // With no receiver and no text, both sections disappear along with their headings, and class
    // -1 writes no Class line.
    msg_holder bare;
    fill(bare.m, "M2", "", "", "");
    vb out2;
    http_gendata_mobileway(&out2.v, bare.m, "");
    EXPECT_EQ(out2.str(), "Version=2.0\nSubject=M2\n\n");
}

TEST(HttpFormats, SwapcomQuery) {
    msg_holder m;
    fill(m.m, "S1", "", "", "hi there");
    m->msgclass = 1;
    m->charcode = 3;
    vbuf_append2(&m->udh, "\x06\x05\x04\x0b\x84\x23\xf0", 7);
    vb out;
    http_gendata_swapcom(&out.v, m.m, "user", "pw", "+4711", "0170&x=1");
    EXPECT_EQ(out.str(),
              "UserName=user&Password=pw&DA=0170%26x%3D1&SOA=%2B4711&Flags=69644&"
              "UDH=0605040B8423F0&Content=hi+there");
    // Null credentials, an empty originator, no UDH and an empty text each drop their field. DA
    // and Flags remain, and Flags changes with the message's properties.
    msg_holder plain;
    fill(plain.m, "S2", "", "", "");
    plain->charcode = CHARCODE_UCS2;
    vb out2;
    http_gendata_swapcom(&out2.v, plain.m, nullptr, nullptr, "", "123");
    EXPECT_EQ(out2.str(), "DA=123&Flags=16384");
}

// One reply and its verdict. want_rc is what the rule returns, want_status what it leaves in the
// response; they are separate, as a refused batch returns 0 yet turns a 200 into 400.
struct reply_case {
    int variant, batch, status;
    const char *body;
    int want_rc, want_status;
};

// A rule may overrule a 200 from the body. For MOBILEWAY the number on the line after the body
// marker, in either letter case, decides: 0 keeps 200, -4 becomes the status, and without a marker
// 202 stands. In both SWAPCOM rows the last Status line wins: 17 then 0 keeps 200, 0 then 401
// gives 401.
TEST(HttpFormats, ReplyRules) {
    reply_case cases[] = {
        {SUBPROTOCOL_DEFAULT, 0, 200, "-1 no credit", -1, 400},
        {SUBPROTOCOL_DEFAULT, 0, 200, "1 ok", 0, 200},
        {SUBPROTOCOL_DYNAMIC, 0, 503, "", 0, 503},
        {SUBPROTOCOL_JSON, 0, 200, "-1", -1, 400},
        {SUBPROTOCOL_DEFAULT, 1, 200, "OK 5", 0, 200},
        {SUBPROTOCOL_DEFAULT, 1, 200, "error", 0, 400},
        {SUBPROTOCOL_DEFAULT, 1, 204, "", 0, 204},
        // Batches are judged by the batch rule whatever the variant.
        {SUBPROTOCOL_MOBILEWAY, 1, 200, "nope", 0, 400},
        {SUBPROTOCOL_MOBILEWAY, 0, 200, "x\n<BODY>\n0\n", 0, 200},
        {SUBPROTOCOL_MOBILEWAY, 0, 200, "<body>\r\n-4 bad\r\n", 0, -4},
        {SUBPROTOCOL_MOBILEWAY, 0, 202, "no marker", 0, 202},
        {SUBPROTOCOL_SWAPCOM, 0, 200, "Status=17\nStatus=0\n", 0, 200},
        {SUBPROTOCOL_SWAPCOM, 0, 200, "Status=0\nStatus=401\n", 0, 401},
        {SUBPROTOCOL_SYNIVERSE_HLR, 0, 500, "0|OK|a|1|2||m|3|4", -1, 500},
        {SUBPROTOCOL_TYNTEC_HLR, 0, 404, "{}", 0, 404},
    };
    for (auto &c : cases) {
        // A fresh response for each row, because the rule rewrites the status in place.
        http_response_t *res = http_response_create();
        res->status = c.status;
        vbuf_append(&res->data, c.body);
        EXPECT_EQ(http_apply_reply_rule(c.variant, c.batch, "(t,0)", res), c.want_rc) << c.body;
        EXPECT_EQ(res->status, c.want_status) << c.variant << " " << c.body;
        http_response_destroy(res);
    }
}

// Counting from 0, the fields between the bars are 0 for hlrstatus, 2 for id and 6 to 8 for msc,
// mcc and mnc. An empty field 1 stops the parse after hlrstatus, and the row with status 5 keeps
// its id but yields no location. A line end is not part of mnc.
TEST(HttpFormats, SyniverseFields) {
    struct {
        const char *body;
        const char *hlr, *id, *msc, *mcc, *mnc;
    } cases[] = {
        {"0|OK|abc|123|12||msc1|240|01\n", "0", "abc", "msc1", "240", "01"},
        {"0||abc|123|12||msc1|240|01", "0", "", "", "", ""},
        {"5|Absent|id9|123|12|x|msc1|240|01", "5", "id9", "", "", ""},
        // An empty location field leaves the ones after it readable.
        {"0|OK|abc|123|12|||240|01\r\n", "0", "abc", "", "240", "01"},
        {"0|OK|abc|123|12||msc1||01", "0", "abc", "msc1", "", "01"},
        {"0|OK|abc|123|12||||", "0", "abc", "", "", ""},
        {"", "", "", "", "", ""},
    };
    for (auto &c : cases) {
        http_response_t *res = http_response_create();
        res->status = 200;
        vbuf_append(&res->data, c.body);
        // Returns 0 for incomplete and empty bodies too, so a caller has to look at the fields to
        // learn what was found.
        EXPECT_EQ(http_parse_response_syniverse_hlr("(t,0)", res), 0);
        EXPECT_EQ(text(res->hlrstatus), c.hlr) << c.body;
        EXPECT_EQ(text(res->id), c.id) << c.body;
        EXPECT_EQ(text(res->msc), c.msc) << c.body;
        EXPECT_EQ(text(res->mcc), c.mcc) << c.body;
        EXPECT_EQ(text(res->mnc), c.mnc) << c.body;
        EXPECT_EQ(vbuf_length(&res->imsi), 0);
        http_response_destroy(res);
    }
}

}  // namespace

namespace {

TEST(HttpFormats, JsonObject) {
    msg_holder m;
    fill(m.m, "J1", "4711", "0170", "say \"hi\"/\x01 gr\xc3\xbc\xc3\x9f");
    m->charcode = CHARCODE_UTF8;
    m->destaddr_ton = 1;
    m->sourceaddr_ton = 0;
    vb out;
    http_gendata_json(&out.v, m.m, "gw", nullptr);
    // A normal message has no "msgtype"; a TON of 0 is left out.
    EXPECT_EQ(out.str(),
              "{ \"id\": \"J1\", \"message\": \"say \\\"hi\\\"\\/\\u0001 gr\xc3\xbc\xc3\x9f\", "
              "\"sourceaddr\": \"4711\", \"destaddr\": \"0170\", \"destaddrton\": 1, "
              "\"username\": \"gw\" }");
    msg_holder r;
    fill(r.m, "J2", "", "0170", "");
    r->messagetype = 5;
    // Unlike the QSP list, the JSON object writes a report's status even when it is 0.
    r->status = static_cast<qsp_status_t>(0);
    vbuf_append(&r->messageid_in, "orig");
    // 8-bit text cannot stand in a JSON string as it is, so it goes out as hex, 01FF, and a
    // "charcode" key says so; the UTF-8 message above has no such key.
    r->charcode = CHARCODE_8BIT;
    vbuf_append2(&r->message, "\x01\xff", 2);
    vb out2;
    http_gendata_json(&out2.v, r.m, nullptr, nullptr);
    EXPECT_EQ(out2.str(),
              "{ \"id\": \"J2\", \"charcode\": \"8bit\", \"message\": \"01FF\", \"destaddr\": "
              "\"0170\", \"msgtype\": 5, \"origid\": \"orig\", \"status\": 0 }");
}

}  // namespace
