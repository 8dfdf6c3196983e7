// The delivery-report fixture inside the message-core suite, whose other
// tests rely on the report module as the test support started it: after
// each test the module runs again with the default settings and no store.
#pragma once

#include "sessions/dlr_fixture.h"

namespace dlrtest {

class DlrCoreFixture : public DlrFixture {
protected:
    void TearDown() override {
        dynconf3_t *defaults = build("");
        dlr_refresh(defaults);
        dynconf3_discard(defaults);
        DlrFixture::TearDown();
        dlr_init();
    }
};

}  // namespace dlrtest
