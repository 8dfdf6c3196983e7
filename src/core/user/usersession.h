// usersession: who is logged in on an instance and, per connector, how many
// sessions each user has open from each remote address.
//
// An instance of an incoming connector serves one client at a time; after
// the login it carries the user's record (au) and name (username), both
// guarded by the instance's userlock. The connector counts open sessions per
// (user name, remote address) so that the queue can hand a message waiting
// for a user to that user's session from another address.
//
// The counted key is remembered on the instance when the session is counted
// and used again when it is counted down, so a logout between the two, a
// second count-down or a count-down of a session never counted cannot move
// another session's count; a count never goes below 0. A session without a
// known remote address is not counted.
//
// Lock order: the instance's userlock, then the user's own lock, then the
// connector's sessions_lock (connector_set_au releases the user's lock
// before it takes userlock).
#pragma once

#include "policy/usertable.h"

#include <cstdint>
#include <functional>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connector_t;
struct connectorchild_t;
struct accessuser_t;

// Sessions of one user on one connector: remote address text (key without
// the terminating NUL) -> vornuser_ips_t*, a Tokyo Cabinet in-memory map
// (TCMAP). Entries stay while the connector lives; a count may fall to 0.
struct vornuser_sessions_t {
    void *ips;
};
struct vornuser_ips_t {
    int32_t count;
};

// Counts a new session of the instance's user from the instance's remote
// address; nothing without a user, without an address, or when the
// instance's session is counted already.
void cc_add_session(connectorchild_t *cc);
// Counts the instance's session down again (the key it was counted under).
void cc_remove_session(connectorchild_t *cc);
// Appends to list (an array that owns its items) a copy of every other
// remote address from which the instance's user has an open session;
// nothing when the instance has no remote address.
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);

// Caller holds the connector's sessions_lock for these three.
vornuser_sessions_t *vornuser_sessions_lookup(connectorchild_t *cc);
// Null for a null address.
vornuser_ips_t *vornuser_ips_lookup(vornuser_sessions_t *sessions, const char *ip);
// The entry of the instance's user and remote address; created (count 0),
// with the user's entry, when create is set.
vornuser_ips_t *vornuser_ips_lookup_or_create(connectorchild_t *cc, int create);

void vornuser_sessions_free(vornuser_sessions_t *sessions);
// Creates the connector's session map (connector creation).
void connector_sessions_create(connector_t *connector);
// Frees the session map and sessions_lock (connector release).
void connector_sessions_free(connector_t *connector);

// Binds a logged-in user to the instance (name copied from the record).
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
// Unbinds it: the user record is released (accessuser_release) and the
// name cleared.
void connector_logout(connectorchild_t *cc);
// The instance's user name (copied; null clears it).
void connector_set_username(connectorchild_t *cc, const char *name);
// The same; the caller holds userlock.
void connector_set_username_locked(connectorchild_t *cc, const char *name);
// Empties vbuf, then copies the user name into it; only on incoming
// connectors.
void connector_get_username(connectorchild_t *cc, vbuf_t *vbuf);
// 1 when the connector's XAUTH is present and empty or "basic" (any case):
// HTTP-based connectors then use HTTP basic authentication.
int connector_uses_xauth(connector_t *connector);

// Exact log texts.
extern const char USERSESSION_MSG_COUNT[];
extern const char USERSESSION_MSG_OTHER_IP[];
extern const char USERSESSION_MSG_SET_AU[];
extern const char USERSESSION_MSG_DONE[];
extern const char USERSESSION_MSG_USERNAME[];
extern const char USERSESSION_MSG_GET_USERNAME[];
extern const char USERSESSION_MSG_ENTER[];

// --- login (userlogin.cpp) ------------------------------------------------

// Reloads the connector's users from a USERS file (a relative name is taken
// under VORNDIR); a null name leaves the connector without users. 0, or -1
// when the file cannot be read or a line fails (the users before it stay).
int accessuser_load(connector_t *connector, const char *filename);
// As accessuser_load on a refresh of a running connector: a file that fails
// leaves the connector with the users it had (accessuserholder_reload).
int accessuser_reload_users(connector_t *connector, const char *filename);
// Ends one session of the user (an instance's logout, or a record from
// accessuser_getau): counts the user's sessions down; a user retired by a
// reload is freed with its last session. Takes the holder's lock, then the
// user's.
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
// The user logged in on an instance (under its userlock); null none.
accessuser_t *cc_get_au(connectorchild_t *cc);
// Logs a user in on an instance: 0 (attached, instance BOUND; a connector
// without users accepts any name with no user attached) or 3 (unknown user
// or wrong password, or a name or peer address locked out by the login
// guard: policy/loginguard.h). Writes the LOGIN event. The instance's
// previous user is logged out first. A failure returns only after the
// failure delay, with no lock held.
int accessuser_login(connectorchild_t *cc, const char *user, const char *password);
// As accessuser_login for a protocol whose login field holds at most
// password_max characters (0: no limit): a longer stored password matches
// its first password_max characters, as the protocol's clients must cut it.
int accessuser_login_wire(connectorchild_t *cc, const char *user, const char *password,
                          int password_max);
