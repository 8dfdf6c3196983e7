// creditnodes: credits of the general profile kept as per-node totals in
// vornuser_credits (USE_VORNUSER_CREDIT), summed back into the user row, and
// replicated to the other nodes through skein (see credits.h).
//
// A node writes only its own row, and only ever adds to its p and n; the
// totals of the other nodes arrive through skein and are kept by maximum,
// so a resent or replayed value never counts twice. The first row of a
// user and column is preceded by a base row (node 0) holding the balance
// the user row had, which the first summing would otherwise erase.
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "config/settings.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "message/qspoption.h"
#include "policy/access.h"
#include "policy/credits.h"
#include "policy/skein.h"
#include "store/db.h"
#include "store/seqno.h"

namespace creditnodes_msg {
constexpr const char *NO_TABLE =
    "%s: USE_VORNUSER_CREDIT is set, but the vornuser_credits table cannot be found.\n";
constexpr const char *NO_COLUMN = "%s: the vornuser_credits table is missing the %s column\n";
constexpr const char *NO_NODEID =
    "%s: USE_VORNUSER_CREDIT is set, but NODEID is not. "
    "USE_VORNUSER_CREDIT is therefore disabled.\n";
constexpr const char *NO_SKEIN = "%s: SKEIN_ME is set, but Skein cannot be started\n";
constexpr const char *FOUND_PEERS = "%s: found %d peers\n";
constexpr const char *UPDATE = "%s: Skein update: key %s nodeid %d p %.4lf n %.4lf\n";
constexpr const char *BAD_KEY = "%s: Skein update for an unknown counter `%s' ignored\n";
constexpr const char *RELOAD =
    "%s: nodeid %d username `%s' colname `%s' p %.4lf db_p %.4lf n "
    "%.4lf db_n %.4lf\n";
constexpr const char *UPDATED = "%s: nodeid %d username `%s' colname `%s' got updated values\n";
constexpr const char *PEER_KEPT =
    "%s: totals of node %d for `%s' not written; retried at the next flush\n";
}  // namespace creditnodes_msg

namespace {

constexpr int64_t NANO = 1000000000;
// Each name is looked up in the first field of the DESCRIBE rows by exact text, so the case of the
// letters counts too.
const char *const COLUMN_NAMES[] = {"id", "nodeid", "username", "colname", "p", "n"};

// The summing schedule of one user and column, together with this node's own totals as last handed
// to skein. Both parts are changed under info_lock.
struct repl_t {
    std::string username, colname;
    int64_t replicate_after = 0;  // monotonic second of the next summing
    // Seconds until the next summing when nothing changes. A change sets it to 2, and each summing
    // without a change doubles it up to about an hour.
    int delta = 1;
    int flags = 0;  // 0x1: changed, sum at the next flush
    // Zero until the first reload, so any total above zero already in the node's row is handed to
    // skein after a start.
    double p = 0, n = 0;
};

std::mutex info_lock;  // user_info: after the pending map's lock
// Held by unique_ptr because info_index keeps plain pointers to the entries, which must stay valid
// when the vector grows.
std::vector<std::unique_ptr<repl_t>> user_info;
std::map<std::pair<std::string, std::string>, repl_t *> info_index;
// Pairs known to have rows already, which saves the base row statement on later updates.
std::set<std::pair<std::string, std::string>> seeded;  // under info_lock
// Peer totals whose write failed: (counter name, node) -> (p, n).
std::map<std::pair<std::string, nodeid_t>, std::pair<double, double>> peer_retry;

std::mutex skein_lock;  // the pointer against the status readers
skein_t *skein = nullptr;
// Zero means the per-node totals are off. Node ids start above it because the base rows use 0.
nodeid_t node = 0;

// The monotonic clock keeps the summing schedule steady when the wall clock is set.
int64_t mono_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Holds the column part of a peer's counter name to the known credit columns, since
// sum_into_vornuser puts the column into its SQL as a bare identifier.
bool known_column(const std::string &c) {
    for (int i = 0; i < COL_COUNT; i++)
        if (c == user_column_name(i)) return true;
    return false;
}

bool schema_has_lookup() {
    return globalprofile_schema < 0 || globalprofile_schema >= 45;
}

// Under info_lock.
void needs_summing_locked(const std::string &user, const std::string &col) {
    // A new pair gets a null pointer here, which the branch below replaces with a fresh entry.
    auto &slot = info_index[{user, col}];
    if (slot == nullptr) {
        user_info.push_back(std::make_unique<repl_t>());
        slot = user_info.back().get();
        slot->username = user;
        slot->colname = col;
    }
    slot->flags |= 0x1;
    // Restarts the back-off: the next flush that sums takes the entry at once because of the flag,
    // and the one after that follows once 2 seconds have passed.
    slot->delta = 2;
}

// Takes info_lock itself, so code already holding it must call needs_summing_locked instead.
void user_needs_summing(const std::string &user, const std::string &col) {
    std::lock_guard<std::mutex> g(info_lock);
    needs_summing_locked(user, col);
}

// Exact decimal text without going through a double: -1500000000 gives "-1.500000000". The
// magnitude is taken in unsigned arithmetic, where negating even the smallest int64_t is defined.
std::string nanos_text(int64_t nanos) {
    char buf[48];
    const char *sign = nanos < 0 ? "-" : "";
    uint64_t m = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
    snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, sign, m / NANO, m % NANO);
    return buf;
}

