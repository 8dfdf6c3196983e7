// Instance threads: starting, leaving the loops, the start lock, the safe
// point, stopping readers, serial-line names. Every test runs real threads
// against a scripted peer on 127.0.0.1 where a session is needed.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "foundation/timeutil.h"
#include "scriptpeer.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ConnectorThreads : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        testdriver_reset();
    }
    void TearDown() override { testdriver_reset(); }
    // Short waits everywhere unless a test restores them.
    timing_override fast_{0, 0, 100, 20};

    // INSTANCES to n as a reload sets it: the instance threads parked, the
    // connector rebuilt, the threads released; no thread is started.
    static bool reload_to(connector_t *c, int n) {
        if (!test_pause(c, 3000)) return false;
        test_rebuild(c, n);
        test_resume(c);
        return true;
    }

    // The peer answered op: it is outstanding no more.
    static void answered(connectorchild_t *cc, opsent_t *op) {
        mutex_lock(cc->opssent_lock);
        pbuf_remove2(cc->opssent, op, PBUF_NOFREE);
        mutex_unlock(cc->opssent_lock);
        opsent_free(op);
    }
};

bool has(const std::string &text, const std::string &line) {
    return text.find(line) != std::string::npos;
}

TEST_F(ConnectorThreads, LoweredInstancesEndAboveTheLimit) {
    scriptpeer_t peer;
    connector_t *c = test_connector("thr_lower", OUT, 3);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_EQ(test_current_instances(c), 3);
    connectorchild_t *i0 = connector_getchild(c, 0);
    connectorchild_t *i1 = connector_getchild(c, 1);
    connectorchild_t *i2 = connector_getchild(c, 2);
    ASSERT_EQ(test_connect(i0, peer.port()), 0);
    ASSERT_EQ(test_connect(i1, peer.port()), 0);
    // Instance 1 has an operation outstanding, instance 2 no session.
    opsent_t *op = opsent_add(i1, 0, 99, 30, 0, nullptr);
    ASSERT_TRUE(reload_to(c, 1));
    ASSERT_TRUE(test_wait([&] { return cc_getstate(i2) == ZUVTHREADSTATE_DEAD; }, 3000));
    // A connected instance waits for its outstanding operation.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(cc_getstate(i1), ZUVTHREADSTATE_BOUND);
    answered(i1, op);
    ASSERT_TRUE(test_wait([&] { return cc_getstate(i1) == ZUVTHREADSTATE_DEAD; }, 4000));
    EXPECT_EQ(cc_getstate(i0), ZUVTHREADSTATE_BOUND);
    // An ending instance turns DEAD before it moves to the death row.
    EXPECT_TRUE(test_wait([&] { return test_current_instances(c) == 1; }, 3000));
    EXPECT_EQ(connector_getchild(c, 0), i0);
    EXPECT_EQ(test_deathrow_size(c), 2);
    // The instance that kept its session still has its connection.
    EXPECT_EQ(fd_write(i0->FD, "PING\n", -1), 0);
    EXPECT_TRUE(test_stop_threads(c, 3000));
}

// An instance told to end leaves its slot free until threads are started
// again; a start fills every free slot below INSTANCES, the lowest first,
// whatever is occupied above it.
TEST_F(ConnectorThreads, EndedSlotIsTakenByTheNextStart) {
    connector_t *c = test_connector("thr_slots", OUT, 3);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *old1 = connector_getchild(c, 1);
    cc_signalone(old1, nullptr);
    ASSERT_TRUE(test_wait([&] { return connector_getchild(c, 1) == nullptr; }, 3000));
    // Below the highest occupied slot: the count stays 3. Told to end, it is
    // not started again between starts.
    EXPECT_EQ(test_current_instances(c), 3);
    EXPECT_EQ(connector_restart_missing(c), 0);
    EXPECT_EQ(connector_getchild(c, 1), nullptr);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *fresh = connector_getchild(c, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old1);
    EXPECT_EQ(fresh->instance, 1);
    EXPECT_EQ(test_current_instances(c), 3);
    EXPECT_EQ(connector_getchild(c, 2)->instance, 2);
    // The highest slot emptied: the count follows it down, and the next
    // start fills it.
    connectorchild_t *old2 = connector_getchild(c, 2);
    cc_signalone(old2, nullptr);
    ASSERT_TRUE(test_wait([&] { return test_current_instances(c) == 2; }, 3000));
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_NE(connector_getchild(c, 2), nullptr);
    EXPECT_NE(connector_getchild(c, 2), old2);
    EXPECT_EQ(connector_getchild(c, 2)->instance, 2);
    EXPECT_EQ(test_current_instances(c), 3);
    EXPECT_EQ(test_deathrow_size(c), 2);
    EXPECT_TRUE(test_stop_threads(c, 3000));
}

