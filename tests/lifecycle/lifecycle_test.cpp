// The refresh pause and its release, the gentle close, the shutdown order
// and the release of instances at shutdown, with real instance threads.
// Instances that never run a thread stand for threads stuck in a driver
// call or serving a session.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/instance/connectors.h"
#include "core/queue/queues.h"
#include "foundation/tcp.h"
#include "foundation/threadtype.h"
#include "core/connector/connparse.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string unique(const std::string &base) {
    static std::atomic<int> n{0};
    return base + "_" + std::to_string(++n);
}

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

bool lock_is_free(mutex_t *m) {
    // From another thread: a mutex this thread holds is busy for it too.
    bool free_now = false;
    std::thread t([&] {
        if (pthread_mutex_trylock(&m->mutex) == 0) {
            free_now = true;
            pthread_mutex_unlock(&m->mutex);
        }
    });
    t.join();
    return free_now;
}

void release_proxy(void *p) {
    proxyconfig_free(p);
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        testdriver_reset();
        saved_ = connectors_timing;
        connectors_timing.pause_round_ms = 50;
        connectors_timing.close_first_ms = 10;
        connectors_timing.close_round_ms = 10;
        connectors_timing.shutdown_attempt_ms = 20;
    }
    void TearDown() override {
        // Instances without a thread leave their slots first; the threads
        // of the others are then stopped.
        for (connectorchild_t *cc : stuck_) {
            connector_t *c = cc->connector;
            cc_setstate(cc, ZUVTHREADSTATE_DEAD);
            mutex_lock(c->childlock);
            for (int i = 0; i < pbuf_size(c->children); i++)
                if (pbuf_getat(c->children, i) == cc) pbuf_putat(c->children, i, nullptr);
            pbuf_append(c->deathrow, cc);
            c->current_instances--;
            mutex_unlock(c->childlock);
        }
        for (connector_t *c : made_) {
            EXPECT_TRUE(test_stop_threads(c, 5000)) << c->name;
            test_remove(c);
        }
        connectors_timing = saved_;
        testdriver_reset();
    }
    // Threads that ended after the last creation are joined by the thread
    // layer only at the next creation or its shutdown.
    static void TearDownTestSuite() {
        if (zuvthread_count() > 0) zuvthread_shutdown();
    }
    connector_t *make(const std::string &base, int type, int instances,
                      const settings_fill_t &fill = {}) {
        connector_t *c = test_connector(unique(base), type, instances, fill);
        made_.push_back(c);
        return c;
    }
    // An instance without a thread, in state.
    connectorchild_t *stuck(connector_t *c, thread_state_t state) {
        connectorchild_t *cc = connector_createchild(c);
        cc_setstate(cc, state);
        stuck_.push_back(cc);
        return cc;
    }
    bool running(connector_t *c, int n) {
        return test_wait(
            [&] {
                pbuf_t *all = connector_get_children(c);
                int live = 0;
                for (int i = 0; i < pbuf_size(all); i++) {
                    thread_state_t s =
                        cc_getstate(static_cast<connectorchild_t *>(pbuf_getat(all, i)));
                    if (s != ZUVTHREADSTATE_NULL && s != ZUVTHREADSTATE_DEAD) live++;
                }
                pbuf_free(all);
                return live == n;
            },
            3000);
    }
    timing_override fast_{0, 0, 100, 20};
    connectors_timing_t saved_{};
    std::vector<connector_t *> made_;
    std::vector<connectorchild_t *> stuck_;
};

// --- pause ---------------------------------------------------------------------