std::string table(const char *name) {
    vbuf_t t;
    vbuf_init0(&t);
    db_appendtablename(&t, name);
    std::string s = vbuf_notnull(&t);
    vbuf_freeptr(&t);
    return s;
}

std::string quoted(DBH *dbh, const std::string &text) {
    vbuf_t v;
    vbuf_init0(&v);
    db_appendstring2(dbh, &v, text.c_str(), static_cast<int>(text.size()));
    std::string s = vbuf_notnull(&v);
    vbuf_freeptr(&v);
    return s;
}

// Runs one statement and returns the code of db_exec, 0 for success. With out set the caller owns
// the result and must free it, after a failure as well; otherwise it is freed here.
int run(DBH *dbh, const std::string &sql, dbresult_t **out = nullptr) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, sql.c_str());
    int err = 0;
    int rc = db_exec(dbh, &v, CHARCODE_ISO88591, &err);
    vbuf_freeptr(&v);
    if (out != nullptr) {
        *out = dbh->dbresult;
    } else {
        dbresult_free(dbh->dbresult);
    }
    // The result now belongs to the caller or is gone, so the handle must not carry the pointer
    // back to its pool.
    dbh->dbresult = nullptr;
    return rc;
}

// The value a base row takes from the user row.
std::string base_value(const std::string &col) {
    return "COALESCE(e." + col + ", 0)";
}

// Before the first row of a user and column: the base row (node 0) with the
// user row's balance, unless rows exist already. The two credit columns go
// together, since they are summed together. Under info_lock.
void seed_locked(DBH *dbh, const std::string &user, const std::string &col) {
    std::vector<std::string> cols;
    // Seeding one of the pair alone would let the joint summing count the other as zero and wipe
    // its balance from the user row.
    if (col == "creditssend" || col == "creditssenddec")
        cols = {"creditssend", "creditssenddec"};
    else
        cols = {col};
    for (auto &c : cols) {
        if (seeded.count({user, c}) != 0) continue;
        const std::string qu = quoted(dbh, user), qc = quoted(dbh, c);
        // The balance is split by sign so that p - n gives it back: 12 becomes p 12 and n 0, -5
        // becomes p 0 and n 5. NOT EXISTS keeps a balance that already contains summed rows from
        // being counted again, and IGNORE lets a row inserted by another node in the meantime
        // stand.
        std::string sql = "INSERT IGNORE INTO " + table("vornuser_credits") +
                          " (nodeid, username, colname, p, n) SELECT 0, e.username, " + qc +
                          ", GREATEST(" + base_value(c) + ", 0), GREATEST(-" + base_value(c) +
                          ", 0) FROM " + table("vornuser") + " e WHERE e.username = " + qu +
                          " AND NOT EXISTS (SELECT 1 FROM " + table("vornuser_credits") +
                          " x WHERE x.username = " + qu + " AND x.colname = " + qc + ")";
        // Remembered only after success, so a failed statement is tried again at the next update
        // of the pair.
        if (run(dbh, sql) == 0) seeded.insert({user, c});
    }
}

