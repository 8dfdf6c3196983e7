// dbconfig: export of the cfg_ tables into configuration files, reading them
// back, and the --initdbconfig import.
#include "daemon/dbconfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/confkeys.h"
#include "config/confreader.h"
#include "config/dynconf.h"
#include "core/instance/connectors.h"
#include "daemon/vornd.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "store/db.h"
#include "store/seqno.h"

namespace fs = std::filesystem;

namespace {

// Name of a symbolic link in the base directory. Its target is the stamp name of the export last
// taken into use: dynconf_update_lastok replaces the link, and lastok_target and
// dynconf_read_dbconfig follow it.
constexpr const char *LASTOK = "lastok";
constexpr const char *CURRENT = "current";
// Configuration files, the tables (utf8mb4) and the connection all hold
// UTF-8: statements, literals and results pass as they are, so text beyond
// Latin-1 survives both directions.
constexpr int TEXT_CHARSET = CHARCODE_UTF8;

// The tables whose newest `updated` value names an export. The first entry also stands in the
// error message when no database handle can be had, so the list must not become empty.
const char *const CHANGE_TABLES[] = {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins",
                                     "cfg_satpools", "cfg_general"};

// General keys that take effect before the tables are merged: a row can
// never change them, and must not appear to.
const conf_name_t EARLY_GENERAL_KEYS[] = {
    CONF_DBPROFILE,
    CONF_DBCONFIG,
    CONF_TABLE_PREFIX,
    CONF_SPOOLDIR,
    CONF_SHMKEY,
    CONF_NODEID,
    CONF_TIME_OFFSET,
    CONF_BACKEND,
    CONF_BACKEND_CONNECTORSTATE,
    CONF_BACKEND_DLR,
    CONF_BACKEND_KWSESSION,
    CONF_BACKEND_KWSTORE,
    CONF_BACKEND_QE,
    CONF_BACKEND_QEINFO,
    CONF_BACKEND_SAT,
    CONF_BACKEND_SCTS,
    CONF_BACKEND_SEQNO,
    CONF_DEBUG,
    CONF_LOGLEVEL,
    CONF_GENERAL_CONNECTOR_LOGLEVEL,
    CONF_DLR_LOGLEVEL,
    CONF_SAT_LOGLEVEL,
    CONF_CONNECTORLOG_NAMES,
    CONF_DEFAULT_CHARCODE_TEXT,
};

// Worked out afresh at each call, so a change of vorndir is followed. The result has no trailing
// slash; callers add one before a stamp or link name.
std::string dbconfig_base() {
    const char *vd = vorndir ? vorndir : dynconf_vorndir();
    return std::string(vd) + "/dbconfig";
}

// Copies by length, not up to the first NUL, so a NUL inside a column value is still there for
// clean_value to find. A null buffer gives the empty string.
std::string text(const vbuf_t *vb) {
    return vb ? std::string(vbuf_tostring(vb), static_cast<size_t>(vbuf_length(vb)))
              : std::string();
}

// A NULL column and an empty one both come back as the empty string. Where the difference matters
// the caller tests dbrow_field itself, as load_connectors does for co.connectorid.
std::string field(dbrow_t *row, int n) {
    return text(dbrow_field(row, n));
}

// A statement on a held handle: its result (the caller frees it) or null
// when the driver failed. keysection: the section type whose rows the
// result holds (db_result_keysection), -1 for none.
dbresult_t *query(DBH *dbh, const std::string &sql, int keysection = -1) {
    // Passed for every statement, -1 included, so that the section named for one result is not
    // left standing for the next statement on the same handle.
    db_result_keysection(dbh, keysection);
    vbuf_t *s = vbuf_createbuf2(sql.data(), static_cast<int>(sql.size()));
    int err = 0;
    int rc = db_exec(dbh, s, TEXT_CHARSET, &err);
    vbuf_destroy(s);
    dbresult_t *r = dbh->dbresult;
    // The result changes owner here: the handle forgets it, so the caller can free it without the
    // handle keeping a pointer to freed memory.
    dbh->dbresult = nullptr;
    if (rc != 0) {
        dbresult_free(r);
        return nullptr;
    }
    // A statement that yields no rows, such as an INSERT, gets an empty result. Null therefore
    // means failure and nothing else, which exec_ok relies on.
    if (!r) r = dbresult_create(0);
    return r;
}

// Every table name in the statements below passes through here, so db_appendtablename alone
// decides how a table is written. A name put straight into a statement would escape that.
std::string table(const char *name) {
    vbuf_t *vb = vbuf_create(0, 0);
    db_appendtablename(vb, name);
    std::string out = text(vb);
    vbuf_destroy(vb);
    return out;
}

// Turns a text into an SQL literal through the driver layer, with its length given, so the text is
// not measured by a NUL. Every text that comes from a configuration or a stamp must take this way
// into a statement; joining it in raw would let a quote in it end the literal.
std::string quoted(DBH *dbh, const std::string &value, bool secret = false) {
    vbuf_t *vb = vbuf_create(0, 0);
    dbvalue_t v{};
    v.valuetype = DB_VALUE_STRING;
    v.flags = secret ? DB_VALUE_SECRET : 0;
    v.text = value.data();
    v.len = static_cast<int>(value.size());
    v.charset = TEXT_CHARSET;
    db_appendvalue(dbh, vb, &v);
    std::string out = text(vb);
    vbuf_destroy(vb);
    return out;
}

// A configured value as a literal of a statement: one with anything to hide
// (a secret key's, an address's password, a password a text holds where it
// stands) is a secret literal of the statement as a whole. shown, when
// given, receives the value as a trace may quote it.
std::string configured_literal(DBH *dbh, const char *keytext, const std::string &value,
                               std::string *shown = nullptr) {
    // Masking doubles as the test for secrecy: if the masked form differs from the value, there
    // was something to hide and the literal is marked secret. A value that masking leaves
    // unchanged becomes an ordinary literal.
    const std::string masked = conf_masked_value(keytext, value, LOG_MASK_TEXT);
    if (shown) *shown = masked;
    return quoted(dbh, value, masked != value);
}

// A section name the parser reads back as exactly that name: printable
// ASCII without blanks, and none of the characters of the section syntax.
bool valid_section_name(const std::string &name) {
    // The length limit is inclusive: 256 bytes pass, 257 do not. The test goes byte by byte, so a
    // UTF-8 letter beyond ASCII is refused as well; "gate-1" passes, "gate 1" fails on its blank.
    if (name.empty() || name.size() > 256) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '#' || c == '=') return false;
    return true;
}

