// The connector section loader: keys from the table, the hand-read
// syntaxes, rejections, verify-only warnings and refreshes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "core/connector/connector.h"
#include "core/instance/connectors.h"
#include "core/send/retry.h"
#include "loader_fixture.h"
#include "core/connector/connparse.h"
#include "policy/ipaccess.h"
#include "core/connector/qstats.h"

using loadtest::line_of;
using loadtest::Loader;
using loadtest::refused_section;

namespace {

// The body must end in a newline or be empty, because the closing bracket is put straight after it
// and has to stand on a line of its own. The result ends in a newline as well, so sections can be
// joined with a plain +: section("A", x) + section("B", y) is a configuration of two connectors.
std::string section(const std::string &name, const std::string &body) {
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

// These bodies end in a newline so that a test can append further keys. They are plain pointers,
// so one side of a + must be made a std::string first. None of them sets INSTANCES; a test that
// checks the count adds that key itself.
const char *SMPP_OUT = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n";
const char *SMPP_IN = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n";
const char *UCP_OUT = "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:3000\n";
const char *UCP_IN = "PROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:3000\n";
// The outgoing HTTP address is a URL with a path, while HTTP_IN below gives just the host and port
// to listen on.
const char *HTTP_OUT = "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:8080/x\n";
const char *HTTP_IN = "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\n";
const char *SMTP_OUT = "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\n";

}  // namespace

// Flag bits as the table and the protocol rules leave them.
TEST_F(Loader, FlagBits) {
    // A row's section is base followed by keys; an empty keys string checks what the protocol and
    // direction give by themselves. Several keys are tried in both senses: BINARYMAPPING=1 and
    // NOBINARYMAPPING=0 both leave 0x400 clear, while BINARYMAPPING=0 sets it as the default does.
    struct row {
        const char *base;
        const char *keys;
        // Index of the flag word handed to connector_getflags; the rows use 0, 1 and 2. The same
        // mask means something else in another word, so word and bit have to be changed together.
        int word;
        // A mask that may hold more than one bit, such as 0x18 for CDMA=1 or 0x1800000 for a plain
        // outgoing SMPP connector.
        int bit;
        // True asks for the whole mask to be set. With a mask of several bits, false would be met
        // as soon as one of them is clear, so the rows that expect false use single bits.
        bool set;
    } rows[] = {
        {SMPP_OUT, "", 0, 0x400, true},
        {SMPP_OUT, "BINARYMAPPING=1\n", 0, 0x400, false},
        {SMPP_OUT, "NOBINARYMAPPING=0\n", 0, 0x400, false},
        {SMPP_OUT, "BINARYMAPPING=0\n", 0, 0x400, true},
        {SMPP_OUT, "NOUCS2MAPPING=0\n", 0, 0x800, false},
        {SMPP_OUT, "SAVE_SMSCIDS=0\nSAVE_SMSCIDS_OUT=1\n", 1, 0x100000, false},
        {SMPP_OUT, "SAVE_SMSCIDS_OUT=1\n", 1, 0x100000, true},
        {SMPP_OUT, "INTERFACEVERSION=33\n", 0, 0x400000, true},
        {SMPP_OUT, "INTERFACEVERSION=33\n", 1, 0x40, true},
        {SMPP_OUT, "INTERFACEVERSION=0x34\n", 0, 0x400000, false},
        {SMPP_OUT, "INTERFACEVERSION=0x34\n", 1, 0x40000, true},
        {SMPP_OUT, "", 1, 0x1800000, true},
        {SMPP_IN, "PROXY=B\nCMR=0\n", 0, 0x20000, true},
        {SMPP_OUT, "CDMA=1\n", 0, 0x18, true},
        {UCP_OUT, "", 1, 0x8000, true},
        {UCP_IN, "", 1, 0x8000, false},
        {UCP_OUT, "DLR_SUPPORT=0\n", 1, 0x8000, false},
        {HTTP_OUT, "", 1, 0x8000, false},
        {"PROTOCOL=QSP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9000\n", "", 0, 0x800000, true},
        {"PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9000\n", "", 1, 0x8, true},
        {"PROTOCOL=GSM\nTYPE=OUTGOING\n", "", 2, 0x20, false},
        {SMPP_OUT, "", 2, 0x20, true},
        {SMPP_OUT, "CSM=1\n", 2, 0x4, true},
        {SMPP_OUT, "", 2, 0x4, false},
        {"PROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n", "CSM=1\n", 2, 0x4,
         false},
        // The outgoing protocols the state machine serves; the others keep
        // the loops they have without CSM.
        {UCP_OUT, "CSM=1\n", 2, 0x4, true},
        {"PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9000\n", "CSM=1\n", 2, 0x4, true},
        {HTTP_OUT, "CSM=1\n", 2, 0x4, true},
        {"PROTOCOL=OIS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9000\n", "CSM=1\n", 2, 0x4, false},
        {SMTP_OUT, "CSM=1\n", 2, 0x4, false},
        {"PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/mm7\n", "CSM=1\n", 2, 0x4, false},
        {"PROTOCOL=EAIF\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/eaif\n", "CSM=1\n", 2, 0x4,
         false},
        {SMPP_OUT, "", 2, 0x4000, true},
        {SMPP_OUT, "ENABLE_MESSAGEBODY=0\n", 2, 0x4000, false},
        {"PROTOCOL=HTTP-TYNTECHLR\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n", "", 0, 0x10000,
         true},
        // A key on the wrong direction or protocol is ignored.
        {SMPP_IN, "STATIC=1\n", 0, 0x200, false},
        {UCP_OUT, "DLR_ERR_HEX=1\n", 1, 0x2, false},
        {SMPP_OUT, "DLR_ERR_HEX=1\n", 1, 0x2, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.base) + r.keys);
        // B gives keys that name another connector, such as PROXY=B, an outgoing target to find.
        // It is there for the other rows too, which keeps the loop the same for the whole table.
        ASSERT_EQ(load(section("A", std::string(r.base) + r.keys) + section("B", SMPP_OUT)), 0);
        connector_t *c = connector_getbyname("A");
        ASSERT_NE(c, nullptr);
        // Comparing with the mask rather than with zero makes a partly set mask count as not set:
        // if CDMA=1 set just 0x8, the masked value 0x8 would differ from 0x18 and the row would
        // fail.
        EXPECT_EQ((connector_getflags(c, r.word) & r.bit) == r.bit, r.set);
        // The next row builds an A of its own, often with another protocol, so the registry is
        // emptied here. The configurations themselves stay in confs until TearDown discards them.
        connectors_free();
    }
}

