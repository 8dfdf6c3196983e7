// Mail composition: addresses, header values, the header read back by
// python's email package, report bodies and the DATA form.
#include <gtest/gtest.h>

#include <string>

#include "config/status.h"
#include "foundation/vbuftype.h"
#include "mailpeer.h"
#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "smtp_fixture.h"

namespace {

// Runs one header value through smtp_append_value and hands back the bytes as a std::string.
// Pointer and length are passed on both sides, so the comparison does not depend on a terminator,
// and the string is copied out before the buffer is freed.
std::string value(const std::string &text) {
    vbuf_t b;
    vbuf_init0(&b);
    smtp_append_value(&b, text.data(), static_cast<int>(text.size()));
    std::string out(vbuf_tostring(&b), vbuf_length(&b));
    vbuf_freeptr(&b);
    return out;
}

// One row per address. caps goes into authprotocols, the same word in which the encoder leaves
// SMTP_CAP_NEEDS_UTF8, so the word is both input and output of the call.
struct addr_case_t {
    const char *in;
    int caps;         // capability word of the instance
    int ok;           // expected result
    const char *out;  // expected address when ok
    bool marks;       // SMTPUTF8 needed
};

TEST(SmtpCompose, AddressEncoding) {
    smtp_conn_t s(smtp_name("addr"));
    // Without SMTPUTF8 the domain is converted label by label: in mail.bücher.example only the
    // middle label becomes xn--bcher-kva. A local part has no such ASCII form, so jörg is refused
    // unless the capability is there, and with it both halves stay as they are. Line breaks, angle
    // brackets, blanks and invalid UTF-8 are refused, while a bare number without a domain passes.
    const addr_case_t cases[] = {
        {"a@bücher.example", 0, 1, "a@xn--bcher-kva.example", false},
        {"a@mail.bücher.example", 0, 1, "a@mail.xn--bcher-kva.example", false},
        {"a@mail.example", 0, 1, "a@mail.example", false},
        {"jörg@example.com", 0, 0, "", false},
        {"jörg@example.com", SMTP_CAP_SMTPUTF8, 1, "jörg@example.com", true},
        {"a@bücher.example", SMTP_CAP_SMTPUTF8, 1, "a@bücher.example", true},
        {"a@b.example>\r\nRCPT TO:<x@y", 0, 0, "", false},
        {"a@b.example\nx", 0, 0, "", false},
        {"a<b@c.example", 0, 0, "", false},
        {"a@\xff.example", 0, 0, "", false},
        {"a@b c.example", 0, 0, "", false},
        {"4915112345", 0, 1, "4915112345", false},
    };
    for (const auto &k : cases) {
        // Assigns the whole word instead of adding bits, which also clears the SMTP_CAP_NEEDS_UTF8
        // mark of the row before. Otherwise the mark set for jörg would still stand when the plain
        // rows after it are checked.
        s.cc->authprotocols = k.caps;
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append(&b, k.in);
        // The address is rewritten in place: b holds the input before the call and the encoded
        // form after it. For a refused address the buffer's content is left unchecked.
        EXPECT_EQ(smtp_encode_addr(s.cc, &b), k.ok) << k.in;
        if (k.ok) {
            EXPECT_STREQ(vbuf_tostring(&b), k.out) << k.in;
        }
        // Checked for refused rows too, so a failed encoding must not leave the mark behind.
        EXPECT_EQ((s.cc->authprotocols & SMTP_CAP_NEEDS_UTF8) != 0, k.marks) << k.in;
        vbuf_freeptr(&b);
    }
}

TEST(SmtpCompose, LabelOverPunycodeLimitFails) {
    smtp_conn_t s(smtp_name("longlabel"));
    std::string label;
    // 300 two-byte characters in a single label, far beyond the 63 octets DNS allows. The encoder
    // has to report failure instead of cutting the label short.
    for (int i = 0; i < 300; i++) label += "ü";
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, ("a@" + label + ".example").c_str());
    EXPECT_EQ(smtp_encode_addr(s.cc, &b), 0);
    vbuf_freeptr(&b);
}

