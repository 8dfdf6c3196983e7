// Queue-entry store: saving, removing and loading on both back ends, the move
// from qe.hdb into LevelDB, undecodable records, orphans, failed saves, the
// export and the back-end selection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/answerhold.h"
#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "core/queue/orphans.h"
#include "message/qe.h"
#include "core/queue/queueload.h"
#include "core/queue/qeutil.h"
#include "foundation/listtype.h"
#include "foundation/tree.h"
#include "store/qestore.h"
#include "store/ldb.h"
#include "store/qestore_group.h"
#include "core/queue/queues.h"
#include "store/seqno.h"
#include "store/tcdriver.h"
#include "store_fixture.h"
#include "tmpfs.h"

namespace {

struct Loaded {
    std::string name;
    int flags;
    std::string dest;
};

// Load callback: remembers what each entry came back as, then frees it.
int remember(QE *qe, const char *name, void *arg) {
    auto *got = static_cast<std::map<std::string, Loaded> *>(arg);
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    (*got)[qe_id_s(qe)] = Loaded{name, qe->flags, dest ? dest : ""};
    qe_free0(qe);
    return 0;
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class QeStore : public storetest::StoreFixture, public testing::WithParamInterface<backend_t> {
protected:
    std::vector<QE *> owned;
    connector_t *conn_a = nullptr;

    void SetUp() override {
        storetest::StoreFixture::SetUp();
        qe_db_setbackend(GetParam());
    }
    void TearDown() override {
        qe_db_shutdown();
        for (QE *qe : owned) qe_free0(qe);
        for (connector_t *c : unregistered) connector_free(c);
        qe_db_setops(nullptr);
        storetest::StoreFixture::TearDown();
    }
    QE *entry(const std::string &id, const std::string &dest) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, dest.c_str());
        owned.push_back(qe);
        return qe;
    }
    std::vector<connector_t *> unregistered;
    // A connector object of that name, known to the registry only when
    // registered is set (the registry frees those at the end of the run).
    connector_t *named(const char *name, bool registered = false) {
        connector_init();
        if (registered) {
            if (connector_t *c = connector_getbyname(name)) return c;
        }
        connector_t *c = connector_create(name);
        if (registered)
            connector_add(c);
        else
            unregistered.push_back(c);
        return c;
    }
    std::map<std::string, Loaded> load() {
        std::map<std::string, Loaded> got;
        if (GetParam() == BACKEND_TC)
            EXPECT_EQ(qe_tc_loadall_with(remember, &got, 1), 0);
        else
            EXPECT_EQ(qe_leveldb_loadall_with(remember, &got), 0);
        return got;
    }
    void restart() {
        qe_db_shutdown();
        ASSERT_EQ(qe_db_init(), 0);
    }
    std::string hdb() const { return spool + "/qe.hdb"; }
    // Runs f while no file may grow: every write that grows one fails.
    static void with_files_full(const std::function<void()> &f) {
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 1;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        f();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_DFL);
    }
};

// A database handle of our own, to lay out a qe.hdb the way a test needs.
void write_hdb(const std::string &path,
               const std::vector<std::pair<std::string, std::string>> &recs) {
    TCHDB *db = tchdbnew();
    ASSERT_TRUE(tchdbopen(db, path.c_str(), HDBOWRITER | HDBOCREAT));
    for (const auto &[k, v] : recs) tchdbput(db, k.data(), int(k.size()), v.data(), int(v.size()));
    tchdbclose(db);
    tchdbdel(db);
}

std::string record(const std::string &name, const std::string &dest) {
    std::string v = name + std::string(5, '\0');
    v += std::string("\x08\x01", 2);
    const uint32_t n = uint32_t(dest.size());
    v += std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return v + dest;
}

TEST_P(QeStore, SavedEntriesComeBackWithTheirQueueAndGoWhenRemoved) {
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *a = named("A");
    ASSERT_EQ(qe_db_save(a, entry("1001", "491"), nullptr), 0);
    ASSERT_EQ(qe_db_save(nullptr, entry("1002", "492"), nullptr), 0);
    QE *big = entry("1003", std::string(10000, '9'));  // beyond the stack buffer
    ASSERT_EQ(qe_db_save(a, big, nullptr), 0);
    const int stored = GetParam() == BACKEND_TC ? QE_FLAG_TC_STORED : QE_FLAG_LEVELDB_STORED;
    EXPECT_EQ(big->flags & stored, stored);
    restart();
    auto got = load();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got["1001"].name, "A");
    EXPECT_EQ(got["1001"].dest, "491");
    EXPECT_EQ(got["1001"].flags & stored, stored);
    EXPECT_EQ(got["1002"].name, "");
    EXPECT_EQ(got["1003"].dest.size(), 10000u);

    EXPECT_EQ(qe_db_remove(owned[0]), 0);
    restart();
    got = load();
    EXPECT_EQ(got.count("1001"), 0u);
    EXPECT_EQ(got.size(), 2u);

    // The files hold message texts.
    if (GetParam() == BACKEND_TC)
        EXPECT_EQ(mode_of(hdb()), 0600u);
    else
        EXPECT_EQ(mode_of(spool + "/leveldb/qe"), 0700u);
    EXPECT_EQ(mode_of(spool + (GetParam() == BACKEND_TC ? "" : "/leveldb")),
              GetParam() == BACKEND_TC ? mode_of(spool) : 0700u);
}

// seqno2 lost its value (cut to nothing): the load lifts the counter above
// the stored ids, so the next message does not replace a queued one.
TEST_P(QeStore, LoadLiftsTheIdCounterAboveStoredIds) {
    dynconf3_t *dc3 = build("");
    ASSERT_EQ(qe_seqno_init(dc3, GetParam()), 0);
    ASSERT_EQ(qe_db_init(), 0);
    for (const char *id : {"9", "41", "17"})
        ASSERT_EQ(qe_db_save(nullptr, entry(id, "49"), nullptr), 0);
    qe_seqno_shutdown();
    std::ofstream(spool + "/seqno2", std::ios::trunc).close();
    ASSERT_EQ(qe_seqno_init(dc3, GetParam()), 0);
    restart();
    EXPECT_EQ(load().size(), 3u);
    QE *qe = qe_create();
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe->id_private, 42);
    qe_free0(qe);
    qe_seqno_shutdown();
    dynconf3_discard(dc3);
}

TEST_P(QeStore, NeverStoredEntriesCallNoBackEnd) {
    static int saves, removes;
    saves = removes = 0;
    qestore_ops_t ops{[](connector_t *, QE *, vbuf_t *) { return ++saves, 0; },
                      [](QE *) { return ++removes, 0; }};
    qe_db_setops(&ops);
    QE *qe = entry("7", "1");
    qe->flags |= QE_FLAG_NOSTORE;
    EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    EXPECT_EQ(qe_db_remove(entry("8", "1")), 0);
    EXPECT_EQ(saves + removes, 0);
    qe_db_setbackend(GetParam());
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    EXPECT_EQ(qe->flags & (QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED), 0);
    EXPECT_TRUE(load().empty());
}

