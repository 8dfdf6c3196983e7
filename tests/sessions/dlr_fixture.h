// Fixture of the delivery-report tests: a private VORNDIR with its spool
// directory, the report settings of a server.cfg text, the record module on
// the chosen store back end, and real connectors of the core: an incoming
// one ("in", where clients submit and reports wait) and an outgoing one
// ("out", where the network's receipts arrive).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../store/store_fixture.h"
#include "conntest.h"
#include "core/connector/connector.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "config/dynconf.h"
#include "foundation/lock.h"
#include "foundation/timeutil.h"
#include "policy/accesstype.h"
#include "core/receipt/dlr.h"
#include "store/dlrstore.h"
#include "store/qestore_group.h"
#include "store/seqno.h"

namespace dlrtest {

inline int test_offset() {
    const char *v = getenv("VORN_TEST_TIME_OFFSET");
    return v != nullptr ? static_cast<int>(strtol(v, nullptr, 10)) : 0;
}

// A logged-in user on an instance (what a bind leaves behind).
struct User {
    accessuser_t au{};
    explicit User(const char *name) {
        au.user = xstrdup(name);
        au.lock = mutex_create();
        au.dlr_delay.tv_sec = -1;
    }
    ~User() {
        free(au.user);
        free(au.routedlr);
        mutex_destroy(au.lock);
    }
    User(const User &) = delete;
    User &operator=(const User &) = delete;
};

inline void login(connectorchild_t *cc, User *u) {
    mutex_lock(cc->userlock);
    cc->au = u != nullptr ? &u->au : nullptr;
    free(cc->username);
    cc->username = u != nullptr ? xstrdup(u->au.user) : nullptr;
    mutex_unlock(cc->userlock);
}

class DlrFixture : public storetest::StoreFixture {
protected:
    connector_t *in = nullptr, *out = nullptr;
    connectorchild_t *cc_in = nullptr, *cc_out = nullptr;
    std::string tag;
    dynconf3_t *conf = nullptr;

    void SetUp() override {
        storetest::StoreFixture::SetUp();
        set_time_offset(test_offset());
        testsupport_init();
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);  // ids of report messages
        dlr_shutdown();
        static int n = 0;
        tag = std::to_string(++n);
    }

