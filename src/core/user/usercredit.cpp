// usercredit: the credit test and the charge of the user logged in on an
// instance (user-table users only; users of a USERS file are never tested
// or charged), and the balance query of the API and the QSP logon.
//
// The test reserves what the charge of an accepted message will take, in
// the same step and under the user's accounting lock (policy/credits.h),
// against the balance less what this node reserved and has not written: so
// clients of one user racing each other never get more accepted than the
// balance allows. The reservation is the instance's: its charge turns it
// into a pending update; its next test, or its logout, gives back one that
// no charge took (the message was refused after the test).
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "core/connector/connector.h"
#include "core/user/usersession.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "policy/accesstype.h"
#include "policy/conditions.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/credits.h"
#include "policy/usertable.h"
#include "store/db.h"

namespace usercredit_msg {
constexpr const char *CHECKING = "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n";
constexpr const char *CHECK_RESULT = "%s: %s access_check_locked returned %d\n";
constexpr const char *SUBTRACTING =
    "%s: %s subtracting charges from user `%s' with flags 0x%02x and %d sessions\n";
constexpr const char *UPDATING = "%s: %s updating charges for user `%s' after sending MT `%s'\n";
constexpr const char *NO_EXTRA = "%s: %s no extra charge for message `%s'\n";
constexpr const char *PDUS = "%s: %s message `%s' has %d pdus %d acked %d nacked\n";
constexpr const char *CORRECT =
    "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n";
constexpr const char *BAD_PRICE = "%s: price `%s' of message %s is not a decimal number\n";
constexpr const char *BAD_DEFAULT_CHARGE = "%s: DEFAULT_CHARGE `%s' is not a decimal number\n";
}  // namespace usercredit_msg

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int CACHE_USER_READS = 0x800;     // flags3
constexpr int BATCH_USER_UPDATES = 0x1000;  // flags3
constexpr int64_t NANO = 1000000000;
constexpr int NOCHARGEFAILED = 0x10;  // flags2

const char *nz(const char *s) {
    return s != nullptr ? s : "";
}

bool has_table(auh_t *auh) {
    if (auh == nullptr) return false;
    mutex_lock(auh->lock);
    bool db = auh->dbname != nullptr;
    mutex_unlock(auh->lock);
    return db;
}

struct reservation_t {
    user_account_t *acc;
    int column;
    int64_t nanos;
};
std::mutex reservations_lock;
std::map<connectorchild_t *, reservation_t> reservations;

bool take_reservation(connectorchild_t *cc, reservation_t *out) {
    std::lock_guard<std::mutex> g(reservations_lock);
    auto it = reservations.find(cc);
    if (it == reservations.end()) return false;
    *out = it->second;
    reservations.erase(it);
    return true;
}

void give_back(connectorchild_t *cc) {
    reservation_t r{};
    if (!take_reservation(cc, &r)) return;
    user_account_lock(r.acc);
    user_account_reserve(r.acc, r.column, -r.nanos);
    user_account_unlock(r.acc);
}

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *connname(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr && cc->connector->name != nullptr
               ? cc->connector->name
               : "";
}

const char *charge_text() {
    return default_charge != nullptr && *default_charge != '\0' ? default_charge : "0.0001";
}

// What one accepted message of the user reserves: the column and the
// amount in billionths of its unit; false for users not charged.
bool reservation_of(int flags, int *column, int64_t *nanos) {
    if ((flags & ACCESSUSER_FLAG_CREDITS) != 0) {
        *column = COL_CREDITSSEND;
        *nanos = NANO;
        return true;
    }
    if ((flags & ACCESSUSER_FLAG_MONEY) != 0) {
        *column = COL_CHARGE_BALANCE;
        if (credit_parse_nanos(charge_text(), nanos) != 0) {
            xlog(XLOG_WARNING, usercredit_msg::BAD_DEFAULT_CHARGE, "access_charge", charge_text());
            return false;
        }
        return true;
    }
    return false;
}

std::string decimal(int64_t nanos) {
    char buf[48];
    const char *sign = nanos < 0 ? "-" : "";
    uint64_t v = nanos < 0 ? static_cast<uint64_t>(-nanos) : static_cast<uint64_t>(nanos);
    snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, sign, v / NANO, v % NANO);
    return buf;
}