TEST_P(QeStore, FailedSaveReturnsMinusOneAndSetsNoFlag) {
    ASSERT_EQ(qe_db_init(), 0);
    // Fill the files first, so the failing write is one that has to grow them.
    for (int i = 0; i < 50; ++i) qe_db_save(nullptr, entry("5" + std::to_string(i), "1"), nullptr);
    QE *qe = entry("999", std::string(200000, 'x'));
    // The file size limit makes the write that grows the file fail (the log
    // line cannot reach the captured output then: it is a file too).
    int rc = 0;
    with_files_full([&] { rc = qe_db_save(nullptr, qe, nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(qe->flags & (QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED), 0);

    // A store that is not open fails the same way, with its ERROR line.
    qe_db_shutdown();
    QE *late = entry("1000", "1");
    start_capture(XLOG_ERROR);
    EXPECT_EQ(GetParam() == BACKEND_TC ? qe_tc_save(nullptr, late, nullptr)
                                       : qe_leveldb_save(nullptr, late, nullptr),
              -1);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("could not save qe 1000"), std::string::npos) << log;
    EXPECT_EQ(late->flags & (QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED), 0);
}

TEST_P(QeStore, OrphanWhenItsConnectorIsGone) {
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *b = named("B", true);
    QE *gone = entry("2001", "1");
    ASSERT_EQ(qe_db_save(named("A"), gone, nullptr), 0);
    ASSERT_EQ(qe_db_save(b, entry("2002", "2"), nullptr), 0);
    restart();
    orphans_init();
    start_capture(XLOG_WARNING);
    if (GetParam() == BACKEND_TC)
        qe_tc_loadall();
    else
        qe_leveldb_loadall();
    const std::string log = stop_capture();
    EXPECT_EQ(orphans_count(), 1);
    orphans_flush(0);
    EXPECT_NE(log.find("qe 2001 is orphaned, can't find connector `A'"), std::string::npos) << log;
    list_t *queue = connector_getqueue_for(b, 0, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(list_size(queue), 1);
    QE *back = static_cast<QE *>(list_extractfirst(queue));
    EXPECT_STREQ(qe_id_s(back), "2002");
    qe_free0(back);
    // Emptied from memory without a save, the orphan keeps its record.
    restart();
    EXPECT_EQ(load().count("2001"), 1u);
}

TEST_P(QeStore, ConnectorThreadsSaveAndRemoveTogether) {
    ASSERT_EQ(qe_db_init(), 0);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<QE *>> mine(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            mine[t].push_back(entry(std::to_string(10000 * (t + 1) + i), "4917"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (QE *qe : mine[t])
                if (qe_db_save(nullptr, qe, nullptr) != 0) ++failures;
            // Every other entry leaves again.
            for (size_t i = 0; i < mine[t].size(); i += 2)
                if (qe_db_remove(mine[t][i]) != 0) ++failures;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    restart();
    auto got = load();
    EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach / 2));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(got.count(std::to_string(10000 * (t + 1) + i)), i % 2 ? 1u : 0u);
}

TEST_P(QeStore, SaveAllWritesEveryQueueButThoseOfRemovedConnectors) {
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *kept = named("SAVEALL_KEPT", true);
    connector_t *gone = named("SAVEALL_GONE", true);
    list_t *shared = connector_getqueue_for(kept, 1, nullptr, nullptr);
    list_t *user = connector_getqueue_for(kept, 1, "bob", nullptr);
    list_t *other = connector_getqueue_for(gone, 1, nullptr, nullptr);
    QE *a = entry("6001", "1"), *b = entry("6002", "2"), *c = entry("6003", "3");
    list_insert(shared, a);
    list_insert(user, b);
    list_insert(other, c);
    connector_setflags(gone, 1, CONNECTOR_F1_REMOVED);
    EXPECT_EQ(qe_db_save_all(), 0);
    connector_clearflags(gone, 1, CONNECTOR_F1_REMOVED);
    // The lists only borrowed the entries.
    list_extractfirst(shared);
    list_extractfirst(user);
    list_extractfirst(other);
    restart();
    auto got = load();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got["6001"].name, "SAVEALL_KEPT");
    EXPECT_EQ(got.count("6002"), 1u);
    EXPECT_EQ(got.count("6003"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, QeStore, testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });

class QeStoreFiles : public QeStore {};

TEST_P(QeStoreFiles, UndecodableRecordRebuildsTheFileKeepingTheOld) {
    write_hdb(hdb(), {{"3001", record("A", "1")},
                      {"3002", "garbage without a name end"},
                      {"3003", record("gone", "3")}});
    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
    start_capture(XLOG_ERROR);
    auto got = load();
    const std::string log = stop_capture();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_NE(log.find("3002"), std::string::npos) << log;
    EXPECT_EQ(qe_tc_count(), 2);
    // The old file is kept whole beside the new one.
    EXPECT_TRUE(exists(hdb() + ".broken"));
    EXPECT_FALSE(exists(spool + "/qe.rebuild.hdb"));
    const std::string old = run("tchmgr list -nl " + hdb() + ".broken");
    EXPECT_NE(old.find("3002"), std::string::npos);
    const std::string now = run("tchmgr list -nl " + hdb());
    EXPECT_NE(now.find("3001"), std::string::npos);
    EXPECT_NE(now.find("3003"), std::string::npos);
    EXPECT_EQ(now.find("3002"), std::string::npos);
    EXPECT_EQ(mode_of(hdb()), 0600u);
    // And it is a store: the next start loads both without a rebuild.
    restart();
    EXPECT_EQ(load().size(), 2u);
    EXPECT_FALSE(exists(hdb() + ".broken.1"));
}

TEST_P(QeStoreFiles, ExportOnlyReads) {
    write_hdb(hdb(), {{"3001", record("A", "1")}, {"3002", "garbage"}, {"3003", record("", "3")}});
    qe_db_setbackend(GetParam());
    ASSERT_EQ(qe_db_init(), 0);
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    start_capture(XLOG_ERROR);
    EXPECT_EQ(qe_export(fp), 0);
    const std::string log = stop_capture();
    fclose(fp);
    const std::string xml(text, len);
    free(text);
    size_t n = 0;
    for (size_t at = 0; (at = xml.find("<qe>", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 2u) << xml;
    EXPECT_NE(log.find("3002"), std::string::npos) << log;
    EXPECT_FALSE(exists(hdb() + ".broken"));
    EXPECT_NE(run("tchmgr list -nl " + hdb()).find("3002"), std::string::npos);
}

TEST_P(QeStoreFiles, OldFileMovesIntoLevelDbAndGoesWhenEmpty) {
    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_EQ(qe_db_save(named("A"), entry("4001", "1"), nullptr), 0);
    ASSERT_EQ(qe_db_save(named("A"), entry("4002", "2"), nullptr), 0);
    qe_db_shutdown();
    const std::string listed = run("tchmgr list -nl " + hdb());
    EXPECT_EQ(listed, "4001\n4002\n") << listed;

    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    std::map<std::string, Loaded> got;
    qe_leveldb_loadall_with(remember, &got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["4001"].flags, QE_FLAG_TC_STORED);
    EXPECT_EQ(got["4001"].name, "A");

    // Saved again: its LevelDB record is written, the old one stays.
    QE *one = entry("4001", "1");
    one->flags = QE_FLAG_TC_STORED;
    QE *two = entry("4002", "2");
    two->flags = QE_FLAG_TC_STORED;
    ASSERT_EQ(qe_db_save(named("A"), one, nullptr), 0);
    EXPECT_EQ(one->flags, QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED);
    // A restart now finds both copies of 4001: it comes back once.
    qe_db_shutdown();
    ASSERT_EQ(qe_db_init(), 0);
    got.clear();
    qe_leveldb_loadall_with(remember, &got);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got["4001"].flags, QE_FLAG_LEVELDB_STORED);
    EXPECT_EQ(got["4002"].flags, QE_FLAG_TC_STORED);
    EXPECT_EQ(qe_tc_count(), 1);

    // The entries as they came back now leave the store.
    one->flags = got["4001"].flags;
    two->flags = got["4002"].flags;
    EXPECT_EQ(qe_db_remove(one), 0);
    EXPECT_TRUE(exists(hdb()));
    EXPECT_EQ(qe_db_remove(two), 0);
    EXPECT_FALSE(exists(hdb()));
    qe_db_shutdown();
    ASSERT_EQ(qe_db_init(), 0);
    got.clear();
    qe_leveldb_loadall_with(remember, &got);
    EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, QeStoreFiles, testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });

class QeStoreSelect : public storetest::StoreFixture {};

TEST_F(QeStoreSelect, ServiceQueueStopsStartUp) {
    dynconf3_t *dc3 = build("BACKEND_QE=svc\nSERVICE svc <\nURL=http://127.0.0.1/q\n>\n");
    ASSERT_NE(dc3, nullptr);
    start_capture(XLOG_CRITICAL);
    EXPECT_EQ(qe_db_select(dc3), -1);
    EXPECT_NE(stop_capture().find("SERVICE section as queue store"), std::string::npos);
    dynconf3_discard(dc3);
    dc3 = build("BACKEND_QE=TC\n");
    EXPECT_EQ(qe_db_select(dc3), 0);
    dynconf3_discard(dc3);
}

TEST_F(QeStoreSelect, IdsAreGivenOnceAndAFailedCounterRefusesTheMessage) {
    dynconf3_t *dc3 = build("");
    ASSERT_EQ(qe_seqno_init(dc3, BACKEND_LEVELDB), 0);
    QE *qe = qe_create();
    ASSERT_EQ(qe_db_getid(qe), 0);
    const std::string first = qe_id_s(qe);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(std::to_string(qe->id_private), first);
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe_id_s(qe), first);
    qe_free0(qe);

    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 0;
    QE *refused = qe_create();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = qe_db_getid(refused);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(qe_id_s(refused), "");
    qe_free0(refused);
    qe_seqno_shutdown();
    dynconf3_discard(dc3);
}

}  // namespace

// Polls pred until it holds or ms have passed.
template <typename Pred>
bool until(Pred pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the store's own thread reports for saves that do not block.
struct Completions {
    std::mutex m;
    std::condition_variable cv;
    struct done_t {
        std::string id;
        int result;
        int32_t flags;  // the entry's flags when it was reported
    };
    std::vector<done_t> got;

    static void note(QE *qe, int result, void *arg) {
        auto *c = static_cast<Completions *>(arg);
        std::lock_guard<std::mutex> lk(c->m);
        c->got.push_back({qe_id_s(qe), result, qe->flags});
        c->cv.notify_all();
    }
    // Waits (at most 20 s) for n reports.
    std::vector<done_t> wait(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() >= n; });
        return got;
    }
};

// Group commit: what writing saves in groups can break.
std::mutex groups_lock;
std::vector<qe_group_report_t> groups_written;

void note_group(const qe_group_report_t *report) {
    std::lock_guard<std::mutex> hold(groups_lock);
    groups_written.push_back(*report);
}

class QeStoreGroup : public QeStore {
protected:
    void SetUp() override {
        QeStore::SetUp();
        groups_written.clear();
        qe_group_observer = note_group;
    }
    void TearDown() override {
        QeStore::TearDown();
        qe_group_observer = nullptr;
        qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
    }
    std::vector<qe_group_report_t> written() {
        std::lock_guard<std::mutex> hold(groups_lock);
        return groups_written;
    }
    // Saves each entry from a thread of its own, all at once.
    std::vector<int> save_together(const std::vector<QE *> &qes) {
        std::vector<int> results(qes.size(), 99);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < qes.size(); ++i)
            threads.emplace_back([&, i] { results[i] = qe_db_save(nullptr, qes[i], nullptr); });
        for (auto &t : threads) t.join();
        return results;
    }
    std::vector<QE *> entries(const std::string &prefix, int n) {
        std::vector<QE *> qes;
        for (int i = 0; i < n; ++i)
            qes.push_back(entry(prefix + std::to_string(i), "49" + std::to_string(i)));
        return qes;
    }
    static constexpr int32_t kStored = QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED;
    // One request of a reader that reads on: its slot, the intake's
    // queueing of a new entry on out (a destination longer than the files
    // have room for makes its group fail) and the answer made of the result.
    // reserved: out's room was reserved for the entry as a router does.
    static int queue_request(answer_hold_t *hold, connectorchild_t *session, connector_t *out,
                             const std::string &id, const std::string &dest, answer_write_t write,
                             const std::function<void *(int)> &answer, bool reserved = false) {
        answer_slot_t *slot = answer_hold_slot(hold);
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, dest.c_str());
        time_t now = 0;
        if (reserved) {
            EXPECT_EQ(connector_room_reserve(out, qe, &now, 0), CONNECTOR_TAKES);
        }
        answer_slot_enter(slot);
        const int rc = connector_addqe_and_log(session, out, qe, ADDQE_NO_EVENT, nullptr);
        answer_slot_leave();
        answer_hold_answer(slot, answer(rc), write);
        return rc;
    }
};

