// dns: the mail-domain cache. See dns.h.
#include "foundation/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/io.h"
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
constexpr int MAX_MX_FOLLOWED = DNS_MAX_MX;
constexpr int MAX_ADDRESSES = DNS_MAX_ADDRESSES;
// A whole lookup (MX, addresses, aliases) may take this many query
// time-outs at most.
constexpr int LOOKUP_BUDGET_QUERIES = 4;
constexpr int DNS_HEADER_SIZE = 12;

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
// Milliseconds one name server has to answer; 0: the resolver's setting.
std::atomic<int> query_timeout_ms{0};

// --- per-thread resolver state ---------------------------------------------

struct resolver_state {
    struct __res_state res;
    unsigned generation;
    std::vector<struct sockaddr_storage> servers;
    int sock = -1;           // TCP connection kept open between queries
    size_t sock_server = 0;  // index into servers of that connection
    int timeout_ms = 0;      // per name server
    deadline_t budget;       // end of the current lookup
    unsigned char answer[ANSWER_SIZE];
};

void resolver_disconnect(resolver_state *rs) {
    if (rs->sock >= 0) close(rs->sock);
    rs->sock = -1;
}

struct resolver_state_free {
    void operator()(resolver_state *rs) const {
        resolver_disconnect(rs);
        res_nclose(&rs->res);
        delete rs;
    }
};

thread_local std::unique_ptr<resolver_state, resolver_state_free> thread_resolver;

void lookup_begin(resolver_state *rs);

resolver_state *resolver_get() {
    unsigned gen = resolver_generation.load();
    if (thread_resolver && thread_resolver->generation == gen) return thread_resolver.get();
    thread_resolver.reset();
    auto *rs = new resolver_state;
    memset(&rs->res, 0, sizeof(rs->res));
    // The system's settings give the name servers and their time-out; the
    // queries themselves go over TCP here, on a connection kept open between
    // them, with a deadline on every wait.
    res_ninit(&rs->res);
    rs->generation = gen;
    int override_ms = query_timeout_ms.load();
    rs->timeout_ms =
        override_ms > 0 ? override_ms : (rs->res.retrans > 0 ? rs->res.retrans : 5) * 1000;
    std::lock_guard<std::mutex> g(resolver_setting_lock);
    if (!resolver_address.empty()) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(resolver_port));
        if (inet_pton(AF_INET, resolver_address.c_str(), &sin->sin_addr) == 1)
            rs->servers.push_back(ss);
    } else {
        for (int i = 0; i < rs->res.nscount && i < MAXNS; i++) {
            struct sockaddr_storage ss;
            memset(&ss, 0, sizeof(ss));
            const struct sockaddr_in6 *six = rs->res._u._ext.nsaddrs[i];
            if (six && six->sin6_family == AF_INET6)
                memcpy(&ss, six, sizeof(*six));
            else if (rs->res.nsaddr_list[i].sin_family == AF_INET)
                memcpy(&ss, &rs->res.nsaddr_list[i], sizeof(rs->res.nsaddr_list[i]));
            else
                continue;
            rs->servers.push_back(ss);
        }
    }
    lookup_begin(rs);
    thread_resolver.reset(rs);
    return rs;
}

// Starts the time budget of one lookup.
void lookup_begin(resolver_state *rs) {
    int ms = rs->timeout_ms * LOOKUP_BUDGET_QUERIES;
    deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, &rs->budget);
}

// Waits for fd until the earlier of the query's deadline and the lookup's
// budget. 1 ready, 0 out of time, negative on failure.
int wait_fd(resolver_state *rs, int fd, int for_writing, const deadline_t *deadline) {
    struct timeval a, b;
    if (deadline_remains(deadline, &a) < 0 || deadline_remains(&rs->budget, &b) < 0) return 0;
    if (timercmp(&b, &a, <)) a = b;
    int rc = io_poll(fd, for_writing, (int)a.tv_sec, (int)a.tv_usec);
    return rc;
}

// Connects to server i without blocking. 0 or -1.
int tcp_open(resolver_state *rs, size_t i, const deadline_t *deadline) {
    const struct sockaddr_storage &ss = rs->servers[i];
    socklen_t len =
        ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&ss), len) != 0) {
        if (errno != EINPROGRESS || wait_fd(rs, fd, 1, deadline) != 1) {
            close(fd);
            return -1;
        }
        int err = 0;
        socklen_t elen = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    rs->sock = fd;
    rs->sock_server = i;
    return 0;
}

