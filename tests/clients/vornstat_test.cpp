// vornstat: the report walkers on answers built here, and the tool against
// a raw QSP server (terminal widths, refusals, the command line).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "clients_support.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "tools/vornstat/report.h"

namespace {

using clienttest::ClientDir;
using clienttest::conn;
using clienttest::frame;
using clienttest::RawServer;
using clienttest::operator+;
using kv = std::pair<int, std::string>;

// Turns a list of key/value pairs into the option list that the report functions read, and
// releases it when the object goes out of scope. The pairs are added in list order, and that order
// is part of the test data. Keys repeat, and position tells whose value it is: in CONNECTORS the
// first 83 after "held" is the state of the connector, while the 83 that follows a 91 is the state
// of that instance.
class Answer {
public:
    explicit Answer(const std::vector<kv> &options) {
        // Runs for each Answer built, so it is called many times in one test process.
        qsp_init_options();
        qsp_oh_init(&oh_, 16);
        for (const auto &o : options) qsp_option_add(&oh_, o.first, o.second.c_str());
    }
    ~Answer() { qsp_oh_destroy(&oh_); }
    // The pointer is valid only while this Answer lives, so tests keep the Answer in a local
    // variable beside the call that reads it.
    const qsp_oh_t *get() const { return &oh_; }

private:
    qsp_oh_t oh_;
};

// Hands the callback a stream that writes to memory and returns what was written, so that a report
// can be compared as one string.
template <typename F>
std::string capture(F f) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    f(out);
    // The stream must be closed before buf and len are read: open_memstream brings them up to date
    // only on a flush or close. The buffer then belongs to the caller, which is why it is copied
    // and freed.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Two connectors: "held" idle and on hold with a queue limit, "gone" dead
// after a forced close with no averages above zero; "held" has two
// instances of two users.
const std::vector<kv> CONNECTORS = {
    {59, "held"},
    {87, "2"},
    {84, "8"},
    {85, "2"},
    {120, "1"},
    {83, "18"},  // IDLE + hold
    {86, "3"},
    {204, "10"},
    {88, "1.50"},
    {89, "0.25"},
    {90, "0.01"},
    {91, "0"},
    {83, "8"},
    {123, "3"},
    {34, "127.0.0.1"},
    {22, "alice"},
    {88, "1.50"},
    {89, "0.25"},
    {90, "0.01"},
    {91, "1"},
    {83, "8"},
    {123, "1"},
    {22, "bob"},
    {88, "0.00"},
    {89, "0.00"},
    {90, "0.00"},
    {59, "gone"},
    {87, "1"},
    {84, "1"},
    {85, "1"},
    {83, "4100"},  // DEAD + forced close
    {86, "0"},
    {88, "0.00"},
    {89, "0.00"},
    {90, "0.00"},
    {59, "third-with-a-long-name"},
    {87, "7"},
    {84, "99"},
    {83, "2"},
    {86, "5"},
    {88, "2.00"},
    {89, "1.00"},
    {90, "0.50"},
};

// The four samples fit the terminal columns minus 66, held between 14 and 30: 90 gives 24, 200
// would give 134 and is cut to 30, 20 is raised to 14. In the INDEX layout the separator and the
// other columns take 65 characters, so a name column of 14 makes a header of 79, which fits 80
// columns.
TEST(VornstatReport, NameColumnFollowsTheTerminal) {
    EXPECT_EQ(vornstat_namewidth(80), 14);
    EXPECT_EQ(vornstat_namewidth(200), 30);
    EXPECT_EQ(vornstat_namewidth(90), 24);
    EXPECT_EQ(vornstat_namewidth(20), 14);
}

// Checks the detailed list against one full text. The state values are sums of flags: 18 is 2
// (IDLE) plus 16, shown as "*", and 4100 is 4 (DEAD) plus 4096, shown as "!". INST comes from key
// 85 and the instance lines from the 91 groups, so "gone" can show 1 and still print "No
// instances". Instances are printed from 1 although key 91 counts from 0, and bob's line has no IP
// part because his group has no key 34.
TEST(VornstatReport, ConnectorRowsAndInstances) {
    Answer a(CONNECTORS);
    vornstat_settings_t s;
    s.detailed = 1;
    // A fixed width cuts longer names: "third-with-a-long-name" becomes the 14 characters
    // "third-with-a-l". That connector also has type 7 and protocol 99, which come out as UNK and
    // as blanks.
    s.namewidth = 14;
    std::string got = capture([&](FILE *out) { vornstat_connectors(a.get(), &s, out); });
    EXPECT_EQ(got,
              "NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "held               0 OUT  SMPP     2    1 IDLE*    3/10    1.50    0.25    0.01\n"
              "Instance: 1, state: BOUND, MODE: TRX, IP: 127.0.0.1, username: alice, mps: 1.50 "
              "0.25 0.01\n"
              "Instance: 2, state: BOUND, MODE: TX, username: bob, mps: 0.00 0.00 0.00\n"
              "gone               1 IN   QSP      1    0 DEAD!       0    0.00    0.00    0.00\n"
              "No instances\n"
              "third-with-a-l     2 UNK  "
              "         0    0 IDLE        5    2.00    1.00    0.50\n"
              "No instances\n");
}

// Combines the filters with automatic name sizing. "gone" is dropped because its three averages
// are zero. The user filter removes bob's instance line but leaves the row of the connector alone,
// so INST still says 2. "third-with-a-long-name" stays in the list although it has no instance of
// alice.
TEST(VornstatReport, InactiveHiddenAndUserFilter) {
    Answer a(CONNECTORS);
    vornstat_settings_t s;
    s.skip_inactive = 1;
    s.detailed = 1;
    s.selected_user = "alice";
    s.format = 2;
    std::string got = capture([&](FILE *out) { vornstat_connectors(a.get(), &s, out); });
    // Piped: the longest name plus 1; format 2 has no INDEX but INUSE.
    EXPECT_EQ(
        got,
        "NAME                    TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M "
        "AVG 15M\n"
        "held                    OUT  SMPP     2     0    1 IDLE*    3/10    1.50    0.25    0.01\n"
        "Instance: 1, state: BOUND, MODE: TRX, IP: 127.0.0.1, username: alice, mps: 1.50 0.25 "
        "0.01\n"
        "third-with-a-long-name  UNK         "
        "  0     0    0 IDLE        5    2.00    1.00    0.50\n"
        "No instances\n");
    // The INDEX of a row after a hidden connector still counts it.
    s.format = 1;
    // Without details only the rows are left, and the same settings object is used again, so
    // skip_inactive still hides "gone".
    s.detailed = 0;
    got = capture([&](FILE *out) { vornstat_connectors(a.get(), &s, out); });
    // The name has 22 characters in a column of 23, then comes a separator and the INDEX
    // right-aligned in 5. That makes six spaces before the 2; an INDEX counted over the visible
    // rows would be 1.
    EXPECT_NE(got.find("third-with-a-long-name      2 UNK"), std::string::npos) << got;
}

// --nz keeps a connector with an average above 0.005 and hides every other
// one, also one that holds queued messages (QSIZE of the full list shows
// those). The INDEX of the last row counts the hidden ones.
TEST(VornstatReport, ActiveOnlyKeepsTrafficNotQueues) {
    // One average above the limit is enough, whichever of the three it is. The pair 0.004 and
    // 0.006 brackets the limit from both sides, and the rows with a queue of 4 or of 1 out of 10
    // show that queued messages do not count.
    const struct {
        const char *qsize, *max, *q1, *q5, *q15;
        bool shown;
    } cases[] = {
        {"0", nullptr, "0.00", "0.00", "0.00", false},
        {"4", nullptr, "0.00", "0.00", "0.00", false},
        {"1", "10", "0.00", "0.00", "0.00", false},
        {"4", nullptr, "0.01", "0.00", "0.00", true},
        {"0", nullptr, "0.00", "0.01", "0.00", true},
        {"0", nullptr, "0.00", "0.00", "0.01", true},
        {"0", nullptr, "0.004", "0.00", "0.00", false},
        {"0", nullptr, "0.006", "0.00", "0.00", true},
    };
    for (const auto &c : cases) {
        // Builds connector "c" from the case. Its type, protocol and state stay the same, so its
        // row differs only in the queue and the averages.
        std::vector<kv> options = {{59, "c"}, {87, "2"}, {84, "8"},
                                   {85, "1"}, {83, "2"}, {86, c.qsize}};
        // The queue limit has to be added before the next key 59, because options after that key
        // belong to connector "d".
        if (c.max != nullptr) options.push_back({204, c.max});
        options.insert(options.end(), {{88, c.q1},
                                       {89, c.q5},
                                       {90, c.q15},
                                       {59, "d"},
                                       {86, "0"},
                                       {88, "1.00"},
                                       {89, "0.00"},
                                       {90, "0.00"}});
        // Built anew for each case, so no options are carried over from the one before.
        Answer a(options);
        vornstat_settings_t s;
        s.skip_inactive = 1;
        // With a width of 4 the start of a row is predictable: "c", three spaces of padding, a
        // separator, then the INDEX right-aligned in 5.
        s.namewidth = 4;
        std::string got = capture([&](FILE *out) { vornstat_connectors(a.get(), &s, out); });
        // The newline in front ties the match to the start of a row. The text stops before the
        // queue figures, so one pattern serves the cases with and without a queue limit.
        EXPECT_EQ(got.find("\nc        0 OUT  SMPP     1    0 IDLE   ") != std::string::npos,
                  c.shown)
            << c.qsize << " " << c.q1 << " " << c.q5 << " " << c.q15 << "\n"
            << got;
        // "d" has an average of 1.00 and is shown in each case. Its INDEX stays 1 even when "c"
        // above it is hidden.
        EXPECT_NE(got.find("\nd        1 "), std::string::npos) << got;
    }
}

// With --entry the answer holds one connector: its INDEX is its position
// in the full list.
TEST(VornstatReport, EntryRowKeepsTheListIndex) {
    // Looks names up in the full list. Positions count from 0, hidden or dead connectors included,
    // and an unknown name gives -1.
    Answer list(CONNECTORS);
    const struct {
        const char *name;
        int position;
    } cases[] = {{"held", 0}, {"gone", 1}, {"third-with-a-long-name", 2}, {"none", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(vornstat_connector_position(list.get(), c.name), c.position) << c.name;
    // An answer for a single connector without the keys 88 to 90. The row then ends with a space
    // after QSIZE instead of showing averages of zero. State 4 without the 4096 flag prints DEAD
    // with no "!".
    Answer one({{59, "gone"}, {87, "1"}, {84, "1"}, {85, "1"}, {83, "4"}, {86, "0"}});
    vornstat_settings_t s;
    s.namewidth = 4;
    // Gives the INDEX of the first row. The answer holds one connector, so a plain count would
    // print 0 for "gone" where the full list says 1.
    s.first_index = 1;
    EXPECT_EQ(capture([&](FILE *out) { vornstat_connectors(one.get(), &s, out); }),
              "NAME INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "gone     1 IN   QSP      1    0 DEAD        0 \n");
}

// Database profiles start at key 100 and their instances at key 91. The state numbers are not
// those of connectors: here 1 is BOUND and 2 is ERROR, while a bound connector instance has 8.
// Instance numbers are printed as they came, from 0. No state precedes the first instance, and the
// STATE cell of the profile row is blank.
TEST(VornstatReport, Databases) {
    Answer a({{100, "main"},
              {87, "mysql"},
              {125, "vorn"},
              {85, "2"},
              {91, "0"},
              {83, "1"},
              {91, "1"},
              {83, "2"},
              {100, "spare"},
              {87, "mysql"},
              {125, "other"},
              {85, "0"}});
    vornstat_settings_t s;
    s.detailed = 1;
    std::string got = capture([&](FILE *out) { vornstat_databases(a.get(), &s, out); });
    EXPECT_EQ(got,
              "NAME   INDEX TYPE       DBNAME   INST STATE\n"
              "main       0 mysql      vorn        2        \n"
              "Instance: 0, state: BOUND\n"
              "Instance: 1, state: ERROR\n"
              "spare      1 mysql      other       0        \n"
              "No instances\n");
}

// Checks two reports with nested entries. In the plugin answer the key 88 comes twice: the 1
// before the first instance is the average of the plugin, and the 9 inside instance 0 must not
// replace it in the row. Instance 1 names no client, so that part of its line is left out.
TEST(VornstatReport, PluginsAndGroups) {
    Answer p({{100, "filter"},
              {85, "2"},
              {86, "4"},
              {88, "1"},
              {89, "2"},
              {90, "3"},
              {91, "0"},
              {82, "smsc"},
              {88, "9"},
              {91, "1"}});
    vornstat_settings_t s;
    s.detailed = 1;
    EXPECT_EQ(capture([&](FILE *out) { vornstat_plugins(p.get(), &s, out); }),
              "NAME    INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "filter     2     4    1.00    2.00    3.00\n"
              " Instance 0, client smsc\n"
              " Instance 1\n");
    // For a group of type 0 each member is followed by its weight, and a weight that is not a
    // number prints as 1, as for "B". A group of type 1 lists names only, even though "A" carries
    // a weight there too. Type 7 has no name and no members, so the row of "odd" is padded with
    // blanks up to the CONNECTOR(s) column.
    Answer g({{100, "lb"},
              {87, "0"},
              {91, "0"},
              {82, "A"},
              {32, "2"},
              {91, "1"},
              {82, "B"},
              {32, "x"},
              {100, "fo"},
              {87, "1"},
              {91, "0"},
              {82, "A"},
              {32, "2"},
              {91, "1"},
              {82, "B"},
              {100, "odd"},
              {87, "7"}});
    EXPECT_EQ(capture([&](FILE *out) { vornstat_groups(g.get(), out); }),
              "NAME  TYPE      CONNECTOR(s)\n"
              "lb    LB        A:2, B:1\n"
              "fo    FAILOVER  A, B\n"
              "odd" +
                  std::string(13, ' ') + "\n");
}

// Key 1 comes first for the node itself and then opens each peer. What stands before the second
// key 1 goes into the headline, with the peer count taken from key 85. Key 83 holds text here, not
// a number. A delay of 1 is written in the singular, and a peer without key 225 shows "never".
TEST(VornstatReport, Skein) {
    Answer a({{224, "tcp://10.0.0.1:9000"},
              {1, "1"},
              {85, "2"},
              {1, "2"},
              {224, "tcp://10.0.0.2:9000"},
              {83, "CONNECTED"},
              {225, "1"},
              {123, "AES"},
              {1, "3"},
              {224, "tcp://10.0.0.3:9000"},
              {83, "DOWN"},
              {123, "NONE"}});
    EXPECT_EQ(capture([&](FILE *out) { vornstat_skein(a.get(), out); }),
              "Skein running for node 1 on tcp://10.0.0.1:9000 with 2 peers.\n"
              "ID    URL                  STATE        CRYPTO   DELAY\n"
              "2     tcp://10.0.0.2:9000  CONNECTED    AES      1 second\n"
              "3     tcp://10.0.0.3:9000  DOWN         NONE     never\n");
    // An answer with no options at all stands for a node without this feature and gets a sentence
    // of its own instead of an empty table.
    Answer none({});
    EXPECT_EQ(capture([&](FILE *out) { vornstat_skein(none.get(), out); }),
              "Skein is not configured on this node.\n");
}

// --- the tool --------------------------------------------------------------------

std::string connector_answer() {
    // Writes CONNECTORS in wire form, one "key:value" line per option with the key padded to three
    // digits, so 59 with "held" becomes "059:held". The tool tests thereby read the same data as
    // the report tests.
    std::string lines;
    for (const auto &o : CONNECTORS) {
        // Three digits, the colon and the closing zero need 5 bytes. The keys in CONNECTORS have
        // at most three digits.
        char key[8];
        snprintf(key, sizeof key, "%03d:", o.first);
        lines += key + o.second + "\n";
    }
    return frame(106, lines);
}

// Chooses the answer by the command number at the start of the request. 001 and 003 get fixed
// replies whose 040 is 0, meaning no error, so that each test has to supply only the answer to its
// own query. Whatever else arrives gets info unchanged, which lets a test send a refusal as well.
// The reply numbers are the request numbers plus 100.
std::string server(const std::string &f, int, const std::string &info) {
    if (f.rfind("001\n", 0) == 0) return frame(101, "040:0\n105:1\n");
    if (f.rfind("003\n", 0) == 0) return frame(103, "040:0\n");
    return info;
}

// Runs the real program with a terminal of known size, and then with its output captured, to see
// that the two ways of sizing the name column are chosen correctly.
TEST(VornstatTool, TerminalWidthsAndPipe) {
    RawServer srv([](const std::string &f, int i) { return server(f, i, connector_answer()); });
    ClientDir d;
    // Written as one shell string because script hands its command to a shell after stty has set
    // the width. The runs through d.stat take a list of arguments instead.
    const std::string cmd = std::string(VORNSTAT_PATH) + " --host 127.0.0.1 --port " +
                            std::to_string(srv.port()) + " --username client --password secret";
    // The same widths that vornstat_namewidth gives for 80 and 200 columns.
    for (auto [cols, width] : {std::pair{80, 14}, std::pair{200, 30}}) {
        auto r = clienttest::run(
            "/usr/bin/script",
            {"-qec", "stty cols " + std::to_string(cols) + "; " + cmd, "/dev/null"}, d.env());
        // The -e option makes script return the exit status of the command, so this checks the
        // tool and not only script.
        EXPECT_EQ(r.status, 0) << r.out;
        std::string header = "NAME" + std::string(static_cast<size_t>(width) - 4, ' ') + " INDEX";
        // A terminal turns each newline into "\r\n", hence the different line end from the
        // captured run below.
        EXPECT_NE(r.out.find("Administrator: YES\r\n" + header), std::string::npos) << r.out;
    }
    auto r = d.stat(conn(srv.port()));
    EXPECT_EQ(r.status, 0);
    // Takes the first two lines: the inner find locates the first newline, the outer one the
    // second, and the last + 1 keeps that newline in the result.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
              "Administrator: YES\nNAME                    INDEX TYPE PROTO INST USED STATE   "
              "QSIZE  AVG 1M  AVG 5M AVG 15M\n");
    // --wide on a terminal sizes as piped.
    r = clienttest::run("/usr/bin/script",
                        {"-qec", "stty cols 80; " + cmd + " --wide", "/dev/null"}, d.env());
    EXPECT_NE(r.out.find("NAME                    INDEX"), std::string::npos) << r.out;
}

// The answer of a GETCONNECTORINFO frame: the one connector it names (its
// options up to the next connector), or all of them.
std::string info_for(const std::string &f) {
    // Called for each frame that arrives, also the first ones of a session; server() drops the
    // result for those.
    auto at = f.find("059:");
    if (at == std::string::npos) return connector_answer();
    // Cuts the value out between "059:" and the end of its line. In "006\n059:gone\n" the key is
    // at 4 and the newline at 12, so 12 - 4 - 4 leaves the four characters of "gone".
    std::string name = f.substr(at + 4, f.find('\n', at) - at - 4);
    std::string lines;
    bool inside = false;
    for (const auto &o : CONNECTORS) {
        // Set again at each key 59, so copying starts at the wanted connector and stops at the
        // next one.
        if (o.first == 59) inside = o.second == name;
        if (!inside) continue;
        char key[8];
        snprintf(key, sizeof key, "%03d:", o.first);
        lines += key + o.second + "\n";
    }
    // A name that matched nothing leaves lines empty. The reply is then error 5, which the tool
    // reports as "err 5".
    return frame(106, lines.empty() ? "040:5\n" : lines);
}

// Returns the report line of one connector without its newline, or an empty string when there is
// none. The newline before the name and the space after it keep the match to a whole name at the
// start of a line.
std::string row_of(const std::string &out, const std::string &name) {
    auto at = out.find("\n" + name + " ");
    return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// --entry shows the row the full list shows, INDEX included; the request
// still names the connector, and the list is asked for after it.
TEST(VornstatTool, EntryRowEqualsTheListRow) {
    // One server serves the whole test and its list of frames keeps growing, so the later checks
    // pick out a run by the position at which it began.
    RawServer srv([](const std::string &f, int i) { return server(f, i, info_for(f)); });
    ClientDir d;
    auto full = d.stat(conn(srv.port()));
    ASSERT_EQ(full.status, 0) << full.out;
    for (const char *name : {"held", "gone", "third-with-a-long-name"}) {
        auto r = d.stat(conn(srv.port()) + std::vector<std::string>{"--entry", name});
        EXPECT_EQ(r.status, 0) << r.out;
        // The name column is sized to the one name here: compare from INDEX on.
        std::string listed = row_of(full.out, name), shown = row_of(r.out, name);
        // Two rows that were not found would be two empty strings and compare as equal, so both
        // must be present first.
        ASSERT_FALSE(listed.empty() || shown.empty()) << full.out << r.out;
        EXPECT_EQ(vornd_test::words(shown), vornd_test::words(listed)) << r.out;
    }
    // The queries of the last run, then of a run with an unknown name: the
    // server refuses that one, and no list is asked for.
    auto queries = [&](size_t from) {
        std::vector<std::string> q;
        auto f = srv.frames();
        for (size_t i = from; i < f.size(); i++)
            if (f[i].rfind("006\n", 0) == 0) q.push_back(f[i]);
        return q;
    };
    // The full list made one query and each of the three --entry runs made two, first with the
    // name and then without: 1 + 3 * 2 = 7. Number 5 is therefore the named query of the last run
    // and number 6 its list query.
    EXPECT_EQ(queries(0).size(), 7u);
    EXPECT_EQ(queries(0).back(), "006\n");
    EXPECT_EQ(queries(0).at(5), "006\n059:third-with-a-long-name\n");
    // Counts all frames, not only the queries, because queries() uses the number as an index into
    // frames().
    const size_t before = srv.frames().size();
    auto r = d.stat(conn(srv.port()) + std::vector<std::string>{"--entry", "none"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "Administrator: YES\nOperation failed, err 5.\n");
    EXPECT_EQ(queries(before), std::vector<std::string>{"006\n059:none\n"});
    // --format 2 has no INDEX: no list is asked for.
    const size_t before2 = srv.frames().size();
    r = d.stat(conn(srv.port()) + std::vector<std::string>{"--entry", "gone", "-f", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(queries(before2), std::vector<std::string>{"006\n059:gone\n"});
}

// The server here ignores the name and sends both instances of "held", and the query carries no
// user. That alice is absent from the output shows that the tool itself applies --client.
TEST(VornstatTool, EntryAndClientOptionsReachTheServer) {
    RawServer srv([](const std::string &f, int i) { return server(f, i, connector_answer()); });
    ClientDir d;
    auto r = d.stat(conn(srv.port()) + std::vector<std::string>{"--entry", "held", "-c", "bob"});
    EXPECT_EQ(r.status, 0);
    // Frame 0 belongs to the start of the session, so the query is the second frame.
    EXPECT_EQ(srv.frames().at(1), "006\n059:held\n");
    // --client implies --detailed: only bob's instance line.
    EXPECT_NE(r.out.find("Instance: 2, state: BOUND, MODE: TX, username: bob"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("alice"), std::string::npos) << r.out;
}

// Runs one refusal or empty answer per query type. Status 6 goes with an error number from the
// server and 5 with no answer at all, while an empty skein answer counts as success. Error 5 reads
// as "not found" only when --entry named a database profile; without it the plain number is
// printed.
TEST(VornstatTool, RefusalsAndNoAnswer) {
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{}, frame(106, "040:10\n"), 6, "Administrator: YES\nOperation failed, err 10.\n"},
        {{"--db", "--entry", "x"},
         frame(131, "040:5\n"),
         6,
         "Administrator: YES\nDatabase profile `x' not found\n"},
        {{"--db"}, frame(131, "040:5\n"), 6, "Administrator: YES\nOperation failed, err 5.\n"},
        {{"--plugin"}, frame(136, "040:6\n"), 6, "Operation failed, err 6.\n"},
        {{"--groups"}, "close", 5, "No response from server.\n"},
        {{"--skein"}, frame(138, ""), 0, "Skein is not configured on this node.\n"},
    };
    for (const auto &c : cases) {
        // Each case has its own server, since the answer is fixed when the server is built. The
        // lambda refers to c, which outlives the server.
        RawServer srv([&](const std::string &f, int i) { return server(f, i, c.answer); });
        ClientDir d;
        auto r = d.stat(conn(srv.port()) + c.args);
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}

// Checks what is decided from the arguments alone. A bad value or a missing argument ends with
// status 1, an unknown option with 4, and help with 0.
TEST(VornstatTool, CommandLine) {
    ClientDir d;
    // This test starts no server on the port. The message about --format, and not one about the
    // connection, shows that the value is checked before the tool needs an answer.
    const int closed = clienttest::free_port();
    auto r = d.stat(conn(closed) + std::vector<std::string>{"--format", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The --format option value must be 1 or 2.\n");
    r = d.stat({"--bogus"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out,
              "Invalid option --bogus\nRun \"vornstat --help\" for more information on options.\n"
              "Wrong arguments\n");
    r = d.stat({"--entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Option --entry requires an argument.\n");
    r = d.stat({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Syntax:\nvornstat [options]\n\nOptions:\n--host <host>         Server "
                         "hostname/IP\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("--client|-c <name>    Show only connections by the given client\n"),
              std::string::npos);
}

}  // namespace
