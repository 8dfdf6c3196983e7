// accesstype: what the message core asks of the access, accounting and
// traffic policy: the logged-in user's record, the credit check, the black
// and white list check, a user's allowed sources, substitution lists,
// character mappings and the address masquerading transform.
//
// The list check is the core's (core/connector/security.cpp, on the instance's
// connector lists with policy/acl.h); substitutions, mappings and
// masquerading are policy/rewrite.cpp; credits are core/user/usercredit.cpp on
// policy/credits.h.
//
// policy_overrides lets a test stand in for one rule at a time; a null
// entry keeps the real answer. The daemon never sets it.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "foundation/vbuftype.h"

struct mutex_t;
struct pbuf_t;
struct tree_t;
struct dbprofile_t;
struct satpool_t;

extern "C" {

struct connector_t;
struct connectorchild_t;
struct QE;
struct regsub_t;
struct mapping_t;

// A substitution list (REGEXP_* keys), built by the policy module.
typedef regsub_t sublist_t;

// Bits of accessuser_t.flags.
constexpr int ACCESSUSER_FLAG_CREDITS = 0x1;  // charged in credits (creditssend)
constexpr int ACCESSUSER_FLAG_TEMPORARY = 0x8;
constexpr int ACCESSUSER_FLAG_MONEY = 0x20;  // charged in money (charge_balance)
constexpr int ACCESSUSER_FLAG_MD5 = 0x10;    // password holds the MD5 digest in hex
constexpr int ACCESSUSER_FLAG_RX = 0x40;     // the user's MODE is RX

// Permission bits of the user groups.
constexpr int ACCESSUSER_PERMS_GUEST = 0x3;
constexpr int ACCESSUSER_PERMS_USER = 0x27;
constexpr int ACCESSUSER_PERMS_ADMIN = 0xbffff;
constexpr int ACCESSUSER_PERMS_INTERNAL = 0xfffff;

// Login results.
constexpr int ACCESS_LOGIN_OK = 0;
constexpr int ACCESS_LOGIN_INVALID = 3;  // unknown user or wrong password
constexpr int ACCESS_LOGIN_DENIED = 10;

// One user (the fields the message core reads). Guarded by lock; an
// instance reads the record of its logged-in user under its userlock too.
// A re-read of a table user's row replaces its texts (route, routedlr,
// routesat, forcesourceaddr, satpool_name, throttle_name) under lock, so a
// reader copies what it needs before it lets the lock go.
struct accessuser_t {
    char *user;
    int flags;
    int perms;
    int sessions;
    char *route;
    char *routesat;
    char *forcesourceaddr;  // FORCE_SOURCEADDR_IN of the user; null none
    void *routelist;
    int min_vp, max_vp;              // 0 or less: no bound
    pbuf_t *valid_source_addresses;  // char* texts; null none
    mutex_t *lock;
    char *routedlr;            // ROUTEDLR: return route of the user's reports; null none
    struct timeval dlr_delay;  // DLR_DELAY of the user's reports; tv_sec -1: unset
    char *password;            // plain, or the MD5 digest in hex with ACCESSUSER_FLAG_MD5
    char *clientconfig;        // CLIENTCONFIG: handed to QSP clients at logon; null none
    int maxsessions;           // MAXSESSIONS: most open sessions; 0 no limit
    // Users of a user table (userid above 0); under lock.
    int userid;               // 0 for users of a USERS file
    int64_t creditssend;      // credits users: creditssend as read (informational)
    int64_t creditssenddec;   // and its fraction in 10^-9
    int failedlogins;         // consecutive failed logins with the right password
    int idletimeout;          // seconds; 0 none
    time_t lockeduntil;       // wall clock; 0 not locked
    pbuf_t *access;           // ipaccess_t of vornuseraccess; null: no list
    time_t access_loaded_at;  // monotonic second of the last read of access
    char *crypt_password;     // crypt(3) text; when set the only password form
    char *cert_fp;            // CERT_FINGERPRINT: 40 upper-case hex digits
    char *charges;            // CHARGES file name of the table row
    char *throttle_name;      // THROTTLE section name
    char *routing;            // the routing column (file name)
    time_t credit_check_at;   // wall-clock second of the last credit test
    // CACHE_USER_READS: the balance the last read of that second saw plus
    // what this node had written then (in billionths; has_balance 0: not
    // known), whether it passed, and whether only as postpaid.
    int64_t credit_cache_balance;
    int credit_cache_ok, credit_cache_has_balance, credit_cache_postpaid;
    int pins;                     // logins using the record with no holder lock held
    dbprofile_t *dbprofile;       // the profile the record was read from; null none
    // THROUGHPUT limiter of the user (a table user's row may create it at
    // a re-read; it is updated in place and lives as long as the record).
    struct throttle_t *throttle;
    char *satpool_name;           // SATPOOL_CREATE (name); null none
    // The pool of satpool_name (null: none or unknown); pools live until
    // shutdown, after every user record.
    satpool_t *satpool_create;
};

// The routing list of a file name for a user's ROUTING (routelist, a
// handle that lives until shutdown); parse_now reads the file at once.
// Set by the routing lists at start-up; null: records keep the file name
// only and get no list.
extern void *(*accessuser_routelist_lookup)(const char *file, int parse_now);

// Waits as the logged-in user's and the connector's receive throttles
// require before one more message is taken in.
void throttle_control_cc(connectorchild_t *cc);

// Mapping directions.
constexpr int MAPPING_IN = 1;
constexpr int MAPPING_OUT = 2;

// Credit check codes.
constexpr int ACCESS_CREDIT_LOCKED = 10;
constexpr int ACCESS_CREDIT_INSUFFICIENT = 16;

// 0 when the logged-in user may send npdus PDUs, 10 locked out, 16 not
// enough credits. Without a user database always 0.
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);
// 1 when the address passes the connector's and the general black and white
// lists (usertype 0 sender, 1 receiver); an empty address passes.
int security_docheck(connectorchild_t *cc, const char *address, int usertype);
// security_docheck on the message's SOURCEADDR (0) or DESTADDR (1), any other
// kind passes; a refusal also writes a REJECT event (reason "acl").
// Exported for plug-ins.
int security_check(connectorchild_t *cc, QE *qe, int usertype);
// Replaces sourceaddr by the first of the user's valid sources when the user
// has such a list and the address is not in it. Result ignored by callers.
int au_validate_source(accessuser_t *au, vbuf_t *sourceaddr);
// The number of substitutions applied (each on the previous result); out
// holds the final text when above 0. 0 for a null list.
int sublist_exec(const sublist_t *list, const char *text, vbuf_t *out);
// The length of out, or -1 when there is no mapping for the direction.
int mapping_apply(const mapping_t *mapping, int direction, const vbuf_t *in, vbuf_t *out);
// The masquerading transform with a 5-character key: 0, else an error
// number. out must hold the room the caller computes from inlen; *outlen
// receives the length written.
int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen);