// Moves len bytes to or from the kept connection within the deadline.
// 1 done, 0 the peer closed before a byte, -1 failure or time-out.
int tcp_move(resolver_state *rs, unsigned char *buf, size_t len, bool sending,
             const deadline_t *deadline) {
    size_t done = 0;
    while (done < len) {
        ssize_t r = sending ? send(rs->sock, buf + done, len - done, MSG_NOSIGNAL)
                            : recv(rs->sock, buf + done, len - done, 0);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return done == 0 ? 0 : -1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return done == 0 && (errno == ECONNRESET || errno == EPIPE) ? 0 : -1;
        int rc = wait_fd(rs, rs->sock, sending, deadline);
        // A reset seen by the wait is a closed connection as well.
        if (rc < 0) return done == 0 ? 0 : -1;
        if (rc == 0) return -1;
    }
    return 1;
}

// One exchange with server i: query out, answer into rs->answer. Answer
// length, 0 when a kept connection turned out closed before answering (worth
// one more try), -1 on failure or time-out (the connection is dropped).
int tcp_exchange(resolver_state *rs, size_t i, unsigned char *query, size_t qlen) {
    deadline_t deadline;
    deadline_init_usecs(rs->timeout_ms / 1000, (rs->timeout_ms % 1000) * 1000, &deadline);
    bool kept = rs->sock >= 0 && rs->sock_server == i;
    if (!kept) {
        resolver_disconnect(rs);
        if (tcp_open(rs, i, &deadline) != 0) return -1;
    }
    int rc = tcp_move(rs, query, qlen, true, &deadline);
    unsigned char lenbytes[2];
    if (rc == 1) rc = tcp_move(rs, lenbytes, 2, false, &deadline);
    if (rc != 1) {
        resolver_disconnect(rs);
        return rc == 0 && kept ? 0 : -1;
    }
    size_t alen = (static_cast<size_t>(lenbytes[0]) << 8) | lenbytes[1];
    if (alen < DNS_HEADER_SIZE || tcp_move(rs, rs->answer, alen, false, &deadline) != 1 ||
        memcmp(rs->answer, query + 2, 2) != 0) {
        resolver_disconnect(rs);
        return -1;
    }
    return static_cast<int>(alen);
}

// Runs one query into the thread's answer buffer. Answer length (clamped to
// the buffer), or -1 with *herr telling why.
// Every wait is bounded by the name server's time-out and the lookup's
// budget: a name server that accepts and never answers costs one time-out.
// Name servers are asked in turn until one answers with something other
// than a server failure, refusal or "not implemented".
int dns_query(resolver_state *rs, const char *func, const char *name, int type, int *herr) {
    unsigned char query[NS_PACKETSZ + 2];
    int qlen = res_nmkquery(&rs->res, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr,
                            query + 2, NS_PACKETSZ);
    if (qlen < 0) {
        *herr = NO_RECOVERY;
        xlog(XLOG_DEBUG, DNS_MSG_QUERY_FAILED, func, ANSWER_SIZE, qlen);
        return -1;
    }
    query[0] = static_cast<unsigned char>(qlen >> 8);
    query[1] = static_cast<unsigned char>(qlen & 0xff);
    *herr = TRY_AGAIN;
    int rcode = -1;
    for (size_t i = 0; i < rs->servers.size(); i++) {
        if (deadline_remains(&rs->budget, nullptr) < 0) break;
        int n = tcp_exchange(rs, i, query, static_cast<size_t>(qlen) + 2);
        // A name server closes a kept-open connection when it likes (after
        // some queries or some idle time): one more try on a new one.
        if (n == 0) n = tcp_exchange(rs, i, query, static_cast<size_t>(qlen) + 2);
        if (n <= 0) continue;
        rcode = rs->answer[3] & 0x0f;
        int ancount = (rs->answer[6] << 8) | rs->answer[7];
        if (rcode == ns_r_servfail || rcode == ns_r_notimpl || rcode == ns_r_refused) continue;
        if (rcode == ns_r_nxdomain) {
            *herr = HOST_NOT_FOUND;
        } else if (rcode != ns_r_noerror) {
            *herr = NO_RECOVERY;
        } else if (ancount == 0) {
            *herr = NO_DATA;
        } else {
            *herr = NETDB_SUCCESS;
            return n;
        }
        break;
    }
    if (rcode == ns_r_notimpl || rcode == ns_r_refused) *herr = NO_RECOVERY;
    xlog(XLOG_DEBUG, DNS_MSG_QUERY_FAILED, func, ANSWER_SIZE, -1);
    return -1;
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
mx_result mx_lookup(resolver_state *rs, const char *domainname, pbuf_t *records) {
    int herr = 0;
    int len = dns_query(rs, "mx_lookup", domainname, ns_t_mx, &herr);
    if (len < 0) {
        // Only a definite "no such domain" or "no MX data" lets the domain
        // stand in for its own exchanger.
        if (herr == HOST_NOT_FOUND || herr == NO_DATA) return MX_NONE;
        xlog(XLOG_WARNING, DNS_MSG_TEMPFAIL, "mx_lookup", domainname, herror_text(herr));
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
             static_cast<void *>(records));
        found.push_back(rec);
    }
    if (found.empty()) return nullmx ? MX_NULL : MX_NONE;
    // The most preferred ones, up to the limit.
    std::sort(found.begin(), found.end(), [](const mx_record_t *a, const mx_record_t *b) {
        return mx_record_compare(a, b) < 0;
    });
    for (size_t i = 0; i < found.size(); i++)
        if (i >= static_cast<size_t>(MAX_MX_FOLLOWED) || !pbuf_append(records, found[i]))
            mx_record_free(found[i]);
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
        bool room = pbuf_size(rec->a_records) < MAX_ADDRESSES;
        if (!room && (ns_rr_type(rr) == ns_t_aaaa || ns_rr_type(rr) == ns_t_a)) continue;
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

// Gives the addresses found for host to the record of that name that still
// has none, and drops that record when nothing was found. Caller holds
// d->lock.
void adopt_addresses(domaininfo_t *d, const char *host, mx_record_t *found) {
    for (int i = 0; i < pbuf_size(d->records); i++) {
        auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, i));
        if (!rec || pbuf_size(rec->a_records) > 0 || strcasecmp(rec->name, host) != 0) continue;
        if (pbuf_size(found->a_records) == 0) {
            pbuf_remove2(d->records, rec, mx_record_free);
            return;
        }
        while (auto *ip = static_cast<ip_record_t *>(pbuf_extractfirst(found->a_records))) {
            ip->mx_record = rec;
            pbuf_append(rec->a_records, ip);
        }
        if (found->cname_value) {
            zuv_free(rec->cname_value);
            rec->cname_value = found->cname_value;
            found->cname_value = nullptr;
        }
        return;
    }
}

