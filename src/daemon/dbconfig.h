// dbconfig: connectors, plug-ins, source-address pools and general keys kept
// in the cfg_ tables of the DBPROFILE database.
//
// With DBCONFIG on, every build of the connectors exports the tables into a
// configuration directory below VORNDIR/dbconfig when they differ from the
// last export that worked ("lastok"), and parses that directory after
// server.cfg and its overlay, whose values therefore always win. An export is
// written into a private temporary directory and renamed to its stamp only
// when complete; "lastok" moves by rename once a build from a new export
// succeeded with no connector section refused. Rows are checked on the way
// out: a section name that is not a plain word (a connector's with or
// without options), a key not registered for its section, or a line break
// or NUL in a value skips the row with an
// ERROR (a fault of the configuration: a daemon runs without the row, a
// check fails on it, a refresh answers 1 naming it), and general keys that
// are read before the tables are merged
// (DBPROFILE, SPOOLDIR, log levels ...) are skipped with a WARNING. The
// directories are 0700 and the files 0600: they hold passwords. The result
// line of the database log shows a row whose key is no key of its section
// with its value masked: only the key tells what it holds.
//
// --initdbconfig goes the other way: it copies the CONNECTOR, PLUGIN and
// SATPOOL sections of the file configuration into the tables.
//
// Everything here runs on the thread that builds a configuration (start-up,
// a refresh under the refresh lock, the tool mode).
#pragma once

#include <string>
#include <vector>

#include "foundation/vbuftype.h"

struct dynconf3_t;

namespace dbconfig_msg {
constexpr const char *NEED_PROFILE = "%s: DBCONFIG requires a DB section and DBPROFILE\n";
constexpr const char *LAST_UPDATED = "%s: table `%s' last updated at %ld\n";
constexpr const char *CANT_ACCESS = "%s: Can't access database table `%s'\n";
constexpr const char *NO_UPDATED = "%s: Found no entries with column 'updated' set\n";
constexpr const char *CANT_CREATE_DIR = "%s: Directory `%s' can't be created.\n";
constexpr const char *UNCHANGED =
    "%s: Directory `%s' already exists, no need to import anything.\n";
constexpr const char *CREATE_FILE = "%s: create config file from DB in `%s'\n";
constexpr const char *COULD_NOT_CREATE_DIR = "%s: could not create directory `%s', errno %d\n";
constexpr const char *COULD_NOT_CREATE_FILE = "%s: could not create file `%s', errno %d\n";
constexpr const char *LOAD_CONNECTOR = "%s: load data for connector `%s'\n";
constexpr const char *OPENDIR = "%s: opendir `%s' returned %p\n";
constexpr const char *READING = "%s: Reading configuration files from `%s'\n";
constexpr const char *CANT_OPEN_EITHER = "%s: Can't open neither `%s' nor sibling directory `%s'\n";
constexpr const char *EMPTY_OK = "%s: Can't open `%s', but that is ok since the DB seems empty\n";
constexpr const char *SYMLINK_OK = "%s: Created symlink from `%s' to `%s'\n";
constexpr const char *SYMLINK_FAILED = "%s: could not create symlink from `%s' to `%s'\n";
constexpr const char *SET_LASTOK = "%s: Set vornsystem.%s to `%s'\n";
constexpr const char *REMOVE_CURRENT =
    "%s: Couldn't use the configuration in `%s', removing the symlink\n";
constexpr const char *BAD_SECTION_NAME = "%s: %s row with invalid name `%s' skipped\n";
constexpr const char *BAD_KEY = "%s: %s `%s': key `%s' is not a key of this section, row skipped\n";
constexpr const char *BAD_VALUE =
    "%s: %s `%s': value of `%s' holds a line break or NUL, row skipped\n";
constexpr const char *EARLY_KEY =
    "%s: general key `%s' is read before the database configuration is merged; set it in "
    "server.cfg. Row skipped\n";
constexpr const char *NOT_LASTOK =
    "%s: connector sections of `%s' were refused; `lastok' left as it is\n";
constexpr const char *EXPORT_NOT_USED =
    "%s: the configuration exported into `%s' could not be used; the last good configuration "
    "stays in force\n";
// What a refresh answers (one line each, connector_refresh_note_line).
constexpr const char *EXPORT_NOT_USED_REPORT =
    "Server refreshed, but the configuration exported from the database into %s could not be "
    "used: the last good configuration stays in force.";
constexpr const char *ROW_SKIPPED_REPORT =
    "Server refreshed, but a row of the database configuration was skipped (%s): the daemon "
    "runs without it.";
constexpr const char *NEEDS_PROFILE = "%s: this operation requires a DB section and DBPROFILE\n";
constexpr const char *SECTION_OPTION = "%s: section has option %d (`%s') of type %d\n";
constexpr const char *STORE_STRING = "%s: store string `%s'\n";
constexpr const char *STORE_PATH = "%s: store trimmed path `%s'\n";
constexpr const char *STORE_FLOAT = "%s: store float %lf\n";
constexpr const char *STORE_INTEGER = "%s: store integer %ld\n";
constexpr const char *NO_ID = "%s: can't get id for connector `%s'\n";
constexpr const char *NO_OWN_VALUES =
    "%s: connector `%s' holds no values of its own, left as it is\n";
constexpr const char *NOT_COMMITTED = "%s: connector `%s' could not be written, nothing changed\n";
constexpr const char *ADDED =
    "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n";
constexpr const char *NO_GENERAL = "Not importing general options into the database.\n";
}  // namespace dbconfig_msg

// Exports the tables when they changed: 0 (the stamp holds the new export's
// directory name, or is empty when nothing changed), 14 without a profile or
// with an unreadable table, -1 when the export could not be written.
// skipped, when given, receives the rows skipped at ERROR, changed tables or
// not, each named as dynconf_report_skipped reports it.
int dynconf_load_from_db(vbuf_t *stamp, std::vector<std::string> *skipped = nullptr);
// Parses the stamp's directory (or "lastok" without a stamp or when it does
// not open) into dc3; 0, -1 or the parser's result.
int dynconf_read_dbconfig(dynconf3_t *dc3, const vbuf_t *stamp);
// Points "lastok" at the stamp's directory (replaced by rename).
void dynconf_update_lastok(const vbuf_t *stamp);
// Removes the entry "current" of the dbconfig directory.
void dynconf_remove_current();
// What a build from the tables did not take, for the answer of the refresh
// that built (after its last connector_createall): each row skipped, and an
// export that could not be used, the last good one built in its place.
void dynconf_report_skipped(const std::vector<std::string> &rows);
void dynconf_report_export_not_used(const vbuf_t *stamp);
// Records the stamp in vornsystem ("dbconfig_lastok" or "dbconfig_lastok_<node>").
void dynconf3_update_dbconfig(dynconf3_t *dc3, const vbuf_t *stamp);
// --initdbconfig: 0 when every section was written, -1 otherwise.
int dynconf_init_dbconfig(dynconf3_t *dc3);
// The dbconfig directory: VORNDIR + "/dbconfig".
const char *dynconf_dbconfig_dir();
