// Header fields: header blocks read from a connection, lookups, the date.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "foundation/io.h"
#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "foundation/timeutil.h"

namespace {

// A connection handle reading what the test writes to the other end.
class Rfc822Read : public ::testing::Test {
protected:
    // The handle gets one end of a connected pair and peer_ keeps the other as a plain descriptor,
    // so a test controls exactly which bytes arrive and when the stream ends.
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[1];
        fd_ = fd_create();
        fd_fb_create(fd_, sv[0]);
    }
    void TearDown() override {
        // A test that closes the peer itself sets peer_ to -1, because closing the same number
        // again could hit a descriptor opened since.
        if (peer_ >= 0) close(peer_);
        fd_fb_release(fd_);
        fd_free(fd_);
    }
    // Tests may send first and read afterwards on one thread only while the text fits the socket
    // buffer. A failed assertion here leaves this helper, not the calling test.
    void send(const std::string &s) {
        ASSERT_EQ(write(peer_, s.data(), s.size()), (ssize_t)s.size());
    }
    // The header list belongs to the caller, who frees it with pbuf_free; rc is copied out only
    // when asked for.
    pbuf_t *read(int *rc = nullptr, int tenths = 10) {
        deadline_t dl;
        deadline_init(tenths, &dl);
        int r = 0;
        pbuf_t *h = rfc822_readheaders2(fd_, &dl, &r);
        if (rc) *rc = r;
        return h;
    }
    // Puts key and value into one string, so that one comparison checks both: an empty key gives
    // "|empty", an empty value "NoColon|". A null entry gives "-".
    static std::string field(pbuf_t *h, int i) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(h, i));
        return f ? std::string(vbuf_notnull(&f->key)) + "|" + vbuf_notnull(&f->value) : "-";
    }
    int peer_ = -1;
    VORNSocket *fd_ = nullptr;
};

TEST_F(Rfc822Read, FieldsContinuationsAndOddLines) {
    // Seven lines make five fields, as the indented line joins Subject with one blank and the
    // empty line ends the block. Blanks after the colon go, trailing ones stay, and "rest" lies
    // beyond the block.
    send("Subject: a\r\n b\r\nKey:value\r\nKey2:   value  \r\nNoColon\r\n: empty\r\n\r\nrest");
    pbuf_t *h = read();
    ASSERT_EQ(pbuf_size(h), 5);
    EXPECT_EQ(field(h, 0), "Subject|a b");
    EXPECT_EQ(field(h, 1), "Key|value");
    EXPECT_EQ(field(h, 2), "Key2|value  ");
    EXPECT_EQ(field(h, 3), "NoColon|");
    EXPECT_EQ(field(h, 4), "|empty");
    pbuf_free(h);
}

TEST_F(Rfc822Read, OneCharacterLineEndsTheBlock) {
    // The lone "x" ends the block just as an empty line would, so B is not among the fields. Bare
    // line feeds also end lines here.
    send("A: 1\nx\nB: 2\n\n");
    pbuf_t *h = read();
    ASSERT_EQ(pbuf_size(h), 1);
    EXPECT_EQ(field(h, 0), "A|1");
    pbuf_free(h);
}

TEST_F(Rfc822Read, EmptyBlockAndTimeOutGiveNull) {
    send("\r\n");
    int rc = 1;
    EXPECT_EQ(read(&rc), nullptr);
    EXPECT_EQ(rc, 0);
    // Two whole fields but no empty line: the reader waits until the deadline and gives up the
    // fields it had. Null alone does not tell this from an empty block; rc does, with -1 against
    // 0.
    send("A: 1\r\nB: 2\r\n");
    EXPECT_EQ(read(&rc, 2), nullptr);
    EXPECT_EQ(rc, -1);
    close(peer_);
    peer_ = -1;
}

TEST_F(Rfc822Read, PeerClosingMidHeaderGivesNull) {
    // Bytes written before the close still reach the reader, so it sees A complete and B cut off,
    // then the end of the stream. That is -2, distinct from the time-out's -1.
    send("A: 1\r\nB: 2");
    close(peer_);
    peer_ = -1;
    int rc = 0;
    EXPECT_EQ(read(&rc), nullptr);
    EXPECT_EQ(rc, -2);
}

TEST_F(Rfc822Read, BoundsOnFieldsAndBytes) {
    std::string many;
    // Counts from 0 up to and including the limit, which makes one field too many.
    for (int i = 0; i < RFC822_MAX_FIELDS + 1; i++) many += "F" + std::to_string(i) + ": v\r\n";
    send(many + "\r\n");
    int rc = 0;
    EXPECT_EQ(read(&rc), nullptr);
    EXPECT_EQ(rc, RFC822_TOO_LARGE);
}

