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

#include "core/connutil.h"
#include "foundation/io.h"
#include "foundation/tcp.h"
#include "policy/accesstype.h"
#include "protocols/smpp/smpp.h"
#include "sessions/sessions.h"

namespace {

void session_start(connectorchild_t *cc, int fd, bool has_users) {
    connector_arm_connection(cc, fd);
    mutex_lock(cc->userlock);
    free(cc->remoteip);
    cc->remoteip = strdup("127.0.0.1");
    mutex_unlock(cc->userlock);
    cc_register_instance(cc);
    cc_setbindtype(cc, BINDTYPE_INVALID);
    cc->interfaceversion = 0;
    cc->bind_op_sent = -1;
    cc_setstate(cc, has_users ? ZUVTHREADSTATE_CONNECTED : ZUVTHREADSTATE_BOUND);
}

// The listening check: accepts one client within 100 ms and serves it.
int accept_and_serve(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    if ((cc_getflags(cc) & CC_TERMINATE) != 0) return 0;
    connector_checkrefresh(cc, 0);
    int count = 0;
    struct pollfd *pfds = fdinfo_pollfd(&c->fd, &count);
    int fd = -1;
    if (poll(pfds, static_cast<nfds_t>(count), 100) > 0)
        for (int i = 0; i < count && fd < 0; i++)
            if ((pfds[i].revents & POLLIN) != 0) fd = accept(pfds[i].fd, nullptr, nullptr);
    fdinfo_free(pfds);
    if (fd < 0) return 0;
    mutex_unlock(c->lock);
    bool has_users = c->auh != nullptr && c->auh->has_users != 0;
    session_start(cc, fd, has_users);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    connector_sms_serve(ct);
    connector_disconnect(ct);
    connectorthread_free(ct);
    return 1;
}

// Connect, bind, serve; a session that ends waits a little before the next.
void connect_and_serve(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    ct_update(ct);
    std::string address = ct->cs != nullptr && ct->cs->address != nullptr ? ct->cs->address : "";
    std::string port = address.substr(address.rfind(':') + 1);
    int fd = tcp_make_connection("127.0.0.1", port.c_str());
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    session_start(cc, fd, true);
    ct_update(ct);
    if (ct->cs->hooks.func_login(ct, nullptr) == 0) connector_sms_serve(ct);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

connector_t *smpp_test_incoming(const std::string &name, const std::string &users_file,
                                const settings_fill_t &fill) {
    testsupport_init();
    connector_services.check = accept_and_serve;
    connector_t *c = test_connector(name, CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        d->interfaceversion = 34;
        d->mode = 3;
        d->smscop = 1;
        smpp_install(d);
        if (fill) fill(d);
    });
    if (!users_file.empty()) accessuser_load(c, users_file.c_str());
    c->instances.store(1);
    connector_register_incoming(c);
    return c;
}

connector_t *smpp_test_outgoing(const std::string &name, int port, const settings_fill_t &fill) {
    testsupport_init();
    connector_services.sms_serve = connect_and_serve;
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        d->interfaceversion = 34;
        d->mode = 3;
        d->smscop = 1;
        free(d->address);
        d->address = strdup(("127.0.0.1:" + std::to_string(port)).c_str());
        smpp_install(d);
        if (fill) fill(d);
    });
    c->instances.store(1);
    connector_register_outgoing(c);
    return c;
}

int smpp_test_port(connector_t *c) {
    if (c->fd.nfd <= 0) return -1;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

void smpp_test_stop(connector_t *c) {
    test_remove(c);
    test_stop_threads(c, 5000);
    fdinfo_clear(&c->fd);
    connector_services.sms_serve = connector_sms_serve;
}

std::string smpp_test_users(const std::string &content) {
    char tmpl[] = "/tmp/vorn-smppusers-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    std::string path = std::string(tmpl) + "/users";
    std::ofstream(path) << content;
    return path;
}
