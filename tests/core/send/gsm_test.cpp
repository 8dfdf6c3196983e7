// The GSM TPDU codec: septet packing, addresses, the TPDU parser against
// hand-built TPDUs (every cut, every limit) and the SMS-SUBMIT encoder.
#include "core/send/gsm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "message/udh.h"
#include "core/support/conntest.h"

namespace {

// Checks the codec mostly against literal hex, and in places by feeding its output back into it.
// QeHolder and Vb release entries and buffers at the end of scope, also when an ASSERT leaves a
// test early; QeHolder cannot be copied, since two holders would free one entry twice. Parser
// tests go through unpack and read the result with opt, which makes parsed options comparable as
// strings. With no connector the parser expects a service-centre prefix, so encoder output gets
// "00" put in front before it is parsed back. The last test compares log texts instead of results.
struct QeHolder {
    QE *qe;
    explicit QeHolder(QE *q) : qe(q) {}
    ~QeHolder() { qe_free(qe); }
    QeHolder(const QeHolder &) = delete;
    QeHolder &operator=(const QeHolder &) = delete;
};

struct Vb {
    vbuf_t vb;
    Vb() { vbuf_init0(&vb); }
    explicit Vb(const std::string &s) {
        vbuf_init0(&vb);
        vbuf_append2(&vb, s.data(), static_cast<int>(s.size()));
    }
    ~Vb() { vbuf_freeptr(&vb); }
    // Uses the stored length, so text with NUL bytes, such as UCS-2, is returned whole.
    std::string str() const { return std::string(vb.ptr, vb.len); }
};

QE *unpack(const std::string &hex, connectorchild_t *cc = nullptr) {
    return gsm_unpack_tpdu(cc, hex.data(), static_cast<int>(hex.size()));
}

// A missing option and an empty one both read as "". Where the difference matters, the tests use
// qe_option_getint with a default of -1.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

std::string pack(const std::string &chars, int fill) {
    // With a fill of up to 6 bits, n septets need at most n + 1 octets, so two spare octets and
    // the terminator are enough.
    std::vector<char> out(2 * (chars.size() + 2) + 1);
    gsm_encode(chars.data(), out.data(), static_cast<int>(chars.size()), fill);
    return out.data();
}

// "Hello world!" from +31641600986, with and without the service-centre
// prefix (07 91 +31653131316).
const std::string SCA = "07911356131313F6";
// First octet 04, address length 0B (11 digits), type 91, the digits in swapped pairs, PID 00, DCS
// 00, a 7-octet timestamp, then 0C for 12 septets in 11 octets. The final F in the address fills
// up the odd digit count.
const std::string DELIVER = "040B911346610089F60000211121113322000CC8329BFD06DDDF72363904";

// A connector whose instances read TPDUs without service-centre prefix
// (every build sets GSMNOSCA_IN; the GSM protocol clears it).
connectorchild_t *nosca_child() {
    // Static, so the connector is created once, on first use, and shared by later calls.
    static connector_t *c = test_connector("gsm-nosca", CONNECTOR_TYPE_INCOMING, 0);
    return connector_getdummychild(c);
}

TEST(GsmPack, KnownVectors) {
    // Septets are packed from the lowest bit up. For "ABC" the codes are 41, 42, 43: the lowest
    // bit of 42 is 0 and leaves the first octet at 41; 42 >> 1 is 21, plus the two low bits of 43
    // on top gives E1; the rest of 43 is 10. The last column counts used semi-octets, which can be
    // one less than the hex digits: 12 septets are 84 bits, 21 semi-octets, but 22 digits.
    struct {
        const char *chars;
        int fill;
        const char *hex;
        int semi;
    } cases[] = {
        {"ABC", 0, "41E110", 6},
        {"hellohello", 0, "E8329BFD4697D9EC37", 18},
        {"Hello world!", 0, "C8329BFD06DDDF72363904", 21},
        {"hello", 1, "D06536FB0D", 9},
        {"", 0, "", 0},
        {"", 3, "00", 1},
    };
    for (const auto &c : cases) {
        char out[64];
        int n = static_cast<int>(strlen(c.chars));
        EXPECT_EQ(gsm_encode(c.chars, out, n, c.fill), c.semi) << c.chars;
        EXPECT_STREQ(out, c.hex) << c.chars;
    }
    char out[4] = "x";
    // Null input gives an empty string whatever length is passed, and the old content of the
    // output is gone.
    EXPECT_EQ(gsm_encode(nullptr, out, 5, 0), 0);
    EXPECT_STREQ(out, "");
}

// Every length up to a full message and every fill, hex and byte forms.
TEST(GsmPack, RoundTripEveryLengthAndFill) {
    // A fixed seed gives the same septets on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Text after a header starts on a septet boundary, which lies 0 to 6 bits past the header's
    // last octet.
    for (int fill = 0; fill <= 6; fill++) {
        for (int len = 0; len <= GSM_MAX_UD_SEPTETS; len++) {
            std::string chars(static_cast<size_t>(len), '\0');
            for (auto &c : chars) c = static_cast<char>(rng() & 0x7F);
            std::vector<char> hex(2 * 200 + 1);
            int semi = gsm_encode(chars.data(), hex.data(), len, fill);
            // Semi-octets are rounded up from the bits: fill 1 and 5 septets are 36 bits, so 9.
            // The hex string holds whole octets, here 5, so 10 digits.
            ASSERT_EQ(semi, (fill + 7 * len + 3) / 4);
            ASSERT_EQ(strlen(hex.data()), 2 * static_cast<size_t>((fill + 7 * len + 7) / 8));
            std::vector<char> back(static_cast<size_t>(len) + 1);
            ASSERT_EQ(gsm_decode(hex.data(), back.data(), len, fill), len);
            // Compared by length, because random septets include 0, which would end a C string.
            ASSERT_EQ(std::string(back.data(), static_cast<size_t>(len)), chars);
            uint8_t bytes[200];
            // The byte form returns octets, while gsm_encode returns semi-octets; callers cannot
            // swap one for the other without converting the count.
            int nb = gsm_encode2(chars.data(), bytes, len, fill);
            ASSERT_EQ(nb, (fill + 7 * len + 7) / 8);
            std::vector<char> back2(static_cast<size_t>(len) + 1);
            ASSERT_EQ(gsm_decode2(bytes, back2.data(), len, fill), len);
            ASSERT_EQ(std::string(back2.data(), static_cast<size_t>(len)), chars);
        }
    }
    char out[2] = "x";
    // Decoding zero septets writes nothing, not even a terminator, so a caller must not take the
    // output for an empty C string.
    EXPECT_EQ(gsm_decode("00", out, 0, 0), 0);
    EXPECT_EQ(out[0], 'x');
}

// The packer stops at its octet limit rather than overrunning its output.
TEST(GsmPack, OctetLimit) {
    std::string chars(2000, 'a');
    std::vector<char> hex(2 * GSM_MAX_PACKED_OCTETS + 1);
    // 1170 septets are 8190 bits and fit in 1024 octets; one more would make 8197 bits and need
    // 1025. The return value counts what was packed, not the 2000 that were asked for.
    int semi = gsm_encode(chars.data(), hex.data(), 2000, 0);
    EXPECT_EQ(semi, (7 * 1170 + 3) / 4);
    EXPECT_EQ(strlen(hex.data()), 2u * GSM_MAX_PACKED_OCTETS);
}

TEST(GsmBits, BitAndDigitHelpers) {
    uint8_t out[4] = {};
    uint8_t acc = 0;
    int bitno = 0;
    // xsetbit returns the next write position and keeps the unfinished octet in acc and bitno, so
    // the same variables must go into each call of a run.
    uint8_t *p = out;
    for (int bit : {1, 0, 0, 0, 0, 0, 1, 0, 1})  // 0x41, then bit 0 of the next
        p = xsetbit(p, bit, 0, &acc, &bitno);
    // This call closes the octet that holds only the ninth bit; the output then has two octets,
    // the second being 01.
    p = xsetbit(p, 0, 2, &acc, &bitno);
    EXPECT_EQ(p - out, 2);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0x01);