// The statement runs with info_lock held, so threads of this process seed one after the other, and
// other users of the lock wait for the database meanwhile.
void seed(DBH *dbh, const std::string &user, const std::string &col) {
    std::lock_guard<std::mutex> g(info_lock);
    seed_locked(dbh, user, col);
}

// Stores the totals of another node. False means that no connection was available or the statement
// failed; the callers then keep the totals in peer_retry.
bool write_peer(const std::string &user, const std::string &col, nodeid_t id, double p, double n) {
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return false;
    // Must come before the insert: once the peer's row exists, the base row would no longer be
    // added and the old balance would be lost at the next summing.
    seed(dbh, user, col);
    char vals[160];
    snprintf(vals, sizeof vals, "%.9f", p);
    std::string ps = vals;
    snprintf(vals, sizeof vals, "%.9f", n);
    std::string ns = vals;
    // Totals are merged by maximum, not added: with p 10 stored, an arriving 8 leaves 10 and an
    // arriving 12 makes it 12. COALESCE is needed because GREATEST gives NULL as soon as one
    // argument is NULL.
    std::string sql = "INSERT INTO " + table("vornuser_credits") +
                      " (nodeid, username, colname, p, n) VALUES (" + std::to_string(id) + ", " +
                      quoted(dbh, user) + ", " + quoted(dbh, col) + ", " + ps + ", " + ns +
                      ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), " + ps +
                      "), n = GREATEST(COALESCE(n, 0), " + ns + ")";
    int rc = run(dbh, sql);
    dbh_release(dbh);
    return rc == 0;
}

// Splits a counter name at its first slash: "ann/creditssend" gives user ann and column
// creditssend, while plain "ann" means charge_balance. The outputs are written even when the
// result is false.
bool split_key(const char *key, std::string *user, std::string *col) {
    const char *slash = strchr(key, '/');
    if (slash == nullptr) {
        *user = key;
        *col = "charge_balance";
    } else {
        user->assign(key, slash - key);
        *col = slash + 1;
    }
    return !user->empty() && known_column(*col);
}

// The skein counter callback: a peer raised a node's totals.
void user_counter_cb(skein_t *, const sk_counter_value_t *v) {
    xlog(XLOG_DEBUG, creditnodes_msg::UPDATE, "user_counter_cb", v->name,
         static_cast<int>(v->nodeid), v->p, v->n);
    std::string user, col;
    // Our own row is ours alone, and node 0 is the base row.
    if (!split_key(v->name, &user, &col) || v->nodeid == 0 || v->nodeid == node) {
        xlog(XLOG_WARNING, creditnodes_msg::BAD_KEY, "user_counter_cb", v->name);
        return;
    }
    // Marked before the row is written too, so that a flush which finds the
    // new totals in the table sums them; the mark after the write covers a
    // flush that ran between the two.
    user_needs_summing(user, col);
    if (!write_peer(user, col, v->nodeid, v->p, v->n)) {
        xlog(XLOG_WARNING, creditnodes_msg::PEER_KEPT, "user_counter_cb",
             static_cast<int>(v->nodeid), v->name);
        std::lock_guard<std::mutex> g(info_lock);
        // A new entry starts at 0 and 0. Totals that failed earlier are merged side by side, so
        // (10, 2) followed by (12, 1) leaves (12, 2).
        auto &r = peer_retry[{v->name, v->nodeid}];
        r.first = std::max(r.first, v->p);
        r.second = std::max(r.second, v->n);
        return;
    }
    user_needs_summing(user, col);
}

