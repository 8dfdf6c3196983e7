// TCP listeners, accept and outgoing connections.
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"

namespace {

// Opens TCP listeners, accepts connections and connects out, over IPv4 or IPv6.
// tcp_make_listener_reason resolves a name and asks tcp_listening_socket for one socket per
// address; the fdinfo_t it fills then feeds fdinfo_pollfd and is released by fdinfo_clear. An
// outgoing connection runs from tcp_make_connection_unblocked, which tries address after address,
// through tcp_connect_to_address to tcp_connect and, while the connect is still under way,
// tcp_connect_complete. Failures to listen or connect come back as -1, and several error paths
// save errno around logging and close to pass on the reason. This deleter lets unique_ptr free
// resolver lists.
struct AddrinfoDeleter {
    void operator()(struct addrinfo *ai) const {
        if (ai) freeaddrinfo(ai);
    }
};

void numeric_name(const struct sockaddr *addr, socklen_t len, char *host, size_t hostsize,
                  char *serv, size_t servsize, int *rc = nullptr) {
    // The numeric flags avoid name service lookups, so formatting an address for a log line does
    // not wait for DNS. On failure both texts become "?" and can be printed all the same.
    int r = getnameinfo(addr, len, host, (socklen_t)hostsize, serv, (socklen_t)servsize,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    if (r != 0) {
        if (hostsize) snprintf(host, hostsize, "?");
        if (servsize) snprintf(serv, servsize, "?");
    }
    if (rc) *rc = r;
}

// Resolver failures repeat for as long as a peer's name does not resolve:
// they go through the repeated-message summaries.
void report_resolver_failure(const char *what, const char *port, int rc) {
    std::string text = std::string(TCP_TEXT_GAI_PREFIX) + what;
    if (port) {
        text += ':';
        text += port;
    }
    text += TCP_TEXT_GAI_FAILED;
    text += gai_strerror(rc);
    periodic_entry_text(nullptr, XLOG_GENERAL, text.c_str());
}

bool stop_requested(vorn_stopfunc_t stopfunc, void *stop_arg) {
    return stopfunc && stopfunc(stop_arg) != 0;
}

}  // namespace

extern "C" {

// --- Listening ---------------------------------------------------------------

int tcp_listening_socket(int family, int socktype, int protocol, const struct sockaddr *addr,
                         socklen_t addrlen, int *in_use) {
    // SOCK_CLOEXEC set at creation leaves no moment in which a fork and exec on another thread
    // could pass the descriptor on.
    int fd = socket(family, socktype | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        const int err = errno;
        xlog(XLOG_ERROR, TCP_MSG_SOCKET_FAILED, __func__, err);
        errno = err;
        return -1;
    }
    int on = 1;
    // A failed option is logged and the socket is still used. SO_REUSEADDR has to come before
    // bind, where it lets a restarted program take its port again while old connections are still
    // in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        xlog(XLOG_ERROR, TCP_MSG_REUSEADDR_FAILED, __func__, fd, errno);
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        xlog(XLOG_ERROR, TCP_MSG_KEEPALIVE_FAILED, __func__, fd, errno);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        xlog(XLOG_ERROR, TCP_MSG_NODELAY_FAILED, __func__, fd, errno);
    // Each family gets its own socket, so an IPv6 one must not also claim
    // the IPv4 port.
    if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        xlog(XLOG_ERROR, TCP_MSG_V6ONLY_FAILED, __func__, fd, errno);
    if (bind(fd, addr, addrlen) != 0) {
        int err = errno;
        // A taken port is not logged here but flagged through in_use, so that a caller trying
        // several addresses can report it once. The flag is set but not cleared here, hence it
        // must start at 0.
        if (err == EADDRINUSE) {
            if (in_use) *in_use = 1;
        } else {
            char host[NI_MAXHOST], serv[NI_MAXSERV];
            numeric_name(addr, addrlen, host, sizeof host, serv, sizeof serv);
            xlog(XLOG_ERROR, TCP_MSG_CANT_BIND, __func__, host, serv, fd, err);
        }
        close(fd);
        errno = err;
        return -1;
    }
    if (listen(fd, TCP_LISTEN_BACKLOG) != 0) {
        const int err = errno;
        xlog(XLOG_ERROR, TCP_MSG_LISTEN_FAILED, __func__, fd, err);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int tcp_make_listener(const char *host, const char *port, fdinfo_t *set) {
    return tcp_make_listener_reason(host, port, set, nullptr);
}

}  // extern "C"

int tcp_make_listener_reason(const char *host, const char *port, fdinfo_t *set,
                             const char **reason) {
    static const char *fn = "tcp_make_listener";
    if (reason) *reason = nullptr;
    if (!set) return -1;
    struct addrinfo hints = {};
    // AI_PASSIVE turns a null host into the wildcard address, and AF_UNSPEC admits both IPv4 and
    // IPv6 results, each of which gets its own socket. AI_NUMERICSERV refuses service names: port
    // must be a number.
    hints.ai_flags = AI_PASSIVE | AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        // An address that names no local one: no socket can be had there.
        const int err = rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
        xlog(XLOG_ERROR, TCP_MSG_LISTEN_GAI_FAILED, fn, host ? host : "", port ? port : "", errno,
             rc, gai_strerror(rc));
        // errno says nothing of a failed lookup but EAI_SYSTEM's.
        if (reason) *reason = rc == EAI_SYSTEM ? strerror(err) : gai_strerror(rc);
        errno = err;
        return -1;
    }
    std::unique_ptr<struct addrinfo, AddrinfoDeleter> guard(res);
    int count = 0;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) count++;
    xlog(XLOG_DEBUG, TCP_MSG_RESULTS, fn, host ? host : "", port ? port : "", count);
    // From here on the old contents of set are gone. Only the array is freed, so descriptors still
    // open in it must have gone through fdinfo_clear before, and fds must be null or come from
    // malloc. A failed lookup returns earlier and leaves set as it was.
    free(set->fds);
    set->nfd = 0;
    set->fds = static_cast<int *>(calloc((size_t)std::max(count, 1), sizeof(int)));
    if (!set->fds) abort();
    int in_use = 0;
    int err = 0;  // why the last address failed
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        int fd = tcp_listening_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                                      ai->ai_addrlen, &in_use);
        if (fd >= 0)
            set->fds[set->nfd++] = fd;
        else
            err = errno;
    }
    // One working address is enough: a host that resolves to an IPv4 and an IPv6 address counts as
    // listening when just one of the two could be bound.
    if (set->nfd > 0) {
        vbuf_t list;
        vbuf_init0(&list);
        fdinfo_print(set, &list);
        xlog(XLOG_DEBUG, TCP_MSG_LISTENING, fn, set->nfd, host ? host : "", port ? port : "",
             set->nfd > 1 ? "s" : "", vbuf_notnull(&list));
        vbuf_freeptr(&list);
        return 0;
    }
    // A port another program holds is what the operator must hear of first.
    if (in_use) {
        err = EADDRINUSE;
        xlog(XLOG_ERROR, TCP_MSG_BIND_FAILED, fn, EADDRINUSE);
    }
    // Cleanup comes before errno is set for the caller, because freeing and closing may change it.
    guard.reset();
    fdinfo_clear(set);
    if (reason) *reason = strerror(err);
    errno = err;
    return -1;
}

