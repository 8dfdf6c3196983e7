// routelog: the message history. See routelog.h.
#include "store/routelog.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/db.h"
#include "store/qeinfo.h"

namespace {

// Records the course of each message, either through SQL statements on the global profile's
// database or as a bare status record, as routelogdb selects. A SQL write fetches a handle, lets a
// builder walk the message's options, and runs the collected statements in a fixed order. walk_one
// sends an option to a column of the main row, to the body table or to a row of its own in the
// option table, and skips what is already stored. Lookups go the other way and rebuild an option
// list from a row. routelog_refresh sets both atomics, so it has to run before init and load test
// the mode.
std::atomic<int> routelogdb{0};
// A limit of 0 turns recording off: add, update and updatestatus then return at once. The number
// itself matters only to the trimming of the local records.
std::atomic<int> routelog_maxsize{ROUTELOG_DEFAULT_MAXSIZE};

// Empties a buffer for reuse.
void reset_buf(vbuf_t *vb) {
    // The old storage is released before the buffer is set up again; the other way round its
    // pointer would be lost and the memory leaked.
    vbuf_freeptr(vb);
    vbuf_init0(vb);
}

// Ties an option key to its routelog column; type tells db_appendquoted which kind of literal to
// build for the value.
struct Column {
    int key;
    const char *name;
    int type;  // db_valuetype_t
};

// Options with a routelog column. STARTSECS and ENDSECS also fill their
// seconds column.
constexpr Column COLUMNS[] = {
    {QSP_KW_SOURCEADDR, "sourceaddr", DB_VALUE_STRING},
    {QSP_KW_SOURCEADDRTON, "sourceaddrton", DB_VALUE_STRING},
    {QSP_KW_SOURCEADDRNPI, "sourceaddrnpi", DB_VALUE_STRING},
    {QSP_KW_DESTADDR, "destaddr", DB_VALUE_STRING},
    {QSP_KW_DESTADDRTON, "destaddrton", DB_VALUE_STRING},
    {QSP_KW_DESTADDRNPI, "destaddrnpi", DB_VALUE_STRING},
    {QSP_KW_DLR, "dlrvalue", DB_VALUE_INT},
    {QSP_KW_MSGTYPE, "msgtype", DB_VALUE_INT},
    {QSP_KW_CHARCODE, "charcode", DB_VALUE_INT},
    {QSP_KW_CONNECTOR, "inconnector", DB_VALUE_STRING},
    {QSP_KW_OUTCONNECTOR, "outconnector", DB_VALUE_STRING},
    {QSP_KW_SMSCID, "smscid", DB_VALUE_STRING},
    {QSP_KW_STARTSECS, "starttime", DB_VALUE_TIME},
    {QSP_KW_STARTMSECS, "startmsecs", DB_VALUE_INT},
    {QSP_KW_ENDSECS, "endtime", DB_VALUE_TIME},
    {QSP_KW_ENDMSECS, "endmsecs", DB_VALUE_INT},
    {QSP_KW_NOTE, "note", DB_VALUE_STRING},
    {QSP_KW_REASON, "reason", DB_VALUE_STRING},
    {QSP_KW_PDUSEQMAX, "npdus", DB_VALUE_INT},
    {QSP_KW_ORIGID, "origid", DB_VALUE_INT},
    {QSP_KW_REASONTEXT, "reasontext", DB_VALUE_STRING},
    {QSP_KW_LASTDLRSECS, "lastdlrsecs", DB_VALUE_INT64},
    {QSP_KW_LASTDLRMSECS, "lastdlrmsecs", DB_VALUE_INT},
    {QSP_KW_BUFFEREDSTATUS, "bufferedstatus", DB_VALUE_INT},
    {QSP_KW_CHARGE, "charge", DB_VALUE_STRING},
    {QSP_KW_CHARGE_COST, "charge_cost", DB_VALUE_STRING},
    {QSP_KW_CHARGE_PRICE_ID, "charge_price_id", DB_VALUE_INT},
    {QSP_KW_CHARGE_COST_PRICE_ID, "charge_cost_price_id", DB_VALUE_INT},
    {QSP_KW_CHARGE_RESELLER, "charge_reseller", DB_VALUE_STRING},
    {QSP_KW_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", DB_VALUE_INT},
    {QSP_KW_MCC, "mcc", DB_VALUE_INT},
    {QSP_KW_MNC, "mnc", DB_VALUE_INT},
    {QSP_KW_DLR_MCC, "dlr_mcc", DB_VALUE_INT},
    {QSP_KW_DLR_MNC, "dlr_mnc", DB_VALUE_INT},
};

// These keys are singled out because column_of accepts them only from a certain schema on.
bool is_operator_code(int key) {
    return key == QSP_KW_MCC || key == QSP_KW_MNC || key == QSP_KW_DLR_MCC || key == QSP_KW_DLR_MNC;
}

// Finds the column for an option by linear search. A null result is no error: walk_one then hands
// the option to other_option, so on a schema below 40 an operator code goes to messageoption
// instead of naming a column the table lacks.
const Column *column_of(int key) {
    // The operator-code columns came with schema 40.
    if (is_operator_code(key) && globalprofile_schema < 40) return nullptr;
    for (const Column &c : COLUMNS)
        if (c.key == key) return &c;
    return nullptr;
}

// Options listed here are stored in messageoption as hex text. append_option_data asks this for
// INSERT and UPDATE alike, so a row keeps one format whichever statement wrote it.
bool is_hex_option(int key) {
    return key == QSP_KW_UDH || key == QSP_KW_HEADER || key == QSP_KW_SMPP_PDU_HEADER ||
           key == QSP_KW_SMPP_PDU_BODY || key == QSP_KW_ORIGINAL_UDH;
}

// Writes two digits per byte, high half first: 0x4F gives '4' and then 'F'.
void append_hex(vbuf_t *out, const char *bytes, int len) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; i++) {
        // Where char is signed, a byte such as 0xE9 would be negative and the shift would index
        // before the digit table; the cast keeps both indexes within 0 to 15.
        auto b = static_cast<unsigned char>(bytes[i]);
        vbuf_appendbyte(out, digits[b >> 4]);
        vbuf_appendbyte(out, digits[b & 0xf]);
    }
}