// INSTANCES 3 lowered to 1, then raised to 2 once instance 1 has ended while
// instance 2 still waits for an answer: the raise's start of threads fills
// slot 1 at once (instance 2 holds no slot below INSTANCES), and when
// instance 2 ends, 0 and 1 serve and nothing more is started.
TEST_F(ConnectorThreads, RaiseFillsTheSlotOfAnEndedSurplusInstance) {
    scriptpeer_t peer;
    connector_t *c = test_connector("thr_raise", OUT, 3);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *i0 = connector_getchild(c, 0);
    connectorchild_t *i1 = connector_getchild(c, 1);
    connectorchild_t *i2 = connector_getchild(c, 2);
    ASSERT_EQ(test_connect(i0, peer.port()), 0);
    ASSERT_EQ(test_connect(i2, peer.port()), 0);
    opsent_t *op = opsent_add(i2, 0, 99, 30, 0, nullptr);
    ASSERT_TRUE(reload_to(c, 1));
    ASSERT_TRUE(test_wait([&] { return connector_getchild(c, 1) == nullptr; }, 3000));
    EXPECT_EQ(test_current_instances(c), 3);
    ASSERT_TRUE(reload_to(c, 2));
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *n1 = connector_getchild(c, 1);
    ASSERT_NE(n1, nullptr);
    EXPECT_NE(n1, i1);
    EXPECT_EQ(n1->instance, 1);
    EXPECT_EQ(connector_getchild(c, 2), i2);
    EXPECT_EQ(cc_getstate(i2), ZUVTHREADSTATE_BOUND);
    answered(i2, op);
    ASSERT_TRUE(test_wait([&] { return test_current_instances(c) == 2; }, 4000));
    EXPECT_EQ(connector_restart_missing(c), 0);
    EXPECT_EQ(connector_getchild(c, 0), i0);
    EXPECT_EQ(connector_getchild(c, 1), n1);
    EXPECT_EQ(connector_getchild(c, 2), nullptr);
    EXPECT_EQ(test_deathrow_size(c), 2);
    EXPECT_TRUE(test_stop_threads(c, 3000));
}

// Instances that ended on their own beyond INSTANCES after the last start
// of threads (a reload that raised INSTANCES again started threads while
// they still held their slots): the restart between refreshes starts the
// missing ones once, numbered below INSTANCES; a second pass starts nothing.
TEST_F(ConnectorThreads, InstancesEndedOnTheirOwnAreStartedAgain) {
    connector_t *c = test_connector("thr_restart", OUT, 3);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *i1 = connector_getchild(c, 1);
    connectorchild_t *i2 = connector_getchild(c, 2);
    ASSERT_TRUE(reload_to(c, 1));
    ASSERT_TRUE(test_wait([&] { return test_current_instances(c) == 1; }, 3000));
    ASSERT_TRUE(reload_to(c, 3));
    log_lines log;
    EXPECT_EQ(connector_restart_missing(c), 2);
    std::string text = log.stop();
    EXPECT_TRUE(has(text,
                    "INFO     connector_restart_missing: thr_restart 2 of 3 instances missing "
                    "after an instance ended, starting them\n"))
        << text;
    for (int no : {1, 2}) {
        connectorchild_t *fresh = connector_getchild(c, no);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, no == 1 ? i1 : i2);
        EXPECT_EQ(fresh->instance, no);
    }
    EXPECT_EQ(test_current_instances(c), 3);
    EXPECT_EQ(connector_restart_missing(c), 0);
    EXPECT_EQ(test_deathrow_size(c), 2);
    EXPECT_TRUE(test_stop_threads(c, 3000));
    // Ended because they were told to: nothing is due.
    EXPECT_EQ(connector_restart_missing(c), 0);
    EXPECT_EQ(test_current_instances(c), 0);
}

