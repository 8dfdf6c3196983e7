// The PDU log of an outgoing MMS: the line of the connector's PDU file and
// the pdulog row on the private MariaDB server, with the credentials an
// entry's HTTP headers carry masked in both.
#include "corelog/corelog_fixture.h"
#include "core/load/connload.h"
#include "message/qsp.h"
#include "mms/mmsout.h"

VORN_MARIADB_ENVIRONMENT();

namespace {

using corelog::count_of;
using corelog::LogDbTest;

TEST_F(LogDbTest, MmsPduLineAndRow) {
    testsupport_init();
    load();
    make_connector("mmspdu", [](connector_settings_t *d) { d->protocol = CONNPROTO_MM1; });
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    connector_setflags(c, 1, CONNECTOR_F1_LOGPDUDB);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "PL1");
    qe_option_add(qe, QSP_KW_SUBJECT, "Hi");
    qe_option_add(qe, QSP_KW_HTTP_HEADERS, "Authorization: Basic aGlkZGVuOnNlY3JldA==\r\n");
    qe_option_add(qe, QSP_KW_HTTP_HEADERS, "X-Trace: 42");
    qe_option_add(qe, QSP_KW_HTTP_HEADERS, "x-api-key: k3y-s3cr3t\r\n");
    mms_pdudump_out(cc, qe, "4711", "491701234");
    // Only one address: no blank before the options' own.
    mms_pdudump_out(cc, qe, "", "491701234");
    qe_free0(qe);
    const std::string file = pdufile();
    const std::string head = "(" + name + ",3) Write SOURCEADDR:4711 DESTADDR:491701234 ";
    EXPECT_EQ(count_of(file, head), 1) << file;
    EXPECT_EQ(count_of(file, "(" + name + ",3) Write DESTADDR:491701234 "), 1) << file;
    EXPECT_EQ(file.find("aGlkZGVuOnNlY3JldA"), std::string::npos) << file;
    ASSERT_EQ(rows("pdulog"), 2);
    EXPECT_EQ(value("SELECT CONCAT_WS('|', rw, connector, instance, operation) FROM pdulog "
                    "ORDER BY logid LIMIT 1"),
              "W|" + name + "|3|Write");
    const std::string pdu = value("SELECT pdu FROM pdulog ORDER BY logid LIMIT 1");
    EXPECT_EQ(pdu.rfind("SOURCEADDR:4711 DESTADDR:491701234 ", 0), 0u) << pdu;
    EXPECT_NE(pdu.find("SUBJECT:Hi"), std::string::npos) << pdu;
    EXPECT_EQ(pdu.find("aGlkZGVuOnNlY3JldA"), std::string::npos) << pdu;
    // HTTP_HEADERS shows as hex: the masked line is what was written.
    const std::string secret_hex = "61476C6B5A4756754F6E4E6C59334A6C6441";  // "aGlkZGVuOnNlY3JldA"
    const std::string masked_hex = "417574686F72697A6174696F6E3A202A2A2A";  // "Authorization: ***"
    EXPECT_EQ(file.find(secret_hex), std::string::npos) << file;
    EXPECT_EQ(pdu.find(secret_hex), std::string::npos) << pdu;
    EXPECT_NE(file.find(masked_hex), std::string::npos) << file;
    EXPECT_NE(pdu.find(masked_hex), std::string::npos) << pdu;
    // Every credential field is masked, not only the login ones.
    const std::string key_hex = "6B33792D7333637233";  // "k3y-s3cr3"
    EXPECT_EQ(file.find(key_hex), std::string::npos) << file;
    EXPECT_EQ(pdu.find(key_hex), std::string::npos) << pdu;
    // "x-api-key: ***"
    EXPECT_NE(file.find("782D6170692D6B65793A202A2A2A"), std::string::npos) << file;
}

}  // namespace
