/*
 * Decides whether a peer may connect by matching its address against lists of prefix entries.
 * Configuration text and table rows both pass through ipaccess_add, which resolves them into
 * ipaccess_t entries, and list checks end in covered and ipaccess_findaccess. Shared state has two
 * mutexes that are not held together: global_lock for the general lists, the localhost switch and
 * the time-out, and all_ips_lock for the cached table rows per connector. Host lookups and table
 * reads run outside both locks, so checks on lists already loaded do not wait for them.
 * ipaccess_admit2 applies the rules in their fixed order.
 */
#include "policy/ipaccess.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "store/db.h"

extern "C" {
// A const object has internal linkage by default in C++; the extern declarations in the header
// give these texts external linkage, so the header must stay included before them. Argument order
// and types must match the xlog calls below.
const char IPACCESS_MSG_GAI_FAILED[] = "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n";
const char IPACCESS_MSG_ADDING[] = "%s: adding address with length %d and width %d\n";
const char IPACCESS_MSG_BAD_BITS[] = "%s: invalid number of bits in %s\n";
const char IPACCESS_MSG_ADDR_BITS[] = "%s: addr=%s bits=%d\n";
const char IPACCESS_MSG_INVALID_FORMAT[] = "%s: Invalid format: %s.\n";
const char IPACCESS_MSG_UNKNOWN_FAMILY[] = "%s: unknown address family %d\n";
const char IPACCESS_MSG_SHORT_ADDRESS[] = "%s: address just %d bytes, required match %d bytes\n";
const char IPACCESS_MSG_CHECK[] = "%s: check ip address `%s'\n";
const char IPACCESS_MSG_GLOBALLY_ALLOWED[] = "%s: %s remote address %s is globally allowed\n";
const char IPACCESS_MSG_NOT_COVERED[] =
    "%s: %s IP_ALLOWED is set, but remote address %s is not covered\n";
const char IPACCESS_MSG_NOBODY[] = "%s: %s\n";
const char IPACCESS_TEXT_NOBODY[] = "cannot find any user who is allowed to connect to connector ";
const char IPACCESS_TEXT_FROM[] = " from ";
const char IPACCESS_MSG_LOAD_FAILED[] =
    "%s: cannot read the addresses of connector %s; keeping %d cached, retrying in %d s\n";
}

namespace {

// The general lists: written by a refresh while the instances are parked,
// read by the accept paths; the mutex also covers readers beside a refresh.
std::mutex global_lock;
// Owned here: install_general frees and replaces both lists, and ipaccess_shutdown frees them and
// sets them back to null.
pbuf_t *globally_denied = nullptr;
pbuf_t *globally_allowed = nullptr;
bool permit_localhost = false;
// Seconds. At 0 or less ipaccess_ok_for_anybody admits everyone without looking at the table.
int ip_access_timeout = 0;

// Matches the calloc in ipaccess_create_raw; entries hold no further memory of their own.
void entry_free(void *p) {
    free(p);
}

// Gives an empty string when the conversion fails, so a failed address equals neither loopback
// text in ipaccess_isok. NI_NUMERICHOST keeps this free of name lookups. addr must not be null.
std::string numeric(const vorn_ipaddr_t *addr) {
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr->addr), addr->addrlen, host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    return host;
}

// Scans in insertion order and stops at the first match. A null addr matches nothing. The caller
// must keep the list alive during the scan, either by holding global_lock or by holding a shared
// pointer to it.
bool covered(const pbuf_t *list, const vorn_ipaddr_t *addr) {
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *e = static_cast<const ipaccess_t *>(pbuf_getat(const_cast<pbuf_t *>(list), i));
        if (e != nullptr && ipaccess_findaccess(e, addr)) return true;
    }
    return false;
}

