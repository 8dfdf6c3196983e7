// client: configuration, connection, login and logoff of the network
// clients. See client.h.
#include "tools/common/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "foundation/deadline.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "foundation/procutil.h"
#include "foundation/tcp.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "protocols/qsp/qspcodec.h"
#include "protocols/cimd2/cimd2.h"
#include "protocols/smpp/smpp.h"
#include "protocols/ucp/ucp.h"

char *client_host = nullptr;
vbuf_t client_port;
char *client_username = nullptr;
char *client_password = nullptr;
int client_protocol = 0;
int quiet = 0;
VORNSocket *client_fb = nullptr;
connectorchild_t *client_cc = nullptr;
connectorthread_t *client_ct = nullptr;

namespace {

char *vorndir = nullptr;
bool logged_on = false;
connector_t *client_connector = nullptr;

void set_text(char **field, const char *value) {
    free(*field);
    *field = strdup(value);
}

// Messages of this module go to standard output unless the tool is quiet.
void say(const char *text) {
    if (!quiet) fputs(text, stdout);
}

bool logging_off = false;

// A frame cut short is a failure of what the tool sent: it stands with the
// tool's other failures, in the words the daemon logs it with, quiet or not.
// The logoff's is not: its outcome is ignored and the tool's verdict is out.
void report_cut(int len, int written) {
    if (!logging_off) printf(qspcodec_msg::ABORT_SHORT, "qsp_send_operation", len, written);
}

}  // namespace

void client_log_console(void) {
    log_set_console(2);
    qsp_set_cut_report(report_cut);
}

void client_set_port(const char *value) {
    vbuf_init(&client_port);
    vbuf_append(&client_port, value);
}

void client_wipe_arg(char *arg) {
    if (arg == nullptr) return;
    // volatile: the store must not be dropped as dead.
    for (volatile char *p = arg; *p != '\0'; p++) *p = 'x';
}

static std::string client_config_path() {
    return std::string(vorndir != nullptr ? vorndir : "/etc/vorn") + "/client.cfg";
}

int client_config_read(void) {
    std::string path = client_config_path();
    FILE *f = fopen(path.c_str(), "r");
    // Whether a missing file matters depends on the command line, which
    // client_init reads after it.
    if (f == nullptr) return -1;
    char *line = nullptr;
    size_t room = 0;
    ssize_t len;
    int lineno = 0;
    bool password_seen = false;
    while ((len = getline(&line, &room, f)) >= 0) {
        lineno++;
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (line[0] == '#' || len < 3) continue;
        char *eq = strchr(line, '=');
        if (eq == nullptr) {
            xlog(XLOG_WARNING, client_msg::CFG_NO_EQUALS, path.c_str(), lineno);
            continue;
        }
        *eq = '\0';
        const char *value = eq + 1;
        if (strcmp(line, "HOST") == 0) {
            set_text(&client_host, value);
        } else if (strcmp(line, "PORT") == 0) {
            client_set_port(value);
        } else if (strcmp(line, "USERNAME") == 0) {
            set_text(&client_username, value);
        } else if (strcmp(line, "PASSWORD") == 0) {
            set_text(&client_password, value);
            password_seen = true;
        } else {
            xlog(XLOG_WARNING, client_msg::CFG_UNKNOWN, path.c_str(), lineno, line);
        }
    }
    free(line);
    // A password others can read is worth a word to the operator, but not on
    // standard output, which scripts read.
    struct stat sb;
    if (password_seen && fstat(fileno(f), &sb) == 0 && (sb.st_mode & (S_IRGRP | S_IROTH)) != 0)
        xlog(XLOG_WARNING, client_msg::CFG_READABLE, path.c_str());
    fclose(f);
    return 0;
}

