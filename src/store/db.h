// db: SQL database profiles, their handle pools, statements, result sets and
// SQL literals.
//
// Every `DB` section of the configuration becomes a named profile bound to one
// driver through function slots (the MySQL/MariaDB driver, or a plug-in). A
// profile owns a pool of connection handles; a caller takes a handle, runs
// statements on it and gives it back. Every statement is traced in the
// profile's database log ("db.<profile>"): the statement, then a summary of
// its result. Values reach SQL only through the literal builders, which use
// the driver's escaping on the live connection; table names only with
// TABLE_PREFIX.
//
// Character sets: the MySQL driver talks utf8mb4 and the profile's charset is
// UTF-8. A caller names the charset of its SQL text and of the result text it
// wants; results are converted back to it (binary columns stay as they are).
//
// Lock order: the pool's lock, then a handle's `lock`, then its profile's
// `lock`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/vbuftype.h"

struct dynconf3_t;
struct url_t;
struct service_t;
struct qsp_option_t;

extern "C" {

enum db_type_t { DB_TYPE_MYSQL = 0, DB_TYPE_MONGODB = 1 };

enum db_state_t {
    DB_STATE_CLOSED = 0,
    DB_STATE_BOUND = 1,  // driver initialised
    DB_STATE_ERROR = 2,  // driver initialisation failed; retried before the next statement
};

// Value types of literals: the option value types (INT, STRING, TIME, INT64)
// and raw bytes, which go in as a hex literal and are never converted.
enum db_valuetype_t {
    DB_VALUE_INT = 0,
    DB_VALUE_STRING = 1,
    DB_VALUE_TIME = 2,
    DB_VALUE_INT64 = 3,
    DB_VALUE_BINARY = 16,
};

// Literal flags.
constexpr int DB_VALUE_ABSENT = 1;  // missing or deleted: NULL for texts, 0 otherwise
constexpr int DB_VALUE_SECRET = 2;  // written as *** in the database log

// Built-in SQL words of db_appendsql.
enum db_sqlword_t { DB_SQL_DESCRIBE = 1, DB_SQL_DATETIME = 2, DB_SQL_VARCHAR = 3 };

// One value to be written as an SQL literal; borrows its bytes.
struct dbvalue_t {
    int valuetype;     // db_valuetype_t
    int flags;         // DB_VALUE_ABSENT, DB_VALUE_SECRET
    int64_t number;    // INT, INT64; TIME in seconds since the epoch
    const char *text;  // STRING and BINARY
    int len;
    int charset;  // charset of a STRING's text (character code; 0 and 3 single-byte)
};

struct DBH;
struct dbresult_t;

typedef int (*db_func_init_t)(DBH *dbh);
typedef void (*db_func_appendquoted_t)(DBH *dbh, vbuf_t *sql, const dbvalue_t *value);
typedef int (*db_func_appendsql_t)(DBH *dbh, vbuf_t *sql, int sqlword);
typedef void (*db_func_appendid_t)(DBH *dbh, vbuf_t *sql, const char *tablename);
typedef void (*db_func_close_t)(DBH *dbh);
typedef int (*db_func_exec_t)(DBH *dbh, const vbuf_t *sql, int charset, int *err);

// One profile. Created at start-up, updated in place by a refresh, freed at
// shutdown; never removed while the daemon runs.
struct dbprofile_t {
    db_type_t type;
    int instances;       // INSTANCES; the pool's maximum is fixed at creation
    int charset;         // of the text the database holds; under `lock`
    int write_concern;   // unused, 0
    int schema_version;  // unused, 0
    char *dbtype;        // the TYPE text
    char *name;          // section name
    // Connection parameters, null when unset; under `lock`. The MySQL driver
    // rewrites host, username, password, dbname and port with the values of
    // the address it last connected to.
    char *host;
    char *dbname;
    char *username;
    char *password;
    char *socket;
    char *pluginname;
    char *replicaname;  // unused, null
    mutex_t *lock;      // connection parameters, `charset`, `addresses`, `port`
    pbuf_t *addresses;  // of url_t, owned: HOST[:PORT] first, then every ADDRESS
    vbuf_t port;        // decimal text
    pool_t *dbhs;       // handle pool named after the profile
    db_func_init_t func_init;
    db_func_appendquoted_t func_appendquoted;
    db_func_appendsql_t func_appendsql;
    db_func_appendid_t func_appendid;
    db_func_close_t func_close;
    db_func_exec_t func_exec;
    char *credit_service_name;
};

constexpr int DBH_FLAG_RECONNECT = 0x1;  // set by a refresh, served by the driver

// One connection handle; belongs to one thread from dbh_fetch to dbh_release.
struct DBH {
    dbprofile_t *profile;
    int instance;  // 0 for the first created
    int flags;     // DBH_FLAG_RECONNECT; under `lock`
    db_state_t state;
    void *dbh;             // the driver's connection object; null when closed
    dbresult_t *dbresult;  // of the last statement; the caller takes it
    mutex_t *lock;         // serialises driver calls on the handle
    time_t opened_at;      // monotonic seconds of the driver's last reopen; 0 before
    // Literal texts marked secret since the last statement; masked in the
    // database log of the next one.
    pbuf_t *secrets;
    int64_t last_used_ms;  // monotonic milliseconds of the last statement (driver)
    int keysection;        // db_result_keysection of the next statement; -1 none
};

// One row: field n is column n; SQL NULL and empty values have no field.
struct dbrow_t {
    pbuf_t fields;  // of vbuf_t, owned
};

struct dbresult_t {
    int64_t lastid;  // insert id of a statement without columns
    int currow;      // cursor of dbresult_fetchrow
    int err;         // the driver's status code of the statement
    int nfields;
    int nrows;
    pbuf_t rows;      // of dbrow_t, owned
    pbuf_t colnames;  // of char*, owned
    void *rs;         // the driver's result while rows are copied
};

typedef void (*db_registrar_t)(dbprofile_t *profile);

struct db_registrar_entry_t {
    int type;
    char *dbtype;
    db_registrar_t registrar;
};

// ---- registrars ----
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);
void db_clear_registrars(void);

