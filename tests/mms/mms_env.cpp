// Process-wide set-up of the MMS connector tests, as vornd does at start-up:
// the XML parser once (the instances read replies concurrently), the WSP
// tables the MMS codec uses and the keyword registry the PDU log names
// options by.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "message/qsp.h"
#include "message/wbxmltables.h"

namespace {

class MmsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        xmlInitParser();
        wsp_init();
        qsp_init_options();
    }
    void TearDown() override {
        qsp_options_shutdown();
        wsp_shutdown();
        xmlCleanupParser();
    }
};

[[maybe_unused]] ::testing::Environment *const mms_environment =
    ::testing::AddGlobalTestEnvironment(new MmsEnvironment);

}  // namespace
