// credits: pending credit updates, their flush and the per-user accounting
// lock (see credits.h); start-up and shutdown of the accounting.
#include "policy/credits.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "foundation/log.h"
#include "policy/access.h"
#include "policy/loginguard.h"
#include "store/db.h"
#include "store/ldb.h"
#include "foundation/charset.h"

namespace credits_msg {
constexpr const char *FLUSH = "%s: flush %d sql operation%s\n";
constexpr const char *NOT_A_NUMBER = "%s: amount `%s' for user `%s' is not a decimal number\n";
constexpr const char *KEPT = "%s: update of user `%s' column %s failed; kept for the next flush\n";
constexpr const char *SHUTDOWN = "%s\n";
constexpr const char *REPLAY =
    "%s: replaying a charge not written before the stop: user `%s' column %s adds `%s' subs "
    "`%s'\n";
constexpr const char *REPLAY_BAD = "%s: journal record `%s' cannot be replayed\n";
}  // namespace credits_msg

namespace {

constexpr int64_t NANO = 1000000000;
constexpr size_t FLUSH_TEXT_LIMIT = 1024;
constexpr const char *COLUMNS[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec",
                                            "charge_balance"};

}  // namespace

struct user_account_t {
    std::mutex io;  // a credit test's SQL, a flush's statement and bookkeeping
    dbprofile_t *profile = nullptr;
    int userid = 0;
    std::string username;
    // Under ops_lock: texts not yet collected by a flush, the journal
    // records that hold them, and the billionths of the column this node
    // owes but has not written (queued or being written). Queuing changes
    // the amount without the account lock (a final result's correction);
    // a flush lowers it under both locks, io first, so a credit test that
    // holds io never sees a statement written and the amount still owed.
    std::string adds[COL_COUNT], subs[COL_COUNT];
    std::vector<uint64_t> journal_keys[COL_COUNT];
    int64_t unwritten[COL_COUNT] = {};
    // Under io: billionths reserved by tests.
    int64_t reserved[COL_COUNT] = {};
    int64_t written[COL_COUNT] = {};  // written since the start, for cached reads
};

namespace {

std::atomic<int (*)(service_t *, const char *, const vbuf_t *)> service_post{nullptr};

// The map, the texts and unwritten amounts of its entries and the journal.
// Lock order: an account's io, then ops_lock.
std::mutex ops_lock;
ldb_t *journal = nullptr;
uint64_t journal_next = 1;

std::string journal_key(uint64_t n) {
    std::string k(8, '\0');
    for (int i = 7; i >= 0; i--, n >>= 8) k[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
    return k;
}

// Under ops_lock: one queued update, kept until its statement is written
// (a stop or a crash before that replays it at the next start).
uint64_t journal_add(dbprofile_t *profile, int userid, const std::string &username, int column,
                     const std::string &adds, const std::string &subs) {
    if (journal == nullptr || profile == nullptr || profile->name == nullptr) return 0;
    uint64_t n = journal_next++;
    std::string k = journal_key(n);
    std::string v = std::string(profile->name) + '\t' + std::to_string(userid) + '\t' + username +
                    '\t' + std::to_string(column) + '\t' + adds + '\t' + subs;
    if (ldb_update_record3(journal, k.data(), static_cast<int>(k.size()), v.data(),
                           static_cast<int>(v.size())) != 0)
        return 0;
    return n;
}

void journal_remove(const std::vector<uint64_t> &keys) {
    if (journal == nullptr || keys.empty()) return;
    std::vector<std::string> ks;
    std::vector<ldb_op_t> ops;
    ks.reserve(keys.size());
    for (uint64_t n : keys) ks.push_back(journal_key(n));
    for (auto &k : ks) ops.push_back(ldb_op_t{k.data(), k.size(), nullptr, 0});
    ldb_write_batch(journal, ops.data(), ops.size(), false, nullptr, 0);
}
// Entries live until shutdown: a test may hold one while a flush runs.
std::map<std::pair<dbprofile_t *, int>, std::unique_ptr<user_account_t>> accounts;

// Billionths of one column unit: the fraction column counts billionths.
const char *nz(const char *s) {
    return s != nullptr ? s : "";
}

int64_t unit_nanos(int column, int64_t nanos) {
    return column == COL_CREDITSSENDDEC ? nanos / NANO : nanos;
}

}  // namespace

extern "C" {

const char *user_column_name(int column) {
    return column >= 0 && column < COL_COUNT ? COLUMNS[column] : "";
}

int credit_parse_nanos(const char *text, int64_t *nanos) {
    if (text == nullptr || nanos == nullptr) return -1;
    const char *p = text;
    while (*p == ' ') p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return -1;
    int64_t whole = 0;
    while (*p >= '0' && *p <= '9') {
        whole = whole * 10 + (*p++ - '0');
        if (whole > INT64_MAX / NANO / 10) return -1;
    }
    int64_t frac = 0, scale = NANO;
    if (*p == '.') {
        p++;
        if (*p < '0' || *p > '9') return -1;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 9) return -1;
            scale /= 10;
            frac += (*p++ - '0') * scale;
        }
    }
    while (*p == ' ') p++;
    if (*p != '\0') return -1;
    int64_t v = whole * NANO + frac;
    *nanos = neg ? -v : v;
    return 0;
}

