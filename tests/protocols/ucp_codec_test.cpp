// The UCP codec on byte fixtures: results and operations as written,
// framing and checksum, the reader over a socket pair (malformed headers,
// garbage between records, slow and stalled peers), the decoding tables,
// extra services both ways, times and the alphanumeric originator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "protocols/ucp/ucp.h"
#include "ucp_session.h"
#include "ucp_support.h"

namespace {

using ucptest::record;

// The counter grows with each call, so two calls with the same base still give different names
// ("ucpread0", then "ucpread1") and connectors made by separate tests don't share one.
std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

// A record over its own buffer, cleared with the object.
struct op_holder {
    // The record is initialised over this array and its size, so the array has to live as long as
    // op does. Keeping both in one object ensures that, and the destructor body clears op while
    // buf still exists.
    char buf[UCP_READ_BUFFER];
    ucp_op_t op;
    // The three header values matter when decoding or encoding directly, since the operation
    // number and the O or R pick the field layout. Reader tests leave the defaults, because the
    // header that is read replaces them.
    op_holder(int trn = 0, char o_r = 'O', int ot = 0) {
        ucp_op_init(&op, buf, sizeof buf);
        op.header.trn = trn;
        op.header.o_r = o_r;
        op.header.operation = ot;
    }
    ~op_holder() { ucp_op_clear(&op); }
    // Takes a pointer to member, so that one helper reads any of the record's vbuf_t fields, for
    // example text(&ucp_op_t::field_adc).
    std::string text(vbuf_t ucp_op_t::*f) const { return vbuf_tostring(&(op.*f)); }
};

// Encodes op and returns the whole framed record as a string of its own; the vbuf is freed before
// returning. The check inside is non-fatal, so after a failed encode the caller still goes on to
// compare whatever was written.
std::string encode(ucp_op_t *op, int is_response) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(ucp_op_encode(op, &out, is_response), 0);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return s;
}

// Decodes data as the reader would after the header.
int decode(op_holder &h, const std::string &data) {
    // The header has to be filled in first, which the op_holder constructor does: nothing in data
    // says which operation it belongs to. No connection is passed, so decoding has to work without
    // one.
    return ucp_parse_data(nullptr, &h.op, data.data(), static_cast<int>(data.size()));
}

// --- results -------------------------------------------------------------------

TEST(UcpResults, AckAndNackData) {
    // One row per result layout. Operation 51 has an empty field between the A and AdC:SCTS, where
    // operation 1 goes straight on to AdC:SCTS. Operations 31 and 60 carry one text field after
    // the A, and 53 and 58 carry two. A NACK has the same shape for the operations tried here,
    // with the error code as two digits (2 gives 02) and left empty when it is 0.
    struct Case {
        int ot;
        char a_or_n;
        int ec;
        const char *adc, *scts, *sm;
        const char *data;
    } cases[] = {
        {51, 'A', 0, "0612345678", "010203040506", "", "A//0612345678:010203040506/"},
        {52, 'A', 0, "0612345678", "010203040506", "", "A//0612345678:010203040506/"},
        {1, 'A', 0, "0612345678", "010203040506", "", "A/0612345678:010203040506/"},
        {30, 'A', 0, "06", "010203040506", "", "A//06:010203040506/"},
        {31, 'A', 0, "", "", "", "A//"},
        {60, 'A', 0, "", "", "", "A//"},
        {53, 'A', 0, "", "", "", "A///"},
        {58, 'A', 0, "", "", "", "A///"},
        {51, 'N', 2, "", "", "", "N/02//"},
        {60, 'N', 7, "", "", "bad login", "N/07/bad login/"},
        {31, 'N', 0, "", "", "", "N///"},
    };
    for (const auto &c : cases) {
        op_holder h(12, 'R', c.ot);
        h.op.a_or_n = c.a_or_n;
        h.op.field_ec = c.ec;
        // The address, time and text are set for every row, empty or not, so a row with empty
        // strings also shows that an empty field still gets its separator.
        ucp_op_setfield_str(&h.op, &h.op.field_adc, c.adc);
        ucp_op_setfield_str(&h.op, &h.op.field_scts, c.scts);
        ucp_op_setfield_str(&h.op, &h.op.field_sm, c.sm);
        std::string rec = encode(&h.op, 1);
        EXPECT_EQ(rec, record(12, 'R', c.ot, c.data)) << c.ot << " " << c.data;
    }
}

TEST(UcpResults, SetResponseErrorKeepsAnSm) {
    op_holder h(3, 'R', 51);
    // The number 17 becomes the SM text. The second call then replaces the error code, 04 by 02,
    // but leaves that text alone, so "other" is never written.
    ucp_set_response_error_int(&h.op, 4, 17);
    EXPECT_EQ(encode(&h.op, 1), record(3, 'R', 51, "N/04/17/"));
    ucp_set_response_error(&h.op, 2, "other");
    EXPECT_EQ(encode(&h.op, 1), record(3, 'R', 51, "N/02/17/"));
}