// Bytes as an upper-case hex text literal.
void append_hex_literal(DBH *dbh, vbuf_t *sql, const char *bytes, int len) {
    // The hex text is built in a scratch buffer first, because the driver's literal builder needs
    // the whole string and its length at once.
    vbuf_t hex;
    vbuf_init0(&hex);
    append_hex(&hex, bytes, len);
    db_appendstring2(dbh, sql, vbuf_notnull(&hex), vbuf_length(&hex));
    vbuf_freeptr(&hex);
}

// Statuses 9-11 never replace a final status 1-7 already stored.
void append_status(DBH *dbh, vbuf_t *sql, int status) {
    if (status < QSP_STATUS_ORPHANED) {
        db_appendint(dbh, sql, status);
        return;
    }
    vbuf_append(sql, "CASE WHEN status<8 THEN status ELSE ");
    db_appendint(dbh, sql, status);
    vbuf_append(sql, " END");
}

void append_id(routelog_lists_t *l, vbuf_t *sql) {
    db_appendstring(l->dbh, sql, qe_id_s(l->qe));
}

void append_option_data(routelog_lists_t *l, vbuf_t *sql, const qsp_option_t *o) {
    if (is_hex_option(o->key)) {
        int len = 0;
        // The explicit length lets binary values contain zero bytes; a missing value becomes an
        // empty literal with length 0.
        const char *v = qsp_option_get2(o, &len);
        append_hex_literal(l->dbh, sql, v ? v : "", v ? len : 0);
    } else {
        db_appendquoted(l->dbh, sql, o, DB_VALUE_STRING);
    }
}

// Chooses INSERT, DELETE or UPDATE for the message text, which has a table of its own and at most
// one row per message id. walk_one has already dropped unchanged options and deleted ones that
// were never stored, so the DELETE branch sees only a body that an earlier write dealt with.
void body_option(routelog_lists_t *l, qsp_option_t *o, bool deleted) {
    int len = 0;
    const char *v = deleted ? nullptr : qsp_option_get2(o, &len);
    vbuf_t *sql = &l->body_sql;
    // body_sql holds a single statement, so whatever was there is discarded before the new one is
    // begun.
    reset_buf(sql);
    if (!l->for_update || o->state == QSP_STATE_NEW) {
        // Never written before (also when the body was left out of an
        // earlier write): an UPDATE would find no row.
        if (v == nullptr || len == 0) return;
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, "messagebody");
        vbuf_append(sql, " (id, data) VALUES (");
        append_id(l, sql);
        vbuf_append(sql, ", ");
        append_hex_literal(l->dbh, sql, v, len);
        vbuf_append(sql, ")");
    } else if (deleted) {
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "messagebody");
        vbuf_append(sql, " WHERE id=");
        append_id(l, sql);
    } else {
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, "messagebody");
        vbuf_append(sql, " SET data=");
        // An existing body that has become empty is overwritten with an empty literal; the row
        // stays.
        append_hex_literal(l->dbh, sql, v ? v : "", v ? len : 0);
        vbuf_append(sql, " WHERE id=");
        append_id(l, sql);
    }
}