// --- users of a connector ------------------------------------------------------
//
// The user holder of a connector (connector_t::auh): the users read from its
// USERS file by name, and the users retired by a reload while they still had
// sessions (kept until their last session ends). A login is checked
// against the users read last only and gets the record read last (a retired
// record serves only the sessions opened before the reload); MAXSESSIONS
// counts the sessions of every record of the name, old and new together.
// Lock order: an instance's userlock, then the holder's lock, then a user's
// own lock.
struct auh_t {
    mutex_t *lock;           // guards everything below and the users' session counts
    tree_t *accessusers;     // name -> accessuser_t*, owned
    pbuf_t *deadusers;       // retired accessuser_t*, owned, oldest first
    int has_users;           // 0: the connector names no USERS file nor USERDB (no user check)
    void *authip;            // AUTHIP keys (host, port) -> user; null user: claimed twice
    char *dbname;            // USERDB: the profile of the user table; null none
    dbprofile_t *dbprofile;  // that profile, null when it does not exist
};
typedef auh_t accessuserholder_t;

accessuser_t *accessuser_create(const char *username, const char *password, int perms);
void accessuser_free(accessuser_t *au);
auh_t *accessuserholder_create(void);
// Creates the holder when there is none, else frees the users without a
// session and retires the others.
void accessuserholder_clear(auh_t **holderp);
void accessuserholder_free(auh_t *auh);
// Reloads a connector's user table (created when *holderp is null) from a
// USERS file (a relative name is taken under VORNDIR); a null name leaves
// the connector without users. 0, or -1 when the file cannot be read or a
// line fails (the users before it stay). connname names it in log lines.
int accessuserholder_load(auh_t **holderp, const char *connname, const char *filename);
// As accessuserholder_load, for a connector already running: a file that
// cannot be read or fails on a line leaves the users the holder had (-1);
// a holder that checked nobody takes the users before the line, as at a
// start.
int accessuserholder_reload(auh_t **holderp, const char *connname, const char *filename);
// Counts one session of the user down (nameno names the instance in the
// log); a retired user is freed with its last session. Takes the holder's
// lock, then the user's.
void accessuserholder_release(auh_t *auh, accessuser_t *au, const char *nameno);
// The login check: ACCESS_LOGIN_OK (a table without a USERS file, or a
// null table, accepts anyone with no user in *found; else the user is found
// and counted a session), ACCESS_LOGIN_INVALID (unknown user or wrong
// password) or ACCESS_LOGIN_DENIED (the user has MAXSESSIONS open already).
int accessuserholder_check(auh_t *auh, const char *user, const char *password, const char *nameno,
                           const char *connname, const char *remoteip, accessuser_t **found);