// Every saver of a group that cannot be written hears -1 and none of them
// counts as stored; what was stored before stays, and the store takes saves
// again once the disk has room.
TEST_P(QeStoreGroup, FailedGroupAnswersEverySaverAndKeepsWhatWasStored) {
    enum class Fault { FileSizeLimit, DiskFull };
    for (Fault fault : {Fault::FileSizeLimit, Fault::DiskFull}) {
        SCOPED_TRACE(fault == Fault::FileSizeLimit ? "write error" : "disk full");
        std::unique_ptr<testsupport::SmallTmpfs> fs;
        if (fault == Fault::DiskFull) {
            fs = std::make_unique<testsupport::SmallTmpfs>(32u << 20);
            if (!fs->ok()) {
                ADD_FAILURE() << "no tmpfs: " << fs->error();
                continue;
            }
            free(spooldir);
            spooldir = strdup(fs->dir().c_str());
        }
        ASSERT_EQ(qe_db_init(), 0);
        const std::string tag = fault == Fault::FileSizeLimit ? "7" : "8";
        const std::vector<QE *> stored = entries(tag + "00", 20);
        for (QE *qe : stored) ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
        constexpr int kSavers = 6;
        // One group holds them all: it closes only when full.
        qe_group_limits = {60 * 1000 * 1000, kSavers, 1u << 30, false};
        // Larger than what is left of the pages the files already hold.
        const std::string big(5000, '7');
        std::vector<QE *> failing;
        for (int i = 0; i < kSavers; ++i)
            failing.push_back(entry(tag + "50" + std::to_string(i), big));
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_IGN);
        if (fault == Fault::FileSizeLimit) {
            struct rlimit small = old;
            small.rlim_cur = 1;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        } else {
            ASSERT_TRUE(fs->fill());
        }
        groups_written.clear();
        const std::vector<int> results = save_together(failing);
        // The same through saves that do not block: each reported with -1.
        Completions done;
        std::vector<QE *> failing_async;
        for (int i = 0; i < kSavers; ++i)
            failing_async.push_back(entry(tag + "60" + std::to_string(i), big));
        for (QE *qe : failing_async)
            ASSERT_EQ(qe_db_save_async(nullptr, qe, Completions::note, &done), 1);
        const auto reports = done.wait(kSavers);
        // Saved again (it waits for no sync) while nothing can be written:
        // its earlier record must stay whole.
        qe_option_replace(stored[3], QSP_KW_DESTADDR, big.c_str());
        EXPECT_EQ(qe_db_save(nullptr, stored[3], nullptr), 0);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_DFL);
        if (fs) fs->unfill();
        qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
        for (size_t i = 0; i < failing.size(); ++i) {
            EXPECT_EQ(results[i], -1) << i;
            EXPECT_EQ(failing[i]->flags & kStored, 0);
            EXPECT_EQ(qe_option_get(failing[i], QSP_KW_DESTADDR), big);
        }
        ASSERT_EQ(reports.size(), size_t(kSavers));
        for (const auto &r : reports) {
            EXPECT_EQ(r.result, -1) << r.id;
            EXPECT_EQ(r.flags & kStored, 0) << r.id;
        }
        const auto groups = written();
        // The two groups of saves, then the save again on its own.
        ASSERT_EQ(groups.size(), 3u);
        EXPECT_FALSE(groups[2].synced);
        for (size_t i = 0; i < 2; i++) {
            const auto &g = groups[i];
            EXPECT_EQ(g.puts, size_t(kSavers));
            EXPECT_EQ(g.reason, QE_GROUP_FULL);
            EXPECT_EQ(g.result, -1);
        }
        // Once there is room again the store takes saves (Tokyo Cabinet's
        // file is opened anew after its failed transaction).
        QE *after = entry(tag + "99", "1");
        EXPECT_EQ(qe_db_save(nullptr, after, nullptr), 0);
        restart();
        auto got = load();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(got.count(tag + "00" + std::to_string(i)), 1u) << i;
        EXPECT_TRUE(got[tag + "003"].dest == "493" || got[tag + "003"].dest == big)
            << got[tag + "003"].dest.size();
        for (int i = 0; i < kSavers; ++i) {
            EXPECT_EQ(got.count(tag + "50" + std::to_string(i)), 0u) << i;
            EXPECT_EQ(got.count(tag + "60" + std::to_string(i)), 0u) << i;
        }
        EXPECT_EQ(got.count(tag + "99"), 1u);
        qe_db_shutdown();
        if (fs) {
            free(spooldir);
            spooldir = strdup(spool.c_str());
        }
    }
}

// A shutdown while savers wait in a group writes that group: every one of
// them is answered 0 and comes back after the restart.
TEST_P(QeStoreGroup, ShutdownWritesTheGroupItInterrupts) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_limits = {60 * 1000 * 1000, 1000, 1u << 30, false};
    std::vector<QE *> qes = entries("61", 5);
    std::vector<int> results(qes.size(), 99);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < qes.size(); ++i)
        threads.emplace_back([&, i] { results[i] = qe_db_save(nullptr, qes[i], nullptr); });
    for (int tries = 0; qe_group_waiting() < 5 && tries < 10000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(qe_group_waiting(), 5);
    qe_db_shutdown();
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < qes.size(); ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_NE(qes[i]->flags & kStored, 0);
    }
    const auto groups = written();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].puts, 5u);
    EXPECT_EQ(groups[0].reason, QE_GROUP_CLOSING);
    EXPECT_TRUE(groups[0].synced);
    // Closed: a late save fails instead of waiting for a group.
    EXPECT_EQ(qe_db_save(nullptr, entry("6199", "1"), nullptr), -1);
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(load().size(), 5u);
}

// A save that does not block, made first while a blocking saver leads the
// open group: its completion still comes, and a close still ends.
TEST_P(QeStoreGroup, SaveThatDoesNotBlockInAGroupASaverLeads) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_limits = {60 * 1000 * 1000, 2, 1u << 30, false};
    QE *leader = entry("6301", "1");
    int led = 99;
    std::thread saver([&] { led = qe_db_save(nullptr, leader, nullptr); });
    ASSERT_TRUE(until([] { return qe_group_waiting() == 1; }, 10000));
    Completions done;
    QE *joined = entry("6302", "2");
    // The second entry fills the group: its leader writes it at once.
    ASSERT_EQ(qe_db_save_async(nullptr, joined, Completions::note, &done), 1);
    saver.join();
    EXPECT_EQ(led, 0);
    auto got = done.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "6302");
    EXPECT_EQ(got[0].result, 0);
    qe_db_shutdown();
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(load().size(), 2u);
}

// A lone save is written when its group's window ends, without waiting for
// company; a full group is written at once; removals are written unsynced.
TEST_P(QeStoreGroup, GroupsCloseAtTheirWindowOrWhenFull) {
    ASSERT_EQ(qe_db_init(), 0);
    QE *lone = entry("6201", "1");
    ASSERT_EQ(qe_db_save(nullptr, lone, nullptr), 0);
    auto groups = written();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].puts, 1u);
    EXPECT_EQ(groups[0].reason, QE_GROUP_WINDOW);
    EXPECT_TRUE(groups[0].synced);

    // A window longer than any test: only the size closes these groups.
    qe_group_limits = {60 * 1000 * 1000, 4, 1u << 30, false};
    std::vector<QE *> eight = entries("63", 8);
    for (int r : save_together(eight)) EXPECT_EQ(r, 0);
    groups = written();
    ASSERT_EQ(groups.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(groups[i].puts, 4u);
        EXPECT_EQ(groups[i].reason, QE_GROUP_FULL);
        EXPECT_EQ(groups[i].result, 0);
    }
    qe_group_limits = QE_GROUP_DEFAULT_LIMITS;

    EXPECT_EQ(qe_db_remove(lone), 0);
    EXPECT_EQ(lone->flags & kStored, 0);
    EXPECT_EQ(qe_db_remove(eight[0]), 0);
    restart();
    groups = written();
    ASSERT_GE(groups.size(), 4u);
    size_t removed = 0;
    for (size_t i = 3; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].puts, 0u);
        EXPECT_FALSE(groups[i].synced);
        removed += groups[i].others;
    }
    EXPECT_EQ(removed, 2u);
    auto got = load();
    EXPECT_EQ(got.size(), 7u);
    EXPECT_EQ(got.count("6201"), 0u);
    EXPECT_EQ(got.count("630"), 0u);
}

// An entry stored before is saved again without waiting for a sync (its
// earlier record keeps it meanwhile), and the newer record is what a
// restart finds.
// What belongs to the messages a group acknowledges (a receipt record, a
// charge) is put on the disk with that group: each synced group runs the
// companions before its own write, and a group of removals alone runs
// none. A LevelDB store joined to the groups has nothing unsynced after
// one.
std::atomic<bool> companion_on{false};
std::vector<size_t> companion_calls;  // groups written when each call came

std::vector<std::thread::id> companion_threads;  // the thread of each call

int note_companion() {
    if (!companion_on.load()) return 0;
    std::lock_guard<std::mutex> hold(groups_lock);
    companion_calls.push_back(groups_written.size());
    companion_threads.push_back(std::this_thread::get_id());
    return 0;
}

