// The SQL-profile tests of the store once more, every profile served by the
// database plug-in of tests/plugins/libs instead of the built-in MySQL
// driver: the test sources are shared, db_profiles.h switches the sections.
#include <cstdlib>

#include "db_profiles.h"
#include "foundation/threadtype.h"
#include "plugins/host.h"

namespace {

// The workers run on the thread layer, set up and shut down with them so
// that none outlives its test.
int start(dynconf3_t *conf) {
    zuvthread_init();
    if (plugin_createall(conf) != 0) return -1;
    return plugins_start(conf);
}

void stop() {
    plugin_stop_all();
    plugin_shutdown();
    zuvthread_shutdown();
}

[[maybe_unused]] const bool switched = [] {
    vorntest::db_via_plugin.start = start;
    vorntest::db_via_plugin.stop = stop;
    setenv("VORN_TEST_DB_PLUGIN", VORN_TEST_DB_PLUGIN_LIB, 0);
    return true;
}();

}  // namespace