bool clean_value(const std::string &value) {
    // An export holds one KEY=value per line, so a line break in a value would start a line of its
    // own that the parser reads as another key. The explicit length 3 is needed: without it the
    // string would end before its NUL and only CR and LF would be searched for.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The note as comment lines: "# " before each line; CR counts as a line
// break and NUL is dropped, so no note can end its comment early.
void print_as_comment(std::string &out, const std::string &note) {
    std::string clean;
    for (char c : note)
        if (c == '\r')
            clean += '\n';
        else if (c != '\0')
            clean += c;
    // A NULL or empty note, or one made of NUL bytes only, leaves no comment line at all.
    if (clean.empty()) return;
    // True whenever the next character begins a line. The note "a\r\nb" has become "a\n\nb" by now
    // and comes out as the three lines "# a", "# " and "# b"; the last one gets its line end after
    // the loop because the note did not bring one.
    bool at_start = true;
    for (char c : clean) {
        if (at_start) out += "# ";
        out += c;
        at_start = c == '\n';
    }
    if (!at_start) out += '\n';
}

// An empty value gives the key alone, without "=". Callers must have passed the value through
// clean_value first, since nothing is escaped here.
void print_param(std::string &out, const std::string &key, const std::string &value) {
    out += key;
    if (!value.empty()) out += "=" + value;
    out += '\n';
}

// Writes one export file, private to the owner: never through a link left
// in the directory, never over an existing file.
bool write_private(const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        xlog(XLOG_ERROR, dbconfig_msg::COULD_NOT_CREATE_FILE, "open_in_subdir", path.c_str(),
             errno);
        return false;
    }
    xlog(XLOG_DEBUG, dbconfig_msg::CREATE_FILE, "open_in_subdir", path.c_str());
    // write may take only a part, so the loop carries on from the bytes already taken. An
    // interrupted call is repeated with the same range, while a return of 0 counts as failure, so
    // the loop cannot spin without progress.
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept before close and the log call, either of which may change errno.
            int e = errno;
            close(fd);
            xlog(XLOG_ERROR, dbconfig_msg::COULD_NOT_CREATE_FILE, "open_in_subdir", path.c_str(),
                 e);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The content is flushed to disk before the file counts as written: dynconf_load_from_db gives
    // the directory its stamp name only after this function has returned true for each file.
    if (fsync(fd) != 0 || close(fd) != 0) {
        xlog(XLOG_ERROR, dbconfig_msg::COULD_NOT_CREATE_FILE, "open_in_subdir", path.c_str(),
             errno);
        return false;
    }
    return true;
}

// The base directory, created 0700 when missing; a link or a file in its
// place is refused.
bool ensure_base(const std::string &base) {
    // Creating first and asking afterwards leaves no gap between a test and the creation. Only the
    // last path component is made, so a missing parent directory ends in the warning below. lstat
    // looks at the entry itself, which is why a link to a directory is refused too.
    if (mkdir(base.c_str(), 0700) == 0) return true;
    struct stat st {};
    if (errno == EEXIST && lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // An older installation may have left it open to others; the
        // exports hold passwords.
        if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) chmod(base.c_str(), 0700);
        return true;
    }
    xlog(XLOG_WARNING, dbconfig_msg::CANT_CREATE_DIR, "dynconf_load_from_db", base.c_str());
    return false;
}

// A text of the tables as a reload's answer names it: one line of bounded
// length, so that a note stays one note and others still fit beside it.
constexpr size_t SHOWN_TEXT_MAX = 64;

// Lengths are in bytes. A longer text keeps at most 64 of them plus "...", so with the quotes the
// result never exceeds 69. If a two-byte letter fills bytes 63 and 64, counted from 0, byte 64 is
// a continuation byte and the cut moves back to 63, dropping the whole letter. Control characters
// become "?", which keeps the text on one line.
std::string shown(const std::string &value) {
    std::string text = value;
    if (text.size() > SHOWN_TEXT_MAX) {
        // Cut before a UTF-8 sequence, not within one.
        size_t cut = SHOWN_TEXT_MAX;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
        text = text.substr(0, cut) + "...";
    }
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "`" + text + "'";
}

// ---- the four files ----
// Each adds the rows it skipped at ERROR to `skipped`, named as the reload
// that skips them reports them.

