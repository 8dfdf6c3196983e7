// Entries leaving a queue other than by being sent: retries with their
// limits, failover and rerouting, the expiry pass, the flush after a
// disconnect, clearing an instance's queue, and the orphan queue. After
// every case each entry is in exactly one place or has ended exactly once.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/route/intake.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queueload.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "daemon/vornd.h"
#include "foundation/timeutil.h"
#include "memstore.h"
#include "policy/accesstype.h"
#include "store/qeinfo.h"
#include "store/qestore.h"
#include "store/routelog.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;

// The counter is shared by all base names and is not reset between tests, so a name can't collide
// with a connector an earlier case left behind: "rt_third" and then "rt_second" might give
// rt_third_7 and rt_second_8.
std::string unique(const std::string &base) {
    static std::atomic<int> n{0};
    return base + "_" + std::to_string(++n);
}

// The caller owns the entry until it hands it to a queue, a retry or the orphan queue. Tests look
// entries up by the decimal text of id, so ids have to differ within a test.
QE *entry(int64_t id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, std::to_string(id).c_str());
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    return qe;
}

// An entry with a validity period ending at second at (offset clock).
QE *expiring(int64_t id, time_t at) {
    QE *qe = entry(id);
    // The expiry is the start plus the validity period, so starting 60 s early cancels the period
    // of 60: at = 1000 gives a start of 940 and an end of 1000.
    qe_option_replacetime(qe, QSP_KW_STARTSECS, at - 60);
    qe_option_replaceint(qe, QSP_KW_VP, 60);
    return qe;
}

// Collects the list pointers under queuelock and releases it before returning, so callers walk or
// empty the lists without holding it. The lambda captures nothing because it is passed as a plain
// C callback; the vector travels through the void argument.
std::vector<list_t *> lists_of(connector_t *c) {
    std::vector<list_t *> lists;
    mutex_lock(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *v, void *a) {
            static_cast<std::vector<list_t *> *>(a)->push_back(static_cast<list_t *>(v));
        },
        &lists);
    mutex_unlock(c->queuelock);
    return lists;
}

// The pointers are borrowed: the entries stay in their lists and belong to the connector.
// Comparing the result with a one-element vector therefore proves that the very same object is
// queued, and nothing besides it.
std::vector<QE *> queued(connector_t *c) {
    std::vector<QE *> v;
    for (list_t *l : lists_of(c))
        list_foreach(
            l,
            [](void *item, void *arg) {
                static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
            },
            &v);
    return v;
}

std::vector<QE *> orphaned() {
    std::vector<QE *> v;
    orphans_foreach([](QE *qe, void *arg) { static_cast<std::vector<QE *> *>(arg)->push_back(qe); },
                    &v, 1);
    return v;
}

// Takes exactly this entry out of its connector's lists.
QE *take(connector_t *c, QE *qe) {
    // A nonzero result means the entry was in that list and is now detached, not freed. The caller
    // owns it again and can feed it to the next retry; nullptr means no list held it.
    for (list_t *l : lists_of(c))
        if (connector_queue_extractqe(l, qe) != 0) return qe;
    return nullptr;
}

// Compares id text instead of pointers, so a test can still ask about an entry that has ended and
// whose pointer may no longer be used.
bool has_id(const std::vector<QE *> &v, const std::string &id) {
    for (QE *qe : v)
        if (id == qe_id_s(qe)) return true;
    return false;
}

std::vector<std::string> ends_of(const std::string &id) {
    std::vector<std::string> out;
    for (const std::string &line : svcjournal_find("end "))
        if (line.find(" " + id + " ") != std::string::npos) out.push_back(line);
    return out;
}

// Places an id is in: lists of the connectors, the orphan queue, and its
// end lines. One place per entry means exactly 1.
int places(const std::string &id, const std::vector<connector_t *> &cs) {
    int n = 0;
    // A connector counts once however many of its lists hold the id, whereas end lines count
    // singly below. An entry that is queued and also ended gives 2, one that was lost gives 0.
    for (connector_t *c : cs) n += has_id(queued(c), id) ? 1 : 0;
    n += has_id(orphaned(), id) ? 1 : 0;
    n += static_cast<int>(ends_of(id).size());
    return n;
}

// Frees the entries directly, without going through retry, expiry or clearing. Call it after the
// checks with places, since a drained entry is in no list any more.
void drain(connector_t *c) {
    for (list_t *l : lists_of(c))
        while (auto *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
}

// Plain time of day without the test offset. Hold times are compared with this clock, expiry times
// with xgetsecs2, which follows set_time_offset; mixing the two breaks the bounds when the suite
// runs shifted.
time_t sys_secs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

class Expiry : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        memstore_install();
        orphans_init();
        orphans_setmaxsize(10000);
        saved_persist_ = persistfiles;
        persistfiles = 1;
        // Emptied last, so that tests which expect no "end " or "retryqe " line at all don't see
        // lines from an earlier case.
        svcjournal_take();
    }
    void TearDown() override {
        // A test may leave the store failing, as FailingSaveKeepsTheRetriedEntryQueued does. That
        // is undone first, and the orphans are flushed while the memory store is still installed.
        memstore_fail(false);
        orphans_flush(0);
        memstore_uninstall();
        persistfiles = saved_persist_;
    }
    int saved_persist_ = 1;
};

