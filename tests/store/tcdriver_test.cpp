// Tokyo Cabinet store files and integer maps, on real files.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "store/tcdriver.h"
#include "store_fixture.h"
#include "tmpfs.h"

namespace {

class TcFiles : public storetest::StoreFixture {
protected:
    void put_file(const std::string &path, const std::string &content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string run(const std::string &cmd) {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        return out;
    }
};

TEST_F(TcFiles, MissingFileWithMustExistIsNoErrorAndCreatesNothing) {
    TCHDB *db = reinterpret_cast<TCHDB *>(0x1);
    start_capture(XLOG_WARNING);
    EXPECT_EQ(tc_init2("qe", &db, -1, TC_FLAG_MUST_EXIST), 0);
    EXPECT_EQ(stop_capture(), "");
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(spool + "/qe.hdb"));
    TCBDB *bdb = nullptr;
    EXPECT_EQ(tc_init_b("qeinfo", &bdb, 0, nullptr, TC_FLAG_MUST_EXIST), 0);
    EXPECT_EQ(bdb, nullptr);
    EXPECT_FALSE(exists(spool + "/qeinfo.bdb"));
}

// A file another process holds open (a daemon already running on this
// spool directory) is refused at once, named in the log and left where it
// is, for the hash and the B+tree files alike.
TEST_F(TcFiles, FileLockedByAnotherProcessIsRefusedAtOnceAndKept) {
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Tokyo Cabinet alone after the fork: this process's own code may
        // take locks another thread held at the fork.
        close(ready[0]);
        close(stop[1]);
        TCHDB *db = tchdbnew();
        TCBDB *bdb = tcbdbnew();
        if (!tchdbopen(db, (spool + "/qe.hdb").c_str(), HDBOWRITER | HDBOCREAT) ||
            !tcbdbopen(bdb, (spool + "/qeinfo.bdb").c_str(), BDBOWRITER | BDBOCREAT))
            _exit(2);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) _exit(3);
        if (read(stop[0], &c, 1) < 0) _exit(4);
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    // Whatever assertion fails below, the holder does not outlive the test.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    char c = 0;
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    const auto t0 = std::chrono::steady_clock::now();
    start_capture(XLOG_ERROR);
    TCHDB *db = nullptr;
    EXPECT_EQ(tc_init2("qe", &db, -1, 0), -1);
    TCBDB *bdb = nullptr;
    EXPECT_EQ(tc_init_b("qeinfo", &bdb, 0, nullptr, 0), -1);
    const std::string log = stop_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(bdb, nullptr);
    for (const char *f : {"/qe.hdb", "/qeinfo.bdb"}) {
        EXPECT_NE(log.find("`" + spool + f + "' is locked by another process"), std::string::npos)
            << log;
        EXPECT_TRUE(exists(spool + f));
        EXPECT_FALSE(exists(spool + f + ".broken"));
    }
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reaper.reaped = true;
    EXPECT_EQ(status, 0);
    // Free again once that process is gone.
    ASSERT_EQ(tc_init2("qe", &db, -1, 0), 0);
    tc_close(db);
}

TEST_F(TcFiles, BrokenFilesAreMovedAsideNeverOverAnOlderOne) {
    const std::string path = spool + "/qe.hdb";
    for (const char *content : {"garbage one", "garbage two", "garbage three"}) {
        put_file(path, content);
        TCHDB *db = nullptr;
        start_capture(XLOG_WARNING);
        EXPECT_EQ(tc_init("qe", &db, 0), -1);
        const std::string log = stop_capture();
        EXPECT_NE(log.find("could not open qe database, path=" + path), std::string::npos) << log;
        EXPECT_NE(log.find("moving `" + path + "' to `" + path + ".broken"), std::string::npos);
        EXPECT_EQ(db, nullptr);
        EXPECT_FALSE(exists(path));
    }
    EXPECT_EQ(conftest::slurp(path + ".broken"), "garbage one");
    EXPECT_EQ(conftest::slurp(path + ".broken.1"), "garbage two");
    EXPECT_EQ(conftest::slurp(path + ".broken.2"), "garbage three");

    // With the keep flag the file stays where it is.
    put_file(path, "garbage four");
    TCHDB *db = nullptr;
    EXPECT_EQ(tc_init2("qe", &db, 0, TC_FLAG_KEEP_BROKEN), -1);
    EXPECT_EQ(conftest::slurp(path), "garbage four");
    EXPECT_FALSE(exists(path + ".broken.3"));

    // The next open after moving aside starts a fresh file.
    tc_move_aside(path.c_str());
    EXPECT_EQ(tc_init("qe", &db, 0), 0);
    ASSERT_NE(db, nullptr);
    tc_close(db);
}

