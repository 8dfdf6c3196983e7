// TCP listeners, accept and connects on the loopback addresses.
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ports.h"

namespace {

// Asks the kernel with getsockname which port the socket holds, so a socket bound to port 0 gives
// the number it was really assigned. The family is known only after the call, hence the
// sockaddr_storage; anything but AF_INET is read as IPv6. Gives -1 when getsockname fails.
int local_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr *)&ss, &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(((sockaddr_in *)&ss)->sin_port);
    return ntohs(((sockaddr_in6 *)&ss)->sin6_port);
}

// A port nobody else takes while the test runs, for a socket the code
// under test binds (tests/support/ports.h).
int unused_port() {
    return vorntest::free_port();
}

// Owns a listener set for one scope: the destructor clears it even when a failed ASSERT leaves the
// test early. port() reads fds[0] unchecked, so it and port_text() may be called only after the
// set was opened; before that fds is null.
struct Listener {
    fdinfo_t set = {0, nullptr};
    ~Listener() { fdinfo_clear(&set); }
    int port() const { return local_port(set.fds[0]); }
    std::string port_text() const { return std::to_string(port()); }
};

TEST(TcpListener, AcceptsAndReportsThePeer) {
    Listener l;
    // Port "0" lets the kernel choose a free port, which port_text() then reads back for the
    // connect.
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &l.set), 0);
    ASSERT_EQ(l.set.nfd, 1);
    EXPECT_EQ(fdinfo_isopen(&l.set), 1);

    vorn_ipaddr_t out = {};
    // The connect succeeds before anyone calls fd_accept, because the kernel completes the
    // handshake into the listen queue. That is why one thread can play both sides.
    int c = tcp_make_connection_unblocked("127.0.0.1", l.port_text().c_str(), nullptr, 0, nullptr,
                                          &out, 5, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0) << "connected sockets are blocking again";
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
    char text[64];
    // The return value is the length of the text: 9 characters for 127.0.0.1.
    EXPECT_EQ(ipaddr_name(&out, text, sizeof text, 1), 9);
    EXPECT_STREQ(text, "127.0.0.1");

    char remote[64], rport[16];
    vorn_ipaddr_t peer = {};
    int a = fd_accept(l.set.fds[0], remote, sizeof remote, &peer, rport, sizeof rport);
    ASSERT_GE(a, 0);
    EXPECT_STREQ(remote, "127.0.0.1");
    // The port the listener sees for its peer is the client's own local port, so it is checked
    // against local_port(c) twice: as text in rport and in network order inside peer.
    EXPECT_EQ(std::stoi(rport), local_port(c));
    EXPECT_EQ(ntohs(((sockaddr_in *)&peer.addr)->sin_port), local_port(c));
    close(a);
    close(c);
}