// Values of the settings record.
TEST_F(Loader, SettingsValues) {
    // Out-of-range values are mostly bent into range rather than refused: LONGMESSAGE=0 becomes 1
    // and 300 becomes 255, WINDOWSIZE=150 becomes 99 for UCP and 1 for HTTP. Others fall back to a
    // default, as DLR_TEXT_FORMAT=8 gives 0. The sections still load, which the result of 0 in the
    // loop confirms.
    struct row {
        const char *base;
        const char *keys;
        // The complete line expected in the dump, key and value. Some values are derived:
        // ERROR_LIMIT=5m:3 is stored as 300 seconds and a count of 3, three parts of 100 give
        // maxmessagelength=300, and throughput shows the incoming rate before the outgoing one, so
        // THROUGHPUT=3 with THROUGHPUT_IN=10 reads 10/3.
        const char *line;
    } rows[] = {
        {UCP_OUT, "WINDOWSIZE=150\n", "opsmaxpending=99"},
        {UCP_OUT, "WINDOWSIZE=150\n", "opsmaxoutstanding=99"},
        {SMPP_OUT, "WINDOWSIZE=12abc\n", "opsmaxpending=12"},
        {HTTP_OUT, "WINDOWSIZE=150\n", "opsmaxpending=1"},
        {SMPP_OUT, "OPS_MAXPENDING=5\nWINDOWSIZE=7\n", "opsmaxpending=7"},
        {SMPP_OUT, "LONGMESSAGE=0\n", "longmessage=1"},
        {SMPP_OUT, "LONGMESSAGE=300\n", "longmessage=255"},
        {SMPP_OUT, "", "maxmessagelength=640"},
        {SMPP_OUT, "LONGMESSAGE=3\nMESSAGELENGTH=100\n", "maxmessagelength=300"},
        {SMTP_OUT, "", "maxmessagelength=30000"},
        {HTTP_OUT, "", "messagelength=2147483647"},
        {SMPP_OUT, "DLR_TEXT_FORMAT=7\n", "dlr_text_format=7"},
        {SMPP_OUT, "DLR_TEXT_FORMAT=8\n", "dlr_text_format=0"},
        {SMPP_OUT, "SIMULATE=1\n", "simulate=1"},
        {SMPP_OUT, "SIMULATE=0\n", "simulate=0"},
        {SMPP_OUT, "MSGDELAY=5\n", "msgdelay=500"},
        {SMPP_OUT, "FORCE_VP=\n", "force_vp=-2"},
        {SMPP_OUT, "FORCE_VP=30\n", "force_vp=30"},
        {SMPP_OUT, "FORCE_VP=soon\n", "force_vp=-2147483648"},
        {SMPP_OUT, "MASQUERADE=abcde:3\n", "prefixlength=3"},
        {SMPP_OUT, "MASQUERADE=abcde\n", "masqkey=abcde"},
        {SMPP_OUT, "ERROR_LIMIT=5m:3\n", "error_limit_interval=300"},
        {SMPP_OUT, "ERROR_LIMIT=5m:3\n", "error_limit_maxcount=3"},
        {SMPP_OUT, "ERROR_LIMIT=5m\n", "error_limit_interval=0"},
        {SMPP_OUT, "MODE=RX\n", "mode=2"},
        {SMPP_OUT, "DEFAULT_MSGTYPE=EMAIL\n", "default_msgtype=6"},
        {SMPP_OUT, "DEFAULT_MSGTYPE=PIGEON\n", "default_msgtype=1"},
        {SMPP_OUT, "FORCE_DLR=1\nFORCE_DLR_OUT=2\n", "force_dlr_in=1"},
        {SMPP_OUT, "FORCE_DLR=1\nFORCE_DLR_OUT=2\n", "force_dlr_out=2"},
        {SMPP_OUT, "USSD_SERVICE_OP=300\n", "smpp_ussd_service_op=-1"},
        {SMPP_OUT, "USSD_SERVICE_OP=72\n", "smpp_ussd_service_op=72"},
        {SMPP_OUT, "", "interfaceversion=34"},
        {SMPP_OUT, "INTERFACEVERSION=33\n", "interfaceversion=33"},
        {SMPP_OUT, "", "billing_prefix=-128"},
        {SMPP_OUT, "INSTANCES=3\n", "persistent_instances=3"},
        {SMPP_OUT, "INSTANCES=3\nPERSISTENT_INSTANCES=1\n", "persistent_instances=1"},
        {SMPP_OUT, "KEEPALIVE=30\nIDLETIMEOUT=20\n", "idletimeout=40"},
        {UCP_IN, "", "idletimeout=60"},
        {HTTP_IN, "", "idletimeout=30"},
        {SMPP_OUT, "", "addressinfo[0][1][1]=-/1/1"},
        {SMPP_OUT, "DEFAULT_SOURCEADDR=Vorn\nDEFAULT_SOURCEADDRTON=5\n",
         "addressinfo[0][0][1]=Vorn/5/0"},
        {SMPP_OUT, "FORCE_DESTADDR_IN=\n", "addressinfo[1][1][0]=/-1/-1"},
        {SMPP_OUT, "DEFAULT_SOURCEADDRTON=5\n", "tonnpi_values[4]=5"},
        {SMPP_OUT, "AUTOMATICTONNPI_SHORTCODE_TON=6\n", "tonnpi_values[0]=6"},
        {SMPP_OUT, "SYSTEMTYPE=VMA\n", "option[35]=VMA"},
        {SMPP_OUT, "PASSWORD=secret\n", "option[23]=***"},
        {SMPP_OUT, "FORCE_PRIORITY=2\n", "forced[32]=2"},
        {SMPP_OUT, "ROUTE=B\n", "route=B"},
        {SMPP_OUT, "DEFAULT_CHARCODE_TEXT_OUT=latin-1\n", "default_charcode_text_out=3"},
        {SMPP_OUT, "", "default_charcode_text_out=1"},
        {SMPP_OUT, "", "supported_output_encodings=49"},
        {SMPP_OUT, "DEFAULT_CHARCODE_TEXT_OUT=latin-1\n", "supported_output_encodings=48"},
        {"PROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n", "",
         "default_charcode_text_out=32"},
        {"PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n", "",
         "interfaceversion_str=REL-5-MM7-1-2"},
        {"PROTOCOL=MM7-TMOBILE\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n", "",
         "interfaceversion_str=REL-5-MM7-1-3"},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://u:p@127.0.0.1:1/send\n", "", "url=/send"},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://u:p@127.0.0.1:1/send\n", "", "option[22]=u"},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:587\n", "", "tls=1"},
        {"PROTOCOL=GSM\nTYPE=OUTGOING\n", "MODEM=ttyS0\nINSTANCES=4\n", "conntype=2"},
        {SMPP_OUT, "THROUGHPUT=10\n", "throughput=10/10"},
        {SMPP_OUT, "THROUGHPUT=3\nTHROUGHPUT_IN=10\n", "throughput=10/3"},
        {SMPP_OUT, "THROUGHPUT_OUT=0\n", "throughput=-1/1"},
        {SMPP_OUT, "THROUGHPUT=2000\n", "throughput=-1/-1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.base) + r.keys);
        ASSERT_EQ(load(section("A", std::string(r.base) + r.keys) + section("B", SMPP_OUT)), 0);
        std::string d = dump("A");
        // The key is cut at the first equals sign, so a row needs no separate key field. From
        // "addressinfo[1][1][0]=/-1/-1" this takes "addressinfo[1][1][0]", brackets included.
        std::string key = std::string(r.line).substr(0, std::string(r.line).find('='));
        // line_of looks for the key right after a line break, so "messagelength" does not match
        // inside "maxmessagelength". A key missing from the dump gives an empty string, which
        // fails the comparison and prints the whole dump.
        EXPECT_EQ(line_of(d, key), r.line) << d;
        connectors_free();
    }
}

// RETRYSCHEME files, relative to VORNDIR, in the order of the values.
TEST_F(Loader, RetrySchemeFiles) {
    // The files have to be in place before the load, which reads them by the bare names given in
    // the section. Both carry a rule for M* 8, with different times, so that the lookup below
    // shows which file is tried first.
    write("conn.scheme", "C* * 10 5 300 2.5 5\nM* 8 60\n");
    write("msg.scheme", "M* 8 90\nM* 9 30\n");
    ASSERT_EQ(load(section("A",
                           "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"
                           "RETRYSCHEME=conn.scheme\nRETRYSCHEME=msg.scheme\n")),
              0);
    connector_settings_ref cs(connector_getbyname("A"));
    ASSERT_TRUE(cs);
    // Two rules from each file make four entries: a rule with a whole row of times, like the first
    // of conn.scheme, is still one entry.
    EXPECT_EQ(list_size(cs->retryscheme), 4);
    // The C rule's star accepts code 111, and the retry time found is the first number of its row,
    // 10.
    EXPECT_EQ(connector_find_retryinfo(cs->retryscheme, 0, 0, 111)->retrytime, 10);
    // Both files have a rule for code 8, 60 in conn.scheme and 90 in msg.scheme. Getting 60 shows
    // that the first RETRYSCHEME value wins and that the second file is added behind it instead of
    // replacing it.
    EXPECT_EQ(connector_find_retryinfo(cs->retryscheme, 1, 11, 8)->retrytime, 60);
    // Code 9 stands in msg.scheme alone, so 30 proves that the search goes on into the second
    // file.
    EXPECT_EQ(connector_find_retryinfo(cs->retryscheme, 1, 11, 9)->retrytime, 30);
}

// A modem serves one instance, so the 4 is lowered while the section is still accepted. The count
// is read from the connector object, where it is kept as an atomic, and not from the settings
// record.
TEST_F(Loader, ModemLowersInstancesToOne) {
    ASSERT_EQ(load(section("A", "PROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=ttyS0\nINSTANCES=4\n")), 0);
    EXPECT_EQ(connector_getbyname("A")->instances.load(), 1);
}

// Sections that are rejected whatever the run mode: a new connector is
// removed again.
TEST_F(Loader, RejectedSections) {
    // Unlike the tables above, the body is the whole section, since many of these cases depend on
    // a key being left out. The other keys are valid, so that the named fault is what gets the
    // section refused.
    struct row {
        const char *body;
        // Looked for anywhere in the log, so a fragment is enough: "Parse error at pos" leaves out
        // the position that follows.
        const char *message;
    } rows[] = {
        {"TYPE=OUTGOING\nADDRESS=127.0.0.1:1\n", "PROTOCOL is missing, connectorname A, exiting"},
        {"PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "Connector A uses protocol HTTP-WS, which is no longer supported. Consider using "
         "PROTOCOL=DLL instead."},
        {"PROTOCOL=smpp\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "Invalid protocol smpp, connectorname A, exiting"},
        {"PROTOCOL=SMPP\nTYPE=incoming\nADDRESS=127.0.0.1:1\n",
         "unknown TYPE incoming, connectorname A, exiting"},
        {"PROTOCOL=SMPP\nINSTANCES=1\nADDRESS=127.0.0.1:1\n",
         "TYPE is missing, connectorname A, exiting"},
        {"PROTOCOL=QSP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "Protocol QSP cannot be OUTGOING, connectorname A"},
        {"PROTOCOL=GSM\nTYPE=INCOMING\n", "Protocol GSM cannot be INCOMING, connectorname A"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\n", "ADDRESS is missing, connectorname A, exiting"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1\n",
         "connector A has an ADDRESS without a port number"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nINTERFACEVERSION=3.4\n",
         "A INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nLONGMODE=CUT\n",
         "Unrecognized LONGMODE setting `CUT' on connector A"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nMODE=RW\n",
         "Unrecognized MODE setting `RW' on connector A"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nMASQUERADE=abc\n",
         "Connector A, MASQUERADE key must be 5 characters long."},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nMASQUERADE=abcde:\n",
         "Connector A, MASQUERADE key has invalid length part."},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nQUOTEDSUBJECT=abc\n",
         "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters"},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nUSERNAME=a/b\n",
         "A UCP usernames can't contain '/' characters"},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTHUSERNAME=a:b\n",
         "Invalid character in XAUTHUSERNAME a:b, connector A"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nPLUGIN=route:x\n",
         "Connector A can't load plugin route"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nSATPOOL_CREATE=pool1\n",
         "Connector A, can't find satpool pool1"},
        {"PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:25\nLOCALDOMAINS=example.org\n",
         "Connector A must use both LOCALDOMAINS and LOCALIPS, or neither"},
        {"PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:25\nLOCALDOMAINS=example.org\n"
         "LOCALIPS=10.0.0.0/x\n",
         "Parse error at pos"},
        {"PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nVALID_DESTADDR_IN=(46\n",
         "compiled regexp `((46)' failed"},
        {"PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\n",
         "No LIBRARY specified for DLL connector A, exiting"},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nTLS=MAYBE\n",
         "A TLS type `MAYBE' invalid"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nXAUTH=BASIC\n",
         "A Invalid xauth BASIC"},
        {"PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=MX\n",
         "ADDRESS=MX only used for outgoing connectors, connectorname A, ignoring..."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        std::string log;
        // The loader answers 0 although the section was refused: outside verify mode one bad
        // connector is dropped and the rest of the configuration goes on. The refusal therefore
        // has to be seen in the registry and the log.
        ASSERT_EQ(load_logged(section("A", r.body), &log), 0);
        // With 1 as its second argument the lookup also finds connectors that are marked as
        // removed, as the removal test further down shows. A null here therefore means that A is
        // really gone, not just hidden.
        EXPECT_EQ(connector_getbyname2("A", 1), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        // The reason and the removal are logged as separate lines; this one is the same for each
        // row, whatever made the section invalid.
        EXPECT_NE(log.find("removing incorrect connector `A'"), std::string::npos);
        connectors_free();
    }
}

