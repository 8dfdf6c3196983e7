/*
 * Checks the process helpers on checksums, URL decoding, spool and configuration directories,
 * unlinking, option errors and the log lines two of them write. Tests that need files derive from
 * a fixture that makes a fresh temporary directory and removes it afterwards. The logging test
 * uses LogFixture instead: it raises the level, calls the helpers, flushes the log server and then
 * reads the debug file back. Environment changes are process-wide, so the test that makes them
 * puts the old value back.
 */
#include "foundation/procutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/vbuftype.h"
#include "log_fixture.h"

TEST(Procutil, Checksum) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // The bytes add up to 0x61 + 0x62 + 0x63 = 0x126, and the low eight bits, 0x26, are the
    // result.
    EXPECT_EQ(calc_checksum(abc, 3), 0x26u);
    // Length -1 stands for a zero-terminated string.
    EXPECT_EQ(calc_checksum(reinterpret_cast<const unsigned char *>("abc"), -1), 0x26u);
    vbuf_t *vb = vbuf_createbuf("XXabc");
    // Offset 2 leaves the leading "XX" out of the sum, which is then appended as two hex digits.
    append_checksum(vb, 2);
    EXPECT_STREQ(vbuf_tostring(vb), "XXabc26");
    vbuf_destroy(vb);
}

TEST(Procutil, UnescapeUrl) {
    // An escape cut off by the end of the input ends the text there: "a%4" becomes "a" with length
    // 1.
    const struct {
        const char *in;
        const char *out;
        int len;
    } cases[] = {
        {"a%41+b", "aA b", 4}, {"a%4", "a", 1},           {"%", "", 0},
        {"100%25", "100%", 4}, {"%e4%C4", "\xe4\xc4", 2}, {"plain", "plain", 5},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        // Decoding happens in place, hence the writable copy. The std::string keeps its old size,
        // so the text is compared as a C string up to its new end.
        EXPECT_EQ(unescape_url(buf.data(), static_cast<int>(buf.size())), c.len) << c.in;
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
    EXPECT_EQ(x2c("4a"), 0x4a);
    EXPECT_EQ(x2c("4A"), 0x4a);
}

class ProcutilDirs : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/vornprocXXXXXX";
        // mkdtemp overwrites the X characters, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(ProcutilDirs, SpoolDirectoryChoices) {
    // Without a second argument the directory is "spool" below the first one. It is created with
    // access for the owner alone, and the caller frees the returned path.
    char *p = spooldir_init_values(dir.c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), dir + "/spool");
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    free(p);
    p = spooldir_init_values(dir.c_str(), "data");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), dir + "/data");
    free(p);
    const std::string abs = dir + "/abs";
    // An absolute second argument is taken as it is; the base directory need not even exist.
    p = spooldir_init_values("/nonexistent", abs.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), abs);
    free(p);
    EXPECT_EQ(spooldir_init_values((dir + "/missing/deeper").c_str(), nullptr), nullptr);
}

TEST_F(ProcutilDirs, VorndirDefault) {
    const char *old = getenv("VORNDIR");
    // The value is copied because the pointer from getenv may go stale once the environment
    // changes.
    std::string saved = old != nullptr ? old : "";
    unsetenv("VORNDIR");
    char *v = vorndir_init();
    EXPECT_STREQ(v, "/etc/vorn");
    free(v);
    setenv("VORNDIR", dir.c_str(), 1);
    v = vorndir_init();
    EXPECT_EQ(std::string(v), dir);
    free(v);
    if (old != nullptr)
        setenv("VORNDIR", saved.c_str(), 1);
    else
        unsetenv("VORNDIR");
}

TEST_F(ProcutilDirs, UnlinkFilesAndEmptyDirectories) {
    const std::string f = dir + "/f", d = dir + "/d";
    // close(-1) fails too, so this one check covers both the creation and the close.
    ASSERT_EQ(close(creat(f.c_str(), 0600)), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(zuv_unlink(f.c_str()), 0);
    EXPECT_EQ(zuv_unlink(d.c_str()), 0);
    EXPECT_EQ(zuv_unlink(f.c_str()), -1);
    EXPECT_EQ(zuv_unlink(nullptr), -1);
}

TEST(Procutil, CommandLineMessages) {
    testing::internal::CaptureStdout();
    fail_invalidoption("vornd", "--bogus");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option --bogus\nRun \"vornd --help\" for more information on options.\n");
    checkarg("--config", 1, 3);  // an argument follows: returns
    // checkarg ends the process when the option is the last argument (index 2 of 3), so it runs in
    // a child process.
    EXPECT_EXIT(checkarg("--config", 2, 3), testing::ExitedWithCode(1), "");
}

class ProcutilLog : public logtest::LogFixture {};

// Each log line of this module ends in exactly one line feed, and a bad
// dump length costs nothing.
TEST_F(ProcutilLog, UnlinkFailureAndPduDumpLines) {
    log_setlevels_values(-1, XLOG_DEBUG2, -1, -1, -1, 0, 0);
    const std::string full = dir + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(close(creat((full + "/f").c_str(), 0600)), 0);
    EXPECT_EQ(zuv_unlink(full.c_str()), -1);  // not empty
    const unsigned char pdu[] = {0x02, 0xAB, 0x03};
    xpdudump("out", pdu, 3);
    // A null label is left out together with its space.
    xpdudump(nullptr, pdu, 1);
    xpdudump("bad", pdu, -1);
    logserver_flush();
    std::string text = file("debug");
    const std::string want_unlink = "zuv_unlink: failed with errno " + std::to_string(ENOTEMPTY) +
                                    " trying to unlink `" + full + "'\n";
    size_t at = text.find(want_unlink);
    ASSERT_NE(at, std::string::npos) << text;
    // If the match ends the file, compare sees an empty rest and does not throw.
    EXPECT_NE(text.compare(at + want_unlink.size(), 1, "\n"), 0) << "empty line after it";
    EXPECT_NE(text.find("xpdudump: out 02 AB 03 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("xpdudump: 02 \n"), std::string::npos) << text;
    EXPECT_EQ(text.find("xpdudump: bad"), std::string::npos) << text;

    // At INFO nothing is dumped.
    log_setlevels_values(-1, XLOG_INFO, -1, -1, -1, 0, 0);
    xpdudump("quiet", pdu, 3);
    logserver_flush();
    EXPECT_EQ(file("debug").find("xpdudump: quiet"), std::string::npos);
}