TEST_P(QeStoreGroup, CompanionStoresAreSyncedBeforeEachSyncedGroup) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_add_companion(note_companion);
    companion_calls.clear();
    companion_on = true;
    ldb_t *other = ldb_open("companion");
    ASSERT_NE(other, nullptr);
    ldb_join_queue_sync(other);
    ASSERT_EQ(ldb_update_record3(other, "r", 1, "v", 1), 0);
    EXPECT_EQ(ldb_unsynced(other), 1);
    QE *a = entry("6601", "1");
    ASSERT_EQ(qe_db_save(nullptr, a, nullptr), 0);
    EXPECT_EQ(ldb_unsynced(other), 0);
    ASSERT_EQ(qe_db_remove(a), 0);
    QE *b = entry("6602", "2");
    ASSERT_EQ(qe_db_save(nullptr, b, nullptr), 0);
    companion_on = false;
    const auto groups = written();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_TRUE(groups[0].synced);
    EXPECT_FALSE(groups[1].synced);
    EXPECT_TRUE(groups[2].synced);
    // Before the first and the third write, never for the removal.
    EXPECT_EQ(companion_calls, (std::vector<size_t>{0, 2}));
    ldb_close(other);
}

// The queue store asks the receipt records how each removal must go;
// here the ids ending in 1 belong to records with writes not yet synced.
class QeStoreRemovalOrder : public QeStoreGroup {
protected:
    decltype(qestore_hooks.removal_order) previous = nullptr;
    void SetUp() override {
        QeStoreGroup::SetUp();
        previous = qestore_hooks.removal_order;
        qestore_hooks.removal_order = [](const char *id) {
            return id[strlen(id) - 1] == '1' ? QE_REMOVE_AFTER_SYNC : QE_REMOVE_NOW;
        };
    }
    void TearDown() override {
        qestore_hooks.removal_order = previous;
        companion_on = false;
        QeStoreGroup::TearDown();
    }
    // Waits (at most 10 s) until more than n groups were written.
    bool written_beyond(size_t n) {
        for (int i = 0; i < 10000 && written().size() <= n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return written().size() > n;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, QeStoreRemovalOrder,
                         testing::Values(BACKEND_TC, BACKEND_LEVELDB), [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "tc" : "leveldb");
                         });

// A removal whose receipt record has writes not yet on the disk is written
// only after the companions' sync, which the group's own thread runs (the
// remover does not wait for the disk); a removal whose record is on the
// disk syncs nothing.
TEST_P(QeStoreRemovalOrder, ARemovalThatFollowsTheReceiptRecordSyncsTheCompanionsFirst) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_add_companion(note_companion);
    QE *follows = entry("6901", "1"), *plain = entry("6902", "2");
    ASSERT_EQ(qe_db_save(nullptr, follows, nullptr), 0);
    ASSERT_EQ(qe_db_save(nullptr, plain, nullptr), 0);
    {
        std::lock_guard<std::mutex> hold(groups_lock);
        companion_calls.clear();
        companion_threads.clear();
    }
    companion_on = true;
    const size_t saved = written().size();
    ASSERT_EQ(qe_db_remove(plain), 0);
    ASSERT_TRUE(written_beyond(saved));
    ASSERT_EQ(qe_db_remove(follows), 0);
    ASSERT_TRUE(written_beyond(saved + 1));
    companion_on = false;
    const auto groups = written();
    ASSERT_EQ(groups.size(), saved + 2);
    EXPECT_FALSE(groups[saved].synced);
    EXPECT_FALSE(groups[saved + 1].synced);
    EXPECT_EQ(groups[saved + 1].others, 1u);
    {
        std::lock_guard<std::mutex> hold(groups_lock);
        // Once, before the second removal's write, and not on this thread.
        EXPECT_EQ(companion_calls, (std::vector<size_t>{saved + 1}));
        ASSERT_EQ(companion_threads.size(), 1u);
        EXPECT_NE(companion_threads[0], std::this_thread::get_id());
    }
    restart();
    EXPECT_TRUE(load().empty());
}

// A companion store that cannot be synced fails the saves of its group,
// none of which is written, and holds back a removal that was to follow its
// sync (the entry stays stored) until a later group's sync succeeds; a
// removal that follows nothing is written all the same.
TEST_P(QeStoreRemovalOrder, AFailedCompanionSyncFailsTheSavesAndHoldsTheRemovalsThatFollowIt) {
    ASSERT_EQ(qe_db_init(), 0);
    ldb_t *other = ldb_open("companion");
    ASSERT_NE(other, nullptr);
    ldb_join_queue_sync(other);
    QE *follows = entry("6801", "1"), *plain = entry("6802", "2");
    ASSERT_EQ(qe_db_save(nullptr, follows, nullptr), 0);
    ASSERT_EQ(qe_db_save(nullptr, plain, nullptr), 0);
    // A write to the companion, whose logs its sync can then not reach.
    ASSERT_EQ(ldb_update_record3(other, "r", 1, "v", 1), 0);
    const std::string dir = spool + "/leveldb/companion";
    ASSERT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
    start_capture(XLOG_ERROR);
    QE *refused = entry("6803", "3");
    EXPECT_EQ(qe_db_save(nullptr, refused, nullptr), -1);
    EXPECT_EQ(refused->flags & kStored, 0);
    size_t n = written().size();
    ASSERT_EQ(qe_db_remove(follows), 0);
    ASSERT_TRUE(written_beyond(n));
    n = written().size();
    ASSERT_EQ(qe_db_remove(plain), 0);
    ASSERT_TRUE(written_beyond(n));
    const std::string log = stop_capture();
    EXPECT_NE(log.find("could not sync `" + dir + "'"), std::string::npos) << log;
    auto got = load();
    EXPECT_EQ(got.count("6801"), 1u);
    EXPECT_EQ(got.count("6802"), 0u);
    EXPECT_EQ(got.count("6803"), 0u);
    // The logs back; the next write reopens the companion after its failure.
    ASSERT_EQ(rename((dir + ".away").c_str(), dir.c_str()), 0);
    ASSERT_EQ(ldb_update_record3(other, "s", 1, "v", 1), 0);
    QE *later = entry("6804", "4");
    ASSERT_EQ(qe_db_save(nullptr, later, nullptr), 0);
    EXPECT_EQ(ldb_unsynced(other), 0);
    restart();
    got = load();
    EXPECT_EQ(got.count("6801"), 0u);
    EXPECT_EQ(got.count("6804"), 1u);
    EXPECT_EQ(got.size(), 1u);
    ldb_close(other);
}

TEST_P(QeStoreGroup, SavedAgainWithoutWaitingForTheDisk) {
    ASSERT_EQ(qe_db_init(), 0);
    QE *qe = entry("6401", "1");
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_option_replace(qe, QSP_KW_DESTADDR, "2");
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    restart();
    const auto groups = written();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(groups[0].synced);
    EXPECT_EQ(groups[1].puts, 0u);
    EXPECT_EQ(groups[1].others, 1u);
    EXPECT_FALSE(groups[1].synced);
    auto got = load();
    ASSERT_EQ(got.count("6401"), 1u);
    EXPECT_EQ(got["6401"].dest, "2");
}

// A save that has nobody to wait for is written at once: after a group of
// one, even a window longer than any test does not hold it back. After a
// group with company the next group waits its window, and no longer.
TEST_P(QeStoreGroup, LoneSaveIsNotHeldBackByTheWindow) {
    ASSERT_EQ(qe_db_init(), 0);
    using clock = std::chrono::steady_clock;
    const auto timed_save = [&](QE *qe) {
        const auto start = clock::now();
        EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
        return clock::now() - start;
    };
    // A group of three: only its size closes it.
    qe_group_limits = {60 * 1000 * 1000, 3, 1u << 30, false};
    for (int r : save_together(entries("65", 3))) EXPECT_EQ(r, 0);
    // The group before had company: this one waits its window for more.
    qe_group_limits = {20 * 1000, 1024, 1u << 30, true};
    const auto after_company = timed_save(entry("6601", "1"));
    EXPECT_GE(after_company, std::chrono::milliseconds(20));
    EXPECT_LT(after_company, std::chrono::seconds(20));
    // Alone after a group of one: nobody is waited for.
    qe_group_limits = {30 * 1000 * 1000, 1024, 1u << 30, true};
    for (const char *id : {"6602", "6603"})
        EXPECT_LT(timed_save(entry(id, "1")), std::chrono::seconds(10)) << id;
    const auto groups = written();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].puts, 3u);
    for (size_t i = 1; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].puts, 1u);
        EXPECT_EQ(groups[i].reason, QE_GROUP_WINDOW);
        EXPECT_TRUE(groups[i].synced);
    }
}

// Clients each sending a run of messages for their own destination through
// the intake's queueing, while groups of a few saves form across them and an
// instance takes entries as they arrive: each destination's messages leave
// in the order they were sent, and come back in that order after a restart.
TEST_P(QeStoreGroup, PerDestinationOrderHoldsAcrossGroupsAndRestart) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_limits = {500, 3, 1u << 30, false};
    connector_t *out = named("ORDER_OUT", true);
    constexpr int kClients = 6, kEach = 40, kTotal = kClients * kEach;
    list_t *queue = connector_getqueue_for(out, 1, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    // Per destination, the sequence numbers in the order they were taken.
    using taken_t = std::map<std::string, std::vector<int>>;
    // Takes count entries, or what there is once the clients gave up.
    std::atomic<bool> gave_up{false};
    const auto take = [&](taken_t &taken, int count) {
        for (int got = 0; got < count;) {
            QE *qe = static_cast<QE *>(list_extractfirst(queue));
            if (!qe) {
                if (gave_up.load()) return;
                std::this_thread::yield();
                continue;
            }
            taken[qe_option_get(qe, QSP_KW_DESTADDR)].push_back(
                atoi(qe_option_get(qe, QSP_KW_MESSAGE)));
            qe_free0(qe);
            ++got;
        }
    };
    taken_t live;
    std::thread instance([&] { take(live, kTotal); });
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                QE *qe = qe_create();
                qe_option_add(qe, QSP_KW_ID, std::to_string(700000 + i * kClients + t).c_str());
                qe_option_add(qe, QSP_KW_DESTADDR, ("4910" + std::to_string(t)).c_str());
                qe_option_add(qe, QSP_KW_MESSAGE, std::to_string(i).c_str());
                if (connector_add_to_user(out, qe, QUEUE_SAVE_NEW) != 0) {
                    ++refused;
                    qe_free0(qe);
                }
            }
        });
    for (auto &c : clients) c.join();
    // A refused entry never comes: the instance stops waiting for it.
    if (refused.load() != 0) gave_up = true;
    instance.join();
    ASSERT_EQ(refused.load(), 0);
    restart();
    orphans_init();
    if (GetParam() == BACKEND_TC)
        ASSERT_EQ(qe_tc_loadall(), 0);
    else
        ASSERT_EQ(qe_leveldb_loadall(), 0);
    ASSERT_EQ(list_size(queue), kTotal);
    taken_t loaded;
    take(loaded, kTotal);
    for (const taken_t *taken : {&live, &loaded}) {
        ASSERT_EQ(taken->size(), size_t(kClients));
        for (const auto &[dest, seqs] : *taken) {
            ASSERT_EQ(seqs.size(), size_t(kEach)) << dest;
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(seqs[i], i) << dest;
        }
    }
    // Groups formed across the clients.
    size_t most = 0;
    for (const auto &g : written()) most = std::max(most, g.puts);
    EXPECT_GT(most, 1u);
}

