// proxy: coupling of proxied incoming sessions (clients) with instances of
// outgoing connectors (partners): coupling, login and log-out relay,
// routing of a client's messages and the end of a coupling.
#pragma once

#include <vector>

// Declared in upcalls.h, for the folders below this one: cc_proxyflags_real,
// proxy_nextroutingtarget.
#include "core/connector/upcalls.h"
#include "core/connector/csm.h"

struct connector_t;
struct connectorchild_t;
struct mutex_t;
struct QE;
struct proxyinfo_t;

extern "C" {

// Names one instance by connector and number; looked up at each use, so a
// record never dangles.
struct proxyentryinfo_t {
    connector_t *connector;
    int instance;
};
struct proxytrninfo_t {
    int trn;
    proxyentryinfo_t *entryinfo;  // owned
};

// Answers a client's login or log-out (instance, answer or null, its trn).
typedef void (*post_login_response_t)(connectorchild_t *cc, QE *qe, int trn);

// Instance proxy flags.
constexpr int PROXYI_F_RAW = 0x8;
constexpr int PROXYI_F_MULTI = 0x10;
constexpr int PROXYI_F_ANSWERED = 0x20;
constexpr int PROXYI_F_BINDING = 0x40;
constexpr int PROXYI_F_LOGGED_OUT = 0x80;
constexpr int PROXYI_F_LEAVING = 0x100;
constexpr int PROXYI_F_LATE = 0x200;

proxyentryinfo_t *proxyentryinfo_create(const connectorchild_t *cc);
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
void proxytrninfo_free(proxytrninfo_t *t);

// The coupling state of an instance; made with the instance of a
// connector that takes part in proxying, freed with it.
proxyinfo_t *proxyinfo_create(void);
void proxyinfo_free(void *pi);

void cc_setproxystate(connectorchild_t *cc, int state);
int cc_setproxyflag(connectorchild_t *cc, int bits);
int cc_clearproxyflag(connectorchild_t *cc, int bits);

// Couples a newly accepted client: 1 coupled, 0 no partner.
int connector_getproxyinstance(connectorchild_t *cc);
int proxy_connect(connectorchild_t *cc, connectorchild_t *partner, int clearmaster);
void connector_clearmyproxy(connectorchild_t *cc);
// Sends event to the state machine of every counterpart.
void proxy_wakeup_all(connectorchild_t *cc, int event);

// Relays a client's login to its partners (takes qe over); 0. A login that
// no partner can answer (every one left, as one that could not connect
// does) is answered post_response(cc, null, trn) and the client leaves.
int proxy_login(connectorchild_t *cc, QE *qe, int trn, post_login_response_t post_response);
// A partner's login answer (takes qe over).
void proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal);
// Relays a client's log-out (qe may be null; taken over); 0.
int proxy_logout(connectorchild_t *cc, QE *qe, int trn, post_login_response_t post_response);
// A copy of the login the client of partner stored (caller frees), or
// null: what a partner logs in with.
QE *proxy_login_copy(connectorchild_t *partner);
// 1 once a client of partner has its login stored (relayed by proxy_login).
int proxy_login_stored(connectorchild_t *partner);
// Makes every partner of a logging-out client leave (flag 0x100) and wakes
// it, so that it logs out of its centre and detaches.
void proxy_stop_partners(connectorchild_t *cc);
// 1 while a client's log-out waits for its partners to leave.
int proxy_logout_pending(connectorchild_t *cc);
// The end of a client's or partner's session; 1.
int proxy_logout_reply(connectorchild_t *cc);
int proxy_disconnect_me(connectorchild_t *cc);
void proxy_disconnect(connectorchild_t *cc);

connector_t *proxy_routingtarget(connectorchild_t *cc);
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid);

// Gives a raw entry (a PDU carried through a raw pairing, made without a
// message id) its key; one that has a key or id keeps it. The key is
// unique and increasing for the run, negative so that it never equals a
// message id, and taken without the id store, whose durable counter a raw
// entry does not need (it is never stored, charged or reported). The
// queue orders a pairing's PDUs by it.
void proxy_raw_entry_key(QE *qe);
}  // extern "C"

// Counterparts of an instance (tests, diagnostics).
std::vector<proxyentryinfo_t> proxy_entries(connectorchild_t *cc);

extern "C" {

// The raw mode's transaction map of an instance: the sequence number it
// wrote a relayed request under -> where the request came from. Each call
// holds the instance's proxy lock once. put stores t (taken over) and hands
// back the record it replaced (the caller frees it), take removes and hands
// over the record of key; both null when there is none.
proxytrninfo_t *proxy_trnmap_put(connectorchild_t *cc, int key, proxytrninfo_t *t);
proxytrninfo_t *proxy_trnmap_take(connectorchild_t *cc, int key);
int proxy_trnmap_size(connectorchild_t *cc);
// Changes whenever a pairing of the instance ends (-1 without coupling
// state): what was queued for an earlier pairing is recognised by it.
int proxy_pairing(connectorchild_t *cc);

}  // extern "C"