// An incoming connector is started again only while its listener is open;
// one whose listener is closed waits for the next start of threads, which
// opens it.
TEST_F(ConnectorThreads, IncomingRestartNeedsItsListener) {
    connector_t *c = test_connector("thr_restart_in", IN, 2);
    ASSERT_EQ(connector_register_incoming(c), 0);
    // Only INSTANCES changes, as the idle incoming instances see a refresh:
    // they wait for their listener turn through its rebuild.
    c->instances.store(1);
    ASSERT_TRUE(test_wait([&] { return connector_getchild(c, 1) == nullptr; }, 4000));
    c->instances.store(2);
    EXPECT_EQ(connector_restart_missing(c), 1);
    ASSERT_NE(connector_getchild(c, 1), nullptr);
    EXPECT_EQ(connector_getchild(c, 1)->instance, 1);
    // INSTANCES 0 closes the listener at the next start; then raised again.
    c->instances.store(0);
    ASSERT_EQ(connector_register_incoming(c), 0);
    EXPECT_EQ(fdinfo_isopen(&c->fd), 0);
    ASSERT_TRUE(test_wait([&] { return test_current_instances(c) == 0; }, 4000));
    c->instances.store(2);
    EXPECT_EQ(connector_restart_missing(c), 0);
    EXPECT_EQ(test_current_instances(c), 0);
    ASSERT_EQ(connector_register_incoming(c), 0);
    EXPECT_EQ(fdinfo_isopen(&c->fd), 1);
    EXPECT_EQ(test_current_instances(c), 2);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

TEST_F(ConnectorThreads, RemovedConnectorEndsEveryWorker) {
    connector_t *in = test_connector("thr_rm_in", IN, 2);
    connector_t *out = test_connector("thr_rm_out", OUT, 2);
    ASSERT_EQ(connector_register_incoming(in), 0);
    ASSERT_EQ(connector_register_outgoing(out), 0);
    EXPECT_EQ(fdinfo_isopen(&in->fd), 1);
    log_lines log;
    test_remove(in);
    test_remove(out);
    connector_wakeup(in, 0);
    connector_wakeup(out, 0);
    EXPECT_TRUE(test_wait([&] { return test_current_instances(in) == 0; }, 4000));
    EXPECT_TRUE(test_wait([&] { return test_current_instances(out) == 0; }, 4000));
    std::string text = log.stop();
    EXPECT_TRUE(has(text, "connector_early_exit: (thr_rm_in,0) terminating\n")) << text;
    EXPECT_TRUE(has(text, "connector_early_exit: (thr_rm_in,1) terminating\n"));
    EXPECT_TRUE(has(text, "exit thread for (thr_rm_in,1), states 4/4 flags 0x00"));
    EXPECT_TRUE(has(text, "connector_work_outgoing: (thr_rm_out,0) removed\n"));
    EXPECT_EQ(connector_getstate(in), 4);
    EXPECT_EQ(test_deathrow_size(in), 2);
    // Threads started for a removed connector with INSTANCES 0 close the
    // listener and start nothing.
    EXPECT_EQ(connector_register_incoming(in), 0);
    EXPECT_EQ(fdinfo_isopen(&in->fd), 0);
    EXPECT_EQ(connector_register_incoming(out), -1);  // not incoming
}

TEST_F(ConnectorThreads, IncomingInstancesTakeTurnsAtTheListener) {
    connector_t *c = test_connector("thr_turns", IN, 3);
    ASSERT_EQ(connector_register_incoming(c), 0);
    // At any moment at most one instance is past its turn; the others wait
    // (WAITING) for the connector's lock.
    int waiting_seen = 0;
    for (int i = 0; i < 300 && waiting_seen < 2; i++) {
        waiting_seen = 0;
        for (int n = 0; n < 3; n++)
            if ((cc_getflags(connector_getchild(c, n)) & CC_WAITING) != 0) waiting_seen++;
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(waiting_seen, 2);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// The expiry of the instance's outstanding operation trn, read under the
// list's lock; -1 once it is gone.
time_t expiry_of(connectorchild_t *cc, int trn) {
    time_t at = -1;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (op != nullptr && op->trn == trn) at = op->expires;
    }
    mutex_unlock(cc->opssent_lock);
    return at;
}

// A pause moves no expiry on: what is not due when it ends keeps its time,
// and what fell due while the instance was paused waits one second more
// (for an answer that came meanwhile) and then expires, not a full answer
// time later; a pause that follows gives it no more. A refresh that closed
// every connection gives what is out a full answer time and ten seconds
// more from its end, once: a later refresh gives none.
TEST_F(ConnectorThreads, PausesMoveNoExpiryButARefreshGivesItsAllowanceOnce) {
    connector_t *c = test_connector("thr_pause", OUT, 1, [](connector_settings_t *d) {
        d->opsentexpires = 20;
        d->opsmaxexpired = 100;  // an expiry leaves the others out
    });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    opsent_add(cc, 0, 5, 1, 0, nullptr);  // falls due within the first pause
    opsent_add(cc, 0, 6, 8, 0, nullptr);  // due after the reloads' pauses
    const time_t due = expiry_of(cc, 5), later = expiry_of(cc, 6);
    // Read while the log is captured (with the test's own failure lines),
    // checked once it is not.
    struct {
        bool paused[4], moved, expired, allowed, allowed7;
        time_t released1, released3, at5, kept6, at6, again6;
        bool kept5 = true;
    } seen{};
    log_lines log;
    seen.paused[0] = test_pause(c, 3000);
    std::this_thread::sleep_for(milliseconds(1300));  // longer than trn 5's answer time
    seen.released1 = get_timing_secs(nullptr);
    test_resume(c);
    seen.moved = test_wait([&] { return expiry_of(cc, 5) != due; }, 2000);
    seen.at5 = expiry_of(cc, 5);
    // The next reload follows at once and outlasts that second.
    seen.paused[1] = test_pause(c, 3000);
    std::this_thread::sleep_for(milliseconds(2100));
    test_resume(c);
    seen.expired = test_wait(
        [&] {
            const time_t at = expiry_of(cc, 5);
            seen.kept5 = seen.kept5 && (at == seen.at5 || at == -1);
            return at == -1;
        },
        3000);
    seen.kept6 = expiry_of(cc, 6);

    seen.paused[2] = test_pause(c, 3000, true);
    seen.released3 = get_timing_secs(nullptr);
    test_resume(c);
    seen.allowed = test_wait([&] { return expiry_of(cc, 6) != later; }, 2000);
    seen.at6 = expiry_of(cc, 6);
    // The next refresh gives trn 7 its allowance, and trn 6 nothing more.
    opsent_add(cc, 0, 7, 3, 0, nullptr);
    const time_t fresh = expiry_of(cc, 7);
    std::this_thread::sleep_for(milliseconds(1100));  // a second on: a new allowance would show
    seen.paused[3] = test_pause(c, 3000, true);
    test_resume(c);
    seen.allowed7 = test_wait([&] { return expiry_of(cc, 7) != fresh; }, 2000);
    seen.again6 = expiry_of(cc, 6);
    std::string text = log.stop();

    for (bool paused : seen.paused) EXPECT_TRUE(paused);
    // The reload's pause: trn 5 one second more, trn 6 as it was.
    ASSERT_TRUE(seen.moved);
    EXPECT_GE(seen.at5, seen.released1 + 1);
    EXPECT_LE(seen.at5, seen.released1 + 2);
    EXPECT_TRUE(seen.expired) << "trn 5 not expired after its second";
    EXPECT_TRUE(seen.kept5) << "trn 5 moved by a second pause";
    EXPECT_EQ(seen.kept6, later);
    // The refreshes'.
    ASSERT_TRUE(seen.allowed);
    EXPECT_GE(seen.at6, seen.released3 + 20 + 10);
    EXPECT_LE(seen.at6, seen.released3 + 20 + 10 + 1);
    EXPECT_TRUE(seen.allowed7);
    EXPECT_EQ(seen.again6, seen.at6);
    EXPECT_TRUE(has(text,
                    "(thr_pause,0) flags 0x820 -> bit 0x800 was set (writer), hanging on "
                    "the refreshlock\n"))
        << text;
    EXPECT_TRUE(has(text, "(thr_pause,0) moving trn 5 to expire at "));
    EXPECT_TRUE(has(text, "outstanding operation 5 expired "));
    EXPECT_TRUE(has(text, "connector_checkrefresh: (thr_pause,0) running again\n"));
    EXPECT_TRUE(test_stop_threads(c, 3000));
}

TEST_F(ConnectorThreads, SafePointWithoutPauseRequestDoesNothing) {
    connector_t *c = test_connector("thr_nopause", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    EXPECT_EQ(connector_checkrefresh(cc, 0), 0);
    cc_setflags(cc, CC_PAUSE_READER);
    EXPECT_EQ(connector_checkrefresh(cc, 0), 0);  // the writer is not asked
    EXPECT_EQ(connector_checkrefresh(cc, 1), 1);  // refreshlock free: passes at once
    EXPECT_EQ(cc_getflags(cc) & (CC_PAUSE_READER | CC_READER_PAUSED), CC_READER_PAUSED);
}

TEST_F(ConnectorThreads, WorkersWaitForTheStartLock) {
    timing_override slow(1000, 0, 10, 20);
    std::atomic<int> served{0};
    std::atomic<int64_t> first_serve_ms{-1};
    static std::atomic<int> *served_p;
    static std::atomic<int64_t> *first_p;
    static steady_clock::time_point released;
    served_p = &served;
    first_p = &first_serve_ms;
    auto saved = connector_services;
    connector_services.sms_serve = [](connectorthread_t *ct) {
        if ((*served_p)++ == 0)
            *first_p =
                std::chrono::duration_cast<milliseconds>(steady_clock::now() - released).count();
        connector_sms_serve(ct);
    };
    startlock = mutex_create();
    mutex_lock(startlock);
    connector_t *in = test_connector("thr_start_in", IN, 1);
    connector_t *out = test_connector("thr_start_out", OUT, 1);
    ASSERT_EQ(connector_register_incoming(in), 0);
    ASSERT_EQ(connector_register_outgoing(out), 0);
    std::this_thread::sleep_for(milliseconds(300));
    connectorchild_t *icc = connector_getchild(in, 0);
    connectorchild_t *occ = connector_getchild(out, 0);
    // Parked: the incoming worker never took its listener turn, the
    // outgoing one never reached its loop.
    EXPECT_EQ(cc_getflags(icc) & CC_WAITING, 0);
    int busy = pthread_mutex_trylock(&in->lock->mutex);
    EXPECT_EQ(busy, 0);
    if (busy == 0) pthread_mutex_unlock(&in->lock->mutex);
    EXPECT_EQ(occ->bind_op_sent, 0);
    EXPECT_EQ(served.load(), 0);
    released = steady_clock::now();
    mutex_unlock(startlock);
    ASSERT_TRUE(test_wait([&] { return served.load() > 0; }, 3000));
    // An outgoing worker serves nothing in its first second.
    EXPECT_GE(first_serve_ms.load(), 1000);
    EXPECT_EQ(occ->bind_op_sent, -1);
    EXPECT_TRUE(test_stop_threads(in, 5000));
    EXPECT_TRUE(test_stop_threads(out, 5000));
    connector_services = saved;
    mutex_t *m = startlock;
    startlock = nullptr;
    mutex_destroy(m);
}

// A reader stuck in a read is never cancelled: after the rounds the INFO
// line is written, the reader stays recorded and counted alive, no second
// reader starts beside it, and once its read returns it ends cleanly.
TEST_F(ConnectorThreads, StuckReaderIsReportedNotCancelled) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = test_connector("thr_stuck", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    testdriver_control.block_reads = true;
    ASSERT_EQ(cc_start_reader(cc, connector_reader), 0);
    ASSERT_TRUE(test_wait([] { return testdriver_control.blocked_now.load() == 1; }, 3000));
    std::string text;
    {
        timing_override rounds(0, 0, 10, 20);
        log_lines log;
        cc_closereader(cc);
        text = log.stop();
    }
    EXPECT_TRUE(has(text,
                    "INFO     cc_closereader: (thr_stuck,0) Closing reader thread failed, "
                    "ended in state 1 flags 0x08\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "cc_closereader: (thr_stuck,0) Reader thread is in state 1, with flags "
                    "0x08.\n"));
    EXPECT_NE(cc->readerthread, nullptr);
    EXPECT_EQ(cc_start_reader(cc, connector_reader), -1);
    cc_setstate(cc, ZUVTHREADSTATE_DEAD);  // its worker has ended meanwhile
    int alive = 0;
    cc_countalive(cc, &alive);
    EXPECT_EQ(alive, 1);
    testdriver_release_reads();
    ASSERT_TRUE(test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_DEAD; }, 3000));
    ASSERT_TRUE(test_wait(
        [&] {
            mutex_lock(cc->readerlock);
            bool gone = cc->readerthread == nullptr;
            mutex_unlock(cc->readerlock);
            return gone;
        },
        3000));
    // The reader found its connection aborted and idled the session; the
    // worker then ends.
    cc_setstate(cc, ZUVTHREADSTATE_DEAD);
    alive = 0;
    cc_countalive(cc, &alive);
    EXPECT_EQ(alive, 0);
    cc_closereader(cc);  // nothing recorded: nothing to do
    connector_disconnect(nullptr);
}

// The serving loop starts the reader once the session is up; responses the
// peer sends reach the response handling through the driver; stopping the
// instance stops the reader too.
TEST_F(ConnectorThreads, ServingLoopRunsTheReader) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "smsc-id-1", 0});
    connector_t *c = test_connector("thr_serve", OUT, 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    svcjournal_take();
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    ASSERT_TRUE(test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 3000));
    QE *qe = qe_create();
    qepdu_t *pdu = qepdu_create();
    pdu->seqno = 1;
    pdu->qe = qe;
    vbuf_append(&pdu->msg, "hi");
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    EXPECT_EQ(testdriver_send(ct, pdu), 0);  // the operation took the unit
    testdriver_control.refuse_unit = 2;
    qepdu_t *refused = qepdu_create();
    refused->seqno = 2;
    refused->qe = qe;
    EXPECT_EQ(testdriver_send(ct, refused), 11);
    qepdu_free(refused);
    ASSERT_TRUE(test_wait([] { return testdriver_control.reads.load() == 1; }, 3000));
    ASSERT_TRUE(peer.wait_lines(1, 1000));
    EXPECT_EQ(peer.lines()[0].text, "SUBMIT 1 - 1/1 6869");
    auto resp = svcjournal_find("response (thr_serve,0)");
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0], "response (thr_serve,0) 1 0 0 smsc-id-1");
    // The reader counts a read before it withdraws the answered record.
    EXPECT_TRUE(test_wait(
        [&] {
            ct_update(ct);
            return ct->opssent == 0;
        },
        3000));
    // The unit counted as activity.
    EXPECT_GE(cc->lastop.load(), ct->now.monotonic.tv_sec - 1);
    // A logout is recorded until its answer arrives.
    EXPECT_EQ(testdriver_logout(ct), 0);
    ASSERT_TRUE(test_wait([] { return testdriver_control.reads.load() == 2; }, 3000));
    EXPECT_EQ(peer.lines()[1].text, "LOGOUT 2");
    EXPECT_TRUE(test_wait(
        [&] {
            ct_update(ct);
            return ct->opssent == 0;
        },
        3000));
    EXPECT_TRUE(test_stop_threads(c, 5000));
    EXPECT_EQ(cc_getreaderstate(cc), ZUVTHREADSTATE_DEAD);
    connectorthread_free(ct);
    // The answered unit was the entry's only one: the entry ended there.
    EXPECT_EQ(svcjournal_find("end (thr_serve,0)").size(), 1u);
}

