// usertable: users read from the SQL user table of a connector (USERDB):
// the row of one user, the reloadable fields and the credit expression, the
// user's address rows, the password forms of a row (plain, MD5, crypt), the
// checks of a login with the failure count and lock-out kept in the row, and
// the login of a user-table holder.
//
// Names reach SQL only through the driver's escaping. The database work and
// crypt(3) run with no holder lock held, so a slow database never stalls
// the logouts of other sessions; a record in use meanwhile is pinned.
#pragma once

#include <ctime>

#include "foundation/tcp.h"
#include "policy/accesstype.h"

extern "C" {

// What a login knows of its connection.
struct userlogin_peer_t {
    const char *connname;       // connector name
    const char *nameno;         // instance name for the log
    const char *remoteip;       // numeric peer address text; "" none
    const vorn_ipaddr_t *addr;  // peer address; null none
    const char *peer_fp;        // SHA-1 of the TLS peer certificate (40 hex); null none
};

// What accessuser_getau_info copies of a user.
struct accessuser_info_t {
    int userid;
    int flags;
    char *user;     // owned
    char *charges;  // owned; null none
};
void accessuser_info_destroy(accessuser_info_t *info);

// Binds the holder (created when absent, cleared first) to the user table
// of DB profile dbname (the profile may not exist yet: noticed at use).
void accessuserholder_set_userdb(auh_t **holderp, const char *dbname);
// The profile of the holder's user table, looked up again (a refresh may
// have created it); null with a WARNING when the name has no profile.
dbprofile_t *accessuserholder_profile(auh_t *auh, const char *connname);

// Reads one user from the table. password null: no password check; with an
// address, only a user with an address row for the connector (or "*") is
// found (PERMIT_LOCALHOST drops the check for a loopback peer) and the rows
// become its address list. A new record owned by the caller, or null.
accessuser_t *usertable_read(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                             const char *password);
// 1 when the proof fits user's password as the row holds it now (a row
// that expired fits none); the row is read for it, no record is made.
int usertable_proof_ok(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                       const login_proof_t *proof);
// Why a row holds a carried login no more (usertable_row_holds).
constexpr int USERTABLE_ROW_GONE = 1, USERTABLE_ROW_EXPIRED = 2, USERTABLE_ROW_NEW_PASSWORD = 3,
              USERTABLE_ROW_UNREAD = 4;
// 1 when user au's row still holds that user, unexpired, with the password
// au was read with; 0 otherwise, and when the table cannot be read, with
// *why (when not null) one of USERTABLE_ROW_*. A login carried on a record
// a reload retired stands no longer than that.
int usertable_row_holds(auh_t *auh, const char *connname, const accessuser_t *au, int *why);
// Re-reads the reloadable fields; with creditsql (text after SELECT) also
// tests it: 0, 10 (row gone, expired, no profile) or 16 (the expression did
// not give 1).
int usertable_reload(auh_t *auh, const char *connname, accessuser_t *au, const char *creditsql);
// As usertable_reload, reading also the column expression extra_sql into
// extra (emptied first; empty for NULL).
int usertable_reload2(auh_t *auh, const char *connname, accessuser_t *au, const char *creditsql,
                      const char *extra_sql, vbuf_t *extra);
// Re-reads the address list unless it was read at monotonic second now or
// later.
void usertable_load_ipaccess(auh_t *auh, const char *connname, accessuser_t *au, time_t now);
// The checks of a login for a found user with the right password:
// certificate, sessions (counted in the same step when count), address
// list, the table re-read (reload), lock-out; failures counted with the
// lock after the third; table users get the outcome written back. 0 or 10;
// a refusal leaves the session count as it was.
int usertable_validate(auh_t *auh, const userlogin_peer_t *peer, accessuser_t *au, int reload,
                       int count);
// The login on a holder bound to a user table: the proof is checked
// against the row as the table holds it now; the current held record
// serves it (a retired one only the sessions opened before), else the row
// read with the address check; a table user is kept as temporary for its
// sessions. impersonated names the user to
// act as (only for a user with permission 0x40000). 0 with *found counted
// one session, 3 or 10.
int usertable_login(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                    const login_proof_t *proof, const char *impersonated, accessuser_t **found);
// The held or table user of that name counted one more session (no
// password; the address check with peer->addr); null when none.
accessuser_t *usertable_getau(auh_t *auh, const userlogin_peer_t *peer, const char *user);
// 0 with *out filled, -1 when the user is not held and not in the table.
int usertable_getau_info(auh_t *auh, const userlogin_peer_t *peer, const char *user,
                         accessuser_info_t *out);
// Locks the table user for seconds from the database server's clock (the
// record too); nothing for users of a USERS file.
void access_lock_user(accessuser_t *au, int seconds);
// Lets a record a login pinned go; frees a temporary or retired record
// with no session and no pin.
void usertable_unpin(auh_t *auh, accessuser_t *au);

// 1 unless the user has a CERT_FINGERPRINT and the connection's peer
// certificate (peer_fp, null: no TLS or no certificate) has another.
int accessuser_cert_ok(accessuser_t *au, const char *peer_fp);

// Password forms of a table row.
int valid_crypt_password(const char *nameno, const char *given, const char *stored);
int crypt_password_valid_format(const char *stored);
int valid_md5password(const char *given, const char *digest);

// Under the holder lock: the record of name (the most recently retired one
// first when retired_too), or null; stores a record under its name.
accessuser_t *accessuserholder_find_locked(auh_t *auh, const char *name, int retired_too);
void accessuserholder_store_locked(auh_t *auh, accessuser_t *au);
// Under the holder lock: the sessions of every record of name, the current
// one and the retired ones (what MAXSESSIONS counts).
int accessuserholder_sessions_locked(auh_t *auh, const char *name);
// 1 when an AUTHIP entry of one user names host and port (or host alone).
int accessuserholder_authip_known(auh_t *auh, const char *host, int port);

// Tests: the wall clock of the lock-out (null: the real one).
void usertable_set_clock(time_t (*clock)(void));

}  // extern "C"