extern "C" {

void fdinfo_clear(fdinfo_t *set) {
    if (!set) return;
    for (int i = 0; i < set->nfd; i++)
        if (set->fds[i] >= 0) close(set->fds[i]);
    free(set->fds);
    set->fds = nullptr;
    set->nfd = 0;
}

int fdinfo_isopen(const fdinfo_t *set) {
    return set && set->nfd > 0 ? 1 : 0;
}

void fdinfo_print(const fdinfo_t *set, vbuf_t *vb) {
    if (!set || !vb) return;
    for (int i = 0; i < set->nfd; i++) {
        char num[16];
        snprintf(num, sizeof num, "%s%d", i ? "/" : "", set->fds[i]);
        vbuf_append(vb, num);
    }
}

// Entry i belongs to set->fds[i], so after a poll the index of a ready entry leads straight to its
// listener. The array is a snapshot that must be rebuilt when set changes, and the caller releases
// it with fdinfo_free. A null or empty set gives count 0 and still a non-null array.
struct pollfd *fdinfo_pollfd(const fdinfo_t *set, int *count) {
    int n = set ? set->nfd : 0;
    if (count) *count = n;
    auto *pfds =
        static_cast<struct pollfd *>(calloc((size_t)std::max(n, 1), sizeof(struct pollfd)));
    if (!pfds) abort();
    for (int i = 0; i < n; i++) {
        pfds[i].fd = set->fds[i];
        pfds[i].events = POLLIN;
    }
    return pfds;
}

void fdinfo_free(struct pollfd *pfds) {
    free(pfds);
}

void fdinfo_free_ptr(struct pollfd **pfds) {
    if (!pfds) return;
    free(*pfds);
    *pfds = nullptr;
}

int fd_accept(int listenfd, char *remote, size_t remotesize, vorn_ipaddr_t *ipaddr,
              char *remoteport, size_t portsize) {
    if (remote && remotesize) remote[0] = '\0';
    if (remoteport && portsize) remoteport[0] = '\0';
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(listenfd, reinterpret_cast<struct sockaddr *>(&ss), &len, SOCK_CLOEXEC);
    xlog(XLOG_DEBUG, TCP_MSG_ACCEPT, __func__, listenfd, fd, (int)len);
    if (fd < 0) return -1;
    if (ipaddr) ipaddr_set(ipaddr, reinterpret_cast<struct sockaddr *>(&ss), len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    numeric_name(reinterpret_cast<struct sockaddr *>(&ss), len, host, sizeof host, serv,
                 sizeof serv);
    if (remote && remotesize) snprintf(remote, remotesize, "%s", host);
    if (remoteport && portsize) snprintf(remoteport, portsize, "%s", serv);
    return fd;
}

// --- Connecting --------------------------------------------------------------

int tcp_set_nonblocking(int fd, int *oldflags) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        xlog(XLOG_ERROR, TCP_MSG_GETFL_FAILED, __func__, fd, errno);
        close(fd);
        return -1;
    }
    // The flags as they were go to the caller, who needs them to undo the change once connected.
    if (oldflags) *oldflags = flags;
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xlog(XLOG_ERROR, TCP_MSG_SETFL_FAILED, __func__, fd, errno);
        close(fd);
        return -1;
    }
    return 0;
}

