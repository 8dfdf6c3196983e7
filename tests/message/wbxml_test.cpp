// The XML-to-WBXML compiler and the WSP push PDU: byte fixtures of the
// compiler's choices (tokens, code pages, dates), the PDU header and MAC,
// refusals of unsafe or broken input, the decoder's bounds, round trips, and
// the same documents read by decoders that are not ours (tshark, wbxml2xml,
// Kannel's compilers, openssl for the MAC).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message/wbxml.h"
#include "conntest.h"
#include "wapdecode.h"

namespace {

// Built from string literals alone, so a test can put its document right behind the macro and have
// the preprocessor join both into one literal. The public identifier in it is what selects the
// token table: the same indication without a document type is refused in DocumentsWithoutPdu.
#define SI_DOCTYPE                                                  \
    "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"" WBXML_NAME_SI \
    "\" \"http://www.wapforum.org/DTD/si.dtd\">\n"
#define SL_DOCTYPE                                                  \
    "<?xml version=\"1.0\"?>\n<!DOCTYPE sl PUBLIC \"" WBXML_NAME_SL \
    "\" \"http://www.wapforum.org/DTD/sl.dtd\">\n"
#define PROV_DOCTYPE                                                                   \
    "<?xml version=\"1.0\"?>\n<!DOCTYPE wap-provisioningdoc PUBLIC \"" WBXML_NAME_PROV \
    "\" \"http://www.wapforum.org/DTD/prov.dtd\">\n"

// A provisioning document that moves between the attribute pages both ways.
const char *const PROV_DOC = PROV_DOCTYPE R"(<wap-provisioningdoc version="1.0">
  <characteristic type="NAPDEF">
    <parm name="NAPID" value="INTERNET"/>
    <parm name="BEARER" value="GSM-GPRS"/>
    <parm name="NAP-ADDRESS" value="internet.example"/>
    <parm name="NAP-ADDRTYPE" value="APN"/>
  </characteristic>
  <characteristic type="APPLICATION">
    <parm name="APPID" value="w2"/>
    <parm name="TO-NAPID" value="INTERNET"/>
    <characteristic type="APPADDR">
      <parm name="ADDRTYPE" value="IPV4"/>
      <parm name="ADDR" value="192.168.0.1"/>
    </characteristic>
  </characteristic>
  <characteristic type="BOOTSTRAP">
    <parm name="NAME" value="Example"/>
  </characteristic>
</wap-provisioningdoc>
)";

// Takes ints so that values above 0x7F can stand in braces without a cast, and pushes one byte for
// each, zeros included. The header {0x02, 0x05, 0x6A, 0x00} therefore gives four bytes, where a
// plain C string would end before the last.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}
// An inline string as WBXML writes it: the token 0x03, the text, a closing NUL. The NUL is added
// as a string of length one, since appending the literal "\0" would add nothing. str_i("x") gives
// 03 78 00.
std::string str_i(const std::string &text) {
    return "\x03" + text + std::string(1, '\0');
}

// Owns one wsp_t, read from XML or decoded from a PDU, and compiles it on demand. A refused input
// leaves w null, which the refusal tests look for; the others must check w before they go through
// the arrow operator, which does not. Copying is deleted because two owners would free the same
// document.
struct Doc {
    wsp_t *w = nullptr;
    // The text is copied into a buffer that is freed as soon as parsing ends, so whatever
    // wsp_parsexml returns has to live without it. The length is passed on its own, which lets the
    // empty document and the one at the size limit take the same path.
    explicit Doc(const std::string &xml) {
        vbuf_t vb;
        vbuf_init0(&vb);
        vbuf_append2(&vb, xml.data(), static_cast<int>(xml.size()));
        w = wsp_parsexml(&vb);
        vbuf_freeptr(&vb);
    }
    // Takes ownership of an already parsed document, null included, so that the result of decode()
    // is freed at the end of the scope whether or not the PDU was accepted.
    explicit Doc(wsp_t *parsed) : w(parsed) {}
    // Runs with w null as well, after each refused input, so wsp_free has to accept a null
    // pointer.
    ~Doc() { wsp_free(w); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    wsp_t *operator->() { return w; }
    // The null check lets a test set a PIN on a document before knowing whether it was read. The
    // text is appended to the field, so pinning the same document twice would give a longer PIN
    // and with it another MAC.
    void pin(const char *p) {
        if (w != nullptr) vbuf_append(&w->provisioning_pin, p);
    }
    // The WBXML document, or "<refused>".
    std::string body() {
        vbuf_t vb;
        vbuf_init0(&vb);
        const int rc = wbxml_compile(w, &vb);
        // The length is given explicitly because WBXML holds NUL bytes, in the header and after
        // each inline string; taking the buffer as a C string would cut it at the first.
        std::string s = rc == 0 ? std::string(vb.ptr, vb.len) : "<refused>";
        // A refusal must leave the output empty, so that a caller who overlooks the return code
        // has no half document to send. An EXPECT in a helper records the failure and lets the
        // running test go on.
        if (rc != 0) {
            EXPECT_EQ(vb.len, 0u);
        }
        vbuf_freeptr(&vb);
        return s;
    }
    // The whole push, or "<refused>".
    std::string pdu() {
        vbuf_t vb;
        vbuf_init0(&vb);
        const int rc = wsp_compile(w, &vb);
        // Same contract as body(): bytes on success, an empty buffer on failure. Compiling must
        // leave the document usable, as tests call pdu() and body() on one object several times
        // and compare the results.
        std::string s = rc == 0 ? std::string(vb.ptr, vb.len) : "<refused>";
        if (rc != 0) {
            EXPECT_EQ(vb.len, 0u);
        }
        vbuf_freeptr(&vb);
        return s;
    }
};

// Returns null for a refused PDU. The caller owns the result, and the callers here hand it
// straight to a Doc. The input buffer is gone before the return, so the decoded tree cannot rest
// on it.
wsp_t *decode(const std::string &pdu) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append2(&vb, pdu.data(), static_cast<int>(pdu.size()));
    wsp_t *w = wsp_parse(&vb);
    vbuf_freeptr(&vb);
    return w;
}

std::string dump(const wsp_t *w) {
    vbuf_t vb;
    vbuf_init0(&vb);
    wsp_dump(w, &vb);
    std::string s(vbuf_tostring(&vb), vb.len);
    vbuf_freeptr(&vb);
    return s;
}

