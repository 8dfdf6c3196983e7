// The line reader, the configuration directory and the unit value syntax.
#include <gtest/gtest.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "conf_fixture.h"
#include "config/confreader.h"

namespace {

// Writes small files through the fixture and checks what the parsers make of them. The line reader
// hands each surviving line to a callback, which stores it in a collector passed as the opaque
// context; the callback's return value decides whether reading goes on and becomes the result of
// the read. The same reader is then exercised through the server configuration and through a
// directory of files, where its error text must reach standard error, the log and the stored
// reason. The last tests call the rotate value parser and the unit tables directly, without a
// file.
class ConfReader : public conftest::ConfFixture {};

struct collected {
    std::vector<std::string> lines;
    std::vector<int> rows;
    // Rows start at 1, so the default 0 matches no row and nothing is refused.
    int fail_at = 0;  // row whose line is refused with 7
};

int collect(void *ctx, vbuf_t *line) {
    static_cast<collected *>(ctx)->lines.push_back(vbuf_notnull(line));
    return 0;
}

// Builds the string from pointer and length, so a line holding a NUL byte would be stored whole.
// The 7 is an arbitrary nonzero value that the tests expect back unchanged from the read.
int collect_row(void *ctx, vbuf_t *line, int row) {
    auto *c = static_cast<collected *>(ctx);
    c->lines.push_back(std::string(vbuf_notnull(line), vbuf_length(line)));
    c->rows.push_back(row);
    return row == c->fail_at ? 7 : 0;
}

TEST_F(ConfReader, CutsCommentsTrimsAndSkipsEmptyLines) {
    // Five physical rows: row 2 is empty, and row 3 becomes empty once its comment is cut, so
    // neither reaches the callback. Trailing blanks and the carriage return go, while leading
    // blanks stay.
    write("list.txt", "a b  \r\n\r\n# comment\r\nKEY=a#b\r\n  lead\t\r\n");
    collected c;
    EXPECT_EQ(config_read("list.txt", &c, collect), 0);
    EXPECT_EQ(c.lines, (std::vector<std::string>{"a b", "KEY=a", "  lead"}));

    collected k;
    config_reader_t r;
    // With the hash kept, row 3 is an ordinary line and `a#b` stays whole. Only the empty row 2 is
    // skipped, yet it still counts, hence rows 1, 3, 4, 5.
    config_reader_init_with_row(&r, collect_row, CONFIG_READER_KEEP_HASH);
    EXPECT_EQ(config_reader_read(&r, (dir + "/list.txt").c_str(), &k), 0);
    EXPECT_EQ(k.lines, (std::vector<std::string>{"a b", "# comment", "KEY=a#b", "  lead"}));
    EXPECT_EQ(k.rows, (std::vector<int>{1, 3, 4, 5}));
}

TEST_F(ConfReader, RefusedLineStopsWithRowAndPath) {
    // Rows count physical lines: the empty row 2 and the comment on row 3 are included, so `five`
    // is row 5. Its trailing blanks are already trimmed when the error quotes it.
    write("r.txt", "one\n\n# c\nfour\nfive   \nsix\n");
    collected c;
    c.fail_at = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read_with_row("r.txt", &c, collect_row), 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "config_reader_read: Parse failed on row 5 in file " + dir + "/r.txt: `five'\n");
    EXPECT_EQ(c.lines.back(), "five");  // six never read
    // The refusal as every path that answers for the file names it; a read
    // that takes its file has none.
    EXPECT_EQ(config_reader_refusal(),
              "config_reader_read: Parse failed on row 5 in file " + dir + "/r.txt: `five'");
    // The same file is read again without a refusal, to show that a successful read clears the
    // text left by the failed one.
    c.fail_at = 0;
    EXPECT_EQ(config_read_with_row("r.txt", &c, collect_row), 0);
    EXPECT_EQ(config_reader_refusal(), "");
}