// Warnings that fail only --verify: the daemon goes on with the value
// ignored or replaced.
TEST_F(Loader, VerifyOnlyWarnings) {
    // Each body is loaded twice, first as a check and then as a normal start, so a row must hold a
    // section that gives a usable connector once the bad value is ignored or replaced. A case that
    // leaves no connector belongs in RejectedSections.
    struct row {
        const char *body;
        // Several texts name the replacement as well: KEEPALIVE=30 with IDLETIMEOUT=30 announces
        // 40, the keepalive plus ten, and a UCP window of 150 announces 99.
        const char *message;
    } rows[] = {
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nDLR_TEXT_FORMAT=8\n",
         "Invalid option value for DLR_TEXT_FORMAT on connector A, only 0..6 allowed"},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nWINDOWSIZE=150\n",
         "A WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99."},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nWINDOWSIZE=5\n",
         "A WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP"},
        {"PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nSTATIC=1\n",
         "connector `A' has option `STATIC', which can only be used with outgoing connectors"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nSYSTEM_ID=x\n",
         "connector `A' has option `SYSTEM_ID', which can only be used with incoming connectors"},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nFORCECLOSE=1\n",
         "connector `A' has option `FORCECLOSE', which can only be used with the protocols DLL and "
         "HTTP"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nLOGDB_EVENTS=NOTHING\n",
         "connector A has unknown LOGDB_EVENTS NOTHING, default to ALL"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nFAILOVER=nowhere\n",
         "A FAILOVER target `nowhere' not found"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nKEEPALIVE=30\nIDLETIMEOUT=30\n",
         "A The IDLETIMEOUT value (30) must be higher than the KEEPALIVE value (30), idletimeout "
         "will be changed to 40"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nFAILOVER_ALL=A\n"
         "FAILOVER_ALL_TO_SELF=1\n",
         "A Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nDLR_TO_SAME_IP=1\n",
         "A can not use DLR_TO_SAME_IP, as that requires CSM which is not set"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nERROR_LIMIT=5x:3\n",
         "A Can't parse ERROR_LIMIT value `5x:3'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        std::string log;
        // The last argument turns on verify mode, in which the warning alone is enough to make the
        // loader answer 1.
        EXPECT_EQ(load_logged(section("A", r.body), &log, 0, 1), 1);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        EXPECT_NE(log.find("vornd: Not able to create connectors."), std::string::npos);
        // The check leaves its connectors in the registry, so they are cleared before the same
        // section is loaded as a start.
        connectors_free();
        // The same text without verify mode: the answer is 0 and A exists, which is what sets
        // these warnings apart from a refusal.
        EXPECT_EQ(load(section("A", r.body)), 0);
        EXPECT_NE(connector_getbyname("A"), nullptr);
        connectors_free();
    }
}

// The base section has no ADDRESS and would be refused if it were built as a connector. Verify
// mode is used so that a complaint about it would turn the answer into 1.
TEST_F(Loader, VirtualSectionsOnlyServeInheritance) {
    std::string log;
    ASSERT_EQ(load_logged(section("base", "VIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\n") +
                              section("A", "INHERIT=base\nADDRESS=127.0.0.1:1\n"),
                          &log, 0, 1),
              0)
        << log;
    // Asking for removed connectors too shows that base was not built and then dropped, but was
    // not registered at all.
    EXPECT_EQ(connector_getbyname2("base", 1), nullptr);
    ASSERT_NE(connector_getbyname("A"), nullptr);
    // A's own section names no PROTOCOL, so the value in its dump can have come from base alone.
    EXPECT_EQ(line_of(dump("A"), "protocol"), "protocol=SMPP");
}

// FAILOVER names a group and REDIRECT a connector, and both are defined after A, so targets cannot
// be looked up while A's own section is still being read. Verify mode makes the test strict: an
// unknown FAILOVER target answers 1, as the FAILOVER=nowhere row above shows.
TEST_F(Loader, GroupsAndConnectorsAreReferenceTargets) {
    EXPECT_EQ(load(section("A", std::string(SMPP_OUT) + "FAILOVER=grp\nREDIRECT=B\n") +
                       section("B", SMPP_OUT) + "CONNECTORGROUP grp <\nCONNECTOR=B\n>\n",
                   0, 1),
              0);
}

// B exists, so the name is found and its direction is what fails the check.
TEST_F(Loader, ProxyTargetMustBeOutgoing) {
    std::string log;
    EXPECT_EQ(load_logged(section("A", std::string(SMPP_IN) + "PROXY=B\n") + section("B", SMPP_IN),
                          &log, 0, 1),
              1);
    EXPECT_NE(log.find("A PROXY target B must have TYPE=OUTGOING"), std::string::npos) << log;
    // Clears the B of the first load, so that the next one starts with no other connector that
    // could be a proxy target.
    connectors_free();
    // A target that names no connector is not reported here.
    EXPECT_EQ(load(section("A", std::string(SMPP_IN) + "PROXY=nowhere\n"), 0, 1), 0);
}

// ---- refresh ------------------------------------------------------------------

