// Process-wide set-up of the HTTP API tests: the keyword registry, message
// ids and the queue-entry store on LevelDB in a private spool directory, the
// orphan queue and the total-queue gate.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "core/route/intake.h"
#include "core/queue/orphans.h"
#include "foundation/threadtype.h"
#include "message/qsp.h"
#include "store/qestore.h"
#include "store/seqno.h"

namespace {

class HttpApiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        qsp_init_options();
        char tmpl[] = "/tmp/vorn-httpapi-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        spooldir = const_cast<char *>(dir_.c_str());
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

[[maybe_unused]] ::testing::Environment *const httpapi_environment =
    ::testing::AddGlobalTestEnvironment(new HttpApiEnvironment);

}  // namespace
