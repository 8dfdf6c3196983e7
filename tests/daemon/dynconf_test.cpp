// Building configurations: the line grammar, sections, environment
// overrides, precedence, type checks, mandatory keys, secrets, publishing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conf_fixture.h"
#include "config/dynconf.h"
#include "foundation/url.h"

namespace {

using conftest::all_texts;
using conftest::conf_guard;
using conftest::section_text;
using conftest::text_of;

class DynConf : public conftest::ConfFixture {};

TEST_F(DynConf, LineGrammar) {
    struct {
        const char *line;
        bool ok;
        const char *value;  // of DLRMSG_DELIVERED; null: not set
    } cases[] = {
        {"DLRMSG_DELIVERED=a # b # c", true, "a # b"},
        {"DLRMSG_DELIVERED=a#b", true, "a#b"},
        {"DLRMSG_DELIVERED= # note", true, " # note"},
        {"DLRMSG_DELIVERED=x=y  \t", true, "x=y"},
        {"DLRMSG_DELIVERED=  lead", true, "  lead"},
        {"DLRMSG_DELIVERED=v\r", true, "v"},
        {"# DLRMSG_DELIVERED=no", true, nullptr},
        {"=DLRMSG_DELIVERED", true, nullptr},
        {"   ", true, nullptr},
        {"  DLRMSG_DELIVERED=x", false, nullptr},
        {"DLRMSG_DELIVERED = x", false, nullptr},
        {"  # indented comment", false, nullptr},
        {"dlrmsg_delivered=x", false, nullptr},
        {"DLRMSG_DELIVERED", false, nullptr},   // a string cannot be without value
        {"DLRMSG_DELIVERED=", false, nullptr},  // nor empty
        {"NOSUCHKEY=1", false, nullptr},
        {"ROUTE=x", false, nullptr},  // a connector key in the general part
        {"CONNECTOR out<", false, nullptr},
        {"NOSUCHTYPE x <", false, nullptr},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build(std::string("LOGLEVEL=INFO\n") + c.line + "\n");
        std::string err = testing::internal::GetCapturedStderr();
        conf_guard g{dc3};
        EXPECT_EQ(dc3 != nullptr, c.ok) << c.line;
        if (!c.ok) {
            EXPECT_NE(err.find("config_reader_read: Parse failed on row 2 in file " + dir +
                               "/server.cfg: `"),
                      std::string::npos)
                << c.line << ": " << err;
            continue;
        }
        if (c.value)
            EXPECT_EQ(text_of(dc3, CONF_DLRMSG_DELIVERED), c.value) << c.line;
        else
            EXPECT_EQ(dynconf3_get_long_value(dc3, CONF_DLRMSG_DELIVERED, -9), -9) << c.line;
    }
}

// A controller whose configuration does not load looks a general key up
// with the loader's grammar: a line the loader refuses opens and closes
// nothing, a section body it accepts is passed over.
TEST_F(DynConf, GeneralValueInAFileThatDoesNotLoad) {
    struct {
        const char *what, *text, *value;  // value: null when none is found
    } cases[] = {
        {"plain", "SHMKEY=7\n", "7"},
        {"first one wins", "SHMKEY=7\nSHMKEY=8\n", "7"},
        {"with a comment", "SHMKEY=7 # key\n", "7"},
        {"past a section body", "CONNECTOR a <\nSHMKEY=1\n>\nSHMKEY=7\n", "7"},
        {"key line shaped like a section start", "LOGLEVEL INFO <<< broken\nSHMKEY=7\n", "7"},
        {"unknown type word", "NOSUCHTYPE x <\nSHMKEY=7\n", "7"},
        {"inside a section only", "CONNECTOR a <\nSHMKEY=1\n", nullptr},
        {"indented", " SHMKEY=7\n", nullptr},
        {"commented out", "# SHMKEY=7\n", nullptr},
        {"none", "LOGLEVEL=INFO\n", nullptr},
    };
    for (const auto &c : cases) {
        write("server.cfg", std::string("LOGLEVEL=INFO\n") + c.text);
        const auto got = dynconf3_general_value_in_file(dir + "/server.cfg", "SHMKEY");
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << c.what;
            EXPECT_EQ(*got, c.value) << c.what;
        } else {
            EXPECT_FALSE(got.has_value()) << c.what;
        }
    }
    EXPECT_FALSE(dynconf3_general_value_in_file(dir + "/missing.cfg", "SHMKEY").has_value());
}

TEST_F(DynConf, UnknownKeywordIsLoggedAndNamesTheRow) {
    start_capture(XLOG_INFO);
    testing::internal::CaptureStderr();
    dynconf3_t *dc3 = build("# header\n\nLOGLEVEL=INFO\nCONNECTOR a <\nFOO=1\n>\n");
    std::string err = testing::internal::GetCapturedStderr();
    std::string log = stop_capture();
    EXPECT_EQ(dc3, nullptr);
    EXPECT_EQ(
        err, "config_reader_read: Parse failed on row 5 in file " + dir + "/server.cfg: `FOO=1'\n");
    EXPECT_NE(log.find("dc3_add_value: unknown keyword `FOO'\n"), std::string::npos) << log;
}

