// access: what start-up, the main loop, refresh and shutdown ask of users
// and credits, throttles and IP access rules.
#pragma once

struct dynconf3_t;
struct auh_t;
struct connectorchild_t;
struct qsp_oh_t;

extern "C" {

// Users and credits (and, with NODEID and SKEIN_ME, the skein worker).
void user_ops_init(dynconf3_t *dc3);
void user_ops_reload(void);
void user_ops_flush(int summarize);
void user_ops_shutdown(void);

// The THROTTLE sections (policy/throttling.h): built at start and every
// refresh (0), their windows trimmed once per main-loop tick.
int throttling_init(dynconf3_t *dc3);
void throttling_trim(void);

// The address lists (policy/acl.h) and filter lists (policy/conditions.h)
// have their own modules.
void ipaccess_refresh(dynconf3_t *dc3);
// Warns about every user of the set whose routes name a connector that
// does not exist (--verify).
void accessuser_verify(auh_t *auh);

// Admission by the users (core/user/userlogin.cpp, they read the instance):
// access_ok_for_anybody admits (1) unless the connector has users and the
// peer address is locked out for failed logins (policy/loginguard.h), or
// the connector's user table has no address row for the peer and no AUTHIP
// entry names it; access_autologin logs in the user whose AUTHIP names the
// peer's address and port (or the address alone).
int access_ok_for_anybody(connectorchild_t *cc);
void access_autologin(connectorchild_t *cc);

// The credit-replication node and its peers as options for the status
// client; its result code.
int qsp_genskeininfo(qsp_oh_t *list);

}  // extern "C"