static int client_logon_qsp(int *isadmin) {
    if (qsp_logon(client_fb, client_username, client_password) != 0) {
        // The LOGON frame could not be written: the connection is gone and
        // there is nobody to answer.
        say(client_msg::NO_RESPONSE);
        return -5;
    }
    qsp_oh_t answer;
    qsp_oh_init(&answer, 8);
    int op = qsp_read_operation(client_fb, &answer);
    if (op < 0) {
        qsp_oh_destroy(&answer);
        say(client_msg::NO_RESPONSE);
        return -5;
    }
    logged_on = true;
    if (isadmin != nullptr) *isadmin = qsp_oh_getint(&answer, QSP_KW_ISADMIN, 0) & 1;
    int rc = qsp_oh_getint(&answer, QSP_KW_RETCODE, 2);
    qsp_oh_destroy(&answer);
    switch (rc) {
        case 0:
            return 0;
        case 3:
            say(client_msg::AUTH_FAILED);
            break;
        case 10:
            say(client_msg::NO_ACCESS);
            break;
        case 16:
            say(client_msg::NO_CREDITS);
            break;
        default:
            say(client_msg::UNKNOWN_ERROR);
            break;
    }
    return -5;
}

// Instance 0 of a connector record that no configuration section
// describes, with the driver of the protocol installed and the connection
// attached, so the daemon's own driver code runs on it as on a session.
static void client_make_instance(int fd) {
    zuvthread_init();
    connector_init();
    client_connector = connector_create("client");
    connector_settings_t *d = connector_settings_draft(client_connector);
    d->type = CONNECTOR_TYPE_OUTGOING;
    d->protocol = client_protocol;
    d->first_trn = 1;
    d->opsentexpires = 30;
    d->opsmaxoutstanding = 10;
    d->opsmaxpending = 10;
    d->force_dlr_in = d->force_dlr_out = -1;
    d->default_vp = CONNECTOR_UNSET;
    switch (client_protocol) {
        case CLIENT_PROTO_SMPP:
            d->interfaceversion = 34;  // binds as version 3.4
            smpp_install(d);
            break;
        case CLIENT_PROTO_UCP:
            ucp_install(d);
            break;
        case CLIENT_PROTO_CIMD2:
            cimd2_install(d);
            break;
        default:
            break;
    }
    connector_func_trninfo_t trninfo = d->hooks.func_trninfo_init;
    connector_settings_publish(client_connector);
    // The submission's DLR option is passed on as given (the driver's
    // registered_delivery and its equivalents); without this the record
    // would count as a connector that never asks for reports.
    connector_setflags(client_connector, 1, CONNECTOR_F1_DLR_SUPPORT);
    client_cc = connectorchild_create(client_connector, 0);
    connector_arm_connection(client_cc, fd);
    client_fb = client_cc->FD;
    if (trninfo != nullptr) trninfo(client_cc);
    // The driver writes only on a connected instance.
    cc_setstate(client_cc, ZUVTHREADSTATE_CONNECTED);
    if (client_protocol != CLIENT_PROTO_SMPP) {
        client_ct = connectorthread_create(client_cc, CT_OUTGOING);
        ct_update(client_ct);
    }
}

static int client_bind_smpp(void) {
    client_ct = connectorthread_create(client_cc, CT_OUTGOING);
    ct_update(client_ct);
    smpp_op_bind(client_ct, static_cast<int>(SMPP_BIND_TRANSCEIVER), client_username,
                 client_password);
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    deadline_t deadline;
    deadline_init(50, &deadline);
    int rc = smpp_read_operation(client_cc, &op, &deadline);
    int status = op.header.command_status;
    smpp_op_clear(&op);
    if (rc != 0) {
        say(client_msg::COMM_ERROR);
        return -5;
    }
    if (status != 0) {
        say(client_msg::ACCESS_DENIED);
        return -5;
    }
    return 0;
}

