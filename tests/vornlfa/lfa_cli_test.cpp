// The program on its command line: option messages, standard output and
// error apart, the exit status, and the choice and order of the log files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lfa_test.h"

using lfatest::lines_with;
using lfatest::pdu_line;
using lfatest::slurp;
using lfatest::TempDir;

namespace {

struct RunResult {
    std::string out, err;
    int status = -1;
};

// Runs the program with VORNDIR as given ("" leaves it unset).
RunResult run(const std::string &vorndir, const std::string &args) {
    TempDir tmp;
    const std::string cmd =
        (vorndir.empty() ? std::string("env -u VORNDIR ") : "env VORNDIR='" + vorndir + "' ") +
        "TZ=UTC " + VORNLFA_BIN + " " + args + " >" + tmp.dir + "/out 2>" + tmp.dir + "/err";
    RunResult r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(tmp.dir + "/out");
    r.err = slurp(tmp.dir + "/err");
    return r;
}

void set_mtime(const std::string &path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LfaCli, Options) {
    struct Case {
        std::string args, out, err;
    };
    const std::string bin = VORNLFA_BIN;
    const std::string close = "vorn_close_sessions: closing sessions on 0 connectors\n";
    const Case cases[] = {
        {"-e x -t 2 /dev/null",
         bin + ": will use tolerance 2.00\nprocess_file: /dev/null\n" + close,
         bin + ": unknown option key `e'\n"},
        {"-k DESTADDR /dev/null",
         bin + ": the -k parameter must be 'key=value'\nprocess_file: /dev/null\n" + close, ""},
        {"-k DESTADDR=1=2 -s op -x /dev/null",
         bin + ": will only examine entries where key `DESTADDR' is `1=2'\n" + bin +
             ": will split on key `op'\n" + "process_file: /dev/null\n" + close,
         bin + ": unknown option key `x'\n"},
        {"/dev/null -t", "process_file: /dev/null\n" + close, bin + ": unknown option key `t'\n"},
        {"/nonexistent/file", "process_file: /nonexistent/file\n" + close, ""},
    };
    for (const Case &k : cases) {
        const RunResult r = run("/nonexistent", k.args);
        EXPECT_EQ(r.status, 0) << k.args;
        EXPECT_EQ(r.out, k.out) << k.args;
        EXPECT_EQ(r.err, k.err) << k.args;
    }
}

// No log to read is an error that names what is missing and the key that
// makes a connector write it.
TEST(LfaCli, NoDirectory) {
    const RunResult r = run("/nonexistent", "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "vornlfa:scan: can not open directory `/nonexistent/log/'\n");
    EXPECT_EQ(r.err, std::string(VORNLFA_BIN) +
                         ": no PDU log in `/nonexistent/log/': a connector writes "
                         "log/pdu.<name> there when its section sets PDULOG=1\n");
}

TEST(LfaCli, Help) {
    for (const char *args : {"--help", "-h", "-t 2 --help"}) {
        const RunResult r = run("/nonexistent", args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out.rfind("Syntax:\nvornlfa [options] [logfile ...]\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("PDULOG=1"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // The value of -c is a connector name, whatever it looks like.
    const RunResult r = run("/nonexistent", "-c -h");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no PDU log `/nonexistent/log/pdu.-h' for connector `-h'"),
              std::string::npos)
        << r.err;
}

// Every file of a rotation set holds one round trip on its own instance,
// so the "clears instance" order shows the order of reading... and the
// instance of each file names it.
class LfaFiles : public ::testing::Test {
protected:
    TempDir tmp;
    std::string logdir;
    void SetUp() override {
        logdir = tmp.dir + "/log";
        mkdir(logdir.c_str(), 0700);
    }
    // A file whose single round trip is on instance inst of connector name.
    std::string put(const std::string &file, const std::string &name, int inst, time_t mtime) {
        const std::string id = name + "," + std::to_string(inst);
        const std::string path = tmp.write(
            "log/" + file,
            pdu_line("2024-03-05 12:00:00.000000", id, "Write", "SUBMIT_SM", "trn:1") +
                pdu_line("2024-03-05 12:00:00.000010", id, "Read", "SUBMIT_SM_RESP", "trn:1"));
        set_mtime(path, mtime);
        return path;
    }
};

TEST_F(LfaFiles, DirectoryScanReadsRotationSetsOldestFirst) {
    put("pdu.A.2", "A", 2, 1000);
    put("pdu.A.1", "A", 1, 2000);
    put("pdu.A", "A", 0, 5000);
    put("pdu.b.c", "bc", 1, 100);
    put("pdu.B", "B", 7, 4000);
    const RunResult r = run(tmp.dir, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_with(r.out, "process_file"),
              (std::vector<std::string>{"process_file: " + logdir + "/pdu.B",
                                        "process_file: " + logdir + "/pdu.A"}));
    // Connectors newest first: A, then B; A's sessions in instance order.
    EXPECT_EQ(lines_with(r.out, "clears instance"),
              (std::vector<std::string>{
                  "lfa_connector_remove_session: connector `A' clears instance 0",
                  "lfa_connector_remove_session: connector `A' clears instance 1",
                  "lfa_connector_remove_session: connector `A' clears instance 2",
                  "lfa_connector_remove_session: connector `B' clears instance 7"}));
    // A's rotations were read .2, .1, base: the day's first answer is .2's.
    EXPECT_EQ(lines_with(r.out, "stats before").size(), 4u);
    EXPECT_TRUE(lines_with(r.out, "connector `bc'").empty());
}

TEST_F(LfaFiles, ConnectorOptionTakesBaseAndRotationsAsSingleFiles) {
    put("pdu.A", "A", 0, 3000);
    put("pdu.A.1", "A", 1, 2000);
    put("pdu.A.2", "A", 2, 1000);
    put("pdu.A.4", "A", 4, 500);  // after the gap: not taken
    const RunResult r = run(tmp.dir, "-c A");
    EXPECT_EQ(lines_with(r.out, "process_file"),
              (std::vector<std::string>{"process_file: " + logdir + "/pdu.A.2",
                                        "process_file: " + logdir + "/pdu.A.1",
                                        "process_file: " + logdir + "/pdu.A"}));
}

TEST_F(LfaFiles, ConnectorWithoutLogIsAnError) {
    put("pdu.Z.1", "Z", 1, 1000);
    put("pdu.Y", "Y", 1, 2000);
    const RunResult r = run(tmp.dir, "-c Z");
    EXPECT_EQ(r.status, 1);
    // Another connector's log does not stand in for the one asked for.
    EXPECT_TRUE(lines_with(r.out, "process_file").empty()) << r.out;
    EXPECT_EQ(r.err, std::string(VORNLFA_BIN) + ": no PDU log `" + logdir +
                         "/pdu.Z' for connector `Z': the connector writes it when its section "
                         "sets PDULOG=1\n");
    // A directory without any PDU log.
    TempDir empty;
    mkdir((empty.dir + "/log").c_str(), 0700);
    const RunResult none = run(empty.dir, "");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no PDU log in `" + empty.dir + "/log/'"), std::string::npos)
        << none.err;
}

TEST_F(LfaFiles, ArgumentsOrderedByModificationTime) {
    const std::string late = put("late", "L", 1, 9000);
    const std::string early = put("early", "E", 1, 1000);
    const RunResult r = run(tmp.dir, late + " " + early + " " + tmp.dir + "/gone");
    EXPECT_EQ(lines_with(r.out, "process_file"),
              (std::vector<std::string>{"process_file: " + early, "process_file: " + late,
                                        "process_file: " + tmp.dir + "/gone"}));
}

}  // namespace
