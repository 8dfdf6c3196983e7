// Message text parsing (PARSEMESSAGE) and the automatic WAP push of texts
// holding a URL. The pushes are checked byte for byte by a real WAP
// decoder: tshark reads them as the UDP payload of a capture to port 2948.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/route/textparse.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/regexp.h"
#include "core/support/conntest.h"
#include "wapdecode.h"

namespace {

constexpr int IN = CONNECTOR_TYPE_INCOMING;
// The fixed URL pattern of AUTOWAPPUSH_IN.
constexpr const char *URL_PATTERN = "(\\s|^)(https?://[\\S]+)";

int unique_no = 0;
// Each call counts up, so the connectors of one run get names such as parse_1 and wap_2. Two
// fixtures that start from the same base therefore never ask test_connector for the same name.
std::string unique(const char *base) {
    return std::string(base) + "_" + std::to_string(++unique_no);
}

std::string opt(QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string("<none>");
}

// The same reading for a bare option holder, which is what parse_message fills when no queue entry
// is involved.
std::string oh_opt(const qsp_oh_t *oh, int key) {
    int len = 0;
    const char *p = qsp_oh_get2(oh, key, &len);
    return p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string("<none>");
}

// Turns a UTF-8 literal into the bytes of a UCS-2 message. The length comes from the buffer
// because every ASCII character brings a zero byte that would end a C string. The bytes are copied
// out before the buffer is freed.
std::string ucs2(const std::string &utf8) {
    vbuf_t out;
    vbuf_init0(&out);
    conv_utf8_to_ucs2(utf8.data(), static_cast<int>(utf8.size()), &out);
    std::string r(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return r;
}

// --- parse_getkeyword and parse_message -------------------------------------

TEST(ParseMessage, KeywordNamesAndSeparators) {
    // One byte more than the longest name, for the terminating zero: the cut name checked below
    // fills all PARSE_KEYWORD_NAME_MAX characters.
    char buf[PARSE_KEYWORD_NAME_MAX + 1];
    // Starts as a character that is no separator in these models, so a call that left it unset
    // would fail the checks.
    char sep = 'x';
    const char *next = parse_getkeyword("KEYWORD,MESSAGE", buf, &sep);
    EXPECT_STREQ(buf, "KEYWORD");
    EXPECT_EQ(sep, ',');
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "MESSAGE");
    // Null says that no name follows, yet the last name has still been copied to the buffer. A
    // loop over a model must therefore use the buffer before it stops on null.
    EXPECT_EQ(parse_getkeyword(next, buf, &sep), nullptr);
    EXPECT_STREQ(buf, "MESSAGE");
    EXPECT_EQ(sep, '\0');
    // A run longer than the buffer is cut, and the rest of it skipped.
    const std::string model = std::string(300, 'A') + " MESSAGE";
    next = parse_getkeyword(model.c_str(), buf, &sep);
    EXPECT_EQ(std::string(buf), std::string(PARSE_KEYWORD_NAME_MAX, 'A'));
    EXPECT_EQ(sep, ' ');
    EXPECT_STREQ(next, "MESSAGE");
}

// Follow "KEYWORD,DESTADDR MESSAGE" with the text "JOIN,4712 hi there": the comma ends JOIN and
// the blank ends 4712. The keyword stays in the message together with its comma, while the address
// is taken out, which leaves "JOIN,hi there". The charset decides what else may end a value: a tab
// ends STOP in the Latin-1 cases (3) but is part of the keyword in the GSM case (1).
TEST(ParseMessage, Table) {
    // One character more than the limit of 140 handed to parse_message below. The keyword loses
    // its last K, while the message keeps all 141 and the " x".
    const std::string kw141(141, 'K');
    struct Case {
        const char *name;
        const char *model;
        std::string text;
        int charset;
        std::map<int, std::string> want;  // "<none>": absent
    } cases[] = {
        {"keyword keeps its place in the message",
         "KEYWORD MESSAGE",
         "STOP now",
         3,
         {{QSP_KW_KEYWORD, "STOP"}, {QSP_KW_MESSAGE, "STOP now"}}},
        {"nothing after the keyword",
         "KEYWORD MESSAGE",
         "HELP",
         3,
         {{QSP_KW_KEYWORD, "HELP"}, {QSP_KW_MESSAGE, "<none>"}}},
        {"long keyword cut, message whole",
         "KEYWORD MESSAGE",
         kw141 + " x",
         3,
         {{QSP_KW_KEYWORD, kw141.substr(0, 140)}, {QSP_KW_MESSAGE, kw141 + " x"}}},
        {"unknown name skipped, same position",
         "NOSUCHNAME KEYWORD MESSAGE",
         "JOIN club",
         3,
         {{QSP_KW_KEYWORD, "JOIN"}, {QSP_KW_MESSAGE, "JOIN club"}}},
        {"other keywords are values, not message text",
         "KEYWORD,DESTADDR MESSAGE",
         "JOIN,4712 hi there",
         3,
         {{QSP_KW_KEYWORD, "JOIN"}, {QSP_KW_DESTADDR, "4712"}, {QSP_KW_MESSAGE, "JOIN,hi there"}}},
        {"ORIGIN dropped",
         "ORIGIN KEYWORD MESSAGE",
         "me STOP now",
         3,
         {{QSP_KW_ORIGIN, "<none>"}, {QSP_KW_KEYWORD, "STOP"}, {QSP_KW_MESSAGE, "STOP now"}}},
        {"latin-1: white space ends a blank-separated value",
         "KEYWORD MESSAGE",
         "STOP\tnow",
         3,
         {{QSP_KW_KEYWORD, "STOP"}, {QSP_KW_MESSAGE, "STOP\tnow"}}},
        {"latin-1: a control character ends any value",
         "KEYWORD,MESSAGE",
         "STOP\x01now",
         3,
         {{QSP_KW_KEYWORD, "STOP"}, {QSP_KW_MESSAGE, "STOP\x01now"}}},
        {"gsm: only a line feed besides the separator",
         "KEYWORD MESSAGE",
         "STOP\tnow",
         1,
         {{QSP_KW_KEYWORD, "STOP\tnow"}, {QSP_KW_MESSAGE, "<none>"}}},
        {"gsm: line feed ends a blank-separated value",
         "KEYWORD MESSAGE",
         "STOP\nnow",
         1,
         {{QSP_KW_KEYWORD, "STOP"}, {QSP_KW_MESSAGE, "STOP\nnow"}}},
        {"empty model name skipped",
         " KEYWORD MESSAGE",
         "STOP now",
         3,
         {{QSP_KW_KEYWORD, "STOP"}, {QSP_KW_MESSAGE, "STOP now"}}},
    };
    for (const auto &k : cases) {
        // A new holder for each case, so that a value left by one case cannot satisfy the next.
        qsp_oh_t oh;
        qsp_oh_init(&oh, 8);
        parse_message(&oh, k.model, k.text.data(), static_cast<int>(k.text.size()), 140, k.charset);
        for (const auto &[key, value] : k.want) EXPECT_EQ(oh_opt(&oh, key), value) << k.name;
        qsp_oh_destroy(&oh);
    }
}

TEST(ParseMessage, NothingWithoutModelOrText) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    parse_message(&oh, nullptr, "STOP", 4, 140, 3);
    parse_message(&oh, "KEYWORD", nullptr, 0, 140, 3);
    // One check serves both calls: had either the null model or the null text produced an option,
    // the count would not be zero.
    EXPECT_EQ(qsp_oh_noptions(&oh), 0);
    qsp_oh_destroy(&oh);
}