TEST(SmtpCompose, HeaderValues) {
    EXPECT_EQ(value("plain text"), "plain text");
    // ü and ß become the single bytes FC and DF, so the UTF-8 input is converted to ISO-8859-1
    // before it is encoded. The euro sign in the next case does not exist there, which selects the
    // UTF-8 form with its three bytes E2 82 AC; the blank turns into an underscore.
    EXPECT_EQ(value("Grüße"), "=?ISO-8859-1?Q?Gr=FC=DFe?=");
    EXPECT_EQ(value("5 €"), "=?UTF-8?Q?5_=E2=82=AC?=");
    // A line break or another control character never reaches the header.
    std::string v = value("hi\r\nBcc: victim@example.com");
    EXPECT_EQ(v.find('\r'), std::string::npos);
    EXPECT_EQ(v.find('\n'), std::string::npos);
    // The line break survives only as =0D=0A inside the encoded word, where a mail reader takes it
    // as data. Colon, at sign and dot are escaped as well.
    EXPECT_EQ(v, "=?ISO-8859-1?Q?hi=0D=0ABcc=3A_victim=40example=2Ecom?=");
    // Invalid UTF-8 goes out byte by byte in the UTF-8 form.
    EXPECT_EQ(value("a\xff"), "=?UTF-8?Q?a=FF?=");
    // Long values are folded into words of at most 75 characters.
    std::string longv;
    // Each ä takes three characters as =E4, so the 60 need 180. A word spends 15 characters on its
    // prefix and 2 on its end, leaving room for 19 escapes (15 + 57 + 2 = 74), so at least four
    // words are needed.
    for (int i = 0; i < 60; i++) longv += "ä";
    std::string f = value(longv);
    size_t start = 0;
    // Walks the folded value word by word. Each word must carry its own charset prefix, since
    // readers decode encoded words one at a time. The last word has no separator after it and is
    // checked before the loop ends.
    while (start < f.size()) {
        size_t end = f.find("\r\n ", start);
        std::string word =
            f.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(word.size(), 75u);
        EXPECT_EQ(word.rfind("=?ISO-8859-1?Q?", 0), 0u);
        if (end == std::string::npos) break;
        // Steps over the three separator characters: CR, LF and the blank that marks a
        // continuation line.
        start = end + 3;
    }
}

TEST(SmtpCompose, XtextAndWireForm) {
    vbuf_t b;
    vbuf_init0(&b);
    smtp_append_xtext(&b, "QE1+a=b c");
    // Plus, equals sign and blank become a plus with two hex digits. The plus itself must be
    // escaped because it introduces the escapes: left alone, the text +a= could not be read back
    // reliably.
    EXPECT_STREQ(vbuf_tostring(&b), "QE1+2Ba+3Db+20c");
    vbuf_freeptr(&b);
    // CRLF, lone LF and lone CR all come out as CRLF, a dot that starts a line is doubled, and a
    // missing final line end is added. In the first row an undoubled dot would end the DATA phase
    // and the server would read the MAIL FROM line as a command. The dot in x.y is not at a line
    // start and stays single.
    struct wire_case_t {
        std::string in, out;
    } cases[] = {
        {"a\r\n.\r\nMAIL FROM:<x>\r\n", "a\r\n..\r\nMAIL FROM:<x>\r\n"},
        {"a\n.\nb", "a\r\n..\r\nb\r\n"},
        {".lead\r\nx.y", "..lead\r\nx.y\r\n"},
        {"a\r.\rb", "a\r\n..\r\nb\r\n"},
    };
    for (const auto &k : cases) {
        vbuf_init0(&b);
        smtp_wireform(k.in.data(), static_cast<int>(k.in.size()), &b);
        EXPECT_EQ(std::string(vbuf_tostring(&b), vbuf_length(&b)), k.out);
        vbuf_freeptr(&b);
    }
}

