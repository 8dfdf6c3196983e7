// Queue-entry utilities: the DCS tables both ways, the option block for
// external programs, the legacy queue file, the shutdown flush with a stub
// store, and duplicating and releasing entries.
#include "core/queue/qeutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connector/connector.h"
#include "core/queue/queues.h"
#include "core/connector/connutil.h"
#include "core/queue/orphans.h"
#include "message/udh.h"
#include "store/qestore.h"
#include "core/support/conntest.h"

namespace {

// Owns one queue entry for the length of a test. The destructor passes 0 to qe_free2, which
// releases the entry without calling the store's remove. Copying is deleted because two holders of
// one entry would both free it.
struct QeHolder {
    QE *qe;
    explicit QeHolder(QE *q = qe_create()) : qe(q) {}
    ~QeHolder() { qe_free2(qe, 0); }
    QeHolder(const QeHolder &) = delete;
    QeHolder &operator=(const QeHolder &) = delete;
};

// Scoped buffer for functions that write into a vbuf_t. str() copies by length, so the returned
// string stays valid after the destructor has released the buffer.
struct Vb {
    vbuf_t vb;
    Vb() { vbuf_init0(&vb); }
    ~Vb() { vbuf_freeptr(&vb); }
    std::string str() const { return std::string(vb.ptr, vb.len); }
};

// An absent option and an empty one both give "", so a test expecting "" cannot tell them apart.
// The copy uses the stored length, so bytes of value 0 inside a value survive.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// A thread view without instance: flag words and settings only.
struct View {
    connector_settings_t cs{};
    connectorthread_t ct{};
    View() {
        // The value-initialised settings would hold 0 here, which is itself a usable DCS. With -1
        // nothing is forced and qe_calculate_dcs gets to the entry's own options.
        cs.force_dcs = -1;
        cs.force_dcs_text = -1;
        cs.max_vp = -1;
        cs.dcs_for_ia5 = 1;
        cs.dcs_for_latin1 = 3;
        // The thread view points into this same object, so a copied View would still refer to the
        // settings of the one it was copied from. The tests use each View in place.
        ct.cs = &cs;
    }
};

// --- DCS -----------------------------------------------------------------------

TEST(QeDcs, ReceivedDcsTable) {
    // Within the 0x1x rows the two low bits are the class and the next two the alphabet: 0x16 is
    // 0001 0110, so class 2 and alphabet 01, which becomes charcode 2. Class 1 is expected as no
    // option at all (0x11, 0x19, 0xF5, 0xE9), so readers must treat a missing class as 1. Only the
    // 0xC8, 0xD1, 0xE0 and 0xE9 rows also keep the raw number in QSP_KW_DCS.
    struct {
        int dcs;
        int msgclass;  // -1: no MSGCLASS option
        int charcode;  // 0: no CHARCODE option
        int dcsopt;    // -1: no DCS option
    } cases[] = {
        {0x00, -1, 0, -1},  {0x01, -1, 1, -1},   {0x03, -1, 3, -1},  {0x04, -1, 2, -1},
        {0x08, -1, 4, -1},  {0x09, -1, 0, -1},   {0x10, 0, 1, -1},   {0x11, -1, 1, -1},
        {0x12, 2, 1, -1},   {0x16, 2, 2, -1},    {0x18, 0, 4, -1},   {0x19, -1, 4, -1},
        {0x1A, 2, 4, -1},   {0x1B, 3, 4, -1},    {0x1F, 3, 0, -1},   {0xF0, 0, 0, -1},
        {0xF5, -1, 2, -1},  {0xF6, 2, 2, -1},    {0xC8, 0, 0, 0xC8}, {0xD1, -1, 0, 0xD1},
        {0xE0, 0, 4, 0xE0}, {0xE9, -1, 4, 0xE9}, {0x80, 0, 0, -1},
    };
    for (const auto &c : cases) {
        QeHolder h;
        EXPECT_EQ(qe_parsedcs(h.qe, c.dcs), c.charcode) << c.dcs;
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_MSGCLASS, -1), c.msgclass) << c.dcs;
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_CHARCODE, 0), c.charcode) << c.dcs;
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_DCS, -1), c.dcsopt) << c.dcs;
        // The received number is expected here for each row, including those that leave no
        // QSP_KW_DCS, so the original coding can still be looked up after the conversion.
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_ORIGINAL_DCS, -1), c.dcs) << c.dcs;
        EXPECT_EQ(qe_option_getint(h.qe, QSP_KW_ORIGINAL_CHARCODE, 0), c.charcode) << c.dcs;
    }
}

