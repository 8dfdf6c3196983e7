// db_profiles: the DB profiles of a test's own configuration on the private
// MariaDB server (mariadb_server.h): the configuration registry with the
// MySQL driver, a server.cfg written into the test's VORNDIR, and the
// section text that reaches a test database over TCP. Header only: the
// including program links the store.
//
// A program that links the plug-in host can run the same tests with every
// profile served by a database plug-in: it sets db_via_plugin's hooks, and
// while VORN_TEST_DB_PLUGIN names the plug-in library each section gets a
// PLUGIN key naming a PLUGIN section of that library.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/dynconf.h"
#include "mariadb_server.h"
#include "store/db.h"

namespace vorntest {

// Starts the plug-ins of a configuration (0 when running) and stops them all.
struct db_plugin_hooks {
    int (*start)(dynconf3_t *conf) = nullptr;
    void (*stop)() = nullptr;
};
inline db_plugin_hooks db_via_plugin;
inline const char *const DB_TEST_PLUGIN_NAME = "vorntest_dbp";

// The database plug-in library serving the profiles, or null.
inline const char *db_plugin_library() {
    const char *lib = getenv("VORN_TEST_DB_PLUGIN");
    return db_via_plugin.start != nullptr && lib != nullptr && *lib != '\0' ? lib : nullptr;
}

// A DB section of the given name reaching account's database over TCP.
inline std::string db_section(const mariadb_server &server, const mariadb_account &account,
                              const std::string &name, int instances = 1,
                              const std::string &extra = "") {
    const std::string via =
        db_plugin_library() != nullptr ? std::string("PLUGIN=") + DB_TEST_PLUGIN_NAME + "\n" : "";
    return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
           "\nDBNAME=" + account.database + "\nUSERNAME=" + account.user +
           "\nPASSWORD=" + account.password + "\nINSTANCES=" + std::to_string(instances) + "\n" +
           via + extra + ">\n";
}

// The configuration registry and the MySQL driver; 0 when ready.
inline int db_profiles_init() {
    if (dynconf3_init() != 0) return -1;
    dynconf3_set_envp(nullptr);
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    return 0;
}

// Writes cfg as dir/server.cfg (dir is VORNDIR), builds the configuration
// into *conf and creates its profiles: db_createall's result, -99 when the
// configuration cannot be built.
inline int db_profiles_load(const std::string &dir, const std::string &cfg, dynconf3_t **conf) {
    const char *lib = db_plugin_library();
    std::ofstream(dir + "/server.cfg")
        << (lib != nullptr ? std::string("PLUGIN ") + DB_TEST_PLUGIN_NAME + " <\nLIBRARY=" + lib +
                                 "\nCONFIG=charset=32\nINSTANCES=4\n>\n"
                           : std::string())
        << cfg;
    *conf = dynconf3_new();
    if (*conf == nullptr) return -99;
    if (lib != nullptr && db_via_plugin.start(*conf) != 0) return -98;
    return db_createall(*conf);
}

// Drops the profiles, the driver and the configuration.
inline void db_profiles_shutdown(dynconf3_t **conf) {
    db_destroy();
    if (db_plugin_library() != nullptr) db_via_plugin.stop();
    db_clear_registrars();
    dynconf3_discard(*conf);
    *conf = nullptr;
    dynconf3_destroy();
}

}  // namespace vorntest
