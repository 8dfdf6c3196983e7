// Least forms of the queue's flush and reroute until expiry and failover land.
#include "core/connector_send.h"
#include "core/queues.h"
#include "core/svcjournal.h"

extern "C" void connector_ccops_flush(connectorchild_t *cc) {
    cc_flush_outstanding(cc);
}

extern "C" void connector_reroute_queue(connector_t *connector, int orphan_unknown) {
    svcjournal_add("connector_reroute_queue %s %d",
                   connector != nullptr && connector->name != nullptr ? connector->name : "-",
                   orphan_unknown);
}
