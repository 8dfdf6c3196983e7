// Keyword sessions: what a routing file's KEYWORDSESSION does to later
// messages of the address pair, their life time on a fake clock, what beats
// a session, the stores on both back ends across restarts (real Tokyo
// Cabinet and LevelDB files), the legacy "kwsessions.dat" and spool files,
// and a target replaced while other threads route through it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "config/settings.h"
#include "core/route/routing.h"
#include "core/route/routing_list.h"
#include "intake_fixture.h"
#include "store/kwsession.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

using namespace intaketest;

namespace {

std::atomic<time_t> fake_now{1700000000};
time_t fake_clock() {
    return fake_now.load();
}

// Keyword HELLO opens a session to A, HI one to B; STOP is a strong keyword
// to C, INFO a weak one, "*" catches every other keyword (and none), and
// the incoming connector's line catches the rest.
const char *ROUTES =
    "% 46 A KEYWORD=*:HELLO,KEYWORDSESSION=300\n"
    "% 46 B KEYWORD=*:HI,KEYWORDSESSION=300\n"
    "% 46 C KEYWORD=*:STOP\n"
    "% 46 C WEAKKEYWORD=*:INFO\n"
    "% 46 C KEYWORD=*:*\n"
    "IN B\n";

class KwSessions : public IntakeFixture, public ::testing::WithParamInterface<backend_t> {
protected:
    std::string spool;
    char *saved_spool = nullptr, *saved_vorndir = nullptr;
    int saved_persist = 1;
    routelist_t *routes = nullptr;
    connectorchild_t *cc = nullptr;

    void SetUp() override {
        IntakeFixture::SetUp();
        spool = dir + "/spool";
        mkdir(spool.c_str(), 0700);
        saved_spool = spooldir;
        spooldir = strdup(spool.c_str());
        saved_vorndir = vorndir;
        vorndir = strdup(dir.c_str());
        saved_persist = persistfiles;
        persistfiles = 1;
        fake_now = 1700000000;
        kwsession_clock = fake_clock;
        kwsession_db_setbackend(backend());
        routelist_init(nullptr, 0);
    }
    void TearDown() override {
        kwsessions_shutdown();
        kwsession_db_setbackend(BACKEND_TC);
        kwsession_clock = nullptr;
        routelist_shutdown();
        cmr_destroy();
        persistfiles = saved_persist;
        free(spooldir);
        spooldir = saved_spool;
        free(vorndir);
        vorndir = saved_vorndir;
        IntakeFixture::TearDown();
    }

    virtual backend_t backend() { return GetParam(); }

    // Connectors IN, A, B, C with live instances, the routing file, and the
    // sessions opened and loaded as at a start.
    void up(const std::string &extra_out = "") {
        ASSERT_EQ(load(in("IN") + out("A") + out("B") + out("C") + extra_out), 0);
        for (const char *n : {"A", "B", "C"}) ASSERT_NE(instance(n), nullptr);
        cc = instance("IN");
        start();
    }
    void start() {
        ASSERT_EQ(kwsessions_init(), 0);
        ASSERT_EQ(kwsessions_load(), 0);
        write("routes", ROUTES);
        routes = routelist_load(nullptr, (dir + "/routes").c_str());
        routelist_loadall();
    }
    void restart() {
        kwsessions_shutdown();
        start();
    }

    // Routes a message and names the connector chosen ("-" none).
    std::string route(const char *source, const char *dest, const char *keyword = nullptr,
                      connectorchild_t *on = nullptr) {
        if (on == nullptr) on = cc;
        QE *qe = message(on, nullptr, dest);
        qe_option_replace(qe, QSP_KW_SOURCEADDR, source);
        if (keyword != nullptr) qe_option_replace(qe, QSP_KW_KEYWORD, keyword);
        connector_t *c = routelist_route(on, routes, qe, nullptr);
        qe_free2(qe, 0);
        return c != nullptr ? c->name : "-";
    }
    std::string at(time_t secs, const char *keyword = nullptr) {
        fake_now = 1700000000 + secs;
        return route("4611", "4622", keyword);
    }

    bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string tcfile() { return spool + "/kwsession.hdb"; }

