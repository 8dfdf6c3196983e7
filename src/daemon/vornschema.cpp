// vornschema: the schema version check and the upgrade steps.
#include "daemon/vornschema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/vornd.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "store/db.h"

namespace {

// vorn_loadversions reads this table and vorn_set_version updates it. The first entries of
// UPGRADE_STEPS spell the same name out as a literal, so the two must be changed together.
constexpr const char *SCHEMA_TABLE = "vornsystem";
// The INSERT of step -1 writes this key as a literal too. If the two texts differed, the version
// UPDATE after it would match no row and the next vorn_loadversions would still find no version.
constexpr const char *SCHEMA_KEY = "vornschema";

// One statement of the upgrade table. kind: 'D' a check (the profile's
// describe word and the table; always critical), 'C' a change, 'V' the
// version row. In args "%T" stands for the profile's text-type word and "%D"
// for its date word.
struct upgrade_op {
    // vorn_build_upgrade keeps the table's order and does not sort, so entries must stay in
    // ascending order of this value.
    int from;  // the recorded version whose step this statement belongs to
    char kind;
    // With 1 a driver error ends the upgrade. With 0 vorn_runsql goes on to the next statement,
    // and the step's version row still moves.
    int critical;
    const char *cmd;
    // Null in a 'V' entry, because vorn_set_version supplies SCHEMA_TABLE itself.
    const char *table;
    // Null when nothing follows the table name, as in the DROP TABLE IF EXISTS entries.
    const char *args;
    // Read for kind 'V' alone; the other macros fill in 0.
    int version;
};

// Describing a table that does not exist is a driver error, and as a critical one it stops the
// upgrade before the changes listed after it are tried.
#define CHECK(f, t) \
    { f, 'D', 1, nullptr, t, nullptr, 0 }
// Not critical: if the server refuses the change, the upgrade carries on with the next statement.
#define ALTER(f, t, a) \
    { f, 'C', 0, "ALTER TABLE", t, a, 0 }
// For columns the step may not finish without. Step 23 uses it for the charge columns, so a
// failure there keeps the recorded version from reaching 24.
#define ALTERC(f, t, a) \
    { f, 'C', 1, "ALTER TABLE", t, a, 0 }
// pending_part trims ALTER TABLE and nothing else, so a statement added with this macro runs again
// whenever its step is repeated. It must tolerate that, as "IF EXISTS" or "WHERE npdus IS NULL"
// do.
#define CMD(f, c, t, a) \
    { f, 'C', 0, c, t, a, 0 }
// Used for the INSERT of the version row: the version statements are UPDATEs and need that row to
// exist.
#define CMDC(f, c, t, a) \
    { f, 'C', 1, c, t, a, 0 }
// Place it last in a step. A step broken off before this statement is repeated from its start by
// the next run, while one broken off after it is not.
#define VERSION(f, v) \
    { f, 'V', 1, nullptr, nullptr, nullptr, v }

// The steps from every older version up to the current one, in order. The
// statements of version n are those whose `from` is n; an upgrade from n
// runs every statement from the first of n to the end.
const upgrade_op UPGRADE_STEPS[] = {
    CHECK(-1, "vornsystem"),
    CMDC(-1, "INSERT INTO", "vornsystem", "(keyname,value) VALUES ('vornschema','0')"),
    VERSION(-1, 0),

    CHECK(0, "vornuser"),
    ALTER(0, "vornuser", "ADD route %T(80)"),
    ALTER(0, "vornuser", "ADD routedlr %T(80)"),
    ALTER(0, "vornuser", "ADD routing %T(255)"),
    ALTER(0, "vornuser", "ADD clientconfig %T(255)"),
    VERSION(0, 1),

    CHECK(1, "vornuseraccess"),
    CHECK(1, "connectorlog"),
    ALTER(1, "vornuseraccess", "CHANGE connector connector %T(255) NOT NULL"),
    ALTER(1, "connectorlog", "CHANGE reason reason %T(255) NOT NULL"),
    VERSION(1, 2),

    CHECK(2, "vornuser"),
    ALTER(2, "vornuser", "ADD satpoolcreate %T(80)"),
    VERSION(2, 3),

    CHECK(3, "connectorlog"),
    ALTER(3, "connectorlog",
          "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), ADD INDEX "
          "idx_connectorlog_destaddr (destaddr)"),
    VERSION(3, 4),

    CHECK(4, "connectorlog"),
    ALTER(4, "connectorlog", "ADD messagelen INTEGER default 0"),
    VERSION(4, 5),

    CHECK(5, "vornuser"),
    ALTER(5, "vornuser", "CHANGE password password %T(20)"),
    ALTER(5, "vornuser", "ADD md5password CHAR(32)"),
    VERSION(5, 6),

    CHECK(6, "messageoption"),
    CHECK(6, "connectorlog"),
    ALTER(6, "messageoption", "ADD INDEX idx_messageoption_key (optionkey)"),
    ALTER(6, "connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)"),
    VERSION(6, 7),

    CHECK(7, "connectorlog"),
    ALTER(7, "connectorlog", "ADD msgtype INTEGER"),
    ALTER(7, "connectorlog", "ADD qpriority INTEGER"),
    ALTER(7, "connectorlog", "ADD senderts INTEGER"),
    ALTER(7, "connectorlog", "ADD vlr %T(32)"),
    ALTER(7, "connectorlog", "ADD imsi %T(64)"),
    VERSION(7, 8),

    CHECK(8, "vornuser"),
    ALTER(8, "vornuser", "ADD routesat %T(80)"),
    VERSION(8, 9),

    CHECK(9, "connectorlog"),
    ALTER(9, "connectorlog",
          "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, ADD deltime INTEGER, ADD origid "
          "INTEGER, ADD serviceid INTEGER"),
    VERSION(9, 10),

    CHECK(10, "vornuser"),
    ALTER(10, "vornuser", "ADD created %D"),
    ALTER(10, "vornuser", "ADD company %T(64)"),
    ALTER(10, "vornuser", "ADD phone %T(80)"),
    ALTER(10, "vornuser", "ADD forcesourceaddr %T(64)"),
    ALTER(10, "vornuser", "ADD extra1 %T(255)"),
    ALTER(10, "vornuser", "ADD extra2 %T(255)"),
    ALTER(10, "vornuser", "ADD extra3 %T(255)"),
    ALTER(10, "vornuser", "ADD extra4 %T(255)"),
    ALTER(10, "vornuser", "ADD extra5 %T(255)"),
    ALTER(10, "vornuser", "ADD extra6 %T(255)"),
    ALTER(10, "vornuser", "ADD extra7 %T(255)"),
    ALTER(10, "vornuser", "ADD extra8 %T(255)"),
    ALTER(10, "vornuser", "ADD extra9 %T(255)"),
    VERSION(10, 11),

    CHECK(11, "routelog"),
    ALTER(11, "routelog", "CHANGE username username %T(20)"),
    VERSION(11, 12),

    CHECK(12, "connectorlog"),
    ALTER(12, "connectorlog",
          "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), ADD destaddrton "
          "INTEGER(1), ADD destaddrnpi INTEGER(1), ADD smscid CHAR (80)"),
    VERSION(12, 13),

    CHECK(13, "routelog"),
    ALTER(13, "routelog", "ADD reasontext %T(255)"),
    VERSION(13, 14),

    CHECK(14, "vornuser"),
    CHECK(14, "routelog"),
    ALTER(14, "vornuser", "CHANGE created created %D"),
    ALTER(14, "routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER"),
    VERSION(14, 15),

    CHECK(15, "vornuser"),
    ALTER(15, "vornuser", " ADD creditssenddec INTEGER DEFAULT 0"),
    VERSION(15, 16),

    CHECK(16, "routelog"),
    CHECK(16, "pbentry"),
    ALTER(16, "routelog", "ADD npdus INTEGER"),
    ALTER(16, "routelog", "DROP COLUMN retcode"),
    ALTER(16, "routelog", "ADD starttime DATETIME"),
    CMD(16, "UPDATE", "routelog", "SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0"),
    ALTER(16, "routelog", "ADD endtime DATETIME"),
    CMD(16, "UPDATE", "routelog", "SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0"),
    ALTER(16, "routelog", "ADD INDEX idx_routelog_starttime (starttime)"),
    ALTER(16, "routelog", "ADD INDEX idx_routelog_username (username)"),
    ALTER(16, "pbentry", "CHANGE destaddr destaddr CHAR (64)"),
    VERSION(16, 16),
    CHECK(16, "routelog"),
    ALTER(16, "routelog", "ADD bufferedstatus INTEGER"),
    VERSION(16, 17),

    CHECK(17, "routelog"),
    ALTER(17, "routelog", "ADD msgtype INTEGER"),
    VERSION(17, 18),

    ALTER(18, "routelog", "CHANGE npdus npdus INTEGER DEFAULT 1"),
    CMD(18, "UPDATE", "routelog", "SET npdus = 1 WHERE npdus IS NULL"),
    VERSION(18, 19),

    ALTER(19, "routelog", "ADD origid INTEGER DEFAULT NULL"),
    VERSION(19, 20),

    CHECK(20, "monthlysummary"),
    VERSION(20, 21),

    CHECK(21, "vornuser"),
    ALTER(21, "vornuser", " ADD creditssenddec INTEGER DEFAULT 0"),
    VERSION(21, 22),

    CHECK(22, "vornuser"),
    ALTER(22, "vornuser", "ADD charges %T(255)"),
    VERSION(22, 23),

    CHECK(23, "connectorlog"),
    CHECK(23, "messagebody"),
    CHECK(23, "messageoption"),
    CHECK(23, "routelog"),
    CHECK(23, "vornuser"),
    CHECK(23, "monthlysummary"),
    ALTER(23, "connectorlog", "CHANGE id id BIGINT NOT NULL"),
    ALTER(23, "messagebody", "CHANGE id id BIGINT NOT NULL"),
    ALTER(23, "messageoption", "CHANGE id id BIGINT NOT NULL"),
    ALTERC(23, "routelog",
           "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), ADD charge_cost "
           "NUMERIC(8,4), ADD charge_price_id INTEGER NULL, ADD charge_cost_price_id INTEGER NULL"),
    ALTERC(23, "vornuser", " ADD charge_balance NUMERIC(13,4)"),
    ALTER(23, "monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)"),
    CMD(23, "DROP TABLE IF EXISTS", "billing", nullptr),
    CMD(23, "DROP TABLE IF EXISTS", "contentprovider", nullptr),
    CMD(23, "DROP TABLE IF EXISTS", "tariffs", nullptr),
    CMD(23, "DROP TABLE IF EXISTS", "storage_dlr", nullptr),
    CMD(23, "DROP TABLE IF EXISTS", "storage_kwsession", nullptr),
    CMD(23, "DROP TABLE IF EXISTS", "storage_qe", nullptr),
    CMD(23, "DROP TABLE IF EXISTS", "storage_satentry", nullptr),
    VERSION(23, 24),

    CHECK(24, "messagebody"),
    CHECK(24, "messageoption"),
    ALTER(24, "messagebody", "ADD PRIMARY KEY (id)"),
    ALTER(24, "messagebody", "DROP INDEX idx_mbody"),
    ALTER(24, "messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY"),
    VERSION(24, 25),

    CHECK(25, "vornuser"),
    CHECK(25, "vornuseraccess"),
    ALTER(25, "vornuser", " ADD lastipstr VARCHAR(80)"),
    ALTER(25, "vornuseraccess", " ADD ipstr VARCHAR(80)"),
    VERSION(25, 26),

    CHECK(26, "vornuser"),
    ALTER(26, "vornuser", " ADD mode VARCHAR(64)"),
    VERSION(26, 27),

    CHECK(27, "routelog"),
    ALTER(27, "routelog", "ADD INDEX idx_routelog_origid (origid)"),
    VERSION(27, 28),

    CHECK(28, "vornuser"),
    ALTER(28, "vornuser", " ADD cert_fingerprint VARCHAR(40)"),
    VERSION(28, 29),

    CHECK(29, "routelog"),
    ALTER(29, "routelog",
          " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), ADD sourceaddrnpi INTEGER "
          "(1), ADD destaddrton INTEGER (1), ADD destaddrnpi INTEGER (1)"),
    VERSION(29, 30),

    CHECK(30, "pdulog"),
    VERSION(30, 31),

    CHECK(31, "cfg_connectors"),
    CHECK(31, "cfg_connectoroptions"),
    CHECK(31, "cfg_general"),
    VERSION(31, 32),

    CHECK(32, "routelog"),
    CHECK(32, "vornuser"),
    ALTER(32, "routelog",
          " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, ADD charge_reseller_price_id "
          "INTEGER NULL AFTER charge_cost_price_id"),
    ALTER(32, "vornuser", " ADD parent_id INTEGER(11) AFTER userid"),
    VERSION(32, 33),

    CHECK(33, "routelog"),
    CHECK(33, "cfg_connectors"),
    CHECK(33, "cfg_connectoroptions"),
    CHECK(33, "cfg_general"),
    ALTER(33, "routelog", " ADD charcode INTEGER AFTER npdus"),
    ALTER(33, "cfg_connectors", " ADD updated DATETIME NOT NULL"),
    ALTER(33, "cfg_connectoroptions", " ADD updated DATETIME NOT NULL"),
    ALTER(33, "cfg_general", " ADD updated DATETIME NOT NULL"),
    VERSION(33, 34),

    CHECK(34, "vornsystem"),
    ALTER(34, "vornsystem", "DROP INDEX idx_vornsystem_keyname"),
    ALTER(34, "vornsystem", "ADD UNIQUE INDEX idx_vornsystem_keyname (keyname)"),
    VERSION(34, 35),

    CHECK(35, "cfg_plugins"),
    CHECK(35, "cfg_satpools"),
    VERSION(35, 36),

    // Notes are TEXT: a VARCHAR(20000) is refused on utf8mb4 tables, and a
    // missing note column would break every export.
    CHECK(36, "cfg_connectors"),
    ALTER(36, "cfg_connectors", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
    ALTER(36, "cfg_connectors", "ADD note TEXT"),
    CHECK(36, "cfg_connectoroptions"),
    ALTER(36, "cfg_connectoroptions", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
    ALTER(36, "cfg_connectoroptions", "ADD note TEXT"),
    CHECK(36, "cfg_plugins"),
    ALTER(36, "cfg_plugins", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
    ALTER(36, "cfg_plugins", "ADD note TEXT"),
    CHECK(36, "cfg_satpools"),
    ALTER(36, "cfg_satpools", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
    ALTER(36, "cfg_satpools", "ADD note TEXT"),
    VERSION(36, 37),

    CHECK(37, "vornuser"),
    ALTER(37, "vornuser", " ADD min_vp INTEGER"),
    ALTER(37, "vornuser", " ADD max_vp INTEGER"),
    ALTER(37, "vornuser", " ADD dlr_delay DECIMAL (4,3)"),
    ALTER(37, "vornuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)"),
    VERSION(37, 38),

    CHECK(38, "cfg_plugins"),
    ALTER(38, "cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled"),
    VERSION(38, 39),

    CHECK(39, "routelog"),
    ALTER(39, "routelog",
          "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT"),
    VERSION(39, 40),

    CHECK(40, "vornuser"),
    ALTER(40, "vornuser", "ADD expires_at DATETIME"),
    VERSION(40, 41),

    CHECK(41, "vornuser"),
    ALTER(41, "vornuser", "ADD crypt_password VARCHAR(255)"),
    VERSION(41, 42),

    CHECK(42, "messageoption"),
    ALTER(42, "messageoption", "DROP COLUMN rowid"),
    VERSION(42, 43),

    CHECK(43, "cfg_satpools"),
    ALTER(43, "cfg_satpools", "ADD softfail TINYINT default 0"),
    VERSION(43, 44),

    CHECK(44, "vornuser"),
    ALTER(44, "vornuser", "ADD creditslookup INTEGER default 0"),
    VERSION(44, 45),

    CHECK(45, "vornuser"),
    ALTER(45, "vornuser", "ADD valid_sources VARCHAR(255)"),
    VERSION(45, 46),

    CHECK(46, "vornuser"),
    ALTER(46, "vornuser", "ADD throttle VARCHAR(255)"),
    // The login, lock-out, limit and credit columns the user tables read.
    ALTER(46, "vornuser", "ADD creditssend INTEGER DEFAULT 0"),
    ALTER(46, "vornuser", "ADD usergroup VARCHAR(20)"),
    ALTER(46, "vornuser", "ADD throughput INTEGER"),
    ALTER(46, "vornuser", "ADD maxsessions INTEGER"),
    ALTER(46, "vornuser", "ADD idletimeout INTEGER"),
    ALTER(46, "vornuser", "ADD lockeduntil %D"),
    ALTER(46, "vornuser", "ADD failedlogins INTEGER DEFAULT 0"),
    ALTER(46, "vornuser", "ADD lastlogin %D"),
    ALTER(46, "vornuser", "ADD lastfailedlogin %D"),
    ALTER(46, "vornuser", "ADD allowpostpaid TINYINT NOT NULL DEFAULT 0"),
    // Per-node credit totals (USE_VORNUSER_CREDIT); a database already at 47
    // without it gets a warning at start and the option stays off.
    CMD(46, "CREATE TABLE IF NOT EXISTS", "vornuser_credits",
        "(id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY, nodeid INTEGER NOT NULL, username "
        "VARCHAR(20) NOT NULL, colname VARCHAR(32) NOT NULL, p DECIMAL(30,9) NOT NULL DEFAULT 0, "
        "n DECIMAL(30,9) NOT NULL DEFAULT 0, UNIQUE INDEX idx_vornuser_credits_node (nodeid, "
        "username, colname))"),
    VERSION(46, 47),
};

#undef CHECK
#undef ALTER
#undef ALTERC
#undef CMD
#undef CMDC
#undef VERSION

// For messages: gives a printable text even when no profile is open or the profile has no name.
std::string profile_name() {
    return globalprofile && globalprofile->name ? globalprofile->name : "(unknown)";
}

// Whole decimal number, optionally signed, blanks around allowed.
bool parse_version(const char *text, int *out) {
    while (*text == ' ' || *text == '\t') text++;
    // strtol reports an out-of-range number through errno and never clears it, so an older error
    // would otherwise make a good number look bad.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // end == text means that no digit was read, which also covers an empty value. The bounds at
    // half the int range keep the cast below exact.
    if (end == text || errno != 0 || v < INT_MIN / 2 || v > INT_MAX / 2) return false;
    while (*end == ' ' || *end == '\t') end++;
    // Text after the number makes the whole value invalid: "46 " gives 46, but "46a" is refused.
    if (*end != '\0') return false;
    *out = static_cast<int>(v);
    // On the false returns *out keeps its old value, so the caller has to set its own error value.
    return true;
}

// Gives db_cmd_free the void pointer signature that the command list in vorn_upgradeschema takes
// for releasing its items.
void release_cmd(void *item) {
    db_cmd_free(static_cast<db_cmd_t *>(item));
}

// Replaces "%T" and "%D" by the profile's type words.
void append_args(DBH *dbh, vbuf_t *sql, const char *args) {
    // "ADD route %T(80)" becomes "ADD route ", the profile's text-type word and "(80)". A "%"
    // before any other character is copied as it stands, and at the end of the text p[1] is just
    // the terminator.
    for (const char *p = args; *p; p++) {
        if (p[0] == '%' && p[1] == 'T') {
            db_appendsql(dbh, sql, DB_SQL_VARCHAR);
            p++;
        } else if (p[0] == '%' && p[1] == 'D') {
            // The letter is skipped here and the "%" by the loop's own step, so neither reaches
            // the statement.
            db_appendsql(dbh, sql, DB_SQL_DATETIME);
            p++;
        } else {
            vbuf_append2(sql, p, 1);
        }
    }
}

// ---- check before altering ---------------------------------------------------------
//
// An upgrade stopped between two statements of a step (a failed critical
// change, a killed tool, a lost connection) runs the whole step again: the
// version row moves only at its end. A change that is there already must not
// fail then, or the upgrade could never pass that step. So before an ALTER
// TABLE runs, each of its clauses whose effect the table already shows is
// left out: an added column or index that exists, a primary key that exists,
// a dropped column or index that is gone. CHANGE clauses give the same
// result every time and always run.

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast to unsigned char first.
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// A name as the server compares it: without backquotes, case folded.
std::string name_key(std::string s) {
    // Names from the server and names from the clauses both pass through here, so "`Route`" and
    // "route" meet as "ROUTE" in the sets.
    s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
    return upper(s);
}

// Gives the leading words of a clause, up to its first parenthesis. "ADD INDEX idx_pd (a)" gives
// ADD, INDEX and idx_pd, which is as much as clause_done needs to find the verb, the kind and the
// name.
std::vector<std::string> words_of(const std::string &clause) {
    std::vector<std::string> out;
    std::istringstream in(clause);
    for (std::string w; in >> w;) {
        // "idx (col)" and "idx(col)" name the same index.
        size_t paren = w.find('(');
        // A word that starts with the parenthesis begins a column list or a size, so the name has
        // already been read.
        if (paren == 0) break;
        if (paren != std::string::npos) {
            out.push_back(w.substr(0, paren));
            break;
        }
        out.push_back(w);
    }
    return out;
}

// The clauses of ALTER TABLE arguments: split at commas outside parentheses.
std::vector<std::string> clauses_of(const std::string &args) {
    std::vector<std::string> out;
    int depth = 0;
    size_t from = 0;
    // The loop runs one position past the end, where a made-up comma closes the last clause;
    // without it that clause would be lost.
    for (size_t i = 0; i <= args.size(); i++) {
        const char c = i < args.size() ? args[i] : ',';
        if (c == '(') depth++;
        if (c == ')') depth--;
        // Commas inside parentheses do not split: "ADD charge NUMERIC(8,4), ADD charge_cost
        // NUMERIC(8,4)" gives two clauses, not four. Quotes are not recognised, so a new step must
        // not put a comma or a parenthesis inside a quoted value.
        if (c != ',' || depth > 0) continue;
        std::string clause = args.substr(from, i - from);
        size_t b = clause.find_first_not_of(" \t\n");
        size_t e = clause.find_last_not_of(" \t\n");
        // Blank clauses are dropped and the others trimmed, so the leading space in arguments such
        // as " ADD mode VARCHAR(64)" does no harm.
        if (b != std::string::npos) out.push_back(clause.substr(b, e - b + 1));
        from = i + 1;
    }
    return out;
}

// The first column of every row of a statement; false when it failed.
bool first_column(DBH *dbh, const std::string &sql, int column, std::set<std::string> *out) {
    // Collects the field at the given index from each row, folded by name_key. Repeated values
    // merge in the set, so an index over several columns, which the server lists once per column,
    // counts once.
    vbuf_t *q = vbuf_createbuf(sql.c_str());
    int err = 0;
    const int rc = db_exec(dbh, q, 3, &err);
    vbuf_destroy(q);
    dbresult_t *r = dbh->dbresult;
    // The result is taken off the handle and freed here, so that the handle does not keep a
    // pointer to it when the real statement runs next.
    dbh->dbresult = nullptr;
    // A call that succeeds without a result set counts as failed. An empty result set is a success
    // and leaves *out empty.
    const bool ok = rc == 0 && r != nullptr;
    for (dbrow_t *row; ok && (row = dbresult_fetchrow(r)) != nullptr;)
        if (vbuf_t *v = dbrow_field(row, column)) out->insert(name_key(vbuf_tostring(v)));
    dbresult_free(r);
    return ok;
}

// True when the table already shows what the clause would do. Clauses it
// cannot judge are never taken as done.
bool clause_done(const std::string &clause, const std::set<std::string> &columns,
                 const std::set<std::string> &indexes) {
    std::vector<std::string> w = words_of(clause);
    // With no second word there is nothing to look up, so the clause is run and the server judges
    // it.
    if (w.size() < 2) return false;
    const std::string verb = upper(w[0]), what = upper(w[1]);
    // A missing word reads as an empty string, which no real column or index matches. For ADD that
    // means "not done yet".
    auto word = [&](size_t i) { return i < w.size() ? name_key(w[i]) : std::string(); };
    if (verb == "ADD") {
        // The server lists a primary key as an index named PRIMARY, whatever columns it covers.
        if (what == "PRIMARY") return indexes.count("PRIMARY") > 0;
        // Existence is judged by name alone: an index of that name over other columns, or a column
        // of another type, also counts as done.
        if (what == "INDEX" || what == "KEY") return indexes.count(word(2)) > 0;
        if (what == "UNIQUE") {
            const std::string next = upper(word(2));
            // Both "ADD UNIQUE INDEX name" and "ADD UNIQUE name" are legal, so the name is the
            // fourth or the third word.
            return indexes.count(next == "INDEX" || next == "KEY" ? word(3) : word(2)) > 0;
        }
        if (what == "COLUMN") return columns.count(word(2)) > 0;
        // These words begin clauses that add something other than a column. Without this list they
        // would be looked up as column names; returning false makes the clause run.
        for (const char *other : {"CONSTRAINT", "FOREIGN", "FULLTEXT", "SPATIAL", "CHECK",
                                  "PARTITION", "PERIOD", "SYSTEM"})
            if (what == other) return false;
        // The word COLUMN is optional: "ADD vlr ..." is done when a column VLR exists. This also
        // covers creditssenddec, which steps 15 and 21 both add: an upgrade from 15 leaves the
        // second one out once the first has worked.
        return columns.count(word(1)) > 0;
    }
    if (verb == "DROP") {
        if (what == "PRIMARY") return indexes.count("PRIMARY") == 0;
        // The size test matters here. For DROP an absent name means "done", so a clause without a
        // name would match the empty string and be skipped instead of run.
        if (what == "INDEX" || what == "KEY") return w.size() > 2 && indexes.count(word(2)) == 0;
        if (what == "COLUMN") return w.size() > 2 && columns.count(word(2)) == 0;
        // Looked up as columns these words would be missing from the set, and the clause would
        // wrongly pass as already dropped.
        for (const char *other : {"CONSTRAINT", "FOREIGN", "CHECK", "PARTITION", "SYSTEM"})
            if (what == other) return false;
        return columns.count(word(1)) == 0;
    }
    // CHANGE and other verbs end here and are run.
    return false;
}

// The statement to run in place of an ALTER TABLE: its clauses that are not
// done yet, or "" when every one is. Anything else, and an ALTER whose table
// cannot be read, runs as written.
std::string pending_part(DBH *dbh, const std::string &sql) {
    // The trailing space is part of the match, and the table name is taken as the text from there
    // to the next space. This relies on vorn_append_cmd putting single spaces around the table
    // name.
    static const std::string ALTER = "ALTER TABLE ";
    if (!dbh || sql.compare(0, ALTER.size(), ALTER) != 0) return sql;
    const size_t name_end = sql.find(' ', ALTER.size());
    if (name_end == std::string::npos) return sql;
    const std::string table = sql.substr(ALTER.size(), name_end - ALTER.size());
    std::set<std::string> columns, indexes;
    // Field 0 of SHOW COLUMNS is the column name and field 2 of SHOW INDEX the key name. Both are
    // read afresh for each statement, which step 34 needs: after its DROP INDEX has run, the ADD
    // UNIQUE INDEX of the same name sees the index gone and is kept.
    if (!first_column(dbh, "SHOW COLUMNS FROM " + table, 0, &columns) ||
        !first_column(dbh, "SHOW INDEX FROM " + table, 2, &indexes))
        return sql;
    std::string kept;
    std::vector<std::string> clauses = clauses_of(sql.substr(name_end + 1));
    for (const std::string &c : clauses) {
        if (clause_done(c, columns, indexes)) continue;
        // The clauses kept are joined again in their old order. If a table already has mcc and
        // mnc, step 39 is cut down to "ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT".
        kept += (kept.empty() ? "" : ", ") + c;
    }
    // An ALTER TABLE with no clauses left would be pointless to send; the empty text tells
    // vorn_runsql to report the statement as already applied.
    if (kept.empty()) return "";
    return sql.substr(0, name_end + 1) + kept;
}

}  // namespace

// ---- statement list -----------------------------------------------------------

void db_cmd_free(db_cmd_t *cmd) {
    if (!cmd) return;
    vbuf_destroy(cmd->sql);
    // Pairs with the calloc in new_cmd. The handle in cmd->dbh is borrowed and is not released
    // here.
    free(cmd);
}

// Makes a command with an empty statement text for the three builders below. dbh is null in a run
// that just prints the statements; vorn_runsql returns before using it in that case.
static db_cmd_t *new_cmd(DBH *dbh, int critical) {
    auto *cmd = static_cast<db_cmd_t *>(calloc(1, sizeof(db_cmd_t)));
    if (!cmd) abort();
    cmd->critical = critical;
    cmd->sql = vbuf_create(0, 0);
    cmd->dbh = dbh;
    return cmd;
}

// Queues the check of a 'D' entry. It is marked critical, so a missing table ends the upgrade at
// this point.
void vorn_append_describe(pbuf_t *cmds, DBH *dbh, const char *tablename) {
    db_cmd_t *cmd = new_cmd(dbh, 1);
    db_appendsql(dbh, cmd->sql, DB_SQL_DESCRIBE);
    vbuf_append(cmd->sql, " ");
    db_appendtablename(cmd->sql, tablename);
    pbuf_append(cmds, cmd);
}

// cmdword may hold several words, such as "CREATE TABLE IF NOT EXISTS". With null or empty args
// the statement ends after the table name.
void vorn_append_cmd(pbuf_t *cmds, DBH *dbh, int critical, const char *cmdword,
                     const char *tablename, const char *args) {
    db_cmd_t *cmd = new_cmd(dbh, critical);
    vbuf_append(cmd->sql, cmdword);
    vbuf_append(cmd->sql, " ");
    db_appendtablename(cmd->sql, tablename);
    if (args && *args) {
        vbuf_append(cmd->sql, " ");
        append_args(dbh, cmd->sql, args);
    }
    pbuf_append(cmds, cmd);
}

// This is an UPDATE, so the row must exist already; step -1 inserts it with '0'. schemaname is put
// between the quotes as it is, so pass a plain constant such as SCHEMA_KEY.
void vorn_set_version(pbuf_t *cmds, DBH *dbh, const char *schemaname, int version) {
    db_cmd_t *cmd = new_cmd(dbh, 1);
    vbuf_append(cmd->sql, "UPDATE ");
    db_appendtablename(cmd->sql, SCHEMA_TABLE);
    vbuf_append(cmd->sql, " SET value=");
    vbuf_appendint(cmd->sql, version);
    vbuf_append(cmd->sql, " WHERE keyname='");
    vbuf_append(cmd->sql, schemaname);
    vbuf_append(cmd->sql, "'");
    pbuf_append(cmds, cmd);
}

void vorn_build_upgrade(pbuf_t *cmds, DBH *dbh, int version) {
    // For a version outside the known range, or one that is already current, the list stays as it
    // was.
    if (version < VORN_SCHEMA_NONE || version >= VORN_SCHEMA_VERSION) return;
    for (const upgrade_op &op : UPGRADE_STEPS) {
        // From version 44 the steps 44, 45 and 46 are queued: the check of vornuser, the
        // creditslookup column, the version row set to 45, then the next step's check, and so on.
        if (op.from < version) continue;
        switch (op.kind) {
            case 'D':
                vorn_append_describe(cmds, dbh, op.table);
                break;
            case 'V':
                vorn_set_version(cmds, dbh, SCHEMA_KEY, op.version);
                break;
            default:
                vorn_append_cmd(cmds, dbh, op.critical, op.cmd, op.table, op.args);
                break;
        }
    }
}

// Runs or prints one command. After a critical failure state->status is set and later calls return
// at once, so vorn_upgradeschema can walk its whole list without testing for errors.
void vorn_runsql(db_cmd_t *cmd, vorn_runsql_t *state) {
    if (!cmd || !state || state->status != 0) return;
    const char *text = vbuf_tostring(cmd->sql);
    xlog(XLOG_DEBUG, vornschema_msg::RUNSQL, __func__, state->forreal ? "updating with" : "run",
         text);
    // The print-only run shows each statement in full, including clauses the database may already
    // have, because nothing is compared with the tables.
    if (!state->forreal) {
        fprintf(state->out, "%s;\n", text);
        return;
    }
    const std::string pending = pending_part(cmd->dbh, text);
    if (pending.empty()) {
        fprintf(state->out, vornschema_msg::ALREADY_APPLIED, text);
        fflush(state->out);
        return;
    }
    fprintf(state->out, vornschema_msg::APPLYING, pending.c_str());
    // An ALTER on a large table can take long; the flush shows which statement is running before
    // the wait begins.
    fflush(state->out);
    time_t started = get_timing_secs(nullptr);
    int err = 0;
    // The statement goes as written: no character conversion (charset 3).
    vbuf_t *run = vbuf_createbuf2(pending.data(), static_cast<int>(pending.size()));
    int rc = db_exec(cmd->dbh, run, 3, &err);
    vbuf_destroy(run);
    // Statements such as DESCRIBE leave a result on the handle; it is released before the next
    // command uses the same handle.
    if (cmd->dbh) dbresult_free_ptr(&cmd->dbh->dbresult);
    int secs = static_cast<int>(get_timing_secs(nullptr) - started);
    // Times are in whole seconds, so a statement that took less than one is shown as 1.
    fprintf(state->out, vornschema_msg::COMPLETED, secs > 0 ? secs : 1);
    fflush(state->out);
    // A statement without rows (ALTER, UPDATE) is a success; only the
    // driver's error stops the upgrade.
    if (rc != 0 && cmd->critical) {
        // The driver may fail without giving an error number. The fixed value keeps the status
        // non-zero then, since 0 would let the upgrade go on.
        state->status = err != 0 ? err : 14;
        vbuf_destroy(state->badcmd);
        // Keeps a copy of the full statement, not the trimmed one, because the command list is
        // freed on its own.
        state->badcmd = vbuf_createbuf(text);
    }
}

// ---- version --------------------------------------------------------------------

int vorn_loadversions() {
    // Without a profile the answer is the same as for a database with no version row.
    if (!globalprofile) return VORN_SCHEMA_NONE;
    vbuf_t *sql = vbuf_create(0, 0);
    vbuf_append(sql, "SELECT keyname,value FROM ");
    db_appendtablename(sql, SCHEMA_TABLE);
    vbuf_append(sql, " WHERE keyname='");
    vbuf_append(sql, SCHEMA_KEY);
    vbuf_append(sql, "'");
    dbresult_t *r = db_fetch_sql(globalprofile, sql);
    vbuf_destroy(sql);
    int version = VORN_SCHEMA_NONE;
    bool found = false;
    for (dbrow_t *row; r && (row = dbresult_fetchrow(r)) != nullptr;) {
        vbuf_t *key = dbrow_field(row, 0);
        vbuf_t *value = dbrow_field(row, 1);
        if (!key) continue;
        xlog(XLOG_DEBUG2, vornschema_msg::KEYNAME, __func__, vbuf_tostring(key),
             value ? vbuf_tostring(value) : "");
        // The first usable row decides, and later ones are ignored. A row whose value is null does
        // not count as found, so the version stays VORN_SCHEMA_NONE.
        if (found || !value || strcmp(vbuf_tostring(key), SCHEMA_KEY) != 0) continue;
        found = true;
        // Text that is not a number gets its own value, so that it is not mistaken for a missing
        // row and upgraded from the start.
        if (!parse_version(vbuf_tostring(value), &version)) version = VORN_SCHEMA_INVALID;
    }
    dbresult_free(r);
    if (found && version != VORN_SCHEMA_INVALID)
        xlog(XLOG_DEBUG, vornschema_msg::GOT_VERSION, __func__, version);
    return version;
}

// Start-up check: 0 lets the caller go on, -1 does not. Having no database profile is fine and
// gives 0.
int vorn_versioncheck() {
    if (!globalprofile) return 0;
    int version = vorn_loadversions();
    std::string name = profile_name();
    // Tested before the general "below zero" case so that a bad value gets its own message.
    if (version == VORN_SCHEMA_INVALID) {
        pipelog(1, XLOG_CRITICAL, vornschema_msg::NOT_A_NUMBER, name.c_str());
        return -1;
    }
    if (version < 0) {
        pipelog(1, XLOG_CRITICAL, vornschema_msg::CANT_OPEN, name.c_str());
        return -1;
    }
    // Recorded before the range tests, so it is also set when the version is then refused as too
    // old or too new.
    globalprofile_schema = version;
    if (version == VORN_SCHEMA_VERSION) return 0;
    // From 39 up to the version before the current one the daemon starts with a warning: 39
    // passes, 38 is refused below.
    if (version >= 39 && version < VORN_SCHEMA_VERSION) {
        xlog(XLOG_WARNING, vornschema_msg::OLD_BUT_OK, name.c_str(), version, VORN_SCHEMA_VERSION);
        return 0;
    }
    if (version < 39) {
        pipelog(1, XLOG_CRITICAL, vornschema_msg::TOO_OLD, name.c_str(), version,
                VORN_SCHEMA_VERSION);
        return -1;
    }
    pipelog(1, XLOG_CRITICAL, vornschema_msg::TOO_NEW, name.c_str(), version, VORN_SCHEMA_VERSION);
    return -1;
}

// ---- upgrade ----------------------------------------------------------------------

int vorn_upgradeschema(int forreal, int *any, FILE *in, FILE *out) {
    // Returns 0 when the schema is current or all steps went through, -1 when the upgrade was not
    // begun, and otherwise the status of the failed statement.
    if (!globalprofile) {
        fputs(vornschema_msg::NOT_VALID_PROFILE, out);
        return -1;
    }
    int version = vorn_loadversions();
    // Returns before *any is set, which is how vorn_upgrade_mode tells "up to date" from
    // "upgraded".
    if (version == VORN_SCHEMA_VERSION) return 0;
    if (any) *any = 1;
    // A version the steps do not know (newer, below -1, not a number) is
    // never reported as upgraded.
    if (version == VORN_SCHEMA_INVALID || version < VORN_SCHEMA_NONE ||
        version > VORN_SCHEMA_VERSION) {
        fprintf(out, vornschema_msg::UNUSABLE_VERSION, VORN_SCHEMA_VERSION);
        return -1;
    }
    if (forreal) {
        fputs(vornschema_msg::WARN1, out);
        fputs(vornschema_msg::WARN2, out);
        fputs(vornschema_msg::WARN3, out);
        // With --yes the warnings are still printed, but nothing is read from in.
        if (!yes_entered) {
            fputs(vornschema_msg::QUESTION, out);
            fflush(out);
            char line[80];
            // No input stream or an end of input counts as a refusal, so a run without a terminal
            // does not alter the database unless --yes was given.
            if (!in || !fgets(line, sizeof line, in)) return -1;
            std::string answer(line);
            size_t b = answer.find_first_not_of(" \t\r\n");
            size_t e = answer.find_last_not_of(" \t\r\n");
            answer = b == std::string::npos ? std::string() : answer.substr(b, e - b + 1);
            // The answer must be exactly "yes" in lower case once the blanks and the line end are
            // trimmed; "y" and "YES" refuse.
            if (answer != "yes") return -1;
        }
    }
    // The print-only run takes no handle for its statements; the version was already read through
    // the profile.
    DBH *dbh = forreal ? dbh_fetch(globalprofile) : nullptr;
    if (forreal && !dbh) return -1;
    pbuf_t *cmds = pbuf_create(0, 0, release_cmd);
    // The whole list is built before the first statement runs, from the version read above; the
    // row is not read again between steps.
    vorn_build_upgrade(cmds, dbh, version);
    vorn_runsql_t state{0, forreal, nullptr, out};
    for (int i = 0; i < pbuf_size(cmds); i++)
        vorn_runsql(static_cast<db_cmd_t *>(pbuf_getat(cmds, i)), &state);
    // Reached after the loop has passed over the commands that follow the failed one. The steps
    // finished before it keep their version, so the next run starts at the step that failed.
    if (state.status != 0)
        pipelog(1, XLOG_ERROR, vornschema_msg::FAILED_SQL, __func__,
                state.badcmd ? vbuf_tostring(state.badcmd) : "");
    pbuf_free(cmds);
    vbuf_destroy(state.badcmd);
    dbh_release_ptr(&dbh);
    return state.status;
}

int vorn_upgrade_mode(dynconf3_t *dc3, int forreal, FILE *in, FILE *out) {
    std::string name;
    {
        vbuf_t *vb = nullptr;
        dynconf3_get_string_value(dc3, CONF_DBPROFILE, &vb);
        // The text is copied because the buffer is destroyed on the next line.
        if (vb) name.assign(vbuf_tostring(vb), vbuf_length(vb));
        vbuf_destroy(vb);
    }
    if (name.empty()) {
        fputs(vornschema_msg::NEED_DBPROFILE, out);
        return 1;
    }
    // The configuration names a profile but none is open, which calls for another message than a
    // missing setting.
    if (!globalprofile) {
        fprintf(out, vornschema_msg::NO_DBPROFILE, name.c_str());
        return 1;
    }
    // Must start at 0, since vorn_upgradeschema leaves it alone when there is nothing to do.
    int any = 0;
    int r = vorn_upgradeschema(forreal, &any, in, out);
    if (r != 0)
        fputs(vornschema_msg::FAILED, out);
    else if (any)
        fputs(forreal ? vornschema_msg::UPGRADED : vornschema_msg::AFTER_SQL, out);
    else
        fputs(vornschema_msg::UP_TO_DATE, out);
    fflush(out);
    // The result can be -1 or a driver's error number, so it is reduced to an exit status of 0 or
    // 1.
    return r == 0 ? 0 : 1;
}
