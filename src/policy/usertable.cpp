// usertable: users read from a connector's SQL user table (see usertable.h).
#include "policy/usertable.h"

#include <crypt.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cctype>
#include <cstdint>
#include <string>
#include <strings.h>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/charset.h"
#include "foundation/timeutil.h"
#include "foundation/tree.h"
#include "policy/ipaccess.h"
#include "policy/throttle.h"
#include "store/db.h"
#include "store/sat.h"

namespace usertable_msg {
// The callers pass their arguments in the exact order of these conversions, so a changed format
// needs its xlog call changed with it. Apart from FOUND_SESSIONS, which has the function name
// alone, the formats start with the function name and then the nameno or connector name.
constexpr const char *NO_PROFILE = "%s: %s Can't find dbqueue `%s'!\n";
constexpr const char *READ = "%s: %s user `%s' id %d flags 0x%02x group %s maxsessions %d\n";
constexpr const char *RELOAD_ENTER = "%s: %s enter, dbprofile `%s', user %s\n";
constexpr const char *RELOADED =
    "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s\n";
constexpr const char *CREDIT_RESULT = "%s: %s user %s returns `%s' (%d) for query `%s'\n";
constexpr const char *BAD_CRYPT_FORMAT =
    "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 crypt' for "
    "details.\n";
constexpr const char *CRYPT_MISMATCH =
    "%s: %s given password does not match the contents in the crypt_password column\n";
constexpr const char *CRYPT_FAILED = "%s: %s key `%s' salt `%s' failed with errno %d\n";
constexpr const char *CRYPT_RESULT = "%s: %s incoming key, encrypted => `%s'\n";
constexpr const char *VALIDATE_ENTER = "%s: %s enter user %s with flags 0x%02x\n";
constexpr const char *BAD_CERT = "%s: %s Invalid SSL certificate for user `%s'\n";
constexpr const char *FOUND_SESSIONS = "%s: Found %d sessions for `%s' at %p, max %d\n";
constexpr const char *BAD_ADDRESS = "%s: %s Invalid connection from IP `%s' for user `%s'\n";
constexpr const char *LOCKED_UNTIL = "%s: %s Locked until %ld, now is %ld, will return %d\n";
constexpr const char *UPDATE_ENTER = "%s: %s enter user %s\n";
constexpr const char *UPDATE_EXIT = "%s: %s exit, ret=%d\n";
constexpr const char *OUTSIDE = "%s: %s file `%s' of user `%s' is not under VORNDIR; ignored\n";
constexpr const char *IMPERSONATE = "%s: %s impersonate `%s'\n";
constexpr const char *TOO_MANY_SESSIONS = "%s: %s Already have %d sessions for user %s\n";
}  // namespace usertable_msg

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// Used with LOCK_AFTER_FAILURES by usertable_validate: a third failure in a row at time 1000 sets
// lockeduntil to 1060.
constexpr int LOCK_SECONDS = 60;
constexpr int LOCK_AFTER_FAILURES = 3;
// Bit of accessuser_t's perms that usertable_login tests before it lets a user act as another one.
constexpr int PERM_IMPERSONATE = 0x40000;

// Null means the real clock. It is atomic because usertable_set_clock may swap it while logins on
// other threads read it.
std::atomic<time_t (*)(void)> test_clock{nullptr};

// The pointer is loaded once, so the one tested is also the one called even when the clock is
// swapped in between.
time_t wall_now() {
    time_t (*c)(void) = test_clock.load();
    return c != nullptr ? c() : xgetsecs2("usertable");
}

// Passing null to a %s conversion or to std::string is undefined, so optional texts go through
// here first.
const char *nz(const char *s) {
    return s != nullptr ? s : "";
}

// Null stays null. Running out of memory ends the process, so callers don't check for it. The copy
// is released with free().
char *dupstr(const char *s) {
    if (s == nullptr) return nullptr;
    char *p = strdup(s);
    if (p == nullptr) abort();
    return p;
}

// A text field of a row; "" for NULL or empty.
std::string field(dbrow_t *row, int n) {
    // The length is passed along, so a value with a zero byte in it isn't cut short there.
    vbuf_t *v = row != nullptr ? dbrow_field(row, n) : nullptr;
    return v != nullptr ? std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)))
                        : std::string();
}

// Tells a missing value from one that is there but zero or empty, which field() and dbrow_int()
// with a default can't do.
bool has_field(dbrow_t *row, int n) {
    return row != nullptr && dbrow_field(row, n) != nullptr;
}

// Replaces a text the record owns. An empty value is stored as null, so code reading the record
// tests for null and not for "". As v is a string of its own, freeing the slot first can't destroy
// it.
void set_text(char **slot, const std::string &v) {
    free(*slot);
    *slot = v.empty() ? nullptr : dupstr(v.c_str());
}

// The schema version the optional columns depend on; one not read yet (no
// start-up check ran) is taken as the current one.
int schema() {
    // The queries compare this with 41 (expires_at), 42 (crypt_password), 46 (valid_sources) and
    // 47 (throttle), so an unread version selects the full set of columns.
    return globalprofile_schema < 0 ? 47 : globalprofile_schema;
}

// Holds a database handle for one scope. The fetch can yield null, so users test dbh before they
// build any SQL. Keep it a plain local: a copy would release the same handle twice.
struct dbh_guard {
    DBH *dbh;
    explicit dbh_guard(dbprofile_t *p) : dbh(dbh_fetch(p)) {}
    ~dbh_guard() {
        if (dbh != nullptr) dbh_release(dbh);
    }
};

// Frees the SQL text on every way out of the scope, the early returns included.
struct vbuf_guard {
    vbuf_t vb;
    vbuf_guard() { vbuf_init0(&vb); }
    ~vbuf_guard() { vbuf_freeptr(&vb); }
};

