// The connector object: registry by name, aggregate state, option lookup,
// flag words at each build and the versioned settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/queue/queues.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;

// Blanks are dropped at the end only: a leading blank and the case of letters count, and a name of
// nothing but blanks finds nothing.
TEST(ConnectorRegistry, NamesAreExactAfterTrailingBlanks) {
    connector_t *c = test_connector("reg_smsc", OUT, 0);
    EXPECT_EQ(connector_getbyname("reg_smsc"), c);
    EXPECT_EQ(connector_getbyname("reg_smsc  "), c);
    EXPECT_EQ(connector_getbyname("REG_SMSC"), nullptr);
    EXPECT_EQ(connector_getbyname(" reg_smsc"), nullptr);
    EXPECT_EQ(connector_getbyname("reg_sms"), nullptr);
    EXPECT_EQ(connector_getbyname(nullptr), nullptr);
    EXPECT_EQ(connector_getbyname("   "), nullptr);
    EXPECT_STREQ(connector_name(c), "reg_smsc");
    EXPECT_EQ(connector_name(nullptr), nullptr);
}

TEST(ConnectorRegistry, RemovedConnectorOnlyWithFindGone) {
    connector_t *c = test_connector("reg_gone", OUT, 1);
    // Removal hides the connector from the plain lookup but keeps the object registered. That is
    // why the rebuild below brings back the same pointer rather than a new one.
    test_remove(c);
    EXPECT_EQ(connector_getbyname("reg_gone"), nullptr);
    EXPECT_EQ(connector_getbyname2("reg_gone", 1), c);
    EXPECT_EQ(c->instances.load(), 0);
    // A later build that has the section again brings it back.
    test_rebuild(c, 1);
    EXPECT_EQ(connector_getbyname("reg_gone"), c);
}

// Lookups from other threads while a build adds connectors: they see each
// connector either not yet or fully registered.
TEST(ConnectorRegistry, ReadableWhileABuildAddsConnectors) {
    // Called directly because this test does not go through test_connector.
    testsupport_init();
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            while (!done.load()) {
                // The four readers poll the fixed names 0, 37, 74 and 111, so each one sees its
                // connector change from missing to present while the loop below is adding.
                std::string name = "reg_many_" + std::to_string((t * 37) % 300);
                connector_t *c = connector_getbyname(name.c_str());
                if (c != nullptr) {
                    // A connector that can be found must already carry its full name; a null
                    // result only means that it was not added yet.
                    EXPECT_EQ(name, connector_name(c));
                    found++;
                }
            }
        });
    }
    for (int i = 0; i < 300; i++) {
        connector_t *c = connector_create(("reg_many_" + std::to_string(i)).c_str());
        connector_add(c);
    }
    done = true;
    for (auto &t : readers) t.join();
    // The 1 also accepts connectors that count as gone, so this checks registration alone and not
    // whether a build has set them up.
    for (int i = 0; i < 300; i++)
        EXPECT_NE(connector_getbyname2(("reg_many_" + std::to_string(i)).c_str(), 1), nullptr);
}

// The low value comes from the instances, hold adds 0x10 and forced close adds 0x1000. Close also
// turns an exact 2 into 4, giving 0x1004. With hold the value is already 0x12, no longer exactly
// 2, so the third row ends at 0x1012.
TEST(ConnectorState, AggregateOfInstancesAndFlags) {
    struct {
        bool hold, closed, instances;
        int expected;
    } cases[] = {
        {true, false, true, 0x12},    // on hold, all idle
        {false, true, true, 0x1004},  // force-closed and idle
        {true, true, true, 0x1012},   // both
        {false, false, false, 4},     // no instance
        {false, false, true, 2},      // idle
        {true, false, false, 0x14},   // on hold, none
    };
    int n = 0;
    for (const auto &tc : cases) {
        // Each row gets its own connector, because flags and instances left by one row would
        // change the next. Two instances are configured, but none exists until it is created
        // below.
        connector_t *c = test_connector("state_" + std::to_string(n++), OUT, 2);
        if (tc.instances) {
            connector_createchild(c);
            connector_createchild(c);
        }
        if (tc.hold) connector_setflags(c, 0, CONNECTOR_F0_HOLD);
        if (tc.closed) connector_setflags(c, 1, CONNECTOR_F1_FORCED_CLOSE);
        EXPECT_EQ(connector_getstate(c), tc.expected) << "case " << n - 1;
    }
    // No connector reads the same as a connector without instances.
    EXPECT_EQ(connector_getstate(nullptr), 4);
}

