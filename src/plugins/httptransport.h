// httptransport: the default transport of DLL connectors whose driver
// library brings none: each encoded operation goes to the connector's URL as
// one HTTP request, and the reply's status and body go back to the driver.
#pragma once

struct connectorchild_t;
struct cookiejar_t;
struct dll_encoder_arg_t;

// Transport state of one instance (its transportinfo slot).
struct httptransportinfo_t {
    cookiejar_t *jar;  // owned
};

namespace httptransport_msg {
constexpr const char *USING_HTTP =
    "%s: %s neither transport_init nor transport_write found, using http\n";
}  // namespace httptransport_msg

// Seconds a reply may take when the driver gave no timeout.
constexpr int HTTPTRANSPORT_DEFAULT_TIMEOUT = 25;

extern "C" {

int httptransport_init(connectorchild_t *cc);
void httptransport_free(connectorchild_t *cc);
// 0 written (also when there was nothing to send), 2 when the write failed.
int httptransport_write(connectorchild_t *cc, void *arg);
// 0 for a 2xx status or when the caller ignores the transport status, else 2.
int httptransport_read(connectorchild_t *cc, void *arg);

}  // extern "C"
