// dns: the mail-domain cache. See dns.h.
#include "foundation/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/listtype.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

namespace {

constexpr int DEFAULT_SESSIONS = 1;
constexpr int DEFAULT_MAILSPERSESSION = 0;
constexpr int DEFAULT_MAILSPERMINUTE = 0;
constexpr int DEFAULT_RETRYTIME = 300;
constexpr int DEFAULT_PORT = 25;
// A domain without MX records is its own exchanger for an hour.
constexpr int FALLBACK_TTL = 3600;
// Aliases followed in a row when an address lookup meets a dangling CNAME.
constexpr int MAX_ALIAS_DEPTH = 8;
// A TCP answer can carry up to 65535 bytes.
constexpr int ANSWER_SIZE = 65535;

struct domain_limits {
    int sessions = DEFAULT_SESSIONS;
    int mailspersession = DEFAULT_MAILSPERSESSION;
    int mailsperminute = DEFAULT_MAILSPERMINUTE;
    int retrytime = DEFAULT_RETRYTIME;
    int port = DEFAULT_PORT;
};

struct configured_domain {
    std::string name;
    int values[5];  // sessions, mps, mpm, retrytime, port; < 0 unset
};

// Guards `domains` (creation and destruction), `defaults` and `configured`.
std::mutex dns_state_lock;
list_t *domains;  // the domain table; its permanent lock is the table lock
domain_limits defaults;
std::vector<configured_domain> configured;

// The name server setting; a generation number tells threads to re-read it.
std::mutex resolver_setting_lock;
std::string resolver_address;
int resolver_port;
std::atomic<unsigned> resolver_generation{1};

// --- per-thread resolver state ---------------------------------------------

struct resolver_state {
    struct __res_state res;
    unsigned generation;
    unsigned char answer[ANSWER_SIZE];
};

struct resolver_state_free {
    void operator()(resolver_state *rs) const {
        res_nclose(&rs->res);
        delete rs;
    }
};

thread_local std::unique_ptr<resolver_state, resolver_state_free> thread_resolver;

resolver_state *resolver_get() {
    unsigned gen = resolver_generation.load();
    if (thread_resolver && thread_resolver->generation == gen) return thread_resolver.get();
    thread_resolver.reset();
    auto *rs = new resolver_state;
    memset(&rs->res, 0, sizeof(rs->res));
    // Queries go over TCP, on a connection kept open between them.
    rs->res.options = RES_USEVC | RES_STAYOPEN;
    res_ninit(&rs->res);
    rs->res.options |= RES_USEVC | RES_STAYOPEN;
    rs->generation = gen;
    std::lock_guard<std::mutex> g(resolver_setting_lock);
    if (!resolver_address.empty()) {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(resolver_port));
        if (inet_pton(AF_INET, resolver_address.c_str(), &sin.sin_addr) == 1) {
            rs->res.nsaddr_list[0] = sin;
            rs->res.nscount = 1;
        }
    }
    thread_resolver.reset(rs);
    return rs;
}

// Runs one query into the thread's answer buffer. Answer length (clamped to
// the buffer), or -1 with *herr telling why.
int dns_query(resolver_state *rs, const char *func, const char *name, int type, int *herr) {
    // A name server closes a kept-open TCP connection when it likes (after
    // some queries or some idle time); the resolver then fails the query on
    // the dead connection without trying again. Such a failure gets one
    // more try, on a new connection.
    bool had_connection = rs->res._vcsock >= 0;
    int n = res_nquery(&rs->res, name, ns_c_in, type, rs->answer, ANSWER_SIZE);
    *herr = rs->res.res_h_errno;
    if (n < 0 && *herr == TRY_AGAIN && had_connection) {
        n = res_nquery(&rs->res, name, ns_c_in, type, rs->answer, ANSWER_SIZE);
        *herr = rs->res.res_h_errno;
    }
    if (n < 0) {
        xlog(XLOG_DEBUG, DNS_MSG_QUERY_FAILED, func, ANSWER_SIZE, n);
        return -1;
    }
    return n > ANSWER_SIZE ? ANSWER_SIZE : n;
}

// --- records ------------------------------------------------------------------

void ip_record_free(void *p) {
    zuv_free(p);
}

