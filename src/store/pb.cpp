// pb: phonebooks. See pb.h.
#include "store/pb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/charset.h"
#include "foundation/log.h"
#include "message/qsp.h"
#include "store/db.h"

namespace {

// Turns phonebook requests held as option lists into SQL on the tables pb (books) and pbentry
// (their entries), and turns listings back into options. Changes go through pb_action, which
// checks the options, then for non-administrators the rights on the book, and only then builds and
// runs one statement; pb_genlist_to does the reading. Both borrow a database handle from
// globalprofile and give it back before they return. The RC_ values and the status of the executed
// statement share one return code, so a caller sees a refused request and a database error in the
// same place.
constexpr int RC_OK = 0;
constexpr int RC_ARG = 2;
constexpr int RC_DENIED = 10;
constexpr int RC_DB = 14;

// Statement text under construction. The destructor frees the buffer, so early returns and the
// nested id buffers in pb_action need no cleanup of their own; copying is disabled because two
// owners would free the same buffer.
struct Sql {
    vbuf_t vb;
    Sql() { vbuf_init0(&vb); }
    ~Sql() { vbuf_freeptr(&vb); }
    Sql(const Sql &) = delete;
    Sql &operator=(const Sql &) = delete;
    void add(const char *s) { vbuf_append(&vb, s); }
    void table(const char *name) { db_appendtablename(&vb, name); }
};

// A decimal integer option; false when absent or not a plain integer.
bool int_option(const qsp_oh_t *oh, int key, int64_t *out) {
    const char *v = qsp_oh_get(oh, key);
    // An empty value is refused here because strtoll would turn it into 0 without setting errno.
    if (v == nullptr || *v == '\0') return false;
    const char *p = v;
    if (*p == '-') p++;
    if (*p == '\0') return false;
    // Stricter than strtoll, which also takes leading blanks and a plus sign: "-12" passes, while
    // "+12", " 12", "12x" and a lone "-" do not.
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    // The digits are already checked, so what errno catches here is a number beyond the range of
    // long long. out is written only on success.
    if (errno != 0 || *end != '\0') return false;
    *out = n;
    return true;
}

// Tests presence only: an option that is there with an empty value counts, so the required text
// fields may be empty.
bool has(const qsp_oh_t *oh, int key) {
    return qsp_oh_get(oh, key) != nullptr;
}

// Appends an option's value as an SQL string, by its length rather than up to a terminator. An
// absent option becomes an empty string, which keeps the number of values in step with the column
// list.
void text(DBH *dbh, Sql &sql, const qsp_oh_t *oh, int key) {
    int len = 0;
    const char *v = qsp_oh_get2(oh, key, &len);
    db_appendstring2(dbh, &sql.vb, v ? v : "", v ? len : 0);
}

// The statement's status, 14 without a result.
int run(DBH *dbh, Sql &sql) {
    dbresult_t *r = dbh_fetch_sql(dbh, &sql.vb, CHARCODE_ISO88591);
    if (r == nullptr) return RC_DB;
    // The status is copied out first because r is gone after the free.
    int err = r->err;
    dbresult_free(r);
    return err;
}

// 1 when username owns the book (querytype 1) or the entry's book (2).
bool owns(DBH *dbh, int64_t id, int querytype, const char *username) {
    Sql sql;
    if (querytype == 1) {
        sql.add("SELECT pbid FROM ");
        sql.table("pb");
        sql.add(" WHERE pbid=");
        db_appendint(dbh, &sql.vb, id);
        sql.add(" AND username=");
    } else {
        sql.add("SELECT pb1.pbid FROM ");
        sql.table("pb");
        sql.add(" pb1, ");
        sql.table("pbentry");
        sql.add(" pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=");
        db_appendint(dbh, &sql.vb, id);
        sql.add(" AND pb1.username=");
    }
    db_appendstring(dbh, &sql.vb, username ? username : "");
    dbresult_t *r = dbh_fetch_sql(dbh, &sql.vb, CHARCODE_ISO88591);
    // A failed query counts as not owned, so a database error here refuses the change instead of
    // letting it through.
    bool found = r != nullptr && r->nrows > 0;
    dbresult_free(r);
    return found;
}

}  // namespace