// The Part's expression with the balance column read less what this node
// owes (unchanged when it owes nothing).
std::string with_owed(const std::string &expr, const char *column, int64_t owed) {
    if (owed == 0 || expr.empty()) return expr;
    std::string repl = std::string("(") + column + " - " + decimal(owed) + ")";
    std::string out;
    size_t pos = 0, len = strlen(column);
    while (true) {
        size_t at = expr.find(column, pos);
        if (at == std::string::npos) break;
        bool longer =
            at + len < expr.size() &&
            (expr[at + len] == '_' || isalnum(static_cast<unsigned char>(expr[at + len])));
        out += expr.substr(pos, at - pos);
        out += longer ? std::string(column) : repl;
        pos = at + len;
    }
    return out + expr.substr(pos);
}

bool has_flag3(connectorchild_t *cc, int bit) {
    return cc != nullptr && cc->connector != nullptr &&
           (connector_getflags(cc->connector, 2) & bit) != 0;
}

// The test of the row; balance_sql (null: none) also reads the balance, so
// a pass taken from CACHE_USER_READS still holds only while the balance
// read in that second covers what this node owes now plus need.
// spent: what this node wrote since the start plus what it owes; a cached
// pass needs the balance read plus what had been written then, less spent,
// to cover need.
int check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression,
                 const char *balance_sql, int64_t owed, int64_t spent, int64_t need) {
    if (cc == nullptr || au == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr)
        return 0;
    time_t now = xgetsecs2("access_check_for_au");
    const bool cache = has_flag3(cc, CACHE_USER_READS);
    if (cache) {
        mutex_lock(au->lock);
        bool cached =
            au->credit_check_at == now && au->credit_cache_ok != 0 &&
            (balance_sql == nullptr || au->credit_cache_postpaid != 0 ||
             (au->credit_cache_has_balance != 0 && au->credit_cache_balance - spent >= need));
        mutex_unlock(au->lock);
        if (cached) return 0;
    }
    vbuf_t balance;
    vbuf_init0(&balance);
    int ret =
        usertable_reload2(cc->connector->auh, connname(cc), au, expression, balance_sql, &balance);
    // The balance in billionths (the statement scales it; decimals after
    // that are below a billionth).
    int64_t nanos = 0;
    bool known = false;
    if (balance_sql != nullptr && vbuf_length(&balance) > 0) {
        char *end = nullptr;
        errno = 0;
        nanos = strtoll(vbuf_notnull(&balance), &end, 10);
        known = errno == 0 && end != vbuf_notnull(&balance);
    }
    vbuf_freeptr(&balance);
    mutex_lock(au->lock);
    if (cache) {
        au->credit_check_at = now;
        au->credit_cache_ok = ret == 0 ? 1 : 0;
        au->credit_cache_has_balance = known ? 1 : 0;
        // A pass the balance does not cover: allowed to go below (postpaid).
        au->credit_cache_postpaid = ret == 0 && known && nanos - owed < need ? 1 : 0;
        au->credit_cache_balance = nanos + (spent - owed);
    }
    bool locked = au->lockeduntil > now;
    mutex_unlock(au->lock);
    if (ret == 0 && locked) {
        // A user locked while bound loses the session too, not only this
        // message.
        cc_setflags(cc, CC_UNBIND);
        ret = ACCESS_LOGIN_DENIED;
    }
    return ret;
}

}  // namespace

extern "C" {

int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression);