// ---- profiles ----
// TABLE_PREFIX and one profile per DB section; 0, or -1 when a section failed
// (the others are still created).
int db_createall(dynconf3_t *dc3);
// Applies the DB sections of a new configuration (refresh).
void db_reloadall(dynconf3_t *dc3);
// Frees every profile; the pools must have been shut down or cleared first.
void db_destroy(void);
// The profile DBPROFILE names, null without one; its schema version, -1
// until the start-up check read it. Set by start-up and refresh.
extern dbprofile_t *globalprofile;
extern int globalprofile_schema;

dbprofile_t *db_findprofile(const char *name);
// The default profile: the one the general DBPROFILE names (as of the last
// db_createall or db_reloadall); null when the key is unset or names no
// profile.
dbprofile_t *db_defaultprofile(void);
void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg);
// func(handle, arg) for every idle handle now and every busy one on release.
void dbprofile_foreach_instance(dbprofile_t *profile, void (*func)(DBH *dbh, void *arg), void *arg);
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
// The service named by CREDIT_SERVICE, found through the lookup the named
// services install at start (plugins/services.h); null without a name, a
// lookup or such a service.
service_t *db_get_credit_service(dbprofile_t *profile);
void db_set_service_lookup(service_t *(*lookup)(const char *name));

// ---- handles ----
// A handle of the profile, waiting while all are busy; null for a null
// profile or when the wait cannot be set up. A thread may hold one handle
// per profile: a second fetch would wait for itself at INSTANCES 1, so debug
// builds abort on it.
DBH *dbh_fetch(dbprofile_t *profile);
void dbh_release(DBH *dbh);
void dbh_release_ptr(DBH **pdbh);
// The driver's close, then the handle's lock goes.
void db_close(DBH *dbh);
// Pool destructor: closes and frees a handle.
void dbh_free(DBH *dbh);

