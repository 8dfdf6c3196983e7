// Cross-check of the TPDU codec with a third-party implementation, npm
// node-pdu (pinned in tests/peers/node-pdu): our SMS-SUBMIT TPDUs parse
// there to the same address, text and header, and its TPDUs parse here
// likewise. scripts/peers.sh installs the peer; without it the tests skip
// unless VORN_REQUIRE_PEERS is set (as scripts/test.sh does).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/send/gsm.h"
#include "core/queue/qeutil.h"
#include "message/udh.h"
#include "foundation/charset.h"

namespace {

// Two tests pass hex TPDUs between our codec and a Node script, one for each direction. Both first
// turn a case table into tab-separated request lines and hand the whole batch to NodePdu::run,
// which starts one node process and returns its output as lines. split then cuts an answer into
// fields. Answers are matched to cases by position alone, so requests and answers must keep the
// same order. Text travels and is compared as UTF-16 code units in hex, which keeps NULs, tabs and
// line breaks out of the line format.
const std::string PEER_DIR = std::string(VORN_SOURCE_DIR) + "/tests/peers/node-pdu";

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep)) out.push_back(item);
    // getline yields no item after a final separator, so the last empty field is added by hand:
    // "a\t\t" gives "a", "" and "". Without this, an answer with empty last columns would be one
    // field short and fail the field counts in the tests.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

class NodePdu : public ::testing::Test {
protected:
    // Both FAIL and GTEST_SKIP in SetUp keep the test body from running, so run() is not reached
    // without node and the installed package.
    void SetUp() override {
        bool have = system("command -v node >/dev/null 2>&1") == 0 &&
                    access((PEER_DIR + "/node_modules/node-pdu/package.json").c_str(), R_OK) == 0;
        if (!have) {
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)
                FAIL() << "node or node-pdu missing: run scripts/peers.sh";
            GTEST_SKIP() << "node or node-pdu missing: run scripts/peers.sh";
        }
    }

    // Runs the peer over the request lines; one answer line per request
    // (a submit answers one line per part).
    static std::vector<std::string> run(const std::vector<std::string> &requests) {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vorn-nodepdu-XXXXXX";
        int fd = mkstemp(tmpl);
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns a vector.
        EXPECT_GE(fd, 0);
        close(fd);
        {
            // The inner block closes the stream, and so flushes it, before node opens the file;
            // otherwise the script could see a cut batch.
            std::ofstream out(tmpl);
            for (const auto &r : requests) out << r << "\n";
        }
        std::string cmd = "node '" + PEER_DIR + "/pdu.cjs' < '" + tmpl + "'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string text;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        // pclose waits for the script to end, so the request file is removed only after it was
        // read. A failed popen becomes -1 and fails the check below like a bad exit status does.
        int rc = p != nullptr ? pclose(p) : -1;
        unlink(tmpl);
        EXPECT_EQ(rc, 0) << text;
        return split(text, '\n');
    }
};

// Four digits for every code unit, so the strings of several message parts can be joined and still
// compare equal to the hex of the whole text.
std::string hex16(const std::u16string &s) {
    std::string out;
    char b[8];
    for (char16_t c : s) {
        snprintf(b, sizeof b, "%04X", static_cast<unsigned>(c));
        out += b;
    }
    return out;
}

std::string hex16_latin1(const std::string &s) {
    std::u16string u;
    // The unsigned loop variable matters: byte FF must become 00FF, while a signed char would be
    // sign-extended to FFFF.
    for (unsigned char c : s) u.push_back(c);
    return hex16(u);
}

// The text of a parsed entry as UTF-16 code units in hex.
std::string entry_text(QE *qe) {
    int len = 0;
    const char *p = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
    std::string bytes(p != nullptr ? p : "", static_cast<size_t>(p != nullptr ? len : 0));
    // The parser leaves CHARCODE unset for DCS 0, so the default 0 leads to the 7-bit branch at
    // the end.
    int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, 0);
    std::u16string u;
    if (charcode == 4) {
        // UCS-2 is big-endian: bytes 04 1F become the unit 041F. The bound i + 1 leaves out a
        // single odd byte at the end instead of reading past it.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                              static_cast<unsigned char>(bytes[i + 1])));
    } else if (charcode == 2) {
        for (unsigned char c : bytes) u.push_back(c);
    } else {
        // The extension table's characters arrive as an escape pair.
        static const std::pair<int, char16_t> ext[] = {
            {0x0A, u'\f'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
            {0x3C, u'['},  {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'\u20AC'}};
        for (size_t i = 0; i < bytes.size(); i++) {
            // The mask keeps the index within the 128 codes of a 7-bit alphabet.
            unsigned char c = static_cast<unsigned char>(bytes[i]) & 0x7F;
            // An escape takes the next byte with it: 1B 65 gives one unit, 20AC. A pair that is
            // not in the table gives '?', and an escape in last place has no partner, so it goes
            // through the basic table.
            if (c == 0x1B && i + 1 < bytes.size()) {
                unsigned char e = static_cast<unsigned char>(bytes[++i]) & 0x7F;
                char16_t m = u'?';
                for (const auto &[code, ch] : ext)
                    if (code == e) m = ch;
                u.push_back(m);
                continue;
            }
            u.push_back(static_cast<char16_t>(gsm_to_unicode[c]));
        }
    }
    return hex16(u);
}

