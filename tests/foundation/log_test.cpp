#include "foundation/log.h"

#include <gtest/gtest.h>

TEST(Log, FlagsComposeFacilityAndLevel) {
    EXPECT_EQ(XLOG_PDU + XLOG_DEBUG, 85);
    EXPECT_EQ((XLOG_HTTP + XLOG_WARNING) & XLOG_LEVEL_MASK, XLOG_WARNING);
    EXPECT_EQ((XLOG_HTTP + XLOG_WARNING) & XLOG_FACILITY_MASK, XLOG_HTTP);
}