// Adds one option to the main routelog statement. Each piece starts with ", " because the builders
// have already written msgid and status, or status alone for an UPDATE, ahead of it.
void column_option(routelog_lists_t *l, const Column &c, const qsp_option_t *o, bool deleted) {
    if (!l->for_update) {
        // Names and values grow in two separate buffers that are joined at the end, so every name
        // added here needs its value added in the same order.
        vbuf_append(&l->insert_sql, ", ");
        vbuf_append(&l->insert_sql, c.name);
        vbuf_append(&l->insert_sql_values, ", ");
        db_appendquoted(l->dbh, &l->insert_sql_values, o, c.type);
        // The time is stored twice, as a database time in starttime and as plain seconds in
        // startsecs; add_time can fall back on the second when reading.
        if (c.key == QSP_KW_STARTSECS) {
            vbuf_append(&l->insert_sql, ", startsecs");
            vbuf_append(&l->insert_sql_values, ", ");
            db_appendint(l->dbh, &l->insert_sql_values, qsp_option_gettime(o, 0));
        } else if (c.key == QSP_KW_ENDSECS) {
            vbuf_append(&l->insert_sql, ", endsecs");
            vbuf_append(&l->insert_sql_values, ", ");
            db_appendint(l->dbh, &l->insert_sql_values, qsp_option_gettime(o, 0));
        }
        return;
    }
    vbuf_append(&l->update_sql, ", ");
    vbuf_append(&l->update_sql, c.name);
    vbuf_append(&l->update_sql, "=");
    db_appendquoted(l->dbh, &l->update_sql, o, c.type);
    if (c.key == QSP_KW_STARTSECS || c.key == QSP_KW_ENDSECS) {
        vbuf_append(&l->update_sql, c.key == QSP_KW_STARTSECS ? ", startsecs=" : ", endsecs=");
        // A deleted option has no time left to report, so its seconds column is set to 0.
        db_appendint(l->dbh, &l->update_sql, deleted ? 0 : qsp_option_gettime(o, 0));
    }
}

// Handles options without a column of their own, each being one messageoption row keyed by message
// id and option key. Deleted keys, changed values and new rows go to three different places, since
// each needs another kind of statement.
void other_option(routelog_lists_t *l, qsp_option_t *o, bool deleted) {
    if (!l->enable_messageoption || o->key == QSP_KW_MESSAGE_NOT_PERSISTED) return;
    if (deleted) {
        if (!l->for_update) return;
        // Only the bare keys are collected here, for example "7, 9"; the update builder later
        // wraps them into one DELETE with an IN list.
        if (vbuf_length(&l->delete_sql_values) > 0) vbuf_append(&l->delete_sql_values, ", ");
        db_appendint(l->dbh, &l->delete_sql_values, o->key);
    } else if (o->state == QSP_STATE_UPDATED) {
        // Each changed option has its own data and so needs its own UPDATE. The buffer is handed
        // to update_externals, whose free function releases it.
        auto *u = vbuf_create(64, 64);
        vbuf_append(u, "UPDATE ");
        db_appendtablename(u, "messageoption");
        vbuf_append(u, " SET data=");
        append_option_data(l, u, o);
        vbuf_append(u, " WHERE optionkey=");
        db_appendint(l->dbh, u, o->key);
        vbuf_append(u, " AND id=");
        append_id(l, u);
        pbuf_append(&l->update_externals, u);
    } else {
        vbuf_t *v = &l->insert_external_sql;
        // Rows are collected as " (id, key, data)" with commas between them, so a single INSERT
        // can store all new options. finish_external_insert puts the statement's beginning in
        // front.
        if (vbuf_length(v) > 0) vbuf_append(v, ",");
        vbuf_append(v, " (");
        append_id(l, v);
        vbuf_append(v, ", ");
        db_appendint(l->dbh, v, o->key);
        vbuf_append(v, ", ");
        append_option_data(l, v, o);
        vbuf_append(v, ")");
    }
}

// Bundles the two values walk_one needs, since the option iterator passes just one pointer
// through.
struct WalkContext {
    routelog_lists_t *l;
    const char *outconname;
};