// Takes the whole map out under the lock and writes without it, because write_peer locks info_lock
// again while seeding and the mutex is not recursive.
void retry_peers() {
    decltype(peer_retry) todo;
    {
        std::lock_guard<std::mutex> g(info_lock);
        todo.swap(peer_retry);
    }
    for (auto &[key, pn] : todo) {
        std::string user, col;
        // The result needs no test: only names that passed split_key in user_counter_cb are put
        // into the map.
        split_key(key.first.c_str(), &user, &col);
        if (write_peer(user, col, key.second, pn.first, pn.second)) {
            user_needs_summing(user, col);
        } else {
            std::lock_guard<std::mutex> g(info_lock);
            // Merged rather than assigned, since the callback may have stored newer totals for the
            // same counter while the lock was free.
            auto &r = peer_retry[key];
            r.first = std::max(r.first, pn.first);
            r.second = std::max(r.second, pn.second);
        }
    }
}

// Replaces the value in the user row by the sum over all nodes, base row included. It is computed
// afresh each time, so repeating it does no harm.
void sum_into_vornuser(DBH *dbh, const repl_t &e) {
    const std::string qu = quoted(dbh, e.username);
    const std::string vu = table("vornuser"), vc = table("vornuser_credits");
    std::string sql;
    // Example: credits of 3 and a fraction of -200000000 make a total of 2800000000, stored as 2
    // and 800000000. A total of -1500000000 is stored as -1 and -500000000. With no rows for the
    // user, the count is 0 and the user row stays as it is.
    if (e.colname == "creditssend" || e.colname == "creditssenddec") {
        // Whole credits and billionths summed together; the carry keeps the
        // fraction column within one credit, with the sign of the total.
        sql = "UPDATE " + vu +
              " e, (SELECT COALESCE(SUM(CASE WHEN colname = 'creditssend' THEN "
              "p - n END), 0) * 1000000000 + COALESCE(SUM(CASE WHEN colname = 'creditssenddec' "
              "THEN p - n END), 0) AS t, COUNT(*) AS c FROM " +
              vc + " WHERE username = " + qu +
              " AND colname IN ('creditssend', 'creditssenddec')) s SET e.creditssend = (s.t - "
              "MOD(s.t, 1000000000)) / 1000000000, e.creditssenddec = MOD(s.t, 1000000000) "
              "WHERE e.username = " +
              qu + " AND s.c > 0";
    } else {
        if (e.colname == "creditslookup" && !schema_has_lookup()) return;
        const std::string qc = quoted(dbh, e.colname);
        // Without the EXISTS test a user with no rows for this column would get NULL, the SUM over
        // nothing.
        sql = "UPDATE " + vu + " e SET e." + e.colname + " = (SELECT SUM(ec.p) - SUM(ec.n) FROM " +
              vc + " ec WHERE ec.username = e.username AND ec.colname = " + qc +
              ") WHERE e.username = " + qu + " AND EXISTS (SELECT 1 FROM " + vc +
              " ex WHERE ex.username = " + qu + " AND ex.colname = " + qc + ")";
    }
    // A failure needs no undoing: the totals stay in vornuser_credits and a later summing works
    // from them again.
    run(dbh, sql);
}

// The node's own row: what it holds beyond what skein was told is published.
void user_info_reload(DBH *dbh, repl_t *e) {
    dbresult_t *r = nullptr;
    std::string sql = "SELECT p, n FROM " + table("vornuser_credits") +
                      " WHERE username =" + quoted(dbh, e->username) +
                      " AND nodeid = " + std::to_string(node) +
                      " AND colname = " + quoted(dbh, e->colname);
    if (run(dbh, sql, &r) != 0 || r == nullptr) {
        dbresult_free(r);
        return;
    }
    dbrow_t *row = dbresult_fetchrow(r);
    if (row != nullptr) {
        double p = dbrow_double(row, 0, 0), n = dbrow_double(row, 1, 0);
        xlog(XLOG_DEBUG2, creditnodes_msg::RELOAD, "user_info_reload", static_cast<int>(node),
             e->username.c_str(), e->colname.c_str(), e->p, p, e->n, n);
        // Compared with what skein was last told, so an unchanged row causes no traffic. The row
        // can only be ahead, as credit_nodes_statement adds to it in the database and not to the
        // entry.
        if (p > e->p || n > e->n) {
            xlog(XLOG_DEBUG2, creditnodes_msg::UPDATED, "user_info_reload", static_cast<int>(node),
                 e->username.c_str(), e->colname.c_str());
            std::string key = e->username + "/" + e->colname;
            {
                // Held during the call so that credit_nodes_shutdown cannot take the pointer away
                // in the middle. The order is info_lock, then skein_lock.
                std::lock_guard<std::mutex> g(skein_lock);
                sk_counter_value_t v{key.c_str(), node, 0, std::max(p, e->p), std::max(n, e->n)};
                sk_set_counter(skein, &v);
            }
            e->p = std::max(p, e->p);
            e->n = std::max(n, e->n);
        }
    }
    dbresult_free(r);
}

