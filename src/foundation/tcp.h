// tcp: listeners, accept and outgoing connections over IPv4 and IPv6, and
// the resolved-address record sessions and the mail-domain cache carry.
//
// Addresses are resolved with getaddrinfo and printed with getnameinfo. A
// listener on a name with several addresses (localhost: 127.0.0.1 and ::1)
// holds one socket per address; IPv6 sockets are IPv6-only so that both
// families can bind the same port. Every operation works on its caller's
// descriptors and records only and leaves no descriptor open on failure.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "foundation/io.h"
#include "foundation/vbuftype.h"

// Log texts.
#define TCP_MSG_LISTEN_GAI_FAILED "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n"
#define TCP_MSG_RESULTS "%s: host [%s] port %s returned %d results\n"
#define TCP_MSG_SOCKET_FAILED "%s: socket() failed with errno=%d\n"
#define TCP_MSG_REUSEADDR_FAILED "%s: setsockopt SO_REUSEADDR on fd %d failed errno=%d\n"
#define TCP_MSG_KEEPALIVE_FAILED "%s: setsockopt SO_KEEPALIVE on fd %d failed with errno=%d\n"
#define TCP_MSG_NODELAY_FAILED "%s: setsockopt TCP_NODELAY on fd %d failed with errno=%d\n"
#define TCP_MSG_V6ONLY_FAILED "%s: setsockopt IPV6_V6ONLY on fd %d failed with errno=%d\n"
#define TCP_MSG_LISTEN_FAILED "%s: listen on fd %d failed with errno=%d\n"
#define TCP_MSG_CANT_BIND \
    "%s: can't bind to address `%s' port `%s' for fd %d, is it a local address? errno=%d\n"
#define TCP_MSG_LISTENING "%s: listening on %d sockets for [%s]:%s on fd%s %s\n"
#define TCP_MSG_BIND_FAILED "%s: bind failed errno=%d\n"
#define TCP_MSG_ACCEPT "%s: accept(%d) returned new fd %d with remote address size %d\n"
#define TCP_TEXT_GAI_PREFIX "getaddrinfo for "
#define TCP_TEXT_GAI_FAILED " failed: "
#define TCP_MSG_GAI_COUNT "%s: getaddrinfo %s:%s returned %d addresses\n"
#define TCP_MSG_NO_SOCKET "%s: could not create socket, errno %d, testing next address\n"
#define TCP_MSG_SRC_BIND_FAILED "%s: bind failed for fd %d, errno=%d\n"
#define TCP_MSG_TRYING \
    "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n"
#define TCP_MSG_CONNECT_RC "%s: fd=%d port %s ret=%d errno=%d\n"
#define TCP_MSG_INTERRUPTED "%s: connection to %s:%s interrupted\n"
#define TCP_MSG_IN_PROGRESS "%s: connection to %s:%s in progress (%d/%d secs)\n"
#define TCP_MSG_SOCKOPT_ERROR "%s: connection to %s:%s failed, sockopt-error=%d\n"
#define TCP_MSG_GETSOCKOPT_FAILED "%s: getsockopt failed, errno=%d\n"
#define TCP_MSG_TIMED_OUT "%s: connection to %s:%s timed out, errno=%d\n"
#define TCP_MSG_CONNECT_FAILED "%s: connect failed fd=%d, errno=%d host=%s, port=%s\n"
#define TCP_MSG_SELF_CONNECT "%s: connection to %s:%s met itself (nobody listens there)\n"
#define TCP_MSG_CONNECTION_FAILED \
    "%s: connection to host %s port %s on fd %d failed with %d, errno %d\n"
#define TCP_MSG_SECOND_FCNTL_FAILED "%s: second fcntl(%d, SETFL) failed, errno=%d\n"
#define TCP_MSG_SETSOCKOPT_FAILED "%s: setsockopt on fd %d failed with errno=%d\n"
#define TCP_MSG_GETFL_FAILED "%s: fcntl(GETFL) on fd %d failed, errno=%d\n"
#define TCP_MSG_SETFL_FAILED "%s: fcntl(SETFL) on fd %d failed, errno=%d\n"
#define TCP_MSG_SAVED "%s: saved address %s\n"

struct vorn_ipaddr_t {
    socklen_t addrlen;             // length of the address in use
    struct sockaddr_storage addr;  //
    vbuf_t name;                   // host the address belongs to (e.g. the MX host)
    uint16_t prio;                 // MX preference of that host
};

// The listening sockets of one endpoint.
struct fdinfo_t {
    int nfd;
    int *fds;  // owned, nfd descriptors
};