// As accessuser_login for a client that answers a challenge instead of
// giving its password (SMTP CRAM-MD5): digest is the hex HMAC-MD5 of
// challenge keyed with the user's password. A user whose password is kept
// only as a one-way hash (CRYPT_PASSWORD, MD5) is refused (3).
int accessuser_login_challenge(connectorchild_t *cc, const char *user, const char *challenge,
                               const char *digest);
// The login of a connector's own account (SMTP's XAUTHUSERNAME with
// XAUTHPASSWORD), whose secret the protocol checked: proven tells whether
// the client proved it. Counted by the login guard as every login is (a
// locked name or address is refused even with the right secret), logged,
// and a failure answered after the failure delay. A success attaches no
// user record, only the name; with password given (a protocol that checks
// the account as a user too) a connector with users then logs it in as
// accessuser_login does. 0, 3 or 10.
int accessuser_login_own(connectorchild_t *cc, const char *user, int proven, const char *password);

// Flag of accessuser_login2: no connector log event for the login.
constexpr int ACCESSUSER_LOGIN_NO_EVENT = 8;
// The login of an API request: accessuser_login, then the credit check of
// one PDU in credits_column (null: the default column; its result, 16 when
// short;
// a refused login keeps no session counted). Only users of a user table
// may be impersonated (by a user with permission 0x40000): elsewhere a
// request naming a user to impersonate is denied (10). Flag
// ACCESSUSER_LOGIN_NO_EVENT leaves out the LOGIN event.
int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *credits_column);

// A request that brings a password on an instance already logged in (the
// HTTP API's cached login): the password checked against the logged-in
// user as a login would, counted by the login guard and answered after its
// delay when wrong or locked out. A user of a user table is checked
// against its row as the table holds it now. 0 (also without a user), or 3.
int accessuser_recheck(connectorchild_t *cc, const char *password);
// 1 when the instance's login may answer a later request without a
// password (the HTTP API's cached login); 0 once a reload of the USERS file
// removed its user or changed the user's password, or, on a user table,
// once a reload passed and the user's row no longer holds that user or
// that password.
int accessuser_login_stands(connectorchild_t *cc);

// --- user tables (USERDB; policy/usertable.h) ---------------------------------

// Binds the connector's users to the user table of DB profile dbname.
void connector_set_userdb(connector_t *connector, const char *dbname);
// The user of that name, counted one more session: a held record, else one
// read from the user table (with the address check) and kept as temporary.
// Null when none. accessuser_release counts the session down.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name);
// One user read from the instance's user table: a new record owned by the
// caller, or null.
accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *user, const char *password,
                                  int checkip, int check_password);
// userid, flags, name and CHARGES of a held or table user: 0, or -1.
int accessuser_getau_info(connectorchild_t *cc, const char *user, accessuser_info_t *out);
// Re-reads the reloadable fields of a table user, testing creditsql when
// given: 0, 10 or 16.
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *creditsql);
// Re-reads the user's address rows unless read at monotonic second now.
void accessuser_load_ipaccess(connector_t *connector, accessuser_t *au, time_t now);
// The login's checks for a user found by accessuser_getau (no re-read); one
// more session on success. 0 or 10.
int access_validate(connectorchild_t *cc, accessuser_t *au);

// --- credits (usercredit.cpp; policy/credits.h) ------------------------------

// The credit test of npdus PDUs for the user (access_checkcredit_for_pdus
// for the logged-in one): 0, 10 or 16; a pass reserves the charge of one
// message for the instance (see usercredit.cpp).
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *colname);
// 0 without a table user; else the expression tested on the user's row
// (CACHE_USER_READS: once a second): 0, 10 or 16.
int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const char *expression);
// At a message's final result: the reservation replaced by its price, or
// an HLR lookup counted (user-table users only).
void access_chargemore(connectorchild_t *cc, QE *qe);
// Gives back what the instance reserved and no charge took.
void access_credit_release(connectorchild_t *cc);

}  // extern "C"

// Runs read on the user logged in on the instance, under the instance's
// userlock and the user's own lock; nothing when nobody is logged in. A
// re-read of a table user's row replaces its texts and limiter under that
// lock, so what read needs it copies out.
void cc_read_au(connectorchild_t *cc, const std::function<void(const accessuser_t *au)> &read);