int credit_terms_nanos(const char *terms, int64_t *nanos) {
    if (terms == nullptr || nanos == nullptr) return -1;
    std::string s = terms;
    int64_t sum = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t plus = s.find(" + ", pos);
        if (plus != pos) return -1;
        pos += 3;
        size_t next = s.find(" + ", pos);
        std::string term =
            s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? s.size() : next;
        size_t star = term.find(" * ");
        int64_t v = 0;
        if (star == std::string::npos) {
            if (credit_parse_nanos(term.c_str(), &v) != 0) return -1;
        } else {
            int64_t n = 0;
            if (credit_parse_nanos(term.substr(0, star).c_str(), &n) != 0 || n % NANO != 0)
                return -1;
            if (credit_parse_nanos(term.substr(star + 3).c_str(), &v) != 0) return -1;
            v *= n / NANO;
        }
        sum += v;
    }
    *nanos = sum;
    return 0;
}

}  // extern "C"

std::string accessuser_build_creditcheck_sql(int flags, int npdus, const char *colname,
                                             const char *default_charge) {
    if (colname != nullptr && *colname != '\0') return std::string(colname) + " >= 1";
    if ((flags & ACCESSUSER_FLAG_CREDITS) != 0)
        return "allowpostpaid or creditssend >= " + std::to_string(npdus);
    if ((flags & ACCESSUSER_FLAG_MONEY) != 0) {
        std::string s =
            "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
            "charge_balance_postpaid_limit)) or charge_balance >= ";
        if (default_charge != nullptr && *default_charge != '\0') {
            if (npdus != 1) s += std::to_string(npdus) + " * ";
            s += default_charge;
        } else {
            s += std::to_string(npdus);
        }
        return s + " AS cansend";
    }
    return "";
}

extern "C" {

user_account_t *user_account_get(dbprofile_t *profile, int userid, const char *username) {
    std::lock_guard<std::mutex> g(ops_lock);
    auto &slot = accounts[{profile, userid}];
    if (!slot) {
        slot = std::make_unique<user_account_t>();
        slot->profile = profile;
        slot->userid = userid;
    }
    if (slot->username.empty() && username != nullptr) slot->username = username;
    return slot.get();
}

void user_account_lock(user_account_t *a) {
    if (a != nullptr) a->io.lock();
}

void user_account_unlock(user_account_t *a) {
    if (a != nullptr) a->io.unlock();
}

int64_t user_account_owed(user_account_t *a, int column) {
    if (a == nullptr || column < 0 || column >= COL_COUNT) return 0;
    std::lock_guard<std::mutex> g(ops_lock);
    return a->unwritten[column] + a->reserved[column];
}

int64_t user_account_written(user_account_t *a, int column) {
    if (a == nullptr || column < 0 || column >= COL_COUNT) return 0;
    return a->written[column];
}

void user_account_wrote(user_account_t *a, int column, int64_t nanos) {
    if (a == nullptr || column < 0 || column >= COL_COUNT) return;
    a->written[column] += nanos;
}

void user_account_reserve(user_account_t *a, int column, int64_t nanos) {
    if (a == nullptr || column < 0 || column >= COL_COUNT) return;
    a->reserved[column] += nanos;
}

void credits_set_service_post(int (*post)(service_t *service, const char *action,
                                          const vbuf_t *body)) {
    service_post.store(post);
}

}  // extern "C"