// Decides for one option whether it must be written and where. Reaching the end marks it SAVED;
// the early returns leave its state as it was.
void walk_one(qsp_option_t *o, void *arg) {
    auto *ctx = static_cast<WalkContext *>(arg);
    routelog_lists_t *l = ctx->l;
    if (o == nullptr) return;
    bool deleted = qsp_option_isdeleted(o) != 0;
    // An option that was added and deleted between two writes has no row, and an INSERT has
    // nothing to remove, so both cases are passed over.
    if (deleted && (!l->for_update || o->state == QSP_STATE_NEW)) return;
    if (!deleted && o->state == QSP_STATE_SAVED) return;
    int key = o->key;
    // These flags tell the insert builder not to add its default for the same column, which would
    // otherwise be named twice in the INSERT.
    if (key == QSP_KW_DESTADDR) l->got_destaddr = 1;
    if (key == QSP_KW_CHARCODE) l->got_charcode = 1;
    // The id and status are written by the builders themselves; treating them as options too would
    // store them a second time.
    if (key == QSP_KW_ID || key == QSP_KW_REMOTEIP || key == QSP_KW_STATUS) return;
    if (key == QSP_KW_MESSAGE) {
        // Returning before the SAVED mark keeps an unwritten body NEW, so a later write with
        // bodies enabled still picks it up and inserts it.
        if (!l->enable_messagebody) return;
        body_option(l, o, deleted);
    } else if (key == QSP_KW_USERNAME || key == QSP_KW_XUSERNAME) {
        // Both keys feed the one username column. The value is only noted here and the builder
        // adds the column after the walk, so with both present the one visited last wins and the
        // column is still named once.
        int len = 0;
        const char *v = deleted ? nullptr : qsp_option_get2(o, &len);
        if (!deleted && (v == nullptr || len == 0)) return;
        if (v != nullptr) {
            reset_buf(&l->username);
            vbuf_append2(&l->username, v, len);
        }
    } else if (const Column *c = column_of(key)) {
        // The caller's connector name takes the outconnector column.
        if (!(key == QSP_KW_OUTCONNECTOR && ctx->outconname != nullptr))
            column_option(l, *c, o, deleted);
    } else {
        other_option(l, o, deleted);
    }
    qsp_option_setstate(o, QSP_STATE_SAVED);
}

// One pass over the message's options (its fixed fields included): the live
// ones, or with l->deleted the deleted ones.
void option_walk(routelog_lists_t *l, const char *outconname) {
    WalkContext ctx{l, outconname};
    qe_foreach_option2(l->qe, walk_one, &ctx, l->deleted);
}

// Prepares the lists for a new build while keeping the caller's settings. Clearing sets dbh to
// null, so it is saved first and put back before any literal is made with it.
void start(routelog_lists_t *l, QE *qe) {
    DBH *dbh = l->dbh;
    int body = l->enable_messagebody, opts = l->enable_messageoption;
    routelog_lists_clear(l);
    l->dbh = dbh;
    l->enable_messagebody = body;
    l->enable_messageoption = opts;
    l->qe = qe;
}

void finish_external_insert(routelog_lists_t *l) {
    // The head is added only when there are rows, because an empty buffer is the sign that nothing
    // is to be run.
    if (vbuf_length(&l->insert_external_sql) == 0) return;
    vbuf_t head;
    vbuf_init0(&head);
    vbuf_append(&head, "INSERT INTO ");
    db_appendtablename(&head, "messageoption");
    vbuf_append(&head, " (id, optionkey, data) VALUES");
    // Puts the head in front of the rows, giving "INSERT INTO ... VALUES (...), (...)".
    vbuf_insertbuf(&l->insert_external_sql, &head);
    vbuf_freeptr(&head);
}

void run(DBH *dbh, const vbuf_t *sql) {
    if (vbuf_length(sql) > 0) dbh_run_sql(dbh, sql);
}

// Runs the collected statements, skipping empty ones. The DELETE has to come before the INSERT:
// when an option was deleted and added again under the same key, the reverse order would remove
// the row just inserted.
void run_lists(routelog_lists_t *l, const vbuf_t *main_sql) {
    run(l->dbh, main_sql);
    run(l->dbh, &l->delete_sql_values);
    run(l->dbh, &l->insert_external_sql);
    for (int i = 0; i < pbuf_size(&l->update_externals); i++)
        run(l->dbh, static_cast<vbuf_t *>(pbuf_getat(&l->update_externals, i)));
    run(l->dbh, &l->body_sql);
}

// Iterator callback that sets the bool behind arg and never clears it, so one hit is enough for
// the whole walk.
void note_not_new(qsp_option_t *o, void *arg) {
    if (o != nullptr && o->state != QSP_STATE_NEW) *static_cast<bool *>(arg) = true;
}

// Tells whether an earlier write has already handled this message. Deleted options are looked at
// too, as the only trace of that write may be an option removed since.
bool any_not_new(QE *qe) {
    bool found = false;
    qe_foreach_option2(qe, note_not_new, &found, 0);
    if (!found) qe_foreach_option2(qe, note_not_new, &found, 1);
    return found;
}

