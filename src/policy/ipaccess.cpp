#include "policy/ipaccess.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/vbuftype.h"

extern "C" {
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
}

namespace {

// The general lists: written by a refresh while the instances are parked,
// read by the accept paths; the mutex also covers readers beside a refresh.
std::mutex global_lock;
pbuf_t *globally_denied = nullptr;
pbuf_t *globally_allowed = nullptr;
bool permit_localhost = false;
int ip_access_timeout = 0;

void entry_free(void *p) {
    free(p);
}

std::string numeric(const vorn_ipaddr_t *addr) {
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr->addr), addr->addrlen, host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    return host;
}

bool covered(const pbuf_t *list, const vorn_ipaddr_t *addr) {
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *e = static_cast<const ipaccess_t *>(pbuf_getat(const_cast<pbuf_t *>(list), i));
        if (e != nullptr && ipaccess_findaccess(e, addr)) return true;
    }
    return false;
}

// One item "host" or "host/bits" (item text is NUL-terminated).
int parse_item(pbuf_t *list, std::string item, const char *whole) {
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

extern "C" ipaccess_t *ipaccess_create_raw(const struct sockaddr *sa, socklen_t len, int width) {
    auto *e = static_cast<ipaccess_t *>(calloc(1, sizeof(ipaccess_t)));
    if (len > sizeof(e->addr.addr)) len = sizeof(e->addr.addr);
    memcpy(&e->addr.addr, sa, len);
    e->addr.addrlen = len;
    e->ipwidth = static_cast<unsigned>(width);
    return e;
}

extern "C" int ipaccess_add(pbuf_t *list, const char *host, int width) {
    if (list == nullptr || host == nullptr) return -1;
    addrinfo hints{};
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        // AI_ADDRCONFIG hides a numeric address of a family the host has no
        // interface for; a numeric entry must still be listed.
        hints.ai_flags = AI_NUMERICHOST;
        rc = getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0) {
        xlog(XLOG_WARNING, IPACCESS_MSG_GAI_FAILED, __func__, host, errno, rc, gai_strerror(rc));
        return -1;
    }
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int w = width;
        if (w < 0) {
            if (ai->ai_family == AF_INET)
                w = 32;
            else if (ai->ai_family == AF_INET6)
                w = 128;
            else
                continue;
        }
        xlog(XLOG_DEBUG2, IPACCESS_MSG_ADDING, __func__, static_cast<int>(ai->ai_addrlen), w);
        pbuf_append(list, ipaccess_create_raw(ai->ai_addr, ai->ai_addrlen, w));
    }
    freeaddrinfo(res);
    return 0;
}

extern "C" int ipaccess_parse_text(const char *text, pbuf_t **listp) {
    if (listp == nullptr) return 0;
    if (*listp == nullptr) *listp = ipaccess_list_create();
    if (text == nullptr) return 0;
    int bad = 0;
    const char *p = text;
    while (*p != '\0') {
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
        if (*p == '\0') bad += parse_item(*listp, std::string(), text);  // trailing separator
    }
    return bad;
}

extern "C" int ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t **listp) {
    if (listp != nullptr && *listp == nullptr) *listp = ipaccess_list_create();
    int bad = 0;
    for (int i = 0; i < pbuf_size(values); i++) {
        auto *vb = static_cast<vbuf_t *>(pbuf_getat(const_cast<pbuf_t *>(values), i));
        bad += ipaccess_parse_text(vbuf_notnull(vb), listp);
    }
    return bad;
}

extern "C" int ipaccess_findaccess(const ipaccess_t *entry, const vorn_ipaddr_t *addr) {
    if (entry == nullptr || addr == nullptr) return 0;
    int family = entry->addr.addr.ss_family;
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
    if (rest == 0) return 1;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask) ? 1 : 0;
}

extern "C" int ipaccess_isok(const pbuf_t *list, const vorn_ipaddr_t *addr) {
    if (addr == nullptr) return 0;
    bool permit;
    {
        std::lock_guard<std::mutex> g(global_lock);
        permit = permit_localhost;
    }
    if (permit) {
        std::string n = numeric(addr);
        xlog(XLOG_DEBUG2, IPACCESS_MSG_CHECK, __func__, n.c_str());
        if (n == "127.0.0.1" || n == "::1") return 1;
    }
    return covered(list, addr) ? 1 : 0;
}

namespace {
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

extern "C" void ipaccess_refresh(dynconf3_t *dc3) {
    pbuf_t *deny = ipaccess_list_create();
    pbuf_t *allow = ipaccess_list_create();
    pbuf_t *values = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_append_pbuf(dc3, CONF_IP_DENY, CONF_TYPE_STRING, values);
    ipaccess_parse_vbufs(values, &deny);
    pbuf_clear(values);
    dynconf3_append_pbuf(dc3, CONF_IP_ALLOW, CONF_TYPE_STRING, values);
    ipaccess_parse_vbufs(values, &allow);
    pbuf_free(values);
    install_general(deny, allow, dynconf3_get_long_value(dc3, CONF_PERMIT_LOCALHOST, 0) > 0,
                    static_cast<int>(dynconf3_get_long_value(dc3, CONF_IP_ACCESS_TIMEOUT, 0)));
}

extern "C" void ipaccess_set_general(const char *deny, const char *allow, int permit) {
    pbuf_t *d = ipaccess_list_create();
    pbuf_t *a = ipaccess_list_create();
    if (deny != nullptr) ipaccess_parse_text(deny, &d);
    if (allow != nullptr) ipaccess_parse_text(allow, &a);
    int timeout;
    {
        std::lock_guard<std::mutex> g(global_lock);
        timeout = ip_access_timeout;
    }
    install_general(d, a, permit != 0, timeout);
}

extern "C" int ipaccess_globally_denied(const vorn_ipaddr_t *addr) {
    std::lock_guard<std::mutex> g(global_lock);
    return covered(globally_denied, addr) ? 1 : 0;
}

extern "C" int ipaccess_globally_allowed(const vorn_ipaddr_t *addr, int *count) {
    std::lock_guard<std::mutex> g(global_lock);
    if (count != nullptr) *count = pbuf_size(globally_allowed);
    return covered(globally_allowed, addr) ? 1 : 0;
}

extern "C" int ipaccess_admit(const char *name, const pbuf_t *access, const vorn_ipaddr_t *addr) {
    if (ipaccess_globally_denied(addr)) return 0;
    int nallow = 0;
    std::string n = numeric(addr);
    if (ipaccess_globally_allowed(addr, &nallow)) {
        xlog(XLOG_DEBUG2, IPACCESS_MSG_GLOBALLY_ALLOWED, __func__, name, n.c_str());
        return 1;
    }
    if (access != nullptr && !ipaccess_isok(access, addr)) return 0;
    if (nallow > 0) {
        xlog(XLOG_INFO, IPACCESS_MSG_NOT_COVERED, __func__, name, n.c_str());
        return 0;
    }
    return 1;
}

extern "C" void ipaccess_shutdown(void) {
    std::lock_guard<std::mutex> g(global_lock);
    pbuf_free(globally_denied);
    pbuf_free(globally_allowed);
    globally_denied = globally_allowed = nullptr;
}