void mx_record_free(void *p) {
    auto *rec = static_cast<mx_record_t *>(p);
    if (!rec) return;
    zuv_free(rec->name);
    zuv_free(rec->cname_value);
    pbuf_free(rec->a_records);
    zuv_free(rec);
}

int mx_record_compare(const void *a, const void *b) {
    auto *x = static_cast<const mx_record_t *>(a);
    auto *y = static_cast<const mx_record_t *>(b);
    if (x->prio != y->prio) return x->prio < y->prio ? -1 : 1;
    auto d = static_cast<int32_t>(x->rnd - y->rnd);
    if (d != 0) return d < 0 ? -1 : 1;
    return strcasecmp(x->name, y->name);
}

mx_record_t *mx_record_create(int prio, const char *name, long ttl) {
    auto *rec = static_cast<mx_record_t *>(zuv_calloc(1, sizeof(mx_record_t)));
    rec->prio = prio;
    rec->rnd = static_cast<uint32_t>(random());
    rec->valid_until = ttl <= 0 ? -1 : time(nullptr) + ttl;
    rec->name = xstrdup(name);
    rec->a_records = pbuf_create(4, 0, ip_record_free);
    return rec;
}

void mx_record_add_address(mx_record_t *rec, int family, const void *bytes) {
    auto *ip = static_cast<ip_record_t *>(zuv_calloc(1, sizeof(ip_record_t)));
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ip->addr);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, bytes, 16);
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ip->addr);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, bytes, 4);
    }
    ip->mx_record = rec;
    pbuf_append(rec->a_records, ip);
}

// An address literal of either family becomes the record's only address.
bool mx_record_add_literal(mx_record_t *rec, const char *name) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, name, bytes) == 1) {
        mx_record_add_address(rec, AF_INET, bytes);
        return true;
    }
    if (inet_pton(AF_INET6, name, bytes) == 1) {
        mx_record_add_address(rec, AF_INET6, bytes);
        return true;
    }
    return false;
}

bool is_address_literal(const char *name) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, name, bytes) == 1 || inet_pton(AF_INET6, name, bytes) == 1;
}

bool same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (a->ss_family != b->ss_family) return false;
    if (a->ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr,
                      &reinterpret_cast<const sockaddr_in *>(b)->sin_addr, 4) == 0;
    if (a->ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
    return false;
}

// --- MX lookup ----------------------------------------------------------------

enum mx_result {
    MX_FOUND,     // records added
    MX_NONE,      // the domain has no MX records (or does not exist)
    MX_NULL,      // null MX: the domain takes no mail
    MX_TEMPFAIL,  // no trustworthy answer now
};

const char *herror_text(int herr) {
    switch (herr) {
        case TRY_AGAIN:
            return "server failure or no answer";
        case NO_RECOVERY:
            return "refused or malformed";
        case HOST_NOT_FOUND:
            return "no such domain";
        case NO_DATA:
            return "no data";
        default:
            return "no answer";
    }
}

// Reads the MX answer for d into its records. Nothing is added unless the
// whole answer parses: a half-read answer could leave out the exchangers
// that the domain means and send the mail elsewhere.
mx_result mx_lookup(resolver_state *rs, domaininfo_t *d) {
    int herr = 0;
    int len = dns_query(rs, "mx_lookup", d->domainname, ns_t_mx, &herr);
    if (len < 0) {
        // Only a definite "no such domain" or "no MX data" lets the domain
        // stand in for its own exchanger.
        if (herr == HOST_NOT_FOUND || herr == NO_DATA) return MX_NONE;
        xlog(XLOG_WARNING, DNS_MSG_TEMPFAIL, "mx_lookup", d->domainname, herror_text(herr));
        return MX_TEMPFAIL;
    }
    ns_msg msg;
    if (ns_initparse(rs->answer, len, &msg) < 0) {
        xlog(XLOG_WARNING, DNS_MSG_INITPARSE, "mx_lookup", -1);
        return MX_TEMPFAIL;
    }
    std::vector<mx_record_t *> found;
    bool nullmx = false;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        int rc = ns_parserr(&msg, ns_s_an, i, &rr);
        bool bad = rc < 0;
        char host[NS_MAXDNAME];
        if (!bad && ns_rr_type(rr) != ns_t_mx) continue;  // aliases of the domain
        if (!bad) {
            bad = ns_rr_rdlen(rr) < 3 ||
                  ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, host,
                                     sizeof(host)) < 0;
        }
        if (bad) {
            xlog(XLOG_WARNING, DNS_MSG_PARSERR, "mx_lookup", i, rc);
            for (auto *r : found) mx_record_free(r);
            return MX_TEMPFAIL;
        }
        const unsigned char *rdata = ns_rr_rdata(rr);
        int prio = (rdata[0] << 8) | rdata[1];
        if (host[0] == '\0' || strcmp(host, ".") == 0) {
            nullmx = true;
            continue;
        }
        mx_record_t *rec = mx_record_create(prio, host, static_cast<long>(ns_rr_ttl(rr)));
        xlog(XLOG_DEBUG, DNS_MSG_ADD_MX, "mx_lookup", host, static_cast<void *>(rec),
             static_cast<void *>(d->records));
        found.push_back(rec);
    }
    if (found.empty()) return nullmx ? MX_NULL : MX_NONE;
    for (auto *rec : found)
        if (!pbuf_append(d->records, rec)) mx_record_free(rec);
    return MX_FOUND;
}