// The tree as one line: elements, attributes in order, texts.
std::string shape(const node_t *n) {
    if (n == nullptr) return "<null>";
    // A node without a name is a text node: its body is the text, put in quotes so that it cannot
    // be taken for an element. An element with the text i and the attribute class=c becomes (item
    // class=c 'i').
    if (vbuf_length(&n->name) == 0) return "'" + std::string(vbuf_tostring(&n->body)) + "'";
    std::string s = "(" + std::string(vbuf_tostring(&n->name));
    // Attributes are written in stored order and not sorted, so a round trip that reorders them
    // counts as a difference.
    for (int i = 0; i < pbuf_size(&n->attributes); i++) {
        const auto *a = static_cast<const attribute_t *>(pbuf_getat(&n->attributes, i));
        s += " " + std::string(vbuf_tostring(&a->name)) + "=" + vbuf_tostring(&a->value);
    }
    for (int i = 0; i < pbuf_size(&n->children); i++)
        s += " " + shape(static_cast<const node_t *>(pbuf_getat(&n->children, i)));
    return s + ")";
}

// A file that cannot be opened gives an empty string and no error, which is why the test against
// Kannel asserts that its inputs and outputs are not empty. Binary mode keeps compiled WBXML
// unchanged.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- the compiler's choices ----------------------------------------------------------

TEST(WbxmlCompile, TokensOfServiceIndicationAndLoading) {
    // The four header bytes are version, public identifier, character set and the length of the
    // string table, which is zero here. The two heads differ only in the public identifier.
    const std::string si_head = bytes({0x02, 0x05, 0x6A, 0x00});
    const std::string sl_head = bytes({0x02, 0x06, 0x6A, 0x00});
    // A tag byte is the tag's code plus 0x40 if content follows and 0x80 if attributes follow:
    // indication, code 06, appears as 46, 86 and C6. An 01 closes an attribute list or an element
    // with content. In the first case 45 opens si, C6 opens indication, 0D, "a" and 85 spell the
    // href, 08 is the whole action, and 01 ends the attributes; after the text two more 01 close
    // both elements. In the date case eight digits are packed two to a byte, so C3 announces 04
    // bytes, 20 02 01 01, and the zero time is dropped.
    struct Case {
        const char *what;
        std::string xml;
        std::string want;
    } cases[] = {
        {"href prefix, letter, value token; action token alone; text",
         SI_DOCTYPE "<si><indication href=\"http://www.a.com/\" action=\"signal-high\">Hi"
                    "</indication></si>",
         si_head + bytes({0x45, 0xC6, 0x0D}) + str_i("a") + bytes({0x85, 0x08, 0x01}) +
             str_i("Hi") + bytes({0x01, 0x01})},
        {"created date as OPAQUE digits",
         SI_DOCTYPE "<si><indication href=\"http://x\" created=\"2002-01-01T00:00:00Z\"/></si>",
         si_head + bytes({0x45, 0x86, 0x0C}) + str_i("x") +
             bytes({0x0A, 0xC3, 0x04, 0x20, 0x02, 0x01, 0x01, 0x01, 0x01})},
        {"value tokens inside a value",
         SI_DOCTYPE "<si><indication href=\"https://x.org/y.com/\" si-id=\"a.net/b\"/></si>",
         si_head + bytes({0x45, 0x86, 0x0E}) + str_i("x") + bytes({0x88}) + str_i("y") +
             bytes({0x85, 0x11}) + str_i("a") + bytes({0x87}) + str_i("b") + bytes({0x01, 0x01})},
        {"a prefix followed by more text",
         SI_DOCTYPE "<si><indication action=\"signal-highX\"/></si>",
         si_head + bytes({0x45, 0x86, 0x08}) + str_i("X") + bytes({0x01, 0x01})},
        {"white space between elements and around nothing",
         SI_DOCTYPE "<si>\n  <indication href=\"http://x\">\n \t\r\n</indication>\n</si>",
         si_head + bytes({0x45, 0x86, 0x0C}) + str_i("x") + bytes({0x01, 0x01})},
        {"unknown elements with their subtrees, comments, unknown attributes",
         SI_DOCTYPE "<si><foo><indication href=\"http://a\"/></foo><!-- c --><?pi x?>"
                    "<indication bogus=\"1\" href=\"http://b\"/></si>",
         si_head + bytes({0x45, 0x86, 0x0C}) + str_i("b") + bytes({0x01, 0x01})},
        {"only unknown attributes: no attribute list",
         SI_DOCTYPE "<si><indication bogus=\"1\">t</indication></si>",
         si_head + bytes({0x45, 0x46}) + str_i("t") + bytes({0x01, 0x01})},
        {"entities of the text, UTF-8 passed through",
         SI_DOCTYPE "<si><indication>a&amp;b &#233;</indication></si>",
         si_head + bytes({0x45, 0x46}) + str_i("a&b \xc3\xa9") + bytes({0x01, 0x01})},
        {"text around an element stays apart",
         SI_DOCTYPE "<si><indication>x<info/>y</indication></si>",
         si_head + bytes({0x45, 0x46}) + str_i("x") + bytes({0x07}) + str_i("y") +
             bytes({0x01, 0x01})},
        {"service loading", SL_DOCTYPE "<sl href=\"http://wap.iobox.fi\" action=\"execute-high\"/>",
         sl_head + bytes({0x85, 0x09}) + str_i("wap.iobox.fi") + bytes({0x06, 0x01})},
    };
    for (const Case &c : cases) {
        Doc d(c.xml);
        ASSERT_NE(d.w, nullptr) << c.what;
        // Compared as hex so that a failure prints readable text; the raw strings contain control
        // bytes and NULs.
        EXPECT_EQ(wapdecode::hex(d.body()), wapdecode::hex(c.want)) << c.what;
    }
}