// --- operations ------------------------------------------------------------------

TEST(UcpOperations, EncodersWriteEveryField) {
    {
        // Nearly every field is set to a value of its own, so a field written in the wrong place
        // changes the expected text.
        op_holder h(5, 'O', 51);
        ucp_op_t &o = h.op;
        ucp_op_setfield_str(&o, &o.field_adc, "0611");
        ucp_op_setfield_str(&o, &o.field_oadc, "0622");
        ucp_op_setfield_str(&o, &o.field_ac, "99");
        o.field_nrq = 1;
        ucp_op_setfield_str(&o, &o.field_nadc, "0633");
        o.field_nt = 3;
        ucp_op_setfield_str(&o, &o.field_npid, "0539");
        o.field_lrq = 1;
        ucp_op_setfield_str(&o, &o.field_lrad, "0644");
        ucp_op_setfield_str(&o, &o.field_lpid, "0100");
        o.field_dd = 1;
        ucp_op_setfield_str(&o, &o.field_ddt, "0102030405");
        ucp_op_setfield_str(&o, &o.field_vp, "0203040506");
        ucp_op_setfield_str(&o, &o.field_rpid, "0127");
        o.field_mt = 4;
        // NB is padded to four digits, so 16 comes out as 0016. It agrees with the message: ABCD
        // is two octets in hex, 16 bits.
        o.field_nb = 16;
        ucp_op_setfield_str(&o, &o.field_msg, "ABCD");
        o.field_pr = 2;
        // A message class of 0 is a real value and is written as 0. Absence is -1 for this field,
        // unlike NRq or PR, where 0 already means absent.
        o.field_mcls = 0;
        ucp_op_setfield_str(&o, &o.field_rpi, "1");
        ucp_op_setfield_str(&o, &o.field_otoa, "5039");
        ucp_op_setfield_str(&o, &o.field_xser, "020100");
        std::string want =
            "0611/0622/99/1/0633/3/0539/1/0644/0100/1/0102030405/0203040506/0127/////"
            "4/0016/ABCD//2//0/1///5039//020100///";
        EXPECT_EQ(encode(&o, 0), record(5, 'O', 51, want));
        // Taking the record apart again checks the framing separately from the text comparison
        // above: 33 fields, with the empty ones at the end counted too.
        auto p = ucptest::parse(encode(&o, 0));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.fields.size(), 33u);
    }
    {
        // Absent numbers stay empty: 0 for NRq, NT, LRq, DD, PR; -1 for the rest.
        op_holder h(6, 'O', 52);
        EXPECT_EQ(encode(&h.op, 0), record(6, 'O', 52, ucptest::empty_fields(33)));
    }
    {
        op_holder h(7, 'O', 60);
        ucp_op_t &o = h.op;
        ucp_op_setfield_str(&o, &o.field_oadc, "user");
        ucp_op_setfield_str(&o, &o.field_oton, "6");
        ucp_op_setfield_str(&o, &o.field_onpi, "5");
        o.field_styp = 1;
        ucp_op_setfield_str(&o, &o.field_pwd, "736563726574");
        ucp_op_setfield_str(&o, &o.field_vers, "0100");
        // Zero again counts as present and is written with two digits, 00. The fields around it
        // that were never set stay empty, yet keep their separators.
        o.field_opid = 0;
        EXPECT_EQ(encode(&o, 0), record(7, 'O', 60, "user/6/5/1/736563726574//0100////00//"));
    }
    // The loop below sets the same fields for every row, so each expected text shows which of them
    // an operation takes and which it ignores. Operation 31 keeps only AdC and NPID, operation 30
    // has no message type, and operation 1 drops NAdC, NPID and both times.
    struct Case {
        int ot;
        const char *data;
    } small[] = {
        {1, "0611/0622/99/3/414243/"},
        {3, "0611/0622/99/0/////////1/0102030405/3/414243/"},
        {30, "0611/0622/99/1/0633/0539/1/0102030405/0203040506/414243/"},
        {31, "0611/0539/"},
    };
    for (const auto &c : small) {
        op_holder h(8, 'O', c.ot);
        ucp_op_t &o = h.op;
        ucp_op_setfield_str(&o, &o.field_adc, "0611");
        ucp_op_setfield_str(&o, &o.field_oadc, "0622");
        ucp_op_setfield_str(&o, &o.field_ac, "99");
        // NRq is set although operation 3 has no place for it: its fourth field comes out as 0,
        // while operation 30 writes the 1.
        o.field_nrq = 1;
        ucp_op_setfield_str(&o, &o.field_nadc, "0633");
        ucp_op_setfield_str(&o, &o.field_npid, "0539");
        o.field_dd = 1;
        ucp_op_setfield_str(&o, &o.field_ddt, "0102030405");
        ucp_op_setfield_str(&o, &o.field_vp, "0203040506");
        o.field_mt = 3;
        ucp_op_setfield_str(&o, &o.field_msg, "414243");
        EXPECT_EQ(encode(&o, 0), record(8, 'O', c.ot, c.data)) << c.ot;
    }
}

