// vornd command line: help, banner, invalid options, --seqno and the exit
// statuses of a configuration or spool directory that cannot be used.
#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include "vornd_harness.h"

using namespace vornd_test;

namespace {

// Expected text of the help output after the banner. HelpInEveryForm and HelpEndsTheCommandLine
// compare it with what expect_banner returns, so the match is exact to the last byte: a new
// option, a changed column or a lost newline in the daemon's help has to be repeated here.
const char *const kHelpBody =
    "Syntax:\nvornd [options]\n\n"
    "Options:\n"
    "--help         Display this help information\n"
    "--refresh      Refresh running server\n"
    "--reload       Refresh running server, keeping all connectors open\n"
    "--stop         Stop running server\n"
    "--version      Display version information\n"
    "--debug        Set debug level to DEBUG\n"
    "--fg           Run in foreground\n"
    "--upgradedb    Upgrade the database schema\n"
    "--upgradesql   Print the SQL commands to upgrade the database schema\n"
    "--nostdout     Don't send log output to stdout\n"
    "--threadcount  Count the number of threads that can be created\n"
    "--exportxml    Export the databases to the file 'vorn.xml'\n"
    "--importxml    Import the messages from the file 'vorn.xml'.\n"
    "--initdbconfig Copy settings from server.cfg to the database.\n";

// Checks the three banner lines at the start of out and returns the rest.
std::string expect_banner(const std::string &out) {
    // The checks use EXPECT because googletest allows the fatal ASSERT forms only in functions
    // that return void. The function therefore runs on after a mismatch, and each later step must
    // cope with a short or malformed banner.
    std::istringstream in(out);
    std::string rule1, text, rule2;
    std::getline(in, rule1);
    std::getline(in, text);
    std::getline(in, rule2);
    // The rule has to be as long as the text line, so its length follows the version, build number
    // and date.
    EXPECT_EQ(rule1, std::string(text.size(), '-')) << out;
    EXPECT_EQ(rule2, rule1) << out;
    // "HALCYRA SWITCHBOARD <release>.<build>/<yyyy-mm-dd> (Linux 64-bit, x86)"
    const std::string head = "HALCYRA SWITCHBOARD " VORN_VERSION ".";
    const std::string tail = " (Linux 64-bit, x86)";
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_GT(text.size(), head.size() + tail.size());
    // Without this guard a short line would make the unsigned subtraction below wrap round and
    // substr could throw, ending the test without the messages above.
    if (text.size() > head.size() + tail.size()) {
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        // What remains between head and tail is the build and date: "123/2024-05-17" puts the
        // slash at 3, leaving "123" to be all digits and a date of 10 characters with dashes at 4
        // and 7.
        std::string build = text.substr(head.size(), text.size() - head.size() - tail.size());
        size_t slash = build.find('/');
        EXPECT_NE(slash, std::string::npos) << text;
        EXPECT_GT(slash, 0u);
        // Without a slash, find returns npos; it is cut to the length of build so that the date
        // becomes empty and fails its size check instead of substr throwing.
        slash = std::min(slash, build.size());
        EXPECT_EQ(build.find_first_not_of("0123456789"), slash) << text;
        std::string date = slash < build.size() ? build.substr(slash + 1) : std::string();
        EXPECT_EQ(date.size(), 10u) << text;
        for (size_t i = 0; i < date.size(); i++)
            EXPECT_TRUE(i == 4 || i == 7 ? date[i] == '-'
                                         : isdigit(static_cast<unsigned char>(date[i])))
                << text;
    }
    // The 3 stands for the newlines that getline dropped. With lines of 60 characters, 183 bytes
    // are skipped. Output that ends before the third newline gives an empty rest.
    size_t consumed = rule1.size() + text.size() + rule2.size() + 3;
    return consumed <= out.size() ? out.substr(consumed) : std::string();
}

// Complete standard output for a refused option, without a banner. For a bare word the daemon adds
// a line of its own, which the callers append.
std::string invalid(const std::string &opt) {
    return "Invalid option " + opt + "\nRun \"vornd --help\" for more information on options.\n";
}

}  // namespace

