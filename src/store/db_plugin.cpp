// db_plugin: database profiles served by a plug-in. Every driver operation
// becomes one call of the plug-in's database function through the plug-in
// host (db_plugin_hooks); the plug-in runs its own database code. Results
// are copied out of its answer with character-set conversion, and a lost
// connection (-3) is reopened once.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "message/qspoption.h"
#include "store/db.h"

extern "C" {
// All three hooks start null and are tested before use. Until the host sets find, db_plugin_init
// finds no plug-in and returns -1, so dbh->dbh stays null and the other operations return early.
db_plugin_hooks_t db_plugin_hooks = {nullptr, nullptr, nullptr};
}

namespace {

// The one code that makes db_plugin_exec close, reopen and run the statement again.
constexpr int LOST_CONNECTION = -3;
// Result of call_plugin when no call hook is set. It is neither 0 nor LOST_CONNECTION, so
// db_plugin_exec takes it neither as success nor as a reason to reconnect.
constexpr int NOT_CALLED = 17;

void free_field(void *v) {
    vbuf_destroy(static_cast<vbuf_t *>(v));
}

// A std::string must not be built from a null pointer, so an unset profile text becomes an empty
// one; or_null turns it back into null for the plug-in.
std::string text_of(const char *s) {
    return s != nullptr ? s : "";
}

// The profile's connection texts, copied under its lock.
struct profile_texts {
    std::string host, dbname, username, password, name, pluginname;
    int port = 0;
};

// Copies under the lock and releases it before returning, so that the lock is not held while the
// plug-in works. Call strings point into the returned copy, which must therefore outlive the call.
profile_texts read_profile(dbprofile_t *p) {
    profile_texts t;
    dbprofile_lock(p);
    t.host = text_of(p->host);
    t.dbname = text_of(p->dbname);
    t.username = text_of(p->username);
    t.password = text_of(p->password);
    t.name = text_of(p->name);
    t.pluginname = text_of(p->pluginname);
    t.port = atoi(vbuf_notnull(&p->port));
    dbprofile_unlock(p);
    return t;
}

// A plugin's error text as log lines show it. The plugin holds the
// profile's password and may quote it anywhere in its own words: there, and
// only there, its text is masked; an address it quotes (a database name
// may hold one) and a refused statement's values are masked as the
// built-in driver's are (db_shown_error). dbh: the handle whose statement
// failed, or null.
std::string shown_error(const DBH *dbh, const db_plugin_answer_t &a, const profile_texts &t) {
    std::string text = db_shown_error(dbh, a.errormessage != nullptr ? a.errormessage : "");
    // An empty password gives nothing to search for, so the text goes out with the masking of
    // db_shown_error alone.
    if (t.password.empty()) return text;
    return url_masked_occurrences(text, t.password);
}

const char *or_null(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

// A call with the profile's four texts and port; strings point into t.
void init_call(db_plugin_call_t *call, int function, const profile_texts &t) {
    *call = db_plugin_call_t{};
    // Handle, sql, option and strings[4] stay null from the reset above; an operation that needs
    // one sets it after init_call.
    call->function = function;
    call->strings[0] = or_null(t.host);
    call->strings[1] = or_null(t.dbname);
    call->strings[2] = or_null(t.username);
    call->strings[3] = or_null(t.password);
    // value1 carries the port by default. DB_PLUGIN_APPENDQUOTED replaces it with the value type
    // and DB_PLUGIN_APPENDSQL with the word number, so those two must set it after init_call.
    call->value1 = t.port;
}

int call_plugin(void *plugin, const db_plugin_call_t *call, db_plugin_answer_t *answer) {
    *answer = db_plugin_answer_t{};
    // The answer was reset first, so here it reads as not responded, and callers can test and
    // destroy it as they would a filled one.
    if (db_plugin_hooks.call == nullptr) return NOT_CALLED;
    return db_plugin_hooks.call(plugin, call, answer);
}

// Null means a null handle or one without an open connection. The db_plugin_t is allocated by
// db_plugin_init and freed by db_plugin_close, so a pointer kept across a reopen dangles.
db_plugin_t *conn_of(DBH *dbh) {
    return dbh != nullptr ? static_cast<db_plugin_t *>(dbh->dbh) : nullptr;
}

void copy_field(vbuf_t *out, const vbuf_t *in, int from, int to) {
    const char *s = vbuf_notnull(in);
    const int n = vbuf_length(in);
    // Equal sets are a plain byte copy. UTF-8 to ISO-8859-1, or to an unknown set, takes the
    // direct converter with '?' as its substitute character; other pairs go through xstrcharset2.
    if (from == to)
        vbuf_append2(out, s, n);
    else if (from == CHARCODE_UTF8 && (to == CHARCODE_ISO88591 || to == CHARCODE_UNKNOWN))
        conv_utf8_to_latin1(s, n, out, '?');
    else
        xstrcharset2(s, n, from, to, out);
}

// The result set of a timely answer, converted to charset.
dbresult_t *make_result(DBH *dbh, db_plugin_answer_t *a, int charset) {
    // The connection's character set, stored by db_plugin_init, is the one the plug-in's values
    // arrive in. It is read once, so that all fields of this result are converted from the same
    // set.
    dbprofile_lock(dbh->profile);
    const int from = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);
    // In an exec answer value1 is the number of rows, value2 the number of columns and value3 the
    // last inserted id. nrows is taken from value1 and not from counting the rows copied below.
    dbresult_t *r = dbresult_create(a->value2);
    r->nrows = a->value1;
    r->lastid = a->value3;
    for (int i = 0; i < pbuf_size(a->colnames); i++) {
        const auto *name = static_cast<const char *>(pbuf_getat(a->colnames, i));
        pbuf_append(&r->colnames, xstrdup(name != nullptr ? name : ""));
    }
    for (int i = 0; i < pbuf_size(a->rows); i++) {
        auto *row = static_cast<db_row_t *>(pbuf_getat(a->rows, i));
        xlog(XLOG_DEBUG2, db_msg::PLUGIN_COPY_ROW, "db_plugin_exec", i);
        dbrow_t *out = dbrow_create(a->value2);
        // A null row still becomes a row without fields, so row positions match the plug-in's
        // answer.
        const int nf = row != nullptr ? pbuf_size(row->fields) : 0;
        for (int f = 0; f < nf; f++) {
            auto *v = static_cast<vbuf_t *>(pbuf_getat(row->fields, f));
            // An empty value is stored as null just like a missing one, so readers of the result
            // cannot tell an empty string from SQL NULL. The null is still appended to keep later
            // fields in their columns: "a", "", "b" gives "a", null, "b".
            if (v == nullptr || vbuf_length(v) == 0) {
                pbuf_append(&out->fields, nullptr);
                continue;
            }
            // A value read back may be a secret (a password column) that no
            // mask of the statement covers: its length only.
            xlog(XLOG_DEBUG2, db_msg::PLUGIN_FIELD, "db_plugin_exec", i, f, vbuf_length(v), 0, "");
            vbuf_t *copy = vbuf_create(vbuf_length(v) + 1, 0);
            copy_field(copy, v, from, charset);
            pbuf_append(&out->fields, copy);
        }
        pbuf_append(&r->rows, out);
    }
    return r;
}

}  // namespace