// Builds the header without a boundary, so it is never that of a multipart report. Callers append
// the body directly, with no blank line of their own, so the generated header has to end with one.
std::string header_of(smtp_conn_t &s, QE *qe, const char *from, const char *to, const char *subject,
                      int charcode = CHARCODE_ISO88591, int dlr = 0) {
    vbuf_t b;
    vbuf_init0(&b);
    smtp_genheader(&b, s.cc, qe, from, to, subject, charcode, dlr, nullptr);
    std::string out(vbuf_tostring(&b), vbuf_length(&b));
    vbuf_freeptr(&b);
    return out;
}

TEST(SmtpCompose, HeaderReadBack) {
    smtp_conn_t s(smtp_name("hdr"));
    QE *qe = smtp_qe("491701234", "bob@example.com", "x");
    qe_option_addint(qe, QSP_KW_PRIORITY, 1);
    // The comma would split an unquoted display name into two addresses, so the name has to come
    // back in quotes. The next name adds quotes of its own, which need a backslash each.
    qe_option_add(qe, QSP_KW_SOURCEFULLNAME, "Müller, Hans");
    qe_option_add(qe, QSP_KW_DESTFULLNAME, "Bob \"B\" Smith, Jr.");
    qe_option_add(qe, QSP_KW_INREPLYTO, "<a@b>");
    qe_option_add(qe, QSP_KW_REFERENCES, "<r@b>");
    // A value with a line break and something that looks like a header. It must read back whole as
    // the option's value, with no x-injected header beside it.
    qe_option_add(qe, QSP_KW_BILLINGID, "bill\r\nX-Injected: 1");
    qe_option_add(qe, QSP_KW_DLRPID, "7");
    std::string h = header_of(s, qe, "491701234@gw.example", "bob@example.com", "Grüße", 3, 1);
    parsed_mail_t m = parse_mail(h + "body\r\n");
    EXPECT_TRUE(m.defects.empty()) << h;
    EXPECT_EQ(m.get("subject"), "Grüße");
    EXPECT_EQ(m.get("from"), "\"Müller, Hans\" <491701234@gw.example>");
    EXPECT_EQ(m.get("to"), "\"Bob \\\"B\\\" Smith, Jr.\" <bob@example.com>");
    EXPECT_EQ(m.get("x-vorn-option-priority"), "1");
    // The priority option appears twice, as the connector's own option header and as the common
    // X-Priority.
    EXPECT_EQ(m.get("x-priority"), "1");
    EXPECT_EQ(m.get("x-vorn-option-dlr"), "1");
    EXPECT_EQ(m.get("x-vorn-option-billingid"), "bill\r\nX-Injected: 1");
    EXPECT_EQ(m.count("x-injected"), 0);
    EXPECT_EQ(m.get("x-vorn-option-dlrpid"), "7");
    // The full address handed in as from is expected, not the bare number the entry was created
    // with.
    EXPECT_EQ(m.get("x-vorn-option-sourceaddr"), "491701234@gw.example");
    EXPECT_EQ(m.get("x-vorn-option-destaddr"), "bob@example.com");
    EXPECT_EQ(m.get("in-reply-to"), "<a@b>");
    // The id being replied to is appended to the existing references, which keeps the thread in
    // order.
    EXPECT_EQ(m.get("references"), "<r@b> <a@b>");
    // The quotes come from reading the header back; ContentTypeByCharcode finds the raw line for
    // the same code 3 without them.
    EXPECT_EQ(m.get("content-type"), "text/plain; charset=\"iso-8859-1\"");
    EXPECT_EQ(m.get("content-transfer-encoding"), "quoted-printable");
    EXPECT_EQ(m.count("date"), 1);
    EXPECT_NE(m.get("message-id").find(".4711@gw.example>"), std::string::npos);
    // Every option once.
    EXPECT_EQ(m.count("x-vorn-option-priority"), 1);
    EXPECT_EQ(m.count("x-vorn-option-destaddr"), 1);
    qe_free(qe);
}