namespace {

// Whether the socket's two ends are one address and port.
bool connected_to_itself(int fd) {
    struct sockaddr_storage local, peer;
    socklen_t llen = sizeof local, plen = sizeof peer;
    // When either address cannot be read the answer is false and the connection is kept. The
    // comparison below covers the port as well, so an ordinary connection between two ports of one
    // host does not match.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) != 0)
        return false;
    return llen == plen && memcmp(&local, &peer, llen) == 0;
}

}  // namespace

int tcp_connect(int fd, const char *port, const struct sockaddr *addr, socklen_t addrlen) {
    // On a non-blocking socket connect usually gives EINPROGRESS, which goes back to the caller in
    // errno so that tcp_connect_complete can wait for the outcome. Only an interrupted or still
    // running attempt is asked again here, after a pause so that the loop does not spin.
    for (;;) {
        int rc = connect(fd, addr, addrlen);
        int err = errno;
        xlog(XLOG_DEBUG, TCP_MSG_CONNECT_RC, __func__, fd, port ? port : "", rc, rc ? err : 0);
        if (rc == 0) return 0;
        // An interrupted connect goes on in the background; once it is done
        // the socket reports itself connected.
        if (err == EISCONN) return 0;
        if (err != EINTR && err != EALREADY) {
            errno = err;
            return rc;
        }
        xpause(100);
    }
}