TEST_F(DynConf, SectionsAccumulateSwitchAndEnd) {
    dynconf3_t *dc3 = build(
        "CONNECTOR a <\nWINDOWSIZE=1\nCONNECTOR b < # comment\nWINDOWSIZE=2\n"
        "CONNECTOR a <\nWINDOWSIZE=3\n> anything\nDLRMSG_DELIVERED=g\n>\n"
        "CONNECTORGROUP grp <\nCONNECTOR=a\nCONNECTOR=b\n>\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    conf_section_t *a = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "a");
    conf_section_t *b = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(section_text(a, CONF_CONNECTOR_WINDOWSIZE), "1");
    EXPECT_EQ(section_text(b, CONF_CONNECTOR_WINDOWSIZE), "2");
    pbuf_t *p = pbuf_create(4, 4, [](void *x) { vbuf_destroy(static_cast<vbuf_t *>(x)); });
    dynconf3_section_append_pbuf(a, CONF_CONNECTOR_WINDOWSIZE, CONF_TYPE_STRING, p);
    EXPECT_EQ(pbuf_size(p), 2);
    pbuf_free(p);
    EXPECT_EQ(text_of(dc3, CONF_DLRMSG_DELIVERED), "g");
    EXPECT_EQ(dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "A"), nullptr);
    conf_section_t *grp = dynconf3_find_section(dc3, CONF_SECTION_CONNECTORGROUP, "grp");
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(section_text(grp, CONF_CONNECTORGROUP_CONNECTOR), "a");
}

