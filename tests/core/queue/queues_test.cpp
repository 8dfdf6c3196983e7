// Connector queues: placement and queueing results, the store failure rule,
// selection (hold, pins, proxy pins, report addresses, throttling, holds),
// merging of parts, administration with its owner test, restoring, the
// clocks, and many threads taking and deleting concurrently.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "config/settings.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/send/retry.h"
#include "core/send/connector_send.h"
#include "message/udh.h"
#include "daemon/vornd.h"
#include "foundation/dns.h"
#include "foundation/timeutil.h"
#include "memstore.h"
#include "scriptpeer.h"
#include "store/qeinfo.h"
#include "store/qestore.h"
#include "store/routelog.h"
#include "store/seqno.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string unique(const std::string &base) {
    static std::atomic<int> n{0};
    return base + "_" + std::to_string(++n);
}

// An entry with a fixed id (no sequence needed).
QE *entry(int64_t id, const char *user = nullptr) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, std::to_string(id).c_str());
    if (user != nullptr) qe_option_add(qe, QSP_KW_USERNAME, user);
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    return qe;
}

std::string opt(QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "";
}

struct timeval sysnow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// One selection by instance cc at the system time now (+ shift ms).
QE *take(connectorchild_t *cc, int flags = 0, int shift_ms = 0, struct timeval *next = nullptr) {
    struct timeval now = sysnow();
    struct timeval add;
    tv_assign(&add, shift_ms / 1000, shift_ms % 1000);
    tv_add(&now, &add);
    struct timeval n = now;
    n.tv_sec += 1;
    return connector_getqeorwait(cc, flags, nullptr, &now, nullptr, next != nullptr ? next : &n);
}

list_t *shared_list(connector_t *c) {
    return connector_getqueue_for(c, 1, nullptr, nullptr);
}

list_t *user_list(connector_t *c, const char *user) {
    return connector_getqueue_for(c, 1, user, nullptr);
}

// The entries of a list in queue order, left in place.
std::vector<QE *> contents(list_t *l) {
    std::vector<QE *> v;
    list_foreach(
        l,
        [](void *item, void *arg) {
            static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
        },
        &v);
    return v;
}

void drain(connector_t *c) {
    mutex_lock(c->queuelock);
    std::vector<list_t *> lists;
    tree_foreach(
        c->queues,
        [](void *v, void *a) {
            static_cast<std::vector<list_t *> *>(a)->push_back(static_cast<list_t *>(v));
        },
        &lists);
    mutex_unlock(c->queuelock);
    for (list_t *l : lists)
        while (auto *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
}

bool journal_has(const std::string &prefix) {
    return !svcjournal_find(prefix).empty();
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// A logged-in session of user on instance cc.
struct session {
    accessuser_t au{};
    connectorchild_t *cc;
    session(connectorchild_t *c, const char *user, const char *ip, int flags = 0, int perms = 0)
        : cc(c) {
        au.user = const_cast<char *>(user);
        au.flags = flags;
        au.perms = perms;
        mutex_lock(cc->userlock);
        cc->au = &au;
        cc->username = xstrdup(user);
        cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
        mutex_unlock(cc->userlock);
        cc_add_session(cc);  // as the session layer does once established
    }
    void logout() {
        cc_remove_session(cc);
        mutex_lock(cc->userlock);
        cc->au = nullptr;
        free(cc->username);
        cc->username = nullptr;
        free(cc->remoteip);
        cc->remoteip = nullptr;
        mutex_unlock(cc->userlock);
    }
    ~session() { logout(); }
};

class Queues : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport_init();
        char tmpl[] = "/tmp/vorn_queues_XXXXXX";
        dir_ = mkdtemp(tmpl);
        saved_spool_ = spooldir;
        spooldir = const_cast<char *>(dir_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
    }
    static void TearDownTestSuite() {
        qe_seqno_shutdown();
        spooldir = saved_spool_;
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    void SetUp() override {
        memstore_install();
        orphans_init();
        orphans_setmaxsize(10000);
        svcjournal_take();
    }
    void TearDown() override {
        throttling_set_test_verdict(nullptr);
        connector_set_merge_expires(10);
        orphans_flush(0);
        memstore_uninstall();
    }
    static std::string dir_;
    static char *saved_spool_;
};
std::string Queues::dir_;
char *Queues::saved_spool_ = nullptr;

// --- placement and results ---------------------------------------------------

TEST_F(Queues, PlacementByConnectorTypeUserAndPin) {
    connector_t *in = test_connector(unique("q_place_in"), IN, 0);
    connector_t *out = test_connector(unique("q_place_out"), OUT, 0);
    QE *report = entry(1001);
    qe_option_addint(report, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_add(report, QSP_KW_XUSERNAME, "B");
    QE *pinned = entry(1002);
    qe_option_add(pinned, QSP_KW_XUSERNAME, "B");
    qe_option_addint(pinned, QSP_KW_INSTANCE, 2);
    QE *outgoing = entry(1003);
    qe_option_add(outgoing, QSP_KW_XUSERNAME, "B");
    const int queued_before = connectors_queuedsize();
    ASSERT_EQ(connector_addqe(in, report), 0);
    ASSERT_EQ(connector_addqe(in, pinned), 0);
    ASSERT_EQ(connector_addqe(out, outgoing), 0);
    EXPECT_EQ(contents(user_list(in, "B")), std::vector<QE *>{report});
    EXPECT_EQ(contents(shared_list(in)), std::vector<QE *>{pinned});
    EXPECT_EQ(contents(shared_list(out)), std::vector<QE *>{outgoing});
    EXPECT_EQ(connector_getqueue_for(out, 0, "B", nullptr), nullptr);
    EXPECT_EQ(connector_queuesize(in, 0, 1), 2);
    EXPECT_EQ(connectors_queuedsize() - queued_before, 3);
    // A pinned entry stays in memory; every entry gets a stored copy.
    EXPECT_NE(pinned->flags & QE_FLAG_MEMORY_ONLY, 0);
    EXPECT_TRUE(memstore_has("1001"));
    drain(in);
    drain(out);
    EXPECT_EQ(connectors_queuedsize(), queued_before);
}

// The indexes of the connectors' lists count what every list holds, by
// every way an entry enters or leaves and when a list goes with entries
// left, for the total queue size to read without walking a list.
TEST_F(Queues, IndexedListsCountTheirEntries) {
    const int before = queue_index_entries();
    list_t *l = list_create(LISTTYPE_AVL_BRISK, queuecompare,
                            [](void *qe) { qe_free0(static_cast<QE *>(qe)); });
    queue_index_attach(l);
    for (int i = 0; i < 4; i++) list_insert(l, entry(3001 + i));
    for (int i = 4; i < 8; i++) list_insertx(l, entry(3001 + i));
    EXPECT_EQ(queue_index_entries() - before, 8);
    auto any = [](const void *, const void *) { return 1; };
    const std::vector<std::pair<const char *, std::function<void *()>>> takes = {
        {"first", [&] { return list_extractfirst(l); }},
        {"first, waiting", [&] { return list_timed_extractfirst(l, 1); }},
        {"by function", [&] { return list_extractbyfunc(l, any, nullptr); }},
        {"by seek", [&] { return list_extractbyfunc_seek(l, any, nullptr, nullptr); }},
        {"by id", [&] { return queue_index_extract(l, "3007", 0, any, nullptr); }},
    };
    int left = 8;
    for (const auto &[how, take] : takes) {
        SCOPED_TRACE(how);
        void *qe = take();
        ASSERT_NE(qe, nullptr);
        qe_free0(static_cast<QE *>(qe));
        EXPECT_EQ(queue_index_entries() - before, --left);
    }
    pbuf_t *all = list_extractall(
        l, [](void *qe, void *) { return opt(static_cast<QE *>(qe), QSP_KW_ID) == "3008" ? 1 : 0; },
        nullptr);
    ASSERT_EQ(pbuf_size(all), 1);
    qe_free0(static_cast<QE *>(pbuf_getat(all, 0)));
    pbuf_free(all);
    EXPECT_EQ(queue_index_entries() - before, 2);
    list_destroy(l);
    EXPECT_EQ(queue_index_entries(), before);
}

TEST_F(Queues, AddResults) {
    connector_t *src = test_connector(unique("q_res_src"), IN, 0);
    connector_t *dst = test_connector(unique("q_res_dst"), OUT, 0);
    connectorchild_t *cc = connector_createchild(src);
    {
        // No route and no orphan queue: refused, nothing stored or orphaned.
        orphans_setmaxsize(-1);
        log_lines log;
        QE *qe = entry(0, "alice");
        qe->id_s[0] = '\0';
        qe->id_private = 0;
        qe_option_add(qe, QSP_KW_SOURCEADDR, "111");
        qe_option_add(qe, QSP_KW_DESTADDR, "222");
        EXPECT_EQ(connector_addqe_and_log(cc, nullptr, qe, 0, nullptr), 20);
        std::string text = log.stop();
        EXPECT_EQ(memstore_count(), 0);
        EXPECT_EQ(orphans_count(), 0);
        EXPECT_NE(text.find("connector_addqe_and_log: " + std::string(cc->nameno) +
                            " message with source `111' destination `222' by username `alice' "
                            "rejected, no valid route found\n"),
                  std::string::npos)
            << text;
        orphans_setmaxsize(10000);
    }
    {
        // No target: orphaned with status 9, answered 0, id handed out.
        QE *qe = entry(0, "alice");
        qe->id_s[0] = '\0';
        qe->id_private = 0;
        qeid_t id{};
        EXPECT_EQ(connector_addqe_and_log(cc, nullptr, qe, 0, &id), 0);
        EXPECT_EQ(orphans_count(), 1);
        EXPECT_NE(id.s[0], '\0');
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_STATUS, 0), 9);
        EXPECT_TRUE(memstore_has(id.s));
    }
    {
        // No id can be given: 7.
        qe_seqno_shutdown();
        QE *qe = entry(0);
        qe->id_s[0] = '\0';
        qe->id_private = 0;
        EXPECT_EQ(connector_addqe_and_log(cc, dst, qe, 0, nullptr), 7);
        EXPECT_EQ(list_size(shared_list(dst)), 0);
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
    }
    {
        // Queued with status 8, receive event and route log written (the
        // local status records here).
        routelog_refresh(nullptr);
        qeinfo_db_setbackend(BACKEND_TC);
        ASSERT_EQ(qeinfo_db_init(), 0);
        QE *qe = entry(1101, "alice");
        qeid_t id{};
        EXPECT_EQ(connector_addqe_and_log(cc, dst, qe, 0, &id), 0);
        EXPECT_EQ(id.i, 1101);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_STATUS, 0), 8);
        EXPECT_TRUE(journal_has("event " + std::string(cc->nameno) + " 5 1101"));
        routelogentry_t *logged = routelog_find("1101");
        ASSERT_NE(logged, nullptr);
        EXPECT_EQ(qsp_oh_getint(&logged->oh, QSP_KW_STATUS, 0), 8);
        EXPECT_STREQ(qsp_oh_get(&logged->oh, QSP_KW_USERNAME), "alice");
        routelogentry_free_ptr(&logged);
        // 0x100: no event, route log or copy.
        svcjournal_take();
        EXPECT_EQ(connector_addqe_and_log(cc, dst, entry(1102), ADDQE_NO_EVENT, nullptr), 0);
        EXPECT_FALSE(journal_has("event"));
        EXPECT_EQ(routelog_find("1102"), nullptr);
        qeinfo_db_shutdown();
    }
    drain(dst);
}