// A value that starts with none of the prefixes of an attribute whose every
// token carries one has no token to stand for it: the attribute is left out,
// with a warning, rather than sent as another value.
TEST(WbxmlCompile, AttributeWithoutMatchingPrefixIsLeftOut) {
    // Capture starts before the document is built and ends after body(), so it covers warnings of
    // both reading and compiling.
    log_lines log;
    Doc d(SI_DOCTYPE "<si><indication href=\"http://x\" action=\"foo\"/></si>");
    ASSERT_NE(d.w, nullptr);
    EXPECT_EQ(wapdecode::hex(d.body()),
              wapdecode::hex(bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0x86, 0x0C}) + str_i("x") +
                             bytes({0x01, 0x01})));
    const std::string text = log.stop();
    // The expected line is made from the same format macro the header offers, so rewording the
    // message does not break the test while a wrong attribute, value or document name does. A
    // message longer than the buffer would be cut and then match by its beginning only.
    char want[200];
    snprintf(want, sizeof want, WSP_LOG_NO_TOKEN, "attribute_compile", "action", "foo",
             WBXML_NAME_SI);
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST(WbxmlCompile, ProvisioningSwitchesAttributePagesBothWays) {
    Doc d(PROV_DOC);
    ASSERT_NE(d.w, nullptr);
    EXPECT_EQ(d->wellknown_contenttype, WSP_CT_APPL_WAP_WBXML);
    const std::string parm = bytes({0x87});
    // The attribute page stays in force across elements until 00 and a page number change it. That
    // is why one byte reads differently by position: 55 is NAPDEF on page 0 and APPLICATION after
    // 00 01, and 56 is APPADDR on page 1 but BOOTSTRAP after 00 00. IPV4 forces page 0 in the
    // middle of a value, so the ADDR behind it has to switch back to page 1 first. Each parm has
    // attributes but no content, hence a single 01 at its end.
    const std::string want =
        bytes({0x03, 0x0B, 0x6A, 0x00}) + bytes({0xC5, 0x46, 0x01}) +     // version="1.0"
        bytes({0xC6, 0x55, 0x01}) +                                       // NAPDEF
        parm + bytes({0x11, 0x06}) + str_i("INTERNET") + bytes({0x01}) +  // NAPID
        parm + bytes({0x10, 0x06, 0xAB, 0x01}) +                          // GSM-GPRS
        parm + bytes({0x08, 0x06}) + str_i("internet.example") + bytes({0x01}) + parm +
        bytes({0x09, 0x06, 0x89, 0x01}) +                                 // APN
        bytes({0x01}) + bytes({0xC6, 0x00, 0x01, 0x55, 0x01}) +           // APPLICATION
        parm + bytes({0x36, 0x06}) + str_i("w2") + bytes({0x01}) +        // APPID
        parm + bytes({0x22, 0x06}) + str_i("INTERNET") + bytes({0x01}) +  // TO-NAPID
        bytes({0xC6, 0x56, 0x01}) +                                       // APPADDR
        parm + bytes({0x35, 0x06, 0x00, 0x00, 0x85, 0x01}) +              // IPV4 on page 0
        parm + bytes({0x00, 0x01, 0x34, 0x06}) + str_i("192.168.0.1") + bytes({0x01}) +
        bytes({0x01, 0x01}) + bytes({0xC6, 0x00, 0x00, 0x56, 0x01}) +  // BOOTSTRAP
        parm + bytes({0x07, 0x06}) + str_i("Example") + bytes({0x01}) + bytes({0x01, 0x01});
    EXPECT_EQ(wapdecode::hex(d.body()), wapdecode::hex(want));
}

TEST(WbxmlCompile, ProvisioningValueTokensChooseTheirPage) {
    // The first case needs four switches: the name is on page 1, HTTP-BASIC on page 0, the comma
    // on page 1 again and HTTP-DIGEST on page 0. In the last, the longer token does not match at
    // the start of the value, so the prefix token is followed by an inline x and the token for
    // BASIC, which is on the page already in force.
    struct Case {
        const char *parm;
        std::string want;  // from the parm tag on
    } cases[] = {
        // Longest value token first, the comma on page 1.
        {"<parm name=\"AACCEPT\" value=\"HTTP-BASIC,HTTP-DIGEST\"/>",
         bytes({0x87, 0x00, 0x01, 0x2E, 0x06, 0x00, 0x00, 0x9C, 0x00, 0x01, 0x90, 0x00, 0x00, 0x9D,
                0x01})},
        // Of two equal IPV6 tokens the later, on page 1.
        {"<parm name=\"LOCAL-ADDRTYPE\" value=\"IPV6\"/>",
         bytes({0x87, 0x28, 0x06, 0x00, 0x01, 0x86, 0x01})},
        // HTTP- alone where BASIC does not follow at once.
        {"<parm name=\"NAME\" value=\"HTTP-xBASIC\"/>",
         bytes({0x87, 0x07, 0x06, 0x00, 0x01, 0x91, 0x03, 'x', 0x00, 0x92, 0x01})},
    };
    for (const Case &c : cases) {
        // The enclosing NAPDEF leaves attribute page 0 in force, so each case starts from the same
        // state and its expected bytes show every switch the parm itself causes.
        Doc d(std::string(PROV_DOCTYPE) + "<wap-provisioningdoc><characteristic type=\"NAPDEF\">" +
              c.parm + "</characteristic></wap-provisioningdoc>");
        ASSERT_NE(d.w, nullptr) << c.parm;
        const std::string body = d.body();
        const std::string head = bytes({0x03, 0x0B, 0x6A, 0x00, 0x45, 0xC6, 0x55, 0x01});
        // Asserted before the head is cut off: it proves the part that all cases share and ensures
        // the body is long enough for the substr below, which throws when its start lies beyond
        // the end.
        ASSERT_EQ(body.substr(0, head.size()), head) << wapdecode::hex(body);
        EXPECT_EQ(wapdecode::hex(body.substr(head.size())),
                  wapdecode::hex(c.want + bytes({0x01, 0x01})))
            << c.parm;
    }
}

TEST(WbxmlCompile, BrowserSettingsByRootName) {
    for (const char *root : {"characteristics-list", "characteristic-list"}) {
        // There is no document type here, so the root's name has to select the table. Both
        // spellings must give the same bytes.
        const std::string xml = std::string("<") + root +
                                "><characteristic type=\"URL\" value=\"http://a.example/\"/></" +
                                root + ">";
        Doc d(xml);
        ASSERT_NE(d.w, nullptr) << root;
        EXPECT_EQ(d->wellknown_contenttype, WSP_CT_TEXTUAL);
        EXPECT_STREQ(vbuf_tostring(&d->contenttype), WBXML_NAME_BROWSER_SETTINGS);
        EXPECT_EQ(wapdecode::hex(d.body()),
                  wapdecode::hex(bytes({0x01, 0x01, 0x6A, 0x00, 0x45, 0x86, 0x07, 0x11}) +
                                 str_i("http://a.example/") + bytes({0x01, 0x01})))
            << root;
        // The content type as text in the general form.
        const std::string type = WBXML_NAME_BROWSER_SETTINGS;
        const std::string pdu = d.pdu();
        // Five bytes precede the type's text: transaction id, PDU type, header length, 1F and the
        // length of the value. The value is the text with its NUL, size + 1; the header adds the
        // 1F and the length byte, so it is 2 + size + 1. Writing the header length as one byte
        // holds only while that sum stays below 128.
        EXPECT_EQ(wapdecode::hex(pdu.substr(0, 5 + type.size() + 1)),
                  wapdecode::hex(bytes({0x00, 0x06, 2 + static_cast<int>(type.size()) + 1, 0x1F,
                                        static_cast<int>(type.size()) + 1}) +
                                 type + std::string(1, '\0')));
    }
}

// --- the push PDU ---------------------------------------------------------------------

