// Least forms of the keyword store: there are no entries yet.
#include "store/kwstore.h"

extern "C" void kwstore_remove(connector_t *, const char *, const char *, const char *) {}

extern "C" pbuf_t *kwstore_query(connectorchild_t *, const char *, const char *, const char *,
                                 pbuf_t **forwarded, int) {
    if (forwarded != nullptr) *forwarded = nullptr;
    return nullptr;
}