    const char *hex = "41";
    int bit = 0, value = 0;
    // getbit works on the same two state variables as the calls above, so the bit position has to
    // go back to the start of an octet.
    bitno = 0;
    int got = 0;
    for (int i = 0; i < 8; i++) {
        hex = getbit(hex, &bit, &acc, &bitno);
        // Bits come out lowest first, so the bit read in round i has the weight 1 << i.
        got |= bit << i;
    }
    EXPECT_EQ(got, 0x41);
    // Mixed case on purpose: both forms of hex digit are accepted, and the returned pointer has
    // moved past the two digits.
    const char *two = "aF";
    EXPECT_EQ(get_octet_val(two, &value), two + 2);
    EXPECT_EQ(value, 0xAF);
    char digits[3];
    get_octet_str_swapped("21", digits);
    EXPECT_STREQ(digits, "12");
    // The F is only the filler of an odd digit count. After the swap it stands second and is
    // dropped, leaving one digit.
    get_octet_str_swapped("F5", digits);
    EXPECT_STREQ(digits, "5");
}

TEST(GsmAddress, SemiOctets) {
    Vb out, addr("12345");
    // The length is the number of digits, 5, not the 3 octets they fill. The type octet is 80 plus
    // TON << 4 plus NPI, so 1 and 1 give 91.
    gsm_encode_address(&out.vb, &addr.vb, 1, 1);
    EXPECT_EQ(out.str(), "05912143F5");
    Vb out2, even("1234");
    // A TON and NPI of -1 count as not given and leave the plain type octet 80.
    gsm_encode_address(&out2.vb, &even.vb, -1, -1);
    EXPECT_EQ(out2.str(), "04802143");
    Vb out3;
    gsm_encode_tonnpi(&out3.vb, 5, 0);
    EXPECT_EQ(out3.str(), "D0");
}

