// Process-wide set-up of the QSP tests: the keyword registry (as vornd
// builds it before its first configuration), message ids and the queue-entry
// store on LevelDB in a private spool directory, the orphan queue and the
// total-queue gate; at the end the join of instance threads that ended after
// the last thread creation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "core/route/intake.h"
#include "core/queue/orphans.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "message/qsp.h"
#include "store/qestore.h"
#include "store/seqno.h"

namespace {

class QspEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        qsp_init_options();
        char tmpl[] = "/tmp/vorn-qsp-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        spooldir = const_cast<char *>(dir_.c_str());
        // A log service of its own, so a refresh's captured lines reach the
        // reply as they do in the daemon.
        const std::string logs = dir_ + "/log";
        ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
        setenv("VORNLOGDIR", logs.c_str(), 1);
        logserver_alloc();
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        orphans_init();
        connector_totalqueuesize_init();
    }
    void TearDown() override {
        if (zuvthread_count() > 0) zuvthread_shutdown();
        orphans_cleanup();
        qe_db_shutdown();
        qe_seqno_shutdown();
        connector_totalqueuesize_clear();
        logserver_free();
        spooldir = nullptr;
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) dir_.clear();
        }
        qsp_options_shutdown();
    }

private:
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment *const qsp_environment =
    ::testing::AddGlobalTestEnvironment(new QspEnvironment);

}  // namespace
