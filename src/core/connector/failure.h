// failure: destinations paused after repeated delivery failures.
//
// With FAIL_DESTADDR_MAX set, final delivery failures are counted per
// destination in the table failed_addresses of the global database profile
// (DBPROFILE), shared by every node using it. Once a destination has failed
// FAIL_DESTADDR_MAX times in a row, each further failure pauses it: new
// messages to it are refused while the pause lasts, and the pause doubles
// with each failure up to FAIL_DESTADDR_MAX_PAUSE. A delivery clears it.
// The table is not created by the daemon (sql/failed_addresses.sql).
#pragma once

#include <cstdint>

struct dynconf3_t;

extern "C" {

// Reads the settings and checks the table: 0, or -1 (tracking then off)
// when DBPROFILE is missing or the table is missing or incomplete.
int failure_init(dynconf3_t *dc3);
// 1 while destaddr is paused after repeated delivery failures, else 0.
int failure_blocked(const char *destaddr);
// Counts a final delivery outcome for destaddr (success 1 or 0).
void failure_update(const char *destaddr, int success);

// The settings in force (0 failures: tracking off).
struct failure_settings_t {
    int fail_destaddr_max;
    int64_t max_failure_pause;  // seconds
    int64_t max_failure_count;
};
failure_settings_t failure_get_settings(void);

}  // extern "C"

#define FAILURE_MSG_NEED_PROFILE "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.\n"
#define FAILURE_MSG_INCOMPLETE                                                                  \
    "The database table %s used by the FAIL_DESTADDR_MAX option exists, but does not have all " \
    "the necessary columns. Please recreate it using the SQL below.\n"
#define FAILURE_MSG_MISSING                                                                      \
    "The option FAIL_DESTADDR_MAX is set, but the database table %s is missing. This table can " \
    "be created using the SQL below.\n"
#define FAILURE_MSG_CREATE                                     \
    "CREATE TABLE %s (\n"                                      \
    "  `id` INTEGER NOT NULL AUTO_INCREMENT,\n"                \
    "  `destaddr` VARCHAR (255) NOT NULL,\n"                   \
    "  `failure_count` TINYINT UNSIGNED default 1 NOT NULL,\n" \
    "  `next_delay` INTEGER UNSIGNED default 900 NOT NULL,\n"  \
    "  `retry_after` DATETIME NOT NULL,\n"                     \
    "  PRIMARY KEY(id),\n"                                     \
    "  UNIQUE unique_%s_destaddr (destaddr)\n"                 \
    ");\n"
#define FAILURE_MSG_PAUSE "%s: Will pause failed addresses for a maximum of %s\n"
#define FAILURE_MSG_BAD_PAUSE                                                               \
    "%s: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a number followed " \
    "by a time unit (s, m, h, d, w)\n"