TEST(TcpListener, Ipv6SocketIsIpv6OnlyAndSharesThePort) {
    Listener v4;
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &v4.set), 0);
    Listener v6;
    // The IPv6 socket must not claim the IPv4 port as well.
    ASSERT_EQ(tcp_make_listener("::1", v4.port_text().c_str(), &v6.set), 0);
    int only = 0;
    socklen_t len = sizeof only;
    ASSERT_EQ(getsockopt(v6.set.fds[0], IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
    EXPECT_EQ(only, 1);
    EXPECT_EQ(v6.port(), v4.port());

    // The IPv4 listener is bound to an IPv4 address only, so a connect to ::1 on the shared number
    // can be answered only by the IPv6 socket.
    int c6 = tcp_make_connection("::1", v4.port_text().c_str());
    ASSERT_GE(c6, 0);
    close(c6);
}

// A name with both addresses gives one listener set of two sockets.
TEST(TcpListener, NameWithTwoAddressesGivesTwoSockets) {
    // A separate lookup counts the addresses of localhost first; with fewer than two the host
    // cannot show the case and the test is skipped.
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_ALL | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int n = 0;
    if (getaddrinfo("localhost", "0", &hints, &res) == 0) {
        for (addrinfo *ai = res; ai; ai = ai->ai_next) n++;
        freeaddrinfo(res);
    }
    if (n < 2) GTEST_SKIP() << "localhost has a single address on this host";
    Listener both;
    // A definite port number is needed here: two sockets that each bind port 0 would be given
    // their numbers independently.
    ASSERT_EQ(tcp_make_listener("localhost", std::to_string(unused_port()).c_str(), &both.set), 0);
    EXPECT_EQ(both.set.nfd, 2);
}

TEST(TcpListener, PrintAndPollArray) {
    fdinfo_t set = {0, nullptr};
    set.nfd = 2;
    set.fds = (int *)calloc(2, sizeof(int));
    // Duplicates give the set open descriptors of its own, apart from descriptor 0 itself. If dup
    // returns 5 and 6, the printed form is "5/6".
    set.fds[0] = dup(0);
    set.fds[1] = dup(0);
    vbuf_t vb;
    vbuf_init0(&vb);
    fdinfo_print(&set, &vb);
    EXPECT_EQ(std::string(vbuf_tostring(&vb)),
              std::to_string(set.fds[0]) + "/" + std::to_string(set.fds[1]));
    int count = 0;
    // The poll array is separate from the set: it is released through fdinfo_free_ptr, which also
    // nulls the caller's pointer, while the set still needs its own fdinfo_clear.
    struct pollfd *pfds = fdinfo_pollfd(&set, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pfds[1].fd, set.fds[1]);
    EXPECT_EQ(pfds[1].events, POLLIN);
    fdinfo_free_ptr(&pfds);
    EXPECT_EQ(pfds, nullptr);
    fdinfo_clear(&set);
    EXPECT_EQ(fdinfo_isopen(&set), 0);
    vbuf_freeptr(&vb);
}

TEST(TcpListener, PortInUseOnEveryAddressFails) {
    Listener first;
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &first.set), 0);
    Listener second;
    EXPECT_EQ(tcp_make_listener("127.0.0.1", first.port_text().c_str(), &second.set), -1);
    // The reason outlives the clean-up, for the caller's line.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(fdinfo_isopen(&second.set), 0);
    // The lower-level call reports a busy port through in_use besides returning -1, so a caller
    // can tell this failure from others.
    int in_use = 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)first.port());
    EXPECT_EQ(tcp_listening_socket(AF_INET, SOCK_STREAM, 0, (sockaddr *)&a, sizeof a, &in_use), -1);
    EXPECT_EQ(in_use, 1);
    // The same set is passed again after a failed attempt. A port that is neither a number nor a
    // known service fails before there is an address to bind, and errno then reads EADDRNOTAVAIL.
    EXPECT_EQ(tcp_make_listener("127.0.0.1", "not-a-port", &second.set), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
}

// The reason a caller's line gives for a listener that could not open: the
// name lookup's own error when the port or host does not resolve (errno
// holds nothing of it), else the system's for the sockets.
TEST(TcpListener, ReasonOfAFailureIsItsOwn) {
    Listener held;
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &held.set), 0);
    // The first two rows fail in the name lookup and expect its text; the last two resolve and
    // fail at the socket, so they expect the system's text. "99999x" is not a pure number and is
    // therefore looked up as a service name.
    const struct {
        const char *host;
        std::string port;
        std::string reason;
    } cases[] = {
        {"127.0.0.1", "nosuchservice", gai_strerror(EAI_NONAME)},
        {"127.0.0.1", "99999x", gai_strerror(EAI_NONAME)},
        {"127.0.0.1", held.port_text(), strerror(EADDRINUSE)},
        {"192.0.2.1", "2775", strerror(EADDRNOTAVAIL)},  // not this host's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.port);
        Listener l;
        const char *reason = "unset";
        // In the lookup rows a reason built from this stale errno would carry the wrong text and
        // fail the comparison below.
        errno = EADDRNOTAVAIL;  // left over from elsewhere
        EXPECT_EQ(tcp_make_listener_reason(c.host, c.port.c_str(), &l.set, &reason), -1);
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(std::string(reason), c.reason);
        EXPECT_EQ(fdinfo_isopen(&l.set), 0);
    }
    // Opening clears a reason given before.
    Listener l;
    const char *reason = "unset";
    ASSERT_EQ(tcp_make_listener_reason("127.0.0.1", "0", &l.set, &reason), 0);
    EXPECT_EQ(reason, nullptr);
}

TEST(TcpConnect, RefusedFailsAtOnce) {
    vorntest::refused_port refused;
    std::string port = std::to_string(refused.port());
    // Cleared so that ECONNREFUSED below can come only from this call. That value, and not
    // ETIMEDOUT, shows that the refusal itself was reported.
    errno = 0;
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.c_str(), nullptr, 0, nullptr, nullptr,
                                            5, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(tcp_make_connection("127.0.0.1", port.c_str()), -1);
    EXPECT_EQ(tcp_make_connection("127.0.0.1", "bad-port"), -1);
}