TEST_F(ConnectorThreads, ModemOutsideDevIsRefused) {
    for (const char *bad : {"../etc/passwd", "usb/tty0", "..", ""}) {
        std::string name = std::string("thr_modem_") + std::to_string(strlen(bad));
        connector_t *c = test_connector(name, OUT, 1, [bad](connector_settings_t *d) {
            d->conntype = CONNECTOR_CONNTYPE_SERIAL;
            d->modem = xstrdup(bad);
        });
        log_lines log;
        EXPECT_EQ(connector_register_outgoing(c), -1) << bad;
        std::string text = log.stop();
        EXPECT_TRUE(has(text, std::string("ERROR    connector_register_outgoing: ") + name +
                                  " MODEM `" + bad +
                                  "' is not a device name below /dev/, not starting\n"))
            << text;
        EXPECT_EQ(test_current_instances(c), 0);
        EXPECT_EQ(test_deathrow_size(c), 0);
    }
    connector_t *in = test_connector("thr_modem_in", IN, 1, [](connector_settings_t *d) {
        d->conntype = CONNECTOR_CONNTYPE_SERIAL;
        d->modem = xstrdup("../../dev/sda");
    });
    log_lines log;
    ASSERT_EQ(connector_register_incoming(in), 0);
    ASSERT_TRUE(test_wait([&] { return test_current_instances(in) == 0; }, 3000));
    std::string text = log.stop();
    EXPECT_TRUE(has(text,
                    "connector_work_incoming: (thr_modem_in,0) could not open modem, "
                    "terminating\n"))
        << text;
}

