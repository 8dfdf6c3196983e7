// Fixture of the intake, routing and group tests: a private VORNDIR whose
// server.cfg goes through the configuration engine and the connector
// loader (groups included), log files in its log directory, the message-id
// sequence in a private spool directory, an in-memory entry store and a
// fresh connector registry and group list for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/connector/connectorgroup.h"
#include "core/route/intake.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "daemon/conf_fixture.h"
#include "config/confkeys.h"
#include "daemon/vornd.h"
#include "foundation/timeutil.h"
#include "memstore.h"
#include "policy/accesstype.h"
#include "core/load/connload.h"
#include "store/seqno.h"

namespace intaketest {

inline std::string section(const std::string &name, const std::string &body) {
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}
inline std::string group(const std::string &name, const std::string &body) {
    return "CONNECTORGROUP " + name + " <\n" + body + ">\n";
}
inline std::string out(const std::string &name, const std::string &extra = "") {
    return section(name, "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n" + extra);
}
inline std::string in(const std::string &name, const std::string &extra = "") {
    return section(name, "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n" + extra);
}

inline std::string opt(const QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "";
}

class IntakeFixture : public conftest::ConfFixture {
protected:
    std::vector<dynconf3_t *> confs;

    static void SetUpTestSuite() {
        testsupport_init();
        char tmpl[] = "/tmp/vorn_intake_XXXXXX";
        spool_ = mkdtemp(tmpl);
        saved_spool_ = spooldir;
        spooldir = const_cast<char *>(spool_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
    }
    static void TearDownTestSuite() {
        qe_seqno_shutdown();
        spooldir = saved_spool_;
        std::string cmd = "rm -rf " + spool_;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }

    void SetUp() override {
        ConfFixture::SetUp();
        saved_offset_ = get_time_offset();
        memstore_install();
        orphans_init();
        orphans_setmaxsize(10000);
        connector_totalqueuesize_init();
        svcjournal_take();
    }

    void TearDown() override {
        intake_hooks = {};
        connectorgroup_pause_ms = nullptr;
        policy_overrides = {};
        cc_proxyflags_test = nullptr;
        throttling_set_test_verdict(nullptr);
        maxtotalqueuesize = maxtotalqueuesize_soft = -1;
        no_expire = 0;
        for (int i = 0; i < pbuf_size(connectors); i++)
            drain(static_cast<connector_t *>(pbuf_getat(connectors, i)));
        connectorgroups_cleanup();
        connectors_free();
        orphans_flush(0);
        memstore_uninstall();
        for (dynconf3_t *d : confs) dynconf3_discard(d);
        confs.clear();
        connector_totalqueuesize_clear();
        set_time_offset(saved_offset_);
        ConfFixture::TearDown();
    }

    // Builds server.cfg from cfg and loads connectors and groups as a start
    // (update 0) or refresh (1) does, with the general keys the intake reads.
    // The loader's result, or -99 when the configuration does not build.
    int load(const std::string &cfg, int update = 0, int test = 0) {
        dynconf3_t *d = build(cfg);
        if (d == nullptr) return -99;
        confs.push_back(d);
        maxtotalqueuesize = dynconf3_get_long_value(d, CONF_MAXTOTALQUEUESIZE, -1);
        maxtotalqueuesize_soft = dynconf3_get_long_value(d, CONF_MAXTOTALQUEUESIZE_SOFT, -1);
        no_expire = static_cast<int>(dynconf3_get_long_value(d, CONF_NOEXPIRE, 0));
        // The suite may run with a shifted clock of its own; a configuration
        // without the key leaves it.
        if (cfg.find("TIME_OFFSET=") != std::string::npos) dynconf3_set_time_offset(d);
        return connector_createall(d, update, test);
    }

    static connector_t *conn(const char *name) { return connector_getbyname(name); }

    // A live (IDLE) instance of the connector, as its thread would hold it.
    static connectorchild_t *instance(const char *name) {
        connector_t *c = connector_getbyname2(name, 1);
        if (c == nullptr) return nullptr;
        mutex_lock(c->childlock);
        if (c->children == nullptr) c->children = pbuf_create(4, 4, PBUF_NOFREE);
        mutex_unlock(c->childlock);
        return connector_createchild(c);
    }

    // A normal message of cc's connector to dest.
    static QE *message(connectorchild_t *cc, const char *route = nullptr,
                       const char *dest = "4912345") {
        QE *qe = connector_createqe(cc);
        qe_option_replace(qe, QSP_KW_DESTADDR, dest);
        qe_option_replace(qe, QSP_KW_MESSAGE, "hello");
        if (route != nullptr) qe_option_replace(qe, QSP_KW_ROUTE, route);
        return qe;
    }

    static int queued(const char *name) {
        return connector_queuesize(connector_getbyname2(name, 1), 0, 0);
    }

    // Takes every entry out of the connector's lists and frees it.
    static void drain(connector_t *c) {
        if (c == nullptr) return;
        std::vector<list_t *> lists;
        mutex_lock(c->queuelock);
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

    // The entries queued on a connector, in queue order, left in place.
    static std::vector<QE *> entries(const char *name) {
        std::vector<QE *> v;
        list_t *l = connector_getqueue_for(connector_getbyname2(name, 1), 0, nullptr, nullptr);
        list_foreach(
            l,
            [](void *item, void *arg) {
                static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
            },
            &v);
        return v;
    }

    std::string logfile(const std::string &name) {
        logserver_flush();
        return conftest::slurp(dir + "/log/" + name);
    }

private:
    int32_t saved_offset_ = 0;
    static inline std::string spool_;
    static inline char *saved_spool_ = nullptr;
};

}  // namespace intaketest