TEST(QeDcs, SendDcsTable) {
    constexpr int NOFLAGS = 0;
    // 8-bit data is built as 0xF4 plus the class, and a missing class counts as 1, hence 0xF5.
    // UCS2 is 0x08 without a class and 0x18 plus the class with one, so class 3 gives 0x1B. Text
    // is 0x00 without a class and 0xF0 plus the class with one, but charcode 32 stays 0x00 even
    // with class 2. The CDMA and DCS4 flags replace the 8-bit result by 4 whatever the class.
    struct {
        int msgclass;  // -1: no MSGCLASS
        int charcode;
        int f0, f1;
        int want;
    } cases[] = {
        {-1, 2, NOFLAGS, 0, 0xF5},
        {0, 2, NOFLAGS, 0, 0xF4},
        {2, 2, NOFLAGS, 0, 0xF6},
        {3, 2, NOFLAGS, 0, 0xF7},
        {-1, 4, NOFLAGS, 0, 0x08},
        {0, 4, NOFLAGS, 0, 0x18},
        {3, 4, NOFLAGS, 0, 0x1B},
        {-1, 0, NOFLAGS, 0, 0x00},
        {-1, 1, NOFLAGS, 0, 0x00},
        {-1, 3, NOFLAGS, 0, 0x00},
        {0, 1, NOFLAGS, 0, 0xF0},
        {2, 3, NOFLAGS, 0, 0xF2},
        {-1, 16, NOFLAGS, 0, 0x00},
        {2, 32, NOFLAGS, 0, 0x00},
        {7, 4, NOFLAGS, 0, 0x1B},  // class is MSGCLASS & 3
        {-1, 2, CONNECTOR_F0_CDMA, 0, 4},
        {2, 2, CONNECTOR_F0_CDMA, 0, 4},
        {2, 2, 0, CONNECTOR_F1_USE_DCS4_FOR_8BIT, 4},
        {2, 2, CONNECTOR_F0_USESUBUNIT, 0, 4},
        {0, 4, CONNECTOR_F0_USESUBUNIT, 0, 0x08},  // USESUBUNIT ignores the class
        {0, 1, CONNECTOR_F0_USESUBUNIT, 0, 0x00},
    };
    for (const auto &c : cases) {
        View v;
        v.ct.connector_flags[0] = c.f0;
        v.ct.connector_flags[1] = c.f1;
        QeHolder h;
        // The option is left out for -1 rather than stored as -1, so those rows exercise an entry
        // that really has no class.
        if (c.msgclass >= 0) qe_option_addint(h.qe, QSP_KW_MSGCLASS, c.msgclass);
        EXPECT_EQ(qe_calculate_dcs(&v.ct, h.qe, c.charcode), c.want)
            << "class " << c.msgclass << " charcode " << c.charcode << " flags " << c.f0 << "/"
            << c.f1;
    }
}

// Pins the precedence of the sources: force_dcs beats the entry's QSP_KW_DCS, which beats the
// computed value. force_dcs_text acts on text only: with 0x11 set, charcode 1 gives 0x11 while
// charcode 2 still gives 0xF5.
TEST(QeDcs, ForcedValuesAndProtocolBases) {
    QeHolder h;
    EXPECT_EQ(qe_calculate_dcs(nullptr, nullptr, 1), -1);
    EXPECT_EQ(qe_calculate_dcs(nullptr, h.qe, 4), 8);  // no view: no connector values
    View v;
    v.cs.force_dcs_text = 0x11;
    EXPECT_EQ(qe_calculate_dcs(&v.ct, h.qe, 1), 0x11);
    EXPECT_EQ(qe_calculate_dcs(&v.ct, h.qe, 2), 0xF5);
    // SMPP and CIMD2 take the values for charcodes 1 and 3 from dcs_for_ia5 and dcs_for_latin1,
    // which View sets to 1 and 3. Protocol 4 stands for one without such bases and gives 0.
    // Charcodes 0 and 32 have no base under any of the three.
    for (int protocol : {CONNECTOR_PROTOCOL_SMPP, CONNECTOR_PROTOCOL_CIMD2, 4}) {
        View p;
        p.cs.protocol = protocol;
        bool based = protocol != 4;
        EXPECT_EQ(qe_calculate_dcs(&p.ct, h.qe, 1), based ? 1 : 0) << protocol;
        EXPECT_EQ(qe_calculate_dcs(&p.ct, h.qe, 3), based ? 3 : 0) << protocol;
        EXPECT_EQ(qe_calculate_dcs(&p.ct, h.qe, 0), 0) << protocol;
        EXPECT_EQ(qe_calculate_dcs(&p.ct, h.qe, 32), 0) << protocol;
    }
    // Added only now because a stored DCS overrides the computation, so the protocol cases above
    // would all have returned 0x33.
    qe_option_addint(h.qe, QSP_KW_DCS, 0x33);
    EXPECT_EQ(qe_calculate_dcs(&v.ct, h.qe, 4), 0x33);
    v.cs.force_dcs = 5;
    EXPECT_EQ(qe_calculate_dcs(&v.ct, h.qe, 4), 5);
}

// Whatever we send, we read back as the same class and alphabet.
TEST(QeDcs, EverySendDcsReadsBack) {
    for (int protocol : {0, CONNECTOR_PROTOCOL_SMPP}) {
        for (int msgclass : {-1, 0, 1, 2, 3}) {
            for (int charcode : {0, 1, 2, 3, 4}) {
                View v;
                v.cs.protocol = protocol;
                QeHolder out, in;
                if (msgclass >= 0) qe_option_addint(out.qe, QSP_KW_MSGCLASS, msgclass);
                int dcs = qe_calculate_dcs(&v.ct, out.qe, charcode);
                int got = qe_parsedcs(in.qe, dcs);
                SCOPED_TRACE(testing::Message() << "protocol " << protocol << " class " << msgclass
                                                << " charcode " << charcode << " dcs " << dcs);
                // A message sent without a class and one sent with class 1 both read back as
                // having no MSGCLASS option. The default of 1 in the next line maps that absence
                // to class 1, so both cases compare equal.
                int wantclass = msgclass < 0 ? 1 : msgclass;
                EXPECT_EQ(qe_option_getint(in.qe, QSP_KW_MSGCLASS, 1), wantclass);
                // Data and UCS2 have to come back exactly, since their bytes are interpreted
                // differently. Text may lose its precise code: charcode 3 with class 0 is sent as
                // 0xF0, which qe_parsedcs reports as 0.
                if (charcode == 2 || charcode == 4)
                    EXPECT_EQ(got, charcode);
                else  // text: unknown or a text code
                    EXPECT_TRUE(got == 0 || got == 1 || got == 3) << got;
            }
        }
    }
}