// Sums changed entries at once and the others when their time has come, then passes on the node's
// own totals. All of it runs under info_lock, so a mark set by another thread waits and counts for
// the next flush.
void summarize_all() {
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(info_lock);
    if (user_info.empty() || globalprofile == nullptr) return;
    DBH *dbh = nullptr;
    const int64_t now = mono_seconds();
    for (auto &e : user_info) {
        if (e->flags & 0x1) {
            e->flags &= ~0x1;
        } else {
            if (now < e->replicate_after) continue;
            e->delta *= 2;
            // Unchanged entries wait 4, 8, 16 and so on up to 2048 seconds. The next doubling,
            // 4096, passes the limit and is replaced by roughly an hour, drawn anew each time so
            // that entries drift apart instead of falling due together.
            if (e->delta > 3599)
                e->delta = 3600 - static_cast<int>(static_cast<int64_t>(rng()) % 300);
        }
        e->replicate_after = now + e->delta;
        // Fetched for the first entry that is due and shared by the rest, so a pass with nothing
        // due needs no connection.
        if (dbh == nullptr && (dbh = dbh_fetch(globalprofile)) == nullptr) return;
        sum_into_vornuser(dbh, *e);
        user_info_reload(dbh, e.get());
    }
    if (dbh != nullptr) dbh_release(dbh);
}

bool verify_vornuser_credits() {
    const char *fn = "verify_vornuser_credits";
    dbresult_t *r = nullptr;
    DBH *dbh = globalprofile != nullptr ? dbh_fetch(globalprofile) : nullptr;
    if (dbh != nullptr) {
        run(dbh, "DESCRIBE " + table("vornuser_credits"), &r);
        // The connection can go back before the rows are read, because run detached the result
        // from it.
        dbh_release(dbh);
    }
    if (r == nullptr || r->nrows == 0) {
        dbresult_free(r);
        xlog(XLOG_WARNING, creditnodes_msg::NO_TABLE, fn);
        return false;
    }
    std::set<std::string> have;
    while (dbrow_t *row = dbresult_fetchrow(r)) {
        vbuf_t *f = dbrow_field(row, 0);
        if (f != nullptr) have.insert(vbuf_notnull(f));
    }
    dbresult_free(r);
    bool ok = true;
    // Goes through all names even after a miss, so that one start logs every missing column.
    for (const char *c : COLUMN_NAMES)
        if (have.count(c) == 0) {
            xlog(XLOG_WARNING, creditnodes_msg::NO_COLUMN, fn, c);
            ok = false;
        }
    return ok;
}

// Marks each user and column with rows for summing, at start and at every reload. Entries that
// exist already are found through info_index and not doubled.
void user_info_init() {
    if (globalprofile == nullptr) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    dbresult_t *r = nullptr;
    run(dbh, "SELECT username, colname FROM " + table("vornuser_credits") + " GROUP BY 1, 2", &r);
    dbh_release(dbh);
    if (r == nullptr) return;
    std::lock_guard<std::mutex> g(info_lock);
    while (dbrow_t *row = dbresult_fetchrow(r)) {
        vbuf_t *u = dbrow_field(row, 0), *c = dbrow_field(row, 1);
        if (u == nullptr || c == nullptr) continue;
        // Rows exist: no base row is added for them any more.
        seeded.insert({vbuf_notnull(u), vbuf_notnull(c)});
        needs_summing_locked(vbuf_notnull(u), vbuf_notnull(c));
    }
    dbresult_free(r);
}