// Appends twelve columns whose order is a contract with apply_reloadable, which reads them by
// offset 0 to 11. A new column goes at the end, and the positions that callers use after this
// block then move too.
void append_reloadable_columns(vbuf_t *sql) {
    vbuf_append(sql,
                ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr,u.throughput"
                ",u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
    // An older schema gets a literal NULL in the column's place, so the offsets stay the same
    // whatever the version.
    vbuf_append(sql, schema() >= 46 ? ", u.valid_sources" : ", NULL");
    vbuf_append(sql, schema() >= 47 ? ", u.throttle" : ", NULL");
}

// Formats in the daemon's local time, the form parse_local reads back. The text has 19 characters
// for a four-digit year, so the buffer has room to spare.
std::string time_text(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Reads "YYYY-MM-DD HH:MM:SS" as local time. Text that doesn't yield six numbers gives 0, which
// the callers take as "not locked".
time_t parse_local(const std::string &text) {
    struct tm tm {};
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Lets mktime work out whether daylight saving applies on that date; a fixed 0 would shift
    // summer times by an hour.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime reports failure as -1, which is turned into the same 0 as unreadable text.
    return t < 0 ? 0 : t;
}

// Applies the reloadable columns starting at position first (under the
// user's lock). Readers of the record's texts copy them under that lock.
void apply_reloadable(accessuser_t *au, dbrow_t *row, int first) {
    // The offset is 18 for a full row from read_user and 2 for a row from usertable_reload2.
    std::string pool = field(row, first);
    set_text(&au->satpool_name, pool);
    // Looked up again on each call, so the pointer follows the name; a row without a pool clears
    // both.
    au->satpool_create = pool.empty() ? nullptr : satpool_find(pool.c_str());
    set_text(&au->route, field(row, first + 1));
    set_text(&au->routedlr, field(row, first + 2));
    set_text(&au->routesat, field(row, first + 3));
    set_text(&au->forcesourceaddr, field(row, first + 4));
    // The limiter is updated in place: sessions waiting on it keep it.
    std::string throughput = field(row, first + 5);
    // An empty column leaves the present limiter as it is, while a "0" does reach throttle_update.
    if (!throughput.empty()) {
        const int n = atoi(throughput.c_str());
        au->throttle = throttle_update(au->throttle, n, n);
    }
    // NULL becomes 0, and the session checks take a maximum of 0 or less as "no limit".
    au->maxsessions = dbrow_int(row, first + 6, 0);
    au->idletimeout = dbrow_int(row, first + 7, 0);
    std::string locked = field(row, first + 8);
    // A full date and time has 19 characters. Texts of 17 or fewer, the empty one of a NULL column
    // included, count as no lock without being parsed.
    au->lockeduntil = locked.size() > 17 ? parse_local(locked) : 0;
    // The row's count replaces the one in memory, so a reload also picks up a count changed in the
    // table by something else.
    au->failedlogins = dbrow_int(row, first + 9, 0);
    std::string sources = field(row, first + 10);
    if (!sources.empty()) {
        // The list is built apart from the record and swapped in only when the whole column has
        // parsed, so a malformed value can't leave half a list behind.
        pbuf_t *list = pbuf_create(4, 0, nullptr);
        size_t start = 0;
        bool bad = false;
        // The bound is inclusive so that a trailing bar is noticed: "a|" gives "a" and then an
        // empty piece at start == size, which marks the column bad. "a | b" gives "a" and "b" with
        // the blanks trimmed.
        while (start <= sources.size()) {
            size_t bar = sources.find('|', start);
            std::string one =
                sources.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            size_t b = one.find_first_not_of(" \t");
            size_t e = one.find_last_not_of(" \t");
            if (b == std::string::npos) {
                // One blank entry rejects the whole column, and the record keeps the list it had.
                bad = true;
                break;
            }
            pbuf_append(list, dupstr(one.substr(b, e - b + 1).c_str()));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (bad) {
            pbuf_free(list);
        } else {
            pbuf_free(au->valid_source_addresses);
            au->valid_source_addresses = list;
        }
    }
    set_text(&au->throttle_name, field(row, first + 11));
}

// "%d.%d.%d.%d" of an address column read as an unsigned number (decimal,
// 0x hexadecimal or leading-zero octal).
std::string ipv4_of(const std::string &number) {
    // Base 0 makes strtoul pick the number base from the prefix. Text that isn't a number gives 0.
    unsigned long v = strtoul(number.c_str(), nullptr, 0);
    char buf[32];
    // The highest of the four bytes is printed first: 0x0102 puts 1 in the third part and 2 in the
    // fourth. The masks drop whatever lies above 32 bits where unsigned long is wider.
    snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", (v >> 24) & 0xff, (v >> 16) & 0xff,
             (v >> 8) & 0xff, v & 0xff);
    return buf;
}

// Adds one address row (ipaddress, ipwidth, ipstr at first..first+2).
void add_access_row(pbuf_t *list, dbrow_t *row, int first) {
    // The textual address wins over the numeric one. A row with neither adds nothing, so a list
    // can stay empty even though rows were found.
    std::string host = field(row, first + 2);
    if (host.empty()) {
        if (!has_field(row, first)) return;
        host = ipv4_of(field(row, first));
    }
    // A NULL width covers every address of the family, as in the
    // connector's list of the same table.
    ipaccess_add(list, host.c_str(), dbrow_int(row, first + 1, 0));
}

// A relative name without ".." components.
bool inside_vorndir(const std::string &name) {
    // Compares whole components: "a/../b" is refused at its second part, while "a..b" passes
    // because no part equals "..". This looks at the text only and doesn't touch the file system.
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Asks ipaccess_isok with an empty list, where no entry can match, so the answer rests on that
// function accepting loopback by itself. A null address counts as not loopback.
bool is_loopback(const vorn_ipaddr_t *addr) {
    if (addr == nullptr) return false;
    pbuf_t *none = pbuf_create(1, 0, nullptr);
    int ok = ipaccess_isok(none, addr);
    pbuf_free(none);
    return ok != 0;
}

// Once the lengths agree, the loop runs over the full text and collects differences in diff
// instead of stopping at the first one. The time taken therefore doesn't show how many leading
// characters were right. Keep it free of an early exit.
bool same_secret(const char *a, const char *b) {
    size_t alen = strlen(a), blen = strlen(b);
    if (alen != blen) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < alen; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The password columns of a row.
struct row_secrets_t {
    // Raw column texts, where empty also stands for NULL. md5 has no "md5:" prefix here;
    // stored_password adds it.
    std::string plain, md5, crypted;
};

// The password a record read from the row keeps: the MD5 column, when
// set, over the plain one.
std::string stored_password(const row_secrets_t &row) {
    // A plain "abc" with an empty MD5 column gives "abc"; with the MD5 column set, the plain text
    // is ignored and the result is "md5:" plus that column. The crypt column isn't part of it, as
    // the record keeps that one separately.
    return row.md5.empty() ? row.plain : "md5:" + row.md5;
}

// A record keeps the password of the row it was read from: true while the
// row still holds that one.
bool record_holds(const accessuser_t *au, const row_secrets_t &row) {
    // Puts the row through the same steps as a new record and compares the outcome, so a plain
    // column that itself begins with "md5:" is treated alike on both sides.
    const std::string stored = stored_password(row);
    const char *pw = stored.c_str();
    const bool md5 = strncasecmp(pw, "md5:", 4) == 0;  // as accessuser_create reads it
    if (md5) pw += 4;
    // The kind must agree as well as the text: a plain "abc" and an MD5 value "abc" are different
    // passwords. The crypt column must match too, with null and empty taken as equal.
    return md5 == ((au->flags & ACCESSUSER_FLAG_MD5) != 0) && strcmp(nz(au->password), pw) == 0 &&
           row.crypted == nz(au->crypt_password);
}

// A row's password check: crypt decides alone, else MD5, else plain. A
// challenge answer fits only a plain password (the HMAC's key).
bool row_password_ok(const char *nameno, const char *user, const login_proof_t *proof,
                     const row_secrets_t &row, int *flags) {
    // Judges the row's columns alone and doesn't need a record. *flags gains the MD5 bit when the
    // MD5 column is the one that decides, whether or not the password fits.
    const std::string &crypted = row.crypted;
    const char *given = proof->password;
    // A proof without a password is a challenge answer.
    if (given == nullptr) {
        if (!crypted.empty()) return false;
        if (!row.md5.empty()) {
            *flags |= ACCESSUSER_FLAG_MD5;
            return false;
        }
        return login_proof_digest_ok(proof, row.plain.c_str()) != 0;
    }
    if (!crypted.empty()) {
        // A malformed crypt value refuses the login. It doesn't fall back to the MD5 or plain
        // column, which may hold an older password.
        if (crypt_password_valid_format(crypted.c_str()) == 0) {
            xlog(LOGC | XLOG_WARNING, usertable_msg::BAD_CRYPT_FORMAT, "au_password_is_ok", nameno,
                 user);
            return false;
        }
        if (valid_crypt_password(nameno, given, crypted.c_str()) != 0) return true;
        xlog(LOGC | XLOG_DEBUG2, usertable_msg::CRYPT_MISMATCH, "au_password_is_ok", nameno);
        return false;
    }
    if (!row.md5.empty()) {
        *flags |= ACCESSUSER_FLAG_MD5;
        return valid_md5password(given, row.md5.c_str()) != 0;
    }
    return same_secret(row.plain.c_str(), given);
}

// Case doesn't matter. An empty or unknown group gets the ordinary user's permissions, so a typing
// error in the table can't grant more than that.
int group_perms(const std::string &group) {
    if (strcasecmp(group.c_str(), "GUEST") == 0) return ACCESSUSER_PERMS_GUEST;
    if (strcasecmp(group.c_str(), "ADMIN") == 0) return ACCESSUSER_PERMS_ADMIN;
    if (strcasecmp(group.c_str(), "INTERNAL") == 0) return ACCESSUSER_PERMS_INTERNAL;
    return ACCESSUSER_PERMS_USER;
}

// "UPDATE vornuser SET lastlogin|lastfailedlogin=..., lastipstr=...,
// failedlogins=n[, lockeduntil=...] WHERE userid=id".
void write_back(auh_t *auh, const userlogin_peer_t *peer, int userid, const char *user, bool ok,
                int failed, time_t lockeduntil) {
    xlog(LOGC | XLOG_DEBUG, usertable_msg::UPDATE_ENTER, "smsc_updateuser_login", nz(peer->nameno),
         user);
    // Without a profile or a handle the login's outcome stays in memory only, and the caller isn't
    // told.
    dbprofile_t *profile = accessuserholder_profile(auh, peer->connname);
    if (profile == nullptr) return;
    dbh_guard h(profile);
    if (h.dbh == nullptr) return;
    vbuf_guard sql;
    vbuf_append(&sql.vb, "UPDATE ");
    db_appendtablename(&sql.vb, "vornuser");
    vbuf_append(&sql.vb, ok ? " SET lastlogin='" : " SET lastfailedlogin='");
    vbuf_append(&sql.vb, time_text(wall_now()).c_str());
    vbuf_append(&sql.vb, "', lastipstr=");
    // The peer's address is text from outside, so db_appendstring adds it, using the connection's
    // handle. The other values are numbers and times made here and are appended as they are.
    db_appendstring(h.dbh, &sql.vb, nz(peer->remoteip));
    vbuf_append(&sql.vb, (", failedlogins=" + std::to_string(failed)).c_str());
    // With no lock the column is left out of the statement, so what the table holds there stays.
    // After a third failure at 1000 the statement carries failedlogins=3 and the time for 1060.
    if (lockeduntil > 0)
        vbuf_append(&sql.vb, (", lockeduntil='" + time_text(lockeduntil) + "'").c_str());
    vbuf_append(&sql.vb, (" WHERE userid=" + std::to_string(userid)).c_str());
    dbh_run_sql(h.dbh, &sql.vb);
    xlog(LOGC | XLOG_DEBUG, usertable_msg::UPDATE_EXIT, "smsc_updateuser_login", nz(peer->nameno),
         ok ? 0 : 10);
}

// Stores a temporary record read from the table, or, when a login of the
// same name stored one meanwhile, counts the session on that one (the
// record passed in is freed then). The session limit (on every session of
// the name) and the count are one step under the holder's lock. The record
// counted, or null when the limit refuses.
accessuser_t *adopt(auh_t *auh, const userlogin_peer_t *peer, accessuser_t *au, bool limit) {
    // Set while the record is still private to this thread. usertable_unpin later relies on the
    // flag to drop the record when its last session and pin are gone.
    au->flags |= ACCESSUSER_FLAG_TEMPORARY;
    // A refusal is written once the holder's lock is given up: by then the
    // record read is freed and the one found may have lost its last session
    // to a logout, so the line takes the name from here.
    const std::string name = au->user;
    // Where both locks are needed, the holder's lock is taken before a record's lock throughout;
    // the reverse order could deadlock with usertable_validate or usertable_unpin.
    mutex_lock(auh->lock);
    // A record a reload retired serves only the sessions opened before it;
    // they still count against the limit.
    accessuser_t *target = accessuserholder_find_locked(auh, name.c_str(), 0);
    // Two logins may have read the same row at once. The first to get here stores its record and
    // the second uses that one, so the name has one current record.
    if (target == nullptr) {
        accessuserholder_store_locked(auh, au);
        target = au;
    }
    // Taken before this session is added, so it is compared with "less than": with a maximum of 2,
    // one open session leaves room and two don't.
    const int sessions = accessuserholder_sessions_locked(auh, name.c_str());
    mutex_lock(target->lock);
    int max = target->maxsessions;
    bool room = !limit || max <= 0 || sessions < max;
    if (room) ++target->sessions;
    mutex_unlock(target->lock);
    bool stored_now = target == au;
    // The record was stored a moment ago and is now refused. The holder's lock has been held
    // since, so no other thread can have found it, and it can be taken out again.
    if (!room && stored_now) {
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, name.c_str());
        tree_remove(auh->accessusers, &key, nullptr);
        vbuf_freeptr(&key);
    }
    mutex_unlock(auh->lock);
    // Frees only the record passed in. A target that was already stored belongs to the holder and
    // its sessions, and is left alone even when the limit refuses.
    if (!stored_now || !room) accessuser_free(au);
    if (!room) {
        // The first argument, connector plus user name, identifies the message for the repeat
        // handling, so refusals of different users are kept apart.
        xlog_repeated((std::string(nz(peer->connname)) + " " + name).c_str(), LOGC | XLOG_WARNING,
                      usertable_msg::TOO_MANY_SESSIONS, "access_validate2", nz(peer->nameno),
                      sessions, name.c_str());
        return nullptr;
    }
    return target;
}

// Declared ahead because the extern "C" functions below call these two before their definitions.
accessuser_t *read_user(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                        const login_proof_t *proof);
int read_row_secrets(auh_t *auh, const char *connname, const char *user, row_secrets_t *out);

}  // namespace

extern "C" {

// Passing null goes back to the real clock.
void usertable_set_clock(time_t (*clock)(void)) {
    test_clock.store(clock);
}

// Frees the texts but not the struct itself. The pointers are cleared, so a second call does no
// harm.
void accessuser_info_destroy(accessuser_info_t *info) {
    if (info == nullptr) return;
    free(info->user);
    free(info->charges);
    info->user = info->charges = nullptr;
}

void accessuserholder_set_userdb(auh_t **holderp, const char *dbname) {
    if (holderp == nullptr) return;
    accessuserholder_clear(holderp);
    // Read after the clear, which gets the pointer's address and so can change the holder it
    // points to.
    auh_t *auh = *holderp;
    mutex_lock(auh->lock);
    auh->dbname = dbname != nullptr ? dupstr(dbname) : nullptr;
    // This may find nothing yet; accessuserholder_profile then tries again when the profile is
    // needed.
    auh->dbprofile = dbname != nullptr ? db_findprofile(dbname) : nullptr;
    // Set by the name alone, so the holder counts as having users even while the profile can't be
    // found.
    auh->has_users = dbname != nullptr ? 1 : 0;
    mutex_unlock(auh->lock);
}

// Finds the profile on first use and remembers it. A failed lookup isn't remembered, so the next
// call tries again. The name is copied under the lock because the warning is written after the
// lock is given up. A holder without a database name gives null with no warning.
dbprofile_t *accessuserholder_profile(auh_t *auh, const char *connname) {
    if (auh == nullptr) return nullptr;
    mutex_lock(auh->lock);
    std::string name = nz(auh->dbname);
    dbprofile_t *p = auh->dbprofile;
    if (p == nullptr && !name.empty()) p = auh->dbprofile = db_findprofile(name.c_str());
    mutex_unlock(auh->lock);
    if (p == nullptr && !name.empty())
        xlog(LOGC | XLOG_WARNING, usertable_msg::NO_PROFILE, "accessuser_getau_db", nz(connname),
             name.c_str());
    return p;
}

// Wants a leading '$' and at least two more: "$6$salt$hash" has two after the first and passes,
// "$6$salt" has one and doesn't. The traditional crypt form without '$' is refused.
int crypt_password_valid_format(const char *stored) {
    if (stored == nullptr || stored[0] != '$') return 0;
    int dollars = 0;
    for (const char *p = stored + 1; *p != '\0'; p++) dollars += *p == '$';
    return dollars >= 2 ? 1 : 0;
}

// The stored value serves as the salt: crypt reads the method and salt from its front and, for the
// right password, produces the same full string again.
int valid_crypt_password(const char *nameno, const char *given, const char *stored) {
    if (given == nullptr || stored == nullptr) return 0;
    // crypt_data is large, so it lives on the heap and not on a thread's stack. make_unique also
    // zeroes it, which crypt_r needs before its first use.
    auto data = std::make_unique<struct crypt_data>();
    // Cleared so that the number logged on failure comes from this call and not from an earlier
    // one.
    errno = 0;
    const char *out = crypt_r(given, stored, data.get());
    // Depending on the library, crypt_r reports failure with null or with a string that starts
    // with '*'.
    if (out == nullptr || out[0] == '*') {
        // The key is the password: never in the log.
        xlog(LOGC | XLOG_INFO, usertable_msg::CRYPT_FAILED, "valid_crypt_password", nz(nameno),
             "***", stored, errno);
        return 0;
    }
    xlog(LOGC | XLOG_DEBUG2, usertable_msg::CRYPT_RESULT, "valid_crypt_password", nz(nameno), out);
    return same_secret(out, stored) ? 1 : 0;
}

// A null password skips the password check, as needed for impersonation and lookups by name. The
// record returned isn't stored in the holder: the caller either hands it to adopt or frees it.
accessuser_t *usertable_read(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                             const char *password) {
    const login_proof_t proof{password, 0, nullptr, nullptr};
    return read_user(auh, peer, user, password != nullptr ? &proof : nullptr);
}

int usertable_proof_ok(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                       const login_proof_t *proof) {
    if (auh == nullptr || peer == nullptr || user == nullptr || *user == '\0' || proof == nullptr)
        return 0;
    // The row is read afresh on each call, so the answer follows the table and not a record in
    // memory. An expired user or an unreadable table gives 0, the same as a wrong password.
    row_secrets_t row;
    if (read_row_secrets(auh, peer->connname, user, &row) != 0) return 0;
    int flags = 0;
    return row_password_ok(nz(peer->nameno), user, proof, row, &flags) ? 1 : 0;
}

// Compares passwords as stored and needs no password from the user. *why is written only when the
// answer is 0, so a caller must not read it after a 1.
int usertable_row_holds(auh_t *auh, const char *connname, const accessuser_t *au, int *why) {
    row_secrets_t row;
    int missing = auh == nullptr || au == nullptr ? USERTABLE_ROW_UNREAD
                                                  : read_row_secrets(auh, connname, au->user, &row);
    if (missing == 0 && !record_holds(au, row)) missing = USERTABLE_ROW_NEW_PASSWORD;
    if (why != nullptr && missing != 0) *why = missing;
    return missing == 0 ? 1 : 0;
}

}  // extern "C"

namespace {

// The password columns of user's row as the table holds them now: 0, or
// USERTABLE_ROW_GONE, USERTABLE_ROW_EXPIRED or USERTABLE_ROW_UNREAD (the
// table cannot be read) with *out untouched.
int read_row_secrets(auh_t *auh, const char *connname, const char *user, row_secrets_t *out) {
    dbprofile_t *profile = accessuserholder_profile(auh, connname);
    if (profile == nullptr) return USERTABLE_ROW_UNREAD;
    dbresult_t *r = nullptr;
    {
        // The inner scope hands the handle back before the result is examined; the result is used
        // on its own after that.
        dbh_guard h(profile);
        if (h.dbh == nullptr) return USERTABLE_ROW_UNREAD;
        vbuf_guard sql;
        vbuf_t *s = &sql.vb;
        vbuf_append(s, "SELECT u.username, u.password, u.md5password");
        vbuf_append(s, schema() >= 42 ? ", u.crypt_password" : ", NULL");
        vbuf_append(s, schema() >= 41 ? ", u.expires_at < NOW() as expired" : ", NULL");
        vbuf_append(s, " FROM ");
        db_appendtablename(s, "vornuser");
        vbuf_append(s, " u WHERE u.username=");
        db_appendstring(h.dbh, s, user);
        r = dbh_fetch_sql(h.dbh, s, CHARCODE_ISO88591);
    }
    if (r == nullptr) return USERTABLE_ROW_UNREAD;
    dbrow_t *row = dbresult_get_row(r, 0);
    int missing = 0;
    // The database may compare names without regard to case, so the name is compared again here
    // byte by byte: a row "Bob" found for "bob" counts as gone.
    if (row == nullptr || field(row, 0) != user)
        missing = USERTABLE_ROW_GONE;
    else if (dbrow_int(row, 4, 0) > 0)
        missing = USERTABLE_ROW_EXPIRED;
    else
        *out = row_secrets_t{field(row, 1), field(row, 2), field(row, 3)};
    dbresult_free(r);
    return missing;
}

// The row of user; with a proof only when it fits the row's password.
accessuser_t *read_user(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                        const login_proof_t *proof) {
    if (auh == nullptr || peer == nullptr || user == nullptr || *user == '\0') return nullptr;
    dbprofile_t *profile = accessuserholder_profile(auh, peer->connname);
    if (profile == nullptr) return nullptr;
    // Decides the shape of the query. With an address to check, the user's row is joined with the
    // address rows; without one, or from loopback, the address table is left out.
    bool checkip = peer->addr != nullptr && !is_loopback(peer->addr);
    dbresult_t *r = nullptr;
    {
        dbh_guard h(profile);
        if (h.dbh == nullptr) return nullptr;
        vbuf_guard sql;
        vbuf_t *s = &sql.vb;
        // Code below reads by position: 0 to 15 are listed here, 16 is the expiry, 17
        // crypt_password, 18 to 29 the reloadable columns, and 30 to 32 the address columns, which
        // exist only with checkip.
        vbuf_append(s,
                    "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup"
                    ", u.routing, u.clientconfig , u.md5password, u.creditssenddec"
                    ", u.charges, u.charge_balance>0, u.mode, u.cert_fingerprint, u.min_vp"
                    ", u.max_vp, u.dlr_delay");
        vbuf_append(s, schema() >= 41 ? ", u.expires_at < NOW() as expired" : ", NULL");
        vbuf_append(s, schema() >= 42 ? ", u.crypt_password" : ", NULL");
        append_reloadable_columns(s);
        if (checkip) vbuf_append(s, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
        vbuf_append(s, " FROM ");
        db_appendtablename(s, "vornuser");
        vbuf_append(s, " u");
        if (checkip) {
            vbuf_append(s, ", ");
            db_appendtablename(s, "vornuseraccess");
            vbuf_append(s, " ua");
        }
        vbuf_append(s, " WHERE u.username=");
        db_appendstring(h.dbh, s, user);
        if (checkip) {
            // The join returns one row for each matching address entry, with the user's columns
            // repeated. A user with no entry for this connector or '*' returns no row at all and
            // is treated as unknown.
            vbuf_append(s, " AND u.userid=ua.userid  AND ( ua.connector=");
            db_appendstring(h.dbh, s, nz(peer->connname));
            vbuf_append(s, " OR ua.connector='*' )");
        }
        r = dbh_fetch_sql(h.dbh, s, CHARCODE_ISO88591);
    }
    dbrow_t *row = r != nullptr ? dbresult_get_row(r, 0) : nullptr;
    // Row 0 is enough here, since joined rows differ only in their address columns. The name is
    // matched exactly, as in read_row_secrets.
    if (row == nullptr || field(row, 1) != user || dbrow_int(row, 16, 0) > 0) {
        dbresult_free(r);
        return nullptr;
    }
    int flags = 0;
    // Without a proof the row is accepted on its name alone.
    if (proof != nullptr &&
        !row_password_ok(nz(peer->nameno), user, proof,
                         row_secrets_t{field(row, 2), field(row, 7), field(row, 17)}, &flags)) {
        dbresult_free(r);
        return nullptr;
    }
    const std::string stored = stored_password(row_secrets_t{field(row, 2), field(row, 7), ""});
    // The permissions given here are provisional; the group column sets them below.
    accessuser_t *au = accessuser_create(user, stored.c_str(), ACCESSUSER_PERMS_USER);
    // Position 10 is "charge_balance>0", which is NULL only when the balance is NULL. A balance of
    // 0 therefore still marks a money user, and a missing one marks a credit user.
    au->flags |= flags | (has_field(row, 10) ? ACCESSUSER_FLAG_MONEY : ACCESSUSER_FLAG_CREDITS);
    au->userid = dbrow_int(row, 0, 0);
    // Kept in the record because access_lock_user gets only the record and no holder.
    au->dbprofile = profile;
    apply_reloadable(au, row, 18);
    set_text(&au->crypt_password, field(row, 17));
    if ((au->flags & ACCESSUSER_FLAG_CREDITS) != 0) {
        au->creditssend = dbrow_int64(row, 3, 0);
        au->creditssenddec = dbrow_int64(row, 8, 0);
    }
    std::string group = field(row, 4);
    au->perms = group_perms(group);
    // Files a row names are read under VORNDIR, never elsewhere.
    for (auto [slot, pos] : {std::make_pair(&au->routing, 5), std::make_pair(&au->charges, 9)}) {
        // A name that inside_vorndir refuses is logged and dropped, and the login goes on as if
        // the column were empty.
        std::string name = field(row, pos);
        if (!name.empty() && !inside_vorndir(name)) {
            xlog(LOGC | XLOG_WARNING, usertable_msg::OUTSIDE, "accessuser_getau_db",
                 nz(peer->nameno), name.c_str(), user);
            name.clear();
        }
        set_text(slot, name);
    }
    // The routing list is read at once, so a bad file shows at login.
    au->routelist = au->routing != nullptr && accessuser_routelist_lookup != nullptr
                        ? accessuser_routelist_lookup(au->routing, 1)
                        : nullptr;
    set_text(&au->clientconfig, field(row, 6));
    if (strcasecmp(field(row, 11).c_str(), "RX") == 0) au->flags |= ACCESSUSER_FLAG_RX;
    std::string fp = field(row, 12);
    // The cast matters: toupper is undefined for the negative values a plain char can hold.
    for (auto &c : fp) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    set_text(&au->cert_fp, fp);
    // INT32_MIN marks "not set", because 0 could be a real value in the column.
    au->min_vp = has_field(row, 13) ? dbrow_int(row, 13, 0) : INT32_MIN;
    au->max_vp = has_field(row, 14) ? dbrow_int(row, 14, 0) : INT32_MIN;
    std::string delay = field(row, 15);
    if (!delay.empty()) {
        struct timeval tv {
            - 1, 0
        };
        // Text that doesn't parse leaves the delay that accessuser_create gave the record.
        if (tv_parse(&tv, delay.c_str()) == 1) au->dlr_delay = tv;
    }
    if (checkip) {
        au->access = ipaccess_list_create();
        // Row i is read for its address only, starting at position 30.
        for (int i = 0; i < r->nrows; i++) add_access_row(au->access, dbresult_get_row(r, i), 30);
        // Stamped with the same clock usertable_validate uses, so usertable_load_ipaccess doesn't
        // repeat the query for a login checked within that second.
        au->access_loaded_at = get_timing_secs(nullptr);
    }
    xlog(LOGC | XLOG_DEBUG2, usertable_msg::READ, "accessuser_getau_db", nz(peer->nameno), user,
         au->userid, au->flags, group.c_str(), au->maxsessions);
    dbresult_free(r);
    return au;
}

}  // namespace

extern "C" {

int usertable_reload(auh_t *auh, const char *connname, accessuser_t *au, const char *creditsql) {
    return usertable_reload2(auh, connname, au, creditsql, nullptr, nullptr);
}

int usertable_reload2(auh_t *auh, const char *connname, accessuser_t *au, const char *creditsql,
                      const char *extra_sql, vbuf_t *extra) {
    // Emptied before the checks, so a refused reload doesn't leave text from an earlier call in
    // the caller's buffer.
    if (extra != nullptr) vbuf_truncatehead(extra, vbuf_length(extra));
    if (auh == nullptr || au == nullptr) return 0;
    mutex_lock(auh->lock);
    bool has_db = auh->dbname != nullptr;
    std::string dbname = nz(auh->dbname);
    mutex_unlock(auh->lock);
    xlog(LOGC | XLOG_DEBUG, usertable_msg::RELOAD_ENTER, "accessuser_reload", nz(connname),
         dbname.c_str(), au->user);
    // Users that don't come from a database have nothing to reload, which is a success. A
    // configured database whose profile can't be found is refused instead.
    if (!has_db) return 0;
    dbprofile_t *profile = accessuserholder_profile(auh, connname);
    if (profile == nullptr) return ACCESS_LOGIN_DENIED;
    vbuf_guard sql;
    vbuf_t *s = &sql.vb;
    // Without a credit query a constant fills position 0, so the expiry stays at 1 and the
    // reloadable columns at 2 to 13. creditsql is pasted in as SQL, so it must be a single
    // expression; it may use the alias u.
    const char *expr = creditsql != nullptr && *creditsql != '\0' ? creditsql : "1";
    vbuf_append(s, "SELECT ");
    vbuf_append(s, expr);
    vbuf_append(s, schema() >= 41 ? ", u.expires_at < NOW() as expired" : ", NULL");
    append_reloadable_columns(s);
    // Placed last so that its position, 14, is right behind the twelve reloadable columns.
    if (extra_sql != nullptr && *extra_sql != '\0') {
        vbuf_append(s, ", ");
        vbuf_append(s, extra_sql);
    }
    vbuf_append(s, " FROM ");
    db_appendtablename(s, "vornuser");
    vbuf_append(s, (" u WHERE u.userid=" + std::to_string(au->userid)).c_str());
    dbresult_t *r = db_fetch_sql2(profile, s, CHARCODE_ISO88591);
    dbrow_t *row = r != nullptr ? dbresult_get_row(r, 0) : nullptr;
    // A deleted or expired user is refused, and the record keeps its earlier values.
    if (row == nullptr || dbrow_int(row, 1, 0) > 0) {
        dbresult_free(r);
        return ACCESS_LOGIN_DENIED;
    }
    if (extra != nullptr && extra_sql != nullptr && *extra_sql != '\0')
        vbuf_append(extra, field(row, 14).c_str());
    mutex_lock(au->lock);
    apply_reloadable(au, row, 2);
    // Copied while the lock is held, because another thread may change the record before the log
    // line is written.
    int fails = au->failedlogins, timeout = au->idletimeout, max = au->maxsessions;
    time_t locked = au->lockeduntil;
    mutex_unlock(au->lock);
    // Position 7 is the throughput column (2 + 5). It is taken from the row because
    // apply_reloadable hands the number to the limiter and doesn't keep it in the record.
    xlog(LOGC | XLOG_DEBUG, usertable_msg::RELOADED, "accessuser_reload", nz(connname), fails,
         timeout, max, dbrow_int(row, 7, 0), locked > 0 ? time_text(locked).c_str() : "0");
    int ret = 0;
    if (creditsql != nullptr && *creditsql != '\0') {
        std::string value = field(row, 0);
        // Values from 1 upwards let the message through. NULL and text that isn't a number read as
        // 0 and count as insufficient credit. The record has been refreshed by then in either
        // case.
        int n = atoi(value.c_str());
        xlog(LOGC | XLOG_DEBUG, usertable_msg::CREDIT_RESULT, "accessuser_reload", nz(connname),
             au->user, value.c_str(), n, creditsql);
        if (n <= 0) {
            std::string text = std::string("query `") + creditsql + "' returns `" + value +
                               "' instead of `1' on connector " + nz(connname) + " for user " +
                               au->user + ", so the message is rejected";
            periodic_entry_text(nullptr, LOGC | XLOG_INFO, text.c_str());
            ret = ACCESS_CREDIT_INSUFFICIENT;
        }
    }
    dbresult_free(r);
    return ret;
}

// now must come from get_timing_secs and not from the wall clock, as it is compared with
// access_loaded_at.
void usertable_load_ipaccess(auh_t *auh, const char *connname, accessuser_t *au, time_t now) {
    if (auh == nullptr || au == nullptr || au->userid <= 0) return;
    mutex_lock(au->lock);
    // A list loaded at 500 is kept for a call with now 500 and read again at 501, so a burst of
    // logins shares one query.
    bool fresh = au->access_loaded_at >= now;
    mutex_unlock(au->lock);
    if (fresh) return;
    // This takes the holder's lock, so the record's lock has to be given up before it.
    dbprofile_t *profile = accessuserholder_profile(auh, connname);
    if (profile == nullptr) return;
    dbresult_t *r = nullptr;
    {
        dbh_guard h(profile);
        if (h.dbh == nullptr) return;
        vbuf_guard sql;
        vbuf_append(&sql.vb, "SELECT ipaddress, ipwidth, ipstr FROM ");
        db_appendtablename(&sql.vb, "vornuseraccess");
        vbuf_append(&sql.vb, (" WHERE userid=" + std::to_string(au->userid)).c_str());
        vbuf_append(&sql.vb, " AND ( connector=");
        db_appendstring(h.dbh, &sql.vb, nz(connname));
        vbuf_append(&sql.vb, " OR connector='*' )");
        r = dbh_fetch_sql(h.dbh, &sql.vb, CHARCODE_ISO88591);
    }
    // Built without the record's lock, so a slow query doesn't hold up its sessions. A query that
    // fails gives an empty list, the same as a user with no address rows.
    pbuf_t *list = ipaccess_list_create();
    for (int i = 0; r != nullptr && i < r->nrows; i++)
        add_access_row(list, dbresult_get_row(r, i), 0);
    dbresult_free(r);
    mutex_lock(au->lock);
    // The old list is freed and replaced in one locked step, because usertable_validate reads it
    // under the same lock.
    pbuf_free(au->access);
    au->access = list;
    au->access_loaded_at = now;
    mutex_unlock(au->lock);
}

// Checks certificate, session limit, address, reload and lock time in that order, and the first
// refusal skips the later ones. With count set, a successful return leaves one session counted,
// which the caller has to give back. With reload set, the row's current values are applied before
// the lock time is judged.
int usertable_validate(auh_t *auh, const userlogin_peer_t *peer, accessuser_t *au, int reload,
                       int count) {
    if (au == nullptr || peer == nullptr) return ACCESS_LOGIN_DENIED;
    const char *nameno = nz(peer->nameno);
    xlog(LOGC | XLOG_DEBUG, usertable_msg::VALIDATE_ENTER, "access_validate2", nameno, au->user,
         au->flags);
    // Read once, so the test for a lock and the end of a new one use the same moment.
    const time_t now = wall_now();
    int ret = ACCESS_LOGIN_OK;
    bool counted = false;
    if (accessuser_cert_ok(au, peer->peer_fp) == 0) {
        xlog(LOGC | XLOG_WARNING, usertable_msg::BAD_CERT, "access_validate2", nameno, au->user);
        ret = ACCESS_LOGIN_DENIED;
    }
    if (ret == ACCESS_LOGIN_OK) {
        // A session is added under the holder's lock, with the sessions of
        // the name's retired records counted (as adopt does).
        if (count && auh != nullptr) mutex_lock(auh->lock);
        int sessions =
            count && auh != nullptr ? accessuserholder_sessions_locked(auh, au->user) : 0;
        mutex_lock(au->lock);
        // Without counting, only the record's own sessions are looked at; for a record not stored
        // yet, adopt makes the binding check later.
        if (!count || auh == nullptr) sessions = au->sessions;
        int max = au->maxsessions;
        bool room = max <= 0 || sessions < max;
        // The place is taken here, in the same locked step as the test, so two logins can't both
        // get the last one. A later refusal gives it back below.
        if (room && count) ++au->sessions, counted = true;
        mutex_unlock(au->lock);
        if (count && auh != nullptr) mutex_unlock(auh->lock);
        if (max > 0)
            xlog(LOGC | XLOG_DEBUG, usertable_msg::FOUND_SESSIONS, "access_validate2", sessions,
                 au->user, static_cast<void *>(au), max);
        if (!room) {
            xlog_repeated((std::string(nz(peer->connname)) + " " + au->user).c_str(),
                          LOGC | XLOG_WARNING, usertable_msg::TOO_MANY_SESSIONS, "access_validate2",
                          nameno, sessions, au->user);
            ret = ACCESS_LOGIN_DENIED;
        }
    }
    if (ret == ACCESS_LOGIN_OK && au->userid > 0) {
        usertable_load_ipaccess(auh, peer->connname, au, get_timing_secs(nullptr));
        mutex_lock(au->lock);
        // No list means no restriction. With a list, a peer whose address isn't known is refused.
        bool refused = au->access != nullptr &&
                       (peer->addr == nullptr || ipaccess_isok(au->access, peer->addr) == 0);
        mutex_unlock(au->lock);
        if (refused) {
            xlog(LOGC | XLOG_WARNING, usertable_msg::BAD_ADDRESS, "access_validate2", nameno,
                 nz(peer->remoteip), au->user);
            ret = ACCESS_LOGIN_DENIED;
        }
    }
    // Has to run before the lock test, since it brings in the row's lockeduntil and failedlogins,
    // which may have changed in the table.
    if (ret == ACCESS_LOGIN_OK && reload) ret = usertable_reload(auh, peer->connname, au, nullptr);
    mutex_lock(au->lock);
    if (ret == ACCESS_LOGIN_OK) {
        // The lock ends at its exact second: with lockeduntil 1060, a login at 1059 is refused and
        // one at 1060 succeeds and clears the count.
        if (now >= au->lockeduntil)
            au->failedlogins = 0;
        else
            ret = ACCESS_LOGIN_DENIED;  // locked: not counted again
    } else {
        au->failedlogins++;
        // A running lock isn't extended. After a lock until 1060, a failed check at 1030 raises
        // the count to 4 and leaves 1060; one at 1061 finds the count still above the limit and
        // locks until 1121.
        if (au->failedlogins >= LOCK_AFTER_FAILURES && au->lockeduntil < now) {
            au->lockeduntil = now + LOCK_SECONDS;
            periodic_entry_text(nullptr, LOGC | XLOG_WARNING,
                                (std::string("Third failed login for ") + au->user).c_str());
        }
    }
    // Covers refusals by the address, reload and lock steps, which come after the session was
    // counted.
    if (ret != ACCESS_LOGIN_OK && counted) --au->sessions;
    // Copied under the lock so that the database update can run without holding it.
    int failed = au->failedlogins;
    time_t lockeduntil = au->lockeduntil;
    int userid = au->userid;
    mutex_unlock(au->lock);
    xlog(LOGC | XLOG_DEBUG, usertable_msg::LOCKED_UNTIL, "access_validate2", nameno,
         static_cast<long>(lockeduntil), static_cast<long>(now), ret);
    if (userid > 0)
        write_back(auh, peer, userid, au->user, ret == ACCESS_LOGIN_OK, failed, lockeduntil);
    return ret;
}

// Gives back the pin usertable_login took and frees the record if nothing uses it any more. The
// caller must not touch au afterwards unless a counted session keeps it.
void usertable_unpin(auh_t *auh, accessuser_t *au) {
    if (auh == nullptr || au == nullptr) return;
    // Held to the end, so no login can find the record between the test for users and the free.
    mutex_lock(auh->lock);
    mutex_lock(au->lock);
    int pins = --au->pins;
    int sessions = au->sessions;
    mutex_unlock(au->lock);
    if (pins <= 0 && sessions <= 0) {
        // A retired record is no longer found by name, so leaving this list is its end.
        if (pbuf_remove(auh->deadusers, au) > 0) {
            accessuser_free(au);
        } else if ((au->flags & ACCESSUSER_FLAG_TEMPORARY) != 0 &&
                   accessuserholder_find_locked(auh, au->user, 0) == au) {
            // Taken out of the tree before it is freed. The lookup above makes sure the name still
            // leads to this very record, since the removal goes by name and would otherwise take
            // out a newer one.
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, au->user);
            tree_remove(auh->accessusers, &key, nullptr);
            vbuf_freeptr(&key);
            accessuser_free(au);
        }
    }
    mutex_unlock(auh->lock);
}

// A user already held in memory is checked against that record and the current row; otherwise, or
// when that password check fails, the full row is read and stored through adopt. On success *found
// has one session counted for the caller; on failure it is null.
int usertable_login(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                    const login_proof_t *proof, const char *impersonated, accessuser_t **found) {
    if (found != nullptr) *found = nullptr;
    if (auh == nullptr || peer == nullptr) return ACCESS_LOGIN_DENIED;
    if (user == nullptr || *user == '\0' || proof == nullptr) return ACCESS_LOGIN_DENIED;
    int ret = ACCESS_LOGIN_INVALID;
    accessuser_t *au = nullptr;
    // A held record: pinned while its password and checks run unlocked. A
    // record a reload retired serves only the sessions opened before it: a
    // new login reads the row again.
    mutex_lock(auh->lock);
    au = accessuserholder_find_locked(auh, user, 0);
    if (au != nullptr) {
        mutex_lock(au->lock);
        // Keeps the record from being freed by another login's usertable_unpin while this one
        // works without the holder's lock.
        au->pins++;
        mutex_unlock(au->lock);
    }
    mutex_unlock(auh->lock);
    bool impersonate = impersonated != nullptr && *impersonated != '\0';
    bool held_password_ok = false;
    bool act_as_other = false;
    if (au != nullptr) {
        // The row as the table holds it now judges the proof, not the record
        // the user's sessions keep: a password replaced in the table (it
        // leaked) logs in no more, while those sessions go on.
        if (strcmp(au->user, user) == 0 && usertable_proof_ok(auh, peer, user, proof) != 0) {
            held_password_ok = true;
            // Without the permission the request is ignored, and the user logs in under the own
            // name.
            act_as_other = impersonate && (au->perms & PERM_IMPERSONATE) != 0;
            // Acting as another user counts the session on that user.
            ret = usertable_validate(auh, peer, au, 1, act_as_other ? 0 : 1);
            // The session counted by usertable_validate keeps the record alive after the unpin
            // below.
            if (ret == ACCESS_LOGIN_OK && !act_as_other && found != nullptr) *found = au;
        }
    }
    if (held_password_ok) {
        accessuser_t *other = nullptr;
        if (ret == ACCESS_LOGIN_OK && act_as_other) {
            xlog(LOGC | XLOG_DEBUG2, usertable_msg::IMPERSONATE, "accessuser_impersonate",
                 nz(peer->nameno), impersonated);
            // No password is asked for the other user, since the acting user has proved the own
            // one. The peer is passed on, so the other user's address entries still have to admit
            // it.
            other = usertable_read(auh, peer, impersonated, nullptr);
            if (other == nullptr) ret = ACCESS_LOGIN_DENIED;
        }
        // The acting user's record isn't needed beyond this point and may be freed here.
        usertable_unpin(auh, au);
        // An ordinary login with a held record ends here too, with its result already in ret.
        if (ret != ACCESS_LOGIN_OK || other == nullptr) return ret;
        accessuser_t *target = adopt(auh, peer, other, false);
        if (found != nullptr) *found = target;
        return target != nullptr ? ACCESS_LOGIN_OK : ACCESS_LOGIN_DENIED;
    }
    // A held record whose password failed: the row may hold another one.
    if (au != nullptr) usertable_unpin(auh, au);
    // Without a remote address only a held record can log in; ret is still ACCESS_LOGIN_INVALID at
    // this point.
    if (nz(peer->remoteip)[0] == '\0') return ret;
    if (accessuserholder_profile(auh, peer->connname) == nullptr) return ACCESS_LOGIN_DENIED;
    au = read_user(auh, peer, user, proof);
    if (au == nullptr) return ACCESS_LOGIN_DENIED;
    // The row was read a moment ago, so no reload. No session is counted either, because adopt
    // does that together with the limit.
    ret = usertable_validate(auh, peer, au, 0, 0);
    if (ret != ACCESS_LOGIN_OK) {
        // The record hasn't been stored, so no other thread knows it and it can be freed directly.
        accessuser_free(au);
        return ret;
    }
    if (impersonate && (au->perms & PERM_IMPERSONATE) != 0) {
        xlog(LOGC | XLOG_DEBUG2, usertable_msg::IMPERSONATE, "accessuser_impersonate",
             nz(peer->nameno), impersonated);
        accessuser_free(au);
        au = usertable_read(auh, peer, impersonated, nullptr);
        if (au == nullptr) return ACCESS_LOGIN_DENIED;
    }
    accessuser_t *target = adopt(auh, peer, au, true);
    if (found != nullptr) *found = target;
    return target != nullptr ? ACCESS_LOGIN_OK : ACCESS_LOGIN_DENIED;
}

// Returns the record with one session counted, without a password check or session limit. The
// caller gives the session back.
accessuser_t *usertable_getau(auh_t *auh, const userlogin_peer_t *peer, const char *user) {
    if (auh == nullptr || user == nullptr || *user == '\0') return nullptr;
    mutex_lock(auh->lock);
    accessuser_t *au = accessuserholder_find_locked(auh, user, 0);
    bool has_db = auh->dbname != nullptr;
    if (au != nullptr) {
        mutex_lock(au->lock);
        // Counted before the holder's lock is released, so a usertable_unpin elsewhere can't find
        // the record idle and free it.
        ++au->sessions;
        mutex_unlock(au->lock);
    }
    mutex_unlock(auh->lock);
    if (au != nullptr || !has_db) return au;
    au = usertable_read(auh, peer, user, nullptr);
    if (au == nullptr) return nullptr;
    return adopt(auh, peer, au, false);
}

// Hands out copies and counts no session. After a 0 the caller releases the texts with
// accessuser_info_destroy. *out is overwritten without freeing, so it must not still own texts.
int usertable_getau_info(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                         accessuser_info_t *out) {
    if (auh == nullptr || user == nullptr || *user == '\0' || out == nullptr) return -1;
    *out = accessuser_info_t{};
    mutex_lock(auh->lock);
    accessuser_t *au = accessuserholder_find_locked(auh, user, 0);
    if (au != nullptr) {
        mutex_lock(au->lock);
        out->userid = au->userid;
        out->flags = au->flags;
        // Copied under the lock, because the record can change or go once it is released.
        out->user = dupstr(au->user);
        out->charges = dupstr(au->charges);
        mutex_unlock(au->lock);
    }
    bool has_db = auh->dbname != nullptr;
    mutex_unlock(auh->lock);
    if (au != nullptr) return 0;
    if (!has_db) return -1;
    // A copy of the peer without its address makes read_user leave out the address table, so the
    // user is found wherever the peer connects from.
    userlogin_peer_t nocheck = *peer;
    nocheck.addr = nullptr;
    au = usertable_read(auh, &nocheck, user, nullptr);
    if (au == nullptr) return -1;
    out->userid = au->userid;
    out->flags = au->flags;
    out->user = dupstr(au->user);
    out->charges = dupstr(au->charges);
    accessuser_free(au);
    return 0;
}

// Locks the user in the table and in the record. Records without a profile or a positive userid
// are left alone, in memory too.
void access_lock_user(accessuser_t *au, int seconds) {
    // Profiles live as long as the daemon: the one the record came from.
    dbprofile_t *profile = au != nullptr ? au->dbprofile : nullptr;
    if (profile == nullptr || au->userid <= 0) return;
    vbuf_guard sql;
    vbuf_append(&sql.vb, "UPDATE ");
    db_appendtablename(&sql.vb, "vornuser");
    vbuf_append(&sql.vb, (" SET lockeduntil=NOW() + INTERVAL " + std::to_string(seconds) +
                          " SECOND WHERE userid=" + std::to_string(au->userid))
                             .c_str());
    db_run_sql(profile, &sql.vb);
    // The session that caused it sees the lock at once too.
    mutex_lock(au->lock);
    time_t until = wall_now() + seconds;
    // A lock that already runs longer isn't shortened: with 1100 set, a call at 1000 for 60
    // seconds leaves 1100.
    if (au->lockeduntil < until) au->lockeduntil = until;
    mutex_unlock(au->lock);
}

}  // extern "C"