int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *colname) {
    if (cc == nullptr || au == nullptr || cc->connector == nullptr) return 0;
    give_back(cc);
    auh_t *auh = cc->connector->auh;
    if (auh == nullptr || au->userid <= 0) return 0;
    dbprofile_t *profile = accessuserholder_profile(auh, connname(cc));
    if (profile == nullptr) return ACCESS_LOGIN_DENIED;
    mutex_lock(au->lock);
    int flags = au->flags;
    mutex_unlock(au->lock);
    xlog(LOGC | XLOG_DEBUG, usercredit_msg::CHECKING, "access_checkcredit_for_au", nameno(cc),
         npdus, flags);
    std::string expr = accessuser_build_creditcheck_sql(flags, npdus, colname, charge_text());
    int column = 0;
    int64_t nanos = 0;
    bool reserve = (colname == nullptr || *colname == '\0') && disable_credits == 0 &&
                   reservation_of(flags, &column, &nanos);
    user_account_t *acc = user_account_get(profile, au->userid, au->user);
    // Tests of one user are serialised here, and a flush cannot change
    // the row and the amount owed between the read and the reservation.
    user_account_lock(acc);
    if ((flags & ACCESSUSER_FLAG_CREDITS) != 0 && (colname == nullptr || *colname == '\0')) {
        int64_t owed =
            user_account_owed(acc, COL_CREDITSSEND) + user_account_owed(acc, COL_CREDITSSENDDEC);
        expr = with_owed(expr, "creditssend", owed);
    } else if ((flags & ACCESSUSER_FLAG_MONEY) != 0 && (colname == nullptr || *colname == '\0')) {
        expr = with_owed(expr, "charge_balance", user_account_owed(acc, COL_CHARGE_BALANCE));
    }
    const char *balance_sql = nullptr;
    int64_t owed = 0, spent = 0;
    if (colname == nullptr || *colname == '\0') {
        if ((flags & ACCESSUSER_FLAG_CREDITS) != 0) {
            balance_sql = "u.creditssend * 1000000000 + COALESCE(u.creditssenddec, 0)";
            owed = user_account_owed(acc, COL_CREDITSSEND) +
                   user_account_owed(acc, COL_CREDITSSENDDEC);
            spent = owed + user_account_written(acc, COL_CREDITSSEND) +
                    user_account_written(acc, COL_CREDITSSENDDEC);
        } else if ((flags & ACCESSUSER_FLAG_MONEY) != 0) {
            balance_sql = "u.charge_balance * 1000000000";
            owed = user_account_owed(acc, COL_CHARGE_BALANCE);
            spent = owed + user_account_written(acc, COL_CHARGE_BALANCE);
        }
    }
    int ret = check_for_au(cc, au, expr.c_str(), balance_sql, owed, spent, reserve ? nanos : 0);
    if (ret == 0 && reserve) {
        user_account_reserve(acc, column, nanos);
        std::lock_guard<std::mutex> g(reservations_lock);
        reservations[cc] = reservation_t{acc, column, nanos};
    }
    user_account_unlock(acc);
    if (ret != 0)
        xlog(LOGC | XLOG_DEBUG2, usercredit_msg::CHECK_RESULT, "access_checkcredit_for_au",
             nameno(cc), ret);
    return ret;
}

int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression) {
    return check_for_au(cc, au, expression, nullptr, 0, 0, 0);
}

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    if (policy_overrides.checkcredit != nullptr)
        return policy_overrides.checkcredit(cc, npdus, column);
    return access_checkcredit_for_au(cc, cc_get_au(cc), npdus, column);
}

void access_charge(connectorchild_t *cc) {
    if (policy_overrides.charge != nullptr) {
        policy_overrides.charge(cc);
        return;
    }
    if (cc == nullptr || cc->connector == nullptr) return;
    if (disable_credits != 0) {
        give_back(cc);
        return;
    }
    accessuser_t *au = cc_get_au(cc);
    auh_t *auh = cc->connector->auh;
    if (au == nullptr || auh == nullptr || au->userid <= 0) return;
    dbprofile_t *profile = accessuserholder_profile(auh, connname(cc));
    if (profile == nullptr) return;
    mutex_lock(au->lock);
    int flags = au->flags, sessions = au->sessions;
    mutex_unlock(au->lock);
    if (flags != 0)
        xlog(LOGC | XLOG_DEBUG, usercredit_msg::SUBTRACTING, "access_charge", nameno(cc), au->user,
             flags, sessions);
    int column = 0;
    int64_t nanos = 0;
    if (!reservation_of(flags, &column, &nanos)) return;
    std::string subs = column == COL_CREDITSSEND ? " + 1" : std::string(" + ") + charge_text();
    user_account_t *acc = user_account_get(profile, au->userid, au->user);
    reservation_t r{};
    bool held = take_reservation(cc, &r);
    user_account_lock(acc);
    // The reserved amount becomes the pending update in one step.
    if (held) user_account_reserve(r.acc, r.column, -r.nanos);
    int full = user_add_op_noflush(profile, au->userid, au->user, column, nullptr, subs.c_str());
    user_account_unlock(acc);
    if (full > 0 || !has_flag3(cc, BATCH_USER_UPDATES)) user_ops_flush(0);
}

