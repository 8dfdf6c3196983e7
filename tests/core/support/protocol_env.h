// protocol_env: the process-wide set-up of the tests that run protocol
// sessions: the keyword registry (as vornd builds it before its first
// configuration), message ids from a private spool directory, an in-memory
// queue-entry store and the orphan queue, and at the end the join of
// instance threads that ended after the last thread creation. A test
// program registers it once:
//     VORN_PROTOCOL_ENVIRONMENT("gsm");
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "core/queue/orphans.h"
#include "foundation/threadtype.h"
#include "memstore.h"
#include "message/qsp.h"
#include "store/seqno.h"

namespace vorntest {

class ProtocolEnvironment : public ::testing::Environment {
public:
    explicit ProtocolEnvironment(const char *tag) : tag_(tag) {}
    void SetUp() override {
        qsp_init_options();
        std::string tmpl = "/tmp/vorn-" + tag_ + "-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
        spooldir = const_cast<char *>(dir_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
        memstore_install();
        // A message without a route waits in the orphan queue, as in vornd.
        orphans_init();
    }
    void TearDown() override {
        if (zuvthread_count() > 0) zuvthread_shutdown();
        orphans_cleanup();
        memstore_uninstall();
        qe_seqno_shutdown();
        spooldir = nullptr;
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) dir_.clear();
        }
        qsp_options_shutdown();
    }

private:
    std::string tag_;
    std::string dir_;
};

}  // namespace vorntest

#define VORN_PROTOCOL_ENVIRONMENT(tag)                                                   \
    static ::testing::Environment *const vorn_protocol_environment_ [[maybe_unused]] = \
        ::testing::AddGlobalTestEnvironment(new ::vorntest::ProtocolEnvironment(tag))
