// Process-wide set-up of the content-codec tests, as vornd does at start-up:
// the XML parser once, then the WBXML tables; both released at the end.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "message/qsp.h"
#include "message/wbxmltables.h"

namespace {

class MessageEnvironment : public ::testing::Environment {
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

[[maybe_unused]] ::testing::Environment *const message_environment =
    ::testing::AddGlobalTestEnvironment(new MessageEnvironment);

}  // namespace