// An unset option gives an empty string, which is what credit_nodes_init tests for.
std::string config_text(dynconf3_t *dc3, conf_name_t name) {
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc3, name, &v);
    std::string s = v != nullptr ? vbuf_notnull(v) : "";
    if (v != nullptr) vbuf_destroy(v);
    return s;
}

}  // namespace

extern "C" {

// The per-node rows apply to the general profile only, recognised by its pointer; updates of other
// profiles keep going straight to their user rows.
int credit_nodes_active(dbprofile_t *profile) {
    return use_vornuser_credits != 0 && node != 0 && profile != nullptr && profile == globalprofile;
}

// Builds the statement but does not run it; user_ops_flush does that under the account lock. 1
// means sql was replaced. 0 leaves sql untouched, and the caller then writes its plain UPDATE of
// the user row.
int credit_nodes_statement(dbprofile_t *profile, const char *username, int column, const char *adds,
                           const char *subs, vbuf_t *sql) {
    if (!credit_nodes_active(profile) || username == nullptr || *username == '\0' || column < 0 ||
        column >= COL_COUNT)
        return 0;
    int64_t a = 0, s = 0;
    if (credit_terms_nanos(adds != nullptr ? adds : "", &a) != 0 ||
        credit_terms_nanos(subs != nullptr ? subs : "", &s) != 0)
        return 0;
    // Totals only grow: a negative amount counts on the other side.
    const int64_t p = (a > 0 ? a : 0) + (s < 0 ? -s : 0);
    // Adds of " + 5" and subs of " + 2 * 0.05" give p 5 and n 0.1. An add of " + -3" gives n 3.
    const int64_t n = (s > 0 ? s : 0) + (a < 0 ? -a : 0);
    const std::string col = user_column_name(column);
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return 0;
    // The base row has to be there before the statement runs, since it is added only while the
    // pair has no rows.
    seed(dbh, username, col);
    const std::string ps = nanos_text(p), ns = nanos_text(n);
    // Plain addition is right here because this node is the only writer of the row, unlike
    // write_peer, which merges running totals by maximum.
    std::string text = "INSERT INTO " + table("vornuser_credits") +
                       " (nodeid, username, colname, p, n) VALUES (" + std::to_string(node) + ", " +
                       quoted(dbh, username) + ", " + quoted(dbh, col) + ", " + ps + ", " + ns +
                       ") ON DUPLICATE KEY UPDATE p = p + " + ps + ", n = n + " + ns;
    dbh_release(dbh);
    vbuf_truncatehead(sql, vbuf_length(sql));
    vbuf_append(sql, text.c_str());
    // Marked before the statement has run: user_ops_flush calls credit_nodes_flush after its
    // statements, where the mark is looked at.
    user_needs_summing(username, col);
    return 1;
}

// Returns -1 when the per-node totals do not apply and nothing was queued, 1 when the pending text
// has grown enough to call for a flush, else 0. It does not flush itself.
int credit_nodes_queue_adjust(dbprofile_t *profile, int userid, const char *username,
                              int64_t nanos) {
    if (!credit_nodes_active(profile)) return -1;
    if (nanos == 0) return 0;
    // More to pay goes to the taken side, a refund to the added side; whole
    // credits and the billionths apart, as their columns count them.
    const int64_t m = nanos < 0 ? -nanos : nanos;
    // 2500000000 to pay is queued as " + 2" taken from creditssend and " + 500000000" taken from
    // creditssenddec.
    const int64_t whole = m / NANO, frac = m % NANO;
    int full = 0;
    auto queue = [&](int column, int64_t amount) {
        // A part of zero would only make an update without effect.
        if (amount == 0) return;
        // The leading " + " is required: credit_terms_nanos rejects a term without it.
        std::string t = " + " + std::to_string(amount);
        int r =
            user_add_op_noflush(profile, userid, username, column, nanos < 0 ? t.c_str() : nullptr,
                                nanos < 0 ? nullptr : t.c_str());
        if (r > 0) full = 1;
    };
    queue(COL_CREDITSSEND, whole);
    queue(COL_CREDITSSENDDEC, frac);
    return full;
}

// Kept peer totals are retried at every flush, summarize or not, and before the summing so that
// those which succeed are included in it.
void credit_nodes_flush(int summarize) {
    if (use_vornuser_credits == 0 || node == 0) return;
    retry_peers();
    if (summarize) summarize_all();
}

void credit_nodes_init(dynconf3_t *dc3) {
    const char *fn = "user_ops_init";
    node = static_cast<nodeid_t>(get_nodeid(dc3));
    if (node == 0) {
        if (use_vornuser_credits) {
            xlog(XLOG_WARNING, creditnodes_msg::NO_NODEID, fn);
            use_vornuser_credits = 0;
        }
        return;
    }
    // A failed table check also ends the start before skein is set up.
    if (use_vornuser_credits && !verify_vornuser_credits()) {
        use_vornuser_credits = 0;
        return;
    }
    std::string me = config_text(dc3, CONF_SKEIN_ME);
    // Without a skein address the node still keeps and sums its rows; only the exchange with peers
    // is left out.
    if (me.empty()) {
        if (use_vornuser_credits) user_info_init();
        return;
    }
    std::string listen = config_text(dc3, CONF_SKEIN_LISTEN);
    skein_t *sk = sk_init(me.c_str(), node, listen.empty() ? nullptr : listen.c_str());
    if (sk == nullptr) {
        xlog(XLOG_ERROR, creditnodes_msg::NO_SKEIN, fn);
        if (use_vornuser_credits) user_info_init();
        return;
    }
    // Set before any peer is contacted, so that the first totals to arrive already find their
    // handler.
    sk_set_counter_cb(sk, user_counter_cb);
    // The list owns its strings: pbuf_free below destroys them with it.
    pbuf_t *peers = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_append_pbuf(dc3, CONF_SKEIN_PEER, CONF_TYPE_STRING, peers);
    int n = 0;
    for (int i = 0; i < pbuf_size(peers); i++) {
        auto *v = static_cast<vbuf_t *>(pbuf_getat(peers, i));
        if (v != nullptr && sk_contact(sk, vbuf_notnull(v)) == 0) n++;
    }
    pbuf_free(peers);
    xlog(XLOG_DEBUG2, creditnodes_msg::FOUND_PEERS, fn, n);
    {
        // Made visible only once the callback is set and the peers are contacted.
        std::lock_guard<std::mutex> g(skein_lock);
        skein = sk;
    }
    if (use_vornuser_credits) user_info_init();
}

// Picks up pairs whose rows have appeared in the table since the last look.
void credit_nodes_reload(void) {
    if (use_vornuser_credits && node != 0) user_info_init();
}

void credit_nodes_shutdown(void) {
    skein_t *sk;
    {
        std::lock_guard<std::mutex> g(skein_lock);
        // The pointer is taken out first, so status readers find null from here on and need not
        // wait for the shutdown itself.
        sk = skein;
        skein = nullptr;
    }
    // Comes before the maps are cleared, because the skein callback writes to them.
    sk_shutdown(&sk);
    std::lock_guard<std::mutex> g(info_lock);
    user_info.clear();
    // The index points into user_info, so both are emptied under the same hold of the lock.
    info_index.clear();
    seeded.clear();
    peer_retry.clear();
    node = 0;
}

// The lock covers reading the pointer, not its later use: what is returned must not be used once
// credit_nodes_shutdown has begun.
skein_t *credit_nodes_skein(void) {
    std::lock_guard<std::mutex> g(skein_lock);
    return skein;
}

int qsp_genskeininfo(qsp_oh_t *reply) {
    // Held for the whole report, so a shutdown cannot end the instance while it is being written
    // out.
    std::lock_guard<std::mutex> g(skein_lock);
    if (skein != nullptr && reply != nullptr) sk_generate_qsp(skein, reply);
    return 0;
}

}  // extern "C"