// A connect from the very port it connects to, with nobody listening there,
// meets itself on one host (simultaneous open): that is no peer, and the
// port must not stay held. Blocking and non-blocking connects alike.
TEST(TcpConnect, ConnectionToItselfIsRefused) {
    for (int timeout : {0, 5}) {
        SCOPED_TRACE(timeout);
        const int port = unused_port();
        sockaddr_in dst = {};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.sin_port = htons(static_cast<uint16_t>(port));
        // The source record points at dst itself, so the socket is bound to the very address and
        // port it then connects to.
        addrinfo src = {};
        src.ai_family = AF_INET;
        src.ai_addr = reinterpret_cast<sockaddr *>(&dst);
        src.ai_addrlen = sizeof dst;
        errno = 0;
        int fd = tcp_connect_to_address(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr *>(&dst),
                                        sizeof dst, &src, timeout, nullptr, nullptr);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        if (fd >= 0) close(fd);
        // The port is free again for its real owner.
        int l = socket(AF_INET, SOCK_STREAM, 0);
        // SO_REUSEADDR lets the bind pass over what a closed connection may leave behind in the
        // kernel, such as a TIME_WAIT entry.
        int on = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
        close(l);
    }
}

// A listener whose queue is full lets further SYNs go unanswered: the
// loopback stand-in for a silent host.
class SilentPeer : public ::testing::Test {
protected:
    // Binds to port 0 and copies the assigned port into the address before the fillers connect to
    // it. Nothing ever calls accept, so connections that complete stay in the queue.
    void SetUp() override {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
        // On Linux a backlog of 0 still admits one connection, so the queue has to be filled
        // before the listener falls silent; three connects are more than enough.
        ASSERT_EQ(listen(lfd, 0), 0);
        port = std::to_string(local_port(lfd));
        a.sin_port = htons((uint16_t)local_port(lfd));
        for (int i = 0; i < 3; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // The result is not checked: a non-blocking connect normally returns -1 with
            // EINPROGRESS, and some of these are meant never to complete.
            connect(c, (sockaddr *)&a, sizeof a);
            fillers.push_back(c);
        }
        // Gives the handshakes 100 ms to settle, so that the queue is already full when the test
        // body connects.
        usleep(100000);
    }
    void TearDown() override {
        for (int c : fillers) close(c);
        close(lfd);
    }
    int lfd = -1;
    std::string port;
    std::vector<int> fillers;
};

TEST_F(SilentPeer, StopRequestEndsTheConnectWithinASecond) {
    std::atomic<int> asked{0};
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // through arg. A non-zero result asks for the connect to end; the limit of 15 seconds is far
    // enough away that the callback is what ends it.
    auto stop = [](void *arg) -> int {
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
        return 1;
    };
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.c_str(), nullptr, 0, nullptr, nullptr,
                                            15, stop, &asked),
              -1);
    EXPECT_EQ(asked.load(), 1) << "asked once, after the first quiet second";
}

TEST_F(SilentPeer, TimeoutGivesEtimedout) {
    errno = 0;
    // With no stop callback, only the one-second limit can end this connect.
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.c_str(), nullptr, 0, nullptr, nullptr,
                                            1, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(TcpConnect, SourcePortIsUsedAndABusyOneFails) {
    Listener l;
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &l.set), 0);
    int src = unused_port();
    int c = tcp_make_connection2("127.0.0.1", l.port_text().c_str(), "127.0.0.1", src);
    ASSERT_GE(c, 0);
    EXPECT_EQ(local_port(c), src);
    char remote[64], rport[16];
    int a = fd_accept(l.set.fds[0], remote, sizeof remote, nullptr, rport, sizeof rport);
    EXPECT_EQ(std::stoi(rport), src);
    // Only the accepted side is closed. The client socket c stays open and keeps the source port
    // busy for the next connect.
    close(a);

    // The same source port while that connection is still open.
    EXPECT_EQ(tcp_make_connection2("127.0.0.1", l.port_text().c_str(), "127.0.0.1", src), -1);
    close(c);
    // Source port 0 rules out a busy port as the cause, which leaves the mismatch between an IPv6
    // source and an IPv4 destination.
    EXPECT_EQ(tcp_make_connection2("127.0.0.1", l.port_text().c_str(), "::1", 0), -1)
        << "a source of the other family cannot be bound";
}

