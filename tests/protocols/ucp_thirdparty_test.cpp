// The UCP records we write, read by tshark's UCP dissector: every record is
// recognised, no field is malformed and no checksum is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "protocols/ucp/ucp.h"
#include "ucp_support.h"

namespace {

// Asks the shell to look the name up on PATH: `command -v` exits 0 only when it finds something,
// and its output is dropped. The name goes into the command line unquoted, so pass a plain word.
bool have(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A macro rather than a function because FAIL and GTEST_SKIP return from the function they stand
// in, which has to be the test body itself. With VORN_REQUIRE_PEERS set, even to an empty value, a
// missing program fails the test instead of skipping it.
#define REQUIRE_PROGRAM(p)                                                \
    do {                                                                  \
        if (!have(p)) {                                                   \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                  \
                FAIL() << p << " missing: run scripts/install-deps.sh";   \
            GTEST_SKIP() << p << " missing: run scripts/install-deps.sh"; \
        }                                                                 \
    } while (0)

// Collects stdout only, so callers append 2>&1 when they want the error output too. The exit
// status is discarded and a failed popen gives an empty string; the caller has to judge by the
// text.
std::string run(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0, pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        n++;
        // Moves one character on, not the needle's length, so overlapping matches count: "aa" is
        // found twice in "aaa".
        pos++;
    }
    return n;
}

// Builds records one at a time in a single reused operation: fresh() starts one, set() and direct
// field assignments fill it, add() encodes it and keeps the bytes.
class Records {
public:
    // Initialised here so that the clear at the start of the first fresh() has a valid operation
    // to work on.
    Records() { ucp_op_init(&op_, buf_, sizeof buf_); }
    ~Records() { ucp_op_clear(&op_); }
    // Clears and initialises again so that no field of the previous record leaks into the next.
    // The reference returned is to the same op_ each time, so one kept from an earlier call now
    // sees the new record.
    ucp_op_t &fresh(int trn, char o_r, int ot) {
        ucp_op_clear(&op_);
        ucp_op_init(&op_, buf_, sizeof buf_);
        op_.header.trn = trn;
        op_.header.o_r = o_r;
        op_.header.operation = ot;
        return op_;
    }
    void set(vbuf_t ucp_op_t::*field, const char *text) {
        ucp_op_setfield_str(&op_, &(op_.*field), text);
    }
    // Leaves op_ filled, so a caller may change a field and add a second record. A failed encode
    // ends only this function: the test is marked failed but carries on without that record.
    void add() {
        vbuf_t out;
        vbuf_init0(&out);
        ASSERT_EQ(ucp_op_encode(&op_, &out, op_.header.o_r == 'R'), 0);
        // Copied with an explicit length, so the record does not depend on a terminating NUL.
        all_.emplace_back(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
        vbuf_freeptr(&out);
    }
    const std::vector<std::string> &all() const { return all_; }

private:
    char buf_[UCP_READ_BUFFER];
    ucp_op_t op_;
    std::vector<std::string> all_;
};

TEST(UcpTshark, OurRecordsDissectCleanly) {
    REQUIRE_PROGRAM("tshark");
    REQUIRE_PROGRAM("text2pcap");
    Records r;
    using O = ucp_op_t;
    for (int ot : {51, 52}) {
        // Text with an alphanumeric originator and extra services.
        ucp_op_t &o = r.fresh(ot == 51 ? 1 : 2, 'O', ot);
        r.set(&O::field_adc, "0612345678");
        r.set(&O::field_oadc, "07D6B7DC0D");
        r.set(&O::field_ac, "1234");
        o.field_nrq = 1;
        r.set(&O::field_nadc, "0100010020038080");
        o.field_nt = 3;
        r.set(&O::field_npid, "0539");
        o.field_lrq = 1;
        r.set(&O::field_lrad, "0611");
        r.set(&O::field_lpid, "0539");
        o.field_dd = 1;
        r.set(&O::field_ddt, "3112991200");
        r.set(&O::field_vp, "0101491200");
        r.set(&O::field_rpid, "0127");
        // The one field that differs between the two operations; the rest of the record is shared.
        if (ot == 52) r.set(&O::field_scts, "311299120000");
        o.field_mt = 3;
        r.set(&O::field_msg, ucptest::hex("hello world").c_str());
        o.field_pr = 2;
        o.field_mcls = 1;
        r.set(&O::field_rpi, "1");
        r.set(&O::field_otoa, "5039");
        r.set(&O::field_xser, "01060500030A02010201F50C04424C4C4C0D01011002AABB");
        r.add();
    }
    {
        // Transparent data.
        ucp_op_t &o = r.fresh(3, 'O', 51);
        r.set(&O::field_adc, "0612345678");
        r.set(&O::field_oadc, "4611");
        o.field_mt = 4;
        // The length in bits: the three bytes 01 FF 00 make 3 * 8 = 24.
        o.field_nb = 24;
        r.set(&O::field_msg, "01FF00");
        r.set(&O::field_xser, "020104");
        r.add();
    }
    struct Small {
        int ot;
    } smalls[] = {{1}, {3}, {30}, {31}};
    // 1 to 3 are taken by the records above, so these four get 4 to 7.
    int trn = 4;
    for (const auto &s : smalls) {
        ucp_op_t &o = r.fresh(trn++, 'O', s.ot);
        r.set(&O::field_adc, "0612345678");
        r.set(&O::field_oadc, "4611");
        r.set(&O::field_npid, "0539");
        o.field_nrq = 1;
        o.field_dd = 1;
        r.set(&O::field_ddt, "3112991200");
        r.set(&O::field_vp, "0101491200");
        o.field_mt = 3;
        r.set(&O::field_msg, ucptest::hex("hi").c_str());
        r.add();
    }
    {
        ucp_op_t &o = r.fresh(8, 'O', 60);
        r.set(&O::field_oadc, "gwuser");
        r.set(&O::field_oton, "6");
        r.set(&O::field_onpi, "5");
        o.field_styp = 1;
        r.set(&O::field_pwd, ucptest::hex("secret").c_str());
        r.set(&O::field_vers, "0100");
        r.add();
        // No fresh() in between: the second record repeats the first with only this field added.
        o.field_opid = 39;
        r.add();
    }
    {
        // What the server side writes: a notification, a delete towards a
        // centre, and the inquiry and delete answers.
        ucp_op_t &o = r.fresh(trn++, 'O', 53);
        r.set(&O::field_adc, "alice");
        r.set(&O::field_oadc, "0612345678");
        r.set(&O::field_scts, "010203040506");
        o.field_dst = 2;
        r.set(&O::field_rsn, "108");
        r.set(&O::field_dscts, "020203040506");
        o.field_mt = 3;
        r.set(&O::field_msg, ucptest::hex("Message for 0612345678 reached final status").c_str());
        r.set(&O::field_otoa, "5039");
        r.add();
        // The returned reference is not needed, as set() writes to the shared operation itself.
        r.fresh(trn++, 'O', 56);
        r.set(&O::field_adc, "0612345678");
        r.set(&O::field_oadc, "4611");
        r.add();
        for (int ot : {57, 58}) {
            ucp_op_t &a = r.fresh(trn++, 'O', ot);
            r.set(&O::field_adc, "0612345678");
            r.set(&O::field_oadc, "4611");
            a.field_mt = 3;
            r.set(&O::field_msg, ucptest::hex("BUFFERED MESSAGES FOR 0612345678").c_str());
            r.add();
        }
        // Positive answers with nothing but the header and the acknowledgement set.
        for (int ot : {54, 55, 56, 57, 58}) {
            ucp_op_t &a = r.fresh(trn++, 'R', ot);
            a.a_or_n = 'A';
            r.add();
        }
        ucp_op_t &n = r.fresh(trn++, 'R', 54);
        ucp_set_response_error(&n, 27, nullptr);
        r.add();
    }
    struct Result {
        int ot;
        char a_or_n;
        int ec;
    } results[] = {{51, 'A', 0}, {52, 'A', 0}, {1, 'A', 0},  {3, 'A', 0},
                   {30, 'A', 0}, {31, 'A', 0}, {60, 'A', 0}, {53, 'A', 0},
                   {51, 'N', 2}, {60, 'N', 7}, {31, 'N', 3}};
    for (const auto &res : results) {
        // The modulo keeps the number within the two digits the header has for it. These eleven
        // records get 18 to 28, so it does not wrap yet.
        ucp_op_t &o = r.fresh(trn++ % 100, 'R', res.ot);
        o.a_or_n = res.a_or_n;
        if (res.a_or_n == 'A') {
            r.set(&O::field_adc, "0612345678");
            r.set(&O::field_scts, "311299120000");
        } else {
            ucp_set_response_error(&o, res.ec, "refused");
        }
        r.add();
    }

    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/vorn-ucp3p-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        // The enclosing block closes the stream, and so flushes the file, before text2pcap reads
        // it.
        std::ofstream hex(dir + "/records.txt");
        char line[32];
        for (const auto &rec : r.all()) {
            for (size_t i = 0; i < rec.size(); i++) {
                if (i % 16 == 0) {
                    // The hex dump form text2pcap reads: an offset, then up to 16 bytes. Offset 0
                    // starts a new packet, so each record becomes its own; one of 40 bytes has
                    // lines at 000000, 000010 and 000020.
                    snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                    hex << line;
                }
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(rec[i]));
                hex << line;
            }
            hex << "\n";
        }
    }
    // -T wraps each record in made-up TCP headers from port 40000 to 3000; the -d option below
    // then has tshark decode port 3000 as UCP.
    std::string cmd =
        "text2pcap -q -T 40000,3000 '" + dir + "/records.txt' '" + dir + "/records.pcap'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string base = "tshark -n -r '" + dir + "/records.pcap' -d tcp.port==3000,ucp";
    std::string tree = run(base + " -V 2>&1");
    std::string summary = run(base + " 2>&1");
    // The protocol's name is expected once per record, so a record that is not recognised lowers
    // the count.
    EXPECT_EQ(count(tree, "Universal Computer Protocol"), r.all().size()) << tree;
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Expert Info (Error"), std::string::npos) << tree;
    EXPECT_EQ(summary.find("checksum invalid"), std::string::npos) << summary;
    // The dissector read our fields where they belong.
    EXPECT_NE(tree.find("AMsg: hello world"), std::string::npos) << tree;
    EXPECT_NE(tree.find("PWD: secret"), std::string::npos) << tree;
    // Comes from the negative answer to operation 60 with code 7 in the results table.
    EXPECT_NE(tree.find("Error code: Authentication failure (7)"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Operation: Deliver notification (53)"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Rsn: Delivery fail (108)"), std::string::npos) << tree;
    EXPECT_NE(tree.find("AMsg: Message for 0612345678 reached final status"), std::string::npos)
        << tree;
    // Reached after failed EXPECTs as well, but a failed ASSERT above returns early and leaves the
    // directory behind for inspection.
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