TEST_F(DynConf, NumberedKeysAndRepeatedValuesKeepOrder) {
    dynconf3_t *dc3 = build(
        "THROTTLE_IN_1=a\nTHROTTLE_IN_2=b\nTHROTTLE_IN=c\nTHROTTLE_IN_=d\n"
        "DLRMSG_FAILED=first\nDLRMSG_FAILED=second\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    EXPECT_EQ(all_texts(dc3, CONF_THROTTLE_IN), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(text_of(dc3, CONF_DLRMSG_FAILED), "first");
    EXPECT_EQ(dynconf3_get_keyname(CONF_THROTTLE_IN), std::string("THROTTLE_IN"));
    EXPECT_EQ(build("THROTTLE_IN_x=a\n"), nullptr);
}

TEST_F(DynConf, PrecedenceEnvironmentFileOverlay) {
    set_env({"VORN_LOGLEVEL=DEBUG", "VORNDIR=/ignored", "VORN_DLRMSG_FAILED=env",
             "VORN_CONNECTOR_smsc_DASH_1__INSTANCES=2", "VORN_NOSUCH=1", "VORN_BOGUS_x__KEY=1",
             "PATH=/bin"});
    write("server.cfg." + conftest::short_hostname(),
          "WINDOWSIZE=9\n>\nDLRMSG_DELIVERED=overlay\nDLRMSG_BUFFERED=overlay\n");
    start_capture(XLOG_DEBUG);
    dynconf3_t *dc3 = build(
        "LOGLEVEL=ERROR\nLOGLEVEL=INFO\nDLRMSG_FAILED=file\nDLRMSG_DELIVERED=file\n"
        "CONNECTOR left_open <\nWINDOWSIZE=1\n");
    std::string log = stop_capture();
    ASSERT_NE(dc3, nullptr) << log;  // entries that name no key never fail a build
    conf_guard g{dc3};
    EXPECT_EQ(dynconf3_get_long_value(dc3, CONF_LOGLEVEL, 0), 5);
    EXPECT_EQ(all_texts(dc3, CONF_DLRMSG_FAILED), std::vector<std::string>{"env"});
    EXPECT_EQ(all_texts(dc3, CONF_DLRMSG_DELIVERED), (std::vector<std::string>{"file", "overlay"}));
    EXPECT_EQ(text_of(dc3, CONF_DLRMSG_BUFFERED), "overlay");
    // Each ignored file line of an environment key says so once.
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Option `LOGLEVEL' already set from the environment", at)) !=
                        std::string::npos;
         at++)
        n++;
    EXPECT_EQ(n, 2u);
    conf_section_t *smsc = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "smsc-1");
    ASSERT_NE(smsc, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(smsc, CONF_CONNECTOR_INSTANCES, 0), 2);
    // The section left open at the end of server.cfg takes the overlay's first key.
    conf_section_t *open = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "left_open");
    pbuf_t *p = pbuf_create(4, 4, [](void *x) { vbuf_destroy(static_cast<vbuf_t *>(x)); });
    dynconf3_section_append_pbuf(open, CONF_CONNECTOR_WINDOWSIZE, CONF_TYPE_STRING, p);
    EXPECT_EQ(pbuf_size(p), 2);
    pbuf_free(p);
}

// The value a case reads back: a section's text, or a general key's text
// (its number when it has none).
std::string value_of(dynconf3_t *dc3, const char *section, conf_name_t key) {
    if (section) {
        conf_section_t *s = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, section);
        if (!s) s = dynconf3_find_section(dc3, CONF_SECTION_DB, section);
        return s ? section_text(s, key) : "<no section>";
    }
    const std::string text = text_of(dc3, key);
    return text.empty() ? std::to_string(dynconf3_get_long_value(dc3, key, 0)) : text;
}

// The environment never makes a configuration fail: a value its key refuses
// is logged (the key's own line, then the variable named at ERROR, never its
// value) and left out, the file's value serving, and counted among the
// faults a check fails on. A variable that names no key is another
// program's. A value may hold "__" and "=": the name ends before the first
// "=".
TEST_F(DynConf, RefusedEnvironmentValueIsLeftOut) {
    const struct {
        const char *entry;
        const char *section;  // null: the general part
        conf_name_t key;
        const char *want;  // the value the configuration holds
        bool refused;      // the variable named at ERROR
        const char *line;  // a line the log holds, or null
        int faults;
    } cases[] = {
        {"VORN_CONNECTOR_c__ADDRESS=127.0.0.1:99999", "c", CONF_CONNECTOR_ADDRESS, "127.0.0.1:2775",
         true, "conf_entry_set: option `ADDRESS' has invalid address `127.0.0.1:99999'", 1},
        {"VORN_CONNECTOR_c__ADDRESS=127.0.0.1:65535", "c", CONF_CONNECTOR_ADDRESS,
         "127.0.0.1:65535", false, nullptr, 0},
        {"VORN_CONNECTOR_n__ADDRESS=127.0.0.1:2776", "n", CONF_CONNECTOR_ADDRESS, "127.0.0.1:2776",
         false, nullptr, 0},
        {"VORN_SHMKEY=0", nullptr, CONF_SHMKEY, "5898242", true,
         "conf_entry_set: option `SHMKEY' has invalid integer value `0'", 1},
        {"VORN_SHMKEY=", nullptr, CONF_SHMKEY, "5898242", true,
         "conf_entry_set: option `SHMKEY' has invalid integer value `'", 1},
        {"VORN_SHMKEY=0x5a0001", nullptr, CONF_SHMKEY, "5898241", false, nullptr, 0},
        {"VORN_DB_d__ADDRESS=mysql://bob:envpw7@db1.example:99999/vorn", "d", CONF_DB_ADDRESS,
         "mysql://bob:filepw@db2.example/vorn", true,
         "conf_entry_set: option `ADDRESS' has invalid address "
         "`mysql://bob:***@db1.example:99999/vorn'",
         1},
        {"VORN_SSL_PASSWORD=", nullptr, CONF_SSL_PASSWORD, "0", true,
         "conf_entry_set: option `SSL_PASSWORD' cannot be an empty string", 1},
        {"VORN_NOSUCH=1", nullptr, CONF_SHMKEY, "5898242", false,
         "dc3_add_value: unknown keyword `NOSUCH'", 0},
        {"VORN_CONNECTOR_c__NOSUCH=1", "c", CONF_CONNECTOR_ADDRESS, "127.0.0.1:2775", false,
         "dc3_add_value: unknown keyword `NOSUCH'", 0},
        {"VORN_BOGUS_x__KEY=1", nullptr, CONF_SHMKEY, "5898242", false, nullptr, 0},
        // "__" and "=" inside the value.
        {"VORN_CONNECTOR_c__ADDRESS=http://gw:envpw7@127.0.0.1:2777/send?x__y=1", "c",
         CONF_CONNECTOR_ADDRESS, "http://gw:envpw7@127.0.0.1:2777/send?x__y=1", false, nullptr, 0},
        {"VORN_DLRMSG_FAILED=a__b=c", nullptr, CONF_DLRMSG_FAILED, "a__b=c", false, nullptr, 0},
        {"VORN_CONNECTOR_a__b__ADDRESS=127.0.0.1:2778", "a__b", CONF_CONNECTOR_ADDRESS,
         "127.0.0.1:2778", false, nullptr, 0},
        {"VORN_CONNECTOR_a_DASH_b__ADDRESS=127.0.0.1:2778", "a-b", CONF_CONNECTOR_ADDRESS,
         "127.0.0.1:2778", false, nullptr, 0},
        // Accepted with an alternative left out: a fault all the same.
        {"VORN_CONNECTOR_c__ADDRESS=|127.0.0.1:2777|127.0.0.1:99999|", "c", CONF_CONNECTOR_ADDRESS,
         "|127.0.0.1:2777|127.0.0.1:99999|", false,
         "url_create: address `|127.0.0.1:2777|127.0.0.1:99999|' has invalid alternative "
         "`127.0.0.1:99999', left out",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        set_env({c.entry});
        start_capture(XLOG_DEBUG2);
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build(
            "SHMKEY=0x5a0002\nCONNECTOR c <\nADDRESS=127.0.0.1:2775\n>\nDB d <\nTYPE=MYSQL\n"
            "ADDRESS=mysql://bob:filepw@db2.example/vorn\n>\n");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = stop_capture();
        conf_guard g{dc3};
        ASSERT_NE(dc3, nullptr) << log << err;
        EXPECT_EQ(value_of(dc3, c.section, c.key), c.want);
        EXPECT_EQ(dc3->faults, c.faults) << log;
        const std::string variable(c.entry, strchr(c.entry, '='));
        EXPECT_EQ(log.find("ERROR    dc3_load_environment: Parse failed on environment variable `" +
                           variable + "'\n") != std::string::npos,
                  c.refused)
            << log;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (c.faults == 0) {
            EXPECT_EQ(log.find("ERROR "), std::string::npos) << log;
            EXPECT_EQ(log.find("WARNING "), std::string::npos) << log;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(log.find("envpw7"), std::string::npos) << log;
        // A fresh copy of the environment for the next case.
        dynconf3_destroy();
        ASSERT_EQ(dynconf3_init(), 0);
    }
}

// Blanks around an address are dropped before it is read, in server.cfg and
// in the environment alike: the value holds the address alone and nothing is
// refused. An address that is invalid without its blanks is still refused:
// the file's fails the configuration, the environment's is left out.
TEST_F(DynConf, BlanksAroundAnAddressAreDropped) {
    const struct {
        std::string file;  // the connector's ADDRESS line in server.cfg
        const char *env;   // VORN_CONNECTOR_c__ADDRESS, or null
        const char *want;  // the value held; null: no configuration
        bool refused;      // the variable named at ERROR
    } cases[] = {
        {"ADDRESS= 127.0.0.1:2776", nullptr, "127.0.0.1:2776", false},
        {"ADDRESS=\t 127.0.0.1:2776 \t", nullptr, "127.0.0.1:2776", false},
        {"ADDRESS=127.0.0.1:2775", " 127.0.0.1:2776", "127.0.0.1:2776", false},
        {"ADDRESS=127.0.0.1:2775", "127.0.0.1:2776 ", "127.0.0.1:2776", false},
        {"ADDRESS=127.0.0.1:2775", "\t 127.0.0.1:2776 \t", "127.0.0.1:2776", false},
        {"ADDRESS=127.0.0.1:2775", " 127.0.0.1:99999 ", "127.0.0.1:2775", true},
        {"ADDRESS= 127.0.0.1:99999 ", nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " / " + (c.env ? c.env : "-"));
        set_env(c.env ? std::vector<std::string>{std::string("VORN_CONNECTOR_c__ADDRESS=") + c.env}
                      : std::vector<std::string>{});
        start_capture(XLOG_INFO);
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build("CONNECTOR c <\n" + c.file + "\n>\n");
        testing::internal::GetCapturedStderr();
        const std::string log = stop_capture();
        conf_guard g{dc3};
        const bool invalid = c.refused || c.want == nullptr;
        EXPECT_EQ(log.find("conf_entry_set: option `ADDRESS' has invalid address "
                           "`127.0.0.1:99999'\n") != std::string::npos,
                  invalid)
            << log;
        EXPECT_EQ(log.find("Parse failed on environment variable") != std::string::npos, c.refused)
            << log;
        if (c.want == nullptr) {
            EXPECT_EQ(dc3, nullptr);
        } else {
            ASSERT_NE(dc3, nullptr) << log;
            EXPECT_EQ(value_of(dc3, "c", CONF_CONNECTOR_ADDRESS), c.want);
            EXPECT_EQ(dc3->faults, c.refused ? 1 : 0) << log;
        }
        if (!invalid) {
            EXPECT_EQ(log.find("ERROR "), std::string::npos) << log;
        }
        dynconf3_destroy();
        ASSERT_EQ(dynconf3_init(), 0);
    }
}

TEST_F(DynConf, EnvironmentIsCopiedOnce) {
    std::vector<std::string> env{"VORN_DLRMSG_FAILED=one"};
    set_env(env);
    dynconf3_t *a = build("");
    conf_guard ga{a};
    env_store[0] = "VORN_DLRMSG_FAILED=two";  // changed after the first build
    dynconf3_t *b = dynconf3_new();
    conf_guard gb{b};
    EXPECT_EQ(text_of(b, CONF_DLRMSG_FAILED), "one");
}

TEST_F(DynConf, EnvironmentSectionNeedsItsMandatoryKeys) {
    set_env({"VORN_DB_main__HOST=db1"});
    start_capture(XLOG_INFO);
    EXPECT_EQ(build(""), nullptr);
    EXPECT_NE(stop_capture().find("dynconf3_verify_mandatory_options: section `main' is missing "
                                  "the mandatory option `TYPE'\n"),
              std::string::npos);
}

TEST_F(DynConf, MandatoryKeysEachReported) {
    start_capture(XLOG_INFO);
    dynconf3_t *dc3 = build(
        "THROTTLE t <\nMODE=x\n>\nCONNECTOR base <\nADDRESSRANGE=1\n>\n"
        "SATPOOL p <\nRANDOM\n>\nSERVICE s <\nURL=http://h/x\n>\n");
    std::string log = stop_capture();
    EXPECT_EQ(dc3, nullptr);
    // In the order of the section types, SATPOOL before THROTTLE.
    const char *missing[] = {"`p' is missing the mandatory option `ADDRESSRANGE'",
                             "`t' is missing the mandatory option `KEYS'",
                             "`t' is missing the mandatory option `LIMIT'",
                             "`t' is missing the mandatory option `TIMESPAN'"};
    for (const char *k : missing) EXPECT_NE(log.find(k), std::string::npos) << k;
    EXPECT_EQ(log.find("`s' is missing"), std::string::npos);
    // The same lines are why the build failed, for whoever asked for it.
    const std::vector<std::string> why = dynconf3_new_errors();
    ASSERT_EQ(why.size(), std::size(missing));
    for (size_t i = 0; i < why.size(); i++)
        EXPECT_EQ(why[i], std::string("dynconf3_verify_mandatory_options: section ") + missing[i]);
}

// Why a configuration could not be built, a line each as logged: the line
// a file was refused with (the overlay's as well), or nothing once one was
// built.
TEST_F(DynConf, NewErrorsSayWhyTheBuildFailed) {
    const std::string file = dir + "/server.cfg";
    const std::string overlay = dynconf3_overlay_name();
    const struct {
        const char *what;
        std::string cfg, overlay_text;
        std::vector<std::string> why;
    } cases[] = {
        {"garbage line",
         "LOGLEVEL=INFO\n%% not \"a\" line\n",
         "",
         {"config_reader_read: Parse failed on row 2 in file " + file + ": `%% not \"a\" line'"}},
        {"section without a name",
         "LOGLEVEL=INFO\nCONNECTOR <\n>\n",
         "",
         {"config_reader_read: Parse failed on row 2 in file " + file + ": `CONNECTOR <'"}},
        {"value refused",
         "LOGLEVEL=INFO\nEXPIRE_INTERVAL=x\n",
         "",
         {"config_reader_read: Parse failed on row 2 in file " + file + ": `EXPIRE_INTERVAL=x'"}},
        {"in the overlay",
         "LOGLEVEL=INFO\n",
         "NOSUCHKEY=1\n",
         {"config_reader_read: Parse failed on row 1 in file " + dir + "/" + overlay +
          ": `NOSUCHKEY=1'"}},
        {"a section left open is taken", "LOGLEVEL=INFO\nDB d <\nTYPE=MYSQL\n", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.overlay_text.empty() && overlay.empty()) continue;
        if (!overlay.empty()) unlink((dir + "/" + overlay).c_str());
        if (!c.overlay_text.empty()) write(overlay, c.overlay_text);
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build(c.cfg);
        testing::internal::GetCapturedStderr();
        conf_guard g{dc3};
        EXPECT_EQ(dc3 == nullptr, !c.why.empty());
        EXPECT_EQ(dynconf3_new_errors(), c.why);
    }
    if (!overlay.empty()) unlink((dir + "/" + overlay).c_str());
}

TEST_F(DynConf, TypeChecks) {
    write("plain.txt", "x");
    write("tool.sh", "#!/bin/sh\n");
    chmod((dir + "/tool.sh").c_str(), 0755);
    mkdir((dir + "/sub").c_str(), 0700);
    struct {
        const char *line;  // in a CONNECTOR section when it starts with "c:"
        bool ok;
        int64_t number;    // expected long value, when checked
        const char *text;  // expected text, when checked
    } cases[] = {
        {"NOEXPIRE", true, 1, nullptr},
        {"NOEXPIRE=", true, 1, nullptr},
        {"NOEXPIRE=0", true, 0, nullptr},
        {"NOEXPIRE=yes", false, 0, nullptr},
        {"NOEXPIRE=true", false, 0, nullptr},
        {"CMREXPIRE=0x10", true, 16, nullptr},
        {"CMREXPIRE=010", true, 8, nullptr},
        {"CMREXPIRE=-5", true, -5, nullptr},
        {"CMREXPIRE=", true, 0, nullptr},
        {"CMREXPIRE=12abc", false, 0, nullptr},
        {"CMREXPIRE=99999999999999999999", false, 0, nullptr},
        {"DLRSSIZE=-1", false, 0, nullptr},
        {"DLRSSIZE=0", true, 0, nullptr},
        {"SHMKEY=0", false, 0, nullptr},
        {"SHMKEY=0x21110395", true, 0x21110395, nullptr},
        {"DLR_DELAY=1.5s", true, 0, "1.5s"},
        {"DLR_DELAY=1e999", false, 0, nullptr},
        {"LOGLEVEL=DEBUG2", true, 6, nullptr},
        {"LOGLEVEL=debug", true, 3, nullptr},
        {"LOGLEVEL=5", true, 3, nullptr},
        {"DEFAULT_CHARCODE_TEXT=ucs-2", true, 4, nullptr},
        {"DEFAULT_CHARCODE_TEXT=latin9", true, 0, nullptr},  // replaced, not failed
        {"DLR_EXPIRES_STATUS=delivered", true, 1, nullptr},
        {"DLR_EXPIRES_STATUS=bogus", true, 11, nullptr},  // replaced, not failed
        {"SSL_MIN_PROTO=TLS1_2", true, 0x303, nullptr},
        {"SSL_MIN_PROTO=tls1_2", false, 0, nullptr},
        {"SKEIN_ME=http://[::1]:9000/x", true, 0, "http://[::1]:9000/x"},
        {"SKEIN_ME=http://[::1]/x", false, 0, nullptr},
        {"ROUTING=plain.txt", true, 0, "%/plain.txt"},
        {"ROUTING=missing.txt", false, 0, nullptr},
        {"PERL_SERVER=tool.sh", true, 0, "%/tool.sh"},
        {"PERL_SERVER=plain.txt", false, 0, nullptr},
        {"SPOOLDIR=x", true, 0, "x"},
        {"TABLE_PREFIX=vorn_2", true, 0, "vorn_2"},
        {"TABLE_PREFIX=x;drop", false, 0, nullptr},
        {"TABLE_PREFIX=a b", false, 0, nullptr},
        {"c:FORCE_DESTADDRTON=255", true, 255, nullptr},
        {"c:FORCE_DESTADDRTON=256", false, 0, nullptr},
        {"c:FORCE_SOURCEADDRNPI=-1", false, 0, nullptr},
        {"c:PASSWORD", true, 0, ""},
        {"c:USERNAME=", true, 0, ""},
        {"DB d <\nTYPE=MYSQL\nPORT=3307", true, 0, nullptr},
        {"DB d <\nTYPE=MYSQL\nPORT=smtp", true, 0, nullptr},
        {"DB d <\nTYPE=MYSQL\nPORT=no-such-service-here", false, 0, nullptr},
        {"NOTIMESERVER=whatever", true, -7, nullptr},  // unused: accepted, not stored
    };
    for (const auto &c : cases) {
        std::string line = c.line;
        bool in_connector = line.rfind("c:", 0) == 0;
        if (in_connector) line = "CONNECTOR c <\n" + line.substr(2);
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build(line + "\n");
        testing::internal::GetCapturedStderr();
        conf_guard g{dc3};
        ASSERT_EQ(dc3 != nullptr, c.ok) << c.line;
        if (!dc3 || line.rfind("DB ", 0) == 0) continue;
        std::string l = line.substr(line.rfind('\n') + 1);
        std::string key = l.substr(0, l.find('='));
        conf_name_t name = dc3_lookup_keytext(
            in_connector ? CONF_SECTION_CONNECTOR : CONF_SECTION_GENERAL, key.c_str(), -1);
        conf_section_t *s = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "c");
        if (c.text) {
            std::string expect = c.text;
            if (expect[0] == '%') expect = dir + expect.substr(1);
            std::string got = in_connector ? section_text(s, name) : text_of(dc3, name);
            EXPECT_EQ(got, expect) << c.line;
        } else {
            int64_t got = in_connector ? dynconf3_section_get_long_value(s, name, -7)
                                       : dynconf3_get_long_value(dc3, name, -7);
            EXPECT_EQ(got, c.number) << c.line;
        }
    }
}

TEST_F(DynConf, PortValues) {
    dynconf3_t *dc3 = build("DB a <\nTYPE=MYSQL\nPORT=smtp\n>\nDB b <\nTYPE=MYSQL\nPORT=3307\n>\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(dc3, CONF_SECTION_DB, "a"),
                                              CONF_DB_PORT, 0),
              25);
    EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(dc3, CONF_SECTION_DB, "b"),
                                              CONF_DB_PORT, 0),
              3307);
}