// GSM codes of a Latin-1 text whose characters all have a GSM code.
std::string to_gsm(const std::string &latin1) {
    vbuf_t out;
    vbuf_init0(&out);
    conv_iso88591_to_gsm(latin1.data(), static_cast<int>(latin1.size()), &out, '?');
    // Copied by length, not as a C string: '@' has GSM code 0 and would end the text early. The
    // copy must also come before the buffer is freed.
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// One TPDU for our encoder to build. The text is already in the target alphabet, while want_hex is
// written independently of it, so a conversion error shows as a difference.
struct Ours {
    const char *what;
    int charcode;
    std::string text;      // bytes as handed to the encoder
    std::string want_hex;  // the text node-pdu should read, UTF-16 hex
    int ref, parts, part;  // concatenation; ref -1: no header
    bool ref16;
};

TEST_F(NodePdu, OurTpdusParseThere) {
    const std::string latin = "Hello world, 12345 @ $ _ !?";
    const std::string longer(100, 'x');
    const std::string cyr = "\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42";  // Привет
    // 160 septets are 1120 bits, exactly 140 octets, the most a TPDU without a header can carry.
    // The 153 septet case below is the same limit with a header: its 6 octets take up 7 septets.
    std::string full(160, 'a');
    std::vector<Ours> cases = {
        {"GSM-7", 1, to_gsm(latin), hex16_latin1(latin), -1, 1, 1, false},
        {"GSM-7, 160 septets", 1, full, hex16_latin1(full), -1, 1, 1, false},
        {"GSM-7, 8-bit concatenation", 1, longer, hex16_latin1(longer), 0x12, 3, 2, false},
        {"GSM-7, 16-bit concatenation", 1, longer, hex16_latin1(longer), 0x1234, 2, 1, true},
        {"GSM-7, 153 septets after a header", 1, std::string(153, 'b'),
         hex16_latin1(std::string(153, 'b')), 0x7F, 2, 2, false},
        {"8-bit", 2, "binary\x01\x02\xff", hex16_latin1("binary\x01\x02\xff"), -1, 1, 1, false},
        {"8-bit, concatenation", 2, "part two", hex16_latin1("part two"), 9, 2, 2, false},
        {"UCS-2", 4, cyr, hex16(u"Привет"), -1, 1, 1, false},
        {"UCS-2, concatenation", 4, cyr, hex16(u"Привет"), 0xABCD, 4, 3, true},
    };
    std::vector<std::string> requests;
    for (const auto &c : cases) {
        QE *qe = qe_create();
        qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
        qe_option_addint(qe, QSP_KW_DESTADDRNPI, 1);
        udh_t *udh = nullptr;
        // With ref -1 the header pointer stays null, and the encoder then writes no user data
        // header.
        if (c.ref >= 0) {
            udh = udh_create(0);
            udh->concatref = c.ref;
            udh->concatmax = c.parts;
            udh->concatseq = c.part;
            // A reference above 255 asks for the 16-bit element.
            EXPECT_EQ(c.ref16, c.ref > 255) << c.what;
        }
        vbuf_t dest, text, out;
        vbuf_init0(&dest);
        vbuf_init0(&text);
        vbuf_init0(&out);
        vbuf_append(&dest, "4915112345678");
        vbuf_append2(&text, c.text.data(), static_cast<int>(c.text.size()));
        gsm_encodepdu(&out, nullptr, qe, c.charcode, udh, &dest, &text);
        // The encoder's output begins at the first TPDU octet. The "00" in front is a
        // service-centre length of zero, and the string is built before the buffers are freed.
        requests.push_back(std::string("parse\t00") + vbuf_tostring(&out));
        vbuf_freeptr(&dest);
        vbuf_freeptr(&text);
        vbuf_freeptr(&out);
        udh_free(udh);
        qe_free(qe);
    }
    auto answers = run(requests);
    // At least, not exactly: output that ends in a line break gives split one more, empty, line.
    // The check also guards the indexing below.
    ASSERT_GE(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const auto &c = cases[i];
        auto f = split(answers[i], '\t');
        ASSERT_EQ(f.size(), 10u) << c.what << ": " << answers[i] << "\n" << requests[i];
        EXPECT_EQ(f[0], "ok") << c.what;
        EXPECT_EQ(f[1], "1") << c.what;  // SMS-SUBMIT
        EXPECT_EQ(f[2], "1") << c.what;  // international
        EXPECT_EQ(f[3], "1") << c.what;  // ISDN
        EXPECT_EQ(f[4], "4915112345678") << c.what;
        EXPECT_EQ(f[5], c.want_hex) << c.what << "\n" << requests[i];
        // The concatenation columns are read only for cases with a header; std::stoi throws on an
        // empty field.
        if (c.ref >= 0) {
            EXPECT_EQ(std::stoi(f[7]), c.ref) << c.what;
            EXPECT_EQ(std::stoi(f[8]), c.parts) << c.what;
            EXPECT_EQ(std::stoi(f[9]), c.part) << c.what;
        } else {
            EXPECT_EQ(f[6], "") << c.what;
        }
    }
}

TEST_F(NodePdu, ItsTpdusParseHere) {
    struct Theirs {
        const char *what;
        const char *alphabet;
        std::u16string text;
        // How many answer lines the request is expected to produce; it steers how far the loop
        // below advances.
        size_t parts;
    };
    std::u16string long7(300, u'z');
    // Letters at every seventh place break up the run of 'z', so lost, repeated or swapped parts
    // change the joined text.
    for (size_t i = 0; i < long7.size(); i += 7) long7[i] = u'A' + static_cast<char16_t>(i % 26);
    std::u16string long16;
    // 100 characters of two octets make 200 octets, more than the 140 of one TPDU, so the peer has
    // to split the text.
    for (int i = 0; i < 100; i++) long16 += u"Ж";
    std::vector<Theirs> cases = {
        {"GSM-7", "7bit", u"Hello world @£$ {x}", 1}, {"8-bit", "8bit", u"Hi there", 1},
        {"UCS-2", "ucs2", u"Привет, мир", 1},         {"GSM-7 in three parts", "7bit", long7, 3},
        {"UCS-2 in two parts", "ucs2", long16, 2},
    };
    std::vector<std::string> requests;
    for (const auto &c : cases)
        requests.push_back(std::string("submit\t") + c.alphabet + "\t+4915112345678\t" +
                           hex16(c.text));
    auto answers = run(requests);
    size_t at = 0;
    for (const auto &c : cases) {
        std::string joined;
        std::set<int> seqs;
        // Takes the reference of the first part; later parts of the same message must repeat it.
        int ref = -1;
        for (size_t p = 0; p < c.parts; p++, at++) {
            ASSERT_LT(at, answers.size()) << c.what;
            auto f = split(answers[at], '\t');
            ASSERT_EQ(f.size(), 6u) << c.what << ": " << answers[at];
            ASSERT_EQ(f[0], "pdu") << c.what;
            QE *qe = gsm_unpack_tpdu(nullptr, f[1].data(), static_cast<int>(f[1].size()));
            ASSERT_NE(qe, nullptr) << c.what << ": " << f[1];
            int len = 0;
            const char *d = qe_option_get2(qe, QSP_KW_DESTADDR, &len);
            EXPECT_EQ(std::string(d ? d : "", static_cast<size_t>(d ? len : 0)), "4915112345678")
                << c.what;
            // The leading '+' of the requested number is not among the digits; it comes back as
            // type of number 1, international.
            EXPECT_EQ(qe_option_getint(qe, QSP_KW_DESTADDRTON, -1), 1) << c.what;
            EXPECT_EQ(entry_text(qe), f[2]) << c.what << " part " << p;
            joined += f[2];
            if (c.parts > 1) {
                ASSERT_NE(qe->udh, nullptr) << c.what;
                EXPECT_EQ(qe->udh->concatref, std::stoi(f[3])) << c.what;
                EXPECT_EQ(qe->udh->concatmax, std::stoi(f[4])) << c.what;
                EXPECT_EQ(qe->udh->concatseq, std::stoi(f[5])) << c.what;
                if (ref < 0) ref = qe->udh->concatref;
                EXPECT_EQ(qe->udh->concatref, ref) << c.what;
                seqs.insert(qe->udh->concatseq);
            } else {
                EXPECT_EQ(qe->udh, nullptr) << c.what;
            }
            qe_free(qe);
        }
        EXPECT_EQ(joined, hex16(c.text)) << c.what;
        if (c.parts > 1) {
            // A set drops duplicates, so its size equals the number of parts only if no sequence
            // number was used twice.
            EXPECT_EQ(seqs.size(), c.parts) << c.what;
        }
    }
}

}  // namespace
