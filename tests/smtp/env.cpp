// Process-wide set-up of the mail tests: the keyword registry, message ids
// from a private spool directory, an in-memory queue-entry store and the
// orphan queue, and at the end the join of instance threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "core/orphans.h"
#include "foundation/threadtype.h"
#include "memstore.h"
#include "message/qsp.h"
#include "store/seqno.h"

namespace {

class SmtpEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qsp_init_options();
        char tmpl[] = "/tmp/vorn-smtp-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        spooldir = const_cast<char *>(dir_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
        memstore_install();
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
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment *const smtp_environment =
    ::testing::AddGlobalTestEnvironment(new SmtpEnvironment);

}  // namespace
