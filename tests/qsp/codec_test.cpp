// QSP codec: the bytes every frame is written as, how the streaming reader
// and the in-memory parser take frames apart (including the bytes where
// they differ), the reader's partial frames, deadlines and caps, the client's
// reply reader, and the PDU-log line of a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/connector/connutil.h"
#include "message/qsp.h"
#include "qsp_support.h"

namespace {

using qsptest::kv;
using qsptest::mem_conn;
using qsptest::stx;

const std::string ETX = "\x03";

TEST(QspEncode, ByteFixtures) {
    struct Case {
        int op;
        std::vector<kv> options;
        std::string bytes;
    } cases[] = {
        {13, {}, stx("013\n") + ETX},
        {140, {{QSP_KW_RETCODE, "0"}}, stx("140\n040:0\n") + ETX},
        {2, {{QSP_KW_MESSAGE, "Hello"}}, stx("002\n016:48656C6C6F\n") + ETX},
        {2,
         {{QSP_KW_UDH, std::string("\x05\x00\x03\x01\x02\x01", 6)}},
         stx("002\n014:050003010201\n") + ETX},
        {2, {{QSP_KW_CUSTOM_OPTION, "x-id=a b&c"}}, stx("002\n199:x-id=a+b%26c\n") + ETX},
        // Repeated keys stay separate lines, in order.
        {108, {{QSP_KW_ID, "7"}, {QSP_KW_ID, "8"}}, stx("108\n001:7\n001:8\n") + ETX},
        // A value written as it is cannot end its line or forge another.
        {102, {{QSP_KW_REASONTEXT, "a\n040:0\rb"}}, stx("102\n170:a 040:0 b\n") + ETX},
        {1001, {}, stx("1001\n") + ETX},
    };
    for (const auto &c : cases) EXPECT_EQ(qsptest::encode(c.op, c.options), c.bytes) << c.op;
    EXPECT_EQ(qsptest::encode(13, {}).size(), 6u);
}

TEST(QspEncode, SkipsDeletedAndKeylessOptions) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    qsp_option_addint(&oh, QSP_KW_RETCODE, -5);
    qsp_option_add(&oh, QSP_KW_REASONTEXT, "gone");
    qsp_option_delete(&oh, QSP_KW_REASONTEXT);
    qsp_oh_add0(&oh, qsp_option_create_string(0, "x", 1));
    vbuf_t vb;
    vbuf_init0(&vb);
    qsp_encode(102, &oh, &vb);
    EXPECT_EQ(std::string(vbuf_notnull(&vb)), stx("102\n040:-5\n") + ETX);
    vbuf_truncatehead(&vb, vbuf_length(&vb));
    qsp_encode(3, nullptr, &vb);
    EXPECT_EQ(std::string(vbuf_notnull(&vb)), stx("003\n") + ETX);
    vbuf_freeptr(&vb);
    qsp_oh_destroy(&oh);
}

TEST(QspNames, Operations) {
    EXPECT_STREQ(qsp_opname(105), "ENDBATCH_RESP");
    EXPECT_STREQ(qsp_opname(101), "LOGON_RESP");
    EXPECT_STREQ(qsp_opname(2), "SENDMESSAGE");
    for (int op : {0, 15, 19, 39, 115, 119, 139}) EXPECT_STREQ(qsp_opname(op), "UNKNOWN") << op;
}

TEST(QspParse, Lines) {
    struct Case {
        std::string line;
        int rc;
        std::string options;
    } cases[] = {
        {"040:0", 0, "40:0"},
        {"7", 0, ""},            // no ":": ignored
        {"0:x", 0, ""},          // key 0 adds nothing
        {"abc", -1, ""},         // no key
        {"-3:x", -1, ""},        // negative key
        {" \t12:v", 0, "12:v"},  // leading blanks as strtol takes them
        {"+12:v", 0, "12:v"},
        {"023:se:cret", 0, "23:se:cret"},  // the value starts after the first ":"
        {"016:", 0, "16:"},
        {"99999999999:x", 0, ""},  // no key of that size
        {"199:x-id=a+b%26c", 0, "199:x-id=a b&c"},
        {"199:ab", 0, ""},                                            // two bytes or fewer
        {"199:abc", 0, ""},                                           // no "="
        {std::string("199:") + std::string(255, 'n') + "=v", 0, ""},  // name too long
    };
    for (const auto &c : cases) {
        qsp_oh_t oh;
        qsp_oh_init(&oh, 4);
        EXPECT_EQ(qsp_parse_line(c.line.c_str(), static_cast<int>(c.line.size()), &oh), c.rc)
            << c.line;
        EXPECT_EQ(qsptest::text(&oh), c.options) << c.line;
        qsp_oh_destroy(&oh);
    }
}