TEST(SmtpCompose, SuppressedDateKeepsOptions) {
    smtp_conn_t s(smtp_name("nodate"), {}, SMTP_F0_SUPPRESS_VORNHEADERS);
    QE *qe = smtp_qe("a@b.example", "c@d.example", "x");
    qe_option_addint(qe, QSP_KW_DCS, 8);
    parsed_mail_t m = parse_mail(header_of(s, qe, "a@b.example", "c@d.example", "s") + "b");
    EXPECT_EQ(m.count("date"), 0);
    EXPECT_EQ(m.get("x-vorn-option-dcs"), "8");
    qe_free(qe);
}

TEST(SmtpCompose, ContentTypeByCharcode) {
    smtp_conn_t s(smtp_name("ctype"));
    // One entry serves all six headers, so building a header must neither consume nor free it.
    QE *qe = smtp_qe("a@b.example", "c@d.example", "x");
    const std::pair<int, const char *> cases[] = {
        {0, "text/plain; charset=iso-8859-1"}, {1, "text/plain; charset=GSM-7"},
        {2, "application/octet-stream"},       {3, "text/plain; charset=iso-8859-1"},
        {4, "text/plain; charset=UTF-8"},      {32, "text/plain; charset=UTF-8"},
    };
    for (const auto &k : cases) {
        std::string h = header_of(s, qe, "a@b.example", "c@d.example", nullptr, k.first);
        // Searching with the line breaks on both sides matches the complete header line, so an
        // extra parameter after the charset would fail the test.
        EXPECT_NE(h.find(std::string("\r\nContent-Type: ") + k.second + "\r\n"), std::string::npos)
            << k.first;
    }
    qe_free(qe);
}

TEST(SmtpCompose, CustomOptionsOnlyWhenAllowed) {
    QE *qe = smtp_qe("a@b.example", "c@d.example", "x");
    qe_option_add_custom(qe, "Tag", 3, "v1", 2);
    // The length 9 covers the colon and the line break in the name. Written raw, the name would
    // end its own line and start a header called Y.
    qe_option_add_custom(qe, "Bad: x\r\nY", 9, "v2", 2);
    {
        smtp_conn_t s(smtp_name("nocustom"));
        std::string h = header_of(s, qe, "a@b.example", "c@d.example", nullptr);
        EXPECT_EQ(h.find("X-VORN-Option-Tag"), std::string::npos);
    }
    {
        // The same entry as above, so the flag alone decides whether the custom option is written.
        smtp_conn_t s(smtp_name("custom"), {}, 0, SMTP_F1_ALLOW_CUSTOM_OPTIONS_OUT);
        parsed_mail_t m = parse_mail(header_of(s, qe, "a@b.example", "c@d.example", nullptr) + "b");
        EXPECT_EQ(m.get("x-vorn-option-tag"), "v1");
        EXPECT_EQ(m.count("y"), 0);
        EXPECT_TRUE(m.defects.empty());
    }
    qe_free(qe);
}

struct dlr_out_t {
    std::string subject, body, header;
};

// The order matters: smtp_builddlr fills the subject that smtp_genheader then takes. Both get the
// same boundary, because the one announced in the header must match the separators in the body. A
// null boundary gives the plain report.
dlr_out_t report(smtp_conn_t &s, QE *qe, const char *boundary) {
    vbuf_t body, subject, header;
    vbuf_init0(&body);
    vbuf_init0(&subject);
    vbuf_init0(&header);
    smtp_builddlr(s.cc, qe, &body, &subject, boundary);
    smtp_genheader(&header, s.cc, qe, "a@b.example", "c@d.example", vbuf_tostring(&subject), 3, 0,
                   boundary);
    dlr_out_t out{vbuf_tostring(&subject), std::string(vbuf_tostring(&body), vbuf_length(&body)),
                  vbuf_tostring(&header)};
    vbuf_freeptr(&body);
    vbuf_freeptr(&subject);
    vbuf_freeptr(&header);
    return out;
}