// One item "host" or "host/bits" (item text is NUL-terminated).
int parse_item(pbuf_t *list, std::string item, const char *whole) {
    // Stays -1 when the item has no slash, which ipaccess_add turns into the full width of each
    // address's family: 32 or 128.
    int bits = -1;
    size_t slash = item.find('/');
    if (slash != std::string::npos) {
        std::string b = item.substr(slash + 1);
        item.resize(slash);
        errno = 0;
        char *end = nullptr;
        long v = strtol(b.c_str(), &end, 10);
        if (end == b.c_str()) v = 0;
        if (errno != 0 || v < 0 || v > 128)
            xlog(XLOG_DEBUG, IPACCESS_MSG_BAD_BITS, __func__, b.c_str());
        bits = static_cast<int>(v < 0 ? 0 : (v > 0x7fffffff ? 0x7fffffff : v));
    }
    xlog(XLOG_DEBUG, IPACCESS_MSG_ADDR_BITS, __func__, item.c_str(), bits);
    // Two separators in a row give an empty item, which counts as bad without being resolved. The
    // log line shows the whole text, so the configured value can be found from it.
    if (item.empty() || ipaccess_add(list, item.c_str(), bits) != 0) {
        xlog(XLOG_ERROR, IPACCESS_MSG_INVALID_FORMAT, __func__, whole);
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" pbuf_t *ipaccess_list_create(void) {
    return pbuf_create(4, 0, entry_free);
}

// Copies the address, so sa may be freed afterwards; the caller owns the entry until it is
// appended to a list. The width is stored unsigned: -1 becomes the largest value, which
// ipaccess_findaccess cuts to the family's full width.
extern "C" ipaccess_t *ipaccess_create_raw(const struct sockaddr *sa, socklen_t len, int width) {
    auto *e = static_cast<ipaccess_t *>(calloc(1, sizeof(ipaccess_t)));
    // Keeps the copy inside the entry's address field.
    if (len > sizeof(e->addr.addr)) len = sizeof(e->addr.addr);
    memcpy(&e->addr.addr, sa, len);
    e->addr.addrlen = len;
    e->ipwidth = static_cast<unsigned>(width);
    return e;
}

// A name with both IPv4 and IPv6 addresses gives entries of both families, and an explicit width
// applies to each of them. The lookup may block, so do not call this with a lock held that the
// accept paths need.
extern "C" int ipaccess_add(pbuf_t *list, const char *host, int width) {
    if (list == nullptr || host == nullptr) return -1;
    addrinfo hints{};
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    // Without a socket type getaddrinfo may return the same address once per type, which would put
    // duplicates in the list.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        // AI_ADDRCONFIG hides a numeric address of a family the host has no
        // interface for; a numeric entry must still be listed.
        hints.ai_flags = AI_NUMERICHOST;
        // This flag rules out a name lookup, so a host name that failed above fails here at once.
        // The error logged below is the one from this second try.
        rc = getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0) {
        xlog(XLOG_WARNING, IPACCESS_MSG_GAI_FAILED, __func__, host, errno, rc, gai_strerror(rc));
        return -1;
    }
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int w = width;
        // The width is chosen per address, not per host, because one name may resolve to both
        // families.
        if (w < 0) {
            if (ai->ai_family == AF_INET)
                w = 32;
            else if (ai->ai_family == AF_INET6)
                w = 128;
            else
                continue;
        }
        xlog(XLOG_DEBUG2, IPACCESS_MSG_ADDING, __func__, static_cast<int>(ai->ai_addrlen), w);
        // The list takes ownership of the entry.
        pbuf_append(list, ipaccess_create_raw(ai->ai_addr, ai->ai_addrlen, w));
    }
    freeaddrinfo(res);
    return 0;
}