// Saves that do not block are reported in the order they were queued,
// each once its group is synced (flag set by then), and are on the disk;
// a lone one is not held back by the group's window.
TEST_P(QeStoreGroup, SavesThatDoNotBlockAreReportedInOrderOnceSynced) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_limits = {20 * 1000, 4, 1u << 30, false};
    Completions done;
    std::vector<QE *> qes = entries("67", 10);
    for (QE *qe : qes) ASSERT_EQ(qe_db_save_async(nullptr, qe, Completions::note, &done), 1);
    // A blocking save joins the groups too.
    EXPECT_EQ(qe_db_save(nullptr, entry("6799", "1"), nullptr), 0);
    const auto got = done.wait(qes.size());
    ASSERT_EQ(got.size(), qes.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, "67" + std::to_string(i));
        EXPECT_EQ(got[i].result, 0);
        EXPECT_NE(got[i].flags & kStored, 0);
    }
    // Stored before: saved again as ever, not through a report.
    EXPECT_EQ(qe_db_save_async(nullptr, qes[0], Completions::note, &done), 0);
    // Alone after a group of one: not held back by a window longer than
    // any test.
    qe_group_limits = {0, 1024, 1u << 30, false};
    ASSERT_EQ(qe_db_save(nullptr, entry("6798", "1"), nullptr), 0);
    qe_group_limits = {30 * 1000 * 1000, 1024, 1u << 30, true};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(qe_db_save_async(nullptr, entry("6797", "1"), Completions::note, &done), 1);
    ASSERT_EQ(done.wait(qes.size() + 1).size(), qes.size() + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    size_t puts = 0;
    for (const auto &g : written()) {
        EXPECT_LE(g.puts, 4u);
        EXPECT_TRUE(g.synced);
        puts += g.puts;
    }
    EXPECT_EQ(puts, 13u);
    restart();
    EXPECT_EQ(load().size(), 13u);
}

// A completion that waits for a lock held by a thread blocked in a save
// (a queue's lock, say) does not hold up the writes: the blocked save goes
// through, and the completion after it.
TEST_P(QeStoreGroup, CompletionWaitingForABlockedSaverDoesNotStallTheWrites) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_limits = {50 * 1000, 2, 1u << 30, false};
    struct gate_t {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
        int completed = 0;
    } gate;
    const qe_saved_func_t wait_for_gate = [](QE *, int, void *arg) {
        auto *g = static_cast<gate_t *>(arg);
        std::unique_lock<std::mutex> lk(g->m);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait_for(lk, std::chrono::seconds(30), [g] { return g->released; });
        ++g->completed;
        g->cv.notify_all();
    };
    ASSERT_EQ(qe_db_save_async(nullptr, entry("7301", "1"), wait_for_gate, &gate), 1);
    {
        std::unique_lock<std::mutex> lk(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate.entered; }));
    }
    // The first completion now waits for the gate, which the blocked saver
    // opens only once its save returned; its group is led by the store.
    ASSERT_EQ(qe_db_save_async(nullptr, entry("7302", "1"), wait_for_gate, &gate), 1);
    std::atomic<int> saved{99};
    std::thread blocked([&] {
        saved = qe_db_save(nullptr, entry("7303", "1"), nullptr);
        std::lock_guard<std::mutex> lk(gate.m);
        gate.released = true;
        gate.cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lk(gate.m);
        EXPECT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate.released; }))
            << "the blocked save waits for a completion";
        gate.released = true;
        gate.cv.notify_all();
        gate.cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate.completed == 2; });
        EXPECT_EQ(gate.completed, 2);
    }
    blocked.join();
    EXPECT_EQ(saved.load(), 0);
    restart();
    EXPECT_EQ(load().size(), 3u);
}

// A shutdown while saves that do not block wait in a group: the group is
// written and every one of them reported as stored before the close
// returns; later ones are refused at once.
TEST_P(QeStoreGroup, ShutdownWritesAndReportsTheSavesThatDoNotBlock) {
    ASSERT_EQ(qe_db_init(), 0);
    qe_group_limits = {60 * 1000 * 1000, 1000, 1u << 30, false};
    Completions done;
    std::vector<QE *> qes = entries("68", 5);
    for (QE *qe : qes) ASSERT_EQ(qe_db_save_async(nullptr, qe, Completions::note, &done), 1);
    qe_db_shutdown();
    {
        std::lock_guard<std::mutex> lk(done.m);
        ASSERT_EQ(done.got.size(), qes.size());
        for (const auto &d : done.got) EXPECT_EQ(d.result, 0) << d.id;
    }
    const auto groups = written();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].reason, QE_GROUP_CLOSING);
    EXPECT_EQ(qe_db_save_async(nullptr, entry("6899", "1"), Completions::note, &done), 0);
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(load().size(), 5u);
}

// A reader's held answers over the intake's queueing: answers leave in the
// order of their requests, each before its entry is listed; a group that
// cannot be written answers its requests with the intake's failure and
// lists none of them; a reader that ends with answers held drops them, but
// its entries are listed and stored all the same.
TEST_P(QeStoreGroup, HeldAnswersLeaveInOrderBeforeTheirEntriesAreListed) {
    ASSERT_EQ(qe_db_init(), 0);
    const int saved_persist = persistfiles;
    persistfiles = 1;
    connector_t *out = named("HOLD_OUT", true);
    connectorchild_t *session = connector_getdummychild(named("HOLD_IN", true));
    list_t *queue = connector_getqueue_for(out, 1, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    struct answered_t {
        std::string tag;
        int result;
        bool session_open;
        int listed;  // entries in the queue when it was handed on
    };
    static std::mutex answers_lock;
    static std::vector<answered_t> answers;
    static list_t *watched;
    answers.clear();
    watched = queue;
    const answer_write_t write = [](connectorchild_t *cc, void *answer, int result) {
        auto *tag = static_cast<std::string *>(answer);
        std::lock_guard<std::mutex> lk(answers_lock);
        answers.push_back({*tag, result, cc != nullptr, list_size(watched)});
        delete tag;
    };
    // One request: its slot, its intake, its answer (a refused one gives
    // its status at once).
    const std::string big(5000, '7');  // more than the files have room for
    const auto request = [&](answer_hold_t *hold, const std::string &id,
                             const std::string &dest = "4917") {
        queue_request(hold, session, out, id, dest, write, [&](int rc) -> void * {
            return new std::string(id + ":" + std::to_string(rc));
        });
    };
    const auto answered = [&] {
        std::lock_guard<std::mutex> lk(answers_lock);
        return answers;
    };

    // Groups of three, the last one closed by its window.
    qe_group_limits = {50 * 1000, 3, 1u << 30, false};
    answer_hold_t *hold = answer_hold_create(session);
    for (int i = 0; i < 8; ++i) request(hold, "69" + std::to_string(i));
    until([&] { return answered().size() == 8; }, 20000);
    auto got = answered();
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i].tag, "69" + std::to_string(i) + ":0");
        EXPECT_EQ(got[i].result, 0);
        EXPECT_TRUE(got[i].session_open);
        // Its own entry and every later one are not listed yet; a group's
        // entries are listed together once all its answers are out.
        EXPECT_LE(got[i].listed, i) << got[i].tag;
        if (i > 0) {
            EXPECT_GE(got[i].listed, got[i - 1].listed) << got[i].tag;
        }
    }
    until([&] { return list_size(queue) == 8; }, 20000);
    for (int i = 0; i < 8; ++i) {
        QE *qe = static_cast<QE *>(list_extractfirst(queue));
        ASSERT_NE(qe, nullptr);
        EXPECT_STREQ(qe_id_s(qe), ("69" + std::to_string(i)).c_str());
        EXPECT_NE(qe->flags & kStored, 0);
        qe_free0(qe);
    }

    // The reader ends while its answers wait for a group: they are dropped,
    // the entries listed all the same once the group is written.
    answers.clear();
    qe_group_limits = {300 * 1000, 1000, 1u << 30, false};
    for (int i = 0; i < 4; ++i) request(hold, "72" + std::to_string(i));
    EXPECT_EQ(answer_hold_size(hold), 4);
    answer_hold_free(hold);
    hold = nullptr;
    got = answered();
    ASSERT_EQ(got.size(), 4u);
    for (const auto &a : got) EXPECT_FALSE(a.session_open) << a.tag;
    until([&] { return list_size(queue) == 4; }, 20000);
    EXPECT_EQ(list_size(queue), 4);
    while (QE *qe = static_cast<QE *>(list_extractfirst(queue))) qe_free0(qe);
    // A group that cannot be written (the file size limit): each of its
    // requests hears the intake's result for a failed save.
    qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(qe_db_save(nullptr, entry("70" + std::to_string(i), "1"), nullptr), 0);
    answers.clear();
    qe_group_limits = {60 * 1000 * 1000, 3, 1u << 30, false};
    with_files_full([&] {
        groups_written.clear();
        hold = answer_hold_create(session);
        for (int i = 0; i < 3; ++i) request(hold, "71" + std::to_string(i), big);
        until([&] { return answered().size() == 3; }, 20000);
    });
    got = answered();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].tag, "71" + std::to_string(i) + ":0");
        EXPECT_EQ(got[i].result, 1);
    }
    ASSERT_FALSE(written().empty());
    EXPECT_EQ(written()[0].result, -1);
    EXPECT_EQ(list_size(queue), 0);
    answer_hold_free(hold);

    persistfiles = saved_persist;
    restart();
    const auto stored = load();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(stored.count("69" + std::to_string(i)), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stored.count("71" + std::to_string(i)), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stored.count("72" + std::to_string(i)), 1u);
}

