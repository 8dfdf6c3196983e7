// The PDU log: which of file and table an instance writes, the pdulog rows
// and the connection lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstring>

#include "corelog_fixture.h"
#include "protocols/smpp/smpp.h"

namespace {

using corelog::count_of;
using corelog::LogDbTest;
using corelog::LogTest;

// Exercises the PDU log through a connector that the fixture builds, then reads the outcome back
// from the PDU file, the captured log and the pdulog table. A flag in word 0 turns on the file and
// a flag in word 1 turns on the table, and connector_logpdu reports the resulting bits. Database
// tests call load() before they build the connector, and flags are set only once the connector
// exists. thread_hex has to run on the thread that makes the log calls, because successful
// connection lines end with that thread's id.
std::string thread_hex() {
    uint64_t id = 0;
    pthread_t self = pthread_self();
    // pthread_t has no fixed size, so no more than the smaller of the two sizes is copied and the
    // rest of id stays zero.
    memcpy(&id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    char out[17];
    // The lowest byte is printed first: an id of 0x1234 gives "3412" followed by twelve zeros.
    // Each snprintf also writes a terminator, which the next pair overwrites, hence size 3 here
    // and 17 for the buffer.
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02X", static_cast<unsigned>(id >> (8 * i)) & 0xffu);
    return out;
}

// Holds a vbuf_t for the length of a scope. The text is appended by its length, so zero bytes
// inside it are kept. Code that stores &x.vb, as the case table in ConnectionLines does, needs the
// object to outlive it.
struct Vbuf {
    vbuf_t vb;
    explicit Vbuf(const std::string &s) {
        vbuf_init0(&vb);
        vbuf_append2(&vb, s.data(), static_cast<int>(s.size()));
    }
    ~Vbuf() { vbuf_freeptr(&vb); }
};

// A debug level is enough to select the file; at INFO and ERROR the flag decides. The rows cover
// both routes, with INFO and no flag as the one case that yields 0.
TEST_F(LogTest, FileOrNotByLevelAndFlag) {
    struct Case {
        int loglevel;
        bool pdulog;
        int want;
    };
    const Case cases[] = {
        {XLOG_DEBUG, false, CONNECTOR_LOGPDU_FILE},
        {XLOG_DEBUG2, false, CONNECTOR_LOGPDU_FILE},
        {XLOG_INFO, false, 0},
        {XLOG_INFO, true, CONNECTOR_LOGPDU_FILE},
        {XLOG_ERROR, true, CONNECTOR_LOGPDU_FILE},
    };
    for (const Case &k : cases) {
        // Each case gets a connector of its own, so that a flag set for one row can't carry over
        // into the next.
        make_connector("pdufile", [&k](connector_settings_t *d) { d->loglevel = k.loglevel; });
        if (k.pdulog) connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
        EXPECT_EQ(connector_logpdu(cc), k.want) << k.loglevel << " " << k.pdulog;
        drop_connector();
    }
    EXPECT_EQ(connector_logpdu(nullptr), 0);
}

TEST_F(LogTest, ConnectionLines) {
    make_connector("conn");
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    const std::string thread = ", handled by thread " + thread_hex();
    struct sockaddr_in other {};
    other.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    struct sockaddr_in same {};
    same.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &same.sin_addr);
    Vbuf tls("TLSv1.3");
    // An empty protocol name must read like no SSL at all, so the first case expects no SSL part.
    Vbuf none("");
    struct Case {
        connector_event_t event;
        int incoming, error;
        const char *ip;
        const struct sockaddr *addr;
        const char *port;
        const vbuf_t *ssl;
        std::string want;
    };
    const auto *otherp = reinterpret_cast<const struct sockaddr *>(&other);
    const auto *samep = reinterpret_cast<const struct sockaddr *>(&same);
    const Case cases[] = {
        {CONNECTOR_EVENT_CONNECT, 0, 0, "::1", nullptr, "2775", &none.vb,
         "Connected to [::1]:2775" + thread},
        {CONNECTOR_EVENT_CONNECT, 0, -111, "127.0.0.1", samep, "2775", &none.vb,
         "Connection to 127.0.0.1:2775 failed with errno 111"},
        {CONNECTOR_EVENT_CONNECT, 1, 3, "127.0.0.1", nullptr, "5000", nullptr,
         "Incoming connection from 127.0.0.1:5000 rejected with QSP error 3"},
        {CONNECTOR_EVENT_CONNECT, 1, 0, "127.0.0.1", otherp, "5000", &tls.vb,
         "Incoming connection from 127.0.0.1:5000 at 127.0.0.2 accepted, using SSL protocol "
         "`TLSv1.3'" +
             thread},
        {CONNECTOR_EVENT_CONNECT, 0, 0, nullptr, nullptr, nullptr, nullptr, "Connected" + thread},
        {CONNECTOR_EVENT_DISCONNECT, 0, 0, "::1", nullptr, "2775", nullptr,
         "Disconnected from [::1]:2775"},
        {CONNECTOR_EVENT_DISCONNECT, 1, 0, "", nullptr, nullptr, nullptr, "Disconnected"},
    };
    for (const Case &k : cases)
        connector_logpdu_connection(cc, k.event, k.incoming, k.error, k.ip, k.addr, k.port, k.ssl);
    // A login event is not a connection line. If it were written, the newline count below would be
    // 8 instead of 7.
    connector_logpdu_connection(cc, CONNECTOR_EVENT_LOGIN, 0, 0, "::1", nullptr, "1", nullptr);
    const std::string file = pdufile();
    EXPECT_EQ(count_of(file, "\n"), static_cast<int>(std::size(cases))) << file;
    // The closing newline is part of the search, so anything extra at the end of a line makes the
    // case fail.
    for (const Case &k : cases)
        EXPECT_NE(file.find("(" + name + ",3) " + k.want + "\n"), std::string::npos)
            << k.want << "\n"
            << file;

    // Without the file bit nothing is written.
    drop_connector();
    make_connector("quiet");
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, "::1", nullptr, "1", nullptr);
    EXPECT_EQ(pdufile(), "");
}

