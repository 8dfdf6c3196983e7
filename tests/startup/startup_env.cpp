// One private MariaDB server for the start-up tests.
#include "mariadb_fixture.h"

VORN_MARIADB_ENVIRONMENT();