TEST_F(Queues, ProxyTargetThatIsFreeRefuses) {
    connector_t *src = test_connector(unique("q_px_src"), IN, 0);
    connector_t *dst = test_connector(unique("q_px_dst"), OUT, 0);
    connectorchild_t *cc = connector_createchild(src);
    connectorchild_t *partner = connector_createchild(dst);
    static int coupling;  // stands for the proxy coupling record
    cc->proxyinfo = reinterpret_cast<proxyinfo_t *>(&coupling);
    QE *qe = entry(1201);
    qe_option_addint(qe, QSP_KW_INSTANCE, partner->instance);
    EXPECT_EQ(connector_addqe_and_log(cc, dst, qe, 0, nullptr), 11);
    EXPECT_EQ(list_size(shared_list(dst)), 0);
    // A partner in a pairing takes it, with report request bit 0x20.
    mutex_lock(partner->threadlock);
    partner->proxy_state = PROXY_CONNECTED;
    mutex_unlock(partner->threadlock);
    qe = entry(1202);
    qe->wants_dlr = 1;
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_addint(qe, QSP_KW_INSTANCE, partner->instance);
    EXPECT_EQ(connector_addqe_and_log(cc, dst, qe, 0, nullptr), 0);
    EXPECT_EQ(test_dlr_field("1202", [](dlr_t *d) { return std::to_string(d->status); }), "33");
    test_dlr_drop("1202");
    cc->proxyinfo = nullptr;
    drain(dst);
}

TEST_F(Queues, CopyToGetsNewIdOriginalIdAndNoReport) {
    std::string copyname = unique("q_copy");
    connector_t *copy = test_connector(copyname, OUT, 0);
    connector_t *src = test_connector(unique("q_copy_src"), IN, 0, [&](connector_settings_t *d) {
        d->copy_to = xstrdup(copyname.c_str());
    });
    connector_t *dst = test_connector(unique("q_copy_dst"), OUT, 0);
    connectorchild_t *cc = connector_createchild(src);
    QE *qe = entry(1301);
    qe_option_addint(qe, QSP_KW_DLR, 5);
    qe->wants_dlr = 1;
    ASSERT_EQ(connector_addqe_and_log(cc, dst, qe, 0, nullptr), 0);
    auto copies = contents(shared_list(copy));
    ASSERT_EQ(copies.size(), 1u);
    QE *c = copies[0];
    EXPECT_NE(std::string(qe_id_s(c)), "");
    EXPECT_NE(std::string(qe_id_s(c)), "1301");
    EXPECT_EQ(opt(c, QSP_KW_ORIGINAL_ID), "1301");
    EXPECT_EQ(opt(c, QSP_KW_ORIGINAL_DLR), "5");
    EXPECT_EQ(qe_option_get(c, QSP_KW_DLR), nullptr);
    EXPECT_EQ(c->wants_dlr, 0);
    EXPECT_EQ(opt(c, QSP_KW_MESSAGE), "hello");
    // The original keeps its report request and is queued on its target.
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, 0), 5);
    EXPECT_EQ(contents(shared_list(dst)), std::vector<QE *>{qe});
    drain(copy);
    drain(dst);
}

// A new message the store cannot keep is refused (the client retries it),
// and nothing of it stays: no queue entry, no orphan, no report record. The
// in-memory store switched to fail, and the Tokyo Cabinet back end with its
// file not open.
TEST_F(Queues, FailedSaveRefusesANewMessageAndKeepsNothing) {
    connector_t *src = test_connector(unique("q_st_src"), IN, 0);
    connector_t *dst = test_connector(unique("q_st_dst"), OUT, 0);
    connectorchild_t *cc = connector_createchild(src);
    {
        // The report record the refused messages would leave behind.
        const int reports = dlr_count_all();
        QE *kept = entry(1400);
        qe_option_add(kept, QSP_KW_DESTADDR, "4470000");
        qe_option_addint(kept, QSP_KW_DLR, 1);
        kept->wants_dlr = 1;
        ASSERT_EQ(connector_addqe_and_log(cc, dst, kept, 0, nullptr), 0);
        EXPECT_EQ(dlr_count_all(), reports + 1);
        drain(dst);
    }
    struct Case {
        bool real_store;
        bool routed;
    };
    int n = 0;
    for (Case c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
        if (c.real_store)
            qe_db_setbackend(BACKEND_TC);
        else
            memstore_fail(true);
        const int reports = dlr_count_all();
        const int orphans = orphans_count();
        log_lines log;
        QE *qe = entry(1401 + n++);
        qe_option_add(qe, QSP_KW_DESTADDR, "4470000");
        qe_option_addint(qe, QSP_KW_DLR, 1);
        qe->wants_dlr = 1;
        qeid_t id{};
        EXPECT_EQ(connector_addqe_and_log(cc, c.routed ? dst : nullptr, qe, 0, &id), 1);
        std::string text = log.stop();
        memstore_install();
        EXPECT_EQ(count_of(text, " qe " + std::string(id.s) +
                                     " could not be stored and is refused with a temporary "
                                     "error\n"),
                  1)
            << text;
        EXPECT_EQ(count_of(text, "could not save qe " + std::string(id.s)), 1) << text;
        EXPECT_EQ(count_of(text, "kept queued in memory only"), 0) << text;
        EXPECT_TRUE(contents(shared_list(dst)).empty());
        EXPECT_EQ(orphans_count(), orphans);
        EXPECT_EQ(dlr_count_all(), reports);
    }
}

// An entry stored before keeps its record when a later save fails (a
// re-queue): it stays queued in memory and is sent.
TEST_F(Queues, FailedSaveOfAStoredEntryKeepsItQueuedAndItIsSent) {
    connector_t *dst = test_connector(unique("q_re_dst"), OUT, 0);
    connectorchild_t *sender = connector_createchild(dst);
    QE *qe = entry(1411);
    ASSERT_EQ(connector_addqe(dst, qe), 0);
    ASSERT_EQ(take(sender), qe);
    ASSERT_TRUE(memstore_has("1411"));
    memstore_fail(true);
    log_lines log;
    EXPECT_EQ(connector_addqe(dst, qe), 0);
    std::string text = log.stop();
    memstore_fail(false);
    EXPECT_EQ(count_of(text, "connector_add_to_list: " +
                                 std::string(connector_getdummychild(dst)->nameno) +
                                 " saving qe 1411 failed, kept queued in memory only\n"),
              1)
        << text;
    EXPECT_EQ(take(sender), qe);
    qe_free(qe);
}

// --- selection ----------------------------------------------------------------

