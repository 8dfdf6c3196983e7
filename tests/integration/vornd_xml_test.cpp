// --importxml and --exportxml through the daemon binary: what one
// installation exports another imports without losing a field or an entry,
// and neither mode touches a running daemon's stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <string>

#include "node_peer.h"
#include "relay_fixture.h"
#include "support/ports.h"
#include "vornd_harness.h"

namespace fs = std::filesystem;

namespace {

using namespace vornd_test;

std::string config(int out_port = 9) {
    return "LOGLEVEL=INFO\n"
           "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
           std::to_string(vorntest::free_port()) +
           "\nINSTANCES=1\nROUTE=out\n>\n"
           "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
           std::to_string(out_port) +
           "\nUSERNAME=u\n"
           "PASSWORD=p\nINSTANCES=1\n>\n"
           "SATPOOL P <\nADDRESSRANGE=5000-5009\nEXPIRE=60\n>\n";
}

// One element of each kind, with the encodings that are easy to lose: a
// text that needs escaping, a control byte, hex bodies, an option without
// a keyword, a 64-bit time past 2038, a report record's copied options of
// each type (one without a type, read as text), report flags carrying
// another installation's store bookkeeping (0x2A00 of 10760) and a
// session's option.
const char *SOURCE =
    "<vorn>\n"
    "<qe>\n <id>1001</id>\n <connector>in</connector>\n <destaddr>a&lt;b</destaddr>\n"
    " <sourceaddr>12&#x7;</sourceaddr>\n <message encoding='hex'>48690007</message>\n"
    " <udh encoding='hex'>0500030A0201</udh>\n <num_250>x&amp;y</num_250>\n"
    " <submitts>4102444800</submitts>\n"
    " <holduntil>4102444800</holduntil>\n <tries>2</tries>\n</qe>\n"
    "<qe>\n <id>1002</id>\n <connector>in</connector>\n <destaddr>999</destaddr>\n"
    " <unknownkey>dropped</unknownkey>\n</qe>\n"
    "<dlr>\n <id>77</id>\n <status>5</status>\n <flags>10760</flags>\n"
    " <created>1700000000</created>\n"
    " <expires>4102444800</expires>\n <sourceaddr>1</sourceaddr>\n"
    " <sourceaddrin>123</sourceaddrin>\n <sourceaddrton>1</sourceaddrton>\n"
    " <destaddrin>456</destaddrin>\n <destaddrnpi>1</destaddrnpi>\n"
    " <keyword>00ab</keyword>\n <connectorname>out</connectorname>\n"
    " <xusername>&quot;q&apos;</xusername>\n"
    " <option>\n <key>138</key>\n <type>1</type>\n <value encoding='hex'>3234343035</value>\n"
    " </option>\n <option>\n <key>206</key>\n <type>0</type>\n <value>244</value>\n </option>\n"
    " <option>\n <key>223</key>\n <value>3*0.05</value>\n </option>\n"
    " <option>\n <key>250</key>\n <type>3</type>\n <value>6000000000</value>\n </option>\n"
    "</dlr>\n"
    "<sat>\n <pool>NOPE</pool>\n <destaddr>1</destaddr>\n</sat>\n"
    "<sat>\n <pool>P</pool>\n <destaddr>358</destaddr>\n <expire>4102444800</expire>\n"
    " <sourceaddr>111</sourceaddr>\n <sat_sourceaddr>5003</sat_sourceaddr>\n"
    " <origmessage encoding='hex'>00FF</origmessage>\n <subject>s&gt;</subject>\n</sat>\n"
    "<keywordsession>\n <lifetime>7200</lifetime>\n <expires>4102444800</expires>\n"
    " <sourceaddr>1</sourceaddr>\n <destaddr>2</destaddr>\n <username>u</username>\n"
    " <lb>1</lb>\n <out>out</out>\n <set>\n <key>22</key>\n"
    " <value encoding='hex'>4142</value>\n </set>\n</keywordsession>\n"
    "</vorn>\n";

// The queue-entry store's record is the connector name and the entry's
// options, nothing of its run-time state: hold-until and tries are not in
// it, and an entry loaded from it is held from the time it was loaded (a
// deferred delivery survives as its DELTIME option). So the hold-until of
// an export after an import is that run's load time, and tries never come
// back; the comparison leaves the hold-until line out, and no tries line
// is ever written.
std::string without_load_times(const std::string &text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size() - 1;
        std::string line = text.substr(pos, nl - pos + 1);
        if (line.compare(0, 12, " <holduntil>") != 0) out += line;
        pos = nl + 1;
    }
    return out;
}

class Xml : public ::testing::Test {
protected:
    Sandbox sb;
    std::string xml() const { return sb.dir() + "/vorn.xml"; }
    void SetUp() override { sb.write_config(config()); }
    result_t run(const char *mode) {
        result_t r = sb.run({mode});
        return r;
    }
    // Only the configuration stays: a new installation.
    void wipe_spool() {
        for (const auto &e : fs::directory_iterator(sb.dir() + "/spool")) fs::remove_all(e.path());
    }
    void xmllint_ok(const std::string &path) {
        std::string cmd = "xmllint --noout '" + path + "' 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << read_file(path);
    }
};