TEST_F(Lifecycle, IdleOutgoingPauseInTheFirstRoundsAndRunOnAfterRelease) {
    connector_t *c = make("lc_idle", OUT, 2);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_TRUE(running(c, 2));
    pbuf_t *children = nullptr;
    log_lines log;
    auto start = steady_clock::now();
    EXPECT_EQ(connector_lockall(nullptr, &children), 1);
    auto took = steady_clock::now() - start;
    std::string text = log.stop();
    EXPECT_LT(took, milliseconds(1000)) << text;
    EXPECT_TRUE(has(text, "connector_lockall: done, returning `yes'\n")) << text;
    ASSERT_EQ(pbuf_size(children), 2);
    for (int i = 0; i < 2; i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
        EXPECT_NE(cc_getflags(cc) & CC_WRITER_PAUSED, 0);
        EXPECT_FALSE(lock_is_free(cc->refreshlock));
    }
    std::vector<connectorchild_t *> ccs;
    for (int i = 0; i < 2; i++)
        ccs.push_back(static_cast<connectorchild_t *>(pbuf_getat(children, i)));
    connector_unlockall(nullptr, children);
    for (connectorchild_t *cc : ccs) {
        EXPECT_EQ(cc_getflags(cc) & 0x7820, 0);
        EXPECT_TRUE(test_wait([cc] { return lock_is_free(cc->refreshlock); }, 2000));
    }
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

TEST_F(Lifecycle, OutgoingStuckInADriverCallFailsThePauseWithAWarning) {
    connectors_timing.pause_rounds = 3;
    connectors_timing.pause_round_ms = 10;
    connector_t *c = make("lc_stuck", OUT, 0);
    connectorchild_t *cc = stuck(c, ZUVTHREADSTATE_BOUND);
    pbuf_t *children = nullptr;
    log_lines log;
    EXPECT_EQ(connector_lockall(nullptr, &children), 0);
    std::string text = log.stop();
    EXPECT_TRUE(
        has(text,
            "connector_lockall: waited 2 secs: waiting for 1 connector threads (1 + 0) to pause\n"))
        << text;
    EXPECT_FALSE(has(text, "waited 3 secs")) << text;
    EXPECT_TRUE(has(text, "connector_lockall: 1 thread and 0 readers still running\n")) << text;
    EXPECT_TRUE(
        has(text, "WARNING  connector_lockall: " + std::string(cc->nameno) + " still locked\n"))
        << text;
    EXPECT_TRUE(has(text, "connector_lockall: done, returning `no'\n")) << text;
    // Released by the unlock that must follow in any case.
    EXPECT_FALSE(lock_is_free(cc->refreshlock));
    connector_unlockall(nullptr, children);
    EXPECT_TRUE(lock_is_free(cc->refreshlock));
    EXPECT_EQ(cc_getflags(cc) & (CC_REFRESH | CC_PAUSE_WRITER), 0);
}

// An instance beyond its connector's INSTANCES ends at its next check,
// which may fall within the pause: one that ended is not waited for.
TEST_F(Lifecycle, InstanceEndedDuringThePauseIsNotWaitedFor) {
    connectors_timing.pause_rounds = 3;
    connectors_timing.pause_round_ms = 10;
    connector_t *c = make("lc_ended", OUT, 0);
    connectorchild_t *cc = stuck(c, ZUVTHREADSTATE_DEAD);
    pbuf_t *children = nullptr;
    log_lines log;
    EXPECT_EQ(connector_lockall(nullptr, &children), 1);
    std::string text = log.stop();
    EXPECT_FALSE(has(text, "waited 1 secs")) << text;
    EXPECT_FALSE(has(text, "still locked")) << text;
    connector_unlockall(nullptr, children);
    EXPECT_TRUE(lock_is_free(cc->refreshlock));
}

// A refresh that leaves an incoming connector no instances closes its
// listener while the instances still take turns at it until their next
// check; one that gives them back opens it again. The set changes under
// the listener turn only: no instance polls one being freed or made.
TEST_F(Lifecycle, ListenerClosedAndOpenedUnderItsPollingInstances) {
    connector_t *in = make("lc_listener", IN, 3);
    ASSERT_EQ(connector_register_incoming(in), 0);
    ASSERT_TRUE(running(in, 3));
    ASSERT_EQ(fdinfo_isopen(&in->fd), 1);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        in->instances.store(0);
        ASSERT_EQ(connector_register_incoming(in), 0);
        EXPECT_TRUE(running(in, 0));
        in->instances.store(3);
        ASSERT_EQ(connector_register_incoming(in), 0);
        EXPECT_TRUE(running(in, 3));
        mutex_lock(in->lock);
        EXPECT_EQ(fdinfo_isopen(&in->fd), 1);
        mutex_unlock(in->lock);
    }
}