// A listener that cannot be opened leaves the connector without instances.
TEST_F(ConnectorThreads, ListenerThatCannotOpenStartsNothing) {
    scriptpeer_t peer;  // holds the port
    std::string address = "127.0.0.1:" + std::to_string(peer.port());
    connector_t *c = test_connector("thr_nolisten", IN, 2, [&](connector_settings_t *d) {
        free(d->address);
        d->address = xstrdup(address.c_str());
    });
    log_lines log;
    EXPECT_EQ(connector_register_incoming(c), -1);
    std::string text = log.stop();
    EXPECT_TRUE(has(text,
                    "ERROR    connector_register_incoming: thr_nolisten tcp_make_listener "
                    "returned -1\n"))
        << text;
    EXPECT_EQ(test_current_instances(c), 0);
}

// Starting threads after a load: every connector that is not removed gets
// its missing instances; removed ones and bad types get none.
TEST_F(ConnectorThreads, StartThreadsAfterALoad) {
    // Connectors of earlier tests leave the configuration.
    for (int i = 0; i < pbuf_size(connectors); i++)
        test_remove(static_cast<connector_t *>(pbuf_getat(connectors, i)));
    connector_t *in = test_connector("thr_load_in", IN, 1);
    connector_t *out = test_connector("thr_load_out", OUT, 2);
    connector_t *bad = test_connector("thr_load_bad", 7, 1);
    log_lines log;
    connector_start_threads();
    EXPECT_EQ(test_current_instances(in), 1);
    EXPECT_EQ(test_current_instances(out), 2);
    EXPECT_EQ(test_current_instances(bad), 0);
    connector_start_threads();  // nothing missing: nothing more
    EXPECT_EQ(test_current_instances(out), 2);
    std::string text = log.stop();
    EXPECT_TRUE(has(text,
                    "connector_start_threads: thr_load_out Creating threads for 2 children "
                    "(0 exists)\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "connector_start_threads: thr_load_out Creating threads for 0 children "
                    "(2 exists)\n"));
    EXPECT_TRUE(has(text, "ERROR    connector_start_threads: thr_load_bad Invalid type 7\n"));
    EXPECT_TRUE(test_stop_threads(in, 5000));
    EXPECT_TRUE(test_stop_threads(out, 5000));
}