TEST_F(Xml, ExportImportExportIsLossless) {
    write_file(xml(), SOURCE);
    result_t imp = run("--importxml");
    ASSERT_EQ(imp.status, 0) << imp.out << imp.err << sb.general_log();
    EXPECT_NE(sb.general_log().find("can't find pool `NOPE'"), std::string::npos);
    fs::remove(xml());

    result_t exp = run("--exportxml");
    ASSERT_EQ(exp.status, 0) << exp.out << exp.err << sb.general_log();
    const std::string first = read_file(xml());
    xmllint_ok(xml());
    // Every kind in the file's order, with the values as they came in.
    size_t q = first.find("<qe>\n"), d = first.find("<dlr>\n"), s = first.find("<sat>\n"),
           k = first.find("<keywordsession>\n");
    ASSERT_NE(q, std::string::npos) << first;
    EXPECT_LT(q, d);
    EXPECT_LT(d, s);
    EXPECT_LT(s, k);
    EXPECT_EQ(first.compare(0, 7, "<vorn>\n"), 0);
    EXPECT_EQ(first.substr(first.size() - 8), "</vorn>\n");
    for (const char *want :
         {" <destaddr>a&lt;b</destaddr>\n", " <sourceaddr encoding='hex'>313207</sourceaddr>\n",
          " <message encoding='hex'>48690007</message>\n", " <num_250>x&amp;y</num_250>\n",
          " <submitts>4102444800</submitts>\n", " <id>1002</id>\n",
          " <expires>4102444800</expires>\n", " <sourceaddrton>1</sourceaddrton>\n",
          " <destaddrin>456</destaddrin>\n", " <xusername>&quot;q&apos;</xusername>\n",
          " <pool>P</pool>\n", " <origmessage encoding='hex'>00FF</origmessage>\n",
          " <subject>s&gt;</subject>\n", " <key>22</key>\n <value encoding='hex'>4142</value>\n",
          " <lifetime>7200</lifetime>\n", " <flags>8</flags>\n",
          " <option>\n <key>138</key>\n <type>1</type>\n <value encoding='hex'>3234343035</value>\n"
          " </option>\n <option>\n <key>206</key>\n <type>0</type>\n <value>244</value>\n"
          " </option>\n <option>\n <key>223</key>\n <type>1</type>\n"
          " <value encoding='hex'>332A302E3035</value>\n </option>\n <option>\n <key>250</key>\n"
          " <type>3</type>\n <value>6000000000</value>\n </option>\n</dlr>\n"})
        EXPECT_NE(first.find(want), std::string::npos) << want << "\n" << first;
    EXPECT_EQ(first.find("unknownkey"), std::string::npos);
    EXPECT_EQ(first.find("NOPE"), std::string::npos);

    // An existing file is never written over, and that is no failure.
    result_t again = run("--exportxml");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(sb.general_log().find("already exists"), std::string::npos);
    EXPECT_EQ(read_file(xml()), first);

    // A new installation takes it in and gives the same file back.
    wipe_spool();
    ASSERT_EQ(run("--importxml").status, 0) << sb.general_log();
    fs::remove(xml());
    ASSERT_EQ(run("--exportxml").status, 0) << sb.general_log();
    EXPECT_EQ(without_load_times(read_file(xml())), without_load_times(first));
}

TEST_F(Xml, BadFilesImportNothingAndEndNormally) {
    result_t none = run("--importxml");
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(sb.general_log().find("Can't open XML file 'vorn.xml'"), std::string::npos);
    write_file(xml(), "<vorn>\n<qe>\n <destaddr>1</destaddr>\n</qe>\n<qe>\n <dest");
    EXPECT_EQ(run("--importxml").status, 0);
    EXPECT_NE(sb.general_log().find("can't parse XML file"), std::string::npos);
    fs::remove(xml());
    ASSERT_EQ(run("--exportxml").status, 0);
    // The entry before the break is kept; nothing of the broken one.
    const std::string out = read_file(xml());
    EXPECT_NE(out.find(" <destaddr>1</destaddr>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("<qe>", out.find("<qe>") + 1), std::string::npos) << out;
}

TEST_F(Xml, NeitherModeRunsBesideADaemon) {
    pid_t running = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    write_file(xml(), SOURCE);
    for (const char *mode : {"--exportxml", "--importxml"}) {
        result_t r = run(mode);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_NE((r.out + r.err + sb.general_log()).find("another vornd runs on this spool"),
                  std::string::npos)
            << mode;
    }
    EXPECT_EQ(read_file(xml()), SOURCE);
    result_t stop = sb.run({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(sb.wait_exit(running, 20000), 0);
}

TEST_F(Xml, ImportedEntriesAreSentAfterANormalStart) {
    REQUIRE_SMPP_PEER();
    signal(SIGPIPE, SIG_IGN);
    const int port = vorntest::free_port();
    sb.write_config(config(port));
    write_file(xml(),
               "<vorn>\n<qe>\n <connector>in</connector>\n <destaddr>358401</destaddr>\n"
               " <sourceaddr>111</sourceaddr>\n <message encoding='hex'>6869</message>\n</qe>\n"
               "<qe>\n <connector>in</connector>\n <destaddr>358402</destaddr>\n"
               " <sourceaddr>111</sourceaddr>\n <message>yo</message>\n</qe>\n</vorn>\n");
    ASSERT_EQ(run("--importxml").status, 0) << sb.general_log();
    node_peer centre("smpp/relay.cjs", {"sink", "--port", std::to_string(port)});
    ASSERT_FALSE(centre.wait_for("listening", 10000).empty());
    pid_t daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    EXPECT_TRUE(wait_until([&] { return centre.count("\"ev\":\"submit_sm\"") == 2; }, 20000))
        << sb.general_log();
    EXPECT_FALSE(centre.wait_for("358401", 1000).empty());
    EXPECT_FALSE(centre.wait_for("358402", 1000).empty());
    result_t stop = sb.run({"--stop"}, 30000);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
    centre.stop();
}

}  // namespace