TEST(WbxmlPdu, ProvisioningCarriesTheMacOfTheDocument) {
    Doc d(PROV_DOC);
    ASSERT_NE(d.w, nullptr);
    // Without a PIN there is no MAC to write: no PDU, and the reason logged.
    {
        // This capture lives in its own block, so it has ended before the second one further down
        // begins.
        log_lines log;
        EXPECT_EQ(d.pdu(), "<refused>");
        char want[200];
        snprintf(want, sizeof want, WSP_LOG_NO_PIN, "wsp_compile");
        EXPECT_NE(log.stop().find(want), std::string::npos);
    }
    d.pin("7413");
    d->transactionid = 0x42;
    // The second capture covers the push compiled with the PIN set, the only run in which the PIN
    // could get into the log.
    log_lines log;
    const std::string pdu = d.pdu();
    const std::string logged = log.stop();
    // As a token of its own: the digits may well occur inside a timestamp or
    // the hex of a dump by chance.
    bool alone = false;
    // Looks at every occurrence until one stands alone, that is, with no hex digit on either side.
    // In "a74135" the digits are passed over; in "pin 7413," they count. The start and the end of
    // the log count as borders, which also keeps both index accesses in range.
    for (size_t at = logged.find("7413"); at != std::string::npos && !alone;
         at = logged.find("7413", at + 1))
        alone = (at == 0 || !isxdigit(static_cast<unsigned char>(logged[at - 1]))) &&
                (at + 4 == logged.size() || !isxdigit(static_cast<unsigned char>(logged[at + 4])));
    EXPECT_FALSE(alone) << "the PIN reached the log: " << logged;
    const std::string body = d.body();
    // Guards the fixed offsets below. Three bytes come before the header and the header takes 47
    // (2F), so the body begins at 50. The MAC's 40 digits fill 9 to 48, and its NUL is at 49.
    ASSERT_GT(pdu.size(), 4 + 47u);
    // tid, Push, 47 header bytes: 1F 2D (value length 45), connectivity-wbxml,
    // SEC=USERPIN, MAC= 40 digits and NUL.
    EXPECT_EQ(wapdecode::hex(pdu.substr(0, 9)),
              wapdecode::hex(bytes({0x42, 0x06, 0x2F, 0x1F, 0x2D, 0xB6, 0x91, 0x81, 0x92})));
    const std::string mac = pdu.substr(9, 40);
    EXPECT_EQ(pdu[49], '\0');
    EXPECT_EQ(pdu.substr(50), body);
    EXPECT_EQ(body.substr(0, 4), bytes({0x03, 0x0B, 0x6A, 0x00}));
    // The same PDU again: the MAC is not added twice.
    EXPECT_EQ(d.pdu(), pdu);
    // The MAC goes into the PDU and not into the document's own parameters. Left there, it would
    // be sent a second time by the next wsp_compile.
    EXPECT_EQ(vbuf_length(&d->contenttype_params), 0);

    // The skip comes this late on purpose of order: all checks that need no outside program have
    // already run, and only the recomputation of the MAC is left out.
    if (!wapdecode::have_program("openssl")) GTEST_SKIP() << "openssl recomputes the MAC";
    // A writable array and not a pointer to a literal, because mkdtemp puts the name it chose in
    // place of the X characters.
    char dir[] = "/tmp/vorn-mac-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/body.wbxml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl opens it.
    std::ofstream(file, std::ios::binary) << body;
    // The MAC is an HMAC-SHA1 keyed with the PIN's digits as text, over the WBXML body alone
    // without the push header. With -r the digest comes first, then a space and the file name, so
    // the output is cut at the first space. openssl prints lower-case hex and the PDU carries
    // upper-case, hence the conversion.
    std::string out = wapdecode::run("openssl dgst -sha1 -hmac 7413 -r " + file);
    wapdecode::run(std::string("rm -rf ") + dir);
    out = out.substr(0, out.find(' '));
    std::transform(out.begin(), out.end(), out.begin(), ::toupper);
    EXPECT_EQ(mac, out);
}