// The configured text code replaces the incoming one only within the same family. Codes 0, 1 and 3
// take any text code that is set, while 0 or CONNECTOR_UNSET leaves them alone. Codes 4 and 32 can
// replace each other, but a plain text code such as 1 does not displace them. 2 and 16 keep their
// value against text code 1.
TEST(QeDcs, CharcodeOther) {
    struct {
        int charcode, text, want;
    } cases[] = {
        {0, 3, 3},   {1, 32, 32}, {3, 1, 1}, {1, 0, 1}, {1, CONNECTOR_UNSET, 1},
        {4, 32, 32}, {32, 4, 4},  {4, 1, 4}, {2, 1, 2}, {32, 1, 32},
        {16, 1, 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(charcode_other(c.charcode, c.text), c.want) << c.charcode << "/" << c.text;
}

// The expected texts print the DCS in decimal: 0x19 appears as 25 and 0x33 as 51. Class 1 shows up
// in the log although qe_parsedcs stores no option for it, and so the same entry gives 8 and not
// 25 when its DCS is calculated afterwards.
TEST(QeDcs, LogTexts) {
    log_lines lines;
    QeHolder h;
    qe_parsedcs(h.qe, 0x19);
    charcode_other(1, 3);
    charcode_other(4, 1);
    qe_calculate_dcs(nullptr, nullptr, 1);
    qe_calculate_dcs(nullptr, h.qe, 4);
    QeHolder d;
    qe_option_addint(d.qe, QSP_KW_DCS, 0x33);
    qe_calculate_dcs(nullptr, d.qe, 4);
    const std::string log = lines.stop();
    for (const char *want : {"qe_parsedcs: Converted dcs 25 to msgclass 1 / charcode 4\n",
                             "charcode_other: text_charcode is 3 (ISO-8859-1), returning that\n",
                             "charcode_other: incoming charcode is 4 (UCS2), returning that\n",
                             "qe_calculate_dcs:  no qe, return -1\n",
                             "qe_calculate_dcs:  normal return for charcode 4, return 8\n",
                             "qe_calculate_dcs:  qe->dcs, return 51\n"})
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
}

// --- option block ------------------------------------------------------------------

std::string block(View *v, QE *qe, const char *src = "", const char *dst = "") {
    Vb out;
    // Puts old content in the buffer so that a qe_print that appended instead of starting afresh
    // would be noticed; the first block test looks for this word.
    vbuf_append(&out.vb, "stale");
    qe_print(v != nullptr ? &v->ct : nullptr, qe, &out.vb, src, dst);
    return out.str();
}

// Matches whole lines only. The newline put in front lets the first line match too, and the one
// required behind keeps "40\t3" from matching "40\t30".
bool has_line(const std::string &b, const std::string &line) {
    return ("\n" + b).find("\n" + line + "\n") != std::string::npos;
}

TEST(QeBlock, StartsWithIdAndTypeAndEndsWithNewline) {
    QeHolder h;
    qe_option_add(h.qe, QSP_KW_ID, "7");
    std::string b = block(nullptr, h.qe);
    // rfind with position 0 can only match at the very start, so this is a prefix test: the id
    // line comes first and the line with key 25 directly after it.
    EXPECT_EQ(b.rfind("1\t7\n25\t1", 0), 0u) << b;
    EXPECT_EQ(b.back(), '\n');
    EXPECT_EQ(b.find("stale"), std::string::npos);
    EXPECT_EQ(b.find("\n\n"), std::string::npos) << b;
}

// The encoding depends on the key: origin and subject go out as text, while references, the
// subaddress, the keyword and the message go out as upper-case hex, so "ab" becomes 6162. Integers
// are decimal, so 0x41 is printed as 65. Both addresses come from the arguments and not from the
// entry.
TEST(QeBlock, ValuesKeysAndConditions) {
    QeHolder h;
    QE *qe = h.qe;
    qe_option_add(qe, QSP_KW_ID, "8");
    qe_option_add(qe, QSP_KW_CONNECTOR, "ixo");
    qe_option_add(qe, QSP_KW_ORIGIN, "web");                     // 150, as text
    qe_option_add(qe, QSP_KW_SUBJECT, "hi");                     // 111
    qe_option_add2(qe, QSP_KW_REFERENCES, "\x01\x02", 2);        // 155, hex
    qe_option_add2(qe, QSP_KW_SOURCESUBADDRESS, "\xA0\x01", 2);  // 5, hex
    qe_option_add(qe, QSP_KW_KEYWORD, "ab");                     // 116, hex
    qe_option_addint(qe, QSP_KW_RETCODE, 3);                     // 40, system
    qe_option_addint(qe, QSP_KW_MESSAGEMODE, 2);
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_addint(qe, QSP_KW_PROTOCOLID, 0x41);
    qe_option_addint(qe, QSP_KW_VP, 3600);
    qe_option_addint(qe, QSP_KW_SOURCEADDRTON, 5);
    qe_option_add(qe, QSP_KW_MESSAGE, "hi");
    View v;
    std::string b = block(&v, qe, "Vorn", "4912345");
    // Keys 28 and 113 are expected as 0 although no option set above has that value, so the block
    // states them even when the entry says nothing about them.
    for (const char *line :
         {"150\tweb", "111\thi", "155\t0102", "5\tA001", "116\t6162", "42\t2", "59\tixo", "2\tVorn",
          "3\t5", "8\t4912345", "19\t1", "43\t65", "18\t3600", "28\t0", "113\t0", "16\t6869"})
        EXPECT_TRUE(has_line(b, line)) << line << "\n" << b;
    EXPECT_FALSE(has_line(b, "40\t3")) << b;             // system keyword
    EXPECT_EQ(b.find("\n4\t"), std::string::npos) << b;  // NPI unknown: -1
    EXPECT_EQ(b.find("\n9\t"), std::string::npos) << b;
    // System keywords such as the return code are withheld from the program by default; this flag
    // releases them, and the same entry then yields the line that was missing above.
    v.ct.connector_flags[0] = CONNECTOR_F0_SYSTEM_OPTIONS;
    EXPECT_TRUE(has_line(block(&v, qe), "40\t3"));
}

// The block lists its options by ascending key, 35, 111, 150, although they were added as 150, 35,
// 111. The sort must work on something other than the entry's own array, because printing may not
// change the order that other code sees.
TEST(QeBlock, OrderIsSortedButTheEntryKeepsItsOwn) {
    QeHolder h;
    qe_option_add(h.qe, QSP_KW_ORIGIN, "c");      // 150
    qe_option_add(h.qe, QSP_KW_SYSTEMTYPE, "a");  // 35
    qe_option_add(h.qe, QSP_KW_SUBJECT, "b");     // 111
    std::string b = block(nullptr, h.qe);
    size_t a = b.find("\n35\ta"), bb = b.find("\n111\tb"), c = b.find("\n150\tc");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, bb);
    EXPECT_LT(bb, c);
    std::vector<int> order;
    for (int i = 0; i < h.qe->oh.options.used; i++)
        order.push_back(static_cast<qsp_option_t *>(h.qe->oh.options.ptr[i])->key);
    EXPECT_EQ(order, (std::vector<int>{150, 35, 111}));
}

// Both the custom option and the SMPP option depend on the same flag. A custom option is written
// as name=value with the value escaped, so the blank in "a b" becomes a plus sign.
TEST(QeBlock, CustomOptionsOnlyWhenAllowed) {
    QeHolder h;
    qe_option_add_custom(h.qe, "name", 4, "a b", 3);
    qe_option_add(h.qe, QSP_KW_SMPPOPTION, "tlv");
    View v;
    std::string off = block(&v, h.qe);
    EXPECT_EQ(off.find("\n199\t"), std::string::npos) << off;
    EXPECT_EQ(off.find("\n178\t"), std::string::npos) << off;
    v.ct.connector_flags[1] = CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_OUT;
    std::string on = block(&v, h.qe);
    EXPECT_TRUE(has_line(on, "199\tname=a+b")) << on;
    EXPECT_TRUE(has_line(on, "178\ttlv")) << on;
}

// A value holding a line break would forge lines for the program.
TEST(QeBlock, ControlBytesLeaveTheLineOut) {
    QeHolder h;
    qe_option_add(h.qe, QSP_KW_ID, "9");
    // Printed as it is, this subject would add a line "16\t41", which the program would read as a
    // message text of "A". The check for key 16 further down covers exactly that.
    qe_option_add(h.qe, QSP_KW_SUBJECT, "x\n16\t41");
    qe_option_add(h.qe, QSP_KW_SMSCID, "id\r");
    qe_option_add(h.qe, QSP_KW_ORIGIN, "fine");
    log_lines lines;
    // The source address is passed as an argument, not as an option, and must go through the same
    // control character check.
    std::string b = block(nullptr, h.qe, "a\nb");
    const std::string log = lines.stop();
    EXPECT_EQ(b.find("\n111\t"), std::string::npos) << b;
    EXPECT_EQ(b.find("\n64\t"), std::string::npos) << b;
    EXPECT_EQ(b.find("\n2\t"), std::string::npos) << b;
    EXPECT_EQ(b.find("\n16\t"), std::string::npos) << b;
    EXPECT_TRUE(has_line(b, "150\tfine")) << b;
    EXPECT_NE(log.find("qe_print:  qe 9 option 111 holds a control character, line left out\n"),
              std::string::npos)
        << log;
    // In the log the block's line breaks appear as a backslash and an n, so the whole block stays
    // on one log line, while tabs are left as they are.
    EXPECT_NE(log.find("qe_print:  QE block: `1\t9\\n25\t1"), std::string::npos) << log;
}

// A concatenation header announcing a single part says nothing useful, so key 14 is normally left
// out. With the flag it is written in full: 05 header length, 00 element, 03 element length, then
// 12 reference, 01 parts, 01 sequence.
TEST(QeBlock, PreserveSarKeepsSinglePartConcatenation) {
    QeHolder h;
    udh_t *u = udh_create(0);
    u->concatref = 0x12;
    u->concatmax = 1;
    u->concatseq = 1;
    h.qe->udh = u;
    View v;
    EXPECT_EQ(block(&v, h.qe).find("\n14\t"), std::string::npos);
    v.ct.connector_flags[0] = CONNECTOR_F0_PRESERVESAR;
    EXPECT_TRUE(has_line(block(&v, h.qe), "14\t050003120101"));
}

// --- legacy queue file ------------------------------------------------------------

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives each test its own directory and points VORNDIR at it, since queues_load and queues_flush
// take no path. The variable is process-wide, so these tests cannot run in parallel inside one
// process.
class QeFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-qeutil-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VORNDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VORNDIR");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    void write(const char *name, const std::string &text) const {
        // The stream is a temporary, so the file is flushed and closed when this statement ends
        // and a load that follows sees all of it.
        std::ofstream(path(name)) << text;
    }
};

