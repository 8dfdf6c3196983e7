// smpp_session: see smpp_session.h.
#include "smpp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/connector/connutil.h"
#include "foundation/io.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "policy/accesstype.h"
#include "core/user/usersession.h"
#include "protocols/smpp/smpp.h"
#include "sessions/sessions.h"

// Builds SMPP connectors for the driver tests and takes them down again. The two makers fill a
// settings draft, set flags and the instance count, and register last, so the connector is fully
// configured by then. An incoming connector is then asked for its port, which a peer needs to
// reach it; an outgoing one is given the port of a listener that already exists. The flag below is
// read from the environment once at program start, and a test may assign it before making a
// connector.
bool smpp_test_csm = getenv("VORN_TEST_CSM") != nullptr;

connector_t *smpp_test_incoming(const std::string &name, const std::string &users_file,
                                const settings_fill_t &fill, int instances) {
    testsupport_init();
    connector_t *c = test_connector(name, CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        d->interfaceversion = 34;
        d->mode = 3;
        d->smscop = 1;
        smpp_install(d);
        // Runs after the defaults and the driver's install, so a test's own values win over both.
        if (fill) fill(d);
    });
    if (!users_file.empty()) accessuser_load(c, users_file.c_str());
    c->instances.store(instances);
    if (smpp_test_csm) connector_setflags(c, 2, CONNECTOR_F2_CSM);
    connector_register_incoming(c);
    return c;
}

connector_t *smpp_test_outgoing(const std::string &name, int port, const settings_fill_t &fill,
                                bool static_session, int instances) {
    testsupport_init();
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        d->interfaceversion = 34;
        d->mode = 3;
        d->smscop = 1;
        // The draft owns its address as a malloc string, so the old one is freed before strdup
        // replaces it.
        free(d->address);
        d->address = strdup(("127.0.0.1:" + std::to_string(port)).c_str());
        // A static connection: the instance binds without waiting for work.
        d->persistent_instances = static_session ? 1 : 0;
        smpp_install(d);
        if (fill) fill(d);
    });
    if (static_session) connector_setflags(c, 0, CONNECTOR_F0_STATIC);
    // The parsed URL is rebuilt to match the address in the draft; the ssl mark below has to go on
    // this new object.
    url_free(c->full_url);
    c->full_url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    {
        // SMPPS: the connection starts TLS (set before the instance runs).
        connector_settings_ref cs(c);
        if (cs && cs->sslinfo != nullptr) c->full_url->ssl = 1;
    }
    c->instances.store(instances);
    if (smpp_test_csm) connector_setflags(c, 2, CONNECTOR_F2_CSM);
    connector_register_outgoing(c);
    return c;
}

int smpp_test_port(connector_t *c) {
    if (c->fd.nfd <= 0) return -1;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Asks the kernel for the port really bound, and only for the first listening descriptor.
    if (getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

void smpp_test_stop(connector_t *c) {
    test_remove(c);
    test_stop_threads(c, 5000);
    fdinfo_clear(&c->fd);
}

// Returns the file's path, or an empty string when no directory could be made, which
// smpp_test_incoming takes as no users to load. The caller removes the directory, which is the
// path up to its last slash.
std::string smpp_test_users(const std::string &content) {
    char tmpl[] = "/tmp/vorn-smppusers-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    std::string path = std::string(tmpl) + "/users";
    std::ofstream(path) << content;
    return path;
}

int smpp_test_listen(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed sin_port makes bind pick a free port, and getsockname then overwrites the address
    // with it. On failure the socket is closed and *port is left untouched.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}