int client_init(int argc, char **argv, int *isadmin) {
    free(vorndir);
    vorndir = vorndir_init();
    vbuf_init0(&client_port);
    qsp_init_options();
    // The file is read first so that the command line overrides it; a
    // command line that names host, port, user and password needs no file.
    const bool have_config = client_config_read() == 0;
    int first = get_options(argc, argv);
    if (first < 0) {
        say(client_msg::WRONG_ARGUMENTS);
        return -4;
    }
    if (!have_config && (client_host == nullptr || vbuf_length(&client_port) == 0 ||
                         client_username == nullptr || client_password == nullptr)) {
        xlog(XLOG_ERROR, client_msg::CFG_NOT_OPEN, client_config_path().c_str());
        xlog(XLOG_ERROR, client_msg::CFG_OR_OPTIONS);
        return -4;
    }
    if (client_host == nullptr) {
        say(client_msg::NO_HOST);
        return -2;
    }
    if (vbuf_length(&client_port) == 0) {
        say(client_msg::NO_PORT);
        return -2;
    }
    if (client_username == nullptr || client_password == nullptr) {
        say(client_msg::NO_CREDENTIALS);
        return -1;
    }
    if (client_protocol == 0) client_protocol = CLIENT_PROTO_QSP;
    errno = 0;
    int fd = tcp_make_connection(client_host, vbuf_tostring(&client_port));
    if (fd < 0) {
        int err = errno;
        if (!quiet) {
            printf(client_msg::NO_CONNECT, err);
            if (err == ECONNREFUSED) fputs(client_msg::IS_RUNNING, stdout);
        }
        return -3;
    }
    if (client_protocol == CLIENT_PROTO_SMPP || client_protocol == CLIENT_PROTO_UCP ||
        client_protocol == CLIENT_PROTO_CIMD2) {
        client_make_instance(fd);
    } else {
        client_fb = fd_create();
        fd_fb_create(client_fb, fd);
    }
    switch (client_protocol) {
        case CLIENT_PROTO_QSP: {
            int rc = client_logon_qsp(isadmin);
            if (rc < 0) return rc;
            break;
        }
        case CLIENT_PROTO_SMPP: {
            int rc = client_bind_smpp();
            if (rc < 0) return rc;
            break;
        }
        case CLIENT_PROTO_OIS:
            say(client_msg::NOT_SUPPORTED);
            break;
        default:
            break;
    }
    return first;
}

int client_exit(VORNSocket *fb) {
    if (fb != nullptr && client_protocol == CLIENT_PROTO_QSP && logged_on) {
        logging_off = true;
        if (qsp_logoff(fb) == 0) qsp_read_response(fb);
        logging_off = false;
    }
    logged_on = false;
    if (client_ct != nullptr) {
        if (client_protocol == CLIENT_PROTO_SMPP && smpp_op_unbind(client_ct) == 0) {
            smpp_op_t op;
            smpp_op_init(&op, nullptr, 0);
            deadline_t deadline;
            deadline_init(50, &deadline);
            smpp_read_operation(client_cc, &op, &deadline);
            smpp_op_clear(&op);
        }
        connectorthread_free(client_ct);
        client_ct = nullptr;
    }
    if (client_cc != nullptr) {
        // The instance owns the connection.
        connectorchild_destroy(client_cc);
        client_cc = nullptr;
        if (fb == client_fb) fb = nullptr;
        client_fb = nullptr;
        connector_free(client_connector);
        client_connector = nullptr;
    }
    if (fb != nullptr) {
        xbclose(fb);
        fd_fb_release(fb);
        fd_free(fb);
        if (fb == client_fb) client_fb = nullptr;
    }
    free(vorndir);
    vorndir = nullptr;
    qsp_options_shutdown();
    free(client_host);
    client_host = nullptr;
    if (client_password != nullptr) {
        client_wipe_arg(client_password);
        free(client_password);
        client_password = nullptr;
    }
    free(client_username);
    client_username = nullptr;
    vbuf_freeptr(&client_port);
    vbuf_init0(&client_port);
    return 0;
}