// The final result of a message: the reservation of its acceptance is
// replaced by its price (CHARGE, else the user's or the connector's CHARGES
// list, else DEFAULT_CHARGE, per PDU), or an HLR lookup is counted.
void access_chargemore(connectorchild_t *cc, QE *qe) {
    if (disable_credits != 0 || cc == nullptr || qe == nullptr) return;
    const int type = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    if (type == QSP_MSGTYPE_DLR || (type >= 13 && type <= 17) || type == 19 || type == 20) return;
    const char *id = qe_id_s(qe);
    std::string user = nz(qe_option_get(qe, QSP_KW_USERNAME));
    std::string recv = nz(qe_option_get(qe, QSP_KW_CONNECTOR));
    std::string charge = nz(qe_option_get(qe, QSP_KW_CHARGE));
    accessuser_info_t info{};
    dbprofile_t *profile = nullptr;
    bool batch = false;
    std::string giveback = charge_text();
    connector_t *rc = recv.empty() ? nullptr : connector_getbyname(recv.c_str());
    if (rc != nullptr && rc->auh != nullptr && !user.empty() && has_table(rc->auh)) {
        userlogin_peer_t peer{rc->name, nameno(cc), "", nullptr, nullptr};
        if (usertable_getau_info(rc->auh, &peer, user.c_str(), &info) == 0) {
            profile = accessuserholder_profile(rc->auh, rc->name);
            batch = (connector_getflags(rc, 2) & BATCH_USER_UPDATES) != 0;
            xlog(LOGC | XLOG_DEBUG2, usercredit_msg::UPDATING, "access_chargemore", nameno(cc),
                 user.c_str(), id);
        }
    }
    if (profile == nullptr && cc->connector != nullptr && has_table(cc->connector->auh) &&
        !charge.empty()) {
        accessuser_t *au = cc_get_au(cc);
        if (au != nullptr) {
            accessuser_info_destroy(&info);
            mutex_lock(au->lock);
            info.userid = au->userid;
            info.flags = au->flags;
            info.user = strdup(au->user);
            info.charges = au->charges != nullptr ? strdup(au->charges) : nullptr;
            mutex_unlock(au->lock);
            profile = accessuserholder_profile(cc->connector->auh, connname(cc));
            batch = has_flag3(cc, BATCH_USER_UPDATES);
            giveback = "0";
        }
    }
    if (profile == nullptr || info.userid <= 0) {
        xlog(LOGC | XLOG_DEBUG2, usercredit_msg::NO_EXTRA, "access_chargemore", nameno(cc), id);
        accessuser_info_destroy(&info);
        return;
    }
    user_account_t *acc = user_account_get(profile, info.userid, info.user);
    if (type == QSP_MSGTYPE_HLR_LOOKUP) {
        if (globalprofile_schema < 0 || globalprofile_schema >= 45) {
            int full = user_add_op_noflush(profile, info.userid, info.user, COL_CREDITSLOOKUP,
                                           nullptr, " + 1");
            if (full > 0 || !batch) user_ops_flush(0);
        }
        accessuser_info_destroy(&info);
        return;
    }
    int pdus = qe_option_getint(qe, QSP_KW_PDUSEQMAX, 0);
    if (cc->connector != nullptr && (connector_getflags(cc->connector, 1) & NOCHARGEFAILED) != 0)
        pdus = qe->npdusacked;
    // A message merged from received parts had one reservation per part.
    int parts = 0;
    qe_foreach_keyed_option(
        qe, QSP_KW_PART_ID, [](qsp_option_t *, void *n) { ++*static_cast<int *>(n); }, &parts);
    if (parts < 1) parts = 1;
    if (parts > 1) {
        if (giveback != "0") giveback = std::to_string(parts) + " * " + giveback;
        if (pdus < parts) pdus = parts;
    }
    xlog(LOGC | XLOG_DEBUG2, usercredit_msg::PDUS, "access_chargemore", nameno(cc), id, pdus,
         static_cast<int>(qe->npdusacked), static_cast<int>(qe->npdusnaked));
    // The price per PDU.
    std::string price = charge;
    if (price.empty()) {
        filterlist_t *list =
            info.charges != nullptr ? filterlist_findbyname(info.charges) : nullptr;
        if (list == nullptr && cc->connector != nullptr) {
            connector_settings_ref cs(cc->connector);
            if (cs) list = cs->charges;
        }
        vbuf_t result;
        vbuf_init0(&result);
        if (list != nullptr && filterlist_match(list, qe, &result) == 1)
            price = vbuf_notnull(&result);
        vbuf_freeptr(&result);
    }
    if (price.empty()) price = charge_text();
    int64_t price_nanos = 0;
    if (credit_parse_nanos(price.c_str(), &price_nanos) != 0) {
        // Never SQL: the charge stays the reservation.
        xlog(XLOG_WARNING, usercredit_msg::BAD_PRICE, "access_chargemore", price.c_str(), id);
        accessuser_info_destroy(&info);
        return;
    }
    xlog(LOGC | XLOG_DEBUG, usercredit_msg::CORRECT, "access_chargemore", nameno(cc), id, pdus,
         price.c_str());
    if ((info.flags & ACCESSUSER_FLAG_CREDITS) != 0) {
        int64_t diff = price_nanos * pdus - NANO * (giveback == "0" ? 1 : parts);
        const int queued = !(pdus == 1 && price_nanos == NANO) && diff != 0
                               ? credit_nodes_queue_adjust(profile, info.userid, info.user, diff)
                               : -1;
        if (queued >= 0) {
            if (queued > 0 || !batch) user_ops_flush(0);
        } else if (!(pdus == 1 && price_nanos == NANO) && diff != 0) {
            std::string sql = accessuser_build_adjust_credits_sql(info.userid, diff);
            vbuf_t v;
            vbuf_init0(&v);
            vbuf_append(&v, sql.c_str());
            user_account_lock(acc);
            if (user_account_exec(acc, &v) == 0) {
                user_account_wrote(acc, COL_CREDITSSEND, diff);
                vbuf_truncatehead(&v, vbuf_length(&v));
                vbuf_append(&v, accessuser_build_carry_credits_sql(info.userid).c_str());
                user_account_exec(acc, &v);
            }
            user_account_unlock(acc);
            vbuf_freeptr(&v);
        }
    } else if ((info.flags & ACCESSUSER_FLAG_MONEY) != 0) {
        std::string subs;
        if (pdus != 0) subs = " + " + (pdus != 1 ? std::to_string(pdus) + " * " : "") + price;
        std::string adds = " + " + (giveback.empty() ? std::string("1") : giveback);
        int full = user_add_op_noflush(profile, info.userid, info.user, COL_CHARGE_BALANCE,
                                       adds.c_str(), subs.c_str());
        if (full > 0 || !batch) user_ops_flush(0);
    }
    accessuser_info_destroy(&info);
}