// --- connector_parse_message -------------------------------------------------

struct Parsing {
    connector_t *c;
    connectorchild_t *cc;
    QE *qe;
    // The model is set while the connector is made, and the flags before its child is created. A
    // test passes flags0 only where it needs a permission such as CONNECTOR_F0_ALLOWROUTE.
    Parsing(const char *model, int flags0 = 0) {
        c = test_connector(unique("parse"), IN, 0,
                           [model](connector_settings_t *d) { d->parsemessage = xstrdup(model); });
        if (flags0 != 0) connector_setflags(c, 0, flags0);
        cc = connector_createchild(c);
        qe = qe_create();
    }
    // Frees the entry alone. The connector and its child stay behind, and unique() gives the next
    // fixture a name of its own.
    ~Parsing() { qe_free0(qe); }
    // Sets the bytes and their character code together, since the parser picks its conversion by
    // the code. The length is passed on because UCS-2 text holds zero bytes.
    void text(const std::string &t, int charcode) {
        qe_option_replace2(qe, QSP_KW_MESSAGE, t.data(), static_cast<int>(t.size()));
        qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
    }
};

TEST(ConnectorParseMessage, StopNowInLatin1) {
    Parsing p("KEYWORD MESSAGE");
    p.text("STOP now", CHARCODE_GSM7);
    connector_parse_message(p.cc, p.qe);
    EXPECT_EQ(opt(p.qe, QSP_KW_KEYWORD), "STOP");
    EXPECT_EQ(opt(p.qe, QSP_KW_MESSAGE), "STOP now");
    // The entry came in as GSM 7-bit and leaves as Latin-1. The code has to change along with the
    // text, or a later reader would decode the new bytes with the old alphabet.
    EXPECT_EQ(qe_option_getint(p.qe, QSP_KW_CHARCODE, -1), CHARCODE_ISO88591);
}