TEST(GsmAddress, AlphanumericAddress) {
    Vb addr("ABC"), out("x");
    // The result is appended, so the "x" stays. The length is in semi-octets: three septets are 21
    // bits, hence 6, and the four of "Vorn" are 28 bits, hence 7.
    encode_alphanumeric_address(&addr.vb, &out.vb);
    EXPECT_EQ(out.str(), "x0641E110");
    Vb addr4("Vorn"), out4;
    encode_alphanumeric_address(&addr4.vb, &out4.vb);
    EXPECT_EQ(out4.str(), "07D6B7DC0D");
}

TEST(GsmUnpack, DeliverWithAndWithoutServiceCentre) {
    for (int nosca = 0; nosca < 2; nosca++) {
        QeHolder h(nosca ? unpack(DELIVER, nosca_child()) : unpack(SCA + DELIVER));
        ASSERT_NE(h.qe, nullptr) << nosca;
        EXPECT_EQ(opt(h.qe, QSP_KW_SOURCEADDR), "31641600986");
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_SOURCEADDRTON, -1), 1);
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_SOURCEADDRNPI, -1), 1);
        EXPECT_EQ(opt(h.qe, QSP_KW_MESSAGE), "Hello world!");
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_CHARCODE, -1), -1);  // DCS 0: no CHARCODE
        // The raw DCS is stored even when it yields no CHARCODE, so 0 stays distinguishable from a
        // missing value.
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_ORIGINAL_DCS, -1), 0);
        EXPECT_EQ(h.qe->udh, nullptr);
    }
    // A service-centre length of 0 reads nothing more.
    QeHolder h(unpack("00" + DELIVER));
    ASSERT_NE(h.qe, nullptr);
    EXPECT_EQ(opt(h.qe, QSP_KW_MESSAGE), "Hello world!");
}

// Every cut short of the whole TPDU is refused without reading beyond it.
TEST(GsmUnpack, EveryCutIsRefused) {
    const std::string full = SCA + DELIVER;
    // Steps of two keep the length even; otherwise the odd-length check would refuse the cut
    // before the field checks were reached. The bound leaves out the complete TPDU, which is
    // valid.
    for (size_t n = 0; n < full.size(); n += 2) {
        std::string cut = full.substr(0, n);
        // A heap copy of exactly the cut, so ASan sees any read past it.
        std::vector<char> exact(cut.begin(), cut.end());
        EXPECT_EQ(gsm_unpack_tpdu(nullptr, exact.data(), static_cast<int>(exact.size())), nullptr)
            << n;
    }
}

