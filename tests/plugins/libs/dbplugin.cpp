// A database plug-in for the host's tests: serves a DB profile by
// forwarding to MariaDB through Connector/C. Its CONFIG steers it:
//   charset=N  the character code db_init answers (0, 3 or 32)
//   lost=N     the first N statements answer -3 (connection gone)
//   sleep=MS   every statement sleeps first
// It has db_appendquoted but neither db_appendsql nor db_appendid.
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/connector/plugintype.h"
#include "message/qspoption.h"

// What the daemon exports for plug-ins that build result rows (its own
// database API uses the entry points' names, so store/db.h stays out).
extern "C" {
// Carries a database connection through the host's plug-in calls. create_config turns the CONFIG
// text into a config_t, which comes back as the first argument of db_init and db_exec. db_init
// opens the connection and hands it out as the response's handle; the host passes it back in later
// requests until db_close closes it. db_exec returns copied column names and rows, and
// db_appendquoted writes one value as an SQL literal into the statement being built. The counters
// and the number of statements still to be lost are shared by the whole library, not kept per
// connection.
struct db_row_t {
    pbuf_t *fields;
};
db_row_t *db_row_create(void);
void db_row_free(db_row_t *row);
}

namespace {

enum { C_INIT, C_CLOSE, C_EXEC, C_N };
std::atomic<int> counters[C_N];
// Set anew by each create_config; -1 and 0 both mean that no statement is to be lost.
std::atomic<int> lost_left{-1};

struct config_t {
    int charset = 0;
    int lost = 0;
    int sleep_ms = 0;
};

// Finds the first "key=" anywhere in the text, so no key may be the tail of another. In
// "charset=32 lost=2", lost is found at 11 and its number read from 11+4+1=16. A missing key gives
// 0.
int value_of(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + key.size() + 1);
}

}  // namespace

extern "C" {

int dbplugin_count(int which) {
    return which >= 0 && which < C_N ? counters[which].load() : -1;
}

void *create_config(const char *, const char *configstr) {
    const std::string text = configstr != nullptr ? configstr : "";
    auto *c = new config_t();
    c->charset = value_of(text, "charset");
    c->lost = value_of(text, "lost");
    c->sleep_ms = value_of(text, "sleep");
    lost_left = c->lost;
    return c;
}

void destroy_config(void *config) {
    delete static_cast<config_t *>(config);
}

int db_init(void *config, const pluginrequest_t *r, pluginresponse_t *resp) {
    counters[C_INIT]++;
    auto *c = static_cast<config_t *>(config);
    MYSQL *m = mysql_init(nullptr);
    // The request holds host, database, user and password in this order, so the indexes run 0, 2,
    // 3, 1 for Connector/C; value1 is the port.
    if (mysql_real_connect(m, r->strings[0], r->strings[2], r->strings[3], r->strings[1],
                           static_cast<unsigned>(r->value1), nullptr, 0) == nullptr) {
        // Code and text are copied before mysql_close, which frees the memory the text lies in.
        resp->errorcode = static_cast<int>(mysql_errno(m));
        resp->errormessage = vbuf_createbuf(mysql_error(m));
        mysql_close(m);
        return -1;
    }
    mysql_set_character_set(m, c->charset == 32 ? "utf8mb4" : "latin1");
    resp->handle = m;
    resp->value1 = c->charset;
    return 0;
}

int db_close(void *, const pluginrequest_t *r, pluginresponse_t *) {
    counters[C_CLOSE]++;
    mysql_close(static_cast<MYSQL *>(r->handle));
    return 0;
}

int db_exec(void *config, const pluginrequest_t *r, pluginresponse_t *resp) {
    counters[C_EXEC]++;
    auto *c = static_cast<config_t *>(config);
    if (c->sleep_ms > 0) usleep(static_cast<useconds_t>(c->sleep_ms) * 1000);
    // Checked after counting and sleeping, so a lost statement shows in both, but never reaches
    // the server.
    if (lost_left.load() > 0) {
        lost_left--;
        return -3;
    }
    auto *m = static_cast<MYSQL *>(r->handle);
    // The length is passed along, so zero bytes inside the statement do not end it.
    if (mysql_real_query(m, vbuf_notnull(r->vbuf), vbuf_length(r->vbuf)) != 0) {
        resp->errorcode = static_cast<int>(mysql_errno(m));
        resp->errormessage = vbuf_createbuf(mysql_error(m));
        return -1;
    }
    const unsigned ncols = mysql_field_count(m);
    // No columns means a statement without a result set, such as an INSERT; only the new row's id
    // is reported.
    if (ncols == 0) {
        resp->value3 = static_cast<int>(mysql_insert_id(m));
        return 0;
    }
    MYSQL_RES *res = mysql_store_result(m);
    if (res == nullptr) return -1;
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    resp->data2 = pbuf_create(4, 4, nullptr);
    // The names are duplicated because the originals vanish with mysql_free_result.
    for (unsigned i = 0; i < ncols; i++) pbuf_append(resp->data2, strdup(fields[i].name));
    resp->data = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(db_row_free));
    int nrows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // Lengths hold for the current row only and are needed because values may contain zero
        // bytes. An SQL NULL is appended as a null pointer, which keeps the columns aligned and
        // differs from an empty value.
        unsigned long *len = mysql_fetch_lengths(res);
        db_row_t *out = db_row_create();
        for (unsigned i = 0; i < ncols; i++)
            pbuf_append(out->fields, row[i] != nullptr
                                         ? vbuf_createbuf2(row[i], static_cast<int>(len[i]))
                                         : nullptr);
        pbuf_append(resp->data, out);
        nrows++;
    }
    mysql_free_result(res);
    resp->value1 = nrows;
    resp->value2 = static_cast<int>(ncols);
    return 0;
}

int db_appendquoted(void *, const pluginrequest_t *r, pluginresponse_t *) {
    if (r->option == nullptr) {
        vbuf_append(r->vbuf, "NULL");
        return 0;
    }
    if (r->option->valuetype == QSP_TYPE_TIME) {
        // A time travels as its seconds; the server wants a local date.
        const time_t t = static_cast<time_t>(r->option->u.tm);
        struct tm tm;
        char text[32];
        strftime(text, sizeof(text), "'%Y-%m-%d %H:%M:%S'", localtime_r(&t, &tm));
        vbuf_append(r->vbuf, text);
        return 0;
    }
    const vbuf_t *v = &r->option->vbuf;
    if (r->value1 == 16) {  // binary: a hex literal, which no character set touches
        static const char digits[] = "0123456789ABCDEF";
        std::string hex = "X'";
        for (int i = 0; i < vbuf_length(v); i++) {
            // Unsigned, since a negative char would index outside digits. The bytes 0A FF become
            // X'0AFF'.
            const auto b = static_cast<unsigned char>(vbuf_notnull(v)[i]);
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        vbuf_append(r->vbuf, (hex + "'").c_str());
        return 0;
    }
    // Escaping can double each byte and adds a final zero: 3 bytes need 7.
    std::string esc(static_cast<size_t>(vbuf_length(v)) * 2 + 1, '\0');
    // Needs the live connection, because escaping follows the character set chosen in db_init.
    const unsigned long n = mysql_real_escape_string(static_cast<MYSQL *>(r->handle), esc.data(),
                                                     vbuf_notnull(v), vbuf_length(v));
    vbuf_append(r->vbuf, "'");
    // Only the n bytes written are appended, not the whole buffer.
    vbuf_append2(r->vbuf, esc.data(), static_cast<int>(n));
    vbuf_append(r->vbuf, "'");
    return 0;
}

}  // extern "C"