// A setting's value may be a password: the page switches it causes are
// logged without it.
TEST(WbxmlPdu, SettingValuesStayOutOfTheLog) {
    // The value has IPV4 in its middle, which has a token on page 0, while the settings of
    // APPLICATION are on page 1. Compiling it must therefore switch pages within the value, and
    // that is the moment a log line about the value is written.
    Doc d(std::string(PROV_DOCTYPE) +
          "<wap-provisioningdoc><characteristic type=\"APPLICATION\"><characteristic "
          "type=\"APPAUTH\"><parm name=\"AAUTHSECRET\" value=\"pwIPV4s3cr3t\"/>"
          "</characteristic></characteristic></wap-provisioningdoc>");
    ASSERT_NE(d.w, nullptr);
    d.pin("1234");
    log_lines log;
    const std::string pdu = d.pdu();
    const std::string text = log.stop();
    EXPECT_NE(pdu, "<refused>");
    // The masked line has to be there; without it, the absence of the secret would prove nothing.
    // The search below is for the part after IPV4, which would be logged in one piece even if the
    // compiler reported the value in fragments.
    EXPECT_NE(text.find("Switching to attrib space 0 for attrib value=***"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

TEST(WbxmlPdu, HeaderLengthTakesTwoBytesFrom128) {
    // With the content type's byte the totals are 127, 128 and 130: the last length that fits in
    // one byte, the first that needs two, and one with low bits set.
    for (int fields : {126, 127, 129}) {
        Doc d(SI_DOCTYPE "<si><indication href=\"http://x\"/></si>");
        ASSERT_NE(d.w, nullptr);
        d->transactionid = 9;
        vbuf_memset(&d->headers, 0x90, fields);
        const std::string pdu = d.pdu();
        const int total = fields + 1;  // and the content type's byte
        // Seven bits go into each byte, and the high bit says that another follows. 127 is 7F, 128
        // is 81 00 and 130 is 81 02. The short formula for two bytes is right only up to 255,
        // which covers the sizes used here.
        const std::string len = total < 128 ? bytes({total}) : bytes({0x81, total - 128});
        EXPECT_EQ(wapdecode::hex(pdu.substr(0, 2 + len.size() + 1)),
                  wapdecode::hex(bytes({0x09, 0x06}) + len + bytes({0xAE})))
            << fields;
        EXPECT_EQ(pdu.substr(2 + len.size() + 1, fields), std::string(fields, '\x90'));
    }
    // 130 bytes: 0x81 0x02.
    Doc d(SI_DOCTYPE "<si><indication href=\"http://x\"/></si>");
    // The 129 filler bytes and the content type make 130 = 1 * 128 + 2. The expected bytes are
    // written out here, so this check does not depend on the formula in the loop.
    vbuf_memset(&d->headers, 0x90, 129);
    EXPECT_EQ(d.pdu().substr(2, 2), bytes({0x81, 0x02}));
}

TEST(WbxmlPdu, ServiceIndicationHasNoMac) {
    Doc d(SI_DOCTYPE "<si><indication href=\"http://x\">t</indication></si>");
    ASSERT_NE(d.w, nullptr);
    d->transactionid = 3;
    // No PIN is set and the push still compiles: the header is one byte long and holds just the
    // content type. The refusal for a missing PIN concerns provisioning documents.
    EXPECT_EQ(
        wapdecode::hex(d.pdu()),
        wapdecode::hex(bytes({0x03, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0C}) +
                       str_i("x") + bytes({0x01}) + str_i("t") + bytes({0x01, 0x01})));
    // Parameters the caller put in take the general form.
    vbuf_append2(&d->contenttype_params, "\x81\xea", 2);
    // With parameters, the content type gets a length of its own: 03 covers AE and the two
    // parameter bytes, and the header length becomes 04 because it counts that 03 too.
    EXPECT_EQ(d.pdu().substr(0, 7), bytes({0x03, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA}));
}

// --- refusals --------------------------------------------------------------------------

TEST(WbxmlRefusals, XmlThatIsNotReadOrNotWanted) {
    const std::string big_ok =
        std::string(SI_DOCTYPE "<si><indication>x</indication></si>") + "<!--";
    // The comment opened in big_ok is filled with this many spaces and closed by three more
    // characters, so size + pad + 3 is exactly WSP_XML_MAX. One space more makes the document that
    // is over the limit, and the padding leaves its content the same.
    const int pad = WSP_XML_MAX - static_cast<int>(big_ok.size()) - 3;
    struct Case {
        const char *what;
        std::string xml;
        const char *log;  // the reason, as logged
    } cases[] = {
        {"not well-formed", SI_DOCTYPE "<si><indication></si>", "XML document refused: line"},
        {"empty", "", "XML document refused: line"},
        {"no root", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "XML document refused"},
        {"internal entity", "<!DOCTYPE si [<!ENTITY e \"x\">]><si>&e;</si>", "declares entities"},
        {"parameter entity", "<!DOCTYPE si [<!ENTITY % p \"x\">]><si/>", "declares entities"},
        {"external entity",
         "<!DOCTYPE si [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><si><indication>&e;"
         "</indication></si>",
         "declares entities"},
        {"entity expansion",
         "<!DOCTYPE si [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><si><indication>&c;&c;&c;</indication></si>",
         "XML document refused"},
        {"one byte over the limit", big_ok + std::string(pad + 1, ' ') + "-->",
         "refused, the limit is"},
    };
    for (const Case &c : cases) {
        // Must be running before the Doc is built, since the reason for a refusal is logged while
        // the constructor parses.
        log_lines log;
        Doc d(c.xml);
        const std::string text = log.stop();
        EXPECT_EQ(d.w, nullptr) << c.what;
        EXPECT_NE(text.find(c.log), std::string::npos) << c.what << "\n" << text;
    }
    // Exactly at the limit it is read.
    const std::string at_limit = big_ok + std::string(pad, ' ') + "-->";
    // Checks the padding arithmetic itself. Without it, a document that came out a few bytes short
    // would be accepted and show nothing about the limit.
    ASSERT_EQ(static_cast<int>(at_limit.size()), WSP_XML_MAX);
    Doc d(at_limit);
    EXPECT_NE(d.w, nullptr);
}

TEST(WbxmlRefusals, DocumentsWithoutPdu) {
    struct Case {
        const char *what;
        std::string xml;
    } cases[] = {
        {"no document type", "<si><indication href=\"http://x\"/></si>"},
        {"a document type without table",
         "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"x\"><wml/>"},
        {"a root the table does not know", SI_DOCTYPE "<sl href=\"http://x\"/>"},
        {"upper-case names", SI_DOCTYPE "<SI><INDICATION HREF=\"http://x\"/></SI>"},
    };
    for (const Case &c : cases) {
        Doc d(c.xml);
        // These are well-formed, so reading them succeeds and only compiling refuses them. Names
        // are compared with their case, which is why the upper-case document has no tokens.
        ASSERT_NE(d.w, nullptr) << c.what;
        EXPECT_EQ(d.body(), "<refused>") << c.what;
        // With a PIN set, a missing one cannot be the reason why the push is refused.
        d.pin("1234");
        EXPECT_EQ(d.pdu(), "<refused>") << c.what;
    }
}

// Elements nested as deep as the decoder reads compile; one more refuses the
// document, which would otherwise not decode.
TEST(WbxmlRefusals, NestingLimit) {
    for (int depth : {WBXML_MAX_DEPTH, WBXML_MAX_DEPTH + 1}) {
        std::string xml = PROV_DOCTYPE "<wap-provisioningdoc>";
        // The root is level 1, so counting from 1 adds depth - 1 elements: a depth of 3 gives the
        // root and two characteristics inside each other.
        for (int i = 1; i < depth; i++) xml += "<characteristic type=\"NAPDEF\">";
        for (int i = 1; i < depth; i++) xml += "</characteristic>";
        xml += "</wap-provisioningdoc>";
        Doc d(xml);
        ASSERT_NE(d.w, nullptr);
        // A provisioning push without a PIN is refused at any depth, which would make the case
        // over the limit pass for the wrong reason and the one at the limit fail.
        d.pin("1234");
        const std::string pdu = d.pdu();
        if (depth > WBXML_MAX_DEPTH) {
            EXPECT_EQ(pdu, "<refused>");
            continue;
        }
        Doc back(decode(pdu));
        ASSERT_NE(back.w, nullptr);
        EXPECT_EQ(shape(back->tree), shape(d->tree));
    }
}

// No DTD, entity or stylesheet named in a document is fetched: a listener
// of the test stands at every URL, and no connection reaches it.
TEST(WbxmlRefusals, NothingIsFetched) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the system picks a free one, and getsockname below finds out
    // which for use in the URLs. Listening is enough: the kernel completes a connection without an
    // accept, and it then shows as readable on the listening socket.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Each document names an outside resource in another way: a document type, with and without an
    // entity that only the DTD could define, a parameter entity, a general entity, and a
    // stylesheet together with an inclusion.
    const std::string docs[] = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"" WBXML_NAME_SI "\" \"" + url +
            "/si.dtd\">\n<si><indication href=\"http://x\" action=\"&d;\">t</indication></si>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"" WBXML_NAME_SI "\" \"" + url +
            "/si.dtd\">\n<si><indication href=\"http://x\">t</indication></si>",
        "<!DOCTYPE si SYSTEM \"" + url + "/si.dtd\"><si/>",
        "<!DOCTYPE si [<!ENTITY % ext SYSTEM \"" + url + "/p.ent\"> %ext;]><si/>",
        "<!DOCTYPE si [<!ENTITY e SYSTEM \"" + url + "/e.ent\">]><si>&e;</si>",
        "<?xml-stylesheet href=\"" + url +
            "/s.xsl\"?><si xmlns:xi=\"http://www.w3.org/2001/"
            "XInclude\"><xi:include href=\"" +
            url + "/x.xml\"/></si>",
    };
    for (const std::string &xml : docs) {
        Doc d(xml);
        // Whether a document is read or refused does not matter here. Those that are read are
        // compiled as well, so that a fetch made at that later stage would be noticed too.
        if (d.w != nullptr) d.body();
    }
    // A fetch is synchronous: its connection would be queued by now.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "a document made a connection";
    close(fd);
}

// --- the decoder -----------------------------------------------------------------------

TEST(WbxmlDecode, RoundTrips) {
    struct Case {
        const char *what;
        std::string xml;
        // Given where the decoded tree differs from the XML: a date comes back as bare digits, so
        // 2002-01-01T10:20:30Z is expected as 20020101102030.
        std::string shape;  // empty: the tree read from the XML
    } cases[] = {
        {"provisioning", PROV_DOC, ""},
        {"service indication",
         SI_DOCTYPE "<si><indication href=\"https://www.a.org/b\" si-id=\"1\" action=\"delete\" "
                    "created=\"2002-01-01T10:20:30Z\">Caf\xc3\xa9<info><item class=\"c\">"
                    "i</item></info></indication></si>",
         "(si (indication href=https://www.a.org/b si-id=1 action=delete created=20020101102030 "
         "'Caf\xc3\xa9' (info (item class=c 'i'))))"},
        {"service loading", SL_DOCTYPE "<sl href=\"http://a.com/\" action=\"cache\"/>", ""},
        {"browser settings",
         "<characteristics-list><characteristic type=\"ADDRESS\"><parm name=\"BEARER\" "
         "value=\"GPRS\"/><parm name=\"PROXY\" value=\"10.0.0.1\"/></characteristic>"
         "<characteristic type=\"URL\" value=\"http://a/\"/></characteristics-list>",
         ""},
    };
    for (const Case &c : cases) {
        Doc d(c.xml);
        ASSERT_NE(d.w, nullptr) << c.what;
        // Needed for the provisioning case, which has no PDU without a PIN; it is set for all
        // cases so that the loop needs no exception.
        d.pin("1234");
        d->transactionid = 0x77;
        const std::string pdu = d.pdu();
        Doc back(decode(pdu));
        ASSERT_NE(back.w, nullptr) << c.what << "\n" << wapdecode::hex(pdu);
        EXPECT_EQ(back->transactionid, 0x77);
        EXPECT_EQ(back->pdutype, WSP_PDU_PUSH);
        EXPECT_EQ(back->wellknown_contenttype, d->wellknown_contenttype) << c.what;
        EXPECT_EQ(shape(back->tree), c.shape.empty() ? shape(d->tree) : c.shape) << c.what;
    }
}

TEST(WbxmlDecode, DumpWritesTheDocument) {
    Doc d(SI_DOCTYPE "<si><indication href=\"http://a/&quot;x\">a &lt; b</indication></si>");
    ASSERT_NE(d.w, nullptr);
    Doc back(decode(d.pdu()));
    ASSERT_NE(back.w, nullptr);
    // The quote in the attribute and the less-than sign in the text were resolved when the XML was
    // read, so the dump has to escape them again. The document type is rebuilt from the public
    // identifier, as the PDU carries only its number.
    EXPECT_EQ(dump(back.w),
              "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
              "\"http://www.wapforum.org/DTD/si.dtd\">\n<si>\n<indication "
              "href=\"http://a/&quot;x\">\na &lt; b</indication>\n</si>\n");
    // What the dump writes is a document again.
    Doc again(dump(back.w));
    EXPECT_NE(again.w, nullptr);
}

// Every form of the content type a push header may carry.
TEST(WbxmlDecode, ContentTypeForms) {
    // The smallest document that decodes: the four header bytes and an si tag with neither
    // attributes nor content, so no closing byte follows.
    const std::string body = bytes({0x02, 0x05, 0x6A, 0x00, 0x05});
    // A type sent as text gets code 1 with its name in text; one sent as a number leaves text
    // empty, except for code 1 itself, whose name is filled in. AE is a short integer, the high
    // bit plus 46. In the long form 02 gives the number of bytes and 01 2C is 300. 1F 20 announces
    // 32 bytes, which are AE and the 31 of filler. What is left of the announced length becomes
    // the parameters.
    struct Case {
        const char *what;
        std::string header;
        int code;
        const char *text;
        std::string params;
    } cases[] = {
        {"short integer", bytes({0xAE}), 46, "", ""},
        {"text", std::string("text/x\0", 7), 1, "text/x", ""},
        {"empty text", bytes({0x00}), 1, "", ""},
        {"general, short integer", bytes({0x03, 0xAE, 0x81, 0xEA}), 46, "", bytes({0x81, 0xEA})},
        {"general, long integer", bytes({0x04, 0x02, 0x01, 0x2C, 0x81}), 300, "", bytes({0x81})},
        {"general, text", bytes({0x03, 'a', 0x00, 0x81}), 1, "a", bytes({0x81})},
        {"general, empty text", bytes({0x02, 0x00, 0x81}), 1, "", bytes({0x81})},
        {"general, quoted length", bytes({0x1F, 0x20, 0xAE}) + std::string(31, '\x90'), 46, "",
         std::string(31, '\x90')},
        {"code 1 by its name", bytes({0x81}), 1, "text/*", ""},
    };
    for (const Case &c : cases) {
        // The header length counts the content type and the two bytes 90 91 behind it, which must
        // end up in headers and not among the parameters. All the cases stay below 128, so one
        // byte is enough for the length.
        const std::string pdu = bytes({0x01, 0x06, static_cast<int>(c.header.size()) + 2}) +
                                c.header + "\x90\x91" + body;
        Doc d(decode(pdu));
        ASSERT_NE(d.w, nullptr) << c.what;
        EXPECT_EQ(d->wellknown_contenttype, c.code) << c.what;
        EXPECT_STREQ(vbuf_tostring(&d->contenttype), c.text) << c.what;
        EXPECT_EQ(
            std::string(vbuf_tostring(&d->contenttype_params), vbuf_length(&d->contenttype_params)),
            c.params)
            << c.what;
        EXPECT_EQ(std::string(vbuf_tostring(&d->headers), vbuf_length(&d->headers)), "\x90\x91")
            << c.what;
    }
}

// Every cut of a good PDU, and PDUs whose lengths, offsets, tokens or
// nesting lie, are refused without reading beyond the bytes.
TEST(WbxmlDecode, BadPdusAreRefused) {
    Doc d(PROV_DOC);
    d.pin("1234");
    const std::string pdu = d.pdu();
    // Stops one byte short of the whole PDU, so each length tried, the empty input included, lacks
    // something. Each prefix is passed as a buffer of its own, which lets a memory checker notice
    // a read past its end.
    for (size_t n = 0; n < pdu.size(); n++) {
        Doc back(decode(pdu.substr(0, n)));
        EXPECT_EQ(back.w, nullptr) << n;
    }
    const std::string si = bytes({0x01, 0x06, 0x01, 0xAE});
    const std::string head = bytes({0x02, 0x05, 0x6A, 0x00});
    std::string deep = si + head;
    // One level more than the limit is opened, and exactly as many closing bytes follow. The
    // nesting is balanced, so its depth is the only thing left to refuse.
    for (int i = 0; i <= WBXML_MAX_DEPTH; i++) deep += bytes({0x47});  // info with content
    deep += std::string(WBXML_MAX_DEPTH + 1, '\x01');
    // Most cases start from the sound frame above and go wrong at one place. The opaque block
    // announces 5 bytes where a single one follows, the public identifier points at offset 5 of a
    // table of 2 bytes, and the header length 7F claims 127 bytes with one present.
    struct Case {
        const char *what;
        std::string pdu;
    } cases[] = {
        {"not a push", bytes({0x01, 0x07, 0x01, 0xAE}) + head + bytes({0x05})},
        {"header length beyond the data", bytes({0x01, 0x06, 0x7F, 0xAE})},
        {"content-type length beyond the header", bytes({0x01, 0x06, 0x02, 0x05, 0xAE}) + head},
        {"string table beyond the data", si + bytes({0x02, 0x05, 0x6A, 0x10, 'a'})},
        {"public id beyond the string table",
         si + bytes({0x02, 0x00, 0x05, 0x6A, 0x02, 'a', 0x00, 0x05})},
        {"public id string without its end", si + bytes({0x02, 0x00, 0x00, 0x6A, 0x01, 'a', 0x05})},
        {"opaque beyond the data", si + head + bytes({0x45, 0xC3, 0x05, 0x20})},
        {"inline string without its end", si + head + bytes({0x45, 0x03, 'a'})},
        {"string-table reference", si + head + bytes({0x45, 0x83, 0x00, 0x01})},
        {"entity", si + head + bytes({0x45, 0x02, 0x41, 0x01})},
        {"literal tag", si + head + bytes({0x04, 0x00})},
        {"unknown tag", si + head + bytes({0x09})},
        {"unknown attribute", si + head + bytes({0x86, 0x30, 0x01})},
        {"unknown value", si + head + bytes({0x86, 0x0B, 0x99, 0x01})},
        {"value before any attribute", si + head + bytes({0x86, 0x85, 0x01})},
        {"element without its end", si + head + bytes({0x45, 0x06})},
        {"bytes after the document", si + head + bytes({0x05, 0x05})},
        {"unknown public id", si + bytes({0x02, 0x09, 0x6A, 0x00, 0x05})},
        {"nested too deep", deep},
        {"uintvar too long", si + bytes({0x02, 0x85, 0x80, 0x80, 0x80, 0x80, 0x05})},
    };
    for (const Case &c : cases) {
        Doc back(decode(c.pdu));
        EXPECT_EQ(back.w, nullptr) << c.what;
    }
    // The frame of these cases is sound: the shallow document decodes.
    Doc ok(decode(si + head + bytes({0x47, 0x47, 0x01, 0x01})));
    EXPECT_NE(ok.w, nullptr);
}

// The tables are shared without a lock once built: compilers on several
// threads at once give what one alone gives (run under ThreadSanitizer too).
TEST(WbxmlThreads, CompilersShareTheTables) {
    const std::string docs[] = {
        PROV_DOC,
        SI_DOCTYPE
        "<si><indication href=\"http://www.a.com/\" action=\"signal-high\">Hi"
        "</indication></si>",
        "<characteristics-list><characteristic type=\"URL\" value=\"http://a/\"/>"
        "</characteristics-list>",
    };
    // The expected PDUs are made by a single thread before the others start, so the parallel
    // results are measured against output that no concurrency could have changed.
    std::vector<std::string> want;
    for (const std::string &xml : docs) {
        Doc d(xml);
        d.pin("1234");
        want.push_back(d.pdu());
    }
    // The threads only count their mismatches. The one assertion is made after all of them have
    // been joined, and a failure reports how many there were.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The thread's number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which is sound because the joins below come before docs, want and
    // wrong go out of scope.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; i++) {
                // Shifts the order of the three documents by the thread's number: thread 0 takes
                // 0, 1, 2 and thread 1 takes 1, 2, 0. Different tables are thus in use at the same
                // time.
                const size_t k = static_cast<size_t>(t + i) % std::size(docs);
                Doc d(docs[k]);
                d.pin("1234");
                if (d.pdu() != want[k]) wrong++;
                Doc back(decode(want[k]));
                if (back.w == nullptr) wrong++;
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- decoders that are not ours --------------------------------------------------------

// Lower-cases element and attribute names, leaving values, declarations and
// processing instructions alone.
std::string lower_names(const std::string &xml) {
    std::string out;
    // Two flags hold the position, inside a tag and inside a quoted value, and quote remembers
    // which character opened the value, so that the other kind within it does not close it. For
    // PARM NAME="A>B" in a tag the result is parm name="A>B": the value keeps its case, and its >
    // does not end the tag.
    bool tag = false, quoted = false;
    char quote = 0;
    for (size_t i = 0; i < xml.size(); i++) {
        char c = xml[i];
        // Declarations and processing instructions never set tag, so they pass through unchanged
        // along with the text between elements. The bounds check covers a < as the last character.
        if (!tag && c == '<' && i + 1 < xml.size() && xml[i + 1] != '!' && xml[i + 1] != '?')
            tag = true;
        else if (tag && !quoted && (c == '"' || c == '\''))
            quoted = true, quote = c;
        else if (tag && quoted && c == quote)
            quoted = false;
        else if (tag && !quoted && c == '>')
            tag = false;
        else if (tag && !quoted)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out.push_back(c);
    }
    return out;
}

// What one of Kannel's compilers makes of a file: the WBXML document, or
// empty. test_si and test_sl print it escaped after two lines of text.
std::string kannel_compile(const char *tool, const std::string &file) {
    const std::string out = file + ".kannel";
    unlink(out.c_str());  // the programs append
    wapdecode::run(std::string("/usr/lib/kannel/test/") + tool + " -f " + out + " " + file);
    std::string s = read_file(out);
    // The backslash is doubled: the search is for the four characters \x0a as the program prints
    // them, not for a newline.
    const std::string mark = "content being\\x0a";
    const size_t at = s.find(mark);
    // Without the marker the file is returned as it is. That serves a tool that writes the bare
    // document, and a tool that wrote nothing, for which the result is empty.
    if (at == std::string::npos) return s;
    std::string bin;
    // Undoes the escaping: \x and two hex digits become one byte, anything else is copied. For
    // \x45, i is moved on by 3 and the loop adds the fourth. The length check ensures that both
    // digits are there before they are read.
    for (size_t i = at + mark.size(); i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            bin.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            bin.push_back(s[i]);
        }
    }
    return bin;
}

// A temporary directory that is removed with the object, also when an ASSERT leaves the test
// early. If it cannot be created, dir stays empty, which the test asserts against and the
// destructor checks before it runs rm.
struct Scratch {
    std::string dir;
    Scratch() {
        char t[] = "/tmp/vorn-wbxml-XXXXXX";
        if (mkdtemp(t) != nullptr) dir = t;
    }
    ~Scratch() {
        if (!dir.empty()) wapdecode::run("rm -rf " + dir);
    }
    std::string write(const char *name, const std::string &content) const {
        const std::string path = dir + "/" + name;
        // Opening truncates, so writing the same name again replaces the earlier content, and the
        // temporary stream is closed before the path is returned to be passed to another program.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

// Our documents and Kannel's for the same XML read the same in wbxml2xml;
// ours also in tshark, without anything malformed.
TEST(WbxmlPeers, SameContentAsKannelAndReadByTshark) {
    const char *kdir = "/usr/lib/kannel/test/";
    // All the programs are needed together, so the absence of any one skips the whole test before
    // a file is written.
    if (!wapdecode::have_program("wbxml2xml") || !wapdecode::have_program("tshark") ||
        !wapdecode::have_program("text2pcap") || access(kdir, F_OK) != 0)
        GTEST_SKIP() << "wbxml2xml, tshark and Kannel's test programs come with "
                        "scripts/packages.txt";
    // The order of the cases matters: the last check of the test takes the provisioning push as
    // decoded[4], so a case put in front of it shifts that index.
    struct Case {
        const char *what;
        std::string xml;   // ours
        std::string kxml;  // Kannel's input (empty: the same)
        const char *tool;
        // Null where the document's public identifier tells wbxml2xml what it is reading. The
        // browser settings carry the identifier for an unknown type, so their language has to be
        // named.
        const char *language;           // of wbxml2xml
        std::vector<std::string> rows;  // tshark renderings that must appear
    } cases[] = {
        {"si.txt",
         read_file(std::string(kdir) + "si.txt"),
         "",
         "test_si",
         nullptr,
         {"href='http://www.'", "'gni.ch'", "action='signal-high'",
          "%DateTime: 1999-06-25T15:23:15Z"}},
        {"sl.txt",
         read_file(std::string(kdir) + "sl.txt"),
         "",
         "test_sl",
         nullptr,
         {"action='execute-high'", "href='http://'", "'wap.iobox.fi'"}},
        {"settings4.txt lower-cased",
         lower_names(read_file(std::string(kdir) + "settings4.txt")),
         read_file(std::string(kdir) + "settings4.txt"),
         "test_ota",
         "OTA",
         {}},
        {"our SI",
         SI_DOCTYPE "<si><indication href=\"https://www.example.com/p?a=1\" si-id=\"x@y\" "
                    "action=\"signal-medium\" si-expires=\"2030-12-31T23:59:59Z\">"
                    "Caf\xc3\xa9 &amp; more</indication></si>",
         "",
         "test_si",
         nullptr,
         {"href='https://www.'", "'Caf\xc3\xa9 & more'", "action='signal-medium'"}},
        {"provisioning",
         PROV_DOC,
         "",
         "test_ota",
         nullptr,
         {"type='APPLICATION'", "name='ADDRTYPE'", "'IPV4'"}},
    };
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    // Collected in the order of the cases and handed to tshark in one run after the loop, so
    // packet i belongs to case i.
    std::vector<std::string> pushes;
    for (const Case &c : cases) {
        ASSERT_FALSE(c.xml.empty()) << c.what;
        Doc d(c.xml);
        ASSERT_NE(d.w, nullptr) << c.what;
        d.pin("1234");
        const std::string body = d.body();
        ASSERT_NE(body, "<refused>") << c.what;
        pushes.push_back(d.pdu());
        const wapdecode::xml_result ours = wapdecode::wbxml2xml(body, c.language);
        ASSERT_TRUE(ours.ok) << c.what << "\n" << ours.out << "\n" << wapdecode::hex(body);
        // Every case reuses the one file name, and with it the name of Kannel's output, which
        // kannel_compile removes before each run.
        const std::string file = s.write("doc.xml", c.kxml.empty() ? c.xml : c.kxml);
        const std::string kbody = kannel_compile(c.tool, file);
        ASSERT_FALSE(kbody.empty()) << c.what;
        const wapdecode::xml_result theirs = wapdecode::wbxml2xml(kbody, c.language);
        ASSERT_TRUE(theirs.ok) << c.what << "\n" << theirs.out;
        // The XML read back is compared and not the bytes, since two compilers may choose
        // different tokens for the same content and both be right.
        EXPECT_EQ(ours.out, theirs.out) << c.what;
    }
    const std::vector<wapdecode::packet> decoded = wapdecode::tshark(pushes);
    // Asserted because the loop below uses the packet's index for cases as well; a lost or extra
    // packet would pair rows with the wrong document or run past the array.
    ASSERT_EQ(decoded.size(), std::size(cases));
    for (size_t i = 0; i < decoded.size(); i++) {
        EXPECT_FALSE(wapdecode::malformed(decoded[i])) << cases[i].what << "\n" << decoded[i].wsp;
        // A row must equal a whole tshark line and not just occur within one, so the texts listed
        // above include tshark's own quotes.
        for (const std::string &row : cases[i].rows)
            EXPECT_NE(std::find(decoded[i].rows.begin(), decoded[i].rows.end(), row),
                      decoded[i].rows.end())
                << cases[i].what << ": " << row << "\n"
                << decoded[i].wsp;
    }
    // The provisioning push names its security method and MAC.
    EXPECT_NE(decoded[4].wsp.find("USERPIN"), std::string::npos) << decoded[4].wsp;
}

}  // namespace