TEST_F(ConfReader, MissingFile) {
    collected c;
    EXPECT_EQ(config_read("nope.txt", &c, collect), -1);
    EXPECT_EQ(config_reader_refusal(),
              "config_reader_read: Could not load config file '" + dir + "/nope.txt'");
    config_reader_t r;
    // This flag turns a missing file into success with no refusal text, whereas the plain read
    // above returns -1.
    config_reader_init(&r, collect, CONFIG_READER_MISSING_OK);
    EXPECT_EQ(config_reader_read(&r, "nope.txt", &c), 0);
    EXPECT_EQ(config_reader_refusal(), "");
    EXPECT_EQ(config_reader_read(nullptr, "x", &c), 0);
    EXPECT_EQ(config_reader_read(&r, nullptr, &c), 0);
}

// A file that cannot be read to its end is a failure, not a shorter file:
// with server.cfg replaced by a directory the configuration must not come
// out empty (every key silently at its default).
TEST_F(ConfReader, UnreadableFileFails) {
    // A directory can be opened for reading on Linux but reading it fails, which gives an error
    // other than a missing file.
    ASSERT_EQ(mkdir((dir + "/list.d").c_str(), 0700), 0);
    collected c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read("list.d", &c, collect), -1);
    config_reader_t r;
    // Tolerating a missing file must not excuse one that exists but can't be read, so the result
    // is still -1.
    config_reader_init(&r, collect, CONFIG_READER_MISSING_OK);
    EXPECT_EQ(config_reader_read(&r, "list.d", &c), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("config_reader_read: Could not read config file '" + dir + "/list.d'"),
              std::string::npos)
        << err;
    // Finding the text at position 0 makes this a prefix check; the errno value and its
    // description are left open.
    EXPECT_EQ(config_reader_refusal().rfind(
                  "config_reader_read: Could not read config file '" + dir + "/list.d' (errno=", 0),
              0u)
        << config_reader_refusal();
    EXPECT_TRUE(c.lines.empty());

    ASSERT_EQ(mkdir((dir + "/server.cfg").c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    dynconf3_t *dc3 = dynconf3_new();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dc3, nullptr);
    dynconf3_discard(dc3);
}

TEST_F(ConfReader, LongLinesAreWhole) {
    std::string big(100000, 'x');
    write("big.txt", "K=" + big + "\n");
    collected c;
    EXPECT_EQ(config_read("big.txt", &c, collect), 0);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].size(), big.size() + 2);
}

TEST_F(ConfReader, FailedSecretLineIsQuotedMasked) {
    // Each line fails (an unknown key, a key with blanks around it, or a
    // connector key in the general part); the quote must hide the secret
    // however the line is spaced, on standard error and in the log alike.
    const struct {
        // In the quoted text the spacing before the equals sign survives, but blanks after it
        // vanish into the mask: `PASSWORD =  hunter2` is quoted as `PASSWORD =********`. In an
        // address the mask runs to the last at sign, so `u:hunter2@x@h` becomes `u:********@h` and
        // no tail of the password leaks.
        const char *cfg;
        int row;
        const char *quoted;
    } cases[] = {
        {"PASSWORD=hunter2\n", 1, "PASSWORD=********"},
        {"PASSWORD = hunter2\n", 1, "PASSWORD =********"},
        {"  PASSWORD=hunter2\n", 1, "  PASSWORD=********"},
        {"DB d <\nTYPE=MYSQL\n\tPASSWORD =  hunter2\n>\n", 3, "\tPASSWORD =********"},
        {"CONNECTOR c <\n MASQUERADE=hunter2\n>\n", 2, " MASQUERADE=********"},
        {"ADDRESS = mysql://u:hunter2@h/db\n", 1, "ADDRESS = mysql://u:********@h/db"},
        {"NOSUCHKEY=mysql://u:hunter2@x@h/db\n", 1, "NOSUCHKEY=mysql://u:********@h/db"},
    };
    for (const auto &c : cases) {
        // The log is captured at its debug level, so a secret written by a more detailed message
        // would also be caught below.
        start_capture(XLOG_DEBUG2);
        testing::internal::CaptureStderr();
        write("server.cfg", c.cfg);
        dynconf3_t *dc3 = dynconf3_new();
        std::string err = testing::internal::GetCapturedStderr();
        std::string log = stop_capture();
        EXPECT_EQ(dc3, nullptr) << c.cfg;
        dynconf3_discard(dc3);
        std::string want = "Parse failed on row " + std::to_string(c.row) + " in file " + dir +
                           "/server.cfg: `" + c.quoted + "'";
        EXPECT_NE(err.find(want), std::string::npos) << c.cfg << err;
        EXPECT_NE(log.find(want), std::string::npos) << c.cfg << log;
        // A reload answers the same masked line, over the network too.
        const std::vector<std::string> why = dynconf3_new_errors();
        ASSERT_EQ(why.size(), 1u) << c.cfg;
        EXPECT_NE(why[0].find(want), std::string::npos) << c.cfg << why[0];
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << c.cfg << err;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << c.cfg << log;
    }
}