// The entries of one written group are listed together, after all their
// answers, and wake one sleeping taker for every eight of them: woken one
// entry at a time, each taker found a single entry per wake-up.
TEST_P(QeStoreGroup, AGroupsEntriesAreListedTogetherAndWakeATakerPerEight) {
    ASSERT_EQ(qe_db_init(), 0);
    const int saved_persist = persistfiles;
    persistfiles = 1;
    connector_t *out = named("GROUP_OUT", true);
    connectorchild_t *session = connector_getdummychild(named("GROUP_IN", true));
    list_t *queue = connector_getqueue_for(out, 1, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    std::vector<connectorchild_t *> sleepers;
    for (int i = 0; i < 3; ++i) {
        connectorchild_t *cc = connector_createchild(out);
        ASSERT_NE(cc, nullptr);
        cc->take_wait = CC_TAKE_WAIT_ENTRY;
        sleepers.push_back(cc);
    }
    static list_t *watched;
    static std::atomic<int> answered_with_listed{0}, answers{0};
    watched = queue;
    answered_with_listed = 0;
    answers = 0;
    const answer_write_t write = [](connectorchild_t *, void *answer, int) {
        if (list_size(watched) > 0) answered_with_listed++;
        answers++;
        delete static_cast<int *>(answer);
    };
    qe_group_limits = {60 * 1000 * 1000, 10, 1u << 30, false};  // closed by its size
    answer_hold_t *hold = answer_hold_create(session);
    for (int i = 0; i < 10; ++i) {
        answer_slot_t *slot = answer_hold_slot(hold);
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, ("73" + std::to_string(i)).c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, "4917");
        answer_slot_enter(slot);
        ASSERT_EQ(connector_addqe_and_log(session, out, qe, ADDQE_NO_EVENT, nullptr), 0);
        answer_slot_leave();
        answer_hold_answer(slot, new int(i), write);
    }
    until([&] { return list_size(queue) == 10; }, 20000);
    answer_hold_free(hold);
    EXPECT_EQ(answers.load(), 10);
    EXPECT_EQ(answered_with_listed.load(), 0);
    // The wake-ups follow the listing of the whole group.
    const auto woken = [&] {
        int n = 0;
        for (connectorchild_t *cc : sleepers) n += cc->work_signalled.load() ? 1 : 0;
        return n;
    };
    until([&] { return woken() >= 2; }, 20000);
    restart();  // the group's completions have ended
    EXPECT_EQ(woken(), 2);
    for (connectorchild_t *cc : sleepers) cc->take_wait = CC_TAKE_WAIT_NONE;
    for (int i = 0; i < 10; ++i) {
        QE *qe = static_cast<QE *>(list_extractfirst(queue));
        ASSERT_NE(qe, nullptr);
        EXPECT_STREQ(qe_id_s(qe), ("73" + std::to_string(i)).c_str());
        qe_free0(qe);
    }
    persistfiles = saved_persist;
}

// The total queue size sees an entry whose save is under way once, and
// once more only in its place: a count taken while the store's thread
// lists the group never sees an entry both as saving and as listed (the
// gate refused at the limit then), and a failed save leaves nothing
// counted.
TEST_P(QeStoreGroup, EntriesOnTheirWayToTheirListAreCountedOnce) {
    ASSERT_EQ(qe_db_init(), 0);
    const int saved_persist = persistfiles;
    persistfiles = 1;
    connector_t *out = named("COUNT_OUT", true);
    connectorchild_t *session = connector_getdummychild(named("COUNT_IN", true));
    list_t *queue = connector_getqueue_for(out, 1, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    const answer_write_t write = [](connectorchild_t *, void *, int) {};
    const auto request = [&](answer_hold_t *hold, const std::string &id, const std::string &dest) {
        return queue_request(hold, session, out, id, dest, write, [](int) { return nullptr; });
    };
    const int before = connectors_queuedsize();
    constexpr int N = 400;
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread counter([&] {
        while (!done.load()) {
            const int n = connectors_queuedsize() - before;
            if (n > most.load()) most = n;
        }
    });
    qe_group_limits = {20 * 1000, 8, 1u << 30, false};
    answer_hold_t *hold = answer_hold_create(session);
    for (int i = 0; i < N; ++i) ASSERT_EQ(request(hold, "74" + std::to_string(i), "4917"), 0);
    EXPECT_TRUE(until([&] { return list_size(queue) == N; }, 20000));
    done = true;
    counter.join();
    EXPECT_EQ(connectors_queuedsize() - before, N);
    EXPECT_LE(most.load(), N);
    while (QE *qe = static_cast<QE *>(list_extractfirst(queue))) qe_free0(qe);
    EXPECT_EQ(connectors_queuedsize(), before);
    // A group that cannot be written: its entries were counted while saving,
    // and leave the count with their refusal.
    with_files_full([&] {
        qe_group_limits = {60 * 1000 * 1000, 3, 1u << 30, false};
        for (int i = 0; i < 3; ++i) request(hold, "75" + std::to_string(i), std::string(5000, '7'));
        answer_hold_free(hold);
    });
    EXPECT_EQ(list_size(queue), 0);
    EXPECT_EQ(connectors_queuedsize(), before);
    persistfiles = saved_persist;
}

// The place a router reserved on a connector (MAXQUEUESIZE=2) for a new
// entry lasts while the entry's save waits for its group, when no list of
// the connector holds it yet: two such entries leave no room for a third.
// Each place is given back once its list files the entry, or once its
// group cannot be written and the entry is refused.
TEST_P(QeStoreGroup, AReservedPlaceLastsUntilTheSavedEntryIsListed) {
    ASSERT_EQ(qe_db_init(), 0);
    const int saved_persist = persistfiles;
    persistfiles = 1;
    connector_t *out = named("ROOM_OUT", true);
    connector_clear(out, 0);
    connector_settings_t *draft = connector_settings_draft(out);
    draft->maxqueuesize = 2;
    draft->maxqueuesize_soft = -1;
    connector_settings_publish(out);
    ASSERT_NE(connector_createchild(out), nullptr);  // up: a router gives it entries
    connectorchild_t *session = connector_getdummychild(named("ROOM_IN", true));
    list_t *queue = connector_getqueue_for(out, 1, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    const answer_write_t write = [](connectorchild_t *, void *, int) {};
    const auto request = [&](answer_hold_t *hold, const std::string &id, const std::string &dest,
                             bool reserved) {
        return queue_request(
            hold, session, out, id, dest, write, [](int) { return nullptr; }, reserved);
    };
    time_t now = 0;
    QE *probe = qe_create();
    // A group closes with its third entry.
    qe_group_limits = {60 * 1000 * 1000, 3, 1u << 30, false};
    answer_hold_t *hold = answer_hold_create(session);
    ASSERT_EQ(request(hold, "7701", "4917", true), 0);
    ASSERT_EQ(request(hold, "7702", "4917", true), 0);
    EXPECT_EQ(list_size(queue), 0);
    EXPECT_EQ(out->moving_in.load(), 2);
    EXPECT_EQ(connector_room_reserve(out, probe, &now, 0), CONNECTOR_FULL);
    ASSERT_EQ(request(hold, "7703", "4917", false), 0);
    EXPECT_TRUE(until([&] { return list_size(queue) == 3; }, 20000));
    EXPECT_EQ(out->moving_in.load(), 0);
    while (QE *qe = static_cast<QE *>(list_extractfirst(queue))) qe_free0(qe);
    EXPECT_EQ(connector_room_reserve(out, probe, &now, 0), CONNECTOR_TAKES);
    qe_free0(probe);
    EXPECT_EQ(out->moving_in.load(), 0);
    // A group that cannot be written: refused, and the places come back.
    with_files_full([&] {
        for (int i = 0; i < 3; ++i)
            request(hold, "771" + std::to_string(i), std::string(5000, '7'), i < 2);
        answer_hold_free(hold);
    });
    EXPECT_EQ(list_size(queue), 0);
    EXPECT_EQ(out->moving_in.load(), 0);
    persistfiles = saved_persist;
}

// The stop's records go in one write of their own after every group before
// them: a removal queued earlier lands first, and the open group a saver
// leads is written without waiting out its window.
TEST_P(QeStoreGroup, ManyRecordsFollowTheGroupsBeforeThem) {
    ASSERT_EQ(qe_db_init(), 0);
    QE *back = entry("7601", "1");
    ASSERT_EQ(qe_db_save(nullptr, back, nullptr), 0);
    qe_group_limits = {60 * 1000 * 1000, 1000, 1u << 30, false};
    QE *lead = entry("7602", "2");
    int led = 99;
    std::thread saver([&] { led = qe_db_save(nullptr, lead, nullptr); });
    ASSERT_TRUE(until([] { return qe_group_waiting() == 1; }, 10000));
    EXPECT_EQ(qe_db_remove(back), 0);  // joins the saver's group
    qe_option_replace(back, QSP_KW_DESTADDR, "11");
    groups_written.clear();
    qe_db_keep_t keep[] = {{nullptr, back, 99}, {nullptr, entry("7603", "3"), 99}};
    EXPECT_EQ(qe_db_keep(keep, 2), 0);
    saver.join();
    EXPECT_EQ(led, 0);
    EXPECT_EQ(keep[0].result, 0);
    EXPECT_EQ(keep[1].result, 0);
    const auto groups = written();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].puts, 1u);
    EXPECT_EQ(groups[0].others, 1u);
    EXPECT_EQ(groups[0].reason, QE_GROUP_FULL);
    EXPECT_EQ(groups[1].puts, 2u);
    EXPECT_TRUE(groups[1].synced);
    restart();
    auto got = load();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got["7601"].dest, "11");
}