// --- address lookup -----------------------------------------------------------

// Adds the AAAA and A addresses of one answer to rec and notes the last
// alias seen. Number of addresses added.
int take_addresses(resolver_state *rs, int len, mx_record_t *rec) {
    ns_msg msg;
    if (ns_initparse(rs->answer, len, &msg) < 0) {
        xlog(XLOG_WARNING, DNS_MSG_INITPARSE, "take_addresses", -1);
        return 0;
    }
    int added = 0;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        int rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            xlog(XLOG_WARNING, DNS_MSG_PARSERR, "take_addresses", i, rc);
            break;
        }
        char text[NS_MAXDNAME];
        if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            mx_record_add_address(rec, AF_INET6, ns_rr_rdata(rr));
            inet_ntop(AF_INET6, ns_rr_rdata(rr), text, sizeof(text));
            xlog(XLOG_DEBUG, DNS_MSG_FOUND_AAAA, "take_addresses", text);
            added++;
        } else if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
            mx_record_add_address(rec, AF_INET, ns_rr_rdata(rr));
            inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof(text));
            xlog(XLOG_DEBUG, DNS_MSG_FOUND_A, "take_addresses", text);
            added++;
        } else if (ns_rr_type(rr) == ns_t_cname) {
            if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), text,
                                   sizeof(text)) < 0) {
                xlog(XLOG_WARNING, DNS_MSG_PARSERR, "take_addresses", i, -1);
                break;
            }
            zuv_free(rec->cname_value);
            rec->cname_value = xstrdup(text);
            xlog(XLOG_DEBUG, DNS_MSG_FOUND_CNAME, "take_addresses", text);
        }
    }
    return added;
}

// The alias a CNAME query gives for name, or empty.
std::string cname_lookup(resolver_state *rs, const char *name) {
    int herr = 0;
    int len = dns_query(rs, "cname_lookup", name, ns_t_cname, &herr);
    if (len < 0) return {};
    ns_msg msg;
    if (ns_initparse(rs->answer, len, &msg) < 0) return {};
    std::string alias;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
        if (ns_rr_type(rr) != ns_t_cname) continue;
        char text[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), text,
                               sizeof(text)) < 0)
            break;
        alias = text;
    }
    return alias;
}

// AAAA first, then A, so IPv6 addresses come first; a name whose A query
// gives nothing is followed through its alias.
void address_lookup(resolver_state *rs, mx_record_t *rec, const char *name, int depth) {
    int herr = 0;
    int len = dns_query(rs, "address_lookup", name, ns_t_aaaa, &herr);
    if (len < 0)
        xlog(XLOG_DEBUG, DNS_MSG_NQUERY, "address_lookup", len);
    else
        take_addresses(rs, len, rec);
    len = dns_query(rs, "address_lookup", name, ns_t_a, &herr);
    int found_a = 0;
    if (len < 0)
        xlog(XLOG_DEBUG, DNS_MSG_NQUERY, "address_lookup", len);
    else
        found_a = take_addresses(rs, len, rec);
    if (found_a > 0 || depth >= MAX_ALIAS_DEPTH) return;
    std::string alias = cname_lookup(rs, name);
    if (alias.empty() || strcasecmp(alias.c_str(), rec->name) == 0 ||
        strcasecmp(alias.c_str(), name) == 0)
        return;
    xlog(XLOG_DEBUG, DNS_MSG_FOUND_CNAME, "address_lookup", alias.c_str());
    zuv_free(rec->cname_value);
    rec->cname_value = xstrdup(alias.c_str());
    address_lookup(rs, rec, alias.c_str(), depth + 1);
}