// load(false) leaves out the default DB profile that the table needs. Two queries and one write
// follow, and together they may log the warning once only.
TEST_F(LogDbTest, WithoutDefaultProfileWarnsOnce) {
    load(false);
    make_connector("nodefault");
    connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
    EXPECT_EQ(connector_logpdu(cc), 0);
    EXPECT_EQ(connector_logpdu(cc), 0);
    Vbuf op("Write op:4(submit_sm)");
    connector_logpdu_db_buf(cc, 0, 1, 0, &op.vb, "x", 1);
    EXPECT_EQ(count_of(logs.all(), name + " LOGPDUDB requires a default DB profile\n"), 1)
        << logs.all();
    // The request bit is expected to be gone from the connector itself, not just ignored in the
    // result.
    EXPECT_EQ((connector_getflags(c, 1) & CONNECTOR_F1_LOGPDUDB), 0);
    EXPECT_EQ(rows("pdulog"), 0);
}

// Negative trn and status values mean "none" and are stored as NULL, whereas 7 and 0 are stored as
// they are. The first argument after the instance picks R for 1 and W for 0.
TEST_F(LogDbTest, RowsExact) {
    load();
    make_connector("rows");
    connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
    EXPECT_EQ(connector_logpdu(cc), CONNECTOR_LOGPDU_DB);
    // The data begins with a zero byte, so the row is right only if the given length is used and
    // not a terminator.
    const unsigned char bytes[] = {0x00, 0x27, 0x5C, 0xFF};
    Vbuf op("Read op:4(submit_sm) 'quoted' \"and\" \\back");
    connector_logpdu_db_buf(cc, 1, -1, -5, &op.vb, bytes, sizeof bytes);
    Vbuf pdu(std::string("\x01\x02", 2));
    connector_logpdu_db(cc, 0, 7, 0, &op.vb, &pdu.vb);
    ASSERT_EQ(rows("pdulog"), 2) << logs.all();
    // CONCAT_WS skips NULL arguments. Without IFNULL the two empty columns would vanish and the
    // fields after them would move left.
    EXPECT_EQ(value("SELECT CONCAT_WS('|', rw, connector, instance, IFNULL(trn, 'null'), "
                    "IFNULL(status, 'null'), HEX(pdu)) FROM pdulog ORDER BY logid LIMIT 1"),
              "R|" + name + "|3|null|null|00275CFF");
    EXPECT_EQ(value("SELECT CONCAT_WS('|', rw, trn, status, HEX(pdu)) FROM pdulog ORDER BY logid "
                    "DESC LIMIT 1"),
              "W|7|0|0102");
    // No ORDER BY is needed, since both rows were written with the same operation text.
    EXPECT_EQ(value("SELECT operation FROM pdulog LIMIT 1"),
              "Read op:4(submit_sm) 'quoted' \"and\" \\back");
    // Taking MAX over both rows makes the one comparison cover each of them.
    EXPECT_EQ(value("SELECT MAX(ABS(TIMESTAMPDIFF(SECOND, created, NOW()))) < 60 AND "
                    "MAX(msecs) < 1000 FROM pdulog"),
              "1");
}

