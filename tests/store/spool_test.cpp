// The legacy spool tree at start-up, its daily cleanup, and the import of
// the export file "vorn.xml" into the stores (real pool store in LevelDB).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/dirinfo.h"
#include "store/sat.h"
#include "store/spool.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

namespace {

// These tests build small spool trees in a temporary directory, run start-up loading, daily
// cleanup or XML import on them, and check what was handed on or deleted. The spool hooks are
// replaced by lambdas without captures, so what they see lands in the variables below instead of
// in the fixture. TearDown therefore has to empty the lists, or one test's results would show up
// in the next. The inserted entries and saved reports are raw pointers that TearDown also frees.
std::vector<std::string> loaded_queue_files;
std::vector<std::string> loaded_dlr_files;
std::vector<QE *> inserted;
std::vector<dlr_t *> saved_dlrs;
// Rewritten on each queue file load, so it holds the answer of the last call; kwsession_file must
// be set before persist_load for it to mean anything.
bool kwsession_gone_before_queue = false;
std::string kwsession_file;

class Spool : public storetest::StoreFixture {
protected:
    spool_hooks_t saved_hooks{};
    int saved_persist = 0;
    bool pools = false;

    void SetUp() override {
        StoreFixture::SetUp();
        saved_hooks = spool_hooks;
        saved_persist = persistfiles;
        spool_hooks.queue_loadfile = [](const char *dir, const char *file, dirinfo_t *) {
            loaded_queue_files.push_back(std::string(dir) + "/" + file);
            kwsession_gone_before_queue = !fs::exists(kwsession_file);
            unlink((std::string(dir) + "/" + file).c_str());
            return 1;
        };
        spool_hooks.dlr_load = [](const char *path, void *) { loaded_dlr_files.push_back(path); };
        // Returns 1 and keeps the entry: from here on the list owns it until TearDown calls
        // qe_free0.
        spool_hooks.queue_insert = [](QE *qe) {
            inserted.push_back(qe);
            return 1;
        };
        spool_hooks.dlr_save = [](dlr_t *d) { saved_dlrs.push_back(d); };
        dirinfo_init();
        // Cleanup remembers that it has run; without the reset, a run in an earlier test could
        // turn the first call of this one into a no-op.
        persist_cleanup_reset();
    }
    void TearDown() override {
        for (QE *qe : inserted) qe_free0(qe);
        for (dlr_t *d : saved_dlrs) dlr_free(d);
        inserted.clear();
        saved_dlrs.clear();
        loaded_queue_files.clear();
        loaded_dlr_files.clear();
        // Set only once start_pools has succeeded. The pools are shut down before they are freed,
        // and both happen before the base fixture puts the previous spool directory back.
        if (pools) {
            satpools_shutdown();
            satpools_free();
            sat_db_setbackend(BACKEND_NONE);
        }
        dirinfo_clear();
        spool_hooks = saved_hooks;
        persistfiles = saved_persist;
        StoreFixture::TearDown();
    }
    std::string put(const std::string &rel, const std::string &body = "x\n") {
        std::string path = spool + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and is complete when the path is returned.
        std::ofstream(path) << body;
        return path;
    }
    // Sets access and modification time to now minus the given seconds. lutimes changes a symbolic
    // link itself, not its target, and works on directories too; age a directory after filling it,
    // since adding an entry renews its time.
    static void age(const std::string &path, time_t seconds) {
        struct timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - seconds;
        tv[0].tv_usec = tv[1].tv_usec = 0;
        lutimes(path.c_str(), tv);
    }
    // A failed assertion leaves only this helper, with pools still false. The range 5000-5009
    // covers the address 5003 that the import test uses.
    void start_pools() {
        sat_db_setbackend(BACKEND_LEVELDB);
        dynconf3_t *dc3 = build("SATPOOL P <\nADDRESSRANGE=5000-5009\nEXPIRE=60\n>\n");
        conftest::conf_guard g{dc3};
        ASSERT_EQ(satpool_createall(dc3, 1), 0);
        pools = true;
    }
};

TEST_F(Spool, WalkHandsEachFileToItsReader) {
    put("qe-1.dat");  // directly in the spool directory: never loaded
    std::string trans = put("trans/qe-5.dat");
    std::string q = put("qe/000/000/000/qe-00000001.dat");
    // Shares the directory with a queue file but appears in neither expected list: the name prefix
    // decides what is handed to a reader.
    put("qe/000/000/000/body-00000001.dat");
    std::string d = put("dlr/000/000/000/dlr-77.dat");
    // Has a queue file's name, yet is not expected among the loaded files: the directory counts as
    // well as the name.
    put("leveldb/qe-9.dat");
    kwsession_file = put("kwsession/000/000/000/kwsession-31-32.dat", "sourceaddr: 1\n");
    persist_load();
    // Directory order is not fixed, so the paths are sorted; "qe/..." comes before "trans/...",
    // which gives the order expected below.
    std::sort(loaded_queue_files.begin(), loaded_queue_files.end());
    EXPECT_EQ(loaded_queue_files, (std::vector<std::string>{q, trans}));
    EXPECT_EQ(loaded_dlr_files, (std::vector<std::string>{d}));
    // Keyword sessions come before everything else at their level.
    EXPECT_TRUE(kwsession_gone_before_queue);
    EXPECT_FALSE(fs::exists(kwsession_file));
    // The report file waits for its reader: it stays counted in its leaf.
    dirinfo_t *dlrleaf = dirinfo_getchild(
        dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_DLR), "000"), "000"), "000");
    EXPECT_EQ(dirinfo_count(dlrleaf), 1);
    dirinfo_t *qeleaf = dirinfo_getchild(
        dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_QE), "000"), "000"), "000");
    EXPECT_EQ(dirinfo_count(qeleaf), 0);  // loaded and gone
}

