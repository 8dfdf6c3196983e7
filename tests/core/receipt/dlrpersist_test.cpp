// Report records across restarts: the older record files ("dlrs.dat" and
// the per-message "dlr-" spool files) converted into the store, on both
// store back ends, and the records' element of the export file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dlr_core_fixture.h"

using namespace dlrtest;

namespace {

// Set-up does not start the report module, so a test can lay out its old files first and have
// start() find them, or start first and load a file by hand.
class DlrLegacy : public DlrCoreFixture, public ::testing::WithParamInterface<backend_t> {
protected:
    time_t now = 0;

    void SetUp() override {
        DlrFixture::SetUp();
        // Taken once per test, so times written to a file can be checked as exact differences from
        // it, such as -10 and 3600.
        now = xgetsecs2(nullptr);
    }

    // One "dlrs.dat" record: the ten lines, or the first n of them.
    std::string record(const std::string &id, int n = 10, const std::string &dest = "4917") {
        // The order is the format: id, created, expires, destination, keyword, client id,
        // connector, route, user and flags. n may be at most 10, the length of this array.
        const std::string lines[] = {id,
                                     std::to_string(now - 10),
                                     std::to_string(now + 3600),
                                     dest,
                                     "kw-" + id,
                                     "in-" + id,
                                     "conn",
                                     "route",
                                     "alice",
                                     "1"};
        std::string r;
        // A field's line starts with "!", which keeps an empty value apart from the empty line
        // that ends a record.
        for (int i = 0; i < n; i++) r += "!" + lines[i] + "\n";
        return r;
    }
    std::string dlrs() const { return dir + "/dlrs.dat"; }
    std::string spoolfile(const std::string &name, const std::string &content) {
        std::string p = spool + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is returned.
        std::ofstream(p) << content;
        return p;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, DlrLegacy, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "tc" : "leveldb");
                         });

TEST_P(DlrLegacy, DlrsDatRecordsAreSplitByOneEmptyLineAndStoredBeforeTheFileGoes) {
    // record() ends with a newline of its own, so the single one added here makes exactly one
    // empty line between the two.
    write("dlrs.dat", record("a1") + "\n" + record("a2"));
    start(GetParam());
    EXPECT_TRUE(has("a1"));
    EXPECT_TRUE(has("a2"));
    EXPECT_FALSE(exists(dlrs()));
    // The mask leaves the low byte, the flags that came from the file, and drops the higher bits
    // the module may have set itself.
    EXPECT_EQ(field("a1",
                    [](dlr_t *d) {
                        return str(d->destaddr) + "|" + str(d->keyword) + "|" + str(d->keywordin) +
                               "|" + str(d->connectorname) + "|" + str(d->route) + "|" +
                               str(d->xusername) + "|" + std::to_string(d->flags & 0xff);
                    }),
              "4917|kw-a1|in-a1|conn|route|alice|1");
    // Converted records must be in the keyword index as well, or a receipt from the next hop would
    // not find them.
    EXPECT_EQ(dlr_kwmap_count("kw-a2"), 1);
    // In the store: a restart finds them without the file.
    restart(GetParam());
    EXPECT_TRUE(has("a1"));
    EXPECT_TRUE(has("a2"));
}

TEST_P(DlrLegacy, DlrsDatInTheOldFormatStopsAndIsKeptAside) {
    // Two added newlines make two empty lines. The second stands where the next record's id is
    // expected, which marks the old format: b1 has been read by then and stays, b2 is not reached.
    write("dlrs.dat", record("b1") + "\n\n" + record("b2"));
    // Started before the module, since the line to be checked is logged while it loads the file.
    start_capture();
    start(GetParam());
    std::string log = stop_capture();
    EXPECT_TRUE(has("b1"));
    EXPECT_FALSE(has("b2"));
    EXPECT_NE(log.find("ignoring " + dlrs() + " with old format: \n"), std::string::npos) << log;
    EXPECT_FALSE(exists(dlrs()));
    // The file still holds b2, which was not converted, so it is renamed instead of deleted.
    EXPECT_TRUE(exists(dlrs() + ".broken"));
}

TEST_P(DlrLegacy, DlrsDatShortRecords) {
    // Three fields and an empty line: saved with those; cut short by the end
    // of the file before its flags: dropped.
    write("dlrs.dat", record("c1", 3) + "\n" + record("c2", 9));
    start(GetParam());
    // Three lines are id, created and expires, so both times are there and the fields after them
    // stay null.
    EXPECT_EQ(field("c1",
                    [&](dlr_t *d) {
                        return std::to_string(d->created - now) + "|" +
                               std::to_string(d->expires - now) + "|" + str(d->destaddr) + "|" +
                               str(d->keyword);
                    }),
              "-10|3600|<null>|<null>");
    EXPECT_FALSE(has("c2"));
    EXPECT_FALSE(exists(dlrs()));
}