// What one frame on the wire reads as with the streaming reader.
struct Read {
    int rc;
    std::string options;
};
Read read_bytes(const std::string &bytes, bool close_after = true) {
    mem_conn m;
    m.write(bytes);
    if (close_after) m.close_peer();
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    deadline_t dl;
    deadline_init(20, &dl);
    Read r{qsp_read_operation_with_deadline(m.fb(), &oh, &dl), qsptest::text(&oh)};
    qsp_oh_destroy(&oh);
    return r;
}

TEST(QspRead, StreamingReader) {
    struct Case {
        std::string bytes;
        int rc;
        std::string options;
    } cases[] = {
        {stx("013\n") + ETX, 13, ""},
        {stx("0AB\n") + ETX, 0, ""},  // digits that are no number
        {stx("1AB\n") + ETX, 1, ""},
        {stx("002\n7\n0:x\n040:5\n") + ETX, 2, "40:5"},
        {stx("002\nabc\n") + ETX, -2, ""},
        {"X" + stx("013\n") + ETX, -2, ""},  // first byte not STX
        // An empty line joins the next; its key still parses.
        {stx("002\n\n040:5\n") + ETX, 2, "40:5"},
        {stx("002\n040:5\r\n170:a\rb\n") + ETX, 2, "40:5|170:ab"},  // CR dropped
        // NUL ends a line like LF.
        {stx("002\n170:a") + std::string(1, '\0') + "040:1\n" + ETX, 2, "170:a|40:1"},
        // ETX inside a line is a value byte; the frame ends at a line start.
        {stx("002\n170:a\x03z\n") + ETX, 2, "170:a\x03z"},
        {stx("002\n199:x-id=a+b%26c\n") + ETX, 2, "199:x-id=a b&c"},
        // Cut by the peer's close.
        {stx("002\n040:5\n"), -2, "40:5"},
        {stx("00"), -2, ""},
    };
    for (const auto &c : cases) {
        Read r = read_bytes(c.bytes);
        EXPECT_EQ(r.rc, c.rc) << c.bytes;
        EXPECT_EQ(r.options, c.options) << c.bytes;
    }
}

TEST(QspRead, HeaderAndDataSeparately) {
    mem_conn m;
    m.write(stx("029\n040:0\n086:3\n") + ETX);
    deadline_t dl;
    deadline_init(20, &dl);
    int op = -1;
    ASSERT_EQ(qsp_read_header(m.fb(), &op, &dl), 0);
    EXPECT_EQ(op, 29);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    EXPECT_EQ(qsp_read_data(m.fb(), &oh, &dl), 0);
    EXPECT_EQ(qsptest::text(&oh), "40:0|86:3");
    qsp_oh_destroy(&oh);
    // Nothing more: the deadline passes.
    deadline_init(1, &dl);
    EXPECT_EQ(qsp_read_header(m.fb(), &op, &dl), -1);
}

TEST(QspChunk, KeepsCrAndNulAndStopsAtEtx) {
    std::string chunk = "002\n040:5\r\n170:a" + std::string(1, '\0') + "b\n" + ETX + "041:9\n";
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    EXPECT_EQ(qsp_process_chunk(chunk.data(), static_cast<int>(chunk.size()), &oh), 0);
    EXPECT_EQ(qsptest::text(&oh), "40:5\r|170:a" + std::string(1, '\0') + "b");
    qsp_oh_destroy(&oh);
}

TEST(QspChunk, StopsAtTheFirstBadLine) {
    std::string chunk = "002\n040:1\nabc\n041:2\n" + ETX;
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    EXPECT_EQ(qsp_process_chunk(chunk.data(), static_cast<int>(chunk.size()), &oh), -1);
    EXPECT_EQ(qsptest::text(&oh), "40:1");
    qsp_oh_destroy(&oh);
    // A last line without its LF is no line.
    std::string cut = "002\n040:1\n041:2";
    qsp_oh_init(&oh, 4);
    EXPECT_EQ(qsp_process_chunk(cut.data(), static_cast<int>(cut.size()), &oh), 0);
    EXPECT_EQ(qsptest::text(&oh), "40:1");
    qsp_oh_destroy(&oh);
}