TEST_F(Spool, WalkSkipsAPathLongerThanTheLimit) {
    // Built with directory descriptors: the path itself is too long for open().
    std::string top = spool + "/trans";
    fs::create_directories(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string comp(200, 'd');
    // Each name of 200 characters is valid alone, but 21 of them with their slashes make 21 * 201
    // = 4221 characters, beyond Linux's PATH_MAX of 4096.
    for (int i = 0; i < 21; i++) {
        ASSERT_EQ(mkdirat(fd, comp.c_str(), 0700), 0);
        // The child is opened before its parent is closed, because the descriptor is the only way
        // down once the path has grown too long.
        int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    // A qe- file under trans is loaded in the walk test, so here only the length of the path can
    // keep the list empty.
    int f = openat(fd, "qe-1.dat", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
    close(fd);
    persist_load();
    EXPECT_TRUE(loaded_queue_files.empty());
    // The tree goes the same way it came.
    std::error_code ec;
    // With the error_code argument a failed removal is reported in ec instead of being thrown out
    // of the test.
    fs::remove_all(top, ec);
}

TEST_F(Spool, CleanupRemovesOnlyStaleFilesInsideTheTree) {
    std::string old = put("qe/000/000/000/qe-1.dat");
    std::string fresh = put("qe/000/000/000/qe-2.dat");
    // The two ages bracket the limit: a file 11 days old must go, one 9 days old must stay.
    age(old, 11 * 86400);
    age(fresh, 9 * 86400);
    fs::create_directories(spool + "/dlr/000/000/001");
    // Empty directories have a much shorter limit than files: two hours of age is enough for
    // removal, while the new one beside it survives.
    age(spool + "/dlr/000/000/001", 7200);
    fs::create_directories(spool + "/dlr/000/000/002");  // empty, but new
    std::string outside = dir + "/outside.dat";
    std::ofstream(outside) << "keep";
    // Old enough to be deleted if age alone decided; it must survive because it is reachable from
    // the tree only through links.
    age(outside, 40 * 86400);
    fs::create_directories(spool + "/trans/000");
    fs::create_symlink(outside, spool + "/trans/000/link.dat");
    // Points at the parent of the spool directory, so a cleanup that followed it would reach
    // outside.dat and then enter the spool tree again.
    fs::create_directory_symlink(dir, spool + "/trans/000/dirlink");
    age(spool + "/trans/000/link.dat", 40 * 86400);

    // With persistfiles at 0 nothing is removed, and the call does not use up the day's run: the
    // next one, with 1, still deletes.
    persistfiles = 0;
    persist_cleanup();
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(fs::exists(spool + "/dlr/000/000/001"));

    persistfiles = 1;
    persist_cleanup();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(spool + "/dlr/000/000/001"));
    EXPECT_TRUE(fs::exists(spool + "/dlr/000/000/002"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(spool + "/trans/000/link.dat"));
    EXPECT_TRUE(fs::exists(dir + "/outside.dat"));

    // Once a day only.
    age(fresh, 11 * 86400);
    // fresh is now as old as the file deleted above, so only the daily limit can explain that it
    // is still there.
    persist_cleanup();
    EXPECT_TRUE(fs::exists(fresh));
}

std::string opt(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : "<none>";
}

TEST_F(Spool, ImportReadsEveryElementKind) {
    start_pools();
    const std::string xml =
        "<vorn>\n"
        "<qe>\n"
        " <id>1001</id>\n"
        " <destaddr>a&lt;b</destaddr>\n"
        " <sourceaddr>&#x7;&#xE9;x</sourceaddr>\n"
        " <message encoding='hex'>48690007</message>\n"
        " <num_250>two hundred fifty</num_250>\n"
        " <nosuchkeyword>skipped</nosuchkeyword>\n"
        " <msgtype>3</msgtype>\n"
        " <submitts>4102444800</submitts>\n"
        " <holduntil>4102444800</holduntil>\n"
        " <tries>3</tries>\n"
        "</qe>\n"
        "<dlr>\n <id>77</id>\n <status>5</status>\n <expires>4102444800</expires>\n"
        " <sourceaddrin>123</sourceaddrin>\n <sourceaddrton>1</sourceaddrton>\n"
        " <keyword>00ab</keyword>\n <part>p1</part>\n <part>p2</part>\n</dlr>\n"
        "<sat>\n <pool>NOPE</pool>\n <destaddr>1</destaddr>\n</sat>\n"
        "<sat>\n <pool>P</pool>\n <destaddr>358</destaddr>\n <expire>4102444800</expire>\n"
        " <sourceaddr>111</sourceaddr>\n <sat_sourceaddr>5003</sat_sourceaddr>\n"
        " <origmessage encoding='hex'>00FF</origmessage>\n</sat>\n"
        "<other/>\n"
        "</vorn>\n";
    // Counts the qe, the dlr and the sat entry of pool P; the sat entry of the unknown pool and
    // the <other/> element add nothing.
    EXPECT_EQ(persist_importxml_buffer(xml.data(), xml.size(), "vorn.xml"), 3);
    ASSERT_EQ(inserted.size(), 1u);
    QE *qe = inserted[0];
    EXPECT_STREQ(qe_id_s(qe), "1001");
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "a<b");
    // Character references become single bytes: &#xE9; is stored as E9, not as the UTF-8 pair C3
    // A9, and the control character 7 is kept.
    EXPECT_EQ(opt(qe, QSP_KW_SOURCEADDR), std::string("\x07\xE9x", 3));
    // Hex 48 69 00 07 decodes to "Hi", a zero byte and 7; the explicit length 4 keeps the literal
    // from ending at the zero.
    EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), std::string("Hi\0\x07", 4));
    // An element named num_ plus a number sets the option with that key, here 250.
    EXPECT_EQ(opt(qe, 250), "two hundred fifty");
    EXPECT_EQ(qe_option_getint(qe, 25, 0), 3);
    // 4102444800 is above the 32-bit maximum of 2147483647, so the value has to be stored as a
    // 64-bit option.
    EXPECT_EQ(qe_option_gettype(qe, QSP_KW_SUBMITTS), QSP_TYPE_INT64);
    EXPECT_EQ(qe_option_getint64(qe, QSP_KW_SUBMITTS, 0), 4102444800LL);
    // holduntil and tries are checked as members of the entry, not as options like the values
    // above.
    EXPECT_EQ(qe->holduntil.tv_sec, 4102444800LL);
    EXPECT_EQ(qe->tries, 3);
    ASSERT_EQ(saved_dlrs.size(), 1u);
    dlr_t *d = saved_dlrs[0];
    EXPECT_STREQ(d->id, "77");
    EXPECT_EQ(d->status, 5);
    EXPECT_EQ(d->expires, 4102444800LL);
    EXPECT_STREQ(vbuf_tostring(d->sourceaddrin.address), "123");
    EXPECT_EQ(d->sourceaddrin.ton, 1);
    EXPECT_STREQ(d->keyword_without_0, "ab");
    // A repeated part element adds to the list instead of replacing the earlier value.
    EXPECT_EQ(pbuf_size(d->parts), 2);
    // The pool entry went in under its list key, the unknown pool was skipped.
    satpool_t *p = satpool_find("P");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->entries.count("358"), 1u);
}