// ---- statements ----
// Runs one statement on a held handle. charset is that of the SQL text and of
// the wanted result text; the text is converted to the profile's charset
// unless it is 3. Returns the result (the caller frees it) or null for a
// failed statement, an empty one, or one without result.
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset);
// As dbh_fetch_sql; a failed statement leaves the driver's status in *err
// (untouched when null).
dbresult_t *dbh_fetch_sql_err(DBH *dbh, const vbuf_t *sql, int charset, int *err);
void dbh_run_sql(DBH *dbh, const vbuf_t *sql);
// Fetch a handle, run, release. Null for empty SQL (no handle taken).
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset);
// As db_fetch_sql2 with the failed statement's status in *err.
dbresult_t *db_fetch_sql2_err(dbprofile_t *profile, const vbuf_t *sql, int charset, int *err);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
// 0 when a result came back, else -1.
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql);
// The statement step with its trace: 0 or -1; *err gets the driver's status.
int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
// The next statement on the handle reads configuration rows of a section
// type (conf_section_no_t), a key in its "keyname" column beside their
// "value": the result line of the database log shows the value of a row
// whose key is none of that section's (exact text) masked whole, since the
// configuration skips that row and only its key says what it holds.
void db_result_keysection(DBH *dbh, int section_no);

// ---- SQL building (all append to sql) ----
// The literal of a value: the driver's quoting when it has one, else the
// built-in rule.
void db_appendvalue(DBH *dbh, vbuf_t *sql, const dbvalue_t *value);
// A text (ISO-8859-1) as a string literal; nothing for a null text.
void db_appendstring2(DBH *dbh, vbuf_t *sql, const char *str, int len);
void db_appendstring(DBH *dbh, vbuf_t *sql, const char *str);
void db_append_vbuf(DBH *dbh, vbuf_t *sql, const vbuf_t *str);
// A text in the given charset as a string literal.
void db_appendstring3(DBH *dbh, vbuf_t *sql, const char *str, int len, int charset);
// A text that must not appear in the database log (it shows as ***).
void db_appendsecret(DBH *dbh, vbuf_t *sql, const char *str, int len);
void db_appendint(DBH *dbh, vbuf_t *sql, int64_t value);
// Local time 'YYYY-MM-DD HH:MM:SS'.
void db_appendtime(DBH *dbh, vbuf_t *sql, time_t t);
// Bytes as a hex literal X'..' ('' when empty), never converted.
void db_appendbinary(DBH *dbh, vbuf_t *sql, const void *bytes, int len);
void db_appendsql(DBH *dbh, vbuf_t *sql, int sqlword);
void db_appendid(DBH *dbh, vbuf_t *sql, const char *tablename);
void db_appendtablename(vbuf_t *sql, const char *name);
// An option's value as the literal of a column of value type valuetype
// (qsp_type_t: INT 0, STRING 1, TIME 2, INT64 3); a missing or deleted option
// gives NULL for STRING and 0 otherwise. Texts are taken as ISO-8859-1.
void db_appendquoted(DBH *dbh, vbuf_t *sql, const qsp_option_t *option, int valuetype);
// The built-in literal rule (no driver, no connection).
void db_builtin_appendquoted(vbuf_t *sql, const dbvalue_t *value);

// ---- result sets ----
dbresult_t *dbresult_create(int nfields);
void dbresult_free(dbresult_t *r);
void dbresult_free_ptr(dbresult_t **pr);
dbrow_t *dbresult_fetchrow(dbresult_t *r);
dbrow_t *dbresult_get_row(dbresult_t *r, int n);
dbrow_t *dbrow_create(int nfields);
void dbrow_free(dbrow_t *row);
vbuf_t *dbrow_field(dbrow_t *row, int n);
int dbrow_int(dbrow_t *row, int n, int def);
int64_t dbrow_int64(dbrow_t *row, int n, int64_t def);
double dbrow_double(dbrow_t *row, int n, double def);

// ---- the plug-in driver (db_plugin.cpp) ----
// Plug-in function numbers of the driver slots.
constexpr int DB_PLUGIN_INIT = 20, DB_PLUGIN_CLOSE = 21, DB_PLUGIN_EXEC = 22,
              DB_PLUGIN_APPENDQUOTED = 23, DB_PLUGIN_APPENDSQL = 24, DB_PLUGIN_APPENDID = 25;

// One row a plug-in answers: field n is column n, null for an empty one.
struct db_row_t {
    pbuf_t *fields;  // of vbuf_t, owned
};
db_row_t *db_row_create(void);
void db_row_free(db_row_t *row);