bool load_connectors(DBH *dbh, std::string &out, std::vector<std::string> &skipped) {
    // Every enabled connector row comes back, with or without enabled
    // options (co.connectorid tells): a name that cannot be a section is
    // reported even when the row has nothing to export. A connector's rows
    // come together, even beside another of the same name.
    std::string sql =
        "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note, co.connectorid FROM " +
        table("cfg_connectors") + " AS c LEFT JOIN " + table("cfg_connectoroptions") +
        " AS co ON c.id=co.connectorid AND co.keyname IS NOT NULL AND co.disabled=0 WHERE c.id "
        "IS NOT NULL AND c.name IS NOT NULL AND c.disabled=0 ORDER BY c.connector_order, "
        "c.name, c.id, co.keyorder, co.keyname";
    dbresult_t *r = query(dbh, sql, CONF_SECTION_CONNECTOR);
    if (!r) return false;
    // Connectors are told apart by id because two rows may share a name. Remembering only the last
    // id is enough, since the ORDER BY keeps the rows of one connector together. `open` says that
    // a block still lacks its closing ">".
    std::string current_id, refused_id;
    bool open = false;
    for (dbrow_t *row; (row = dbresult_fetchrow(r)) != nullptr;) {
        std::string id = field(row, 0), name = field(row, 1), key = field(row, 3),
                    value = field(row, 4);
        if (!valid_section_name(name)) {
            // One report per connector, however many options it has.
            if (id != refused_id) {
                xlog(XLOG_ERROR, dbconfig_msg::BAD_SECTION_NAME, "dbconfig_load_connectors",
                     "CONNECTOR", name.c_str());
                skipped.push_back("CONNECTOR " + shown(name));
                refused_id = id;
            }
            continue;
        }
        // A connector without enabled options does not appear.
        if (!dbrow_field(row, 6)) continue;
        // A key that does not belong to a CONNECTOR section is dropped alone; the other options of
        // the connector are still exported.
        if (dc3_lookup_keytext(CONF_SECTION_CONNECTOR, key.c_str(), static_cast<int>(key.size())) ==
            CONF_NO_NAME) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_KEY, "dbconfig_load_connectors", "CONNECTOR",
                 name.c_str(), key.c_str());
            skipped.push_back("CONNECTOR " + shown(name) + " key " + shown(key));
            continue;
        }
        // Neither the log line nor the skipped entry quotes the refused value, only the connector
        // and the key: the value may be a password.
        if (!clean_value(value)) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_VALUE, "dbconfig_load_connectors", "CONNECTOR",
                 name.c_str(), key.c_str());
            skipped.push_back("CONNECTOR " + shown(name) + " key " + shown(key));
            continue;
        }
        // The header is written with the first accepted option, so a connector whose options were
        // all refused leaves no empty block. For rows with the ids 7, 7, 9 the first opens a
        // block, the second adds to it, and the third closes it and opens the next.
        if (!open || id != current_id) {
            xlog(XLOG_DEBUG, dbconfig_msg::LOAD_CONNECTOR, "dbconfig_load_connectors",
                 name.c_str());
            if (open) out += ">\n\n";
            print_as_comment(out, field(row, 2));
            out += "CONNECTOR " + name + " <\n";
            current_id = id;
            open = true;
        }
        print_as_comment(out, field(row, 5));
        print_param(out, key, value);
    }
    // Within the loop a block is closed only when another connector follows, so the last one is
    // closed here. Without any accepted row there is nothing to close.
    if (open) out += ">\n\n";
    dbresult_free(r);
    return true;
}

// Compares the looked-up key, not its spelling in the table, so whatever spellings
// dc3_lookup_keytext accepts for an early key are caught alike.
bool early_key(conf_name_t name) {
    for (conf_name_t k : EARLY_GENERAL_KEYS)
        if (k == name) return true;
    return false;
}

// General keys stand outside any section, so the lines are written without a header or a closing
// ">". As in the other loaders, false means that the query failed; refused rows still give true
// and are listed in `skipped`.
bool load_general(DBH *dbh, std::string &out, std::vector<std::string> &skipped) {
    dbresult_t *r = query(dbh,
                          "SELECT keyname, value FROM " + table("cfg_general") +
                              " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname",
                          CONF_SECTION_GENERAL);
    if (!r) return false;
    for (dbrow_t *row; (row = dbresult_fetchrow(r)) != nullptr;) {
        std::string key = field(row, 0), value = field(row, 1);
        conf_name_t name =
            dc3_lookup_keytext(CONF_SECTION_GENERAL, key.c_str(), static_cast<int>(key.size()));
        if (name == CONF_NO_NAME) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_KEY, "dbconfig_load_general", "general",
                 "cfg_general", key.c_str());
            skipped.push_back("general key " + shown(key));
            continue;
        }
        // An early key is only warned about in the log. It does not enter `skipped`, so the answer
        // to a reload does not mention it.
        if (early_key(name)) {
            xlog(XLOG_WARNING, dbconfig_msg::EARLY_KEY, "dbconfig_load_general", key.c_str());
            continue;
        }
        if (!clean_value(value)) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_VALUE, "dbconfig_load_general", "general",
                 "cfg_general", key.c_str());
            skipped.push_back("general key " + shown(key));
            continue;
        }
        print_param(out, key, value);
    }
    dbresult_free(r);
    return true;
}

bool load_plugins(DBH *dbh, std::string &out, std::vector<std::string> &skipped) {
    // The columns are read by position: 3 is library, 4 config, 5 note and 6 dbprofile, so a new
    // column belongs at the end. `offset` needs no quoting here because it follows "e.";
    // import_plugin, which names it without a table, has to quote it.
    dbresult_t *r =
        query(dbh,
              "SELECT e.name, e.instances, e.offset, e.library, e.config, e.note, "
              "e.dbprofile FROM " +
                  table("cfg_plugins") + " AS e WHERE e.name IS NOT NULL AND e.disabled=0");
    if (!r) return false;
    for (dbrow_t *row; (row = dbresult_fetchrow(r)) != nullptr;) {
        std::string name = field(row, 0);
        if (!valid_section_name(name)) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_SECTION_NAME, "dbconfig_load_plugins", "PLUGIN",
                 name.c_str());
            skipped.push_back("PLUGIN " + shown(name));
            continue;
        }
        static const char *const TEXTS[] = {"LIBRARY", "CONFIG", "DBPROFILE"};
        bool clean = true;
        // All three texts are checked before deciding, so each bad one gets its log line while the
        // plug-in enters `skipped` once. Index 0, 1, 2 stands for column 3, 4, 6. Unlike a
        // connector, which loses just the bad option, a plug-in with one bad text is left out
        // whole.
        for (int i = 0; i < 3; i++)
            if (!clean_value(field(row, i == 0 ? 3 : i == 1 ? 4 : 6))) {
                xlog(XLOG_ERROR, dbconfig_msg::BAD_VALUE, "dbconfig_load_plugins", "PLUGIN",
                     name.c_str(), TEXTS[i]);
                clean = false;
            }
        if (!clean) {
            skipped.push_back("PLUGIN " + shown(name));
            continue;
        }
        print_as_comment(out, field(row, 5));
        out += "PLUGIN " + name + " <\n";
        // NULL and 0 are treated alike: the line is left out and the key stays unset in the
        // export.
        if (int n = dbrow_int(row, 1, 0)) out += "INSTANCES=" + std::to_string(n) + "\n";
        if (int n = dbrow_int(row, 2, 0)) out += "OFFSET=" + std::to_string(n) + "\n";
        if (!field(row, 3).empty()) out += "LIBRARY=" + field(row, 3) + "\n";
        if (!field(row, 4).empty()) out += "CONFIG=" + field(row, 4) + "\n";
        if (!field(row, 6).empty()) out += "DBPROFILE=" + field(row, 6) + "\n";
        out += ">\n\n";
    }
    dbresult_free(r);
    return true;
}

