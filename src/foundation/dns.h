// dns: the mail-domain cache of mail delivery by destination domain.
//
// One entry per destination domain (and port) holds the domain's mail
// exchangers in preference order with their addresses and the delivery
// limits of its DOMAIN section: sessions open at once, mails per session,
// mails per minute and the rest time after a failure. Queue selection asks
// the limits, the connect path takes the candidate addresses, and hopfind
// prints them.
//
// Resolution: a numeric address is used as it is; otherwise the MX records
// (equal preferences in a random order fixed per record), else the domain
// itself; each host's AAAA addresses before its A addresses, following
// CNAME chains, up to 16 exchangers per domain and 16 addresses per
// exchanger. Queries go over TCP through a per-thread resolver state, every
// wait bounded by the name server's time-out and the whole lookup by four of
// them; no entry lock is held while a query waits.
// A lookup that fails for a temporary reason (server failure, time-out, an
// answer that does not parse) yields no candidate at all rather than the
// "no MX" fallback, and a null MX (".") means the domain takes no mail.
//
// Lock order: the domain table lock (the table list's permanent lock), then
// one entry's lock. Within the system: a connector's queue lock, then a
// list's own lock, then the table, then an entry.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "foundation/deadline.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/tcp.h"
#include "foundation/vbuftype.h"

struct mx_record_t;

extern "C" {

// Exchangers taken from one MX answer (the most preferred), and addresses
// kept per exchanger: a hostile zone must not make one lookup follow
// without end.
constexpr int DNS_MAX_MX = 16;
constexpr int DNS_MAX_ADDRESSES = 16;

// bit 0 of domaininfo_t::flags: the entry comes from a DOMAIN section.
constexpr int DOMAININFO_CONFIGURED = 0x1;

// One destination domain. `lock` guards every field but `domainname`,
// `port` and `flags`, which never change after creation, and `lookup`,
// which the table lock guards (it orders the table).
struct domaininfo_t {
    char *domainname;
    mutex_t *lock;
    pbuf_t *records;  // mx_record_t, owned, ordered by prio then rnd
    int flags;
    int mailsthissession;
    int mailspersession;  // 0 = unlimited
    int mailsperminute;   // 0 = unlimited
    int mailsthisminute;  // not used
    int maxsessions;
    int sessions;                   // open or reserved
    int retrytime;                  // seconds
    int entries;                    // queue entries referring to the domain
    time_t lookup;                  // monotonic second of the last lookup; table lock
    time_t lastmail;                // not used
    time_t holduntil;               // monotonic second until which the domain rests
    error_filter_t *minute_filter;  // present when mailsperminute > 0
    vbuf_t port;                    // decimal port text
};

struct ip_record_t {
    struct sockaddr_storage addr;  // AF_INET or AF_INET6, port 0
    mx_record_t *mx_record;
};

struct mx_record_t {
    int prio;
    uint32_t rnd;        // drawn at creation: the order among equal preferences
    time_t valid_until;  // wall clock without TIME_OFFSET; -1 for TTL 0
    char *name;
    char *cname_value;  // last alias seen for the name
    pbuf_t *a_records;  // ip_record_t, owned, in the order found
};

// Builds the table once (later calls do nothing) from the limits set through
// dns_config_domain, else the built-in defaults. The daemon's dns_init
// (daemon/dnsconf.h) feeds the DOMAIN sections of its configuration in first.
void dns_init_values(void);
void dns_destroy(void);

// Finds or creates the entry of name (and port, when given; else the default
// port) and returns it locked.
domaininfo_t *dns_getlockeddomain(const char *name, const char *port);
void dns_domainlock(domaininfo_t *d);
void dns_domainunlock(domaininfo_t *d);
// One more queue entry refers to the domain; the caller holds the entry lock.
void dns_usedomain(domaininfo_t *d);
// One less (takes the entry lock).
void dns_releasedomain(domaininfo_t *d);
// One session ends (takes the entry lock).
void dns_domainrelease(domaininfo_t *d);
// Counts one mail of this session at now, monotonic seconds (takes the lock).
void dns_mailsent(domaininfo_t *d, time_t now);
// Rests the domain for its retry time.
void dns_pause(domaininfo_t *d);
// 1 when one more mail may go now; lock non-zero takes the entry lock.
int dns_throttleok(domaininfo_t *d, int lock);

// Candidate addresses (each takes the entry lock). 1 with the address in out
// (name, preference, address), 0 when there is none.
int domain_get_first(domaininfo_t *d, vorn_ipaddr_t *out);
// Drops the failed address in io and fills io with the next candidate.
int domain_get_next(domaininfo_t *d, vorn_ipaddr_t *io);
void domain_remove_result(domaininfo_t *d, const vorn_ipaddr_t *addr);

// Closes the calling thread's resolver state.
void dns_cleanup_thread(void);

// Limits of one DOMAIN section: name "*" sets the defaults; a negative value
// leaves a key unset (the default applies). Takes effect at the next
// dns_init_values.
void dns_config_domain(const char *name, int sessions, int mailspersession, int mailsperminute,
                       int retrytime, int port);
// Drops every limit set through dns_config_domain.
void dns_config_clear(void);

// Name server to ask instead of the system's (null address: the system's
// resolver configuration again). Threads pick it up at their next query.
void dns_set_resolver(const char *address, int port);
// Milliseconds one name server has to answer a query (0: the system's
// resolver setting, 5 s by default). A whole lookup gets four times that.
void dns_set_query_timeout(int msecs);

}  // extern "C"

// Log texts, verbatim.
#define DNS_MSG_DEFAULTS "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n"
#define DNS_MSG_LOOKING "%s: Looking for entry for domain %s, port %s\n"
#define DNS_MSG_FOUND "%s: Found cached domain `%s' on port %s\n"
#define DNS_MSG_CREATED "%s: Created entry for domain %s\n"
#define DNS_MSG_LOOKING_DONE "%s: Looking for entry for domain %s done\n"
#define DNS_MSG_LOCKED "%s: Domain %s locked for another %d seconds\n"
#define DNS_MSG_SESSION_FULL "%s: Domain %s has already sent %d mail%s this session\n"
#define DNS_MSG_MINUTE_FULL \
    "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n"
#define DNS_MSG_MINUTE_OK "%s: Domain %s can send at least one more message this minute.\n"
#define DNS_MSG_NO_ENTRIES "%s: No more entries for domain %s\n"
#define DNS_MSG_QUERY_FAILED "%s: query with response size %d returned %d\n"
#define DNS_MSG_INITPARSE "%s: ns_initparse returned %d\n"
#define DNS_MSG_PARSERR "%s: ns_parserr(%d) returned %d\n"
#define DNS_MSG_ADD_MX "%s: adding mx_record for %s at %p to list at %p\n"
#define DNS_MSG_FOUND_AAAA "%s: found AAAA record %s\n"
#define DNS_MSG_FOUND_A "%s: found A record %s\n"
#define DNS_MSG_FOUND_CNAME "%s: found CNAME `%s'\n"
#define DNS_MSG_NQUERY "%s: res_nquery returned %d\n"
#define DNS_MSG_TEMPFAIL "%s: lookup of %s failed temporarily (%s)\n"
#define DNS_MSG_NULLMX "%s: domain %s accepts no mail (null MX)\n"