// Carries out one complete SQL write: fetch a handle, build, run, clean up, release. The handle is
// held throughout because the literals are built with its driver.
void sql_write(QE *qe, int status, const char *outconname, int body, int opts, bool update) {
    DBH *dbh = dbh_fetch(globalprofile);
    // Without a handle nothing has been built yet, so the options keep their states and a later
    // write still sends them.
    if (dbh == nullptr) return;
    routelog_lists_t l;
    routelog_lists_init(&l);
    l.dbh = dbh;
    l.enable_messagebody = body;
    l.enable_messageoption = opts;
    if (update) {
        routelog_lists_build_update_sql(&l, qe, status, outconname);
        run_lists(&l, &l.update_sql);
    } else {
        routelog_lists_build_insert_sql(&l, qe, status, outconname);
        run_lists(&l, &l.insert_sql);
    }
    routelog_lists_clear(&l);
    // Clearing only empties the list of UPDATE statements; the list's own storage has to be
    // released separately.
    pbuf_destroy(&l.update_externals);
    dbh_release(dbh);
}

// Accepts 1 to 20 digits, or 36 characters with dashes at positions 8, 13, 18 and 23 and hex
// digits elsewhere. "12 " fails because the blank is no digit and the length is not 36.
bool valid_id(const char *id) {
    if (id == nullptr) return false;
    size_t n = strlen(id);
    if (n == 0) return false;
    bool digits = true;
    for (size_t i = 0; i < n; i++)
        if (!isdigit(static_cast<unsigned char>(id[i]))) digits = false;
    // An all-digit id is settled here by its length, so 36 digits in a row are refused and never
    // reach the UUID test.
    if (digits) return n <= 20;
    if (n != 36) return false;
    for (size_t i = 0; i < n; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !isxdigit(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
}

routelogentry_t *entry_create(const char *id) {
    // Uses calloc and strdup, which is why routelogentry_free releases the entry and its id with
    // plain free.
    auto *e = static_cast<routelogentry_t *>(calloc(1, sizeof(routelogentry_t)));
    e->id = strdup(id);
    qsp_oh_init(&e->oh, 16);
    return e;
}

// Marks the option at the end of the list, so it must be called straight after an add. The add
// helpers return early on an empty field, before anything is appended or marked.
void add_saved(routelogentry_t *e) {
    pbuf_t *opts = &e->oh.options;
    auto *o = static_cast<qsp_option_t *>(pbuf_getat(opts, pbuf_size(opts) - 1));
    if (o) qsp_option_setstate(o, QSP_STATE_SAVED);
}

// Copies nothing for a null or empty column, so the caller sees the option as absent and not as an
// empty text.
void add_text(routelogentry_t *e, int key, dbrow_t *row, int n) {
    vbuf_t *f = dbrow_field(row, n);
    if (f == nullptr || vbuf_length(f) == 0) return;
    qsp_option_addbuf(&e->oh, key, f);
    add_saved(e);
}

// Tests the field before converting it, so a null column stays absent and does not turn up as 0.
void add_int(routelogentry_t *e, int key, dbrow_t *row, int n) {
    vbuf_t *f = dbrow_field(row, n);
    if (f == nullptr || vbuf_length(f) == 0) return;
    qsp_option_addint(&e->oh, key, dbrow_int(row, n, 0));
    add_saved(e);
}

// Reads a time from column n, or from column fallback when n is null or empty; a negative fallback
// means there is no second choice.
void add_time(routelogentry_t *e, int key, dbrow_t *row, int n, int fallback) {
    vbuf_t *f = dbrow_field(row, n);
    if (f == nullptr || vbuf_length(f) == 0) {
        if (fallback < 0) return;
        // n itself is changed, since the conversion below reads the column by number again.
        n = fallback;
        f = dbrow_field(row, n);
        if (f == nullptr || vbuf_length(f) == 0) return;
    }
    qsp_option_addtime(&e->oh, key, static_cast<time_t>(dbrow_int64(row, n, 0)));
    add_saved(e);
}

// Reads one routelog row into a new entry that the caller must free; null means no handle, no
// result or no row.
routelogentry_t *sql_find(const char *id) {
    vbuf_t sql;
    vbuf_init0(&sql);
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return nullptr;
    // The add calls below address fields by their position in this list, counted from 0: startsecs
    // is 1, charcode is 21. A new column belongs at the end, or every later number has to move.
    vbuf_append(&sql,
                "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, "
                "sourceaddr, destaddr, reason, note, smscid, inconnector, outconnector, "
                "reasontext, npdus, msgtype, origid, unix_timestamp(starttime), "
                "unix_timestamp(endtime), lastdlrsecs, charcode FROM ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, 0);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    dbrow_t *row = r != nullptr ? dbresult_fetchrow(r) : nullptr;
    if (row == nullptr) {
        dbresult_free(r);
        return nullptr;
    }
    routelogentry_t *e = entry_create(id);
    // Column 18 is the converted starttime and 1 is startsecs: if the first is null, the plain
    // seconds are used. The end time does the same with 19 and 3.
    add_time(e, QSP_KW_STARTSECS, row, 18, 1);
    add_time(e, QSP_KW_ENDSECS, row, 19, 3);
    add_int(e, QSP_KW_STARTMSECS, row, 2);
    add_int(e, QSP_KW_ENDMSECS, row, 4);
    add_int(e, QSP_KW_STATUS, row, 5);
    add_text(e, QSP_KW_USERNAME, row, 6);
    add_text(e, QSP_KW_SOURCEADDR, row, 7);
    add_text(e, QSP_KW_DESTADDR, row, 8);
    add_text(e, QSP_KW_REASON, row, 9);
    add_text(e, QSP_KW_NOTE, row, 10);
    add_text(e, QSP_KW_SMSCID, row, 11);
    add_text(e, QSP_KW_CONNECTOR, row, 12);
    add_text(e, QSP_KW_OUTCONNECTOR, row, 13);
    add_text(e, QSP_KW_REASONTEXT, row, 14);
    add_int(e, QSP_KW_PDUSEQMAX, row, 15);
    add_int(e, QSP_KW_MSGTYPE, row, 16);
    add_text(e, QSP_KW_ORIGID, row, 17);
    add_time(e, QSP_KW_LASTDLRSECS, row, 20, -1);
    add_int(e, QSP_KW_CHARCODE, row, 21);
    dbresult_free(r);
    return e;
}

}  // namespace

extern "C" {

int routelog_is_sql(void) {
    return routelogdb.load();
}

int routelog_get_maxsize(void) {
    return routelog_maxsize.load();
}

int routelog_init(void) {
    // In SQL mode the local status records are not used, so they are not opened.
    if (routelogdb.load()) return 0;
    return qeinfo_db_init();
}

// Takes both settings from the configuration and publishes them for all other calls, which read
// them afresh each time.
void routelog_refresh(dynconf3_t *dc3) {
    int64_t size = dynconf3_get_long_value(dc3, CONF_ROUTELOGSIZE, ROUTELOG_DEFAULT_MAXSIZE);
    // Values that do not fit an int fall back to the default, so -5 and 3000000000 both give
    // 100000. A 0 passes and switches local recording off.
    if (size < 0 || size > INT32_MAX) size = ROUTELOG_DEFAULT_MAXSIZE;
    int sqlmode = dynconf3_get_long_value(dc3, CONF_ROUTELOGDB, 0) > 0 ? 1 : 0;
    // Any value above 0 would do for SQL mode, where no trimming takes place: it keeps a
    // configured size of 0 from making add and update return early.
    if (sqlmode) size = 100;
    routelogdb.store(sqlmode);
    routelog_maxsize.store(static_cast<int>(size));
    xlog(XLOG_DEBUG, "%s: routelog size=%d\n", __func__, static_cast<int>(size));
}

// Checks SQL mode by fetching one handle and giving it back. On failure routelogdb is set to 0, so
// later calls take the local branch.
int routelog_load(void) {
    if (!routelogdb.load()) return 0;
    if (globalprofile == nullptr) {
        xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", __func__);
        routelogdb.store(0);
        return -1;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) {
        xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", __func__);
        routelogdb.store(0);
        return -1;
    }
    dbh_release(dbh);
    return 0;
}

void routelog_destroy(void) {
    qeinfo_db_shutdown();
}

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption) {
    if (qe == nullptr || routelog_maxsize.load() == 0) return;
    // An INSERT would collide with the record of a message stored earlier, so such a message is
    // passed on as an update.
    if (any_not_new(qe)) {
        routelog_update(qe, status, outconname, enable_messagebody, enable_messageoption);
        return;
    }
    int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, 1);
    // Messages of these two types get no first record. The test comes after the hand-over above,
    // so it does not hold back updates.
    if (msgtype == 15 || msgtype == 20) return;
    xlog(XLOG_DEBUG, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
    if (routelogdb.load()) {
        sql_write(qe, status, outconname, enable_messagebody, enable_messageoption, false);
    } else {
        qeinfo_db_update(qe, status);
        // Trimming follows each local addition, which keeps the records near the limit; it is also
        // given the message's start time.
        qeinfo_db_trim(routelog_maxsize.load(),
                       static_cast<time_t>(qe_option_gettime(qe, QSP_KW_STARTSECS, 0)));
    }
}

void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption) {
    if (qe == nullptr || routelog_maxsize.load() == 0) return;
    xlog(XLOG_DEBUG, "%s: id=%s status=%d flags=0x%x\n", __func__, qe_id_s(qe), status,
         static_cast<unsigned>(qe->flags));
    // A part carrying this flag gets no update of its own in either mode.
    if (qe->flags & QE_FLAG_MERGED_PART) return;
    if (routelogdb.load())
        sql_write(qe, status, outconname, enable_messagebody, enable_messageoption, true);
    else
        qeinfo_db_update(qe, status);
}

// Applies a delivery result by message id alone, without the message itself. The local store takes
// just the status; SQL also records when the report came and the optional counts.
void routelog_updatestatus(const char *id, const dlrinfo_t *info) {
    if (id == nullptr || info == nullptr || routelog_maxsize.load() == 0) return;
    int status = info->status;
    if (!routelogdb.load()) {
        qeinfo_db_set_status(id, status);
        return;
    }
    // The column is numeric: a text such as "12 " would still match row 12.
    if (!valid_id(id)) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    time_t secs = 0;
    long msecs = 0;
    // The clock is read once, so the report time and the end time written below are the same
    // instant.
    xgettime(&secs, &msecs);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " SET status=");
    append_status(dbh, &sql, status);
    vbuf_append(&sql, ", lastdlrsecs=");
    db_appendint(dbh, &sql, secs);
    vbuf_append(&sql, ", lastdlrmsecs=");
    db_appendint(dbh, &sql, msecs);
    // A negative bufferedstatus, like an npdus of 0 below, means the report did not carry it; the
    // stored column is then left alone.
    if (info->bufferedstatus >= 0) {
        vbuf_append(&sql, ", bufferedstatus=");
        db_appendint(dbh, &sql, info->bufferedstatus);
    }
    if (info->npdus > 0) {
        vbuf_append(&sql, ", npdus=");
        db_appendint(dbh, &sql, info->npdus);
    }
    // This status also ends the message, so all three end columns are set together and the
    // database time agrees with the plain seconds.
    if (status == QSP_STATUS_ORPHANED) {
        vbuf_append(&sql, ", endtime=");
        db_appendtime(dbh, &sql, secs);
        vbuf_append(&sql, ", endsecs=");
        db_appendint(dbh, &sql, secs);
        vbuf_append(&sql, ", endmsecs=");
        db_appendint(dbh, &sql, msecs);
    }
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    dbh_run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
}