std::string credit_service_body(int userid, int column, const std::string &adds,
                                const std::string &subs) {
    // The texts are amount terms (" + 1", " + 2 * 0.05"), checked when
    // queued: nothing in them needs escaping.
    return "{ \"userid\": " + std::to_string(userid) + ", \"column\": \"" +
           user_column_name(column) + "\", \"adds\": \"" + adds + "\", \"subs\": \"" + subs +
           "\" }";
}

extern "C" {

// One update through the profile's CREDIT_SERVICE (the account locked):
// CREDIT_SERVICE_UNREACHED also when the profile has none, so the database
// takes it. A service that got the request may have applied it, so only
// then is the database never written in its place.
static int credit_service_write(user_account_t *a, int column, const std::string &adds,
                                const std::string &subs) {
    auto post = service_post.load();
    service_t *service = post != nullptr ? db_get_credit_service(a->profile) : nullptr;
    if (service == nullptr) return CREDIT_SERVICE_UNREACHED;
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_append(&body, credit_service_body(a->userid, column, adds, subs).c_str());
    int rc = post(service, "/credits/update", &body);
    vbuf_freeptr(&body);
    return rc;
}

int user_account_exec(user_account_t *a, const vbuf_t *sql) {
    if (a == nullptr || a->profile == nullptr) return -1;
    DBH *dbh = dbh_fetch(a->profile);
    if (dbh == nullptr) return -1;
    int err = 0;
    int rc = db_exec(dbh, sql, CHARCODE_ISO88591, &err);
    dbresult_free(dbh->dbresult);
    dbh->dbresult = nullptr;
    dbh_release(dbh);
    return rc == 0 ? 0 : -1;
}

int user_add_op(dbprofile_t *profile, int userid, const char *username, int column,
                const char *adds, const char *subs) {
    int full = user_add_op_noflush(profile, userid, username, column, adds, subs);
    if (full > 0) user_ops_flush(0);
    return full < 0 ? -1 : 0;
}

int user_add_op_noflush(dbprofile_t *profile, int userid, const char *username, int column,
                        const char *adds, const char *subs) {
    if (profile == nullptr || column < 0 || column >= COL_COUNT) return -1;
    int64_t a = 0, s = 0;
    if (credit_terms_nanos(adds != nullptr ? adds : "", &a) != 0 ||
        credit_terms_nanos(subs != nullptr ? subs : "", &s) != 0) {
        xlog(XLOG_WARNING, credits_msg::NOT_A_NUMBER, "user_add_op",
             std::string(adds != nullptr ? adds : "").append(subs != nullptr ? subs : "").c_str(),
             username != nullptr ? username : "");
        return -1;
    }
    user_account_t *acc = user_account_get(profile, userid, username);
    // The caller may hold the account lock (a charge converting its
    // reservation in one step); ops_lock is taken after it.
    bool flush = false;
    {
        std::lock_guard<std::mutex> g(ops_lock);
        acc->adds[column] += adds != nullptr ? adds : "";
        acc->subs[column] += subs != nullptr ? subs : "";
        if (uint64_t n = journal_add(profile, userid, acc->username, column, nz(adds), nz(subs)))
            acc->journal_keys[column].push_back(n);
        acc->unwritten[column] += unit_nanos(column, s - a);
        flush = acc->adds[column].size() + acc->subs[column].size() > FLUSH_TEXT_LIMIT;
    }
    return flush ? 1 : 0;
}

}  // extern "C"

std::string user_ops_pending_text(dbprofile_t *profile, int userid, int column, int subs) {
    std::lock_guard<std::mutex> g(ops_lock);
    auto it = accounts.find({profile, userid});
    if (it == accounts.end() || column < 0 || column >= COL_COUNT) return "";
    return subs != 0 ? it->second->subs[column] : it->second->adds[column];
}