bool load_satpools(DBH *dbh, std::string &out, std::vector<std::string> &skipped) {
    bool softfail = globalprofile_schema > 43;
    std::string sql =
        "SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, e.random, e.expire, "
        "e.addressrange, e.note";
    // Older schemas lack this column and would fail the whole query. It is added last so that the
    // positions 0 to 7 are the same with and without it; it is read as column 8 under the same
    // condition.
    if (softfail) sql += ", e.softfail ";
    sql += " FROM " + table("cfg_satpools") + " AS e WHERE name IS NOT NULL AND e.disabled=0";
    dbresult_t *r = query(dbh, sql);
    if (!r) return false;
    for (dbrow_t *row; (row = dbresult_fetchrow(r)) != nullptr;) {
        std::string name = field(row, 0);
        if (!valid_section_name(name)) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_SECTION_NAME, "dbconfig_load_satpools", "SATPOOL",
                 name.c_str());
            skipped.push_back("SATPOOL " + shown(name));
            continue;
        }
        if (!clean_value(field(row, 6))) {
            xlog(XLOG_ERROR, dbconfig_msg::BAD_VALUE, "dbconfig_load_satpools", "SATPOOL",
                 name.c_str(), "ADDRESSRANGE");
            skipped.push_back("SATPOOL " + shown(name));
            continue;
        }
        print_as_comment(out, field(row, 7));
        out += "SATPOOL " + name + " <\n";
        // Writes a switch as its bare key. NULL, 0 and negative numbers leave the line out, so in
        // the export an option that is off looks the same as one never set.
        auto flag = [&](int col, const char *key) {
            if (dbrow_field(row, col) && dbrow_int(row, col, 0) > 0) out += std::string(key) + "\n";
        };
        flag(1, "THREADED");
        flag(2, "QUOTEDREPLY");
        flag(3, "IGNORE_DESTADDR");
        flag(4, "RANDOM");
        if (int n = dbrow_int(row, 5, 0)) out += "EXPIRE=" + std::to_string(n) + "\n";
        if (!field(row, 6).empty()) out += "ADDRESSRANGE=" + field(row, 6) + "\n";
        if (softfail) flag(8, "SOFTFAIL");
        out += ">\n\n";
    }
    dbresult_free(r);
    return true;
}

// The export files by name, as they would be written.
using export_t = std::map<std::string, std::string>;