// Appends to a list that already exists, so several values can be gathered in one. The list is
// created before text is looked at, so a null text still leaves the caller with an empty list.
extern "C" int ipaccess_parse_text(const char *text, pbuf_t **listp) {
    if (listp == nullptr) return 0;
    if (*listp == nullptr) *listp = ipaccess_list_create();
    if (text == nullptr) return 0;
    int bad = 0;
    const char *p = text;
    while (*p != '\0') {
        // A blank anywhere ahead wins over a nearer comma. "a,b" has no blank and splits into "a"
        // and "b", whereas "a,b c" splits at the blank into "a,b" and "c".
        const char *blank = strchr(p, ' ');
        const char *end;
        if (blank != nullptr)
            end = blank;
        else if (const char *comma = strchr(p, ','); comma != nullptr)
            end = comma;
        else
            end = p + strlen(p);
        bad += parse_item(*listp, std::string(p, end), text);
        if (*end == '\0') break;
        p = end + 1;
        // The loop would end here without seeing the empty item behind a final separator, so it is
        // counted by hand: "a," gives the item "a" and one bad item. An empty text never enters
        // the loop and counts none.
        if (*p == '\0') bad += parse_item(*listp, std::string(), text);  // trailing separator
    }
    return bad;
}

extern "C" int ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t **listp) {
    // Done here as well so that a key without any value still yields a list.
    if (listp != nullptr && *listp == nullptr) *listp = ipaccess_list_create();
    int bad = 0;
    for (int i = 0; i < pbuf_size(values); i++) {
        auto *vb = static_cast<vbuf_t *>(pbuf_getat(const_cast<pbuf_t *>(values), i));
        bad += ipaccess_parse_text(vbuf_notnull(vb), listp);
    }
    return bad;
}

// Compares whole bytes first and then the leading bits of the next byte. With width 20 that is 2
// bytes by memcmp and 4 bits by mask. Width 0 compares nothing and covers every address of the
// entry's family.
extern "C" int ipaccess_findaccess(const ipaccess_t *entry, const vorn_ipaddr_t *addr) {
    if (entry == nullptr || addr == nullptr) return 0;
    int family = entry->addr.addr.ss_family;
    // Families are not converted into each other: an IPv4 address mapped into IPv6 does not match
    // an IPv4 entry.
    if (family != addr->addr.ss_family) return 0;
    const unsigned char *a;
    const unsigned char *b;
    unsigned full;
    if (family == AF_INET) {
        a = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(&entry->addr.addr)->sin_addr);
        b = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(&addr->addr)->sin_addr);
        full = 32;
    } else if (family == AF_INET6) {
        a = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in6 *>(&entry->addr.addr)->sin6_addr);
        b = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in6 *>(&addr->addr)->sin6_addr);
        full = 128;
    } else {
        xlog(XLOG_WARNING, IPACCESS_MSG_UNKNOWN_FAMILY, __func__, family);
        return 0;
    }
    // A width beyond the address compares the whole address, never the
    // bytes behind it.
    unsigned width = entry->ipwidth > full ? full : entry->ipwidth;
    unsigned bytes = width / 8;
    if (addr->addrlen < bytes) {
        xlog(XLOG_DEBUG2, IPACCESS_MSG_SHORT_ADDRESS, __func__, static_cast<int>(addr->addrlen),
             static_cast<int>(bytes));
        return 0;
    }
    if (memcmp(a, b, bytes) != 0) return 0;
    unsigned rest = width % 8;
    // Must return before a[bytes] is read: at full width, such as 32 bits with bytes at 4, that
    // index lies behind the address.
    if (rest == 0) return 1;
    // Sets the top rest bits: for a rest of 4 the mask is 0xF0, so 0x1F matches 0x10 but not 0x20.
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask) ? 1 : 0;
}

// Takes any list, not just the general ones, and reads it without a lock, so the caller must see
// to it that the list does not change meanwhile.
extern "C" int ipaccess_isok(const pbuf_t *list, const vorn_ipaddr_t *addr) {
    if (addr == nullptr) return 0;
    bool permit;
    {
        // Only the switch is copied under the lock; formatting and scanning follow after its
        // release.
        std::lock_guard<std::mutex> g(global_lock);
        permit = permit_localhost;
    }
    if (permit) {
        std::string n = numeric(addr);
        xlog(XLOG_DEBUG2, IPACCESS_MSG_CHECK, __func__, n.c_str());
        // Just these two texts count as localhost; other loopback addresses need an entry in the
        // list.
        if (n == "127.0.0.1" || n == "::1") return 1;
    }
    return covered(list, addr) ? 1 : 0;
}