// The connector is created on the first call and then shared by the tests that load files. It has
// to exist before a load, or records naming it find no queue, and a test must empty its queue
// again or the next one counts leftovers.
connector_t *load_connector() {
    // Imports are routed as if their connector had received them: its own
    // ROUTE brings them back to it.
    static connector_t *c =
        test_connector("qu-load", CONNECTOR_TYPE_OUTGOING, 0,
                       [](connector_settings_t *d) { d->route = vbuf_createbuf("qu-load"); });
    return c;
}

// The entries in a connector's shared list, taken out.
std::vector<QE *> take_queue(connector_t *c) {
    // The caller owns the returned entries and has to release them, for example with free_all.
    // Only the list without a user is drained, so entries queued for a named user stay where they
    // are.
    std::vector<QE *> out;
    list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
    while (auto *qe = static_cast<QE *>(list_extractfirst(l))) out.push_back(qe);
    return out;
}

void free_all(std::vector<QE *> &v) {
    for (QE *qe : v) qe_free2(qe, 0);
    v.clear();
}

TEST_F(QeFiles, RecordsBecomeEntries) {
    load_connector();
    // Three records that stretch the format. Key and value may be separated by a tab or a blank,
    // and a value such as the connector name ends at the next blank. A line without a value and a
    // line of blanks are skipped without ending the record; only a truly empty line, or the end of
    // the file, does that.
    write(QUEUES_FILE,
          "59\tqu-load\n1\t1000\n2\t358401234567\n16\t68656C6C6F\n\n"
          "1 1001\nlonely\n   \n59 qu-load trailing words\n2\t123\n150\t2147483647\n151\t-5\n"
          "14\t050003120301\n\n"
          "1\t1002\n59\tqu-load\n11\t" +
              std::string(1026, 'A') + "\n8\t999");  // no final newline
    EXPECT_EQ(queues_load(), 3);
    EXPECT_FALSE(exists(path(QUEUES_FILE)));
    EXPECT_FALSE(exists(path("queues.dat.failed")));
    auto got = take_queue(load_connector());
    ASSERT_EQ(got.size(), 3u);
    // The list's order need not be the order in the file, so the entries are sorted by id before
    // they are checked by position.
    std::sort(got.begin(), got.end(), [](QE *a, QE *b) { return qe_id_i(a) < qe_id_i(b); });
    EXPECT_EQ(qe_id_i(got[0]), 1000);
    EXPECT_EQ(opt(got[0], QSP_KW_SOURCEADDR), "358401234567");
    EXPECT_EQ(opt(got[0], QSP_KW_MESSAGE), "hello");
    EXPECT_EQ(qe_id_i(got[1]), 1001);
    EXPECT_EQ(opt(got[1], QSP_KW_SOURCEADDR), "123");
    // The type follows the key and not the look of the value: 150 stays a string although it holds
    // only digits, and getint converts it on reading, while 151 is stored as an integer and keeps
    // its sign.
    EXPECT_EQ(qe_option_gettype(got[1], QSP_KW_ORIGIN), QSP_TYPE_STRING);
    EXPECT_EQ(qe_option_getint(got[1], QSP_KW_ORIGIN, 0), 2147483647);
    EXPECT_EQ(qe_option_gettype(got[1], QSP_KW_SUBMITTS), QSP_TYPE_INT);
    EXPECT_EQ(qe_option_getint(got[1], QSP_KW_SUBMITTS, 0), -5);
    ASSERT_NE(got[1]->udh, nullptr);
    EXPECT_EQ(got[1]->udh->concatmax, 3);
    EXPECT_EQ(qe_id_i(got[2]), 1002);
    EXPECT_EQ(opt(got[2], QSP_KW_DESTADDR), "999");
    EXPECT_EQ(opt(got[2], 11), "");  // over 512 bytes once decoded: refused, not cut
    free_all(got);
}