// A connector name holding every quoting character, under the default mode
// and under the modes that change what a quote means.
TEST_F(LogDbTest, NameWithQuotesExactInEveryMode) {
    const char *modes[] = {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"};
    // The mode is global to the server, so the old value is read before the first change and put
    // back after the loop.
    const std::string saved = value("SELECT @@GLOBAL.sql_mode");
    load();
    for (const char *mode : modes) {
        ASSERT_TRUE(server->admin(std::string("SET GLOBAL sql_mode='") + mode + "'"));
        make_connector("x'\"\\");
        connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
        // New connections take the mode: drop the pooled ones.
        pools_shutdown();
        db_destroy();
        // The configuration is replaced along with the pools, and the databases are created again
        // from the new one before anything is logged.
        dynconf3_discard(conf);
        conf = dynconf3_new();
        ASSERT_EQ(db_createall(conf), 0);
        Vbuf op("op");
        // The data is a backslash and a quote, so the row must hold exactly 5C27 whatever the mode
        // makes of those characters.
        connector_logpdu_db_buf(cc, 0, -1, -1, &op.vb, "\\'", 2);
        EXPECT_EQ(value("SELECT connector FROM pdulog ORDER BY logid DESC LIMIT 1"), name) << mode;
        EXPECT_EQ(value("SELECT HEX(pdu) FROM pdulog ORDER BY logid DESC LIMIT 1"), "5C27") << mode;
        drop_connector();
    }
    server->admin("SET GLOBAL sql_mode='" + saved + "'");
    // load() ran once before the loop, so the rows add up: one for each of the three modes.
    EXPECT_EQ(rows("pdulog"), 3);
}

// The same secret goes to the file and to the table, as text and within binary data, while the
// mask is in scope. Both writes have to happen inside the block.
TEST_F(LogDbTest, PushedSecretsMaskedInFileAndRow) {
    load();
    make_connector("mask");
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
    ASSERT_EQ(connector_logpdu(cc), CONNECTOR_LOGPDU_FILE | CONNECTOR_LOGPDU_DB);
    {
        log_mask_scope mask("b1ndS3cret");
        const std::string text = "Write op:2(bind_transmitter) password:b1ndS3cret";
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO, "%s %s\n",
                 cc->nameno, text.c_str());
        Vbuf op(text);
        // The pieces can't be joined into one literal: a hex escape takes in every hex digit after
        // it, so "\x01" would swallow the "b1" of the secret. The explicit lengths keep the zero
        // bytes.
        const std::string bytes =
            std::string("\x00\x01", 2) + "b1ndS3cret" + std::string("\x00", 1);
        connector_logpdu_db_buf(cc, 0, 1, -1, &op.vb, bytes.data(), static_cast<int>(bytes.size()));
    }
    ASSERT_EQ(rows("pdulog"), 1);
    EXPECT_EQ(value("SELECT operation FROM pdulog"), "Write op:2(bind_transmitter) password:***");
    // The ten secret bytes become three asterisks (2A2A2A), so 13 bytes shrink to 6 and the bytes
    // around them stay as they were.
    EXPECT_EQ(value("SELECT HEX(pdu) FROM pdulog"), "00012A2A2A00");
    EXPECT_NE(pdufile().find("password:***\n"), std::string::npos);
    EXPECT_EQ(count_of(logs.all(), "b1ndS3cret"), 0) << logs.all();
    // Searching for a fragment also catches a secret that was masked only in part.
    EXPECT_EQ(value("SELECT COUNT(*) FROM pdulog WHERE operation LIKE '%S3cret%' OR "
                    "pdu LIKE '%S3cret%'"),
              "0");
}