// The files of a directory that an export writes; false when it cannot be
// read.
bool read_export_dir(const std::string &dir, export_t *out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    for (const char *name : {"connectors.cfg", "general.cfg", "plugins.cfg", "satpools.cfg"}) {
        std::string path = dir + "/" + name;
        // An absent file is left out of the map instead of entered as empty. That matches the
        // export side, which writes no file for an empty text, so the two maps can be compared
        // directly.
        if (!fs::exists(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        (*out)[name] = ss.str();
    }
    return true;
}

// Uses local time. For 5 March 2024, 14:07:09, tm_year is 124, 124 % 100 is 24, and the result is
// "2024-03-05_14:07:09".
std::string format_stamp(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "20%02d-%02d-%02d_%02d:%02d:%02d", tm.tm_year % 100, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The link holds a bare stamp name, not a path, so callers put the base directory in front.
// readlink writes no terminating NUL, hence the string is built from the returned length. A
// missing link, or something there that is not a link, gives the empty string.
std::string lastok_target(const std::string &base) {
    char buf[256];
    ssize_t n = readlink((base + "/" + LASTOK).c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

const char *dynconf_dbconfig_dir() {
    // The pointer stays valid until the same thread calls this function again; each thread has its
    // own string.
    static thread_local std::string dir;
    dir = dbconfig_base();
    return dir.c_str();
}

// ---- export -----------------------------------------------------------------------

int dynconf_load_from_db(vbuf_t *stamp, std::vector<std::string> *skipped) {
    // Runs in the order query, compare, publish. It returns 14 when the database or one of the
    // change tables cannot be read, -1 when the export could not be loaded or written, and 0
    // otherwise. With 0, a stamp is set only if there is an export to read; an empty one means
    // nothing changed. The caller then reads the export with dynconf_read_dbconfig and, once it is
    // in use, moves the link with dynconf_update_lastok.
    vbuf_init(stamp);
    std::vector<std::string> dummy;
    if (!skipped) skipped = &dummy;
    skipped->clear();
    if (!globalprofile) {
        xlog(XLOG_WARNING, dbconfig_msg::NEED_PROFILE, __func__);
        return 14;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) {
        xlog(XLOG_ERROR, dbconfig_msg::CANT_ACCESS, __func__, CHANGE_TABLES[0]);
        return 14;
    }
    // Newest change of the five tables, names the export.
    long newest = 0;
    for (const char *t : CHANGE_TABLES) {
        dbresult_t *r =
            query(dbh, "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM " + table(t));
        // An aggregate without GROUP BY returns one row even for an empty table, and COALESCE
        // turns its NULL into 0. A missing row therefore means that the table could not be read,
        // not that it is empty.
        dbrow_t *row = r ? dbresult_fetchrow(r) : nullptr;
        if (!row) {
            dbresult_free(r);
            dbh_release_ptr(&dbh);
            xlog(XLOG_ERROR, dbconfig_msg::CANT_ACCESS, __func__, t);
            return 14;
        }
        long when = static_cast<long>(dbrow_int64(row, 0, 0));
        dbresult_free(r);
        xlog(XLOG_DEBUG2, dbconfig_msg::LAST_UPDATED, "dynconf_get_updated", t, when);
        // The time serves only to name the export and to choose a log message. Whether anything
        // changed is decided further down by comparing contents.
        if (when > newest) newest = when;
    }

    const std::string base = dbconfig_base();
    if (!ensure_base(base)) {
        dbh_release_ptr(&dbh);
        return -1;
    }
    // The export goes into a private directory first: a half-written export
    // never carries a stamp name.
    std::string tmpl = base + "/.export-XXXXXX";
    // mkdtemp fills the X characters of tmpl in place and creates the directory with mode 0700. It
    // lies inside the base directory, so the later rename stays within one file system.
    if (!mkdtemp(tmpl.data())) {
        xlog(XLOG_WARNING, dbconfig_msg::CANT_CREATE_DIR, __func__, tmpl.c_str());
        dbh_release_ptr(&dbh);
        return -1;
    }
    const std::string tmpdir = tmpl;
    std::error_code ec;
    export_t files;
    bool ok = true;
    {
        std::string c, g, p, s;
        // The first loader that fails stops the chain, and the texts gathered so far are then
        // discarded with the temporary directory. Rows a loader merely skipped do not count as
        // failure.
        ok = load_connectors(dbh, c, *skipped) && load_general(dbh, g, *skipped) &&
             load_plugins(dbh, p, *skipped) && load_satpools(dbh, s, *skipped);
        if (!c.empty()) files["connectors.cfg"] = c;
        if (!g.empty()) files["general.cfg"] = g;
        if (!p.empty()) files["plugins.cfg"] = p;
        if (!s.empty()) files["satpools.cfg"] = s;
    }
    // All rows are in memory by now, so the handle goes back before the slower file work starts.
    dbh_release_ptr(&dbh);
    for (const auto &[name, content] : files)
        if (ok) ok = write_private(tmpdir + "/" + name, content);
    if (!ok) {
        fs::remove_all(tmpdir, ec);
        return -1;
    }

    // Compared with the last export that worked, so deletions and rows with
    // an old or missing `updated` count as changes too.
    std::string lastok = lastok_target(base);
    export_t previous;
    bool have_previous = !lastok.empty() && read_export_dir(base + "/" + lastok, &previous);
    // Two cases end without a new export: the same files with the same contents as last time, or
    // no earlier export and nothing to write. If the last address pool is deleted, `files` lacks
    // satpools.cfg while `previous` has it, so the maps differ. Tables emptied altogether also
    // differ from an earlier export, and an empty directory is then published.
    if ((have_previous && previous == files) || (!have_previous && files.empty())) {
        fs::remove_all(tmpdir, ec);
        if (newest == 0 && files.empty())
            xlog(XLOG_INFO, dbconfig_msg::NO_UPDATED, __func__);
        else
            xlog(XLOG_DEBUG2, dbconfig_msg::UNCHANGED, __func__,
                 (base + "/" + (lastok.empty() ? LASTOK : lastok.c_str())).c_str());
        return 0;
    }

    // Without a usable time in the tables, the current time names the export.
    std::string name = format_stamp(newest > 0 ? static_cast<time_t>(newest) : time(nullptr));
    // A stamp may be taken already, because a deletion need not move the newest time and two
    // changes may fall within one second. With S and S.2 present and different, the loop tries S,
    // then S.2, and ends with S.3.
    for (int n = 2;; n++) {
        std::string path = base + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) break;
        // The same export tried before and not used: it is tried again.
        export_t earlier;
        if (name != lastok && S_ISDIR(st.st_mode) && read_export_dir(path, &earlier) &&
            earlier == files) {
            // Handing out the earlier directory again avoids piling up a numbered copy at each
            // attempt while a configuration keeps being rejected.
            fs::remove_all(tmpdir, ec);
            vbuf_append(stamp, name.c_str());
            return 0;
        }
        name = format_stamp(newest > 0 ? static_cast<time_t>(newest) : time(nullptr)) + "." +
               std::to_string(n);
    }
    std::string target = base + "/" + name;
    // The directory appears under its stamp name in one step, with all its files in it; up to here
    // only the temporary name exists.
    if (rename(tmpdir.c_str(), target.c_str()) != 0) {
        xlog(XLOG_WARNING, dbconfig_msg::CANT_CREATE_DIR, __func__, target.c_str());
        fs::remove_all(tmpdir, ec);
        return -1;
    }
    vbuf_append(stamp, name.c_str());
    return 0;
}

// ---- reading back -------------------------------------------------------------------

int dynconf_read_dbconfig(dynconf3_t *dc3, const vbuf_t *stamp) {
    // Prefers the directory of the stamp and falls back to "lastok" when there is no stamp or its
    // directory cannot be opened. If neither opens, a given stamp makes that an error (-1), while
    // without one it is the normal state of tables never exported and gives 0 with nothing read.
    const std::string base = dbconfig_base();
    const std::string lastok = base + "/" + LASTOK;
    std::string stampdir = stamp && vbuf_length(stamp) > 0 ? base + "/" + text(stamp) : "";
    std::string used;
    DIR *dir = nullptr;
    if (!stampdir.empty()) {
        dir = opendir(stampdir.c_str());
        xlog(XLOG_DEBUG, dbconfig_msg::OPENDIR, __func__, stampdir.c_str(),
             static_cast<void *>(dir));
        used = stampdir;
    }
    if (!dir) {
        dir = opendir(lastok.c_str());
        xlog(XLOG_DEBUG, dbconfig_msg::OPENDIR, __func__, lastok.c_str(), static_cast<void *>(dir));
        used = lastok;
    }
    if (!dir) {
        if (!stampdir.empty()) {
            xlog(XLOG_ERROR, dbconfig_msg::CANT_OPEN_EITHER, __func__, lastok.c_str(),
                 text(stamp).c_str());
            return -1;
        }
        xlog(XLOG_INFO, dbconfig_msg::EMPTY_OK, __func__, lastok.c_str());
        return 0;
    }
    xlog(XLOG_INFO, dbconfig_msg::READING, __func__, used.c_str());
    vbuf_t *path = vbuf_createbuf(used.c_str());
    int rc = dynconf_parsedir(dc3, dir, path);
    vbuf_destroy(path);
    closedir(dir);
    // Mandatory options are checked only after a parse without errors, so the result of a failed
    // parse is not overwritten by that of the check.
    if (rc == 0) rc = dynconf3_verify_mandatory_options(dc3);
    return rc;
}

void dynconf_update_lastok(const vbuf_t *stamp) {
    // Called with the stamp of an export that is in use. The link target is the bare stamp name,
    // relative to the base directory, so the link still fits if that directory is moved, and
    // lastok_target can compare it with stamp names directly.
    if (!stamp || vbuf_length(stamp) == 0) return;
    const std::string base = dbconfig_base();
    const std::string link = base + "/" + LASTOK;
    const std::string tmp = link + ".new";
    // A leftover from an interrupted run would make symlink fail, as it does not replace an
    // existing name.
    unlink(tmp.c_str());
    // A new link renamed over the old one: "lastok" never goes missing.
    if (symlink(vbuf_tostring(stamp), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0) {
        xlog(XLOG_DEBUG2, dbconfig_msg::SYMLINK_OK, __func__, vbuf_tostring(stamp), link.c_str());
        return;
    }
    // On failure the old link stays in place, so the next start without a new export reads the
    // previous one. The failure shows only in the debug log, as the function returns nothing.
    unlink(tmp.c_str());
    xlog(XLOG_DEBUG2, dbconfig_msg::SYMLINK_FAILED, __func__, vbuf_tostring(stamp), link.c_str());
}

void dynconf_remove_current() {
    std::string current = dbconfig_base() + "/" + CURRENT;
    xlog(XLOG_DEBUG, dbconfig_msg::REMOVE_CURRENT, __func__, current.c_str());
    // The result is not looked at: an absent entry is as good as a removed one. unlink takes away
    // a link itself, never the directory it points to.
    unlink(current.c_str());
}

namespace {

// The first call only measures, the second writes. For a text of 20 characters the buffer gets 21,
// because snprintf also stores a NUL, and is then cut back to 20. The format must take exactly one
// string argument.
std::string report_line(const char *fmt, const std::string &arg) {
    const int n = snprintf(nullptr, 0, fmt, arg.c_str());
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(out.data(), out.size(), fmt, arg.c_str());
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

// Each entry becomes one note of its own in the refresh's answer. The names in the entries were
// shortened by shown(), so a long table text cannot fill the space the other notes need.
void dynconf_report_skipped(const std::vector<std::string> &rows) {
    for (const std::string &row : rows)
        connector_refresh_note_line(report_line(dbconfig_msg::ROW_SKIPPED_REPORT, row));
}

void dynconf_report_export_not_used(const vbuf_t *stamp) {
    // Without a stamp no new export was offered, so there is nothing to report as unused.
    if (!stamp || vbuf_length(stamp) == 0) return;
    const std::string dir = dbconfig_base() + "/" + text(stamp);
    xlog(XLOG_WARNING, dbconfig_msg::EXPORT_NOT_USED, __func__, dir.c_str());
    connector_refresh_note_line(report_line(dbconfig_msg::EXPORT_NOT_USED_REPORT, dir));
}

void dynconf3_update_dbconfig(dynconf3_t *dc3, const vbuf_t *stamp) {
    // Records the stamp in the database as well, beside the link on disk. It is best effort:
    // without a profile, a stamp or a handle it does nothing, and a failed statement is not passed
    // on to the caller.
    if (!globalprofile || !stamp || vbuf_length(stamp) == 0) return;
    std::string key = "dbconfig_lastok";
    int node = get_nodeid(dc3);
    // Nodes sharing one database keep separate entries: node 3 writes "dbconfig_lastok_3", while
    // node 0 uses the plain key.
    if (node > 0) key += "_" + std::to_string(node);
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return;
    std::string q = quoted(dbh, text(stamp));
    xlog(XLOG_DEBUG, dbconfig_msg::SET_LASTOK, __func__, key.c_str(), vbuf_tostring(stamp));
    // One statement covers the first write and later ones. This depends on a unique key over
    // keyname; without it every call would add another row instead of updating.
    dbresult_free(query(dbh, "INSERT INTO " + table("vornsystem") + " (keyname, value) VALUES ('" +
                                 key + "', " + q + ") ON DUPLICATE KEY UPDATE value=" + q));
    dbh_release_ptr(&dbh);
}

// ---- --initdbconfig -------------------------------------------------------------------

namespace {

// The state handed as `arg` through the section callbacks. The counters run over the whole import,
// whereas i, id and sql belong to the connector being written, and import_connector sets them anew
// before import_connector_value adds to them. dbh is borrowed: dynconf_init_dbconfig fetches and
// releases it.
struct import_info_t {
    int nconnectors = 0;
    int nplugins = 0;
    int nsatpools = 0;
    int failures = 0;
    DBH *dbh = nullptr;
    int i = 0;
    int64_t id = -1;
    std::string sql;
    std::string prefix;
};

// Makes a path below the installation directory relative to it. With the prefix "/srv/v/",
// "/srv/v/lib/a.so" becomes "lib/a.so". "/srv/vx/a.so" stays whole, because the prefix ends in a
// slash.
std::string trim_prefix(const std::string &path, const std::string &prefix) {
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

void import_connector_value(conf_value_t *value, conf_value_info_t *info) {
    // Runs once for each value of the section and appends one row to the INSERT that
    // import_connector began. It must not run a statement itself: that would end the marks of the
    // secret literals already in ii->sql.
    auto *ii = static_cast<import_info_t *>(info->arg);
    const conf_entry_t *e = info->entry;
    if (!e) return;
    const char *keytext = dynconf3_get_keyname(info->name);
    xlog(XLOG_DEBUG2, dbconfig_msg::SECTION_OPTION, "dynconf_import_connector_value",
         static_cast<int>(info->name), keytext ? keytext : "", static_cast<int>(e->type));
    std::string v;
    switch (e->type) {
        case CONF_TYPE_ADDRESS:
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_OPTIONAL_STRING:
        case CONF_TYPE_STRING:
        case CONF_TYPE_CONNECTOR_NAME: {
            // Receives the masked form, which is what the trace prints; the real value goes into
            // the literal only.
            std::string shown;
            v = configured_literal(ii->dbh, keytext ? keytext : "", text(value->string_value),
                                   &shown);
            xlog(XLOG_DEBUG2, dbconfig_msg::STORE_STRING, "dynconf_import_connector_value",
                 shown.c_str());
            break;
        }
        case CONF_TYPE_DIRECTORY_NAME:
        case CONF_TYPE_EXECUTABLE_FILE:
        case CONF_TYPE_FILE_NAME: {
            std::string s = trim_prefix(text(value->string_value), ii->prefix);
            xlog(XLOG_DEBUG2, dbconfig_msg::STORE_PATH, "dynconf_import_connector_value",
                 s.c_str());
            v = quoted(ii->dbh, s);
            break;
        }
        case CONF_TYPE_FLOAT: {
            char buf[64];
            // Six decimals, so 0.5 is stored as 0.500000. Numbers enter the statement without
            // quotes, here as in the default case.
            snprintf(buf, sizeof buf, "%lf", value->float_value);
            xlog(XLOG_DEBUG2, dbconfig_msg::STORE_FLOAT, "dynconf_import_connector_value",
                 value->float_value);
            v = buf;
            break;
        }
        default:
            xlog(XLOG_DEBUG2, dbconfig_msg::STORE_INTEGER, "dynconf_import_connector_value",
                 static_cast<long>(value->long_value));
            v = std::to_string(value->long_value);
            break;
    }
    // i counts the rows and doubles as keyorder, starting at 1. For id 7 the rows begin "(7, 1,
    // ...", then ", (7, 2, ...", so the comma stands before every row but the first, and
    // load_connectors later returns the options in this order.
    if (ii->i > 0) ii->sql += ", ";
    ii->i++;
    ii->sql += "(" + std::to_string(ii->id) + ", " + std::to_string(ii->i) + ", " +
               quoted(ii->dbh, keytext ? keytext : "") + ", " + v + ", NOW())";
}

// The default stands for a failed statement, no row and a NULL alike; a caller cannot tell these
// apart.
int64_t single_int(DBH *dbh, const std::string &sql, int64_t def) {
    dbresult_t *r = query(dbh, sql);
    dbrow_t *row = r ? dbresult_fetchrow(r) : nullptr;
    int64_t v = row && dbrow_field(row, 0) ? dbrow_int64(row, 0, def) : def;
    dbresult_free(r);
    return v;
}

bool exec_ok(DBH *dbh, const std::string &sql) {
    dbresult_t *r = query(dbh, sql);
    bool ok = r != nullptr;
    dbresult_free(r);
    return ok;
}

void import_connector(const char *name, conf_section_t *section, void *arg) {
    auto *ii = static_cast<import_info_t *>(arg);
    // The rows of a section without values of its own would be deleted and
    // none written: such a connector is left as the table has it.
    bool own = false;
    dynconf3_section_foreach_value(
        section,
        [](conf_value_t *, conf_value_info_t *info) { *static_cast<bool *>(info->arg) = true; },
        &own);
    if (!own) {
        xlog(XLOG_INFO, dbconfig_msg::NO_OWN_VALUES, "dynconf_import_connector", name);
        return;
    }
    DBH *dbh = ii->dbh;
    const std::string t = table("cfg_connectors");
    // Deleting the old options and inserting the new ones belong together: on any failure the
    // rollback leaves the connector as it was. If the transaction cannot even start, nothing has
    // been changed and there is nothing to undo.
    if (!exec_ok(dbh, "START TRANSACTION")) {
        ii->failures++;
        return;
    }
    bool ok = true;
    // Found by name, so an existing connector keeps its id, position and note and only its options
    // are replaced. A new one is placed last: with the orders 1, 2 and 5 it gets 6, in an empty
    // table 1.
    int64_t id = single_int(dbh, "SELECT id FROM " + t + " WHERE name=" + quoted(dbh, name), -1);
    if (id < 0) {
        int64_t order =
            single_int(dbh, "SELECT COALESCE(MAX(connector_order), 0) + 1 FROM " + t, 1);
        dbresult_t *r =
            query(dbh, "INSERT INTO " + t + " (name, connector_order, updated) VALUES (" +
                           quoted(dbh, name) + ", " + std::to_string(order) + ", NOW())");
        // Without an id from the insert the options would have no owner, so -1 leads on to the
        // rollback.
        id = r && r->lastid > 0 ? r->lastid : -1;
        dbresult_free(r);
    }
    if (id < 0) {
        xlog(XLOG_WARNING, dbconfig_msg::NO_ID, "dynconf_import_connector", name);
        ok = false;
    }
    // All old options go, including those the configuration files no longer hold; afterwards the
    // table has exactly the values of the section.
    if (ok)
        ok = exec_ok(dbh, "DELETE FROM " + table("cfg_connectoroptions") +
                              " WHERE connectorid=" + std::to_string(id));
    if (ok) {
        ii->id = id;
        ii->i = 0;
        ii->sql = "INSERT INTO " + table("cfg_connectoroptions") +
                  " (connectorid, keyorder, keyname, value, updated) VALUES ";
        // Each call appends one row, so all options go out in a single statement.
        dynconf3_section_foreach_value(section, import_connector_value, ii);
        ok = exec_ok(dbh, ii->sql);
    }
    if (ok) ok = exec_ok(dbh, "COMMIT");
    // Also taken when COMMIT itself failed. The rollback removes a connector row inserted above
    // too, so no connector is left without options. The import goes on with the next section.
    if (!ok) {
        exec_ok(dbh, "ROLLBACK");
        xlog(XLOG_ERROR, dbconfig_msg::NOT_COMMITTED, "dynconf_import_connector", name);
        ii->failures++;
        return;
    }
    ii->nconnectors++;
}

// An unset key and an empty one both give the empty string, which the callers take as "do not
// write this column".
std::string section_string(conf_section_t *section, conf_name_t key) {
    vbuf_t *vb = nullptr;
    dynconf3_section_get_string_value(section, key, &vb);
    std::string s = text(vb);
    vbuf_destroy(vb);
    return s;
}

// The columns of one plug-in or address-pool row. Texts become literals
// only in write_row: a statement run in between would end their marks as
// secret literals.
struct row_columns {
    struct column {
        std::string name, value;
        bool text;
        const char *keytext;  // the key whose value a text is
    };
    std::vector<column> columns;
    // Numbers are kept as digits and enter the statement as they are, so they never pass through
    // configured_literal.
    void number(const char *name, int64_t value) {
        columns.push_back({name, std::to_string(value), false, nullptr});
    }
    // The value is kept raw together with the key by which configured_literal judges what to hide.
    // The key is stored as a pointer only, so it has to outlive the object; the callers pass
    // string literals.
    void text(const char *name, const std::string &value, const char *keytext) {
        columns.push_back({name, value, true, keytext});
    }
};

// Insert or update of one plug-in or address-pool row.
bool write_row(import_info_t *ii, const char *tablename, const char *name,
               const row_columns &cols) {
    DBH *dbh = ii->dbh;
    const std::string t = table(tablename);
    // This lookup has to come before the loop, because it is a statement of its own and the
    // literals must be built after the last one. A negative id selects the insert.
    int64_t id = single_int(dbh, "SELECT id FROM " + t + " WHERE name=" + quoted(dbh, name), -1);
    std::string names, values;
    for (const row_columns::column &c : cols.columns) {
        const std::string literal = c.text ? configured_literal(dbh, c.keytext, c.value) : c.value;
        names += ", " + c.name;
        // One loop serves both forms. With instances 2, a new row gives "(name, updated,
        // instances) VALUES ('x', NOW(), 2)", and an existing one "SET name='x', updated=NOW(),
        // instances=2". Column names are used as given, so a reserved word must arrive quoted.
        values += (id < 0 ? ", " : ", " + c.name + "=") + literal;
    }
    std::string sql = id < 0 ? "INSERT INTO " + t + " (name, updated" + names + ") VALUES (" +
                                   quoted(dbh, name) + ", NOW()" + values + ")"
                             : "UPDATE " + t + " SET name=" + quoted(dbh, name) +
                                   ", updated=NOW()" + values + " WHERE id=" + std::to_string(id);
    if (exec_ok(dbh, sql)) return true;
    ii->failures++;
    return false;
}

void import_plugin(const char *name, conf_section_t *section, void *arg) {
    auto *ii = static_cast<import_info_t *>(arg);
    row_columns cols;
    // Numbers are written even when the section does not set them, with 1 and 0 as defaults, so an
    // update resets them. An unset text is not passed on at all, and an existing row keeps its old
    // one.
    cols.number("instances", dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
    // OFFSET is a reserved word of the server: the column name is quoted.
    cols.number("`offset`", dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0));
    std::string lib = trim_prefix(section_string(section, CONF_PLUGIN_LIBRARY), ii->prefix);
    if (!lib.empty()) cols.text("library", lib, "LIBRARY");
    std::string config = section_string(section, CONF_PLUGIN_CONFIG);
    if (!config.empty()) cols.text("config", config, "CONFIG");
    std::string profile = section_string(section, CONF_PLUGIN_DBPROFILE);
    if (!profile.empty()) cols.text("dbprofile", profile, "DBPROFILE");
    if (write_row(ii, "cfg_plugins", name, cols)) ii->nplugins++;
}

void import_satpool(const char *name, conf_section_t *section, void *arg) {
    auto *ii = static_cast<import_info_t *>(arg);
    row_columns cols;
    // An unset switch is stored as 0, which turns it off in a row that had it on; load_satpools
    // then leaves its key out of the export.
    auto num = [&](const char *column, conf_name_t key) {
        cols.number(column, dynconf3_section_get_long_value(section, key, 0));
    };
    num("threaded", CONF_SAT_THREADED);
    num("quoted_reply", CONF_SAT_QUOTEDREPLY);
    num("ignore_destaddr", CONF_SAT_IGNORE_DESTADDR);
    num("random", CONF_SAT_RANDOM);
    num("expire", CONF_SAT_EXPIRE);
    // The column exists from schema 44 on.
    if (globalprofile_schema > 43) num("softfail", CONF_SAT_SOFTFAIL);
    std::string range = section_string(section, CONF_SAT_ADDRESSRANGE);
    if (!range.empty()) cols.text("addressrange", range, "ADDRESSRANGE");
    if (write_row(ii, "cfg_satpools", name, cols)) ii->nsatpools++;
}

const char *plural(int n) {
    return n == 1 ? "" : "s";
}

}  // namespace

int dynconf_init_dbconfig(dynconf3_t *dc3) {
    DBH *dbh = globalprofile ? dbh_fetch(globalprofile) : nullptr;
    if (!dbh) {
        xlog(XLOG_WARNING, dbconfig_msg::NEEDS_PROFILE, __func__);
        return -1;
    }
    // Collects the outcome of all three passes. Each connector has its own transaction, and each
    // plug-in or pool row is a single statement, so one failed section does not undo the others;
    // it only makes the final result -1.
    import_info_t ii;
    ii.dbh = dbh;
    // The trailing slash makes trim_prefix match whole directory names only.
    ii.prefix = std::string(vorndir ? vorndir : dynconf_vorndir()) + "/";
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, import_connector, &ii);
    dynconf3_foreach_section(dc3, CONF_SECTION_PLUGIN, import_plugin, &ii);
    dynconf3_foreach_section(dc3, CONF_SECTION_SATPOOL, import_satpool, &ii);
    dbh_release_ptr(&dbh);
    // Switched on just for the closing messages, then set back to vornd_logstdout. The totals
    // count what was really written, so they are right even when some sections failed.
    log_set_stdout(1);
    xlog(XLOG_INFO, dbconfig_msg::ADDED, ii.nconnectors, plural(ii.nconnectors), ii.nplugins,
         plural(ii.nplugins), ii.nsatpools, plural(ii.nsatpools));
    xlog(XLOG_INFO, "%s", dbconfig_msg::NO_GENERAL);
    log_set_stdout(vornd_logstdout);
    return ii.failures == 0 ? 0 : -1;
}
