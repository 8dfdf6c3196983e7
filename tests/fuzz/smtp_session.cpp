// Fuzz target: bytes from a mail client served by the SMTP server connector
// over a memory connection (a socket pair): commands, AUTH exchanges, DATA
// with its MIME parsing and the per-recipient intake. The intake has no
// route here, so every message is refused after it has been built. The first
// byte picks the connector: an open one, or one that asks for AUTH and knows
// 127.0.0.1 as local. Beyond the sanitizers it checks that the session ends
// once the client has sent everything and stopped (no hang on a half-closed
// connection), while replies are read as they come.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/load/connload.h"
#include "core/connector/connparse.h"
#include "core/user/usersession.h"
#include "foundation/strutil.h"
#include "foundation/threadtype.h"
#include "message/qsp.h"
#include "policy/ipaccess.h"
#include "sessions/sessions.h"
#include "smtp/server.h"

namespace {

connector_t *make(const char *name, bool xauth) {
    connector_t *c = connector_create(name);
    connector_add(c);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = CONNECTOR_TYPE_INCOMING;
    d->protocol = CONNPROTO_SMTP;
    d->address = xstrdup("127.0.0.1:0");
    d->route = vbuf_createbuf("nosuchroute");
    if (xauth) {
        d->xauth = xstrdup("PLAIN LOGIN CRAM-MD5");
        ipaccess_parse_text("127.0.0.1", &d->localips);
        d->localdomains = connector_parsedomains("example.org");
    }
    smtp_server_install(d);
    connector_settings_publish(c);
    connector_reset_flags(c);
    c->instances.store(1);
    return c;
}

connectorchild_t *instance(bool xauth) {
    static connectorchild_t *open_cc = nullptr, *auth_cc = nullptr;
    static const bool ready = [] {
        qsp_init_options();
        zuvthread_init();
        connector_init();
        sessions_init();
        smtp_server_timing = {1, 200};
        open_cc = connectorchild_create(make("fuzzopen", false), 0);
        auth_cc = connectorchild_create(make("fuzzauth", true), 0);
        return true;
    }();
    (void)ready;
    return xauth ? auth_cc : open_cc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    connectorchild_t *cc = instance((data[0] & 1) != 0);
    data++;
    size--;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // The client writes everything, then only reads: the server sees the end
    // of its input after the last byte and must end the session by itself.
    std::thread client([fd = sv[1], data, size] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    connector_arm_connection(cc, sv[0]);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    smtp_server(ct);
    connector_logout(cc);
    connector_disconnect(cc);
    connectorthread_free(ct);
    client.join();
    close(sv[1]);
    return 0;
}