TEST(ConnectorState, BoundBeforeConnectedBeforeIdle) {
    connector_t *c = test_connector("state_mixed", OUT, 3);
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    connector_createchild(c);
    // The third instance stays idle throughout. One failed and two idle instances give 4; a single
    // connected one is enough for 1, and a single bound one for 8, whatever the others do.
    cc_setstate(a, ZUVTHREADSTATE_ERROR);
    EXPECT_EQ(connector_getstate(c), 4);  // mixed idle and error
    cc_setstate(b, ZUVTHREADSTATE_CONNECTED);
    EXPECT_EQ(connector_getstate(c), 1);
    cc_setstate(a, ZUVTHREADSTATE_BOUND);
    EXPECT_EQ(connector_getstate(c), 8);
    // Force-closing turns only an exact "idle" into "dead".
    connector_setflags(c, 1, CONNECTOR_F1_FORCED_CLOSE);
    EXPECT_EQ(connector_getstate(c), 0x1008);
}

// Key 18 is answered from default_vp and force_vp. Until a build sets them, the caller's own
// fallback comes back, which is why the two first lookups pass different numbers.
TEST(ConnectorOptions, ValidityPeriodDefaultsUntilSet) {
    connector_t *c = test_connector("opt_vp", OUT, 0);
    EXPECT_EQ(connector_option_getint(c, 18, 5), 5);
    EXPECT_EQ(connector_foption_getint(c, 18, 6), 6);
    test_rebuild(c, 0, [](connector_settings_t *d) {
        d->default_vp = 3600;
        d->force_vp = 60;
    });
    EXPECT_EQ(connector_option_getint(c, 18, 5), 3600);
    EXPECT_EQ(connector_foption_getint(c, 18, 5), 60);
    EXPECT_EQ(connector_option_getint(nullptr, 18, 5), 5);
}