// Files without secret keys still quote an address password masked.
TEST_F(ConfReader, FailedLineOfAnyFileHidesAddressPasswords) {
    write("peers.txt", "peer1 http://bob:hunter2@h1/\n");
    collected c;
    c.fail_at = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read_with_row("peers.txt", &c, collect_row), 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("`peer1 http://bob:********@h1/'"), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST_F(ConfReader, DirectoryIsReadInSortedOrderAndFiltered) {
    std::string cfgdir = dir + "/dbconfig";
    mkdir(cfgdir.c_str(), 0700);
    // Created in reverse order; the first value wins, so order is visible.
    for (const char *n : {"c.cfg", "b.cfg", "a.cfg"})
        write(std::string("dbconfig/") + n, std::string("DLRMSG_DELIVERED=") + n + "\n");
    // Three near misses of the suffix: no stem, wrong case, and an extra letter. Each holds an
    // unknown key, so reading any of them would make the directory parse fail.
    write("dbconfig/.cfg", "BAD=1\n");
    write("dbconfig/x.CFG", "BAD=1\n");
    write("dbconfig/x.cfgz", "BAD=1\n");
    dynconf3_t *dc3 = build("");
    ASSERT_NE(dc3, nullptr);
    conftest::conf_guard g{dc3};
    // The caller owns both the directory stream and the path buffer, and releases them after the
    // parse.
    DIR *d = opendir(cfgdir.c_str());
    vbuf_t *path = vbuf_createbuf(cfgdir.c_str());
    EXPECT_EQ(dynconf_parsedir(dc3, d, path), 0);
    closedir(d);
    vbuf_destroy(path);
    EXPECT_EQ(conftest::all_texts(dc3, CONF_DLRMSG_DELIVERED),
              (std::vector<std::string>{"a.cfg", "b.cfg", "c.cfg"}));

    // Sorted order puts the broken file in the middle: a.cfg is taken, b.cfg fails and c.cfg is
    // not read. What a.cfg set stays in the configuration, as nothing is rolled back.
    write("dbconfig/b.cfg", "NOSUCHKEY=1\n");
    dynconf3_t *dc4 = build("");
    conftest::conf_guard g4{dc4};
    d = opendir(cfgdir.c_str());
    path = vbuf_createbuf(cfgdir.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(dynconf_parsedir(dc4, d, path), -1);
    testing::internal::GetCapturedStderr();
    closedir(d);
    vbuf_destroy(path);
    EXPECT_EQ(conftest::all_texts(dc4, CONF_DLRMSG_DELIVERED), std::vector<std::string>{"a.cfg"});
}

TEST_F(ConfReader, RotateValueSyntax) {
    struct {
        const char *text;
        int rc;
        int64_t v0, v1;
        // A colon alone makes the count 2, so `5:` gives 5 and 0, while empty or blank text counts
        // as one value of 0.
        int count;
        char unit;
        // The stars stand before the first character not accepted. In `5 h` the unit must touch
        // its number, so they precede the `h`; in the row of twenty nines they follow the
        // eighteenth, since nineteen would exceed the range of int64_t.
        const char *mark;  // expected "before***rest" on error
    } cases[] = {
        {"10h", 0, 10, 0, 1, 'h', nullptr},
        {"100M:10", 0, 100, 10, 2, 'M', nullptr},
        {"  7 : 3", 0, 7, 3, 2, 0, nullptr},
        {"5:", 0, 5, 0, 2, 0, nullptr},
        {"", 0, 0, 0, 1, 0, nullptr},
        {"   ", 0, 0, 0, 1, 0, nullptr},
        {"1:2147483649", 0, 1, 2147483649LL, 2, 0, nullptr},
        {"0h", -1, 0, 0, 0, 0, "0***h"},
        {"5 h", -1, 0, 0, 0, 0, "5 ***h"},
        {":5", -1, 0, 0, 0, 0, "***:5"},
        {"1d2", -1, 0, 0, 0, 0, "1d***2"},
        {"1:2147483650", -1, 0, 0, 0, 0, "1:214748365***0"},
        {"1:2x", -1, 0, 0, 0, 0, "1:2***x"},
        {"-1", -1, 0, 0, 0, 0, "***-1"},
        {"99999999999999999999", -1, 0, 0, 0, 0, "999999999999999999***99"},
    };
    for (const auto &c : cases) {
        // The starting values are ones no row expects, so an output left unwritten shows up. On
        // success the second value must be written even when absent: `10h` yields 10 and 0.
        int64_t v[2] = {-5, -5};
        int count = 42;
        char unit = '?';
        start_capture(XLOG_WARNING);
        int rc = dynconf_parse_rotate_values("ROTATELOGS", c.text, v, &count, &unit);
        std::string log = stop_capture();
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) {
            EXPECT_EQ(v[0], c.v0) << c.text;
            EXPECT_EQ(v[1], c.v1) << c.text;
            EXPECT_EQ(count, c.count) << c.text;
            EXPECT_EQ(unit, c.unit) << c.text;
        } else {
            // On a syntax error count and unit must be untouched, so a caller's defaults for them
            // survive.
            EXPECT_EQ(count, 42) << c.text;
            EXPECT_EQ(unit, '?') << c.text;
            EXPECT_NE(log.find(std::string("dynconf_parse_rotate_values: Syntax error in "
                                           "ROTATELOGS: ") +
                               c.mark + "\n"),
                      std::string::npos)
                << c.text << ": " << log;
        }
    }
}

TEST_F(ConfReader, Units) {
    // Letters are factors to seconds or bytes, and `m` means 60 in one table and 1048576 in the
    // other. A letter foreign to a table gives 1, as `k` does for time and `h` for size.
    struct {
        char unit;
        int64_t time, size;
    } cases[] = {
        {0, 1, 1},       {'s', 1, 1},      {'m', 60, 1048576}, {'M', 60, 1048576},   {'h', 3600, 1},
        {'D', 86400, 1}, {'w', 604800, 1}, {'k', 1, 1024},     {'g', 1, 1073741824}, {'x', 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dynconf_time_unit(c.unit), c.time) << c.unit;
        EXPECT_EQ(dynconf_size_unit(c.unit), c.size) << c.unit;
    }
    // The fallback to 1 is not silent: an unknown time unit also leaves a warning in the log.
    start_capture(XLOG_WARNING);
    dynconf_time_unit('k');
    EXPECT_NE(stop_capture().find("dynconf_time_unit: unknown unit 'k'"), std::string::npos);
}

}  // namespace