// --- retry ------------------------------------------------------------------

struct retry_case_t {
    const char *name;
    int maxtries;
    // Zero here, and QSP_MSGTYPE_NORMAL in the next field, mean that the option is not put on the
    // entry at all.
    int messagemode;
    int msgtype;
    int qeflags;
    int attempts;  // failures to feed
    int ends_at;   // the failure that ends it, 0: never
};

TEST_F(Expiry, RetryLimits) {
    // With maxtries 3, failures 1 and 2 put the entry back with tries 1 and 2, and failure 3 ends
    // it. The last three rows end at the first failure whatever maxtries says: 0 for singleshot, 5
    // for the other two.
    const retry_case_t cases[] = {
        {"maxtries 3", 3, 0, QSP_MSGTYPE_NORMAL, 0, 3, 3},
        {"maxtries 0 means no limit", 0, 0, QSP_MSGTYPE_NORMAL, 0, 6, 0},
        {"singleshot", 0, 2, QSP_MSGTYPE_NORMAL, 0, 1, 1},
        {"login", 5, 0, QSP_MSGTYPE_LOGIN, 0, 1, 1},
        {"bound to a proxy partner", 5, 0, QSP_MSGTYPE_NORMAL, QE_FLAG_PROXY, 1, 1},
    };
    int64_t id = 19000;
    for (const retry_case_t &k : cases) {
        SCOPED_TRACE(k.name);
        connector_t *c = test_connector(
            unique("rt_lim"), OUT, 0, [&](connector_settings_t *d) { d->qemaxtries = k.maxtries; });
        connectorchild_t *cc = connector_createchild(c);
        QE *qe = entry(++id);
        // Copied before the first retry, because the id is still needed after the entry has ended
        // and qe may not be read any more.
        std::string sid = qe_id_s(qe);
        if (k.messagemode != 0) qe_option_addint(qe, QSP_KW_MESSAGEMODE, k.messagemode);
        if (k.msgtype != QSP_MSGTYPE_NORMAL) qe_option_addint(qe, QSP_KW_MSGTYPE, k.msgtype);
        qe->flags |= k.qeflags;
        int ended_at = 0;
        for (int attempt = 1; attempt <= k.attempts; attempt++) {
            connector_retryqe(cc, qe);
            ASSERT_EQ(places(sid, {c}), 1);
            // Checked before qe is touched again: once an end line exists the loop must leave
            // without calling take or reading tries.
            if (!ends_of(sid).empty()) {
                ended_at = attempt;
                break;
            }
            // Detaches the entry as a sending connection would, so the next failure starts from an
            // entry that is in no list and can't end up queued twice.
            ASSERT_EQ(take(c, qe), qe);
            EXPECT_EQ(qe->tries, attempt);
        }
        EXPECT_EQ(ended_at, k.ends_at);
        if (k.ends_at != 0) {
            // The status in the end line and the event text "maxtries reached" are the same for
            // every row that ends, also for those ended by singleshot, login or the proxy flag.
            EXPECT_EQ(ends_of(sid)[0], "end " + std::string(cc->nameno) + " " + sid + " 3 0");
            EXPECT_FALSE(svcjournal_find("event " + std::string(cc->nameno) + " 4 " + sid +
                                         " 0x0 3 0 maxtries reached")
                             .empty());
        } else {
            // The last take left the entry with the test, so it is queued once more for drain to
            // free it.
            connector_addqe(c, qe);
            drain(c);
        }
    }
}