// --- candidates ---------------------------------------------------------------

int record_expired(void *item, void *arg) {
    auto *rec = static_cast<mx_record_t *>(item);
    return rec->valid_until <= *static_cast<time_t *>(arg);
}

void fill_result(const ip_record_t *ip, vorn_ipaddr_t *out) {
    if (!out) return;
    const mx_record_t *rec = ip->mx_record;
    memset(&out->addr, 0, sizeof(out->addr));
    if (ip->addr.ss_family == AF_INET) {
        out->addrlen = sizeof(struct sockaddr_in);
    } else {
        out->addrlen = sizeof(struct sockaddr_in6);
    }
    memcpy(&out->addr, &ip->addr, out->addrlen);
    vbuf_init(&out->name);
    vbuf_append(&out->name, rec->name);
    out->prio = static_cast<uint16_t>(rec->prio);
}

// The first address of the first record that has one, looking records up
// as needed and dropping those that yield nothing. Caller holds d->lock.
int first_candidate(domaininfo_t *d, vorn_ipaddr_t *out) {
    for (;;) {
        auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, 0));
        if (!rec) return 0;
        if (pbuf_size(rec->a_records) == 0 && !mx_record_add_literal(rec, rec->name))
            address_lookup(resolver_get(), rec, rec->name, 0);
        auto *ip = static_cast<ip_record_t *>(pbuf_getat(rec->a_records, 0));
        if (ip) {
            fill_result(ip, out);
            return 1;
        }
        pbuf_remove2(d->records, rec, mx_record_free);
    }
}

// Drops one address, preferring the record of the host it was given for;
// a record left without addresses goes too. Caller holds d->lock.
void remove_address(domaininfo_t *d, const vorn_ipaddr_t *addr) {
    if (!addr) return;
    const char *host = vbuf_length(&addr->name) > 0 ? vbuf_tostring(&addr->name) : nullptr;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < pbuf_size(d->records); i++) {
            auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, i));
            if (!rec) continue;
            if (pass == 0 && (!host || strcasecmp(host, rec->name) != 0)) continue;
            for (int j = 0; j < pbuf_size(rec->a_records); j++) {
                auto *ip = static_cast<ip_record_t *>(pbuf_getat(rec->a_records, j));
                if (!ip || !same_address(&ip->addr, &addr->addr)) continue;
                pbuf_remove2(rec->a_records, ip, ip_record_free);
                if (pbuf_size(rec->a_records) == 0) pbuf_remove2(d->records, rec, mx_record_free);
                return;
            }
        }
    }
}

// --- domain entries -----------------------------------------------------------

void domain_free(void *p) {
    auto *d = static_cast<domaininfo_t *>(p);
    if (!d) return;
    zuv_free(d->domainname);
    mutex_destroy(d->lock);
    pbuf_free(d->records);
    error_filter_free(d->minute_filter);
    vbuf_freeptr(&d->port);
    zuv_free(d);
}

domaininfo_t *domain_create(const char *name, const char *port, const domain_limits &lim,
                            bool is_configured) {
    auto *d = static_cast<domaininfo_t *>(zuv_calloc(1, sizeof(domaininfo_t)));
    d->domainname = xstrdup(name);
    d->lock = mutex_create();
    d->records = pbuf_create(4, 0, mx_record_free);
    d->records->func_sort = mx_record_compare;
    d->flags = is_configured ? DOMAININFO_CONFIGURED : 0;
    d->mailspersession = lim.mailspersession;
    d->mailsperminute = lim.mailsperminute;
    d->maxsessions = lim.sessions;
    d->retrytime = lim.retrytime;
    if (d->mailsperminute > 0) d->minute_filter = error_filter_create(60, d->mailsperminute);
    vbuf_init0(&d->port);
    if (port) {
        vbuf_append(&d->port, port);
    } else {
        char text[16];
        snprintf(text, sizeof(text), "%d", lim.port);
        vbuf_append(&d->port, text);
    }
    return d;
}