INSTANTIATE_TEST_SUITE_P(Backends, QeStoreGroup, testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });

// The stop (queues_flush): every queued entry, in every list, the orphan
// queue and the merge table, is in the store as it is at the stop and comes
// back once at the next start; the entries whose record is current already
// are not written again.
class QeStoreStop : public QeStoreGroup {
protected:
    void SetUp() override {
        QeStoreGroup::SetUp();
        orphans_init();
    }
    void TearDown() override {
        orphans_flush(0);
        QeStoreGroup::TearDown();
    }
    // An entry for a queue, which frees it (not the fixture).
    static QE *queued(const std::string &id, const std::string &dest) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, dest.c_str());
        qe_option_add(qe, QSP_KW_USERNAME, "client");
        qe_option_add(qe, QSP_KW_MESSAGE, "q");
        return qe;
    }
    // Records the stop wrote.
    size_t puts() {
        size_t n = 0;
        for (const auto &g : written()) n += g.puts + g.others;
        return n;
    }
    std::string legacy_file() const { return dir + "/" + QUEUES_FILE; }
    // A part the connector's merge table holds (taken out of its list).
    static void hold_part(connector_t *c, QE *part) {
        qe_mergeinfo_t *rec = qe_mergeinfo_create(2, time(nullptr));
        pbuf_putat(rec->parts, 0, part);
        qe_setmerging(part, 1);
        vbuf_t *key = vbuf_createbuf(qe_id_s(part));
        mutex_lock(c->mergelock);
        tree_setvalue(c->parts, key, rec);
        mutex_unlock(c->mergelock);
        vbuf_destroy(key);
    }
};

void answered_elsewhere(connectorchild_t *, QE *, int) {}

TEST_P(QeStoreStop, OnlyWhatChangedIsWrittenAndEveryEntryComesBackOnce) {
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *out = named("STOP_OUT", true);
    connector_t *other = named("STOP_OTHER", true);
    list_t *shared = connector_getqueue_for(out, 1, nullptr, nullptr);
    list_t *bob = connector_getqueue_for(out, 1, "bob", nullptr);
    // Stored when taken, unchanged since.
    QE *same = queued("8001", "491");
    ASSERT_EQ(qe_db_save(out, same, nullptr), 0);
    // Stored, then changed without a save.
    QE *changed = queued("8002", "492");
    ASSERT_EQ(qe_db_save(out, changed, nullptr), 0);
    qe_option_replace(changed, QSP_KW_DESTADDR, "4999");
    qe_option_addint(changed, QSP_KW_DLR, 1);
    // Stored on another connector's queue, now on this one's.
    QE *moved = queued("8003", "493");
    ASSERT_EQ(qe_db_save(other, moved, nullptr), 0);
    // Never stored (a store that was off), never to be stored, and one
    // another party answers for.
    QE *fresh = queued("8004", "494");
    QE *never = queued("8005", "495");
    never->flags |= QE_FLAG_NOSTORE;
    QE *answered = queued("8006", "496");
    answered->post_response = answered_elsewhere;
    for (QE *qe : {same, moved, never}) list_insert(shared, qe);
    for (QE *qe : {changed, fresh, answered}) list_insert(bob, qe);
    // Orphans: one stored as an orphan, one whose record still names its
    // old connector.
    QE *orphan = queued("8007", "497");
    orphan_add(orphan, 1);
    QE *stray = queued("8008", "498");
    ASSERT_EQ(qe_db_save(out, stray, nullptr), 0);
    orphan_add(stray, 0);
    // A part the merge table holds, unchanged.
    QE *part = queued("8009", "499");
    ASSERT_EQ(qe_db_save(out, part, nullptr), 0);
    hold_part(out, part);

    groups_written.clear();
    queues_flush(1);
    // changed, moved, fresh and stray, each in a synced write.
    EXPECT_EQ(puts(), 4u);
    for (const auto &g : written()) EXPECT_TRUE(g.synced);
    EXPECT_EQ(list_size(shared), 0);
    EXPECT_EQ(list_size(bob), 0);
    EXPECT_EQ(orphans_count(), 0);
    EXPECT_FALSE(exists(legacy_file()));

    restart();
    auto got = load();
    EXPECT_EQ(got.size(), 7u);
    const std::map<std::string, std::pair<std::string, std::string>> want{
        {"8001", {"STOP_OUT", "491"}}, {"8002", {"STOP_OUT", "4999"}},
        {"8003", {"STOP_OUT", "493"}}, {"8004", {"STOP_OUT", "494"}},
        {"8007", {"", "497"}},         {"8008", {"", "498"}},
        {"8009", {"STOP_OUT", "499"}}};
    for (const auto &[id, where] : want) {
        ASSERT_EQ(got.count(id), 1u) << id;
        EXPECT_EQ(got[id].name, where.first) << id;
        EXPECT_EQ(got[id].dest, where.second) << id;
    }
}

// Entries read back at a start and stopped again unchanged: nothing is
// written, and each comes back once more. An entry as a client's message
// is queued, with the options every kind of slot holds.
TEST_P(QeStoreStop, EntriesReadAtTheStartAreNotWrittenAgain) {
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *out = named("STOP_READ", true);
    constexpr int N = 50;
    for (int i = 0; i < N; ++i) {
        QE *qe = queued("82" + std::to_string(i), "4477" + std::to_string(i));
        qe_option_add(qe, QSP_KW_CONNECTOR, "in");
        qe_option_add(qe, QSP_KW_REMOTEIP, "127.0.0.1");
        qe_option_add(qe, QSP_KW_ORIGDESTADDR, "4477");
        qe_option_addtime(qe, QSP_KW_STARTSECS, 1797568586);
        qe_option_addint(qe, QSP_KW_STARTMSECS, 712);
        qe_option_addint(qe, QSP_KW_CHARCODE, 1);
        qe_option_addint(qe, QSP_KW_REMOTEPORT, 55938);
        qe_option_addint(qe, QSP_KW_DELTIME, 1797568600);
        qe_option_add(qe, QSP_KW_SUBJECT, "two words");
        qe_option_addint64(qe, QSP_KW_ORIGINAL_ID, 9000000000LL + i);
        qe_option_addtime(qe, QSP_KW_ENDSECS, 1797568590);
        qe_option_add2(qe, QSP_KW_UDH, "\x05\x00\x03\x07\x02\x01", 6);
        ASSERT_EQ(qe_db_save(out, qe, nullptr), 0);
        qe_free0(qe);
    }
    restart();
    ASSERT_EQ(qe_db_loadall(), 0);
    ASSERT_EQ(list_size(connector_getqueue_for(out, 0, nullptr, nullptr)), N);
    groups_written.clear();
    queues_flush(1);
    EXPECT_EQ(puts(), 0u);
    restart();
    auto got = load();
    EXPECT_EQ(got.size(), size_t(N));
    for (int i = 0; i < N; ++i) EXPECT_EQ(got.count("82" + std::to_string(i)), 1u) << i;
}

// A store moved to LevelDB: an entry read from the older qe.hdb that changed
// is written into LevelDB and its qe.hdb record goes at the next load, so it
// comes back once, as it was at the stop; one that did not change stays in
// qe.hdb. (Both back ends in turn, whichever the parameter.)
TEST_P(QeStoreStop, AnEntryOfTheOlderFileComesBackOnce) {
    connector_t *out = named("STOP_OLD", true);
    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
    for (const char *id : {"8301", "8302"}) {
        QE *qe = queued(id, id + 3);
        ASSERT_EQ(qe_db_save(out, qe, nullptr), 0);
        qe_free0(qe);
    }
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_EQ(qe_db_loadall(), 0);
    list_t *queue = connector_getqueue_for(out, 0, nullptr, nullptr);
    ASSERT_EQ(list_size(queue), 2);
    list_foreach(
        queue,
        [](void *item, void *) {
            auto *qe = static_cast<QE *>(item);
            if (strcmp(qe_id_s(qe), "8302") == 0) qe_option_replace(qe, QSP_KW_DESTADDR, "22");
        },
        nullptr);
    groups_written.clear();
    queues_flush(1);
    EXPECT_EQ(puts(), 1u);
    restart();
    std::map<std::string, Loaded> got;
    ASSERT_EQ(qe_leveldb_loadall_with(remember, &got), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["8301"].dest, "1");
    EXPECT_EQ(got["8301"].flags, QE_FLAG_TC_STORED);
    EXPECT_EQ(got["8302"].dest, "22");
    EXPECT_EQ(got["8302"].flags, QE_FLAG_LEVELDB_STORED);
    EXPECT_EQ(run("tchmgr list -nl " + hdb()), "8301\n");
}

