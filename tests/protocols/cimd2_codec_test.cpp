// CIMD2 wire layer: frames of both framings byte for byte, the parameter
// scanner and its limits, and the reader over a real connection (frames cut
// anywhere, oversize parts, a peer that stops mid-frame).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/load/connload.h"
#include "foundation/deadline.h"
#include "protocols/cimd2/cimd2.h"

namespace {

// Adds up the bytes and keeps the low eight bits as two uppercase hex digits: a sum of 0x571 gives
// "71". The three bytes of buf are those two digits and the terminating NUL.
std::string checksum(const std::string &s) {
    unsigned sum = 0;
    for (unsigned char c : s) sum += c;
    char buf[3];
    snprintf(buf, sizeof buf, "%02X", sum & 0xFF);
    return buf;
}

// A standard frame with its checksum.
std::string frame(const std::string &body) {
    // The sum takes in STX and the last TAB but not ETX, which is appended after it.
    std::string s = "\x02" + body;
    return s + checksum(s) + "\x03";
}

// Ties an operation to the buffer it is initialised with, so both live and end together. Pass it
// by reference only: a copy would run cimd2_op_clear a second time on the same contents.
struct op_holder {
    char buf[CIMD2_READ_BUFFER];
    cimd2_op_t op;
    op_holder() { cimd2_op_init(&op, buf, sizeof buf); }
    ~op_holder() { cimd2_op_clear(&op); }
    // Appends to the field and does not replace it, so a second call on the same field lengthens
    // its value.
    void text(vbuf_t *f, const std::string &s) {
        vbuf_append2(f, s.data(), static_cast<int>(s.size()));
    }
};

// Encodes into a temporary vbuf and copies the bytes out by length before freeing it. A sub of 0
// gives the STX/ETX framing, CONNSUB_CIMD2_SMSCI the one that runs from "<" to CR LF.
std::string encode(const cimd2_op_t &op, int sub) {
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(&op, &out, sub);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return s;
}

TEST(Cimd2Encode, LoginInBothFramings) {
    op_holder h;
    // The transaction number comes first in the header, then the operation, the reverse of their
    // order on the wire.
    h.op.header = {1, CIMD2_LOGIN};
    h.text(&h.op.field_useridentity, "abc");
    h.text(&h.op.field_password, "xyz");
    EXPECT_EQ(encode(h.op, 0), frame("01:001\t010:abc\t011:xyz\t"));
    // The byte sum of STX through the last TAB is 0x571.
    EXPECT_EQ(encode(h.op, 0), std::string("\x02"
                                           "01:001\t010:abc\t011:xyz\t71\x03"));
    // The SMSCI framing writes operation and transaction number without padding and carries no
    // checksum, while the parameter numbers keep their three digits.
    EXPECT_EQ(encode(h.op, CONNSUB_CIMD2_SMSCI), "<1:1\t010:abc\t011:xyz\t\r\n");
}

TEST(Cimd2Encode, OperationsWriteTheirParametersInOrder) {
    struct Case {
        int operation;
        std::function<void(op_holder &)> fill;
        std::string body;
    } cases[] = {
        {CIMD2_ALIVE, [](op_holder &) {}, "40:007\t"},
        {CIMD2_SUBMIT_MESSAGE,
         [](op_holder &h) {
             // The order of these assignments does not matter, the encoder sets its own: the
             // report request (056) is filled before the validity (050) but written after it.
             // 030:0 appears although nothing here sets it, and the ":" in the user data goes out
             // unescaped.
             h.text(&h.op.field_destaddr, "4912345");
             h.text(&h.op.field_origaddr, "4967");
             h.text(&h.op.field_userdata, "Hi: there");
             h.op.field_status_report_req = 63;
             h.op.field_vprel = 167;
             h.op.field_priority = 1;
         },
         "03:007\t021:4912345\t023:4967\t030:0\t033:Hi: there\t050:167\t056:63\t067:1\t"},
        {CIMD2_DELIVERY_REQUEST, [](op_holder &h) { h.op.field_dlrmode = 1; }, "05:007\t068:1\t"},
        {CIMD2_CANCEL_MESSAGE,
         [](op_holder &h) {
             // The time stamp (060) is written before the address (021) here, so the order belongs
             // to the operation and is not simply ascending by number.
             h.text(&h.op.field_destaddr, "49");
             h.text(&h.op.field_scts, "240101120000");
             h.op.field_cancelmode = 2;
         },
         "06:007\t060:240101120000\t021:49\t059:2\t"},
        {CIMD2_DELIVER_STATUS_REPORT,
         [](op_holder &h) {
             h.text(&h.op.field_destaddr, "49");
             h.text(&h.op.field_scts, "240101120000");
             h.op.field_statuscode = 4;
             // A zero that was set is still written, as 062:0. A field left alone is omitted, as
             // the bare ALIVE body shows, so unset and zero must stay distinct.
             h.op.field_statuserrorcode = 0;
             h.text(&h.op.field_dischargetime, "240101120005");
         },
         "23:007\t021:49\t060:240101120000\t061:4\t062:0\t063:240101120005\t"},
        {CIMD2_SUBMIT_MESSAGE_RESP,
         [](op_holder &h) {
             h.text(&h.op.field_destaddr, "49");
             h.text(&h.op.field_scts, "240101120000");
         },
         "53:007\t021:49\t060:240101120000\t"},
        {CIMD2_LOGIN_RESP, [](op_holder &h) { cimd2_add_error(&h.op, 100, "Invalid login"); },
         "51:007\t900:100\t901:Invalid login\t"},
        {CIMD2_DELIVERY_REQUEST_RESP, [](op_holder &h) { h.op.field_messagecount = 3; },
         "55:007\t066:3\t"},
        {CIMD2_DELIVER_STATUS_REPORT_RESP, [](op_holder &) {}, "73:007\t"},
        {CIMD2_DELIVER_STATUS_REPORT_RESP,
         [](op_holder &h) { cimd2_add_error(&h.op, 9, "Status report not taken, send it again."); },
         "73:007\t900:9\t901:Status report not taken, send it again.\t"},
    };
    for (auto &c : cases) {
        op_holder h;
        // Transaction number 7 must come out padded to three digits, the 007 in each expected
        // body.
        h.op.header = {7, c.operation};
        c.fill(h);
        EXPECT_EQ(encode(h.op, 0), frame(c.body)) << c.body;
    }
}

// Runs the parameter scanner alone, without header or connection. The data is what follows the
// header, so on a standard frame it may end in the two checksum digits.
int parse(const std::string &data, int smsci, op_holder &h) {
    vbuf_append2(&h.op.data, data.data(), static_cast<int>(data.size()));
    return cimd2_parse_data2(&h.op, smsci, "(t,0)");
}

TEST(Cimd2Parse, Cases) {
    struct Case {
        std::string data;
        int smsci;
        int rc;
    } cases[] = {
        {"A7", 0, 0},                // ALIVE: only the checksum
        {"21", 0, 0},                // a checksum of two decimal digits
        {"021:49\t3F", 0, 0},        //
        {"021:49\t60", 0, 0},        // decimal checksum: a key that never gets a value
        {"021\t", 0, -1},            // stray key without ":"
        {"021", 0, -1},              // no value at all on a standard connector
        {"021", 1, 0},               // passes on SMSCI
        {"021:49\t060:", 0, -1},     // empty last value
        {"021:49\t060:2401", 1, 0},  // SMSCI: last value without TAB
        {"021:49\tzz", 0, -1},       // junk where a key belongs
        {"123456:1\t", 0, -1},       // parameter number beyond any CIMD2 one
        {std::string(60000, '9') + ":1\t", 0, -1},  // never overflows
    };
    // The holder must be new for each case, since parse() appends to op.data and would otherwise
    // scan the previous case again.
    for (const auto &c : cases) {
        op_holder h;
        // Only the first 40 characters are shown, or a failure of the 60000-digit case would flood
        // the output.
        EXPECT_EQ(parse(c.data, c.smsci, h), c.rc) << c.data.substr(0, 40) << " smsci " << c.smsci;
    }
}

TEST(Cimd2Parse, FieldsAndOptions) {
    op_holder h;
    // Numbers the scanner has a field for (021, 061, 033) fill that field; others go to the option
    // list under their number. The encoder writes field_messagecount as 066, yet a received 066
    // lands among the options like 999, so the two directions are not symmetrical.
    ASSERT_EQ(parse("021:49:12\t066:5\t061:4\t999:x\t033:a b\t", 0, h), 0);
    EXPECT_STREQ(vbuf_tostring(&h.op.field_destaddr), "49:12");  // ":" kept in a value
    EXPECT_EQ(h.op.field_messagecount, 0);                       // 66 is no field
    EXPECT_STREQ(qsp_oh_get(&h.op.oh, 66), "5");
    EXPECT_STREQ(qsp_oh_get(&h.op.oh, 999), "x");
    EXPECT_EQ(h.op.field_statuscode, 4);
    EXPECT_STREQ(vbuf_tostring(&h.op.field_userdata), "a b");
}

TEST(Cimd2Header, BothFramings) {
    op_holder h;
    EXPECT_EQ(cimd2_parse_header2(&h.op, "03:125\t", 7, 0), 0);
    EXPECT_EQ(h.op.header.operation, 3);
    EXPECT_EQ(h.op.header.trn, 125);
    // The standard framing refuses this short header, while the SMSCI one below takes a
    // transaction number of any width shown here, even the four digits of 1001.
    EXPECT_EQ(cimd2_parse_header2(&h.op, "03:1", 4, 0), -1);
    EXPECT_EQ(cimd2_parse_header2(&h.op, "53:1001", 7, 1), 0);
    EXPECT_EQ(h.op.header.operation, 53);
    EXPECT_EQ(h.op.header.trn, 1001);
    // Without a ":" there is no transaction number to read, so even the looser framing refuses it.
    EXPECT_EQ(cimd2_parse_header2(&h.op, "5", 1, 1), -1);
}

TEST(Cimd2Names, TablesAndStatusMaps) {
    EXPECT_STREQ(cimd2_opname(73), "DELIVER_STATUS_REPORT_RESPONSE");
    EXPECT_STREQ(cimd2_opname(7), "UNKNOWN");
    EXPECT_STREQ(cimd2_fieldname(901), "ERRORTEXT");
    // An unknown field gives a null pointer where an unknown operation gives the text "UNKNOWN",
    // so a caller must check before printing a field name.
    EXPECT_EQ(cimd2_fieldname(22), nullptr);
    // The two maps are not inverses: CIMD2 status 9 becomes 4, while 9 is what 7 turns into.
    // Status 4 and 1 do map onto each other.
    EXPECT_EQ(cimd2_statustoqsp(9), 4);    // DELETED
    EXPECT_EQ(cimd2_statusfromqsp(7), 9);  // CANCELED
    EXPECT_EQ(cimd2_statusfromqsp(1), 4);
    EXPECT_EQ(cimd2_statustoqsp(4), 1);
    EXPECT_EQ(cimd2_statustoqsp(5), 11);
}

TEST(Cimd2Log, PasswordMaskedAndHexUserData) {
    op_holder h;
    h.op.header = {1, CIMD2_LOGIN};
    h.text(&h.op.field_useridentity, "abc");
    h.text(&h.op.field_password, "Very$ecret");
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    // Fills three separate texts: the operation, the transaction number and the parameters. In the
    // last one PASSWORD stands before USERIDENTITY, unlike on the wire, where 010 precedes 011.
    cimd2_pdu_texts(&h.op, &a, &b, &c);
    EXPECT_STREQ(vbuf_tostring(&a), "1 (LOGIN)");
    EXPECT_STREQ(vbuf_tostring(&b), "trn:1");
    EXPECT_STREQ(vbuf_tostring(&c), "PASSWORD:*** USERIDENTITY:abc");
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
}

// The parameter text as log lines show it: the value of every PASSWORD
// (011) masked wherever the scanner would see one, the rest as it came.
TEST(Cimd2Log, SecretParametersMaskedInTheText) {
    // Each pair is the raw text and what may be shown of it. Equal halves mean that nothing needed
    // masking.
    const std::pair<std::string, std::string> cases[] = {
        {"010:alice\t011:Cimd-Secret\t3F", "010:alice\t011:***\t3F"},
        {"011:Cimd-Secret", "011:***"},                              // SMSCI: last value, no TAB
        {"11:pw\t0011:pw\t", "11:***\t0011:***\t"},                  // unpadded and over-padded
        {"011:a:b\t010:x\t", "011:***\t010:x\t"},                    // ":" inside the value
        {"011:p1\t033:hi\t011:p2\t", "011:***\t033:hi\t011:***\t"},  // every one
        {"zz\t011:pw\t", "zz\t011:***\t"},                         // after junk that fails the scan
        {"010:alice\t033:hello\tA7", "010:alice\t033:hello\tA7"},  // no password
        {"033:011:pw\t", "033:011:pw\t"},                          // user data that looks like one
        {"111:pw\t110:x\t", "111:pw\t110:x\t"},                    // other numbers
        {"011:\t", "011:\t"},                                      // empty: nothing to hide
        {"", ""},
    };
    for (const auto &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        const int rc = cimd2_masked_data(c.first.data(), static_cast<int>(c.first.size()), &out);
        // The result is 1 only if a value was replaced. On 0 the caller goes on with its own text,
        // so the next check reads out only when the result is not 0.
        EXPECT_EQ(rc, c.first != c.second ? 1 : 0) << c.first;
        EXPECT_EQ(rc != 0 ? std::string(vbuf_notnull(&out), vbuf_length(&out)) : c.first, c.second);
        vbuf_freeptr(&out);
    }
    EXPECT_EQ(cimd2_is_secret(CIMD2_F_PASSWORD), 1);
    EXPECT_EQ(cimd2_is_secret(CIMD2_F_USERIDENTITY), 0);
}

// What the scanner logs (the text at DEBUG2, a parse error at DEBUG) holds
// no password, whether the frame scans or not; a text without one is shown
// as it came, and the values still reach their fields.
TEST(Cimd2Log, ScannerLinesShowNoPassword) {
    // Lengths and error offsets count the raw text, not the masked one. In the second case "zz"
    // starts at 10 + 12 = 22, though it stands at 18 in the text shown. In the third the scanner
    // stops at 12 + 5 = 17, on the sixth digit of the parameter number.
    const struct {
        std::string data;
        int rc;
        std::string shown;
    } cases[] = {
        {"010:alice\t011:Pw-4711\t5C", 0, "data `010:alice\t011:***\t5C' length 24"},
        {"010:alice\t011:Pw-4711\tzz", -1, "parse error at 22 in `010:alice\t011:***\tzz'"},
        {"011:Pw-4711\t123456:1\t", -1, "parse error at 17 in `011:***\t123456:1\t'"},
        {"010:alice\t033:hello\t", 0, "data `010:alice\t033:hello\t' length 20"},
    };
    for (const auto &c : cases) {
        op_holder h;
        std::string text;
        {
            // The capture covers the parse alone and ends with this block; the holder lives
            // outside it so that its fields can still be checked.
            log_lines lines;
            EXPECT_EQ(parse(c.data, 0, h), c.rc) << c.data;
            text = lines.stop();
        }
        EXPECT_EQ(text.find("Pw-4711"), std::string::npos) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.shown << "\n" << text;
        if (c.rc == 0) {
            EXPECT_STREQ(vbuf_tostring(&h.op.field_useridentity), "alice");
        }
    }
    // Masking touches the log text only: the field must hold the real password, or no login could
    // be verified.
    op_holder h;
    ASSERT_EQ(parse("011:Pw-4711\t", 0, h), 0);
    EXPECT_STREQ(vbuf_tostring(&h.op.field_password), "Pw-4711");
}

// The reader over a socket pair armed on an instance.
class Cimd2Reader : public ::testing::TestWithParam<int> {
protected:
    // Gives the instance one end of a local stream socket pair and keeps the other as the peer.
    // The static counter gives each test a connector name of its own.
    void SetUp() override {
        testsupport_init();
        static int n = 0;
        const int sub = GetParam();
        c_ = test_connector("cimd2rd" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0,
                            [sub](connector_settings_t *d) {
                                d->protocol = CONNPROTO_CIMD2;
                                d->subprotocol = sub;
                            });
        cc_ = connectorchild_create(c_, 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[1];
        connector_arm_connection(cc_, sv[0]);
    }
    void TearDown() override {
        // A test that closes the peer itself sets peer_ to -1, so that the descriptor is not
        // closed twice.
        if (peer_ >= 0) close(peer_);
        connectorchild_destroy(cc_);
    }
    // The ASSERT leaves only this helper, not the test that called it. The member also hides the
    // socket call, which is why the writer thread below says ::send.
    void send(const std::string &s) {
        ASSERT_EQ(write(peer_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    int read(op_holder &h, int ms = 500) {
        deadline_t d;
        // Splits the milliseconds into whole seconds and the remaining microseconds: 500 gives 0
        // and 500000, 2000 gives 2 and 0.
        deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, &d);
        return cimd2_read_operation(cc_, &h.op, &d);
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    int peer_ = -1;
};

TEST_P(Cimd2Reader, FramesAfterJunkAndBackToBack) {
    const bool smsci = GetParam() != 0;
    op_holder login;
    login.op.header = {1, CIMD2_LOGIN};
    login.text(&login.op.field_useridentity, "abc");
    login.text(&login.op.field_password, "xyz");
    std::string one = encode(login.op, GetParam());
    // One write holds junk and two frames. The reader must skip to the start byte, and the first
    // read must leave the second frame for the next call.
    send("junk" + one + one);
    for (int i = 0; i < 2; i++) {
        op_holder h;
        ASSERT_EQ(read(h), 0);
        EXPECT_EQ(h.op.header.operation, CIMD2_LOGIN);
        EXPECT_EQ(h.op.header.trn, 1);
        EXPECT_STREQ(vbuf_tostring(&h.op.field_password), "xyz");
    }
    (void)smsci;
}

TEST_P(Cimd2Reader, OversizeParameterPartIsRefused) {
    // The literal is split after \x02 because a hex escape takes every hex digit that follows:
    // "\x0203" would be a single character.
    std::string head = GetParam() != 0 ? "<3:1\t"
                                       : "\x02"
                                         "03:001\t";
    send(head);
    // Ten chunks make 81920 bytes without a TAB or an end byte. CIMD2_MAX_DATA must stay below
    // that, or the reader would wait for its deadline instead of refusing.
    std::string chunk(8192, '1');
    // The peer never sends the end byte: the reader stops at the cap. The
    // writer may still be writing when the connection ends: no SIGPIPE.
    std::thread writer([&] {
        for (int i = 0; i < 10; i++)
            if (::send(peer_, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    });
    op_holder h;
    EXPECT_EQ(read(h, 2000), CIMD2_READ_TOO_LONG);
    EXPECT_LE(vbuf_length(&h.op.data), CIMD2_MAX_DATA);
    // Must come before the join: once the reader has stopped nobody drains the socket, and a
    // writer blocked in send would never return. The shutdown wakes it and makes its send fail.
    shutdown(peer_, SHUT_RDWR);
    writer.join();
}

TEST_P(Cimd2Reader, PeerStopsMidFrame) {
    std::string f = GetParam() != 0 ? std::string("<40:3\t\r\n") : frame("40:003\t");
    // Cuts off the CR LF of the SMSCI frame, or ETX and the second checksum digit of the standard
    // one.
    send(f.substr(0, f.size() - 2));
    op_holder h;
    EXPECT_EQ(read(h, 100), -1);  // nothing before the deadline, nothing invented
    close(peer_);
    peer_ = -1;
    op_holder h2;
    // With the peer gone there is still no frame, so any negative result will do; the exact code
    // is not part of this check.
    EXPECT_LT(read(h2, 100), 0);
}

// The parameter serves both as the connector's subprotocol and as the switch between framings, 0
// being the standard one.
INSTANTIATE_TEST_SUITE_P(Framings, Cimd2Reader, ::testing::Values(0, CONNSUB_CIMD2_SMSCI));

// tshark's CIMD dissector reads every frame we encode, checksum included.
TEST(Cimd2Tshark, DissectorReadsOurFrames) {
    if (system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0) {
        // Setting the variable to any value, even an empty one, turns the skip into a failure, for
        // runs where the tools have to be there.
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "tshark or text2pcap missing";
        GTEST_SKIP() << "tshark or text2pcap missing: run scripts/install-deps.sh";
    }
    std::vector<std::string> frames;
    // Builds the frames with the encoder under test, in the standard framing only; each one
    // becomes a packet of its own below.
    auto add = [&](int operation, int trn, const std::function<void(op_holder &)> &fill) {
        op_holder h;
        h.op.header = {trn, operation};
        fill(h);
        frames.push_back(encode(h.op, 0));
    };
    add(CIMD2_LOGIN, 1, [](op_holder &h) {
        h.text(&h.op.field_useridentity, "abc");
        h.text(&h.op.field_password, "xyz");
    });
    add(CIMD2_LOGIN_RESP, 1, [](op_holder &) {});
    add(CIMD2_SUBMIT_MESSAGE, 3, [](op_holder &h) {
        h.text(&h.op.field_destaddr, "4912345");
        h.text(&h.op.field_origaddr, "4967");
        h.text(&h.op.field_userdata, "hello");
        h.op.field_status_report_req = 62;
    });
    add(CIMD2_SUBMIT_MESSAGE_RESP, 3, [](op_holder &h) {
        h.text(&h.op.field_destaddr, "4912345");
        h.text(&h.op.field_scts, "240101120000");
    });
    add(CIMD2_DELIVER_STATUS_REPORT, 5, [](op_holder &h) {
        h.text(&h.op.field_destaddr, "4912345");
        h.text(&h.op.field_scts, "240101120000");
        h.op.field_statuscode = 4;
        h.op.field_statuserrorcode = 0;
        h.text(&h.op.field_dischargetime, "240101120005");
    });
    add(CIMD2_ALIVE, 7, [](op_holder &) {});
    add(CIMD2_DELIVERY_REQUEST, 9, [](op_holder &h) { h.op.field_dlrmode = 1; });
    char tmpl[] = "/tmp/vorn-cimd2-XXXXXX";
    // mkdtemp writes the final name into tmpl, so this has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        // The block closes the file, and so flushes it, before text2pcap opens it.
        std::ofstream hex(dir + "/frames.txt");
        char line[32];
        for (const auto &f : frames) {
            for (size_t i = 0; i < f.size(); i++) {
                // Writes a hex dump of 16 bytes a line, each led by its offset. An offset of 0
                // starts a new packet for text2pcap. The 27-byte login takes two lines, 000000 and
                // 000010.
                if (i % 16 == 0) {
                    snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                    hex << line;
                }
                // Without the cast a byte from 0x80 up could be sign-extended and print as eight
                // digits.
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(f[i]));
                hex << line;
            }
            hex << "\n";
        }
    }
    // Wraps each frame in a made-up TCP header. Destination port 9971 must match the one the
    // tshark command below assigns to its CIMD dissector.
    std::string cmd =
        "text2pcap -q -T 40000,9971 '" + dir + "/frames.txt' '" + dir + "/frames.pcap'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    cmd = "tshark -n -r '" + dir + "/frames.pcap' -d tcp.port==9971,cimd -V 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // Removed before the checks, so a failed expectation leaves no directory behind; the output is
    // already in memory.
    system(("rm -rf '" + dir + "'").c_str());
    size_t count = 0;
    for (size_t pos = 0;
         (pos = out.find("Computer Interface to Message Distribution", pos)) != std::string::npos;
         pos++)
        count++;
    // Each of the seven frames must show the protocol's title at least once; a dissector that was
    // not applied would leave the count short.
    EXPECT_GE(count, frames.size()) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("incorrect"), std::string::npos) << out;
    // The line break keeps a longer code such as 33 or 30 from being taken for 3.
    EXPECT_NE(out.find("Operation Code: 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Checksum: 0x71\n"), std::string::npos) << out;  // the LOGIN fixture
}

}  // namespace
