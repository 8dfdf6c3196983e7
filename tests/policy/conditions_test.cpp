// Condition lines and filter lists (CHARGES files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "conntest.h"
#include "message/qe.h"
#include "policy/conditions.h"

namespace {

// Owns one message for the length of a scope. Pass m.qe on, not a Msg by value: the copy's
// destructor would free the same message.
struct Msg {
    QE *qe = qe_create();
    Msg(const char *dest, int msgtype = 1) {
        qe_option_add(qe, QSP_KW_DESTADDR, dest);
        qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
        qe_option_addint(qe, QSP_KW_MSGTYPE, msgtype);
    }
    ~Msg() { qe_free0(qe); }
};

// Returns -1 for a line that does not parse, so a syntax error cannot be taken for a condition
// that fails (0).
int holds(const char *line, const QE *qe) {
    pbuf_t *c = conditions_parse(line);
    if (c == nullptr) return -1;
    int r = conditions_match(c, qe);
    conditions_free(c);
    return r;
}

TEST(Conditions, Match) {
    Msg m("46701234");
    qe_option_add(m.qe, QSP_KW_SMPPOPTION, "0x1400:abc");
    qe_option_add(m.qe, QSP_KW_SMPPOPTION, "5121:def");
    qe_option_add_custom(m.qe, "campaign", 8, "x", 1);
    // A comma joins conditions that must all hold. ^ tests the start of the value, $ its end and ~
    // a regular expression. Keys may be names or numbers, and 0x1401 is 4096 + 1024 + 1 = 5121, so
    // it finds the option stored in decimal above with the value def, not the abc under 0x1400.
    struct {
        const char *line;
        int want;
    } rows[] = {
        {"DESTADDR^46,MSGTYPE=1", 1},
        {"DESTADDR^47,MSGTYPE=1", 0},
        {"DESTADDR^46,MSGTYPE=2", 0},
        {"DESTADDR$1234", 1},
        {"DESTADDR$46701234x", 0},
        {"DESTADDR=46701234", 1},
        {"DESTADDR = 46701234", 1},
        {"DESTADDR=46701234 ,MSGTYPE=1", 0},  // the blank belongs to the value
        {"DESTADDR>4", 1},
        {"DESTADDR<4", 0},
        {"MSGTYPE<2", 1},
        {"MSGTYPE>0", 1},
        {"MSGTYPE>1", 0},
        {"MSGTYPE^1", 1},
        {"8=46701234", 1},    // key by number
        {"0x8=46701234", 1},  // hexadecimal
        {"SOURCEADDR~^[0-9]+$", 1},
        {"SOURCEADDR~^[a-z]+$", 0},
        {"MSGTYPE~1", 0},  // not for numbers
        {"0x1400=abc", 1},
        {"0x1401=abc", 0},
        {"0x1401=def", 1},  // 5121
        {"0x1400^ab", 1},
        {"*campaign=x", 1},
        {"*camp=x", 0},
        {"*campaign=y", 0},
        // An option the message does not carry: both sides empty.
        {"SUBJECT=x", 1},
        {"SUBJECT^x", 1},
        {"SUBJECT$x", 1},
        {"SUBJECT<x", 0},
        {"SUBJECT>x", 0},
        {"SUBJECT~^$", 1},
        {"SUBJECT~x", 0},
        // A line that ends after the operator: that condition is dropped.
        {"DESTADDR^46,MSGTYPE=", 1},
        {"DESTADDR^46, MSGTYPE=1", 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(holds(r.line, m.qe), r.want);
    }
}

TEST(Conditions, RegexpOnNumberWarns) {
    Msg m("46");
    log_lines log;
    // The result is 0 and not -1: the line parses, and the number is refused only when it is
    // matched. The log names MSGTYPE by its number, 25.
    EXPECT_EQ(holds("MSGTYPE~1", m.qe), 0);
    EXPECT_NE(log.stop().find("unsupported value type for regexp matching of key 25"),
              std::string::npos);
}

TEST(Conditions, CustomNameDiffers) {
    Msg m("46");
    qe_option_add_custom(m.qe, "camp", 4, "x", 1);
    // camp is a prefix of campaign, so the whole name has to be compared, not just the stored
    // length.
    EXPECT_EQ(holds("*campaign=x", m.qe), 0);
    Msg none("46");
    // A missing custom option fails the condition, unlike a missing SUBJECT in the table above,
    // where = holds.
    EXPECT_EQ(holds("*campaign=x", none.qe), 0);
}

TEST(Conditions, ParseErrors) {
    // The position is where parsing stopped, counted from 0. NOSUCHKEY has nine letters, so the
    // unknown name is reported at 9, and DESTADDR has eight, so a bad operator is reported at 8.
    // In "DESTADDR=1," the key after the comma is missing at 11, the end of the line.
    struct {
        const char *line, *log;
    } rows[] = {
        {" DESTADDR=1", "parse error at pos 0"},
        {"NOSUCHKEY=1", "parse error at pos 9"},
        {"DESTADDR!1", "unknown operator at pos 8"},
        {"DESTADDR", "unknown operator at pos 8"},
        {"DESTADDR=1,", "parse error at pos 11"},
        {"DESTADDR~(", "regexp `(' error at"},
        {"", "parse error at pos 0"},
        {"300=1", "parse error"},
        {"*=1", "parse error"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        log_lines log;
        EXPECT_EQ(conditions_parse(r.line), nullptr);
        EXPECT_NE(log.stop().find(r.log), std::string::npos);
    }
    EXPECT_EQ(conditions_parse(nullptr), nullptr);
    Msg m("1");
    // No conditions at all means a match, although an empty line is a parse error.
    EXPECT_EQ(conditions_match(nullptr, m.qe), 1);
}

TEST(Conditions, CatastrophicPatternIsNoMatch) {
    // Each a can match either branch, so 40 of them give about 2^40 ways to try before the !
    // defeats them all. The match limit ends the search, and that counts as no match.
    Msg m((std::string(40, 'a') + "!").c_str());
    log_lines log;
    EXPECT_EQ(holds("DESTADDR~^(a|a)+$", m.qe), 0);
    EXPECT_NE(log.stop().find("hit the match limit"), std::string::npos);
}

class Charges : public ::testing::Test {
protected:
    std::string dir;
    char *saved = nullptr;
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-charges-XXXXXX";
        dir = mkdtemp(tmpl);
        saved = vorndir;
        // The global points into the buffer of dir, so dir must not change until TearDown has put
        // the old value back.
        vorndir = const_cast<char *>(dir.c_str());
    }
    void TearDown() override {
        vorndir = saved;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
    }
    static std::string price(filterlist_t *l, const QE *qe) {
        vbuf_t r;
        vbuf_init0(&r);
        std::string out = filterlist_match(l, qe, &r) ? std::string(vbuf_notnull(&r)) : "none";
        vbuf_freeptr(&r);
        return out;
    }
};

TEST_F(Charges, FirstMatchingLineWins) {
    // Lists are kept by name, as the repeated lookup below shows, so a name with the process id
    // and a letter of its own keeps the tests apart.
    std::string name = "charges-" + std::to_string(getpid()) + "-a";
    write(name, "# prices\n0.05\tDESTADDR^46\n\n0.10\tMSGTYPE=1\n");
    filterlist_t *l = filterlist_findbyname(name.c_str());
    EXPECT_EQ(filterlist_findbyname(name.c_str()), l);
    Msg se("46701"), other("4479"), bin("4479", 2);
    // 46701 satisfies both rows and gets the first price. 4479 falls through to MSGTYPE=1, and
    // with type 2 nothing is left to match.
    EXPECT_EQ(price(l, se.qe), "0.05");
    EXPECT_EQ(price(l, other.qe), "0.10");
    EXPECT_EQ(price(l, bin.qe), "none");
    EXPECT_EQ(price(nullptr, se.qe), "none");
    EXPECT_EQ(price(l, nullptr), "none");
    EXPECT_EQ(filterlist_findbyname(nullptr), nullptr);
}

TEST_F(Charges, LineWithoutTabIsRetriedPerLookup) {
    std::string name = "charges-" + std::to_string(getpid()) + "-b";
    write(name, "0.05\tDESTADDR^46\n0.10 MSGTYPE=1\n");
    filterlist_t *l = filterlist_findbyname(name.c_str());
    Msg se("46701");
    {
        log_lines log;
        EXPECT_EQ(price(l, se.qe), "none");
        EXPECT_NE(log.stop().find("missing Tab on line 2"), std::string::npos);
    }
    write(name, "0.05\tDESTADDR^46\n0.10\tMSGTYPE=1\n");
    EXPECT_EQ(price(l, se.qe), "0.05");  // read again without a refresh
}

TEST_F(Charges, EditedFileIsReadAfterRefresh) {
    std::string name = "charges-" + std::to_string(getpid()) + "-c";
    write(name, "0.05\tDESTADDR^46\n");
    filterlist_t *l = filterlist_findbyname(name.c_str());
    Msg se("46701");
    EXPECT_EQ(price(l, se.qe), "0.05");
    write(name, "0.07\tDESTADDR^46\n");
    // Rows that were read successfully stay in use until a refresh; only a failed read is tried
    // again by itself.
    EXPECT_EQ(price(l, se.qe), "0.05");
    filterlists_refresh();
    EXPECT_EQ(price(l, se.qe), "0.07");
}

TEST_F(Charges, MissingFileAndEmptyConditionLine) {
    std::string name = "charges-" + std::to_string(getpid()) + "-d";
    // The list can be had before its file exists, because the file is opened at the first match.
    filterlist_t *l = filterlist_findbyname(name.c_str());
    Msg se("46701");
    {
        log_lines log;
        EXPECT_EQ(price(l, se.qe), "none");
        EXPECT_NE(log.stop().find("can't open"), std::string::npos);
    }
    // A row whose condition line ends after the operator holds for all.
    write(name, "0.02\tDESTADDR=\n");
    EXPECT_EQ(price(l, se.qe), "0.02");
}

// Lookups beside refreshes: the rows a lookup walks are never replaced
// under it (run under ThreadSanitizer too).
TEST_F(Charges, LookupsBesideRefreshes) {
    std::string name = "charges-" + std::to_string(getpid()) + "-e";
    write(name, "0.05\tDESTADDR^46\n0.10\tMSGTYPE=1\n");
    filterlist_t *l = filterlist_findbyname(name.c_str());
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            Msg se("46701");
            for (int i = 0; i < 300; i++)
                if (price(l, se.qe) != "0.05") bad = true;
        });
    for (int i = 0; i < 100; i++) filterlists_refresh();
    // The threads are joined before TearDown removes the directory, since a lookup after a refresh
    // reads the file again.
    for (auto &t : threads) t.join();
    EXPECT_FALSE(bad);
}

}  // namespace