// With only the table selected, the whole line becomes the operation. The pdu column is empty and
// not NULL, since a NULL would drop the 0 from the joined text. The row is marked W even for an
// incoming connection.
TEST_F(LogDbTest, ConnectionLineAsRow) {
    load();
    make_connector("connrow");
    connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 3, "::1", nullptr, "4000", nullptr);
    ASSERT_EQ(rows("pdulog"), 1);
    EXPECT_EQ(value("SELECT CONCAT_WS('|', rw, IFNULL(trn, 'null'), IFNULL(status, 'null'), "
                    "LENGTH(pdu), operation) FROM pdulog"),
              "W|null|null|0|Incoming connection from [::1]:4000 rejected with QSP error 3");
    EXPECT_EQ(pdufile(), "");  // LOGLEVEL INFO without PDULOG: no file line
}

// An SMPP bind as the driver logs it: the password is *** in the file line
// and in the row, and nowhere else.
TEST_F(LogDbTest, SmppBindPasswordMasked) {
    load();
    make_connector("smppbind");
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    smpp_op_setfield_str(&op, &op.system_id, "esme");
    smpp_op_setfield_str(&op, &op.password, "Bind$ecret7");
    // 0x34 is printed in decimal, hence INTERFACEVERSION:52 below.
    op.interface_version = 0x34;
    // The length, status and sequence number given here come back as datalen:23, status 0 and trn
    // 1. The closing 0 of the dump call makes it a write.
    smpp_header_t h{23, SMPP_BIND_TRANSCEIVER, 0, 1};
    smpp_pdudump(cc, &h, &op, 0);
    smpp_op_clear(&op);
    ASSERT_EQ(rows("pdulog"), 1);
    EXPECT_EQ(value("SELECT CONCAT_WS('|', rw, trn, status) FROM pdulog"), "W|1|0");
    // The row splits what the file line holds in one piece: the operation keeps just the command,
    // trn and status have their own columns, and the pdu column takes the decoded fields as text.
    EXPECT_EQ(value("SELECT operation FROM pdulog"), "0x00000009 (BIND_TRANSCEIVER)");
    EXPECT_EQ(value("SELECT pdu FROM pdulog"),
              "datalen:23 INTERFACEVERSION:52 PASSWORD:*** SYSTEMID:esme");
    EXPECT_NE(pdufile().find("Write op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 datalen:23 "
                             "INTERFACEVERSION:52 PASSWORD:*** SYSTEMID:esme\n"),
              std::string::npos)
        << pdufile();
    EXPECT_EQ(count_of(logs.all(), "Bind$ecret7"), 0);
}

}  // namespace