extern "C" {

db_row_t *db_row_create(void) {
    auto *row = static_cast<db_row_t *>(calloc(1, sizeof(db_row_t)));
    if (row == nullptr) abort();
    // The list gets free_field as its release function because its fields are vbufs, which plain
    // free would not release fully.
    row->fields = pbuf_create(4, 4, free_field);
    return row;
}

void db_row_free(db_row_t *row) {
    if (row == nullptr) return;
    pbuf_free(row->fields);
    free(row);
}

// Frees what the plug-in allocated for the answer, so anything still needed must be copied out
// first. The handle is not released: it belongs to the connection. The final reset leaves no
// dangling pointers behind.
void db_plugin_answer_destroy(db_plugin_answer_t *a) {
    if (a == nullptr) return;
    free(a->errormessage);
    pbuf_free(a->rows);
    pbuf_free(a->colnames);
    vbuf_destroy(a->appended);
    *a = db_plugin_answer_t{};
}

// Points the profile's driver functions at this file. No connection is opened and the plug-in's
// name is not checked; both happen in db_plugin_init.
void db_plugin_register(dbprofile_t *profile) {
    if (profile == nullptr) return;
    profile->func_init = db_plugin_init;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
}

// Finds the plug-in by name, has it open the database and attaches the connection to dbh. On every
// failure it returns -1 with dbh->dbh untouched, so after a close and a failed reopen the handle
// stays unconnected.
int db_plugin_init(DBH *dbh) {
    if (dbh == nullptr || dbh->profile == nullptr) return -1;
    const profile_texts t = read_profile(dbh->profile);
    xlog(XLOG_DEBUG2, "%s: enter for DB %s\n", __func__, t.name.c_str());
    if (t.pluginname.empty()) {
        xlog(XLOG_ERROR, db_msg::PLUGIN_MISSING_NAME, __func__, t.name.c_str());
        return -1;
    }
    xlog(XLOG_DEBUG, db_msg::PLUGIN_CONNECTING, __func__, t.name.c_str(), t.pluginname.c_str());
    void *plugin =
        db_plugin_hooks.find != nullptr ? db_plugin_hooks.find(t.pluginname.c_str()) : nullptr;
    if (plugin == nullptr) {
        xlog(XLOG_ERROR, db_msg::PLUGIN_NOT_FOUND, __func__, t.name.c_str(), t.pluginname.c_str());
        return -1;
    }
    // The password never reaches a log line in the clear.
    xlog(XLOG_DEBUG2, db_msg::PLUGIN_PARAMS, __func__, t.name.c_str(), t.dbname.c_str(),
         t.host.c_str(), t.port, t.username.c_str(), t.password.empty() ? "" : "***");
    db_plugin_call_t call;
    init_call(&call, DB_PLUGIN_INIT, t);
    db_plugin_answer_t answer;
    const int rc = call_plugin(plugin, &call, &answer);
    // Whether the open worked is decided by responded and then by result; rc is only logged.
    // Without a response the other answer fields mean nothing, so this test comes first.
    if (!answer.responded) {
        xlog(XLOG_ERROR, db_msg::PLUGIN_NO_INIT, __func__, t.name.c_str(), rc);
        db_plugin_answer_destroy(&answer);
        return -1;
    }
    if (answer.result != 0) {
        xlog(XLOG_ERROR, db_msg::PLUGIN_OPEN_FAILED, __func__, t.name.c_str(), rc, answer.errorcode,
             shown_error(nullptr, answer, t).c_str());
        db_plugin_answer_destroy(&answer);
        return -1;
    }
    auto *conn = static_cast<db_plugin_t *>(calloc(1, sizeof(db_plugin_t)));
    if (conn == nullptr) abort();
    conn->plugin = plugin;
    // Taken over before the answer is destroyed. It may be null; db_plugin_exec then closes and
    // opens again before it runs a statement.
    conn->handle = answer.handle;
    dbh->dbh = conn;
    dbprofile_lock(dbh->profile);
    // An open answer carries the connection's character set in value1, with 0 meaning ISO-8859-1.
    // It is kept in the profile, where make_result uses it as the source set and
    // db_plugin_appendquoted as the target, so it must be set before either runs.
    dbh->profile->charset = answer.value1 != 0 ? answer.value1 : CHARCODE_ISO88591;
    dbprofile_unlock(dbh->profile);
    db_plugin_answer_destroy(&answer);
    return 0;
}

// Frees the connection whatever the plug-in answers; a refused close is just logged. Because
// dbh->dbh becomes null, a second close does nothing and db_plugin_init can attach a new
// connection.
void db_plugin_close(DBH *dbh) {
    db_plugin_t *conn = conn_of(dbh);
    if (conn == nullptr) return;
    const profile_texts t = read_profile(dbh->profile);
    db_plugin_call_t call;
    init_call(&call, DB_PLUGIN_CLOSE, t);
    call.handle = conn->handle;
    db_plugin_answer_t answer;
    const int rc = call_plugin(conn->plugin, &call, &answer);
    xlog(XLOG_DEBUG, db_msg::PLUGIN_CLOSE, __func__, t.name.c_str(), rc, answer.result);
    db_plugin_answer_destroy(&answer);
    free(conn);
    dbh->dbh = nullptr;
}

// Returns the plug-in's return code and puts the answer's result into *err. On the early -1
// returns and on a failed reopen *err is left as the caller set it.
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    if (dbh == nullptr || sql == nullptr || dbh->dbh == nullptr) return -1;
    // The previous result goes before the call, so that a failed statement does not leave older
    // rows to be read as its own.
    dbresult_free_ptr(&dbh->dbresult);
    if (conn_of(dbh)->handle == nullptr) {
        db_plugin_close(dbh);
        const int rc = db_plugin_init(dbh);
        if (rc != 0) return rc;
    }
    const profile_texts t = read_profile(dbh->profile);
    // Runs at most twice. If the first call gives -3, the connection is reopened and the statement
    // sent again; if the second gives -3 too, it falls through and returns -3, or -1 when the
    // plug-in did not respond.
    for (int attempt = 1;; attempt++) {
        // Fetched anew in each round, since the reopen below frees the old connection.
        db_plugin_t *conn = conn_of(dbh);
        db_plugin_call_t call;
        init_call(&call, DB_PLUGIN_EXEC, t);
        call.handle = conn->handle;
        call.sql = sql;
        xlog(XLOG_DEBUG, db_msg::PLUGIN_RUN, __func__, t.name.c_str(), vbuf_notnull(sql));
        db_plugin_answer_t answer;
        const int rc = call_plugin(conn->plugin, &call, &answer);
        xlog(XLOG_DEBUG, db_msg::PLUGIN_RAN, __func__, t.name.c_str(), vbuf_notnull(sql), rc,
             answer.result, answer.errorcode, shown_error(dbh, answer, t).c_str());
        // Tested before responded, so a lost connection is retried even when the plug-in gave no
        // answer. The answer is destroyed first because the next round starts with a fresh one.
        if (rc == LOST_CONNECTION && attempt == 1) {
            db_plugin_answer_destroy(&answer);
            db_plugin_close(dbh);
            const int rc2 = db_plugin_init(dbh);
            if (rc2 != 0) return rc2;
            continue;
        }
        if (!answer.responded) {
            db_plugin_answer_destroy(&answer);
            return -1;
        }
        *err = answer.result;
        // A result set is made on rc 0 alone, even when answer.result, already in *err, is not 0.
        // The plug-in may also hand over a new handle, which replaces the old one for later calls.
        if (rc == 0) {
            if (answer.handle != nullptr) conn->handle = answer.handle;
            xlog(XLOG_DEBUG, db_msg::PLUGIN_ROWS, __func__, t.name.c_str(), rc, answer.result,
                 answer.value1, answer.value2);
            dbh->dbresult = make_result(dbh, &answer, charset);
        }
        db_plugin_answer_destroy(&answer);
        return rc;
    }
}