TEST_F(Rfc822Read, ExactlyTheFieldLimitIsAccepted) {
    std::string many;
    // One field fewer than in the refused block, which shows that the limit itself is still
    // allowed.
    for (int i = 0; i < RFC822_MAX_FIELDS; i++) many += "F" + std::to_string(i) + ": v\r\n";
    send(many + "\r\n");
    pbuf_t *h = read();
    EXPECT_EQ(pbuf_size(h), RFC822_MAX_FIELDS);
    pbuf_free(h);
}

TEST_F(Rfc822Read, OversizeLineIsRefused) {
    std::string big = "X: " + std::string(RFC822_MAX_BLOCK, 'a') + "\r\n\r\n";
    // A line this long may not fit the socket buffer, and a write with nobody reading would then
    // block, so it runs beside the reader.
    std::thread writer([&] { send(big); });
    int rc = 0;
    EXPECT_EQ(read(&rc, 50), nullptr);
    EXPECT_EQ(rc, RFC822_TOO_LARGE);
    close(peer_);
    peer_ = -1;
    writer.join();
}

TEST(Rfc822, Lookups) {
    pbuf_t *h = nullptr;
    rfc822_addfield(&h, "Content-Type", "text/plain");
    rfc822_addfield(&h, "", "anon");
    rfc822_addfield(&h, "content-type", "second");
    // Names match in any case, and of two fields with the same name the first is found.
    EXPECT_STREQ(vbuf_notnull(&rfc822_findheader(h, "CONTENT-TYPE")->value), "text/plain");
    EXPECT_STREQ(vbuf_notnull(&rfc822_findheader(h, "")->value), "anon");
    // An empty or null name here means the first field, whatever it is called, while
    // rfc822_findheader looks for a field whose name really is empty and finds nothing for null.
    EXPECT_STREQ(vbuf_notnull(&rfc822_findheaderornull(h, "")->value), "text/plain");
    EXPECT_STREQ(vbuf_notnull(&rfc822_findheaderornull(h, nullptr)->value), "text/plain");
    EXPECT_EQ(rfc822_findheader(h, nullptr), nullptr);
    EXPECT_EQ(rfc822_findheader(nullptr, "x"), nullptr);
    pbuf_free(h);
}

// A credential field is known by its name as HTTP compares names: in any
// case, and with the blanks a reader keeps around it ("Authorization :").
TEST(Rfc822, SecretFieldNames) {
    // Blanks are ignored only at the ends: one inside the name, or a longer name that starts with
    // a secret one, makes it a different field.
    const std::pair<const char *, int> cases[] = {
        {"Authorization", 1},
        {"authorization", 1},
        {"Authorization ", 1},
        {"Authorization\t ", 1},
        {" Proxy-Authorization", 1},
        {"SET-COOKIE", 1},
        {"x-api-key\t", 1},
        {"Author ization", 0},
        {"Authorizations", 0},
        {"X-Api-Key-Id", 0},
        {"", 0},
        {" \t", 0},
        {"Host", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(rfc822_secret_field(c.first), c.second) << c.first;
    EXPECT_EQ(rfc822_secret_field(nullptr), 0);
}

TEST(Rfc822, DateAt2030WhicheverLocal) {
    vbuf_t v;
    vbuf_init0(&v);
    smtp_append_date_at(&v, 1893456000);
    EXPECT_STREQ(vbuf_notnull(&v), "Tue, 01 Jan 2030 00:00:00 GMT");
    // The running clock with an offset that lands on the same second.
    const int32_t saved = get_time_offset();
    for (int local : {0, 1}) {
        // Clears the previous pass's offset before the clock is read, so the difference is taken
        // from unshifted time.
        set_time_offset(0);
        set_time_offset(static_cast<int32_t>(1893456000 - xgetsecs2("test")));
        vbuf_init(&v);
        smtp_append_date(&v, local);
        std::string s = vbuf_notnull(&v);
        // Compares only as far as the minute, because the clock may tick between setting the
        // offset and formatting the date.
        EXPECT_EQ(s.substr(0, 22), "Tue, 01 Jan 2030 00:00") << s;
    }
    // The offset is shared by the whole process, so later tests would run in 2030 without this.
    set_time_offset(saved);
    vbuf_freeptr(&v);
}

}  // namespace