// A custom option's value comes out of every hop as it went in.
TEST(QspRoundTrip, CustomOptionValuesSurviveHops) {
    for (std::string value : {"a b&c", "100% = +", "x=y=z", "\xC3\xA4\n\x01", "a+b%26c"}) {
        std::string bytes = qsptest::encode(2, {{QSP_KW_CUSTOM_OPTION, "k=" + value}});
        for (int hop = 0; hop < 3; hop++) {
            Read r = read_bytes(bytes);
            ASSERT_EQ(r.rc, 2) << value;
            EXPECT_EQ(r.options, "199:k=" + value);
            bytes = qsptest::encode(2, {{QSP_KW_CUSTOM_OPTION, r.options.substr(4)}});
        }
    }
}

TEST(QspReader, KeepsAFrameAcrossReadSlices) {
    mem_conn m;
    qsp_reader_t r;
    qsp_reader_init(&r);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    deadline_t dl;
    const std::string frame = stx("002\n040:5\n170:slow\n") + ETX;
    for (size_t i = 0; i < frame.size(); i += 3) {
        m.write(frame.substr(i, 3));
        deadline_init(1, &dl);
        int rc = qsp_reader_read(&r, m.fb(), &oh, &dl);
        if (i + 3 < frame.size()) {
            ASSERT_EQ(rc, -1) << i;
            EXPECT_EQ(qsp_reader_busy(&r), 1);
        } else {
            EXPECT_EQ(rc, 2);
        }
    }
    EXPECT_EQ(qsptest::text(&oh), "40:5|170:slow");
    EXPECT_EQ(qsp_reader_busy(&r), 0);
    qsp_oh_destroy(&oh);
    qsp_reader_destroy(&r);
}

TEST(QspReader, AFrameHasItsTimeFromStx) {
    mem_conn m;
    qsp_reader_t r;
    qsp_reader_init(&r);
    r.timeout = 3;  // 0.3 s
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    m.write(stx("002\n040:"));
    int rc = -1;
    for (int slice = 0; slice < 20 && rc == -1; slice++) {
        deadline_t dl;
        deadline_init(1, &dl);
        rc = qsp_reader_read(&r, m.fb(), &oh, &dl);
    }
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(qsp_reader_busy(&r), 0);
    qsp_oh_destroy(&oh);
    qsp_reader_destroy(&r);
}

// Without a kept reader the head of a cut frame is lost, and the next read
// starts inside the frame.
TEST(QspReader, StatelessReadLosesACutFrame) {
    mem_conn m;
    m.write(stx("002\n040:"));
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    deadline_t dl;
    deadline_init(1, &dl);
    EXPECT_EQ(qsp_read_operation_with_deadline(m.fb(), &oh, &dl), -1);
    m.write("5\n" + ETX);
    deadline_init(1, &dl);
    EXPECT_EQ(qsp_read_operation_with_deadline(m.fb(), &oh, &dl), -2);
    qsp_oh_destroy(&oh);
}

// Streams what the peer sends through a thread, so the reader may stop
// long before the peer is done; answers the reader's result and how many
// bytes the peer got rid of before the reader closed its end.
struct Streamed {
    int rc;
    size_t sent;
};
// As the server reads a request with server, as a client a reply without.
Streamed stream(const std::string &head, const std::string &piece, size_t total,
                const std::string &tail, bool server = false) {
    mem_conn m;
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
        if (!m.write(head)) return;
        for (size_t n = 0; n < total; n += piece.size()) {
            if (!m.write(piece)) return;
            sent += piece.size();
        }
        m.write(tail);
    });
    qsp_oh_t oh;
    qsp_oh_init(&oh, 16);
    deadline_t dl;
    // The 60,000-line reply takes about 25 s under the sanitizers on a slow
    // machine: the deadline only has to end a reader that hangs.
    deadline_init(1200, &dl);
    int rc = 0;
    if (server) {
        qsp_reader_t r;
        qsp_reader_init(&r);
        rc = qsp_reader_read(&r, m.fb(), &oh, &dl);
        qsp_reader_destroy(&r);
    } else {
        rc = qsp_read_operation_with_deadline(m.fb(), &oh, &dl);
    }
    shutdown(m.fb()->fd, SHUT_RDWR);
    writer.join();
    qsp_oh_destroy(&oh);
    return {rc, sent.load()};
}