TEST(TcpConnect, PreResolvedAddressGetsThePort) {
    Listener l;
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &l.set), 0);
    // The address is stored with port 0, so the port seen in out must come from the port argument.
    // Names under .invalid do not resolve, so a successful connect shows that the record was used
    // in place of a lookup. The prio of 10 has to be carried over into out.
    vorn_ipaddr_t pre = {};
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipaddr_set(&pre, (sockaddr *)&a, sizeof a);
    pre.prio = 10;
    vorn_ipaddr_t out = {};
    int c = tcp_make_connection_unblocked("ignored.invalid", l.port_text().c_str(), nullptr, 0,
                                          &pre, &out, 2, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(ntohs(((sockaddr_in *)&out.addr)->sin_port), l.port());
    EXPECT_EQ(out.prio, 10);
    close(c);
}

TEST(TcpConnect, FirstAddressRefusesSecondAccepts) {
    addrinfo hints = {};
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::vector<int> families;
    if (getaddrinfo("localhost", "1", &hints, &res) == 0) {
        for (addrinfo *ai = res; ai; ai = ai->ai_next) families.push_back(ai->ai_family);
        freeaddrinfo(res);
    }
    // The order matters: the first address must be of another family than the second, or the
    // listener below would not leave the first one refusing.
    if (families.size() < 2 || families[0] == families[1])
        GTEST_SKIP() << "localhost has a single address family on this host";
    Listener l;
    const char *second = families[1] == AF_INET ? "127.0.0.1" : "::1";
    ASSERT_EQ(tcp_make_listener(second, std::to_string(unused_port()).c_str(), &l.set), 0);
    vorn_ipaddr_t out = {};
    int c = tcp_make_connection_unblocked("localhost", l.port_text().c_str(), nullptr, 0, nullptr,
                                          &out, 2, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(out.addr.ss_family, families[1]);
    close(c);
}

TEST(TcpAddress, RecordsCompareCopyAndPrint) {
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    char text[64];
    EXPECT_STREQ(xinet_ntoa((sockaddr *)&six, text, sizeof text), "::1");
    sockaddr_in four = {};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_STREQ(xinet_ntoa((sockaddr *)&four, text, sizeof text), "127.0.0.1");

    vorn_ipaddr_t a = {}, b = {};
    ipaddr_set(&a, (sockaddr *)&six, sizeof six);
    // The name buffer is initialised by hand before the append; ipaddr_set has filled in only the
    // socket address the test gave it.
    vbuf_init0(&a.name);
    vbuf_append(&a.name, "mx.example");
    a.prio = 5;
    ipaddr_copy(&b, &a);
    // Unlike strcmp, ipaddr_compare gives 1 for equal addresses and 0 for different ones.
    EXPECT_EQ(ipaddr_compare(&a, &b), 1);
    EXPECT_STREQ(vbuf_tostring(&b.name), "mx.example");
    EXPECT_NE(vbuf_tostring(&b.name), vbuf_tostring(&a.name)) << "the name is a copy";
    EXPECT_EQ(b.prio, 5);
    EXPECT_EQ(ipaddr_name(&b, text, sizeof text, 1), 3);
    EXPECT_STREQ(text, "::1");

    ipaddr_set(&b, (sockaddr *)&four, sizeof four);
    EXPECT_EQ(ipaddr_compare(&a, &b), 0);
    // A null address resets the record to family 0. Naming it then returns a negative value but
    // still writes a text beginning with "?, rc "; rfind with position 0 tests for that prefix.
    ipaddr_set(&b, nullptr, 0);
    EXPECT_EQ(b.addr.ss_family, 0);
    EXPECT_LT(ipaddr_name(&b, text, sizeof text, 1), 0);
    EXPECT_EQ(std::string(text).rfind("?, rc ", 0), 0u);
    // The names are separate buffers, so each record's name must be freed.
    vbuf_freeptr(&a.name);
    vbuf_freeptr(&b.name);

    addrinfo *ai = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "1", nullptr, &ai), 0);
    tcp_freeaddrinfo_ptr(&ai);
    EXPECT_EQ(ai, nullptr);
    // The pointer is already null here; a second release must be accepted.
    tcp_freeaddrinfo_ptr(&ai);
}

}  // namespace
