// failure: see failure.h.
#include "core/connector/failure.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/unitvalue.h"
#include "foundation/vbuffmt.h"
#include "store/db.h"

namespace {

// Counts delivery failures per destination in a database table and tells whether a destination is
// paused. failure_init checks the table and publishes the limit, caps and profile in atomics;
// failure_update then inserts, raises or deletes a destination's row, and failure_blocked compares
// its retry time with the clock. No per-destination state is held in memory, and times are
// compared by the database server, so nodes need not agree on the time. A limit of 0 or a null
// profile makes both calls return at once.
constexpr const char *TABLE = "failed_addresses";
// One day in seconds; used when no pause is configured or its text cannot be used.
constexpr int64_t DEFAULT_PAUSE = 86400;
// The largest value of a signed TINYINT, which also fits the other integer types, so it serves for
// any type count_cap does not list.
constexpr int64_t DEFAULT_COUNT = 127;

// Plain values read without a lock by the sending and reporting threads.
std::atomic<int> fail_destaddr_max{0};
std::atomic<int64_t> max_failure_pause{DEFAULT_PAUSE};
std::atomic<int64_t> max_failure_count{DEFAULT_COUNT};
// The profile whose table was checked; profiles live as long as the daemon.
std::atomic<dbprofile_t *> tracking_profile{nullptr};

// Readers test both values and stop at either one, so one that runs between these two stores
// simply does nothing.
void tracking_off() {
    fail_destaddr_max = 0;
    tracking_profile = nullptr;
}

// Owns the statement buffer and frees it on every return path. Copying is deleted because two
// owners would free the same buffer. add takes SQL text as it is; outside values such as addresses
// go through db_appendstring instead.
struct Sql {
    vbuf_t vb;
    Sql() { vbuf_init0(&vb); }
    ~Sql() { vbuf_freeptr(&vb); }
    Sql(const Sql &) = delete;
    Sql &operator=(const Sql &) = delete;
    Sql &add(const char *s) {
        vbuf_append(&vb, s);
        return *this;
    }
    Sql &num(int64_t v) {
        vbuf_appendint64(&vb, v);
        return *this;
    }
    Sql &table() {
        db_appendtablename(&vb, TABLE);
        return *this;
    }
};

std::string table_name() {
    Sql s;
    s.table();
    return vbuf_tostring(&s.vb);
}

// The count cap a column type allows; the display width, when the server
// shows one, does not change it.
int64_t count_cap(std::string type) {
    // The cast matters: tolower is undefined for a negative char.
    for (auto &c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Cuts out the display width: "int(10) unsigned" becomes "int unsigned", which matches below
    // and gives 4294967295.
    size_t open = type.find('(');
    if (open != std::string::npos) {
        size_t close = type.find(')', open);
        if (close != std::string::npos) type.erase(open, close - open + 1);
    }
    // The match is exact, so "unsigned" decides between two caps. A signed tinyint is not listed
    // and gets the default, 127, which is its true limit.
    static const struct {
        const char *type;
        int64_t cap;
    } caps[] = {
        {"tinyint unsigned", 255},        {"smallint", 32767},
        {"smallint unsigned", 65535},     {"mediumint", 8388607},
        {"mediumint unsigned", 16777215}, {"int", 2147483647},
        {"int unsigned", 4294967295LL},
    };
    for (const auto &c : caps)
        if (type == c.type) return c.cap;
    return DEFAULT_COUNT;
}

// Whether the table exists with every column; sets max_failure_count.
bool failure_verify_db(dbprofile_t *profile) {
    const std::string name = table_name();
    Sql sql;
    sql.add("DESCRIBE ").table();
    dbresult_t *r = db_fetch_sql2(profile, &sql.vb, CHARCODE_ISO88591);
    // The type column is found by its heading, while the field name is taken from position 0. The
    // four flags record the columns the later statements use.
    int typecol = -1;
    bool dest = false, count = false, delay = false, retry = false;
    int rows = 0;
    int64_t cap = DEFAULT_COUNT;
    if (r != nullptr) {
        for (int c = 0; c < r->nfields; c++) {
            auto *col = static_cast<const char *>(pbuf_getat(&r->colnames, c));
            if (col != nullptr && strcmp(col, "Type") == 0) typecol = c;
        }
        while (dbrow_t *row = dbresult_fetchrow(r)) {
            rows++;
            const char *field = vbuf_tostring(dbrow_field(row, 0));
            if (field == nullptr) continue;
            if (strcmp(field, "destaddr") == 0) dest = true;
            if (strcmp(field, "failure_count") == 0) {
                count = true;
                const vbuf_t *t = dbrow_field(row, typecol);
                if (t != nullptr) cap = count_cap(vbuf_tostring(t));
            }
            if (strcmp(field, "next_delay") == 0) delay = true;
            if (strcmp(field, "retry_after") == 0) retry = true;
        }
        dbresult_free(r);
    }
    max_failure_count = cap;
    // No rows stands for a failed query as well as a missing table; that case gets the "missing"
    // text, while a table lacking a column gets the "incomplete" one. The name is passed three
    // times: once for the explanation, twice for the CREATE statement (table and unique key).
    if (rows > 0 && dest && count && delay && retry) return true;
    const char *n = name.c_str();
    if (rows > 0)
        xlog(XLOG_ERROR, FAILURE_MSG_INCOMPLETE FAILURE_MSG_CREATE, n, n, n);
    else
        xlog(XLOG_ERROR, FAILURE_MSG_MISSING FAILURE_MSG_CREATE, n, n, n);
    return false;
}

void failure_init_pause(dynconf3_t *dc3) {
    int64_t pause = DEFAULT_PAUSE;
    vbuf_t *text = nullptr;
    dynconf3_get_string_value(dc3, CONF_FAIL_DESTADDR_MAX_PAUSE, &text);
    if (vbuf_length(text) > 0) {
        int64_t values[2] = {0, 0};
        int count = 0;
        char unit = 0;
        // Accepts exactly one non-negative number with an optional unit: "2h" gives value 2 and
        // unit h. Anything else is logged and leaves the default in force, without making
        // failure_init fail.
        const bool ok = dynconf_parse_rotate_values("FAIL_DESTADDR_MAX_PAUSE", vbuf_tostring(text),
                                                    values, &count, &unit) == 0 &&
                        count == 1 && (unit == 0 || strchr("smhdwSMHDW", unit) != nullptr) &&
                        values[0] >= 0;
        if (ok)
            pause = values[0] * dynconf_time_unit(unit);
        else
            xlog(XLOG_ERROR, FAILURE_MSG_BAD_PAUSE, "failure_init");
    }
    vbuf_destroy(text);
    max_failure_pause = pause;
}

}  // namespace

extern "C" {

// The new values are published only after the table check passes, so during a refresh the old
// limit and profile stay in use until then. A limit of 0 or less is a normal "off" and returns 0,
// not an error.
int failure_init(dynconf3_t *dc3) {
    const int max = static_cast<int>(dynconf3_get_long_value(dc3, CONF_FAIL_DESTADDR_MAX, 0));
    if (max <= 0) {
        tracking_off();
        return 0;
    }
    // The profile this configuration names: at a refresh the profiles take
    // its DBPROFILE only after this call.
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(dc3, CONF_DBPROFILE, &name);
    dbprofile_t *profile = vbuf_length(name) > 0 ? db_findprofile(vbuf_tostring(name)) : nullptr;
    vbuf_destroy(name);
    if (profile == nullptr) {
        xlog(XLOG_ERROR, FAILURE_MSG_NEED_PROFILE);
        tracking_off();
        return -1;
    }
    if (!failure_verify_db(profile)) {
        tracking_off();
        return -1;
    }
    failure_init_pause(dc3);
    vbuf_t *human = vbuf_create(64, 64);
    vbuf_append_human_delta_time(human, static_cast<unsigned>(max_failure_pause.load()));
    xlog(XLOG_DEBUG, FAILURE_MSG_PAUSE, __func__, vbuf_tostring(human));
    vbuf_destroy(human);
    // The profile goes in before the limit because readers test the limit first; when tracking is
    // switched on, a reader that sees the limit also finds the profile.
    tracking_profile = profile;
    fail_destaddr_max = max;
    return 0;
}

void failure_update(const char *destaddr, int success) {
    const int max = fail_destaddr_max.load();
    if (max <= 0 || destaddr == nullptr) return;
    dbprofile_t *profile = tracking_profile.load();
    if (profile == nullptr) return;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return;
    Sql sql;
    // A success deletes the row, so the next failure starts afresh with the column defaults.
    if (success) {
        sql.add("DELETE FROM ").table().add(" WHERE `destaddr` = ").add("TRIM(");
        db_appendstring(dbh, &sql.vb, destaddr);
        sql.add(")");
    } else {
        // A first failure inserts a row with count and delay left to their defaults (1 and 900 in
        // the suggested table) and a retry time of now, so it does not pause. Later failures hit
        // the unique key on destaddr and take the update branch.
        sql.add("INSERT INTO ").table().add(" (`destaddr`, `retry_after`) VALUES (").add("TRIM(");
        db_appendstring(dbh, &sql.vb, destaddr);
        sql.add(")").add(", NOW()").add(") ON DUPLICATE KEY UPDATE");
        // MySQL evaluates these assignments from left to right, so the order matters: the two
        // CASEs see the raised count, and retry_after uses next_delay before it is doubled. With a
        // limit of 3, the second failure sets count 2 and no pause; the third pauses for 900
        // seconds and stores 1800; the fourth pauses for 1800. With a maximum of 86400, the delay
        // after 57600 is 86400, not 115200.
        sql.add(" `failure_count` = LEAST(`failure_count` + 1, ")
            .num(max_failure_count.load())
            .add(")");
        sql.add(", `retry_after` = CASE WHEN `failure_count` < ")
            .num(max)
            .add(
                "   THEN NOW()   ELSE GREATEST(`retry_after`, DATE_ADD(NOW(), INTERVAL "
                "`next_delay` SECOND)) END");
        sql.add(", `next_delay` = CASE WHEN `failure_count` < ")
            .num(max)
            .add("   THEN `next_delay`   ELSE LEAST(`next_delay` * 2, ")
            .num(max_failure_pause.load())
            .add(") END");
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql.vb, CHARCODE_ISO88591);
    dbresult_free(r);
    dbh_release(dbh);
}

// Without tracking, a connection, a result or a row the answer is 0, so a database problem lets
// messages through rather than holding them up.
int failure_blocked(const char *destaddr) {
    if (fail_destaddr_max.load() <= 0 || destaddr == nullptr) return 0;
    dbprofile_t *profile = tracking_profile.load();
    if (profile == nullptr) return 0;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return 0;
    // Looked up as failure_update stores it: trimmed.
    Sql sql;
    sql.add("SELECT `retry_after` > NOW() FROM ").table().add(" WHERE `destaddr` = TRIM(");
    db_appendstring(dbh, &sql.vb, destaddr);
    sql.add(")");
    dbresult_t *r = dbh_fetch_sql(dbh, &sql.vb, CHARCODE_ISO88591);
    // Given back before the result is read, so the connection is held only for the query.
    dbh_release(dbh);
    int blocked = 0;
    if (r != nullptr) {
        if (dbrow_t *row = dbresult_get_row(r, 0)) blocked = dbrow_int(row, 0, 0) > 0 ? 1 : 0;
        dbresult_free(r);
    }
    return blocked;
}

// Three separate loads: a refresh in between can mix old and new values.
failure_settings_t failure_get_settings(void) {
    return {fail_destaddr_max.load(), max_failure_pause.load(), max_failure_count.load()};
}

}  // extern "C"