extern "C" {

// The id is a book id for querytype 1 and an entry id for 2, where the join leads from the entry
// to its book. Gives 0 for a bad argument, a missing row or a failed query, so 0 alone does not
// tell these apart.
int pb_gettype(DBH *dbh, int64_t pbid, int querytype) {
    if (dbh == nullptr || (querytype != 1 && querytype != 2)) return 0;
    Sql sql;
    if (querytype == 1) {
        sql.add("SELECT pbtype FROM ");
        sql.table("pb");
        sql.add(" WHERE pbid=");
    } else {
        sql.add("SELECT pbtype FROM ");
        sql.table("pb");
        sql.add(" pb1, ");
        sql.table("pbentry");
        sql.add(" pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=");
    }
    db_appendint(dbh, &sql.vb, pbid);
    dbresult_t *r = dbh_fetch_sql(dbh, &sql.vb, CHARCODE_ISO88591);
    dbrow_t *row = r != nullptr ? dbresult_fetchrow(r) : nullptr;
    int type = row != nullptr ? dbrow_int(row, 0, 0) : 0;
    dbresult_free(r);
    return type;
}

int pb_action(const qsp_oh_t *oh, int operation, const char *username, int isadmin) {
    // This range check is what lets the default branch of the switch below stand for PB_REMOVE.
    if (oh == nullptr || operation < PB_CREATE || operation > PB_REMOVE) return RC_ARG;
    int64_t pbid = 0, pbtype = 0;
    if (operation == PB_CREATE) {
        if (!has(oh, QSP_KW_PBTYPE) || !has(oh, QSP_KW_PBNAME)) return RC_ARG;
        if (!int_option(oh, QSP_KW_PBTYPE, &pbtype)) return RC_ARG;
        // Type 1 is the shared kind, which pb_genlist_to shows to every user, so only an
        // administrator may create one.
        if (pbtype == 1 && !isadmin) return RC_DENIED;
    } else {
        if (!has(oh, QSP_KW_PBID)) return RC_ARG;
        if (operation == PB_ADD || operation == PB_UPDATE) {
            if (!has(oh, QSP_KW_COMPANY) || !has(oh, QSP_KW_NAME) || !has(oh, QSP_KW_DESTADDR))
                return RC_ARG;
        }
        // For PB_UPDATE and PB_REMOVE this option carries the id of an entry, not of a book,
        // although the variable is pbid throughout.
        if (!int_option(oh, QSP_KW_PBID, &pbid)) return RC_ARG;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return RC_DB;
    int rc = RC_OK;
    if (!isadmin && operation != PB_CREATE) {
        // A non-administrator changes only its own books: a shared book, a
        // book of another user and a missing one are all refused.
        int querytype = (operation == PB_DELETE || operation == PB_ADD) ? 1 : 2;
        if (pb_gettype(dbh, pbid, querytype) == 1 || !owns(dbh, pbid, querytype, username))
            rc = RC_DENIED;
    }
    if (rc == RC_OK) {
        Sql sql;
        switch (operation) {
            case PB_CREATE: {
                Sql id;
                db_appendid(dbh, &id.vb, "pb");
                sql.add("INSERT INTO ");
                sql.table("pb");
                // When db_appendid yields an id, it goes in as the first value; when it yields
                // nothing, the id column is left out of the insert and filling it is left to the
                // database. Column list and values must change together in both branches.
                if (vbuf_length(&id.vb) > 0) {
                    sql.add(" (pbid, pbtype, pbname, username) VALUES (");
                    vbuf_appendbuf(&sql.vb, &id.vb);
                    sql.add(",");
                } else {
                    sql.add(" (pbtype, pbname, username) VALUES (");
                }
                db_appendint(dbh, &sql.vb, pbtype);
                sql.add(", ");
                text(dbh, sql, oh, QSP_KW_PBNAME);
                sql.add(", ");
                db_appendstring(dbh, &sql.vb, username ? username : "");
                sql.add(")");
                break;
            }
            case PB_DELETE:
                sql.add("DELETE FROM ");
                sql.table("pb");
                sql.add(" WHERE pbid=");
                db_appendint(dbh, &sql.vb, pbid);
                break;
            case PB_ADD: {
                Sql id;
                db_appendid(dbh, &id.vb, "pbentry");
                sql.add("INSERT INTO ");
                sql.table("pbentry");
                if (vbuf_length(&id.vb) > 0) {
                    sql.add(" (id, pbid, company, name, destaddr) VALUES (");
                    vbuf_appendbuf(&sql.vb, &id.vb);
                    sql.add(",");
                } else {
                    sql.add(" (pbid, company, name, destaddr) VALUES (");
                }
                db_appendint(dbh, &sql.vb, pbid);
                sql.add(", ");
                text(dbh, sql, oh, QSP_KW_COMPANY);
                sql.add(", ");
                text(dbh, sql, oh, QSP_KW_NAME);
                sql.add(", ");
                text(dbh, sql, oh, QSP_KW_DESTADDR);
                sql.add(")");
                break;
            }
            case PB_UPDATE:
                sql.add("UPDATE ");
                sql.table("pbentry");
                sql.add(" SET company=");
                text(dbh, sql, oh, QSP_KW_COMPANY);
                sql.add(", name=");
                text(dbh, sql, oh, QSP_KW_NAME);
                sql.add(", destaddr=");
                text(dbh, sql, oh, QSP_KW_DESTADDR);
                sql.add(" WHERE id=");
                db_appendint(dbh, &sql.vb, pbid);
                break;
            default:
                sql.add("DELETE FROM ");
                sql.table("pbentry");
                sql.add(" WHERE id=");
                db_appendint(dbh, &sql.vb, pbid);
                break;
        }
        rc = run(dbh, sql);
    }
    // Every path that obtained the handle comes through here; the earlier returns all happen
    // before dbh_fetch.
    dbh_release(dbh);
    return rc;
}

void pb_genlist_to(const qsp_oh_t *oh, const char *username, int isadmin, qsp_oh_t *newoh) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (newoh == nullptr) return;
    int64_t pbid = 0;
    bool entries = oh != nullptr && has(oh, QSP_KW_PBID);
    if (entries && !int_option(oh, QSP_KW_PBID, &pbid)) {
        qsp_option_addint(newoh, QSP_KW_RETCODE, RC_ARG);
        return;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    Sql sql;
    if (!entries) {
        sql.add("SELECT pbid, pbtype, pbname FROM ");
        sql.table("pb");
        if (!isadmin) {
            sql.add(" WHERE username=");
            db_appendstring(dbh, &sql.vb, username ? username : "");
            // A user sees the books under its own name plus all shared ones; an administrator's
            // query has no condition.
            sql.add(" OR pbtype=1");
        }
    } else {
        sql.add("SELECT id, company, name, destaddr FROM ");
        sql.table("pbentry");
        sql.add(" WHERE pbid=");
        db_appendint(dbh, &sql.vb, pbid);
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql.vb, CHARCODE_ISO88591);
    dbh_release(dbh);
    if (r == nullptr) {
        qsp_option_addint(newoh, QSP_KW_RETCODE, RC_DB);
        return;
    }
    xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, r->err);
    qsp_option_addint(newoh, QSP_KW_RETCODE, r->err);
    static const int book_keys[] = {QSP_KW_PBID, QSP_KW_PBTYPE, QSP_KW_PBNAME};
    // The entry's own id goes out as QSP_KW_PBID, the option in which pb_action expects it for an
    // update or removal.
    static const int entry_keys[] = {QSP_KW_PBID, QSP_KW_COMPANY, QSP_KW_NAME, QSP_KW_DESTADDR};
    const int *keys = entries ? entry_keys : book_keys;
    int nkeys = entries ? 4 : 3;
    while (dbrow_t *row = dbresult_fetchrow(r)) {
        for (int i = 0; i < nkeys; i++) {
            vbuf_t *f = dbrow_field(row, i);
            // Rows are flattened into one list after the return code: two books give PBID, PBTYPE,
            // PBNAME, PBID, PBTYPE, PBNAME. A missing field is added as empty text so that each
            // row keeps its 3 or 4 options.
            qsp_option_add2(newoh, keys[i], f ? vbuf_tostring(f) : "", f ? vbuf_length(f) : 0);
        }
    }
    dbresult_free(r);
}

}  // extern "C"