TEST_F(QeFiles, MissingFileAndCounter) {
    EXPECT_EQ(queues_loadfile(dir.c_str(), "none.dat", nullptr), 0);
    load_connector();
    // Runs of empty lines must not produce empty records: two records are counted here, both in
    // the return value and in the counter. The first call shows that a missing file is no error
    // and that the counter is optional.
    write("spool.dat", "59 qu-load\n1 5\n\n\n\n59 qu-load\n1 6\n");
    dirinfo_t *counter = dirinfo_create();
    EXPECT_EQ(queues_loadfile(dir.c_str(), "spool.dat", counter), 2);
    EXPECT_EQ(dirinfo_count(counter), 2);
    dirinfo_free(counter);
    auto got = take_queue(load_connector());
    EXPECT_EQ(got.size(), 2u);
    free_all(got);
}

TEST_F(QeFiles, UnqueuedRecordsAreKept) {
    load_connector();
    const std::string lost = "59\tgone-connector\n1\t2001\n2\t777\n";
    write(QUEUES_FILE, lost + "\n59\tqu-load\n1\t2002\n\n");
    log_lines lines;
    // Only the record that reached a queue counts. The other names a connector that does not
    // exist, so its text is moved to the .failed file, closed by an empty line so that further
    // records could follow it.
    EXPECT_EQ(queues_load(), 1);  // the orphan queue is not open
    const std::string log = lines.stop();
    EXPECT_FALSE(exists(path(QUEUES_FILE)));
    const std::string failed = path("queues.dat.failed");
    EXPECT_EQ(slurp(failed), lost + "\n");
    struct stat st;
    ASSERT_EQ(stat(failed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(log.find("queues_loadfile: record at line 1 of `" + path(QUEUES_FILE) +
                       "' could not be queued, kept in `" + failed + "'\n"),
              std::string::npos)
        << log;
    auto got = take_queue(load_connector());
    EXPECT_EQ(got.size(), 1u);
    free_all(got);

    // With the orphan queue open the record is orphaned, not lost.
    orphans_init();
    write(QUEUES_FILE, lost);
    // An orphaned entry is held, but not on a connector, so the load reports 0 while the orphan
    // count goes to 1.
    EXPECT_EQ(queues_load(), 0);
    EXPECT_EQ(orphans_count(), 1);
    orphans_flush(0);
    EXPECT_EQ(orphans_count(), 0);
}

TEST_F(QeFiles, LogTexts) {
    log_lines lines;
    queues_loadfile(dir.c_str(), "none.dat", nullptr);
    // 1026 hex digits decode to 513 bytes, one more than the 512 allowed, which makes this the
    // smallest value that is refused.
    write(QUEUES_FILE, "11 " + std::string(1026, '0') + "\n");
    orphans_init();
    queues_load();
    orphans_flush(0);
    const std::string log = lines.stop();
    for (const std::string &want :
         {"queues_loadfile: No queues to load, file " + dir + "/none.dat\n",
          "queues_loadfile: Loading queue from `" + path(QUEUES_FILE) + "'\n",
          "queues_loadfile: value of option 11 in `" + path(QUEUES_FILE) +
              "' is 513 bytes once decoded, more than 512, refused\n",
          std::string("queues_load: Done in 0 seconds, 0 entries\n")})
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
}

// The load starts 10 ms before a second of the monotonic clock ends and
// takes 30 ms (its file is a pipe whose writer holds it open that long):
// counting the seconds that began would say 1.
TEST_F(QeFiles, DoneCountsTheTimeTakenNotTheSecondsItCrossed) {
    const std::string fifo = path(QUEUES_FILE);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        // Opens once the load has the pipe open (until then: ENXIO), and
        // gives up after 10 s rather than hang a load that never opens it.
        int fd = -1;
        for (int i = 0; i < 10000 && fd < 0; i++) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Closing the only write end gives the load its end of file. Nothing was written, so it
        // finds 0 entries and its duration is simply the time the pipe was held open.
        if (fd >= 0) close(fd);
    });
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_nsec >= 990000000L) break;
        const long left = 990000000L - now.tv_nsec;
        // Sleeps until 2 ms before the target and spins for the rest, since a sleep may overshoot.
        // From 0.5 s into the second, 490 ms are left, so it sleeps 488 ms.
        if (left > 2000000L) std::this_thread::sleep_for(std::chrono::nanoseconds(left - 2000000L));
    }
    log_lines lines;
    queues_load();
    const std::string log = lines.stop();
    writer.join();
    EXPECT_NE(log.find("queues_load: Done in 0 seconds, 0 entries\n"), std::string::npos) << log;
}