TEST_F(Loader, RejectedRefreshKeepsThePreviousSettingsWhole) {
    // The first version sets values that the refused one changes as well, so that a setting
    // applied too early would show: 2 instances against 5, one ACCESS network against another,
    // LONGMESSAGE 3 against 9. USERS_FORCE is in the first version alone, so its loss would count
    // too.
    std::string first = section("A", std::string(SMPP_IN) +
                                         "INSTANCES=2\nACCESS=10.0.0.0/8\nLONGMESSAGE=3\n"
                                         "USERS_FORCE=users\n");
    // USERS_FORCE names this file, so it has to exist before the load; an empty one is enough
    // here.
    write("users", "");
    ASSERT_EQ(load(first), 0);
    connector_t *c = connector_getbyname("A");
    ASSERT_NE(c, nullptr);
    std::string before = dump("A");
    refobj_t *ref = nullptr;
    // The getter hands out the settings together with a reference that the caller must release.
    // Here just the address is kept, to be compared after the refresh, so the reference is given
    // back at once.
    const connector_settings_t *old = connector_settings_get(c, &ref);
    refobj_release(ref);
    // The typo comes after ACCESS: nothing of this section may apply.
    ASSERT_EQ(load(section("A", std::string(SMPP_IN) +
                                    "INSTANCES=5\nACCESS=0.0.0.0/0\nLONGMESSAGE=9\nLONGMODE=CUT\n"),
                   1),
              0);
    // The refused refresh neither removes A nor builds it again under its name: code that holds
    // the old pointer still has the current connector.
    EXPECT_EQ(connector_getbyname("A"), c);
    EXPECT_EQ(dump("A"), before);
    // The instance count lives on the connector and outside the settings record, so keeping the
    // old record would not be enough to protect it.
    EXPECT_EQ(c->instances.load(), 2);
    // A refused section still names its connector. It must not be handled like a section that has
    // disappeared from the configuration, which would mark A as removed.
    EXPECT_EQ(connector_getflags(c, 1) & CONNECTOR_F1_REMOVED, 0);
    const connector_settings_t *now = connector_settings_get(c, &ref);
    refobj_release(ref);
    // Equal addresses mean that the very same settings record is still in place; no new one with
    // the old values was published.
    EXPECT_EQ(now, old);
    EXPECT_EQ(pbuf_size(now->aah), 1);
}

TEST_F(Loader, RemovalAndRevivalKeepTheObject) {
    // INSTANCES=1 is written out so that the drop to 0 and the return to 1 below come from removal
    // and revival and not from a default.
    ASSERT_EQ(load(section("A", std::string(SMPP_OUT) + "INSTANCES=1\n") + section("B", SMPP_OUT)),
              0);
    connector_t *a = connector_getbyname("A");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->qstats, nullptr);  // made with the object
    // Puts a recognisable 7 into the counters; finding it again after the revival shows that the
    // statistics belong to the object and outlive the removal.
    qstats_inc2(a->qstats, 7, qstats_time_t{100});
    std::string log;
    // The refresh is given a configuration with B alone. Leaving a section out is how a connector
    // is removed; the loader answers 0 because this is no error.
    ASSERT_EQ(load_logged(section("B", SMPP_OUT), &log, 1), 0);
    EXPECT_NE(log.find("connector_reroute_if_gone: A connector removed from config"),
              std::string::npos)
        << log;
    // The plain lookup hides a removed connector, while the next one, asking for removed ones too,
    // still returns the same object. Pointers held elsewhere stay valid for that reason, and the
    // object can be taken back into service.
    EXPECT_EQ(connector_getbyname("A"), nullptr);
    EXPECT_EQ(connector_getbyname2("A", 1), a);
    // No instances are left, so A is out of service though the object still exists.
    EXPECT_EQ(a->instances.load(), 0);
    ASSERT_EQ(
        load(section("A", std::string(SMPP_OUT) + "INSTANCES=1\n") + section("B", SMPP_OUT), 1), 0);
    // The section's return revives the old object instead of building a second connector with the
    // same name.
    EXPECT_EQ(connector_getbyname("A"), a);
    EXPECT_EQ(a->instances.load(), 1);
    // Had the counters been reset or made anew on revival, this would not be the 7 added above.
    EXPECT_EQ(a->qstats->cur_ntrans, 7);
}