TEST(ConnectorOptions, RouteAndProtocolIdComeFromTheirBuffers) {
    connector_t *c = test_connector("opt_route", OUT, 0, [](connector_settings_t *d) {
        // The list holds a value for the same key to show that the route buffer wins over it.
        qsp_option_add(&d->oh_default, 38, "from-list");
        d->route = vbuf_createbuf("viaroute");
        d->default_protocolid = vbuf_createbuf("65 text");
        d->force_protocolid = vbuf_createbuf("x");
    });
    // Preset so that both results are proved: the hit writes 8, the length of "viaroute", and the
    // miss further down writes 0.
    int len = -1;
    EXPECT_STREQ(connector_option_get2(c, 38, &len), "viaroute");
    EXPECT_EQ(len, 8);
    // The number is read from the start of the text: "65 text" gives 65, while "x" has no digits
    // there and gives the fallback.
    EXPECT_EQ(connector_option_getint(c, 43, 9), 65);
    EXPECT_EQ(connector_foption_getint(c, 43, 9), 9);       // no number at the start
    EXPECT_STREQ(connector_foption_getnonnull(c, 38), "");  // no ROUTE case when forced
    EXPECT_EQ(connector_option_get2(c, 77, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(connector_option_getnonnull(c, 77), "");
}

// Forced before the entry's own option before the connector's default.
TEST(ConnectorOptions, ChainedLookupOrder) {
    constexpr int KEY = 100;
    struct {
        // Null means that the source has no such option. The fourth row leaves out the middle
        // source to show that forced still wins over the default.
        const char *forced, *entry, *dflt, *expected;
    } cases[] = {
        {"1", "2", "3", "1"},
        {nullptr, "2", "3", "2"},
        {nullptr, nullptr, "3", "3"},
        {"1", nullptr, "3", "1"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const auto &tc : cases) {
        // Options belong to a connector's settings, so each row builds a connector of its own
        // instead of inheriting the lists of the row before.
        connector_t *c = test_connector("opt_chain_" + std::to_string(n++), OUT, 0,
                                        [&](connector_settings_t *d) {
                                            if (tc.forced)
                                                qsp_option_add(&d->oh_forced, KEY, tc.forced);
                                            if (tc.dflt)
                                                qsp_option_add(&d->oh_default, KEY, tc.dflt);
                                        });
        QE *qe = qe_create();
        if (tc.entry) qe_option_add(qe, KEY, tc.entry);
        const char *got = connector_fqeoption_get(c, qe, KEY);
        if (tc.expected == nullptr) {
            EXPECT_EQ(got, nullptr);
            // -7 appears in no row, so getting it back proves that nothing was found.
            EXPECT_EQ(connector_fqeoption_getint(c, qe, KEY, -7), -7);
        } else {
            EXPECT_STREQ(got, tc.expected);
            EXPECT_EQ(connector_fqeoption_getint(c, qe, KEY, -7), atoi(tc.expected));
        }
        // The entry-then-default lookup skips the forced list.
        const char *qeopt = connector_qeoption_get(c, qe, KEY);
        // Leaves out the forced value on purpose: for the fourth row the lookup above gives "1",
        // this one "3".
        const char *want = tc.entry ? tc.entry : tc.dflt;
        if (want == nullptr)
            EXPECT_EQ(qeopt, nullptr);
        else
            EXPECT_STREQ(qeopt, want);
        qe_free0(qe);
    }
}

TEST(ConnectorOptions, AddAndDeleteChangeTheDraftOnly) {
    connector_t *c = test_connector("opt_draft", OUT, 0);
    // Opens the draft that the two add calls write to. Readers go on using the published settings
    // until connector_settings_publish swaps the draft in.
    connector_clear(c, 0);
    connector_option_add(c, 101, "a");
    connector_foption_addint(c, 102, 42);
    // Nothing is visible before the build publishes its draft.
    EXPECT_EQ(connector_option_get(c, 101), nullptr);
    connector_settings_publish(c);
    EXPECT_STREQ(connector_option_get(c, 101), "a");
    EXPECT_EQ(connector_foption_getint(c, 102, 0), 42);
}

TEST(ConnectorFlags, EachBuildKeepsOnlyTheRunTimeBits) {
    connector_t *c = test_connector("flags_build", OUT, 0);
    // Sets each bit of the three words, so what is left after the rebuild is exactly the set of
    // bits a build carries over.
    connector_setflags(c, 0, static_cast<int>(0xffffffffu));
    connector_setflags(c, 1, static_cast<int>(0xffffffffu));
    connector_setflags(c, 2, static_cast<int>(0xffffffffu));
    test_rebuild(c, 0);
    int f[3];
    connector_get_all_flags(c, f);
    EXPECT_EQ(f[0], 0x80000 | 0x400 | 0x800);
    EXPECT_EQ(f[1], 0x2000000 | 0x400000);  // REMOVED cleared by the build
    EXPECT_EQ(f[2], 0x4 | 0x40000 | 0x80000 | 0x20);
    // Clearing takes out only the named bit: 0x400 goes, 0x80000 and 0x800 stay.
    connector_clearflags(c, 0, 0x400);
    EXPECT_EQ(connector_getflags(c, 0), 0x80000 | 0x800);
    // There are three words, 0 to 2; an index past them reads as 0 and so does a missing
    // connector.
    EXPECT_EQ(connector_getflags(c, 3), 0);
    EXPECT_EQ(connector_getflags(nullptr, 0), 0);
    // Filled with 9 so that an untouched array would be noticed.
    int nf[3] = {9, 9, 9};
    connector_get_all_flags(nullptr, nf);
    EXPECT_EQ(nf[0], 0);
}

// The words are read without the lock: a reader racing builds that set all
// three at once sees one build's words, never a mix of two.
TEST(ConnectorFlags, ReadersNeverMixTwoBuildsWords) {
    connector_t *c = test_connector("flags_race", OUT, 0);
    // The build left three different words: start from three equal ones.
    const int zero[3] = {0, 0, 0};
    // Writers must hold flaglock while they store the three words; the readers below take no lock.
    mutex_lock(c->flaglock);
    connector_store_all_flags(c, zero);
    mutex_unlock(c->flaglock);
    std::atomic<bool> stop{false};
    std::atomic<long> mixed{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int f[3];
                connector_get_all_flags(c, f);
                // A build writes the same number to the three words, so two that differ can only
                // come from two separate builds.
                if (f[0] != f[1] || f[1] != f[2]) mixed.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    // Goes on until there have been both 20000 stores and 300000 reads, so a slow start of the
    // readers cannot end the race before it has happened.
    for (int i = 1; i <= 20000 || reads.load() < 300000; i++) {
        const int words[3] = {i, i, i};
        mutex_lock(c->flaglock);
        connector_store_all_flags(c, words);
        mutex_unlock(c->flaglock);
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
    int f[3];
    connector_get_all_flags(c, f);
    EXPECT_EQ(f[0], f[2]);
    EXPECT_EQ(connector_getflags(c, 1), f[1]);
}

// A snapshot keeps the settings version it took across rebuilds (texts and
// lists included) and moves to the newest at its next update; every
// replaced version is freed by its last user (ASan checks both).
TEST(ConnectorSettings, SnapshotKeepsItsVersionAcrossRebuilds) {
    connector_t *c = test_connector("set_versions", OUT, 1, [](connector_settings_t *d) {
        // The settings own this string and already hold one, so it is released before being
        // replaced.
        free(d->address);
        d->address = xstrdup("peer-0:1");
        qsp_option_add(&d->oh_default, 100, "v0");
    });
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    // The pointer is kept only to compare identity after the loop.
    const connector_settings_t *first = ct->cs;
    for (int i = 1; i <= 20; i++) {
        test_rebuild(c, 1, [i](connector_settings_t *d) {
            free(d->address);
            d->address = xstrdup(("peer-" + std::to_string(i) + ":1").c_str());
            qsp_option_add(&d->oh_default, 100, ("v" + std::to_string(i)).c_str());
        });
        // ct_update is not called inside the loop, so the snapshot must still show the first texts
        // after each of the twenty rebuilds, although the connector has moved on.
        EXPECT_STREQ(ct->cs->address, "peer-0:1");
        EXPECT_STREQ(qsp_oh_get(&ct->cs->oh_default, 100), "v0");
    }
    EXPECT_EQ(ct->cs, first);
    ct_update(ct);
    EXPECT_STREQ(ct->cs->address, "peer-20:1");
    // Lookups through the connector read the newest settings and do not depend on a thread's
    // snapshot.
    EXPECT_STREQ(connector_option_get(c, 100), "v20");
    // No version change: the reference stays.
    refobj_t *ref = ct->settings_ref;
    ct_update(ct);
    EXPECT_EQ(ct->settings_ref, ref);
    connectorthread_free(ct);
}

// A worker thread keeps serving while twenty rebuilds replace its settings.
TEST(ConnectorSettings, RunningWorkerAcrossRebuilds) {
    timing_override fast(0, 5, 300, 100);
    connector_t *c = test_connector("set_worker", OUT, 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    // The worker reports itself as a current instance only once it runs, so wait for it before the
    // first pause.
    ASSERT_TRUE(test_wait([c] { return test_current_instances(c) == 1; }, 2000));
    for (int i = 0; i < 20; i++) {
        // The order is pause, rebuild, resume: the settings are replaced while the worker is held,
        // and the changing keepalive makes each version differ from the last.
        ASSERT_TRUE(test_pause(c, 3000));
        test_rebuild(c, 1, [i](connector_settings_t *d) { d->keepalive = i; });
        // Back to back: the next pause may hold the refreshlock again before
        // the worker took it; the worker still confirms its pause.
        test_resume(c);
    }
    EXPECT_EQ(test_current_instances(c), 1);
    EXPECT_TRUE(test_stop_threads(c, 3000));
}

TEST(ConnectorInfo, CopiesUserAndPassword) {
    // Key 22 is where the user name is read from. No password is configured, so that buffer must
    // come out empty rather than missing.
    connector_t *c = test_connector("info_conn", OUT, 1, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, 22, "alice");
        d->loglevel = 3;
    });
    connectorchild_t *cc = connector_createchild(c);
    connectorinfo_t *info = connectorchild_getinfo(cc);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->instance, 0);
    EXPECT_STREQ(info->name, "info_conn");
    EXPECT_STREQ(vbuf_tostring(&info->username), "alice");
    EXPECT_EQ(vbuf_length(&info->password), 0);
    // At level 3 a warning is logged and an info line is not. Without connector information
    // nothing is filtered, so even DEBUG2 passes.
    EXPECT_EQ(connectorinfo_logcheck(info, XLOG_INFO), 0);
    EXPECT_EQ(connectorinfo_logcheck(info, XLOG_WARNING), 1);
    EXPECT_EQ(connectorinfo_logcheck(nullptr, XLOG_DEBUG2), 1);
}

TEST(ConnectorQueue, ListsByUserAndSharedList) {
    connector_t *c = test_connector("queue_in", IN, 0);
    // The second argument says whether a missing list may be made. With 0 the first lookup finds
    // nothing; after the call with 1, both forms return the same list.
    EXPECT_EQ(connector_getqueue_for(c, 0, nullptr, nullptr), nullptr);
    list_t *shared = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(connector_getqueue_for(c, 0, nullptr, nullptr), shared);
    // An empty user name means no user, so no separate list is made for it.
    EXPECT_EQ(connector_getqueue_for(c, 1, "", nullptr), shared);
    // A user without a list of its own is served from the shared list.
    EXPECT_EQ(connector_getqueue_for(c, 0, "bob", nullptr), shared);
    list_t *bob = connector_getqueue_for(c, 1, "bob", nullptr);
    ASSERT_NE(bob, shared);
    // Receives the shared list next to the user's own one, so that a caller can serve both from a
    // single lookup.
    list_t *out = nullptr;
    EXPECT_EQ(connector_getqueue_for(c, 0, "bob", &out), bob);
    EXPECT_EQ(out, shared);
    EXPECT_EQ(connector_queuesize(c, 0, 1), 0);
    // The lists are empty, so the sizes below differ only by this count: it is included when the
    // last argument is 1 and left out when it is 0.
    c->queue_size = 5;  // the storage service's count
    EXPECT_EQ(connector_queuesize(c, 0, 1), 5);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
}

// Instances that look the shared list up for the first time at once all get
// the one list made.
TEST(ConnectorQueue, FirstLookupsAtOnceShareOneList) {
    connector_t *c = test_connector("queue_first", OUT, 0);
    // Holds the threads back until the eight have been started, so that their first lookups fall
    // together.
    std::atomic<bool> go{false};
    std::vector<list_t *> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); i++)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Even threads may make the list, odd ones only look. An odd thread that comes too
            // early gets null and asks again with permission to create, so each slot ends up
            // filled.
            got[i] = connector_getqueue_for(c, i % 2 == 0 ? 1 : 0, nullptr, nullptr);
            if (got[i] == nullptr) got[i] = connector_getqueue_for(c, 1, nullptr, nullptr);
        });
    go = true;
    for (auto &t : threads) t.join();
    for (list_t *l : got) EXPECT_EQ(l, got[0]);
    // A blank user name is treated like an empty one and leads to the shared list.
    EXPECT_EQ(connector_getqueue_for(c, 0, " ", nullptr), got[0]);
}