// A full disk at the stop. A record nobody waited for was lost before it
// (an entry saved again), so every entry is written, and that write fails:
// the stored entries keep their earlier records (each comes back once,
// as it was stored), the entry the store never held goes to the legacy
// file, so none is lost and none comes back twice. With room again the
// next stop writes what changed.
TEST_P(QeStoreStop, AFullDiskKeepsEachEntryOnce) {
    testsupport::SmallTmpfs fs(32u << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    free(spooldir);
    spooldir = strdup(fs.dir().c_str());
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *out = named("STOP_FULL", true);
    list_t *queue = connector_getqueue_for(out, 1, nullptr, nullptr);
    QE *same = queued("8401", "1");
    QE *changed = queued("8402", "2");
    ASSERT_EQ(qe_db_save(out, same, nullptr), 0);
    ASSERT_EQ(qe_db_save(out, changed, nullptr), 0);
    ASSERT_TRUE(fs.fill());
    qe_option_replace(changed, QSP_KW_DESTADDR, std::string(5000, '2').c_str());
    EXPECT_EQ(qe_db_save(out, changed, nullptr), 0);  // waits for no write: lost
    QE *fresh = queued("8403", "3");
    for (QE *qe : {same, changed, fresh}) list_insert(queue, qe);
    groups_written.clear();
    start_capture(XLOG_ERROR);
    queues_flush(1);
    const std::string log = stop_capture();
    EXPECT_EQ(puts(), 3u);
    EXPECT_NE(log.find("qe_db_keep: could not save 3 entries"), std::string::npos) << log;
    EXPECT_NE(log.find("queue_clear: saving qe 8403 failed, kept in `" + legacy_file() + "'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("saving qe 8401"), std::string::npos) << log;
    EXPECT_EQ(log.find("saving qe 8402"), std::string::npos) << log;
    const std::string kept = conftest::slurp(legacy_file());
    EXPECT_NE(kept.find("1\t8403\n"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("8401"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("8402"), std::string::npos) << kept;
    fs.unfill();
    restart();
    auto got = load();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["8401"].dest, "1");
    EXPECT_EQ(got["8402"].dest, "2");

    // Room again: read back, one changed, stopped.
    ASSERT_EQ(qe_db_loadall(), 0);
    queue = connector_getqueue_for(out, 0, nullptr, nullptr);
    ASSERT_EQ(list_size(queue), 2);
    QE *first = static_cast<QE *>(list_extractfirst(queue));
    qe_option_replace(first, QSP_KW_DESTADDR, "11");
    list_insert(queue, first);
    groups_written.clear();
    queues_flush(1);
    EXPECT_EQ(puts(), 1u);
    restart();
    got = load();
    EXPECT_EQ(got["8401"].dest, "11");
    EXPECT_EQ(got["8402"].dest, "2");
    qe_db_shutdown();
    unlink(legacy_file().c_str());
    free(spooldir);
    spooldir = strdup(spool.c_str());
}

// A start reads the legacy file and then the store. What a test lays out
// for it: records in the store (on out's queue) and records of the legacy
// file in the stop's own form, received on "in" and routed to out by their
// own ROUTE.
class QeStoreRestart : public QeStoreStop {
protected:
    using Records = std::vector<std::pair<std::string, std::string>>;  // id, destination
    void store(connector_t *out, const Records &records) {
        for (const auto &[id, dest] : records) {
            QE *qe = queued(id, dest);
            ASSERT_EQ(qe_db_save(out, qe, nullptr), 0);
            qe_free0(qe);
        }
    }
    void legacy(connector_t *out, const Records &records) {
        vbuf_t rec;
        vbuf_init0(&rec);
        for (const auto &[id, dest] : records) {
            QE *qe = queued(id, dest);
            qe_option_add(qe, QSP_KW_CONNECTOR, "in");
            qe_option_add(qe, QSP_KW_ROUTE, out->name);
            qe_printrecord(qe, &rec);
            qe_free0(qe);
        }
        std::ofstream(legacy_file()) << vbuf_tostring(&rec);
        vbuf_freeptr(&rec);
    }
    void start() {
        queues_load();
        ASSERT_EQ(qe_db_loadall(), 0);
        EXPECT_FALSE(exists(legacy_file()));
        EXPECT_EQ(orphans_count(), 0);
    }
    // The destination of every entry on out's queue, by id: one per entry.
    static std::map<std::string, std::vector<std::string>> listed(connector_t *out) {
        std::map<std::string, std::vector<std::string>> got;
        list_foreach(
            connector_getqueue_for(out, 0, nullptr, nullptr),
            [](void *item, void *arg) {
                auto *qe = static_cast<QE *>(item);
                const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
                (*static_cast<std::map<std::string, std::vector<std::string>> *>(arg))[qe_id_s(qe)]
                    .push_back(dest ? dest : "");
            },
            &got);
        return got;
    }
    // Every entry of out's queue taken and sent: released with its records.
    static std::map<std::string, int32_t> send_all(connector_t *out) {
        std::map<std::string, int32_t> flags;
        list_t *queue = connector_getqueue_for(out, 0, nullptr, nullptr);
        while (auto *qe = static_cast<QE *>(list_extractfirst(queue))) {
            flags[qe_id_s(qe)] = qe->flags & kStored;
            qe_free(qe);
        }
        return flags;
    }
};

// Each entry comes back once, whichever of the two holds it. One in both
// comes back as the legacy file has it: the stop writes an entry there only
// when the store could not take it, so the record the store holds of it is
// an earlier one. One read from the file is stored. After a stop that
// writes the queues (PERSISTFILES off or absent) or one that writes nothing
// (PERSISTFILES=1), the next start brings each back once more, as it was;
// once sent, none is left in the store.
TEST_P(QeStoreRestart, EachEntryComesBackOnceFromTheLegacyFileOrTheStore) {
    connector_t *out = named("RESTART_OUT", true);
    for (int flush : {1, 0}) {
        SCOPED_TRACE(flush ? "the stop writes the queues" : "the stop writes nothing");
        const std::string p = "86" + std::to_string(flush);
        const std::string in_store = p + "1", in_both = p + "2", in_file = p + "3";
        ASSERT_EQ(qe_db_init(), 0);
        store(out, {{in_store, "1"}, {in_both, "2"}});
        legacy(out, {{in_both, "22"}, {in_file, "3"}});
        restart();
        start();
        const std::map<std::string, std::vector<std::string>> want{
            {in_store, {"1"}}, {in_both, {"22"}}, {in_file, {"3"}}};
        EXPECT_EQ(listed(out), want);

        queues_flush(flush);
        restart();
        start();
        EXPECT_EQ(listed(out), want);
        for (const auto &[id, stored] : send_all(out)) EXPECT_NE(stored, 0) << id;
        restart();
        EXPECT_TRUE(load().empty());
        qe_db_shutdown();
    }
}

// A start on a disk that is still full: the entry read from the legacy
// file cannot be written over the earlier record the store holds of it,
// comes back once all the same and takes that record over, so that sending
// it removes the record and no later start brings it back. An entry the
// store holds nothing of takes no record.
TEST_P(QeStoreRestart, AnEntryOfTheLegacyFileTakesOverTheStoresRecord) {
    testsupport::SmallTmpfs fs(32u << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    free(spooldir);
    spooldir = strdup(fs.dir().c_str());
    connector_t *out = named("RESTART_FULL", true);
    ASSERT_EQ(qe_db_init(), 0);
    store(out, {{"8701", "1"}, {"8703", "3"}});
    // In this order: the new entry's save waits for its write, which comes
    // after the other's.
    legacy(out, {{"8701", "11"}, {"8702", "2"}});
    restart();
    ASSERT_TRUE(fs.fill());
    queues_load();
    fs.unfill();
    // Room again before the store is read: a write opens again what the
    // failed ones closed.
    store(out, {{"8704", "4"}});
    ASSERT_EQ(qe_db_loadall(), 0);
    EXPECT_EQ(listed(out),
              (std::map<std::string, std::vector<std::string>>{
                  {"8701", {"11"}}, {"8702", {"2"}}, {"8703", {"3"}}, {"8704", {"4"}}}));
    const std::map<std::string, int32_t> stored = send_all(out);
    EXPECT_NE(stored.at("8701"), 0);
    EXPECT_EQ(stored.at("8702"), 0);
    restart();
    EXPECT_TRUE(load().empty());
    qe_db_shutdown();
    free(spooldir);
    spooldir = strdup(spool.c_str());
}

// A store moved to LevelDB whose older qe.hdb holds an entry that the
// legacy file holds too: it comes back once, as the file has it, and
// sending it removes both of its records, the older file with the last.
// (Both back ends in turn, whichever the parameter.)
TEST_P(QeStoreRestart, AnEntryOfTheOlderFileAndTheLegacyFileComesBackOnce) {
    connector_t *out = named("RESTART_OLD", true);
    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
    store(out, {{"8801", "1"}, {"8802", "2"}});
    qe_db_shutdown();
    // The new entry's save waits for its write, after the other's: the
    // store is read with 8801 in LevelDB as well.
    legacy(out, {{"8801", "11"}, {"8803", "3"}});
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    start();
    EXPECT_EQ(listed(out), (std::map<std::string, std::vector<std::string>>{
                               {"8801", {"11"}}, {"8802", {"2"}}, {"8803", {"3"}}}));
    EXPECT_EQ(qe_tc_count(), 2);
    start_capture(XLOG_ERROR);
    const std::map<std::string, int32_t> stored = send_all(out);
    const std::string log = stop_capture();
    EXPECT_EQ(log, "");
    EXPECT_EQ(stored.at("8801"), kStored);
    EXPECT_EQ(stored.at("8802"), QE_FLAG_TC_STORED);
    EXPECT_EQ(stored.at("8803"), QE_FLAG_LEVELDB_STORED);
    EXPECT_FALSE(exists(hdb()));
    restart();
    std::map<std::string, Loaded> got;
    ASSERT_EQ(qe_leveldb_loadall_with(remember, &got), 0);
    EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, QeStoreRestart, testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });

INSTANTIATE_TEST_SUITE_P(Backends, QeStoreStop, testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });
