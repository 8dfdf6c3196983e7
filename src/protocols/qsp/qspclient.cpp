// qspclient: the client side of QSP and the PDU-log entries of a frame (see
// qspcodec.h).
#include <string>

#include "core/connector/connector.h"
#include "core/connector/pdulog.h"
#include "foundation/log.h"
#include "foundation/tcp.h"
#include "foundation/vbuffmt.h"
#include "message/qsp.h"
#include "protocols/qsp/qspcodec.h"

namespace {

// Values of frames the gateway writes that are shown in hex: the message
// and its header may be binary, a reason text may hold any byte.
constexpr int WRITTEN_BINARY_KEYS[] = {QSP_KW_MESSAGE, QSP_KW_UDH, QSP_KW_REASONTEXT, -1};

// Null when the host is missing, the port lies outside 1 to 65535 or the connection fails. The
// port goes on as text, 2775 as "2775", because tcp_make_connection takes a service string. The
// caller ends the result with qsp_close.
VORNSocket *connect_plain(const char *host, int port) {
    if (host == nullptr || port <= 0 || port > 65535) return nullptr;
    std::string service = std::to_string(port);
    int fd = tcp_make_connection(host, service.c_str());
    if (fd < 0) return nullptr;
    VORNSocket *fb = fd_create();
    fd_fb_create(fb, fd);
    return fb;
}

}  // namespace

extern "C" {

// Formats the frame once for both log targets, and not at all when the connector's mask is 0.
void qsp_pdudump(connectorchild_t *cc, int operation, const qsp_oh_t *options, int incoming) {
    if (cc == nullptr || cc->connector == nullptr) return;
    int mask = connector_logpdu(cc);
    if (mask == 0) return;
    char s1[64], s2[1024];
    vbuf_t optext, text;
    vbuf_initbuf(&optext, s1, sizeof s1);
    vbuf_initbuf(&text, s2, sizeof s2);
    vbuf_appendint(&optext, operation);
    vbuf_append(&optext, " (");
    vbuf_append(&optext, qsp_opname(operation));
    vbuf_append(&optext, ")");
    // Only written frames pass a list of keys to show in hex; a read frame passes none.
    qsp_print(options, &text, qsp_getkeyword, incoming ? nullptr : WRITTEN_BINARY_KEYS);
    connector_t *c = cc->connector;
    // The file and database bits are tested separately, so one frame can go to both. The blank
    // before the options is left out when there are none.
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 qspcodec_msg::PDU_LINE, cc->nameno != nullptr ? cc->nameno : "",
                 incoming ? qspcodec_msg::READ : qspcodec_msg::WRITE, vbuf_tostring(&optext),
                 vbuf_length(&text) > 0 ? " " : "", vbuf_tostring(&text));
    if ((mask & CONNECTOR_LOGPDU_DB) != 0)
        connector_logpdu_db(cc, incoming, -1, -1, &optext, &text);
    vbuf_freeptr(&optext);
    vbuf_freeptr(&text);
}

VORNSocket *qsp_connect(const char *host, int port) {
    return connect_plain(host, port);
}

VORNSocket *qsp_connect_tls(const char *host, int port, sslinfo_t *tls) {
    // Checked before connecting, so a missing TLS setup never ends in a plain connection.
    if (tls == nullptr) return nullptr;
    VORNSocket *fb = connect_plain(host, port);
    if (fb == nullptr) return nullptr;
    // An outgoing session always verifies the chain and the host name.
    if (fd_ssl_new(fb, tls, 1, host, nullptr, nullptr, nullptr) != 1) {
        qsp_close(fb);
        return nullptr;
    }
    return fb;
}

// Takes the socket from either connect call; fd_free comes last because the release still needs
// the object.
void qsp_close(VORNSocket *fb) {
    if (fb == nullptr) return;
    fd_fb_release(fb);
    fd_free(fb);
}

// 0 means only that the whole frame was written; the peer's verdict comes through
// qsp_read_response. A null name or password is passed on as an empty value.
int qsp_logon(VORNSocket *fb, const char *username, const char *password) {
    qsp_oh_t options;
    qsp_oh_init(&options, 2);
    qsp_option_add(&options, QSP_KW_USERNAME, username != nullptr ? username : "");
    qsp_option_add(&options, QSP_KW_PASSWORD, password != nullptr ? password : "");
    int rc = qsp_send_operation(fb, QSP_OP_LOGON, &options);
    qsp_oh_destroy(&options);
    return rc;
}

int qsp_logoff(VORNSocket *fb) {
    return qsp_send_operation(fb, QSP_OP_LOGOFF, nullptr);
}

// Waits at most QSP_FRAME_TIMEOUT for one frame of whatever operation. A failed read and a frame
// without a return code both give -1.
int qsp_read_response(VORNSocket *fb) {
    qsp_oh_t options;
    qsp_oh_init(&options, 10);
    int rc = qsp_read_operation(fb, &options);
    int retcode = -1;
    // Options are added line by line, so a frame cut short may already have left a return code
    // here; rc >= 0 ensures that the ETX was reached.
    if (rc >= 0 && qsp_option_get0(&options, QSP_KW_RETCODE) != nullptr)
        retcode = qsp_oh_getint(&options, QSP_KW_RETCODE, -1);
    qsp_oh_destroy(&options);
    return retcode;
}

}  // extern "C"