TEST_P(DlrLegacy, DlrsDatLongLineIsCutAndDoesNotBecomeTheNextLine) {
    const std::string longdest(300, '7');
    write("dlrs.dat", record("d1", 10, longdest) + "\n" + record("d2"));
    start(GetParam());
    // Lines are read up to 255 bytes, the "!" included.
    EXPECT_EQ(field("d1", [](dlr_t *d) { return str(d->destaddr); }), std::string(254, '7'));
    EXPECT_EQ(field("d1", [](dlr_t *d) { return str(d->keyword); }), "kw-d1");
    EXPECT_TRUE(has("d2"));
}

TEST_P(DlrLegacy, PerMessageFileGivesItsFieldsAndIsConvertedAtImport) {
    start(GetParam());
    // Shut down and initialised again without an import, so that the import is still to come when
    // the file is loaded; a file loaded after it is converted at once.
    dlr_shutdown();
    dlr_db_setbackend(GetParam());
    ASSERT_EQ(dlr_init(), 0);
    // Besides the plain lines this has the awkward ones: two spaces before the expiry time, which
    // still reads as now + 600, a created time that is no number and gives 0, and a destination
    // given twice, where the last one, 4918, wins.
    std::string p = spoolfile("dlr-123.dat",
                              "destaddrin: 4711\n"
                              "status:1\n"
                              "flags: 0x2\n"
                              "keyword: KW123\n"
                              "username: bob\n"
                              "connector: in\n"
                              "expires:  " +
                                  std::to_string(now + 600) +
                                  "\n"
                                  "created: x\n"
                                  "state: 4\n"
                                  "destaddr: 4917\n"
                                  "destaddr: 4918\n");
    dlr_load(p.c_str(), nullptr);
    EXPECT_FALSE(has("123"));  // waits for the import
    ASSERT_EQ(dlr_import(1), 0);
    // The file name is null at the end because the record now lives in the store and no longer in
    // a file of its own.
    EXPECT_EQ(field("123",
                    [&](dlr_t *d) {
                        return std::string(vbuf_notnull(d->destaddrin.address)) + "|" +
                               std::to_string(d->status) + "|" + std::to_string(d->flags & 0xff) +
                               "|" + str(d->keyword) + "|" + str(d->xusername) + "|" +
                               std::to_string(d->expires - now) + "|" + std::to_string(d->created) +
                               "|" + str(d->destaddr) + "|" + str(d->filename);
                    }),
              // "flags: 0x2" reads the 0 before the x; "status:1" lacks its space.
              "4711|0|0|KW123|bob|600|0|4918|<null>");
    EXPECT_FALSE(exists(p));
    // The spool file is gone, so what is found after this restart can come from the store alone.
    restart(GetParam());
    EXPECT_TRUE(has("123"));
}

TEST_P(DlrLegacy, PerMessageFileFoundAfterTheImportIsConvertedAtOnce) {
    start(GetParam());
    ASSERT_EQ(dlr_import(1), 0);
    // The id ends at the first dot, so "dlr-77.x.dat" is the record 77.
    std::string p =
        spoolfile("dlr-77.x.dat", "keyword: late\nexpires: " + std::to_string(now + 600) + "\n");
    dlr_load(p.c_str(), nullptr);
    EXPECT_TRUE(has("77"));
    EXPECT_FALSE(exists(p));
    // A file that cannot be read is skipped and nothing else happens.
    dlr_load((spool + "/dlr-404.dat").c_str(), nullptr);
    EXPECT_FALSE(has("404"));
    restart(GetParam());
    EXPECT_EQ(field("77", [](dlr_t *d) { return str(d->keyword); }), "late");
}

// The directory goes first, then the "dlr-" prefix, then what follows the first dot: "dlr-9.a.b"
// gives "9". Nothing after the prefix gives an empty id, and a name without the prefix is kept
// whole.
TEST(DlrLegacyName, IdOfAPerMessageFile) {
    EXPECT_EQ(dlr_id_of_filename("/spool/dlr/00/dlr-123.dat"), "123");
    EXPECT_EQ(dlr_id_of_filename("dlr-9.a.b"), "9");
    EXPECT_EQ(dlr_id_of_filename("/x/dlr-"), "");
    EXPECT_EQ(dlr_id_of_filename("/x/other"), "other");
}

// ---- export ----------------------------------------------------------------------

class DlrExport : public DlrCoreFixture {};

// Lists the tags that begin a line after one space, in order. A closing tag counts when it has a
// line to itself, as "/option" does, but not the one behind a value on the same line. The "<dlr>"
// line has no leading space and is passed over.
std::vector<std::string> child_names(const std::string &element) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < element.size()) {
        size_t end = element.find('\n', pos);
        std::string line = element.substr(pos, end - pos);
        if (line.size() > 2 && line.compare(0, 2, " <") == 0)
            names.push_back(line.substr(2, line.find_first_of(" >", 2) - 2));
        // Without a final newline the rest of the text is the last line, and moving to the end
        // stops the loop.
        pos = end == std::string::npos ? element.size() : end + 1;
    }
    return names;
}

