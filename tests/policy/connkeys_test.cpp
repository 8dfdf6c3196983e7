// The connector keys of the address rules, built by the section loader into
// the settings: lists, substitutions, the mapping and the charges list.
#include <gtest/gtest.h>

#include <string>

#include "core/connector/connector.h"
#include "policy/acl.h"
#include "policy/conditions.h"
#include "policy/accesstype.h"
#include "policy/rewrite.h"
#include "sessions/loader_fixture.h"

namespace {

class ConnKeys : public loadtest::Loader {
protected:
    // Each key must bring its own newline, so that the closing > starts a line.
    std::string smpp_in(const std::string &keys) {
        return "CONNECTOR A <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n" + keys +
               ">\n";
    }
};

TEST_F(ConnKeys, ListsSubstitutionsMappingAndCharges) {
    write("black", "46*\tREJECT\n");
    write("white", "4611\n");
    write("map", "IN <\n41 42\n>\n");
    write("charges", "0.05\tDESTADDR^46\n");
    std::string log;
    // Both connectors are loaded from one text, because the mapping and lists go on an incoming
    // connector and CHARGES on an outgoing one.
    ASSERT_EQ(load_logged(smpp_in("BLACKLIST=" + dir + "/black\nWHITELIST=" + dir +
                                  "/white\nMAPPING=" + dir +
                                  "/map\nREGEXP_MESSAGE=s/a/b/\nREGEXP_MESSAGE=s/b/c/\n"
                                  "REGEXP_DESTADDR_IN=s/^0/46/\nREGEXP_SOURCEADDR=s/x/y/\n") +
                              "CONNECTOR B <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                              "ADDRESS=127.0.0.1:2775\nCHARGES=" +
                              dir + "/charges\n>\n",
                          &log),
              0);
    EXPECT_EQ(log.find("has no effect yet"), std::string::npos) << log;
    connector_settings_ref cs(connector_getbyname("A"));
    ASSERT_TRUE(cs);
    EXPECT_EQ(xacl_get(cs->aclblack, "4670", ACL_USER_SOURCEADDR), ACL_ACCESS_REJECT);
    // The bare address gives OK, which shows that the file was read as a white list; a black list
    // would make it REJECT.
    EXPECT_EQ(xacl_get(cs->aclwhite, "4611", ACL_USER_SOURCEADDR), ACL_ACCESS_OK);
    ASSERT_NE(cs->mapping, nullptr);
    EXPECT_NE(cs->mapping->in, nullptr);
    // CHARGES is a key of outgoing connectors.
    connector_settings_ref out(connector_getbyname("B"));
    ASSERT_TRUE(out);
    // The same pointer, not an equal copy: the connector shares the list that is kept under this
    // path, so a refresh reaches it too.
    EXPECT_EQ(out->charges, filterlist_findbyname((dir + "/charges").c_str()));
    // A repeated key adds a substitution and does not replace the earlier one.
    EXPECT_EQ(sublist_size(cs->regexp_message), 2);
    EXPECT_EQ(sublist_size(cs->regexp_destaddr_in), 1);
    EXPECT_EQ(sublist_size(cs->regexp_sourceaddr), 1);
    // A key that is not set leaves a null list, not an empty one.
    EXPECT_EQ(cs->regexp_keyword, nullptr);
}

TEST_F(ConnKeys, IncomingMailGetsTheDefaultSubstitution) {
    ASSERT_EQ(load("CONNECTOR M <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\n>\n"), 0);
    connector_settings_ref cs(connector_getbyname("M"));
    ASSERT_TRUE(cs);
    // The configuration has no REGEXP key, so this one entry comes from the loader.
    ASSERT_EQ(sublist_size(cs->regexp_sourceaddr_in), 1);
    vbuf_t out;
    vbuf_init0(&out);
    // The default cuts the mail address at the @, which leaves the number 4670 as sender.
    EXPECT_EQ(sublist_exec(cs->regexp_sourceaddr_in, "4670@mail.example", &out), 1);
    EXPECT_STREQ(vbuf_notnull(&out), "4670");
    vbuf_freeptr(&out);
}

TEST_F(ConnKeys, BadMappingRejectsOnlyUnderVerify) {
    write("map", "IN <\n4 42\n>\n");
    std::string cfg = smpp_in("MAPPING=" + dir + "/map\n");
    // With the last argument set to 1, the row 4 42, in place of the accepted 41 42, fails the
    // whole load.
    EXPECT_NE(load(cfg, 0, 1), 0);
    // Clears what the first load may have left, so that the lookup of A below finds the connector
    // of the second load.
    connectors_free();
    std::string log;
    ASSERT_EQ(load_logged(cfg, &log), 0);
    EXPECT_NE(log.find("can't load MAPPING file"), std::string::npos) << log;
    connector_settings_ref cs(connector_getbyname("A"));
    ASSERT_TRUE(cs);
    // Without verify the connector is kept and runs without a mapping, and the log is the only
    // sign of it.
    EXPECT_EQ(cs->mapping, nullptr);
}

}  // namespace

namespace {

// The mail server's own account: XAUTHUSERNAME and XAUTHPASSWORD reach the
// incoming connector too (its AUTH LOGIN and CRAM-MD5 check them).
TEST_F(ConnKeys, IncomingMailKeepsItsOwnAccount) {
    write("users", "alice secret\n");
    ASSERT_EQ(load("CONNECTOR M2 <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2526\n"
                   "USERS=" +
                   dir +
                   "/users\nXAUTH=CRAM-MD5\nXAUTHUSERNAME=relay\n"
                   "XAUTHPASSWORD=s3cret\n>\n"),
              0);
    connector_settings_ref cs(connector_getbyname("M2"));
    ASSERT_TRUE(cs);
    ASSERT_NE(cs->authusername, nullptr);
    EXPECT_STREQ(cs->authusername, "relay");
    // The account is kept beside the USERS file and the XAUTH method, which are set in the same
    // section.
    ASSERT_NE(cs->authpassword, nullptr);
    EXPECT_STREQ(cs->authpassword, "s3cret");
}

// USERDB binds the connector's users to the profile's user table.
TEST_F(ConnKeys, UserdbBindsTheUserTable) {
    // No such profile is defined, and the load still succeeds: the binding records the name.
    ASSERT_EQ(load(smpp_in("USERDB=nosuchprofile\n")), 0);
    connector_t *c = connector_getbyname("A");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->auh, nullptr);
    EXPECT_STREQ(c->auh->dbname, "nosuchprofile");
    // The holder counts as having users by the binding alone, though no USERS file is given.
    EXPECT_EQ(accessuserholder_has_users(c->auh), 1);
}

}  // namespace