TEST(UcpOperations, RecordsThatDoNotFitAreRefused) {
    // The length is derived from the limit: LEN covers the fixed overhead, one separator for each
    // of the 33 fields and the message. With all other fields empty, the message alone decides
    // whether the record fits.
    op_holder h(1, 'O', 51);
    // 33 separators and the message: one character more than LEN can say.
    std::string msg(UCP_LEN_MAX - UCP_LEN_OVERHEAD - 33 + 1, 'A');
    ucp_op_setfield_str(&h.op, &h.op.field_msg, msg.c_str());
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(ucp_op_encode(&h.op, &out, 0), -1);
    // One character less makes the record exactly as long as LEN allows, which has to succeed. The
    // same buffer is used for both calls, so the parse below also covers a buffer that has been
    // through a refused encode.
    msg.pop_back();
    ucp_op_setfield_str(&h.op, &h.op.field_msg, msg.c_str());
    EXPECT_EQ(ucp_op_encode(&h.op, &out, 0), 0);
    auto p = ucptest::parse(std::string(vbuf_notnull(&out), vbuf_length(&out)));
    EXPECT_TRUE(p.ok);
    vbuf_freeptr(&out);
}

// --- decoding ----------------------------------------------------------------------

TEST(UcpDecode, TablesAndFieldCounts) {
    {
        // Operation 51 has 33 fields and the decoder insists on all of them, even when each is
        // empty.
        op_holder h(1, 'O', 51);
        EXPECT_EQ(decode(h, ucptest::empty_fields(32)), -1);  // one field short
    }
    {
        op_holder h(1, 'O', 51);
        ASSERT_EQ(decode(h, ucptest::empty_fields(33)), 0);
        // Empty numeric fields don't decode to one common value: NT and MT become -1, NRq becomes
        // 0. Code that tests for an absent number has to know which of the two the field uses.
        EXPECT_EQ(h.op.field_nt, -1);
        EXPECT_EQ(h.op.field_mt, -1);
        EXPECT_EQ(h.op.field_nrq, 0);
        EXPECT_EQ(vbuf_length(&h.op.field_adc), 0);
        EXPECT_EQ(qsp_oh_noptions(&h.op.oh), 0);
    }
    {
        // Each field of operation 52 gets a value, so a layout that is off by one shows up in the
        // checks after it. The two times differ only in their last digit, to tell SCTS from DSCTS.
        op_holder h(1, 'O', 52);
        std::string data =
            "0611/0622/99/1/0633/3/0539/1/0644/0100/1/0102030405/0203040506/0127/010203040506/"
            "0/000/010203040507/4/0016/ABCD/2/1/0/0/1/8/9/5039/0600/020100///";
        ASSERT_EQ(decode(h, data), 0);
        EXPECT_EQ(h.text(&ucp_op_t::field_adc), "0611");
        EXPECT_EQ(h.text(&ucp_op_t::field_oadc), "0622");
        EXPECT_EQ(h.op.field_nrq, 1);
        EXPECT_EQ(h.op.field_nt, 3);
        EXPECT_EQ(h.op.field_dst, 0);
        EXPECT_EQ(h.op.field_mt, 4);
        EXPECT_EQ(h.op.field_pr, 1);
        EXPECT_EQ(h.op.field_mcls, 0);
        EXPECT_EQ(h.text(&ucp_op_t::field_scts), "010203040506");
        EXPECT_EQ(h.text(&ucp_op_t::field_dscts), "010203040507");
        EXPECT_EQ(h.text(&ucp_op_t::field_msg), "ABCD");
        EXPECT_EQ(h.text(&ucp_op_t::field_otoa), "5039");
        EXPECT_EQ(h.text(&ucp_op_t::field_hplmn), "0600");
        EXPECT_EQ(h.text(&ucp_op_t::field_xser), "020100");
        // NB, DCS, CPg and RPLy are read over; MMS becomes an option.
        EXPECT_EQ(h.op.field_nb, -1);
        EXPECT_STREQ(qsp_oh_get(&h.op.oh, UCP_F_MMS), "2");
        EXPECT_EQ(qsp_oh_noptions(&h.op.oh), 1);
    }
    {
        // A login is split between two places: OAdC, STYP and PWD land in fields of the record,
        // while OTON, VERS, NPWD and OPID become options in oh. Code that reads a decoded login
        // has to look in both.
        op_holder h(1, 'O', 60);
        ASSERT_EQ(decode(h, "user/6/5/1/736563726574/6E6577/0100/7/1/1/39/x/"), 0);
        EXPECT_EQ(h.text(&ucp_op_t::field_oadc), "user");
        EXPECT_EQ(h.op.field_styp, 1);
        EXPECT_EQ(h.text(&ucp_op_t::field_pwd), "736563726574");
        EXPECT_STREQ(qsp_oh_get(&h.op.oh, UCP_F_OTON), "6");
        EXPECT_STREQ(qsp_oh_get(&h.op.oh, UCP_F_VERS), "0100");
        EXPECT_STREQ(qsp_oh_get(&h.op.oh, UCP_F_NPWD), "6E6577");
        EXPECT_STREQ(qsp_oh_get(&h.op.oh, UCP_F_OPID), "39");
    }
    {
        op_holder h(1, 'O', 31);
        ASSERT_EQ(decode(h, "0611/0539/"), 0);
        EXPECT_EQ(h.text(&ucp_op_t::field_npid), "0539");
    }
    // Forty empty fields are more than any layout tried here needs, so the refusal comes from the
    // missing table and not from the field count.
    for (int ot : {2, 61, 95, 96, 99, 42}) {
        op_holder h(1, 'O', ot);
        EXPECT_EQ(decode(h, ucptest::empty_fields(40)), -1) << ot;
        EXPECT_EQ(ucp_has_table('O', ot), 0) << ot;
    }
    {
        // The operation number is a known one, but X is neither an operation nor a result, so no
        // layout applies.
        op_holder h(1, 'X', 51);
        EXPECT_EQ(decode(h, ucptest::empty_fields(40)), -1);
    }
}