// One call of a plug-in's database function; everything is borrowed for
// the call (the plug-in host copies what a worker reads).
struct db_plugin_call_t {
    int function;                // DB_PLUGIN_*
    void *handle;                // the plug-in's connection handle (all but db_init)
    const char *strings[5];      // host, database, user, password, table (appendid)
    int value1, value2;          // port; value type or SQL word
    const vbuf_t *sql;           // db_exec
    const qsp_option_t *option;  // db_appendquoted
};
// What the plug-in answered, filled only by a timely answer.
struct db_plugin_answer_t {
    int responded;  // 0: no response at all
    int result, errorcode;
    char *errormessage;  // owned
    void *handle;        // a new connection handle, or null
    int value1, value2, value3;
    pbuf_t *rows;      // of db_row_t, owned
    pbuf_t *colnames;  // of char *, owned
    vbuf_t *appended;  // what an append function wrote, owned
};
void db_plugin_answer_destroy(db_plugin_answer_t *answer);

// The plug-in host's entry points (filled at its start-up). find gives the
// plug-in by PLUGIN name (opaque), have whether it serves a function, call
// makes one call: its return value is the plug-in's result, 17 when the
// plug-in could not be called or did not answer in time.
struct db_plugin_hooks_t {
    void *(*find)(const char *name);
    int (*have)(void *plugin, int function);
    int (*call)(void *plugin, const db_plugin_call_t *call, db_plugin_answer_t *answer);
};
extern db_plugin_hooks_t db_plugin_hooks;

// The state of an open plug-in connection (DBH.dbh).
struct db_plugin_t {
    void *plugin;  // the plug-in definition the calls go to
    void *handle;  // the plug-in's own connection handle
};

// Fills the six slots with the plug-in driver.
void db_plugin_register(dbprofile_t *profile);
int db_plugin_init(DBH *dbh);
void db_plugin_close(DBH *dbh);
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
void db_plugin_appendquoted(DBH *dbh, vbuf_t *sql, const dbvalue_t *value);
int db_plugin_appendsql(DBH *dbh, vbuf_t *sql, int sqlword);
void db_plugin_appendid(DBH *dbh, vbuf_t *sql, const char *tablename);

// ---- the MySQL/MariaDB driver (db_mysql.cpp) ----
// The client library's set-up (once per process, also done by the first
// registration) and its end, when no connection is left.
void db_mysql_library_init(void);
void db_mysql_library_end(void);
void db_mysql_register(dbprofile_t *profile);
int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const dbvalue_t *value);

// Limits and pauses of the driver; tests shorten them.
struct db_mysql_timing_t {
    int panic_after_ms;     // reconnecting longer than this ends the process (15000)
    int reopen_pause_ms;    // between reconnect attempts (1000)
    int lost_pause_ms;      // before reconnecting after a lost connection (100)
    int comm_pause_ms;      // before reconnecting after a communication error (1000)
    int ping_idle_ms;       // a connection idle this long is pinged first (30000)
    int max_attempts;       // of one statement (60)
    int connect_timeout_s;  // of one connection attempt (5)
    // A server that stops answering (frozen, or its host gone without a
    // reset) must not hold a statement for ever: a read or write that waits
    // longer counts as a lost connection, so the reopen and its panic limit
    // apply. 0 waits without limit (the schema upgrade, whose ALTERs of big
    // tables may run for hours).
    int read_timeout_s;   // of one wait for the server's answer (15)
    int write_timeout_s;  // of one wait to send to the server (15)
};
// Null restores the defaults.
void db_mysql_set_timing(const db_mysql_timing_t *timing);
void db_mysql_get_timing(db_mysql_timing_t *timing);

}  // extern "C"

// The statement as its log lines show it: the inside of every quoted
// literal that is one of the handle's secrets (db_appendsecret) masked where
// it stands, the rest as written.
std::string db_shown_sql(const DBH *dbh, const vbuf_t *sql);
// A driver's error text for the handle's statement as log lines show it:
// passwords masked by the URL rule and, when the statement holds a secret
// literal, every quoted span masked whole. A server that refuses a value
// quotes it in its own escaping ("Incorrect string value: '\xE9...'",
// "Duplicate entry '...'"), which no mask of the literal's text can match.
std::string db_shown_error(const DBH *dbh, std::string_view error);