// Every key that takes a port refuses one a socket cannot use (the kernel
// would read 99999 as 34463), naming the key and the value; a source port
// may also be 0, which leaves the choice to the kernel.
TEST_F(DynConf, PortsOutsideTheirRangeAreRefused) {
    const struct {
        const char *lines;
        const char *refusal;  // the log line of a refused value; null: accepted
    } cases[] = {
        {"CONNECTOR c <\nADDRESS=127.0.0.1:1", nullptr},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:65535", nullptr},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:smtp", nullptr},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:0",
         "option `ADDRESS' has invalid address `127.0.0.1:0'"},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:65536",
         "option `ADDRESS' has invalid address `127.0.0.1:65536'"},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:99999",
         "option `ADDRESS' has invalid address `127.0.0.1:99999'"},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:-1",
         "option `ADDRESS' has invalid address `127.0.0.1:-1'"},
        {"CONNECTOR c <\nADDRESS=127.0.0.1:2775x",
         "option `ADDRESS' has invalid address `127.0.0.1:2775x'"},
        {"DB d <\nTYPE=MYSQL\nADDRESS=mysql://u:pw@db:99999/vorn",
         "option `ADDRESS' has invalid address `mysql://u:***@db:99999/vorn'"},
        {"DB d <\nTYPE=MYSQL\nPORT=1", nullptr},
        {"DB d <\nTYPE=MYSQL\nPORT=65535", nullptr},
        {"DB d <\nTYPE=MYSQL\nPORT=0", "option `PORT' has unrecognized port `0'"},
        {"DB d <\nTYPE=MYSQL\nPORT=", "option `PORT' has unrecognized port `'"},
        {"DB d <\nTYPE=MYSQL\nPORT=65536", "option `PORT' has unrecognized port `65536'"},
        {"DB d <\nTYPE=MYSQL\nPORT=99999", "option `PORT' has unrecognized port `99999'"},
        {"DB d <\nTYPE=MYSQL\nPORT=-1", "option `PORT' has unrecognized port `-1'"},
        {"DOMAIN example.com <\nPORT=99999", "option `PORT' has unrecognized port `99999'"},
        {"CONNECTOR c <\nTCPSOURCEPORT=0", nullptr},
        {"CONNECTOR c <\nTCPSOURCEPORT=65535", nullptr},
        {"CONNECTOR c <\nTCPSOURCEPORT=65536",
         "option `TCPSOURCEPORT' has invalid integer value `65536'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        start_capture(XLOG_WARNING);
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build(std::string(c.lines) + "\n>\n");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = stop_capture();
        conf_guard g{dc3};
        EXPECT_EQ(dc3 == nullptr, c.refusal != nullptr) << log << err;
        if (c.refusal) {
            EXPECT_NE(log.find(std::string("conf_entry_set: ") + c.refusal + "\n"),
                      std::string::npos)
                << log;
            // The row is named as for any refused value.
            EXPECT_NE(err.find("config_reader_read: Parse failed on row "), std::string::npos)
                << err;
        }
    }
}

