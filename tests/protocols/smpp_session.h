// smpp_session: SMPP connectors of the driver tests on 127.0.0.1.
//
// The connectors run the session layer's own listening turn, connect
// decision and session loop.
#pragma once
#include <functional>
#include <string>

#include "core/connector/connector.h"
#include "conntest.h"

// An SMPP connector with the driver installed; fill may change the draft.
// Incoming connectors listen on an ephemeral port (smpp_test_port), users
// from users_file when given; outgoing ones connect to 127.0.0.1:port.
connector_t *smpp_test_incoming(const std::string &name, const std::string &users_file,
                                const settings_fill_t &fill = {}, int instances = 1);
// static_session: STATIC with one persistent instance (binds at once);
// otherwise the instance connects when it has work.
connector_t *smpp_test_outgoing(const std::string &name, int port, const settings_fill_t &fill = {},
                                bool static_session = true, int instances = 1);
int smpp_test_port(connector_t *c);
// Set: the connectors made next run the connection state machine (CSM=1);
// VORN_TEST_CSM in the environment sets it for a whole run.
extern bool smpp_test_csm;
// Stops the instances and closes the listener.
void smpp_test_stop(connector_t *c);
// A users file with the given lines in a fresh temporary directory.
std::string smpp_test_users(const std::string &content);
// A listening socket on 127.0.0.1 at a port the kernel picks (a scripted
// SMS centre's); *port set. -1 when none could be made.
int smpp_test_listen(int *port);