void access_credit_release(connectorchild_t *cc) {
    give_back(cc);
}

void access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname,
                               const char *user) {
    if (balance == nullptr) return;
    vbuf_truncatehead(balance, vbuf_length(balance));
    if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr) return;
    auh_t *auh = cc->connector->auh;
    mutex_lock(auh->lock);
    bool has_db = auh->dbname != nullptr;
    mutex_unlock(auh->lock);
    if (!has_db) return;
    dbprofile_t *profile = accessuserholder_profile(auh, connname(cc));
    if (profile == nullptr) return;
    accessuser_t *au = nullptr;
    if (user == nullptr || *user == '\0') {
        au = cc_get_au(cc);
        if (au == nullptr) return;
        if ((colname == nullptr || *colname == '\0') && (au->flags & ACCESSUSER_FLAG_MONEY) == 0)
            return;
    }
    // A column name is the caller's (the API's credit column key), never
    // the client's.
    std::string column = colname != nullptr && *colname != '\0' ? colname : "charge_balance";
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, ("SELECT " + column + " from ").c_str());
    db_appendtablename(&sql, "vornuser");
    if (au == nullptr) {
        vbuf_append(&sql, " WHERE username = ");
        db_appendstring(dbh, &sql, user);
    } else {
        vbuf_append(&sql, (" WHERE userid = " + std::to_string(au->userid)).c_str());
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_ISO88591);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    dbrow_t *row = r != nullptr ? dbresult_get_row(r, 0) : nullptr;
    vbuf_t *v = row != nullptr ? dbrow_field(row, 0) : nullptr;
    if (v != nullptr) vbuf_appendbuf(balance, v);
    dbresult_free(r);
}

}  // extern "C"