// A phone's text must not name the user, the queue priority or, without
// ALLOWROUTE, the route; what it may set is set.
TEST(ConnectorParseMessage, OnlyClientSettableKeywords) {
    // Five names meet five words: mallory for USERNAME, 0 for QPRIORITY, premium for ROUTE, 4712
    // for DESTADDR and hello for MESSAGE. A refused value still uses up its word, otherwise 4712
    // would not land in DESTADDR.
    Parsing p("USERNAME QPRIORITY ROUTE DESTADDR MESSAGE");
    p.text("mallory 0 premium 4712 hello", CHARCODE_ISO88591);
    // A user name is there beforehand, so the test shows that the value is kept and not merely
    // that none was set.
    qe_option_replace(p.qe, QSP_KW_USERNAME, "alice");
    // The capture has to be running before the parse, as the refusals are logged during it.
    log_lines log;
    connector_parse_message(p.cc, p.qe);
    std::string text = log.stop();
    EXPECT_EQ(opt(p.qe, QSP_KW_USERNAME), "alice");
    // The default of 3 comes back when the option is absent. Had the word 0 from the text been
    // accepted, the result would be 0.
    EXPECT_EQ(qe_option_getint(p.qe, QSP_KW_QPRIORITY, 3), 3);
    EXPECT_EQ(opt(p.qe, QSP_KW_ROUTE), "<none>");
    EXPECT_EQ(opt(p.qe, QSP_KW_DESTADDR), "4712");
    EXPECT_EQ(opt(p.qe, QSP_KW_MESSAGE), "hello");
    for (const char *name : {"USERNAME", "QPRIORITY", "ROUTE"}) {
        // The expected line is built from the same format string the code logs with, so a change
        // of wording needs no change here. Each refused name must have a line of its own.
        char want[200];
        snprintf(want, sizeof want, TEXTPARSE_MSG_NOT_SETTABLE, "connector_parse_message",
                 p.cc->nameno, name);
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    }
}