TEST_F(ConnectorThreads, EarlyExitRules) {
    connector_t *in = test_connector("thr_rules_in", IN, 1);
    connector_t *out = test_connector("thr_rules_out", OUT, 1);
    connectorchild_t *i0 = connector_createchild(in);
    connectorchild_t *i1 = connector_createchild(in);
    connectorchild_t *o0 = connector_createchild(out);
    connectorthread_t *ct = connectorthread_create(i0, 0);
    ct_update(ct);
    // Incoming, idle, nothing outstanding: leave the session.
    EXPECT_EQ(ct_early_exit(ct, 1), 1);
    EXPECT_EQ(ct_early_exit(ct, 0), 0);
    EXPECT_EQ(connector_early_exit(i0, 1), 0);
    EXPECT_EQ(connector_early_exit(i1, 1), 1);  // above INSTANCES
    EXPECT_EQ(connector_early_exit(i1, 0), 0);
    connectorthread_free(ct);
    ct = connectorthread_create(o0, CT_OUTGOING);
    ct_update(ct);
    EXPECT_EQ(ct_early_exit(ct, 1), 0);
    cc_setflags(o0, CC_TERMINATE);
    ct_update(ct);
    EXPECT_EQ(ct_is_terminating(ct), 1);
    EXPECT_EQ(ct_early_exit(ct, 0), 1);
    EXPECT_EQ(connector_shouldterminate(o0), 1);
    EXPECT_EQ(connector_shouldterminate(i0), 0);
    EXPECT_EQ(connector_shouldterminate(nullptr), 0);
    EXPECT_TRUE(cc_socket_closed(nullptr));
    connectorthread_free(ct);
}

}  // namespace