TEST_F(Queues, HeldEntryIsTakenAtTheFirstWakeAfterItsTime) {
    connector_t *c = test_connector(unique("q_hold"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(1501);
    qe->holduntil = sysnow();
    struct timeval d;
    tv_assign(&d, 0, 300);
    tv_add(&qe->holduntil, &d);
    ASSERT_EQ(connector_addqe(c, qe), 0);
    auto start = steady_clock::now();
    EXPECT_EQ(take(cc, QM_WAIT), nullptr);
    auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_GE(waited, 280);
    EXPECT_LT(waited, 900);
    EXPECT_EQ(take(cc), qe);
    qe_free(qe);
}

// An enqueue wakes one instance that waits to take from the entry's queue,
// not every instance: the others sleep on (an instance waiting for room in
// its window is woken by its answers, never by an entry). States are set as
// the take sets them; the result is which instances were signalled.
TEST_F(Queues, AnEntryWakesOneWaitingTakerOfItsQueue) {
    constexpr int E = CC_TAKE_WAIT_ENTRY, N = CC_TAKE_WAIT_NONE, R = CC_TAKE_WAIT_ROOM;
    struct instance_t {
        int wait;
        const char *user;        // logged-in user on the incoming connector
        bool signalled;          // a wake-up not yet read
        int64_t look_at_us = 0;  // when it looks again by itself
    };
    struct row_t {
        const char *what;
        int type;
        const char *entry_user;  // the entry's queue: nullptr = shared
        std::vector<instance_t> instances;
        std::vector<bool> woken;
        int64_t hold_us = 0;  // the entry is held until then
        int sleepers = 1;     // sleepers wanted (entries listed together)
    };
    const std::vector<row_t> rows = {
        {"one of three sleepers",
         OUT,
         nullptr,
         {{E, nullptr, false}, {E, nullptr, false}, {E, nullptr, false}},
         {true, false, false}},
        {"a sleeper rather than the busy",
         OUT,
         nullptr,
         {{N, nullptr, false}, {E, nullptr, false}},
         {false, true}},
        {"a second entry: the next sleeper",
         OUT,
         nullptr,
         {{E, nullptr, true}, {E, nullptr, false}},
         {true, true}},
        {"woken and not yet looking: enough",
         OUT,
         nullptr,
         {{E, nullptr, true}, {N, nullptr, false}},
         {true, false}},
        {"none sleeps: all but those waiting for room",
         OUT,
         nullptr,
         {{N, nullptr, false}, {R, nullptr, false}, {N, nullptr, false}},
         {true, false, true}},
        {"the user's sleeper, not another user's",
         IN,
         "B",
         {{E, "A", false}, {E, "B", false}},
         {false, true}},
        {"the user's busy instance, not another user's sleeper",
         IN,
         "B",
         {{E, "A", false}, {N, "B", false}},
         {false, true}},
        {"a shared report: any user's sleeper",
         IN,
         nullptr,
         {{E, "A", false}, {E, "B", false}},
         {true, false}},
        {"held past the sleeper's own look: none",
         IN,
         "B",
         {{E, "B", false, 5000000}},
         {false},
         6000000},
        {"held, but the sleeper looks later: woken",
         IN,
         "B",
         {{E, "B", false, 7000000}},
         {true},
         6000000},
        {"held, the sleeper's look unknown: woken", IN, "B", {{E, "B", false, 0}}, {true}, 6000000},
        {"entries for two: two of three sleepers",
         OUT,
         nullptr,
         {{E, nullptr, false}, {N, nullptr, false}, {E, nullptr, false}, {E, nullptr, false}},
         {true, false, true, false},
         0,
         2},
        {"entries for two, one already woken: two more",
         OUT,
         nullptr,
         {{E, nullptr, true}, {E, nullptr, false}, {E, nullptr, false}},
         {true, true, true},
         0,
         2},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        connector_t *c = test_connector(unique("q_wake"), row.type, 0);
        std::vector<connectorchild_t *> ccs;
        std::vector<std::unique_ptr<session>> sessions;
        for (const instance_t &i : row.instances) {
            connectorchild_t *cc = connector_createchild(c);
            if (i.user != nullptr)
                sessions.push_back(std::make_unique<session>(cc, i.user, nullptr));
            cc->take_wait = i.wait;
            cc->take_look_at_us = i.look_at_us;
            cc->work_signalled = i.signalled;
            ccs.push_back(cc);
        }
        connector_wakeup_entries(c, row.entry_user, row.hold_us, row.sleepers);
        for (size_t k = 0; k < ccs.size(); k++) {
            EXPECT_EQ(ccs[k]->work_signalled.load(), row.woken[k]) << "instance " << k;
            ccs[k]->take_wait = N;
            ccs[k]->take_look_at_us = 0;
        }
    }
}

// A mail connector's instances each serve a domain: an entry wakes them all
// to look, since only the take knows which domain it belongs to.
TEST_F(Queues, AnEntryForAMailConnectorWakesEveryInstance) {
    connector_t *c = test_connector(unique("q_wake_mx"), OUT, 0);
    connector_setflags(c, 0, CONNECTOR_F0_MX);
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    a->take_wait = CC_TAKE_WAIT_ENTRY;
    b->take_wait = CC_TAKE_WAIT_ENTRY;
    connector_wakeup_entry(c, nullptr, 0);
    EXPECT_TRUE(a->work_signalled.load());
    EXPECT_TRUE(b->work_signalled.load());
    a->take_wait = CC_TAKE_WAIT_NONE;
    b->take_wait = CC_TAKE_WAIT_NONE;
}

// Takers asleep in the take on a queue: each entry goes out through the one
// woken, and an instance sleeps on for as long as the others keep up.
TEST_F(Queues, SleepingTakersTakeEveryEntryWhenWokenOneAtATime) {
    connector_t *c = test_connector(unique("q_wake_threads"), OUT, 0);
    constexpr int T = 3, M = 200;
    std::vector<connectorchild_t *> ccs;
    for (int i = 0; i < T; i++) ccs.push_back(connector_createchild(c));
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (connectorchild_t *cc : ccs)
        threads.emplace_back([&, cc] {
            connectorthread_t *ct = connectorthread_create(cc, 0);
            while (!stop.load()) {
                ct_update2(ct, 0);
                if (QE *qe = ct_takeorwait(ct, QM_WAIT, nullptr)) {
                    qe_free(qe);
                    taken++;
                }
            }
            connectorthread_free(ct);
        });
    for (int m = 0; m < M; m++) {
        ASSERT_EQ(connector_addqe(c, entry(3000 + m)), 0);
        if (m % 20 == 0) std::this_thread::yield();
    }
    // Every entry is taken long before a sleeper's own one-second look.
    const auto give_up = steady_clock::now() + std::chrono::seconds(5);
    while (taken.load() < M && steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(taken.load(), M);
    // One at a time, each to takers all asleep again: a wake-up lost would
    // leave the entry for a sleeper's own look a second later, and twenty
    // of those outlast the limit.
    constexpr int ONE_BY_ONE = 20;
    const auto limit = steady_clock::now() + std::chrono::seconds(8);
    for (int m = 0; m < ONE_BY_ONE && steady_clock::now() < limit; m++) {
        while (std::any_of(ccs.begin(), ccs.end(),
                           [](connectorchild_t *cc) {
                               return cc->take_wait.load() != CC_TAKE_WAIT_ENTRY;
                           }) &&
               steady_clock::now() < limit)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_EQ(connector_addqe(c, entry(4000 + m)), 0);
        while (taken.load() < M + m + 1 && steady_clock::now() < limit)
            std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(taken.load(), M + ONE_BY_ONE);
    stop = true;
    for (connectorchild_t *cc : ccs) cc_wakeup(cc, 0);
    for (std::thread &t : threads) t.join();
}

// Entries held until later do not hide a due one behind them: of every
// priority the take visits only up to the first held entry, and the
// earliest hold of all becomes the time to look again.
TEST_F(Queues, HeldEntriesOfEachPriorityAreSkippedAndTheEarliestHoldIsNext) {
    connector_t *c = test_connector(unique("q_heldprio"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    const struct timeval now = sysnow();
    std::vector<QE *> held;
    struct timeval earliest {};
    for (int prio : {1, 3}) {
        for (int i = 0; i < 200; i++) {
            QE *qe = entry(1700 + prio * 1000 + i);
            qe_option_replaceint(qe, QSP_KW_QPRIORITY, prio);
            qe->holduntil = now;
            qe->holduntil.tv_sec += 60 + i - prio;
            if (prio == 3 && i == 0) earliest = qe->holduntil;
            ASSERT_EQ(connector_addqe(c, qe), 0);
            held.push_back(qe);
        }
    }
    struct timeval next = now;
    next.tv_sec += 3600;
    EXPECT_EQ(take(cc, 0, 0, &next), nullptr);
    EXPECT_EQ(tv_compare(&next, &earliest), 0) << next.tv_sec << " " << earliest.tv_sec;
    // Due entries at a priority between and after the held ones.
    QE *due2 = entry(1690);
    qe_option_replaceint(due2, QSP_KW_QPRIORITY, 2);
    QE *due5 = entry(1691);
    qe_option_replaceint(due5, QSP_KW_QPRIORITY, 5);
    ASSERT_EQ(connector_addqe(c, due5), 0);
    ASSERT_EQ(connector_addqe(c, due2), 0);
    EXPECT_EQ(take(cc), due2);
    EXPECT_EQ(take(cc), due5);
    EXPECT_EQ(take(cc), nullptr);
    // Once due (the take's clock moved on), held entries come in order.
    EXPECT_EQ(take(cc, 0, 3600 * 1000), held[0]);
    EXPECT_EQ(take(cc, 0, 3600 * 1000), held[1]);
    qe_free(due2);
    qe_free(due5);
    qe_free(held[0]);
    qe_free(held[1]);
}

TEST_F(Queues, PinsAndProxyInstances) {
    connector_t *c = test_connector(unique("q_pin"), OUT, 0);
    connectorchild_t *i0 = connector_createchild(c);
    connectorchild_t *i1 = connector_createchild(c);
    connectorchild_t *i2 = connector_createchild(c);
    ASSERT_EQ(i2->instance, 2);
    QE *pin2 = entry(1601);
    qe_option_addint(pin2, QSP_KW_INSTANCE, 2);
    connector_addqe(c, pin2);
    EXPECT_EQ(take(i1), nullptr);
    EXPECT_EQ(take(i0), nullptr);
    EXPECT_EQ(take(i2), pin2);
    qe_free(pin2);
    // An instance in a proxy pairing takes only what is pinned to it.
    mutex_lock(i1->threadlock);
    i1->proxy_state = PROXY_CONNECTED;
    mutex_unlock(i1->threadlock);
    QE *free_entry = entry(1602);
    QE *pin1 = entry(1603);
    qe_option_addint(pin1, QSP_KW_INSTANCE, 1);
    connector_addqe(c, free_entry);
    connector_addqe(c, pin1);
    EXPECT_EQ(take(i1), pin1);
    EXPECT_EQ(take(i1), nullptr);
    EXPECT_EQ(take(i0), free_entry);
    mutex_lock(i1->threadlock);
    i1->proxy_state = PROXY_FREE;
    mutex_unlock(i1->threadlock);
    qe_free(pin1);
    qe_free(free_entry);
}

TEST_F(Queues, ReportForAnotherLiveConnectionOfTheUser) {
    connector_t *c = test_connector(unique("q_rip"), IN, 0);
    connectorchild_t *s1 = connector_createchild(c);
    connectorchild_t *s2 = connector_createchild(c);
    connectorchild_t *other = connector_createchild(c);
    session a(s1, "U", "10.0.0.1");
    session b(s2, "U", "10.0.0.2");
    session x(other, "A", "10.0.0.3");
    QE *report = entry(1701);
    qe_option_addint(report, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_add(report, QSP_KW_XUSERNAME, "U");
    qe_option_add(report, QSP_KW_REMOTEIP_OUT, "10.0.0.1");
    connector_addqe(c, report);
    EXPECT_EQ(take(other), nullptr);  // user A's session never sees U's list
    EXPECT_EQ(take(s2), nullptr);     // for the session from 10.0.0.1
    a.logout();
    EXPECT_EQ(take(s2), report);
    connector_addqe(c, report);
    session a2(s1, "U", "10.0.0.1");
    EXPECT_EQ(take(s1), report);  // its own address: "my dlr"
    qe_free(report);
    // The user's list first, then the shared list.
    QE *shared = entry(1702);
    QE *mine = entry(1703);
    qe_option_add(mine, QSP_KW_XUSERNAME, "U");
    connector_addqe(c, shared);
    connector_addqe(c, mine);
    EXPECT_EQ(take(s2), mine);
    EXPECT_EQ(take(s2), shared);
    qe_free(mine);
    qe_free(shared);
}

int reroute_to(const char *, QE *, throttling_result_t *r) {
    const char *target = getenv("VORN_TEST_REROUTE");
    snprintf(r->reroute, sizeof r->reroute, "%s", target != nullptr ? target : "");
    return THROTTLING_REROUTE;
}

int reject(const char *, QE *, throttling_result_t *r) {
    snprintf(r->text, sizeof r->text, "%s", "too fast");
    return THROTTLING_REJECT;
}

int drop(const char *, QE *, throttling_result_t *) {
    return THROTTLING_DROP;
}

int delay_two(const char *, QE *, throttling_result_t *r) {
    r->delay = 2;
    return THROTTLING_PASS;
}

TEST_F(Queues, OutgoingThrottlingVerdicts) {
    std::string name = unique("q_thr");
    connector_t *c = test_connector(name, OUT, 0);
    std::string othername = unique("q_thr_other");
    connector_t *other = test_connector(othername, OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    // REROUTE to itself: a pass, sent at once.
    setenv("VORN_TEST_REROUTE", name.c_str(), 1);
    throttling_set_test_verdict(reroute_to);
    QE *qe = entry(1801);
    connector_addqe(c, qe);
    EXPECT_EQ(take(cc), qe);
    // REROUTE to another connector: queued there.
    setenv("VORN_TEST_REROUTE", othername.c_str(), 1);
    connector_addqe(c, qe);
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_EQ(contents(shared_list(other)), std::vector<QE *>{qe});
    // It took no room a move back reserved: the room left for those stays
    // as the queue says.
    EXPECT_EQ(other->moving_in, 0);
    drain(other);
    // REJECT: finished as rejected with the throttle's text.
    throttling_set_test_verdict(reject);
    qe = entry(1802);
    connector_addqe(c, qe);
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_TRUE(journal_has("event " + std::string(cc->nameno) + " 4 1802 0x0 6 0 too fast"));
    EXPECT_TRUE(journal_has("notify_throttle " + std::string(cc->nameno) + " too fast"));
    EXPECT_FALSE(memstore_has("1802"));
    // A pass with a delay: back in the list, held on the system clock.
    throttling_set_test_verdict(delay_two);
    qe = entry(1803);
    connector_addqe(c, qe);
    struct timeval before = sysnow();
    EXPECT_EQ(take(cc), nullptr);
    ASSERT_EQ(contents(shared_list(c)), std::vector<QE *>{qe});
    EXPECT_GE(qe->holduntil.tv_sec, before.tv_sec + 2);
    EXPECT_LE(qe->holduntil.tv_sec, before.tv_sec + 3);
    throttling_set_test_verdict(nullptr);
    EXPECT_EQ(take(cc, 0, 3000), qe);
    qe_free(qe);
    unsetenv("VORN_TEST_REROUTE");
}

// The instance whose selection ends a throttled entry, and what the end saw.
connectorchild_t *ending_cc = nullptr;
bool cond_held_at_end = false;

// Ends like a rejected entry whose report routes back to its own connector:
// queueing the report wakes every instance of it, the selecting one too.
void report_back_home(connectorchild_t *, QE *, int) {
    if (pthread_mutex_trylock(&ending_cc->cond->mutex) != 0) {
        cond_held_at_end = true;  // waking it now would wait for ever
        return;
    }
    pthread_mutex_unlock(&ending_cc->cond->mutex);
    QE *report = entry(1852);
    qe_option_replaceint(report, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    connector_addqe(ending_cc->connector, report);
}

TEST_F(Queues, ThrottledEntryEndsAfterTheSelectionLetsGo) {
    struct {
        throttling_test_t verdict;
        int flags;  // QM_LOCKED: the serving loop's selection, under its lock
    } cases[] = {{reject, 0}, {drop, 0}, {reject, QM_LOCKED}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.flags);
        connector_t *c = test_connector(unique("q_thr_end"), OUT, 0);
        connectorchild_t *cc = connector_createchild(c);
        ending_cc = cc;
        cond_held_at_end = false;
        QE *qe = entry(1851);
        qe->dlr_post_response = report_back_home;
        connector_addqe(c, qe);
        // As the serving loop does before it selects: the next wake-up locks.
        cc->work_signalled = false;
        throttling_set_test_verdict(k.verdict);
        if ((k.flags & QM_LOCKED) != 0) zuvcond_lock(cc->cond);
        EXPECT_EQ(take(cc, k.flags), nullptr);
        if ((k.flags & QM_LOCKED) != 0) zuvcond_unlock(cc->cond);
        throttling_set_test_verdict(nullptr);
        EXPECT_FALSE(cond_held_at_end);
        EXPECT_TRUE(journal_has("end " + std::string(cc->nameno) + " 1851 6 0"));
        EXPECT_TRUE(journal_has("notify_throttle " + std::string(cc->nameno)));
        std::vector<QE *> left = contents(shared_list(c));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_STREQ(qe_id_s(left[0]), "1852");
        drain(c);
        svcjournal_take();
    }
}

TEST_F(Queues, HoldForcedCloseAndReceiveOnlyUsersTakeNothing) {
    connector_t *c = test_connector(unique("q_no"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(1901);
    connector_addqe(c, qe);
    struct {
        int word, flag;
    } cases[] = {{0, CONNECTOR_F0_HOLD}, {1, CONNECTOR_F1_FORCED_CLOSE}};
    for (auto &k : cases) {
        connector_setflags(c, k.word, k.flag);
        EXPECT_EQ(take(cc), nullptr);
        EXPECT_EQ(take(cc, QM_IGNORE_HOLD), nullptr);
        connector_clearflags(c, k.word, k.flag);
    }
    EXPECT_EQ(list_size(shared_list(c)), 1);
    // The snapshot's HOLD alone is ignored when draining.
    struct timeval now = sysnow(), next = now;
    int snap[3] = {CONNECTOR_F0_HOLD, 0, 0};
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, snap, &next), nullptr);
    EXPECT_EQ(connector_getqeorwait(cc, QM_IGNORE_HOLD, nullptr, &now, snap, &next), qe);
    qe_free(qe);

    // A receive-only user takes nothing, unless a client asked for one.
    connector_t *in = test_connector(unique("q_rx"), IN, 0);
    connectorchild_t *rx = connector_createchild(in);
    session s(rx, "R", "10.0.0.9", ACCESSUSER_F_RX);
    QE *a = entry(1902);
    QE *b = entry(1903);
    connector_addqe(in, a);
    connector_addqe(in, b);
    log_lines log;
    EXPECT_EQ(take(rx), nullptr);
    cc_setflags(rx, CC_SEND_ONE);
    EXPECT_EQ(take(rx), a);
    EXPECT_EQ(cc_getflags(rx) & CC_SEND_ONE, 0);
    EXPECT_EQ(take(rx), nullptr);
    std::string text = log.stop();
    EXPECT_NE(text.find("connectorchild_can_send: " + std::string(rx->nameno) +
                        " user R is RX, send prohibited\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("connectorchild_found: " + std::string(rx->nameno) +
                        " one message sent, clearing the ONE flag\n"),
              std::string::npos);
    // An incoming instance without a user takes nothing either.
    s.logout();
    EXPECT_EQ(take(rx), nullptr);
    qe_free(a);
    drain(in);
}

TEST_F(Queues, DeliveryTimeAndPreferredRoutes) {
    connector_t *c = test_connector(unique("q_del"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    connector_setflags(c, 0, CONNECTOR_F0_USEDELTIME);
    QE *later = entry(2001);
    qe_option_addtime(later, QSP_KW_DELTIME, xgetsecs2("test") + 3600);
    connector_addqe(c, later);
    EXPECT_EQ(take(cc), nullptr);
    connector_clearflags(c, 0, CONNECTOR_F0_USEDELTIME);
    EXPECT_EQ(take(cc), later);
    qe_free(later);

    // A usable preferred route takes the entry back (no MAXQUEUESIZE, as a
    // section without the key: a limit of 0 would leave it no room).
    connector_t *pref = test_connector(unique("q_pref"), OUT, 0, [](connector_settings_t *d) {
        d->maxqueuesize = d->maxqueuesize_soft = -1;
    });
    connector_createchild(pref);  // an IDLE instance: usable
    QE *qe = entry(2002);
    qe->preferredroute = pbuf_create(1, 0, PBUF_NOFREE);
    pbuf_append(qe->preferredroute, pref);
    connector_addqe(c, qe);
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_EQ(contents(shared_list(pref)), std::vector<QE *>{qe});
    // Forced closed, it is not usable: the entry stays here.
    drain(pref);
    qe = entry(2003);
    qe->preferredroute = pbuf_create(1, 0, PBUF_NOFREE);
    pbuf_append(qe->preferredroute, pref);
    connector_setflags(pref, 1, CONNECTOR_F1_FORCED_CLOSE);
    connector_addqe(c, qe);
    EXPECT_EQ(take(cc), qe);
    connector_clearflags(pref, 1, CONNECTOR_F1_FORCED_CLOSE);
    qe_free(qe);
}

TEST_F(Queues, CurrentEntry) {
    connector_t *c = test_connector(unique("q_cur"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(2101);
    EXPECT_EQ(cc_swap_qe(cc, qe), nullptr);
    QE *another = entry(2102);
    connector_clearcurrent(cc, another);  // another entry: nothing changes
    EXPECT_EQ(cc->qe, qe);
    qe_free(another);
    // Named, it only leaves the slot: whoever named it holds it.
    connector_clearcurrent(cc, qe);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_TRUE(svcjournal_find("end ").empty());
    qe_free(qe);
}

// An entry cleared from the slot without being named, or failed there for a
// missing domain, goes through the retry rules: with a scheme that retries
// every message failure and MAXTRIES 2 it is queued once more, then ends
// failed once. Without a scheme a failed entry ends at once, but a cleared
// one (its session ended; it did not fail) goes back to the queue untried.
TEST_F(Queues, CurrentEntryFollowsTheRetryScheme) {
    struct Case {
        const char *what;
        bool fail;          // connector_failcurrent, else connector_clearcurrent(cc, none)
        bool scheme;        // "M* * 0 0 0 0 1" (retry, no hold) and MAXTRIES 2
        const char *event;  // without a scheme: the end's event line after the entry id
    } cases[] = {
        {"cleared", false, true, nullptr},
        {"failed", true, true, nullptr},
        {"cleared, no scheme", false, false, nullptr},
        {"failed, no scheme", true, false, " 0x0 3 501 Domain Missing"},
    };
    int id = 2110;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        svcjournal_take();
        connector_t *c = test_connector(unique("q_cur_rt"), OUT, 0, [&k](connector_settings_t *d) {
            if (!k.scheme) return;
            d->qemaxtries = 2;
            ASSERT_EQ(connector_retryscheme_load_line(&d->retryscheme, "M* * 0 0 0 0 1"), 0);
        });
        connectorchild_t *cc = connector_createchild(c);
        const std::string qid = std::to_string(++id);
        const std::string end = std::string("end ") + cc->nameno + " " + qid + " 3 ";
        auto drop = [&] {
            if (k.fail)
                connector_failcurrent(cc);
            else
                connector_clearcurrent(cc, nullptr);
            EXPECT_EQ(cc->qe, nullptr);
        };
        QE *qe = entry(std::stoll(qid));
        cc_swap_qe(cc, qe);
        drop();
        if (k.scheme) {
            // Retried: queued again, not ended.
            EXPECT_EQ(svcjournal_find(std::string("retryqe ") + cc->nameno + " " + qid).size(), 1u);
            EXPECT_TRUE(svcjournal_find(end).empty());
            if (k.fail) {
                EXPECT_EQ(opt(qe, QSP_KW_REASON), "501");
            }
            ASSERT_EQ(take(cc), qe);
            cc_swap_qe(cc, qe);
            drop();
        } else if (k.event == nullptr) {
            // Back in the queue as it was: no try counted, nothing ended.
            EXPECT_TRUE(svcjournal_find("retryqe ").empty());
            EXPECT_TRUE(svcjournal_find(end).empty());
            EXPECT_EQ(qe_gettries(qe), 0);
            EXPECT_EQ(take(cc), qe);
            qe_free2(qe, 0);
            continue;
        } else {
            EXPECT_TRUE(svcjournal_find("retryqe ").empty());
            EXPECT_TRUE(journal_has(std::string("event ") + cc->nameno + " 4 " + qid + k.event));
        }
        EXPECT_EQ(svcjournal_find(end).size(), 1u);
        EXPECT_EQ(take(cc), nullptr);
    }
}

// A selection that finds the queue empty starts the adaptive window afresh
// (and drops a window record the connector does not use); one that takes an
// entry keeps it. The thread snapshot's window limits follow the record.
TEST_F(Queues, EmptyQueueResetsTheWindow) {
    connector_t *c = test_connector(unique("q_ws"), OUT, 0, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 5;
        d->opsmaxpending = 6;
    });
    connector_setflags(c, 1, CONNECTOR_F1_WINDOW_AUTO);
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    auto grow = [cc] {
        cc_windowsize_init(cc, 2);
        mutex_lock(cc->threadlock);
        cc->wsinfo->ws = 7;
        cc->wsinfo->wsmax = 7;
        cc->wsinfo->delta = -1;
        mutex_unlock(cc->threadlock);
    };
    grow();
    ct_update(ct);
    EXPECT_EQ(ct->opsmaxoutstanding, 7);
    EXPECT_EQ(ct->opsmaxpending, 7);
    QE *qe = entry(2201);
    connector_addqe(c, qe);
    ASSERT_EQ(take(cc), qe);
    ASSERT_NE(cc->wsinfo, nullptr);
    EXPECT_EQ(cc->wsinfo->ws, 7);
    qe_free(qe);
    EXPECT_EQ(take(cc), nullptr);
    ASSERT_NE(cc->wsinfo, nullptr);
    EXPECT_EQ(cc->wsinfo->ws, 1);
    EXPECT_EQ(cc->wsinfo->wsmax, 0);
    EXPECT_EQ(cc->wsinfo->delta, 1);
    ct_update(ct);
    EXPECT_EQ(ct->opsmaxoutstanding, 1);
    // A waiting-only call finds nothing too.
    grow();
    EXPECT_EQ(take(cc, QM_WAIT_ONLY), nullptr);
    EXPECT_EQ(cc->wsinfo->ws, 1);
    // Without an adaptive window the configured limits hold.
    connector_clearflags(c, 1, CONNECTOR_F1_WINDOW_AUTO);
    grow();
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_EQ(cc->wsinfo, nullptr);
    ct_update(ct);
    EXPECT_EQ(ct->opsmaxoutstanding, 5);
    EXPECT_EQ(ct->opsmaxpending, 6);
    connectorthread_free(ct);
}

TEST_F(Queues, MailConnectorTakesItsDomainFirstThenReservesAnother) {
    dns_init_values();
    connector_t *c = test_connector(unique("q_mx"), OUT, 0, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMTP;
    });
    connector_setflags(c, 0, CONNECTOR_F0_MX);
    connectorchild_t *cc = connector_createchild(c);
    domaininfo_t *x = dns_getlockeddomain("x.example", nullptr);
    ASSERT_NE(x, nullptr);
    dns_domainunlock(x);
    cc->domaininfo = x;
    QE *to_y = entry(10001);
    qe_option_add(to_y, QSP_KW_DESTADDR, "a@y.example");
    QE *to_x = entry(10002);
    qe_option_add(to_x, QSP_KW_DESTADDR, "b@x.example");
    QE *nowhere = entry(10003);
    qe_option_add(nowhere, QSP_KW_DESTADDR, "no-domain");
    for (QE *qe : {to_y, to_x, nowhere}) connector_addqe(c, qe);
    struct timeval now = sysnow(), next = now;
    domaininfo_t *dom = nullptr;
    // The session's own domain first, although another entry is ahead.
    EXPECT_EQ(connector_getqeorwait(cc, 0, &dom, &now, nullptr, &next), to_x);
    EXPECT_EQ(dom, nullptr);
    // Then the entry reserved for another domain, with that domain.
    EXPECT_EQ(connector_getqeorwait(cc, 0, &dom, &now, nullptr, &next), to_y);
    ASSERT_NE(dom, nullptr);
    EXPECT_STREQ(dom->domainname, "y.example");
    // An address without a domain is never approved.
    dom = nullptr;
    EXPECT_EQ(connector_getqeorwait(cc, 0, &dom, &now, nullptr, &next), nullptr);
    EXPECT_EQ(contents(shared_list(c)), std::vector<QE *>{nowhere});
    cc->domaininfo = nullptr;
    qe_free(to_x);
    qe_free(to_y);
    drain(c);
}

// --- merging -------------------------------------------------------------------

QE *part(int64_t id, int ref, int max, int seq, const char *text) {
    QE *qe = entry(id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "123");
    qe_option_add(qe, QSP_KW_DESTADDR, "456");
    qe_option_replace(qe, QSP_KW_MESSAGE, text);
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatmax = max;
    qe->udh->concatseq = seq;
    return qe;
}

class QueuesMerge : public Queues {
protected:
    void SetUp() override {
        Queues::SetUp();
        c = test_connector(unique("q_merge"), OUT, 0);
        connector_setflags(c, 1, CONNECTOR_F1_MERGE);
        cc = connector_createchild(c);
    }
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
};

TEST_F(QueuesMerge, PartsInAnyOrderGiveOneEntry) {
    vbuf_t key;
    vbuf_init0(&key);
    QE *p2 = part(3001, 17, 3, 2, "bb");
    connector_build_mergekey(cc, p2, &key);
    EXPECT_STREQ(vbuf_tostring(&key), "123/456/17/3");
    vbuf_freeptr(&key);
    QE *p1 = part(3002, 17, 3, 1, "aa");
    QE *p3 = part(3003, 17, 3, 3, "cc");
    connector_addqe(c, p2);
    EXPECT_EQ(take(cc), nullptr);
    connector_addqe(c, p1);
    EXPECT_EQ(take(cc), nullptr);
    connector_addqe(c, p3);
    QE *merged = take(cc);
    ASSERT_NE(merged, nullptr);
    EXPECT_NE(merged, p1);
    EXPECT_EQ(opt(merged, QSP_KW_MESSAGE), "aabbcc");
    EXPECT_NE(std::string(qe_id_s(merged)), "");
    ASSERT_EQ(pbuf_size(merged->parts), 3);
    EXPECT_EQ(pbuf_getat(merged->parts, 0), p1);
    EXPECT_EQ(pbuf_getat(merged->parts, 1), p2);
    EXPECT_EQ(pbuf_getat(merged->parts, 2), p3);
    ASSERT_NE(merged->udh, nullptr);
    EXPECT_EQ(merged->udh->concatref, -1);
    EXPECT_EQ(merged->udh->concatmax, -1);
    EXPECT_EQ(merged->udh->concatseq, -1);
    EXPECT_EQ(tree_count(c->parts), 0);
    // Finishing the merged entry finishes its parts with it.
    connector_terminateqe2(cc, merged, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_DELIVERED, 0, nullptr);
    EXPECT_TRUE(journal_has("event " + std::string(cc->nameno) + " 4 3002"));
    EXPECT_EQ(list_size(shared_list(c)), 0);
}

// The parts of a merged entry count as taken until it is written to the
// peer; then they leave the total queue size with it, and a retry lists
// each part again, counted once more.
TEST_F(QueuesMerge, WrittenMergedEntryTakesItsPartsOutOfTheCount) {
    const int before = connectors_queuedsize();
    connector_addqe(c, part(3201, 19, 2, 2, "bb"));
    EXPECT_EQ(take(cc), nullptr);
    connector_addqe(c, part(3202, 19, 2, 1, "aa"));
    QE *merged = take(cc);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(pbuf_size(merged->parts), 2);
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    queue_index_written(merged);
    EXPECT_EQ(connectors_queuedsize() - before, 0);
    const struct timeval now = {0, 0};
    connector_retryqe_delay(cc, merged, &now);
    EXPECT_EQ(list_size(shared_list(c)), 2);
    EXPECT_EQ(connectors_queuedsize() - before, 2);
}

TEST_F(QueuesMerge, SecondCopyOfAPartSendsTheFirstAlone) {
    QE *first = part(3101, 18, 2, 2, "x");
    QE *second = part(3102, 18, 2, 2, "y");
    connector_addqe(c, first);
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_NE(qe_ismerging(first), 0);
    connector_addqe(c, second);
    log_lines log;
    EXPECT_EQ(take(cc), first);
    std::string text = log.stop();
    EXPECT_EQ(qe_ismerging(first), 0);
    EXPECT_NE(text.find("connector_merge: " + std::string(cc->nameno) +
                        " part 1 has already been seen, sending qe 3101 as is\n"),
              std::string::npos)
        << text;
    qe_free(first);
    // The second copy leaves the table when it is finished elsewhere.
    connector_unmerge(cc, second);
    EXPECT_EQ(tree_count(c->parts), 0);
    qe_free(second);
}

TEST_F(QueuesMerge, LonePartLeavesAfterMergeExpires) {
    connector_set_merge_expires(2);
    QE *p = part(3201, 19, 2, 1, "lone");
    connector_addqe(c, p);
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_EQ(take(cc, 0, 900), nullptr);  // not yet
    QE *got = take(cc, 0, 3100);
    EXPECT_EQ(got, p);
    EXPECT_EQ(qe_ismerging(p), 0);
    EXPECT_EQ(tree_count(c->parts), 0);
    qe_free(p);
}

// Shutdown without PERSISTFILES stores what is queued, and so the parts an
// instance holds for merging, which are in no list: else they are gone after
// the restart.
TEST_F(QueuesMerge, ShutdownFlushStoresPartsHeldForMerging) {
    const int saved_persist = persistfiles;
    persistfiles = 0;
    connector_addqe(c, part(3101, 21, 3, 1, "aa"));
    connector_addqe(c, part(3102, 21, 3, 3, "cc"));
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_EQ(take(cc), nullptr);
    EXPECT_EQ(memstore_count(), 0);
    queues_flush(1);
    persistfiles = saved_persist;
    EXPECT_TRUE(memstore_has("3101"));
    EXPECT_TRUE(memstore_has("3102"));
    // The merge table let them go: a new first part starts a new record.
    connector_addqe(c, part(3103, 21, 3, 1, "aa"));
    EXPECT_EQ(take(cc), nullptr);
    queues_flush(0);
}

TEST_F(QueuesMerge, WhatIsNotAPartPassesUnchanged) {
    struct {
        int ref, max, seq;
        bool merge_flag;
    } cases[] = {{20, 3, 0, true}, {21, 3, 4, true}, {22, 1, 1, true}, {23, 2, 1, false}};
    int64_t id = 3300;
    for (auto &k : cases) {
        if (!k.merge_flag) connector_clearflags(c, 1, CONNECTOR_F1_MERGE);
        QE *p = part(++id, k.ref, k.max, k.seq, "t");
        connector_addqe(c, p);
        EXPECT_EQ(take(cc), p) << k.ref;
        EXPECT_EQ(opt(p, QSP_KW_MESSAGE), "t");
        qe_free(p);
    }
    QE *plain = entry(++id);
    connector_setflags(c, 1, CONNECTOR_F1_MERGE);
    connector_addqe(c, plain);
    EXPECT_EQ(take(cc), plain);
    qe_free(plain);
    EXPECT_EQ(tree_count(c->parts), 0);
}

// --- administration ---------------------------------------------------------------

vbuf_t name_of(const char *user) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, user);
    return v;
}

TEST_F(Queues, AnotherUsersMessageIsNotFoundAndStaysUntouched) {
    connector_t *c = test_connector(unique("q_own"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(4001, "alice");
    qe->holduntil = sysnow();
    struct timeval held = qe->holduntil;
    connector_addqe(c, qe);
    vbuf_t bob = name_of("bob"), alice = name_of("alice"), nobody = name_of("");
    qsp_oh_t reply;
    qsp_oh_init(&reply, 0);
    EXPECT_EQ(connector_query(cc, "4001", &reply, &bob, 0), 7);
    EXPECT_EQ(connector_query(cc, "4001", &reply, &nobody, 0), 7);
    EXPECT_EQ(connector_delete_message(cc, "4001", &bob, 0), 7);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    vbuf_append(&ct->username, "bob");
    EXPECT_EQ(ct_reschedule_message(ct, 0, "4001", 100, nullptr), 7);
    EXPECT_EQ(connector_getqefromid(cc, "4001"), nullptr);
    EXPECT_EQ(contents(shared_list(c)), std::vector<QE *>{qe});
    EXPECT_EQ(tv_compare(&qe->holduntil, &held), 0);
    EXPECT_TRUE(memstore_has("4001"));
    // The owner, and an administrator, find it.
    EXPECT_EQ(connector_query(cc, "4001", &reply, &alice, 0), 0);
    EXPECT_STREQ(qsp_oh_get2(&reply, QSP_KW_STATUS, nullptr), "8");
    EXPECT_EQ(contents(shared_list(c)), std::vector<QE *>{qe});
    EXPECT_EQ(connector_delete_message(cc, "4001", &bob, 1), 0);
    EXPECT_EQ(list_size(shared_list(c)), 0);
    EXPECT_FALSE(memstore_has("4001"));
    EXPECT_TRUE(journal_has("event " + std::string(cc->nameno) + " 15 4001 0x1 4"));
    // Clearing a user's messages leaves everybody else's.
    QE *keep = entry(4003, "bob");
    for (QE *e : {entry(4002, "alice"), keep, entry(4004, "alice")}) connector_addqe(c, e);
    EXPECT_EQ(connector_deletemessages(c, &alice, 0), 0);
    EXPECT_EQ(contents(shared_list(c)), std::vector<QE *>{keep});
    EXPECT_EQ(connector_deletemessages(nullptr, &alice, 0), -1);
    drain(c);
    qsp_oh_destroy(&reply);
    connectorthread_free(ct);
    vbuf_freeptr(&bob);
    vbuf_freeptr(&alice);
    vbuf_freeptr(&nobody);
}

TEST_F(Queues, OrphanIsReportedWithStatusNineAndStaysOrphan) {
    connector_t *src = test_connector(unique("q_orph"), IN, 0);
    connectorchild_t *cc = connector_createchild(src);
    QE *qe = entry(4101, "alice");
    ASSERT_EQ(connector_addqe_and_log(cc, nullptr, qe, 0, nullptr), 0);
    vbuf_t alice = name_of("alice"), bob = name_of("bob");
    qsp_oh_t reply;
    qsp_oh_init(&reply, 0);
    EXPECT_EQ(connector_query(cc, "4101", &reply, &bob, 0), 7);
    EXPECT_EQ(connector_query(cc, "4101", &reply, &alice, 0), 0);
    EXPECT_STREQ(qsp_oh_get2(&reply, QSP_KW_STATUS, nullptr), "9");
    EXPECT_EQ(orphans_count(), 1);
    int err = 0, st = 0;
    connector_t *where = src;
    EXPECT_EQ(connector_extract(nullptr, "4101", &alice, 0, &err, &st, &where, "no-such"), nullptr);
    EXPECT_EQ(err, 5);
    EXPECT_EQ(orphans_count(), 1);
    qsp_oh_destroy(&reply);
    vbuf_freeptr(&alice);
    vbuf_freeptr(&bob);
}

TEST_F(Queues, MoveTakesEachIdOnce) {
    connector_t *from = test_connector(unique("q_mv_from"), IN, 0);
    connector_t *to = test_connector(unique("q_mv_to"), OUT, 0);
    connectorchild_t *cc = connector_createchild(from);
    session admin(cc, "root", nullptr, 0, QUEUE_ADMIN_ALL);
    QE *a1 = entry(4201, "u");
    QE *a2 = entry(4201, "u");
    qe_option_add(a2, QSP_KW_XUSERNAME, "U");  // same id, in U's list
    QE *b = entry(4202, "u");
    QE *c = entry(4203, "u");
    for (QE *qe : {a1, a2, b, c}) connector_addqe(from, qe);
    pbuf_t *ids = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(ids, const_cast<char *>("4201"));
    pbuf_append(ids, const_cast<char *>("4202"));
    log_lines log;
    EXPECT_EQ(connector_movemessages(cc, from, to, ids), 2);
    std::string text = log.stop();
    auto moved = contents(shared_list(to));
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(std::count(moved.begin(), moved.end(), b), 1);
    EXPECT_EQ(connector_queuesize(from, 0, 0), 2);
    EXPECT_NE(text.find("connector_movemessages: " + std::string(cc->nameno) +
                        " messages moved 2 by user root\n"),
              std::string::npos)
        << text;
    // A user who is not an administrator moves only his own messages.
    admin.logout();
    session user(cc, "other", nullptr);
    EXPECT_EQ(connector_movemessages(cc, from, to, nullptr), 0);
    pbuf_free(ids);
    drain(from);
    drain(to);
}

TEST_F(Queues, ListingCountsAllAndKeepsTheLastInOrder) {
    connector_t *c = test_connector(unique("q_list"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    for (int i = 1; i <= 250; i++) connector_addqe(c, entry(5000 + i, "alice"));
    connector_addqe(c, entry(6000, "bob"));
    session s(cc, "alice", nullptr);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    std::vector<std::string> seen;
    auto fn = [](QE *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
    };
    vbuf_t bob = name_of("bob");
    // Not an administrator: the given user is ignored, his own are listed.
    EXPECT_EQ(connectorqueue_collect(ct, c->name, nullptr, 100, fn, &seen), 250);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], std::to_string(5151 + i));
    seen.clear();
    // A named user reads that user's list, which an outgoing connector has not.
    EXPECT_EQ(connectorqueue_collect(ct, c->name, &bob, 100, fn, &seen), 0);
    seen.clear();
    EXPECT_EQ(connectorqueue_collect(ct, "no-such-connector", nullptr, 100, fn, &seen), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 251);
    connectorthread_free(ct);
    vbuf_freeptr(&bob);
    drain(c);
}

// An administrator's listing of every entry takes its page from the ends of
// the lists: the same count and the same last entries in queue order, lists
// in key order, at every page size around the lists' sizes.
TEST_F(Queues, AdministratorsListingOfEveryEntryIsTheLastPageInOrder) {
    connector_t *c = test_connector(unique("q_list_all"), IN, 0);
    connectorchild_t *cc = connector_createchild(c);
    std::vector<std::string> expected;
    // Key order: " " (shared, pinned entries), then "A", then "B".
    for (const char *user : {"B", "A"})
        for (int i = 0; i < 30; i++) {
            QE *qe = entry((user[0] == 'A' ? 9100 : 9200) + i);
            qe_option_add(qe, QSP_KW_XUSERNAME, user);
            connector_addqe(c, qe);
        }
    for (int i = 0; i < 5; i++) {
        QE *qe = entry(9000 + i);
        qe_option_addint(qe, QSP_KW_INSTANCE, 2);
        connector_addqe(c, qe);
    }
    for (int base : {9000, 9100, 9200})
        for (int i = 0; i < (base == 9000 ? 5 : 30); i++)
            expected.push_back(std::to_string(base + i));
    session s(cc, "root", nullptr, 0, QUEUE_ADMIN_ALL);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    auto fn = [](QE *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
    };
    for (int max : {0, 1, 29, 30, 31, 64, 65, 66, 1000}) {
        std::vector<std::string> seen;
        EXPECT_EQ(connectorqueue_collect(ct, c->name, nullptr, max, fn, &seen), 65) << max;
        const size_t n = std::min<size_t>(max, expected.size());
        EXPECT_EQ(seen, std::vector<std::string>(expected.end() - n, expected.end())) << max;
    }
    // Without a maximum every entry is listed.
    std::vector<std::string> seen;
    EXPECT_EQ(connectorqueue_collect(ct, c->name, nullptr, -1, fn, &seen), 65);
    EXPECT_EQ(seen, expected);
    connectorthread_free(ct);
    drain(c);
}

// Entries a driver keeps waiting for their batch (a stand-in of the HTTP
// keyword queues here) are the connector's queue: counted in its size,
// listed ahead of the listed ones, within the page and the requester's
// rights, ended by a clear of their owner's or every message, with the
// charge a cleared message gets, and reached by every search by id or
// reference and every move.
std::vector<QE *> waiting_room;
connector_t *waiting_for = nullptr;

TEST_F(Queues, EntriesWaitingForTheirBatchAreCountedListedFirstAndCleared) {
    connector_t *c = test_connector(unique("q_wait"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    const connector_services_t saved = connector_services;
    waiting_for = c;
    waiting_room = {entry(7001, "alice"), entry(7002, "bob"), entry(7003, "alice")};
    connector_services.waiting_count = [](connector_t *w) {
        return w == waiting_for ? static_cast<int>(waiting_room.size()) : 0;
    };
    connector_services.waiting_visit = [](connector_t *w, void (*fn)(QE *const *, int, void *),
                                          void *arg) {
        if (w == waiting_for)
            fn(waiting_room.data(), static_cast<int>(waiting_room.size()), arg);
        else
            fn(nullptr, 0, arg);
    };
    connector_services.waiting_take = [](connector_t *w, list_compare_func_t pred, const void *arg,
                                         pbuf_t *out) {
        if (w != waiting_for) return;
        std::vector<QE *> kept;
        for (QE *qe : waiting_room)
            if (pred(qe, arg) != 0)
                pbuf_append(out, qe);
            else
                kept.push_back(qe);
        waiting_room = kept;
    };
    for (int i = 1; i <= 2; i++) connector_addqe(c, entry(7100 + i, "alice"));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 5);
    const std::vector<std::string> all = {"7001", "7002", "7003", "7101", "7102"};
    auto fn = [](QE *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
    };
    {
        session root(cc, "root", nullptr, 0, QUEUE_ADMIN_ALL);
        connectorthread_t *ct = connectorthread_create(cc, 0);
        for (int max : {0, 1, 2, 3, 4, 5, 100, -1}) {
            std::vector<std::string> seen;
            EXPECT_EQ(connectorqueue_collect(ct, c->name, nullptr, max, fn, &seen), 5) << max;
            const size_t n = max < 0 ? all.size() : std::min<size_t>(max, all.size());
            EXPECT_EQ(seen, std::vector<std::string>(all.end() - n, all.end())) << max;
        }
        connectorthread_free(ct);
    }
    vbuf_t alice = name_of("alice");
    {
        session user(cc, "alice", nullptr);
        connectorthread_t *ct = connectorthread_create(cc, 0);
        std::vector<std::string> seen;
        EXPECT_EQ(connectorqueue_collect(ct, c->name, nullptr, 3, fn, &seen), 4);
        EXPECT_EQ(seen, (std::vector<std::string>{"7003", "7101", "7102"}));
        connectorthread_free(ct);
    }
    // A user's clear ends his waiting entries and leaves everybody else's.
    EXPECT_EQ(connector_deletemessages(c, &alice, 0), 0);
    ASSERT_EQ(waiting_room.size(), 1u);
    EXPECT_STREQ(qe_id_s(waiting_room[0]), "7002");
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);
    const std::string dummy = connector_getdummychild(c)->nameno;
    for (const char *id : {"7001", "7003"}) {
        EXPECT_TRUE(journal_has("event " + dummy + " 15 " + id + " 0x1 4")) << id;
        EXPECT_TRUE(journal_has("charge " + dummy + " " + id + " 4")) << id;
    }
    EXPECT_FALSE(journal_has("event " + dummy + " 15 7002"));
    EXPECT_EQ(connector_deletemessages(c, nullptr, 1), 0);
    EXPECT_TRUE(waiting_room.empty());
    EXPECT_TRUE(journal_has("charge " + dummy + " 7002 4"));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);

    // Every search by id or reference that reaches a listed entry reaches a
    // waiting one, within the requester's rights, and takes it out once.
    QE *listed = entry(7200, "alice");
    connector_addqe(c, listed);
    waiting_room = {entry(7201, "alice"), entry(7202, "bob"), entry(7203, "alice"),
                    entry(7204, "alice"), entry(7205, "bob")};
    qe_option_add(waiting_room[3], QSP_KW_MESSAGEIDIN, "ref-7204");
    auto waits = [](const char *id) {
        return std::any_of(waiting_room.begin(), waiting_room.end(),
                           [id](QE *qe) { return strcmp(qe_id_s(qe), id) == 0; });
    };
    vbuf_t bob = name_of("bob");
    qsp_oh_t reply;
    qsp_oh_init(&reply, 0);
    // A thread of the session of that user, its clock read now.
    auto thread_of = [cc](const char *user) {
        connectorthread_t *ct = connectorthread_create(cc, 0);
        ct_update(ct);
        vbuf_append(&ct->username, user);
        return ct;
    };
    connectorthread_t *bobs = thread_of("bob");
    connectorthread_t *alices = thread_of("alice");
    // Another user's waiting message is not found, and waits on.
    EXPECT_EQ(connector_query(cc, "7201", &reply, &bob, 0), 7);
    EXPECT_EQ(connector_delete_message(cc, "7201", &bob, 0), 7);
    EXPECT_EQ(ct_reschedule_message(bobs, 0, "7201", 60, nullptr), 7);
    int st = 0;
    EXPECT_EQ(connector_queue_extractid(c, "7201", &bob, 0, &st), nullptr);
    EXPECT_EQ(st, 10);
    EXPECT_TRUE(waits("7201"));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 6);
    // Its owner's query finds it, and it stays queued on its connector.
    EXPECT_EQ(connector_query(cc, "7201", &reply, &alice, 0), 0);
    EXPECT_STREQ(qsp_oh_get2(&reply, QSP_KW_ID, nullptr), "7201");
    EXPECT_EQ(connector_queuesize(c, 0, 0), 6);
    EXPECT_EQ(connector_query(cc, "7201", &reply, &alice, 0), 0);
    // A reschedule holds it in the lists until its new time.
    EXPECT_EQ(ct_reschedule_message(alices, 0, "7203", 60, nullptr), 0);
    EXPECT_FALSE(waits("7203"));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 6);
    {
        auto l = contents(shared_list(c));
        auto it = std::find_if(l.begin(), l.end(),
                               [](QE *qe) { return strcmp(qe_id_s(qe), "7203") == 0; });
        ASSERT_NE(it, l.end());
        EXPECT_NEAR(static_cast<double>((*it)->holduntil.tv_sec),
                    static_cast<double>(sysnow().tv_sec + 60), 2);
    }
    // A delete by id ends it, once; the listed one is deleted as before.
    EXPECT_EQ(connector_delete_message(cc, "7202", &bob, 0), 0);
    EXPECT_EQ(connector_delete_message(cc, "7202", &bob, 0), 7);
    EXPECT_EQ(connector_delete_message(cc, "7200", &alice, 0), 0);
    for (const char *id : {"7202", "7200"})
        EXPECT_TRUE(journal_has("event " + std::string(cc->nameno) + " 15 " + id + " 0x1 4")) << id;
    // A delete by the stored keyword's id (UCP, CIMD2) too.
    EXPECT_EQ(connector_delete_qe(cc, "7205"), 1);
    EXPECT_EQ(connector_delete_qe(cc, "7205"), 0);
    EXPECT_FALSE(waits("7205"));
    // A replace finds it by its reference, for its owner only.
    qe_match_t m;
    qe_match_init(nullptr, &m, nullptr, QM_REPLACE_NEEDS_REF);
    m.id = "ref-7204";
    vbuf_append(&m.username, "bob");
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, nullptr);
    EXPECT_TRUE(waits("7204"));
    vbuf_truncatehead(&m.username, vbuf_length(&m.username));
    vbuf_append(&m.username, "alice");
    connector_find_qe(&m);
    ASSERT_NE(m.qe, nullptr);
    EXPECT_STREQ(qe_id_s(m.qe), "7204");
    EXPECT_EQ(m.target, c);
    EXPECT_FALSE(waits("7204"));
    connector_addqe(c, m.qe);
    qe_match_clear(&m);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 3);
    drain(c);
    connectorthread_free(bobs);
    connectorthread_free(alices);
    qsp_oh_destroy(&reply);

    // A move takes the waiting entries first, those of its requester unless
    // he may move everybody's, each id once; without a target they become
    // orphans.
    connector_t *to = test_connector(unique("q_wait_to"), OUT, 0);
    connector_addqe(c, entry(7310, "alice"));
    connector_addqe(c, entry(7311, "bob"));
    waiting_room = {entry(7301, "alice"), entry(7302, "bob"), entry(7310, "alice"),
                    entry(7303, "bob")};
    QE *first7310 = waiting_room[2];
    auto moved_ids = [&] {
        std::vector<std::string> v;
        for (QE *qe : contents(shared_list(to))) v.push_back(qe_id_s(qe));
        std::sort(v.begin(), v.end());
        return v;
    };
    {
        session root(cc, "root", nullptr, 0, QUEUE_ADMIN_ALL);
        pbuf_t *ids = pbuf_create(2, 0, PBUF_NOFREE);
        pbuf_append(ids, const_cast<char *>("7310"));
        pbuf_append(ids, const_cast<char *>("7302"));
        EXPECT_EQ(connector_movemessages(cc, c, to, ids), 2);
        pbuf_free(ids);
        EXPECT_EQ(moved_ids(), (std::vector<std::string>{"7302", "7310"}));
        // Of the two entries of id 7310 the waiting one, which leads.
        const std::vector<QE *> moved = contents(shared_list(to));
        EXPECT_EQ(std::count(moved.begin(), moved.end(), first7310), 1);
        EXPECT_EQ(connector_queuesize(c, 0, 0), 4);
    }
    drain(to);
    {
        session user(cc, "alice", nullptr);
        EXPECT_EQ(connector_movemessages(cc, c, to, nullptr), 2);
        EXPECT_EQ(moved_ids(), (std::vector<std::string>{"7301", "7310"}));
        EXPECT_TRUE(waits("7303"));
    }
    {
        session root(cc, "root", nullptr, 0, QUEUE_ADMIN_ALL);
        const int orphans = orphans_count();
        EXPECT_EQ(connector_movemessages(cc, c, nullptr, nullptr), 2);
        EXPECT_EQ(orphans_count(), orphans + 2);
        EXPECT_TRUE(waiting_room.empty());
        EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
        for (const char *id : {"7303", "7311"}) {
            QE *orphan = connector_queue_extractid(nullptr, id, nullptr, 1, &st);
            ASSERT_NE(orphan, nullptr) << id;
            qe_free(orphan);
        }
    }
    drain(to);
    vbuf_freeptr(&bob);
    connector_services = saved;
    waiting_for = nullptr;
    vbuf_freeptr(&alice);
}

// Searches by id and by client reference go through each list's index: they
// find what is queued, the first of equal ids in queue order, and never an
// entry an instance, a move or a clearing has taken out meanwhile.
TEST_F(Queues, SearchesByIdAndReferenceSeeExactlyWhatIsQueued) {
    connector_t *c = test_connector(unique("q_index"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    std::vector<QE *> all;
    for (int i = 0; i < 300; i++) {
        QE *qe = entry(20000 + i, "alice");
        qe_option_add(qe, QSP_KW_MESSAGEIDIN, ("ref-" + std::to_string(i % 150)).c_str());
        qe_option_add(qe, QSP_KW_SOURCEADDR, i < 150 ? "111" : "222");
        all.push_back(qe);
        connector_addqe(c, qe);
    }
    // Two entries of one id: the earlier hold comes out first.
    QE *late = entry(30000, "alice");
    QE *early = entry(30000, "alice");
    late->holduntil = sysnow();
    early->holduntil = late->holduntil;
    early->holduntil.tv_sec -= 10;
    connector_addqe(c, late);
    connector_addqe(c, early);
    vbuf_t alice = name_of("alice"), bob = name_of("bob");
    int st = 0;
    EXPECT_EQ(connector_queue_extractid(c, "30000", &alice, 0, &st), early);
    EXPECT_EQ(connector_queue_extractid(c, "30000", &alice, 0, &st), late);
    EXPECT_EQ(connector_queue_extractid(c, "30000", &alice, 0, &st), nullptr);
    qe_free(early);
    qe_free(late);
    // Another user's entry is found but refused, and stays.
    st = 0;
    EXPECT_EQ(connector_queue_extractid(c, "20007", &bob, 0, &st), nullptr);
    EXPECT_EQ(st, 10);
    QE *got = connector_queue_extractid(c, "20007", &alice, 0, &st);
    EXPECT_EQ(got, all[7]);
    EXPECT_EQ(st, 0);
    connector_addqe(c, got);
    // An instance takes the first entry: no search finds it afterwards.
    QE *taken = take(cc, QM_IGNORE_HOLD);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(connector_queue_extractid(c, qe_id_s(taken), &alice, 1, &st), nullptr);
    // Replace: the reference and the source both select.
    qe_match_t m;
    qe_match_init(nullptr, &m, nullptr, QM_REPLACE_NEEDS_REF | QM_REPLACE_NEEDS_SOURCE);
    vbuf_append(&m.username, "alice");
    m.id = "ref-42";
    m.source = "222";
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, all[192]);
    EXPECT_EQ(m.target, c);
    m.source = "111";
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, all[42]);
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, nullptr);
    m.id = "ref-none";
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, nullptr);
    qe_match_clear(&m);
    // Cleared entries leave the index with their list.
    EXPECT_EQ(connector_deletemessages(c, &alice, 0), 0);
    EXPECT_EQ(connector_queue_extractid(c, "20100", &alice, 1, &st), nullptr);
    QE *again = entry(20100, "alice");
    connector_addqe(c, again);
    EXPECT_EQ(connector_queue_extractid(c, "20100", &alice, 1, &st), again);
    qe_free(again);
    qe_free(taken);
    qe_free(all[42]);
    qe_free(all[192]);
    vbuf_freeptr(&alice);
    vbuf_freeptr(&bob);
}

TEST_F(Queues, RescheduleUsesBothClocks) {
    connector_t *c = test_connector(unique("q_resch"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    connector_setflags(c, 0, CONNECTOR_F0_USEDELTIME);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    QE *qe = entry(7001, "alice");
    qe_option_addtime(qe, QSP_KW_DELTIME, xgetsecs2("test") + 3600);
    qe->holduntil = sysnow();
    qe->holduntil.tv_sec += 3600;
    connector_addqe(c, qe);
    // A positive delay: DELTIME the new due second on the offset clock,
    // hold-until on the system clock.
    ct_update(ct);
    ASSERT_EQ(ct_reschedule_message(ct, 1, "7001", 60, nullptr), 0);
    time_t offset_now = xgetsecs2("test");
    EXPECT_NEAR(static_cast<double>(qe->deltime), static_cast<double>(offset_now + 60), 2);
    EXPECT_NEAR(static_cast<double>(qe->holduntil.tv_sec),
                static_cast<double>(sysnow().tv_sec + 60), 2);
    EXPECT_EQ(take(cc), nullptr);
    // By 0: DELTIME gone and due at once.
    ct_update(ct);
    ASSERT_EQ(ct_reschedule_message(ct, 1, "7001", 0, nullptr), 0);
    EXPECT_EQ(qe_option_get(qe, QSP_KW_DELTIME), nullptr);
    EXPECT_EQ(qe->deltime, -1);
    EXPECT_EQ(take(cc), qe);
    qe_free(qe);
    connectorthread_free(ct);
}

TEST_F(Queues, SelectionIgnoresTheOffsetForHoldUntil) {
    connector_t *c = test_connector(unique("q_clock"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    int32_t saved = get_time_offset();
    set_time_offset(saved + 7200);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    QE *qe = entry(7101);
    qe->holduntil = sysnow();
    qe->holduntil.tv_sec += 3600;  // an hour ahead on the system clock
    connector_addqe(c, qe);
    ct_update(ct);
    EXPECT_EQ(ct_getqeorwait(ct, 0, nullptr), nullptr);
    qe->holduntil = sysnow();
    qe->holduntil.tv_sec -= 1;
    ct_update(ct);
    EXPECT_EQ(ct_getqeorwait(ct, 0, nullptr), qe);
    set_time_offset(saved);
    connectorthread_free(ct);
    qe_free(qe);
}

TEST_F(Queues, FindByClientReferenceAppliesTheOwnerTest) {
    connector_t *c = test_connector(unique("q_find"), OUT, 0);
    QE *qe = entry(8001, "alice");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "ref-1");
    qe_option_add(qe, QSP_KW_DESTADDR, "999");
    connector_addqe(c, qe);
    qe_match_t m;
    qe_match_init(nullptr, &m, nullptr, QM_REPLACE_NEEDS_REF | QM_REPLACE_NEEDS_SOURCE);
    m.id = "ref-1";
    vbuf_append(&m.username, "bob");
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, nullptr);
    EXPECT_EQ(list_size(shared_list(c)), 1);
    vbuf_truncatehead(&m.username, vbuf_length(&m.username));
    vbuf_append(&m.username, "alice");
    m.dest = "999";
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, qe);
    EXPECT_EQ(m.target, c);
    EXPECT_EQ(list_size(shared_list(c)), 0);
    // Replace needs a source: an entry without one fails.
    connector_addqe(c, qe);
    m.source = "123";
    connector_find_qe(&m);
    EXPECT_EQ(m.qe, nullptr);
    qe_match_clear(&m);
    drain(c);
}

TEST_F(Queues, RestoreAndCounters) {
    std::string name = unique("q_load");
    connector_t *c = test_connector(name, OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *login = entry(9001);
    qe_option_addint(login, QSP_KW_MSGTYPE, QSP_MSGTYPE_LOGIN);
    EXPECT_EQ(connector_load_one(login, name.c_str(), nullptr), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    QE *qe = entry(9002);
    EXPECT_EQ(connector_load_one(qe, name.c_str(), nullptr), 0);
    EXPECT_EQ(connectorchild_queuesize(cc), 1);
    EXPECT_FALSE(memstore_has("9002"));  // restored with the save flag off
    EXPECT_EQ(connector_load_one(entry(9003), "gone", nullptr), 0);
    EXPECT_EQ(orphans_count(), 1);
    int64_t r1 = connector_get_retry_offset(c);
    EXPECT_EQ(connector_get_retry_offset(c), r1 + 1);
    drain(c);
}

// --- the serving loop and many threads ------------------------------------------------

TEST_F(Queues, ServingLoopTakesQueuedEntries) {
    timing_override fast(0, 0, 100, 20);
    testdriver_reset();
    scriptpeer_t peer;
    connector_t *c = test_connector(unique("q_serve"), OUT, 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *i0 = connector_getchild(c, 0);
    ASSERT_EQ(test_connect(i0, peer.port()), 0);
    QE *qe = entry(9101);
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");  // sending needs a destination
    connector_addqe(c, qe);
    // Sent to the scripted peer, answered, ended as delivered.
    std::string line = "event " + std::string(i0->nameno) + " 4 9101 0x1 1";
    EXPECT_TRUE(test_wait([&] { return journal_has(line); }, 3000));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    EXPECT_TRUE(test_stop_threads(c, 3000));
    testdriver_reset();
}

TEST_F(Queues, ThreadsTakeOrDeleteEachEntryExactlyOnce) {
    constexpr int N = 20000;
    connector_t *c = test_connector(unique("q_threads"), OUT, 0);
    std::vector<connectorchild_t *> instances;
    for (int i = 0; i < 4; i++) instances.push_back(connector_createchild(c));
    connectorchild_t *admin = connector_createchild(test_connector(unique("q_thr_admin"), IN, 0));
    std::mutex jm;
    std::map<std::string, int> journal;
    auto record = [&](const std::string &id) {
        std::lock_guard<std::mutex> g(jm);
        journal[id]++;
    };
    std::atomic<int> done{0};
    std::atomic<int> enqueued{0};
    auto enqueuer = [&](int first) {
        for (int i = 0; i < N / 2; i++) {
            connector_addqe(c, entry(first + i));
            enqueued++;
        }
    };
    auto taker = [&](connectorchild_t *cc) {
        while (done.load() < N) {
            QE *qe = take(cc);
            if (qe == nullptr) {
                std::this_thread::yield();
                continue;
            }
            record(qe_id_s(qe));
            qe_free(qe);
            done++;
        }
    };
    auto deleter = [&] {
        vbuf_t none = name_of("");
        for (int round = 0; done.load() < N && round < 50000; round++) {
            int base = (round * 7) % N;
            int id = base < N / 2 ? 100000 + base : 200000 + base - N / 2;
            if (connector_delete_message(admin, std::to_string(id).c_str(), &none, 1) == 0) {
                record(std::to_string(id));
                done++;
            }
        }
        vbuf_freeptr(&none);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(enqueuer, 100000);
    threads.emplace_back(enqueuer, 200000);
    threads.emplace_back(deleter);
    for (auto *cc : instances) threads.emplace_back(taker, cc);
    for (auto &t : threads) t.join();
    EXPECT_EQ(done.load(), N);
    ASSERT_EQ(static_cast<int>(journal.size()), N);
    for (auto &[id, n] : journal) ASSERT_EQ(n, 1) << id;
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    EXPECT_EQ(memstore_count(), 0);
    svcjournal_take();
}

}  // namespace