TEST(GsmUnpack, HeadersAndFillBits) {
    // 8-bit concatenation: 6 octets, 7 septets, 1 fill bit.
    QeHolder six(unpack("00440B911346610089F60000211121113322000F050003120301D069101D5D969701"));
    ASSERT_NE(six.qe, nullptr);
    EXPECT_EQ(opt(six.qe, QSP_KW_MESSAGE), "hi there");
    ASSERT_NE(six.qe->udh, nullptr);
    EXPECT_EQ(six.qe->udh->concatref, 0x12);
    EXPECT_EQ(six.qe->udh->concatmax, 3);
    EXPECT_EQ(six.qe->udh->concatseq, 1);
    // 16-bit concatenation: 7 octets, 8 septets, no fill bit; all text kept.
    QeHolder seven2(unpack("00440B911346610089F60000211121113322001006080401020301E834888E2ECBCB"));
    ASSERT_NE(seven2.qe, nullptr);
    EXPECT_EQ(opt(seven2.qe, QSP_KW_MESSAGE), "hi there");
    EXPECT_EQ(seven2.qe->udh->concatref, 0x102);
}

TEST(GsmUnpack, Refusals) {
    const std::string oa = "0B911346610089F6";
    const std::string scts = "21112111332200";
    // The two cases over the limit carry the full 141 octets (282 digits), so they are not short
    // of data and only the limit can refuse them. In the first UDL case 13 septets need 12 octets
    // and 11 are there. The 7-bit header case claims 6 septets, but a 6-octet header takes 7.
    struct {
        const char *what;
        std::string hex;
    } cases[] = {
        {"odd length", "0" + DELIVER},
        {"UDL beyond the data", "0004" + oa + "0000" + scts + "0DC8329BFD06DDDF72363904"},
        {"7-bit UDL over 160", "0004" + oa + "0000" + scts + "A1" + std::string(282, '0')},
        {"8-bit UDL over 140", "0004" + oa + "0004" + scts + "8D" + std::string(282, '0')},
        {"header longer than UDL", "0044" + oa + "0004" + scts + "05050003120301"},
        {"7-bit header longer than UDL", "0044" + oa + "0000" + scts + "06050003120301"},
        {"header that does not parse", "0044" + oa + "0004" + scts + "0806000312030100"},
        {"SMS-STATUS-REPORT (MTI 2)", "0006" + oa + "0000" + scts + "00"},
        {"MTI 3", "0007" + oa + "0000" + scts + "00"},
        {"empty", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(unpack(c.hex), nullptr) << c.what;
}

TEST(GsmUnpack, SubmitAlphanumericAndOctets) {
    // SMS-SUBMIT with status report request, relative VP, UCS-2 text.
    QeHolder sub(
        unpack("00"
               "31"
               "00"
               "0B911346610089F6"
               "00"
               "08"
               "A7"
               "04"
               "00680069"));
    ASSERT_NE(sub.qe, nullptr);
    EXPECT_EQ(opt(sub.qe, QSP_KW_DESTADDR), "31641600986");
    EXPECT_EQ(qe_option_getint(sub.qe, QSP_KW_DESTADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(sub.qe, QSP_KW_DLR, 0), 1);
    EXPECT_EQ(qe_option_getint(sub.qe, QSP_KW_CHARCODE, 0), 4);
    // The length is given because the text starts with a NUL; without it the expected string would
    // be empty.
    EXPECT_EQ(opt(sub.qe, QSP_KW_MESSAGE), std::string("\0h\0i", 4));
    // An alphanumeric originator is GSM 7-bit text.
    QeHolder alpha(unpack("000407D0D6B7DC0D00002111211133220002EF35"));
    ASSERT_NE(alpha.qe, nullptr);
    EXPECT_EQ(opt(alpha.qe, QSP_KW_SOURCEADDR), "Vorn");
    EXPECT_EQ(qe_option_getint(alpha.qe, QSP_KW_SOURCEADDRTON, -1), 5);
    EXPECT_EQ(opt(alpha.qe, QSP_KW_MESSAGE), "ok");
}

TEST(GsmEncode, SubmitLayout) {
    QeHolder h(qe_create());
    Vb dest("12345"), text("hello");
    Vb out;
    int n = gsm_encodepdu(&out.vb, nullptr, h.qe, 1, nullptr, &dest.vb, &text.vb);
    // The return value is the length written, in hex digits rather than octets.
    EXPECT_EQ(n, static_cast<int>(out.vb.len));
    // 11 SUBMIT+VP, MR 00, DA, PID 00, DCS 00, VP A7, UDL 05, 5 octets.
    EXPECT_EQ(out.str(),
              "1100"
              "05802143F5"
              "00"
              "00"
              "A7"
              "05" +
                  pack("hello", 0));

    udh_t *udh = udh_create(0);
    udh->concatref = 0x12;
    udh->concatmax = 3;
    udh->concatseq = 1;
    qe_option_addint(h.qe, QSP_KW_REPLYPATH, 1);
    Vb out2;
    // The first octet grows from 11 to D1: 40 for the header and 80 for the reply path. The length
    // 0C is 7 septets of header plus 5 of text, and one fill bit puts the text on a septet
    // boundary.
    gsm_encodepdu(&out2.vb, nullptr, h.qe, 1, udh, &dest.vb, &text.vb);
    EXPECT_EQ(out2.str(),
              "D100"
              "05802143F5"
              "00"
              "00"
              "A7"
              "0C"
              "050003120301" +
                  pack("hello", 1));
    udh_free(udh);
}

TEST(GsmEncode, EncodeQeCutsToTheUserData) {
    // The length column includes the header and counts septets for charcode 1, octets otherwise. A
    // 6-octet header therefore costs 7 of 160 septets or 6 of 140 octets. The 201-octet texts must
    // be cut to an even count so that no UCS-2 character is halved, and the last row just fits and
    // stays whole.
    struct {
        int charcode;
        int textlen;
        bool header;
        int udl;
        int msglen;
    } cases[] = {
        {1, 200, false, 160, 160}, {1, 200, true, 160, 153},  {2, 200, false, 140, 140},
        {2, 200, true, 140, 134},  {4, 201, false, 140, 140}, {4, 201, true, 140, 134},
        {1, 160, false, 160, 160},
    };
    for (const auto &c : cases) {
        QeHolder h(qe_create());
        qe_option_add(h.qe, QSP_KW_DESTADDR, "4912345");
        qe_option_addint(h.qe, QSP_KW_CHARCODE, c.charcode);
        std::string msg(static_cast<size_t>(c.textlen), 'a');
        qe_option_add2(h.qe, QSP_KW_MESSAGE, msg.data(), c.textlen);
        if (c.header) {
            udh_t *u = udh_create(0);
            u->concatref = 1;
            u->concatmax = 2;
            u->concatseq = 1;
            // Here the header belongs to the entry and is not freed by the test; in SubmitLayout
            // it is a separate argument that the test frees itself.
            h.qe->udh = u;
        }
        Vb out;
        gsm_encode_qe(&out.vb, nullptr, h.qe);
        const std::string hex = "00" + out.str();
        QeHolder back(unpack(hex));
        ASSERT_NE(back.qe, nullptr) << c.charcode << " " << c.textlen;
        EXPECT_EQ(opt(back.qe, QSP_KW_MESSAGE).size(), static_cast<size_t>(c.msglen))
            << c.charcode << " " << c.header;
        // UDL sits after first octet, MR, DA (2 + 2 + 8), PID, DCS, VP.
        char udl[3];
        snprintf(udl, sizeof udl, "%02X", c.udl);
        // The first 2 is the "00" prefix added above. The seven digits of the address take eight
        // places with the filler, so the length starts at offset 24.
        EXPECT_EQ(hex.substr(2 + 2 + 2 + 12 + 6, 2), udl) << c.charcode << " " << c.header;
    }
}

// A 7-bit text is not cut inside an escape pair.
TEST(GsmEncode, NoDanglingEscape) {
    std::string text(159, 'a');
    text += "\x1B\x65";  // the euro sign takes septets 160 and 161
    Vb out;
    // The text has 161 septets. A cut at 160 would keep the escape and lose its partner, so the
    // escape goes too and 159 remain. The output begins with the user data length.
    gsm_encode_message(&out.vb, 1, text.data(), static_cast<int>(text.size()), nullptr, 0);
    EXPECT_EQ(out.str().substr(0, 2), "9F");  // 159 septets
}

TEST(GsmEncode, QepduUsesTheUnit) {
    QeHolder h(qe_create());
    qepdu_t *pdu = qepdu_create();
    // The entry carries no options, so address, text and charcode in the result can only come from
    // the unit. h remains the owner of the entry.
    pdu->qe = h.qe;
    pdu->charcode = 4;
    vbuf_append(&pdu->destaddr, "123");
    // The explicit length 2 is needed because the first byte of the UCS-2 'A' is NUL.
    vbuf_append2(&pdu->msg, "\0A", 2);
    Vb out;
    gsm_encode_qepdu(&out.vb, nullptr, pdu);
    EXPECT_EQ(out.str(),
              "1100"
              "038021F3"
              "00"
              "08"
              "A7"
              "02"
              "0041");
    qepdu_free(pdu);
}

TEST(GsmLog, TextsVerbatim) {
    log_lines lines;
    EXPECT_EQ(unpack("123"), nullptr);
    EXPECT_EQ(unpack("0004"), nullptr);
    EXPECT_EQ(unpack("0006"
                     "0B911346610089F6"
                     "0000"
                     "21112111332200"
                     "00"),
              nullptr);
    // No octet follows the length 8D, yet the log must name the 140 limit: that check comes before
    // the one for missing data.
    EXPECT_EQ(unpack("0004" + std::string("0B911346610089F6") + "0004" + "21112111332200" + "8D"),
              nullptr);
    EXPECT_EQ(unpack("0044" + std::string("0B911346610089F6") + "0004" + "21112111332200" +
                     "05050003120301"),
              nullptr);
    QeHolder ok(unpack(SCA + DELIVER));
    // Collecting stops only after the successful parse, so the log holds both the refusals and the
    // field-by-field trace.
    const std::string log = lines.stop();
    // The offset 54 is 16 digits of service centre plus 38 up to the end of the length octet: 2
    // for the first octet, 16 for the address, 4 for PID and DCS, 14 for the timestamp, 2 for the
    // length. Twelve septets fill 11 octets, so datalen is 22 digits.
    for (const char *want :
         {"gsm_unpack_tpdu:  user data length 141 is more than 140 octets\n",
          "gsm_unpack_tpdu:  header of 6 octets does not fit user data length 5\n",
          "gsm_unpack_tpdu:  len=7\n", "gsm_unpack_tpdu:  scnumplan=91\n",
          "gsm_unpack_tpdu:  sc=31653131316\n", "gsm_unpack_tpdu:  type=0x4\n",
          "gsm_unpack_tpdu:  mti=0 vpf=0x00\n", "gsm_unpack_tpdu:  oalen=11\n",
          "gsm_unpack_tpdu:  oanumplan=91, ton=1, npi=1\n", "gsm_unpack_tpdu:  oa=31641600986\n",
          "gsm_unpack_tpdu:  pid=0\n", "gsm_unpack_tpdu:  dcs=0\n",
          "gsm_unpack_tpdu:  msglen=12 align=0 datalen=22 (ptr-ptr0 = 54)\n",
          "gsm_decode: msglen=12, align=0\n"})
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
    EXPECT_NE(log.find("gsm_unpack_tpdu:  tpdu length is odd (3), hex data is invalid\n"),
              std::string::npos)
        << log;
    // The offset counts hex digits: "00" and "04" were read, and the address length is the next
    // field wanted.
    EXPECT_NE(
        log.find("gsm_unpack_tpdu:  parse error at offset 4 in `0004', wanted 2 more bytes\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("gsm_unpack_tpdu:  message type indicator 2 is neither SMS-DELIVER nor "
                       "SMS-SUBMIT, ignored\n"),
              std::string::npos)
        << log;
}

}  // namespace