// A refresh checks PROTOCOL and TYPE as a start does and cannot change
// them: such a section is refused, noted for the refresh's answer, and the
// connector stays as it was.
TEST_F(Loader, RefreshRefusesWhatOnlyAStartTakes) {
    // The bodies go through expect_refused_on_refresh, which puts each into a CONNECTOR A section
    // and refreshes the same A with it in turn. As a refusal changes nothing, the cases do not
    // affect one another. UCPS is refused here because A speaks SMPP; on a UCP connector it would
    // be taken, as a later test shows.
    const refused_section cases[] = {
        {"PROTOCOL missing", "TYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "PROTOCOL is missing, connectorname A, exiting"},
        {"PROTOCOL unknown", "PROTOCOL=SMPP4\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "Invalid protocol SMPP4, connectorname A, exiting"},
        {"PROTOCOL changed", "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "PROTOCOL of connector A changed to `UCP', which only a restart takes: section refused"},
        {"another protocol's TLS form", "PROTOCOL=UCPS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n",
         "PROTOCOL of connector A changed to `UCPS', which only a restart takes: section refused"},
        {"TYPE missing", "PROTOCOL=SMPP\nADDRESS=127.0.0.1:1\nINSTANCES=1\n",
         "TYPE is missing, connectorname A, exiting"},
        {"TYPE unknown", "PROTOCOL=SMPP\nTYPE=outgoing\nADDRESS=127.0.0.1:1\n",
         "unknown TYPE outgoing, connectorname A, exiting"},
        {"TYPE changed", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\n",
         "TYPE of connector A changed to `INCOMING', which only a restart takes: section refused"},
    };
    expect_refused_on_refresh(SMPP_OUT, cases);
    // The section as created, in its TLS form too, is taken.
    for (const char *same : {SMPP_OUT, "PROTOCOL=SMPPS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n"}) {
        // SMPPS names the same protocol with TLS, so it is no change of protocol and the section
        // goes through.
        ASSERT_EQ(load(section("A", same), 1), 0);
        // The count covers the latest refresh and does not add up: seven refusals came before this
        // one, and it still has to be 0.
        EXPECT_EQ(connector_createall_rejected(), 0);
        EXPECT_EQ(connector_createall_notes(), "");
    }
}

// An incoming connector keeps its address on a refresh, yet an address a
// start would refuse refuses the section.
TEST_F(Loader, RefreshRefusesAnIncomingAddressAStartRefuses) {
    // A was created with a complete address, so each case is about the address written in the new
    // section. Without a check on refresh the fault would stay unseen until the next start, when
    // the connector would be refused.
    const refused_section cases[] = {
        {"ADDRESS missing", "PROTOCOL=SMPP\nTYPE=INCOMING\n",
         "ADDRESS is missing, connectorname A, exiting"},
        {"ADDRESS without a port", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1\n",
         "connector A has an ADDRESS without a port number"},
        {"ADDRESS=MX", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=MX\n", "ADDRESS=MX"},
    };
    expect_refused_on_refresh(SMPP_IN, cases);
    // The same address, written with blanks around it, is taken as it is.
    ASSERT_EQ(load(section("A", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS= 127.0.0.1:2775 \n"), 1), 0);
    // No refusal, and no note of a moved address either: the blanks are dropped before the address
    // is compared with the one in use.
    EXPECT_EQ(connector_createall_rejected(), 0);
    EXPECT_EQ(connector_createall_notes(), "");
}

// An HTTP address needs its port as any other (a scheme gives one).
TEST_F(Loader, RefreshRefusesAnIncomingHttpAddressAStartRefuses) {
    const refused_section cases[] = {
        {"ADDRESS without a port", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1\n",
         "connector A has an ADDRESS without a port number"},
        {"ADDRESS=MX", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=MX\n", "ADDRESS=MX"},
        {"ADDRESS missing", "PROTOCOL=HTTP\nTYPE=INCOMING\n",
         "ADDRESS is missing, connectorname A, exiting"},
    };
    expect_refused_on_refresh(HTTP_IN, cases);
    for (const char *ok :
         {HTTP_IN, "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:8080\n"}) {
        ASSERT_EQ(load(section("A", ok), 1), 0);
        EXPECT_EQ(connector_createall_rejected(), 0);
        // Empty notes show that the URL spelling is not mistaken for a moved listener, which would
        // have left a note.
        EXPECT_EQ(connector_createall_notes(), "");
    }
}

// A refresh reads a connector's ADDRESS by the rule a start reads it by,
// an incoming connector's too, whose listener stays: each address a check
// refuses, the refresh refuses, and each it takes, the refresh takes.
TEST_F(Loader, AddressRefusedOnRefreshAsACheckRefusesIt) {
    const struct {
        const char *base;  // all but ADDRESS, which is at 127.0.0.1:2000 at the start
        const char *address;
        bool refused;
    } rows[] = {
        {"PROTOCOL=SMPP\nTYPE=INCOMING\n", "127.0.0.1", true},
        {"PROTOCOL=SMPP\nTYPE=INCOMING\n", "MX", true},
        {"PROTOCOL=SMPP\nTYPE=INCOMING\n", "[::1]", true},
        {"PROTOCOL=SMPP\nTYPE=INCOMING\n", "127.0.0.1:2000", false},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\n", "127.0.0.1", true},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\n", "MX", true},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\n", "[::1]", true},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\n", "http://127.0.0.1", false},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\n", "127.0.0.1:2000/in", false},
        {"PROTOCOL=SMTP\nTYPE=INCOMING\n", "127.0.0.1", true},
        {"PROTOCOL=QSP\nTYPE=INCOMING\n", "localhost", true},
        {"PROTOCOL=QSP\nTYPE=INCOMING\n", "localhost:2000", false},
        {"PROTOCOL=QSP\nTYPE=INCOMING\n", "MX", true},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\nSUBADDRESS=/x\n", "127.0.0.1:2000", false},
        // An outgoing connector reads its address afresh at each refresh.
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nSUBADDRESS=http://127.0.0.1/x\n", "127.0.0.1", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.base) + r.address);
        // One text serves both the check and the refresh, so the two answers are about exactly the
        // same section.
        const std::string changed =
            section("A", std::string(r.base) + "ADDRESS=" + r.address + "\n");
        // The connector of the previous row may have another protocol or direction, so the check
        // begins with an empty registry, as a start would.
        connectors_free();
        // In verify mode the loader's own result tells of the refusal: 1 when refused, 0 when
        // taken.
        EXPECT_EQ(load(changed, 0, 1), r.refused ? 1 : 0);
        // Removes what the check built, so that the next load creates A with the good address.
        connectors_free();
        ASSERT_EQ(load(section("A", std::string(r.base) + "ADDRESS=127.0.0.1:2000\n")), 0);
        // A refresh answers 0 whether or not it took the section, so the refusal is read from
        // connector_createall_rejected on the next line.
        ASSERT_EQ(load(changed, 1), 0);
        EXPECT_EQ(connector_createall_rejected(), r.refused ? 1 : 0);
    }
}

// A refresh takes the rest of an incoming connector's section whose ADDRESS
// moved, but its listener stays where it is until the next start: a
// warning and the refresh's notes name both addresses (passwords masked),
// and the refresh answers 1. The address it listens on again is no note.
TEST_F(Loader, MovedIncomingAddressWaitsForTheNextStart) {
    ASSERT_EQ(load(section("A", std::string(SMPP_IN) + "INSTANCES=2\n")), 0);
    connector_t *c = connector_getbyname("A");
    ASSERT_NE(c, nullptr);
    // Kept as a pointer to compare with later: the listener's URL object itself has to stay, not
    // just an equal text.
    const url_t *listening = c->full_url;
    ASSERT_NE(listening, nullptr);
    // The rows move the port, then the host, then add a login at the same host and port. The last
    // still counts as a changed address, although the endpoint is the same.
    const struct {
        const char *address;
        // The address as the log and the notes may show it, with the password replaced by three
        // stars.
        const char *shown;
    } rows[] = {
        {"127.0.0.1:2776", "127.0.0.1:2776"},
        {"0.0.0.0:2775", "0.0.0.0:2775"},
        {"ops:secret@127.0.0.1:2775", "ops:***@127.0.0.1:2775"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.address);
        std::string log;
        // The new section also raises the instances from 2 to 3 and sets an idle timeout, so that
        // the test can tell a section taken without its address from one refused whole.
        ASSERT_EQ(load_logged(section("A", std::string("PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=") +
                                               r.address + "\nINSTANCES=3\nIDLETIMEOUT=77\n"),
                              &log, 1),
                  0);
        // The same sentence is expected in the log line and in the refresh's report, so it is
        // built once and used for both.
        const std::string shown =
            std::string("connector A still listens on 127.0.0.1:2775: its ADDRESS ") + r.shown +
            " is taken at the next start";
        EXPECT_NE(log.find(shown), std::string::npos) << log;
        // Checks the log as a whole, because the password could also slip out in a line other than
        // the expected one. It matters for the third row, the one that has a password.
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        const std::string notes = connector_createall_notes();
        // One line with fields parted by tabs: the kind of note, the connector's name, the address
        // in use and the address asked for. The first A is the kind, where a refused section has
        // S; the second is the connector.
        EXPECT_EQ(notes, std::string("A\tA\t127.0.0.1:2775\t") + r.shown + "\n");
        // A moved address is noted but not counted as a refusal, so a caller has to look at the
        // notes as well as at this count.
        EXPECT_EQ(connector_createall_rejected(), 0);
        // The loader's own result was 0; the note alone turns the refresh's answer into 1.
        EXPECT_EQ(connector_refresh_status(0, notes), 1);
        EXPECT_EQ(connector_refresh_notes_lines(notes), 1);
        EXPECT_EQ(connector_refresh_report(0, 0, notes, 1),
                  "Server refreshed, but " + shown + ".\n");
        // The listener's address is kept; the rest of the section is taken.
        EXPECT_EQ(c->full_url, listening);
        // The count follows the new section at once, although the address from that same section
        // has to wait.
        EXPECT_EQ(c->instances.load(), 3);
        EXPECT_EQ(line_of(dump("A"), "idletimeout"), "idletimeout=77");
        // Goes back to the address in use and to 2 instances, so the next row starts from the same
        // state. It also shows that notes do not pile up: the earlier one is gone after this
        // refresh.
        ASSERT_EQ(load(section("A", std::string(SMPP_IN) + "INSTANCES=2\n"), 1), 0);
        EXPECT_EQ(connector_createall_notes(), "");
        EXPECT_EQ(connector_refresh_status(0, connector_createall_notes()), 0);
    }
    // A note cut short names nothing but is still counted.
    EXPECT_EQ(connector_refresh_report(0, 0, "A\tA\t127.0.0.1:2775\n", 1),
              "1 more thing(s) the refresh did not take are left out here (log/general names "
              "them).\n");
}

// A section with no TYPE and no instances: a start takes it, the connector
// out of service, and so does a refresh, which keeps the direction the
// connector was made with. With instances, both refuse it.
TEST_F(Loader, NoTypeWithoutInstancesIsTakenOnRefreshAsOnStart) {
    // Runs for both directions, because an untyped section says nothing of either and the refresh
    // has to keep whichever the connector was made with.
    for (const char *made : {SMPP_IN, SMPP_OUT}) {
        SCOPED_TRACE(made);
        const std::string untyped =
            section("A", "PROTOCOL=SMPP\nADDRESS=127.0.0.1:2775\nINSTANCES=0\n");
        connectors_free();
        // With no instances a missing TYPE passes the check; the next load differs in INSTANCES=1
        // alone and fails it.
        EXPECT_EQ(load(untyped, 0, 1), 0);
        EXPECT_EQ(load(section("A", "PROTOCOL=SMPP\nADDRESS=127.0.0.1:2775\nINSTANCES=1\n"), 0, 1),
                  1);
        connectors_free();
        // Two instances in a named direction give the refresh something to take out of service and
        // something to keep.
        ASSERT_EQ(load(section("A", std::string(made) + "INSTANCES=2\n")), 0);
        connector_t *c = connector_getbyname("A");
        ASSERT_NE(c, nullptr);
        // The type is remembered as its dump line, so the test needs no knowledge of how a
        // direction is written there.
        const std::string type = line_of(dump("A"), "type");
        ASSERT_EQ(load(untyped, 1), 0);
        EXPECT_EQ(connector_createall_rejected(), 0);
        EXPECT_EQ(connector_createall_notes(), "");
        // The untyped section was really applied: the count falls from 2 to 0 instead of staying
        // as it would after a refusal.
        EXPECT_EQ(c->instances.load(), 0);
        // The absent TYPE must not reset the direction to a default, or the section that names it
        // again below would look like a change of TYPE and be refused.
        EXPECT_EQ(line_of(dump("A"), "type"), type);
        // Back in service with its direction named again.
        ASSERT_EQ(load(section("A", std::string(made) + "INSTANCES=2\n"), 1), 0);
        EXPECT_EQ(connector_createall_rejected(), 0);
        EXPECT_EQ(c->instances.load(), 2);
    }
}

// UCP and UCPS are one protocol with and without TLS, so a refresh may switch between them where
// it refuses other protocol names.
TEST_F(Loader, UcpsOnARefreshedUcpConnectorTurnsTlsOn) {
    ASSERT_EQ(load(section("A", UCP_OUT)), 0);
    EXPECT_EQ(line_of(dump("A"), "sslinfo"), "sslinfo=0");
    ASSERT_EQ(load(section("A", "PROTOCOL=UCPS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:3000\n"), 1), 0);
    std::string d = dump("A");
    // Turning TLS on changes sslinfo from 0 to 1, while the stored protocol stays UCP. UCPS is
    // thus a way of writing the section and not a protocol of its own in the settings.
    EXPECT_EQ(line_of(d, "sslinfo"), "sslinfo=1");
    EXPECT_EQ(line_of(d, "protocol"), "protocol=UCP");
    // Another protocol's TLS form is a change of protocol: refused.
    ASSERT_EQ(load(section("A", "PROTOCOL=SMPPS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:3000\n"), 1), 0);
    EXPECT_EQ(connector_createall_rejected(), 1);
    // Compared with the dump taken after TLS came on: the refused SMPPS section leaves both the
    // protocol and the TLS setting alone.
    EXPECT_EQ(dump("A"), d);
}

// The loop is chosen when the connector is built; a refresh keeps it and
// says so when the section asks for the other one, a removed key asking for
// its default (the classic loop) and an unchanged ask saying nothing.
TEST_F(Loader, CsmIsChosenOnce) {
    // These two pointers are the texts searched for in the log and also the marks by which a row
    // says which line it expects.
    const char *ENABLED = "A CSM cannot be changed at runtime, so it will stay enabled";
    const char *DISABLED = "A CSM cannot be changed at runtime, so it will stay disabled";
    const struct {
        // Keys appended to SMPP_OUT for the start and for the refresh. A bare CSM counts as CSM=1:
        // it turns the loop on when built with, and asks for no change when A was built with
        // CSM=1.
        const char *built, *refreshed;
        const char *logged;  // null: neither line
    } rows[] = {
        {"CSM=1\n", "CSM=0\n", ENABLED},  {"CSM=1\n", "", ENABLED},
        {"CSM\n", "", ENABLED},           {"", "CSM=1\n", DISABLED},
        {"CSM=0\n", "CSM=1\n", DISABLED}, {"CSM=1\n", "CSM=1\n", nullptr},
        {"CSM=1\n", "CSM\n", nullptr},    {"", "", nullptr},
        {"CSM=0\n", "", nullptr},         {"", "CSM=0\n", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("built with `") + r.built + "', refreshed with `" + r.refreshed +
                     "'");
        connectors_free();
        ASSERT_EQ(load(section("A", std::string(SMPP_OUT) + r.built)), 0);
        // Word 2, bit 0x4 tells which loop was chosen; FlagBits shows it set for outgoing SMPP
        // with CSM=1 and clear without the key.
        const int bit = connector_getflags(connector_getbyname("A"), 2) & 0x4;
        std::string log;
        ASSERT_EQ(load_logged(section("A", std::string(SMPP_OUT) + r.refreshed), &log, 1), 0);
        EXPECT_EQ(connector_createall_rejected(), 0);
        // The right side compares pointers, which works because the rows hold these same pointers
        // and not copies of the text. In a row with null both comparisons are false, so neither
        // line may appear in the log.
        EXPECT_EQ(log.find(ENABLED) != std::string::npos, r.logged == ENABLED) << log;
        EXPECT_EQ(log.find(DISABLED) != std::string::npos, r.logged == DISABLED) << log;
        // The flag has to keep its value whether the refresh asked for the other loop or not;
        // logging the line while flipping the bit would fail here.
        EXPECT_EQ(connector_getflags(connector_getbyname("A"), 2) & 0x4, bit);
    }
}

// Verify mode matters in both loads: an unknown LOGDB_EVENTS word makes it answer 1, so an absent
// list read as one empty word would be noticed.
TEST_F(Loader, EmptyGeneralLogdbEventsCountsAsAbsent) {
    // No LOGDB_EVENTS anywhere: --verify passes and the mask follows
    // CONNECTORLOGDB.
    ASSERT_EQ(load(section("A", SMPP_OUT), 0, 1), 0);
    EXPECT_EQ(line_of(dump("A"), "logdb_mask"), "logdb_mask=0");
    connectors_free();
    // The key stands outside the section, so it is a general setting that A takes over without
    // naming it. The list has a blank after its comma, which must not spoil the second word.
    ASSERT_EQ(load("LOGDB_EVENTS=LOGIN, MESSAGE\n" + section("A", SMPP_OUT), 0, 1), 0);
    EXPECT_EQ(line_of(dump("A"), "logdb_mask"), "logdb_mask=16380");
}

// Readers beside refreshes always see one whole version.
TEST_F(Loader, ReadersBesideRefreshesSeeWholeVersions) {
    // The two versions differ in two settings at once, so a reader that got a mixture, say a
    // window of 10 with a LONGMESSAGE of 3, matches neither pair.
    std::string a = section("A", std::string(SMPP_OUT) + "WINDOWSIZE=10\nLONGMESSAGE=2\n");
    std::string b = section("A", std::string(SMPP_OUT) + "WINDOWSIZE=20\nLONGMESSAGE=3\n");
    ASSERT_EQ(load(a), 0);
    connector_t *c = connector_getbyname("A");
    std::atomic<bool> stop{false};
    // The reader just counts mismatches; the check is made in the test's own thread once the
    // reader has ended.
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // A new reference in each round lets the reader move on to newer versions, while both
            // fields below are read through the one it holds. Fetching the settings separately for
            // each field could pair values from two versions.
            connector_settings_ref cs(c);
            bool first = cs->opsmaxpending == 10 && cs->longmessage == 2;
            bool second = cs->opsmaxpending == 20 && cs->longmessage == 3;
            if (!first && !second) torn++;
        }
    });
    // The first round, i = 0, loads b, as a is already in place; after that they alternate. Each
    // of the 40 refreshes therefore changes the settings, and a reader has a real switch to run
    // into.
    for (int i = 0; i < 40; i++) ASSERT_EQ(load(i % 2 ? a : b, 1), 0);
    stop = true;
    // The reader must have ended before the count is read and before TearDown frees the connector
    // it is looking at.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// General lists: IP_ALLOW refuses a peer outside it even where the
// connector's ACCESS list covers it; IP_DENY wins over everything.
TEST_F(Loader, GeneralIpListsComeFirst) {
    dynconf3_t *d = build("IP_ALLOW=192.0.2.1\nIP_DENY=10.9.0.0/16\n");
    ASSERT_NE(d, nullptr);
    // This configuration comes from build and not from load, so the test has to hand it over
    // itself for TearDown to discard.
    confs.push_back(d);
    ipaccess_refresh(d);
    // The connector's own list is parsed directly, without a connector, since ipaccess_admit takes
    // the list as an argument.
    pbuf_t *access = nullptr;
    ipaccess_parse_text("10.0.0.0/8", &access);
    // Makes an IPv4 peer from its text form. The structure is zeroed first, and addrlen is set to
    // the size of an IPv4 socket address to match the family stored in it.
    auto peer = [](const char *text) {
        vorn_ipaddr_t a{};
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a.addr);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &s4->sin_addr);
        a.addrlen = sizeof(sockaddr_in);
        return a;
    };
    vorn_ipaddr_t allowed = peer("192.0.2.1"), inside = peer("10.1.1.1"), denied = peer("10.9.1.1");
    EXPECT_EQ(ipaccess_admit("A", access, &allowed), 1);
    EXPECT_EQ(ipaccess_admit("A", access, &inside), 0);
    EXPECT_EQ(ipaccess_admit("A", access, &denied), 0);
    // The parsed list belongs to the test, not to a connector, so connectors_free in TearDown
    // would not reach it.
    pbuf_free(access);
    // Ends what ipaccess_refresh set up; the fixture's own TearDown step deals with connectors and
    // configurations and makes no call for the general address lists.
    ipaccess_shutdown();
}
