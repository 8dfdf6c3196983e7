// ucp_session: UCP connectors of the driver tests on 127.0.0.1.
//
// An outgoing connector runs the session layer's own connect decision and
// session loop against a scripted SMS centre; a "pipe" instance has one end
// of a socket pair as its connection, the test holding the other, for the
// reader and the encoders without a session.
#pragma once
#include <string>

#include "core/connector/connector.h"
#include "conntest.h"

// A UCP connector with the driver installed, connecting to 127.0.0.1:port;
// fill may change the draft. static_session: STATIC with one persistent
// instance (logs in at once); otherwise the instance connects for work.
connector_t *ucp_test_outgoing(const std::string &name, int port, const settings_fill_t &fill = {},
                               bool static_session = true);
// Stops the instances.
void ucp_test_stop(connector_t *c);

// One instance of a fresh UCP connector whose connection is a socket pair.
class ucp_pipe {
public:
    explicit ucp_pipe(const std::string &name, const settings_fill_t &fill = {},
                      int type = CONNECTOR_TYPE_OUTGOING);
    ~ucp_pipe();
    ucp_pipe(const ucp_pipe &) = delete;
    ucp_pipe &operator=(const ucp_pipe &) = delete;

    connector_t *connector() const { return c_; }
    connectorchild_t *cc() const { return cc_; }
    // Writes bytes to the instance's connection.
    void send(const std::string &bytes);
    // Closes the test's end (the instance sees the connection gone).
    void hang_up();
    // Everything the instance wrote within ms (stops early at the count of
    // ETX bytes wanted, when given).
    std::string received(int ms, int records = -1);

private:
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    int peer_ = -1;
};