TEST_F(TcFiles, HashFileIsTunedPrivateAndUsable) {
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("qe", &db, 1 << 20), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(tchdbput2(db, "k", "v"));
    tc_close(db);
    const std::string path = spool + "/qe.hdb";
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string info = run("tchmgr inform '" + path + "' 2>&1");
    // Tokyo Cabinet rounds the bucket count up to a prime.
    const size_t at = info.find("\nbucket number: ");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_GE(std::stoll(info.substr(at + 16)), TC_BUCKETS) << info;
    EXPECT_NE(info.find("options: large"), std::string::npos) << info;
    EXPECT_NE(info.find("record number: 1"), std::string::npos) << info;
}

TEST_F(TcFiles, EmptyFilesAreRemovedOnClose) {
    TCBDB *bdb = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &bdb, 0, tccmplexical, 0), 0);
    mutex_t *lock = mutex_create();
    EXPECT_EQ(mode_of(spool + "/qeinfo.bdb"), 0600u);
    EXPECT_TRUE(tcbdbput2(bdb, "a", "1"));
    EXPECT_EQ(tc_close_and_remove_empty_b(&bdb, &lock, "qeinfo"), 0);
    EXPECT_NE(bdb, nullptr);
    EXPECT_TRUE(tcbdbout2(bdb, "a"));
    EXPECT_EQ(tc_close_and_remove_empty_b(&bdb, &lock, "qeinfo"), 1);
    EXPECT_EQ(bdb, nullptr);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(exists(spool + "/qeinfo.bdb"));

    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("sat", &db, 0), 0);
    EXPECT_EQ(tc_close_and_remove_empty(&db, nullptr, "sat"), 1);
    EXPECT_FALSE(exists(spool + "/sat.hdb"));
}

TEST_F(TcFiles, RecreateKeepsTheOldFileAside) {
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("dlr", &db, 0), 0);
    EXPECT_TRUE(tchdbput2(db, "old", "record"));
    EXPECT_EQ(tc_recreate("dlr", &db), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tchdbrnum(db), 0u);
    tc_close(db);
    EXPECT_TRUE(exists(spool + "/dlr.hdb.broken"));
    TCHDB *old = tchdbnew();
    ASSERT_TRUE(tchdbopen(old, (spool + "/dlr.hdb.broken").c_str(), HDBOREADER));
    char *v = tchdbget2(old, "old");
    EXPECT_STREQ(v, "record");
    free(v);
    tchdbdel(old);
}

// A file on a disk that fills up: Tokyo Cabinet alone would write a record
// into its memory map where the file has no block (SIGBUS), or report a
// record write that met the full disk as done. Through the driver every
// write that finds no room fails cleanly and leaves what was stored whole;
// once room returns, writes succeed again, also after a transaction that
// failed (the handle is opened anew), and everything written is there
// after a reopen. Hash and B+tree files, and the extra mapped memory a
// caller asks for, alike.
TEST_F(TcFiles, FullDiskFailsWritesCleanlyAndRoomReturns) {
    testsupport::SmallTmpfs fs(24u << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    free(spooldir);
    spooldir = strdup(fs.dir().c_str());
    TCHDB *db = nullptr;
    // 64 MiB of mapped memory asked for: far more than the disk.
    ASSERT_EQ(tc_init("kw", &db, 64 << 20), 0);
    ASSERT_NE(db, nullptr);
    TCBDB *bdb = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &bdb, 64 << 20, nullptr, 0), 0);
    ASSERT_NE(bdb, nullptr);
    const std::string value(3000, 'v');
    auto key = [](int i) { return "k" + std::to_string(i); };
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(tc_put(db, key(i).data(), int(key(i).size()), value.data(), int(value.size())));
    ASSERT_TRUE(tchdbsync(db));
    ASSERT_TRUE(fs.fill());
    int failed = 0;
    for (int i = 20; i < 60; i++)
        failed += !tc_put(db, key(i).data(), int(key(i).size()), value.data(), int(value.size()));
    EXPECT_EQ(failed, 40);
    EXPECT_NE(std::string(tc_errmsg(db)).find("No space left"), std::string::npos) << tc_errmsg(db);
    // A record that grows moves whole: without room it stays as it was.
    EXPECT_FALSE(tc_putcat(db, "k1", 2, value.data(), int(value.size())));
    // A transaction that fails on the full disk leaves the handle refusing
    // every later one until it is opened anew.
    const bool tran = tchdbtranbegin(db) && tchdbput(db, "t", 1, value.data(), int(value.size())) &&
                      tchdbtrancommit(db);
    if (!tran) tchdbtranabort(db);
    // B+tree pages are written through the same file layer.
    for (int i = 0; i < 200; i++)
        tcbdbput(bdb, key(i).data(), int(key(i).size()), value.data(), int(value.size()));
    tcbdbsync(bdb);
    fs.unfill();
    EXPECT_GE(tc_recover(&db, "kw"), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(tc_put(db, "after", 5, value.data(), int(value.size())));
    EXPECT_TRUE(tc_putcat(db, "k1", 2, "+", 1));
    EXPECT_TRUE(tchdbtranbegin(db) && tchdbput(db, "t2", 2, "v", 1) && tchdbtrancommit(db));
    tc_close(db);
    tc_close_b(bdb);
    db = nullptr;
    ASSERT_EQ(tc_init("kw", &db, 0), 0);
    for (int i = 0; i < 20; i++) {
        int size = 0;
        void *v = tchdbget(db, key(i).data(), int(key(i).size()), &size);
        EXPECT_EQ(size, i == 1 ? 3001 : 3000) << key(i);
        free(v);
    }
    for (int i = 20; i < 60; i++) EXPECT_EQ(tchdbvsiz(db, key(i).data(), int(key(i).size())), -1);
    EXPECT_EQ(tchdbvsiz(db, "after", 5), 3000);
    EXPECT_EQ(tchdbvsiz(db, "t2", 2), 1);
    tc_close(db);
    free(spooldir);
    spooldir = strdup(spool.c_str());
}