TEST(ConnectorParseMessage, RouteWithAllowRoute) {
    // The same kind of text as above, but the connector carries the flag, so the first word may
    // now set the route.
    Parsing p("ROUTE MESSAGE", CONNECTOR_F0_ALLOWROUTE);
    p.text("premium hello", CHARCODE_ISO88591);
    connector_parse_message(p.cc, p.qe);
    EXPECT_EQ(opt(p.qe, QSP_KW_ROUTE), "premium");
}

// Non-Latin text is parsed in UTF-8 and stays UTF-8: nothing is lost.
TEST(ConnectorParseMessage, Ucs2TextKeepsEveryCharacter) {
    Parsing p("KEYWORD MESSAGE");
    // Cyrillic and Chinese letters have no place in Latin-1, so a conversion to it would lose
    // them. The message must come back as the same UTF-8 text, with its character code changed
    // from UCS-2 to UTF-8.
    const std::string text = "СТОП сейчас 你好";
    p.text(ucs2(text), CHARCODE_UCS2);
    connector_parse_message(p.cc, p.qe);
    EXPECT_EQ(opt(p.qe, QSP_KW_KEYWORD), "СТОП");
    EXPECT_EQ(opt(p.qe, QSP_KW_MESSAGE), text);
    EXPECT_EQ(qe_option_getint(p.qe, QSP_KW_CHARCODE, -1), CHARCODE_UTF8);
}

TEST(ConnectorParseMessage, Utf8KeywordCutAtACharacter) {
    Parsing p("KEYWORD MESSAGE");
    std::string kw;
    // The limit counts characters and not bytes. The letter takes two bytes in UTF-8, so the
    // keyword is 282 bytes long and is cut to 140 letters, or 280 bytes. A limit of 140 bytes
    // would leave only 70 letters.
    for (int i = 0; i < 141; i++) kw += "ж";
    p.text(kw + " x", CHARCODE_UTF8);
    connector_parse_message(p.cc, p.qe);
    std::string want;
    for (int i = 0; i < 140; i++) want += "ж";
    EXPECT_EQ(opt(p.qe, QSP_KW_KEYWORD), want);
    EXPECT_EQ(opt(p.qe, QSP_KW_MESSAGE), kw + " x");
}