extern "C" {

void user_ops_flush(int summarize) {
    struct update_t {
        user_account_t *acc;
        int column;
        std::string adds, subs;
        std::vector<uint64_t> keys;
    };
    std::vector<update_t> updates;
    {
        std::lock_guard<std::mutex> g(ops_lock);
        for (auto &[key, acc] : accounts)
            for (int c = 0; c < COL_COUNT; c++)
                if (!acc->adds[c].empty() || !acc->subs[c].empty()) {
                    updates.push_back({acc.get(), c, std::move(acc->adds[c]),
                                       std::move(acc->subs[c]), std::move(acc->journal_keys[c])});
                    acc->adds[c].clear();
                    acc->subs[c].clear();
                    acc->journal_keys[c].clear();
                }
    }
    if (updates.empty()) {
        credit_nodes_flush(summarize);
        return;
    }
    xlog(XLOG_DEBUG2, credits_msg::FLUSH, "user_ops_flush", static_cast<int>(updates.size()),
         updates.size() == 1 ? "" : "s");
    for (auto &u : updates) {
        vbuf_t sql;
        vbuf_init0(&sql);
        const char *col = COLUMNS[u.column];
        // With USE_VORNUSER_CREDIT the general profile's updates go to this
        // node's row of vornuser_credits instead.
        if (credit_nodes_statement(u.acc->profile, u.acc->username.c_str(), u.column,
                                   u.adds.c_str(), u.subs.c_str(), &sql) == 0) {
            vbuf_append(&sql, "UPDATE ");
            db_appendtablename(&sql, "vornuser");
            vbuf_append(&sql, " SET ");
            vbuf_append(&sql, col);
            vbuf_append(&sql, " = ");
            vbuf_append(&sql, col);
            vbuf_append(&sql, u.adds.c_str());
            if (!u.subs.empty()) {
                vbuf_append(&sql, " - (");
                vbuf_append(&sql, u.subs.c_str());
                vbuf_append(&sql, " )");
            }
            vbuf_append(&sql, (" WHERE userid=" + std::to_string(u.acc->userid)).c_str());
        }
        int64_t a = 0, s = 0;
        credit_terms_nanos(u.adds.c_str(), &a);
        credit_terms_nanos(u.subs.c_str(), &s);
        user_account_lock(u.acc);
        const int via = credit_service_write(u.acc, u.column, u.adds, u.subs);
        bool ok = via == CREDIT_SERVICE_DONE ||
                  (via == CREDIT_SERVICE_UNREACHED && user_account_exec(u.acc, &sql) == 0);
        if (ok) {
            u.acc->written[u.column] += unit_nanos(u.column, s - a);
            std::lock_guard<std::mutex> g(ops_lock);
            u.acc->unwritten[u.column] -= unit_nanos(u.column, s - a);
            journal_remove(u.keys);
        }
        user_account_unlock(u.acc);
        vbuf_freeptr(&sql);
        if (!ok) {
            // Written at the next flush: a lost statement is lost money.
            xlog(XLOG_WARNING, credits_msg::KEPT, "user_ops_flush", u.acc->username.c_str(), col);
            std::lock_guard<std::mutex> g(ops_lock);
            u.acc->adds[u.column].insert(0, u.adds);
            u.acc->subs[u.column].insert(0, u.subs);
            auto &keys = u.acc->journal_keys[u.column];
            keys.insert(keys.begin(), u.keys.begin(), u.keys.end());
        }
    }
    credit_nodes_flush(summarize);
}

void user_ops_init(dynconf3_t *dc3) {
    loginguard_configure(dc3);
    if (spooldir != nullptr && *spooldir != '\0') user_ops_journal_open("credits");
    credit_nodes_init(dc3);
}

namespace {
struct replay_t {
    std::vector<std::pair<uint64_t, std::string>> records;
};
bool replay_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                void *arg) {
    if (keylen != 8) return true;
    uint64_t n = 0;
    for (size_t i = 0; i < 8; i++) n = n << 8 | static_cast<unsigned char>(key[i]);
    static_cast<replay_t *>(arg)->records.emplace_back(n, std::string(value, valuelen));
    return true;
}
}  // namespace

