// The daemon's libraries as a client program starts them: no configuration
// is read, no store back end, users file, plug-in host or throttle is set,
// and each of those answers neutrally (the SMPP, UCP and CIMD2 tests submit
// through the drivers in exactly this state).
#include <gtest/gtest.h>

#include "config/dynconf.h"
#include "foundation/vbuftype.h"
#include "store/qestore.h"

namespace {

TEST(ClientNeutral, ConfigurationGettersGiveTheDefault) {
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_DLRSSIZE, 1234), 1234);
    EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_CMREXPIRE, 2.5), 2.5);
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(nullptr, CONF_BACKEND, &value);
    EXPECT_TRUE(value == nullptr || vbuf_length(value) == 0);
    vbuf_destroy(value);
}

TEST(ClientNeutral, NoStoreKeepsNothing) {
    EXPECT_EQ(qe_db_can_save(), 0);
    EXPECT_EQ(qe_db_init(), 0);
}

}  // namespace
