// Process-wide set-up of the MMS connector tests, as vornd does at start-up:
// the XML parser once (the instances read replies concurrently) and the WSP
// tables the MMS codec uses.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "message/wbxmltables.h"

namespace {

class MmsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        xmlInitParser();
        wsp_init();
    }
    void TearDown() override {
        wsp_shutdown();
        xmlCleanupParser();
    }
};

[[maybe_unused]] ::testing::Environment *const mms_environment =
    ::testing::AddGlobalTestEnvironment(new MmsEnvironment);

}  // namespace