class MapFiles : public storetest::StoreFixture {};

TEST_F(MapFiles, LinesOfEveryType) {
    write("int.map", "# codes\n1 10\n2 20   \n\n");
    write("intint.map", "5 7\n6 8 9\n");
    write("str.map", "4 some text here\n");
    write("intstr.map", "3 4\n8 1 rest of line\n");
    map_t *m = map_create(MAP_INT);
    EXPECT_EQ(map_read(m, "int.map"), 0);
    EXPECT_EQ(map_get(m, 1, -1), 10);
    EXPECT_EQ(map_get(m, 2, -1), 20);
    EXPECT_EQ(map_get(m, 3, -1), -1);
    map_free(m);

    m = map_create(MAP_INT_INT);
    EXPECT_EQ(map_read(m, "intint.map"), 0);
    int a = -1, b = -1;
    EXPECT_EQ(map_get_values(m, 5, &a, &b), 1);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(map_get_values(m, 6, &a, nullptr), 1);
    EXPECT_EQ(a, 8);
    EXPECT_EQ(map_get_values(m, 9, &a, &b), 0);
    map_free(m);

    m = map_create(MAP_STRING);
    EXPECT_EQ(map_read(m, "str.map"), 0);
    vbuf_t *vb = vbuf_create(0, 0);
    EXPECT_EQ(map_get_string(m, 4, vb), 1);
    EXPECT_STREQ(vbuf_tostring(vb), "some text here");
    map_free(m);

    m = map_create(MAP_INT_STRING);
    EXPECT_EQ(map_read(m, (dir + "/intstr.map").c_str()), 0);
    vbuf_init(vb);
    vbuf_append(vb, "stale");
    EXPECT_EQ(map_get_int_string(m, 3, -1, vb), 4);
    EXPECT_STREQ(vbuf_tostring(vb), "");
    EXPECT_EQ(map_get_int_string(m, 8, -1, vb), 1);
    EXPECT_STREQ(vbuf_tostring(vb), "rest of line");
    EXPECT_EQ(map_get_int_string(m, 99, -1, vb), -1);
    EXPECT_STREQ(vbuf_tostring(vb), "rest of line");
    map_free(m);
    vbuf_destroy(vb);
    EXPECT_EQ(map_get(nullptr, 1, 33), 33);
}

TEST_F(MapFiles, BadLineStopsTheFileKeepingEarlierLines) {
    write("bad.map", "1 2\nx 3\n4 5\n");
    map_t *m = map_create(MAP_INT);
    EXPECT_EQ(map_read(m, "bad.map"), -1);
    EXPECT_EQ(map_get(m, 1, -1), 2);
    EXPECT_EQ(map_get(m, 4, -1), -1);
    EXPECT_EQ(map_read(m, "missing.map"), -1);
    map_free(m);
}

TEST(TcMapWalk, EveryObjectOnceAndRemovalDuringTheWalk) {
    TCMAP *map = tcmapnew();
    int objects[3] = {1, 2, 3};
    for (int &o : objects) {
        int *p = &o;
        char key[8];
        snprintf(key, sizeof key, "k%d", o);
        tcmapput(map, key, static_cast<int>(strlen(key)), &p, sizeof p);
    }
    struct ctx_t {
        TCMAP *map;
        int sum;
    } ctx{map, 0};
    tcmap_foreach(
        map,
        [](void *object, void *arg) {
            auto *c = static_cast<ctx_t *>(arg);
            const int v = *static_cast<int *>(object);
            c->sum += v;
            char key[8];
            snprintf(key, sizeof key, "k%d", v);
            tcmapout2(c->map, key);
        },
        &ctx);
    EXPECT_EQ(ctx.sum, 6);
    EXPECT_EQ(tcmaprnum(map), 0u);
    tcmapdel(map);
}

}  // namespace