TEST_F(Lifecycle, IncomingInASessionDoesNotFailThePause) {
    connectors_timing.pause_rounds = 3;
    connectors_timing.pause_round_ms = 10;
    connector_t *c = make("lc_insess", IN, 0);
    connectorchild_t *cc = stuck(c, ZUVTHREADSTATE_BOUND);
    pbuf_t *children = nullptr;
    log_lines log;
    EXPECT_EQ(connector_lockall(nullptr, &children), 1);
    std::string text = log.stop();
    EXPECT_TRUE(
        has(text, "INFO     connector_lockall: " + std::string(cc->nameno) + " still locked\n"))
        << text;
    EXPECT_TRUE(has(text, "connector_lockall: only incoming connectors remain, that's ok\n"))
        << text;
    connector_unlockall(nullptr, children);
    EXPECT_TRUE(lock_is_free(cc->refreshlock));
}

TEST_F(Lifecycle, ReleaseLeavesTheInitiatorAndLaterInstancesAlone) {
    connectors_timing.pause_rounds = 2;
    connectors_timing.pause_round_ms = 10;
    connector_t *c = make("lc_init", IN, 0);
    connectorchild_t *initiator = stuck(c, ZUVTHREADSTATE_BOUND);
    connectorchild_t *other = stuck(c, ZUVTHREADSTATE_IDLE);
    cc_setflags(other, CC_WAITING);  // waiting for its listener turn: counts as paused
    pbuf_t *children = nullptr;
    EXPECT_EQ(connector_lockall(initiator, &children), 1);
    EXPECT_EQ(cc_getflags(initiator) & CC_REFRESH, 0);
    EXPECT_TRUE(lock_is_free(initiator->refreshlock));
    // An instance made after the pause never received REFRESH.
    connectorchild_t *later = stuck(c, ZUVTHREADSTATE_IDLE);
    mutex_lock(later->refreshlock);
    cc_setflags(later, CC_PAUSE_READER);
    pbuf_append(children, later);
    connector_unlockall(initiator, children);
    EXPECT_TRUE(lock_is_free(other->refreshlock));
    EXPECT_NE(cc_getflags(later) & CC_PAUSE_READER, 0);
    EXPECT_FALSE(lock_is_free(later->refreshlock));
    mutex_unlock(later->refreshlock);
}

// The pause of a refresh that closed every connection is marked as such
// for its instances (what they have out gets the refresh's allowance); the
// pause of a reload after it is not.
TEST_F(Lifecycle, OnlyTheRefreshThatClosedEveryConnectionMarksItsPause) {
    connector_t *c = make("lc_closed", OUT, 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_TRUE(running(c, 1));
    connectorchild_t *cc = connector_getchild(c, 0);
    for (bool refresh : {true, false}) {
        SCOPED_TRACE(refresh ? "refresh" : "reload");
        if (refresh) connector_gentlecloseall(0, nullptr);
        pbuf_t *children = nullptr;
        ASSERT_EQ(connector_lockall(nullptr, &children), 1);
        mutex_lock(cc->threadlock);
        const bool marked = cc->pause_closed_all;
        mutex_unlock(cc->threadlock);
        EXPECT_EQ(marked, refresh);
        connector_unlockall(nullptr, children);
    }
}

TEST_F(Lifecycle, SessionsReadTheirSettingsThroughTwentyRefreshes) {
    connector_t *c = make("lc_live", IN, 0, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, 22, "user0");
        d->route = vbuf_createbuf("nowhere0");
    });
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    // A session that runs through the pause: it holds its own version.
    std::thread session([&] {
        while (!stop.load()) {
            connector_settings_ref cs(c);
            const char *u = qsp_oh_get(const_cast<qsp_oh_t *>(&cs->oh_default), 22);
            if (u != nullptr && strncmp(u, "user", 4) == 0 && cs->route != nullptr &&
                vbuf_length(cs->route) > 0)
                reads++;
        }
    });
    for (int i = 1; i <= 20; i++) {
        long seen = reads.load();
        ASSERT_TRUE(test_wait([&] { return reads.load() > seen; }, 2000));
        pbuf_t *children = nullptr;
        EXPECT_EQ(connector_lockall(nullptr, &children), 1);
        test_rebuild(c, 0, [i](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, 22, ("user" + std::to_string(i)).c_str());
            d->route = vbuf_createbuf(("nowhere" + std::to_string(i)).c_str());
        });
        connector_unlockall(nullptr, children);
    }
    stop = true;
    session.join();
    EXPECT_GT(reads.load(), 0);
    connector_settings_ref cs(c);
    EXPECT_STREQ(qsp_oh_get(const_cast<qsp_oh_t *>(&cs->oh_default), 22), "user20");
}

