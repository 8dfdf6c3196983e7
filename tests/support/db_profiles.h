// db_profiles: the DB profiles of a test's own configuration on the private
// MariaDB server (mariadb_server.h): the configuration registry with the
// MySQL driver, a server.cfg written into the test's VORNDIR, and the
// section text that reaches a test database over TCP. Header only: the
// including program links the store.
#pragma once

#include <fstream>
#include <string>

#include "config/dynconf.h"
#include "mariadb_server.h"
#include "store/db.h"

namespace vorntest {

// A DB section of the given name reaching account's database over TCP.
inline std::string db_section(const mariadb_server &server, const mariadb_account &account,
                              const std::string &name, int instances = 1,
                              const std::string &extra = "") {
    return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
           "\nDBNAME=" + account.database + "\nUSERNAME=" + account.user +
           "\nPASSWORD=" + account.password + "\nINSTANCES=" + std::to_string(instances) + "\n" +
           extra + ">\n";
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
    std::ofstream(dir + "/server.cfg") << cfg;
    *conf = dynconf3_new();
    if (*conf == nullptr) return -99;
    return db_createall(*conf);
}

// Drops the profiles, the driver and the configuration.
inline void db_profiles_shutdown(dynconf3_t **conf) {
    db_destroy();
    db_clear_registrars();
    dynconf3_discard(*conf);
    *conf = nullptr;
    dynconf3_destroy();
}

}  // namespace vorntest