void db_plugin_appendquoted(DBH *dbh, vbuf_t *sql, const dbvalue_t *value) {
    db_plugin_t *conn = conn_of(dbh);
    if (conn == nullptr || sql == nullptr || value == nullptr) return;
    if (db_plugin_hooks.have != nullptr &&
        db_plugin_hooks.have(conn->plugin, DB_PLUGIN_APPENDQUOTED) == 0) {
        // Without the plug-in's quoting the built-in rule still gives a
        // sound literal rather than none.
        db_builtin_appendquoted(sql, value);
        return;
    }
    // Stays null for an absent value. The plug-in is still called, with the value's type in
    // value1, and so can write its own form of a missing value.
    qsp_option_t *option = nullptr;
    if ((value->flags & DB_VALUE_ABSENT) == 0) {
        switch (value->valuetype) {
            case DB_VALUE_INT:
                option = qsp_option_create_int(0, static_cast<int>(value->number));
                break;
            case DB_VALUE_INT64:
                option = qsp_option_create_int64(0, value->number);
                break;
            case DB_VALUE_TIME:
                option = qsp_option_create_time(0, static_cast<time_t>(value->number));
                break;
            case DB_VALUE_STRING: {
                // The plug-in sees the text in the connection's character
                // set, as the built-in driver sends it: a value of another
                // set would otherwise land as invalid bytes.
                dbprofile_lock(dbh->profile);
                const int to = dbh->profile->charset;
                dbprofile_unlock(dbh->profile);
                // A value without a character set is taken as ISO-8859-1, the same default
                // db_plugin_init uses for the connection.
                const int from = value->charset == 0 ? CHARCODE_ISO88591 : value->charset;
                vbuf_t in, out;
                vbuf_init0(&in);
                vbuf_init0(&out);
                vbuf_append2(&in, value->text != nullptr ? value->text : "", value->len);
                copy_field(&out, &in, from, to);
                option = qsp_option_create_string(0, vbuf_notnull(&out), vbuf_length(&out));
                vbuf_freeptr(&in);
                vbuf_freeptr(&out);
                break;
            }
            default:
                option = qsp_option_create_string(0, value->text, value->len);
                break;
        }
    }
    const profile_texts t = read_profile(dbh->profile);
    db_plugin_call_t call;
    init_call(&call, DB_PLUGIN_APPENDQUOTED, t);
    call.handle = conn->handle;
    call.option = option;
    call.value1 = value->valuetype;
    db_plugin_answer_t answer;
    call_plugin(conn->plugin, &call, &answer);
    if (answer.appended != nullptr) vbuf_appendbuf(sql, answer.appended);
    db_plugin_answer_destroy(&answer);
    qsp_option_free(option);
}

