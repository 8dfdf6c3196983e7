// The UCP driver's code maps as the section loader builds them: the
// connector keys into each settings version, the general keys once per
// process, a refresh, and map files the loader refuses.
#include <gtest/gtest.h>

#include <string>

#include "core/connector/connector.h"
#include "loader_fixture.h"
#include "protocols/ucp/ucp.h"
#include "store/tcdriver.h"

using loadtest::Loader;

namespace {

class UcpMaps : public Loader {
protected:
    void SetUp() override {
        Loader::SetUp();
        ucp_register();
        ucp_cleanup();
    }
    void TearDown() override {
        ucp_cleanup();
        Loader::TearDown();
    }
    // A UCP client connector with the keys given, served by an SMPP one.
    std::string config(const std::string &keys, const std::string &general = "") {
        return general +
               "CONNECTOR S <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n>\n"
               "CONNECTOR U <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:3000\nPROXY=S\n" +
               keys + ">\n";
    }
    std::string mers(int merr) {
        vbuf_t text;
        vbuf_init0(&text);
        append_mers(connector_getdummychild(connector_getbyname("U")), &text, merr);
        std::string out = vbuf_notnull(&text);
        vbuf_freeptr(&text);
        return out;
    }
    std::pair<int, int> network(int code) {
        int rsn = -1, merr = -1;
        ucp_from_network_error(connector_getdummychild(connector_getbyname("U")), code, &rsn,
                               &merr);
        return {rsn, merr};
    }
};

// The three connector keys land in the settings; error texts come from the
// general MERR map, then the connector's, then the built-in ones; network
// errors from the connector's map, then the general table (its built-in rows
// because a connector has PROXY, and its file). A refresh reads the
// connector's files again but not the general ones.
TEST_F(UcpMaps, LoadedAtStartAndRefresh) {
    write("ec", "# status ec text\n69 22 Centre says no\n");
    write("nec", "63 99 199\n");
    write("mers", "199 custom reason\n27 connector text\n");
    write("gmers", "27 general text\n");
    write("gnec", "300 5 240\n");
    const std::string general =
        "UCP_MERR_TO_MERS_MAP=" + dir + "/gmers\nSMPP_NEC_TO_UCP_MAP=" + dir + "/gnec\n";
    const std::string cfg =
        config("SMPP_ESME_TO_UCP_EC_MAP=" + dir + "/ec\nSMPP_NEC_TO_UCP_MAP=" + dir +
                   "/nec\nUCP_MERR_TO_MERS_MAP=" + dir + "/mers\n",
               general);
    std::string log;
    ASSERT_EQ(load_logged(cfg, &log), 0);
    EXPECT_EQ(log.find("has no effect yet"), std::string::npos) << log;
    {
        connector_settings_ref cs(connector_getbyname("U"));
        ASSERT_TRUE(cs);
        vbuf_t text;
        vbuf_init0(&text);
        EXPECT_EQ(map_get_int_string(cs->smpp_to_ucp_ec_map, 69, -1, &text), 22);
        EXPECT_STREQ(vbuf_notnull(&text), "Centre says no");
        EXPECT_EQ(map_get_int_string(cs->smpp_to_ucp_ec_map, 3, -1, &text), 4);
        vbuf_freeptr(&text);
        connector_settings_ref smpp(connector_getbyname("S"));
        ASSERT_TRUE(smpp);
        EXPECT_EQ(smpp->smpp_to_ucp_ec_map, nullptr);
    }
    EXPECT_EQ(mers(199), "custom reason");
    EXPECT_EQ(mers(27), "general text");
    EXPECT_EQ(mers(101), "unknown subscriber");
    EXPECT_EQ(mers(7777), "");
    EXPECT_EQ(network(63), std::make_pair(99, 199));
    EXPECT_EQ(network(62), std::make_pair(107, 162));
    EXPECT_EQ(network(300), std::make_pair(5, 240));

    write("mers", "199 refreshed reason\n");
    write("gmers", "27 changed\n");
    ASSERT_EQ(load(cfg, 1), 0);
    EXPECT_EQ(mers(199), "refreshed reason");
    EXPECT_EQ(mers(27), "general text");
}

// Without a PROXY on any connector the general network table has no
// built-in rows.
TEST_F(UcpMaps, NetworkRowsOnlyWithAProxy) {
    ASSERT_EQ(load("CONNECTOR U <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:3000\n>\n"), 0);
    EXPECT_EQ(network(62), std::make_pair(-1, -1));
}

// A map file with a refused line is an error naming the connector, the key
// and the file (the line reader names the line); under --verify the section
// is refused, otherwise the rows before the line stay. (A file that does not
// exist is refused by the configuration itself.)
TEST_F(UcpMaps, BadMapFileIsRefused) {
    struct Case {
        const char *key;
        std::string content;
    } cases[] = {
        {"SMPP_ESME_TO_UCP_EC_MAP", "69 22 first\nnot a row\n70 4\n"},
        {"SMPP_NEC_TO_UCP_MAP", "63 99 199\nx 1 2\n"},
        {"UCP_MERR_TO_MERS_MAP", "199 kept\n200\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string file = dir + "/bad";
        write("bad", c.content);
        const std::string cfg = config(std::string(c.key) + "=" + file + "\n");
        EXPECT_NE(load(cfg, 0, 1), 0);
        connectors_free();
        ucp_cleanup();
        std::string log;
        ASSERT_EQ(load_logged(cfg, &log), 0);
        EXPECT_NE(log.find("connector U can't read " + std::string(c.key) + " file `" + file + "'"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Parse failed on row 2 in file"), std::string::npos) << log;
        connector_settings_ref cs(connector_getbyname("U"));
        ASSERT_TRUE(cs);
        vbuf_t text;
        vbuf_init0(&text);
        if (std::string(c.key) == "SMPP_ESME_TO_UCP_EC_MAP") {
            EXPECT_EQ(map_get_int_string(cs->smpp_to_ucp_ec_map, 69, -1, &text), 22);
            EXPECT_EQ(map_get_int_string(cs->smpp_to_ucp_ec_map, 70, -1, &text), -1);
        } else if (std::string(c.key) == "SMPP_NEC_TO_UCP_MAP") {
            EXPECT_EQ(network(63), std::make_pair(99, 199));
        } else {
            EXPECT_EQ(mers(199), "kept");
        }
        vbuf_freeptr(&text);
        connectors_free();
        ucp_cleanup();
    }
}

}  // namespace