// Table order: least recently looked up first, then entries made on demand
// before configured ones. Only fields that change under the table lock (or
// never) may order the table: the session count changes under the entry's
// own lock while the table is sorted, which would be a race and would leave
// entries out of order.
int domain_compare(const void *a, const void *b) {
    auto *x = static_cast<const domaininfo_t *>(a);
    auto *y = static_cast<const domaininfo_t *>(b);
    if (x->lookup != y->lookup) return x->lookup < y->lookup ? -1 : 1;
    return (x->flags & DOMAININFO_CONFIGURED) - (y->flags & DOMAININFO_CONFIGURED);
}

struct domain_key {
    const char *name;
    const char *port;
};

int domain_matches(const void *item, const void *arg) {
    auto *d = static_cast<const domaininfo_t *>(item);
    auto *key = static_cast<const domain_key *>(arg);
    if (strcasecmp(d->domainname, key->name) != 0) return 0;
    return !key->port || vbuf_strcmp(&d->port, key->port) == 0;
}

domain_limits limits_with(const domain_limits &base, const int values[5]) {
    domain_limits lim = base;
    if (values[0] >= 0) lim.sessions = values[0];
    if (values[1] >= 0) lim.mailspersession = values[1];
    if (values[2] >= 0) lim.mailsperminute = values[2];
    if (values[3] >= 0) lim.retrytime = values[3];
    if (values[4] >= 0) lim.port = values[4];
    return lim;
}

}  // namespace