TEST(UcpDecode, Results) {
    {
        op_holder h(1, 'R', 51);
        // The last field is split at the colon: what stands before it goes to AdC, what follows to
        // SCTS.
        ASSERT_EQ(decode(h, "A//0612345678:010203040506/"), 0);
        EXPECT_EQ(h.op.a_or_n, 'A');
        EXPECT_EQ(h.text(&ucp_op_t::field_adc), "0612345678");
        EXPECT_EQ(h.text(&ucp_op_t::field_scts), "010203040506");
    }
    {
        // Without the MVP field the AdC:SCTS text lands in MVP and the
        // record is one field short.
        op_holder h(1, 'R', 51);
        EXPECT_EQ(decode(h, "A/0612345678:010203040506/"), -1);
        // A failed decode doesn't undo what was stored before the fault. A caller that gets -1
        // must not take the fields for those of a good record.
        EXPECT_EQ(h.text(&ucp_op_t::field_mvp), "0612345678:010203040506");
    }
    {
        // The text that was refused for operation 51 just above is complete here, since the result
        // of operation 1 has no MVP field.
        op_holder h(1, 'R', 1);
        ASSERT_EQ(decode(h, "A/0612345678:010203040506/"), 0);
        EXPECT_EQ(h.text(&ucp_op_t::field_scts), "010203040506");
    }
    {
        // A split without ':' stores nothing.
        op_holder h(1, 'R', 3);
        ASSERT_EQ(decode(h, "A/0612345678/"), 0);
        EXPECT_EQ(vbuf_length(&h.op.field_adc), 0);
    }
    {
        op_holder h(1, 'R', 31);
        ASSERT_EQ(decode(h, "A//"), 0);
        EXPECT_EQ(h.op.a_or_n, 'A');
    }
    {
        op_holder h(1, 'R', 51);
        ASSERT_EQ(decode(h, "N/02//"), 0);
        EXPECT_EQ(h.op.a_or_n, 'N');
        EXPECT_EQ(h.op.field_ec, 2);
    }
    {
        op_holder h(1, 'R', 60);
        ASSERT_EQ(decode(h, "N/07/Authentication failure/"), 0);
        EXPECT_EQ(h.op.field_ec, 7);
        EXPECT_EQ(h.text(&ucp_op_t::field_sm), "Authentication failure");
    }
    {
        op_holder h(1, 'R', 51);
        // The last field lacks its closing slash and the SM field is missing altogether, so the
        // NACK is refused instead of being read with an empty text.
        EXPECT_EQ(decode(h, "N/02"), -1);
    }
}

// The record is split by the test support's own parser and not by the reader, and its number, type
// and operation are handed to a second holder. The fields can therefore only have come from the
// encoded bytes.
TEST(UcpDecode, EncodedOperationsDecodeToTheirFields) {
    op_holder h(9, 'O', 51);
    ucp_op_setfield_str(&h.op, &h.op.field_adc, "0611");
    ucp_op_setfield_str(&h.op, &h.op.field_oadc, "0622");
    h.op.field_nt = 1;
    h.op.field_mt = 3;
    ucp_op_setfield_str(&h.op, &h.op.field_msg, "414243");
    ucp_op_setfield_str(&h.op, &h.op.field_xser, "020100");
    auto p = ucptest::parse(encode(&h.op, 0));
    ASSERT_TRUE(p.ok);
    op_holder back(p.trn, p.o_r, p.ot);
    ASSERT_EQ(decode(back, p.data), 0);
    EXPECT_EQ(back.text(&ucp_op_t::field_adc), "0611");
    EXPECT_EQ(back.op.field_nt, 1);
    EXPECT_EQ(back.op.field_mt, 3);
    EXPECT_EQ(back.text(&ucp_op_t::field_msg), "414243");
    EXPECT_EQ(back.text(&ucp_op_t::field_xser), "020100");
}