TEST_F(Spool, HostileDocumentsImportNothingHarmful) {
    // result is the number of imported elements, or -1 when the document is refused. The external
    // entity row expects 1: its entry is imported, but without the content of the file it refers
    // to.
    struct {
        const char *what;
        std::string xml;
        int result;
    } table[] = {
        {"root other", "<other><qe><destaddr>1</destaddr></qe></other>", 0},
        {"truncated", "<vorn>\n<qe>\n <destaddr>1</destaddr>\n</qe>\n<qe>\n <destad", -1},
        {"not xml", "hello", -1},
        {"empty", "", -1},
        {"external entity",
         "<!DOCTYPE vorn [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
         "<vorn><qe><destaddr>&x;</destaddr></qe></vorn>",
         1},
        {"external dtd", "<!DOCTYPE vorn SYSTEM \"http://127.0.0.1:9/x.dtd\"><vorn/>", 0},
        {"entity expansion",
         "<!DOCTYPE vorn [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<vorn><qe><destaddr>&d;&d;&d;&d;</destaddr></qe></vorn>",
         -1},
    };
    for (auto &t : table) {
        EXPECT_EQ(persist_importxml_buffer(t.xml.data(), t.xml.size(), t.what), t.result) << t.what;
        // The list is not cleared between rows, so entries from earlier documents are checked
        // again each time.
        for (QE *qe : inserted) {
            // No entity was expanded into a value.
            EXPECT_EQ(opt(qe, QSP_KW_DESTADDR).find("root"), std::string::npos) << t.what;
            // Full expansion would give 10 * 8 * 8 * 8 * 4 = 20480 characters, far above this
            // bound.
            EXPECT_LT(opt(qe, QSP_KW_DESTADDR).size(), 100u) << t.what;
        }
    }
    std::string deep = "<vorn>";
    for (int i = 0; i < 1000; i++) deep += "<a>";
    EXPECT_EQ(persist_importxml_buffer(deep.data(), deep.size(), "deep"), -1);
    // 100 << 20 is 104857600 characters in one element. The document is closed properly below, so
    // its size is what gets it refused.
    std::string huge = "<vorn><qe><destaddr>" + std::string(100u << 20, 'x');
    huge += "</destaddr></qe></vorn>";
    // Earlier rows left entries in the list, so the check compares counts: a refused document must
    // not queue a partly read entry.
    size_t before = inserted.size();
    EXPECT_EQ(persist_importxml_buffer(huge.data(), huge.size(), "huge"), -1);
    EXPECT_EQ(inserted.size(), before);
}

}  // namespace
