// smpp_session: SMPP connectors of the driver tests on 127.0.0.1.
//
// Until the session layer accepts and connects by itself, the tests bring
// the two steps it will take: an incoming instance's listening check
// accepts one client and serves it with the session loop; an outgoing
// instance connects to its ADDRESS and binds before the loop serves it.
#pragma once
#include <functional>
#include <string>

#include "core/connector.h"
#include "conntest.h"

// An SMPP connector with the driver installed; fill may change the draft.
// Incoming connectors listen on an ephemeral port (smpp_test_port), users
// from users_file when given; outgoing ones connect to 127.0.0.1:port.
connector_t *smpp_test_incoming(const std::string &name, const std::string &users_file,
                                const settings_fill_t &fill = {});
connector_t *smpp_test_outgoing(const std::string &name, int port,
                                const settings_fill_t &fill = {});
int smpp_test_port(connector_t *c);
// Stops the instances and closes the listener.
void smpp_test_stop(connector_t *c);
// A users file with the given lines in a fresh temporary directory.
std::string smpp_test_users(const std::string &content);