TEST(VorndCli, HelpInEveryForm) {
    Sandbox sb;
    for (const char *opt : {"--help", "-help", "-h"}) {
        result_t r = sb.run({opt});
        EXPECT_EQ(r.status, 0) << opt;
        EXPECT_EQ(expect_banner(r.out), kHelpBody) << opt;
    }
}

TEST(VorndCli, HelpEndsTheCommandLine) {
    Sandbox sb;
    // The options after --help would be refused on their own, so status 0 shows that nothing
    // behind it is looked at.
    result_t r = sb.run({"--help", "--bogus", "word"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(expect_banner(r.out), kHelpBody);
}

TEST(VorndCli, VersionBanner) {
    Sandbox sb;
    // OPENSSL_VERSION_TEXT comes from the headers this test is compiled with, so the test passes
    // only if the daemon reports that same text.
    std::string tail = std::string("SSL support enabled, using OpenSSL version ") +
                       OPENSSL_VERSION_TEXT + ".\n--\n";
    for (const char *opt : {"--version", "-v"}) {
        result_t r = sb.run({opt});
        EXPECT_EQ(r.status, 0) << opt;
        EXPECT_EQ(expect_banner(r.out), tail) << opt;
    }
    // The banner needs no configuration.
    std::filesystem::remove(sb.dir() + "/server.cfg");
    EXPECT_EQ(sb.run({"--version"}).status, 0);
}

TEST(VorndCli, InvalidOptionsAndWords) {
    Sandbox sb;
    // Near misses of valid options: "-version" and "--h" fail although "--version" and "-h" work,
    // and "--Stop" shows that case counts. A word without a dash also gets "Server not started.",
    // and the first bad argument ends the run, so the "--stop" after "now" has no effect.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-version"}, invalid("-version")},
        {{"--bogus"}, invalid("--bogus")},
        {{"-yes"}, invalid("-yes")},
        {{"--h"}, invalid("--h")},
        {{"-"}, invalid("-")},
        {{"--fg", "--Stop"}, invalid("--Stop")},
        {{"start"}, invalid("start") + "Server not started.\n"},
        {{"--fg", "now", "--stop"}, invalid("now") + "Server not started.\n"},
    };
    for (const auto &c : cases) {
        result_t r = sb.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(segment_exists(sb.key()));
}

TEST(VorndCli, Seqno) {
    Sandbox sb;
    // The trailing --help makes the run end by itself once the number has been taken. The line
    // about it comes before the banner, hence the check of the start of the output only.
    result_t r = sb.run({"--seqno", "123", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Seqno will restart at 123\n", 0), 0u) << r.out;

    // The whole 64-bit value is kept.
    r = sb.run({"-seqno", "9000000000123", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Seqno will restart at 9000000000123\n", 0), 0u) << r.out;

    // Not a number, trailing characters, an empty value and one above the 64-bit maximum of
    // 18446744073709551615. The empty string counts as a value that is wrong, unlike the absent
    // one below. Empty output shows that --help was not reached.
    for (const char *bad : {"abc", "12x", "", "99999999999999999999"}) {
        r = sb.run({"--seqno", bad, "--help"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, std::string("Invalid value for --seqno: ") + bad + "\n");
        EXPECT_EQ(r.out, "");
    }

    r = sb.run({"--seqno"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Missing value for --seqno\n");
}

TEST(VorndCli, ConfigurationThatDoesNotLoadExitsThree) {
    Sandbox sb;
    std::filesystem::remove(sb.dir() + "/server.cfg");
    const std::string missing = "vornd: Could not load config file '" + sb.dir() + "/server.cfg'\n";
    // Only the start of the second message; what follows depends on the mode.
    const std::string broken = "vornd: " + sb.dir() + "/server.cfg has errors";
    result_t r = sb.run({"--fg"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, missing);
    // A controller says what it did not do; a stop still looks for a daemon.
    for (const char *mode : {"--refresh", "--reload"}) {
        r = sb.run({mode});
        EXPECT_EQ(r.status, 3) << mode;
        EXPECT_EQ(r.err.rfind(missing + broken, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("NOT re"), std::string::npos) << r.err;
    }
    // A stop that finds no daemon still exits 0, even with no configuration to read; only the text
    // tells of the failure.
    r = sb.run({"--stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(missing + broken, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "About to stop vornd server... failed!\nIs server really running?\n");

    // The file exists again but its second row has an unknown key. That ends in the same status 3
    // as a missing file.
    sb.write_config("LOGLEVEL=INFO\nNO_SUCH_KEY=1\n");
    r = sb.run({"--fg"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Parse failed on row 2"), std::string::npos) << r.err;
    EXPECT_FALSE(segment_exists(sb.key()));
}

// A refused line is quoted on standard error and in the general log; a
// secret in it never is, however the line is spaced.
TEST(VorndCli, RefusedLinesNeverShowSecrets) {
    // The mask replaces the whole value of a password key but keeps the spacing before it. In a
    // URL it runs from the colon after the user to the last @, so "hunter2@x" is hidden as one
    // password. The last row breaks inside a section, and only the offending line is quoted.
    const struct {
        const char *line;
        const char *quoted;
    } cases[] = {
        {"PASSWORD = hunter2", "PASSWORD =********"},
        {"  PASSWORD=hunter2", "  PASSWORD=********"},
        {"ADDRESS = mysql://u:hunter2@h/db", "ADDRESS = mysql://u:********@h/db"},
        {"NO_SUCH_KEY=http://u:hunter2@x@h/", "NO_SUCH_KEY=http://u:********@h/"},
        {"CONNECTOR c <\n MASQUERADE = hunter2", " MASQUERADE =********"},
    };
    for (const auto &c : cases) {
        // A new sandbox for each row keeps the log of one case from satisfying or failing the
        // next.
        Sandbox sb;
        sb.write_config(std::string("LOGLEVEL=INFO\n") + c.line + "\n");
        result_t r = sb.run({"--fg"});
        EXPECT_EQ(r.status, 3) << c.line;
        // The opening and closing quotes are part of the search, so text left over after the mask
        // would fail the test.
        const std::string quote = std::string(": `") + c.quoted + "'";
        const std::string log = sb.general_log();
        EXPECT_NE(r.err.find(quote), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_NE(log.find(quote), std::string::npos) << c.line << "\n" << log;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    }
}

TEST(VorndCli, InvalidSpoolDirectoryExitsOne) {
    Sandbox sb;
    // A spool directory below a plain file cannot be created.
    sb.write_config("SPOOLDIR=server.cfg/spool\n");
    // Unlike a missing configuration, a bad spool directory makes --stop fail too.
    for (const char *mode : {"--fg", "--stop"}) {
        result_t r = sb.run({mode});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, "Invalid spool directory: (missing, bad permissions, etc)\n");
    }
    EXPECT_FALSE(segment_exists(sb.key()));
}

TEST(VorndCli, VerifyChecksTheConfiguration) {
    Sandbox sb;
    result_t r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 0) << r.out;
    sb.write_config("NODEID=-1\n");
    // A value out of range gives the same status as a file that does not load, and the option also
    // works with one dash.
    EXPECT_EQ(sb.run({"-verify"}).status, 3);
    EXPECT_FALSE(segment_exists(sb.key()));
}

TEST(VorndCli, SampleConfigurationStarts) {
    Sandbox sb;
    // The sample directory itself stays clean: its files are copied.
    for (const char *f : {"server.cfg", "users"})
        std::filesystem::copy_file(std::string(VORN_SOURCE_DIR) + "/examples/" + f,
                                   sb.dir() + "/" + f,
                                   std::filesystem::copy_options::overwrite_existing);
    pid_t pid = sb.start_foreground();
    // Fatal, since the stop and the wait for the exit below make sense only with a running daemon.
    ASSERT_TRUE(sb.wait_running());
    result_t r = sb.run({"--stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The controller's status and the daemon's own are separate results; both must be 0 for an
    // orderly stop.
    EXPECT_EQ(sb.wait_exit(pid), 0);
    EXPECT_NE(sb.general_log().find("vornd started\n"), std::string::npos);
}
