// ipaccess: IP address lists (CIDR blocks, IPv4 and IPv6) that decide which
// peers may connect to a listener: the general IP_DENY and IP_ALLOW lists,
// each connector's ACCESS list, and other address lists of the same form
// (an SMTP server's local addresses). Host names are resolved when a list is
// built; a list is a pbuf_t of ipaccess_t in insertion order.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/tcp.h"

struct dynconf3_t;
struct dbprofile_t;

extern "C" {

struct ipaccess_t {
    vorn_ipaddr_t addr;
    unsigned ipwidth;  // prefix width in bits
};

// Exact log texts.
extern const char IPACCESS_MSG_GAI_FAILED[];
extern const char IPACCESS_MSG_ADDING[];
extern const char IPACCESS_MSG_BAD_BITS[];
extern const char IPACCESS_MSG_ADDR_BITS[];
extern const char IPACCESS_MSG_INVALID_FORMAT[];
extern const char IPACCESS_MSG_UNKNOWN_FAMILY[];
extern const char IPACCESS_MSG_SHORT_ADDRESS[];
extern const char IPACCESS_MSG_CHECK[];
extern const char IPACCESS_MSG_GLOBALLY_ALLOWED[];
extern const char IPACCESS_MSG_NOT_COVERED[];
extern const char IPACCESS_MSG_NOBODY[];  // "%s: %s\n"
// The text of IPACCESS_MSG_NOBODY: prefix, connector, IPACCESS_TEXT_FROM,
// the numeric address and, when the address has a name, " (" name ")".
extern const char IPACCESS_TEXT_NOBODY[];
extern const char IPACCESS_TEXT_FROM[];
extern const char IPACCESS_MSG_LOAD_FAILED[];

// A list whose entries are freed with it.
pbuf_t *ipaccess_list_create(void);
ipaccess_t *ipaccess_create_raw(const struct sockaddr *sa, socklen_t len, int width);
// Resolves host and appends one entry per address; a negative width is the
// full width of each address's family. 0, or -1 when the name does not
// resolve (logged).
int ipaccess_add(pbuf_t *list, const char *host, int width);
// Parses every value (vbuf_t *) of a repeatable key into *listp (created
// when absent). Items "host" or "host/bits" are separated by a blank, or by
// a comma where no blank follows. Bad items are logged and skipped; the
// number of bad items is returned.
int ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t **listp);
// Same for one text.
int ipaccess_parse_text(const char *text, pbuf_t **listp);
// 1 when entry covers addr.
int ipaccess_findaccess(const ipaccess_t *entry, const vorn_ipaddr_t *addr);
// 1 when PERMIT_LOCALHOST admits a loopback peer or an entry covers addr.
int ipaccess_isok(const pbuf_t *list, const vorn_ipaddr_t *addr);
// Re-reads PERMIT_LOCALHOST, IP_DENY, IP_ALLOW and IP_ACCESS_TIMEOUT.
void ipaccess_refresh(dynconf3_t *dc3);
// Installs the general lists from their texts (as the keys' values; null
// for none) and PERMIT_LOCALHOST, as a refresh would.
void ipaccess_set_general(const char *deny, const char *allow, int permit_localhost);
int ipaccess_globally_denied(const vorn_ipaddr_t *addr);
int ipaccess_globally_allowed(const vorn_ipaddr_t *addr, int *count);
// Admission of a connection accepted on a connector, the one rule every
// listener applies, first that applies: IP_DENY refuses; IP_ALLOW admits;
// the connector's ACCESS list (when it has one) must cover the peer; the
// user-table check (table_check, when given, 0 refuses); a non-empty
// IP_ALLOW refuses everyone else (INFO). 1 accept, 0 refuse; *level (when
// given) receives the level the refusal deserves (DEBUG for IP_DENY).
// logflags are ORed into the levels of this rule's log lines.
int ipaccess_admit2(const char *name, const pbuf_t *access, const vorn_ipaddr_t *addr,
                    int (*table_check)(void *arg), void *arg, int logflags, int *level);
// Without the user-table check.
int ipaccess_admit(const char *name, const pbuf_t *access, const vorn_ipaddr_t *addr);
// The pre-login user-table check: 1 when IP_ACCESS_TIMEOUT is 0 or less, or
// when a row of the table vornuseraccess for the connector (or for "*")
// covers addr; else 0 with INFO. Each connector's rows are cached for
// IP_ACCESS_TIMEOUT seconds; one thread reloads while the others use the
// rows read before.
int ipaccess_ok_for_anybody(dbprofile_t *profile, const vorn_ipaddr_t *addr, const char *connector);
// Installs IP_ACCESS_TIMEOUT as a refresh would.
void ipaccess_set_timeout(int seconds);
// Tests: the monotonic clock of the cache (null: the real one).
void ipaccess_set_clock(time_t (*clock)(void));
// Frees the general lists (process exit).
void ipaccess_shutdown(void);

}  // extern "C"