    void TearDown() override {
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_NONE);
        dlr_tc_fail_writes(0);
        dlr_tc_fail_syncs(0);
        dlr_set_busy_wait_ms(5000);
        persistdlrs = 1;
        if (in != nullptr) drain(in);
        if (out != nullptr) drain(out);
        dynconf3_discard(conf);
        conf = nullptr;
        qe_seqno_shutdown();
        set_time_offset(0);
        storetest::StoreFixture::TearDown();
    }

    // Settings from server.cfg text, the back end, and the module started.
    void start(backend_t kind, const std::string &general = "") {
        dynconf3_discard(conf);
        conf = build(general);
        ASSERT_NE(conf, nullptr);
        dlr_refresh(conf);
        dlr_db_setbackend(kind);
        ASSERT_EQ(dlr_init(), 0);
    }

    // A restart: everything written, the module down, up again and loaded.
    void restart(backend_t kind) {
        dlr_shutdown();
        dlr_db_setbackend(kind);
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(1), 0);
    }

    void connectors(const settings_fill_t &fill_in = {}, const settings_fill_t &fill_out = {}) {
        in = test_connector("dlr_in" + tag, CONNECTOR_TYPE_INCOMING, 0, fill_in);
        out = test_connector("dlr_out" + tag, CONNECTOR_TYPE_OUTGOING, 0, fill_out);
        cc_in = connector_createchild(in);
        cc_out = connector_createchild(out);
    }

    static QE *message(const std::string &id, const char *src = "4711",
                       const char *dst = "4917012345", const char *user = "alice") {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        if (src != nullptr) qe_option_add(qe, QSP_KW_SOURCEADDR, src);
        if (dst != nullptr) qe_option_add(qe, QSP_KW_DESTADDR, dst);
        if (user != nullptr) qe_option_add(qe, QSP_KW_USERNAME, user);
        qe_option_add(qe, QSP_KW_MESSAGE, "hello");
        return qe;
    }

    // The road of a message that wants a report: queued (record made on the
    // receiving instance), sent on cc (submitted), accepted with keyword.
    void submit(QE *qe, int dlr, const char *keyword, connectorchild_t *sender = nullptr) {
        connectorchild_t *cc = sender != nullptr ? sender : cc_out;
        dlr_add(cc_in, qe, dlr);
        dlr_setsubmitted_or_fake(cc, qe, qe_option_get(qe, QSP_KW_SOURCEADDR),
                                 qe_option_get(qe, QSP_KW_DESTADDR));
        if (keyword != nullptr) dlr_update(cc, qe, keyword);
    }
    void submit_id(const std::string &id, const char *keyword, int dlr = DLRV_FINAL,
                   const char *src = "4711", const char *dst = "4917012345") {
        QE *qe = message(id, src, dst);
        submit(qe, dlr, keyword);
        qe_free0(qe);
    }

    // A receipt as a driver hands it in.
    int receipt(connectorchild_t *cc, const char *keyword, int status, const char *src = nullptr,
                const char *dst = nullptr, const std::function<void(dlrinfo_t *)> &fill = {}) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        info.cc = cc;
        info.status = static_cast<qsp_status_t>(status);
        if (keyword != nullptr) vbuf_append(&info.keyword, keyword);
        if (fill) fill(&info);
        int r = dlr_extract_and_send(cc, src, dst, &info, nullptr);
        dlrinfo_destroy(&info);
        return r;
    }

    // One sync of the receipt store that fails as on a disk error, run as
    // the queue store runs it (its companions): what was logged at ERROR.
    // The Tokyo Cabinet file's sync is made to fail; LevelDB's cannot reach
    // its logs while their directory is away.
    std::string failing_sync(backend_t kind) {
        const std::string dir = std::string(spooldir) + "/leveldb/dlr";
        const bool tc = kind == BACKEND_TC;
        if (tc) {
            dlr_tc_fail_syncs(1);
        } else {
            EXPECT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
        }
        start_capture(XLOG_ERROR);
        EXPECT_EQ(qe_group_sync_companions(), -1);
        const std::string log = stop_capture();
        if (!tc) {
            EXPECT_EQ(rename((dir + ".away").c_str(), dir.c_str()), 0);
        }
        return log;
    }

    // Every entry queued on c (any user's list), taken out.
    static std::vector<QE *> take(connector_t *c, const char *user = nullptr) {
        std::vector<QE *> got;
        list_t *l = connector_getqueue_for(c, 1, user, nullptr);
        while (QE *qe = static_cast<QE *>(list_extractfirst(l))) got.push_back(qe);
        return got;
    }
    // How many entries the list held; they are freed.
    static size_t taken(connector_t *c, const char *user = nullptr) {
        auto got = take(c, user);
        for (QE *qe : got) qe_free2(qe, 0);
        return got.size();
    }
    // Every list of c emptied.
    static void drain(connector_t *c) { connector_deletemessages(c, nullptr, 1); }

    static std::string opt(QE *qe, int key) {
        const char *v = qe_option_get(qe, key);
        return v != nullptr ? v : "";
    }

    static bool has(const std::string &id) { return test_dlr_has(id); }
    static std::string field(const std::string &id, const std::function<std::string(dlr_t *)> &f) {
        return test_dlr_field(id, f);
    }
    static std::string str(const char *s) { return s != nullptr ? s : "<null>"; }

    // Threads running report steps on a shared id space at random, as
    // sessions would: each round hands a step its thread's random source, an
    // id (prefix and a number below ids) and a fresh message of that id.
    using step_t = std::function<void(std::mt19937 &, const std::string &, QE *)>;
    static void random_steps(int threads, int rounds, int ids, const std::string &prefix,
                             const step_t &step) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
                for (int i = 0; i < rounds; i++) {
                    std::string id = prefix + std::to_string(rng() % static_cast<unsigned>(ids));
                    QE *qe = message(id);
                    step(rng, id, qe);
                    qe_free0(qe);
                }
            });
        for (auto &th : pool) th.join();
    }
};

}  // namespace dlrtest