TEST(SmtpCompose, DsnReportOfStatus10) {
    smtp_conn_t s(smtp_name("dsn"), {}, SMTP_F0_DSN);
    QE *qe = smtp_qe("a@b.example", "c@d.example", "");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_replaceint(qe, QSP_KW_STATUS, QSP_STATUS_RELAYED);
    // The id tries to smuggle in a second action line that would contradict the real one.
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "QE99\r\nAction: delivered");
    vbuf_t b1, b2;
    vbuf_init0(&b1);
    vbuf_init0(&b2);
    smtp_newboundary(&b1);
    smtp_newboundary(&b2);
    EXPECT_STRNE(vbuf_tostring(&b1), vbuf_tostring(&b2));
    dlr_out_t r = report(s, qe, vbuf_tostring(&b1));
    EXPECT_EQ(r.subject, "Delivery notification (success)");
    EXPECT_NE(r.body.find("Action: relayed (10)\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("was relayed to"), std::string::npos);
    // A multipart body may not be quoted-printable as a whole, so the header must not announce
    // that encoding.
    EXPECT_EQ(r.header.find("quoted-printable"), std::string::npos);
    parsed_mail_t m = parse_mail(r.header + r.body);
    EXPECT_TRUE(m.defects.empty()) << r.header << r.body;
    // Stops the test here when no part was parsed, since the next check reads the first element.
    ASSERT_FALSE(m.content_types.empty());
    EXPECT_EQ(m.content_types[0], "text/plain");
    EXPECT_EQ(m.get("content-type").rfind("multipart/report", 0), 0u) << m.get("content-type");
    EXPECT_EQ(m.get("x-vorn-option-msgtype"), "5");
    // The id lost its line break: no second action line.
    size_t first = r.body.find("\nAction:");
    EXPECT_EQ(r.body.find("\nAction:", first + 1), std::string::npos);
    vbuf_freeptr(&b1);
    vbuf_freeptr(&b2);

    // The same entry with a failure status: subject, wording and action must all change together.
    // b1 was freed above and has to be initialised again before it takes a new boundary.
    qe_option_replaceint(qe, QSP_KW_STATUS, 2);
    vbuf_init0(&b1);
    smtp_newboundary(&b1);
    r = report(s, qe, vbuf_tostring(&b1));
    EXPECT_EQ(r.subject, "Delivery notification (failure)");
    EXPECT_EQ(r.body.find("successfully"), std::string::npos);
    EXPECT_NE(r.body.find("Action: failed (2)"), std::string::npos);
    vbuf_freeptr(&b1);
    qe_free(qe);
}

TEST(SmtpCompose, PlainReport) {
    smtp_conn_t s(smtp_name("plaindlr"));
    QE *qe = smtp_qe("a@b.example", "c@d.example", "");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "77");
    qe_option_replaceint(qe, QSP_KW_STATUS, QSP_STATUS_DELIVERED);
    // No boundary and no SMTP_F0_DSN: the report shrinks to two text lines with the numeric
    // status, and the subject changes to the receipt form.
    dlr_out_t r = report(s, qe, nullptr);
    EXPECT_EQ(r.subject, "Delivery receipt");
    EXPECT_EQ(r.body, "Message: 77\r\nStatus: 1\r\n");
    // The id of the reported message also travels in the header, so a receiver can match the
    // report without reading the body.
    EXPECT_NE(r.header.find("X-VORN-Option-ORIGID: 77"), std::string::npos);
    qe_free(qe);
}

}  // namespace
