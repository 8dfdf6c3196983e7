// smtp_fixture: see smtp_fixture.h.
#include "smtp_fixture.h"

#include <poll.h>

#include <atomic>

#include "core/send/connector_connect.h"
#include "foundation/charset.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/vbuftype.h"

smtp_conn_t::smtp_conn_t(const std::string &name, const settings_fill_t &fill, int flags0,
                         int flags1) {
    c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_SMTP;
        d->hooks = connector_hooks_t{};
        d->supported_output_encodings = 0x28;
        d->default_charcode_text_out = CHARCODE_ISO88591;
        d->maxmessagelength = 30000;
        qsp_option_replace(&d->oh_default, QSP_KW_DOMAIN, "gw.example");
        smtp_install(d);
        if (fill) fill(d);
    });
    if (flags0 != 0) connector_setflags(c, 0, flags0);
    if (flags1 != 0) connector_setflags(c, 1, flags1);
    cc = connectorchild_create(c, 0);
}

smtp_conn_t::~smtp_conn_t() {
    connector_disconnect(cc);
    connectorchild_destroy(cc);
}

bool smtp_conn_t::connect(int port, const char *host) {
    if (test_connect(cc, port) != 0) return false;
    mutex_lock(cc->userlock);
    free(cc->remoteip);
    cc->remoteip = xstrdup(host);
    free(cc->remoteport);
    cc->remoteport = xstrdup(std::to_string(port).c_str());
    mutex_unlock(cc->userlock);
    return true;
}

std::string smtp_name(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(++n);
}

QE *smtp_qe(const char *source, const char *dest, const std::string &text, const char *id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    if (source != nullptr) qe_option_add(qe, QSP_KW_SOURCEADDR, source);
    qe_option_add(qe, QSP_KW_DESTADDR, dest);
    qe_option_add2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_addint(qe, QSP_KW_CHARCODE, CHARCODE_UTF8);
    return qe;
}

bool smtp_server_spoke(connectorchild_t *cc) {
    VORNSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return true;
    pollfd p{fb->fd, POLLIN, 0};
    const bool spoke = fb->fd < 0 || poll(&p, 1, 0) == 1;
    fd_fb_release(fb);
    return spoke;
}
