// smtp_fixture: an SMTP connector as the section loader builds it, one
// instance of it, and messages to send.
#pragma once
#include <functional>
#include <string>

#include "conntest.h"
#include "core/load/connload.h"
#include "core/connector/connector.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "smtp/client.h"
#include "smtp/compose.h"

struct smtp_conn_t {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    smtp_conn_t(const std::string &name, const settings_fill_t &fill = {}, int flags0 = 0,
                int flags1 = 0);
    ~smtp_conn_t();
    smtp_conn_t(const smtp_conn_t &) = delete;
    smtp_conn_t &operator=(const smtp_conn_t &) = delete;
    // Connects the instance to 127.0.0.1:port as host name host.
    bool connect(int port, const char *host = "localhost");
};

// A unique connector name per call.
std::string smtp_name(const char *base);
// A text message with an id.
QE *smtp_qe(const char *source, const char *dest, const std::string &text, const char *id = "4711");
// What the server sent last (a parting reply, its close) has reached the
// instance's end of its connection, or the connection is gone already.
bool smtp_server_spoke(connectorchild_t *cc);