TEST(ConnectorParseMessage, MmsSubjectParsedBodyKept) {
    Parsing p("KEYWORD MESSAGE");
    const std::string body("\x8c\x80\x00binary", 9);
    p.text(body, CHARCODE_8BIT);
    qe_option_replaceint(p.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
    // For a multimedia message the model is applied to the subject, so VOTE comes from "VOTE 3".
    // The body is binary content and has to come out byte for byte.
    qe_option_replace(p.qe, QSP_KW_SUBJECT, "VOTE 3");
    connector_parse_message(p.cc, p.qe);
    EXPECT_EQ(opt(p.qe, QSP_KW_KEYWORD), "VOTE");
    EXPECT_EQ(opt(p.qe, QSP_KW_MESSAGE), body);
}

TEST(ConnectorParseMessage, OtherTypesAndConnectorsUntouched) {
    Parsing p("KEYWORD MESSAGE");
    p.text("STOP now", CHARCODE_ISO88591);
    qe_option_replaceint(p.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    connector_parse_message(p.cc, p.qe);
    EXPECT_EQ(opt(p.qe, QSP_KW_KEYWORD), "<none>");
    connector_t *plain = test_connector(unique("parse_none"), IN, 0);
    connectorchild_t *cc = connector_createchild(plain);
    // The type goes back to normal before the second half. The keyword's absence there is then due
    // to the connector without a model and not to the receipt type tested first.
    qe_option_replaceint(p.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    connector_parse_message(cc, p.qe);
    EXPECT_EQ(opt(p.qe, QSP_KW_KEYWORD), "<none>");
}

// --- automatic WAP push -------------------------------------------------------

struct Autowap {
    connector_t *c;
    connectorchild_t *cc;
    // The pattern is compiled twice. Latin-1 text needs the plain form, in which a byte above 0x7F
    // is a character by itself; with PCRE2_UTF such a byte would be an invalid sequence. UTF-8
    // text needs the PCRE2_UTF form, so that a letter of several bytes counts as one character.
    Autowap() {
        c = test_connector(unique("wap"), IN, 0, [](connector_settings_t *d) {
            int err = 0;
            PCRE2_SIZE off = 0;
            d->wap_regexp_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(URL_PATTERN),
                                             PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
            d->wap_regexp_in_utf8 =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(URL_PATTERN), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF, &err, &off, nullptr);
        });
        cc = connector_createchild(c);
    }
    // A received text run through the conversion.
    QE *convert(const std::string &text, int charcode, int msgtype = QSP_MSGTYPE_NORMAL) {
        // The entry is handed to the caller, who reads the outcome from it and frees it, whether
        // or not it was converted.
        QE *qe = qe_create();
        qe_option_replace2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, msgtype);
        connector_autowap(cc, qe);
        return qe;
    }
};

TEST(AutoWapPush, NotConvertedWithoutUrlOrOfOtherTypes) {
    Autowap w;
    QE *plain = w.convert("no link here, www.example.com", CHARCODE_ISO88591);
    EXPECT_EQ(qe_option_getint(plain, QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(opt(plain, QSP_KW_MESSAGE), "no link here, www.example.com");
    qe_free0(plain);
    // The text holds a link that would match, so only the message type can keep these two from
    // being converted. Each skip must also leave a log line that names the type.
    for (int type : {QSP_MSGTYPE_MMS, QSP_MSGTYPE_DLR}) {
        log_lines log;
        QE *qe = w.convert("see http://example.com/", CHARCODE_ISO88591, type);
        std::string text = log.stop();
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), type);
        EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), "see http://example.com/");
        char want[200];
        snprintf(want, sizeof want, TEXTPARSE_MSG_MSGTYPE, "connector_autowap", w.cc->nameno, type);
        EXPECT_NE(text.find(want), std::string::npos) << text;
        qe_free0(qe);
    }
    // Without AUTOWAPPUSH_IN nothing happens.
    connector_t *c = test_connector(unique("wap_off"), IN, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_MESSAGE, "see http://example.com/");
    connector_autowap(cc, qe);
    // No type was set on this entry. If the option is absent the default 0 is returned, so the
    // check relies on QSP_MSGTYPE_NORMAL being 0.
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_NORMAL);
    qe_free0(qe);
}

// --- pushes read by tshark ----------------------------------------------------

struct Decoded {
    std::string wsp;   // the WSP section
    std::string href;  // rebuilt from the attribute rows
    std::string text;  // the indication's text
    bool malformed = false;
};

// Cuts between the first and the last quote, so quotes inside the value stay. A row without
// quotes, or with a single one, is returned unchanged, because b must lie after a.
std::string unquote(const std::string &s) {
    size_t a = s.find('\''), b = s.rfind('\'');
    return a != std::string::npos && b > a ? s.substr(a + 1, b - a - 1) : s;
}

// Every push decoded by tshark, its link and text read from the WBXML rows.
std::vector<Decoded> decode_pushes(const std::vector<std::string> &pushes) {
    // One result for each packet, in the order tshark gives them. The test matches results to its
    // cases by position.
    std::vector<Decoded> result;
    for (const wapdecode::packet &p : wapdecode::tshark(pushes)) {
        Decoded dec;
        dec.wsp = p.wsp;
        dec.malformed = wapdecode::malformed(p);
        const std::vector<std::string> &rows = p.rows;
        bool attrs = false;
        for (size_t i = 0; i < rows.size(); i++) {
            const std::string &r = rows[i];
            if (r.rfind("href=", 0) == 0) {
                attrs = true;
                // Skips the five characters of "href=". The value is appended and not assigned,
                // since WBXML may spread one attribute value over several rows.
                dec.href += unquote(r.substr(5));
            } else if (attrs && r == ">") {
                // The tag is closed, so a quoted row that follows directly is the content of the
                // indication and no longer a part of the link.
                attrs = false;
                if (i + 1 < rows.size() && rows[i + 1].rfind("'", 0) == 0)
                    dec.text = unquote(rows[i + 1]);
            } else if (attrs && r.rfind("'", 0) == 0) {
                // A further quoted row before the tag is closed continues the link.
                dec.href += unquote(r);
            }
        }
        result.push_back(dec);
    }
    return result;
}