// Returns 1 when the plug-in handled the word and 0 when it has no such function or the call
// failed. 1 with nothing appended is possible: the plug-in took the word but has no text for it.
int db_plugin_appendsql(DBH *dbh, vbuf_t *sql, int sqlword) {
    db_plugin_t *conn = conn_of(dbh);
    if (conn == nullptr || sql == nullptr) return 0;
    if (db_plugin_hooks.have == nullptr ||
        db_plugin_hooks.have(conn->plugin, DB_PLUGIN_APPENDSQL) == 0)
        return 0;
    const profile_texts t = read_profile(dbh->profile);
    db_plugin_call_t call;
    init_call(&call, DB_PLUGIN_APPENDSQL, t);
    call.handle = conn->handle;
    call.value1 = sqlword;
    db_plugin_answer_t answer;
    const int rc = call_plugin(conn->plugin, &call, &answer);
    const int took = rc == 0 && answer.responded ? 1 : 0;
    if (took && answer.appended != nullptr) vbuf_appendbuf(sql, answer.appended);
    db_plugin_answer_destroy(&answer);
    return took;
}

void db_plugin_appendid(DBH *dbh, vbuf_t *sql, const char *tablename) {
    db_plugin_t *conn = conn_of(dbh);
    if (conn == nullptr || sql == nullptr) return;
    if (db_plugin_hooks.have == nullptr ||
        db_plugin_hooks.have(conn->plugin, DB_PLUGIN_APPENDID) == 0)
        return;
    db_appendtablename(sql, "");
    const profile_texts t = read_profile(dbh->profile);
    db_plugin_call_t call;
    init_call(&call, DB_PLUGIN_APPENDID, t);
    call.handle = conn->handle;
    // Slots 0 to 3 hold the profile's texts, so the table name goes into slot 4. It points at the
    // caller's string, which must last until the call returns.
    call.strings[4] = tablename;
    db_plugin_answer_t answer;
    call_plugin(conn->plugin, &call, &answer);
    if (answer.appended != nullptr) vbuf_appendbuf(sql, answer.appended);
    db_plugin_answer_destroy(&answer);
}

}  // extern "C"