int tcp_connect_complete(int fd, int connect_result, const char *host, const char *port,
                         int timeout, vorn_stopfunc_t stopfunc, void *stop_arg) {
    if (connect_result == 0) return 0;
    host = host ? host : "";
    port = port ? port : "";
    auto socket_error = [&](int *soerr) {
        socklen_t len = sizeof *soerr;
        *soerr = 0;
        // Reading SO_ERROR also clears it, so the value is fetched once per round and kept in
        // soerr.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, soerr, &len) != 0) {
            xlog(XLOG_ERROR, TCP_MSG_GETSOCKOPT_FAILED, __func__, errno);
            return -1;
        }
        return 0;
    };
    // timeout counts rounds. With 0 or less no round is run and the call fails with ETIMEDOUT at
    // once. A wait interrupted by a signal uses up a round too, so signals cannot stretch the
    // total.
    for (int waited = 0; waited < timeout; waited++) {
        int rc = io_poll(fd, 1, 1, 0);
        if (rc == 0) {
            if (stop_requested(stopfunc, stop_arg)) {
                xlog(XLOG_DEBUG, TCP_MSG_INTERRUPTED, __func__, host, port);
                return -1;
            }
            xlog(XLOG_DEBUG, TCP_MSG_IN_PROGRESS, __func__, host, port, waited + 1, timeout);
            continue;
        }
        // Readiness and a failed wait both carry the outcome in SO_ERROR
        // (a refused connect reports an error event, not writability).
        int soerr = 0;
        if (socket_error(&soerr) != 0) return -1;
        if (soerr != 0) {
            xlog(XLOG_DEBUG, TCP_MSG_SOCKOPT_ERROR, __func__, host, port, soerr);
            errno = soerr;
            return -1;
        }
        // Ready and without a socket error means connected. After a failed wait, only EINTR and
        // EINPROGRESS lead to another round.
        if (rc > 0) return 0;
        if (errno != EINTR && errno != EINPROGRESS) return rc;
    }
    errno = ETIMEDOUT;
    xlog(XLOG_DEBUG, TCP_MSG_TIMED_OUT, __func__, host, port, ETIMEDOUT);
    return -1;
}