TEST_F(DynConf, SecretsNeverReachTheLog) {
    set_env({"VORN_SSL_PASSWORD=envsecret1"});
    start_capture(XLOG_DEBUG2);
    dynconf3_t *dc3 = build(
        "CONNECTOR c <\nPASSWORD=filesecret2\nAUTHCODE=filesecret3\nXAUTHPASSWORD=filesecret4\n"
        "SSL_PASSWORD=filesecret5\nUSERNAME=alice\nMASQUERADE=filesecret7\n>\nDB d "
        "<\nTYPE=MYSQL\nPASSWORD=filesecret6\n>\n");
    std::string log = stop_capture();
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    EXPECT_NE(log.find("set `PASSWORD'"), std::string::npos);
    EXPECT_NE(log.find("to `alice'"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // Lookups still give the value itself.
    conf_section_t *c = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "c");
    EXPECT_EQ(section_text(c, CONF_CONNECTOR_PASSWORD), "filesecret2");
    // A listing shows the mask.
    struct listing {
        std::vector<std::string> shown;
    } l;
    dynconf3_section_foreach_value(
        c,
        [](conf_value_t *v, conf_value_info_t *info) {
            vbuf_t *b = nullptr;
            dynconf3_value_display(v, info->entry, &b);
            static_cast<listing *>(info->arg)->shown.push_back(
                std::string(vbuf_notnull(info->entry->name)) + "=" + vbuf_notnull(b));
            vbuf_destroy(b);
        },
        &l);
    EXPECT_EQ(l.shown, (std::vector<std::string>{"AUTHCODE=********", "MASQUERADE=********",
                                                 "PASSWORD=********", "SSL_PASSWORD=********",
                                                 "USERNAME=alice", "XAUTHPASSWORD=********"}));
}

// The password inside an address value is as secret as a PASSWORD key.
TEST_F(DynConf, PasswordInsideAnAddressNeverReachesTheLog) {
    set_env({"VORN_DB_d__TYPE=MYSQL", "VORN_DB_d__ADDRESS=mysql://bob:envpw7@db1.example/vorn"});
    start_capture(XLOG_DEBUG2);
    dynconf3_t *dc3 = build(
        "DB e <\nTYPE=MYSQL\nADDRESS=mysql://alice:filepw8@db2.example/vorn\n>\n"
        "DB f <\nTYPE=MYSQL\nADDRESS=mysql://carol:file@pw9@db3.example/vorn\n>\n");
    std::string log = stop_capture();
    ASSERT_NE(dc3, nullptr) << log;
    conf_guard g{dc3};
    EXPECT_EQ(log.find("envpw7"), std::string::npos) << log;
    EXPECT_EQ(log.find("filepw8"), std::string::npos) << log;
    EXPECT_EQ(log.find("file@pw9"), std::string::npos) << log;
    EXPECT_NE(log.find("db2.example"), std::string::npos) << log;

    const struct {
        const char *section;
        const char *shown;
    } cases[] = {
        {"e", "mysql://alice:********@db2.example/vorn"},
        // A password holding "@" is hidden up to the last "@" before the host.
        {"f", "mysql://carol:********@db3.example/vorn"},
    };
    for (const auto &c : cases) {
        conf_section_t *s = dynconf3_find_section(dc3, CONF_SECTION_DB, c.section);
        ASSERT_NE(s, nullptr);
        std::vector<std::string> shown;
        dynconf3_section_foreach_value(
            s,
            [](conf_value_t *v, conf_value_info_t *info) {
                if (info->entry->name && std::string(vbuf_notnull(info->entry->name)) != "ADDRESS")
                    return;
                vbuf_t *b = nullptr;
                dynconf3_value_display(v, info->entry, &b);
                static_cast<std::vector<std::string> *>(info->arg)->push_back(vbuf_notnull(b));
                vbuf_destroy(b);
            },
            &shown);
        EXPECT_EQ(shown, (std::vector<std::string>{c.shown})) << c.section;
    }
}

// Every password of a value is masked where it stands in the reader's
// lines (the matcher's trace, the value set, a refusal), from the files and
// the environment alike (read once per process: its case comes first), and
// nothing else in the line changes: a short
// password's text elsewhere in a line ("p" in "option", "127" in the host)
// stays as it is.
TEST_F(DynConf, PasswordsAreMaskedWhereTheyStand) {
    const struct {
        std::vector<std::string> env;
        const char *cfg;
        std::vector<std::string> secrets, kept;
    } cases[] = {
        {{"VORN_CONNECTOR_c__ADDRESS=http://e:EnvUi5x@h/s?password=EnvQ6x&user=u",
          "VORN_CONNECTOR_c__PASSWORD=p"},
         "CONNECTOR c <\nUSERNAME=option\n>\n",
         {"EnvUi5x", "EnvQ6x", "=p'", "***tion", "***cre2"},
         {"for `VORN_CONNECTOR_c__ADDRESS=http://e:********@h/s?password=********&user=u'",
          "for `VORN_CONNECTOR_c__PASSWORD=********'", "to `option'", "matcher_match: pcre2_match",
          "set `PASSWORD'"}},
        {{},
         "CONNECTOR c <\nADDRESS=http://prov:UiPw1x@127.0.0.1:8080/send?user=gw&password=QPw2x&"
         "x=1&Password=QPw3x\n>\n",
         {"UiPw1x", "QPw2x", "QPw3x"},
         {"for `ADDRESS=http://prov:********@127.0.0.1:8080/send?user=gw&password=********&x=1&"
          "Password=********'",
          "to `http://prov:***@127.0.0.1:8080/send?user=gw&password=***&x=1&Password=***'"}},
        {{},
         "DB d <\nTYPE=MYSQL\nADDRESS=|mysql://u:AltA1x@127.0.0.1:3306/vorn|"
         "mysql://u:AltB2x@127.0.0.1:3307/vorn|\n>\n"
         "DB e <\nTYPE=MYSQL\nADDRESS=mysql://u:AltC3x@h1/vorn|mysql://u:AltD4x@h2/vorn\n>\n",
         {"AltA1x", "AltB2x", "AltC3x", "AltD4x"},
         {"to `|mysql://u:***@127.0.0.1:3306/vorn|mysql://u:***@127.0.0.1:3307/vorn|'",
          "to `mysql://u:***@h1/vorn|mysql://u:***@h2/vorn'"}},
        {{},
         "CONNECTOR c <\nPASSWORD=127\nADDRESS=127.0.0.1:2775\nUSERNAME=passwordless\n>\n"
         "CONNECTOR d <\nADDRESS=u:ress@127.0.0.1:2776\n>\n",
         {"PASSWORD=127", "ress@", "***.0.0.1", "add***"},
         {"to `127.0.0.1:2775'", "to `passwordless'", "to `u:***@127.0.0.1:2776'",
          "for `ADDRESS=u:********@127.0.0.1:2776'"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cfg);
        set_env(c.env);
        start_capture(XLOG_DEBUG2);
        dynconf3_t *dc3 = build(c.cfg);
        const std::string log = stop_capture();
        ASSERT_NE(dc3, nullptr) << log;
        conf_guard g{dc3};
        for (const std::string &secret : c.secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        for (const std::string &kept : c.kept)
            EXPECT_NE(log.find(kept), std::string::npos) << kept << "\n" << log;
    }
}

// A refused address is quoted with its password masked and every other
// byte as written, whatever the password's text.
TEST_F(DynConf, RefusedAddressQuotesOnlyItsPasswordMasked) {
    for (const char *pw : {"p", "127", "ress", "ADDRESS"}) {
        SCOPED_TRACE(pw);
        start_capture(XLOG_WARNING);
        testing::internal::CaptureStderr();
        dynconf3_t *dc3 = build(std::string("DB d <\nTYPE=MYSQL\nADDRESS=mysql://u:") + pw +
                                "@127.0.0.1:99999/x\n>\n");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = stop_capture();
        conf_guard g{dc3};
        EXPECT_EQ(dc3, nullptr);
        EXPECT_NE(log.find("conf_entry_set: option `ADDRESS' has invalid address "
                           "`mysql://u:***@127.0.0.1:99999/x'\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(err.find("`ADDRESS=mysql://u:********@127.0.0.1:99999/x'"), std::string::npos)
            << err;
    }
}

// A long value before a comment is matched in linear time (the pattern used
// to backtrack quadratically: seconds at every start for such a line).
TEST_F(DynConf, LongValueLineParsesAtOnce) {
    std::string list;
    for (int i = 0; list.size() < 113 * 1024; i++)
        list += (i ? "," : "") + std::string("10.") + std::to_string(i / 65536 % 256) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    const struct {
        std::string line;
    } cases[] = {{"IP_ALLOW=" + list}, {"IP_ALLOW=" + list + "   # office and branches"}};
    for (const auto &c : cases) {
        dynconf3_t *dc3 = build(c.line + "\n");
        ASSERT_NE(dc3, nullptr);
        conf_guard g{dc3};
        EXPECT_EQ(text_of(dc3, CONF_IP_ALLOW), list);
    }
}

TEST_F(DynConf, InvalidSecretValueIsNotQuoted) {
    start_capture(XLOG_DEBUG2);
    testing::internal::CaptureStderr();
    dynconf3_t *dc3 = build("CONNECTOR c <\nAUTHCODE=\n>\n");
    std::string err = testing::internal::GetCapturedStderr();
    std::string log = stop_capture();
    EXPECT_EQ(dc3, nullptr);
    EXPECT_NE(err.find("`AUTHCODE=********'"), std::string::npos) << err;
}

TEST_F(DynConf, UseRetiresThePreviousOnlyWhenReadersLetGo) {
    dynconf3_t *first = build("DLRMSG_DELIVERED=first\n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dynconf3_activated_at(), 0);
    EXPECT_EQ(text_of(nullptr, CONF_DLRMSG_DELIVERED), "");
    dynconf3_use(first);
    EXPECT_GT(dynconf3_activated_at(), 0);
    EXPECT_EQ(text_of(nullptr, CONF_DLRMSG_DELIVERED), "first");

    refobj_t *ref = nullptr;
    dynconf3_t *held = dynconf3_acquire(&ref);
    ASSERT_EQ(held, first);
    refcounter_t *url = nullptr;
    dynconf3_t *second = build("DLRMSG_DELIVERED=second\nSKEIN_ME=http://a:1/\n");
    ASSERT_NE(second, nullptr);
    dynconf3_use(second);
    EXPECT_EQ(text_of(nullptr, CONF_DLRMSG_DELIVERED), "second");
    // The old configuration is still whole for its reader (ASan would object).
    EXPECT_EQ(text_of(held, CONF_DLRMSG_DELIVERED), "first");
    refobj_release_ptr(&ref);

    url = dynconf3_get_url_value(nullptr, CONF_SKEIN_ME);
    EXPECT_EQ(url, nullptr);  // only with a configuration given
    refobj_t *r2 = nullptr;
    dynconf3_t *cur = dynconf3_acquire(&r2);
    url = dynconf3_get_url_value(cur, CONF_SKEIN_ME);
    ASSERT_NE(url, nullptr);
    void *u = nullptr;
    refobj_t *uref = refcounter_get(url, &u);
    refobj_release(r2);
    dynconf3_use(nullptr);  // frees the configuration; the URL outlives it
    EXPECT_STREQ(vbuf_notnull(&static_cast<url_t *>(u)->host), "a");
    refobj_release(uref);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, 7), 7);
}

TEST_F(DynConf, ParsefileAddsValuesAfterTheFiles) {
    write("extra.cfg", "DLRMSG_DELIVERED=extra\nCONNECTOR x <\nROUTE=y\n");
    dynconf3_t *dc3 = build("DLRMSG_DELIVERED=main\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    EXPECT_EQ(dynconf3_parsefile(dc3, "extra.cfg", 0), 0);
    EXPECT_EQ(dynconf3_parsefile(dc3, "missing.cfg", 1), 0);
    EXPECT_EQ(dynconf3_parsefile(dc3, "missing.cfg", 0), -1);
    EXPECT_EQ(all_texts(dc3, CONF_DLRMSG_DELIVERED), (std::vector<std::string>{"main", "extra"}));
    EXPECT_NE(dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "x"), nullptr);
}

TEST_F(DynConf, MissingServerCfgFails) {
    EXPECT_EQ(dynconf3_new(), nullptr);
}

}  // namespace
