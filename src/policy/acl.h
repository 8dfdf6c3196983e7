// acl: address black and white lists.
//
// A list file holds one address or wildcard pattern per line, a TAB, and
// optionally an action (OK, LOG, REJECT) and the address kind ("sourceaddr"
// or "destaddr"). A black list rejects what it lists with REJECT; a white
// list rejects what it does not list. LOG hits pass and are reported.
// Four lists apply to a message received on a connector, in order: the
// connector's BLACKLIST, the general BLACKLIST, the connector's WHITELIST and
// the general WHITELIST.
//
// Lists are read-only once loaded and read by many instance threads without
// locks. The general lists are published through a shared holder: a refresh
// installs new ones and the old ones go with their last reader.
#pragma once

#include "foundation/lock.h"

struct tree_t;
struct pbuf_t;

extern "C" {

enum acl_type_t { ACL_TYPE_BLACK = 0, ACL_TYPE_WHITE = 1 };
enum acl_action_t {
    ACL_ACCESS_NONE = 0,
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3
};
enum acl_user_type_t { ACL_USER_SOURCEADDR = 0, ACL_USER_DESTADDR = 1 };

constexpr int ACLENTRY_FLAG_PATTERN = 0x1;

struct aclentry_t {
    int flags;     // ACLENTRY_FLAG_PATTERN: user is a wildcard pattern
    char *user;    // the address or pattern; null once the entry holds a tree
    int action;    // acl_action_t
    tree_t *tree;  // exact address -> action (as a pointer-sized integer); or null
};

struct acl_t {
    int type;                // acl_type_t
    pbuf_t *sourceaddrlist;  // aclentry_t*, file order; null without sender entries
    pbuf_t *destaddrlist;    // null without receiver entries
};

// Results of the four-list check.
constexpr int ACL_CHECK_PASS = 1;
constexpr int ACL_CHECK_REJECTED = 3;

// Where a check runs: the instance (for the repeated-message log), its
// name, connector and peer, and the connector's own lists.
struct acl_site_t {
    void *cc;               // the instance, or null
    const char *nameno;     // the instance's name for the log
    const char *connector;  // the connector's name
    const char *remoteip;   // the peer, or null/empty when unknown
    const acl_t *black;     // the connector's BLACKLIST, or null
    const acl_t *white;     // the connector's WHITELIST, or null
};

// A list from the file (relative names under VORNDIR), or null for a null
// name. A missing file or a line that does not match stops the reading; the
// entries read so far form the list.
acl_t *acl_load(const char *filename, int type);
void acl_add(acl_t *acl, const char *address, int action, int kind);
void acl_destroy(acl_t *acl);
// The action of the first entry of the kind's list that matches, else 0.
int xacl_get(const acl_t *acl, const char *address, int kind);

// The four-list check: ACL_CHECK_PASS or ACL_CHECK_REJECTED. An empty or
// null address passes. Reports go to the repeated-message log.
int acl_docheck(const acl_site_t *site, const char *address, int kind);

// Loads the general BLACKLIST and WHITELIST (null or empty: none) and
// publishes them; the lists they replace are freed with their last reader.
void acl_general_load(const char *blackfile, const char *whitefile);
// Installs lists already built (taken over; null for none).
void acl_general_set(acl_t *black, acl_t *white);
// The general lists of the moment, held until refobj_release(*ref).
void acl_general_get(const acl_t **black, const acl_t **white, refobj_t **ref);
void acl_general_shutdown(void);

}  // extern "C"

// Exact log texts.
namespace acl_msg {
constexpr const char *FILE = "%s: file `%s'\n";
constexpr const char *MOVING = "%s: moving user %s to tree at %p\n";
constexpr const char *SAVING = "%s: saving user %s in tree at %p\n";
constexpr const char *GET = "%s: address=%s, type=%d\n";
constexpr const char *FOUND = "%s: found address=%s, type=%d action=%d\n";
constexpr const char *BAD_USERTYPE =
    "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n";
constexpr const char *USERTYPE = "%s: Got usertype `%s'\n";
constexpr const char *BAD_ACTION = "%s: Invalid action `%s' for address `%s' forcing REJECT\n";
constexpr const char *ADDED = "%s: acl user %s added, action %d, type %d\n";
constexpr const char *CHECK = "%s: %s %s address `%s'\n";
constexpr const char *CONN_BLACK = "%s: connector->black returned %d\n";
constexpr const char *GLOBAL_BLACK = "%s: global->black returned %d\n";
constexpr const char *CONN_WHITE = "%s: connector->white returned %d\n";
constexpr const char *GLOBAL_WHITE = "%s: global->white returned %d\n";
// The report: word, address, [" from IP " ip], connector, verb, list name.
constexpr const char *FROM_IP = " from IP ";
constexpr const char *ACCESSING = " acccessing connector ";
constexpr const char *BY_THE = " by the ";
constexpr const char *LOGGED = "logged";
constexpr const char *REJECTED = "rejected";
constexpr const char *SENDER = "Sender";
constexpr const char *RECEIVER = "Receiver";
constexpr const char *CONNECTOR_BLACKLIST = "Connector Blacklist";
constexpr const char *GENERAL_BLACKLIST = "General Blacklist";
constexpr const char *CONNECTOR_WHITELIST = "Connector Whitelist";
constexpr const char *GENERAL_WHITELIST = "General Whitelist";
}  // namespace acl_msg
