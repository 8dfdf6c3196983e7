// accesstype: what the message core asks of the access, accounting and
// traffic policy: the logged-in user's record, the credit check, the black
// and white list check, a user's allowed sources, substitution lists,
// character mappings and the address masquerading transform.
//
// Least form so far: every call answers as for a connector with none of
// these rules configured (credits suffice, every address passes, nothing is
// substituted or mapped) and the masquerading transform answers an error,
// so an address is never changed by a transform that does not exist yet.
// The real rules replace the bodies in access.cpp; callers stay as they are.
//
// policy_overrides lets a test stand in for one rule at a time; a null
// entry keeps the least answer. The daemon never sets it.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "foundation/vbuftype.h"

struct mutex_t;
struct pbuf_t;

extern "C" {

struct connectorchild_t;
struct QE;
struct regsub_t;
struct mapping_t;

// A substitution list (REGEXP_* keys), built by the policy module.
typedef regsub_t sublist_t;

// Bit of accessuser_t.flags: the user's MODE is RX.
constexpr int ACCESSUSER_FLAG_RX = 0x40;

// One user (the fields the message core reads). Guarded by lock; an
// instance reads the record of its logged-in user under its userlock too.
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
};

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

// Flood protection of the connector's FLOOD filter: 0, or 8 when the
// destination got too many messages (or the entry has none).
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);
// Charges the logged-in user for one message (credits in a database).
void access_charge(connectorchild_t *cc);
// Waits as the user's and the connector's receive throttles require.
void throttle_control_cc(connectorchild_t *cc);
// The record of user name (a temporary one loaded when needed, counted as a
// session), or null; accessuser_release counts the session down.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name);
void accessuser_release(connectorchild_t *cc, accessuser_t *au);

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
