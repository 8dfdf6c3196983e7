// ipaccess: IP address lists (CIDR blocks, IPv4 and IPv6) that decide which
// peers may connect to a listener: the general IP_DENY and IP_ALLOW lists,
// each connector's ACCESS list, and other address lists of the same form
// (an SMTP server's local addresses). Host names are resolved when a list is
// built; a list is a pbuf_t of ipaccess_t in insertion order.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/tcp.h"

struct dynconf3_t;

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
// Admission of a connection accepted on a connector (name for the log):
// IP_DENY, IP_ALLOW, the connector's ACCESS list, then IP_ALLOW's "others
// refused" rule. The user-table check comes with the user tables. 1 accept.
int ipaccess_admit(const char *name, const pbuf_t *access, const vorn_ipaddr_t *addr);
// Frees the general lists (process exit).
void ipaccess_shutdown(void);

}  // extern "C"