TEST(AutoWapPush, PushesDecodeAsServiceIndications) {
    // Both programs are needed: text2pcap makes the capture that tshark reads. Without them the
    // test is skipped and not failed.
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap"))
        GTEST_SKIP()
            << "tshark (with text2pcap) is not installed; scripts/packages.txt installs it";
    Autowap w;
    struct Case {
        std::string text;
        int charcode;
        std::string href, desc;
    } cases[] = {
        {"see http://example.com/a?b=1 now", CHARCODE_ISO88591, "http://example.com/a?b=1",
         "see now"},
        {"https://www.example.org/", CHARCODE_ISO88591, "https://www.example.org/",
         "https://www.example.org/"},
        {"  read  http://x.test/p  ", CHARCODE_ISO88591, "http://x.test/p", "read"},
        {"http://x.test/p trailing words", CHARCODE_ISO88591, "http://x.test/p", "trailing words"},
        {"caf\xe9 http://x.test/", CHARCODE_ISO88591, "http://x.test/", "café"},
        {ucs2("Смотри https://пример.рф/путь сейчас"), CHARCODE_UCS2, "https://пример.рф/путь",
         "Смотри сейчас"},
        {"Grüße https://example.com/ü", CHARCODE_UTF8, "https://example.com/ü", "Grüße"},
    };
    std::vector<std::string> pushes;
    // The pushes are collected first and decoded together afterwards, so tshark is called once for
    // all cases.
    for (const auto &k : cases) {
        QE *qe = w.convert(k.text, k.charcode);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_WAPPUSH) << k.href;
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_CHARCODE, 0), CHARCODE_8BIT) << k.href;
        pushes.push_back(opt(qe, QSP_KW_MESSAGE));
        // The push header: transaction id (the entry's id), Push, one header
        // byte, application/vnd.wap.sic; no application id.
        const std::string &push = pushes.back();
        // The checks below read the first four bytes, so a shorter push has to end the test here.
        ASSERT_GE(push.size(), 4u);
        // The transaction id is a single byte, so only the low eight bits of the entry's id fit:
        // an id of 300 would appear as 44.
        EXPECT_EQ(static_cast<unsigned char>(push[0]), qe_id_i(qe) & 0xFF);
        EXPECT_EQ(push.substr(1, 3), std::string("\x06\x01\xae")) << wapdecode::hex(push);
        qe_free0(qe);
    }
    const std::vector<Decoded> decoded = decode_pushes(pushes);
    // The loop below uses the same index for results and cases, so the numbers must agree before
    // it starts.
    ASSERT_EQ(decoded.size(), std::size(cases));
    for (size_t i = 0; i < decoded.size(); i++) {
        const Decoded &d = decoded[i];
        EXPECT_NE(d.wsp.find("PDU Type: Push (0x06)"), std::string::npos) << d.wsp;
        EXPECT_NE(d.wsp.find("Content-Type: application/vnd.wap.sic"), std::string::npos) << d.wsp;
        EXPECT_FALSE(d.malformed) << d.wsp;
        EXPECT_NE(d.wsp.find("Service Indication 1.0"), std::string::npos) << d.wsp;
        EXPECT_EQ(d.href, cases[i].href) << d.wsp;
        EXPECT_EQ(d.text, cases[i].desc) << d.wsp;
    }
}

}  // namespace