// --- the reader ----------------------------------------------------------------------

class UcpReader : public ::testing::Test {
protected:
    void SetUp() override {
        // ucp_timing is shared by the whole process, so the old values are kept and put back in
        // TearDown. Three tenths of a second lets the tests with silent peers finish quickly.
        saved_ = ucp_timing;
        ucp_timing.record_idle_tenths = 3;
        pipe_ = std::make_unique<ucp_pipe>(name("ucpread"));
    }
    void TearDown() override {
        // The pipe goes first, so that it is closed while the short timing still applies and
        // nothing of it is left when the old values return.
        pipe_.reset();
        ucp_timing = saved_;
    }
    // One read with a deadline of tenths.
    int read(op_holder &h, int tenths = 5) {
        // The deadline is made anew for each read, in tenths of a second, so time spent in one
        // read isn't taken from the next.
        deadline_t dl;
        deadline_init(tenths, &dl);
        return ucp_read_operation(pipe_->cc(), &h.op, &dl);
    }
    ucp_timing_t saved_;
    std::unique_ptr<ucp_pipe> pipe_;
};

TEST_F(UcpReader, GarbageBetweenRecordsAndAWrongChecksum) {
    std::string second = record(2, 'O', 31, "0611/0539/");
    // A record ends with two checksum digits and ETX, so size() - 2 is the second digit. Z isn't a
    // hex digit at all, so the record could not pass if the checksum were compared.
    second[second.size() - 2] = 'Z';  // the checksum is not verified
    // Everything is sent at once: text before the first STX, a stray ETX with more text between
    // the records, and the altered record. Both records have to come out of the one run of bytes,
    // by two separate reads.
    pipe_->send("noise\r\n" + record(1, 'R', 51, "A//0612345678:010203040506/") + "\x03junk" +
                second);
    op_holder a, b;
    ASSERT_EQ(read(a), 0);
    EXPECT_EQ(a.op.header.trn, 1);
    EXPECT_EQ(a.op.header.o_r, 'R');
    EXPECT_EQ(a.op.header.operation, 51);
    // The data length leaves out header and checksum: three characters for A and its slashes, ten
    // for the number, one colon, twelve for the time and the closing slash make 27.
    EXPECT_EQ(a.op.header.datalen, 27);
    EXPECT_EQ(a.text(&ucp_op_t::field_scts), "010203040506");
    ASSERT_EQ(read(b), 0);
    EXPECT_EQ(b.op.header.trn, 2);
    EXPECT_EQ(b.text(&ucp_op_t::field_adc), "0611");
    op_holder c;
    EXPECT_EQ(read(c, 2), -1);  // nothing more
}

// Each header fault ends the read with -2 before any data is taken: the
// next read finds the record that follows.
TEST_F(UcpReader, MalformedHeaders) {
    struct Case {
        const char *what;
        // The 14 characters that follow STX: two of TRN, five of LEN, one for the type and two for
        // the operation, each part closed by a slash. With the 10 data characters and 2 checksum
        // digits the right LEN is 14 + 10 + 2 = 26, so in the rows with 00026 only the named fault
        // is left. 15 is below the 16 that header and checksum need. 65536 begins with a lower
        // digit than the first two rows, so it shows that the value has a limit too.
        std::string header;
    } cases[] = {
        {"LEN begins with 7", "01/70000/O/31/"},
        {"LEN begins with 9", "01/99999/O/31/"},
        {"slash at 2", "01-00026/O/31/"},
        {"slash at 8", "01/00026-O/31/"},
        {"slash at 10", "01/00026/O-31/"},
        {"non-printable", std::string("01/00026/O/3\x01/")},
        {"LEN 15", "01/00015/O/31/"},
        {"LEN 65536", "01/65536/O/31/"},
        {"LEN not digits", "01/0002x/O/31/"},
        {"TRN not digits", " 1/00026/O/31/"},
    };
    for (const auto &c : cases) {
        pipe_->send(std::string(1, ucptest::STX) + c.header + "0611/0539/00" +
                    std::string(1, ucptest::ETX) + record(44, 'O', 31, "0611/0539/"));
        // Separate holders, so the number 44 checked below can't be left over from the bad read.
        op_holder bad, next;
        EXPECT_EQ(read(bad), -2) << c.what;
        ASSERT_EQ(read(next), 0) << c.what;
        EXPECT_EQ(next.op.header.trn, 44) << c.what;
    }
}

TEST_F(UcpReader, RecordThatFramesButDoesNotDecode) {
    pipe_->send(record(5, 'O', 51, ucptest::empty_fields(10)) + record(6, 'O', 2, "1/2/"));
    op_holder a, b;
    // The return value differs from that of a broken header (-2), and the header fields are filled
    // in, so the caller still knows which transaction and operation failed. The record has been
    // taken whole: the next read starts at the one after it.
    EXPECT_EQ(read(a), UCP_READ_BAD_DATA);
    EXPECT_EQ(a.op.header.trn, 5);
    EXPECT_EQ(a.op.header.operation, 51);
    EXPECT_EQ(read(b), UCP_READ_BAD_DATA);
    EXPECT_EQ(b.op.header.operation, 2);
}