namespace {
// Takes ownership of deny and allow. The old lists can be freed at once because their readers hold
// global_lock for their whole scan. Swapping all four values in one locked section keeps a check
// from seeing half of a change.
void install_general(pbuf_t *deny, pbuf_t *allow, bool permit, int timeout) {
    std::lock_guard<std::mutex> g(global_lock);
    permit_localhost = permit;
    ip_access_timeout = timeout;
    pbuf_free(globally_denied);
    pbuf_free(globally_allowed);
    globally_denied = deny;
    globally_allowed = allow;
}
}  // namespace

// Builds both new lists before taking global_lock, since resolving host names can take long and
// would hold up every accept.
extern "C" void ipaccess_refresh(dynconf3_t *dc3) {
    pbuf_t *deny = ipaccess_list_create();
    pbuf_t *allow = ipaccess_list_create();
    pbuf_t *values = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_append_pbuf(dc3, CONF_IP_DENY, CONF_TYPE_STRING, values);
    ipaccess_parse_vbufs(values, &deny);
    // Empties the shared buffer; otherwise the denied values would be parsed into the allow list
    // too.
    pbuf_clear(values);
    dynconf3_append_pbuf(dc3, CONF_IP_ALLOW, CONF_TYPE_STRING, values);
    ipaccess_parse_vbufs(values, &allow);
    pbuf_free(values);
    install_general(deny, allow, dynconf3_get_long_value(dc3, CONF_PERMIT_LOCALHOST, 0) > 0,
                    static_cast<int>(dynconf3_get_long_value(dc3, CONF_IP_ACCESS_TIMEOUT, 0)));
}

// A null text installs an empty list, replacing the one before, rather than leaving it as it was.
extern "C" void ipaccess_set_general(const char *deny, const char *allow, int permit) {
    pbuf_t *d = ipaccess_list_create();
    pbuf_t *a = ipaccess_list_create();
    if (deny != nullptr) ipaccess_parse_text(deny, &d);
    if (allow != nullptr) ipaccess_parse_text(allow, &a);
    int timeout;
    {
        std::lock_guard<std::mutex> g(global_lock);
        // install_general writes the time-out as well, so the current one is read and handed back.
        timeout = ip_access_timeout;
    }
    install_general(d, a, permit != 0, timeout);
}

extern "C" int ipaccess_globally_denied(const vorn_ipaddr_t *addr) {
    std::lock_guard<std::mutex> g(global_lock);
    return covered(globally_denied, addr) ? 1 : 0;
}

// The count is taken under the same lock as the match, so both describe the same list.
// ipaccess_admit2 needs it to tell an empty allow list from one that does not cover the peer.
extern "C" int ipaccess_globally_allowed(const vorn_ipaddr_t *addr, int *count) {
    std::lock_guard<std::mutex> g(global_lock);
    if (count != nullptr) *count = pbuf_size(globally_allowed);
    return covered(globally_allowed, addr) ? 1 : 0;
}

extern "C" int ipaccess_admit2(const char *name, const pbuf_t *access, const vorn_ipaddr_t *addr,
                               int (*table_check)(void *arg), void *arg, int logflags, int *level) {
    // Set before any rule so that each refusal has a level; only the deny rule below lowers it.
    if (level != nullptr) *level = XLOG_WARNING;
    if (ipaccess_globally_denied(addr)) {
        if (level != nullptr) *level = XLOG_DEBUG;
        return 0;
    }
    int nallow = 0;
    // A match here ends the decision: neither the connector's own list nor the table check is
    // asked.
    if (ipaccess_globally_allowed(addr, &nallow)) {
        xlog(logflags | XLOG_DEBUG2, IPACCESS_MSG_GLOBALLY_ALLOWED, "cc_is_remote_address_ok", name,
             numeric(addr).c_str());
        return 1;
    }
    // A null list means no restriction, while an empty one refuses all but a permitted localhost.
    if (access != nullptr && !ipaccess_isok(access, addr)) return 0;
    if (table_check != nullptr && table_check(arg) == 0) return 0;
    // Reached by peers that passed the connector's list and the table check, where given, but
    // match no allow entry. With nallow at 0 they are accepted.
    if (nallow > 0) {
        xlog(logflags | XLOG_INFO, IPACCESS_MSG_NOT_COVERED, "cc_is_remote_address_ok", name,
             numeric(addr).c_str());
        return 0;
    }
    return 1;
}