TEST_F(Expiry, RetryHoldsForTheDelayOnTheSystemClock) {
    connector_t *c = test_connector(unique("rt_hold"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    // A delay of 7.25 s, so both the seconds and the fraction have to reach holduntil.
    cc->holddelay = {7, 250000};
    routelog_refresh(nullptr);
    qeinfo_db_setbackend(BACKEND_TC);
    // The database behind the route log is opened before the retry, so that the entry logged by
    // the retry can be looked up afterwards. It is closed again at the end of the test.
    ASSERT_EQ(qeinfo_db_init(), 0);
    QE *qe = entry(19101);
    time_t before = sys_secs();
    connector_retryqe(cc, qe);
    // Hold-until never carries TIME_OFFSET (the suite also runs shifted).
    EXPECT_GE(qe->holduntil.tv_sec, before + 7);
    // The quarter second can carry: a retry at 100.80 holds until 108.05, which is second 108, or
    // 8 after the start. Hence 8 here and 7 in the lower bound.
    EXPECT_LE(qe->holduntil.tv_sec, sys_secs() + 8);
    EXPECT_EQ(qe->holduntil.tv_usec >= 0, true);
    EXPECT_GT(qe->retry_offset, 0);
    // The route log holds the message as queued.
    routelogentry_t *logged = routelog_find("19101");
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(qsp_oh_getint(&logged->oh, QSP_KW_STATUS, 0), 8);
    routelogentry_free_ptr(&logged);
    qeinfo_db_shutdown();
    drain(c);
}

TEST_F(Expiry, FailoverFollowsItsRedirectOneStep) {
    std::string third = unique("rt_third");
    std::string second = unique("rt_second");
    connector_t *c3 = test_connector(third, OUT, 0);
    connector_t *c2 = test_connector(
        second, OUT, 0, [&](connector_settings_t *d) { d->redirect = xstrdup(third.c_str()); });
    connector_t *c1 = test_connector(unique("rt_first"), OUT, 0, [&](connector_settings_t *d) {
        d->failover = xstrdup(second.c_str());
    });
    connectorchild_t *cc = connector_createchild(c1);
    QE *qe = entry(19201);
    // The first connector's failover names the second, whose redirect names the third. The entry
    // must land in the third directly, without a stop in the second or a copy left in the first.
    connector_retryqe(cc, qe);
    EXPECT_EQ(queued(c3), std::vector<QE *>{qe});
    EXPECT_TRUE(queued(c2).empty());
    EXPECT_TRUE(queued(c1).empty());
    EXPECT_EQ(places("19201", {c1, c2, c3}), 1);
    drain(c3);
}

TEST_F(Expiry, RerouteOnFailRoutesAgain) {
    std::string other = unique("rt_other");
    connector_t *c2 = test_connector(other, OUT, 0);
    connector_t *c1 = test_connector(unique("rt_rof"), OUT, 0);
    // With this flag a failed entry goes back through routing instead of into its old queue. Its
    // route option names the other connector, so that is where it has to turn up.
    connector_setflags(c1, 1, CONNECTOR_F1_REROUTE_ON_FAIL);
    connectorchild_t *cc = connector_createchild(c1);
    QE *qe = entry(19301);
    qe_option_add(qe, QSP_KW_ROUTE, other.c_str());
    connector_retryqe(cc, qe);
    EXPECT_EQ(queued(c2), std::vector<QE *>{qe});
    EXPECT_EQ(places("19301", {c1, c2}), 1);
    drain(c2);
}

TEST_F(Expiry, MergedEntryIsDissolvedIntoItsParts) {
    connector_t *c = test_connector(unique("rt_merged"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *p1 = entry(19401), *p2 = entry(19402);
    p1->flags |= QE_FLAG_MERGED_PART;
    p2->flags |= QE_FLAG_MERGED_PART;
    QE *merged = entry(19403);
    // PBUF_NOFREE keeps the buffer from freeing its items: the parts outlive the container and are
    // queued on their own after the retry.
    merged->parts = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(merged->parts, p1);
    pbuf_append(merged->parts, p2);
    connector_retryqe(cc, merged);
    std::vector<QE *> q = queued(c);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_TRUE(has_id(q, "19401"));
    EXPECT_TRUE(has_id(q, "19402"));
    // The failure of the merged message counts as a try of the part itself, and the part flag is
    // cleared so that it is handled as an ordinary entry from here on.
    EXPECT_EQ(p1->tries, 1);
    EXPECT_EQ(p1->flags & QE_FLAG_MERGED_PART, 0);
    // The merged container was never stored and leaves no trace.
    EXPECT_FALSE(memstore_has("19403"));
    EXPECT_TRUE(ends_of("19403").empty());
    drain(c);
}

TEST_F(Expiry, FailingSaveKeepsTheRetriedEntryQueued) {
    connector_t *c = test_connector(unique("rt_save"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(19501);
    memstore_fail(true);
    log_lines log;
    connector_retryqe(cc, qe);
    std::string text = log.stop();
    // The entry stays in memory although its record could not be written; the failure shows in the
    // log and not as a lost or ended entry.
    EXPECT_EQ(queued(c), std::vector<QE *>{qe});
    EXPECT_NE(text.find("ERROR    memstore_save: could not save qe 19501"), std::string::npos)
        << text;
    drain(c);
}

// A unit of qe recorded as written and awaiting its answer.
void sent_unit(connectorchild_t *cc, QE *qe, int trn, int seqno) {
    // The unit only refers to qe, so several units can share one entry, each with its own trn. The
    // flush test records three for the same entry.
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = seqno;
    opsent_add(cc, 0, trn, 30, 4, pdu);
}

// The counterpart of sent_unit for a unit that is encoded but not written: it goes into the
// pending buffer, marked as a unit that will need a response.
void pending_unit(connectorchild_t *cc, QE *qe, int trn) {
    oppending_t *op = oppending_create();
    op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE;
    op->trn = trn;
    op->qepdu = qepdu_create();
    op->qepdu->qe = qe;
    mutex_lock(cc->pending_messages_lock);
    pbuf_append(cc->pending_messages, op);
    mutex_unlock(cc->pending_messages_lock);
}

// Adds up both buffers. The locks are taken one after the other and not together, so the sum is
// exact only while no other thread works on the connection.
int records(connectorchild_t *cc) {
    mutex_lock(cc->opssent_lock);
    int n = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    mutex_lock(cc->pending_messages_lock);
    n += pbuf_size(cc->pending_messages);
    mutex_unlock(cc->pending_messages_lock);
    return n;
}

TEST_F(Expiry, RetryWithdrawsEveryRecordOfTheEntry) {
    connector_t *c = test_connector(unique("rt_withdraw"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(19601);
    sent_unit(cc, qe, 1, 1);
    pending_unit(cc, qe, 2);
    connector_retryqe(cc, qe);
    // A record left behind would still point to an entry that is back in the queue and may be sent
    // or freed from there, so both the written and the pending unit must be gone.
    EXPECT_EQ(records(cc), 0);
    EXPECT_EQ(queued(c), std::vector<QE *>{qe});
    // A late answer finds nothing.
    EXPECT_EQ(connector_queue_extractopsent(cc, 1, 1), nullptr);
    drain(c);
}

TEST_F(Expiry, FlushRetriesUnansweredEntriesOnceAndPutsBackTheRest) {
    connector_t *c = test_connector(unique("rt_flush"), OUT, 0,
                                    [](connector_settings_t *d) { d->retrytime = 40; });
    connectorchild_t *cc = connector_createchild(c);
    QE *written = entry(19701);    // three units written, none answered
    QE *unwritten = entry(19702);  // encoded only
    QE *refused = entry(19703);    // one unit refused, one still pending
    // This entry has no written record, just a pending unit like the unwritten one. The count of
    // refused units is what tells the flush that it failed and needs a retry.
    refused->npdusnaked = 1;
    // Three records lead to the same entry. The flush has to retry it once: a retry per record
    // would give tries 3 and queue it three times.
    for (int i = 1; i <= 3; i++) sent_unit(cc, written, i, i);
    pending_unit(cc, unwritten, 4);
    pending_unit(cc, refused, 5);
    time_t before = sys_secs();
    connector_ccops_flush(cc);
    EXPECT_EQ(records(cc), 0);
    auto retries_of = [](const char *id) {
        int n = 0;
        for (const std::string &line : svcjournal_find("retryqe "))
            if (line.find(id) != std::string::npos) n++;
        return n;
    };
    EXPECT_EQ(retries_of("19701"), 1);
    EXPECT_EQ(retries_of("19702"), 0);
    EXPECT_EQ(retries_of("19703"), 1);
    EXPECT_EQ(written->tries, 1);
    // The connector's retrytime of 40 is the delay that applies, measured from the time of the
    // flush on the system clock.
    EXPECT_GE(written->holduntil.tv_sec, before + 40);
    EXPECT_EQ(unwritten->tries, 0);  // the connection was busy, the message did not fail
    EXPECT_EQ(refused->tries, 1);
    for (const char *id : {"19701", "19702", "19703"}) EXPECT_EQ(places(id, {c}), 1) << id;
    drain(c);
}

// A refused answer is decided on the reader thread while the writer flushes
// a lost connection: each retry holds for its own decision's delay, not for
// one the other thread wrote meanwhile (the retry values were shared
// unguarded: a data race under ThreadSanitizer).
void retry_soon(connectorchild_t *cc, int level, int, int) {
    // Acts at level 1 and leaves the retry values alone otherwise. It asks for a retry without
    // delay, in clear contrast to the connector's retrytime of 40 that the flush uses.
    if (level != 1) return;
    cc->retryflags |= RETRY_FLAG_RETRY;
    cc->holddelay = {0, 0};
}

TEST_F(Expiry, ReaderAndWriterRetryWithTheirOwnDelays) {
    connector_t *c = test_connector(unique("rt_threads"), OUT, 0, [](connector_settings_t *d) {
        d->retrytime = 40;
        d->hooks.func_update_retries = retry_soon;
    });
    connectorchild_t *cc = connector_createchild(c);
    // The ids run from 21000 to 21199 and from 22000 to 22199, so the two groups can't overlap.
    // Both vectors are filled before the thread starts and are not changed while it runs, so they
    // need no lock.
    constexpr int N = 200;
    std::vector<QE *> refused, unanswered;
    for (int i = 0; i < N; i++) {
        refused.push_back(entry(21000 + i));
        unanswered.push_back(entry(22000 + i));
    }
    time_t before = sys_secs();
    std::thread reader([&] {
        for (QE *qe : refused)
            connector_retry_or_terminate(cc, qe, 4, CONNECTOR_EVENT_SEND, 0, 8, nullptr);
    });
    // This thread plays the writer: it records one unit and flushes at once, round after round,
    // which gives the reader's decisions many chances to fall into the middle of a flush.
    for (int i = 0; i < N; i++) {
        sent_unit(cc, unanswered[i], 100 + i, 1);
        connector_ccops_flush(cc);
    }
    reader.join();
    // Read after the join, so no refused entry was decided later than this. With a delay of 0 its
    // hold time can't exceed it, while a delay of 40 taken from the writer would.
    time_t after = sys_secs();
    ASSERT_EQ(static_cast<int>(queued(c).size()), 2 * N);
    for (QE *qe : refused) EXPECT_LE(qe->holduntil.tv_sec, after) << qe_id_s(qe);
    // The opposite mix-up: a zero delay taken over from the reader would put the hold time below
    // before + 40.
    for (QE *qe : unanswered) EXPECT_GE(qe->holduntil.tv_sec, before + 40) << qe_id_s(qe);
    drain(c);
}

TEST_F(Expiry, FlushOfAProxyPairingDropsItsEntriesAndClearsTheQueue) {
    connector_t *c = test_connector(unique("rt_proxy"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    QE *inflight = entry(19801);
    inflight->flags |= QE_FLAG_NOSTORE;
    // The same entry is recorded as pending and as sent, so the flush has to remove both records
    // but may free the entry just once.
    pending_unit(cc, inflight, 1);
    sent_unit(cc, inflight, 2, 2);
    QE *waiting = entry(19802);
    // Ties the waiting entry to this connection's instance, whose queue is cleared when the
    // pairing ends.
    qe_option_addint(waiting, QSP_KW_INSTANCE, cc->instance);
    connector_addqe(c, waiting);
    mutex_lock(cc->threadlock);
    // The connected state is what makes the flush drop entries instead of retrying them. Both
    // entries are gone afterwards, so neither pointer may be used below.
    cc->proxy_state = PROXY_CONNECTED;
    mutex_unlock(cc->threadlock);
    connector_ccops_flush(cc);
    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_FREE;
    mutex_unlock(cc->threadlock);
    EXPECT_EQ(records(cc), 0);
    EXPECT_TRUE(queued(c).empty());
    // Dropped and cleared without status, report or event.
    EXPECT_TRUE(svcjournal_find("end ").empty());
    EXPECT_TRUE(svcjournal_find("retryqe ").empty());
}

TEST_F(Expiry, ClearQueueFreesWithoutStatusButNotOnHold) {
    connector_t *c = test_connector(unique("rt_clear"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    connector_addqe(c, entry(19901));
    connector_addqe(c, entry(19902));
    // Shows that queueing stored the entry; without this the later check that the record is gone
    // would prove nothing.
    ASSERT_TRUE(memstore_has("19901"));
    connector_setflags(c, 0, CONNECTOR_F0_HOLD);
    // On hold the call must leave the queue as it is; the same call after the flag is cleared
    // empties it.
    connector_clear_queue(cc);
    EXPECT_EQ(queued(c).size(), 2u);
    connector_clearflags(c, 0, CONNECTOR_F0_HOLD);
    connector_clear_queue(cc);
    EXPECT_TRUE(queued(c).empty());
    // Clearing removes the stored record too and writes no end line, so cleared entries are in no
    // place that places counts.
    EXPECT_FALSE(memstore_has("19901"));
    EXPECT_TRUE(svcjournal_find("end ").empty());
}

// --- rerouting a queue -------------------------------------------------------------

TEST_F(Expiry, QueueRerouteMovesToFailoverOncePerGap) {
    std::string fo = unique("rr_fo");
    connector_t *target = test_connector(fo, OUT, 0);
    connector_t *c = test_connector(unique("rr_src"), OUT, 0, [&](connector_settings_t *d) {
        d->failover_all = xstrdup(fo.c_str());
    });
    connector_addqe(c, entry(20001));
    connector_addqe(c, entry(20002));
    connector_reroute_queue(c, 0);
    std::vector<QE *> moved = queued(target);
    ASSERT_EQ(moved.size(), 2u);
    ASSERT_EQ(pbuf_size(moved[0]->preferredroute), 1);
    // The connector an entry is moved away from is noted in its preferred route.
    EXPECT_EQ(pbuf_getat(moved[0]->preferredroute, 0), c);
    // A second reroute 3 s later moves nothing; after 5 s it does again.
    connector_addqe(c, entry(20003));
    mutex_lock(c->reroutelock);
    // Back-dating the last reroute replaces a real wait. It uses the get_timing_secs clock, not
    // the time of day, and is written under reroutelock. At 3 s the third entry stays, at 5 s it
    // moves.
    c->last_reroute = get_timing_secs(nullptr) - 3;
    mutex_unlock(c->reroutelock);
    connector_reroute_queue(c, 0);
    EXPECT_EQ(queued(c).size(), 1u);
    mutex_lock(c->reroutelock);
    c->last_reroute = get_timing_secs(nullptr) - 5;
    mutex_unlock(c->reroutelock);
    connector_reroute_queue(c, 0);
    EXPECT_TRUE(queued(c).empty());
    EXPECT_EQ(queued(target).size(), 3u);
    for (const char *id : {"20001", "20002", "20003"}) EXPECT_EQ(places(id, {c, target}), 1);
    drain(target);
}

TEST_F(Expiry, QueueRerouteWithoutFailoverRoutesAgainOrOrphans) {
    std::string dest = unique("rr_dest");
    connector_t *d = test_connector(dest, OUT, 0);
    std::string origin = unique("rr_origin");
    connector_t *o = test_connector(origin, IN, 0);
    connector_t *c = test_connector(unique("rr_gone"), OUT, 0);
    QE *routable = entry(20101);
    qe_option_add(routable, QSP_KW_CONNECTOR, origin.c_str());
    // This entry can be routed again: it names an existing incoming connector and a route. The
    // other one has an unknown connector and no route, so it can only become an orphan.
    qe_option_add(routable, QSP_KW_ROUTE, dest.c_str());
    QE *lost = entry(20102);
    qe_option_add(lost, QSP_KW_CONNECTOR, "no_such_connector");
    connector_addqe(c, routable);
    connector_addqe(c, lost);
    test_remove(c);
    connector_setflags(c, 1, CONNECTOR_F1_REMOVED);
    connector_reroute_queue(c, 1);
    EXPECT_EQ(queued(d), std::vector<QE *>{routable});
    EXPECT_EQ(orphaned(), std::vector<QE *>{lost});
    // An orphan is still waiting, so its stored record must be kept.
    EXPECT_TRUE(memstore_has("20102"));
    for (const char *id : {"20101", "20102"}) EXPECT_EQ(places(id, {c, d, o}), 1);
    drain(d);
}

TEST_F(Expiry, FailoverTargetRules) {
    std::string named = unique("ft_named");
    std::string third = unique("ft_third");
    test_connector(third, OUT, 0);
    connector_t *n = test_connector(
        named, OUT, 0, [&](connector_settings_t *d) { d->redirect = xstrdup(third.c_str()); });
    connector_t *self = test_connector(unique("ft_self"), OUT, 0);
    connector_setflags(self, 1, CONNECTOR_F1_FAILOVER_ALL_TO_SELF);
    // The flag alone is enough: no failover_all is set, and the connector is its own target.
    EXPECT_EQ(connector_failover_target(self), self);
    connector_t *via = test_connector(unique("ft_via"), OUT, 0, [&](connector_settings_t *d) {
        d->failover_all = xstrdup(named.c_str());
    });
    // The failover_all name leads to the connector with the redirect, and the redirect is
    // followed, so the third connector is returned and not the named one.
    EXPECT_EQ(connector_failover_target(via), connector_getbyname(third.c_str()));
    EXPECT_NE(n, nullptr);
    connector_t *bad = test_connector(unique("ft_bad"), OUT, 0, [](connector_settings_t *d) {
        d->failover_all = xstrdup("ft_missing");
    });
    log_lines log;
    EXPECT_EQ(connector_failover_target(bad), nullptr);
    std::string text = log.stop();
    EXPECT_NE(text.find("ERROR    connector_failover_target: connector " + std::string(bad->name) +
                        " has invalid failover_all connector `ft_missing'\n"),
              std::string::npos)
        << text;
    // No failover_all and no flag simply means no target; a name that can't be found also gives
    // nullptr, but with an error in the log.
    EXPECT_EQ(connector_failover_target(test_connector(unique("ft_none"), OUT, 0)), nullptr);
}

// --- expiry pass ------------------------------------------------------------------

TEST_F(Expiry, EntryDueAtSecondSEndsAtSPlusOne) {
    connector_t *c = test_connector(unique("ex_due"), OUT, 0);
    int32_t offset = get_time_offset();
    // An expiry equal to now is not due: its second is looked at again.
    QE *now_qe = nullptr;
    time_t s = 0;
    // The second may change between reading s and the end of the pass, and the entry would then be
    // rightly due. Such a round is discarded and repeated with a new id, up to five times; now_qe
    // stays null if no round fits.
    for (int tries = 0; tries < 5; tries++) {
        s = xgetsecs2(nullptr);
        now_qe = expiring(20200 + tries, s);
        connector_addqe(c, now_qe);
        connector_checkexpire();
        if (xgetsecs2(nullptr) == s) break;
        drain(c);
        now_qe = nullptr;
    }
    ASSERT_NE(now_qe, nullptr);
    std::string id = qe_id_s(now_qe);
    EXPECT_EQ(queued(c), std::vector<QE *>{now_qe});
    mutex_lock(c->expire_at_lock);
    EXPECT_EQ(c->expire_at, s);
    mutex_unlock(c->expire_at_lock);
    QE *later = expiring(20210, s + 100);
    // Without a validity period this entry must neither end nor influence the connector's earliest
    // expiry.
    QE *forever = entry(20211);
    connector_addqe(c, later);
    connector_addqe(c, forever);
    // Clock jumps to S + 1: only the entry due at S ends, EXPIRE OK.
    set_time_offset(offset + static_cast<int32_t>(s + 1 - xgetsecs2(nullptr)));
    log_lines log;
    connector_checkexpire();
    std::string text = log.stop();
    // Put back before the assertions, since a failing ASSERT leaves the test at once and would
    // hand the shifted clock to later cases.
    set_time_offset(offset);
    ASSERT_EQ(ends_of(id).size(), 1u);
    // The pass runs without a connection, so the end line and the event carry the name of the
    // connector's dummy child.
    EXPECT_EQ(ends_of(id)[0], "end " + std::string(c->dummychild->nameno) + " " + id + " 5 0");
    EXPECT_FALSE(
        svcjournal_find("event " + std::string(c->dummychild->nameno) + " 10 " + id + " 0x1 5 0 -")
            .empty());
    EXPECT_NE(
        text.find("connector_checkexpire: " + std::string(c->name) + " found 1 expired messages\n"),
        std::string::npos)
        << text;
    std::vector<QE *> left = queued(c);
    EXPECT_EQ(left.size(), 2u);
    mutex_lock(c->expire_at_lock);
    // After the pass the mark is the earliest expiry among the entries left, which is the one 100
    // s after s.
    EXPECT_EQ(c->expire_at, s + 100);
    mutex_unlock(c->expire_at_lock);
    for (const std::string &i : {id, std::string("20210"), std::string("20211")})
        EXPECT_EQ(places(i, {c}), 1) << i;
    drain(c);
}

TEST_F(Expiry, PassSkipsConnectorsWhoseEarliestExpiryIsAhead) {
    connector_t *c = test_connector(unique("ex_skip"), OUT, 0);
    time_t now = xgetsecs2(nullptr);
    QE *qe = expiring(20301, now + 1000);
    connector_addqe(c, qe);
    // Leaves the mark 1000 s ahead, so a further pass has no reason to look at this queue until
    // something lowers it.
    connector_checkexpire();
    // An entry already overdue but queued behind the mark is found once
    // queueing lowers the mark.
    QE *overdue = expiring(20302, now - 10);
    connector_addqe(c, overdue);
    connector_checkexpire();
    EXPECT_EQ(ends_of("20302").size(), 1u);
    EXPECT_EQ(queued(c), std::vector<QE *>{qe});
    drain(c);
}

// --- orphans --------------------------------------------------------------------------

TEST_F(Expiry, OrphanLimit) {
    struct {
        int size;
        int added;
        std::vector<int> ended;  // positions ended ORPHANED
    } cases[] = {{2, 3, {0}}, {0, 2, {0, 1}}};
    int64_t id = 20400;
    for (auto &k : cases) {
        SCOPED_TRACE(k.size);
        orphans_setmaxsize(k.size);
        std::vector<std::string> ids;
        for (int i = 0; i < k.added; i++) {
            QE *qe = entry(++id);
            ids.push_back(qe_id_s(qe));
            // The result is 0 even when the added entry itself ends at once, as with size 0. A
            // nonzero result is a refusal, which leaves the entry with the caller.
            ASSERT_EQ(orphan_add(qe, 1), 0);
        }
        for (int i = 0; i < k.added; i++) {
            bool ended = std::find(k.ended.begin(), k.ended.end(), i) != k.ended.end();
            EXPECT_EQ(ends_of(ids[i]).size(), ended ? 1u : 0u) << ids[i];
            if (ended) {
                EXPECT_EQ(ends_of(ids[i])[0], "end orphans,-1 " + ids[i] + " 9 0");
            }
            // No connectors are passed, so just the orphan queue and the end lines count.
            EXPECT_EQ(places(ids[i], {}), 1);
        }
        // Empties the queue, so the next row is measured against its own limit and not against
        // leftovers of this one.
        orphans_flush(0);
        orphans_init();
    }
    // -1: no orphan queue; a message without a route is refused.
    orphans_setmaxsize(-1);
    connector_t *src = test_connector(unique("or_src"), IN, 0);
    connectorchild_t *cc = connector_createchild(src);
    EXPECT_EQ(connector_addqe_and_log(cc, nullptr, entry(20450), 0, nullptr), 20);
    EXPECT_EQ(orphans_count(), 0);
}

// ORPHANSSIZE -1: no path makes an orphan. What cannot wait anywhere else
// ends ORPHANED; what still has a place (a closed connector's queue, a stored
// record) keeps it.
TEST_F(Expiry, NoOrphanQueueMakesNoOrphans) {
    orphans_setmaxsize(-1);
    // Refused as an orphan: the caller keeps the entry, nothing is stored.
    QE *direct = entry(20460);
    EXPECT_NE(orphan_add(direct, 1), 0);
    EXPECT_FALSE(memstore_has("20460"));
    qe_free2(direct, 0);
    // The queue of a connector a refresh removed: no route, so it ends.
    connector_t *gone = test_connector(unique("or_gone"), OUT, 0);
    QE *lost = entry(20461);
    qe_option_add(lost, QSP_KW_CONNECTOR, "no_such_connector");
    connector_addqe(gone, lost);
    test_remove(gone);
    connector_reroute_queue(gone, 1);
    // The queue of a connector closed by hand: it waits there for the opening.
    connector_t *closed = test_connector(unique("or_closed"), OUT, 0);
    QE *waits = entry(20462);
    connector_addqe(closed, waits);
    connector_setflags(closed, 1, CONNECTOR_F1_FORCED_CLOSE);
    connector_reroute_queue(closed, 0);
    // Restored for a connector no longer configured: the record stays stored.
    QE *restored = entry(20463);
    // Saved first, so that there is a record which the failed load could lose. Freeing the entry
    // afterwards releases the memory and leaves the record in the store.
    ASSERT_EQ(qe_db_save(nullptr, restored, nullptr), 0);
    EXPECT_NE(connector_load_one(restored, "no_such_connector", nullptr), 0);
    qe_free2(restored, 0);
    EXPECT_TRUE(memstore_has("20463"));
    // An orphan from before the limit became -1, rerouted without a route.
    orphans_setmaxsize(10000);
    // The order matters: this entry has to become an orphan while the limit still allows it,
    // because the same call is refused once the limit is -1.
    QE *older = entry(20464);
    ASSERT_EQ(orphan_add(older, 1), 0);
    orphans_setmaxsize(-1);
    orphans_reroute();

    EXPECT_EQ(orphans_count(), 0);
    EXPECT_EQ(queued(closed), std::vector<QE *>{waits});
    for (const char *id : {"20461", "20464"}) {
        ASSERT_EQ(ends_of(id).size(), 1u) << id;
        EXPECT_NE(ends_of(id)[0].find(std::string(" ") + id + " 9 0"), std::string::npos) << id;
        EXPECT_FALSE(memstore_has(id)) << id;
    }
    EXPECT_EQ(places("20462", {gone, closed}), 1);
    connector_clearflags(closed, 1, CONNECTOR_F1_FORCED_CLOSE);
    drain(closed);
}

TEST_F(Expiry, RefreshReroutesOrphansOnceAndKeepsHeldOnes) {
    std::string later = unique("or_later");
    connector_t *src = test_connector(unique("or_in"), IN, 0);
    connectorchild_t *cc = connector_createchild(src);
    QE *qe = entry(20501);
    qe_option_add(qe, QSP_KW_ROUTE, later.c_str());
    qe_option_add(qe, QSP_KW_CONNECTOR, src->name);
    // No connector has the route's name yet, so routing succeeds by making the entry an orphan.
    ASSERT_EQ(connector_doroute2(cc, qe, 0, nullptr), 0);
    ASSERT_EQ(orphans_count(), 1);
    QE *held = entry(20502);
    qe_option_add(held, QSP_KW_ROUTE, later.c_str());
    // Held for an hour on the system clock; the reroute must pass over it although its route
    // exists by then.
    held->holduntil.tv_sec = sys_secs() + 3600;
    orphan_add(held, 1);
    // The refresh brings the route's connector.
    connector_t *dest = test_connector(later, OUT, 0);
    orphans_reroute();
    EXPECT_EQ(queued(dest), std::vector<QE *>{qe});
    EXPECT_EQ(orphaned(), std::vector<QE *>{held});
    // One RECEIVE line in all: the reroute logs none.
    int receives = 0;
    for (const std::string &line : svcjournal_find("event "))
        if (line.find(" 5 20501 ") != std::string::npos) receives++;
    // The single line comes from the first routing above.
    EXPECT_EQ(receives, 1);
    EXPECT_EQ(places("20501", {src, dest}), 1);
    drain(dest);
}

TEST_F(Expiry, OrphansExpireWithinElevenPasses) {
    orphans_expire();  // the first call of this queue works
    // Already 5 s overdue, so the only thing that keeps it in the queue is the number of calls.
    QE *qe = expiring(20601, xgetsecs2(nullptr) - 5);
    orphan_add(qe, 1);
    // Counted from the call that worked, the next ORPHANS_EXPIRE_EVERY - 1 calls do nothing and
    // the entry stays. The one after them makes the real pass and ends it.
    for (int i = 0; i < ORPHANS_EXPIRE_EVERY - 1; i++) orphans_expire();
    EXPECT_EQ(orphans_count(), 1);
    orphans_expire();
    EXPECT_EQ(orphans_count(), 0);
    ASSERT_EQ(ends_of("20601").size(), 1u);
    EXPECT_EQ(ends_of("20601")[0], "end orphans,-1 20601 5 0");
}

TEST_F(Expiry, ClearEndsWhatTheUserOwns) {
    connector_t *c = test_connector(unique("or_clear"), IN, 0);
    connectorchild_t *cc = connector_createchild(c);
    auto add = [](int64_t id, const char *user) {
        QE *qe = entry(id);
        if (user != nullptr) qe_option_add(qe, QSP_KW_USERNAME, user);
        orphan_add(qe, 0);
    };
    // Replaces the user of the connection under userlock. The connection gets its own copy of the
    // name, and the old one is freed, but au stays the test's object.
    auto login = [&](const char *user, int perms, accessuser_t *au) {
        au->perms = perms;
        mutex_lock(cc->userlock);
        cc->au = au;
        free(cc->username);
        cc->username = user != nullptr ? xstrdup(user) : nullptr;
        mutex_unlock(cc->userlock);
    };
    accessuser_t au{};
    add(20701, "ann");
    add(20702, "bob");
    add(20703, nullptr);
    QE *x = entry(20704);
    qe_option_add(x, QSP_KW_XUSERNAME, "ann");
    orphan_add(x, 0);
    // An empty user name owns nothing: it must not match the entry that carries no user name
    // either.
    login("", 0, &au);
    EXPECT_EQ(orphans_clear(cc), 0);
    EXPECT_EQ(orphans_count(), 4);
    login("ann", 0, &au);
    orphans_clear(cc);
    // Ann owns one entry through its user name and another through QSP_KW_XUSERNAME. Bob's entry
    // and the one without a user remain.
    EXPECT_EQ(orphans_count(), 2);
    EXPECT_EQ(ends_of("20701").size(), 1u);
    EXPECT_EQ(ends_of("20704").size(), 1u);
    // An orphan cleared by a user ends under the name of that user's connection, not under
    // "orphans,-1" as in an expiry.
    EXPECT_EQ(ends_of("20701")[0], "end " + std::string(cc->nameno) + " 20701 9 0");
    // QUEUE_ADMIN_ALL lifts the ownership check, so the remaining two end although neither belongs
    // to root.
    login("root", QUEUE_ADMIN_ALL, &au);
    orphans_clear(cc);
    EXPECT_EQ(orphans_count(), 0);
    for (const char *id : {"20701", "20702", "20703", "20704"}) EXPECT_EQ(places(id, {}), 1);
    login(nullptr, 0, &au);
    mutex_lock(cc->userlock);
    // The access record is a local of this test, so the connection must not keep a pointer to it
    // after the test returns.
    cc->au = nullptr;
    mutex_unlock(cc->userlock);
}

}  // namespace