extern "C" {

void dns_init_values(void) {
    std::lock_guard<std::mutex> g(dns_state_lock);
    if (domains) return;
    defaults = domain_limits();
    for (const auto &c : configured)
        if (c.name == "*") defaults = limits_with(defaults, c.values);
    xlog(XLOG_INFO, DNS_MSG_DEFAULTS, __func__, defaults.sessions, defaults.mailspersession,
         defaults.mailsperminute, defaults.retrytime, defaults.port);
    domains = list_create(LISTTYPE_AVL_BRISK, domain_compare, domain_free);
    for (const auto &c : configured) {
        if (c.name == "*") continue;
        list_insert(domains,
                    domain_create(c.name.c_str(), nullptr, limits_with(defaults, c.values), true));
    }
}

void dns_destroy(void) {
    std::lock_guard<std::mutex> g(dns_state_lock);
    list_destroy(domains);
    domains = nullptr;
}

void dns_config_domain(const char *name, int sessions, int mailspersession, int mailsperminute,
                       int retrytime, int port) {
    if (!name) return;
    std::lock_guard<std::mutex> g(dns_state_lock);
    configured.push_back({name, {sessions, mailspersession, mailsperminute, retrytime, port}});
}

void dns_config_clear(void) {
    std::lock_guard<std::mutex> g(dns_state_lock);
    configured.clear();
}

void dns_set_resolver(const char *address, int port) {
    {
        std::lock_guard<std::mutex> g(resolver_setting_lock);
        resolver_address = address ? address : "";
        resolver_port = port > 0 ? port : NS_DEFAULTPORT;
    }
    resolver_generation++;
}

domaininfo_t *dns_getlockeddomain(const char *name, const char *port) {
    if (!name) return nullptr;
    xlog(XLOG_DEBUG, DNS_MSG_LOOKING, __func__, name, port ? port : "(default)");
    list_t *table;
    domain_limits lim;
    {
        std::lock_guard<std::mutex> g(dns_state_lock);
        table = domains;
        lim = defaults;
    }
    if (!table) return nullptr;
    list_lock(table);
    domain_key key{name, port};
    auto *d = static_cast<domaininfo_t *>(list_extractbyfunc(table, domain_matches, &key));
    if (d) {
        xlog(XLOG_DEBUG, DNS_MSG_FOUND, __func__, d->domainname, vbuf_tostring(&d->port));
    } else {
        d = domain_create(name, port, lim, false);
        xlog(XLOG_DEBUG, DNS_MSG_CREATED, __func__, name);
    }
    mutex_lock(d->lock);
    d->lookup = get_timing_secs(nullptr);
    list_insert(table, d);
    list_unlock(table);
    xlog(XLOG_DEBUG, DNS_MSG_LOOKING_DONE, __func__, name);
    return d;
}

void dns_domainlock(domaininfo_t *d) {
    if (d) mutex_lock(d->lock);
}

void dns_domainunlock(domaininfo_t *d) {
    if (d) mutex_unlock(d->lock);
}

void dns_usedomain(domaininfo_t *d) {
    if (d) d->entries++;
}

void dns_releasedomain(domaininfo_t *d) {
    if (!d) return;
    mutex_lock(d->lock);
    if (d->entries > 0) d->entries--;
    if (d->entries == 0) xlog(XLOG_DEBUG, DNS_MSG_NO_ENTRIES, __func__, d->domainname);
    mutex_unlock(d->lock);
}

void dns_domainrelease(domaininfo_t *d) {
    if (!d) return;
    mutex_lock(d->lock);
    if (d->sessions > 0) {
        d->sessions--;
        if (d->sessions == 0) d->mailsthissession = 0;
    }
    mutex_unlock(d->lock);
}

void dns_mailsent(domaininfo_t *d, time_t now) {
    if (!d) return;
    mutex_lock(d->lock);
    d->mailsthissession++;
    error_filter_mark(d->minute_filter, now);
    mutex_unlock(d->lock);
}

void dns_pause(domaininfo_t *d) {
    if (!d) return;
    // A single store, so callers may hold the entry lock or not.
    __atomic_store_n(&d->holduntil, get_timing_secs(nullptr) + d->retrytime, __ATOMIC_RELAXED);
}

int dns_throttleok(domaininfo_t *d, int lock) {
    if (!d) return 0;
    if (lock) mutex_lock(d->lock);
    time_t now = get_timing_secs(nullptr);
    time_t hold = __atomic_load_n(&d->holduntil, __ATOMIC_RELAXED);
    int ok = 0;
    if (now < hold) {
        xlog(XLOG_DEBUG, DNS_MSG_LOCKED, __func__, d->domainname, static_cast<int>(hold - now));
    } else if (d->mailspersession > 0 && d->mailsthissession >= d->mailspersession) {
        xlog(XLOG_DEBUG, DNS_MSG_SESSION_FULL, __func__, d->domainname, d->mailsthissession,
             d->mailsthissession == 1 ? "" : "s");
    } else if (d->mailsperminute > 0 && error_filter_above_limit(d->minute_filter, now)) {
        xlog(XLOG_INFO, DNS_MSG_MINUTE_FULL, __func__, d->domainname, d->mailsperminute);
    } else {
        if (d->mailsperminute > 0) xlog(XLOG_DEBUG, DNS_MSG_MINUTE_OK, __func__, d->domainname);
        ok = 1;
    }
    if (lock) mutex_unlock(d->lock);
    return ok;
}

int domain_get_first(domaininfo_t *d, vorn_ipaddr_t *out) {
    if (!d) return 0;
    mutex_lock(d->lock);
    time_t now = time(nullptr);
    pbuf_removebyfunc(d->records, record_expired, &now);
    if (pbuf_size(d->records) == 0) {
        if (is_address_literal(d->domainname)) {
            pbuf_append(d->records, mx_record_create(0, d->domainname, 0));
        } else {
            switch (mx_lookup(resolver_get(), d)) {
                case MX_NONE:
                    pbuf_append(d->records, mx_record_create(0, d->domainname, FALLBACK_TTL));
                    break;
                case MX_NULL:
                    xlog(XLOG_INFO, DNS_MSG_NULLMX, __func__, d->domainname);
                    break;
                case MX_FOUND:
                case MX_TEMPFAIL:
                    break;
            }
        }
    }
    int rc = first_candidate(d, out);
    mutex_unlock(d->lock);
    return rc;
}

int domain_get_next(domaininfo_t *d, vorn_ipaddr_t *io) {
    if (!d) return 0;
    mutex_lock(d->lock);
    remove_address(d, io);
    int rc = first_candidate(d, io);
    mutex_unlock(d->lock);
    return rc;
}

void domain_remove_result(domaininfo_t *d, const vorn_ipaddr_t *addr) {
    if (!d) return;
    mutex_lock(d->lock);
    remove_address(d, addr);
    mutex_unlock(d->lock);
}

void dns_cleanup_thread(void) {
    thread_resolver.reset();
}

}  // extern "C"