extern "C" int ipaccess_admit(const char *name, const pbuf_t *access, const vorn_ipaddr_t *addr) {
    return ipaccess_admit2(name, access, addr, nullptr, nullptr, 0, nullptr);
}

// --- the user-table cache ------------------------------------------------------

namespace {

// A failed load keeps the addresses read before and is retried this soon,
// not only after the whole time-out.
constexpr int FAILED_LOAD_RETRY_SECS = 5;

using iplist_ptr = std::shared_ptr<pbuf_t>;

// One connector's table addresses (or those of "*").
struct ipaccess_list_t {
    std::string name;
    time_t updated_at = 0;  // monotonic second of the last load (attempt)
    bool loaded = false;    // ips holds a load's result (or an empty list after a failure)
    bool loading = false;   // a thread is reading the table for it
    // Replaced as a whole after a load and not edited in place, so a reader's copy of the pointer
    // stays valid and unchanged while a newer list is installed.
    iplist_ptr ips;
};

// all_ips_lock guards all_ips and every entry; a load runs without it (the
// entry is marked loading), so readers go on with the list they have.
std::mutex all_ips_lock;
// Shared by all entries, so a waiter may wake for another connector's load and must check its own
// entry again.
std::condition_variable all_ips_loaded;
// Entries are held by pointer because cached_list keeps the address of one while unlocked, and the
// vector may grow meanwhile. Entries are removed only at shutdown.
std::vector<std::unique_ptr<ipaccess_list_t>> all_ips;
time_t (*cache_clock)(void) = nullptr;

// The caller holds all_ips_lock, which guards cache_clock.
time_t now_secs() {
    return cache_clock != nullptr ? cache_clock() : get_timing_secs(nullptr);
}

// The last holder frees the list, be it the cache or a reader still scanning it.
iplist_ptr make_list(pbuf_t *l) {
    return iplist_ptr(l, [](pbuf_t *p) { pbuf_free(p); });
}

// The rows of the table for the connector name; null when the statement
// fails.
pbuf_t *load_rows(dbprofile_t *profile, const std::string &name) {
    // Null stands for a failure and makes cached_list keep its old rows. A table without matching
    // rows gives an empty list instead, which replaces them.
    if (profile == nullptr) return nullptr;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return nullptr;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT INET_NTOA(IFNULL(ipaddress, 0)), ipwidth, ipstr FROM ");
    db_appendtablename(&sql, "vornuseraccess");
    vbuf_append(&sql, " WHERE connector=");
    // The name reaches the statement through the driver's quoting.
    db_appendstring(dbh, &sql, name.c_str());
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    if (r == nullptr) return nullptr;
    pbuf_t *list = ipaccess_list_create();
    for (dbrow_t *row; (row = dbresult_fetchrow(r)) != nullptr;) {
        // The field numbers follow the column order of the SELECT above, so change both together.
        // A non-empty ipstr wins over the numeric ipaddress column; it may be a host name, which
        // ipaccess_add resolves.
        vbuf_t *str = dbrow_field(row, 2);
        vbuf_t *dotted = dbrow_field(row, 0);
        const char *host =
            str != nullptr && str->len > 0 ? vbuf_notnull(str) : vbuf_notnull(dotted);
        // A NULL width covers every address of the family.
        ipaccess_add(list, host, dbrow_int(row, 1, 0));
    }
    dbresult_free(r);
    return list;
}

// Finds or creates the entry for name and returns its list, loading it first when due. The thread
// that finds it due does the load itself; others get the present list, or wait if there has been
// none yet.
iplist_ptr cached_list(dbprofile_t *profile, const std::string &name, int timeout) {
    std::unique_lock<std::mutex> g(all_ips_lock);
    ipaccess_list_t *e = nullptr;
    for (auto &p : all_ips)
        if (p->name == name) e = p.get();
    if (e == nullptr) {
        all_ips.push_back(std::make_unique<ipaccess_list_t>());
        e = all_ips.back().get();
        e->name = name;
    }
    for (;;) {
        time_t now = now_secs();
        // A list never loaded is loaded now: waiting out the time-out from
        // boot would refuse every client.
        bool due = !e->loaded || now >= e->updated_at + timeout;
        if (!due) return e->ips;
        if (e->loading) {
            // A reload is under way, so the older rows serve meanwhile; only a first load makes
            // others wait.
            if (e->loaded) return e->ips;
            all_ips_loaded.wait(g);
            continue;
        }
        // Set before unlocking so that no second thread starts the same load. The time-out counts
        // from the start of the load.
        e->loading = true;
        e->updated_at = now;
        g.unlock();
        pbuf_t *fresh = load_rows(profile, name);
        g.lock();
        e->loading = false;
        if (fresh != nullptr) {
            e->ips = make_list(fresh);
        } else {
            // A failed first load leaves an empty list, so callers get a list to scan and not a
            // null pointer.
            if (!e->ips) e->ips = make_list(ipaccess_list_create());
            xlog(XLOG_WARNING, IPACCESS_MSG_LOAD_FAILED, "ipaccess_ok_for_anybody", name.c_str(),
                 pbuf_size(e->ips.get()), FAILED_LOAD_RETRY_SECS);
            // Dates the load back so it falls due after the retry time: with now 1000 and a
            // time-out of 300 this gives 705, and 705 + 300 is 1005.
            e->updated_at = now - timeout + FAILED_LOAD_RETRY_SECS;
        }
        // Also set after a failure; otherwise the waiting threads would each start a load of their
        // own in turn.
        e->loaded = true;
        all_ips_loaded.notify_all();
        return e->ips;
    }
}

}  // namespace