// Frees a connector with settings, instances on both the slots and the
// death row and an outstanding operation (ASan checks every release).
TEST(ConnectorLifetime, FreeReleasesEverything) {
    testsupport_init();
    connector_t *c = connector_create("life_free");
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->address = xstrdup("127.0.0.1:0");
    d->route = vbuf_createbuf("r");
    d->localips = pbuf_create(4, 0, nullptr);
    pbuf_append(d->localips, xstrdup("127.0.0.1"));
    qsp_option_add(&d->oh_default, 22, "user");
    connector_settings_publish(c);
    connectorchild_t *a = connector_createchild(c);
    connector_createchild(c);
    // The operation is still unanswered when the connector is freed, so releasing the instance has
    // to release it too.
    opsent_add(a, 0, 1, 30, 0, qepdu_create());
    connector_getqueue_for(c, 1, nullptr, nullptr);
    // Moves the first instance from its slot to the death row. The slot is emptied so that the
    // instance is held in one place only; listed in both, it would be released twice.
    mutex_lock(c->childlock);
    pbuf_putat(c->children, 0, nullptr);
    pbuf_append(c->deathrow, a);
    mutex_unlock(c->childlock);
    connector_free(c);
    // Null is accepted and does nothing.
    connector_free(nullptr);
}

TEST(ConnectorLifetime, ForeachSkipsRemovedConnectors) {
    connector_t *kept = test_connector("life_each_kept", OUT, 2);
    connector_t *gone = test_connector("life_each_gone", OUT, 1);
    // Instances are made on both connectors before one is removed, so the walk has something to
    // skip.
    connector_createchild(kept);
    connector_createchild(kept);
    connector_createchild(gone);
    test_remove(gone);
    std::vector<connectorchild_t *> seen;
    // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
    // through the argument instead.
    connector_foreach(
        [](connectorchild_t *cc, void *arg) {
            static_cast<std::vector<connectorchild_t *> *>(arg)->push_back(cc);
        },
        &seen);
    // The walk also meets connectors left by other tests, so only those of this test are judged
    // and the total is not.
    int kept_seen = 0;
    for (connectorchild_t *cc : seen) {
        EXPECT_NE(cc->connector, gone);
        if (cc->connector == kept) kept_seen++;
    }
    EXPECT_EQ(kept_seen, 2);
}

}  // namespace