TEST_F(UcpReader, OneByteAtATime) {
    std::string rec = record(7, 'R', 51, "A//0612345678:010203040506/");
    // The reader has to run while the bytes are still arriving, hence the second thread. The two
    // leading x's make it search for STX across single-byte reads as well.
    std::thread writer([&] {
        for (char ch : "xx" + rec) {
            pipe_->send(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    op_holder h;
    // Longer in all than the idle time: bytes keep coming, so it waits on.
    int rc = read(h, 20);
    // Joined before the ASSERT, which returns from the test when it fails: destroying a thread
    // that is still joinable would end the whole program.
    writer.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(h.text(&ucp_op_t::field_adc), "0612345678");
}

TEST_F(UcpReader, PeerStopsMidRecord) {
    std::string rec = record(8, 'O', 31, "0611/0539/");
    // The two cuts fall in different parts of the record. Five characters are STX and the start of
    // the header, up to the first digit of LEN; seventeen are STX, the full header and two
    // characters of data.
    for (size_t cut : {size_t{5}, size_t{17}}) {
        pipe_->send(rec.substr(0, cut));
        op_holder part;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(read(part, 1), -1) << cut;
        // Given up after the idle time, not at the caller's deadline alone.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        // The rest arrives late: skipped, and the next record is read whole.
        pipe_->send(rec.substr(cut) + record(9, 'O', 31, "0611/0539/"));
        // The late rest holds no STX, so it is passed over like any other garbage until the STX of
        // record 9.
        op_holder next;
        ASSERT_EQ(read(next), 0) << cut;
        EXPECT_EQ(next.op.header.trn, 9) << cut;
    }
}

// A record never holds STX: one inside a record begins the next, and the
// cut one is dropped, in the header or in the data.
TEST_F(UcpReader, CutRecordFollowedByTheNext) {
    std::string cut = record(8, 'O', 51, "0611/0622/" + ucptest::empty_fields(31));
    // Record 8 stops, in turn, right after STX, after LEN, one character short of a full header,
    // in the middle of the data, and before the last checksum digit and ETX.
    for (size_t at : {size_t{1}, size_t{9}, size_t{14}, size_t{30}, cut.size() - 2}) {
        pipe_->send(cut.substr(0, at) + record(9, 'O', 31, "0611/0539/"));
        // One read is enough: the cut record isn't reported at all, and the holder has to show
        // only the fields of the record that followed.
        op_holder next;
        ASSERT_EQ(read(next), 0) << at;
        EXPECT_EQ(next.op.header.trn, 9) << at;
        EXPECT_EQ(next.op.header.operation, 31) << at;
        EXPECT_EQ(next.text(&ucp_op_t::field_npid), "0539") << at;
    }
    // What followed the next record inside the cut one's length is lost,
    // but the stream is found again at the record after.
    pipe_->send(cut.substr(0, 20) + record(10, 'O', 31, "0611/0539/") + "tail" +
                std::string(40, 'x') + record(11, 'O', 31, "0611/0539/"));
    // LEN of the cut record is 14 + 41 + 2 = 57, of which 19 characters were sent. Its length thus
    // reaches 38 further: the 28 bytes of record 10, the 4 of "tail" and 6 of the x's. Record 11
    // starts well beyond that point.
    op_holder a, b;
    ASSERT_EQ(read(a), 0);
    EXPECT_EQ(a.op.header.trn, 10);
    ASSERT_EQ(read(b), 0);
    EXPECT_EQ(b.op.header.trn, 11);
}

TEST_F(UcpReader, PeerHangsUpMidRecord) {
    // Twenty characters are STX, the header and five characters of data, so the reader is in the
    // data when the connection closes.
    pipe_->send(record(8, 'O', 31, "0611/0539/").substr(0, 20));
    pipe_->hang_up();
    op_holder h;
    // A closed connection gives -2, where a peer that merely falls silent gives -1.
    EXPECT_EQ(read(h), -2);
}

// --- extra services --------------------------------------------------------------------

struct qe_holder {
    QE *qe = qe_create();
    // Frees the QE also when an ASSERT leaves the test early.
    ~qe_holder() { qe_free2(qe, 0); }
};

TEST(UcpXser, ParseCases) {
    struct Case {
        const char *xser;
        int rc;
        int dcs_seen;
        int dcs;          // the DCS as received, -1 none
        int messagemode;  // -1 none
        // The elements the parser keeps without interpreting them, as ucp_xser_add_extra writes
        // them back. Types 10 and 11 come back in their original order (1002AABB is type 10,
        // length 2, data AA BB), while type 05 is dropped.
        const char *extra_out;
    } cases[] = {
        {"020104", 0, 1, 4, -1, ""},
        // Type 2 is three octets whatever its length says: the walk goes on
        // right after its first data octet.
        {"0203F50D0101", 0, 1, 0xF5, 2, ""},
        {"0501FF0201F5", 0, 1, 0xF5, -1, ""},
        {"1002AABB", 0, 0, -1, -1, "1002AABB"},
        {"1002AABB1101CC", 0, 0, -1, -1, "1002AABB1101CC"},
        {"0D0100", 0, 0, -1, -1, ""},
        {"0103FFFFFF", -1, 0, -1, -1, ""},  // a header longer than its element
        {"02010", -1, 0, -1, -1, ""},       // odd hex
        {"02G104", -1, 0, -1, -1, ""},
        {"0201", 0, 0, -1, -1, ""},  // fewer than three octets: nothing
    };
    for (const auto &c : cases) {
        // A new QE for each row, so an option stored by one row can't satisfy the next.
        qe_holder q;
        int seen = 0;
        EXPECT_EQ(ucp_xser_parse(nullptr, q.qe, c.xser, static_cast<int>(strlen(c.xser)), &seen),
                  c.rc)
            << c.xser;
        // After a refused XSer only the return code is checked; nothing is promised about options
        // stored before the fault was found.
        if (c.rc != 0) continue;
        EXPECT_EQ(seen, c.dcs_seen) << c.xser;
        EXPECT_EQ(qe_option_getint(q.qe, QSP_KW_ORIGINAL_DCS, -1), c.dcs) << c.xser;
        EXPECT_EQ(qe_option_getint(q.qe, QSP_KW_MESSAGEMODE, -1), c.messagemode) << c.xser;
        vbuf_t out;
        vbuf_init0(&out);
        ucp_xser_add_extra(&out, q.qe);
        EXPECT_EQ(std::string(vbuf_tostring(&out)), c.extra_out) << c.xser;
        vbuf_freeptr(&out);
    }
}

TEST(UcpXser, UdhAndBillingIdentifier) {
    qe_holder q;
    // Two elements in a row. Type 01 has six octets: a header length of 5, then element 00 of
    // length 3 with reference 0A, 2 parts and part 1. Type 0C has length 0x19, which is 25, and of
    // those octets the billing identifier keeps the first 20.
    std::string xser =
        "01060500030A0201" + std::string("0C19") + ucptest::hex(std::string(25, 'B'));
    // The last argument, which reports whether a DCS was seen, may be null.
    ASSERT_EQ(ucp_xser_parse(nullptr, q.qe, xser.c_str(), static_cast<int>(xser.size()), nullptr),
              0);
    ASSERT_NE(q.qe->udh, nullptr);
    EXPECT_EQ(q.qe->udh->concatref, 0x0A);
    EXPECT_EQ(q.qe->udh->concatmax, 2);
    EXPECT_EQ(q.qe->udh->concatseq, 1);
    int len = 0;
    // The stored header is binary with a zero as its second octet, so the length has to be fetched
    // with it; as a C string it would end after one character.
    const char *raw = qe_option_get2(q.qe, QSP_KW_ORIGINAL_UDH, &len);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, len), std::string("\x05\x00\x03\x0A\x02\x01", 6));
    EXPECT_STREQ(qe_option_get(q.qe, QSP_KW_BILLINGID), std::string(20, 'B').c_str());
    // A later parse starts from a clean slate for what XSer carries.
    qe_option_addint(q.qe, QSP_KW_MSGCLASS, 1);
    ASSERT_EQ(ucp_xser_parse(nullptr, q.qe, "1001AA", 6, nullptr), 0);
    EXPECT_EQ(qe_option_get(q.qe, QSP_KW_MSGCLASS), nullptr);
}

TEST(UcpXser, ElementsWritten) {
    vbuf_t x;
    vbuf_init0(&x);
    // The first call takes raw octets and their count, the second takes hex digits and the number
    // of digits. Four digits are two octets, so the length written is 02.
    ucp_xser_add(&x, 2, "\xF5", 1);
    ucp_xser_addhex(&x, 0x10, "AABB", 4);
    EXPECT_STREQ(vbuf_tostring(&x), "0201F51002AABB");
    vbuf_freeptr(&x);
}

// --- times and addresses ------------------------------------------------------------------

time_t local(int y, int mo, int d, int h, int mi) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // With -1 mktime works out itself whether daylight saving time holds on that date. A fixed 0
    // would put summer dates an hour off in zones that have it.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(UcpTimes, ValidityRead) {
    const time_t now = local(2024, 6, 1, 12, 0);
    // The text is day, month, year, hour and minute, two digits each, and the result is in seconds
    // from now. Year 99 is read as 1999 and gives a negative result, year 49 as 2049.
    EXPECT_EQ(ucp_parsevp(nullptr, "3112991200", now), local(1999, 12, 31, 12, 0) - now);
    EXPECT_EQ(ucp_parsevp(nullptr, "0101491200", now), local(2049, 1, 1, 12, 0) - now);
    // Across a change of daylight saving time the date's own rule holds.
    EXPECT_EQ(ucp_parsevp(nullptr, "0112241200", now), local(2024, 12, 1, 12, 0) - now);
    // A validity that ends exactly now is 0, which is a valid answer and differs from
    // UCP_VP_ABSENT.
    EXPECT_EQ(ucp_parsevp(nullptr, "0106241200", now), 0);
    for (const char *absent : {"010203040506", "01020304", "", "01020304x5"})
        EXPECT_EQ(ucp_parsevp(nullptr, absent, now), UCP_VP_ABSENT) << absent;
}

TEST(UcpTimes, ValidityWrittenRoundsUpToTheMinute) {
    connector_t *c = test_connector(name("ucpvp"), CONNECTOR_TYPE_OUTGOING, 0);
    connectorchild_t *cc = connectorchild_create(c, 0);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    qe_holder q;
    const time_t now = local(2024, 6, 1, 12, 0) + 30;  // 12:00:30
    struct Case {
        // Seconds from now, where now is 30 seconds past the minute. 90 and 30 end on a full
        // minute, 12:02:00 and 12:01:00, and stay as they are. 3600 ends at 13:00:30 and is
        // written as 13:01, so a message never gets less time than was asked for.
        int vp;
        const char *want;
    } cases[] = {{90, "0106241202"}, {30, "0106241201"}, {3600, "0106241301"}};
    for (const auto &k : cases) {
        qe_option_replaceint(q.qe, QSP_KW_VP, k.vp);
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(ucp_calcvp(ct, q.qe, now, &out), 1);
        EXPECT_STREQ(vbuf_tostring(&out), k.want) << k.vp;
        vbuf_freeptr(&out);
    }
    // Without the option the function returns 0 instead of 1, which tells the caller that there is
    // no validity to write.
    qe_option_delete(q.qe, QSP_KW_VP);
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(ucp_calcvp(ct, q.qe, now, &out), 0);
    vbuf_freeptr(&out);
    // The thread record was made on the child, so it is freed before the child is destroyed.
    connectorthread_free(ct);
    connectorchild_destroy(cc);
}

TEST(UcpAddresses, AlphanumericOriginatorAndOtoa) {
    struct Case {
        // The output starts with the number of half octets in use, then the characters packed in 7
        // bits. "Vorn" has 4 x 7 = 28 bits, so 07 and four octets. "ALPHA" has 35 bits, which
        // needs 9 half octets, so 09 and five octets.
        std::string in, out;
    } cases[] = {
        {"Vorn", "07D6B7DC0D"},
        {"ALPHA", "094126141904"},
        // Latin-1 'é' is GSM 0x05; a character without a GSM form is a space.
        {"\xE9", "0205"},
        {"\xFE", "0220"},
    };
    for (const auto &c : cases) {
        vbuf_t in, out;
        vbuf_init0(&in);
        vbuf_init0(&out);
        vbuf_append(&in, c.in.c_str());
        ucp_append_alphanumeric(&out, &in);
        EXPECT_STREQ(vbuf_tostring(&out), c.out.c_str()) << c.in;
        vbuf_freeptr(&in);
        vbuf_freeptr(&out);
    }
    EXPECT_STREQ(ucp_ton2otoa(1), "1139");
    EXPECT_STREQ(ucp_ton2otoa(5), "5039");
    EXPECT_EQ(ucp_ton2otoa(0), nullptr);
    int npi = 0;
    EXPECT_EQ(ucp_otoa2ton("5039", &npi), 5);
    EXPECT_EQ(npi, 0);
    EXPECT_EQ(ucp_otoa2ton("1139", &npi), 1);
    EXPECT_EQ(npi, 1);
    // An OTOA that isn't known gives type 0, and the pointer for the numbering plan may be null.
    EXPECT_EQ(ucp_otoa2ton("6139", nullptr), 0);
}

TEST(UcpNames, FieldsAndOperations) {
    EXPECT_STREQ(ucp_fieldname(1), "ADC");
    EXPECT_STREQ(ucp_fieldname(31), "XSER");
    EXPECT_STREQ(ucp_fieldname(46), "RES2");
    EXPECT_EQ(ucp_fieldname(0), nullptr);
    // Field numbers run from 1 to 46; a number on either side gives null, so callers must check
    // before printing.
    EXPECT_EQ(ucp_fieldname(47), nullptr);
    EXPECT_STREQ(ucp_opname(51), "SUBMIT_SHORT_MESSAGE");
    EXPECT_STREQ(ucp_opname(99), "PROTOCOL_VERSION");
    // Unlike field names, operation names are never null here: a number without a name gives
    // UNKNOWN. Having a name also doesn't mean that a record can be decoded, as 99 has one but no
    // field table.
    EXPECT_STREQ(ucp_opname(50), "UNKNOWN");
}

}  // namespace