int user_ops_journal_open(const char *name) {
    ldb_t *db = ldb_open(name);
    if (db == nullptr) return -1;
    // A charge is synced with the group that stores its message.
    ldb_join_queue_sync(db);
    replay_t r;
    ldb_foreach(db, replay_one, &r);
    {
        std::lock_guard<std::mutex> g(ops_lock);
        if (journal != nullptr) ldb_close(journal);
        journal = db;
        journal_next = 1;
        for (auto &rec : r.records)
            if (rec.first >= journal_next) journal_next = rec.first + 1;
    }
    // Charged before a stop or crash and not written: queued again.
    for (auto &[n, text] : r.records) {
        std::vector<std::string> f;
        size_t start = 0;
        while (f.size() < 5) {
            size_t tab = text.find('\t', start);
            if (tab == std::string::npos) break;
            f.push_back(text.substr(start, tab - start));
            start = tab + 1;
        }
        f.push_back(text.substr(start));
        dbprofile_t *profile = f.size() == 6 ? db_findprofile(f[0].c_str()) : nullptr;
        int column = f.size() == 6 ? atoi(f[3].c_str()) : -1;
        int64_t a = 0, b = 0;
        if (profile == nullptr || column < 0 || column >= COL_COUNT ||
            credit_terms_nanos(f[4].c_str(), &a) != 0 ||
            credit_terms_nanos(f[5].c_str(), &b) != 0) {
            xlog(XLOG_ERROR, credits_msg::REPLAY_BAD, "user_ops_journal_open", text.c_str());
            continue;
        }
        int userid = atoi(f[1].c_str());
        xlog(XLOG_WARNING, credits_msg::REPLAY, "user_ops_journal_open", f[2].c_str(),
             user_column_name(column), f[4].c_str(), f[5].c_str());
        user_account_t *acc = user_account_get(profile, userid, f[2].c_str());
        std::lock_guard<std::mutex> g(ops_lock);
        acc->adds[column] += f[4];
        acc->subs[column] += f[5];
        acc->unwritten[column] += unit_nanos(column, b - a);
        acc->journal_keys[column].push_back(n);
    }
    return 0;
}

void user_ops_journal_close(void) {
    std::lock_guard<std::mutex> g(ops_lock);
    if (journal != nullptr) ldb_close(journal);
    journal = nullptr;
}

void user_ops_reload(void) {
    credit_nodes_reload();
}

void user_ops_shutdown(void) {
    xlog(XLOG_DEBUG2, credits_msg::SHUTDOWN, "user_ops_shutdown");
    // The daemon flushed once the connectors closed, while its profiles
    // still existed; what a failed statement kept stays in the journal.
    user_ops_journal_close();
    credit_nodes_shutdown();
    std::lock_guard<std::mutex> g(ops_lock);
    accounts.clear();
}

}  // extern "C"

std::string accessuser_build_adjust_credits_sql(int userid, int64_t nanos) {
    if (nanos == 0) return "";
    // The row takes the negated difference.
    int64_t neg = -nanos;
    int64_t whole = neg / NANO, frac = neg % NANO;
    std::string s = "UPDATE ";
    vbuf_t t;
    vbuf_init0(&t);
    db_appendtablename(&t, "vornuser");
    s += vbuf_notnull(&t);
    vbuf_freeptr(&t);
    s += " SET ";
    if (whole != 0)
        s += std::string("creditssend = creditssend") + (whole > 0 ? "+" : "") +
             std::to_string(whole);
    if (frac != 0) {
        if (whole != 0) s += ", ";
        s += std::string("creditssenddec = creditssenddec") + (frac > 0 ? "+" : "") +
             std::to_string(frac);
    }
    return s + " WHERE userid=" + std::to_string(userid);
}

std::string accessuser_build_carry_credits_sql(int userid) {
    // The fraction column is a 32-bit integer: whole credits move out of it
    // before adjustments of the same sign could overflow it. The sum
    // creditssend * 10^9 + creditssenddec stays what it was; % keeps the
    // dividend's sign on every supported database.
    vbuf_t t;
    vbuf_init0(&t);
    db_appendtablename(&t, "vornuser");
    std::string s = std::string("UPDATE ") + vbuf_notnull(&t) +
                    " SET creditssend = creditssend + (creditssenddec - creditssenddec % "
                    "1000000000) / 1000000000, creditssenddec = creditssenddec % 1000000000"
                    " WHERE userid=" +
                    std::to_string(userid) +
                    " AND (creditssenddec >= 1000000000 OR creditssenddec <= -1000000000)";
    vbuf_freeptr(&t);
    return s;
}