extern "C" void ipaccess_set_timeout(int seconds) {
    std::lock_guard<std::mutex> g(global_lock);
    ip_access_timeout = seconds;
}

extern "C" void ipaccess_set_clock(time_t (*clock)(void)) {
    std::lock_guard<std::mutex> g(all_ips_lock);
    cache_clock = clock;
}

extern "C" int ipaccess_ok_for_anybody(dbprofile_t *profile, const vorn_ipaddr_t *addr,
                                       const char *connector) {
    int timeout;
    {
        std::lock_guard<std::mutex> g(global_lock);
        timeout = ip_access_timeout;
    }
    // Comes before the null test, so with the check turned off even a null address is admitted.
    if (timeout <= 0) return 1;
    if (addr == nullptr) return 0;
    std::string name = connector != nullptr ? connector : "";
    // The temporary shared pointer lives until the end of the condition, which keeps the list
    // alive during the scan. The rows for "*" are looked up only when the connector's own do not
    // match.
    if (covered(cached_list(profile, name, timeout).get(), addr)) return 1;
    if (covered(cached_list(profile, "*", timeout).get(), addr)) return 1;
    std::string n = numeric(addr);
    std::string text = std::string(IPACCESS_TEXT_NOBODY) + name + IPACCESS_TEXT_FROM + n;
    char host[NI_MAXHOST] = "";
    // A reverse lookup that may block, made only for peers about to be refused and only for the
    // log text. The name is left out when it merely repeats the numeric form or is a lone dot.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr->addr), addr->addrlen, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) == 0 &&
        n != host && strcmp(host, ".") != 0)
        text += std::string(" (") + host + ")";
    xlog(XLOG_INFO, IPACCESS_MSG_NOBODY, __func__, text.c_str());
    return 0;
}

extern "C" void ipaccess_shutdown(void) {
    {
        std::lock_guard<std::mutex> g(global_lock);
        pbuf_free(globally_denied);
        pbuf_free(globally_allowed);
        // Cleared so that a later install does not free the lists a second time.
        globally_denied = globally_allowed = nullptr;
    }
    std::lock_guard<std::mutex> g(all_ips_lock);
    all_ips.clear();
}