int tcp_connect_to_address(int family, int socktype, int protocol, const struct sockaddr *addr,
                           socklen_t addrlen, const struct addrinfo *srclist, int timeout,
                           vorn_stopfunc_t stopfunc, void *stop_arg) {
    int fd = socket(family, socktype | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        xlog(XLOG_ERROR, TCP_MSG_NO_SOCKET, __func__, errno);
        return -1;
    }
    int oldflags = 0;
    if (timeout > 0 && tcp_set_nonblocking(fd, &oldflags) != 0) {
        close(fd);
        return -1;
    }
    if (srclist) {
        bool bound = false;
        // Takes the first source address of the target's family that can be bound. A list holding
        // only the other family binds nothing, and the attempt fails instead of leaving from an
        // address the caller did not ask for.
        for (const struct addrinfo *s = srclist; s && !bound; s = s->ai_next)
            if (s->ai_family == family && bind(fd, s->ai_addr, s->ai_addrlen) == 0) bound = true;
        if (!bound) {
            xlog(XLOG_ERROR, TCP_MSG_SRC_BIND_FAILED, __func__, fd, errno);
            close(fd);
            return -1;
        }
    }
    char host[NI_MAXHOST], port[NI_MAXSERV];
    int gni = 0;
    numeric_name(addr, addrlen, host, sizeof host, port, sizeof port, &gni);
    xlog(XLOG_DEBUG, TCP_MSG_TRYING, __func__, host, port, timeout, gni);
    int rc = tcp_connect(fd, port, addr, addrlen);
    if (rc != 0) {
        if (errno == EINPROGRESS) {
            rc = tcp_connect_complete(fd, rc, host, port, timeout, stopfunc, stop_arg);
        } else {
            xlog(XLOG_DEBUG, TCP_MSG_CONNECT_FAILED, __func__, fd, errno, host, port);
        }
    }
    if (rc == 0 && connected_to_itself(fd)) {
        // A connect to a port nobody listens on that drew that very port as
        // its own local port meets itself (simultaneous open on one host):
        // a session with itself, and the port held so that the real peer
        // cannot listen on it again.
        xlog(XLOG_DEBUG, TCP_MSG_SELF_CONNECT, __func__, host, port);
        // Reset rather than close: no lingering state keeps the port.
        struct linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        errno = ECONNREFUSED;
        rc = -1;
    }
    if (rc != 0) {
        int err = errno;
        xlog(XLOG_DEBUG, TCP_MSG_CONNECTION_FAILED, __func__, host, port, fd, rc, err);
        close(fd);
        errno = err;
        return -1;
    }
    // The descriptor is handed out in blocking mode, whatever mode it had during the connect.
    if (timeout > 0 && fcntl(fd, F_SETFL, oldflags & ~O_NONBLOCK) < 0) {
        xlog(XLOG_ERROR, TCP_MSG_SECOND_FCNTL_FAILED, __func__, fd, errno);
        close(fd);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        xlog(XLOG_ERROR, TCP_MSG_SETSOCKOPT_FAILED, __func__, fd, errno);
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_make_connection_unblocked(const char *host, const char *port, const char *srcaddr,
                                  int srcport, const vorn_ipaddr_t *preaddr, vorn_ipaddr_t *out,
                                  int timeout, vorn_stopfunc_t stopfunc, void *stop_arg) {
    struct addrinfo hints = {};
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    std::unique_ptr<struct addrinfo, AddrinfoDeleter> srclist;
    // Either part of the source may be given alone. With only a port, AI_PASSIVE yields the
    // wildcard address; with only an address, the null service leaves the port at 0 and the kernel
    // picks a free one at bind.
    if (srcport > 0 || (srcaddr && *srcaddr)) {
        char portbuf[16];
        snprintf(portbuf, sizeof portbuf, "%d", srcport);
        struct addrinfo shints = hints;
        if (!srcaddr || !*srcaddr) shints.ai_flags |= AI_PASSIVE;  // any local address
        struct addrinfo *res = nullptr;
        int rc = getaddrinfo(srcaddr && *srcaddr ? srcaddr : nullptr,
                             srcport > 0 ? portbuf : nullptr, &shints, &res);
        if (rc != 0) {
            report_resolver_failure(srcaddr && *srcaddr ? srcaddr : "0.0.0.0",
                                    srcport > 0 ? portbuf : nullptr, rc);
            return -1;
        }
        srclist.reset(res);
    }

    // A ready address skips name resolution, and host is not used. It is copied because the port
    // has to be written into it and preaddr is const. The port text is read as decimal, so "8080"
    // becomes 8080 in network byte order and a service name becomes 0.
    if (preaddr) {
        vorn_ipaddr_t target = {};
        target.addrlen = preaddr->addrlen;
        memcpy(&target.addr, &preaddr->addr, sizeof target.addr);
        uint16_t nport = htons((uint16_t)strtoul(port ? port : "0", nullptr, 10));
        if (target.addr.ss_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(&target.addr)->sin_port = nport;
        else if (target.addr.ss_family == AF_INET6)
            reinterpret_cast<struct sockaddr_in6 *>(&target.addr)->sin6_port = nport;
        int fd = tcp_connect_to_address(target.addr.ss_family, SOCK_STREAM, 0,
                                        reinterpret_cast<struct sockaddr *>(&target.addr),
                                        target.addrlen, srclist.get(), timeout, stopfunc, stop_arg);
        if (fd >= 0 && out) {
            ipaddr_set(out, reinterpret_cast<struct sockaddr *>(&target.addr), target.addrlen);
            // ipaddr_set fills in only the address and its length, so the priority is carried over
            // separately.
            out->prio = preaddr->prio;
        }
        return fd;
    }

    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        report_resolver_failure(host ? host : "", port ? port : "", rc);
        return -1;
    }
    std::unique_ptr<struct addrinfo, AddrinfoDeleter> guard(res);
    int count = 0;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) count++;
    xlog(XLOG_DEBUG, TCP_MSG_GAI_COUNT, __func__, host ? host : "", port ? port : "", count);
    // Addresses are tried in the resolver's order and the first that connects wins. timeout
    // applies to each one: three silent addresses with timeout 10 can take 30 rounds.
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        int fd =
            tcp_connect_to_address(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                                   ai->ai_addrlen, srclist.get(), timeout, stopfunc, stop_arg);
        if (fd >= 0) {
            if (out) ipaddr_set(out, ai->ai_addr, ai->ai_addrlen);
            return fd;
        }
    }
    return -1;
}