// Returns an entry that the caller must release with routelogentry_free. The local store can fill
// in only status and username; the SQL branch supplies many more options.
routelogentry_t *routelog_find(const char *id) {
    if (!valid_id(id)) return nullptr;
    if (routelogdb.load()) {
        routelogentry_t *e = sql_find(id);
        if (e != nullptr)
            xlog(XLOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %d\n", __func__, id,
                 qsp_oh_get(&e->oh, QSP_KW_USERNAME) ? qsp_oh_get(&e->oh, QSP_KW_USERNAME) : "",
                 qsp_oh_getint(&e->oh, QSP_KW_STATUS, 0));
        return e;
    }
    qeinfo_t q;
    qeinfo_init(&q);
    if (!qeinfo_db_find(id, &q)) {
        // The work record is destroyed on the failure path as well, to match its init.
        qeinfo_destroy(&q);
        return nullptr;
    }
    routelogentry_t *e = entry_create(id);
    qsp_option_addint(&e->oh, QSP_KW_STATUS, q.status);
    add_saved(e);
    if (vbuf_length(q.username) > 0) {
        qsp_option_addbuf(&e->oh, QSP_KW_USERNAME, q.username);
        add_saved(e);
    }
    qeinfo_destroy(&q);
    return e;
}

void routelogentry_free(routelogentry_t *entry) {
    if (entry == nullptr) return;
    free(entry->id);
    qsp_oh_destroy(&entry->oh);
    free(entry);
}