// --- shutdown flush --------------------------------------------------------------

struct StubStore {
    // The store operations are plain function pointers without a context argument, so the stub
    // keeps its record in static members. The constructor resets them, which means failing must be
    // filled after a StubStore is created and two of them must not overlap.
    static inline std::vector<std::string> saved;
    static inline std::set<std::string> failing;
    static inline int removed = 0;
    static int save(connector_t *, QE *qe, vbuf_t *) {
        // Refused ids are not added to saved, so a test can read saved as the list of entries the
        // store accepted.
        if (failing.count(qe_id_s(qe))) return -1;
        saved.push_back(qe_id_s(qe));
        return 0;
    }
    static int remove(QE *) {
        removed++;
        return 0;
    }
    static constexpr qestore_ops_t ops{save, remove};
    StubStore() {
        saved.clear();
        failing.clear();
        removed = 0;
        qe_db_setops(&ops);
    }
    ~StubStore() { qe_db_setops(nullptr); }
};

// The line break in the message is deliberate: written raw into the legacy file it would split the
// record, so reading it back intact proves that the value was encoded. The caller owns the entry
// until it hands it to a list.
QE *entry(const char *id, const char *connector) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_CONNECTOR, connector);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4470");
    qe_option_add(qe, QSP_KW_MESSAGE, "line one\nline two");
    return qe;
}

TEST_F(QeFiles, FlushSavesThenFreesWithoutUnlink) {
    StubStore store;
    connector_t *c = test_connector("qu-flush", CONNECTOR_TYPE_OUTGOING, 0);
    connector_t *gone = test_connector("qu-flush-gone", CONNECTOR_TYPE_OUTGOING, 0);
    list_t *shared = connector_getqueue_for(c, 1, nullptr, nullptr);
    list_t *alice = connector_getqueue_for(c, 1, "alice", nullptr);
    QE *stored = entry("301", "qu-flush");
    // Marked as stored already, yet the flush is expected to save it again with its current state.
    // Freeing it afterwards must not call remove, or the copy needed at the next start would be
    // gone.
    stored->flags |= QE_FLAG_TC_STORED;
    list_insert(shared, stored);
    list_insert(shared, entry("302", "qu-flush"));
    list_insert(alice, entry("303", "qu-flush"));
    QE *never = entry("304", "qu-flush");
    never->flags |= QE_FLAG_NOSTORE;
    list_insert(alice, never);
    // Answered by another party: never stored, at the stop neither.
    QE *answered = entry("307", "qu-flush");
    answered->post_response = [](connectorchild_t *, QE *, int) {};
    list_insert(alice, answered);
    list_insert(connector_getqueue_for(gone, 1, nullptr, nullptr), entry("305", "qu-flush-gone"));
    // Removed after its entry was queued, so the flush passes this connector over and entry 305
    // must still be in its list afterwards.
    test_remove(gone);
    orphans_init();
    ASSERT_EQ(orphans_add(entry("306", "nowhere")), 0);
    // Taken as a base because the count covers the whole process. Six entries leave it: 301, 302,
    // 303, 304 and 307 from the two lists of c, and 306 from the orphans. The two that are not
    // stored are still released.
    const int counted = queue_index_entries();

    queues_flush(1);
    // Every entry of the flushed lists left the count, the removed
    // connector's one stays.
    EXPECT_EQ(queue_index_entries(), counted - 6);
    std::set<std::string> saved(StubStore::saved.begin(), StubStore::saved.end());
    EXPECT_EQ(saved, (std::set<std::string>{"301", "302", "303", "306"}));
    EXPECT_EQ(StubStore::removed, 0);
    EXPECT_EQ(list_size(connector_getqueue_for(c, 0, nullptr, nullptr)), 0);
    EXPECT_EQ(list_size(connector_getqueue_for(c, 0, "alice", nullptr)), 0);
    EXPECT_EQ(orphans_count(), 0);
    EXPECT_FALSE(exists(path(QUEUES_FILE)));
    // The removed connector's queue was left alone.
    auto left = take_queue(gone);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::string(qe_id_s(left[0])), "305");
    free_all(left);
}