// As accessuserholder_check, for a protocol whose login carries at most
// password_max characters of the password (0: no limit): a plain stored
// password matches when its first password_max characters are given.
int accessuserholder_check2(auh_t *auh, const char *user, const char *password, int password_max,
                            const char *nameno, const char *connname, const char *remoteip,
                            accessuser_t **found);
// The user whose AUTHIP names host and port (else host without a port),
// counted one session; null when none, when the key is claimed by two
// users or when the user has MAXSESSIONS open.
accessuser_t *accessuserholder_autologin(auh_t *auh, const char *host, int port);
// 1 when the holder has a USERS file (its logins are checked and counted
// by the login guard); 0 for a null holder.
int accessuserholder_has_users(auh_t *auh);
// 1 when password is, now, the password of au (a user with a session on a
// connector of this holder): for users of a USERS file the record of that
// name read last decides, so a user removed or given a new password since
// au was read no longer passes with the old one; else au itself.
int accessuserholder_password_ok(auh_t *auh, const accessuser_t *au, const char *password);
// 1 when a login carried from an earlier request without a password (au,
// a user with a session on connector connname of this holder) still stands:
// 0 once a reload of the USERS file removed the name or changed its
// password, or, for a user table, once a reload retired au and the user's
// row no longer holds that user or that password.
int accessuserholder_login_stands(auh_t *auh, const char *connname, const accessuser_t *au);
// 1 when given matches the user's password (plain, or MD5 in any case).
int accessuser_valid_password(const accessuser_t *au, const char *given);
// As accessuser_valid_password with the wire's limit (0: none); an MD5
// password is never cut.
int accessuser_valid_password2(const accessuser_t *au, const char *given, int password_max);
void accessuser_addsession(accessuser_t *au);

// What a client offers to prove it is a user: its password, or the answer
// to a challenge (CRAM-MD5: the hex HMAC-MD5 of the challenge keyed with
// the password).
struct login_proof_t {
    const char *password;   // the password given; null for a challenge answer
    int password_max;       // the wire's limit on the password (0: none)
    const char *challenge;  // the challenge the server sent
    const char *digest;     // the client's answer: 32 hex digits
};
// 1 when the proof fits the user's stored password. A challenge answer
// needs the password itself: a user whose secret is kept only as a one-way
// hash (CRYPT_PASSWORD, MD5) can never answer one.
int accessuser_proof_ok(const accessuser_t *au, const login_proof_t *proof);
// 1 when a challenge answer fits the plain secret (any case of the hex).
int login_proof_digest_ok(const login_proof_t *proof, const char *secret);
// As accessuserholder_check2 for any proof.
int accessuserholder_check_proof(auh_t *auh, const char *user, const login_proof_t *proof,
                                 const char *nameno, const char *connname, const char *remoteip,
                                 accessuser_t **found);

// Flood protection of the connector's FLOOD filter: 0, or 8 when the
// destination got too many messages (or the entry has none).
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);
// Charges the logged-in user of a user table for one message, taking what
// its credit test reserved (core/user/usercredit.cpp).
void access_charge(connectorchild_t *cc);
// Empties balance, then appends the charge balance of user (null: the user
// logged in on the instance) in column colname (null: the default column)
// from the connector's user table; empty without one.
void access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname,
                               const char *user);
// The record of user name (a temporary one loaded when needed, counted as a
// session), or null; accessuser_release counts the session down
// (core/user/userlogin.cpp).
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name);

struct policy_overrides_t {
    int (*checkcredit)(connectorchild_t *cc, int npdus, const char *column);
    int (*docheck)(connectorchild_t *cc, const char *address, int usertype);
    int (*validate_source)(accessuser_t *au, vbuf_t *sourceaddr);
    int (*sublist)(const sublist_t *list, const char *text, vbuf_t *out);
    int (*mapping)(const mapping_t *mapping, int direction, const vbuf_t *in, vbuf_t *out);
    int (*masq)(const char *key, const char *in, int inlen, char *out, int *outlen);
    int (*demasq)(const char *key, const char *in, int inlen, char *out, int *outlen);
    int (*flood)(connectorchild_t *cc, QE *qe, time_t now);
    void (*charge)(connectorchild_t *cc);
    accessuser_t *(*getau)(connectorchild_t *cc, const char *name);
    void (*release)(connectorchild_t *cc, accessuser_t *au);
};
extern policy_overrides_t policy_overrides;

}  // extern "C"