    // Writes raw records into the store of this back end, as an older run
    // would have left them.
    void put_raw(const std::vector<std::pair<std::string, std::string>> &records, bool tc_file) {
        if (tc_file) {
            TCHDB *h = nullptr;
            ASSERT_EQ(tc_init("kwsession", &h, -1), 0);
            for (auto &r : records)
                ASSERT_TRUE(tchdbput(h, r.first.data(), int(r.first.size()), r.second.data(),
                                     int(r.second.size())));
            tc_close(h);
        } else {
            ldb_t *db = ldb_open("kwsession");
            ASSERT_NE(db, nullptr);
            for (auto &r : records)
                ASSERT_EQ(ldb_update_record3(db, r.first.data(), int(r.first.size()),
                                             r.second.data(), int(r.second.size())),
                          0);
            ldb_close(db);
        }
    }
    // A packed session of the pair to connector A.
    std::string record(const char *source, const char *dest, time_t expires) {
        kwsession_t *s = kwsession_create(source, dest);
        s->target = routetarget_create();
        rle_addout(s->target, "A", nullptr);
        s->expires = expires;
        s->lifetime = 300;
        vbuf_t vb;
        vbuf_init0(&vb);
        storage_pack_kwsession(&vb, s);
        std::string r(vbuf_tostring(&vb), size_t(vbuf_length(&vb)));
        vbuf_freeptr(&vb);
        kwsession_free2(s, 0);
        return r;
    }
};

// The life of a session on the clock: opened at 0 s, kept by keywordless
// messages at 200 s and 450 s (valid until 750 s), gone at 800 s.
TEST_P(KwSessions, LifetimeOnTheClock) {
    up();
    if (HasFatalFailure()) return;
    EXPECT_EQ(at(0), "C");  // no session yet: the "*" entry
    EXPECT_EQ(at(0, "hello"), "A");
    EXPECT_EQ(at(200), "A");
    EXPECT_EQ(at(450), "A");
    EXPECT_EQ(at(800), "C");
    EXPECT_EQ(kwsessions_count(), 0);  // the expired lookup dropped it
}

// Only (source, destination) in that order; what beats a session and what
// it beats.
TEST_P(KwSessions, PairAndPrecedence) {
    up();
    if (HasFatalFailure()) return;
    EXPECT_EQ(route("4611", "4622", "HELLO"), "A");
    EXPECT_EQ(route("4622", "4611"), "C");  // (B, A) has no session
    struct row {
        const char *keyword;
        const char *with, *without;
    } rows[] = {
        {"STOP", "C", "C"},   // a strong keyword beats the session
        {"INFO", "A", "C"},   // the session beats a weak keyword
        {"OTHER", "A", "C"},  // and "*", which steps aside
        {nullptr, "A", "C"},  // and a message without keyword
    };
    for (const row &r : rows) {
        EXPECT_EQ(route("4611", "4622", r.keyword), r.with) << (r.keyword ? r.keyword : "-");
        EXPECT_EQ(route("4633", "4622", r.keyword), r.without) << (r.keyword ? r.keyword : "-");
    }
    // A new keyword win replaces the target.
    EXPECT_EQ(route("4611", "4622", "HI"), "B");
    EXPECT_EQ(route("4611", "4622", "OTHER"), "B");
    // The incoming connector's entry loses to the session as well.
    write("routes2", "% 46 A KEYWORD=*:HELLO,KEYWORDSESSION=300\nIN C\n");
    routes = routelist_load(nullptr, (dir + "/routes2").c_str());
    routelist_loadall();
    EXPECT_EQ(route("4611", "4622"), "B");
    EXPECT_EQ(route("4633", "4622"), "C");
}

// Sessions survive a stop and a start: saved at each change (PERSISTFILES)
// or at the stop (without it).
TEST_P(KwSessions, SurviveRestart) {
    for (int persist : {1, 0}) {
        persistfiles = persist;
        if (cc == nullptr) up();
        if (HasFatalFailure()) return;
        const std::string src = "46" + std::to_string(persist) + "1";
        EXPECT_EQ(route(src.c_str(), "4622", "HI"), "B");
        restart();
        EXPECT_EQ(route(src.c_str(), "4622"), "B") << "persist " << persist;
        restart();
        EXPECT_EQ(route(src.c_str(), "4622"), "B") << "persist " << persist;
    }
}

// A stored session whose connectors are gone is dropped at the start with
// the WARNING line; a truncated record is dropped, the others load.
TEST_P(KwSessions, DroppedAtLoad) {
    ASSERT_EQ(load(in("IN") + out("A") + out("B") + out("C")), 0);
    const std::string good = record("4611", "4622", fake_now + 100);
    const std::string gone = record("4633", "4622", fake_now + 100);
    connectors_free();
    ASSERT_EQ(load(in("IN") + out("B") + out("C") + out("A2")), 0);
    // "A2" is not "A": the second record names no existing connector. The
    // first is rewritten to name B.
    std::string good_b = good;
    good_b.replace(good_b.rfind('A'), 1, "B");
    std::string cut = good_b.substr(0, good_b.size() - 1);
    put_raw({{std::string(16, '\1'), good_b},
             {std::string(16, '\2'), gone},
             {std::string(16, '\3'), cut}},
            backend() == BACKEND_TC);
    if (HasFatalFailure()) return;
    cc = instance("IN");
    start();
    EXPECT_EQ(kwsessions_count(), 1);
    EXPECT_NE(logfile("general").find("No connectors found, session 4633 -> 4622 discarded"),
              std::string::npos);
    restart();
    EXPECT_EQ(kwsessions_count(), 1);
}

// "kwsessions.dat": an expired record, then a valid one; only the second
// is loaded, it is in the store afterwards, and the file is gone. A record
// cut short by the end of the file is dropped.
TEST_P(KwSessions, LegacyDatFile) {
    const std::string t = std::to_string(fake_now.load());
    const std::string old = std::to_string(fake_now.load() - 10);
    write("kwsessions.dat", "4611\n4622\n" + old + "\nx\n0\n-1\nx\nx\nx\nuser1\n300\nA\n\n" +
                                "4633\n4622\n" + std::to_string(fake_now.load() + 500) +
                                "\nx\n1\n0\nx\nx\nx\nuser2\n300\nB\nC\n\n"
                                "4644\n4622\n" +
                                t + "\nx\n0\n");
    up();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(exists(dir + "/kwsessions.dat"));
    EXPECT_EQ(kwsessions_count(), 1);
    EXPECT_EQ(route("4611", "4622"), "C");
    restart();
    EXPECT_EQ(kwsessions_count(), 1);
    // The load-balance flag goes into the export, which the import reads.
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    kwsession_export(fp);
    fclose(fp);
    std::string xml(buf, len);
    free(buf);
    EXPECT_NE(xml.find("<sourceaddr>4633</sourceaddr>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<lb>1</lb>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<out>B</out>\n <out>C</out>"), std::string::npos) << xml;
}

// A legacy spool file without "expires" is valid for 3600 s from the load;
// it is saved to the store and the file deleted.
TEST_P(KwSessions, SpoolFile) {
    up();
    if (HasFatalFailure()) return;
    const std::string f = dir + "/kwsession-1";
    write("kwsession-1",
          "sourceaddr: 4655\ndestaddr: 4622\nusername: u\nout: B\nset: 0x7f=414243\njunk\n");
    kwsession_load(f.c_str(), nullptr);
    EXPECT_FALSE(exists(f));
    restart();  // it is in the store
    EXPECT_EQ(kwsessions_count(), 1);
    fake_now += 3601;
    EXPECT_EQ(route("4655", "4622"), "C");
    EXPECT_EQ(kwsessions_count(), 0);
    kwsession_load((dir + "/missing").c_str(), nullptr);  // logged, nothing else
}

INSTANTIATE_TEST_SUITE_P(Backends, KwSessions, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

// Moving from Tokyo Cabinet to LevelDB: the sessions of the old file load,
// each moves at its next save, and the emptied file is deleted.
class KwSessionMove : public KwSessions {
    backend_t backend() override { return BACKEND_TC; }
};

TEST_F(KwSessionMove, ToLevelDB) {
    up();
    if (HasFatalFailure()) return;
    EXPECT_EQ(route("4611", "4622", "HELLO"), "A");
    EXPECT_EQ(route("4633", "4622", "HI"), "B");
    kwsessions_shutdown();
    ASSERT_TRUE(exists(tcfile()));
    kwsession_db_setbackend(BACKEND_LEVELDB);
    start();
    EXPECT_EQ(kwsessions_count(), 2);
    EXPECT_EQ(route("4611", "4622"), "A");
    EXPECT_TRUE(exists(tcfile()));
    EXPECT_EQ(route("4633", "4622"), "B");
    EXPECT_FALSE(exists(tcfile()));
    restart();
    EXPECT_EQ(kwsessions_count(), 2);
    EXPECT_EQ(route("4633", "4622"), "B");
}

// A target replaced by a keyword win while a routing still uses it stays
// whole until that routing puts it back; the routing after it gets the new
// one.
TEST_F(KwSessionMove, ReplacedTargetLivesUntilPut) {
    up();
    if (HasFatalFailure()) return;
    EXPECT_EQ(route("4611", "4622", "HELLO"), "A");
    kwsession_t *s = kwsession_find("4611", "4622");
    ASSERT_NE(s, nullptr);
    routetarget_t *old = kwsession_target_hold(s);
    EXPECT_EQ(route("4611", "4622", "HI"), "B");
    EXPECT_EQ(route("4611", "4622", "HELLO"), "A");
    ASSERT_EQ(pbuf_size(old->outs), 1);
    EXPECT_STREQ(static_cast<connector_t *>(pbuf_getat(old->outs, 0))->name, "A");
    kwsession_target_put(s, old);
    kwsession_release(s);
    EXPECT_EQ(route("4611", "4622"), "A");
}

// Eight threads route through one session while keyword wins replace its
// target and the expiry pass runs with the clock jumping past the expiry:
// a routing keeps the target it took until it is done (ASan and TSan see
// no freed target read).
TEST_F(KwSessionMove, ConcurrentReplaceAndExpiry) {
    up();
    if (HasFatalFailure()) return;
    persistfiles = 0;
    EXPECT_EQ(route("4611", "4622", "HELLO"), "A");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<connectorchild_t *> ccs;
    for (int t = 0; t < 9; t++) ccs.push_back(instance("IN"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            while (!stop) {
                const std::string got = route("4611", "4622", nullptr, ccs[t]);
                if (got != "A" && got != "B" && got != "C") bad++;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 1000; i++) route("4611", "4622", i % 2 ? "HELLO" : "HI", ccs[8]);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200 && !stop; i++) {
            fake_now += (i % 50 == 49) ? 400 : 0;
            kwsessions_expire();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads[8].join();
    stop = true;
    threads[9].join();
    for (int t = 0; t < 8; t++) threads[t].join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