// Connections the kernel holds until an instance accepts them. A burst
// beyond it is dropped, and with SYN cookies a client of a protocol whose
// server speaks first (SMTP) believes it is connected and waits for a
// greeting that never comes. The kernel caps it at net.core.somaxconn.
constexpr int TCP_LISTEN_BACKLOG = 4096;

extern "C" {

// Listens on every address of host (null: all) and port. set must be empty
// (fdinfo_isopen 0). 0, or -1 when no socket could be opened, with errno
// the reason: EADDRINUSE when some address was taken, else why the last
// one failed (EADDRNOTAVAIL when host or port resolve to no address).
int tcp_make_listener(const char *host, const char *port, fdinfo_t *set);
// One listening socket; *in_use is raised when the address is taken. -1
// with errno the reason when none could be made.
int tcp_listening_socket(int family, int socktype, int protocol, const struct sockaddr *addr,
                         socklen_t addrlen, int *in_use);
void fdinfo_clear(fdinfo_t *set);
int fdinfo_isopen(const fdinfo_t *set);
// Appends the descriptors in decimal, separated by "/".
void fdinfo_print(const fdinfo_t *set, vbuf_t *vb);
// New poll array, one read-event entry per socket; *count receives its size.
struct pollfd *fdinfo_pollfd(const fdinfo_t *set, int *count);
void fdinfo_free(struct pollfd *pfds);
void fdinfo_free_ptr(struct pollfd **pfds);

// Accepts on listenfd; the numeric remote address and port go into the
// caller's buffers, the address also into ipaddr when given. New fd or -1.
int fd_accept(int listenfd, char *remote, size_t remotesize, vorn_ipaddr_t *ipaddr,
              char *remoteport, size_t portsize);

// Connects to host:port, optionally from srcaddr/srcport, or to the
// pre-resolved address preaddr only; the address that connected goes into
// out. timeout in seconds (0: blocking connect); stopfunc (may be null) is
// asked after every second of waiting. Descriptor (blocking) or -1.
int tcp_make_connection_unblocked(const char *host, const char *port, const char *srcaddr,
                                  int srcport, const vorn_ipaddr_t *preaddr, vorn_ipaddr_t *out,
                                  int timeout, vorn_stopfunc_t stopfunc, void *stop_arg);
int tcp_make_connection3(const char *host, const char *port, const char *srcaddr, int srcport,
                         const vorn_ipaddr_t *preaddr);
int tcp_make_connection2(const char *host, const char *port, const char *srcaddr, int srcport);
int tcp_make_connection(const char *host, const char *port);
// One address; binds to the first of srclist (may be null) that accepts.
int tcp_connect_to_address(int family, int socktype, int protocol, const struct sockaddr *addr,
                           socklen_t addrlen, const struct addrinfo *srclist, int timeout,
                           vorn_stopfunc_t stopfunc, void *stop_arg);
int tcp_connect(int fd, const char *port, const struct sockaddr *addr, socklen_t addrlen);
// Completes a non-blocking connect: 0 connected, negative failed.
int tcp_connect_complete(int fd, int connect_result, const char *host, const char *port,
                         int timeout, vorn_stopfunc_t stopfunc, void *stop_arg);
// Adds O_NONBLOCK; the previous flags go into *oldflags (may be null). 0, or
// -1 with the descriptor closed.
int tcp_set_nonblocking(int fd, int *oldflags);

// Resolved-address records. ipaddr_set with a null addr zeroes the address.
void ipaddr_set(vorn_ipaddr_t *ip, const struct sockaddr *addr, socklen_t addrlen);
void ipaddr_copy(vorn_ipaddr_t *dst, const vorn_ipaddr_t *src);
// 1 when length and address bytes are equal.
int ipaddr_compare(const vorn_ipaddr_t *a, const vorn_ipaddr_t *b);
// Host name of the address (numeric with numeric_only or when the reverse
// lookup fails). Length written, or negative ("?, rc %d" written).
int ipaddr_name(const vorn_ipaddr_t *ip, char *buf, size_t size, int numeric_only);
// Numeric text of an IPv4 or IPv6 address; answers buf.
const char *xinet_ntoa(const struct sockaddr *addr, char *buf, size_t size);
void tcp_freeaddrinfo_ptr(struct addrinfo **ai);

}  // extern "C"

// As tcp_make_listener; on failure *reason (when given) is the text a log
// line gives for it: the name lookup's own error when host or port does not
// resolve (errno then says nothing of it), else the system's reason.
int tcp_make_listener_reason(const char *host, const char *port, fdinfo_t *set,
                             const char **reason);