int tcp_make_connection3(const char *host, const char *port, const char *srcaddr, int srcport,
                         const vorn_ipaddr_t *preaddr) {
    // Timeout 0 and no stop test: the connect blocks the calling thread until the kernel settles
    // it.
    return tcp_make_connection_unblocked(host, port, srcaddr, srcport, preaddr, nullptr, 0, nullptr,
                                         nullptr);
}

int tcp_make_connection2(const char *host, const char *port, const char *srcaddr, int srcport) {
    return tcp_make_connection3(host, port, srcaddr, srcport, nullptr);
}

int tcp_make_connection(const char *host, const char *port) {
    return tcp_make_connection3(host, port, nullptr, 0, nullptr);
}

// --- Address records ---------------------------------------------------------

void ipaddr_set(vorn_ipaddr_t *ip, const struct sockaddr *addr, socklen_t addrlen) {
    if (!ip) return;
    // Limits the copy to the record's storage. The clipped length is also what gets stored, so
    // later reads of addrlen bytes stay inside addr.
    if (addrlen > sizeof ip->addr) addrlen = sizeof ip->addr;
    ip->addrlen = addrlen;
    if (addr) {
        memcpy(&ip->addr, addr, addrlen);
        char text[INET6_ADDRSTRLEN];
        xlog(XLOG_DEBUG, TCP_MSG_SAVED, __func__, xinet_ntoa(addr, text, sizeof text));
    } else {
        memset(&ip->addr, 0, sizeof ip->addr);
    }
}

void ipaddr_copy(vorn_ipaddr_t *dst, const vorn_ipaddr_t *src) {
    if (!dst || !src || dst == src) return;
    dst->addrlen = src->addrlen;
    dst->addr = src->addr;
    dst->prio = src->prio;
    // A record that was only zero-filled gets its name buffer set up here.
    if (dst->name.chunksize == 0) vbuf_init0(&dst->name);
    vbuf_init(&dst->name);
    vbuf_appendbuf(&dst->name, &src->name);
}

// Gives 1 for equal, unlike memcmp. The raw socket address is compared, so the same host on
// another port differs, while prio and name play no part. A null on either side, or on both,
// counts as different.
int ipaddr_compare(const vorn_ipaddr_t *a, const vorn_ipaddr_t *b) {
    if (!a || !b) return 0;
    if (a->addrlen != b->addrlen) return 0;
    return memcmp(&a->addr, &b->addr, std::min<size_t>(a->addrlen, sizeof a->addr)) == 0 ? 1 : 0;
}

int ipaddr_name(const vorn_ipaddr_t *ip, char *buf, size_t size, int numeric_only) {
    if (!ip || !buf || size == 0) return -1;
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&ip->addr);
    int rc = EAI_FAIL;
    // NI_NAMEREQD makes an address without a name fail rather than come back as digits; the
    // numeric form is then fetched by the second call. This lookup may wait for the name service,
    // which numeric_only avoids.
    if (!numeric_only)
        rc = getnameinfo(sa, ip->addrlen, buf, (socklen_t)size, nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
        rc = getnameinfo(sa, ip->addrlen, buf, (socklen_t)size, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        snprintf(buf, size, "?, rc %d", rc);
        // Resolver error codes are negative on some systems and positive on others; the result is
        // made negative so that it cannot pass for a text length.
        return rc < 0 ? rc : -rc;
    }
    return (int)strlen(buf);
}

const char *xinet_ntoa(const struct sockaddr *addr, char *buf, size_t size) {
    if (!buf || size == 0) return "";
    buf[0] = '\0';
    if (!addr) return buf;
    const void *src = nullptr;
    if (addr->sa_family == AF_INET)
        src = &reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr;
    else if (addr->sa_family == AF_INET6)
        src = &reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr;
    // Families other than IPv4 and IPv6 give "?", as does a buf too small for the address;
    // INET6_ADDRSTRLEN bytes are enough for both families.
    if (!src || !inet_ntop(addr->sa_family, src, buf, (socklen_t)size)) snprintf(buf, size, "?");
    return buf;
}

void tcp_freeaddrinfo_ptr(struct addrinfo **ai) {
    if (!ai || !*ai) return;
    // The caller's pointer is nulled after this, so a second call does nothing.
    freeaddrinfo(*ai);
    *ai = nullptr;
}

}  // extern "C"