// --- close and shutdown --------------------------------------------------------------

TEST_F(Lifecycle, ShutdownSignalsProxyIncomingThenOutgoingThenIncoming) {
    connector_t *in_proxy = make("lc_inproxy", IN, 1, [](connector_settings_t *d) {
        d->proxies = proxy_parse("lc_somewhere");
        d->owned_objects = pbuf_create(1, 0, release_proxy);
        pbuf_append(d->owned_objects, d->proxies);
    });
    connector_t *out = make("lc_out", OUT, 1);
    connector_t *in = make("lc_in", IN, 1);
    ASSERT_EQ(connector_register_incoming(in_proxy), 0);
    ASSERT_EQ(connector_register_outgoing(out), 0);
    ASSERT_EQ(connector_register_incoming(in), 0);
    ASSERT_TRUE(running(in_proxy, 1) && running(out, 1) && running(in, 1));
    log_lines log;
    connector_shutdown();
    std::string text = log.stop();
    for (connector_t *c : {in_proxy, out, in}) EXPECT_EQ(test_current_instances(c), 0) << c->name;
    size_t p = text.find("cc_signalone: (" + std::string(in_proxy->name));
    size_t o = text.find("cc_signalone: (" + std::string(out->name));
    size_t i = text.find("cc_signalone: (" + std::string(in->name));
    ASSERT_NE(p, std::string::npos) << text;
    ASSERT_NE(o, std::string::npos) << text;
    ASSERT_NE(i, std::string::npos) << text;
    EXPECT_LT(p, o);
    EXPECT_LT(o, i);
    size_t gap1 = text.find("connector_shutdown: pausing before closing outgoing...\n");
    size_t gap2 = text.find("connector_shutdown: pausing before closing incoming...\n");
    EXPECT_TRUE(gap1 != std::string::npos && p < gap1 && gap1 < o) << text;
    EXPECT_TRUE(gap2 != std::string::npos && o < gap2 && gap2 < i) << text;
    // The 100 ms between groups: the time stamps of the lines around a gap.
    auto stamp = [&](size_t at) {
        size_t bol = text.rfind('\n', at);
        bol = bol == std::string::npos ? 0 : bol + 1;
        // "YYYY-MM-DD HH:MM:SS.uuuuuu": seconds and microseconds.
        double secs = std::stod(text.substr(bol + 17, 9));
        return secs;
    };
    double d1 = stamp(o) - stamp(gap1);
    if (d1 < 0) d1 += 60;
    EXPECT_GE(d1, 0.095) << text;
}