// The first address of the first record that has one, looking records up
// as needed and dropping those that yield nothing. Caller holds d->lock,
// which is let go during each lookup: no thread waits on the network
// behind the entry lock. Other threads may change the records meanwhile.
int first_candidate(domaininfo_t *d, vorn_ipaddr_t *out) {
    bool begun = false;
    for (int round = 0; round <= 2 * MAX_MX_FOLLOWED + 2; round++) {
        auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, 0));
        if (!rec) return 0;
        if (pbuf_size(rec->a_records) == 0 && !mx_record_add_literal(rec, rec->name)) {
            std::string host = rec->name;
            mx_record_t *found = mx_record_create(rec->prio, host.c_str(), 0);
            mutex_unlock(d->lock);
            resolver_state *rs = resolver_get();
            if (!begun) lookup_begin(rs);
            begun = true;
            address_lookup(rs, found, host.c_str(), 0);
            mutex_lock(d->lock);
            adopt_addresses(d, host.c_str(), found);
            mx_record_free(found);
            continue;
        }
        auto *ip = static_cast<ip_record_t *>(pbuf_getat(rec->a_records, 0));
        if (ip) {
            fill_result(ip, out);
            return 1;
        }
        pbuf_remove2(d->records, rec, mx_record_free);
    }
    return 0;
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
            // The query runs without the entry lock; a thread that filled
            // the records meanwhile wins.
            pbuf_t *found = pbuf_create(4, 0, mx_record_free);
            found->func_sort = mx_record_compare;
            mutex_unlock(d->lock);
            resolver_state *rs = resolver_get();
            lookup_begin(rs);
            mx_result result = mx_lookup(rs, d->domainname, found);
            mutex_lock(d->lock);
            if (pbuf_size(d->records) == 0) {
                switch (result) {
                    case MX_NONE:
                        pbuf_append(d->records, mx_record_create(0, d->domainname, FALLBACK_TTL));
                        break;
                    case MX_NULL:
                        xlog(XLOG_INFO, DNS_MSG_NULLMX, __func__, d->domainname);
                        break;
                    case MX_FOUND:
                        while (void *rec = pbuf_extractfirst(found))
                            if (!pbuf_append(d->records, rec)) mx_record_free(rec);
                        break;
                    case MX_TEMPFAIL:
                        break;
                }
            }
            pbuf_free(found);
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

void dns_set_query_timeout(int msecs) {
    query_timeout_ms = msecs > 0 ? msecs : 0;
    resolver_generation++;
}

}  // extern "C"
