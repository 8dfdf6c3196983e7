// credits: the accounting of user-table users: the credit expression of a
// test, the pending updates per user and column (kept as SQL text so no
// balance is read back), their flush to the user row, and what this node
// has charged but not written yet.
//
// Sound rules over the plain batching: an amount is reserved in the same
// locked step as the credit test that admits it, against the balance less
// this node's reserved and unwritten charges, so concurrent tests of one
// user can never admit more than the balance; a statement that fails keeps
// its text for the next flush (nothing is dropped); shutdown flushes; every
// queued update waits in a LevelDB journal until written, so a stop or a
// crash before the flush replays it at the next start.
// Every amount (DEFAULT_CHARGE, CHARGE, a CHARGES result) must be a decimal
// number: anything else is refused with a WARNING.
#pragma once

#include <cstdint>
#include <string>

#include "policy/accesstype.h"

extern "C" {

enum user_column_t {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4
};
const char *user_column_name(int column);

// A decimal amount ("[+-]digits[.digits]", at most nine decimals) in
// billionths: 0, or -1 when the text is no such number.
int credit_parse_nanos(const char *text, int64_t *nanos);
// The amount of a term list " + a" or " + n * a" ... in billionths; -1 when
// a term does not parse.
int credit_terms_nanos(const char *terms, int64_t *nanos);

}  // extern "C"

// The credit expression after "SELECT " for npdus PDUs of a user with
// flags (a named column: "<column> >= 1"); "" when there is none.
// default_charge is DEFAULT_CHARGE ("" or null: none).
std::string accessuser_build_creditcheck_sql(int flags, int npdus, const char *colname,
                                             const char *default_charge);

extern "C" {

struct user_account_t;

// Queues texts for the user's column (part of the pending map keyed by
// profile and userid). 0, or -1 when an amount of the texts is no number.
int user_add_op(dbprofile_t *profile, int userid, const char *username, int column,
                const char *adds, const char *subs);
// As user_add_op with no flush (the caller may hold the account lock): 1
// when the texts grew beyond the flush limit (the caller flushes once it
// let the lock go), 0, or -1.
int user_add_op_noflush(dbprofile_t *profile, int userid, const char *username, int column,
                        const char *adds, const char *subs);
// Runs one statement without result on the account's profile: 0 or -1.
int user_account_exec(user_account_t *a, const vbuf_t *sql);
// Writes every pending update ("UPDATE vornuser SET col = col<adds> -
// (<subs> ) WHERE userid=id"); a failed statement keeps its text.
void user_ops_flush(int summarize);
// The journal of queued updates in the spool's LevelDB store name: opened
// (records of an earlier run queued again, WARNING each) and closed. 0, or
// -1 when it cannot be opened (the updates are then kept in memory only).
int user_ops_journal_open(const char *name);
void user_ops_journal_close(void);
// How an update reaches a database profile's CREDIT_SERVICE ("/credits/update"
// with a JSON body). Set by the named services at start-up; null: no service
// is called and updates go to the database.
struct service_t;
constexpr int CREDIT_SERVICE_DONE = 0;       // a 2xx answer
constexpr int CREDIT_SERVICE_UNREACHED = 1;  // no request reached the service
constexpr int CREDIT_SERVICE_REFUSED = 2;    // one did, without a 2xx answer
void credits_set_service_post(int (*post)(service_t *service, const char *action,
                                          const vbuf_t *body));

}  // extern "C"

// The body of one update for the service.
std::string credit_service_body(int userid, int column, const std::string &adds,
                                const std::string &subs);

// Pending update texts of one user and column (tests).
std::string user_ops_pending_text(dbprofile_t *profile, int userid, int column, int subs);

extern "C" {

// The per-user accounting lock: a credit test holds it over its SQL, and
// a flush over a statement and the bookkeeping that follows, so a test
// sees either the old row and the unwritten amount or the new row without.
struct user_account_t;
user_account_t *user_account_get(dbprofile_t *profile, int userid, const char *username);
void user_account_lock(user_account_t *a);
void user_account_unlock(user_account_t *a);
// Reserved plus unwritten charges of a column in billionths (locked).
int64_t user_account_owed(user_account_t *a, int column);
// Billionths of a column this node has written to the row since the start
// (locked), and the record of a statement written outside the flush.
int64_t user_account_written(user_account_t *a, int column);
void user_account_wrote(user_account_t *a, int column, int64_t nanos);
// Reserves (positive) or gives back (negative) billionths (locked or not).
void user_account_reserve(user_account_t *a, int column, int64_t nanos);

}  // extern "C"

// The statement texts: a credit correction of billionths (positive: more
// to pay) for credits users; empty when nothing changes.
std::string accessuser_build_adjust_credits_sql(int userid, int64_t nanos);

// Moves whole credits that collected in creditssenddec into creditssend.
std::string accessuser_build_carry_credits_sql(int userid);

extern "C" {

// Per-node credit rows (USE_VORNUSER_CREDIT with NODEID) and the skein
// that replicates them (creditnodes.cpp). The general profile's updates
// become this node's totals in vornuser_credits, which only grow; the
// other nodes' totals arrive through skein and are kept by maximum; each
// changed user and column is summed back into the user row at the next
// flush with summing, then after 2, 4, 8 ... seconds, near an hour at most.
struct dynconf3_t;
struct skein_t;
// Whether updates of the profile go to per-node rows.
int credit_nodes_active(dbprofile_t *profile);
// The statement of one collected update as this node's row (1), or 0 when
// the update goes to the user row; marks the user and column for summing.
int credit_nodes_statement(dbprofile_t *profile, const char *username, int column, const char *adds,
                           const char *subs, vbuf_t *sql);
// A credits user's correction of billionths (positive: more to pay) queued
// as per-node amounts: -1 when per-node rows are off, else as
// user_add_op_noflush (1: the caller flushes).
int credit_nodes_queue_adjust(dbprofile_t *profile, int userid, const char *username,
                              int64_t nanos);
// Peer totals whose write failed, then (summarize) the summing pass.
void credit_nodes_flush(int summarize);
void credit_nodes_init(dynconf3_t *dc3);
void credit_nodes_reload(void);
void credit_nodes_shutdown(void);
skein_t *credit_nodes_skein(void);

}  // extern "C"