TEST_F(Lifecycle, GentleCloseEndsSessionsThenShutdownAndClearReleaseOnlyEnded) {
    connector_t *out = make("lc_gc_out", OUT, 2);
    connector_t *in = make("lc_gc_in", IN, 1);
    ASSERT_EQ(connector_register_outgoing(out), 0);
    ASSERT_EQ(connector_register_incoming(in), 0);
    ASSERT_TRUE(running(out, 2) && running(in, 1));
    connector_t *hung = make("lc_gc_hung", OUT, 0);
    connectorchild_t *still = stuck(hung, ZUVTHREADSTATE_IDLE);
    connectors_timing.shutdown_attempts = 3;
    log_lines log;
    connector_gentlecloseall(1, nullptr);
    connector_shutdown();
    EXPECT_EQ(test_current_instances(out), 0);
    EXPECT_EQ(test_current_instances(in), 0);
    connectors_clear();
    std::string text = log.stop();
    EXPECT_TRUE(has(text, "connector_gentlecloseall: count=0\n")) << text;
    EXPECT_TRUE(has(text, "connector_shutdownbytype: Leftover threads: 1 or more\n")) << text;
    EXPECT_TRUE(has(text, std::string(still->nameno) + " thread still running, instance kept"))
        << text;
    // Ended instances are gone with the death row; the live one stays.
    EXPECT_EQ(out->deathrow, nullptr);
    EXPECT_EQ(out->children, nullptr);
    EXPECT_EQ(out->dummychild, nullptr);
    ASSERT_NE(hung->children, nullptr);
    EXPECT_EQ(pbuf_getat(hung->children, 0), still);
    // What a later registry release does for the kept one.
    cc_setstate(still, ZUVTHREADSTATE_DEAD);
    mutex_lock(hung->childlock);
    pbuf_putat(hung->children, 0, nullptr);
    hung->current_instances = 0;
    mutex_unlock(hung->childlock);
    connectorchild_destroy(still);
    stuck_.clear();
    made_.clear();
}

// A reader that recorded its end and still takes its last steps on the
// instance (its log line, the writer's wake-up): it lingers until the
// registry was cleared, or a while.
std::atomic<bool> lingering_ended{false}, registry_cleared{false}, lingering_left{false};

int lingering_reader(void *p, zuvthread_t *self) {
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc_reader_begin(cc, self) == 0) {
        cc_reader_end(cc);
        lingering_ended = true;
        for (int i = 0; i < 30 && !registry_cleared; i++)
            std::this_thread::sleep_for(milliseconds(10));
        cc_wakeup(cc, 0);
    }
    cc_reader_left(cc);
    lingering_left = true;
    return 1;
}

// Clearing the registry at shutdown frees an instance only once its reader
// has left it, not as soon as the reader recorded its end: an instance
// still in its slot, and one its thread retired to the death row.
TEST_F(Lifecycle, ClearWaitsForAReaderThatIsLeaving) {
    for (bool retired : {false, true}) {
        SCOPED_TRACE(retired ? "on the death row" : "in its slot");
        connector_t *c = make("lc_leaving", OUT, 0);
        connectorchild_t *cc = connector_createchild(c);
        lingering_ended = false;
        registry_cleared = false;
        lingering_left = false;
        ASSERT_EQ(cc_start_reader(cc, lingering_reader), 0);
        ASSERT_TRUE(test_wait([] { return lingering_ended.load(); }, 3000));
        cc_setstate(cc, ZUVTHREADSTATE_DEAD);  // its instance thread has ended too
        if (retired) {
            mutex_lock(c->childlock);
            pbuf_putat(c->children, 0, nullptr);
            pbuf_append(c->deathrow, cc);
            c->current_instances = 0;
            mutex_unlock(c->childlock);
        }
        const auto start = steady_clock::now();
        connectors_clear();
        const auto took = steady_clock::now() - start;
        registry_cleared = true;
        EXPECT_TRUE(test_wait([] { return lingering_left.load(); }, 3000));
        // Freed, after the reader left.
        EXPECT_EQ(c->children, nullptr);
        EXPECT_EQ(c->deathrow, nullptr);
        EXPECT_GE(took, milliseconds(200));
    }
    made_.clear();
}

TEST_F(Lifecycle, ShutdownWithoutConnectorsOfATypeDoesNotPause) {
    EXPECT_EQ(connector_shutdownbytype(99, 0), 0);
}

TEST_F(Lifecycle, VerifyAllChecksEveryConnector) {
    make("lc_verify", OUT, 0);
    EXPECT_EQ(connector_verifyall(), 0);
}

}  // namespace