TEST(QspReader, LimitsOfLinesAndFrames) {
    const std::string k = std::string(QSP_LINE_MAX - 4, 'a');
    // A line at the limit passes, one byte more refuses the stream.
    EXPECT_EQ(stream(stx("002\n170:"), k, k.size(), "\n" + ETX).rc, 2);
    EXPECT_EQ(stream(stx("002\n170:"), k + "a", k.size() + 1, "\n" + ETX).rc, -2);
    // A line of 100 MB: refused at the cap, long before the peer is done.
    Streamed big = stream(stx("002\n170:"), std::string(64 * 1024, 'b'), 100u << 20, "\n" + ETX);
    EXPECT_EQ(big.rc, -2);
    EXPECT_LT(big.sent, 16u << 20);
    // A request of 10,000 option lines passes the server's reader, one of
    // 10,001 does not.
    EXPECT_EQ(stream(stx("002\n"), "040:0\n", 6 * QSP_LINES_MAX, ETX, true).rc, 2);
    EXPECT_EQ(stream(stx("002\n"), "040:0\n", 6 * (QSP_LINES_MAX + 1), ETX, true).rc, -2);
    // A client reads a reply of 60,000 lines (an administrator's listing of
    // 500 connectors with 10 sessions each runs to that).
    EXPECT_EQ(stream(stx("106\n"), "040:0\n", 6 * 60000, ETX).rc, 106);
    // Nine lines just under the line limit make a frame over 8 MB.
    std::string line = "170:" + std::string(QSP_LINE_MAX - 8, 'c') + "\n";
    EXPECT_EQ(stream(stx("002\n"), line, line.size() * 9, ETX).rc, -2);
}

TEST(QspClient, ReadResponse) {
    {
        mem_conn m;
        m.write(stx("102\n001:12\n040:16\n") + ETX);
        EXPECT_EQ(qsp_read_response(m.fb()), 16);
    }
    {
        mem_conn m;
        m.write(stx("106\n001:12\n") + ETX);  // no RETCODE
        EXPECT_EQ(qsp_read_response(m.fb()), -1);
    }
    {
        mem_conn m;
        m.close_peer();
        EXPECT_EQ(qsp_read_response(m.fb()), -1);
    }
}

TEST(QspClient, LogonAndLogoffFrames) {
    mem_conn m;
    ASSERT_EQ(qsp_logon(m.fb(), "alice", "secret"), 0);
    ASSERT_EQ(qsp_logoff(m.fb()), 0);
    std::string expect = stx("001\n022:alice\n023:secret\n") + ETX + stx("003\n") + ETX;
    std::string got(expect.size(), '\0');
    ASSERT_EQ(recv(m.peer(), got.data(), got.size(), MSG_WAITALL),
              static_cast<ssize_t>(expect.size()));
    EXPECT_EQ(got, expect);
}

TEST(QspPduLog, LinesAndSecrets) {
    connector_t *c = test_connector("qsplog", CONNECTOR_TYPE_INCOMING, 0);
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    connectorchild_t *cc = connectorchild_create(c, 0);
    std::string text;
    {
        log_lines capture;
        qsp_oh_t oh;
        qsp_oh_init(&oh, 4);
        std::string logon = stx("001\n022:alice\n023:Very$ecret\n") + ETX;
        mem_conn m;
        m.write(logon);
        deadline_t dl;
        deadline_init(10, &dl);
        int op = qsp_read_operation_with_deadline(m.fb(), &oh, &dl);
        qsp_pdudump(cc, op, &oh, 1);
        qsp_oh_clear(&oh);
        qsp_option_addint(&oh, QSP_KW_RETCODE, 8);
        qsp_option_add(&oh, QSP_KW_REASONTEXT, "no");
        qsp_pdudump(cc, 102, &oh, 0);
        qsp_oh_clear(&oh);
        qsp_pdudump(cc, 13, &oh, 1);
        qsp_oh_destroy(&oh);
        text = capture.stop();
    }
    EXPECT_NE(text.find("(qsplog,0) Read op:1 (LOGON) USERNAME:alice PASSWORD:***\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(qsplog,0) Write op:102 (SENDMESSAGE_RESP) RETCODE:8 REASONTEXT:6E6F\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(qsplog,0) Read op:13 (KEEPALIVE)\n"), std::string::npos) << text;
    // Neither the PDU log nor the line dumps show the password.
    EXPECT_EQ(text.find("Very$ecret"), std::string::npos) << text;
    EXPECT_NE(text.find("read `023:***'"), std::string::npos) << text;
    connectorchild_destroy(cc);
}

}  // namespace