TEST_F(DlrExport, ElementPerRecordInTheFileOrderWellFormed) {
    start(BACKEND_NONE);
    connectors();
    // The "<" here, the apostrophe in the reference and the "&" in the plugin argument have to
    // come out as entities, or the file would not parse.
    QE *qe = message("e1", "a<b", "4917");
    qe_option_add(qe, QSP_KW_SOURCEADDRTON, "1");
    qe_option_add(qe, QSP_KW_DESTADDRNPI, "1");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "ref'1");
    qe_option_add(qe, QSP_KW_ROUTEDLR, "back");
    qe_option_add(qe, QSP_KW_DLRADDRESS, "d@x");
    qe_option_add(qe, QSP_KW_DLRPID, "64");
    qe_option_add(qe, QSP_KW_PLUGINARG, "p&q");
    // The copied options go out with their type; a number keeps its form.
    qe_option_add(qe, QSP_KW_IMSI, "24405<1");
    qe_option_addint(qe, QSP_KW_MCC, 244);
    submit(qe, DLRV_FINAL, "KW-E1");
    qe_free0(qe);
    submit_id("e2", nullptr);
    const std::string path = dir + "/vorn.xml";
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The export writes one element per record and no root, so the test adds one; a document with
    // two top-level elements would not be well formed.
    fputs("<vorn>\n", fp);
    EXPECT_EQ(dlr_export(fp), 0);
    fputs("</vorn>\n", fp);
    // Closing flushes the buffer, which has to happen before the file is read back and linted.
    fclose(fp);
    const std::string xml = conftest::slurp(path);
    // Error output is joined to the pipe, so the parser's complaints end up in the failure message
    // and an empty text means it had none.
    std::string cmd = "xmllint --noout '" + path + "' 2>&1";
    FILE *lint = popen(cmd.c_str(), "r");
    ASSERT_NE(lint, nullptr);
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, lint) != nullptr) out += buf;
    EXPECT_EQ(pclose(lint), 0) << out << xml;
    EXPECT_EQ(out, "");

    size_t start_e1 = xml.find("<dlr>\n <id>e1</id>");
    ASSERT_NE(start_e1, std::string::npos) << xml;
    // Cut from the start of e1 to just before its closing tag, so the checks below cannot be met
    // by the text of e2.
    std::string e1 = xml.substr(start_e1, xml.find("</dlr>", start_e1) - start_e1);
    EXPECT_NE(e1.find(" <sourceaddr>a&lt;b</sourceaddr>\n"), std::string::npos) << e1;
    EXPECT_NE(e1.find(" <keywordin>ref&apos;1</keywordin>\n"), std::string::npos) << e1;
    EXPECT_NE(e1.find(" <pluginarg>p&amp;q</pluginarg>\n"), std::string::npos) << e1;
    // Fields without a value are left out: the source has a type and no plan, the destination a
    // plan and no type, so one of the two appears for either address. The two options at the end
    // repeat the same five lines.
    const std::vector<std::string> order = {
        "id",         "status",       "flags",         "created",  "expires",    "submitted",
        "sourceaddr", "sourceaddrin", "sourceaddrton", "destaddr", "destaddrin", "destaddrnpi",
        "keyword",    "keywordin",    "connectorname", "route",    "xusername",  "dlraddress",
        "dlrpid",     "pluginarg",    "sentconnector", "delay",    "option",     "key",
        "type",       "value",        "/option",       "option",   "key",        "type",
        "value",      "/option"};
    EXPECT_EQ(child_names(e1), order) << e1;
    // A text option is written as the hex of its bytes, so the "<" in "24405<1" becomes 3C and
    // needs no entity.
    EXPECT_NE(e1.find(" <option>\n <key>138</key>\n <type>1</type>\n"
                      " <value encoding='hex'>32343430353C31</value>\n </option>\n"),
              std::string::npos)
        << e1;
    // An option added as a number has type 0 and is written in decimal, without the encoding
    // attribute.
    EXPECT_NE(e1.find(" <option>\n <key>206</key>\n <type>0</type>\n <value>244</value>\n"
                      " </option>\n"),
              std::string::npos)
        << e1;
    // The store's bookkeeping stays behind: the new record is unwritten
    // (DLRF_DIRTY) here, which says nothing about the importing side.
    size_t fl = e1.find(" <flags>");
    // The tag with its leading space is 8 characters long, so atoi starts at the first digit and
    // stops at the next "<".
    const int flags = fl == std::string::npos ? 0 : atoi(e1.c_str() + fl + 8);
    EXPECT_EQ(flags & (DLRF_STORED | DLRF_DIRTY | DLRF_IN_TC | DLRF_IN_LEVELDB), 0) << e1;
    EXPECT_NE(xml.find("<dlr>\n <id>e2</id>"), std::string::npos);

    // Control bytes are written as character references, as the file format
    // has them (which XML 1.0 parsers refuse, so this one is not linted).
    submit_id("e3", "KW-E3", DLRV_FINAL, "4711", "4917\x07");
    char *data = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&data, &size);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(dlr_export(mem), 0);
    // The memory stream sets data and size when it is closed, so they are read after this line,
    // and the buffer is then the test's to free.
    fclose(mem);
    const std::string all(data, size);
    free(data);
    EXPECT_NE(all.find(" <destaddr>4917&#x7;</destaddr>\n"), std::string::npos) << all;
}

}  // namespace