// Log texts, verbatim.
namespace db_msg {
constexpr const char *REGISTERED = "%s: registered %d database profiles\n";
constexpr const char *NO_INSTANCES = "%s: No instances for %s, skipping...\n";
constexpr const char *MISSING_TYPE = "%s: Missing database type for profile %s\n";
constexpr const char *UNRECOGNIZED_TYPE = "%s: Unrecognized database type `%s' for profile `%s'\n";
constexpr const char *NO_PLUGIN_HOST =
    "%s: profile %s names plug-in %s, but no plug-in can serve as database driver\n";
constexpr const char *PLUGIN_MISSING_NAME = "%s: DB %s missing plugin name\n";
constexpr const char *PLUGIN_CONNECTING = "%s: %s connecting to plugin %s\n";
constexpr const char *PLUGIN_NOT_FOUND = "%s: DB %s can't find plugin %s\n";
constexpr const char *PLUGIN_PARAMS =
    "%s: DB %s database `%s' host `%s' port %d user `%s' password `%s'\n";
constexpr const char *PLUGIN_NO_INIT =
    "%s: could not call init function for DB profile %s, result=%d\n";
constexpr const char *PLUGIN_OPEN_FAILED =
    "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n";
constexpr const char *PLUGIN_CLOSE = "%s: close DB %s returned %d, status %d\n";
constexpr const char *PLUGIN_RUN = "%s: %s run %s\n";
constexpr const char *PLUGIN_RAN = "%s: %s `%s' returned %d, status %d, error %d `%s'\n";
constexpr const char *PLUGIN_ROWS = "%s: %s returned %d, status %d, %d rows with %d cols\n";
constexpr const char *PLUGIN_COPY_ROW = "%s: copy row %d\n";
constexpr const char *PLUGIN_FIELD = "%s: row %d field %d has length %d: %.*s\n";
constexpr const char *NOW_INSTANCES = "%s: profile %s now has %d instances\n";
constexpr const char *INIT_FAILED = "%s: Init failed, profile=%s, dbtype=%s\n";
constexpr const char *STRANGE_CHARSET = "%s: Database profile %s has strange charset %d\n";
constexpr const char *SECOND_HANDLE =
    "%s: thread already holds a handle of profile %s; a second fetch can deadlock\n";
constexpr const char *EXEC_INVALID = "db_exec: Invalid argument\n";
constexpr const char *EXEC_NO_IMPL = "db_exec: No implementation available\n";
constexpr const char *EXEC_REOPEN_FAILED = "db_exec: Could not reopen database.\n";
constexpr const char *RUNNING = "%s: Running via backend: %s\n";
constexpr const char *DBLOG_LINE = "(%s,%d) %s\n";

// MySQL driver.
constexpr const char *MY_OK = "%s profile %s ok\n";
constexpr const char *MY_SERVICE_LOOKUP = "%s: Service lookup failure: %s\n";
constexpr const char *MY_CANT_INIT = "%s: can't initialize mysql\n";
constexpr const char *MY_CONNECTING =
    "%s: database `%s' host `%s' port %d user `%s' password `%s' socket `%s'\n";
constexpr const char *MY_OPEN_FAILED = "%s: profile %s could not be opened, errno=%d, error=%s\n";
constexpr const char *MY_ALTERNATIVE_FAILED =
    "%s: alternative `%s' of profile %s failed, errno=%d, error=%s\n";
constexpr const char *MY_WENT_ON = "%s: profile %s went on with alternative `%s'\n";
constexpr const char *MY_NULL_HANDLE = "%s: NULL database handle, trying to reopen\n";
constexpr const char *MY_PANIC = "%s: DB profile %s can't be reopened. Panic exit.\n";
constexpr const char *MY_QUERY_ERROR = "%s: err=%d errno=%d: `%s', sql=`%s'\n";
constexpr const char *MY_COMM_ERROR = "%s: got error 1047 (communication error) for sql `%s'\n";
constexpr const char *MY_DEADLOCK = "%s: Got a deadlock, retrying operation.\n";
constexpr const char *MY_REOPENED = "%s: Database reopened.\n";
constexpr const char *MY_NOT_RESENT =
    "%s: connection lost while a write was running; not sent again, sql=`%s'\n";
constexpr const char *MY_TIMED_OUT =
    "%s: no answer from the server within %d s; not sent again, sql=`%s'\n";
constexpr const char *MY_RESULTSET_ERROR = "%s: Resultset error\n";
constexpr const char *MY_FETCHED = "%s: fetched %d rows\n";
constexpr const char *MY_CLOSE = "db_mysql_close: profile %s\n";
}  // namespace db_msg
