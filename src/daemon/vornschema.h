// vornschema: the schema version of the DBPROFILE database, its check at
// start and its step-by-step upgrade.
//
// The database records the version of its tables in the row "vornschema" of
// the key-value table vornsystem. The daemon expects VORN_SCHEMA_VERSION; it
// refuses to start on a schema that is too old, newer, unreadable or absent,
// and only warns for the versions that still work. --upgradedb applies the
// upgrade steps from the recorded version on (every step ends by writing its
// version, so a stopped upgrade resumes where it stopped, and an ALTER leaves
// out what the table already shows, so a step runs again cleanly);
// --upgradesql prints the statements as written instead. The steps are data
// (vornschema.cpp).
//
// Everything here runs on the main thread during start-up or a tool mode.
#pragma once

#include <cstdio>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct DBH;
struct dbprofile_t;
struct dynconf3_t;

inline constexpr int VORN_SCHEMA_VERSION = 47;
// vorn_loadversions: no readable row.
inline constexpr int VORN_SCHEMA_NONE = -1;
// vorn_loadversions: a row whose value is not a whole number.
inline constexpr int VORN_SCHEMA_INVALID = -1000;

// One statement of an upgrade.
struct db_cmd_t {
    int critical;  // a failure stops the upgrade
    vbuf_t *sql;
    DBH *dbh;
};

// The state of one run of a statement list.
struct vorn_runsql_t {
    int status;   // 0, or the error of the first failed critical statement
    int forreal;  // 1 execute, 0 print
    vbuf_t *badcmd;
    FILE *out;  // where progress and listings go (standard error)
};

namespace vornschema_msg {
constexpr const char *KEYNAME = "%s: keyname `%s', value `%s'\n";
constexpr const char *GOT_VERSION = "%s: got vorn schema version %d from the database\n";
constexpr const char *CANT_OPEN = "vornd: can't open database profile %s\n";
constexpr const char *NOT_A_NUMBER =
    "vornd: database profile %s has a schema version that is not a number.\n"
    "Please correct the row `vornschema' of the table vornsystem.\n";
constexpr const char *OLD_BUT_OK =
    "vornd: database profile %s has old schema version %d, and should be upgraded to version "
    "%d.\nThe current version is ok, but some functionality may be missing.\nPlease run the SQL "
    "script to create new tables, and then run vornd --upgradedb.\n";
constexpr const char *TOO_OLD =
    "vornd: database profile %s has old schema version %d, and must be upgraded to version "
    "%d.\nPlease run the SQL script to create new tables, and then run vornd --upgradedb.\n";
constexpr const char *TOO_NEW =
    "vornd: database profile %s has schema version %d, which is newer than the current version "
    "%d.\nRunning would possibly lead to corrupted data! Aborting!\n";
constexpr const char *NEED_DBPROFILE =
    "vornd: The parameter DBPROFILE must be set in the server.cfg file.\n";
constexpr const char *NO_DBPROFILE = "vornd: Can't find DB profile `%s'\n";
constexpr const char *FAILED =
    "vornd: Schema upgrade aborted or failed. Please check the log for details.\nHave you run "
    "the SQL script to create new tables?\n";
constexpr const char *UPGRADED =
    "vornd: Schema upgraded successfully. Now you can restart vornd.\n";
constexpr const char *AFTER_SQL =
    "vornd: After running the SQL commands above, you can restart vornd.\n";
constexpr const char *UP_TO_DATE = "vornd: The database schema is already up-to-date.\n";
constexpr const char *NOT_VALID_PROFILE =
    "The DBPROFILE option is not set to a valid DB profile.\n";
constexpr const char *UNUSABLE_VERSION =
    "vornd: The recorded schema version cannot be upgraded: it must be a number from -1 to %d.\n";
constexpr const char *WARN1 = "\n*** VORN is about to modify your database tables! ***\n\n";
constexpr const char *WARN2 =
    "You can display the sql statements which will be applied by running \"vornd "
    "--upgradesql\".\n\n";
constexpr const char *WARN3 =
    "If you have large tables (for example routelog) this can take a long time (hours).\n\n";
constexpr const char *QUESTION = "Have you made a complete backup and want to continue (yes/no)? ";
constexpr const char *RUNSQL = "%s: %s command: %s\n";
constexpr const char *APPLYING = "Applying: %s\n";
constexpr const char *ALREADY_APPLIED = "Already applied: %s\n";
constexpr const char *COMPLETED = " completed in %d secs.\n";
constexpr const char *FAILED_SQL = "%s: failed SQL command: %s\n";
}  // namespace vornschema_msg

// The start-up check: 0 (also without DBPROFILE), or -1 after reporting.
int vorn_versioncheck();
// The upgrade (forreal 1) or its listing (0). 0 on success, else -1 or the
// failing statement's error; *any := 1 when the recorded version is not the
// current one. Questions are read from `in`, texts go to `out`.
int vorn_upgradeschema(int forreal, int *any, FILE *in, FILE *out);
// The upgrade modes as a whole: messages on `out`, 0 on success, 1 otherwise.
int vorn_upgrade_mode(dynconf3_t *dc3, int forreal, FILE *in, FILE *out);
// The recorded version: VORN_SCHEMA_NONE without a row, VORN_SCHEMA_INVALID
// for a value that is not a whole number.
int vorn_loadversions();

// Statement builders; each appends one db_cmd_t to cmds.
void vorn_append_describe(pbuf_t *cmds, DBH *dbh, const char *tablename);
void vorn_append_cmd(pbuf_t *cmds, DBH *dbh, int critical, const char *cmd, const char *tablename,
                     const char *args);
void vorn_set_version(pbuf_t *cmds, DBH *dbh, const char *schemaname, int version);
void db_cmd_free(db_cmd_t *cmd);
// The statements that bring `version` up to the current one, in order
// (empty for the current version and any version the steps do not know).
void vorn_build_upgrade(pbuf_t *cmds, DBH *dbh, int version);
void vorn_runsql(db_cmd_t *cmd, vorn_runsql_t *state);