// Also sets the caller's pointer to null, so a second call with the same pointer does nothing.
void routelogentry_free_ptr(routelogentry_t **pentry) {
    if (pentry == nullptr) return;
    routelogentry_free(*pentry);
    *pentry = nullptr;
}

// Has to come before the first clear or build, since those release whatever the buffers point to.
void routelog_lists_init(routelog_lists_t *l) {
    // Must stay first: run after the calls below, it would wipe the free function that lets the
    // list own its UPDATE statements.
    memset(l, 0, sizeof *l);
    pbuf_init(&l->update_externals, 4, 8, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (vbuf_t *vb : {&l->username, &l->insert_sql, &l->body_sql, &l->insert_external_sql,
                       &l->insert_sql_values, &l->update_sql, &l->delete_sql_values})
        vbuf_init0(vb);
}

// Empties the lists for reuse but leaves the two enable settings. The message and handle are
// merely forgotten, as they belong to the caller.
void routelog_lists_clear(routelog_lists_t *l) {
    pbuf_clear(&l->update_externals);
    for (vbuf_t *vb : {&l->username, &l->insert_sql, &l->body_sql, &l->insert_external_sql,
                       &l->insert_sql_values, &l->update_sql, &l->delete_sql_values})
        reset_buf(vb);
    l->deleted = l->for_update = l->got_destaddr = l->got_charcode = 0;
    l->qe = nullptr;
    l->dbh = nullptr;
}

// Builds the statements for a first write. For a message with no options and status 1, the columns
// are msgid, status, charcode, destaddr and the values are the id, 1, 0 and ''.
void routelog_lists_build_insert_sql(routelog_lists_t *l, QE *qe, int status,
                                     const char *outconname) {
    start(l, qe);
    vbuf_append(&l->insert_sql, "INSERT INTO ");
    db_appendtablename(&l->insert_sql, "routelog");
    vbuf_append(&l->insert_sql, " (msgid, status");
    append_id(l, &l->insert_sql_values);
    vbuf_append(&l->insert_sql_values, ", ");
    db_appendint(l->dbh, &l->insert_sql_values, status);
    option_walk(l, outconname);
    // A text's coding is an integer field: only the walk knows whether it
    // wrote the column.
    if (!l->got_charcode) {
        vbuf_append(&l->insert_sql, ", charcode");
        vbuf_append(&l->insert_sql_values, ", 0");
    }
    if (vbuf_length(&l->username) > 0) {
        vbuf_append(&l->insert_sql, ", username");
        vbuf_append(&l->insert_sql_values, ", ");
        db_append_vbuf(l->dbh, &l->insert_sql_values, &l->username);
    }
    if (!l->got_destaddr) {
        vbuf_append(&l->insert_sql, ", destaddr");
        vbuf_append(&l->insert_sql_values, ", ''");
    }
    // walk_one leaves the message's own connector option out when a name is given, so the column
    // appears once.
    if (outconname != nullptr) {
        vbuf_append(&l->insert_sql, ", outconnector");
        vbuf_append(&l->insert_sql_values, ", ");
        db_appendstring(l->dbh, &l->insert_sql_values, outconname);
    }
    vbuf_append(&l->insert_sql, ") VALUES (");
    // The two halves are joined only now, when nothing more can add a column.
    vbuf_appendbuf(&l->insert_sql, &l->insert_sql_values);
    vbuf_append(&l->insert_sql, ")");
    finish_external_insert(l);
}

// Builds the statements for a message that already has a record; only options changed since the
// last write add to them.
void routelog_lists_build_update_sql(routelog_lists_t *l, QE *qe, int status,
                                     const char *outconname) {
    start(l, qe);
    // Must be set after start, which clears it, and before the walks, which choose between INSERT
    // and UPDATE by it.
    l->for_update = 1;
    vbuf_append(&l->update_sql, "UPDATE ");
    db_appendtablename(&l->update_sql, "routelog");
    vbuf_append(&l->update_sql, " SET status=");
    append_status(l->dbh, &l->update_sql, status);
    if (outconname != nullptr) {
        vbuf_append(&l->update_sql, ", outconnector=");
        db_appendstring(l->dbh, &l->update_sql, outconname);
    }
    // Live and deleted options come from separate walks: the first collects new and changed
    // values, the second what has to be removed.
    l->deleted = 0;
    option_walk(l, outconname);
    l->deleted = 1;
    option_walk(l, outconname);
    l->deleted = 0;
    if (vbuf_length(&l->username) > 0) {
        vbuf_append(&l->update_sql, ", username=");
        db_append_vbuf(l->dbh, &l->update_sql, &l->username);
    }
    vbuf_append(&l->update_sql, " WHERE msgid=");
    append_id(l, &l->update_sql);
    // Turns the collected keys into one statement: "7, 9" becomes DELETE FROM ... WHERE id=... AND
    // optionkey IN (7, 9).
    if (vbuf_length(&l->delete_sql_values) > 0) {
        vbuf_t head;
        vbuf_init0(&head);
        vbuf_append(&head, "DELETE FROM ");
        db_appendtablename(&head, "messageoption");
        vbuf_append(&head, " WHERE id=");
        append_id(l, &head);
        vbuf_append(&head, " AND optionkey IN (");
        vbuf_insertbuf(&l->delete_sql_values, &head);
        vbuf_append(&l->delete_sql_values, ")");
        vbuf_freeptr(&head);
    }
    finish_external_insert(l);
}

}  // extern "C"
