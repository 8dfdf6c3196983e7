// The result-code reader: result lines, numeric mode, XON and DLE, the
// prompt, over-long lines and station ids (from a buffer, without a line),
// and the wait for a text on a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "protocols/modem/modem.h"

namespace {

struct line_case {
    std::string bytes;
    int rc;
    int code;
    std::string text;
};

class ModemLines : public ::testing::Test {
protected:
    void SetUp() override { fd_ = fd_create(); }
    void TearDown() override { fd_free(fd_); }
    int read(const std::string &bytes) {
        return mread_message_buf(fd_, reinterpret_cast<const unsigned char *>(bytes.data()),
                                 static_cast<int>(bytes.size()), nullptr);
    }
    FaxData *fd_ = nullptr;
};

TEST_F(ModemLines, ResultCodes) {
    const line_case cases[] = {
        {"0\r", 0, MODEM_OK, "0"},
        {"3\r", 0, MODEM_NO_CARRIER, "3"},
        {"\r\nOK\r\n", 0, MODEM_OK, "OK"},
        {"OK \r", 0, MODEM_NONE, "OK "},
        {"CONNECT 9600\r\n", 0, MODEM_CONNECT, "CONNECT 9600"},
        {"VCON\r", 0, MODEM_CONNECT, "VCON"},
        {"+FCON\r", 0, MODEM_CONNECT, "+FCON"},
        {"RING\r", 0, MODEM_RING, "RING"},
        {"NO CARRIER\r", 0, MODEM_NO_CARRIER, "NO CARRIER"},
        {"ERROR\r", 0, MODEM_ERROR, "ERROR"},
        {"NO DIAL TONE\r", 0, MODEM_NO_DIALTONE, "NO DIAL TONE"},
        {"NO DIALTONE\r", 0, MODEM_NO_DIALTONE, "NO DIALTONE"},
        {"BUSY\r", 0, MODEM_BUSY, "BUSY"},
        {"NO ANSWER\r", 0, MODEM_NO_ANSWER, "NO ANSWER"},
        {"CED\r", 0, MODEM_CED, "CED"},
        {"\x11", 0, MODEM_XON, ""},
        {"\x13\r", 0, MODEM_XOFF, "\x13"},
        {"+CMGS: 5\r\n", 0, MODEM_NONE, "+CMGS: 5"},
        // The prompt has no line end and ends the line by itself.
        {"\r\n> ", 0, MODEM_NONE, "> "},
        // A DLE makes the next byte end the read.
        {"\x10X", -1, MODEM_NONE, ""},
        // Nothing, or a line without its end: a time-out.
        {"", -1, MODEM_NONE, ""},
        {"\r\n\r\n", -1, MODEM_NONE, ""},
        {"OK", -1, MODEM_NONE, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(read(c.bytes), c.rc);
        EXPECT_EQ(fd_->message, c.code);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(fd_->msgtxt), c.text);
        }
    }
}

TEST_F(ModemLines, StationIdWithoutLeadingSpacesAndCut) {
    EXPECT_EQ(read("+FTSI: \"  ID\"\r\n"), 0);
    EXPECT_EQ(fd_->message, MODEM_NONE);
    EXPECT_STREQ(fd_->remote_id, "ID");
    EXPECT_EQ(read("+FTI:\"" + std::string(100, 'x') + "\"\r"), 0);
    EXPECT_EQ(std::string(fd_->remote_id), std::string(63, 'x'));
    // Without a closing quote the id stays as it was.
    EXPECT_EQ(read("+FTSI: \"half\r"), 0);
    EXPECT_EQ(std::string(fd_->remote_id), std::string(63, 'x'));
}

TEST_F(ModemLines, LongLineIsCutAndKept255) {
    // 5,000 bytes: the line reads as one, its text cut to 255.
    EXPECT_EQ(read(std::string(5000, 'A') + "\r\nOK\r\n"), 0);
    EXPECT_EQ(std::string(fd_->msgtxt), std::string(255, 'A'));
    EXPECT_EQ(fd_->message, MODEM_NONE);
}

TEST(ModemWait, BrokenPartialMatchCountsAgain) {
    const struct {
        std::string bytes;
        int rc;
    } cases[] = {{"OK", 0}, {"OOK", 0}, {"xxO\r\nOK", 0}, {"O K", -1}, {"", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        FaxData *fd = fd_create();
        fd_fb_create(fd, sv[0]);
        ASSERT_EQ(write(sv[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        deadline_t dl;
        deadline_init(1, &dl);
        EXPECT_EQ(mwait_for_message(fd, "OK", &dl), c.rc);
        fd_fb_release(fd);
        fd_free(fd);
        close(sv[1]);
    }
}

}  // namespace