// An entry the store refuses goes to the legacy file and comes back from it.
TEST_F(QeFiles, FailedSaveKeepsTheEntryInTheLegacyFile) {
    StubStore store;
    StubStore::failing = {"401"};
    connector_t *c =
        test_connector("qu-flush-fail", CONNECTOR_TYPE_OUTGOING, 0,
                       [](connector_settings_t *d) { d->route = vbuf_createbuf("qu-flush-fail"); });
    QE *qe = entry("401", "qu-flush-fail");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    // A record value ends at the first blank when it is loaded, so this subject would come back as
    // "two". It is left out with a log line instead of being cut, and the rest of the entry is
    // still written.
    qe_option_add(qe, QSP_KW_SUBJECT, "two words");
    udh_t *u = udh_create(0);
    u->concatref = 7;
    u->concatmax = 2;
    u->concatseq = 2;
    qe->udh = u;
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), entry("402", "qu-flush-fail"));
    log_lines lines;
    queues_flush(1);
    const std::string log = lines.stop();
    EXPECT_EQ(StubStore::saved, (std::vector<std::string>{"402"}));
    EXPECT_NE(log.find("queue_clear: saving qe 401 failed, kept in `" + path(QUEUES_FILE) + "'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("qe_printrecord: qe 401 option 111 cannot be written as a record value, "
                       "left out\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("queues_flush: qu-flush-fail flushing queues\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path(QUEUES_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only 401 is in the file, because 402 was accepted by the store. The connector's route names
    // itself, which brings the loaded entry back to the queue it came from.
    EXPECT_EQ(queues_load(), 1);
    auto back = take_queue(c);
    ASSERT_EQ(back.size(), 1u);
    QE *b = back[0];
    EXPECT_EQ(std::string(qe_id_s(b)), "401");
    EXPECT_EQ(opt(b, QSP_KW_SOURCEADDR), "4470");
    EXPECT_EQ(opt(b, QSP_KW_MESSAGE), "line one\nline two");
    EXPECT_EQ(qe_option_getint(b, QSP_KW_DLR, 0), 1);
    ASSERT_NE(b->udh, nullptr);
    EXPECT_EQ(b->udh->concatseq, 2);
    free_all(back);
}

// Both entries carry the stored flag, so the second argument of qe_free2 alone decides whether the
// store is asked to remove the record; qe_free behaves as if it were set. A null entry is accepted
// by both.
TEST(QeRelease, UnlinkOnlyWhenAsked) {
    StubStore store;
    QE *a = qe_create();
    a->flags |= QE_FLAG_LEVELDB_STORED;
    qe_free2(a, 0);
    EXPECT_EQ(StubStore::removed, 0);
    QE *b = qe_create();
    b->flags |= QE_FLAG_LEVELDB_STORED;
    qe_free(b);
    EXPECT_EQ(StubStore::removed, 1);
    qe_free(qe_create());  // nothing stored: nothing to remove
    EXPECT_EQ(StubStore::removed, 1);
    qe_free(nullptr);
    qe_free2(nullptr, 1);
}

// The end time is kept in the struct field and in an option, and both must equal the returned
// value. The default of -1 makes a missing option fail the checks, and the milliseconds are only
// the fraction, 0 to 999.
TEST(QeRelease, EndTime) {
    QeHolder h;
    time_t before = xgetsecs2(nullptr);
    time_t secs = qe_addendtime(h.qe);
    EXPECT_GE(secs, before);
    EXPECT_EQ(h.qe->endsecs, static_cast<int64_t>(secs));
    EXPECT_EQ(qe_option_gettime(h.qe, QSP_KW_ENDSECS, -1), static_cast<int64_t>(secs));
    int ms = qe_option_getint(h.qe, QSP_KW_ENDMSECS, -1);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
}

// --- duplicate --------------------------------------------------------------------

int dup_calls = 0;
// Allocates with malloc because op_free releases with free. The counter lets the test check that
// the copy went through this callback exactly once.
void *op_dup(const void *op) {
    dup_calls++;
    auto *copy = static_cast<int *>(malloc(sizeof(int)));
    *copy = *static_cast<const int *>(op);
    return copy;
}
void op_free(void *op) {
    free(op);
}
void post(connectorchild_t *, QE *, int) {}

TEST(QeDuplicate, CopyHasNoIdentityFlagsOrSharedAttachments) {
    QE *src = qe_create();
    qe_option_add(src, QSP_KW_ID, "77");
    qe_option_add(src, QSP_KW_SOURCEADDR, "123");
    qe_option_add(src, QSP_KW_MESSAGE, "text");
    qe_option_add(src, QSP_KW_ORIGIN, "web");
    qe_option_add(src, QSP_KW_SUBJECT, "gone");
    qe_option_delete(src, QSP_KW_SUBJECT);
    qe_option_add(src, QSP_KW_REMOTEIP, "127.0.0.1");
    udh_t *u = udh_create(0);
    u->destport = 2948;
    src->udh = u;
    // Of these bits only 0x8 and 0x10 may reach the copy. The others describe the state of the
    // source itself, and a new flag has to be put on one side or the other.
    src->flags = 0x2 | 0x4 | 0x8 | 0x10 | 0x100 | 0x200 | 0x400;
    src->tries = 3;
    src->parts = pbuf_create(2, 0, PBUF_NOFREE);
    src->merged_parts = pbuf_create(2, 0, PBUF_NOFREE);
    src->proxydata = malloc(8);
    src->dlr_proxydata = malloc(8);
    src->post_response = post;
    src->dlr_post_response = post;
    src->op = malloc(sizeof(int));
    *static_cast<int *>(src->op) = 42;
    src->op_free = op_free;
    src->op_dup = op_dup;

    QE *dup = qe_duplicate(src);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(qe_id_i(dup), 0);
    EXPECT_STREQ(qe_id_s(dup), "");
    EXPECT_EQ(dup->flags, 0x8 | 0x10);
    EXPECT_EQ(dup->tries, 3);
    EXPECT_EQ(dup->parts, nullptr);
    EXPECT_EQ(dup->merged_parts, nullptr);
    EXPECT_EQ(dup->proxydata, nullptr);
    EXPECT_EQ(dup->dlr_proxydata, nullptr);
    EXPECT_EQ(dup->post_response, nullptr);
    EXPECT_EQ(dup->dlr_post_response, nullptr);
    EXPECT_NE(dup->lock, src->lock);
    ASSERT_NE(dup->op, nullptr);
    EXPECT_NE(dup->op, src->op);
    EXPECT_EQ(*static_cast<int *>(dup->op), 42);
    EXPECT_EQ(dup_calls, 1);
    ASSERT_NE(dup->udh, nullptr);
    EXPECT_NE(dup->udh, src->udh);
    EXPECT_EQ(dup->udh->destport, 2948);
    EXPECT_EQ(opt(dup, QSP_KW_SOURCEADDR), "123");
    EXPECT_EQ(opt(dup, QSP_KW_MESSAGE), "text");
    EXPECT_EQ(opt(dup, QSP_KW_ORIGIN), "web");
    EXPECT_EQ(opt(dup, QSP_KW_REMOTEIP), "127.0.0.1");
    EXPECT_EQ(qsp_oh_get_deleted(&dup->oh, QSP_KW_SUBJECT), nullptr);
    // Starts with a value the copy must not have, so the check also fails if the loop never meets
    // the source address. Copied options count as new because nothing of the copy has been stored
    // yet.
    qsp_state_t state = QSP_STATE_SAVED;
    qe_foreach_option(
        dup,
        [](qsp_option_t *o, void *arg) {
            if (o->key == QSP_KW_SOURCEADDR) *static_cast<qsp_state_t *>(arg) = o->state;
        },
        &state);
    EXPECT_EQ(state, QSP_STATE_NEW);
    // Independent values: changing the copy leaves the source alone.
    qe_option_replace(dup, QSP_KW_SOURCEADDR, "999");
    qe_option_replace(dup, QSP_KW_ORIGIN, "app");
    EXPECT_EQ(opt(src, QSP_KW_SOURCEADDR), "123");
    EXPECT_EQ(opt(src, QSP_KW_ORIGIN), "web");
    qe_free2(dup, 0);
    qe_free2(src, 0);  // ASan: nothing released twice, nothing leaked
}

// Without op_dup there is no way to copy the attachment. Sharing the pointer would make both
// entries call op_free on it, so the copy gets none.
TEST(QeDuplicate, WithoutOpDupTheCopyHasNoOp) {
    QE *src = qe_create();
    src->op = malloc(4);
    src->op_free = op_free;
    QE *dup = qe_duplicate(src);
    EXPECT_EQ(dup->op, nullptr);
    qe_free2(dup, 0);
    qe_free2(src, 0);
    EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

}  // namespace

namespace {

// Two entries with the same id in one queue (a legacy file loaded twice):
// emptying the queue still reaches every entry.
TEST(QeClear, DuplicateIdsAreAllReleased) {
    list_t *l = list_create(LISTTYPE_AVL_BRISK, queuecompare, nullptr);
    const char *ids[] = {"151676257758", "1", "146231", "1"};
    for (int i = 0; i < 4; i++) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, ids[i]);
        // Gives the second entry with id 1 another priority, so the two equal ids do not have
        // equal sort data. All four must be saved and released, the repeated id included.
        if (i == 3) qe_option_addint(qe, QSP_KW_QPRIORITY, 1);
        list_insert(l, qe);
    }
    StubStore store;
    queue_clear(nullptr, l, 1);
    EXPECT_EQ(list_size(l), 0);
    EXPECT_EQ(StubStore::saved.size(), 4u);  // ASan: none leaked
    list_destroy(l);
}

}  // namespace
